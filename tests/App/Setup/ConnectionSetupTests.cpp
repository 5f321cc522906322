// The setup controller against a scripted engine: the dialogue, the drive choice, the
// connection check, the bucket-region probes and cancelling.

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <regex>

#include "App/Setup/SetupTestSupport.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/URLSession.h"
#include "Shared/RcloneError.h"
#include "Shared/RcloneJobTestSupport.h"
#include "Shared/SharedContainer.h"

using namespace tarnwick;
using namespace tarnwick::testing;
using Kind = ConnectionSetup::Phase::Kind;

namespace {

// The failure is given twice, as the HTTP status and as "status" in the body, next to the "error"
// text. That text is what the tests expect to find again in the wording of a failed phase.
StubHTTPServer::Response engineError(const std::string& message) {
  return ScriptedEngine::reply(JSON{{"error", message}, {"status", 500}}, 500);
}

// Keys in extra are merged into the top level of the reply, so {"Error", ...} ends up beside
// "State" and "Option". An extra key with one of those two names would replace it.
JSON question(const std::string& state, const std::string& option, JSON extra = JSON::object()) {
  // "dflt" is the default that tests look for in setup->answer() once a question is shown.
  JSON reply{{"State", state}, {"Option", {{"Name", option}, {"DefaultStr", "dflt"}}}};
  for (auto& [key, value] : extra.items()) reply[key] = value;
  return reply;
}

// "Value" is the drive ID that goes back as the answer, "Help" the description that decides its
// rank. The drives keep the order given here, which matters because drives of equal rank are tried
// in that order.
JSON driveQuestion(const std::string& state,
                   const std::vector<std::pair<std::string, std::string>>& drives) {
  // Starting from an array keeps "Examples" a JSON list, [] and not null, when no drives are
  // given.
  JSON examples = JSON::array();
  for (const auto& [value, help] : drives) examples.push_back({{"Value", value}, {"Help", help}});
  return {{"State", state}, {"Option", {{"Name", "config_driveid"}, {"Examples", examples}}}};
}

// An engine whose configuration dialogue replies are given in order; "operations/list" answers
// with the bucket list or the check's reply; everything else succeeds with an empty object.
class ScriptedSetupTest : public ::testing::Test {
 protected:
  // Tests with a table of cases call TearDown and SetUp again for each case to get a fresh engine
  // log and a fresh model. Only replies, engine and model are renewed; checkReply, bucketReply,
  // remotes and the hold flags keep what an earlier case set.
  void SetUp() override {
    replies.clear();
    // The handler holds the mutex from start to end, so requests are answered one at a time and
    // the tests can change the shared members under the same mutex.
    engine = std::make_unique<ScriptedEngine>([this](const std::string& command, const JSON& body) {
      std::unique_lock lock(mutex);
      // Parks the create until the test clears holdCreate. Waiting gives up the mutex, which lets
      // the test take it and lets other commands be answered meanwhile.
      if (command == "config/create" && holdCreate) {
        createArrived = true;
        changed.notify_all();
        changed.wait(lock, [&] { return !holdCreate; });
      }
      if (command == "config/listremotes") return ScriptedEngine::reply({{"remotes", remotes}});
      // Asked when a value needs the engine's word on whether it obscures it.
      if (command == "config/providers") return ScriptedEngine::reply(capturedCatalogue());
      // Create and update draw from the same queue, as either may return the next question. An
      // update that carries a region is the region lookup writing its result; it must not use up a
      // scripted reply and falls through to the empty object below.
      bool dialogue = command == "config/create" ||
                      (command == "config/update" && !body["parameters"].contains("region"));
      if (dialogue) {
        // An empty object has no state and no question, so it ends the dialogue. Tests that script
        // nothing therefore go straight from the create to the check.
        if (replies.empty()) return ScriptedEngine::reply(JSON::object());
        auto reply = replies.front();
        replies.pop_front();
        return reply;
      }
      // Both listings use the same command. The connection check is told apart by the noMimeType
      // option it sends; a listing without it is the bucket lookup.
      if (command == "operations/list")
        return body["opt"].contains("noMimeType") ? checkReply : bucketReply;
      return ScriptedEngine::reply(JSON::object());
    });
    model = std::make_shared<RecordingSetupModel>(engine->daemon);
  }
  // Runs what is still queued for the main queue while the fixture's engine and model are alive.
  void TearDown() override { platform::MainQueue::shared().drain(); }

  // Adds to the end of the queue and does not clear it, so a test can script a second round after
  // the first has been used up.
  void script(std::initializer_list<JSON> dialogue) {
    std::lock_guard lock(mutex);
    for (const auto& reply : dialogue) replies.push_back(ScriptedEngine::reply(reply));
  }

  // Gives the parsed bodies in the order of the engine's request log. The whole target must match,
  // and a body that isn't JSON appears as null, so the count still equals the number of requests.
  std::vector<JSON> bodies(const std::string& command) {
    std::vector<JSON> found;
    for (const auto& request : engine->requests())
      if (request.target == "/" + command)
        found.push_back(platform::parseJSON(request.body).value_or(JSON()));
    return found;
  }
  // The results sent with "continue", in order.
  std::vector<std::string> answers() {
    // An update without "continue", such as the one that starts a sign-in for an existing
    // connection, is not an answer and is left out.
    std::vector<std::string> sent;
    for (const auto& body : bodies("config/update"))
      if (body["opt"].value("continue", false)) sent.push_back(body["opt"]["result"]);
    return sent;
  }
  std::vector<std::string> engineCommands() { return engine->commands(); }

  // An engine whose sign-in waits for the browser until the test lets it go (holdCreate),
  // then reports that no code came back, as the engine does when its listener is called
  // without one.
  void useEngineWaitingForTheBrowser() {
    // Replaces the engine made by SetUp. The model is built anew below because it was given the
    // old engine's daemon, so a setup must be made after this call to talk to the new one.
    engine = std::make_unique<ScriptedEngine>([this](const std::string& command, const JSON& body) {
      if (command == "config/create")
        return ScriptedEngine::reply(question("s1", "config_is_local"));
      // Here the create returns at once and the answer to config_is_local is what waits.
      // createArrived then means that the sign-in wait has begun, although its name speaks of the
      // create.
      if (command == "config/update" && body["opt"].value("continue", false)) {
        std::unique_lock lock(mutex);
        createArrived = true;
        changed.notify_all();
        changed.wait(lock, [&] { return !holdCreate; });
        return engineError("failed to get token: No code returned by remote server");
      }
      return ScriptedEngine::reply(JSON::object());
    });
    model = std::make_shared<RecordingSetupModel>(engine->daemon);
  }
  // Starts the connection on the main queue and waits until the engine holds its create.
  void connectUntilCreateArrives(ConnectionSetup& setup) {
    // The synchronous hop returns once connect() has run on the main queue, so this must be called
    // from another thread while the main queue is being served, as the tests do inside
    // serveMainQueueWhile.
    platform::MainQueue::shared().sync([&] { setup.connect(); });
    std::unique_lock lock(mutex);
    // The flag covers an engine that was faster: if the request came before this wait, the
    // predicate is already true and nothing blocks.
    changed.wait(lock, [&] { return createArrived; });
  }
  // How often an engine was started for the test, from its log.
  std::size_t engineStarts() {
    // The call needs a running engine. Had the engine been stopped earlier, answering would take a
    // new start, and that start would show in the log read next.
    engine->daemon->call("core/version", JSON::object(), 60);
    auto log = platform::readFile(engine->daemon->logFileURL()).value_or("");
    std::size_t starts = 0;
    // Each search begins one character after the last match, so every start line is counted once.
    // A log that can't be read counts as zero starts.
    for (auto at = log.find("Serving remote control"); at != std::string::npos;
         at = log.find("Serving remote control", at + 1))
      ++starts;
    return starts;
  }

