#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "DriveHost/ContentCache.h"
#include "DriveHost/DriveItems.h"
#include "DriveHost/DriveJournal.h"
#include "DriveHost/ExtensionClient.h"
#include "DriveHost/UploadProof.h"
#include "Platform/FileProvider/FileProviderDomain.h"

namespace tarnwick {

// One drive as a FUSE folder: answers the kernel's file-system calls from a tree of the
// provider's items and a content cache of their files, and hands local changes to the
// provider in the background.
//
// A program's save, new file, new folder, rename or delete completes here at once: the tree
// and the cache change, and the change is written to the journal. Workers then carry the
// journal's operations out through the provider, several at a time but never out of order
// where the order matters (an item's operations one after the other, a folder's create before
// what goes into it, a folder's move or delete and the changes inside it in the order made, a
// name's old owner before its new one), retrying while the remote can't be reached, also
// after a restart. What the remote refuses for good is kept aside and told.
class DriveFileSystem {
 public:
  struct Space {
    std::optional<int64_t> used;
    std::optional<int64_t> total;
  };
  struct Options {
    std::filesystem::path domainDirectory;  // the domain's own folder in the container
    int64_t cacheLimit = 10LL << 30;
    // How long the kernel may keep names and attributes; changes reported by the provider
    // are pushed out of its caches at once, so this only bounds what nobody reported.
    double attributeTimeout = 60;
    // The first pause before a failed change is tried again; it doubles up to the maximum.
    double retryDelay = 2;
    double maximumRetryDelay = 300;
    // Changes wait this long before they go, so that a file made and at once renamed over
    // another or deleted (a temporary file) never travels.
    double writeBackDelay = 1;
    // Changes carried out at the same time. Most are small files, whose time goes on waiting
    // for the remote's answers rather than on sending bytes.
    int concurrency = 8;
    // A change the remote keeps refusing access for is tried this often before it is kept
    // aside; one that fails for a reason the host can't tell is tried on, and after this many
    // tries the user hears why it doesn't go yet.
    int refusalAttempts = 5;
    // A read this far beyond what has arrived of a file fetches its part of the file on its
    // own, when the provider can read parts.
    int64_t readAheadLimit = 16 << 20;
    // Files of a folder read one after another (tar, cp -r, a backup): the next this many
    // files no larger than readAheadFileSize are fetched ahead, at the same time.
    int readAheadFiles = 8;
    int64_t readAheadFileSize = 1 << 20;
    // Used and total bytes of the storage; none when the drive can't say. Stops when the
    // token asks to.
    std::function<Space(std::stop_token)> space;
    // How long the drive's space as last asked stands before it is asked again. It is asked
    // in the background: the kernel's question is answered with what was known last.
    double spaceRefreshInterval = 30;
    // How long the first question of the drive's space waits for the remote's answer before
    // the drive's size is given as unknown; and how long, right after the start, while it is
    // not yet known whether the remote answers, a folder the provider listed before waits for
    // its listing before it shows that one.
    double quickAnswer = 2;
    // Asks the remote something small, only to learn whether it answers: returns when it did,
    // throws what the provider throws when it didn't (server unreachable, or a cancellation
    // when the token asks to stop). None: the drive's root is listed through the provider.
    std::function<void(std::stop_token)> probe;
    // While the remote can't be reached it is asked again after this long, the pause
    // doubling up to the maximum.
    double probeInterval = 2;
    double maximumProbeInterval = 30;
    // A wait on the remote that has heard nothing from it for this long has the remote asked
    // whether it is still there: a listing says nothing until it is whole, and a server that
    // went away says nothing at all. While the waits go on hearing nothing from a remote that
    // answers the question, it is asked again at pauses that double, up to eight times this.
    double stallTimeout = 1;
    // Told of every folder listing: where the folder shows and what it holds.
    std::function<void(const std::filesystem::path& folder,
                       const std::vector<platform::FileProviderItemPointer>& items)>
        onListed;
    // Tells the user what they must know: a change the remote refused for good.
    std::function<void(const std::string& title, const std::string& body)> notify;
    // What the journal writes through; the disk's own when none.
    std::shared_ptr<JournalFiles> journalFiles;
  };

