#include "App/Model/CloudSync.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "App/Setup/Preset.h"
#include "Platform/CloudSync/FolderCloudDatabase.h"
#include "Platform/Desktop/UserNotifications.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/MainQueue.h"
#include "Shared/Localization.h"
#include "Shared/RcloneDaemon.h"
#include "Shared/SharedContainer.h"

namespace tarnwick {

using platform::CloudRecord;
using platform::CloudRecordID;
using platform::MainQueue;

namespace {

constexpr double engineTimeout = 60;
constexpr const char* enabledKey = "iCloudSync";
constexpr const char* oldKnownIDsKey = "iCloudKnownConnections";
constexpr const char* folderKey = "syncFolder";

platform::Logger& logger() {
  static platform::Logger log("app.tarnwick.mac", "sync");
  return log;
}

// "tk" and ten lower-case hexadecimal digits: the only ids that may become engine remote
// names and file names here.
bool isConnectionID(const std::string& id) {
  if (id.size() != 12 || id.compare(0, 2, "tk") != 0) return false;
  for (size_t i = 2; i < id.size(); ++i) {
    char c = id[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The store keeps whole seconds; comparing finer parts would import every unchanged
// connection again.
long long wholeSeconds(platform::Date date) {
  return static_cast<long long>(std::floor(date.secondsSince1970));
}

}  // namespace

CloudSync::CloudSync(std::shared_ptr<CloudSyncOwner> owner, Options options)
    : owner_(std::move(owner)),
      database_(std::move(options.database)),
      defaults_(options.defaults ? std::move(options.defaults)
                                 : platform::UserDefaults::standard()),
      clock_(options.clock ? std::move(options.clock) : platform::Clock::system()),
      notices_(options.notices ? std::move(options.notices)
                               : platform::UserNotificationCenter::current()) {
  enabled_ = defaults_->boolean(enabledKey);
  defaults_->remove(oldKnownIDsKey);
  // Only ids: the connections come with the next pass, which decides again.
  auto held = defaults_->stringArray(heldBackKey()).value_or(std::vector<std::string>{});
  heldIDs_.insert(held.begin(), held.end());
}

std::shared_ptr<CloudSync> CloudSync::make(std::shared_ptr<CloudSyncOwner> owner, Options options) {
  return std::shared_ptr<CloudSync>(new CloudSync(std::move(owner), std::move(options)));
}

CloudSync::~CloudSync() {
  stopTimer();
}

std::filesystem::path CloudSync::keyFile() {
  return containerSubdirectory("Sync") / "key";
}

std::shared_ptr<platform::CloudDatabase> CloudSync::folderDatabase(
    const std::shared_ptr<platform::UserDefaults>& defaults) {
  std::optional<std::filesystem::path> folder;
  if (auto text = defaults->string(folderKey); text && !text->empty()) folder = *text;
  return std::make_shared<platform::FolderCloudDatabase>(folder, keyFile());
}

const std::string& CloudSync::containerEnvironment() {
  static const std::string environment = "Production";
  return environment;
}

const std::string& CloudSync::knownIDsKey() {
  static const std::string key = std::string(oldKnownIDsKey) + "." + containerEnvironment();
  return key;
}

const std::string& CloudSync::heldBackKey() {
  static const std::string key = "iCloudHeldBackConnections." + containerEnvironment();
  return key;
}

bool CloudSync::enabled() const {
  return enabled_;
}
bool CloudSync::syncing() const {
  return syncing_;
}
std::optional<platform::Date> CloudSync::lastSynced() const {
  return lastSynced_;
}
std::optional<std::string> CloudSync::failure() const {
  return failure_;
}
int CloudSync::skipped() const {
  return skipped_;
}

int CloudSync::subscribe(std::function<void()> observer) {
  observers_[nextObserver_] = std::move(observer);
  return nextObserver_++;
}

void CloudSync::unsubscribe(int token) {
  observers_.erase(token);
}

void CloudSync::publish(const std::function<void()>& change) {
  MainQueue::shared().sync([&] {
    change();
    auto observers = observers_;
    for (auto& [token, observer] : observers) observer();
  });
}

void CloudSync::setEnabled(bool enabled) {
  enabled_ = enabled;
  defaults_->set(enabledKey, enabled);
  if (!enabled) {
    defaults_->set(knownIDsKey(), JSON::array());
    // With the known list gone, nothing would be deleted here any more.
    defaults_->set(heldBackKey(), JSON::array());
    heldIDs_.clear();
    heldBack_.clear();
    keeping_.clear();
    ++switchedOff_;
  }
  for (auto& [token, observer] : std::map(observers_)) observer();
  start();
}

void CloudSync::stopTimer() {
  if (!timer_) return;
  timer_->cancel();
  // A pass that is running may be waiting for the main queue, which may be this thread:
  // wait for the task's end elsewhere.
  std::thread([timer = std::move(timer_)] {}).detach();
}

void CloudSync::start() {
  stopTimer();
  if (!enabled_) return;
  std::weak_ptr<CloudSync> weak = weak_from_this();
  auto clock = clock_;
  timer_ = std::make_shared<platform::Task<void>>([weak, clock](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (auto self = weak.lock()) self->syncNow();
      try {
        clock->sleep(std::chrono::duration<double>(passInterval), stop);
      } catch (const platform::CancellationError&) {
      }
    }
  });
}

void CloudSync::syncNow() {
  bool go = MainQueue::shared().sync([this] {
    if (!enabled_) return false;
    if (syncing_) {
      syncAgain_ = true;
      return false;
    }
    syncing_ = true;
    for (auto& [token, observer] : std::map(observers_)) observer();
    return true;
  });
  if (!go) return;

  std::exception_ptr error;
  try {
    auto status = database_->accountStatus();
    if (status != platform::CloudAccountStatus::available) {
      // A pending repeat stays pending until a later pass ends.
      publish([this, status] {
        failure_ = status == platform::CloudAccountStatus::temporarilyUnavailable
                       ? localized(
                             "The Sync folder isn't available right now (on a disk or share that "
                             "isn't connected, say). Connect it, or choose the Sync folder again "
                             "in Settings.")
                       : localized(
                             "Choose a Sync folder and enter its passphrase in Settings to sync "
                             "connections.");
        syncing_ = false;
      });
      return;
    }
    database_->saveZone(zoneName);
    merge(fetchAll());
  } catch (...) {
    error = std::current_exception();
  }

  bool again = false;
  auto now = clock_->now();
  publish([&] {
    if (error) {
      failure_ = describeError(error);
    } else {
      lastSynced_ = now;
      failure_.reset();
    }
    syncing_ = false;
    again = syncAgain_;
    syncAgain_ = false;
  });
  if (error) logger().error("Sync pass failed: " + describeError(error));
  if (again) syncNow();
}

CloudSync::Fetched CloudSync::fetchAll() {
  Fetched fetched;
  std::optional<std::string> token;
  for (;;) {
    auto changes = database_->recordZoneChanges(zoneName, token);
    for (auto& modification : changes.modifications) {
      if (modification.error) {
        bool unreadable = false, previous = false;
        try {
          std::rethrow_exception(modification.error);
        } catch (const platform::CloudError& e) {
          previous = e.code() == platform::CloudError::previousFormat;
          unreadable = previous || e.code() == platform::CloudError::unreadableRecord;
          if (unreadable) logger().error(e.description());
        } catch (...) {
        }
        // A record that cannot be read is kept as it is and counts as present; any other
        // failure ends the pass.
        if (!unreadable) std::rethrow_exception(modification.error);
        fetched.unreadable.insert(modification.recordID.recordName);
        if (previous) fetched.previousFormat.insert(modification.recordID.recordName);
      } else if (modification.record) {
        fetched.records.push_back(std::move(*modification.record));
      }
    }
    for (const auto& id : changes.deletions) fetched.deleted.insert(id.recordName);
    token = changes.changeToken;
    if (!changes.moreComing) return fetched;
  }
}

std::map<std::string, std::string> CloudSync::configuration(const std::string& id) {
  auto reply = owner_->daemon().call("config/get", JSON{{"name", id}}, engineTimeout);
  std::map<std::string, std::string> result;
  if (reply.is_object())
    for (const auto& [key, value] : reply.items())
      if (value.is_string()) result[key] = value.get<std::string>();
  return result;
}

bool CloudSync::isSyncable(const Connection& connection) {
  auto config = configuration(connection.id);
  return !config.empty() && !config.count("token");
}

bool CloudSync::fillRecord(CloudRecord& record, const Connection& connection) {
  auto config = configuration(connection.id);
  if (config.empty() || config.count("token")) return false;
  config.erase("type");
  record.set("displayName", connection.displayName);
  record.set("presetID", connection.presetID);
  record.set("backend", connection.backend);
  record.set("rootPath", connection.rootPath);
  record.set("createdAt", connection.createdAt);
  record.set("modifiedAt", connection.modifiedAt.value_or(connection.createdAt));
  record.setEncrypted("config", JSON(config).dump());
  return true;
}

bool CloudSync::applyRecord(const CloudRecord& record) {
  const auto& id = record.recordID().recordName;
  auto displayName = record.string("displayName");
  auto presetID = record.string("presetID");
  auto backend = record.string("backend");
  auto rootPath = record.string("rootPath");
  auto createdAt = record.date("createdAt");
  auto sealed = record.encrypted("config");
  if (!displayName || !presetID || !backend || !rootPath || !createdAt || !sealed) {
    logger().info("Skipped synced record " + id + ": a field is missing.");
    return false;
  }
  auto& owner = owner_;
  if (!isConnectionID(id)) {
    logger().info("Skipped synced record " + id + ": not a connection id.");
    return false;
  }
  // Only backends that the picker offers, with only the options the engine lists for them:
  // a record must never make the engine run a local program or serve the local disk.
  auto backends = MainQueue::shared().sync([&] { return owner->backends(); });
  auto info = backends.find(*backend);
  bool offered = false;
  if (info != backends.end())
    for (const auto& preset : Preset::all(backends))
      if (preset.backend == *backend) offered = true;
  if (!offered) {
    logger().info("Skipped synced record " + id + ": backend \"" + *backend + "\" is not offered.");
    return false;
  }
  auto json = platform::parseJSON(*sealed);
  if (!json || !json->is_object()) {
    logger().info("Skipped synced record " + id + ": its configuration is not an object.");
    return false;
  }
  std::map<std::string, std::string> config;
  for (const auto& [key, value] : json->items()) {
    if (!value.is_string()) {
      logger().info("Skipped synced record " + id + ": a configuration value is not a string.");
      return false;
    }
    bool listed = false;
    for (const auto& option : info->second.options)
      if (option.name == key) listed = true;
    bool runsProgram = key.size() >= 8 && key.compare(key.size() - 8, 8, "_command") == 0;
    if (listed && !runsProgram)
      config[key] = value.get<std::string>();
    else
      logger().info("Dropped option \"" + key + "\" of synced record " + id + ".");
  }

  Connection connection;
  connection.id = id;
  connection.displayName = *displayName;
  connection.presetID = *presetID;
  connection.backend = *backend;
  connection.rootPath = *rootPath;
  connection.createdAt = *createdAt;
  connection.mounted = true;
  connection.modifiedAt = record.date("modifiedAt");
  owner->importFromCloud(connection, config);
  return true;
}

void CloudSync::merge(const Fetched& fetched) {
  auto& owner = owner_;

  // The list, the connections and the switch are read together: a pass that ends after sync
  // was switched off (and maybe on again) must not write its list over the emptied one.
  std::vector<std::string> stored;
  std::vector<Connection> snapshot;
  std::uint64_t switchedOff = 0;
  MainQueue::shared().sync([&] {
    stored = defaults_->stringArray(knownIDsKey()).value_or(std::vector<std::string>{});
    snapshot = owner->connections();
    switchedOff = switchedOff_;
  });
  std::set<std::string> known(stored.begin(), stored.end());
  // A store never written to never counts as the deletion of anything; one emptied by
  // deletions does.
  if (fetched.records.empty() && fetched.unreadable.empty() && fetched.deleted.empty())
    known.clear();

  std::map<std::string, Connection> local;
  for (const auto& connection : snapshot) local.emplace(connection.id, connection);

  int skipped = 0;
  std::vector<CloudRecord> saving;
  std::vector<CloudRecordID> remoteDeletions;

  // A record this version cannot read stays as it is, and so does its connection here. One
  // of the previous format is sealed again from this computer's own copy: its fields were
  // never bound to its sealed value, so nothing of it is taken on trust, and the dates of the
  // next passes bring a newer copy from another computer through.
  for (const auto& id : fetched.unreadable) {
    auto found = local.find(id);
    if (found != local.end() && fetched.previousFormat.contains(id)) {
      CloudRecord record(recordType, CloudRecordID{id, zoneName});
      if (fillRecord(record, found->second)) {
        logger().info("Sealing synced record " + id + " again in the current format.");
        saving.push_back(std::move(record));
        local.erase(found);
        continue;
      }
    }
    local.erase(id);
    ++skipped;
  }

  for (const auto& record : fetched.records) {
    const auto& id = record.recordID().recordName;
    auto recordDate = record.date("modifiedAt").value_or(platform::Date{-62135596800.0});
    if (auto found = local.find(id); found != local.end()) {
      Connection connection = found->second;
      local.erase(found);
      known.insert(id);
      auto localDate = connection.modifiedAt.value_or(connection.createdAt);
      if (wholeSeconds(recordDate) > wholeSeconds(localDate)) {
        if (!applyRecord(record)) ++skipped;
      } else if (wholeSeconds(localDate) > wholeSeconds(recordDate)) {
        CloudRecord updated = record;
        if (fillRecord(updated, connection)) saving.push_back(std::move(updated));
      }
    } else if (known.count(id)) {
      remoteDeletions.push_back(record.recordID());
    } else if (applyRecord(record)) {
      // Only an applied record becomes known; one this version skipped is never taken for
      // a connection deleted here.
      known.insert(id);
    } else {
      ++skipped;
    }
  }

  std::vector<Connection> localDeletions;
  for (const auto& [id, connection] : local) {
    if (!known.count(id)) continue;
    // Deleted in the store. One that cannot be uploaded was never there: it stays, as new.
    if (isSyncable(connection))
      localDeletions.push_back(connection);
    else
      known.erase(id);
  }

  for (const auto& id : remoteDeletions) known.erase(id.recordName);

  // Deleting here takes a drive's local data with it. A stale or partial copy of the Sync
  // folder lacks many connections at once: then nothing goes until the user says so.
  std::vector<Connection> deleteNow;
  std::set<std::string> kept;  // uploaded again at the user's word
  std::set<std::string> newlyHeld;
  MainQueue::shared().sync([&] {
    if (!enabled_ || switchedOff_ != switchedOff) return;
    std::vector<Connection> waiting;
    std::size_t heldBefore = 0;
    for (const auto& connection : localDeletions) {
      if (keeping_.contains(connection.id)) {
        kept.insert(connection.id);
        continue;
      }
      waiting.push_back(connection);
      if (heldIDs_.contains(connection.id)) ++heldBefore;
    }
    std::set<std::string> holding;
    if (heldBefore == 0 && waiting.size() == 1)
      deleteNow = waiting;
    else
      for (const auto& connection : waiting) {
        holding.insert(connection.id);
        if (!heldIDs_.contains(connection.id)) newlyHeld.insert(connection.id);
      }
    heldBack_.clear();
    for (const auto& connection : waiting)
      if (holding.contains(connection.id)) heldBack_.push_back(connection);
    if (holding != heldIDs_) {
      heldIDs_ = std::move(holding);
      defaults_->set(heldBackKey(),
                     JSON(std::vector<std::string>(heldIDs_.begin(), heldIDs_.end())));
    }
    for (auto& [token, observer] : std::map(observers_)) observer();
  });
  for (const auto& id : kept) known.erase(id);
  for (const auto& connection : deleteNow) {
    known.erase(connection.id);
    local.erase(connection.id);
    owner->deleteConnection(connection);
  }
  if (!newlyHeld.empty()) postHeldBackNotice(heldBackCount());

  for (const auto& [id, connection] : local) {
    if (known.count(id)) continue;
    CloudRecord record(recordType, CloudRecordID{id, zoneName});
    if (fillRecord(record, connection))
      saving.push_back(std::move(record));
    else
      ++skipped;
  }

  publish([&] { skipped_ = skipped; });

  if (!saving.empty() || !remoteDeletions.empty()) {
    auto results = database_->modifyRecords(
        saving, remoteDeletions, platform::CloudDatabase::SavePolicy::changedKeys, false);
    for (const auto& [id, error] : results.saveResults) {
      if (error) std::rethrow_exception(error);
      known.insert(id.recordName);
    }
    for (const auto& [id, error] : results.deleteResults)
      if (error) std::rethrow_exception(error);
  }

  MainQueue::shared().sync([&] {
    // Kept connections are in the store again.
    for (const auto& id : kept) keeping_.erase(id);
    if (!enabled_ || switchedOff_ != switchedOff) return;
    defaults_->set(knownIDsKey(), JSON(std::vector<std::string>(known.begin(), known.end())));
  });
}

std::vector<Connection> CloudSync::heldBack() const {
  return heldBack_;
}

std::size_t CloudSync::heldBackCount() const {
  return MainQueue::shared().sync([&] { return heldBack_.size(); });
}

std::string CloudSync::heldBackText(std::size_t count) {
  // The one its own text: no language reads "1 connections".
  if (count == 1)
    return localized(
        "1 connection is no longer in the Sync folder. Tarnwick kept it on this computer until "
        "you remove or keep it in Settings › Sync.");
  return localized(
      "%@ connections are no longer in the Sync folder. Tarnwick kept them on this computer "
      "until you remove or keep them in Settings › Sync.",
      std::to_string(count));
}

void CloudSync::postHeldBackNotice(std::size_t count) {
  platform::NotificationRequest request;
  request.identifier = "sync-held-back";
  request.title = localized("Connections missing from the Sync folder");
  request.body = heldBackText(count);
  auto center = notices_;
  center->requestAuthorization(platform::UserNotificationCenter::alertOption,
                               [center, request](bool granted, std::exception_ptr error) {
                                 if (granted && !error) center->add(request);
                               });
}

std::optional<Connection> CloudSync::takeHeldBack(const std::string& id) {
  return MainQueue::shared().sync([&]() -> std::optional<Connection> {
    auto found = std::find_if(heldBack_.begin(), heldBack_.end(),
                              [&](const Connection& connection) { return connection.id == id; });
    if (found == heldBack_.end()) return std::nullopt;
    Connection connection = *found;
    heldBack_.erase(found);
    heldIDs_.erase(id);
    defaults_->set(heldBackKey(), JSON(std::vector<std::string>(heldIDs_.begin(), heldIDs_.end())));
    for (auto& [token, observer] : std::map(observers_)) observer();
    return connection;
  });
}

void CloudSync::removeHeldBack(const std::string& id) {
  if (auto connection = takeHeldBack(id)) owner_->deleteConnection(*connection);
}

void CloudSync::keepHeldBack(const std::string& id) {
  if (!takeHeldBack(id)) return;
  MainQueue::shared().sync([&] { keeping_.insert(id); });
  syncNow();
}

}  // namespace tarnwick
