// The kernel's side of the drive: FUSE requests on inode numbers, turned into the file
// system's calls on paths.
//
// The kernel names files by node number. The table here keeps, for each node the kernel
// holds, the folder and name it was found under, how often the kernel looked it up, and the
// handles open on it. A file whose name went away (deleted here, deleted on the remote, or
// replaced by a rename) keeps its node while it is open, and answers from its open handles.
// Nodes come and go as the kernel remembers and forgets; the inode number programs see is the
// item's own (see InodeNumbers), the same in listings and lookups, and kept across both.
#define FUSE_USE_VERSION 312
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "DriveHost/DriveFileSystem.h"
#include "DriveHost/DriveItems.h"
#include "Platform/FileProvider/FileProviderIdentifiers.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Process.h"

namespace tarnwick {

namespace {

// Requests that wait on the remote each hold a serving thread, and the kernel's reads ahead
// count against its limit of requests in the background. Both are set far above what waits at
// once, so a request for what the drive holds (a cached file, a listed folder, attributes)
// never queues behind them. Threads are made as requests need them.
constexpr int maximumThreads = 1024;
constexpr unsigned maximumBackground = 256;

// Set on the session's own threads: a notice to the kernel sent from there could wait on a
// lock the kernel holds for the very request being served.
thread_local bool servingRequest = false;

std::string childPath(const std::string& parent, const std::string& name) {
  return parent == "/" ? "/" + name : parent + "/" + name;
}

// A folder's listing, taken when it is read from the start and handed out a few entries at a time.
struct Listing {
  std::vector<std::pair<std::string, struct stat>> entries;
};

// What stops the request a serving thread works on: the kernel's interrupt (its caller got
// a signal, or was killed), or the drive going away. The kernel holds a killed caller until
// its request is answered, so a wait that ends early is what lets the caller go. One per
// thread, kept by the kernel's side until the session ends: an interrupt may come for a
// request the thread already answered, and then finds the thread at another request.
struct Interruption {
  std::mutex mutex;
  fuse_req_t request = nullptr;
  std::stop_source source;
  std::optional<std::stop_callback<std::function<void()>>> goingAway;
};

void interrupted(fuse_req_t request, void* data) {
  auto* interruption = static_cast<Interruption*>(data);
  std::lock_guard lock(interruption->mutex);
  if (interruption->request == request) interruption->source.request_stop();
}

}  // namespace

class DriveFileSystem::Kernel {
 public:
  explicit Kernel(DriveFileSystem& fileSystem) : fs(fileSystem) {}

  DriveFileSystem& fs;

  // The session, while mounted; notices hold it shared so it outlives them.
  std::shared_mutex sessionMutex;
  fuse_session* session = nullptr;

  struct Inode {
    fuse_ino_t parent = 0;
    std::string name;
    bool named = false;    // found under parent/name; false once that name went away
    uint64_t lookups = 0;  // held by the kernel until it forgets them
    size_t children = 0;   // named inodes below it, which need its path
    ino_t number = 0;      // the inode number programs were last shown for it
    std::vector<Handle*> handles;
  };
  // Guards the table. Taken before the file system's own lock, never after it.
  std::mutex mutex;
  std::condition_variable returned;
  std::unordered_map<fuse_ino_t, Inode> inodes;
  std::map<std::pair<fuse_ino_t, std::string>, fuse_ino_t> names;
  std::unordered_map<Handle*, int> borrowed;  // handles in use by a request on their inode
  // Open folders; those the kernel never closed go with the session.
  std::unordered_map<Listing*, std::unique_ptr<Listing>> listings;
  fuse_ino_t nextInode = FUSE_ROOT_ID + 1;

  // Notices raised while serving a request go out from a thread of their own.
  struct Notice {
    fuse_ino_t inode = 0;  // its cached pages and attributes go
    fuse_ino_t parent = 0;
    std::string name;  // with parent: the name goes
  };
  std::mutex noticesMutex;
  std::condition_variable_any noticesQueued;
  std::deque<Notice> notices;
  std::jthread notifier;

  // The serving threads' interruptions; a thread that ends leaves its own for the next.
  std::mutex interruptionsMutex;
  std::deque<std::unique_ptr<Interruption>> interruptions;
  std::vector<Interruption*> spareInterruptions;

  // The request now served on this thread can be interrupted from here on.
  void serve(fuse_req_t request);

  void reset() {
    std::lock_guard lock(mutex);
    inodes.clear();
    names.clear();
    borrowed.clear();
    listings.clear();
    Inode root;
    root.parent = FUSE_ROOT_ID;
    root.named = true;
    root.lookups = 1;
    root.number = FUSE_ROOT_ID;
    inodes.emplace(FUSE_ROOT_ID, std::move(root));
  }

