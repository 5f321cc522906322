#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStandardPaths>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "App/FileBrowser/FileBrowserTestSupport.h"
#include "App/FileBrowser/FileBrowserView.h"
#include "App/Widgets/BuildingBlockWidgets.h"
#include "App/Widgets/QtMainQueue.h"
#include "App/Widgets/ScreenStyle.h"
#include "App/Widgets/WindowDialogScope.h"
#include "Shared/Localization.h"
#include "Shared/SharedContainer.h"
#include "Support/LanguageChecks.h"
#include "Support/QtTestSupport.h"
#include "Support/ScreenChecks.h"

// Readable texts in failure messages.
inline void PrintTo(const QString& text, std::ostream* out) {
  *out << '"' << text.toStdString() << '"';
}

namespace tarnwick {
namespace {

using testing::BrowserDrive;
using testing::writeTextFile;

// Serves Qt's events (and with them the main queue) until `done` holds, then what that posted.
template <class Condition>
bool processEventsUntil(Condition done) {
  bool held = testing::pumpUntil(done);
  QApplication::processEvents();
  return held;
}

void expectUsable(QWidget& widget, const char* state) {
  EXPECT_EQ(testing::unnamedControls(widget), std::vector<std::string>{}) << state;
  EXPECT_EQ(testing::controlsOutOfTabOrder(widget), std::vector<std::string>{}) << state;
}

QStringList rowTexts(QTableView& table, int column) {
  QStringList texts;
  for (int row = 0; row < table.model()->rowCount(); ++row)
    texts << table.model()->index(row, column).data().toString();
  return texts;
}

QPoint rowCenter(QTableView& table, int row) {
  return table.visualRect(table.model()->index(row, 0)).center();
}

// Runs `step` with the modal dialog once one is up, inside that dialog's event loop.
QPointer<QTimer> whenModal(std::function<void(QWidget&)> step) {
  auto* timer = new QTimer(qApp);
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [timer, step] {
    auto* modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible()) return;
    timer->stop();
    timer->deleteLater();
    step(*modal);
  });
  timer->start();
  return timer;
}

// The rows take the keyboard: their window comes forward first (a closed sheet leaves none
// active here).
void focusRows(QTableView& table) {
  table.window()->activateWindow();
  EXPECT_TRUE(QTest::qWaitForWindowActive(table.window(), tarnwick::testing::qtPatience()));
  table.setFocus();
}

void selectRow(QTableView& table, const QString& name) {
  for (int row = 0; row < table.model()->rowCount(); ++row)
    if (table.model()->index(row, 0).data().toString() == name)
      table.selectionModel()->setCurrentIndex(
          table.model()->index(row, 0),
          QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

class FileBrowserViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::qtApplication();
    mainQueue = std::make_unique<QtMainQueue>();
  }
  void TearDown() override {
    EXPECT_TRUE(processEventsUntil([] { return !FileBrowserModel::workersRunning(); }));
    mainQueue.reset();
  }

  std::unique_ptr<FileBrowserView> makeView(BrowserDrive& drive, bool desktopDialogs = false) {
    EditedFiles::Options watching;
    watching.clock = clock;
    watching.alerts = dialogs;
    edits = EditedFiles::create(watching);
    FileBrowserModel::Options options;
    options.daemon = drive.daemon;
    options.edits = edits;
    if (!desktopDialogs) options.dialogs = dialogs;
    options.opener = opener;
    options.copies = drive.local("copies");
    // The desktop's panels start where the view puts them.
    if (!desktopDialogs) options.downloads = drive.local("Downloads");
    auto view = std::make_unique<FileBrowserView>(drive.connection, options);
    view->resize(720, 480);
    return view;
  }

  // A view with the desktop's own alerts and panels in a window of its own, its files listed.
  FileBrowserView* makeWindow(BrowserDrive& drive, QPointer<QWidget>& window) {
    window = new QWidget(nullptr, Qt::Window);
    auto* layout = new QVBoxLayout(window);
    auto* view = makeView(drive, true).release();
    layout->addWidget(view);
    window->resize(720, 480);
    window->show();
    EXPECT_TRUE(processEventsUntil([&] { return !view->model().loading(); }));
    return view;
  }

  std::unique_ptr<QtMainQueue> mainQueue;
  std::shared_ptr<testing::GatedClock> clock = std::make_shared<testing::GatedClock>();
  std::shared_ptr<testing::ScriptedDialogs> dialogs = std::make_shared<testing::ScriptedDialogs>();
  std::shared_ptr<testing::RecordingOpener> opener = std::make_shared<testing::RecordingOpener>();
  std::shared_ptr<EditedFiles> edits;
};

