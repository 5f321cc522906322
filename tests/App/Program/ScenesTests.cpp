#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include "App/Program/SingleInstance.h"
#include "App/Program/TarnwickApp.h"
#include "App/Settings/UsageService.h"
#include "App/Tray/MenuBarView.h"
#include "App/Widgets/BuildingBlockWidgets.h"
#include "Platform/Desktop/Notifications.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Shared/RcloneJobTestSupport.h"
#include "Shared/SharedContainer.h"
#include "Support/FileProviderRecordingService.h"
#include "Support/QtTestSupport.h"
#include "Support/TestEnvironment.h"
#include "Support/WindowSnapshot.h"

namespace tarnwick {
namespace {

using platform::UserDefaults;
using testing::pumpUntil;

Connection connection(std::string id, std::string name) {
  Connection made;
  made.id = std::move(id);
  made.displayName = std::move(name);
  made.presetID = "sftp";
  made.backend = "sftp";
  made.createdAt = platform::Date{1'700'000'000};
  return made;
}

class UpdateWindowsDouble : public UpdateUserDriver {
 public:
  void showUpdateFound(const UpdateItem&, std::function<void(UpdateChoice)>) override {}
  void showUpToDate(const std::string&) override {}
  void showError(const std::string&) override {}
};

class ScenesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::qtApplication();
    platform::MainQueue::shared().drain();
    UserDefaults::standard()->remove("onboardingComplete");
    UserDefaults::standard()->remove("settingsTab");
    Connection::saveAll(
        {connection("tk0123456789", "Work files"), connection("tkabcdefabcd", "Photos")});
    TarnwickApp::content() = {};
  }
  void TearDown() override { TarnwickApp::content() = {}; }

  std::unique_ptr<TarnwickApp> makeApp(bool trayIcon = false) {
    TarnwickApp::Options options;
    options.trayIcon = trayIcon;
    options.launchDriveHost = false;
    options.updateWindows = std::make_shared<UpdateWindowsDouble>();
    options.updaterConfiguration.currentVersion = "1.0";
    options.updaterConfiguration.firstCheckDelay = 3600;
    options.makeModel = [this] {
      ++modelsMade;
      AppModel::Options model;
      model.fileProvider = fileProvider;
      model.notifications = notifications;
      model.daemon = engine.daemon;
      model.runStartUp = false;
      return AppModel::create(std::move(model));
    };
    return std::make_unique<TarnwickApp>(std::move(options));
  }

