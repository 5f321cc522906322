/*
 * Checks the test doubles that other file provider tests can lean on: the scripted system, which
 * plays the caller of a provider, and the recording service, which logs registry and manager
 * calls. A fake provider with fixed answers sits behind the scripted system, and special
 * identifiers such as "missing", "twice" and "held" select its error and timing cases. Requests go
 * from the system to the provider, and answers return through observers or completions, some on
 * the calling thread and some from detached workers. The last test covers the error type that both
 * doubles report with.
 */
#include <gtest/gtest.h>

#include <thread>

#include "Platform/FileProvider/FileProviderBasicItem.h"
#include "Platform/FileProvider/FileProviderError.h"
#include "Support/FileProviderRecordingService.h"
#include "Support/FileProviderScriptedSystem.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick::platform;
using tarnwick::testing::TemporaryDirectory;

namespace {

// Builds an item whose identifier is derived from its name: file("a") has the identifier "ID-a".
FileProviderItemPointer file(const std::string& name) {
  auto item = std::make_shared<FileProviderBasicItem>();
  item->identifier = "ID-" + name;
  item->name = name;
  return item;
}

// A provider of a fixed folder, answering on threads of its own as real providers do.
class FolderEnumerator : public FileProviderEnumeratorProtocol {
 public:
  explicit FolderEnumerator(size_t count) : count_(count) {}
  void invalidate() override {}
  void enumerateItems(std::shared_ptr<FileProviderEnumerationObserver> observer,
                      FileProviderPage) override {
    // The worker captures the observer and a copy of the count, not this, so the enumerator may be
    // destroyed while the thread is still delivering pages.
    std::thread([observer, count = count_] {
      // A missing suggestion means 500, and anything below 1 is raised to 1. Without that floor, a
      // size of 0 would never equal the page's size after an item is added, and the whole folder
      // would go out as one page.
      auto size =
          static_cast<size_t>(std::max<int64_t>(1, observer->suggestedPageSize().value_or(500)));
      std::vector<FileProviderItemPointer> page;
      for (size_t i = 0; i < count; ++i) {
        page.push_back(file("f" + std::to_string(i)));
        // std::exchange hands over the full page and leaves an empty one to fill. With 1201 items
        // and a size of 500 this line sends two pages, and the remaining 201 items go out after
        // the loop.
        if (page.size() == size) observer->didEnumerateItems(std::exchange(page, {}));
      }
      if (!page.empty()) observer->didEnumerateItems(page);
      // Finishing with no page tells the observer that the listing is complete.
      observer->finishEnumeratingUpToPage(std::nullopt);
    }).detach();
  }
  // Answers on the calling thread with a fixed script and ignores the anchor it is given: one
  // deletion, two updates, then anchor "7" with more changes announced.
  void enumerateChanges(std::shared_ptr<FileProviderChangeObserver> observer,
                        FileProviderSyncAnchor) override {
    observer->didDeleteItemsWithIdentifiers({"ID-gone"});
    observer->didUpdateItems({file("a"), file("b")});
    observer->finishEnumeratingChangesUpToSyncAnchor("7", true);
  }
  void currentSyncAnchor(std::function<void(std::optional<FileProviderSyncAnchor>)> done) override {
    done("7");
  }

