#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Desktop/Notifications.h"
#include "Platform/FileProvider/FileProviderService.h"

namespace tarnwick::platform {

// The drive registry of this Linux build, shared by the application and the drive host
// through the container:
//   FileProvider/domains.json    the registered domains (replaced atomically under a lock)
//   FileProvider/requests.json   signals and re-imports waiting for the drive host
//   FileProvider/Domains/<id>/   what is kept for a domain; "Temporary" inside it (0700)
// Signals and re-imports are written to the requests file and announced with the
// notification `requestsNotification`; the drive host takes them with takePendingRequests().
// A registry file that exists but can't be read makes every call fail: it is never taken
// for an empty list, which would unregister every drive.
class FileProviderContainerService
    : public FileProviderService,
      public std::enable_shared_from_this<FileProviderContainerService> {
 public:
  static constexpr std::string_view requestsNotification = "app.tarnwick.fileprovider.requests";

  FileProviderContainerService(std::filesystem::path container,
                               std::shared_ptr<DistributedNotificationCenter> notifications);

  std::vector<FileProviderDomain> domains() override;
  void addDomain(const FileProviderDomain& domain) override;
  void removeDomain(const FileProviderDomain& domain) override;
  std::optional<std::filesystem::path> removeDomain(const FileProviderDomain& domain,
                                                    FileProviderDomainRemovalMode mode) override;
  std::shared_ptr<FileProviderManager> manager(const FileProviderDomain& domain) override;

  // The drive host's side.
  struct PendingRequests {
    std::vector<FileProviderItemIdentifier> signalledContainers;
    std::vector<FileProviderItemIdentifier> reimportedItems;
    bool operator==(const PendingRequests&) const = default;
  };
  // Takes and clears the waiting requests, by domain identifier.
  std::map<std::string, PendingRequests> takePendingRequests();
  // Where the host shows the domain's root (nothing when it doesn't show it now).
  void setMountPoint(const std::string& identifier,
                     const std::optional<std::filesystem::path>& mountPoint);
  // The user's switch for a drive, as the desktop's settings would set it.
  void setUserEnabled(const std::string& identifier, bool enabled) override;

  std::filesystem::path domainDirectory(const std::string& identifier) const;

  // Internal to the managers this service hands out.
  void request(const FileProviderDomain& domain, const FileProviderItemIdentifier& item,
               bool reimport);
  std::optional<std::filesystem::path> mountPoint(const std::string& identifier);
  bool isRegistered(const std::string& identifier);

 private:
  struct Entry {
    FileProviderDomain domain;
    std::optional<std::filesystem::path> mountPoint;
  };
  std::vector<Entry> readRegistry() const;  // with the lock held
  void writeRegistry(const std::vector<Entry>& entries) const;
  void dropRequests(const std::string& identifier) const;

  std::filesystem::path directory_;
  std::shared_ptr<DistributedNotificationCenter> notifications_;
};

}  // namespace tarnwick::platform
