/*
 * Posts notifications within one process and between two, over real sockets in a temporary
 * container folder. Handlers run on the centre's receiving thread, so a test can't check results
 * right after a post: handlers bump a Counter and the test waits for it with a time limit. To show
 * that something was not delivered, a test first waits for another observer's delivery, then looks
 * at the count that should not have moved.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "Platform/Desktop/Notifications.h"
#include "Support/TestEnvironment.h"

using tarnwick::platform::DistributedNotificationCenter;
using tarnwick::testing::TemporaryDirectory;

namespace {

// Counts deliveries and lets a test wait for them.
struct Counter {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  void bump() {
    std::lock_guard lock(mutex);
    ++count;
    changed.notify_all();
  }
  // The condition is checked before sleeping, so a bump that came earlier isn't missed. It gives
  // false when the time runs out, so a lost notification fails the test and doesn't hang it.
  bool waitFor(int expected) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, tarnwick::testing::patience(), [&] { return count >= expected; });
  }
  int value() {
    std::lock_guard lock(mutex);
    return count;
  }
};

// Runs `body` in a child process and returns its exit status.
template <class F>
int runInChild(F body) {
  // The child gets a copy of the memory but only the calling thread, so a centre made before the
  // fork has no receiving thread there. The body must create its own.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Stays 1 if the body throws. The child leaves through _exit so that it doesn't run the test
    // program's exit handlers or flush its copied output buffers.
    int status = 1;
    try {
      body();
      status = 0;
    } catch (...) {
    }
    ::_exit(status);
  }
  int status = -1;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal has no exit status and gives -1, distinct from the 1 of an
  // exception.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(Notifications, DeliveredByNameToObserversOfAnotherProcess) {
  TemporaryDirectory container;
  DistributedNotificationCenter center(container.path());
  Counter refresh, signIn;
  center.addObserver("app.tarnwick.refreshRequested", [&] { refresh.bump(); });
  center.addObserver("app.tarnwick.signInRejected", [&] { signIn.bump(); });

  EXPECT_EQ(runInChild([&] {
              DistributedNotificationCenter other(container.path());
              other.post("app.tarnwick.refreshRequested");
            }),
            0);
  ASSERT_TRUE(refresh.waitFor(1));

  // The poster's own observers hear their program's notifications too.
  center.post("app.tarnwick.signInRejected");
  ASSERT_TRUE(signIn.waitFor(1));
  // Still one: the second notification went by name to the other observer only.
  EXPECT_EQ(refresh.value(), 1);

  struct stat info {};
  ASSERT_EQ(::stat(center.runDirectory().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700);
}

TEST(Notifications, RemovedObserversAndStaleSocketsAreLeftBehind) {
  TemporaryDirectory container;
  DistributedNotificationCenter center(container.path());
  Counter removed, kept;
  auto token = center.addObserver("n", [&] { removed.bump(); });
  center.addObserver("n", [&] { kept.bump(); });
  center.removeObserver(token);

  // A socket whose program died without removing it.
  auto stale = center.runDirectory() / "99999-dead.socket";
  // Binding creates the socket's file and closing the descriptor doesn't delete it, which leaves a
  // name that nobody receives on.
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, stale.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);

  center.post("n");
  // This delivery shows that the dead socket didn't stop the post from reaching live ones.
  ASSERT_TRUE(kept.waitFor(1));
  EXPECT_EQ(removed.value(), 0);
  EXPECT_FALSE(std::filesystem::exists(stale));
}

TEST(Notifications, WorksWhenTheContainerPathIsTooLongForASocketAddress) {
  TemporaryDirectory root;
  // The two names alone take 120 characters, more than the 108 bytes Linux has for a socket path.
  auto deep = root.path() / std::string(60, 'a') / std::string(60, 'b');
  DistributedNotificationCenter center(deep);
  Counter counter;
  center.addObserver("n", [&] { counter.bump(); });
  center.post("n");
  EXPECT_TRUE(counter.waitFor(1));
}

TEST(Notifications, RemovalWaitsForARunningDelivery) {
  TemporaryDirectory container;
  DistributedNotificationCenter center(container.path());
  // The handler signals that it has begun, then blocks until released. A promise can be set only
  // once, so the handler must not run twice.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<bool> finished{false};
  auto token = center.addObserver("n", [&] {
    entered.set_value();
    released.wait();
    // Long enough that a removal not waiting for it returns first.
    for (int i = 0; i < 20000; ++i) std::this_thread::yield();
    finished = true;
  });
  Counter later;
  center.addObserver("n", [&] { later.bump(); });

  center.post("n");
  // Without this wait the removal could come before the handler starts, and there would be no
  // running delivery to wait for.
  entered.get_future().wait();
  // Releasing first avoids a deadlock, as removeObserver blocks until the handler returns. The
  // flag is read straight after the removal, so it is true only if the removal waited.
  auto removal = std::async(std::launch::async, [&] {
    release.set_value();
    center.removeObserver(token);
    return finished.load();
  });
  EXPECT_TRUE(removal.get());
  ASSERT_TRUE(later.waitFor(1));

  // Gone for good: the next notification reaches only the other observer.
  finished = false;
  center.post("n");
  ASSERT_TRUE(later.waitFor(2));
  EXPECT_FALSE(finished);
}

TEST(Notifications, HandlersMayRemoveThemselvesOrDestroyTheCentre) {
  TemporaryDirectory container;
  auto center = std::make_shared<DistributedNotificationCenter>(container.path());
  Counter removedItself, destroyed;
  // Declared first so that the handler can capture it by reference; it holds the real token before
  // anything is posted.
  DistributedNotificationCenter::ObserverToken self = 0;
  self = center->addObserver("once", [&] {
    // Runs on the receiving thread, where waiting for the running delivery would mean waiting for
    // itself, so removal must return at once here.
    center->removeObserver(self);
    removedItself.bump();
  });
  center->post("once");
  ASSERT_TRUE(removedItself.waitFor(1));

  // The handler still uses its captures after the reset, so its function object must stay alive
  // until it returns, even though the centre is gone.
  center->addObserver("quit", [&] {
    center.reset();  // the last reference: the centre goes on its own receiving thread
    destroyed.bump();
  });
  center->post("quit");
  ASSERT_TRUE(destroyed.waitFor(1));
  // The receiving thread ends after the handler and takes its socket with it.
  auto socketsLeft = [&] {
    return std::distance(std::filesystem::directory_iterator(container.path() / "Run"), {});
  };
  // The bump happens inside the handler, before the thread has ended, so the socket may remain for
  // a moment and the folder is polled.
  tarnwick::testing::waitUntil([&] { return socketsLeft() == 0; });
  EXPECT_EQ(socketsLeft(), 0);
  EXPECT_EQ(removedItself.value(), 1);
}
