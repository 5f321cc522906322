#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "App/Model/CloudSync.h"
#include "Platform/CloudSync/Crypto.h"
#include "Platform/CloudSync/FolderCloudDatabase.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/MainQueue.h"
#include "Shared/RcloneDaemon.h"
#include "Support/MemoryCloudDatabase.h"
#include "Support/PlatformRecordingDoubles.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using namespace tarnwick::platform;
using tarnwick::testing::readText;
using tarnwick::testing::TemporaryDirectory;
using tarnwick::testing::writeTextFile;

namespace {

constexpr double baseTime = 1'700'000'000;

// The process's main queue, run on a thread of its own so the test thread can act as the
// worker a pass runs on.
struct MainQueueThread {
  std::thread thread{[] { MainQueue::shared().run(); }};
  MainQueueThread() {
    // Wait until the queue runs.
    std::promise<void> running;
    MainQueue::shared().post([&] { running.set_value(); });
    running.get_future().wait();
  }
  ~MainQueueThread() {
    MainQueue::shared().stop();
    thread.join();
  }
};

// One computer: an engine with its own configuration, defaults and connection list.
class Machine : public CloudSyncOwner {
 public:
  TemporaryDirectory container;
  std::shared_ptr<RcloneDaemon> engine;
  std::vector<Connection> list;
  std::map<std::string, BackendInfo> catalogue;
  std::vector<std::string> imported;
  std::vector<std::string> deleted;
  std::function<void()> onConnections;

  explicit Machine(const std::string& rcloneConf = "") {
    writeTextFile(container.path() / "rclone.conf", rcloneConf);
    RcloneDaemon::Options options;
    options.container = container.path();
    engine = RcloneDaemon::create(options);
    auto reply = engine->call("config/providers", JSON::object(), 60);
    for (const auto& provider : reply["providers"]) {
      BackendInfo info(provider);
      catalogue.emplace(info.name, info);
    }
  }
  ~Machine() override { engine.reset(); }

  std::vector<Connection> connections() const override {
    EXPECT_TRUE(MainQueue::shared().isMainThread());
    if (onConnections) onConnections();
    return list;
  }
  std::map<std::string, BackendInfo> backends() const override { return catalogue; }
  RcloneDaemon& daemon() override { return *engine; }
  void importFromCloud(const Connection& connection,
                       const std::map<std::string, std::string>& configuration) override {
    engine->call("config/create",
                 JSON{{"name", connection.id},
                      {"type", connection.backend},
                      {"parameters", configuration},
                      {"opt", {{"nonInteractive", true}, {"noObscure", true}}}},
                 60);
    imported.push_back(connection.id);
    MainQueue::shared().sync([&] {
      auto found = std::find_if(list.begin(), list.end(),
                                [&](const Connection& c) { return c.id == connection.id; });
      if (found == list.end()) {
        list.push_back(connection);
      } else {
        auto kept = *found;
        *found = connection;
        found->mounted = kept.mounted;
        found->publicURLs = kept.publicURLs;
      }
    });
  }
  void deleteConnection(const Connection& connection) override {
    deleted.push_back(connection.id);
    engine->call("config/delete", JSON{{"name", connection.id}}, 60);
    MainQueue::shared().sync(
        [&] { std::erase_if(list, [&](const Connection& c) { return c.id == connection.id; }); });
  }

