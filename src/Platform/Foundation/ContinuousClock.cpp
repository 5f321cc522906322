#include "Platform/Foundation/ContinuousClock.h"

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "Platform/Foundation/Task.h"

namespace tarnwick::platform {

Date ContinuousClock::now() const {
  return Clock::system()->now();
}

double ContinuousClock::uptime() const {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void ContinuousClock::sleep(Seconds duration, std::stop_token stop) const {
  checkCancellation(stop);
  const double deadline = uptime() + duration.count();
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  // Waits on the steady clock stop while the computer is suspended, so the deadline is
  // checked against the boot-time clock at least once a second.
  for (double left = duration.count(); left > 0; left = deadline - uptime()) {
    auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(left, 1.0)));
    wake.wait_for(lock, stop, step, [] { return false; });
    checkCancellation(stop);
  }
}

std::shared_ptr<ContinuousClock> ContinuousClock::shared() {
  static const auto clock = std::make_shared<ContinuousClock>();
  return clock;
}

}  // namespace tarnwick::platform
