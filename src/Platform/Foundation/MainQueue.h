#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace tarnwick::platform {

// Runs closures one at a time on the process's main thread. The thread that calls run()
// (or drain()) is the main thread. The application hands the queue to its toolkit's event
// loop with setDispatcher(); the drive host and tests pump it themselves.
class MainQueue {
 public:
  static MainQueue& shared();

  // Queues fn and returns at once.
  void post(std::function<void()> fn);

  // Runs fn on the main thread and waits for it; rethrows what it threw. Called from the
  // main thread itself it runs fn directly.
  template <class F>
  auto sync(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (isMainThread()) return fn();
    std::packaged_task<R()> task(std::forward<F>(fn));
    auto result = task.get_future();
    post([&task] { task(); });
    return result.get();
  }

  // Runs queued closures until stop() is called.
  void run();
  void stop();
  // Runs everything queued so far (and whatever that queues) and returns; for tests.
  void drain();

  bool isMainThread() const;

  // Hands every posted closure to another loop (the toolkit's) instead of the queue.
  // The dispatcher is called from any thread; it must run the closure on mainThread.
  void setDispatcher(std::function<void(std::function<void()>)> dispatcher,
                     std::thread::id mainThread);

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::function<void(std::function<void()>)> dispatcher_;
  std::thread::id mainThread_;
  bool hasMainThread_ = false;
  bool stopping_ = false;
};

}  // namespace tarnwick::platform
