/*
 * Calls a provider's entry points for a test and gathers the answers. Each start form makes a
 * pending call, hands the provider a completion that shares it, and returns it; the blocking form
 * waits on that call and gives back its first result. Listings go through an enumerator to a
 * recording observer, which stores what arrives and wakes the waiting thread at the finish. Errors
 * the provider reports through completions and observers are kept as data, while a time-out is
 * thrown. Answers may come on another thread or before the entry point returns, so the observers
 * guard what they record with a mutex.
 */
#include "Support/FileProviderScriptedSystem.h"

namespace tarnwick::platform {

// Listing observer.

void RecordingEnumerationObserver::didEnumerateItems(std::vector<FileProviderItemPointer> items) {
  std::lock_guard lock(mutex_);
  // A late page is noted as a violation and still stored, so pages() shows it too.
  if (finished_) violations_.push_back("items after the finish");
  pages_.push_back(std::move(items));
}

// The caller already holds mutex_; locking here would lock it twice. It must run after the caller
// has tested finished_, because it sets the flag by which a first finish is told from a later one.
void RecordingEnumerationObserver::noteFinish() {
  if (finished_) violations_.push_back("finished twice");
  finished_ = true;
  changed_.notify_all();
}

void RecordingEnumerationObserver::finishEnumeratingUpToPage(
    std::optional<FileProviderPage> nextPage) {
  std::lock_guard lock(mutex_);
  // The first finish wins. A finish without a next page still fills the outer optional, which then
  // holds an empty inner one. That differs from finishedPage_ being unset, as it is before the
  // finish or after an error.
  if (!finished_) finishedPage_ = std::move(nextPage);
  noteFinish();
}

void RecordingEnumerationObserver::finishEnumeratingWithError(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  // finishedPage_ stays unset on this path, so an error finish can be told from a normal one even
  // when the pointer is null.
  if (!finished_) error_ = error;
  noteFinish();
}

void RecordingEnumerationObserver::waitUntilFinished(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is tested before the first sleep, so a finish that came earlier returns at once,
  // and a spurious wake-up doesn't end the wait. The mutex is released while sleeping, which lets
  // the provider's thread deliver.
  if (!changed_.wait_for(lock, timeout, [&] { return finished_; }))
    throw Error("The listing didn’t finish in time.");
}

bool RecordingEnumerationObserver::isFinished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

std::vector<std::vector<FileProviderItemPointer>> RecordingEnumerationObserver::pages() const {
  std::lock_guard lock(mutex_);
  return pages_;
}

std::vector<FileProviderItemPointer> RecordingEnumerationObserver::items() const {
  std::lock_guard lock(mutex_);
  std::vector<FileProviderItemPointer> all;
  // Joins the pages in order of arrival: pages of 2 and 3 items give one list of 5. An empty page
  // leaves no trace here but does appear in pages().
  for (const auto& page : pages_) all.insert(all.end(), page.begin(), page.end());
  return all;
}

std::optional<std::optional<FileProviderPage>> RecordingEnumerationObserver::finishedPage() const {
  std::lock_guard lock(mutex_);
  return finishedPage_;
}

std::exception_ptr RecordingEnumerationObserver::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::vector<std::string> RecordingEnumerationObserver::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

// Change observer.

void RecordingChangeObserver::didUpdateItems(std::vector<FileProviderItemPointer> items) {
  std::lock_guard lock(mutex_);
  if (finished_) violations_.push_back("updates after the finish");
  // An empty batch is logged too, as "update 0". calls_ keeps the order between updates and
  // deletions, which the two separate lists lose.
  calls_.push_back("update " + std::to_string(items.size()));
  updated_.insert(updated_.end(), items.begin(), items.end());
}

void RecordingChangeObserver::didDeleteItemsWithIdentifiers(
    std::vector<FileProviderItemIdentifier> ids) {
  std::lock_guard lock(mutex_);
  if (finished_) violations_.push_back("deletions after the finish");
  calls_.push_back("delete " + std::to_string(ids.size()));
  // Appended as they come, so an identifier reported twice appears twice.
  deleted_.insert(deleted_.end(), ids.begin(), ids.end());
}

// Needs mutex_ held and the caller's first-finish test done, as in the listing observer.
void RecordingChangeObserver::noteFinish() {
  if (finished_) violations_.push_back("finished twice");
  finished_ = true;
  changed_.notify_all();
}

void RecordingChangeObserver::finishEnumeratingChangesUpToSyncAnchor(FileProviderSyncAnchor anchor,
                                                                     bool moreComing) {
  std::lock_guard lock(mutex_);
  // Logged before the first-finish test, so a repeated finish shows as well. A finish followed by
  // an error gives "finish", "error" in calls_, keeps the first anchor, leaves error_ null and
  // adds "finished twice" to the violations.
  calls_.push_back("finish");
  if (!finished_) {
    anchor_ = std::move(anchor);
    moreComing_ = moreComing;
  }
  noteFinish();
}

void RecordingChangeObserver::finishEnumeratingWithError(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  calls_.push_back("error");
  // When the error is the first finish, anchor_ stays unset and moreComing_ false, so a false
  // moreComing() alone doesn't prove that the listing completed.
  if (!finished_) error_ = error;
  noteFinish();
}

void RecordingChangeObserver::waitUntilFinished(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // A time-out changes nothing in the observer: a finish that comes later is still recorded as the
  // first one.
  if (!changed_.wait_for(lock, timeout, [&] { return finished_; }))
    throw Error("The change listing didn’t finish in time.");
}

bool RecordingChangeObserver::isFinished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

std::vector<FileProviderItemPointer> RecordingChangeObserver::updated() const {
  std::lock_guard lock(mutex_);
  return updated_;
}

std::vector<FileProviderItemIdentifier> RecordingChangeObserver::deleted() const {
  std::lock_guard lock(mutex_);
  return deleted_;
}

std::vector<std::string> RecordingChangeObserver::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::optional<FileProviderSyncAnchor> RecordingChangeObserver::anchor() const {
  std::lock_guard lock(mutex_);
  return anchor_;
}

bool RecordingChangeObserver::moreComing() const {
  std::lock_guard lock(mutex_);
  return moreComing_;
}

std::exception_ptr RecordingChangeObserver::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::vector<std::string> RecordingChangeObserver::violations() const {
  std::lock_guard lock(mutex_);
  return violations_;
}

// The system.

FileProviderScriptedSystem::FileProviderScriptedSystem(const FileProviderExtensionFactory& factory,
                                                       const FileProviderDomain& domain,
                                                       std::chrono::milliseconds timeout)
    : FileProviderScriptedSystem(factory(domain), timeout) {}

FileProviderScriptedSystem::FileProviderScriptedSystem(
    std::shared_ptr<FileProviderReplicatedExtension> extension, std::chrono::milliseconds timeout)
    : extension_(std::move(extension)), timeout_(timeout) {
  // Tested once here, so the other methods can dereference extension_ without a check. The factory
  // form delegates to this constructor and gets the same test.
  if (!extension_) throw Error("The provider couldn’t be made.");
}

std::shared_ptr<FileProviderPendingCall<FileProviderScriptedSystem::ItemResult>>
FileProviderScriptedSystem::startItem(const FileProviderItemIdentifier& identifier) {
  // The completion holds its own reference to the pending call, so an answer after a time-out
  // still has a live object to write to. If the provider completes before its entry point returns,
  // the result is stored and a later wait() returns at once. progress is set after that return, so
  // code that runs on completion can't count on it.
  auto call = std::make_shared<FileProviderPendingCall<ItemResult>>();
  call->progress = extension_->itemForIdentifier(
      identifier, [call](FileProviderItemPointer item, std::exception_ptr error) {
        call->complete({std::move(item), error});
      });
  return call;
}

FileProviderScriptedSystem::ItemResult FileProviderScriptedSystem::item(
    const FileProviderItemIdentifier& identifier) {
  // A failure the provider reports comes back in the result's error field; wait() throws when no
  // completion arrives.
  return startItem(identifier)->wait(timeout_);
}

std::shared_ptr<FileProviderPendingCall<FileProviderScriptedSystem::FetchResult>>
FileProviderScriptedSystem::startFetchContents(const FileProviderItemIdentifier& identifier) {
  auto call = std::make_shared<FileProviderPendingCall<FetchResult>>();
  call->progress =
      extension_->fetchContents(identifier, std::nullopt,
                                [call](std::optional<std::filesystem::path> contents,
                                       FileProviderItemPointer item, std::exception_ptr error) {
                                  // The three values are stored as one result under the pending
                                  // call's lock, so a waiter gets them together.
                                  call->complete({std::move(contents), std::move(item), error});
                                });
  return call;
}

FileProviderScriptedSystem::FetchResult FileProviderScriptedSystem::fetchContents(
    const FileProviderItemIdentifier& identifier) {
  return startFetchContents(identifier)->wait(timeout_);
}

namespace {

// Serves both creating and modifying, whose completions take the same values. The lambda copies
// the shared_ptr out of the reference parameter; a captured reference would dangle once the start
// form had returned.
FileProviderWriteCompletion writeCompletion(
    const std::shared_ptr<FileProviderPendingCall<FileProviderScriptedSystem::WriteResult>>& call) {
  return [call](FileProviderItemPointer item, FileProviderItemFields pending, bool shouldFetch,
                std::exception_ptr error) {
    call->complete({std::move(item), pending, shouldFetch, error});
  };
}

}  // namespace

std::shared_ptr<FileProviderPendingCall<FileProviderScriptedSystem::WriteResult>>
FileProviderScriptedSystem::startCreateItem(FileProviderItemPointer itemTemplate,
                                            const std::optional<std::filesystem::path>& contents,
                                            FileProviderCreateItemOptions options,
                                            FileProviderItemFields fields) {
  auto call = std::make_shared<FileProviderPendingCall<WriteResult>>();
  // The arguments go to the provider unchecked, so a null template reaches it as it is.
  call->progress =
      extension_->createItem(itemTemplate, fields, contents, options, writeCompletion(call));
  return call;
}

FileProviderScriptedSystem::WriteResult FileProviderScriptedSystem::createItem(
    FileProviderItemPointer itemTemplate, const std::optional<std::filesystem::path>& contents,
    FileProviderCreateItemOptions options, FileProviderItemFields fields) {
  // The pending call is out of reach for the caller here. To check that the provider completes
  // just once, use startCreateItem() and look at completions().
  return startCreateItem(itemTemplate, contents, options, fields)->wait(timeout_);
}

std::shared_ptr<FileProviderPendingCall<FileProviderScriptedSystem::WriteResult>>
FileProviderScriptedSystem::startModifyItem(FileProviderItemPointer item,
                                            FileProviderItemFields changedFields,
                                            const std::optional<std::filesystem::path>& contents,
                                            FileProviderModifyItemOptions options) {
  auto call = std::make_shared<FileProviderPendingCall<WriteResult>>();
  // The base version comes from the passed item, so a test can play a stale edit with an item that
  // carries an older version. An item without a version gives a default-constructed one. The item
  // is dereferenced here and must not be null.
  call->progress =
      extension_->modifyItem(item, item->itemVersion().value_or(FileProviderItemVersion{}),
                             changedFields, contents, options, writeCompletion(call));
  return call;
}

FileProviderScriptedSystem::WriteResult FileProviderScriptedSystem::modifyItem(
    FileProviderItemPointer item, FileProviderItemFields changedFields,
    const std::optional<std::filesystem::path>& contents, FileProviderModifyItemOptions options) {
  return startModifyItem(item, changedFields, contents, options)->wait(timeout_);
}

std::shared_ptr<FileProviderPendingCall<FileProviderScriptedSystem::ErrorResult>>
FileProviderScriptedSystem::startDeleteItem(const FileProviderItemIdentifier& identifier,
                                            FileProviderDeleteItemOptions options) {
  auto call = std::make_shared<FileProviderPendingCall<ErrorResult>>();
  // With just an identifier to go by, the provider gets a default-constructed version, unlike in
  // startModifyItem(). A delete based on a particular version can't be played through this method.
  call->progress =
      extension_->deleteItem(identifier, FileProviderItemVersion{}, options,
                             [call](std::exception_ptr error) { call->complete({error}); });
  return call;
}

FileProviderScriptedSystem::ErrorResult FileProviderScriptedSystem::deleteItem(
    const FileProviderItemIdentifier& identifier, FileProviderDeleteItemOptions options) {
  return startDeleteItem(identifier, options)->wait(timeout_);
}

std::shared_ptr<RecordingEnumerationObserver> FileProviderScriptedSystem::enumerateItems(
    const FileProviderItemIdentifier& container, std::optional<int64_t> suggestedPageSize,
    const FileProviderPage& page) {
  auto enumerator = extension_->enumerator(container);
  auto observer = enumerateItems(*enumerator, suggestedPageSize, page);
  // Comes after the wait inside enumerateItems(), because the provider may still be delivering
  // when its own entry point returns.
  enumerator->invalidate();
  return observer;
}

// Asks for a single page and doesn't follow the next one: the caller takes it from finishedPage()
// and passes it in, so a listing in three pages needs three calls. The enumerator is left valid
// for that.
std::shared_ptr<RecordingEnumerationObserver> FileProviderScriptedSystem::enumerateItems(
    FileProviderEnumeratorProtocol& enumerator, std::optional<int64_t> suggestedPageSize,
    const FileProviderPage& page) {
  auto observer = std::make_shared<RecordingEnumerationObserver>(suggestedPageSize);
  enumerator.enumerateItems(observer, page);
  observer->waitUntilFinished(timeout_);
  return observer;
}

std::shared_ptr<RecordingChangeObserver> FileProviderScriptedSystem::enumerateChanges(
    const FileProviderItemIdentifier& container, const FileProviderSyncAnchor& anchor,
    std::optional<int64_t> suggestedBatchSize) {
  auto enumerator = extension_->enumerator(container);
  auto observer = enumerateChanges(*enumerator, anchor, suggestedBatchSize);
  // Waits for the finish first, for the same reason as in the item listing.
  enumerator->invalidate();
  return observer;
}

// Fetches one batch. When moreComing() is true, the caller goes on by passing the observer's
// anchor() to another call; the enumerator stays valid in between.
std::shared_ptr<RecordingChangeObserver> FileProviderScriptedSystem::enumerateChanges(
    FileProviderEnumeratorProtocol& enumerator, const FileProviderSyncAnchor& anchor,
    std::optional<int64_t> suggestedBatchSize) {
  auto observer = std::make_shared<RecordingChangeObserver>(suggestedBatchSize);
  enumerator.enumerateChanges(observer, anchor);
  observer->waitUntilFinished(timeout_);
  return observer;
}

std::optional<FileProviderSyncAnchor> FileProviderScriptedSystem::currentSyncAnchor(
    const FileProviderItemIdentifier& container) {
  auto enumerator = extension_->enumerator(container);
  // Shared with the completion, which may come after a time-out.
  auto call = std::make_shared<FileProviderPendingCall<std::optional<FileProviderSyncAnchor>>>();
  enumerator->currentSyncAnchor(
      [call](std::optional<FileProviderSyncAnchor> anchor) { call->complete(std::move(anchor)); });
  // An empty anchor is an answer and is returned as such; no answer at all throws.
  auto anchor = call->wait(timeout_);
  enumerator->invalidate();
  return anchor;
}

std::shared_ptr<FileProviderPendingCall<FileProviderScriptedSystem::ThumbnailResult>>
FileProviderScriptedSystem::startFetchThumbnails(
    const std::vector<FileProviderItemIdentifier>& identifiers, FileProviderThumbnailSize size) {
  // Making thumbnails is an optional interface, looked up on the provider at run time. A provider
  // without it throws before a pending call exists, so the start form itself fails and not the
  // wait.
  auto* thumbnailing = dynamic_cast<FileProviderThumbnailing*>(extension_.get());
  if (!thumbnailing) throw Error("The provider makes no thumbnails.");
  auto call = std::make_shared<FileProviderPendingCall<ThumbnailResult>>();
  // Thumbnails may arrive on several threads at once, so the list has a mutex of its own. Both
  // lambdas share it, which keeps it alive after this function returns.
  struct Collected {
    std::mutex mutex;
    std::vector<Thumbnail> thumbnails;
  };
  auto collected = std::make_shared<Collected>();
  call->progress = thumbnailing->fetchThumbnails(
      identifiers, size,
      [collected](const FileProviderItemIdentifier& identifier, std::optional<std::string> data,
                  std::exception_ptr error) {
        std::lock_guard lock(collected->mutex);
        collected->thumbnails.push_back({identifier, std::move(data), error});
      },
      [call, collected](std::exception_ptr error) {
        // Copies the list under its lock and completes after releasing it, so the two mutexes
        // aren't held together. A thumbnail that arrives later goes into the collected list but
        // not into the result, and an identifier the provider passed over is simply absent.
        std::vector<Thumbnail> thumbnails;
        {
          std::lock_guard lock(collected->mutex);
          thumbnails = collected->thumbnails;
        }
        call->complete({std::move(thumbnails), error});
      });
  return call;
}

FileProviderScriptedSystem::ThumbnailResult FileProviderScriptedSystem::fetchThumbnails(
    const std::vector<FileProviderItemIdentifier>& identifiers, FileProviderThumbnailSize size) {
  // Thumbnails stand in order of arrival, so match them to the request by identifier and not by
  // position.
  return startFetchThumbnails(identifiers, size)->wait(timeout_);
}

std::shared_ptr<FileProviderPendingCall<FileProviderScriptedSystem::ErrorResult>>
FileProviderScriptedSystem::startPerformAction(
    const std::string& actionIdentifier, const std::vector<FileProviderItemIdentifier>& items) {
  // Also an optional interface. The cast gives a plain pointer into the object that extension_
  // owns, so it needs no release.
  auto* actions = dynamic_cast<FileProviderCustomAction*>(extension_.get());
  if (!actions) throw Error("The provider has no actions of its own.");
  auto call = std::make_shared<FileProviderPendingCall<ErrorResult>>();
  call->progress = actions->performAction(
      actionIdentifier, items, [call](std::exception_ptr error) { call->complete({error}); });
  return call;
}

FileProviderScriptedSystem::ErrorResult FileProviderScriptedSystem::performAction(
    const std::string& actionIdentifier, const std::vector<FileProviderItemIdentifier>& items) {
  // A missing interface throws from the start form, before any waiting; a failed action is
  // reported in the result's error field.
  return startPerformAction(actionIdentifier, items)->wait(timeout_);
}

}  // namespace tarnwick::platform
