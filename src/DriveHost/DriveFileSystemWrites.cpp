// Writing: saves through handles, new files and folders, deletes and renames, each
// handed to the journal.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

// Why a new name can't be made: 0 when it can. A name that isn't UTF-8 can never reach the
// remote (the engine speaks JSON), so the program making it hears so at once.
int refusedName(const std::string& name) {
  // The longest name local file systems take; programs know that answer.
  if (name.size() > 255) return ENAMETOOLONG;
  if (!isLocalName(name)) return EINVAL;
  if (!isValidUTF8(name)) return EILSEQ;
  return 0;
}

}  // namespace

bool DriveFileSystem::keptHereLocked(const Identifier& parent, const std::string& name,
                                     bool folder) const {
  if (FileProviderExtension::isExcluded(name, folder ? UniformType::folder() : typeForName(name)))
    return true;
  auto found = nodes_.find(parent);
  return found != nodes_.end() && found->second.keptHere;
}

void DriveFileSystem::markUnfinishedLocked(const Identifier& identifier, bool unfinished) {
  // The latest change that carries the item's contents: the one a later run would send.
  Operation* operation = pendingOperationLocked(identifier, Kind::upload);
  if (!operation) operation = pendingOperationLocked(identifier, Kind::create);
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
  if (found->second.keptHere) return;
  releaseHeldLocked(identifier);
  // A create or upload that has not gone yet takes the contents as they are when it goes.
  if (found->second.local && mergeableLocked(identifier, Kind::create)) return;
  if (mergeableLocked(identifier, Kind::upload)) return;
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

int DriveFileSystem::changeThroughHandle(Handle* handle, const std::function<int(int fd)>& change) {
  if (handle->error) return -handle->error;
  if (!awaitWhole(handle->copy)) return -EIO;
  if (int result = change(handle->fd); result != 0) return result;
  if (!handle->orphan) {
    std::lock_guard lock(mutex_);
    noteHandleChangedLocked(handle);
  }
  handle->copy->writes.fetch_add(1);
  return 0;
}

int DriveFileSystem::create(const char* path, int flags, Handle** handle) {
  try {
    auto [parentPath, name] = splitParent(path);
    if (int refused = refusedName(name)) return -refused;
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
        node.keptHere = keptHereLocked(parent->identifier, name, false);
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
          if (!node.keptHere) addOperationLocked(std::move(op));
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
    if (handle)
      return changeThroughHandle(handle, [&](int fd) {
        return ::ftruncate(fd, size) == 0 ? 0 : failedWrite(handle, errno);
      });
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
    node.keptHere = keptHereLocked(parent->identifier, name, true);
    node.item = makeItem(id, parent->identifier, name, true, 0, Date::now());
    attachLocked(id, parent->identifier, name, nullptr);
    DriveOperation op;
    op.kind = Kind::create;
    op.item = id;
    op.parent = parent->identifier;
    op.name = name;
    op.folder = true;
    try {
      if (!node.keptHere) addOperationLocked(std::move(op));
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
    if (!found->second.keptHere && !(found->second.local && create)) {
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
    if (!found->second.keptHere && !(found->second.local && create)) {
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
    // A name the tree doesn't know may still be taken on the remote (made on another device
    // since the folder was listed): the move then takes it when it is carried out, and what
    // was there is kept beside it. Nothing waits for the remote here.
    auto target = known();
    bool toKept = false;
    {
      std::lock_guard lock(mutex_);
      // The remote's own item of such a name stays the remote's: a save over it goes there.
      auto kept = [&](const Identifier& id) {
        auto found = nodes_.find(id);
        return found == nodes_.end() || found->second.keptHere;
      };
      toKept = keptHereLocked(parent->identifier, name, source->node.folder) &&
               (!target || kept(*target) || kept(parent->identifier));
    }
    if (toKept != source->node.keptHere) {
      if (target && (flags & RENAME_NOREPLACE)) return -EEXIST;
      return moveAcross(*source, parent->identifier, name, to, target.has_value());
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
        inodeNumbers_.rekey(source->identifier, *target);
        copy->version = base;
        copy->changed = true;
        int dirty = sourceNode->second.dirtyHandles;
        // Whoever has the replaced file open goes on with what it opened, as with a local
        // file: its writes from now on reach no one, and those not flushed hold nothing back.
        for (auto* handle : handles_)
          if (handle->identifier == *target && !handle->orphan) {
            handle->orphan = true;
            handle->item = replaced->second.item;
            if (handle->dirty.exchange(false) && replaced->second.dirtyHandles > 0)
              --replaced->second.dirtyHandles;
          }
        for (auto* handle : handles_)
          if (handle->identifier == source->identifier) handle->identifier = *target;
        replaced->second.dirtyHandles += dirty;
        auto* sourceCreate = pendingOperationLocked(source->identifier, Kind::create);
        bool sourceLocal =
            (sourceNode->second.local && sourceCreate) || sourceNode->second.keptHere;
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
        if (auto* create = mergeableLocked(*target, Kind::create)) {
          create->op.file = copy->file;
          updateOperationLocked(*create);
        } else if (auto* upload = mergeableLocked(*target, Kind::upload)) {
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
    if (found->second.keptHere) {
      // Nothing of it is on the remote.
    } else if (found->second.local && create) {
      create->op.parent = parent->identifier;
      create->op.name = name;
      create->op.replaces = true;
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

int DriveFileSystem::moveAcross(const Resolved& source, const Identifier& parent,
                                const std::string& name, const char* to, bool replacing) {
  // A folder's contents would have to follow one by one; mv does that itself on EXDEV.
  if (source.node.folder) return -EXDEV;
  if (replacing)
    if (int result = unlink(to); result != 0) return result;
  auto copy = materialize(source.identifier);
  std::lock_guard lock(mutex_);
  auto found = nodes_.find(source.identifier);
  if (found == nodes_.end() || !nodes_.count(parent)) return -ENOENT;
  if (auto folder = nodes_.find(parent); folder->second.children.count(name)) return -EEXIST;
  auto* create = pendingOperationLocked(source.identifier, Kind::create);
  if (found->second.keptHere) {
    // Joins the remote as a new file.
    found->second.keptHere = false;
    attachLocked(source.identifier, parent, name, nullptr);
    DriveOperation op;
    op.kind = Kind::create;
    op.item = source.identifier;
    op.parent = parent;
    op.name = name;
    op.file = copy->file;
    op.unfinished = found->second.dirtyHandles > 0;
    addOperationLocked(std::move(op));
  } else {
    // Leaves the remote, and goes on here as a new item with its contents.
    auto id = newLocalIdentifier();
    auto node = found->second;
    node.local = true;
    node.keptHere = true;
    node.goneRemotely = false;
    node.item = makeItem(id, parent, name, false, node.item ? node.item->documentSize() : 0,
                         node.item ? node.item->contentModificationDate() : std::nullopt);
    bool local = found->second.local && create;
    dropOperationsLocked(source.identifier);
    if (!local) {
      DriveOperation op;
      op.kind = Kind::remove;
      op.item = source.identifier;
      op.parent = found->second.parent;
      op.name = found->second.name;
      op.base = copy->changed ? copy->version : versionLocked(source.identifier);
      addOperationLocked(std::move(op));
    }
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
