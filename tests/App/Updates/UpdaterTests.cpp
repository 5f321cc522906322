/*
 * Runs the updater against a local HTTPS server and records what a user would see of each outcome.
 * The fixture points the feed base at the server and builds updaters whose windows, opened pages
 * and stored settings stay within the test. A test typically sets a reply, starts a scheduled or a
 * user check through the controller, and calls finish before it looks at the results. Scheduled
 * finds should appear only in available, which feeds the banner, while the outcomes of user checks
 * should appear as windows.
 */
#include <gtest/gtest.h>

#include "App/Updates/Updater.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Support/TestEnvironment.h"
#include "TLSFeedServer.h"

namespace tarnwick {
namespace {

using platform::MainQueue;
using platform::UserDefaults;

// Builds a feed with a single release. The pointer leads into one static string that the next call
// overwrites, so the text has to be copied before another feed is asked for.
const char* feed(const char* version, const char* display) {
  static std::string text;
  text = std::string("<rss xmlns:sparkle=\"s\"><channel><item><title>Release</title>") +
         "<link>https://tarnwick.example/download</link><sparkle:version>" + version +
         "</sparkle:version><sparkle:shortVersionString>" + display +
         "</sparkle:shortVersionString></item></channel></rss>";
  return text.c_str();
}

// The update layer's windows, as a person would see them: what was shown, and a way to answer.
class RecordingWindows : public UpdateUserDriver {
 public:
  // The reply is kept and not called, so a test decides when the user answers, or whether at all.
  // A later find replaces it.
  void showUpdateFound(const UpdateItem& item, std::function<void(UpdateChoice)> reply) override {
    shown.push_back("update " + item.displayVersion);
    answer = std::move(reply);
  }
  void showUpToDate(const std::string& version) override {
    shown.push_back("up to date " + version);
  }
  void showError(const std::string& message) override { shown.push_back("error " + message); }

  std::vector<std::string> shown;
  // Empty until an update has been shown. Calling it before that would throw
  // std::bad_function_call.
  std::function<void(UpdateChoice)> answer;
};

// Holds what an updater needs for one test. Updaters are locals of the tests, so they are
// destroyed before these members, and the raw session pointer and the captured this stay valid for
// as long as they live.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MainQueue::shared().drain();  // this thread is the main thread
    // Set again before every test, because some tests here put another address into these
    // process-wide defaults.
    UserDefaults::standard()->set("apiBase", server.baseURL());
  }

  // Makes an updater for the given installed version, which also serves as the display version, so
  // messages such as "up to date 1.0" show the same number.
  std::unique_ptr<Updater> makeUpdater(std::string currentVersion = "1.0") {
    SoftwareUpdater::Configuration configuration;
    configuration.currentVersion = currentVersion;
    configuration.currentDisplayVersion = currentVersion;
    configuration.session = session.get();
    // Every updater gets its own UserDefaults object on the same file, so two updaters in one test
    // share settings only through that store.
    configuration.defaults = std::make_shared<UserDefaults>(folder.path() / "updates.json");
    // Pages are written down in place of being opened in a browser.
    configuration.openPage = [this](const std::string& page) { opened.push_back(page); };
    configuration.firstCheckDelay = 3600;  // no scheduled check during a test
    return std::make_unique<Updater>(windows, configuration);
  }

  // Lets a started check finish and its outcome reach the main queue.
  void finish(Updater& updater) {
    // The order matters: draining before the check has ended could leave its outcome in the queue,
    // unseen by the assertions that follow.
    updater.controller().waitForCheck();
    MainQueue::shared().drain();
  }

  testing::TLSFeedServer server;
  // Declared after the server because it is made from it.
  std::shared_ptr<platform::URLSession> session = server.session();
  testing::TemporaryDirectory folder;
  std::shared_ptr<RecordingWindows> windows = std::make_shared<RecordingWindows>();
  std::vector<std::string> opened;
};

TEST_F(UpdaterTest, FeedAddressFollowsTheBaseWithOneSlash) {
  auto updater = makeUpdater();
  for (std::string base : {"https://example.com/api", "https://example.com/api/"}) {
    // The base changes while the updater exists, so feedURL has to read the setting on each call
    // and not keep the address from construction.
    UserDefaults::standard()->set("apiBase", base);
    EXPECT_EQ(updater->feedURL(), "https://example.com/api/appcast.xml") << base;
  }
}

