// The model's background loops, refresh requests, sign-in checks and login item.

#include <systemd/sd-bus.h>

#include <atomic>
#include <cstdlib>
#include <deque>

#include "App/Model/ModelTestSupport.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Process.h"

namespace tarnwick::testing {
namespace {

// A clock whose sleeps end only when the test fires them (each firing ends one sleep of that
// duration, now or later) or when they are cancelled. Counts the sleeps begun per duration,
// so a test can wait for a loop to come round again.
class ManualClock : public platform::Clock {
 public:
  platform::Date now() const override { return platform::Date{1'700'000'000}; }
  double uptime() const override { return 0; }
  // Counts the sleep before waiting, so waitForSleeps sees it as soon as it has begun. The wait
  // gives false only when a stop was requested and no firing is available, and that becomes a
  // cancellation.
  void sleep(Seconds duration, std::stop_token stop) const override {
    std::unique_lock lock(mutex_);
    ++started_[duration.count()];
    changed_.notify_all();
    if (!changed_.wait(lock, stop, [&] { return released_[duration.count()] > 0; }))
      throw platform::CancellationError();
    // Uses up one firing, so a single fire ends a single sleep even if several of that duration
    // are waiting.
    --released_[duration.count()];
  }
  // A firing with nobody asleep is kept for the next sleep of that duration. All sleepers are
  // woken, as those of other durations share the condition and have to look for themselves.
  void fire(double seconds) {
    std::lock_guard lock(mutex_);
    ++released_[seconds];
    changed_.notify_all();
  }
  // Waits (a generous while at most) until `count` sleeps of `seconds` have begun.
  bool waitForSleeps(double seconds, int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, tarnwick::testing::patience(),
                             [&] { return started_[seconds] >= count; });
  }
  // Counts sleeps begun since the clock was made, ended ones included; the number doesn't go down.
  int sleeps(double seconds) {
    std::lock_guard lock(mutex_);
    return started_[seconds];
  }

 private:
  // Mutable because sleep is const in the interface and still has to count and wait.
  mutable std::mutex mutex_;
  // The _any variant, as the plain condition_variable has no wait that takes a stop token.
  mutable std::condition_variable_any changed_;
  mutable std::map<double, int> started_;
  mutable std::map<double, int> released_;
};

class S3Recorder : public RecordingS3Events {
 public:
  explicit S3Recorder(std::shared_ptr<platform::FileProviderRecordingService> registry)
      : registry_(std::move(registry)) {}
  void update(const std::vector<Connection>& connections, RcloneDaemon&) override {
    std::lock_guard lock(mutex);
    // The signal count is taken at the moment of the update. A 0 here therefore proves that the
    // listener was fed before the first drive was signalled.
    updates.push_back({connections.size(), registry_->calls("signalEnumerator").size()});
  }
  // Per update: connections handed over, working-set signals made before it.
  std::vector<std::pair<std::size_t, std::size_t>> updates;

 private:
  std::shared_ptr<platform::FileProviderRecordingService> registry_;
};

class LoopTest : public ModelTest {
 protected:
  // Puts the loops on the manual clock. The recorder is made once and kept, so a second model in
  // the same test adds to the same list of updates.
  std::shared_ptr<AppModel> makeLoopModel(std::shared_ptr<RcloneDaemon> daemon) {
    auto o = options(std::move(daemon));
    o.timerClock = manual;
    if (!recorder) recorder = std::make_shared<S3Recorder>(registry);
    o.s3Events = recorder;
    return AppModel::create(std::move(o));
  }
  // The domains of the recorded calls in the order they were made, for the whole test unless the
  // registry is cleared.
  std::vector<std::string> calls(const std::string& operation) {
    std::vector<std::string> domains;
    for (const auto& call : registry->calls(operation)) domains.push_back(call.domain);
    return domains;
  }
  template <class F>
  void onMain(F fn) {
    platform::MainQueue::shared().sync(fn);
  }

