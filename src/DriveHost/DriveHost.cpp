#include "DriveHost/DriveHost.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "DriveHost/DriveErrors.h"
#include "DriveHost/DriveItems.h"
#include "DriveHost/DriveThumbnails.h"
#include "DriveHost/ServerDial.h"
#include "FileProvider/FileProviderErrorMapping.h"
#include "FileProvider/FileProviderExtension.h"
#include "Platform/FileProvider/FileProviderError.h"
#include "Platform/FileProvider/FileProviderIdentifiers.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Process.h"
#include "Platform/Foundation/URL.h"
#include "Shared/RcloneDaemon.h"
#include "Shared/SharedContainer.h"

namespace tarnwick {

using namespace platform;
using drive::hostLog;

namespace {

// A server that takes the connection and says nothing for this long is taken for gone; the
// engine's settings of a remote come from the engine itself, well within their time.
constexpr double serverAnswerLimit = 20;
constexpr double settingsTimeout = 60;

std::filesystem::path lockPath(const std::filesystem::path& container) {
  return container / "Run" / "drive-host.lock";
}

int tryLock(const std::filesystem::path& container) {
  createDirectories(container / "Run", 0700);
  int fd = ::open(lockPath(container).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The display name as one folder name: no "/" and nothing the kernel can't carry.
std::string folderName(const FileProviderDomain& domain) {
  std::string name;
  for (char c : domain.displayName) {
    if (c == '/')
      name += "-";
    else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f)
      name += c;
  }
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (name.empty() || name == "." || name == ".." || name.front() == '.' || name.size() > 200)
    name = domain.identifier;
  return name;
}

// Mount points in the mount table write blanks, tabs, new lines and backslashes as octal
// escapes ("\040").
std::string unescapedMountPath(const std::string& text) {
  std::string path;
  for (size_t i = 0; i < text.size(); ++i) {
    auto digit = [&](size_t at) { return text[at] >= '0' && text[at] <= '7'; };
    if (text[i] == '\\' && i + 3 < text.size() && digit(i + 1) && digit(i + 2) && digit(i + 3)) {
      path += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                (text[i + 3] - '0'));
      i += 3;
    } else {
      path += text[i];
    }
  }
  return path;
}

std::string fileURL(const std::filesystem::path& folder) {
  return "file://" + addingPercentEncoding(folder.string(), URLCharacterSet::pathAllowed)
                         .value_or(folder.string());
}

bool isEmptyFolder(const std::filesystem::path& folder) {
  std::error_code error;
  return std::filesystem::is_directory(folder, error) && std::filesystem::is_empty(folder, error) &&
         !error;
}

}  // namespace

DriveHost::DriveHost(Options options) : options_(std::move(options)) {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (options_.notifications) {
    int fd = wakeFd_;
    requestsObserver_ = options_.notifications->addObserver(
        std::string(FileProviderContainerService::requestsNotification), [fd] {
          uint64_t one = 1;
          [[maybe_unused]] auto written = ::write(fd, &one, sizeof(one));
        });
  }
}

DriveHost::~DriveHost() {
  if (options_.notifications && requestsObserver_)
    options_.notifications->removeObserver(requestsObserver_);
  std::vector<std::string> identifiers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [identifier, drive] : drives_) identifiers.push_back(identifier);
  }
  for (const auto& identifier : identifiers) unmountDrive(identifier);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  if (lockFd_ >= 0) ::close(lockFd_);
}

DriveHost::SharedRegistry DriveHost::joinSharedRegistry() {
  platform::Bundle::setMain(
      platform::Bundle::forProgram(platform::Bundle::extensionIdentifier, true));
  auto container = containerDirectory();
  auto notifications = std::make_shared<platform::DistributedNotificationCenter>(container);
  platform::DistributedNotificationCenter::setDefaultCenter(notifications);
  auto service = std::make_shared<platform::FileProviderContainerService>(container, notifications);
  platform::FileProviderService::setShared(service);
  return {notifications, service};
}

std::filesystem::path DriveHost::defaultDrivesFolder() {
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home && *home ? home : "/") / "Tarnwick";
}

std::filesystem::path DriveHost::defaultBookmarksFile() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  std::filesystem::path base = config && *config
                                   ? std::filesystem::path(config)
                                   : std::filesystem::path(home ? home : "/") / ".config";
  return base / "gtk-3.0" / "bookmarks";
}

bool DriveHost::acquireLock() {
  if (lockFd_ >= 0) return true;
  lockFd_ = tryLock(options_.container);
  return lockFd_ >= 0;
}

