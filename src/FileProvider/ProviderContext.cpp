/*
 * Keeps a connection's remote listing, its item index and the items shown to the file manager in
 * step. Changes come from three passes: recheckFolders lists folders that are due, sweepWholeDrive
 * lists an entire S3 drive on its own thread, and crawl walks the tree a few folders at a time.
 * Each pass notes the count of finished writes before listing and drops the result if a write ran
 * meanwhile, because the listing may be older than the index. `lock` guards the flags, counters
 * and pending changes, and the index has its own lock; where both are held, the index's is taken
 * first.
 */
#include "FileProvider/ProviderContext.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_set>

#include "Platform/Desktop/Notifications.h"
#include "Platform/FileProvider/FileProviderError.h"
#include "Platform/FileProvider/FileProviderIdentifiers.h"
#include "Platform/Foundation/Error.h"
#include "Shared/RcloneError.h"
#include "Shared/SharedContainer.h"

namespace tarnwick {

namespace {

// Posted by postSignInRejected through the distributed center, so the application, another
// process, can hear it.
constexpr const char* signInRejectedNotification = "app.tarnwick.signInRejected";
constexpr const char* crawlFinishedKey = "crawl.finished";
constexpr const char* aliveKeyPrefix = "s3.events.alive.";
constexpr std::size_t crawlFoldersPerPass = 4;
constexpr double crawlPause = 10;
// Six hours in seconds, counted from the time a crawl emptied its queue.
constexpr double crawlRestart = 21'600;
// Once the index holds this many items, crawl queues no more subfolders. Folders already in the
// queue are still listed.
constexpr long long crawlItemLimit = 50'000;
constexpr double aliveWindow = 120;
constexpr double sweepWhileAlive = 1'800;
// Lower bound of sweepInterval, which for a small drive would otherwise come out at a few seconds.
constexpr double shortestSweep = 30;

// The platform's distant past: the start of year 1, long before anything was stamped.
constexpr platform::Date distantPast{-62'135'596'800.0};

// One age group of listed folders in dueFolders: the more recently a folder was listed, the
// shorter its interval and the more of its group are taken.
struct Tier {
  std::optional<double> age;  // listed within this many seconds; none for "ever"
  double interval;            // checked at least this long ago
  int count;
};
// Folders listed in the last 15 minutes are checked after 3 seconds, 4 at a time; those of the
// last 8 hours after 30 seconds, 6 at a time; older ones after 10 minutes, 1 at a time. The order
// matters, since each tier starts where the one before ends.
constexpr Tier tiers[] = {{900, 3, 4}, {28'800, 30, 6}, {std::nullopt, 600, 1}};

std::string trimmedSlashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// Gives the shortest text that reads back as the same double, so times stored or bound as text
// lose nothing. numberValue is the way back.
std::string numberText(double value) {
  char buffer[64];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc() ? std::string(buffer, end) : std::to_string(value);
}

std::optional<double> numberValue(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text must be a number: "12x" yields nothing rather than 12.
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

std::string parentPath(const std::string& path) {
  // "a/b/c" gives "a/b". A top-level name gives the empty path, which stands for the root
  // throughout.
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Every component of a whole-drive listing's path must be a usable name.
bool isUsablePath(std::string_view path) {
  // Empty components are refused too, so "/a", "a/" and "a//b" fail along with "a/../b".
  if (path.empty()) return false;
  size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    auto component = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!ProviderContext::isUsableName(component)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string sweepVersion(const RemoteEntry& entry) {
  // Compared as text with the version stored by an earlier sweep. Any change to this format makes
  // stored versions differ, so the next sweep reports every known item once.
  return std::string(entry.isDir ? "d" : "f") + "|" + std::to_string(entry.size) + "|" +
         FileProviderItem::timeText(entry.modTime);
}

std::string formatted(const char* format, auto... arguments) {
  // Longer text is cut at 255 characters. Arguments go straight to snprintf, so they must be C
  // types that match the format, such as c_str() for a string.
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format, arguments...);
  return buffer;
}

// How a listing of a re-check or crawl ended.
enum class Listing { listed, notFound, authExpired, failed };

Listing classify(std::exception_ptr error) {
  // Rethrowing is the way to look inside an exception_ptr. An engine error that is neither of the
  // two kinds, and any other exception, ends as failed.
  try {
    std::rethrow_exception(error);
  } catch (const RcloneError& rclone) {
    if (rclone.isNotFound()) return Listing::notFound;
    if (rclone.isAuthExpired()) return Listing::authExpired;
  } catch (...) {
  }
  return Listing::failed;
}

Listing listFolder(const RemoteFS& fs, const std::string& folder, std::vector<RemoteEntry>& entries,
                   std::stop_token stop) {
  // Turns exceptions into an outcome so that callers can decide folder by folder. `entries` is
  // assigned on success alone.
  try {
    entries = fs.list(folder, stop);
    return Listing::listed;
  } catch (...) {
    return classify(std::current_exception());
  }
}

void postSignInRejected() {
  // Failing to tell the application must not end the re-check that noticed the rejected sign-in,
  // so the error is logged and dropped.
  try {
    platform::DistributedNotificationCenter::defaultCenter()->post(signInRejectedNotification);
  } catch (const std::exception& error) {
    enumeratorLog().error(std::string("Could not tell the application about the rejected "
                                      "sign-in: ") +
                          error.what());
  }
}

}  // namespace

const platform::Logger& enumeratorLog() {
  static const platform::Logger instance("app.tarnwick", "enumerate");
  return instance;
}

// --- The context and its items

ProviderContext::ProviderContext(Connection connection, Options options)
    : fs{connection.id, trimmedSlashes(connection.rootPath),
         options.daemon ? options.daemon : RcloneDaemon::shared().shared_from_this()},
      index(connection.id),
      rootName(connection.displayName),
      connection(std::move(connection)),
      linkKind_(Links::kind(this->connection)),
      hasWebApp_(Links::webAppNames().contains(this->connection.backend)),
      clock_(options.clock ? options.clock : platform::Clock::system()) {
  // Counts the root as listed from the start, which puts it into the first tier of dueFolders
  // before anyone has opened it.
  markListed("");
}

ProviderContext::~ProviderContext() {
  std::lock_guard guard(sweepTaskLock_);
  if (!sweepTask_.joinable()) return;
  // The sweep's thread uses this object, so it is asked to stop and waited for before the members
  // go away. If the object is destroyed on that very thread, joining would mean waiting for
  // itself, hence the detach.
  sweepTask_.request_stop();
  if (sweepTask_.get_id() == std::this_thread::get_id())
    sweepTask_.detach();
  else
    sweepTask_.join();
}

void ProviderContext::setOnChanges(std::function<void()> callback) {
  std::lock_guard guard(onChangesLock_);
  onChanges_ = std::move(callback);
}

void ProviderContext::callOnChanges() {
  std::function<void()> callback;
  {
    std::lock_guard guard(onChangesLock_);
    // Copied under the lock and called outside it, so the callback may itself call setOnChanges
    // without a deadlock.
    callback = onChanges_;
  }
  if (callback) callback();
}

void ProviderContext::writeStarted() {
  std::lock_guard guard(lock);
  // Must be matched by one writeEnded, also when the write fails; otherwise writesRunning stays
  // above zero and the passes stop listing.
  ++writesRunning;
}

void ProviderContext::writeEnded() {
  std::lock_guard guard(lock);
  // Both counters change in one holding of the lock, so writesQuietSince can't see a moment when
  // the write is neither running nor finished.
  --writesRunning;
  ++writesFinished;
}

std::int64_t ProviderContext::writeMark() {
  // Taken before a listing starts and handed to writesQuietSince or makeItems afterwards.
  std::lock_guard guard(lock);
  return writesFinished;
}

bool ProviderContext::writesQuietSince(std::int64_t mark) {
  std::lock_guard guard(lock);
  // Both tests are needed. With a mark of 5, a write that started and ended during the listing
  // leaves none running but raises the count to 6; one still running leaves the count at 5.
  return writesRunning == 0 && writesFinished == mark;
}

bool ProviderContext::isUsableName(std::string_view name) {
  // A "/" would split the name into two path components and a NUL would end it early in C
  // interfaces; "." and ".." already mean folders.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::shared_ptr<const FileProviderItem> ProviderContext::item(const std::string& path,
                                                              std::stop_token stop) {
  // Asks the remote rather than the index, so the answer is current at the price of an engine
  // call.
  auto entry = fs.stat(path, stop);
  if (!entry) throw platform::FileProviderError(platform::FileProviderError::noSuchItem);
  return makeItem(*entry);
}

std::shared_ptr<const FileProviderItem> ProviderContext::makeItemWith(RemoteEntry entry,
                                                                      std::string identifier,
                                                                      std::string parent) {
  // An item without a remote date gets the one the index notes for it, so its date doesn't depend
  // on the moment of the listing. The index's lock is taken per item, which is why takeListing and
  // applySweep fill in dates beforehand.
  if (!entry.modTime && !entry.path.empty()) {
    std::lock_guard guard(index.lock());
    entry.modTime = index.noteSeen(entry.path);
  }
  return std::make_shared<const FileProviderItem>(
      std::move(entry), std::move(identifier), std::move(parent), rootName, linkKind_, hasWebApp_);
}

std::shared_ptr<const FileProviderItem> ProviderContext::makeItem(const RemoteEntry& entry) {
  // An item without a stored identifier would lose its identity at the next listing; the
  // index only fails here when its database does.
  auto parent = entry.path.empty() ? std::string(platform::rootContainerItemIdentifier)
                                   : index.identifier(parentPath(entry.path));
  // This can create an identifier for a path not yet in the index. Code that must not bring a
  // removed path back checks with isIndexed first.
  auto identifier = index.identifier(entry.path);
  if (!parent || !identifier)
    throw Error("The item index could not give “" + entry.name + "” an identifier.");
  return makeItemWith(entry, std::move(*identifier), std::move(*parent));
}

std::vector<RemoteEntry> ProviderContext::usableEntries(const std::vector<RemoteEntry>& entries,
                                                        const std::string& folder) {
  std::vector<RemoteEntry> usable;
  usable.reserve(entries.size());
  for (const auto& entry : entries)
    if (isUsableName(entry.name)) usable.push_back(entry);
  if (usable.size() == entries.size()) return usable;
  bool first = false;
  {
    std::lock_guard guard(lock);
    // The insertion succeeds once per folder, so a folder that is listed again and again logs its
    // odd names a single time.
    first = oddNameFolders_.insert(folder).second;
  }
  if (first)
    enumeratorLog().error(formatted("%zu names in “%s” cannot be local file names; left out",
                                    entries.size() - usable.size(), folder.c_str()));
  return usable;
}

// Brings a folder's listing into the index and makes its items. If a write ran since the mark
// `since`, a `whole` listing is refused with nothing, and the caller tries again later; otherwise
// the index is left as it is and items it doesn't know are skipped. Without a mark the listing
// counts as quiet. `known` and `deleted` together turn on the removal of vanished children.
std::optional<std::vector<std::shared_ptr<const FileProviderItem>>> ProviderContext::takeListing(
    std::vector<RemoteEntry> entries, const std::string& folder, std::optional<std::int64_t> since,
    bool whole, const std::vector<ItemIndex::Child>* known,
    std::vector<platform::FileProviderItemIdentifier>* deleted) {
  std::vector<std::string> paths;
  paths.reserve(entries.size());
  for (const auto& entry : entries) paths.push_back(entry.path);

  std::optional<platform::Date> newest;
  auto consider = [&](platform::Date date) {
    if (!newest || date > *newest) newest = date;
  };
  std::unordered_map<std::string, std::string> identifiers;
  std::optional<std::string> parent;
  bool quiet = true;
  // A listing may be older than a write that ended while it ran: the write's change to the
  // index must stand. So the test and every change happen in one holding of the index's lock.
  {
    std::lock_guard guard(index.lock());
    // writesQuietSince takes `lock` while the index's lock is held. Taking them the other way
    // round anywhere would risk a deadlock.
    quiet = !since || writesQuietSince(*since);
    if (!quiet && whole) return std::nullopt;
    if (quiet) {
      if (known && deleted) removeVanished(*known, entries, *deleted);
      // Gives each listed path a row before the identifiers are read below, so a path still
      // missing then points to a database failure.
      index.insertAll(paths);
    }

    for (auto& entry : entries) {
      if (entry.modTime) {
        consider(*entry.modTime);
      } else if (entry.isDir) {
        // A folder without a date of its own counts with the newest date known from inside it. In
        // this way a new file's date climbs one level with each listing of a parent.
        auto found = index.rows("SELECT newest FROM dates WHERE path = ?", {entry.path});
        if (!found.empty())
          if (auto value = numberValue(found.front().first)) consider(platform::Date{*value});
      }
    }

    // One read of the folder's children gives every identifier the listing needs.
    std::string prefix = folder.empty() ? std::string() : folder + "/";
    // Selects by range: from "docs/" up to "docs/" followed by the highest Unicode character, so
    // everything under the folder falls between. The last value is the position just after the
    // prefix, 6 for "docs/", counted in characters and not bytes.
    for (auto& [path, identifier] : index.rows(ItemIndex::childRowsStatement,
                                               {prefix, prefix + "\xF4\x8F\xBF\xBF",
                                                std::to_string(sqliteCharacterCount(prefix) + 1)}))
      identifiers.emplace(std::move(path), std::move(identifier));

    if (folder.empty()) {
      parent = std::string(platform::rootContainerItemIdentifier);
    } else if (quiet) {
      parent = index.identifierLocked(folder);
    } else {
      // After a write the folder itself may be gone. It is only looked up here, because
      // identifierLocked could create an identifier and put the removed folder back.
      auto found = index.rows("SELECT id FROM items WHERE path = ?", {folder});
      if (found.empty() || found.front().first.empty())
        throw platform::FileProviderError(platform::FileProviderError::noSuchItem);
      parent = found.front().first;
    }
    if (!parent) throw Error("The item index could not give the folder an identifier.");

    for (auto& entry : entries)
      if (!entry.modTime && identifiers.contains(entry.path))
        entry.modTime = index.noteSeen(entry.path);
  }

  std::vector<std::shared_ptr<const FileProviderItem>> items;
  items.reserve(entries.size());
  for (auto& entry : entries) {
    auto found = identifiers.find(entry.path);
    if (found == identifiers.end()) {
      // Added by a quiet listing but not read back: the index's database failed.
      if (quiet) throw Error("The item index could not give “" + entry.name + "” an identifier.");
      continue;  // removed by a write while the listing ran
    }
    // Copied, not moved: a listing may name one path twice (an object beside a folder marker).
    items.push_back(makeItemWith(std::move(entry), found->second, *parent));
  }
  // Called after the block above has released the index's lock, which noteNewest takes itself.
  noteNewest(newest, folder);
  return items;
}

std::vector<platform::FileProviderItemPointer> ProviderContext::makeItems(
    const std::vector<RemoteEntry>& entries, const std::string& folder,
    std::optional<std::int64_t> since) {
  auto made = takeListing(usableEntries(entries, folder), folder, since, false);
  // With `whole` false takeListing always returns a list or throws, so the optional needs no
  // check.
  return {made->begin(), made->end()};
}

void ProviderContext::noteNewest(std::optional<platform::Date> date, const std::string& folder) {
  // The root carries no date, and an empty folder has none to offer.
  if (folder.empty() || !date) return;
  bool changed = false;
  {
    std::lock_guard guard(index.lock());
    changed = index.setNewest(folder, *date);
  }
  if (!changed) return;
  std::lock_guard guard(lock);
  // Queued for the next recheckFolders, which reports the folder so that its new date is shown.
  redated.insert(folder);
}

std::vector<platform::FileProviderItemPointer> ProviderContext::folderItems(
    const std::set<std::string>& paths) {
  std::vector<platform::FileProviderItemPointer> items;
  for (const auto& path : paths) {
    // Built from the path alone, without asking the remote. The date stays empty so that
    // makeItemWith takes it from the index.
    RemoteEntry entry;
    entry.path = path;
    entry.name = lastComponent(path);
    entry.size = 0;
    entry.isDir = true;
    items.push_back(makeItem(entry));
  }
  return items;
}

bool ProviderContext::isIndexed(const std::string& path) {
  std::lock_guard guard(index.lock());
  // A plain lookup, unlike index.identifier, so asking about a path doesn't add it.
  auto found = index.rows("SELECT id FROM items WHERE path = ?", {path});
  return !found.empty() && !found.front().first.empty();
}

void ProviderContext::markListed(const std::string& path) {
  index.markListed(path, clock_->now());
}

void ProviderContext::rememberListing(const std::string& folder,
                                      const std::vector<RemoteEntry>& entries) {
  JSON list = JSON::array();
  for (const auto& entry : entries) {
    JSON modified = entry.modTime ? JSON(entry.modTime->secondsSince1970) : JSON(nullptr);
    // A row is name, size, date and folder flag, such as ["a.txt",120,null,false]. The path is
    // left out because rememberedListing rebuilds it from folder and name; the order and the
    // length of four must match what is read there.
    list.push_back(JSON::array({entry.name, entry.size, modified, entry.isDir}));
  }
  std::lock_guard guard(index.lock());
  // The row replaces the folder's previous listing as a whole. A failure costs just the remembered
  // copy, so it is logged and not thrown.
  if (!index.execute("INSERT OR REPLACE INTO listings (folder, entries) VALUES (?, ?)",
                     {folder, list.dump()}))
    enumeratorLog().error("A folder’s listing can’t be kept in the index");
}

std::optional<std::vector<RemoteEntry>> ProviderContext::rememberedListing(
    const std::string& folder) {
  std::lock_guard guard(index.lock());
  auto found = index.rows("SELECT entries FROM listings WHERE folder = ?", {folder});
  // Nothing means that no listing was kept; an empty list means the folder was empty.
  if (found.empty()) return std::nullopt;
  auto list = platform::parseJSON(found.front().first);
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<RemoteEntry> entries;
  for (const auto& row : *list) {
    // A row of another shape is skipped on its own, so one bad row doesn't cost the rest of the
    // listing.
    if (!row.is_array() || row.size() != 4 || !row[0].is_string() || !row[1].is_number_integer() ||
        !row[3].is_boolean())
      continue;
    RemoteEntry entry;
    entry.name = row[0].get<std::string>();
    entry.path = folder.empty() ? entry.name : folder + "/" + entry.name;
    entry.size = std::max<std::int64_t>(0, row[1].get<std::int64_t>());
    if (row[2].is_number()) entry.modTime = platform::Date{row[2].get<double>()};
    entry.isDir = row[3].get<bool>();
    // An item removed since the listing was kept has no row any more and must not reappear from
    // the old copy.
    if (index.rows("SELECT id FROM items WHERE path = ?", {entry.path}).empty()) continue;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// --- Folder re-checks

ProviderContext::DueFolders ProviderContext::dueFolders() {
  // Queued folders come first, then those of the tiers. `taken` keeps a folder found both ways
  // from being listed twice.
  DueFolders due;
  std::set<std::string> taken;
  auto add = [&](const std::string& path) {
    if (taken.insert(path).second) due.folders.push_back(path);
  };

  for (auto path : index.takeChanged()) {
    // A changed path may not be in the index yet, so its nearest known ancestor is checked
    // instead: for "a/b/c" with only "a" known, "a" is used. The climb ends at the root at the
    // latest.
    while (!path.empty()) {
      std::lock_guard guard(index.lock());
      if (!index.rows("SELECT id FROM items WHERE path = ?", {path}).empty()) break;
      path = parentPath(path);
    }
    // Remembered separately because the queue has been emptied by now: recheckFolders must put
    // these back if it doesn't get to them.
    due.queued.insert(path);
    add(path);
  }

  auto now = clock_->now();
  // One second beyond now, because the upper bound is exclusive and a folder listed this instant
  // must still count.
  auto upper = now + 1;
  for (const auto& tier : tiers) {
    auto lower = tier.age ? now + -*tier.age : distantPast;
    std::vector<std::pair<std::string, std::string>> found;
    {
      std::lock_guard guard(index.lock());
      // Longest unchecked first, so the folders of a tier take turns when more are due than the
      // limit allows.
      found = index.rows(
          "SELECT path FROM folders WHERE listed >= ? AND listed < ? AND checked <= ? "
          "ORDER BY checked LIMIT ?",
          {numberText(lower.secondsSince1970), numberText(upper.secondsSince1970),
           numberText((now + -tier.interval).secondsSince1970), std::to_string(tier.count)});
    }
    for (const auto& row : found) add(row.first);
    // The windows join without overlap: the first covers the last 900 seconds, the second runs
    // from 28,800 to 900 seconds ago, the third takes everything before.
    upper = lower;
  }
  return due;
}

std::vector<std::string> ProviderContext::foldersDueForCheck() {
  return dueFolders().folders;
}

void ProviderContext::requeueChanged(const std::vector<std::string>& folders) {
  if (folders.empty()) return;
  std::lock_guard guard(index.lock());
  // One transaction for all folders. After the first failure the loop stops and no commit is made,
  // so the queue isn't left with half of them.
  ItemIndex::Transaction transaction(index, ItemIndex::Transaction::Mode::immediate);
  bool done = transaction.isOpen();
  for (const auto& folder : folders) {
    if (!done) break;
    // The folder may have been queued again in the meantime, and one entry is enough.
    done = index.execute("INSERT OR IGNORE INTO changed (path) VALUES (?)", {folder});
  }
  if (!done || !transaction.commit())
    enumeratorLog().error("Could not put changed folders back into the queue");
}

// The caller holds the index's lock and has made sure that no write ran during the listing;
// otherwise an item uploaded meanwhile could be taken for vanished. Just the direct children are
// reported as deleted, while deletePrefix clears what lies below them too.
void ProviderContext::removeVanished(const std::vector<ItemIndex::Child>& known,
                                     const std::vector<RemoteEntry>& listed,
                                     std::vector<platform::FileProviderItemIdentifier>& deleted) {
  std::unordered_set<std::string> present;
  present.reserve(listed.size());
  for (const auto& entry : listed) present.insert(entry.path);
  // Pointers into `known`, which outlives them, so the paths aren't copied.
  std::vector<const std::string*> vanished;
  for (const auto& child : known) {
    if (present.contains(child.path)) continue;
    deleted.push_back(child.identifier);
    vanished.push_back(&child.path);
  }
  if (vanished.empty()) return;
  ItemIndex::Transaction transaction(index);
  for (const auto* path : vanished) index.deletePrefix(*path);
  transaction.commit();
}

ProviderContext::Changes ProviderContext::recheckFolders(std::stop_token stop) {
  {
    std::lock_guard guard(lock);
    // One re-check at a time; a second caller gets an empty result at once instead of waiting.
    if (checking) return {};
    checking = true;
  }
  Changes result;
  std::vector<std::string> unprocessed;
  DueFolders due;
  // Declared outside the try block so that, after an exception or a break, the loop at the end can
  // put back the folder in hand and those after it.
  std::size_t next = 0;
  try {
    due = dueFolders();
    for (; next < due.folders.size(); ++next) {
      const auto& folder = due.folders[next];
      std::int64_t finishedBefore = 0;
      {
        std::lock_guard guard(lock);
        // A listing made during a write would be thrown away, so the pass ends here. Queued
        // folders not yet reached go back into the queue below.
        if (writesRunning > 0) break;
        finishedBefore = writesFinished;
      }
      // Read before the listing: comparing with children read afterwards could report a newly
      // added item as vanished.
      auto known = index.children(folder);
      std::vector<RemoteEntry> entries;
      auto outcome = listFolder(fs, folder, entries, stop);
      // An empty answer for a folder with known children may be a hiccup of the service;
      // one more listing decides.
      if (outcome == Listing::listed && entries.empty() && !known.empty())
        outcome = listFolder(fs, folder, entries, stop);
      if (outcome == Listing::notFound) {
        std::lock_guard guard(index.lock());
        // Ends the regular checks of this folder. Its removal isn't reported here; it shows when
        // the parent's listing lacks it.
        index.execute("DELETE FROM folders WHERE path = ?", {folder});
        continue;
      }
      if (outcome != Listing::listed) {
        if (outcome == Listing::authExpired) postSignInRejected();
        // The remaining folders would probably fail in the same way, so the pass stops. `next`
        // still points at this folder, so it is put back if it came from the queue.
        break;
      }
      auto taken = takeListing(usableEntries(entries, folder), folder, finishedBefore, true, &known,
                               &result.deleted);
      // Folders from the tiers need no requeue: markChecked wasn't reached, so they stay due by
      // their old check time.
      if (!taken) {
        // A write ran while the folder was listed: the listing may be older than it.
        if (due.queued.contains(folder)) unprocessed.push_back(folder);
        continue;
      }
      const auto& items = *taken;

      std::unordered_map<std::string, std::string> seen;
      seen.reserve(items.size());
      std::vector<std::string> contentVersions;
      contentVersions.reserve(items.size());
      // Versions are computed before `lock` is taken, which keeps the time other threads wait for
      // it short.
      for (const auto& item : items) {
        auto version = item->itemVersion();
        contentVersions.push_back(version ? version->contentVersion : std::string());
      }
      {
        std::lock_guard guard(lock);
        // Content versions from the previous check of this folder. On the first check there are
        // none, so every item is reported as updated.
        auto& previous = versions[folder];
        for (size_t i = 0; i < items.size(); ++i) {
          const auto& path = items[i]->entry.path;
          auto found = previous.find(path);
          if (found == previous.end() || found->second != contentVersions[i])
            result.updated.push_back(items[i]);
          seen.emplace(path, std::move(contentVersions[i]));
        }
        // Replaced as a whole, so vanished items drop out and would be reported as new if they
        // came back.
        previous = std::move(seen);
      }
      // Done last, so a folder whose processing threw is not counted as checked.
      index.markChecked(folder, clock_->now());
    }
  } catch (const std::exception& error) {
    enumeratorLog().error(std::string("Folder re-check stopped: ") + error.what());
  }
  for (; next < due.folders.size(); ++next)
    if (due.queued.contains(due.folders[next])) unprocessed.push_back(due.folders[next]);
  requeueChanged(unprocessed);

  std::set<std::string> moved;
  {
    std::lock_guard guard(lock);
    // Swapped out under the lock, so each redated folder is reported once and folders added from
    // now on wait for the next pass.
    moved.swap(redated);
  }
  std::set<std::string> indexed;
  // makeItem would create an identifier for a folder removed in the meantime and so bring it back;
  // such folders are left out.
  for (const auto& path : moved)
    if (isIndexed(path)) indexed.insert(path);
  try {
    auto folders = folderItems(indexed);
    result.updated.insert(result.updated.end(), folders.begin(), folders.end());
  } catch (const std::exception& error) {
    enumeratorLog().error(std::string("Could not report redated folders: ") + error.what());
  }
  std::lock_guard guard(lock);
  // Cleared at the very end, after leftovers are back in the queue, so the next re-check can find
  // them.
  checking = false;
  return result;
}

// Hands out pending changes in portions, deletions first. With a batch size of 100, 30 deletions
// and 200 updates, the first batch holds 30 and 70, and 130 updates remain. It takes no lock
// itself; the sweep adds to the same lists under `lock`, so the caller has to hold it.
ProviderContext::Changes ProviderContext::takeChanges(std::size_t batchSize) {
  // A size of zero would return empty batches for ever while changes are pending.
  batchSize = std::max<std::size_t>(batchSize, 1);
  Changes batch;
  auto deletions = std::min(batchSize, pendingDeleted.size());
  batch.deleted.assign(std::make_move_iterator(pendingDeleted.begin()),
                       std::make_move_iterator(pendingDeleted.begin() + deletions));
  pendingDeleted.erase(pendingDeleted.begin(), pendingDeleted.begin() + deletions);
  auto updates = std::min(batchSize - deletions, pendingUpdated.size());
  batch.updated.assign(std::make_move_iterator(pendingUpdated.begin()),
                       std::make_move_iterator(pendingUpdated.begin() + updates));
  pendingUpdated.erase(pendingUpdated.begin(), pendingUpdated.begin() + updates);
  return batch;
}

// --- Whole-drive sweep

double ProviderContext::sweepInterval() {
  auto alive = sharedDefaults().doubleValue(aliveKeyPrefix + connection.id);
  // A recent stamp under the alive key means that changes arrive as events, so the full sweep is
  // needed less often.
  if (clock_->now().secondsSince1970 - alive < aliveWindow) return sweepWhileAlive;
  long long items = 0;
  {
    std::lock_guard guard(index.lock());
    items = index.count();
  }
  // Each started thousand of items adds 4.32 seconds: 50,000 items give 50 × 86,400 / 20,000 = 216
  // seconds. Up to 6,000 items the result is below 30 and the lower bound applies.
  auto thousands = std::ceil(static_cast<double>(std::max(items, 1LL)) / 1000);
  return std::max(shortestSweep, thousands * 86'400 / 20'000);
}

// The caller holds `lock`, so test and claim are one step and two callers can't both start a
// sweep. Without an earlier sweep the distant past makes the first one due at once.
bool ProviderContext::beginSweep(double interval) {
  if (sweeping) return false;
  if (clock_->now() - lastSweep.value_or(distantPast) < interval) return false;
  sweeping = true;
  return true;
}

bool ProviderContext::scheduleSweep() {
  if (connection.backend != "s3") return false;
  // Computed before `lock` is taken, because it needs the index's lock, which must come first.
  auto interval = sweepInterval();
  {
    std::lock_guard guard(lock);
    if (!beginSweep(interval)) return false;
  }
  std::lock_guard guard(sweepTaskLock_);
  // The previous sweep has cleared `sweeping`; at most its report is still on its way.
  if (sweepTask_.joinable()) {
    // The change callback runs on the sweep's thread and may schedule the next sweep from there. A
    // thread can't join itself, so its handle is let go instead.
    if (sweepTask_.get_id() == std::this_thread::get_id())
      sweepTask_.detach();
    else
      sweepTask_.join();
  }
  // The thread works on this object through a plain pointer; the destructor's join keeps the
  // object alive long enough.
  sweepTask_ = std::jthread([this](std::stop_token stop) { sweepWholeDrive(stop); });
  return true;
}

void ProviderContext::waitForSweep() {
  std::lock_guard guard(sweepTaskLock_);
  // Does nothing when called from the sweep itself, for instance in the change callback, where
  // waiting would never end.
  if (sweepTask_.joinable() && sweepTask_.get_id() != std::this_thread::get_id()) sweepTask_.join();
}

ProviderContext::KnownItems ProviderContext::knownItems() {
  // For callers that don't hold the index's lock; applySweep, which does, uses the locked form.
  std::lock_guard guard(index.lock());
  return knownItemsLocked();
}

ProviderContext::KnownItems ProviderContext::knownItemsLocked() {
  KnownItems known;
  // Stepped row by row straight into the map, so a large table isn't held twice in memory. The
  // caller must hold the index's lock.
  auto statement = index.prepare("SELECT path, id FROM items", {});
  while (statement.step())
    known.emplace(statement.text(0).value_or(""), statement.text(1).value_or(""));
  return known;
}

void ProviderContext::sweepWholeDrive(std::stop_token stop) {
  Changes found;
  bool writing = false;
  std::int64_t finishedBefore = 0;
  {
    std::lock_guard guard(lock);
    writing = writesRunning > 0;
    finishedBefore = writesFinished;
  }
  // With a write running the listing would be rejected anyway, so the long engine call is skipped.
  if (!writing) {
    try {
      auto start = clock_->now();
      // Must come before the listing: applySweep treats known paths missing from the listing as
      // gone, which would be wrong for items added while it ran.
      auto known = knownItems();
      auto listing = fs.listRecursive(stop);
      found = applySweep(listing, known, finishedBefore, start);
    } catch (const std::exception& error) {
      // A failed listing says nothing about the drive; the next sweep tries again.
      enumeratorLog().debug(std::string("Whole drive not listed: ") + error.what());
      found = {};
    }
  }
  {
    std::lock_guard guard(lock);
    sweeping = false;
    // Set after a skipped or failed sweep as well, so the next attempt waits the full interval
    // instead of following at once.
    lastSweep = clock_->now();
  }
  if (found.empty()) return;
  {
    std::lock_guard guard(lock);
    // Appended, not assigned, since changes of an earlier sweep may still be waiting for
    // takeChanges.
    pendingUpdated.insert(pendingUpdated.end(), std::make_move_iterator(found.updated.begin()),
                          std::make_move_iterator(found.updated.end()));
    pendingDeleted.insert(pendingDeleted.end(), std::make_move_iterator(found.deleted.begin()),
                          std::make_move_iterator(found.deleted.end()));
  }
  // Called with no lock held, so the callback can collect the changes or schedule another sweep.
  callOnChanges();
}

ProviderContext::Changes ProviderContext::applySweep(const std::vector<RemoteEntry>& listing,
                                                     const KnownItems& known,
                                                     std::int64_t finishedBefore,
                                                     platform::Date start) {
  {
    std::lock_guard guard(lock);
    // An early way out that saves the comparison of a large listing. It proves nothing for later,
    // so the test is repeated below under the index's lock.
    if (writesRunning > 0 || writesFinished != finishedBefore) return {};
  }
  std::unordered_map<std::string, std::string> stored;
  {
    std::lock_guard guard(index.lock());
    // Versions saved by the last accepted sweep; empty means there is nothing to compare with yet.
    stored = index.versions();
  }

  std::vector<const RemoteEntry*> entries;
  entries.reserve(listing.size());
  std::vector<std::string> paths;
  paths.reserve(listing.size());
  for (const auto& entry : listing) {
    if (!isUsablePath(entry.path)) continue;
    entries.push_back(&entry);
    paths.push_back(entry.path);
  }
  if (entries.size() != listing.size())
    enumeratorLog().error(formatted("%zu paths of the whole drive cannot be local paths; left out",
                                    listing.size() - entries.size()));

  // Views into the listing's own strings, which the caller keeps alive, so a large drive's paths
  // aren't copied again.
  std::unordered_set<std::string_view> seen;
  seen.reserve(entries.size());
  std::unordered_map<std::string, std::optional<std::string>> toSave;
  std::vector<const RemoteEntry*> reported;
  for (const auto* entry : entries) {
    seen.insert(entry->path);
    auto version = sweepVersion(*entry);
    auto previous = stored.find(entry->path);
    bool unchanged = !stored.empty() && previous != stored.end() && previous->second == version;
    if (!unchanged) toSave.emplace(entry->path, std::move(version));
    bool wasKnown = known.contains(entry->path);
    // Unknown paths are always reported. Known ones are reported when their version differs or is
    // missing, except in a first sweep without stored versions: there they are just saved, or the
    // whole drive would be reported as changed.
    if (!(wasKnown && (stored.empty() || unchanged))) reported.push_back(entry);
  }
  for (const auto& [path, version] : stored)
    if (!seen.contains(path)) toSave.emplace(path, std::nullopt);

  // Only paths known before the listing can be gone. Their identifiers come from that
  // reading too: asking the index now would make a new one for a path whose folder was
  // removed a moment ago, and put the path back.
  std::vector<std::pair<std::string, std::string>> gone;
  for (const auto& [path, identifier] : known)
    if (!seen.contains(path)) gone.emplace_back(path, identifier);
  std::sort(gone.begin(), gone.end());

  Changes result;
  // What is reported: the entry with its date, identifier and parent's identifier.
  struct Report {
    RemoteEntry entry;
    std::string identifier;
    std::string parent;
  };
  // Gathered under the index's lock and turned into items after it is released, which keeps the
  // holding short.
  std::vector<Report> reports;
  reports.reserve(reported.size());
  // The listing may be older than a write that ended while it ran: the write's change to the
  // index must stand. So the test and every change happen in one holding of the index's lock.
  {
    std::lock_guard guard(index.lock());
    // Nothing has been written so far, stored versions included, so a rejected sweep loses no
    // change: the next one finds the same differences.
    if (!writesQuietSince(finishedBefore)) return {};
    index.insertAll(paths);
    paths = {};

    if (!reported.empty()) {
      // One read of the table gives the identifiers of everything to report.
      auto identifiers = knownItemsLocked();
      auto identifierOf = [&](const std::string& path) -> std::optional<std::string> {
        if (path.empty()) return std::string(platform::rootContainerItemIdentifier);
        auto found = identifiers.find(path);
        if (found != identifiers.end()) return found->second;
        // A path missing from the map, such as a parent folder that the listing didn't name, gets
        // its identifier here. The locked form is used because this code already holds the index's
        // lock.
        return index.identifierLocked(path);
      };
      for (const auto* entry : reported) {
        auto identifier = identifierOf(entry->path);
        auto parent = identifierOf(parentPath(entry->path));
        if (!identifier || !parent) continue;
        Report report{*entry, std::move(*identifier), std::move(*parent)};
        // Dated here in the same holding, so makeItemWith doesn't take the lock again for every
        // item.
        if (!report.entry.modTime) report.entry.modTime = index.noteSeen(report.entry.path);
        reports.push_back(std::move(report));
      }
    }

    if (!gone.empty()) {
      ItemIndex::Transaction transaction(index);
      const std::string* removedFolder = nullptr;
      for (const auto& [path, identifier] : gone) {
        // Each gone item is reported, including those under a removed folder; just the database
        // deletion is skipped for them.
        result.deleted.push_back(identifier);
        // Sorted, so everything under a removed path follows it and is already gone.
        bool under = removedFolder && path.size() > removedFolder->size() &&
                     path.compare(0, removedFolder->size(), *removedFolder) == 0 &&
                     path[removedFolder->size()] == '/';
        if (under) continue;
        index.deletePrefix(path);
        removedFolder = &path;
      }
      transaction.commit();
    }

    // Saved in the same holding as the index changes, so versions and items describe the same
    // listing.
    if (!toSave.empty()) index.saveVersions(toSave);
  }

  for (auto& report : reports)
    result.updated.push_back(makeItemWith(std::move(report.entry), std::move(report.identifier),
                                          std::move(report.parent)));

  enumeratorLog().info(formatted("Whole drive: %ld items in %.1f s, %ld changed, %ld gone",
                                 static_cast<long>(listing.size()), clock_->now() - start,
                                 static_cast<long>(result.updated.size()),
                                 static_cast<long>(result.deleted.size())));
  return result;
}

// --- Crawl for the desktop search

bool ProviderContext::beginCrawl() {
  // The caller holds `lock`. The pause is counted from the start of the previous pass, not its
  // end.
  if (crawling) return false;
  auto now = clock_->now();
  if (now - lastCrawl.value_or(distantPast) < crawlPause) return false;
  crawling = true;
  lastCrawl = now;
  return true;
}

ProviderContext::Changes ProviderContext::crawl(std::stop_token stop) {
  // Without the whole-drive search setting no crawl state is touched, so turning it on later
  // continues with the queue as it stands.
  if (!searchWholeDrives()) return {};
  {
    std::lock_guard guard(lock);
    if (!beginCrawl()) return {};
  }
  Changes result;
  try {
    auto paths = index.crawlPaths(crawlFoldersPerPass);
    if (paths.empty()) {
      // A crawl that never finished has no stamp and counts as finished in 1970, so the first one
      // starts right away.
      auto finished = numberValue(index.meta(crawlFinishedKey)).value_or(0);
      if (clock_->now().secondsSince1970 - finished > crawlRestart) {
        std::lock_guard guard(index.lock());
        // Queuing the root is enough to walk the whole tree, because each listed folder adds its
        // subfolders.
        index.enqueueCrawl({""});
        paths = {""};
      }
    }
    if (paths.empty()) {
      std::lock_guard guard(lock);
      // This early return bypasses the reset at the end; without it no crawl could ever start
      // again.
      crawling = false;
      return {};
    }

    for (const auto& folder : paths) {
      std::int64_t finishedBefore = 0;
      {
        std::lock_guard guard(lock);
        // A folder leaves the queue after it has been processed or found missing, so stopping here
        // loses nothing.
        if (writesRunning > 0) break;
        finishedBefore = writesFinished;
      }
      auto known = index.children(folder);
      std::vector<RemoteEntry> entries;
      auto outcome = listFolder(fs, folder, entries, stop);
      if (outcome == Listing::notFound) {
        std::lock_guard guard(index.lock());
        index.execute("DELETE FROM crawl WHERE path = ?", {folder});
        continue;
      }
      // The folder stays in the queue and a later pass tries it again.
      if (outcome != Listing::listed) break;
      // Kept in a variable because the subfolders are read from it after takeListing has been
      // given its own copy.
      auto usable = usableEntries(entries, folder);
      // A folder listed while a write ran stays queued.
      auto taken = takeListing(usable, folder, finishedBefore, true, &known, &result.deleted);
      if (!taken) continue;
      result.updated.insert(result.updated.end(), taken->begin(), taken->end());
      {
        std::lock_guard guard(index.lock());
        // Above the limit no subfolders are added, but this folder is still removed below, so the
        // queue empties and the crawl comes to an end.
        if (index.count() < crawlItemLimit) {
          std::vector<std::string> folders;
          for (const auto& entry : usable)
            if (entry.isDir) folders.push_back(entry.path);
          index.enqueueCrawl(folders);
        }
      }
      std::lock_guard guard(index.lock());
      // Subfolders are queued before their parent is removed. If the pass breaks off in between,
      // the parent is listed again instead of its subtree being lost.
      index.execute("DELETE FROM crawl WHERE path = ?", {folder});
    }
    // An empty queue means the walk is complete; the stamp starts the wait of crawlRestart
    // seconds.
    if (index.crawlPaths(1).empty())
      index.setMeta(crawlFinishedKey, numberText(clock_->now().secondsSince1970));
  } catch (const std::exception& error) {
    enumeratorLog().error(std::string("Crawl pass stopped: ") + error.what());
  }
  std::lock_guard guard(lock);
  // Reached after a caught error too, so a failed pass doesn't block later ones.
  crawling = false;
  return result;
}

}  // namespace tarnwick
