#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "FileProvider/FileProviderItem.h"
#include "FileProvider/ItemIndex.h"
#include "FileProvider/Links.h"
#include "Platform/FileProvider/FileProviderItemProtocol.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/Log.h"
#include "Shared/Connection.h"
#include "Shared/RcloneDaemon.h"
#include "Shared/RemoteEntry.h"
#include "Shared/RemoteFS.h"

namespace tarnwick {

// The log of the enumerators and of the background walks of a drive.
const platform::Logger& enumeratorLog();

// The state of one drive inside the drive host, shared by its extension and every enumerator
// the extension makes: the connection's engine file system and item index, the changes
// waiting to be reported to the system, and the bookkeeping of folder re-checks, of the
// whole-drive sweep of S3 drives and of the crawl for the desktop search.
//
// Two locks are involved: `lock` (this object's fields marked "guarded") and the index's
// own. `lock` may be taken briefly while the index's is held (to see whether one of the
// extension's writes ran before a walk changes the index), never the other way round, and
// neither is held while the engine or the system is waited for. Operations marked
// "blocking" talk to the engine and belong on a worker.
//
// Held by std::shared_ptr; the sweep's worker belongs to the context and is stopped and
// waited for when the context goes.
class ProviderContext {
 public:
  // What a re-check, a crawl pass or a sweep found: items to report as updated and the
  // identifiers of items to report as deleted.
  struct Changes {
    std::vector<platform::FileProviderItemPointer> updated;
    std::vector<platform::FileProviderItemIdentifier> deleted;
    bool empty() const { return updated.empty() && deleted.empty(); }
  };

  struct Options {
    // The engine client; the process's shared one when not given.
    std::shared_ptr<RcloneDaemon> daemon;
    // Every wait and every comparison of times (re-check tiers, sweep and crawl schedules,
    // folder stamps in the index) reads this clock; the system's when not given.
    std::shared_ptr<platform::Clock> clock;
  };

  // Opens the connection's item index and records the root as listed, so it takes part in
  // re-checks from the start.
  explicit ProviderContext(Connection connection, Options options = {});
  ~ProviderContext();
  ProviderContext(const ProviderContext&) = delete;
  ProviderContext& operator=(const ProviderContext&) = delete;

  // The engine file system: remote = the connection's id, root = its root path without
  // outer "/".
  const RemoteFS fs;
  ItemIndex index;
  // The root item's name: the connection's display name.
  const std::string rootName;
  const Connection connection;

  std::mutex lock;
  // --- Guarded by `lock`.
  // Waiting to be reported, oldest first.
  std::deque<platform::FileProviderItemPointer> pendingUpdated;
  std::deque<platform::FileProviderItemIdentifier> pendingDeleted;
  // Folders whose newest child date moved since the last re-check run reported them.
  std::set<std::string> redated;
  bool crawling = false;
  std::optional<platform::Date> lastCrawl;  // start of the latest crawl pass
  // The extension's create, modify and delete operations running now, and those ended since
  // the context was made. A listing taken while one ran or ended is never compared.
  std::int64_t writesRunning = 0;
  std::int64_t writesFinished = 0;
  bool checking = false;
  // Folder path → child path → content version at the folder's last comparison. In memory
  // only: the first comparison of a folder in a process reports all its children.
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> versions;
  bool sweeping = false;
  std::optional<platform::Date> lastSweep;  // end of the latest sweep
  // --- End of the guarded fields.

  // Signals the working set; set by the extension once, after creation. The sweep calls it
  // (without any lock held) when it found changes.
  void setOnChanges(std::function<void()> callback);

  // The write bookkeeping of the extension's create, modify and delete: call writeStarted
  // before the operation's task starts and writeEnded when it has ended, however it ended.
  // Both take `lock`.
  void writeStarted();
  void writeEnded();
  // Read before a listing: the writes ended so far. Takes `lock`.
  std::int64_t writeMark();
  // With the index's lock held: no write runs now and none ended since `mark`. A walk
  // changes the index only when this holds, in the same holding of the index's lock, so no
  // write's change can be undone by a listing taken before it. Takes `lock`.
  bool writesQuietSince(std::int64_t mark);

  const platform::Clock& clock() const { return *clock_; }

  // The item at a path, looked up on the remote. Blocking. Fails with the File Provider
  // error "no such item" when nothing is there; engine errors pass unchanged.
  std::shared_ptr<const FileProviderItem> item(const std::string& path, std::stop_token stop = {});

  // One item for an entry; an entry without a modification time gets its folder's newest
  // known child date, else the time its path was first seen. Gives the path an identifier
  // when it has none.
  std::shared_ptr<const FileProviderItem> makeItem(const RemoteEntry& entry);

  // The items of one folder listing, in the entries' order, and the folder's newest date
  // recorded. Entries whose names cannot name a local file are left out (and logged once for
  // the folder). With `since` (writeMark() read before the listing), when one of the
  // extension's writes ran or runs since then, the listing may hold paths a write has just
  // removed: only entries the index still holds are taken, and none is added. Fails with
  // "no such item" when a write removed the folder itself meanwhile.
  std::vector<platform::FileProviderItemPointer> makeItems(
      const std::vector<RemoteEntry>& entries, const std::string& folder,
      std::optional<std::int64_t> since = std::nullopt);

  // Records a folder's newest child date; when it moved, the folder joins `redated`.
  void noteNewest(std::optional<platform::Date> date, const std::string& folder);

