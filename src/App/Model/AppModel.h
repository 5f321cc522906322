#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "App/Model/CloudSync.h"
#include "App/Model/DriveState.h"
#include "App/Model/ImportCandidate.h"
#include "App/Model/S3ChangeEventsService.h"
#include "App/Model/Workspace.h"
#include "App/Setup/BackendInfo.h"
#include "App/Setup/Preset.h"
#include "Platform/FileProvider/FileProviderDomain.h"
#include "Platform/FileProvider/FileProviderService.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/URL.h"
#include "Shared/Connection.h"

namespace tarnwick {

class RcloneDaemon;
class ConnectionSetup;
class ImportSource;
class Updater;

namespace platform {
class DistributedNotificationCenter;
class LoginItem;
class UserDefaults;
class UserNotificationCenter;
}  // namespace platform

// A background task of the model: a thread with a stop token. Destroying the handle asks the
// task to stop and waits for it, unless the task itself drops the last handle (then it is left
// to end on its own at its next wake-up).
class BackgroundTask {
 public:
  explicit BackgroundTask(std::function<void(std::stop_token)> body);
  ~BackgroundTask();
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;

  void cancel() { thread_.request_stop(); }
  bool isCancelled() const { return thread_.get_stop_token().stop_requested(); }

 private:
  std::jthread thread_;
};

// The application's state and operations, free of any toolkit.
//
// Threads: every state accessor and setter below runs on the main queue
// (platform::MainQueue), and every change is announced there to the subscribers. The
// operations marked "blocking" wait for the engine or the drive registry; they are called
// from a worker thread, never from the main thread, and do their state changes on the main
// queue themselves. Nothing of them fails towards the caller unless it says "throws".
class AppModel : public std::enable_shared_from_this<AppModel> {
 public:
  // The published values, as announced to subscribers.
  enum class Property {
    connections,
    states,
    backends,
    serverDetails,
    catalogError,
    selection,
    showingAddSheet,
    signInSetup,
    showingAllowSheet,
    importSource,
    launchAtLogin,
    signInURL,
    finderAccessAllowed,
    showInDock,
    refreshMinutes,
    onboardingComplete,
    storeProblem,
    saveProblem,
    startedUp,
    repairing,
  };

  struct Options {
    // The engine client; by default the process's one (RcloneDaemon::shared()).
    std::shared_ptr<RcloneDaemon> daemon;
    // The drive registry; by default platform::FileProviderService::shared().
    std::shared_ptr<platform::FileProviderService> fileProvider;
    // The application's own settings; by default platform::UserDefaults::standard().
    std::shared_ptr<platform::UserDefaults> defaults;
    // The process arguments ("--repair-finder").
    std::vector<std::string> arguments;
    // Dates of connections and the waits of revealing a drive; by default the system's.
    std::shared_ptr<platform::Clock> clock;
    // The waits of the background loops; by default the clock that counts through suspend.
    std::shared_ptr<platform::Clock> timerClock;
    // By default the listener of change events on Amazon S3 drives (S3ChangeListener).
    std::shared_ptr<S3ChangeEventsService> s3Events;
    // Makes `cloud()` on its first read; by default a plain CloudSync.
    std::function<std::shared_ptr<CloudSync>(std::weak_ptr<AppModel>)> makeCloud;
    // By default Workspace::desktop().
    std::shared_ptr<Workspace> workspace;
    // Opening the application at login; by default the user's autostart entry.
    std::shared_ptr<platform::LoginItem> loginItem;
    // Notices for the user; by default platform::UserNotificationCenter::current().
    std::shared_ptr<platform::UserNotificationCenter> userNotifications;
    // Notices from the drive host; by default the process's centre (none: nothing observed).
    std::shared_ptr<platform::DistributedNotificationCenter> notifications;
    // Shows (true) or hides (false) the application in the taskbar. Empty while the
    // application object does not exist; see setActivationPolicyHandler.
    std::function<void(bool shownInTaskbar)> activationPolicy;
    // What a preset implies for the options its form doesn't ask for, given the catalogue
    // entry of its backend; by default Preset::impliedParameters.
    std::function<std::map<std::string, std::string>(const BackendInfo&, const Preset&)>
        impliedParameters;
    // Whether a drive host serves this computer's drives: a drive is only on while one does.
    // Not checked when empty.
    std::function<bool()> drivesServed;
    // Starts the drive host when none runs; set by the program.
    std::function<void()> startDriveHost;
    // Starts the start-up sequence on a worker at construction (tests call start()).
    bool runStartUp = true;
  };

