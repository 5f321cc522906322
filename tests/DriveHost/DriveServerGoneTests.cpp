// The drive while its server goes away or stops answering: programs waiting on it hear so as
// soon as the host knows, and the host learns it by asking the server itself when a wait hears
// nothing, or a download fails; a program waiting on a file's download leaves when it is
// killed; what the drive holds is served while many programs wait on the remote; and a host
// asked to stop doesn't wait for a listing of the remote.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DriveHost/DriveServerSupport.h"
#include "Platform/FileProvider/FileProviderError.h"
#include "Platform/Foundation/Files.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// What a program wrote to its standard error, once it has: it may come a moment after the
// program ended.
bool said(Command& command, const std::string& text) {
  return eventually([&] { return command.errors().find(text) != std::string::npos; });
}

class SftpServerGoneTest : public DriveOfflineTest {};

// A server that went away refuses connections. A listing of a folder never listed and a read
// of a file never downloaded, both under way, end with the remote unreachable, not with a bare
// input/output error; and the drive counts the remote unreachable from then on.
TEST_F(SftpServerGoneTest, ProgramsWaitingOnAServerThatWentAwayHearItCantBeReached) {
  auto served = server->folder();
  writeTextFile(served / "Unlisted" / "u.txt", "u");
  writeTextFile(served / "cold.bin", patterned(1 << 20, 1));
  auto drive = mountOne(sftp, "Gone Drive");
  ASSERT_FALSE(drive.empty());
  ASSERT_TRUE(fs::is_directory(drive / "Unlisted"));
  ASSERT_TRUE(fs::exists(drive / "cold.bin"));

  server->stop();
  auto& listing = run({"/bin/ls", (drive / "Unlisted").string()});
  auto& reading = run({"/bin/cat", (drive / "cold.bin").string()});
  ASSERT_TRUE(listing.endsWithin(0));
  ASSERT_TRUE(reading.endsWithin(0));
  EXPECT_NE(listing.status(), 0);
  EXPECT_NE(reading.status(), 0);
  EXPECT_TRUE(said(listing, "No route to host")) << listing.errors();
  EXPECT_TRUE(said(reading, "No route to host")) << reading.errors();
  EXPECT_TRUE(host->drive(sftp)->remoteUnreachable());
}

// A server that stops answering (frozen) still takes connections, and the engine waits on it
// for many minutes. The host finds it gone by its silence: the programs waiting on it end with
// the remote unreachable. Once it answers again, the drive reads from it again.
TEST_F(SftpServerGoneTest, AServerThatStopsAnsweringIsFoundGoneAndItsWaitsEnd) {
  auto served = server->folder();
  writeTextFile(served / "Unlisted" / "u.txt", "u");
  auto contents = patterned(6, 2);
  writeTextFile(served / "cold.txt", contents);
  auto drive = mountOne(sftp, "Frozen Drive");
  ASSERT_FALSE(drive.empty());
  ASSERT_TRUE(fs::is_directory(drive / "Unlisted"));
  ASSERT_TRUE(fs::exists(drive / "cold.txt"));

  server->freeze();
  auto& listing = run({"/bin/ls", (drive / "Unlisted").string()});
  auto& reading = run({"/bin/cat", (drive / "cold.txt").string()});
  ASSERT_TRUE(listing.endsWithin(0));
  ASSERT_TRUE(reading.endsWithin(0));
  EXPECT_TRUE(said(listing, "No route to host")) << listing.errors();
  EXPECT_TRUE(said(reading, "No route to host")) << reading.errors();
  EXPECT_TRUE(host->drive(sftp)->remoteUnreachable());

  server->thaw();
  EXPECT_TRUE(eventually([&] { return !host->drive(sftp)->remoteUnreachable(); }));
  EXPECT_TRUE(eventually([&] { return readText(drive / "cold.txt") == contents; }));
  EXPECT_TRUE(eventually([&] { return readText(drive / "Unlisted" / "u.txt") == "u"; }));
}

// The drive over a local folder whose streams and listings a test holds, as a server that
// stopped answering holds them, and whose answer to the question whether it is there a test
// sets.
class DriveWaitsTest : public DriveHostFixture {
 protected:
  void TearDown() override {
    if (auto extension = this->extension()) {
      extension->releaseStreams();
      extension->releaseListings();
    }
    DriveHostFixture::TearDown();
    // Programs still waiting on the drive ended when it went.
    commands.clear();
  }
  DriveHost::Options hostOptions() override {
    auto options = DriveHostFixture::hostOptions();
    options.drive.probe = [this](std::stop_token) {
      if (gone) throw platform::FileProviderError(platform::FileProviderError::serverUnreachable);
    };
    return options;
  }
  Command& run(std::vector<std::string> command) {
    commands.push_back(std::make_unique<Command>(std::move(command)));
    return *commands.back();
  }
  // Appends a line to the file, as `echo x >> file` does (bash names the error of its write).
  Command& append(const fs::path& file) {
    return run({"/bin/bash", "-c", "echo x >> \"$1\"", "bash", file.string()});
  }
  DriveFileSystem& fileSystem() { return *host->drive("drive-1"); }

  std::atomic<bool> gone = false;  // the remote doesn't answer the host's question
  std::vector<std::unique_ptr<Command>> commands;
};

