#include "DriveHost/ContentCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "Platform/Crypto.h"
#include "Platform/Error.h"
#include "Platform/Files.h"
#include "Platform/JSON.h"
#include "Platform/Log.h"

namespace tarnwick {

using namespace platform;

namespace {

const Logger& cacheLog() {
  static const Logger log("app.tarnwick", "host");
  return log;
}

int64_t fileSize(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
}

}  // namespace

ContentCache::ContentCache(std::filesystem::path domainDirectory, int64_t sizeLimit)
    : directory_(domainDirectory / "Cache"),
      journalPath_(domainDirectory / "pending.json"),
      sizeLimit_(sizeLimit) {
  if (!createDirectories(directory_, 0700))
    throw CocoaError(CocoaError::fileWriteUnknown,
                     "The folder “" + directory_.string() + "” can’t be created.");
  ::chmod(domainDirectory.c_str(), 0700);
  if (auto text = readFile(journalPath_)) {
    auto json = parseJSON(*text);
    const JSON* list = json ? member(*json, "pending") : nullptr;
    if (!list || !list->is_array()) {
      // A journal that can't be read still names copies a user saved: keep it for recovery
      // and keep every copy, rather than drop what may be the only one.
      std::error_code ignored;
      std::filesystem::rename(journalPath_, journalPath_.string() + ".unreadable", ignored);
      cacheLog().error("The journal of pending uploads can’t be read; it was kept as " +
                       journalPath_.string() + ".unreadable");
      return;
    }
    for (const auto& item : *list) {
      PendingRecord record;
      record.identifier = stringMember(item, "identifier").value_or("");
      record.parent = stringMember(item, "parent").value_or("");
      record.name = stringMember(item, "name").value_or("");
      record.file = stringMember(item, "file").value_or("");
      record.attempts = static_cast<int>(integerMember(item, "attempts").value_or(0));
      if (record.identifier.empty() || record.file != fileName(record.identifier)) continue;
      entries_[record.identifier] = Entry{"", true, 0, 0, true};
      journal_[record.identifier] = std::move(record);
    }
  }
  std::set<std::string> kept;
  for (const auto& [identifier, record] : journal_) kept.insert(record.file);
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory_, error))
    if (!kept.count(entry.path().filename().string())) std::filesystem::remove(entry.path(), error);
}

std::string ContentCache::fileName(const std::string& identifier) const {
  // Identifiers come from the provider; a digest keeps them from shaping the path.
  return hexEncoded(sha256(identifier)).substr(0, 40);
}

std::filesystem::path ContentCache::pathOf(const std::string& identifier) const {
  return directory_ / fileName(identifier);
}

std::optional<std::filesystem::path> ContentCache::copy(const std::string& identifier,
                                                        const std::string& contentVersion) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(identifier);
  if (found == entries_.end()) return std::nullopt;
  const auto& entry = found->second;
  // A copy changed here is newer than any version the provider knows.
  if (!entry.pending && !entry.changed && entry.contentVersion != contentVersion)
    return std::nullopt;
  found->second.lastUse = ++useCounter_;
  return pathOf(identifier);
}

std::filesystem::path ContentCache::adopt(const std::string& identifier,
                                          const std::string& contentVersion,
                                          const std::filesystem::path& downloaded) {
  std::lock_guard lock(mutex_);
  auto& entry = entries_[identifier];
  auto path = pathOf(identifier);
  if (entry.pending || entry.changed) {
    std::error_code ignored;
    std::filesystem::remove(downloaded, ignored);
    return path;
  }
  std::error_code error;
  std::filesystem::rename(downloaded, path, error);
  if (error) {
    // Another file system: copy, then drop the download.
    std::filesystem::copy_file(downloaded, path, std::filesystem::copy_options::overwrite_existing,
                               error);
    std::error_code ignored;
    std::filesystem::remove(downloaded, ignored);
    if (error)
      throw CocoaError(CocoaError::fileWriteUnknown,
                       "The downloaded file can’t be kept: " + error.message());
  }
  ::chmod(path.c_str(), 0600);
  entry.contentVersion = contentVersion;
  entry.lastUse = ++useCounter_;
  evictLocked(&identifier);  // the copy just taken is about to be used
  return path;
}

std::filesystem::path ContentCache::makeEmpty(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  auto path = pathOf(identifier);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    throw CocoaError(CocoaError::fileWriteUnknown,
                     "The file “" + path.string() + "” can’t be made.");
  ::close(fd);
  auto& entry = entries_[identifier];
  entry.changed = true;
  entry.lastUse = ++useCounter_;
  return path;
}