 private:
  size_t count_;
};

// Apart from thumbnails and item listings, requests are answered on the calling thread, so their
// completion has already run when the Progress is returned. Callers must cope with an answer that
// arrives before they hold the progress object.
class FakeProvider : public FileProviderReplicatedExtension,
                     public FileProviderThumbnailing,
                     public FileProviderCustomAction {
 public:
  void invalidate() override {}
  std::shared_ptr<Progress> itemForIdentifier(const FileProviderItemIdentifier& identifier,
                                              FileProviderItemCompletion completion) override {
    auto progress = Progress::make(1);
    // Breaks the one-answer contract on purpose: "twice" gets an item named "first" here and a
    // second one named "twice" from the call below.
    if (identifier == "twice") completion(file("first"), nullptr);
    completion(identifier == "missing" ? nullptr : file(identifier),
               identifier == "missing"
                   ? std::make_exception_ptr(FileProviderError(FileProviderError::noSuchItem))
                   : nullptr);
    return progress;
  }
  std::shared_ptr<Progress> fetchContents(const FileProviderItemIdentifier&,
                                          const std::optional<FileProviderItemVersion>&,
                                          FileProviderFetchCompletion completion) override {
    completion("/tmp/contents", file("x"), nullptr);
    return Progress::make(100);
  }
  std::shared_ptr<FileProviderEnumeratorProtocol> enumerator(
      const FileProviderItemIdentifier& container) override {
    // The trash is refused by throwing from the call itself, before an enumerator or observer is
    // involved, which exercises a different error path from a completion with an error.
    if (container == trashContainerItemIdentifier)
      throw FileProviderError(FileProviderError::noSuchItem);
    return std::make_shared<FolderEnumerator>(1201);
  }
  std::shared_ptr<Progress> createItem(FileProviderItemPointer itemTemplate, FileProviderItemFields,
                                       const std::optional<std::filesystem::path>&,
                                       FileProviderCreateItemOptions options,
                                       FileProviderWriteCompletion completion) override {
    completion(file(itemTemplate->filename()), {}, false, nullptr);
    return Progress::make(100);
  }
  std::shared_ptr<Progress> modifyItem(FileProviderItemPointer item, const FileProviderItemVersion&,
                                       FileProviderItemFields,
                                       const std::optional<std::filesystem::path>&,
                                       FileProviderModifyItemOptions,
                                       FileProviderWriteCompletion completion) override {
    completion(file(item->filename()), {}, false, nullptr);
    return Progress::make(100);
  }
  std::shared_ptr<Progress> deleteItem(const FileProviderItemIdentifier&,
                                       const FileProviderItemVersion&,
                                       FileProviderDeleteItemOptions options,
                                       FileProviderErrorCompletion completion) override {
    // Without the recursive option any identifier is treated as a folder that still has content.
    completion(
        options.contains(FileProviderDeleteItemOptions::recursive)
            ? nullptr
            : std::make_exception_ptr(FileProviderError(FileProviderError::directoryNotEmpty)));
    return Progress::make(1);
  }
  // Thumbnails come one by one from a worker until the request is cancelled.
  std::shared_ptr<Progress> fetchThumbnails(
      const std::vector<FileProviderItemIdentifier>& identifiers, FileProviderThumbnailSize,
      std::function<void(const FileProviderItemIdentifier&, std::optional<std::string>,
                         std::exception_ptr)>
          perThumbnail,
      FileProviderErrorCompletion completion) override {
    auto progress = Progress::make(static_cast<int64_t>(identifiers.size()));
    // Copies of the identifiers, callbacks and progress go into the worker, since the caller's
    // arguments may be gone before the loop ends.
    std::thread([=] {
      for (const auto& identifier : identifiers) {
        // A "held" thumbnail is made only once the request is cancelled: the cancel comes
        // while the request runs, however slowly this machine runs.
        if (identifier == "held")
          tarnwick::testing::waitUntil([&] { return progress->isCancelled(); });
        // Cancelling doesn't cut the loop short. The identifiers that remain are still reported,
        // with Cocoa error 3072 and no image, so the number of per-thumbnail calls equals the
        // number of identifiers.
        if (progress->isCancelled()) {
          perThumbnail(identifier, std::nullopt,
                       std::make_exception_ptr(FileProviderError::cocoa(3072)));
        } else {
          perThumbnail(identifier, "PNG " + identifier, nullptr);
        }
        progress->addCompletedUnits(1);
      }
      // The request as a whole fails if it was cancelled at any time before this point, even when
      // some thumbnails had already been made.
      completion(progress->isCancelled() ? std::make_exception_ptr(FileProviderError::cocoa(3072))
                                         : nullptr);
    }).detach();
    return progress;
  }
  std::shared_ptr<Progress> performAction(const std::string& action,
                                          const std::vector<FileProviderItemIdentifier>&,
                                          FileProviderErrorCompletion completion) override {
    completion(action == "app.tarnwick.refresh"
                   ? nullptr
                   : std::make_exception_ptr(FileProviderError::cocoa(3328)));
    return Progress::make(1);
  }
};

// Gives 0 for no error and the code of a FileProviderError. An exception of another type isn't
// caught and fails the test that asked.
int errorCode(std::exception_ptr error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const FileProviderError& e) {
    return e.code();
  }
  return 0;
}

}  // namespace

