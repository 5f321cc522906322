// What the import sheet costs with long lists: FileZilla site manager files of 1,000, 3,000 and
// 10,000 sites, and an rclone configuration file of 4 MiB of small sections (the readers' size
// limit; about 120,000 candidates). For each, on the GUI thread: the time from opening the
// sheet to the list drawn, the reading alone (on a thread of its own), the GUI thread's time
// from the reading's end to the list drawn, and the longest the GUI thread was busy at a
// stretch meanwhile (what the user feels as a freeze); then, with the list shown, one switch turned
// off, one character typed into a password, a jump to the end of the list and a type-ahead search,
// each until drawn. Goal: 10,000 sites usable within a second of their reading, and no step that
// freezes.
//
//   ./build-rel/bin/bench_import_sheet
#include <time.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QScrollBar>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "App/Import/ImportTestSupport.h"
#include "App/Import/ImportView.h"
#include "App/Widgets/QtMainQueue.h"
#include "BenchSupport.h"
#include "Support/QtTestSupport.h"

using namespace tarnwick;
using namespace tarnwick::testing;

namespace {

using Kind = ImportSource::Kind;
using bench::Clock;
using bench::seconds;

std::string siteManagerOf(int sites) {
  std::string servers;
  for (int i = 0; i < sites; ++i)
    servers += "<Server><Host>files" + std::to_string(i) +
               ".example.com</Host><Port>22</Port><Protocol>1</Protocol><Logontype>1</Logontype>"
               "<User>u</User><Name>Site " +
               std::to_string(i) + "</Name><RemoteDir>1 0 4 home 3 ann</RemoteDir></Server>\n";
  return siteManager(servers);
}

std::string fullRcloneConfig() {
  std::string text;
  for (int i = 0;; ++i) {
    std::string section = "[r" + std::to_string(i) + "]\ntype = sftp\nhost = h\n\n";
    if (text.size() + section.size() > ImportSource::maximumFileSize) break;
    text += section;
  }
  return text;
}

// The fixture of the import's tests, outside a test.
class Sheet : public ImportTest {
 public:
  void TestBody() override {}
  void begin() { SetUp(); }
  void end() { TearDown(); }
  using ImportTest::modelWithCatalogue;
  using ImportTest::places;
  using ImportTest::scriptedEngine;
  using ImportTest::sourceFile;
};

// The GUI thread's own time: what it costs, however busy the machine is with other work.
double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Runs `step`, then the events it set off and a redraw, and gives the GUI thread's time for
// it all.
double timed(QWidget& view, const std::function<void()>& step) {
  double start = threadSeconds();
  step();
  QApplication::processEvents();
  view.repaint();
  return threadSeconds() - start;
}

void measure(const char* what, Kind kind, const std::string& text) {
  IsolatedHome home;
  Sheet sheet;
  sheet.begin();
  auto engine = sheet.scriptedEngine();
  auto model = sheet.modelWithCatalogue(*engine);
  auto file = sheet.sourceFile(kind, text);
  // The sheet reads the source's file where the user's configuration folder is.
  ScopedEnvironment config("XDG_CONFIG_HOME", sheet.places.config.string());
  auto readStart = Clock::now();
  auto count = ImportSource(kind).read(file).size();
  double reading = seconds(Clock::now() - readStart);

  {
    QtMainQueue queue;
    auto source = std::make_shared<const ImportSource>(kind);
    auto start = Clock::now();
    double longest = 0;
    ImportView view(*model, source, [] {});
    view.setAttribute(Qt::WA_DontShowOnScreen);
    view.show();
    double last = 0;
    while (!view.viewModel().chosen() || view.viewModel().reading()) {
      double slice = threadSeconds();
      QApplication::processEvents(QEventLoop::AllEvents, 5);
      last = threadSeconds() - slice;
      longest = std::max(longest, last);
    }
    // The list takes the reading and is laid out and drawn: the GUI thread's part.
    double drawing = threadSeconds();
    view.repaint();
    double taking = last + threadSeconds() - drawing;
    longest = std::max(longest, taking);
    double shown = seconds(Clock::now() - start);
    if (view.viewModel().candidates().size() != count) std::abort();

    // As a click on the first row's switch and a key typed into its field set them.
    auto* list = view.findChild<QAbstractScrollArea*>("ImportCandidateList");
    auto* items = qobject_cast<QAbstractItemView*>(list);
    const auto& first = view.viewModel().candidates().front();
    double toggle = timed(view, [&] {
      if (items)
        items->model()->setData(items->model()->index(0, 0), Qt::Unchecked, Qt::CheckStateRole);
      else
        view.viewModel().setSelected(first.id, false);
    });
    double typed = timed(view, [&] {
      if (items)
        items->model()->setData(items->model()->index(0, 0), "x", Qt::EditRole);
      else
        view.viewModel().setSecret(first.id, "x");
    });
    double toEnd = timed(
        view, [&] { list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum()); });
    // What an import's outcome costs: every row's height is worked out again.
    double layout = 0;
    if (items) layout = timed(view, [&] { items->doItemsLayout(); });
    double search = 0;
    if (items) {
      auto last = view.viewModel().candidates().back().name;
      search = timed(view, [&] { items->keyboardSearch(QString::fromStdString(last)); });
    }
    std::printf(
        "%-24s %7zu rows  shown %7.3f s (reading %6.3f s, list %6.3f s)  longest stall %6.3f s  "
        "switch %6.1f ms  type %6.1f ms  end %6.1f ms  search %6.1f ms  relayout %6.1f ms\n",
        what, count, shown, reading, taking, longest, toggle * 1000, typed * 1000, toEnd * 1000,
        search * 1000, layout * 1000);
    view.hide();
    QApplication::processEvents();
  }
  sheet.end();
}

}  // namespace

int main(int argc, char** argv) {
  qtApplication();
  // Sizes to measure may be given (site counts; 0 for the full rclone file).
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {1000, 3000, 10000, 0};
  for (int size : sizes) {
    if (size == 0)
      measure("rclone.conf, 4 MiB", Kind::rclone, fullRcloneConfig());
    else
      measure(("sitemanager.xml, " + std::to_string(size)).c_str(), Kind::fileZilla,
              siteManagerOf(size));
  }
  return 0;
}
