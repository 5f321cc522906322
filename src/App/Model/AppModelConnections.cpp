// Adding, importing, changing and removing connections.

#include <algorithm>
#include <thread>

#include "App/Model/AppModel.h"
#include "App/Model/ModelSupport.h"
#include "FileProvider/ItemIndex.h"
#include "Platform/FileProvider/FileProviderIdentifiers.h"
#include "Platform/Foundation/MainQueue.h"
#include "Shared/Localization.h"
#include "Shared/RcloneDaemon.h"
#include "Shared/RemoteFS.h"

namespace tarnwick {

using platform::FileProviderDomainRemovalMode;
using platform::MainQueue;

namespace {

std::vector<Connection>::iterator findConnection(std::vector<Connection>& connections,
                                                 const std::string& id) {
  return std::find_if(connections.begin(), connections.end(),
                      [&](const Connection& connection) { return connection.id == id; });
}

void requireUsableID(const std::string& id) {
  if (!AppModel::isUsableConnectionID(id)) {
    modelLog().error("Refused connection with unusable identifier " + id);
    throw Error(localized("The connection's identifier “%@” can't be used.", id));
  }
}

// Undoes a remote made for an import that failed; its own failure changes nothing.
void deleteRemote(RcloneDaemon& daemon, const std::string& name) {
  try {
    daemon.call("config/delete", JSON{{"name", name}}, 60);
  } catch (const std::exception&) {
  }
}

JSON parameterObject(const std::map<std::string, std::string>& values) {
  JSON object = JSON::object();
  for (const auto& [name, value] : values) object[name] = value;
  return object;
}

}  // namespace

// --- Options of definitions from elsewhere

std::map<std::string, std::string> AppModel::admissibleOptions(
    const std::string& backend, const std::map<std::string, std::string>& options) const {
  // Main queue. A definition from another program or machine may only set what the
  // catalogue lists for its backend, and never an option that names a program to run.
  std::map<std::string, std::string> admitted;
  auto entry = backends_.find(backend);
  if (entry == backends_.end()) return admitted;
  for (const auto& option : options) {
    // Plain names rather than a structured binding: the lambda below captures them.
    const auto& name = option.first;
    const auto& value = option.second;
    bool listed = std::any_of(entry->second.options.begin(), entry->second.options.end(),
                              [&](const OptionInfo& info) { return info.name == name; });
    if (listed && !name.ends_with("_command")) {
      admitted.emplace(name, value);
    } else {
      modelLog().notice("Dropped option " + name + " of backend " + backend);
    }
  }
  return admitted;
}

bool AppModel::presetsOffer(const std::string& backend) const {
  auto presets = Preset::all(backends_);
  return std::any_of(presets.begin(), presets.end(),
                     [&](const Preset& preset) { return preset.backend == backend; });
}

// --- Adding

void AppModel::addConnection(const Connection& connection) {
  requireUsableID(connection.id);
  auto alreadyThere = [&] {
    if (findConnection(connections_, connection.id) != connections_.end())
      throw Error(
          localized("A connection with the identifier “%@” exists already.", connection.id));
  };
  MainQueue::shared().sync(alreadyThere);

  daemon_->fixAWSLocationConstraint();
  auto domain = MainQueue::shared().sync([&] { return makeDomain(connection); });
  fileProvider_->addDomain(domain);

  std::exception_ptr failure;
  MainQueue::shared().sync([&] {
    alreadyThere();
    connections_.push_back(connection);
    notify(Property::connections);
    try {
      saveList();
    } catch (...) {
      // A connection that is listed but not saved would come back half-added: its remote is
      // deleted by whoever asked for the add (an import, a cancelled setup) while the list
      // still names it. The add is taken back whole.
      failure = std::current_exception();
      std::erase_if(connections_, [&](const Connection& c) { return c.id == connection.id; });
      notify(Property::connections);
      return;
    }
    selection_ = connection.id;
    notify(Property::selection);
  });
  if (failure) {
    try {
      fileProvider_->removeDomain(domain, FileProviderDomainRemovalMode::removeAll);
    } catch (const std::exception& error) {
      modelLog().error("Couldn't remove the drive of " + connection.id +
                       " after a failed add: " + describeError(error));
    }
    std::rethrow_exception(failure);
  }
  refreshStates();
  startCloudPass();
}

void AppModel::saveList() {
  // Main queue. Writing the list also puts an unreadable file aside (the store does that).
  Connection::saveAll(connections_);
  if (storeUnreadable_ || storeProblem_) {
    storeUnreadable_ = false;
    storeProblem_.reset();
    notify(Property::storeProblem);
  }
  if (saveProblem_) {
    saveProblem_.reset();
    notify(Property::saveProblem);
  }
}

// --- Importing

void AppModel::importConnection(const ImportCandidate& candidate, const std::string& secret) {
  if (!candidate.presetID) {
    throw Error(localized("Importing “%@” is not supported: no service of this app matches it.",
                          candidate.name));
  }

  std::optional<Preset> preset;
  std::map<std::string, std::string> parameters;
  bool offered = false;
  MainQueue::shared().sync([&] {
    auto presets = Preset::all(backends_);
    auto byID = std::find_if(presets.begin(), presets.end(),
                             [&](const Preset& p) { return p.id == *candidate.presetID; });
    if (byID == presets.end())
      byID = std::find_if(presets.begin(), presets.end(),
                          [&](const Preset& p) { return p.backend == candidate.backend; });
    if (byID != presets.end()) preset = *byID;
    offered = std::any_of(presets.begin(), presets.end(),
                          [&](const Preset& p) { return p.backend == candidate.backend; });
    if (!offered) return;

    // A section read from the engine's own configuration is taken as the engine reads it: a
    // preset's fixed values (its own sign-in client beside the section's token, a protocol
    // version the section leaves to the engine) would change what it connects with.
    if (preset && !candidate.alreadyObscured) {
      parameters = preset->fixed;
      auto entry = backends_.find(preset->backend);
      if (!candidate.alreadyObscured && entry != backends_.end()) {
        auto implied = options_.impliedParameters
                           ? options_.impliedParameters(entry->second, *preset)
                           : preset->impliedParameters(entry->second);
        for (auto& [name, value] : implied) parameters.emplace(name, value);  // a fixed one stays
      }
    }
    for (const auto& [name, value] : candidate.parameters) parameters[name] = value;
    if (candidate.secretName) parameters[*candidate.secretName] = secret;
    parameters = admissibleOptions(candidate.backend, parameters);
  });
  if (!offered) {
    throw Error(
        localized("Importing “%@” is not supported: connections of type “%@” can't be "
                  "added in this app.",
                  candidate.name, candidate.backend));
  }

  std::string id = makeConnectionID();
  JSON create{{"name", id},
              {"type", candidate.backend},
              {"parameters", parameterObject(parameters)},
              {"opt",
               {{"nonInteractive", true},
                {"obscure", !candidate.alreadyObscured},
                {"noObscure", candidate.alreadyObscured}}}};
  try {
    daemon_->call("config/create", create, 60);
  } catch (...) {
    deleteRemote(*daemon_, id);
    throw;
  }

  Connection connection;
  connection.id = id;
  connection.displayName = candidate.name;
  connection.presetID = preset ? preset->id : candidate.backend;
  connection.backend = candidate.backend;
  connection.rootPath = candidate.rootPath;
  connection.createdAt = wholeSeconds(clock_->now());
  connection.mounted = true;

  try {
    RemoteFS remote{id, connection.rootPath, daemon_};
    daemon_->call("operations/list",
                  JSON{{"fs", remote.fsString("")},
                       {"remote", ""},
                       {"opt", {{"noMimeType", true}, {"dirsOnly", true}}}},
                  45);
  } catch (...) {
    deleteRemote(*daemon_, id);
    throw;
  }

  try {
    addConnection(connection);
  } catch (...) {
    deleteRemote(*daemon_, id);
    throw;
  }
}

void AppModel::importFromCloud(const Connection& connection,
                               const std::map<std::string, std::string>& settings) {
  requireUsableID(connection.id);
  std::map<std::string, std::string> parameters;
  bool offered = MainQueue::shared().sync([&] {
    if (!presetsOffer(connection.backend)) return false;
    parameters = admissibleOptions(connection.backend, settings);
    return true;
  });
  if (!offered) {
    throw Error(
        localized("“%@” can't be taken over: connections of type “%@” can't be added in "
                  "this app.",
                  connection.displayName, connection.backend));
  }

  daemon_->call("config/create",
                JSON{{"name", connection.id},
                     {"type", connection.backend},
                     {"parameters", parameterObject(parameters)},
                     {"opt", {{"nonInteractive", true}, {"obscure", false}, {"noObscure", true}}}},
                60);
  daemon_->fixAWSLocationConstraint();

  std::exception_ptr failure;
  bool added = false;
  auto [mounted, domain] = MainQueue::shared().sync([&] {
    Connection taken = connection;
    std::optional<Connection> previous;
    auto found = findConnection(connections_, connection.id);
    if (found != connections_.end()) {
      // This computer's choices stay: whether the drive is on, and bucket addresses.
      previous = *found;
      taken.mounted = found->mounted;
      taken.publicURLs = found->publicURLs;
      *found = taken;
    } else {
      connections_.push_back(taken);
      added = true;
    }
    notify(Property::connections);
    try {
      saveList();
    } catch (...) {
      // Taken back as an add is: a connection listed but not saved would come back
      // half-added, with its remote and without its drive.
      failure = std::current_exception();
      if (previous)
        *findConnection(connections_, connection.id) = *previous;
      else
        std::erase_if(connections_, [&](const Connection& c) { return c.id == connection.id; });
      notify(Property::connections);
    }
    return std::pair{taken.mounted, makeDomain(taken)};
  });
  if (failure) {
    if (added) deleteRemote(*daemon_, connection.id);
    std::rethrow_exception(failure);
  }
  if (mounted) {
    try {
      fileProvider_->addDomain(domain);
    } catch (const std::exception& error) {
      modelLog().error("Couldn't add domain " + connection.id + ": " + describeError(error));
    }
  }
  refreshStates();
}

// --- Removing

void AppModel::deleteConnection(const Connection& connection) {
  const std::string& id = connection.id;
  if (releaseConnection) releaseConnection(id);
  // An id that can't name a remote, a drive or a file has none of them to remove.
  bool usable = isUsableConnectionID(id);
  if (usable) {
    s3Events_->stop(connection, *daemon_);
    auto domain = MainQueue::shared().sync([&] { return makeDomain(connection); });
    try {
      fileProvider_->removeDomain(domain, FileProviderDomainRemovalMode::removeAll);
    } catch (const std::exception&) {
    }
    deleteRemote(*daemon_, id);
    ItemIndex::removeFiles(id);
  }

  MainQueue::shared().sync([&] {
    std::erase_if(connections_, [&](const Connection& c) { return c.id == id; });
    notify(Property::connections);
    if (states_.erase(id)) notify(Property::states);
    saveAfterRemoval();
    if (selection_ == id) {
      selection_ =
          connections_.empty() ? std::nullopt : std::optional<std::string>(connections_.front().id);
      notify(Property::selection);
    }
  });
  startCloudPass();
}

void AppModel::saveAfterRemoval() {
  // Main queue. The remote, the drive and the index are gone already: a list that kept the
  // connection would bring it back half-removed at the next start. The user is told and the
  // save is tried again until it succeeds.
  try {
    saveList();
    return;
  } catch (const std::exception& error) {
    saveProblem_ = localized("The list of connections couldn't be saved: %@", describeError(error));
    notify(Property::saveProblem);
    modelLog().error("Couldn't save connections.json after a removal: " + describeError(error));
  }
  if (saveRetry_) return;
  std::weak_ptr<AppModel> weak = weak_from_this();
  auto clock = timerClock_;
  saveRetry_ = std::make_unique<BackgroundTask>([weak, clock](std::stop_token stop) {
    try {
      for (;;) {
        clock->sleep(platform::Clock::Seconds(5), stop);
        auto self = weak.lock();
        if (!self) return;
        bool saved = mainSync(stop, [self] {
          try {
            self->saveList();
            return true;
          } catch (const std::exception&) {
            return false;
          }
        });
        if (saved) {
          mainSync(stop, [self] { retireTask(std::move(self->saveRetry_)); });
          return;
        }
      }
    } catch (const platform::CancellationError&) {
    }
  });
}

// --- Changing

void AppModel::setMounted(const Connection& connection, bool mounted) {
  std::optional<platform::FileProviderDomain> domain;
  MainQueue::shared().sync([&] {
    auto found = findConnection(connections_, connection.id);
    if (found == connections_.end() || found->mounted == mounted) return;
    found->mounted = mounted;
    notify(Property::connections);
    try {
      saveList();
    } catch (const std::exception&) {
    }
    domain = makeDomain(*found);
  });
  if (!domain) return;
  if (isUsableConnectionID(connection.id)) {
    try {
      if (mounted)
        fileProvider_->addDomain(*domain);
      else
        fileProvider_->removeDomain(*domain,
                                    FileProviderDomainRemovalMode::preserveDownloadedUserData);
    } catch (const std::exception&) {
    }
  }
  refreshStates();
}

void AppModel::rename(const Connection& connection, const std::string& name) {
  std::string trimmed = trimmedText(name);
  if (trimmed.empty() || trimmed == connection.displayName) return;
  std::optional<platform::FileProviderDomain> domain;
  MainQueue::shared().sync([&] {
    auto found = findConnection(connections_, connection.id);
    if (found == connections_.end()) return;
    found->displayName = trimmed;
    // The sync keeps the later of two dates: a change must be later than the date it
    // replaces, which another computer with a clock ahead of this one's may have set.
    auto replaced = wholeSeconds(found->modifiedAt.value_or(found->createdAt));
    auto stamp = wholeSeconds(clock_->now());
    if (stamp.secondsSince1970 < replaced.secondsSince1970 + 1)
      stamp = platform::Date{replaced.secondsSince1970 + 1};
    found->modifiedAt = stamp;
    notify(Property::connections);
    try {
      saveList();
    } catch (const std::exception&) {
    }
    if (found->mounted) domain = makeDomain(*found);
  });
  if (!domain || !isUsableConnectionID(connection.id)) return;
  try {
    fileProvider_->addDomain(*domain);
  } catch (const std::exception&) {
  }
}

void AppModel::setPublicURL(const std::string& text, const std::string& bucket,
                            const Connection& connection) {
  auto found = findConnection(connections_, connection.id);
  if (found == connections_.end()) return;
  std::string address = trimmedText(text);
  if (address.empty())
    found->publicURLs.erase(bucket);
  else
    found->publicURLs[bucket] = address;
  notify(Property::connections);
  try {
    saveList();
  } catch (const std::exception&) {
  }
}

void AppModel::loadServerDetails() {
  auto connections = MainQueue::shared().sync([&] { return connections_; });
  // One connection's details: the address and the user; none when the engine can't say.
  auto read = [this](const Connection& connection) -> std::optional<std::vector<std::string>> {
    JSON reply;
    try {
      reply = daemon_->call("config/get", JSON{{"name", connection.id}}, 60);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    std::vector<std::string> details;
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto found = reply.find(key);
      if (found == reply.end() || !found->is_string()) return std::nullopt;
      auto value = found->get<std::string>();
      if (value.empty()) return std::nullopt;
      return value;
    };
    for (const char* key : {"host", "url", "endpoint"}) {
      if (auto value = text(key)) {
        details.push_back(*value);
        break;
      }
    }
    if (auto user = text("user")) details.push_back(*user);
    return details;
  };
  // Asked together, a few at a time: with many drives the popover waits for the slowest
  // answer, not for all of them one after another.
  constexpr size_t together = 16;
  std::vector<std::optional<std::vector<std::string>>> details(connections.size());
  for (size_t first = 0; first < connections.size(); first += together) {
    std::vector<std::jthread> readers;
    for (size_t i = first; i < std::min(connections.size(), first + together); ++i)
      if (isUsableConnectionID(connections[i].id))
        readers.emplace_back([&, i] { details[i] = read(connections[i]); });
  }
  MainQueue::shared().sync([&] {
    bool changed = false;
    for (size_t i = 0; i < connections.size(); ++i) {
      if (!details[i]) continue;
      serverDetails_[connections[i].id] = std::move(*details[i]);
      changed = true;
    }
    if (changed) notify(Property::serverDetails);
  });
}

void AppModel::refreshDrive(const Connection& connection) {
  if (!isUsableConnectionID(connection.id)) return;
  refreshDomain(MainQueue::shared().sync([&] { return makeDomain(connection); }));
}

void AppModel::refreshDomain(const platform::FileProviderDomain& domain) {
  // Unmounted drives are not registered: the calls fail and are ignored.
  std::shared_ptr<platform::FileProviderManager> manager;
  try {
    manager = fileProvider_->manager(domain);
  } catch (const std::exception&) {
  }
  if (!manager) return;
  try {
    manager->signalEnumerator(std::string(platform::workingSetContainerItemIdentifier));
  } catch (const std::exception&) {
  }
  try {
    manager->reimportItems(std::string(platform::rootContainerItemIdentifier));
  } catch (const std::exception&) {
  }
}

}  // namespace tarnwick