TEST_F(UpdaterTest, ScheduledFindIsAnnouncedQuietlyUntilTheUserLooks) {
  server.reply({200, feed("2.0", "2.0 (Winter)")});
  auto updater = makeUpdater();
  int changes = 0;
  updater->subscribe([&] { ++changes; });
  EXPECT_TRUE(updater->canCheck());  // the layer's value from the start

  updater->controller().checkForUpdatesInBackground();
  // Already false before the main queue has run, so a menu item bound to it can be disabled as
  // soon as the check starts.
  EXPECT_FALSE(updater->canCheck());
  finish(*updater);
  EXPECT_TRUE(updater->canCheck());
  EXPECT_EQ(updater->available(), "2.0 (Winter)");  // the display version exactly as given
  EXPECT_TRUE(windows->shown.empty());              // the banner, not a window
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/appcast.xml"});
  // Three changes are visible from here: canCheck falls, a version becomes available, and canCheck
  // rises again. Further notifications are allowed.
  EXPECT_GE(changes, 3);

  // A later scheduled announcement replaces the version.
  server.reply({200, feed("2.1", "2.1")});
  updater->controller().checkForUpdatesInBackground();
  finish(*updater);
  EXPECT_EQ(updater->available(), "2.1");

  // The banner's click: the user's own check shows the window, which clears the banner.
  updater->controller().checkForUpdates();
  finish(*updater);
  // A single entry, although two scheduled checks found releases before: neither of them opened a
  // window.
  EXPECT_EQ(windows->shown, std::vector<std::string>{"update 2.1"});
  EXPECT_EQ(updater->available(), std::nullopt);
  // The banner was cleared by showing the window, before this answer. The answer only decides
  // whether the page is opened.
  windows->answer(UpdateChoice::openPage);
  EXPECT_EQ(opened, std::vector<std::string>{"https://tarnwick.example/download"});
}

TEST_F(UpdaterTest, UserCheckNeverSetsTheBanner) {
  server.reply({200, feed("2.0", "2.0")});
  auto updater = makeUpdater();
  updater->controller().checkForUpdates();
  finish(*updater);
  EXPECT_EQ(updater->available(), std::nullopt);
  EXPECT_EQ(windows->shown, std::vector<std::string>{"update 2.0"});
  windows->answer(UpdateChoice::later);
  EXPECT_TRUE(opened.empty());

  // The notices themselves: a user-started find leaves an earlier scheduled one standing,
  // and the end of a session clears it even when nobody looked.
  UpdateItem item{"3.0", "3.0", "", std::nullopt};
  // The notices are called directly, without a check, to test how they change available by
  // themselves.
  updater->willShowUpdate(false, item, {false});
  updater->willShowUpdate(true, UpdateItem{"4.0", "4.0", "", std::nullopt}, {true});
  // The higher 4.0 does not replace 3.0, because it belongs to a check the user started and is
  // shown in a window.
  EXPECT_EQ(updater->available(), "3.0");
  updater->sessionWillFinish();
  EXPECT_EQ(updater->available(), std::nullopt);
  EXPECT_TRUE(updater->allowsGentleReminders());
}

TEST_F(UpdaterTest, OutcomesOfAUserCheckAreShownAndOfAScheduledOneOnlyLogged) {
  struct Case {
    testing::TLSFeedServer::Reply reply;
    std::string shown;
  };
  // The number shown is the installed version and not the one in the feed: a feed offering 0.9 to
  // version 1.0 still gives "up to date 1.0".
  for (const auto& [reply, shown] : std::vector<Case>{
           {{200, feed("1.0", "1.0")}, "up to date 1.0"},
           {{200, feed("0.9", "0.9")}, "up to date 1.0"},
           {{404, "missing"}, "error The update feed answered with status 404."},
           {{200, "<html>captive portal</html>"}, "error The update feed is not a release feed."},
       }) {
    server.reply(reply);
    auto updater = makeUpdater();
    updater->controller().checkForUpdatesInBackground();
    finish(*updater);
    // The scheduled check runs first, so an empty list here proves it silent before the user's
    // check adds its one entry.
    EXPECT_TRUE(windows->shown.empty()) << shown;
    updater->controller().checkForUpdates();
    finish(*updater);
    EXPECT_EQ(windows->shown, std::vector<std::string>{shown});
    EXPECT_EQ(updater->available(), std::nullopt);
    EXPECT_TRUE(updater->canCheck());
    // The recording is shared by all cases and would otherwise carry this entry into the next one.
    windows->shown.clear();
  }
}

