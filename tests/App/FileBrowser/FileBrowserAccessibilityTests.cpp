// The file browser's table as assistive tools read it (AT-SPI on this desktop) while its rows
// come and go: new folder, rename, an upload that replaces a file, delete, a new order, another
// folder and back. Qt tells the accessibility layer about row changes only while accessibility
// is on, which takes the desktop's accessibility bus: the test runs the browser in a program of
// its own on a private X server and a private session bus that says a screen reader is on.

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAbstractItemModelTester>
#include <QAccessible>
#include <QApplication>
#include <QFileDialog>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QTableView>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "App/FileBrowser/FileBrowserTestSupport.h"
#include "App/FileBrowser/FileBrowserView.h"
#include "App/Widgets/QtMainQueue.h"
#include "App/Widgets/Sheet.h"
#include "Platform/Foundation/Process.h"
#include "Support/QtTestSupport.h"
#include "Support/TestEnvironment.h"

namespace tarnwick {
namespace {

using testing::BrowserDrive;
using testing::writeTextFile;

// Set in the program that shows the browser; names the file its failures go to.
constexpr const char* inWindowVariable = "TARNWICK_ACCESSIBLE_BROWSER_REPORT";

// What an assistive tool reads of the table: every child by its position, each row's cells
// through the table interface, the focused and the selected cells, and once more every
// interface it met before, by the id that names it on the accessibility bus.
class AccessibleReader {
 public:
  explicit AccessibleReader(QTableView& table) : table_(table) {}

  // The cells' texts row by row, as the table interface gives them.
  std::vector<QStringList> read() {
    ++reads_;
    std::vector<QStringList> rows;
    auto* table = QAccessible::queryAccessibleInterface(&table_);
    if (!table || !table->isValid()) return rows;
    for (int index = 0; index < table->childCount(); ++index) {
      auto* child = table->child(index);
      if (!child) continue;
      remember(child);
      look(*child);
      table->indexOfChild(child);
    }
    auto* cells = table->tableInterface();
    if (!cells) return rows;
    for (int row = 0; row < cells->rowCount(); ++row) {
      QStringList texts;
      for (int column = 0; column < cells->columnCount(); ++column) {
        auto* cell = cells->cellAt(row, column);
        if (!cell) {
          texts << "(no cell)";
          continue;
        }
        remember(cell);
        texts << cell->text(QAccessible::Name);
      }
      rows.push_back(texts);
    }
    if (auto* focus = table->focusChild()) look(*focus);
    for (auto* cell : cells->selectedCells())
      if (cell) look(*cell);
    for (auto id : met_)
      if (auto* earlier = QAccessible::accessibleInterface(id)) look(*earlier);
    return rows;
  }

  int reads() const { return reads_; }

 private:
  void remember(QAccessibleInterface* interface) { met_.insert(QAccessible::uniqueId(interface)); }

  // Everything a tool asks of one element.
  static void look(QAccessibleInterface& element) {
    if (!element.isValid()) return;
    element.text(QAccessible::Name);
    element.text(QAccessible::Description);
    element.role();
    element.state();
    element.rect();
    if (auto* parent = element.parent()) parent->indexOfChild(&element);
    if (auto* cell = element.tableCellInterface()) {
      cell->rowIndex();
      cell->columnIndex();
      cell->isSelected();
      if (auto* table = cell->table()) table->role();
    }
  }

