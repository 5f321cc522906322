#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "DriveHost/DriveTestSupport.h"
#include "FileProvider/FileProviderExtension.h"
#include "FileProvider/ProviderTestSupport.h"
#include "Platform/FileProvider/FileProviderIdentifiers.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/JSON.h"
#include "Shared/RcloneDaemon.h"
#include "Shared/SharedContainer.h"
#include "Shared/TransferLog.h"
#include "Support/ServedFolder.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

class DriveEngineTest : public DriveEngineFixture {
 protected:
  std::string identifier(const std::string& path) {
    return provider->context()->index.identifier(path).value_or("");
  }
};

TEST_F(DriveEngineTest, ServesTheDriveThroughTheEngine) {
  writeTextFile(remote(id) / "doc.txt", "version 1");
  writeTextFile(remote(id) / "Folder" / "inner.txt", "inner");
  auto drive = mountOne(id, "Engine Drive");
  ASSERT_FALSE(drive.empty());

  // List, stat, read.
  EXPECT_TRUE(fs::is_directory(drive / "Folder"));
  EXPECT_EQ(fs::file_size(drive / "doc.txt"), 9u);
  EXPECT_EQ(readText(drive / "Folder" / "inner.txt"), "inner");
  // The root has no date of its own: it shows the time of mounting, not 1970.
  struct stat root {};
  ASSERT_EQ(::stat(drive.c_str(), &root), 0);
  EXPECT_GE(root.st_mtime, ::time(nullptr) - 600);

  // Write and close; copy in; mkdir and a folder that isn't empty.
  writeText(drive / "Folder" / "new.txt", "written");
  ASSERT_TRUE(settled(id));
  EXPECT_EQ(readText(remote(id) / "Folder" / "new.txt"), "written");
  ASSERT_EQ(::mkdir((drive / "Made").c_str(), 0755), 0);
  fs::copy_file(remote(id) / "doc.txt", drive / "Made" / "copy.txt");
  ASSERT_TRUE(settled(id));
  EXPECT_EQ(readText(remote(id) / "Made" / "copy.txt"), "version 1");
  EXPECT_EQ(::rmdir((drive / "Made").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);

  // Rename and move keep identifiers; a save by rename changes the original item.
  auto inner = identifier("Folder/inner.txt");
  fs::rename(drive / "Folder" / "inner.txt", drive / "Made" / "moved.txt");
  ASSERT_TRUE(settled(id));
  EXPECT_EQ(readText(remote(id) / "Made" / "moved.txt"), "inner");
  EXPECT_EQ(identifier("Made/moved.txt"), inner);
  auto doc = identifier("doc.txt");
  writeText(drive / "doc.txt.tmp", "version 2");
  fs::rename(drive / "doc.txt.tmp", drive / "doc.txt");
  ASSERT_TRUE(settled(id));
  EXPECT_EQ(readText(remote(id) / "doc.txt"), "version 2");
  EXPECT_FALSE(fs::exists(remote(id) / "doc.txt.tmp"));
  EXPECT_EQ(identifier("doc.txt"), doc);

  // Onto something the host has not seen yet (made on the remote since the folder was
  // listed, or in a folder made here): the rename takes the name, as rename(2) replaces, and
  // what was there is kept beside it, also when the file's own create is still on its way.
  writeTextFile(remote(id) / "Folder" / "theirs.txt", "theirs");
  writeTextFile(remote(id) / "Made" / "theirs.txt", "theirs too");
  std::error_code error;
  fs::rename(drive / "Made" / "moved.txt", drive / "Made" / "theirs.txt", error);
  EXPECT_FALSE(error) << error.message();
  writeText(drive / "Folder" / "mine.txt", "mine");
  fs::rename(drive / "Folder" / "mine.txt", drive / "Folder" / "theirs.txt", error);
  EXPECT_FALSE(error) << error.message();
  ASSERT_TRUE(settled(id));
  auto keptBeside = [&](const fs::path& folder) {
    std::vector<std::string> texts;
    for (const auto& entry : fs::directory_iterator(folder))
      if (entry.path().filename().string().starts_with("theirs (Conflict "))
        texts.push_back(readText(entry.path()));
    return texts;
  };
  EXPECT_EQ(readText(remote(id) / "Made" / "theirs.txt"), "inner");
  EXPECT_FALSE(fs::exists(remote(id) / "Made" / "moved.txt"));
  EXPECT_EQ(keptBeside(remote(id) / "Made"), std::vector<std::string>{"theirs too"});
  EXPECT_EQ(readText(remote(id) / "Folder" / "theirs.txt"), "mine");
  EXPECT_FALSE(fs::exists(remote(id) / "Folder" / "mine.txt"));
  EXPECT_EQ(keptBeside(remote(id) / "Folder"), std::vector<std::string>{"theirs"});
  EXPECT_EQ(readText(drive / "Folder" / "theirs.txt"), "mine");
  EXPECT_EQ(keptBeside(drive / "Folder"), std::vector<std::string>{"theirs"});
  EXPECT_TRUE(eventually([&] {
    auto notices = told();
    return std::count_if(notices.begin(), notices.end(), [](const std::string& notice) {
             return notice.find("“theirs.txt”") != std::string::npos &&
                    notice.find("also saved elsewhere") != std::string::npos;
           }) == 2;
  }));

  // A date set here goes with the file's upload.
  const timespec times[2] = {{0, UTIME_OMIT}, {1500000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (drive / "Made" / "theirs.txt").c_str(), times, 0), 0);
  ASSERT_TRUE(settled(id));
  struct stat landed {};
  ASSERT_EQ(::stat((remote(id) / "Made" / "theirs.txt").c_str(), &landed), 0);
  EXPECT_EQ(landed.st_mtime, 1500000000);
  EXPECT_EQ(readText(remote(id) / "Made" / "theirs.txt"), "inner");

  EXPECT_EQ(::unlink((drive / "Folder" / "new.txt").c_str()), 0);
  ASSERT_TRUE(settled(id));
  EXPECT_FALSE(fs::exists(remote(id) / "Folder" / "new.txt"));

  // A change on the remote shows after the working set is signalled.
  writeTextFile(remote(id) / "arrived.txt", "from elsewhere");
  service->manager(platform::FileProviderDomain(id, "Engine Drive"))
      ->signalEnumerator(std::string(platform::workingSetContainerItemIdentifier));
  host->takeRequests();
  EXPECT_EQ(readText(drive / "arrived.txt"), "from elsewhere");
}

// A listing taken while another change is being written leaves out what the drive never saw.
// A move the remote refuses for a name taken elsewhere still finds what holds the name and
// takes it, rather than waiting for a later try (here, ten minutes away).
class DriveEngineLateRetryTest : public DriveEngineTest {
 protected:
  DriveHost::Options hostOptions() override {
    auto options = DriveEngineTest::hostOptions();
    options.drive.retryDelay = 600;
    options.drive.maximumRetryDelay = 600;
    return options;
  }
};

TEST_F(DriveEngineLateRetryTest, ARenameOntoAnUnseenNameTakesItWhileAnotherChangeIsWritten) {
  writeTextFile(remote(id) / "mine.txt", "mine");
  auto drive = mountOne(id, "Engine Drive");
  ASSERT_FALSE(drive.empty());
  ASSERT_EQ(readText(drive / "mine.txt"), "mine");
  writeTextFile(remote(id) / "theirs.txt", "theirs");

  auto context = provider->context();
  context->writeStarted();
  std::error_code error;
  fs::rename(drive / "mine.txt", drive / "theirs.txt", error);
  EXPECT_FALSE(error) << error.message();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  context->writeEnded();

  ASSERT_TRUE(settled(id));
  EXPECT_EQ(readText(remote(id) / "theirs.txt"), "mine");
  EXPECT_FALSE(fs::exists(remote(id) / "mine.txt"));
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(remote(id)))
    if (entry.path().filename().string().starts_with("theirs (Conflict "))
      beside.push_back(readText(entry.path()));
  EXPECT_EQ(beside, std::vector<std::string>{"theirs"});
}

