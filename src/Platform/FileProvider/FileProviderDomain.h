#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace tarnwick::platform {

// One drive as the system knows it.
struct FileProviderDomain {
  std::string identifier;
  std::string displayName;
  bool hidden = false;
  // Whether the user lets the drive be shown; the user's choice, kept across registrations.
  bool userEnabled = true;
  bool supportsSyncingTrash = true;

  FileProviderDomain() = default;
  FileProviderDomain(std::string identifier, std::string displayName)
      : identifier(std::move(identifier)), displayName(std::move(displayName)) {}
  bool operator==(const FileProviderDomain&) const = default;
};

// What a removal keeps of the drive's local data.
enum class FileProviderDomainRemovalMode : int {
  removeAll = 0,
  preserveDirtyUserData = 1,
  preserveDownloadedUserData = 2,
};

// Applies one registration to a list of registered domains: a new identifier is appended
// (enabled by the user until they say otherwise); a known one takes the new display name,
// hidden flag and trash setting and keeps the user's choice.
inline void registerFileProviderDomain(std::vector<FileProviderDomain>& registered,
                                       const FileProviderDomain& domain) {
  auto found = std::find_if(registered.begin(), registered.end(), [&](const auto& existing) {
    return existing.identifier == domain.identifier;
  });
  if (found == registered.end()) {
    registered.push_back(domain);
    registered.back().userEnabled = true;
    return;
  }
  found->displayName = domain.displayName;
  found->hidden = domain.hidden;
  found->supportsSyncingTrash = domain.supportsSyncingTrash;
}

}  // namespace tarnwick::platform
