// The drives registered for the connections, and the state of each.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>

#include "App/Model/AppModel.h"
#include "App/Model/ModelSupport.h"
#include "Platform/FileProvider/FileProviderIdentifiers.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/Text.h"
#include "Shared/Localization.h"

namespace tarnwick {

using platform::FileProviderDomain;
using platform::MainQueue;

namespace {

std::string notRegisteredText() {
  return localized("Not registered with the file manager");
}

std::string unusableIDText(const std::string& id) {
  return localized("This connection can't be shown as a drive: its identifier “%@” isn't usable.",
                   id);
}

}  // namespace

FileProviderDomain AppModel::makeDomain(const Connection& connection) const {
  FileProviderDomain domain(connection.id, displayName(connection));
  domain.supportsSyncingTrash = false;
  domain.hidden = false;
  return domain;
}

std::string AppModel::displayName(const Connection& connection) const {
  const std::string& name = connection.displayName;
  auto folded = platform::lowercased(name);
  int earlier = 0;
  bool samePreset = false;
  for (const auto& other : connections_) {
    if (other.id == connection.id || !other.mounted) continue;
    if (platform::lowercased(other.displayName) != folded) continue;
    bool before = other.createdAt < connection.createdAt ||
                  (other.createdAt == connection.createdAt && other.id < connection.id);
    if (!before) continue;
    ++earlier;
    if (other.presetID == connection.presetID) samePreset = true;
  }
  if (earlier == 0) return name;
  if (samePreset) return name + " " + std::to_string(earlier + 1);
  if (auto found = preset(connection)) return name + " \u2013 " + found->title;
  return name + " \u2013 " + connection.backend;
}

std::optional<Preset> AppModel::preset(const Connection& connection) const {
  const auto& presets = presetsByID();
  if (auto found = presets.find(connection.presetID); found != presets.end()) return found->second;
  return std::nullopt;
}

const std::map<std::string, Preset>& AppModel::presetsByID() const {
  // The titles are in the chosen language: another language makes them again.
  auto language = textLanguage();
  if (presetsLanguage_ != language) {
    presetsByID_.clear();
    for (auto& candidate : Preset::all(backends_))
      presetsByID_.emplace(candidate.id, std::move(candidate));  // the first of an id stays
    presetsLanguage_ = std::move(language);
  }
  return presetsByID_;
}

void AppModel::reconcileDomains() {
  std::vector<FileProviderDomain> registered;
  try {
    registered = fileProvider_->domains();
  } catch (const std::exception& error) {
    std::string message = describeError(error);
    MainQueue::shared().sync([&] {
      auto states = states_;
      for (const auto& connection : connections_)
        states[connection.id] = DriveState::problem(message);
      setStates(std::move(states));
    });
    return;
  }

  std::vector<Connection> connections;
  bool keepStale = false;
  MainQueue::shared().sync([&] {
    connections = connections_;
    keepStale = storeUnreadable_;
  });
  std::set<std::string> mounted;
  for (const auto& connection : connections) {
    if (connection.mounted) mounted.insert(connection.id);
  }

  // With the list unreadable every registered drive would look stale; none is removed.
  if (!keepStale) {
    for (const auto& domain : registered) {
      if (mounted.contains(domain.identifier)) continue;
      try {
        fileProvider_->removeDomain(domain);
      } catch (const std::exception& error) {
        modelLog().error("Couldn't remove stale domain " + domain.identifier + ": " +
                         describeError(error));
      }
    }
  }

  std::map<std::string, FileProviderDomain> byIdentifier;
  for (const auto& domain : registered) byIdentifier.emplace(domain.identifier, domain);

  for (const auto& connection : connections) {
    if (!connection.mounted) continue;
    if (!isUsableConnectionID(connection.id)) {
      modelLog().error("Couldn't add domain " + connection.id + ": unusable identifier");
      continue;
    }
    auto found = byIdentifier.find(connection.id);
    if (found != byIdentifier.end() && !found->second.hidden) continue;
    auto domain = MainQueue::shared().sync([&] { return makeDomain(connection); });
    try {
      fileProvider_->addDomain(domain);
    } catch (const std::exception& error) {
      modelLog().error("Couldn't add domain " + connection.id + ": " + describeError(error));
    }
  }

  refreshStates();
}

void AppModel::repairFinder() {
  try {
    auto registered = fileProvider_->domains();
    modelLog().notice("Repair: removing " + std::to_string(registered.size()) + " domains");
    for (const auto& domain : registered) {
      try {
        fileProvider_->removeDomain(
            domain, platform::FileProviderDomainRemovalMode::preserveDownloadedUserData);
      } catch (const std::exception& error) {
        modelLog().error("Repair: couldn't remove " + domain.identifier + ": " +
                         describeError(error));
      }
    }
  } catch (const std::exception& error) {
    modelLog().error("Repair: couldn't list domains: " + describeError(error));
  }
  reconcileDomains();
}

void AppModel::refreshStates() {
  std::vector<FileProviderDomain> registered;
  try {
    registered = fileProvider_->domains();
  } catch (const std::exception&) {
    return;
  }
  // Drives switched on while no host runs are not in the file manager either.
  if (options_.drivesServed && !options_.drivesServed()) {
    for (auto& domain : registered) domain.userEnabled = false;
  }
  MainQueue::shared().sync([&] {
    std::map<std::string, FileProviderDomain> byIdentifier;
    std::optional<bool> allowed;
    for (const auto& domain : registered) {
      byIdentifier.emplace(domain.identifier, domain);
      if (domain.hidden) continue;
      allowed = allowed.value_or(false) || domain.userEnabled;
    }
    if (allowed != finderAccessAllowed_) {
      finderAccessAllowed_ = allowed;
      notify(Property::finderAccessAllowed);
    }

    auto states = states_;
    for (const auto& connection : connections_) {
      auto& state = states[connection.id];
      if (!connection.mounted) {
        state = DriveState::unmounted();
      } else if (auto found = byIdentifier.find(connection.id); found != byIdentifier.end()) {
        state = found->second.userEnabled ? DriveState::ready() : DriveState::disabled();
      } else if (!isUsableConnectionID(connection.id)) {
        state = DriveState::problem(unusableIDText(connection.id));
      } else {
        state = DriveState::problem(notRegisteredText());
      }
    }
    for (const auto& id : signInExpired_) {
      auto found = states.find(id);
      if (found != states.end() && found->second.kind != DriveState::Case::disabled)
        found->second = DriveState::signInNeeded();
    }
    setStates(std::move(states));
  });
}

void AppModel::turnDrivesOn() {
  try {
    for (const auto& domain : fileProvider_->domains()) {
      if (domain.hidden || domain.userEnabled) continue;
      try {
        fileProvider_->setUserEnabled(domain.identifier, true);
      } catch (const std::exception& error) {
        modelLog().error("Couldn't switch on " + domain.identifier + ": " + describeError(error));
      }
    }
  } catch (const std::exception& error) {
    modelLog().error("Couldn't list domains: " + describeError(error));
  }
  if (options_.startDriveHost) options_.startDriveHost();
  refreshStates();
}

bool AppModel::revealInFinder(const Connection& connection, std::stop_token stop) {
  if (!isUsableConnectionID(connection.id)) return false;
  auto domain = MainQueue::shared().sync([&] { return makeDomain(connection); });
  std::shared_ptr<platform::FileProviderManager> manager;
  try {
    manager = fileProvider_->manager(domain);
  } catch (const std::exception&) {
  }
  if (!manager) return false;

  constexpr int attempts = 8;
  std::string lastError;
  for (int n = 0; n < attempts; ++n) {
    std::optional<std::filesystem::path> location;
    try {
      location = manager->userVisibleURL(std::string(platform::rootContainerItemIdentifier));
      // The drive's folder shows once its host serves it: until then it is not there yet.
      if (!std::filesystem::is_directory(*location))
        throw Error(localized("The drive's folder isn't there yet."));
    } catch (const std::exception& error) {
      lastError = describeError(error);
      location.reset();
    }
    if (location) {
      // The drive is there; what fails now is the desktop's file manager (none, or none that
      // answers), which no retry brings and which says nothing about the drive.
      try {
        workspace_->openFolder(*location);
        return true;
      } catch (const std::exception& error) {
        modelLog().notice("No file manager showed the drive: " + describeError(error));
        return false;
      }
    }
    try {
      clock_->sleep(platform::Clock::Seconds((n + 1) * 0.25), stop);
    } catch (const platform::CancellationError&) {
      // An interrupted wait counts as done.
    }
  }
  MainQueue::shared().sync([&] {
    auto states = states_;
    states[connection.id] = DriveState::problem(lastError);
    setStates(std::move(states));
  });
  return false;
}

}  // namespace tarnwick
