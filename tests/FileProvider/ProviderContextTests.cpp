/*
 * Runs ProviderContext through its ways of finding remote changes: the tiered folder re-check, the
 * whole-drive sweep and the crawl. Each compares engine listings with the index and reports
 * updated items and deleted identifiers. Tests drive it through a LocalDrive, which writes and
 * removes files, or a ScriptedDrive, whose handler answers the list requests. Waiting periods are
 * passed by moving a test clock, so ages and intervals are exact. Helpers read and write index
 * tables under the index lock, while run flags and pending changes are inspected under the
 * context's own lock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "FileProvider/FileProviderEnumerator.h"
#include "FileProvider/ProviderContext.h"
#include "FileProvider/ProviderTestSupport.h"
#include "Platform/Desktop/Notifications.h"
#include "Platform/FileProvider/FileProviderError.h"
#include "Support/FileProviderScriptedSystem.h"

using namespace tarnwick;
using namespace tarnwick::testing;
using platform::Date;

namespace {

std::string timeText(double seconds) {
  return FileProviderItem::timeText(Date{seconds});
}

// Replaces the folders table with rows listed and checked the given seconds before now
// (checked: none for never).
void setFolders(ProviderContext& context,
                const std::vector<std::tuple<std::string, double, std::optional<double>>>& rows) {
  // Read once, so the ages in one call count from the same instant. A folder with no checked age
  // gets time 0, which is how a folder that was not checked yet is stored.
  auto now = context.clock().now().secondsSince1970;
  std::lock_guard guard(context.index.lock());
  // Clearing the table first lets one context serve many cases without rows left over from the
  // case before.
  context.index.execute("DELETE FROM folders");
  for (const auto& [path, listedAgo, checkedAgo] : rows)
    context.index.execute(
        "INSERT INTO folders (path, listed, checked) VALUES (?, ?, ?)",
        {path, timeText(now - listedAgo), timeText(checkedAgo ? now - *checkedAgo : 0)});
}

// Sorted by path, so tests can compare the queue with a fixed list whatever order the rows went
// in.
std::vector<std::string> changedQueue(ProviderContext& context) {
  std::lock_guard guard(context.index.lock());
  std::vector<std::string> paths;
  for (auto& row : context.index.rows("SELECT path FROM changed ORDER BY path", {}))
    paths.push_back(row.first);
  return paths;
}

// OR IGNORE skips a row that would break a uniqueness rule, where a plain INSERT would fail.
void queueChanged(ProviderContext& context, const std::vector<std::string>& paths) {
  std::lock_guard guard(context.index.lock());
  for (const auto& path : paths)
    context.index.execute("INSERT OR IGNORE INTO changed (path) VALUES (?)", {path});
}

// The column name is joined into the SQL because a bound parameter can stand for a value but not
// for a column, so pass only literal names. An empty result means the folder has no row, while 0
// means it has a row but was not checked.
std::optional<double> folderColumn(ProviderContext& context, const std::string& path,
                                   const std::string& column) {
  std::lock_guard guard(context.index.lock());
  auto rows = context.index.rows("SELECT " + column + " FROM folders WHERE path = ?", {path});
  if (rows.empty()) return std::nullopt;
  return std::stod(rows.front().first);
}

// Counts the sign-in notifications this program receives.
struct SignInRejections {
  // Becomes the process-wide default center while this object lives, so the notification posted by
  // the context arrives here.
  std::shared_ptr<platform::DistributedNotificationCenter> center =
      std::make_shared<platform::DistributedNotificationCenter>(containerDirectory());
  std::mutex mutex;
  std::condition_variable arrived;
  int count = 0;

  // The observer captures this object and may run on another thread than the test, so count
  // changes under the mutex and the waiter is woken.
  SignInRejections() {
    platform::DistributedNotificationCenter::setDefaultCenter(center);
    center->addObserver("app.tarnwick.signInRejected", [this] {
      std::lock_guard guard(mutex);
      ++count;
      arrived.notify_all();
    });
  }
  // Clears the default center, so notifications from later tests do not go to this one.
  ~SignInRejections() { platform::DistributedNotificationCenter::setDefaultCenter(nullptr); }
  // The predicate is tested before waiting, so a notification that came early is not missed. On
  // timeout the count is returned as it is, so 0 means none arrived in time.
  int waitForOne() {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, tarnwick::testing::patience(), [&] { return count > 0; });
    return count;
  }
};

}  // namespace

// --- Choosing folders

TEST(ProviderContext, DueFoldersFollowTheTiers) {
  auto context = std::make_shared<ProviderContext>(
      testConnection(freshConnectionID(), "local"),
      ProviderContext::Options{nullptr, std::make_shared<platform::TestClock>()});
  using Row = std::tuple<std::string, double, std::optional<double>>;
  // Makes rows that share one listed age and were not checked. They tie in the ordering, so a case
  // can test how many are picked but not which ones.
  auto rows = [](const char* prefix, int count, double listedAgo) {
    std::vector<Row> made;
    for (int i = 0; i < count; ++i)
      made.emplace_back(prefix + std::to_string(i), listedAgo, std::nullopt);
    return made;
  };
  // The listed age picks the tier, and the checked age decides whether the folder is due. A folder
  // listed 100 s ago is due again somewhere between 2 and 4 s after its check, one listed 1000 s
  // ago between 29 and 31 s, and one listed 30,000 s ago between 599 and 601 s. One call hands out
  // at most 4, 6 and 1 folders from these tiers.
  struct Case {
    const char* name;
    std::vector<Row> rows;
    // Within a tier the longest unchecked folder leads: x, y and z checked 5, 50 and 20 s ago come
    // out as y, z, x.
    std::vector<std::string> due;  // in order
    // Zero means the exact list in due is compared, so an empty due with a zero count says that
    // nothing may be picked.
    size_t count;                  // when rows tie on their checked time
  } cases[] = {
      {"recent, checked 2 s ago", {{"a", 100, 2}}, {}, 0},
      {"recent, checked 4 s ago", {{"a", 100, 4}}, {"a"}, 0},
      {"six recent never checked", rows("f", 6, 10), {}, 4},
      {"older, checked 29 s ago", {{"b", 1000, 29}}, {}, 0},
      {"older, checked 31 s ago", {{"b", 1000, 31}}, {"b"}, 0},
      {"seven older never checked", rows("g", 7, 1000), {}, 6},
      {"old, checked 599 s ago", {{"c", 30'000, 599}}, {}, 0},
      {"old, checked 601 s ago", {{"c", 30'000, 601}}, {"c"}, 0},
      {"two old never checked", rows("h", 2, 30'000), {}, 1},
      {"longest unchecked first", {{"x", 10, 5}, {"y", 10, 50}, {"z", 10, 20}}, {"y", "z", "x"}, 0},
      {"tiers in order",
       {{"old", 30'000, std::nullopt}, {"mid", 1000, std::nullopt}, {"new", 10, std::nullopt}},
       {"new", "mid", "old"},
       0},
      {"listed just now", {{"n", -0.5, std::nullopt}}, {"n"}, 0},
  };
  // The last case gives a listed age of -0.5, a time half a second after now, which must still
  // land in the first tier.
  for (const auto& testCase : cases) {
    setFolders(*context, testCase.rows);
    auto due = context->foldersDueForCheck();
    if (testCase.count)
      EXPECT_EQ(due.size(), testCase.count) << testCase.name;
    else
      EXPECT_EQ(due, testCase.due) << testCase.name;
  }
}

TEST(ProviderContext, ChangedFoldersComeFirstRaisedToTheNearestKnownFolder) {
  auto context = std::make_shared<ProviderContext>(
      testConnection(freshConnectionID(), "local"),
      ProviderContext::Options{nullptr, std::make_shared<platform::TestClock>()});
  {
    std::lock_guard guard(context->index.lock());
    context->index.insertAll({"x", "q"});
  }
  // The root was checked a moment ago; x and q are due in the first tier, x also queued.
  setFolders(*context, {{"", 10, 1}, {"q", 10, std::nullopt}, {"x", 10, std::nullopt}});
  // Neither x/y/z nor x/y is in the index, so the walk upwards stops at x. As x is also due by its
  // tier, it must appear once, ahead of q.
  queueChanged(*context, {"x/y/z"});
  EXPECT_EQ(context->foldersDueForCheck(), (std::vector<std::string>{"x", "q"}));
  // Picking the folders empties the queue, so a run that stops early has to put back what it did
  // not finish.
  EXPECT_TRUE(changedQueue(*context).empty());

  // Paths none of whose ancestors the index holds re-check the root.
  queueChanged(*context, {"nowhere/deep", ""});
  // Both queued paths end at the root, which must appear once, even though it was checked only 1 s
  // ago. Picking does not mark folders as checked, so q and x are due again. They tie, so the list
  // is sorted before comparing.
  auto due = context->foldersDueForCheck();
  ASSERT_EQ(due.size(), 3u);
  EXPECT_EQ(due.front(), "");
  EXPECT_EQ(sortedCopy(due), (std::vector<std::string>{"", "q", "x"}));
}

// --- Items

TEST(ProviderContext, MakeItemsKeepsIdentifiersAndLeavesOutUnusableNames) {
  auto context = std::make_shared<ProviderContext>(
      testConnection(freshConnectionID(), "s3"),
      ProviderContext::Options{nullptr, std::make_shared<platform::TestClock>()});
  auto entry = [](const std::string& name, bool isDir = false) {
    return RemoteEntry{"docs/" + name, name, 3, Date{1000}, isDir};
  };
  // The name with a NUL inside needs its length given, since a plain C string would end at the n.
  // Names that are empty, a dot, two dots, or contain a slash or NUL cannot be a single file name
  // and must be dropped.
  std::vector<RemoteEntry> entries = {entry("a.txt"),     entry(""),
                                      entry("."),         entry(".."),
                                      entry("b/c"),       entry(std::string("n\0ul", 4)),
                                      entry("sub", true), entry("b.txt")};
  for (auto& listed : entries)
    if (listed.name.empty()) listed.path = "docs/";
  auto items = context->makeItems(entries, "docs");
  EXPECT_EQ(pathsOf(items), (std::vector<std::string>{"docs/a.txt", "docs/b.txt", "docs/sub"}));

  // A second pass over the same listing must find the rows the first one made, in the same order,
  // or items would change identity with each listing.
  auto again = context->makeItems(entries, "docs");
  auto folder = context->index.identifier("docs");
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(again[i]->itemIdentifier(), items[i]->itemIdentifier());
    EXPECT_EQ(items[i]->parentItemIdentifier(), folder);
    // The identifier must lead back to the path, so later requests that carry only an identifier
    // can be resolved.
    EXPECT_EQ(context->index.path(items[i]->itemIdentifier()), asItem(items[i])->entry.path);
  }
  EXPECT_EQ(asItem(items[0])->links, Links::Kind::s3);
}

TEST(ProviderContext, ItemLooksThePathUpOnTheEngine) {
  LocalDrive drive;
  drive.write("docs/a.txt", "hello");
  auto item = drive.context->item("docs/a.txt");
  EXPECT_EQ(item->entry.size, 5);
  EXPECT_EQ(item->itemIdentifier(), drive.identifier("docs/a.txt"));
  EXPECT_EQ(item->parentItemIdentifier(), drive.identifier("docs"));
  // The empty path is the drive's root, which shows the drive's name as its filename.
  EXPECT_EQ(drive.context->item("")->filename(), "Test Drive");
  // A missing path must surface as a FileProviderError with the code noSuchItem, not as an empty
  // item.
  try {
    drive.context->item("docs/missing.txt");
    FAIL() << "a missing item was found";
  } catch (const platform::FileProviderError& error) {
    EXPECT_EQ(error.code(), platform::FileProviderError::noSuchItem);
  }
}

// --- Re-checks against the real engine

TEST(ProviderContext, RecheckReportsWhatChangedOnTheServer) {
  LocalDrive drive;
  drive.write("a.txt", "1");
  drive.write("b.txt", "22");
  drive.write("sub/s.txt", "s");
  drive.write("old/o.txt", "o");

  // The index starts empty, so every child of the root counts as new. Only the root's own children
  // are reported: s.txt and o.txt lie one level down.
  auto first = drive.context->recheckFolders();
  EXPECT_EQ(pathsOf(first.updated), (std::vector<std::string>{"a.txt", "b.txt", "old", "sub"}));
  EXPECT_TRUE(first.deleted.empty());
  // Puts old/o.txt into the index, so that the removal of a folder can be seen to take its indexed
  // contents along.
  drive.context->makeItems(drive.context->fs.list("old"), "old");
  // Identifiers are read before the removals, because the rows that hold them leave the index with
  // the paths.
  auto bIdentifier = drive.identifier("b.txt");
  auto aIdentifier = drive.identifier("a.txt");
  auto oldIdentifier = drive.identifier("old");

  // Four seconds are enough for the root to be due again, so the empty result comes from a real
  // comparison.
  drive.clock->advance(4);
  auto quiet = drive.context->recheckFolders();
  EXPECT_TRUE(quiet.updated.empty());
  EXPECT_TRUE(quiet.deleted.empty());

  drive.write("b.txt", "333");
  drive.write("c.txt", "new");
  drive.remove("a.txt");
  drive.write("sub/t.txt", "inside");
  drive.remove("old");
  drive.clock->advance(4);
  auto changed = drive.context->recheckFolders();
  // A known subfolder whose contents changed is left to its own re-check.
  EXPECT_EQ(pathsOf(changed.updated), (std::vector<std::string>{"b.txt", "c.txt"}));
  // Deletions are reported as identifiers. For a removed folder only the folder itself is
  // reported, although old/o.txt leaves the index too.
  EXPECT_EQ(sortedCopy(changed.deleted), sortedCopy({aIdentifier, oldIdentifier}));
  EXPECT_EQ(drive.identifier("b.txt"), bIdentifier);
  for (const char* gone : {"a.txt", "old", "old/o.txt"})
    EXPECT_FALSE(drive.context->isIndexed(gone)) << gone;
  // A finished comparison stamps the folder with the current time, which starts its next waiting
  // period.
  EXPECT_EQ(folderColumn(*drive.context, "", "checked"), drive.clock->now().secondsSince1970);
}

TEST(ProviderContext, RecheckDropsFoldersTheEngineNoLongerFinds) {
  LocalDrive drive;
  drive.write("a.txt", "1");
  // Creates a folders row with nothing behind it on the drive.
  drive.context->markListed("gone");
  // A folder the engine cannot find loses its row without ending the run: the root's a.txt is
  // still reported.
  auto result = drive.context->recheckFolders();
  EXPECT_EQ(folderColumn(*drive.context, "gone", "listed"), std::nullopt);
  EXPECT_EQ(pathsOf(result.updated), std::vector<std::string>{"a.txt"});
}

// --- Re-checks against a scripted engine: listings that fail, come back empty or overlap a
// write.

TEST(ProviderContext, AnEmptyListingOfAKnownFolderIsTakenOnlyWhenRepeated) {
  // The first run takes one reply. The second gets an empty listing, asks again and sees only a,
  // so just b is deleted. The third gets two empty listings in a row and accepts that a is gone.
  std::mutex mutex;
  std::vector<std::vector<JSON>> replies = {
      {engineEntry("a", false, 1), engineEntry("b", false, 1)},
      {},
      {engineEntry("a", false, 1)},
      {},
      {}};
  size_t next = 0;
  ScriptedDrive drive([&](const std::string& command, const JSON&) {
    std::lock_guard guard(mutex);
    if (command != "operations/list") return ScriptedEngine::reply(JSON::object());
    // Once the script is used up, the last reply repeats, so an extra request shows up in the
    // request count and not as an out-of-range error.
    return listReply(replies.at(std::min(next++, replies.size() - 1)));
  });
  auto& context = *drive.context;
  EXPECT_EQ(pathsOf(context.recheckFolders().updated), (std::vector<std::string>{"a", "b"}));
  auto a = context.index.identifier("a").value();
  auto b = context.index.identifier("b").value();

  drive.clock->advance(4);
  auto second = context.recheckFolders();
  // One request from the first run plus two from the second, because the empty listing was asked
  // for again.
  EXPECT_EQ(drive.listRequests(), 3);
  EXPECT_EQ(second.deleted, std::vector<std::string>{b});
  EXPECT_TRUE(context.isIndexed("a"));

  drive.clock->advance(4);
  auto third = context.recheckFolders();
  EXPECT_EQ(drive.listRequests(), 5);
  EXPECT_EQ(third.deleted, std::vector<std::string>{a});
  EXPECT_FALSE(context.isIndexed("a"));
}

TEST(ProviderContext, AnEarlyStopPutsQueuedFoldersBack) {
  std::mutex mutex;
  // Swapped between runs to change how the engine responds. It gets the folder asked for, with an
  // empty string for the root.
  std::function<StubHTTPServer::Response(const std::string& remote)> answer;
  ScriptedDrive drive([&](const std::string& command, const JSON& body) {
    if (command != "operations/list") return ScriptedEngine::reply(JSON::object());
    std::lock_guard guard(mutex);
    return answer(body.value("remote", ""));
  });
  auto& context = *drive.context;
  {
    std::lock_guard guard(context.index.lock());
    // Both folders must be known to the index, or the queued paths would be raised to the root.
    context.index.insertAll({"x", "y"});
  }
  SignInRejections rejections;

  // A rejected sign-in: one notification, the run stops, nothing is lost.
  answer = [](const std::string&) { return engineFailure("couldn't list: invalid_grant"); };
  queueChanged(context, {"x", "y"});
  auto rejected = context.recheckFolders();
  EXPECT_TRUE(rejected.empty());
  EXPECT_EQ(rejections.waitForOne(), 1);
  // The failure on x ends the run before y is listed, so there is one request and both folders
  // return to the queue.
  EXPECT_EQ(drive.listRequests(), 1);
  EXPECT_EQ(changedQueue(context), (std::vector<std::string>{"x", "y"}));

  // Any other failure stops the run the same way, without a notification; the folder that
  // failed keeps its index rows.
  answer = [](const std::string& remote) {
    return remote == "x" ? listReply({engineEntry("k", false)}) : engineFailure("connection reset");
  };
  // The queue still holds x and y from the rejected run. What x gave is kept and reported, and
  // only y goes back.
  auto failed = context.recheckFolders();
  EXPECT_EQ(pathsOf(failed.updated), std::vector<std::string>{"x/k"});
  EXPECT_EQ(changedQueue(context), std::vector<std::string>{"y"});
  EXPECT_TRUE(context.isIndexed("y"));

  // A running write stops the run before its next listing.
  context.writeStarted();
  // Taken before the run, so an equal count afterwards proves that no listing was sent.
  auto requests = drive.listRequests();
  EXPECT_TRUE(context.recheckFolders().empty());
  EXPECT_EQ(drive.listRequests(), requests);
  EXPECT_EQ(changedQueue(context), std::vector<std::string>{"y"});
  context.writeEnded();

  // Each early stop must clear the checking flag, since a set flag makes later re-checks return at
  // once with nothing.
  std::lock_guard guard(context.lock);
  EXPECT_FALSE(context.checking);
  EXPECT_EQ(rejections.count, 1);
}

TEST(ProviderContext, AWriteDuringTheListingSkipsTheComparison) {
  // Declared ahead of the drive because the handler refers to it, and filled in before the first
  // re-check calls that handler.
  std::shared_ptr<ProviderContext> context;
  std::atomic<bool> writeDuringListing{true};
  ScriptedDrive drive([&](const std::string& command, const JSON&) {
    if (command != "operations/list") return ScriptedEngine::reply(JSON::object());
    // The write both starts and ends inside the listing, so none is running when the reply
    // arrives. The context can only notice it by comparing write counters from before and after.
    if (writeDuringListing) {
      context->writeStarted();
      context->writeEnded();
    }
    return listReply({engineEntry("a", false, 1)});
  });
  context = drive.context;
  queueChanged(*context, {""});

  auto skipped = context->recheckFolders();
  EXPECT_TRUE(skipped.empty());
  // The checked time stays 0 and the root stays queued, so the skipped comparison is made up for
  // by the next run.
  EXPECT_EQ(folderColumn(*context, "", "checked"), 0.0);
  EXPECT_EQ(changedQueue(*context), std::vector<std::string>{""});

  writeDuringListing = false;
  EXPECT_EQ(pathsOf(context->recheckFolders().updated), std::vector<std::string>{"a"});
  EXPECT_TRUE(changedQueue(*context).empty());
}

TEST(ProviderContext, ARunningRecheckLeavesEverythingToIt) {
  LocalDrive drive;
  queueChanged(*drive.context, {"x"});
  {
    // Sets the state a run in progress would leave. The second call must return before it takes
    // anything from the queue, and must not clear the flag or the redated set, which belong to the
    // other run.
    std::lock_guard guard(drive.context->lock);
    drive.context->checking = true;
    drive.context->redated.insert("r");
  }
  EXPECT_TRUE(drive.context->recheckFolders().empty());
  EXPECT_EQ(changedQueue(*drive.context), std::vector<std::string>{"x"});
  std::lock_guard guard(drive.context->lock);
  EXPECT_TRUE(drive.context->checking);
  EXPECT_EQ(drive.context->redated, std::set<std::string>{"r"});
}

TEST(ProviderContext, FoldersWhoseNewestChildMovedAreReportedAfterTheRun) {
  std::mutex mutex;
  std::string childTime = "2024-05-01T10:00:00Z";
  ScriptedDrive drive([&](const std::string& command, const JSON& body) {
    if (command != "operations/list") return ScriptedEngine::reply(JSON::object());
    std::lock_guard guard(mutex);
    // Folder d holds one file whose time the test can move. Any other request gets the root
    // listing, where d has an empty time of its own.
    if (body.value("remote", "") == "d") {
      return listReply(
          {{{"Path", "f"}, {"Name", "f"}, {"Size", 1}, {"IsDir", false}, {"ModTime", childTime}}});
    }
    return listReply({engineEntry("d", true, 0, "")});
  });
  auto& context = *drive.context;
  // Passing d's listing through makeItems is what makes the child's time known to the index.
  auto listD = [&] { return context.makeItems(context.fs.list("d"), "d"); };

  // Folders without their own time carry their newest known child's.
  context.recheckFolders();
  listD();
  drive.clock->advance(4);
  // The root listing is the same as before, so d is reported only because its child's time became
  // known in between.
  auto run = context.recheckFolders();
  ASSERT_EQ(pathsOf(run.updated), std::vector<std::string>{"d"});
  auto folder = asItem(run.updated.front());
  EXPECT_EQ(folder->entry.size, 0);
  EXPECT_EQ(folder->contentModificationDate(), RemoteEntry::parseModTime(childTime));

  drive.clock->advance(4);
  // The newest child did not move since the last report, so d must not be reported again.
  EXPECT_TRUE(context.recheckFolders().empty());
  {
    std::lock_guard guard(mutex);
    childTime = "2024-06-01T10:00:00Z";
  }
  listD();
  drive.clock->advance(4);
  run = context.recheckFolders();
  ASSERT_EQ(pathsOf(run.updated), std::vector<std::string>{"d"});
  EXPECT_EQ(asItem(run.updated.front())->contentModificationDate(),
            RemoteEntry::parseModTime(childTime));
}

// --- Handing changes over

TEST(ProviderContext, TakeChangesGivesDeletionsFirst) {
  LocalDrive drive;
  auto& context = *drive.context;
  auto item = context.makeItem(RemoteEntry{"a", "a", 1, Date{1}, false});
  // The pending lists are guarded by this lock, and takeChanges is called with it held.
  std::lock_guard guard(context.lock);
  context.pendingDeleted = {"D1", "D2"};
  context.pendingUpdated = {item, item};
  // The limit covers both lists together: with 1, only D1 leaves and no update is handed out.
  auto one = context.takeChanges(1);
  EXPECT_EQ(one.deleted, std::vector<std::string>{"D1"});
  EXPECT_TRUE(one.updated.empty());
  // A limit above the three changes left returns them all and empties the lists.
  auto rest = context.takeChanges(5);
  EXPECT_EQ(rest.deleted, std::vector<std::string>{"D2"});
  EXPECT_EQ(rest.updated.size(), 2u);
  EXPECT_TRUE(context.pendingUpdated.empty());
}

// --- Whole-drive sweep

TEST(ProviderContext, SweepIntervalFollowsTheListenerAndTheDriveSize) {
  LocalDrive drive("s3");
  auto& context = *drive.context;
  auto now = drive.clock->now().secondsSince1970;
  auto aliveKey = "s3.events.alive." + drive.id;
  // Replaces the items table with exactly the given number of paths, as the interval depends on
  // the size of the index.
  auto fill = [&](int count) {
    std::vector<std::string> paths;
    for (int i = 0; i < count; ++i) paths.push_back("p" + std::to_string(i));
    std::lock_guard guard(context.index.lock());
    context.index.execute("DELETE FROM items");
    context.index.insertAll(paths);
  };
  // A listener heard from 119 s ago still counts as alive and gives 1800 s, but at 120 s it does
  // not. Without one, the values fit 4.32 s for each started thousand items with a floor of 30 s:
  // 6000 items would give 25.92 and are raised to 30, while 6001 count as seven thousands and give
  // 30.24.
  struct Case {
    std::optional<double> aliveAgo;
    int items;
    double interval;
  } cases[] = {
      {119, 0, 1800},
      {120, 0, 30},
      {std::nullopt, 0, 30},
      {std::nullopt, 6000, 30},
      {std::nullopt, 6001, 30.24},
      {std::nullopt, 10'000, 43.2},
      {std::nullopt, 50'000, 216},
  };
  for (const auto& testCase : cases) {
    if (testCase.aliveAgo)
      sharedDefaults().set(aliveKey, JSON(now - *testCase.aliveAgo));
    else
      sharedDefaults().remove(aliveKey);
    fill(testCase.items);
    EXPECT_DOUBLE_EQ(context.sweepInterval(), testCase.interval) << testCase.items;
  }
}

TEST(ProviderContext, SweepsRunForS3DrivesAFullIntervalApart) {
  LocalDrive local;
  // Drives of another kind than s3 are refused, so no sweep starts.
  EXPECT_FALSE(local.context->scheduleSweep());

  LocalDrive drive("s3");
  auto& context = *drive.context;
  std::atomic<int> signals{0};
  context.setOnChanges([&] { ++signals; });
  drive.write("a.txt", "1");
  drive.write("d/b.txt", "2");

  // The sweep is waited for before its results are read. It reports through the pending lists and
  // the change callback, not through a return value.
  ASSERT_TRUE(context.scheduleSweep());
  context.waitForSweep();
  EXPECT_EQ(signals, 1);
  {
    std::lock_guard guard(context.lock);
    // A sweep lists recursively, so d/b.txt is reported along with its folder.
    EXPECT_EQ(pathsOf(context.pendingUpdated), (std::vector<std::string>{"a.txt", "d", "d/b.txt"}));
    EXPECT_FALSE(context.sweeping);
    EXPECT_EQ(context.lastSweep, drive.clock->now());
    context.pendingUpdated.clear();
  }

  // This small drive has no listener, so its interval is 30 s: refused at 29 s, allowed at exactly
  // 30 s.
  drive.clock->advance(29);
  EXPECT_FALSE(context.scheduleSweep());
  drive.clock->advance(1);
  // A sweep that meets a running write lists nothing, and still counts as a sweep.
  context.writeStarted();
  drive.remove("a.txt");
  ASSERT_TRUE(context.scheduleSweep());
  context.waitForSweep();
  context.writeEnded();
  EXPECT_TRUE(context.isIndexed("a.txt"));
  // The interval runs from the sweep that was cut short, so another full 30 s must pass before the
  // removal of a.txt is noticed.
  drive.clock->advance(29);
  EXPECT_FALSE(context.scheduleSweep());
  drive.clock->advance(1);
  ASSERT_TRUE(context.scheduleSweep());
  context.waitForSweep();
  EXPECT_FALSE(context.isIndexed("a.txt"));
  // One signal each for the first and last sweep. The one that met the write found nothing and
  // must not signal.
  EXPECT_EQ(signals, 2);
}

TEST(ProviderContext, SweepComparesWithTheIndexAndTheStoredVersions) {
  LocalDrive drive("s3");
  auto& context = *drive.context;
  drive.write("a.txt", "1");
  drive.write("d/b.txt", "2");
  drive.write("d/e/c.txt", "3");
  drive.write("new.txt", "4");
  {
    std::lock_guard guard(context.index.lock());
    context.index.insertAll({"a.txt", "d", "d/b.txt", "d/e", "d/e/c.txt"});
  }
  // The argument is the number of finished writes seen before the listing. The known items are
  // also read before it, so that a path added in between cannot be mistaken for a deleted one.
  auto sweep = [&](std::int64_t finishedBefore = 0) {
    auto known = context.knownItems();
    return context.applySweep(context.fs.listRecursive(), known, finishedBefore,
                              drive.clock->now());
  };
  auto versions = [&] {
    std::lock_guard guard(context.index.lock());
    return context.index.versions();
  };

  // The first sweep reports only paths new to the index, but stores every version.
  CapturedLog log;
  // A start time 2.34 s before now makes the logged duration 2.3 s. The six items are a.txt,
  // new.txt, the folders d and d/e, and the two files in them.
  auto first = context.applySweep(context.fs.listRecursive(), context.knownItems(), 0,
                                  drive.clock->now() + -2.34);
  EXPECT_EQ(log.taken(),
            std::vector<std::string>{"Whole drive: 6 items in 2.3 s, 1 changed, 0 gone"});
  EXPECT_EQ(pathsOf(first.updated), std::vector<std::string>{"new.txt"});
  EXPECT_TRUE(first.deleted.empty());
  EXPECT_EQ(versions().size(), 6u);
  // A stored version begins with d for a folder, or with f and the size for a file, so the
  // one-byte a.txt starts with f|1|.
  EXPECT_TRUE(versions().at("d").starts_with("d|"));
  EXPECT_TRUE(versions().at("a.txt").starts_with("f|1|"));

  // Growing from one byte to five changes the version, so a.txt is reported although its path was
  // already indexed.
  drive.write("a.txt", "grown");
  auto second = sweep();
  EXPECT_EQ(pathsOf(second.updated), std::vector<std::string>{"a.txt"});

  // A listing that overlapped one of the extension's writes is thrown away.
  drive.remove("new.txt");
  context.writeStarted();
  context.writeEnded();
  // One write has finished by now, so a count of 0 no longer matches. The later sweep passes 1 and
  // is accepted.
  EXPECT_TRUE(sweep(0).empty());

  // Read while the rows still exist. new.txt is among them because the discarded sweep left it in
  // the index.
  std::set<std::string> goneIDs = {drive.identifier("new.txt"), drive.identifier("d"),
                                   drive.identifier("d/b.txt"), drive.identifier("d/e"),
                                   drive.identifier("d/e/c.txt")};
  drive.remove("d");
  auto third = sweep(1);
  EXPECT_TRUE(third.updated.empty());
  // Unlike the re-check, the sweep reports each path inside a removed folder. The order does not
  // matter, so sets are compared.
  EXPECT_EQ(std::set<std::string>(third.deleted.begin(), third.deleted.end()), goneIDs);
  EXPECT_EQ(context.index.allPaths(), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(versions().size(), 1u);
}

TEST(ProviderContext, SweepKeepsPathsAddedWhileItListed) {
  LocalDrive drive("s3");
  auto& context = *drive.context;
  drive.write("a.txt", "1");
  // Both snapshots predate late.txt. It is missing from the listing but also from the known items,
  // and only known items may be judged deleted.
  auto known = context.knownItems();
  auto listing = context.fs.listRecursive();
  {
    std::lock_guard guard(context.index.lock());
    context.index.insertAll({"late.txt"});
  }
  auto found = context.applySweep(listing, known, 0, drive.clock->now());
  EXPECT_TRUE(found.deleted.empty());
  EXPECT_TRUE(context.isIndexed("late.txt"));
}

// --- Crawl

TEST(ProviderContext, CrawlWalksTheDriveFourFoldersAPass) {
  LocalDrive drive;
  auto& context = *drive.context;
  drive.write("top.txt", "t");
  for (const char* folder : {"a", "b", "c", "d", "e"}) drive.write(std::string(folder) + "/f", "x");
  auto queueSize = [&] { return context.index.crawlPaths(100).size(); };

  // No crawl has finished yet: the root is queued and crawled in the same pass.
  auto root = context.crawl();
  EXPECT_EQ(pathsOf(root.updated), (std::vector<std::string>{"a", "b", "c", "d", "e", "top.txt"}));
  EXPECT_EQ(queueSize(), 5u);

  // Passes must lie 10 s apart, so a call after 9 s does nothing.
  drive.clock->advance(9);
  EXPECT_TRUE(context.crawl().empty());
  drive.clock->advance(1);
  // Four of the five queued folders are listed, each giving one file. The fifth waits for the next
  // pass, so the cycle is not yet marked finished.
  EXPECT_EQ(context.crawl().updated.size(), 4u);
  EXPECT_EQ(queueSize(), 1u);
  EXPECT_EQ(context.index.meta("crawl.finished"), std::nullopt);

  drive.clock->advance(10);
  EXPECT_EQ(context.crawl().updated.size(), 1u);
  EXPECT_EQ(std::stod(context.index.meta("crawl.finished").value_or("0")),
            drive.clock->now().secondsSince1970);

  // The next cycle starts more than 21,600 s after the last one finished. The calls come at
  // 21,580, 21,590 and 21,601 s, each at least 10 s after the one before, so only the cycle length
  // can hold them back.
  drive.clock->advance(21'600 - 20);
  EXPECT_TRUE(context.crawl().empty());
  drive.clock->advance(10);
  EXPECT_TRUE(context.crawl().empty());
  drive.clock->advance(11);
  // The new cycle lists the root again and reports its five folders and top.txt, although the
  // index already knew them.
  EXPECT_EQ(context.crawl().updated.size(), 6u);
  std::lock_guard guard(context.lock);
  EXPECT_FALSE(context.crawling);
}

TEST(ProviderContext, CrawlLimitsAndSwitch) {
  LocalDrive drive;
  auto& context = *drive.context;
  drive.write("a/f", "x");
  drive.write("b/f", "x");

  sharedDefaults().set("search.wholeDrives", JSON(false));
  EXPECT_TRUE(context.crawl().empty());
  {
    std::lock_guard guard(context.lock);
    EXPECT_FALSE(context.crawling);
    // The refused call must not count as a pass, so the crawl can run at once when the switch is
    // back on, with no clock advance.
    EXPECT_EQ(context.lastCrawl, std::nullopt);
  }
  sharedDefaults().remove("search.wholeDrives");

  // A queued folder the engine no longer finds leaves the queue; the pass goes on.
  {
    std::lock_guard guard(context.index.lock());
    context.index.enqueueCrawl({"missing", "a"});
  }
  // With folders already queued the root is not added, so b is not reported in this pass.
  EXPECT_EQ(pathsOf(context.crawl().updated), std::vector<std::string>{"a/f"});
  EXPECT_TRUE(context.index.crawlPaths(10).empty());

  // A full index queues no further folders, so the queue drains and the cycle ends.
  std::vector<std::string> filler;
  for (int i = 0; i < 50'000; ++i) filler.push_back("filler/" + std::to_string(i));
  {
    std::lock_guard guard(context.index.lock());
    context.index.insertAll(filler);
  }
  // Clears the finish time, so a new cycle is due and starts from the root.
  context.index.setMeta("crawl.finished", "0");
  drive.clock->advance(10);
  // Both folders are still reported, but neither is queued because the index is full, so the cycle
  // ends in this one pass.
  EXPECT_EQ(pathsOf(context.crawl().updated), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(context.index.crawlPaths(10).empty());
  EXPECT_NE(context.index.meta("crawl.finished"), "0");
}

// --- Writes that land while a walk waits for the index

namespace {

// One of the extension's deletes landing at the worst moment of a walk: from inside the
// walk's listing it takes the index, gives the walk time to pass its check of the write
// counters and queue up for the index, then deletes "gone.txt" as a delete does.
struct LateDelete {
  std::shared_ptr<ProviderContext> context;
  // Swapped to false by the first listing, so a walk that lists more than once still meets just
  // one delete.
  std::atomic<bool> armed{true};
  std::promise<void> holding;
  std::thread writer;

  // Covers a test that ends before its own join, since destroying a thread that is still joinable
  // would end the program.
  ~LateDelete() {
    if (writer.joinable()) writer.join();
  }
  void duringListing() {
    if (!armed.exchange(false)) return;
    writer = std::thread([this] {
      std::lock_guard guard(context->index.lock());
      holding.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // The counters move while the index is held, so a walk waiting for it must check them again
      // once it gets the lock. The check it made earlier saw no write.
      context->writeStarted();
      context->index.deletePrefix("gone.txt");
      context->writeEnded();
    });
    // The listing is returned only once the writer holds the index, so the walk cannot get there
    // first.
    holding.get_future().wait();
  }
};

}  // namespace

// The re-check, the crawl, the sweep and a folder listing each listed "gone.txt" before it
// was deleted: none of them may put it back into the index or report it.
TEST(ProviderContext, APathDeletedWhileAWalkListedStaysDeleted) {
  struct Case {
    const char* walk;
    std::function<std::vector<std::string>(ProviderContext&)> run;  // the paths reported
  } cases[] = {
      {"re-check",
       [](ProviderContext& context) {
         // Queuing the root makes sure this run lists it.
         queueChanged(context, {""});
         return pathsOf(context.recheckFolders().updated);
       }},
      {"crawl", [](ProviderContext& context) { return pathsOf(context.crawl().updated); }},
      {"sweep",
       [](ProviderContext& context) {
         // Runs the sweep on the calling thread, and its findings are then read from the pending
         // list.
         context.sweepWholeDrive();
         std::lock_guard guard(context.lock);
         return pathsOf(context.pendingUpdated);
       }},
      {"listing",
       [](ProviderContext& context) {
         platform::RecordingEnumerationObserver observer(std::nullopt);
         FileProviderEnumerator::enumerateItems(context, "", observer, context.clock().now());
         // The enumeration must succeed, otherwise the missing gone.txt would prove nothing.
         EXPECT_EQ(codeOf(observer.error()), "none");
         return pathsOf(observer.items());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.walk);
    // Declared before the drive, so it outlives the handler that refers to it.
    LateDelete late;
    ScriptedDrive drive(
        [&](const std::string& command, const JSON&) {
          if (command != "operations/list") return ScriptedEngine::reply(JSON::object());
          late.duringListing();
          return listReply({engineEntry("a.txt", false, 1), engineEntry("gone.txt", false, 2)});
        },
        "s3");
    // Must be set before the walk starts, because the writer thread reaches the index through it.
    late.context = drive.context;
    // Asking for an identifier gives an unknown path a row. The call for gone.txt is made only for
    // that effect, so the delete has something to remove.
    auto keptID = drive.context->index.identifier("a.txt").value();
    drive.context->index.identifier("gone.txt");

    auto reported = c.run(*drive.context);
    // The delete must be complete before the index is checked.
    late.writer.join();
    EXPECT_FALSE(drive.context->isIndexed("gone.txt"));
    EXPECT_EQ(std::count(reported.begin(), reported.end(), "gone.txt"), 0);
    // Dropping the stale path must not disturb the rest: a.txt keeps the identifier it had before
    // the walk.
    EXPECT_EQ(drive.context->index.identifier("a.txt"), keptID);
  }
}