  // The popover reads the drives' server details when it opens.
  testing::ScriptedEngine engine{[](const std::string&, const JSON&) {
    return testing::ScriptedEngine::reply(JSON::object());
  }};
  testing::TemporaryDirectory folder;
  std::shared_ptr<platform::FileProviderRecordingService> fileProvider =
      std::make_shared<platform::FileProviderRecordingService>(folder.path());
  std::shared_ptr<platform::DistributedNotificationCenter> notifications =
      std::make_shared<platform::DistributedNotificationCenter>(containerDirectory());
  int modelsMade = 0;
};

// Runs `work` on a worker while this thread serves the main queue and Qt's events.
void serveWhile(const std::function<void()>& work) {
  platform::Task<void> task([&](std::stop_token) { work(); });
  pumpUntil([&] {
    platform::MainQueue::shared().drain();
    return task.isFinished();
  });
  task.value();
}

TEST_F(ScenesTest, MainWindowOpensAtLaunchUntilOnboardingIsDone) {
  struct Case {
    std::optional<bool> onboardingComplete;
    bool opens;
  };
  for (auto [stored, opens] :
       std::vector<Case>{{std::nullopt, true}, {false, true}, {true, false}}) {
    if (stored)
      UserDefaults::standard()->set("onboardingComplete", *stored);
    else
      UserDefaults::standard()->remove("onboardingComplete");
    auto app = makeApp();
    app->launch();
    auto* main = app->window(scene::main);
    ASSERT_EQ(main != nullptr, opens);
    if (!opens) continue;
    EXPECT_TRUE(main->isVisible());
    // 880 by 580 where the screen has room; wholly on this 800 by 600 one.
    auto area = QGuiApplication::primaryScreen()->availableGeometry().size();
    ASSERT_LT(area.width(), 880);
    EXPECT_LE(main->width(), area.width());
    EXPECT_LE(main->height(), area.height());
    EXPECT_GE(main->height(), 500);
    EXPECT_EQ(main->windowTitle(), "Tarnwick");
    EXPECT_TRUE(app->model().mainWindowOpen());
    main->close();
    EXPECT_FALSE(app->model().mainWindowOpen());
  }
}

TEST_F(ScenesTest, BrowserWindowPerConnectionAndEmptyForAnUnknownId) {
  std::vector<std::string> built;
  TarnwickApp::content().fileBrowser = [&](TarnwickApp&, const Connection& shown) {
    built.push_back(shown.displayName);
    return new QLabel(QString::fromStdString(shown.displayName));
  };
  auto app = makeApp();
  app->launch();

  auto* work = app->openWindow(scene::browser, "tk0123456789");
  ASSERT_NE(work, nullptr);
  EXPECT_EQ(work->size(), QSize(720, 480));
  EXPECT_EQ(work->windowTitle(), "Work files");
  EXPECT_EQ(built, std::vector<std::string>{"Work files"});
  EXPECT_EQ(app->openWindow(scene::browser, "tk0123456789"), work);  // brought forward, not made
  auto* photos = app->openWindow(scene::browser, "tkabcdefabcd");
  EXPECT_NE(photos, work);
  EXPECT_EQ(built, (std::vector<std::string>{"Work files", "Photos"}));

  for (std::optional<std::string> value :
       {std::optional<std::string>("tk9999999999"), std::optional<std::string>()}) {
    auto* empty = app->openWindow(scene::browser, value);
    ASSERT_NE(empty, nullptr);
    EXPECT_TRUE(empty->findChildren<QWidget*>().isEmpty());
    EXPECT_EQ(empty->size(), QSize(720, 480));
  }
  EXPECT_EQ(built.size(), 2u);
}

TEST_F(ScenesTest, BrowserWindowsFollowTheConnectionList) {
  TarnwickApp::content().fileBrowser = [&](TarnwickApp&, const Connection& shown) {
    return new QLabel(QString::fromStdString(shown.displayName));
  };
  auto app = makeApp();
  app->launch();
  auto labelOf = [](QWidget* window) {
    auto labels = window->findChildren<QLabel*>();
    return labels.isEmpty() ? QString() : labels.front()->text();
  };

  // Opened before its connection exists (a link followed early): filled once it arrives.
  QPointer<QWidget> early = app->openWindow(scene::browser, "tk5555555555");
  EXPECT_EQ(labelOf(early), "");
  serveWhile([&] { app->model().addConnection(connection("tk5555555555", "Arrived")); });
  ASSERT_TRUE(early);
  EXPECT_EQ(labelOf(early), "Arrived");

  // Its connection removed: the window closes, and the id opens empty again.
  QPointer<QWidget> work = app->openWindow(scene::browser, "tk0123456789");
  EXPECT_EQ(labelOf(work), "Work files");
  serveWhile([&] { app->model().deleteConnection(app->model().connections().front()); });
  EXPECT_EQ(app->window(scene::browser, "tk0123456789"), nullptr);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(work.isNull());
  auto* again = app->openWindow(scene::browser, "tk0123456789");
  EXPECT_EQ(labelOf(again), "");
  EXPECT_EQ(labelOf(early), "Arrived");  // the others stay as they are
}

// A browser window whose connection is removed while it runs a modal dialog of its own: the
// dialog ends as cancelled, and the window goes once the dialog's loop has returned.
TEST_F(ScenesTest, ABrowserWindowRemovedUnderItsOwnDialogGoesAfterIt) {
  TarnwickApp::content().fileBrowser = [&](TarnwickApp&, const Connection& shown) {
    return new QLabel(QString::fromStdString(shown.displayName));
  };
  auto app = makeApp();
  app->launch();
  QPointer<QWidget> work = app->openWindow(scene::browser, "tk0123456789");
  const auto holders = app->model().shared_from_this().use_count();
  bool aliveAfterDialog = false;
  int answer = -2;
  // The window's own question, run from an event as a click runs it; the removal comes from
  // elsewhere while it is up.
  QTimer::singleShot(0, qApp, [&] {
    QTimer::singleShot(0, qApp, [&] {
      serveWhile([&] { app->model().deleteConnection(app->model().connections().front()); });
    });
    WindowDialogScope scope(work);
    QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Warning, "Delete a.txt?", "",
                                                QMessageBox::Ok | QMessageBox::Cancel, work);
    box->setWindowModality(Qt::WindowModal);
    answer = box->exec();
    aliveAfterDialog = !work.isNull() && !box.isNull();
    delete box.data();
  });
  ASSERT_TRUE(pumpUntil([&] { return answer != -2; }));
  EXPECT_TRUE(aliveAfterDialog);
  EXPECT_NE(answer, QMessageBox::Ok);
  EXPECT_EQ(app->window(scene::browser, "tk0123456789"), nullptr);
  ASSERT_TRUE(pumpUntil([&] { return work.isNull(); }));
  // The removal's pass over the Sync folder runs on a thread of its own, holding the model;
  // it ends before the test does, while the main queue it reports to still exists.
  ASSERT_TRUE(pumpUntil([&] {
    platform::MainQueue::shared().drain();
    return app->model().shared_from_this().use_count() <= holders;
  }));
}

