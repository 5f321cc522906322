#include "Platform/CloudSync/FolderCloudDatabase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <set>
#include <system_error>

#include "Platform/CloudSync/Crypto.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/LocalizedText.h"

namespace tarnwick::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* checkText = "tarnwick sync";
constexpr const char* checkContext = "check";

// Record and zone names become file names: letters, digits, ".", "_" and "-" only, never
// starting with a dot, so no name can reach outside its folder.
bool isSafeName(const std::string& name) {
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// A file of the Sync folder, read only as far as a record can be: nothing when it can't be
// read, and `tooLarge` set when it holds more. A huge or sparse file costs one look at its
// size, and one that grows meanwhile is read one byte past the limit; a fifo never blocks.
std::optional<std::string> readFolderFile(const fs::path& path, bool* tooLarge = nullptr) {
  constexpr std::size_t limit = FolderCloudDatabase::largestRecord;
  if (tooLarge) *tooLarge = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string contents;
  bool failed = false;
  if (static_cast<std::uintmax_t>(info.st_size) <= limit) {
    char buffer[65536];
    while (contents.size() <= limit) {
      ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, limit + 1 - contents.size()));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) failed = true;
      if (got <= 0) break;
      contents.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  if (failed) return std::nullopt;
  if (static_cast<std::uintmax_t>(info.st_size) > limit || contents.size() > limit) {
    if (tooLarge) *tooLarge = true;
    return std::nullopt;
  }
  return contents;
}