  // Adds a WebDAV connection with its engine remote.
  void add(const std::string& id, double modified, const std::string& extra = "") {
    engine->call("config/create",
                 JSON{{"name", id},
                      {"type", "webdav"},
                      {"parameters", {{"url", "http://127.0.0.1:9/" + id}, {"vendor", "other"}}},
                      {"opt", {{"nonInteractive", true}}}},
                 60);
    Connection connection;
    connection.id = id;
    connection.displayName = "Files " + id;
    connection.presetID = "webdav";
    connection.backend = "webdav";
    connection.createdAt = Date{baseTime};
    connection.modifiedAt = Date{modified};
    list.push_back(connection);
  }
  std::vector<std::string> ids() const {
    return MainQueue::shared().sync([&] {
      std::vector<std::string> result;
      for (const auto& c : list) result.push_back(c.id);
      std::sort(result.begin(), result.end());
      return result;
    });
  }
};

CloudRecord record(const std::string& id, double modified, JSON config,
                   const std::string& backend = "webdav") {
  CloudRecord r(CloudSync::recordType, CloudRecordID{id, CloudSync::zoneName});
  r.set("displayName", "Files " + id);
  r.set("presetID", backend);
  r.set("backend", backend);
  r.set("rootPath", "");
  r.set("createdAt", Date{baseTime});
  r.set("modifiedAt", Date{modified});
  r.setEncrypted("config", config.dump());
  return r;
}

JSON webdav(const std::string& id) {
  return JSON{{"url", "http://127.0.0.1:9/" + id}, {"vendor", "other"}};
}

std::shared_ptr<UserDefaults> defaultsIn(const std::filesystem::path& folder, bool enabled) {
  auto defaults = std::make_shared<UserDefaults>(folder / "defaults.json");
  defaults->set("iCloudSync", enabled);
  return defaults;
}

std::vector<std::string> known(UserDefaults& defaults) {
  auto list = defaults.stringArray(CloudSync::knownIDsKey()).value_or(std::vector<std::string>{});
  std::sort(list.begin(), list.end());
  return list;
}

std::vector<std::string> names(const std::vector<CloudRecord>& records) {
  std::vector<std::string> result;
  for (const auto& r : records) result.push_back(r.recordID().recordName);
  std::sort(result.begin(), result.end());
  return result;
}

}  // namespace

// Every row of the merge's decision table in one pass.
TEST(CloudSync, OnePassAppliesUploadsAndDeletesByTheDecisionTable) {
  MainQueueThread mainQueue;
  auto machine = std::make_shared<Machine>(
      "[tk00000000c8]\ntype = drive\ntoken = {\"access_token\":\"x\"}\n"
      "[tk00000000c9]\ntype = drive\ntoken = {\"access_token\":\"y\"}\n");
  machine->add("tk00000000c1", baseTime + 10);  // the record is newer
  machine->add("tk00000000c2", baseTime + 11);  // this computer is newer
  machine->add("tk00000000c3", baseTime + 10);  // equal at whole seconds
  machine->add("tk00000000c6", baseTime);       // known, gone from the store
  machine->add("tk00000000c7", baseTime);       // new here
  machine->add("tk00000000d2", baseTime);       // its record cannot be read
  for (const auto* id : {"tk00000000c8", "tk00000000c9"}) {
    Connection signIn;
    signIn.id = id;
    signIn.backend = "drive";
    signIn.presetID = "drive";
    signIn.createdAt = Date{baseTime};
    machine->list.push_back(signIn);
  }

  auto store = std::make_shared<MemoryCloudDatabase>();
  store->saveZone(CloudSync::zoneName);
  store->put(record("tk00000000c1", baseTime + 11, webdav("c1-new")));
  store->put(record("tk00000000c2", baseTime + 10, webdav("c2-old")));
  store->put(record("tk00000000c3", baseTime + 10.4, webdav("c3")));
  store->put(record("tk00000000a4", baseTime, webdav("a4")));   // deleted here
  store->put(record("tk0000000a13", baseTime, webdav("a13")));  // deleted here
  store->put(record("tk00000000a5", baseTime, webdav("a5")));   // new to this computer
  store->put(record("tk00000000b0", baseTime, webdav("b0"), "local"));
  store->put(record("tk00000000b1", baseTime,
                    JSON{{"url", "http://127.0.0.1:9/"},
                         {"bearer_token_command", "touch /tmp/owned"},
                         {"not_an_option", "x"}}));
  store->put(record("not-an-id", baseTime, webdav("bad")));
  store->put(record("tk00000000d2", baseTime, webdav("d2")));
  store->unreadable.insert("tk00000000d2");

  TemporaryDirectory home;
  auto defaults = defaultsIn(home.path(), true);
  defaults->set(CloudSync::knownIDsKey(),
                JSON::array({"tk00000000a4", "tk0000000a13", "tk00000000c6", "tk00000000c9",
                             "tk00000000d2"}));
  auto sync = CloudSync::make(machine, {store, defaults, std::make_shared<TestClock>()});
  sync->syncNow();

  EXPECT_EQ(MainQueue::shared().sync([&] { return sync->failure(); }), std::nullopt);
  std::sort(machine->imported.begin(), machine->imported.end());
  EXPECT_EQ(machine->imported,
            (std::vector<std::string>{"tk00000000a5", "tk00000000b1", "tk00000000c1"}));
  std::sort(machine->deleted.begin(), machine->deleted.end());
  EXPECT_EQ(machine->deleted, (std::vector<std::string>{"tk00000000c6"}));

  // One request: the newer local connection and the new one saved with changed keys only,
  // both records deleted here removed.
  EXPECT_EQ(store->modifyCalls, 1);
  EXPECT_EQ(store->lastPolicy, CloudDatabase::SavePolicy::changedKeys);
  EXPECT_EQ(names(store->lastSaved), (std::vector<std::string>{"tk00000000c2", "tk00000000c7"}));
  EXPECT_EQ(store->lastDeleted.size(), 2u);
  EXPECT_FALSE(store->get(CloudSync::zoneName, "tk00000000a4"));
  EXPECT_EQ(JSON::parse(*store->get(CloudSync::zoneName, "tk00000000c2")->encrypted("config")),
            webdav("tk00000000c2"));
  // Records this version cannot apply stay in the store.
  EXPECT_TRUE(store->get(CloudSync::zoneName, "tk00000000b0"));
  EXPECT_TRUE(store->get(CloudSync::zoneName, "not-an-id"));

  // The imported record kept only the engine's own options, and never a command.
  auto config = machine->engine->call("config/get", JSON{{"name", "tk00000000b1"}}, 60);
  EXPECT_FALSE(config.contains("bearer_token_command"));
  EXPECT_FALSE(config.contains("not_an_option"));
  EXPECT_EQ(config["url"], "http://127.0.0.1:9/");

  // Skipped: two sign-in connections, a "local" record, a bad id, an unreadable record.
  EXPECT_EQ(MainQueue::shared().sync([&] { return sync->skipped(); }), 5);
  EXPECT_EQ(known(*defaults), (std::vector<std::string>{
                                  "tk00000000a5", "tk00000000b1", "tk00000000c1", "tk00000000c2",
                                  "tk00000000c3", "tk00000000c7", "tk00000000d2"}));
  EXPECT_EQ(machine->ids(),
            (std::vector<std::string>{"tk00000000a5", "tk00000000b1", "tk00000000c1",
                                      "tk00000000c2", "tk00000000c3", "tk00000000c7",
                                      "tk00000000c8", "tk00000000c9", "tk00000000d2"}));
}

