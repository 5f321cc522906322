// The whole-drive sweep of a drive of 100,000 items (100 folders of 999 files): the recursive
// listing and applySweep, first on an empty index (everything new), then with nothing
// changed, then with every file changed. Run from a Release build; prints the times and how
// much the peak memory grew.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "BenchSupport.h"
#include "FileProvider/ProviderContext.h"
#include "Platform/Foundation/Files.h"
#include "Shared/RcloneDaemon.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using tarnwick::bench::Clock;
using tarnwick::bench::seconds;

namespace {

long peakKilobytes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

// The number of folders may be given (100 by default), to compare drives of other sizes.
int main(int argc, char** argv) {
  const int folders = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  constexpr int filesPerFolder = 999;
  const int items = folders * (filesPerFolder + 1);
  tarnwick::testing::IsolatedHome home;
  tarnwick::testing::TemporaryDirectory data;
  for (int f = 0; f < folders; ++f)
    tarnwick::bench::makeEmptyFiles(data.path() / ("folder-" + std::to_string(f)), filesPerFolder);
  tarnwick::bench::writeAliasRemote(home.container(), "tk0123456789", data.path());

  RcloneDaemon::Options options;
  options.container = home.container();
  auto daemon = RcloneDaemon::create(options);
  Connection connection;
  connection.id = "tk0123456789";
  connection.displayName = "Bench";
  connection.backend = "s3";
  ProviderContext context(connection, ProviderContext::Options{daemon, {}});

  // Warm the engine and the kernel's caches.
  auto start = Clock::now();
  if (context.fs.listRecursive().size() != size_t(items)) return 1;
  double listingOnly = seconds(Clock::now() - start);

  auto sweep = [&](const char* what) {
    long before = peakKilobytes();
    auto start = Clock::now();
    auto known = context.knownItems();
    auto listing = context.fs.listRecursive();
    auto listed = Clock::now();
    auto found = context.applySweep(listing, known, 0, platform::Date::now());
    auto end = Clock::now();
    long after = peakKilobytes();
    std::printf(
        "  %-28s listing %6.0f ms, applySweep %6.0f ms, %6zu changed, %zu gone, peak +%.1f MB\n",
        what, seconds(listed - start) * 1e3, seconds(end - listed) * 1e3, found.updated.size(),
        found.deleted.size(), double(after - before) / 1024);
  };
  std::printf("whole-drive sweep of %d items (recursive listing alone: %.0f ms)\n", items,
              listingOnly * 1e3);
  long base = peakKilobytes();
  sweep("first (empty index):");
  sweep("second (nothing changed):");
  for (int f = 0; f < folders; ++f)
    for (int i = 0; i < filesPerFolder; ++i)
      std::ofstream(data.path() / ("folder-" + std::to_string(f)) /
                    ("file-" + std::to_string(i) + ".txt"))
          << "x";
  sweep("third (every file changed):");
  std::printf("  peak memory of the process: %.1f MB\n", double(peakKilobytes()) / 1024);
  std::printf("  peak memory over the start: %.1f MB (%.0f bytes per item)\n",
              double(peakKilobytes() - base) / 1024, double(peakKilobytes() - base) * 1024 / items);
  return 0;
}