  DriveFileSystem(platform::FileProviderDomain domain,
                  std::shared_ptr<platform::FileProviderReplicatedExtension> extension,
                  Options options);
  // Unmounts, stops the workers (what they were doing stays in the journal) and lets the
  // provider go.
  ~DriveFileSystem();
  DriveFileSystem(const DriveFileSystem&) = delete;
  DriveFileSystem& operator=(const DriveFileSystem&) = delete;

  // Mounts the drive at the folder and serves it on threads of its own. Throws when the
  // kernel refuses the mount.
  void mount(const std::filesystem::path& mountPoint);
  void unmount();
  const std::optional<std::filesystem::path>& mountPoint() const { return mountPoint_; }
  const platform::FileProviderDomain& domain() const { return domain_; }
  void setDomain(platform::FileProviderDomain domain) { domain_ = std::move(domain); }

  // The working set was signalled: its changes since the last anchor are applied.
  void applyWorkingSetChanges();
  // A container was signalled, or everything below an item is to be listed again.
  void relist(const platform::FileProviderItemIdentifier& identifier);

  // Local changes the remote does not have yet.
  size_t pendingChanges();
  // Files the kernel has open and not yet released (the release comes after the close).
  size_t openFiles();
  // Changes waiting for their next try go now; a remote that couldn't be reached is asked
  // again now.
  void retryNow();
  // Whether the drive knows the remote can't be reached now. It answers then from what it
  // holds, without waiting: folders show their last listing, the drive's space what was
  // known last, changes wait; and it asks the remote again in the background.
  bool remoteUnreachable() const;
  // Every wait for the provider ends now, and none starts: the host is about to stop.
  void stopWaiting();
  // The waits on the remote under way now (programs' requests, and the host's own listings).
  size_t waitsOnRemote();

  // What ends the waits of the kernel's request served on the calling thread: its caller
  // was interrupted or killed, or the drive goes away. The kernel's side sets it for each
  // request; elsewhere waits end only when the drive goes away.
  static void setRequestStop(std::optional<std::stop_token> stop);
  std::stop_token waitStop() const;
  std::stop_token stoppingToken() const { return stopping_.get_token(); }

  // One file the kernel has open.
  struct Handle {
    platform::FileProviderItemIdentifier identifier;  // follows the item to a new identifier
    ContentCache::CopyPointer copy;
    int fd = -1;
    bool writer = false;
    // Reads a side copy: past the kernel's page cache, which holds the item's own pages.
    bool direct = false;
    std::atomic<bool> dirty = false;      // written since the last flush; changed under mutex_
    std::atomic<bool> journaled = false;  // its writes since then are in the journal
    bool orphan = false;                  // its item was deleted here: what is written goes nowhere
    int error = 0;                        // a write failed so: nothing of this copy is uploaded
    // The item as last seen through this handle: an open file whose item is gone still
    // answers for itself.
    platform::FileProviderItemPointer item;
  };

