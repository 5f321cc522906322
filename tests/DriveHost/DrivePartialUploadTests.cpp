#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "DriveHost/DriveTestSupport.h"
#include "FileProvider/FileProviderExtension.h"
#include "FileProvider/ProviderTestSupport.h"
#include "Shared/RcloneDaemon.h"
#include "Shared/RemoteFS.h"
#include "Shared/SharedContainer.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// Safety nets of the waits below, long enough for a machine whose every core is busy.
constexpr double patience = 120;

// A folder's move or delete and the changes inside it, at any depth, land in the order they
// were made. The provider stands in for the remote; what it was asked shows on its folder.
class DriveFolderOrderTest : public DriveHostFixture {
 protected:
  bool landed() {
    return eventually([&] { return host->drive("drive-1")->pendingChanges() == 0; }, patience);
  }
  bool arrived(const fs::path& path, const std::string& text) {
    return eventually([&] { return readText(path) == text; }, patience);
  }
};

// Writes through the drive and leaves the file open: its changes wait for the close.
struct OpenWriter {
  int fd = -1;
  OpenWriter(const fs::path& path, const std::string& text) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0 && ::write(fd, text.data(), text.size()) != ssize_t(text.size())) {
      ::close(fd);
      fd = -1;
    }
  }
  ~OpenWriter() { close(); }
  void close() {
    if (fd >= 0) ::close(std::exchange(fd, -1));
  }
};

TEST_F(DriveFolderOrderTest, AFolderMoveWaitsForAnUploadInsideMadeBeforeIt) {
  writeTextFile(remote() / "top" / "dir" / "sub" / "f.txt", "old");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  ASSERT_EQ(readText(drive / "top" / "dir" / "sub" / "f.txt"), "old");

  extension()->holdUploads(true);
  writeText(drive / "top" / "dir" / "sub" / "f.txt", "new");
  ASSERT_TRUE(eventually([&] { return extension()->heldUploads == 1; }, patience));
  fs::rename(drive / "top" / "dir", drive / "top" / "dir2");
  // A change made after both, elsewhere, goes meanwhile; the move doesn't.
  writeText(drive / "marker.txt", "m");
  ASSERT_TRUE(arrived(remote() / "marker.txt", "m"));
  EXPECT_TRUE(fs::exists(remote() / "top" / "dir" / "sub"));
  EXPECT_FALSE(fs::exists(remote() / "top" / "dir2"));

  extension()->holdUploads(false);
  ASSERT_TRUE(landed());
  EXPECT_EQ(readText(remote() / "top" / "dir2" / "sub" / "f.txt"), "new");
  EXPECT_FALSE(fs::exists(remote() / "top" / "dir"));
  EXPECT_EQ(told(), std::vector<std::string>{});
}

TEST_F(DriveFolderOrderTest, AnUploadInsideWaitsForAFolderMoveMadeBeforeIt) {
  writeTextFile(remote() / "top" / "dir" / "sub" / "g.txt", "old");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  ASSERT_EQ(readText(drive / "top" / "dir" / "sub" / "g.txt"), "old");

  // A new file still being written holds the folder's move back (its folder must stay where
  // it is until it lands); the save made after the move must wait for the move in turn.
  OpenWriter writer(drive / "top" / "dir" / "new.txt", "x");
  ASSERT_GE(writer.fd, 0) << std::strerror(errno);
  fs::rename(drive / "top" / "dir", drive / "top" / "dir2");
  writeText(drive / "top" / "dir2" / "sub" / "g.txt", "new");
  writeText(drive / "marker.txt", "m");
  ASSERT_TRUE(arrived(remote() / "marker.txt", "m"));
  EXPECT_EQ(readText(remote() / "top" / "dir" / "sub" / "g.txt"), "old");

  writer.close();
  ASSERT_TRUE(landed());
  EXPECT_EQ(readText(remote() / "top" / "dir2" / "sub" / "g.txt"), "new");
  EXPECT_EQ(readText(remote() / "top" / "dir2" / "new.txt"), "x");
  EXPECT_FALSE(fs::exists(remote() / "top" / "dir"));
  EXPECT_EQ(told(), std::vector<std::string>{});
}

TEST_F(DriveFolderOrderTest, AFolderMadeHereKeepsItsPlaceInTheOrderOnceItsCreateLands) {
  writeTextFile(remote() / "P" / "f.txt", "old");
  // Long enough for the steps below to be made before the new folder's create goes.
  writeBackDelay = 2;
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  ASSERT_EQ(readText(drive / "P" / "f.txt"), "old");

  // A folder that was there goes into a new one, and a save inside it waits for a close;
  // once the new folder's create has landed, under the identifier the remote gave it, that
  // folder's move must still wait for the save.
  ASSERT_EQ(::mkdir((drive / "N").c_str(), 0755), 0);
  fs::rename(drive / "P", drive / "N" / "P");
  OpenWriter writer(drive / "N" / "P" / "f.txt", "new");
  ASSERT_GE(writer.fd, 0) << std::strerror(errno);
  ASSERT_TRUE(eventually([&] { return fs::exists(remote() / "N" / "P" / "f.txt"); }, patience));
  fs::rename(drive / "N", drive / "N2");
  writeText(drive / "marker.txt", "m");
  ASSERT_TRUE(arrived(remote() / "marker.txt", "m"));
  EXPECT_TRUE(fs::exists(remote() / "N"));
  EXPECT_FALSE(fs::exists(remote() / "N2"));

  writer.close();
  ASSERT_TRUE(landed());
  EXPECT_EQ(readText(remote() / "N2" / "P" / "f.txt"), "new");
  EXPECT_FALSE(fs::exists(remote() / "N"));
}

