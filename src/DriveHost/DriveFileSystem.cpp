#define FUSE_USE_VERSION 312
#include "DriveHost/DriveFileSystem.h"

#include <fcntl.h>
#include <fuse.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include "DriveHost/DriveErrors.h"
#include "Platform/FileProviderBasicItem.h"
#include "Platform/FileProviderError.h"
#include "Platform/Log.h"
#include "Platform/UniformType.h"

namespace tarnwick {

using namespace platform;

struct DriveFileSystem::Handle {
  Identifier identifier;
  int fd = -1;
  std::mutex mutex;
  bool dirty = false;
  bool journaled = false;  // its writes are listed in the journal
  // The item as last seen through this handle: an open file whose item is gone still
  // answers for itself.
  Item item;  // guarded by the tree's mutex
};

namespace {

const Logger& hostLog() {
  static const Logger log("app.tarnwick", "host");
  return log;
}

const std::string rootIdentifier(rootContainerItemIdentifier);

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

// A name from the remote becomes a directory entry only when the kernel can carry it.
bool isLocalName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool isFolderItem(const FileProviderItemProtocol& item) {
  auto type = item.contentType();
  return type &&
         (type->conforms(UniformType::folder()) || type->conforms(UniformType::directory()));
}

std::string versionOf(const FileProviderItemProtocol& item) {
  if (auto version = item.itemVersion(); version && !version->contentVersion.empty())
    return version->contentVersion;
  // Without a version from the provider, size and date stand in for one.
  return std::to_string(item.documentSize().value_or(-1)) + ":" +
         std::to_string(item.contentModificationDate().value_or(Date{}).secondsSince1970);
}

UniformType typeForName(const std::string& name) {
  return UniformType::fromFilenameExtension(pathExtension(name)).value_or(UniformType::data());
}

timespec timespecOf(double seconds) {
  timespec value{};
  value.tv_sec = static_cast<time_t>(seconds);
  value.tv_nsec = static_cast<long>((seconds - static_cast<double>(value.tv_sec)) * 1e9);
  if (value.tv_nsec < 0) value.tv_nsec = 0;
  return value;
}

int errnoOf(std::exception_ptr error) {
  return errnoForError(error);
}

DriveFileSystem* self() {
  return static_cast<DriveFileSystem*>(fuse_get_context()->private_data);
}

DriveFileSystem::Handle* handleOf(fuse_file_info* fi) {
  return fi ? reinterpret_cast<DriveFileSystem::Handle*>(fi->fh) : nullptr;
}

}  // namespace

DriveFileSystem::DriveFileSystem(FileProviderDomain domain,
                                 std::shared_ptr<FileProviderReplicatedExtension> extension,
                                 Options options)
    : domain_(std::move(domain)),
      client_(std::move(extension)),
      options_(std::move(options)),
      cache_(options_.domainDirectory, options_.cacheLimit) {
  Node root;
  root.parent = rootIdentifier;
  root.folder = true;
  nodes_.emplace(rootIdentifier, std::move(root));
  retrier_ = std::jthread([this](std::stop_token stop) { retryLoop(stop); });
}

DriveFileSystem::~DriveFileSystem() {
  retrier_.request_stop();
  retryWake_.notify_all();
  if (retrier_.joinable()) retrier_.join();
  unmount();
  client_.extension().invalidate();
}

// MARK: - The tree

int DriveFileSystem::handleFd(Handle* handle) const {
  return handle->fd;
}

std::optional<DriveFileSystem::Resolved> DriveFileSystem::resolve(const std::string& path) {
  auto parts = components(path);
  // Each round lists at most one folder; a path is at most this deep.
  for (size_t round = 0; round <= parts.size() + 8; ++round) {
    Identifier toList;
    {
      std::lock_guard lock(treeMutex_);
      Identifier current = rootIdentifier;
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

void DriveFileSystem::listFolder(const Identifier& identifier) {
  uint64_t generation;
  {
    std::lock_guard lock(treeMutex_);
    generation = generation_;
  }
  auto items = client_.list(identifier);
  std::vector<std::string> stale;
  std::optional<std::filesystem::path> listedAt;
  {
    std::lock_guard lock(treeMutex_);
    auto found = nodes_.find(identifier);
    if (found == nodes_.end() || !found->second.folder) return;
    std::map<std::string, Identifier> fresh;
    for (const auto& item : items) {
      auto id = item->itemIdentifier();
      auto name = item->filename();
      if (id == rootIdentifier || id == identifier) continue;
      if (!isLocalName(name)) {
        hostLog().notice("Not shown: an item whose name can’t be a local name, in " +
                         pathOf(identifier).value_or("?"));
        continue;
      }
      if (fresh.count(name)) continue;
      fresh[name] = id;
      auto& node = nodes_[id];
      bool moved = !node.name.empty() && (node.parent != identifier || node.name != name);
      if (moved) {
        // Known under another name: drop the old entry from its folder.
        auto oldParent = nodes_.find(node.parent);
        if (oldParent != nodes_.end()) {
          auto entry = oldParent->second.children.find(node.name);
          if (entry != oldParent->second.children.end() && entry->second == id)
            oldParent->second.children.erase(entry);
        }
      }
      node.parent = identifier;
      node.name = name;
      node.item = item;
      node.folder = isFolderItem(*item);
    }
    auto& folder = nodes_.at(identifier);
    std::vector<Identifier> gone;
    for (const auto& [name, id] : folder.children) {
      auto listed = fresh.find(name);
      if (listed != fresh.end() && listed->second == id) continue;
      if (listed == fresh.end() && generation_ != generation) {
        // Made here while the listing ran: the listing may not show it yet.
        fresh[name] = id;
        continue;
      }
      if (listed == fresh.end()) gone.push_back(id);
    }
    folder.children = std::move(fresh);
    folder.listed = true;
    if (options_.onListed && mountPoint_)
      if (auto path = pathOf(identifier)) listedAt = *mountPoint_ / path->substr(1);
    for (const auto& id : gone) {
      auto node = nodes_.find(id);
      if (node != nodes_.end() && node->second.parent == identifier) removeNode(id, &stale);
    }
  }
  invalidate(stale);
  if (listedAt) options_.onListed(*listedAt, items);
}

std::optional<std::string> DriveFileSystem::pathOf(const Identifier& identifier) const {
  std::vector<const std::string*> names;
  Identifier current = identifier;
  for (size_t depth = 0; current != rootIdentifier; ++depth) {
    auto found = nodes_.find(current);
    if (found == nodes_.end() || depth > 4096) return std::nullopt;
    names.push_back(&found->second.name);
    current = found->second.parent;
  }
  std::string path;
  for (auto name = names.rbegin(); name != names.rend(); ++name) path += "/" + **name;
  return path.empty() ? "/" : path;
}

void DriveFileSystem::removeNode(const Identifier& identifier, std::vector<std::string>* stale) {
  auto found = nodes_.find(identifier);
  if (found == nodes_.end() || identifier == rootIdentifier) return;
  if (stale)
    if (auto path = pathOf(identifier)) stale->push_back(*path);
  auto children = found->second.children;
  for (const auto& [name, child] : children) removeNode(child, nullptr);
  found = nodes_.find(identifier);
  auto parent = nodes_.find(found->second.parent);
  if (parent != nodes_.end()) {
    auto entry = parent->second.children.find(found->second.name);
    if (entry != parent->second.children.end() && entry->second == identifier)
      parent->second.children.erase(entry);
  }
  nodes_.erase(found);
  // A copy with changes that have not landed stays: the retry makes the item again.
  if (!cache_.isPending(identifier)) cache_.remove(identifier);
}

void DriveFileSystem::insertItem(const Item& item, std::vector<std::string>* stale) {
  auto id = item->itemIdentifier();
  if (id == rootIdentifier) return;
  auto parentId = item->parentItemIdentifier();
  auto name = item->filename();
  auto existing = nodes_.find(id);
  auto parent = nodes_.find(parentId);
  bool placeable = isLocalName(name) && parent != nodes_.end() && parent->second.folder;
  if (existing != nodes_.end()) {
    auto& node = existing->second;
    if (!placeable) {
      removeNode(id, stale);
      return;
    }
    if (node.parent != parentId || node.name != name) {
      if (auto path = pathOf(id)) stale->push_back(*path);
      auto oldParent = nodes_.find(node.parent);
      if (oldParent != nodes_.end()) {
        auto entry = oldParent->second.children.find(node.name);
        if (entry != oldParent->second.children.end() && entry->second == id)
          oldParent->second.children.erase(entry);
      }
      node.parent = parentId;
      node.name = name;
      auto taken = parent->second.children.find(name);
      if (taken != parent->second.children.end() && taken->second != id)
        removeNode(taken->second, stale);
      nodes_.at(parentId).children[name] = id;
    } else if (versionOf(*node.item) != versionOf(*item)) {
      if (auto path = pathOf(id)) stale->push_back(*path);
    }
    node.item = item;
    node.folder = isFolderItem(*item);
    return;
  }
  if (!placeable || !parent->second.listed) return;
  auto taken = parent->second.children.find(name);
  if (taken != parent->second.children.end()) removeNode(taken->second, stale);
  Node node;
  node.parent = parentId;
  node.name = name;
  node.item = item;
  node.folder = isFolderItem(*item);
  nodes_[id] = std::move(node);
  nodes_.at(parentId).children[name] = id;
  if (auto path = pathOf(parentId)) stale->push_back(*path);
}

void DriveFileSystem::invalidate(const std::vector<std::string>& paths) {
  if (!fuse_) return;
  for (const auto& path : paths) fuse_invalidate_path(fuse_, path.c_str());
}

void DriveFileSystem::fillAttributes(const Identifier& identifier, const Node& node,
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
  if (node.item) {
    if (auto date = node.item->contentModificationDate()) modified = date->secondsSince1970;
  }
  info->st_mtim = info->st_ctim = info->st_atim = timespecOf(modified);
  if (!node.folder && node.changedLocally) {
    struct stat local {};
    if (::stat(cache_.pathOf(identifier).c_str(), &local) == 0) {
      info->st_size = local.st_size;
      info->st_mtim = info->st_ctim = local.st_mtim;
    }
  }
  info->st_uid = ::getuid();
  info->st_gid = ::getgid();
  info->st_blksize = 65536;
  info->st_blocks = (info->st_size + 511) / 512;
}

// MARK: - Contents

std::filesystem::path DriveFileSystem::materialize(const Identifier& identifier, bool empty) {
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
  std::string version;
  {
    std::lock_guard lock(treeMutex_);
    auto found = nodes_.find(identifier);
    if (found == nodes_.end()) throw FileProviderError(FileProviderError::noSuchItem);
    version = versionOf(*found->second.item);
    if (empty) found->second.changedLocally = true;
  }
  if (empty) return cache_.makeEmpty(identifier);
  if (auto copy = cache_.copy(identifier, version)) return *copy;
  auto [downloaded, item] = client_.fetch(identifier);
  auto path = cache_.adopt(identifier, versionOf(*item), downloaded);
  std::vector<std::string> stale;
  {
    std::lock_guard lock(treeMutex_);
    auto found = nodes_.find(identifier);
    if (found != nodes_.end() && !found->second.changedLocally) found->second.item = item;
  }
  return path;
}

void DriveFileSystem::journalWrites(const Identifier& identifier) {
  ContentCache::PendingRecord record;
  {
    std::lock_guard lock(treeMutex_);
    auto found = nodes_.find(identifier);
    if (found == nodes_.end()) return;
    found->second.changedLocally = true;
    record = {identifier, found->second.parent, found->second.name, "", 0};
  }
  cache_.markWriting(std::move(record));
}

DriveFileSystem::Handle* DriveFileSystem::track(std::unique_ptr<Handle> handle) {
  std::lock_guard lock(handlesMutex_);
  return *handles_.insert(handle.release()).first;
}

int DriveFileSystem::upload(const Identifier& identifier) {
  Item item;
  ContentCache::PendingRecord record;
  {
    std::lock_guard lock(treeMutex_);
    auto found = nodes_.find(identifier);
    if (found == nodes_.end()) return 0;  // deleted while open: nothing to keep
    item = found->second.item;
    found->second.changedLocally = true;
    record = {identifier, found->second.parent, found->second.name, "", 0};
  }
  cache_.markWriting(record);
  try {
    auto updated =
        client_.modify(item, FileProviderItemFields::contents, cache_.pathOf(identifier));
    cache_.markUploaded(identifier, versionOf(*updated));
    std::lock_guard lock(treeMutex_);
    auto found = nodes_.find(identifier);
    if (found != nodes_.end()) {
      found->second.item = updated;
      found->second.changedLocally = false;
    }
    return 0;
  } catch (...) {
    // What the user saved stays here and goes up later; the save itself succeeded locally.
    hostLog().error("Upload of “" + record.name +
                    "” failed, kept to try again: " + errorDescription(std::current_exception()));
    cache_.markPending(std::move(record));
    {
      std::lock_guard lock(retryMutex_);
      retryRequested_ = true;
    }
    retryWake_.notify_all();
    return 0;
  }
}

bool DriveFileSystem::uploadPending(const ContentCache::PendingRecord& record) {
  Item item;
  {
    std::lock_guard lock(treeMutex_);
    auto found = nodes_.find(record.identifier);
    if (found != nodes_.end()) item = found->second.item;
  }
  if (!item) {
    auto basic = std::make_shared<FileProviderBasicItem>();
    basic->identifier = record.identifier;
    basic->parent = record.parent;
    basic->name = record.name;
    basic->type = typeForName(record.name);
    item = basic;
  }
  auto contents = cache_.pathOf(record.identifier);
  try {
    Item updated;
    try {
      updated = client_.modify(item, FileProviderItemFields::contents, contents);
    } catch (...) {
      if (errnoOf(std::current_exception()) != ENOENT) throw;
      // The item went away on the remote: the saved contents become a new item, in its
      // folder or, when that is gone too, at the top of the drive.
      auto made = std::make_shared<FileProviderBasicItem>();
      made->name = item->filename();
      made->type = typeForName(made->name);
      made->parent = item->parentItemIdentifier();
      try {
        updated = client_.create(made, contents);
      } catch (...) {
        if (errnoOf(std::current_exception()) != ENOENT) throw;
        made->parent = rootIdentifier;
        updated = client_.create(made, contents);
      }
      auto newId = updated->itemIdentifier();
      cache_.moveCopy(record.identifier, newId);
      std::vector<std::string> stale;
      {
        std::lock_guard lock(treeMutex_);
        removeNode(record.identifier, &stale);
        insertItem(updated, &stale);
        ++generation_;
      }
      cache_.markUploaded(newId, versionOf(*updated));
      invalidate(stale);
      hostLog().notice("“" + record.name +
                       "” was gone on the remote; the saved copy was uploaded as “" +
                       updated->filename() + "”");
      return true;
    }
    cache_.markUploaded(record.identifier, versionOf(*updated));
    std::vector<std::string> stale;
    {
      std::lock_guard lock(treeMutex_);
      auto found = nodes_.find(record.identifier);
      if (found != nodes_.end()) {
        found->second.item = updated;
        found->second.changedLocally = false;
        if (auto path = pathOf(record.identifier)) stale.push_back(*path);
      }
    }
    invalidate(stale);
    hostLog().info("Pending upload of “" + record.name + "” landed");
    return true;
  } catch (...) {
    hostLog().error("Upload of “" + record.name +
                    "” failed again: " + errorDescription(std::current_exception()));
    auto again = record;
    ++again.attempts;
    if (cache_.isPending(record.identifier)) cache_.markPending(again);
    return false;
  }
}

size_t DriveFileSystem::pendingUploads() {
  return cache_.pending().size();
}

size_t DriveFileSystem::retryPendingUploads() {
  for (const auto& record : cache_.pending()) uploadPending(record);
  return cache_.pending().size();
}

void DriveFileSystem::retryLoop(std::stop_token stop) {
  int failures = 0;
  while (!stop.stop_requested()) {
    bool somePending = !cache_.pending().empty();
    {
      std::unique_lock lock(retryMutex_);
      if (!retryRequested_) {
        if (somePending) {
          double delay = options_.retryDelay;
          for (int i = 0; i < failures && delay < options_.maximumRetryDelay; ++i) delay *= 2;
          delay = std::min(delay, options_.maximumRetryDelay);
          retryWake_.wait_for(lock, stop, std::chrono::duration<double>(delay),
                              [this] { return retryRequested_; });
        } else {
          retryWake_.wait(lock, stop, [this] { return retryRequested_; });
        }
      }
      if (stop.stop_requested()) return;
      if (retryRequested_) {
        // A fresh failure was just recorded: its first retry waits the first pause.
        retryRequested_ = false;
        failures = 0;
        continue;
      }
    }
    failures = retryPendingUploads() == 0 ? 0 : failures + 1;
  }
}

// MARK: - File-system calls

int DriveFileSystem::getattr(const char* path, struct stat* info, Handle* handle) {
  try {
    if (handle) {
      std::lock_guard lock(treeMutex_);
      auto found = nodes_.find(handle->identifier);
      if (found != nodes_.end()) {
        handle->item = found->second.item;
        fillAttributes(handle->identifier, found->second, info);
        return 0;
      }
      if (handle->item) {
        // Gone from the tree (deleted on the remote, say) while open: the open file goes on
        // as it is, like a deleted local file that someone still has open.
        Node orphan;
        orphan.item = handle->item;
        fillAttributes(handle->identifier, orphan, info);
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
    fillAttributes(resolved->identifier, resolved->node, info);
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
      std::lock_guard lock(treeMutex_);
      const auto& folder = nodes_.at(resolved->identifier);
      entries.reserve(folder.children.size());
      for (const auto& [name, id] : folder.children) {
        auto child = nodes_.find(id);
        if (child == nodes_.end()) continue;
        struct stat info;
        fillAttributes(id, child->second, &info);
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
    bool truncate = (flags & O_TRUNC) && (flags & O_ACCMODE) != O_RDONLY;
    // Held from before the download, so no eviction takes the copy before it is open.
    cache_.retain(id);
    int fd = -1;
    try {
      auto local = materialize(id, truncate);
      fd = ::open(local.c_str(), O_RDWR | O_CLOEXEC);
    } catch (...) {
      cache_.release(id);
      throw;
    }
    if (fd < 0) {
      int error = errno;
      cache_.release(id);
      return -error;
    }
    if (truncate) cache_.markChanged(id);
    auto made = std::make_unique<Handle>();
    made->identifier = id;
    made->fd = fd;
    made->dirty = truncate;
    {
      std::lock_guard lock(treeMutex_);
      auto found = nodes_.find(id);
      if (found != nodes_.end()) {
        made->item = found->second.item;
        auto version = versionOf(*found->second.item);
        // The kernel's cached pages stay valid while the content version is the one it read.
        *keepCache = !found->second.changedLocally && found->second.kernelVersion == version;
        found->second.kernelVersion = found->second.changedLocally ? "" : version;
      }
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
    if (!isLocalName(name)) return -EINVAL;
    auto parent = resolve(parentPath);
    if (!parent) return -ENOENT;
    if (!parent->node.folder) return -ENOTDIR;
    {
      std::lock_guard lock(treeMutex_);
      if (nodes_.at(parent->identifier).children.count(name)) {
        if (flags & O_EXCL) return -EEXIST;
      }
    }
    auto itemTemplate = std::make_shared<FileProviderBasicItem>();
    itemTemplate->parent = parent->identifier;
    itemTemplate->name = name;
    itemTemplate->type = typeForName(name);
    itemTemplate->size = 0;
    bool exclusive = flags & O_EXCL;
    auto item = client_.create(itemTemplate, std::nullopt,
                               exclusive ? FileProviderCreateItemOptions{}
                                         : FileProviderCreateItemOptions::mayAlreadyExist);
    if (item->filename() != name) {
      // The provider gave the new file another name because the name is taken by an item
      // this host did not know: the exclusive create fails, as it would locally.
      try {
        client_.remove(item->itemIdentifier(),
                       item->itemVersion().value_or(FileProviderItemVersion{}));
      } catch (...) {
      }
      return -EEXIST;
    }
    std::vector<std::string> stale;
    {
      std::lock_guard lock(treeMutex_);
      insertItem(item, &stale);
      ++generation_;
    }
    auto id = item->itemIdentifier();
    bool hasContents = item->documentSize().value_or(0) > 0;
    bool truncate = hasContents && (flags & O_TRUNC);
    cache_.retain(id);
    int fd = -1;
    try {
      auto local = materialize(id, !hasContents || truncate);
      fd = ::open(local.c_str(), O_RDWR | O_CLOEXEC);
    } catch (...) {
      cache_.release(id);
      throw;
    }
    if (fd < 0) {
      int error = errno;
      cache_.release(id);
      return -error;
    }
    auto made = std::make_unique<Handle>();
    made->identifier = id;
    made->fd = fd;
    made->dirty = truncate;
    made->item = item;
    *handle = track(std::move(made));
    return 0;
  } catch (...) {
    return failedWith(hostLog(), std::string("Creating ") + path, std::current_exception());
  }
}

int DriveFileSystem::read(Handle* handle, char* buffer, size_t size, off_t offset) {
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
  {
    std::lock_guard lock(handle->mutex);
    handle->dirty = true;
    // From the first write on, a host that stops before the upload lands leaves the copy
    // to the next one. A file only emptied by opening it is not listed: until something is
    // written, the remote keeps what it has.
    if (!handle->journaled) {
      handle->journaled = true;
      journalWrites(handle->identifier);
    }
  }
  size_t total = 0;
  while (total < size) {
    ssize_t n = ::pwrite(handle->fd, buffer + total, size - total, offset + total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    total += static_cast<size_t>(n);
  }
  return static_cast<int>(total);
}

int DriveFileSystem::flush(Handle* handle) {
  {
    std::lock_guard lock(handle->mutex);
    if (!handle->dirty) return 0;
    handle->dirty = false;
    // The upload takes the copy out of the journal; later writes list it again.
    handle->journaled = false;
  }
  int result = upload(handle->identifier);
  // Another handle of the file may hold writes the upload did not see: it stays listed.
  bool othersWriting = false;
  {
    std::lock_guard lock(handlesMutex_);
    for (auto* other : handles_) {
      if (other == handle || other->identifier != handle->identifier) continue;
      std::lock_guard writing(other->mutex);
      othersWriting = othersWriting || other->journaled;
    }
  }
  if (othersWriting) journalWrites(handle->identifier);
  return result;
}

int DriveFileSystem::release(Handle* handle) {
  {
    std::lock_guard lock(handlesMutex_);
    handles_.erase(handle);
  }
  int result = flush(handle);
  ::close(handle->fd);
  cache_.release(handle->identifier);
  delete handle;
  return result;
}

int DriveFileSystem::truncate(const char* path, off_t size, Handle* handle) {
  try {
    if (handle) {
      if (::ftruncate(handle->fd, size) != 0) return -errno;
      std::lock_guard lock(handle->mutex);
      handle->dirty = true;
      if (!handle->journaled) {
        handle->journaled = true;
        journalWrites(handle->identifier);
      }
      return 0;
    }
    auto resolved = resolve(path);
    if (!resolved) return -ENOENT;
    if (resolved->node.folder) return -EISDIR;
    auto local = materialize(resolved->identifier, size == 0);
    if (::truncate(local.c_str(), size) != 0) return -errno;
    cache_.markChanged(resolved->identifier);
    return upload(resolved->identifier);
  } catch (...) {
    return failedWith(hostLog(), std::string("Truncating ") + (path ? path : "?"),
                      std::current_exception());
  }
}

int DriveFileSystem::mkdir(const char* path) {
  try {
    auto [parentPath, name] = splitParent(path);
    if (!isLocalName(name)) return -EINVAL;
    auto parent = resolve(parentPath);
    if (!parent) return -ENOENT;
    if (!parent->node.folder) return -ENOTDIR;
    {
      std::lock_guard lock(treeMutex_);
      if (nodes_.at(parent->identifier).children.count(name)) return -EEXIST;
    }
    auto itemTemplate = std::make_shared<FileProviderBasicItem>();
    itemTemplate->parent = parent->identifier;
    itemTemplate->name = name;
    itemTemplate->type = UniformType::folder();
    auto item = client_.create(itemTemplate, std::nullopt);
    if (item->filename() != name) return -EEXIST;
    std::vector<std::string> stale;
    {
      std::lock_guard lock(treeMutex_);
      insertItem(item, &stale);
      ++generation_;
    }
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
    client_.remove(resolved->identifier,
                   resolved->node.item->itemVersion().value_or(FileProviderItemVersion{}));
    std::lock_guard lock(treeMutex_);
    cache_.remove(resolved->identifier);
    removeNode(resolved->identifier, nullptr);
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
    if (resolved->identifier == rootIdentifier) return -EBUSY;
    if (!resolved->node.listed) listFolder(resolved->identifier);
    {
      std::lock_guard lock(treeMutex_);
      if (!nodes_.at(resolved->identifier).children.empty()) return -ENOTEMPTY;
    }
    client_.remove(resolved->identifier,
                   resolved->node.item->itemVersion().value_or(FileProviderItemVersion{}));
    std::lock_guard lock(treeMutex_);
    removeNode(resolved->identifier, nullptr);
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
    if (source->identifier == rootIdentifier) return -EBUSY;
    // Plain names rather than a structured binding: lambdas below capture them.
    auto split = splitParent(to);
    const auto& parentPath = split.first;
    const auto& name = split.second;
    if (!isLocalName(name)) return -EINVAL;
    auto parent = resolve(parentPath);
    if (!parent) return -ENOENT;
    if (!parent->node.folder) return -ENOTDIR;
    if (parent->identifier == source->node.parent && name == source->node.name) return 0;

    auto known = [&]() -> std::optional<Identifier> {
      std::lock_guard lock(treeMutex_);
      const auto& children = nodes_.at(parent->identifier).children;
      auto found = children.find(name);
      return found == children.end() ? std::nullopt : std::optional(found->second);
    };
    auto target = known();
    if (!target) {
      // Something this host has not seen may be there now; moving onto it would replace it
      // on the remote without anyone having asked for that.
      listFolder(parent->identifier);
      if (known()) return -EEXIST;
    }
    if (target) {
      if (flags & RENAME_NOREPLACE) return -EEXIST;
      Node targetNode;
      {
        std::lock_guard lock(treeMutex_);
        targetNode = nodes_.at(*target);
      }
      if (source->node.folder) {
        if (!targetNode.folder) return -ENOTDIR;
        if (!targetNode.listed) listFolder(*target);
        {
          std::lock_guard lock(treeMutex_);
          if (!nodes_.at(*target).children.empty()) return -ENOTEMPTY;
        }
        client_.remove(*target, targetNode.item->itemVersion().value_or(FileProviderItemVersion{}));
        std::lock_guard lock(treeMutex_);
        removeNode(*target, nullptr);
        ++generation_;
      } else {
        if (targetNode.folder) return -EISDIR;
        // A save by rename: the new contents become a change of the item they replace, so
        // the item keeps its identity (and whatever the remote keeps with it).
        auto contents = materialize(source->identifier, false);
        auto updated = client_.modify(targetNode.item, FileProviderItemFields::contents, contents);
        try {
          client_.remove(source->identifier,
                         source->node.item->itemVersion().value_or(FileProviderItemVersion{}));
        } catch (...) {
          hostLog().error(
              std::string("The temporary file ") + from +
              " of a save could not be removed: " + errorDescription(std::current_exception()));
        }
        cache_.moveCopy(source->identifier, *target);
        cache_.markUploaded(*target, versionOf(*updated));
        std::lock_guard lock(treeMutex_);
        auto found = nodes_.find(*target);
        if (found != nodes_.end()) {
          found->second.item = updated;
          found->second.changedLocally = false;
          found->second.kernelVersion.clear();
        }
        removeNode(source->identifier, nullptr);
        ++generation_;
        return 0;
      }
    }

    auto moved = std::make_shared<FileProviderBasicItem>();
    moved->identifier = source->identifier;
    moved->parent = parent->identifier;
    moved->name = name;
    const auto& item = *source->node.item;
    moved->type = source->node.folder ? UniformType::folder()
                                      : item.contentType().value_or(typeForName(name));
    moved->size = item.documentSize();
    moved->modified = item.contentModificationDate();
    moved->version = item.itemVersion();
    auto updated = client_.modify(
        moved, FileProviderItemFields::filename | FileProviderItemFields::parentItemIdentifier,
        std::nullopt);
    std::lock_guard lock(treeMutex_);
    auto found = nodes_.find(source->identifier);
    if (found != nodes_.end()) {
      auto oldParent = nodes_.find(found->second.parent);
      if (oldParent != nodes_.end()) {
        auto entry = oldParent->second.children.find(found->second.name);
        if (entry != oldParent->second.children.end() && entry->second == source->identifier)
          oldParent->second.children.erase(entry);
      }
      found->second.parent = parent->identifier;
      found->second.name = name;
      found->second.item = updated;
      nodes_.at(parent->identifier).children[name] = source->identifier;
    }
    ++generation_;
    return 0;
  } catch (...) {
    return failedWith(hostLog(), std::string("Moving ") + from + " to " + to,
                      std::current_exception());
  }
}

int DriveFileSystem::statfs(struct statvfs* info) {
  std::optional<Space> space;
  {
    std::lock_guard lock(spaceMutex_);
    auto now =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    if (options_.space && now - spaceTakenAt_ > 30) {
      try {
        space_ = options_.space();
      } catch (...) {
        hostLog().error("The drive’s space can’t be read: " +
                        errorDescription(std::current_exception()));
        space_.reset();
      }
      spaceTakenAt_ = now;
    }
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
      std::lock_guard lock(treeMutex_);
      for (const auto& id : changes.deleted) removeNode(id, &stale);
      for (const auto& item : changes.updated)
        if (item) insertItem(item, &stale);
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
    std::lock_guard lock(treeMutex_);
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
      if (id != identifier) node->second.listed = false;
      for (const auto& [name, child] : node->second.children) {
        if (auto path = pathOf(child)) stale.push_back(*path);
        queue.push_back(child);
      }
    }
    if (auto path = pathOf(identifier)) stale.push_back(*path);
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
  return self()->flush(handleOf(fi));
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
int opStatfs(const char*, struct statvfs* info) {
  return self()->statfs(info);
}
// Dates, modes and owners are the remote's; programs that copy them over still succeed.
int opChmod(const char*, mode_t, fuse_file_info*) {
  return 0;
}
int opChown(const char*, uid_t, gid_t, fuse_file_info*) {
  return 0;
}
int opUtimens(const char*, const timespec[2], fuse_file_info*) {
  return 0;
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
  mountedAt_ = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                   .count();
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
  struct stat info {};
  bool known = ::stat(mountPoint_->c_str(), &info) == 0;
  fuse_exit(fuse_);
  fuse_unmount(fuse_);
  // Files still open keep a lazily unmounted drive alive; the connection is ended so the
  // serving threads stop.
  if (known) {
    const std::filesystem::path connections("/sys/fs/fuse/connections");
    auto abortFile = connections / std::to_string(minor(info.st_dev)) / "abort";
    std::error_code error;
    if (!std::filesystem::exists(abortFile, error) && ::geteuid() == 0)
      ::mount("fusectl", connections.c_str(), "fusectl", 0, nullptr);
    std::ofstream abort(abortFile);
    if (abort) abort << "1";
  }
  if (loop_.joinable()) loop_.join();
  fuse_destroy(fuse_);
  fuse_ = nullptr;
  mountPoint_.reset();
  // Files the kernel never released, because the drive went away while they were open:
  // what was written to them is in the journal, and the next run uploads it.
  std::set<Handle*> left;
  {
    std::lock_guard lock(handlesMutex_);
    left.swap(handles_);
  }
  for (auto* handle : left) {
    ::close(handle->fd);
    cache_.release(handle->identifier);
    delete handle;
  }
}

}  // namespace tarnwick