TEST_F(FileBrowserViewTest, ClickThrough) {
  BrowserDrive drive;
  writeTextFile(drive.at("Reports/2024/q1.txt"), "first quarter");
  std::filesystem::create_directories(drive.at("Archive"));
  writeTextFile(drive.at("notes 10.txt"), "ten");
  writeTextFile(drive.at("notes 9.txt"), "nine, a little longer");
  writeTextFile(drive.at("empty.txt"), "");
  writeTextFile(drive.at("photo.jpg"), std::string(2'400'000, 'x'));
  auto view = makeView(drive);
  auto& model = view->model();
  auto& table = *view->table();

  // A new window shows the indicator until its first listing ends, not the empty placeholder.
  view->show();
  EXPECT_TRUE(view->overlay()->isVisible());
  EXPECT_EQ(model.overlay(), FileBrowserModel::Overlay::loading);
  expectUsable(*view, "loading");
  ASSERT_TRUE(processEventsUntil([&] { return !model.loading(); }));
  EXPECT_FALSE(view->overlay()->isVisible());
  EXPECT_EQ(rowTexts(table, 0), (QStringList{"Archive", "Reports", "empty.txt", "notes 9.txt",
                                             "notes 10.txt", "photo.jpg"}));
  EXPECT_EQ(rowTexts(table, 1),
            (QStringList{"–", "–", "Zero KB", "21 bytes", "3 bytes", "2.4 MB"}));
  EXPECT_EQ(view->windowTitle(), "Work Files");
  EXPECT_FALSE(view->backButton()->isEnabled());
  EXPECT_FALSE(view->previewButton()->isEnabled());
  EXPECT_TRUE(view->addButton()->isEnabled());
  EXPECT_FALSE(view->cancelButton()->isVisible());
  EXPECT_TRUE(view->statusLabel()->text().startsWith("Drag files or folders here"));
  expectUsable(*view, "listing");
  testing::saveSnapshots(*view, "file-browser-listing");

  // Sorting by size, largest first, keeps the folders on top.
  table.horizontalHeader()->setSortIndicator(1, Qt::DescendingOrder);
  EXPECT_EQ(model.order(), (std::vector<FileBrowserSort>{{FileBrowserSort::Key::size, false}}));
  EXPECT_EQ(rowTexts(table, 0).mid(0, 3), (QStringList{"Archive", "Reports", "photo.jpg"}));
  table.horizontalHeader()->setSortIndicator(0, Qt::AscendingOrder);

  // Selecting a file enables Preview; Space on the rows previews it.
  QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, rowCenter(table, 3));
  EXPECT_EQ(model.selection(), "notes 9.txt");
  EXPECT_TRUE(view->previewButton()->isEnabled());
  table.setFocus();
  QTest::keyClick(&table, Qt::Key_Space);
  ASSERT_TRUE(processEventsUntil([&] { return view->previewSheet() != nullptr; }));
  auto* text = view->previewSheet()->findChild<QPlainTextEdit*>();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->toPlainText(), "nine, a little longer");
  expectUsable(*view->previewSheet(), "preview");
  testing::saveSnapshots(*view->previewSheet(), "file-browser-preview");
  QTest::keyClick(view->previewSheet(), Qt::Key_Escape);
  ASSERT_TRUE(processEventsUntil([&] { return !view->previewSheet(); }));
  EXPECT_FALSE(model.previewing());

  // The context menus: a file's, a folder's, and none below the rows.
  auto titles = [](QMenu& menu) {
    QStringList result;
    for (auto* action : menu.actions()) result << (action->isSeparator() ? "-" : action->text());
    return result;
  };
  EXPECT_EQ(titles(*view->contextMenu("notes 9.txt")),
            (QStringList{"Open", "Preview", "Download…", "-", "Rename…", "Delete…"}));
  EXPECT_EQ(titles(*view->contextMenu("Archive")),
            (QStringList{"Open", "-", "Rename…", "Delete…"}));
  EXPECT_FALSE(view->contextMenu(std::nullopt));

  // Double-clicking a folder enters it; an empty one says so.
  QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, rowCenter(table, 0));
  QTest::mouseDClick(table.viewport(), Qt::LeftButton, {}, rowCenter(table, 0));
  ASSERT_TRUE(processEventsUntil([&] { return !model.loading(); }));
  EXPECT_EQ(model.path(), "Archive");
  EXPECT_EQ(view->windowTitle(), "Archive — Work Files");
  EXPECT_TRUE(view->backButton()->isEnabled());
  EXPECT_TRUE(view->overlay()->isVisible());
  EXPECT_TRUE(view->overlay()->findChild<QLabel*>() != nullptr);
  expectUsable(*view, "empty folder");
  testing::saveSnapshots(*view, "file-browser-empty");

  // New Folder… from the Add menu, named in its sheet.
  auto* addMenu = view->addButton()->menu();
  ASSERT_TRUE(addMenu);
  EXPECT_EQ(titles(*addMenu),
            (QStringList{"Upload Files…", "Upload Folders…", "-", "New Folder…"}));
  addMenu->actions().at(3)->trigger();
  ASSERT_TRUE(view->nameSheet());
  auto* field = view->nameSheet()->findChild<QLineEdit*>("nameField");
  ASSERT_TRUE(field);
  EXPECT_TRUE(QTest::qWaitForWindowActive(view->nameSheet(), tarnwick::testing::qtPatience()));
  EXPECT_EQ(QApplication::focusWidget(), field);
  QTest::keyClicks(field, "  Minutes ");
  expectUsable(*view->nameSheet(), "name sheet");
  testing::saveSnapshots(*view->nameSheet(), "file-browser-name");
  QTest::keyClick(field, Qt::Key_Return);
  ASSERT_TRUE(processEventsUntil(
      [&] { return !view->nameSheet() && model.runningOperations() == 0 && !model.loading(); }));
  EXPECT_TRUE(std::filesystem::is_directory(drive.at("Archive/Minutes")));
  EXPECT_EQ(rowTexts(table, 0), (QStringList{"Minutes"}));

  // Escape in the sheet does nothing but close it.
  view->model().startRename(*model.entry("Archive/Minutes"));
  ASSERT_TRUE(view->nameSheet());
  QTest::keyClick(view->nameSheet(), Qt::Key_Escape);
  ASSERT_TRUE(processEventsUntil([&] { return !view->nameSheet(); }));
  EXPECT_FALSE(model.naming());
  EXPECT_EQ(model.runningOperations(), 0);

  QTest::mouseClick(view->backButton(), Qt::LeftButton);
  ASSERT_TRUE(processEventsUntil([&] { return !model.loading(); }));
  EXPECT_EQ(model.path(), "");

  // Files dragged over the window light its edge.
  QMimeData mime;
  mime.setUrls({QUrl::fromLocalFile(QString::fromStdString(drive.local("a.txt").string()))});
  QDragEnterEvent enter(QPoint(100, 100), Qt::CopyAction, &mime, Qt::LeftButton, {});
  QApplication::sendEvent(view.get(), &enter);
  EXPECT_TRUE(enter.isAccepted());
  EXPECT_TRUE(view->dropHighlight()->isVisible());
  testing::saveSnapshots(*view, "file-browser-drop");
  QDragLeaveEvent leave;
  QApplication::sendEvent(view.get(), &leave);
  EXPECT_FALSE(view->dropHighlight()->isVisible());

  // A dropped file goes to the shown folder.
  writeTextFile(drive.local("a.txt"), "dropped");
  QDragEnterEvent again(QPoint(100, 100), Qt::CopyAction, &mime, Qt::LeftButton, {});
  QApplication::sendEvent(view.get(), &again);
  QDropEvent drop(QPointF(100, 100), Qt::CopyAction, &mime, Qt::LeftButton, {});
  QApplication::sendEvent(view.get(), &drop);
  EXPECT_TRUE(drop.isAccepted());
  ASSERT_TRUE(processEventsUntil(
      [&] { return drive.exists("a.txt") && model.runningOperations() == 0 && !model.loading(); }));
  EXPECT_TRUE(rowTexts(table, 0).contains("a.txt"));

  // While an operation runs: its text below, no Add, no Preview, and a copy can be cancelled.
  QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, rowCenter(table, 2));
  auto released = std::make_shared<std::atomic<bool>>(false);
  model.perform("Uploading report.pdf…", [released](const FileBrowserOperation& operation) {
    auto progress = operation.transferProgress(1000);
    progress->setCompletedUnitCount(420);
    while (!released->load() && !operation.stopToken().stop_requested())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  ASSERT_TRUE(processEventsUntil([&] { return view->cancelButton()->isVisible(); }));
  EXPECT_EQ(view->statusLabel()->text(), "Uploading report.pdf…");
  EXPECT_FALSE(view->addButton()->isEnabled());
  EXPECT_FALSE(view->previewButton()->isEnabled());
  EXPECT_TRUE(view->backButton()->isEnabled() == model.canGoBack());
  expectUsable(*view, "busy");
  testing::saveSnapshots(*view, "file-browser-busy");
  QTest::mouseClick(view->cancelButton(), Qt::LeftButton);
  ASSERT_TRUE(processEventsUntil([&] { return model.runningOperations() == 0; }));
  EXPECT_FALSE(view->cancelButton()->isVisible());
  EXPECT_TRUE(dialogs->takeAlerts().empty());

  // A folder that can't be listed shows why, in place of the rows.
  std::filesystem::remove_all(drive.at("Reports"));
  model.open(*model.entry("Reports"));
  ASSERT_TRUE(processEventsUntil([&] { return !model.loading(); }));
  EXPECT_TRUE(view->overlay()->isVisible());
  EXPECT_EQ(table.model()->rowCount(), 0);
  expectUsable(*view, "failure");
  testing::saveSnapshots(*view, "file-browser-failure");
}

// A window closed for good while its own alert or panel is up (its connection was removed in
// another window) goes once the dialog has ended, and what the dialog asked about stays undone.
TEST_F(FileBrowserViewTest, AWindowClosedUnderItsOwnDialogGoesAfterIt) {
  BrowserDrive drive;
  writeTextFile(drive.at("a.txt"), "keep me");
  struct Case {
    const char* name;
    std::function<void(FileBrowserView&)> start;
    std::function<bool(QWidget&)> isDialog;
  };
  auto isAlert = [](QWidget& modal) {
    auto* box = qobject_cast<QMessageBox*>(&modal);
    return box && box->text() == "Delete a.txt?";
  };
  auto isPanel = [](QWidget& modal) { return qobject_cast<QFileDialog*>(&modal) != nullptr; };
  std::vector<Case> cases{
      {"delete alert",
       [](FileBrowserView& view) {
         selectRow(*view.table(), "a.txt");
         focusRows(*view.table());
         QTest::keyClick(view.table(), Qt::Key_Delete);
       },
       isAlert},
      {"upload panel",
       [](FileBrowserView& view) { view.addButton()->menu()->actions().at(0)->trigger(); },
       isPanel},
      {"download panel",
       [](FileBrowserView& view) {
         auto menu = view.contextMenu("a.txt");
         for (auto* action : menu->actions())
           if (action->text() == "Download…") action->trigger();
       },
       isPanel},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    QPointer<QWidget> window;
    auto* view = makeWindow(drive, window);
    bool shown = false;
    whenModal([&](QWidget& modal) {
      shown = test.isDialog(modal);
      retireWindow(window);
    });
    // Started from an event, as a click or a key starts it in the running application.
    QTimer::singleShot(0, qApp, [&] { test.start(*view); });
    // Gone once the dialog's loop has returned, not inside it.
    ASSERT_TRUE(processEventsUntil([&] { return window.isNull(); }));
    EXPECT_TRUE(shown);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    ASSERT_TRUE(processEventsUntil([] { return !FileBrowserModel::workersRunning(); }));
    EXPECT_TRUE(drive.exists("a.txt"));
  }

  // A window on its way out asks nothing more (an operation that ends meanwhile, say).
  QPointer<QWidget> leaving;
  auto* view = makeWindow(drive, leaving);
  QtFileBrowserDialogs presenter(view);
  bool shown = false;
  int answer = -2;
  // As the application runs it: from an event, while the window's own dialog is still up.
  QTimer::singleShot(0, qApp, [&] {
    WindowDialogScope held(leaving);
    retireWindow(leaving);
    QPointer<QTimer> answering = whenModal([&](QWidget& modal) {
      shown = true;
      static_cast<QDialog&>(modal).reject();
    });
    answer = presenter.runAlert(Alert{"Couldn't delete a.txt", "", {"OK"}});
    delete answering.data();
  });
  ASSERT_TRUE(processEventsUntil([&] { return answer != -2; }));
  EXPECT_EQ(answer, -1);
  EXPECT_FALSE(shown);
  ASSERT_TRUE(processEventsUntil([&] { return leaving.isNull(); }));
}

// The upload and download panels open in the downloads folder (the home folder without one),
// never in the program's working folder.
TEST_F(FileBrowserViewTest, PanelsOpenInTheDownloadsFolder) {
  BrowserDrive drive;
  writeTextFile(drive.at("a.txt"), "a");
  auto previous = QDir::currentPath();
  std::filesystem::create_directories(drive.local("work"));
  std::filesystem::create_directories(drive.local("home"));
  QDir::setCurrent(QString::fromStdString(drive.local("work").string()));
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", drive.local("home").c_str(), 1);
  auto downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  ASSERT_TRUE(downloads.startsWith(QString::fromStdString(drive.local("home").string())))
      << downloads.toStdString();
  for (bool withDownloads : {false, true}) {
    SCOPED_TRACE(withDownloads);
    if (withDownloads) QDir().mkpath(downloads);
    auto expected = withDownloads ? downloads : QDir::homePath();
    ASSERT_EQ(QFileInfo(downloads).isDir(), withDownloads) << downloads.toStdString();
    QPointer<QWidget> window;
    auto* view = makeWindow(drive, window);
    std::vector<QString> folders;
    for (int panel = 0; panel < 2; ++panel) {
      whenModal([&](QWidget& modal) {
        if (auto* dialog = qobject_cast<QFileDialog*>(&modal))
          folders.push_back(dialog->directory().absolutePath());
        static_cast<QDialog&>(modal).reject();
      });
      if (panel == 0) {
        view->addButton()->menu()->actions().at(0)->trigger();
      } else {
        auto menu = view->contextMenu("a.txt");
        for (auto* action : menu->actions())
          if (action->text() == "Download…") action->trigger();
      }
    }
    EXPECT_EQ(folders,
              (std::vector<QString>{QDir(expected).absolutePath(), QDir(expected).absolutePath()}));
    delete window.data();
  }
  ::setenv("HOME", home.c_str(), 1);
  QDir::setCurrent(previous);
}

// The watcher's alerts come up without a window of their own. A question that no longer needs
// an answer (its connection was removed) closes unanswered; the notice of a copy left behind
// names where it stays.
TEST_F(FileBrowserViewTest, TheWatchersQuestionClosesFromOutside) {
  QtFileBrowserDialogs presenter(nullptr);
  presenter.closeAlert();  // nothing up: nothing happens
  struct Case {
    const char* picture;
    Alert alert;
  } cases[] = {
      {"edited-files-question",
       {"report.txt changed on the server",
        "It was changed after you opened it. Replacing it overwrites that change, and this "
        "can't be undone.",
        {"Replace", "Keep Server Version"},
        0}},
      {"edited-files-not-sent",
       {"“report.txt” wasn’t sent to the server",
        "Its connection was removed, so changes to this copy are no longer sent. The copy stays "
        "in /home/user/.cache/Tarnwick/Copies/Opened/4F0C2A1E-9B7D-4C55-8E3A-6D1F0B2C7A90.",
        {"OK"}}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.picture);
    bool shown = false;
    whenModal([&](QWidget& modal) {
      shown = qobject_cast<QMessageBox*>(&modal) != nullptr;
      testing::saveSnapshots(modal, test.picture);
      presenter.closeAlert();
    });
    EXPECT_EQ(presenter.runAlert(test.alert), -1);
    EXPECT_TRUE(shown);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
  }
}

// Return answers an alert with the choice that destroys nothing; the destructive one takes a
// click of its own.
TEST_F(FileBrowserViewTest, ReturnAnswersWithTheSafeChoice) {
  struct Case {
    Alert alert;
    int answer;
  };
  std::vector<Case> cases{
      {{"Delete Reports?",
        "This deletes the folder and everything in it.",
        {"Delete", "Cancel"},
        0},
       1},
      {{"Replace a.txt?", "Renaming replaces it.", {"Replace", "Cancel"}, 0}, 1},
      {{"a.txt changed on the server", "", {"Replace", "Keep Server Version"}, 0}, 1},
      {{"Open “run.sh”?", "This file can run programs.", {"Open", "Cancel"}, 0}, 1},
      {{"Couldn't save a.txt to the server", "", {"OK"}}, 0},
  };
  QWidget window;
  window.show();
  QtFileBrowserDialogs presenter(&window);
  for (const auto& test : cases) {
    SCOPED_TRACE(test.alert.message);
    QString defaultText;
    whenModal([&](QWidget& modal) {
      if (auto* box = qobject_cast<QMessageBox*>(&modal); box && box->defaultButton())
        defaultText = box->defaultButton()->text();
      QTest::keyClick(&modal, Qt::Key_Return);
    });
    EXPECT_EQ(presenter.runAlert(test.alert), test.answer);
    EXPECT_EQ(defaultText.toStdString(), test.alert.buttons[test.answer]);
  }
  // The real question: Delete on a selected file, then Return, deletes nothing.
  BrowserDrive drive;
  writeTextFile(drive.at("a.txt"), "keep me");
  QPointer<QWidget> browser;
  auto* view = makeWindow(drive, browser);
  selectRow(*view->table(), "a.txt");
  focusRows(*view->table());
  whenModal([](QWidget& modal) { QTest::keyClick(&modal, Qt::Key_Return); });
  QTest::keyClick(view->table(), Qt::Key_Delete);
  ASSERT_TRUE(processEventsUntil([&] { return view->model().runningOperations() == 0; }));
  EXPECT_TRUE(drive.exists("a.txt"));
  delete browser.data();
}

// The keys of file managers: F2 renames (the name without its extension selected), Delete
// asks first, Backspace and Alt+Left go back, Shift+F10 and the Menu key open the selected
// row's menu.
TEST_F(FileBrowserViewTest, AnswersTheKeysOfFileManagers) {
  BrowserDrive drive;
  writeTextFile(drive.at("Reports/summary.final.pdf"), "pdf");
  writeTextFile(drive.at("Reports/.hidden"), "");
  auto view = makeView(drive);
  auto& model = view->model();
  auto& table = *view->table();
  view->show();
  ASSERT_TRUE(processEventsUntil([&] { return !model.loading(); }));
  selectRow(table, "Reports");
  focusRows(table);
  QTest::keyClick(&table, Qt::Key_Return);
  ASSERT_TRUE(processEventsUntil([&] { return model.path() == "Reports" && !model.loading(); }));

  struct Rename {
    const char* name;
    const char* selected;
  };
  for (auto [name, selected] :
       {Rename{"summary.final.pdf", "summary.final"}, Rename{".hidden", ".hidden"}}) {
    selectRow(table, name);
    focusRows(table);
    QTest::keyClick(&table, Qt::Key_F2);
    ASSERT_TRUE(view->nameSheet()) << name;
    auto* field = view->nameSheet()->findChild<QLineEdit*>("nameField");
    EXPECT_EQ(field->selectedText(), selected);
    QTest::keyClick(view->nameSheet(), Qt::Key_Escape);
    ASSERT_TRUE(processEventsUntil([&] { return !view->nameSheet(); }));
  }

  selectRow(table, "summary.final.pdf");
  focusRows(table);
  dialogs->defaultAnswer = 1;
  QTest::keyClick(&table, Qt::Key_Delete);
  auto alerts = dialogs->takeAlerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message, "Delete summary.final.pdf?");
  EXPECT_TRUE(drive.exists("Reports/summary.final.pdf"));

  for (auto keys : {QKeySequence(Qt::Key_Menu), QKeySequence(Qt::SHIFT | Qt::Key_F10)}) {
    SCOPED_TRACE(keys.toString().toStdString());
    selectRow(table, "summary.final.pdf");
    focusRows(table);
    QTest::keySequence(&table, keys);
    ASSERT_TRUE(view->shownMenu());
    EXPECT_EQ(view->shownMenu()->actions().at(0)->text(), "Open");
    view->shownMenu()->hide();
    ASSERT_TRUE(processEventsUntil([&] { return !view->shownMenu(); }));
  }

  for (auto keys : {QKeySequence(Qt::Key_Backspace), QKeySequence(Qt::ALT | Qt::Key_Left)}) {
    SCOPED_TRACE(keys.toString().toStdString());
    focusRows(table);
    QTest::keySequence(&table, keys);
    ASSERT_TRUE(processEventsUntil([&] { return model.path().empty() && !model.loading(); }));
    selectRow(table, "Reports");
    focusRows(table);
    QTest::keyClick(&table, Qt::Key_Return);
    ASSERT_TRUE(processEventsUntil([&] { return model.path() == "Reports" && !model.loading(); }));
  }
}

