#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/FileProvider/FileProviderReplicatedExtension.h"
#include "Platform/Foundation/Error.h"
#include "Support/TestEnvironment.h"

namespace tarnwick::platform {

// One call of an entry point whose completion is awaited: the progress the provider returned,
// the first completion's values, and how many completions arrived.
template <class Result>
class FileProviderPendingCall {
 public:
  std::shared_ptr<Progress> progress;

  void complete(Result result) {
    std::lock_guard lock(mutex_);
    if (++completions_ == 1) result_ = std::move(result);
    changed_.notify_all();
  }
  // The first completion; throws when none arrives in time.
  Result wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return completions_ > 0; }))
      throw Error("The provider didn’t complete the call in time.");
    return *result_;
  }
  int completions() const {
    std::lock_guard lock(mutex_);
    return completions_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int completions_ = 0;
  std::optional<Result> result_;
};

// Records what a listing hands the system, in order, and anything that breaks the rules
// (calls after the finish, a second finish).
class RecordingEnumerationObserver : public FileProviderEnumerationObserver {
 public:
  explicit RecordingEnumerationObserver(std::optional<int64_t> pageSize = std::nullopt)
      : pageSize_(pageSize) {}

  void didEnumerateItems(std::vector<FileProviderItemPointer> items) override;
  void finishEnumeratingUpToPage(std::optional<FileProviderPage> nextPage) override;
  void finishEnumeratingWithError(std::exception_ptr error) override;
  std::optional<int64_t> suggestedPageSize() const override { return pageSize_; }
  void remoteUnreachable() override { toldUnreachable_ = true; }

  // Waits for the finish; throws when it doesn't come in time.
  void waitUntilFinished(std::chrono::milliseconds timeout) const;
  bool isFinished() const;
  std::vector<std::vector<FileProviderItemPointer>> pages() const;
  std::vector<FileProviderItemPointer> items() const;
  // Set when the listing finished with a page (the inner nothing means "complete").
  std::optional<std::optional<FileProviderPage>> finishedPage() const;
  std::exception_ptr error() const;
  std::vector<std::string> violations() const;
  // Whether the provider said it handed over the last listing, as it couldn't reach its remote.
  bool toldUnreachable() const { return toldUnreachable_; }

 private:
  void noteFinish();
  std::optional<int64_t> pageSize_;
  std::atomic<bool> toldUnreachable_ = false;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::vector<FileProviderItemPointer>> pages_;
  std::optional<std::optional<FileProviderPage>> finishedPage_;
  std::exception_ptr error_;
  bool finished_ = false;
  std::vector<std::string> violations_;
};

class RecordingChangeObserver : public FileProviderChangeObserver {
 public:
  explicit RecordingChangeObserver(std::optional<int64_t> batchSize = std::nullopt)
      : batchSize_(batchSize) {}

  void didUpdateItems(std::vector<FileProviderItemPointer> items) override;
  void didDeleteItemsWithIdentifiers(std::vector<FileProviderItemIdentifier> ids) override;
  void finishEnumeratingChangesUpToSyncAnchor(FileProviderSyncAnchor anchor,
                                              bool moreComing) override;
  void finishEnumeratingWithError(std::exception_ptr error) override;
  std::optional<int64_t> suggestedBatchSize() const override { return batchSize_; }

  void waitUntilFinished(std::chrono::milliseconds timeout) const;
  bool isFinished() const;
  std::vector<FileProviderItemPointer> updated() const;
  std::vector<FileProviderItemIdentifier> deleted() const;
  // The calls in order: "delete <n>", "update <n>", "finish" or "error".
  std::vector<std::string> calls() const;
  std::optional<FileProviderSyncAnchor> anchor() const;
  bool moreComing() const;
  std::exception_ptr error() const;
  std::vector<std::string> violations() const;

 private:
  void noteFinish();
  std::optional<int64_t> batchSize_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<FileProviderItemPointer> updated_;
  std::vector<FileProviderItemIdentifier> deleted_;
  std::vector<std::string> calls_;
  std::optional<FileProviderSyncAnchor> anchor_;
  bool moreComing_ = false;
  std::exception_ptr error_;
  bool finished_ = false;
  std::vector<std::string> violations_;
};

// Plays the operating system towards one provider: calls its entry points the way the
// system does and hands back what came through the completions and observers. The blocking
// forms wait for the completion (throwing after the time-out); the start forms return the
// pending call, so a test can cancel its progress or check it while the work runs.
class FileProviderScriptedSystem {
 public:
  struct ItemResult {
    FileProviderItemPointer item;
    std::exception_ptr error;
  };
  struct FetchResult {
    std::optional<std::filesystem::path> contents;
    FileProviderItemPointer item;
    std::exception_ptr error;
  };
  struct WriteResult {
    FileProviderItemPointer item;
    FileProviderItemFields stillPendingFields;
    bool shouldFetchContent = false;
    std::exception_ptr error;
  };
  struct ErrorResult {
    std::exception_ptr error;
  };
  struct Thumbnail {
    FileProviderItemIdentifier identifier;
    std::optional<std::string> imageData;
    std::exception_ptr error;
  };
  struct ThumbnailResult {
    std::vector<Thumbnail> thumbnails;  // as the per-thumbnail calls came
    std::exception_ptr error;
  };