bool DriveHost::isRunning(const std::filesystem::path& container) {
  int fd = tryLock(container);
  if (fd < 0) return true;
  ::close(fd);
  return false;
}

bool DriveHost::isMountedFileSystem(const std::filesystem::path& folder) {
  std::ifstream table("/proc/self/mountinfo");
  std::string line;
  while (std::getline(table, line)) {
    // "<id> <parent> <dev> <root> <mount point> <options> [optional fields] - <type> ..."
    std::istringstream fields(line);
    std::string id, parent, device, root, mountPoint, field;
    fields >> id >> parent >> device >> root >> mountPoint;
    while (fields >> field && field != "-") {
    }
    std::string type;
    fields >> type;
    if (type.rfind("fuse", 0) == 0 && unescapedMountPath(mountPoint) == folder.string())
      return true;
  }
  return false;
}

bool DriveHost::isServerGone(const std::filesystem::path& folder) {
  // Unlike stat, which the kernel answers from its caches for as long as the attributes
  // last, statfs always reaches the server: a dead one's connection answers ENOTCONN. A
  // server that is alive but slow must not hold the host up, so the answer is awaited
  // only for a while.
  struct Probe {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<int> error;
  };
  auto probe = std::make_shared<Probe>();
  std::thread([probe, path = folder.string()] {
    struct statfs info {};
    int result = ::statfs(path.c_str(), &info) == 0 ? 0 : errno;
    std::lock_guard lock(probe->mutex);
    probe->error = result;
    probe->done.notify_all();
  }).detach();
  std::unique_lock lock(probe->mutex);
  probe->done.wait_for(lock, std::chrono::seconds(2), [&] { return probe->error.has_value(); });
  return probe->error == ENOTCONN;
}

bool DriveHost::clearStaleMount(const std::filesystem::path& folder) {
  // Decided by the mount table and the server, never by stat alone: the kernel goes on
  // answering stat from cached attributes after the server died.
  struct stat info {};
  bool notConnected = ::stat(folder.c_str(), &info) != 0 && errno == ENOTCONN;
  if (!notConnected && !(isMountedFileSystem(folder) && isServerGone(folder))) return false;
  hostLog().notice("Clearing the mount a stopped drive host left at " + folder.string());
  if (::umount2(folder.c_str(), MNT_DETACH) == 0) return true;
  try {
    auto process =
        Process::run({"/usr/bin/fusermount3", {"-u", "-z", folder.string()}, {}, {}, {}});
    process->waitUntilExit();
  } catch (const std::exception& error) {
    hostLog().error(std::string("fusermount3 can’t be run: ") + error.what());
  }
  return ::stat(folder.c_str(), &info) == 0;
}

std::filesystem::path DriveHost::chooseFolder(const FileProviderDomain& domain) {
  std::set<std::filesystem::path> taken;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [identifier, drive] : drives_)
      if (drive->mountPoint()) taken.insert(*drive->mountPoint());
  }
  auto base = folderName(domain);
  for (int n = 1; n < 1000; ++n) {
    auto folder = options_.drivesFolder / (n == 1 ? base : base + " " + std::to_string(n));
    if (taken.count(folder)) continue;
    clearStaleMount(folder);
    std::error_code error;
    if (!std::filesystem::exists(folder, error) || isEmptyFolder(folder)) return folder;
  }
  throw Error("No free folder for the drive “" + domain.displayName + "”.");
}

void DriveHost::mountDrive(const FileProviderDomain& domain) {
  try {
    if (!createDirectories(options_.drivesFolder, 0700))
      throw Error("The folder " + options_.drivesFolder.string() + " can’t be created.");
    if (auto recorded = options_.service->mountPoint(domain.identifier)) clearStaleMount(*recorded);
    auto folder = chooseFolder(domain);
    if (!createDirectories(folder, 0700))
      throw Error("The folder " + folder.string() + " can’t be created.");
    auto extension = options_.factory(domain);
    if (!extension) throw Error("No provider for the drive.");
    auto driveOptions = options_.drive;
    driveOptions.domainDirectory = options_.service->domainDirectory(domain.identifier);
    if (options_.space) {
      auto space = options_.space;
      std::weak_ptr<FileProviderReplicatedExtension> weak = extension;
      driveOptions.space = [space, domain, weak](std::stop_token stop) -> DriveFileSystem::Space {
        auto provider = weak.lock();
        return provider ? space(domain, *provider, stop) : DriveFileSystem::Space{};
      };
    }
    if (options_.probe) {
      auto probe = options_.probe;
      std::weak_ptr<FileProviderReplicatedExtension> weak = extension;
      driveOptions.probe = [probe, domain, weak](std::stop_token stop) {
        if (auto provider = weak.lock()) probe(domain, *provider, stop);
      };
    }
    if (options_.thumbnailCache) {
      auto thumbnails = std::make_shared<DriveThumbnails>(
          extension, platform::ThumbnailCache(*options_.thumbnailCache));
      driveOptions.onListed = [thumbnails](const auto& folder, const auto& items) {
        thumbnails->folderListed(folder, items);
      };
    }
    auto drive = std::make_unique<DriveFileSystem>(domain, std::move(extension), driveOptions);
    drive->mount(folder);
    {
      std::lock_guard lock(mutex_);
      drives_[domain.identifier] = std::move(drive);
    }
    options_.service->setMountPoint(domain.identifier, folder);
    addBookmark(folder, domain.displayName);
    hostLog().notice("Drive " + domain.identifier + " is at " + folder.string());
  } catch (...) {
    hostLog().error("The drive " + domain.identifier +
                    " can’t be shown: " + errorDescription(std::current_exception()));
  }
}