std::optional<std::filesystem::path> ContentCache::moveCopy(const std::string& from,
                                                            const std::string& to) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(from);
  if (found == entries_.end()) return std::nullopt;
  auto source = pathOf(from);
  auto target = pathOf(to);
  std::error_code error;
  std::filesystem::rename(source, target, error);
  if (error) return std::nullopt;
  auto& entry = entries_[to];
  int openCount = entry.openCount;
  entry = found->second;
  entry.openCount = openCount;
  entry.pending = false;
  entry.changed = true;
  entries_.erase(from);
  if (journal_.erase(from) > 0) writeJournal();
  return target;
}

void ContentCache::remove(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(identifier);
  if (found == entries_.end()) return;
  if (found->second.openCount > 0) {
    // Open copies stay until they are closed; the item is gone, so nothing is uploaded.
    found->second.pending = false;
  } else {
    std::error_code ignored;
    std::filesystem::remove(pathOf(identifier), ignored);
    entries_.erase(found);
  }
  if (journal_.erase(identifier) > 0) writeJournal();
}

void ContentCache::markChanged(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  entries_[identifier].changed = true;
}

void ContentCache::markUploaded(const std::string& identifier, const std::string& contentVersion) {
  std::lock_guard lock(mutex_);
  auto& entry = entries_[identifier];
  entry.contentVersion = contentVersion;
  entry.changed = false;
  entry.pending = false;
  if (journal_.erase(identifier) > 0) writeJournal();
  evictLocked();
}

void ContentCache::markWriting(PendingRecord record) {
  std::lock_guard lock(mutex_);
  entries_[record.identifier].changed = true;
  record.file = fileName(record.identifier);
  auto found = journal_.find(record.identifier);
  if (found != journal_.end()) {
    // Already listed: a failed upload stays one, and only a new place is written down.
    if (found->second.parent == record.parent && found->second.name == record.name) return;
    found->second.parent = record.parent;
    found->second.name = record.name;
  } else {
    record.writing = true;
    journal_.emplace(record.identifier, std::move(record));
  }
  writeJournal();
}

void ContentCache::markPending(PendingRecord record) {
  std::lock_guard lock(mutex_);
  auto& entry = entries_[record.identifier];
  entry.pending = true;
  entry.changed = true;
  record.file = fileName(record.identifier);
  journal_[record.identifier] = std::move(record);
  writeJournal();
}

std::vector<ContentCache::PendingRecord> ContentCache::pending() {
  std::lock_guard lock(mutex_);
  std::vector<PendingRecord> result;
  for (const auto& [identifier, record] : journal_)
    if (!record.writing) result.push_back(record);
  return result;
}

bool ContentCache::isPending(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(identifier);
  return found != entries_.end() && found->second.pending;
}

void ContentCache::retain(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  auto& entry = entries_[identifier];
  ++entry.openCount;
  entry.lastUse = ++useCounter_;
}

void ContentCache::release(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(identifier);
  if (found == entries_.end()) return;
  if (found->second.openCount > 0) --found->second.openCount;
  evictLocked();
}

int64_t ContentCache::totalSize() {
  std::lock_guard lock(mutex_);
  int64_t total = 0;
  for (const auto& [identifier, entry] : entries_) total += fileSize(pathOf(identifier));
  return total;
}

void ContentCache::evict() {
  std::lock_guard lock(mutex_);
  evictLocked();
}

void ContentCache::evictLocked(const std::string* keep) {
  std::vector<std::pair<uint64_t, std::string>> candidates;
  int64_t total = 0;
  for (const auto& [identifier, entry] : entries_) {
    total += fileSize(pathOf(identifier));
    // Pending, changed and open copies hold what a user saved or is using.
    if (!entry.pending && !entry.changed && entry.openCount == 0 && !(keep && *keep == identifier))
      candidates.emplace_back(entry.lastUse, identifier);
  }
  if (total <= sizeLimit_) return;
  std::sort(candidates.begin(), candidates.end());
  for (const auto& [use, identifier] : candidates) {
    if (total <= sizeLimit_) break;
    auto path = pathOf(identifier);
    total -= fileSize(path);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    entries_.erase(identifier);
  }
}

void ContentCache::writeJournal() {
  JSON list = JSON::array();
  for (const auto& [identifier, record] : journal_)
    list.push_back({{"identifier", record.identifier},
                    {"parent", record.parent},
                    {"name", record.name},
                    {"file", record.file},
                    {"attempts", record.attempts}});
  try {
    writeFileAtomically(journalPath_, JSON{{"pending", list}}.dump(2) + "\n", 0600);
  } catch (const std::exception& error) {
    cacheLog().error(std::string("The journal of pending uploads can’t be written: ") +
                     error.what());
  }
}

}  // namespace tarnwick
