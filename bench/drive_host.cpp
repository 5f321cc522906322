// The drive host against `rclone mount --vfs-cache-mode full`, both on the same remote: an
// `rclone serve sftp` server on loopback. Whole-program timings, one run each:
// - `ls -l` of a 10,000-file folder (first and second time) and 10,000 stat calls over it;
// - the first byte of a cold large file, then the rest of it (cold sequential read), and a
//   warm read (the median of five, also against the same reads from the local disk);
// - `tar c` of 3,000 small files (21 MB in 30 folders) that were never read, then again;
// - writing a large file until it is on the remote;
// - `cp -r` of 2,000 small files, until `cp` returns and until every file is on the remote;
// - `git clone` of a small repository into the drive;
// - `rsync -a` of a tree of 3,000 files into the drive, until it returns and until every file
//   is on the remote, then the same again, which finds nothing to send;
// - a save while the server is down, until `close` returns.
// Run from a Release build as root (FUSE mounts); BENCH_FILE_MIB sets the large file's size
// (default 1024), BENCH_WORKERS the host's uploads at a time.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "DriveHost/DriveHost.h"
#include "FileProvider/FileProviderExtension.h"
#include "Platform/Desktop/Notifications.h"
#include "Platform/FileProvider/FileProviderContainerService.h"
#include "Platform/Foundation/Process.h"
#include "Shared/RcloneDaemon.h"
#include "Shared/SharedContainer.h"
#include "Support/TestEnvironment.h"

extern char** environ;

using namespace tarnwick;
using tarnwick::bench::Clock;
using tarnwick::bench::seconds;
namespace fs = std::filesystem;

namespace {

constexpr int smallFiles = 2000;
constexpr int syncedFiles = 3000;
constexpr int tarredFiles = 3000;

size_t fileMiB() {
  const char* value = std::getenv("BENCH_FILE_MIB");
  return value ? std::strtoul(value, nullptr, 10) : 1024;
}

// Runs a program with an argument vector and waits; its exit status.
int run(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a run has measured so far, as it goes: the whole run takes minutes.
void progress(const char* what, double value) {
  std::fprintf(stderr, "  %s: %.3f s\n", what, value);
}

double timed(const std::function<void()>& work) {
  auto start = Clock::now();
  work();
  return seconds(Clock::now() - start);
}

bool waitFor(const std::function<bool()>& condition, double limit = 600) {
  auto start = Clock::now();
  while (!condition()) {
    if (seconds(Clock::now() - start) > limit) return false;
    ::usleep(20'000);
  }
  return true;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The first byte, then the whole file: both times from the open.
std::pair<double, double> readCold(const fs::path& path) {
  std::vector<char> buffer(1 << 20);
  auto start = Clock::now();
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) std::exit(2);
  if (::read(fd, buffer.data(), 1) != 1) std::exit(2);
  double first = seconds(Clock::now() - start);
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
  ::close(fd);
  return {first, seconds(Clock::now() - start)};
}

double readAll(const fs::path& path) {
  return timed([&] {
    std::vector<char> buffer(1 << 20);
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) std::exit(2);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
  });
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
  return timed([&] {
    DIR* dir = ::opendir(folder.c_str());
    std::vector<std::string> names;
    while (auto* entry = ::readdir(dir)) names.push_back(entry->d_name);
    ::closedir(dir);
    struct stat info {};
    for (const auto& name : names) ::lstat((folder / name).c_str(), &info);
  });
}

double statAll(const fs::path& folder, int count) {
  return timed([&] {
    struct stat info {};
    for (int i = 0; i < count; ++i)
      ::stat((folder / ("file-" + std::to_string(i) + ".txt")).c_str(), &info);
  });
}

bool isMountRoot(const fs::path& path) {
  struct stat self {
  }, parent{};
  return ::stat(path.c_str(), &self) == 0 && ::stat(path.parent_path().c_str(), &parent) == 0 &&
         self.st_dev != parent.st_dev;
}

size_t countFiles(const fs::path& folder) {
  size_t count = 0;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    if (it->is_regular_file(error) && it->path().filename().string()[0] != '.') ++count;
  }
  return count;
}

// The sftp server that stands for the remote storage.
struct Server {
  fs::path folder, home;
  int port = 0;
  std::string password;
  std::shared_ptr<platform::Process> process;

