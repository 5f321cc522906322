#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "App/FileBrowser/EditedFiles.h"
#include "App/FileBrowser/FileBrowserTestSupport.h"
#include "Platform/Foundation/DetachedProcess.h"
#include "Shared/RcloneJobTestSupport.h"

namespace tarnwick {
namespace {

using testing::BrowserDrive;
using testing::GatedClock;
using testing::readText;
using testing::runPoll;
using testing::ScriptedDialogs;
using testing::setModificationTime;
using testing::writeTextFile;

constexpr long long opened = 1'709'287'200;

// A watcher on a gated clock over a copy of "report.txt", downloaded as the browser does and
// watched for `tracked` (with the server's time, or none).
struct Watching {
  BrowserDrive& drive;
  std::shared_ptr<GatedClock> clock = std::make_shared<GatedClock>();
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
  std::shared_ptr<EditedFiles> edits;
  std::filesystem::path copy;
  std::vector<int> savesSeen;

  explicit Watching(BrowserDrive& drive, const std::string& tracked = "report.txt",
                    bool serverTime = true, std::shared_ptr<ScriptedDialogs> answering = nullptr)
      : drive(drive) {
    if (answering) dialogs = std::move(answering);
    edits = EditedFiles::create({clock, dialogs});
    edits->subscribe([this] { savesSeen.push_back(edits->saves()); });
    writeTextFile(drive.at("report.txt"), "server 1");
    setModificationTime(drive.at("report.txt"), opened, 500'000'000);
    auto remote = drive.fs().stat("report.txt")->modTime;
    copy = drive.local("copies/Opened/ABC/report.txt");
    std::filesystem::create_directories(copy.parent_path());
    drive.fs().download("report.txt", copy);
    EditedFiles::noteSentTime(copy, *EditedFiles::modificationDate(copy));
    edits->track(copy, drive.fs(), tracked, serverTime ? remote : std::optional<platform::Date>());
  }
  ~Watching() { platform::MainQueue::shared().drain(); }

  // A save in an editor: new contents and a new time.
  void save(const std::string& text, long long seconds, long nanoseconds = 0) {
    writeTextFile(copy, text);
    setModificationTime(copy, seconds, nanoseconds);
  }
  void poll() { runPoll(*clock); }
};

TEST(EditedFiles, SendsASettledSaveOnceAndWaitsForTheEditorToFinish) {
  BrowserDrive drive;
  Watching watching(drive);
  EXPECT_TRUE(watching.edits->isPolling());
  watching.poll();
  EXPECT_EQ(watching.edits->saves(), 0);

  // An editor writing over several looks: nothing goes while the time moves, even by a
  // nanosecond.
  watching.save("draft", opened + 60, 1);
  watching.poll();
  watching.save("draft 2", opened + 60, 2);
  watching.poll();
  EXPECT_EQ(readText(drive.at("report.txt")), "server 1");
  EXPECT_EQ(watching.edits->saves(), 0);
  watching.poll();
  EXPECT_EQ(readText(drive.at("report.txt")), "draft 2");
  EXPECT_EQ(watching.edits->saves(), 1);
  EXPECT_FALSE(watching.edits->saving());
  auto record = watching.edits->files().at(0);
  EXPECT_EQ(record.remote, drive.fs().stat("report.txt")->modTime);
  EXPECT_TRUE(watching.dialogs->takeAlerts().empty());

  // Unchanged since: nothing more goes.
  watching.poll();
  watching.poll();
  EXPECT_EQ(watching.edits->saves(), 1);
  // The poller waits 2 seconds between looks.
  for (double wait : watching.clock->sleeps()) EXPECT_EQ(wait, 2.0);

  // A copy deleted after opening is passed over, silently, on every look.
  std::filesystem::remove(watching.copy);
  watching.poll();
  watching.poll();
  EXPECT_EQ(watching.edits->saves(), 1);
  EXPECT_TRUE(watching.dialogs->takeAlerts().empty());
  EXPECT_EQ(watching.savesSeen.back(), 1);
}

TEST(EditedFiles, AsksBeforeReplacingAChangeMadeOnTheServer) {
  BrowserDrive drive;
  Watching watching(drive);
  // Someone else saved the server's copy since it was opened.
  writeTextFile(drive.at("report.txt"), "theirs");
  setModificationTime(drive.at("report.txt"), opened + 30);

  watching.dialogs->answers = {1};  // Keep Server Version
  watching.save("mine", opened + 60);
  watching.poll();
  watching.poll();
  auto alerts = watching.dialogs->takeAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message, "report.txt changed on the server");
  EXPECT_EQ(alerts[0].informative,
            "It was changed after you opened it. Replacing it overwrites that change, and this "
            "can't be undone.");
  EXPECT_EQ(alerts[0].buttons, (std::vector<std::string>{"Replace", "Keep Server Version"}));
  EXPECT_EQ(alerts[0].destructiveButton, 0);
  EXPECT_EQ(watching.dialogs->activations, 1);
  EXPECT_EQ(readText(drive.at("report.txt")), "theirs");
  EXPECT_FALSE(watching.edits->saving());
  EXPECT_EQ(watching.edits->saves(), 0);

