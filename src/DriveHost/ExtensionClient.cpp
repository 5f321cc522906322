#include "DriveHost/ExtensionClient.h"

#include <future>
#include <mutex>

#include "Platform/FileProvider/FileProviderError.h"
#include "Platform/Foundation/Task.h"

namespace tarnwick {

using namespace platform;

namespace {

// Collects one listing; a listing that goes on in pages is asked for again by the caller.
class ListObserver : public FileProviderEnumerationObserver {
 public:
  void didEnumerateItems(std::vector<FileProviderItemPointer> items) override {
    std::lock_guard lock(mutex_);
    for (auto& item : items) items_.push_back(std::move(item));
  }
  void finishEnumeratingUpToPage(std::optional<FileProviderPage> nextPage) override {
    if (done_.claim()) promise_.set_value(std::move(nextPage));
  }
  void finishEnumeratingWithError(std::exception_ptr error) override {
    if (done_.claim()) promise_.set_exception(error);
  }
  std::optional<int64_t> suggestedPageSize() const override { return 2000; }

  std::optional<FileProviderPage> wait() { return promise_.get_future().get(); }
  std::vector<FileProviderItemPointer> take() {
    std::lock_guard lock(mutex_);
    return std::move(items_);
  }

 private:
  std::mutex mutex_;
  std::vector<FileProviderItemPointer> items_;
  std::promise<std::optional<FileProviderPage>> promise_;
  OnceFlag done_;
};

class ChangeObserver : public FileProviderChangeObserver {
 public:
  void didUpdateItems(std::vector<FileProviderItemPointer> items) override {
    std::lock_guard lock(mutex_);
    for (auto& item : items) updated_.push_back(std::move(item));
  }
  void didDeleteItemsWithIdentifiers(std::vector<FileProviderItemIdentifier> ids) override {
    std::lock_guard lock(mutex_);
    for (auto& id : ids) deleted_.push_back(std::move(id));
  }
  void finishEnumeratingChangesUpToSyncAnchor(FileProviderSyncAnchor anchor,
                                              bool moreComing) override {
    if (done_.claim()) promise_.set_value({std::move(anchor), moreComing});
  }
  void finishEnumeratingWithError(std::exception_ptr error) override {
    if (done_.claim()) promise_.set_exception(error);
  }

  std::pair<FileProviderSyncAnchor, bool> wait() { return promise_.get_future().get(); }
  void moveInto(ExtensionClient::Changes& changes) {
    std::lock_guard lock(mutex_);
    for (auto& item : updated_) changes.updated.push_back(std::move(item));
    for (auto& id : deleted_) changes.deleted.push_back(std::move(id));
  }

