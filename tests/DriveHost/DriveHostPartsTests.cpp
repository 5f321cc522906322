#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "DriveHost/ContentCache.h"
#include "DriveHost/DriveErrors.h"
#include "DriveHost/DriveJournal.h"
#include "Platform/FileProvider/FileProviderError.h"
#include "Platform/Foundation/Error.h"
#include "Support/TestEnvironment.h"

namespace tarnwick::testing {
namespace {

using platform::FileProviderError;

TEST(DriveErrorsTest, MapsProviderErrorsToErrnoInOneTable) {
  struct Case {
    std::exception_ptr error;
    int expected;
  };
  auto provider = [](FileProviderError::Code code) {
    return std::make_exception_ptr(FileProviderError(code));
  };
  const Case cases[] = {
      {provider(FileProviderError::noSuchItem), ENOENT},
      {provider(FileProviderError::filenameCollision), EEXIST},
      {provider(FileProviderError::directoryNotEmpty), ENOTEMPTY},
      {provider(FileProviderError::notAuthenticated), EACCES},
      {provider(FileProviderError::serverUnreachable), EHOSTUNREACH},
      {provider(FileProviderError::excludedFromSync), EPERM},
      {provider(FileProviderError::syncAnchorExpired), EIO},
      {std::make_exception_ptr(platform::CancellationError()), EINTR},
      {std::make_exception_ptr(FileProviderError::cocoa(platform::CocoaError::userCancelled)),
       EINTR},
      {std::make_exception_ptr(FileProviderError::cocoa(512, "The file couldn’t be saved.")), EIO},
      {std::make_exception_ptr(Error("anything else")), EIO},
      {std::make_exception_ptr(42), EIO},
  };
  for (const auto& c : cases) EXPECT_EQ(errnoForError(c.error), c.expected);
}

// A save the remote has no room for waits for room and tells the user so; a save refused for
// asking too often is only tried again. Messages as the engine hands on the services' own.
TEST(DriveErrorsTest, TellsARemoteWithoutRoomFromOneThatLimitsHowOftenItIsAsked) {
  struct Case {
    const char* message;
    bool full;
  };
  const Case cases[] = {
      {"Failed to copy: write /srv/files/.partial: no space left on device", true},
      {"googleapi: Error 403: The user's Drive storage quota has been exceeded., "
       "storageQuotaExceeded",
       true},
      {"quota exceeded", true},
      {"insufficientStorage: Insufficient Space Available", true},
      {"googleapi: Error 403: Quota exceeded for quota metric 'Queries' and limit 'Queries per "
       "minute per user' of service 'drive.googleapis.com', rateLimitExceeded",
       false},
      {"googleapi: Error 403: User Rate Limit Exceeded. Rate of requests for user exceed "
       "configured project quota., userRateLimitExceeded",
       false},
      {"HTTP error 429 (429 Too Many Requests): quota exhausted, try again later", false},
      {"dailyLimitExceeded: the daily quota of the account is used up", false},
      {"Failed to copy: permission denied", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isOutOfSpace(std::make_exception_ptr(FileProviderError::cocoa(512, c.message))),
              c.full)
        << c.message;
  EXPECT_TRUE(isOutOfSpace(
      std::make_exception_ptr(std::system_error(ENOSPC, std::system_category(), "writing"))));
}

void fill(const std::filesystem::path& path, size_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

TEST(ContentCacheTest, EvictsLeastRecentlyUsedCleanCopiesOnly) {
  TemporaryDirectory folder;
  ContentCache cache(folder.path(), 350);
  auto download = [&](const std::string& id) {
    auto file = folder.path() / ("download-" + id);
    fill(file, 100);
    return cache.adopt(id, "v1", file);
  };
  auto open = download("open");
  cache.opened(open, false);
  download("changed")->changed = true;
  auto old = download("old");
  download("newer");
  cache.evict();  // over the limit: "old" goes, the open and the changed copy stay
  EXPECT_TRUE(cache.find("open"));
  EXPECT_TRUE(cache.find("changed"));
  EXPECT_FALSE(cache.find("old"));
  EXPECT_FALSE(std::filesystem::exists(cache.pathOf(*old)));
  EXPECT_TRUE(cache.find("newer"));
  EXPECT_EQ(cache.totalSize(), 300);

  // Once closed, the open copy is the oldest clean one.
  cache.closed(open, false);
  download("last");
  cache.evict();
  EXPECT_FALSE(cache.find("open"));
  EXPECT_TRUE(cache.find("newer"));
  EXPECT_TRUE(cache.find("last"));

  // A copy replaced while a handle has it lives on for that handle; its file is gone, and
  // nothing of it counts any more.
  auto reader = cache.find("newer");
  cache.opened(reader, false);
  auto replacement = folder.path() / "download-again";
  fill(replacement, 10);
  cache.adopt("newer", "v2", replacement);
  EXPECT_FALSE(reader->attached);
  EXPECT_FALSE(std::filesystem::exists(cache.pathOf(*reader)));
  EXPECT_EQ(cache.totalSize(), 210);
  cache.closed(reader, false);
  EXPECT_EQ(cache.find("newer")->version, "v2");

  // Strays (copies of an earlier run that no journal names) go.
  fill(cache.directory() / "0123456789abcdef0123", 5);
  cache.removeStrays();
  EXPECT_FALSE(std::filesystem::exists(cache.directory() / "0123456789abcdef0123"));
  EXPECT_TRUE(std::filesystem::exists(cache.pathOf(*cache.find("changed"))));
}

DriveOperation operation(DriveOperation::Kind kind, uint64_t sequence, std::string item,
                         std::string parent, std::string name) {
  DriveOperation op;
  op.kind = kind;
  op.sequence = sequence;
  op.item = std::move(item);
  op.parent = std::move(parent);
  op.name = std::move(name);
  return op;
}

TEST(DriveJournalTest, KeepsOperationsInOrderAcrossRuns) {
  TemporaryDirectory folder;
  using Kind = DriveOperation::Kind;
  auto folderMade = operation(Kind::create, 1, "tarnwick.local.A", "ROOT", "New");
  folderMade.folder = true;
  auto fileMade = operation(Kind::create, 2, "tarnwick.local.B", "tarnwick.local.A", "a.txt");
  fileMade.file = "00112233445566778899aabbccddeeff00112233";
  fileMade.replaces = true;
  // Not UTF-8: kept byte for byte, and never in the way of the other records.
  auto saved = operation(Kind::upload, 3, "ID-1", "ROOT", "caf\xe9.txt");
  saved.file = "ffeeddccbbaa99887766554433221100ffeeddcc";
  saved.base = "3:1700000000.5";
  saved.sentSize = 4;
  saved.sentHash = "md5:0cc175b9c0f1b6a831c399e269772661";
  auto moved = operation(Kind::move, 4, "ID-2", "tarnwick.local.A", "moved \xff.txt");
  moved.fromParent = "ROOT";
  moved.fromName = "old.txt";
  moved.size = 12;
  moved.modified = 1700000000.25;
  auto removed = operation(Kind::remove, 5, "ID-3", "ROOT", "gone.txt");
  {
    DriveJournal journal(folder.path());
    EXPECT_TRUE(journal.load().empty());
    for (const auto& op : {folderMade, fileMade, saved, moved, removed}) journal.write(op);
    journal.finish(5);
    journal.landed("tarnwick.local.A", "ID-9");
  }
  struct stat info {};
  ASSERT_EQ(::stat((folder.path() / "journal").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  DriveJournal again(folder.path());
  auto operations = again.load();
  folderMade.item = "ID-9";
  fileMade.parent = "ID-9";
  moved.parent = "ID-9";
  EXPECT_EQ(operations, (std::vector<DriveOperation>{folderMade, fileMade, saved, moved}));
  EXPECT_FALSE(again.keepsEveryCopy());
  EXPECT_EQ(again.nextSequence(), 6u);
}

TEST(DriveJournalTest, ReadsWhatACrashOrAnOlderHostLeft) {
  using Kind = DriveOperation::Kind;
  auto line = [](const DriveOperation& op) {
    DriveJournal::Record record;
    record.operation = op;
    return DriveJournal::encode(record) + "\n";
  };
  auto kept = operation(Kind::remove, 1, "ID-1", "ROOT", "a.txt");
  {
    // A record cut short by a crash is the last; the others stand.
    TemporaryDirectory folder;
    writeTextFile(folder.path() / "journal", line(kept) + "{\"op\":\"upl");
    DriveJournal journal(folder.path());
    EXPECT_EQ(journal.load(), std::vector<DriveOperation>{kept});
    EXPECT_FALSE(journal.keepsEveryCopy());
  }
  {
    // A record that can't be read anywhere else: the others stand, and every copy is kept.
    TemporaryDirectory folder;
    auto outside = operation(Kind::upload, 2, "ID-2", "ROOT", "b.txt");
    outside.file = "../../secret";
    writeTextFile(folder.path() / "journal", "not json\n" + line(outside) + line(kept));
    DriveJournal journal(folder.path());
    EXPECT_EQ(journal.load(), std::vector<DriveOperation>{kept});
    EXPECT_TRUE(journal.keepsEveryCopy());
  }
  {
    // Older hosts listed their pending uploads in "pending.json"; they are taken over.
    TemporaryDirectory folder;
    writeTextFile(folder.path() / "pending.json",
                  R"({"pending": [{"identifier": "ID-7", "parent": "ROOT", "name": "r.txt",)"
                  R"( "file": "4f0c2fb6b1c1a6d1b6d4b2bc3dd16cc7a1b2c3d4", "attempts": 3}]})");
    {
      DriveJournal journal(folder.path());
      auto operations = journal.load();
      ASSERT_EQ(operations.size(), 1u);
      EXPECT_EQ(operations[0].kind, Kind::upload);
      EXPECT_EQ(operations[0].item, "ID-7");
      EXPECT_EQ(operations[0].name, "r.txt");
      EXPECT_EQ(operations[0].attempts, 3);
      EXPECT_FALSE(std::filesystem::exists(folder.path() / "pending.json"));
    }
    DriveJournal again(folder.path());
    EXPECT_EQ(again.load().size(), 1u);
  }
  {
    // One that can't be read is kept aside, and so is every copy.
    TemporaryDirectory folder;
    writeTextFile(folder.path() / "pending.json", "{not json");
    DriveJournal journal(folder.path());
    EXPECT_TRUE(journal.load().empty());
    EXPECT_TRUE(journal.keepsEveryCopy());
    EXPECT_TRUE(std::filesystem::exists(folder.path() / "pending.json.unreadable"));
  }
}

}  // namespace
}  // namespace tarnwick::testing
