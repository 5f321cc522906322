// The journal first: a change the journal can't hold fails whole, and what a program's fsync
// returned for survives a power cut.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "DriveHost/DriveTestSupport.h"
#include "DriveHost/JournalFaults.h"

namespace tarnwick::testing {
namespace {

// Runs drives whose journal files pass through one shared JournalFaults, which can refuse writes
// or report what would survive a power cut. The first test makes each change twice, once refused
// and once accepted, and compares the mounted tree, the journal's text and the pending count
// around the refusal. The other two hook `after` to collect survivors while the journal works,
// then replay them and check that no acknowledged change is missing. The hook has to be set before
// the calls it should catch.
class JournalFaultsTest : public DriveHostFixture {
 protected:
  DriveHost::Options hostOptions() override {
    auto options = DriveHostFixture::hostOptions();
    options.drive.journalFiles = faults;
    return options;
  }

  std::filesystem::path domainDirectory(const std::string& id) {
    return service->domainDirectory(id);
  }

  // Until the kernel has released every handle but `keep`.
  bool openFiles(const std::string& id, size_t keep) {
    // A handle's release reaches the host after the program's close has returned, so the count is
    // polled rather than read once.
    return eventually([&] { return host->drive(id)->openFiles() == keep; });
  }

  std::shared_ptr<JournalFaults> faults = std::make_shared<JournalFaults>();
};

// What a program sees of the drive: every path, with a file's contents, size and date.
std::map<std::string, std::string> seen(const std::filesystem::path& mount) {
  // Errors are stored as text instead of ending the walk, so a file that stops being readable
  // shows up as a difference between two maps.
  std::map<std::string, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(mount)) {
    auto path = entry.path().lexically_relative(mount).string();
    struct stat info {};
    if (::stat(entry.path().c_str(), &info) != 0) {
      tree[path] = std::string("error: ") + std::strerror(errno);
      continue;
    }
    if (S_ISDIR(info.st_mode)) {
      // A folder's date is left out, so comparing two trees says only that the folder is there.
      tree[path] = "folder";
      continue;
    }
    int fd = ::open(entry.path().c_str(), O_RDONLY);
    // A file holding "old", dated 1500000000 seconds exactly, becomes "old size 3 date
    // 1500000000.0".
    tree[path] = (fd < 0 ? std::string("error: ") + std::strerror(errno) : readAllUncached(fd)) +
                 " size " + std::to_string(info.st_size) + " date " +
                 std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
    if (fd >= 0) ::close(fd);
  }
  return tree;
}

// Wrap the system call itself in this: errno is read at once, before a later call can overwrite
// it. Any result from 0 up, such as a descriptor or pwrite's count, gives 0.
int errnoOf(int result) {
  return result < 0 ? errno : 0;
}

// The operations' sequence numbers, which tell them apart in a failure's message.
std::vector<uint64_t> sequences(const std::vector<DriveOperation>& operations) {
  std::vector<uint64_t> numbers;
  for (const auto& op : operations) numbers.push_back(op.sequence);
  return numbers;
}

TEST_F(JournalFaultsTest, AChangeTheJournalCantHoldFailsWholeAndChangesNothing) {
  // Nothing goes to the remote: the journal holds every change the test makes.
  writeBackDelay = 3600;
  // Shared by reference with the cases below: a prepare or change step stores its open handle
  // here, and -1 means none. The loop uses it to know whether one handle should remain open.
  int fd = -1;
  auto make = [](const std::filesystem::path& path, const std::string& text) {
    writeText(path, text);
  };
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& drive)> prepare;
    // The change, made with the journal failing and again once it takes it: errno or 0.
    std::function<int(const std::filesystem::path& drive)> change;
    // False where the change uses up its handle: the flush leaves `fd` at -1, so a second close
    // would fail with EBADF whatever the journal does.
    bool again = true;
  };
  const std::vector<Case> cases = {
      {"a new file", nullptr,
       [&](auto& d) {
         fd = ::open((d / "new.txt").c_str(), O_CREAT | O_WRONLY, 0644);
         return errnoOf(fd);
       }},
      {"a new folder", nullptr,
       [](auto& d) { return errnoOf(::mkdir((d / "New").c_str(), 0755)); }},
      {"a delete", nullptr, [](auto& d) { return errnoOf(::unlink((d / "doc.txt").c_str())); }},
      {"a delete of a file made here", [&](auto& d) { make(d / ".doc.tmp", "new"); },
       [](auto& d) { return errnoOf(::unlink((d / ".doc.tmp").c_str())); }},
      {"a folder's delete", nullptr,
       [](auto& d) { return errnoOf(::rmdir((d / "Empty").c_str())); }},
      {"a rename", nullptr,
       [](auto& d) {
         return errnoOf(::rename((d / "doc.txt").c_str(), (d / "A" / "moved.txt").c_str()));
       }},
      {"a save by rename", [&](auto& d) { make(d / ".doc.tmp", "new"); },
       [](auto& d) {
         return errnoOf(::rename((d / ".doc.tmp").c_str(), (d / "doc.txt").c_str()));
       }},
      {"a rename of a file made here", [&](auto& d) { make(d / ".doc.tmp", "new"); },
       [](auto& d) {
         return errnoOf(::rename((d / ".doc.tmp").c_str(), (d / "other.txt").c_str()));
       }},
      {"a folder renamed over an empty one", nullptr,
       [](auto& d) { return errnoOf(::rename((d / "A").c_str(), (d / "Empty").c_str())); }},
      {"a file kept here only from now on", nullptr,
       [](auto& d) {
         return errnoOf(::rename((d / "doc.txt").c_str(), (d / ".DS_Store").c_str()));
       }},
      {"a file kept here only, sent", [&](auto& d) { make(d / ".DS_Store", "kept"); },
       [](auto& d) {
         return errnoOf(::rename((d / ".DS_Store").c_str(), (d / "sent.txt").c_str()));
       }},
      {"a truncate by name", nullptr,
       [](auto& d) { return errnoOf(::truncate((d / "doc.txt").c_str(), 1)); }},
      {"a truncate by name to nothing", nullptr,
       [](auto& d) { return errnoOf(::truncate((d / "doc.txt").c_str(), 0)); }},
      {"a date by name", nullptr,
       [](auto& d) {
         // UTIME_OMIT leaves the access time alone, so the modification date is the only thing
         // changed.
         const timespec times[2] = {{0, UTIME_OMIT}, {1500000000, 0}};
         return errnoOf(::utimensat(AT_FDCWD, (d / "doc.txt").c_str(), times, 0));
       }},
      {"a first write", [&](auto& d) { fd = ::open((d / "doc.txt").c_str(), O_WRONLY); },
       [&](auto&) { return errnoOf(static_cast<int>(::pwrite(fd, "X", 1, 0))); }},
      {"a truncate through a handle",
       [&](auto& d) { fd = ::open((d / "doc.txt").c_str(), O_RDWR); },
       [&](auto&) { return errnoOf(::ftruncate(fd, 1)); }},
      {"a date through a handle", [&](auto& d) { fd = ::open((d / "doc.txt").c_str(), O_RDWR); },
       [&](auto&) {
         const timespec times[2] = {{0, UTIME_OMIT}, {1500000000, 0}};
         return errnoOf(::futimens(fd, times));
       }},
      {"a flush",
       [&](auto& d) {
         fd = ::open((d / "doc.txt").c_str(), O_WRONLY);
         // This write is made while the journal still works, so the close is the first step to
         // meet the failure. A failed ASSERT here leaves just the lambda, not the test.
         ASSERT_EQ(::pwrite(fd, "X", 1, 0), 1);
       },
       [&](auto&) { return errnoOf(::close(std::exchange(fd, -1))); }, false},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a domain and remote folder of its own, "case-1" for the first, so no journal
    // record carries over to the next.
    auto id = "case-" + std::to_string(++number);
    std::filesystem::create_directories(remote(id));
    writeTextFile(remote(id) / "doc.txt", "old");
    std::filesystem::create_directories(remote(id) / "A");
    writeTextFile(remote(id) / "A" / "a.txt", "a");
    std::filesystem::create_directories(remote(id) / "Empty");
    auto drive = mountOne(id, "Drive " + std::to_string(number));
    ASSERT_FALSE(drive.empty());
    if (c.prepare) c.prepare(drive);
    // Read once first: a file read since shows its date to the nanosecond.
    seen(drive);
    auto before = seen(drive);
    // seen() opened each file it read. Those handles must be gone before the baseline is taken, or
    // their releases could overlap the failing change.
    ASSERT_TRUE(openFiles(id, fd >= 0 ? 1 : 0));
    // Taken after prepare, so the baseline includes the records prepare made.
    auto journal = readText(domainDirectory(id) / "journal");
    auto pending = host->drive(id)->pendingChanges();

    faults->failWrites();
    EXPECT_EQ(c.change(drive), ENOSPC);
    // Closed by the change, a handle's release fails the same way before the journal mends.
    ASSERT_TRUE(openFiles(id, fd >= 0 ? 1 : 0));
    faults->stopFailing();
    // Compared as whole text, so even part of a refused record left at the end would show.
    EXPECT_EQ(readText(domainDirectory(id) / "journal"), journal);
    EXPECT_EQ(host->drive(id)->pendingChanges(), pending);
    EXPECT_EQ(seen(drive), before);
    // Nothing was left half made: the change goes through whole once the journal takes it.
    if (c.again) {
      EXPECT_EQ(c.change(drive), 0);
      // Success alone isn't enough: the journal must differ too, which shows the change was
      // recorded.
      EXPECT_NE(readText(domainDirectory(id) / "journal"), journal);
    }
    if (fd >= 0) ::close(std::exchange(fd, -1));
    host.reset();
    service->removeDomain(platform::FileProviderDomain(id, id));
  }
}

