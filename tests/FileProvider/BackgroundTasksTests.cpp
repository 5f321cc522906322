#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "FileProvider/BackgroundTasks.h"
#include "Support/TestEnvironment.h"

using tarnwick::BackgroundTasks;

// Going away waits for the work still running; nothing is cut short.
TEST(BackgroundTasks, GoingAwayWaitsForRunningWork) {
  std::atomic<int> finished{0};
  std::promise<void> go;
  auto started = go.get_future().share();
  {
    BackgroundTasks tasks;
    for (int i = 0; i < 3; ++i)
      tasks.start([&, started] {
        started.wait();
        ++finished;
      });
    EXPECT_EQ(tasks.running(), 3u);
    go.set_value();
  }
  EXPECT_EQ(finished, 3);
}

// The owner's last reference may go inside one of the set's own tasks (a provider the system
// let go of while its work ran): that task cannot wait for itself, and must not try.
TEST(BackgroundTasks, TheLastOwnerMayLetGoFromInsideATask) {
  auto tasks = std::make_shared<BackgroundTasks>();
  std::promise<void> ownerLetGo;
  std::promise<void> released;
  tasks->start([owner = tasks, letGo = ownerLetGo.get_future().share(), &released]() mutable {
    letGo.wait();
    owner.reset();  // the last reference: the set goes away here, inside its own task
    released.set_value();
  });
  tasks.reset();
  ownerLetGo.set_value();
  EXPECT_EQ(released.get_future().wait_for(tarnwick::testing::patience()), std::future_status::ready);
}