  // Makes the model; run on the main queue. Reads "connections.json" and the settings,
  // starts the background tasks and (unless told not to) the start-up sequence.
  static std::shared_ptr<AppModel> create(Options options);
  static std::shared_ptr<AppModel> create();
  ~AppModel();
  AppModel(const AppModel&) = delete;
  AppModel& operator=(const AppModel&) = delete;

  // --- Observation (main queue).
  using SubscriptionToken = std::uint64_t;
  SubscriptionToken subscribe(std::function<void(Property)> observer);
  void unsubscribe(SubscriptionToken token);

  // --- Published state (main queue).
  const std::vector<Connection>& connections() const { return connections_; }
  const std::map<std::string, DriveState>& states() const { return states_; }
  const std::map<std::string, BackendInfo>& backends() const { return backends_; }
  const std::map<std::string, std::vector<std::string>>& serverDetails() const {
    return serverDetails_;
  }
  const std::optional<std::string>& catalogError() const { return catalogError_; }
  // Whether a catalogue load has ended without an error (its list may still be empty).
  bool catalogLoaded() const { return catalogLoaded_; }
  const std::optional<std::string>& selection() const { return selection_; }
  bool showingAddSheet() const { return showingAddSheet_; }
  const std::shared_ptr<ConnectionSetup>& signInSetup() const { return signInSetup_; }
  bool showingAllowSheet() const { return showingAllowSheet_; }
  const std::shared_ptr<const ImportSource>& importSource() const { return importSource_; }
  bool launchAtLogin() const { return launchAtLogin_; }
  const std::optional<platform::URL>& signInURL() const { return signInURL_; }
  // Whether the drive host may show the drives: none until the states were worked out.
  std::optional<bool> finderAccessAllowed() const { return finderAccessAllowed_; }
  bool showInDock() const { return showInDock_; }
  int refreshMinutes() const { return refreshMinutes_; }
  bool onboardingComplete() const { return onboardingComplete_; }
  bool mainWindowOpen() const { return mainWindowOpen_; }
  // Set when "connections.json" exists but could not be read: what the user should know.
  // Nothing is pruned, removed or saved on the strength of such a file.
  const std::optional<std::string>& storeProblem() const { return storeProblem_; }
  // Set while the list could not be saved after a removal; the model keeps retrying.
  const std::optional<std::string>& saveProblem() const { return saveProblem_; }
  // The start-up sequence has ended: the drives are registered as the list says.
  bool startedUp() const { return startedUp_; }
  // Set while a repair started from the settings runs, so a reopened window cannot start a
  // second one.
  bool repairing() const { return repairing_; }

  void setSelection(std::optional<std::string> id);
  void setShowingAddSheet(bool showing);
  void setSignInSetup(std::shared_ptr<ConnectionSetup> setup);
  void setShowingAllowSheet(bool showing);
  void setImportSource(std::shared_ptr<const ImportSource> source);
  // Registers or removes the login item; launchAtLogin() then tells what is in place.
  void setLaunchAtLogin(bool enabled);
  void setSignInURL(std::optional<platform::URL> url);
  // Settings with side effects.
  void setShowInDock(bool show);          // stored, then the taskbar rule
  void setRefreshMinutes(int minutes);    // stored, then the refresh timer restarts
  void setMainWindowOpen(bool open);      // not stored; the taskbar rule
  void setOnboardingComplete(bool done);  // stored
  void setRepairing(bool repairing);
  // The application object now exists: applies the taskbar rule now and after each change.
  void setActivationPolicyHandler(std::function<void(bool shownInTaskbar)> handler);

