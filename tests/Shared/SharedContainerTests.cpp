#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Shared/SharedContainer.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using tarnwick::platform::Bundle;
using tarnwick::testing::ScopedEnvironment;
using tarnwick::testing::TemporaryDirectory;

namespace {

// Installs a main bundle with the given information keys for one test.
class MainBundle {
 public:
  explicit MainBundle(JSON info) {
    Bundle::setMain(
        std::make_shared<Bundle>(Bundle::applicationIdentifier, temp_.path(), std::move(info)));
  }
  ~MainBundle() { Bundle::setMain(nullptr); }

 private:
  TemporaryDirectory temp_;
};

}  // namespace

TEST(SharedContainer, FallbackFolderIsStableAndPrivate) {
  TemporaryDirectory temp;
  ScopedEnvironment noOverride("TARNWICK_CONTAINER", "");
  ScopedEnvironment data("XDG_DATA_HOME", temp.path().string());
  auto first = containerDirectory();
  EXPECT_EQ(first, temp.path() / "Tarnwick");
  auto created = std::filesystem::last_write_time(first);
  EXPECT_EQ(containerDirectory(), first);
  EXPECT_EQ(std::filesystem::last_write_time(first), created);
  auto logs = containerSubdirectory("Logs");
  EXPECT_EQ(logs, first / "Logs");
  struct stat info {};
  ASSERT_EQ(stat(logs.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(first), {}), 1);
}

TEST(SharedContainer, OverrideNamesTheContainer) {
  TemporaryDirectory temp;
  ScopedEnvironment override("TARNWICK_CONTAINER", (temp.path() / "c").string());
  EXPECT_EQ(containerDirectory(), temp.path() / "c");
  EXPECT_TRUE(std::filesystem::is_directory(containerSubdirectory("Index")));
}

TEST(SharedContainer, AppGroupIdentifierNeedsAStringKey) {
  {
    MainBundle bundle(JSON{{"TarnwickAppGroup", 42}});
    EXPECT_EQ(appGroupIdentifier(), "QK7WT2RZ5M.app.tarnwick");
  }
  {
    MainBundle bundle(JSON{{"TarnwickAppGroup", "TEAM.example.group"}});
    EXPECT_EQ(appGroupIdentifier(), "TEAM.example.group");
  }
  EXPECT_EQ(appGroupIdentifier(), "QK7WT2RZ5M.app.tarnwick");
}

TEST(SharedContainer, SharedDefaultsIsTheAppGroupSuite) {
  EXPECT_EQ(sharedDefaults().file().filename(), "QK7WT2RZ5M.app.tarnwick.json");
  EXPECT_EQ(&sharedDefaults(), &sharedDefaults());
  // Another process opening the same suite sees what this one wrote.
  sharedDefaults().set("refresh.request", "tk0123456789");
  EXPECT_EQ(platform::UserDefaults(sharedDefaults().file()).string("refresh.request"),
            "tk0123456789");
  sharedDefaults().remove("refresh.request");
}

TEST(SharedContainer, BandwidthLimit) {
  struct Case {
    std::optional<JSON> up, down;
    const char* expected;
  } cases[] = {
      {std::nullopt, std::nullopt, "off"},
      {0, 0, "off"},
      {-5, -1, "off"},
      {256, 0, "256Ki:off"},
      {0, 1024, "off:1024Ki"},
      {512, 2048, "512Ki:2048Ki"},
      {-3, 1, "off:1Ki"},
      {1, std::nullopt, "1Ki:off"},
  };
  auto& defaults = sharedDefaults();
  for (const auto& c : cases) {
    if (c.up)
      defaults.set("bandwidth.upload", *c.up);
    else
      defaults.remove("bandwidth.upload");
    if (c.down)
      defaults.set("bandwidth.download", *c.down);
    else
      defaults.remove("bandwidth.download");
    EXPECT_EQ(bandwidthLimit(), c.expected);
  }
  defaults.remove("bandwidth.upload");
  defaults.remove("bandwidth.download");
}

TEST(SharedContainer, SwitchesReadOnlyBooleans) {
  auto& defaults = sharedDefaults();
  defaults.remove("s3.events");
  defaults.remove("search.wholeDrives");
  EXPECT_FALSE(s3EventsEnabled());
  EXPECT_TRUE(searchWholeDrives());
  defaults.set("s3.events", "true");
  defaults.set("search.wholeDrives", "false");
  EXPECT_FALSE(s3EventsEnabled());
  EXPECT_TRUE(searchWholeDrives());
  defaults.set("s3.events", 1);
  defaults.set("search.wholeDrives", 0);
  EXPECT_FALSE(s3EventsEnabled());
  EXPECT_TRUE(searchWholeDrives());
  defaults.set("s3.events", true);
  defaults.set("search.wholeDrives", false);
  EXPECT_TRUE(s3EventsEnabled());
  EXPECT_FALSE(searchWholeDrives());
  defaults.remove("s3.events");
  defaults.remove("search.wholeDrives");
}

TEST(SharedContainer, WebAddresses) {
  auto standard = platform::UserDefaults::standard();
  standard->remove("apiBase");
  EXPECT_EQ(apiBaseURL().string(), "https://tarnwick.app");
  EXPECT_EQ(websiteURL("/help").string(), "https://tarnwick.app/help");
  EXPECT_EQ(websiteURL("/help/google-drive").string(), "https://tarnwick.app/help/google-drive");
  {
    MainBundle bundle(JSON{{"TarnwickAPIBase", "https://api.example.com"},
                           {"TarnwickWebsite", "https://www.example.org"}});
    EXPECT_EQ(apiBaseURL().string(), "https://api.example.com");
    standard->set("apiBase", "");  // not an address: the next source serves
    EXPECT_EQ(apiBaseURL().string(), "https://api.example.com");
    standard->set("apiBase", "https://staging.example.com");
    EXPECT_EQ(apiBaseURL().string(), "https://staging.example.com");
    // The site pages never follow the service overrides.
    EXPECT_EQ(websiteURL("/privacy").string(), "https://www.example.org/privacy");
  }
  {
    MainBundle bundle(JSON{{"TarnwickAPIBase", 7}});
    standard->remove("apiBase");
    EXPECT_EQ(apiBaseURL().string(), "https://tarnwick.app");
  }
}
