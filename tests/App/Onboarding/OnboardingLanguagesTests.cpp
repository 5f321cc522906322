// The first-run onboarding in English and every other language: both pages with nothing left
// in English that the language's table translates and nothing cut short or past the edge.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <condition_variable>
#include <mutex>

#include "App/Model/ModelTestSupport.h"
#include "App/Onboarding/AllowFinderStep.h"
#include "App/Onboarding/OnboardingView.h"
#include "App/Widgets/BuildingBlockWidgets.h"
#include "App/Widgets/Sheet.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Error.h"
#include "Shared/SharedContainer.h"
#include "Support/LanguageChecks.h"
#include "Support/QtTestSupport.h"
#include "Support/ScreenChecks.h"

namespace tarnwick {
namespace {

using namespace testing;

class OnboardingLanguages : public ModelTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void TearDown() override {
    sharedDefaults().remove("language");
    platform::Bundle::setMain(nullptr);
    ModelTest::TearDown();
  }
};

TEST_P(OnboardingLanguages, BothPagesShowTheLanguage) {
  qtApplication();
  const std::string language = GetParam();
  auto texts = languageTable(language);
  useSourceTables();
  auto model = makeModel(RcloneDaemon::create());
  // After the model's start, which takes the language from the application's own setting.
  sharedDefaults().set("language", language);
  for (bool second : {false, true}) {
    OnboardingView view(*model);
    view.resize(880, 580);  // the main window's size
    if (second) view.viewModel().getStarted();
    view.show();
    QApplication::processEvents();
    // The page that moves in has come to rest at the window's left edge.
    auto* button = view.defaultButton();
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          QApplication::processEvents();
          int left = button->mapTo(&view, QPoint()).x();
          return left >= 0 && left + button->width() <= view.width();
        },
        qtPatience()));
    QTest::qWait(1);
    std::string page = second ? "connect" : "welcome";
    saveSnapshot(view, "language-" + language + "-onboarding-" + page);
    EXPECT_EQ(untranslatedTexts(view, texts), std::vector<std::string>{}) << page;
    EXPECT_EQ(cutShortTexts(view), std::vector<std::string>{}) << page;
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, OnboardingLanguages, ::testing::ValuesIn(everyLanguage()),
                         [](const auto& info) { return languageTestName(info.param); });

// A clock whose waits last until the watch is stopped: the step's watch stays put.
class StillClock : public platform::Clock {
 public:
  platform::Date now() const override { return platform::Date{1'700'000'000}; }
  double uptime() const override { return 0; }
  void sleep(Seconds, std::stop_token stop) const override {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait(lock, stop, [] { return false; });
    throw platform::CancellationError();
  }
};

// On a screen of 1280 by 800 at scale 2 the drives step, as the main window's sheet, fits the
// screen whole in English, German and Japanese: its buttons whole in view as it opens, with
// nothing scrolled, its texts readable.
class OnboardingSmallScreen : public OnboardingLanguages {};

TEST_P(OnboardingSmallScreen, TheDrivesStepFits) {
  if (!onSmallScreen()) GTEST_SKIP() << "runs on the small screen";
  const std::string language = GetParam();
  useSourceTables();
  auto model = makeModel(RcloneDaemon::create());
  sharedDefaults().set("language", language);
  QWidget window;
  window.resize(fitOnScreen(&window, {880, 580}));
  window.show();
  auto* step = new AllowFinderStep(
      *model, [] {}, nullptr, std::make_shared<StillClock>());
  auto* sheet = new Sheet(
      &window, step, [] {}, QSize(560, 520));
  sheet->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet, qtPatience()));
  QApplication::processEvents();
  EXPECT_EQ(hiddenBeforeScrolling(
                {step->findChild<QWidget*>("TurnDrivesOn"), step->findChild<QWidget*>("Later")}),
            std::vector<std::string>{});
  EXPECT_EQ(poorlyReadableTexts(*sheet), std::vector<std::string>{});
  EXPECT_EQ(unfitOnScreen(*sheet), std::vector<std::string>{});
  saveSnapshots(*sheet, "small-screen-" + language + "-drives-step");
  delete sheet;
}

INSTANTIATE_TEST_SUITE_P(Languages, OnboardingSmallScreen, ::testing::Values("en", "de", "ja"),
                         [](const auto& info) { return languageTestName(info.param); });

}  // namespace
}  // namespace tarnwick
