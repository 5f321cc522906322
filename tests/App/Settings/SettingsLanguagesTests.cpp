// The settings window in every language: each tab with nothing left in English that the
// language's table translates, and nothing cut short or past the window's edge.

#include <gtest/gtest.h>

#include <QApplication>

#include "App/Settings/SettingsTestSupport.h"
#include "Support/LanguageChecks.h"
#include "Support/ScreenChecks.h"

namespace tarnwick {
namespace {

class SettingsLanguages : public testing::SettingsFixture,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(SettingsLanguages, EveryTabShowsTheLanguage) {
  const std::string language = GetParam();
  auto texts = testing::languageTable(language);
  testing::useSourceTables();
  makeModel();  // which takes the language set for the application at launch
  sharedDefaults().set("language", language);
  auto view = makeView();
  view->show();
  for (int index = 0; index < view->tabCount(); ++index) {
    view->selectTab(index);
    QApplication::processEvents();
    auto id = settingsTabs()[index].id;
    testing::saveSnapshot(*view, "language-" + language + "-settings-" + id);
    EXPECT_EQ(testing::untranslatedTexts(*view, texts), std::vector<std::string>{}) << id;
    EXPECT_EQ(testing::cutShortTexts(*view), std::vector<std::string>{}) << id;
  }
  view.reset();
  sharedDefaults().remove("language");
  platform::Bundle::setMain(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Languages, SettingsLanguages,
                         ::testing::ValuesIn(testing::everyLanguage()),
                         [](const auto& info) { return testing::languageTestName(info.param); });

}  // namespace
}  // namespace tarnwick
