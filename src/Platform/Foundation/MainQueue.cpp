#include "Platform/Foundation/MainQueue.h"

namespace tarnwick::platform {

MainQueue& MainQueue::shared() {
  static MainQueue queue;
  return queue;
}

void MainQueue::post(std::function<void()> fn) {
  std::function<void(std::function<void()>)> dispatcher;
  {
    std::lock_guard lock(mutex_);
    dispatcher = dispatcher_;
    if (!dispatcher) queue_.push_back(std::move(fn));
  }
  if (dispatcher)
    dispatcher(std::move(fn));
  else
    wake_.notify_one();
}

void MainQueue::run() {
  {
    std::lock_guard lock(mutex_);
    mainThread_ = std::this_thread::get_id();
    hasMainThread_ = true;
    stopping_ = false;
  }
  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    next();
  }
}

void MainQueue::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
}

void MainQueue::drain() {
  {
    std::lock_guard lock(mutex_);
    mainThread_ = std::this_thread::get_id();
    hasMainThread_ = true;
  }
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    next();
  }
}

bool MainQueue::isMainThread() const {
  std::lock_guard lock(mutex_);
  return hasMainThread_ && mainThread_ == std::this_thread::get_id();
}

void MainQueue::setDispatcher(std::function<void(std::function<void()>)> dispatcher,
                              std::thread::id mainThread) {
  std::lock_guard lock(mutex_);
  dispatcher_ = std::move(dispatcher);
  mainThread_ = mainThread;
  hasMainThread_ = true;
}

}  // namespace tarnwick::platform
