// The import sheet's rules and its import runs, without a toolkit.

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "App/Import/ImportTestSupport.h"
#include "App/Import/ImportViewModel.h"
#include "Platform/CloudSync/Crypto.h"
#include "Shared/RcloneDaemon.h"

using namespace tarnwick;
using namespace tarnwick::testing;

namespace {

using Kind = ImportSource::Kind;

std::vector<std::string> namesOf(const std::vector<ImportCandidate>& candidates) {
  std::vector<std::string> names;
  for (const auto& candidate : candidates) names.push_back(candidate.name);
  return names;
}

const ImportCandidate& byName(const ImportViewModel& sheet, const std::string& name) {
  for (const auto& candidate : sheet.candidates())
    if (candidate.name == name) return candidate;
  throw std::runtime_error("no candidate " + name);
}

std::string sftpSite(const std::string& name, const std::string& logon = "1",
                     const std::string& protocol = "1", const std::string& pass = "") {
  return server(
      {{"Host", name + ".example.org"},
       {"Name", name},
       {"Protocol", protocol},
       {"Logontype", logon},
       {"User", "ann"}},
      pass.empty() ? "" : "<Pass encoding=\"base64\">" + platform::base64Encoded(pass) + "</Pass>");
}

// An engine whose test listing waits until the test opens the gate.
class GatedEngine {
 public:
  GatedEngine() {
    engine = std::make_unique<ScriptedEngine>([this](const std::string& command, const JSON&) {
      if (command == "config/providers") return ScriptedEngine::reply(capturedCatalogue());
      if (command == "operations/list") {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
      }
      return ScriptedEngine::reply(JSON::object());
    });
  }
  ~GatedEngine() { open(); }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  std::unique_ptr<ScriptedEngine> engine;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

}  // namespace

TEST_F(ImportTest, SiteManagerListIsSortedPreselectedAndReadyByItsRule) {
  Connection::saveAll({makeConnection("tk0000000001", "Bravo")});
  auto engine = scriptedEngine();
  auto model = modelWithCatalogue(*engine);
  sourceFile(Kind::fileZilla,
             siteManager(sftpSite("delta", "2") + sftpSite("Alpha", "1", "1", "from file") +
                         sftpSite("Charlie", "1", "2") + sftpSite("Bravo") +
                         server({{"Host", "mirror.example.org"},
                                 {"Name", "echo"},
                                 {"Protocol", "6"},
                                 {"Logontype", "0"}})));
  ImportViewModel sheet(*model, ImportSource(Kind::fileZilla), places);
  EXPECT_EQ(sheet.content(), ImportViewModel::Content::permission);
  EXPECT_EQ(sheet.title(), "Import from FileZilla");

  // A readable file is read at once.
  sheet.autoLoad();
  ASSERT_TRUE(drainUntil([&] { return !sheet.reading(); }));
  ASSERT_EQ(sheet.content(), ImportViewModel::Content::list);
  EXPECT_EQ(namesOf(sheet.candidates()),
            (std::vector<std::string>{"Alpha", "Bravo", "Charlie", "delta", "echo"}));
  const auto &alpha = byName(sheet, "Alpha"), &bravo = byName(sheet, "Bravo"),
             &charlie = byName(sheet, "Charlie"), &delta = byName(sheet, "delta"),
             &echo = byName(sheet, "echo");

  // Switched on: the importable ones not named like an existing connection.
  EXPECT_EQ(sheet.selected(), (std::set<std::string>{alpha.id, delta.id, echo.id}));
  EXPECT_FALSE(sheet.switchEnabled(charlie));
  EXPECT_TRUE(sheet.switchEnabled(bravo));
  // The password from the file is there; the anonymous site needs none.
  EXPECT_EQ(sheet.secret(alpha.id), "from file");
  EXPECT_EQ(namesOf(sheet.toImport()), (std::vector<std::string>{"Alpha", "echo"}));
  EXPECT_EQ(sheet.note(), "Enter any passwords that weren't saved.");
  EXPECT_EQ(sheet.dismissTitle(), "Cancel");
  EXPECT_TRUE(sheet.canImport());

  struct Step {
    std::string what;
    std::function<void()> change;
    std::vector<std::string> ready;
  };
  std::vector<Step> steps{
      {"a typed password makes a selected one ready",
       [&] { sheet.setSecret(delta.id, "typed"); },
       {"Alpha", "delta", "echo"}},
      {"switching on a namesake is not enough without its password",
       [&] { sheet.setSelected(bravo.id, true); },
       {"Alpha", "delta", "echo"}},
      {"with it, it is ready",
       [&] { sheet.setSecret(bravo.id, "x"); },
       {"Alpha", "Bravo", "delta", "echo"}},
      {"an emptied field takes readiness away",
       [&] { sheet.setSecret(delta.id, ""); },
       {"Alpha", "Bravo", "echo"}},
      {"switched off", [&] { sheet.setSelected(alpha.id, false); }, {"Bravo", "echo"}},
      {"a candidate without a preset never is",
       [&] { sheet.setSelected(charlie.id, true); },
       {"Bravo", "echo"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(namesOf(sheet.toImport()), step.ready);
  }
  sheet.setSelected(bravo.id, false);
  sheet.setSelected(echo.id, false);
  EXPECT_FALSE(sheet.canImport());

  // Reading again starts over: switches and passwords come from the file again.
  sheet.autoLoad();
  ASSERT_TRUE(drainUntil([&] { return !sheet.reading(); }));
  EXPECT_EQ(namesOf(sheet.toImport()), (std::vector<std::string>{"Alpha", "echo"}));
  EXPECT_EQ(sheet.secret(byName(sheet, "Bravo").id), "");
}

// A file is read on a thread of its own (one at the readers' size limit takes a moment): the
// sheet says so meanwhile and stays usable, and one closed before the end takes no list.
TEST_F(ImportTest, AFileIsReadOffTheMainThreadAndAClosedSheetDropsIt) {
  auto engine = scriptedEngine();
  auto model = modelWithCatalogue(*engine);
  sourceFile(Kind::rclone, "[share]\ntype = webdav\nurl = https://dav.example.org/\n");
  ImportViewModel sheet(*model, ImportSource(Kind::rclone), places);
  sheet.autoLoad();
  EXPECT_TRUE(sheet.reading());
  EXPECT_EQ(sheet.content(), ImportViewModel::Content::reading);
  EXPECT_TRUE(sheet.candidates().empty());
  ASSERT_TRUE(drainUntil([&] { return !sheet.reading(); }));
  EXPECT_EQ(namesOf(sheet.candidates()), std::vector<std::string>{"share"});
  EXPECT_EQ(sheet.content(), ImportViewModel::Content::list);

  auto closed = std::make_unique<ImportViewModel>(*model, ImportSource(Kind::rclone), places);
  closed->autoLoad();
  closed.reset();
  platform::MainQueue::shared().drain();  // the reading's end finds no sheet
  // Read again while reading: the latest reading gives the list.
  sheet.load(places.home / "missing");
  sheet.autoLoad();
  ASSERT_TRUE(drainUntil([&] { return !sheet.reading(); }));
  EXPECT_EQ(namesOf(sheet.candidates()), std::vector<std::string>{"share"});
}

// A sheet closed or read anew while a reading is still under way lets go of that reading at
// once, rather than wait for its end on the GUI thread; the reading is asked to stop, and
// its result reaches no sheet.
TEST_F(ImportTest, AReadingUnderWayIsLetGoOfWithoutWaiting) {
  auto engine = scriptedEngine();
  auto model = modelWithCatalogue(*engine);
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int started = 0, stopped = 0;
  auto gatedReader = [&](const ImportSource&, const std::filesystem::path& path,
                         std::stop_token stop) {
    std::unique_lock lock(mutex);
    ++started;
    changed.notify_all();
    std::stop_callback wake(stop, [&] {
      std::lock_guard inner(mutex);
      changed.notify_all();
    });
    changed.wait(lock, [&] { return open || stop.stop_requested(); });
    if (stop.stop_requested()) ++stopped;
    changed.notify_all();
    ImportCandidate candidate;
    candidate.id = candidate.name = path.filename().string();
    candidate.secret = "from file";
    return ImportSource::Reading{{candidate}, std::nullopt};
  };
  auto waitFor = [&](auto done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, tarnwick::testing::patience(), done);
  };

  auto openGate = [&] {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  };
  // Should the sheet wait for its reading after all, the gate opens after a while, and the
  // test fails rather than hang.
  std::jthread safetyNet([&](std::stop_token stop) {
    std::mutex sleeping;
    std::unique_lock lock(sleeping);
    std::condition_variable_any().wait_for(lock, stop, tarnwick::testing::patience(),
                                           [] { return false; });
    if (!stop.stop_requested()) openGate();
  });

  auto closed = std::make_unique<ImportViewModel>(*model, ImportSource(Kind::rclone), places);
  closed->setReader(gatedReader);
  closed->load(places.home / "slow.conf");
  ASSERT_TRUE(waitFor([&] { return started == 1; }));
  closed.reset();
  {
    std::lock_guard lock(mutex);
    EXPECT_FALSE(open) << "the closed sheet waited for its reading";
  }
  ASSERT_TRUE(waitFor([&] { return stopped == 1 || open; }));

  // Read anew while reading: the first reading is stopped, the second one gives the list.
  ImportViewModel sheet(*model, ImportSource(Kind::rclone), places);
  sheet.setReader(gatedReader);
  sheet.load(places.home / "first.conf");
  ASSERT_TRUE(waitFor([&] { return started == 2; }));
  sheet.load(places.home / "second.conf");
  ASSERT_TRUE(waitFor([&] { return stopped == 2 && started == 3; }));
  safetyNet.request_stop();
  openGate();
  ASSERT_TRUE(drainUntil([&] { return !sheet.reading(); }));
  EXPECT_EQ(namesOf(sheet.candidates()), std::vector<std::string>{"second.conf"});
  EXPECT_EQ(sheet.secret("second.conf"), "from file");
}

// A file that rclone itself would refuse, or one larger than the readers take, is refused as a
// whole, and the sheet says why.
TEST_F(ImportTest, ARefusedFileSaysWhy) {
  auto engine = scriptedEngine();
  auto model = modelWithCatalogue(*engine);
  ImportViewModel sheet(*model, ImportSource(Kind::rclone), places);
  struct Case {
    std::string text;
    std::optional<std::string> refusal;
  };
  std::vector<Case> cases{
      {"[share]\ntype = webdav\n[]\ntype = ftp\n",
       "rclone can't read this file: one of its sections has no name."},
      {"[share]\ntype = webdav\n\njunk\n",
       "rclone can't read this file: line 4 is not a section, a comment or an option."},
      {"[share]\ntype = webdav\nurl = `https://dav.example.org/\n",
       "rclone can't read this file: a quote on line 3 isn't closed."},
      {"# Encrypted rclone configuration File\n\nRCLONE_ENCRYPT_V0:\nQUJD\n",
       "This file is encrypted with a password, so Tarnwick can't read it. Remove the password "
       "with rclone config, then try again."},
      {"[share]\ntype = webdav\n" + std::string(ImportSource::maximumFileSize, '#'),
       "This file is larger than 4 MB, too large for Tarnwick to read."},
      {"[share]\ntype = webdav\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    sourceFile(Kind::rclone, c.text);
    sheet.autoLoad();
    ASSERT_TRUE(drainUntil([&] { return !sheet.reading(); }));
    EXPECT_EQ(sheet.refusal(), c.refusal);
    EXPECT_EQ(sheet.content(),
              c.refusal ? ImportViewModel::Content::nothingFound : ImportViewModel::Content::list);
  }
}

// Quit ends the program at once while a reading is under way, even one that doesn't look at
// its stop (a file in the middle of a library's parser): nothing waits for the reading.
TEST_F(ImportTest, QuitDoesNotWaitForAReading) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Never destroyed: the reading still waits on them while the program exits.
        static auto& mutex = *new std::mutex;
        static auto& changed = *new std::condition_variable;
        static bool started = false;
        auto engine = scriptedEngine();
        auto model = modelWithCatalogue(*engine);
        ImportViewModel sheet(*model, ImportSource(Kind::rclone), places);
        sheet.setReader([](const ImportSource&, const std::filesystem::path&, std::stop_token) {
          std::unique_lock lock(mutex);
          started = true;
          changed.notify_all();
          // Deaf to its stop; should the exit wait for it all the same, it ends the program
          // after the suite's patience with a status of its own.
          changed.wait_for(lock, patience(), [] { return false; });
          std::_Exit(3);
          return ImportSource::Reading{};
        });
        sheet.load(places.home / "slow.conf");
        {
          std::unique_lock lock(mutex);
          if (!changed.wait_for(lock, patience(), [] { return started; })) std::_Exit(4);
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ImportTest, RcloneListHasNoPasswordsAndNamesWhatIsLeftOut) {
  auto engine = scriptedEngine();
  auto model = modelWithCatalogue(*engine);
  sourceFile(Kind::rclone,
             "[share]\ntype = webdav\nurl = https://dav.example.org/\npass = obscured\n"
             "bearer_token_command = sh -c 'touch /tmp/owned'\nno_such_option = 1\n"
             "[vault]\ntype = crypt\nremote = share:\n");
  ImportViewModel sheet(*model, ImportSource(Kind::rclone), places);
  sheet.autoLoad();
  ASSERT_TRUE(drainUntil([&] { return !sheet.reading(); }));
  ASSERT_EQ(sheet.candidates().size(), 2u);
  EXPECT_FALSE(sheet.note());
  const auto& share = byName(sheet, "share");
  EXPECT_FALSE(share.secretName);
  EXPECT_EQ(sheet.droppedOptions(share),
            (std::vector<std::string>{"bearer_token_command", "no_such_option"}));
  EXPECT_EQ(sheet.droppedText(share), "Options left out: bearer_token_command, no_such_option");
  EXPECT_EQ(namesOf(sheet.toImport()), std::vector<std::string>{"share"});
  EXPECT_FALSE(sheet.droppedText(byName(sheet, "vault")));
}

TEST_F(ImportTest, BookmarkFoldersAreChosenByTheUser) {
  auto engine = scriptedEngine();
  auto model = modelWithCatalogue(*engine);
  ImportViewModel sheet(*model, ImportSource(Kind::mountainDuck), places);
  sheet.autoLoad();
  ASSERT_TRUE(drainUntil([&] { return !sheet.reading(); }));
  EXPECT_EQ(sheet.content(), ImportViewModel::Content::permission);
  EXPECT_EQ(sheet.permissionText(),
            "Tarnwick needs your permission to read Mountain Duck's connections. Choose them in "
            "the next window; it should open in the right place.");
  // The bookmark folder isn't on this computer: the panel opens at home.
  auto panel = sheet.panel();
  EXPECT_TRUE(panel.chooseFolders);
  EXPECT_TRUE(panel.showHidden);
  EXPECT_EQ(panel.folder, places.home);
  EXPECT_EQ(panel.prompt, "Choose");
  auto bookmarks = ImportSource(Kind::mountainDuck).location(places).path;
  std::filesystem::create_directories(bookmarks);
  EXPECT_EQ(sheet.panel().folder, bookmarks.parent_path());

  writeTextFile(bookmarks / "a.duck",
                "<plist><dict><key>Protocol</key><string>s3</string><key>Hostname</key>"
                "<string>s3.amazonaws.com</string><key>Nickname</key><string>Bucket</string>"
                "</dict></plist>");
  writeTextFile(bookmarks / "b.duck",
                "<plist><dict><key>Protocol</key><string>sftp</string><key>Hostname</key>"
                "<string>h</string></dict></plist>");
  sheet.load(bookmarks);
  ASSERT_TRUE(drainUntil([&] { return !sheet.reading(); }));
  ASSERT_EQ(sheet.content(), ImportViewModel::Content::list);
  EXPECT_EQ(sheet.note(),
            "Passwords stay with the other program, where Tarnwick can't read them, so enter "
            "each one here. You only do this once.");
  EXPECT_EQ(sheet.secretLabel(byName(sheet, "Bucket")), "Secret access key");
  EXPECT_EQ(sheet.secretLabel(byName(sheet, "h")), "Password");
  EXPECT_FALSE(sheet.canImport());
  sheet.setSecret(byName(sheet, "h").id, "pw");
  EXPECT_EQ(namesOf(sheet.toImport()), std::vector<std::string>{"h"});

  // A file that holds nothing usable.
  writeTextFile(places.home / "notes.txt", "hello");
  sheet.load(places.home / "notes.txt");
  ASSERT_TRUE(drainUntil([&] { return !sheet.reading(); }));
  EXPECT_EQ(sheet.content(), ImportViewModel::Content::nothingFound);
  EXPECT_FALSE(sheet.canImport());

  // A file source's panel opens in the file's folder and takes files only.
  ImportViewModel fileZilla(*model, ImportSource(Kind::fileZilla), places);
  auto file = sourceFile(Kind::fileZilla, siteManager(""));
  EXPECT_FALSE(fileZilla.panel().chooseFolders);
  EXPECT_EQ(fileZilla.panel().folder, file.parent_path());
}

TEST_F(ImportTest, AReopenedSheetFindsTheRunUnderWayAndWhatItImported) {
  GatedEngine gated;
  auto model = modelWithCatalogue(*gated.engine);
  sourceFile(Kind::fileZilla, siteManager(sftpSite("Alpha", "1", "1", "secret")));

  auto first = std::make_unique<ImportViewModel>(*model, ImportSource(Kind::fileZilla), places);
  first->autoLoad();
  ASSERT_TRUE(drainUntil([&] { return !(*first).reading(); }));
  first->startImport();
  EXPECT_TRUE(first->working());
  EXPECT_FALSE(first->canImport());
  ASSERT_TRUE(drainUntil([&] { return gated.waiting() == 1; }));

  // The sheet is closed while the run goes on; opened again, the same file reads anew.
  first.reset();
  ImportViewModel second(*model, ImportSource(Kind::fileZilla), places);
  second.autoLoad();
  ASSERT_TRUE(drainUntil([&] { return !second.reading(); }));
  ASSERT_EQ(second.candidates().size(), 1u);
  EXPECT_TRUE(second.working());
  EXPECT_FALSE(second.canImport());
  second.startImport();  // refused: one run at a time

  gated.open();
  ASSERT_TRUE(drainUntil([&] { return !second.working(); }));
  EXPECT_EQ(namesOf(second.candidates()), std::vector<std::string>{"Alpha"});
  ASSERT_EQ(model->connections().size(), 1u);
  EXPECT_EQ(model->connections()[0].displayName, "Alpha");
  EXPECT_TRUE(second.isImported(second.candidates()[0]));
  EXPECT_FALSE(second.switchEnabled(second.candidates()[0]));
  EXPECT_EQ(second.dismissTitle(), "Done");
  EXPECT_EQ(second.secret(second.candidates()[0].id), "");  // its password is let go
  auto commands = gated.engine->commands();
  auto creates = std::count(commands.begin(), commands.end(), std::string("config/create"));
  EXPECT_EQ(creates, 1);

  // Read once more: still marked, never ready again.
  second.autoLoad();
  ASSERT_TRUE(drainUntil([&] { return !second.reading(); }));
  EXPECT_TRUE(second.isImported(second.candidates()[0]));
  second.setSelected(second.candidates()[0].id, true);
  EXPECT_TRUE(second.toImport().empty());
}

namespace {

class EngineImportTest : public ImportTest {
 protected:
  void SetUp() override {
    ImportTest::SetUp();
    daemon = RcloneDaemon::create();
  }
  void TearDown() override {
    daemon.reset();
    ImportTest::TearDown();
  }
  std::shared_ptr<RcloneDaemon> daemon;
};

}  // namespace

TEST_F(EngineImportTest, ImportsOneAfterAnotherAndGoesOnPastAFailure) {
  auto model = makeModel(daemon);
  onWorker([&] { model->loadCatalog(); });
  ASSERT_FALSE(model->catalogError()) << *model->catalogError();

  StubHTTPServer dav(emptyDAVFolder);
  int closedPort = 0;
  ::close(listenOnLoopback(closedPort));
  sourceFile(Kind::rclone,
             "[Charlie]\ntype = webdav\nurl = " + dav.url("/c") +
                 "\n[Broken]\ntype = webdav\nurl = http://127.0.0.1:" + std::to_string(closedPort) +
                 "/b\n[Alpha]\ntype = webdav\nurl = " + dav.url("/a") + "\n");
  ImportViewModel sheet(*model, ImportSource(Kind::rclone), places);
  sheet.autoLoad();
  ASSERT_TRUE(drainUntil([&] { return !sheet.reading(); }));
  EXPECT_EQ(namesOf(sheet.toImport()), (std::vector<std::string>{"Alpha", "Broken", "Charlie"}));

  sheet.startImport();
  ASSERT_TRUE(drainUntil([&] { return !sheet.working(); }));
  std::vector<std::string> added;
  for (const auto& connection : model->connections()) added.push_back(connection.displayName);
  EXPECT_EQ(added, (std::vector<std::string>{"Alpha", "Charlie"}));
  const auto& broken = byName(sheet, "Broken");
  EXPECT_TRUE(sheet.isImported(byName(sheet, "Alpha")));
  EXPECT_TRUE(sheet.isImported(byName(sheet, "Charlie")));
  EXPECT_FALSE(sheet.isImported(broken));
  ASSERT_TRUE(sheet.result(broken));
  EXPECT_FALSE(sheet.result(broken)->empty());
  EXPECT_FALSE(sheet.result(byName(sheet, "Alpha")));
  EXPECT_EQ(sheet.dismissTitle(), "Done");
  // The engine keeps only what was imported.
  auto remotes = daemon->call("config/listremotes", JSON::object(), 60).value("remotes", JSON());
  EXPECT_EQ(remotes.size(), 2u);

  // Import again tries only the one that failed.
  EXPECT_EQ(namesOf(sheet.toImport()), std::vector<std::string>{"Broken"});
  sheet.startImport();
  ASSERT_TRUE(drainUntil([&] { return !sheet.working(); }));
  EXPECT_EQ(model->connections().size(), 2u);
  EXPECT_TRUE(sheet.result(broken));
}

// An anonymous FileZilla site asks for no password, and the engine still gets the one it
// needs: the import reaches the server (here, nothing listens) instead of failing on the
// password.
TEST_F(EngineImportTest, AnAnonymousSiteNeedsNoPassword) {
  auto model = makeModel(daemon);
  onWorker([&] { model->loadCatalog(); });
  int closedPort = 0;
  ::close(listenOnLoopback(closedPort));
  sourceFile(Kind::fileZilla, siteManager(server({{"Host", "127.0.0.1"},
                                                  {"Port", std::to_string(closedPort)},
                                                  {"Name", "Mirror"},
                                                  {"Protocol", "6"},
                                                  {"Logontype", "0"}})));
  ImportViewModel sheet(*model, ImportSource(Kind::fileZilla), places);
  sheet.autoLoad();
  ASSERT_TRUE(drainUntil([&] { return !sheet.reading(); }));
  ASSERT_EQ(namesOf(sheet.toImport()), std::vector<std::string>{"Mirror"});
  sheet.startImport();
  ASSERT_TRUE(drainUntil([&] { return !sheet.working(); }));
  auto failure = sheet.result(byName(sheet, "Mirror"));
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find("connection refused"), std::string::npos) << *failure;
}