// Whether the text's arrays and objects nest deeper than `limit`, counted as the parser
// counts them. Strings are skipped whole, escapes included, so brackets inside them count for
// nothing. Exact for JSON; for anything else the parser fails on its own, without
// recursing.
bool nestsDeeperThan(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The record format whose sealed values are bound to every field of their record and to the
// time it was saved; and the one before, whose time was bound to nothing. Records of the one
// before are still read, but their time is not taken on trust.
constexpr int recordFormat = 3;
constexpr int unsealedTimeFormat = 2;

// scrypt's N: what the previous version used, what a new folder gets (about half a second
// of a desktop's time), and the most a store file may ask for (its memory grows with N).
constexpr std::uint64_t previousCost = std::uint64_t(1) << 15;
constexpr std::uint64_t newFolderCost = std::uint64_t(1) << 17;
constexpr std::uint64_t highestCost = std::uint64_t(1) << 18;

// What a sealed value is bound to: its place, every plain field of its record and, from the
// current format on, the time the record was saved, so that changing any of them without the
// key makes the record unreadable.
std::string binding(int format, const CloudRecordID& id, const std::string& recordType,
                    const std::string& key, const JSON& fields, const std::string& savedAt) {
  JSON bound{{"format", format},         {"zone", id.zoneName}, {"record", id.recordName},
             {"recordType", recordType}, {"key", key},          {"fields", fields}};
  if (format >= recordFormat) bound["savedAt"] = savedAt;
  return bound.dump();
}

// Characters as the user counts them: UTF-8 sequences, not bytes.
std::size_t characterCount(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

struct StoreFile {
  std::string salt;
  std::string check;
  std::uint64_t cost = previousCost;
};

std::optional<StoreFile> readStoreFile(const fs::path& folder) {
  auto bytes = readFolderFile(folder / FolderCloudDatabase::storeFileName);
  if (!bytes || nestsDeeperThan(*bytes, FolderCloudDatabase::deepestRecord)) return std::nullopt;
  auto json = parseJSON(*bytes);
  if (!json) return std::nullopt;
  auto salt = stringMember(*json, "salt");
  auto check = stringMember(*json, "check");
  if (!salt || !check) return std::nullopt;
  auto saltBytes = base64Decoded(*salt);
  auto checkBytes = base64Decoded(*check);
  if (!saltBytes || !checkBytes) return std::nullopt;
  StoreFile store{*saltBytes, *checkBytes};
  if (const auto* cost = member(*json, "scryptN")) {
    if (!cost->is_number_unsigned()) return std::nullopt;
    store.cost = cost->get<std::uint64_t>();
    // A power of two the desktop can pay for: a file asking more is not ours.
    if (store.cost < previousCost || store.cost > highestCost || (store.cost & (store.cost - 1)))
      return std::nullopt;
  }
  return store;
}

bool opensCheck(const StoreFile& store, const std::string& key) {
  auto text = aesGCMOpen(key, store.check, checkContext);
  return text && *text == checkText;
}

CloudError unreadable(const CloudRecordID& id, const std::string& why) {
  return CloudError(CloudError::unreadableRecord,
                    "The synced record " + id.recordName + " can't be read: " + why);
}

JSON encodeValue(const CloudRecord::Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return JSON{{"string", *text}};
  if (const auto* date = std::get_if<Date>(&value)) return JSON{{"date", formatISO8601(*date)}};
  return JSON{{"bytes", base64Encoded(std::get<CloudBytes>(value).data)}};
}

std::optional<CloudRecord::Value> decodeValue(const JSON& json) {
  if (auto text = stringMember(json, "string")) return CloudRecord::Value{*text};
  if (auto text = stringMember(json, "date")) {
    if (auto date = parseISO8601(*text)) return CloudRecord::Value{*date};
    return std::nullopt;
  }
  if (auto text = stringMember(json, "bytes")) {
    if (auto bytes = base64Decoded(*text)) return CloudRecord::Value{CloudBytes{*bytes}};
  }
  return std::nullopt;
}

}  // namespace

FolderCloudDatabase::FolderCloudDatabase(std::optional<fs::path> folder, fs::path keyFile)
    : folder_(std::move(folder)), keyFile_(std::move(keyFile)) {}

void FolderCloudDatabase::setUp(const fs::path& folder, const std::string& passphrase,
                                const fs::path& keyFile) {
  if (passphrase.empty()) throw Error(tableText("Enter a passphrase for the Sync folder."));
  std::error_code error;
  if (!fs::is_directory(folder, error))
    throw Error(tableText("The Sync folder %@ doesn't exist.", folder.string()));
  std::string key;
  if (fs::exists(folder / storeFileName, error)) {
    // A folder set up before keeps its passphrase and its cost: every computer's key depends
    // on them.
    auto store = readStoreFile(folder);
    if (!store) throw Error(tableText("The Sync folder's %@ can't be read.", storeFileName));
    key = scryptKey(passphrase, store->salt, store->cost);
    if (!opensCheck(*store, key))
      throw Error(
          tableText("The passphrase doesn't match the one this Sync folder was set up with."));
  } else {
    if (characterCount(passphrase) < shortestPassphrase)
      throw Error(tableText("Choose a passphrase of at least %@ characters for a new Sync folder.",
                            std::to_string(shortestPassphrase)));
    auto salt = randomBytes(16);
    key = scryptKey(passphrase, salt, newFolderCost);
    JSON store{{"format", recordFormat},
               {"salt", base64Encoded(salt)},
               {"scryptN", newFolderCost},
               {"check", base64Encoded(aesGCMSeal(key, checkText, checkContext))}};
    writeFileAtomically(folder / storeFileName, store.dump(2) + "\n", 0600);
  }
  createDirectories(keyFile.parent_path());
  writeFileAtomically(keyFile, base64Encoded(key) + "\n", 0600);
}

std::optional<std::string> FolderCloudDatabase::usableKey() const {
  if (!folder_) return std::nullopt;
  auto store = readStoreFile(*folder_);
  auto keyText = readFile(keyFile_);
  if (!store || !keyText) return std::nullopt;
  auto trimmed = *keyText;
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.pop_back();
  auto key = base64Decoded(trimmed);
  if (!key || !opensCheck(*store, *key)) return std::nullopt;
  return key;
}

std::string FolderCloudDatabase::requireKey() const {
  auto key = usableKey();
  if (!key)
    throw CloudError(CloudError::notAuthenticated,
                     "The Sync folder isn't set up on this computer.");
  return *key;
}

CloudAccountStatus FolderCloudDatabase::accountStatus() {
  if (!folder_) return CloudAccountStatus::noAccount;
  std::error_code error;
  // A folder on a share that is not mounted right now comes back later.
  if (!fs::is_directory(*folder_, error)) return CloudAccountStatus::temporarilyUnavailable;
  if (usableKey()) return CloudAccountStatus::available;
  // This computer was set up with a Sync folder that holds no store file now: a share that
  // isn't mounted leaves its empty mount point behind.
  bool hasStore = fs::exists(*folder_ / storeFileName, error);
  if ((!hasStore || error) && fs::exists(keyFile_, error))
    return CloudAccountStatus::temporarilyUnavailable;
  return CloudAccountStatus::noAccount;
}

fs::path FolderCloudDatabase::zoneFolder(const std::string& zoneName) const {
  if (!folder_) throw CloudError(CloudError::notAuthenticated, "No Sync folder is chosen.");
  if (!isSafeName(zoneName))
    throw CloudError(CloudError::internalError, "\"" + zoneName + "\" can't be a zone name.");
  return *folder_ / zoneName;
}

fs::path FolderCloudDatabase::recordFile(const CloudRecordID& id) const {
  if (!isSafeName(id.recordName))
    throw CloudError(CloudError::internalError,
                     "\"" + id.recordName + "\" can't be a record name.");
  return zoneFolder(id.zoneName) / (id.recordName + ".json");
}

fs::path FolderCloudDatabase::deletionFile(const CloudRecordID& id) const {
  auto path = recordFile(id);
  return path.replace_extension(deletionExtension);
}

std::optional<Date> FolderCloudDatabase::deletionTime(const CloudRecordID& id) const {
  auto text = readFolderFile(deletionFile(id)).value_or("");
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return parseISO8601(text);
}

void FolderCloudDatabase::saveZone(const std::string& zoneName) {
  requireKey();
  auto folder = zoneFolder(zoneName);
  if (!createDirectories(folder))
    throw CloudError(CloudError::internalError,
                     "The folder " + folder.string() + " can't be made in the Sync folder.");
}

CloudRecord FolderCloudDatabase::readRecord(const CloudRecordID& id, const std::string& key,
                                            std::optional<Date>* sealedSavedAt) const {
  if (sealedSavedAt) sealedSavedAt->reset();
  bool tooLarge = false;
  auto bytes = readFolderFile(recordFile(id), &tooLarge);
  if (tooLarge) throw unreadable(id, "the file is larger than a record can be.");
  if (!bytes) throw unreadable(id, "the file can't be read.");
  if (nestsDeeperThan(*bytes, deepestRecord))
    throw unreadable(id, "the file nests deeper than a record can.");
  auto json = parseJSON(*bytes);
  auto type = json ? stringMember(*json, "recordType") : std::nullopt;
  if (!type) throw unreadable(id, "the file is damaged.");
  // The previous format bound a sealed value to its place only: anyone who can write the
  // folder could change the fields beside it. Such a record is sealed again from a copy that
  // can be trusted, never read.
  const auto* formatMember = member(*json, "format");
  int format = formatMember && formatMember->is_number_integer()
                   ? static_cast<int>(std::clamp<long long>(formatMember->get<long long>(), 0, 99))
                   : 0;
  if (format != recordFormat && format != unsealedTimeFormat)
    throw CloudError(CloudError::previousFormat,
                     "The synced record " + id.recordName +
                         " is in an earlier format; it is sealed again from a computer that "
                         "has the connection.");
  std::string savedText;
  std::optional<Date> savedAt;
  if (format == recordFormat) {
    savedText = stringMember(*json, "savedAt").value_or("");
    savedAt = parseISO8601(savedText);
    if (!savedAt) throw unreadable(id, "the file is damaged.");
  }
  CloudRecord record(*type, id);
  JSON fields = JSON::object();
  if (const auto* stored = member(*json, "fields")) {
    if (!stored->is_object()) throw unreadable(id, "the file is damaged.");
    fields = *stored;
  }
  for (const auto& [name, value] : fields.items()) {
    auto decoded = decodeValue(value);
    if (!decoded) throw unreadable(id, "the field \"" + name + "\" is damaged.");
    record.set(name, *decoded);
  }
  if (const auto* sealed = member(*json, "encrypted"); sealed && sealed->is_object()) {
    for (const auto& [name, value] : sealed->items()) {
      auto bytes = value.is_string() ? base64Decoded(value.get<std::string>()) : std::nullopt;
      auto plain =
          bytes ? aesGCMOpen(key, *bytes, binding(format, id, *type, name, fields, savedText))
                : std::nullopt;
      if (!plain)
        throw unreadable(id, "it was changed without the passphrase, or its encrypted value \"" +
                                 name + "\" doesn't open with this computer's key.");
      record.setEncrypted(name, *plain);
    }
  }
  record.clearChangedKeys();
  // The time is vouched for only by a sealed value that opened with it.
  if (sealedSavedAt && savedAt && !record.encryptedValues().empty()) *sealedSavedAt = savedAt;
  return record;
}

std::optional<Date> FolderCloudDatabase::sealedSaveTime(const CloudRecordID& id,
                                                        const std::string& key) const {
  std::optional<Date> savedAt;
  try {
    readRecord(id, key, &savedAt);
  } catch (const CloudError&) {
    return std::nullopt;
  }
  return savedAt;
}

CloudZoneChanges FolderCloudDatabase::recordZoneChanges(const std::string& zoneName,
                                                        const std::optional<std::string>& token) {
  auto key = requireKey();
  auto folder = zoneFolder(zoneName);
  std::error_code error;
  if (!fs::is_directory(folder, error))
    throw CloudError(CloudError::zoneNotFound, "The zone " + zoneName + " doesn't exist.");
  std::vector<std::string> names;
  std::set<std::string> deleted;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    auto file = fs::path(entry.path().filename());
    auto extension = file.extension().string();
    auto name = file.stem().string();
    // Copies a sync tool leaves beside a file ("name (1).json") are not records.
    if (!isSafeName(name) || !entry.is_regular_file(error)) continue;
    if (extension == ".json")
      names.push_back(name);
    else if (extension == deletionExtension)
      deleted.insert(name);
  }
  if (error)
    throw CloudError(CloudError::networkUnavailable,
                     "The Sync folder can't be read: " + error.message());
  // A record beside its deletion mark was saved again after the deletion, or is an earlier
  // copy that a sync tool brought back (restored, or from a computer that was away). Only a
  // save time sealed with the record, later than the mark, keeps it: a time that anyone could
  // have written proves nothing, and a save in the same second as the deletion loses to the
  // deletion, the user's last explicit act. A record that can't be read tells nothing of its
  // time: damaged, it may well be the later save, so it is no deletion and stays, reported as
  // unreadable as it is without a mark. Anything else is deleted, as it was on every computer.
  std::erase_if(names, [&](const std::string& name) {
    if (!deleted.contains(name)) return false;
    CloudRecordID id{name, zoneName};
    auto deletedAt = deletionTime(id);
    if (!deletedAt) return false;
    std::optional<Date> savedAt;
    try {
      readRecord(id, key, &savedAt);
    } catch (const CloudError& e) {
      if (e.code() == CloudError::unreadableRecord) return false;
    }
    if (savedAt && *savedAt > *deletedAt) return false;
    std::error_code ignored;
    fs::remove(recordFile(id), ignored);
    return true;
  });
  std::sort(names.begin(), names.end());
  auto start = token ? std::upper_bound(names.begin(), names.end(), *token) : names.begin();
  CloudZoneChanges changes;
  // Deletions come with the first batch: a record deleted leaves a mark, so a zone emptied by
  // deletions never looks like one that was never written to.
  if (!token)
    for (const auto& name : deleted)
      if (!std::binary_search(names.begin(), names.end(), name))
        changes.deletions.push_back(CloudRecordID{name, zoneName});
  for (auto it = start; it != names.end(); ++it) {
    if (changes.modifications.size() == pageSize_) {
      changes.moreComing = true;
      break;
    }
    CloudFetchedRecord fetched{CloudRecordID{*it, zoneName}, std::nullopt, nullptr};
    try {
      fetched.record = readRecord(fetched.recordID, key);
    } catch (...) {
      fetched.error = std::current_exception();
    }
    changes.changeToken = *it;
    changes.modifications.push_back(std::move(fetched));
  }
  if (changes.modifications.empty() && token) changes.changeToken = *token;
  return changes;
}

