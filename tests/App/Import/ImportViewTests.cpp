// The import sheet on screen: clicked and typed through offscreen, with pictures to look at.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "App/Import/ImportTestSupport.h"
#include "App/Import/ImportView.h"
#include "App/Widgets/BuildingBlockWidgets.h"
#include "App/Widgets/QtMainQueue.h"
#include "App/Widgets/Sheet.h"
#include "Platform/CloudSync/Crypto.h"
#include "Shared/Localization.h"
#include "Shared/SharedContainer.h"
#include "Support/LanguageChecks.h"
#include "Support/QtTestSupport.h"
#include "Support/ScreenChecks.h"

using namespace tarnwick;
using namespace tarnwick::testing;

// Fontconfig, which Qt loads to lay out text, keeps its caches to the end of the process; the
// leak checker would fail every test that draws text. Weak, as other screens' tests of this
// program may say the same.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n";
}

namespace {

using Kind = ImportSource::Kind;

// The list's row of the candidate with this name, scrolled into view.
QModelIndex rowFor(ImportView& view, const QString& name) {
  auto* model = view.list()->model();
  for (int row = 0; row < model->rowCount(); ++row) {
    auto index = model->index(row, 0);
    if (index.data(Qt::AccessibleTextRole).toString() == name) {
      view.list()->scrollTo(index);
      return index;
    }
  }
  ADD_FAILURE() << "no row " << name.toStdString();
  return {};
}

bool isChecked(ImportView& view, const QString& name) {
  return rowFor(view, name).data(Qt::CheckStateRole).toInt() == Qt::Checked;
}

bool switchEnabled(ImportView& view, const QString& name) {
  return rowFor(view, name).flags() & Qt::ItemIsUserCheckable;
}

void clickSwitch(ImportView& view, const QString& name) {
  QTest::mouseClick(view.list()->viewport(), Qt::LeftButton, {},
                    view.switchArea(rowFor(view, name).row()).center());
}

// The password field of a row, opened by a click on it; none when the row shows none.
QLineEdit* fieldFor(ImportView& view, const QString& name) {
  auto area = view.secretArea(rowFor(view, name).row());
  if (area.isNull()) return nullptr;
  QTest::mouseClick(view.list()->viewport(), Qt::LeftButton, {}, area.center());
  for (auto* field : view.list()->findChildren<QLineEdit*>())
    if (field->accessibleDescription() == name && field->isVisible()) return field;
  return nullptr;
}

// The rows whose state reads `text` (as a screen reader reads it after the summary).
int rowsReading(ImportView& view, const QString& text) {
  int count = 0;
  auto* model = view.list()->model();
  for (int row = 0; row < model->rowCount(); ++row)
    if (model->index(row, 0).data(Qt::AccessibleDescriptionRole).toString().endsWith(text)) ++count;
  return count;
}

// The shown labels whose text is exactly `text`.
int shownLabels(QWidget& root, const QString& text) {
  int count = 0;
  for (auto* label : root.findChildren<QLabel*>())
    if (label->text() == text && label->isVisibleTo(&root)) ++count;
  return count;
}

std::string idOf(ImportView& view, const std::string& name) {
  for (const auto& candidate : view.viewModel().candidates())
    if (candidate.name == name) return candidate.id;
  return {};
}

QPushButton* button(QWidget& root, const char* name) {
  return root.findChild<QPushButton*>(name);
}

void expectUsableByKeyboardAndReaders(QWidget& root) {
  EXPECT_EQ(unnamedControls(root), std::vector<std::string>{});
  EXPECT_EQ(controlsOutOfTabOrder(root), std::vector<std::string>{});
}

class ImportViewTest : public ImportTest {
 protected:
  void SetUp() override {
    ImportTest::SetUp();
    qtApplication();
    config = std::make_unique<ScopedEnvironment>("XDG_CONFIG_HOME", places.config.string());
  }
  void TearDown() override {
    delete window;
    QApplication::processEvents();
    queue.reset();
    ImportTest::TearDown();
  }