// The drive host over the real provider and the real engine, whose remote is an alias of a
// local folder: a store that writes in place, so uploads go through a partial file.
class DrivePartialUploadTest : public DriveEngineFixture {
 protected:
  // The partial uploads anywhere in the remote's folder, with their sizes.
  std::vector<std::pair<fs::path, uintmax_t>> partials(const std::string& folder = "") {
    std::vector<std::pair<fs::path, uintmax_t>> found;
    std::error_code error;
    for (fs::recursive_directory_iterator it(remote(id) / folder, error), end; !error && it != end;
         it.increment(error)) {
      auto name = it->path().filename().string();
      if (name.starts_with(".tarnwick-") && name.ends_with(".partial"))
        found.emplace_back(it->path(), it->is_regular_file(error) ? it->file_size(error) : 0);
    }
    return found;
  }
};

TEST_F(DrivePartialUploadTest, AFolderRenamedWhileAFileInItUploadsLeavesNoPartial) {
  // The file right in the folder, and two folders down.
  const std::pair<std::string, std::string> cases[] = {{"one", "big.bin"}, {"two", "sub/big.bin"}};
  for (const auto& [folder, inside] : cases) writeTextFile(remote(id) / folder / inside, "old");
  auto drive = mountOne(id, "Engine Drive");
  ASSERT_FALSE(drive.empty());
  std::string bytes(6 << 20, 'b');
  for (size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>('a' + i % 26);
  for (const auto& [folder, inside] : cases) {
    SCOPED_TRACE(folder + "/" + inside);
    ASSERT_EQ(readText(drive / folder / inside), "old");
    auto target = remote(id) / folder / inside;
    // Slow enough to be caught half-way; a machine too busy to look in time has the save
    // made again (a byte longer), slower.
    bool caught = false;
    for (const char* rate : {"2M", "512k", "128k"}) {
      daemon->call("core/bwlimit", JSON{{"rate", rate}}, 60);
      bytes += 'x';
      writeText(drive / folder / inside, bytes);
      ASSERT_TRUE(eventually(
          [&] {
            auto found = partials(folder);
            std::error_code error;
            caught = found.size() == 1 && found[0].second > 0;
            return caught || fs::file_size(target, error) == bytes.size();
          },
          patience));
      if (caught) break;
      ASSERT_TRUE(eventually([&] { return host->drive(id)->pendingChanges() == 0; }, patience));
    }
    ASSERT_TRUE(caught);
    fs::rename(drive / folder, drive / (folder + "2"));
    ASSERT_TRUE(eventually([&] { return host->drive(id)->pendingChanges() == 0; }, 600));
    daemon->call("core/bwlimit", JSON{{"rate", "off"}}, 60);

    EXPECT_TRUE(readText(remote(id) / (folder + "2") / inside) == bytes);
    EXPECT_FALSE(fs::exists(remote(id) / folder));
    for (const auto& [path, size] : partials()) ADD_FAILURE() << path << " stays, " << size;
  }
  EXPECT_EQ(told(), std::vector<std::string>{});
}

TEST_F(DrivePartialUploadTest, PartialsNoUploadWritesGoWhenTheirFolderIsListed) {
  // Left by a host that was stopped half-way: an hour old. One of a minute ago may still be
  // written by another program; names not quite ours are someone else's.
  auto stale =
      remote(id) / "Folder" / fs::path(RemoteFS::partialUploadPath("Folder/a.bin")).filename();
  auto fresh =
      remote(id) / "Folder" / fs::path(RemoteFS::partialUploadPath("Folder/b.bin")).filename();
  auto notOurs = remote(id) / "Folder" / ".tarnwick-0123.partial";
  auto folderLikeOne =
      remote(id) / "Folder" / fs::path(RemoteFS::partialUploadPath("Folder/c")).filename();
  writeTextFile(stale, std::string(1 << 20, 's'));
  writeTextFile(fresh, "f");
  writeTextFile(notOurs, "n");
  writeTextFile(remote(id) / "Folder" / "kept.txt", "k");
  fs::create_directories(folderLikeOne);
  auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& path : {stale, notOurs, folderLikeOne}) fs::last_write_time(path, hourAgo);
  fs::last_write_time(fresh, fs::file_time_type::clock::now() - std::chrono::minutes(1));

  auto drive = mountOne(id, "Engine Drive");
  ASSERT_FALSE(drive.empty());
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(drive / "Folder"))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".tarnwick-0123.partial", "kept.txt"}));
  EXPECT_TRUE(eventually([&] { return !fs::exists(stale); }, patience));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(notOurs));
  EXPECT_TRUE(fs::is_directory(folderLikeOne));
  EXPECT_EQ(readText(remote(id) / "Folder" / "kept.txt"), "k");
}

}  // namespace
}  // namespace tarnwick::testing
