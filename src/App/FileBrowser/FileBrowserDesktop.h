#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/MainQueue.h"

namespace tarnwick {

// A modal question or notice: a message, an informative text under it and its buttons in
// order (the first one is the default).
struct Alert {
  std::string message;
  std::string informative;
  std::vector<std::string> buttons;
  // The button that destroys something (shown as such), or -1.
  int destructiveButton = -1;

  bool operator==(const Alert&) const = default;
};

// What the browser and the edited-files watcher ask of the desktop's windows. Every call runs
// on the main queue and returns only once the user has answered.
class AlertPresenter {
 public:
  virtual ~AlertPresenter() = default;
  // The index of the button that closed the alert; -1 when it was closed some other way.
  virtual int runAlert(const Alert& alert) = 0;
  // Brings the application to the front, for questions the user did not just ask for.
  virtual void activateApplication() = 0;
  // Closes the alert running now, if any, as if it were dismissed: a question that no longer
  // needs an answer.
  virtual void closeAlert() {}
};

// The browser's panels: where a download goes, and what to upload.
class FileBrowserDialogs : public AlertPresenter {
 public:
  // A file name chosen in a save panel that starts at `suggested`; nothing when cancelled.
  // The panel asks before it names a file that exists.
  virtual std::optional<std::filesystem::path> chooseDownloadDestination(
      const std::filesystem::path& suggested) = 0;
  // Files (or, with `folders`, folders) chosen in an open panel; nothing when cancelled.
  virtual std::optional<std::vector<std::filesystem::path>> chooseUploads(
      bool folders, const std::string& prompt) = 0;
};

// No application on this computer opens files of that type.
class NoApplicationError : public Error {
 public:
  explicit NoApplicationError(const std::string& fileName);
};

// Opens a local file in the desktop's default application for its type. Blocking; called
// from a worker. Throws NoApplicationError when the desktop has no application for it, and
// tarnwick::Error when no opener could be started.
class FileOpener {
 public:
  virtual ~FileOpener() = default;
  virtual void open(const std::filesystem::path& file) = 0;

  // "xdg-open" (or "gio open") with the file as its one argument, never through a shell.
  static std::shared_ptr<FileOpener> desktop();
};

// Runs `ask` on the main queue and waits for its answer from a worker; nothing when `stop`
// asks to stop first (the question may then still be on screen, and its answer is dropped).
// Called on the main queue itself, it runs `ask` directly.
template <class Result>
std::optional<Result> askOnMainQueue(std::function<Result()> ask, std::stop_token stop) {
  auto& queue = platform::MainQueue::shared();
  if (queue.isMainThread()) return ask();
  struct Answer {
    std::mutex mutex;
    std::condition_variable_any answered;
    std::optional<Result> result;
  };
  auto answer = std::make_shared<Answer>();
  queue.post([answer, ask = std::move(ask)] {
    auto result = ask();
    std::lock_guard lock(answer->mutex);
    answer->result = std::move(result);
    answer->answered.notify_all();
  });
  std::unique_lock lock(answer->mutex);
  answer->answered.wait(lock, stop, [&] { return answer->result.has_value(); });
  return answer->result;
}

}  // namespace tarnwick