  std::unique_ptr<ScriptedEngine> engine;
  std::shared_ptr<RecordingSetupModel> model;
  // Guards replies, holdCreate and createArrived, which the engine's handler and the tests share
  // across threads.
  std::mutex mutex;
  // Signals both ways: the handler tells the test that a request has arrived, the test or a
  // listener tells the handler to go on. Each waiter checks its own predicate, hence notify_all.
  std::condition_variable changed;
  std::deque<StubHTTPServer::Response> replies;
  // The default is an empty listing, which passes the check. Tests replace it before they start
  // the flow.
  StubHTTPServer::Response checkReply = ScriptedEngine::reply({{"list", JSON::array()}});
  StubHTTPServer::Response bucketReply = ScriptedEngine::reply({{"list", JSON::array()}});
  // The names config/listremotes reports as taken. A new flow draws another ID if its own is among
  // them.
  JSON remotes = JSON::array();
  bool holdCreate = false;
  bool createArrived = false;
};

// --- Starting a flow

TEST_F(ScriptedSetupTest, NewFlowNamesAfterThePresetAndSkipsTakenNames) {
  struct Case {
    std::vector<std::string> taken;
    std::string expected;
  };
  const std::string title = "WebDAV (HTTPS)";
  // With the title and "title 2" taken the next free name is "title 3"; with only "title 2" taken
  // the plain title is still free. Names are compared exactly, so a lower-case variant or one with
  // a leading space doesn't count as taken.
  for (const auto& c : std::vector<Case>{{{}, title},
                                         {{title, title + " 2"}, title + " 3"},
                                         {{title + " 2"}, title},
                                         {{"webdav (https)", " " + title}, title}}) {
    model->list.clear();
    for (const auto& name : c.taken) {
      Connection connection;
      connection.displayName = name;
      model->list.push_back(connection);
    }
    auto setup = makeSetup("webdav-https", model);
    EXPECT_EQ(setup->name(), c.expected);
    // The remote ID is "tk" and ten lower-case hex digits. It is drawn at random and doesn't come
    // from the display name.
    EXPECT_TRUE(std::regex_match(setup->remoteID(), std::regex("tk[0-9a-f]{10}")))
        << setup->remoteID();
    EXPECT_EQ(setup->phase(), ConnectionSetup::Phase::form());
    EXPECT_FALSE(setup->isEditing());
  }
  // Two flows for the same preset and the same list of connections must still get different IDs,
  // or they would write to the same remote.
  EXPECT_NE(makeSetup("webdav-https", model)->remoteID(),
            makeSetup("webdav-https", model)->remoteID());
}

TEST_F(ScriptedSetupTest, RequiredFieldsDecideWhetherTheFormCanContinue) {
  // One option for each way to be complete: a required switch, a required option with a default
  // and an optional one don't block the form. Only "needed", required and without a default, is
  // reported as missing.
  BackendInfo backend(JSON{{"Name", "custom"},
                           {"Options",
                            {{{"Name", "needed"}, {"Required", true}},
                             {{"Name", "flag"}, {"Required", true}, {"Type", "bool"}},
                             {{"Name", "defaulted"}, {"Required", true}, {"DefaultStr", "x"}},
                             {{"Name", "free"}}}}});
  Preset preset;
  preset.id = "custom";
  preset.title = "Custom";
  preset.backend = "custom";
  auto setup = ConnectionSetup::create(preset, backend, model);
  auto missing = [&] {
    std::vector<std::string> names;
    for (const auto& option : setup->missingFields()) names.push_back(option.name);
    return names;
  };
  EXPECT_EQ(missing(), std::vector<std::string>{"needed"});
  EXPECT_FALSE(setup->canContinue());
  setup->setValue("needed", "  ");  // blanks count as filled here; create drops them
  EXPECT_TRUE(missing().empty());
  EXPECT_TRUE(setup->canContinue());
  // The name is judged differently from the fields: spaces and tabs alone count as no name, so the
  // form is blocked again although no field is missing.
  setup->setName(" \t ");
  EXPECT_FALSE(setup->canContinue());
}

TEST_F(ScriptedSetupTest, PastedServerAddressIsTakenApart) {
  auto setup = makeSetup("sftp", model);
  // Only the host is set. The address is split on the way in: "me" goes to user,
  // "files.example.com" stays as host and "2222" goes to port.
  setup->setValue("host", "sftp://me@files.example.com:2222/home");
  EXPECT_EQ(setup->values().at("host"), "files.example.com");
  EXPECT_EQ(setup->values().at("user"), "me");
  EXPECT_EQ(setup->values().at("port"), "2222");
}

// --- Create and the dialogue

TEST_F(ScriptedSetupTest, CreateSendsTrimmedChangedValuesAndUntrimmedPasswords) {
  auto setup = makeSetup("sftp", model);
  setup->setValues({{"host", " files.example.com "},
                    {"user", "root"},  // the default, not required: left out
                    {"port", "2200 "},
                    {"pass", " s3cret "},  // a password is never trimmed
                    {"key_file", "   "}});
  runToEnd(setup, [&] { setup->connect(); });

  auto creates = bodies("config/create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0]["name"], setup->remoteID());
  EXPECT_EQ(creates[0]["type"], "sftp");
  // Compares the whole object, so an extra parameter would fail too. Of the five values, user is
  // dropped for being the default and key_file for being blank; host and port lose their spaces
  // and pass keeps them.
  EXPECT_EQ(creates[0]["parameters"],
            (JSON{{"host", "files.example.com"}, {"port", "2200"}, {"pass", " s3cret "}}));
  // nonInteractive makes the engine return its questions as replies, and obscure tells it to
  // obscure the password, which is sent here in plain text.
  EXPECT_EQ(creates[0]["opt"], (JSON{{"nonInteractive", true}, {"obscure", true}}));
  // The engine asked nothing: the root is listed, then the connection is added.
  auto checks = bodies("operations/list");
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0]["fs"], setup->remoteID() + ":");
  ASSERT_EQ(setup->phase().kind, Kind::finished);
  EXPECT_EQ(setup->phase().connection->id, setup->remoteID());
  EXPECT_EQ(model->recorded(), std::vector<std::string>{"addConnection " + setup->remoteID()});
  // Once the connection is added the remote belongs to it. The flow gives up its claim, so a later
  // cancel has nothing to delete.
  EXPECT_FALSE(setup->remoteCreated());
}