  QTableView& table_;
  std::set<QAccessible::Id> met_;
  int reads_ = 0;
};

// The table's rows as its model gives them, each with its three texts.
std::vector<QStringList> shownRows(QTableView& table) {
  std::vector<QStringList> rows;
  auto* model = table.model();
  for (int row = 0; row < model->rowCount(); ++row) {
    QStringList texts;
    for (int column = 0; column < model->columnCount(); ++column)
      texts << model->index(row, column).data().toString();
    rows.push_back(texts);
  }
  return rows;
}

std::string describe(const std::vector<QStringList>& rows) {
  std::string text;
  for (const auto& row : rows) text += "[" + row.join(" | ").toStdString() + "] ";
  return text;
}

template <class Condition>
bool serveUntil(Condition done) {
  bool held = testing::pumpUntil(done);
  QApplication::processEvents();
  return held;
}

// The browser in a window, its rows changed through its own actions, read by a tool at every
// turn of the event loop and inside every announcement of a row change. After each change
// settles, the tool reads exactly the rows the table shows.
void driveTheTableWhileRowsChange() {
  ASSERT_TRUE(serveUntil([] { return QAccessible::isActive(); }))
      << "accessibility did not come on";
  QtMainQueue mainQueue;
  BrowserDrive drive;
  writeTextFile(drive.at("notes.txt"), "notes");
  writeTextFile(drive.at("report.pdf"), std::string(3000, 'r'));
  std::filesystem::create_directories(drive.at("Projects/2024"));
  writeTextFile(drive.at("Projects/plan.txt"), "plan");

  auto dialogs = std::make_shared<testing::ScriptedDialogs>();
  auto clock = std::make_shared<testing::GatedClock>();
  EditedFiles::Options watching;
  watching.clock = clock;
  watching.alerts = dialogs;
  auto edits = EditedFiles::create(watching);
  FileBrowserModel::Options options;
  options.daemon = drive.daemon;
  options.edits = edits;
  options.dialogs = dialogs;
  options.opener = std::make_shared<testing::RecordingOpener>();
  options.copies = drive.local("copies");
  options.downloads = drive.local("Downloads");
  {
    FileBrowserView view(drive.connection, options);
    view.resize(720, 480);
    view.show();
    auto& model = view.model();
    auto& table = *view.table();
    AccessibleReader reader(table);
    // Every change of the rows announced as the item model's rules want it, or the program ends.
    QAbstractItemModelTester rules(table.model(),
                                   QAbstractItemModelTester::FailureReportingMode::Fatal);

    // A tool reads at every turn of the loop, and inside each announcement of a change.
    QTimer everyTurn;
    QObject::connect(&everyTurn, &QTimer::timeout, [&] { reader.read(); });
    everyTurn.start(0);
    auto* rows = table.model();
    for (auto signal : {&QAbstractItemModel::modelAboutToBeReset, &QAbstractItemModel::modelReset})
      QObject::connect(rows, signal, [&] { reader.read(); });
    QObject::connect(rows, &QAbstractItemModel::rowsAboutToBeRemoved, [&] { reader.read(); });
    QObject::connect(rows, &QAbstractItemModel::rowsInserted, [&] { reader.read(); });
    QObject::connect(rows, &QAbstractItemModel::layoutChanged, [&] { reader.read(); });

    auto settled = [&](const char* step) {
      SCOPED_TRACE(step);
      ASSERT_TRUE(serveUntil([&] {
        return !model.loading() && model.runningOperations() == 0 &&
               !FileBrowserModel::workersRunning();
      }));
      auto read = reader.read();
      EXPECT_EQ(describe(read), describe(shownRows(table))) << step;
    };
    auto select = [&](const std::string& path) { model.setSelection(path); };

    settled("first listing");
    ASSERT_EQ(table.model()->rowCount(), 3);

    select("notes.txt");
    model.startNewFolder();
    model.setNewName("Inbox");
    model.commitNaming();
    settled("new folder");
    EXPECT_EQ(table.model()->rowCount(), 4);

    select("notes.txt");
    auto notes = model.entry("notes.txt");
    ASSERT_TRUE(notes);
    model.startRename(*notes);
    model.setNewName("minutes.txt");
    model.commitNaming();
    settled("rename");
    EXPECT_TRUE(drive.exists("minutes.txt"));

    // An upload that replaces a file, answered with Replace.
    writeTextFile(drive.local("report.pdf"), std::string(9000, 'n'));
    dialogs->answers = {0};
    select("report.pdf");
    model.confirmAndUpload({drive.local("report.pdf")});
    settled("upload over a file");
    EXPECT_EQ(std::filesystem::file_size(drive.at("report.pdf")), 9000u);

    writeTextFile(drive.local("big.bin"), std::string(6 << 20, 'b'));
    writeTextFile(drive.local("picture.png"), "not really a picture");
    model.confirmAndUpload({drive.local("big.bin"), drive.local("picture.png")});
    settled("two uploads");
    EXPECT_EQ(table.model()->rowCount(), 6);

    dialogs->answers = {0};
    select("Inbox");
    auto inbox = model.entry("Inbox");
    ASSERT_TRUE(inbox);
    model.confirmDelete(*inbox);
    settled("delete");
    EXPECT_EQ(table.model()->rowCount(), 5);

    model.setOrder({FileBrowserSort{FileBrowserSort::Key::size, false}});
    settled("another order");

    auto projects = model.entry("Projects");
    ASSERT_TRUE(projects);
    model.open(*projects);
    settled("into a folder");
    EXPECT_EQ(table.model()->rowCount(), 2);
    select("plan.txt");
    model.goUp();
    settled("back");

    std::filesystem::remove_all(drive.at("Projects"));
    std::filesystem::remove(drive.at("minutes.txt"));
    std::filesystem::remove(drive.at("report.pdf"));
    std::filesystem::remove(drive.at("big.bin"));
    std::filesystem::remove(drive.at("picture.png"));
    model.reload();
    settled("emptied from outside");
    EXPECT_EQ(table.model()->rowCount(), 0);

    writeTextFile(drive.at("again.txt"), "again");
    model.reload();
    settled("a row again");

    everyTurn.stop();
    EXPECT_GT(reader.reads(), 10);
  }
  ASSERT_TRUE(serveUntil([] { return !FileBrowserModel::workersRunning(); }));
}

// Walks every window's accessible tree as a desktop test robot looking for a control does:
// every child of every element, its name, role and state.
class TreeWalker {
 public:
  void walk() {
    ++walks_;
    for (auto* window : QApplication::topLevelWidgets())
      if (window->isVisible())
        if (auto* root = QAccessible::queryAccessibleInterface(window)) visit(*root, 0);
  }
  int walks() const { return walks_; }