void FolderCloudDatabase::writeRecord(const CloudRecord& record, SavePolicy policy,
                                      const std::string& key) const {
  const auto& id = record.recordID();
  auto path = recordFile(id);
  JSON fields = JSON::object();
  std::map<std::string, std::string> sealed;  // plain values, sealed below
  const auto& changed = record.changedKeys();
  bool onlyChanged = policy == SavePolicy::changedKeys;
  if (onlyChanged) {
    // Keep what the stored record has under the keys this save does not change, when it is a
    // record that can be trusted; anything else is replaced whole.
    try {
      auto stored = readRecord(id, key);
      for (const auto& [name, value] : stored.fields())
        if (!changed.count(name)) fields[name] = encodeValue(value);
      for (const auto& [name, value] : stored.encryptedValues())
        if (!changed.count(name)) sealed[name] = value;
    } catch (const CloudError&) {
    }
  }
  for (const auto& [name, value] : record.fields())
    if (!onlyChanged || changed.count(name)) fields[name] = encodeValue(value);
  for (const auto& [name, value] : record.encryptedValues())
    if (!onlyChanged || changed.count(name)) sealed[name] = value;

  const auto savedAt = formatISO8601(Date::now());
  JSON json{{"format", recordFormat},
            {"savedAt", savedAt},
            {"recordType", record.recordType()},
            {"fields", fields},
            {"encrypted", JSON::object()}};
  for (const auto& [name, value] : sealed)
    json["encrypted"][name] = base64Encoded(aesGCMSeal(
        key, value, binding(recordFormat, id, record.recordType(), name, fields, savedAt)));
  writeFileAtomically(path, json.dump(2) + "\n", 0600);
  std::error_code ignored;
  fs::remove(deletionFile(id), ignored);
}

