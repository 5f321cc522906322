#include "App/Model/AppModel.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "App/Model/ModelSupport.h"
#include "App/Model/S3ChangeListener.h"
#include "Platform/Desktop/LoginItem.h"
#include "Platform/Desktop/Notifications.h"
#include "Platform/Desktop/UserNotifications.h"
#include "Platform/Foundation/ContinuousClock.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Shared/Localization.h"
#include "Shared/RcloneDaemon.h"
#include "Shared/SharedContainer.h"

namespace tarnwick {

using platform::MainQueue;

BackgroundTask::BackgroundTask(std::function<void(std::stop_token)> body)
    : thread_(std::move(body)) {}

BackgroundTask::~BackgroundTask() {
  thread_.request_stop();
  if (!thread_.joinable()) return;
  // The task may hold the last reference to its owner for a moment; it can't wait for itself.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();
}

namespace {

const char* const storeProblemText =
    "The list of connections (%1$@) could not be read, so no drive is changed. It stays as it "
    "is until you add a connection; then it is kept as %2$@.";

std::string describeStoreProblem() {
  return localized(storeProblemText, Connection::storePath().string(),
                   Connection::keptCopyPath().string());
}

}  // namespace

std::shared_ptr<AppModel> AppModel::create() {
  return create(Options{});
}

std::shared_ptr<AppModel> AppModel::create(Options options) {
  bool runStartUp = options.runStartUp;
  auto model = std::make_shared<AppModel>(Token{}, std::move(options));
  model->installCallbacks();
  model->restartRefreshTimer();
  model->startSignInWatch();
  model->startChangeWatch();
  if (runStartUp) {
    // Holds the model until start-up has ended.
    model->startUpTask_ = std::make_unique<BackgroundTask>(
        [model](std::stop_token) mutable { model->start(), model.reset(); });
  }
  return model;
}

AppModel::AppModel(Token, Options options) : options_(std::move(options)) {
  // The list as stored; an unreadable file is left alone and reported, never taken for an
  // empty list that start-up would act on.
  auto stored = Connection::readAll();
  connections_ = std::move(stored.connections);
  if (stored.isUnreadable()) {
    storeUnreadable_ = true;
    storeProblem_ = describeStoreProblem();
    modelLog().error("connections.json can't be read: " + stored.problem);
  }

  daemon_ = options_.daemon ? options_.daemon : RcloneDaemon::shared().shared_from_this();
  fileProvider_ =
      options_.fileProvider ? options_.fileProvider : platform::FileProviderService::shared();
  defaults_ = options_.defaults ? options_.defaults : platform::UserDefaults::standard();
  clock_ = options_.clock ? options_.clock : platform::Clock::system();
  timerClock_ = options_.timerClock ? options_.timerClock : platform::ContinuousClock::shared();
  s3Events_ = options_.s3Events ? options_.s3Events : std::make_shared<S3ChangeListener>();
  workspace_ = options_.workspace ? options_.workspace : Workspace::desktop();
  notifications_ = options_.notifications;
  if (!notifications_) {
    try {
      notifications_ = platform::DistributedNotificationCenter::defaultCenter();
    } catch (const std::exception&) {
      // A program without a centre hears nothing from the drive host.
    }
  }

  loginItem_ = options_.loginItem ? options_.loginItem : platform::LoginItem::mainApp();
  userNotifications_ = options_.userNotifications ? options_.userNotifications
                                                  : platform::UserNotificationCenter::current();
  launchAtLogin_ = loginItem_->isEnabled();
  showInDock_ = defaults_->boolean("showInDock");
  refreshMinutes_ = static_cast<int>(
      std::clamp<long long>(defaults_->integer("refreshMinutes"), -1'000'000, 1'000'000));
  onboardingComplete_ = defaults_->boolean("onboardingComplete");

  syncLanguageAtLaunch();
}

void AppModel::installCallbacks() {
  std::weak_ptr<AppModel> weak = weak_from_this();
  daemon_->setOnAuthURL([weak, workspace = workspace_](const platform::URL& url) {
    if (auto self = weak.lock())
      self->openSignInURL(url);
    else
      openInBackground(workspace, url);
  });
  applyActivationPolicy();
}

AppModel::~AppModel() {
  if (notifications_) {
    for (auto token : notificationObservers_) notifications_->removeObserver(token);
  }
}

// --- Observation

AppModel::SubscriptionToken AppModel::subscribe(std::function<void(Property)> observer) {
  auto token = nextToken_++;
  observers_.emplace(token, std::move(observer));
  return token;
}

void AppModel::unsubscribe(SubscriptionToken token) {
  observers_.erase(token);
}

void AppModel::notify(Property property) {
  // Observers may subscribe or unsubscribe while being told.
  auto observers = observers_;
  for (auto& [token, observer] : observers) {
    if (observers_.contains(token)) observer(property);
  }
}

// --- Published state

void AppModel::setSelection(std::optional<std::string> id) {
  selection_ = std::move(id);
  notify(Property::selection);
}

void AppModel::setShowingAddSheet(bool showing) {
  showingAddSheet_ = showing;
  notify(Property::showingAddSheet);
}

void AppModel::setSignInSetup(std::shared_ptr<ConnectionSetup> setup) {
  signInSetup_ = std::move(setup);
  notify(Property::signInSetup);
}

void AppModel::setShowingAllowSheet(bool showing) {
  showingAllowSheet_ = showing;
  notify(Property::showingAllowSheet);
}

void AppModel::setRepairing(bool repairing) {
  if (repairing_ == repairing) return;
  repairing_ = repairing;
  notify(Property::repairing);
}

void AppModel::setImportSource(std::shared_ptr<const ImportSource> source) {
  importSource_ = std::move(source);
  notify(Property::importSource);
}

void AppModel::setLaunchAtLogin(bool enabled) {
  try {
    if (enabled)
      loginItem_->registerItem();
    else
      loginItem_->unregisterItem();
  } catch (const std::exception&) {
    // The switch shows what is in place.
  }
  launchAtLogin_ = loginItem_->isEnabled();
  notify(Property::launchAtLogin);
}

void AppModel::setSignInURL(std::optional<platform::URL> url) {
  signInURL_ = std::move(url);
  notify(Property::signInURL);
}

void AppModel::setShowInDock(bool show) {
  showInDock_ = show;
  notify(Property::showInDock);
  defaults_->set("showInDock", show);
  applyActivationPolicy();
}

void AppModel::setRefreshMinutes(int minutes) {
  refreshMinutes_ = minutes;
  notify(Property::refreshMinutes);
  defaults_->set("refreshMinutes", minutes);
  restartRefreshTimer();
}

void AppModel::setMainWindowOpen(bool open) {
  mainWindowOpen_ = open;
  applyActivationPolicy();
}

void AppModel::setOnboardingComplete(bool done) {
  onboardingComplete_ = done;
  notify(Property::onboardingComplete);
  defaults_->set("onboardingComplete", done);
}

void AppModel::setActivationPolicyHandler(std::function<void(bool shownInTaskbar)> handler) {
  options_.activationPolicy = std::move(handler);
  applyActivationPolicy();
}

void AppModel::applyActivationPolicy() {
  if (options_.activationPolicy) options_.activationPolicy(showInDock_ || mainWindowOpen_);
}

void AppModel::setStates(std::map<std::string, DriveState> states) {
  if (states == states_) return;
  states_ = std::move(states);
  notify(Property::states);
}

CloudSync& AppModel::cloud() {
  if (!cloud_) {
    cloud_ = options_.makeCloud ? options_.makeCloud(weak_from_this())
                                : makeCloudSync(weak_from_this(), defaults_, timerClock_);
  }
  return *cloud_;
}

void AppModel::startCloudPass() {
  // Keeps the model until the pass has ended; nobody waits for it.
  auto cloud = MainQueue::shared().sync([&] { return cloudPointer(); });
  std::thread([self = shared_from_this(), cloud] { cloud->syncNow(); }).detach();
}

std::shared_ptr<CloudSync> AppModel::cloudPointer() {
  cloud();
  return cloud_;
}

// --- Start-up

void AppModel::start() {
  loadCatalog();

  // Read again: the prune works on the file as it is now, not the list in memory.
  auto stored = Connection::readAll();
  daemon_->pruneOrphanRemotes(stored);
  daemon_->fixAWSLocationConstraint();

  bool unreadable =
      stored.isUnreadable() || MainQueue::shared().sync([&] { return storeUnreadable_; });
  bool asked = std::find(options_.arguments.begin(), options_.arguments.end(), "--repair-finder") !=
               options_.arguments.end();
  bool repair = asked || !defaults_->boolean("rebuiltForFullNames");
  if (repair && unreadable) {
    // A repair removes every drive and registers those of the list again: with the list
    // unreadable it would take every drive away. It runs at the next start instead.
    modelLog().error("Repair postponed: the connection list can't be read");
    repair = false;
  }
  if (repair) {
    defaults_->set("rebuiltForFullNames", true);
    repairFinder();
  } else {
    reconcileDomains();
  }

  MainQueue::shared().sync([&] {
    cloud().start();
    startedUp_ = true;
    notify(Property::startedUp);
  });
}

void AppModel::loadCatalog() {
  try {
    JSON reply = daemon_->call("config/providers", JSON::object(), 60);
    std::map<std::string, BackendInfo> backends;
    auto providers = reply.find("providers");
    if (providers != reply.end() && providers->is_array() &&
        std::all_of(providers->begin(), providers->end(),
                    [](const JSON& item) { return item.is_object(); })) {
      for (const auto& item : *providers) {
        BackendInfo backend(item);
        backends.emplace(backend.name, std::move(backend));  // the first of a name stays
      }
    }
    MainQueue::shared().sync([&] {
      backends_ = std::move(backends);
      presetsLanguage_.reset();
      catalogLoaded_ = true;
      notify(Property::backends);
      catalogError_.reset();
      notify(Property::catalogError);
    });
  } catch (const std::exception& error) {
    std::string message = describeError(error);
    MainQueue::shared().sync([&] {
      catalogError_ = message;
      notify(Property::catalogError);
    });
  }
}

void AppModel::openSignInURL(const platform::URL& url) {
  setSignInURL(url);
  openInBackground(workspace_, url);
}

// --- Timers and watchers

void AppModel::restartRefreshTimer() {
  // The cancelled task ends at its next wake-up; the main thread never waits for it.
  if (refreshTask_) retireTask(std::move(refreshTask_));
  if (refreshMinutes_ <= 0) return;
  std::weak_ptr<AppModel> weak = weak_from_this();
  int minutes = refreshMinutes_;
  auto clock = timerClock_;
  refreshTask_ = std::make_unique<BackgroundTask>(
      [weak, minutes, clock](std::stop_token stop) { refreshLoop(weak, minutes, *clock, stop); });
}

void AppModel::startSignInWatch() {
  if (signInWatch_) return;
  std::weak_ptr<AppModel> weak = weak_from_this();
  auto clock = timerClock_;
  signInWatch_ = std::make_unique<BackgroundTask>(
      [weak, clock](std::stop_token stop) { signInWatchLoop(weak, *clock, stop); });
}

void AppModel::startChangeWatch() {
  if (changeWatch_) return;
  std::weak_ptr<AppModel> weak = weak_from_this();
  if (notifications_) {
    // The centre calls on its own thread; each notice becomes a task of its own.
    notificationObservers_.push_back(
        notifications_->addObserver("app.tarnwick.refreshRequested", [weak] {
          if (auto self = weak.lock())
            std::thread([self] { self->handleRefreshRequest(); }).detach();
        }));
    notificationObservers_.push_back(
        notifications_->addObserver("app.tarnwick.signInRejected", [weak] {
          if (auto self = weak.lock()) std::thread([self] { self->checkSignIns(); }).detach();
        }));
  }
  auto clock = timerClock_;
  changeWatch_ = std::make_unique<BackgroundTask>(
      [weak, clock](std::stop_token stop) { changePollLoop(weak, *clock, stop); });
}

void AppModel::retireTask(std::unique_ptr<BackgroundTask> task) {
  // Joined on a thread of its own, so a cancelled loop that waits for the main queue at that
  // moment never waits for a main thread that waits for it.
  task->cancel();
  std::thread([task = std::move(task)]() mutable { task.reset(); }).detach();
}

// --- Identifiers

bool AppModel::isUsableConnectionID(std::string_view id) {
  auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (id.size() == 12 && id.starts_with("tk") && std::all_of(id.begin() + 2, id.end(), isHex))
    return true;
  // Other plain names the engine takes as remote names: letters, digits, "_", "-", "."; never
  // a leading "." or "-" (no hidden file, no option), at most 64 characters.
  if (id.empty() || id.size() > 64 || id.front() == '.' || id.front() == '-') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  });
}

std::string AppModel::makeConnectionID() {
  std::string compact;
  for (char c : platform::makeUUID()) {
    if (c != '-') compact.push_back(c);
  }
  std::string id = "tk";
  for (char c : compact.substr(0, 10))
    id.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return id;
}

}  // namespace tarnwick