TEST_F(JournalFaultsTest, ASaveByRenameSurvivesAPowerCutOnceFsyncdirReturned) {
  writeBackDelay = 3600;
  std::filesystem::create_directories(remote());
  writeTextFile(remote() / "doc.txt", "old");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  auto domain = domainDirectory("drive-1");
  // Looked up before the save, so that an upload can be recognised below as going to the existing
  // item and not to a new one.
  auto docId = extension()->identifierFor("doc.txt");
  faults->settle({domain, domain / "Cache"});

  // 0: the program is saving; 1: its fsync of the new file returned; 2: its fsyncdir returned.
  std::atomic<int> phase = 0;
  struct Cut {
    int phase;
    std::map<std::string, std::string> folder, cache;
  };
  std::vector<Cut> cuts;
  // The hook runs on whichever thread makes the journal call, while the test calls cut() from its
  // own; hence this lock and the atomic phase.
  std::mutex cutsMutex;
  auto cut = [&] {
    // Braces evaluate left to right, so the phase is read before the survivors. A cut is therefore
    // never held to a promise that was made after it began.
    Cut made{phase, faults->survivors(domain), faults->survivors(domain / "Cache")};
    std::lock_guard lock(cutsMutex);
    cuts.push_back(std::move(made));
  };
  faults->after = [&](const std::string& call) {
    if (call == "write") cut();
  };

  int fd = ::open((drive / ".doc.tmp").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "new", 3), 3);
  ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);
  // Raised only once fsync has returned: cuts taken during the call still count as phase 0, where
  // less is promised.
  phase = 1;
  ASSERT_EQ(::close(fd), 0);
  ASSERT_EQ(::rename((drive / ".doc.tmp").c_str(), (drive / "doc.txt").c_str()), 0);
  int folder = ::open(drive.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(::fsync(folder), 0) << std::strerror(errno);
  phase = 2;
  ::close(folder);
  // Waits for the last release, so that its journal work is done before the hook is cleared and
  // `cuts` is read without the lock.
  ASSERT_TRUE(openFiles("drive-1", 0));
  // Guarantees a cut in phase 2 even if nothing was written after the folder's fsync.
  cut();
  faults->after = nullptr;

  ASSERT_GE(cuts.size(), 3u);
  for (size_t i = 0; i < cuts.size(); ++i) {
    const auto& c = cuts[i];
    SCOPED_TRACE("power cut " + std::to_string(i + 1) + " of " + std::to_string(cuts.size()) +
                 ", phase " + std::to_string(c.phase));
    // The next run reads what survived.
    TemporaryDirectory next;
    // When no journal survived, the folder stays empty and the state should come out as "doc.txt
    // as it was".
    if (c.folder.count("journal")) writeTextFile(next.path() / "journal", c.folder.at("journal"));
    auto operations = DriveJournal(next.path()).load();
    auto contents = [&](const DriveOperation& op) {
      auto copy = c.cache.find(op.file);
      // This text is in none of the allowed sets, so a record that outlives its copy fails the
      // test.
      return copy == c.cache.end() ? std::string("(no copy)") : copy->second;
    };
    // What the drive shows after the next start, as far as the journal decides it.
    std::string state;
    for (const auto& op : operations) {
      if (op.kind == DriveOperation::Kind::create && op.name == ".doc.tmp")
        state += ".doc.tmp made holding \"" + contents(op) + "\"" +
                 (op.unfinished ? " (unfinished)" : "") + "; ";
      else if (op.kind == DriveOperation::Kind::upload && op.item == docId)
        state += "doc.txt saved holding \"" + contents(op) + "\"; ";
      else
        state += "something else; ";
    }
    if (state.empty()) state = "doc.txt as it was";
    std::set<std::string> allowed;
    if (c.phase == 0) {
      // Before fsync returns, the save may be missing, empty or unfinished, but doc.txt itself
      // must not have changed.
      allowed = {"doc.txt as it was", ".doc.tmp made holding \"\" (unfinished); ",
                 ".doc.tmp made holding \"new\" (unfinished); ", ".doc.tmp made holding \"new\"; "};
    } else if (c.phase == 1) {
      // The contents are now promised, so an empty or unfinished file no longer passes. The rename
      // isn't promised yet, so either name may hold them.
      allowed = {".doc.tmp made holding \"new\"; ", "doc.txt saved holding \"new\"; "};
    } else {
      allowed = {"doc.txt saved holding \"new\"; "};
    }
    // States are joined in journal order, so a create and an upload surviving together match
    // nothing: the rename has to replace one with the other in a single step.
    EXPECT_TRUE(allowed.count(state)) << state;
  }
}