  std::optional<std::string> pathLocked(fuse_ino_t inode) const {
    std::vector<const std::string*> parts;
    for (fuse_ino_t current = inode; current != FUSE_ROOT_ID;) {
      auto found = inodes.find(current);
      if (found == inodes.end() || !found->second.named || parts.size() > 4096) return std::nullopt;
      parts.push_back(&found->second.name);
      current = found->second.parent;
    }
    std::string path;
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) path += "/" + **part;
    return path.empty() ? "/" : path;
  }

  std::optional<std::string> pathOf(fuse_ino_t inode) {
    std::lock_guard lock(mutex);
    return pathLocked(inode);
  }

  // The path the inode was last found under, also once that name went away.
  std::optional<std::string> formerPathOf(fuse_ino_t inode) {
    std::lock_guard lock(mutex);
    auto found = inodes.find(inode);
    if (found == inodes.end() || found->second.named) return pathLocked(inode);
    auto folder = pathLocked(found->second.parent);
    if (!folder) return std::nullopt;
    return childPath(*folder, found->second.name);
  }

  std::optional<std::string> pathOf(fuse_ino_t parent, const char* name) {
    auto folder = pathOf(parent);
    if (!folder) return std::nullopt;
    return childPath(*folder, name);
  }

  void nameLocked(fuse_ino_t inode, fuse_ino_t parent, const std::string& name) {
    auto& node = inodes.at(inode);
    node.parent = parent;
    node.name = name;
    node.named = true;
    names[{parent, name}] = inode;
    ++inodes.at(parent).children;
  }

  // The inode's name went away; it lives on while the kernel holds it or it is open.
  void unnameLocked(fuse_ino_t inode) {
    auto found = inodes.find(inode);
    if (found == inodes.end() || !found->second.named || inode == FUSE_ROOT_ID) return;
    auto& node = found->second;
    node.named = false;
    auto entry = names.find({node.parent, node.name});
    if (entry != names.end() && entry->second == inode) names.erase(entry);
    auto parent = inodes.find(node.parent);
    if (parent != inodes.end() && parent->second.children > 0) --parent->second.children;
    dropIfUnusedLocked(node.parent);
    dropIfUnusedLocked(inode);
  }

  void dropIfUnusedLocked(fuse_ino_t inode) {
    while (inode != FUSE_ROOT_ID) {
      auto found = inodes.find(inode);
      if (found == inodes.end()) return;
      auto& node = found->second;
      if (node.lookups > 0 || node.children > 0 || !node.handles.empty()) return;
      fuse_ino_t parent = node.parent;
      bool named = node.named;
      if (named) {
        names.erase({parent, node.name});
        auto folder = inodes.find(parent);
        if (folder != inodes.end() && folder->second.children > 0) --folder->second.children;
      }
      inodes.erase(found);
      if (!named) return;
      inode = parent;
    }
  }

  std::optional<fuse_ino_t> inodeAtLocked(const std::string& path) const {
    fuse_ino_t current = FUSE_ROOT_ID;
    for (const auto& part : drive::pathComponents(path)) {
      auto found = names.find({current, part});
      if (found == names.end()) return std::nullopt;
      current = found->second;
    }
    return current;
  }

  // The entry the kernel gets for parent/name, counted as one more lookup. A name that now
  // stands for another item than the one open under its old inode gets an inode of its own.
  int entry(fuse_ino_t parent, const std::string& name, fuse_entry_param* entry,
            Handle* made = nullptr) {
    auto path = pathOf(parent);
    if (!path) return -ENOENT;
    struct stat info {};
    platform::FileProviderItemIdentifier identifier;
    int result = fs.lookup(childPath(*path, name).c_str(), &info, &identifier);
    if (result != 0 && made) {
      // The new file went away at once; its handle still answers for it.
      result = fs.getattr(nullptr, &info, made);
      identifier = fs.identifierOf(made);
    }
    if (result != 0) return result;
    std::lock_guard lock(mutex);
    if (!inodes.count(parent)) return -ENOENT;
    fuse_ino_t inode = 0;
    auto known = names.find({parent, name});
    if (known != names.end()) {
      const auto& handles = inodes.at(known->second).handles;
      bool same = handles.empty() || std::any_of(handles.begin(), handles.end(), [&](Handle* h) {
                    return fs.identifierOf(h) == identifier;
                  });
      if (same)
        inode = known->second;
      else
        unnameLocked(known->second);
    }
    if (!inode) {
      inode = nextInode++;
      inodes.emplace(inode, Inode{});
      nameLocked(inode, parent, name);
    }
    auto& node = inodes.at(inode);
    ++node.lookups;
    if (made) node.handles.push_back(made);
    numberLocked(node, &info);
    std::memset(entry, 0, sizeof(*entry));
    entry->ino = inode;
    entry->generation = 1;
    entry->attr = info;
    entry->attr_timeout = fs.attributeTimeout();
    entry->entry_timeout = fs.attributeTimeout();
    return 0;
  }

