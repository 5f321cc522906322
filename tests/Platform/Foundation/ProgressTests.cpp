#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Platform/Foundation/Progress.h"

using tarnwick::platform::Progress;

TEST(Progress, ChildCountsItsShareUntilFinishedThenFoldsIntoParent) {
  auto parent = Progress::make(100);
  auto child = Progress::make(1000);
  parent->addChild(child, 100);
  EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 0.0);

  child->setCompletedUnitCount(500);
  EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 0.5);
  EXPECT_EQ(parent->completedUnitCount(), 0);

  child->setCompletedUnitCount(1000);
  EXPECT_EQ(parent->completedUnitCount(), 100);
  EXPECT_TRUE(parent->isFinished());
  EXPECT_DOUBLE_EQ(parent->fractionCompleted(), 1.0);

  // Setting the total afterwards, as a download does, adds nothing twice.
  parent->setCompletedUnitCount(parent->totalUnitCount());
  EXPECT_EQ(parent->completedUnitCount(), 100);
}

TEST(Progress, ChildFinishedBeforeBeingAddedStillCounts) {
  auto parent = Progress::make(10);
  auto child = Progress::make(1);
  child->setCompletedUnitCount(1);
  parent->addChild(child, 10);
  EXPECT_TRUE(parent->isFinished());
}

TEST(Progress, IndeterminateAndEmptyTotals) {
  auto unknown = Progress::make();
  EXPECT_TRUE(unknown->isIndeterminate());
  EXPECT_DOUBLE_EQ(unknown->fractionCompleted(), 0.0);
  auto empty = Progress::make(0);
  EXPECT_FALSE(empty->isIndeterminate());
  EXPECT_FALSE(empty->isFinished());
}

TEST(Progress, CancellationRunsHandlerOnceAndReachesEveryChild) {
  auto parent = Progress::make(2);
  auto early = Progress::make(1);
  parent->addChild(early, 1);
  int handled = 0;
  parent->setCancellationHandler([&] { ++handled; });

  parent->cancel();
  parent->cancel();
  EXPECT_EQ(handled, 1);
  EXPECT_TRUE(early->isCancelled());

  auto late = Progress::make(1);
  parent->addChild(late, 1);
  EXPECT_TRUE(late->isCancelled());

  // A handler set after the cancellation learns of it at once.
  bool lateHandler = false;
  parent->setCancellationHandler([&] { lateHandler = true; });
  EXPECT_TRUE(lateHandler);
}

TEST(Progress, ConcurrentWorkersAndCancellersLoseNothing) {
  auto parent = Progress::make(8 * 1000);
  std::atomic<int> handled{0};
  parent->setCancellationHandler([&] { ++handled; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    auto child = Progress::make(1000);
    parent->addChild(child, 1000);
    threads.emplace_back([child, parent] {
      for (int i = 0; i < 1000; ++i) {
        child->addCompletedUnits(1);
        (void)parent->fractionCompleted();
      }
    });
  }
  for (int t = 0; t < 4; ++t) threads.emplace_back([parent] { parent->cancel(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(parent->completedUnitCount(), 8000);
  EXPECT_TRUE(parent->isFinished());
  EXPECT_EQ(handled.load(), 1);
}
