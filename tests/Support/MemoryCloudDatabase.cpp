#include "Support/MemoryCloudDatabase.h"

namespace tarnwick::platform {

void MemoryCloudDatabase::put(const CloudRecord& record) {
  std::lock_guard lock(mutex_);
  zones_.insert(record.recordID().zoneName);
  auto stored = record;
  stored.clearChangedKeys();
  records_[record.recordID().zoneName][record.recordID().recordName] = stored;
}

std::optional<CloudRecord> MemoryCloudDatabase::get(const std::string& zoneName,
                                                    const std::string& recordName) const {
  std::lock_guard lock(mutex_);
  auto zone = records_.find(zoneName);
  if (zone == records_.end()) return std::nullopt;
  auto found = zone->second.find(recordName);
  if (found == zone->second.end()) return std::nullopt;
  return found->second;
}

std::vector<std::string> MemoryCloudDatabase::recordNames(const std::string& zoneName) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  if (auto zone = records_.find(zoneName); zone != records_.end())
    for (const auto& [name, record] : zone->second) names.push_back(name);
  return names;
}

void MemoryCloudDatabase::removeRecord(const std::string& zoneName, const std::string& recordName) {
  std::lock_guard lock(mutex_);
  records_[zoneName].erase(recordName);
}

CloudAccountStatus MemoryCloudDatabase::accountStatus() {
  std::lock_guard lock(mutex_);
  if (accountStatusError) throw *accountStatusError;
  return status;
}

void MemoryCloudDatabase::saveZone(const std::string& zoneName) {
  std::lock_guard lock(mutex_);
  ++zoneSaves;
  if (zoneSaveError) throw *zoneSaveError;
  zones_.insert(zoneName);
}

CloudZoneChanges MemoryCloudDatabase::recordZoneChanges(const std::string& zoneName,
                                                        const std::optional<std::string>& token) {
  std::lock_guard lock(mutex_);
  if (!zones_.count(zoneName)) throw CloudError(CloudError::zoneNotFound, "Zone not found");
  CloudZoneChanges changes;
  const auto& zone = records_[zoneName];
  auto it = token ? zone.upper_bound(*token) : zone.begin();
  for (; it != zone.end(); ++it) {
    if (changes.modifications.size() == pageSize) {
      changes.moreComing = true;
      break;
    }
    CloudFetchedRecord fetched{it->second.recordID(), std::nullopt, nullptr};
    if (unreadable.count(it->first))
      fetched.error = std::make_exception_ptr(
          CloudError(CloudError::unreadableRecord, "Record " + it->first + " can't be read"));
    else
      fetched.record = it->second;
    changes.modifications.push_back(std::move(fetched));
    changes.changeToken = it->first;
  }
  return changes;
}

CloudModifyResults MemoryCloudDatabase::modifyRecords(const std::vector<CloudRecord>& saving,
                                                      const std::vector<CloudRecordID>& deleting,
                                                      SavePolicy policy, bool) {
  std::lock_guard lock(mutex_);
  ++modifyCalls;
  lastPolicy = policy;
  lastSaved = saving;
  lastDeleted = deleting;
  if (modifyError) throw *modifyError;
  CloudModifyResults results;
  for (const auto& record : saving) {
    const auto& id = record.recordID();
    if (failingSaves.count(id.recordName)) {
      results.saveResults.emplace_back(
          id, std::make_exception_ptr(CloudError(CloudError::internalError, "Save failed")));
      continue;
    }
    auto& slot = records_[id.zoneName][id.recordName];
    CloudRecord merged = policy == SavePolicy::changedKeys && !slot.recordType().empty()
                             ? slot
                             : CloudRecord(record.recordType(), id);
    for (const auto& [key, value] : record.fields())
      if (policy != SavePolicy::changedKeys || record.changedKeys().count(key))
        merged.set(key, value);
    for (const auto& [key, value] : record.encryptedValues())
      if (policy != SavePolicy::changedKeys || record.changedKeys().count(key))
        merged.setEncrypted(key, value);
    merged.clearChangedKeys();
    slot = merged;
    results.saveResults.emplace_back(id, nullptr);
  }
  for (const auto& id : deleting) {
    if (failingDeletes.count(id.recordName)) {
      results.deleteResults.emplace_back(
          id, std::make_exception_ptr(CloudError(CloudError::internalError, "Delete failed")));
      continue;
    }
    records_[id.zoneName].erase(id.recordName);
    results.deleteResults.emplace_back(id, nullptr);
  }
  return results;
}

}  // namespace tarnwick::platform