  FileProviderScriptedSystem(const FileProviderExtensionFactory& factory,
                             const FileProviderDomain& domain,
                             std::chrono::milliseconds timeout = tarnwick::testing::patience());
  explicit FileProviderScriptedSystem(std::shared_ptr<FileProviderReplicatedExtension> extension,
                                      std::chrono::milliseconds timeout = tarnwick::testing::patience());

  FileProviderReplicatedExtension& extension() { return *extension_; }

  std::shared_ptr<FileProviderPendingCall<ItemResult>> startItem(
      const FileProviderItemIdentifier& identifier);
  ItemResult item(const FileProviderItemIdentifier& identifier);

  std::shared_ptr<FileProviderPendingCall<FetchResult>> startFetchContents(
      const FileProviderItemIdentifier& identifier);
  FetchResult fetchContents(const FileProviderItemIdentifier& identifier);

  std::shared_ptr<FileProviderPendingCall<WriteResult>> startCreateItem(
      FileProviderItemPointer itemTemplate, const std::optional<std::filesystem::path>& contents,
      FileProviderCreateItemOptions options = {}, FileProviderItemFields fields = {});
  WriteResult createItem(FileProviderItemPointer itemTemplate,
                         const std::optional<std::filesystem::path>& contents,
                         FileProviderCreateItemOptions options = {},
                         FileProviderItemFields fields = {});

  std::shared_ptr<FileProviderPendingCall<WriteResult>> startModifyItem(
      FileProviderItemPointer item, FileProviderItemFields changedFields,
      const std::optional<std::filesystem::path>& contents,
      FileProviderModifyItemOptions options = {});
  WriteResult modifyItem(FileProviderItemPointer item, FileProviderItemFields changedFields,
                         const std::optional<std::filesystem::path>& contents,
                         FileProviderModifyItemOptions options = {});

  std::shared_ptr<FileProviderPendingCall<ErrorResult>> startDeleteItem(
      const FileProviderItemIdentifier& identifier, FileProviderDeleteItemOptions options = {});
  ErrorResult deleteItem(const FileProviderItemIdentifier& identifier,
                         FileProviderDeleteItemOptions options = {});

  // Lists a container through a new enumerator; the factory's failure is rethrown.
  std::shared_ptr<RecordingEnumerationObserver> enumerateItems(
      const FileProviderItemIdentifier& container,
      std::optional<int64_t> suggestedPageSize = std::nullopt,
      const FileProviderPage& page = fileProviderInitialPageSortedByName());
  std::shared_ptr<RecordingEnumerationObserver> enumerateItems(
      FileProviderEnumeratorProtocol& enumerator,
      std::optional<int64_t> suggestedPageSize = std::nullopt,
      const FileProviderPage& page = fileProviderInitialPageSortedByName());
  std::shared_ptr<RecordingChangeObserver> enumerateChanges(
      const FileProviderItemIdentifier& container, const FileProviderSyncAnchor& anchor,
      std::optional<int64_t> suggestedBatchSize = std::nullopt);
  std::shared_ptr<RecordingChangeObserver> enumerateChanges(
      FileProviderEnumeratorProtocol& enumerator, const FileProviderSyncAnchor& anchor,
      std::optional<int64_t> suggestedBatchSize = std::nullopt);
  std::optional<FileProviderSyncAnchor> currentSyncAnchor(
      const FileProviderItemIdentifier& container);

  // Throws when the provider doesn't make thumbnails.
  std::shared_ptr<FileProviderPendingCall<ThumbnailResult>> startFetchThumbnails(
      const std::vector<FileProviderItemIdentifier>& identifiers, FileProviderThumbnailSize size);
  ThumbnailResult fetchThumbnails(const std::vector<FileProviderItemIdentifier>& identifiers,
                                  FileProviderThumbnailSize size);

  // Throws when the provider has no custom actions.
  std::shared_ptr<FileProviderPendingCall<ErrorResult>> startPerformAction(
      const std::string& actionIdentifier, const std::vector<FileProviderItemIdentifier>& items);
  ErrorResult performAction(const std::string& actionIdentifier,
                            const std::vector<FileProviderItemIdentifier>& items);

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::shared_ptr<FileProviderReplicatedExtension> extension_;
  std::chrono::milliseconds timeout_;
};

}  // namespace tarnwick::platform
