#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <set>

#include "DriveHost/DriveHost.h"
#include "DriveHost/DriveTestSupport.h"
#include "Platform/FileProvider/FileProviderContainerService.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Process.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Shared/RemoteFS.h"
#include "Shared/SharedContainer.h"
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

// The drive host program over one drive (an alias of a folder), all in a folder of its own.
// Whatever a test does, the host it started last is asked to end, which unmounts.
struct ProgramDrive {
  TemporaryDirectory root;
  fs::path container = root.path() / "container";
  fs::path remote = root.path() / "remote";
  fs::path folder = root.path() / "drives" / "Program Drive";
  std::optional<platform::FileProviderContainerService> service;
  std::shared_ptr<platform::Process> host;

  ProgramDrive() {
    platform::createDirectories(container);
    std::ofstream(container / "rclone.conf")
        << "[drive1]\ntype = alias\nremote = " << remote.string() << "\n";
    service.emplace(container, nullptr);
    service->addDomain(platform::FileProviderDomain("drive1", "Program Drive"));
  }
  ~ProgramDrive() {
    if (host && host->isRunning()) host->terminate();
    if (host) host->waitUntilExit();
  }

  // Uploads go at most this fast (KiB/s), as the user's setting makes them.
  void limitUploads(long long kibibytesPerSecond) {
    platform::UserDefaults(root.path() / "config" / "Tarnwick" / (appGroupIdentifier() + ".json"))
        .set("bandwidth.upload", kibibytesPerSecond);
  }

  std::shared_ptr<platform::Process> start() {
    host = runDriveHostProgram(root.path(), container);
    return host;
  }
  // Until the drive is mounted, or the host ended without mounting it.
  bool mountedOrEnded(double seconds = 600) {
    return eventually([&] { return isMountRoot(folder) || !host->isRunning(); }, seconds);
  }
  void kill() {
    ::kill(host->processIdentifier(), SIGKILL);
    host->waitUntilExit();
  }
};

TEST(DriveProgramTest, ServesARegisteredDriveAndUnmountsOnSIGTERM) {
  ProgramDrive drive;
  writeTextFile(drive.remote / "hello.txt", "hello");
  auto host = drive.start();
  auto& folder = drive.folder;
  ASSERT_TRUE(drive.mountedOrEnded());
  ASSERT_TRUE(host->isRunning()) << "the drive host ended; it could not mount";
  EXPECT_EQ(readText(folder / "hello.txt"), "hello");
  EXPECT_TRUE(DriveHost::isRunning(drive.container));
  EXPECT_EQ(drive.service->mountPoint("drive1"), folder);
  EXPECT_NE(readText(drive.root.path() / "config" / "gtk-3.0" / "bookmarks").find("Program Drive"),
            std::string::npos);

  host->terminate();
  host->waitUntilExit();
  EXPECT_EQ(host->terminationStatus(), 0);
  EXPECT_FALSE(isMountRoot(folder));
  EXPECT_EQ(drive.service->mountPoint("drive1"), std::nullopt);
  EXPECT_FALSE(DriveHost::isRunning(drive.container));
}

// The real host, killed while it uploads, three times over: what it had sent without noting
// so is found on the remote at the next start, and is neither made again under a name of its
// own nor kept as a conflict.
TEST(DriveProgramTest, SavesUnderWayWhenTheHostIsKilledLandOnce) {
  ProgramDrive drive;
  const auto& remote = drive.remote;
  const auto& folder = drive.folder;
  writeTextFile(remote / "old.txt", "old");
  auto landed = [&] {
    size_t count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(remote, error))
      if (!entry.path().filename().string().starts_with(".")) ++count;
    return count;
  };

  constexpr int files = 40;
  for (int round = 0; round < 3; ++round) {
    drive.start();
    ASSERT_TRUE(drive.mountedOrEnded(600));
    ASSERT_TRUE(drive.host->isRunning()) << "the drive host ended; it could not mount";
    if (round == 0) {
      for (int i = 0; i < files; ++i)
        writeText(folder / ("file-" + std::to_string(i) + ".txt"),
                  "contents of file " + std::to_string(i));
      writeText(folder / "old.txt", "saved");
    }
    auto before = landed();
    ASSERT_TRUE(
        eventually([&] { return landed() >= std::min<size_t>(before + 8, files + 1); }, 600));
    drive.kill();
  }

  drive.start();
  ASSERT_TRUE(drive.mountedOrEnded(600));
  auto journal = drive.service->domainDirectory("drive1") / "journal";
  ASSERT_TRUE(eventually([&] { return DriveJournal::replay(readText(journal)).empty(); }, 600));
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(remote)) {
    auto name = entry.path().filename().string();
    if (!name.starts_with(".")) names.insert(name);
  }
  std::set<std::string> expected{"old.txt"};
  for (int i = 0; i < files; ++i) expected.insert("file-" + std::to_string(i) + ".txt");
  EXPECT_EQ(names, expected);
  EXPECT_EQ(readText(remote / "old.txt"), "saved");
  for (int i = 0; i < files; ++i)
    EXPECT_EQ(readText(remote / ("file-" + std::to_string(i) + ".txt")),
              "contents of file " + std::to_string(i));
  EXPECT_FALSE(fs::exists(drive.service->domainDirectory("drive1") / "Kept"));
}