TEST(CloudSync, PassOutcomesAndRepeats) {
  MainQueueThread mainQueue;
  auto machine = std::make_shared<Machine>();
  machine->add("tk0000000001", baseTime);
  TemporaryDirectory home;
  auto defaults = defaultsIn(home.path(), false);
  auto store = std::make_shared<MemoryCloudDatabase>();
  auto clock = std::make_shared<TestClock>();
  auto sync = CloudSync::make(machine, {store, defaults, clock});
  auto read = [&](auto getter) { return MainQueue::shared().sync([&] { return getter(); }); };

  // Off: nothing happens.
  sync->syncNow();
  EXPECT_EQ(store->zoneSaves, 0);

  defaults->set("iCloudSync", true);
  sync = CloudSync::make(machine, {store, defaults, clock});
  store->status = CloudAccountStatus::noAccount;
  sync->syncNow();
  EXPECT_EQ(read([&] { return sync->failure(); }),
            "Choose a Sync folder and enter its passphrase in Settings to sync connections.");
  EXPECT_FALSE(read([&] { return sync->syncing(); }));
  EXPECT_EQ(store->zoneSaves, 0);
  // The folder is away (a share that isn't mounted): it is not to be chosen again.
  store->status = CloudAccountStatus::temporarilyUnavailable;
  sync->syncNow();
  EXPECT_EQ(read([&] { return sync->failure(); }),
            "The Sync folder isn't available right now (on a disk or share that isn't "
            "connected, say). Connect it, or choose the Sync folder again in Settings.");
  EXPECT_EQ(store->zoneSaves, 0);

  store->status = CloudAccountStatus::available;
  store->zoneSaveError = CloudError(CloudError::networkUnavailable, "The store is offline.");
  sync->syncNow();
  EXPECT_EQ(read([&] { return sync->failure(); }), "The store is offline.");
  EXPECT_FALSE(read([&] { return sync->lastSynced(); }));

  // A failed save of a new connection fails the pass and leaves the known list as it was.
  store->zoneSaveError.reset();
  store->failingSaves.insert("tk0000000001");
  defaults->set(CloudSync::knownIDsKey(), JSON::array({"tk00000000ff"}));
  sync->syncNow();
  EXPECT_EQ(read([&] { return sync->failure(); }), "Save failed");
  EXPECT_EQ(known(*defaults), std::vector<std::string>{"tk00000000ff"});

  // A request during a pass gives exactly one more pass.
  store->failingSaves.clear();
  int requests = 0;
  machine->onConnections = [&] {
    if (requests++ > 0) return;
    for (int i = 0; i < 3; ++i) sync->syncNow();
  };
  int savesBefore = store->zoneSaves;
  sync->syncNow();
  EXPECT_EQ(store->zoneSaves - savesBefore, 2);
  EXPECT_EQ(read([&] { return sync->lastSynced(); }), clock->now());
  EXPECT_EQ(read([&] { return sync->failure(); }), std::nullopt);
  EXPECT_EQ(known(*defaults), std::vector<std::string>{"tk0000000001"});
  machine->onConnections = nullptr;

  // An empty store deletes nothing, whatever the known list says; turning sync off empties
  // the list.
  store->removeRecord(CloudSync::zoneName, "tk0000000001");
  sync->syncNow();
  EXPECT_EQ(machine->ids(), std::vector<std::string>{"tk0000000001"});
  EXPECT_TRUE(store->get(CloudSync::zoneName, "tk0000000001"));
  MainQueue::shared().sync([&] { sync->setEnabled(false); });
  EXPECT_TRUE(known(*defaults).empty());
  EXPECT_FALSE(defaults->boolean("iCloudSync"));
}

