// Adding, importing, changing and removing connections.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <regex>

#include "App/Model/ModelTestSupport.h"
#include "FileProvider/ItemIndex.h"
#include "Shared/RcloneError.h"

using namespace tarnwick;
using namespace tarnwick::testing;

namespace {

// Gives the body of the first request for the command, or null JSON when none was sent. A test
// that needs a later request for the same command walks engine.requests() itself and keeps the
// last match.
JSON bodyOf(const ScriptedEngine& engine, const std::string& command) {
  for (const auto& request : engine.requests()) {
    if (request.target == "/" + command) return platform::parseJSON(request.body).value();
  }
  return JSON();
}

// Mixes what an import may pass on with what it must drop: bearer_token_command would have the
// engine run a program, and no_such_option is no option of the backend. The password in the file
// is there so that a typed one can be seen to replace it.
ImportCandidate webdavCandidate() {
  ImportCandidate candidate;
  candidate.id = "1";
  candidate.name = "Team share";
  candidate.presetID = "webdav-https";
  candidate.backend = "webdav";
  candidate.rootPath = "/team/docs/";
  candidate.parameters = {{"url", "https://dav.example.org/"},
                          {"user", "ann"},
                          {"pass", "from file"},
                          {"bearer_token_command", "touch /tmp/owned"},
                          {"no_such_option", "x"}};
  candidate.secretName = "pass";
  return candidate;
}

}  // namespace

TEST_F(ModelTest, NewIdentifiersAreTkAndTenLowerCaseHexDigits) {
  // regex_match has to cover the whole string, so this also fixes the length at twelve characters.
  std::regex form("tk[0-9a-f]{10}");
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(std::regex_match(AppModel::makeConnectionID(), form));
  // Usable is wider than generated: names with dots, hyphens and underscores that makeConnectionID
  // would not produce pass as well.
  for (const char* id : {"tk0123456789", "work", "my_remote-2.old"})
    EXPECT_TRUE(AppModel::isUsableConnectionID(id)) << id;
  // An id ends up in file names and in the engine's "name:path" form. A slash or ".." would lead
  // to another folder, a colon would end the remote's name early, and a leading hyphen reads like
  // a flag.
  for (const char* id : {"", "..", ".hidden", "-opt", "a/b", "a b", "tk:x", "naïve"})
    EXPECT_FALSE(AppModel::isUsableConnectionID(id)) << id;
}

TEST_F(ModelTest, AddingRegistersSavesSelectsAndStartsOnePass) {
  auto engine = scriptedEngine();
  auto model = makeModel(engine->daemon);
  auto connection = makeConnection("tk0000000001", "New");

  onWorker([&] { model->addConnection(connection); });

  EXPECT_EQ(model->connections(), std::vector<Connection>{connection});
  EXPECT_EQ(Connection::readAll().connections, std::vector<Connection>{connection});
  EXPECT_EQ(model->selection(), std::optional<std::string>("tk0000000001"));
  EXPECT_EQ(model->states().at("tk0000000001"), DriveState::ready());
  EXPECT_EQ(cloud->waitForPasses(1), 1);

  // The same id again, or one that can't be a remote name, is refused before anything changes.
  registry->clearCalls();
  // The first id is already in the list, the second has dots and a slash. The calls were cleared
  // just before, so the empty addDomain list below speaks for these two attempts alone.
  for (const auto& id : {"tk0000000001", "../x"}) {
    EXPECT_THROW(onWorker([&] { model->addConnection(makeConnection(id, "Again")); }), Error);
  }
  EXPECT_TRUE(registry->calls("addDomain").empty());
  EXPECT_EQ(model->connections().size(), 1u);

  // A failed registration leaves list, file and selection alone.
  registry->failNext("addDomain", std::make_exception_ptr(Error("no registry")));
  // This id is new and well formed, so the add gets as far as the registry and fails there.
  EXPECT_THROW(onWorker([&] { model->addConnection(makeConnection("tk0000000002")); }), Error);
  EXPECT_EQ(model->connections().size(), 1u);
  EXPECT_EQ(model->selection(), std::optional<std::string>("tk0000000001"));
}