  // Presents the sheet as the main window does, once the model exists (the catalogue is
  // loaded on the test's own queue before Qt's takes over).
  ImportView* present(std::shared_ptr<AppModel> model, Kind kind,
                      QSize windowSize = QSize(880, 580)) {
    queue = std::make_unique<QtMainQueue>();
    auto source = std::make_shared<const ImportSource>(kind);
    model->setImportSource(source);
    window = new QWidget;
    window->setWindowTitle("Tarnwick");
    window->resize(windowSize);
    window->show();
    auto* view = new ImportView(*model, source, [this] {
      ++dismissed;
      if (sheet) sheet->dismiss();
    });
    sheet = new Sheet(window, view, [view] { view->cancel(); });
    sheet->show();
    EXPECT_EQ(sheet->windowTitle().toStdString(), localized("Import Connections"));
    QApplication::processEvents();
    EXPECT_TRUE(pumpUntil([&] { return !view->viewModel().reading(); }));
    return view;
  }

  std::unique_ptr<ScopedEnvironment> config;
  std::unique_ptr<QtMainQueue> queue;
  QWidget* window = nullptr;
  QPointer<Sheet> sheet;
  int dismissed = 0;
};

}  // namespace

TEST_F(ImportViewTest, SiteManagerClickThrough) {
  auto engine = std::make_unique<ScriptedEngine>([](const std::string& command, const JSON& body) {
    if (command == "config/providers") return ScriptedEngine::reply(capturedCatalogue());
    if (command == "config/create" &&
        body.value("parameters", JSON::object()).value("host", "") == "fail.example.org")
      return ScriptedEngine::reply({{"error", "login refused"}}, 500);
    return ScriptedEngine::reply(JSON::object());
  });
  auto model = modelWithCatalogue(*engine);
  auto pass = [](const std::string& text) {
    return "<Pass encoding=\"base64\">" + platform::base64Encoded(text) + "</Pass>";
  };
  sourceFile(Kind::fileZilla,
             siteManager(
                 server({{"Host", "alpha.example.org"},
                         {"Name", "Alpha"},
                         {"Protocol", "1"},
                         {"Logontype", "1"},
                         {"User", "ann"}},
                        pass("from file")) +
                 server({{"Host", "bravo.example.org"},
                         {"Name", "Bravo"},
                         {"Protocol", "6"},
                         {"Logontype", "2"},
                         {"User", "bob"}}) +
                 server({{"Host", "charlie.example.org"}, {"Name", "Charlie"}, {"Protocol", "5"}}) +
                 server({{"Host", "fail.example.org"},
                         {"Name", "Failing"},
                         {"Protocol", "4"},
                         {"Logontype", "1"}},
                        pass("wrong")) +
                 "<Folder>Web<Server><Host>web.example.org</Host><Name>A very long name "
                 "for a site whose summary runs past the sheet's edge</Name><Protocol>1"
                 "</Protocol><Logontype>5</Logontype></Server></Folder>"));
  auto* view = present(model, Kind::fileZilla);

  // The file is readable: the list shows at once, without asking.
  EXPECT_FALSE(button(*view, "ImportChooseButton")->isVisibleTo(view));
  auto* list = view->findChild<QListView*>("ImportCandidateList");
  ASSERT_EQ(list, view->list());
  ASSERT_TRUE(list->isVisibleTo(view));
  EXPECT_GE(list->height(), 220);
  EXPECT_LE(list->height(), 380);
  EXPECT_EQ(shownLabels(*view, "Enter any passwords that weren't saved."), 1);
  expectUsableByKeyboardAndReaders(*sheet);
  saveSnapshots(*sheet, "import-sitemanager");

  EXPECT_TRUE(isChecked(*view, "Alpha"));
  EXPECT_FALSE(isChecked(*view, "Charlie"));
  EXPECT_FALSE(switchEnabled(*view, "Charlie"));
  EXPECT_EQ(rowsReading(*view, "Set this one up with Add Connection."), 2);
  auto* alphaField = fieldFor(*view, "Alpha");
  ASSERT_NE(alphaField, nullptr);
  EXPECT_EQ(alphaField->echoMode(), QLineEdit::Password);
  EXPECT_EQ(alphaField->text(), "from file");  // filled from the file, never shown
  EXPECT_NE(alphaField->displayText(), "from file");

  // Bravo's password was not saved; switching it off and on leaves it wanting one.
  clickSwitch(*view, "Bravo");
  EXPECT_FALSE(view->viewModel().isSelected(idOf(*view, "Bravo")));
  clickSwitch(*view, "Bravo");
  EXPECT_TRUE(view->viewModel().isSelected(idOf(*view, "Bravo")));
  auto* importButton = button(*view, "ImportButton");
  EXPECT_TRUE(importButton->isEnabled());  // Alpha and Failing are ready
  auto* bravoField = fieldFor(*view, "Bravo");
  ASSERT_NE(bravoField, nullptr);
  EXPECT_EQ(bravoField->placeholderText(), "Password");
  EXPECT_TRUE(bravoField->hasFocus());
  expectUsableByKeyboardAndReaders(*sheet);
  QTest::keyClicks(bravoField, "typed pw");
  EXPECT_EQ(view->viewModel().secret(idOf(*view, "Bravo")), "typed pw");

  // Return is Import.
  QTest::keyClick(bravoField, Qt::Key_Return);
  EXPECT_TRUE(view->viewModel().working());
  EXPECT_FALSE(importButton->isEnabled());
  auto* spinner = view->findChild<QWidget*>("ImportActivity");
  EXPECT_TRUE(spinner->isVisibleTo(view));
  ASSERT_TRUE(pumpUntil([&] { return !view->viewModel().working(); }));
  EXPECT_FALSE(spinner->isVisibleTo(view));

  EXPECT_EQ(rowsReading(*view, "Imported"), 2);
  EXPECT_EQ(rowsReading(*view, "login refused"), 1);
  EXPECT_EQ(fieldFor(*view, "Alpha"), nullptr);
  EXPECT_FALSE(switchEnabled(*view, "Alpha"));
  EXPECT_EQ(button(*view, "ImportDismissButton")->text(), "Done");
  EXPECT_TRUE(importButton->isEnabled());  // Failing may be tried again
  EXPECT_EQ(model->connections().size(), 2u);
  expectUsableByKeyboardAndReaders(*sheet);
  // The green "Imported" and the orange failure read on the sheet in either palette.
  for (auto palette : {lightPalette(), darkPalette()}) {
    QApplication::setPalette(palette);
    QApplication::processEvents();
    for (auto name : {"Alpha", "Failing"}) {
      SCOPED_TRACE(name);
      // Found first: finding a row scrolls it into view.
      auto area = view->statusArea(rowFor(*view, name).row());
      ASSERT_FALSE(area.isEmpty());
      EXPECT_GE(paintedContrast(view->list()->viewport()->grab().toImage(), area), 4.5);
    }
  }
  QApplication::setPalette(lightPalette());
  saveSnapshots(*sheet, "import-sitemanager-done");

  QTest::mouseClick(button(*view, "ImportDismissButton"), Qt::LeftButton);
  EXPECT_EQ(dismissed, 1);
  EXPECT_FALSE(model->importSource());
  ASSERT_TRUE(pumpUntil([&] { return sheet.isNull(); }));
}

