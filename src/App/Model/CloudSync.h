#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "App/Setup/BackendInfo.h"
#include "Platform/CloudSync/CloudDatabase.h"
#include "Platform/Desktop/UserNotifications.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/Task.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Shared/Connection.h"

namespace tarnwick {

class RcloneDaemon;

// What the sync of connection definitions needs of the application model that owns it. The
// model hands in a small object that refers to it weakly, so the sync never keeps it alive.
class CloudSyncOwner {
 public:
  virtual ~CloudSyncOwner() = default;
  // Read on the main queue. Every call throws tarnwick::Error once the model is gone.
  virtual std::vector<Connection> connections() const = 0;
  virtual std::map<std::string, BackendInfo> backends() const = 0;
  virtual RcloneDaemon& daemon() = 0;
  // Blocking; called from a worker. Creates the engine remote and adds or replaces the
  // connection (keeping this computer's `mounted` and `publicURLs`). Throws on failure.
  virtual void importFromCloud(const Connection& connection,
                               const std::map<std::string, std::string>& configuration) = 0;
  // Blocking; called from a worker; never fails.
  virtual void deleteConnection(const Connection& connection) = 0;
};

// Keeps the user's connection definitions the same on each of their computers through their
// private record store (a Sync folder here). One record per connection in the zone
// "Connections"; the engine configuration, passwords and keys among it, travels encrypted.
// Connections that sign in through the browser (a "token" in their configuration) are never
// uploaded.
//
// Published state lives on the main queue; a pass (syncNow) blocks and runs on a worker.
class CloudSync : public std::enable_shared_from_this<CloudSync> {
 public:
  static constexpr const char* zoneName = "Connections";
  static constexpr const char* recordType = "Connection";
  static constexpr double passInterval = 900;

  struct Options {
    std::shared_ptr<platform::CloudDatabase> database;
    std::shared_ptr<platform::UserDefaults> defaults;  // the standard defaults by default
    std::shared_ptr<platform::Clock> clock;            // the system's by default
    // Notices for the user; platform::UserNotificationCenter::current() by default.
    std::shared_ptr<platform::UserNotificationCenter> notices = nullptr;
  };

  // Reads "iCloudSync" and removes the old "iCloudKnownConnections" list.
  static std::shared_ptr<CloudSync> make(std::shared_ptr<CloudSyncOwner> owner, Options options);
  virtual ~CloudSync();
  CloudSync(const CloudSync&) = delete;
  CloudSync& operator=(const CloudSync&) = delete;

  // The record store for real use: the Sync folder named by the standard default
  // "syncFolder" and this computer's key in "<container>/Sync/key".
  static std::shared_ptr<platform::CloudDatabase> folderDatabase(
      const std::shared_ptr<platform::UserDefaults>& defaults);
  static std::filesystem::path keyFile();

  // "Production": this desktop has no development store of its own.
  static const std::string& containerEnvironment();
  // "iCloudKnownConnections." followed by the environment.
  static const std::string& knownIDsKey();
  // "iCloudHeldBackConnections." followed by the environment: the ids of heldBack().
  static const std::string& heldBackKey();

  // Published state; read and written on the main queue.
  bool enabled() const;
  // Stores the setting, empties the known-ids list when turned off, and restarts the
  // periodic passes (a pass runs at once when turned on).
  void setEnabled(bool enabled);
  bool syncing() const;
  std::optional<platform::Date> lastSynced() const;
  std::optional<std::string> failure() const;
  int skipped() const;
  // Connections gone from the store that this computer still has and did not delete: when a
  // pass finds more than one gone at once (a stale or partial copy of the Sync folder, say),
  // it deletes none and lists them here, with a notice, until the user removes or keeps
  // each. One that waits here is never deleted unasked; it leaves the list by itself when
  // its record is back. A single connection gone, with none waiting, is deleted as before.
  std::vector<Connection> heldBack() const;
  // The notice's text for `count` connections waiting there.
  static std::string heldBackText(std::size_t count);

  // The user's word on a connection of heldBack(); nothing for an id not listed. Blocking;
  // call from a worker. Remove deletes it on this computer, with its drive's local data.
  // Keep leaves it here and uploads it again in a pass run at once.
  void removeHeldBack(const std::string& id);
  void keepHeldBack(const std::string& id);

  // Observers run on the main queue after published state changed.
  int subscribe(std::function<void()> observer);
  void unsubscribe(int token);

  // Cancels the periodic passes and, when enabled, starts them again: one at once, then one
  // `passInterval` seconds after each pass ends.
  virtual void start();
  // One pass, repeated once when asked for again meanwhile. Blocks; call from a worker.
  // Every outcome is reported through the published state.
  virtual void syncNow();

  // The steps of a pass, public for the tests.
  struct Fetched {
    std::vector<platform::CloudRecord> records;
    // Records the store holds but cannot read: they count as present, never as deleted.
    std::set<std::string> unreadable;
    // Of those, records in a format the store no longer trusts: this computer seals them
    // again from its own copy when it has one.
    std::set<std::string> previousFormat;
    // Records the store reports deleted: a zone that holds only these was emptied by
    // deletions, which must carry, and is no zone that was never written to.
    std::set<std::string> deleted;
  };
  Fetched fetchAll();
  void merge(const Fetched& fetched);
  // False when the record cannot be applied by this version (a field missing, an id or
  // backend that cannot be one of ours, a configuration that is not an object of strings).
  bool applyRecord(const platform::CloudRecord& record);
  bool fillRecord(platform::CloudRecord& record, const Connection& connection);
  bool isSyncable(const Connection& connection);

 protected:
  CloudSync(std::shared_ptr<CloudSyncOwner> owner, Options options);

 private:
  std::map<std::string, std::string> configuration(const std::string& id);
  std::optional<Connection> takeHeldBack(const std::string& id);
  std::size_t heldBackCount() const;
  void postHeldBackNotice(std::size_t count);
  void publish(const std::function<void()>& change);
  void stopTimer();

  std::shared_ptr<CloudSyncOwner> owner_;
  std::shared_ptr<platform::CloudDatabase> database_;
  std::shared_ptr<platform::UserDefaults> defaults_;
  std::shared_ptr<platform::Clock> clock_;
  std::shared_ptr<platform::UserNotificationCenter> notices_;

  // Main-queue state.
  bool enabled_ = false;
  bool syncing_ = false;
  std::optional<platform::Date> lastSynced_;
  std::optional<std::string> failure_;
  int skipped_ = 0;
  bool syncAgain_ = false;
  // How often sync was switched off: a pass writes its known list only when this has not
  // changed since it read the list.
  std::uint64_t switchedOff_ = 0;
  std::vector<Connection> heldBack_;
  std::set<std::string> heldIDs_;  // stored under heldBackKey()
  std::set<std::string> keeping_;  // kept by the user, until a pass has uploaded them
  std::map<int, std::function<void()>> observers_;
  int nextObserver_ = 0;
  std::shared_ptr<platform::Task<void>> timer_;
};

class AppModel;
// The model's sync, with the record store for real use; passes wait on `clock`.
std::shared_ptr<CloudSync> makeCloudSync(std::weak_ptr<AppModel> model,
                                         std::shared_ptr<platform::UserDefaults> defaults,
                                         std::shared_ptr<platform::Clock> clock);

}  // namespace tarnwick
