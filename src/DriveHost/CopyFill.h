#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>

namespace tarnwick {

// The bytes of a copy that are still arriving: which parts of the file are there, and a
// wait for a part. The stream that fills the copy from its start marks what it wrote;
// ranged fetches further on mark theirs. Thread-safe.
class CopyFill {
 public:
  explicit CopyFill(int64_t size) : size_(size) {}

  int64_t size() const { return size_; }
  // [offset, offset + length) is there now.
  void arrived(int64_t offset, int64_t length);
  // The stream from the start ended: with the whole file there, or not (failed, stopped).
  void finish(bool complete);
  // Waits until [offset, offset + length) is there: true; false when the fill ended
  // without it, or `stop` asked to stop.
  bool wait(int64_t offset, int64_t length, std::stop_token stop = {});
  // Waits until the stream from the start has ended.
  void waitEnded();
  bool has(int64_t offset, int64_t length) const;
  bool isComplete() const;
  bool hasEnded() const;
  // How far the stream from the start has come.
  int64_t front() const;
  // Whether a ranged fetch of the part beginning at `start` may begin: only once.
  bool claim(int64_t start);

  // Ends the stream and every ranged fetch of this copy.
  std::stop_source stop;

 private:
  bool hasLocked(int64_t offset, int64_t length) const;

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::map<int64_t, int64_t> ranges_;  // start to end, apart and merged
  std::set<int64_t> claimed_;
  int64_t size_;
  bool ended_ = false;
  bool complete_ = false;
};

}  // namespace tarnwick
