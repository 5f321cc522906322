/*
 * Implements the real clock and the one tests use. The real one reads the system and steady clocks
 * and leaves its waiting to sleepFor. The test clock's two times and its record of sleeps share
 * one mutex, so a sleep changes all three in one step.
 */
#include "Platform/Foundation/Clock.h"

#include "Platform/Foundation/Task.h"

namespace tarnwick::platform {

namespace {

class SystemClock : public Clock {
 public:
  Date now() const override { return Date::now(); }
  double uptime() const override {
    using namespace std::chrono;
    return duration_cast<duration<double>>(steady_clock::now().time_since_epoch()).count();
  }
  void sleep(Seconds duration, std::stop_token stop) const override { sleepFor(duration, stop); }
};

}  // namespace

std::shared_ptr<Clock> Clock::system() {
  static const auto clock = std::make_shared<SystemClock>();
  return clock;
}

Date TestClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

double TestClock::uptime() const {
  std::lock_guard lock(mutex_);
  return uptime_;
}

void TestClock::sleep(Seconds duration, std::stop_token stop) const {
  // Checked before anything changes: a sleep already cancelled is not recorded and moves neither
  // time.
  checkCancellation(stop);
  std::lock_guard lock(mutex_);
  sleeps_.push_back(duration.count());
  now_ = now_ + duration.count();
  uptime_ += duration.count();
}

void TestClock::advance(double seconds) {
  std::lock_guard lock(mutex_);
  now_ = now_ + seconds;
  uptime_ += seconds;
}

std::vector<double> TestClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace tarnwick::platform
