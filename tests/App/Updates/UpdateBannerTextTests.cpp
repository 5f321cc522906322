// The update banner speaks the language chosen for the application, whatever the system's.
#include <gtest/gtest.h>

#include "App/Updates/UpdateBanner.h"
#include "App/Updates/Updater.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Shared/SharedContainer.h"
#include "Support/QtTestSupport.h"
#include "Support/TestEnvironment.h"
#include "TLSFeedServer.h"

namespace tarnwick {
namespace {

using platform::MainQueue;
using platform::UserDefaults;

// Takes every window request and does nothing with it. The reply of a found update is dropped
// uncalled, so what the test sees can come from the banner alone.
class NoWindows : public UpdateUserDriver {
 public:
  void showUpdateFound(const UpdateItem&, std::function<void(UpdateChoice)>) override {}
  void showUpToDate(const std::string&) override {}
  void showError(const std::string&) override {}
};

TEST(UpdateBannerText, FollowsTheLanguageChosenForTheApplication) {
  testing::qtApplication();
  MainQueue::shared().drain();  // this thread is the main thread
  testing::TLSFeedServer server;
  server.reply({200,
                "<rss xmlns:sparkle=\"s\"><channel><item><title>Release</title>"
                "<link>https://tarnwick.example/download</link><sparkle:version>2.0"
                "</sparkle:version><sparkle:shortVersionString>2.0</sparkle:shortVersionString>"
                "</item></channel></rss>"});
  // The feed address is built from this base, so it has to point at the test server before the
  // check starts. The standard defaults are shared by the whole process, hence the removal at the
  // end.
  UserDefaults::standard()->set("apiBase", server.baseURL());
  testing::TemporaryDirectory folder;
  auto session = server.session();
  SoftwareUpdater::Configuration configuration;
  configuration.currentVersion = "1.0";
  configuration.currentDisplayVersion = "1.0";
  configuration.session = session.get();
  configuration.defaults = std::make_shared<UserDefaults>(folder.path() / "updates.json");
  configuration.openPage = [](const std::string&) {};
  configuration.firstCheckDelay = 3600;  // no scheduled check during the test
  Updater updater(std::make_shared<NoWindows>(), configuration);
  // The banner is built before German is chosen, so a text fixed at construction would fail the
  // test.
  UpdateBanner banner(updater, [] {});

  updater.controller().checkForUpdatesInBackground();
  updater.controller().waitForCheck();
  // Chosen after the check has ended but before the queue is drained, so the find is announced
  // with German already in force.
  sharedDefaults().set("language", "de");
  MainQueue::shared().drain();
  // Stops here when no update arrived, since the banner's text would then say nothing about
  // language.
  ASSERT_EQ(updater.available(), "2.0");
  EXPECT_EQ(banner.text().toStdString(), "Tarnwick 2.0 ist verfügbar");
  sharedDefaults().remove("language");
  UserDefaults::standard()->remove("apiBase");
}

}  // namespace
}  // namespace tarnwick
