#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "App/FileBrowser/EditedFiles.h"
#include "App/FileBrowser/FileBrowserModel.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/MainQueue.h"
#include "Shared/RcloneDaemon.h"
#include "Shared/SharedContainer.h"
#include "Support/QtTestSupport.h"
#include "Support/TestEnvironment.h"

namespace tarnwick::testing {

inline constexpr const char* browserRemote = "tk0123456789";

// A real engine whose connection is a temporary folder on this computer (an alias of the
// local disk). `caseInsensitive` makes the engine treat names as a service that ignores
// letter case does.
struct BrowserDrive {
  TemporaryDirectory data;
  TemporaryDirectory scratch;
  std::shared_ptr<RcloneDaemon> daemon;
  Connection connection;

  explicit BrowserDrive(bool caseInsensitive = false) {
    platform::createDirectories(containerDirectory());
    std::string config = caseInsensitive
                             ? "[disk]\ntype = local\ncase_insensitive = true\n\n[" +
                                   std::string(browserRemote) +
                                   "]\ntype = alias\nremote = disk:" + data.path().string() + "\n"
                             : "[" + std::string(browserRemote) +
                                   "]\ntype = alias\nremote = " + data.path().string() + "\n";
    writeTextFile(containerDirectory() / "rclone.conf", config);
    daemon = RcloneDaemon::create();
    connection.id = browserRemote;
    connection.displayName = "Work Files";
    connection.presetID = "sftp";
    connection.backend = "sftp";
    connection.createdAt = platform::Date{1'700'000'000};
  }
  ~BrowserDrive();

  std::filesystem::path at(const std::string& path) const { return data.path() / path; }
  bool exists(const std::string& path) const { return std::filesystem::exists(at(path)); }
  RemoteFS fs() const { return RemoteFS{browserRemote, "", daemon}; }
  std::filesystem::path local(const std::string& path) const { return scratch.path() / path; }
};

// Sets a file's modification time to the nanosecond.
inline void setModificationTime(const std::filesystem::path& file, long long seconds,
                                long nanoseconds = 0) {
  timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds},
                       {static_cast<time_t>(seconds), nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

// Waits until every browser worker has ended, serving the main queue meanwhile (a worker may
// be asking a question there).
inline void awaitWorkers() {
  EXPECT_TRUE(pumpUntil([] { return !FileBrowserModel::workersRunning(); }));
  platform::MainQueue::shared().drain();
}

inline BrowserDrive::~BrowserDrive() {
  awaitWorkers();
  daemon.reset();
}

// Waits for the browser's listing and operations, serving the main queue meanwhile.
inline void settle(const FileBrowserModel& model) {
  ASSERT_TRUE(pumpUntil([&] { return !model.loading() && model.runningOperations() == 0; }));
  platform::MainQueue::shared().drain();
}

// Answers alerts from a script (the default answer when the script has run out) and records
// every alert and panel.
class ScriptedDialogs : public FileBrowserDialogs {
 public:
  int runAlert(const Alert& alert) override {
    std::lock_guard lock(mutex);
    alerts.push_back(alert);
    if (answers.empty()) return defaultAnswer;
    int answer = answers.front();
    answers.pop_front();
    return answer;
  }
  void activateApplication() override { ++activations; }
  std::optional<std::filesystem::path> chooseDownloadDestination(
      const std::filesystem::path& suggested) override {
    suggestions.push_back(suggested);
    return destination;
  }
  std::optional<std::vector<std::filesystem::path>> chooseUploads(
      bool folders, const std::string& prompt) override {
    uploadPanels.push_back({folders, prompt});
    return uploads;
  }

  std::vector<Alert> takeAlerts() {
    std::lock_guard lock(mutex);
    auto taken = std::move(alerts);
    alerts.clear();
    return taken;
  }

  std::mutex mutex;
  std::vector<Alert> alerts;
  std::deque<int> answers;
  int defaultAnswer = 0;
  int activations = 0;
  std::optional<std::filesystem::path> destination;
  std::vector<std::filesystem::path> suggestions;
  std::optional<std::vector<std::filesystem::path>> uploads;
  std::vector<std::pair<bool, std::string>> uploadPanels;
};

class RecordingOpener : public FileOpener {
 public:
  void open(const std::filesystem::path& file) override {
    std::lock_guard lock(mutex);
    opened.push_back(file);
  }
  std::vector<std::filesystem::path> files() {
    std::lock_guard lock(mutex);
    return opened;
  }
  std::mutex mutex;
  std::vector<std::filesystem::path> opened;
};

// A clock whose waits end only when the test lets them: each release() ends one wait. Every
// wait's length is recorded.
class GatedClock : public platform::Clock {
 public:
  platform::Date now() const override { return platform::Date{1'700'000'000}; }
  double uptime() const override { return 0; }
  void sleep(Seconds duration, std::stop_token stop) const override {
    std::unique_lock lock(mutex_);
    sleeps_.push_back(duration.count());
    changed_.notify_all();
    bool released = changed_.wait(lock, stop, [&] { return released_ > 0; });
    if (!released) throw platform::CancellationError();
    --released_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    ++released_;
    changed_.notify_all();
  }
  // Waits until `count` waits have begun.
  void awaitWaits(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return sleeps_.size() >= count; });
  }
  std::vector<double> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  mutable std::vector<double> sleeps_;
  mutable int released_ = 0;
};

// Lets the watcher's poller run one look (it must have started), serving the main queue
// meanwhile for its questions and its published values.
inline void runPoll(GatedClock& clock) {
  clock.awaitWaits(1);
  auto began = clock.sleeps().size();
  clock.release();
  ASSERT_TRUE(pumpUntil([&] { return clock.sleeps().size() > began; }));
  platform::MainQueue::shared().drain();
}

// A browser over the drive with scripted panels and alerts, a recording opener and a watcher
// of its own. The copies go to the drive's scratch folder.
struct BrowserUnderTest {
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<GatedClock> clock = std::make_shared<GatedClock>();
  std::shared_ptr<EditedFiles> edits;
  std::shared_ptr<FileBrowserModel> model;

  explicit BrowserUnderTest(BrowserDrive& drive,
                            std::shared_ptr<platform::ThumbnailRenderer> renderer = nullptr) {
    EditedFiles::Options watching;
    watching.clock = clock;
    watching.alerts = dialogs;
    edits = EditedFiles::create(watching);
    FileBrowserModel::Options options;
    options.daemon = drive.daemon;
    options.edits = edits;
    options.dialogs = dialogs;
    options.opener = opener;
    options.renderer = std::move(renderer);
    options.copies = drive.local("copies");
    options.downloads = drive.local("Downloads");
    options.loadAtStart = true;
    model = FileBrowserModel::create(drive.connection, std::move(options));
    settle(*model);
  }
  ~BrowserUnderTest() {
    model.reset();
    awaitWorkers();
  }

  FileBrowserModel* operator->() const { return model.get(); }
  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const auto& entry : model->sortedEntries()) result.push_back(entry.name);
    return result;
  }
  RemoteEntry entry(const std::string& path) const {
    auto found = model->entry(path);
    EXPECT_TRUE(found) << path;
    return found.value_or(RemoteEntry{});
  }
};

}  // namespace tarnwick::testing
