// The model against a real engine.

#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "App/Model/ModelTestSupport.h"
#include "Shared/RcloneError.h"

using namespace tarnwick;
using namespace tarnwick::testing;

namespace {

// Gives each test an engine of its own in place of the scripted one, on top of what ModelTest
// prepares. The base is set up first and torn down last, so the engine lives entirely within it.
class EngineModelTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    daemon = RcloneDaemon::create();
  }
  void TearDown() override {
    daemon.reset();
    ModelTest::TearDown();
  }

  // Asks the engine itself which remotes exist. A reply without the list counts as none, and the
  // set makes the order irrelevant.
  std::set<std::string> remotes() {
    auto reply = daemon->call("config/listremotes", JSON::object(), 60);
    std::set<std::string> names;
    for (const auto& name : reply.value("remotes", JSON::array()))
      names.insert(name.get<std::string>());
    return names;
  }

  std::shared_ptr<RcloneDaemon> daemon;
};

// A WebDAV server whose every folder is empty.
StubHTTPServer::Response davReply(const StubHTTPServer::Request& request) {
  if (request.method != "PROPFIND") return {405, {}, ""};
  // The multistatus reply describes the requested path alone, as a collection. With no children in
  // it, a listing succeeds and comes back empty, which is enough for the import's test.
  return {207,
          {{"Content-Type", "application/xml; charset=utf-8"}},
          "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:multistatus xmlns:d=\"DAV:\"><d:response>"
          "<d:href>" +
              request.target +
              "</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype>"
              "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
              "</d:multistatus>"};
}

ImportCandidate candidateFor(const std::string& url) {
  ImportCandidate candidate;
  candidate.name = "Share";
  candidate.presetID = "webdav-http";
  candidate.backend = "webdav";
  candidate.rootPath = "/team/";
  // No password among the parameters, so one found in the engine later can only come from the
  // typed secret.
  candidate.parameters = {{"url", url}, {"user", "ann"}, {"bearer_token_command", "false"}};
  candidate.secretName = "pass";
  return candidate;
}

}  // namespace

TEST_F(EngineModelTest, ImportCreatesAWorkingRemoteOrLeavesNoneBehind) {
  auto model = makeModel(daemon);
  onWorker([&] { model->loadCatalog(); });
  // The import depends on the catalogue, so the test stops here with the reason if the engine gave
  // none.
  ASSERT_FALSE(model->catalogError()) << *model->catalogError();

  // Nothing answers: the test listing fails and the remote goes again.
  int closedPort = 0;
  ::close(listenOnLoopback(closedPort));
  // The port was opened to get a free number and closed again, so the connection is refused at
  // once and needs no timeout.
  EXPECT_THROW(onWorker([&] {
                 model->importConnection(
                     candidateFor("http://127.0.0.1:" + std::to_string(closedPort) + "/dav"), "s");
               }),
               Error);
  EXPECT_TRUE(remotes().empty());
  EXPECT_TRUE(model->connections().empty());

  StubHTTPServer server(davReply);
  onWorker([&] { model->importConnection(candidateFor(server.url("/dav")), "typed secret"); });
  ASSERT_EQ(model->connections().size(), 1u);
  auto id = model->connections()[0].id;
  EXPECT_EQ(remotes(), std::set<std::string>{id});
  // Read back from the engine, so this checks what was stored and not just what was sent.
  auto config = daemon->call("config/get", JSON{{"name", id}}, 60);
  EXPECT_EQ(config.value("url", ""), server.url("/dav"));
  EXPECT_EQ(config.value("user", ""), "ann");
  EXPECT_FALSE(config.contains("bearer_token_command"));
  // The secret was handed over to be obscured, never stored as typed.
  EXPECT_FALSE(config.value("pass", "").empty());
  EXPECT_NE(config.value("pass", ""), "typed secret");
  // One call for two imports: the failed one never got as far as a drive.
  EXPECT_EQ(registry->calls("addDomain").size(), 1u);
}

TEST_F(EngineModelTest, StartUpPrunesOrphanRemotesAndTakingOverKeepsTheMountedFlag) {
  auto owned = makeConnection("tk0000000001", "Owned", false, 100, "webdav-http", "webdav");
  Connection::saveAll({owned});
  // Both remotes have ids of the generated form, but only the first is in the saved list. The
  // second is the orphan that start has to remove.
  for (const auto& name : {"tk0000000001", "tk00000000ff"})
    daemon->call("config/create",
                 JSON{{"name", name},
                      {"type", "webdav"},
                      {"parameters", {{"url", "http://127.0.0.1:9/"}}},
                      {"opt", {{"nonInteractive", true}}}},
                 60);
  defaults->set("rebuiltForFullNames", true);
  auto model = makeModel(daemon);

  onWorker([&] { model->start(); });
  EXPECT_EQ(remotes(), std::set<std::string>{"tk0000000001"});
  EXPECT_EQ(model->states().at("tk0000000001"), DriveState::unmounted());

  auto incoming = owned;
  incoming.mounted = true;
  incoming.displayName = "From elsewhere";
  // The id is already known, so the remote's address is replaced, from port 9 to port 10, while
  // the flag stays with the local record.
  onWorker([&] { model->importFromCloud(incoming, {{"url", "http://127.0.0.1:10/"}}); });
  EXPECT_EQ(daemon->call("config/get", JSON{{"name", "tk0000000001"}}, 60).value("url", ""),
            "http://127.0.0.1:10/");
  EXPECT_FALSE(model->connections()[0].mounted);
  EXPECT_EQ(model->connections()[0].displayName, "From elsewhere");
  EXPECT_TRUE(registry->calls("addDomain").empty());
}
