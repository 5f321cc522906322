#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <thread>
#include <type_traits>

#include "Platform/Foundation/Error.h"

namespace tarnwick::platform {

// Waits for the given time on a steady clock; throws CancellationError as soon as the
// token asks to stop (also when it already has).
void sleepFor(std::chrono::duration<double> duration, std::stop_token stop);

// Throws CancellationError when the token asks to stop.
inline void checkCancellation(const std::stop_token& stop) {
  if (stop.stop_requested()) throw CancellationError();
}

// A function run on its own thread. It receives a stop token (the task's cancellation)
// and hands back its result or its exception through value(). Destroying the task asks
// it to stop and waits for it, so a task never outlives what owns it.
template <class T>
class Task {
 public:
  template <class F>
  explicit Task(F&& body) {
    auto promise = std::make_shared<std::promise<T>>();
    result_ = promise->get_future().share();
    thread_ = std::jthread([promise, body = std::forward<F>(body)](std::stop_token stop) mutable {
      try {
        if constexpr (std::is_void_v<T>) {
          body(stop);
          promise->set_value();
        } else {
          promise->set_value(body(stop));
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
  }

  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;

  // Waits for the end of the task and returns its result or rethrows its error.
  T value() const {
    if constexpr (std::is_void_v<T>) {
      result_.get();
    } else {
      return result_.get();
    }
  }

  bool isFinished() const {
    return result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  void cancel() { thread_.request_stop(); }
  bool isCancelled() const { return thread_.get_stop_token().stop_requested(); }
  std::stop_token stopToken() const { return thread_.get_stop_token(); }

 private:
  std::shared_future<T> result_;
  std::jthread thread_;
};

// A one-shot completion: exactly one caller of claim() gets true.
class OnceFlag {
 public:
  bool claim() noexcept { return !done_.exchange(true); }
  bool isSet() const noexcept { return done_.load(); }

 private:
  std::atomic<bool> done_{false};
};

}  // namespace tarnwick::platform
