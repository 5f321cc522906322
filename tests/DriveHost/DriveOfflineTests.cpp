// The drive without its remote, over a real SFTP server that is stopped: what the drive holds
// answers at once once the drive knows the remote is gone, programs waiting on the drive end
// when they are interrupted or killed, and the host ends at once when asked to.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <optional>

#include "DriveHost/DriveServerSupport.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Process.h"
#include "Shared/RcloneDaemon.h"
#include "Support/ServedFolder.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// Once a save has found the server gone, the drive knows: a folder it never listed is an
// error at once (not an empty folder, which `rm -r` or a sync would take for one), listed
// folders, the drive's space, renames and deletes answer from what the drive holds, without
// waiting for a remote that would keep them for minutes; so does the first listing after a
// start without the remote. Once the server is back, what was done meanwhile reaches it.
TEST_F(DriveOfflineTest, WithoutTheRemoteTheDriveAnswersFromWhatItHoldsAtOnce) {
  auto served = server->folder();
  writeTextFile(served / "a.txt", "a");
  writeTextFile(served / "A" / "f.txt", "in A");
  writeTextFile(served / "Rm" / "x.txt", "x");
  writeTextFile(served / "Unlisted" / "u.txt", "u");
  auto drive = mountOne(sftp, "Offline Drive");
  ASSERT_FALSE(drive.empty());
  ASSERT_TRUE(fs::is_directory(drive / "Unlisted"));
  ASSERT_EQ(readText(drive / "A" / "f.txt"), "in A");
  ASSERT_TRUE(fs::exists(drive / "Rm" / "x.txt"));

  server->stop();
  writeText(drive / "new.txt", "made offline");
  ASSERT_TRUE(eventually([&] { return host->drive(sftp)->remoteUnreachable(); }, 300));
  stopAnswering();

  auto& unlisted = run({"/bin/ls", (drive / "Unlisted").string()});
  ASSERT_TRUE(unlisted.endsWithin(30));
  EXPECT_NE(unlisted.status(), 0);
  // What it wrote may come a moment after it ended.
  EXPECT_TRUE(eventually(
      [&] { return unlisted.errors().find("No route to host") != std::string::npos; }, 10))
      << unlisted.errors();
  auto& removeUnlisted = run({"/bin/rm", "-r", (drive / "Unlisted").string()});
  ASSERT_TRUE(removeUnlisted.endsWithin(30));
  EXPECT_NE(removeUnlisted.status(), 0);
  EXPECT_TRUE(fs::is_directory(drive / "Unlisted"));
  for (auto command : std::vector<std::vector<std::string>>{
           {"/bin/ls", (drive / "A").string()},
           {"/bin/df", drive.string()},
           {"/bin/mv", (drive / "a.txt").string(), (drive / "b.txt").string()},
           {"/bin/rm", "-r", (drive / "Rm").string()}}) {
    auto& ran = run(command);
    ASSERT_TRUE(ran.endsWithin(30)) << command.front();
    EXPECT_EQ(ran.status(), 0) << command.front() << ": " << ran.errors();
  }
  EXPECT_EQ(readText(drive / "A" / "f.txt"), "in A");
  EXPECT_EQ(fs::file_size(drive / "b.txt"), 1u);
  EXPECT_FALSE(fs::exists(drive / "a.txt"));
  EXPECT_FALSE(fs::exists(drive / "Rm"));

  // A start without the remote shows the last listings at once, with what was done since,
  // and serves the copies it held.
  host.reset();
  host = std::make_unique<DriveHost>(hostOptions());
  host->followRegistry();
  ASSERT_TRUE(host->drive(sftp) && host->drive(sftp)->mountPoint());
  drive = *host->drive(sftp)->mountPoint();
  auto& listed = run({"/bin/ls", drive.string(), (drive / "A").string()});
  ASSERT_TRUE(listed.endsWithin(30));
  EXPECT_EQ(listed.status(), 0) << listed.errors();
  EXPECT_TRUE(fs::exists(drive / "b.txt"));
  EXPECT_FALSE(fs::exists(drive / "a.txt"));
  EXPECT_FALSE(fs::exists(drive / "Rm"));
  EXPECT_EQ(readText(drive / "A" / "f.txt"), "in A");
  EXPECT_EQ(readText(drive / "new.txt"), "made offline");

  silent.reset();
  server->start();
  ASSERT_TRUE(eventually([&] { return host->drive(sftp)->pendingChanges() == 0; }, 300));
  EXPECT_EQ(readText(served / "b.txt"), "a");
  EXPECT_FALSE(fs::exists(served / "a.txt"));
  EXPECT_FALSE(fs::exists(served / "Rm"));
  EXPECT_EQ(readText(served / "new.txt"), "made offline");
  EXPECT_EQ(readText(served / "Unlisted" / "u.txt"), "u");
  // And the drive lists the remote afresh.
  EXPECT_TRUE(eventually([&] { return readText(drive / "Unlisted" / "u.txt") == "u"; }, 60));
}