  std::shared_ptr<ManualClock> manual = std::make_shared<ManualClock>();
  std::shared_ptr<S3Recorder> recorder;
};

TEST_F(LoopTest, RefreshRequestRefreshesOnlyTheExactID) {
  Connection::saveAll({makeConnection("tk00000000aa", "Files")});
  registry->setDomains({registered("tk00000000aa")});
  auto engine = scriptedEngine();
  auto model = makeLoopModel(engine->daemon);

  struct Case {
    std::optional<std::string> request;
    bool keyLeft;
    int refreshes;
  };
  // A request that matches no connection stays in the defaults; one that matches is taken out and
  // leads to one refresh.
  const Case cases[] = {
      {std::nullopt, false, 0},
      {"TK00000000AA", true, 0},  // letter case counts
      {"tk00000000ab", true, 0},
      {"tk00000000aa", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.value_or("(none)"));
    // The registry's record runs on through the cases, so each one is measured from its own
    // starting count.
    auto before = registry->calls("reimportItems").size();
    if (c.request)
      sharedDefaults().set("refresh.request", *c.request);
    else
      sharedDefaults().remove("refresh.request");
    onWorker([&] {
      model->handleRefreshRequest();
      // A second notice finds the key gone and does nothing.
      model->handleRefreshRequest();
    });
    EXPECT_EQ(sharedDefaults().string("refresh.request").has_value(), c.keyLeft);
    EXPECT_EQ(registry->calls("reimportItems").size() - before, std::size_t(c.refreshes));
  }
  // One signal over all four rows: the ids that differ by case or by a digit caused none.
  EXPECT_EQ(calls("signalEnumerator"), std::vector<std::string>{"tk00000000aa"});
}

TEST_F(LoopTest, TwoRequestsAtOnceRefreshTheDriveOnce) {
  Connection::saveAll({makeConnection("tk00000000aa", "Files")});
  registry->setDomains({registered("tk00000000aa")});
  auto engine = scriptedEngine();
  auto model = makeLoopModel(engine->daemon);
  sharedDefaults().set("refresh.request", "tk00000000aa");

  // The main queue holds back what the two handlers ask of it until both have read the
  // request: both have then seen it before either took it.
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::function<void()>> held;
  auto& queue = platform::MainQueue::shared();
  // Makes this thread the main one and collects work instead of running it. The test then decides
  // when each piece runs, which is what forces the two handlers to overlap.
  queue.setDispatcher(
      [&](std::function<void()> fn) {
        std::lock_guard lock(mutex);
        held.push_back(std::move(fn));
        arrived.notify_all();
      },
      std::this_thread::get_id());
  std::atomic<int> ended{0};
  std::vector<std::jthread> handlers;
  for (int i = 0; i < 2; ++i)
    handlers.emplace_back([&] {
      model->handleRefreshRequest();
      ++ended;
      arrived.notify_all();
    });
  {
    // Two held pieces mean that both handlers are waiting on the main queue and neither has been
    // answered yet.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(lock, tarnwick::testing::patience(), [&] { return held.size() >= 2; }));
  }
  while (ended < 2) {
    std::function<void()> next;
    {
      std::unique_lock lock(mutex);
      // A handler that ends adds nothing to the queue, so this wait has a limit; after it, the
      // outer loop looks at ended again.
      arrived.wait_for(lock, std::chrono::milliseconds(100), [&] { return !held.empty(); });
      if (held.empty()) continue;
      // Taken out under the lock but run without it. The work may lead to more being posted, and
      // the dispatcher needs the same mutex for that.
      next = std::move(held.front());
      held.pop_front();
    }
    next();
  }
  handlers.clear();
  // The dispatcher holds references to locals of this test, so it has to be gone before they are.
  // Work still held is then run directly.
  queue.setDispatcher(nullptr, std::this_thread::get_id());
  for (auto& fn : held) fn();

  // Both handlers had read the request, yet one refresh results: whichever comes second on the
  // main queue finds it taken.
  EXPECT_EQ(calls("reimportItems"), std::vector<std::string>{"tk00000000aa"});
  EXPECT_FALSE(sharedDefaults().string("refresh.request"));
}

TEST_F(LoopTest, ChangeLoopFeedsTheS3ListenerThenSignalsMountedDrives) {
  Connection::saveAll({makeConnection("tk0000000001", "One"),
                       makeConnection("tk0000000002", "Off", false),
                       makeConnection("tk0000000003", "Three")});
  registry->setDomains({registered("tk0000000001"), registered("tk0000000003")});
  auto engine = scriptedEngine();
  auto model = makeLoopModel(engine->daemon);

  onWorker([&] {
    // The second sleep begins only after a round has ended. Waiting for it means that everything
    // the round does has been recorded before the checks.
    ASSERT_TRUE(manual->waitForSleeps(3, 1));
    manual->fire(3);
    ASSERT_TRUE(manual->waitForSleeps(3, 2));
  });
  // The listener gets all three connections, the unmounted one too, and 0 signals had been made
  // before it.
  EXPECT_EQ(recorder->updates, (std::vector<std::pair<std::size_t, std::size_t>>{{3, 0}}));
  EXPECT_EQ(calls("signalEnumerator"), (std::vector<std::string>{"tk0000000001", "tk0000000003"}));

  // No connections: the listener is still called.
  Connection::saveAll({});
  auto empty = scriptedEngine();
  // The old model shares the manual clock and could use up the firing meant for the new one, so it
  // is released first.
  model.reset();
  auto bare = makeLoopModel(empty->daemon);
  onWorker([&] {
    manual->fire(3);
    // The first model began two of these sleeps and the new one's first is the third. The fourth
    // begins once the new model has finished a round.
    ASSERT_TRUE(manual->waitForSleeps(3, 4));
  });
  ASSERT_EQ(recorder->updates.size(), 2u);
  EXPECT_EQ(recorder->updates[1].first, 0u);
}

TEST_F(LoopTest, RefreshTimerFollowsTheMinutes) {
  Connection::saveAll(
      {makeConnection("tk0000000001", "One"), makeConnection("tk0000000002", "Off", false)});
  registry->setDomains({registered("tk0000000001")});
  // Set before the model is made, which reads it to decide whether to start the timer.
  defaults->set("refreshMinutes", 1);
  auto engine = scriptedEngine();
  auto model = makeLoopModel(engine->daemon);
  EXPECT_TRUE(model->hasRefreshTask());

  onWorker([&] {
    ASSERT_TRUE(manual->waitForSleeps(60, 1));
    manual->fire(60);
    ASSERT_TRUE(manual->waitForSleeps(60, 2));
    // A restart while the timer sleeps: the old one does nothing more, the new one waits
    // its whole interval.
    onMain([&] { model->setRefreshMinutes(5); });
    // Five minutes are 300 seconds, so a sleep of that length shows that the new timer is running.
    ASSERT_TRUE(manual->waitForSleeps(300, 1));
    // Fired for the old interval. Had the old timer survived, it would wake, refresh again and
    // begin a third sleep of 60, which the counts below exclude.
    manual->fire(60);
  });
  // The unmounted connection has no manager and is skipped without harm.
  EXPECT_EQ(calls("signalEnumerator"), std::vector<std::string>{"tk0000000001"});
  EXPECT_EQ(calls("reimportItems"), std::vector<std::string>{"tk0000000001"});
  EXPECT_EQ(manual->sleeps(60), 2);

  // Zero and less switch the timer off. The value is still stored as given, which the -5 below
  // shows.
  for (int minutes : {0, -5}) {
    model->setRefreshMinutes(minutes);
    EXPECT_FALSE(model->hasRefreshTask());
  }
  EXPECT_EQ(defaults->integer("refreshMinutes"), -5);
}

TEST_F(LoopTest, SignInWatchMarksExpiredConnectionsAndNoticesThemOnce) {
  auto drive = makeConnection("tk00000000d1", "Work Drive", true, 1'700'000'000, "drive", "drive");
  drive.rootPath = "/Shared/";
  Connection::saveAll({drive, makeConnection("tk00000000f1", "Server")});
  registry->setDomains({registered("tk00000000d1"), registered("tk00000000f1")});

  enum Mode { engineRefused, expired, offline, fine };
  // Changed by the test while the engine's handler reads it, hence atomic.
  std::atomic<Mode> mode = engineRefused;
  auto engine = std::make_unique<ScriptedEngine>([&](const std::string& command, const JSON&) {
    if (command == "config/providers") return ScriptedEngine::reply(capturedCatalogue());
    if (command != "operations/list") return ScriptedEngine::reply(JSON::object());
    switch (mode.load()) {
      // A plain 401 from the engine itself, not a JSON error about the remote. That difference is
      // what the model has to go by.
      case engineRefused: return StubHTTPServer::Response{401, {}, "Unauthorized\n"};
      // The engine is well here and passes on the provider's refusal; invalid_grant in the text is
      // what marks the sign-in as expired.
      case expired:
        return ScriptedEngine::reply(
            JSON{{"error",
                  "couldn't list directory: oauth2: cannot fetch token: "
                  "400 Bad Request Response: {\"error\": \"invalid_grant\"}"}},
            500);
      case offline:
        return ScriptedEngine::reply(JSON{{"error", "dial tcp: connection refused"}}, 500);
      case fine: break;
    }
    return ScriptedEngine::reply(JSON{{"list", JSON::array()}});
  });
  auto model = makeLoopModel(engine->daemon);
  int checks = 0;
  // Runs one round of the watch. The first comes after 20 seconds and later ones after 900, so
  // check number n ends when the nth sleep of 900 begins: after the first check that is sleep 1,
  // after the second sleep 2.
  auto check = [&] {
    onWorker([&] {
      ASSERT_TRUE(manual->waitForSleeps(checks == 0 ? 20 : 900, 1));
      manual->fire(checks == 0 ? 20 : 900);
      ASSERT_TRUE(manual->waitForSleeps(900, checks + 1));
    });
    ++checks;
  };

  // Without the catalogue nothing is tested.
  check();
  EXPECT_TRUE(engine->commands().empty());
  onWorker([&] { model->loadCatalog(); });

  check();  // the engine refused our own credentials: a fault of the engine, not a sign-in
  EXPECT_TRUE(model->signInExpired().empty());
  mode = expired;
  check();
  check();  // still expired: no second notice
  EXPECT_EQ(model->signInExpired(), std::set<std::string>{"tk00000000d1"});
  EXPECT_EQ(model->states().at("tk00000000d1"), DriveState::signInNeeded());
  ASSERT_EQ(notices->notices.size(), 1u);
  // The identifier carries the connection's id, so notices for different connections stay apart.
  EXPECT_EQ(notices->notices[0].identifier, "signin-tk00000000d1");
  EXPECT_EQ(notices->notices[0].title, "Sign in to Work Drive again");
  EXPECT_EQ(notices->notices[0].body,
            "Tarnwick can't reach these files until you sign in. Nothing has been removed.");
  EXPECT_EQ(notices->asked, std::vector<unsigned>{platform::UserNotificationCenter::alertOption});

  mode = offline;
  // Being offline says nothing about the sign-in, so an existing mark is neither cleared nor set
  // anew.
  check();  // the mark stays
  EXPECT_EQ(model->signInExpired(), std::set<std::string>{"tk00000000d1"});
  mode = fine;
  // A listing that works is what clears the mark and brings the state back to ready.
  check();
  EXPECT_TRUE(model->signInExpired().empty());
  EXPECT_EQ(model->states().at("tk00000000d1"), DriveState::ready());
  EXPECT_FALSE(model->checkingSignIns());

  // Only the browser sign-in connection was listed, at its root without the slashes.
  std::vector<std::string> listed;
  for (const auto& request : engine->requests()) {
    if (request.target != "/operations/list") continue;
    auto body = platform::parseJSON(request.body).value_or(JSON::object());
    listed.push_back(body.value("fs", "") + "|" + body.value("remote", ""));
  }
  // Five of the six checks so far listed something: refused, expired twice, offline and fine. The
  // first ran without a catalogue. "/Shared/" is sent as "Shared".
  EXPECT_EQ(listed, std::vector<std::string>(5, "tk00000000d1:Shared|"));

  // Recovered and expired again: a new notice, unless notices are not allowed.
  notices->granted = false;
  mode = expired;
  check();
  EXPECT_EQ(model->signInExpired(), std::set<std::string>{"tk00000000d1"});
  EXPECT_EQ(notices->notices.size(), 1u);
  // Permission was asked for again with the new notice, so the earlier consent was not reused. The
  // mark is set even though no notice may be shown.
  EXPECT_EQ(notices->asked.size(), 2u);
}

TEST_F(ModelTest, LaunchAtLoginWritesOnlyOurAutostartEntry) {
  auto model = makeModel(scriptedEngine()->daemon);
  // The entry lies below the test's own folder, so the real autostart folder is not touched.
  auto entry = folder.path() / "config/autostart/tarnwick.desktop";
  EXPECT_FALSE(model->launchAtLogin());

  model->setLaunchAtLogin(true);
  EXPECT_TRUE(model->launchAtLogin());
  auto text = platform::readFile(entry).value_or("");
  EXPECT_NE(text.find("Exec=\"/opt/Tarnwick/bin/tarnwick\"\n"), std::string::npos) << text;
  model->setLaunchAtLogin(false);
  EXPECT_FALSE(model->launchAtLogin());
  EXPECT_FALSE(std::filesystem::exists(entry));

  // Someone else's entry of that name is neither taken over nor removed.
  writeTextFile(entry, "[Desktop Entry]\nType=Application\nExec=other\n");
  model->setLaunchAtLogin(true);
  // The file exists but is not ours, so it doesn't count as launching at login.
  EXPECT_FALSE(model->launchAtLogin());
  model->setLaunchAtLogin(false);
  EXPECT_EQ(platform::readFile(entry), "[Desktop Entry]\nType=Application\nExec=other\n");

  EXPECT_EQ(platform::LoginItem::quoteExecArgument("/a b/x\"y$z`%\\q"),
            "\"/a b/x\\\\\"y\\\\$z\\\\`%%\\\\\\\\q\"");
}

}  // namespace
}  // namespace tarnwick::testing

namespace tarnwick::testing {
namespace {

// A private session bus (dbus-daemon) with a notification server on it that records what it
// is asked to show. The process's session bus address points at it while the object lives.
class PrivateNotificationBus {
 public:
  explicit PrivateNotificationBus(const std::filesystem::path& folder) {
    platform::Process::Configuration configuration;
    configuration.executable = "/usr/bin/dbus-daemon";
    // Without forking, the started process is the bus itself and can be terminated later. The
    // address is printed to descriptor 2, which is why standard error is read below.
    configuration.arguments = {"--session", "--nofork", "--print-address=2",
                               "--address=unix:path=" + (folder / "bus").string()};
    configuration.environment = {"PATH=/usr/bin:/bin"};
    // The address may arrive in pieces, so they are joined until a line end shows that it is
    // complete.
    configuration.onStandardError = [this](std::string_view chunk) {
      std::lock_guard lock(mutex_);
      output_ += chunk;
      changed_.notify_all();
    };
    daemon_ = platform::Process::run(configuration);
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, tarnwick::testing::patience(),
                           [&] { return output_.find('\n') != std::string::npos; }))
      return;
    address_ = output_.substr(0, output_.find('\n'));
    // From here on callbacks need the mutex: more output may arrive, and notify takes it for each
    // notice.
    lock.unlock();

