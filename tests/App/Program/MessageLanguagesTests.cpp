// The messages that reach a window from below it, in German and Japanese: a transfer's status
// line, the Sync folder's refusals, the drive registry's and the network's errors, the update
// feed's, the titles of services with words in them, the tray's summary, the clipboard's
// failure and the notice of connections missing from the Sync folder. None of them may be the
// English text under a translated window, and each must read otherwise than in English.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "App/Model/CloudSync.h"
#include "App/Setup/ConnectionSetup.h"
#include "App/Setup/Preset.h"
#include "App/SetupScreens/GuideProgress.h"
#include "App/Transfers/TransfersViewModel.h"
#include "App/Tray/MenuBarViewModel.h"
#include "App/Updates/UpdateFeed.h"
#include "Platform/CloudSync/FolderCloudDatabase.h"
#include "Platform/Desktop/Pasteboard.h"
#include "Platform/FileProvider/FileProviderContainerService.h"
#include "Platform/FileProvider/FileProviderError.h"
#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/URLSession.h"
#include "Shared/Localization.h"
#include "Shared/SharedContainer.h"
#include "Support/LanguageChecks.h"
#include "Support/StubHTTPServer.h"
#include "Support/TestEnvironment.h"

namespace tarnwick {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// One text as a window shows it, and what showed it.
struct Shown {
  std::string what;
  std::string text;
};

std::string thrownBy(const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "(nothing thrown)";
}

std::map<std::string, BackendInfo> engineCatalogue() {
  auto text = platform::readFile(fs::path(TARNWICK_SOURCE_DIR) /
                                 "tests/App/Setup/data/config-providers-rclone-1.60.1.json");
  std::map<std::string, BackendInfo> backends;
  auto json = platform::parseJSON(text.value_or("{}")).value_or(JSON::object());
  for (auto item : json.value("providers", JSON::array())) {
    // Later engines offer these two providers too.
    if (item.value("Name", "") == "s3")
      for (auto& option : item["Options"])
        if (option.value("Name", "") == "provider")
          for (const char* value : {"GCS", "Backblaze"})
            option["Examples"].push_back({{"Value", value}, {"Help", value}});
    BackendInfo backend(item);
    backends.emplace(backend.name, backend);
  }
  return backends;
}

class NoConnections : public SetupModel {
 public:
  std::shared_ptr<RcloneDaemon> daemon() override { return nullptr; }
  std::vector<Connection> connections() const override { return {}; }
  std::optional<platform::URL> signInURL() const override { return std::nullopt; }
  void clearSignInURL() override {}
  void clearSignInExpired(const std::string&) override {}
  void addConnection(const Connection&) override {}
  void refreshStates() override {}
  void refreshDrive(const Connection&) override {}
};

class MessageLanguages : public ::testing::TestWithParam<const char*> {
 protected:
  static void SetUpTestSuite() {
    // A Sync folder set up once (its key takes a while to make), for the wrong passphrase.
    syncFolder = new TemporaryDirectory;
    platform::FolderCloudDatabase::setUp(syncFolder->path(), "correct horse battery",
                                         syncFolder->path() / "key");
  }
  static void TearDownTestSuite() {
    delete syncFolder;
    syncFolder = nullptr;
  }
  void SetUp() override { useSourceTables(); }
  void TearDown() override {
    sharedDefaults().remove("language");
    platform::Bundle::setMain(nullptr);
  }

