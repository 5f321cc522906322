#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/Task.h"
#include "Shared/RcloneDaemon.h"
#include "Shared/RcloneError.h"
#include "Shared/RcloneJobTestSupport.h"
#include "Shared/SharedContainer.h"
#include "Support/PlatformRecordingDoubles.h"
#include "Support/StubHTTPServer.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using namespace std::chrono_literals;
using tarnwick::testing::StubHTTPServer;
using tarnwick::testing::TemporaryDirectory;
using tarnwick::testing::waitUntil;

namespace {

// A stand-in engine: a shell script (the engine's environment has no PATH, so only shell
// built-ins and absolute paths work). Every launch leaves a line in "launches".
class FakeEngine {
 public:
  explicit FakeEngine(const std::string& body) {
    path_ = folder_.path() / "engine.sh";
    tarnwick::testing::writeTextFile(
        path_, "#!/bin/sh\necho x >> '" + launchesFile().string() + "'\n" + body);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
  }
  // Prints a readiness line for `url`, then waits for the end of its input like the engine.
  static std::string servingOn(const std::string& url) {
    return "printf 'NOTICE: Serving remote control on %s\\n' '" + url +
           "' >&2\nexec /bin/sleep 60\n";
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path folder() const { return folder_.path(); }
  std::filesystem::path launchesFile() const { return folder_.path() / "launches"; }
  int launches() const {
    auto text = platform::readFile(launchesFile()).value_or("");
    return int(std::count(text.begin(), text.end(), '\n'));
  }

 private:
  TemporaryDirectory folder_;
  std::filesystem::path path_;
};

struct Client {
  TemporaryDirectory container;
  std::shared_ptr<RcloneDaemon> daemon;

