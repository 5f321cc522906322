// The tray's popover in English and every other language: drives in every state, each row's
// tiles opened in turn, with nothing shown in English that the language's table translates and
// nothing cut short or pushed past the popover's edge. Pictures of every language's popover.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QPropertyAnimation>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

#include "App/Model/ModelTestSupport.h"
#include "App/Tray/DriveRowView.h"
#include "App/Tray/MenuBarView.h"
#include "App/Tray/MenuBarViewModel.h"
#include "Platform/Foundation/MainQueue.h"
#include "Shared/SharedContainer.h"
#include "Support/LanguageChecks.h"
#include "Support/QtTestSupport.h"
#include "Support/ScreenChecks.h"

namespace tarnwick {
namespace {

using platform::MainQueue;
using namespace testing;

class QuietEnvironment : public PopoverEnvironment {
 public:
  void openWindow(const std::string&, const std::optional<std::string>&) override {}
  void openSettings() override {}
  void activate() override {}
  void closeMenuBarWindows() override {}
  void showAboutPanel() override {}
  void openWebPage(const platform::URL&) override {}
  void checkForUpdates() override {}
  void quit() override {}
};

class PopoverLanguages : public testing::ModelTest,
                         public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    testing::qtApplication();
    ModelTest::SetUp();
    MainQueue::shared().drain();
    testing::useSourceTables();
  }
  void TearDown() override {
    view.reset();
    if (viewModel) {
      EXPECT_TRUE(pumpUntil([&] { return viewModel->runningOperations() == 0; }));
      viewModel.reset();
    }
    sharedDefaults().remove("language");
    platform::Bundle::setMain(nullptr);
    ModelTest::TearDown();
  }
  void fit() {
    QApplication::processEvents();
    view->adjustSize();
    QApplication::processEvents();
  }

  std::unique_ptr<testing::ScriptedEngine> engine;
  std::shared_ptr<AppModel> model;
  std::shared_ptr<MenuBarViewModel> viewModel;
  std::unique_ptr<MenuBarView> view;
};