// Open files stay whole through their handles, whatever happened to their names: deleted
// on the remote, or deleted here (a temporary file's pattern), read on past the pages the
// kernel held.
TEST_F(DriveEngineTest, OpenFilesAreReadInWholeAfterTheirNameWentAway) {
  std::string big;
  for (int i = 0; big.size() < 3'000'000; ++i) big += "line " + std::to_string(i) + "\n";
  writeTextFile(remote(id) / "remote-gone.bin", big);
  writeTextFile(remote(id) / "unlinked-here.bin", big);
  auto drive = mountOne(id, "Engine Drive");
  ASSERT_FALSE(drive.empty());
  auto readFirst = [](int fd) {
    std::string text(1000, '\0');
    text.resize(size_t(std::max<ssize_t>(0, ::pread(fd, text.data(), text.size(), 0))));
    return text;
  };

  int fd = ::open((drive / "remote-gone.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(readFirst(fd), big.substr(0, 1000));
  // Its bytes are all here before the remote lets go of them.
  ASSERT_TRUE(readAllUncached(fd) == big);
  auto isTheBigFile = [&](int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return "fstat: " + std::string(std::strerror(errno));
    return S_ISREG(info.st_mode) && info.st_size == off_t(big.size())
               ? std::string("yes")
               : "mode " + std::to_string(info.st_mode) + ", size " + std::to_string(info.st_size);
  };
  fs::remove(remote(id) / "remote-gone.bin");
  signalWorkingSet(id);
  EXPECT_FALSE(fs::exists(drive / "remote-gone.bin"));
  EXPECT_EQ(isTheBigFile(fd), "yes");
  auto text = readAllUncached(fd);
  EXPECT_TRUE(text == big) << text.size() << " " << text.substr(0, 100);
  EXPECT_EQ(::close(fd), 0);

  fd = ::open((drive / "unlinked-here.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(readFirst(fd), big.substr(0, 1000));
  ASSERT_EQ(::unlink((drive / "unlinked-here.bin").c_str()), 0);
  EXPECT_EQ(isTheBigFile(fd), "yes");
  writeText(drive / "unlinked-here.bin", "new");
  EXPECT_EQ(readText(drive / "unlinked-here.bin"), "new");
  text = readAllUncached(fd);
  EXPECT_TRUE(text == big) << text.size() << " " << text.substr(0, 100);
  EXPECT_EQ(::close(fd), 0);
  ASSERT_TRUE(settled(id));
  EXPECT_EQ(readText(remote(id) / "unlinked-here.bin"), "new");
}

TEST_F(DriveEngineTest, AnUploadCancelledInTheTransfersWindowWaitsForTheNextChange) {
  // The drive host's own transfers say what becomes of the file.
  auto original = platform::Bundle::main();
  platform::Bundle::setMain(
      platform::Bundle::forProgram(platform::Bundle::extensionIdentifier, true));
  struct Restore {
    std::shared_ptr<const platform::Bundle> bundle;
    ~Restore() { platform::Bundle::setMain(bundle); }
  } restore{original};

  auto drive = mountOne(id, "Engine Drive");
  ASSERT_FALSE(drive.empty());
  // Slow enough to be cancelled while it runs.
  daemon->call("core/bwlimit", JSON{{"rate", "64k"}}, 60);
  std::string bytes(4 << 20, 'c');
  writeText(drive / "big.bin", bytes);
  auto uploads = [] {
    std::vector<Transfer> found;
    for (const auto& transfer : TransferLog::shared().transfers())
      if (transfer.name == "big.bin" && transfer.isUpload) found.push_back(transfer);
    return found;
  };
  // The upload under way (on a busy machine an earlier try may have failed before it).
  std::optional<Transfer> sending;
  ASSERT_TRUE(eventually([&] {
    for (const auto& transfer : uploads())
      if (transfer.state == Transfer::State::running && transfer.bytes > 0) sending = transfer;
    return sending.has_value();
  }));
  auto now = [&] {
    for (const auto& transfer : uploads())
      if (transfer.id == sending->id) return transfer;
    return Transfer{};
  };
  ASSERT_TRUE(TransferLog::requestCancel(sending->id));
  ASSERT_TRUE(eventually([&] { return now().state == Transfer::State::cancelled; }));
  EXPECT_NE(now().error.value_or("").find("stays on this computer"), std::string::npos);
  // Stopped in the engine too: nothing of it is sent any more.
  EXPECT_TRUE(eventually([&] {
    auto stats = daemon->call("core/stats", JSON::object(), 60);
    const JSON* transferring = platform::member(stats, "transferring");
    return !transferring || !transferring->is_array() || transferring->empty();
  }));

  // Not started again by itself (retries here come every few hundredths of a second).
  auto tries = uploads().size();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(uploads().size(), tries);
  EXPECT_EQ(host->drive(id)->pendingChanges(), 1u);
  EXPECT_EQ(readText(drive / "big.bin"), bytes);
  EXPECT_FALSE(fs::exists(remote(id) / "big.bin"));

  // The next change sends it.
  daemon->call("core/bwlimit", JSON{{"rate", "off"}}, 60);
  {
    std::ofstream out(drive / "big.bin", std::ios::binary | std::ios::app);
    out << "more";
  }
  ASSERT_TRUE(settled(id));
  EXPECT_EQ(readText(remote(id) / "big.bin"), bytes + "more");
}

// A host started while the remote can't be reached serves the files whose bytes it held
// before, as long as they are the version the drive last listed, and the saves made
// meanwhile; a copy of another version is never served. (Without the remote, each folder
// takes the engine's retries, seconds, before it shows its last listing.)
TEST_F(DriveEngineTest, AHostStartedOfflineServesTheCopiesItHeld) {
  writeTextFile(remote(id) / "doc.txt", "cached bytes");
  writeTextFile(remote(id) / "moved-on.txt", "first");
  auto drive = mountOne(id, "Engine Drive");
  ASSERT_FALSE(drive.empty());
  ASSERT_EQ(readText(drive / "doc.txt"), "cached bytes");
  ASSERT_EQ(readText(drive / "moved-on.txt"), "first");

  auto restart = [&] {
    host.reset();
    provider.reset();
    daemon.reset();
    daemon = makeEngine();
    host = std::make_unique<DriveHost>(hostOptions());
    host->followRegistry();
    auto* mounted = host->drive(id);
    return mounted && mounted->mountPoint() ? *mounted->mountPoint() : fs::path();
  };
  // The remote moves on while the host is away; the next host lists it, but doesn't read it.
  writeTextFile(remote(id) / "moved-on.txt", "second, longer");
  drive = restart();
  ASSERT_FALSE(drive.empty());
  ASSERT_EQ(fs::file_size(drive / "moved-on.txt"), 14u);

  // The remote can no longer be reached: its address refuses every connection.
  int refusing = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(refusing, 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{refusing};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(refusing, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(refusing, reinterpret_cast<sockaddr*>(&address), &length), 0);
  auto config = containerDirectory() / "rclone.conf";
  auto text = readText(config);
  auto section = "[" + id + "]\ntype = alias\nremote = " + remote(id).string() + "\n";
  auto at = text.find(section);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, section.size(),
               "[" + id + "]\ntype = webdav\nurl = http://127.0.0.1:" +
                   std::to_string(ntohs(address.sin_port)) + "/\n");
  writeTextFile(config, text);

  drive = restart();
  ASSERT_FALSE(drive.empty());
  EXPECT_EQ(readText(drive / "doc.txt"), "cached bytes");
  // Its copy holds the earlier version, and the bytes of the listed one aren't here.
  auto readError = [](const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return errno;
    char buffer[64];
    int error = ::read(fd, buffer, sizeof buffer) < 0 ? errno : 0;
    ::close(fd);
    return error;
  };
  EXPECT_NE(readError(drive / "moved-on.txt"), 0);

  // Saves made now read back, also after another start without the remote.
  writeText(drive / "doc.txt", "edited offline");
  writeText(drive / "new.txt", "made offline");
  EXPECT_EQ(readText(drive / "doc.txt"), "edited offline");
  drive = restart();
  ASSERT_FALSE(drive.empty());
  EXPECT_EQ(readText(drive / "doc.txt"), "edited offline");
  EXPECT_EQ(readText(drive / "new.txt"), "made offline");
  EXPECT_EQ(readText(remote(id) / "doc.txt"), "cached bytes");
}

// The drive over an SFTP server whose disk is small: a file system of a few megabytes
// mounted over the folder it serves.
class SmallSFTPServerTest : public DriveEngineTest {
 protected:
  void SetUp() override {
    DriveEngineTest::SetUp();
    server.emplace("sftp", std::vector<std::string>{"--user", "tester", "--pass", "secret",
                                                    "--authorized-keys", "/dev/null"});
    if (::mount("tmpfs", server->folder().c_str(), "tmpfs", 0, "size=48m,mode=0755") != 0)
      GTEST_SKIP() << "a small disk can't be mounted here: " << std::strerror(errno);
    mounted = true;
    sftp = freshConnectionID();
    daemon->call("config/create",
                 JSON{{"name", sftp},
                      {"type", "sftp"},
                      {"parameters",
                       {{"host", "127.0.0.1"},
                        {"port", std::to_string(server->port())},
                        {"user", "tester"},
                        {"pass", "secret"}}},
                      {"opt", {{"obscure", true}}}},
                 60);
  }
  void TearDown() override {
    DriveEngineTest::TearDown();
    if (mounted) ::umount2(server->folder().c_str(), MNT_DETACH);
    server.reset();
  }
  DriveHost::Options hostOptions() override {
    auto options = DriveEngineTest::hostOptions();
    options.space = DriveHost::engineSpace;
    return options;
  }
  size_t toldOfNoRoom() {
    auto notices = told();
    return std::count_if(notices.begin(), notices.end(), [](const std::string& notice) {
      return notice.find("There is no room left on the remote.") != std::string::npos;
    });
  }

  std::optional<ServedFolder> server;
  bool mounted = false;
  std::string sftp;
};

// A save too large for what is left on the server fails with a bare "failure" from SFTP, not
// a word of space. The remote's own account of its free space tells it: the save waits, the
// user hears once that the remote is full, the file there stays whole, and once room is made
// the save lands without anyone doing anything.
TEST_F(SmallSFTPServerTest, ASaveTheRemoteHasNoRoomForWaitsAndLandsOnceThereIs) {
  auto served = server->folder();
  const std::string before(1 << 20, 'o');
  writeTextFile(served / "doc.bin", before);
  writeTextFile(served / "filler", std::string(40 << 20, 'f'));
  auto drive = mountOne(sftp, "Small Drive");
  ASSERT_FALSE(drive.empty());
  ASSERT_EQ(fs::file_size(drive / "doc.bin"), before.size());

  // Much larger than the room left: every try ends in the bare failure.
  const std::string saved(30 << 20, 'n');
  writeText(drive / "doc.bin", saved);
  ASSERT_TRUE(eventually([&] { return toldOfNoRoom() > 0; }, 600))
      << ::testing::PrintToString(told());
  EXPECT_TRUE(journalNames("doc.bin", sftp));
  EXPECT_FALSE(fs::exists(service->domainDirectory(sftp) / "Kept"));
  EXPECT_TRUE(readText(served / "doc.bin") == before);
  EXPECT_TRUE(readText(drive / "doc.bin") == saved);

  fs::remove(served / "filler");
  ASSERT_TRUE(eventually([&] { return readText(served / "doc.bin") == saved; }, 600));
  EXPECT_TRUE(settled(sftp));
  EXPECT_EQ(toldOfNoRoom(), 1u);
  EXPECT_FALSE(fs::exists(service->domainDirectory(sftp) / "Kept"));
}

}  // namespace
}  // namespace tarnwick::testing
