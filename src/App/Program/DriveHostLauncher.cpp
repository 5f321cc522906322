#include "App/Program/DriveHostLauncher.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "DriveHost/DriveHost.h"
#include "FileProvider/FileManagerMenus.h"
#include "Platform/FileProvider/FileProviderService.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Log.h"
#include "Shared/Localization.h"
#include "Shared/SharedContainer.h"

extern char** environ;

namespace tarnwick {

namespace {

const platform::Logger& log() {
  static const platform::Logger logger("app.tarnwick.mac", "drivehost");
  return logger;
}

// Why no host was started; said once until the answer changes, as the keeper asks often. A
// start (an empty reason) says nothing here.
void noHostStarted(DriveHostLauncher::Outcome outcome, const std::string& why) {
  static std::atomic<int> lastSaid{-1};
  if (lastSaid.exchange(static_cast<int>(outcome)) != static_cast<int>(outcome) && !why.empty())
    log().notice(why);
}

// The data folders of the hosts this process started that have not ended yet.
class StartedHosts {
 public:
  void insert(const std::filesystem::path& container) {
    std::lock_guard lock(mutex_);
    containers_.insert(container);
  }
  void erase(const std::filesystem::path& container) {
    std::lock_guard lock(mutex_);
    containers_.erase(container);
  }
  bool contains(const std::filesystem::path& container) {
    std::lock_guard lock(mutex_);
    return containers_.contains(container);
  }

 private:
  std::mutex mutex_;
  std::set<std::filesystem::path> containers_;
};

StartedHosts& startedHosts() {
  // Never destroyed: a reaping thread may end after the statics at the process's exit.
  static auto* hosts = new StartedHosts;
  return *hosts;
}

std::filesystem::path runningProgram() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error);
}

}  // namespace

std::optional<std::filesystem::path> DriveHostLauncher::hostProgram() {
  auto self = runningProgram();
  if (self.empty()) return std::nullopt;
  auto host = self.parent_path() / programName;
  if (::access(host.c_str(), X_OK) != 0) return std::nullopt;
  return host;
}

DriveHostLauncher::Place DriveHostLauncher::defaultPlace() {
  return {hostProgram(), containerDirectory()};
}

DriveHostLauncher::Outcome DriveHostLauncher::ensureRunning() {
  return ensureRunning(defaultPlace());
}

DriveHostLauncher::Outcome DriveHostLauncher::ensureRunning(const Place& place) {
  try {
    if (platform::FileProviderService::shared()->domains().empty()) {
      // The file managers' drive actions go with the last drive.
      FileManagerMenus::remove();
      noHostStarted(Outcome::noDrives, "No drive is registered; no drive host is started");
      return Outcome::noDrives;
    }
  } catch (const tarnwick::Error& error) {
    log().error("Cannot read the registered drives: " + error.description());
    return Outcome::failed;
  }
  if (place.program) {
    try {
      // The file managers' drive actions run this host program.
      FileManagerMenus::install(*place.program);
    } catch (const std::exception& error) {
      log().error(std::string("Cannot install the file managers' drive actions: ") + error.what());
    }
  }
  return startHost(place);
}

DriveHostLauncher::Outcome DriveHostLauncher::startHost(const Place& place) {
  try {
    auto domains = platform::FileProviderService::shared()->domains();
    // The host serves only the drives the user has on; with none it would end at once.
    bool served = std::any_of(domains.begin(), domains.end(), [](const auto& domain) {
      return domain.userEnabled && !domain.hidden;
    });
    if (!served) {
      noHostStarted(Outcome::noDrives, "No drive is turned on; no drive host is started");
      return Outcome::noDrives;
    }
  } catch (const tarnwick::Error& error) {
    log().error("Cannot read the registered drives: " + error.description());
    return Outcome::failed;
  }
  if (!place.program) {
    log().error(
        "The drive host program is not installed beside the application; drives stay "
        "registered but are not served");
    return Outcome::missingProgram;
  }
  // The data folder's own lock: a host of another data folder (another user's, or one run
  // with another container) does not serve these drives. A host started here that has not
  // ended may not hold the lock yet, and probing the lock then could take it from under it.
  if (startedHosts().contains(place.container) || DriveHost::isRunning(place.container)) {
    noHostStarted(Outcome::alreadyRunning, "A drive host already serves " +
                                               place.container.string() + "; no other is started");
    return Outcome::alreadyRunning;
  }

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own session: the host outlives the application and its terminal.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::string path = place.program->string();
  std::vector<char*> argv{path.data(), nullptr};
  pid_t pid = 0;
  int result = posix_spawn(&pid, path.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    log().error("Cannot start the drive host: " + std::system_category().message(result));
    return Outcome::failed;
  }
  log().notice("Started the drive host for " + place.container.string());
  noHostStarted(Outcome::started, "");
  startedHosts().insert(place.container);
  // Reap it whenever it ends, so it never lingers as a zombie of ours.
  std::thread([pid, container = place.container] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    startedHosts().erase(container);
  }).detach();
  return Outcome::started;
}

DriveHostKeeper::DriveHostKeeper(Options options) : options_(std::move(options)) {
  // Writes to the registry's folder come in bursts; one look after them is enough.
  settle_.setSingleShot(true);
  settle_.setInterval(100);
  QObject::connect(&settle_, &QTimer::timeout, this, [this] { look(); });
  QObject::connect(&watcher_, &QFileSystemWatcher::directoryChanged, this,
                   [this] { settle_.start(); });
  recheck_.setInterval(static_cast<int>(options_.recheck.count()));
  QObject::connect(&recheck_, &QTimer::timeout, this, [this] { look(); });
}

void DriveHostKeeper::start() {
  // The registry is replaced as a whole, so its folder is watched, not the file.
  auto registry = options_.place.container / "FileProvider";
  platform::createDirectories(registry, 0700);
  watcher_.addPath(QString::fromStdString(registry.string()));
  // So is the shared settings' folder: a language chosen in the settings reaches the file
  // managers' entries at once.
  auto settings = sharedDefaults().file().parent_path();
  if (std::filesystem::is_directory(settings))
    watcher_.addPath(QString::fromStdString(settings.string()));
  recheck_.start();
  look();
}

void DriveHostKeeper::look() {
  bool hasDrives = false;
  try {
    hasDrives = !platform::FileProviderService::shared()->domains().empty();
  } catch (const tarnwick::Error& error) {
    log().error("Cannot read the registered drives: " + error.description());
    return;
  }
  DriveHostLauncher::Outcome outcome;
  auto language = chosenLanguage();
  if (hadDrives_ == hasDrives) {
    // The file managers' entries follow a change of the application's language.
    if (hasDrives && language != menusLanguage_ && options_.place.program) {
      try {
        FileManagerMenus::install(*options_.place.program);
      } catch (const std::exception& error) {
        log().error(std::string("Cannot install the file managers' drive actions: ") +
                    error.what());
      }
    }
    outcome = DriveHostLauncher::startHost(options_.place);
  } else {
    // Drives came or the last one went: the file managers' actions follow.
    hadDrives_ = hasDrives;
    outcome = DriveHostLauncher::ensureRunning(options_.place);
  }
  menusLanguage_ = language;
  if (outcome == DriveHostLauncher::Outcome::started && options_.started) options_.started();
}

}  // namespace tarnwick