// Sync switched off while a pass runs: the pass must not leave a known list behind, or a
// deletion made while sync is off would spread when it is switched on again.
TEST(CloudSync, APassEndingAfterSyncWasSwitchedOffWritesNoKnownList) {
  MainQueueThread mainQueue;
  auto machine = std::make_shared<Machine>();
  machine->add("tk0000000001", baseTime);
  TemporaryDirectory home;
  auto defaults = defaultsIn(home.path(), true);
  auto store = std::make_shared<MemoryCloudDatabase>();
  auto sync = CloudSync::make(machine, {store, defaults, std::make_shared<TestClock>()});
  bool switched = false;
  machine->onConnections = [&] {
    if (!std::exchange(switched, true)) sync->setEnabled(false);
  };
  sync->syncNow();
  machine->onConnections = nullptr;
  ASSERT_TRUE(switched);
  EXPECT_FALSE(defaults->boolean("iCloudSync"));
  EXPECT_TRUE(known(*defaults).empty());
}

namespace {

// Sleeps until cancelled, recording each sleep, so the periodic task makes one pass and waits.
class WaitingClock : public TestClock {
 public:
  void sleep(Seconds duration, std::stop_token stop) const override {
    {
      std::lock_guard lock(mutex_);
      recorded_.push_back(duration.count());
    }
    changed_.notify_all();
    std::mutex wait;
    std::unique_lock lock(wait);
    std::condition_variable_any().wait(lock, stop, [] { return false; });
    throw CancellationError();
  }
  std::vector<double> waitForSleeps(size_t count) const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, tarnwick::testing::patience(),
                      [&] { return recorded_.size() >= count; });
    return recorded_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::vector<double> recorded_;
};

}  // namespace