// A picture previews as the decoder renders it.
TEST_F(FileBrowserViewTest, PreviewsAPicture) {
  BrowserDrive drive;
  QImage picture(320, 200, QImage::Format_RGB32);
  picture.fill(QColor(40, 120, 200));
  QPainter painter(&picture);
  painter.fillRect(40, 40, 120, 80, QColor(250, 200, 40));
  painter.end();
  ASSERT_TRUE(picture.save(QString::fromStdString(drive.at("chart.png").string()), "PNG"));
  auto view = makeView(drive);
  view->show();
  ASSERT_TRUE(processEventsUntil([&] { return !view->model().loading(); }));

  QTest::mouseClick(view->table()->viewport(), Qt::LeftButton, {}, rowCenter(*view->table(), 0));
  ASSERT_TRUE(view->previewButton()->isEnabled());
  QTest::mouseClick(view->previewButton(), Qt::LeftButton);
  EXPECT_TRUE(view->statusLabel()->text() == "Opening chart.png…");
  ASSERT_TRUE(processEventsUntil([&] { return view->previewSheet() != nullptr; }));
  QLabel* shown = nullptr;
  for (auto* label : view->previewSheet()->findChildren<QLabel*>())
    if (!label->pixmap().isNull()) shown = label;
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->pixmap().size(), QSize(320, 200));
  expectUsable(*view->previewSheet(), "picture preview");
  testing::saveSnapshots(*view->previewSheet(), "file-browser-picture");
  auto* close = view->previewSheet()->findChild<QPushButton*>();
  ASSERT_TRUE(close);
  QTest::mouseClick(close, Qt::LeftButton);
  ASSERT_TRUE(processEventsUntil([&] { return !view->previewSheet(); }));
  EXPECT_FALSE(view->model().previewing());
}

