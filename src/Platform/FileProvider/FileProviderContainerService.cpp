#include "Platform/FileProvider/FileProviderContainerService.h"

#include <sys/stat.h>

#include <algorithm>

#include "Platform/FileProvider/FileProviderError.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/LocalizedText.h"

namespace tarnwick::platform {

namespace {

// Identifiers become folder names, so only plain names are accepted.
bool isSafeIdentifier(std::string_view identifier) {
  if (identifier.empty() || identifier.size() > 200 || identifier.front() == '.') return false;
  return std::all_of(identifier.begin(), identifier.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

void requireSafeIdentifier(std::string_view identifier) {
  if (!isSafeIdentifier(identifier))
    throw Error(tableText("The drive identifier “%@” can’t be used.", identifier));
}

// Removes a folder tree without leaving its file system: a drive mounted somewhere below is
// never walked into, so its remote files can't be deleted through it.
void removeTreeOnSameDevice(const std::filesystem::path& path, dev_t device) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || info.st_dev != device) return;
  if (S_ISDIR(info.st_mode)) {
    std::error_code error;
    std::vector<std::filesystem::path> children;
    for (const auto& entry : std::filesystem::directory_iterator(path, error))
      children.push_back(entry.path());
    for (const auto& child : children) removeTreeOnSameDevice(child, device);
  }
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

void removeTree(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) removeTreeOnSameDevice(path, info.st_dev);
}

class ContainerManager : public FileProviderManager {
 public:
  ContainerManager(std::shared_ptr<FileProviderContainerService> service, FileProviderDomain domain)
      : service_(std::move(service)), domain_(std::move(domain)) {}

  FileProviderDomain domain() const override { return domain_; }

  std::filesystem::path temporaryDirectory() override {
    requireRegistered();
    auto directory = service_->domainDirectory(domain_.identifier) / "Temporary";
    if (!createDirectories(directory, 0700))
      throw CocoaError(CocoaError::fileWriteUnknown,
                       tableText("The folder “%@” can’t be created.", directory.string()));
    return directory;
  }

  void signalEnumerator(const FileProviderItemIdentifier& container) override {
    service_->request(domain_, container, false);
  }

  void reimportItems(const FileProviderItemIdentifier& item) override {
    service_->request(domain_, item, true);
  }

  std::filesystem::path userVisibleURL(const FileProviderItemIdentifier& item) override {
    requireRegistered();
    if (item != rootContainerItemIdentifier)
      throw FileProviderError::cocoa(CocoaError::featureUnsupported,
                                     tableText("Only the drive’s own folder can be located."));
    auto mountPoint = service_->mountPoint(domain_.identifier);
    if (!mountPoint)
      throw FileProviderError(std::string(FileProviderError::fileProviderDomain),
                              FileProviderError::noSuchItem,
                              {{std::string(FileProviderError::localizedDescriptionKey),
                                tableText("The drive’s folder isn’t available yet.")}});
    return *mountPoint;
  }

 private:
  void requireRegistered() {
    if (!service_->isRegistered(domain_.identifier))
      throw FileProviderError(FileProviderError::providerNotFound);
  }

