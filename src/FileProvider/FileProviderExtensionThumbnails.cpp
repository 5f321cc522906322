// Thumbnails of a drive's images and PDF files, made from a copy fetched from the remote.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "FileProvider/FileProviderErrorMapping.h"
#include "FileProvider/FileProviderExtension.h"
#include "Platform/Desktop/ThumbnailRenderer.h"
#include "Platform/FileProvider/FileProviderError.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Foundation/UniformType.h"

namespace tarnwick {

using platform::FileProviderError;
using platform::Progress;
using platform::UniformType;

namespace {

using PerThumbnail = std::function<void(const platform::FileProviderItemIdentifier&,
                                        std::optional<std::string>, std::exception_ptr)>;

std::exception_ptr cancelledError() {
  return std::make_exception_ptr(FileProviderError::cocoa(platform::CocoaError::userCancelled));
}

// The copied file goes however the thumbnail ends.
class CopiedFile {
 public:
  explicit CopiedFile(std::filesystem::path path) : path_(std::move(path)) {}
  // The error_code form keeps the destructor from throwing, also when the fetch failed before any
  // file was made.
  ~CopiedFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  CopiedFile(const CopiedFile&) = delete;
  CopiedFile& operator=(const CopiedFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace

int FileProviderExtension::thumbnailEdge(platform::FileProviderThumbnailSize size) {
  // With a NaN width, std::max returns the NaN and the negated test below turns it into 256.
  // Otherwise 300.7 by 200 gives 300, as the cast drops the fraction.
  double larger = std::max(size.width, size.height);
  if (!(larger >= 256)) return 256;  // NaN included
  if (larger >= 1024) return 1024;
  return static_cast<int>(larger);
}

std::optional<std::string> FileProviderExtension::thumbnail(
    const platform::FileProviderItemIdentifier& identifier,
    platform::FileProviderThumbnailSize size, std::stop_token stop) {
  if (stop.stop_requested()) std::rethrow_exception(cancelledError());
  auto path = context_->index.path(identifier);
  if (!path) throw FileProviderError(FileProviderError::noSuchItem);
  auto found = context_->item(*path, stop);
  // Size and type are checked before the download, so a refused item costs no transfer; a file of
  // exactly the limit still passes.
  if (found->entry.isDir || found->entry.size > thumbnailSizeLimit) return std::nullopt;
  auto type = FileProviderItem::contentType(found->entry);
  if (!type.conforms(UniformType::image()) && !type.conforms(UniformType::pdf()))
    return std::nullopt;

  // Made before the fetch, so that a partial file is also removed when fetchCopy throws.
  CopiedFile local(temporaryDirectory() / temporaryName(found->entry.name));
  context_->fs.fetchCopy(*path, local.path(), stop);

  int edge = thumbnailEdge(size);
  auto renderer = platform::ThumbnailRenderer::shared();
  auto data = renderer->imageThumbnail(local.path(), edge, stop);
  // The preview is tried only when the image route gives nothing; if both do, the item has no
  // thumbnail, which is not an error.
  if (!data) data = renderer->previewThumbnail(local.path(), edge, stop);
  return data;
}

std::shared_ptr<Progress> FileProviderExtension::fetchThumbnails(
    const std::vector<platform::FileProviderItemIdentifier>& identifiers,
    platform::FileProviderThumbnailSize size, PerThumbnail perThumbnail,
    platform::FileProviderErrorCompletion completion) {
  auto progress = Progress::make(static_cast<int64_t>(identifiers.size()));
  auto cancel = std::make_shared<std::stop_source>();
  progress->setCancellationHandler([cancel] { cancel->request_stop(); });

  // Answers one item with a single perThumbnail call. After a cancel, items not yet begun still
  // pass through here and fail at the first check in thumbnail(), so they get their callback too.
  // Exceptions from the callback stop here, as one leaving a thread would end the process.
  auto child = [self = shared_from_this(), size, perThumbnail,
                stop = cancel->get_token()](const platform::FileProviderItemIdentifier& id) {
    std::optional<std::string> data;
    std::exception_ptr error;
    try {
      data = self->thumbnail(id, size, stop);
    } catch (const platform::CancellationError&) {
      error = cancelledError();
    } catch (...) {
      error = fileProviderError(std::current_exception());
    }
    try {
      if (error)
        perThumbnail(id, std::nullopt, error);
      else
        perThumbnail(id, std::move(data), nullptr);
    } catch (...) {
    }
  };

  auto request = [identifiers, progress, cancel, child, completion] {
    std::mutex mutex;
    std::condition_variable changed;
    // Guarded by the mutex; counted never passes finished. With finished 5 and counted 3, the next
    // look adds 2 units.
    std::size_t running = 0, finished = 0, counted = 0;
    // Declared after the mutex and the condition, so that unwinding joins the threads before what
    // they use is destroyed.
    std::vector<std::jthread> children;
    // Only this task moves the progress: it counts what finished since it last looked.
    auto count = [&](std::unique_lock<std::mutex>& lock) {
      auto add = finished - counted;
      counted = finished;
      // Unlocked while the progress moves, so that children can record their end meanwhile.
      lock.unlock();
      if (add) progress->addCompletedUnits(static_cast<int64_t>(add));
      lock.lock();
    };
    for (const auto& identifier : identifiers) {
      std::unique_lock lock(mutex);
      // The limit still holds after count() has let go of the lock, since only this task raises
      // running.
      changed.wait(lock, [&] { return running < thumbnailConcurrency; });
      count(lock);
      ++running;
      // Must come before run(), which takes the same mutex and would deadlock when it runs on this
      // thread.
      lock.unlock();
      auto run = [&, identifier] {
        child(identifier);
        std::lock_guard done(mutex);
        --running;
        ++finished;
        changed.notify_all();
      };
      try {
        children.emplace_back(run);
      } catch (const std::system_error&) {
        run();  // no thread to spare: this item runs here
      }
    }
    {
      std::unique_lock lock(mutex);
      // Checked again after each count(), because a child may finish while the lock is released
      // there.
      while (running > 0 || counted < finished) {
        changed.wait(lock, [&] { return running == 0 || finished > counted; });
        count(lock);
      }
    }
    // Joins the threads: running can be 0 while the last one is still leaving its lock.
    children.clear();
    try {
      // Failures of single items went to perThumbnail alone; only a cancel is reported here.
      completion(cancel->stop_requested() ? cancelledError() : nullptr);
    } catch (...) {
    }
  };

  try {
    tasks_->start(request);
  } catch (...) {
    // The task could not be started, so the callbacks are made on the calling thread.
    auto error = fileProviderError(std::current_exception());
    for (const auto& identifier : identifiers) perThumbnail(identifier, std::nullopt, error);
    completion(error);
  }
  return progress;
}

}  // namespace tarnwick
