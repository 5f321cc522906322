// Open files read what they opened: a file replaced by a rename or deleted while open goes on
// being what it was for whoever has it open, and can be opened again through /proc.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "DriveHost/DriveTestSupport.h"
#include "FileProvider/FileProviderExtension.h"
#include "FileProvider/ProviderTestSupport.h"
#include "Platform/FileProvider/FileProviderService.h"
#include "Platform/Foundation/Process.h"
#include "Shared/RcloneDaemon.h"
#include "Shared/SharedContainer.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

using DriveOpenFilesTest = DriveHostFixture;

off_t sizeOf(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 ? info.st_size : -1;
}

// A reader has the file open while another program saves over it by rename; the reader reads
// what it opened to the end, and everyone else the new contents.
void saveOverAReader(const fs::path& drive, const fs::path& remote, const std::string& name,
                     const std::string& before, const std::string& after,
                     const std::function<bool()>& settled,
                     const std::function<void()>& betweenRenameAndRead = {}) {
  int reader = ::open((drive / name).c_str(), O_RDONLY);
  ASSERT_GE(reader, 0) << std::strerror(errno);
  ASSERT_EQ(preadAt(reader, 100, 0), before.substr(0, 100));

  writeText(drive / (name + ".tmp"), after);
  ASSERT_EQ(::rename((drive / (name + ".tmp")).c_str(), (drive / name).c_str()), 0)
      << std::strerror(errno);
  EXPECT_EQ(sizeOf(reader), off_t(before.size()));
  if (betweenRenameAndRead) betweenRenameAndRead();
  auto text = readAllUncached(reader);
  EXPECT_TRUE(text == before) << text.size() << ": " << text.substr(0, 80);
  EXPECT_EQ(sizeOf(reader), off_t(before.size()));
  EXPECT_TRUE(readText(drive / name) == after);

  ASSERT_TRUE(settled());
  EXPECT_TRUE(readText(remote / name) == after);
  EXPECT_FALSE(fs::exists(remote / (name + ".tmp")));
  // Also once the new contents have landed.
  text = readAllUncached(reader);
  EXPECT_TRUE(text == before) << text.size() << ": " << text.substr(0, 80);
  EXPECT_EQ(::close(reader), 0);
  EXPECT_TRUE(readText(drive / name) == after);
}

TEST_F(DriveOpenFilesTest, AReaderReadsWhatItOpenedWhenAnotherProgramSavesOverItByRename) {
  const size_t size = 3 << 20;
  writeTextFile(remote() / "read.bin", patterned(size, 0));
  writeTextFile(remote() / "cold.bin", patterned(size, 1));
  writeTextFile(remote() / "written.txt", "old contents");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());

  {
    SCOPED_TRACE("its bytes all here");
    ASSERT_TRUE(readText(drive / "read.bin") == patterned(size, 0));
    saveOverAReader(drive, remote(), "read.bin", patterned(size, 0), patterned(size / 3, 7),
                    [&] { return settled(); });
  }
  {
    // The new contents wait to go up until the reader has the bytes it is still fetching from
    // the remote's file, which they would replace.
    SCOPED_TRACE("its bytes still on their way");
    extension()->holdStreams(512 << 10);
    saveOverAReader(
        drive, remote(), "cold.bin", patterned(size, 1), patterned(size / 3, 8),
        [&] { return settled(); },
        [&] {
          EXPECT_FALSE(eventually(
              [&] { return readText(remote() / "cold.bin") == patterned(size / 3, 8); }, 2));
          extension()->releaseStreams();
        });
  }
  {
    // A writer of the replaced file neither holds the new contents back nor reaches the
    // remote with what it writes afterwards.
    SCOPED_TRACE("a writer of the replaced file");
    int writer = ::open((drive / "written.txt").c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::pwrite(writer, "OLD", 3, 0), 3);
    writeText(drive / "written.txt.tmp", "new");
    ASSERT_EQ(::rename((drive / "written.txt.tmp").c_str(), (drive / "written.txt").c_str()), 0);
    ASSERT_TRUE(settled());
    EXPECT_EQ(readText(remote() / "written.txt"), "new");
    EXPECT_EQ(readAllUncached(writer), "OLD contents");
    ASSERT_EQ(::pwrite(writer, "!", 1, 12), 1);
    EXPECT_EQ(sizeOf(writer), 13);
    EXPECT_EQ(::close(writer), 0);
    ASSERT_TRUE(settled());
    EXPECT_EQ(readText(remote() / "written.txt"), "new");
    EXPECT_EQ(readText(drive / "written.txt"), "new");
  }
  EXPECT_TRUE(eventually([&] { return host->drive("drive-1")->openFiles() == 0; }));
  EXPECT_EQ(told(), std::vector<std::string>{});
}

