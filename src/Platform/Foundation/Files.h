#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::platform {

// The whole file, or nothing when it cannot be read.
std::optional<std::string> readFile(const std::filesystem::path& path);

// Replaces the file with `bytes` in one step: a new file in the same folder (created with
// `mode`), flushed, then renamed over the old one. Readers see the old or the new contents,
// never a mix. Throws CocoaError (file write) on failure. Without `durable` the new file is
// not flushed to the disk first: readers still never see a mix, but a crash of the machine
// may cost the new contents. For records rewritten many times a second whose loss costs
// nothing a user saved.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         unsigned mode = 0600, bool durable = true);

// Makes the folder's entries survive a crash of the machine: the files made, renamed or
// removed in it. A file's own flush doesn't: renamed over another (writeFileAtomically), it
// may be the old file that comes back. Throws CocoaError (file write) on failure.
void syncFolder(const std::filesystem::path& folder);

// Creates the folder and its missing parents with `mode` (private to the user by default).
// Returns false when it does not exist afterwards.
bool createDirectories(const std::filesystem::path& path, unsigned mode = 0700);

// The folder the running program lives in.
std::filesystem::path programDirectory();

// Holds an exclusive advisory lock (flock) on a lock file for its lifetime; the file is
// created (0600) when missing. Serialises writers across processes.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& lockFile);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool isLocked() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace tarnwick::platform
