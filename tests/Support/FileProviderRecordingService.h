#pragma once

#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/FileProvider/FileProviderService.h"

namespace tarnwick::platform {

// One call made of the recording service or one of its managers. `argument` is the item
// identifier of manager calls, the removal mode's number of a removal with a mode, and empty
// otherwise.
struct FileProviderServiceCall {
  std::string operation;  // "domains", "addDomain", "removeDomain", "manager",
                          // "temporaryDirectory", "signalEnumerator", "reimportItems",
                          // "userVisibleURL"
  std::string domain;
  std::string argument;
  bool operator==(const FileProviderServiceCall&) const = default;
};

// An in-memory registry for tests that records every call, registers like the real one and
// fails on request. Managers are handed out for registered domains only, unless withheld.
// Temporary directories are real folders below the given root.
class FileProviderRecordingService
    : public FileProviderService,
      public std::enable_shared_from_this<FileProviderRecordingService> {
 public:
  explicit FileProviderRecordingService(std::filesystem::path temporaryRoot);

  std::vector<FileProviderDomain> domains() override;
  void addDomain(const FileProviderDomain& domain) override;
  void removeDomain(const FileProviderDomain& domain) override;
  std::optional<std::filesystem::path> removeDomain(const FileProviderDomain& domain,
                                                    FileProviderDomainRemovalMode mode) override;
  std::shared_ptr<FileProviderManager> manager(const FileProviderDomain& domain) override;

  std::vector<FileProviderServiceCall> calls() const;
  std::vector<FileProviderServiceCall> calls(std::string_view operation) const;
  void clearCalls();

  // Scripting the system's state.
  void setDomains(std::vector<FileProviderDomain> domains);
  void setUserEnabled(const std::string& identifier, bool enabled) override;
  void setUserVisibleURL(const std::string& identifier, const FileProviderItemIdentifier& item,
                         std::filesystem::path location);
  // manager() gives nothing, as when the system has no manager for a domain.
  void withholdManagers(bool withhold);
  // The next `count` calls of the operation (any count below 0: every call), for `domain` or
  // for any domain when it is empty, throw `error`. The call is recorded all the same.
  void failNext(std::string operation, std::exception_ptr error, int count = 1,
                std::string domain = "");

  // Used by the managers it hands out.
  void record(const FileProviderServiceCall& call);  // throws an injected failure
  std::filesystem::path temporaryDirectory(const std::string& identifier);
  std::filesystem::path userVisibleURL(const std::string& identifier,
                                       const FileProviderItemIdentifier& item);
  bool isRegistered(const std::string& identifier) const;

 private:
  struct Failure {
    std::string operation;
    std::string domain;
    std::exception_ptr error;
    int remaining;
  };

  std::filesystem::path temporaryRoot_;
  mutable std::mutex mutex_;
  std::vector<FileProviderDomain> domains_;
  std::vector<FileProviderServiceCall> calls_;
  std::vector<Failure> failures_;
  std::map<std::pair<std::string, std::string>, std::filesystem::path> locations_;
  bool withholdManagers_ = false;
};

}  // namespace tarnwick::platform