TEST_F(ScriptedSetupTest, FixedValuesWinOverImpliedOnesAndSignInBackendsGetTheTemplate) {
  auto setup = makeSetup("drive", model);
  auto expectedFixed = setup->preset().fixed;
  runToEnd(setup, [&] { setup->connect(); });
  auto parameters = bodies("config/create").at(0)["parameters"];
  // Whatever the preset fixes must arrive unchanged, even where the flow would have put in a value
  // of its own.
  for (const auto& [key, value] : expectedFixed) EXPECT_EQ(parameters[key], value) << key;
  auto page = parameters.value("config_template", "");
  EXPECT_EQ(page, ConnectionSetup::signInPageTemplate());
  // The page is stored as a value in the engine's configuration file, where a line break would end
  // the value.
  EXPECT_EQ(page.find('\n'), std::string::npos);
  EXPECT_NE(page.find("{{ if .OK }}Signed in to Tarnwick{{ else }}Sign-in didn't work{{ end }}"),
            std::string::npos);
  EXPECT_NE(page.find("{{ .Description }}"), std::string::npos);
}

// The page the browser shows after a sign-in speaks the user's language, and says so.
TEST(SignInPage, SpeaksTheChosenLanguage) {
  // Points the main bundle at the source tree's resources so that the translations can be found.
  // It is process-wide state and is reset at the end of the test.
  platform::Bundle::setMain(std::make_shared<platform::Bundle>(
      platform::Bundle::applicationIdentifier,
      std::filesystem::path(TARNWICK_SOURCE_DIR) / "resources", JSON::object()));
  struct Case {
    const char* language;
    const char* tag;
    const char* heading;
  } cases[] = {
      {"en", "<html lang=\"en\">", "<h1>You're signed in</h1>"},
      {"de", "<html lang=\"de\">", "<h1>Sie sind angemeldet</h1>"},
      {"ja", "<html lang=\"ja\">", "<h1>サインインしました</h1>"},
  };
  for (const auto& c : cases) {
    // The language is read when the page is built, so changing the preference between two calls is
    // enough to change the page.
    sharedDefaults().set("language", c.language);
    auto page = ConnectionSetup::signInPageTemplate();
    EXPECT_NE(page.find(c.tag), std::string::npos) << c.language;
    EXPECT_NE(page.find(c.heading), std::string::npos) << c.language;
    EXPECT_EQ(page.find('\n'), std::string::npos);
    // The engine's fields stay for it to fill.
    EXPECT_NE(page.find("{{ if .OK }}"), std::string::npos) << c.language;
    EXPECT_NE(page.find("<p>{{ .Description }}</p>"), std::string::npos) << c.language;
    // Finds wording left in English: the English heading contains "signed in", which a translated
    // page must not.
    if (std::string(c.language) != "en")
      EXPECT_EQ(page.find("signed in"), std::string::npos) << c.language;
  }
  // The preference outlives the test, so it is removed; later tests that compare English wording
  // would otherwise see the last language of the table.
  sharedDefaults().remove("language");
  platform::Bundle::setMain(nullptr);
}

TEST_F(ScriptedSetupTest, EngineQuestionsAreAnsweredOrShown) {
  struct Case {
    std::string preset;
    std::string option;
    std::optional<std::string> answer;  // none: shown to the user
  };
  // The same question can have a different answer for each preset. config_type is answered
  // "onedrive" for onedrive, "search" for sharepoint, and is shown for drive; config_team_drive is
  // answered for drive but shown for WebDAV.
  const std::vector<Case> cases{
      {"onedrive", "config_type", "onedrive"},
      {"sharepoint", "config_type", "search"},
      {"webdav-https", "config_drive_ok", "true"},
      {"drive", "config_shared_client_id", "true"},
      {"drive", "config_change_team_drive", "false"},
      {"drive", "config_team_drive", "false"},
      {"webdav-https", "config_refresh_token", "true"},
      {"webdav-https", "config_team_drive", std::nullopt},
      {"sharepoint", "config_driveid", std::nullopt},
      {"drive", "config_type", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset + " " + c.option);
    // Drains the old case's work first, then renews engine and model, so that answers() and
    // bodies() see the requests of this case alone.
    TearDown();
    SetUp();
    // The empty object ends the dialogue after an automatic answer. In the cases where the
    // question is shown it stays unused, because no answer is sent.
    script({question("s1", c.option), JSON::object()});
    auto setup = makeSetup(c.preset, model);
    auto phases = recordPhases(setup);
    runToEnd(setup, [&] { setup->connect(); });
    if (c.answer) {
      EXPECT_EQ(answers(), std::vector<std::string>{*c.answer});
      EXPECT_EQ(bodies("config/update").at(0)["opt"]["state"], "s1");
      EXPECT_EQ(setup->phase().kind, Kind::finished);
      EXPECT_NE(
          std::find(phases->begin(), phases->end(), ConnectionSetup::Phase::working("Setting up…")),
          phases->end());
    } else {
      // A question for the user stops the flow without an update to the engine, and the engine's
      // default is already filled in as the answer.
      EXPECT_TRUE(answers().empty());
      ASSERT_EQ(setup->phase().kind, Kind::question);
      EXPECT_EQ(setup->phase().question->state, "s1");
      EXPECT_EQ(setup->phase().question->option.name, c.option);
      EXPECT_EQ(setup->answer(), "dflt");
    }
  }
}

TEST_F(ScriptedSetupTest, QuestionCarriesTheEngineErrorAndTheAnswerGoesBackAsTyped) {
  script({question("s1", "host", {{"Error", "host is not reachable"}}), JSON::object()});
  auto setup = makeSetup("webdav-https", model);
  runToEnd(setup, [&] { setup->connect(); });
  ASSERT_EQ(setup->phase().kind, Kind::question);
  EXPECT_EQ(setup->phase().question->error, "host is not reachable");
  EXPECT_EQ(setup->answer(), "dflt");

  // The first run ended at the question and the flow waits there. Submitting resumes it with the
  // state of the question passed in.
  runToEnd(setup, [&] {
    setup->setAnswer(" other ");
    setup->runSubmitAnswer(*setup->phase().question);
  });
  // The spaces survive. Values sent with the create are trimmed, but an answer to a question goes
  // out as it was typed.
  EXPECT_EQ(answers(), std::vector<std::string>{" other "});
  EXPECT_EQ(setup->phase().kind, Kind::finished);
  // A backend without a browser sign-in sends no page with its updates.
  EXPECT_EQ(bodies("config/update").at(0)["parameters"], JSON::object());
}

