#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileProvider/FileProviderDomain.h"
#include "Platform/FileProvider/FileProviderEnumeration.h"
#include "Platform/FileProvider/FileProviderItemProtocol.h"
#include "Platform/FileProvider/FileProviderOptions.h"
#include "Platform/Foundation/Progress.h"

namespace tarnwick::platform {

// Completion of a lookup: the item, or the error.
using FileProviderItemCompletion =
    std::function<void(FileProviderItemPointer item, std::exception_ptr error)>;
// Completion of a download: the local file holding the contents and its item, or the error.
using FileProviderFetchCompletion =
    std::function<void(std::optional<std::filesystem::path> contents, FileProviderItemPointer item,
                       std::exception_ptr error)>;
// Completion of a create or modify: the item, the fields still to be applied later, whether
// the system should fetch the contents again, or the error.
using FileProviderWriteCompletion =
    std::function<void(FileProviderItemPointer item, FileProviderItemFields stillPendingFields,
                       bool shouldFetchContent, std::exception_ptr error)>;
using FileProviderErrorCompletion = std::function<void(std::exception_ptr error)>;

// The provider of one drive, as the system drives it. The system makes one per domain it
// serves (see FileProviderExtensionFactory) and calls the entry points from threads of its
// choosing. Each entry point returns at once with the progress of the work and calls its
// completion exactly once. Errors reach the completions as exception pointers, so a provider
// can hand on any error, typed as it was raised.
class FileProviderReplicatedExtension {
 public:
  virtual ~FileProviderReplicatedExtension() = default;

  // The system is done with the provider.
  virtual void invalidate() = 0;

  virtual std::shared_ptr<Progress> itemForIdentifier(const FileProviderItemIdentifier& identifier,
                                                      FileProviderItemCompletion completion) = 0;

  virtual std::shared_ptr<Progress> fetchContents(
      const FileProviderItemIdentifier& identifier,
      const std::optional<FileProviderItemVersion>& requestedVersion,
      FileProviderFetchCompletion completion) = 0;

  // Throws when the container cannot be listed.
  virtual std::shared_ptr<FileProviderEnumeratorProtocol> enumerator(
      const FileProviderItemIdentifier& containerIdentifier) = 0;

  // `contents` is the local file with the new item's contents, when it has any. The item is
  // held by pointer because the work goes on after the call returns.
  virtual std::shared_ptr<Progress> createItem(FileProviderItemPointer itemTemplate,
                                               FileProviderItemFields fields,
                                               const std::optional<std::filesystem::path>& contents,
                                               FileProviderCreateItemOptions options,
                                               FileProviderWriteCompletion completion) = 0;

  virtual std::shared_ptr<Progress> modifyItem(FileProviderItemPointer item,
                                               const FileProviderItemVersion& baseVersion,
                                               FileProviderItemFields changedFields,
                                               const std::optional<std::filesystem::path>& contents,
                                               FileProviderModifyItemOptions options,
                                               FileProviderWriteCompletion completion) = 0;

  virtual std::shared_ptr<Progress> deleteItem(const FileProviderItemIdentifier& identifier,
                                               const FileProviderItemVersion& baseVersion,
                                               FileProviderDeleteItemOptions options,
                                               FileProviderErrorCompletion completion) = 0;
};

// Requested thumbnail size in points.
struct FileProviderThumbnailSize {
  double width = 0;
  double height = 0;
};

// A provider that makes thumbnails.
class FileProviderThumbnailing {
 public:
  virtual ~FileProviderThumbnailing() = default;
  // `perThumbnail` is called once per identifier, with PNG data, nothing, or an error;
  // `completion` once after all of them.
  virtual std::shared_ptr<Progress> fetchThumbnails(
      const std::vector<FileProviderItemIdentifier>& identifiers, FileProviderThumbnailSize size,
      std::function<void(const FileProviderItemIdentifier& identifier,
                         std::optional<std::string> imageData, std::exception_ptr error)>
          perThumbnail,
      FileProviderErrorCompletion completion) = 0;
};

// A provider that offers actions of its own in the file manager's menus.
class FileProviderCustomAction {
 public:
  virtual ~FileProviderCustomAction() = default;
  virtual std::shared_ptr<Progress> performAction(
      const std::string& actionIdentifier,
      const std::vector<FileProviderItemIdentifier>& itemIdentifiers,
      FileProviderErrorCompletion completion) = 0;
};

// A provider that keeps what its containers held when they were last listed and hands it
// over without asking its remote: what a drive shows while the remote can't be reached.
class FileProviderRememberedListings {
 public:
  virtual ~FileProviderRememberedListings() = default;
  // The container's items at its last listing; nothing when it was never listed.
  virtual std::optional<std::vector<FileProviderItemPointer>> rememberedItems(
      const FileProviderItemIdentifier& container) = 0;
};

// How the system makes the provider of a domain.
using FileProviderExtensionFactory =
    std::function<std::shared_ptr<FileProviderReplicatedExtension>(const FileProviderDomain&)>;

}  // namespace tarnwick::platform