  // The file-system calls, as the FUSE layer hands them on; each returns 0 or -errno.
  int getattr(const char* path, struct stat* info, Handle* handle);
  // The attributes of what is at the path, and the item it is.
  int lookup(const char* path, struct stat* info, platform::FileProviderItemIdentifier* identifier);
  // The item the handle reads and writes now (it follows the item to a new identifier).
  platform::FileProviderItemIdentifier identifierOf(Handle* handle);
  int readdir(const char* path,
              const std::function<bool(const std::string&, const struct stat&)>& add);
  // With `number`: the inode number of the file opened, as it was when it was opened.
  int open(const char* path, int flags, Handle** handle, bool* keepCache,
           uint64_t* number = nullptr);
  // One more handle on what the open handle `from` reads and writes: the same file, for an
  // open that names no path (a file whose name went away, opened through /proc/<pid>/fd).
  int reopen(Handle* from, int flags, Handle** handle);
  int create(const char* path, int flags, Handle** handle);
  int read(Handle* handle, char* buffer, size_t size, off_t offset);
  int write(Handle* handle, const char* buffer, size_t size, off_t offset);
  int flush(Handle* handle);
  // Each makes what the journal holds so far survive a crash of the machine; fsync also
  // the handle's copy.
  int fsync(Handle* handle);
  int fsyncdir();
  int release(Handle* handle);
  int truncate(const char* path, off_t size, Handle* handle);
  // Sets the file's modification date; it reaches the remote with the file's next upload.
  int setModified(const char* path, const timespec& modified, Handle* handle);
  int mkdir(const char* path);
  int unlink(const char* path);
  int rmdir(const char* path);
  int rename(const char* from, const char* to, unsigned flags);
  // Symbolic links are not kept on the remote.
  int symlink(const char* path);
  int statfs(struct statvfs* info);
  int handleFd(Handle* handle) const;
  // Waits until the handle's copy holds the bytes a read wants: 0; or -errno when they won't
  // come (-EINTR: the caller was interrupted; -EHOSTUNREACH: the remote can't be reached).
  int awaitBytes(Handle* handle, size_t size, off_t offset);
  double attributeTimeout() const { return options_.attributeTimeout; }

  // The kernel's side (DriveFileSystemFuse.cpp): the FUSE session and the inodes the kernel
  // holds.
  class Kernel;

 private:
  using Identifier = platform::FileProviderItemIdentifier;
  using Item = platform::FileProviderItemPointer;
  using Kind = DriveOperation::Kind;
  struct Node {
    Identifier parent;
    std::string name;
    Item item;
    bool folder = false;
    bool listed = false;
    bool remembered =
        false;           // listed from what the provider last listed: the remote was out of reach
    bool local = false;  // made here; its create has not landed
    bool madeHere = false;      // a folder this run made: nothing in it that it doesn't know
    bool goneRemotely = false;  // deleted on the remote while it held unsaved work
    int dirtyHandles = 0;       // handles with writes not yet flushed
    std::map<std::string, Identifier> children;
    std::string kernelVersion;  // the content version the kernel last read
    // A folder's date as set here: the engine can't set a folder's date on the remote, so it
    // is kept here and shown for as long as the host knows the folder.
    std::optional<timespec> modifiedHere;
    // A name the remote never gets (.DS_Store and the like), or in a folder so kept: the item
    // is kept on this computer only, for as long as the host runs.
    bool keptHere = false;
  };
  struct Operation {
    DriveOperation op;
    bool running = false;
    double notBefore = 0;  // seconds on the steady clock
    bool told = false;     // the user heard why it doesn't go yet (a full remote, say)
    // Cancelled by the user (the transfers window): it waits for the next change to its item,
    // or the next run.
    bool cancelled = false;
    // What it touches, as hashes of texts (see nextOperationLocked); follows `op`.
    size_t item = 0;
    size_t reads[2] = {0, 0};
    size_t names[2] = {0, 0};
    int readCount = 0;
    int nameCount = 0;
    // The folders above what it changes, up to the top (left out), as the tree placed them
    // when it was indexed; unknown when the tree didn't reach that far (after a restart).
    std::vector<size_t> above = {};
    bool aboveKnown = true;
    // A folder's move or delete: it takes everything inside along.
    bool shifts = false;
  };
  using Operations = std::list<Operation>;
  struct Resolved {
    Identifier identifier;
    Node node;
  };

