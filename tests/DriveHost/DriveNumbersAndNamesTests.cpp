// What programs that track files learn from the drive: inode numbers, names, dates.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "DriveHost/DriveItems.h"
#include "DriveHost/DriveTestSupport.h"
#include "Platform/CloudSync/Crypto.h"

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

using DriveNumbersTest = DriveHostFixture;

// Names of a folder with the inode numbers its listing gives them.
std::map<std::string, ino_t> listedNumbers(const fs::path& folder) {
  std::map<std::string, ino_t> numbers;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return numbers;
  while (auto* entry = ::readdir(dir))
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      numbers[entry->d_name] = entry->d_ino;
  ::closedir(dir);
  return numbers;
}

ino_t numberOf(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The kernel lets go of every name and inode of the drive it doesn't need, as under memory
// pressure; it tells the host so (FUSE forget).
void dropKernelCaches() {
  ::sync();
  std::ofstream("/proc/sys/vm/drop_caches") << "2\n";
}

TEST(InodeNumbersTest, FollowTheIdentifierAlsoInAnotherRunAndStayWithARekeyedItem) {
  drive::InodeNumbers numbers;
  EXPECT_EQ(numbers.of(drive::rootIdentifier()), 1u);
  auto a = numbers.of("A1B2");
  EXPECT_EQ(numbers.of("A1B2"), a);
  EXPECT_EQ(drive::InodeNumbers().of("A1B2"), a);  // the next run, or another mount
  std::set<uint64_t> seen{1, a};
  for (int i = 0; i < 20'000; ++i) {
    auto number = numbers.of("item-" + std::to_string(i));
    EXPECT_TRUE(seen.insert(number).second) << "shared: " << number;
    EXPECT_GE(number, 2u);
    EXPECT_LT(number, 0xffffffffu);
  }
  numbers.rekey("A1B2", "C3D4");
  EXPECT_EQ(numbers.of("C3D4"), a);
  EXPECT_NE(numbers.of("A1B2"), a);  // a new item under the old identifier gets its own
}

// Numbers another run can't work out from the identifier are kept for it: one kept across a
// rekey (a create landed, a file saved by rename), not one of an item deleted here, the
// latest when there are too many. What can't be read is passed over.
TEST(InodeNumbersTest, NumbersThatDontFollowFromTheIdentifierAreKeptForTheNextRun) {
  drive::InodeNumbers numbers;
  numbers.of("plain");
  auto landed = numbers.of("tarnwick.local.1");
  numbers.rekey("tarnwick.local.1", "R1");
  auto deleted = numbers.of("tarnwick.local.2");
  numbers.rekey("tarnwick.local.2", "R2");
  numbers.forget("R2");
  auto renamed = numbers.of("S");
  auto replaced = numbers.of("T");
  numbers.rekey("S", "T");
  EXPECT_EQ(numbers.of("T"), renamed);

  drive::InodeNumbers next;
  next.restore(numbers.saved(100), 100);
  EXPECT_EQ(next.of("R1"), landed);
  EXPECT_EQ(next.of("T"), renamed);
  EXPECT_NE(next.of("R2"), deleted);
  EXPECT_NE(next.of("S"), renamed);
  EXPECT_NE(next.of("S"), replaced);
  EXPECT_EQ(next.of("plain"), drive::InodeNumbers().of("plain"));

  drive::InodeNumbers latest;
  latest.restore(numbers.saved(1), 100);
  EXPECT_EQ(latest.of("T"), renamed);
  EXPECT_NE(latest.of("R1"), landed);
  drive::InodeNumbers fewer;
  fewer.restore(numbers.saved(100), 1);
  EXPECT_EQ(fewer.of("R1"), landed);
  EXPECT_NE(fewer.of("T"), renamed);

  auto line = [](const std::string& identifier, const std::string& number) {
    return platform::hexEncoded(identifier) + " " + number + "\n";
  };
  drive::InodeNumbers damaged;
  damaged.restore("zz 5\n" + line("A", "1") + line("B", "4294967295") + line("C", "7x") +
                      line("D", "") + line("E", "12") + line("F", "12") + line("G", "13") +
                      platform::hexEncoded("H") + " 14",
                  100);
  EXPECT_EQ(damaged.of("E"), 12u);
  EXPECT_EQ(damaged.of("G"), 13u);
  for (const auto* identifier : {"A", "B", "C", "D", "F", "H"})
    EXPECT_EQ(damaged.of(identifier), drive::InodeNumbers().of(identifier)) << identifier;
}

// Programs that track files by inode number (git's index, backup tools, `find -inum`) see
// one number per item: in listings and lookups alike, for every file, and the same after the
// kernel forgot the item, after a rename and while a deleted file is still open.
TEST_F(DriveNumbersTest, EachItemHasOneNumberThatListingsAndLookupsShareAndKeep) {
  for (int i = 0; i < 30; ++i)
    writeTextFile(remote() / ("folder-" + std::to_string(i % 3)) / ("file-" + std::to_string(i)),
                  std::to_string(i));
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());

  std::map<std::string, ino_t> numbers;  // path in the drive -> number
  std::set<ino_t> distinct;
  for (const auto& [folder, number] : listedNumbers(drive)) {
    numbers[folder] = number;
    for (const auto& [name, fileNumber] : listedNumbers(drive / folder))
      numbers[folder + "/" + name] = fileNumber;
  }
  ASSERT_EQ(numbers.size(), 33u);
  for (const auto& [path, number] : numbers) {
    distinct.insert(number);
    EXPECT_EQ(numberOf(drive / path), number) << path;
  }
  EXPECT_EQ(distinct.size(), numbers.size());
  EXPECT_FALSE(distinct.count(numberOf(drive)));

  dropKernelCaches();
  for (const auto& [path, number] : numbers) EXPECT_EQ(numberOf(drive / path), number) << path;
  EXPECT_EQ(listedNumbers(drive / "folder-1"), (std::map<std::string, ino_t>{
                                                   {"file-1", numbers["folder-1/file-1"]},
                                                   {"file-10", numbers["folder-1/file-10"]},
                                                   {"file-13", numbers["folder-1/file-13"]},
                                                   {"file-16", numbers["folder-1/file-16"]},
                                                   {"file-19", numbers["folder-1/file-19"]},
                                                   {"file-22", numbers["folder-1/file-22"]},
                                                   {"file-25", numbers["folder-1/file-25"]},
                                                   {"file-28", numbers["folder-1/file-28"]},
                                                   {"file-4", numbers["folder-1/file-4"]},
                                                   {"file-7", numbers["folder-1/file-7"]},
                                               }));

  // A rename keeps the item's number; a new file made under a freed name has its own.
  fs::rename(drive / "folder-0" / "file-0", drive / "folder-2" / "moved");
  EXPECT_EQ(numberOf(drive / "folder-2" / "moved"), numbers["folder-0/file-0"]);
  writeText(drive / "folder-0" / "file-0", "new");
  auto fresh = numberOf(drive / "folder-0" / "file-0");
  EXPECT_NE(fresh, 0u);
  EXPECT_FALSE(distinct.count(fresh));
  ASSERT_TRUE(settled());
  dropKernelCaches();
  EXPECT_EQ(numberOf(drive / "folder-0" / "file-0"), fresh);  // also once it has landed
  EXPECT_EQ(numberOf(drive / "folder-2" / "moved"), numbers["folder-0/file-0"]);

  // An open file keeps its number after its name went away.
  int fd = ::open((drive / "folder-1" / "file-4").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  fs::remove(drive / "folder-1" / "file-4");
  struct stat info {};
  ASSERT_EQ(::fstat(fd, &info), 0) << std::strerror(errno);
  EXPECT_EQ(info.st_ino, numbers["folder-1/file-4"]);
  ::close(fd);
}

// A save by rename (editors, `tail -F` following a log rotated so): the file under the name is
// the one renamed there, with its number, as on a local disk, and whoever has the replaced
// file open still sees that one's; the same once the save has landed and the kernel forgot
// what it knew. Whether the file renamed there is new or was on the remote already.
TEST_F(DriveNumbersTest, ASaveByRenameShowsTheNumberOfTheFileRenamedThere) {
  writeTextFile(remote() / "log.txt", "first\n");
  writeTextFile(remote() / "notes.txt", "old notes");
  writeTextFile(remote() / "notes.new", "new notes");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  struct Case {
    std::string name, from;
    bool made;  // the file renamed there is made here just before
  };
  for (const auto& [name, from, made] :
       {Case{"log.txt", "log.txt.1", true}, Case{"notes.txt", "notes.new", false}}) {
    SCOPED_TRACE(name);
    int reader = ::open((drive / name).c_str(), O_RDONLY);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    auto replaced = numberOf(drive / name);
    if (made) writeText(drive / from, "second\n");
    auto renamed = numberOf(drive / from);
    ASSERT_NE(renamed, replaced);
    ASSERT_EQ(::rename((drive / from).c_str(), (drive / name).c_str()), 0) << std::strerror(errno);
    auto check = [&] {
      EXPECT_EQ(numberOf(drive / name), renamed);
      EXPECT_EQ(listedNumbers(drive)[name], renamed);
      struct stat info {};
      ASSERT_EQ(::fstat(reader, &info), 0) << std::strerror(errno);
      EXPECT_EQ(info.st_ino, replaced);
    };
    check();
    ASSERT_TRUE(settled());
    dropKernelCaches();
    check();
    EXPECT_EQ(::close(reader), 0);
    EXPECT_EQ(numberOf(drive / name), renamed);
  }
  EXPECT_EQ(readText(remote() / "log.txt"), "second\n");
  EXPECT_EQ(readText(remote() / "notes.txt"), "new notes");
}

// Folders made here take the remote's identifier when their create lands. Listings made
// meanwhile find them with what they hold: an empty one would be taken for an empty folder
// (rm -r, a sync).
TEST_F(DriveNumbersTest, AFolderWhoseCreateLandsMeanwhileListsWhatItHolds) {
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  ASSERT_TRUE(listedNumbers(drive).empty());
  std::atomic<int> listings = 0;
  std::atomic<int> empty = 0;
  for (int round = 0; round < 100; ++round) {
    // Made while the remote can't be reached, so that its create lands while it is listed.
    extension()->offline = true;
    auto folder = drive / ("made-" + std::to_string(round));
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << std::strerror(errno);
    writeText(folder / "inside.txt", "x");
    // Several programs list it, again and again, until it has landed.
    int before = listings;
    std::vector<std::thread> listers;
    for (int i = 0; i < 8; ++i)
      listers.emplace_back([&] {
        do {
          ++listings;
          if (!listedNumbers(folder).count("inside.txt")) ++empty;
        } while (host->drive("drive-1")->pendingChanges() > 0);
      });
    ASSERT_TRUE(eventually([&] { return listings >= before + 32; }));
    extension()->offline = false;
    host->drive("drive-1")->retryNow();
    for (auto& lister : listers) lister.join();
  }
  EXPECT_EQ(empty, 0) << "of " << listings << " listings";
  EXPECT_EQ(readText(remote() / "made-7" / "inside.txt"), "x");
}

// The remote keeps its items' identifiers whatever the host does: a host started again meets
// the provider it left.
class DriveNumbersRestartTest : public DriveHostFixture {
 protected:
  DriveHost::Options hostOptions() override {
    auto options = DriveHostFixture::hostOptions();
    options.factory = [this, make = options.factory](const platform::FileProviderDomain& domain)
        -> std::shared_ptr<platform::FileProviderReplicatedExtension> {
      if (auto kept = extension(domain.identifier)) return kept;
      return make(domain);
    };
    return options;
  }

  fs::path restart() {
    host.reset();
    host = std::make_unique<DriveHost>(hostOptions());
    host->followRegistry();
    auto* drive = host->drive("drive-1");
    return drive && drive->mountPoint() ? *drive->mountPoint() : fs::path();
  }
};

// Programs that keep inode numbers (git's index, backups) find every file under its number
// after the host started again: files and folders made here (they took the remote's
// identifier as they landed) and a file saved by rename too.
TEST_F(DriveNumbersRestartTest, NumbersHoldAcrossRestarts) {
  writeTextFile(remote() / "remote.txt", "from the remote");
  writeTextFile(remote() / "saved.txt", "version 1");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  writeText(drive / "made.txt", "made here");
  ASSERT_EQ(::mkdir((drive / "Made").c_str(), 0755), 0) << std::strerror(errno);
  writeText(drive / "Made" / "inner.txt", "inner");
  writeText(drive / "saved.txt.tmp", "version 2");
  ASSERT_EQ(::rename((drive / "saved.txt.tmp").c_str(), (drive / "saved.txt").c_str()), 0);
  std::map<std::string, ino_t> numbers;
  for (const auto* path : {"remote.txt", "made.txt", "Made", "Made/inner.txt", "saved.txt"})
    numbers[path] = numberOf(drive / path);
  ASSERT_TRUE(settled());
  EXPECT_EQ(readText(remote() / "Made" / "inner.txt"), "inner");

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("run " + std::to_string(run + 1));
    drive = restart();
    ASSERT_FALSE(drive.empty());
    for (const auto& [path, number] : numbers) {
      EXPECT_EQ(numberOf(drive / path), number) << path;
      auto folder = fs::path(path).parent_path();
      EXPECT_EQ(listedNumbers(drive / folder)[fs::path(path).filename()], number) << path;
    }
  }
  EXPECT_EQ(readText(drive / "saved.txt"), "version 2");
}

