#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "DriveHost/ContentCache.h"
#include "DriveHost/ExtensionClient.h"
#include "Platform/FileProviderDomain.h"

struct fuse;

namespace tarnwick {

// One drive as a FUSE folder: answers the kernel's file-system calls from a tree of the
// provider's items, keeps file contents in a content cache and turns local changes into the
// provider's create, modify and delete calls.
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
    // The first pause before a failed upload is tried again; it doubles up to the maximum.
    double retryDelay = 2;
    double maximumRetryDelay = 300;
    // Used and total bytes of the storage; none when the drive can't say.
    std::function<Space()> space;
    // Told of every folder listing: where the folder shows and what it holds.
    std::function<void(const std::filesystem::path& folder,
                       const std::vector<platform::FileProviderItemPointer>& items)>
        onListed;
  };

  DriveFileSystem(platform::FileProviderDomain domain,
                  std::shared_ptr<platform::FileProviderReplicatedExtension> extension,
                  Options options);
  // Unmounts and lets the provider go.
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

  // Uploads of local changes that have not landed yet.
  size_t pendingUploads();
  // Tries every pending upload once now; returns how many are still pending.
  size_t retryPendingUploads();

  // The file-system calls, as the FUSE layer hands them on; each returns 0 or -errno.
  struct Handle;
  int getattr(const char* path, struct stat* info, Handle* handle);
  int readdir(const char* path,
              const std::function<bool(const std::string&, const struct stat&)>& add);
  int open(const char* path, int flags, Handle** handle, bool* keepCache);
  int create(const char* path, int flags, Handle** handle);
  int read(Handle* handle, char* buffer, size_t size, off_t offset);
  int write(Handle* handle, const char* buffer, size_t size, off_t offset);
  int flush(Handle* handle);
  int release(Handle* handle);
  int truncate(const char* path, off_t size, Handle* handle);
  int mkdir(const char* path);
  int unlink(const char* path);
  int rmdir(const char* path);
  int rename(const char* from, const char* to, unsigned flags);
  int statfs(struct statvfs* info);
  int handleFd(Handle* handle) const;
  double attributeTimeout() const { return options_.attributeTimeout; }

 private:
  using Identifier = platform::FileProviderItemIdentifier;
  using Item = platform::FileProviderItemPointer;
  struct Node {
    Identifier parent;
    std::string name;
    Item item;
    bool folder = false;
    bool listed = false;
    bool changedLocally = false;
    std::map<std::string, Identifier> children;
    std::string kernelVersion;  // the content version the kernel last read
  };

  struct Resolved {
    Identifier identifier;
    Node node;
  };
  // Walks the path, listing folders on the way the first time they are needed.
  std::optional<Resolved> resolve(const std::string& path);
  void listFolder(const Identifier& identifier);
  // With treeMutex_ held.
  void insertItem(const Item& item, std::vector<std::string>* invalidate);
  void removeNode(const Identifier& identifier, std::vector<std::string>* invalidate);
  std::optional<std::string> pathOf(const Identifier& identifier) const;
  void fillAttributes(const Identifier& identifier, const Node& node, struct stat* info) const;

  std::filesystem::path materialize(const Identifier& identifier, bool empty);
  // Lists the item's copy in the journal before the remote has its contents.
  void journalWrites(const Identifier& identifier);
  int upload(const Identifier& identifier);
  Handle* track(std::unique_ptr<Handle> handle);
  bool uploadPending(const ContentCache::PendingRecord& record);
  void invalidate(const std::vector<std::string>& paths);
  void retryLoop(std::stop_token stop);

  platform::FileProviderDomain domain_;
  ExtensionClient client_;
  Options options_;
  ContentCache cache_;

  mutable std::mutex treeMutex_;
  std::unordered_map<Identifier, Node> nodes_;
  uint64_t generation_ = 0;  // counts local changes to the tree
  std::mutex materializeMutex_;
  std::map<Identifier, std::shared_ptr<std::mutex>> materializing_;

  std::mutex changesMutex_;
  std::optional<platform::FileProviderSyncAnchor> anchor_;

  std::mutex spaceMutex_;
  std::optional<Space> space_;
  double spaceTakenAt_ = -1e9;

  struct fuse* fuse_ = nullptr;
  std::optional<std::filesystem::path> mountPoint_;
  // Shown as the date of items that have none of their own, such as the drive's root.
  double mountedAt_ = 0;
  std::thread loop_;
  // Handles the kernel has not released yet; those left when the drive is unmounted are
  // closed then.
  std::mutex handlesMutex_;
  std::set<Handle*> handles_;

  std::mutex retryMutex_;
  std::condition_variable_any retryWake_;
  bool retryRequested_ = false;
  std::jthread retrier_;
};

}  // namespace tarnwick