  // Attributes carry the item's number; those of an open file whose item is gone carry none,
  // and it keeps the number it had.
  static void numberLocked(Inode& node, struct stat* info) {
    if (info->st_ino)
      node.number = info->st_ino;
    else
      info->st_ino = node.number;
  }

  void number(fuse_ino_t inode, struct stat* info) {
    std::lock_guard lock(mutex);
    auto found = inodes.find(inode);
    if (found != inodes.end()) numberLocked(found->second, info);
  }

  void forget(fuse_ino_t inode, uint64_t count) {
    std::lock_guard lock(mutex);
    auto found = inodes.find(inode);
    if (found == inodes.end() || inode == FUSE_ROOT_ID) return;
    found->second.lookups -= std::min(found->second.lookups, count);
    dropIfUnusedLocked(inode);
  }

  // One of the inode's handles, for a request that came without one; a writer's first, as
  // its copy is the newest. Given back with giveBack.
  Handle* borrow(fuse_ino_t inode) {
    std::lock_guard lock(mutex);
    auto found = inodes.find(inode);
    if (found == inodes.end() || found->second.handles.empty()) return nullptr;
    Handle* chosen = found->second.handles.front();
    for (auto* handle : found->second.handles)
      if (handle->writer) chosen = handle;
    ++borrowed[chosen];
    return chosen;
  }

  void giveBack(Handle* handle) {
    std::lock_guard lock(mutex);
    if (--borrowed[handle] <= 0) {
      borrowed.erase(handle);
      returned.notify_all();
    }
  }

  // The handle is closed: once no request uses it any more.
  void closed(fuse_ino_t inode, Handle* handle) {
    std::unique_lock lock(mutex);
    auto found = inodes.find(inode);
    if (found != inodes.end()) {
      auto& handles = found->second.handles;
      handles.erase(std::remove(handles.begin(), handles.end(), handle), handles.end());
    }
    returned.wait(lock, [&] { return !borrowed.count(handle); });
    dropIfUnusedLocked(inode);
  }

  // The attributes of an inode: those of its path, or, when it has none any more or it
  // fails, those of a handle open on it.
  int attributes(fuse_ino_t inode, struct stat* info) {
    auto path = pathOf(inode);
    int result = path ? fs.getattr(path->c_str(), info, nullptr) : -ENOENT;
    if (result != 0) {
      if (auto* handle = borrow(inode)) {
        result = fs.getattr(nullptr, info, handle);
        giveBack(handle);
      }
    }
    if (result == 0) number(inode, info);
    return result;
  }

  void send(const std::vector<Notice>& list) {
    std::shared_lock lock(sessionMutex);
    if (!session) return;
    for (const auto& notice : list) {
      // Names and inodes the kernel already let go of answer ENOENT: nothing to do.
      if (notice.inode) fuse_lowlevel_notify_inval_inode(session, notice.inode, 0, 0);
      if (notice.parent)
        fuse_lowlevel_notify_inval_entry(session, notice.parent, notice.name.c_str(),
                                         notice.name.size());
    }
  }

  // The kernel takes the inode's attributes afresh; sent from the serving thread itself, as
  // the kernel holds no lock on them for the request.
  void forgetAttributes(fuse_ino_t inode) {
    std::shared_lock lock(sessionMutex);
    if (session) fuse_lowlevel_notify_inval_inode(session, inode, -1, 0);
  }

  void invalidate(const std::vector<std::string>& paths) {
    std::vector<Notice> list;
    {
      std::lock_guard lock(mutex);
      for (const auto& path : paths) {
        auto inode = inodeAtLocked(path);
        if (!inode) continue;  // never looked up: the kernel knows nothing of it
        const auto& node = inodes.at(*inode);
        list.push_back({*inode, 0, {}});
        if (*inode != FUSE_ROOT_ID) list.push_back({0, node.parent, node.name});
      }
    }
    if (list.empty()) return;
    if (!servingRequest) {
      send(list);
      return;
    }
    {
      std::lock_guard lock(noticesMutex);
      notices.insert(notices.end(), list.begin(), list.end());
    }
    noticesQueued.notify_one();
  }

