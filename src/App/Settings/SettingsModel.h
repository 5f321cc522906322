#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "App/Model/AppModel.h"
#include "App/Widgets/Observers.h"
#include "Platform/Foundation/Date.h"

namespace tarnwick {

class Updater;
class Workspace;

namespace platform {
class UserDefaults;
}

// What the settings window shows and does, free of the toolkit; SettingsView draws it. Each
// tab is a view model that runs on the main queue; what blocks (the drive registry, the Sync
// folder's passphrase, the file manager) runs on a worker and comes back through the main
// queue. A view model may go while its worker runs: the worker's result is then dropped.

// One tab of the window. `id` is what "settingsTab" stores.
struct SettingsTab {
  std::string id;
  std::string title;
  std::string symbol;
};
std::vector<SettingsTab> settingsTabs();

// The window frame: which tab is selected, remembered in "settingsTab".
class SettingsWindowModel {
 public:
  explicit SettingsWindowModel(std::shared_ptr<platform::UserDefaults> defaults);
  // The stored tab; the first tab for none or one this version doesn't have.
  const std::string& tab() const { return tab_; }
  int tabIndex() const;
  // Stores the tab at once, so the window opens on it next time.
  void selectTab(const std::string& id);

 private:
  std::shared_ptr<platform::UserDefaults> defaults_;
  std::string tab_;
};

// Base of the tab models: observers, and workers whose result is dropped once the tab is gone.
class SettingsTabModel {
 public:
  virtual ~SettingsTabModel() = default;
  Observers::Token subscribe(std::function<void()> listener) {
    return observers_.subscribe(std::move(listener));
  }
  void unsubscribe(Observers::Token token) { observers_.unsubscribe(token); }

 protected:
  void notify() const { observers_.notify(); }
  // Runs `work` on a worker; `then` runs on the main queue afterwards while this tab lives.
  void inBackground(std::function<void()> work, std::function<void()> then = {});

 private:
  Observers observers_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

struct LanguageChoice {
  std::string code;  // empty for the system's language
  std::string name;
};

// General: the language with the restart row, opening at login, update checks.
class GeneralSettingsModel : public SettingsTabModel {
 public:
  // `relaunch` starts the application afresh and ends this one (relaunchApplication by
  // default); `activate` brings the application to the front before an update check.
  GeneralSettingsModel(AppModel& model, std::shared_ptr<Updater> updater,
                       std::function<void()> relaunch = {}, std::function<void()> activate = {});
  ~GeneralSettingsModel() override;

  // "System Default", then every language of appLanguages() by its own name.
  static std::vector<LanguageChoice> languageChoices();
  // The language the application was started with: read once per launch, so the restart row
  // stays until the restart.
  static const std::string& startingLanguage();

  const std::string& language() const { return language_; }
  void chooseLanguage(const std::string& code);
  bool showsRestart() const { return language_ != startingLanguage(); }
  void restart();

  bool launchAtLogin() const { return model_.launchAtLogin(); }
  // Shows what is in place afterwards, so a refused change springs back.
  void setLaunchAtLogin(bool enabled);

  bool checksAutomatically() const;
  void setChecksAutomatically(bool on);
  bool canCheckForUpdates() const;
  void checkForUpdates();

 private:
  AppModel& model_;
  std::shared_ptr<Updater> updater_;
  std::function<void()> relaunch_;
  std::function<void()> activate_;
  std::string language_;
  AppModel::SubscriptionToken modelToken_ = 0;
  Observers::Token updaterToken_ = 0;
};

// Starts a new instance of this program once this one has ended, then ends this one.
void relaunchApplication();

struct RefreshChoice {
  int minutes;
  std::string title;
};

// Drives: whether the drives are on (with a switch), desktop search, Amazon S3 changes, how
// often servers are asked for changes, and the repair.
class DrivesSettingsModel : public SettingsTabModel {
 public:
  // `openMainWindow` brings the main window forward for "Show Me How".
  DrivesSettingsModel(AppModel& model, std::function<void()> openMainWindow);
  ~DrivesSettingsModel() override;

  enum class Access { unknown, on, off };
  Access access() const;
  std::string accessText() const;
  // While switching the drives on or off; the switch waits.
  bool switching() const { return switching_; }
  // On: switches every visible drive on and starts the drive host. Off: switches the visible
  // drives off. The states are worked out again afterwards.
  void setDrivesOn(bool on);
  void showMeHow();

  bool searchWholeDrives() const { return searchWholeDrives_; }
  void setSearchWholeDrives(bool on);
  bool instantS3Changes() const { return instantS3Changes_; }
  void setInstantS3Changes(bool on);