// Two computers sharing one Sync folder, each with its own engine, defaults and list.
TEST(CloudSync, TwoComputersShareAdditionsAndDeletionsThroughOneFolder) {
  MainQueueThread mainQueue;
  TemporaryDirectory folder;
  auto one = std::make_shared<Machine>();
  auto two = std::make_shared<Machine>();
  FolderCloudDatabase::setUp(folder.path(), "shared secret", one->container.path() / "key");
  FolderCloudDatabase::setUp(folder.path(), "shared secret", two->container.path() / "key");
  auto clockTwo = std::make_shared<WaitingClock>();
  auto syncOf = [&](std::shared_ptr<Machine> machine, std::shared_ptr<Clock> clock) {
    return CloudSync::make(machine, {std::make_shared<FolderCloudDatabase>(
                                         folder.path(), machine->container.path() / "key"),
                                     defaultsIn(machine->container.path(), true), clock});
  };
  auto syncOne = syncOf(one, std::make_shared<TestClock>());
  auto syncTwo = syncOf(two, clockTwo);
  auto failure = [](auto& sync) {
    return MainQueue::shared().sync([&] { return sync->failure(); });
  };

  one->add("tk0000000001", baseTime);
  one->add("tk0000000002", baseTime);
  one->add("tk0000000003", baseTime);
  syncOne->syncNow();
  syncTwo->syncNow();
  EXPECT_EQ(failure(syncOne), std::nullopt);
  EXPECT_EQ(failure(syncTwo), std::nullopt);
  EXPECT_EQ(two->ids(), one->ids());
  EXPECT_EQ(two->engine->call("config/get", JSON{{"name", "tk0000000002"}}, 60)["url"],
            "http://127.0.0.1:9/tk0000000002");

  // A change on the second computer (its clock ahead) reaches the first.
  MainQueue::shared().sync([&] {
    two->list[0].displayName = "Renamed";
    two->list[0].modifiedAt = Date{baseTime + 3600};
  });
  syncTwo->syncNow();
  syncOne->syncNow();
  EXPECT_EQ(MainQueue::shared().sync([&] { return one->list[0].displayName; }), "Renamed");
  // Unchanged after that: nothing is imported again.
  one->imported.clear();
  syncOne->syncNow();
  EXPECT_TRUE(one->imported.empty());

  // Two deletions in one pass: the store follows; the other computer asks its user first.
  one->deleteConnection(one->list[1]);
  one->deleteConnection(one->list[1]);
  syncOne->syncNow();
  syncTwo->syncNow();
  EXPECT_EQ(one->ids(), std::vector<std::string>{"tk0000000001"});
  EXPECT_EQ(two->ids().size(), 3u);
  EXPECT_EQ(MainQueue::shared().sync([&] { return syncTwo->heldBack().size(); }), 2u);
  syncTwo->removeHeldBack("tk0000000002");
  syncTwo->removeHeldBack("tk0000000003");
  EXPECT_EQ(two->ids(), std::vector<std::string>{"tk0000000001"});

  // Off and on again: nothing is deleted on either side.
  MainQueue::shared().sync([&] { syncTwo->setEnabled(false); });
  one->add("tk0000000004", baseTime);
  syncOne->syncNow();
  // Turning it on passes at once.
  MainQueue::shared().sync([&] { syncTwo->setEnabled(true); });
  clockTwo->waitForSleeps(1);
  EXPECT_EQ(two->ids(), (std::vector<std::string>{"tk0000000001", "tk0000000004"}));
  EXPECT_EQ(one->ids(), (std::vector<std::string>{"tk0000000001", "tk0000000004"}));
}

// A stale or partial copy of the Sync folder lacks several connections at once: none of
// them is deleted here until the user says so; a single one goes as before.
TEST(CloudSync, SeveralConnectionsGoneAtOnceWaitForTheUsersWord) {
  MainQueueThread mainQueue;
  auto machine = std::make_shared<Machine>();
  for (const auto* id : {"tk0000000001", "tk0000000002", "tk0000000003", "tk0000000004"})
    machine->add(id, baseTime);
  TemporaryDirectory home;
  auto defaults = defaultsIn(home.path(), true);
  auto store = std::make_shared<MemoryCloudDatabase>();
  auto notices = std::make_shared<RecordingUserNotificationCenter>();
  auto sync = CloudSync::make(machine, {store, defaults, std::make_shared<TestClock>(), notices});
  auto held = [&] {
    return MainQueue::shared().sync([&] {
      std::vector<std::string> ids;
      for (const auto& connection : sync->heldBack()) ids.push_back(connection.id);
      return ids;
    });
  };
  sync->syncNow();
  ASSERT_EQ(names(store->lastSaved).size(), 4u);

  // Three gone at once: all stay, listed for the user, who hears of it once.
  for (const auto* id : {"tk0000000002", "tk0000000003", "tk0000000004"})
    store->removeRecord(CloudSync::zoneName, id);
  sync->syncNow();
  sync->syncNow();
  EXPECT_TRUE(machine->deleted.empty());
  EXPECT_EQ(held(), (std::vector<std::string>{"tk0000000002", "tk0000000003", "tk0000000004"}));
  ASSERT_EQ(notices->notices().size(), 1u);
  EXPECT_EQ(notices->notices()[0].identifier, "sync-held-back");

  // Keep: uploaded again. Remove: deleted here. One left waiting is never deleted unasked.
  sync->keepHeldBack("tk0000000002");
  EXPECT_TRUE(store->get(CloudSync::zoneName, "tk0000000002"));
  sync->removeHeldBack("tk0000000003");
  EXPECT_EQ(machine->deleted, std::vector<std::string>{"tk0000000003"});
  sync->syncNow();
  EXPECT_EQ(held(), std::vector<std::string>{"tk0000000004"});
  EXPECT_EQ(machine->ids(),
            (std::vector<std::string>{"tk0000000001", "tk0000000002", "tk0000000004"}));

  // Back in the folder: nothing waits any more. A single one gone goes as before.
  store->put(record("tk0000000004", baseTime, webdav("tk0000000004")));
  store->removeRecord(CloudSync::zoneName, "tk0000000001");
  sync->syncNow();
  EXPECT_TRUE(held().empty());
  EXPECT_EQ(machine->deleted, (std::vector<std::string>{"tk0000000003", "tk0000000001"}));
  EXPECT_EQ(notices->notices().size(), 1u);
}

