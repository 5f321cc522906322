#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Platform/Desktop/ThumbnailCache.h"
#include "Platform/FileProvider/FileProviderItemProtocol.h"
#include "Platform/FileProvider/FileProviderReplicatedExtension.h"

namespace tarnwick {

// Fills the user's thumbnail cache for the image and PDF files of the folders a drive lists,
// so file managers show thumbnails without opening each file. The drive's provider makes
// them (three at a time per request) in the large size; the normal size is scaled from that.
// A file whose thumbnails are current for its modification time is skipped. The work runs
// on a thread of its own, one folder after another; folders listed again while queued are
// not queued twice.
class DriveThumbnails {
 public:
  DriveThumbnails(std::weak_ptr<platform::FileProviderReplicatedExtension> provider,
                  platform::ThumbnailCache cache = platform::ThumbnailCache());
  // Stops after the request under way.
  ~DriveThumbnails();
  DriveThumbnails(const DriveThumbnails&) = delete;
  DriveThumbnails& operator=(const DriveThumbnails&) = delete;

  // `folder` is where the listed items show, in the drive's folder.
  void folderListed(const std::filesystem::path& folder,
                    const std::vector<platform::FileProviderItemPointer>& items);

  // Waits until everything queued has been handled (tests).
  void waitUntilIdle();

  // Whether the item is a file that gets a thumbnail: an image or a PDF of at most 50 MiB.
  static bool wantsThumbnail(const platform::FileProviderItemProtocol& item);

 private:
  struct Job {
    std::filesystem::path folder;
    std::vector<platform::FileProviderItemPointer> items;
  };
  void run(std::stop_token stop);
  void make(const Job& job, std::stop_token stop);

  std::weak_ptr<platform::FileProviderReplicatedExtension> provider_;
  platform::ThumbnailCache cache_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Job> queue_;
  bool busy_ = false;
  std::jthread worker_;
};

}  // namespace tarnwick
