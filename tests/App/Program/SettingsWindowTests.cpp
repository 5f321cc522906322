/*
 * Runs the application object with its tray icon and drive host switched off, opens the settings
 * window and compares its height from tab to tab. The heights are checked against each other, not
 * against fixed pixel counts, so fonts and styles may differ.
 */
#include <QApplication>

#include "App/Program/TarnwickApp.h"
#include "App/Settings/SettingsTestSupport.h"
#include "Support/ScreenChecks.h"

namespace tarnwick {
namespace {

class SettingsTest : public testing::SettingsFixture {};

// In the application's own settings window: 520 wide, as tall as the tab shown, also when a
// row comes or goes.
TEST_F(SettingsTest, SettingsWindowOfTheApplication) {
  TarnwickApp::Options options;
  options.trayIcon = false;
  options.launchDriveHost = false;
  options.updateWindows = std::make_shared<testing::SilentUpdateWindows>();
  options.updaterConfiguration.currentVersion = "1.0";
  options.updaterConfiguration.firstCheckDelay = 3600;
  options.makeModel = [this] {
    makeModel();
    return model;
  };
  // content() is reached without an object and is filled before the application exists, so it is
  // cleared here and again at the end to keep this lambda out of other tests.
  TarnwickApp::content() = {};
  TarnwickApp::content().settings = [](TarnwickApp& app, const std::string&) {
    auto actions = TarnwickApp::windowActions();
    return SettingsView::make(app.model(), actions.openWindow, actions.activate);
  };
  {
    TarnwickApp app(options);
    auto* window = app.openSettings();
    auto* view = window->findChild<SettingsView*>();
    ASSERT_NE(view, nullptr);
    QApplication::processEvents();
    EXPECT_EQ(window->width(), 520);
    int general = window->height();
    view->selectTab(1);
    QApplication::processEvents();
    int drives = window->height();
    EXPECT_GT(drives, general);
    view->selectTab(2);
    QApplication::processEvents();
    int sync = window->height();
    view->sync()->viewModel().chooseFolder(folder.path());
    QApplication::processEvents();
    EXPECT_GT(window->height(), sync);
    view->sync()->viewModel().cancelFolder();
    // Waits for the old height, since one round of events may not be enough to shrink the window.
    EXPECT_TRUE(waitFor([&] { return window->height() == sync; })) << window->height();
    testing::saveSnapshots(*window, "settings-window");
    window->close();
  }
  TarnwickApp::content() = {};
  // Released after the inner block, when the application using the model is gone.
  model.reset();
}

}  // namespace
}  // namespace tarnwick
