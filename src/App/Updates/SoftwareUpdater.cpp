#include "App/Updates/SoftwareUpdater.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "App/Model/Workspace.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/URL.h"
#include "Shared/Localization.h"
#include "Shared/SharedContainer.h"

namespace tarnwick {

namespace {

const platform::Logger& log() {
  static const platform::Logger logger("app.tarnwick.mac", "updates");
  return logger;
}

// The feed decides which page the user is sent to, so it must come from the vendor over a
// verified connection.
std::string checkedFeedAddress(const std::string& address) {
  auto url = platform::URL::parseAbsolute(address);
  if (!url || url->scheme() != "https")
    throw UpdateFeedError(
        localized("The update feed address %@ is not an HTTPS address.", address));
  return url->string();
}

}  // namespace

SoftwareUpdater::SoftwareUpdater(Configuration configuration, SoftwareUpdaterDelegate* delegate,
                                 std::shared_ptr<UpdateUserDriver> userDriver,
                                 UpdateUserDriverDelegate* userDriverDelegate)
    : configuration_(std::move(configuration)),
      delegate_(delegate),
      userDriver_(std::move(userDriver)),
      userDriverDelegate_(userDriverDelegate) {
  if (!configuration_.session) configuration_.session = &platform::URLSession::shared();
  if (!configuration_.clock) configuration_.clock = platform::Clock::system();
  if (!configuration_.defaults) configuration_.defaults = platform::UserDefaults::standard();
  if (!configuration_.openPage)
    configuration_.openPage = [](const std::string& page) {
      // Starting the browser may take a moment; the windows stay responsive meanwhile.
      if (auto url = platform::URL::parseAbsolute(page))
        std::thread([url = *url] { Workspace::desktop()->openURL(url); }).detach();
    };
}

SoftwareUpdater::~SoftwareUpdater() {
  *alive_ = false;
  schedule_.reset();
  check_.reset();
}

Observers::Token SoftwareUpdater::observeCanCheck(std::function<void(bool)> listener) {
  return canCheckObservers_.subscribe(
      [this, listener = std::move(listener)] { listener(canCheck_); });
}

bool SoftwareUpdater::automaticallyChecksForUpdates() const {
  auto value = configuration_.defaults->object(automaticChecksKey);
  return !value || !value->is_boolean() || value->get<bool>();
}

void SoftwareUpdater::setAutomaticallyChecksForUpdates(bool on) {
  configuration_.defaults->set(automaticChecksKey, on);
}

void SoftwareUpdater::start() {
  if (schedule_) return;
  schedule_ =
      std::make_unique<platform::Task<void>>([this](std::stop_token stop) { scheduleLoop(stop); });
}

void SoftwareUpdater::scheduleLoop(std::stop_token stop) {
  std::weak_ptr<bool> alive = alive_;
  auto& clock = *configuration_.clock;
  double delay = configuration_.firstCheckDelay;
  auto last = configuration_.defaults->doubleValue(lastCheckKey);
  if (last > 0) {
    double due = last + configuration_.checkInterval - clock.now().secondsSince1970;
    delay = std::max(delay, std::min(due, configuration_.checkInterval));
  }
  try {
    while (!stop.stop_requested()) {
      clock.sleep(platform::Clock::Seconds(delay), stop);
      platform::MainQueue::shared().post([this, alive] {
        if (alive.lock() && automaticallyChecksForUpdates()) checkForUpdatesInBackground();
      });
      delay = configuration_.checkInterval;
    }
  } catch (const platform::CancellationError&) {
  }
}

void SoftwareUpdater::checkForUpdates() {
  beginCheck(true);
}

void SoftwareUpdater::checkForUpdatesInBackground() {
  beginCheck(false);
}

void SoftwareUpdater::beginCheck(bool userInitiated) {
  if (!canCheck_) {
    // The user asked while a scheduled check runs: its outcome answers them.
    if (userInitiated) userWaiting_ = true;
    return;
  }
  setCanCheck(false);
  if (check_) check_.reset();  // the previous request has ended: its result was delivered

  std::string address;
  try {
    address = checkedFeedAddress(delegate_->feedURL());
  } catch (const Error& error) {
    finishCheck(userInitiated, std::nullopt, error.description());
    return;
  }
  configuration_.defaults->set(lastCheckKey, configuration_.clock->now().secondsSince1970);

  std::weak_ptr<bool> alive = alive_;
  auto* session = configuration_.session;
  auto current = configuration_.currentVersion;
  check_ = std::make_unique<platform::Task<void>>([=, this](std::stop_token stop) {
    std::optional<UpdateItem> found;
    std::optional<std::string> error;
    try {
      platform::URLRequest request;
      request.url = address;
      request.headers = {{"Accept", "application/rss+xml, application/xml"}};
      request.timeout = 30;
      auto response = session->send(request, stop);
      if (response.statusCode != 200)
        throw UpdateFeedError(
            localized("The update feed answered with status %@.", response.statusCode));
      found = newestUpdate(parseUpdateFeed(response.body), current);
    } catch (const platform::CancellationError&) {
      return;
    } catch (const Error& failure) {
      error = failure.description();
    } catch (const std::exception& failure) {
      error = failure.what();
    }
    platform::MainQueue::shared().post([=, this] {
      if (alive.lock())
        finishCheck(userInitiated || std::exchange(userWaiting_, false), found, error);
    });
  });
}

void SoftwareUpdater::waitForCheck() {
  if (check_) {
    try {
      check_->value();
    } catch (...) {
    }
  }
}

void SoftwareUpdater::finishCheck(bool userInitiated, std::optional<UpdateItem> found,
                                  std::optional<std::string> error) {
  setCanCheck(true);
  if (error) {
    log().error("Update check failed: " + *error);
    if (userInitiated) userDriver_->showError(*error);
    return;
  }
  if (!found) {
    log().info("No update available");
    if (userInitiated) {
      // A quietly announced release that the feed no longer offers is not announced any more.
      endSession();
      userDriver_->showUpToDate(configuration_.currentDisplayVersion);
    }
    return;
  }
  log().notice("Update available: " + found->displayVersion);
  bool quiet = !userInitiated && userDriverDelegate_->allowsGentleReminders();
  sessionOpen_ = true;
  userDriverDelegate_->willShowUpdate(!quiet, *found, UpdateState{userInitiated});
  // A quiet find waits for the user: the application shows its banner, and the user's own
  // check then brings the window.
  if (!quiet) present(*found);
}

void SoftwareUpdater::present(const UpdateItem& item) {
  userDriverDelegate_->didGetUserAttention(item);
  std::weak_ptr<bool> alive = alive_;
  // A release without a page of its own sends the user to the web site.
  auto page = item.infoURL.value_or(websiteURL("/").string());
  userDriver_->showUpdateFound(item, [this, alive, page](UpdateChoice choice) {
    if (!alive.lock()) return;
    if (choice == UpdateChoice::openPage) configuration_.openPage(page);
    endSession();
  });
}

void SoftwareUpdater::endSession() {
  if (!sessionOpen_) return;
  sessionOpen_ = false;
  userDriverDelegate_->sessionWillFinish();
}

void SoftwareUpdater::setCanCheck(bool value) {
  if (canCheck_ == value) return;
  canCheck_ = value;
  canCheckObservers_.notify();
}

}  // namespace tarnwick