 private:
  void visit(QAccessibleInterface& element, int depth) {
    if (!element.isValid() || depth > 12) return;
    element.text(QAccessible::Name);
    element.role();
    element.state();
    if (auto* cell = element.tableCellInterface()) cell->rowIndex();
    int count = std::min(element.childCount(), 300);
    for (int index = 0; index < count; ++index)
      if (auto* child = element.child(index)) visit(*child, depth + 1);
  }
  int walks_ = 0;
};

// Answers the modal windows that come up, one step for each in order.
class ModalAnswers {
 public:
  explicit ModalAnswers(std::vector<std::function<void(QWidget&)>> steps)
      : steps_(std::move(steps)) {
    current_ = this;
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      auto* modal = QApplication::activeModalWidget();
      if (!modal || !modal->isVisible() || modal == last_ || next_ >= steps_.size()) return;
      last_ = modal;
      steps_[next_++](*modal);
    });
    timer_.start(5);
  }
  ~ModalAnswers() { current_ = nullptr; }
  bool done() const { return next_ >= steps_.size(); }
  // Whether a question or a panel is expected now.
  static bool expecting() { return current_ && !current_->done(); }

 private:
  std::vector<std::function<void(QWidget&)>> steps_;
  std::size_t next_ = 0;
  QPointer<QWidget> last_;
  QTimer timer_;
  static inline ModalAnswers* current_ = nullptr;
};

QAbstractButton* buttonNamed(QWidget& window, const QString& text) {
  for (auto* button : window.findChildren<QAbstractButton*>())
    if (button->text().remove('&') == text) return button;
  return nullptr;
}

