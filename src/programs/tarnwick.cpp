#include <QApplication>

#include "App/FileBrowser/FileBrowserView.h"
#include "App/Import/ImportSource.h"
#include "App/MainWindow/MainWindow.h"
#include "App/Program/KeyboardActivation.h"
#include "App/Program/QtTranslations.h"
#include "App/Program/SingleInstance.h"
#include "App/Program/TarnwickApp.h"
#include "App/Settings/SettingsView.h"
#include "App/Settings/UsageService.h"
#include "App/Widgets/QtMainQueue.h"
#include "App/Widgets/Symbols.h"
#include "Platform/Desktop/Notifications.h"
#include "Platform/FileProvider/FileProviderContainerService.h"
#include "Shared/SharedContainer.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  tarnwick::installQtTranslations(application);
  QApplication::setApplicationName("Tarnwick");
  QApplication::setDesktopFileName("tarnwick");
  QApplication::setQuitOnLastWindowClosed(false);
  QApplication::setWindowIcon(tarnwick::applicationIcon());
  tarnwick::KeyboardActivation::install();

  tarnwick::SingleInstance instance;
  tarnwick::TarnwickApp* app = nullptr;
  if (!instance.claim([&app] {
        if (app) app->handOver();
      }))
    return instance.handOver() ? 0 : 1;

  tarnwick::QtMainQueue mainQueue;
  auto notifications = std::make_shared<tarnwick::platform::DistributedNotificationCenter>(
      tarnwick::containerDirectory());
  tarnwick::platform::DistributedNotificationCenter::setDefaultCenter(notifications);
  tarnwick::platform::FileProviderService::setShared(
      std::make_shared<tarnwick::platform::FileProviderContainerService>(
          tarnwick::containerDirectory(), notifications));
  tarnwick::startUsageService();

  // Each screen reaches the other windows through the running application.
  tarnwick::TarnwickApp::content().settings = [](tarnwick::TarnwickApp& app, const std::string&) {
    auto actions = tarnwick::TarnwickApp::windowActions();
    return tarnwick::SettingsView::make(app.model(), actions.openWindow, actions.activate);
  };
  tarnwick::TarnwickApp::content().mainWindow = [](tarnwick::TarnwickApp& app) -> QWidget* {
    return new tarnwick::MainWindow(app.model(), tarnwick::TarnwickApp::windowActions(),
                                    tarnwick::MainWindowSheets::standard());
  };
  // The popover offers the other programs found on this computer each time it opens.
  tarnwick::TarnwickApp::content().importSources = [] {
    std::vector<tarnwick::ImportMenuEntry> entries;
    for (const auto& source : tarnwick::ImportSource::available())
      entries.push_back({source.title(), std::make_shared<const tarnwick::ImportSource>(source)});
    return entries;
  };

  // Each browser window lists its connection's files through the model's engine client.
  tarnwick::TarnwickApp::content().fileBrowser = [](auto& app, const auto& connection) {
    return new tarnwick::FileBrowserView(connection, app.model().daemonPointer(),
                                         tarnwick::TarnwickApp::windowActions().activate);
  };

  tarnwick::TarnwickApp tarnwickApp;
  app = &tarnwickApp;
  // The drive host is started by the application once the model's start-up has registered
  // the drives, never before.
  tarnwickApp.launch();
  int status = QApplication::exec();
  app = nullptr;
  return status;
}