TEST_F(ImportViewTest, BookmarksAreChosenAndEscapeCancels) {
  auto engine = scriptedEngine();
  auto model = modelWithCatalogue(*engine);
  auto* view = present(model, Kind::mountainDuck);
  std::optional<std::filesystem::path> answer;
  int asked = 0;
  view->setChooser([&](const ImportViewModel::Panel& panel, QWidget*, ImportView::Chosen done) {
    ++asked;
    EXPECT_TRUE(panel.chooseFolders);
    done(answer);
  });

  auto* choose = button(*view, "ImportChooseButton");
  ASSERT_TRUE(choose->isVisibleTo(view));
  EXPECT_TRUE(choose->isDefault());
  EXPECT_FALSE(button(*view, "ImportButton")->isVisibleTo(view));
  EXPECT_EQ(button(*view, "ImportDismissButton")->text(), "Cancel");
  expectUsableByKeyboardAndReaders(*sheet);
  saveSnapshots(*sheet, "import-permission");

  // A cancelled panel changes nothing.
  QTest::mouseClick(choose, Qt::LeftButton);
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(choose->isVisibleTo(view));

  // Something without bookmarks.
  writeTextFile(places.home / "notes.txt", "hello");
  answer = places.home / "notes.txt";
  QTest::mouseClick(choose, Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return !view->viewModel().reading(); }));
  EXPECT_EQ(shownLabels(*view, "No connections found there."), 1);
  auto* again = button(*view, "ImportChooseAgainButton");
  ASSERT_TRUE(again->isVisibleTo(view));
  expectUsableByKeyboardAndReaders(*sheet);
  saveSnapshots(*sheet, "import-nothing-found");

  auto folder = places.home / "Bookmarks";
  writeTextFile(folder / "bucket.duck",
                "<plist><dict><key>Protocol</key><string>s3</string><key>Hostname</key>"
                "<string>s3.amazonaws.com</string><key>Nickname</key><string>Photos bucket"
                "</string><key>Username</key><string>AKIAEXAMPLE</string></dict></plist>");
  writeTextFile(folder / "server.duck",
                "<plist><dict><key>Protocol</key><string>sftp</string><key>Hostname</key>"
                "<string>files.example.org</string><key>Path</key><string>/srv/team/</string>"
                "</dict></plist>");
  answer = folder;
  QTest::mouseClick(again, Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return !view->viewModel().reading(); }));
  EXPECT_EQ(asked, 3);
  auto* importButton = button(*view, "ImportButton");
  ASSERT_TRUE(importButton->isVisibleTo(view));
  EXPECT_FALSE(importButton->isEnabled());
  // The first password still to be typed, in list order, takes the keyboard.
  auto* focused = qobject_cast<QLineEdit*>(sheet->focusWidget());
  ASSERT_NE(focused, nullptr);
  EXPECT_EQ(focused->accessibleDescription(), "files.example.org");
  expectUsableByKeyboardAndReaders(*sheet);
  saveSnapshots(*sheet, "import-bookmarks");
  auto* secretKey = fieldFor(*view, "Photos bucket");
  ASSERT_NE(secretKey, nullptr);
  EXPECT_EQ(secretKey->placeholderText(), "Secret access key");
  QTest::keyClicks(secretKey, "s3cr3t");
  EXPECT_TRUE(importButton->isEnabled());
  // A password set as screen readers and dictation tools set text, no key pressed, is taken.
  auto* password = fieldFor(*view, "files.example.org");
  QAccessible::queryAccessibleInterface(password)->setText(QAccessible::Value, "dictated");
  EXPECT_EQ(view->viewModel().secret(idOf(*view, "files.example.org")), "dictated");
  EXPECT_EQ(view->viewModel().toImport().size(), 2u);

  // Escape closes the sheet as Cancel does and forgets what was typed.
  QTest::keyClick(sheet, Qt::Key_Escape);
  EXPECT_EQ(dismissed, 1);
  EXPECT_FALSE(model->importSource());
  for (auto* field : view->list()->findChildren<QLineEdit*>()) EXPECT_TRUE(field->text().isEmpty());
  EXPECT_EQ(view->viewModel().secret(idOf(*view, "Photos bucket")), "");
  EXPECT_EQ(engine->commands(), std::vector<std::string>{"config/providers"});  // nothing imported
  ASSERT_TRUE(pumpUntil([&] { return sheet.isNull(); }));
}