// The browser with the desktop's own questions and panels, driven as a person with a robot
// did: new folder, rename, an upload that meets the Replace question, a preview closed with
// Escape, the Delete question answered with Return; every window's tree walked at every turn.
void answerTheDesktopsQuestions() {
  ASSERT_TRUE(serveUntil([] { return QAccessible::isActive(); }))
      << "accessibility did not come on";
  QtMainQueue mainQueue;
  BrowserDrive drive;
  writeTextFile(drive.at("notes.txt"), "notes");
  writeTextFile(drive.at("report.pdf"), std::string(3000, 'r'));
  QImage picture(900, 700, QImage::Format_RGB32);
  picture.fill(QColor(40, 120, 200));
  ASSERT_TRUE(picture.save(QString::fromStdString(drive.at("chart.png").string()), "PNG"));
  writeTextFile(drive.local("report.pdf"), std::string(9000, 'n'));
  writeTextFile(drive.local("big.bin"), std::string(6 << 20, 'b'));

  auto clock = std::make_shared<testing::GatedClock>();
  EditedFiles::Options watching;
  watching.clock = clock;
  auto edits = EditedFiles::create(watching);
  FileBrowserModel::Options options;
  options.daemon = drive.daemon;
  options.edits = edits;
  options.opener = std::make_shared<testing::RecordingOpener>();
  options.copies = drive.local("copies");
  {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* view = new FileBrowserView(drive.connection, options);
    layout->addWidget(view);
    window.resize(720, 480);
    window.show();
    auto& model = view->model();
    auto& table = *view->table();
    QAbstractItemModelTester rules(table.model(),
                                   QAbstractItemModelTester::FailureReportingMode::Fatal);
    TreeWalker walker;
    // A question or panel nobody expects fails the test and is closed, rather than leaving the
    // test inside its event loop.
    QTimer unexpected;
    QObject::connect(&unexpected, &QTimer::timeout, [] {
      auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!modal || !modal->isVisible() || dynamic_cast<Sheet*>(modal) || ModalAnswers::expecting())
        return;
      auto* box = qobject_cast<QMessageBox*>(modal);
      ADD_FAILURE() << "unexpected: " << (box ? box->text() : modal->windowTitle()).toStdString();
      modal->reject();
    });
    unexpected.start(5);
    QTimer everyTurn;
    QObject::connect(&everyTurn, &QTimer::timeout, [&] { walker.walk(); });
    everyTurn.start(0);
    auto settled = [&](const char* step) {
      SCOPED_TRACE(step);
      ASSERT_TRUE(serveUntil([&] {
        return !model.loading() && model.runningOperations() == 0 &&
               !FileBrowserModel::workersRunning() && !QApplication::activeModalWidget();
      }));
    };
    settled("first listing");

    model.startNewFolder();
    ASSERT_TRUE(serveUntil([&] { return view->nameSheet() && view->nameSheet()->isVisible(); }));
    auto* field = view->nameSheet()->findChild<QLineEdit*>("nameField");
    ASSERT_TRUE(field);
    QTest::keyClicks(field, "Inbox");
    QTest::keyClick(field, Qt::Key_Return);
    settled("new folder");
    EXPECT_TRUE(std::filesystem::is_directory(drive.at("Inbox")));

    auto notes = model.entry("notes.txt");
    ASSERT_TRUE(notes);
    model.startRename(*notes);
    ASSERT_TRUE(serveUntil([&] { return view->nameSheet() && view->nameSheet()->isVisible(); }));
    field = view->nameSheet()->findChild<QLineEdit*>("nameField");
    ASSERT_TRUE(field);
    field->setText("minutes.txt");
    QTest::keyClick(field, Qt::Key_Return);
    settled("rename");
    EXPECT_TRUE(drive.exists("minutes.txt"));

    auto chooseFile = [&](const std::filesystem::path& file) {
      return [file](QWidget& panel) {
        auto* dialog = qobject_cast<QFileDialog*>(&panel);
        ASSERT_TRUE(dialog);
        dialog->setDirectory(QString::fromStdString(file.parent_path().string()));
        dialog->selectFile(QString::fromStdString(file.filename().string()));
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
      };
    };
    {
      ModalAnswers answers({chooseFile(drive.local("report.pdf")),
                            [](QWidget& question) { QTest::keyClick(&question, Qt::Key_Return); }});
      model.chooseAndUpload(false);
      settled("upload, Return on the Replace question");
      EXPECT_TRUE(answers.done());
      EXPECT_EQ(std::filesystem::file_size(drive.at("report.pdf")), 3000u);
    }
    {
      ModalAnswers answers({chooseFile(drive.local("report.pdf")), [](QWidget& question) {
                              if (auto* replace = buttonNamed(question, "Replace"))
                                replace->click();
                            }});
      model.chooseAndUpload(false);
      settled("upload over a file");
      EXPECT_EQ(std::filesystem::file_size(drive.at("report.pdf")), 9000u);
      EXPECT_TRUE(answers.done());
      EXPECT_EQ(std::filesystem::file_size(drive.at("report.pdf")), 9000u);
    }
    {
      ModalAnswers answers({chooseFile(drive.local("big.bin"))});
      model.chooseAndUpload(false);
      settled("a bigger upload");
      EXPECT_TRUE(drive.exists("big.bin"));
    }

    model.setSelection("chart.png");
    auto chart = model.entry("chart.png");
    ASSERT_TRUE(chart);
    model.quickLook(*chart);
    ASSERT_TRUE(
        serveUntil([&] { return view->previewSheet() && view->previewSheet()->isVisible(); }));
    QTest::keyClick(view->previewSheet(), Qt::Key_Escape);
    settled("preview closed with Escape");

    {
      ModalAnswers answers({[](QWidget& question) { QTest::keyClick(&question, Qt::Key_Return); }});
      model.setSelection("minutes.txt");
      auto minutes = model.entry("minutes.txt");
      ASSERT_TRUE(minutes);
      model.confirmDelete(*minutes);
      settled("Return on the Delete question");
      EXPECT_TRUE(answers.done());
      EXPECT_TRUE(drive.exists("minutes.txt"));
    }
    {
      ModalAnswers answers({[](QWidget& question) {
        if (auto* remove = buttonNamed(question, "Delete")) remove->click();
      }});
      auto inbox = model.entry("Inbox");
      ASSERT_TRUE(inbox);
      model.confirmDelete(*inbox);
      settled("delete");
      EXPECT_FALSE(drive.exists("Inbox"));
    }
    model.reload();
    settled("reload");
    everyTurn.stop();
    EXPECT_GT(walker.walks(), 10);
  }
  ASSERT_TRUE(serveUntil([] { return !FileBrowserModel::workersRunning(); }));
}