  void startNotifier() {
    notifier = std::jthread([this](std::stop_token stop) {
      while (true) {
        std::vector<Notice> list;
        {
          std::unique_lock lock(noticesMutex);
          if (!noticesQueued.wait(lock, stop, [&] { return !notices.empty(); })) return;
          list.assign(notices.begin(), notices.end());
          notices.clear();
        }
        send(list);
      }
    });
  }

  void stopNotifier() {
    if (notifier.joinable()) {
      notifier.request_stop();
      notifier.join();
    }
    std::lock_guard lock(noticesMutex);
    notices.clear();
  }
};

namespace {

// This thread's interruption, handed back to its kernel when the thread ends.
struct ThreadInterruption {
  DriveFileSystem::Kernel* kernel = nullptr;
  Interruption* interruption = nullptr;
  ~ThreadInterruption();
};
thread_local ThreadInterruption threadInterruption;

}  // namespace

ThreadInterruption::~ThreadInterruption() {
  if (!kernel || !interruption) return;
  std::lock_guard lock(kernel->interruptionsMutex);
  kernel->spareInterruptions.push_back(interruption);
}

void DriveFileSystem::Kernel::serve(fuse_req_t request) {
  auto& mine = threadInterruption;
  if (mine.kernel != this || !mine.interruption) {
    std::lock_guard lock(interruptionsMutex);
    if (!spareInterruptions.empty()) {
      mine.interruption = spareInterruptions.back();
      spareInterruptions.pop_back();
    } else {
      interruptions.push_back(std::make_unique<Interruption>());
      mine.interruption = interruptions.back().get();
    }
    mine.kernel = this;
  }
  auto* interruption = mine.interruption;
  std::stop_token stop;
  {
    std::lock_guard lock(interruption->mutex);
    interruption->goingAway.reset();
    interruption->source = std::stop_source();
    interruption->request = request;
    interruption->goingAway.emplace(
        fs.stoppingToken(), [source = interruption->source]() mutable { source.request_stop(); });
    stop = interruption->source.get_token();
  }
  DriveFileSystem::setRequestStop(stop);
  // Called at once when the interrupt came before.
  fuse_req_interrupt_func(request, interrupted, interruption);
}

void DriveFileSystem::KernelDeleter::operator()(Kernel* kernel) const {
  delete kernel;
}

std::unique_ptr<DriveFileSystem::Kernel, DriveFileSystem::KernelDeleter>
DriveFileSystem::makeKernel(DriveFileSystem& fileSystem) {
  return std::unique_ptr<Kernel, KernelDeleter>(new Kernel(fileSystem));
}

void DriveFileSystem::invalidate(const std::vector<std::string>& paths) {
  if (!paths.empty()) kernel_->invalidate(paths);
}

