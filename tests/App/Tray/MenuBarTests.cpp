#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QLabel>
#include <QLineEdit>
#include <QPropertyAnimation>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include "App/Model/ModelTestSupport.h"
#include "App/Setup/ConnectionSetup.h"
#include "App/Tray/DriveRowView.h"
#include "App/Tray/MenuBarView.h"
#include "App/Tray/MenuBarViewModel.h"
#include "App/Updates/UpdateBanner.h"
#include "App/Updates/Updater.h"
#include "Shared/SharedContainer.h"
#include "Support/QtTestSupport.h"
#include "Support/ScreenChecks.h"

namespace tarnwick {
namespace {

using platform::MainQueue;
using testing::makeConnection;
using testing::onWorker;
using testing::pumpUntil;
using testing::registered;

Connection named(std::string id, std::string name, bool mounted = true) {
  return makeConnection(std::move(id), std::move(name), mounted);
}

// MARK: - Summary, search, rows, tiles and placement

TEST(PopoverSummary, CountsWhatNeedsAttentionAndElseWhatIsStillChecking) {
  using Color = StatusSummary::Color;
  auto a = named("tk0000000001", "A"), b = named("tk0000000002", "B"),
       c = named("tk0000000003", "C");
  std::vector<Connection> three{a, b, c};
  struct Case {
    const char* what;
    std::vector<Connection> connections;
    std::map<std::string, DriveState> states;
    std::optional<bool> allowed;
    std::optional<StatusSummary> summary;
  } cases[] = {
      {"drives switched off", three, {}, false, std::nullopt},
      {"no drives", {}, {}, true, std::nullopt},
      {"one without a state",
       three,
       {{a.id, DriveState::ready()}, {b.id, DriveState::ready()}},
       std::nullopt,
       StatusSummary{"arrow.triangle.2.circlepath", Color::secondary, "Checking drives…"}},
      {"attention wins over checking",
       three,
       {{a.id, DriveState::disabled()}, {b.id, DriveState::checking()}},
       true,
       StatusSummary{"exclamationmark.triangle", Color::orange, "1 drive needs attention"}},
      {"disconnected and sign-in needed do not count",
       three,
       {{a.id, DriveState::unmounted()},
        {b.id, DriveState::signInNeeded()},
        {c.id, DriveState::ready()}},
       true,
       StatusSummary{"checkmark.circle", Color::green, "All drives ready"}},
      {"problems whatever their message",
       three,
       {{a.id, DriveState::problem("")},
        {b.id, DriveState::problem("Gone")},
        {c.id, DriveState::ready()}},
       true,
       StatusSummary{"exclamationmark.triangle", Color::orange, "2 drives need attention"}},
  };
  for (const auto& entry : cases)
    EXPECT_EQ(statusSummary(entry.connections, entry.states, entry.allowed), entry.summary)
        << entry.what;
}

TEST(PopoverSearch, NameOrServerDetailsAsTypedIgnoringCase) {
  std::vector<Connection> connections{named("tk0000000001", "Work files"),
                                      named("tk0000000002", "Photos"),
                                      named("tk0000000003", "Files")};
  std::map<std::string, std::vector<std::string>> details{
      {"tk0000000002", {"sftp.example.com", "anna"}}};
  auto found = [&](const std::string& query) {
    std::vector<std::string> names;
    for (const auto& connection : filteredConnections(connections, details, query))
      names.push_back(connection.displayName);
    return names;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(found(""), (Names{"Work files", "Photos", "Files"}));
  EXPECT_EQ(found("FILES"), (Names{"Work files", "Files"}));
  EXPECT_EQ(found("EXAMPLE"), Names{"Photos"});
  EXPECT_EQ(found("ann"), Names{"Photos"});
  EXPECT_EQ(found(" files"), Names{"Work files"});  // the blank is searched for too
  EXPECT_EQ(found("nothing like it"), Names{});
}

TEST(PopoverRow, LinesByStateAndDetails) {
  Preset sftp;
  sftp.id = "sftp";
  sftp.title = "SFTP";
  auto mounted = named("tk0000000001", "Work");
  auto disconnected = named("tk0000000001", "Work", false);
  using Details = std::vector<std::string>;
  struct Case {
    const char* what;
    Connection connection;
    std::optional<DriveState> state;
    Details details;
    std::optional<Preset> preset;
    DriveRowContent content;
  } cases[] = {
      {"no state yet, host and user",
       mounted,
       std::nullopt,
       {"host.example", "anna"},
       sftp,
       {DriveState::checking(), "Work", "host.example", "anna", "Open in File Manager"}},
      {"ready with only a host",
       mounted,
       DriveState::ready(),
       {"host.example"},
       sftp,
       {DriveState::ready(), "Work", "host.example", std::nullopt, "Open in File Manager"}},
      {"no details: the service",
       mounted,
       DriveState::ready(),
       {},
       sftp,
       {DriveState::ready(), "Work", "SFTP", std::nullopt, "Open in File Manager"}},
      {"no service either: the backend",
       mounted,
       DriveState::ready(),
       {},
       std::nullopt,
       {DriveState::ready(), "Work", "sftp", std::nullopt, "Open in File Manager"}},
      {"a problem shows its message",
       mounted,
       DriveState::problem("Host unreachable"),
       {"host.example", "anna"},
       sftp,
       {DriveState::problem("Host unreachable"), "Work", "host.example", "Host unreachable",
        "Open in File Manager"}},
      {"switched off",
       mounted,
       DriveState::disabled(),
       {"host.example", "anna"},
       sftp,
       {DriveState::disabled(), "Work", "host.example", "Drives are off", "Open in File Manager"}},
      {"disconnected",
       disconnected,
       DriveState::unmounted(),
       {"host.example", "anna"},
       sftp,
       {DriveState::unmounted(), "Work", "host.example", "Disconnected", "Browse Files"}},
      {"sign in again",
       mounted,
       DriveState::signInNeeded(),
       {},
       sftp,
       {DriveState::signInNeeded(), "Work", "SFTP", "Needs you to sign in again",
        "Open in File Manager"}},
  };
  for (const auto& entry : cases)
    EXPECT_EQ(driveRowContent(entry.connection, entry.state, entry.details, entry.preset),
              entry.content)
        << entry.what;
}

TEST(PopoverRow, TilesFollowWhetherTheDriveIsConnected) {
  auto titles = [](bool mounted) {
    std::vector<std::string> shown;
    for (const auto& tile : driveTiles(mounted)) shown.push_back(tile.title);
    return shown;
  };
  using Titles = std::vector<std::string>;
  EXPECT_EQ(titles(true), (Titles{"Open", "Browse", "Refresh", "Disconnect", "Settings"}));
  EXPECT_EQ(titles(false), (Titles{"Browse", "Connect", "Settings"}));
  EXPECT_EQ(driveTiles(true).front().help, "Open in File Manager");
  EXPECT_EQ(driveTiles(false).back().help, "Settings…");
}

TEST(PopoverPlacement, BesideTheTrayIconAndWhollyOnItsScreen) {
  ScreenRect screen{0, 0, 1920, 1080};
  ScreenRect topBar{0, 32, 1920, 1048};  // a panel at the top takes 32 pixels
  struct Case {
    const char* what;
    ScreenRect icon;
    int pointerX, pointerY;
    ScreenRect area;
    PopoverPlacement placement;
  } cases[] = {
      {"icon at the top right", {1880, 4, 24, 24}, 0, 0, topBar, {1580, 32}},
      {"icon at the bottom right", {1880, 1052, 24, 24}, 0, 0, screen, {1580, 552}},
      {"icon at the left", {-10, 4, 24, 24}, 0, 0, topBar, {0, 32}},
      {"no icon: below the pointer", {}, 700, 300, screen, {700, 300}},
      {"no icon, pointer low: above it", {}, 700, 1000, screen, {700, 500}},
      {"taller than the room above and below",
       {1880, 300, 24, 24},
       0,
       0,
       ScreenRect{0, 0, 1920, 700},
       {1580, 200}},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(popoverPlacement(entry.icon, entry.pointerX, entry.pointerY, 340, 500, entry.area),
              entry.placement)
        << entry.what;
  }
  // On the second of two screens it stays on that one.
  EXPECT_EQ(popoverPlacement({3820, 4, 24, 24}, 0, 0, 340, 500, {1920, 0, 1920, 1080}),
            (PopoverPlacement{3500, 28}));
}

// MARK: - The popover's actions, with the real model

// Everything the popover asks of the application, and what it sets in the model, in order.
class RecordingEnvironment : public PopoverEnvironment {
 public:
  void openWindow(const std::string& scene, const std::optional<std::string>& value) override {
    steps.push_back("open " + scene + (value ? " " + *value : ""));
  }
  void openSettings() override { steps.push_back("settings"); }
  void activate() override { steps.push_back("activate"); }
  void closeMenuBarWindows() override { steps.push_back("close"); }
  void showAboutPanel() override { steps.push_back("about"); }
  void openWebPage(const platform::URL& url) override { steps.push_back("web " + url.string()); }
  void checkForUpdates() override { steps.push_back("check"); }
  void quit() override { steps.push_back("quit"); }
  std::vector<std::string> steps;
};

class PopoverTest : public testing::ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    MainQueue::shared().drain();
  }
  void TearDown() override {
    if (viewModel) {
      EXPECT_TRUE(pumpUntil([&] { return viewModel->runningOperations() == 0; }));
      viewModel.reset();
    }
    if (model) model->unsubscribe(token);
    ModelTest::TearDown();
  }

