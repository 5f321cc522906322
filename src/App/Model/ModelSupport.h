#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "App/Model/Workspace.h"
#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/MainQueue.h"

namespace tarnwick {

// The drives' log of the application model.
const platform::Logger& modelLog();

// The text a user may read for any error.
std::string describeError(const std::exception& error);

// Cut of white space and line breaks (also the Unicode ones) at both ends.
std::string trimmedText(std::string_view text);

// The moment in whole seconds, as the connection store keeps it.
platform::Date wholeSeconds(platform::Date date);

// Opens the address in the browser from a thread of its own; the caller never waits.
void openInBackground(std::shared_ptr<Workspace> workspace, platform::URL url);

// Runs fn on the main queue and waits for it, unless `stop` asks to stop first: then it
// throws CancellationError and fn, when it runs later, runs on its own. For the background
// loops, which the main thread may cancel while they wait for it.
template <class F>
auto mainSync(std::stop_token stop, F fn) -> decltype(fn()) {
  using R = decltype(fn());
  struct Shared {
    std::mutex mutex;
    std::condition_variable_any done;
    bool finished = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
  };
  auto shared = std::make_shared<Shared>();
  platform::MainQueue::shared().post([shared, fn = std::move(fn)]() mutable {
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        std::lock_guard lock(shared->mutex);
        shared->value = true;
      } else {
        auto value = fn();
        std::lock_guard lock(shared->mutex);
        shared->value.emplace(std::move(value));
      }
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard lock(shared->mutex);
    shared->error = error;
    shared->finished = true;
    shared->done.notify_all();
  });
  std::unique_lock lock(shared->mutex);
  if (!shared->done.wait(lock, stop, [&] { return shared->finished; }))
    throw platform::CancellationError();
  if (shared->error) std::rethrow_exception(shared->error);
  if constexpr (!std::is_void_v<R>) return std::move(*shared->value);
}

}  // namespace tarnwick
