#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tarnwick {

// Starts the drive host ("tarnwick-fileprovider" beside this program) when enabled drives are
// registered and no host serves this data folder. The host lives on its own: it keeps serving
// after the application quits and ends itself when no drive is left.
class DriveHostLauncher {
 public:
  static constexpr const char* programName = "tarnwick-fileprovider";

  // The host program beside the running one; nothing when it is not there.
  static std::optional<std::filesystem::path> hostProgram();

  // Which host serves which data folder.
  struct Place {
    std::optional<std::filesystem::path> program;  // none: not installed
    std::filesystem::path container;               // its lock tells whether a host serves it
  };
  // hostProgram() and this process's container.
  static Place defaultPlace();

  enum class Outcome { started, alreadyRunning, noDrives, missingProgram, failed };
  // Starts a host when the registry holds an enabled drive and no host holds the data folder's
  // lock. Also installs the file managers' drive actions while drives are registered, and
  // removes them with the last one.
  static Outcome ensureRunning();
  static Outcome ensureRunning(const Place& place);
  // Only the host, not the actions.
  static Outcome startHost(const Place& place);
};

// Keeps a host running while the application runs: after start-up it follows the registry
// (a drive registered, enabled or removed by anyone) and looks again now and then, so that a
// host which ended or failed (one that left as the last drive went, a moment before another
// came) is started again whenever enabled drives are registered. The drive actions follow the
// registry too, and the application's language. Main thread.
class DriveHostKeeper : public QObject {
 public:
  struct Options {
    DriveHostLauncher::Place place = DriveHostLauncher::defaultPlace();
    std::chrono::milliseconds recheck{std::chrono::seconds(15)};
    std::function<void()> started;  // after it started a host
  };
  explicit DriveHostKeeper(Options options);
  DriveHostKeeper() : DriveHostKeeper(Options{}) {}

  // Looks at once, then follows.
  void start();
  bool isFollowing() const { return recheck_.isActive(); }

 private:
  void look();

  Options options_;
  QFileSystemWatcher watcher_;
  QTimer settle_;
  QTimer recheck_;
  std::optional<bool> hadDrives_;
  std::string menusLanguage_;  // the language the file managers' entries were written in
};

}  // namespace tarnwick