// An answer with a line break would break the engine's configuration file: the question
// comes back saying why, and the engine hears nothing. A PEM key goes on one line.
TEST_F(ScriptedSetupTest, AnswersWithLineBreaksAreAskedAgainOrWrittenOnOneLine) {
  script({question("s1", "host"), question("s2", "key_pem"), JSON::object()});
  auto setup = makeSetup("webdav-https", model);
  runToEnd(setup, [&] { setup->connect(); });
  ASSERT_EQ(setup->phase().kind, Kind::question);
  // The rejection happens before any request, so the scripted reply with "s2" is still in the
  // queue and the question returns with its old state "s1".
  runToEnd(setup, [&] {
    setup->setAnswer("a\nb");
    setup->runSubmitAnswer(*setup->phase().question);
  });
  ASSERT_EQ(setup->phase().kind, Kind::question);
  EXPECT_EQ(setup->phase().question->state, "s1");
  EXPECT_EQ(setup->phase().question->error,
            "The answer must be on one line. Remove the line breaks, then try again.");
  EXPECT_TRUE(answers().empty());

  runToEnd(setup, [&] {
    setup->setAnswer("example.org");
    setup->runSubmitAnswer(*setup->phase().question);
  });
  ASSERT_EQ(setup->phase().question->option.name, "key_pem");
  runToEnd(setup, [&] {
    // Both kinds of line break, \r\n and \n, become the two characters backslash and n. The key's
    // four lines reach the engine as one line with three such marks.
    setup->setAnswer("-----BEGIN KEY-----\r\nAB\nCD\n-----END KEY-----");
    setup->runSubmitAnswer(*setup->phase().question);
  });
  EXPECT_EQ(answers(), (std::vector<std::string>{
                           "example.org", "-----BEGIN KEY-----\\nAB\\nCD\\n-----END KEY-----"}));
  EXPECT_EQ(setup->phase().kind, Kind::finished);
}

TEST_F(ScriptedSetupTest, EmptyStateEndsTheDialogueEvenWithAnOption) {
  // An empty state means the engine has nothing to go on from, so the question beside it is
  // ignored and the flow moves on to the check.
  script({question("", "host")});
  auto setup = makeSetup("webdav-https", model);
  runToEnd(setup, [&] { setup->connect(); });
  EXPECT_EQ(setup->phase().kind, Kind::finished);
  EXPECT_EQ(bodies("operations/list").size(), 1u);
}

TEST_F(ScriptedSetupTest, EngineErrorWithoutQuestionFailsTheFlow) {
  // There is a state but no option, so there is nothing to ask. The error text becomes the failure
  // as it stands, and the connection check isn't reached.
  script({JSON{{"Error", "couldn't connect: refused"}, {"State", "s1"}}});
  auto setup = makeSetup("webdav-https", model);
  runToEnd(setup, [&] { setup->connect(); });
  EXPECT_EQ(setup->phase(), ConnectionSetup::Phase::failed("couldn't connect: refused"));
  // The remote made by the create stays until the flow is cancelled or created again.
  EXPECT_TRUE(setup->remoteCreated());
}

TEST_F(ScriptedSetupTest, BrowserSignInShowsSigningInAndWordsItsFailure) {
  script({question("s1", "config_is_local")});
  {
    // script() wraps its values as successful replies, so a failing one is added by hand. The
    // block frees the mutex before the flow starts, since the handler needs it to answer.
    std::lock_guard lock(mutex);
    replies.push_back(engineError("failed to get token: access_denied"));
  }
  auto setup = makeSetup("drive", model);
  auto phases = recordPhases(setup);
  runToEnd(setup, [&] { setup->connect(); });
  EXPECT_EQ(answers(), std::vector<std::string>{"true"});
  EXPECT_NE(std::find(phases->begin(), phases->end(), ConnectionSetup::Phase::signingIn()),
            phases->end());
  // The engine's own words are kept and put after a sentence saying which step failed.
  EXPECT_EQ(setup->phase(), ConnectionSetup::Phase::failed(
                                "Sign-in didn't complete. failed to get token: access_denied"));
  // The update carried the sign-in page, and nothing asked for the application's front.
  EXPECT_TRUE(bodies("config/update").at(0)["parameters"].contains("config_template"));
}

TEST_F(ScriptedSetupTest, SignInThatEndsBringsTheApplicationBack) {
  script({question("s1", "config_is_local"), JSON::object()});
  auto setup = makeSetup("drive", model);
  runToEnd(setup, [&] { setup->connect(); });
  EXPECT_EQ(setup->phase().kind, Kind::finished);
  auto events = model->recorded();
  // The sign-in link is dropped before the application is brought to the front, and both come
  // before anything else the model records.
  EXPECT_EQ(events.at(0), "clearSignInURL");
  EXPECT_EQ(events.at(1), "activate");
}

// --- Drive choice

TEST(DriveChoice, RanksByDescriptionPrefixKeepingTheEngineOrder) {
  // The same in every language the user may run in.
  for (bool turkish : {false, true}) {
    std::optional<tarnwick::testing::ScopedTurkishLocale> locale;
    if (turkish) locale.emplace();
    // Lower is better. The rank looks at how the description begins, ignoring case: 0 for
    // OneDrive, 2 for the two library names below, 1 for the rest. "My OneDrive" gets 1 because
    // the word isn't at the start.
    EXPECT_EQ(ConnectionSetup::drivePriority("OneDrive"), 0);
    EXPECT_EQ(ConnectionSetup::drivePriority("ONEDRIVE (business)"), 0);
    EXPECT_EQ(ConnectionSetup::drivePriority("ODCMetadataArchive"), 2);
    EXPECT_EQ(ConnectionSetup::drivePriority("PersonalCacheLibrary"), 2);
    EXPECT_EQ(ConnectionSetup::drivePriority("My OneDrive"), 1);
  }
  std::vector<OptionInfo::Example> examples(5);
  const std::pair<const char*, const char*> drives[] = {{"a", "ODCMetadataArchive"},
                                                        {"b", "Documents"},
                                                        {"c", "Pictures"},
                                                        {"d", "OneDrive"},
                                                        {"e", "personalcachelibrary"}};
  for (std::size_t i = 0; i < 5; ++i) {
    examples[i].value = drives[i].first;
    examples[i].help = drives[i].second;
  }
  // The ranks are a 2, b 1, c 1, d 0, e 2. Sorting by rank alone gives d, then b and c, then a and
  // e, with equal ranks in the engine's order.
  EXPECT_EQ(ConnectionSetup::rankedDriveIDs(examples),
            (std::vector<std::string>{"d", "b", "c", "a", "e"}));
}

TEST_F(ScriptedSetupTest, RejectedDrivesAreRetriedOnceEachThenTheEngineMessageEndsIt) {
  auto drives = driveQuestion(
      "d", {{"arch", "odcmetadataarchive"}, {"docs", "Documents"}, {"main", "OneDrive"}});
  JSON rejected{{"Error", "drive not accessible"}, {"State", "again"}};
  // The create returns the type question, answered "onedrive". Then each round takes two answers:
  // a drive ID, which is rejected, and an empty answer, which brings the drive list back. After
  // the third rejection no drive is left, so the flow ends without another empty answer.
  script({question("t", "config_type"), drives, rejected, drives, rejected, drives, rejected});
  auto setup = makeSetup("onedrive", model);
  runToEnd(setup, [&] { setup->connect(); });
  // The order follows the rank and not the list: "main" is OneDrive, "docs" is an ordinary
  // library, and "arch" comes last although the engine named it first.
  EXPECT_EQ(answers(), (std::vector<std::string>{"onedrive", "main", "", "docs", "", "arch"}));
  EXPECT_EQ(setup->phase(), ConnectionSetup::Phase::failed("drive not accessible"));
  EXPECT_EQ(setup->triedDrives(), (std::set<std::string>{"arch", "docs", "main"}));

  // A later drive question of the same flow has nothing left to offer.
  script({drives});
  // Connecting again keeps the set of tried drives. All three are in it, so the drive question
  // fails at once, with the application's own message because this time the engine reported no
  // error.
  runToEnd(setup, [&] { setup->connect(); });
  EXPECT_EQ(setup->phase(),
            ConnectionSetup::Phase::failed("Tarnwick couldn't open your OneDrive. Try again, or "
                                           "email support if this keeps happening."));
}