void DriveHost::unmountDrive(const std::string& identifier) {
  std::unique_ptr<DriveFileSystem> drive;
  {
    std::lock_guard lock(mutex_);
    auto found = drives_.find(identifier);
    if (found == drives_.end()) return;
    drive = std::move(found->second);
    drives_.erase(found);
  }
  auto folder = drive->mountPoint();
  drive.reset();
  if (folder) {
    removeBookmark(*folder);
    std::error_code ignored;
    if (isEmptyFolder(*folder)) std::filesystem::remove(*folder, ignored);
  }
  try {
    options_.service->setMountPoint(identifier, std::nullopt);
  } catch (...) {
    // The domain left the registry: nothing to record.
  }
  hostLog().notice("Drive " + identifier + " is no longer shown");
}

size_t DriveHost::followRegistry() {
  std::vector<FileProviderDomain> domains;
  try {
    domains = options_.service->domains();
  } catch (...) {
    // An unreadable registry is no reason to take drives away.
    hostLog().error("The list of drives can’t be read: " +
                    errorDescription(std::current_exception()));
    std::lock_guard lock(mutex_);
    return drives_.size();
  }
  std::map<std::string, FileProviderDomain> wanted;
  for (const auto& domain : domains)
    if (domain.userEnabled && !domain.hidden) wanted[domain.identifier] = domain;
  std::vector<std::string> gone;
  std::vector<FileProviderDomain> toMount;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [identifier, drive] : drives_) {
      auto found = wanted.find(identifier);
      if (found == wanted.end() || found->second.displayName != drive->domain().displayName)
        gone.push_back(identifier);
    }
    for (const auto& [identifier, domain] : wanted)
      if (!drives_.count(identifier) ||
          drives_.at(identifier)->domain().displayName != domain.displayName)
        toMount.push_back(domain);
  }
  for (const auto& identifier : gone) unmountDrive(identifier);
  for (const auto& domain : toMount) mountDrive(domain);
  std::lock_guard lock(mutex_);
  return drives_.size();
}

void DriveHost::takeRequests() {
  std::map<std::string, FileProviderContainerService::PendingRequests> requests;
  try {
    requests = options_.service->takePendingRequests();
  } catch (...) {
    hostLog().error("Waiting requests can’t be read: " +
                    errorDescription(std::current_exception()));
    return;
  }
  for (const auto& [identifier, pending] : requests) {
    auto* drive = this->drive(identifier);
    if (!drive) continue;
    for (const auto& item : pending.reimportedItems) drive->relist(item);
    for (const auto& container : pending.signalledContainers) drive->relist(container);
  }
}

DriveFileSystem* DriveHost::drive(const std::string& identifier) {
  std::lock_guard lock(mutex_);
  auto found = drives_.find(identifier);
  return found == drives_.end() ? nullptr : found->second.get();
}

void DriveHost::stop() {
  {
    // What run() waits for ends first, whatever it is.
    std::lock_guard lock(mutex_);
    for (const auto& [identifier, drive] : drives_) drive->stopWaiting();
  }
  uint64_t stopValue = uint64_t(1) << 40;
  [[maybe_unused]] auto written = ::write(wakeFd_, &stopValue, sizeof(stopValue));
}