  // --- The tree (DriveFileSystem.cpp); functions named "...Locked" want mutex_ held.
  // With `held`, it returns holding mutex_ there, so that what it found still stands: an item
  // made here goes by the remote's identifier from the moment its create lands.
  std::optional<Resolved> resolve(const std::string& path,
                                  std::unique_lock<std::mutex>* held = nullptr);
  // Lists the folder into the tree; without the remote, from what the provider listed last
  // (EHOSTUNREACH when it never did). Stops with the caller's request.
  void listFolder(const Identifier& identifier);
  // The folder's items from the provider: listed now, or, when the remote can't be reached,
  // as last listed (`remembered` set then).
  std::vector<Item> takeListing(const Identifier& identifier, std::stop_token stop,
                                bool& remembered);
  // Remembers an item deleted here: reports of it collected before the delete are ignored.
  void noteDeletedLocked(const Identifier& identifier);
  void insertItemLocked(const Item& item, std::vector<std::string>* stale);
  // The remote no longer has the item: it leaves the tree, unless work done here keeps it.
  void goneFromRemoteLocked(const Identifier& identifier, std::vector<std::string>* stale);
  // The item and everything under it leave the tree and the cache.
  void forgetNodeLocked(const Identifier& identifier);
  void detachLocked(const Identifier& identifier);
  void attachLocked(const Identifier& identifier, const Identifier& parent, const std::string& name,
                    std::vector<std::string>* stale);
  std::optional<std::string> pathOfLocked(const Identifier& identifier) const;
  void fillAttributesLocked(const Identifier& identifier, const Node& node,
                            struct stat* info) const;
  bool keepsLocalWorkLocked(const Identifier& identifier) const;
  // Whether a new item of that name in that folder is kept on this computer only.
  bool keptHereLocked(const Identifier& parent, const std::string& name, bool folder) const;
  // The folder at the path, with mutex_ held in `lock` from when it was found: 0, or -errno.
  int lockFolder(const std::string& path, std::unique_lock<std::mutex>& lock, Identifier& folder);
  // The steps of a rename (DriveFileSystemWrites.cpp). Each finds what it was handed as the
  // tree holds it when it takes the lock, or asks for the rename to look again.
  int renameOnce(const char* from, const char* to, unsigned flags);
  // A rename to another place, over an empty folder when `replaced`.
  int moveTo(const Resolved& source, const Identifier& parent, const std::string& name,
             const std::optional<Identifier>& replaced);
  // A save by rename: the new contents become a change of the file they replace.
  int saveByRename(const Resolved& source, const Identifier& parent, const std::string& name,
                   const Identifier& target);
  // A rename of a file between the remote's items and those kept on this computer only: it
  // leaves the one side and joins the other with its contents, over the file `replaced`.
  int moveAcross(const Resolved& source, const Identifier& parent, const std::string& name,
                 const std::optional<Resolved>& replaced);
  std::string versionLocked(const Identifier& identifier) const;
  // The kernel forgets what it knew of these paths.
  void invalidate(const std::vector<std::string>& paths);
  Handle* track(std::unique_ptr<Handle> handle);

  // --- Contents (DriveFileSystemReads.cpp; writes in DriveFileSystemWrites.cpp).
  // The file descriptor of a new handle on a copy.
  static int openCopy(const std::filesystem::path& path);
  // The copy a new handle of the item uses, downloaded first when needed.
  ContentCache::CopyPointer copyForOpening(const Identifier& identifier, bool writer,
                                           bool truncate);
  // Its steps: an emptied copy (an open that truncates); the copy already here, when it holds
  // what the opener should see (`side`: a copy beside the item's own is wanted); a copy that
  // fills as the bytes arrive (null when the size isn't known); one downloaded whole.
  ContentCache::CopyPointer emptiedCopy(const Identifier& identifier, bool writer);
  ContentCache::CopyPointer copyAtHandLocked(const Identifier& identifier, bool writer, bool& side);
  ContentCache::CopyPointer streamedCopy(const Identifier& identifier, bool writer, bool side);
  ContentCache::CopyPointer downloadedCopy(const Identifier& identifier, bool writer, bool side);
  // Makes sure the item has a copy of its own that local changes can go to.
  ContentCache::CopyPointer materialize(const Identifier& identifier);
  // One local change's records in the journal (DriveFileSystemWrites.cpp).
  struct Change;
  // The item's copy has changes: an upload is in the journal (unless its create carries
  // them) and its attributes come from the copy. Throws, having changed nothing, when the
  // journal can't hold it.
  void noteChangedLocked(const Identifier& identifier, const ContentCache::CopyPointer& copy);
  // The same for a change made through an open handle, which then counts as one with changes.
  void noteHandleChangedLocked(Handle* handle);
  // What noteChangedLocked does once the journal holds the change.
  void contentsChangedLocked(const Identifier& identifier, const ContentCache::CopyPointer& copy);
  // What a delete leaves once the journal holds it: the item is gone from the tree.
  void deletedLocked(const Identifier& identifier);
  int failedWrite(Handle* handle, int error);
  // Changes the open file's copy through `change` (given its descriptor; 0 or -errno) once the
  // whole copy is there, and notes the change as the handle's.
  int changeThroughHandle(Handle* handle, const std::function<int(int fd)>& change);
  // Starts filling the copy from the provider's stream, from `offset` (`length` bytes, or
  // to the end), on a thread of its own.
  void startFill(const Identifier& identifier, const ContentCache::CopyPointer& copy,
                 int64_t offset, std::optional<int64_t> length);
  // Waits until the whole copy is there, before it is written: 0; or -errno as awaitBytes.
  int awaitWhole(const ContentCache::CopyPointer& copy, std::stop_token stop);
  // The item was opened to be read: when it follows the file of its folder opened before it,
  // the files after it are fetched ahead.
  void readAheadLocked(const Identifier& identifier);

