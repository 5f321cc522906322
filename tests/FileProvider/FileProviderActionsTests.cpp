/*
 * Runs the provider's custom actions through performAction and checks what the user would notice
 * of them: clipboard text, notices, opened pages and the error given to the completion handler.
 * ActionDrive puts recording doubles in place of the process-wide notification center, pasteboard
 * and workspace, and gives the extension a scripted engine. A test picks items by path through
 * idOf, runs an action with run, which waits for its end, and then reads the doubles. Because the
 * doubles are process-wide, the ActionDrive built last receives the effects, and destroying one
 * clears them.
 */
#include <gtest/gtest.h>

#include <future>

#include "FileProvider/FileProviderExtension.h"
#include "FileProvider/ProviderTestSupport.h"
#include "Platform/Desktop/Notifications.h"
#include "Platform/FileProvider/FileProviderError.h"
#include "Platform/FileProvider/FileProviderItemIdentifier.h"
#include "Shared/Connection.h"
#include "Shared/SharedContainer.h"
#include "Support/FileProviderRecordingService.h"
#include "Support/PlatformRecordingDoubles.h"

using namespace tarnwick;
using namespace tarnwick::testing;
using platform::FileProviderError;

namespace {

// A drive of a Dropbox connection whose engine the test scripts: "operations/publiclink"
// and "operations/stat" fail for paths holding "bad", and answer otherwise.
struct ActionDrive {
  // Goes into both the saved connection and the domain; this shared ID is how the extension finds
  // its Dropbox record.
  std::string id = freshConnectionID();
  ScriptedEngine engine{[](const std::string& command, const JSON& body) {
    auto remote = body.value("remote", std::string());
    // Tested before the command is looked at, so a "bad" path fails with status 500 whichever
    // command carries it.
    if (remote.find("bad") != std::string::npos)
      return ScriptedEngine::reply(JSON{{"error", "link refused for " + remote}}, 500);
    if (command == "operations/publiclink")
      return ScriptedEngine::reply(JSON{{"url", "https://links.example/" + remote}});
    if (command == "operations/stat")
      return ScriptedEngine::reply(
          JSON{{"item", {{"Path", remote}, {"Name", remote}, {"IsDir", false}, {"Size", 1}}}});
    return ScriptedEngine::reply(JSON{{"error", "unexpected " + command}}, 500);
  }};
  // Set in the constructor, because whether notices are allowed is decided there.
  std::shared_ptr<platform::RecordingUserNotificationCenter> notices;
  std::shared_ptr<platform::RecordingPasteboard> pasteboard =
      std::make_shared<platform::RecordingPasteboard>();
  std::shared_ptr<platform::RecordingWorkspace> workspace =
      std::make_shared<platform::RecordingWorkspace>();
  std::shared_ptr<FileProviderExtension> extension;

  // The connection is saved and the doubles are installed before the extension is built, so its
  // first step already finds them.
  explicit ActionDrive(bool noticesAllowed = true)
      : notices(std::make_shared<platform::RecordingUserNotificationCenter>(noticesAllowed)) {
    platform::createDirectories(containerDirectory());
    Connection::saveAll({testConnection(id, "dropbox")});
    platform::UserNotificationCenter::setCurrent(notices);
    platform::Pasteboard::setGeneral(pasteboard);
    platform::Workspace::setShared(workspace);
    extension = std::make_shared<FileProviderExtension>(
        platform::FileProviderDomain(id, "Drive"),
        ProviderContext::Options{engine.daemon, std::make_shared<platform::TestClock>()});
  }
  // Waits for running tasks first: one that outlived the doubles would look for a clipboard or
  // notification center that has been taken away.
  ~ActionDrive() {
    extension->waitForTasks();
    extension.reset();
    platform::UserNotificationCenter::setCurrent(nullptr);
    platform::Pasteboard::setGeneral(nullptr);
    platform::Workspace::setShared(nullptr);
  }

  // Asking the index about a path it doesn't know gives that path an identifier, so tests can
  // select items that were never listed.
  std::string idOf(const std::string& path) {
    return extension->context()->index.identifier(path).value();
  }