namespace {

using Kernel = DriveFileSystem::Kernel;
using Handle = DriveFileSystem::Handle;

Kernel& kernelOf(fuse_req_t request) {
  servingRequest = true;
  auto& kernel = *static_cast<Kernel*>(fuse_req_userdata(request));
  kernel.serve(request);
  return kernel;
}

Handle* handleOf(fuse_file_info* fi) {
  return fi ? reinterpret_cast<Handle*>(fi->fh) : nullptr;
}

void replyError(fuse_req_t request, int result) {
  fuse_reply_err(request, result < 0 ? -result : result);
}

void replyEntry(fuse_req_t request, Kernel& kernel, fuse_ino_t parent, const char* name) {
  fuse_entry_param entry{};
  int result = kernel.entry(parent, name, &entry);
  if (result != 0)
    replyError(request, result);
  else if (fuse_reply_entry(request, &entry) != 0)
    kernel.forget(entry.ino, 1);  // the kernel never got it
}

// Takes the drive's folder out of the mount table, lazily (files still open keep the drive
// until its connection ends), leaving the session's descriptor open.
void detachMount(const std::filesystem::path& folder) {
  if (::umount2(folder.c_str(), MNT_DETACH) == 0 || errno != EPERM) return;
  // Without the right to unmount, the helper that mounted it for the user does it.
  try {
    platform::Process::run(
        {"/usr/bin/fusermount3", {"-u", "-z", "-q", folder.string()}, {}, {}, {}})
        ->waitUntilExit();
  } catch (const std::exception& error) {
    drive::hostLog().error(std::string("fusermount3 can’t be run: ") + error.what());
  }
}

void opInit(void* userdata, fuse_conn_info* connection) {
  (void)userdata;
  connection->want |= FUSE_CAP_ATOMIC_O_TRUNC;
  if (connection->capable & FUSE_CAP_SPLICE_WRITE) connection->want |= FUSE_CAP_SPLICE_WRITE;
  if (connection->capable & FUSE_CAP_SPLICE_MOVE) connection->want |= FUSE_CAP_SPLICE_MOVE;
  // Listings are plain: each name's attributes come with its own lookup.
  connection->want &= ~(FUSE_CAP_READDIRPLUS | FUSE_CAP_READDIRPLUS_AUTO);
  connection->max_background = maximumBackground;
  connection->congestion_threshold = maximumBackground * 3 / 4;
}

void opLookup(fuse_req_t request, fuse_ino_t parent, const char* name) {
  replyEntry(request, kernelOf(request), parent, name);
}

void opForget(fuse_req_t request, fuse_ino_t inode, uint64_t count) {
  kernelOf(request).forget(inode, count);
  fuse_reply_none(request);
}

void opForgetMulti(fuse_req_t request, size_t count, fuse_forget_data* forgets) {
  auto& kernel = kernelOf(request);
  for (size_t i = 0; i < count; ++i) kernel.forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(request);
}

void opGetattr(fuse_req_t request, fuse_ino_t inode, fuse_file_info* fi) {
  auto& kernel = kernelOf(request);
  struct stat info {};
  int result = 0;
  if (auto* handle = handleOf(fi)) {
    result = kernel.fs.getattr(nullptr, &info, handle);
    if (result == 0) kernel.number(inode, &info);
  } else {
    result = kernel.attributes(inode, &info);
  }
  if (result != 0)
    replyError(request, result);
  else
    fuse_reply_attr(request, &info, kernel.fs.attributeTimeout());
}

void opSetattr(fuse_req_t request, fuse_ino_t inode, struct stat* attributes, int toSet,
               fuse_file_info* fi) {
  auto& kernel = kernelOf(request);
  // Modes and owners are the remote's; programs that copy them over still succeed.
  auto* handle = handleOf(fi);
  bool borrowed = false;
  auto path = kernel.pathOf(inode);
  struct stat probe {};
  if (!handle && (!path || kernel.fs.getattr(path->c_str(), &probe, nullptr) != 0)) {
    // A file whose name went away, changed through a call that names no handle (futimens).
    handle = kernel.borrow(inode);
    borrowed = handle != nullptr;
    if (!handle && !path) return replyError(request, ENOENT);
  }
  const char* at = handle ? nullptr : path->c_str();
  int result = 0;
  if (toSet & FUSE_SET_ATTR_SIZE) result = kernel.fs.truncate(at, attributes->st_size, handle);
  if (result == 0 && (toSet & (FUSE_SET_ATTR_MTIME | FUSE_SET_ATTR_MTIME_NOW))) {
    timespec modified = attributes->st_mtim;
    if (toSet & FUSE_SET_ATTR_MTIME_NOW) modified = {0, UTIME_NOW};
    result = kernel.fs.setModified(at, modified, handle);
  }
  struct stat info {};
  if (result == 0) {
    if (handle) {
      result = kernel.fs.getattr(nullptr, &info, handle);
      if (result == 0) kernel.number(inode, &info);
    } else {
      result = kernel.attributes(inode, &info);
    }
  }
  if (borrowed) kernel.giveBack(handle);
  if (result != 0)
    replyError(request, result);
  else
    fuse_reply_attr(request, &info, kernel.fs.attributeTimeout());
}

void opMknod(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
  auto& kernel = kernelOf(request);
  if (!S_ISREG(mode)) return replyError(request, EPERM);
  auto path = kernel.pathOf(parent, name);
  if (!path) return replyError(request, ENOENT);
  Handle* handle = nullptr;
  int result = kernel.fs.create(path->c_str(), O_WRONLY | O_CREAT | O_EXCL, &handle);
  if (result != 0) return replyError(request, result);
  result = kernel.fs.release(handle);
  if (result != 0) return replyError(request, result);
  replyEntry(request, kernel, parent, name);
}

void opMkdir(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t) {
  auto& kernel = kernelOf(request);
  auto path = kernel.pathOf(parent, name);
  if (!path) return replyError(request, ENOENT);
  int result = kernel.fs.mkdir(path->c_str());
  if (result != 0) return replyError(request, result);
  replyEntry(request, kernel, parent, name);
}

void opSymlink(fuse_req_t request, const char*, fuse_ino_t parent, const char* name) {
  auto& kernel = kernelOf(request);
  auto path = kernel.pathOf(parent, name);
  if (!path) return replyError(request, ENOENT);
  replyError(request, kernel.fs.symlink(path->c_str()));
}

template <int (DriveFileSystem::*remove)(const char*)>
void opRemove(fuse_req_t request, fuse_ino_t parent, const char* name) {
  auto& kernel = kernelOf(request);
  auto path = kernel.pathOf(parent, name);
  if (!path) return replyError(request, ENOENT);
  int result = (kernel.fs.*remove)(path->c_str());
  if (result == 0) {
    std::lock_guard lock(kernel.mutex);
    auto known = kernel.names.find({parent, name});
    if (known != kernel.names.end()) kernel.unnameLocked(known->second);
  }
  replyError(request, result);
}

void opRename(fuse_req_t request, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
              const char* newName, unsigned flags) {
  auto& kernel = kernelOf(request);
  auto from = kernel.pathOf(parent, name);
  auto to = kernel.pathOf(newParent, newName);
  if (!from || !to) return replyError(request, ENOENT);
  int result = kernel.fs.rename(from->c_str(), to->c_str(), flags);
  if (result == 0 && *from != *to) {
    std::lock_guard lock(kernel.mutex);
    // The file at the new name is replaced; the moved one takes the name.
    auto replaced = kernel.names.find({newParent, newName});
    if (replaced != kernel.names.end()) kernel.unnameLocked(replaced->second);
    auto moved = kernel.names.find({parent, name});
    if (moved != kernel.names.end() && kernel.inodes.count(newParent)) {
      fuse_ino_t inode = moved->second;
      auto& node = kernel.inodes.at(inode);
      ++node.lookups;  // holds it while it has no name
      kernel.unnameLocked(inode);
      kernel.nameLocked(inode, newParent, newName);
      --kernel.inodes.at(inode).lookups;
    }
  }
  replyError(request, result);
}

void opOpen(fuse_req_t request, fuse_ino_t inode, fuse_file_info* fi) {
  auto& kernel = kernelOf(request);
  Handle* handle = nullptr;
  bool keepCache = false;
  // Opened without a name (through /proc/<pid>/fd), or its name went away before the kernel
  // heard so: while the file is open, a new handle shares what an open one has, as a deleted
  // local file is shared by whoever has it open. It is held until the new one is listed.
  auto path = kernel.pathOf(inode);
  Handle* from = path ? nullptr : kernel.borrow(inode);
  // Its name went away and no one has it open: a file was saved over it by rename, or it was
  // deleted, after the caller looked the path up. What the path holds now is opened, as a
  // local disk opens the file it held just before or the one just after. (ESTALE would have
  // the kernel look the path up again, but only once, and a program that saves in a loop can
  // win that race a second time.)
  if (!path && !from) path = kernel.formerPathOf(inode);
  uint64_t number = 0;
  int result = from   ? kernel.fs.reopen(from, fi->flags, &handle)
               : path ? kernel.fs.open(path->c_str(), fi->flags, &handle, &keepCache, &number)
                      : -ENOENT;
  if (result == -ENOENT && !from && (from = kernel.borrow(inode)))
    result = kernel.fs.reopen(from, fi->flags, &handle);
  // The file opened by path may be another than the one the kernel knows by this inode (saved
  // over it since it was looked up): what the kernel holds of that one (its size, its date)
  // is not this file's and goes before the open is answered, or reads would stop at the old
  // size. Only its attributes: nothing of the request being served waits on them.
  bool another = false;
  if (result == 0 && number) {
    std::lock_guard lock(kernel.mutex);
    auto found = kernel.inodes.find(inode);
    another = found != kernel.inodes.end() && found->second.number != number;
  }
  if (another) {
    kernel.forgetAttributes(inode);
    keepCache = false;
  }
  if (result == 0) {
    std::lock_guard lock(kernel.mutex);
    auto found = kernel.inodes.find(inode);
    if (found != kernel.inodes.end()) found->second.handles.push_back(handle);
  }
  if (from) kernel.giveBack(from);
  if (result != 0) return replyError(request, result);
  fi->fh = reinterpret_cast<uint64_t>(handle);
  fi->keep_cache = keepCache;
  fi->direct_io = handle->direct;
  if (fuse_reply_open(request, fi) != 0) {
    // The opener went away meanwhile: the kernel sends no release for it.
    kernel.closed(inode, handle);
    kernel.fs.release(handle);
  }
}

void opCreate(fuse_req_t request, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
  auto& kernel = kernelOf(request);
  auto path = kernel.pathOf(parent, name);
  if (!path) return replyError(request, ENOENT);
  Handle* handle = nullptr;
  int result = kernel.fs.create(path->c_str(), fi->flags, &handle);
  if (result != 0) return replyError(request, result);
  fuse_entry_param entry{};
  result = kernel.entry(parent, name, &entry, handle);
  if (result != 0) {
    kernel.fs.release(handle);
    return replyError(request, result);
  }
  fi->fh = reinterpret_cast<uint64_t>(handle);
  fi->direct_io = handle->direct;
  if (fuse_reply_create(request, &entry, fi) != 0) {
    kernel.forget(entry.ino, 1);
    kernel.closed(entry.ino, handle);
    kernel.fs.release(handle);
  }
}

void opRead(fuse_req_t request, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
  auto& kernel = kernelOf(request);
  auto* handle = handleOf(fi);
  if (int failed = kernel.fs.awaitBytes(handle, size, offset)) return replyError(request, failed);
  // The kernel can take the bytes straight from the local copy.
  fuse_bufvec buffers = FUSE_BUFVEC_INIT(size);
  buffers.buf[0].flags = fuse_buf_flags(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buffers.buf[0].fd = kernel.fs.handleFd(handle);
  buffers.buf[0].pos = offset;
  fuse_reply_data(request, &buffers, FUSE_BUF_SPLICE_MOVE);
}

void opWrite(fuse_req_t request, fuse_ino_t, const char* buffer, size_t size, off_t offset,
             fuse_file_info* fi) {
  int result = kernelOf(request).fs.write(handleOf(fi), buffer, size, offset);
  if (result < 0)
    replyError(request, result);
  else
    fuse_reply_write(request, static_cast<size_t>(result));
}

void opFlush(fuse_req_t request, fuse_ino_t, fuse_file_info* fi) {
  replyError(request, kernelOf(request).fs.flush(handleOf(fi)));
}

void opFsync(fuse_req_t request, fuse_ino_t, int, fuse_file_info* fi) {
  replyError(request, kernelOf(request).fs.fsync(handleOf(fi)));
}

void opFsyncdir(fuse_req_t request, fuse_ino_t, int, fuse_file_info*) {
  replyError(request, kernelOf(request).fs.fsyncdir());
}

void opRelease(fuse_req_t request, fuse_ino_t inode, fuse_file_info* fi) {
  auto& kernel = kernelOf(request);
  auto* handle = handleOf(fi);
  kernel.closed(inode, handle);
  replyError(request, kernel.fs.release(handle));
}

void opOpendir(fuse_req_t request, fuse_ino_t, fuse_file_info* fi) {
  auto& kernel = kernelOf(request);
  auto listing = std::make_unique<Listing>();
  fi->fh = reinterpret_cast<uint64_t>(listing.get());
  {
    std::lock_guard lock(kernel.mutex);
    kernel.listings.emplace(listing.get(), std::move(listing));
  }
  if (fuse_reply_open(request, fi) != 0) {
    std::lock_guard lock(kernel.mutex);
    kernel.listings.erase(reinterpret_cast<Listing*>(fi->fh));
  }
}

void opReaddir(fuse_req_t request, fuse_ino_t inode, size_t size, off_t offset,
               fuse_file_info* fi) {
  auto& kernel = kernelOf(request);
  auto* listing = reinterpret_cast<Listing*>(fi->fh);
  if (offset == 0) {
    auto path = kernel.pathOf(inode);
    if (!path) return replyError(request, ENOENT);
    listing->entries.clear();
    struct stat dot {};
    dot.st_mode = S_IFDIR | 0755;
    listing->entries.emplace_back(".", dot);
    listing->entries.emplace_back("..", dot);
    int result =
        kernel.fs.readdir(path->c_str(), [&](const std::string& name, const struct stat& info) {
          listing->entries.emplace_back(name, info);
          return false;
        });
    if (result != 0) return replyError(request, result);
    // Each name carries its item's number, which its lookup gives too.
    std::lock_guard lock(kernel.mutex);
    auto self = kernel.inodes.find(inode);
    if (self != kernel.inodes.end()) {
      listing->entries[0].second.st_ino = self->second.number;
      auto parent = kernel.inodes.find(self->second.parent);
      if (parent != kernel.inodes.end()) listing->entries[1].second.st_ino = parent->second.number;
    }
  }
  std::vector<char> buffer(size);
  size_t used = 0;
  for (size_t i = static_cast<size_t>(std::max<off_t>(offset, 0)); i < listing->entries.size();
       ++i) {
    const auto& [name, info] = listing->entries[i];
    size_t needed = fuse_add_direntry(request, buffer.data() + used, size - used, name.c_str(),
                                      &info, static_cast<off_t>(i + 1));
    if (needed > size - used) break;
    used += needed;
  }
  fuse_reply_buf(request, buffer.data(), used);
}

void opReleasedir(fuse_req_t request, fuse_ino_t, fuse_file_info* fi) {
  auto& kernel = kernelOf(request);
  {
    std::lock_guard lock(kernel.mutex);
    kernel.listings.erase(reinterpret_cast<Listing*>(fi->fh));
  }
  fuse_reply_err(request, 0);
}

void opStatfs(fuse_req_t request, fuse_ino_t) {
  struct statvfs info {};
  int result = kernelOf(request).fs.statfs(&info);
  if (result != 0)
    replyError(request, result);
  else
    fuse_reply_statfs(request, &info);
}

fuse_lowlevel_ops makeOperations() {
  fuse_lowlevel_ops ops{};
  ops.init = opInit;
  ops.lookup = opLookup;
  ops.forget = opForget;
  ops.forget_multi = opForgetMulti;
  ops.getattr = opGetattr;
  ops.setattr = opSetattr;
  ops.mknod = opMknod;
  ops.mkdir = opMkdir;
  ops.symlink = opSymlink;
  ops.unlink = opRemove<&DriveFileSystem::unlink>;
  ops.rmdir = opRemove<&DriveFileSystem::rmdir>;
  ops.rename = opRename;
  ops.open = opOpen;
  ops.create = opCreate;
  ops.read = opRead;
  ops.write = opWrite;
  ops.flush = opFlush;
  ops.fsync = opFsync;
  ops.release = opRelease;
  ops.opendir = opOpendir;
  ops.readdir = opReaddir;
  ops.releasedir = opReleasedir;
  ops.fsyncdir = opFsyncdir;
  ops.statfs = opStatfs;
  return ops;
}

}  // namespace

void DriveFileSystem::mount(const std::filesystem::path& mountPoint) {
  {
    std::shared_lock lock(kernel_->sessionMutex);
    if (kernel_->session) throw Error("The drive is mounted already.");
  }
  {
    std::lock_guard changing(changesMutex_);
    try {
      // Changes count from now: what is listed from here on is already current.
      anchor_ = client_.currentAnchor(std::string(platform::workingSetContainerItemIdentifier))
                    .value_or("");
    } catch (...) {
      anchor_ = "";
    }
  }
  static const fuse_lowlevel_ops operations = makeOperations();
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
  kernel_->reset();
  auto* session = fuse_session_new(&args, &operations, sizeof(operations), kernel_.get());
  fuse_opt_free_args(&args);  // frees only what libfuse added to the arguments
  if (!session) throw Error("The drive “" + domain_.displayName + "” can’t be served.");
  if (fuse_session_mount(session, mountPoint.c_str()) != 0) {
    fuse_session_destroy(session);
    throw Error("The drive “" + domain_.displayName + "” can’t be mounted at " +
                mountPoint.string() + ".");
  }
  mountPoint_ = mountPoint;
  mountedAt_ =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  {
    std::unique_lock lock(kernel_->sessionMutex);
    kernel_->session = session;
  }
  kernel_->startNotifier();
  loop_ = std::thread([session] {
    fuse_loop_config* config = fuse_loop_cfg_create();
    fuse_loop_cfg_set_clone_fd(config, 0);
    fuse_loop_cfg_set_max_threads(config, maximumThreads);
    fuse_loop_cfg_set_idle_threads(config, 4);
    fuse_session_loop_mt(session, config);
    fuse_loop_cfg_destroy(config);
  });
}

void DriveFileSystem::unmount() {
  fuse_session* session = nullptr;
  {
    std::shared_lock lock(kernel_->sessionMutex);
    session = kernel_->session;
  }
  if (!session) return;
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
  fuse_session_exit(session);
  // The serving threads read the session's descriptor until the connection ends: it stays
  // open until they have ended, or a file opened meanwhile could take its number and be read
  // as the kernel's requests. So the folder leaves the mount table first, the connection is
  // ended, the threads are joined, and only then is the descriptor closed.
  detachMount(*mountPoint_);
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
  kernel_->stopNotifier();
  {
    // Notices under way end first: the connection is gone, so they do not wait.
    std::unique_lock lock(kernel_->sessionMutex);
    kernel_->session = nullptr;
  }
  // No one writes to the descriptor any more, and the connection has ended: this only closes
  // it.
  fuse_session_unmount(session);
  fuse_session_destroy(session);
  kernel_->reset();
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
