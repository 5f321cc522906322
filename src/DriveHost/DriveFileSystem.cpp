#define FUSE_USE_VERSION 312
#include "DriveHost/DriveFileSystem.h"

#include <fcntl.h>
#include <fuse.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "DriveHost/DriveErrors.h"
#include "DriveHost/DriveItems.h"
#include "FileProvider/ContentStreaming.h"
#include "FileProvider/FileProviderExtension.h"
#include "Platform/FileProviderBasicItem.h"
#include "Platform/FileProviderError.h"
#include "Platform/Log.h"
#include "Platform/Text.h"
#include "Platform/UUID.h"
#include "Platform/UniformType.h"
#include "Platform/UserNotifications.h"

namespace tarnwick {

using namespace platform;
using namespace drive;

namespace {

const Logger& hostLog() {
  static const Logger log("app.tarnwick", "host");
  return log;
}

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::pair<std::string, std::string> splitParent(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {"/", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

timespec timespecOf(double seconds) {
  timespec value{};
  value.tv_sec = static_cast<time_t>(seconds);
  value.tv_nsec = static_cast<long>((seconds - static_cast<double>(value.tv_sec)) * 1e9);
  if (value.tv_nsec < 0) value.tv_nsec = 0;
  return value;
}

// Why a new name can't be made: 0 when it can. A name that isn't UTF-8 can never reach the
// remote (the engine speaks JSON), so the program making it hears so at once.
int refusedName(const std::string& name) {
  if (!isLocalName(name)) return EINVAL;
  if (!isValidUTF8(name)) return EILSEQ;
  return 0;
}

DriveFileSystem* self() {
  return static_cast<DriveFileSystem*>(fuse_get_context()->private_data);
}

DriveFileSystem::Handle* handleOf(fuse_file_info* fi) {
  return fi ? reinterpret_cast<DriveFileSystem::Handle*>(fi->fh) : nullptr;
}

int openCopy(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "A copy can’t be opened");
  return fd;
}

void postNotice(const std::string& title, const std::string& body) {
  try {
    auto center = UserNotificationCenter::current();
    center->requestAuthorization(UserNotificationCenter::alertOption,
                                 [center, title, body](bool granted, std::exception_ptr error) {
                                   if (granted && !error)
                                     center->add({"app.tarnwick.drive." + makeUUID(), title, body});
                                 });
  } catch (...) {
    // The log has it too.
  }
}

}  // namespace

DriveFileSystem::DriveFileSystem(FileProviderDomain domain,
                                 std::shared_ptr<FileProviderReplicatedExtension> extension,
                                 Options options)
    : domain_(std::move(domain)),
      client_(std::move(extension)),
      options_(std::move(options)),
      cache_(options_.domainDirectory, options_.cacheLimit),
      journal_(options_.domainDirectory) {
  if (!options_.notify) options_.notify = postNotice;
  Node root;
  root.parent = rootIdentifier();
  root.folder = true;
  nodes_.emplace(rootIdentifier(), std::move(root));
  loadJournal();
  // What the journal's reading had to tell (saves kept aside).
  std::vector<std::pair<std::string, std::string>> notices;
  {
    std::lock_guard lock(mutex_);
    notices.swap(notices_);
  }
  for (const auto& [title, body] : notices) options_.notify(title, body);
  for (int i = 0; i < std::max(1, options_.concurrency); ++i)
    workers_.emplace_back([this](std::stop_token stop) { work(stop); });
}

DriveFileSystem::~DriveFileSystem() {
  for (auto& worker : workers_) worker.request_stop();
  workToDo_.notify_all();
  workers_.clear();  // joins; a change under way is cancelled and stays in the journal
  {
    std::lock_guard lock(fillsMutex_);
    for (auto& fill : fills_) fill.thread.request_stop();
  }
  fills_.clear();
  unmount();
  {
    // What the next run may serve without the remote.
    std::lock_guard lock(mutex_);
    cache_.saveKept();
  }
  {
    std::unique_lock lock(spaceMutex_);
    spaceAnswered_.wait(lock, [&] { return !spaceAsking_; });
  }
  if (spaceThread_.joinable()) spaceThread_.join();
  client_.extension().invalidate();
}

int DriveFileSystem::handleFd(Handle* handle) const {
  return handle->fd;
}

DriveFileSystem::Handle* DriveFileSystem::track(std::unique_ptr<Handle> handle) {
  // With mutex_ held.
  return *handles_.insert(handle.release()).first;
}

void DriveFileSystem::invalidate(const std::vector<std::string>& paths) {
  if (!fuse_) return;
  for (const auto& path : paths) fuse_invalidate_path(fuse_, path.c_str());
}

// MARK: - The tree

std::optional<DriveFileSystem::Resolved> DriveFileSystem::resolve(const std::string& path) {
  auto parts = components(path);
  // Each round lists at most one folder; a path is at most this deep.
  for (size_t round = 0; round <= parts.size() + 8; ++round) {
    Identifier toList;
    {
      std::lock_guard lock(mutex_);
      Identifier current = rootIdentifier();
      bool complete = true;
      for (const auto& part : parts) {
        const auto& node = nodes_.at(current);
        if (!node.folder) throw std::system_error(ENOTDIR, std::system_category());
        if (!node.listed) {
          toList = current;
          complete = false;
          break;
        }
        auto child = node.children.find(part);
        if (child == node.children.end()) return std::nullopt;
        current = child->second;
      }
      if (complete) return Resolved{current, nodes_.at(current)};
    }
    listFolder(toList);
  }
  throw std::system_error(EIO, std::system_category());
}

std::optional<std::string> DriveFileSystem::pathOfLocked(const Identifier& identifier) const {
  std::vector<const std::string*> names;
  Identifier current = identifier;
  for (size_t depth = 0; current != rootIdentifier(); ++depth) {
    auto found = nodes_.find(current);
    if (found == nodes_.end() || depth > 4096) return std::nullopt;
    names.push_back(&found->second.name);
    current = found->second.parent;
  }
  std::string path;
  for (auto name = names.rbegin(); name != names.rend(); ++name) path += "/" + **name;
  return path.empty() ? "/" : path;
}

void DriveFileSystem::detachLocked(const Identifier& identifier) {
  auto found = nodes_.find(identifier);
  if (found == nodes_.end()) return;
  auto parent = nodes_.find(found->second.parent);
  if (parent == nodes_.end()) return;
  auto entry = parent->second.children.find(found->second.name);
  if (entry != parent->second.children.end() && entry->second == identifier)
    parent->second.children.erase(entry);
}

void DriveFileSystem::attachLocked(const Identifier& identifier, const Identifier& parent,
                                   const std::string& name, std::vector<std::string>* stale) {
  auto& node = nodes_[identifier];
  if (stale && !node.name.empty())
    if (auto path = pathOfLocked(identifier)) stale->push_back(*path);
  detachLocked(identifier);
  node.parent = parent;
  node.name = name;
  auto folder = nodes_.find(parent);
  if (folder == nodes_.end()) return;
  folder->second.children[name] = identifier;
  if (stale)
    if (auto path = pathOfLocked(parent)) stale->push_back(*path);
}

std::string DriveFileSystem::versionLocked(const Identifier& identifier) const {
  auto found = nodes_.find(identifier);
  if (found == nodes_.end() || found->second.local || !found->second.item) return "";
  return versionOf(*found->second.item);
}

bool DriveFileSystem::keepsLocalWorkLocked(const Identifier& identifier) const {
  auto found = nodes_.find(identifier);
  if (found != nodes_.end() && found->second.dirtyHandles > 0) return true;
  if (hasOperationsLocked(identifier)) return true;
  auto copy = cache_.find(identifier);
  if (copy && (copy->changed || copy->writers > 0)) return true;
  if (found != nodes_.end())
    for (const auto& [name, child] : found->second.children)
      if (keepsLocalWorkLocked(child)) return true;
  return false;
}

void DriveFileSystem::forgetNodeLocked(const Identifier& identifier) {
  auto found = nodes_.find(identifier);
  if (found == nodes_.end() || identifier == rootIdentifier()) return;
  auto children = found->second.children;
  for (const auto& [name, child] : children) forgetNodeLocked(child);
  detachLocked(identifier);
  nodes_.erase(identifier);
  cache_.remove(identifier);
  cache_.removeSides(identifier);
}

void DriveFileSystem::removeNodeLocked(const Identifier& identifier,
                                       std::vector<std::string>* stale) {
  // The remote no longer has the item. What was saved here and has not reached the remote
  // stays: its upload makes the item again.
  auto found = nodes_.find(identifier);
  if (found == nodes_.end() || identifier == rootIdentifier()) return;
  auto children = found->second.children;
  for (const auto& [name, child] : children) removeNodeLocked(child, stale);
  found = nodes_.find(identifier);
  if (found == nodes_.end()) return;
  if (keepsLocalWorkLocked(identifier)) {
    found->second.goneRemotely = true;
    return;
  }
  if (stale)
    if (auto path = pathOfLocked(identifier)) stale->push_back(*path);
  forgetNodeLocked(identifier);
}

void DriveFileSystem::noteDeletedLocked(const Identifier& identifier) {
  auto found = nodes_.find(identifier);
  if (found == nodes_.end() || found->second.local || !found->second.item) return;
  // Bounded: a report this late of that many deletes is not to be expected.
  if (deletedHere_.size() >= 100'000) deletedHere_.clear();
  deletedHere_[identifier] = versionOf(*found->second.item);
}

void DriveFileSystem::insertItemLocked(const Item& item, std::vector<std::string>* stale) {
  auto id = item->itemIdentifier();
  if (id == rootIdentifier()) return;
  if (auto gone = deletedHere_.find(id); gone != deletedHere_.end()) {
    // Deleted here: a report of the version it had was collected before the delete. A later
    // version is the remote's own and shows.
    if (versionOf(*item) == gone->second) return;
    deletedHere_.erase(gone);
  }
  auto parentId = item->parentItemIdentifier();
  auto name = item->filename();
  auto existing = nodes_.find(id);
  auto parent = nodes_.find(parentId);
  bool placeable = isLocalName(name) && parent != nodes_.end() && parent->second.folder;
  // Where the journal's operations put an item, it stays until they have landed.
  bool placedHere = false;
  if (auto ops = byItem_.find(id); ops != byItem_.end())
    for (const auto& operation : ops->second)
      if (operation->op.kind != Kind::upload) placedHere = true;
  if (existing != nodes_.end()) {
    auto& node = existing->second;
    bool versionChanged = !node.item || versionOf(*node.item) != versionOf(*item);
    node.item = item;
    node.folder = isFolderItem(*item);
    node.goneRemotely = false;
    if (placedHere || node.local) return;
    if (!placeable) {
      removeNodeLocked(id, stale);
      return;
    }
    if (node.parent != parentId || node.name != name) {
      auto taken = parent->second.children.find(name);
      if (taken != parent->second.children.end() && taken->second != id) {
        if (keepsLocalWorkLocked(taken->second)) return;
        removeNodeLocked(taken->second, stale);
      }
      attachLocked(id, parentId, name, stale);
    } else if (versionChanged && stale) {
      if (auto path = pathOfLocked(id)) stale->push_back(*path);
    }
    return;
  }
  if (placedHere || !placeable || !parent->second.listed) return;
  auto taken = parent->second.children.find(name);
  if (taken != parent->second.children.end()) {
    // A local item holds the name until its own operations land.
    if (keepsLocalWorkLocked(taken->second) || nodes_.at(taken->second).local) return;
    removeNodeLocked(taken->second, stale);
  }
  auto& node = nodes_[id];
  node.item = item;
  node.folder = isFolderItem(*item);
  attachLocked(id, parentId, name, stale);
}

void DriveFileSystem::listFolder(const Identifier& identifier) {
  std::vector<Item> items;
  bool settled = false;
  for (int attempt = 0; attempt < 3 && !settled; ++attempt) {
    uint64_t generation;
    {
      std::lock_guard lock(mutex_);
      generation = generation_;
    }
    items = client_.list(identifier);
    std::lock_guard lock(mutex_);
    // A local change that landed while the listing ran may be missing from it.
    settled = generation_ == generation;
  }
  std::vector<std::string> stale;
  std::optional<std::filesystem::path> listedAt;
  {
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(identifier);
    if (found == nodes_.end() || !found->second.folder) return;
    // Where the journal's operations put items and what they took away, until they land.
    std::map<Identifier, std::pair<Identifier, std::string>> placed;
    std::set<Identifier> removed;
    for (const auto& operation : operations_) {
      const auto& op = operation.op;
      if (op.kind == Kind::create || op.kind == Kind::move) {
        placed[op.item] = {op.parent, op.name};
        removed.erase(op.item);
      } else if (op.kind == Kind::remove) {
        removed.insert(op.item);
        placed.erase(op.item);
      }
    }
    std::map<std::string, Identifier> fresh;
    for (const auto& item : items) {
      auto id = item->itemIdentifier();
      auto name = item->filename();
      if (id == rootIdentifier() || id == identifier) continue;
      if (!isLocalName(name)) {
        hostLog().notice("Not shown: an item whose name can’t be a local name, in " +
                         pathOfLocked(identifier).value_or("?"));
        continue;
      }
      auto& node = nodes_[id];
      node.item = item;
      node.folder = isFolderItem(*item);
      node.goneRemotely = false;
      if (removed.count(id) || placed.count(id) || fresh.count(name)) continue;
      fresh[name] = id;
      if (node.parent != identifier || node.name != name) {
        detachLocked(id);
        node.parent = identifier;
        node.name = name;
      }
    }
    for (const auto& [id, place] : placed) {
      if (place.first != identifier || !nodes_.count(id)) continue;
      fresh[place.second] = id;
      auto& node = nodes_.at(id);
      node.parent = identifier;
      node.name = place.second;
    }
    auto& folder = nodes_.at(identifier);
    std::vector<Identifier> gone;
    for (const auto& [name, id] : folder.children) {
      auto listed = fresh.find(name);
      if (listed != fresh.end() && listed->second == id) continue;
      if (removed.count(id)) continue;
      bool kept = !settled || keepsLocalWorkLocked(id) || (nodes_.count(id) && nodes_.at(id).local);
      if (kept && listed == fresh.end()) {
        fresh[name] = id;
        continue;
      }
      gone.push_back(id);
    }
    folder.children = std::move(fresh);
    folder.listed = true;
    if (options_.onListed && mountPoint_)
      if (auto path = pathOfLocked(identifier)) listedAt = *mountPoint_ / path->substr(1);
    for (const auto& id : gone) {
      auto node = nodes_.find(id);
      if (node == nodes_.end() || node->second.parent != identifier) continue;
      if (keepsLocalWorkLocked(id)) {
        node->second.goneRemotely = true;
        continue;
      }
      if (auto path = pathOfLocked(id)) stale.push_back(*path);
      forgetNodeLocked(id);
    }
  }
  invalidate(stale);
  if (listedAt) options_.onListed(*listedAt, items);
}

bool DriveFileSystem::listQuickly(const Identifier& identifier) {
  if (steadyNow() < remoteSlowUntil_.load()) return false;
  struct Answer {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::exception_ptr error;
  };
  auto answer = std::make_shared<Answer>();
  {
    // On a thread of its own, kept with the fills: the drive waits for it when it goes.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard threads(fillsMutex_);
    fills_.remove_if([](const FillThread& thread) { return thread.done->load(); });
    fills_.push_back(FillThread{std::jthread([this, identifier, answer, done] {
                                  std::exception_ptr error;
                                  try {
                                    listFolder(identifier);
                                  } catch (...) {
                                    error = std::current_exception();
                                  }
                                  {
                                    std::lock_guard lock(answer->mutex);
                                    answer->finished = true;
                                    answer->error = error;
                                  }
                                  answer->done.notify_all();
                                  *done = true;
                                }),
                                done});
  }
  std::unique_lock lock(answer->mutex);
  bool finished = answer->done.wait_for(lock, std::chrono::duration<double>(options_.quickAnswer),
                                        [&] { return answer->finished; });
  if (finished && !answer->error) return true;
  if (!finished) {
    // Slow or gone without saying so: for a while, renames go ahead without asking it.
    remoteSlowUntil_ = steadyNow() + 30;
    hostLog().notice("The remote doesn’t answer quickly; renames go ahead with what is known");
  } else if (errnoForError(answer->error) != EHOSTUNREACH) {
    hostLog().error("A folder can’t be listed: " + errorDescription(answer->error));
  }
  return false;
}

void DriveFileSystem::fillAttributesLocked(const Identifier& identifier, const Node& node,
                                           struct stat* info) const {
  std::memset(info, 0, sizeof(*info));
  FileProviderFileSystemFlags flags = node.item ? node.item->fileSystemFlags()
                                                : FileProviderFileSystemFlags::userReadable |
                                                      FileProviderFileSystemFlags::userWritable;
  mode_t mode = 0;
  if (flags.contains(FileProviderFileSystemFlags::userReadable)) mode |= 0444;
  if (flags.contains(FileProviderFileSystemFlags::userWritable)) mode |= 0200;
  if (node.folder) {
    info->st_mode = S_IFDIR | mode | 0111;
    info->st_nlink = 2;
    info->st_size = 4096;
  } else {
    if (flags.contains(FileProviderFileSystemFlags::userExecutable)) mode |= 0111;
    info->st_mode = S_IFREG | mode;
    info->st_nlink = 1;
    info->st_size = node.item ? node.item->documentSize().value_or(0) : 0;
  }
  double modified = mountedAt_;
  if (node.item)
    if (auto date = node.item->contentModificationDate()) modified = date->secondsSince1970;
  info->st_mtim = info->st_ctim = info->st_atim = timespecOf(modified);
  if (!node.folder) {
    // A copy with changes shows what it holds, unless the remote has moved on from the
    // version the changes began from: then the item shows the remote's, and the changes
    // go beside it when they are uploaded.
    auto copy = cache_.find(identifier);
    if (copy && copy->changed &&
        (node.local || node.goneRemotely || copy->version.empty() ||
         (node.item && copy->version == versionOf(*node.item)))) {
      struct stat local {};
      if (::stat(cache_.pathOf(*copy).c_str(), &local) == 0) {
        info->st_size = local.st_size;
        info->st_mtim = info->st_ctim = local.st_mtim;
      }
    } else if (copy && !copy->changed && node.item && copy->version == versionOf(*node.item)) {
      // Many stores keep dates to the second only. A copy of this very version whose date
      // agrees to the second holds the date as it was set here, to the nanosecond: shown, so
      // programs that compare dates (rsync, make) find the file unchanged.
      struct stat local {};
      if (::stat(cache_.pathOf(*copy).c_str(), &local) == 0 &&
          local.st_mtim.tv_sec == info->st_mtim.tv_sec)
        info->st_mtim = info->st_ctim = local.st_mtim;
    }
  }
  info->st_uid = ::getuid();
  info->st_gid = ::getgid();
  info->st_blksize = 65536;
  info->st_blocks = (info->st_size + 511) / 512;
}

// MARK: - Contents

ContentCache::CopyPointer DriveFileSystem::copyForOpening(const Identifier& identifier, bool writer,
                                                          bool truncate) {
  // One download per item at a time; other items don't wait for it.
  std::shared_ptr<std::mutex> itemMutex;
  {
    std::lock_guard lock(materializeMutex_);
    auto& slot = materializing_[identifier];
    if (!slot) slot = std::make_shared<std::mutex>();
    itemMutex = slot;
  }
  std::lock_guard materializing(*itemMutex);
  if (truncate) {
    // Emptied in place while still arriving, under a writer: the rest is not wanted any
    // more. Without a writer the copy makes way for an empty one, and its readers read on.
    ContentCache::CopyPointer own;
    {
      std::lock_guard lock(mutex_);
      own = cache_.find(identifier);
      if (own && own->writers == 0 && !own->changed) own = nullptr;
    }
    if (own && own->fill && !own->fill->hasEnded()) {
      own->fill->stop.request_stop();
      own->fill->waitEnded();
    }
  }
  struct Forget {
    DriveFileSystem& fs;
    const Identifier& identifier;
    std::shared_ptr<std::mutex>& mutex;
    ~Forget() {
      std::lock_guard lock(fs.materializeMutex_);
      auto found = fs.materializing_.find(identifier);
      if (found != fs.materializing_.end() && found->second == mutex && mutex.use_count() <= 2)
        fs.materializing_.erase(found);
    }
  } forget{*this, identifier, itemMutex};

  bool side = false;
  {
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(identifier);
    if (found == nodes_.end()) throw FileProviderError(FileProviderError::noSuchItem);
    const auto& node = found->second;
    auto remoteVersion = versionLocked(identifier);
    auto own = cache_.find(identifier);
    if (truncate) {
      if (own && !own->broken && (own->changed || own->writers > 0)) {
        // Emptied in place, as a local file is: whoever has it open sees it.
        if (::truncate(cache_.pathOf(*own).c_str(), 0) != 0)
          throw std::system_error(errno, std::system_category(), "A copy can’t be emptied");
        // Emptied, nothing of it is still to come.
        if (own->fill && !own->fill->isComplete()) own->fill->finish(true);
      } else {
        own = cache_.makeEmpty(identifier, remoteVersion, true);
      }
      cache_.opened(own, writer);
      return own;
    }
    // A copy whose bytes stopped arriving part way is no one's to read.
    auto broken = [](const ContentCache::CopyPointer& copy) {
      return copy && copy->fill && copy->fill->hasEnded() && !copy->fill->isComplete();
    };
    if (broken(own) && !own->changed) own = nullptr;
    if (own) {
      bool working = own->changed || own->writers > 0;
      bool movedOn = !node.local && !node.goneRemotely && !own->version.empty() &&
                     own->version != remoteVersion;
      if (node.local || node.goneRemotely || !movedOn || (working && writer)) {
        cache_.opened(own, writer);
        return own;
      }
      if (working) {
        // The remote moved on while this copy holds changes or a writer: whoever opens the
        // file now reads the remote's version, and the writer keeps its own.
        side = true;
        if (auto copy = cache_.findSide(identifier, remoteVersion); copy && !broken(copy)) {
          cache_.opened(copy, writer);
          return copy;
        }
      }
    }
  }
  if (dynamic_cast<ContentStreaming*>(&client_.extension())) {
    // The copy fills as the bytes arrive, and whoever opened it reads them as they come.
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(identifier);
    if (found == nodes_.end()) throw FileProviderError(FileProviderError::noSuchItem);
    auto size = found->second.item ? found->second.item->documentSize() : std::nullopt;
    if (size) {
      auto version = versionLocked(identifier);
      auto own = cache_.find(identifier);
      if (!side && own && (own->changed || own->writers > 0)) side = true;
      if (side)
        if (auto copy = cache_.findSide(identifier, version);
            copy && !(copy->fill && copy->fill->hasEnded() && !copy->fill->isComplete())) {
          cache_.opened(copy, writer);
          return copy;
        }
      // Clean copies make room for it first.
      cache_.makeRoom(*size);
      auto copy = cache_.makeEmpty(identifier, version, false, side);
      if (*size > 0) {
        copy->fill = std::make_shared<CopyFill>(*size);
        startFill(identifier, copy, 0, std::nullopt);
      }
      cache_.opened(copy, writer);
      cache_.evict();
      return copy;
    }
  }
  {
    // Clean copies make room for the download first.
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(identifier);
    if (found != nodes_.end() && found->second.item)
      cache_.makeRoom(found->second.item->documentSize().value_or(0));
  }
  auto [downloaded, item] = client_.fetch(identifier);
  std::lock_guard lock(mutex_);
  auto version = versionOf(*item);
  auto found = nodes_.find(identifier);
  if (found != nodes_.end() && !found->second.local && !side && !keepsLocalWorkLocked(identifier))
    found->second.item = item;
  auto own = cache_.find(identifier);
  // A writer may have begun on the item's own copy meanwhile; it is not replaced then.
  if (!side && own && (own->changed || own->writers > 0)) side = true;
  auto copy = cache_.adopt(identifier, version, downloaded, side);
  cache_.opened(copy, writer);
  cache_.evict();
  return copy;
}

ContentCache::CopyPointer DriveFileSystem::materialize(const Identifier& identifier) {
  auto copy = copyForOpening(identifier, false, false);
  bool whole = awaitWhole(copy);
  std::lock_guard lock(mutex_);
  cache_.closed(copy, false);
  if (!whole) throw std::system_error(EIO, std::system_category(), "The file couldn’t be read");
  if (cache_.find(identifier) != copy)
    throw FileProviderError::cocoa(CocoaError::fileWriteUnknown,
                                   "The file is being changed elsewhere; try again.");
  return copy;
}

void DriveFileSystem::startFill(const Identifier& identifier, const ContentCache::CopyPointer& copy,
                                int64_t offset, std::optional<int64_t> length) {
  // With mutex_ held.
  auto* streaming = dynamic_cast<ContentStreaming*>(&client_.extension());
  auto fill = copy->fill;
  bool whole = offset == 0 && !length;
  int fd = ::open(cache_.pathOf(*copy).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0 || !streaming || !fill) {
    if (fd >= 0) ::close(fd);
    if (fill && whole) fill->finish(false);
    return;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard threads(fillsMutex_);
  fills_.remove_if([](const FillThread& thread) { return thread.done->load(); });
  auto body = [this, streaming, fill, copy, fd, offset, length, whole, done,
               identifier](std::stop_token stop) {
    std::stop_callback cancel(stop, [fill] { fill->stop.request_stop(); });
    int64_t position = offset;
    bool ok = false;
    if (whole) {
      // The copy is tagged with the version the remote holds as its bytes begin to come: a
      // later save is compared with it. Should the remote change on the way, the save goes
      // beside the file rather than over a version its writer never saw.
      try {
        auto item = client_.item(identifier, fill->stop.get_token());
        std::lock_guard lock(mutex_);
        if (!copy->changed && copy->version != versionOf(*item) &&
            cache_.find(identifier) == copy) {
          copy->version = versionOf(*item);
          auto node = nodes_.find(identifier);
          if (node != nodes_.end() && !node->second.local && !keepsLocalWorkLocked(identifier))
            node->second.item = item;
        }
      } catch (...) {
        // Then it stays tagged with the version it was asked for; the stream says whether the
        // item can be read.
      }
    }
    try {
      streaming->streamContents(
          identifier, offset, length,
          [&](std::string_view piece) {
            bool roomMade = false;
            while (!piece.empty()) {
              ssize_t n = ::pwrite(fd, piece.data(), piece.size(), position);
              if (n < 0) {
                if (errno == EINTR) continue;
                if ((errno == ENOSPC || errno == EDQUOT) && !roomMade) {
                  roomMade = true;
                  std::lock_guard lock(mutex_);
                  cache_.makeRoom(static_cast<int64_t>(piece.size()));
                  continue;
                }
                throw std::system_error(errno, std::system_category(), "A copy can’t be filled");
              }
              fill->arrived(position, n);
              position += n;
              piece.remove_prefix(static_cast<size_t>(n));
            }
            return !fill->stop.stop_requested();
          },
          fill->stop.get_token());
      ok = !fill->stop.stop_requested();
    } catch (const CancellationError&) {
    } catch (...) {
      hostLog().error("A file’s contents stopped arriving: " +
                      errorDescription(std::current_exception()));
    }
    ::close(fd);
    if (whole) {
      // Ended and tidied in one step, so whoever waits for the end finds the cache settled.
      std::lock_guard lock(mutex_);
      fill->finish(ok);
      cache_.measure(copy);
      // What didn't arrive is fetched again by the next open; a copy a writer holds stays
      // its own (emptied by an opener that truncates, it is whole again).
      if (!ok && !copy->changed && copy->writers == 0 && cache_.find(identifier) == copy)
        cache_.remove(identifier);
      if (!ok) cache_.removeSides(identifier);
      // A delete may have waited for these bytes.
      notifyWorkersLocked();
    }
    *done = true;
  };
  fills_.push_back(FillThread{std::jthread(std::move(body)), done});
}

bool DriveFileSystem::awaitBytes(Handle* handle, size_t size, off_t offset) {
  auto fill = handle->copy->fill;
  if (!fill || fill->isComplete()) return true;
  auto length = static_cast<int64_t>(size);
  if (!fill->has(offset, length) && offset > fill->front() + options_.readAheadLimit) {
    // Far beyond what has arrived: that part comes on its own, and the stream from the
    // start fills in the rest later.
    int64_t chunk = std::max<int64_t>(options_.readAheadLimit / 2, 64 << 10);
    for (int64_t start = offset / chunk * chunk; start < offset + length && start < fill->size();
         start += chunk)
      if (!fill->has(start, chunk) && fill->claim(start)) {
        std::lock_guard lock(mutex_);
        startFill(handle->identifier, handle->copy, start, std::min(chunk, fill->size() - start));
      }
  }
  return fill->wait(offset, length);
}

bool DriveFileSystem::awaitWhole(const ContentCache::CopyPointer& copy) {
  auto fill = copy->fill;
  return !fill || fill->wait(0, fill->size());
}

void DriveFileSystem::markUnfinishedLocked(const Identifier& identifier, bool unfinished) {
  auto found = nodes_.find(identifier);
  Operation* operation = nullptr;
  if (found != nodes_.end() && found->second.local)
    operation = pendingOperationLocked(identifier, Kind::create);
  if (!operation) operation = pendingOperationLocked(identifier, Kind::upload);
  if (!operation || operation->op.unfinished == unfinished) return;
  operation->op.unfinished = unfinished;
  updateOperationLocked(*operation);
}

void DriveFileSystem::noteHandleChangedLocked(Handle* handle) {
  noteChangedLocked(handle->identifier, handle->copy);
  markUnfinishedLocked(handle->identifier, true);
  // The item counts one more handle with changes until that handle is released.
  if (handle->dirty) return;
  handle->dirty = true;
  auto found = nodes_.find(handle->identifier);
  if (found != nodes_.end()) ++found->second.dirtyHandles;
}

void DriveFileSystem::noteChangedLocked(const Identifier& identifier,
                                        const ContentCache::CopyPointer& copy) {
  auto found = nodes_.find(identifier);
  if (found == nodes_.end()) return;
  copy->changed = true;
  releaseHeldLocked(identifier);
  // A create that has not gone yet takes the contents as they are when it goes.
  if (found->second.local)
    if (auto* create = pendingOperationLocked(identifier, Kind::create); create) return;
  if (pendingOperationLocked(identifier, Kind::upload)) return;
  DriveOperation op;
  op.kind = Kind::upload;
  op.item = identifier;
  op.parent = found->second.parent;
  op.name = found->second.name;
  op.file = copy->file;
  op.base = copy->version;
  addOperationLocked(std::move(op));
}

int DriveFileSystem::failedWrite(Handle* handle, int error) {
  std::lock_guard lock(mutex_);
  // What the copy holds now is neither the old contents nor what the program meant to save;
  // it never goes up, and the item goes back to the remote's when the file is closed.
  handle->error = error;
  handle->copy->broken = true;
  hostLog().error("A write to a copy failed (" + std::string(std::strerror(error)) +
                  "); its changes will not be uploaded");
  return -error;
}

// MARK: - File-system calls

int DriveFileSystem::getattr(const char* path, struct stat* info, Handle* handle) {
  try {
    if (handle) {
      std::lock_guard lock(mutex_);
      auto found = nodes_.find(handle->identifier);
      if (found != nodes_.end()) {
        handle->item = found->second.item;
        fillAttributesLocked(handle->identifier, found->second, info);
        return 0;
      }
      if (handle->item) {
        // Gone from the tree (deleted on the remote, say) while open: the open file goes on
        // as it is, like a deleted local file that someone still has open.
        Node orphan;
        orphan.item = handle->item;
        fillAttributesLocked(handle->identifier, orphan, info);
        struct stat local {};
        if (::fstat(handle->fd, &local) == 0) {
          info->st_size = local.st_size;
          info->st_blocks = (local.st_size + 511) / 512;
          info->st_mtim = info->st_ctim = local.st_mtim;
        }
        return 0;
      }
    }
    if (!path) return -ENOENT;
    auto resolved = resolve(path);
    if (!resolved) return -ENOENT;
    std::lock_guard lock(mutex_);
    fillAttributesLocked(resolved->identifier, resolved->node, info);
    return 0;
  } catch (...) {
    return failedWith(hostLog(), std::string("Looking up ") + (path ? path : "?"),
                      std::current_exception());
  }
}

int DriveFileSystem::readdir(
    const char* path, const std::function<bool(const std::string&, const struct stat&)>& add) {
  try {
    auto resolved = resolve(path);
    if (!resolved) return -ENOENT;
    if (!resolved->node.folder) return -ENOTDIR;
    if (!resolved->node.listed) listFolder(resolved->identifier);
    std::vector<std::pair<std::string, struct stat>> entries;
    {
      std::lock_guard lock(mutex_);
      auto folder = nodes_.find(resolved->identifier);
      if (folder == nodes_.end()) return 0;
      entries.reserve(folder->second.children.size());
      for (const auto& [name, id] : folder->second.children) {
        auto child = nodes_.find(id);
        if (child == nodes_.end()) continue;
        struct stat info;
        fillAttributesLocked(id, child->second, &info);
        entries.emplace_back(name, info);
      }
    }
    for (const auto& [name, info] : entries)
      if (add(name, info)) break;
    return 0;
  } catch (...) {
    return failedWith(hostLog(), std::string("Listing ") + path, std::current_exception());
  }
}

int DriveFileSystem::open(const char* path, int flags, Handle** handle, bool* keepCache) {
  try {
    auto resolved = resolve(path);
    if (!resolved) return -ENOENT;
    if (resolved->node.folder) return -EISDIR;
    const auto& id = resolved->identifier;
    bool writer = (flags & O_ACCMODE) != O_RDONLY;
    bool truncate = (flags & O_TRUNC) && writer;
    auto copy = copyForOpening(id, writer, truncate);
    std::lock_guard lock(mutex_);
    int fd = -1;
    try {
      fd = openCopy(cache_.pathOf(*copy));
    } catch (...) {
      cache_.closed(copy, writer);
      throw;
    }
    auto made = std::make_unique<Handle>();
    made->identifier = id;
    made->copy = copy;
    made->fd = fd;
    made->writer = writer;
    made->direct = cache_.find(id) != copy;
    auto found = nodes_.find(id);
    if (found != nodes_.end()) {
      made->item = found->second.item;
      // Emptied by opening: a change like any write, but listed in the journal only once
      // something is written or the file is closed, so a host that stops in between leaves
      // the remote's contents alone.
      if (truncate) {
        made->dirty = true;
        ++found->second.dirtyHandles;
        copy->changed = true;
      }
      auto version = found->second.item ? versionOf(*found->second.item) : "";
      // The kernel's cached pages stay valid while the content version is the one it read.
      bool clean = !copy->changed && copy->version == version && !made->direct;
      *keepCache = clean && found->second.kernelVersion == version;
      found->second.kernelVersion = clean ? version : "";
    }
    *handle = track(std::move(made));
    return 0;
  } catch (...) {
    return failedWith(hostLog(), std::string("Opening ") + path, std::current_exception());
  }
}

int DriveFileSystem::create(const char* path, int flags, Handle** handle) {
  try {
    auto [parentPath, name] = splitParent(path);
    if (int refused = refusedName(name)) return -refused;
    auto type = typeForName(name);
    if (FileProviderExtension::isExcluded(name, type)) return -EPERM;
    auto parent = resolve(parentPath);
    if (!parent) return -ENOENT;
    if (!parent->node.folder) return -ENOTDIR;
    {
      std::lock_guard lock(mutex_);
      auto folder = nodes_.find(parent->identifier);
      if (folder == nodes_.end()) return -ENOENT;
      if (folder->second.children.count(name)) {
        if (flags & O_EXCL) return -EEXIST;
      } else {
        auto id = newLocalIdentifier();
        auto copy = cache_.makeEmpty(id, "", true);
        auto& node = nodes_[id];
        node.local = true;
        node.item = makeItem(id, parent->identifier, name, false, 0, Date::now());
        attachLocked(id, parent->identifier, name, nullptr);
        DriveOperation op;
        op.kind = Kind::create;
        op.item = id;
        op.parent = parent->identifier;
        op.name = name;
        op.file = copy->file;
        op.unfinished = true;  // until whoever made it lets it go
        try {
          addOperationLocked(std::move(op));
        } catch (...) {
          forgetNodeLocked(id);
          throw;
        }
        ++generation_;
        int fd = openCopy(cache_.pathOf(*copy));
        cache_.opened(copy, true);
        auto made = std::make_unique<Handle>();
        made->identifier = id;
        made->copy = copy;
        made->fd = fd;
        made->writer = true;
        made->item = node.item;
        // A new file goes only once whoever made it let it go: never half written.
        made->dirty = true;
        made->journaled = true;
        ++node.dirtyHandles;
        *handle = track(std::move(made));
        return 0;
      }
    }
    // Made meanwhile: opened as it is.
    bool keepCache = false;
    return open(path, flags & ~O_EXCL, handle, &keepCache);
  } catch (...) {
    return failedWith(hostLog(), std::string("Creating ") + path, std::current_exception());
  }
}

int DriveFileSystem::read(Handle* handle, char* buffer, size_t size, off_t offset) {
  if (!awaitBytes(handle, size, offset)) return -EIO;
  ssize_t total = 0;
  while (static_cast<size_t>(total) < size) {
    ssize_t n = ::pread(handle->fd, buffer + total, size - total, offset + total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (n == 0) break;
    total += n;
  }
  return static_cast<int>(total);
}

int DriveFileSystem::write(Handle* handle, const char* buffer, size_t size, off_t offset) {
  if (handle->error) return -handle->error;
  // Written only once all of it has arrived, so the download never runs over the writes.
  if (!awaitWhole(handle->copy)) return -EIO;
  if (!handle->orphan && !handle->journaled.load()) {
    try {
      std::lock_guard lock(mutex_);
      if (!handle->journaled && !handle->orphan) {
        // From the first write on, the change is in the journal: a host that stops before
        // it lands leaves it to the next one.
        noteHandleChangedLocked(handle);
        handle->journaled = true;
      }
    } catch (...) {
      return failedWith(hostLog(), "Writing", std::current_exception());
    }
  }
  size_t total = 0;
  bool roomMade = false;
  while (total < size) {
    ssize_t n = ::pwrite(handle->fd, buffer + total, size - total, offset + total);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      if ((error == ENOSPC || error == EDQUOT) && !roomMade) {
        // Clean copies give way before a write fails.
        roomMade = true;
        std::lock_guard lock(mutex_);
        cache_.makeRoom(static_cast<int64_t>(size - total));
        continue;
      }
      return failedWrite(handle, error);
    }
    total += static_cast<size_t>(n);
  }
  handle->copy->writes.fetch_add(1);
  return static_cast<int>(total);
}

int DriveFileSystem::flush(Handle* handle) {
  if (handle->error) return -handle->error;
  if (!handle->dirty.load()) return 0;
  try {
    std::lock_guard lock(mutex_);
    if (!handle->dirty) return 0;
    if (!handle->orphan) noteChangedLocked(handle->identifier, handle->copy);
    handle->dirty = false;
    handle->journaled = false;
    auto found = nodes_.find(handle->identifier);
    if (found != nodes_.end() && found->second.dirtyHandles > 0) --found->second.dirtyHandles;
    if (!handle->orphan && found != nodes_.end() && found->second.dirtyHandles == 0)
      markUnfinishedLocked(handle->identifier, false);
    // The save is complete here; the upload follows.
    notifyIfDueLocked(handle->identifier);
  } catch (...) {
    return failedWith(hostLog(), "Saving", std::current_exception());
  }
  return 0;
}

int DriveFileSystem::fsync(Handle* handle) {
  int result = flush(handle);
  if (result != 0) return result;
  if (::fsync(handle->fd) != 0) return -errno;
  std::lock_guard lock(mutex_);
  journal_.sync();
  return 0;
}

int DriveFileSystem::release(Handle* handle) {
  int result = flush(handle);
  ::close(handle->fd);
  std::vector<std::string> stale;
  {
    std::lock_guard lock(mutex_);
    handles_.erase(handle);
    if (handle->dirty) {
      auto found = nodes_.find(handle->identifier);
      if (found != nodes_.end() && found->second.dirtyHandles > 0) --found->second.dirtyHandles;
    }
    auto copy = handle->copy;
    cache_.closed(copy, handle->writer);
    // A delete may have waited for this handle's bytes.
    if (copy->fill && !copy->fill->hasEnded()) notifyWorkersLocked();
    const auto& id = handle->identifier;
    auto found = nodes_.find(id);
    if (copy->broken && copy->openCount == 0 && cache_.find(id) == copy) {
      // Nothing of a copy whose write failed goes up: the item goes back to the remote's
      // contents, and a new item goes away altogether.
      dropOperationsLocked(id);
      if (found != nodes_.end() && found->second.local) {
        if (auto path = pathOfLocked(id)) stale.push_back(*path);
        forgetNodeLocked(id);
        ++generation_;
      } else {
        cache_.remove(id);
        if (found != nodes_.end())
          if (auto path = pathOfLocked(id)) stale.push_back(*path);
      }
    } else if (found != nodes_.end() && found->second.goneRemotely && !keepsLocalWorkLocked(id)) {
      // Deleted on the remote while open, and nothing was saved: it goes now.
      if (auto path = pathOfLocked(id)) stale.push_back(*path);
      forgetNodeLocked(id);
    }
  }
  delete handle;
  invalidate(stale);
  return result;
}

int DriveFileSystem::truncate(const char* path, off_t size, Handle* handle) {
  try {
    if (handle) {
      if (handle->error) return -handle->error;
      if (!awaitWhole(handle->copy)) return -EIO;
      if (::ftruncate(handle->fd, size) != 0) return failedWrite(handle, errno);
      if (!handle->orphan) {
        std::lock_guard lock(mutex_);
        noteHandleChangedLocked(handle);
      }
      handle->copy->writes.fetch_add(1);
      return 0;
    }
    auto resolved = resolve(path);
    if (!resolved) return -ENOENT;
    if (resolved->node.folder) return -EISDIR;
    auto copy = size == 0 ? copyForOpening(resolved->identifier, true, true)
                          : materialize(resolved->identifier);
    std::lock_guard lock(mutex_);
    if (size == 0) cache_.closed(copy, true);
    if (::truncate(cache_.pathOf(*copy).c_str(), size) != 0) return -errno;
    copy->writes.fetch_add(1);
    noteChangedLocked(resolved->identifier, copy);
    cache_.measure(copy);
    notifyWorkersLocked();
    return 0;
  } catch (...) {
    return failedWith(hostLog(), std::string("Truncating ") + (path ? path : "?"),
                      std::current_exception());
  }
}

int DriveFileSystem::setModified(const char* path, const timespec& modified, Handle* handle) {
  if (modified.tv_nsec == UTIME_OMIT) return 0;
  timespec when = modified;
  if (when.tv_nsec == UTIME_NOW) ::clock_gettime(CLOCK_REALTIME, &when);
  // The engine has no call that only sets a date, but an upload carries its file's: the date
  // goes on the copy, and the copy is uploaded.
  const timespec times[2] = {{0, UTIME_OMIT}, when};
  try {
    if (handle) {
      if (handle->error) return -handle->error;
      if (!awaitWhole(handle->copy)) return -EIO;
      if (::futimens(handle->fd, times) != 0) return -errno;
      if (!handle->orphan) {
        std::lock_guard lock(mutex_);
        noteHandleChangedLocked(handle);
      }
      handle->copy->writes.fetch_add(1);
      return 0;
    }
    auto resolved = resolve(path);
    if (!resolved) return -ENOENT;
    if (resolved->node.folder) return 0;  // a folder's date is the remote's
    ContentCache::CopyPointer copy;
    {
      std::lock_guard lock(mutex_);
      auto own = cache_.find(resolved->identifier);
      if (own && own->changed) {
        // A save still to be uploaded: the date rides with it.
        copy = own;
      } else {
        struct stat shown {};
        fillAttributesLocked(resolved->identifier, resolved->node, &shown);
        if (shown.st_mtim.tv_sec == when.tv_sec && shown.st_mtim.tv_nsec == when.tv_nsec)
          return 0;  // nothing to send
      }
    }
    if (!copy) copy = materialize(resolved->identifier);
    std::lock_guard lock(mutex_);
    if (::utimensat(AT_FDCWD, cache_.pathOf(*copy).c_str(), times, 0) != 0) return -errno;
    copy->writes.fetch_add(1);
    noteChangedLocked(resolved->identifier, copy);
    cache_.measure(copy);
    notifyWorkersLocked();
    return 0;
  } catch (...) {
    return failedWith(hostLog(), std::string("Setting the date of ") + (path ? path : "?"),
                      std::current_exception());
  }
}

int DriveFileSystem::mkdir(const char* path) {
  try {
    auto [parentPath, name] = splitParent(path);
    if (int refused = refusedName(name)) return -refused;
    if (FileProviderExtension::isExcluded(name, UniformType::folder())) return -EPERM;
    auto parent = resolve(parentPath);
    if (!parent) return -ENOENT;
    if (!parent->node.folder) return -ENOTDIR;
    std::lock_guard lock(mutex_);
    auto folder = nodes_.find(parent->identifier);
    if (folder == nodes_.end()) return -ENOENT;
    if (folder->second.children.count(name)) return -EEXIST;
    auto id = newLocalIdentifier();
    auto& node = nodes_[id];
    node.local = true;
    node.folder = true;
    node.listed = true;  // nothing in it that the host doesn't know
    node.madeHere = true;
    node.item = makeItem(id, parent->identifier, name, true, 0, Date::now());
    attachLocked(id, parent->identifier, name, nullptr);
    DriveOperation op;
    op.kind = Kind::create;
    op.item = id;
    op.parent = parent->identifier;
    op.name = name;
    op.folder = true;
    try {
      addOperationLocked(std::move(op));
    } catch (...) {
      forgetNodeLocked(id);
      throw;
    }
    ++generation_;
    return 0;
  } catch (...) {
    return failedWith(hostLog(), std::string("Making the folder ") + path,
                      std::current_exception());
  }
}

int DriveFileSystem::unlink(const char* path) {
  try {
    auto resolved = resolve(path);
    if (!resolved) return -ENOENT;
    if (resolved->node.folder) return -EISDIR;
    std::lock_guard lock(mutex_);
    const auto& id = resolved->identifier;
    auto found = nodes_.find(id);
    if (found == nodes_.end()) return -ENOENT;
    auto* create = pendingOperationLocked(id, Kind::create);
    // The version deleted: the remote's, or the one the changes here began from.
    auto copy = cache_.find(id);
    auto seen = copy && copy->changed ? copy->version : versionLocked(id);
    // Whatever was still to go for the item goes nowhere now.
    dropOperationsLocked(id);
    if (!(found->second.local && create)) {
      DriveOperation op;
      op.kind = Kind::remove;
      op.item = id;
      op.parent = found->second.parent;
      op.name = found->second.name;
      op.base = seen;
      addOperationLocked(std::move(op));
    }
    for (auto* handle : handles_)
      if (handle->identifier == id) handle->orphan = true;
    noteDeletedLocked(id);
    forgetNodeLocked(id);
    ++generation_;
    return 0;
  } catch (...) {
    return failedWith(hostLog(), std::string("Deleting ") + path, std::current_exception());
  }
}

int DriveFileSystem::rmdir(const char* path) {
  try {
    auto resolved = resolve(path);
    if (!resolved) return -ENOENT;
    if (!resolved->node.folder) return -ENOTDIR;
    if (resolved->identifier == rootIdentifier()) return -EBUSY;
    if (!resolved->node.listed) listFolder(resolved->identifier);
    std::lock_guard lock(mutex_);
    const auto& id = resolved->identifier;
    auto found = nodes_.find(id);
    if (found == nodes_.end()) return -ENOENT;
    if (!found->second.children.empty()) return -ENOTEMPTY;
    auto* create = pendingOperationLocked(id, Kind::create);
    dropOperationsLocked(id);
    if (!(found->second.local && create)) {
      DriveOperation op;
      op.kind = Kind::remove;
      op.item = id;
      op.parent = found->second.parent;
      op.name = found->second.name;
      op.folder = true;
      addOperationLocked(std::move(op));
    }
    noteDeletedLocked(id);
    forgetNodeLocked(id);
    ++generation_;
    return 0;
  } catch (...) {
    return failedWith(hostLog(), std::string("Deleting the folder ") + path,
                      std::current_exception());
  }
}

int DriveFileSystem::rename(const char* from, const char* to, unsigned flags) {
  try {
    if (flags & RENAME_EXCHANGE) return -EINVAL;
    auto source = resolve(from);
    if (!source) return -ENOENT;
    if (source->identifier == rootIdentifier()) return -EBUSY;
    // Plain names rather than a structured binding: lambdas below capture them.
    auto split = splitParent(to);
    const auto& parentPath = split.first;
    const auto& name = split.second;
    if (int refused = refusedName(name)) return -refused;
    auto parent = resolve(parentPath);
    if (!parent) return -ENOENT;
    if (!parent->node.folder) return -ENOTDIR;
    if (parent->identifier == source->node.parent && name == source->node.name) return 0;

    auto known = [&]() -> std::optional<Identifier> {
      std::lock_guard lock(mutex_);
      auto folder = nodes_.find(parent->identifier);
      if (folder == nodes_.end()) return std::nullopt;
      auto found = folder->second.children.find(name);
      return found == folder->second.children.end() ? std::nullopt : std::optional(found->second);
    };
    auto target = known();
    if (!target && !parent->node.madeHere) {
      // Something this host had not seen yet may be there now (made on another device): the
      // rename replaces it, as it replaces any file. Without a quick answer from the remote,
      // the move goes ahead with what the tree knows.
      bool listed = listQuickly(parent->identifier);
      // Meanwhile the item's create, or its folder's, may have landed: they go by the
      // remote's identifiers now.
      source = resolve(from);
      parent = resolve(parentPath);
      if (!source || !parent) return -ENOENT;
      if (!parent->node.folder) return -ENOTDIR;
      if (listed) target = known();
    }
    if (target) {
      if (flags & RENAME_NOREPLACE) return -EEXIST;
      Node targetNode;
      {
        std::lock_guard lock(mutex_);
        targetNode = nodes_.at(*target);
      }
      if (source->node.folder) {
        if (!targetNode.folder) return -ENOTDIR;
        if (!targetNode.listed) listFolder(*target);
        if (int result = rmdir(to); result != 0) return result;
      } else {
        if (targetNode.folder) return -EISDIR;
        // A save by rename: the new contents become a change of the item they replace, so
        // the item keeps its identity (and whatever the remote keeps with it).
        auto copy = materialize(source->identifier);
        std::lock_guard lock(mutex_);
        auto sourceNode = nodes_.find(source->identifier);
        auto replaced = nodes_.find(*target);
        if (sourceNode == nodes_.end() || replaced == nodes_.end()) return -ENOENT;
        auto previous = cache_.find(*target);
        std::string base =
            previous && previous->changed ? previous->version : versionLocked(*target);
        cache_.rekey(source->identifier, *target);
        copy->version = base;
        copy->changed = true;
        int dirty = sourceNode->second.dirtyHandles;
        for (auto* handle : handles_)
          if (handle->identifier == source->identifier) handle->identifier = *target;
        replaced->second.dirtyHandles += dirty;
        auto* sourceCreate = pendingOperationLocked(source->identifier, Kind::create);
        bool sourceLocal = sourceNode->second.local && sourceCreate;
        dropOperationsLocked(source->identifier);
        if (!sourceLocal) {
          DriveOperation op;
          op.kind = Kind::remove;
          op.item = source->identifier;
          op.parent = sourceNode->second.parent;
          op.name = sourceNode->second.name;
          addOperationLocked(std::move(op));
        }
        noteDeletedLocked(source->identifier);
        detachLocked(source->identifier);
        nodes_.erase(source->identifier);
        cache_.removeSides(source->identifier);
        if (auto* create = pendingOperationLocked(*target, Kind::create)) {
          create->op.file = copy->file;
          updateOperationLocked(*create);
        } else if (auto* upload = pendingOperationLocked(*target, Kind::upload)) {
          upload->op.file = copy->file;
          updateOperationLocked(*upload);
        } else {
          noteChangedLocked(*target, copy);
        }
        markUnfinishedLocked(*target, replaced->second.dirtyHandles > 0);
        ++generation_;
        notifyWorkersLocked();
        return 0;
      }
    }

    std::lock_guard lock(mutex_);
    auto found = nodes_.find(source->identifier);
    if (found == nodes_.end() || !nodes_.count(parent->identifier)) return -ENOENT;
    auto* create = pendingOperationLocked(source->identifier, Kind::create);
    if (found->second.local && create) {
      create->op.parent = parent->identifier;
      create->op.name = name;
      updateOperationLocked(*create);
    } else {
      DriveOperation op;
      op.kind = Kind::move;
      op.item = source->identifier;
      op.parent = parent->identifier;
      op.name = name;
      op.folder = found->second.folder;
      op.fromParent = found->second.parent;
      op.fromName = found->second.name;
      if (found->second.item) {
        op.size = found->second.item->documentSize();
        if (auto date = found->second.item->contentModificationDate())
          op.modified = date->secondsSince1970;
      }
      addOperationLocked(std::move(op));
    }
    attachLocked(source->identifier, parent->identifier, name, nullptr);
    ++generation_;
    return 0;
  } catch (...) {
    return failedWith(hostLog(), std::string("Moving ") + from + " to " + to,
                      std::current_exception());
  }
}

int DriveFileSystem::symlink(const char* path) {
  auto name = splitParent(path).second;
  if (int refused = refusedName(name)) return -refused;
  return -EPERM;
}

int DriveFileSystem::statfs(struct statvfs* info) {
  std::optional<Space> space;
  {
    // Asked in the background; the answer is what was known last, so `df` and `rm -r` never
    // wait on a remote that is slow or gone. Only the first question waits a moment.
    std::unique_lock lock(spaceMutex_);
    auto now = steadyNow();
    if (options_.space && !spaceAsking_ && now - spaceTakenAt_ >= options_.spaceRefreshInterval) {
      spaceAsking_ = true;
      spaceTakenAt_ = now;
      if (spaceThread_.joinable()) spaceThread_.join();  // it has ended: it cleared spaceAsking_
      spaceThread_ = std::thread([this] {
        std::optional<Space> answer;
        try {
          answer = options_.space();
        } catch (...) {
          hostLog().error("The drive’s space can’t be read: " +
                          errorDescription(std::current_exception()));
        }
        std::lock_guard answered(spaceMutex_);
        if (answer) space_ = answer;
        spaceAsking_ = false;
        spaceAnswered_.notify_all();
      });
    }
    if (!space_ && spaceAsking_)
      spaceAnswered_.wait_for(lock, std::chrono::duration<double>(options_.quickAnswer),
                              [&] { return !spaceAsking_; });
    space = space_;
  }
  std::memset(info, 0, sizeof(*info));
  const uint64_t block = 4096;
  // A drive that doesn't tell its size shows a large free space, so copies aren't refused.
  const int64_t unknown = int64_t(1) << 50;
  int64_t total = space && space->total ? *space->total : unknown;
  int64_t used = space && space->used ? *space->used : 0;
  if (used > total) total = used;
  info->f_bsize = block;
  info->f_frsize = block;
  info->f_blocks = static_cast<fsblkcnt_t>(total / block);
  info->f_bfree = info->f_bavail = static_cast<fsblkcnt_t>((total - used) / block);
  info->f_files = 1'000'000'000;
  info->f_ffree = info->f_favail = 1'000'000'000;
  info->f_namemax = 255;
  return 0;
}

// MARK: - Changes from the provider

void DriveFileSystem::applyWorkingSetChanges() {
  std::lock_guard changing(changesMutex_);
  try {
    if (!anchor_)
      anchor_ = client_.currentAnchor(std::string(workingSetContainerItemIdentifier)).value_or("");
    auto changes = client_.changes(*anchor_);
    anchor_ = changes.anchor;
    std::vector<std::string> stale;
    {
      std::lock_guard lock(mutex_);
      for (const auto& id : changes.deleted) removeNodeLocked(id, &stale);
      for (const auto& item : changes.updated)
        if (item) insertItemLocked(item, &stale);
    }
    invalidate(stale);
  } catch (...) {
    hostLog().error("Changes of " + domain_.identifier +
                    " can’t be taken: " + errorDescription(std::current_exception()));
  }
}

void DriveFileSystem::relist(const Identifier& identifier) {
  if (identifier == workingSetContainerItemIdentifier) {
    applyWorkingSetChanges();
    return;
  }
  std::vector<std::string> stale;
  bool wasListed = false;
  {
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(identifier);
    if (found == nodes_.end()) return;
    wasListed = found->second.listed;
    // Everything below is listed afresh when next needed; the kernel forgets what it knew.
    std::vector<Identifier> queue{identifier};
    while (!queue.empty()) {
      auto id = queue.back();
      queue.pop_back();
      auto node = nodes_.find(id);
      if (node == nodes_.end()) continue;
      // Folders made here hold nothing the remote could add to yet.
      if (id != identifier && !node->second.local) node->second.listed = false;
      for (const auto& [name, child] : node->second.children) {
        if (auto path = pathOfLocked(child)) stale.push_back(*path);
        queue.push_back(child);
      }
    }
    if (auto path = pathOfLocked(identifier)) stale.push_back(*path);
  }
  try {
    if (wasListed) listFolder(identifier);
  } catch (...) {
    hostLog().error("Listing again failed: " + errorDescription(std::current_exception()));
  }
  invalidate(stale);
}

// MARK: - Mounting

namespace {

int opGetattr(const char* path, struct stat* info, fuse_file_info* fi) {
  return self()->getattr(path, info, handleOf(fi));
}

int opReaddir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t, fuse_file_info*,
              fuse_readdir_flags) {
  struct stat dot {};
  dot.st_mode = S_IFDIR | 0755;
  filler(buffer, ".", &dot, 0, fuse_fill_dir_flags(0));
  filler(buffer, "..", &dot, 0, fuse_fill_dir_flags(0));
  return self()->readdir(path, [&](const std::string& name, const struct stat& info) {
    return filler(buffer, name.c_str(), &info, 0, fuse_fill_dir_flags(0)) != 0;
  });
}

int opOpen(const char* path, fuse_file_info* fi) {
  DriveFileSystem::Handle* handle = nullptr;
  bool keepCache = false;
  int result = self()->open(path, fi->flags, &handle, &keepCache);
  if (result == 0) {
    fi->fh = reinterpret_cast<uint64_t>(handle);
    fi->keep_cache = keepCache;
    fi->direct_io = handle->direct;
  }
  return result;
}

int opCreate(const char* path, mode_t, fuse_file_info* fi) {
  DriveFileSystem::Handle* handle = nullptr;
  int result = self()->create(path, fi->flags, &handle);
  if (result == 0) fi->fh = reinterpret_cast<uint64_t>(handle);
  return result;
}

int opReadBuf(const char*, fuse_bufvec** bufferp, size_t size, off_t offset, fuse_file_info* fi) {
  if (!self()->awaitBytes(handleOf(fi), size, offset)) return -EIO;
  // The kernel can take the bytes straight from the local copy.
  auto* buffers = static_cast<fuse_bufvec*>(std::malloc(sizeof(fuse_bufvec)));
  if (!buffers) return -ENOMEM;
  *buffers = FUSE_BUFVEC_INIT(size);
  buffers->buf[0].flags = fuse_buf_flags(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buffers->buf[0].fd = self()->handleFd(handleOf(fi));
  buffers->buf[0].pos = offset;
  *bufferp = buffers;
  return 0;
}

int opWrite(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  return self()->write(handleOf(fi), buffer, size, offset);
}

int opRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
  return self()->read(handleOf(fi), buffer, size, offset);
}

int opFlush(const char*, fuse_file_info* fi) {
  return self()->flush(handleOf(fi));
}
int opFsync(const char*, int, fuse_file_info* fi) {
  return self()->fsync(handleOf(fi));
}
int opRelease(const char*, fuse_file_info* fi) {
  return self()->release(handleOf(fi));
}

int opTruncate(const char* path, off_t size, fuse_file_info* fi) {
  return self()->truncate(path, size, handleOf(fi));
}
int opMkdir(const char* path, mode_t) {
  return self()->mkdir(path);
}
int opUnlink(const char* path) {
  return self()->unlink(path);
}
int opRmdir(const char* path) {
  return self()->rmdir(path);
}
int opRename(const char* from, const char* to, unsigned flags) {
  return self()->rename(from, to, flags);
}
int opSymlink(const char*, const char* path) {
  return self()->symlink(path);
}
int opStatfs(const char*, struct statvfs* info) {
  return self()->statfs(info);
}
// Modes and owners are the remote's; programs that copy them over still succeed.
int opChmod(const char*, mode_t, fuse_file_info*) {
  return 0;
}
int opChown(const char*, uid_t, gid_t, fuse_file_info*) {
  return 0;
}
int opUtimens(const char* path, const timespec times[2], fuse_file_info* fi) {
  return self()->setModified(path, times[1], handleOf(fi));
}

void* opInit(fuse_conn_info* connection, fuse_config* config) {
  auto* fs = self();
  config->use_ino = 0;
  config->hard_remove = 1;  // no hidden renames of open deleted files onto the remote
  config->nullpath_ok = 0;
  config->kernel_cache = 0;
  config->entry_timeout = fs->attributeTimeout();
  config->attr_timeout = fs->attributeTimeout();
  config->negative_timeout = 0;
  connection->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  if (connection->capable & FUSE_CAP_SPLICE_WRITE) connection->want |= FUSE_CAP_SPLICE_WRITE;
  if (connection->capable & FUSE_CAP_SPLICE_MOVE) connection->want |= FUSE_CAP_SPLICE_MOVE;
  return fs;
}

fuse_operations makeOperations() {
  fuse_operations ops{};
  ops.init = opInit;
  ops.getattr = opGetattr;
  ops.readdir = opReaddir;
  ops.open = opOpen;
  ops.create = opCreate;
  ops.read = opRead;
  ops.read_buf = opReadBuf;
  ops.write = opWrite;
  ops.flush = opFlush;
  ops.fsync = opFsync;
  ops.release = opRelease;
  ops.truncate = opTruncate;
  ops.mkdir = opMkdir;
  ops.unlink = opUnlink;
  ops.rmdir = opRmdir;
  ops.rename = opRename;
  ops.symlink = opSymlink;
  ops.statfs = opStatfs;
  ops.chmod = opChmod;
  ops.chown = opChown;
  ops.utimens = opUtimens;
  return ops;
}

}  // namespace

void DriveFileSystem::mount(const std::filesystem::path& mountPoint) {
  if (fuse_) throw Error("The drive is mounted already.");
  {
    std::lock_guard changing(changesMutex_);
    try {
      // Changes count from now: what is listed from here on is already current.
      anchor_ = client_.currentAnchor(std::string(workingSetContainerItemIdentifier)).value_or("");
    } catch (...) {
      anchor_ = "";
    }
  }
  static const fuse_operations operations = makeOperations();
  std::vector<std::string> arguments{"tarnwick-fileprovider",
                                     "-o",
                                     "fsname=tarnwick:" + domain_.identifier,
                                     "-o",
                                     "subtype=tarnwick",
                                     "-o",
                                     "default_permissions"};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  fuse_ = fuse_new(&args, &operations, sizeof(operations), this);
  fuse_opt_free_args(&args);  // frees only what libfuse added to the arguments
  if (!fuse_) throw Error("The drive “" + domain_.displayName + "” can’t be served.");
  if (fuse_mount(fuse_, mountPoint.c_str()) != 0) {
    fuse_destroy(fuse_);
    fuse_ = nullptr;
    throw Error("The drive “" + domain_.displayName + "” can’t be mounted at " +
                mountPoint.string() + ".");
  }
  mountPoint_ = mountPoint;
  mountedAt_ =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto* session = fuse_;
  loop_ = std::thread([session] {
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(config, 0);
    fuse_loop_cfg_set_max_threads(config, 16);
    fuse_loop_cfg_set_idle_threads(config, 4);
    fuse_loop_mt(session, config);
    fuse_loop_cfg_destroy(config);
  });
}

void DriveFileSystem::unmount() {
  if (!fuse_) return;
  // Files still open keep a lazily unmounted drive alive; the connection is ended below so
  // the serving threads stop. It is named by the drive's device number, which the kernel
  // hands to the next mount of any program once the drive is gone: the drive is held open
  // until its connection is ended, so the number can only name this drive's connection.
  // A folder where nothing is mounted any more (unmounted from outside) names nothing.
  int pin = ::open(mountPoint_->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  struct stat info {};
  struct stat parent {};
  bool known = pin >= 0 && ::fstat(pin, &info) == 0 &&
               ::stat(mountPoint_->parent_path().c_str(), &parent) == 0 &&
               info.st_dev != parent.st_dev;
  fuse_exit(fuse_);
  fuse_unmount(fuse_);
  if (known) {
    const std::filesystem::path connections("/sys/fs/fuse/connections");
    auto abortFile = connections / std::to_string(minor(info.st_dev)) / "abort";
    std::error_code error;
    if (!std::filesystem::exists(abortFile, error) && ::geteuid() == 0)
      ::mount("fusectl", connections.c_str(), "fusectl", 0, nullptr);
    std::ofstream abort(abortFile);
    if (abort) abort << "1";
  }
  if (pin >= 0) ::close(pin);
  if (loop_.joinable()) loop_.join();
  fuse_destroy(fuse_);
  fuse_ = nullptr;
  mountPoint_.reset();
  // Files the kernel never released, because the drive went away while they were open:
  // what was written to them is in the journal, and the workers or the next run upload it.
  std::set<Handle*> left;
  {
    std::lock_guard lock(mutex_);
    left.swap(handles_);
    for (auto* handle : left) {
      if (handle->dirty) {
        auto found = nodes_.find(handle->identifier);
        if (found != nodes_.end() && found->second.dirtyHandles > 0) --found->second.dirtyHandles;
      }
      cache_.closed(handle->copy, handle->writer);
    }
  }
  for (auto* handle : left) {
    ::close(handle->fd);
    delete handle;
  }
}

}  // namespace tarnwick
