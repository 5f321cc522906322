#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>

#include "Platform/CloudSync/Crypto.h"
#include "Platform/CloudSync/FolderCloudDatabase.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using namespace tarnwick::platform;
using tarnwick::testing::readText;
using tarnwick::testing::TemporaryDirectory;
using tarnwick::testing::writeTextFile;

namespace {

constexpr const char* zone = "Connections";

CloudRecord makeRecord(const std::string& name, const std::string& secret) {
  CloudRecord record("Connection", CloudRecordID{name, zone});
  record.set("displayName", "Files of " + name);
  record.set("createdAt", Date{1'700'000'000});
  record.set("blob", CloudBytes{std::string("\x00\x01\xff", 3)});
  record.setEncrypted("config", secret);
  return record;
}

int errorCode(std::exception_ptr error) {
  if (!error) return 0;
  try {
    std::rethrow_exception(error);
  } catch (const CloudError& e) {
    return e.code();
  } catch (...) {
    return -1;
  }
}

// A Sync folder as the previous version set it up: scrypt at N = 2^15, no format of its own.
// Returns the key.
std::string previousStore(const std::filesystem::path& folder, const std::string& passphrase) {
  std::string salt = "sixteen byte sal";
  auto key = scryptKey(passphrase, salt, 1u << 15);
  JSON store{{"format", 1},
             {"salt", base64Encoded(salt)},
             {"check", base64Encoded(aesGCMSeal(key, "tarnwick sync", "check"))}};
  writeTextFile(folder / "tarnwick-sync.json", store.dump(2));
  return key;
}

// A record as the previous version wrote it: its sealed value bound to its place only.
void writePreviousRecord(const std::filesystem::path& folder, const std::string& key,
                         const std::string& name, const std::string& secret) {
  JSON record{{"recordType", "Connection"},
              {"fields", {{"displayName", {{"string", "Files of " + name}}}}},
              {"encrypted",
               {{"config", base64Encoded(aesGCMSeal(
                               key, secret, std::string(zone) + "/" + name + "/config"))}}}};
  writeTextFile(folder / zone / (name + ".json"), record.dump(2));
}

struct Store {
  TemporaryDirectory folder;
  TemporaryDirectory machine;
  std::filesystem::path keyFile() const { return machine.path() / "key"; }
  FolderCloudDatabase database() const { return FolderCloudDatabase(folder.path(), keyFile()); }
};

}  // namespace

TEST(FolderCloudDatabase, AccountNeedsAFolderSetUpWithTheSamePassphrase) {
  Store store;
  EXPECT_EQ(FolderCloudDatabase(std::nullopt, store.keyFile()).accountStatus(),
            CloudAccountStatus::noAccount);
  EXPECT_EQ(FolderCloudDatabase(store.folder.path() / "gone", store.keyFile()).accountStatus(),
            CloudAccountStatus::temporarilyUnavailable);
  EXPECT_EQ(store.database().accountStatus(), CloudAccountStatus::noAccount);
  EXPECT_THROW(FolderCloudDatabase::setUp(store.folder.path(), "", store.keyFile()), Error);

  FolderCloudDatabase::setUp(store.folder.path(), "correct horse", store.keyFile());
  EXPECT_EQ(store.database().accountStatus(), CloudAccountStatus::available);
  struct stat info {};
  ASSERT_EQ(stat(store.keyFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A second machine: the wrong passphrase is refused and leaves it without an account.
  TemporaryDirectory other;
  auto otherKey = other.path() / "key";
  EXPECT_THROW(FolderCloudDatabase::setUp(store.folder.path(), "wrong horse", otherKey), Error);
  EXPECT_EQ(FolderCloudDatabase(store.folder.path(), otherKey).accountStatus(),
            CloudAccountStatus::noAccount);
  FolderCloudDatabase::setUp(store.folder.path(), "correct horse", otherKey);
  EXPECT_EQ(FolderCloudDatabase(store.folder.path(), otherKey).accountStatus(),
            CloudAccountStatus::available);
}

// A Sync folder on a share that isn't mounted leaves its empty mount point behind: this
// computer, set up with it, is told the folder is away, not asked to choose one.
TEST(FolderCloudDatabase, AFolderThatIsAwayIsUnavailableNotUnchosen) {
  Store store;
  FolderCloudDatabase::setUp(store.folder.path(), "correct horse", store.keyFile());
  auto mounted = store.machine.path() / "share";
  std::filesystem::rename(store.folder.path(), mounted);
  std::filesystem::create_directory(store.folder.path());
  EXPECT_EQ(store.database().accountStatus(), CloudAccountStatus::temporarilyUnavailable);
  std::filesystem::remove(store.folder.path());
  EXPECT_EQ(store.database().accountStatus(), CloudAccountStatus::temporarilyUnavailable);

  std::filesystem::rename(mounted, store.folder.path());
  EXPECT_EQ(store.database().accountStatus(), CloudAccountStatus::available);
  // A computer never set up with it still has a folder to choose.
  TemporaryDirectory other;
  EXPECT_EQ(FolderCloudDatabase(other.path(), store.keyFile() / "none").accountStatus(),
            CloudAccountStatus::noAccount);
}

TEST(FolderCloudDatabase, RecordsRoundTripEncryptedPagedAndWithChangedKeysOnly) {
  Store store;
  FolderCloudDatabase::setUp(store.folder.path(), "pass phrase 1", store.keyFile());
  auto database = store.database();
  database.setPageSize(2);
  database.saveZone(zone);
  auto results = database.modifyRecords(
      {makeRecord("tk0000000001", "secret-one"), makeRecord("tk0000000002", "secret-two"),
       makeRecord("tk0000000003", "secret-three")},
      {}, CloudDatabase::SavePolicy::allKeys, false);
  for (const auto& [id, error] : results.saveResults) EXPECT_FALSE(error) << id.recordName;

  // The secret is not in the file in the clear.
  auto bytes = readFile(store.folder.path() / zone / "tk0000000001.json");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->find("secret-one"), std::string::npos);

  auto first = database.recordZoneChanges(zone, std::nullopt);
  ASSERT_EQ(first.modifications.size(), 2u);
  EXPECT_TRUE(first.moreComing);
  auto second = database.recordZoneChanges(zone, first.changeToken);
  ASSERT_EQ(second.modifications.size(), 1u);
  EXPECT_FALSE(second.moreComing);
  const auto& record = *second.modifications[0].record;
  EXPECT_EQ(record.recordID().recordName, "tk0000000003");
  EXPECT_EQ(record.encrypted("config"), "secret-three");
  EXPECT_EQ(record.string("displayName"), "Files of tk0000000003");
  EXPECT_EQ(record.date("createdAt"), Date{1'700'000'000});
  EXPECT_EQ(std::get<CloudBytes>(*record.field("blob")).data, std::string("\x00\x01\xff", 3));
  EXPECT_TRUE(record.changedKeys().empty());

  // Only the changed key is written; the rest of the stored record stays.
  CloudRecord change("Connection", CloudRecordID{"tk0000000003", zone});
  change.set("displayName", "Renamed");
  database.modifyRecords({change}, {CloudRecordID{"tk0000000002", zone}},
                         CloudDatabase::SavePolicy::changedKeys, false);
  auto all = database.recordZoneChanges(zone, first.changeToken);
  ASSERT_EQ(all.modifications.size(), 1u);
  EXPECT_EQ(all.modifications[0].record->string("displayName"), "Renamed");
  EXPECT_EQ(all.modifications[0].record->encrypted("config"), "secret-three");
  EXPECT_FALSE(std::filesystem::exists(store.folder.path() / zone / "tk0000000002.json"));

  // A deleted record is reported as deleted, with the first batch, until it is saved again.
  auto afterDeletion = database.recordZoneChanges(zone, std::nullopt);
  EXPECT_EQ(afterDeletion.deletions, (std::vector<CloudRecordID>{{"tk0000000002", zone}}));
  EXPECT_TRUE(database.recordZoneChanges(zone, afterDeletion.changeToken).deletions.empty());
  database.modifyRecords({makeRecord("tk0000000002", "back")}, {},
                         CloudDatabase::SavePolicy::allKeys, false);
  EXPECT_TRUE(database.recordZoneChanges(zone, std::nullopt).deletions.empty());
}

// This machine's key, as setUp keeps it.
std::string machineKey(const std::filesystem::path& keyFile) {
  auto text = *readFile(keyFile);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return *base64Decoded(text);
}

// A record sealed as a computer with the key writes it, saved at `savedAt` by that computer's
// clock: format 3 binds the time, format 2 (the previous version) did not.
// `fields` replaces the usual display name.
void writeSealedRecord(const std::filesystem::path& folder, const std::string& key,
                       const std::string& name, int format, Date savedAt,
                       std::optional<JSON> storedFields = std::nullopt) {
  JSON fields = storedFields.value_or(JSON{{"displayName", {{"string", "Files of " + name}}}});
  JSON bound{{"format", format},           {"zone", zone},    {"record", name},
             {"recordType", "Connection"}, {"key", "config"}, {"fields", fields}};
  if (format >= 3) bound["savedAt"] = formatISO8601(savedAt);
  JSON record{{"format", format},
              {"savedAt", formatISO8601(savedAt)},
              {"recordType", "Connection"},
              {"fields", fields},
              {"encrypted", {{"config", base64Encoded(aesGCMSeal(key, "secret", bound.dump()))}}}};
  writeTextFile(folder / zone / (name + ".json"), record.dump(2));
}

// A sync tool that brings back an earlier copy of a deleted record (restored, or from a
// computer that was away) brings no connection back. Only a save time sealed with the record
// and later than the deletion keeps it: a save in the same second as the deletion or the
// unsealed time of the previous format loses to the deletion. A record that can't be read
// (damaged, or its time changed without the key) is neither read nor a deletion, whatever
// mark lies beside it: it stays in the folder, as a record that can't be read does without
// one.
TEST(FolderCloudDatabase, ARecordNotNewerThanItsDeletionMarkIsDeleted) {
  Store store;
  FolderCloudDatabase::setUp(store.folder.path(), "pass phrase 1", store.keyFile());
  auto database = store.database();
  database.saveZone(zone);
  auto key = machineKey(store.keyFile());
  auto folder = store.folder.path() / zone;
  const auto now = Date{std::floor(Date::now().secondsSince1970)};
  auto mark = [&](const std::string& name, Date date) {
    writeTextFile(folder / (name + ".deleted"), formatISO8601(date) + "\n");
  };
  enum Outcome { deletion, read, unreadable };
  enum Damage { none, timeEditedByHand, cutShort };
  struct Case {
    const char* what;
    int format;
    double savedAfterMark;  // seconds; negative when saved before the deletion
    Damage damage;
    Outcome outcome;
  } cases[] = {
      {"saved an hour before its deletion", 3, -3600, none, deletion},
      {"saved an hour after its deletion", 3, 3600, none, read},
      {"saved in the same second as its deletion", 3, 0, none, deletion},
      {"its time moved past the deletion by hand", 3, -3600, timeEditedByHand, unreadable},
      {"the previous format, dated after the deletion", 2, 3600, none, deletion},
      {"saved a minute after its deletion, then cut short", 3, 60, cutShort, unreadable},
      {"saved an hour before its deletion, then cut short", 3, -3600, cutShort, unreadable},
  };
  std::vector<CloudRecordID> deleted;
  std::map<std::string, Outcome> expected;
  int number = 0;
  for (const auto& c : cases) {
    auto name = "tk000000000" + std::to_string(++number);
    auto file = folder / (name + ".json");
    writeSealedRecord(store.folder.path(), key, name, c.format, now + c.savedAfterMark);
    if (c.damage == timeEditedByHand) {
      auto json = *parseJSON(*readFile(file));
      json["savedAt"] = formatISO8601(now + 3600);
      writeTextFile(file, json.dump(2));
    } else if (c.damage == cutShort) {
      std::filesystem::resize_file(file, std::filesystem::file_size(file) / 2);
    }
    mark(name, now);
    if (c.outcome == deletion)
      deleted.push_back({name, zone});
    else
      expected[name] = c.outcome;
  }

  auto changes = database.recordZoneChanges(zone, std::nullopt);
  EXPECT_EQ(changes.deletions, deleted);
  std::map<std::string, Outcome> reported;
  for (const auto& fetched : changes.modifications) {
    const auto& name = fetched.recordID.recordName;
    reported[name] = fetched.record ? read : unreadable;
    if (fetched.record) {
      EXPECT_EQ(fetched.record->encrypted("config"), "secret") << name;
    } else {
      EXPECT_EQ(errorCode(fetched.error), CloudError::unreadableRecord) << name;
    }
  }
  EXPECT_EQ(reported, expected);
  for (const auto& id : deleted)
    EXPECT_FALSE(std::filesystem::exists(folder / (id.recordName + ".json"))) << id.recordName;
  for (const auto& [name, outcome] : expected)
    EXPECT_TRUE(std::filesystem::exists(folder / (name + ".json"))) << name;

  // Without a deletion mark, a record of the previous format is read as before.
  writeSealedRecord(store.folder.path(), key, "tk0000000009", 2, now);
  changes = database.recordZoneChanges(zone, "tk0000000008");
  ASSERT_EQ(changes.modifications.size(), 1u);
  ASSERT_TRUE(changes.modifications[0].record);
  EXPECT_EQ(changes.modifications[0].record->encrypted("config"), "secret");
}

// A computer whose clock runs an hour ahead saved a record; another deletes it. The mark is
// dated no earlier than the save it deletes, so that copy, brought back, is deleted again;
// a save made after the deletion is not.
TEST(FolderCloudDatabase, ADeletionOutdatesASaveFromAClockThatRunsAhead) {
  Store store;
  FolderCloudDatabase::setUp(store.folder.path(), "pass phrase 1", store.keyFile());
  auto database = store.database();
  database.saveZone(zone);
  auto key = machineKey(store.keyFile());
  auto folder = store.folder.path() / zone;
  const CloudRecordID id{"tk0000000001", zone};
  writeSealedRecord(store.folder.path(), key, id.recordName, 3, Date::now() + 3600);
  auto ahead = *readFile(folder / "tk0000000001.json");

  auto results = database.modifyRecords({}, {id}, CloudDatabase::SavePolicy::allKeys, false);
  ASSERT_FALSE(results.deleteResults.at(0).second);
  writeTextFile(folder / "tk0000000001.json", ahead);
  auto changes = database.recordZoneChanges(zone, std::nullopt);
  EXPECT_EQ(changes.deletions, std::vector<CloudRecordID>{id});
  EXPECT_TRUE(changes.modifications.empty());

  // A later save from that computer, an hour and a minute ahead, still counts.
  writeSealedRecord(store.folder.path(), key, id.recordName, 3, Date::now() + 3660);
  changes = database.recordZoneChanges(zone, std::nullopt);
  EXPECT_TRUE(changes.deletions.empty());
  ASSERT_EQ(changes.modifications.size(), 1u);
  EXPECT_TRUE(changes.modifications[0].record);
}

TEST(FolderCloudDatabase, DamagedTamperedOrMovedRecordsFailAloneAndNamesStayInTheFolder) {
  Store store;
  FolderCloudDatabase::setUp(store.folder.path(), "pass phrase 1", store.keyFile());
  auto database = store.database();
  database.saveZone(zone);
  database.modifyRecords({makeRecord("tk0000000001", "one"), makeRecord("tk0000000002", "two"),
                          makeRecord("tk0000000003", "three"), makeRecord("tk0000000004", "four")},
                         {}, CloudDatabase::SavePolicy::allKeys, false);
  auto folder = store.folder.path() / zone;
  // One byte of a sealed value changed; a sealed value moved to another record; a file that
  // is not JSON; a sync tool's copy beside a record.
  auto tampered = *readFile(folder / "tk0000000001.json");
  auto at = tampered.find("\"config\": \"") + 12;
  tampered[at] = tampered[at] == 'A' ? 'B' : 'A';
  writeTextFile(folder / "tk0000000001.json", tampered);
  auto two = parseJSON(*readFile(folder / "tk0000000002.json"));
  auto three = parseJSON(*readFile(folder / "tk0000000003.json"));
  (*three)["encrypted"]["config"] = (*two)["encrypted"]["config"];
  writeTextFile(folder / "tk0000000003.json", three->dump());
  writeTextFile(folder / "tk0000000004.json", "{not json");
  writeTextFile(folder / "tk0000000002 (1).json", "{}");

  auto changes = database.recordZoneChanges(zone, std::nullopt);
  ASSERT_EQ(changes.modifications.size(), 4u);
  EXPECT_EQ(errorCode(changes.modifications[0].error), CloudError::unreadableRecord);
  EXPECT_EQ(changes.modifications[1].record->encrypted("config"), "two");
  EXPECT_EQ(errorCode(changes.modifications[2].error), CloudError::unreadableRecord);
  EXPECT_EQ(errorCode(changes.modifications[3].error), CloudError::unreadableRecord);

  auto results =
      database.modifyRecords({makeRecord("../escape", "x")}, {CloudRecordID{"tk0000000009", zone}},
                             CloudDatabase::SavePolicy::allKeys, false);
  EXPECT_TRUE(results.saveResults[0].second);
  EXPECT_FALSE(results.deleteResults[0].second);  // already gone counts as deleted
  EXPECT_FALSE(std::filesystem::exists(store.folder.path() / "escape.json"));
}

// Anyone who can write the folder can leave a file of any size or nesting there. One larger
// or deeper than a record can be is unreadable, found so before anything recurses through it
// or reads it whole; the records beside it come through.
TEST(FolderCloudDatabase, RecordsTooLargeOrTooDeepAreUnreadableAndTheRestComeThrough) {
  Store store;
  FolderCloudDatabase::setUp(store.folder.path(), "pass phrase 1", store.keyFile());
  auto database = store.database();
  database.saveZone(zone);
  auto key = machineKey(store.keyFile());
  auto folder = store.folder.path() / zone;
  const auto now = Date::now();
  constexpr auto largest = FolderCloudDatabase::largestRecord;
  constexpr auto deepest = FolderCloudDatabase::deepestRecord;

  // A record nests three deep (the record, its fields, a value); `depth` adds arrays below.
  auto sealedAtDepth = [&](const std::string& name, std::size_t depth) {
    JSON pad = JSON::array();
    for (std::size_t level = 4; level < depth; ++level) pad = JSON::array({pad});
    writeSealedRecord(store.folder.path(), key, name, 3, now,
                      JSON{{"displayName", {{"string", "x"}, {"pad", pad}}}});
  };
  auto rawAtDepth = [&](const std::string& name, std::size_t depth) {
    writeTextFile(folder / (name + ".json"),
                  R"({"format":3,"recordType":"Connection","savedAt":"2026-12-17T23:50:00Z",)"
                  R"("fields":{"displayName":{"string":"x","pad":)" +
                      std::string(depth - 3, '[') + std::string(depth - 3, ']') + "}}}");
  };
  auto sealedOfSize = [&](const std::string& name, std::uintmax_t size) {
    writeSealedRecord(store.folder.path(), key, name, 3, now);
    auto text = readText(folder / (name + ".json"));
    text.resize(size, ' ');
    writeTextFile(folder / (name + ".json"), text);
  };
  auto sparse = [&](const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, off_t(1) << 30), 0);
    ::close(fd);
  };
  struct Case {
    const char* what;
    std::function<void(const std::string&)> write;
    bool readable;
  } cases[] = {
      {"nested a million deep (2 MB)", [&](auto& name) { rawAtDepth(name, 1'000'003); }, false},
      {"nested half a million deep, within the size",
       [&](auto& name) { rawAtDepth(name, 500'003); }, false},
      {"nested one deeper than a record may", [&](auto& name) { sealedAtDepth(name, deepest + 1); },
       false},
      {"nested as deep as a record may", [&](auto& name) { sealedAtDepth(name, deepest); }, true},
      {"brackets and escaped quotes inside strings",
       [&](auto& name) {
         std::string text;
         for (int i = 0; i < 1000; ++i) text += "[{\\\"[{";
         writeSealedRecord(store.folder.path(), key, name, 3, now,
                           JSON{{"displayName", {{"string", text}}}});
       },
       true},
      {"one byte larger than a record may be", [&](auto& name) { sealedOfSize(name, largest + 1); },
       false},
      {"as large as a record may be", [&](auto& name) { sealedOfSize(name, largest); }, true},
      {"a sparse file of 1 GiB", [&](auto& name) { sparse(folder / (name + ".json")); }, false},
      {"a record beside a sparse deletion mark of 1 GiB",
       [&](auto& name) {
         writeSealedRecord(store.folder.path(), key, name, 3, now);
         sparse(folder / (name + ".deleted"));
       },
       true},
  };
  std::map<std::string, const Case*> named;
  for (const auto& c : cases) {
    auto name = "tk00000000" + std::to_string(10 + named.size());
    c.write(name);
    named[name] = &c;
  }

  auto changes = database.recordZoneChanges(zone, std::nullopt);
  EXPECT_TRUE(changes.deletions.empty());
  ASSERT_EQ(changes.modifications.size(), named.size());
  for (const auto& fetched : changes.modifications) {
    const auto& c = *named.at(fetched.recordID.recordName);
    SCOPED_TRACE(c.what);
    if (c.readable) {
      ASSERT_TRUE(fetched.record);
      EXPECT_EQ(fetched.record->encrypted("config"), "secret");
    } else {
      EXPECT_FALSE(fetched.record);
      EXPECT_EQ(errorCode(fetched.error), CloudError::unreadableRecord);
      EXPECT_TRUE(std::filesystem::exists(folder / (fetched.recordID.recordName + ".json")));
    }
  }
}

// Someone who can write the folder but lacks the passphrase changes plain fields: swaps the
// backend, so a sealed SFTP password would go out as FTP, or dates the record ahead beside an
// old sealed value. Every field and the time it was saved are bound to the sealed value, so
// the record reads as changed.
TEST(FolderCloudDatabase, ARecordChangedWithoutTheKeyIsUnreadable) {
  Store store;
  FolderCloudDatabase::setUp(store.folder.path(), "pass phrase 1", store.keyFile());
  auto database = store.database();
  database.saveZone(zone);
  auto record = makeRecord("tk0000000001", "password");
  record.set("backend", "sftp");
  record.set("modifiedAt", Date{1'700'000'000});
  database.modifyRecords({record}, {}, CloudDatabase::SavePolicy::allKeys, false);
  auto file = store.folder.path() / zone / "tk0000000001.json";
  const auto original = *parseJSON(*readFile(file));
  struct Case {
    const char* change;
    std::function<void(JSON&)> apply;
  } cases[] = {
      {"none", [](JSON&) {}},
      {"backend", [](JSON& json) { json["fields"]["backend"]["string"] = "ftp"; }},
      {"modifiedAt",
       [](JSON& json) { json["fields"]["modifiedAt"]["date"] = "2030-01-01T00:00:00Z"; }},
      {"a field removed", [](JSON& json) { json["fields"].erase("blob"); }},
      {"a field added",
       [](JSON& json) {
         json["fields"]["rootPath"] = {{"string", "/"}};
       }},
      {"record type", [](JSON& json) { json["recordType"] = "Other"; }},
      {"time saved", [](JSON& json) { json["savedAt"] = "2030-01-01T00:00:00Z"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    auto changed = original;
    c.apply(changed);
    writeTextFile(file, changed.dump(2));
    auto changes = database.recordZoneChanges(zone, std::nullopt);
    ASSERT_EQ(changes.modifications.size(), 1u);
    if (std::string(c.change) == "none") {
      ASSERT_TRUE(changes.modifications[0].record);
      EXPECT_EQ(changes.modifications[0].record->encrypted("config"), "password");
    } else {
      EXPECT_FALSE(changes.modifications[0].record);
      EXPECT_EQ(errorCode(changes.modifications[0].error), CloudError::unreadableRecord);
    }
  }

  // A change of some keys only binds the new fields, and keeps what it doesn't change.
  writeTextFile(file, original.dump(2));
  CloudRecord change("Connection", CloudRecordID{"tk0000000001", zone});
  change.set("displayName", "Renamed");
  database.modifyRecords({change}, {}, CloudDatabase::SavePolicy::changedKeys, false);
  auto changes = database.recordZoneChanges(zone, std::nullopt);
  ASSERT_TRUE(changes.modifications[0].record);
  EXPECT_EQ(changes.modifications[0].record->string("displayName"), "Renamed");
  EXPECT_EQ(changes.modifications[0].record->string("backend"), "sftp");
  EXPECT_EQ(changes.modifications[0].record->encrypted("config"), "password");
}

// A new Sync folder takes a passphrase of 12 characters or more and a costlier key; a folder
// set up by the previous version keeps its passphrase and its cost. Records in the previous
// format are not taken on trust: their fields were never bound to their sealed values.
TEST(FolderCloudDatabase, NewFoldersAskMoreAndPreviousRecordsAreNotTrusted) {
  Store store;
  for (const char* shortOne : {"eleven char", "zwölf zeich"}) {  // 11 characters each
    EXPECT_THROW(FolderCloudDatabase::setUp(store.folder.path(), shortOne, store.keyFile()), Error);
    EXPECT_FALSE(std::filesystem::exists(store.folder.path() / "tarnwick-sync.json"));
  }
  FolderCloudDatabase::setUp(store.folder.path(), "twelve chars", store.keyFile());
  auto stored = parseJSON(*readFile(store.folder.path() / "tarnwick-sync.json"));
  EXPECT_EQ((*stored)["scryptN"], 1 << 17);
  EXPECT_EQ(store.database().accountStatus(), CloudAccountStatus::available);

  Store previous;
  auto key = previousStore(previous.folder.path(), "short");
  FolderCloudDatabase::setUp(previous.folder.path(), "short", previous.keyFile());
  auto database = previous.database();
  EXPECT_EQ(database.accountStatus(), CloudAccountStatus::available);
  database.saveZone(zone);
  writePreviousRecord(previous.folder.path(), key, "tk0000000001", "secret");
  auto changes = database.recordZoneChanges(zone, std::nullopt);
  ASSERT_EQ(changes.modifications.size(), 1u);
  EXPECT_EQ(errorCode(changes.modifications[0].error), CloudError::previousFormat);

  // Saved again, it is in the current format.
  database.modifyRecords({makeRecord("tk0000000001", "sealed again")}, {},
                         CloudDatabase::SavePolicy::changedKeys, false);
  changes = database.recordZoneChanges(zone, std::nullopt);
  ASSERT_TRUE(changes.modifications[0].record);
  EXPECT_EQ(changes.modifications[0].record->encrypted("config"), "sealed again");
}