// The toolkit's panel takes a bookmark file where a folder is asked for, and the folder.
TEST(ImportPanel, TakesAFolderOrASingleFile) {
  qtApplication();
  TemporaryDirectory folder;
  writeTextFile(folder.path() / "Bookmarks/one.duck", "x");
  ImportViewModel::Panel panel{folder.path() / "Bookmarks", true, true, "Choose"};
  for (auto chosen : {folder.path() / "Bookmarks/one.duck", folder.path() / "Bookmarks"}) {
    SCOPED_TRACE(chosen.string());
    QTimer::singleShot(0, [chosen] {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      ASSERT_NE(dialog, nullptr);
      EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
      EXPECT_TRUE(dialog->filter() & QDir::Hidden);
      EXPECT_EQ(dialog->labelText(QFileDialog::Accept), "Choose");
      dialog->selectFile(QString::fromStdString(chosen.string()));
      QApplication::processEvents();
      auto* confirm = dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Open);
      ASSERT_NE(confirm, nullptr);
      EXPECT_TRUE(confirm->isEnabled());
      confirm->click();
    });
    // Never left waiting when the panel refused to close.
    QTimer::singleShot(5000, [] {
      if (auto* dialog = QApplication::activeModalWidget()) dialog->close();
    });
    std::optional<std::optional<std::filesystem::path>> answer;
    ImportView::fileDialog(panel, nullptr, [&](auto chosen) { answer = chosen; });
    ASSERT_TRUE(pumpUntil([&] { return answer.has_value(); }));
    auto result = *answer;
    ASSERT_TRUE(result);
    EXPECT_EQ(std::filesystem::weakly_canonical(*result),
              std::filesystem::weakly_canonical(chosen));
  }
}