  std::shared_ptr<FileProviderContainerService> service_;
  FileProviderDomain domain_;
};

}  // namespace

FileProviderContainerService::FileProviderContainerService(
    std::filesystem::path container, std::shared_ptr<DistributedNotificationCenter> notifications)
    : directory_(std::move(container) / "FileProvider"), notifications_(std::move(notifications)) {}

std::filesystem::path FileProviderContainerService::domainDirectory(
    const std::string& identifier) const {
  requireSafeIdentifier(identifier);
  return directory_ / "Domains" / identifier;
}

std::vector<FileProviderContainerService::Entry> FileProviderContainerService::readRegistry()
    const {
  auto path = directory_ / "domains.json";
  auto text = readFile(path);
  if (!text) {
    std::error_code error;
    if (!std::filesystem::exists(path, error) && !error) return {};
    throw CocoaError(CocoaError::fileReadCorruptFile,
                     tableText("The list of drives can’t be read."));
  }
  auto json = parseJSON(*text);
  const JSON* list = json ? member(*json, "domains") : nullptr;
  if (!list || !list->is_array())
    throw CocoaError(CocoaError::fileReadCorruptFile, tableText("The list of drives is damaged."));
  std::vector<Entry> entries;
  for (const auto& item : *list) {
    auto identifier = stringMember(item, "identifier");
    if (!identifier)
      throw CocoaError(CocoaError::fileReadCorruptFile,
                       tableText("The list of drives is damaged."));
    Entry entry;
    entry.domain.identifier = *identifier;
    entry.domain.displayName = stringMember(item, "displayName").value_or("");
    entry.domain.hidden = boolMember(item, "hidden").value_or(false);
    entry.domain.userEnabled = boolMember(item, "userEnabled").value_or(true);
    entry.domain.supportsSyncingTrash = boolMember(item, "supportsSyncingTrash").value_or(true);
    if (auto mountPoint = stringMember(item, "mountPoint")) entry.mountPoint = *mountPoint;
    entries.push_back(std::move(entry));
  }
  return entries;
}

void FileProviderContainerService::writeRegistry(const std::vector<Entry>& entries) const {
  JSON list = JSON::array();
  for (const auto& entry : entries) {
    JSON item = {{"identifier", entry.domain.identifier},
                 {"displayName", entry.domain.displayName},
                 {"hidden", entry.domain.hidden},
                 {"userEnabled", entry.domain.userEnabled},
                 {"supportsSyncingTrash", entry.domain.supportsSyncingTrash}};
    if (entry.mountPoint) item["mountPoint"] = entry.mountPoint->string();
    list.push_back(std::move(item));
  }
  writeFileAtomically(directory_ / "domains.json", JSON{{"domains", list}}.dump(2) + "\n");
}

namespace {

// Holds the registry lock; the folder is made first so the lock file has a home.
struct RegistryLock {
  explicit RegistryLock(const std::filesystem::path& directory)
      : made(createDirectories(directory, 0700)), lock(directory / "registry.lock") {
    if (!made || !lock.isLocked())
      throw CocoaError(CocoaError::fileWriteUnknown,
                       tableText("The list of drives can’t be locked."));
  }
  bool made;
  FileLock lock;
};

}  // namespace

std::vector<FileProviderDomain> FileProviderContainerService::domains() {
  RegistryLock lock(directory_);
  std::vector<FileProviderDomain> result;
  for (auto& entry : readRegistry()) result.push_back(std::move(entry.domain));
  return result;
}

void FileProviderContainerService::addDomain(const FileProviderDomain& domain) {
  requireSafeIdentifier(domain.identifier);
  RegistryLock lock(directory_);
  auto entries = readRegistry();
  std::vector<FileProviderDomain> domains;
  for (const auto& entry : entries) domains.push_back(entry.domain);
  registerFileProviderDomain(domains, domain);
  if (domains.size() > entries.size()) entries.push_back({});
  for (size_t i = 0; i < entries.size(); ++i) entries[i].domain = domains[i];
  writeRegistry(entries);
}

void FileProviderContainerService::removeDomain(const FileProviderDomain& domain) {
  removeDomain(domain, FileProviderDomainRemovalMode::removeAll);
}

std::optional<std::filesystem::path> FileProviderContainerService::removeDomain(
    const FileProviderDomain& domain, FileProviderDomainRemovalMode mode) {
  requireSafeIdentifier(domain.identifier);
  auto folder = domainDirectory(domain.identifier);
  {
    RegistryLock lock(directory_);
    auto entries = readRegistry();
    auto found = std::find_if(entries.begin(), entries.end(), [&](const Entry& entry) {
      return entry.domain.identifier == domain.identifier;
    });
    if (found == entries.end()) throw FileProviderError(FileProviderError::providerNotFound);
    entries.erase(found);
    writeRegistry(entries);
    dropRequests(domain.identifier);
  }
  if (mode == FileProviderDomainRemovalMode::removeAll) {
    removeTree(folder);
    return std::nullopt;
  }
  removeTree(folder / "Temporary");
  std::error_code error;
  if (std::filesystem::is_empty(folder, error) || error) {
    std::filesystem::remove(folder, error);
    return std::nullopt;
  }
  return folder;
}

std::shared_ptr<FileProviderManager> FileProviderContainerService::manager(
    const FileProviderDomain& domain) {
  if (!isSafeIdentifier(domain.identifier)) return nullptr;
  for (const auto& registered : domains())
    if (registered.identifier == domain.identifier)
      return std::make_shared<ContainerManager>(shared_from_this(), registered);
  return nullptr;
}

bool FileProviderContainerService::isRegistered(const std::string& identifier) {
  auto all = domains();
  return std::any_of(all.begin(), all.end(),
                     [&](const auto& domain) { return domain.identifier == identifier; });
}

std::optional<std::filesystem::path> FileProviderContainerService::mountPoint(
    const std::string& identifier) {
  RegistryLock lock(directory_);
  for (const auto& entry : readRegistry())
    if (entry.domain.identifier == identifier) return entry.mountPoint;
  return std::nullopt;
}

void FileProviderContainerService::setMountPoint(
    const std::string& identifier, const std::optional<std::filesystem::path>& mountPoint) {
  RegistryLock lock(directory_);
  auto entries = readRegistry();
  for (auto& entry : entries)
    if (entry.domain.identifier == identifier) {
      entry.mountPoint = mountPoint;
      writeRegistry(entries);
      return;
    }
  throw FileProviderError(FileProviderError::providerNotFound);
}

void FileProviderContainerService::setUserEnabled(const std::string& identifier, bool enabled) {
  RegistryLock lock(directory_);
  auto entries = readRegistry();
  for (auto& entry : entries)
    if (entry.domain.identifier == identifier) {
      entry.domain.userEnabled = enabled;
      writeRegistry(entries);
      return;
    }
  throw FileProviderError(FileProviderError::providerNotFound);
}

namespace {

JSON readRequests(const std::filesystem::path& path) {
  auto text = readFile(path);
  auto json = text ? parseJSON(*text) : std::nullopt;
  // Waiting requests are hints to list again; damaged ones are dropped, never fatal.
  return json && json->is_object() ? *json : JSON::object();
}

void appendOnce(JSON& list, const std::string& value) {
  if (!list.is_array()) list = JSON::array();
  for (const auto& existing : list)
    if (existing == value) return;
  list.push_back(value);
}

}  // namespace

void FileProviderContainerService::request(const FileProviderDomain& domain,
                                           const FileProviderItemIdentifier& item, bool reimport) {
  {
    RegistryLock lock(directory_);
    auto entries = readRegistry();
    bool registered = std::any_of(entries.begin(), entries.end(), [&](const Entry& entry) {
      return entry.domain.identifier == domain.identifier;
    });
    if (!registered) throw FileProviderError(FileProviderError::providerNotFound);
    auto path = directory_ / "requests.json";
    auto requests = readRequests(path);
    auto& forDomain = requests[domain.identifier];
    if (!forDomain.is_object()) forDomain = JSON::object();
    appendOnce(forDomain[reimport ? "reimport" : "signal"], item);
    writeFileAtomically(path, requests.dump() + "\n");
  }
  if (notifications_) notifications_->post(std::string(requestsNotification));
}

void FileProviderContainerService::dropRequests(const std::string& identifier) const {
  auto path = directory_ / "requests.json";
  auto requests = readRequests(path);
  if (requests.erase(identifier) > 0) writeFileAtomically(path, requests.dump() + "\n");
}

std::map<std::string, FileProviderContainerService::PendingRequests>
FileProviderContainerService::takePendingRequests() {
  RegistryLock lock(directory_);
  auto path = directory_ / "requests.json";
  auto requests = readRequests(path);
  std::map<std::string, PendingRequests> result;
  for (const auto& entry : requests.items()) {
    const JSON& value = entry.value();
    PendingRequests pending;
    auto strings = [&](const char* key) {
      std::vector<std::string> list;
      if (const JSON* array = member(value, key); array && array->is_array())
        for (const auto& item : *array)
          if (item.is_string()) list.push_back(item.get<std::string>());
      return list;
    };
    pending.signalledContainers = strings("signal");
    pending.reimportedItems = strings("reimport");
    result[entry.key()] = std::move(pending);
  }
  if (!requests.empty()) writeFileAtomically(path, "{}\n");
  return result;
}

}  // namespace tarnwick::platform
