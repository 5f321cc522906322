/*
 * Callers push text under the mutex; the writer thread swaps out the whole queue, then filters and
 * writes it unlocked. One condition variable serves both directions, waking the writer for work
 * and flush() for a finished batch, hence notify_all. Destruction joins the writer after it drains
 * the queue.
 */
#include "Shared/LogFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwick {

LogFile::LogFile(std::filesystem::path url) : url_(std::move(url)) {
  std::error_code error;
  auto size = std::filesystem::file_size(url_, error);
  if (!error && size > sizeLimit) std::filesystem::remove(url_, error);
  writer_ = std::thread([this] { run(); });
}

LogFile::~LogFile() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  changed_.notify_all();
  writer_.join();
}

void LogFile::append(std::string text) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(text));
  }
  changed_.notify_all();
}

void LogFile::flush() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

void LogFile::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    // Closing with text still queued takes another round, so nothing appended earlier is skipped.
    if (queue_.empty() && closing_) break;
    std::deque<std::string> pieces;
    pieces.swap(queue_);
    // Set under the same lock as the swap; otherwise flush() could see an empty queue while this
    // batch is still unwritten.
    writing_ = true;
    lock.unlock();
    std::string batch;
    for (const auto& piece : pieces) batch += filter_.filter(piece);
    write(batch);
    lock.lock();
    writing_ = false;
    changed_.notify_all();
  }
  lock.unlock();
  write(filter_.finish());
}

void LogFile::write(const std::string& text) {
  if (text.empty()) return;
  int fd = ::open(url_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;  // the text is dropped; the engine must go on regardless
  // A file left by an older build may be readable by others.
  struct stat info;
  if (::fstat(fd, &info) == 0 && (info.st_mode & 077)) ::fchmod(fd, 0600);
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0 && errno == EINTR) continue;
    // A failed write drops the rest of this batch; the next one opens the file anew.
    if (written <= 0) break;
    data += written;
    left -= size_t(written);
  }
  ::close(fd);
}

}  // namespace tarnwick
