#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <QToolButton>
#include <QApplication>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <condition_variable>

#include "App/Transfers/TransfersView.h"
#include "App/Transfers/TransfersViewModel.h"
#include "App/Widgets/BuildingBlockWidgets.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/MainQueue.h"
#include "Shared/SharedContainer.h"
#include "Support/LanguageChecks.h"
#include "Support/QtTestSupport.h"
#include "Support/ScreenChecks.h"
#include "Support/TestEnvironment.h"

namespace tarnwick {
namespace {

using platform::Date;
using platform::MainQueue;
using State = Transfer::State;
using testing::pumpUntil;

constexpr double start = 1'700'000'000;  // 22:13:20 UTC

// A clock that moves only when the test says so; a sleep on it ends once the clock has been
// moved past its end, or when it is asked to stop.
class SteppedClock : public platform::Clock {
 public:
  Date now() const override {
    std::lock_guard lock(mutex_);
    return Date{start + elapsed_};
  }
  double uptime() const override {
    std::lock_guard lock(mutex_);
    return elapsed_;
  }
  void sleep(Seconds duration, std::stop_token stop) const override {
    std::unique_lock lock(mutex_);
    double end = elapsed_ + duration.count();
    ++sleeps_;
    changed_.notify_all();
    if (!changed_.wait(lock, stop, [&] { return elapsed_ >= end; }))
      throw platform::CancellationError();
  }
  void advance(double seconds) {
    std::lock_guard lock(mutex_);
    elapsed_ += seconds;
    changed_.notify_all();
  }
  // Waits until `count` sleeps have begun: the ticker has handed on the second before and
  // waits for the next.
  bool waitForSleeps(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, tarnwick::testing::patience(), [&] { return sleeps_ >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  double elapsed_ = 0;
  mutable int sleeps_ = 0;
};

// English texts, the United States' number and time forms, and UTC.
class EnglishInUTC {
 public:
  EnglishInUTC() : locale_(icu::Locale::getDefault().getName()) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale("en_US"), status);
    zone_.reset(icu::TimeZone::createDefault());
    icu::TimeZone::setDefault(*icu::TimeZone::getGMT());
  }
  ~EnglishInUTC() {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(locale_.c_str()), status);
    icu::TimeZone::setDefault(*zone_);
  }