// Many programs wait on downloads that don't come, readers and writers (each holds one of the
// host's threads, and a reader one of the kernel's requests in the background): a file the
// drive holds still opens and reads meanwhile. A writer killed while it waits leaves at once;
// the others write once the bytes come.
TEST_F(DriveWaitsTest, WhatTheDriveHoldsIsServedWhileManyProgramsWaitOnTheRemote) {
  constexpr int many = 24;
  auto name = [](const char* kind, int i) {
    return std::string(kind) + std::to_string(i) + ".txt";
  };
  for (int i = 0; i < many; ++i) {
    writeTextFile(remote() / name("w", i), "old\n");
    writeTextFile(remote() / name("r", i), "read me\n");
  }
  writeTextFile(remote() / "here.txt", "held here");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  ASSERT_EQ(readText(drive / "here.txt"), "held here");

  extension()->holdStreams(0);
  std::vector<Command*> writers, readers;
  for (int i = 0; i < many; ++i) {
    writers.push_back(&append(drive / name("w", i)));
    readers.push_back(&run({"/bin/cat", (drive / name("r", i)).string()}));
  }
  ASSERT_TRUE(eventually([&] { return fileSystem().waitsOnRemote() >= size_t(2 * many); }))
      << fileSystem().waitsOnRemote() << " waits under way";

  int fd = ::open((drive / "here.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  EXPECT_EQ(readAllUncached(fd), "held here");
  EXPECT_EQ(::close(fd), 0);

  writers[0]->signal(SIGKILL);
  EXPECT_TRUE(writers[0]->endsWithin(0));
  EXPECT_GT(extension()->heldStreams, 0);

  extension()->releaseStreams();
  for (int i = 0; i < many; ++i) {
    ASSERT_TRUE(readers[i]->endsWithin(0));
    EXPECT_EQ(readers[i]->status(), 0) << readers[i]->errors();
    if (i == 0) continue;
    ASSERT_TRUE(writers[i]->endsWithin(0));
    EXPECT_EQ(writers[i]->status(), 0) << writers[i]->errors();
  }
  ASSERT_TRUE(settled());
  EXPECT_EQ(readText(remote() / name("w", 0)), "old\n");
  for (int i = 1; i < many; ++i) EXPECT_EQ(readText(remote() / name("w", i)), "old\nx\n") << i;
}

// Programs wait on a remote that stopped answering: a read and a write of files still to
// download, a listing. Once the host finds the remote unreachable, asked because they heard
// nothing, every one of them ends with the remote unreachable, and the downloads end too.
TEST_F(DriveWaitsTest, WhenTheRemoteIsFoundUnreachableEveryWaitOnItEnds) {
  writeTextFile(remote() / "r.txt", "read me");
  writeTextFile(remote() / "w.txt", "old\n");
  writeTextFile(remote() / "Folder" / "f.txt", "f");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  ASSERT_TRUE(fs::is_directory(drive / "Folder"));

  extension()->holdStreams(0);
  extension()->holdListings();
  auto& reading = run({"/bin/cat", (drive / "r.txt").string()});
  auto& writing = append(drive / "w.txt");
  auto& listing = run({"/bin/ls", (drive / "Folder").string()});
  ASSERT_TRUE(eventually([&] { return fileSystem().waitsOnRemote() >= 3; }));
  ASSERT_FALSE(fileSystem().remoteUnreachable());

  gone = true;
  for (auto* command : {&reading, &writing, &listing}) {
    ASSERT_TRUE(command->endsWithin(0));
    EXPECT_NE(command->status(), 0);
    EXPECT_TRUE(said(*command, "No route to host")) << command->errors();
  }
  EXPECT_TRUE(fileSystem().remoteUnreachable());
  EXPECT_TRUE(eventually([&] { return extension()->heldStreams == 0; }));
  EXPECT_TRUE(eventually([&] { return fileSystem().waitsOnRemote() == 0; }));

  gone = false;
  extension()->releaseStreams();
  extension()->releaseListings();
  EXPECT_TRUE(eventually([&] { return !fileSystem().remoteUnreachable(); }));
  EXPECT_TRUE(eventually([&] { return readText(drive / "r.txt") == "read me"; }));
  EXPECT_TRUE(eventually([&] { return readText(drive / "Folder" / "f.txt") == "f"; }));
  EXPECT_EQ(readText(remote() / "w.txt"), "old\n");
}

// A rename onto a name the remote gave another item meanwhile looks for that item to keep it
// beside; a host asked to stop while that listing waits on a server that stopped answering
// stops, and the rename stays for the next run.
TEST_F(DriveWaitsTest, AHostAskedToStopDoesNotWaitForTheListingOfATakenName) {
  writeTextFile(remote() / "a.txt", "a");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  ASSERT_TRUE(fs::exists(drive / "a.txt"));
  writeTextFile(remote() / "b.txt", "made elsewhere");

  extension()->holdListings();
  ASSERT_EQ(::rename((drive / "a.txt").c_str(), (drive / "b.txt").c_str()), 0)
      << std::strerror(errno);
  ASSERT_TRUE(eventually([&] { return extension()->heldListings > 0; }));

  std::atomic<bool> ended = false;
  std::jthread stopping([&] {
    host.reset();
    ended = true;
  });
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
  extension()->releaseListings();
  stopping.join();
  EXPECT_TRUE(journalNames("b.txt"));
}

}  // namespace
}  // namespace tarnwick::testing