  // --- Whether the remote answers (DriveFileSystem.cpp).
  enum class Reach { unknown, reachable, unreachable };
  // A call to the provider came back: the remote answered, or it couldn't be reached.
  void noteReachable();
  void noteUnreachable();
  // The remote was heard from: an answer came, or bytes arrived.
  void heard();
  // Takes an outcome's error: notes an unreachable remote; others say nothing of it.
  void noteFailure(std::exception_ptr error);
  // A call failed in a way that may be the remote gone (it couldn't be reached, a connection
  // was lost): the remote is asked now, and the answer awaited, so one failure alone never
  // takes the drive off its remote. Whether the remote was found unreachable.
  bool unreachableOnAsking(std::exception_ptr error, std::stop_token stop);
  // The remote is asked again soon, whatever is known of it now.
  void probeSoon();
  // Stops when the remote is found unreachable: a wait for it then ends.
  std::stop_token unreachableToken();
  void probeLoop(std::stop_token stop);
  // Whether the remote answered the probe; notes what it found.
  bool probeOnce(std::stop_token stop);
  void markReachableLocked(Reach was);
  // One wait on the remote under way, for as long as it lives: counted (one that hears nothing
  // from the remote for a while has the remote asked whether it is there), and ended by its
  // caller's stop or by the remote being found unreachable.
  class RemoteWait {
   public:
    RemoteWait(DriveFileSystem& fileSystem, std::stop_token stop);
    ~RemoteWait();
    RemoteWait(const RemoteWait&) = delete;
    RemoteWait& operator=(const RemoteWait&) = delete;
    std::stop_token token() const { return cut_.get_token(); }
    // Why a wait that ended without what it waited for did: -EINTR when its caller stopped,
    // -EHOSTUNREACH when the remote can't be reached, else `otherwise`.
    int failure(int otherwise) const;

   private:
    struct Cut {
      std::stop_source source;
      void operator()() { source.request_stop(); }
    };
    DriveFileSystem& fileSystem_;
    std::stop_token caller_;
    std::stop_source cut_;
    std::multiset<double>::iterator entry_;
    std::optional<std::stop_callback<Cut>> byCaller_;
    std::optional<std::stop_callback<Cut>> byReach_;
  };

