#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/FileProvider/FileProviderDomain.h"
#include "Platform/FileProvider/FileProviderItemIdentifier.h"

namespace tarnwick::platform {

// The system's manager of one registered drive. Every call blocks until the system has
// answered, so it belongs on a worker thread; failures are thrown.
class FileProviderManager {
 public:
  virtual ~FileProviderManager() = default;

  virtual FileProviderDomain domain() const = 0;
  // A folder private to the user (0700) for files the provider hands to the system, such as
  // downloaded contents; created when missing.
  virtual std::filesystem::path temporaryDirectory() = 0;
  // Makes the system ask the container's enumerator for its changes.
  virtual void signalEnumerator(const FileProviderItemIdentifier& containerIdentifier) = 0;
  // Makes the system list everything below the item again.
  virtual void reimportItems(const FileProviderItemIdentifier& itemIdentifier) = 0;
  // Where the user sees the item in the file manager.
  virtual std::filesystem::path userVisibleURL(
      const FileProviderItemIdentifier& itemIdentifier) = 0;
};

// The system's registry of drives: which domains exist, adding and removing them, and the
// manager of each. Blocking, like the managers.
class FileProviderService {
 public:
  virtual ~FileProviderService() = default;

  virtual std::vector<FileProviderDomain> domains() = 0;
  // Registers the domain. Registering an identifier again takes the new display name, hidden
  // flag and trash setting (so a hidden drive becomes visible) and keeps the user's choice
  // of enabling it.
  virtual void addDomain(const FileProviderDomain& domain) = 0;
  // Removes the domain and everything kept for it.
  virtual void removeDomain(const FileProviderDomain& domain) = 0;
  // Removes the domain; returns where the data that the mode keeps was left, if anywhere.
  virtual std::optional<std::filesystem::path> removeDomain(const FileProviderDomain& domain,
                                                            FileProviderDomainRemovalMode mode) = 0;
  // The manager of a registered domain; nothing when the domain isn't registered.
  virtual std::shared_ptr<FileProviderManager> manager(const FileProviderDomain& domain) = 0;
  // Switches a registered domain on or off for the user; throws providerNotFound for an
  // identifier that isn't registered.
  virtual void setUserEnabled(const std::string& identifier, bool enabled) = 0;

  // The process's service, set once by the program at start (tests set a double).
  static std::shared_ptr<FileProviderService> shared();
  static void setShared(std::shared_ptr<FileProviderService> service);
};

}  // namespace tarnwick::platform
