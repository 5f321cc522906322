#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <condition_variable>

#include "App/Onboarding/AllowFinderStep.h"
#include "App/Widgets/QtMainQueue.h"
#include "App/Widgets/Sheet.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/MainQueue.h"
#include "Support/FileProviderRecordingService.h"
#include "Support/QtTestSupport.h"
#include "Support/ScreenChecks.h"
#include "Support/TestEnvironment.h"

namespace tarnwick {
namespace {

using platform::FileProviderDomain;

// Records the watch's waits; each wait lasts until the watch is stopped.
class WaitingClock : public platform::Clock {
 public:
  platform::Date now() const override { return platform::Date{1'700'000'000}; }
  double uptime() const override { return 0; }
  void sleep(Seconds duration, std::stop_token stop) const override {
    std::unique_lock lock(mutex_);
    waits_.push_back(duration.count());
    changed_.notify_all();
    changed_.wait(lock, stop, [] { return false; });
    throw platform::CancellationError();
  }
  std::vector<double> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  mutable std::vector<double> waits_;
};

class AllowFinderStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::qtApplication();
    queue = std::make_unique<QtMainQueue>();
    AppModel::Options options;
    options.fileProvider = registry;
    options.runStartUp = false;
    options.drivesServed = [this] { return served.load(); };
    options.startDriveHost = [this] {
      ++hostStarts;
      served = true;
    };
    model = AppModel::create(std::move(options));
  }
  void TearDown() override {
    model.reset();
    QApplication::processEvents();
    queue.reset();
  }

  // Works the states out on a worker, as the screens do, while this thread serves the queue.
  void refreshStates() {
    runOnWorker([this] { model->refreshStates(); });
  }
  void runOnWorker(std::function<void()> work) {
    std::atomic<bool> done = false;
    std::thread worker([&] {
      work();
      done = true;
    });
    while (!done) QApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
    QApplication::processEvents();
  }
  template <class Predicate>
  bool waitFor(Predicate predicate) {
    return QTest::qWaitFor(predicate, tarnwick::testing::qtPatience());
  }

  testing::TemporaryDirectory folder;
  std::shared_ptr<platform::FileProviderRecordingService> registry =
      std::make_shared<platform::FileProviderRecordingService>(folder.path());
  std::unique_ptr<QtMainQueue> queue;
  std::atomic<bool> served = true;
  std::atomic<int> hostStarts = 0;
  std::shared_ptr<AppModel> model;
};

FileProviderDomain drive(const std::string& id, bool enabled = true, bool hidden = false) {
  FileProviderDomain domain(id, "Files");
  domain.userEnabled = enabled;
  domain.hidden = hidden;
  return domain;
}

// The drives are on only while a visible drive is switched on and a host serves it; not
// knowing counts as off.
TEST_F(AllowFinderStepTest, OnOnlyWhileAVisibleDriveIsSwitchedOnAndServed) {
  struct Case {
    const char* what;
    std::vector<FileProviderDomain> domains;
    bool served;
    bool allowed;
  };
  for (const auto& each : std::vector<Case>{
           {"no drive", {}, true, false},
           {"one on", {drive("tk0000000001", false), drive("tk0000000002")}, true, true},
           {"switched off", {drive("tk0000000001", false)}, true, false},
           {"only hidden", {drive("tk0000000001", true, true)}, true, false},
           {"no host", {drive("tk0000000001")}, false, false},
       }) {
    registry->setDomains(each.domains);
    served = each.served;
    refreshStates();
    AllowFinderStepModel step(model);
    EXPECT_EQ(step.allowed(), each.allowed) << each.what;
    EXPECT_EQ(step.title(), each.allowed ? "Tarnwick's drives are on" : "Turn Tarnwick's drives on")
        << each.what;
  }
}

// Turning the drives on switches every visible drive on and starts the host; the states then
// show the drives on.
TEST_F(AllowFinderStepTest, TurningOnSwitchesDrivesOnAndStartsTheHost) {
  registry->setDomains({drive("tk0000000001", false), drive("tk0000000002", false, true)});
  served = false;
  refreshStates();
  ASSERT_EQ(model->finderAccessAllowed(), false);
  runOnWorker([this] { model->turnDrivesOn(); });
  auto domains = registry->domains();
  EXPECT_TRUE(domains[0].userEnabled);
  EXPECT_FALSE(domains[1].userEnabled);  // a hidden drive is left as it is
  EXPECT_EQ(hostStarts, 1);
  EXPECT_EQ(model->finderAccessAllowed(), true);
}

// The step watches while it is shown: a refresh at once, then a wait of a second; hiding it
// ends the watch. Both states are named and reachable, Return does what moves the user on, and
// "I'll Do This Later" and "Continue" hand over to the presenter.
TEST_F(AllowFinderStepTest, StepFollowsTheDrivesAndHandsOver) {
  registry->setDomains({drive("tk0000000001", false)});
  refreshStates();
  auto clock = std::make_shared<WaitingClock>();
  QWidget window;
  window.setAttribute(Qt::WA_DontShowOnScreen);
  window.show();
  int nexts = 0;
  auto* step = new AllowFinderStep(
      *model, [&] { ++nexts; }, nullptr, clock);
  auto* sheet = new Sheet(
      &window, step, [] {}, QSize(560, 520));
  sheet->setAttribute(Qt::WA_DontShowOnScreen);
  registry->clearCalls();
  sheet->show();
  ASSERT_TRUE(waitFor([&] { return !clock->waits().empty(); }));
  EXPECT_EQ(clock->waits().front(), 1.0);
  EXPECT_FALSE(registry->calls("domains").empty());

  auto* turnOn = step->findChild<QPushButton*>("TurnDrivesOn");
  auto* later = step->findChild<QAbstractButton*>("Later");
  auto* next = step->findChild<QPushButton*>("Continue");
  ASSERT_TRUE(turnOn && later && next);
  EXPECT_TRUE(turnOn->isVisible());
  EXPECT_FALSE(next->isVisible());
  EXPECT_EQ(testing::unnamedControls(*step), std::vector<std::string>{});
  EXPECT_EQ(testing::controlsOutOfTabOrder(*step), std::vector<std::string>{});
  testing::saveSnapshots(*sheet, "allow-step-off");

  QTest::mouseClick(later, Qt::LeftButton);
  EXPECT_EQ(nexts, 1);

  // Return, with no button focused, turns the drives on; the host starts and the step shows
  // them on.
  served = false;
  sheet->setFocus();
  QTest::keyClick(sheet, Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return hostStarts == 1; }));
  EXPECT_TRUE(registry->domains()[0].userEnabled);
  ASSERT_TRUE(waitFor([&] { return next->isVisible(); }));
  EXPECT_FALSE(turnOn->isVisible());
  EXPECT_EQ(testing::unnamedControls(*step), std::vector<std::string>{});
  testing::saveSnapshots(*sheet, "allow-step-on");
  QTest::keyClick(sheet, Qt::Key_Return);
  EXPECT_EQ(nexts, 2);

  sheet->dismiss();
  EXPECT_FALSE(step->viewModel().watching());
}

}  // namespace
}  // namespace tarnwick
