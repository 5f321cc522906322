#include "DriveHost/DriveThumbnails.h"

#include <cmath>
#include <future>
#include <map>

#include "FileProvider/FileProviderExtension.h"
#include "Platform/Desktop/ThumbnailRenderer.h"
#include "Platform/Foundation/UniformType.h"

namespace tarnwick {

using platform::ThumbnailCache;

DriveThumbnails::DriveThumbnails(std::weak_ptr<platform::FileProviderReplicatedExtension> provider,
                                 ThumbnailCache cache)
    : provider_(std::move(provider)),
      cache_(std::move(cache)),
      worker_([this](std::stop_token stop) { run(stop); }) {}

DriveThumbnails::~DriveThumbnails() {
  worker_.request_stop();
  changed_.notify_all();
}

bool DriveThumbnails::wantsThumbnail(const platform::FileProviderItemProtocol& item) {
  auto type = item.contentType();
  if (!type || type->conforms(platform::UniformType::folder()) ||
      type->conforms(platform::UniformType::directory()))
    return false;
  if (!type->conforms(platform::UniformType::image()) &&
      !type->conforms(platform::UniformType::pdf()))
    return false;
  return item.documentSize().value_or(0) <= FileProviderExtension::thumbnailSizeLimit;
}

void DriveThumbnails::folderListed(const std::filesystem::path& folder,
                                   const std::vector<platform::FileProviderItemPointer>& items) {
  Job job{folder, {}};
  for (const auto& item : items)
    if (item && wantsThumbnail(*item)) job.items.push_back(item);
  if (job.items.empty()) return;
  std::lock_guard lock(mutex_);
  for (auto& queued : queue_)
    if (queued.folder == folder) {
      queued.items = std::move(job.items);
      return;
    }
  queue_.push_back(std::move(job));
  changed_.notify_all();
}

void DriveThumbnails::waitUntilIdle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void DriveThumbnails::run(std::stop_token stop) {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      busy_ = false;
      changed_.notify_all();
      if (!changed_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
      job = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
    }
    try {
      make(job, stop);
    } catch (...) {
      // A folder whose thumbnails fail is left to the file manager.
    }
  }
}

void DriveThumbnails::make(const Job& job, std::stop_token stop) {
  auto provider = provider_.lock();
  auto* thumbnailing = dynamic_cast<platform::FileProviderThumbnailing*>(provider.get());
  if (!thumbnailing) return;

  struct Wanted {
    std::string uri;
    std::int64_t mtime;
  };
  std::map<std::string, Wanted> wanted;  // by item identifier
  std::vector<platform::FileProviderItemIdentifier> identifiers;
  for (const auto& item : job.items) {
    auto uri = ThumbnailCache::uri(job.folder / item->filename());
    auto date = item->contentModificationDate();
    auto mtime = static_cast<std::int64_t>(std::floor(date ? date->secondsSince1970 : 0));
    if (cache_.isCurrent(uri, mtime, ThumbnailCache::Size::large) &&
        cache_.isCurrent(uri, mtime, ThumbnailCache::Size::normal))
      continue;
    wanted[item->itemIdentifier()] = Wanted{uri, mtime};
    identifiers.push_back(item->itemIdentifier());
  }
  if (identifiers.empty() || stop.stop_requested()) return;

  std::mutex made;
  std::promise<void> done;
  auto progress = thumbnailing->fetchThumbnails(
      identifiers, {256, 256},
      [&](const platform::FileProviderItemIdentifier& identifier, std::optional<std::string> data,
          std::exception_ptr error) {
        if (error || !data) return;
        std::lock_guard lock(made);
        auto& target = wanted.at(identifier);
        try {
          cache_.store(target.uri, target.mtime, ThumbnailCache::Size::large, *data);
          auto large = cache_.path(target.uri, ThumbnailCache::Size::large);
          if (auto normal = platform::ThumbnailRenderer::shared()->imageThumbnail(large, 128))
            cache_.store(target.uri, target.mtime, ThumbnailCache::Size::normal, *normal);
        } catch (...) {
        }
      },
      [&](std::exception_ptr) { done.set_value(); });
  std::stop_callback cancel(stop, [progress] { progress->cancel(); });
  done.get_future().wait();
}

}  // namespace tarnwick
