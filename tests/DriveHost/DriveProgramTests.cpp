#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace tarnwick::testing
