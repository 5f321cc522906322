#pragma once

#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "DriveHost/JournalFiles.h"

namespace tarnwick::testing {

// The journal's file calls on the real disk, with the two faults a disk has: writes that
// fail (a full or failing disk), and a power cut. For the power cut it keeps what the disk
// would still hold: a file's data as of its last sync, and a folder's entries as of its last
// sync. Data written since a file's last sync is dropped, and so is a file made or renamed
// into a folder not synced since. The copies in Cache/ are not written through the layer:
// what their syncs and their folder's syncs leave is taken from the disk as they happen.
class JournalFaults : public JournalFiles {
 public:
  // From the `nth` write on (1: the next), `count` writes fail with ENOSPC after writing part
  // of their bytes.
  void failWrites(int nth = 1, int count = INT_MAX);
  void stopFailing() { failWrites(0, 0); }
  int writes();

  // The files of these folders count as synced from now on, entries and data.
  void settle(const std::vector<std::filesystem::path>& folders);
  // What a power cut now leaves in the folder: each file's name and contents.
  std::map<std::string, std::string> survivors(const std::filesystem::path& folder);
  // Called after each call that went through ("write", "sync", "replace", "syncFolder", ...),
  // on the calling thread.
  std::function<void(const std::string& call)> after;

  int openForAppend(const std::filesystem::path& path) override;
  void close(int fd) override;
  void write(int fd, std::string_view bytes) override;
  void truncate(int fd, off_t size) override;
  void sync(int fd) override;
  void replace(const std::filesystem::path& path, std::string_view bytes) override;
  void syncFolder(const std::filesystem::path& folder) override;

 private:
  // A file as the disk holds it: its data as last synced. Identified by number, as a name
  // may stand for another file after a rename.
  int fileLocked(const std::filesystem::path& path);
  void done(const std::string& call);

  std::mutex mutex_;
  std::vector<std::string> synced_;  // each file's data as of its last sync
  std::map<std::filesystem::path, std::map<std::string, int>> entries_, syncedEntries_;
  std::map<int, int> open_;  // descriptor -> file
  int writes_ = 0;
  int failFrom_ = 0, failUntil_ = 0;
};

}  // namespace tarnwick::testing
