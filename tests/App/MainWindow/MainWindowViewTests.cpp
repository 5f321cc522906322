// The main window on Qt's offscreen platform, over the real model and the recording registry.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QStackedWidget>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include "App/Import/ImportSource.h"
#include "App/Import/ImportView.h"
#include "App/MainWindow/ConnectionDetailView.h"
#include "App/MainWindow/EmptyStateView.h"
#include "App/MainWindow/MainWindow.h"
#include "App/MainWindow/MainWindowTestSupport.h"
#include "App/MainWindow/PublicAddressSection.h"
#include "App/Onboarding/AllowFinderStep.h"
#include "App/SetupScreens/AddConnectionView.h"
#include "App/SetupScreens/ProviderPickerView.h"
#include "App/SetupScreens/SetupFlowView.h"
#include "App/SetupScreens/SignInAgainView.h"
#include "App/Widgets/BuildingBlockWidgets.h"
#include "Support/QtTestSupport.h"
#include "Support/ScreenChecks.h"

namespace tarnwick {
namespace {

using namespace testing;
using Kind = MainWindowModel::SheetKind;

// The sheets' screens as the window would get them, each a label that records how it ends.
struct RecordedSheets {
  std::vector<Kind> shown;
  MainWindowSheets sheets() {
    MainWindowSheets made;
    auto content = [this](Kind kind, const char* text, std::function<void()> close) {
      shown.push_back(kind);
      auto* label = new QLabel(text);
      label->setObjectName("SheetContent");
      label->setMinimumSize(300, 200);
      return SheetContent{label, close, {}};
    };
    made.addConnection = [content](AppModel&, std::function<void()> close) {
      return content(Kind::addConnection, "Add a connection", close);
    };
    made.signInAgain = [content](AppModel&, std::shared_ptr<ConnectionSetup>,
                                 std::function<void()> close) {
      return content(Kind::signInAgain, "Sign in again", close);
    };
    made.importSource = [content](AppModel&, std::shared_ptr<const ImportSource>,
                                  std::function<void()> close) {
      return content(Kind::import, "Import", close);
    };
    made.allowFinder = [content](AppModel&, std::function<void()> next) {
      auto made = content(Kind::allowFinder, "Turn Drives On", next);
      made.size = QSize(560, 520);
      return made;
    };
    return made;
  }
};

class MainWindowViewTest : public ScreenTest {
 protected:
  void SetUp() override {
    ScreenTest::SetUp();
    qtApplication();
  }
  void TearDown() override {
    window.reset();
    settle();
    ScreenTest::TearDown();
  }

  // The window as the application hosts it: a top-level window around the content.
  MainWindow& open(AppModel& model, bool onboarded = true) {
    model.setOnboardingComplete(onboarded);
    window = std::make_unique<QWidget>();
    window->setWindowTitle("Tarnwick");
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    content = new MainWindow(model, recorded.actions(), sheets.sheets());
    layout->addWidget(content);
    window->resize(880, 580);
    window->show();
    settle();
    return *content;
  }

  void clickRow(int row) {
    auto* list = content->list();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(list->item(row)).center());
    settle();
  }

  QStringList rowNames() {
    QStringList names;
    auto* list = content->list();
    for (int row = 0; row < list->count(); ++row)
      names << list->itemWidget(list->item(row))->findChild<QLabel*>("RowName")->text();
    return names;
  }

  void expectUsable(QWidget& widget, const std::string& where) {
    EXPECT_EQ(unnamedControls(widget), std::vector<std::string>{}) << where;
    EXPECT_EQ(controlsOutOfTabOrder(widget), std::vector<std::string>{}) << where;
  }

  RecordedSheets sheets;
  std::unique_ptr<QWidget> window;
  MainWindow* content = nullptr;

