#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "Platform/Foundation/Date.h"

namespace tarnwick::platform {

// Time as a component sees it. Components that wait or compare times take a clock, so
// tests can run minutes of back-off in no time.
class Clock {
 public:
  using Seconds = std::chrono::duration<double>;
  virtual ~Clock() = default;
  // Wall-clock time.
  virtual Date now() const = 0;
  // Monotonic time in seconds from an arbitrary origin.
  virtual double uptime() const = 0;
  // Waits on the monotonic clock; throws CancellationError when the token asks to stop.
  virtual void sleep(Seconds duration, std::stop_token stop) const = 0;

  static std::shared_ptr<Clock> system();
};

// A clock that only moves when told or when someone sleeps on it: a sleep returns at once
// and moves both times forward by its duration. Every sleep is recorded.
class TestClock : public Clock {
 public:
  explicit TestClock(Date start = Date{1'700'000'000.0}) : now_(start) {}
  Date now() const override;
  double uptime() const override;
  void sleep(Seconds duration, std::stop_token stop) const override;

  void advance(double seconds);
  std::vector<double> sleeps() const;

 private:
  mutable std::mutex mutex_;
  mutable Date now_;
  mutable double uptime_ = 0;
  mutable std::vector<double> sleeps_;
};

}  // namespace tarnwick::platform