TEST_F(ScriptedSetupTest, EngineRepeatingItsErrorAfterAnEmptyAnswerEndsTheFlow) {
  auto drives = driveQuestion("d", {{"docs", "Documents"}, {"main", "OneDrive"}});
  JSON rejected{{"Error", "drive not accessible"}, {"State", "again"}};
  // "main" is rejected, the empty answer meets the same error and no drive list, and the flow
  // stops there. "docs" is not tried and the last reply stays unused; without this stop the two
  // sides could trade empty answers and errors endlessly.
  script({drives, rejected, rejected, rejected});
  auto setup = makeSetup("onedrive", model);
  runToEnd(setup, [&] { setup->connect(); });
  EXPECT_EQ(answers(), (std::vector<std::string>{"main", ""}));
  EXPECT_EQ(setup->phase(), ConnectionSetup::Phase::failed("drive not accessible"));
}

TEST_F(ScriptedSetupTest, DriveQuestionWithoutDrivesFailsAtOnce) {
  // With no drives to choose from there is no answer worth sending, so the flow fails instead of
  // showing an empty choice.
  script({driveQuestion("d", {})});
  auto setup = makeSetup("onedrive", model);
  runToEnd(setup, [&] { setup->connect(); });
  EXPECT_TRUE(answers().empty());
  EXPECT_EQ(setup->phase().kind, Kind::failed);
}

// --- Connection check

TEST_F(ScriptedSetupTest, FailedCheckNamesWhatToFix) {
  struct Case {
    std::string preset;
    std::string root;
    std::string message;
    std::string text;
    std::optional<std::string> field;
  };
  const std::string general = "Tarnwick couldn't open this connection:\n";
  // The advice depends on three things together: an S3 preset, the words in the error, and whether
  // a bucket was given. If they don't fit, as with NoSuchBucket and no bucket, the general text
  // with the engine's message is used and no field is named. The bucket is the first part of the
  // root path: "/photos/2024/" gives "photos".
  const std::vector<Case> cases{
      {"s3-Wasabi", "", "ListBuckets: AccessDenied: Access Denied",
       "This key can't list your buckets. Enter your bucket name under Folder or bucket, then try "
       "again.",
       "rootPath"},
      {"s3-Wasabi", "/photos/2024/", "NoSuchBucket: The specified bucket does not exist",
       "There's no bucket called “photos”. Check the name under Folder or bucket.", "rootPath"},
      {"s3-Wasabi", "photos", "AccessDenied: Access Denied",
       "This key can't open “photos”. Check the bucket name, and that the key is allowed to use "
       "that bucket.",
       "rootPath"},
      {"s3-Wasabi", "photos", "Forbidden: status code: 403, request id: 1",
       "This key can't open “photos”. Check the bucket name, and that the key is allowed to use "
       "that bucket.",
       "rootPath"},
      {"s3-Wasabi", "photos", "ListBuckets: 403 forbidden", general + "ListBuckets: 403 forbidden",
       std::nullopt},
      {"s3-Wasabi", "", "NoSuchBucket", general + "NoSuchBucket", std::nullopt},
      // The engine's own words (see the engine tests): a refused bucket listing without
      // "ListBuckets", a missing bucket as its root directory not found.
      {"s3-Wasabi", "", "AccessDenied: Access Denied\n\tstatus code: 403, request id: ",
       "This key can't list your buckets. Enter your bucket name under Folder or bucket, then try "
       "again.",
       "rootPath"},
      {"s3-Wasabi", "photos", "directory not found",
       "There's no bucket called “photos”. Check the name under Folder or bucket.", "rootPath"},
      {"s3-Wasabi", "photos/2024", "directory not found", general + "directory not found",
       std::nullopt},
      {"webdav-https", "", "AccessDenied: status code: 403",
       general + "AccessDenied: status code: 403", std::nullopt},
      {"webdav-https", "photos", "AccessDenied", general + "AccessDenied", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset + " " + c.message);
    TearDown();
    SetUp();
    // Set after SetUp, which doesn't restore it; each case overwrites the reply of the case
    // before.
    checkReply = engineError(c.message);
    auto setup = makeSetup(c.preset, model);
    setup->setRootPath(c.root);
    runToEnd(setup, [&] { setup->connect(); });
    EXPECT_EQ(setup->phase(), ConnectionSetup::Phase::failed(c.text));
    EXPECT_EQ(setup->fieldToFix(), c.field);
    // A failed check must not leave a connection in the list, even though its remote already
    // exists in the engine.
    EXPECT_TRUE(model->addedConnections().empty());
  }
}

TEST_F(ScriptedSetupTest, SaveAnywayAddsTheConnectionAfterAFailedCheck) {
  checkReply = engineError("connection refused");
  auto setup = makeSetup("webdav-https", model);
  runToEnd(setup, [&] { setup->connect(); });
  ASSERT_EQ(setup->phase().kind, Kind::failed);
  // Recording starts after the failure, so the comparison below covers the second run alone.
  // Exactly two phases means that neither the dialogue nor the check was repeated.
  auto phases = recordPhases(setup);
  runToEnd(setup, [&] { setup->runSaveAnyway(); });
  EXPECT_EQ(*phases, (std::vector<ConnectionSetup::Phase>{
                         ConnectionSetup::Phase::working("Adding to the file manager…"),
                         ConnectionSetup::Phase::finished(model->addedConnections().at(0))}));
}

TEST_F(ScriptedSetupTest, FailedAddKeepsTheRemoteForSaveAnywayOrCancel) {
  model->addFails = true;
  auto setup = makeSetup("webdav-https", model);
  runToEnd(setup, [&] { setup->connect(); });
  EXPECT_EQ(setup->phase(), ConnectionSetup::Phase::failed("The drive could not be registered."));
  // The engine's remote is complete and only the last step failed. The flow still owns it, so it
  // can be added by another try or deleted by a cancel.
  EXPECT_TRUE(setup->remoteCreated());
}

