// Reading: the copies a handle opens, their filling from the provider, and reads.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "DriveHost/DriveErrors.h"
#include "DriveHost/DriveFileSystem.h"
#include "DriveHost/DriveItems.h"
#include "FileProvider/ContentStreaming.h"
#include "Platform/FileProvider/FileProviderError.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Log.h"

namespace tarnwick {

using namespace platform;
using namespace drive;

int DriveFileSystem::openCopy(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "A copy can’t be opened");
  return fd;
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

  if (truncate) return emptiedCopy(identifier, writer);
  bool side = false;
  {
    std::lock_guard lock(mutex_);
    if (auto copy = copyAtHandLocked(identifier, writer, side)) return copy;
  }
  // Without the remote its bytes can't come: nobody waits for them.
  if (reach_ == Reach::unreachable) throw FileProviderError(FileProviderError::serverUnreachable);
  if (dynamic_cast<ContentStreaming*>(&client_.extension()))
    if (auto copy = streamedCopy(identifier, writer, side)) return copy;
  return downloadedCopy(identifier, writer, side);
}

namespace {

// A copy whose bytes stopped arriving part way is no one's to read.
bool brokenOff(const ContentCache::CopyPointer& copy) {
  return copy && copy->fill && copy->fill->hasEnded() && !copy->fill->isComplete();
}

}  // namespace

ContentCache::CopyPointer DriveFileSystem::emptiedCopy(const Identifier& identifier, bool writer) {
  // Emptied in place while still arriving, under a writer: the rest is not wanted any
  // more. Without a writer the copy makes way for an empty one, and its readers read on.
  ContentCache::CopyPointer arriving;
  {
    std::lock_guard lock(mutex_);
    arriving = cache_.find(identifier);
    if (arriving && arriving->writers == 0 && !arriving->changed) arriving = nullptr;
  }
  if (arriving && arriving->fill && !arriving->fill->hasEnded()) {
    arriving->fill->stop.request_stop();
    arriving->fill->waitEnded();
  }
  std::lock_guard lock(mutex_);
  if (nodes_.find(identifier) == nodes_.end())
    throw FileProviderError(FileProviderError::noSuchItem);
  auto own = cache_.find(identifier);
  if (own && !own->broken && (own->changed || own->writers > 0)) {
    // Emptied in place, as a local file is: whoever has it open sees it.
    if (::truncate(cache_.pathOf(*own).c_str(), 0) != 0)
      throw std::system_error(errno, std::system_category(), "A copy can’t be emptied");
    // A write like any other: a save of the copy under way when it was emptied doesn't
    // take the emptied copy for what it sent.
    own->writes.fetch_add(1);
    // Emptied, nothing of it is still to come.
    if (own->fill && !own->fill->isComplete()) own->fill->finish(true);
  } else {
    own = cache_.makeEmpty(identifier, versionLocked(identifier), true);
  }
  cache_.opened(own, writer);
  return own;
}

ContentCache::CopyPointer DriveFileSystem::copyAtHandLocked(const Identifier& identifier,
                                                            bool writer, bool& side) {
  auto found = nodes_.find(identifier);
  if (found == nodes_.end()) throw FileProviderError(FileProviderError::noSuchItem);
  const auto& node = found->second;
  auto remoteVersion = versionLocked(identifier);
  auto own = cache_.find(identifier);
  if (brokenOff(own) && !own->changed) own = nullptr;
  if (!own) return nullptr;
  bool working = own->changed || own->writers > 0;
  bool movedOn =
      !node.local && !node.goneRemotely && !own->version.empty() && own->version != remoteVersion;
  if (node.local || node.goneRemotely || !movedOn || (working && writer)) {
    cache_.opened(own, writer);
    return own;
  }
  if (!working) return nullptr;
  // The remote moved on while this copy holds changes or a writer: whoever opens the file
  // now reads the remote's version, and the writer keeps its own.
  side = true;
  if (auto copy = cache_.findSide(identifier, remoteVersion); copy && !brokenOff(copy)) {
    cache_.opened(copy, writer);
    return copy;
  }
  return nullptr;
}

