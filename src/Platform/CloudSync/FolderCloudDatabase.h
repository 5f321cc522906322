#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "Platform/CloudSync/CloudDatabase.h"

namespace tarnwick::platform {

// The store of records shared between the user's machines, kept in a folder that the user's
// own file-sync tool or network share keeps in step: one JSON file per record in a subfolder
// per zone, each written in one step by renaming a finished file over the old one.
//
// A deleted record leaves a mark, "<name>.deleted", that is reported among the zone's
// deletions, so a zone emptied by deletions can be told from one never written to.
//
// Encrypted values are sealed with AES-256-GCM under a key derived by scrypt from a
// passphrase the user enters once on each machine; the folder keeps only the salt, scrypt's
// cost and a check value, the machine keeps the derived key in a 0600 file. A new folder asks
// for a passphrase of at least 12 characters and derives its key at N = 2^17; a folder set up
// by the previous version keeps N = 2^15. Each sealed value is bound to its zone, record, key,
// record type, every plain field of its record and the time the record was saved (format 3),
// so a record changed by someone without the key cannot be read. Records of format 2 bound
// everything but the time: they are read, but their time counts for nothing against a
// deletion mark. Records of format 1 were bound to their place only; they are reported as
// CloudError::previousFormat, never read, and a save replaces them.
//
// A record beside its deletion mark stays only when its sealed time is later than the mark's,
// or when it can't be read at all (that is never taken for a deletion); a mark is never dated
// before the sealed time of the record it deletes.
//
// Without a folder or a key there is no account.
class FolderCloudDatabase : public CloudDatabase {
 public:
  // The file in the folder that holds the salt and the check value.
  static constexpr const char* storeFileName = "tarnwick-sync.json";
  static constexpr const char* deletionExtension = ".deleted";
  // A record is a few kilobytes: its plain fields and a sealed configuration. A file in the
  // folder larger than this, or nested deeper (counted as the JSON parser counts, a record
  // needing three levels), is no record of ours: it is unreadable, found so before it is
  // parsed, so no file can be read whole on every pass or make a copy recurse off the stack.
  static constexpr std::size_t largestRecord = std::size_t(1) << 20;
  static constexpr std::size_t deepestRecord = 8;
  // The fewest characters a new folder's passphrase may have; the settings say so up front.
  static constexpr std::size_t shortestPassphrase = 12;

  // `folder` is the folder the user chose, nothing when none is chosen; `keyFile` is where
  // this machine keeps the key.
  FolderCloudDatabase(std::optional<std::filesystem::path> folder, std::filesystem::path keyFile);

  // Makes `folder` ready for syncing with `passphrase` and keeps the key in `keyFile`. A
  // folder set up before keeps its salt, and the passphrase must be the one it was set up
  // with. Throws tarnwick::Error with a text for the user.
  static void setUp(const std::filesystem::path& folder, const std::string& passphrase,
                    const std::filesystem::path& keyFile);

  // How many records one batch of zone changes holds at most.
  void setPageSize(std::size_t size) { pageSize_ = size == 0 ? 1 : size; }

  CloudAccountStatus accountStatus() override;
  void saveZone(const std::string& zoneName) override;
  CloudZoneChanges recordZoneChanges(const std::string& zoneName,
                                     const std::optional<std::string>& token) override;
  CloudModifyResults modifyRecords(const std::vector<CloudRecord>& saving,
                                   const std::vector<CloudRecordID>& deleting, SavePolicy policy,
                                   bool atomically) override;

 private:
  // The key when the folder is set up and this machine's key opens its check value.
  std::optional<std::string> usableKey() const;
  std::string requireKey() const;
  std::filesystem::path zoneFolder(const std::string& zoneName) const;
  std::filesystem::path recordFile(const CloudRecordID& id) const;
  std::filesystem::path deletionFile(const CloudRecordID& id) const;
  std::optional<Date> deletionTime(const CloudRecordID& id) const;
  // `sealedSavedAt`, when given, receives the record's save time when a sealed value vouches
  // for it, and nothing otherwise.
  CloudRecord readRecord(const CloudRecordID& id, const std::string& key,
                         std::optional<Date>* sealedSavedAt = nullptr) const;
  // The save time of the stored record that its seal vouches for; nothing for a record that
  // is missing, unreadable or of the format that did not seal it.
  std::optional<Date> sealedSaveTime(const CloudRecordID& id, const std::string& key) const;
  void writeRecord(const CloudRecord& record, SavePolicy policy, const std::string& key) const;

  std::optional<std::filesystem::path> folder_;
  std::filesystem::path keyFile_;
  std::size_t pageSize_ = 200;
};

}  // namespace tarnwick::platform