// The remote stops answering while the drive still takes it for there: a listing and a read
// wait for it, and end when their programs are interrupted or killed, as the kernel holds a
// killed program until its request is answered.
TEST_F(DriveOfflineTest, AProgramWaitingOnTheDriveEndsWhenInterruptedOrKilled) {
  auto served = server->folder();
  writeTextFile(served / "Unlisted" / "u.txt", "u");
  writeTextFile(served / "cold.txt", patterned(1 << 20, 1));
  auto drive = mountOne(sftp, "Offline Drive");
  ASSERT_FALSE(drive.empty());
  ASSERT_TRUE(fs::is_directory(drive / "Unlisted"));
  ASSERT_TRUE(fs::exists(drive / "cold.txt"));

  stopAnswering();
  auto& listing = run({"/bin/ls", (drive / "Unlisted").string()});
  auto& reading = run({"/bin/cat", (drive / "cold.txt").string()});
  EXPECT_FALSE(listing.endsWithin(1));
  EXPECT_FALSE(reading.endsWithin(0.1));
  listing.signal(SIGINT);
  reading.signal(SIGKILL);
  EXPECT_TRUE(listing.endsWithin(30));
  EXPECT_TRUE(reading.endsWithin(30));
}

bool isMountRoot(const fs::path& path) {
  struct stat self {
  }, parent{};
  return ::stat(path.c_str(), &self) == 0 && ::stat(path.parent_path().c_str(), &parent) == 0 &&
         self.st_dev != parent.st_dev;
}

// The drive host program, asked to end while a program waits on a remote that stopped
// answering, ends at once, and lets the program go; the copies it held serve the next start,
// still without the remote.
TEST(DriveOfflineProgramTest, SIGTERMEndsTheHostAtOnceAndItsCopiesServeTheNextStart) {
  TemporaryDirectory root;
  auto container = root.path() / "container";
  auto folder = root.path() / "drives" / "Program Drive";
  platform::createDirectories(container);
  ServedFolder server("sftp", serverOptions);
  writeTextFile(server.folder() / "doc.txt", "cached bytes");
  writeTextFile(server.folder() / "Unlisted" / "u.txt", "u");
  {
    RcloneDaemon::Options options;
    options.container = container;
    options.startTimeout = 300;
    RcloneDaemon::create(options)->call("config/create", sftpRemote("drive1", server.port()), 60);
  }
  platform::FileProviderContainerService service(container, nullptr);
  service.addDomain(platform::FileProviderDomain("drive1", "Program Drive"));
  std::shared_ptr<platform::Process> host;
  auto start = [&] {
    host = runDriveHostProgram(root.path(), container);
    return eventually([&] { return isMountRoot(folder) || !host->isRunning(); }, 120) &&
           host->isRunning();
  };
  struct Ender {
    std::shared_ptr<platform::Process>& host;
    ~Ender() {
      if (host && host->isRunning()) host->terminate();
      if (host) host->waitUntilExit();
    }
  } ender{host};

  ASSERT_TRUE(start()) << "the drive host ended; it could not mount";
  ASSERT_EQ(readText(folder / "doc.txt"), "cached bytes");
  server.stop();
  SilentServer silent(server.port());
  ASSERT_TRUE(silent.listening()) << std::strerror(errno);
  Command listing({"/bin/ls", (folder / "Unlisted").string()});
  EXPECT_FALSE(listing.endsWithin(1));

  host->terminate();
  EXPECT_TRUE(eventually([&] { return !host->isRunning(); }, 30));
  host->waitUntilExit();
  EXPECT_EQ(host->terminationStatus(), 0);
  EXPECT_FALSE(isMountRoot(folder));
  EXPECT_TRUE(listing.endsWithin(30));

  ASSERT_TRUE(start()) << "the drive host ended; it could not mount";
  EXPECT_EQ(readText(folder / "doc.txt"), "cached bytes");
}

}  // namespace
}  // namespace tarnwick::testing
