#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "App/Model/AppModel.h"
#include "App/Model/Workspace.h"
#include "App/Settings/SettingsView.h"
#include "App/Updates/Updater.h"
#include "App/Widgets/QtMainQueue.h"
#include "Platform/Desktop/LoginItem.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Shared/RcloneDaemon.h"
#include "Shared/SharedContainer.h"
#include "Support/FileProviderRecordingService.h"
#include "Support/MemoryCloudDatabase.h"
#include "Support/PlatformRecordingDoubles.h"
#include "Support/QtTestSupport.h"
#include "Support/TestEnvironment.h"

namespace tarnwick::testing {

// A registry whose listing can be held, so a repair stays under way while a test looks.
class HoldingRegistry : public platform::FileProviderRecordingService {
 public:
  using FileProviderRecordingService::FileProviderRecordingService;
  std::vector<platform::FileProviderDomain> domains() override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !held_; });
    lock.unlock();
    return FileProviderRecordingService::domains();
  }
  void hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
};

// A record store whose account check can be held, so a pass stays under way.
class HoldingCloudDatabase : public platform::MemoryCloudDatabase {
 public:
  platform::CloudAccountStatus accountStatus() override {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !held_; });
    lock.unlock();
    return MemoryCloudDatabase::accountStatus();
  }
  void hold(bool held) {
    std::lock_guard lock(mutex_);
    held_ = held;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
};

// A clock that stands still: waits last until they are cancelled, so the Sync's periodic
// passes never come round during a test.
class StillClock : public platform::Clock {
 public:
  platform::Date now() const override { return platform::Date{1'700'000'000}; }
  double uptime() const override { return 0; }
  void sleep(Seconds, std::stop_token stop) const override {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait(lock, stop, [] { return false; });
    throw platform::CancellationError();
  }
};

// This computer's connections as the Sync sees them. Without an engine no connection is
// uploaded; a test that needs their configurations starts one.
class SyncOwnerDouble : public CloudSyncOwner {
 public:
  std::vector<Connection> connections() const override {
    std::lock_guard lock(mutex);
    return list;
  }
  std::map<std::string, BackendInfo> backends() const override { return {}; }
  RcloneDaemon& daemon() override {
    if (!engine) throw Error("No engine in this test.");
    return *engine;
  }
  void importFromCloud(const Connection&, const std::map<std::string, std::string>&) override {}
  void deleteConnection(const Connection& connection) override {
    std::lock_guard lock(mutex);
    deleted.push_back(connection.id);
    std::erase_if(list, [&](const Connection& each) { return each.id == connection.id; });
  }
  // An engine whose configuration holds `conf` (rclone.conf text).
  void startEngine(const std::string& conf) {
    writeTextFile(container.path() / "rclone.conf", conf);
    RcloneDaemon::Options options;
    options.container = container.path();
    engine = RcloneDaemon::create(options);
  }
  mutable std::mutex mutex;
  std::vector<Connection> list;
  std::vector<std::string> deleted;
  TemporaryDirectory container;
  std::shared_ptr<RcloneDaemon> engine;
};

class RecordingDesktop : public Workspace {
 public:
  bool openURL(const platform::URL& url) override {
    std::lock_guard lock(mutex);
    urls.push_back(url.string());
    return true;
  }
  void openFolder(const std::filesystem::path& folder) override {
    std::lock_guard lock(mutex);
    folders.push_back(folder);
  }
  void showItem(const std::filesystem::path& item) override {
    std::lock_guard lock(mutex);
    items.push_back(item);
  }
  std::mutex mutex;
  std::vector<std::string> urls;
  std::vector<std::filesystem::path> folders;
  std::vector<std::filesystem::path> items;
};

class SilentUpdateWindows : public UpdateUserDriver {
 public:
  void showUpdateFound(const UpdateItem&, std::function<void(UpdateChoice)>) override {}
  void showUpToDate(const std::string&) override {}
  void showError(const std::string&) override {}
};

// A model on the test registry with a Sync on a record store in memory, the process's
// updater and a recording desktop; every setting the window touches starts cleared.
class SettingsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    qtApplication();
    queue = std::make_unique<QtMainQueue>();
    auto standard = platform::UserDefaults::standard();
    for (const char* key :
         {"settingsTab", "AppleLanguages", "sendCrashReports", "shareUsage", "askedToShareUsage",
          "refreshMinutes", "syncFolder", "iCloudSync", "apiBase"})
      standard->remove(key);
    for (const char* key : {"language", "search.wholeDrives", "s3.events", "bandwidth.upload",
                            "bandwidth.download", "logging.debug"})
      sharedDefaults().remove(key);
  }
  void TearDown() override {
    model.reset();
    updater.reset();
    QApplication::processEvents();
    queue.reset();
  }

