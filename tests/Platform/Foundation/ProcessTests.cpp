#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Process.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick::platform;
using namespace std::chrono_literals;

namespace {

struct Captured {
  std::mutex mutex;
  std::string text;
  int chunks = 0;
  void append(std::string_view chunk) {
    std::lock_guard lock(mutex);
    text.append(chunk);
    ++chunks;
  }
  std::string value() {
    std::lock_guard lock(mutex);
    return text;
  }
};

Process::Configuration shell(std::string script, std::shared_ptr<Captured> captured = nullptr) {
  Process::Configuration configuration;
  configuration.executable = "/bin/sh";
  configuration.arguments = {"-c", std::move(script), "name", "two words", "$HOME"};
  configuration.environment = {"PATH=/usr/bin:/bin", "ONLY=this"};
  if (captured)
    configuration.onStandardError = [captured](std::string_view chunk) { captured->append(chunk); };
  return configuration;
}

}  // namespace

TEST(Process, PassesArgumentsAndExactEnvironmentAndDrainsStandardError) {
  auto captured = std::make_shared<Captured>();
  // More than a pipe's capacity of standard error: the child would block if nobody drained it.
  auto process =
      Process::run(shell(R"(printf '[%s|%s|%s]' "$0" "$1" "$2" >&2; env >&2; echo to-stdout;)"
                         R"( printf '@@' >&2; head -c 300000 /dev/zero | tr '\0' x >&2; exit 3)",
                         captured));
  process->waitUntilExit();
  EXPECT_EQ(process->terminationStatus(), 3);
  EXPECT_FALSE(process->isRunning());
  process.reset();  // joins the reader: everything written has been delivered
  auto text = captured->value();
  EXPECT_TRUE(text.starts_with("[name|two words|$HOME]")) << text.substr(0, 80);
  EXPECT_NE(text.find("ONLY=this\n"), std::string::npos);
  EXPECT_EQ(text.find("HOME="), std::string::npos);  // nothing of ours leaks in
  EXPECT_EQ(text.find("to-stdout"), std::string::npos);
  // Counted after the marker: the environment above names folders that may hold an "x".
  auto run = text.substr(text.rfind("@@") + 2);
  EXPECT_EQ(run, std::string(300000, 'x'));
}

TEST(Process, TerminationCallbackReportsSignalAfterTerminate) {
  std::promise<int> status;
  auto configuration = shell("exec sleep 30");
  configuration.onTermination = [&status](int value) { status.set_value(value); };
  auto process = Process::run(configuration);
  EXPECT_TRUE(process->isRunning());
  process->terminate();
  auto future = status.get_future();
  ASSERT_EQ(future.wait_for(tarnwick::testing::patience()), std::future_status::ready);
  EXPECT_EQ(future.get(), SIGTERM);
  process->terminate();  // after the end: nothing to signal, no failure
}

TEST(Process, TerminateReachesWhatTheChildStarted) {
  // The child starts a grandchild that holds standard error open and is then stopped before
  // it could arrange anything itself: terminate() must end both, or the grandchild would
  // outlive us and keep the reader waiting. It sleeps longer than the test waits, so only
  // the signal ends it in time.
  auto captured = std::make_shared<Captured>();
  auto process = Process::run(
      shell("sleep 86400 & echo \"grandchild $!\" >&2; kill -STOP $$; wait", captured));
  pid_t grandchild = 0;
  tarnwick::testing::waitUntil([&] {
    auto text = captured->value();
    if (auto at = text.find("grandchild "); at != std::string::npos && text.back() == '\n')
      grandchild = std::stoi(text.substr(at + 11));
    return grandchild > 0;
  });
  ASSERT_GT(grandchild, 0);
  process->terminate();
  ::kill(-process->processIdentifier(), SIGCONT);
  process->waitUntilExit();
  // Gone, or a zombie waiting for the system to collect it.
  auto ended = [grandchild] {
    auto stat = readFile("/proc/" + std::to_string(grandchild) + "/stat");
    if (!stat) return true;
    auto close = stat->rfind(')');
    return close != std::string::npos && stat->substr(close + 2, 1) == "Z";
  };
  bool gone = tarnwick::testing::waitUntil(ended);
  EXPECT_TRUE(gone);
  if (!gone) ::kill(grandchild, SIGKILL);  // so the reader below is not kept waiting
}

TEST(Process, ClosingStandardInputEndsAReaderEvenWithAnotherChildRunning) {
  auto reader = Process::run(shell("cat >/dev/null; exit 7"));
  // A second child started afterwards must not have inherited the writing end, or the
  // first would never see end of file.
  auto bystander = Process::run(shell("exec sleep 30"));
  reader->closeStandardInput();
  reader->waitUntilExit();
  EXPECT_EQ(reader->terminationStatus(), 7);
  bystander->terminate();
  bystander->waitUntilExit();
}

TEST(Process, MissingProgramThrows) {
  Process::Configuration configuration;
  configuration.executable = "/nonexistent/program";
  EXPECT_THROW(Process::run(configuration), ProcessError);
}

TEST(Process, MayBeReleasedFromItsOwnTerminationCallback) {
  std::shared_ptr<Process> process;
  std::promise<void> done;
  std::mutex mutex;
  auto configuration = shell("exit 0");
  configuration.onTermination = [&](int) {
    std::shared_ptr<Process> last;
    {
      std::lock_guard lock(mutex);
      last = std::move(process);
    }
    last.reset();  // destroyed on its own waiter thread
    done.set_value();
  };
  {
    std::lock_guard lock(mutex);
    process = Process::run(configuration);
  }
  EXPECT_EQ(done.get_future().wait_for(tarnwick::testing::patience()), std::future_status::ready);
}
