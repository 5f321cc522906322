#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tarnwick::platform {

// The progress of one piece of work, shared between the code doing the work and whoever
// watches or cancels it; safe to use from any thread.
//
// A child added with a pending unit count stands for that many units of its parent: while
// it runs it contributes its own fraction of them, and once it is finished (its completed
// count reaches a positive total) the pending units are added to the parent's completed
// count and the child is let go.
//
// Cancelling runs the cancellation handler exactly once, on the cancelling thread (or on the
// thread that sets the handler, when the progress is already cancelled), and cancels every
// child, including children added later.
class Progress : public std::enable_shared_from_this<Progress> {
 public:
  static std::shared_ptr<Progress> make(int64_t totalUnitCount = -1);

  int64_t totalUnitCount() const;
  void setTotalUnitCount(int64_t count);
  int64_t completedUnitCount() const;
  void setCompletedUnitCount(int64_t count);
  // Adds to the completed count in one step, so concurrent workers never lose units.
  void addCompletedUnits(int64_t count);

  // A negative total means the amount of work is not known yet.
  bool isIndeterminate() const;
  bool isFinished() const;
  // 0 to 1, children included; 0 while indeterminate.
  double fractionCompleted() const;

  void addChild(const std::shared_ptr<Progress>& child, int64_t pendingUnitCount);

  void cancel();
  bool isCancelled() const;
  void setCancellationHandler(std::function<void()> handler);

  // Called after every change of the counts (outside the progress's lock).
  void setChangeHandler(std::function<void()> handler);

  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

 private:
  explicit Progress(int64_t total) : total_(total) {}
  struct Child {
    std::shared_ptr<Progress> progress;
    int64_t pendingUnits;
  };
  void changed();
  void childFinished(const Progress* child);

  mutable std::mutex mutex_;
  int64_t total_;
  int64_t completed_ = 0;
  bool cancelled_ = false;
  bool reportedFinished_ = false;
  std::vector<Child> children_;
  std::weak_ptr<Progress> parent_;
  std::function<void()> cancellationHandler_;
  std::function<void()> changeHandler_;
};

}  // namespace tarnwick::platform
