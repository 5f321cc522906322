#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Desktop/Pasteboard.h"
#include "Platform/Desktop/ThumbnailRenderer.h"
#include "Platform/Desktop/UserNotifications.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/Foundation/Error.h"
#include "Support/TestEnvironment.h"

namespace tarnwick::platform {

// Notices as the code asked for them; the authorisation answer is scripted and given at
// once, on the calling thread.
class RecordingUserNotificationCenter : public UserNotificationCenter {
 public:
  explicit RecordingUserNotificationCenter(bool granted = true) : granted_(granted) {}
  void requestAuthorization(unsigned options,
                            std::function<void(bool, std::exception_ptr)> reply) override {
    {
      std::lock_guard lock(mutex_);
      authorizationOptions_.push_back(options);
    }
    reply(granted_, nullptr);
  }
  void add(NotificationRequest request) override {
    std::lock_guard lock(mutex_);
    notices_.push_back(std::move(request));
  }
  std::vector<NotificationRequest> notices() const {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  std::vector<unsigned> authorizationOptions() const {
    std::lock_guard lock(mutex_);
    return authorizationOptions_;
  }

 private:
  bool granted_;
  mutable std::mutex mutex_;
  std::vector<NotificationRequest> notices_;
  std::vector<unsigned> authorizationOptions_;
};

// A clipboard in memory.
class RecordingPasteboard : public Pasteboard {
 public:
  void clearContents() override {
    std::lock_guard lock(mutex_);
    text_.reset();
  }
  void setString(const std::string& text) override {
    std::lock_guard lock(mutex_);
    text_ = text;
    ++writes_;
  }
  std::optional<std::string> text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }
  void preset(const std::string& text) {
    std::lock_guard lock(mutex_);
    text_ = text;
  }
  int writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> text_;
  int writes_ = 0;
};

// Records the addresses it is asked to open; opens nothing.
class RecordingWorkspace : public Workspace {
 public:
  bool openURL(const URL& url) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(url.string());
    return isWebAddress(url);
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

// A renderer whose answers are scripted: "png:<edge>" for images unless told to fail, and a
// record of every call, how many ran at once, and whether the file was there while it ran.
// With `hold`, each call waits until release() (or the caller's stop).
class RecordingThumbnailRenderer : public ThumbnailRenderer {
 public:
  struct Call {
    std::string kind;  // "image" or "preview"
    std::filesystem::path file;
    int edge = 0;
    bool fileExisted = false;
  };
  bool imageYieldsNothing = false;
  bool previewYieldsNothing = false;
  bool hold = false;

  std::optional<std::string> imageThumbnail(const std::filesystem::path& file, int edge,
                                            std::stop_token stop) override {
    return render("image", file, edge, stop, imageYieldsNothing);
  }
  std::optional<std::string> previewThumbnail(const std::filesystem::path& file, int edge,
                                              std::stop_token stop) override {
    return render("preview", file, edge, stop, previewYieldsNothing);
  }

  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits until `count` calls are running at once; false only after the suite's patience.
  bool waitForRunning(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, tarnwick::testing::patience(), [&] { return running_ >= count; });
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
  }

 private:
  std::optional<std::string> render(const char* kind, const std::filesystem::path& file, int edge,
                                    std::stop_token stop, bool nothing) {
    std::unique_lock lock(mutex_);
    calls_.push_back(Call{kind, file, edge, std::filesystem::exists(file)});
    peak_ = std::max(peak_, ++running_);
    changed_.notify_all();
    if (hold) {
      changed_.wait(lock, stop, [&] { return released_; });
      if (stop.stop_requested()) {
        --running_;
        changed_.notify_all();
        throw CancellationError();
      }
    }
    --running_;
    changed_.notify_all();
    if (nothing) return std::nullopt;
    return "png:" + std::to_string(edge);
  }

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<Call> calls_;
  int running_ = 0;
  int peak_ = 0;
  bool released_ = false;
};

}  // namespace tarnwick::platform
