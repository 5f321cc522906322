#include "FileProvider/FileProviderEnumerator.h"

#include <algorithm>
#include <cstdio>

#include "FileProvider/FileProviderErrorMapping.h"
#include "FileProvider/FileProviderItem.h"
#include "Platform/FileProvider/FileProviderError.h"

namespace tarnwick {

namespace {

bool hasPending(ProviderContext& context) {
  std::lock_guard guard(context.lock);
  return !context.pendingUpdated.empty() || !context.pendingDeleted.empty();
}

bool isUnreachable(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::FileProviderError& known) {
    return known.domain() == platform::FileProviderError::fileProviderDomain &&
           known.code() == platform::FileProviderError::serverUnreachable;
  } catch (...) {
    return false;
  }
}

// Walks collect what they report before they hand it over, and the extension may delete an
// item in between: updates for items the index no longer holds would bring them back.
void dropUpdatesOfRemovedItems(ProviderContext& context) {
  std::deque<platform::FileProviderItemPointer> updates;
  {
    std::lock_guard guard(context.lock);
    updates.swap(context.pendingUpdated);
  }
  if (updates.empty()) return;
  // The index's lock is never taken while `lock` is held.
  std::erase_if(updates, [&](const platform::FileProviderItemPointer& item) {
    return item && !context.index.path(item->itemIdentifier());
  });
  std::lock_guard guard(context.lock);
  // Ahead of what was added meanwhile: the order stays the order of finding.
  context.pendingUpdated.insert(context.pendingUpdated.begin(),
                                std::make_move_iterator(updates.begin()),
                                std::make_move_iterator(updates.end()));
}

}  // namespace

FileProviderEnumerator::FileProviderEnumerator(std::optional<std::string> path,
                                               std::shared_ptr<ProviderContext> context)
    : path(std::move(path)), context(std::move(context)) {}

FileProviderEnumerator::~FileProviderEnumerator() {
  std::lock_guard guard(tasksLock_);
  for (auto& task : tasks_) {
    task.thread.request_stop();
    // The system may let go of the enumerator from inside one of its own tasks' calls.
    if (task.thread.get_id() == std::this_thread::get_id())
      task.thread.detach();
    else if (task.thread.joinable())
      task.thread.join();
  }
}

