#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "DriveHost/CopyFill.h"

namespace tarnwick {

// The local copies of one drive's files, in "Cache/" of the domain's folder. An item has at
// most one copy of its own, which may hold local changes the remote does not have yet; while
// it does, and the remote has meanwhile moved on, readers get a "side" copy of the remote's
// version beside it. Clean copies that no one has open are evicted, least recently used
// first, when the copies pass the size limit or the disk runs out of room.
//
// Not thread-safe: the drive's mutex guards every call and every field of a Copy, except
// `writes`, which writers count without it.
class ContentCache {
 public:
  struct Copy {
    std::string file;      // the name inside Cache/
    std::string version;   // the content version it holds, or that its changes began from
    bool changed = false;  // written here since it held `version`
    bool broken = false;   // a write to it failed: it holds what nobody saved
    int openCount = 0;
    int writers = 0;  // handles open for writing
    uint64_t lastUse = 0;
    int64_t bytes = 0;     // its size when last measured
    bool attached = true;  // still some item's copy; a replaced one lives on for its handles
    std::atomic<uint64_t> writes{0};
    // While its bytes are still arriving.
    std::shared_ptr<CopyFill> fill;
  };
  using CopyPointer = std::shared_ptr<Copy>;

  // Creates Cache/ (0700). Files stay until removeStrays().
  ContentCache(std::filesystem::path domainDirectory, int64_t sizeLimit);

  std::filesystem::path pathOf(const Copy& copy) const { return directory_ / copy.file; }
  const std::filesystem::path& directory() const { return directory_; }

  // The item's own copy, or of the remote's version `version` beside it; none when missing.
  CopyPointer find(const std::string& identifier) const;
  CopyPointer findSide(const std::string& identifier, const std::string& version) const;

  // A new, empty copy in the slot (the item's own, or a side copy of `version`); what the
  // slot held is let go. Throws std::system_error when the file can't be made.
  CopyPointer makeEmpty(const std::string& identifier, const std::string& version, bool changed,
                        bool side = false);
  // Takes over a downloaded file as the slot's copy.
  CopyPointer adopt(const std::string& identifier, const std::string& version,
                    const std::filesystem::path& downloaded, bool side = false);
  // A copy an earlier run left, which the journal names.
  CopyPointer keep(const std::string& identifier, const std::string& file,
                   const std::string& version, bool changed);
  // Removes the files of Cache/ that are no one's copy.
  void removeStrays();
  // The items' whole, unchanged copies are listed in "copies" of the domain's folder, for
  // the next run (a host stopping); restoreKept() takes them back once, before
  // removeStrays(), leaving items and files that already have a copy as they are. A copy
  // whose file is missing or changed size is not taken back.
  void saveKept() const;
  void restoreKept();

  // The item's own copy becomes another item's (an identifier landed, a save by rename).
  void rekey(const std::string& from, const std::string& to);
  // The side copy of `version` becomes the item's own.
  void promote(const std::string& identifier, const std::string& version);
  // Lets go of the item's own copy (its file is removed; open handles keep reading it).
  void remove(const std::string& identifier);
  // Lets go of the item's side copies.
  void removeSides(const std::string& identifier);

  void opened(const CopyPointer& copy, bool writer);
  void closed(const CopyPointer& copy, bool writer);
  // Takes the copy's size again after it was written.
  void measure(const CopyPointer& copy);

  int64_t sizeLimit() const { return sizeLimit_; }
  int64_t totalSize() const { return totalBytes_; }
  size_t count() const { return copies_.size(); }
  // Evicts clean copies no one has open until the total is within the limit.
  void evict();
  // Evicts clean copies no one has open until the disk has `bytes` free; whether it has.
  bool makeRoom(int64_t bytes);

 private:
  static std::string sideKey(const std::string& identifier, const std::string& version);
  std::string newFileName() const;
  CopyPointer put(const std::string& key, CopyPointer copy);
  void release(CopyPointer copy);
  bool evictable(const Copy& copy) const;
  void evictOne(const std::string& key);

  std::filesystem::path directory_;
  std::filesystem::path keptList_;
  int64_t sizeLimit_;
  std::map<std::string, CopyPointer> copies_;  // the item's identifier, or a side key
  int64_t totalBytes_ = 0;
  uint64_t useCounter_ = 0;
};

}  // namespace tarnwick