  // A model over `connections` with the catalogue loaded and the drive states worked out.
  void makePopover(std::vector<Connection> connections, ImportSources sources = {}) {
    Connection::saveAll(connections);
    engine = scriptedEngine(
        {{"config/get",
          testing::ScriptedEngine::reply({{"host", "sftp.example.com"}, {"user", "anna"}})}});
    model = makeModel(engine->daemon);
    onWorker([&] { model->loadCatalog(); });
    token = model->subscribe([this](AppModel::Property property) {
      switch (property) {
        case AppModel::Property::showingAddSheet:
          environment->steps.push_back(std::string("showingAddSheet ") +
                                       (model->showingAddSheet() ? "true" : "false"));
          break;
        case AppModel::Property::showingAllowSheet:
          environment->steps.push_back(std::string("showingAllowSheet ") +
                                       (model->showingAllowSheet() ? "true" : "false"));
          break;
        case AppModel::Property::importSource: environment->steps.push_back("importSource"); break;
        case AppModel::Property::selection:
          environment->steps.push_back("selection " + model->selection().value_or(""));
          break;
        default: break;
      }
    });
    viewModel = MenuBarViewModel::create({model, environment, std::move(sources)});
  }

  // Drives in every state: ready, switched off, disconnected, needing a sign-in, and not
  // registered at all (a problem).
  void makeDrivesInEveryState() {
    makePopover({makeConnection("tk0000000001", "Work files"),
                 makeConnection("tk0000000002", "Archive"),
                 makeConnection("tk0000000003", "Old server", false),
                 makeConnection("tk0000000004", "Team drive", true, 1'700'000'000, "webdav-https",
                                "webdav"),
                 makeConnection("tk0000000005", "Photos")});
    registry->setDomains(
        {registered("tk0000000001"), registered("tk0000000002"), registered("tk0000000004")});
    registry->setUserEnabled("tk0000000002", false);
    model->signInExpired().insert("tk0000000004");
    onWorker([&] { model->refreshStates(); });
  }

