#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Files.h"
#include "Shared/TransferLog.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using platform::Date;
using platform::TestClock;
using tarnwick::testing::TemporaryDirectory;
using tarnwick::testing::writeTextFile;
using State = Transfer::State;

namespace {

const std::filesystem::path fixtures = std::filesystem::path(TARNWICK_TEST_DATA) / "store";

// A log of its own in a temporary "Transfers" folder, on a clock the test moves.
class TransferLogTest : public ::testing::Test {
 protected:
  std::filesystem::path folder() const { return temp_.path() / "Transfers"; }
  std::filesystem::path file() const { return folder() / "app.tarnwick.mac.json"; }
  std::unique_ptr<TransferLog> makeLog() { return std::make_unique<TransferLog>(file(), clock_); }
  std::vector<Transfer> onDisk() const {
    return Transfer::decodeList(platform::readFile(file()).value_or(""))
        .value_or(std::vector<Transfer>{});
  }
  const Transfer& only(const std::vector<Transfer>& transfers) const {
    EXPECT_EQ(transfers.size(), 1u);
    return transfers.front();
  }

  TemporaryDirectory temp_;
  std::shared_ptr<TestClock> clock_ = std::make_shared<TestClock>(Date{1'700'000'000});
};

}  // namespace

TEST_F(TransferLogTest, StartWritesACompactFileWithReferenceDates) {
  auto log = makeLog();
  auto id = log->start("photo.jpg", "Photos", true);
  EXPECT_EQ(id.size(), 36u);
  auto text = platform::readFile(file()).value();
  EXPECT_EQ(text.find_first_of("\n "), std::string::npos);
  auto entry = platform::parseJSON(text).value().at(0);
  EXPECT_EQ(entry, (JSON{{"id", id},
                         {"name", "photo.jpg"},
                         {"connection", "Photos"},
                         {"isUpload", true},
                         {"bytes", 0},
                         {"total", 0},
                         {"speed", 0.0},
                         {"state", "running"},
                         {"started", 1'700'000'000 - Date::referenceOffset}}));
}

TEST_F(TransferLogTest, KeepsTheNewestHundred) {
  auto log = makeLog();
  std::string last;
  for (int number = 0; number <= 100; ++number)
    last = log->start(std::to_string(number), "c", false);
  auto stored = onDisk();
  ASSERT_EQ(stored.size(), 100u);
  EXPECT_EQ(stored.front().name, "1");
  EXPECT_EQ(stored.back().id, last);
  EXPECT_EQ(log->transfers(), stored);
}

TEST_F(TransferLogTest, UpdatesAreThrottledButFinishWritesEverything) {
  auto log = makeLog();
  auto id = log->start("a", "c", false);
  clock_->advance(0.5);
  log->update(id, 10, 100, 20);  // due: half a second since start wrote
  EXPECT_EQ(only(onDisk()).bytes, 10);
  clock_->advance(0.4);
  log->update(id, 30, 100, 40);  // too soon: the list changes, the file does not
  EXPECT_EQ(log->transfers().front().bytes, 30);
  EXPECT_EQ(only(onDisk()).bytes, 10);
  log->finish(id);
  auto done = only(onDisk());
  EXPECT_EQ(done.bytes, 30);
  EXPECT_EQ(done.state, State::finished);
  EXPECT_EQ(done.speed, 0);
}

TEST_F(TransferLogTest, TotalNeverShrinksAndMovedFollowsTheByteCount) {
  auto log = makeLog();
  auto id = log->start("a", "c", false);
  clock_->advance(2);
  log->update(id, 10, 100, 5);
  auto firstMove = clock_->now();
  clock_->advance(3);
  log->update(id, 10, 50, 0);
  auto entry = log->transfers().front();
  EXPECT_EQ(entry.total, 100);
  EXPECT_EQ(entry.moved, firstMove);
  clock_->advance(1);
  log->update(id, 20, 200, 5);
  entry = log->transfers().front();
  EXPECT_EQ(entry.total, 200);
  EXPECT_EQ(entry.moved, clock_->now());

  log->update("no such id", 1, 1, 1);
  EXPECT_EQ(log->transfers(), std::vector<Transfer>{entry});
}

TEST_F(TransferLogTest, FinishStatesFollowTheCancelMarkerAndTheError) {
  auto failure = std::make_exception_ptr(Error("The server went away."));
  // The caller's own stop, and a progress the system cancelled: cancelled, not failed.
  auto stopped = std::make_exception_ptr(platform::CancellationError());
  auto calledOff = std::make_exception_ptr(
      platform::CocoaError(platform::CocoaError::userCancelled, "The operation was cancelled."));
  auto refused = std::make_exception_ptr(
      platform::CocoaError(platform::CocoaError::fileWriteUnknown, "Not saved."));
  struct Case {
    bool marker;
    std::exception_ptr error;
    State state;
    std::optional<std::string> text;
  } cases[] = {
      {false, nullptr, State::finished, std::nullopt},
      {false, failure, State::failed, "The server went away."},
      {true, failure, State::cancelled, "kept here"},
      // The job completed before the engine saw the cancel: the file did arrive.
      {true, nullptr, State::finished, std::nullopt},
      {false, stopped, State::cancelled, std::nullopt},
      {false, calledOff, State::cancelled, std::nullopt},
      {false, refused, State::failed, "Not saved."},
  };
  auto log = makeLog();
  for (const auto& entry : cases) {
    SCOPED_TRACE(::testing::Message() << "case " << (&entry - cases));
    auto id = log->start("a", "c", true);
    log->update(id, 5, 10, 99);
    if (entry.marker) {
      ASSERT_TRUE(TransferLog::requestCancel(id, folder()));
    }
    EXPECT_EQ(TransferLog::isCancelRequested(id, folder()), entry.marker);
    log->finish(id, entry.error, "kept here");
    auto stored = onDisk().back();
    EXPECT_EQ(stored.state, entry.state);
    EXPECT_EQ(stored.error, entry.text);
    EXPECT_EQ(stored.speed, 0);
    EXPECT_EQ(stored.bytes, 5);
    EXPECT_FALSE(TransferLog::isCancelRequested(id, folder()));
  }
  // An unknown id changes nothing but still clears its marker.
  ASSERT_TRUE(TransferLog::requestCancel("gone", folder()));
  auto before = log->transfers();
  log->finish("gone");
  EXPECT_EQ(log->transfers(), before);
  EXPECT_FALSE(TransferLog::isCancelRequested("gone", folder()));
}

TEST_F(TransferLogTest, MarkersStayInsideTheFolder) {
  for (const char* id : {"../escape", "", "a/b"}) {
    EXPECT_FALSE(TransferLog::requestCancel(id, folder() / "inner"));
    EXPECT_FALSE(TransferLog::hide(id, folder() / "inner"));
  }
  EXPECT_FALSE(std::filesystem::exists(folder() / "escape.cancel"));
  auto log = makeLog();  // creates the folder
  EXPECT_TRUE(TransferLog::hide("..", folder()));
  EXPECT_TRUE(std::filesystem::exists(folder() / "...hidden"));
}

TEST_F(TransferLogTest, LeftoverRunningTransfersReadAsInterrupted) {
  std::string id, done;
  {
    auto log = makeLog();
    done = log->start("done", "c", false);
    log->finish(done);
    id = log->start("cut off", "c", false);
    log->update(id, 7, 9, 1);
  }
  auto log = makeLog();
  auto entries = log->transfers();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].state, State::finished);
  EXPECT_FALSE(entries[0].error);
  EXPECT_EQ(entries[1].state, State::failed);
  EXPECT_EQ(entries[1].error, "Interrupted");
  EXPECT_EQ(onDisk()[1].state, State::running);  // the file catches up with the next write
  log->start("next", "c", false);
  EXPECT_EQ(onDisk()[1].state, State::failed);
}

TEST_F(TransferLogTest, ADamagedOwnFileStartsEmptyAndIsReplaced) {
  writeTextFile(file(), R"([{"id":"x","state":"running"}])");
  auto log = makeLog();
  EXPECT_TRUE(log->transfers().empty());
  log->start("a", "c", false);
  EXPECT_EQ(onDisk().size(), 1u);
}

TEST(Transfer, StalledOnlyWhenRunningAndStillForMoreThanAMinute) {
  TestClock clock(Date{1'700'000'000});
  auto at = [&](double secondsAgo) { return clock.now() + -secondsAgo; };
  struct Case {
    State state;
    double startedAgo;
    std::optional<double> movedAgo;
    bool stalled;
  } cases[] = {
      {State::running, 300, 60, false},          {State::running, 300, 61, true},
      {State::running, 60, std::nullopt, false}, {State::running, 61, std::nullopt, true},
      {State::running, 300, 1, false},           {State::finished, 300, 200, false},
      {State::failed, 300, std::nullopt, false},
  };
  for (const auto& entry : cases) {
    Transfer transfer;
    transfer.state = entry.state;
    transfer.started = at(entry.startedAgo);
    if (entry.movedAgo) transfer.moved = at(*entry.movedAgo);
    EXPECT_EQ(transfer.isStalled(clock), entry.stalled)
        << Transfer::stateText(entry.state) << " started " << entry.startedAgo;
  }
}

TEST(Transfer, DecodingIsStrictAboutEveryRequiredMember) {
  auto good = JSON::parse(platform::readFile(fixtures / "transfers-extension.json").value());
  auto decoded = Transfer::decodeList(good.dump()).value();
  ASSERT_EQ(decoded.size(), 2u);
  EXPECT_EQ(decoded[0].started, Date{700000000.5 + Date::referenceOffset});
  EXPECT_EQ(decoded[0].moved, Date{700000003.25 + Date::referenceOffset});
  EXPECT_FALSE(decoded[0].error);
  EXPECT_EQ(decoded[1].error, "The server went away.");
  EXPECT_FALSE(decoded[1].moved);

  for (const char* required :
       {"id", "name", "connection", "isUpload", "bytes", "total", "speed", "state", "started"}) {
    auto damaged = good;
    damaged[1].erase(required);
    EXPECT_FALSE(Transfer::decodeList(damaged.dump())) << required;
  }
  for (auto [key, value] : {std::pair{"state", JSON("paused")}, std::pair{"bytes", JSON(1.5)},
                            std::pair{"error", JSON(3)}, std::pair{"moved", JSON("later")}}) {
    auto damaged = good;
    damaged[0][key] = value;
    EXPECT_FALSE(Transfer::decodeList(damaged.dump())) << key;
  }
}

TEST_F(TransferLogTest, LoadAllMergesProgramsNewestFirstWithoutHiddenOrDamagedFiles) {
  clock_ = std::make_shared<TestClock>(Date{1'600'000'000});  // before the other program's
  auto application = makeLog();
  auto first = application->start("first", "c", false);
  clock_->advance(100'000'000);  // after them
  auto last = application->start("last", "c", true);
  auto hidden = application->start("hidden", "c", true);
  ASSERT_TRUE(TransferLog::hide(hidden, folder()));
  std::filesystem::copy_file(fixtures / "transfers-extension.json",
                             folder() / "app.tarnwick.mac.fileprovider.json");
  writeTextFile(folder() / "broken.json", "[{");
  writeTextFile(folder() / "notes.txt", platform::readFile(file()).value());
  ASSERT_TRUE(TransferLog::requestCancel(last, folder()));

  std::vector<std::string> names;
  for (const auto& transfer : TransferLog::loadAll(folder())) names.push_back(transfer.name);
  EXPECT_EQ(names, (std::vector<std::string>{"last", "movie.mov", "report.pdf", "first"}));
  EXPECT_TRUE(TransferLog::loadAll(temp_.path() / "missing").empty());
}

TEST_F(TransferLogTest, OrphanMarkersGoUnlessATransferFileCannotBeRead) {
  auto log = makeLog();
  auto kept = log->start("kept", "c", true);
  ASSERT_TRUE(TransferLog::hide(kept, folder()));
  ASSERT_TRUE(TransferLog::requestCancel(kept, folder()));
  for (const char* gone : {"gone-1", "gone-2"}) {
    ASSERT_TRUE(TransferLog::hide(gone, folder()));
    ASSERT_TRUE(TransferLog::requestCancel(gone, folder()));
  }
  writeTextFile(folder() / "notes.txt", "");
  auto markers = [&] {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder()))
      names.insert(entry.path().filename().string());
    return names;
  };

  // A transfer file that cannot be read might hold the transfers of those markers.
  writeTextFile(folder() / "other.json", "[{");
  auto before = markers();
  TransferLog::removeOrphanMarkers(folder());
  EXPECT_EQ(markers(), before);

  std::filesystem::remove(folder() / "other.json");
  TransferLog::removeOrphanMarkers(folder());
  EXPECT_EQ(markers(), (std::set<std::string>{"app.tarnwick.mac.json", kept + ".cancel",
                                              kept + ".hidden", "notes.txt"}));
  TransferLog::removeOrphanMarkers(temp_.path() / "missing");  // nothing to do, no error
}

TEST_F(TransferLogTest, ConcurrentTransfersEndConsistent) {
  auto log = makeLog();
  std::vector<std::thread> threads;
  for (int worker = 0; worker < 8; ++worker)
    threads.emplace_back([&, worker] {
      for (int round = 0; round < 20; ++round) {
        auto id = log->start("file" + std::to_string(worker), "c", worker % 2 == 0);
        for (int step = 1; step <= 5; ++step) {
          clock_->advance(0.2);
          log->update(id, step * 10, 50, 1);
        }
        log->finish(id, round % 3 ? nullptr : std::make_exception_ptr(Error("broken")));
      }
    });
  for (auto& thread : threads) thread.join();
  auto entries = log->transfers();
  ASSERT_EQ(entries.size(), 100u);
  for (const auto& entry : entries) {
    EXPECT_NE(entry.state, State::running);
    EXPECT_EQ(entry.bytes, 50);
  }
  // Every write took its snapshot under the lock and wrote in order, so the last one holds
  // the final list.
  EXPECT_EQ(onDisk(), entries);
}

TEST(TransferLogShared, WritesTheFileNamedByTheBundleIdentifier) {
  auto& log = TransferLog::shared();
  EXPECT_EQ(&log, &TransferLog::shared());
  EXPECT_EQ(log.url(), TransferLog::folder() / (platform::Bundle::main()->identifier() + ".json"));
  auto id = log.start("shared.txt", "c", false);
  log.finish(id);
  auto all = TransferLog::loadAll();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().id, id);
  EXPECT_EQ(all.front().state, State::finished);
}
