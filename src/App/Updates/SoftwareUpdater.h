#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "App/Updates/UpdateFeed.h"
#include "App/Widgets/Observers.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/URLSession.h"
#include "Platform/Foundation/UserDefaults.h"

namespace tarnwick {

// Our own small update layer: it reads the release feed over HTTPS, compares the newest
// release with the running version, tells the user and offers the release's web page. It never
// downloads or runs anything; installing a release is left to the user's package manager.
//
// Everything here runs on the main queue, apart from the feed request itself.

struct UpdateState {
  bool userInitiated = false;
};

// Answers the layer's questions about where the feed is.
class SoftwareUpdaterDelegate {
 public:
  virtual ~SoftwareUpdaterDelegate() = default;
  virtual std::string feedURL() = 0;
};

// Hears what the layer's windows are doing.
class UpdateUserDriverDelegate {
 public:
  virtual ~UpdateUserDriverDelegate() = default;
  // True lets a check the user did not start announce its find quietly (the application shows
  // a banner) instead of opening a window.
  virtual bool allowsGentleReminders() = 0;
  virtual void willShowUpdate(bool handleShowingUpdate, const UpdateItem& item,
                              const UpdateState& state) = 0;
  virtual void didGetUserAttention(const UpdateItem& item) = 0;
  virtual void sessionWillFinish() = 0;
};

enum class UpdateChoice { openPage, later };

// The layer's windows: a window toolkit in the program, a recording double in tests.
class UpdateUserDriver {
 public:
  virtual ~UpdateUserDriver() = default;
  // Shows a found release and calls `reply` once with the user's choice.
  virtual void showUpdateFound(const UpdateItem& item, std::function<void(UpdateChoice)> reply) = 0;
  virtual void showUpToDate(const std::string& currentDisplayVersion) = 0;
  virtual void showError(const std::string& message) = 0;
};

class SoftwareUpdater {
 public:
  struct Configuration {
    std::string currentVersion;
    std::string currentDisplayVersion;
    platform::URLSession* session = nullptr;           // the shared session when null
    std::shared_ptr<platform::Clock> clock;            // the system clock when null
    std::shared_ptr<platform::UserDefaults> defaults;  // the standard defaults when null
    // Opens a release's web page; the desktop's browser when null.
    std::function<void(const std::string&)> openPage;
    double checkInterval = 86400;  // seconds between scheduled checks
    double firstCheckDelay = 60;   // seconds after start before the first scheduled check
  };

  // The defaults key of the automatic-checks switch.
  static constexpr const char* automaticChecksKey = "automaticallyChecksForUpdates";
  static constexpr const char* lastCheckKey = "lastUpdateCheckDate";

  SoftwareUpdater(Configuration configuration, SoftwareUpdaterDelegate* delegate,
                  std::shared_ptr<UpdateUserDriver> userDriver,
                  UpdateUserDriverDelegate* userDriverDelegate);
  ~SoftwareUpdater();
  SoftwareUpdater(const SoftwareUpdater&) = delete;
  SoftwareUpdater& operator=(const SoftwareUpdater&) = delete;

  // Starts scheduled checks (while automatic checks are on).
  void start();

  // False while a check is running.
  bool canCheckForUpdates() const { return canCheck_; }
  Observers::Token observeCanCheck(std::function<void(bool)> listener);
  void removeObserver(Observers::Token token) { canCheckObservers_.unsubscribe(token); }

  bool automaticallyChecksForUpdates() const;
  void setAutomaticallyChecksForUpdates(bool on);

  // A check the user asked for: its outcome is always shown. Asked while a scheduled check
  // runs, that check's outcome is shown when it ends.
  void checkForUpdates();
  // A scheduled check: a find is announced (quietly when the delegate allows it); nothing
  // found and failures are only logged.
  void checkForUpdatesInBackground();

  // Blocks until the running check's request has ended; for tests, which then drain the
  // main queue.
  void waitForCheck();

 private:
  void beginCheck(bool userInitiated);
  void finishCheck(bool userInitiated, std::optional<UpdateItem> found,
                   std::optional<std::string> error);
  void present(const UpdateItem& item);
  void endSession();
  void setCanCheck(bool value);
  void scheduleLoop(std::stop_token stop);

  Configuration configuration_;
  SoftwareUpdaterDelegate* delegate_;
  std::shared_ptr<UpdateUserDriver> userDriver_;
  UpdateUserDriverDelegate* userDriverDelegate_;
  bool canCheck_ = true;
  // The user asked for a check while a scheduled one ran.
  bool userWaiting_ = false;
  bool sessionOpen_ = false;
  Observers canCheckObservers_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<platform::Task<void>> check_;
  std::unique_ptr<platform::Task<void>> schedule_;
};

}  // namespace tarnwick