// On a screen of 1280 by 800 at scale 2 the window and both kinds of preview fit whole: the
// sheet within the screen, its Close in reach, the picture or text scrolling inside it.
TEST_F(FileBrowserViewTest, PreviewsFitTheSmallScreen) {
  using testing::onSmallScreen;
  using testing::unfitOnScreen;
  if (!onSmallScreen()) GTEST_SKIP() << "runs on the small screen";
  BrowserDrive drive;
  QImage picture(1200, 900, QImage::Format_RGB32);
  picture.fill(QColor(40, 120, 200));
  ASSERT_TRUE(picture.save(QString::fromStdString(drive.at("a large chart.png").string()), "PNG"));
  writeTextFile(drive.at("b notes.txt"), "a line of notes\n");
  auto view = makeView(drive);
  view->resize(fitOnScreen(view.get(), {720, 480}));
  view->show();
  ASSERT_TRUE(processEventsUntil([&] { return !view->model().loading(); }));
  EXPECT_EQ(unfitOnScreen(*view), std::vector<std::string>{});
  for (int row : {0, 1}) {
    SCOPED_TRACE(row);
    QTest::mouseClick(view->table()->viewport(), Qt::LeftButton, {},
                      rowCenter(*view->table(), row));
    QTest::mouseClick(view->previewButton(), Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return view->previewSheet() != nullptr; }));
    auto* sheet = view->previewSheet();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(sheet, tarnwick::testing::qtPatience()));
    EXPECT_EQ(unfitOnScreen(*sheet), std::vector<std::string>{});
    testing::saveSnapshots(*sheet, "small-screen-file-browser-preview-" + std::to_string(row));
    QTest::mouseClick(sheet->findChild<QPushButton*>(), Qt::LeftButton);
    ASSERT_TRUE(processEventsUntil([&] { return !view->previewSheet(); }));
  }
}