TEST_F(ScenesTest, EveryWindowOffersQuitAndWithoutATrayTheLastWindowQuits) {
  QApplication::setQuitOnLastWindowClosed(false);  // as the program starts: the tray stays
  auto app = makeApp();
  app->launch();
  // A tray is nowhere on the test desktop.
  EXPECT_TRUE(QApplication::quitOnLastWindowClosed());
  auto* main = app->window(scene::main);
  ASSERT_NE(main, nullptr);
  for (auto* window : QApplication::topLevelWidgets())
    if (window != main && window->isVisible()) window->close();

  // Each time the event loop runs, `step` ends it (or the safety net does, failing).
  auto runs = [&](const std::function<void()>& step) {
    bool quit = true;
    QTimer safety;
    safety.setSingleShot(true);
    QObject::connect(&safety, &QTimer::timeout, [&] {
      quit = false;
      QApplication::exit(1);
    });
    safety.start(tarnwick::testing::qtPatience());
    QTimer::singleShot(0, step);
    QApplication::exec();
    return quit;
  };
  EXPECT_TRUE(runs([&] { main->close(); })) << "closing the last window quits";

  for (const char* id : {scene::main, scene::transfers, "settings"}) {
    QWidget* window = std::string(id) == "settings" ? app->openSettings() : app->openWindow(id);
    EXPECT_TRUE(runs([&] {
      window->activateWindow();
      EXPECT_TRUE(QTest::qWaitForWindowActive(window, tarnwick::testing::qtPatience()));
      QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
    })) << id
        << " quits with Ctrl+Q";
  }
  QApplication::setQuitOnLastWindowClosed(false);
}