  AppModel& makeModel() {
    AppModel::Options options;
    options.fileProvider = registry;
    options.runStartUp = false;
    options.drivesServed = [this] { return served.load(); };
    options.startDriveHost = [this] {
      ++hostStarts;
      served = true;
    };
    options.loginItem =
        std::make_shared<platform::LoginItem>(autostart(), "/opt/Tarnwick/bin/tarnwick");
    options.timerClock = clock;
    if (!realSync) {
      options.makeCloud = [this](std::weak_ptr<AppModel>) {
        return CloudSync::make(syncOwner,
                               {cloudStore, platform::UserDefaults::standard(), clock,
                                std::make_shared<platform::RecordingUserNotificationCenter>()});
      };
    }
    model = AppModel::create(std::move(options));
    return *model;
  }

  std::shared_ptr<Updater> makeUpdater() {
    SoftwareUpdater::Configuration configuration;
    configuration.currentVersion = "1.0";
    configuration.currentDisplayVersion = "1.0";
    configuration.defaults = std::make_shared<platform::UserDefaults>(folder.path() / "up.json");
    configuration.firstCheckDelay = 3600;
    updater = std::make_shared<Updater>(std::make_shared<SilentUpdateWindows>(), configuration);
    return updater;
  }

  std::unique_ptr<SettingsView> makeView() {
    if (!model) makeModel();
    if (!updater) makeUpdater();
    SettingsView::Environment environment;
    environment.updater = updater;
    environment.openMainWindow = [this] { ++mainWindowOpened; };
    environment.activate = [this] { ++activations; };
    environment.relaunch = [this] { ++relaunches; };
    environment.workspace = desktop;
    environment.clock = clock;
    auto view = std::make_unique<SettingsView>(*model, std::move(environment));
    return view;
  }

  std::filesystem::path autostart() const { return folder.path() / "autostart/tarnwick.desktop"; }

  // Pumps Qt's events (and with them the main queue) until `done` holds.
  template <class Condition>
  bool waitFor(Condition done) {
    return QTest::qWaitFor(done, qtPatience());
  }

  // Works the drive states out on a worker while this thread serves the queue.
  void refreshStates() {
    std::atomic<bool> finished = false;
    std::thread worker([&] {
      model->refreshStates();
      finished = true;
    });
    while (!finished) QApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
    QApplication::processEvents();
  }

  TemporaryDirectory folder;
  std::shared_ptr<HoldingRegistry> registry = std::make_shared<HoldingRegistry>(folder.path());
  std::shared_ptr<HoldingCloudDatabase> cloudStore = std::make_shared<HoldingCloudDatabase>();
  std::shared_ptr<StillClock> clock = std::make_shared<StillClock>();
  std::shared_ptr<SyncOwnerDouble> syncOwner = std::make_shared<SyncOwnerDouble>();
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
  std::unique_ptr<QtMainQueue> queue;
  // The model's own Sync on the folder the settings name, in place of the store in memory.
  bool realSync = false;
  std::atomic<bool> served = true;
  std::atomic<int> hostStarts = 0;
  int mainWindowOpened = 0;
  int activations = 0;
  int relaunches = 0;
  std::shared_ptr<AppModel> model;
  std::shared_ptr<Updater> updater;
};

}  // namespace tarnwick::testing