    if (sd_bus_new(&server_) < 0 || sd_bus_set_address(server_, address_.c_str()) < 0 ||
        sd_bus_set_bus_client(server_, 1) < 0 || sd_bus_start(server_) < 0 ||
        sd_bus_add_object_vtable(server_, nullptr, "/org/freedesktop/Notifications",
                                 "org.freedesktop.Notifications", vtable, this) < 0 ||
        sd_bus_request_name(server_, "org.freedesktop.Notifications", 0) < 0) {
      // An empty address is how ready() learns that the start failed.
      address_.clear();
      return;
    }
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) oldAddress_ = old;
    // Set once the server owns its name, so a client that connects from now on finds it there.
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // A result of 0 means nothing is left to handle. The wait is limited to 100,000
        // microseconds, so a stop request is noticed within about a tenth of a second.
        if (sd_bus_process(server_, nullptr) == 0) sd_bus_wait(server_, 100'000);
      }
    });
  }
  ~PrivateNotificationBus() {
    // There is no thread if the constructor gave up early. Otherwise it has to end first, since a
    // bus connection must not be used from two threads at once.
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    sd_bus_flush_close_unref(server_);
    if (oldAddress_)
      setenv("DBUS_SESSION_BUS_ADDRESS", oldAddress_->c_str(), 1);
    else
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // The bus goes last, after the server has closed its connection to it.
    if (daemon_) {
      daemon_->terminate();
      daemon_->waitUntilExit();
    }
  }
  bool ready() const { return !address_.empty(); }
  // Waits (a generous while at most) for `count` notices; "summary|body" each.
  std::vector<std::string> waitForNotices(std::size_t count) {
    // On a timeout this returns what has arrived so far, so a missing notice shows up as a failed
    // comparison and not as a hang.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, tarnwick::testing::patience(), [&] { return shown_.size() >= count; });
    return shown_;
  }

 private:
  static int capabilities(sd_bus_message* message, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(message, "as", 1, "body");
  }
  static int notify(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<PrivateNotificationBus*>(userdata);
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    uint32_t replaces = 0;
    // Reads the first five arguments; actions, hints and timeout stay unread. The strings belong
    // to the message, so they are copied before the handler returns.
    int result = sd_bus_message_read(message, "susss", &app, &replaces, &icon, &summary, &body);
    if (result < 0) return result;
    uint32_t id = 0;
    {
      std::lock_guard lock(self->mutex_);
      self->shown_.push_back(std::string(summary) + "|" + body);
      // Taken after the push, so ids start at 1. The notification protocol does not allow 0.
      id = static_cast<uint32_t>(self->shown_.size());
      self->changed_.notify_all();
    }
    return sd_bus_reply_method_return(message, "u", id);
  }
  // sd-bus keeps a pointer to this table and does not copy it, so it has to outlive the
  // connection; being static, it does.
  static constexpr sd_bus_vtable vtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetCapabilities", "", "as", capabilities, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  std::shared_ptr<platform::Process> daemon_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  std::string address_;
  std::optional<std::string> oldAddress_;
  std::vector<std::string> shown_;
  sd_bus* server_ = nullptr;
  std::jthread thread_;
};

