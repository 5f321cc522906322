#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "DriveHost/ContentCache.h"
#include "DriveHost/DriveErrors.h"
#include "Platform/Error.h"
#include "Platform/FileProviderError.h"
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

void fill(const std::filesystem::path& path, size_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

TEST(ContentCacheTest, EvictsLeastRecentlyUsedCleanCopiesOnly) {
  TemporaryDirectory folder;
  ContentCache cache(folder.path(), 250);
  auto download = [&](const std::string& id) {
    auto file = folder.path() / ("download-" + id);
    fill(file, 100);
    return cache.adopt(id, "v1", file);
  };
  download("open");
  cache.retain("open");
  download("pending");
  cache.markPending({"pending", "parent", "saved.txt", "", 0});
  download("old");
  download("newer");  // over the limit: "old" goes, the open and the pending copy stay
  EXPECT_TRUE(cache.copy("open", "v1"));
  EXPECT_TRUE(cache.copy("pending", "v2"));  // a pending copy is newer than any version
  EXPECT_FALSE(cache.copy("old", "v1"));
  EXPECT_TRUE(cache.copy("newer", "v1"));
  EXPECT_FALSE(cache.copy("newer", "v2"));
  EXPECT_FALSE(std::filesystem::exists(cache.pathOf("old")));

  // A later run keeps the pending copy and its journal entry, and drops the clean ones.
  ContentCache again(folder.path(), 250);
  ASSERT_EQ(again.pending().size(), 1u);
  EXPECT_EQ(again.pending()[0].name, "saved.txt");
  EXPECT_TRUE(std::filesystem::exists(again.pathOf("pending")));
  EXPECT_FALSE(std::filesystem::exists(again.pathOf("newer")));
}

TEST(ContentCacheTest, CopiesBeingWrittenAreLeftToTheNextRun) {
  TemporaryDirectory folder;
  {
    ContentCache cache(folder.path(), 1000);
    fill(cache.makeEmpty("writing"), 10);
    cache.markWriting({"writing", "parent", "draft.txt", "", 0});
    fill(cache.makeEmpty("failed"), 10);
    cache.markPending({"failed", "parent", "report.txt", "", 1});
    // Writing to a copy whose upload failed keeps it failed, under its new name.
    cache.markWriting({"failed", "parent", "report-final.txt", "", 0});
    // This run retries only the failed upload.
    ASSERT_EQ(cache.pending().size(), 1u);
    EXPECT_EQ(cache.pending()[0].name, "report-final.txt");
    EXPECT_EQ(cache.pending()[0].attempts, 1);
    EXPECT_FALSE(cache.isPending("writing"));
  }
  // The next run uploads both.
  ContentCache again(folder.path(), 1000);
  auto pending = again.pending();
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0].name, "report-final.txt");
  EXPECT_EQ(pending[1].name, "draft.txt");
  EXPECT_TRUE(std::filesystem::exists(again.pathOf("writing")));
  // Once uploaded, a copy leaves the journal.
  again.markUploaded("writing", "v2");
  EXPECT_EQ(again.pending().size(), 1u);
}

TEST(ContentCacheTest, AnUnreadableJournalKeepsEveryCopy) {
  TemporaryDirectory folder;
  {
    ContentCache cache(folder.path(), 1000);
    auto file = folder.path() / "download";
    fill(file, 10);
    cache.adopt("a", "v1", file);
  }
  std::ofstream(folder.path() / "pending.json") << "{not json";
  ContentCache cache(folder.path(), 1000);
  EXPECT_TRUE(cache.pending().empty());
  EXPECT_TRUE(std::filesystem::exists(cache.pathOf("a")));
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "pending.json.unreadable"));
}

}  // namespace
}  // namespace tarnwick::testing
