#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Platform/FileProvider/FileProviderItemIdentifier.h"
#include "Platform/FileProvider/FileProviderOptions.h"
#include "Platform/Foundation/Date.h"
#include "Platform/Foundation/JSON.h"
#include "Platform/Foundation/UniformType.h"

namespace tarnwick::platform {

// Two opaque versions of an item: one changes with its contents, the other with everything
// else about it (name, place, dates, ...).
struct FileProviderItemVersion {
  std::string contentVersion;
  std::string metadataVersion;
  bool operator==(const FileProviderItemVersion&) const = default;
};

// What the system asks of an item. Identity, parent and name are required; an item that
// doesn't answer one of the other questions returns nothing (or the default) there.
class FileProviderItemProtocol {
 public:
  virtual ~FileProviderItemProtocol() = default;

  virtual FileProviderItemIdentifier itemIdentifier() const = 0;
  virtual FileProviderItemIdentifier parentItemIdentifier() const = 0;
  virtual std::string filename() const = 0;

  virtual std::optional<UniformType> contentType() const { return std::nullopt; }
  virtual std::optional<int64_t> documentSize() const { return std::nullopt; }
  virtual std::optional<Date> contentModificationDate() const { return std::nullopt; }
  virtual std::optional<Date> creationDate() const { return std::nullopt; }
  virtual FileProviderFileSystemFlags fileSystemFlags() const {
    return FileProviderFileSystemFlags::userReadable | FileProviderFileSystemFlags::userWritable;
  }
  virtual FileProviderItemCapabilities capabilities() const {
    return FileProviderItemCapabilities::allowsReading |
           FileProviderItemCapabilities::allowsWriting;
  }
  virtual std::optional<FileProviderItemVersion> itemVersion() const { return std::nullopt; }
  // Extra values the provider attaches for the system's menus; an object.
  virtual JSON userInfo() const { return JSON::object(); }
};

using FileProviderItemPointer = std::shared_ptr<const FileProviderItemProtocol>;

}  // namespace tarnwick::platform
