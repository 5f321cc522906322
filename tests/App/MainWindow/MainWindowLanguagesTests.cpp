// The main window in English and every other language, each connection state's row and
// detail pane in turn: no text shown in English that the language's table translates, nothing
// cut short or pushed past the window's edge. Pictures of every language's window.

#include <gtest/gtest.h>

#include <QGraphicsOpacityEffect>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "App/MainWindow/ConnectionDetailView.h"
#include "App/MainWindow/MainWindow.h"
#include "App/MainWindow/MainWindowTestSupport.h"
#include "App/Widgets/BuildingBlockWidgets.h"
#include "Shared/SharedContainer.h"
#include "Support/LanguageChecks.h"
#include "Support/QtTestSupport.h"
#include "Support/ScreenChecks.h"

namespace tarnwick {
namespace {

using namespace testing;

class MainWindowLanguages : public ScreenTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    qtApplication();
    useSourceTables();
  }
  void TearDown() override {
    window.reset();
    settle();
    sharedDefaults().remove("language");
    platform::Bundle::setMain(nullptr);
    ScreenTest::TearDown();
  }
  std::unique_ptr<QWidget> window;
};

TEST_P(MainWindowLanguages, EveryStateShowsTheLanguage) {
  const std::string language = GetParam();
  auto texts = languageTable(language);
  auto engine = scriptedEngine(
      {{"operations/about", ScriptedEngine::reply({{"used", 3'200'000}, {"total", 8'000'000}})}});
  auto ready = makeConnection("tk0000000001", "Work files");
  auto off = makeConnection("tk0000000002", "Turned off");
  auto expired =
      makeConnection("tk0000000003", "Team share", true, 1'700'000'000, "webdav-https", "webdav");
  auto broken = makeConnection("tk0000000004", "Not registered");
  auto away = makeConnection("tk0000000005", "Archive", false);
  auto model = modelWith(*engine, {ready, off, expired, broken, away});
  // After the model's start, which takes the language from the application's own setting.
  sharedDefaults().set("language", language);
  model->setOnboardingComplete(true);
  auto disabled = registered(off.id);
  disabled.userEnabled = false;
  registry->setDomains({registered(ready.id), disabled, registered(expired.id)});
  model->signInExpired() = {expired.id};

  window = std::make_unique<QWidget>();
  auto* layout = new QVBoxLayout(window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  auto* content = new MainWindow(*model, recorded.actions(), MainWindowSheets{});
  layout->addWidget(content);
  window->resize(880, 580);
  window->show();
  settle();
  auto* list = content->list();
  for (int row = 0; row < list->count(); ++row) {
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(row)).center());
    settle();
    saveSnapshot(*window, "language-" + language + "-main-window-" + std::to_string(row));
    EXPECT_EQ(untranslatedTexts(*window, texts), std::vector<std::string>{}) << "row " << row;
    EXPECT_EQ(cutShortTexts(*window), std::vector<std::string>{}) << "row " << row;
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, MainWindowLanguages, ::testing::ValuesIn(everyLanguage()),
                         [](const auto& info) { return languageTestName(info.param); });

// On a screen of 1280 by 800 at scale 2, in English, German and Japanese: the window within the
// screen, and in each of its faces (the two onboarding pages, the empty state, every connection
// state) every button and text reachable and whole, every text readable in both palettes; the
// onboarding's buttons whole in view as each page opens, with nothing scrolled.
class MainWindowSmallScreen : public MainWindowLanguages {
 protected:
  // The main window over `model`, sized as the application sizes it.
  MainWindow* openSized(AppModel& model) {
    window = std::make_unique<QWidget>();
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    auto* content = new MainWindow(model, recorded.actions(), MainWindowSheets{});
    layout->addWidget(content);
    window->setMinimumSize(
        content->minimumSizeHint().boundedTo(fitOnScreen(window.get(), {880, 580})));
    window->resize(fitOnScreen(window.get(), {880, 580}));
    window->show();
    settle();
    return content;
  }
};

TEST_P(MainWindowSmallScreen, EveryFaceFits) {
  if (!onSmallScreen()) GTEST_SKIP() << "runs on the small screen";
  const std::string language = GetParam();
  auto engine = scriptedEngine(
      {{"operations/about", ScriptedEngine::reply({{"used", 3'200'000}, {"total", 8'000'000}})}});
  auto ready = makeConnection("tk0000000001", "Work files");
  auto off = makeConnection("tk0000000002", "Turned off");
  auto expired =
      makeConnection("tk0000000003", "Team share", true, 1'700'000'000, "webdav-https", "webdav");
  auto broken = makeConnection("tk0000000004", "Not registered");
  auto away = makeConnection("tk0000000005", "Archive", false);
  MainWindow* content = nullptr;
  auto openOver = [&](AppModel& model) { content = openSized(model); };
  auto check = [&](const std::string& face, std::initializer_list<QWidget*> inView = {}) {
    SCOPED_TRACE(face);
    // First, as the checks below scroll what they look at.
    EXPECT_EQ(hiddenBeforeScrolling(inView), std::vector<std::string>{});
    EXPECT_EQ(poorlyReadableTexts(*window), std::vector<std::string>{});
    EXPECT_EQ(unfitOnScreen(*window), std::vector<std::string>{});
    saveSnapshots(*window, "small-screen-" + language + "-main-window-" + face);
  };

  auto newcomer = modelWith(*engine, {});
  sharedDefaults().set("language", language);
  newcomer->setOnboardingComplete(false);
  openOver(*newcomer);
  ASSERT_NE(content->onboarding(), nullptr);
  check("welcome", {content->onboarding()->defaultButton()});
  content->onboarding()->viewModel().getStarted();
  // The page slides and fades in: looked at once it is at rest.
  ASSERT_TRUE(pumpUntil(
      [&] { return content->onboarding()->findChildren<QGraphicsOpacityEffect*>().isEmpty(); }));
  settle();
  check("connect", {content->onboarding()->defaultButton(),
                    content->onboarding()->findChild<QWidget*>("SkipForNow")});
  newcomer->setOnboardingComplete(true);
  settle();
  check("empty");
  window.reset();
  settle();

  auto model = modelWith(*engine, {ready, off, expired, broken, away});
  sharedDefaults().set("language", language);
  model->setOnboardingComplete(true);
  auto disabled = registered(off.id);
  disabled.userEnabled = false;
  registry->setDomains({registered(ready.id), disabled, registered(expired.id)});
  model->signInExpired() = {expired.id};
  openOver(*model);
  auto* list = content->list();
  ASSERT_EQ(list->count(), 5);
  for (int row = 0; row < list->count(); ++row) {
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(row)).center());
    settle();
    check("row-" + std::to_string(row));
  }
}

