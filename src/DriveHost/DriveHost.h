#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "DriveHost/DriveFileSystem.h"
#include "Platform/FileProvider/FileProviderContainerService.h"
#include "Platform/FileProvider/FileProviderReplicatedExtension.h"

namespace tarnwick {

// The drive host: serves every enabled, visible domain of the registry as a folder the user
// can see, follows the registry while it runs, hands the application's signals and
// re-imports to the drives, and ends when no drive is left.
class DriveHost {
 public:
  struct Options {
    std::filesystem::path container;
    std::shared_ptr<platform::FileProviderContainerService> service;
    std::shared_ptr<platform::DistributedNotificationCenter> notifications;
    platform::FileProviderExtensionFactory factory;
    // Where the drives' folders go: "<drivesFolder>/<display name>".
    std::filesystem::path drivesFolder;
    // The file manager's sidebar (the GTK bookmarks file); none leaves the sidebar alone.
    std::optional<std::filesystem::path> bookmarksFile;
    // Used and total bytes of a drive's storage, asked of the drive's provider; stops when
    // the token asks to.
    std::function<DriveFileSystem::Space(const platform::FileProviderDomain&,
                                         platform::FileProviderReplicatedExtension&,
                                         std::stop_token)>
        space;
    // Whether a drive's remote answers, asked of the drive's provider (see
    // DriveFileSystem::Options::probe); none lists the drive's root.
    std::function<void(const platform::FileProviderDomain&,
                       platform::FileProviderReplicatedExtension&, std::stop_token)>
        probe;
    // Settings of every drive (its domain folder is filled in per drive).
    DriveFileSystem::Options drive;
    // The thumbnail cache to fill for the folders the drives list; none fills nothing.
    std::optional<std::filesystem::path> thumbnailCache;
  };

  explicit DriveHost(Options options);
  // Unmounts every drive.
  ~DriveHost();
  DriveHost(const DriveHost&) = delete;
  DriveHost& operator=(const DriveHost&) = delete;

  // The defaults of a real run: "~/Tarnwick", the GTK bookmarks file of the user.
  // This process as the drives' side of the user's shared registry: sets the main bundle to
  // the extension's, and makes the notification centre between the programs and the registry
  // service, both also set as the process's shared ones.
  struct SharedRegistry {
    std::shared_ptr<platform::DistributedNotificationCenter> notifications;
    std::shared_ptr<platform::FileProviderContainerService> service;
  };
  static SharedRegistry joinSharedRegistry();

  static std::filesystem::path defaultDrivesFolder();
  static std::filesystem::path defaultBookmarksFile();
  // The space of a drive served by the engine's provider, as the engine tells it ("about");
  // nothing for other providers. An engine error comes as the provider would hand it on.
  static DriveFileSystem::Space engineSpace(const platform::FileProviderDomain& domain,
                                            platform::FileProviderReplicatedExtension& provider,
                                            std::stop_token stop);
  // Whether the remote of a drive served by the engine's provider answers: one small
  // question through the engine. Other providers list the drive's root.
  static void engineProbe(const platform::FileProviderDomain& domain,
                          platform::FileProviderReplicatedExtension& provider,
                          std::stop_token stop);

  // Takes the once-per-user lock in the container's "Run/"; false when another host has it.
  bool acquireLock();
  // True when a host holds the lock now.
  static bool isRunning(const std::filesystem::path& container);

  // Follows the registry until stop() or until no drive is left.
  void run();
  // Ends run(), and every wait of the drives for their providers; may be called from any
  // thread.
  void stop();

  // One pass of following the registry; returns the number of drives served.
  size_t followRegistry();
  // Hands the waiting signals and re-imports to the drives.
  void takeRequests();

  // The drive served for a domain identifier, if any (for tests).
  DriveFileSystem* drive(const std::string& identifier);

  // A folder left mounted by a host that crashed (a FUSE mount whose server is gone) is
  // unmounted; returns whether it was and the folder is usable again.
  static bool clearStaleMount(const std::filesystem::path& folder);
  // Whether the mount table lists a FUSE file system mounted at the folder.
  static bool isMountedFileSystem(const std::filesystem::path& folder);
  // Whether the FUSE server of the mount at the folder has gone away.
  static bool isServerGone(const std::filesystem::path& folder);

 private:
  void mountDrive(const platform::FileProviderDomain& domain);
  void unmountDrive(const std::string& identifier);
  std::filesystem::path chooseFolder(const platform::FileProviderDomain& domain);
  void addBookmark(const std::filesystem::path& folder, const std::string& name);
  void removeBookmark(const std::filesystem::path& folder);

  Options options_;
  int lockFd_ = -1;
  int wakeFd_ = -1;
  uint64_t requestsObserver_ = 0;
  std::mutex mutex_;  // guards drives_ between run() and the callers of drive()
  std::map<std::string, std::unique_ptr<DriveFileSystem>> drives_;
};

}  // namespace tarnwick