// Records of the previous format never bound their fields to their sealed values: they are
// not read but sealed again from this computer's own copy; one it doesn't have stays as it is
// for a computer that has it.
TEST(CloudSync, RecordsOfThePreviousFormatAreSealedAgainFromThisComputersCopy) {
  MainQueueThread mainQueue;
  TemporaryDirectory folder;
  std::string salt = "sixteen byte sal";
  auto key = scryptKey("short", salt, 1u << 15);
  writeTextFile(folder.path() / FolderCloudDatabase::storeFileName,
                JSON{{"format", 1},
                     {"salt", base64Encoded(salt)},
                     {"check", base64Encoded(aesGCMSeal(key, "tarnwick sync", "check"))}}
                    .dump());
  for (const auto* id : {"tk0000000001", "tk0000000002"}) {
    // Fields changed by someone without the key: the previous format can't tell.
    JSON file{{"recordType", CloudSync::recordType},
              {"fields",
               {{"displayName", {{"string", "Changed"}}},
                {"presetID", {{"string", "ftp"}}},
                {"backend", {{"string", "ftp"}}},
                {"rootPath", {{"string", ""}}},
                {"createdAt", {{"date", "2023-11-14T22:13:20Z"}}},
                {"modifiedAt", {{"date", "2030-01-01T00:00:00Z"}}}}},
              {"encrypted",
               {{"config", base64Encoded(aesGCMSeal(
                               key, webdav(id).dump(),
                               std::string(CloudSync::zoneName) + "/" + id + "/config"))}}}};
    writeTextFile(folder.path() / CloudSync::zoneName / (std::string(id) + ".json"), file.dump());
  }
  auto machine = std::make_shared<Machine>();
  machine->add("tk0000000001", baseTime);
  auto keyFile = machine->container.path() / "key";
  FolderCloudDatabase::setUp(folder.path(), "short", keyFile);
  auto database = std::make_shared<FolderCloudDatabase>(folder.path(), keyFile);
  auto sync = CloudSync::make(machine, {database, defaultsIn(machine->container.path(), true),
                                        std::make_shared<TestClock>()});
  sync->syncNow();

  EXPECT_EQ(MainQueue::shared().sync([&] { return sync->failure(); }), std::nullopt);
  EXPECT_TRUE(machine->imported.empty());
  EXPECT_EQ(MainQueue::shared().sync([&] { return sync->skipped(); }), 1);
  auto changes = database->recordZoneChanges(CloudSync::zoneName, std::nullopt);
  ASSERT_EQ(changes.modifications.size(), 2u);
  ASSERT_TRUE(changes.modifications[0].record);
  EXPECT_EQ(changes.modifications[0].record->string("displayName"), "Files tk0000000001");
  EXPECT_EQ(changes.modifications[0].record->string("backend"), "webdav");
  EXPECT_EQ(JSON::parse(*changes.modifications[0].record->encrypted("config")),
            webdav("tk0000000001"));
  EXPECT_FALSE(changes.modifications[1].record);
  EXPECT_EQ(machine->ids(), std::vector<std::string>{"tk0000000001"});
}