  // Every message, in the language chosen now.
  std::vector<Shown> messages() {
    std::vector<Shown> shown;
    auto add = [&](std::string what, std::string text) {
      shown.push_back({std::move(what), std::move(text)});
    };

    // 1. The transfers window's rows.
    platform::TestClock clock;
    Transfer transfer;
    transfer.id = "t1";
    transfer.name = "report.pdf";
    transfer.connection = "Büro";
    transfer.total = 10'000'000;
    transfer.bytes = 5'000'000;
    transfer.speed = 1'500'000;
    transfer.started = clock.now();
    transfer.moved = clock.now();
    add("running transfer", transferStatusText(transfer, clock));
    transfer.state = Transfer::State::failed;
    add("failed transfer", transferStatusText(transfer, clock));
    transfer.state = Transfer::State::cancelled;
    add("cancelled transfer", transferStatusText(transfer, clock));

    // 2. The Sync folder's refusals.
    TemporaryDirectory here;
    auto setUp = [&](const fs::path& folder, const std::string& passphrase) {
      return thrownBy(
          [&] { platform::FolderCloudDatabase::setUp(folder, passphrase, here.path() / "key"); });
    };
    add("no passphrase", setUp(here.path(), ""));
    add("no folder", setUp(here.path() / "gone", "long enough passphrase"));
    add("short passphrase", setUp(here.path(), "short"));
    add("wrong passphrase", setUp(syncFolder->path(), "another long passphrase"));
    fs::create_directories(here.path() / "damaged");
    writeTextFile(here.path() / "damaged" / platform::FolderCloudDatabase::storeFileName, "{");
    add("unreadable store", setUp(here.path() / "damaged", "long enough passphrase"));

    // 3. The drive registry's errors and the descriptions of the drives' error codes.
    platform::FileProviderContainerService registry(here.path() / "container", nullptr);
    fs::create_directories(here.path() / "container/FileProvider");
    writeTextFile(here.path() / "container/FileProvider/domains.json", "{\"domains\": 3}");
    add("damaged list", thrownBy([&] { registry.domains(); }));
    add("unusable identifier", thrownBy([&] { registry.domainDirectory("../x"); }));
    using Code = platform::FileProviderError::Code;
    for (auto code : {Code::notAuthenticated, Code::filenameCollision, Code::syncAnchorExpired,
                      Code::serverUnreachable, Code::noSuchItem, Code::directoryNotEmpty,
                      Code::providerNotFound, Code::excludedFromSync})
      add("error " + std::to_string(code), platform::FileProviderError(code).description());
    for (int code : {512, 3072, 3328, 4})
      add("general error " + std::to_string(code),
          platform::FileProviderError::cocoa(code).description());

    // 4. The network's errors, as the update check meets them, and the feed's.
    platform::URLSession session;
    int refusedPort;
    {
      StubHTTPServer closed(
          [](const StubHTTPServer::Request&) { return StubHTTPServer::Response{}; });
      refusedPort = closed.port();
    }
    auto sent = [&](platform::URLRequest request) {
      request.timeout = std::chrono::duration<double>(patience()).count();
      return thrownBy([&] { session.send(request); });
    };
    add("refused", sent({"http://127.0.0.1:" + std::to_string(refusedPort) + "/appcast.xml"}));
    StubHTTPServer server([](const StubHTTPServer::Request& request) {
      StubHTTPServer::Response response{200, {}, std::string(5000, 'x')};
      response.dropConnection = request.target == "/dropped";
      return response;
    });
    add("dropped", sent({server.url("/dropped")}));
    platform::URLRequest large{server.url("/large")};
    large.maximumBodySize = 1000;
    add("too large", sent(large));
    add("unsupported", sent({"ftp://127.0.0.1:" + std::to_string(refusedPort) + "/"}));
    add("not XML", thrownBy([] { parseUpdateFeed("<rss"); }));
    add("not a feed", thrownBy([] { parseUpdateFeed("<html><body>portal</body></html>"); }));

    // 5. Services whose titles have words: the picker, the form's heading, the guide and the
    // name a new drive gets.
    auto catalogue = engineCatalogue();
    auto presets = Preset::all(catalogue);
    for (const char* id : {"s3-Other", "s3-Storj", "s3-GCS", "s3-Backblaze", "rclone-http"}) {
      auto found = std::find_if(presets.begin(), presets.end(),
                                [&](const Preset& preset) { return preset.id == id; });
      if (found == presets.end()) {
        ADD_FAILURE() << "no preset " << id;
        continue;
      }
      add(std::string(id) + " title", found->title);
      add(std::string(id) + " guide", GuideProgress::title(found->title));
      auto setup = ConnectionSetup::create(*found, catalogue.at(found->backend),
                                           std::make_shared<NoConnections>());
      add(std::string(id) + " drive name", setup->name());
    }

    // 6. The tray's summary.
    std::vector<Connection> connections;
    std::map<std::string, DriveState> states;
    for (int index = 1; index <= 3; ++index) {
      Connection connection;
      connection.id = "tk000000000" + std::to_string(index);
      connection.displayName = "Drive " + std::to_string(index);
      connections.push_back(connection);
      states[connection.id] = DriveState::problem("Gone");
    }
    add("three need attention", statusSummary(connections, states, true)->text);
    states["tk0000000001"] = DriveState::ready();
    states["tk0000000002"] = DriveState::ready();
    add("one needs attention", statusSummary(connections, states, true)->text);

    // 7. The clipboard, without a desktop session and with a tool that fails.
    {
      ScopedEnvironment noWayland("WAYLAND_DISPLAY", "");
      ScopedEnvironment noX("DISPLAY", "");
      add("no clipboard", thrownBy([] { platform::ClipboardToolPasteboard().setString("link"); }));
    }
    {
      auto tools = here.path() / "bin";
      fs::create_directories(tools);
      writeTextFile(tools / "xclip", "#!/bin/sh\nexit 3\n");
      fs::permissions(tools / "xclip", fs::perms::owner_all);
      ScopedEnvironment path("PATH", tools.string());
      ScopedEnvironment noWayland("WAYLAND_DISPLAY", "");
      ScopedEnvironment x("DISPLAY", ":98");
      add("failing clipboard tool",
          thrownBy([] { platform::ClipboardToolPasteboard().setString("link"); }));
    }

    // 8. Connections missing from the Sync folder: one, and several.
    add("one held back", CloudSync::heldBackText(1));
    add("three held back", CloudSync::heldBackText(3));
    return shown;
  }