// The sheet closed or replaced while its file panel is up (the tray asks for another import):
// the panel goes with it, and its answer reaches no sheet that is gone.
TEST_F(ImportViewTest, ASheetReplacedWhileItsPanelIsUpTakesThePanelAlong) {
  auto engine = scriptedEngine();
  auto model = modelWithCatalogue(*engine);
  auto* view = present(model, Kind::mountainDuck);
  QPointer<ImportView> watched(view);
  QPointer<QFileDialog> panel;
  // Runs inside the panel's own event loop, if it has one.
  QTimer::singleShot(0, [&] {
    ASSERT_TRUE(pumpUntil([&] {
      panel = view->findChild<QFileDialog*>();
      return panel && panel->isVisible();
    }));
    model->setImportSource(std::make_shared<const ImportSource>(Kind::rclone));
    sheet->dismiss();
  });
  QTest::mouseClick(button(*view, "ImportChooseButton"), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return sheet.isNull() && watched.isNull(); }));
  EXPECT_TRUE(panel.isNull());
  EXPECT_EQ(engine->commands(), std::vector<std::string>{"config/providers"});
}

// The rows are used by keyboard: Tab reaches the list, the arrow keys move between rows,
// Space switches one, typing enters its password, and Return in the field imports.
TEST_F(ImportViewTest, RowsAreUsedByKeyboard) {
  auto engine = scriptedEngine();
  auto model = modelWithCatalogue(*engine);
  auto site = [](const std::string& name) {
    return server({{"Host", name + ".example.org"},
                   {"Name", name},
                   {"Protocol", "1"},
                   {"Logontype", "1"},
                   {"User", "ann"}});
  };
  sourceFile(Kind::fileZilla, siteManager(site("Alpha") + site("Bravo")));
  auto* view = present(model, Kind::fileZilla);
  auto* list = view->list();
  // Tab goes from the list (and the field open in it) to the footer.
  auto order = tabOrder(*sheet);
  auto at = std::find(order.begin(), order.end(), list);
  ASSERT_NE(at, order.end());
  while (at != order.end() && (*at == list || list->isAncestorOf(*at))) ++at;
  ASSERT_NE(at, order.end());
  EXPECT_EQ(*at, button(*view, "ImportDismissButton"));

  // A row is as tall as its lines in any font, the toolkit's default one too.
  list->setFont(QFont());
  list->doItemsLayout();
  EXPECT_GE(list->visualRect(list->model()->index(0, 0)).height(),
            3 * QFontMetrics(QFont()).height());

  list->setFocus();
  list->setCurrentIndex(list->model()->index(0, 0));
  QTest::keyClick(list, Qt::Key_Down);
  EXPECT_EQ(list->currentIndex().row(), 1);
  auto bravo = idOf(*view, "Bravo");
  QTest::keyClick(list, Qt::Key_Space);
  EXPECT_FALSE(view->viewModel().isSelected(bravo));
  QTest::keyClick(list, Qt::Key_Space);
  EXPECT_TRUE(view->viewModel().isSelected(bravo));

  QTest::keyClick(list, Qt::Key_P);
  auto* field = qobject_cast<QLineEdit*>(QApplication::focusWidget());
  ASSERT_NE(field, nullptr);
  EXPECT_EQ(field->accessibleDescription(), "Bravo");
  QTest::keyClicks(field, "w");
  EXPECT_EQ(view->viewModel().secret(bravo), "pw");
  expectUsableByKeyboardAndReaders(*sheet);
  QTest::keyClick(field, Qt::Key_Return);
  EXPECT_TRUE(view->viewModel().working());
  ASSERT_TRUE(pumpUntil([&] { return !view->viewModel().working(); }));
  EXPECT_EQ(rowsReading(*view, "Imported"), 1);
  QTest::mouseClick(button(*view, "ImportDismissButton"), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return sheet.isNull(); }));
}