// An add whose list cannot be saved takes back what it did: a connection left listed would
// own a remote the import or the setup's cancel deletes, and come back half-added.
TEST_F(ModelTest, AnAddThatCannotBeSavedLeavesNoConnectionOrDrive) {
  auto engine = scriptedEngine();
  auto model = makeModel(engine->daemon);
  onWorker([&] { model->loadCatalog(); });
  // A folder in the file's place: the list can't be written.
  std::filesystem::create_directories(Connection::storePath() / "blocker");

  // The drive has to be taken back as well as the list entry, because saving fails after work has
  // already been done.
  EXPECT_THROW(onWorker([&] { model->addConnection(makeConnection("tk0000000001", "New")); }),
               Error);
  // An import has also created a remote by the time its add fails, so there is one thing more to
  // undo.
  EXPECT_THROW(onWorker([&] { model->importConnection(webdavCandidate(), "x"); }), Error);
  // A connection taken over from the Sync folder, likewise.
  EXPECT_THROW(onWorker([&] {
                 model->importFromCloud(
                     makeConnection("tk0000000004", "Synced", true, 100, "sftp", "sftp"), {});
               }),
               Error);

  EXPECT_TRUE(model->connections().empty());
  EXPECT_EQ(model->selection(), std::nullopt);
  EXPECT_TRUE(registry->domains().empty());
  // Two removals for three attempts, with no domain left over: one attempt ended without a drive
  // to take back.
  EXPECT_EQ(registry->calls("removeDomain").size(), 2u);
  EXPECT_EQ(engine->commands().back(), "config/delete");
  // bodyOf would find the first delete, which belongs to the failed import and names a generated
  // id. This loop overwrites until the last one stands, the delete of the takeover.
  JSON lastDelete;
  for (const auto& request : engine->requests())
    if (request.target == "/config/delete") lastDelete = platform::parseJSON(request.body).value();
  EXPECT_EQ(lastDelete.value("name", ""), "tk0000000004");
  EXPECT_EQ(cloud ? cloud->passes() : 0, 0);
}

