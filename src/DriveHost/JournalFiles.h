#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

namespace tarnwick {

// The few calls the drive's journal makes of the file system, kept apart from the journal's
// rules so that tests can fail them and cut the power between them. This one is the disk's
// own; each call throws when it fails (std::system_error, or CocoaError for the two that
// take paths). Thread-safe.
class JournalFiles {
 public:
  virtual ~JournalFiles() = default;

  // A descriptor that appends to the file, made (0600) when missing.
  virtual int openForAppend(const std::filesystem::path& path);
  virtual void close(int fd);
  // All of the bytes at the end of the file.
  virtual void write(int fd, std::string_view bytes);
  virtual void truncate(int fd, off_t size);
  // What was written to the file survives a power cut from now on; its entry in its folder
  // only once the folder is synced.
  virtual void sync(int fd);
  // The file holds the bytes in one step: a new file, synced, renamed over it. Until the
  // folder is synced, a power cut may bring back the old one.
  virtual void replace(const std::filesystem::path& path, std::string_view bytes);
  // The folder's entries (files made, renamed or removed in it) survive a power cut.
  virtual void syncFolder(const std::filesystem::path& folder);
};

}  // namespace tarnwick
