#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "App/Model/AppModel.h"
#include "Platform/Desktop/LoginItem.h"
#include "Platform/Desktop/UserNotifications.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Shared/RcloneJobTestSupport.h"
#include "Shared/SharedContainer.h"
#include "Support/FileProviderRecordingService.h"
#include "Support/TestEnvironment.h"

namespace tarnwick::testing {

// A clock for the background loops whose waits never end on their own: the loops exist but
// never fire during a test. Waits of `released` seconds end once release() was called.
class StalledClock : public platform::Clock {
 public:
  platform::Date now() const override { return platform::Date{1'700'000'000}; }
  double uptime() const override { return 0; }
  void sleep(Seconds duration, std::stop_token stop) const override {
    std::unique_lock lock(mutex_);
    bool released = wake_.wait(lock, stop, [&] { return released_ == duration.count(); });
    if (!released) throw platform::CancellationError();
  }
  void release(double seconds) {
    std::lock_guard lock(mutex_);
    released_ = seconds;
    wake_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any wake_;
  double released_ = -1;
};

// Counts the passes asked for; a pass is over at once.
class RecordingCloud : public CloudSync {
 public:
  explicit RecordingCloud(std::weak_ptr<AppModel>) : CloudSync(nullptr, {}) {}
  void start() override { ++starts; }
  void syncNow() override {
    std::lock_guard lock(mutex_);
    ++passes_;
    changed_.notify_all();
  }
  // Waits (at most a generous while) until `count` passes were asked for.
  int waitForPasses(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, patience(), [&] { return passes_ >= count; });
    return passes_;
  }
  int passes() {
    std::lock_guard lock(mutex_);
    return passes_;
  }
  std::atomic<int> starts{0};

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int passes_ = 0;
};

// Notices as the model asked for them; permission is answered at once as scripted.
class RecordingNotices : public platform::UserNotificationCenter {
 public:
  void requestAuthorization(unsigned options,
                            std::function<void(bool, std::exception_ptr)> reply) override {
    {
      std::lock_guard lock(mutex);
      asked.push_back(options);
    }
    reply(granted, nullptr);
  }
  void add(platform::NotificationRequest request) override {
    std::lock_guard lock(mutex);
    notices.push_back(std::move(request));
  }
  std::atomic<bool> granted{true};
  std::mutex mutex;
  std::vector<unsigned> asked;
  std::vector<platform::NotificationRequest> notices;
};

class RecordingS3Events : public S3ChangeEventsService {
 public:
  void update(const std::vector<Connection>&, RcloneDaemon&) override {}
  void stop(const Connection& connection, RcloneDaemon&) override {
    std::lock_guard lock(mutex);
    stopped.push_back(connection.id);
  }
  std::mutex mutex;
  std::vector<std::string> stopped;
};

class RecordingWorkspace : public Workspace {
 public:
  bool openURL(const platform::URL& url) override {
    std::lock_guard lock(mutex);
    urls.push_back(url.string());
    return true;
  }
  void openFolder(const std::filesystem::path& folder) override {
    std::lock_guard lock(mutex);
    folders.push_back(folder);
    if (!std::filesystem::is_directory(folder)) throw Error("No such folder: " + folder.string());
    if (noFileManager) throw Error("No file manager could open " + folder.string() + ".");
  }
  std::mutex mutex;
  bool noFileManager = false;  // the desktop has no file manager
  std::vector<std::string> urls;
  std::vector<std::filesystem::path> folders;
};

// Runs fn on a worker while this thread serves as the main queue, and returns its result.
template <class F>
auto onWorker(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  platform::Task<R> task([&](std::stop_token) {
    struct Stop {
      ~Stop() {
        platform::MainQueue::shared().post([] { platform::MainQueue::shared().stop(); });
      }
    } stop;
    return fn();
  });
  platform::MainQueue::shared().run();
  return task.value();
}

inline JSON capturedCatalogue() {
  static const JSON catalogue =
      platform::parseJSON(
          *platform::readFile(std::filesystem::path(TARNWICK_SOURCE_DIR) /
                              "tests/App/Setup/data/config-providers-rclone-1.60.1.json"))
          .value();
  return catalogue;
}

inline Connection makeConnection(const std::string& id, const std::string& name = "Files",
                                 bool mounted = true, double created = 1'700'000'000,
                                 const std::string& preset = "sftp",
                                 const std::string& backend = "sftp") {
  Connection connection;
  connection.id = id;
  connection.displayName = name;
  connection.presetID = preset;
  connection.backend = backend;
  connection.createdAt = platform::Date{created};
  connection.mounted = mounted;
  return connection;
}

inline platform::FileProviderDomain registered(const std::string& id, bool hidden = false,
                                               const std::string& name = "Files") {
  platform::FileProviderDomain domain(id, name);
  domain.hidden = hidden;
  return domain;
}

// A model over the recording registry and a scripted or real engine, with every outside
// service recorded. The container starts empty for each test.
class ModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(containerDirectory());
    platform::createDirectories(containerDirectory());
    registry = std::make_shared<platform::FileProviderRecordingService>(folder.path() / "drives");
    defaults = std::make_shared<platform::UserDefaults>(folder.path() / "defaults.json");
  }