  const Connection& connection(const std::string& id) {
    for (const auto& each : model->connections())
      if (each.id == id) return each;
    throw std::runtime_error("no connection " + id);
  }

  std::shared_ptr<RecordingEnvironment> environment = std::make_shared<RecordingEnvironment>();
  std::unique_ptr<testing::ScriptedEngine> engine;
  std::shared_ptr<AppModel> model;
  AppModel::SubscriptionToken token = 0;
  std::shared_ptr<MenuBarViewModel> viewModel;
};

TEST_F(PopoverTest, MenuRowsOpenTheirWindowsInOrder) {
  // The import sources belong to the main window's folder; the model only keeps the pointer.
  auto owner = std::make_shared<int>(0);
  std::shared_ptr<const ImportSource> fileZilla(owner, reinterpret_cast<const ImportSource*>(1));
  makePopover({makeConnection("tk0000000001", "Work files")}, [&] {
    return std::vector<ImportMenuEntry>{{"FileZilla", fileZilla}};
  });
  auto help = websiteURL("/help").string();
  using Steps = std::vector<std::string>;
  std::map<std::string, Steps> expected{
      {"Add Connection…", {"open main", "activate", "showingAddSheet true", "close"}},
      {"Import from FileZilla…", {"open main", "activate", "close", "importSource"}},
      {"Manage Connections…", {"open main", "activate", "close"}},
      {"Transfers", {"close", "activate", "open transfers"}},
      {"About Tarnwick", {"close", "activate", "about"}},
      {"Check for Updates…", {"close", "activate", "check"}},
      {"Help", {"close", "web " + help}},  // the application stays behind the browser
      {"Settings…", {"close", "activate", "settings"}},
      {"Quit Tarnwick", {"quit"}},  // nothing closed first
  };
  std::vector<std::string> texts;
  auto rows = viewModel->connectionMenu();
  auto more = viewModel->applicationMenu();
  rows.insert(rows.end(), more.begin(), more.end());
  for (auto& row : rows) {
    texts.push_back(row.text);
    environment->steps.clear();
    row.action();
    EXPECT_EQ(environment->steps, expected[row.text]) << row.text;
  }
  EXPECT_EQ(texts,
            (Steps{"Add Connection…", "Import from FileZilla…", "Manage Connections…", "Transfers",
                   "About Tarnwick", "Check for Updates…", "Help", "Settings…", "Quit Tarnwick"}));
  EXPECT_EQ(model->importSource(), fileZilla);

  // Without an import source "Add Connection…" is followed by "Manage Connections…".
  auto plain = MenuBarViewModel::create({model, environment, {}});
  auto menu = plain->connectionMenu();
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[1].text, "Manage Connections…");
}