TEST(FileProviderScriptedSystem, CollectsPagesChangesAndAnchors) {
  FileProviderScriptedSystem system(std::make_shared<FakeProvider>());
  auto listing = system.enumerateItems(std::string(rootContainerItemIdentifier));
  std::vector<size_t> sizes;
  for (const auto& page : listing->pages()) sizes.push_back(page.size());
  EXPECT_EQ(sizes, (std::vector<size_t>{500, 500, 201}));
  // Finished, with no further page.
  ASSERT_TRUE(listing->finishedPage());
  // The outer optional says that finishing was reported, the inner one would hold a next page.
  // Finished without a further page is therefore a set outer value with an empty inner one.
  EXPECT_FALSE(*listing->finishedPage());
  EXPECT_TRUE(listing->violations().empty());

  // A suggested size of 0 is raised to 1 by the enumerator, so the 1201 items arrive as 1201
  // pages.
  auto small = system.enumerateItems(std::string(rootContainerItemIdentifier), 0);
  EXPECT_EQ(small->pages().size(), 1201u);

  auto changes =
      system.enumerateChanges(std::string(workingSetContainerItemIdentifier), "anything", 200);
  // The recorded calls keep their order and carry the number of items, matching the fake's script
  // of one deletion and two updates.
  EXPECT_EQ(changes->calls(), (std::vector<std::string>{"delete 1", "update 2", "finish"}));
  EXPECT_EQ(changes->anchor(), "7");
  EXPECT_TRUE(changes->moreComing());
  EXPECT_EQ(system.currentSyncAnchor(std::string(rootContainerItemIdentifier)), "7");

  // The provider's exception passes through the scripted system to the caller.
  EXPECT_THROW(system.enumerateItems(std::string(trashContainerItemIdentifier)), FileProviderError);
}

TEST(FileProviderScriptedSystem, ReportsCompletionsErrorsAndExtraCalls) {
  FileProviderScriptedSystem system(std::make_shared<FakeProvider>());
  EXPECT_EQ(system.item("a.txt").item->filename(), "a.txt");
  EXPECT_EQ(errorCode(system.item("missing").error), FileProviderError::noSuchItem);

  auto twice = system.startItem("twice");
  // The first answer is the one that wait returns; the second changes the count but not the
  // result.
  EXPECT_EQ(twice->wait(system.timeout()).item->filename(), "first");
  EXPECT_EQ(twice->completions(), 2);

  auto newFile = std::make_shared<FileProviderBasicItem>();
  newFile->name = "new.txt";
  EXPECT_EQ(system.createItem(newFile, std::nullopt).item->filename(), "new.txt");
  // The same identifier fails without options and succeeds with recursive, which shows that the
  // options reach the provider.
  EXPECT_EQ(errorCode(system.deleteItem("folder").error), FileProviderError::directoryNotEmpty);
  EXPECT_FALSE(system.deleteItem("folder", FileProviderDeleteItemOptions::recursive).error);
  EXPECT_EQ(errorCode(system.performAction("app.tarnwick.nothing", {"x"}).error), 3328);
}

