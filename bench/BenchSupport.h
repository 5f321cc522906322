#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

// Small helpers shared by the whole-program benchmarks.
namespace tarnwick::bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace tarnwick::bench