TEST_P(PopoverLanguages, DrivesInEveryStateShowTheLanguage) {
  const std::string language = GetParam();
  auto texts = testing::languageTable(language);
  std::vector<Connection> connections{
      makeConnection("tk0000000001", "Work files"), makeConnection("tk0000000002", "Archive"),
      makeConnection("tk0000000003", "Old server", false),
      makeConnection("tk0000000004", "Team drive", true, 1'700'000'000, "webdav-https", "webdav"),
      makeConnection("tk0000000005", "Photos")};
  Connection::saveAll(connections);
  engine = scriptedEngine({{"config/get", testing::ScriptedEngine::reply(
                                              {{"host", "sftp.example.com"}, {"user", "anna"}})}});
  model = makeModel(engine->daemon);
  onWorker([&] { model->loadCatalog(); });
  // After the model's start, which takes the language from the application's own setting.
  sharedDefaults().set("language", language);
  registry->setDomains(
      {registered("tk0000000001"), registered("tk0000000002"), registered("tk0000000004")});
  registry->setUserEnabled("tk0000000002", false);
  model->signInExpired().insert("tk0000000004");
  onWorker([&] { model->refreshStates(); });
  viewModel = MenuBarViewModel::create({model, std::make_shared<QuietEnvironment>(), {}});

  QCursor::setPos(5000, 5000);  // no row under the pointer
  view = std::make_unique<MenuBarView>(viewModel);
  view->show();
  ASSERT_TRUE(pumpUntil([&] { return viewModel->runningOperations() == 0; }));
  MainQueue::shared().drain();
  fit();
  auto check = [&](const std::string& picture) {
    testing::saveSnapshot(*view, "language-" + language + "-popover" + picture);
    EXPECT_EQ(testing::untranslatedTexts(*view, texts), std::vector<std::string>{}) << picture;
    EXPECT_EQ(testing::cutShortTexts(*view), std::vector<std::string>{}) << picture;
  };
  check("");
  for (const auto& connection : connections) {
    viewModel->setExpanded(connection.id);
    ASSERT_TRUE(pumpUntil([&] { return viewModel->runningOperations() == 0; }));
    fit();
    check("-" + connection.id);
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, PopoverLanguages, ::testing::ValuesIn(everyLanguage()),
                         [](const auto& info) { return testing::languageTestName(info.param); });

// On a small screen, with few drives or many, and with two import entries in the menu: the
// popover within the screen, every control of it whole once scrolled to (each row opened in
// turn), and a single scroll bar at most.
class PopoverSmallScreen : public PopoverLanguages {};

TEST_P(PopoverSmallScreen, EveryControlIsInReach) {
  if (!onSmallScreen()) GTEST_SKIP() << "runs on the small screen";
  const std::string language = GetParam();
  for (int drives : {1, 5}) {
    SCOPED_TRACE(std::to_string(drives) + " drives");
    std::vector<Connection> connections;
    for (int index = 0; index < drives; ++index) {
      char id[13];
      std::snprintf(id, sizeof id, "tk%010d", index + 1);
      connections.push_back(makeConnection(id, "Drive " + std::to_string(index + 1)));
    }
    Connection::saveAll(connections);
    engine = scriptedEngine(
        {{"config/get",
          testing::ScriptedEngine::reply({{"host", "sftp.example.com"}, {"user", "anna"}})}});
    model = makeModel(engine->daemon);
    onWorker([&] { model->loadCatalog(); });
    sharedDefaults().set("language", language);
    registry->setDomains({registered("tk0000000001")});
    onWorker([&] { model->refreshStates(); });
    viewModel = MenuBarViewModel::create(
        {model, std::make_shared<QuietEnvironment>(), [] {
           return std::vector<ImportMenuEntry>{{"Cyberduck", nullptr}, {"rclone", nullptr}};
         }});
    QCursor::setPos(5000, 5000);
    view = std::make_unique<MenuBarView>(viewModel);
    view->show();
    ASSERT_TRUE(pumpUntil([&] { return viewModel->runningOperations() == 0; }));
    MainQueue::shared().drain();
    fit();
    auto check = [&](const std::string& face) {
      SCOPED_TRACE(face);
      EXPECT_LE(view->frameGeometry().height(), view->screen()->availableGeometry().height());
      EXPECT_FALSE(view->page()->verticalScrollBar()->maximum() > 0 &&
                   view->driveList()->verticalScrollBar()->maximum() > 0)
          << "a scroll bar within a scroll bar";
      EXPECT_EQ(unfitOnScreen(*view), std::vector<std::string>{});
      saveSnapshot(*view, "small-screen-" + language + "-popover-" + std::to_string(drives) +
                              "-drives" + face);
    };
    check("");
    // An opened row is scrolled into view in a short animation: checked once it has come to
    // rest.
    auto* scrolling = view->findChild<QPropertyAnimation*>(QString(), Qt::FindDirectChildrenOnly);
    ASSERT_NE(scrolling, nullptr);
    int scrolled = 0;
    QObject::connect(scrolling, &QAbstractAnimation::finished, [&] { ++scrolled; });
    for (const auto& connection : connections) {
      int before = scrolled;
      viewModel->setExpanded(connection.id);
      ASSERT_TRUE(pumpUntil([&] { return viewModel->runningOperations() == 0; }));
      ASSERT_TRUE(pumpUntil([&] { return scrolled > before; }));
      fit();
      check("-" + connection.id);
    }
    view.reset();
    EXPECT_TRUE(pumpUntil([&] { return viewModel->runningOperations() == 0; }));
    viewModel.reset();
    model.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(Languages, PopoverSmallScreen, ::testing::Values("en", "de", "ja"),
                         [](const auto& info) { return testing::languageTestName(info.param); });

}  // namespace
}  // namespace tarnwick
