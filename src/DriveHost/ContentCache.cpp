/*
 * Keeps local copies of drive files in one directory, under random names, and bounds the space
 * they take. An ordered map ties each key to its copy: an item's main copy sits under its
 * identifier, and side copies for particular versions under a longer key. New copies enter through
 * put and leave through release, which together with measure keep the byte total in step with the
 * map. opened and closed count the users of a copy, and eviction passes over copies in use. Across
 * runs, saveKept writes a list of intact copies that restoreKept reads back, after which
 * removeStrays can clear the rest.
 */
#include "DriveHost/ContentCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <vector>

#include "DriveHost/DriveJournal.h"
#include "Platform/CloudSync/Crypto.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Files.h"

namespace tarnwick {

using namespace platform;

namespace {

// A file that can't be examined counts as 0 bytes.
int64_t fileSize(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
}

// Room kept free on the disk beyond what a write needs, for the journal and the system.
constexpr int64_t reserve = 1 << 20;

}  // namespace

ContentCache::ContentCache(std::filesystem::path domainDirectory, int64_t sizeLimit)
    : directory_(domainDirectory / "Cache"),
      keptList_(domainDirectory / "copies"),
      sizeLimit_(sizeLimit) {
  if (!createDirectories(directory_, 0700))
    throw CocoaError(CocoaError::fileWriteUnknown,
                     "The folder “" + directory_.string() + "” can’t be created.");
  ::chmod(domainDirectory.c_str(), 0700);
}

// Side keys of one item sort next to each other in the map, which removeSides relies on. Item "a"
// at version "2" gets "a", the separator, "2".
std::string ContentCache::sideKey(const std::string& identifier, const std::string& version) {
  // No identifier holds the unit separator; the key can't meet an item's own.
  return identifier + '\x1f' + version;
}

std::string ContentCache::newFileName() const {
  // Identifiers come from the provider; a random name keeps them from shaping the path.
  return hexEncoded(randomBytes(20));
}

ContentCache::CopyPointer ContentCache::find(const std::string& identifier) const {
  auto found = copies_.find(identifier);
  return found == copies_.end() ? nullptr : found->second;
}

ContentCache::CopyPointer ContentCache::findSide(const std::string& identifier,
                                                 const std::string& version) const {
  auto found = copies_.find(sideKey(identifier, version));
  return found == copies_.end() ? nullptr : found->second;
}

// Every copy enters the map here, and its bytes are added to the total: with 100 in total,
// replacing a copy of 30 by one of 50 gives 70, then 120. A caller that moves a copy already
// counted must first take it out of the map and subtract its bytes. Nothing is evicted here, so
// the total can pass the limit until evict() runs.
ContentCache::CopyPointer ContentCache::put(const std::string& key, CopyPointer copy) {
  auto found = copies_.find(key);
  if (found != copies_.end()) {
    auto old = std::move(found->second);
    copies_.erase(found);
    release(std::move(old));
  }
  copy->lastUse = ++useCounter_;
  totalBytes_ += copy->bytes;
  copies_[key] = copy;
  return copy;
}

void ContentCache::release(CopyPointer copy) {
  // The flag makes a second release harmless: the bytes are subtracted once, and measure() leaves
  // the total alone for a detached copy.
  if (!copy || !copy->attached) return;
  copy->attached = false;
  totalBytes_ -= copy->bytes;
  // Handles that have it open keep reading and writing their descriptor.
  std::error_code ignored;
  std::filesystem::remove(pathOf(*copy), ignored);
}

ContentCache::CopyPointer ContentCache::makeEmpty(const std::string& identifier,
                                                  const std::string& version, bool changed,
                                                  bool side) {
  auto copy = std::make_shared<Copy>();
  copy->file = newFileName();
  copy->version = version;
  copy->changed = changed;
  // O_EXCL makes an existing file of that name an error instead of sharing it between two copies.
  // A failure throws before the map is touched, so an earlier copy under the key survives.
  int fd = ::open(pathOf(*copy).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "A copy can’t be made");
  ::close(fd);
  return put(side ? sideKey(identifier, version) : identifier, std::move(copy));
}

// Takes over the downloaded file. If it can't be kept, this throws with the earlier copy still in
// place.
ContentCache::CopyPointer ContentCache::adopt(const std::string& identifier,
                                              const std::string& version,
                                              const std::filesystem::path& downloaded, bool side) {
  auto copy = std::make_shared<Copy>();
  copy->file = newFileName();
  copy->version = version;
  auto path = pathOf(*copy);
  std::error_code error;
  // Within one file system a rename moves the file without copying its data.
  std::filesystem::rename(downloaded, path, error);
  if (error) {
    // Another file system: copy, then drop the download.
    std::filesystem::copy_file(downloaded, path, error);
    // A second error code, so that the outcome of the copy isn't overwritten before it is tested.
    // The download is dropped even when copying failed.
    std::error_code ignored;
    std::filesystem::remove(downloaded, ignored);
    if (error) {
      // A copy that stopped halfway may have left part of a file.
      std::filesystem::remove(path, ignored);
      throw std::system_error(error, "The downloaded file can’t be kept");
    }
  }
  ::chmod(path.c_str(), 0600);
  copy->bytes = fileSize(path);
  return put(side ? sideKey(identifier, version) : identifier, std::move(copy));
}

// Registers a file already in the cache directory under its known name, as a main copy. A missing
// file isn't refused; it counts as 0 bytes.
ContentCache::CopyPointer ContentCache::keep(const std::string& identifier, const std::string& file,
                                             const std::string& version, bool changed) {
  auto copy = std::make_shared<Copy>();
  copy->file = file;
  copy->version = version;
  copy->changed = changed;
  copy->bytes = fileSize(pathOf(*copy));
  return put(identifier, std::move(copy));
}

// Deletes what no copy in the map names. It must run after keep() and restoreKept() have
// registered their files, or those would be deleted too.
void ContentCache::removeStrays() {
  std::set<std::string> kept;
  for (const auto& [key, copy] : copies_) kept.insert(copy->file);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory_, error))
    if (!kept.count(entry.path().filename().string())) std::filesystem::remove(entry.path(), error);
}

