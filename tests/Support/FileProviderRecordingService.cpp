/*
 * Keeps an in-memory list of domains and a log of the calls made on it, and throws scripted errors
 * in place of results. domains(), addDomain(), removeDomain() and manager() go through record()
 * first, which logs the call and may throw, and then read or change the state. The handed-out
 * managers take the same path, apart from domain(), and turn to the service for their answers. The
 * scripting methods skip record(), so a test's set-up stays out of the log. One non-recursive
 * mutex guards the changing state, so a method must be done with record() or isRegistered() before
 * it locks.
 */
#include "Support/FileProviderRecordingService.h"

#include <algorithm>

#include "Platform/FileProvider/FileProviderError.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Files.h"

namespace tarnwick::platform {

namespace {

// Holds the service by shared_ptr, so a manager stays usable after the test drops its own
// reference. The domain is a copy from when the manager was made: a later setUserEnabled() doesn't
// show in domain().
class RecordingManager : public FileProviderManager {
 public:
  RecordingManager(std::shared_ptr<FileProviderRecordingService> service, FileProviderDomain domain)
      : service_(std::move(service)), domain_(std::move(domain)) {}

  FileProviderDomain domain() const override { return domain_; }

  std::filesystem::path temporaryDirectory() override {
    service_->record({"temporaryDirectory", domain_.identifier, ""});
    return service_->temporaryDirectory(domain_.identifier);
  }
  void signalEnumerator(const FileProviderItemIdentifier& container) override {
    service_->record({"signalEnumerator", domain_.identifier, container});
    // Comes after record(), so an injected failure wins over providerNotFound, and a call for an
    // unregistered domain is still logged.
    requireRegistered();
  }
  void reimportItems(const FileProviderItemIdentifier& item) override {
    service_->record({"reimportItems", domain_.identifier, item});
    requireRegistered();
  }
  std::filesystem::path userVisibleURL(const FileProviderItemIdentifier& item) override {
    service_->record({"userVisibleURL", domain_.identifier, item});
    // The answer depends on the location table alone, so scripted locations still resolve after
    // their domain was removed.
    return service_->userVisibleURL(domain_.identifier, item);
  }

 private:
  // Asked anew on each call, as the domain may have been removed since the manager was handed out.
  void requireRegistered() {
    if (!service_->isRegistered(domain_.identifier))
      throw FileProviderError(FileProviderError::providerNotFound);
  }
  std::shared_ptr<FileProviderRecordingService> service_;
  FileProviderDomain domain_;
};

}  // namespace

FileProviderRecordingService::FileProviderRecordingService(std::filesystem::path temporaryRoot)
    : temporaryRoot_(std::move(temporaryRoot)) {}

void FileProviderRecordingService::record(const FileProviderServiceCall& call) {
  std::exception_ptr failure;
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    // The earliest matching entry is used: two entries of count 1 for one operation fail its next
    // two calls, in the order they were added. An entry with a domain can't hit "domains", which
    // is logged with an empty one.
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
      if (it->operation != call.operation || (!it->domain.empty() && it->domain != call.domain))
        continue;
      // The error is copied before erase() destroys its entry. A count of 2 drops to 1 and stays,
      // then to 0 and goes; a negative count isn't touched and keeps failing. erase() invalidates
      // the iterator, so the loop must end here.
      failure = it->error;
      if (it->remaining > 0 && --it->remaining == 0) failures_.erase(it);
      break;
    }
  }
  if (failure) std::rethrow_exception(failure);
}

std::vector<FileProviderDomain> FileProviderRecordingService::domains() {
  record({"domains", "", ""});
  std::lock_guard lock(mutex_);
  return domains_;
}

void FileProviderRecordingService::addDomain(const FileProviderDomain& domain) {
  record({"addDomain", domain.identifier, ""});
  std::lock_guard lock(mutex_);
  registerFileProviderDomain(domains_, domain);
}

void FileProviderRecordingService::removeDomain(const FileProviderDomain& domain) {
  record({"removeDomain", domain.identifier, ""});
  std::lock_guard lock(mutex_);
  // Matches by identifier alone; the other fields of the passed domain may differ from the
  // registered ones.
  auto removed =
      std::erase_if(domains_, [&](const auto& d) { return d.identifier == domain.identifier; });
  if (removed == 0) throw FileProviderError(FileProviderError::providerNotFound);
}