// Names programs make that the drive can't take are refused with the answer a local disk
// gives.
TEST_F(DriveNumbersTest, ANameTooLongIsRefusedAsALocalDiskRefusesIt) {
  writeTextFile(remote() / "short.txt", "short");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  auto longest = drive / std::string(255, 'n');
  auto tooLong = drive / std::string(256, 'n');
  writeText(longest, "fits");
  EXPECT_EQ(readText(longest), "fits");
  EXPECT_EQ(::open(tooLong.c_str(), O_CREAT | O_WRONLY, 0644), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(::mkdir(tooLong.c_str(), 0755), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  EXPECT_EQ(::rename((drive / "short.txt").c_str(), tooLong.c_str()), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  ASSERT_TRUE(settled());
  EXPECT_EQ(readText(remote() / std::string(255, 'n')), "fits");
}

// Names the remote never gets (.DS_Store and the like) are kept on this computer only, made
// directly or by a rename, so copies of folders made on other systems succeed; a rename back to
// an ordinary name sends the file.
TEST_F(DriveNumbersTest, NamesKeptOffTheRemoteAreKeptHere) {
  // Nothing goes until asked: a file whose create went before its rename onto a kept name
  // would rightly be deleted on the remote again.
  writeBackDelay = 3600;
  writeTextFile(remote() / "photo.jpg", "pixels");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  writeText(drive / ".DS_Store", "view settings");
  ASSERT_EQ(::mkdir((drive / ".Trashes").c_str(), 0755), 0) << std::strerror(errno);
  writeText(drive / ".Trashes" / "thrown.txt", "thrown away");
  writeText(drive / "Icon.tmp", "icon");
  ASSERT_EQ(::rename((drive / "Icon.tmp").c_str(), (drive / "Icon\r").c_str()), 0)
      << std::strerror(errno);
  fs::rename(drive / "photo.jpg", drive / ".localized");
  writeText(drive / ".DS_Store", "view settings, changed");
  writeText(drive / ".Trashes" / "second.txt", "second");
  fs::rename(drive / ".Trashes" / "second.txt", drive / ".Trashes" / "thrown.txt");
  host->drive("drive-1")->retryNow();
  ASSERT_TRUE(settled());
  EXPECT_EQ(extension()->deleteCalls, 1);  // photo.jpg's, which left the remote

  EXPECT_EQ(readText(drive / ".DS_Store"), "view settings, changed");
  EXPECT_EQ(readText(drive / ".Trashes" / "thrown.txt"), "second");
  EXPECT_EQ(readText(drive / "Icon\r"), "icon");
  EXPECT_EQ(readText(drive / ".localized"), "pixels");
  std::set<std::string> onRemote;
  for (const auto& entry : fs::recursive_directory_iterator(remote()))
    onRemote.insert(fs::relative(entry.path(), remote()).string());
  EXPECT_EQ(onRemote, std::set<std::string>{});
  EXPECT_FALSE(fs::exists(service->domainDirectory("drive-1") / "Kept"));
  EXPECT_EQ(told(), std::vector<std::string>{});

  // Back to an ordinary name: it goes to the remote; deleted, it goes without a trace.
  fs::rename(drive / ".localized", drive / "photo.jpg");
  fs::remove(drive / ".DS_Store");
  fs::remove_all(drive / ".Trashes");
  host->drive("drive-1")->retryNow();
  ASSERT_TRUE(settled());
  EXPECT_EQ(readText(remote() / "photo.jpg"), "pixels");
  EXPECT_FALSE(fs::exists(drive / ".DS_Store"));
  EXPECT_FALSE(fs::exists(drive / ".Trashes"));
  EXPECT_EQ(listedNumbers(drive).size(), 2u);  // photo.jpg and Icon\r
  EXPECT_EQ(told(), std::vector<std::string>{});
}

// rsync -a and touch set folders' dates; the engine can't set them on the remote, so the
// drive keeps them, and a second rsync pass finds them as it left them.
TEST_F(DriveNumbersTest, FolderDatesSetHereStay) {
  fs::create_directories(remote() / "Remote");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  ASSERT_EQ(::mkdir((drive / "Made").c_str(), 0755), 0);
  auto setDate = [](const fs::path& path, timespec when) {
    const timespec times[2] = {{0, UTIME_OMIT}, when};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  };
  auto modified = [](const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return std::pair(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
  };
  const timespec when{1500000000, 250000000};
  for (const auto* name : {"Made", "Remote"}) {
    ASSERT_EQ(setDate(drive / name, when), 0) << name;
    EXPECT_EQ(modified(drive / name), std::pair(when.tv_sec, when.tv_nsec)) << name;
  }
  writeText(drive / "Made" / "inside.txt", "x");
  ASSERT_TRUE(settled());
  dropKernelCaches();
  for (const auto* name : {"Made", "Remote"})
    EXPECT_EQ(modified(drive / name), std::pair(when.tv_sec, when.tv_nsec)) << name;
}

// A file the remote deleted while a program had it open (read and write, nothing written)
// leaves the drive as that program closes it, also when a listing of its folder found it gone.
TEST_F(DriveNumbersTest, AFileDeletedOnTheRemoteWhileOpenGoesWhenClosed) {
  writeTextFile(remote() / "listed.txt", "listed");
  writeTextFile(remote() / "reported.txt", "reported");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  int listed = ::open((drive / "listed.txt").c_str(), O_RDWR);
  int reported = ::open((drive / "reported.txt").c_str(), O_RDWR);
  ASSERT_GE(listed, 0);
  ASSERT_GE(reported, 0);
  fs::remove(remote() / "listed.txt");
  fs::remove(remote() / "reported.txt");
  // A listing of the folder finds them gone: each goes as it is closed.
  service->manager(platform::FileProviderDomain("drive-1", "drive-1"))
      ->signalEnumerator(std::string(platform::rootContainerItemIdentifier));
  host->takeRequests();
  EXPECT_TRUE(fs::exists(drive / "listed.txt"));
  EXPECT_EQ(::close(listed), 0);
  ASSERT_TRUE(eventually([&] { return host->drive("drive-1")->openFiles() == 1; }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(drive / "listed.txt"); }));
  EXPECT_FALSE(listedNumbers(drive).count("listed.txt"));
  // Or the working set reports them gone.
  signalWorkingSet();
  EXPECT_EQ(::close(reported), 0);
  ASSERT_TRUE(eventually([&] { return host->drive("drive-1")->openFiles() == 0; }));
  EXPECT_TRUE(eventually([&] { return !fs::exists(drive / "reported.txt"); }));
  EXPECT_FALSE(listedNumbers(drive).count("reported.txt"));
  ASSERT_TRUE(settled());
  EXPECT_FALSE(fs::exists(remote() / "listed.txt"));
}

// The copies a drive holds, and their bytes.
std::pair<size_t, uintmax_t> cachedCopies(const fs::path& cache) {
  size_t count = 0;
  uintmax_t bytes = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(cache, error)) {
    ++count;
    bytes += entry.file_size(error);
  }
  return {count, bytes};
}

// tar, cp -r and backups read a folder's files one after another: the next few are fetched
// ahead while the first are read, never more than a few, and never stale.
TEST_F(DriveNumbersTest, FilesReadInOrderAreFetchedAheadAndStayCurrent) {
  auto name = [](int i) { return "track-" + std::string(i < 10 ? "0" : "") + std::to_string(i); };
  uintmax_t firstTen = 0;
  for (int i = 0; i < 14; ++i) {
    writeTextFile(remote() / "Album" / name(i), patterned(3000 + i, i));
    if (i < 10) firstTen += 3000 + i;
  }
  fs::create_directories(remote() / "Album" / "Booklet");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  auto album = drive / "Album";
  EXPECT_EQ(readText(album / name(0)), patterned(3000, 0));
  EXPECT_EQ(readText(album / name(1)), patterned(3001, 1));
  auto cache = service->domainDirectory("drive-1") / "Cache";
  EXPECT_TRUE(eventually(
      [&] { return cachedCopies(cache) == std::pair<size_t, uintmax_t>(10, firstTen); }, 20))
      << cachedCopies(cache).first << " copies";

  // Changed on the remote after it was fetched ahead: the new contents are read.
  writeTextFile(remote() / "Album" / name(5), "a new mix");
  signalWorkingSet();
  EXPECT_EQ(readText(album / name(5)), "a new mix");

  // The rest came ahead: they read with the remote gone.
  extension()->offline = true;
  for (int i : {2, 3, 4, 6, 7, 8, 9})
    EXPECT_EQ(readText(album / name(i)), patterned(3000 + i, i)) << name(i);
  // One that didn't come counts as a failure of the remote: the drive asked, and knows it gone
  // until it answers again.
  EXPECT_EQ(readText(album / name(13)), "");
  EXPECT_TRUE(host->drive("drive-1")->remoteUnreachable());
  extension()->offline = false;
  EXPECT_TRUE(eventually([&] { return readText(album / name(13)) == patterned(3013, 13); }));
}

}  // namespace
}  // namespace tarnwick::testing