TEST_F(ScriptedSetupTest, FixFieldReturnsToThePageOfTheField) {
  checkReply = engineError("NoSuchBucket");
  auto setup = makeSetup("s3", model);
  // A region in the form skips the bucket-region lookup, which leaves the check as the step that
  // fails.
  setup->setValue("region", "eu-west-1");
  setup->setRootPath("photos");
  runToEnd(setup, [&] { setup->connect(); });
  ASSERT_EQ(setup->fieldToFix(), "rootPath");

  auto pages = SetupGuide::guide(setup->preset()).pages();
  // Looks up the first page holding the rootPath step, so the test doesn't depend on how the guide
  // is divided into pages. -1 would mean that no page has it.
  int expected = -1;
  for (std::size_t i = 0; i < pages.size() && expected < 0; ++i)
    for (const auto& step : pages[i])
      if (step.field == "rootPath") expected = static_cast<int>(i);
  ASSERT_GE(expected, 0);

  setup->fixField();
  EXPECT_EQ(setup->phase(), ConnectionSetup::Phase::form());
  EXPECT_EQ(setup->page(), expected);
  EXPECT_FALSE(setup->fieldToFix());
  EXPECT_FALSE(setup->fieldFocus()->request());  // only once the form is on screen
  platform::MainQueue::shared().drain();
  EXPECT_EQ(setup->fieldFocus()->request(), "rootPath");

  // The first call already cleared the field to fix. Another call has nowhere to go and leaves the
  // page and the form as they are.
  setup->setPage(0);
  setup->fixField();
  EXPECT_EQ(setup->page(), 0);
  EXPECT_EQ(setup->phase(), ConnectionSetup::Phase::form());
}

TEST_F(ScriptedSetupTest, SigningInAgainRefreshesTheExistingDrive) {
  Connection existing;
  existing.id = "tk0123456789";
  existing.displayName = "Work drive";
  existing.presetID = "drive";
  existing.backend = "drive";
  existing.rootPath = "Projects";
  model->expired = {existing.id};
  auto preset = presetNamed("drive");
  auto setup = ConnectionSetup::editing(existing, preset, capturedBackends().at("drive"), model);
  // A flow for an existing connection starts out working, with no form first, and keeps the
  // connection's ID and name instead of drawing new ones.
  EXPECT_EQ(setup->phase(), ConnectionSetup::Phase::working("Connecting to Google Drive…"));
  EXPECT_EQ(setup->remoteID(), existing.id);
  EXPECT_EQ(setup->name(), "Work drive");

  script({question("s1", "config_refresh_token"), JSON::object()});
  auto phases = recordPhases(setup);
  runToEnd(setup, [&] { setup->runBegin(); });

  auto updates = bodies("config/update");
  // The first update takes the place of the create and receives the scripted question; the second
  // carries the answer to it. Since the remote exists, no create is sent and the names in use
  // aren't asked for.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0]["name"], existing.id);
  EXPECT_EQ(updates[0]["opt"], (JSON{{"nonInteractive", true}, {"obscure", true}}));
  EXPECT_TRUE(bodies("config/create").empty());
  EXPECT_TRUE(bodies("config/listremotes").empty());
  EXPECT_EQ(bodies("operations/list").at(0)["fs"], existing.id + ":Projects");
  EXPECT_EQ(setup->phase(), ConnectionSetup::Phase::finished(existing));
  EXPECT_TRUE(model->expired.empty());
  auto events = model->recorded();
  // Compares the last three events, as the sign-in may record others before them. The expired mark
  // goes first, so that refreshing the states and the drive already sees a valid sign-in.
  EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
            (std::vector<std::string>{"clearSignInExpired " + existing.id, "refreshStates",
                                      "refreshDrive " + existing.id}));
  EXPECT_EQ(std::find(phases->begin(), phases->end(),
                      ConnectionSetup::Phase::working("Adding to the file manager…")),
            phases->end());
}

TEST_F(ScriptedSetupTest, RemoteNameTakenInTheEngineIsDrawnAgain) {
  auto setup = makeSetup("webdav-https", model);
  auto first = setup->remoteID();
  // Reports the ID the flow has already drawn as taken, which forces the new draw that the create,
  // the phase and the added connection must all agree on.
  remotes = JSON::array({first});
  runToEnd(setup, [&] { setup->connect(); });
  EXPECT_NE(setup->remoteID(), first);
  EXPECT_EQ(bodies("config/create").at(0)["name"], setup->remoteID());
  EXPECT_EQ(setup->phase().connection->id, setup->remoteID());
}

// --- Cancelling

TEST_F(ScriptedSetupTest, CancelDeletesOnlyARemoteThisFlowMade) {
  auto setup = makeSetup("webdav-https", model);
  // Nothing was sent to the engine yet, so cancelling must not send anything either, not even a
  // delete.
  runToEnd(setup, [&] { setup->cancel(); });
  EXPECT_TRUE(engineCommands().empty());

  script({question("s1", "host")});
  runToEnd(setup, [&] { setup->connect(); });
  ASSERT_EQ(setup->phase().kind, Kind::question);
  runToEnd(setup, [&] { setup->cancel(); });
  ASSERT_EQ(bodies("config/delete").size(), 1u);
  EXPECT_EQ(bodies("config/delete")[0]["name"], setup->remoteID());
  EXPECT_EQ(setup->phase().kind, Kind::question);  // cancelling changes no phase

  // The first cancel gave up the claim on the remote, so a second one doesn't ask for the delete
  // again.
  runToEnd(setup, [&] { setup->cancel(); });
  EXPECT_EQ(bodies("config/delete").size(), 1u);
}

TEST_F(ScriptedSetupTest, CancelDuringCreateDeletesWhatTheCreateMade) {
  holdCreate = true;
  auto setup = makeSetup("webdav-https", model);
  // The steps run beside the main queue while it is being served. The flow needs that queue to
  // make progress, so blocking it here would stop the create from being reached.
  serveMainQueueWhile([&] {
    connectUntilCreateArrives(*setup);
    // The create is still held, so the flow can't yet know whether a remote will exist. The delete
    // has to wait for the create to return.
    platform::MainQueue::shared().sync([&] { setup->cancel(); });
    {
      // The block matters: the handler needs the mutex to wake up, and waitForSteps would wait
      // forever if it were still held here.
      std::lock_guard lock(mutex);
      holdCreate = false;
      changed.notify_all();
    }
    setup->waitForSteps();
  });
  EXPECT_EQ(bodies("config/delete").size(), 1u);
  // A cancelled flow reports nothing more, so the phase stays where it was when the create was
  // under way.
  EXPECT_EQ(setup->phase(), ConnectionSetup::Phase::working("Saving connection…"));
  EXPECT_FALSE(setup->remoteCreated());
}

TEST_F(ScriptedSetupTest, CancelDuringSignInEndsTheWaitThroughTheSignInListener) {
  // The engine's sign-in listener: a request without a code ends its wait.
  StubHTTPServer listener([this](const StubHTTPServer::Request&) {
    std::lock_guard lock(mutex);
    holdCreate = false;
    changed.notify_all();
    return StubHTTPServer::Response{400, {}, "No code returned"};
  });
  auto link = platform::URL::parse(listener.url("/auth?state=Xy_z-1")).value();
  // Comes before makeSetup, since it replaces the model that the setup is given.
  useEngineWaitingForTheBrowser();
  holdCreate = true;
  auto setup = makeSetup("drive", model);
  serveMainQueueWhile([&] {
    connectUntilCreateArrives(*setup);
    platform::MainQueue::shared().sync([&] {
      // The link is put in place on the main queue right before the cancel, which reads it to find
      // the listener.
      model->link = link;
      EXPECT_EQ(setup->phase(), ConnectionSetup::Phase::signingIn());
      setup->cancel();
    });
    setup->waitForSteps();
  });
  auto calls = listener.requests();
  ASSERT_EQ(calls.size(), 1u);
  // The path /auth is dropped and the state is kept. Without a code in the request the listener
  // ends the sign-in as failed.
  EXPECT_EQ(calls[0].target, "/?state=Xy_z-1");
  EXPECT_FALSE(model->link);
  EXPECT_EQ(setup->phase(), ConnectionSetup::Phase::signingIn());  // silent
  EXPECT_EQ(bodies("config/delete").size(), 1u);
}

