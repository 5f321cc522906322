#include "DriveHost/JournalFaults.h"

#include <unistd.h>

#include <system_error>

#include "Support/TestEnvironment.h"

namespace tarnwick::testing {

namespace {

std::filesystem::path pathOf(int fd) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
}

// Folders by one spelling of their path, however the caller spelled it.
std::filesystem::path folderKey(const std::filesystem::path& folder) {
  std::error_code error;
  auto canonical = std::filesystem::weakly_canonical(folder, error);
  return error ? folder : canonical;
}

}  // namespace

void JournalFaults::failWrites(int nth, int count) {
  std::lock_guard lock(mutex_);
  failFrom_ = writes_ + nth;
  failUntil_ = count == INT_MAX ? INT_MAX : failFrom_ + count;
}

int JournalFaults::writes() {
  std::lock_guard lock(mutex_);
  return writes_;
}

int JournalFaults::fileLocked(const std::filesystem::path& path) {
  auto& entries = entries_[folderKey(path.parent_path())];
  auto name = path.filename().string();
  if (auto found = entries.find(name); found != entries.end()) return found->second;
  // New to the disk: nothing of it was synced yet.
  synced_.emplace_back();
  return entries[name] = static_cast<int>(synced_.size() - 1);
}

void JournalFaults::settle(const std::vector<std::filesystem::path>& folders) {
  std::lock_guard lock(mutex_);
  for (const auto& folder : folders) {
    std::map<std::string, int> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      int file = fileLocked(entry.path());
      synced_[file] = readText(entry.path());
      entries[entry.path().filename().string()] = file;
    }
    entries_[folderKey(folder)] = entries;
    syncedEntries_[folderKey(folder)] = entries;
  }
}

std::map<std::string, std::string> JournalFaults::survivors(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::string> files;
  for (const auto& [name, file] : syncedEntries_[folderKey(folder)]) files[name] = synced_[file];
  return files;
}

void JournalFaults::done(const std::string& call) {
  if (after) after(call);
}

int JournalFaults::openForAppend(const std::filesystem::path& path) {
  int fd = JournalFiles::openForAppend(path);
  {
    std::lock_guard lock(mutex_);
    open_[fd] = fileLocked(path);
  }
  done("open");
  return fd;
}

void JournalFaults::close(int fd) {
  {
    std::lock_guard lock(mutex_);
    open_.erase(fd);
  }
  JournalFiles::close(fd);
}

void JournalFaults::write(int fd, std::string_view bytes) {
  bool failing = false;
  {
    std::lock_guard lock(mutex_);
    ++writes_;
    failing = writes_ >= failFrom_ && writes_ < failUntil_;
  }
  if (failing) {
    // A disk that fills up part way through.
    JournalFiles::write(fd, bytes.substr(0, bytes.size() / 2));
    throw std::system_error(ENOSPC, std::system_category(), "The journal can’t be written");
  }
  JournalFiles::write(fd, bytes);
  done("write");
}

void JournalFaults::truncate(int fd, off_t size) {
  JournalFiles::truncate(fd, size);
  done("truncate");
}

void JournalFaults::sync(int fd) {
  JournalFiles::sync(fd);
  {
    std::lock_guard lock(mutex_);
    auto path = pathOf(fd);
    auto found = open_.find(fd);
    int file = found != open_.end() ? found->second : fileLocked(path);
    synced_[file] = readText("/proc/self/fd/" + std::to_string(fd));
  }
  done("sync");
}

void JournalFaults::replace(const std::filesystem::path& path, std::string_view bytes) {
  JournalFiles::replace(path, bytes);
  {
    // A new file, synced, under the name; the old one stays in the folder's synced entries.
    std::lock_guard lock(mutex_);
    synced_.emplace_back(bytes);
    entries_[folderKey(path.parent_path())][path.filename().string()] =
        static_cast<int>(synced_.size() - 1);
  }
  done("replace");
}

void JournalFaults::syncFolder(const std::filesystem::path& folder) {
  JournalFiles::syncFolder(folder);
  {
    std::lock_guard lock(mutex_);
    std::map<std::string, int> entries;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      if (entry.is_regular_file())
        entries[entry.path().filename().string()] = fileLocked(entry.path());
    entries_[folderKey(folder)] = entries;
    syncedEntries_[folderKey(folder)] = entries;
  }
  done("syncFolder");
}

}  // namespace tarnwick::testing