void ContentCache::saveKept() const {
  // A line for each: identifier, version (both in hexadecimal, so any bytes fit), the file's
  // name and its size.
  std::string text;
  for (const auto& [key, copy] : copies_) {
    // A copy without a fill is whole; one with a fill must have ended and be complete.
    bool whole = !copy->fill || (copy->fill->hasEnded() && copy->fill->isComplete());
    // Only main copies that can be matched to a known version are listed. Side copies, changed or
    // broken ones, and those with a writer are left out.
    if (key.find('\x1f') != std::string::npos || copy->changed || copy->broken ||
        !copy->attached || copy->writers > 0 || copy->version.empty() || !whole)
      continue;
    struct stat info {};
    if (::stat(pathOf(*copy).c_str(), &info) != 0) continue;
    text += hexEncoded(key) + ' ' + hexEncoded(copy->version) + ' ' + copy->file + ' ' +
            std::to_string(info.st_size) + '\n';
  }
  try {
    writeFileAtomically(keptList_, text);
  } catch (...) {
    // The next run starts without them, as after a crash.
    std::error_code ignored;
    std::filesystem::remove(keptList_, ignored);
  }
}

// Adds the listed copies that still match their files. Lines that fail a check are passed over,
// and their files stay until removeStrays() runs.
void ContentCache::restoreKept() {
  std::string text = readFile(keptList_).value_or("");
  // Taken once: what this run does with the copies is only known when it stops.
  std::error_code ignored;
  std::filesystem::remove(keptList_, ignored);
  std::set<std::string> files;
  for (const auto& [key, copy] : copies_) files.insert(copy->file);
  size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line cut short
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    std::vector<std::string_view> fields;
    // Splits at single spaces and keeps empty fields, so a doubled space makes five fields and the
    // line is rejected. For "61 31 f 5" the fields start at 0, 3, 6 and 8; the next start, 10, is
    // past the length of 9 and ends the loop.
    for (size_t from = 0; from <= line.size();) {
      auto space = line.find(' ', from);
      if (space == std::string_view::npos) space = line.size();
      fields.push_back(line.substr(from, space - from));
      from = space + 1;
    }
    if (fields.size() != 4) continue;
    auto identifier = hexDecoded(fields[0]);
    auto version = hexDecoded(fields[1]);
    std::string file(fields[2]);
    // Stays -1 when the number can't be read, and goes back to -1 when text follows it, as in
    // "12x"; the check below then drops the line.
    int64_t bytes = -1;
    try {
      size_t used = 0;
      bytes = std::stoll(std::string(fields[3]), &used);
      if (used != fields[3].size()) bytes = -1;
    } catch (...) {
    }
    // The file name must have the form of a copy's name before it is joined to a path. Two entries
    // may not share a file, since releasing one would delete the other's, and copies already in
    // the map win over the list.
    if (!identifier || identifier->empty() || !version || version->empty() || bytes < 0 ||
        !DriveJournal::isCopyName(file) || files.count(file) || copies_.count(*identifier))
      continue;
    struct stat info {};
    auto path = directory_ / file;
    // lstat doesn't follow links, so a link in the file's place is refused. A file listed with 5
    // bytes that now has 4 is refused as well.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size != bytes)
      continue;
    auto copy = std::make_shared<Copy>();
    copy->file = file;
    copy->version = *version;
    copy->bytes = bytes;
    // The use counter follows the order of the list, which is key order, so the previous run's
    // order of use isn't carried over.
    put(*identifier, std::move(copy));
    files.insert(file);
  }
}