 private:
  std::string locale_;
  std::unique_ptr<icu::TimeZone> zone_;
};

Transfer transfer(State state, std::int64_t bytes = 0, std::int64_t total = 0, double speed = 0,
                  std::optional<double> movedAgo = 0) {
  Transfer made;
  made.id = "t";
  made.name = "report.pdf";
  made.connection = "Photos";
  made.bytes = bytes;
  made.total = total;
  made.speed = speed;
  made.state = state;
  made.started = Date{start};
  if (movedAgo) made.moved = Date{start + 100 - *movedAgo};
  return made;
}

TEST(TransfersText, SizesReadAsTheDesktopShowsFileSizes) {
  EnglishInUTC english;
  std::pair<std::int64_t, const char*> cases[] = {
      {0, "Zero KB"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1000, "1 KB"},
      {1499, "1 KB"},
      {999'499, "999 KB"},
      {999'500, "1 MB"},
      {1'234'567, "1.2 MB"},
      {12'000'000, "12 MB"},
      {1'234'567'890, "1.23 GB"},
      {5'000'000'000'000, "5 TB"},
  };
  for (auto [bytes, text] : cases) EXPECT_EQ(fileSizeText(bytes), text) << bytes;
}

TEST(TransfersText, StatusByStateAndMovement) {
  EnglishInUTC english;
  platform::TestClock clock(Date{start + 100});
  auto failedWithout = transfer(State::failed);
  auto failedWith = transfer(State::failed);
  failedWith.error = "The server went away.";
  struct Case {
    const char* what;
    Transfer shown;
    std::string text;
  } cases[] = {
      {"running with speed", transfer(State::running, 1'500'000, 12'000'000, 250'000.9),
       "Photos · 1.5 MB of 12 MB · 250 KB/s"},
      {"speed of exactly 1024", transfer(State::running, 1'500'000, 12'000'000, 1024),
       "Photos · 1.5 MB of 12 MB"},
      {"speed just above", transfer(State::running, 0, 0, 1025),
       "Photos · Zero KB of Zero KB · 1 KB/s"},
      {"still for a minute", transfer(State::running, 2000, 5000, 10, 60), "Photos · 2 KB of 5 KB"},
      {"stalled", transfer(State::running, 2000, 5000, 9000, 61),
       "Photos · 2 KB of 5 KB · Waiting for the server…"},
      {"never moved since its start", transfer(State::running, 0, 0, 0, std::nullopt),
       "Photos · Zero KB of Zero KB · Waiting for the server…"},
      {"finished", transfer(State::finished, 12'000'000, 12'000'000),
       "Photos · 12 MB · 10:13\u202FPM"},
      {"failed", failedWith, "Photos · The server went away."},
      {"failed without a reason", failedWithout, "Photos · Failed"},
      {"cancelled", transfer(State::cancelled, 5, 10), "Photos · Cancelled"},
      {"interrupted",
       [] {
         auto made = transfer(State::failed);
         made.error = "Interrupted";
         return made;
       }(),
       "Photos · Interrupted"},
  };
  for (const auto& entry : cases)
    EXPECT_EQ(transferStatusText(entry.shown, clock), entry.text) << entry.what;
}

TEST(TransfersText, RowsShowProgressOnlyWhileRunningAndMayGoOnceOverOrStalled) {
  platform::TestClock clock(Date{start + 100});
  struct Case {
    const char* what;
    Transfer shown;
    bool running;
    std::optional<double> progress;
    bool removable;
    const char* symbol;
  } cases[] = {
      {"moving", transfer(State::running, 250, 1000), true, 0.25, false, "arrow.down.circle"},
      {"size unknown", transfer(State::running, 250, 0), true, std::nullopt, false,
       "arrow.down.circle"},
      {"more than the total", transfer(State::running, 1500, 1000), true, 1.0, false,
       "arrow.down.circle"},
      {"stalled", transfer(State::running, 250, 1000, 0, 90), true, 0.25, true,
       "arrow.down.circle"},
      {"finished", transfer(State::finished, 1000, 1000), false, std::nullopt, true,
       "arrow.down.circle"},
      {"failed", transfer(State::failed), false, std::nullopt, true, "exclamationmark.triangle"},
      {"cancelled", transfer(State::cancelled), false, std::nullopt, true, "arrow.down.circle"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.what);
    auto row = makeTransferRow(entry.shown, clock);
    EXPECT_EQ(row.running, entry.running);
    EXPECT_EQ(row.progress, entry.progress);
    EXPECT_EQ(row.removable, entry.removable);
    EXPECT_EQ(isRemovable(entry.shown, clock), entry.removable);
    EXPECT_EQ(row.symbol, entry.symbol);
  }
  auto upload = transfer(State::running);
  upload.isUpload = true;
  EXPECT_EQ(makeTransferRow(upload, clock).symbol, "arrow.up.circle");
}

// Two programs' transfer files in a "Transfers" folder of its own, written by real logs on a
// clock the test moves.
class TransfersModelTest : public ::testing::Test {
 protected:
  void SetUp() override { MainQueue::shared().drain(); }

  std::unique_ptr<TransferLog> makeLog(const std::string& program) {
    return std::make_unique<TransferLog>(folder() / (program + ".json"), clock);
  }
  std::filesystem::path folder() const { return temp.path() / "Transfers"; }
  std::shared_ptr<TransfersViewModel> makeViewModel() {
    return TransfersViewModel::create({folder(), clock});
  }
  static std::vector<std::string> names(const TransfersViewModel& viewModel) {
    std::vector<std::string> shown;
    for (const auto& row : viewModel.rows()) shown.push_back(row.transfer.name);
    return shown;
  }
  bool exists(const std::string& file) const { return std::filesystem::exists(folder() / file); }

  testing::TemporaryDirectory temp;
  std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>();
};

TEST_F(TransfersModelTest, RereadsBothProgramsEverySecondOnlyWhileShown) {
  auto application = makeLog("app.tarnwick.mac");
  auto extension = makeLog("app.tarnwick.mac.fileprovider");
  auto upload = application->start("upload.bin", "Work", true);
  clock->advance(0.5);
  auto download = extension->start("movie.mov", "Photos", false);

  auto viewModel = makeViewModel();
  int redraws = 0;
  viewModel->subscribe([&] { ++redraws; });
  EXPECT_TRUE(viewModel->rows().empty());  // nothing read before the window shows
  viewModel->appear();
  EXPECT_EQ(names(*viewModel), (std::vector<std::string>{"movie.mov", "upload.bin"}));
  ASSERT_TRUE(viewModel->isTicking());

  // The other program moves on; the window sees it with its next second.
  extension->update(download, 4'000, 8'000, 2'000);
  extension->finish(download);
  ASSERT_TRUE(clock->waitForSleeps(1));
  MainQueue::shared().drain();
  EXPECT_EQ(viewModel->row(download)->transfer.state, State::running);
  clock->advance(1);
  ASSERT_TRUE(
      pumpUntil([&] { return viewModel->row(download)->transfer.state == State::finished; }));
  EXPECT_EQ(viewModel->row(download)->transfer.bytes, 4'000);

  // A second in which nothing moved redraws nothing...
  int before = redraws;
  ASSERT_TRUE(clock->waitForSleeps(2));
  clock->advance(1);
  ASSERT_TRUE(clock->waitForSleeps(3));
  MainQueue::shared().drain();
  EXPECT_EQ(redraws, before);
  // ...until the running upload has been still for more than a minute.
  clock->advance(60);
  ASSERT_TRUE(pumpUntil([&] { return viewModel->row(upload)->stalled; }));
  EXPECT_TRUE(viewModel->row(upload)->removable);

  // Closed: no ticker, nothing kept, nothing read.
  viewModel->disappear();
  EXPECT_FALSE(viewModel->isTicking());
  EXPECT_TRUE(viewModel->rows().empty());
  application->start("later.txt", "Work", true);
  clock->advance(5);
  MainQueue::shared().drain();
  EXPECT_TRUE(viewModel->rows().empty());
  viewModel->appear();
  EXPECT_EQ(viewModel->rows().size(), 3u);
  viewModel->disappear();
}

TEST_F(TransfersModelTest, CancelAsksTheProgramAndHidesAStalledTransferAtOnce) {
  auto log = makeLog("app.tarnwick.mac");
  auto stalled = log->start("stalled.bin", "Work", true);
  clock->advance(61);
  auto moving = log->start("moving.bin", "Work", true);
  auto viewModel = makeViewModel();
  viewModel->appear();
  ASSERT_TRUE(viewModel->row(stalled)->stalled);
  EXPECT_TRUE(viewModel->canClear());

  viewModel->cancel(moving);
  EXPECT_TRUE(exists(moving + ".cancel"));
  EXPECT_FALSE(exists(moving + ".hidden"));
  EXPECT_NE(viewModel->row(moving), nullptr);  // until its program has stopped it

  viewModel->cancel(stalled);
  EXPECT_TRUE(exists(stalled + ".cancel"));
  EXPECT_TRUE(exists(stalled + ".hidden"));
  EXPECT_EQ(viewModel->row(stalled), nullptr);

  // The program notices the marker and ends the job; the row then reads "Cancelled".
  log->finish(moving, std::make_exception_ptr(Error("job stopped")));
  viewModel->reload();
  EXPECT_EQ(viewModel->row(moving)->transfer.state, State::cancelled);
  EXPECT_FALSE(exists(moving + ".cancel"));
  viewModel->disappear();
}

TEST_F(TransfersModelTest, ClearHidesWhatIsOverForGoodAndDropsMarkersNoFileNeeds) {
  auto log = makeLog("app.tarnwick.mac");
  auto stalled = log->start("stalled.bin", "Work", true);
  clock->advance(61);
  auto done = log->start("done.bin", "Work", false);
  log->finish(done);
  auto failed = log->start("failed.bin", "Work", false);
  log->finish(failed, std::make_exception_ptr(Error("broken")));
  auto running = log->start("running.bin", "Work", true);
  std::filesystem::create_directories(folder());
  testing::writeTextFile(folder() / "long-gone.hidden", "");
  testing::writeTextFile(folder() / "long-gone.cancel", "");

  auto viewModel = makeViewModel();
  viewModel->appear();
  EXPECT_EQ(viewModel->rows().size(), 4u);
  viewModel->clear();
  EXPECT_EQ(names(*viewModel), std::vector<std::string>{"running.bin"});
  EXPECT_FALSE(viewModel->canClear());
  for (const auto& id : {stalled, done, failed}) EXPECT_TRUE(exists(id + ".hidden"));
  EXPECT_FALSE(exists("long-gone.hidden"));
  EXPECT_FALSE(exists("long-gone.cancel"));

  // The program writes its file again (the stalled one ends as interrupted when it starts
  // again); the hidden transfers stay hidden.
  log.reset();
  log = makeLog("app.tarnwick.mac");
  clock->advance(1);
  log->start("next.bin", "Work", true);
  viewModel->reload();
  EXPECT_EQ(names(*viewModel), (std::vector<std::string>{"next.bin", "running.bin"}));
  viewModel->disappear();
}

TEST_F(TransfersModelTest, NothingToShowWithoutAFolderOrWithOnlyHiddenTransfers) {
  auto viewModel = makeViewModel();
  viewModel->appear();
  EXPECT_TRUE(viewModel->rows().empty());
  EXPECT_FALSE(viewModel->canClear());
  auto log = makeLog("app.tarnwick.mac");
  auto id = log->start("a", "Work", true);
  log->finish(id);
  viewModel->hide(id);
  EXPECT_TRUE(viewModel->rows().empty());
  viewModel->disappear();
}

// MARK: - The window

class TransfersWindowTest : public TransfersModelTest {
 protected:
  void SetUp() override {
    testing::qtApplication();
    TransfersModelTest::SetUp();
  }
};

TEST_F(TransfersWindowTest, RunningAndFinishedTransfers) {
  EnglishInUTC english;
  auto application = makeLog("app.tarnwick.mac");
  auto extension = makeLog("app.tarnwick.mac.fileprovider");
  auto old = application->start("Quarterly report with a very long name that does not fit.pdf",
                                "Work", false);
  clock->advance(1);  // progress is written at most twice a second
  application->update(old, 300'000, 1'200'000, 0);
  clock->advance(30);
  auto done = extension->start("holiday.jpg", "Photos", false);
  extension->update(done, 2'400'000, 2'400'000, 900'000);
  extension->finish(done);
  auto failed = application->start("notes.txt", "Work", true);
  application->finish(failed, std::make_exception_ptr(Error("The server refused the file.")));
  clock->advance(40);  // the first download has been still for more than a minute
  auto unknown = extension->start("archive.zip", "Photos", false);
  clock->advance(1);
  auto moving = application->start("movie.mov", "Work", true);
  clock->advance(1);
  application->update(moving, 40'000'000, 90'000'000, 5'200'000);

  TransfersView view(makeViewModel());
  view.resize(520, 360);
  view.show();
  ASSERT_FALSE(view.showsEmptyState());
  EXPECT_TRUE(view.viewModel().isTicking());
  ASSERT_EQ(view.list()->model()->rowCount(), 5);
  EXPECT_TRUE(view.clearButton()->isEnabled());
  EXPECT_TRUE(testing::unnamedControls(view).empty());
  EXPECT_TRUE(testing::controlsOutOfTabOrder(view).empty());
  EXPECT_EQ(view.list()->model()->index(0, 0).data(Qt::AccessibleTextRole).toString().toStdString(),
            "movie.mov, Work · 40 MB of 90 MB · 5.2 MB/s");
  testing::saveSnapshots(view, "transfers");

  // Rows with a cancel button: the running ones, stalled included.
  auto rowOf = [&](const std::string& id) {
    for (int row = 0; row < 5; ++row)
      if (view.viewModel().rows()[row].transfer.id == id) return row;
    return -1;
  };
  EXPECT_TRUE(view.cancelButtonRect(rowOf(done)).isEmpty());
  auto cancel = view.cancelButtonRect(rowOf(moving));
  ASSERT_FALSE(cancel.isEmpty());
  QTest::mouseClick(view.list()->viewport(), Qt::LeftButton, {}, cancel.center());
  ASSERT_TRUE(pumpUntil([&] { return exists(moving + ".cancel"); }));
  EXPECT_EQ(view.list()->model()->rowCount(), 5);

  QTest::mouseClick(view.list()->viewport(), Qt::LeftButton, {},
                    view.cancelButtonRect(rowOf(old)).center());
  ASSERT_TRUE(pumpUntil([&] { return view.list()->model()->rowCount() == 4; }));
  EXPECT_TRUE(exists(old + ".hidden"));

  // The keyboard reaches the current running row's cancel button, named for its file.
  view.list()->setFocus();
  view.list()->setCurrentIndex(view.list()->model()->index(rowOf(unknown), 0));
  auto* cancelKey = view.currentCancelButton();
  ASSERT_TRUE(cancelKey->isVisible());
  EXPECT_EQ(testing::accessibleNameOf(*cancelKey), "Cancel archive.zip");
  auto order = testing::tabOrder(view);
  auto at = std::find(order.begin(), order.end(), view.list());
  ASSERT_NE(at, order.end());
  ASSERT_NE(at + 1, order.end());
  EXPECT_EQ(*(at + 1), static_cast<QWidget*>(cancelKey));
  cancelKey->setFocus(Qt::TabFocusReason);
  QTest::keyClick(cancelKey, Qt::Key_Space);
  ASSERT_TRUE(pumpUntil([&] { return exists(unknown + ".cancel"); }));
  view.list()->setCurrentIndex(view.list()->model()->index(rowOf(done), 0));
  EXPECT_FALSE(cancelKey->isVisible());

  // Delete takes the selected row off when it is over, and leaves a running one alone.
  view.list()->setFocus();
  view.list()->setCurrentIndex(view.list()->model()->index(rowOf(failed), 0));
  QTest::keyClick(view.list(), Qt::Key_Delete);
  EXPECT_EQ(view.list()->model()->rowCount(), 3);
  view.list()->setCurrentIndex(view.list()->model()->index(rowOf(unknown), 0));
  QTest::keyClick(view.list(), Qt::Key_Delete);
  EXPECT_EQ(view.list()->model()->rowCount(), 3);

  QTest::mouseClick(view.clearButton(), Qt::LeftButton);
  EXPECT_EQ(view.list()->model()->rowCount(), 2);
  EXPECT_FALSE(view.clearButton()->isEnabled());

  // Closing the window ends the reading.
  view.hide();
  EXPECT_FALSE(view.viewModel().isTicking());
}

TEST_F(TransfersWindowTest, EmptyStateWithoutClear) {
  TransfersView view(makeViewModel());
  view.resize(520, 360);
  view.show();
  EXPECT_TRUE(view.showsEmptyState());
  EXPECT_FALSE(view.clearButton()->isVisibleTo(&view));
  EXPECT_TRUE(testing::unnamedControls(view).empty());
  EXPECT_TRUE(testing::controlsOutOfTabOrder(view).empty());
  EXPECT_GE(view.minimumWidth(), 460);
  EXPECT_GE(view.minimumHeight(), 280);
  testing::saveSnapshots(view, "transfers-empty");
}

// On a screen of 1280 by 800 at scale 2, in English and German, sized as the application
// sizes it: the list with its rows and the empty state, every text and button whole and
// readable in both palettes.
TEST_F(TransfersWindowTest, FitsTheSmallScreen) {
  if (!testing::onSmallScreen()) GTEST_SKIP() << "runs on the small screen";
  EnglishInUTC english;
  testing::useSourceTables();
  std::string language;
  auto check = [&](QWidget& window, const std::string& name) {
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, tarnwick::testing::qtPatience()));
    EXPECT_EQ(testing::unfitOnScreen(window), std::vector<std::string>{});
    EXPECT_EQ(testing::poorlyReadableTexts(window), std::vector<std::string>{});
    testing::saveSnapshots(window, "small-screen-" + language + "-transfers-" + name);
  };
  auto sized = [](TransfersView& view) {
    view.resize(fitOnScreen(&view, {520, 360}).expandedTo(view.minimumSize()));
  };
  for (auto code : {"en", "de"}) {
    language = code;
    SCOPED_TRACE(language);
    sharedDefaults().set("language", language);
    TransfersView empty(makeViewModel());
    sized(empty);
    empty.show();
    ASSERT_TRUE(empty.showsEmptyState());
    check(empty, "empty");
  }
  auto log = makeLog("app.tarnwick.mac");
  auto failed =
      log->start("A quarterly report whose name runs far past the window.pdf", "Work", true);
  log->finish(failed, std::make_exception_ptr(Error("The server refused the file.")));
  auto moving = log->start("movie.mov", "Photos", false);
  clock->advance(1);
  log->update(moving, 40'000'000, 90'000'000, 5'200'000);
  for (auto code : {"en", "de"}) {
    language = code;
    SCOPED_TRACE(language);
    sharedDefaults().set("language", language);
    TransfersView view(makeViewModel());
    sized(view);
    view.show();
    ASSERT_TRUE(pumpUntil([&] { return view.list()->model()->rowCount() == 2; }));
    check(view, "rows");
  }
  sharedDefaults().remove("language");
  platform::Bundle::setMain(nullptr);
}

}  // namespace
}  // namespace tarnwick