// On the small screen the upload and download panels fit it whole, their buttons and their
// type picker on the screen as they open, in English, German and Japanese.
TEST_F(FileBrowserViewTest, FilePanelsFitTheSmallScreen) {
  if (!testing::onSmallScreen()) GTEST_SKIP() << "runs on the small screen";
  testing::useSourceTables();
  BrowserDrive drive;
  writeTextFile(drive.at("a.txt"), "a");
  auto view = makeView(drive, true);  // the desktop's panels
  view->resize(fitOnScreen(view.get(), {720, 480}));
  view->show();
  ASSERT_TRUE(processEventsUntil([&] { return !view->model().loading(); }));
  for (const std::string language : {"en", "de", "ja"}) {
    sharedDefaults().set("language", language);
    for (int panel = 0; panel < 3; ++panel) {
      SCOPED_TRACE(language + " panel " + std::to_string(panel));
      bool shown = false;
      whenModal([&](QWidget& modal) {
        shown = qobject_cast<QFileDialog*>(&modal) != nullptr;
        QApplication::processEvents();
        std::vector<QWidget*> controls;
        for (auto* button : modal.findChildren<QPushButton*>())
          if (button->isVisible()) controls.push_back(button);
        for (auto* picker : modal.findChildren<QComboBox*>())
          if (picker->isVisible()) controls.push_back(picker);
        for (auto* control : controls)
          EXPECT_EQ(testing::hiddenBeforeScrolling({control}), std::vector<std::string>{});
        EXPECT_EQ(testing::unfitOnScreen(modal), std::vector<std::string>{});
        testing::saveSnapshot(modal,
                              "small-screen-" + language + "-file-panel-" + std::to_string(panel));
        static_cast<QDialog&>(modal).reject();
      });
      if (panel < 2) {
        view->addButton()->menu()->actions().at(panel)->trigger();
      } else {
        auto menu = view->contextMenu("a.txt");
        for (auto* action : menu->actions())
          if (action->text() == qtext(localized("Download…"))) action->trigger();
      }
      EXPECT_TRUE(shown);
    }
  }
  sharedDefaults().remove("language");
  platform::Bundle::setMain(nullptr);
}