  explicit Client(std::optional<std::filesystem::path> executable = std::nullopt,
                  std::shared_ptr<platform::Clock> clock = nullptr, std::string password = "pw") {
    RcloneDaemon::Options options;
    options.executable = executable;
    options.container = container.path();
    options.clock = clock;
    options.password = password;
    daemon = RcloneDaemon::create(options);
  }
  ~Client() { daemon.reset(); }
};

int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts(const std::string& baseURL) {
  auto colon = baseURL.rfind(':');
  int port = std::atoi(baseURL.c_str() + colon + 1);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(uint16_t(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// A request's own time limit that only a hang reaches.
double generousTimeout() {
  return std::chrono::duration<double>(tarnwick::testing::patience()).count();
}

std::string engineError(const std::function<void()>& body) {
  try {
    body();
  } catch (const RcloneError& error) {
    EXPECT_EQ(error.status(), 0);
    return error.message();
  }
  return "(no error)";
}

}  // namespace

// --- The real engine ----------------------------------------------------------------------

TEST(RcloneDaemonEngine, TenRequestsAtOnceStartOneEngine) {
  Client client(std::nullopt, nullptr, "0D5C7E1A-7A52-4C39-9E0B-5B2F9A1C3D4E");
  std::vector<std::thread> threads;
  std::mutex mutex;
  std::set<std::string> urls;
  std::vector<JSON> replies;
  for (int i = 0; i < 10; ++i)
    threads.emplace_back([&, i] {
      auto url = client.daemon->ensureStarted();
      auto reply = client.daemon->call("rc/noop", JSON{{"n", i}}, 60);
      std::lock_guard lock(mutex);
      urls.insert(url);
      replies.push_back(reply);
    });
  for (auto& thread : threads) thread.join();
  ASSERT_EQ(urls.size(), 1u);
  EXPECT_TRUE(urls.begin()->starts_with("http://127.0.0.1:"));
  EXPECT_EQ(replies.size(), 10u);
  // "rc/noop" answers with what it was sent: empty parameters travel as {}.
  EXPECT_EQ(client.daemon->call("rc/noop", JSON::object(), 60), JSON::object());
  EXPECT_EQ(client.daemon->call("rc/noop", JSON(), 60), JSON::object());

  // The password reaches the engine only through a private file, never its command line.
  for (const auto& argument : client.daemon->launchArguments())
    EXPECT_EQ(argument.find("0D5C7E1A"), std::string::npos);
  auto files = std::filesystem::directory_iterator(client.container.path());
  auto htpasswd = std::find_if(begin(files), end(files), [](const auto& entry) {
    return entry.path().extension() == ".htpasswd";
  });
  ASSERT_NE(htpasswd, end(files));
  struct stat info;
  ASSERT_EQ(::stat(htpasswd->path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  client.daemon->stop();
  auto log = platform::readFile(client.container.path() / "Logs" / "app.log").value_or("");
  size_t readiness = 0;
  for (size_t at = 0; (at = log.find("Serving remote control on ", at)) != std::string::npos; ++at)
    ++readiness;
  EXPECT_EQ(readiness, 1u) << log;
  EXPECT_EQ(log.find("0D5C7E1A"), std::string::npos);
}

TEST(RcloneDaemonEngine, DebugLogKeepsPasswordsOut) {
  sharedDefaults().set("logging.debug", true);
  Client client;
  auto arguments = client.daemon->launchArguments();
  EXPECT_NE(std::find(arguments.begin(), arguments.end(), "DEBUG"), arguments.end());
  client.daemon->call(
      "config/create",
      JSON{{"name", "tk0123456789"},
           {"type", "sftp"},
           {"parameters", {{"host", "127.0.0.1"}, {"user", "u"}, {"pass", "Hunter2-Secret"}}},
           {"opt", {{"obscure", true}}}},
      60);
  auto stored = client.daemon->call("config/get", JSON{{"name", "tk0123456789"}}, 60);
  auto obscured = stored.value("pass", std::string());
  ASSERT_FALSE(obscured.empty());
  client.daemon->stop();
  client.daemon.reset();  // the last writes of the log are done
  sharedDefaults().remove("logging.debug");

  auto url = client.container.path() / "Logs" / "app.log";
  auto log = platform::readFile(url).value_or("");
  EXPECT_NE(log.find(R"(rc: "config/create": with parameters [redacted])"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("Hunter2-Secret"), std::string::npos);
  EXPECT_EQ(log.find(obscured), std::string::npos);
  struct stat info;
  ASSERT_EQ(::stat(url.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A configuration file the engine cannot read (here a key written with its raw line breaks)
// keeps every engine from starting: the user learns which file and which line, the file stays
// exactly as it was, and the line's text (part of a key) reaches neither the message nor the
// log.
TEST(RcloneDaemonEngine, UnreadableConfigurationIsReportedByFileAndLineAndLeftAlone) {
  auto notices = std::make_shared<platform::RecordingUserNotificationCenter>();
  platform::UserNotificationCenter::setCurrent(notices);
  Client client;
  auto file = client.container.path() / "rclone.conf";
  const std::string contents =
      "[tk0000000001]\ntype = alias\nremote = /tmp\n\n[tk0000000002]\ntype = sftp\n"
      "key_pem = -----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9u\n"
      "-----END OPENSSH PRIVATE KEY-----\n";
  tarnwick::testing::writeTextFile(file, contents);
  const std::string expected = "Tarnwick's engine can't read its settings file " + file.string() +
                               ": line 8 isn't a setting. Correct or remove that line, then "
                               "try again.";
  for (int attempt = 0; attempt < 2; ++attempt)
    EXPECT_EQ(engineError([&] { client.daemon->call("config/listremotes", JSON::object(), 60); }),
              expected);
  client.daemon.reset();
  platform::UserNotificationCenter::setCurrent(nullptr);
  ASSERT_EQ(notices->notices().size(), 1u);  // once, however many requests failed
  EXPECT_EQ(notices->notices()[0].identifier, "engine-settings");
  EXPECT_EQ(notices->notices()[0].body, expected);
  EXPECT_EQ(platform::readFile(file), contents);
  auto log = platform::readFile(client.container.path() / "Logs" / "app.log").value_or("");
  EXPECT_NE(log.find("Failed to load config file"), std::string::npos) << log;
  EXPECT_EQ(log.find("b3BlbnNzaC1"), std::string::npos) << log;
}

// No value with a raw line break reaches the engine's configuration, whoever sends it.
TEST(RcloneDaemonEngine, ConfigurationValuesWithLineBreaksAreRefused) {
  Client client;
  struct Case {
    std::string command;
    JSON parameters;
  } cases[] = {
      {"config/create",
       {{"name", "tk0000000003"},
        {"type", "sftp"},
        {"parameters", {{"host", "h"}, {"user", "ann\nroot"}}},
        {"opt", {{"nonInteractive", true}}}}},
      {"config/update",
       {{"name", "tk0000000003"}, {"parameters", {{"host", "h\r"}}}, {"opt", JSON::object()}}},
      {"config/update",
       {{"name", "tk0000000003"},
        {"parameters", JSON::object()},
        {"opt", {{"continue", true}, {"state", "s"}, {"result", "a\nb"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parameters.dump());
    EXPECT_EQ(engineError([&] { client.daemon->call(c.command, c.parameters, 60); }),
              "A setting for the engine can't hold a line break.");
  }
  EXPECT_EQ(client.daemon->call("config/listremotes", JSON::object(), 60).value("remotes", JSON()),
            JSON::array());
  auto file = platform::readFile(client.container.path() / "rclone.conf").value_or("");
  EXPECT_EQ(file.find("ann"), std::string::npos);
}

namespace {

// Job polls wait here until the test opens the gate; from then on they don't wait at all.
class GateClock : public platform::Clock {
 public:
  platform::Date now() const override { return platform::Date::now(); }
  double uptime() const override { return 0; }
  void sleep(Seconds, std::stop_token stop) const override {
    std::unique_lock lock(mutex_);
    ++sleepers_;
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return open_; });
    platform::checkCancellation(stop);
  }
  bool waitForSleeper() const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, tarnwick::testing::patience(), [&] { return sleepers_ > 0; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  mutable int sleepers_ = 0;
  bool open_ = false;
};

}  // namespace

TEST(RcloneDaemonEngine, AJobEndsWithTheEngineThatRanIt) {
  auto gate = std::make_shared<GateClock>();
  TemporaryDirectory container, files;
  RcloneDaemon::Options options;
  options.container = container.path();
  options.pollClock = gate;
  auto daemon = RcloneDaemon::create(options);
  // Slow enough that the copy is still under way when its engine goes.
  tarnwick::testing::writeTextFile(files.path() / "big", std::string(4 << 20, 'x'));
  daemon->call("core/bwlimit", JSON{{"rate", "64k"}}, 60);

  std::exception_ptr failure;
  std::thread copy([&] {
    try {
      daemon->callAsync("operations/copyfile", JSON{{"srcFs", files.path().string()},
                                                    {"srcRemote", "big"},
                                                    {"dstFs", files.path().string()},
                                                    {"dstRemote", "copy"}});
    } catch (...) {
      failure = std::current_exception();
    }
  });
  // A check that fails below ends the test with the copy let go and joined, not aborted.
  struct LetGo {
    std::shared_ptr<GateClock> gate;
    std::thread& copy;
    ~LetGo() {
      gate->open();
      if (copy.joinable()) copy.join();
    }
  } letGo{gate, copy};
  ASSERT_TRUE(gate->waitForSleeper());
  auto engines = tarnwick::testing::enginesOf(container.path());
  ASSERT_EQ(engines.size(), 1u);
  ASSERT_EQ(::kill(engines.front(), SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return tarnwick::testing::enginesOf(container.path()).empty(); }));
  // The next engine numbers its jobs from the start again: its first ones finish at once.
  for (int i = 0; i < 20; ++i) daemon->call("rc/noop", JSON::object(), 60);
  gate->open();
  copy.join();

  ASSERT_TRUE(failure) << "the copy was taken for finished";
  try {
    std::rethrow_exception(failure);
  } catch (const RcloneError& error) {
    EXPECT_EQ(error.status(), 0);
    EXPECT_EQ(error.origin(), RcloneError::Origin::jobMachinery);
  }
  std::error_code missing;
  auto copied = std::filesystem::file_size(files.path() / "copy", missing);
  EXPECT_TRUE(missing || copied < (4u << 20));
}

// A copy whose work is stopped has ended in the engine when callAsync gives up on it: its
// job is finished, nothing is transferring, and the destination is no longer written.
TEST(RcloneDaemonEngine, AStoppedJobHasEndedInTheEngine) {
  TemporaryDirectory container, source, destination;
  RcloneDaemon::Options options;
  options.container = container.path();
  // At nice 19 beside busy cores the engine may take long to start.
  options.startTimeout = generousTimeout();
  auto daemon = RcloneDaemon::create(options);
  // Slow enough that the copy is still under way when it is stopped.
  tarnwick::testing::writeTextFile(source.path() / "big", std::string(16 << 20, 'x'));
  daemon->call("core/bwlimit", JSON{{"rate", "64k"}}, generousTimeout());

  std::stop_source stop;
  std::exception_ptr failure;
  std::thread copy([&] {
    try {
      daemon->callAsync("operations/copyfile",
                        JSON{{"srcFs", source.path().string()},
                             {"srcRemote", "big"},
                             {"dstFs", destination.path().string()},
                             {"dstRemote", "copy"}},
                        nullptr, std::nullopt, stop.get_token());
    } catch (...) {
      failure = std::current_exception();
    }
  });
  std::string group;
  EXPECT_TRUE(waitUntil([&] {
    auto stats = daemon->call("core/stats", JSON::object(), generousTimeout());
    const JSON* transferring = platform::member(stats, "transferring");
    if (!transferring || !transferring->is_array() || transferring->empty()) return false;
    group = platform::stringMember((*transferring)[0], "group").value_or("");
    return group.starts_with("job/");
  }));
  stop.request_stop();
  copy.join();
  ASSERT_TRUE(group.starts_with("job/")) << group;

  ASSERT_TRUE(failure) << "the copy was taken for finished";
  EXPECT_THROW(std::rethrow_exception(failure), platform::CancellationError);
  auto status =
      daemon->call("job/status", JSON{{"jobid", std::stoll(group.substr(4))}}, generousTimeout());
  EXPECT_EQ(platform::boolMember(status, "finished"), true) << status.dump();
  auto stats = daemon->call("core/stats", JSON::object(), generousTimeout());
  const JSON* transferring = platform::member(stats, "transferring");
  EXPECT_TRUE(!transferring || transferring->empty()) << stats.dump();
  EXPECT_FALSE(tarnwick::testing::engineHasOpenIn(container.path(), destination.path()));
  std::error_code missing;
  auto copied = std::filesystem::file_size(destination.path() / "copy", missing);
  EXPECT_TRUE(missing || copied < (16u << 20));
}

// The engine writes some values in a form it reads back differently or not at all (the
// latter keeps every later engine start from reading its settings). Those are refused by the
// name of their setting, whoever sends them; every other value, however odd, reads back whole
// in a fresh engine, and a password the engine obscures may hold anything.
TEST(RcloneDaemonEngine, ConfigurationValuesTheEngineWouldMisreadAreRefused) {
  Client client;
  auto create = [&](const std::string& name, const JSON& values, bool obscure = true) {
    JSON parameters = values;
    parameters["url"] = "https://example.com/dav";
    client.daemon->call(
        "config/create",
        JSON{{"name", name},
             {"type", "webdav"},
             {"parameters", parameters},
             {"opt", {{"nonInteractive", true}, {"obscure", obscure}, {"noObscure", !obscure}}}},
        60);
  };
  auto refusal = [](const std::string& field) {
    return "“" + field +
           "” can't be stored in the engine's settings as it is: a value can't begin or end with "
           "a blank, begin with three quotation marks (\"\"\"), or hold a backtick (`) without a "
           "quotation mark. Change it, then try again.";
  };
  const std::string refused[] = {"\"\"\"admin", "\"\"\"abc",   "\"\"\"\"\"\"", "\"\"\"a\"\"\"",
                                 "`admin",      "ad`min",      " admin",       "admin\t",
                                 "admin\v",     "\u00A0admin", "admin\u3000",  "admin\u2028"};
  for (const auto& value : refused) {
    SCOPED_TRACE(value);
    EXPECT_EQ(engineError([&] { create("tk0000000001", {{"user", value}}); }), refusal("user"));
    // Already obscured values are written as they are too.
    EXPECT_EQ(engineError([&] {
                create("tk0000000001", {{"pass", value}}, false);
              }),
              refusal("pass"));
  }
  const std::string kept[] = {"\"admin",  "admin\"", "\"admin\"", "'admin'",  "\"\"\"ab",
                              "a\"\"\"b", "\"a`b",   "`'\"",      "x`\"",     "#admin",
                              ";admin",   "=admin",  "a = b",     "[a]",      "a: b",
                              "ad min",   "a\u200B", "\"\"\"",    "\"\"\"x\""};
  for (std::size_t i = 0; i < std::size(kept); ++i)
    ASSERT_NO_THROW(create("tk00000001" + std::to_string(10 + i), {{"user", kept[i]}})) << kept[i];
  // A password the engine obscures reaches the file in letters that need no quoting.
  ASSERT_NO_THROW(create("tk0000000200", {{"user", "ann"}, {"pass", " \"\"\"Secret` "}}));
  // An update is checked as a creation is, against the type the remote has.
  EXPECT_EQ(engineError([&] {
              client.daemon->call("config/update",
                                  JSON{{"name", "tk0000000200"},
                                       {"parameters", {{"user", "`ann"}}},
                                       {"opt", {{"nonInteractive", true}, {"obscure", true}}}},
                                  60);
            }),
            refusal("user"));
  ASSERT_NO_THROW(client.daemon->call("config/update",
                                      JSON{{"name", "tk0000000200"},
                                           {"parameters", {{"pass", "`pw "}}},
                                           {"opt", {{"nonInteractive", true}, {"obscure", true}}}},
                                      60));

  client.daemon->stop();  // the next request starts an engine that reads the file afresh
  for (std::size_t i = 0; i < std::size(kept); ++i) {
    auto stored = client.daemon->call("config/get",
                                      JSON{{"name", "tk00000001" + std::to_string(10 + i)}}, 60);
    EXPECT_EQ(stored.value("user", std::string()), kept[i]);
  }
  auto stored = client.daemon->call("config/get", JSON{{"name", "tk0000000200"}}, 60);
  EXPECT_EQ(stored.value("user", std::string()), "ann");
  EXPECT_FALSE(stored.value("pass", std::string()).empty());
  EXPECT_EQ(
      client.daemon->call("config/listremotes", JSON::object(), 60).value("remotes", JSON()).size(),
      std::size(kept) + 1);
}

// Run by OwnerDeathEndsTheEngine in a child process of its own; skipped otherwise.
TEST(RcloneDaemonEngine, OwnerProcessHelper) {
  const char* report = std::getenv("TARNWICK_ENGINE_OWNER_REPORT");
  if (!report) GTEST_SKIP() << "runs only as the helper of OwnerDeathEndsTheEngine";
  auto daemon = RcloneDaemon::create();
  auto url = daemon->ensureStarted();
  platform::writeFileAtomically(report, url);
  ::kill(::getpid(), SIGKILL);  // no clean-up of any kind
}

TEST(RcloneDaemonEngine, OwnerDeathEndsTheEngine) {
  TemporaryDirectory folder;
  auto report = folder.path() / "url";
  platform::Process::Configuration configuration;
  configuration.executable = std::filesystem::read_symlink("/proc/self/exe");
  configuration.arguments = {"--gtest_filter=RcloneDaemonEngine.OwnerProcessHelper"};
  configuration.environment = {"TARNWICK_ENGINE_OWNER_REPORT=" + report.string(),
                               "TARNWICK_CONTAINER=" + (folder.path() / "container").string(),
                               "XDG_CONFIG_HOME=" + (folder.path() / "config").string(),
                               "HOME=" + folder.path().string()};
  auto owner = platform::Process::run(configuration);
  owner->waitUntilExit();
  EXPECT_EQ(owner->terminationStatus(), SIGKILL);
  auto url = platform::readFile(report);
  ASSERT_TRUE(url) << "the helper did not start an engine";
  EXPECT_TRUE(waitUntil([&] { return !accepts(*url); })) << "engine still serving on " << *url;
}

// --- Starting, with stand-in engines ------------------------------------------------------

TEST(RcloneDaemonStart, ReadinessLineInPiecesAndSignInLinks) {
  StubHTTPServer server([](const auto&) { return StubHTTPServer::Response{200, {}, "{}"}; });
  auto url = server.url("/");
  FakeEngine engine(
      "printf 'go to the following link: http://accounts.example.com/auth\\n' >&2\n"
      "printf 'NOTICE: go to the following link: \\t http://127.0.0.1:53682/auth?state=s1 \\n' "
      ">&2\n"
      // Both texts on the readiness line, which arrives in two pieces: readiness only.
      "printf 'NOTICE: go to the following link: http://127.0.0.1:1/x Serving remote con' >&2\n"
      "/bin/sleep 0.3\n"
      "printf 'trol on " +
      url +
      "\\n' >&2\n"
      "printf 'Serving remote control on http://127.0.0.1:9/\\n' >&2\n"
      "printf 'go to the following link: http://127.0.0.1:53682/auth?state=s2\\n' >&2\n"
      "exec /bin/sleep 60\n");
  Client client(engine.path());
  std::vector<std::string> links;
  client.daemon->setOnAuthURL([&](const platform::URL& link) {
    EXPECT_TRUE(platform::MainQueue::shared().isMainThread());
    links.push_back(link.string());
  });
  EXPECT_EQ(client.daemon->ensureStarted(), url);
  EXPECT_EQ(client.daemon->call("rc/noop", JSON::object(), generousTimeout()), JSON::object());
  EXPECT_TRUE(waitUntil([&] {
    platform::MainQueue::shared().drain();
    return links.size() >= 2;
  }));
  EXPECT_EQ(links, (std::vector<std::string>{"http://127.0.0.1:53682/auth?state=s1",
                                             "http://127.0.0.1:53682/auth?state=s2"}));
  EXPECT_EQ(client.daemon->ensureStarted(), url);  // the second readiness line changed nothing
  EXPECT_EQ(engine.launches(), 1);
}

TEST(RcloneDaemonStart, EngineThatExitsEarlyFailsAndNextRequestLaunchesAgain) {
  FakeEngine engine("printf 'bad flag\\n' >&2\nexit 2\n");
  Client client(engine.path());
  EXPECT_EQ(engineError([&] { client.daemon->ensureStarted(); }),
            "The Tarnwick engine stopped unexpectedly (exit 2).");
  EXPECT_EQ(engineError([&] { client.daemon->call("rc/noop", JSON::object(), generousTimeout()); }),
            "The Tarnwick engine stopped unexpectedly (exit 2).");
  EXPECT_EQ(engine.launches(), 2);
  client.daemon.reset();
  // The last words of an engine that has exited reach the log from its reader thread, which may
  // still be delivering them.
  auto logFile = client.container.path() / "Logs" / "app.log";
  std::string log;
  EXPECT_TRUE(waitUntil([&] {
    log = platform::readFile(logFile).value_or("");
    return log.size() >= std::string("bad flag\nbad flag\n").size();
  }));
  EXPECT_EQ(log, "bad flag\nbad flag\n");
}

// The start time-out's setting, as the test programs give it, put aside for one test.
class StartTimeoutSetting {
 public:
  explicit StartTimeoutSetting(const char* value) {
    if (const char* given = std::getenv(name)) kept_ = given;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~StartTimeoutSetting() {
    if (kept_)
      setenv(name, kept_->c_str(), 1);
    else
      unsetenv(name);
  }

 private:
  static constexpr const char* name = "TARNWICK_ENGINE_START_TIMEOUT";
  std::optional<std::string> kept_;
};

TEST(RcloneDaemonStart, TheStartTimeOutIsTwentySecondsUnlessASlowMachineSaysOtherwise) {
  const std::pair<const char*, double> cases[] = {
      {nullptr, 20}, {"", 20}, {"90", 90}, {"2.5", 2.5}, {"soon", 20}, {"-5", 20}, {"0", 20},
      {"1e9", 20},   {"30s", 20}};
  for (const auto& [value, seconds] : cases) {
    SCOPED_TRACE(value ? value : "(unset)");
    StartTimeoutSetting setting(value);
    EXPECT_EQ(engineStartTimeout(), seconds);
    EXPECT_EQ(RcloneDaemon::Options{}.startTimeout, seconds);
  }
}

TEST(RcloneDaemonStart, SilentEngineTimesOutOnce) {
  StartTimeoutSetting usual(nullptr);
  FakeEngine engine("exec /bin/sleep 60\n");
  auto clock = std::make_shared<platform::TestClock>();
  Client client(engine.path(), clock);
  EXPECT_EQ(engineError([&] { client.daemon->ensureStarted(); }),
            "The Tarnwick engine did not start in time.");
  EXPECT_EQ(clock->sleeps(), std::vector<double>{20});
  // Once the terminated engine has exited, the next request starts a new one (each start
  // waits on the clock once).
  EXPECT_TRUE(waitUntil([&] {
    try {
      client.daemon->ensureStarted();
    } catch (const RcloneError&) {
    }
    return clock->sleeps().size() >= 2;
  }));
}

TEST(RcloneDaemonStart, MissingEngineAndStopWithNothingRunning) {
  Client client(std::filesystem::path("/nonexistent/rclone"));
  client.daemon->stop();
  EXPECT_EQ(engineError([&] { client.daemon->ensureStarted(); }),
            "The Tarnwick engine stopped unexpectedly (exit 127).");
  client.daemon->stop();
}

TEST(RcloneDaemonStart, StopEndsTheEngineAndTheNextRequestStartsAnother) {
  StubHTTPServer server([](const auto&) { return StubHTTPServer::Response{200, {}, "{}"}; });
  FakeEngine engine(FakeEngine::servingOn(server.url("/")));
  Client client(engine.path());
  client.daemon->ensureStarted();
  client.daemon->stop();
  client.daemon->ensureStarted();
  EXPECT_EQ(engine.launches(), 2);
}

TEST(RcloneDaemonStart, ExecutableLookup) {
  TemporaryDirectory folder;
  auto executable = folder.path() / "rclone";
  auto plain = folder.path() / "plain";
  tarnwick::testing::writeTextFile(executable, "#!/bin/sh\n");
  tarnwick::testing::writeTextFile(plain, "");
  std::filesystem::permissions(executable, std::filesystem::perms::owner_all);
  struct Case {
    JSON info;
    std::filesystem::path expected;
  } cases[] = {
      {JSON{{"TarnwickRclonePath", executable.string()}}, executable},
      {JSON{{"TarnwickRclonePath", plain.string()}}, "/usr/bin/rclone"},
      {JSON::object(), "/usr/bin/rclone"},
  };
  for (const auto& c : cases) {
    platform::Bundle::setMain(std::make_shared<platform::Bundle>(
        platform::Bundle::applicationIdentifier, folder.path(), c.info));
    EXPECT_EQ(RcloneDaemon::rcloneExecutableURL(), c.expected) << c.info.dump();
  }
  platform::Bundle::setMain(std::make_shared<platform::Bundle>(
      platform::Bundle::extensionIdentifier, folder.path(), JSON::object(), true));
  TemporaryDirectory container;
  RcloneDaemon::Options options;
  options.container = container.path();
  EXPECT_EQ(RcloneDaemon::create(options)->logFileURL(),
            container.path() / "Logs" / "extension.log");
  platform::Bundle::setMain(nullptr);
  EXPECT_EQ(RcloneDaemon::create(options)->logFileURL(), container.path() / "Logs" / "app.log");
}

// --- Requests, against a stub engine ------------------------------------------------------

TEST(RcloneDaemonRequests, PostsJSONWithBasicAuthorisation) {
  StubHTTPServer server([](const auto&) { return StubHTTPServer::Response{200, {}, "[1]"}; });
  FakeEngine engine(FakeEngine::servingOn(server.url("/")));
  Client client(engine.path());
  EXPECT_EQ(client.daemon->call("operations/list", JSON::object(), generousTimeout()),
            JSON::object());
  client.daemon->call("config/create", JSON{{"name", "tk1"}, {"parameters", {{"a", "b"}}}},
                      generousTimeout());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/operations/list");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Basic dGFybndpY2s6cHc=");  // tarnwick:pw
  EXPECT_EQ(requests[1].body, R"({"name":"tk1","parameters":{"a":"b"}})");
}

TEST(RcloneDaemonRequests, ErrorReplies) {
  struct Case {
    int status;
    std::string body;
    std::string message;
  } cases[] = {
      {500, R"({"error":"error in mkdir: permission denied"})", "permission denied"},
      {500, R"({"error":"Error in mkdir: permission denied"})",
       "Error in mkdir: permission denied"},
      {500, R"({"error":"error in operations/list: x"})", "error in operations/list: x"},
      {500, R"({"error":"rclone: drive_id not found"})",
       "Tarnwick couldn't find your drive. Remove this connection and add it again."},
      {500, R"({"error":"rclone failed"})",
       "Something went wrong inside Tarnwick. Please try again."},
      {404, "", "Something went wrong inside Tarnwick. Please try again."},
      {400, R"({"error":42})", "Something went wrong inside Tarnwick. Please try again."},
  };
  for (const auto& c : cases) {
    StubHTTPServer server([&](const auto&) {
      return StubHTTPServer::Response{c.status, {}, c.body};
    });
    FakeEngine engine(FakeEngine::servingOn(server.url("/")));
    Client client(engine.path());
    try {
      client.daemon->call("operations/mkdir", JSON::object(), generousTimeout());
      ADD_FAILURE() << c.body;
    } catch (const RcloneError& error) {
      EXPECT_EQ(error.status(), c.status) << c.body;
      EXPECT_EQ(error.message(), c.message) << c.body;
    }
    EXPECT_EQ(server.requests().size(), 1u) << c.body;
  }
}

TEST(RcloneDaemonRequests, ExpiredSignInClearsTheCacheOnce) {
  for (bool clearFails : {false, true}) {
    StubHTTPServer server([&](const StubHTTPServer::Request& request) {
      if (request.target == "/fscache/clear")
        return StubHTTPServer::Response{clearFails ? 500 : 200, {}, "{}"};
      if (request.target == "/operations/list")
        return StubHTTPServer::Response{
            500,
            {},
            R"({"error":"couldn't fetch token: invalid_grant - rclone config reconnect"})"};
      return StubHTTPServer::Response{401, {}, "Unauthorized\n"};
    });
    FakeEngine engine(FakeEngine::servingOn(server.url("/")));
    Client client(engine.path());
    for (std::string command : {"operations/stat", "operations/list"}) {
      try {
        client.daemon->call(command, JSON::object(), 60);
        ADD_FAILURE();
      } catch (const RcloneError& error) {
        EXPECT_TRUE(error.isAuthExpired());
        EXPECT_EQ(error.status(), command == "operations/stat" ? 401 : 500);
        EXPECT_EQ(error.message(), "Something went wrong inside Tarnwick. Please try again.");
      }
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1].target, "/fscache/clear");
    EXPECT_EQ(requests[1].body, "{}");
    EXPECT_EQ(requests[3].target, "/fscache/clear");
  }
}

TEST(RcloneDaemonRequests, RefusedConnectionRetriesOnceOnANewEngine) {
  auto dead = "http://127.0.0.1:" + std::to_string(closedPort()) + "/";
  {  // refused twice: two attempts, two engines, the platform's error
    FakeEngine engine(FakeEngine::servingOn(dead));
    Client client(engine.path());
    try {
      client.daemon->call("rc/noop", JSON::object(), generousTimeout());
      ADD_FAILURE();
    } catch (const platform::URLError& error) {
      EXPECT_EQ(error.code(), platform::URLError::cannotConnectToHost);
    }
    EXPECT_EQ(engine.launches(), 2);
  }
  {  // refused once: the new engine answers
    StubHTTPServer server([](const auto&) {
      return StubHTTPServer::Response{200, {}, R"({"ok":1})"};
    });
    TemporaryDirectory marks;
    auto mark = (marks.path() / "first").string();
    FakeEngine engine("if [ -e '" + mark + "' ]; then U='" + server.url("/") + "'; else : > '" +
                      mark + "'; U='" + dead + "'; fi\n" + FakeEngine::servingOn("'\"$U\"'"));
    Client client(engine.path());
    EXPECT_EQ(client.daemon->call("rc/noop", JSON::object(), generousTimeout()), (JSON{{"ok", 1}}));
    EXPECT_EQ(engine.launches(), 2);
  }
  {  // a time-out is not retried
    // The server answers only once the request has given up, however slowly this machine runs.
    std::promise<void> letGo;
    StubHTTPServer server([answer = letGo.get_future().share()](const auto&) {
      answer.wait_for(tarnwick::testing::patience());
      return StubHTTPServer::Response{200, {}, "{}"};
    });
    FakeEngine engine(FakeEngine::servingOn(server.url("/")));
    Client client(engine.path());
    client.daemon->ensureStarted();
    try {
      client.daemon->call("rc/noop", JSON::object(), 0.3);
      ADD_FAILURE();
    } catch (const platform::URLError& error) {
      EXPECT_EQ(error.code(), platform::URLError::timedOut);
    }
    letGo.set_value();
    EXPECT_EQ(engine.launches(), 1);
  }
}
