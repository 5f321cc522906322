// Saves that meet another writer, or a try that never heard back: each lands whole and once,
// and a file this host never saw is never replaced unseen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "DriveHost/DriveTestSupport.h"
#include "Platform/FileProvider/FileProviderContainerService.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Process.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Shared/RemoteFS.h"
#include "Shared/SharedContainer.h"
#include "Shared/TransferLog.h"
#include "Support/ServedFolder.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// The files of a folder of the remote by name, hidden ones (partials) left out.
std::map<std::string, std::string> visibleFiles(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    auto name = entry.path().filename().string();
    if (!name.starts_with(".") && entry.is_regular_file())
      files[name] = platform::readFile(entry.path()).value_or("?");
  }
  return files;
}

// The partial an upload writes in the folder, once it has begun.
std::optional<fs::path> growingPartial(const fs::path& folder) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error))
    if (RemoteFS::isPartialUploadName(entry.path().filename().string()) &&
        entry.file_size(error) > 0 && !error)
      return entry.path();
  return std::nullopt;
}

bool isConflictOf(const std::string& name, const std::string& stem, const std::string& extension) {
  return name.starts_with(stem + " (Conflict ") && name.ends_with(")" + extension);
}

// The arguments of an SFTP server, `rclone serve sftp` over a folder, that the engine's
// remotes below sign in to.
const std::vector<std::string> sftpServer{
    "--user", "tester", "--pass", "secret", "--authorized-keys", "/dev/null"};

std::string sftpSection(const std::string& id, int port) {
  // "secret", obscured as the engine keeps passwords in its settings.
  return "[" + id + "]\ntype = sftp\nhost = 127.0.0.1\nport = " + std::to_string(port) +
         "\nuser = tester\npass = McyDxPu4k2xuzMnDOvirRQnxU4zRrQ\n";
}

// One computer: the drive host program with its own data folder, engine and settings, over
// the SFTP server.
struct Computer {
  TemporaryDirectory root;
  fs::path container = root.path() / "container";
  fs::path folder = root.path() / "drives" / "Shared Drive";
  std::shared_ptr<platform::Process> host;

  explicit Computer(int port) {
    platform::createDirectories(container);
    std::ofstream(container / "rclone.conf") << sftpSection("shared", port);
    platform::FileProviderContainerService(container, nullptr)
        .addDomain(platform::FileProviderDomain("shared", "Shared Drive"));
    // Slow enough that both uploads are under way at once.
    platform::UserDefaults(root.path() / "config" / "Tarnwick" / (appGroupIdentifier() + ".json"))
        .set("bandwidth.upload", 1024LL);
  }
  ~Computer() {
    if (host && host->isRunning()) host->terminate();
    if (host) host->waitUntilExit();
  }
  bool start() {
    host = runDriveHostProgram(root.path(), container);
    auto mounted = [&] {
      struct stat self {
      }, parent{};
      return ::stat(folder.c_str(), &self) == 0 &&
             ::stat(folder.parent_path().c_str(), &parent) == 0 && self.st_dev != parent.st_dev;
    };
    return eventually([&] { return mounted() || !host->isRunning(); }) && host->isRunning();
  }
};

