#include "Platform/Foundation/Progress.h"

#include <algorithm>

namespace tarnwick::platform {

std::shared_ptr<Progress> Progress::make(int64_t totalUnitCount) {
  return std::shared_ptr<Progress>(new Progress(totalUnitCount));
}

int64_t Progress::totalUnitCount() const {
  std::lock_guard lock(mutex_);
  return total_;
}

void Progress::setTotalUnitCount(int64_t count) {
  {
    std::lock_guard lock(mutex_);
    total_ = count;
  }
  changed();
}

int64_t Progress::completedUnitCount() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

void Progress::setCompletedUnitCount(int64_t count) {
  {
    std::lock_guard lock(mutex_);
    completed_ = count;
  }
  changed();
}

void Progress::addCompletedUnits(int64_t count) {
  {
    std::lock_guard lock(mutex_);
    completed_ += count;
  }
  changed();
}

bool Progress::isIndeterminate() const {
  std::lock_guard lock(mutex_);
  return total_ < 0 || completed_ < 0;
}

bool Progress::isFinished() const {
  std::lock_guard lock(mutex_);
  return total_ > 0 && completed_ >= total_;
}

double Progress::fractionCompleted() const {
  int64_t total;
  double done;
  std::vector<Child> children;
  {
    std::lock_guard lock(mutex_);
    if (total_ <= 0 || completed_ < 0) return 0.0;
    total = total_;
    done = static_cast<double>(completed_);
    children = children_;
  }
  // Children are asked without holding this lock: a child takes only its own.
  for (const auto& child : children)
    done += static_cast<double>(child.pendingUnits) *
            std::clamp(child.progress->fractionCompleted(), 0.0, 1.0);
  return std::clamp(done / static_cast<double>(total), 0.0, 1.0);
}

void Progress::addChild(const std::shared_ptr<Progress>& child, int64_t pendingUnitCount) {
  if (!child || child.get() == this) return;
  bool cancelled;
  {
    std::lock_guard lock(mutex_);
    children_.push_back({child, pendingUnitCount});
    cancelled = cancelled_;
  }
  bool finishedAlready = false;
  {
    // Deciding under the child's lock means either this call or the child's own change
    // reports the finish, never both and never neither.
    std::lock_guard lock(child->mutex_);
    child->parent_ = weak_from_this();
    if (child->total_ > 0 && child->completed_ >= child->total_ && !child->reportedFinished_) {
      child->reportedFinished_ = true;
      finishedAlready = true;
    }
  }
  if (finishedAlready) childFinished(child.get());
  if (cancelled) child->cancel();
  changed();
}

void Progress::changed() {
  std::function<void()> handler;
  std::shared_ptr<Progress> parent;
  bool reportFinish = false;
  {
    std::lock_guard lock(mutex_);
    handler = changeHandler_;
    parent = parent_.lock();
    if (parent && total_ > 0 && completed_ >= total_ && !reportedFinished_) {
      reportedFinished_ = true;
      reportFinish = true;
    }
  }
  if (handler) handler();
  if (!parent) return;
  if (reportFinish)
    parent->childFinished(this);
  else
    parent->changed();
}

void Progress::childFinished(const Progress* child) {
  {
    std::lock_guard lock(mutex_);
    auto found = std::find_if(children_.begin(), children_.end(),
                              [&](const Child& c) { return c.progress.get() == child; });
    if (found == children_.end()) return;
    completed_ += found->pendingUnits;
    children_.erase(found);
  }
  changed();
}

void Progress::cancel() {
  std::function<void()> handler;
  std::vector<Child> children;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    handler = std::move(cancellationHandler_);
    cancellationHandler_ = nullptr;
    children = children_;
  }
  if (handler) handler();
  for (const auto& child : children) child.progress->cancel();
}

bool Progress::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void Progress::setCancellationHandler(std::function<void()> handler) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      cancellationHandler_ = std::move(handler);
      return;
    }
  }
  // Already cancelled: a handler set late still learns of it, once.
  if (handler) handler();
}

void Progress::setChangeHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  changeHandler_ = std::move(handler);
}

}  // namespace tarnwick::platform
