// The add-connection sheet, offscreen, over a scripted engine.

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>

#include "App/SetupScreens/AddConnectionView.h"
#include "App/SetupScreens/ProviderPickerView.h"
#include "App/SetupScreens/ScreenTestSupport.h"
#include "App/SetupScreens/SetupFlowView.h"
#include "App/Widgets/Sheet.h"

namespace tarnwick {
namespace {

using namespace testing;

// The sheet as the main window presents it: over a plain window, closed by its dismiss.
struct PresentedSheet {
  explicit PresentedSheet(AppModel& model) {
    window.setWindowTitle("Tarnwick");
    window.resize(1000, 760);
    window.show();
    // The sheet is made only after the view, so this callback looks it up when called and checks
    // it for null.
    view = new AddConnectionView(model, [this] {
      ++dismissals;
      if (sheet) sheet->dismiss();
    });
    // Closing goes in a circle: the sheet asks the view to cancel, and the view answers through
    // its dismiss callback, which counts the call and dismisses the sheet.
    sheet = new Sheet(&window, view, [view = view] {
      if (view) view->cancel();
    });
    sheet->show();
    sheet->activateWindow();
    // Focus and key events need an active window, and activation arrives from the platform some
    // time after show().
    EXPECT_TRUE(QTest::qWaitForWindowActive(sheet, tarnwick::testing::qtPatience()));
    QApplication::processEvents();
  }
  // The QPointer is null when the sheet has already been deleted, and otherwise the sheet goes
  // before the window it lies over.
  ~PresentedSheet() {
    if (sheet) delete sheet;
  }

