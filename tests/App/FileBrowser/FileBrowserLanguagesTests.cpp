// The file browser in English and every other language: its questions, its sheets and its
// busy lines, and the question and status of a file edited from it, show no English text that
// the language's table translates, with the item's name filled in or not. Pictures of each
// language's window, name sheet and question.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "App/FileBrowser/FileBrowserTestSupport.h"
#include "App/FileBrowser/FileBrowserView.h"
#include "App/Widgets/QtMainQueue.h"
#include "Shared/Localization.h"
#include "Shared/SharedContainer.h"
#include "Support/LanguageChecks.h"
#include "Support/QtTestSupport.h"
#include "Support/ScreenChecks.h"
#include "Support/WindowSnapshot.h"

namespace tarnwick {
namespace {

using namespace testing;

// Serves Qt's events (and with them the main queue) until `done` holds, then what that posted.
template <class Condition>
bool serveUntil(Condition done) {
  bool held = pumpUntil(done);
  QApplication::processEvents();
  return held;
}

// Every text a widget tree shows: labels, buttons, the window's title.
std::vector<std::string> textsUnder(QWidget& root) {
  std::vector<std::string> texts{root.windowTitle().toStdString()};
  for (auto* widget : root.findChildren<QWidget*>()) {
    if (!widget->isVisibleTo(&root)) continue;
    if (auto text = shownText(*widget); !text.isEmpty()) texts.push_back(text.toStdString());
  }
  return texts;
}

void addAlert(std::vector<std::string>& texts, const Alert& alert) {
  texts.push_back(alert.message);
  texts.push_back(alert.informative);
  texts.insert(texts.end(), alert.buttons.begin(), alert.buttons.end());
}

class FileBrowserLanguages : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    qtApplication();
    useSourceTables();
    sharedDefaults().set("language", GetParam());
  }
  void TearDown() override {
    if (mainQueue) {
      EXPECT_TRUE(serveUntil([] { return !FileBrowserModel::workersRunning(); }));
      mainQueue.reset();
    }
    sharedDefaults().remove("language");
    platform::Bundle::setMain(nullptr);
  }

  // The texts of the browser's questions, sheets and busy lines in the chosen language, with
  // pictures of the window while it works and of the name sheet.
  std::vector<std::string> browserTexts(const std::string& language) {
    std::vector<std::string> shown;
    BrowserDrive drive;
    writeTextFile(drive.at("hello2.txt"), "hello");
    writeTextFile(drive.at("Reports/q1.txt"), "first quarter");
    auto dialogs = std::make_shared<ScriptedDialogs>();
    dialogs->defaultAnswer = 1;  // Cancel: nothing changes unless a step says otherwise
    EditedFiles::Options watching;
    watching.clock = std::make_shared<GatedClock>();
    watching.alerts = dialogs;
    FileBrowserModel::Options options;
    options.daemon = drive.daemon;
    options.edits = EditedFiles::create(watching);
    options.dialogs = dialogs;
    options.opener = std::make_shared<RecordingOpener>();
    options.copies = drive.local("copies");
    options.downloads = drive.local("Downloads");
    FileBrowserView view(drive.connection, options);
    view.resize(720, 480);
    view.show();
    auto& model = view.model();
    EXPECT_TRUE(serveUntil([&] { return !model.loading(); }));
    auto settled = [&] { EXPECT_TRUE(serveUntil([&] { return model.runningOperations() == 0; })); };
    auto file = *model.entry("hello2.txt");
    auto folder = *model.entry("Reports");

    // The questions, each declined: delete, replace on upload, replace on rename.
    model.confirmDelete(file);
    writeTextFile(drive.local("hello2.txt"), "mine");
    model.confirmAndUpload({drive.local("hello2.txt")});
    model.startRename(file);
    serveUntil([] { return true; });
    if (auto* sheet = view.nameSheet()) {
      saveSnapshot(*sheet, "language-" + language + "-file-browser-rename");
      auto texts = textsUnder(*sheet);
      shown.insert(shown.end(), texts.begin(), texts.end());
    } else {
      ADD_FAILURE() << "no name sheet";
    }
    shown.push_back(model.namingTitle());
    model.setNewName("Reports");
    model.commitNaming();
    settled();
    auto alerts = dialogs->takeAlerts();
    EXPECT_EQ(alerts.size(), 3u);
    for (const auto& alert : alerts) addAlert(shown, alert);

    // The busy lines, each read while its work runs.
    // The drawn line carries break marks where a long word may wrap; what a screen reader
    // says is the line itself.
    auto spokenLine = [&] {
      auto* accessible = QAccessible::queryAccessibleInterface(view.statusLabel());
      ASSERT_TRUE(accessible);
      auto spoken = accessible->text(QAccessible::Name);
      EXPECT_FALSE(spoken.contains(QChar(0x200B))) << spoken.toStdString();
      EXPECT_EQ(spoken.toStdString(), model.statusText());
    };
    spokenLine();
    auto busyLine = [&](const std::string& name) {
      spokenLine();
      shown.push_back(view.statusLabel()->text().toStdString());
      saveSnapshot(view, "language-" + language + "-file-browser-" + name);
      settled();
    };
    model.open(file);
    busyLine("opening");
    dialogs->destination = drive.local("Downloads/hello2.txt");
    model.download(file);
    busyLine("downloading");
    dialogs->answers = {0};
    model.confirmDelete(folder);
    busyLine("deleting");
    for (const auto& alert : dialogs->takeAlerts()) addAlert(shown, alert);
    return shown;
  }