// Whether the file holds `size` bytes that begin and end with `byte`, without reading it
// all (an upload in progress may have made the file its full size at once).
bool beginsWith(const fs::path& path, size_t size, char byte) {
  std::error_code error;
  if (fs::file_size(path, error) != size || error || size == 0) return false;
  std::ifstream in(path, std::ios::binary);
  if (in.get() != byte) return false;
  in.seekg(static_cast<std::streamoff>(size - 1));
  return in.get() == byte;
}

// Two saves of one file, the second made while the first is on its way; the host stops
// (killed, or asked to end) once the first has landed, or while it is still on its way, or
// goes on. Whatever is left is carried out: the remote ends with the second save and nothing
// is kept as a conflict, also where both saves have the same size and date (`cp -p`), which
// alone can't tell them apart.
TEST(DriveProgramTest, TheLastOfTwoSavesLandsWhenTheHostStopsBetweenThem) {
  struct Case {
    bool sameSizeAndDate;
    bool firstLanded;
    int signal;
  };
  const size_t size = 6 << 20;
  for (auto [same, firstLanded, signal] :
       {Case{false, true, SIGKILL}, Case{true, true, SIGKILL}, Case{true, true, SIGTERM},
        Case{true, false, SIGKILL}, Case{true, true, 0}}) {
    SCOPED_TRACE(::testing::Message() << "same size and date " << same << ", first landed "
                                      << firstLanded << ", signal " << signal);
    ProgramDrive drive;
    // Past the first 4 MiB, which the engine lets go at once, an upload takes seconds.
    drive.limitUploads(1 << 10);
    const auto& remote = drive.remote;
    const auto& folder = drive.folder;
    writeTextFile(remote / "exist.bin", std::string(size, 'o'));
    drive.start();
    ASSERT_TRUE(drive.mountedOrEnded(600));
    ASSERT_TRUE(drive.host->isRunning()) << "the drive host ended; it could not mount";
    ASSERT_EQ(fs::file_size(folder / "exist.bin"), size);

    const size_t secondSize = same ? size : size + 4096;
    saveWithDate(folder / "exist.bin", std::string(size, 'a'), 1600000000);
    // Until the first save's bytes are all beside the file on the remote (or over it: the
    // moment between may pass unseen).
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& entry : fs::directory_iterator(remote))
            if (entry.path().filename().string().ends_with(".partial") &&
                beginsWith(entry.path(), size, 'a'))
              return true;
          return beginsWith(remote / "exist.bin", size, 'a');
        },
        600));
    saveWithDate(folder / "exist.bin", std::string(secondSize, 'b'),
                 same ? 1600000000 : 1600000100);
    if (firstLanded)
      ASSERT_TRUE(eventually([&] { return beginsWith(remote / "exist.bin", size, 'a'); }, 600));
    if (signal == SIGKILL) {
      drive.kill();
    } else if (signal == SIGTERM) {
      drive.host->terminate();
      drive.host->waitUntilExit();
    }

    if (signal != 0) drive.start();
    ASSERT_TRUE(drive.mountedOrEnded(600));
    auto journal = drive.service->domainDirectory("drive1") / "journal";
    ASSERT_TRUE(eventually([&] { return DriveJournal::replay(readText(journal)).empty(); }, 600));
    EXPECT_TRUE(readText(remote / "exist.bin") == std::string(secondSize, 'b'));
    // A try the stop cut short leaves its partial under a name of its own, which listings
    // remove once it is old enough; nothing else is left.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(remote))
      if (!RemoteFS::isPartialUploadName(entry.path().filename().string()))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"exist.bin"});
    EXPECT_FALSE(fs::exists(drive.service->domainDirectory("drive1") / "Kept"));
    EXPECT_TRUE(beginsWith(folder / "exist.bin", secondSize, 'b'));
  }
}

// A program writing over a file when the host is killed never finished its save: the next
// host keeps what was written aside, and the remote keeps its file.
TEST(DriveProgramTest, WritesNeverClosedWhenTheHostIsKilledAreKeptAside) {
  ProgramDrive drive;
  const auto& remote = drive.remote;
  const auto& folder = drive.folder;
  const std::string original(1 << 20, 'o');
  writeTextFile(remote / "big.bin", original);
  drive.start();
  ASSERT_TRUE(drive.mountedOrEnded());
  ASSERT_TRUE(drive.host->isRunning()) << "the drive host ended; it could not mount";

  int fd = ::open((folder / "big.bin").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string chunk(64 << 10, 'n');
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(::write(fd, chunk.data(), chunk.size()), ssize_t(chunk.size()));
  auto journal = drive.service->domainDirectory("drive1") / "journal";
  ASSERT_TRUE(eventually([&] { return readText(journal).find("big.bin") != std::string::npos; }));

  drive.kill();
  ::close(fd);
  drive.start();
  auto kept = drive.service->domainDirectory("drive1") / "Kept" / "big.bin";
  EXPECT_TRUE(
      eventually([&] { return fs::exists(kept) || readText(remote / "big.bin") != original; }));
  EXPECT_TRUE(readText(remote / "big.bin") == original);
  std::error_code error;
  EXPECT_EQ(fs::file_size(kept, error), 4u * chunk.size()) << error.message();
  ASSERT_TRUE(drive.mountedOrEnded());
  EXPECT_TRUE(readText(folder / "big.bin") == original);
}

}  // namespace
}  // namespace tarnwick::testing