// The listener ends its wait and closes at once, cutting off its own answer; then it is gone.
// That is the end of its wait too: the engine, and whatever else it is doing, keeps running.
TEST_F(ScriptedSetupTest, ASignInListenerThatClosesWhileAnsweringEndedItsWait) {
  // Written by the listener's thread and read by the test's, both under the mutex.
  bool dropped = false;
  // Held by pointer so that it can be destroyed in the middle of the test, while the flow is still
  // ending.
  auto listener = std::make_unique<StubHTTPServer>([&](const StubHTTPServer::Request&) {
    std::lock_guard lock(mutex);
    holdCreate = false;
    dropped = true;
    changed.notify_all();
    StubHTTPServer::Response response;
    response.dropConnection = true;
    return response;
  });
  auto link = platform::URL::parse(listener->url("/auth?state=Xy_z-1")).value();
  useEngineWaitingForTheBrowser();
  holdCreate = true;
  auto setup = makeSetup("drive", model);
  serveMainQueueWhile([&] {
    connectUntilCreateArrives(*setup);
    platform::MainQueue::shared().sync([&] {
      model->link = link;
      setup->cancel();
    });
    {
      // Waits until the cancel's request has arrived before the listener goes away. Removed
      // earlier, it would refuse the connection, which is a different case from an answer cut
      // short.
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return dropped; });
    }
    listener.reset();
    setup->waitForSteps();
  });
  EXPECT_EQ(engineStarts(), 1u) << "the engine was stopped";
  EXPECT_EQ(bodies("config/delete").size(), 1u);
}

TEST_F(ScriptedSetupTest, CancelAfterTheBrowserReturnedKeepsTheEngineRunning) {
  // The browser has returned and the engine answered; the flow goes on with a question it
  // answers itself, which the engine holds for a moment.
  engine = std::make_unique<ScriptedEngine>([this](const std::string& command, const JSON& body) {
    if (command == "config/create") return ScriptedEngine::reply(question("s1", "config_is_local"));
    // The two updates are told apart by the state they continue from. "s1" ends the sign-in at
    // once; "s2" is the automatic answer that is held.
    if (command == "config/update" && body["opt"].value("state", "") == "s1")
      return ScriptedEngine::reply(question("s2", "config_change_team_drive"));
    if (command == "config/update" && body["opt"].value("state", "") == "s2") {
      std::unique_lock lock(mutex);
      createArrived = true;
      changed.notify_all();
      changed.wait(lock, [&] { return !holdCreate; });
    }
    return ScriptedEngine::reply(JSON::object());
  });
  model = std::make_shared<RecordingSetupModel>(engine->daemon);
  holdCreate = true;
  auto setup = makeSetup("drive", model);
  serveMainQueueWhile([&] {
    connectUntilCreateArrives(*setup);
    platform::MainQueue::shared().sync([&] {
      EXPECT_EQ(setup->phase(), ConnectionSetup::Phase::signingIn());
      // The phase still says signing in, but there is no link, so the cancel has no listener to
      // call. That alone must not make it stop the engine; the test lets the held answer go
      // instead.
      EXPECT_FALSE(model->signInURL());  // the sign-in page has gone
      setup->cancel();
    });
    {
      std::lock_guard lock(mutex);
      holdCreate = false;
      changed.notify_all();
    }
    setup->waitForSteps();
  });
  // The engine was never stopped: it started once.
  EXPECT_EQ(engineStarts(), 1u) << "the engine was stopped";
  EXPECT_EQ(bodies("config/delete").size(), 1u);
}

TEST(SignInAbort, KeepsOnlyTheLoopbackListenerAndItsState) {
  auto abortURL = [](const std::string& link) -> std::string {
    // An empty string stands for a link that gives no address to call.
    auto url = ConnectionSetup::signInAbortURL(platform::URL::parse(link).value());
    return url ? url->string() : "";
  };
  // Scheme, address and port stay, and the path becomes "/". In the next case x=1 and the fragment
  // are dropped as well, leaving state as the one parameter.
  EXPECT_EQ(abortURL("http://127.0.0.1:53682/auth?state=abc"), "http://127.0.0.1:53682/?state=abc");
  EXPECT_EQ(abortURL("http://127.0.0.1:53682/auth?x=1&state=abc#f"),
            "http://127.0.0.1:53682/?state=abc");
  // Refused in turn: a link without a state, a host that isn't the loopback address, and a
  // loopback link with a user name in it.
  EXPECT_EQ(abortURL("http://127.0.0.1:53682/auth"), "");
  EXPECT_EQ(abortURL("https://accounts.example.com/auth?state=abc"), "");
  EXPECT_EQ(abortURL("http://user@127.0.0.1:53682/auth?state=abc"), "");
}

// --- Bucket region

TEST(BucketNames, OnlyValidNamesBecomeProbeAddresses) {
  auto url = [](const std::string& bucket) {
    auto found = ConnectionSetup::probeURL("https", "s3.amazonaws.com", bucket);
    return found ? found->string() : "";
  };
  // A plain name becomes part of the host. A name with a dot goes into the path, because a
  // wildcard certificate covers one label and "my.photos" would add two.
  EXPECT_EQ(url("photos"), "https://photos.s3.amazonaws.com/");
  EXPECT_EQ(url("my.photos"), "https://s3.amazonaws.com/my.photos");
  // The name ends up in a host or a path, so one with "/", "#" or "?" could change where the
  // request goes. The others break the naming rules: too short, capitals, an underscore, a hyphen
  // at either end, badly placed dots, or the form of an IP address.
  for (const char* bad : {"a?", "a", "Photos", "bad_name", "-start", "end-", "a..b", "a.-b",
                          "192.168.1.1", "a/b", "evil.com#", "x y z", ""})
    EXPECT_EQ(url(bad), "") << bad;
}

