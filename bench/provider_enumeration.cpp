// A folder of 100,000 files handed to the system through the folder enumerator (listing,
// item index, items, pages) against RemoteFS.list of the same folder. Run from a Release
// build; prints the medians and their ratio. The first enumeration, which gives every file
// its identifier, is shown apart.
#include <sys/resource.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "FileProvider/FileProviderEnumerator.h"
#include "Platform/Foundation/Files.h"
#include "Shared/RcloneDaemon.h"
#include "Shared/RemoteFS.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using tarnwick::bench::Clock;
using tarnwick::bench::median;
using tarnwick::bench::seconds;

namespace {

// Counts what it is handed, like a system that takes the pages and lets them go.
class CountingObserver : public platform::FileProviderEnumerationObserver {
 public:
  void didEnumerateItems(std::vector<platform::FileProviderItemPointer> items) override {
    count_ += items.size();
  }
  void finishEnumeratingUpToPage(std::optional<platform::FileProviderPage>) override { finish(); }
  void finishEnumeratingWithError(std::exception_ptr) override {
    failed_ = true;
    finish();
  }
  size_t wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return finished_; });
    return failed_ ? 0 : count_;
  }

 private:
  void finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }
  size_t count_ = 0;
  bool failed_ = false;
  bool finished_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
};

size_t enumerate(FileProviderEnumerator& enumerator) {
  auto observer = std::make_shared<CountingObserver>();
  enumerator.enumerateItems(observer, platform::fileProviderInitialPageSortedByName());
  return observer->wait();
}

}  // namespace

int main() {
  constexpr int files = 100'000;
  constexpr int rounds = 5;
  tarnwick::testing::IsolatedHome home;
  tarnwick::testing::TemporaryDirectory data;
  tarnwick::bench::makeEmptyFiles(data.path() / "many", files);
  tarnwick::bench::writeAliasRemote(home.container(), "tk0123456789", data.path());

  RcloneDaemon::Options options;
  options.container = home.container();
  auto daemon = RcloneDaemon::create(options);
  Connection connection;
  connection.id = "tk0123456789";
  connection.displayName = "Bench";
  connection.backend = "local";
  auto context =
      std::make_shared<ProviderContext>(connection, ProviderContext::Options{daemon, {}});
  FileProviderEnumerator enumerator(std::string("many"), context);

  // Warm the engine's and the kernel's caches before timing.
  if (context->fs.list("many").size() != size_t(files)) return 1;
  auto start = Clock::now();
  if (enumerate(enumerator) != size_t(files)) return 1;
  double first = seconds(Clock::now() - start);

  std::vector<double> viaEnumerator, viaList;
  for (int round = 0; round < rounds; ++round) {
    start = Clock::now();
    auto entries = context->fs.list("many");
    viaList.push_back(seconds(Clock::now() - start));
    start = Clock::now();
    if (enumerate(enumerator) != size_t(files)) return 1;
    viaEnumerator.push_back(seconds(Clock::now() - start));
  }

  double listing = median(viaList), enumeration = median(viaEnumerator);
  std::printf("folder of %d files, %d rounds (median)\n", files, rounds);
  std::printf("  RemoteFS.list:                       %8.1f ms\n", listing * 1e3);
  std::printf("  enumerateItems (known identifiers):  %8.1f ms\n", enumeration * 1e3);
  std::printf("  ratio:                               %8.3f (goal: at most 1.5)\n",
              enumeration / listing);
  std::printf("  first enumerateItems (new identifiers): %.1f ms, ratio %.3f\n", first * 1e3,
              first / listing);
  return 0;
}
