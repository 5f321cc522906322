#pragma once

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>

#include "Platform/FileProvider/FileProviderItemIdentifier.h"
#include "Platform/FileProvider/FileProviderItemProtocol.h"

namespace tarnwick {

// What a provider can tell of its remote beyond the system's calls, so that the drive host
// knows whether a file there is what one of its uploads sent, where the upload's outcome was
// never heard (the host or the engine stopped, the connection broke). Only the contents' hash
// tells: another computer's file may share size and date.
class RemoteEvidence {
 public:
  virtual ~RemoteEvidence() = default;
  // The kind of hash the remote keeps of its files ("md5", "sha1", …); none when it keeps
  // none. Throws the provider's errors.
  virtual std::optional<std::string> hashKind(std::stop_token stop) = 0;
  // The remote's hash of the item's contents, of that kind; none when it has none for it.
  virtual std::optional<std::string> remoteHash(const platform::FileProviderItemIdentifier& item,
                                                const std::string& kind, std::stop_token stop) = 0;
  // The same hash of a local file.
  virtual std::string localHash(const std::filesystem::path& file, const std::string& kind,
                                std::stop_token stop) = 0;
  // The item under the name in the folder, asked for by itself: a listing may miss an entry
  // renamed while it is read. None when nothing is there.
  virtual platform::FileProviderItemPointer itemNamed(
      const platform::FileProviderItemIdentifier& folder, const std::string& name,
      std::stop_token stop) = 0;
};

}  // namespace tarnwick
