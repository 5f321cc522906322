/*
 * Reads, replaces and locks files through system calls, so that flushing, creation modes and
 * interrupted calls are under its control. A lasting replacement takes two calls in order:
 * writeFileAtomically for the contents, then syncFolder on the parent for the name. The lock is
 * separate: writers that must not overlap have to hold a FileLock themselves.
 */
#include "Platform/Foundation/Files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/UUID.h"

namespace tarnwick::platform {

// An empty file gives an empty string, not nothing. An error midway discards what was read, so
// callers never get part of a file as the whole.
std::optional<std::string> readFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string contents;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    contents.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return contents;
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, unsigned mode,
                         bool durable) {
  // Reads errno, so it must directly follow the failed call. The message is built before the throw
  // destroys `temporary`, whose clean-up may change errno.
  auto fail = [&](const char* step) {
    throw CocoaError(CocoaError::fileWriteUnknown, "The file “" + path.filename().string() +
                                                       "” couldn’t be saved (" + step + ": " +
                                                       std::strerror(errno) + ").");
  };
  // Closes the descriptor and removes the temporary file on every way out but success.
  struct Temporary {
    std::filesystem::path path;
    int fd = -1;
    bool renamed = false;
    ~Temporary() {
      if (fd >= 0) ::close(fd);
      if (!renamed) ::unlink(path.c_str());
    }
  } temporary;
  temporary.path = path;
  // Stays in the target's folder because rename can't cross file systems. The UUID keeps writers
  // of the same file from sharing a temporary one.
  temporary.path += "." + makeUUID() + ".tmp";
  temporary.fd = ::open(temporary.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (temporary.fd < 0) {
    temporary.renamed = true;  // nothing was made, and the name may be someone else's
    fail("create");
  }
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t put = ::write(temporary.fd, bytes.data() + written, bytes.size() - written);
    if (put < 0) {
      if (errno == EINTR) continue;
      fail("write");
    }
    written += static_cast<size_t>(put);
  }
  if (durable && ::fsync(temporary.fd) != 0) fail("flush");
  // Taken out of `temporary` first, so that a failed close is not followed by a second one in the
  // destructor, when the number may already belong to another file.
  int fd = std::exchange(temporary.fd, -1);
  if (::close(fd) != 0) fail("flush");
  if (::rename(temporary.path.c_str(), path.c_str()) != 0) fail("rename");
  temporary.renamed = true;
}

void syncFolder(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    // Saved because close may overwrite it before the message is made.
    int error = errno;
    if (fd >= 0) ::close(fd);
    throw CocoaError(
        CocoaError::fileWriteUnknown,
        "The folder “" + folder.string() + "” couldn’t be flushed (" + std::strerror(error) + ").");
  }
  ::close(fd);
}

bool createDirectories(const std::filesystem::path& path, unsigned mode) {
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) return true;
  std::filesystem::path built;
  for (const auto& part : path) {
    built /= part;
    if (built.empty() || std::filesystem::is_directory(built, error)) continue;
    // EEXIST is no failure: another process may have made the folder since the check. If something
    // else has the name, the last check returns false.
    if (::mkdir(built.c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  return std::filesystem::is_directory(path, error);
}

std::filesystem::path programDirectory() {
  std::error_code error;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::filesystem::current_path(error);
  return exe.parent_path();
}

// Blocks until other holders let go. It doesn't throw: when the file can't be opened or locked,
// fd_ stays or becomes -1, so callers must ask isLocked().
FileLock::FileLock(const std::filesystem::path& lockFile) {
  fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
}

FileLock::~FileLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

}  // namespace tarnwick::platform