TEST_F(ScenesTest, TheWindowMenuReachesSettingsAndTransfersWithoutATray) {
  auto app = makeApp();
  auto rows = app->windowMenu();
  std::vector<std::string> texts;
  for (const auto& row : rows) texts.push_back(row.text);
  // The window adds and lists connections itself; groups are parted by an empty entry.
  EXPECT_EQ(texts,
            (std::vector<std::string>{"Transfers", "", "About Tarnwick", "Check for Updates…",
                                      "Help", "Settings…", "", "Quit Tarnwick"}));
  auto run = [&](const std::string& text) {
    for (const auto& row : rows)
      if (row.text == text) row.action();
    QApplication::processEvents();
  };
  run("Settings…");
  ASSERT_NE(app->settingsWindow(), nullptr);
  EXPECT_TRUE(app->settingsWindow()->isVisible());
  run("Transfers");
  ASSERT_NE(app->window(scene::transfers), nullptr);
  EXPECT_TRUE(app->window(scene::transfers)->isVisible());
}

TEST_F(ScenesTest, EveryWindowSharesTheOneModel) {
  std::vector<AppModel*> seen;
  auto record = [&](TarnwickApp& app) {
    seen.push_back(&app.model());
    return new QWidget;
  };
  TarnwickApp::content().mainWindow = record;
  TarnwickApp::content().transfers = record;
  TarnwickApp::content().menuBar = record;
  TarnwickApp::content().settings = [&](TarnwickApp& app, const std::string&) {
    return record(app);
  };

  auto app = makeApp();
  app->launch();
  app->openWindow(scene::main);
  auto* transfers = app->openWindow(scene::transfers);
  app->openSettings();
  app->showPopover();
  EXPECT_EQ(transfers->size(), QSize(520, 360));
  EXPECT_EQ(transfers->windowTitle(), "Transfers");
  ASSERT_EQ(seen.size(), 4u);
  for (auto* model : seen) EXPECT_EQ(model, seen.front());
  EXPECT_EQ(modelsMade, 1);
  EXPECT_EQ(app->model().updater.get(), &app->updater());
}

TEST_F(ScenesTest, SettingsOpenOnTheLastTab) {
  std::vector<std::string> tabs;
  TarnwickApp::content().settings = [&](TarnwickApp&, const std::string& tab) {
    tabs.push_back(tab);
    return new QWidget;
  };
  {
    auto app = makeApp();
    app->openSettings();
  }
  UserDefaults::standard()->set("settingsTab", "advanced");
  auto app = makeApp();
  app->openSettings();
  EXPECT_EQ(tabs, (std::vector<std::string>{"general", "advanced"}));
}

TEST_F(ScenesTest, PopoverClosesWhenAnotherWindowComesForward) {
  auto app = makeApp();
  app->launch();
  app->updater().willShowUpdate(false, UpdateItem{"2.0", "2.0", "", std::nullopt}, {false});
  app->showPopover();
  auto* popover = app->popover();
  ASSERT_NE(popover, nullptr);
  EXPECT_EQ(popover->objectName(), "MenuBarExtra");
  auto* content = popover->findChild<MenuBarView*>();
  ASSERT_NE(content, nullptr);
  // What it read on opening has arrived.
  ASSERT_TRUE(pumpUntil([&] {
    platform::MainQueue::shared().drain();
    return content->viewModel().runningOperations() == 0;
  }));
  QApplication::processEvents();
  EXPECT_EQ(content->width(), 340);
  EXPECT_EQ(content->rows().size(), 2u);
  // All of it on the screen, as tall as what it shows (not its narrower size hint).
  EXPECT_GE(popover->width(), 340);
  EXPECT_GE(popover->height(), content->sizeHint().height());
  auto area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_TRUE(area.contains(popover->frameGeometry())) << area.width() << "x" << area.height();
  testing::saveSnapshot(*popover, "popover-window");

  auto rows = popover->findChildren<MenuRowButtonStyle::HoverRow*>();
  auto transfers = std::find_if(rows.begin(), rows.end(), [](MenuRowButtonStyle::HoverRow* row) {
    return row->text() == "Transfers";
  });
  ASSERT_NE(transfers, rows.end());
  QTest::mouseClick(*transfers, Qt::LeftButton);
  EXPECT_FALSE(popover->isVisible());
  ASSERT_NE(app->window(scene::transfers), nullptr);
  EXPECT_TRUE(app->window(scene::transfers)->isVisible());
}