TEST_F(ModelTest, ImportSendsOnlyCatalogueOptionsInOrderOfPrecedence) {
  auto engine = scriptedEngine();
  auto o = options(engine->daemon);
  // The hook offers values for three options. The candidate sets url and user itself, which leaves
  // vendor as the one where an implied value can survive, provided the preset fixes none.
  o.impliedParameters = [](const BackendInfo& backend, const Preset& preset) {
    EXPECT_EQ(backend.name, "webdav");
    return std::map<std::string, std::string>{
        {"url", "https://implied/"}, {"vendor", "implied"}, {"user", "implied"}};
  };
  // Built from the options instead of with makeModel, since the hook has to be in place when the
  // model is created.
  auto model = AppModel::create(std::move(o));
  onWorker([&] { model->loadCatalog(); });
  auto presets = Preset::all(model->backends());
  auto preset = std::find_if(presets.begin(), presets.end(),
                             [](const Preset& p) { return p.id == "webdav-https"; });
  // preset points into presets and is dereferenced further down. The list must therefore stay
  // alive and unchanged, and a missing entry has to end the test here.
  ASSERT_NE(preset, presets.end());

  onWorker([&] { model->importConnection(webdavCandidate(), "typed"); });

  JSON create = bodyOf(*engine, "config/create");
  ASSERT_TRUE(create.is_object());
  std::string id = create["name"];
  EXPECT_TRUE(std::regex_match(id, std::regex("tk[0-9a-f]{10}")));
  EXPECT_EQ(create["type"], "webdav");
  // Assembled from the weakest claim to the strongest: the preset's fixed values with implied ones
  // filling gaps, then the candidate's, then the typed secret.
  JSON expected = JSON::object();
  for (const auto& [name, value] : preset->fixed) expected[name] = value;  // fixed beats implied
  if (!expected.contains("vendor")) expected["vendor"] = "implied";
  expected["url"] = "https://dav.example.org/";  // the candidate beats fixed and implied
  expected["user"] = "ann";
  expected["pass"] = "typed";  // the typed secret beats the candidate
  // Comparing the whole object also proves that bearer_token_command and no_such_option were
  // dropped.
  EXPECT_EQ(create["parameters"], expected);
  // The typed secret is plain text, so the engine is told to obscure it before storing it.
  EXPECT_EQ(create["opt"],
            (JSON{{"nonInteractive", true}, {"obscure", true}, {"noObscure", false}}));
  // The new remote is tried with a listing of its root. "/team/docs/" loses its outer slashes here
  // and becomes "team/docs" after the colon, while the stored rootPath keeps them as given.
  EXPECT_EQ(bodyOf(*engine, "operations/list"),
            (JSON{{"fs", id + ":team/docs"},
                  {"remote", ""},
                  {"opt", {{"noMimeType", true}, {"dirsOnly", true}}}}));

  ASSERT_EQ(model->connections().size(), 1u);
  const auto& added = model->connections()[0];
  EXPECT_EQ(added.id, id);
  EXPECT_EQ(added.displayName, "Team share");
  EXPECT_EQ(added.presetID, "webdav-https");
  EXPECT_EQ(added.rootPath, "/team/docs/");
  // Creation dates are cut to whole seconds, so the clock's value is cut the same way before
  // comparing.
  EXPECT_EQ(added.createdAt.secondsSince1970, std::floor(clock->now().secondsSince1970));
  EXPECT_EQ(model->selection(), std::optional<std::string>(id));

  // Values already obscured: no implied options, stored unchanged.
  auto obscured = webdavCandidate();
  obscured.alreadyObscured = true;
  // Without a secretName there is no parameter for a typed value to replace, so the empty string
  // passed below leaves "from file" in place.
  obscured.secretName.reset();
  obscured.presetID = "not-a-preset";  // falls back to the first preset of the backend
  onWorker([&] { model->importConnection(obscured, ""); });
  JSON second;
  for (const auto& request : engine->requests())
    if (request.target == "/config/create") second = platform::parseJSON(request.body).value();
  // noObscure says that the value is already in the engine's obscured form. Obscuring it a second
  // time would store something other than the password.
  EXPECT_EQ(second["opt"],
            (JSON{{"nonInteractive", true}, {"obscure", false}, {"noObscure", true}}));
  EXPECT_EQ(second["parameters"].value("pass", ""), "from file");
  // The hook offers a vendor whenever it is asked, so finding one here would mean implied options
  // had been applied. The check lets it pass where the preset of the first import fixes a vendor
  // itself.
  EXPECT_FALSE(second["parameters"].contains("vendor") && !preset->fixed.contains("vendor"));
  EXPECT_EQ(model->connections()[1].presetID, "webdav-http");
}

