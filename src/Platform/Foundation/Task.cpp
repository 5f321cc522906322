#include "Platform/Foundation/Task.h"

#include <condition_variable>
#include <mutex>

namespace tarnwick::platform {

void sleepFor(std::chrono::duration<double> duration, std::stop_token stop) {
  checkCancellation(stop);
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
  wake.wait_until(lock, stop, deadline, [] { return false; });
  checkCancellation(stop);
}

}  // namespace tarnwick::platform