// Adds a stub S3 server to the scripted engine. The engine lists the buckets, the flow probes each
// one here, and the answer's header names the region, so both halves of the lookup can be set by a
// test.
class RegionTest : public ScriptedSetupTest {
 protected:
  void SetUp() override {
    ScriptedSetupTest::SetUp();
    s3 = std::make_unique<StubHTTPServer>([this](const StubHTTPServer::Request& request) {
      auto host = request.header("Host");
      // The Host header carries the stub's port or the like after a colon; the part before it is
      // what names the bucket.
      host = host.substr(0, host.find(':'));
      // Undoes both address forms: "s3.test" with "/beta.media" gives "beta.media", and
      // "alpha.s3.test" gives "alpha".
      std::string bucket = host == "s3.test"
                               ? request.target.substr(1)
                               : host.substr(0, host.size() - std::string(".s3.test").size());
      std::lock_guard lock(regionMutex);
      probed.push_back(request.method + " " + host + request.target);
      auto found = regions.find(bucket);
      // Every probe is refused with 403, even for a known bucket. The region must be read from the
      // header whatever the status says, since probes carry no key.
      StubHTTPServer::Response response{403, {}, ""};
      if (found != regions.end())
        response.headers.push_back({"x-amz-bucket-region", found->second});
      return response;
    });
    platform::URLSessionConfiguration configuration;
    // The empty host and port before the address match any target, so every connection goes to the
    // stub while the Host header still names the bucket. No name has to be resolved.
    configuration.connectTo.push_back("::127.0.0.1:" + std::to_string(s3->port()));
    options.probeScheme = "http";
    options.probeHost = "s3.test";
    options.probeSession = std::make_shared<platform::URLSession>(configuration);
  }

  // Each entry is marked as a directory, the way the engine lists buckets at the root of a remote.
  // Call it before the flow starts.
  void listBuckets(const std::vector<std::string>& names) {
    JSON list = JSON::array();
    for (const auto& name : names) list.push_back({{"Name", name}, {"IsDir", true}});
    bucketReply = ScriptedEngine::reply({{"list", list}});
  }

  std::vector<std::string> probes() {
    std::lock_guard lock(regionMutex);
    // Copied under the lock and sorted, so that a test can compare the list without relying on the
    // order in which the probes arrive.
    auto sorted = probed;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
  }

  std::shared_ptr<ConnectionSetup> runS3(const std::string& root = "",
                                         const std::string& region = "") {
    auto setup = makeSetup("s3", model, options);
    // An empty region leaves the field untouched, which is what allows the lookup to run.
    if (!region.empty()) setup->setValue("region", region);
    setup->setRootPath(root);
    runToEnd(setup, [&] { setup->connect(); });
    return setup;
  }

  std::unique_ptr<StubHTTPServer> s3;
  ConnectionSetup::Options options;
  std::mutex regionMutex;
  // Maps a bucket to its region. A bucket that isn't in it is answered without the header, as if
  // no region could be found.
  std::map<std::string, std::string> regions;
  std::vector<std::string> probed;
};

TEST_F(RegionTest, OneRegionIsWrittenToTheFormAndTheRemote) {
  regions = {{"alpha", "eu-west-1"}, {"beta.media", "eu-west-1"}};
  // "a?" is listed but isn't a valid bucket name, so two probes are expected for three buckets.
  listBuckets({"alpha", "beta.media", "a?"});
  // The failing check shows that the region is written before the check and stays in the form when
  // the check goes wrong.
  checkReply = engineError("connection reset");
  auto setup = runS3();
  EXPECT_EQ(probes(), (std::vector<std::string>{"HEAD alpha.s3.test/", "HEAD s3.test/beta.media"}));
  EXPECT_EQ(setup->values().at("region"), "eu-west-1");
  std::vector<JSON> regionUpdates;
  // Leaves out updates that belong to the dialogue, so exactly one write of the region is counted.
  for (const auto& body : bodies("config/update"))
    if (body["parameters"].contains("region")) regionUpdates.push_back(body);
  ASSERT_EQ(regionUpdates.size(), 1u);
  EXPECT_EQ(regionUpdates[0], (JSON{{"name", setup->remoteID()},
                                    {"parameters", {{"region", "eu-west-1"}}},
                                    {"opt", {{"nonInteractive", true}}}}));
  auto commands = engineCommands();
  // The engine may still hold the remote opened for the bucket listing. Clearing its cache makes
  // the check open it again with the new region.
  auto at = std::find(commands.begin(), commands.end(), "fscache/clear");
  ASSERT_NE(at, commands.end());
  EXPECT_EQ(*(at + 1), "operations/list");  // the check comes after, and fails on its own
  EXPECT_EQ(setup->phase().kind, Kind::failed);
  EXPECT_FALSE(setup->fieldToFix());
}

TEST_F(RegionTest, SeveralRegionsAskTheUserToChoose) {
  regions = {{"one", "us-east-1"}, {"two", "eu-west-1"}, {"three", "eu-west-1"}};
  listBuckets({"one", "two", "three"});
  auto setup = runS3();
  // Two buckets share eu-west-1, yet each region is named once and in sorted order. With more than
  // one to choose from, nothing is written to the form.
  EXPECT_EQ(setup->phase(),
            ConnectionSetup::Phase::failed("Your buckets are in different regions (eu-west-1, "
                                           "us-east-1). Choose a region, or enter one bucket under "
                                           "Folder or bucket."));
  EXPECT_EQ(setup->fieldToFix(), "region");
  EXPECT_FALSE(setup->values().contains("region"));
  EXPECT_TRUE(model->addedConnections().empty());
}

TEST_F(RegionTest, NoRegionFoundGoesStraightToTheCheck) {
  // The regions map is empty, so both probes come back without a region. Nothing has changed then,
  // and neither an update nor a cache clear is needed.
  listBuckets({"one", "two"});
  auto setup = runS3();
  EXPECT_EQ(probes().size(), 2u);
  auto commands = engineCommands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "fscache/clear"), 0);
  EXPECT_EQ(bodies("config/update").size(), 0u);
  EXPECT_EQ(setup->phase().kind, Kind::finished);
}

TEST_F(RegionTest, AtMostTheFirst25ListedBucketsAreProbed) {
  std::vector<std::string> names;
  // Numbering from 100 gives every name the same length, so the sorted probes keep the listed
  // order. The first 25 of the 30 run from bucket-100 to bucket-124.
  for (int i = 0; i < 30; ++i) names.push_back("bucket-" + std::to_string(100 + i));
  listBuckets(names);
  runS3();
  auto seen = probes();
  ASSERT_EQ(seen.size(), 25u);
  EXPECT_EQ(seen.front(), "HEAD bucket-100.s3.test/");
  EXPECT_EQ(seen.back(), "HEAD bucket-124.s3.test/");
}

TEST_F(RegionTest, RootPathNamesTheOnlyBucketAndARegionInTheFormSkipsTheLookup) {
  regions = {{"photos", "ap-south-1"}};
  // The bucket is the first part of the path, "photos", so there is no need to ask the engine for
  // a list. The one listing counted below is the connection check.
  runS3("photos/2024");
  EXPECT_EQ(probes(), std::vector<std::string>{"HEAD photos.s3.test/"});
  EXPECT_EQ(bodies("operations/list").size(), 1u);  // no bucket listing

  // The first flow has ended, so its probe can be cleared to count those of the next one.
  probed.clear();
  auto setup = runS3("", "us-east-2");
  EXPECT_TRUE(probes().empty());
  // Other S3 presets never look the region up.
  probed.clear();
  // A bucket is listed on purpose: the absence of probes then comes from the preset and not from
  // an empty list.
  listBuckets({"one"});
  auto other = makeSetup("s3-Wasabi", model, options);
  runToEnd(other, [&] { other->connect(); });
  EXPECT_TRUE(probes().empty());
}

}  // namespace