  void start() {
    platform::Process::Configuration configuration;
    configuration.executable = RcloneDaemon::rcloneExecutableURL();
    configuration.arguments = {
        "serve",    "sftp",  folder.string(), "--addr", "127.0.0.1:" + std::to_string(port),
        "--user",   "bench", "--pass",        password, "--config",
        "/dev/null"};
    configuration.environment = {"PATH=/usr/bin:/bin", "HOME=" + home.string()};
    process = platform::Process::run(configuration);
    waitFor([&] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      ::close(fd);
      return up;
    });
  }
  void stop() {
    ::kill(process->processIdentifier(), SIGKILL);
    process->waitUntilExit();
    process.reset();
  }
};

struct Figures {
  double listFirst, listSecond, stats, firstByte, readCold, readWarm, tarCold, tarWarm, write;
  double copyReturns, copyLanded, clone, rsyncReturns, rsyncLanded, rsyncAgain, offlineSave;
};

// `landed`, when given, is told the server is back and waits until the system has no change
// left to carry out.
Figures measure(const fs::path& mount, Server& server, const fs::path& tree,
                const fs::path& repository, const fs::path& package,
                const std::function<void()>& landed) {
  const auto& remote = server.folder;
  Figures f{};
  f.listFirst = listLong(mount / "many");
  f.listSecond = listLong(mount / "many");
  f.stats = statAll(mount / "many", 10'000);
  progress("listing and stats", f.listFirst + f.listSecond + f.stats);
  std::tie(f.firstByte, f.readCold) = readCold(mount / "big.bin");
  f.readWarm = readWarm(mount / "big.bin");
  progress("cold read", f.readCold);

  // tar reads each file once, one after another, as backups and copies do; GNU tar would not
  // read them at all for /dev/null.
  auto archive = tree.parent_path() / "archive.tar";
  auto tar = [&] {
    if (run({"tar", "cf", archive.string(), "-C", mount.string(), "small"}) != 0)
      std::fprintf(stderr, "tar failed\n");
  };
  f.tarCold = timed(tar);
  progress("tar c, cold", f.tarCold);
  f.tarWarm = timed(tar);
  progress("tar c, warm", f.tarWarm);
  fs::remove(archive);

  auto expected = static_cast<uintmax_t>(fileMiB()) << 20;
  f.write = timed([&] {
    tarnwick::bench::writeMebibytes(mount / "written.bin", fileMiB());
    std::error_code error;
    waitFor([&] { return fs::file_size(remote / "written.bin", error) == expected && !error; });
  });
  progress("write until on the remote", f.write);

  // Each measure of writes begins on a settled disk: what the one before left for the kernel to
  // write out (256 MiB and more after the large file) is not counted against the next.
  ::sync();
  auto start = Clock::now();
  if (run({"cp", "-r", tree.string(), (mount / "tree").string()}) != 0)
    std::fprintf(stderr, "cp failed\n");
  f.copyReturns = seconds(Clock::now() - start);
  progress("cp -r returned", f.copyReturns);
  waitFor([&] { return countFiles(remote / "tree") == smallFiles; });
  f.copyLanded = seconds(Clock::now() - start);
  progress("cp -r landed", f.copyLanded);

  ::sync();
  f.clone = timed([&] {
    if (run({"git", "clone", "-q", "--no-hardlinks", repository.string(),
             (mount / "repo").string()}) != 0)
      std::fprintf(stderr, "git clone failed\n");
  });
  progress("git clone", f.clone);

  // rsync writes each file under a temporary name, sets its dates and renames it; the second
  // pass compares sizes and dates and sends nothing.
  auto rsync = [&] {
    if (run({"rsync", "-a", package.string() + "/", (mount / "package").string() + "/"}) == 0)
      return true;
    std::fprintf(stderr, "rsync failed\n");
    return false;
  };
  ::sync();
  start = Clock::now();
  // Without rsync on the machine its rows stay empty rather than waiting for what never comes.
  if (rsync()) {
    f.rsyncReturns = seconds(Clock::now() - start);
    progress("rsync -a returned", f.rsyncReturns);
    waitFor([&] { return countFiles(remote / "package") == syncedFiles; });
    f.rsyncLanded = seconds(Clock::now() - start);
    progress("rsync -a landed", f.rsyncLanded);
    f.rsyncAgain = timed(rsync);
    progress("rsync -a again", f.rsyncAgain);
  }

  // A save while the server is down: the file was read before, so its copy is at hand.
  readAll(mount / "doc.txt");
  server.stop();
  f.offlineSave = timed([&] {
    std::ofstream out(mount / "doc.txt", std::ios::trunc);
    out << "saved while the server was down\n";
  });
  progress("save while the server is down", f.offlineSave);
  server.start();
  if (landed) {
    landed();
    std::ifstream in(remote / "doc.txt");
    std::string line;
    std::getline(in, line);
    if (line != "saved while the server was down")
      std::fprintf(stderr, "The save made while the server was down did not land.\n");
  }
  return f;
}

// Files the benchmark writes go away between the two systems.
void resetRemote(const fs::path& remote) {
  for (const auto* name : {"written.bin", "tree", "repo", "package"}) fs::remove_all(remote / name);
  std::ofstream(remote / "doc.txt") << "the original\n";
}

}  // namespace