  static std::vector<RefreshChoice> refreshChoices();
  // The choice nearest to the stored interval; a value outside the choices is not rewritten
  // until one is picked.
  int refreshIndex() const;
  void chooseRefresh(int index);

  bool repairing() const { return model_.repairing(); }
  std::string repairTitle() const;
  void repair();

 private:
  AppModel& model_;
  std::function<void()> openMainWindow_;
  bool switching_ = false;
  bool searchWholeDrives_;
  bool instantS3Changes_;
  AppModel::SubscriptionToken modelToken_ = 0;
};

// Sync: keeping connection definitions in step through a Sync folder.
class SyncSettingsModel : public SettingsTabModel {
 public:
  // `clock` dates the "Last synced" text; the system's by default.
  SyncSettingsModel(CloudSync& cloud, std::shared_ptr<platform::UserDefaults> defaults,
                    std::shared_ptr<platform::Clock> clock = {});
  ~SyncSettingsModel() override;

  bool enabled() const { return cloud_.enabled(); }
  void setEnabled(bool on) { cloud_.setEnabled(on); }
  bool syncing() const { return cloud_.syncing(); }
  // "Not yet", or how long ago the last pass of this run succeeded.
  std::string lastSyncedText() const;
  static std::string lastSyncedText(std::optional<platform::Date> last, platform::Date now);
  std::optional<std::string> failure() const { return cloud_.failure(); }
  // The connections a pass left out because they sign in through the browser; nothing for
  // none.
  std::optional<std::string> skippedText() const { return skippedText(cloud_.skipped()); }
  static std::optional<std::string> skippedText(int skipped);
  void syncNow();

  // The folder in use ("syncFolder"), if any.
  std::optional<std::filesystem::path> folder() const;
  // A folder the user picked, waiting for its passphrase.
  const std::optional<std::filesystem::path>& pendingFolder() const { return pending_; }
  // Whether the picked folder is new (the passphrase is chosen and entered twice) rather
  // than set up by another computer (entered once).
  bool pendingIsNew() const { return pendingIsNew_; }
  void chooseFolder(const std::filesystem::path& folder);
  void cancelFolder();
  bool canUseFolder(const std::string& passphrase, const std::string& confirmation) const;
  // Opens the folder with the passphrase on a worker; on success it becomes the Sync folder
  // and, while syncing is on, a pass runs. The passphrase is not kept.
  void useFolder(const std::string& passphrase, const std::string& confirmation);
  bool settingUp() const { return settingUp_; }
  const std::optional<std::string>& folderError() const { return folderError_; }

  // Connections a pass found gone from the Sync folder and held back for the user's word.
  std::vector<Connection> heldBack() const { return cloud_.heldBack(); }
  // Remove: deleted on this computer. Keep: put back in the folder. On a worker; the
  // connection's buttons wait meanwhile.
  void removeHeldBack(const std::string& id);
  void keepHeldBack(const std::string& id);
  bool answering(const std::string& id) const { return answering_.contains(id); }

 private:
  CloudSync& cloud_;
  std::shared_ptr<platform::UserDefaults> defaults_;
  std::shared_ptr<platform::Clock> clock_;
  int cloudToken_ = 0;
  std::optional<std::filesystem::path> pending_;
  bool pendingIsNew_ = false;
  bool settingUp_ = false;
  std::optional<std::string> folderError_;
  std::set<std::string> answering_;
};

// A date relative to now in the chosen language ("2 minutes ago", "yesterday").
std::string relativeDateText(platform::Date date, platform::Date now);

struct BandwidthChoice {
  std::string label;
  int kibPerSecond;
};

// Transfers: the upload and download limits both programs' engines apply.
class TransferSettingsModel : public SettingsTabModel {
 public:
  TransferSettingsModel();
  static const std::vector<BandwidthChoice>& bandwidthChoices();
  int upload() const { return upload_; }
  int download() const { return download_; }
  // The choice holding the value; -1 for a stored value that is none of them.
  static int choiceIndex(int kibPerSecond);
  void chooseUpload(int index);
  void chooseDownload(int index);

 private:
  int upload_;
  int download_;
};

// Advanced: consent, detailed logging, the log folder, the version and the web pages.
class AdvancedSettingsModel : public SettingsTabModel {
 public:
  explicit AdvancedSettingsModel(std::shared_ptr<Workspace> workspace = {});

  bool crashReports() const;
  void setCrashReports(bool on);
  bool usage() const;
  void setUsage(bool on);
  bool debugLogging() const { return debug_; }
  void setDebugLogging(bool on);
  void showLogs();
  // "<short version> (<build>)", each "–" when the program doesn't say.
  static std::string versionText();
  void openPage(const std::string& path);

 private:
  std::shared_ptr<Workspace> workspace_;
  bool debug_;
};

}  // namespace tarnwick
