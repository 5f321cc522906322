#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AWSTestSupport.h"
#include "App/S3Events/S3ChangeEvents.h"
#include "FileProvider/ItemIndex.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Shared/RcloneDaemon.h"
#include "Support/FileProviderRecordingService.h"
#include "Support/TestEnvironment.h"

namespace tarnwick::testing {

// A clock whose sleeps wait until the test lets them end (or they are cancelled), so a test
// sees every back-off pause as it starts and decides when it is over. Time moves by the
// length of each sleep that ends, and when the test says so.
class SteppedClock : public platform::Clock {
 public:
  platform::Date now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  double uptime() const override {
    std::lock_guard lock(mutex_);
    return uptime_;
  }
  void sleep(Seconds duration, std::stop_token stop) const override {
    std::unique_lock lock(mutex_);
    sleeps_.push_back(duration.count());
    changed_.notify_all();
    if (!changed_.wait(lock, stop, [&] { return permits_ > 0; }))
      throw platform::CancellationError();
    --permits_;
    now_ = now_ + duration.count();
    uptime_ += duration.count();
  }

  void advance(double seconds) {
    std::lock_guard lock(mutex_);
    now_ = now_ + seconds;
    uptime_ += seconds;
  }
  // Lets `count` sleeps end.
  void allow(int count = 1) {
    std::lock_guard lock(mutex_);
    permits_ += count;
    changed_.notify_all();
  }
  // Waits until `count` sleeps have begun; false only after the suite's patience.
  bool waitForSleeps(size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience(), [&] { return sleeps_.size() >= count; });
  }
  std::vector<double> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  mutable platform::Date now_{1'800'000'000.0};
  mutable double uptime_ = 0;
  mutable std::vector<double> sleeps_;
  mutable int permits_ = 0;
};

// The fake AWS account, a real engine holding an Amazon S3 remote with the account's keys,
// stores of their own, the recording drive registry and the stepped clock.
class S3ChangeEventsTest : public FakeAWSTest {
 protected:
  static constexpr const char* connectionID = "tk0a1b2c3d4e";

  TemporaryDirectory folder;
  ScopedEnvironment container{"TARNWICK_CONTAINER", (folder.path() / "container").string()};
  std::shared_ptr<platform::UserDefaults> appDefaults =
      std::make_shared<platform::UserDefaults>(folder.path() / "app.json");
  std::shared_ptr<platform::UserDefaults> sharedDefaults =
      std::make_shared<platform::UserDefaults>(folder.path() / "shared.json");
  std::shared_ptr<platform::FileProviderRecordingService> drives =
      std::make_shared<platform::FileProviderRecordingService>(folder.path() / "drives");
  std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();
  std::shared_ptr<RcloneDaemon> engine = RcloneDaemon::create();

  void SetUp() override {
    platform::Logger::setSink([this](const platform::LogRecord& record) {
      if (record.category != "s3events") return;
      std::lock_guard lock(mutex_);
      logLines_.push_back(record.message);
    });
    server.script([this](const FakeAWSServer::Request& request) { return answer(request); });
  }
  void TearDown() override {
    platform::Logger::setSink({});
    FakeAWSTest::TearDown();
  }

  S3ChangeEvents::Services services() {
    S3ChangeEvents::Services services;
    services.defaults = appDefaults;
    services.sharedDefaults = sharedDefaults;
    services.eventsEnabled = [defaults = sharedDefaults] {
      auto value = defaults->object("s3.events");
      return value && value->is_boolean() && value->get<bool>();
    };
    services.fileProvider = drives;
    services.clock = clock;
    services.session = server.session();
    return services;
  }

  static Connection s3Connection(const std::string& rootPath,
                                 const std::string& id = connectionID) {
    Connection connection;
    connection.id = id;
    connection.displayName = "Work";
    connection.backend = "s3";
    connection.rootPath = rootPath;
    return connection;
  }

  // An engine remote with the fake account's keys (or other parameters).
  void makeRemote(const std::string& id = connectionID, std::optional<JSON> parameters = {}) {
    engine->call("config/create",
                 JSON{{"name", id},
                      {"type", "s3"},
                      {"parameters", parameters.value_or(JSON{{"provider", "AWS"},
                                                              {"access_key_id", accessKey},
                                                              {"secret_access_key", secretKey},
                                                              {"session_token", token}})},
                      {"opt", {{"nonInteractive", true}, {"obscure", true}}}},
                 60);
  }

  // Answers the requests `fault` returns a reply for instead of the account.
  void injectFault(FakeAWSServer::Script fault) {
    std::lock_guard lock(mutex_);
    fault_ = std::move(fault);
  }
  // Puts an event into the connection's queue in a region.
  void sendEvent(const std::string& type, const std::string& bucket, const std::string& key,
                 const std::string& region) {
    server.sendMessage(
        resourceName(),
        JSON{{"detail-type", type},
             {"source", "aws.s3"},
             {"detail", {{"bucket", {{"name", bucket}}}, {"object", {{"key", key}}}}}}
            .dump(),
        region);
    std::lock_guard lock(mutex_);
    sent_ = true;
    wake_.notify_all();
  }

  std::string resourceName() {
    return S3ChangeEvents::resourceName(s3Connection(""), *appDefaults);
  }
  std::vector<std::string> logLines() {
    std::lock_guard lock(mutex_);
    return logLines_;
  }
  bool logged(const std::string& line) {
    auto lines = logLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  size_t count(const std::string& action) const {
    auto list = actions();
    return static_cast<size_t>(std::count(list.begin(), list.end(), action));
  }
  std::vector<std::string> changedFolders() {
    ItemIndex index(connectionID);
    std::lock_guard lock(index.lock());
    std::vector<std::string> paths;
    for (const auto& [path, unused] : index.rows("SELECT path FROM changed ORDER BY path", {}))
      paths.push_back(path);
    return paths;
  }
  double alive() {
    return sharedDefaults->doubleValue(std::string("s3.events.alive.") + connectionID);
  }

  // Polls a condition that other threads make true; false only after the suite's patience.
  static bool eventually(const std::function<bool()>& condition) { return waitUntil(condition); }

 private:
  std::optional<FakeAWSServer::Response> answer(const FakeAWSServer::Request& request) {
    std::unique_lock lock(mutex_);
    if (fault_) {
      auto fault = fault_;
      lock.unlock();
      if (auto reply = fault(request)) return reply;
      lock.lock();
    }
    // SQS holds an empty receive for up to 20 s; a short hold keeps idle loops from spinning
    // while an event that is sent ends it at once.
    if (request.action() == "AmazonSQS.ReceiveMessage") {
      wake_.wait_for(lock, std::chrono::milliseconds(50), [&] { return sent_; });
      sent_ = false;
    }
    return std::nullopt;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool sent_ = false;
  FakeAWSServer::Script fault_;
  std::vector<std::string> logLines_;
};

}  // namespace tarnwick::testing