TEST_F(ModelTest, SignInNoticeReachesANotificationServerOnThePrivateSessionBus) {
  // A missing daemon skips the test on a developer's machine but fails it in CI, where a skip
  // could go unnoticed.
  if (!std::filesystem::exists("/usr/bin/dbus-daemon")) {
    if (std::getenv("CI")) FAIL() << "dbus-daemon is missing";
    GTEST_SKIP() << "dbus-daemon is not installed: no private session bus for this test";
  }
  // Created before the model and its notification centre, so that the session bus address already
  // leads to the private bus when they connect.
  PrivateNotificationBus bus(folder.path());
  ASSERT_TRUE(bus.ready()) << "the private session bus did not start";

  auto drive =
      makeConnection("tk00000000d2", "Team <Files>", true, 1'700'000'000, "drive", "drive");
  Connection::saveAll({drive});
  auto engine = std::make_unique<ScriptedEngine>([](const std::string& command, const JSON&) {
    if (command == "config/providers") return ScriptedEngine::reply(capturedCatalogue());
    return ScriptedEngine::reply(JSON{{"error", "couldn't list: invalid_grant"}}, 500);
  });
  auto o = options(engine->daemon);
  // The real notification centre replaces the recording one, so the notice travels over D-Bus.
  auto center = std::make_shared<platform::FreedesktopNotificationCenter>();
  o.userNotifications = center;
  auto model = AppModel::create(std::move(o));
  onWorker([&] {
    model->loadCatalog();
    // Called directly, so no timer has to be fired. Apart from the catalogue, the engine answers
    // everything with invalid_grant.
    model->checkSignIns();
  });
  center->waitUntilDelivered();
  // The angle brackets arrive unchanged, as the summary is plain text; only the body of a
  // notification may carry markup.
  EXPECT_EQ(bus.waitForNotices(1),
            std::vector<std::string>{"Sign in to Team <Files> again|Tarnwick can't reach these "
                                     "files until you sign in. Nothing has been removed."});
}

}  // namespace
}  // namespace tarnwick::testing