  // --- Plain state (main queue unless said otherwise).
  RcloneDaemon& daemon() const { return *daemon_; }  // any thread
  std::shared_ptr<RcloneDaemon> daemonPointer() const { return daemon_; }
  platform::FileProviderService& fileProvider() const { return *fileProvider_; }  // any thread
  S3ChangeEventsService& s3Events() const { return *s3Events_; }
  // Where the screens open web pages (any thread; its calls block).
  std::shared_ptr<Workspace> workspace() const { return workspace_; }
  // Made on the first read, then kept.
  CloudSync& cloud();
  // The process's software-update object, set by the program.
  std::shared_ptr<Updater> updater;
  // Brings the application to the front after a browser sign-in; set by the program. Main
  // queue.
  std::function<void()> activateApplication;
  // Lets go of what the windows keep for a connection being removed (the copies opened from
  // its files, which must not reach its server any more), before anything else of it goes;
  // set by the program. Called on a worker.
  std::function<void(const std::string& id)> releaseConnection;
  std::set<std::string>& signInExpired() { return signInExpired_; }
  bool checkingSignIns() const { return checkingSignIns_; }
  bool hasRefreshTask() const { return refreshTask_ != nullptr; }
  bool hasSignInWatch() const { return signInWatch_ != nullptr; }
  bool hasChangeWatch() const { return changeWatch_ != nullptr; }

  // --- Start-up.
  // Blocking: catalogue, prune, location fix-up, repair or reconcile, then cloud().start().
  void start();
  // Blocking: loads the engine's backend catalogue into backends(), or the failure into
  // catalogError().
  void loadCatalog();
  // The engine's sign-in link: published in signInURL() and opened in the browser. Main queue.
  void openSignInURL(const platform::URL& url);
  // Puts up the sign-in-again flow for `connection` and starts its browser sign-in. A flow
  // still under way is cancelled first, as two would race for the engine's sign-in listener.
  // Nothing happens when the connection's preset or backend is not in the catalogue. Main
  // queue.
  void signInAgain(const Connection& connection);

  // --- Timers and watchers (main queue).
  void restartRefreshTimer();
  void startSignInWatch();
  void startChangeWatch();

  // --- Drives.
  // The drive of a connection as the registry knows it: identifier, display name, visible,
  // no trash. Main queue.
  platform::FileProviderDomain makeDomain(const Connection& connection) const;
  // The connection's name in the file manager, told apart from earlier namesakes. Main queue.
  std::string displayName(const Connection& connection) const;
  // The connection's preset in the current catalogue. Main queue.
  std::optional<Preset> preset(const Connection& connection) const;
  // The current catalogue's presets by identifier, in the language now chosen: made once per
  // catalogue and language, as lists of thousands of connections look one up per row. Main
  // queue; valid until the catalogue or the language changes.
  const std::map<std::string, Preset>& presetsByID() const;
  // Blocking: opens the drive's folder in the file manager; false when it could not.
  bool revealInFinder(const Connection& connection, std::stop_token stop = {});
  // Blocking: one registered drive per mounted connection, nothing else.
  void reconcileDomains();
  // Blocking: removes every drive (keeping downloaded files) and registers them again.
  void repairFinder();
  // Blocking: works out states() and finderAccessAllowed() from the registry. A drive is on
  // when the user has it switched on and a drive host serves it.
  void refreshStates();
  // Blocking: switches every visible registered drive on, starts the drive host and works
  // the states out again.
  void turnDrivesOn();

  // --- Connections (blocking).
  // Registers the drive, appends the connection, saves the list, selects it. Throws the
  // registry's or the file system's error, or tarnwick::Error for an id already in the list
  // or one that can't be an engine remote name.
  void addConnection(const Connection& connection);
  // Creates the engine remote from the candidate and `secret`, tests it with a listing and
  // adds the connection; undoes the remote when a step fails. Throws that step's error, or
  // tarnwick::Error when the candidate names no preset or a backend or option that can't be
  // imported.
  void importConnection(const ImportCandidate& candidate, const std::string& secret);
  // A definition from another machine: creates or overwrites the engine remote from
  // `settings`, takes the record into the list (a known id keeps its local `mounted`).
  // Throws the engine's or the file system's error, or tarnwick::Error for an id, backend or
  // option that can't be taken over.
  void importFromCloud(const Connection& connection,
                       const std::map<std::string, std::string>& settings);
  // Removes the connection and everything this computer holds for it.
  void deleteConnection(const Connection& connection);
  void setMounted(const Connection& connection, bool mounted);
  void rename(const Connection& connection, const std::string& name);
  // Main queue: sets (or, for blank text, clears) the public address of a bucket.
  void setPublicURL(const std::string& text, const std::string& bucket,
                    const Connection& connection);
  void loadServerDetails();
  void refreshDrive(const Connection& connection);

  // --- What the background loops run (blocking).
  // Checks the sign-in of every connection that signs in through the browser.
  void checkSignIns(std::stop_token stop = {});
  // Refreshes the drive named by the shared "refresh.request", when it names a connection.
  void handleRefreshRequest();
  // Tells the user, once permission is given, that the connection needs a new sign-in.
  void postSignInNotice(const Connection& connection);

