/*
 * Each settings tab is backed by a model that copies its values from the stored defaults or reads
 * them through from AppModel, CloudSync or the updater, and calls notify() so that the view reads
 * them again. A setter changes the field and the store first and notifies last, because listeners
 * read the new state at once. Blocking work goes through inBackground, whose completion returns to
 * the main queue. Flags such as switching_, settingUp_ and answering_ are set before the worker
 * starts and cleared in its completion, which keeps requests from overlapping. Subscriptions
 * capture `this`, so the destructors give their tokens back.
 */
#include "App/Settings/SettingsModel.h"

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "App/Model/ModelSupport.h"
#include "App/Model/Workspace.h"
#include "App/Settings/UsageService.h"
#include "App/Updates/Updater.h"
#include "Platform/CloudSync/FolderCloudDatabase.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/DetachedProcess.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Shared/Localization.h"
#include "Shared/SharedContainer.h"

// POSIX leaves this declaration to the program; startNewInstance walks the array.
extern char** environ;

namespace tarnwick {

namespace {

// Built at the first call. Workers log through it too, and C++ guarantees that simultaneous first
// calls construct a local static once.
platform::Logger& settingsLog() {
  static platform::Logger log("app.tarnwick.mac", "settings");
  return log;
}

constexpr const char* syncFolderKey = "syncFolder";

// Only a real boolean counts. A missing value or one of another type gives `fallback`, so a stored
// number 1 does not read as true.
bool storedFlag(const platform::UserDefaults& defaults, const char* key, bool fallback) {
  auto value = defaults.object(key);
  if (!value || !value->is_boolean()) return fallback;
  return value->get<bool>();
}

// Nothing stored and a value that isn't text both give "", the code that languageChoices() uses
// for the system's language.
std::string storedLanguage() {
  auto value = sharedDefaults().object("language");
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace

// The ids are persisted and the order fixes what tabIndex() returns. Renaming an id makes a stored
// selection of it fall back to "general".
std::vector<SettingsTab> settingsTabs() {
  return {
      {"general", localized("General"), "gearshape"},
      {"finder", localized("Drives"), "folder"},
      {"icloud", localized("Sync"), "arrow.triangle.2.circlepath"},
      {"transfers", localized("Transfers"), "arrow.up.arrow.down"},
      {"advanced", localized("Advanced"), "wrench.and.screwdriver"},
  };
}

// SettingsWindowModel

SettingsWindowModel::SettingsWindowModel(std::shared_ptr<platform::UserDefaults> defaults)
    : defaults_(defaults ? std::move(defaults) : platform::UserDefaults::standard()) {
  auto stored = defaults_->object("settingsTab");
  tab_ = stored && stored->is_string() ? stored->get<std::string>() : "general";
  // tabIndex() searches for tab_, so tab_ has to be filled first. The fallback stays in memory;
  // the stored id is replaced only by selectTab.
  if (tabIndex() < 0) tab_ = "general";
}

// A position in settingsTabs(), or -1 when tab_ matches no id, which is how the constructor
// recognises a stored tab that isn't there.
int SettingsWindowModel::tabIndex() const {
  auto tabs = settingsTabs();
  for (size_t index = 0; index < tabs.size(); ++index)
    if (tabs[index].id == tab_) return int(index);
  return -1;
}

void SettingsWindowModel::selectTab(const std::string& id) {
  tab_ = id;
  defaults_->set("settingsTab", id);
}

// SettingsTabModel

void SettingsTabModel::inBackground(std::function<void()> work, std::function<void()> then) {
  // The worker holds the token weakly, so it doesn't prolong the tab's life; once the tab is
  // destroyed, lock() gives null.
  std::weak_ptr<int> alive = alive_;
  std::thread([work = std::move(work), then = std::move(then), alive]() mutable {
    try {
      work();
    } catch (const std::exception& error) {
      // An exception leaving a thread's function would end the process. Caught here, it still lets
      // `then` run, so completions that clear a busy flag do so after a failure too.
      settingsLog().error("Settings: " + describeError(error));
    }
    if (!then) return;
    platform::MainQueue::shared().post([then = std::move(then), alive] {
      // Checked on the main queue, where the models live, so the tab can't go between this test
      // and the call. `then` usually captures the bare `this`, which makes the test essential.
      if (alive.lock()) then();
    });
  }).detach();
}

// GeneralSettingsModel

GeneralSettingsModel::GeneralSettingsModel(AppModel& model, std::shared_ptr<Updater> updater,
                                           std::function<void()> relaunch,
                                           std::function<void()> activate)
    : model_(model),
      updater_(std::move(updater)),
      relaunch_(relaunch ? std::move(relaunch) : relaunchApplication),
      activate_(std::move(activate)),
      language_(storedLanguage()) {
  // Called for its effect: it fixes the starting language before chooseLanguage can change
  // anything. If the first call came from showsRestart() after a choice, the new language could be
  // taken for the starting one and the restart row would not appear.
  startingLanguage();
  modelToken_ = model_.subscribe([this](AppModel::Property property) {
    if (property == AppModel::Property::launchAtLogin) notify();
  });
  if (updater_) updaterToken_ = updater_->subscribe([this] { notify(); });
}

// The model and the updater can outlive this tab, and their listeners hold a bare `this`.
GeneralSettingsModel::~GeneralSettingsModel() {
  model_.unsubscribe(modelToken_);
  if (updater_) updater_->unsubscribe(updaterToken_);
}

std::vector<LanguageChoice> GeneralSettingsModel::languageChoices() {
  std::vector<LanguageChoice> choices{{"", localized("System Default")}};
  for (const auto& language : appLanguages())
    choices.push_back({language.code, language.displayName});
  return choices;
}

// The static is filled by the first call in the process and later calls ignore the store, unlike
// language_, which follows each choice.
const std::string& GeneralSettingsModel::startingLanguage() {
  static const std::string language = storedLanguage();
  return language;
}

void GeneralSettingsModel::chooseLanguage(const std::string& code) {
  if (code == language_) return;
  language_ = code;
  setLanguage(code);
  notify();
}

void GeneralSettingsModel::restart() {
  relaunch_();
}

void GeneralSettingsModel::setLaunchAtLogin(bool enabled) {
  model_.setLaunchAtLogin(enabled);
  // The model announces the change only when it has one; the switch must spring back either way.
  notify();
}

bool GeneralSettingsModel::checksAutomatically() const {
  return updater_ && updater_->controller().automaticallyChecksForUpdates();
}

void GeneralSettingsModel::setChecksAutomatically(bool on) {
  if (!updater_) return;
  updater_->controller().setAutomaticallyChecksForUpdates(on);
  notify();
}

bool GeneralSettingsModel::canCheckForUpdates() const {
  return updater_ && updater_->canCheck();
}

void GeneralSettingsModel::checkForUpdates() {
  // The view may have drawn the button before the state changed, so it is asked again. Passing
  // this test also proves that updater_ isn't null for the call below.
  if (!canCheckForUpdates()) return;
  if (activate_) activate_();
  updater_->controller().checkForUpdates();
}

namespace {

// Handlers given to atexit add up, so without this flag two restart requests would start two new
// instances.
std::once_flag relaunchOnce;

// Runs as the process ends, after the running instance has let go of its claim, so the new
// one does not hand over to it.
void startNewInstance() {
  std::error_code error;
  // On Linux this link names the running executable, whatever the working directory or the command
  // line was. With the error_code overload a failure is returned, not thrown, and the process then
  // ends without a successor.
  auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return;
  std::vector<std::string> environment;
  // The array ends with a null entry, and `environ` itself can be null when the environment has
  // been cleared.
  for (char** entry = environ; entry && *entry; ++entry) environment.emplace_back(*entry);
  try {
    // An exception that leaves an atexit handler terminates the process, so a failed start is
    // swallowed.
    platform::DetachedProcess::spawn(program, {}, environment);
  } catch (const std::exception&) {
  }
}

}  // namespace

void relaunchApplication() {
  std::call_once(relaunchOnce, [] { std::atexit(startNewInstance); });
  // Posted rather than called, so the caller's event handling finishes before the application
  // quits. The exit handler is registered by then.
  platform::MainQueue::shared().post([] { QApplication::quit(); });
}

// DrivesSettingsModel

DrivesSettingsModel::DrivesSettingsModel(AppModel& model, std::function<void()> openMainWindow)
    : model_(model),
      openMainWindow_(std::move(openMainWindow)),
      searchWholeDrives_(tarnwick::searchWholeDrives()),
      instantS3Changes_(s3EventsEnabled()) {
  // Only the properties this tab shows lead to a redraw; the tab's own fields notify from their
  // setters.
  modelToken_ = model_.subscribe([this](AppModel::Property property) {
    if (property == AppModel::Property::finderAccessAllowed ||
        property == AppModel::Property::refreshMinutes || property == AppModel::Property::repairing)
      notify();
  });
}

DrivesSettingsModel::~DrivesSettingsModel() {
  model_.unsubscribe(modelToken_);
}

DrivesSettingsModel::Access DrivesSettingsModel::access() const {
  auto allowed = model_.finderAccessAllowed();
  // Tests whether there is an answer, not what it is: an optional holding false passes this line
  // and becomes `off`.
  if (!allowed) return Access::unknown;
  return *allowed ? Access::on : Access::off;
}

std::string DrivesSettingsModel::accessText() const {
  switch (access()) {
    case Access::unknown: return localized("Add a connection first");
    case Access::on: return localized("Drives are on");
    case Access::off: return localized("Switched off");
  }
  return {};
}

void DrivesSettingsModel::setDrivesOn(bool on) {
  // One switch at a time, and none while the state is unknown. The flag is set before notify() so
  // that the redraw already shows the switch waiting.
  if (switching_ || access() == Access::unknown) return;
  switching_ = true;
  notify();
  // The worker takes a strong reference only when it starts; if the model has gone by then, it
  // does nothing.
  std::weak_ptr<AppModel> weak = model_.weak_from_this();
  inBackground(
      [weak, on] {
        auto model = weak.lock();
        if (!model) return;
        if (on) {
          model->turnDrivesOn();
          return;
        }
        auto& registry = model->fileProvider();
        for (const auto& domain : registry.domains()) {
          // Hidden drives are left as they are, and those already off need no call.
          if (domain.hidden || !domain.userEnabled) continue;
          try {
            // Caught for each drive, so one that refuses doesn't keep the rest on; the states are
            // refreshed after the loop either way.
            registry.setUserEnabled(domain.identifier, false);
          } catch (const std::exception& error) {
            settingsLog().error("Couldn't switch off " + domain.identifier + ": " +
                                describeError(error));
          }
        }
        model->refreshStates();
      },
      [this] {
        switching_ = false;
        notify();
      });
}

void DrivesSettingsModel::showMeHow() {
  model_.setShowingAllowSheet(true);
  if (openMainWindow_) openMainWindow_();
}

void DrivesSettingsModel::setSearchWholeDrives(bool on) {
  if (on == searchWholeDrives_) return;
  searchWholeDrives_ = on;
  sharedDefaults().set("search.wholeDrives", on);
  notify();
}

void DrivesSettingsModel::setInstantS3Changes(bool on) {
  if (on == instantS3Changes_) return;
  instantS3Changes_ = on;
  sharedDefaults().set("s3.events", on);
  notify();
}

// refreshIndex() and chooseRefresh() both use positions in this list, so its order has to match
// what the view shows.
std::vector<RefreshChoice> DrivesSettingsModel::refreshChoices() {
  return {
      {0, localized("Folders I've opened")},
      {5, localized("Every 5 minutes")},
      {15, localized("Every 15 minutes")},
      {60, localized("Every hour")},
  };
}

// A stored 30 gives index 2, as 15 is 15 away and 60 is 30 away. On a tie the strict comparison
// keeps the earlier choice: 10 lies 5 from both 5 and 15 and gives index 1. The subtraction is
// done in long long, so an extreme stored value can't overflow an int.
int DrivesSettingsModel::refreshIndex() const {
  auto choices = refreshChoices();
  long long stored = model_.refreshMinutes();
  int best = 0;
  for (size_t index = 1; index < choices.size(); ++index) {
    if (std::llabs(choices[index].minutes - stored) < std::llabs(choices[best].minutes - stored))
      best = int(index);
  }
  return best;
}

void DrivesSettingsModel::chooseRefresh(int index) {
  auto choices = refreshChoices();
  if (index < 0 || index >= int(choices.size())) return;
  // There is no notify() here: the redraw comes from the model's refreshMinutes announcement,
  // which the constructor subscribes to.
  model_.setRefreshMinutes(choices[index].minutes);
}

std::string DrivesSettingsModel::repairTitle() const {
  return repairing() ? localized("Repairing…") : localized("Repair");
}

void DrivesSettingsModel::repair() {
  if (model_.repairing()) return;
  model_.setRepairing(true);
  std::weak_ptr<AppModel> weak = model_.weak_from_this();
  // The flag lives in the model, so it is cleared even when this tab has gone.
  std::thread([weak] {
    if (auto model = weak.lock()) {
      try {
        model->repairFinder();
      } catch (const std::exception& error) {
        settingsLog().error("Repair: " + describeError(error));
      }
    }
    // Posted outside the try block, so the flag is cleared after a failed repair as well. Were it
    // to stay set, repair() would return at its first line from then on.
    platform::MainQueue::shared().post([weak] {
      if (auto model = weak.lock()) model->setRepairing(false);
    });
  }).detach();
}

// SyncSettingsModel

SyncSettingsModel::SyncSettingsModel(CloudSync& cloud,
                                     std::shared_ptr<platform::UserDefaults> defaults,
                                     std::shared_ptr<platform::Clock> clock)
    : cloud_(cloud),
      defaults_(defaults ? std::move(defaults) : platform::UserDefaults::standard()),
      clock_(clock ? std::move(clock) : platform::Clock::system()) {
  cloudToken_ = cloud_.subscribe([this] { notify(); });
}

SyncSettingsModel::~SyncSettingsModel() {
  cloud_.unsubscribe(cloudToken_);
}

// Only this overload reads the clock and the sync state; the static one depends on its arguments
// and the language.
std::string SyncSettingsModel::lastSyncedText() const {
  return lastSyncedText(cloud_.lastSynced(), clock_->now());
}

std::string SyncSettingsModel::lastSyncedText(std::optional<platform::Date> last,
                                              platform::Date now) {
  if (!last) return localized("Not yet");
  return relativeDateText(*last, now);
}

// One connection has its own sentence because verb and pronoun change too; zero and negative
// counts give no text.
std::optional<std::string> SyncSettingsModel::skippedText(int skipped) {
  if (skipped < 1) return std::nullopt;
  if (skipped == 1)
    return localized(
        "1 connection uses browser sign-in, so it isn't synced. Add it on each computer.");
  return localized(
      "%@ connections use browser sign-in, so they aren't synced. Add them on each computer.",
      skipped);
}

// The strong reference keeps CloudSync alive until the pass ends, even if the tab goes first. No
// completion is needed, as changes arrive through the subscription to cloud_.
void SyncSettingsModel::syncNow() {
  if (cloud_.syncing()) return;
  auto cloud = cloud_.shared_from_this();
  inBackground([cloud] { cloud->syncNow(); });
}

std::optional<std::filesystem::path> SyncSettingsModel::folder() const {
  auto text = defaults_->string(syncFolderKey);
  if (!text || text->empty()) return std::nullopt;
  return std::filesystem::path(*text);
}

void SyncSettingsModel::chooseFolder(const std::filesystem::path& folder) {
  // While a folder is being set up, its completion still has to settle pending_ and folderError_,
  // so neither may be replaced.
  if (settingUp_) return;
  pending_ = folder;
  std::error_code error;
  // The store file marks a folder that has been set up before. On an error exists() returns false,
  // so a folder that can't be examined counts as new and asks for the passphrase twice.
  pendingIsNew_ =
      !std::filesystem::exists(folder / platform::FolderCloudDatabase::storeFileName, error);
  folderError_.reset();
  notify();
}

void SyncSettingsModel::cancelFolder() {
  if (settingUp_) return;
  pending_.reset();
  folderError_.reset();
  notify();
}

// For a folder already set up, the confirmation is ignored: "abc" with "" is enough. A new folder
// needs both filled in, but whether they match is left to useFolder, which can then show a
// message.
bool SyncSettingsModel::canUseFolder(const std::string& passphrase,
                                     const std::string& confirmation) const {
  if (!pending_ || settingUp_ || passphrase.empty()) return false;
  return !pendingIsNew_ || !confirmation.empty();
}

void SyncSettingsModel::useFolder(const std::string& passphrase, const std::string& confirmation) {
  if (!canUseFolder(passphrase, confirmation)) return;
  if (pendingIsNew_ && passphrase != confirmation) {
    folderError_ = localized("The two passphrases don't match.");
    notify();
    return;
  }
  settingUp_ = true;
  folderError_.reset();
  notify();
  auto folder = *pending_;
  // Carries the error text from the worker to the completion. It needs no lock, because the
  // completion is posted only after the work has ended; an empty optional means success.
  auto outcome = std::make_shared<std::optional<std::string>>();
  inBackground(
      [folder, passphrase = std::string(passphrase), outcome]() mutable {
        try {
          // Caught here, not in inBackground, because there the error would reach only the log and
          // the completion would take the attempt for a success.
          platform::FolderCloudDatabase::setUp(folder, passphrase, CloudSync::keyFile());
        } catch (const std::exception& error) {
          *outcome = describeError(error);
        }
        std::fill(passphrase.begin(), passphrase.end(), '\0');
      },
      [this, folder, outcome] {
        settingUp_ = false;
        if (*outcome) {
          // pending_ stays set, so the passphrase can be entered again without picking the folder
          // anew.
          folderError_ = *outcome;
        } else {
          // Records the old folder held are not deletions in the new one.
          if (this->folder() != folder) defaults_->set(CloudSync::knownIDsKey(), JSON::array());
          // Stored after the comparison above, which needs the previous folder. Setting up the
          // same folder again keeps the known IDs. The pass below starts last, when both values
          // are in place.
          defaults_->set(syncFolderKey, folder.string());
          pending_.reset();
          if (cloud_.enabled()) syncNow();
        }
        notify();
      });
}

void SyncSettingsModel::removeHeldBack(const std::string& id) {
  // insert() reports false when the id is already there. keepHeldBack claims the same set, so a
  // connection can't be removed and kept at the same time, while different connections can be
  // answered side by side.
  if (!answering_.insert(id).second) return;
  notify();
  auto cloud = cloud_.shared_from_this();
  inBackground([cloud, id] { cloud->removeHeldBack(id); },
               [this, id] {
                 answering_.erase(id);
                 notify();
               });
}

void SyncSettingsModel::keepHeldBack(const std::string& id) {
  if (!answering_.insert(id).second) return;
  notify();
  auto cloud = cloud_.shared_from_this();
  inBackground([cloud, id] { cloud->keepHeldBack(id); },
               [this, id] {
                 // Runs even when the worker threw, so the buttons come back and the answer can be
                 // tried again.
                 answering_.erase(id);
                 notify();
               });
}

std::string relativeDateText(platform::Date date, platform::Date now) {
  std::string code = storedLanguage();
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale =
      code.empty() ? icu::Locale::getDefault() : icu::Locale::forLanguageTag(code, status);
  if (U_FAILURE(status)) {
    // ICU calls return at once when handed a failed status, so a language tag it rejects must be
    // cleared before the formatter is built.
    status = U_ZERO_ERROR;
    locale = icu::Locale::getDefault();
  }
  icu::RelativeDateTimeFormatter formatter(locale, nullptr, UDAT_STYLE_LONG,
                                           UDISPCTX_CAPITALIZATION_NONE, status);
  if (U_FAILURE(status)) return formatISO8601(date);
  // Negative for the past, positive for the future; the unit is chosen by magnitude alone.
  double seconds = date.secondsSince1970 - now.secondsSince1970;
  double magnitude = std::fabs(seconds);
  struct Step {
    double limit;  // below this many seconds the unit is used
    double length;
    URelativeDateTimeUnit unit;
  };
  // Ordered from short to long, with exclusive limits: 59 seconds stay seconds, 60 become 1
  // minute. 29 days are under the 30-day limit and give 4 weeks; exactly 30 days give 1 month. The
  // infinite last limit takes whatever is left.
  static const Step steps[] = {
      {60, 1, UDAT_REL_UNIT_SECOND},
      {3600, 60, UDAT_REL_UNIT_MINUTE},
      {86400, 3600, UDAT_REL_UNIT_HOUR},
      {7 * 86400, 86400, UDAT_REL_UNIT_DAY},
      {30 * 86400, 7 * 86400, UDAT_REL_UNIT_WEEK},
      {365 * 86400, 30 * 86400, UDAT_REL_UNIT_MONTH},
      {INFINITY, 365 * 86400, UDAT_REL_UNIT_YEAR},
  };
  const Step* step = &steps[0];
  for (const auto& candidate : steps) {
    // Assigned before the test, so that at the break `step` points to the unit whose limit
    // matched.
    step = &candidate;
    if (magnitude < candidate.limit) break;
  }
  // Cuts towards zero, so only whole units count in either direction: 90 seconds ago is -1.5
  // minutes and becomes -1, where floor would give -2.
  double amount = std::trunc(seconds / step->length);
  // -0.0 compares equal to 0, so this seemingly idle assignment drops the sign left by, say, -0.4
  // seconds, which would otherwise be worded as past.
  if (amount == 0) amount = 0;  // no "-0"
  icu::UnicodeString text;
  // format() prefers words where the language has them: -1 day is "yesterday" in English, while -5
  // days is "5 days ago".
  formatter.format(amount, step->unit, text, status);
  if (U_FAILURE(status)) return formatISO8601(date);
  std::string result;
  text.toUTF8String(result);
  return result;
}

// TransferSettingsModel

TransferSettingsModel::TransferSettingsModel()
    : upload_(int(sharedDefaults().integer("bandwidth.upload"))),
      download_(int(sharedDefaults().integer("bandwidth.download"))) {}

const std::vector<BandwidthChoice>& TransferSettingsModel::bandwidthChoices() {
  // Built once per process, as the "Unlimited" label is.
  static const std::vector<BandwidthChoice> choices = {
      {localized("Unlimited"), 0},
      {"256 KB/s", 256},
      {"512 KB/s", 512},
      {"1 MB/s", 1024},
      {"2 MB/s", 2048},
      {"5 MB/s", 5120},
      {"10 MB/s", 10240},
      {"25 MB/s", 25600},
      {"50 MB/s", 51200},
  };
  return choices;
}

// Exact matches only, unlike refreshIndex(): a stored 300 gives -1 rather than the nearby 256.
int TransferSettingsModel::choiceIndex(int kibPerSecond) {
  const auto& choices = bandwidthChoices();
  for (size_t index = 0; index < choices.size(); ++index)
    if (choices[index].kibPerSecond == kibPerSecond) return int(index);
  return -1;
}

void TransferSettingsModel::chooseUpload(int index) {
  const auto& choices = bandwidthChoices();
  // An index of -1, meaning no choice, is ignored, so a stored limit outside the list survives
  // until a listed one is picked.
  if (index < 0 || index >= int(choices.size())) return;
  upload_ = choices[index].kibPerSecond;
  sharedDefaults().set("bandwidth.upload", upload_);
  notify();
}

void TransferSettingsModel::chooseDownload(int index) {
  const auto& choices = bandwidthChoices();
  if (index < 0 || index >= int(choices.size())) return;
  download_ = choices[index].kibPerSecond;
  sharedDefaults().set("bandwidth.download", download_);
  notify();
}

// AdvancedSettingsModel

AdvancedSettingsModel::AdvancedSettingsModel(std::shared_ptr<Workspace> workspace)
    : workspace_(workspace ? std::move(workspace) : Workspace::desktop()),
      debug_(storedFlag(sharedDefaults(), "logging.debug", false)) {}

// Read from the store at each call, and on until switched off; usage() is the opposite and needs
// an explicit yes.
bool AdvancedSettingsModel::crashReports() const {
  return storedFlag(*platform::UserDefaults::standard(), "sendCrashReports", true);
}

void AdvancedSettingsModel::setCrashReports(bool on) {
  // Compared with the effective value: switching on with nothing stored changes nothing and writes
  // nothing.
  if (on == crashReports()) return;
  platform::UserDefaults::standard()->set("sendCrashReports", on);
  // Called after the store is written, since the new choice isn't passed along.
  applyUsageConsent(true);
  notify();
}

bool AdvancedSettingsModel::usage() const {
  return storedFlag(*platform::UserDefaults::standard(), "shareUsage", false);
}

void AdvancedSettingsModel::setUsage(bool on) {
  if (on == usage()) return;
  platform::UserDefaults::standard()->set("shareUsage", on);
  applyUsageConsent(true);
  notify();
}

void AdvancedSettingsModel::setDebugLogging(bool on) {
  if (on == debug_) return;
  debug_ = on;
  sharedDefaults().set("logging.debug", on);
  notify();
}

void AdvancedSettingsModel::showLogs() {
  // The worker gets its own reference and never touches the tab, which may be gone before the file
  // manager answers.
  auto workspace = workspace_;
  // The "Logs" folder, selected in the folder that holds it.
  inBackground([workspace] { workspace->showItem(containerSubdirectory("Logs")); });
}

std::string AdvancedSettingsModel::versionText() {
  auto bundle = platform::Bundle::main();
  auto entry = [&](const char* key) { return bundle->infoString(key).value_or("\u2013"); };
  return entry("CFBundleShortVersionString") + " (" + entry("CFBundleVersion") + ")";
}

void AdvancedSettingsModel::openPage(const std::string& path) {
  auto workspace = workspace_;
  // Worked out before the worker starts, so the worker needs nothing from this tab but its copies
  // of the address and the workspace pointer.
  auto url = websiteURL(path);
  inBackground([workspace, url] { workspace->openURL(url); });
}

}  // namespace tarnwick
