// The model's background loops and what they run. Each holds the model weakly: the change
// loop and the refresh timer end once the model is gone, the sign-in watch only when it is
// cancelled (the model's teardown cancels it).

#include <algorithm>

#include "App/Model/AppModel.h"
#include "App/Model/ModelSupport.h"
#include "Platform/Desktop/UserNotifications.h"
#include "Platform/FileProvider/FileProviderIdentifiers.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Shared/Localization.h"
#include "Shared/RcloneDaemon.h"
#include "Shared/RcloneError.h"
#include "Shared/RemoteFS.h"
#include "Shared/SharedContainer.h"

namespace tarnwick {

using platform::MainQueue;

namespace {

// A sleep that a cancellation cuts short simply ends; the caller looks at the token next.
void sleepThrough(const platform::Clock& clock, double seconds, std::stop_token stop) {
  try {
    clock.sleep(platform::Clock::Seconds(seconds), stop);
  } catch (const platform::CancellationError&) {
  }
}

// The engine's remote-control layer refused our own credentials: it answers 401 itself,
// whereas a service's refusal reaches us as the text of a failed command.
bool engineRefusedUs(const RcloneError& error) {
  return error.status() == 401;
}

std::string trimmedSlashes(const std::string& path) {
  auto first = path.find_first_not_of('/');
  if (first == std::string::npos) return "";
  return path.substr(first, path.find_last_not_of('/') - first + 1);
}

}  // namespace

void AppModel::refreshLoop(std::weak_ptr<AppModel> weak, int minutes, const platform::Clock& clock,
                           std::stop_token stop) {
  const double interval = static_cast<double>(static_cast<std::int64_t>(minutes) * 60);
  try {
    for (;;) {
      // A timer cancelled during its sleep (a restart) refreshes nothing more.
      clock.sleep(platform::Clock::Seconds(interval), stop);
      auto self = weak.lock();
      if (!self) return;
      auto connections = mainSync(stop, [self] { return self->connections_; });
      for (const auto& connection : connections) {
        if (stop.stop_requested()) return;
        if (!isUsableConnectionID(connection.id)) continue;
        self->refreshDomain(
            mainSync(stop, [self, connection] { return self->makeDomain(connection); }));
      }
    }
  } catch (const platform::CancellationError&) {
  }
}

void AppModel::signInWatchLoop(std::weak_ptr<AppModel> weak, const platform::Clock& clock,
                               std::stop_token stop) {
  sleepThrough(clock, 20, stop);
  while (!stop.stop_requested()) {
    if (auto self = weak.lock()) self->checkSignIns(stop);
    // Counted from the end of a check, so a long check delays the next one.
    sleepThrough(clock, 900, stop);
  }
}

void AppModel::changePollLoop(std::weak_ptr<AppModel> weak, const platform::Clock& clock,
                              std::stop_token stop) {
  while (!stop.stop_requested()) {
    // A cycle whose sleep was cut short by a cancellation still runs to its end.
    sleepThrough(clock, 3, stop);
    auto self = weak.lock();
    if (!self) return;
    auto mounted = mainSync(std::stop_token{}, [self] {
      self->s3Events_->update(self->connections_, *self->daemon_);
      std::vector<std::pair<Connection, platform::FileProviderDomain>> mounted;
      for (const auto& connection : self->connections_) {
        if (connection.mounted) mounted.emplace_back(connection, self->makeDomain(connection));
      }
      return mounted;
    });
    for (const auto& [connection, domain] : mounted) {
      if (!isUsableConnectionID(connection.id)) continue;
      try {
        if (auto manager = self->fileProvider_->manager(domain))
          manager->signalEnumerator(std::string(platform::workingSetContainerItemIdentifier));
      } catch (const std::exception&) {
      }
    }
  }
}

void AppModel::checkSignIns(std::stop_token stop) {
  std::vector<Connection> connections;
  bool running = MainQueue::shared().sync([&] {
    if (checkingSignIns_) return true;
    checkingSignIns_ = true;
    connections = connections_;
    return false;
  });
  if (running) return;

  for (const auto& connection : connections) {
    if (stop.stop_requested() || !isUsableConnectionID(connection.id)) continue;
    // The catalogue may load while the check runs: it is read afresh for each connection.
    bool signsIn = MainQueue::shared().sync([&] {
      auto backend = backends_.find(connection.backend);
      return backend != backends_.end() && backend->second.usesSignIn();
    });
    if (!signsIn) continue;
    bool expired = false;
    bool good = false;
    try {
      RemoteFS{connection.id, trimmedSlashes(connection.rootPath), daemon_}.list("", stop);
      good = true;
    } catch (const RcloneError& error) {
      if (error.isAuthExpired() && !engineRefusedUs(error))
        expired = true;
      else
        modelLog().error("Sign-in check for " + connection.id + ": " + error.description());
    } catch (const std::exception& error) {
      modelLog().error("Sign-in check for " + connection.id + ": " + describeError(error));
    }
    bool newlyExpired = MainQueue::shared().sync([&] {
      if (good) signInExpired_.erase(connection.id);
      return expired && signInExpired_.insert(connection.id).second;
    });
    if (newlyExpired) postSignInNotice(connection);
  }
  refreshStates();
  MainQueue::shared().sync([&] { checkingSignIns_ = false; });
}

void AppModel::postSignInNotice(const Connection& connection) {
  platform::NotificationRequest request;
  request.identifier = "signin-" + connection.id;
  request.title = localized("Sign in to %@ again", connection.displayName);
  request.body =
      localized("Tarnwick can't reach these files until you sign in. Nothing has been removed.");
  // The answer may come on any thread; the notice is added from there.
  auto center = userNotifications_;
  center->requestAuthorization(platform::UserNotificationCenter::alertOption,
                               [center, request](bool granted, std::exception_ptr error) {
                                 if (granted && !error) center->add(request);
                               });
}

void AppModel::handleRefreshRequest() {
  auto stored = sharedDefaults().object("refresh.request");
  if (!stored) return;
  auto requested = platform::UserDefaults::stringValue(*stored);
  if (!requested) return;
  auto connection = MainQueue::shared().sync([&]() -> std::optional<Connection> {
    auto found = std::find_if(connections_.begin(), connections_.end(),
                              [&](const Connection& c) { return c.id == *requested; });
    if (found == connections_.end()) return std::nullopt;
    return *found;
  });
  if (!connection) return;
  // Of two notices that read the same request, only the one that takes it refreshes.
  if (!sharedDefaults().removeIfEqual("refresh.request", *stored)) return;
  refreshDrive(*connection);
}

}  // namespace tarnwick