TEST_F(DriveOpenFilesTest, AFileDeletedWhileOpenCanBeOpenedAgainThroughProc) {
  const size_t size = 3 << 20;
  writeTextFile(remote() / "kept.bin", patterned(size, 2));
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());

  // Deleted before a byte of it was read.
  int fd = ::open((drive / "kept.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::unlink((drive / "kept.bin").c_str()), 0);
  auto self = "/proc/self/fd/" + std::to_string(fd);
  EXPECT_TRUE(readText(self) == patterned(size, 2)) << readText(self).size();

  // Whoever has it open shares it: what one writes, the others read; emptied, it is empty
  // for all. None of it reaches the remote.
  int again = ::open(self.c_str(), O_RDWR);
  ASSERT_GE(again, 0) << std::strerror(errno);
  ASSERT_EQ(::pwrite(again, "HEAD", 4, 0), 4);
  EXPECT_EQ(readAllUncached(fd), "HEAD" + patterned(size, 2).substr(4));
  int emptier = ::open(self.c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(emptier, 0) << std::strerror(errno);
  EXPECT_EQ(sizeOf(fd), 0);
  EXPECT_EQ(readAllUncached(fd), "");
  ASSERT_EQ(::pwrite(emptier, "short", 5, 0), 5);
  EXPECT_EQ(::close(emptier), 0);
  EXPECT_EQ(readAllUncached(again), "short");
  EXPECT_EQ(::close(again), 0);
  EXPECT_EQ(::close(fd), 0);
  ASSERT_TRUE(settled());
  EXPECT_FALSE(fs::exists(remote() / "kept.bin"));
  EXPECT_FALSE(fs::exists(drive / "kept.bin"));

  // A program's temporary file, made and deleted by it, read through its descriptor by
  // another program; it never travels.
  auto writer = platform::Process::run(
      {"/bin/sh",
       {"-c", "exec 3<>\"$1\" && printf %s \"$2\" >&3 && rm \"$1\" && { read -r _ || :; }", "sh",
        (drive / "scratch.tmp").string(), "scratch contents"},
       {"PATH=/usr/bin:/bin"},
       {},
       {}});
  auto descriptor = "/proc/" + std::to_string(writer->processIdentifier()) + "/fd/3";
  // Descriptor 3 may come from whoever started this test until the shell opens the file.
  auto deleted = (drive / "scratch.tmp").string() + " (deleted)";
  EXPECT_TRUE(eventually([&] {
    std::error_code error;
    return fs::read_symlink(descriptor, error).string() == deleted;
  }));
  EXPECT_EQ(readText(descriptor), "scratch contents");
  auto copied = root.path() / "copied.txt";
  auto copy = platform::Process::run(
      {"/bin/cp", {descriptor, copied.string()}, {"PATH=/usr/bin:/bin"}, {}, {}});
  copy->waitUntilExit();
  EXPECT_EQ(copy->terminationStatus(), 0);
  EXPECT_EQ(readText(copied), "scratch contents");
  writer->closeStandardInput();
  writer->waitUntilExit();
  EXPECT_EQ(writer->terminationStatus(), 0);
  ASSERT_TRUE(settled());
  EXPECT_FALSE(fs::exists(remote() / "scratch.tmp"));
  EXPECT_TRUE(eventually([&] { return host->drive("drive-1")->openFiles() == 0; }));
  EXPECT_EQ(told(), std::vector<std::string>{});
}

// An editor's autosave or a log rotated by rename, saving again and again while another
// program opens the file again and again: every open finds the file, whole, as on a local
// disk; the one from before a save or the one after it.
TEST_F(DriveOpenFilesTest, OpensNeverMissAFileThatIsSavedByRenameMeanwhile) {
  auto version = [](int i) {
    return "version " + std::to_string(i) + "\n" + patterned(4096 + size_t(i), i);
  };
  writeTextFile(remote() / "doc.txt", version(0));
  // Nothing goes up until the end: a temporary file renamed at once never travels, however
  // slow the machine.
  writeBackDelay = 600;
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  const auto path = drive / "doc.txt";
  const auto temporary = drive / "doc.txt.tmp";
  const int saves = 300;

  std::atomic<bool> done = false;
  std::string saveFailure;
  std::thread saver([&] {
    for (int i = 1; i <= saves && saveFailure.empty(); ++i) {
      auto text = version(i);
      int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size()) ||
          ::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0)
        saveFailure = "save " + std::to_string(i) + ": " + std::strerror(errno);
    }
    done = true;
  });
  int opens = 0;
  int failures = 0;
  std::string firstFailure;
  while (!done) {
    ++opens;
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
      if (!failures++) firstFailure = std::strerror(errno);
      continue;
    }
    auto text = readAllUncached(fd);
    ::close(fd);
    int shown = std::atoi(text.c_str() + std::min<size_t>(text.size(), 8));
    if (text != version(shown) && !failures++) firstFailure = "read " + text.substr(0, 20);
  }
  saver.join();
  EXPECT_EQ(saveFailure, "");
  EXPECT_EQ(failures, 0) << "of " << opens << " opens; the first: " << firstFailure;
  host->drive("drive-1")->retryNow();
  ASSERT_TRUE(settled());
  EXPECT_TRUE(readText(remote() / "doc.txt") == version(saves));
  EXPECT_TRUE(eventually([&] { return host->drive("drive-1")->openFiles() == 0; }));
  EXPECT_EQ(told(), std::vector<std::string>{});
}

using DriveOpenFilesEngineTest = DriveEngineFixture;

TEST_F(DriveOpenFilesEngineTest, AReaderReadsWhatItOpenedWhenAnotherProgramSavesOverItByRename) {
  const size_t size = 1 << 20;
  writeTextFile(remote(id) / "doc.bin", patterned(size, 3));
  auto drive = mountOne(id, "Engine Drive");
  ASSERT_FALSE(drive.empty());
  ASSERT_TRUE(readText(drive / "doc.bin") == patterned(size, 3));
  auto identifier = provider->context()->index.identifier("doc.bin").value_or("");
  saveOverAReader(drive, remote(id), "doc.bin", patterned(size, 3), patterned(size / 2, 9),
                  [&] { return settled(id); });
  EXPECT_EQ(provider->context()->index.identifier("doc.bin").value_or("-"), identifier);
}

}  // namespace
}  // namespace tarnwick::testing
