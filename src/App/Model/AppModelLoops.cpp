// The model's background loops and what they run. Each holds the model weakly and ends at
// its next wake-up once the model is gone or the loop was cancelled.

#include <algorithm>

#include "App/Model/AppModel.h"
#include "App/Model/ModelSupport.h"
#include "Platform/FileProviderIdentifiers.h"
#include "Platform/MainQueue.h"
#include "Shared/RcloneDaemon.h"
#include "Shared/RcloneError.h"
#include "Shared/RemoteFS.h"
#include "Shared/SharedContainer.h"

namespace tarnwick {

using platform::MainQueue;

void AppModel::refreshLoop(std::weak_ptr<AppModel> weak, int minutes, const platform::Clock& clock,
                           std::stop_token stop) {
  try {
    for (;;) {
      clock.sleep(platform::Clock::Seconds(minutes * 60.0), stop);
      auto self = weak.lock();
      if (!self) return;
      auto domains = mainSync(stop, [self] {
        std::vector<Connection> connections = self->connections_;
        return connections;
      });
      for (const auto& connection : domains) {
        if (stop.stop_requested()) return;
        // makeDomain reads the list; the registry calls themselves run here.
        auto domain = mainSync(stop, [self, connection] { return self->makeDomain(connection); });
        if (!isUsableConnectionID(connection.id)) continue;
        try {
          if (auto manager = self->fileProvider_->manager(domain)) {
            try {
              manager->signalEnumerator(std::string(platform::workingSetContainerItemIdentifier));
            } catch (const std::exception&) {
            }
            try {
              manager->reimportItems(std::string(platform::rootContainerItemIdentifier));
            } catch (const std::exception&) {
            }
          }
        } catch (const std::exception&) {
        }
      }
    }
  } catch (const platform::CancellationError&) {
  }
}

void AppModel::signInWatchLoop(std::weak_ptr<AppModel> weak, const platform::Clock& clock,
                               std::stop_token stop) {
  try {
    clock.sleep(platform::Clock::Seconds(20), stop);
    for (;;) {
      {
        auto self = weak.lock();
        if (!self) return;
        self->checkSignIns(stop);
      }
      clock.sleep(platform::Clock::Seconds(900), stop);
    }
  } catch (const platform::CancellationError&) {
  }
}

void AppModel::changePollLoop(std::weak_ptr<AppModel> weak, const platform::Clock& clock,
                              std::stop_token stop) {
  try {
    for (;;) {
      clock.sleep(platform::Clock::Seconds(3), stop);
      auto self = weak.lock();
      if (!self) return;
      auto mounted = mainSync(stop, [self] {
        self->s3Events_->update(self->connections_, *self->daemon_);
        std::vector<std::pair<Connection, platform::FileProviderDomain>> mounted;
        for (const auto& connection : self->connections_) {
          if (connection.mounted) mounted.emplace_back(connection, self->makeDomain(connection));
        }
        return mounted;
      });
      for (const auto& [connection, domain] : mounted) {
        if (stop.stop_requested()) return;
        if (!isUsableConnectionID(connection.id)) continue;
        try {
          if (auto manager = self->fileProvider_->manager(domain))
            manager->signalEnumerator(std::string(platform::workingSetContainerItemIdentifier));
        } catch (const std::exception&) {
        }
      }
    }
  } catch (const platform::CancellationError&) {
  }
}

void AppModel::checkSignIns(std::stop_token stop) {
  std::vector<Connection> toCheck;
  bool running = MainQueue::shared().sync([&] {
    if (checkingSignIns_) return true;
    checkingSignIns_ = true;
    for (const auto& connection : connections_) {
      auto backend = backends_.find(connection.backend);
      if (backend != backends_.end() && backend->second.usesSignIn()) toCheck.push_back(connection);
    }
    return false;
  });
  if (running) return;

  for (const auto& connection : toCheck) {
    if (stop.stop_requested() || !isUsableConnectionID(connection.id)) continue;
    bool expired = false;
    bool good = false;
    try {
      RemoteFS{connection.id, connection.rootPath, daemon_}.list("", stop);
      good = true;
    } catch (const RcloneError& error) {
      if (error.isAuthExpired())
        expired = true;
      else
        modelLog().error("Sign-in check for " + connection.id + ": " + error.description());
    } catch (const std::exception& error) {
      modelLog().error("Sign-in check for " + connection.id + ": " + describeError(error));
    }
    MainQueue::shared().sync([&] {
      if (expired && signInExpired_.insert(connection.id).second)
        modelLog().notice("Sign-in expired for " + connection.id);
      if (good) signInExpired_.erase(connection.id);
    });
  }
  refreshStates();
  MainQueue::shared().sync([&] { checkingSignIns_ = false; });
}

void AppModel::handleRefreshRequest() {
  auto requested = sharedDefaults().string("refresh.request");
  if (!requested) return;
  auto connection = MainQueue::shared().sync([&]() -> std::optional<Connection> {
    auto found = std::find_if(connections_.begin(), connections_.end(),
                              [&](const Connection& c) { return c.id == *requested; });
    if (found == connections_.end()) return std::nullopt;
    return *found;
  });
  if (!connection) return;
  sharedDefaults().remove("refresh.request");
  refreshDrive(*connection);
}

}  // namespace tarnwick