TEST_F(PopoverTest, FinderBannerLeadsToOnboardingOrToTheStep) {
  makePopover({});
  for (bool onboarded : {false, true}) {
    model->setOnboardingComplete(onboarded);
    environment->steps.clear();
    viewModel->finderBannerClicked();
    EXPECT_EQ(environment->steps, (std::vector<std::string>{std::string("showingAllowSheet ") +
                                                                (onboarded ? "true" : "false"),
                                                            "open main", "activate", "close"}));
  }
}

TEST_F(PopoverTest, OpeningADriveByItsState) {
  makeDrivesInEveryState();
  using Steps = std::vector<std::string>;

  // Needs a sign-in: the main window with the drive selected and the sign-in sheet; no
  // attempt to show it in the file manager.
  viewModel->openDrive(connection("tk0000000004"));
  EXPECT_EQ(environment->steps,
            (Steps{"close", "selection tk0000000004", "open main", "activate", "close"}));
  ASSERT_TRUE(model->signInSetup());
  EXPECT_EQ(model->signInSetup()->existing()->id, "tk0000000004");
  onWorker([&] { model->signInSetup()->waitForSteps(); });

  // Disconnected: its own window.
  environment->steps.clear();
  viewModel->openDrive(connection("tk0000000003"));
  EXPECT_EQ(environment->steps, (Steps{"close", "activate", "open browser tk0000000003"}));

  // Connected, and the file manager can show it.
  auto location = folder.path() / "Work files";
  std::filesystem::create_directories(location);
  registry->setUserVisibleURL("tk0000000001", std::string(platform::rootContainerItemIdentifier),
                              location);
  environment->steps.clear();
  viewModel->openDrive(connection("tk0000000001"));
  ASSERT_TRUE(pumpUntil([&] { return viewModel->runningOperations() == 0; }));
  MainQueue::shared().drain();
  EXPECT_EQ(environment->steps, Steps{"close"});
  EXPECT_EQ(workspace->folders, std::vector<std::filesystem::path>{location});

  // Connected, but the file manager has no place for it: its own window instead.
  environment->steps.clear();
  viewModel->openDrive(connection("tk0000000005"));
  ASSERT_TRUE(pumpUntil([&] { return environment->steps.size() == 3; }));
  EXPECT_EQ(environment->steps, (Steps{"close", "activate", "open browser tk0000000005"}));
  EXPECT_EQ(workspace->folders.size(), 1u);
}

