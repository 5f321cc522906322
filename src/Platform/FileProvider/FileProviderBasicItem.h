#pragma once

#include "Platform/FileProvider/FileProviderItemProtocol.h"

namespace tarnwick::platform {

// An item made of plain values: what the system hands a provider as the template of a new
// item or as the changed state of an existing one. Absent values are not answered.
struct FileProviderBasicItem : FileProviderItemProtocol {
  FileProviderItemIdentifier identifier;
  FileProviderItemIdentifier parent{rootContainerItemIdentifier};
  std::string name;
  std::optional<UniformType> type;
  std::optional<int64_t> size;
  std::optional<Date> modified;
  std::optional<Date> created;
  FileProviderFileSystemFlags flags =
      FileProviderFileSystemFlags::userReadable | FileProviderFileSystemFlags::userWritable;
  std::optional<FileProviderItemVersion> version;

  FileProviderItemIdentifier itemIdentifier() const override { return identifier; }
  FileProviderItemIdentifier parentItemIdentifier() const override { return parent; }
  std::string filename() const override { return name; }
  std::optional<UniformType> contentType() const override { return type; }
  std::optional<int64_t> documentSize() const override { return size; }
  std::optional<Date> contentModificationDate() const override { return modified; }
  std::optional<Date> creationDate() const override { return created; }
  FileProviderFileSystemFlags fileSystemFlags() const override { return flags; }
  std::optional<FileProviderItemVersion> itemVersion() const override { return version; }
};

}  // namespace tarnwick::platform
