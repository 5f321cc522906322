#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileProvider/FileProviderItemProtocol.h"

namespace tarnwick::platform {

// Opaque bytes: where a listing goes on, and how far a provider's changes have been taken.
using FileProviderPage = std::string;
using FileProviderSyncAnchor = std::string;

// The pages the system starts a listing with.
inline const FileProviderPage& fileProviderInitialPageSortedByName() {
  static const FileProviderPage page("\x00\x00\x00\x00\x00\x00\x00\x00", 8);
  return page;
}
inline const FileProviderPage& fileProviderInitialPageSortedByDate() {
  static const FileProviderPage page("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
  return page;
}

// Receives one listing of a container. A listing ends with exactly one finish call.
class FileProviderEnumerationObserver {
 public:
  virtual ~FileProviderEnumerationObserver() = default;
  virtual void didEnumerateItems(std::vector<FileProviderItemPointer> items) = 0;
  // No page: the listing is complete.
  virtual void finishEnumeratingUpToPage(std::optional<FileProviderPage> nextPage) = 0;
  virtual void finishEnumeratingWithError(std::exception_ptr error) = 0;
  // Nothing when the observer has no preference.
  virtual std::optional<int64_t> suggestedPageSize() const { return std::nullopt; }
  // The provider can't reach its remote: the items that follow are what the container held
  // when it was last listed. Called before them.
  virtual void remoteUnreachable() {}
};

// Receives the changes of a container since a sync anchor. Ends with exactly one finish call.
class FileProviderChangeObserver {
 public:
  virtual ~FileProviderChangeObserver() = default;
  virtual void didUpdateItems(std::vector<FileProviderItemPointer> items) = 0;
  virtual void didDeleteItemsWithIdentifiers(std::vector<FileProviderItemIdentifier> ids) = 0;
  virtual void finishEnumeratingChangesUpToSyncAnchor(FileProviderSyncAnchor anchor,
                                                      bool moreComing) = 0;
  virtual void finishEnumeratingWithError(std::exception_ptr error) = 0;
  virtual std::optional<int64_t> suggestedBatchSize() const { return std::nullopt; }
};

// Lists one container for the system (a folder, the root or the working set). The calls
// return at once; the observers may be called later, from any thread.
class FileProviderEnumeratorProtocol {
 public:
  virtual ~FileProviderEnumeratorProtocol() = default;
  virtual void invalidate() = 0;
  virtual void enumerateItems(std::shared_ptr<FileProviderEnumerationObserver> observer,
                              FileProviderPage page) = 0;
  virtual void enumerateChanges(std::shared_ptr<FileProviderChangeObserver> observer,
                                FileProviderSyncAnchor anchor) = 0;
  virtual void currentSyncAnchor(
      std::function<void(std::optional<FileProviderSyncAnchor>)> completion) = 0;
};

}  // namespace tarnwick::platform
