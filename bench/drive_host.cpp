// The drive host against `rclone mount` (same engine, same `local`-backed remote,
// --vfs-cache-mode full), in one run: `ls -l` of a 10,000-file folder (first and second
// time), 10,000 stat calls over the listed folder, a sequential read of a large file (cold
// and warm, the warm one the median of five reads and also against the same reads from the
// local disk), and writing a
// large file until it is on the remote. Run from a Release build as root (FUSE mounts);
// BENCH_FILE_MIB sets the file size (default 1024).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "DriveHost/DriveHost.h"
#include "FileProvider/FileProviderExtension.h"
#include "Platform/FileProviderContainerService.h"
#include "Platform/Notifications.h"
#include "Platform/Process.h"
#include "Shared/RcloneDaemon.h"
#include "Shared/SharedContainer.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using tarnwick::bench::Clock;
using tarnwick::bench::seconds;
namespace fs = std::filesystem;

namespace {

size_t fileMiB() {
  const char* value = std::getenv("BENCH_FILE_MIB");
  return value ? std::strtoul(value, nullptr, 10) : 1024;
}

double readAll(const fs::path& path) {
  auto start = Clock::now();
  std::vector<char> buffer(1 << 20);
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) std::exit(2);
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
  ::close(fd);
  return seconds(Clock::now() - start);
}

// The middle of five reads of a file already read once: single warm reads vary with what
// else the machine does.
double readWarm(const fs::path& path) {
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) times.push_back(readAll(path));
  return tarnwick::bench::median(times);
}

// What `ls -l` does: read the folder, then lstat every entry.
double listLong(const fs::path& folder) {
  auto start = Clock::now();
  DIR* dir = ::opendir(folder.c_str());
  std::vector<std::string> names;
  while (auto* entry = ::readdir(dir)) names.push_back(entry->d_name);
  ::closedir(dir);
  struct stat info {};
  for (const auto& name : names) ::lstat((folder / name).c_str(), &info);
  return seconds(Clock::now() - start);
}

double statAll(const fs::path& folder, int count) {
  auto start = Clock::now();
  struct stat info {};
  for (int i = 0; i < count; ++i)
    ::stat((folder / ("file-" + std::to_string(i) + ".txt")).c_str(), &info);
  return seconds(Clock::now() - start);
}

bool isMountRoot(const fs::path& path) {
  struct stat self {
  }, parent{};
  return ::stat(path.c_str(), &self) == 0 && ::stat(path.parent_path().c_str(), &parent) == 0 &&
         self.st_dev != parent.st_dev;
}

struct Figures {
  double listFirst, listSecond, stats, readCold, readWarm, write;
};

Figures measure(const fs::path& mount, const fs::path& remote, bool waitForRemote) {
  Figures f{};
  f.listFirst = listLong(mount / "many");
  f.listSecond = listLong(mount / "many");
  f.stats = statAll(mount / "many", 10'000);
  f.readCold = readAll(mount / "big.bin");
  f.readWarm = readWarm(mount / "big.bin");
  auto start = Clock::now();
  tarnwick::bench::writeMebibytes(mount / "written.bin", fileMiB());
  if (waitForRemote) {
    // rclone mount uploads after close; the time ends when the remote holds the whole file
    // and the engine has no upload left.
    auto expected = static_cast<uintmax_t>(fileMiB()) << 20;
    std::error_code error;
    while (fs::file_size(remote / "written.bin", error) != expected || error ||
           fs::exists(remote / "written.bin.partial", error))
      ::usleep(10'000);
  }
  f.write = seconds(Clock::now() - start);
  return f;
}

}  // namespace

int main() {
  testing::TemporaryDirectory root;
  testing::ScopedEnvironment container("TARNWICK_CONTAINER", (root.path() / "container").string());
  auto remote = root.path() / "remote";
  fs::create_directories(remote / "many");
  for (int i = 0; i < 10'000; ++i)
    std::ofstream(remote / "many" / ("file-" + std::to_string(i) + ".txt")) << i;
  tarnwick::bench::writeMebibytes(remote / "big.bin", fileMiB());
  readAll(remote / "big.bin");
  double local = readWarm(remote / "big.bin");

  tarnwick::bench::writeAliasRemote(containerDirectory(), "bench", remote);
  auto config = containerDirectory() / "rclone.conf";

  // The drive host.
  Figures host{};
  {
    auto notifications =
        std::make_shared<platform::DistributedNotificationCenter>(containerDirectory());
    auto service = std::make_shared<platform::FileProviderContainerService>(containerDirectory(),
                                                                            notifications);
    platform::FileProviderService::setShared(service);
    service->addDomain(platform::FileProviderDomain("bench", "Bench"));
    DriveHost::Options options;
    options.container = containerDirectory();
    options.service = service;
    options.factory = FileProviderExtension::factory();
    options.drivesFolder = root.path() / "drives";
    DriveHost driveHost(options);
    driveHost.followRegistry();
    auto* drive = driveHost.drive("bench");
    if (!drive) {
      std::fprintf(stderr, "The drive could not be mounted.\n");
      return 1;
    }
    host = measure(*drive->mountPoint(), remote, false);
  }
  fs::remove(remote / "written.bin");

  // rclone mount on the same remote.
  Figures other{};
  {
    auto mount = root.path() / "rclone-mount";
    fs::create_directories(mount);
    platform::Process::Configuration configuration;
    configuration.executable = RcloneDaemon::rcloneExecutableURL();
    configuration.arguments = {"mount",
                               "bench:",
                               mount.string(),
                               "--config",
                               config.string(),
                               "--cache-dir",
                               (root.path() / "rclone-cache").string(),
                               "--vfs-cache-mode",
                               "full"};
    configuration.environment = {"PATH=/usr/bin:/bin", "HOME=/tmp"};
    auto process = platform::Process::run(configuration);
    while (!isMountRoot(mount)) ::usleep(20'000);
    other = measure(mount, remote, true);
    process->terminate();
    process->waitUntilExit();
  }

  auto row = [](const char* what, double ours, double theirs) {
    std::printf("%-34s host %8.3f s   rclone mount %8.3f s   ratio %.2f\n", what, ours, theirs,
                ours / theirs);
  };
  std::printf("File size: %zu MiB\n", fileMiB());
  row("ls -l of 10,000 files, first", host.listFirst, other.listFirst);
  row("ls -l of 10,000 files, second", host.listSecond, other.listSecond);
  row("10,000 stat calls", host.stats, other.stats);
  row("sequential read, cold", host.readCold, other.readCold);
  row("sequential read, warm", host.readWarm, other.readWarm);
  row("write and close until on remote", host.write, other.write);
  std::printf("%-34s host %8.3f s   local disk   %8.3f s   speed %.2f of local\n",
              "sequential read, warm vs local", host.readWarm, local, local / host.readWarm);
  std::printf("%-34s rclone %6.3f s   local disk   %8.3f s   speed %.2f of local\n",
              "rclone warm vs local", other.readWarm, local, local / other.readWarm);
  return 0;
}
