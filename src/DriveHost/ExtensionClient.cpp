#include "DriveHost/ExtensionClient.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>
#include <system_error>

#include "Platform/FileProvider/FileProviderError.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Task.h"

namespace tarnwick {

using namespace platform;

namespace {

using Clock = std::chrono::steady_clock;

// Waits for the future, until `deadline` when there is one; throws std::system_error
// ETIMEDOUT when the deadline passed first.
template <class T>
T waitUntil(std::future<T>& future, std::optional<Clock::time_point> deadline) {
  if (deadline && future.wait_until(*deadline) != std::future_status::ready)
    throw std::system_error(ETIMEDOUT, std::system_category(),
                            "The drive’s provider took too long");
  return future.get();
}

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
  void remoteUnreachable() override { unreachable_ = true; }

  // The waiting caller goes on without the listing; what the provider still hands over is
  // dropped.
  void abandon() { finishEnumeratingWithError(std::make_exception_ptr(CancellationError())); }
  std::optional<FileProviderPage> wait(std::optional<Clock::time_point> deadline) {
    return waitUntil(future_, deadline);
  }
  std::vector<FileProviderItemPointer> take() {
    std::lock_guard lock(mutex_);
    return std::move(items_);
  }
  bool unreachable() const { return unreachable_; }

 private:
  std::mutex mutex_;
  std::vector<FileProviderItemPointer> items_;
  std::promise<std::optional<FileProviderPage>> promise_;
  std::future<std::optional<FileProviderPage>> future_ = promise_.get_future();
  OnceFlag done_;
  std::atomic<bool> unreachable_ = false;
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

  void abandon() { finishEnumeratingWithError(std::make_exception_ptr(CancellationError())); }
  std::pair<FileProviderSyncAnchor, bool> wait() { return future_.get(); }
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
  std::future<std::pair<FileProviderSyncAnchor, bool>> future_ = promise_.get_future();
  OnceFlag done_;
};

// A completion that is called exactly once hands its outcome to the waiting caller.
template <class T>
struct Outcome {
  std::shared_ptr<std::promise<T>> promise = std::make_shared<std::promise<T>>();
  std::shared_ptr<OnceFlag> once = std::make_shared<OnceFlag>();
  std::future<T> future = promise->get_future();
};

// How long work the provider was told to stop may take to end before it is left to itself.
constexpr std::chrono::milliseconds cancelGrace(500);

// The outcome, once the completion came; a stop request cancels the provider's work, which
// then completes with its cancellation, or is left to itself after a moment: whoever stopped
// it (an interrupted program, a host that ends) has gone on.
template <class T>
T wait(Outcome<T>& outcome, const std::shared_ptr<Progress>& progress, std::stop_token stop) {
  std::stop_callback cancel(stop, [progress] {
    if (progress) progress->cancel();
  });
  while (outcome.future.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (!stop.stop_requested()) continue;
    if (outcome.future.wait_for(cancelGrace) == std::future_status::ready) break;
    throw CancellationError();
  }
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

std::vector<ExtensionClient::Item> ExtensionClient::list(const Identifier& container,
                                                         std::stop_token stop,
                                                         std::optional<double> timeout,
                                                         bool* remembered) {
  if (stop.stop_requested()) throw CancellationError();
  auto enumerator = extension_->enumerator(container);
  // Whatever way the wait ends, the provider's listing ends too.
  struct Invalidate {
    FileProviderEnumeratorProtocol& enumerator;
    ~Invalidate() { enumerator.invalidate(); }
  } invalidate{*enumerator};
  std::optional<Clock::time_point> deadline;
  if (timeout)
    deadline = Clock::now() +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*timeout));
  std::vector<Item> items;
  std::optional<FileProviderPage> page = fileProviderInitialPageSortedByName();
  while (page) {
    auto observer = std::make_shared<ListObserver>();
    enumerator->enumerateItems(observer, *page);
    {
      std::stop_callback abandon(stop, [observer] { observer->abandon(); });
      page = observer->wait(deadline);
    }
    if (remembered && observer->unreachable()) *remembered = true;
    for (auto& item : observer->take())
      if (item) items.push_back(std::move(item));
  }
  return items;
}

ExtensionClient::Changes ExtensionClient::changes(const FileProviderSyncAnchor& anchor,
                                                  std::stop_token stop) {
  if (stop.stop_requested()) throw CancellationError();
  auto enumerator = extension_->enumerator(std::string(workingSetContainerItemIdentifier));
  struct Invalidate {
    FileProviderEnumeratorProtocol& enumerator;
    ~Invalidate() { enumerator.invalidate(); }
  } invalidate{*enumerator};
  Changes changes;
  changes.anchor = anchor;
  // A provider that keeps saying more is coming must not hold the host forever.
  for (int round = 0; round < 10'000; ++round) {
    auto observer = std::make_shared<ChangeObserver>();
    enumerator->enumerateChanges(observer, changes.anchor);
    std::pair<FileProviderSyncAnchor, bool> answer;
    {
      std::stop_callback abandon(stop, [observer] { observer->abandon(); });
      answer = observer->wait();
    }
    auto& [next, moreComing] = answer;
    observer->moveInto(changes);
    changes.anchor = std::move(next);
    if (!moreComing) break;
  }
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