  // Not asked again until the copy changes again; then asked again, and Replace sends it.
  watching.poll();
  EXPECT_TRUE(watching.dialogs->takeAlerts().empty());
  watching.dialogs->answers = {0};
  watching.save("mine again", opened + 90);
  watching.poll();
  watching.poll();
  EXPECT_EQ(watching.dialogs->takeAlerts().size(), 1u);
  EXPECT_EQ(readText(drive.at("report.txt")), "mine again");
  EXPECT_EQ(watching.edits->saves(), 1);

  // Removed on the server: asked, and Replace brings the file back.
  std::filesystem::remove(drive.at("report.txt"));
  watching.save("restored", opened + 120);
  watching.poll();
  watching.poll();
  EXPECT_EQ(watching.dialogs->takeAlerts().size(), 1u);
  EXPECT_EQ(readText(drive.at("report.txt")), "restored");
  EXPECT_EQ(watching.edits->saves(), 2);
}

TEST(EditedFiles, AFailedSaveIsReportedOnceAndTriedAgainOnTheNextSave) {
  BrowserDrive drive;
  // Where the file goes, a file stands in for its folder: the upload can't land.
  writeTextFile(drive.at("blocked"), "a file, not a folder");
  Watching watching(drive, "blocked/report.txt", false);

  watching.save("mine", opened + 60);
  watching.poll();
  watching.poll();
  auto alerts = watching.dialogs->takeAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message, "Couldn't save report.txt to the server");
  EXPECT_NE(alerts[0].informative.find("\n\nSave the file again to retry."), std::string::npos);
  EXPECT_FALSE(watching.edits->saving());
  watching.poll();
  EXPECT_TRUE(watching.dialogs->takeAlerts().empty());

  std::filesystem::remove(drive.at("blocked"));
  watching.save("mine, saved again", opened + 90);
  watching.poll();
  watching.poll();
  EXPECT_TRUE(watching.dialogs->takeAlerts().empty());
  EXPECT_EQ(readText(drive.at("blocked/report.txt")), "mine, saved again");
  EXPECT_EQ(watching.edits->saves(), 1);
}

// The engine took the file, but the look at its new time failed: a save, not an error; and as
// the new time is unknown, the next save asks before replacing.
TEST(EditedFiles, ASaveWhoseFollowUpCheckFailedCountsAsSaved) {
  testing::TemporaryDirectory folder;
  auto copy = folder.path() / "notes.txt";
  writeTextFile(copy, "local");
  std::atomic<int> stats = 0;
  testing::ScriptedEngine engine([&](const std::string& command, const JSON&) {
    using testing::ScriptedEngine;
    if (command == "operations/stat") {
      // Before the first upload, the failed look after it, then the time the upload left.
      int look = ++stats;
      if (look == 2) return ScriptedEngine::reply(JSON{{"error", "connection reset"}}, 500);
      return ScriptedEngine::reply(JSON{
          {"item",
           {{"Path", "notes.txt"},
            {"Name", "notes.txt"},
            {"Size", 5},
            {"IsDir", false},
            {"ModTime", look == 1 ? "2024-03-01T10:00:00.000Z" : "2024-03-01T10:05:00.000Z"}}}});
    }
    if (command == "operations/copyfile") return ScriptedEngine::reply(JSON{{"jobid", 7}});
    if (command == "job/status")
      return ScriptedEngine::reply(JSON{{"finished", true}, {"success", true}, {"output", {}}});
    return ScriptedEngine::reply(JSON::object());
  });
  auto clock = std::make_shared<GatedClock>();
  auto dialogs = std::make_shared<ScriptedDialogs>();
  auto edits = EditedFiles::create({clock, dialogs});
  edits->track(copy, RemoteFS{"tk0123456789", "", engine.daemon}, "notes.txt",
               RemoteEntry::parseModTime("2024-03-01T10:00:00Z"));

  setModificationTime(copy, opened + 60);
  runPoll(*clock);
  runPoll(*clock);
  EXPECT_EQ(edits->saves(), 1);
  EXPECT_TRUE(dialogs->takeAlerts().empty());

  setModificationTime(copy, opened + 90);
  dialogs->answers = {1};
  runPoll(*clock);
  runPoll(*clock);
  auto alerts = dialogs->takeAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message, "notes.txt changed on the server");
  EXPECT_EQ(edits->saves(), 1);
}