  static TemporaryDirectory* syncFolder;
};

TemporaryDirectory* MessageLanguages::syncFolder = nullptr;

TEST_P(MessageLanguages, NoMessageIsLeftInEnglish) {
  const std::string language = GetParam();
  sharedDefaults().set("language", "en");
  auto english = messages();
  sharedDefaults().set("language", language);
  auto shown = messages();
  ASSERT_EQ(shown.size(), english.size());
  std::vector<std::string> texts;
  for (size_t index = 0; index < shown.size(); ++index) {
    SCOPED_TRACE(shown[index].what);
    EXPECT_EQ(shown[index].what, english[index].what);
    EXPECT_NE(shown[index].text, english[index].text);
    EXPECT_EQ(shown[index].text.find("(nothing thrown)"), std::string::npos);
    texts.push_back(shown[index].text);
  }
  EXPECT_EQ(englishTexts(texts, languageTable(language)), std::vector<std::string>{});
}

class EnglishMessages : public MessageLanguages {};

// In English the singular and the plural read as such, and a cancel reads as one.
TEST_F(EnglishMessages, CountsAndStates) {
  sharedDefaults().set("language", "en");
  auto shown = messages();
  std::map<std::string, std::string> by;
  for (const auto& each : shown) by[each.what] = each.text;
  EXPECT_EQ(by["one needs attention"], "1 drive needs attention");
  EXPECT_EQ(by["three need attention"], "3 drives need attention");
  EXPECT_EQ(by["one held back"].rfind("1 connection is no longer", 0), 0u);
  EXPECT_EQ(by["three held back"].rfind("3 connections are no longer", 0), 0u);
  EXPECT_EQ(by["short passphrase"],
            "Choose a passphrase of at least 12 characters for a new Sync folder.");
  EXPECT_EQ(by["cancelled transfer"], "Büro · Cancelled");
  EXPECT_EQ(by["failed transfer"], "Büro · Failed");
  EXPECT_EQ(by["s3-Other drive name"], "Other S3-Compatible Storage");
}

INSTANTIATE_TEST_SUITE_P(Languages, MessageLanguages, ::testing::Values("de", "ja"),
                         [](const auto& info) { return languageTestName(info.param); });

}  // namespace
}  // namespace tarnwick