ContentCache::CopyPointer DriveFileSystem::streamedCopy(const Identifier& identifier, bool writer,
                                                        bool side) {
  // The copy fills as the bytes arrive, and whoever opened it reads them as they come.
  std::lock_guard lock(mutex_);
  auto found = nodes_.find(identifier);
  if (found == nodes_.end()) throw FileProviderError(FileProviderError::noSuchItem);
  auto size = found->second.item ? found->second.item->documentSize() : std::nullopt;
  // Of unknown size, it is downloaded whole.
  if (!size) return nullptr;
  auto version = versionLocked(identifier);
  auto own = cache_.find(identifier);
  if (!side && own && (own->changed || own->writers > 0)) side = true;
  if (side)
    if (auto copy = cache_.findSide(identifier, version); copy && !brokenOff(copy)) {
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

ContentCache::CopyPointer DriveFileSystem::downloadedCopy(const Identifier& identifier, bool writer,
                                                          bool side) {
  {
    // Clean copies make room for the download first.
    std::lock_guard lock(mutex_);
    auto found = nodes_.find(identifier);
    if (found != nodes_.end() && found->second.item)
      cache_.makeRoom(found->second.item->documentSize().value_or(0));
  }
  std::filesystem::path downloaded;
  Item item;
  {
    RemoteWait wait(*this, waitStop());
    try {
      std::tie(downloaded, item) = client_.fetch(identifier, wait.token());
      noteReachable();
    } catch (...) {
      // A download that failed counts as a failure of the remote: when the remote is found
      // gone, the opener hears so.
      auto error = std::current_exception();
      if (!wait.token().stop_requested() && !unreachableOnAsking(error, wait.token())) throw;
      if (wait.failure(0) == -EINTR) throw CancellationError();
      throw FileProviderError(FileProviderError::serverUnreachable);
    }
  }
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
  int failed = awaitWhole(copy, waitStop());
  std::lock_guard lock(mutex_);
  cache_.closed(copy, false);
  if (failed == -EINTR) throw CancellationError();
  if (failed == -EHOSTUNREACH) throw FileProviderError(FileProviderError::serverUnreachable);
  if (failed) throw std::system_error(-failed, std::system_category(), "The file couldn’t be read");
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
  // Found unreachable, the remote sends nothing more: the fill ends, and its readers with it.
  auto reach = unreachableToken();
  std::lock_guard threads(fillsMutex_);
  fills_.remove_if([](const FillThread& thread) { return thread.done->load(); });
  auto body = [this, streaming, fill, copy, fd, offset, length, whole, done, identifier,
               reach](std::stop_token stop) {
    std::stop_callback cancel(stop, [fill] { fill->stop.request_stop(); });
    std::stop_callback unreachable(reach, [fill] { fill->stop.request_stop(); });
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
          [&](std::string_view chunk) {
            bool roomMade = false;
            while (!chunk.empty()) {
              ssize_t n = ::pwrite(fd, chunk.data(), chunk.size(), position);
              if (n < 0) {
                if (errno == EINTR) continue;
                if ((errno == ENOSPC || errno == EDQUOT) && !roomMade) {
                  roomMade = true;
                  std::lock_guard lock(mutex_);
                  cache_.makeRoom(static_cast<int64_t>(chunk.size()));
                  continue;
                }
                throw std::system_error(errno, std::system_category(), "A copy can’t be filled");
              }
              fill->arrived(position, n);
              heard();
              position += n;
              chunk.remove_prefix(static_cast<size_t>(n));
            }
            return !fill->stop.stop_requested();
          },
          fill->stop.get_token());
      ok = !fill->stop.stop_requested();
    } catch (const CancellationError&) {
    } catch (...) {
      auto error = std::current_exception();
      hostLog().error("A file’s contents stopped arriving: " + errorDescription(error));
      // A download that failed counts as a failure of the remote: its readers hear whether
      // the remote is gone once that is known.
      if (!fill->stop.stop_requested()) unreachableOnAsking(error, fill->stop.get_token());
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

void DriveFileSystem::readAheadLocked(const Identifier& identifier) {
  // Without the remote, nothing would arrive; the fetches would only hold the engine.
  if (options_.readAheadFiles <= 0 || !mountPoint_ || remoteUnreachable()) return;
  if (!dynamic_cast<ContentStreaming*>(&client_.extension())) return;
  auto node = nodes_.find(identifier);
  if (node == nodes_.end() || node->second.local) return;
  auto folder = nodes_.find(node->second.parent);
  if (folder == nodes_.end()) return;
  const auto& children = folder->second.children;
  auto at = children.find(node->second.name);
  if (at == children.end() || at->second != identifier) return;
  auto isFile = [&](const Identifier& id) {
    auto found = nodes_.find(id);
    return found != nodes_.end() && !found->second.folder;
  };
  // In order: the file before this one (folders between them don't count) was opened last.
  std::string previous;
  for (auto before = at; before != children.begin();) {
    --before;
    if (isFile(before->second)) {
      previous = before->first;
      break;
    }
  }
  if (lastOpened_.size() > 1024) lastOpened_.clear();
  auto& last = lastOpened_[node->second.parent];
  bool inOrder = !previous.empty() && last == previous;
  last = node->second.name;
  if (!inOrder) return;

  std::erase_if(readAheads_, [](const auto& fill) { return fill->hasEnded(); });
  int considered = 0;
  for (auto next = std::next(at); next != children.end() && considered < options_.readAheadFiles &&
                                  static_cast<int>(readAheads_.size()) < options_.readAheadFiles;
       ++next) {
    auto child = nodes_.find(next->second);
    if (child == nodes_.end() || child->second.folder) continue;
    ++considered;
    const auto& id = next->second;
    auto size = child->second.item ? child->second.item->documentSize() : std::nullopt;
    if (child->second.local || child->second.goneRemotely || !size || *size <= 0 ||
        *size > options_.readAheadFileSize || cache_.find(id))
      continue;
    {
      // An open of that file under way makes its own copy.
      std::lock_guard opening(materializeMutex_);
      if (materializing_.count(id)) continue;
    }
    try {
      if (!cache_.makeRoom(*size)) return;
      // Tagged, as any copy, with the version it holds: an open compares it with the remote's.
      auto copy = cache_.makeEmpty(id, versionLocked(id), false);
      copy->fill = std::make_shared<CopyFill>(*size);
      readAheads_.push_back(copy->fill);
      startFill(id, copy, 0, std::nullopt);
      cache_.evict();
    } catch (...) {
      hostLog().error("Fetching ahead failed: " + errorDescription(std::current_exception()));
      return;
    }
  }
}

int DriveFileSystem::awaitBytes(Handle* handle, size_t size, off_t offset) {
  auto fill = handle->copy->fill;
  if (!fill || fill->isComplete()) return 0;
  auto length = static_cast<int64_t>(size);
  if (fill->has(offset, length)) return 0;
  if (offset > fill->front() + options_.readAheadLimit) {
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
  RemoteWait wait(*this, waitStop());
  return fill->wait(offset, length, wait.token()) ? 0 : wait.failure(-EIO);
}

int DriveFileSystem::awaitWhole(const ContentCache::CopyPointer& copy, std::stop_token stop) {
  auto fill = copy->fill;
  if (!fill || fill->isComplete()) return 0;
  RemoteWait wait(*this, stop);
  return fill->wait(0, fill->size(), wait.token()) ? 0 : wait.failure(-EIO);
}

int DriveFileSystem::open(const char* path, int flags, Handle** handle, bool* keepCache,
                          uint64_t* number) {
  try {
    bool writer = (flags & O_ACCMODE) != O_RDONLY;
    bool truncate = (flags & O_TRUNC) && writer;
    std::optional<Resolved> resolved;
    ContentCache::CopyPointer copy;
    std::unique_lock<std::mutex> lock;
    // Between the path's item and its copy, the item may have gone by another identifier (its
    // create landed) and its copy may have made way for another (a save by rename): the path
    // is resolved again, and what it names now is opened, as a local disk opens the file
    // before such a change or the one after it.
    for (int attempt = 1;; ++attempt) {
      resolved = resolve(path);
      if (!resolved) return -ENOENT;
      if (resolved->node.folder) return -EISDIR;
      bool last = attempt == 8;
      try {
        copy = copyForOpening(resolved->identifier, writer, truncate);
      } catch (...) {
        std::lock_guard gone(mutex_);
        if (!last && !nodes_.count(resolved->identifier)) continue;
        throw;
      }
      lock = std::unique_lock(mutex_);
      if (last || (copy->attached && nodes_.count(resolved->identifier))) break;
      cache_.closed(copy, writer);
      lock.unlock();
    }
    const auto& id = resolved->identifier;
    int fd = -1;
    try {
      fd = openCopy(cache_.pathOf(*copy));
    } catch (...) {
      cache_.closed(copy, writer);
      throw;
    }
    if (!writer) readAheadLocked(id);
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
    if (number) *number = inodeNumbers_.of(id);
    *handle = track(std::move(made));
    return 0;
  } catch (...) {
    return failedWith(hostLog(), std::string("Opening ") + path, std::current_exception());
  }
}

int DriveFileSystem::reopen(Handle* from, int flags, Handle** handle) {
  bool writer = (flags & O_ACCMODE) != O_RDONLY;
  Handle* made = nullptr;
  {
    std::lock_guard lock(mutex_);
    // The copy's file may have left the cache already; the descriptor of the handle it comes from
    // still reaches it. Reads and writes name their offsets, so the two never share a position.
    int fd = ::fcntl(from->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return -errno;
    auto fresh = std::make_unique<Handle>();
    fresh->identifier = from->identifier;
    fresh->copy = from->copy;
    fresh->fd = fd;
    fresh->writer = writer;
    fresh->direct = from->direct;
    fresh->orphan = from->orphan;
    fresh->item = from->item;
    cache_.opened(fresh->copy, writer);
    made = track(std::move(fresh));
  }
  // Emptied for everyone who has it open, as a local file is; a file that is still some
  // item's notes it as a change of that item.
  if ((flags & O_TRUNC) && writer)
    if (int result = truncate(nullptr, 0, made); result != 0) {
      release(made);
      return result;
    }
  *handle = made;
  return 0;
}

int DriveFileSystem::read(Handle* handle, char* buffer, size_t size, off_t offset) {
  if (int failed = awaitBytes(handle, size, offset)) return failed;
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

}  // namespace tarnwick