TEST(FileProviderScriptedSystem, ThumbnailRequestsCanBeCancelledWhileRunning) {
  FileProviderScriptedSystem system(std::make_shared<FakeProvider>());
  auto whole = system.fetchThumbnails({"a", "b"}, {64, 48});
  ASSERT_EQ(whole.thumbnails.size(), 2u);
  EXPECT_EQ(whole.thumbnails[1].imageData, "PNG b");
  EXPECT_FALSE(whole.error);

  std::vector<FileProviderItemIdentifier> many(50, "x");
  // The second identifier blocks the worker until the cancel below, so the request can't finish
  // before it is cancelled. The first thumbnail may come out either way; the other 49 are reported
  // as cancelled.
  many[1] = "held";
  auto pending = system.startFetchThumbnails(many, {64, 48});
  pending->progress->cancel();
  auto result = pending->wait(system.timeout());
  // All 50 are reported in spite of the cancel, and the request itself ends with the cancel error.
  EXPECT_EQ(result.thumbnails.size(), 50u);
  EXPECT_EQ(errorCode(result.error), 3072);
}

TEST(FileProviderRecordingService, RecordsCallsAndFailsOnRequest) {
  TemporaryDirectory temporary;
  auto service = std::make_shared<FileProviderRecordingService>(temporary.path());
  service->addDomain({"tk1", "One"});
  // The failure is armed for a single call: the first signal below throws and the second goes
  // through.
  service->failNext(
      "signalEnumerator",
      std::make_exception_ptr(FileProviderError(FileProviderError::serverUnreachable)));
  // The domain is found by its identifier; the display name may be left empty.
  auto manager = service->manager({"tk1", ""});
  ASSERT_TRUE(manager);
  EXPECT_THROW(manager->signalEnumerator("W"), FileProviderError);
  manager->signalEnumerator("W");
  manager->reimportItems("R");
  service->removeDomain({"tk1", ""}, FileProviderDomainRemovalMode::preserveDownloadedUserData);

  // The signal that threw is recorded as well, hence two equal signalEnumerator entries. The last
  // field holds the argument of the call, which for removeDomain is the removal mode as a number.
  EXPECT_EQ(service->calls(),
            (std::vector<FileProviderServiceCall>{{"addDomain", "tk1", ""},
                                                  {"manager", "tk1", ""},
                                                  {"signalEnumerator", "tk1", "W"},
                                                  {"signalEnumerator", "tk1", "W"},
                                                  {"reimportItems", "tk1", "R"},
                                                  {"removeDomain", "tk1", "2"}}));
  // Gone from the registry: no manager, and an old manager's signal fails.
  EXPECT_EQ(service->manager({"tk1", ""}), nullptr);
  EXPECT_THROW(manager->signalEnumerator("W"), FileProviderError);

  service->addDomain({"tk2", "Two"});
  // Even a registered domain then yields no manager, so callers can be tested for that case.
  service->withholdManagers(true);
  EXPECT_EQ(service->manager({"tk2", ""}), nullptr);
}

TEST(FileProviderError, DomainCodeAndDescription) {
  FileProviderError noSuchItem(FileProviderError::noSuchItem);
  EXPECT_EQ(noSuchItem.domain(), "NSFileProviderErrorDomain");
  EXPECT_EQ(noSuchItem.code(), -1005);
  EXPECT_TRUE(noSuchItem.userInfo().empty());
  EXPECT_FALSE(noSuchItem.description().empty());

  // A description given to cocoa() also appears in userInfo under NSLocalizedDescription; without
  // one, userInfo stays empty.
  auto quota = FileProviderError::cocoa(512, "quota exceeded");
  EXPECT_TRUE(quota.is("NSCocoaErrorDomain", 512));
  EXPECT_EQ(quota.description(), "quota exceeded");
  EXPECT_EQ(quota.userInfo().at("NSLocalizedDescription"), "quota exceeded");
  EXPECT_TRUE(FileProviderError::cocoa(3072).userInfo().empty());
  EXPECT_FALSE(FileProviderError::cocoa(3072) == FileProviderError(FileProviderError::noSuchItem));
}
