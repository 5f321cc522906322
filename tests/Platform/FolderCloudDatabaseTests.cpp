/*
 * Tests a cloud database that is kept as JSON files in an ordinary folder, with some fields
 * encrypted under a passphrase. A folder must first be set up with the passphrase, which leaves a
 * key file on the machine; a zone is saved next, and then records can be written and read back in
 * batches by change token. The tests follow the account states, a full round trip with paging and
 * deletions, and the handling of files changed behind the database's back. Errors in single
 * records are returned beside the results and don't fail the whole call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Platform/Files.h"
#include "Platform/FolderCloudDatabase.h"
#include "Platform/JSON.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using namespace tarnwick::platform;
using tarnwick::testing::TemporaryDirectory;
using tarnwick::testing::writeTextFile;

namespace {

constexpr const char* zone = "Connections";

CloudRecord makeRecord(const std::string& name, const std::string& secret) {
  CloudRecord record("Connection", CloudRecordID{name, zone});
  record.set("displayName", "Files of " + name);
  record.set("createdAt", Date{1'700'000'000});
  // The length is passed because the data starts with a zero byte; without it the string would end
  // up empty.
  record.set("blob", CloudBytes{std::string("\x00\x01\xff", 3)});
  record.setEncrypted("config", secret);
  return record;
}

// The pointer must not be null, since std::rethrow_exception requires an exception. An error that
// isn't a CloudError gives -1, so it can't pass for an expected code.
int errorCode(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const CloudError& e) {
    return e.code();
  } catch (...) {
    return -1;
  }
}

// Two separate directories play the shared folder and the local machine, so the key file lies
// outside the folder that holds the records. database() makes a new object on each call, so
// account state has to come from disk.
struct Store {
  TemporaryDirectory folder;
  TemporaryDirectory machine;
  std::filesystem::path keyFile() const { return machine.path() / "key"; }
  FolderCloudDatabase database() const { return FolderCloudDatabase(folder.path(), keyFile()); }
};

}  // namespace

TEST(FolderCloudDatabase, AccountNeedsAFolderSetUpWithTheSamePassphrase) {
  Store store;
  // Three different states: no folder chosen, a chosen folder that is missing and may come back,
  // and an existing folder that was not set up. The first and the last count as no account.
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
  // The right passphrase still works after the refused attempt, so that attempt did not spoil the
  // folder's setup.
  FolderCloudDatabase::setUp(store.folder.path(), "correct horse", otherKey);
  EXPECT_EQ(FolderCloudDatabase(store.folder.path(), otherKey).accountStatus(),
            CloudAccountStatus::available);
}

TEST(FolderCloudDatabase, RecordsRoundTripEncryptedPagedAndWithChangedKeysOnly) {
  Store store;
  FolderCloudDatabase::setUp(store.folder.path(), "pass phrase", store.keyFile());
  auto database = store.database();
  // Three records with a page size of 2 make a batch of two with more to come, then a batch of
  // one.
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
  // A plain search of the file's bytes, which would find the secret if it had been stored as
  // ordinary text.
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
  // Values read from the store don't count as changes; otherwise saving a fetched record with
  // changedKeys would write all of its fields.
  EXPECT_TRUE(record.changedKeys().empty());

  // Only the changed key is written; the rest of the stored record stays.
  CloudRecord change("Connection", CloudRecordID{"tk0000000003", zone});
  // The record holds a single field, so the stored config would be lost if the save replaced the
  // whole file.
  change.set("displayName", "Renamed");
  database.modifyRecords({change}, {CloudRecordID{"tk0000000002", zone}},
                         CloudDatabase::SavePolicy::changedKeys, false);
  // Reading on from the first token skips tk0000000001 and finds tk0000000003 with its new name.
  // The removed tk0000000002 is not among the modifications.
  auto all = database.recordZoneChanges(zone, first.changeToken);
  ASSERT_EQ(all.modifications.size(), 1u);
  EXPECT_EQ(all.modifications[0].record->string("displayName"), "Renamed");
  EXPECT_EQ(all.modifications[0].record->encrypted("config"), "secret-three");
  EXPECT_FALSE(std::filesystem::exists(store.folder.path() / zone / "tk0000000002.json"));

  // A deleted record is reported as deleted, with the first batch, until it is saved again.
  auto afterDeletion = database.recordZoneChanges(zone, std::nullopt);
  EXPECT_EQ(afterDeletion.deletions, (std::vector<CloudRecordID>{{"tk0000000002", zone}}));
  // Once the token of the first batch is passed back, the deletion isn't repeated.
  EXPECT_TRUE(database.recordZoneChanges(zone, afterDeletion.changeToken).deletions.empty());
  database.modifyRecords({makeRecord("tk0000000002", "back")}, {},
                         CloudDatabase::SavePolicy::allKeys, false);
  EXPECT_TRUE(database.recordZoneChanges(zone, std::nullopt).deletions.empty());
}

TEST(FolderCloudDatabase, DamagedTamperedOrMovedRecordsFailAloneAndNamesStayInTheFolder) {
  Store store;
  FolderCloudDatabase::setUp(store.folder.path(), "pass phrase", store.keyFile());
  auto database = store.database();
  database.saveZone(zone);
  database.modifyRecords({makeRecord("tk0000000001", "one"), makeRecord("tk0000000002", "two"),
                          makeRecord("tk0000000003", "three"), makeRecord("tk0000000004", "four")},
                         {}, CloudDatabase::SavePolicy::allKeys, false);
  auto folder = store.folder.path() / zone;
  // One byte of a sealed value changed; a sealed value moved to another record; a file that
  // is not JSON; a sync tool's copy beside a record.
  auto tampered = *readFile(folder / "tk0000000001.json");
  // The search text is 11 characters long, so adding 12 lands on the second character of the
  // sealed value. This relies on the store writing one space after the colon.
  auto at = tampered.find("\"config\": \"") + 12;
  // Swapping one letter for another guarantees a change and keeps the file valid JSON, so the
  // failure must come from the sealed value itself.
  tampered[at] = tampered[at] == 'A' ? 'B' : 'A';
  writeTextFile(folder / "tk0000000001.json", tampered);
  // Both values were sealed with the same key, so record 3 can fail only if a sealed value is tied
  // to the record it was made for.
  auto two = parseJSON(*readFile(folder / "tk0000000002.json"));
  auto three = parseJSON(*readFile(folder / "tk0000000003.json"));
  (*three)["encrypted"]["config"] = (*two)["encrypted"]["config"];
  writeTextFile(folder / "tk0000000003.json", three->dump());
  writeTextFile(folder / "tk0000000004.json", "{not json");
  writeTextFile(folder / "tk0000000002 (1).json", "{}");

  auto changes = database.recordZoneChanges(zone, std::nullopt);
  // Five files lie in the zone but four entries come back: the copy named "(1)" is skipped. The
  // damaged records keep their places in name order, each with an error of its own, and record 2
  // is still readable.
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