TEST_F(PopoverTest, TilesActOnTheDriveAndKeepThePopoverOpen) {
  makeDrivesInEveryState();
  environment->steps.clear();
  viewModel->runTile(DriveTileAction::refresh, connection("tk0000000001"));
  viewModel->runTile(DriveTileAction::disconnect, connection("tk0000000002"));
  viewModel->runTile(DriveTileAction::connect, connection("tk0000000003"));
  ASSERT_TRUE(pumpUntil([&] { return viewModel->runningOperations() == 0; }));
  EXPECT_TRUE(environment->steps.empty());
  EXPECT_FALSE(registry->calls("signalEnumerator").empty());
  EXPECT_FALSE(connection("tk0000000002").mounted);
  EXPECT_TRUE(connection("tk0000000003").mounted);
  EXPECT_TRUE(registry->isRegistered("tk0000000003"));
  EXPECT_FALSE(registry->isRegistered("tk0000000002"));

  // Settings selects the drive in the main window; the settings window stays shut.
  viewModel->runTile(DriveTileAction::settings, connection("tk0000000001"));
  EXPECT_EQ(environment->steps,
            (std::vector<std::string>{"selection tk0000000001", "open main", "activate", "close"}));
  environment->steps.clear();
  viewModel->runTile(DriveTileAction::browse, connection("tk0000000001"));
  EXPECT_EQ(environment->steps,
            (std::vector<std::string>{"close", "activate", "open browser tk0000000001"}));
}

TEST_F(PopoverTest, AppearingReadsStatesThenServerDetails) {
  makePopover({makeConnection("tk0000000001", "Work files")});
  registry->setDomains({registered("tk0000000001")});
  viewModel->appear();
  ASSERT_TRUE(pumpUntil([&] { return !model->serverDetails().empty(); }));
  EXPECT_EQ(model->states().at("tk0000000001"), DriveState::ready());
  EXPECT_EQ(model->serverDetails().at("tk0000000001"),
            (std::vector<std::string>{"sftp.example.com", "anna"}));
  auto commands = engine->commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(), "config/get"), commands.end());

  // Expanding one row collapses the other; the chevron of the expanded row collapses it.
  viewModel->toggleOptions(connection("tk0000000001"));
  EXPECT_EQ(viewModel->expanded(), "tk0000000001");
  viewModel->setExpanded("tk0000000009");
  EXPECT_FALSE(viewModel->isExpanded(connection("tk0000000001")));
  viewModel->toggleOptions(connection("tk0000000001"));
  viewModel->toggleOptions(connection("tk0000000001"));
  EXPECT_EQ(viewModel->expanded(), std::nullopt);
}

// MARK: - The popover on screen

class UpdateWindowsDouble : public UpdateUserDriver {
 public:
  void showUpdateFound(const UpdateItem&, std::function<void(UpdateChoice)>) override {}
  void showUpToDate(const std::string&) override {}
  void showError(const std::string&) override {}
};

class PopoverViewTest : public PopoverTest {
 protected:
  void SetUp() override {
    testing::qtApplication();
    PopoverTest::SetUp();
  }
  void TearDown() override {
    view.reset();
    PopoverTest::TearDown();
  }
  void show() {
    // No row is under the pointer: the pictures show no hover highlight.
    QCursor::setPos(5000, 5000);
    view = std::make_unique<MenuBarView>(viewModel);
    view->show();
    // The popover's own reading of states and details, done before anything is checked.
    ASSERT_TRUE(pumpUntil([&] { return viewModel->runningOperations() == 0; }));
    MainQueue::shared().drain();
    fit();
  }
  // As the popover's window does, the view takes the height of its content.
  void fit() {
    QApplication::processEvents();
    view->adjustSize();
    QApplication::processEvents();
  }
  void expectAccessible() {
    EXPECT_EQ(testing::unnamedControls(*view), std::vector<std::string>{});
    EXPECT_EQ(testing::controlsOutOfTabOrder(*view), std::vector<std::string>{});
  }
  std::vector<std::string> shownNames() {
    std::vector<std::string> names;
    for (auto* row : view->rows()) names.push_back(row->content().name);
    return names;
  }

  std::unique_ptr<MenuBarView> view;
};