  // --- The journal's operations (DriveOperations.cpp).
  void loadJournal();
  uint64_t addOperationLocked(DriveOperation op);
  // After `op` changed: written to the journal, its wait starts again.
  void updateOperationLocked(Operation& operation);
  void finishOperationLocked(Operations::iterator operation);
  // The same once the journal holds them.
  void enlistLocked(const DriveOperation& op);
  void requeueLocked(Operation& operation);
  void forgetOperationLocked(Operations::iterator operation);
  void dropOperationsLocked(const Identifier& identifier);
  Operation* pendingOperationLocked(const Identifier& identifier, Kind kind);
  bool hasOperationsLocked(const Identifier& identifier) const;
  // Keeps byItem_ and the hashes of an operation in step with what it names.
  void indexLocked(Operations::iterator operation);
  void unindexLocked(Operations::iterator operation);
  // Records the folders above what the operation changes, as the tree has them now.
  void traceAboveLocked(Operation& operation);
  Operations::iterator findOperationLocked(uint64_t sequence);
  void notifyIfDueLocked(const Identifier& identifier);
  void placeLocalLocked(const DriveOperation& op);
  Operations::iterator nextOperationLocked(double now, double& wake);
  // A create or move into a folder whose own create comes after it.
  bool awaitsLaterCreateLocked(const DriveOperation& op) const;
  // A new change to the item lets the changes the user cancelled go again.
  void resumeCancelledLocked(const Identifier& identifier);
  void work(std::stop_token stop);
  void carryOut(DriveOperation op, std::stop_token stop);
  // The operation's kinds, each carried out; `stale` gathers the paths the kernel forgets.
  void makeRemotely(DriveOperation op, std::stop_token stop, std::vector<std::string>& stale);
  void uploadRemotely(const DriveOperation& op, std::stop_token stop,
                      std::vector<std::string>& stale);
  void moveRemotely(const DriveOperation& op, std::stop_token stop,
                    std::vector<std::string>& stale);
  void removeRemotely(const DriveOperation& op, std::stop_token stop,
                      std::vector<std::string>& stale);
  // A new item on the remote, made in `parent` under `name` (or at the top of the drive when
  // that folder is gone there); a name taken there gets the remote's free name beside it.
  Item createRemotely(const DriveOperation& op, const std::filesystem::path& contents,
                      const Identifier& parent, const std::string& name, std::stop_token stop);
  // A new item landed under another name than it has here: it takes its name (made by a
  // rename here), or goes beside the item that took the name first as a conflict copy.
  void settleNameLocked(const DriveOperation& op, const Item& item,
                        std::vector<std::string>& stale);

  // Notes in the journal what a try is about to send.
  void noteSendingLocked(Operation& operation, const UploadProof::Sending& sending);
  // Moves whatever the remote holds under the name in the folder, other than `keep`, to a
  // conflict name beside it, and tells the user; none when nothing else is there.
  Item asideRemotely(const Identifier& parent, const std::string& name, const Identifier& keep,
                     std::stop_token stop, std::vector<std::string>& stale);
  // The item's pending change of that kind that later changes may still go into: one no try
  // has sent yet.
  Operation* mergeableLocked(const Identifier& identifier, Kind kind);
  // Whether a change carrying contents of the item comes after `after`.
  bool laterContentsLocked(const Identifier& identifier, uint64_t after) const;
  // The item's changes after `after` begin from `version` (an upload landed), in the journal
  // too.
  void rebaseLocked(const Identifier& identifier, uint64_t after, const std::string& version);
  // A change failed: tried again later, or set aside for good.
  void failedLocked(const DriveOperation& op, std::exception_ptr error, int code, bool full,
                    std::stop_token stop);
  // Whether the remote says it has less room than the operation's contents take.
  bool lacksRoomFor(const DriveOperation& op, std::stop_token stop);
  void landedLocked(const Identifier& from, const Item& item, std::vector<std::string>* stale);
  void rekeyLocked(const Identifier& from, const Identifier& to);
  // An earlier try of the save landed unheard, as `remote` (proved by its hash): the item and
  // the changes after it follow from it. Whether this change still goes, to send what the copy
  // holds beyond that try (`more`); it then begins from what landed.
  bool tookEarlierTryLocked(const DriveOperation& op, const Item& remote,
                            const ContentCache::CopyPointer& copy, bool more,
                            std::vector<std::string>& stale);
  // A save landed beside the remote's file as `beside` (the remote moved on from the version
  // it began from): the item shows `remote` again, and the copy, its writers and the saves
  // still to go follow the new item.
  void keptBesideLocked(const DriveOperation& op, const Item& remote, const Item& beside,
                        const ContentCache::CopyPointer& copy, std::vector<std::string>& stale);
  void keepAsideLocked(const DriveOperation& op, const std::string& reason);
  void notifyWorkers();
  void notifyWorkersLocked();

