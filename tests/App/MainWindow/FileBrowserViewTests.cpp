#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>
#include <QToolButton>

#include "App/MainWindow/FileBrowserTestSupport.h"
#include "App/MainWindow/FileBrowserView.h"
#include "App/MenuBar/QtMainQueue.h"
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

// Serves Qt's events (and with them the main queue) until `done` holds.
template <class Condition>
bool processEventsUntil(Condition done) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > 60000) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  QApplication::processEvents();
  return true;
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

  std::unique_ptr<FileBrowserView> makeView(BrowserDrive& drive) {
    EditedFiles::Options watching;
    watching.clock = clock;
    watching.alerts = dialogs;
    edits = EditedFiles::create(watching);
    FileBrowserModel::Options options;
    options.daemon = drive.daemon;
    options.edits = edits;
    options.dialogs = dialogs;
    options.opener = opener;
    options.copies = drive.local("copies");
    options.downloads = drive.local("Downloads");
    auto view = std::make_unique<FileBrowserView>(drive.connection, options);
    view->resize(720, 480);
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
  EXPECT_TRUE(QTest::qWaitForWindowActive(view->nameSheet()));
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

}  // namespace
}  // namespace tarnwick
