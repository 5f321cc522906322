#pragma once

#include <string>

#include "FileProvider/Links.h"
#include "Platform/FileProvider/FileProviderItemProtocol.h"
#include "Shared/RemoteEntry.h"

namespace tarnwick {

// Every item the drive host hands to the system: one remote entry answering the system's
// item questions. Immutable once made, so any thread may read it.
class FileProviderItem : public platform::FileProviderItemProtocol {
 public:
  // An item is always made from all of its fields; there is no empty item.
  FileProviderItem() = delete;
  FileProviderItem(RemoteEntry entry, platform::FileProviderItemIdentifier itemIdentifier,
                   platform::FileProviderItemIdentifier parentItemIdentifier, std::string rootName,
                   Links::Kind links, bool hasWebApp);

  const RemoteEntry entry;
  const platform::FileProviderItemIdentifier identifier;
  const platform::FileProviderItemIdentifier parentIdentifier;
  // The name shown for the root item: the connection's display name.
  const std::string rootName;
  const Links::Kind links;
  const bool hasWebApp;

  platform::FileProviderItemIdentifier itemIdentifier() const override { return identifier; }
  platform::FileProviderItemIdentifier parentItemIdentifier() const override {
    return parentIdentifier;
  }
  // "links": the kind's raw value, "web": 1 or 0; the file manager's action rules read them.
  JSON userInfo() const override;
  std::string filename() const override;
  std::optional<platform::UniformType> contentType() const override { return contentType(entry); }
  std::optional<int64_t> documentSize() const override;
  std::optional<platform::Date> contentModificationDate() const override { return entry.modTime; }
  std::optional<platform::Date> creationDate() const override { return entry.modTime; }
  platform::FileProviderFileSystemFlags fileSystemFlags() const override;
  platform::FileProviderItemCapabilities capabilities() const override;
  std::optional<platform::FileProviderItemVersion> itemVersion() const override {
    return makeVersion(entry, links);
  }

  // The folder type for folders; otherwise the type of the name's extension, or plain data
  // when there is none.
  static platform::UniformType contentType(const RemoteEntry& entry);

  // The content version stands for the contents ("dir" for a folder, "<size>:<time>" for a
  // file), the metadata version for everything else; the folder re-check compares content
  // versions between listings.
  static platform::FileProviderItemVersion makeVersion(const RemoteEntry& entry, Links::Kind links);

  // Seconds since 1970 in the shortest form that reads back to the same value, always with a
  // fraction ("2.0", "2.125"); "0.0" without a time.
  static std::string timeText(const std::optional<platform::Date>& time);
};

}  // namespace tarnwick
