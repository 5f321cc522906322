// The main window's view model over the real application model, without a toolkit.

#include <gtest/gtest.h>

#include "App/Import/ImportSource.h"
#include "App/MainWindow/MainWindowModel.h"
#include "App/MainWindow/MainWindowTestSupport.h"

namespace tarnwick {
namespace {

using namespace testing;
using Kind = MainWindowModel::SheetKind;
using Request = MainWindowModel::SheetRequest;

std::shared_ptr<const ImportSource> makeSource(ImportSource::Kind kind) {
  return std::make_shared<const ImportSource>(kind);
}

class MainWindowModelTest : public ScreenTest {
 protected:
  Connection work = makeConnection("tk0000000001", "Work");
  Connection photos =
      makeConnection("tk0000000002", "Photos", false, 1'700'000'000, "no-such-preset", "s3");
};

TEST_F(MainWindowModelTest, AppearingSelectsTheFirstConnectionOnlyWhenNoneIsSelected) {
  struct Case {
    std::vector<Connection> connections;
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  for (const auto& [connections, before, after] : std::vector<Case>{
           {{}, std::nullopt, std::nullopt},
           {{work, photos}, std::nullopt, work.id},
           {{work, photos}, photos.id, photos.id},
           // A selection that names no connection stays: the empty state shows.
           {{work, photos}, std::string("tk00000000ff"), std::string("tk00000000ff")}}) {
    Connection::saveAll(connections);
    auto model = makeModel(scriptedEngine()->daemon);
    model->setSelection(before);
    MainWindowModel window(*model, recorded.actions());
    window.appear();
    EXPECT_EQ(model->selection(), after);
    EXPECT_TRUE(model->mainWindowOpen());
    EXPECT_EQ(window.selectedConnection().has_value(), after && *after != "tk00000000ff");
    window.disappear();
    EXPECT_FALSE(model->mainWindowOpen());
    settle();
  }
  EXPECT_EQ(recorded.activations, 4);  // brought forward at each appearance
}

TEST_F(MainWindowModelTest, StatesAreWorkedOutOncePerAppearanceAndOnEachActivation) {
  auto engine = scriptedEngine();
  auto model = modelWith(*engine, {work, photos});
  registry->setDomains({registered(work.id)});
  MainWindowModel window(*model, recorded.actions());

  window.appear();
  settle();
  EXPECT_EQ(registry->calls("domains").size(), 1u);
  EXPECT_EQ(model->states().at(work.id), DriveState::ready());
  EXPECT_EQ(model->states().at(photos.id), DriveState::unmounted());

  registry->setUserEnabled(work.id, false);
  window.applicationBecameActive();
  window.applicationBecameActive();
  settle();
  EXPECT_EQ(registry->calls("domains").size(), 3u);
  EXPECT_EQ(model->states().at(work.id), DriveState::disabled());
}

TEST_F(MainWindowModelTest, RowsFollowTheStoredOrderWithServiceAndState) {
  auto engine = scriptedEngine();
  auto model = modelWith(*engine, {work, photos});
  MainWindowModel window(*model, recorded.actions());
  auto rows = window.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, work.id);
  ASSERT_TRUE(rows[0].preset);
  EXPECT_EQ(rows[0].service, rows[0].preset->title);
  // No preset in the catalogue: the engine's backend names the service; no state yet is
  // drawn as checking.
  EXPECT_EQ(rows[1].name, "Photos");
  EXPECT_FALSE(rows[1].preset);
  EXPECT_EQ(rows[1].service, "s3");
  EXPECT_EQ(rows[1].state, DriveState::checking());

  int told = 0;
  window.subscribe([&] { ++told; });
  setStates(*model, {registered(work.id)});
  EXPECT_GT(told, 0);
  EXPECT_EQ(window.rows()[0].state, DriveState::ready());
}

TEST_F(MainWindowModelTest, EmptyStateWelcomesUntilThereIsAConnectionToPick) {
  auto engine = scriptedEngine();
  auto model = modelWith(*engine, {work, photos});
  MainWindowModel window(*model, recorded.actions());
  model->setSelection(work.id);
  ASSERT_TRUE(window.selectedConnection());

  // The selected connection goes: another remains to be picked.
  onWorker([&] { model->deleteConnection(work); });
  model->setSelection(work.id);
  EXPECT_FALSE(window.selectedConnection());
  EXPECT_EQ(window.emptyTitle(), "Select a connection");
  EXPECT_FALSE(window.emptyOffersFirstConnection());

  onWorker([&] { model->deleteConnection(photos); });
  EXPECT_EQ(window.emptyTitle(), "Welcome to Tarnwick");
  EXPECT_TRUE(window.emptyOffersFirstConnection());
  window.addConnection();
  EXPECT_TRUE(model->showingAddSheet());
}

TEST_F(MainWindowModelTest, ContextMenuFollowsWhetherTheDriveIsConnected) {
  using A = MainWindowModel::MenuAction;
  EXPECT_EQ(MainWindowModel::contextMenu(work),
            (std::vector<MainWindowModel::MenuItem>{{A::disconnect, "Disconnect"},
                                                    {A::openInFinder, "Open in File Manager"},
                                                    {A::refresh, "Refresh"}}));
  EXPECT_EQ(
      MainWindowModel::contextMenu(photos),
      (std::vector<MainWindowModel::MenuItem>{
          {A::connect, "Connect"}, {A::browseFiles, "Browse Files"}, {A::refresh, "Refresh"}}));
}

TEST_F(MainWindowModelTest, MenuActionsReachTheDrivesOrTheBrowser) {
  using A = MainWindowModel::MenuAction;
  auto engine = scriptedEngine();
  auto model = modelWith(*engine, {work, photos});
  registry->setDomains({registered(work.id)});
  MainWindowModel window(*model, recorded.actions());

  window.perform(A::connect, photos);
  window.perform(A::disconnect, work);
  settle();
  EXPECT_EQ(registry->calls("addDomain").size(), 1u);
  EXPECT_EQ(registry->calls("addDomain")[0].domain, photos.id);
  EXPECT_EQ(registry->calls("removeDomain")[0].domain, work.id);
  EXPECT_TRUE(model->connections()[1].mounted);
  EXPECT_FALSE(model->connections()[0].mounted);

  // Shown in the file manager when the drive can be located, else in the browser window.
  registry->setUserVisibleURL(photos.id, std::string(platform::rootContainerItemIdentifier),
                              folder.path());
  window.perform(A::openInFinder, model->connections()[1]);
  settle();
  EXPECT_EQ(workspace->folders, std::vector<std::filesystem::path>{folder.path()});
  EXPECT_TRUE(recorded.opened.empty());
  registry->withholdManagers(true);
  window.perform(A::openInFinder, model->connections()[1]);
  settle();
  ASSERT_EQ(recorded.opened.size(), 1u);
  EXPECT_EQ(recorded.opened[0],
            (std::pair<std::string, std::optional<std::string>>{"browser", photos.id}));
  registry->withholdManagers(false);

  // Browsing opens at once; refreshing reaches the drive.
  window.perform(A::browseFiles, work);
  EXPECT_EQ(recorded.opened.size(), 2u);
  registry->clearCalls();
  window.perform(A::refresh, model->connections()[1]);
  settle();
  EXPECT_FALSE(registry->calls("signalEnumerator").empty());
}

TEST_F(MainWindowModelTest, OneSheetAtATimeAndTheUsualContentsWaitForTheOnboarding) {
  auto engine = scriptedEngine();
  auto model = modelWith(*engine, {work});
  MainWindowModel window(*model, recorded.actions());
  ASSERT_TRUE(window.showsOnboarding());

  model->setShowingAddSheet(true);
  EXPECT_EQ(window.sheetToShow({}), Request{});
  model->setShowingAllowSheet(true);
  EXPECT_EQ(window.sheetToShow({}), (Request{Kind::allowFinder, nullptr}));

  model->setOnboardingComplete(true);
  EXPECT_FALSE(window.showsOnboarding());
  // What is up stays up; with nothing up, the first in line comes.
  EXPECT_EQ(window.sheetToShow({Kind::allowFinder, nullptr}),
            (Request{Kind::allowFinder, nullptr}));
  EXPECT_EQ(window.sheetToShow({}), (Request{Kind::addConnection, nullptr}));

  auto source = makeSource(ImportSource::Kind::rclone);
  model->setImportSource(source);
  EXPECT_EQ(window.sheetToShow({}), (Request{Kind::import, source.get()}));
  window.sheetClosed({Kind::import, source.get()});
  EXPECT_FALSE(model->importSource());
  window.sheetClosed({Kind::addConnection, nullptr});
  window.sheetClosed({Kind::allowFinder, nullptr});
  EXPECT_FALSE(model->showingAddSheet());
  EXPECT_FALSE(model->showingAllowSheet());
  EXPECT_EQ(window.sheetToShow({}), Request{});
}

TEST_F(MainWindowModelTest, ClosingAnOldItemSheetLeavesANewerItemInPlace) {
  auto engine = scriptedEngine();
  auto model = modelWith(*engine, {work});
  model->setOnboardingComplete(true);
  MainWindowModel window(*model, recorded.actions());
  auto first = makeSource(ImportSource::Kind::rclone);
  auto second = makeSource(ImportSource::Kind::fileZilla);
  model->setImportSource(first);
  Request shown = window.sheetToShow({});
  model->setImportSource(second);
  // Another item is another sheet.
  EXPECT_EQ(window.sheetToShow(shown), (Request{Kind::import, second.get()}));
  window.sheetClosed(shown);
  EXPECT_EQ(model->importSource(), second);
}

}  // namespace
}  // namespace tarnwick