  QWidget window;
  QPointer<AddConnectionView> view;
  QPointer<Sheet> sheet;
  int dismissals = 0;
};

// The sheet takes its designed size where the screen has room for it, and otherwise fits the
// screen's free area whole, frame included.
void expectSheetSize(QWidget& sheet, QSize designed) {
  QRect free = sheet.screen()->availableGeometry();
  // The frame includes the title bar and borders, which width() and height() leave out, so both
  // are measured.
  QRect frame = sheet.frameGeometry();
  EXPECT_LE(sheet.width(), designed.width());
  EXPECT_LE(sheet.height(), designed.height());
  EXPECT_LE(frame.width(), free.width());
  EXPECT_LE(frame.height(), free.height());
  // The exact size is required only with room to spare. A sheet designed 860 by 660 must be 860
  // wide from 900 free pixels on and 660 high from 740; on a smaller screen just the upper limits
  // above apply.
  if (designed.width() + 40 <= free.width()) EXPECT_EQ(sheet.width(), designed.width());
  if (designed.height() + 80 <= free.height()) EXPECT_EQ(sheet.height(), designed.height());
}

// `widget` lies whole inside `window`.
bool insideWindow(QWidget* widget, QWidget& window) {
  // Puts the widget into the window's coordinates; contains() then fails as soon as one edge lies
  // outside.
  QRect at(widget->mapTo(&window, QPoint()), widget->size());
  return widget->isVisibleTo(&window) && window.rect().contains(at);
}

// Titles come in the order of shownTiles(), so an index into one list fits the other.
QStringList tileTitles(ProviderPickerView& picker) {
  QStringList titles;
  for (auto* tile : picker.shownTiles()) titles << accessibleNameOf(*tile);
  return titles;
}

// One long walk through the picker, where each part starts from the state the last one left:
// browse, search, find nothing, pick a section, open a flow, go back and close.
TEST_F(ScreenTest, PickerSearchesBrowsesAndChoosesAService) {
  auto engine = scriptedEngine();
  auto model = modelWithCatalogue(engine->daemon);
  PresentedSheet presented(*model);
  auto* picker = presented.view->picker();
  ASSERT_TRUE(picker);
  expectSheetSize(*presented.sheet, QSize(860, 660));
  EXPECT_TRUE(insideWindow(named<QPushButton>(*picker, "Cancel"), *presented.sheet));
  EXPECT_EQ(presented.sheet->windowTitle(), "Add a Connection");
  EXPECT_EQ(QApplication::focusWidget(), picker->searchField());
  EXPECT_EQ(picker->heading()->text(), "Popular");
  EXPECT_EQ(tileTitles(*picker).size(), 9);
  EXPECT_EQ(tileTitles(*picker).front(), "Google Drive");
  EXPECT_EQ(accessibleNameOf(*picker->sectionRows()[0]), "Popular");
  // The row announces its count as its description, and it agrees with the nine tiles shown.
  EXPECT_EQ(picker->sectionRows()[0]->accessibleDescription(), "9");
  {
    // The counts are drawn in tabular digits: "11" is as wide as "88".
    TabularNumber eleven(11, TextStyle::callout), eightyEight(88, TextStyle::callout);
    EXPECT_EQ(eleven.sizeHint().width(), eightyEight.sizeHint().width());
    // Two digits take exactly two digit widths, so the numbers line up whatever their digits are.
    EXPECT_EQ(eleven.sizeHint().width(), 2 * eleven.digitWidth());
    auto* count = picker->sectionRows()[0]->findChildren<QLabel*>().last();
    // The cast gives null for a plain QLabel, so this fails if the row stops using the tabular
    // label.
    EXPECT_TRUE(dynamic_cast<TabularNumber*>(count));
  }
  expectAccessible(*presented.sheet, "picker");
  auto order = tabNames(*presented.sheet);
  // One search field, six sections, the hint, nine tiles and Cancel make 18 stops.
  ASSERT_GE(order.size(), 18);
  EXPECT_EQ(order.mid(0, 3), (QStringList{"Search services", "Popular", "Servers"}));
  EXPECT_EQ(order[8], "Google Drive");  // after the six sections and the hint
  EXPECT_EQ(order.last(), "Cancel");
  saveSnapshots(*presented.sheet, "add-connection-picker");

  // Typing searches across every service; blanks at the ends don't count.
  QTest::keyClicks(picker->searchField(), "  WEBDAV ");
  EXPECT_EQ(picker->heading()->text(), "Results");
  EXPECT_TRUE(tileTitles(*picker).contains("WebDAV (HTTP)"));
  // Results come from across the sections, so none may look selected during a search.
  for (auto* row : picker->sectionRows())
    EXPECT_FALSE(row->isSelected()) << accessibleNameOf(*row).toStdString();
  // Down or Return moves on to the first result.
  QTest::keyClick(picker->searchField(), Qt::Key_Down);
  EXPECT_EQ(QApplication::focusWidget(), picker->shownTiles().front());
  picker->searchField()->setFocus(Qt::MouseFocusReason);
  QTest::keyClick(picker->searchField(), Qt::Key_Return);
  EXPECT_EQ(QApplication::focusWidget(), picker->shownTiles().front());
  // Return in the search field only moves the focus; it must not start the first result's flow.
  EXPECT_FALSE(presented.view->flow());
  picker->searchField()->setFocus(Qt::MouseFocusReason);
  // Puts the cursor at the end without selecting, so "zz" is added to the text instead of
  // replacing it.
  picker->searchField()->end(false);
  QTest::keyClicks(picker->searchField(), "zz");
  EXPECT_TRUE(tileTitles(*picker).isEmpty());
  EXPECT_TRUE(picker->noMatch()->isVisible());
  // The message quotes the text as typed, leading blanks included; they are left out only for
  // matching.
  EXPECT_EQ(picker->noMatch()->text(), "No services match “  WEBDAV zz”.");
  saveSnapshots(*presented.sheet, "add-connection-no-match");

  // A section ends the search.
  QTest::mouseClick(picker->sectionRows()[1], Qt::LeftButton);
  EXPECT_EQ(picker->searchField()->text(), "");
  EXPECT_EQ(picker->heading()->text(), "Servers");
  EXPECT_TRUE(picker->sectionRows()[1]->isSelected());
  auto servers = tileTitles(*picker);
  ASSERT_TRUE(servers.contains("WebDAV (HTTP)"));
  expectAccessible(*presented.sheet, "servers");

  // A tile starts the service's flow in a wider sheet.
  auto* tile = picker->shownTiles()[static_cast<std::size_t>(servers.indexOf("WebDAV (HTTP)"))];
  QTest::mouseClick(tile, Qt::LeftButton);
  QApplication::processEvents();
  ASSERT_TRUE(presented.view->flow());
  EXPECT_EQ(presented.view->flow()->setup()->preset().id, "webdav-http");
  expectSheetSize(*presented.sheet, QSize(940, 660));
  // The footer stays in view; the form above it scrolls.
  for (auto* button : presented.view->flow()->footerButtons())
    EXPECT_TRUE(insideWindow(button, *presented.sheet)) << button->text().toStdString();
  saveSnapshots(*presented.sheet, "add-connection-flow");

  // Back: the flow goes and the picker starts afresh.
  QTest::mouseClick(presented.view->flow()->backButton(), Qt::LeftButton);
  QApplication::processEvents();
  // Going back builds a new picker, so the pointer from before the flow must not be used again.
  picker = presented.view->picker();
  ASSERT_TRUE(picker);
  // The state behind the view has let go of the flow too, not just the screen.
  EXPECT_FALSE(presented.view->sheet().setup());
  EXPECT_EQ(picker->heading()->text(), "Popular");
  EXPECT_EQ(picker->searchField()->text(), "");
  expectSheetSize(*presented.sheet, QSize(860, 660));

  // Escape closes the sheet.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  QApplication::processEvents();
  EXPECT_EQ(presented.dismissals, 1);
}

// A service whose backend the catalogue doesn't have is not offered a flow.
TEST_F(ScreenTest, ChoosingAServiceTheEngineLacksDoesNothing) {
  // Works on AddConnection directly, without widgets: a refused choice must leave the setup, the
  // size and the subscribers untouched.
  auto engine = scriptedEngine();
  auto model = modelWithCatalogue(engine->daemon);
  int dismissals = 0, changes = 0;
  AddConnection sheet(model, [&] { ++dismissals; });
  sheet.subscribe([&] { ++changes; });
  auto gone = presetNamed("sftp");
  // Only the backend is changed; the id stays a known one, so the missing backend alone causes the
  // refusal.
  gone.backend = "no-such-backend";
  sheet.choose(gone);
  EXPECT_FALSE(sheet.setup());
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(sheet.size(), (AddConnection::Size{860, 660}));
  // The same preset with its real backend is accepted, and the sheet takes the wider size of a
  // flow.
  sheet.choose(presetNamed("sftp"));
  ASSERT_TRUE(sheet.setup());
  EXPECT_EQ(sheet.size(), (AddConnection::Size{940, 660}));
  sheet.close();
  EXPECT_EQ(dismissals, 1);
  // Waits for the flow's remaining steps before the model and the engine go out of scope.
  finishSteps(sheet.setup());
}

TEST_F(ScreenTest, CatalogueFailureOffersTryAgain) {
  // Picks the engine's next answer: 0 for an error, 1 for an empty list, 2 for the captured
  // catalogue. It is atomic because the engine may call the handler from another thread, and
  // declared first so that it outlives the engine that refers to it.
  std::atomic<int> mode{0};
  ScriptedEngine engine([&](const std::string& command, const JSON&) {
    if (command != "config/providers") return ScriptedEngine::reply(JSON::object());
    if (mode == 0) return ScriptedEngine::reply({{"error", "the engine fell over"}}, 500);
    if (mode == 1) return ScriptedEngine::reply({{"providers", JSON::array()}});
    return ScriptedEngine::reply(capturedCatalogue());
  });
  auto model = makeModel(engine.daemon);
  PresentedSheet presented(*model);
  auto* picker = presented.view->picker();
  ASSERT_TRUE(picker->catalogueState());
  // Nothing has been asked of the engine yet, so the picker shows its loading state without a
  // button.
  EXPECT_FALSE(picker->tryAgainButton()->isVisible());  // loading

  blocking([&] { model->loadCatalog(); });
  ASSERT_TRUE(picker->tryAgainButton()->isVisible());
  EXPECT_EQ(picker->failureMessage()->text(), "the engine fell over");
  expectAccessible(*presented.sheet, "failed");
  saveSnapshots(*presented.sheet, "add-connection-catalogue-failed");

  // An empty list that loaded is a failure too, never "Loading" for good.
  mode = 1;
  QTest::mouseClick(picker->tryAgainButton(), Qt::LeftButton);
  // An empty list still counts as loaded, so this wait ends, and the button must remain for
  // another try.
  EXPECT_TRUE(QTest::qWaitFor([&] { return model->catalogLoaded(); }, tarnwick::testing::qtPatience()));
  EXPECT_TRUE(picker->tryAgainButton()->isVisible());

  mode = 2;
  QTest::mouseClick(picker->tryAgainButton(), Qt::LeftButton);
  // Waits for the state view to go; catalogLoaded() is already true from the empty list and would
  // not show that the new answer has arrived.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !picker->catalogueState(); }, tarnwick::testing::qtPatience()));
  EXPECT_EQ(picker->shownTiles().size(), 9u);
}

}  // namespace
}  // namespace tarnwick