// The selected row reads on the selection's fill as painted, every cell of it, the name beside
// its symbol too, in the light and the dark palette: the desktop's accent is deepened where it
// is too light for the row's texts.
TEST_F(FileBrowserViewTest, TheSelectedRowReadsInBothPalettes) {
  BrowserDrive drive;
  writeTextFile(drive.at("notes.txt"), "notes\n");
  auto view = makeView(drive);
  view->resize(720, 480);
  view->show();
  ASSERT_TRUE(processEventsUntil([&] { return !view->model().loading(); }));
  auto* table = view->table();
  selectRow(*table, "notes.txt");
  const QPalette before = QApplication::palette();
  for (auto [name, palette] :
       {std::pair{"light", testing::lightPalette()}, std::pair{"dark", testing::darkPalette()}}) {
    SCOPED_TRACE(name);
    QApplication::setPalette(palette);
    QApplication::processEvents();
    QImage picture = table->viewport()->grab().toImage();
    for (int column = 0; column < 3; ++column) {
      QRect cell = table->visualRect(table->model()->index(0, column));
      // The text only: the name's symbol has colours of its own.
      if (column == 0) cell.setLeft(cell.left() + table->iconSize().width() + 8);
      EXPECT_GE(testing::paintedContrast(picture, cell.adjusted(2, 2, -2, -2)), 4.5) << column;
    }
  }
  QApplication::setPalette(before);
  QApplication::processEvents();
}