// Two computers save a new file under one name at the same moment. Neither upload mixes with
// the other, neither takes the other's file for its own, and nothing is lost: the first to
// reach the server keeps the name, the other's file lands beside it as a conflict copy.
TEST(DriveSaveRaceTest, TwoComputersSavingOneNewNameAtOnceKeepBothFilesWhole) {
  ServedFolder server("sftp", sftpServer);
  Computer first(server.port()), second(server.port());
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(second.start());
  ASSERT_TRUE(fs::is_directory(first.folder));
  ASSERT_TRUE(fs::is_directory(second.folder));

  // The same size, saved within the same second: nothing but their bytes tells them apart.
  const auto mine = patterned(4 << 20, 1), theirs = patterned(4 << 20, 2);
  std::thread other([&] { writeText(second.folder / "shared.bin", theirs); });
  writeText(first.folder / "shared.bin", mine);
  other.join();

  // Until the server holds the two files whole, under the name and beside it. A try cut short
  // on a busy machine (an engine call that timed out) may leave its own hidden partial for the
  // sweep; it is never taken for a file.
  auto beside = [](const std::map<std::string, std::string>& files) {
    return std::find_if(files.begin(), files.end(), [](const auto& file) {
      return isConflictOf(file.first, "shared", ".bin");
    });
  };
  auto settledOnServer = [&] {
    auto files = visibleFiles(server.folder());
    auto kept = beside(files);
    return files.size() == 2 && files.count("shared.bin") && kept != files.end() &&
           files["shared.bin"].size() == mine.size() && kept->second.size() == mine.size();
  };
  ASSERT_TRUE(eventually(settledOnServer, 600)) << [&] {
    std::string names;
    for (const auto& [name, bytes] : visibleFiles(server.folder()))
      names += name + " (" + std::to_string(bytes.size()) + ") ";
    return names;
  }();
  auto files = visibleFiles(server.folder());
  auto kept = beside(files);
  EXPECT_TRUE((files["shared.bin"] == mine && kept->second == theirs) ||
              (files["shared.bin"] == theirs && kept->second == mine));
  // The computer whose file went beside shows it there, and the other's under the name.
  auto& loser = kept->second == mine ? first : second;
  EXPECT_TRUE(eventually([&] {
    auto shown = visibleFiles(loser.folder);
    return shown.size() == 2 && shown["shared.bin"] == files["shared.bin"] &&
           shown[kept->first] == kept->second;
  }));
}

// The drive over the engine, with uploads slow enough to be caught under way.
class DriveSaveUnderWayTest : public DriveEngineFixture {
 protected:
  // At the slow rate, minutes of upload: a test that sees it begin still finds it under way
  // after writing elsewhere, however long a busy machine keeps the test from running.
  static constexpr size_t uploadSize = 16 << 20;
  void slowUploads(bool slow) {
    daemon->call("core/bwlimit", JSON{{"rate", slow ? "128k" : "off"}}, 60);
  }
  // Waits until an upload writes its partial in the folder; false when none came.
  bool uploadUnderWay(const fs::path& folder) {
    return eventually([&] { return growingPartial(folder).has_value(); });
  }
  size_t toldOf(const std::string& words) {
    auto notices = told();
    return std::count_if(notices.begin(), notices.end(), [&](const std::string& notice) {
      return notice.find(words) != std::string::npos;
    });
  }
};

// Another computer makes a file under the name a new file here was renamed onto, while that
// file's bytes go up: the rename here takes the name, as rename(2) replaces its target, and
// the other file is kept beside it, with a notice; neither is lost.
TEST_F(DriveSaveUnderWayTest, AFileMadeElsewhereWhileANewFileUploadsIsKeptBeside) {
  auto drive = mountOne(id, "Engine Drive");
  ASSERT_FALSE(drive.empty());
  const auto mine = patterned(uploadSize, 3);
  slowUploads(true);
  writeText(drive / ".target.tmp", mine);
  fs::rename(drive / ".target.tmp", drive / "target.bin");
  ASSERT_TRUE(uploadUnderWay(remote(id)));
  writeTextFile(remote(id) / "target.bin", "made elsewhere");
  // What was written elsewhere came while the upload still ran.
  ASSERT_TRUE(growingPartial(remote(id)).has_value());
  slowUploads(false);

  ASSERT_TRUE(settled(id));
  auto files = visibleFiles(remote(id));
  ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(files.size());
  EXPECT_TRUE(files["target.bin"] == mine);
  EXPECT_TRUE(std::any_of(files.begin(), files.end(), [](const auto& file) {
    return isConflictOf(file.first, "target", ".bin") && file.second == "made elsewhere";
  }));
  EXPECT_TRUE(eventually([&] { return toldOf("also saved elsewhere") == 1; }));
}