TEST_F(ScenesTest, TrayIconIsTheSymbolicIconOfTheDesktopsTheme) {
  // The icon theme as installed: the panel finds the icon by its name and draws it in the
  // panel's own colours.
  testing::TemporaryDirectory icons;
  testing::writeTextFile(icons.path() / "hicolor" / "index.theme",
                         "[Icon Theme]\nName=Hicolor\nDirectories=symbolic/apps\n\n"
                         "[symbolic/apps]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\n");
  std::filesystem::create_directories(icons.path() / "hicolor/symbolic/apps");
  std::filesystem::copy_file(
      std::filesystem::path(TARNWICK_SOURCE_DIR) / "resources/MenuBarIcon.svg",
      icons.path() / "hicolor/symbolic/apps/tarnwick-symbolic.svg");
  auto searchPaths = QIcon::themeSearchPaths();
  auto themeName = QIcon::themeName();
  QIcon::setThemeSearchPaths({QString::fromStdString(icons.path().string())});
  QIcon::setThemeName("hicolor");
  {
    auto app = makeApp(true);
    app->launch();
    ASSERT_NE(app->trayIcon(), nullptr);
    EXPECT_EQ(app->trayIcon()->icon().name(), "tarnwick-symbolic");
  }
  QIcon::setThemeSearchPaths(searchPaths);
  QIcon::setThemeName(themeName);

  // Run from the build, where no theme has it: the same drawing from the resources.
  auto app = makeApp(true);
  app->launch();
  EXPECT_FALSE(app->trayIcon()->icon().isNull());
}

TEST(SingleInstance, LaterLaunchHandsOverToTheRunningOne) {
  testing::qtApplication();
  testing::TemporaryDirectory run;
  int activations = 0;
  {
    SingleInstance first(run.path());
    ASSERT_TRUE(first.claim([&] { ++activations; }));
    SingleInstance later(run.path());
    EXPECT_FALSE(later.claim({}));
    EXPECT_TRUE(later.handOver());
    EXPECT_TRUE(pumpUntil([&] { return activations == 1; }));
  }
  // Once the running one has gone, the next launch runs, whatever the old one left behind.
  SingleInstance next(run.path());
  EXPECT_TRUE(next.claim({}));
  SingleInstance nobody(testing::TemporaryDirectory().path());
  EXPECT_FALSE(nobody.handOver(200));
}

class RecordingUsageClient : public UsageStatisticsClient {
 public:
  void start() override { calls.push_back("start"); }
  void setCrashReportsEnabled(bool on) override {
    calls.push_back(std::string("crash ") + (on ? "on" : "off"));
  }
  void setUsageStatisticsEnabled(bool on) override {
    calls.push_back(std::string("usage ") + (on ? "on" : "off"));
  }
  std::vector<std::string> calls;
};

// Whether the service is configured is decided once per process, so each case runs in a
// fresh one.
// In a child process of its own: whether the service is configured is decided once.
void runUsageStart(bool configured) {
  testing::TemporaryDirectory resources;
  if (configured) testing::writeTextFile(resources.path() / "UsageService.plist", "<plist/>");
  platform::Bundle::setMain(std::make_shared<platform::Bundle>(
      platform::Bundle::applicationIdentifier, resources.path(), JSON::object()));
  auto client = std::make_shared<RecordingUsageClient>();
  UsageStatisticsClient::setShared(client);
  startUsageService();
  std::vector<std::string> expected;
  if (configured) expected = {"start", "crash on", "usage off"};
  std::_Exit(client->calls == expected ? 0 : 1);
}

TEST(UsageService, StartsBeforeApplyingConsentOnlyWhenConfigured) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runUsageStart(false), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(runUsageStart(true), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tarnwick