// The name sheet on the small screen, in English and German: for a new folder, and to rename
// a file whose name is longer than the screen is wide.
TEST_F(FileBrowserViewTest, NameSheetFitsTheSmallScreen) {
  if (!testing::onSmallScreen()) GTEST_SKIP() << "runs on the small screen";
  testing::useSourceTables();
  BrowserDrive drive;
  const std::string longName =
      "Minutes of the quarterly planning meeting with every department, the board and the "
      "auditors, final version approved.txt";
  // And one without a space to wrap at.
  const std::string longWord =
      "Minutes_of_the_quarterly_planning_meeting_with_every_department_the_board_and_the_"
      "auditors_final_version_approved_and_signed.txt";
  writeTextFile(drive.at(longName), "minutes\n");
  writeTextFile(drive.at(longWord), "minutes\n");
  auto view = makeView(drive);
  view->resize(fitOnScreen(view.get(), {720, 480}));
  view->show();
  auto& model = view->model();
  ASSERT_TRUE(processEventsUntil([&] { return !model.loading(); }));
  for (const std::string language : {"en", "de"}) {
    SCOPED_TRACE(language);
    sharedDefaults().set("language", language);
    for (auto name : {std::string(), longName, longWord}) {
      bool rename = !name.empty();
      SCOPED_TRACE(rename ? name : "new folder");
      if (rename)
        model.startRename(*model.entry(name));
      else
        model.startNewFolder();
      ASSERT_TRUE(processEventsUntil([&] { return view->nameSheet() != nullptr; }));
      auto* sheet = view->nameSheet();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet, tarnwick::testing::qtPatience()));
      QApplication::processEvents();
      EXPECT_EQ(testing::unfitOnScreen(*sheet), std::vector<std::string>{});
      EXPECT_EQ(testing::poorlyReadableTexts(*sheet), std::vector<std::string>{});
      testing::saveSnapshots(*sheet,
                             "small-screen-" + language + "-file-browser-" +
                                 (rename ? "rename-" + std::to_string(name.size()) : "new-folder"));
      QTest::keyClick(sheet, Qt::Key_Escape);
      ASSERT_TRUE(processEventsUntil([&] { return !view->nameSheet(); }));
    }
  }
  sharedDefaults().remove("language");
  platform::Bundle::setMain(nullptr);
}

