// What adding many connections costs, as an import of thousands of sites does: the real
// engine (rclone rcd) and the real drive registry, the main window on screen. Connections are
// added one after another through AppModel::addConnection (the import's last step, after the
// engine remote exists), each an alias remote of one local folder, so the network plays no
// part. Printed: the time of each add in windows of 100 at growing counts, the GUI thread's
// busy share meanwhile, then with every connection listed the time from a click on a row to
// its detail drawn. Goal: the cost of an add independent of how many exist, and a click well
// under 100 ms at 3,000 connections.
//
//   ./build-rel/bin/bench_import_many [connections]
#include <stdlib.h>

#include <QApplication>
#include <QListWidget>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "App/MainWindow/MainWindow.h"
#include "App/Model/AppModel.h"
#include "App/Widgets/QtMainQueue.h"
#include "BenchSupport.h"
#include "Platform/Desktop/Notifications.h"
#include "Platform/FileProvider/FileProviderContainerService.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/MainQueue.h"
#include "Shared/Connection.h"
#include "Shared/RcloneDaemon.h"
#include "Shared/SharedContainer.h"
#include "Support/QtTestSupport.h"

using namespace tarnwick;
using namespace tarnwick::testing;

namespace {

using bench::Clock;
using bench::seconds;

std::string idOf(int index) {
  char text[16];
  std::snprintf(text, sizeof text, "tk%010d", index + 1);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 3000;
  if (count < 1) count = 3000;

  // Everything this run writes goes into a folder of its own.
  auto root = std::filesystem::temp_directory_path() /
              ("tarnwick-bench-import-many-" + std::to_string(::getpid()));
  std::filesystem::create_directories(root / "home");
  std::filesystem::create_directories(root / "files");
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "home/.config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (root / "home/.local/share").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (root / "home/.cache").c_str(), 1);
  ::setenv("TARNWICK_CONTAINER", (root / "container").c_str(), 1);
  platform::createDirectories(root / "container");

  qtApplication();
  QtMainQueue mainQueue;
  auto notifications =
      std::make_shared<platform::DistributedNotificationCenter>(containerDirectory());
  platform::DistributedNotificationCenter::setDefaultCenter(notifications);
  platform::FileProviderService::setShared(std::make_shared<platform::FileProviderContainerService>(
      containerDirectory(), notifications));
  auto daemon = RcloneDaemon::create();
  AppModel::Options options;
  options.daemon = daemon;
  options.runStartUp = false;
  auto model = AppModel::create(std::move(options));
  std::atomic<bool> catalogue = false;
  std::thread([&] {
    model->loadCatalog();
    catalogue = true;
  }).detach();
  while (!catalogue) QApplication::processEvents(QEventLoop::AllEvents, 5);
  model->setOnboardingComplete(true);

  auto* window = new MainWindow(*model, {}, {});
  window->resize(880, 580);
  window->show();
  QApplication::processEvents();

  // The adds run on a worker, as the import's do; the GUI thread draws meanwhile.
  std::atomic<int> added = 0;
  std::atomic<bool> failed = false;
  std::vector<double> addSeconds(count);
  std::thread adder([&] {
    for (int i = 0; i < count; ++i) {
      auto id = idOf(i);
      try {
        daemon->call("config/create",
                     JSON{{"name", id},
                          {"type", "alias"},
                          {"parameters", {{"remote", (root / "files").string()}}},
                          {"opt", {{"nonInteractive", true}}}},
                     60);
        Connection connection;
        connection.id = id;
        connection.displayName = "Site " + std::to_string(i);
        connection.presetID = "sftp";
        connection.backend = "sftp";
        connection.createdAt = platform::Date{1'700'000'000.0 + i};
        connection.mounted = true;
        auto start = Clock::now();
        model->addConnection(connection);
        addSeconds[i] = seconds(Clock::now() - start);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "add %d failed: %s\n", i, error.what());
        failed = true;
        break;
      }
      ++added;
    }
  });

  // The GUI thread's busy time: each turn of its loop that had work to do.
  auto began = Clock::now();
  Clock::duration busy{};
  double longest = 0;
  while (added < count && !failed) {
    auto turn = Clock::now();
    QApplication::processEvents(QEventLoop::AllEvents, 5);
    auto spent = Clock::now() - turn;
    busy += spent;
    longest = std::max(longest, seconds(spent));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  adder.join();
  double total = seconds(Clock::now() - began);
  if (failed) return 1;

  std::printf(
      "%d connections added in %.1f s (%.1f per second); GUI thread busy %.0f %%, "
      "longest stretch %.3f s\n",
      count, total, count / total, 100 * seconds(busy) / total, longest);
  for (int from = 0; from < count; from = from < 100 ? 100 : from * 2) {
    int to = std::min(count, from + 100);
    std::vector<double> window100(addSeconds.begin() + from, addSeconds.begin() + to);
    std::printf("  adds %5d–%5d: median %7.2f ms\n", from + 1, to, bench::median(window100) * 1000);
  }
  {
    std::vector<double> last(addSeconds.end() - std::min(count, 100), addSeconds.end());
    std::printf("  last 100 adds : median %7.2f ms\n", bench::median(last) * 1000);
  }

  // Clicks on rows with every connection listed: until the detail shows the row clicked.
  auto* list = window->list();
  for (int i = 0; i < 5 && list->count() > 0; ++i) {
    QApplication::processEvents();
    int row = (i * 7919) % list->count();
    auto start = Clock::now();
    list->setCurrentRow(row);
    // The click's refresh is queued: two turns of the loop draw it.
    QApplication::processEvents();
    QApplication::processEvents();
    std::printf("  click on row %4d: %7.1f ms (%d rows listed)\n", row,
                seconds(Clock::now() - start) * 1000, list->count());
  }

  delete window;
  model.reset();
  daemon.reset();
  std::filesystem::remove_all(root);
  return 0;
}
