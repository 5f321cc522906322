// The detail pane's view model over the real application model, without a toolkit.

#include <gtest/gtest.h>

#include "App/MainWindow/ConnectionDetailModel.h"
#include "App/MainWindow/MainWindowTestSupport.h"
#include "App/Setup/ConnectionSetup.h"

namespace tarnwick {
namespace {

using namespace testing;
using Primary = ConnectionDetailModel::Primary;
using NoticeKind = ConnectionDetailModel::NoticeKind;
using StorageKind = ConnectionDetailModel::Storage::Kind;

class DetailModelTest : public ScreenTest {
 protected:
  std::unique_ptr<ConnectionDetailModel> detailFor(AppModel& model, const Connection& connection) {
    return std::make_unique<ConnectionDetailModel>(model, connection, recorded.actions());
  }

  Connection work = makeConnection("tk0000000001", "Work");
  Connection archive = makeConnection("tk0000000002", "Archive", false);
  // Expired sign-ins are only known for connections that sign in through the browser.
  Connection drive =
      makeConnection("tk0000000003", "Team Drive", true, 1'700'000'000, "webdav-https", "webdav");
};

TEST_F(DetailModelTest, PrimaryButtonAndNoticeFollowTheDriveState) {
  struct Case {
    const char* label;
    bool mounted;
    std::optional<DriveState> state;
    Primary primary;
    std::string title;
    std::optional<NoticeKind> notice;
  };
  auto engine = scriptedEngine();
  for (const auto& c : std::vector<Case>{
           {"no state yet", true, std::nullopt, Primary::openInFinder, "Open in File Manager",
            std::nullopt},
           {"no state, disconnected", false, std::nullopt, Primary::connect, "Connect",
            std::nullopt},
           {"ready", true, DriveState::ready(), Primary::openInFinder, "Open in File Manager",
            std::nullopt},
           {"turned off", true, DriveState::disabled(), Primary::browseFiles, "Browse Files",
            NoticeKind::turnedOff},
           {"sign-in expired", true, DriveState::signInNeeded(), Primary::signInAgain,
            "Sign In Again", NoticeKind::signInNeeded},
           {"problem", true, DriveState::problem("Not registered with the file manager"),
            Primary::openInFinder, "Open in File Manager", NoticeKind::problem},
           {"disconnected", false, DriveState::unmounted(), Primary::connect, "Connect",
            std::nullopt},
           // A drive taken out is offered back whatever state was last seen.
           {"disconnected, expired", false, DriveState::signInNeeded(), Primary::connect, "Connect",
            NoticeKind::signInNeeded},
       }) {
    SCOPED_TRACE(c.label);
    auto connection = work;
    connection.mounted = c.mounted;
    auto model = modelWith(*engine, {connection});
    if (c.state) {
      // The model's states are its own to set: the registry and the sign-in marks make them.
      std::vector<platform::FileProviderDomain> domains;
      if (c.state->kind != DriveState::Case::problem) domains.push_back(registered(work.id));
      if (c.state->kind == DriveState::Case::disabled) domains.back().userEnabled = false;
      std::set<std::string> expired;
      if (c.state->kind == DriveState::Case::signInNeeded) expired.insert(work.id);
      setStates(*model, domains, expired);
      ASSERT_EQ(model->states().at(work.id).kind, c.state->kind);
    }
    auto detail = detailFor(*model, connection);
    auto button = detail->primaryButton();
    EXPECT_EQ(button.kind, c.primary);
    EXPECT_EQ(button.title, c.title);
    EXPECT_EQ(detail->showsDisconnect(), c.mounted);
    auto notice = detail->notice();
    EXPECT_EQ(notice.has_value(), c.notice.has_value());
    if (notice && c.notice) EXPECT_EQ(notice->kind, *c.notice);
    settle();
  }
}

TEST_F(DetailModelTest, NoticesSayWhatToDoAndTheirButtonsDoIt) {
  auto engine = scriptedEngine();
  auto model = modelWith(*engine, {work, drive});
  setStates(*model, {registered(work.id), registered(drive.id)}, {drive.id});
  registry->setUserEnabled(work.id, false);
  onWorker([&] { model->refreshStates(); });

  auto off = detailFor(*model, work);
  auto notice = off->notice().value();
  EXPECT_EQ(notice.title, "Tarnwick's drives are off");
  EXPECT_EQ(notice.tint, NamedColor::orange);
  EXPECT_EQ(notice.button, "Show Me How");
  off->performNoticeButton();
  EXPECT_TRUE(model->showingAllowSheet());
  // The primary button offers the file browser instead of the file manager.
  off->performPrimary();
  ASSERT_EQ(recorded.opened.size(), 1u);
  EXPECT_EQ(recorded.opened[0].first, "browser");

  auto expired = detailFor(*model, drive);
  notice = expired->notice().value();
  EXPECT_EQ(notice.title, "Sign in to Team Drive again");
  EXPECT_EQ(notice.text,
            "Tarnwick can't reach these files until you sign in. Nothing has been removed.");
  EXPECT_EQ(notice.button, "Sign In Again");

  // A drive that can't be shown gets a problem with the reason as its message.
  registry->setUserEnabled(work.id, true);
  onWorker([&] { model->revealInFinder(work); });
  auto failed = detailFor(*model, work);
  ASSERT_TRUE(failed->notice());
  EXPECT_EQ(failed->notice()->kind, NoticeKind::problem);
  EXPECT_EQ(failed->notice()->tint, NamedColor::red);
  EXPECT_EQ(failed->notice()->title, model->states().at(work.id).message);
  EXPECT_TRUE(failed->notice()->button.empty());
}

// Signing in again starts from an expired connection, through either of its two buttons, and
// the main window is then asked for the sign-in sheet.
TEST_F(DetailModelTest, SignInAgainFromAnExpiredConnection) {
  auto engine = scriptedEngine();
  auto model = modelWith(*engine, {drive});
  model->setOnboardingComplete(true);
  setStates(*model, {registered(drive.id)}, {drive.id});
  MainWindowModel window(*model, recorded.actions());
  auto detail = detailFor(*model, drive);
  ASSERT_EQ(detail->primaryButton().kind, Primary::signInAgain);

  for (bool fromNotice : {false, true}) {
    if (fromNotice)
      detail->performNoticeButton();
    else
      detail->performPrimary();
    auto setup = model->signInSetup();
    ASSERT_TRUE(setup);
    EXPECT_EQ(setup->existing(), drive);
    EXPECT_EQ(window.sheetToShow({}), (MainWindowModel::SheetRequest{
                                          MainWindowModel::SheetKind::signInAgain, setup.get()}));
    onWorker([&] { setup->waitForSteps(); });
  }
  EXPECT_TRUE(model->signInExpired().empty());
}

TEST_F(DetailModelTest, StorageTexts) {
  struct Case {
    const char* label;
    StubHTTPServer::Response reply;
    StorageKind kind;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {"used of total", ScriptedEngine::reply({{"used", 1'500'000}, {"total", 2'000'000'000}}),
            StorageKind::usedOfTotal, "1.5 MB of 2 GB"},
           {"used only", ScriptedEngine::reply({{"used", 532}}), StorageKind::used,
            "532 bytes used"},
           {"total of 0", ScriptedEngine::reply({{"used", 2'000}, {"total", 0}}), StorageKind::used,
            "2 KB used"},
           {"no used figure", ScriptedEngine::reply({{"total", 5'000}}), StorageKind::notReported,
            "Not reported by this service"},
           {"used not a number", ScriptedEngine::reply({{"used", "lots"}}),
            StorageKind::notReported, "Not reported by this service"},
           {"engine error", ScriptedEngine::reply({{"error", "directory not found"}}, 500),
            StorageKind::notReported, "Not reported by this service"},
       }) {
    SCOPED_TRACE(c.label);
    auto engine = scriptedEngine({{"operations/about", c.reply}});
    auto model = modelWith(*engine, {work});
    auto detail = detailFor(*model, work);
    EXPECT_EQ(detail->storage().kind, StorageKind::loading);
    detail->appear();
    EXPECT_EQ(detail->storage().kind, StorageKind::loading);  // the spinner while it asks
    settle();
    auto storage = detail->storage();
    EXPECT_EQ(storage.kind, c.kind);
    EXPECT_EQ(storage.text, c.text);
    EXPECT_EQ(detail->usageError().has_value(), c.kind == StorageKind::notReported);
    if (c.kind == StorageKind::usedOfTotal) {
      EXPECT_EQ(storage.used, 1'500'000);
      EXPECT_EQ(storage.total, 2'000'000'000);
    }
  }
}

TEST_F(DetailModelTest, StorageIsReadOncePerAppearanceForTheRootWithoutOuterSlashes) {
  auto engine = scriptedEngine({{"operations/about", ScriptedEngine::reply({{"used", 1}})}});
  auto bucket = work;
  bucket.rootPath = "/photos/2024/";
  auto model = modelWith(*engine, {bucket});
  auto detail = detailFor(*model, bucket);
  auto asked = [&] {
    std::vector<std::string> fs;
    for (const auto& request : engine->requests())
      if (request.target == "/operations/about")
        fs.push_back(platform::parseJSON(request.body).value()["fs"]);
    return fs;
  };
  detail->appear();
  settle();
  EXPECT_EQ(asked(), std::vector<std::string>{"tk0000000001:photos/2024"});
  EXPECT_EQ(detail->folderText(), "/photos/2024/");  // shown as stored

  // A rename, a refresh or a change of state doesn't ask again; the next appearance does.
  auto renamed = bucket;
  renamed.displayName = "Pictures";
  detail->setConnection(renamed);
  detail->refreshFromServer();
  setStates(*model, {registered(work.id)});
  settle();
  EXPECT_EQ(asked().size(), 1u);
  detail->disappear();
  detail->appear();
  settle();
  EXPECT_EQ(asked().size(), 2u);
}

TEST_F(DetailModelTest, DetailsRows) {
  auto engine = scriptedEngine();
  auto unknown = makeConnection("tk0000000004", "Old", true, 1'700'000'000, "gone-preset", "b2");
  auto model = modelWith(*engine, {work, unknown});
  auto detail = detailFor(*model, work);
  EXPECT_EQ(detail->serviceText(), model->preset(work)->title);
  EXPECT_EQ(detail->folderText(), "Everything");
  EXPECT_NE(detail->addedText().find("2023"), std::string::npos) << detail->addedText();
  auto other = detailFor(*model, unknown);
  EXPECT_FALSE(other->preset());
  EXPECT_EQ(other->serviceText(), "b2");
}

TEST_F(DetailModelTest, RenamingTakesTheTrimmedNameOnlyWhenItChangesSomething) {
  auto engine = scriptedEngine();
  auto model = modelWith(*engine, {work});
  registry->setDomains({registered(work.id)});
  auto detail = detailFor(*model, work);
  detail->appear();
  EXPECT_EQ(detail->name(), "Work");

  for (const char* unchanged : {"Work", "  Work\n", " \t "}) {
    detail->setName(unchanged);
    detail->submitName();
  }
  settle();
  EXPECT_EQ(model->connections()[0], work);
  EXPECT_TRUE(registry->calls("addDomain").empty());

  detail->setName("  Work files  ");
  detail->submitName();
  settle();
  EXPECT_EQ(model->connections()[0].displayName, "Work files");
  EXPECT_EQ(detail->name(), "  Work files  ");         // the field keeps what was typed
  EXPECT_EQ(registry->calls("addDomain").size(), 1u);  // the file manager shows the new name
}

TEST_F(DetailModelTest, RemovalAsksFirst) {
  auto engine = scriptedEngine();
  auto model = modelWith(*engine, {work, archive});
  auto detail = detailFor(*model, work);
  EXPECT_EQ(detail->removeTitle(), "Remove “Work”?");
  detail->askToRemove();
  EXPECT_TRUE(detail->confirmingRemove());
  detail->cancelRemove();
  settle();
  EXPECT_FALSE(detail->confirmingRemove());
  EXPECT_EQ(model->connections().size(), 2u);

  detail->confirmRemove();  // no question open: nothing
  settle();
  EXPECT_EQ(model->connections().size(), 2u);
  detail->askToRemove();
  detail->confirmRemove();
  EXPECT_FALSE(detail->confirmingRemove());
  settle();
  ASSERT_EQ(model->connections().size(), 1u);
  EXPECT_EQ(model->connections()[0].id, archive.id);
}

TEST_F(DetailModelTest, PublicAddressesOnlyForBucketStores) {
  auto engine = scriptedEngine();
  auto model = modelWith(*engine, {});
  struct Case {
    std::string preset;
    std::string backend;
    bool shown;
  };
  for (const auto& [preset, backend, shown] :
       std::vector<Case>{{"s3", "s3", true},
                         {"s3-Cloudflare", "s3", true},
                         {"gcs", "google cloud storage", true},
                         {"b2", "b2", true},
                         {"azureblob", "azureblob", true},
                         {"oos", "oracleobjectstorage", true},
                         {"dropbox", "dropbox", false},
                         {"sftp", "sftp", false}}) {
    auto connection = makeConnection("tk0000000005", "X", true, 1'700'000'000, preset, backend);
    EXPECT_EQ(detailFor(*model, connection)->showsPublicAddresses(), shown) << backend;
  }
}

}  // namespace
}  // namespace tarnwick