  struct Outcome {
    std::string code;
    int64_t completed = 0;
  };
  // Starts the action, blocks until its completion handler has run and returns the error as text
  // with the finished progress units. The total is one unit however many items are selected.
  Outcome run(const std::string& action, const std::vector<std::string>& items) {
    std::promise<std::exception_ptr> done;
    auto progress = extension->performAction(
        action, items, [&](std::exception_ptr error) { done.set_value(error); });
    // The handler may already have run by now; the promise keeps its result until the future is
    // taken.
    auto future = done.get_future();
    EXPECT_EQ(future.wait_for(tarnwick::testing::patience()), std::future_status::ready);
    auto error = future.get();
    // The completion handler can run before its task has ended, so the progress and the doubles
    // are read after the task is over.
    extension->waitForTasks();
    EXPECT_EQ(progress->totalUnitCount(), 1);
    return {codeOf(error), progress->completedUnitCount()};
  }
};

}  // namespace

TEST(FileProviderActions, RefusedAndUnresolvedSelections) {
  ActionDrive drive;
  // An identifier that differs in letter case names no action: refused at once, on the
  // calling thread, before any item is looked up.
  bool called = false;
  std::string code;
  auto progress = drive.extension->performAction("app.tarnwick.link.Path", {"not-in-the-index"},
                                                 [&](std::exception_ptr error) {
                                                   called = true;
                                                   code = codeOf(error);
                                                 });
  EXPECT_TRUE(called);
  EXPECT_EQ(code, "NSCocoaErrorDomain 3328");
  // A refused action leaves its unit open, while the selection below, which is taken up and then
  // fails, completes it.
  EXPECT_EQ(progress->completedUnitCount(), 0);

  // Only the trash, the working set and unknown items: no such item, and no notice.
  auto outcome = drive.run("app.tarnwick.link.path",
                           {std::string(platform::trashContainerItemIdentifier),
                            std::string(platform::workingSetContainerItemIdentifier), "missing"});
  EXPECT_EQ(outcome.code, "-1005");
  EXPECT_EQ(outcome.completed, 1);
  EXPECT_TRUE(drive.notices->notices().empty());
  EXPECT_FALSE(drive.pasteboard->text());
}

TEST(FileProviderActions, CopyOneAndSeveralLinks) {
  ActionDrive drive;
  // The root and an item missing from the index: one link, for the root.
  auto outcome = drive.run("app.tarnwick.link.path",
                           {std::string(platform::rootContainerItemIdentifier), "missing"});
  EXPECT_EQ(outcome.code, "none");
  EXPECT_EQ(outcome.completed, 1);
  EXPECT_EQ(drive.pasteboard->text(), "/");
  // Asserted, not just expected, because the next lines index into the list.
  ASSERT_EQ(drive.notices->notices().size(), 1u);
  EXPECT_EQ(drive.notices->notices()[0].title, "Copied to the clipboard");
  EXPECT_EQ(drive.notices->notices()[0].body, "/");
  // One entry means that authorization was asked for once.
  EXPECT_EQ(drive.notices->authorizationOptions(), std::vector<unsigned>{4});

  // Three engine links, one a path twice: three lines, no line feed after the last.
  auto a = drive.idOf("docs/a.txt"), c = drive.idOf("c.pdf");
  outcome = drive.run("app.tarnwick.link.share", {a, c, a});
  EXPECT_EQ(outcome.code, "none");
  EXPECT_EQ(drive.pasteboard->text(),
            "https://links.example/docs/a.txt\nhttps://links.example/c.pdf\n"
            "https://links.example/docs/a.txt");
  // Notices pile up over both actions: index 0 is the one for the root, the last one is for the
  // three links.
  auto notice = drive.notices->notices().back();
  EXPECT_EQ(notice.title, "3 links copied to the clipboard");
  // A single link is shown in the notice's body; for several, the title gives the count and the
  // body stays unset.
  EXPECT_FALSE(notice.body);
  // 36 characters is the length of a UUID as text. The identifiers must differ, since a notice
  // reusing one would replace the earlier notice.
  EXPECT_EQ(drive.notices->notices()[0].identifier.size(), 36u);
  EXPECT_NE(drive.notices->notices()[0].identifier, notice.identifier);
}