// Another computer saves a file while a save of it here goes up: the save here never replaces
// what it never saw; it lands beside it as a conflict copy, and the user hears so.
TEST_F(DriveSaveUnderWayTest, AFileSavedElsewhereWhileASaveUploadsIsNeverReplaced) {
  writeTextFile(remote(id) / "doc.txt", "version 1");
  auto drive = mountOne(id, "Engine Drive");
  ASSERT_FALSE(drive.empty());
  ASSERT_EQ(readText(drive / "doc.txt"), "version 1");
  const auto mine = patterned(uploadSize, 4);
  slowUploads(true);
  writeText(drive / "doc.txt", mine);
  ASSERT_TRUE(uploadUnderWay(remote(id)));
  writeTextFile(remote(id) / "doc.txt", "saved elsewhere");
  ASSERT_TRUE(growingPartial(remote(id)).has_value());
  slowUploads(false);

  ASSERT_TRUE(settled(id));
  auto files = visibleFiles(remote(id));
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files["doc.txt"], "saved elsewhere");
  EXPECT_TRUE(std::any_of(files.begin(), files.end(), [&](const auto& file) {
    return isConflictOf(file.first, "doc", ".txt") && file.second == mine;
  }));
  EXPECT_TRUE(eventually([&] { return toldOf("also changed elsewhere") == 1; }));
}

// A file emptied (opened with O_TRUNC and nothing written, as `: > file` and `cp /dev/null
// file` do) just as its previous save has been read for sending: the emptying is a save like
// any other, and lands last.
using DriveEmptyingTest = DriveHostFixture;

TEST_F(DriveEmptyingTest, AFileEmptiedWhileItsSaveIsSentEndsEmpty) {
  writeTextFile(remote() / "f.bin", std::string(4096, 'o'));
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  ASSERT_EQ(fs::file_size(drive / "f.bin"), 4096u);
  extension()->holdUploads(true);
  writeText(drive / "f.bin", patterned(1 << 16, 5));
  ASSERT_TRUE(eventually([&] { return extension()->heldUploads == 1; }));
  int fd = ::open((drive / "f.bin").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::close(fd), 0);
  extension()->holdUploads(false);

  ASSERT_TRUE(settled());
  EXPECT_EQ(fs::file_size(remote() / "f.bin"), 0u);
  EXPECT_EQ(fs::file_size(drive / "f.bin"), 0u);
  EXPECT_EQ(readText(drive / "f.bin"), "");
}

// The drive over an SFTP server that goes away and comes back.
class DriveServerGoneTest : public DriveSaveUnderWayTest {
 protected:
  void SetUp() override {
    DriveSaveUnderWayTest::SetUp();
    server.emplace("sftp", sftpServer);
    sftp = freshConnectionID();
    std::ofstream(containerDirectory() / "rclone.conf", std::ios::app)
        << sftpSection(sftp, server->port());
  }
  void TearDown() override {
    DriveSaveUnderWayTest::TearDown();
    server.reset();
  }
  std::optional<ServedFolder> server;
  std::string sftp;
};

// New files whose first try was cut short (the server went away mid-upload), changed again
// before the next try: each lands once, with everything saved, under its own name; no
// conflict copy and no notice, whatever happened to the earlier try.
TEST_F(DriveServerGoneTest, NewFilesCutShortAndChangedAgainLandOnce) {
  auto drive = mountOne(sftp, "Server Drive");
  ASSERT_FALSE(drive.empty());
  // Past the first 4 MiB, which the engine lets go at once, both uploads stay under way.
  const auto big = patterned(uploadSize, 6), doc = patterned(uploadSize, 7);
  slowUploads(true);
  writeText(drive / "big.bin", big);
  writeText(drive / ".doc.tmp", doc);
  fs::rename(drive / ".doc.tmp", drive / "doc.txt");
  ASSERT_TRUE(eventually([&] {
    size_t partials = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(server->folder(), error))
      if (RemoteFS::isPartialUploadName(entry.path().filename().string()) &&
          entry.file_size(error) > 0)
        ++partials;
    return partials == 2;
  }));
  server->stop();
  {
    std::ofstream(drive / "big.bin", std::ios::binary | std::ios::app) << "more";
    std::ofstream(drive / "doc.txt", std::ios::binary | std::ios::app) << "more";
  }
  slowUploads(false);
  server->start();

  ASSERT_TRUE(settled(sftp));
  auto files = visibleFiles(server->folder());
  EXPECT_EQ(files.size(), 2u);
  EXPECT_TRUE(files["big.bin"] == big + "more");
  EXPECT_TRUE(files["doc.txt"] == doc + "more");
  EXPECT_EQ(told(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tarnwick::testing