  // The status line and the question of a file edited from the browser whose server copy
  // changed meanwhile. On the plain main queue, which the poll's helpers serve.
  std::vector<std::string> editedFileTexts() {
    std::vector<std::string> shown;
    BrowserDrive drive;
    auto clock = std::make_shared<GatedClock>();
    auto dialogs = std::make_shared<ScriptedDialogs>();
    dialogs->defaultAnswer = 1;  // Keep Server Version
    auto edits = EditedFiles::create({clock, dialogs});
    auto token = edits->subscribe([&] {
      if (auto line = edits->saving()) shown.push_back(*line);
    });
    writeTextFile(drive.at("report.txt"), "server 1");
    setModificationTime(drive.at("report.txt"), 1'709'287'200);
    auto copy = drive.local("copies/Opened/ABC/report.txt");
    std::filesystem::create_directories(copy.parent_path());
    drive.fs().download("report.txt", copy);
    edits->track(copy, drive.fs(), "report.txt", drive.fs().stat("report.txt")->modTime);
    writeTextFile(drive.at("report.txt"), "theirs");
    setModificationTime(drive.at("report.txt"), 1'709'287'230);
    writeTextFile(copy, "mine");
    setModificationTime(copy, 1'709'287'260);
    runPoll(*clock);
    runPoll(*clock);
    for (const auto& alert : dialogs->takeAlerts()) addAlert(shown, alert);
    platform::MainQueue::shared().drain();
    edits->unsubscribe(token);
    return shown;
  }

  std::unique_ptr<QtMainQueue> mainQueue;
};

// Runs `step` with the modal dialog once one is up, inside that dialog's event loop.
void whenModal(std::function<void(QWidget&)> step) {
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
}

TEST_P(FileBrowserLanguages, QuestionsSheetsAndBusyLinesShowTheLanguage) {
  const std::string language = GetParam();
  auto table = languageTable(language);
  auto shown = editedFileTexts();
  EXPECT_GE(shown.size(), 5u);  // the status line, then the question with its two buttons
  mainQueue = std::make_unique<QtMainQueue>();
  auto browser = browserTexts(language);
  shown.insert(shown.end(), browser.begin(), browser.end());
  EXPECT_EQ(englishTexts(shown, table), std::vector<std::string>{});

  // The desktop's own question box, as the user meets it.
  QWidget window;
  window.resize(720, 480);
  window.show();
  QtFileBrowserDialogs presenter(&window);
  std::vector<std::string> boxTexts;
  whenModal([&](QWidget& modal) {
    saveSnapshot(modal, "language-" + language + "-file-browser-delete");
    boxTexts = textsUnder(modal);
    EXPECT_EQ(cutShortTexts(modal), std::vector<std::string>{});
    QTest::keyClick(&modal, Qt::Key_Escape);
  });
  presenter.runAlert({localized("Delete %@?", "hello2.txt"),
                      localized("This deletes the file from the server. It can't be undone."),
                      {localized("Delete"), localized("Cancel")},
                      0});
  EXPECT_FALSE(boxTexts.empty());
  EXPECT_EQ(englishTexts(boxTexts, table), std::vector<std::string>{});
}

// The check itself: English texts with names filled in are found, translated ones are not.
TEST(FileBrowserLanguageCheck, FindsEnglishWithNamesFilledIn) {
  auto german = languageTable("de");
  EXPECT_EQ(englishTexts({"Delete hello2.txt?", "Saving a b.txt…", "x changed on the server",
                          "Rename notes", "Deleting Reports…", "Cancel"},
                         german)
                .size(),
            6u);
  EXPECT_EQ(englishTexts({"hello2.txt löschen?", "Delete", "Abbrechen", "12 KB"}, german),
            std::vector<std::string>{"Delete (English \"Delete\")"});
  EXPECT_TRUE(fillsEnglish("%2$@ of %1$@ copied", "3 of 10 copied"));
  EXPECT_FALSE(fillsEnglish("%2$@ of %1$@ copied", " of 10 copied"));
  EXPECT_FALSE(fillsEnglish("Delete %@?", "Delete ?"));
}

INSTANTIATE_TEST_SUITE_P(Languages, FileBrowserLanguages, ::testing::ValuesIn(everyLanguage()),
                         [](const auto& info) { return languageTestName(info.param); });

}  // namespace
}  // namespace tarnwick