TEST_F(PopoverViewTest, DrivesInEveryState) {
  makeDrivesInEveryState();
  auto updater = std::make_shared<Updater>(std::make_shared<UpdateWindowsDouble>(), [] {
    auto configuration = Updater::defaultConfiguration();
    configuration.firstCheckDelay = 3600;  // no scheduled check during the test
    return configuration;
  }());
  updater->willShowUpdate(false, UpdateItem{"2.0", "2.0", "", std::nullopt}, {false});
  model->updater = updater;
  show();

  EXPECT_EQ(view->width(), 340);
  EXPECT_TRUE(view->updateBanner()->isVisible());
  EXPECT_TRUE(view->summaryButton()->isVisible());
  EXPECT_EQ(view->summaryText()->text(), "2 drives need attention");
  EXPECT_FALSE(view->finderBanner()->isVisible());
  EXPECT_FALSE(view->emptyState()->isVisible());
  EXPECT_EQ(shownNames(), (std::vector<std::string>{"Work files", "Archive", "Old server",
                                                    "Team drive", "Photos"}));
  std::vector<std::string> thirdLines;
  for (auto* row : view->rows())
    thirdLines.push_back(
        row->thirdLineLabel()->isVisible() ? row->thirdLineLabel()->text().toStdString() : "-");
  EXPECT_EQ(thirdLines, (std::vector<std::string>{"anna", "Drives are off", "Disconnected",
                                                  "Needs you to sign in again",
                                                  "Not registered with the file manager"}));
  EXPECT_EQ(view->rows()[0]->detailLabel()->text(), "sftp.example.com");
  expectAccessible();
  EXPECT_EQ(testing::poorlyReadableTexts(*view), std::vector<std::string>{});
  testing::saveSnapshots(*view, "popover");

  // The chevron shows the tiles of one row at a time.
  auto* archive = view->row("tk0000000002");
  auto* old = view->row("tk0000000003");
  QTest::mouseClick(archive->chevron(), Qt::LeftButton);
  EXPECT_TRUE(archive->isExpanded());
  EXPECT_EQ(archive->chevron()->accessibleName(), "Hide options");
  EXPECT_EQ(archive->tiles().size(), 5u);
  fit();
  testing::saveSnapshots(*view, "popover-expanded-connected");
  QTest::mouseClick(old->chevron(), Qt::LeftButton);
  EXPECT_FALSE(archive->isExpanded());
  EXPECT_EQ(archive->chevron()->accessibleName(), "Show options");
  ASSERT_TRUE(old->isExpanded());
  std::vector<std::string> titles;
  for (auto* tile : old->tiles()) titles.push_back(tile->text().toStdString());
  EXPECT_EQ(titles, (std::vector<std::string>{"Browse", "Connect", "Settings"}));
  fit();
  expectAccessible();
  testing::saveSnapshots(*view, "popover-expanded");

  // The hover highlight of the top line gives way to the expanded row's own background.
  QTest::mouseMove(old->mainButton());
  QApplication::processEvents();
  EXPECT_FALSE(old->showsHoverHighlight());

  // A click on the disconnected drive opens its window.
  environment->steps.clear();
  QTest::mouseClick(old->mainButton(), Qt::LeftButton);
  EXPECT_EQ(environment->steps,
            (std::vector<std::string>{"close", "activate", "open browser tk0000000003"}));
  EXPECT_EQ(old->mainButton()->toolTip(), "Browse Files");
  EXPECT_EQ(view->row("tk0000000001")->mainButton()->toolTip(), "Open in File Manager");

  // Searching keeps the expansion of a row that leaves the list and comes back.
  QTest::keyClicks(view->searchField(), "EXAMPLE");
  EXPECT_EQ(shownNames().size(), 5u);  // every drive has the host in its details
  view->searchField()->clear();
  QTest::keyClicks(view->searchField(), "team");
  EXPECT_EQ(shownNames(), std::vector<std::string>{"Team drive"});
  QTest::keyClicks(view->searchField(), "xyz");
  EXPECT_TRUE(shownNames().empty());
  EXPECT_TRUE(view->searchField()->isVisible());
  view->searchField()->clear();
  EXPECT_TRUE(view->row("tk0000000003")->isExpanded());
}