 private:
  std::mutex mutex_;
  std::vector<FileProviderItemPointer> updated_;
  std::vector<FileProviderItemIdentifier> deleted_;
  std::promise<std::pair<FileProviderSyncAnchor, bool>> promise_;
  OnceFlag done_;
};

// A completion that is called exactly once hands its outcome to the waiting caller.
template <class T>
struct Outcome {
  std::shared_ptr<std::promise<T>> promise = std::make_shared<std::promise<T>>();
  std::shared_ptr<OnceFlag> once = std::make_shared<OnceFlag>();
  std::future<T> future = promise->get_future();
};

// The outcome, once the completion came; a stop request cancels the provider's work, which
// then completes with its cancellation.
template <class T>
T wait(Outcome<T>& outcome, const std::shared_ptr<Progress>& progress, std::stop_token stop) {
  std::stop_callback cancel(stop, [progress] {
    if (progress) progress->cancel();
  });
  return outcome.future.get();
}

ExtensionClient::Item requireItem(ExtensionClient::Item item) {
  if (!item) throw FileProviderError(FileProviderError::noSuchItem);
  return item;
}

}  // namespace

ExtensionClient::ExtensionClient(std::shared_ptr<FileProviderReplicatedExtension> extension)
    : extension_(std::move(extension)) {}

ExtensionClient::Item ExtensionClient::item(const Identifier& identifier, std::stop_token stop) {
  Outcome<Item> outcome;
  auto progress = extension_->itemForIdentifier(
      identifier, [p = outcome.promise, once = outcome.once](Item item, std::exception_ptr error) {
        if (!once->claim()) return;
        if (error)
          p->set_exception(error);
        else
          p->set_value(std::move(item));
      });
  return requireItem(wait(outcome, progress, stop));
}

std::pair<std::filesystem::path, ExtensionClient::Item> ExtensionClient::fetch(
    const Identifier& identifier, std::stop_token stop) {
  using Result = std::pair<std::filesystem::path, Item>;
  Outcome<Result> outcome;
  auto progress = extension_->fetchContents(
      identifier, std::nullopt,
      [p = outcome.promise, once = outcome.once](std::optional<std::filesystem::path> contents,
                                                 Item item, std::exception_ptr error) {
        if (!once->claim()) return;
        if (error)
          p->set_exception(error);
        else if (!contents || !item)
          p->set_exception(std::make_exception_ptr(FileProviderError::cocoa(
              CocoaError::fileWriteUnknown, "The drive handed back no contents.")));
        else
          p->set_value({*contents, std::move(item)});
      });
  return wait(outcome, progress, stop);
}

namespace {

FileProviderWriteCompletion writeCompletion(const Outcome<ExtensionClient::Item>& outcome) {
  return [p = outcome.promise, once = outcome.once](
             ExtensionClient::Item item, FileProviderItemFields, bool, std::exception_ptr error) {
    if (!once->claim()) return;
    if (error)
      p->set_exception(error);
    else
      p->set_value(std::move(item));
  };
}

}  // namespace

ExtensionClient::Item ExtensionClient::create(Item itemTemplate,
                                              const std::optional<std::filesystem::path>& contents,
                                              FileProviderCreateItemOptions options,
                                              std::stop_token stop) {
  Outcome<Item> outcome;
  auto fields = FileProviderItemFields::filename | FileProviderItemFields::parentItemIdentifier;
  if (contents) fields = fields | FileProviderItemFields::contents;
  auto progress = extension_->createItem(std::move(itemTemplate), fields, contents, options,
                                         writeCompletion(outcome));
  return requireItem(wait(outcome, progress, stop));
}

ExtensionClient::Item ExtensionClient::modify(Item item, FileProviderItemFields fields,
                                              const std::optional<std::filesystem::path>& contents,
                                              std::stop_token stop) {
  Outcome<Item> outcome;
  auto base = item->itemVersion().value_or(FileProviderItemVersion{});
  auto progress =
      extension_->modifyItem(std::move(item), base, fields, contents, {}, writeCompletion(outcome));
  return requireItem(wait(outcome, progress, stop));
}

void ExtensionClient::remove(const Identifier& identifier,
                             const FileProviderItemVersion& baseVersion,
                             FileProviderDeleteItemOptions options, std::stop_token stop) {
  Outcome<void> outcome;
  auto progress =
      extension_->deleteItem(identifier, baseVersion, options,
                             [p = outcome.promise, once = outcome.once](std::exception_ptr error) {
                               if (!once->claim()) return;
                               if (error)
                                 p->set_exception(error);
                               else
                                 p->set_value();
                             });
  wait(outcome, progress, stop);
}

std::vector<ExtensionClient::Item> ExtensionClient::list(const Identifier& container) {
  auto enumerator = extension_->enumerator(container);
  std::vector<Item> items;
  std::optional<FileProviderPage> page = fileProviderInitialPageSortedByName();
  while (page) {
    auto observer = std::make_shared<ListObserver>();
    enumerator->enumerateItems(observer, *page);
    page = observer->wait();
    for (auto& item : observer->take())
      if (item) items.push_back(std::move(item));
  }
  enumerator->invalidate();
  return items;
}

ExtensionClient::Changes ExtensionClient::changes(const FileProviderSyncAnchor& anchor) {
  auto enumerator = extension_->enumerator(std::string(workingSetContainerItemIdentifier));
  Changes changes;
  changes.anchor = anchor;
  // A provider that keeps saying more is coming must not hold the host forever.
  for (int round = 0; round < 10'000; ++round) {
    auto observer = std::make_shared<ChangeObserver>();
    enumerator->enumerateChanges(observer, changes.anchor);
    auto [next, moreComing] = observer->wait();
    observer->moveInto(changes);
    changes.anchor = std::move(next);
    if (!moreComing) break;
  }
  enumerator->invalidate();
  return changes;
}

std::optional<FileProviderSyncAnchor> ExtensionClient::currentAnchor(const Identifier& container) {
  auto enumerator = extension_->enumerator(container);
  auto promise = std::make_shared<std::promise<std::optional<FileProviderSyncAnchor>>>();
  auto once = std::make_shared<OnceFlag>();
  auto future = promise->get_future();
  enumerator->currentSyncAnchor([promise, once](std::optional<FileProviderSyncAnchor> anchor) {
    if (once->claim()) promise->set_value(std::move(anchor));
  });
  auto anchor = future.get();
  enumerator->invalidate();
  return anchor;
}

}  // namespace tarnwick
