/*
 * Runs thumbnail requests through a whole provider and checks what comes back for each item, what
 * reached the renderer, and what is left on disk. ThumbnailDrive builds the setting: a data folder
 * reached through an alias remote, a recording service and a recording renderer, both installed as
 * process-wide shared objects. A test adds files to get identifiers, passes them to start(), and
 * calls wait() to collect the outcomes as short strings. The callbacks may run on other threads,
 * so they share one locked Request. The destructor must let running tasks finish before it takes
 * the shared objects away.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "FileProvider/FileProviderExtension.h"
#include "FileProvider/ProviderTestSupport.h"
#include "Platform/FileProvider/FileProviderError.h"
#include "Support/FileProviderRecordingService.h"
#include "Support/PlatformRecordingDoubles.h"

using namespace tarnwick;
using namespace tarnwick::testing;
using platform::FileProviderError;

namespace {

// A drive over a temporary folder on the real engine, served by a provider whose renderer
// is the recording double.
struct ThumbnailDrive {
  // The alias remote points at this folder, so a file written here is one the engine can serve.
  TemporaryDirectory data;
  // The recording service is given this root, and the tests expect the copies in a subfolder named
  // after the domain.
  TemporaryDirectory temporary;
  std::string id = freshConnectionID();
  std::shared_ptr<RcloneDaemon> daemon;
  std::shared_ptr<platform::FileProviderRecordingService> service;
  std::shared_ptr<platform::RecordingThumbnailRenderer> renderer =
      std::make_shared<platform::RecordingThumbnailRenderer>();
  std::shared_ptr<FileProviderExtension> extension;

  // On the real engine, or on `engine` when given.
  explicit ThumbnailDrive(std::shared_ptr<RcloneDaemon> engine = nullptr) {
    // Needed before the next step: an ofstream does not create missing folders and would fail
    // without a word, leaving the engine with no remote of this name.
    platform::createDirectories(containerDirectory());
    // Appending keeps the sections that earlier drives of the same test run wrote. The connection
    // id is fresh, so the new section cannot clash with one of theirs.
    std::ofstream(containerDirectory() / "rclone.conf", std::ios::app)
        << "[" << id << "]\ntype = alias\nremote = " << data.path().string() << "\n";
    daemon = engine ? engine : RcloneDaemon::create();
    platform::FileProviderDomain domain(id, "Pictures");
    service = std::make_shared<platform::FileProviderRecordingService>(temporary.path());
    service->addDomain(domain);
    // Both doubles are installed before the extension is built, so it cannot meet any other
    // service or renderer.
    platform::FileProviderService::setShared(service);
    platform::ThumbnailRenderer::setShared(renderer);
    extension = std::make_shared<FileProviderExtension>(
        domain, ProviderContext::Options{daemon, std::make_shared<platform::TestClock>()});
  }
  ~ThumbnailDrive() {
    // The order matters. Running tasks may still use the engine, the renderer and the service, so
    // they are waited for first; then the extension and this reference to the engine go, and the
    // shared doubles last.
    extension->waitForTasks();
    extension.reset();
    daemon.reset();
    platform::ThumbnailRenderer::setShared(nullptr);
    platform::FileProviderService::setShared(nullptr);
  }

  // Writes the file straight to the data folder, past the engine, and has the index assign its
  // identifier. If the index yields none, value() throws and the test fails at once.
  std::string add(const std::string& path, std::size_t size = 10) {
    writeTextFile(data.path() / path, std::string(size, 'x'));
    return extension->context()->index.identifier(path).value();
  }
  std::filesystem::path temporaryFolder() const { return temporary.path() / id; }
  // A missing folder counts as empty, because a request that copies nothing has no need to create
  // it.
  bool temporaryFolderEmpty() const {
    return !std::filesystem::exists(temporaryFolder()) ||
           std::filesystem::is_empty(temporaryFolder());
  }

  struct Result {
    // Kept in the order in which the callbacks came, which need not be the order of the request.
    std::vector<std::pair<std::string, std::string>> items;  // identifier → data or code
    std::string final;
    std::shared_ptr<platform::Progress> progress;
  };
  // Both callbacks hold a shared pointer to this, so a callback that comes late still finds its
  // mutex and result alive, even when the test has returned early.
  struct Request {
    std::mutex mutex;
    Result result;
    // Fulfilled by the completion callback. A promise can be set once, so a second completion
    // would throw instead of passing unnoticed.
    std::promise<void> done;
  };
  std::shared_ptr<Request> start(const std::vector<std::string>& identifiers,
                                 platform::FileProviderThumbnailSize size = {128, 128}) {
    auto request = std::make_shared<Request>();
    // Stored without the lock: the callbacks touch the items and the final code, but not the
    // progress.
    request->result.progress = extension->fetchThumbnails(
        identifiers, size,
        [request](const std::string& identifier, std::optional<std::string> data,
                  std::exception_ptr error) {
          std::lock_guard lock(request->mutex);
          // An error wins over data. With neither, the word "nothing" is recorded, so an item
          // without a thumbnail differs from an item that failed.
          request->result.items.emplace_back(identifier, error  ? codeOf(error)
                                                         : data ? *data
                                                                : std::string("nothing"));
        },
        [request](std::exception_ptr error) {
          std::lock_guard lock(request->mutex);
          request->result.final = codeOf(error);
          // Comes after the final code is stored, so whoever is woken by it finds the result
          // complete.
          request->done.set_value();
        });
    return request;
  }
  // Can be called once for each request, since a promise gives out its future a single time. A
  // timeout is recorded as a failure but does not stop the test. Waiting for the tasks as well
  // lets the caller inspect the temporary folder without racing their cleanup.
  Result wait(const std::shared_ptr<Request>& request) {
    EXPECT_EQ(request->done.get_future().wait_for(tarnwick::testing::patience()),
              std::future_status::ready);
    extension->waitForTasks();
    std::lock_guard lock(request->mutex);
    return request->result;
  }
  // Gives the outcome of a request for one item. A callback that is missing or repeated shows up
  // as "calls: 0" or "calls: 2", which matches no expected outcome.
  std::string only(const std::string& identifier, platform::FileProviderThumbnailSize size) {
    auto result = wait(start({identifier}, size));
    return result.items.size() == 1 ? result.items[0].second
                                    : "calls: " + std::to_string(result.items.size());
  }
};

}  // namespace

TEST(FileProviderThumbnails, EdgeIsTheLargerSideClamped) {
  // The larger side is held between 256 and 1024 and its fraction is dropped: 64×48 gives 256,
  // 2000×1500 gives 1024, 512×700 gives 700, and 1023.5×3 gives 1023.
  struct Case {
    double width, height;
    int edge;
  } cases[] = {{64, 48, 256},  {2000, 1500, 1024}, {512, 700, 700},  {0, 0, 256},
               {256, 10, 256}, {1024, 1024, 1024}, {1023.5, 3, 1023}};
  for (const auto& c : cases)
    EXPECT_EQ(FileProviderExtension::thumbnailEdge({c.width, c.height}), c.edge)
        << c.width << "×" << c.height;
}

TEST(FileProviderThumbnails, OnlyImagesAndPDFsUpToTheLimitAreCopied) {
  ThumbnailDrive drive;
  // A folder with an image's extension: the name alone must not be enough to start a copy.
  std::filesystem::create_directories(drive.data.path() / "Folder.png");
  auto folder = drive.extension->context()->index.identifier("Folder.png").value();
  // One byte over the limit is refused, while the file of exactly the limit below is accepted, so
  // the bound is inclusive.
  auto large = drive.add("large.jpg", FileProviderExtension::thumbnailSizeLimit + 1);
  auto text = drive.add("notes.txt");
  auto exact = drive.add("exact.jpg", FileProviderExtension::thumbnailSizeLimit);
  auto pdf = drive.add("paper.pdf");

  EXPECT_EQ(drive.only(folder, {64, 48}), "nothing");
  EXPECT_EQ(drive.only(large, {64, 48}), "nothing");
  EXPECT_EQ(drive.only(text, {64, 48}), "nothing");
  // Has to come before the accepted files are requested, as the renderer keeps its calls for the
  // life of the drive.
  EXPECT_TRUE(drive.renderer->calls().empty());  // nothing was copied or rendered

  EXPECT_EQ(drive.only(exact, {64, 48}), "png:256");
  EXPECT_EQ(drive.only(pdf, {512, 700}), "png:700");
  auto calls = drive.renderer->calls();
  ASSERT_EQ(calls.size(), 2u);
  // The double notes at the time of the call whether the file was there. Together with the empty
  // folder at the end, this shows that the copy lives just as long as the rendering needs it.
  EXPECT_TRUE(calls[0].fileExisted);
  EXPECT_EQ(calls[0].file.parent_path(), drive.temporaryFolder());
  // A UUID in text has 36 characters, so what follows is a dash and the item's own name. The
  // prefix keeps copies of equally named items apart, and the kept extension still tells the
  // file's type.
  EXPECT_EQ(calls[0].file.filename().string().substr(36), "-exact.jpg");
  EXPECT_EQ(calls[0].kind, "image");
  EXPECT_TRUE(drive.temporaryFolderEmpty());
}

TEST(FileProviderThumbnails, PreviewWhenTheImageReadingYieldsNothing) {
  ThumbnailDrive drive;
  auto photo = drive.add("photo.heic");
  // The flag stays set for the second request too, which is why the kinds recorded below are
  // image, preview, image, preview.
  drive.renderer->imageYieldsNothing = true;
  EXPECT_EQ(drive.only(photo, {300, 200}), "png:300");
  drive.renderer->previewYieldsNothing = true;
  EXPECT_EQ(drive.only(photo, {300, 200}), "nothing");
  std::vector<std::string> kinds;
  for (const auto& call : drive.renderer->calls()) kinds.push_back(call.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"image", "preview", "image", "preview"}));
  EXPECT_TRUE(drive.temporaryFolderEmpty());
}

TEST(FileProviderThumbnails, FailuresStayWithTheirItems) {
  ThumbnailDrive drive;
  auto good = drive.add("good.png");
  auto gone = drive.add("gone.png");
  // Removed after the index has given it an identifier, so the path is still known and the failure
  // has to come from the engine. The made-up UUID in the request fails earlier, for want of any
  // path.
  std::filesystem::remove(drive.data.path() / "gone.png");
  auto result = drive.wait(drive.start({"4F1B2C3D-0000-4000-8000-000000000000", gone, good}));
  // Looked up by identifier because three items may finish in any order.
  std::map<std::string, std::string> byItem(result.items.begin(), result.items.end());
  EXPECT_EQ(byItem["4F1B2C3D-0000-4000-8000-000000000000"], "-1005");
  EXPECT_EQ(byItem[gone], "-1005");
  EXPECT_EQ(byItem[good], "png:256");
  // The request as a whole ends without an error although two of its three items failed.
  EXPECT_EQ(result.final, "none");
  EXPECT_TRUE(drive.temporaryFolderEmpty());

  // Without a manager there is no temporary folder: provider not found.
  drive.service->withholdManagers(true);
  EXPECT_EQ(drive.only(good, {1, 1}), "-2001");
}

TEST(FileProviderThumbnails, ThreeAtATimeAndTheProgressCountsEveryItem) {
  ThumbnailDrive drive;
  // An empty request must still call its completion, or wait() would run into its timeout.
  auto empty = drive.wait(drive.start({}));
  EXPECT_EQ(empty.final, "none");
  EXPECT_EQ(empty.progress->totalUnitCount(), 0);

  std::vector<std::string> items;
  for (int i = 0; i < 10; ++i) items.push_back(drive.add("p" + std::to_string(i) + ".jpg"));
  // Holding the renders keeps three items in flight, so the progress can be read at a moment when
  // none is complete.
  drive.renderer->hold = true;
  auto request = drive.start(items);
  ASSERT_TRUE(drive.renderer->waitForRunning(3));
  EXPECT_EQ(request->result.progress->completedUnitCount(), 0);
  drive.renderer->release();
  auto result = drive.wait(request);
  // The peak is what proves the limit. waitForRunning(3) shows that three ran together, but not
  // that a fourth stayed out.
  EXPECT_EQ(drive.renderer->peak(), 3);
  EXPECT_EQ(result.items.size(), 10u);
  EXPECT_EQ(result.progress->totalUnitCount(), 10);
  EXPECT_EQ(result.progress->completedUnitCount(), 10);
  EXPECT_EQ(result.final, "none");
}

TEST(FileProviderThumbnails, CancellingEndsWithUserCancelledAfterEveryItem) {
  ThumbnailDrive drive;
  std::vector<std::string> items;
  for (int i = 0; i < 6; ++i) items.push_back(drive.add("p" + std::to_string(i) + ".jpg"));
  drive.renderer->hold = true;
  auto request = drive.start(items);
  ASSERT_TRUE(drive.renderer->waitForRunning(3));
  // The renderer is still on hold and is not released afterwards, so the request has to end
  // through the cancellation alone.
  request->result.progress->cancel();
  auto result = drive.wait(request);
  EXPECT_EQ(result.final, "NSCocoaErrorDomain 3072");
  ASSERT_EQ(result.items.size(), 6u);
  int cancelled = 0;
  for (const auto& [identifier, outcome] : result.items)
    if (outcome == "NSCocoaErrorDomain 3072") ++cancelled;
  // A lower bound, because the outcome of the three renders already running is left open.
  EXPECT_GE(cancelled, 3);  // the three that never started
  EXPECT_EQ(drive.renderer->calls().size(), 3u);
  EXPECT_TRUE(drive.temporaryFolderEmpty());
}

// Cancelling a request stops the engine copies it started: a copy left running would go on
// downloading up to 50 MiB for a thumbnail nobody wants.
TEST(FileProviderThumbnails, CancellingStopsTheRunningCopies) {
  // Declared before the engine, whose script refers to these variables, so they outlive it.
  std::mutex mutex;
  std::condition_variable changed;
  int copies = 0;
  long long nextJob = 1;
  std::set<long long> stopped;
  ScriptedEngine engine([&](const std::string& command, const JSON& body) {
    // Several copies run at once, so commands can arrive on different threads.
    std::lock_guard lock(mutex);
    // Whatever path is asked for is reported as a file of 10 bytes, which passes the type and size
    // checks.
    if (command == "operations/stat")
      return ScriptedEngine::reply(
          JSON{{"item", engineEntry(body.value("remote", std::string()), false, 10)}});
    if (command == "operations/copyfile") {
      ++copies;
      changed.notify_all();
      return ScriptedEngine::reply(JSON{{"jobid", nextJob++}});
    }
    if (command == "job/stop") stopped.insert(body.value("jobid", 0LL));
    if (command == "job/status") {
      // A copy stays unfinished until its own job has been stopped. A request that left a copy
      // running would therefore not see it end.
      if (!stopped.contains(body.value("jobid", 0LL)))
        return ScriptedEngine::reply(JSON{{"finished", false}});
      return ScriptedEngine::reply(
          JSON{{"finished", true}, {"success", false}, {"error", "context canceled"}});
    }
    return ScriptedEngine::reply(JSON::object());
  });
  ThumbnailDrive drive(engine.daemon);
  std::vector<std::string> items;
  for (int i = 0; i < 4; ++i) items.push_back(drive.add("p" + std::to_string(i) + ".jpg"));
  auto request = drive.start(items);
  {
    // The lock is confined to this block: the script needs the same mutex to answer the stop and
    // status calls made during the wait below.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, tarnwick::testing::patience(), [&] { return copies == 3; }));
  }
  request->result.progress->cancel();
  auto result = drive.wait(request);
  EXPECT_EQ(result.final, "NSCocoaErrorDomain 3072");
  ASSERT_EQ(result.items.size(), 4u);
  std::lock_guard lock(mutex);
  // Jobs are numbered from 1 as they start, so the three running copies are 1, 2 and 3. The fourth
  // item must end without ever starting a copy.
  EXPECT_EQ(stopped, (std::set<long long>{1, 2, 3}));
  EXPECT_EQ(copies, 3);
  EXPECT_TRUE(drive.renderer->calls().empty());
}
