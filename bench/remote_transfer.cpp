// A 1 GiB file copied up and down through RemoteFS.upload/download (an engine job, polled,
// with a progress object and a transfer-log entry) against `rclone copyto` run as a process on
// the same files. Run from a Release build; prints the medians and their ratios.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Process.h"
#include "Shared/RcloneDaemon.h"
#include "Shared/RemoteFS.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using tarnwick::bench::Clock;
using tarnwick::bench::median;
using tarnwick::bench::seconds;

namespace {

double copyto(const std::filesystem::path& config, const std::string& from, const std::string& to) {
  platform::Process::Configuration configuration;
  configuration.executable = RcloneDaemon::rcloneExecutableURL();
  configuration.arguments = {"copyto", "--config", config.string(), from, to};
  configuration.environment = {"PATH=/nonexistent", "HOME=/tmp"};
  auto start = Clock::now();
  auto process = platform::Process::run(configuration);
  process->waitUntilExit();
  return seconds(Clock::now() - start);
}

}  // namespace

int main() {
  constexpr int rounds = 3;
  tarnwick::testing::IsolatedHome home;
  tarnwick::testing::TemporaryDirectory data;
  auto drive = data.path() / "drive";
  auto local = data.path() / "local";
  std::filesystem::create_directories(drive);
  std::filesystem::create_directories(local);
  tarnwick::bench::writeMebibytes(local / "big.bin", 1024);
  tarnwick::bench::writeMebibytes(drive / "big.bin", 1024);
  tarnwick::bench::writeAliasRemote(home.container(), "tk0123456789", drive);
  auto config = home.container() / "rclone.conf";

  RcloneDaemon::Options options;
  options.container = home.container();
  auto daemon = RcloneDaemon::create(options);
  RemoteFS fs{"tk0123456789", "", daemon};
  daemon->ensureStarted();

  // The copies are removed before each run: an identical destination would be skipped.
  auto clear = [&] {
    std::filesystem::remove(drive / "up.bin");
    std::filesystem::remove(local / "down.bin");
    ::sync();
  };
  constexpr std::int64_t size = std::int64_t(1) << 30;
  std::vector<double> uploads, downloads, upCopyto, downCopyto, upPlain, downPlain;
  // The same copy as one blocking request, with no job: what the engine itself takes.
  auto plainCopy = [&](const std::string& srcFs, const std::string& srcRemote,
                       const std::string& dstFs, const std::string& dstRemote) {
    auto start = Clock::now();
    daemon->call(
        "operations/copyfile",
        JSON{
            {"srcFs", srcFs}, {"srcRemote", srcRemote}, {"dstFs", dstFs}, {"dstRemote", dstRemote}},
        3600);
    return seconds(Clock::now() - start);
  };
  for (int round = 0; round < rounds; ++round) {
    clear();
    auto progress = platform::Progress::make(size);
    auto start = Clock::now();
    fs.upload(local / "big.bin", "up.bin", progress);
    uploads.push_back(seconds(Clock::now() - start));
    start = Clock::now();
    fs.download("big.bin", local / "down.bin", platform::Progress::make(size));
    downloads.push_back(seconds(Clock::now() - start));
    if (progress->completedUnitCount() != size && round == 0)
      std::fprintf(stderr, "note: progress ended at %lld of %lld (last poll before the end)\n",
                   (long long)progress->completedUnitCount(), (long long)size);

    clear();
    upPlain.push_back(plainCopy("/", (local / "big.bin").string(), fs.fsString(""), "up.bin"));
    downPlain.push_back(plainCopy(fs.fsString(""), "big.bin", "/", (local / "down.bin").string()));

    clear();
    upCopyto.push_back(copyto(config, (local / "big.bin").string(), "tk0123456789:up.bin"));
    downCopyto.push_back(copyto(config, "tk0123456789:big.bin", (local / "down.bin").string()));
  }
  clear();

  double up = median(uploads), upBare = median(upCopyto);
  double down = median(downloads), downBare = median(downCopyto);
  std::printf("1 GiB file, local backend, %d rounds (median)\n", rounds);
  std::printf("  upload:   RemoteFS %7.2f s, rclone copyto %7.2f s, ratio %.3f (goal <= 1.1)\n", up,
              upBare, up / upBare);
  std::printf("  download: RemoteFS %7.2f s, rclone copyto %7.2f s, ratio %.3f (goal <= 1.1)\n",
              down, downBare, down / downBare);
  std::printf("  the same copy as one request without a job: upload %.2f s, download %.2f s\n",
              median(upPlain), median(downPlain));
  std::printf("  (a job's end is seen at the next poll, at most 500 ms after it ends)\n");
  return 0;
}
