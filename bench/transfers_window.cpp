// The transfers window's cost: with 1,000 transfers listed (ten programs' files of 100 each,
// a tenth of them running), one re-read of every transfer file and the redraw of the window,
// as it happens once a second while the window is open. Reported as the main thread's CPU
// time per re-read and as the share of one core that a re-read each second takes.
//
//   ./build-bench/bin/bench_transfers_window
#include <time.h>

#include <QApplication>
#include <QListView>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "App/Transfers/TransfersView.h"
#include "App/Transfers/TransfersViewModel.h"
#include "BenchSupport.h"
#include "Platform/Foundation/Files.h"
#include "Shared/TransferLog.h"
#include "Support/QtTestSupport.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;

namespace {

constexpr int programs = 10;
constexpr int perProgram = 100;  // what each program's log keeps
constexpr int rounds = 200;

double threadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// One program's file as that program writes it, its running transfers `step` seconds on.
void writeProgram(const std::filesystem::path& folder, int program, int step) {
  std::vector<Transfer> transfers;
  double now = platform::Date::now().secondsSince1970;
  for (int index = 0; index < perProgram; ++index) {
    Transfer transfer;
    transfer.id = "p" + std::to_string(program) + "-" + std::to_string(index);
    transfer.name = "Holiday photo " + std::to_string(index) + " from the archive.jpg";
    transfer.connection = "Drive " + std::to_string(program);
    transfer.isUpload = index % 2 == 0;
    transfer.total = 50'000'000 + index * 1000;
    transfer.started = platform::Date{now - 3600 + program * 300 + index};
    if (index % 10 == 0) {
      transfer.state = Transfer::State::running;
      transfer.bytes = std::min<std::int64_t>(transfer.total, 100'000LL * (step + index));
      transfer.speed = 2'500'000 + step;
      transfer.moved = platform::Date{now};
    } else if (index % 20 == 1) {
      transfer.state = Transfer::State::failed;
      transfer.error = "The server refused the file.";
    } else {
      transfer.state = Transfer::State::finished;
      transfer.bytes = transfer.total;
    }
    transfers.push_back(std::move(transfer));
  }
  std::reverse(transfers.begin(), transfers.end());  // files keep the oldest first
  platform::writeFileAtomically(folder / ("program-" + std::to_string(program) + ".json"),
                                Transfer::encodeList(transfers), 0600);
}

struct Figures {
  double median = 0;
  double mean = 0;
};

// `change` runs before each re-read, outside the measured time: it is what the other
// programs do.
Figures measure(TransfersView& view, const std::function<void(int)>& change) {
  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    change(round);
    double start = threadSeconds();
    view.viewModel().reload();
    view.list()->viewport()->repaint();
    QApplication::processEvents();
    times.push_back(threadSeconds() - start);
  }
  Figures figures;
  figures.median = bench::median(times);
  for (double time : times) figures.mean += time / rounds;
  return figures;
}

void report(const char* what, const Figures& figures) {
  std::printf(
      "%-46s median %6.2f ms  mean %6.2f ms  = %5.2f %% of one core at one re-read a second\n",
      what, figures.median * 1000, figures.mean * 1000, figures.mean * 100);
}

}  // namespace

int main() {
  testing::IsolatedHome home;
  testing::qtApplication();
  auto folder = TransferLog::folder();
  for (int program = 0; program < programs; ++program) writeProgram(folder, program, 0);

  TransfersView view;
  view.resize(520, 360);
  view.setAttribute(Qt::WA_DontShowOnScreen);
  view.show();
  QApplication::processEvents();
  std::printf("%zu transfers listed, %d of them running\n", view.viewModel().rows().size(),
              programs * perProgram / 10);

  report("nothing moved", measure(view, [](int) {}));
  report("one program's transfers moved",
         measure(view, [&](int round) { writeProgram(folder, round % programs, round + 1); }));
  report("every program's transfers moved", measure(view, [&](int round) {
           for (int program = 0; program < programs; ++program)
             writeProgram(folder, program, rounds + round + 1);
         }));
  view.hide();
  return 0;
}
