/*
 * Runs the freedesktop notification client against a private dbus-daemon and checks which text
 * arrives at the other end. The test starts the daemon on a socket in a temporary folder and
 * points DBUS_SESSION_BUS_ADDRESS at it. It then starts a small server thread that claims the
 * notification name and stores what it receives. The order matters: the socket must exist before
 * the address is set, and the name must be owned before the client sends. Teardown runs in
 * reverse, with the server thread joined before the daemon is stopped.
 */
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Desktop/UserNotifications.h"
#include "Platform/Foundation/Process.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using namespace tarnwick::platform;
using tarnwick::testing::TemporaryDirectory;
using tarnwick::testing::waitUntil;

namespace {

// A notification server on the session bus: records the summary and body of every notice.
class NotificationServer {
 public:
  // The thread starts inside the constructor and opens the session bus from the environment, so
  // DBUS_SESSION_BUS_ADDRESS has to be set before an object is made.
  NotificationServer() : thread_([this] { run(); }) {}
  ~NotificationServer() {
    stop_ = true;
    thread_.join();
  }
  // Waiting for either flag lets a failed setup end the wait early; the final test of ready_ then
  // turns that case into false.
  bool waitUntilReady() {
    return waitUntil([&] { return ready_.load() || failed_.load(); }) && ready_;
  }
  std::vector<std::pair<std::string, std::string>> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  static int capabilities(sd_bus_message* message, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(message, "as", 1, "body");
  }
  // Reads the first five of the eight arguments in the Notify signature and leaves actions, hints
  // and timeout unread. The notice is stored before the reply goes out, so a client that has its
  // reply can count on shown() containing it.
  static int notify(sd_bus_message* message, void* data, sd_bus_error*) {
    const char* application = nullptr;
    uint32_t replaces = 0;
    const char* icon = nullptr;
    const char* summary = nullptr;
    const char* body = nullptr;
    int result =
        sd_bus_message_read(message, "susss", &application, &replaces, &icon, &summary, &body);
    if (result < 0) return result;
    // The object pointer given to sd_bus_add_object_vtable comes back here as data.
    auto* self = static_cast<NotificationServer*>(data);
    {
      std::lock_guard lock(self->mutex_);
      // The C strings belong to the message, so they are copied into std::string while it is still
      // alive.
      self->shown_.emplace_back(summary, body);
    }
    return sd_bus_reply_method_return(message, "u", uint32_t(1));
  }

  // The connection is opened, served and closed on this one thread; other threads reach the server
  // through the atomics and the mutex alone.
  void run() {
    static const sd_bus_vtable table[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("GetCapabilities", "", "as", capabilities, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    sd_bus* bus = nullptr;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_open_user(&bus) < 0 ||
        sd_bus_add_object_vtable(bus, &slot, "/org/freedesktop/Notifications",
                                 "org.freedesktop.Notifications", table, this) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.Notifications", 0) < 0) {
      failed_ = true;
    } else {
      ready_ = true;
      while (!stop_) {
        int result = sd_bus_process(bus, nullptr);
        if (result < 0) break;
        // A result of 0 means nothing was left to process. The wait is capped at 50,000
        // microseconds, so a change of stop_ is noticed within about 50 ms even on a quiet bus.
        if (result == 0) sd_bus_wait(bus, 50'000);
      }
    }
    // Reached after a failed setup as well; both calls accept null pointers.
    sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
  }

  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> shown_;
  std::atomic<bool> ready_ = false;
  std::atomic<bool> failed_ = false;
  std::atomic<bool> stop_ = false;
  // Declared last because members are initialized in declaration order: the mutex, the list and
  // the flags must exist before run() starts using them.
  std::thread thread_;
};

}  // namespace

// A notice about a file whose name isn't UTF-8 is still shown, with the name repaired: the bus
// carries UTF-8 only.
TEST(UserNotifications, TextThatIsNotUTF8IsRepairedBeforeItIsSent) {
  const std::filesystem::path daemon = "/usr/bin/dbus-daemon";
  if (!std::filesystem::exists(daemon)) GTEST_SKIP() << "no dbus-daemon here";
  TemporaryDirectory folder;
  auto socket = folder.path() / "bus";
  auto bus = Process::run({daemon,
                           {"--session", "--nofork", "--address=unix:path=" + socket.string()},
                           {"PATH=/usr/bin:/bin", "HOME=" + folder.path().string()},
                           {},
                           {}});
  // Restores the environment and ends the daemon on every way out of the test, including an early
  // return from a failed ASSERT. It is created before the server, so it is destroyed after it.
  struct Ender {
    std::shared_ptr<Process> process;
    std::optional<std::string> previous;
    ~Ender() {
      if (previous)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", previous->c_str(), 1);
      else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      process->terminate();
      process->waitUntilExit();
    }
  } ender{bus, std::nullopt};
  // The value is copied into a string because the later setenv may invalidate the pointer that
  // getenv returned.
  if (const char* previous = std::getenv("DBUS_SESSION_BUS_ADDRESS")) ender.previous = previous;
  // The wait also ends when the daemon exits, so a failed start is reported by the next check and
  // doesn't use up the whole timeout.
  ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(socket) || !bus->isRunning(); }));
  ASSERT_TRUE(bus->isRunning()) << "dbus-daemon ended";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);

  NotificationServer server;
  ASSERT_TRUE(server.waitUntilReady());
  {
    FreedesktopNotificationCenter center;
    std::promise<bool> granted;
    center.requestAuthorization(UserNotificationCenter::alertOption,
                                [&](bool answer, std::exception_ptr) { granted.set_value(answer); });
    ASSERT_TRUE(granted.get_future().get());
    // The byte E9 followed by a dot is not valid UTF-8. It is expected to arrive as EF BF BD, the
    // replacement character U+FFFD, while the curly quotes around it stay intact.
    center.add({"drive.1", "“caf\xE9.txt” couldn’t be saved", std::string("Kept as caf\xE9.txt")});
    center.add({"drive.2", "Fine", std::string("Fine too")});
    center.waitUntilDelivered();
  }
  EXPECT_EQ(server.shown(),
            (std::vector<std::pair<std::string, std::string>>{
                {"“caf\xEF\xBF\xBD.txt” couldn’t be saved", "Kept as caf\xEF\xBF\xBD.txt"},
                {"Fine", "Fine too"}}));
}