TEST_F(PopoverViewTest, ManyDrivesScrollAndAnExpandedRowComesIntoView) {
  std::vector<Connection> many;
  for (int index = 0; index < 12; ++index) {
    char id[13];
    std::snprintf(id, sizeof id, "tk%010d", index + 1);
    many.push_back(makeConnection(id, "Drive " + std::to_string(index + 1)));
  }
  makePopover(many);
  show();
  EXPECT_EQ(view->driveList()->height(), MenuBarView::maximumListHeight);
  view->viewModel().setExpanded("tk0000000012");
  ASSERT_TRUE(pumpUntil([&] {
    return view->driveList()->verticalScrollBar()->value() == view->scrollTarget() &&
           view->scrollTarget() > 0;
  }));
  auto* last = view->row("tk0000000012");
  EXPECT_EQ(last->mapTo(view->driveList()->viewport(), QPoint(0, last->height())).y() + 6,
            view->driveList()->viewport()->height());
  // Collapsing does not scroll.
  int before = view->scrollTarget();
  view->viewModel().setExpanded(std::nullopt);
  QApplication::processEvents();
  EXPECT_EQ(view->scrollTarget(), before);
}

// Every row's controls stay inside the popover whatever the lengths of its name and lines:
// the texts end in "…".
TEST_F(PopoverViewTest, LongNamesAndLinesEndInAnEllipsis) {
  makePopover({makeConnection("tk0000000001",
                              "Marketing department shared files (old NAS) and a little more"),
               makeConnection("tk0000000002", "Photos")});
  show();
  for (auto* row : view->rows()) {
    view->viewModel().setExpanded(row->connection().id);
    fit();
    SCOPED_TRACE(row->content().name);
    auto inside = [&](QWidget* control) {
      auto right = control->mapTo(view.get(), QPoint(control->width(), 0)).x();
      EXPECT_LE(right, view->width()) << control->objectName().toStdString();
    };
    EXPECT_LE(row->width(), view->width());
    inside(row->mainButton());
    inside(row->chevron());
    for (auto* tile : row->tiles()) inside(tile);
  }
  testing::saveSnapshots(*view, "popover-long-name");
}

// On a screen too low for the whole popover (a small screen, a large scale), its drive list
// scrolls and the rest stays in reach.
TEST_F(PopoverViewTest, TheWholePopoverStaysOnItsScreen) {
  std::vector<Connection> many;
  for (int index = 0; index < 12; ++index) {
    char id[13];
    std::snprintf(id, sizeof id, "tk%010d", index + 1);
    many.push_back(makeConnection(id, "Drive " + std::to_string(index + 1)));
  }
  makePopover(many);
  auto updater = std::make_shared<Updater>(std::make_shared<UpdateWindowsDouble>(), [] {
    auto configuration = Updater::defaultConfiguration();
    configuration.firstCheckDelay = 3600;
    return configuration;
  }());
  updater->willShowUpdate(false, UpdateItem{"2.0", "2.0", "", std::nullopt}, {false});
  model->updater = updater;
  // Large text, as at scale 2 on a small screen: the popover would be taller than the screen.
  auto font = QApplication::font();
  auto large = font;
  large.setPointSizeF(font.pointSizeF() * 2.5);
  QApplication::setFont(large);
  show();
  QApplication::setFont(font);
  auto available = view->screen()->availableGeometry().height();
  ASSERT_GT(view->driveList()->widget()->sizeHint().height() + 400, available)
      << "the test needs a popover taller than the screen";
  EXPECT_LE(view->height(), available);
  EXPECT_GT(view->driveList()->verticalScrollBar()->maximum(), 0);
  EXPECT_GE(view->driveList()->height(), MenuBarView::minimumListHeight);
  // One scroll bar: the list's, not the popover's too.
  EXPECT_EQ(view->page()->verticalScrollBar()->maximum(), 0);
  auto* quit = view->menuRows().back();
  EXPECT_LE(quit->mapTo(view.get(), QPoint(0, quit->height())).y(), view->height());
}