// The links are gathered before anything is written. With a.txt answered and bad.txt refused, the
// first link is dropped too, instead of half a selection replacing what the user had copied.
TEST(FileProviderActions, AFailedLinkLeavesTheClipboardAlone) {
  ActionDrive drive;
  drive.pasteboard->preset("earlier");
  auto outcome = drive.run("app.tarnwick.link.expires1h",
                           {drive.idOf("a.txt"), drive.idOf("bad.txt"), drive.idOf("c.txt")});
  EXPECT_NE(outcome.code, "none");
  EXPECT_EQ(outcome.completed, 1);
  EXPECT_EQ(drive.pasteboard->text(), "earlier");
  // Presetting the text doesn't count as a write, so zero shows that the action didn't touch the
  // clipboard, not even to put the same text back.
  EXPECT_EQ(drive.pasteboard->writes(), 0);
  ASSERT_EQ(drive.notices->notices().size(), 1u);
  EXPECT_EQ(drive.notices->notices()[0].title, "Couldn't create the link");
  EXPECT_NE(drive.notices->notices()[0].body.value_or("").find("link refused for bad.txt"),
            std::string::npos);
  // The third link was never asked for.
  auto commands = drive.engine.commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "operations/publiclink"), 2);
}

TEST(FileProviderActions, WithoutNoticesTheClipboardIsStillWritten) {
  ActionDrive drive(/*noticesAllowed=*/false);
  // The index holds "x/y.txt"; the copied path gets a leading slash, in line with "/" for the
  // root.
  auto outcome = drive.run("app.tarnwick.link.path", {drive.idOf("x/y.txt")});
  EXPECT_EQ(outcome.code, "none");
  EXPECT_EQ(drive.pasteboard->text(), "/x/y.txt");
  EXPECT_TRUE(drive.notices->notices().empty());
}

TEST(FileProviderActions, OpenOnTheWebOpensAtMostTenPages) {
  ActionDrive drive;
  std::vector<std::string> items;
  for (int i = 0; i < 12; ++i) items.push_back(drive.idOf("f" + std::to_string(i) + ".txt"));
  // Of the twelve items f0 to f9 are opened; f10 and f11 are dropped without an error or a notice.
  auto outcome = drive.run("app.tarnwick.link.openWeb", items);
  EXPECT_EQ(outcome.code, "none");
  auto opened = drive.workspace->opened();
  ASSERT_EQ(opened.size(), 10u);
  EXPECT_EQ(opened[0], "https://www.dropbox.com/home/?preview=f0.txt");
  EXPECT_EQ(opened[9], "https://www.dropbox.com/home/?preview=f9.txt");
  EXPECT_TRUE(drive.notices->notices().empty());

  // The third fails: two pages stay open, the action fails with that error and says so.
  ActionDrive second;
  // The second drive's doubles have replaced the first's, which is harmless as the first action
  // has ended. Pages open one by one, so a.txt and b.txt are already open when bad.txt fails, and
  // d.txt isn't reached.
  outcome = second.run("app.tarnwick.link.openWeb", {second.idOf("a.txt"), second.idOf("b.txt"),
                                                     second.idOf("bad.txt"), second.idOf("d.txt")});
  EXPECT_NE(outcome.code, "none");
  EXPECT_EQ(second.workspace->opened().size(), 2u);
  ASSERT_EQ(second.notices->notices().size(), 1u);
  EXPECT_EQ(second.notices->notices()[0].title, "Couldn't create the link");
}

TEST(FileProviderActions, RefreshAsksTheApplicationWithTheConnectionsID) {
  ActionDrive drive;
  auto center = std::make_shared<platform::DistributedNotificationCenter>(containerDirectory());
  platform::DistributedNotificationCenter::setDefaultCenter(center);
  std::promise<void> heard;
  // Setting a promise twice throws, so a repeated delivery of the notification must not reach it.
  std::once_flag once;
  center->addObserver("app.tarnwick.refreshRequested",
                      [&] { std::call_once(once, [&] { heard.set_value(); }); });
  auto outcome = drive.run("app.tarnwick.refresh", {drive.idOf("some/folder/file.txt")});
  EXPECT_EQ(outcome.code, "none");
  // The request names the connection, not the selected file: the nested path leaves no trace in
  // it.
  EXPECT_EQ(sharedDefaults().string("refresh.request"), drive.id);
  EXPECT_EQ(heard.get_future().wait_for(tarnwick::testing::patience()), std::future_status::ready);
  EXPECT_TRUE(drive.notices->notices().empty());
  EXPECT_FALSE(drive.pasteboard->text());
  // ActionDrive's destructor doesn't cover this center, so the test removes it itself.
  platform::DistributedNotificationCenter::setDefaultCenter(nullptr);
}
