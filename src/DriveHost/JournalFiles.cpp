#include "DriveHost/JournalFiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Platform/Foundation/Files.h"

namespace tarnwick {

namespace {

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::system_category(), what);
}

}  // namespace

int JournalFiles::openForAppend(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) fail("The journal can’t be opened");
  return fd;
}

void JournalFiles::close(int fd) {
  ::close(fd);
}

void JournalFiles::write(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("The journal can’t be written");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void JournalFiles::truncate(int fd, off_t size) {
  if (::ftruncate(fd, size) != 0) fail("The journal can’t be cut back");
}

void JournalFiles::sync(int fd) {
  if (::fsync(fd) != 0) fail("The journal can’t be flushed");
}

void JournalFiles::replace(const std::filesystem::path& path, std::string_view bytes) {
  platform::writeFileAtomically(path, bytes, 0600);
}

void JournalFiles::syncFolder(const std::filesystem::path& folder) {
  platform::syncFolder(folder);
}

}  // namespace tarnwick