TEST_F(UpdaterTest, UserCheckDuringAScheduledOneIsAnsweredWhenItEnds) {
  struct Case {
    testing::TLSFeedServer::Reply reply;
    std::string shown;
  };
  for (const auto& [reply, shown] : std::vector<Case>{
           {{200, feed("2.0", "2.0")}, "update 2.0"},
           {{200, feed("1.0", "1.0")}, "up to date 1.0"},
           {{404, "missing"}, "error The update feed answered with status 404."},
       }) {
    server.reply(reply);
    // The server keeps counting across cases, so each case measures from its own start: the second
    // begins at 1 and expects 2.
    auto requests = server.targets().size();
    auto updater = makeUpdater();
    updater->controller().checkForUpdatesInBackground();
    // The overlap is the point of the test, so it stops here unless the scheduled check is still
    // running.
    ASSERT_FALSE(updater->canCheck());
    updater->controller().checkForUpdates();  // the menu's click while it runs
    // One wait is enough, because the user's check joined the running one and started no request
    // of its own.
    finish(*updater);
    EXPECT_EQ(windows->shown, std::vector<std::string>{shown});
    EXPECT_EQ(updater->available(), std::nullopt) << "a window, not the banner";
    EXPECT_EQ(server.targets().size(), requests + 1) << "one request answers both";
    EXPECT_TRUE(updater->canCheck());
    windows->shown.clear();
  }
}

TEST_F(UpdaterTest, FeedIsReadOnlyOverVerifiedHTTPS) {
  server.reply({200, feed("2.0", "2.0")});
  // A plain-text address is refused before anything is sent.
  UserDefaults::standard()->set("apiBase", "http://updates.tarnwick.test");
  auto updater = makeUpdater();
  updater->controller().checkForUpdates();
  finish(*updater);
  EXPECT_EQ(windows->shown,
            std::vector<std::string>{
                "error The update feed address http://updates.tarnwick.test/appcast.xml "
                "is not an HTTPS address."});
  EXPECT_TRUE(server.targets().empty());

  // A server whose certificate the session does not trust is not believed.
  windows->shown.clear();
  // Back to the test server, so that the session's missing authority is the only obstacle left.
  UserDefaults::standard()->set("apiBase", server.baseURL());
  auto untrusting = server.sessionWithoutItsAuthority();
  // Written out here because makeUpdater uses the fixture's session. No openPage is set, since no
  // found update is answered in this part.
  SoftwareUpdater::Configuration configuration;
  configuration.currentVersion = "1.0";
  configuration.session = untrusting.get();
  configuration.defaults = std::make_shared<UserDefaults>(folder.path() / "other.json");
  configuration.firstCheckDelay = 3600;
  Updater other(windows, configuration);
  other.controller().checkForUpdates();
  finish(other);
  // The size is asserted first because the next line reads the first entry. Only the start of the
  // message is compared, so its wording may vary.
  ASSERT_EQ(windows->shown.size(), 1u);
  EXPECT_TRUE(windows->shown[0].starts_with("error ")) << windows->shown[0];
  EXPECT_EQ(other.available(), std::nullopt);
}

TEST_F(UpdaterTest, AutomaticChecksSwitchIsKeptByTheLayer) {
  auto updater = makeUpdater();
  // With nothing stored yet, automatic checks are on.
  EXPECT_TRUE(updater->controller().automaticallyChecksForUpdates());
  updater->controller().setAutomaticallyChecksForUpdates(false);
  EXPECT_FALSE(updater->controller().automaticallyChecksForUpdates());
  // A second updater reads the switch through its own settings object, so the value must have
  // reached the shared store and not just the first updater.
  auto again = makeUpdater();
  EXPECT_FALSE(again->controller().automaticallyChecksForUpdates());
}

}  // namespace
}  // namespace tarnwick