// A folder never written to deletes nothing; one emptied by deletions carries them.
TEST(CloudSync, ADeletionThatEmptiesTheSyncFolderSticks) {
  MainQueueThread mainQueue;
  TemporaryDirectory folder;
  auto one = std::make_shared<Machine>();
  auto two = std::make_shared<Machine>();
  FolderCloudDatabase::setUp(folder.path(), "shared secret", one->container.path() / "key");
  FolderCloudDatabase::setUp(folder.path(), "shared secret", two->container.path() / "key");
  auto syncOf = [&](std::shared_ptr<Machine> machine) {
    return CloudSync::make(
        machine,
        {std::make_shared<FolderCloudDatabase>(folder.path(), machine->container.path() / "key"),
         defaultsIn(machine->container.path(), true), std::make_shared<TestClock>()});
  };
  auto syncOne = syncOf(one);
  auto syncTwo = syncOf(two);

  // A known list left from elsewhere does not make a fresh folder a deletion.
  one->add("tk0000000001", baseTime);
  defaultsIn(one->container.path(), true)
      ->set(CloudSync::knownIDsKey(), JSON::array({"tk0000000001"}));
  syncOne->syncNow();
  syncTwo->syncNow();
  EXPECT_EQ(one->ids(), std::vector<std::string>{"tk0000000001"});
  EXPECT_EQ(two->ids(), std::vector<std::string>{"tk0000000001"});

  // The last connection deleted on one computer goes on the other, and stays gone.
  one->deleteConnection(one->list[0]);
  syncOne->syncNow();
  syncTwo->syncNow();
  syncOne->syncNow();
  EXPECT_EQ(MainQueue::shared().sync([&] { return syncTwo->failure(); }), std::nullopt);
  EXPECT_TRUE(two->ids().empty());
  EXPECT_TRUE(one->ids().empty());
  EXPECT_FALSE(std::filesystem::exists(folder.path() / CloudSync::zoneName / "tk0000000001.json"));
}

// A connection saved again after its deletion keeps its record beside the mark. Damaged in
// the folder, that record can't be read: it is no deletion, so the connection stays here,
// in the engine, and in the folder for every other computer.
TEST(CloudSync, ADamagedRecordBesideAnOlderDeletionMarkDeletesNothing) {
  MainQueueThread mainQueue;
  TemporaryDirectory folder;
  auto machine = std::make_shared<Machine>();
  auto keyFile = machine->container.path() / "key";
  FolderCloudDatabase::setUp(folder.path(), "shared secret", keyFile);
  auto sync = CloudSync::make(
      machine, {std::make_shared<FolderCloudDatabase>(folder.path(), keyFile),
                defaultsIn(machine->container.path(), true), std::make_shared<TestClock>()});
  machine->add("tk0000000001", baseTime);
  sync->syncNow();
  auto file = folder.path() / CloudSync::zoneName / "tk0000000001.json";
  auto savedAt = parseISO8601(*stringMember(*parseJSON(readText(file)), "savedAt"));
  ASSERT_TRUE(savedAt);
  writeTextFile(file.parent_path() / "tk0000000001.deleted",
                formatISO8601(*savedAt + -60.0) + "\n");
  sync->syncNow();
  ASSERT_EQ(machine->ids(), std::vector<std::string>{"tk0000000001"});  // saved after the mark

  std::filesystem::resize_file(file, 300);
  sync->syncNow();
  sync->syncNow();
  EXPECT_EQ(MainQueue::shared().sync([&] { return sync->failure(); }), std::nullopt);
  EXPECT_EQ(machine->ids(), std::vector<std::string>{"tk0000000001"});
  EXPECT_TRUE(machine->deleted.empty());
  EXPECT_EQ(machine->engine->call("config/get", JSON{{"name", "tk0000000001"}}, 60)["url"],
            JSON("http://127.0.0.1:9/tk0000000001"));
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(MainQueue::shared().sync([&] { return sync->skipped(); }), 1);
}

TEST(CloudSync, TurningOnPassesAtOnceThenWaitsAndTurningOffStopsThePasses) {
  MainQueueThread mainQueue;
  auto machine = std::make_shared<Machine>();
  TemporaryDirectory home;
  auto store = std::make_shared<MemoryCloudDatabase>();
  auto clock = std::make_shared<WaitingClock>();
  auto sync = CloudSync::make(machine, {store, defaultsIn(home.path(), false), clock});
  MainQueue::shared().sync([&] { sync->setEnabled(true); });
  EXPECT_EQ(clock->waitForSleeps(1), std::vector<double>{CloudSync::passInterval});
  EXPECT_EQ(store->zoneSaves, 1);
  MainQueue::shared().sync([&] { sync->setEnabled(false); });
  sync.reset();
  EXPECT_EQ(store->zoneSaves, 1);
  EXPECT_EQ(clock->waitForSleeps(1).size(), 1u);
}
