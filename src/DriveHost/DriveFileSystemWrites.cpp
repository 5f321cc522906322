// Writing: saves through handles, new files and folders, deletes and renames, each
// handed to the journal.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "DriveHost/DriveErrors.h"
#include "DriveHost/DriveFileSystem.h"
#include "DriveHost/DriveItems.h"
#include "FileProvider/FileProviderExtension.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/UniformType.h"

namespace tarnwick {

using namespace platform;
using namespace drive;

namespace {

std::pair<std::string, std::string> splitParent(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {"/", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// What a step of a rename answers when the tree changed under it: the rename looks again.
constexpr int lookAgain = INT_MIN;

// The item under the name in the folder, if any.
std::optional<std::string> childOf(const auto& folder, const std::string& name) {
  auto found = folder.children.find(name);
  if (found == folder.children.end()) return std::nullopt;
  return found->second;
}

// Why a new name can't be made: 0 when it can. A name that isn't UTF-8 can never reach the
// remote (the engine speaks JSON), so the program making it hears so at once.
int refusedName(const std::string& name) {
  // The longest name local file systems take; programs know that answer.
  if (name.size() > 255) return ENAMETOOLONG;
  if (!isLocalName(name)) return EINVAL;
  if (!isValidUTF8(name)) return EILSEQ;
  return 0;
}

// Why a new name can't go to the remote, beyond refusedName: the engine lists a control
// character in a name as its picture (a line feed as "␊"), so such a name would not be found
// again under the name it was made with. Kept on this computer only ("Icon\r"), it stays.
int refusedRemotely(const std::string& name) {
  bool control =
      std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  return control ? EINVAL : 0;
}

}  // namespace

// The records one local change needs, gathered before anything of it is made: written to the
// journal as one unit, then applied to the operations (commit). A change the journal can't hold
// fails whole, and the drive stays as it was.
struct DriveFileSystem::Change {
  explicit Change(DriveFileSystem& fileSystem) : fs(fileSystem) {}

  void add(DriveOperation op) { added.push_back(std::move(op)); }
  // What the pending operation becomes.
  DriveOperation& update(Operation& operation) {
    for (auto& [staged, op] : updated)
      if (staged == &operation) return op;
    return updated.emplace_back(&operation, operation.op).second;
  }
  // Whatever was still to go for the item goes nowhere.
  void drop(const Identifier& identifier) {
    auto ops = fs.byItem_.find(identifier);
    if (ops == fs.byItem_.end()) return;
    for (auto operation : ops->second)
      if (!operation->running) finished.push_back(operation);
  }

  // The item's copy `file` has changes begun from `base`: an upload, unless a create or upload
  // still to go carries them.
  void changed(const Identifier& identifier, const std::string& file, const std::string& base) {
    auto found = fs.nodes_.find(identifier);
    if (found == fs.nodes_.end() || found->second.keptHere) return;
    if (found->second.local && fs.mergeableLocked(identifier, Kind::create)) return;
    if (fs.mergeableLocked(identifier, Kind::upload)) return;
    DriveOperation op;
    op.kind = Kind::upload;
    op.item = identifier;
    op.parent = found->second.parent;
    op.name = found->second.name;
    op.file = file;
    op.base = base;
    add(std::move(op));
  }

  // Whether the item's contents still to go hold writes of a handle never flushed: a save
  // under way, kept aside by a later run should this one stop first. Noted on the latest
  // change that carries them, the one a later run would send.
  void unfinished(const Identifier& identifier, bool unfinished) {
    for (auto kind : {Kind::upload, Kind::create}) {
      for (auto op = added.rbegin(); op != added.rend(); ++op)
        if (op->item == identifier && op->kind == kind) {
          op->unfinished = unfinished;
          return;
        }
      if (auto* operation = fs.pendingOperationLocked(identifier, kind)) {
        bool staged = std::any_of(updated.begin(), updated.end(),
                                  [&](const auto& entry) { return entry.first == operation; });
        if (staged || operation->op.unfinished != unfinished)
          update(*operation).unfinished = unfinished;
        return;
      }
    }
  }

  // The item is deleted here: its remove, unless nothing of it reached the remote.
  void deleted(const Identifier& identifier, const Node& node) {
    auto* create = fs.pendingOperationLocked(identifier, Kind::create);
    // The version deleted: the remote's, or the one the changes here began from.
    std::string base;
    if (!node.folder) {
      auto copy = fs.cache_.find(identifier);
      base = copy && copy->changed ? copy->version : fs.versionLocked(identifier);
    }
    drop(identifier);
    if (node.keptHere || (node.local && create)) return;
    DriveOperation op;
    op.kind = Kind::remove;
    op.item = identifier;
    op.parent = node.parent;
    op.name = node.name;
    op.folder = node.folder;
    op.base = base;
    add(std::move(op));
  }

  // Throws, having changed nothing, when the journal can't hold the records.
  void commit() {
    std::vector<DriveJournal::Record> records;
    for (auto operation : finished) {
      auto& record = records.emplace_back();
      record.kind = DriveJournal::Record::Kind::finished;
      record.sequence = operation->op.sequence;
    }
    for (const auto& [operation, op] : updated) records.emplace_back().operation = op;
    auto sequence = fs.journal_.nextSequence();
    for (auto& op : added) {
      op.sequence = sequence++;
      records.emplace_back().operation = op;
    }
    fs.journal_.write(records);
    for (auto operation : finished) fs.forgetOperationLocked(operation);
    for (auto& [operation, op] : updated) {
      operation->op = op;
      fs.requeueLocked(*operation);
    }
    for (const auto& op : added) fs.enlistLocked(op);
  }

  DriveFileSystem& fs;
  std::vector<DriveOperation> added;  // numbered as they are written
  std::vector<std::pair<Operation*, DriveOperation>> updated;
  std::vector<Operations::iterator> finished;
};

bool DriveFileSystem::keptHereLocked(const Identifier& parent, const std::string& name,
                                     bool folder) const {
  if (FileProviderExtension::isExcluded(name, folder ? UniformType::folder() : typeForName(name)))
    return true;
  auto found = nodes_.find(parent);
  return found != nodes_.end() && found->second.keptHere;
}

void DriveFileSystem::noteHandleChangedLocked(Handle* handle) {
  Change change(*this);
  change.changed(handle->identifier, handle->copy->file, handle->copy->version);
  change.unfinished(handle->identifier, true);
  change.commit();
  contentsChangedLocked(handle->identifier, handle->copy);
  // The item counts one more handle with changes until that handle is released.
  if (handle->dirty) return;
  handle->dirty = true;
  auto found = nodes_.find(handle->identifier);
  if (found != nodes_.end()) ++found->second.dirtyHandles;
}

void DriveFileSystem::noteChangedLocked(const Identifier& identifier,
                                        const ContentCache::CopyPointer& copy) {
  Change change(*this);
  change.changed(identifier, copy->file, copy->version);
  change.commit();
  contentsChangedLocked(identifier, copy);
}

void DriveFileSystem::contentsChangedLocked(const Identifier& identifier,
                                            const ContentCache::CopyPointer& copy) {
  auto found = nodes_.find(identifier);
  if (found == nodes_.end()) return;
  copy->changed = true;
  if (!found->second.keptHere) resumeCancelledLocked(identifier);
}

void DriveFileSystem::deletedLocked(const Identifier& identifier) {
  for (auto* handle : handles_)
    if (handle->identifier == identifier) handle->orphan = true;
  noteDeletedLocked(identifier);
  forgetNodeLocked(identifier);
  ++generation_;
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

int DriveFileSystem::changeThroughHandle(Handle* handle, const std::function<int(int fd)>& change) {
  if (handle->error) return -handle->error;
  if (int failed = awaitWhole(handle->copy, waitStop())) return failed;
  // The journal first: what it can't hold is not made.
  if (!handle->orphan) {
    std::lock_guard lock(mutex_);
    noteHandleChangedLocked(handle);
  }
  if (int result = change(handle->fd); result != 0) return result;
  handle->copy->writes.fetch_add(1);
  return 0;
}

int DriveFileSystem::lockFolder(const std::string& path, std::unique_lock<std::mutex>& lock,
                                Identifier& folder) {
  // A folder made here takes the remote's identifier when its create lands, which may be
  // just after the path was resolved: it is resolved again then. A folder's create lands
  // once; the bound is for folders deleted and made again meanwhile.
  for (int round = 0; round < 8; ++round) {
    auto resolved = resolve(path);
    if (!resolved) return -ENOENT;
    if (!resolved->node.folder) return -ENOTDIR;
    lock = std::unique_lock(mutex_);
    if (nodes_.count(resolved->identifier)) {
      folder = resolved->identifier;
      return 0;
    }
    lock.unlock();
  }
  return -ENOENT;
}

int DriveFileSystem::create(const char* path, int flags, Handle** handle) {
  try {
    auto [parentPath, name] = splitParent(path);
    if (int refused = refusedName(name)) return -refused;
    std::unique_lock<std::mutex> lock;
    Identifier parent;
    if (int result = lockFolder(parentPath, lock, parent)) return result;
    if (nodes_.at(parent).children.count(name)) {
      if (flags & O_EXCL) return -EEXIST;
      // Made meanwhile: opened as it is.
      lock.unlock();
      bool keepCache = false;
      return open(path, flags & ~O_EXCL, handle, &keepCache);
    }
    bool keptHere = keptHereLocked(parent, name, false);
    if (int refused = keptHere ? 0 : refusedRemotely(name)) return -refused;
    auto id = newLocalIdentifier();
    // Its copy comes first, for the journal names it; no one knows the new identifier yet.
    auto copy = cache_.makeEmpty(id, "", true);
    int fd = -1;
    try {
      fd = openCopy(cache_.pathOf(*copy));
      if (!keptHere) {
        Change change(*this);
        DriveOperation op;
        op.kind = Kind::create;
        op.item = id;
        op.parent = parent;
        op.name = name;
        op.file = copy->file;
        op.unfinished = true;  // until whoever made it lets it go
        change.add(std::move(op));
        change.commit();
      }
    } catch (...) {
      if (fd >= 0) ::close(fd);
      cache_.remove(id);
      throw;
    }
    auto& node = nodes_[id];
    node.local = true;
    node.keptHere = keptHere;
    node.item = makeItem(id, parent, name, false, 0, Date::now());
    attachLocked(id, parent, name, nullptr);
    ++generation_;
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
  } catch (...) {
    return failedWith(hostLog(), std::string("Creating ") + path, std::current_exception());
  }
}

int DriveFileSystem::write(Handle* handle, const char* buffer, size_t size, off_t offset) {
  if (handle->error) return -handle->error;
  // Written only once all of it has arrived, so the download never runs over the writes. The
  // wait ends when the writer is interrupted or killed, or the remote is found unreachable.
  if (int failed = awaitWhole(handle->copy, waitStop())) return failed;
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
    auto found = nodes_.find(handle->identifier);
    Change change(*this);
    if (!handle->orphan) {
      change.changed(handle->identifier, handle->copy->file, handle->copy->version);
      // The last handle with changes lets go: the save is complete here.
      if (found != nodes_.end() && found->second.dirtyHandles <= 1)
        change.unfinished(handle->identifier, false);
    }
    change.commit();
    if (!handle->orphan) contentsChangedLocked(handle->identifier, handle->copy);
    handle->dirty = false;
    handle->journaled = false;
    if (found != nodes_.end() && found->second.dirtyHandles > 0) --found->second.dirtyHandles;
    // The upload follows.
    notifyIfDueLocked(handle->identifier);
  } catch (...) {
    return failedWith(hostLog(), "Saving", std::current_exception());
  }
  return 0;
}

int DriveFileSystem::fsync(Handle* handle) {
  int result = flush(handle);
  if (result != 0) return result;
  try {
    // The copy's bytes before the records that name it.
    journal_.syncCopy(handle->fd);
    std::lock_guard lock(mutex_);
    journal_.sync();
    return 0;
  } catch (...) {
    return failedWith(hostLog(), "Flushing", std::current_exception());
  }
}

int DriveFileSystem::fsyncdir() {
  try {
    std::lock_guard lock(mutex_);
    journal_.sync();
    return 0;
  } catch (...) {
    return failedWith(hostLog(), "Flushing a folder", std::current_exception());
  }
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
    if (handle)
      return changeThroughHandle(handle, [&](int fd) {
        return ::ftruncate(fd, size) == 0 ? 0 : failedWrite(handle, errno);
      });
    auto resolved = resolve(path);
    if (!resolved) return -ENOENT;
    if (resolved->node.folder) return -EISDIR;
    const auto& id = resolved->identifier;
    ContentCache::CopyPointer copy;
    if (size == 0) {
      // Emptied in place while a writer has it or it holds changes, as a local file is:
      // whoever has it open sees it. A download still arriving stops first: the rest is not
      // wanted any more.
      {
        std::lock_guard lock(mutex_);
        copy = cache_.find(id);
        if (copy && (copy->broken || (!copy->changed && copy->writers == 0))) copy = nullptr;
      }
      if (copy && copy->fill && !copy->fill->hasEnded()) {
        copy->fill->stop.request_stop();
        copy->fill->waitEnded();
      }
    } else {
      copy = materialize(id);
    }
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(id);
    if (found == nodes_.end()) return -ENOENT;
    if (size == 0 && (!copy || cache_.find(id) != copy)) {
      // Otherwise an empty copy takes the place of the item's own, whose readers read on. It
      // is made aside, and takes that place once the journal holds the change.
      auto aside = newLocalIdentifier();
      copy = cache_.makeEmpty(aside, versionLocked(id), true);
      try {
        Change change(*this);
        change.changed(id, copy->file, copy->version);
        change.commit();
      } catch (...) {
        cache_.remove(aside);
        throw;
      }
      cache_.rekey(aside, id);
    } else {
      Change change(*this);
      change.changed(id, copy->file, copy->version);
      change.commit();
      if (::truncate(cache_.pathOf(*copy).c_str(), size) != 0) return -errno;
      if (size == 0 && copy->fill && !copy->fill->isComplete()) copy->fill->finish(true);
    }
    copy->writes.fetch_add(1);
    contentsChangedLocked(id, copy);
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
  // goes on the copy, and the copy is uploaded. A folder's date stays here.
  const timespec times[2] = {{0, UTIME_OMIT}, when};
  try {
    if (handle)
      return changeThroughHandle(handle,
                                 [&](int fd) { return ::futimens(fd, times) == 0 ? 0 : -errno; });
    auto resolved = resolve(path);
    if (!resolved) return -ENOENT;
    if (resolved->node.folder) {
      std::lock_guard lock(mutex_);
      auto found = nodes_.find(resolved->identifier);
      if (found != nodes_.end()) found->second.modifiedHere = when;
      return 0;
    }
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
    Change change(*this);
    change.changed(resolved->identifier, copy->file, copy->version);
    change.commit();
    if (::utimensat(AT_FDCWD, cache_.pathOf(*copy).c_str(), times, 0) != 0) return -errno;
    copy->writes.fetch_add(1);
    contentsChangedLocked(resolved->identifier, copy);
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
    std::unique_lock<std::mutex> lock;
    Identifier parent;
    if (int result = lockFolder(parentPath, lock, parent)) return result;
    if (nodes_.at(parent).children.count(name)) return -EEXIST;
    bool keptHere = keptHereLocked(parent, name, true);
    if (int refused = keptHere ? 0 : refusedRemotely(name)) return -refused;
    auto id = newLocalIdentifier();
    if (!keptHere) {
      Change change(*this);
      DriveOperation op;
      op.kind = Kind::create;
      op.item = id;
      op.parent = parent;
      op.name = name;
      op.folder = true;
      change.add(std::move(op));
      change.commit();
    }
    auto& node = nodes_[id];
    node.local = true;
    node.folder = true;
    node.listed = true;  // nothing in it that the host doesn't know
    node.madeHere = true;
    node.keptHere = keptHere;
    node.item = makeItem(id, parent, name, true, 0, Date::now());
    attachLocked(id, parent, name, nullptr);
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
    Change change(*this);
    change.deleted(id, found->second);
    change.commit();
    deletedLocked(id);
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
    Change change(*this);
    change.deleted(id, found->second);
    change.commit();
    deletedLocked(id);
    return 0;
  } catch (...) {
    return failedWith(hostLog(), std::string("Deleting the folder ") + path,
                      std::current_exception());
  }
}

int DriveFileSystem::rename(const char* from, const char* to, unsigned flags) {
  try {
    if (flags & RENAME_EXCHANGE) return -EINVAL;
    // An item made here takes the remote's identifier when its create lands. Should one the
    // rename found do so before the rename takes the lock, or should the name it goes to
    // change hands meanwhile, the rename looks again.
    for (int round = 0; round < 8; ++round)
      if (int result = renameOnce(from, to, flags); result != lookAgain) return result;
    return -ENOENT;
  } catch (...) {
    return failedWith(hostLog(), std::string("Moving ") + from + " to " + to,
                      std::current_exception());
  }
}

int DriveFileSystem::renameOnce(const char* from, const char* to, unsigned flags) {
  auto source = resolve(from);
  if (!source) return -ENOENT;
  if (source->identifier == rootIdentifier()) return -EBUSY;
  auto [parentPath, name] = splitParent(to);
  if (int refused = refusedName(name)) return -refused;
  auto parent = resolve(parentPath);
  if (!parent) return -ENOENT;
  if (!parent->node.folder) return -ENOTDIR;
  if (parent->identifier == source->node.parent && name == source->node.name) return 0;

  // A name the tree doesn't know may still be taken on the remote (made on another device
  // since the folder was listed): the move then takes it when it is carried out, and what
  // was there is kept beside it. Nothing waits for the remote here.
  std::optional<Resolved> target;
  bool toKept = false;
  {
    std::lock_guard lock(mutex_);
    auto folder = nodes_.find(parent->identifier);
    if (folder == nodes_.end() || !nodes_.count(source->identifier)) return lookAgain;
    if (auto taken = childOf(folder->second, name)) {
      auto found = nodes_.find(*taken);
      if (found == nodes_.end()) return lookAgain;
      target = Resolved{*taken, found->second};
    }
    // The remote's own item of such a name stays the remote's: a save over it goes there.
    auto kept = [&](const Identifier& id) {
      auto found = nodes_.find(id);
      return found == nodes_.end() || found->second.keptHere;
    };
    toKept = keptHereLocked(parent->identifier, name, source->node.folder) &&
             (!target || kept(target->identifier) || kept(parent->identifier));
  }
  if (int refused = toKept ? 0 : refusedRemotely(name)) return -refused;
  if (target && (flags & RENAME_NOREPLACE)) return -EEXIST;
  if (toKept != source->node.keptHere) return moveAcross(*source, parent->identifier, name, target);
  if (!target) return moveTo(*source, parent->identifier, name, std::nullopt);
  if (source->node.folder) {
    if (!target->node.folder) return -ENOTDIR;
    if (!target->node.listed) listFolder(target->identifier);
    return moveTo(*source, parent->identifier, name, target->identifier);
  }
  if (target->node.folder) return -EISDIR;
  return saveByRename(*source, parent->identifier, name, target->identifier);
}

int DriveFileSystem::moveTo(const Resolved& source, const Identifier& parent,
                            const std::string& name, const std::optional<Identifier>& replaced) {
  std::lock_guard lock(mutex_);
  auto found = nodes_.find(source.identifier);
  auto folder = nodes_.find(parent);
  if (found == nodes_.end() || folder == nodes_.end() || childOf(folder->second, name) != replaced)
    return lookAgain;
  Change change(*this);
  if (replaced) {
    // rename(2) replaces an empty folder.
    const auto& target = nodes_.at(*replaced);
    if (!target.listed) return lookAgain;
    if (!target.children.empty()) return -ENOTEMPTY;
    change.deleted(*replaced, target);
  }
  auto* create = pendingOperationLocked(source.identifier, Kind::create);
  if (found->second.keptHere) {
    // Nothing of it is on the remote.
  } else if (found->second.local && create) {
    auto& op = change.update(*create);
    op.parent = parent;
    op.name = name;
    op.replaces = true;
  } else {
    DriveOperation op;
    op.kind = Kind::move;
    op.item = source.identifier;
    op.parent = parent;
    op.name = name;
    op.folder = found->second.folder;
    op.fromParent = found->second.parent;
    op.fromName = found->second.name;
    if (found->second.item) {
      op.size = found->second.item->documentSize();
      if (auto date = found->second.item->contentModificationDate())
        op.modified = date->secondsSince1970;
    }
    change.add(std::move(op));
  }
  change.commit();
  if (replaced) deletedLocked(*replaced);
  attachLocked(source.identifier, parent, name, nullptr);
  ++generation_;
  return 0;
}

int DriveFileSystem::saveByRename(const Resolved& source, const Identifier& parent,
                                  const std::string& name, const Identifier& target) {
  // The new contents become a change of the item they replace, so the item keeps its
  // identity (and whatever the remote keeps with it).
  auto copy = materialize(source.identifier);
  std::lock_guard lock(mutex_);
  auto sourceNode = nodes_.find(source.identifier);
  auto replaced = nodes_.find(target);
  auto folder = nodes_.find(parent);
  if (sourceNode == nodes_.end() || replaced == nodes_.end() || folder == nodes_.end() ||
      childOf(folder->second, name) != target)
    return lookAgain;
  auto previous = cache_.find(target);
  std::string base = previous && previous->changed ? previous->version : versionLocked(target);
  // Whoever has the replaced file open goes on with what it opened, as with a local file: its
  // writes from now on reach no one, and those not flushed hold nothing back. The source's
  // handles with changes hold the item back instead.
  int dirty = sourceNode->second.dirtyHandles;
  int dirtyAfter = replaced->second.dirtyHandles;
  for (auto* handle : handles_)
    if (handle->identifier == target && !handle->orphan && handle->dirty && dirtyAfter > 0)
      --dirtyAfter;
  dirtyAfter += dirty;

  Change change(*this);
  auto* sourceCreate = pendingOperationLocked(source.identifier, Kind::create);
  bool sourceLocal = (sourceNode->second.local && sourceCreate) || sourceNode->second.keptHere;
  change.drop(source.identifier);
  if (!sourceLocal) {
    DriveOperation op;
    op.kind = Kind::remove;
    op.item = source.identifier;
    op.parent = sourceNode->second.parent;
    op.name = sourceNode->second.name;
    change.add(std::move(op));
  }
  bool merged = true;
  if (auto* create = mergeableLocked(target, Kind::create))
    change.update(*create).file = copy->file;
  else if (auto* upload = mergeableLocked(target, Kind::upload))
    change.update(*upload).file = copy->file;
  else
    merged = false, change.changed(target, copy->file, base);
  change.unfinished(target, dirtyAfter > 0);
  change.commit();

  cache_.rekey(source.identifier, target);
  inodeNumbers_.rekey(source.identifier, target);
  copy->version = base;
  copy->changed = true;
  for (auto* handle : handles_)
    if (handle->identifier == target && !handle->orphan) {
      handle->orphan = true;
      handle->item = replaced->second.item;
      if (handle->dirty.exchange(false) && replaced->second.dirtyHandles > 0)
        --replaced->second.dirtyHandles;
    }
  for (auto* handle : handles_)
    if (handle->identifier == source.identifier) handle->identifier = target;
  replaced->second.dirtyHandles += dirty;
  noteDeletedLocked(source.identifier);
  detachLocked(source.identifier);
  nodes_.erase(source.identifier);
  cache_.removeSides(source.identifier);
  if (!merged) contentsChangedLocked(target, copy);
  ++generation_;
  notifyWorkersLocked();
  return 0;
}

int DriveFileSystem::moveAcross(const Resolved& source, const Identifier& parent,
                                const std::string& name, const std::optional<Resolved>& replaced) {
  // A folder's contents would have to follow one by one; mv does that itself on EXDEV.
  if (source.node.folder) return -EXDEV;
  if (replaced && replaced->node.folder) return -EISDIR;
  auto copy = materialize(source.identifier);
  std::lock_guard lock(mutex_);
  auto found = nodes_.find(source.identifier);
  auto folder = nodes_.find(parent);
  std::optional<Identifier> replacedId;
  if (replaced) replacedId = replaced->identifier;
  if (found == nodes_.end() || folder == nodes_.end() ||
      childOf(folder->second, name) != replacedId)
    return lookAgain;
  Change change(*this);
  // rename(2) replaces the file there.
  if (replaced) change.deleted(replaced->identifier, nodes_.at(replaced->identifier));
  auto* create = pendingOperationLocked(source.identifier, Kind::create);
  if (found->second.keptHere) {
    // Joins the remote as a new file.
    DriveOperation op;
    op.kind = Kind::create;
    op.item = source.identifier;
    op.parent = parent;
    op.name = name;
    op.file = copy->file;
    op.unfinished = found->second.dirtyHandles > 0;
    change.add(std::move(op));
    change.commit();
    if (replaced) deletedLocked(replaced->identifier);
    found->second.keptHere = false;
    attachLocked(source.identifier, parent, name, nullptr);
  } else {
    // Leaves the remote, and goes on here as a new item with its contents.
    bool local = found->second.local && create;
    std::string base = copy->changed ? copy->version : versionLocked(source.identifier);
    change.drop(source.identifier);
    if (!local) {
      DriveOperation op;
      op.kind = Kind::remove;
      op.item = source.identifier;
      op.parent = found->second.parent;
      op.name = found->second.name;
      op.base = base;
      change.add(std::move(op));
    }
    change.commit();
    if (replaced) deletedLocked(replaced->identifier);
    auto id = newLocalIdentifier();
    auto node = found->second;
    node.local = true;
    node.keptHere = true;
    node.goneRemotely = false;
    node.item = makeItem(id, parent, name, false, node.item ? node.item->documentSize() : 0,
                         node.item ? node.item->contentModificationDate() : std::nullopt);
    noteDeletedLocked(source.identifier);
    cache_.rekey(source.identifier, id);
    copy->changed = true;
    for (auto* handle : handles_)
      if (handle->identifier == source.identifier) handle->identifier = id;
    detachLocked(source.identifier);
    nodes_.erase(source.identifier);
    cache_.removeSides(source.identifier);
    nodes_[id] = std::move(node);
    attachLocked(id, parent, name, nullptr);
  }
  ++generation_;
  notifyWorkersLocked();
  return 0;
}

int DriveFileSystem::symlink(const char* path) {
  auto name = splitParent(path).second;
  if (int refused = refusedName(name)) return -refused;
  return -EPERM;
}

}  // namespace tarnwick
