#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>

#include "DriveHost/DriveHost.h"
#include "DriveHost/DriveTestSupport.h"
#include "Platform/FileProviderContainerService.h"
#include "Platform/Files.h"
#include "Platform/Process.h"
#include "Support/TestEnvironment.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

bool isMountRoot(const fs::path& path) {
  struct stat self {
  }, parent{};
  return ::stat(path.c_str(), &self) == 0 && ::stat(path.parent_path().c_str(), &parent) == 0 &&
         self.st_dev != parent.st_dev;
}

TEST(DriveProgramTest, ServesARegisteredDriveAndUnmountsOnSIGTERM) {
  TemporaryDirectory root;
  auto container = root.path() / "container";
  auto remote = root.path() / "remote";
  writeTextFile(remote / "hello.txt", "hello");
  platform::createDirectories(container);
  std::ofstream(container / "rclone.conf")
      << "[drive1]\ntype = alias\nremote = " << remote.string() << "\n";
  platform::FileProviderContainerService service(container, nullptr);
  service.addDomain(platform::FileProviderDomain("drive1", "Program Drive"));

  auto program = platform::programDirectory() / "tarnwick-fileprovider";
  auto host = platform::Process::run({program,
                                      {},
                                      {"PATH=/usr/bin:/bin", "HOME=" + root.path().string(),
                                       "TARNWICK_CONTAINER=" + container.string(),
                                       "TARNWICK_DRIVES=" + (root.path() / "drives").string(),
                                       "XDG_CONFIG_HOME=" + (root.path() / "config").string(),
                                       "XDG_DATA_HOME=" + (root.path() / "data").string()},
                                      {},
                                      {}});
  // Whatever happens below, the host is asked to end, which unmounts.
  struct Ender {
    std::shared_ptr<platform::Process> process;
    ~Ender() {
      if (process->isRunning()) process->terminate();
      process->waitUntilExit();
    }
  } ender{host};

  auto folder = root.path() / "drives" / "Program Drive";
  ASSERT_TRUE(eventually([&] { return isMountRoot(folder) || !host->isRunning(); }));
  ASSERT_TRUE(host->isRunning()) << "the drive host ended; it could not mount";
  EXPECT_EQ(readText(folder / "hello.txt"), "hello");
  EXPECT_TRUE(DriveHost::isRunning(container));
  EXPECT_EQ(service.mountPoint("drive1"), folder);
  EXPECT_NE(readText(root.path() / "config" / "gtk-3.0" / "bookmarks").find("Program Drive"),
            std::string::npos);

  host->terminate();
  host->waitUntilExit();
  EXPECT_EQ(host->terminationStatus(), 0);
  EXPECT_FALSE(isMountRoot(folder));
  EXPECT_EQ(service.mountPoint("drive1"), std::nullopt);
  EXPECT_FALSE(DriveHost::isRunning(container));
}

// A program writing over a file when the host is killed never finished its save: the next
// host keeps what was written aside, and the remote keeps its file.
TEST(DriveProgramTest, WritesNeverClosedWhenTheHostIsKilledAreKeptAside) {
  TemporaryDirectory root;
  auto container = root.path() / "container";
  auto remote = root.path() / "remote";
  const std::string original(1 << 20, 'o');
  writeTextFile(remote / "big.bin", original);
  platform::createDirectories(container);
  std::ofstream(container / "rclone.conf")
      << "[drive1]\ntype = alias\nremote = " << remote.string() << "\n";
  platform::FileProviderContainerService service(container, nullptr);
  service.addDomain(platform::FileProviderDomain("drive1", "Program Drive"));
  auto start = [&] {
    return platform::Process::run({platform::programDirectory() / "tarnwick-fileprovider",
                                   {},
                                   {"PATH=/usr/bin:/bin", "HOME=" + root.path().string(),
                                    "TARNWICK_CONTAINER=" + container.string(),
                                    "TARNWICK_DRIVES=" + (root.path() / "drives").string(),
                                    "XDG_CONFIG_HOME=" + (root.path() / "config").string(),
                                    "XDG_DATA_HOME=" + (root.path() / "data").string()},
                                   {},
                                   {}});
  };
  struct Ender {
    std::shared_ptr<platform::Process> process;
    ~Ender() {
      if (process && process->isRunning()) process->terminate();
      if (process) process->waitUntilExit();
    }
  } ender{start()};
  auto folder = root.path() / "drives" / "Program Drive";
  ASSERT_TRUE(eventually([&] { return isMountRoot(folder) || !ender.process->isRunning(); }));
  ASSERT_TRUE(ender.process->isRunning()) << "the drive host ended; it could not mount";

  int fd = ::open((folder / "big.bin").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string chunk(64 << 10, 'n');
  for (int i = 0; i < 4; ++i) ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), ssize_t(chunk.size()));
  auto journal = service.domainDirectory("drive1") / "journal";
  ASSERT_TRUE(eventually([&] { return readText(journal).find("big.bin") != std::string::npos; }));

  ::kill(ender.process->processIdentifier(), SIGKILL);
  ender.process->waitUntilExit();
  ::close(fd);
  ender.process = start();
  auto kept = service.domainDirectory("drive1") / "Kept" / "big.bin";
  EXPECT_TRUE(eventually([&] {
    return fs::exists(kept) || readText(remote / "big.bin") != original;
  }));
  EXPECT_TRUE(readText(remote / "big.bin") == original);
  std::error_code error;
  EXPECT_EQ(fs::file_size(kept, error), 4u * chunk.size()) << error.message();
  ASSERT_TRUE(eventually([&] { return isMountRoot(folder) || !ender.process->isRunning(); }));
  EXPECT_TRUE(readText(folder / "big.bin") == original);
}

}  // namespace
}  // namespace tarnwick::testing
