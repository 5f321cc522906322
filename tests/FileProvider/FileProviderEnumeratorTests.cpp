/*
 * Checks how an enumerator hands a folder's listing over in pages and the working set's changes in
 * batches, as recording observers see them. An enumerator built with a path serves that folder,
 * and one built without a path serves the working set. listFolder and askForChanges start a
 * request, wait for its finish and return the observer for inspection. LocalDrive works on real
 * files and ScriptedDrive on fixed engine answers; both expose the provider context, whose index
 * and pending lists the tests prepare directly while holding the matching lock.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "FileProvider/FileProviderEnumerator.h"
#include "FileProvider/ProviderTestSupport.h"
#include "Platform/FileProvider/FileProviderError.h"
#include "Platform/Foundation/Log.h"
#include "Support/FileProviderScriptedSystem.h"

using namespace tarnwick;
using namespace tarnwick::testing;
using platform::Date;
using platform::FileProviderError;
using platform::RecordingChangeObserver;
using platform::RecordingEnumerationObserver;

namespace {

// How the observer sees a listing that finished complete: a finish with no next page.
const auto complete = std::make_optional(std::optional<platform::FileProviderPage>());

std::vector<size_t> pageSizes(const RecordingEnumerationObserver& observer) {
  std::vector<size_t> sizes;
  for (const auto& page : observer.pages()) sizes.push_back(page.size());
  return sizes;
}

// Runs one listing to its end. The observer is shared because the enumerator's task calls it in
// the background while this thread waits.
std::shared_ptr<RecordingEnumerationObserver> listFolder(FileProviderEnumerator& enumerator,
                                                         std::optional<int64_t> pageSize) {
  auto observer = std::make_shared<RecordingEnumerationObserver>(pageSize);
  enumerator.enumerateItems(observer, platform::fileProviderInitialPageSortedByName());
  observer->waitUntilFinished(tarnwick::testing::patience());
  EXPECT_TRUE(observer->violations().empty());
  return observer;
}

// The counterpart of listFolder for changes; the batch size is what the observer suggests, or no
// suggestion at all.
std::shared_ptr<RecordingChangeObserver> askForChanges(FileProviderEnumerator& enumerator,
                                                       std::optional<int64_t> batchSize,
                                                       const std::string& anchor = "") {
  auto observer = std::make_shared<RecordingChangeObserver>(batchSize);
  enumerator.enumerateChanges(observer, anchor);
  observer->waitUntilFinished(tarnwick::testing::patience());
  EXPECT_TRUE(observer->violations().empty());
  return observer;
}

// Gives 0 for an error of another kind, which equals none of the codes expected here. The pointer
// must hold an error, since rethrowing a null one is undefined.
int errorCode(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const FileProviderError& providerError) {
    return providerError.code();
  } catch (...) {
    return 0;
  }
}

}  // namespace

TEST(FileProviderEnumerator, FoldersAreHandedOverInPages) {
  LocalDrive drive;
  // 1201 files give two full default pages and a rest: 500 + 500 + 201. The same number splits
  // into 700 + 501, or fits exactly into one page of 1201 with no empty page after it.
  for (int i = 0; i < 1201; ++i) drive.write("many/" + std::to_string(i), "");
  drive.makeFolder("empty");
  {
    FileProviderEnumerator many(std::string("many"), drive.context);
    struct Case {
      std::optional<int64_t> suggested;
      std::vector<size_t> pages;
    } cases[] = {
        {std::nullopt, {500, 500, 201}},
        {700, {700, 501}},
        {1201, {1201}},
    };
    for (const auto& testCase : cases) {
      auto observer = listFolder(many, testCase.suggested);
      EXPECT_EQ(pageSizes(*observer), testCase.pages);
      EXPECT_EQ(observer->finishedPage(), complete);
    }
    // Suggestions below 1 count as 1, so each item comes in a page of its own, and the listing
    // still ends.
    for (int64_t suggested : {0, -3}) {
      auto observer = listFolder(many, suggested);
      EXPECT_EQ(observer->pages().size(), 1201u);
      EXPECT_EQ(observer->items().size(), 1201u);
    }
  }

  // Created once the enumerator above is gone, so its log lines are already written and the
  // capture holds just the line of the empty folder.
  CapturedLog log;
  std::shared_ptr<RecordingEnumerationObserver> observer;
  {
    // Going away waits for the task, so its log line is written by then.
    FileProviderEnumerator empty(std::string("empty"), drive.context);
    observer = listFolder(empty, std::nullopt);
  }
  // An empty folder gets no empty page, just the finish.
  EXPECT_TRUE(observer->pages().empty());
  EXPECT_EQ(observer->finishedPage(), complete);
  EXPECT_EQ(log.taken(),
            std::vector<std::string>{"0 items: listed in 0.00 s, handed over in 0.00 s"});
}

TEST(FileProviderEnumerator, ListingStampsTheFolderOnlyWhenItSucceeds) {
  LocalDrive drive;
  drive.write("docs/a.txt", "a");
  // Reads the stamp straight from the index, under its lock; no row means that the folder was
  // never marked as listed.
  auto listedTime = [&](const std::string& path) -> std::optional<double> {
    std::lock_guard guard(drive.context->index.lock());
    auto rows = drive.context->index.rows("SELECT listed FROM folders WHERE path = ?", {path});
    if (rows.empty()) return std::nullopt;
    return std::stod(rows.front().first);
  };

  // Moves the clock away from its starting time, so the stamp can be told from one made when the
  // drive was set up.
  drive.clock->advance(100);
  FileProviderEnumerator docs(std::string("docs"), drive.context);
  auto listed = listFolder(docs, std::nullopt);
  ASSERT_EQ(listed->items().size(), 1u);
  EXPECT_EQ(listed->items().front()->itemIdentifier(), drive.identifier("docs/a.txt"));
  EXPECT_EQ(listedTime("docs"), drive.clock->now().secondsSince1970);

  drive.remove("docs");
  drive.clock->advance(100);
  auto failed = listFolder(docs, std::nullopt);
  EXPECT_EQ(errorCode(failed->error()), FileProviderError::noSuchItem);
  // The listing at +100 s succeeded and the one at +200 s failed, so the stamp still says +100 s,
  // which is now minus 100. A failed listing must not make the folder look fresh.
  EXPECT_EQ(listedTime("docs"), drive.clock->now().secondsSince1970 - 100);

  // Listed, but the index can't give the items identifiers: that listing failed too.
  drive.write("other/b.txt", "b");
  FileProviderEnumerator other(std::string("other"), drive.context);
  // Gives the folder a stamp while the index still works; without one there would be nothing for
  // the failed listing to leave unchanged.
  drive.context->markListed("other");
  {
    // The lock is held for this block alone, because the listing below needs the index as well.
    std::lock_guard guard(drive.context->index.lock());
    drive.context->index.execute("DROP TABLE items");
  }
  drive.clock->advance(100);
  EXPECT_TRUE(listFolder(other, std::nullopt)->error());
  EXPECT_EQ(listedTime("other"), drive.clock->now().secondsSince1970 - 100);
}

TEST(FileProviderEnumerator, WorkingSetAndFolderChangeRequests) {
  LocalDrive drive;
  // A fraction of a second makes the anchor checked at the end show that its text keeps fractions.
  drive.clock->advance(0.25);
  FileProviderEnumerator workingSet(std::nullopt, drive.context);
  FileProviderEnumerator root(std::string(""), drive.context);
  // Comes before the requests on purpose: an invalidated enumerator still answers them.
  workingSet.invalidate();

  // The working set lists nothing, at once.
  auto items = std::make_shared<RecordingEnumerationObserver>();
  workingSet.enumerateItems(items, platform::fileProviderInitialPageSortedByName());
  // Checked without waiting, since the answer arrives before enumerateItems returns.
  EXPECT_TRUE(items->isFinished());
  EXPECT_TRUE(items->pages().empty());

  // A folder's change request marks it listed and expires the anchor.
  {
    std::lock_guard guard(drive.context->index.lock());
    // Removes the folder rows, so a root that is due for a check afterwards can have been put
    // there by the change request alone.
    drive.context->index.execute("DELETE FROM folders");
  }
  auto expired = askForChanges(root, std::nullopt, "not an anchor");
  EXPECT_EQ(errorCode(expired->error()), FileProviderError::syncAnchorExpired);
  EXPECT_EQ(drive.context->foldersDueForCheck(), std::vector<std::string>{""});

  std::optional<std::string> anchor;
  // The handler writes to a local variable, which works because it is called before
  // currentSyncAnchor returns.
  workingSet.currentSyncAnchor([&](std::optional<std::string> value) { anchor = value; });
  EXPECT_EQ(anchor, "1700000000.25");
}

TEST(FileProviderEnumerator, WorkingSetReportsRecheckAndCrawlFindings) {
  LocalDrive drive;
  drive.write("a.txt", "1");
  drive.write("sub/b.txt", "2");
  FileProviderEnumerator workingSet(std::nullopt, drive.context);

  // The re-check and the crawl both report the root's children.
  auto first = askForChanges(workingSet, std::nullopt, "");
  EXPECT_EQ(first->error(), nullptr);
  // Both sources add their findings without merging them, so a.txt and sub appear twice. The
  // system can take the same update twice.
  EXPECT_EQ(pathsOf(first->updated()), (std::vector<std::string>{"a.txt", "a.txt", "sub", "sub"}));
  EXPECT_FALSE(first->moreComing());
  EXPECT_EQ(first->anchor(), FileProviderItem::timeText(drive.clock->now()));

  // Noted while the file exists, so the deletion is compared with the identifier the system was
  // given.
  auto aIdentifier = drive.identifier("a.txt");
  drive.remove("a.txt");
  drive.clock->advance(10);
  auto second = askForChanges(workingSet, std::nullopt, "1");
  EXPECT_EQ(second->deleted(), std::vector<std::string>{aIdentifier});
  // The crawl lists the queued subfolder; the re-check finds the root unchanged.
  EXPECT_EQ(pathsOf(second->updated()), std::vector<std::string>{"sub/b.txt"});
  // Deletions are handed over before updates.
  EXPECT_EQ(second->calls().front(), "delete 1");
}

TEST(FileProviderEnumerator, PendingChangesGoOverInBatchesBeforeAnyRecheck) {
  ScriptedDrive drive([](const std::string& command, const JSON&) {
    if (command == "operations/list") return listReply({});
    return ScriptedEngine::reply(JSON::object());
  });
  auto& context = *drive.context;
  // Switches off the crawl of whole drives, so the list requests counted below come from the
  // re-check. The setting is shared by the process and is removed at the end of the test.
  sharedDefaults().set("search.wholeDrives", JSON(false));
  // This also enters "a" into the index. Updates of items the index doesn't hold are left out, so
  // the batches below depend on it.
  auto item = context.makeItem(RemoteEntry{"a", "a", 1, Date{1}, false});
  // Queues made-up deletions D0, D1 and so on, and the same item as often as asked, under the lock
  // that guards the pending lists.
  auto fill = [&](size_t deletions, size_t updates) {
    std::lock_guard guard(context.lock);
    for (size_t i = 0; i < deletions; ++i)
      context.pendingDeleted.push_back("D" + std::to_string(i));
    for (size_t i = 0; i < updates; ++i) context.pendingUpdated.push_back(item);
  };
  FileProviderEnumerator workingSet(std::nullopt, drive.context);

  // 450 entries at 200 a batch: 150 deletions and 50 updates leave 250, the next 200 updates leave
  // 50, and the third batch takes those. More is announced as long as something is left.
  fill(150, 300);
  struct Step {
    std::vector<std::string> calls;
    bool moreComing;
  } steps[] = {
      {{"delete 150", "update 50", "finish"}, true},
      {{"update 200", "finish"}, true},
      {{"update 50", "finish"}, false},
  };
  for (const auto& step : steps) {
    auto observer = askForChanges(workingSet, 200);
    EXPECT_EQ(observer->calls(), step.calls);
    EXPECT_EQ(observer->moreComing(), step.moreComing);
  }
  // Nothing was listed so far: pending changes are delivered without asking the remote.
  EXPECT_EQ(drive.listRequests(), 0);

  // Without a suggestion, 200 a batch; a suggestion below 1 counts as 1.
  fill(0, 201);
  // Takes 200 of the 201 updates. The one left over is still queued when the deletion is added
  // below.
  EXPECT_EQ(askForChanges(workingSet, std::nullopt)->calls(),
            (std::vector<std::string>{"update 200", "finish"}));
  fill(1, 0);
  // A batch of one takes the deletion, which leaves the update from above for the request after
  // it.
  EXPECT_EQ(askForChanges(workingSet, 0)->calls(),
            (std::vector<std::string>{"delete 1", "finish"}));
  EXPECT_EQ(askForChanges(workingSet, -5)->calls(),
            (std::vector<std::string>{"update 1", "finish"}));
  EXPECT_EQ(drive.listRequests(), 0);

  // Nothing pending: a re-check runs (the root is due). Its listing is empty though the index
  // knows "a" there, so it lists once more before reporting "a" gone.
  auto recheck = askForChanges(workingSet, std::nullopt);
  EXPECT_EQ(recheck->calls(), (std::vector<std::string>{"delete 1", "finish"}));
  EXPECT_EQ(recheck->deleted(), std::vector<std::string>{item->itemIdentifier()});
  // An empty answer for a folder with known items is doubted once: the first listing and its
  // repetition make two.
  EXPECT_EQ(drive.listRequests(), 2);
  sharedDefaults().remove("search.wholeDrives");
}

// A walk collects its results before a delete on the drive and hands them over after it: what
// the index no longer holds is not handed over, so it doesn't come back.
TEST(FileProviderEnumerator, UpdatesOfItemsTheIndexNoLongerHoldsAreNotHandedOver) {
  ScriptedDrive drive([](const std::string& command, const JSON&) {
    if (command == "operations/list") return listReply({});
    return ScriptedEngine::reply(JSON::object());
  });
  auto& context = *drive.context;
  auto kept = context.makeItem(RemoteEntry{"kept.txt", "kept.txt", 1, Date{1}, false});
  auto deleted = context.makeItem(RemoteEntry{"deleted.txt", "deleted.txt", 1, Date{1}, false});
  {
    // The index and the pending lists have locks of their own; each is taken in its own block, so
    // they are not held together.
    std::lock_guard guard(context.index.lock());
    context.index.deletePrefix("deleted.txt");
  }
  {
    std::lock_guard guard(context.lock);
    // Three entries exceed the batch size of 2, yet no more changes are announced: both entries of
    // the deleted item are dropped and don't count as left over.
    context.pendingUpdated = {deleted, kept, deleted};
  }
  FileProviderEnumerator workingSet(std::nullopt, drive.context);
  auto observer = askForChanges(workingSet, 2);
  EXPECT_EQ(pathsOf(observer->updated()), std::vector<std::string>{"kept.txt"});
  EXPECT_FALSE(observer->moreComing());
}

// While the remote can't be reached (also in a host started then), a folder shows what its
// last listing held, under the same identifiers; what was deleted here since is not shown.
TEST(FileProviderEnumerator, WithoutTheRemoteAFolderShowsItsLastListing) {
  // Atomic because the engine's handler reads it while the test changes it. It is declared before
  // the drive, so it outlives the handler that refers to it.
  std::atomic<bool> offline = false;
  ScriptedDrive drive([&](const std::string& command, const JSON&) {
    if (command != "operations/list") return ScriptedEngine::reply(JSON::object());
    if (offline) return engineFailure("dial tcp 192.0.2.1:22: connect: no route to host");
    return listReply({engineEntry("a.txt", false, 5), engineEntry("Docs", true),
                      engineEntry("gone.txt", false, 3)});
  });
  FileProviderEnumerator root(std::string(), drive.context);
  auto online = listFolder(root, std::nullopt);
  ASSERT_TRUE(online->error() == nullptr);
  // In byte order capitals come before small letters, hence Docs first.
  ASSERT_EQ(pathsOf(online->items()), (std::vector<std::string>{"Docs", "a.txt", "gone.txt"}));
  {
    std::lock_guard guard(drive.context->index.lock());
    drive.context->index.deletePrefix("gone.txt");
  }
  offline = true;
  FileProviderEnumerator sub(std::string("Docs"), drive.context);
  // Docs itself was never listed, only seen as an entry of the root. There is nothing to fall back
  // on, so the error reaches the system.
  EXPECT_EQ(errorCode(listFolder(sub, std::nullopt)->error()),
            FileProviderError::serverUnreachable);
  auto shown = listFolder(root, std::nullopt);
  EXPECT_TRUE(shown->error() == nullptr);
  // The system hears that this is the last listing, not the remote's word.
  EXPECT_FALSE(online->toldUnreachable());
  EXPECT_TRUE(shown->toldUnreachable());
  ASSERT_EQ(pathsOf(shown->items()), (std::vector<std::string>{"Docs", "a.txt"}));
  for (const auto& item : shown->items()) {
    auto path = asItem(item)->entry.path;
    // An identifier the index doesn't have turns into an empty string and fails the comparison,
    // with the path in the message.
    EXPECT_EQ(item->itemIdentifier(), drive.context->index.identifier(path).value_or("")) << path;
    // The size comes back too, so the stored listing holds more than names.
    if (path == "a.txt") EXPECT_EQ(item->documentSize(), 5);
  }
}

TEST(FileProviderEnumerator, LettingGoWaitsForTheRunningTask) {
  LocalDrive drive;
  drive.write("x/y.txt", "y");
  auto enumerator = std::make_shared<FileProviderEnumerator>(std::string("x"), drive.context);
  auto observer = std::make_shared<RecordingEnumerationObserver>();
  enumerator->enumerateItems(observer, platform::fileProviderInitialPageSortedByDate());
  // Letting go of the enumerator waits for its task, which still finishes the listing.
  enumerator.reset();
  // There is no wait on the observer here: this holds because destroying the enumerator doesn't
  // return before its task has ended.
  EXPECT_TRUE(observer->isFinished());
  EXPECT_TRUE(observer->violations().empty());
}