// A "changed on the server" question that stays up as a modal alert does: the main queue is
// served meanwhile, until the alert is closed or `whileUp` answers it.
class QuestionUp : public ScriptedDialogs {
 public:
  int runAlert(const Alert& alert) override {
    int scripted = ScriptedDialogs::runAlert(alert);
    if (alert.buttons.size() < 2) return scripted;  // a notice, acknowledged at once
    std::optional<int> answer;
    EXPECT_TRUE(testing::pumpUntil([&] {
      if (!answer && whileUp) answer = whileUp();
      return closed.load() || answer.has_value();
    }));
    return answer.value_or(-1);
  }
  void closeAlert() override { closed = true; }
  std::function<std::optional<int>()> whileUp;
  std::atomic<bool> closed = false;
};

// Once its connection is being removed, a copy is sent no more: a question about it that is up
// closes, and Replace answered just as it goes sends nothing either. The changes stay in the
// copy, and the user is told once where it is.
TEST(EditedFiles, ARemovedConnectionsCopiesAreNotSentAndTheirQuestionCloses) {
  for (bool answeredReplace : {false, true}) {
    SCOPED_TRACE(answeredReplace ? "Replace answered as it goes" : "question closed");
    BrowserDrive drive;
    auto question = std::make_shared<QuestionUp>();
    Watching watching(drive, "report.txt", true, question);
    writeTextFile(drive.at("report.txt"), "theirs");
    setModificationTime(drive.at("report.txt"), opened + 30);
    watching.save("mine", opened + 60);
    watching.poll();

    std::thread removal;
    std::atomic<bool> removed = false;
    question->whileUp = [&]() -> std::optional<int> {
      if (!removal.joinable())
        removal = std::thread([&] {
          watching.edits->forgetConnection(testing::browserRemote);
          removed = true;
        });
      if (!answeredReplace || !watching.edits->files().at(0).connectionRemoved) return std::nullopt;
      return 0;  // Replace
    };
    watching.poll();
    ASSERT_TRUE(removal.joinable());
    removal.join();
    EXPECT_TRUE(removed);
    if (!answeredReplace) {
      EXPECT_TRUE(question->closed);
    }
    EXPECT_EQ(readText(drive.at("report.txt")), "theirs");
    EXPECT_EQ(watching.edits->saves(), 0);
    EXPECT_FALSE(watching.edits->saving());
    ASSERT_EQ(question->takeAlerts().size(), 1u);

    // The change that wasn't sent stays in the copy, and the user learns where, once.
    watching.poll();
    auto alerts = question->takeAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].message, "“report.txt” wasn’t sent to the server");
    EXPECT_EQ(alerts[0].informative,
              "Its connection was removed, so changes to this copy are no longer sent. The copy "
              "stays in " +
                  watching.copy.parent_path().string() + ".");
    EXPECT_EQ(alerts[0].buttons, std::vector<std::string>{"OK"});
    watching.save("mine, saved again", opened + 90);
    watching.poll();
    watching.poll();
    EXPECT_TRUE(question->takeAlerts().empty());
    EXPECT_EQ(readText(drive.at("report.txt")), "theirs");
    EXPECT_EQ(readText(watching.copy), "mine, saved again");
  }
}

// A save-back already uploading when its connection is removed ends in the engine before the
// removal returns: from then on nothing more reaches the server.
TEST(EditedFiles, ARemovalStopsAnUploadUnderWayBeforeItReturns) {
  BrowserDrive drive;
  Watching watching(drive);
  // Slow enough that the upload is still under way when the connection goes.
  drive.daemon->call("core/bwlimit", JSON{{"rate", "64k"}}, 60);
  watching.save(std::string(16 << 20, 'e'), opened + 60);
  watching.poll();

  bool transferring = false, engineWritesAfterwards = true;
  JSON statsAfterwards;
  std::thread removal([&] {
    transferring = testing::waitUntil([&] {
      auto stats = drive.daemon->call("core/stats", JSON::object(), 60);
      const JSON* list = platform::member(stats, "transferring");
      return list && list->is_array() && !list->empty();
    });
    watching.edits->forgetConnection(testing::browserRemote);
    statsAfterwards = drive.daemon->call("core/stats", JSON::object(), 60);
    engineWritesAfterwards = testing::engineHasOpenIn(containerDirectory(), drive.data.path());
  });
  watching.poll();  // the save-back, until the removal ends it
  removal.join();

  EXPECT_TRUE(transferring);
  const JSON* list = platform::member(statsAfterwards, "transferring");
  EXPECT_TRUE(!list || list->empty()) << statsAfterwards.dump();
  EXPECT_FALSE(engineWritesAfterwards);
  EXPECT_EQ(watching.edits->saves(), 0);
  EXPECT_FALSE(watching.edits->saving());
}