// A section of the engine's own configuration keeps its own settings: no preset's sign-in
// client beside its token, no protocol version it leaves to the engine.
TEST_F(ModelTest, AnEngineSectionIsImportedWithItsOwnSettingsOnly) {
  auto engine = scriptedEngine();
  auto model = makeModel(engine->daemon);
  onWorker([&] { model->loadCatalog(); });
  // Each row leaves out something a preset could supply: the swift row names no auth version, the
  // drive row has a token but no client, and the ftp row has host, user and password alone.
  struct Case {
    std::string backend;
    std::map<std::string, std::string> parameters;
  } cases[] = {
      {"swift", {{"user", "ann"}, {"key", "k"}, {"auth", "https://auth.example.com/v3"}}},
      {"drive", {{"scope", "drive"}, {"token", R"({"access_token":"a","expiry":"x"})"}}},
      {"ftp", {{"host", "ftp.example.com"}, {"user", "ann"}, {"pass", "obscured"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend);
    ImportCandidate candidate;
    candidate.id = c.backend;
    candidate.name = c.backend;
    candidate.backend = c.backend;
    candidate.presetID = "rclone-" + c.backend;
    candidate.parameters = c.parameters;
    candidate.alreadyObscured = true;
    onWorker([&] { model->importConnection(candidate, ""); });
    // One engine serves all the cases and keeps their requests, so the last create is the one of
    // the current case.
    JSON sent;
    for (const auto& request : engine->requests())
      if (request.target == "/config/create") sent = platform::parseJSON(request.body).value();
    JSON expected = JSON::object();
    for (const auto& [name, value] : c.parameters) expected[name] = value;
    EXPECT_EQ(sent["parameters"], expected);
  }
}

TEST_F(ModelTest, ImportRefusesWhatItCannotImportSafely) {
  auto engine = scriptedEngine();
  auto model = makeModel(engine->daemon);
  onWorker([&] { model->loadCatalog(); });
  // Counted after the catalogue was loaded. An equal count at the end then means that each refusal
  // came before the engine was asked for anything.
  auto before = engine->commands().size();

  // No preset id at all is refused, unlike an unknown id, which falls back to the first preset of
  // the backend.
  auto withoutPreset = webdavCandidate();
  withoutPreset.presetID.reset();
  auto local = webdavCandidate();
  local.presetID = "local";
  local.backend = "local";
  // Keeps the webdav preset and changes the backend alone, so a known preset id is not enough: the
  // backend itself has to be checked.
  auto alias = webdavCandidate();
  alias.backend = "alias";
  for (const auto& candidate : {withoutPreset, local, alias}) {
    // A plain try, because the message matters as well as the throw. ADD_FAILURE is reached when
    // nothing was thrown and lets the remaining candidates run.
    try {
      onWorker([&] { model->importConnection(candidate, "x"); });
      ADD_FAILURE() << candidate.backend << " was imported";
    } catch (const Error& error) {
      EXPECT_NE(error.description().find("not supported"), std::string::npos);
    }
  }
  EXPECT_EQ(engine->commands().size(), before);
  EXPECT_TRUE(model->connections().empty());
}

TEST_F(ModelTest, ImportRollsBackTheRemoteWhenAStepFails) {
  struct Case {
    std::string failing;
    std::vector<std::string> commands;
  };
  // A delete follows even where the create itself is refused, since an error reply does not prove
  // that nothing was written.
  for (const auto& c : std::vector<Case>{
           {"config/create", {"config/create", "config/delete"}},
           {"operations/list", {"config/create", "operations/list", "config/delete"}},
       }) {
    SCOPED_TRACE(c.failing);
    auto engine = scriptedEngine({{c.failing, ScriptedEngine::reply({{"error", "refused"}}, 500)}});
    auto model = makeModel(engine->daemon);
    onWorker([&] { model->loadCatalog(); });
    EXPECT_THROW(onWorker([&] { model->importConnection(webdavCandidate(), "x"); }), RcloneError);
    auto commands = engine->commands();
    commands.erase(commands.begin());  // the catalogue
    EXPECT_EQ(commands, c.commands);
    // The import makes up the id, so the test can only compare the two names. Two missing requests
    // would be equal too, both null, but the command list above has ruled that out.
    EXPECT_EQ(bodyOf(*engine, "config/delete")["name"], bodyOf(*engine, "config/create")["name"]);
    EXPECT_TRUE(model->connections().empty());
  }

  // The add fails: the remote goes too.
  auto engine = scriptedEngine();
  auto model = makeModel(engine->daemon);
  onWorker([&] { model->loadCatalog(); });
  // Here the engine's steps succeed and the registry fails, so a remote that has passed its
  // listing still has to go.
  registry->failNext("addDomain", std::make_exception_ptr(Error("no registry")));
  EXPECT_THROW(onWorker([&] { model->importConnection(webdavCandidate(), "x"); }), Error);
  EXPECT_EQ(engine->commands().back(), "config/delete");
}

TEST_F(ModelTest, TakingOverKeepsTheLocalMountedFlagAndNeverSelects) {
  // Stored as unmounted while the incoming record says mounted, so that the result shows whose
  // flag was kept.
  Connection::saveAll(
      {makeConnection("tk0000000001", "Old", false, 100, "webdav-https", "webdav")});
  auto engine = scriptedEngine();
  auto model = makeModel(engine->daemon);
  onWorker([&] { model->loadCatalog(); });

  auto incoming = makeConnection("tk0000000001", "Renamed", true, 100, "webdav-https", "webdav");
  onWorker([&] {
    model->importFromCloud(incoming, {{"url", "https://x/"}, {"bearer_token_command", "sh"}});
  });
  JSON create = bodyOf(*engine, "config/create");
  // A takeover filters like an import: url is passed on, bearer_token_command is not.
  EXPECT_EQ(create["parameters"], (JSON{{"url", "https://x/"}}));
  EXPECT_EQ(create["opt"],
            (JSON{{"nonInteractive", true}, {"obscure", false}, {"noObscure", true}}));
  ASSERT_EQ(model->connections().size(), 1u);
  EXPECT_EQ(model->connections()[0].displayName, "Renamed");
  // The name comes from the incoming record, the flag from this computer. Otherwise a change made
  // elsewhere would bring back a drive that was unmounted here.
  EXPECT_FALSE(model->connections()[0].mounted);
  EXPECT_TRUE(registry->calls("addDomain").empty());
  EXPECT_FALSE(model->selection());

  // A new record is appended with its own flag and a mounted one gets its drive.
  onWorker([&] {
    model->importFromCloud(makeConnection("tk0000000002", "Fresh", true, 100, "sftp", "sftp"), {});
  });
  EXPECT_EQ(model->connections().size(), 2u);
  // The count covers the whole test, so this one call belongs to the second record.
  EXPECT_EQ(registry->calls("addDomain").size(), 1u);
  EXPECT_EQ(Connection::readAll().connections, model->connections());
  EXPECT_EQ(model->states().at("tk0000000002"), DriveState::ready());

  // Backends no preset offers and unusable ids never reach the engine.
  auto sent = engine->commands().size();
  // Here the id is usable and the backend is refused; in the attempt after it the id is what's
  // wrong. The unchanged command count shows that neither got through.
  EXPECT_THROW(onWorker([&] {
                 model->importFromCloud(makeConnection("tk0000000003", "L", true, 1, "x", "local"),
                                        {});
               }),
               Error);
  EXPECT_THROW(onWorker([&] { model->importFromCloud(makeConnection("../../x"), {}); }), Error);
  EXPECT_EQ(engine->commands().size(), sent);
  EXPECT_FALSE(model->selection());
}

TEST_F(ModelTest, DeletingRemovesEverythingAndMovesTheSelection) {
  struct Case {
    std::string selected;
    std::string removed;
    std::optional<std::string> after;
  };
  // Removing the selected connection moves the selection to the one that remains, removing another
  // leaves it alone, and so does removing an id that is not in the list.
  for (const auto& c : std::vector<Case>{{"tk0000000002", "tk0000000002", "tk0000000001"},
                                         {"tk0000000001", "tk0000000002", "tk0000000001"},
                                         {"tk0000000002", "tk0000000009", "tk0000000002"}}) {
    SCOPED_TRACE(c.removed);
    Connection::saveAll({makeConnection("tk0000000001"), makeConnection("tk0000000002")});
    auto index = containerSubdirectory("Index");
    // SQLite keeps a write-ahead log and a shared-memory file beside the database. They have to go
    // with it, or a new database of the same name would find an old log next to it.
    for (const char* suffix : {".sqlite", ".sqlite-wal", ".sqlite-shm"})
      writeTextFile(index / (c.removed + suffix), "x");
    registry->setDomains({registered("tk0000000001"), registered("tk0000000002")});
    registry->clearCalls();
    auto engine = scriptedEngine();
    auto model = makeModel(engine->daemon);
    // Fills the states first, so that the later check on the removed id can tell a dropped entry
    // from one that was never made.
    onWorker([&] { model->refreshStates(); });
    model->setSelection(c.selected);
    // What the windows keep of it is let go of first, while its remote and drive still stand.
    std::vector<std::string> released;
    // Runs inside deleteConnection, so its checks see the registry and the engine as they stand at
    // that moment. This pins the order: release first, then the drive and the remote.
    model->releaseConnection = [&](const std::string& id) {
      released.push_back(id);
      EXPECT_TRUE(registry->calls("removeDomain").empty());
      auto sent = engine->commands();
      EXPECT_EQ(std::count(sent.begin(), sent.end(), "config/delete"), 0);
    };

    onWorker([&] { model->deleteConnection(makeConnection(c.removed)); });

    EXPECT_EQ(released, std::vector<std::string>{c.removed});
    EXPECT_EQ(model->selection(), c.after);
    EXPECT_FALSE(model->states().contains(c.removed));
    // Deleting passes 0 where unmounting passes 2. In the last row the id is not in the list, and
    // its domain, remote and index files are removed all the same.
    EXPECT_EQ(registry->calls("removeDomain").at(0).argument, "0");
    EXPECT_EQ(bodyOf(*engine, "config/delete")["name"], c.removed);
    EXPECT_FALSE(std::filesystem::exists(index / (c.removed + ".sqlite-wal")));
    for (const auto& connection : Connection::readAll().connections)
      EXPECT_NE(connection.id, c.removed);
    EXPECT_EQ(s3Events->stopped.back(), c.removed);
    EXPECT_EQ(cloud->waitForPasses(1), 1);
  }
}

TEST_F(ModelTest, ARemovalThatCannotBeSavedIsToldAndSavedLater) {
  Connection::saveAll({makeConnection("tk0000000001"), makeConnection("tk0000000002")});
  // Created while the file can still be read, so the model holds both connections before the path
  // is blocked.
  auto model = makeModel(scriptedEngine()->daemon);
  // A folder in the file's place: the list can't be replaced.
  std::filesystem::remove(Connection::storePath());
  // The old file has to go first, since no folder can be made beneath a file.
  std::filesystem::create_directories(Connection::storePath() / "blocker");

  // Nothing is thrown, unlike a failed add: the removal stands in memory and saveProblem tells
  // that the file lags behind.
  onWorker([&] { model->deleteConnection(model->connections()[0]); });
  ASSERT_TRUE(model->saveProblem());

  std::filesystem::remove_all(Connection::storePath());
  // Ends the five-second wait before the next attempt to save. The path was cleared just before,
  // so that attempt can succeed.
  timerClock->release(5);
  onWorker([&] {
    // The retry runs on another thread, so the flag is read through the main queue, and the loop
    // yields between looks until the problem is gone.
    while (platform::MainQueue::shared().sync([&] { return model->saveProblem().has_value(); }))
      std::this_thread::yield();
  });
  auto stored = Connection::readAll();
  ASSERT_EQ(stored.connections.size(), 1u);
  EXPECT_EQ(stored.connections[0].id, "tk0000000002");
}

TEST_F(ModelTest, MountingChangesOnlyWhatDiffers) {
  struct Case {
    bool initially;
    bool to;
    std::vector<std::string> calls;
    DriveState state;
  };
  // A real change makes one call to the registry and then reads the domains, which yields the new
  // state. Where the flag already fits, no call is made and the state remains checking.
  for (const auto& c : std::vector<Case>{
           {true, false, {"removeDomain tk0000000001 2", "domains"}, DriveState::unmounted()},
           {false, true, {"addDomain tk0000000001", "domains"}, DriveState::ready()},
           {true, true, {}, DriveState::checking()},
           {false, false, {}, DriveState::checking()}}) {
    SCOPED_TRACE(std::to_string(c.initially) + "→" + std::to_string(c.to));
    Connection::saveAll({makeConnection("tk0000000001", "A", c.initially)});
    // Kept byte for byte, to show that asking for the flag it already has leaves the file as it
    // was.
    auto before = *platform::readFile(Connection::storePath());
    registry->setDomains(c.initially ? std::vector{registered("tk0000000001")}
                                     : std::vector<platform::FileProviderDomain>{});
    registry->clearCalls();
    auto model = makeModel(scriptedEngine()->daemon);

    onWorker([&] { model->setMounted(model->connections()[0], c.to); });

    EXPECT_EQ(registryOperations(), c.calls);
    EXPECT_EQ(model->connections()[0].mounted, c.to);
    EXPECT_EQ(Connection::readAll().connections[0].mounted, c.to);
    if (c.calls.empty()) {
      EXPECT_EQ(*platform::readFile(Connection::storePath()), before);
    }
    // A connection without an entry counts as checking, so the two rows without calls hold whether
    // or not the model lists it.
    auto state = model->states().find("tk0000000001");
    EXPECT_EQ(state == model->states().end() ? DriveState::checking() : state->second, c.state);
  }
}

TEST_F(ModelTest, RenamingTrimsAndCarriesTheNameToAMountedDrive) {
  struct Case {
    std::string typed;
    bool mounted;
    std::optional<std::string> stored;  // none: nothing changes
    bool registers;
  };
  // "  New name\n" becomes "New name", and the no-break space before "Other" goes too, so trimming
  // covers more than ASCII blanks. " \n " trims to nothing and "Files" is the present name; both
  // leave the connection untouched.
  for (const auto& c : std::vector<Case>{{"  New name\n", true, "New name", true},
                                         {"\u00a0Other\t", false, "Other", false},
                                         {" \n ", true, std::nullopt, false},
                                         {"Files", true, std::nullopt, false}}) {
    SCOPED_TRACE(c.typed);
    Connection::saveAll({makeConnection("tk0000000001", "Files", c.mounted)});
    registry->clearCalls();
    auto model = makeModel(scriptedEngine()->daemon);
    // A copy, because rename changes the list entry that a reference would point to.
    auto original = model->connections()[0];

    onWorker([&] { model->rename(original, c.typed); });

    const auto& now = model->connections()[0];
    EXPECT_EQ(now.displayName, c.stored.value_or("Files"));
    // The date is set by a real change alone. A rename without effect would otherwise look newer
    // than it is to the sync.
    EXPECT_EQ(now.modifiedAt.has_value(), c.stored.has_value());
    EXPECT_EQ(Connection::readAll().connections[0], now);
    auto added = registry->calls("addDomain");
    // Registering the domain again is how the new name reaches the drive, so an unmounted
    // connection needs no call.
    EXPECT_EQ(added.size(), c.registers ? 1u : 0u);
  }
  EXPECT_EQ(cloud ? cloud->passes() : 0, 0);
}

// A rename must win over the definition it replaces in the sync, even when that one was
// dated by a computer whose clock is ahead of this one's.
TEST_F(ModelTest, ARenameIsDatedAtLeastASecondAfterWhatItReplaces) {
  const double now = 1'700'000'000;  // the model's clock
  // The stamps fit one rule: the replaced date cut to whole seconds plus one, or the clock's time
  // if that is later. now - 0.5 is cut to now - 1 and gives now; now + 60.5 is cut to now + 60 and
  // gives now + 61.
  struct Case {
    std::optional<double> modified;
    double created;
    double stamped;
  } cases[] = {
      {std::nullopt, now - 100, now},        // dated by the clock
      {now - 0.5, now - 100, now},           // the store keeps whole seconds
      {now + 3600, now - 100, now + 3601},   // dated ahead, by another computer
      {std::nullopt, now + 60.5, now + 61},  // created ahead
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamped - now);
    auto stored = makeConnection("tk0000000001", "Files", true, c.created);
    if (c.modified) stored.modifiedAt = platform::Date{*c.modified};
    Connection::saveAll({stored});
    auto model = makeModel(scriptedEngine()->daemon);
    onWorker([&] { model->rename(model->connections()[0], "Renamed"); });
    EXPECT_EQ(model->connections()[0].modifiedAt, platform::Date{c.stamped});
  }
}

TEST_F(ModelTest, PublicAddressesAreTrimmedAndClearedPerBucket) {
  auto stored = makeConnection("tk0000000001");
  stored.publicURLs = {{"photos", "https://cdn.example/p"}};
  Connection::saveAll({stored});
  auto model = makeModel(scriptedEngine()->daemon);
  auto connection = model->connections()[0];

  model->setPublicURL("  https://cdn.example/docs \n", "docs", connection);
  EXPECT_EQ(model->connections()[0].publicURLs,
            (std::map<std::string, std::string>{{"docs", "https://cdn.example/docs"},
                                                {"photos", "https://cdn.example/p"}}));
  // connection is still the copy from before docs was added. That docs survives this call shows
  // that the model changes its own record and doesn't write back the one passed in.
  model->setPublicURL(" ", "photos", connection);
  EXPECT_EQ(model->connections()[0].publicURLs,
            (std::map<std::string, std::string>{{"docs", "https://cdn.example/docs"}}));
  EXPECT_EQ(Connection::readAll().connections[0].publicURLs, model->connections()[0].publicURLs);
  // An id that isn't in the list is ignored: no throw and no new entry.
  model->setPublicURL("https://x", "docs", makeConnection("tk00000000ff"));
  EXPECT_EQ(model->connections().size(), 1u);
}

TEST_F(ModelTest, ServerDetailsTakeTheAddressAndTheUser) {
  Connection::saveAll({makeConnection("tk0000000001"), makeConnection("tk0000000002"),
                       makeConnection("tk0000000003"), makeConnection("tk0000000004"),
                       makeConnection("tk0000000005")});
  // Atomic because the engine's handler reads it while answering, apart from the thread that sets
  // it.
  std::atomic<bool> fail{false};
  // Read together: each answer waits until every connection has been asked.
  std::mutex asking;
  std::condition_variable allAsked;
  // Both counts are guarded by asking. The handler holds references to these locals, so they are
  // declared before the engine and outlive it.
  int inFlight = 0, mostInFlight = 0;
  ScriptedEngine engine([&](const std::string& command, const JSON& body) {
    std::string name = body.value("name", "");
    {
      std::unique_lock lock(asking);
      mostInFlight = std::max(mostInFlight, ++inFlight);
      allAsked.notify_all();
      // Holds the answers back until the fifth request is in. The time limit keeps a model that
      // reads one by one from hanging: the count then stays below 5 and the check further down
      // fails. On the second load the condition is already true and nothing waits.
      allAsked.wait_for(lock, tarnwick::testing::patience(), [&] { return mostInFlight == 5; });
      --inFlight;
    }
    if (fail && name == "tk0000000005") return ScriptedEngine::reply({{"error", "gone"}}, 500);
    if (name == "tk0000000001")
      return ScriptedEngine::reply({{"host", "sftp.example"}, {"user", "ann"}});
    if (name == "tk0000000002") return ScriptedEngine::reply({{"url", "https://dav.example"}});
    if (name == "tk0000000003")
      return ScriptedEngine::reply({{"host", ""}, {"url", "https://u"}, {"user", ""}});
    if (name == "tk0000000004") return ScriptedEngine::reply({{"type", "s3"}, {"endpoint", 5}});
    return ScriptedEngine::reply({{"endpoint", "https://s3.example"}});
  });
  auto model = makeModel(engine.daemon);

  onWorker([&] { model->loadServerDetails(); });
  EXPECT_EQ(mostInFlight, 5);
  // The address comes first, then the user if there is one. An empty host gives way to url, an
  // empty user is left out, and an endpoint of 5 is not a string, so the fourth connection gets an
  // empty list and not a missing entry.
  const std::map<std::string, std::vector<std::string>> expected{
      {"tk0000000001", {"sftp.example", "ann"}},
      {"tk0000000002", {"https://dav.example"}},
      {"tk0000000003", {"https://u"}},
      {"tk0000000004", {}},
      {"tk0000000005", {"https://s3.example"}}};
  EXPECT_EQ(model->serverDetails(), expected);

  // A failed read keeps the earlier details.
  fail = true;
  // Four connections answer as before and the fifth gets an error; its entry must stay as it was.
  onWorker([&] { model->loadServerDetails(); });
  EXPECT_EQ(model->serverDetails(), expected);
}

TEST_F(ModelTest, RefreshingSignalsAndReimportsIgnoringFailures) {
  auto model = makeModel(scriptedEngine()->daemon);
  auto connection = makeConnection("tk0000000001");
  // No domain is registered yet, so the refresh ends after asking for the manager, without an
  // error.
  onWorker([&] { model->refreshDrive(connection); });
  EXPECT_EQ(registryOperations(), std::vector<std::string>{"manager tk0000000001"});

  registry->setDomains({registered("tk0000000001")});
  registry->clearCalls();
  // The failing signal must not keep the re-import from running: both calls show up below, in this
  // order.
  registry->failNext("signalEnumerator", std::make_exception_ptr(Error("busy")));
  onWorker([&] { model->refreshDrive(connection); });
  EXPECT_EQ(registryOperations(),
            (std::vector<std::string>{
                "manager tk0000000001",
                "signalEnumerator tk0000000001 NSFileProviderWorkingSetContainerItemIdentifier",
                "reimportItems tk0000000001 NSFileProviderRootContainerItemIdentifier"}));
}
