#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "FileProvider/ProviderContext.h"
#include "Platform/FileProvider/FileProviderEnumeration.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Date.h"

namespace tarnwick {

// Lists one container of a drive for the system: a folder (the root has the empty path) or,
// without a path, the working set. A folder is listed in one engine request and handed over
// in pages; changes reach the system only through the working set, whose change requests run
// the re-checks, the sweep schedule and the crawl and hand their findings over in batches. A
// folder's own change request always answers "sync anchor expired", so the system lists it
// again. The sync anchor is the current time and is never compared.
//
// Every call returns at once and leaves its work to a task of its own; a new call does not
// stop the previous task. Going away stops and waits for the tasks still running.
class FileProviderEnumerator : public platform::FileProviderEnumeratorProtocol {
 public:
  FileProviderEnumerator() = delete;
  FileProviderEnumerator(std::optional<std::string> path, std::shared_ptr<ProviderContext> context);
  ~FileProviderEnumerator() override;
  FileProviderEnumerator(const FileProviderEnumerator&) = delete;
  FileProviderEnumerator& operator=(const FileProviderEnumerator&) = delete;

  // Relative to the drive's root, "" for the root folder; nothing for the working set.
  const std::optional<std::string> path;
  const std::shared_ptr<ProviderContext> context;

  // Stops the newest task.
  void invalidate() override;
  void enumerateItems(std::shared_ptr<platform::FileProviderEnumerationObserver> observer,
                      platform::FileProviderPage page) override;
  void enumerateChanges(std::shared_ptr<platform::FileProviderChangeObserver> observer,
                        platform::FileProviderSyncAnchor anchor) override;
  void currentSyncAnchor(
      std::function<void(std::optional<platform::FileProviderSyncAnchor>)> completion) override;

  // The task bodies, blocking. One folder listed and handed over in pages (500 unless the
  // observer suggests a size); `start` is when the system's call came.
  static void enumerateItems(ProviderContext& context, const std::string& path,
                             platform::FileProviderEnumerationObserver& observer,
                             platform::Date start, std::stop_token stop = {});
  // The working set's changes: pending ones first, else a re-check, the sweep schedule and a
  // crawl pass; handed over in one batch (200 unless the observer suggests a size).
  static void enumerateChanges(ProviderContext& context,
                               platform::FileProviderChangeObserver& observer,
                               std::stop_token stop = {});

  // The decimal text of the clock's time in seconds since 1970, shortest form that reads
  // back as the same number.
  static platform::FileProviderSyncAnchor syncAnchorNow(const platform::Clock& clock);

  static constexpr std::int64_t defaultPageSize = 500;
  static constexpr std::int64_t defaultBatchSize = 200;

 private:
  struct Running {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void start(std::function<void(std::stop_token)> body);

  std::mutex tasksLock_;
  std::vector<Running> tasks_;  // the newest last
};

}  // namespace tarnwick