// Gives a program's failures to a file its parent reads.
class FailuresToFile : public ::testing::EmptyTestEventListener {
 public:
  explicit FailuresToFile(std::string path) : path_(std::move(path)) {}
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed()) return;
    std::ofstream(path_, std::ios::app)
        << result.file_name() << ":" << result.line_number() << ": " << result.summary() << "\n";
  }

 private:
  std::string path_;
};

// A private session bus (dbus-daemon) on which the desktop's accessibility bus service says
// that a screen reader is on; its accessibility bus is the session bus itself.
class PrivateAccessibilityBus {
 public:
  explicit PrivateAccessibilityBus(const std::filesystem::path& folder) {
    platform::Process::Configuration configuration;
    configuration.executable = "/usr/bin/dbus-daemon";
    configuration.arguments = {"--session", "--nofork", "--print-address=2",
                               "--address=unix:path=" + (folder / "bus").string()};
    configuration.environment = {"PATH=/usr/bin:/bin"};
    configuration.onStandardError = [this](std::string_view chunk) {
      std::lock_guard lock(mutex_);
      output_ += chunk;
      changed_.notify_all();
    };
    daemon_ = platform::Process::run(configuration);
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, testing::patience(),
                           [&] { return output_.find('\n') != std::string::npos; }))
      return;
    auto address = output_.substr(0, output_.find('\n'));
    lock.unlock();
    if (sd_bus_new(&server_) < 0 || sd_bus_set_address(server_, address.c_str()) < 0 ||
        sd_bus_set_bus_client(server_, 1) < 0 || sd_bus_start(server_) < 0 ||
        sd_bus_add_object_vtable(server_, nullptr, "/org/a11y/bus", "org.a11y.Bus", busVtable,
                                 this) < 0 ||
        sd_bus_add_object_vtable(server_, nullptr, "/org/a11y/bus", "org.a11y.Status", statusVtable,
                                 this) < 0 ||
        sd_bus_request_name(server_, "org.a11y.Bus", 0) < 0)
      return;
    address_ = address;
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested())
        if (sd_bus_process(server_, nullptr) == 0) sd_bus_wait(server_, 100'000);
    });
  }
  ~PrivateAccessibilityBus() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    sd_bus_flush_close_unref(server_);
    if (daemon_) {
      daemon_->terminate();
      daemon_->waitUntilExit();
    }
  }
  // Empty when the bus did not start.
  const std::string& address() const { return address_; }

 private:
  static int getAddress(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<PrivateAccessibilityBus*>(userdata);
    return sd_bus_reply_method_return(message, "s", self->address_.c_str());
  }
  static int on(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 1);
  }
  static constexpr sd_bus_vtable busVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetAddress", "", "s", getAddress, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};
  static constexpr sd_bus_vtable statusVtable[] = {
      SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("IsEnabled", "b", on, 0, 0),
      SD_BUS_PROPERTY("ScreenReaderEnabled", "b", on, 0, 0), SD_BUS_VTABLE_END};

  std::shared_ptr<platform::Process> daemon_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  std::string address_;
  sd_bus* server_ = nullptr;
  std::jthread thread_;
};