int main() {
  testing::TemporaryDirectory root;
  testing::ScopedEnvironment container("TARNWICK_CONTAINER", (root.path() / "container").string());

  Server server;
  server.folder = root.path() / "served";
  server.home = root.path() / "server-home";
  server.port = freePort();
  server.password = "bench-" + std::to_string(::getpid());
  fs::create_directories(server.home);
  fs::create_directories(server.folder / "many");
  for (int i = 0; i < 10'000; ++i)
    std::ofstream(server.folder / "many" / ("file-" + std::to_string(i) + ".txt")) << i;
  tarnwick::bench::writeMebibytes(server.folder / "big.bin", fileMiB());
  readAll(server.folder / "big.bin");
  double local = readWarm(server.folder / "big.bin");
  resetRemote(server.folder);

  // 2,000 small files in a few folders, and a small repository, on the local disk.
  auto tree = root.path() / "tree";
  for (int i = 0; i < smallFiles; ++i) {
    auto folder = tree / ("folder-" + std::to_string(i % 20));
    fs::create_directories(folder);
    std::ofstream(folder / ("file-" + std::to_string(i) + ".txt"))
        << std::string(100 + i % 900, 'a' + i % 26);
  }
  // A source package: 3,000 files of a few hundred bytes to a few KiB, three levels deep.
  auto package = root.path() / "package";
  for (int i = 0; i < syncedFiles; ++i) {
    auto folder = package / ("module-" + std::to_string(i % 12)) /
                  ("part-" + std::to_string(i % 5)) / ("unit-" + std::to_string(i % 3));
    fs::create_directories(folder);
    std::ofstream(folder / ("source-" + std::to_string(i) + ".py"))
        << std::string(200 + (i * 37) % 4000, 'a' + i % 26);
  }
  // 3,000 files of 1 to 14 KiB on the remote, which neither system has read.
  for (int i = 0; i < tarredFiles; ++i) {
    auto folder = server.folder / "small" / ("folder-" + std::to_string(i % 30));
    fs::create_directories(folder);
    std::ofstream(folder / ("file-" + std::to_string(i) + ".dat"))
        << std::string(1024 + (i * 4817) % (13 * 1024), 'a' + i % 26);
  }
  auto repository = root.path() / "repository";
  fs::create_directories(repository);
  run({"git", "-C", repository.string(), "init", "-q"});
  for (int i = 0; i < 200; ++i) {
    auto folder = repository / ("src-" + std::to_string(i % 10));
    fs::create_directories(folder);
    std::ofstream(folder / ("unit-" + std::to_string(i) + ".c"))
        << "int unit" << i << "(void) { return " << i << "; }\n";
  }
  run({"git", "-C", repository.string(), "add", "-A"});
  run({"git", "-C", repository.string(), "-c", "user.name=bench", "-c", "user.email=b@example",
       "commit", "-q", "-m", "one"});

  server.start();
  // The engine remote "bench": the sftp server.
  auto obscured = root.path() / "obscured";
  run({"sh", "-c", "rclone obscure \"$0\" > \"$1\"", server.password, obscured.string()});
  std::string secret;
  std::getline(std::ifstream(obscured), secret);
  platform::createDirectories(containerDirectory());
  auto config = containerDirectory() / "rclone.conf";
  std::ofstream(config) << "[bench]\ntype = sftp\nhost = 127.0.0.1\nport = " << server.port
                        << "\nuser = bench\npass = " << secret << "\n";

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
    if (const char* workers = std::getenv("BENCH_WORKERS"))
      options.drive.concurrency = std::atoi(workers);
    DriveHost driveHost(options);
    driveHost.followRegistry();
    auto* drive = driveHost.drive("bench");
    if (!drive) {
      std::fprintf(stderr, "The drive could not be mounted.\n");
      return 1;
    }
    host = measure(*drive->mountPoint(), server, tree, repository, package, [&] {
      drive->retryNow();
      waitFor([&] { return drive->pendingChanges() == 0; });
    });
  }
  // The server's own cache of the folder would show what the host left: started afresh.
  server.stop();
  resetRemote(server.folder);
  server.start();

  // rclone mount on the same remote (BENCH_HOST_ONLY skips it, to look at the host alone).
  Figures other{};
  if (!std::getenv("BENCH_HOST_ONLY")) {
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
    waitFor([&] { return isMountRoot(mount); });
    other = measure(mount, server, tree, repository, package, nullptr);
    process->terminate();
    process->waitUntilExit();
  }
  server.stop();

  auto row = [](const char* what, double ours, double theirs) {
    std::printf("%-44s host %8.3f s   rclone mount %8.3f s   ratio %.2f\n", what, ours, theirs,
                ours / theirs);
  };
  std::printf("Remote: rclone serve sftp on loopback; large file: %zu MiB\n", fileMiB());
  row("ls -l of 10,000 files, first", host.listFirst, other.listFirst);
  row("ls -l of 10,000 files, second", host.listSecond, other.listSecond);
  row("10,000 stat calls", host.stats, other.stats);
  row("first byte of the large file, cold", host.firstByte, other.firstByte);
  row("sequential read of the large file, cold", host.readCold, other.readCold);
  row("sequential read, warm", host.readWarm, other.readWarm);
  row("tar c of 3,000 small files, cold", host.tarCold, other.tarCold);
  row("tar c of 3,000 small files, warm", host.tarWarm, other.tarWarm);
  row("write the large file until on the remote", host.write, other.write);
  row("cp -r of 2,000 files, until cp returns", host.copyReturns, other.copyReturns);
  row("cp -r of 2,000 files, until all are on the remote", host.copyLanded, other.copyLanded);
  row("git clone of a small repository", host.clone, other.clone);
  row("rsync -a of 3,000 files, until rsync returns", host.rsyncReturns, other.rsyncReturns);
  row("rsync -a of 3,000 files, until all are on the remote", host.rsyncLanded, other.rsyncLanded);
  row("rsync -a again, nothing to send", host.rsyncAgain, other.rsyncAgain);
  row("save while the server is down, until close", host.offlineSave, other.offlineSave);
  std::printf("%-44s host %8.3f s   local disk   %8.3f s   speed %.2f of local\n",
              "sequential read, warm vs local", host.readWarm, local, local / host.readWarm);
  return 0;
}