  // Whether an id may become an engine remote name, a drive identifier and a file name:
  // "tk" and 10 lower-case hexadecimal digits, or another plain name the engine accepts.
  static bool isUsableConnectionID(std::string_view id);
  // "tk" followed by 10 lower-case hexadecimal digits from a new random UUID.
  static std::string makeConnectionID();

  // Cancels a task and lets it end on a thread of its own, so a loop that waits for the main
  // queue at that moment never waits for a main thread that waits for it. Any thread.
  static void retireTask(std::unique_ptr<BackgroundTask> task);

  struct Token {};
  AppModel(Token, Options options);

 private:
  // Blocking: has the registered drive list its changes and its root again; does nothing for
  // a drive that isn't registered.
  void refreshDomain(const platform::FileProviderDomain& domain);
  static void refreshLoop(std::weak_ptr<AppModel> weak, int minutes, const platform::Clock& clock,
                          std::stop_token stop);
  static void signInWatchLoop(std::weak_ptr<AppModel> weak, const platform::Clock& clock,
                              std::stop_token stop);
  static void changePollLoop(std::weak_ptr<AppModel> weak, const platform::Clock& clock,
                             std::stop_token stop);

  void installCallbacks();
  void startCloudPass();
  std::shared_ptr<CloudSync> cloudPointer();
  void notify(Property property);
  void applyActivationPolicy();
  void setStates(std::map<std::string, DriveState> states);
  void saveAfterRemoval();
  // Engine options of an imported or synced definition that may reach "config/create".
  std::map<std::string, std::string> admissibleOptions(
      const std::string& backend, const std::map<std::string, std::string>& options) const;
  bool presetsOffer(const std::string& backend) const;
  void saveList();

  Options options_;
  std::shared_ptr<RcloneDaemon> daemon_;
  std::shared_ptr<platform::FileProviderService> fileProvider_;
  std::shared_ptr<platform::UserDefaults> defaults_;
  std::shared_ptr<platform::Clock> clock_;
  std::shared_ptr<platform::Clock> timerClock_;
  std::shared_ptr<S3ChangeEventsService> s3Events_;
  std::shared_ptr<Workspace> workspace_;
  std::shared_ptr<platform::DistributedNotificationCenter> notifications_;
  std::shared_ptr<platform::LoginItem> loginItem_;
  std::shared_ptr<platform::UserNotificationCenter> userNotifications_;

  std::vector<Connection> connections_;
  std::map<std::string, DriveState> states_;
  std::map<std::string, BackendInfo> backends_;
  mutable std::optional<std::string> presetsLanguage_;  // of presetsByID_; none: not made
  mutable std::map<std::string, Preset> presetsByID_;
  std::map<std::string, std::vector<std::string>> serverDetails_;
  std::optional<std::string> catalogError_;
  bool catalogLoaded_ = false;
  std::optional<std::string> selection_;
  bool showingAddSheet_ = false;
  std::shared_ptr<ConnectionSetup> signInSetup_;
  bool showingAllowSheet_ = false;
  std::shared_ptr<const ImportSource> importSource_;
  bool launchAtLogin_ = false;
  std::optional<platform::URL> signInURL_;
  std::optional<bool> finderAccessAllowed_;
  std::shared_ptr<CloudSync> cloud_;
  bool showInDock_ = false;
  int refreshMinutes_ = 0;
  bool mainWindowOpen_ = false;
  bool onboardingComplete_ = false;
  bool storeUnreadable_ = false;
  std::optional<std::string> storeProblem_;
  std::optional<std::string> saveProblem_;
  bool startedUp_ = false;
  bool repairing_ = false;
  std::set<std::string> signInExpired_;
  bool checkingSignIns_ = false;

  std::unique_ptr<BackgroundTask> refreshTask_;
  std::unique_ptr<BackgroundTask> signInWatch_;
  std::unique_ptr<BackgroundTask> changeWatch_;
  std::unique_ptr<BackgroundTask> saveRetry_;
  std::unique_ptr<BackgroundTask> startUpTask_;
  std::vector<std::uint64_t> notificationObservers_;

  std::map<SubscriptionToken, std::function<void(Property)>> observers_;
  SubscriptionToken nextToken_ = 1;
};

}  // namespace tarnwick
