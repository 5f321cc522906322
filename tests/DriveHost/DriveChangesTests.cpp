// Local changes meeting what happens meanwhile, and names the remote can't give back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "DriveHost/DriveTestSupport.h"

namespace tarnwick::testing {
namespace {

using DriveChangesTest = DriveHostFixture;

TEST_F(DriveChangesTest, AFolderWhoseCreateLandsMeanwhileStillTakesWhatGoesIntoIt) {
  // Changes wait until asked to go.
  writeBackDelay = 3600;
  std::filesystem::create_directories(remote());
  writeTextFile(remote() / "remote.txt", "remote contents");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  ASSERT_EQ(::mkdir((drive / "New").c_str(), 0755), 0);

  // A file that leaves the remote for a name kept on this computer is fetched first; while it
  // comes, the new folder's create lands and the folder takes the remote's identifier.
  extension()->holdStreams(0);
  auto renamed = std::async(std::launch::async, [&] {
    return ::rename((drive / "remote.txt").c_str(), (drive / "New" / ".DS_Store").c_str()) == 0
               ? 0
               : errno;
  });
  ASSERT_TRUE(eventually([&] { return extension()->heldStreams > 0; }));
  host->drive("drive-1")->retryNow();
  ASSERT_TRUE(settled());
  ASSERT_TRUE(std::filesystem::is_directory(remote() / "New"));
  extension()->releaseStreams();

  EXPECT_EQ(renamed.get(), 0);
  EXPECT_EQ(readText(drive / "New" / ".DS_Store"), "remote contents");
  EXPECT_FALSE(std::filesystem::exists(drive / "remote.txt"));
}

TEST_F(DriveChangesTest, NamesWithControlCharactersAreRefusedWhenMade) {
  // The engine lists a control character in a name as its picture ("made\nhere" comes back as
  // "made␊here"): the name could not be found again under the name it was made with.
  writeBackDelay = 3600;  // the names made go when asked to
  std::filesystem::create_directories(remote());
  writeTextFile(remote() / "doc.txt", "text");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  for (std::string name : {"made\nhere", "tab\there", "escape\x1b", "delete\x7f", "\r"}) {
    SCOPED_TRACE(name);
    auto path = drive / name;
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EINVAL);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(::mkdir(path.c_str(), 0755), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(::mknod(path.c_str(), S_IFREG | 0644, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(::rename((drive / "doc.txt").c_str(), path.c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  // Their pictures, and other characters beyond ASCII, are names like any other.
  for (std::string name : {"made\u240Ahere", "next\u0085line"}) {
    SCOPED_TRACE(name);
    writeText(drive / name, "kept");
    EXPECT_EQ(readText(drive / name), "kept");
  }
  host->drive("drive-1")->retryNow();
  ASSERT_TRUE(settled());
  EXPECT_EQ(readText(remote() / "doc.txt"), "text");
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(remote()))
    names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"doc.txt", "made\u240Ahere", "next\u0085line"}));
}

}  // namespace
}  // namespace tarnwick::testing