// The question before a connection goes, for a name with no space to wrap at.
TEST_P(MainWindowSmallScreen, RemovalQuestionFits) {
  if (!onSmallScreen()) GTEST_SKIP() << "runs on the small screen";
  const std::string language = GetParam();
  auto engine = scriptedEngine();
  auto named = makeConnection(
      "tk0000000001",
      "Quarterly_reports_of_every_department_and_the_board_of_directors_with_the_auditors_2026_"
      "final_archive");
  auto model = modelWith(*engine, {named});
  sharedDefaults().set("language", language);
  model->setOnboardingComplete(true);
  auto* content = openSized(*model);
  ASSERT_NE(content->detail(), nullptr);
  QTest::mouseClick(content->detail()->findChild<QPushButton*>("RemoveConnection"), Qt::LeftButton);
  settle();
  auto* question = content->detail()->removalQuestion();
  ASSERT_NE(question, nullptr);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(question, qtPatience()));
  settle();
  EXPECT_EQ(unfitOnScreen(*question), std::vector<std::string>{});
  EXPECT_EQ(poorlyReadableTexts(*question), std::vector<std::string>{});
  saveSnapshots(*question, "small-screen-" + language + "-remove-question");
  QTest::keyClick(question, Qt::Key_Escape);
  settle();
  EXPECT_EQ(model->connections().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Languages, MainWindowSmallScreen, ::testing::Values("en", "de", "ja"),
                         [](const auto& info) { return languageTestName(info.param); });

}  // namespace
}  // namespace tarnwick
