// OpenSSL at the end of the program: threads of ours may still run while the exit handlers do.

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "Platform/Foundation/UUID.h"

using namespace tarnwick::platform;

// A thread that detached itself (a setup step that let go of its controller last) can end
// while the program's exit handlers run. What OpenSSL keeps for that thread (its random
// generator) must go with the thread; under the leak checker the child fails otherwise.
TEST(CryptoLibrary, AThreadEndingWhileTheProgramExitsLeavesNothingBehind) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::mutex mutex;
        static std::condition_variable changed;
        static bool made = false;
        static bool exiting = false;
        static std::thread worker;
        // Registered before the worker's first use of OpenSSL, so it runs after any exit
        // handler OpenSSL registers and before the leak checker's: the worker ends in between.
        std::atexit([] {
          {
            std::lock_guard lock(mutex);
            exiting = true;
          }
          changed.notify_all();
          worker.join();
        });
        worker = std::thread([] {
          makeUUID();
          std::unique_lock lock(mutex);
          made = true;
          changed.notify_all();
          changed.wait(lock, [] { return exiting; });
        });
        {
          std::unique_lock lock(mutex);
          changed.wait(lock, [] { return made; });
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
