/*
 * Exercises the per-connection SQLite index that ties each path to a lasting identifier and also
 * keeps listed folders, dates, versions, a crawl queue and a queue of changed folders. A typical
 * test opens an ItemIndex on a fresh id, changes it, and reads the tables back with plain queries.
 * Calls such as execute, rows, insertAll, noteSeen, renamePrefix and deletePrefix are made with
 * the index's lock held, while identifier, children, markListed and takeChanged are called without
 * it. The later tests cover failed writes, a second process on the same file, and the fallback to
 * memory when the file cannot be used.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "FileProvider/ItemIndex.h"
#include "Platform/FileProvider/FileProviderIdentifiers.h"
#include "Platform/Foundation/Log.h"
#include "Platform/Foundation/Regex.h"
#include "Shared/SharedContainer.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using tarnwick::platform::Date;
using tarnwick::testing::writeTextFile;

namespace {

// A connection id no other test of the binary uses, so the tests also pass when run whole.
std::string freshID() {
  // The counter separates the tests of one process and the process id separates processes that
  // share a container.
  static std::atomic<int> next{0};
  return "tk" + std::to_string(::getpid()) + "x" + std::to_string(next++);
}

// Worked out anew on each call, because one test below moves the container by changing the
// environment.
std::filesystem::path indexFolder() {
  return containerDirectory() / "Index";
}

// Takes the lock itself, so the tests call it, like pathsOf, outside their own locked blocks.
std::map<std::string, std::string> itemsByPath(ItemIndex& index) {
  std::lock_guard guard(index.lock());
  std::map<std::string, std::string> items;
  for (auto& [path, id] : index.rows("SELECT path, id FROM items", {})) items[path] = id;
  return items;
}

// SQL cannot bind a table name as a parameter, so it is joined into the text. The callers pass
// fixed names.
std::set<std::string> pathsOf(ItemIndex& index, const std::string& table) {
  std::lock_guard guard(index.lock());
  std::set<std::string> paths;
  // A row comes back as a pair of strings, and a query for one column fills the first.
  for (auto& row : index.rows("SELECT path FROM " + table, {})) paths.insert(row.first);
  return paths;
}

std::set<std::string> folderFiles() {
  std::set<std::string> names;
  // With an error code, a missing folder gives the end iterator instead of throwing, so it reads
  // as having no files.
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(indexFolder(), ignored))
    names.insert(entry.path().filename().string());
  return names;
}

}  // namespace

TEST(ItemIndex, IdentifiersAreStoredUUIDsAndContainersHaveNoRows) {
  auto id = freshID();
  std::string made;
  {
    // The inner block closes this instance, so the second one further down has to find the
    // identifier in the file.
    ItemIndex index(id);
    EXPECT_FALSE(index.isInMemory());
    // The root is answered with a constant and leaves no row, as the count of 0 shows. The other
    // two containers stand for no path at all, so looking them up gives nothing, just like an
    // unknown UUID.
    EXPECT_EQ(index.identifier(""), std::string(platform::rootContainerItemIdentifier));
    EXPECT_EQ(index.count(), 0);

    EXPECT_EQ(index.path(std::string(platform::rootContainerItemIdentifier)), "");
    EXPECT_EQ(index.path(std::string(platform::trashContainerItemIdentifier)), std::nullopt);
    EXPECT_EQ(index.path(std::string(platform::workingSetContainerItemIdentifier)), std::nullopt);
    EXPECT_EQ(index.path("00000000-0000-4000-8000-000000000000"), std::nullopt);

    made = index.identifier("a/b").value_or("");
    EXPECT_TRUE(platform::Regex("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
                    .matches(made))
        << made;
    EXPECT_EQ(index.identifier("a/b"), made);
    EXPECT_EQ(index.path(made), "a/b");
    // Asking for "a/b" stores that path alone. Its parent "a" gets no row until it is asked for
    // itself.
    EXPECT_EQ(index.count(), 1);
  }
  // The identifier outlives the instance, and the file is private to the user.
  ItemIndex reopened(id);
  EXPECT_EQ(reopened.identifier("a/b"), made);
  struct stat info {};
  ASSERT_EQ(::stat((indexFolder() / (id + ".sqlite")).c_str(), &info), 0);
  // The mask leaves the permission bits: read and write for the owner, nothing for anyone else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(ItemIndex, InsertAllKeepsKnownPathsAndNeverStoresTheRoot) {
  ItemIndex index(freshID());
  auto known = index.identifier("a");
  {
    std::lock_guard guard(index.lock());
    // Covers the three special inputs in one batch: the root is skipped, "a" keeps the identifier
    // it had, and the repeated "b" gives one row.
    index.insertAll({"", "a", "b", "b"});
  }
  auto items = itemsByPath(index);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items["a"], known);
  EXPECT_EQ(index.identifier("b"), items["b"]);
  EXPECT_EQ(index.count(), 2);
}

TEST(ItemIndex, OldFoldersTableGainsTheListedColumn) {
  auto id = freshID();
  {
    // Opening creates the current tables. The folders table is then replaced by one without the
    // listed column, which makes the file look like an older one.
    ItemIndex old(id);
    std::lock_guard guard(old.lock());
    ASSERT_TRUE(old.execute("DROP TABLE folders"));
    ASSERT_TRUE(old.execute(
        "CREATE TABLE folders (path TEXT PRIMARY KEY, checked REAL NOT NULL DEFAULT 0)"));
    ASSERT_TRUE(old.execute("INSERT INTO folders (path, checked) VALUES ('a', 5)"));
  }
  ItemIndex index(id);
  // Would have no column to write to if opening the file had not added it.
  index.markListed("b");
  std::lock_guard guard(index.lock());
  auto rows = index.rows("SELECT path, listed FROM folders ORDER BY path", {});
  ASSERT_EQ(rows.size(), 2u);
  // The row from before survives, with 0 for a folder that has not been listed.
  EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"a", "0"}));
  EXPECT_EQ(rows[1].first, "b");
}

// Neighbours that share the folder's first characters: "ab" lies beside "a", not under it.
// The accented names use combining marks, so characters and bytes differ in number.
struct Names {
  std::string a, b;
  // googletest finds this by argument lookup and prints readable names instead of the raw bytes of
  // the struct.
  friend void PrintTo(const Names& names, std::ostream* out) {
    *out << names.a << " -> " << names.b;
  }
};
class ItemIndexPrefixes : public ::testing::TestWithParam<Names> {};

TEST_P(ItemIndexPrefixes, RenameMovesTheSubtreeOverTheDestination) {
  // With "a" and "b", the paths are a, a/x, ab, b and b/y. After the rename, b carries the
  // identifier of a, and b/x that of a/x. The old b and b/y are gone, and ab is untouched.
  auto [a, b] = GetParam();
  ItemIndex index(freshID());
  for (const auto& path : {a, a + "/x", a + "b", b, b + "/y"}) index.identifier(path);
  auto before = itemsByPath(index);
  index.markListed(a);
  {
    std::lock_guard guard(index.lock());
    // One date under the source and one under the destination: the first has to move along and the
    // second has to vanish with the subtree it belonged to.
    index.noteSeen(a + "/x");
    index.noteSeen(b + "/y");
    index.renamePrefix(a, b);
  }
  auto after = itemsByPath(index);
  EXPECT_EQ(after, (std::map<std::string, std::string>{
                       {b, before[a]}, {b + "/x", before[a + "/x"]}, {a + "b", before[a + "b"]}}));
  EXPECT_EQ(pathsOf(index, "dates"), (std::set<std::string>{b + "/x"}));
  // Rows of the folders table do not move with a rename. The one for the old path stays where it
  // was.
  EXPECT_EQ(pathsOf(index, "folders"), (std::set<std::string>{a}));

  // A rename onto itself changes nothing.
  {
    std::lock_guard guard(index.lock());
    // Clearing the destination before the move would delete the very rows to be moved, so equal
    // paths need a case of their own.
    index.renamePrefix(b, b);
  }
  EXPECT_EQ(itemsByPath(index), after);
}

TEST_P(ItemIndexPrefixes, DeleteTakesTheSubtreeFromItemsFoldersAndDatesOnly) {
  auto [a, b] = GetParam();
  ItemIndex index(freshID());
  for (const auto& path : {a, a + "/x", a + "b"}) {
    index.identifier(path);
    // Each of the three tables that are cleared also gets the neighbour a + "b", so a match on the
    // bare prefix without the slash would be caught.
    index.markListed(path);
  }
  {
    std::lock_guard guard(index.lock());
    for (const auto& path : {a, a + "/x", a + "b"}) index.noteSeen(path);
    // The crawl queue, the changed folders and the versions are filled with the same paths to show
    // that a delete leaves them alone.
    index.enqueueCrawl({a, a + "/x"});
    index.saveVersions({{a + "/x", "v1"}});
    ASSERT_TRUE(index.execute("INSERT INTO changed (path) VALUES (?)", {a}));
    index.deletePrefix(a);
  }
  for (const auto* table : {"items", "folders", "dates"})
    EXPECT_EQ(pathsOf(index, table), (std::set<std::string>{a + "b"})) << table;
  EXPECT_EQ(pathsOf(index, "crawl"), (std::set<std::string>{a, a + "/x"}));
  EXPECT_EQ(pathsOf(index, "changed"), (std::set<std::string>{a}));
  EXPECT_EQ(pathsOf(index, "versions"), (std::set<std::string>{a + "/x"}));
}

TEST_P(ItemIndexPrefixes, ChildrenAreTheDirectEntriesOnly) {
  auto [a, b] = GetParam();
  ItemIndex index(freshID());
  for (const auto& path : {a, a + "/x", a + "/x/y", a + "/z", a + "b", b}) index.identifier(path);
  auto items = itemsByPath(index);
  // Returns the paths and checks each identifier on the way. A path that is not in the items table
  // would be compared with an empty string and fail.
  auto childPaths = [&](const std::string& folder) {
    std::set<std::string> paths;
    for (const auto& child : index.children(folder)) {
      EXPECT_EQ(child.identifier, items[child.path]);
      paths.insert(child.path);
    }
    return paths;
  };
  // Names that contain a slash do not lie directly under the root, and their parent folders have
  // no rows, so the root's children are checked for the top-level pairs alone.
  if (a.find('/') == std::string::npos && b.find('/') == std::string::npos) {
    EXPECT_EQ(childPaths(""), (std::set<std::string>{a, a + "b", b}));
  }
  EXPECT_EQ(childPaths(a), (std::set<std::string>{a + "/x", a + "/z"}));
  // A grandchild appears under its own parent and not under the folder above it.
  EXPECT_EQ(childPaths(a + "/x"), (std::set<std::string>{a + "/x/y"}));
  EXPECT_TRUE(childPaths(b).empty());
}

// "Café" with a combining accent has 5 characters but 6 bytes. SQLite's substr counts characters
// in text, so a prefix length taken in bytes would cut one too far. The last pair puts the names
// deeper in the tree and adds characters of three and four bytes.
INSTANTIATE_TEST_SUITE_P(Names, ItemIndexPrefixes,
                         ::testing::Values(Names{"a", "b"},
                                           Names{"Cafe\u0301", "Re\u0301sume\u0301 \u00FC"},
                                           Names{"d\u00E9j\u00E0/vu", "\U0001F600/\u65E5"}));

TEST(ItemIndex, DatesKeepFirstSightingAndNewestEntry) {
  auto id = freshID();
  ItemIndex index(id);
  std::lock_guard guard(index.lock());

  auto before = Date::now();
  // The first sighting stores the current time. Later calls return the stored date instead of a
  // new one, or an item's date would shift each time it is seen.
  auto seen = index.noteSeen("f");
  EXPECT_GE(seen, before);
  EXPECT_LE(seen, Date::now());
  EXPECT_EQ(index.noteSeen("f"), seen);

  // Without an earlier sighting there is nothing to update. The call reports false and must not
  // create a row either.
  EXPECT_FALSE(index.setNewest("unseen", Date{100}));
  EXPECT_TRUE(index.rows("SELECT path FROM dates WHERE path = 'unseen'", {}).empty());

  // Remote times carry fractions that SQLite's 15-digit text would round away.
  Date newest{1700000000.123456789};
  EXPECT_TRUE(index.setNewest("f", newest));
  // False means that the stored value compares equal. Rounded to 15 digits it would be
  // 1700000000.12346, which differs, so the same date would be reported as a change each time.
  EXPECT_FALSE(index.setNewest("f", newest));
  EXPECT_EQ(index.noteSeen("f"), newest);
  // An earlier date replaces a later one: the value follows what was last reported and is not a
  // running maximum.
  EXPECT_TRUE(index.setNewest("f", Date{5}));
  EXPECT_TRUE(index.setNewest("f", newest));
  EXPECT_EQ(index.noteSeen("f"), newest);
}

TEST(ItemIndex, FoldersAreCheckedOnlyOnceListed) {
  ItemIndex index(freshID());
  // Checking a folder that was never listed must leave no row, which the empty result below
  // confirms.
  index.markChecked("never");
  auto before = Date::now().secondsSince1970;
  index.markListed("f");
  // Gives the checked and listed times as a pair of texts, and takes the lock for itself.
  auto listedRow = [&](const std::string& path) {
    std::lock_guard guard(index.lock());
    return index.rows("SELECT checked, listed FROM folders WHERE path = ?", {path});
  };
  EXPECT_TRUE(listedRow("never").empty());
  auto row = listedRow("f");
  ASSERT_EQ(row.size(), 1u);
  // Listing sets the listed time alone. Checked stays 0 until markChecked is called on the
  // existing row.
  EXPECT_EQ(row[0].first, "0");
  EXPECT_GE(std::stod(row[0].second), before);
  index.markChecked("f");
  EXPECT_GE(std::stod(listedRow("f")[0].first), before);
}

TEST(ItemIndex, QueuesAndValuesRoundTrip) {
  ItemIndex index(freshID());
  {
    std::lock_guard guard(index.lock());
    // The root is a valid entry here, unlike in the items table, and a repeated path is queued
    // once.
    index.enqueueCrawl({"", "a", "a"});
    index.saveVersions({{"x", "1"}, {"y", "2"}});
    // A missing value deletes the stored version of x, while y is overwritten.
    index.saveVersions({{"x", std::nullopt}, {"y", "3"}});
    EXPECT_EQ(index.versions(), (std::unordered_map<std::string, std::string>{{"y", "3"}}));
  }
  // Reading with a limit does not take the entries off the queue, as the next call still finds
  // both.
  EXPECT_EQ(index.crawlPaths(1).size(), 1u);
  auto queued = index.crawlPaths(10);
  EXPECT_EQ(std::set<std::string>(queued.begin(), queued.end()), (std::set<std::string>{"", "a"}));

  EXPECT_EQ(index.meta("crawl.finished"), std::nullopt);
  index.setMeta("crawl.finished", "1");
  // A second write to the same key replaces the first.
  index.setMeta("crawl.finished", "2");
  EXPECT_EQ(index.meta("crawl.finished"), "2");
}

TEST(ItemIndex, TakeChangedHandsOutQueuedFoldersOnce) {
  auto id = freshID();
  // Two instances on one file play the two programs that share it: one hands changed folders over
  // and the other collects them.
  ItemIndex extension(id);
  ItemIndex application(id);
  EXPECT_TRUE(extension.takeChanged().empty());
  {
    std::lock_guard guard(application.lock());
    // Declared after the guard, so it is destroyed first and the transaction has ended before the
    // lock is released.
    ItemIndex::Transaction batch(application);
    ASSERT_TRUE(batch.isOpen());
    for (const auto* path : {"", "a/b", "a/b"})
      application.execute("INSERT OR IGNORE INTO changed (path) VALUES (?)", {path});
    ASSERT_TRUE(batch.commit());
  }
  auto taken = extension.takeChanged();
  EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()), (std::set<std::string>{"", "a/b"}));
  // The set above would hide a path handed out twice, so the length is checked as well.
  EXPECT_EQ(taken.size(), 2u);
  EXPECT_TRUE(extension.takeChanged().empty());
}

// A trigger stands in for a write that fails (a full disk, the other process holding the
// lock too long): nothing may be handed out, half moved, or taken without being removed.
TEST(ItemIndex, FailedWritesLeaveNothingHalfDone) {
  ItemIndex index(freshID());
  auto kept = index.identifier("a");
  index.identifier("a/x");
  index.identifier("b");
  auto before = itemsByPath(index);
  // The refused writes are expected, so their log messages are swallowed until the sink is reset
  // at the end.
  platform::Logger::setSink([](const platform::LogRecord&) {});
  {
    std::lock_guard guard(index.lock());
    // A row trigger fires only when a row is affected. This date gives the rename something to
    // update, just as the row inserted into changed below gives takeChanged something to delete.
    index.noteSeen("a/x");
    ASSERT_TRUE(index.execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON items BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    ASSERT_TRUE(index.execute(
        "CREATE TRIGGER stuck BEFORE UPDATE ON dates BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    ASSERT_TRUE(index.execute(
        "CREATE TRIGGER keep BEFORE DELETE ON changed BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    ASSERT_TRUE(index.execute("INSERT INTO changed (path) VALUES ('a')"));
  }
  // No identifier is returned if it could not be stored, since it would be unknown the next time.
  // The known path just below needs no insert and is still answered.
  EXPECT_EQ(index.identifier("new"), std::nullopt);
  EXPECT_EQ(index.identifier("a"), kept);
  {
    std::lock_guard guard(index.lock());
    index.renamePrefix("a", "b");
  }
  // The rename fails at the dates table, and the items have to be back in their former state too:
  // both tables change together or not at all.
  EXPECT_EQ(itemsByPath(index), before);
  EXPECT_EQ(pathsOf(index, "dates"), (std::set<std::string>{"a/x"}));
  // Handing the folder out while its row stays would deliver it twice, so a failed delete yields
  // an empty list. Once the trigger is gone, the same row is delivered.
  EXPECT_TRUE(index.takeChanged().empty());
  {
    std::lock_guard guard(index.lock());
    ASSERT_TRUE(index.execute("DROP TRIGGER keep"));
  }
  EXPECT_EQ(index.takeChanged(), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(index.takeChanged().empty());
  platform::Logger::setSink(nullptr);
}

// The application inserts changed folders in transactions while the drive host takes them and
// writes its own rows: nothing may be lost, handed out twice, or fail as "database is locked".
TEST(ItemIndex, TwoProcessesShareTheChangeQueue) {
  auto id = freshID();
  constexpr int writers = 2, batches = 100, perBatch = 20;
  std::vector<pid_t> children;
  for (int writer = 0; writer < writers; ++writer) {
    // The parent opens its own index only after forking, because an SQLite connection must not be
    // carried into a child process.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Assertions made in the child do not reach the parent's test result, so failures are
      // counted and reported through the exit status.
      int failures = 0;
      {
        // Closed by the inner block, since _exit runs no destructors.
        ItemIndex index(id);
        for (int batch = 0; batch < batches; ++batch) {
          std::lock_guard guard(index.lock());
          ItemIndex::Transaction transaction(index);
          if (!transaction.isOpen()) {
            ++failures;
            continue;
          }
          for (int k = 0; k < perBatch; ++k) {
            // Gives "w0/0/0" up to "w1/99/19", each path once over both writers, so a lost or
            // repeated one shows in the totals.
            auto path = "w" + std::to_string(writer) + "/" + std::to_string(batch) + "/" +
                        std::to_string(k);
            if (!index.execute("INSERT OR IGNORE INTO changed (path) VALUES (?)", {path}))
              ++failures;
          }
          if (!transaction.commit()) ++failures;
          // Like the application between polls, if much more eagerly.
          ::usleep(1000);
        }
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }

  std::vector<std::string> errors;
  // A lock conflict inside the index would surface as a logged error, so messages of that level
  // are collected and must be absent at the end.
  platform::Logger::setSink([&](const platform::LogRecord& record) {
    if (record.level >= platform::LogLevel::error) errors.push_back(record.message);
  });
  std::vector<std::string> taken;
  {
    ItemIndex index(id);
    int running = writers;
    // Takes and writes in turn while the writers are busy, until both have exited.
    for (int round = 0; running > 0; ++round) {
      for (auto& path : index.takeChanged()) taken.push_back(std::move(path));
      {
        std::lock_guard guard(index.lock());
        index.insertAll({"host/" + std::to_string(round)});
      }
      for (auto& pid : children) {
        int status = 0;
        // WNOHANG makes waitpid return 0 while the child is still running. A finished child is set
        // to 0 so that it is not waited for again.
        if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
          EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
          pid = 0;
          --running;
        }
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // Picks up what the writers committed after the last take inside the loop.
    for (auto& path : index.takeChanged()) taken.push_back(std::move(path));
  }
  platform::Logger::setSink(nullptr);

  EXPECT_TRUE(errors.empty()) << errors.front();
  // 2 writers × 100 batches × 20 paths make 4000. The count shows that nothing was lost, and the
  // comparison with the set shows that nothing came twice.
  EXPECT_EQ(taken.size(), size_t(writers * batches * perBatch));
  EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()).size(), taken.size());
}

TEST(ItemIndex, UnusableFilesFallBackToMemory) {
  auto blocked = freshID();
  // A folder in the place of the database file: the id is fine, but the file cannot be opened.
  std::filesystem::create_directories(indexFolder() / (blocked + ".sqlite"));
  // The last id is built with its length, because a plain C string would end at the NUL and become
  // the valid name "tk".
  std::vector<std::string> ids = {
      blocked, "", ".", "..", "a/b", "../escape", std::string("tk\0x", 4)};
  // The container is counted as well as the index folder, since "../escape" would put its file one
  // level up.
  auto containerBefore = std::distance(std::filesystem::directory_iterator(containerDirectory()),
                                       std::filesystem::directory_iterator());
  auto filesBefore = folderFiles();
  platform::Logger::setSink([](const platform::LogRecord&) {});
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    ItemIndex index(id);
    EXPECT_TRUE(index.isInMemory());
    auto made = index.identifier("a/b");
    // In memory, the index must still work for its lifetime: identifiers resolve both ways and
    // children are found.
    ASSERT_TRUE(made);
    EXPECT_EQ(index.path(*made), "a/b");
    index.markListed("a");
    EXPECT_EQ(index.children("a").size(), 1u);
    EXPECT_EQ(index.count(), 1);
  }
  platform::Logger::setSink(nullptr);
  EXPECT_EQ(folderFiles(), filesBefore);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(containerDirectory()),
                          std::filesystem::directory_iterator()),
            containerBefore);
}

// The folder still holds an index made earlier but no longer takes the write-ahead log beside
// it: the file opens, yet no query can run.
TEST(ItemIndex, ReadOnlyIndexFolderFallsBackToMemory) {
  // A container of its own, so that the changed permissions do not touch the index folder of the
  // other tests.
  tarnwick::testing::TemporaryDirectory place;
  tarnwick::testing::ScopedEnvironment container("TARNWICK_CONTAINER",
                                                 (place.path() / "c").string());
  auto id = freshID();
  std::string kept;
  {
    ItemIndex index(id);
    ASSERT_FALSE(index.isInMemory());
    kept = index.identifier("kept").value_or("");
  }
  auto folder = indexFolder();
  auto file = folder / (id + ".sqlite");
  ASSERT_TRUE(std::filesystem::exists(file));
  // Closing the last connection removes the write-ahead log. The next opening has to create it
  // again, and that is what the read-only folder prevents.
  ASSERT_FALSE(std::filesystem::exists(folder.string() + "/" + id + ".sqlite-wal"));
  // The parent folders must be passable and the file writable for the other user, so that the
  // index folder is the one thing standing in the way.
  for (const auto& open : {place.path(), place.path() / "c"}) ::chmod(open.c_str(), 0755);
  ::chmod(file.c_str(), 0666);
  ::chmod(folder.c_str(), 0555);

  // 0: fell back and works; 1: used the file or failed; 2: could not give up root.
  auto attempt = [&] {
    platform::Logger::setSink([](const platform::LogRecord&) {});
    ItemIndex index(id);
    auto made = index.identifier("a/b");
    // A count of 1 shows that the index started empty. Had it used the file, the row for "kept"
    // would make it 2.
    bool works = made && index.path(*made) == "a/b" && index.count() == 1;
    platform::Logger::setSink(nullptr);
    return index.isInMemory() && works ? 0 : 1;
  };
  int outcome = 1;
  if (::geteuid() != 0) {
    outcome = attempt();
  } else {
    // Root writes anywhere; the attempt runs in a child that gave root up.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group goes first: once the user id is given up, the process may no longer change its
      // group.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      ::_exit(attempt());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child ended by a signal has no exit status and counts as a failure.
    outcome = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  ::chmod(folder.c_str(), 0700);
  // The folder has been made writable again by now, so neither the skip nor the reopening below
  // meets the read-only state.
  if (outcome == 2) GTEST_SKIP() << "running as root and cannot switch to an unprivileged user";
  EXPECT_EQ(outcome, 0);

  ItemIndex again(id);
  EXPECT_FALSE(again.isInMemory());
  EXPECT_EQ(again.identifier("kept"), kept);  // the file was left as it was
  EXPECT_EQ(again.count(), 1);
}

TEST(ItemIndex, RemoveFilesDeletesOnlyThatConnectionsFiles) {
  auto gone = freshID(), other = freshID();
  const std::vector<std::string> suffixes = {".sqlite", ".sqlite-wal", ".sqlite-shm"};
  // The first round has the database and both companion files, the second the database alone, so
  // companions that do not exist must not get in the way.
  for (const auto& present : {suffixes, std::vector<std::string>{".sqlite"}}) {
    for (const auto& suffix : suffixes) writeTextFile(indexFolder() / (other + suffix), "x");
    for (const auto& suffix : present) writeTextFile(indexFolder() / (gone + suffix), "x");
    ItemIndex::removeFiles(gone);
    for (const auto& suffix : suffixes) {
      EXPECT_FALSE(std::filesystem::exists(indexFolder() / (gone + suffix))) << suffix;
      EXPECT_TRUE(std::filesystem::exists(indexFolder() / (other + suffix))) << suffix;
    }
  }

  // An id that is no file name touches nothing, even a file that its name would form.
  writeTextFile(indexFolder() / "...sqlite", "x");
  // ".." followed by ".sqlite" is "...sqlite", a name that could exist. It stays because the id is
  // refused before a name is formed from it.
  ItemIndex::removeFiles("..");
  EXPECT_TRUE(std::filesystem::exists(indexFolder() / "...sqlite"));
}

TEST(ItemIndex, RemovedIndexStartsEmptyAndTheFolderComesBack) {
  auto id = freshID();
  {
    ItemIndex index(id);
    index.identifier("a");
  }
  ItemIndex::removeFiles(id);
  // The identifiers went with the file: the same id now opens an empty index.
  EXPECT_EQ(ItemIndex(id).count(), 0);

  std::filesystem::remove_all(indexFolder());
  // Nothing else runs between deleting the folder and the check, so it is removeFiles that puts
  // the folder back, empty.
  ItemIndex::removeFiles(id);
  EXPECT_TRUE(std::filesystem::is_directory(indexFolder()));
  EXPECT_TRUE(folderFiles().empty());
}