// A copy with nothing unsent when its connection goes says nothing; saved afterwards, it is
// not sent, and the user is told where it stays. Copies of other connections stay watched.
TEST(EditedFiles, ASaveAfterItsConnectionWentSendsNothing) {
  BrowserDrive drive;
  Watching watching(drive);
  auto other = drive.local("copies/Opened/DEF/report.txt");
  std::filesystem::create_directories(other.parent_path());
  drive.fs().download("report.txt", other);
  auto otherFS = RemoteFS{"tk0000000099", "", drive.daemon};
  watching.edits->track(other, otherFS, "elsewhere.txt", std::nullopt);

  watching.edits->forgetConnection(testing::browserRemote);
  watching.poll();
  EXPECT_TRUE(watching.dialogs->takeAlerts().empty());

  watching.save("after the removal", opened + 60);
  watching.poll();
  watching.poll();
  watching.poll();
  EXPECT_EQ(readText(drive.at("report.txt")), "server 1");
  auto alerts = watching.dialogs->takeAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message, "“report.txt” wasn’t sent to the server");
  EXPECT_TRUE(std::filesystem::exists(watching.copy));
  EXPECT_EQ(watching.edits->saves(), 0);
  auto files = watching.edits->files();
  EXPECT_TRUE(files.at(0).connectionRemoved);
  EXPECT_FALSE(files.at(1).connectionRemoved);
}

TEST(EditedFiles, LeftoverCopiesGoUnlessTheyHoldUnsentChanges) {
  testing::TemporaryDirectory folder;
  auto copies = folder.path();
  auto make = [&](const std::string& id, bool note, bool changedSince) {
    auto copy = copies / "Opened" / id / "file.txt";
    writeTextFile(copy, "x");
    setModificationTime(copy, opened);
    if (note) EditedFiles::noteSentTime(copy, *EditedFiles::modificationDate(copy));
    if (changedSince) setModificationTime(copy, opened, 1);
    return copy.parent_path();
  };
  auto sent = make("SENT", true, false);
  auto unsent = make("UNSENT", true, true);
  auto unknown = make("UNKNOWN", false, false);
  writeTextFile(copies / "Opened" / "ORPHAN.sent", "1");
  writeTextFile(copies / "Temporary" / "X" / "preview.png", "x");

  EditedFiles::removeLeftoverCopies(copies);
  EXPECT_FALSE(std::filesystem::exists(sent));
  EXPECT_FALSE(std::filesystem::exists(sent.string() + ".sent"));
  EXPECT_TRUE(std::filesystem::exists(unsent / "file.txt"));
  EXPECT_TRUE(std::filesystem::exists(unknown / "file.txt"));
  EXPECT_FALSE(std::filesystem::exists(copies / "Opened" / "ORPHAN.sent"));
  EXPECT_FALSE(std::filesystem::exists(copies / "Temporary"));
}

// A copy sent as it is stays while a program still has it open (it may hold changes the
// program has not saved yet): a file it holds open, or a command line that names it.
TEST(EditedFiles, LeftoverCopiesStayWhileAProgramHasThemOpen) {
  testing::TemporaryDirectory folder;
  auto copies = folder.path();
  auto make = [&](const std::string& id) {
    auto copy = copies / "Opened" / id / "file.txt";
    writeTextFile(copy, "x");
    setModificationTime(copy, opened);
    EditedFiles::noteSentTime(copy, *EditedFiles::modificationDate(copy));
    return copy;
  };
  auto held = make("HELD");
  auto named = make("NAMED");
  auto closed = make("CLOSED");
  int descriptor = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(descriptor, 0);
  auto editor = platform::DetachedProcess::spawn(
      "/bin/sh", {"-c", "while :; do sleep 1; done", "editor", named}, {});

  EditedFiles::removeLeftoverCopies(copies);
  EXPECT_TRUE(std::filesystem::exists(held));
  EXPECT_TRUE(std::filesystem::exists(named));
  EXPECT_FALSE(std::filesystem::exists(closed.parent_path()));

  // Closed and ended, they go at the next start.
  ::close(descriptor);
  ::kill(editor, SIGKILL);
  platform::DetachedProcess::waitForExit(editor, tarnwick::testing::patience());
  EditedFiles::removeLeftoverCopies(copies);
  EXPECT_FALSE(std::filesystem::exists(held.parent_path()));
  EXPECT_FALSE(std::filesystem::exists(named.parent_path()));
}

}  // namespace
}  // namespace tarnwick
