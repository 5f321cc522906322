#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

// The local copies of one drive's files, in "Cache/" of the domain's folder: one file per
// item, named after its identifier and tagged with the content version it holds. A copy with
// local changes that have not reached the remote is "pending": it is listed in the journal
// ("pending.json" beside the folder) so a later run of the host uploads it, and it is never
// evicted or replaced by a download. Clean copies that no one has open are evicted, least
// recently used first, once the copies together pass the size limit.
class ContentCache {
 public:
  // What the host needs to upload a pending copy again.
  struct PendingRecord {
    std::string identifier;
    std::string parent;
    std::string name;
    std::string file;  // the copy, a name inside Cache/
    int attempts = 0;
    // Still being written or uploaded in this run: not retried now, but a later run of the
    // host, which finds it in the journal, uploads it like any other.
    bool writing = false;
    bool operator==(const PendingRecord&) const = default;
  };

  // Creates the folders (0700) and keeps the journal's copies; clean copies of an earlier run
  // are removed, since their versions are not known any more.
  ContentCache(std::filesystem::path domainDirectory, int64_t sizeLimit);

  // The copy of the item when it holds that content version, or any pending copy.
  std::optional<std::filesystem::path> copy(const std::string& identifier,
                                            const std::string& contentVersion);
  // Takes over a downloaded file as the item's copy, unless a pending copy is kept.
  std::filesystem::path adopt(const std::string& identifier, const std::string& contentVersion,
                              const std::filesystem::path& downloaded);
  // An empty copy of the item (a new or truncated file).
  std::filesystem::path makeEmpty(const std::string& identifier);
  // Moves the copy of `from` to `to` (a save by rename); `to` loses its old copy.
  std::optional<std::filesystem::path> moveCopy(const std::string& from, const std::string& to);
  void remove(const std::string& identifier);

  // After local writes: the copy's contents are newer than any content version.
  void markChanged(const std::string& identifier);
  // After an upload: the copy now holds that version and is clean.
  void markUploaded(const std::string& identifier, const std::string& contentVersion);
  // Local writes began, or an upload is about to: the journal lists the copy before the
  // remote has it, so a host that stops before the upload lands loses nothing.
  void markWriting(PendingRecord record);
  // An upload failed: the copy stays and goes into the journal.
  void markPending(PendingRecord record);
  // The copies whose upload failed and is to be tried again.
  std::vector<PendingRecord> pending();
  bool isPending(const std::string& identifier);
  std::filesystem::path pathOf(const std::string& identifier) const;

  void retain(const std::string& identifier);
  void release(const std::string& identifier);

  int64_t sizeLimit() const { return sizeLimit_; }
  int64_t totalSize();
  // Evicts clean copies no one has open until the total is within the limit.
  void evict();

 private:
  struct Entry {
    std::string contentVersion;
    bool changed = false;  // written locally since the version was taken
    int openCount = 0;
    uint64_t lastUse = 0;
    bool pending = false;
  };
  std::string fileName(const std::string& identifier) const;
  void writeJournal();  // with mutex_ held
  void evictLocked(const std::string* keep = nullptr);

  std::filesystem::path directory_;
  std::filesystem::path journalPath_;
  int64_t sizeLimit_;
  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, PendingRecord> journal_;
  uint64_t useCounter_ = 0;
};

}  // namespace tarnwick
