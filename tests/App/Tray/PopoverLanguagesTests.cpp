// The tray's popover in English and every other language: drives in every state, each row's
// tiles opened in turn, with nothing shown in English that the language's table translates and
// nothing cut short or pushed past the popover's edge. Pictures of every language's popover.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>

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

}  // namespace
}  // namespace tarnwick
