// The first-run onboarding in English and every other language: both pages with nothing left
// in English that the language's table translates and nothing cut short or past the edge.

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>

#include "App/Model/ModelTestSupport.h"
#include "App/Onboarding/OnboardingView.h"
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
        30000));
    QTest::qWait(1);
    std::string page = second ? "connect" : "welcome";
    saveSnapshot(view, "language-" + language + "-onboarding-" + page);
    EXPECT_EQ(untranslatedTexts(view, texts), std::vector<std::string>{}) << page;
    EXPECT_EQ(cutShortTexts(view), std::vector<std::string>{}) << page;
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, OnboardingLanguages, ::testing::ValuesIn(everyLanguage()),
                         [](const auto& info) { return languageTestName(info.param); });

}  // namespace
}  // namespace tarnwick
