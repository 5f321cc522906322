#include "DriveHost/CopyFill.h"

#include <algorithm>
#include <iterator>

namespace tarnwick {

void CopyFill::arrived(int64_t offset, int64_t length) {
  if (length <= 0) return;
  {
    std::lock_guard lock(mutex_);
    int64_t start = offset, end = offset + length;
    // Merge with every range that touches [start, end).
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin() && std::prev(it)->second >= start) --it;
    while (it != ranges_.end() && it->first <= end) {
      start = std::min(start, it->first);
      end = std::max(end, it->second);
      it = ranges_.erase(it);
    }
    ranges_[start] = end;
  }
  changed_.notify_all();
}

void CopyFill::finish(bool complete) {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    complete_ = complete;
    if (complete) {
      ranges_.clear();
      ranges_[0] = size_;
    }
  }
  changed_.notify_all();
}

bool CopyFill::hasLocked(int64_t offset, int64_t length) const {
  if (complete_) return true;
  int64_t end = std::min(offset + length, size_);
  if (length <= 0 || offset >= end) return true;
  auto it = ranges_.upper_bound(offset);
  if (it == ranges_.begin()) return false;
  --it;
  return it->first <= offset && it->second >= end;
}

bool CopyFill::has(int64_t offset, int64_t length) const {
  std::lock_guard lock(mutex_);
  return hasLocked(offset, length);
}

bool CopyFill::wait(int64_t offset, int64_t length, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, stop, [&] { return hasLocked(offset, length) || ended_; });
  return hasLocked(offset, length);
}

void CopyFill::waitEnded() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return ended_; });
}

bool CopyFill::isComplete() const {
  std::lock_guard lock(mutex_);
  return complete_;
}

bool CopyFill::hasEnded() const {
  std::lock_guard lock(mutex_);
  return ended_;
}

int64_t CopyFill::front() const {
  std::lock_guard lock(mutex_);
  if (complete_) return size_;
  auto first = ranges_.find(0);
  return first == ranges_.end() ? 0 : first->second;
}

bool CopyFill::claim(int64_t start) {
  std::lock_guard lock(mutex_);
  return claimed_.insert(start).second;
}

}  // namespace tarnwick