// On a screen lower still, where the rest of the popover leaves the list less than a row, the
// popover scrolls as a whole: the list shows every row, so there is no scroll bar within a
// scroll bar, and Tab to a control out of view brings it into view whole.
TEST_F(PopoverViewTest, OnALowerScreenThePopoverScrollsAsAWhole) {
  std::vector<Connection> many;
  for (int index = 0; index < 12; ++index) {
    char id[13];
    std::snprintf(id, sizeof id, "tk%010d", index + 1);
    many.push_back(makeConnection(id, "Drive " + std::to_string(index + 1)));
  }
  makePopover(many);
  // Text so large that the menus alone are about as tall as the screen.
  auto font = QApplication::font();
  auto large = font;
  large.setPointSizeF(font.pointSizeF() * 4);
  QApplication::setFont(large);
  show();
  auto available = view->screen()->availableGeometry().height();
  EXPECT_LE(view->height(), available);
  EXPECT_GT(view->page()->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(view->driveList()->verticalScrollBar()->maximum(), 0);
  EXPECT_EQ(view->driveList()->height(), view->driveList()->widget()->sizeHint().height());
  // The rows keep the popover's width beside the scroll bar.
  EXPECT_EQ(view->page()->viewport()->width(), MenuBarView::popoverWidth);
  auto* quit = view->menuRows().back();
  ASSERT_LT(testing::shownRect(*quit).height(), quit->height()) << "it starts out of view";
  view->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(view.get(), testing::qtPatience()));
  quit->setFocus(Qt::TabFocusReason);
  QApplication::processEvents();
  EXPECT_EQ(testing::shownRect(*quit).size(), quit->size());
  EXPECT_EQ(testing::unfitOnScreen(*view), std::vector<std::string>{});
  QApplication::setFont(font);
}

// On a screen of 1280 by 800 at scale 2 the popover with one drive and an import entry is
// nearly as tall as the screen; the drive's row opened to its tiles must not push it past.
TEST_F(PopoverViewTest, OneOpenedDriveFitsTheSmallScreen) {
  if (!testing::onSmallScreen()) GTEST_SKIP() << "runs on the small screen";
  makePopover({makeConnection("tk0000000001", "Team share")}, [] {
    return std::vector<ImportMenuEntry>{{"rclone", nullptr}};
  });
  show();
  auto* row = view->row("tk0000000001");
  ASSERT_NE(row, nullptr);
  // The list scrolls the opened row into view in a short animation: checked once at rest.
  auto* scrolling = view->findChild<QPropertyAnimation*>(QString(), Qt::FindDirectChildrenOnly);
  ASSERT_NE(scrolling, nullptr);
  bool scrolled = false;
  QObject::connect(scrolling, &QAbstractAnimation::finished, [&] { scrolled = true; });
  QTest::mouseClick(row->chevron(), Qt::LeftButton);
  ASSERT_TRUE(row->isExpanded());
  fit();
  ASSERT_TRUE(pumpUntil([&] { return scrolled; }));
  EXPECT_EQ(testing::unfitOnScreen(*view), std::vector<std::string>{});
  EXPECT_LE(view->frameGeometry().height(), view->screen()->availableGeometry().height());
  testing::saveSnapshots(*view, "small-screen-popover-expanded");
}

TEST_F(PopoverViewTest, NoConnectionsYet) {
  makePopover({});
  model->setOnboardingComplete(true);
  registry->setDomains({registered("tk0000000009")});
  registry->setUserEnabled("tk0000000009", false);
  show();
  EXPECT_TRUE(view->emptyState()->isVisible());
  EXPECT_FALSE(view->searchField()->isVisible());
  EXPECT_FALSE(view->summaryButton()->isVisible());
  // The drive host is switched off: the banner shows all the same.
  ASSERT_EQ(model->finderAccessAllowed(), std::optional<bool>(false));
  EXPECT_TRUE(view->finderBanner()->isVisible());
  expectAccessible();
  // Its grey texts read in either palette, though no other window has opened before it.
  EXPECT_EQ(testing::poorlyReadableTexts(*view), std::vector<std::string>{});
  testing::saveSnapshots(*view, "popover-empty");

  environment->steps.clear();
  QTest::mouseClick(view->finderBanner(), Qt::LeftButton);
  EXPECT_EQ(environment->steps,
            (std::vector<std::string>{"showingAllowSheet true", "open main", "activate", "close"}));
  environment->steps.clear();
  QTest::mouseClick(view->menuRow("Transfers"), Qt::LeftButton);
  EXPECT_EQ(environment->steps, (std::vector<std::string>{"close", "activate", "open transfers"}));
}

}  // namespace
}  // namespace tarnwick