// Moves the main copy to a new identifier and replaces what was there. Without a copy to move, the
// target's copy is removed all the same, so it can't pass for the moved item's content. Side
// copies keep their old keys.
void ContentCache::rekey(const std::string& from, const std::string& to) {
  auto found = copies_.find(from);
  if (found == copies_.end()) {
    remove(to);
    return;
  }
  auto copy = std::move(found->second);
  copies_.erase(found);
  // put() adds the bytes again: 100 in total with a copy of 40 goes to 60 and back to 100.
  totalBytes_ -= copy->bytes;
  put(to, std::move(copy));
}

// Makes a side copy the main one and releases the previous main copy. Unlike rekey(), it leaves
// the main copy alone when there is no such side copy.
void ContentCache::promote(const std::string& identifier, const std::string& version) {
  auto found = copies_.find(sideKey(identifier, version));
  if (found == copies_.end()) return;
  auto copy = std::move(found->second);
  copies_.erase(found);
  totalBytes_ -= copy->bytes;
  put(identifier, std::move(copy));
}

void ContentCache::remove(const std::string& identifier) {
  auto found = copies_.find(identifier);
  if (found == copies_.end()) return;
  auto copy = std::move(found->second);
  copies_.erase(found);
  release(std::move(copy));
}

void ContentCache::removeSides(const std::string& identifier) {
  auto prefix = identifier + '\x1f';
  // Starts at the first key with the prefix and stops at the first without it. The separator
  // belongs to the prefix, so removing the sides of "a" doesn't touch "ab".
  for (auto it = copies_.lower_bound(prefix);
       it != copies_.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    auto copy = std::move(it->second);
    it = copies_.erase(it);
    release(std::move(copy));
  }
}

// Pair each call with one closed() that has the same `writer` value; an open copy can't be
// evicted.
void ContentCache::opened(const CopyPointer& copy, bool writer) {
  ++copy->openCount;
  if (writer) ++copy->writers;
  copy->lastUse = ++useCounter_;
}

void ContentCache::closed(const CopyPointer& copy, bool writer) {
  if (copy->openCount > 0) --copy->openCount;
  if (writer && copy->writers > 0) --copy->writers;
  // Writing may have changed the size, so the total is corrected before evict() compares it with
  // the limit.
  if (writer) measure(copy);
  evict();
}

void ContentCache::measure(const CopyPointer& copy) {
  auto bytes = fileSize(pathOf(*copy));
  // Only the difference is added: a copy grown from 10 to 25 takes a total of 100 to 115.
  if (copy->attached) totalBytes_ += bytes - copy->bytes;
  copy->bytes = bytes;
}

bool ContentCache::evictable(const Copy& copy) const {
  // Changed and open copies hold what a user saved or is using; one still filling is on its
  // way to being used.
  return !copy.changed && copy.openCount == 0 && !(copy.fill && !copy.fill->hasEnded());
}

void ContentCache::evictOne(const std::string& key) {
  auto found = copies_.find(key);
  if (found == copies_.end()) return;
  auto copy = std::move(found->second);
  copies_.erase(found);
  release(std::move(copy));
}

// Drops the least recently used copies until the total fits. With a limit of 100, a total of 130
// and candidates of 20 and 25 bytes, both go and 85 remain. The total can stay above the limit
// when the other copies can't be evicted.
void ContentCache::evict() {
  if (totalBytes_ <= sizeLimit_) return;
  // Keys are collected first because evictOne() changes the map.
  std::vector<std::pair<uint64_t, std::string>> candidates;
  for (const auto& [key, copy] : copies_)
    if (evictable(*copy)) candidates.emplace_back(copy->lastUse, key);
  std::sort(candidates.begin(), candidates.end());
  for (const auto& [use, key] : candidates) {
    if (totalBytes_ <= sizeLimit_) break;
    evictOne(key);
  }
}

// Frees disk space for a coming write, whatever the cache's own limit says, oldest use first.
// Returns whether the bytes fit.
bool ContentCache::makeRoom(int64_t bytes) {
  auto available = [&]() -> int64_t {
    struct statvfs info {};
    // Unknown free space counts as none, so the answer is then no for any positive size.
    if (::statvfs(directory_.c_str(), &info) != 0) return 0;
    return static_cast<int64_t>(info.f_bavail) * static_cast<int64_t>(info.f_frsize);
  };
  if (available() >= bytes + reserve) return true;
  std::vector<std::pair<uint64_t, std::string>> candidates;
  for (const auto& [key, copy] : copies_)
    if (evictable(*copy)) candidates.emplace_back(copy->lastUse, key);
  std::sort(candidates.begin(), candidates.end());
  for (const auto& [use, key] : candidates) {
    evictOne(key);
    if (available() >= bytes + reserve) return true;
  }
  // The reserve is a goal, not a condition: a write of 10 MiB with 10.5 MiB free evicts all it
  // can, and is still allowed if nothing more was freed.
  return available() >= bytes;
}

}  // namespace tarnwick
