#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/Task.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick::platform;
using namespace std::chrono_literals;

TEST(Task, HandsBackResultOrError) {
  Task<int> value([](std::stop_token) { return 42; });
  EXPECT_EQ(value.value(), 42);
  Task<void> failing([](std::stop_token) { throw std::runtime_error("boom"); });
  EXPECT_THROW(failing.value(), std::runtime_error);
}

TEST(Task, CancelWakesASleepingTask) {
  // A sleep far longer than the test waits: only the cancel can end it in time.
  std::atomic<bool> sleeping = false;
  Task<void> sleeper([&](std::stop_token stop) {
    sleeping = true;
    sleepFor(24h, stop);
  });
  ASSERT_TRUE(tarnwick::testing::waitUntil([&] { return sleeping.load(); }));
  sleeper.cancel();
  ASSERT_TRUE(tarnwick::testing::waitUntil([&] { return sleeper.isFinished(); }));
  EXPECT_THROW(sleeper.value(), CancellationError);
}

TEST(Task, SleepForAStoppedTokenThrowsAtOnce) {
  std::stop_source source;
  source.request_stop();
  EXPECT_THROW(sleepFor(10s, source.get_token()), CancellationError);
}

TEST(OnceFlag, ExactlyOneClaimAcrossThreads) {
  OnceFlag flag;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (flag.claim()) ++winners;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(winners, 1);
  EXPECT_TRUE(flag.isSet());
}

TEST(TestClock, SleepsMoveTimeWithoutWaiting) {
  TestClock clock(Date{1000});
  clock.sleep(std::chrono::duration<double>(900), {});
  clock.sleep(std::chrono::duration<double>(0.04), {});
  EXPECT_DOUBLE_EQ(clock.now().secondsSince1970, 1900.04);
  EXPECT_DOUBLE_EQ(clock.uptime(), 900.04);
  EXPECT_EQ(clock.sleeps(), (std::vector<double>{900, 0.04}));
}

TEST(MainQueue, RunsPostedWorkInOrderOnTheMainThread) {
  MainQueue queue;
  std::vector<int> seen;
  std::thread::id mainThread = std::this_thread::get_id();
  queue.post([&] { seen.push_back(1); });
  std::thread worker([&] {
    int answer = queue.sync([&] {
      EXPECT_EQ(std::this_thread::get_id(), mainThread);
      seen.push_back(2);
      return 7;
    });
    EXPECT_EQ(answer, 7);
    queue.post([&] {
      seen.push_back(3);
      queue.stop();
    });
  });
  queue.run();
  worker.join();
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}
