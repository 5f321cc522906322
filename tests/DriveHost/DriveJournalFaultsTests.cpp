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
    return eventually([&] { return host->drive(id)->openFiles() == keep; });
  }

  std::shared_ptr<JournalFaults> faults = std::make_shared<JournalFaults>();
};

// The operations' sequence numbers, which tell them apart in a failure's message.
std::vector<uint64_t> sequences(const std::vector<DriveOperation>& operations) {
  std::vector<uint64_t> numbers;
  for (const auto& op : operations) numbers.push_back(op.sequence);
  return numbers;
}

TEST_F(JournalFaultsTest, ASaveByRenameSurvivesAPowerCutOnceFsyncdirReturned) {
  writeBackDelay = 3600;
  std::filesystem::create_directories(remote());
  writeTextFile(remote() / "doc.txt", "old");
  auto drive = mountOne();
  ASSERT_FALSE(drive.empty());
  auto domain = domainDirectory("drive-1");
  auto docId = extension()->identifierFor("doc.txt");
  faults->settle({domain, domain / "Cache"});

  // 0: the program is saving; 1: its fsync of the new file returned; 2: its fsyncdir returned.
  std::atomic<int> phase = 0;
  struct Cut {
    int phase;
    std::map<std::string, std::string> folder, cache;
  };
  std::vector<Cut> cuts;
  std::mutex cutsMutex;
  auto cut = [&] {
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
  phase = 1;
  ASSERT_EQ(::close(fd), 0);
  ASSERT_EQ(::rename((drive / ".doc.tmp").c_str(), (drive / "doc.txt").c_str()), 0);
  int folder = ::open(drive.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(::fsync(folder), 0) << std::strerror(errno);
  phase = 2;
  ::close(folder);
  ASSERT_TRUE(openFiles("drive-1", 0));
  cut();
  faults->after = nullptr;

  ASSERT_GE(cuts.size(), 3u);
  for (size_t i = 0; i < cuts.size(); ++i) {
    const auto& c = cuts[i];
    SCOPED_TRACE("power cut " + std::to_string(i + 1) + " of " + std::to_string(cuts.size()) +
                 ", phase " + std::to_string(c.phase));
    // The next run reads what survived.
    TemporaryDirectory next;
    if (c.folder.count("journal")) writeTextFile(next.path() / "journal", c.folder.at("journal"));
    auto operations = DriveJournal(next.path()).load();
    auto contents = [&](const DriveOperation& op) {
      auto copy = c.cache.find(op.file);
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
      allowed = {"doc.txt as it was", ".doc.tmp made holding \"\" (unfinished); ",
                 ".doc.tmp made holding \"new\" (unfinished); ", ".doc.tmp made holding \"new\"; "};
    } else if (c.phase == 1) {
      allowed = {".doc.tmp made holding \"new\"; ", "doc.txt saved holding \"new\"; "};
    } else {
      allowed = {"doc.txt saved holding \"new\"; "};
    }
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
      if (sequence % 4 == 0)
        live.push_back(op);
      else
        earlier.finish(sequence);
    }
  }
  auto faults = std::make_shared<JournalFaults>();
  faults->settle({folder.path()});
  std::vector<std::pair<std::string, std::string>> cuts;  // after which call, what survived
  faults->after = [&](const std::string& call) {
    auto files = faults->survivors(folder.path());
    cuts.emplace_back(call, files.count("journal") ? files.at("journal") : "(none)");
  };
  DriveJournal journal(folder.path(), faults);
  ASSERT_EQ(journal.load(), live);  // rewritten with the live operations alone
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
  EXPECT_EQ(sequences(DriveJournal::replay(files["journal"])), sequences(live));
}

}  // namespace
}  // namespace tarnwick::testing