  void TearDown() override {
    // Passes still on their way hold the model; let queued main-queue work run out.
    platform::MainQueue::shared().drain();
  }

  AppModel::Options options(std::shared_ptr<RcloneDaemon> daemon) {
    AppModel::Options options;
    options.daemon = std::move(daemon);
    options.fileProvider = registry;
    options.defaults = defaults;
    options.clock = clock;
    options.timerClock = timerClock;
    options.s3Events = s3Events;
    options.workspace = workspace;
    options.userNotifications = notices;
    options.loginItem = std::make_shared<platform::LoginItem>(
        folder.path() / "config/autostart/tarnwick.desktop", "/opt/Tarnwick/bin/tarnwick");
    options.makeCloud = [this](std::weak_ptr<AppModel> model) {
      cloud = std::make_shared<RecordingCloud>(std::move(model));
      return cloud;
    };
    options.runStartUp = false;
    return options;
  }

  std::shared_ptr<AppModel> makeModel(std::shared_ptr<RcloneDaemon> daemon,
                                      std::vector<std::string> arguments = {}) {
    auto o = options(std::move(daemon));
    o.arguments = std::move(arguments);
    return AppModel::create(std::move(o));
  }

  // An engine that answers every command with `replies[command]`, else an empty object.
  std::unique_ptr<ScriptedEngine> scriptedEngine(
      std::map<std::string, StubHTTPServer::Response> replies = {}) {
    if (!replies.contains("config/providers"))
      replies["config/providers"] = ScriptedEngine::reply(capturedCatalogue());
    return std::make_unique<ScriptedEngine>([replies](const std::string& command, const JSON&) {
      auto found = replies.find(command);
      return found != replies.end() ? found->second : ScriptedEngine::reply(JSON::object());
    });
  }

  std::vector<std::string> registryOperations() {
    std::vector<std::string> operations;
    for (const auto& call : registry->calls())
      operations.push_back(call.operation + (call.domain.empty() ? "" : " " + call.domain) +
                           (call.argument.empty() ? "" : " " + call.argument));
    return operations;
  }

  TemporaryDirectory folder;
  std::shared_ptr<platform::FileProviderRecordingService> registry;
  std::shared_ptr<platform::UserDefaults> defaults;
  std::shared_ptr<platform::TestClock> clock = std::make_shared<platform::TestClock>();
  std::shared_ptr<StalledClock> timerClock = std::make_shared<StalledClock>();
  std::shared_ptr<RecordingS3Events> s3Events = std::make_shared<RecordingS3Events>();
  std::shared_ptr<RecordingWorkspace> workspace = std::make_shared<RecordingWorkspace>();
  std::shared_ptr<RecordingNotices> notices = std::make_shared<RecordingNotices>();
  std::shared_ptr<RecordingCloud> cloud;
};

}  // namespace tarnwick::testing