// The window on the small screen in English and German: the status line's hint, longer than
// the window is wide in German, wraps instead of being cut.
TEST_F(FileBrowserViewTest, StatusLineFitsTheSmallScreen) {
  if (!testing::onSmallScreen()) GTEST_SKIP() << "runs on the small screen";
  testing::useSourceTables();
  BrowserDrive drive;
  writeTextFile(drive.at("notes.txt"), "notes\n");
  for (const std::string language : {"en", "de"}) {
    SCOPED_TRACE(language);
    sharedDefaults().set("language", language);
    auto view = makeView(drive);
    view->resize(fitOnScreen(view.get(), {720, 480}));
    view->show();
    ASSERT_TRUE(processEventsUntil([&] { return !view->model().loading(); }));
    EXPECT_EQ(testing::cutShortTexts<ElidedLabel>(*view), std::vector<std::string>{});
    EXPECT_EQ(testing::unfitOnScreen(*view), std::vector<std::string>{});
    testing::saveSnapshots(*view, "small-screen-" + language + "-file-browser");
  }
  sharedDefaults().remove("language");
  platform::Bundle::setMain(nullptr);
}

// The desktop's question box on the small screen, in English and German, about a file whose
// name has no space to wrap at.
TEST_F(FileBrowserViewTest, QuestionsFitTheSmallScreen) {
  if (!testing::onSmallScreen()) GTEST_SKIP() << "runs on the small screen";
  testing::useSourceTables();
  BrowserDrive drive;
  const std::string longWord =
      "Minutes_of_the_quarterly_planning_meeting_with_every_department_the_board_and_the_"
      "auditors_final_version_approved_and_signed.txt";
  writeTextFile(drive.at(longWord), "minutes\n");
  QPointer<QWidget> window;
  auto* view = makeWindow(drive, window);
  window->resize(fitOnScreen(window, {720, 480}));
  for (const std::string language : {"en", "de"}) {
    SCOPED_TRACE(language);
    sharedDefaults().set("language", language);
    bool checked = false;
    QTimer::singleShot(0, [&] {
      ASSERT_TRUE(processEventsUntil(
          [] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr; }));
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_TRUE(QTest::qWaitForWindowExposed(box, tarnwick::testing::qtPatience()));
      QApplication::processEvents();
      EXPECT_EQ(testing::unfitOnScreen(*box), std::vector<std::string>{});
      EXPECT_EQ(testing::poorlyReadableTexts(*box), std::vector<std::string>{});
      testing::saveSnapshots(*box, "small-screen-" + language + "-file-browser-delete");
      checked = true;
      box->reject();
    });
    view->model().confirmDelete(*view->model().entry(longWord));
    ASSERT_TRUE(
        processEventsUntil([&] { return checked && view->model().runningOperations() == 0; }));
  }
  EXPECT_TRUE(std::filesystem::exists(drive.at(longWord)));
  delete window;
  sharedDefaults().remove("language");
  platform::Bundle::setMain(nullptr);
}

}  // namespace
}  // namespace tarnwick
