#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "Shared/EngineLogFilter.h"

namespace tarnwick {

// The engine's log file of one launch. Text is queued by append() and written in order by a
// writer thread of its own, so whoever reads the engine's output never waits for the disk.
// Everything written passes through EngineLogFilter. The file is private to the user (0600).
class LogFile {
 public:
  // Files larger than this are deleted when a launch opens its log.
  static constexpr std::uintmax_t sizeLimit = 5'000'000;

  // `url`: the file. Deletes it when it is larger than sizeLimit; it is not tested again
  // while this object lives.
  explicit LogFile(std::filesystem::path url);
  // Writes what is still queued, including an unfinished last line.
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  const std::filesystem::path& url() const { return url_; }
  void append(std::string text);
  // Waits until everything appended so far has been written.
  void flush();

 private:
  void run();
  void write(const std::string& text);

  std::filesystem::path url_;
  EngineLogFilter filter_;  // used by the writer thread only
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool closing_ = false;
  std::thread writer_;
};

}  // namespace tarnwick