CloudModifyResults FolderCloudDatabase::modifyRecords(const std::vector<CloudRecord>& saving,
                                                      const std::vector<CloudRecordID>& deleting,
                                                      SavePolicy policy, bool) {
  auto key = requireKey();
  CloudModifyResults results;
  for (const auto& record : saving) {
    std::exception_ptr failure;
    try {
      std::error_code error;
      if (!fs::is_directory(zoneFolder(record.recordID().zoneName), error))
        throw CloudError(CloudError::zoneNotFound,
                         "The zone " + record.recordID().zoneName + " doesn't exist.");
      writeRecord(record, policy, key);
    } catch (...) {
      failure = std::current_exception();
    }
    results.saveResults.emplace_back(record.recordID(), failure);
  }
  for (const auto& id : deleting) {
    std::exception_ptr failure;
    try {
      std::error_code error;
      // Never earlier than the save it deletes: a computer whose clock runs ahead saved it "in
      // the future", and a copy of it brought back later must still lose to the deletion.
      auto deletedAt = Date::now();
      if (auto savedAt = sealedSaveTime(id, key); savedAt && *savedAt > deletedAt)
        deletedAt = *savedAt;
      // The mark goes first: a record that is gone without one would read as never written.
      writeFileAtomically(deletionFile(id), formatISO8601(deletedAt) + "\n", 0600);
      // A record already gone counts as deleted.
      if (!fs::remove(recordFile(id), error) && error)
        throw CloudError(CloudError::internalError, "The synced record " + id.recordName +
                                                        " can't be deleted: " + error.message());
    } catch (...) {
      failure = std::current_exception();
    }
    results.deleteResults.emplace_back(id, failure);
  }
  return results;
}

}  // namespace tarnwick::platform
