#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/CloudSync/CloudDatabase.h"

namespace tarnwick::platform {

// A record store in memory for tests, with the faults a real store can show. Dates are kept
// as given (with their fractions), as a server that keeps milliseconds would.
class MemoryCloudDatabase : public CloudDatabase {
 public:
  CloudAccountStatus status = CloudAccountStatus::available;
  // Thrown by the calls named, when set.
  std::optional<CloudError> accountStatusError;
  std::optional<CloudError> zoneSaveError;
  std::optional<CloudError> modifyError;
  // Per record name: a failed save, a failed delete, a record that cannot be read.
  std::set<std::string> failingSaves;
  std::set<std::string> failingDeletes;
  std::set<std::string> unreadable;
  std::size_t pageSize = 1000;

  // What the store received.
  int modifyCalls = 0;
  int zoneSaves = 0;
  std::optional<SavePolicy> lastPolicy;
  std::vector<CloudRecord> lastSaved;
  std::vector<CloudRecordID> lastDeleted;

  // Puts a record straight into the store (as another machine would have).
  void put(const CloudRecord& record);
  std::optional<CloudRecord> get(const std::string& zoneName, const std::string& recordName) const;
  std::vector<std::string> recordNames(const std::string& zoneName) const;
  void removeRecord(const std::string& zoneName, const std::string& recordName);

  CloudAccountStatus accountStatus() override;
  void saveZone(const std::string& zoneName) override;
  CloudZoneChanges recordZoneChanges(const std::string& zoneName,
                                     const std::optional<std::string>& token) override;
  CloudModifyResults modifyRecords(const std::vector<CloudRecord>& saving,
                                   const std::vector<CloudRecordID>& deleting, SavePolicy policy,
                                   bool atomically) override;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> zones_;
  std::map<std::string, std::map<std::string, CloudRecord>> records_;
};

}  // namespace tarnwick::platform