// A private X server; it tells its display number once it takes connections.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    platform::Process::Configuration configuration;
    configuration.executable = "/usr/bin/Xvfb";
    configuration.arguments = {"-displayfd", "2", "-nolisten",  "tcp",
                               "-screen",    "0", "1280x800x24"};
    configuration.environment = {"PATH=/usr/bin:/bin"};
    configuration.onStandardError = [this](std::string_view chunk) {
      std::lock_guard lock(mutex_);
      output_ += chunk;
      changed_.notify_all();
    };
    server_ = platform::Process::run(configuration);
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, testing::patience(), [&] {
      std::istringstream lines(output_);
      for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos &&
            lines.good()) {
          display_ = ":" + line;
          return true;
        }
      return !server_->isRunning();
    });
  }
  ~PrivateDisplay() {
    server_->terminate();
    server_->waitUntilExit();
  }
  // Empty when the server did not start.
  const std::string& display() const { return display_; }
  std::string output() {
    std::lock_guard lock(mutex_);
    return output_;
  }

 private:
  std::shared_ptr<platform::Process> server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  std::string display_;
};

// Runs `scenario` in a program of its own on a private desktop with accessibility on.
void runWithAccessibilityOn(void (*scenario)()) {
  if (const char* report = std::getenv(inWindowVariable)) {
    // The program with the window: accessibility on, through the desktop's own bridge.
    ::testing::UnitTest::GetInstance()->listeners().Append(new FailuresToFile(report));
    static int argc = 1;
    static char name[] = "tests";
    static char* argv[] = {name, nullptr};
    static auto* application = new QApplication(argc, argv);
    (void)application;
    scenario();
    return;
  }

  for (const char* program : {"/usr/bin/Xvfb", "/usr/bin/dbus-daemon"}) {
    if (std::filesystem::exists(program)) continue;
    if (std::getenv("CI")) FAIL() << program << " is missing";
    GTEST_SKIP() << program << " is not installed: no private desktop for this test";
  }
  testing::TemporaryDirectory folder;
  PrivateAccessibilityBus bus(folder.path());
  ASSERT_FALSE(bus.address().empty()) << "the private session bus did not start";
  PrivateDisplay display;
  ASSERT_FALSE(display.display().empty()) << "the X server did not start: " << display.output();

  auto report = folder.path() / "failures.txt";
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  platform::Process::Configuration configuration;
  configuration.executable = std::filesystem::read_symlink("/proc/self/exe");
  configuration.arguments = {"--gtest_filter=" + std::string(test->test_suite_name()) + "." +
                             test->name()};
  configuration.environment = {"PATH=/usr/bin:/bin", "QT_QPA_PLATFORM=xcb",
                               "DISPLAY=" + display.display(),
                               "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                               std::string(inWindowVariable) + "=" + report.string()};
  for (const char* passed : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                             testing::patienceVariable, "TARNWICK_ENGINE_START_TIMEOUT", "LANG"})
    if (const char* value = std::getenv(passed))
      configuration.environment.push_back(std::string(passed) + "=" + value);
  // The keyboard library of the X connection reads names with a length and no terminator,
  // which the strict string check of the address sanitizer takes for an overflow.
  for (auto& setting : configuration.environment)
    if (setting.starts_with("ASAN_OPTIONS=")) setting += ":strict_string_checks=0";
  std::mutex mutex;
  std::string errors;
  configuration.onStandardError = [&](std::string_view chunk) {
    std::lock_guard lock(mutex);
    errors += chunk;
  };
  auto program = platform::Process::run(configuration);
  program->waitUntilExit();
  std::string failures;
  if (std::ifstream in(report); in) failures.assign(std::istreambuf_iterator<char>(in), {});
  std::lock_guard lock(mutex);
  EXPECT_EQ(program->terminationStatus(), 0) << failures << errors;
  EXPECT_EQ(failures, "");
}

TEST(FileBrowserAccessibility, ToolsReadTheRowsTheTableShowsWhileRowsComeAndGo) {
  runWithAccessibilityOn(driveTheTableWhileRowsChange);
}

TEST(FileBrowserAccessibility, ToolsWalkEveryWindowWhileTheDesktopsQuestionsComeAndGo) {
  runWithAccessibilityOn(answerTheDesktopsQuestions);
}

}  // namespace
}  // namespace tarnwick