  platform::FileProviderDomain domain_;
  ExtensionClient client_;
  UploadProof proof_{client_};
  Options options_;

  // Guards the tree, the operations, the cache, the journal and the handles.
  mutable std::mutex mutex_;
  std::unordered_map<Identifier, Node> nodes_;
  // Given out as attributes are made, so they may change under a const lookup.
  mutable drive::InodeNumbers inodeNumbers_;
  uint64_t generation_ = 0;  // counts changes to the tree that a listing may not show
  ContentCache cache_;
  DriveJournal journal_;
  Operations operations_;
  std::unordered_map<Identifier, std::vector<Operations::iterator>> byItem_;
  // Folder moves and deletes still to land: only while there are some does the order look
  // at what lies above each operation.
  size_t pendingShifts_ = 0;
  // Folders made here whose create has landed since, hashed: from the identifier made here
  // to the remote's. What lies above an operation may still name the first.
  std::unordered_map<size_t, size_t> landedFolders_;
  std::set<Handle*> handles_;  // handles the kernel has not released yet
  std::vector<std::pair<std::string, std::string>> notices_;  // for the user, title and body
  std::map<Identifier, std::shared_ptr<std::mutex>> materializing_;
  // For each folder, the name of the file opened there last; and the fills fetching ahead.
  std::unordered_map<Identifier, std::string> lastOpened_;
  std::vector<std::shared_ptr<CopyFill>> readAheads_;
  std::mutex materializeMutex_;
  std::condition_variable_any workToDo_;
  uint64_t wakes_ = 0;  // counts the reasons to look for work again
  // When the last worker to fall asleep wakes by itself; new work due earlier wakes one.
  double earliestWake_ = 0;
  std::vector<std::jthread> workers_;

  std::mutex changesMutex_;
  std::optional<platform::FileProviderSyncAnchor> anchor_;

  // Items deleted here, with the content version they had.
  std::unordered_map<Identifier, std::string> deletedHere_;

  std::mutex spaceMutex_;
  std::condition_variable_any spaceAnswered_;
  std::optional<Space> space_;
  double spaceTakenAt_ = -1e9;
  bool spaceAsking_ = false;
  std::thread spaceThread_;

  struct KernelDeleter {
    void operator()(Kernel* kernel) const;
  };
  static std::unique_ptr<Kernel, KernelDeleter> makeKernel(DriveFileSystem& fileSystem);
  std::unique_ptr<Kernel, KernelDeleter> kernel_;

  // Every wait for the provider ends when this stops: the drive goes away.
  std::stop_source stopping_;
  // Whether the remote answers; changed under reachMutex_, read anywhere.
  std::atomic<Reach> reach_ = Reach::unknown;
  std::mutex reachMutex_;
  std::condition_variable_any reachChanged_;
  std::stop_source becameUnreachable_;  // renewed each time the remote answers again
  bool probeNow_ = false;
  // Under reachMutex_: when each wait on the remote under way began (steady clock), probes
  // begun and ended, and a count of what the prober looks at again when it changes.
  std::multiset<double> waitStarts_;
  uint64_t probesBegun_ = 0;
  uint64_t probesEnded_ = 0;
  uint64_t reachEvents_ = 0;
  // When the remote was last heard from (steady clock).
  std::atomic<double> lastHeard_ = 0;
  std::jthread prober_;
  std::optional<std::filesystem::path> mountPoint_;
  // Shown as the date of items that have none of their own, such as the drive's root.
  double mountedAt_ = 0;
  std::thread loop_;
  // The threads filling copies; each says when it is done, so the list can be pruned.
  struct FillThread {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex fillsMutex_;
  std::list<FillThread> fills_;
};

}  // namespace tarnwick