  Connection ready = makeConnection("tk0000000001", "Work files");
  Connection off = makeConnection("tk0000000002", "Turned off");
  Connection expired =
      makeConnection("tk0000000003", "Team share", true, 1'700'000'000, "webdav-https", "webdav");
  Connection broken = makeConnection("tk0000000004", "Not registered");
  Connection away = makeConnection("tk0000000005", "Archive", false);
};

TEST_F(MainWindowViewTest, ConnectionsInEachState) {
  auto engine = scriptedEngine(
      {{"operations/about", ScriptedEngine::reply({{"used", 3'200'000}, {"total", 8'000'000}})}});
  auto model = modelWith(*engine, {ready, off, expired, broken, away});
  auto disabled = registered(off.id);
  disabled.userEnabled = false;
  registry->setDomains({registered(ready.id), disabled, registered(expired.id)});
  model->signInExpired() = {expired.id};
  auto& main = open(*model);

  // Appearing selected the first connection and worked the states out.
  EXPECT_EQ(model->selection(), ready.id);
  EXPECT_EQ(rowNames(),
            (QStringList{"Work files", "Turned off", "Team share", "Not registered", "Archive"}));
  struct Case {
    int row;
    NamedColor dot;
    QString status;
    QString primary;
    bool disconnect;
    QString notice;  // empty for none
  };
  for (const auto& c : std::vector<Case>{
           {0, NamedColor::green, "In File Manager", "Open in File Manager", true, ""},
           {1, NamedColor::orange, "Drives are off", "Browse Files", true,
            "Tarnwick's drives are off"},
           {2, NamedColor::orange, "Needs you to sign in again", "Sign In Again", true,
            "Sign in to Team share again"},
           {3, NamedColor::red, "", "Open in File Manager", true, "*"},
           {4, NamedColor::gray, "Disconnected", "Connect", false, ""},
       }) {
    SCOPED_TRACE(c.row);
    clickRow(c.row);
    auto* row = main.list()->itemWidget(main.list()->item(c.row));
    StatusDot* dot = nullptr;
    // The building blocks carry no meta-object of their own, so qobject_cast can't tell them.
    for (auto* child : row->findChildren<QWidget*>())
      if (auto* found = dynamic_cast<StatusDot*>(child)) dot = found;
    ASSERT_NE(dot, nullptr);
    EXPECT_EQ(dot->currentColor(), color(c.dot, row->palette()));
    auto* detail = main.detail();
    ASSERT_NE(detail, nullptr);
    if (!c.status.isEmpty()) {
      EXPECT_EQ(detail->statusLabel()->text(), c.status);
    }
    EXPECT_EQ(detail->primaryButton()->text(), c.primary);
    EXPECT_EQ(detail->disconnectButton()->isVisibleTo(detail), c.disconnect);
    EXPECT_EQ(detail->noticeSection()->isVisibleTo(detail), !c.notice.isEmpty());
    if (c.notice == "*") {
      EXPECT_EQ(detail->noticeTitle()->text(), detail->statusLabel()->text());  // the message
    } else if (!c.notice.isEmpty()) {
      EXPECT_EQ(detail->noticeTitle()->text(), c.notice);
    }
    EXPECT_EQ(detail->storageText(), "3.2 MB of 8 MB");
    EXPECT_EQ(window->windowTitle(),
              main.list()->item(c.row)->data(Qt::AccessibleTextRole).toString().section(',', 0, 0));
    expectUsable(*window, "row " + std::to_string(c.row));
    // Every text of the pane as painted, the red "Remove Connection…" on the face the style
    // draws for it, light and dark.
    EXPECT_EQ(poorlyReadableTexts(*detail), std::vector<std::string>{});
  }
  clickRow(2);
  saveSnapshots(*window, "main-window-sign-in");
  clickRow(0);
  saveSnapshots(*window, "main-window");
}

// The list follows every change of the model, and only the rows that changed are made again:
// with thousands of connections, one drive's new state or one add must not rebuild them all.
TEST_F(MainWindowViewTest, TheListRemakesOnlyTheRowsThatChanged) {
  auto engine = scriptedEngine();
  auto model = modelWith(*engine, {ready, off, expired, broken, away});
  auto disabled = registered(off.id);
  disabled.userEnabled = false;
  registry->setDomains({registered(ready.id), disabled, registered(expired.id)});
  auto& main = open(*model);
  auto* list = main.list();
  auto widgets = [&] {
    std::vector<QWidget*> made;
    for (int row = 0; row < list->count(); ++row) made.push_back(list->itemWidget(list->item(row)));
    return made;
  };
  auto before = widgets();
  ASSERT_EQ(before.size(), 5u);
  EXPECT_TRUE(list->item(1)->data(Qt::AccessibleTextRole).toString().contains("Drives are off"));

  // One drive turned on: its row alone is new, and says so.
  setStates(*model, {registered(ready.id), registered(off.id), registered(expired.id)});
  settle();
  auto after = widgets();
  ASSERT_EQ(after.size(), 5u);
  for (int row : {0, 2, 3, 4}) EXPECT_EQ(after[row], before[row]) << row;
  EXPECT_NE(after[1], before[1]);
  EXPECT_TRUE(list->item(1)->data(Qt::AccessibleTextRole).toString().startsWith("Turned off, "));
  EXPECT_FALSE(list->item(1)->data(Qt::AccessibleTextRole).toString().contains("Drives are off"));

  // An add puts one row at the end; a removal in the middle takes only that row.
  auto added = makeConnection("tk0000000006", "Added later");
  onWorker([&] { model->addConnection(added); });
  settle();
  EXPECT_EQ(rowNames(), (QStringList{"Work files", "Turned off", "Team share", "Not registered",
                                     "Archive", "Added later"}));
  auto grown = widgets();
  for (int row = 0; row < 5; ++row) EXPECT_EQ(grown[row], after[row]) << row;
  onWorker([&] { model->deleteConnection(expired); });
  settle();
  EXPECT_EQ(rowNames(),
            (QStringList{"Work files", "Turned off", "Not registered", "Archive", "Added later"}));
  auto shrunk = widgets();
  EXPECT_EQ(shrunk[0], grown[0]);
  EXPECT_EQ(shrunk[1], grown[1]);
  for (int row = 2; row < 5; ++row) EXPECT_EQ(shrunk[row], grown[row + 1]) << row;
  // The rows' identifiers follow their names: a click selects what it shows.
  clickRow(2);
  EXPECT_EQ(model->selection(), broken.id);
}

TEST_F(MainWindowViewTest, PrimaryButtonsReachTheDrives) {
  auto engine = scriptedEngine();
  auto model = modelWith(*engine, {ready, off, away});
  auto disabled = registered(off.id);
  disabled.userEnabled = false;
  registry->setDomains({registered(ready.id), disabled});
  registry->setUserVisibleURL(ready.id, std::string(platform::rootContainerItemIdentifier),
                              folder.path());
  auto& main = open(*model);

  // Open in File Manager shows the drive's folder.
  QTest::mouseClick(main.detail()->primaryButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(workspace->folders, std::vector<std::filesystem::path>{folder.path()});

  // A disconnected drive is put back, and then offers Disconnect beside Open in File Manager.
  clickRow(2);
  QTest::mouseClick(main.detail()->primaryButton(), Qt::LeftButton);
  settle();
  ASSERT_EQ(registry->calls("addDomain").size(), 1u);
  EXPECT_EQ(registry->calls("addDomain")[0].domain, away.id);
  EXPECT_EQ(main.detail()->primaryButton()->text(), "Open in File Manager");
  ASSERT_TRUE(main.detail()->disconnectButton()->isVisibleTo(main.detail()));
  QTest::mouseClick(main.detail()->disconnectButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(registry->calls("removeDomain").size(), 1u);
  EXPECT_EQ(main.detail()->primaryButton()->text(), "Connect");

  // A drive that is switched off is browsed instead, and its notice opens the allow step.
  clickRow(1);
  QTest::mouseClick(main.detail()->primaryButton(), Qt::LeftButton);
  ASSERT_EQ(recorded.opened.size(), 1u);
  EXPECT_EQ(recorded.opened[0].second, off.id);
  QTest::mouseClick(main.detail()->noticeButton(), Qt::LeftButton);
  settle();
  ASSERT_NE(main.sheet(), nullptr);
  EXPECT_EQ(main.presentedSheet().kind, Kind::allowFinder);
  EXPECT_EQ(main.sheet()->size(), QSize(560, 520));

  // A drive that can't be located opens in the browser window.
  main.sheet()->reject();
  settle();
  EXPECT_FALSE(model->showingAllowSheet());
  registry->withholdManagers(true);
  clickRow(0);
  QTest::mouseClick(main.detail()->primaryButton(), Qt::LeftButton);
  settle();
  ASSERT_EQ(recorded.opened.size(), 2u);
  EXPECT_EQ(recorded.opened[1].second, ready.id);
}

TEST_F(MainWindowViewTest, EveryAddButtonOpensTheAddSheetAndClosingItResetsTheFlag) {
  auto engine = scriptedEngine();
  auto model = modelWith(*engine, {});
  auto& main = open(*model);
  ASSERT_EQ(main.detail(), nullptr);
  EXPECT_EQ(main.emptyState()->title()->text(), "Welcome to Tarnwick");
  ASSERT_TRUE(main.emptyState()->firstConnectionButton()->isVisibleTo(main.emptyState()));
  expectUsable(*window, "empty");
  saveSnapshots(*window, "main-window-empty");

  std::vector<QAbstractButton*> buttons{main.emptyState()->firstConnectionButton(),
                                        main.toolbarAddButton(), main.sidebarAddButton()};
  EXPECT_EQ(main.toolbarAddButton()->toolTip(), "Add a server or cloud service");
  for (auto* button : buttons) {
    QTest::mouseClick(button, Qt::LeftButton);
    settle();
    EXPECT_TRUE(model->showingAddSheet());
    ASSERT_NE(main.sheet(), nullptr);
    EXPECT_TRUE(main.sheet()->isVisible());
    EXPECT_EQ(main.sheet()->windowModality(), Qt::WindowModal);
    // Escape runs the screen's cancel, which closes the sheet through its binding.
    QTest::keyClick(main.sheet(), Qt::Key_Escape);
    settle();
    EXPECT_FALSE(model->showingAddSheet());
    EXPECT_EQ(main.sheet(), nullptr);
  }
  EXPECT_EQ(sheets.shown, std::vector<Kind>(3, Kind::addConnection));
}

TEST_F(MainWindowViewTest, TheMenuButtonListsTheApplicationsEntries) {
  auto engine = scriptedEngine();
  auto model = modelWith(*engine, {ready});
  std::vector<std::string> ran;
  auto actions = recorded.actions();
  auto row = [&ran](std::string text) {
    return MenuRow{text, [&ran, text] { ran.push_back(text); }};
  };
  actions.menu = [&] {
    return std::vector<MenuRow>{row("Transfers"), {}, {},
                                row("Settings…"), {}, row("Quit Tarnwick")};
  };
  model->setOnboardingComplete(true);
  window = std::make_unique<QWidget>();
  auto* layout = new QVBoxLayout(window.get());
  content = new MainWindow(*model, actions, sheets.sheets());
  layout->addWidget(content);
  window->resize(880, 580);
  window->show();
  settle();

  auto* button = content->menuButton();
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->accessibleName(), "Menu");
  EXPECT_FALSE(button->icon().isNull());
  expectUsable(*window, "with the menu button");
  saveSnapshots(*window, "main-window-menu-button");
  auto* menu = button->menu();
  ASSERT_NE(menu, nullptr);
  emit menu->aboutToShow();
  QStringList texts;
  for (auto* action : menu->actions()) texts << (action->isSeparator() ? "—" : action->text());
  EXPECT_EQ(texts, (QStringList{"Transfers", "—", "Settings…", "—", "Quit Tarnwick"}));
  // Shown again, it is filled afresh, not twice.
  emit menu->aboutToShow();
  EXPECT_EQ(menu->actions().size(), 5);
  menu->actions().at(2)->trigger();
  EXPECT_TRUE(ran.empty()) << "runs once the menu is gone";
  settle();
  EXPECT_EQ(ran, std::vector<std::string>{"Settings…"});

  // Without the application's entries there is no button.
  window.reset();
  settle();
  open(*model);
  EXPECT_EQ(content->menuButton(), nullptr);
}

TEST_F(MainWindowViewTest, OnboardingFillsTheWindowUntilItIsDone) {
  auto engine = scriptedEngine();
  auto model = modelWith(*engine, {});
  auto& main = open(*model, false);
  ASSERT_NE(main.onboarding(), nullptr);
  EXPECT_TRUE(main.onboarding()->isVisibleTo(window.get()));
  expectUsable(*window, "onboarding");

  // Only the allow step's sheet comes over the onboarding.
  model->setShowingAddSheet(true);
  settle();
  EXPECT_EQ(main.sheet(), nullptr);
  model->setShowingAllowSheet(true);
  settle();
  ASSERT_NE(main.sheet(), nullptr);
  EXPECT_EQ(main.presentedSheet().kind, Kind::allowFinder);
  QTest::keyClick(main.sheet(), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(model->showingAllowSheet());
  model->setShowingAddSheet(false);

  // Closed on the second page, it opens on the first again.
  main.onboarding()->viewModel().getStarted();
  window->hide();
  EXPECT_FALSE(model->mainWindowOpen());
  window->show();
  settle();
  ASSERT_NE(main.onboarding(), nullptr);
  EXPECT_EQ(main.onboarding()->viewModel().step(), OnboardingModel::Step::welcome);

  // "Add Connection" ends it and the add sheet opens over the usual content.
  main.onboarding()->viewModel().getStarted();
  settle();
  QTest::keyClick(main.onboarding(), Qt::Key_Return);
  settle();
  EXPECT_EQ(main.onboarding(), nullptr);
  EXPECT_TRUE(main.list()->isVisibleTo(window.get()));
  ASSERT_NE(main.sheet(), nullptr);
  EXPECT_EQ(main.presentedSheet().kind, Kind::addConnection);
  // Cancelling the sheet leaves the onboarding ended.
  QTest::keyClick(main.sheet(), Qt::Key_Escape);
  settle();
  EXPECT_TRUE(model->onboardingComplete());
  EXPECT_EQ(main.onboarding(), nullptr);
}

TEST_F(MainWindowViewTest, TheAllowStepIsASheetOfItsOwnSize) {
  auto engine = scriptedEngine();
  auto model = modelWith(*engine, {ready});
  model->setOnboardingComplete(true);
  window = std::make_unique<QWidget>();
  auto* layout = new QVBoxLayout(window.get());
  content = new MainWindow(*model, recorded.actions(), MainWindowSheets::standard());
  layout->addWidget(content);
  window->resize(880, 580);
  window->show();
  model->setShowingAllowSheet(true);
  settle();
  auto* sheet = content->sheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_EQ(sheet->size(), QSize(560, 520));
  ASSERT_NE(dynamic_cast<AllowFinderStep*>(sheet->content()), nullptr);
  expectUsable(*sheet, "allow step");
  QAbstractButton* later = nullptr;
  for (auto* button : sheet->findChildren<QAbstractButton*>())
    if (button->text() == "I'll Do This Later") later = button;
  ASSERT_NE(later, nullptr);
  QTest::mouseClick(later, Qt::LeftButton);
  settle();
  EXPECT_FALSE(model->showingAllowSheet());
  EXPECT_EQ(content->sheet(), nullptr);
}

TEST_F(MainWindowViewTest, TheImportSheetShowsItsSourceAndCancelEndsIt) {
  auto engine = scriptedEngine();
  auto model = modelWith(*engine, {});
  model->setOnboardingComplete(true);
  window = std::make_unique<QWidget>();
  auto* layout = new QVBoxLayout(window.get());
  content = new MainWindow(*model, recorded.actions(), MainWindowSheets::standard());
  layout->addWidget(content);
  window->show();
  model->setImportSource(std::make_shared<const ImportSource>(ImportSource::Kind::rclone));
  settle();
  ASSERT_NE(content->sheet(), nullptr);
  ASSERT_NE(dynamic_cast<ImportView*>(content->sheet()->content()), nullptr);
  expectUsable(*content->sheet(), "import");
  QTest::keyClick(content->sheet(), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(model->importSource());
  EXPECT_EQ(content->sheet(), nullptr);
}

// The setup screens as the program presents them: adding, and signing in again to a
// connection whose sign-in expired, from its detail pane.
TEST_F(MainWindowViewTest, TheAddAndSignInSheetsAreTheSetupScreens) {
  auto engine = scriptedEngine();
  auto model = modelWith(*engine, {expired});
  model->setOnboardingComplete(true);
  registry->setDomains({registered(expired.id)});
  model->signInExpired() = {expired.id};
  window = std::make_unique<QWidget>();
  auto* layout = new QVBoxLayout(window.get());
  content = new MainWindow(*model, recorded.actions(), MainWindowSheets::standard());
  layout->addWidget(content);
  window->resize(880, 580);
  window->show();
  settle();

  QTest::mouseClick(content->sidebarAddButton(), Qt::LeftButton);
  settle();
  ASSERT_NE(content->sheet(), nullptr);
  ASSERT_NE(dynamic_cast<AddConnectionView*>(content->sheet()->content()), nullptr);
  QTest::keyClick(content->sheet(), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(model->showingAddSheet());
  EXPECT_EQ(content->sheet(), nullptr);

  ASSERT_NE(content->detail(), nullptr);
  ASSERT_EQ(content->detail()->primaryButton()->text(), "Sign In Again");
  QTest::mouseClick(content->detail()->primaryButton(), Qt::LeftButton);
  settle();
  auto setup = model->signInSetup();
  ASSERT_TRUE(setup);
  ASSERT_NE(content->sheet(), nullptr);
  ASSERT_NE(dynamic_cast<SignInAgainView*>(content->sheet()->content()), nullptr);
  onWorker([&] { setup->waitForSteps(); });
  QTest::keyClick(content->sheet(), Qt::Key_Escape);
  settle();
  EXPECT_FALSE(model->signInSetup());
  EXPECT_EQ(content->sheet(), nullptr);
}

TEST_F(MainWindowViewTest, RemovingAsksAndTheEmptyStateFollows) {
  auto engine = scriptedEngine();
  auto model = modelWith(*engine, {ready, away});
  auto& main = open(*model);
  ASSERT_NE(main.detail(), nullptr);

  for (bool confirm : {false, true}) {
    QTest::mouseClick(main.detail()->findChild<QPushButton*>("RemoveConnection"), Qt::LeftButton);
    settle();
    auto* question = main.detail()->removalQuestion();
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->text(), "Remove “Work files”?");
    // A short title the title bar shows whole; the name, however long, is in the text.
    EXPECT_EQ(question->windowTitle(), "Remove Connection");
    EXPECT_TRUE(main.detail()->viewModel().confirmingRemove());
    if (confirm) {
      question->findChild<QPushButton*>("Remove")->click();
    } else {
      QTest::keyClick(question, Qt::Key_Escape);
    }
    settle();
    if (!confirm) {
      EXPECT_FALSE(main.detail()->viewModel().confirmingRemove());
      EXPECT_EQ(model->connections().size(), 2u);
    }
  }
  ASSERT_EQ(model->connections().size(), 1u);
  EXPECT_EQ(rowNames(), QStringList{"Archive"});

  // A selection that names no connection shows the empty state, without the button while
  // connections remain.
  model->setSelection(ready.id);
  settle();
  EXPECT_EQ(main.detail(), nullptr);
  EXPECT_EQ(main.emptyState()->title()->text(), "Select a connection");
  EXPECT_FALSE(main.emptyState()->firstConnectionButton()->isVisibleTo(main.emptyState()));
  EXPECT_TRUE(main.list()->selectedItems().isEmpty());
  EXPECT_EQ(window->windowTitle(), "Tarnwick");
}

TEST_F(MainWindowViewTest, SizesAndContextMenus) {
  auto engine = scriptedEngine();
  auto model = modelWith(*engine, {ready, away});
  auto& main = open(*model);
  EXPECT_GE(main.minimumSizeHint().width(), 720);
  EXPECT_GE(main.minimumSizeHint().height(), 460);
  EXPECT_GE(main.sidebar()->minimumWidth(), 220);
  window->resize(720, 460);
  settle();
  EXPECT_GE(main.sidebar()->width(), 220);

  auto titles = [&](int row) {
    QStringList texts;
    std::unique_ptr<QMenu> menu(main.contextMenu(row));
    for (auto* action : menu->actions()) texts << action->text();
    return texts;
  };
  EXPECT_EQ(titles(0), (QStringList{"Disconnect", "Open in File Manager", "Refresh"}));
  EXPECT_EQ(titles(1), (QStringList{"Connect", "Browse Files", "Refresh"}));
  std::unique_ptr<QMenu> menu(main.contextMenu(1));
  menu->actions()[1]->trigger();  // Browse Files, at once
  ASSERT_EQ(recorded.opened.size(), 1u);
  EXPECT_EQ(recorded.opened[0].second, away.id);
}

TEST_F(MainWindowViewTest, PublicAddressFieldsSaveOnReturnAndWhenThePaneGoes) {
  auto engine = scriptedEngine(
      {{"config/get", ScriptedEngine::reply({{"type", "s3"}, {"region", "eu-central-1"}})}});
  auto bucketStore = makeConnection("tk0000000006", "Media", true, 1'700'000'000, "s3", "s3");
  bucketStore.rootPath = "media/";
  auto model = modelWith(*engine, {bucketStore, ready});
  auto& main = open(*model);
  auto* section = main.detail()->publicAddresses();
  ASSERT_NE(section, nullptr);
  ASSERT_EQ(section->fields().size(), 1u);
  auto* field = section->fields()[0]->field();
  EXPECT_EQ(field->accessibleName(), "media");
  EXPECT_EQ(field->placeholderText(), "https://media.s3.eu-central-1.amazonaws.com");
  expectUsable(*window, "public address");
  saveSnapshots(*window, "main-window-public-address");

  field->setFocus();
  QTest::keyClicks(field, " https://cdn.example.net ");
  QTest::keyClick(field, Qt::Key_Tab);  // moving on saves nothing yet
  settle();
  EXPECT_TRUE(model->connections()[0].publicURLs.empty());
  QTest::keyClick(field, Qt::Key_Return);
  settle();
  EXPECT_EQ(model->connections()[0].publicURLs.at("media"), "https://cdn.example.net");

  // Edited and left without Return: picking another connection saves it.
  field = main.detail()->publicAddresses()->fields()[0]->field();
  field->clear();
  QTest::keyClicks(field, "https://other.example.net");
  clickRow(1);
  EXPECT_EQ(model->connections()[0].publicURLs.at("media"), "https://other.example.net");
  EXPECT_EQ(main.detail()->publicAddresses(), nullptr);  // not a bucket store
}

TEST_F(MainWindowViewTest, RenamingFromTheNameField) {
  auto engine = scriptedEngine();
  auto model = modelWith(*engine, {ready});
  auto& main = open(*model);
  auto* name = main.detail()->nameField();
  EXPECT_EQ(name->text(), "Work files");
  name->selectAll();
  QTest::keyClicks(name, "  Projects ");
  main.detail()->primaryButton()->setFocus();  // leaving renames nothing
  settle();
  EXPECT_EQ(model->connections()[0].displayName, "Work files");
  name->setFocus();
  QTest::keyClick(name, Qt::Key_Return);
  settle();
  EXPECT_EQ(model->connections()[0].displayName, "Projects");
  EXPECT_EQ(main.detail()->nameField()->text(), "  Projects ");  // as typed
  EXPECT_EQ(rowNames(), QStringList{"Projects"});
  EXPECT_EQ(window->windowTitle(), "Projects");
}

// A name put into the field without a key (an assistive tool, dictation, a test robot sets
// the text) is the name Return uses; the pane's own updates of the field change nothing.
TEST_F(MainWindowViewTest, TheNameFieldTakesTextSetWithoutKeys) {
  auto engine = scriptedEngine();
  auto model = modelWith(*engine, {ready});
  auto& main = open(*model);
  auto* name = main.detail()->nameField();
  auto* accessible = QAccessible::queryAccessibleInterface(name);
  ASSERT_NE(accessible, nullptr);
  accessible->setText(QAccessible::Value, "Spoken name");
  EXPECT_EQ(name->text(), "Spoken name");
  EXPECT_EQ(main.detail()->viewModel().name(), "Spoken name");
  name->setFocus();
  QTest::keyClick(name, Qt::Key_Return);
  settle();
  EXPECT_EQ(model->connections()[0].displayName, "Spoken name");
}

// A long status (a server's error) wraps inside the pane; the pane's scroll area takes no
// focus of its own.
TEST_F(MainWindowViewTest, ALongStatusWrapsInsideThePane) {
  auto engine = scriptedEngine();
  auto model = modelWith(*engine, {ready});
  auto& main = open(*model);
  auto* status = main.detail()->statusLabel();
  status->setText(
      "No file manager could open /home/someone/.local/share/Tarnwick/Drives/Work files, a "
      "rather long path that goes on and on and on and on and on and on and on and on.");
  settle();
  EXPECT_TRUE(status->wordWrap());
  EXPECT_LE(main.detail()->minimumSizeHint().width(), window->width());
  EXPECT_LE(main.minimumSizeHint().width(), window->width());
  for (auto* scroll : main.detail()->findChildren<QScrollArea*>())
    EXPECT_EQ(scroll->focusPolicy(), Qt::NoFocus);
}

}  // namespace
}  // namespace tarnwick
