#pragma once

#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/Error.h"

namespace tarnwick::platform {

// The user's private store of records shared between their machines: the calls the sync of
// connection definitions makes, nothing more. On this desktop the real store is a folder
// that the user's own sync tool keeps in step (FolderCloudDatabase).

enum class CloudAccountStatus {
  couldNotDetermine,
  available,
  restricted,
  noAccount,
  temporarilyUnavailable
};

// A failure of the store, for the whole request or for one record.
class CloudError : public Error {
 public:
  enum Code : int {
    internalError = 1,
    networkUnavailable = 3,
    notAuthenticated = 9,
    unknownItem = 11,
    zoneNotFound = 26,
    unreadableRecord = 1000,  // a record the store holds but cannot read or decrypt
    previousFormat = 1001,    // a record written in a format this store no longer trusts
  };
  CloudError(int code, std::string description) : Error(std::move(description)), code_(code) {}
  int code() const noexcept { return code_; }

 private:
  int code_;
};

struct CloudRecordID {
  std::string recordName;
  std::string zoneName;
  auto operator<=>(const CloudRecordID&) const = default;
};

// Raw bytes as a record value, told apart from a string.
struct CloudBytes {
  std::string data;
  bool operator==(const CloudBytes&) const = default;
};

// One record: plain fields (strings, dates, bytes) and encrypted byte values. Setting a
// field or an encrypted value marks its key as changed, which the changed-keys save policy
// writes and nothing else.
class CloudRecord {
 public:
  using Value = std::variant<std::string, Date, CloudBytes>;

  CloudRecord() = default;
  CloudRecord(std::string recordType, CloudRecordID recordID)
      : recordType_(std::move(recordType)), recordID_(std::move(recordID)) {}

  const std::string& recordType() const { return recordType_; }
  const CloudRecordID& recordID() const { return recordID_; }

  void set(const std::string& key, Value value);
  const Value* field(const std::string& key) const;
  std::optional<std::string> string(const std::string& key) const;
  std::optional<Date> date(const std::string& key) const;

  void setEncrypted(const std::string& key, std::string bytes);
  std::optional<std::string> encrypted(const std::string& key) const;

  const std::map<std::string, Value>& fields() const { return fields_; }
  const std::map<std::string, std::string>& encryptedValues() const { return encrypted_; }
  const std::set<std::string>& changedKeys() const { return changed_; }
  // As the store hands a record out: nothing changed yet.
  void clearChangedKeys() { changed_.clear(); }

 private:
  std::string recordType_;
  CloudRecordID recordID_;
  std::map<std::string, Value> fields_;
  std::map<std::string, std::string> encrypted_;
  std::set<std::string> changed_;
};

// One modified record in a batch of zone changes: the record, or why it could not be read.
struct CloudFetchedRecord {
  CloudRecordID recordID;
  std::optional<CloudRecord> record;
  std::exception_ptr error;
};

struct CloudZoneChanges {
  std::vector<CloudFetchedRecord> modifications;
  std::vector<CloudRecordID> deletions;
  std::string changeToken;
  bool moreComing = false;
};

// One result per saved or deleted record: an error, or none for success.
struct CloudModifyResults {
  std::vector<std::pair<CloudRecordID, std::exception_ptr>> saveResults;
  std::vector<std::pair<CloudRecordID, std::exception_ptr>> deleteResults;
};

class CloudDatabase {
 public:
  enum class SavePolicy { ifServerRecordUnchanged, changedKeys, allKeys };

  virtual ~CloudDatabase() = default;

  // Throws CloudError when the status cannot be learnt.
  virtual CloudAccountStatus accountStatus() = 0;
  // Makes the zone when it is missing; throws CloudError.
  virtual void saveZone(const std::string& zoneName) = 0;
  // The records changed since `token` (every record when there is none), a batch at a time.
  virtual CloudZoneChanges recordZoneChanges(const std::string& zoneName,
                                             const std::optional<std::string>& token) = 0;
  // Saves and deletes records. Throws CloudError when the request as a whole fails; with
  // `atomically` false each record succeeds or fails on its own, as its result says.
  virtual CloudModifyResults modifyRecords(const std::vector<CloudRecord>& saving,
                                           const std::vector<CloudRecordID>& deleting,
                                           SavePolicy policy, bool atomically) = 0;
};

}  // namespace tarnwick::platform