  // One folder item per path (size 0, dated by its newest known child).
  std::vector<platform::FileProviderItemPointer> folderItems(const std::set<std::string>& paths);

  // Whether the items table holds the path.
  bool isIndexed(const std::string& path);

  // Records that the system listed the folder now (by this context's clock).
  void markListed(const std::string& path);

  // A folder's listing, kept in the index, and the last one kept: what the drive shows while
  // the remote can't be reached. Only entries whose paths the index still holds are given
  // back (an item deleted or moved since is not). Nothing for a folder never listed.
  void rememberListing(const std::string& folder, const std::vector<RemoteEntry>& entries);
  std::optional<std::vector<RemoteEntry>> rememberedListing(const std::string& folder);

  // The folders the next re-check lists: those queued as changed (each raised to the
  // nearest folder the index knows), then the tiers of recently, less recently and long ago
  // listed folders, each path once.
  std::vector<std::string> foldersDueForCheck();

  // One re-check run: lists the due folders again, compares each with the index and with
  // the versions last seen, and returns what changed. Blocking; never throws. A run that
  // finds another running returns nothing. Queued changed folders the run did not get to go
  // back into the queue.
  Changes recheckFolders(std::stop_token stop = {});

  // Removes and returns up to `batchSize` (at least 1) pending changes, deletions first.
  // The caller holds `lock`.
  Changes takeChanges(std::size_t batchSize);

  // --- Whole-drive sweep (S3 drives only).

  // Seconds between two sweeps: 1,800 while the application's S3 change listener reported
  // itself alive within the last 120 s, otherwise 4.32 s per started thousand items of the
  // index, at least 30 s.
  double sweepInterval();
  // Starts a sweep on the context's worker when one is due; returns at once. True when one
  // was started.
  bool scheduleSweep();
  // With `lock` held: when no sweep runs and `interval` has passed since the last one, marks
  // a sweep as running and answers true.
  bool beginSweep(double interval);
  // One sweep: the recursive listing of the whole drive compared with the index; findings go
  // to the pending changes and `onChanges` is called. Blocking; never throws. Clears
  // `sweeping` and stamps `lastSweep` however it ends.
  void sweepWholeDrive(std::stop_token stop = {});
  // The items table as path → identifier, read before a whole-drive listing starts.
  using KnownItems = std::unordered_map<std::string, std::string>;
  KnownItems knownItems();
  // Compares a whole-drive listing with the index and the stored versions. `known` is the
  // items table as it was before the listing began: only those paths can be gone, so one
  // added while the listing ran is never reported as deleted. Nothing when one of the
  // extension's writes ran or ended since `finishedBefore` was read. `start` is when the
  // listing began (for the log).
  Changes applySweep(const std::vector<RemoteEntry>& listing, const KnownItems& known,
                     std::int64_t finishedBefore, platform::Date start);
  // Waits until a sweep started by scheduleSweep has ended.
  void waitForSweep();

  // --- Crawl for the desktop search.

  // One crawl pass: up to four queued folders listed and every item in them reported.
  // Blocking; never throws.
  Changes crawl(std::stop_token stop = {});
  // With `lock` held: when no pass runs and 10 s have passed since the last one began,
  // marks a pass as running and stamps `lastCrawl`.
  bool beginCrawl();

  // Whether a remote name can name a local file: not empty, not "." or "..", no "/" or NUL.
  static bool isUsableName(std::string_view name);

 private:
  struct DueFolders {
    std::vector<std::string> folders;
    std::set<std::string> queued;  // those that came from the changed queue
  };
  DueFolders dueFolders();
  // Puts folders a run did not get to back into the changed queue.
  void requeueChanged(const std::vector<std::string>& folders);
  // Takes a folder listing of usable entries into the index, in one holding of its lock,
  // and makes its items. Children in `known` (read before the listing) that the listing
  // lacks leave the index, their identifiers appended to `deleted`. With `since`, when a
  // write ran or runs since that mark: nothing at all when `whole` (the folder is left to the
  // next run), else only the entries the index holds already.
  std::optional<std::vector<std::shared_ptr<const FileProviderItem>>> takeListing(
      std::vector<RemoteEntry> entries, const std::string& folder,
      std::optional<std::int64_t> since, bool whole,
      const std::vector<ItemIndex::Child>* known = nullptr,
      std::vector<platform::FileProviderItemIdentifier>* deleted = nullptr);
  KnownItems knownItemsLocked();
  std::shared_ptr<const FileProviderItem> makeItemWith(RemoteEntry entry, std::string identifier,
                                                       std::string parentIdentifier);
  // The entries of a folder listing whose names can name local files; the others are
  // logged once per folder.
  std::vector<RemoteEntry> usableEntries(const std::vector<RemoteEntry>& entries,
                                         const std::string& folder);
  // Removes children known before a listing that the listing no longer holds; their
  // identifiers are appended to `deleted`. The caller holds the index's lock.
  void removeVanished(const std::vector<ItemIndex::Child>& known,
                      const std::vector<RemoteEntry>& listed,
                      std::vector<platform::FileProviderItemIdentifier>& deleted);
  void callOnChanges();

  std::set<std::string> oddNameFolders_;  // guarded by `lock`
  Links::Kind linkKind_;
  bool hasWebApp_;
  std::shared_ptr<platform::Clock> clock_;
  std::mutex onChangesLock_;
  std::function<void()> onChanges_;
  std::mutex sweepTaskLock_;
  std::jthread sweepTask_;
};

}  // namespace tarnwick
