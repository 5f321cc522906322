#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "DriveHost/DriveTestSupport.h"
#include "Platform/FileProvider/FileProviderIdentifiers.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Process.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

int renameNoReplace(const fs::path& from, const fs::path& to) {
  return static_cast<int>(
      ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE));
}

using DriveMountTest = DriveHostFixture;

// Files of `folder` whose names begin with `prefix` and end with `suffix`.
std::vector<fs::path> filesLike(const fs::path& folder, const std::string& prefix,
                                const std::string& suffix) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    auto name = entry.path().filename().string();
    if (name.size() >= prefix.size() + suffix.size() && name.rfind(prefix, 0) == 0 &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      found.push_back(entry.path());
  }
  return found;
}

TEST_F(DriveMountTest, ListsStatsReadsAndWritesThrough) {
  writeTextFile(remote() / "notes.txt", "hello");
  writeTextFile(remote() / "Docs" / "plan.md", "# plan");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());

  EXPECT_EQ(drive, drives() / "My Drive");
  EXPECT_EQ(service->mountPoint("drive-1"), drive);
  EXPECT_NE(readText(bookmarks()).find("/drives/My%20Drive My Drive\n"), std::string::npos);

  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(drive)) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"Docs", "notes.txt"}));
  EXPECT_TRUE(fs::is_directory(drive / "Docs"));
  EXPECT_EQ(fs::file_size(drive / "notes.txt"), 5u);
  EXPECT_EQ(readText(drive / "Docs" / "plan.md"), "# plan");

  auto id = extension()->identifierFor("notes.txt");
  writeText(drive / "notes.txt", "changed contents");
  ASSERT_TRUE(settled());
  EXPECT_EQ(readText(remote() / "notes.txt"), "changed contents");
  EXPECT_EQ(extension()->identifierFor("notes.txt"), id);
  EXPECT_EQ(fs::file_size(drive / "notes.txt"), 16u);

  writeText(drive / "Docs" / "new.txt", "new file");
  EXPECT_EQ(readText(drive / "Docs" / "new.txt"), "new file");
  ASSERT_TRUE(settled());
  EXPECT_EQ(readText(remote() / "Docs" / "new.txt"), "new file");
  EXPECT_EQ(readText(drive / "Docs" / "new.txt"), "new file");

  // Appending keeps what was there.
  {
    std::ofstream out(drive / "Docs" / "new.txt", std::ios::app);
    out << "+more";
  }
  ASSERT_TRUE(settled());
  EXPECT_EQ(readText(remote() / "Docs" / "new.txt"), "new file+more");
  fs::resize_file(drive / "Docs" / "new.txt", 3);
  ASSERT_TRUE(settled());
  EXPECT_EQ(readText(remote() / "Docs" / "new.txt"), "new");

  EXPECT_EQ(::access((drive / "missing").c_str(), F_OK), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(DriveMountTest, CopiesTreesInAndRenamesMovesAndDeletes) {
  writeTextFile(root.path() / "tree" / "a.txt", "A");
  writeTextFile(root.path() / "tree" / "sub" / "b.txt", "B");
  writeTextFile(root.path() / "tree" / "sub" / "deeper" / "c.txt", "C");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());

  fs::copy(root.path() / "tree", drive / "tree", fs::copy_options::recursive);
  ASSERT_TRUE(settled());
  EXPECT_EQ(readText(remote() / "tree" / "sub" / "deeper" / "c.txt"), "C");
  EXPECT_EQ(readText(remote() / "tree" / "a.txt"), "A");

  auto id = extension()->identifierFor("tree/sub/b.txt");
  fs::rename(drive / "tree" / "sub" / "b.txt", drive / "tree" / "sub" / "renamed.txt");
  ASSERT_TRUE(settled());
  EXPECT_TRUE(fs::exists(remote() / "tree" / "sub" / "renamed.txt"));
  EXPECT_FALSE(fs::exists(remote() / "tree" / "sub" / "b.txt"));
  EXPECT_EQ(extension()->identifierFor("tree/sub/renamed.txt"), id);

  fs::rename(drive / "tree" / "sub" / "renamed.txt", drive / "tree" / "moved.txt");
  ASSERT_TRUE(settled());
  EXPECT_EQ(readText(remote() / "tree" / "moved.txt"), "B");
  EXPECT_EQ(readText(drive / "tree" / "moved.txt"), "B");

  // A folder moves with what is in it.
  fs::rename(drive / "tree" / "sub", drive / "sub-moved");
  EXPECT_EQ(readText(drive / "sub-moved" / "deeper" / "c.txt"), "C");
  ASSERT_TRUE(settled());
  EXPECT_EQ(readText(remote() / "sub-moved" / "deeper" / "c.txt"), "C");

  ASSERT_EQ(::mkdir((drive / "empty").c_str(), 0755), 0);
  ASSERT_TRUE(settled());
  EXPECT_TRUE(fs::is_directory(remote() / "empty"));
  EXPECT_EQ(::mkdir((drive / "empty").c_str(), 0755), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(::rmdir((drive / "sub-moved").c_str()), -1);
  EXPECT_EQ(errno, ENOTEMPTY);
  EXPECT_TRUE(fs::exists(remote() / "sub-moved" / "deeper" / "c.txt"));
  EXPECT_EQ(::rmdir((drive / "empty").c_str()), 0);
  ASSERT_TRUE(settled());
  EXPECT_FALSE(fs::exists(remote() / "empty"));

  EXPECT_EQ(::unlink((drive / "tree" / "a.txt").c_str()), 0);
  ASSERT_TRUE(settled());
  EXPECT_FALSE(fs::exists(remote() / "tree" / "a.txt"));
  EXPECT_FALSE(fs::exists(drive / "tree" / "a.txt"));
}

TEST_F(DriveMountTest, SafeSaveByRenameKeepsTheItem) {
  writeTextFile(remote() / "doc.txt", "version 1");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  EXPECT_EQ(readText(drive / "doc.txt"), "version 1");
  auto id = extension()->identifierFor("doc.txt");

  writeText(drive / ".doc.txt.swp", "version 2");
  fs::rename(drive / ".doc.txt.swp", drive / "doc.txt");

  ASSERT_TRUE(settled());
  EXPECT_EQ(readText(remote() / "doc.txt"), "version 2");
  EXPECT_FALSE(fs::exists(remote() / ".doc.txt.swp"));
  EXPECT_EQ(extension()->identifierFor("doc.txt"), id);
  EXPECT_EQ(readText(drive / "doc.txt"), "version 2");
  EXPECT_FALSE(fs::exists(drive / ".doc.txt.swp"));
}

TEST_F(DriveMountTest, ASaveByRenameOfAFileOnItsWayUpReachesTheFile) {
  writeTextFile(remote() / "doc.txt", "version 1");
  // The temporary file's create has landed before the file's upload begins.
  writeBackDelay = 0.5;
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  ASSERT_EQ(readText(drive / "doc.txt"), "version 1");
  extension()->uploadMilliseconds = 200;
  writeText(drive / ".doc.txt.swp", "version 2");
  ASSERT_TRUE(eventually([&] { return extension()->uploadsAtOnce > 0; }));
  fs::rename(drive / ".doc.txt.swp", drive / "doc.txt");
  ASSERT_TRUE(settled());
  EXPECT_EQ(readText(remote() / "doc.txt"), "version 2");
  EXPECT_FALSE(fs::exists(remote() / ".doc.txt.swp"));
  EXPECT_EQ(readText(drive / "doc.txt"), "version 2");
}

// A rename onto a name the host has not seen taken (made on the remote after the host listed
// the folder) takes the name, as rename(2) replaces its target, and keeps what was there
// beside it: the same end whether the renamed file is old, new and not sent yet, on its way,
// or renamed while the remote can't be reached and the name was taken meanwhile.
TEST_F(DriveMountTest, ARenameOntoANameTakenElsewhereTakesItAndKeepsTheOtherBeside) {
  enum class When { landed, notSentYet, onItsWay, offline };
  int round = 0;
  for (auto when : {When::landed, When::notSentYet, When::onItsWay, When::offline}) {
    SCOPED_TRACE(round);
    auto id = "drive-" + std::to_string(++round);
    writeTextFile(remote(id) / "known.txt", "known");
    if (when == When::landed || when == When::offline)
      writeTextFile(remote(id) / "mine.txt", "mine");
    writeBackDelay = when == When::notSentYet ? 2 : 0.05;
    {
      std::lock_guard lock(extensionsMutex);
      notices.clear();
    }
    auto drive = mountOne(id);
    ASSERT_FALSE(drive.empty());
    ASSERT_TRUE(fs::exists(drive / "known.txt"));
    if (when == When::notSentYet) writeText(drive / "mine.txt", "mine");
    if (when == When::onItsWay) {
      extension(id)->uploadMilliseconds = 500;
      writeText(drive / "mine.txt", "mine");
      ASSERT_TRUE(eventually([&] { return extension(id)->uploadsAtOnce > 0; }));
    }
    if (when == When::offline) extension(id)->offline = true;
    if (when != When::offline) writeTextFile(remote(id) / "theirs.txt", "theirs");
    std::error_code error;
    fs::rename(drive / "mine.txt", drive / "theirs.txt", error);
    EXPECT_FALSE(error) << error.message();
    if (when == When::offline) {
      writeTextFile(remote(id) / "theirs.txt", "theirs");
      extension(id)->offline = false;
      host->drive(id)->retryNow();
    }
    ASSERT_TRUE(settled(id));
    EXPECT_EQ(readText(remote(id) / "theirs.txt"), "mine");
    EXPECT_FALSE(fs::exists(remote(id) / "mine.txt"));
    auto beside = filesLike(remote(id), "theirs (Conflict ", ".txt");
    ASSERT_EQ(beside.size(), 1u);
    EXPECT_EQ(readText(beside[0]), "theirs");
    EXPECT_EQ(readText(drive / "theirs.txt"), "mine");
    EXPECT_EQ(readText(drive / beside[0].filename()), "theirs");
    EXPECT_FALSE(fs::exists(drive / "mine.txt"));
    EXPECT_TRUE(eventually([&] {
      auto said = told();
      return said.size() == 1 && said[0].find("also saved elsewhere") != std::string::npos;
    })) << (told().empty() ? "" : told()[0]);
    EXPECT_FALSE(fs::exists(service->domainDirectory(id) / "Kept"));
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(remote(id)))
      names.insert(entry.path().filename().string());
    EXPECT_EQ(names.size(), 3u);  // known, theirs and the one kept beside

    // A name the host knows is no such case: it is refused when it mustn't be replaced.
    EXPECT_EQ(renameNoReplace(drive / "theirs.txt", drive / "known.txt"), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(readText(remote(id) / "known.txt"), "known");
  }
}

// The host's own record of the remote stands in for a server that doesn't answer: renames
// and the drive's space don't wait for it.
class SlowServerTest : public DriveHostFixture {
 protected:
  DriveHost::Options hostOptions() override {
    auto options = DriveHostFixture::hostOptions();
    options.drive.spaceRefreshInterval = 0;
    options.drive.quickAnswer = 1;
    options.space = [this](const platform::FileProviderDomain&,
                           platform::FileProviderReplicatedExtension&, std::stop_token) {
      std::unique_lock lock(spaceMutex);
      ++spaceAsked;
      spaceChanged.wait(lock, [&] { return !holdingSpace; });
      return DriveFileSystem::Space{int64_t(1) << 20, int64_t(1) << 30};
    };
    return options;
  }
  void holdSpace(bool holding) {
    {
      std::lock_guard lock(spaceMutex);
      holdingSpace = holding;
    }
    spaceChanged.notify_all();
  }
  void TearDown() override {
    holdSpace(false);
    if (auto provider = extension()) provider->releaseListings();
    DriveHostFixture::TearDown();
  }
  std::mutex spaceMutex;
  std::condition_variable spaceChanged;
  bool holdingSpace = false;
  int spaceAsked = 0;
};

// Runs `call` on a thread of its own; whether it came back while the server was held.
bool returnsWhileHeld(const std::function<void()>& call, const std::function<void()>& release) {
  std::atomic<bool> done = false;
  std::thread caller([&] {
    call();
    done = true;
  });
  bool returned = eventually([&] { return done.load(); });
  release();
  caller.join();
  return returned;
}

TEST_F(SlowServerTest, RenamesAndTheDrivesSpaceDoNotWaitForAServerThatStoppedAnswering) {
  writeTextFile(remote() / "a.txt", "a");
  writeTextFile(remote() / "Docs" / "b.txt", "b");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  ASSERT_TRUE(fs::exists(drive / "a.txt"));
  struct statvfs before {};
  ASSERT_TRUE(eventually([&] {
    return ::statvfs(drive.c_str(), &before) == 0 &&
           before.f_blocks * before.f_frsize == uint64_t(1) << 30;
  }));

  ASSERT_TRUE(fs::exists(drive / "Docs" / "b.txt"));
  // From here on the server takes listings and questions of space, and never answers.
  extension()->holdListings();
  holdSpace(true);
  int renamed = -1;
  EXPECT_TRUE(returnsWhileHeld(
      [&] { renamed = ::rename((drive / "a.txt").c_str(), (drive / "Docs" / "a2.txt").c_str()); },
      [&] { extension()->releaseListings(); }));
  EXPECT_EQ(renamed, 0) << std::strerror(errno);
  struct statvfs during {};
  int answered = -1;
  EXPECT_TRUE(returnsWhileHeld([&] { answered = ::statvfs(drive.c_str(), &during); },
                               [&] { holdSpace(false); }));
  EXPECT_EQ(answered, 0);
  EXPECT_EQ(during.f_blocks * during.f_frsize, uint64_t(1) << 30);
  ASSERT_TRUE(settled());
  EXPECT_EQ(readText(remote() / "Docs" / "a2.txt"), "a");
  EXPECT_FALSE(fs::exists(remote() / "a.txt"));
}

TEST_F(DriveMountTest, RemoteChangesAppearAfterAWorkingSetSignal) {
  writeTextFile(remote() / "stays.txt", "one");
  writeTextFile(remote() / "goes.txt", "bye");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  EXPECT_EQ(readText(drive / "stays.txt"), "one");
  ASSERT_TRUE(fs::exists(drive / "goes.txt"));

  writeTextFile(remote() / "stays.txt", "one, and more");
  writeTextFile(remote() / "arrived.txt", "hi");
  fs::remove(remote() / "goes.txt");

  auto manager = service->manager(platform::FileProviderDomain("drive-1", "My Drive"));
  manager->signalEnumerator(std::string(platform::workingSetContainerItemIdentifier));
  host->takeRequests();

  EXPECT_EQ(readText(drive / "stays.txt"), "one, and more");
  EXPECT_EQ(fs::file_size(drive / "stays.txt"), 13u);
  EXPECT_EQ(readText(drive / "arrived.txt"), "hi");
  EXPECT_FALSE(fs::exists(drive / "goes.txt"));

  // A re-import lists everything again.
  writeTextFile(remote() / "Later" / "x.txt", "x");
  manager->reimportItems(std::string(platform::rootContainerItemIdentifier));
  host->takeRequests();
  EXPECT_EQ(readText(drive / "Later" / "x.txt"), "x");
}

TEST_F(DriveMountTest, FailedUploadIsKeptAndRetriedAlsoAfterARestart) {
  writeTextFile(remote() / "report.txt", "old");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  ASSERT_EQ(readText(drive / "report.txt"), "old");

  extension()->failingUploads = 1000;
  writeText(drive / "report.txt", "saved while offline");
  EXPECT_TRUE(eventually([&] { return extension()->failingUploads < 998; }));
  EXPECT_EQ(readText(remote() / "report.txt"), "old");
  EXPECT_EQ(host->drive("drive-1")->pendingChanges(), 1u);
  // The local copy is what the user sees meanwhile.
  EXPECT_EQ(readText(drive / "report.txt"), "saved while offline");
  auto journal = service->domainDirectory("drive-1") / "journal";
  EXPECT_TRUE(journalNames("report.txt"));
  struct stat info {};
  ASSERT_EQ(::stat(journal.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The host stops before the upload landed; the next one takes it over.
  host.reset();
  host = std::make_unique<DriveHost>(hostOptions());
  host->followRegistry();
  extension()->failingUploads = 2;
  EXPECT_TRUE(
      eventually([&] { return readText(remote() / "report.txt") == "saved while offline"; }));
  EXPECT_TRUE(settled());
  EXPECT_TRUE(journaled().empty());
}

TEST_F(DriveMountTest, AFullRemoteIsWaitedForAndToldNeverTakenForARefusal) {
  writeTextFile(remote() / "report.txt", "old");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  ASSERT_EQ(readText(drive / "report.txt"), "old");

  // More tries than a refusal takes; a new file and a save alike.
  extension()->fullUploads = 12;
  writeText(drive / "report.txt", "saved while full");
  writeText(drive / "new.txt", "made while full");
  EXPECT_TRUE(eventually([&] { return extension()->fullUploads == 0; }));
  ASSERT_TRUE(settled());
  EXPECT_EQ(readText(remote() / "report.txt"), "saved while full");
  EXPECT_EQ(readText(remote() / "new.txt"), "made while full");
  EXPECT_FALSE(fs::exists(service->domainDirectory("drive-1") / "Kept"));
  ASSERT_TRUE(eventually([&] { return told().size() >= 2; }));
  for (const auto& notice : told()) {
    EXPECT_NE(notice.find("yet"), std::string::npos) << notice;
    EXPECT_NE(notice.find("no room"), std::string::npos) << notice;
  }
  EXPECT_EQ(told().size(), 2u);
}

TEST_F(DriveMountTest, ANewFileMovedIntoANewerFolderLandsInIt) {
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  // Offline, so that every change waits, in the order made; once more across a restart.
  EXPECT_TRUE(fs::is_empty(drive));
  for (const std::string folder : {"Reports", "Later"}) {
    extension()->offline = true;
    writeText(drive / "report.txt", "r");
    ASSERT_EQ(::mkdir((drive / folder).c_str(), 0755), 0);
    fs::rename(drive / "report.txt", drive / folder / "report.txt");
    if (folder == "Later") {
      host.reset();
      offlineAtStart = false;
      host = std::make_unique<DriveHost>(hostOptions());
      host->followRegistry();
    } else {
      extension()->offline = false;
      host->drive("drive-1")->retryNow();
    }
    ASSERT_TRUE(settled());
    EXPECT_EQ(readText(remote() / folder / "report.txt"), "r") << folder;
    EXPECT_FALSE(fs::exists(remote() / "report.txt")) << folder;
    EXPECT_TRUE(eventually([&] { return readText(drive / folder / "report.txt") == "r"; }))
        << folder;
    EXPECT_FALSE(fs::exists(drive / "report.txt")) << folder;
  }
}

TEST_F(DriveMountTest, ADeleteMadeOfflineKeepsAnEditMadeOnTheRemoteMeanwhile) {
  writeTextFile(remote() / "shared.txt", "first");
  writeTextFile(remote() / "plain.txt", "plain");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  ASSERT_EQ(readText(drive / "shared.txt"), "first");
  ASSERT_EQ(readText(drive / "plain.txt"), "plain");

  extension()->offline = true;
  ASSERT_EQ(::unlink((drive / "shared.txt").c_str()), 0);
  ASSERT_EQ(::unlink((drive / "plain.txt").c_str()), 0);
  writeTextFile(remote() / "shared.txt", "edited elsewhere");
  extension()->offline = false;
  host->drive("drive-1")->retryNow();
  ASSERT_TRUE(settled());

  EXPECT_EQ(readText(remote() / "shared.txt"), "edited elsewhere");
  EXPECT_FALSE(fs::exists(remote() / "plain.txt"));  // unchanged there: deleted
  EXPECT_TRUE(eventually([&] { return readText(drive / "shared.txt") == "edited elsewhere"; }));
  ASSERT_TRUE(eventually([&] { return !told().empty(); }));
  EXPECT_NE(told().front().find("shared.txt"), std::string::npos) << told().front();
  EXPECT_EQ(told().size(), 1u);
}

TEST_F(DriveMountTest, WritesToAFileStillOpenSurviveTheHostStopping) {
  writeTextFile(remote() / "log.txt", "old");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());

  // A save that landed leaves nothing in the journal.
  writeText(drive / "done.txt", "landed");
  ASSERT_TRUE(settled());
  EXPECT_EQ(readText(remote() / "done.txt"), "landed");
  EXPECT_FALSE(journalNames("done.txt"));

  int fd = ::open((drive / "log.txt").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  // Emptied by opening alone, the file is not listed: the remote keeps what it has.
  EXPECT_FALSE(journalNames("log.txt"));
  std::string text = "written, never closed";
  ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
  EXPECT_TRUE(journalNames("log.txt"));

  // A second writer closes first: nothing goes up while the first still holds writes.
  int second = ::open((drive / "log.txt").c_str(), O_WRONLY);
  ASSERT_GE(second, 0);
  ASSERT_EQ(::pwrite(second, "W", 1, 0), 1);
  ASSERT_EQ(::close(second), 0);
  text[0] = 'W';
  ASSERT_EQ(::pwrite(fd, "!", 1, ssize_t(text.size())), 1);
  text += "!";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(readText(remote() / "log.txt"), "old");
  EXPECT_TRUE(journalNames("log.txt"));

  // The host stops (a logout, say) before the file was closed: the program never finished
  // its save. The next host keeps what was written aside and tells; the remote keeps its file.
  host.reset();
  ::close(fd);
  host = std::make_unique<DriveHost>(hostOptions());
  host->followRegistry();
  auto kept = service->domainDirectory("drive-1") / "Kept" / "log.txt";
  ASSERT_TRUE(eventually([&] { return !told().empty(); }));
  EXPECT_EQ(readText(kept), text);
  EXPECT_NE(told()[0].find("“log.txt” couldn’t be saved"), std::string::npos) << told()[0];
  EXPECT_NE(told()[0].find(kept.string()), std::string::npos) << told()[0];
  EXPECT_TRUE(settled());
  EXPECT_EQ(readText(remote() / "log.txt"), "old");
  EXPECT_EQ(readText(host->drive("drive-1")->mountPoint().value() / "log.txt"), "old");
  EXPECT_FALSE(journalNames("log.txt"));
}

TEST_F(DriveMountTest, ColdReadsServeBytesAsTheyArrive) {
  const size_t size = 4 << 20;
  auto contents = patterned(size, 0);
  writeTextFile(remote() / "big.bin", contents);
  writeTextFile(remote() / "other.bin", patterned(size, 3));
  writeTextFile(remote() / "small.txt", "old");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  ASSERT_EQ(fs::file_size(drive / "big.bin"), size);

  // Before any byte has come, the file shows its size and a read waits for its bytes: an
  // empty read would let a program save an empty file over the remote's.
  extension()->holdStreams(0);
  int small = ::open((drive / "small.txt").c_str(), O_RDONLY);
  ASSERT_GE(small, 0);
  struct stat info {};
  ASSERT_EQ(::fstat(small, &info), 0);
  EXPECT_EQ(info.st_size, 3);
  std::string early;
  std::atomic<pid_t> readerThread = 0;
  std::atomic<bool> readerDone = false;
  std::jthread reader([&] {
    readerThread = ::gettid();
    early = preadAt(small, 100, 0);
    readerDone = true;
  });
  // Released once the read is under way (the reader sits in pread64) or came back early.
  EXPECT_TRUE(eventually([&] {
    return readerDone ||
           (readerThread && readText("/proc/self/task/" + std::to_string(readerThread) + "/syscall")
                                    .rfind(std::to_string(SYS_pread64) + " ", 0) == 0);
  }));
  extension()->releaseStreams();
  reader.join();
  EXPECT_EQ(early, "old");
  EXPECT_EQ(::close(small), 0);

  // The first bytes come while the rest is still on its way, and a read far beyond what
  // has arrived fetches its own part.
  extension()->holdStreams(512 << 10);
  int fd = ::open((drive / "big.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(preadAt(fd, 100, 0), contents.substr(0, 100));
  EXPECT_EQ(preadAt(fd, 100, 3 << 20), contents.substr(3 << 20, 100));
  EXPECT_GE(extension()->rangedStreams, 1);
  extension()->releaseStreams();
  EXPECT_TRUE(preadAt(fd, size, 0) == contents);
  EXPECT_EQ(::close(fd), 0);

  // A stream that breaks off fails the reads still waiting for it; the next open starts
  // again.
  extension()->holdStreams(512 << 10);
  fd = ::open((drive / "other.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(preadAt(fd, 100, 0), patterned(size, 3).substr(0, 100));
  extension()->releaseStreams(true);
  char byte = 0;
  EXPECT_EQ(::pread(fd, &byte, 1, 600 << 10), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(::close(fd), 0);
  EXPECT_TRUE(readText(drive / "other.bin") == patterned(size, 3));

  // Emptied by another opener while still arriving, the copy stays the writer's own.
  writeTextFile(remote() / "third.bin", patterned(size, 5));
  signalWorkingSet();
  extension()->holdStreams(512 << 10);
  int writer = ::open((drive / "third.bin").c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  int emptier = ::open((drive / "third.bin").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(emptier, 0);
  extension()->releaseStreams();
  EXPECT_EQ(::pwrite(emptier, "new", 3, 0), 3);
  EXPECT_EQ(::pwrite(writer, "W", 1, 3), 1);
  EXPECT_EQ(::close(emptier), 0);
  EXPECT_EQ(::close(writer), 0);
  EXPECT_EQ(readText(drive / "third.bin"), "newW");
  EXPECT_TRUE(eventually([&] { return readText(remote() / "third.bin") == "newW"; }));
}

TEST_F(DriveMountTest, UploadsRunSeveralAtATime) {
  // More saves than go at once: as many as allowed run together (all of them held on the
  // way), and no more (the rest, let go with them, would overlap them).
  int limit = DriveFileSystem::Options{}.concurrency;
  for (int i = 0; i < limit + 4; ++i)
    writeTextFile(remote() / ("file-" + std::to_string(i) + ".txt"), "old");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  extension()->uploadMilliseconds = 500;
  extension()->holdUploads(true);
  for (int i = 0; i < limit + 4; ++i)
    writeText(drive / ("file-" + std::to_string(i) + ".txt"), "contents " + std::to_string(i));
  ASSERT_TRUE(eventually([&] { return extension()->heldUploads == limit; }));
  extension()->holdUploads(false);
  ASSERT_TRUE(settled());
  for (int i = 0; i < limit + 4; ++i)
    EXPECT_EQ(readText(remote() / ("file-" + std::to_string(i) + ".txt")),
              "contents " + std::to_string(i));
  EXPECT_LE(extension()->uploadsAtOnce, limit);
}

timespec modifiedOf(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mtim;
}

bool sameTime(timespec a, timespec b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

TEST_F(DriveMountTest, DatesSetHereReachTheRemoteWithTheFile) {
  writeTextFile(remote() / "untouched.txt", "as it was");
  writeTextFile(remote() / "same.txt", "same");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  auto setDate = [](const fs::path& path, timespec when) {
    const timespec times[2] = {{0, UTIME_OMIT}, when};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  };

  // Set right after a save, as rsync -a and cp -p do: the remote keeps it to the second, and
  // the drive shows it as set, so a second pass finds nothing to send.
  const timespec saved{1600000000, 123456789};
  writeText(drive / "copied.txt", "copied");
  ASSERT_EQ(setDate(drive / "copied.txt", saved), 0);
  ASSERT_TRUE(settled());
  EXPECT_EQ(readText(remote() / "copied.txt"), "copied");
  EXPECT_EQ(modifiedOf(remote() / "copied.txt").tv_sec, saved.tv_sec);
  EXPECT_TRUE(sameTime(modifiedOf(drive / "copied.txt"), saved));
  int uploads = extension()->modifyCalls + 0;
  ASSERT_EQ(setDate(drive / "copied.txt", saved), 0);
  ASSERT_TRUE(settled());
  EXPECT_EQ(extension()->modifyCalls, uploads);

  // A date alone on a file never opened here is uploaded with the file; through an open
  // handle it goes with that handle's save.
  const timespec touched{1500000000, 0};
  ASSERT_EQ(setDate(drive / "untouched.txt", touched), 0);
  EXPECT_TRUE(sameTime(modifiedOf(drive / "untouched.txt"), touched));
  int fd = ::open((drive / "same.txt").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const timespec times[2] = {{0, UTIME_OMIT}, touched};
  EXPECT_EQ(::futimens(fd, times), 0);
  EXPECT_EQ(::close(fd), 0);
  ASSERT_TRUE(settled());
  for (const auto* name : {"untouched.txt", "same.txt"}) {
    EXPECT_TRUE(sameTime(modifiedOf(remote() / name), touched)) << name;
    EXPECT_TRUE(sameTime(modifiedOf(drive / name), touched)) << name;
  }
  EXPECT_EQ(readText(remote() / "untouched.txt"), "as it was");
  EXPECT_EQ(readText(remote() / "same.txt"), "same");

  // Programs setting folders' dates succeed (the drive keeps them itself).
  ASSERT_EQ(::mkdir((drive / "Folder").c_str(), 0755), 0);
  EXPECT_EQ(setDate(drive / "Folder", touched), 0);
}

TEST_F(DriveMountTest, ChangesMadeOfflineAreCarriedOutInOrderAlsoAfterARestart) {
  writeTextFile(remote() / "old.txt", "old");
  writeTextFile(remote() / "gone.txt", "bye");
  writeTextFile(remote() / "x.txt", "first x");
  writeTextFile(remote() / "Keep" / "inner.txt", "inner");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  ASSERT_TRUE(fs::exists(drive / "Keep" / "inner.txt"));
  extension()->offline = true;

  // Each completes at once without the remote, and shows as made.
  ASSERT_EQ(::mkdir((drive / "New").c_str(), 0755), 0) << std::strerror(errno);
  writeText(drive / "New" / "a.txt", "A");
  fs::rename(drive / "old.txt", drive / "New" / "old-moved.txt");
  fs::remove(drive / "gone.txt");
  fs::rename(drive / "Keep", drive / "Kept");
  writeText(drive / "New" / "b.txt", "B");
  fs::rename(drive / "New" / "b.txt", drive / "New" / "c.txt");
  // A name given up and taken again: the rename has to land before the new file.
  fs::rename(drive / "x.txt", drive / "y.txt");
  writeText(drive / "x.txt", "second x");

  EXPECT_EQ(readText(drive / "New" / "a.txt"), "A");
  EXPECT_EQ(fs::file_size(drive / "New" / "old-moved.txt"), 3u);
  EXPECT_FALSE(fs::exists(drive / "old.txt"));
  EXPECT_FALSE(fs::exists(drive / "gone.txt"));
  EXPECT_TRUE(fs::exists(drive / "Kept" / "inner.txt"));
  EXPECT_FALSE(fs::exists(drive / "Keep"));
  EXPECT_EQ(readText(drive / "New" / "c.txt"), "B");
  EXPECT_FALSE(fs::exists(drive / "New" / "b.txt"));
  EXPECT_EQ(readText(drive / "x.txt"), "second x");
  EXPECT_EQ(fs::file_size(drive / "y.txt"), 7u);

  // The host stops and starts again, still without the remote: nothing is lost or done.
  offlineAtStart = true;
  host.reset();
  host = std::make_unique<DriveHost>(hostOptions());
  host->followRegistry();
  ASSERT_NE(host->drive("drive-1"), nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(host->drive("drive-1")->pendingChanges(), journaled().size());
  EXPECT_GE(journaled().size(), 8u);
  EXPECT_TRUE(fs::exists(remote() / "gone.txt"));
  EXPECT_FALSE(fs::exists(remote() / "New"));

  // The remote is back: everything lands, in an order that loses nothing.
  extension()->offline = false;
  host->drive("drive-1")->retryNow();
  ASSERT_TRUE(settled());
  EXPECT_EQ(readText(remote() / "New" / "a.txt"), "A");
  EXPECT_EQ(readText(remote() / "New" / "old-moved.txt"), "old");
  EXPECT_FALSE(fs::exists(remote() / "old.txt"));
  EXPECT_FALSE(fs::exists(remote() / "gone.txt"));
  EXPECT_EQ(readText(remote() / "Kept" / "inner.txt"), "inner");
  EXPECT_FALSE(fs::exists(remote() / "Keep"));
  EXPECT_EQ(readText(remote() / "New" / "c.txt"), "B");
  EXPECT_FALSE(fs::exists(remote() / "New" / "b.txt"));
  EXPECT_EQ(readText(remote() / "x.txt"), "second x");
  EXPECT_EQ(readText(remote() / "y.txt"), "first x");
  EXPECT_TRUE(journaled().empty());
  // And the drive shows what the remote now holds.
  EXPECT_EQ(readText(drive / "New" / "old-moved.txt"), "old");
  EXPECT_EQ(readText(drive / "Kept" / "inner.txt"), "inner");
  EXPECT_EQ(readText(drive / "y.txt"), "first x");
}

TEST_F(DriveMountTest, ChangesTheRemoteRefusesForGoodAreKeptAsideAndTold) {
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  extension()->refusingColons = true;
  writeText(drive / "bad:name.txt", "precious");
  writeText(drive / "fine.txt", "fine");
  ASSERT_TRUE(settled());
  EXPECT_EQ(readText(remote() / "fine.txt"), "fine");
  EXPECT_FALSE(fs::exists(remote() / "bad:name.txt"));
  // Kept where the user can take it, and told.
  auto kept = service->domainDirectory("drive-1") / "Kept" / "bad:name.txt";
  EXPECT_EQ(readText(kept), "precious");
  ASSERT_TRUE(eventually([&] { return !told().empty(); }));
  auto notices = told();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("“bad:name.txt” couldn’t be saved"), std::string::npos) << notices[0];
  EXPECT_NE(notices[0].find(kept.string()), std::string::npos) << notices[0];
  EXPECT_FALSE(fs::exists(drive / "bad:name.txt"));
}

// rsync's temporary names, and any other name beginning with "._", are ordinary names.
TEST_F(DriveMountTest, NamesBeginningWithDotUnderscoreAreOrdinaryNames) {
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  writeText(drive / ".__init__.py.Xa1b2C", "print()");
  std::error_code error;
  fs::rename(drive / ".__init__.py.Xa1b2C", drive / "__init__.py", error);
  EXPECT_FALSE(error) << error.message();
  writeText(drive / "._notes.txt", "kept");
  EXPECT_EQ(::mkdir((drive / "._folder").c_str(), 0755), 0) << std::strerror(errno);
  ASSERT_TRUE(settled());
  EXPECT_EQ(readText(remote() / "__init__.py"), "print()");
  EXPECT_EQ(readText(remote() / "._notes.txt"), "kept");
  EXPECT_TRUE(fs::is_directory(remote() / "._folder"));
}

// A name that is not UTF-8 can never reach the remote: the program that makes it hears so at
// once, and nothing is kept aside later.
TEST_F(DriveMountTest, NamesThatAreNotUTF8AreRefusedWhenMade) {
  writeTextFile(remote() / "good.txt", "good");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  auto bad = drive / "caf\xE9.txt";
  EXPECT_EQ(::open(bad.c_str(), O_CREAT | O_WRONLY, 0644), -1);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_EQ(::mkdir(bad.c_str(), 0755), -1);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_EQ(::rename((drive / "good.txt").c_str(), bad.c_str()), -1);
  EXPECT_EQ(errno, EILSEQ);
  EXPECT_EQ(::symlink("good.txt", bad.c_str()), -1);
  EXPECT_EQ(errno, EILSEQ);
  ASSERT_TRUE(settled());
  EXPECT_EQ(readText(drive / "good.txt"), "good");
  EXPECT_EQ(readText(remote() / "good.txt"), "good");
  EXPECT_FALSE(fs::exists(service->domainDirectory("drive-1") / "Kept"));
  EXPECT_EQ(told(), std::vector<std::string>{});
}

// A walk of the remote that saw the file before it was deleted here reports it afterwards:
// it stays deleted. The remote's own later version of it shows.
TEST_F(DriveMountTest, AFileDeletedHereStaysGoneWhenAnEarlierReportOfItArrives) {
  writeTextFile(remote() / "gone.txt", "gone");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  ASSERT_TRUE(fs::exists(drive / "gone.txt"));
  auto seen = extension()->item("gone.txt");
  ASSERT_TRUE(seen);
  ASSERT_EQ(::unlink((drive / "gone.txt").c_str()), 0);
  ASSERT_TRUE(settled());
  ASSERT_FALSE(fs::exists(remote() / "gone.txt"));

  extension()->reportLate(seen);
  signalWorkingSet();
  EXPECT_FALSE(fs::exists(drive / "gone.txt"));
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(drive)) names.insert(entry.path().filename());
  EXPECT_EQ(names, std::set<std::string>{});

  writeTextFile(remote() / "gone.txt", "made again, longer");
  signalWorkingSet();
  EXPECT_EQ(readText(drive / "gone.txt"), "made again, longer");
}

// Two saves by rename, the second made while the first uploads: the second is based on what
// the first upload made, and it is the file's new version.
TEST_F(DriveMountTest, ASecondSaveByRenameWhileTheFirstUploadsReplacesIt) {
  writeTextFile(remote() / "doc.txt", "version 1");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  ASSERT_EQ(readText(drive / "doc.txt"), "version 1");
  extension()->holdUploads(true);
  writeText(drive / "doc.txt", "version 2, longer");
  ASSERT_TRUE(eventually([&] { return extension()->heldUploads == 1; }));
  writeText(drive / ".doc.txt.swp", "version 3");
  fs::rename(drive / ".doc.txt.swp", drive / "doc.txt");
  extension()->holdUploads(false);
  ASSERT_TRUE(settled());
  EXPECT_EQ(readText(remote() / "doc.txt"), "version 3");
  EXPECT_EQ(filesLike(remote(), "doc (Conflict ", ").txt"), std::vector<fs::path>{});
  EXPECT_EQ(readText(drive / "doc.txt"), "version 3");
  EXPECT_EQ(told(), std::vector<std::string>{});
}

// A save lands but its answer is lost, while a second save waits behind it. Trying again,
// the host finds the first on the remote and takes it as landed, and the second goes over
// it: also where both saves have the same size and date, which alone can't tell them apart.
TEST_F(DriveMountTest, ASaveThatLandedUnheardIsFollowedByTheNextSave) {
  int round = 0;
  for (bool sameSizeAndDate : {true, false}) {
    SCOPED_TRACE(sameSizeAndDate);
    auto id = "drive-" + std::to_string(++round);
    writeTextFile(remote(id) / "doc.txt", "version 1");
    auto drive = mountOne(id);
    ASSERT_FALSE(drive.empty());
    ASSERT_EQ(readText(drive / "doc.txt"), "version 1");
    extension(id)->holdUploads(true);
    saveWithDate(drive / "doc.txt", "first save", 1600000000);
    ASSERT_TRUE(eventually([&] { return extension(id)->heldUploads == 1; }));
    extension(id)->unansweredUploads = 1;
    saveWithDate(drive / "doc.txt", sameSizeAndDate ? "later save" : "the later save",
                 sameSizeAndDate ? 1600000000 : 1600000100);
    extension(id)->holdUploads(false);
    ASSERT_TRUE(settled(id));
    EXPECT_EQ(extension(id)->unansweredUploads, 0);
    EXPECT_EQ(readText(remote(id) / "doc.txt"), sameSizeAndDate ? "later save" : "the later save");
    EXPECT_EQ(filesLike(remote(id), "doc (Conflict ", ").txt"), std::vector<fs::path>{});
    EXPECT_EQ(readText(drive / "doc.txt"), sameSizeAndDate ? "later save" : "the later save");
  }
}

TEST_F(DriveMountTest, OpenFilesAndFoldersStayUsableAfterTheyAreDeleted) {
  writeTextFile(remote() / "Old" / "song.txt", "la la la");
  fs::create_directories(remote() / "Empty");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  int fd = ::open((drive / "Old" / "song.txt").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  int folder = ::open((drive / "Empty").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  fs::remove_all(drive / "Old");
  ASSERT_EQ(::rmdir((drive / "Empty").c_str()), 0) << std::strerror(errno);
  ASSERT_TRUE(settled());
  EXPECT_FALSE(fs::exists(remote() / "Old"));
  EXPECT_FALSE(fs::exists(remote() / "Empty"));

  char buffer[64] = {};
  EXPECT_EQ(::pread(fd, buffer, sizeof buffer, 0), 8) << std::strerror(errno);
  EXPECT_EQ(std::string(buffer), "la la la");
  EXPECT_EQ(::pwrite(fd, "LA", 2, 0), 2) << std::strerror(errno);
  EXPECT_EQ(::close(fd), 0);
  // Listing the removed folder finds nothing, and the drive goes on serving.
  EXPECT_LE(::syscall(SYS_getdents64, folder, buffer, sizeof buffer), 0);
  ::close(folder);
  EXPECT_TRUE(fs::is_directory(drive));
  // The items are gone: nothing is uploaded for them.
  ASSERT_TRUE(settled());
  EXPECT_FALSE(fs::exists(remote() / "Old"));
}

TEST_F(DriveMountTest, AFolderIsDeletedOnTheRemoteOnlyAfterWhatItHeld) {
  writeTextFile(remote() / "Old" / "a.txt", "a");
  writeTextFile(remote() / "Old" / "Inner" / "b.txt", "b");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  ASSERT_TRUE(fs::exists(drive / "Old" / "Inner" / "b.txt"));
  // The files' deletes are slow; the folders' go at once unless they wait.
  extension()->fileDeleteMilliseconds = 300;
  fs::remove_all(drive / "Old");
  ASSERT_TRUE(settled());
  EXPECT_FALSE(fs::exists(remote() / "Old"));
  EXPECT_EQ(told(), std::vector<std::string>{});
}

std::string preadText(int fd, size_t size = 256) {
  std::string text(size, '\0');
  auto n = ::pread(fd, text.data(), size, 0);
  text.resize(n > 0 ? size_t(n) : 0);
  return text;
}

TEST_F(DriveMountTest, AFileDeletedOnTheRemoteStaysReadableThroughOpenHandles) {
  writeTextFile(remote() / "song.txt", "la la la");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  int fd = ::open((drive / "song.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(preadText(fd), "la la la");

  fs::remove(remote() / "song.txt");
  signalWorkingSet();
  EXPECT_FALSE(fs::exists(drive / "song.txt"));
  // The kernel asks for the attributes again before it reads; it asks with the open file.
  EXPECT_EQ(preadText(fd), "la la la") << std::strerror(errno);
  EXPECT_EQ(::close(fd), 0);
}

TEST_F(DriveMountTest, OpenFilesAreReadAndWrittenInWholeAfterTheirNameWentAway) {
  std::string big;
  for (int i = 0; big.size() < 3'000'000; ++i) big += "line " + std::to_string(i) + "\n";
  writeTextFile(remote() / "remote-gone.bin", big);
  writeTextFile(remote() / "unlinked-here.bin", big);
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());

  // Deleted on the remote once its bytes were here (those that hadn't come are gone with it).
  int fd = ::open((drive / "remote-gone.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(preadText(fd, 1000), big.substr(0, 1000));
  ASSERT_TRUE(readAllUncached(fd) == big);
  fs::remove(remote() / "remote-gone.bin");
  signalWorkingSet();
  EXPECT_FALSE(fs::exists(drive / "remote-gone.bin"));
  // Programs such as cat and cp look at the open file before they read it.
  struct stat info {};
  EXPECT_EQ(::fstat(fd, &info), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_size, off_t(big.size()));
  auto text = readAllUncached(fd);
  EXPECT_TRUE(text == big) << text.size() << ": " << text.substr(0, 80);
  EXPECT_EQ(::close(fd), 0);

  // Opened, deleted here, read and written on: a temporary file's pattern.
  fd = ::open((drive / "unlinked-here.bin").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(preadText(fd, 1000), big.substr(0, 1000));
  struct stat before {};
  ASSERT_EQ(::fstat(fd, &before), 0);
  ASSERT_EQ(::unlink((drive / "unlinked-here.bin").c_str()), 0);
  info = {};
  EXPECT_EQ(::fstat(fd, &info), 0) << std::strerror(errno);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_size, off_t(big.size()));
  // A new file under the old name is a file of its own.
  writeText(drive / "unlinked-here.bin", "new");
  struct stat made {};
  ASSERT_EQ(::stat((drive / "unlinked-here.bin").c_str(), &made), 0);
  EXPECT_NE(made.st_ino, before.st_ino);
  EXPECT_EQ(made.st_size, 3);
  EXPECT_EQ(readText(drive / "unlinked-here.bin"), "new");
  // On the remote, the new file may take the identifier the old one had.
  ASSERT_TRUE(settled());
  text = readAllUncached(fd);
  EXPECT_TRUE(text == big) << text.size() << ": " << text.substr(0, 80);
  ASSERT_EQ(::pwrite(fd, "tail", 4, off_t(big.size())), 4) << std::strerror(errno);
  EXPECT_EQ(::fsync(fd), 0) << std::strerror(errno);
  const timespec times[2] = {{0, UTIME_OMIT}, {1'500'000'000, 0}};
  EXPECT_EQ(::futimens(fd, times), 0) << std::strerror(errno);
  EXPECT_EQ(::fstat(fd, &info), 0);
  EXPECT_EQ(info.st_size, off_t(big.size() + 4));
  EXPECT_EQ(info.st_mtim.tv_sec, 1'500'000'000);
  EXPECT_EQ(::ftruncate(fd, 10), 0) << std::strerror(errno);
  EXPECT_EQ(::fstat(fd, &info), 0);
  EXPECT_EQ(info.st_size, 10);
  EXPECT_EQ(readAllUncached(fd), big.substr(0, 10));
  EXPECT_EQ(::close(fd), 0);
  ASSERT_TRUE(settled());
  EXPECT_EQ(readText(remote() / "unlinked-here.bin"), "new");
  EXPECT_EQ(readText(drive / "unlinked-here.bin"), "new");
  EXPECT_TRUE(eventually([&] { return host->drive("drive-1")->openFiles() == 0; }));
}

TEST_F(DriveMountTest, AFileDeletedHereBeforeItsBytesCameStaysReadableThroughOpenHandles) {
  writeTextFile(remote() / "song.txt", "la la la");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  extension()->holdStreams(0);
  int fd = ::open((drive / "song.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::unlink((drive / "song.txt").c_str()), 0);
  // Given the time to reach the remote, the delete waits for the bytes the open file needs.
  eventually([&] { return !fs::exists(remote() / "song.txt"); }, 1);
  extension()->releaseStreams();
  EXPECT_EQ(preadText(fd), "la la la") << std::strerror(errno);
  EXPECT_EQ(::close(fd), 0);
  ASSERT_TRUE(settled());
  EXPECT_FALSE(fs::exists(remote() / "song.txt"));
}

TEST_F(DriveMountTest, SavesToAFileDeletedOnTheRemoteWhileOpenAreKept) {
  writeTextFile(remote() / "draft.txt", "first");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  int fd = ::open((drive / "draft.txt").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  // A reader that lets go only once the save landed: the file made again on the remote
  // (under the identifier it had, as stores that name items by path do) stays.
  int reader = ::open((drive / "draft.txt").c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(::pwrite(fd, "second", 6, 0), 6);

  fs::remove(remote() / "draft.txt");
  signalWorkingSet();
  ASSERT_EQ(::pwrite(fd, " draft", 6, 6), 6) << std::strerror(errno);
  EXPECT_EQ(::close(fd), 0);
  EXPECT_TRUE(eventually([&] { return readText(remote() / "draft.txt") == "second draft"; }))
      << readText(remote() / "draft.txt");
  ASSERT_TRUE(settled());
  EXPECT_EQ(::close(reader), 0);
  ASSERT_TRUE(eventually([&] { return host->drive("drive-1")->openFiles() == 0; }));
  EXPECT_EQ(readText(drive / "draft.txt"), "second draft");

  // Deleted while open but never written: nothing comes back.
  writeTextFile(remote() / "idle.txt", "idle");
  signalWorkingSet();
  ASSERT_TRUE(fs::exists(drive / "idle.txt"));
  int idle = ::open((drive / "idle.txt").c_str(), O_RDWR);
  ASSERT_GE(idle, 0);
  fs::remove(remote() / "idle.txt");
  signalWorkingSet();
  EXPECT_EQ(::close(idle), 0);
  EXPECT_TRUE(eventually([&] { return host->drive("drive-1")->pendingChanges() == 0; }));
  EXPECT_FALSE(fs::exists(remote() / "idle.txt"));
}

TEST_F(DriveMountTest, AWriterKeepsItsCopyWhenTheRemoteChangesAndSavesBesideIt) {
  writeTextFile(remote() / "plan.txt", "v1");
  writeTextFile(remote() / "quiet.txt", "q1");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());

  // Changed and signalled while a writer has it open: another program reads the remote's
  // version, the writer keeps its own, and its save goes beside the file.
  int writer = ::open((drive / "plan.txt").c_str(), O_RDWR);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(preadText(writer), "v1");
  writeTextFile(remote() / "plan.txt", "theirs, longer");
  signalWorkingSet();
  EXPECT_EQ(readText(drive / "plan.txt"), "theirs, longer");
  ASSERT_EQ(::pwrite(writer, "mine", 4, 0), 4);
  EXPECT_EQ(preadText(writer), "mine");
  EXPECT_EQ(::close(writer), 0);

  // Changed on the remote without anyone telling the host before the save.
  int other = ::open((drive / "quiet.txt").c_str(), O_RDWR);
  ASSERT_GE(other, 0);
  ASSERT_EQ(preadText(other), "q1");
  ASSERT_EQ(::pwrite(other, "q2 local", 8, 0), 8);
  writeTextFile(remote() / "quiet.txt", "q2 remote!");
  EXPECT_EQ(::close(other), 0);

  EXPECT_TRUE(eventually([&] {
    return filesLike(remote(), "plan (Conflict ", ").txt").size() == 1 &&
           filesLike(remote(), "quiet (Conflict ", ").txt").size() == 1;
  }));
  EXPECT_TRUE(eventually([&] { return host->drive("drive-1")->pendingChanges() == 0; }));
  EXPECT_EQ(readText(remote() / "plan.txt"), "theirs, longer");
  EXPECT_EQ(readText(remote() / "quiet.txt"), "q2 remote!");
  auto plans = filesLike(remote(), "plan (Conflict ", ").txt");
  auto quiets = filesLike(remote(), "quiet (Conflict ", ").txt");
  ASSERT_EQ(plans.size(), 1u);
  ASSERT_EQ(quiets.size(), 1u);
  EXPECT_EQ(readText(plans[0]), "mine");
  EXPECT_EQ(readText(quiets[0]), "q2 local");
  EXPECT_EQ(readText(drive / plans[0].filename()), "mine");
}

// A drive whose container is a small disk of its own.
class SmallDiskTest : public DriveHostFixture {
 protected:
  void SetUp() override {
    disk = root.path() / "disk";
    fs::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=8m,mode=0700") != 0)
      GTEST_SKIP() << "a small disk can't be mounted here: " << std::strerror(errno);
    mounted = true;
    containerPath = disk / "container";
    DriveHostFixture::SetUp();
  }
  void TearDown() override {
    if (!mounted) return;
    DriveHostFixture::TearDown();
    ::umount2(disk.c_str(), MNT_DETACH);
  }
  fs::path disk;
  bool mounted = false;
};

// Writes `mebibytes` MiB through the drive; the errno of the first failure, else 0.
int writeMebibytes(const fs::path& path, int mebibytes, int flags = O_WRONLY | O_CREAT | O_TRUNC) {
  int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return errno;
  std::string block(1 << 20, 'n');
  int error = 0;
  for (int i = 0; i < mebibytes && !error; ++i)
    if (::write(fd, block.data(), block.size()) != ssize_t(block.size())) error = errno;
  if (::close(fd) != 0 && !error) error = errno;
  return error;
}

// Whether the file holds exactly `size` bytes, each `byte`.
bool holdsOnly(const fs::path& path, size_t size, char byte) {
  auto text = readText(path);
  return text.size() == size && text.find_first_not_of(byte) == std::string::npos;
}

TEST_F(SmallDiskTest, AFullDiskNeverCostsTheRemoteItsData) {
  writeTextFile(remote() / "clean.bin", std::string(3 << 20, 'c'));
  writeTextFile(remote() / "report.bin", std::string(10 << 20, 'r'));
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  ASSERT_EQ(fs::file_size(drive / "clean.bin"), 3u << 20);
  ASSERT_EQ(readText(drive / "clean.bin").size(), 3u << 20);

  // Clean copies make room before a write fails.
  EXPECT_EQ(writeMebibytes(drive / "six.bin", 6), 0);
  ASSERT_TRUE(settled());
  EXPECT_EQ(fs::file_size(remote() / "six.bin"), 6u << 20);

  // A save that doesn't fit fails, and the remote keeps what it had.
  EXPECT_EQ(writeMebibytes(drive / "report.bin", 10), ENOSPC);
  // So does a new file, which leaves nothing behind.
  EXPECT_EQ(writeMebibytes(drive / "huge.bin", 10), ENOSPC);
  ASSERT_TRUE(settled());
  EXPECT_TRUE(holdsOnly(remote() / "report.bin", 10 << 20, 'r'));
  EXPECT_FALSE(fs::exists(remote() / "huge.bin"));
  EXPECT_FALSE(fs::exists(drive / "huge.bin"));
  EXPECT_EQ(fs::file_size(drive / "report.bin"), 10u << 20);
  EXPECT_TRUE(journaled().empty());

  // The next run has nothing to upload either.
  host.reset();
  host = std::make_unique<DriveHost>(hostOptions());
  host->followRegistry();
  ASSERT_TRUE(settled());
  EXPECT_TRUE(holdsOnly(remote() / "report.bin", 10 << 20, 'r'));
  EXPECT_FALSE(fs::exists(remote() / "huge.bin"));
}

TEST_F(DriveMountTest, AMountLeftByACrashIsCleared) {
  registerDrive("drive-1", "My Drive");
  auto folder = drives() / "My Drive";
  fs::create_directories(folder);
  const auto entry = "file://" + drives().string() + "/My%20Drive My Drive\n";
  writeTextFile(bookmarks(), entry);
  // A FUSE server killed while mounted leaves a folder whose requests fail with ENOTCONN,
  // but whose attributes the kernel still answers from its cache for a while.
  auto engine = platform::Process::run({"/usr/bin/rclone",
                                        {"mount", remote("drive-1").string(), folder.string(),
                                         "--config", "/dev/null", "--attr-timeout", "1h"},
                                        {"PATH=/usr/bin:/bin"},
                                        {},
                                        {}});
  struct Killer {
    std::shared_ptr<platform::Process> process;
    ~Killer() {
      ::kill(process->processIdentifier(), SIGKILL);
      process->waitUntilExit();
    }
  } killer{engine};
  auto isMountRoot = [](const fs::path& path) {
    struct stat self {
    }, parent{};
    return ::stat(path.c_str(), &self) == 0 && ::stat(path.parent_path().c_str(), &parent) == 0 &&
           self.st_dev != parent.st_dev;
  };
  ASSERT_TRUE(eventually([&] { return isMountRoot(folder); }));
  ::kill(engine->processIdentifier(), SIGKILL);
  engine->waitUntilExit();
  struct stat cached {};
  ASSERT_EQ(::stat(folder.c_str(), &cached), 0) << "the kernel no longer caches: " << errno;

  writeTextFile(remote() / "here.txt", "here");
  host = std::make_unique<DriveHost>(hostOptions());
  host->followRegistry();
  ASSERT_NE(host->drive("drive-1"), nullptr);
  EXPECT_EQ(*host->drive("drive-1")->mountPoint(), folder);
  EXPECT_EQ(readText(folder / "here.txt"), "here");
  // One sidebar entry, for the folder in use.
  EXPECT_EQ(readText(bookmarks()), entry);
}

TEST_F(DriveMountTest, FollowsTheRegistryWhileRunning) {
  writeTextFile(remote("drive-2") / "two.txt", "two");
  auto first = mountOne("drive-1", "Same Name");
  ASSERT_FALSE(first.empty());
  std::thread runner([&] { host->run(); });

  service->addDomain(platform::FileProviderDomain("drive-2", "Same Name"));
  ASSERT_TRUE(eventually([&] { return host->drive("drive-2") != nullptr; }));
  auto second = *host->drive("drive-2")->mountPoint();
  EXPECT_EQ(second, drives() / "Same Name 2");
  EXPECT_EQ(readText(second / "two.txt"), "two");

  // A signal reaches the running host through the notification.
  writeTextFile(remote("drive-2") / "later.txt", "later");
  service->manager(platform::FileProviderDomain("drive-2", "Same Name"))
      ->signalEnumerator(std::string(platform::workingSetContainerItemIdentifier));
  EXPECT_TRUE(eventually([&] { return fs::exists(second / "later.txt"); }));

  service->setUserEnabled("drive-2", false);
  ASSERT_TRUE(eventually([&] { return !fs::exists(second); }));
  EXPECT_EQ(host->drive("drive-2"), nullptr);
  EXPECT_EQ(readText(bookmarks()).find(second.string()), std::string::npos);

  service->removeDomain(platform::FileProviderDomain("drive-1", "Same Name"));
  runner.join();  // no drive left: the host ends
  EXPECT_EQ(host->drive("drive-1"), nullptr);
  EXPECT_EQ(readText(bookmarks()), "");
}

}  // namespace
}  // namespace tarnwick::testing
