#pragma once

#include "Platform/Foundation/Clock.h"

namespace tarnwick::platform {

// The system's clock, except that uptime and sleeps count the time the computer was
// suspended (CLOCK_BOOTTIME): a wait of 15 minutes that spans a night of sleep ends soon
// after the computer wakes, not 15 minutes later.
class ContinuousClock : public Clock {
 public:
  Date now() const override;
  double uptime() const override;
  // Ends within about a second of the deadline on the boot-time clock, or throws
  // CancellationError as soon as the token asks to stop.
  void sleep(Seconds duration, std::stop_token stop) const override;

  static std::shared_ptr<ContinuousClock> shared();
};

}  // namespace tarnwick::platform