void DriveHost::run() {
  auto registryFolder = options_.container / "FileProvider";
  createDirectories(registryFolder, 0700);
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch >= 0)
    ::inotify_add_watch(watch, registryFolder.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE);
  if (followRegistry() == 0) {
    hostLog().notice("No drive to show");
    if (watch >= 0) ::close(watch);
    return;
  }
  takeRequests();
  for (;;) {
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {watch, POLLIN, 0}};
    int ready = ::poll(fds, watch >= 0 ? 2 : 1, watch >= 0 ? -1 : 2000);
    if (ready < 0 && errno != EINTR) break;
    bool registryChanged = watch < 0;
    bool requested = false;
    if (fds[0].revents & POLLIN) {
      uint64_t value = 0;
      if (::read(wakeFd_, &value, sizeof(value)) == sizeof(value)) {
        if (value >= (uint64_t(1) << 40)) break;
        requested = true;
      }
    }
    if (watch >= 0 && (fds[1].revents & POLLIN)) {
      alignas(inotify_event) char buffer[4096];
      ssize_t length;
      while ((length = ::read(watch, buffer, sizeof(buffer))) > 0) {
        for (ssize_t offset = 0; offset < length;) {
          auto* event = reinterpret_cast<inotify_event*>(buffer + offset);
          std::string name = event->len ? event->name : "";
          if (name == "domains.json") registryChanged = true;
          if (name == "requests.json") requested = true;
          offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
    }
    if (registryChanged && followRegistry() == 0) {
      hostLog().notice("No drive left to show");
      break;
    }
    if (requested) takeRequests();
  }
  if (watch >= 0) ::close(watch);
}

void DriveHost::addBookmark(const std::filesystem::path& folder, const std::string& name) {
  if (!options_.bookmarksFile) return;
  auto url = fileURL(folder);
  auto text = readFile(*options_.bookmarksFile).value_or("");
  std::string kept;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    auto line = text.substr(start, end - start);
    if (line != url && line.rfind(url + " ", 0) != 0 && !line.empty()) kept += line + "\n";
    start = end + 1;
  }
  std::string label;
  for (char c : name) label += (c == '\n' || c == '\r') ? ' ' : c;
  kept += url + " " + label + "\n";
  try {
    createDirectories(options_.bookmarksFile->parent_path(), 0700);
    writeFileAtomically(*options_.bookmarksFile, kept, 0600);
  } catch (const std::exception& error) {
    hostLog().error(std::string("The sidebar entry can’t be added: ") + error.what());
  }
}

void DriveHost::removeBookmark(const std::filesystem::path& folder) {
  if (!options_.bookmarksFile) return;
  auto text = readFile(*options_.bookmarksFile);
  if (!text) return;
  auto url = fileURL(folder);
  std::string kept;
  bool changed = false;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\n', start);
    if (end == std::string::npos) end = text->size();
    auto line = text->substr(start, end - start);
    if (line == url || line.rfind(url + " ", 0) == 0)
      changed = true;
    else if (!line.empty())
      kept += line + "\n";
    start = end + 1;
  }
  if (!changed) return;
  try {
    writeFileAtomically(*options_.bookmarksFile, kept, 0600);
  } catch (const std::exception& error) {
    hostLog().error(std::string("The sidebar entry can’t be removed: ") + error.what());
  }
}

DriveFileSystem::Space DriveHost::engineSpace(const FileProviderDomain&,
                                              FileProviderReplicatedExtension& provider,
                                              std::stop_token stop) {
  DriveFileSystem::Space space;
  if (auto* extension = dynamic_cast<FileProviderExtension*>(&provider)) {
    try {
      auto [used, total] = extension->context()->fs.about(stop);
      space.used = used;
      space.total = total;
    } catch (...) {
      std::rethrow_exception(fileProviderError(std::current_exception()));
    }
  }
  return space;
}

void DriveHost::engineProbe(const FileProviderDomain&, FileProviderReplicatedExtension& provider,
                            std::stop_token stop) {
  auto* extension = dynamic_cast<FileProviderExtension*>(&provider);
  if (!extension) {
    // Held by the drive, which asks this.
    std::shared_ptr<FileProviderReplicatedExtension> held(&provider, [](auto*) {});
    bool remembered = false;
    ExtensionClient(held).list(std::string(rootContainerItemIdentifier), stop, std::nullopt,
                               &remembered);
    if (remembered) throw FileProviderError(FileProviderError::serverUnreachable);
    return;
  }
  try {
    const auto& fs = extension->context()->fs;
    // Read at each question: the user may have given the connection another server since.
    auto& engine = fs.daemon ? *fs.daemon : RcloneDaemon::shared();
    auto server = serverAddressOf(
        engine.call("config/get", JSON{{"name", fs.remote}}, settingsTimeout, stop));
    if (server)
      dialServer(*server, serverAnswerLimit, stop);
    else
      fs.probe(stop);
  } catch (...) {
    std::rethrow_exception(fileProviderError(std::current_exception()));
  }
}

}  // namespace tarnwick
