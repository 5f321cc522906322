// Local changes meeting what happens meanwhile.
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

}  // namespace
}  // namespace tarnwick::testing