void FileProviderEnumerator::start(std::function<void(std::stop_token)> body) {
  std::lock_guard guard(tasksLock_);
  std::erase_if(tasks_, [](Running& task) {
    if (!task.done->load()) return false;
    if (task.thread.joinable()) task.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([body = std::move(body), done](std::stop_token stop) {
    body(stop);
    done->store(true);
  });
  tasks_.push_back(Running{std::move(thread), std::move(done)});
}

void FileProviderEnumerator::invalidate() {
  std::lock_guard guard(tasksLock_);
  if (!tasks_.empty()) tasks_.back().thread.request_stop();
}

void FileProviderEnumerator::enumerateItems(
    std::shared_ptr<platform::FileProviderEnumerationObserver> observer,
    platform::FileProviderPage) {
  if (!path) {
    observer->finishEnumeratingUpToPage(std::nullopt);
    return;
  }
  auto startTime = context->clock().now();
  start([context = context, folder = *path, observer = std::move(observer),
         startTime](std::stop_token stop) {
    enumerateItems(*context, folder, *observer, startTime, stop);
  });
}

void FileProviderEnumerator::enumerateChanges(
    std::shared_ptr<platform::FileProviderChangeObserver> observer,
    platform::FileProviderSyncAnchor) {
  if (path) {
    context->markListed(*path);
    observer->finishEnumeratingWithError(std::make_exception_ptr(
        platform::FileProviderError(platform::FileProviderError::syncAnchorExpired)));
    return;
  }
  start([context = context, observer = std::move(observer)](std::stop_token stop) {
    enumerateChanges(*context, *observer, stop);
  });
}

void FileProviderEnumerator::currentSyncAnchor(
    std::function<void(std::optional<platform::FileProviderSyncAnchor>)> completion) {
  completion(syncAnchorNow(context->clock()));
}

platform::FileProviderSyncAnchor FileProviderEnumerator::syncAnchorNow(
    const platform::Clock& clock) {
  return FileProviderItem::timeText(clock.now());
}

void FileProviderEnumerator::enumerateItems(ProviderContext& context, const std::string& path,
                                            platform::FileProviderEnumerationObserver& observer,
                                            platform::Date start, std::stop_token stop) {
  std::vector<platform::FileProviderItemPointer> items;
  platform::Date listed;
  try {
    // A write that lands while the folder is listed must not be undone by the listing.
    auto mark = context.writeMark();
    auto entries = context.fs.list(path, stop);
    listed = context.clock().now();
    items = context.makeItems(entries, path, mark);
    context.markListed(path);
    context.rememberListing(path, entries);
  } catch (...) {
    auto error = fileProviderError(std::current_exception());
    // Without the remote, the folder shows what its last listing held.
    std::optional<std::vector<RemoteEntry>> remembered;
    if (isUnreachable(error)) {
      try {
        remembered = context.rememberedListing(path);
        if (remembered) items = context.makeItems(*remembered, path);
      } catch (...) {
        remembered.reset();
      }
    }
    if (!remembered) {
      observer.finishEnumeratingWithError(error);
      return;
    }
    listed = context.clock().now();
    enumeratorLog().notice("The remote can’t be reached; a folder shows its last listing");
    observer.remoteUnreachable();
  }

  auto suggested = observer.suggestedPageSize();
  auto pageSize =
      static_cast<std::size_t>(suggested ? std::max<std::int64_t>(*suggested, 1) : defaultPageSize);
  for (std::size_t first = 0; first < items.size(); first += pageSize) {
    auto last = std::min(items.size(), first + pageSize);
    observer.didEnumerateItems(std::vector<platform::FileProviderItemPointer>(
        items.begin() + static_cast<std::ptrdiff_t>(first),
        items.begin() + static_cast<std::ptrdiff_t>(last)));
  }
  observer.finishEnumeratingUpToPage(std::nullopt);

  auto end = context.clock().now();
  char line[160];
  std::snprintf(line, sizeof line, "%ld items: listed in %.2f s, handed over in %.2f s",
                static_cast<long>(items.size()), listed - start, end - listed);
  enumeratorLog().info(line);
}

void FileProviderEnumerator::enumerateChanges(ProviderContext& context,
                                              platform::FileProviderChangeObserver& observer,
                                              std::stop_token stop) {
  // Changes still pending go first; no new re-check starts while any wait.
  if (!hasPending(context)) {
    auto rechecked = context.recheckFolders(stop);
    try {
      context.scheduleSweep();
    } catch (const std::exception& error) {
      enumeratorLog().error(std::string("Could not schedule the whole-drive sweep: ") +
                            error.what());
    }
    auto crawled = context.crawl(stop);
    std::lock_guard guard(context.lock);
    for (auto* found : {&rechecked, &crawled}) {
      context.pendingUpdated.insert(context.pendingUpdated.end(), found->updated.begin(),
                                    found->updated.end());
      context.pendingDeleted.insert(context.pendingDeleted.end(), found->deleted.begin(),
                                    found->deleted.end());
    }
  }

  dropUpdatesOfRemovedItems(context);
  auto suggested = observer.suggestedBatchSize();
  auto batchSize = static_cast<std::size_t>(suggested ? std::max<std::int64_t>(*suggested, 1)
                                                      : defaultBatchSize);
  ProviderContext::Changes batch;
  {
    std::lock_guard guard(context.lock);
    batch = context.takeChanges(batchSize);
  }
  if (!batch.deleted.empty()) observer.didDeleteItemsWithIdentifiers(std::move(batch.deleted));
  if (!batch.updated.empty()) observer.didUpdateItems(std::move(batch.updated));
  auto anchor = syncAnchorNow(context.clock());
  bool moreComing = hasPending(context);
  observer.finishEnumeratingChangesUpToSyncAnchor(std::move(anchor), moreComing);
}

}  // namespace tarnwick
