#pragma once

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "App/FileBrowser/FileBrowserDesktop.h"
#include "App/Widgets/Observers.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Date.h"
#include "Shared/RemoteFS.h"

namespace tarnwick {

// Sends files opened from a browser window back to the server each time they are saved.
//
// One record per local copy, kept for the life of the process. A poller looks at the copies'
// modification times (to the nanosecond) every 2 seconds; a copy whose time changed and then
// held still between two looks is uploaded, after a check that the server's copy still has
// the time it had when the file was opened (or the user agreed to replace it).
//
// Threads: `saves`, `saving` and the subscriptions belong to the main queue. The poller runs
// on a thread of its own and does the engine work there; it asks its questions on the main
// queue and waits for the answers. track() may be called from any thread.
class EditedFiles : public std::enable_shared_from_this<EditedFiles> {
 public:
  using FileTime = std::filesystem::file_time_type;

  struct File {
    std::filesystem::path url;  // the local copy
    RemoteFS fs;
    std::string path;                      // the remote file, relative to fs's root
    FileTime saved;                        // the local time last sent or decided on
    FileTime seen;                         // the local time the poller last found new
    std::optional<platform::Date> remote;  // the server's time as last known
    bool connectionRemoved = false;        // never looked at for sending again
    bool toldUnsent = false;               // the user knows where its unsent changes stay
  };

  struct Options {
    // The poller's waits; by default the clock that counts through suspend.
    std::shared_ptr<platform::Clock> clock;
    // The questions and the save error; without one, a changed server copy is kept and
    // errors only go to the log.
    std::shared_ptr<AlertPresenter> alerts;
  };

  static constexpr double pollInterval = 2;

  // The application's one watcher, made on first use (which removes the copies left by
  // earlier runs that hold nothing unsent) and never released.
  static std::shared_ptr<EditedFiles> shared();
  // The shared watcher when it has been made, else nothing.
  static std::shared_ptr<EditedFiles> sharedIfMade();
  static std::shared_ptr<EditedFiles> create(Options options);

  // Stops the poller and waits for it.
  ~EditedFiles();
  EditedFiles(const EditedFiles&) = delete;
  EditedFiles& operator=(const EditedFiles&) = delete;

  // --- Main queue.
  int saves() const { return saves_; }
  const std::optional<std::string>& saving() const { return saving_; }
  Observers::Token subscribe(std::function<void()> listener) {
    return observers_.subscribe(std::move(listener));
  }
  void unsubscribe(Observers::Token token) { observers_.unsubscribe(token); }
  void setAlerts(std::shared_ptr<AlertPresenter> alerts);
  bool hasAlerts() const;

  // --- Any thread.
  // Watches a downloaded copy; `remote` is the server's time read before the download. A
  // copy whose time can't be read is not watched. The first call starts the poller.
  void track(const std::filesystem::path& url, const RemoteFS& fs, const std::string& path,
             std::optional<platform::Date> remote);
  std::vector<File> files() const;
  bool isPolling() const;
  // The connection `id` is being removed: its copies are no longer sent, a save-back of one
  // under way stops (its question closes unanswered), and a copy that holds changes not sent
  // stays where it is, the user told where on the next look. Returns once nothing more can
  // reach the connection's server from here: an upload under way has ended in the engine, not
  // merely been asked to stop. Not on the main queue.
  void forgetConnection(const std::string& id);

  // --- The poller's thread (tests call these from a worker).
  // One look at every record, uploading the copies that settled.
  void poll(std::stop_token stop = {});
  void saveBack(std::size_t index, FileTime date, std::stop_token stop = {});

  // The file's modification time, or nothing when it can't be read.
  static std::optional<FileTime> modificationDate(const std::filesystem::path& file);

  // Removes what earlier runs left in the browser's copies folder that nothing waits for: all
  // temporary copies, and every opened copy whose time is still the one last sent (or
  // downloaded) and that no running program has open or names on its command line. An opened
  // copy changed after that keeps its folder: it may hold edits made while the application
  // was not running; so does one a program still has open, which may hold changes not yet
  // saved.
  static void removeLeftoverCopies(const std::filesystem::path& copies);
  // Notes `date` as the sent time of the opened copy `url` ("<its folder>.sent").
  static void noteSentTime(const std::filesystem::path& url, FileTime date);

  struct Token {};
  EditedFiles(Token, Options options);

 private:
  void startPolling();
  void publish(std::function<void(EditedFiles&)> change);
  std::shared_ptr<AlertPresenter> currentAlerts() const;
  // `about` names the connection a question is about, so that its removal can close it.
  std::optional<int> ask(const Alert& alert, bool activate, std::stop_token stop,
                         std::optional<std::string> about = std::nullopt);
  void tellIfUnsent(std::size_t index, std::stop_token stop);

  Options options_;
  std::shared_ptr<platform::Clock> clock_;

  mutable std::mutex lock_;  // guards files_, alerts_ and the poller's start
  std::vector<File> files_;
  std::shared_ptr<AlertPresenter> alerts_;
  std::optional<std::size_t> sending_;  // the record a save-back is under way for
  std::stop_source sendingStop_;        // stops that save-back
  std::condition_variable sendEnded_;
  std::jthread poller_;

  // Main queue.
  int saves_ = 0;
  std::optional<std::string> saving_;
  std::optional<std::string> questionFor_;  // the connection whose question is up
  Observers observers_;
};

}  // namespace tarnwick