TEST(DriveJournalPowerTest, ACompactionCutAtAnyStepLosesNothing) {
  TemporaryDirectory folder;
  std::vector<DriveOperation> live;
  {
    // An earlier run's journal, with many finished records.
    DriveJournal earlier(folder.path());
    earlier.load();
    for (uint64_t sequence = 1; sequence <= 40; ++sequence) {
      DriveOperation op;
      op.kind = DriveOperation::Kind::remove;
      op.sequence = sequence;
      op.item = "ID-" + std::to_string(sequence);
      op.parent = "ROOT";
      op.name = "file " + std::to_string(sequence);
      earlier.write(op);
      // Every fourth operation stays unfinished: 4, 8 and so on up to 40, ten in all. The other
      // thirty are finished records the rewrite can drop.
      if (sequence % 4 == 0)
        live.push_back(op);
      else
        earlier.finish(sequence);
    }
  }
  auto faults = std::make_shared<JournalFaults>();
  // Settled before the second journal opens, so that the earlier run's records are the starting
  // point of each cut.
  faults->settle({folder.path()});
  std::vector<std::pair<std::string, std::string>> cuts;  // after which call, what survived
  faults->after = [&](const std::string& call) {
    auto files = faults->survivors(folder.path());
    // A missing journal is kept as a cut too. Its text holds none of the ten live operations, so a
    // moment without any journal fails below.
    cuts.emplace_back(call, files.count("journal") ? files.at("journal") : "(none)");
  };
  DriveJournal journal(folder.path(), faults);
  // Loading does the rewrite, so the hook collects its cuts during this call. Whole operations are
  // compared here, but only sequence numbers for the cuts.
  ASSERT_EQ(journal.load(), live);  // rewritten with the live operations alone
  // Without a cut the loop below would pass having checked nothing.
  ASSERT_FALSE(cuts.empty());
  for (const auto& [call, text] : cuts)
    EXPECT_EQ(sequences(DriveJournal::replay(text)), sequences(live)) << "cut after " << call;

  // What a sync made durable after the rewrite survives too.
  DriveOperation added;
  added.kind = DriveOperation::Kind::remove;
  added.sequence = journal.nextSequence();
  added.item = "ID-new";
  added.name = "new";
  journal.write(added);
  journal.sync();
  live.push_back(added);
  auto files = faults->survivors(folder.path());
  // Expects eleven numbers, the ten live ones and the new one. If the journal is missing,
  // operator[] gives an empty text and the comparison fails.
  EXPECT_EQ(sequences(DriveJournal::replay(files["journal"])), sequences(live));
}

}  // namespace
}  // namespace tarnwick::testing