// A long list costs no widget per row: the rows are painted, and a password field exists only
// while one is typed in; the last row is as usable as the first.
TEST_F(ImportViewTest, ALongListIsOneListOfPaintedRows) {
  auto engine = scriptedEngine();
  auto model = modelWithCatalogue(*engine);
  std::string servers;
  for (int i = 0; i < 3000; ++i)
    servers += "<Server><Host>h" + std::to_string(i) + ".example.org</Host><Name>Site " +
               std::to_string(i) + "</Name><Protocol>1</Protocol><Logontype>1</Logontype></Server>";
  sourceFile(Kind::fileZilla, siteManager(servers));
  auto* view = present(model, Kind::fileZilla);
  auto* list = view->list();
  ASSERT_EQ(list->model()->rowCount(), 3000);
  EXPECT_LE(list->findChildren<QLineEdit*>().size(), 1);
  EXPECT_LE(view->findChildren<QWidget*>().size(), 100);

  list->setFocus();
  QTest::keyClick(list, Qt::Key_End);
  auto last = list->currentIndex();
  EXPECT_EQ(last.row(), 2999);
  auto id = view->viewModel().candidates()[2999].id;
  EXPECT_TRUE(view->viewModel().isSelected(id));
  QTest::keyClick(list, Qt::Key_Space);
  EXPECT_FALSE(view->viewModel().isSelected(id));
  expectUsableByKeyboardAndReaders(*sheet);
  saveSnapshots(*sheet, "import-long-list");
  QTest::mouseClick(button(*view, "ImportDismissButton"), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return sheet.isNull(); }));
}

// A file that rclone itself refuses says why under "No connections found there.".
TEST_F(ImportViewTest, ARefusedFileSaysWhy) {
  auto engine = scriptedEngine();
  auto model = modelWithCatalogue(*engine);
  sourceFile(Kind::rclone, "[share]\ntype = webdav\n[]\ntype = ftp\n");
  auto* view = present(model, Kind::rclone);
  EXPECT_EQ(shownLabels(*view, "No connections found there."), 1);
  EXPECT_EQ(shownLabels(*view, "rclone can't read this file: one of its sections has no name."), 1);
  expectUsableByKeyboardAndReaders(*sheet);
  saveSnapshots(*sheet, "import-refused");
  QTest::mouseClick(button(*view, "ImportDismissButton"), Qt::LeftButton);
  ASSERT_TRUE(pumpUntil([&] { return sheet.isNull(); }));
}

// On a screen of 1280 by 800 at scale 2, in English and German, over a main window sized as
// the application sizes it: the sheet within the screen with its list of sites, with a
// refused file and with nothing to read, every text and button whole and readable in both
// palettes.
TEST_F(ImportViewTest, FitsTheSmallScreen) {
  if (!onSmallScreen()) GTEST_SKIP() << "runs on the small screen";
  useSourceTables();
  auto engine = scriptedEngine();
  auto model = modelWithCatalogue(*engine);
  std::string sites;
  for (auto name : {"Alpha", "Bravo", "Charlie", "Delta", "Echo"})
    sites += server({{"Host", std::string(name) + ".example.org"},
                     {"Name", name},
                     {"Protocol", "1"},
                     {"Logontype", "2"},
                     {"User", "ann"}});
  for (const std::string language : {"en", "de"}) {
    SCOPED_TRACE(language);
    sharedDefaults().set("language", language);
    auto check = [&](Kind kind, const std::string& contents, const std::string& name) {
      SCOPED_TRACE(name);
      if (contents.empty())
        std::filesystem::remove(ImportSource(kind).location(places).path);
      else
        sourceFile(kind, contents);
      auto* view = present(model, kind, fitOnScreen(nullptr, {880, 580}));
      ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet, tarnwick::testing::qtPatience()));
      QApplication::processEvents();
      EXPECT_EQ(unfitOnScreen(*sheet), std::vector<std::string>{});
      EXPECT_EQ(poorlyReadableTexts(*sheet), std::vector<std::string>{});
      saveSnapshots(*sheet, "small-screen-" + language + "-import-" + name);
      QTest::mouseClick(button(*view, "ImportDismissButton"), Qt::LeftButton);
      ASSERT_TRUE(pumpUntil([&] { return sheet.isNull(); }));
      delete window;
      window = nullptr;
      queue.reset();
    };
    check(Kind::fileZilla, siteManager(sites), "sites");
    check(Kind::rclone, "[share]\ntype = webdav\n[]\ntype = ftp\n", "refused");
    check(Kind::rclone, "", "nothing-there");
  }
  sharedDefaults().remove("language");
  platform::Bundle::setMain(nullptr);
}
