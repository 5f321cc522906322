/*
 * Starts a separate process to serve the drives, but only when one is needed. ensureRunning()
 * passes a row of checks, and the first that stops it decides the Outcome: are drives registered,
 * is the host program there, does a process in /proc already run it. Only then does it spawn one.
 * The file managers' actions are brought up to date before the process check, so they are
 * installed even when a host already runs.
 */
#include "App/MenuBar/DriveHostLauncher.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "FileProvider/FileManagerMenus.h"
#include "Platform/Error.h"
#include "Platform/FileProviderService.h"
#include "Platform/Log.h"

extern char** environ;

namespace tarnwick {

namespace {

const platform::Logger& log() {
  static const platform::Logger logger("app.tarnwick.mac", "drivehost");
  return logger;
}

// An unreadable link gives an empty path, which hostProgram() turns into nothing.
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

bool DriveHostLauncher::isRunning(const std::filesystem::path& program) {
  std::error_code error;
  // The kernel's exe links hold resolved paths, so symlinks in ours are resolved too; otherwise a
  // running host could go unnoticed and be started twice.
  auto target = std::filesystem::weakly_canonical(program, error);
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process can end between the listing and this read, so its error stays apart and the scan
    // goes on.
    std::error_code linkError;
    auto exe = std::filesystem::read_symlink(entry.path() / "exe", linkError);
    // Only our own processes can be read, so another user's host never counts.
    if (!linkError && exe == target) return true;
  }
  return false;
}

DriveHostLauncher::Outcome DriveHostLauncher::ensureRunning() {
  try {
    if (platform::FileProviderService::shared()->domains().empty()) {
      // The file managers' drive actions go with the last drive.
      FileManagerMenus::remove();
      return Outcome::noDrives;
    }
  } catch (const tarnwick::Error& error) {
    // A failed read is not taken for "no drives": the file managers' actions stay.
    log().error("Cannot read the registered drives: " + error.description());
    return Outcome::failed;
  }
  auto program = hostProgram();
  if (!program) {
    log().error(
        "The drive host program is not installed beside the application; drives stay "
        "registered but are not served");
    return Outcome::missingProgram;
  }
  try {
    // The file managers' drive actions run this host program.
    FileManagerMenus::install(*program);
  } catch (const std::exception& error) {
    // Not fatal: the host is still started without the actions.
    log().error(std::string("Cannot install the file managers' drive actions: ") + error.what());
  }
  if (isRunning(*program)) return Outcome::alreadyRunning;

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own session: the host outlives the application and its terminal.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  // argv points into this string, so it must outlive the spawn call.
  std::string path = program->string();
  std::vector<char*> argv{path.data(), nullptr};
  pid_t pid = 0;
  int result = posix_spawn(&pid, path.c_str(), nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number itself.
  if (result != 0) {
    log().error("Cannot start the drive host: " + std::system_category().message(result));
    return Outcome::failed;
  }
  log().info("Started the drive host");
  // Reap it whenever it ends, so it never lingers as a zombie of ours.
  std::thread([pid] {
    int status = 0;
    // This blocks until the host ends, hence the detached thread; a signal only restarts the wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Outcome::started;
}

}  // namespace tarnwick