std::optional<std::filesystem::path> FileProviderRecordingService::removeDomain(
    const FileProviderDomain& domain, FileProviderDomainRemovalMode mode) {
  // The mode affects nothing but the logged argument; the removal itself is the same as without
  // one.
  record({"removeDomain", domain.identifier, std::to_string(static_cast<int>(mode))});
  std::lock_guard lock(mutex_);
  auto removed =
      std::erase_if(domains_, [&](const auto& d) { return d.identifier == domain.identifier; });
  if (removed == 0) throw FileProviderError(FileProviderError::providerNotFound);
  return std::nullopt;
}

std::shared_ptr<FileProviderManager> FileProviderRecordingService::manager(
    const FileProviderDomain& domain) {
  record({"manager", domain.identifier, ""});
  std::lock_guard lock(mutex_);
  if (withholdManagers_) return nullptr;
  // The manager gets the registered entry, not the caller's argument, and so the registry's
  // userEnabled. shared_from_this() throws std::bad_weak_ptr unless a shared_ptr owns the service.
  for (const auto& registered : domains_)
    if (registered.identifier == domain.identifier)
      return std::make_shared<RecordingManager>(shared_from_this(), registered);
  return nullptr;
}

std::vector<FileProviderServiceCall> FileProviderRecordingService::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<FileProviderServiceCall> FileProviderRecordingService::calls(
    std::string_view operation) const {
  std::lock_guard lock(mutex_);
  std::vector<FileProviderServiceCall> matching;
  std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(matching),
               [&](const auto& call) { return call.operation == operation; });
  return matching;
}

void FileProviderRecordingService::clearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

// Replaces the whole list directly, without registerFileProviderDomain(), which addDomain() uses.
void FileProviderRecordingService::setDomains(std::vector<FileProviderDomain> domains) {
  std::lock_guard lock(mutex_);
  domains_ = std::move(domains);
}

// An unknown identifier changes nothing and raises no error.
void FileProviderRecordingService::setUserEnabled(const std::string& identifier, bool enabled) {
  std::lock_guard lock(mutex_);
  for (auto& domain : domains_)
    if (domain.identifier == identifier) domain.userEnabled = enabled;
}

void FileProviderRecordingService::setUserVisibleURL(const std::string& identifier,
                                                     const FileProviderItemIdentifier& item,
                                                     std::filesystem::path location) {
  std::lock_guard lock(mutex_);
  locations_[{identifier, item}] = std::move(location);
}

void FileProviderRecordingService::withholdManagers(bool withhold) {
  std::lock_guard lock(mutex_);
  withholdManagers_ = withhold;
}

void FileProviderRecordingService::failNext(std::string operation, std::exception_ptr error,
                                            int count, std::string domain) {
  std::lock_guard lock(mutex_);
  failures_.push_back({std::move(operation), std::move(domain), std::move(error), count});
}

bool FileProviderRecordingService::isRegistered(const std::string& identifier) const {
  std::lock_guard lock(mutex_);
  return std::any_of(domains_.begin(), domains_.end(),
                     [&](const auto& domain) { return domain.identifier == identifier; });
}

std::filesystem::path FileProviderRecordingService::temporaryDirectory(
    const std::string& identifier) {
  if (!isRegistered(identifier)) throw FileProviderError(FileProviderError::providerNotFound);
  auto directory = temporaryRoot_ / identifier;
  // The identifier must be a single folder name: "a/b" would nest, ".." would lead out of the
  // root, and "." would give the root itself. These tests come before createDirectories(), so a
  // refused name leaves nothing on disk.
  if (identifier.empty() || identifier.find('/') != std::string::npos || identifier == "." ||
      identifier == ".." || !createDirectories(directory, 0700))
    throw CocoaError(CocoaError::fileWriteUnknown, "The temporary folder can’t be created.");
  return directory;
}

std::filesystem::path FileProviderRecordingService::userVisibleURL(
    const std::string& identifier, const FileProviderItemIdentifier& item) {
  std::lock_guard lock(mutex_);
  auto found = locations_.find({identifier, item});
  if (found == locations_.end()) throw FileProviderError(FileProviderError::noSuchItem);
  return found->second;
}

}  // namespace tarnwick::platform
