/*
 * Tests for two upkeep passes the daemon makes over the engine's remotes: deleting those no stored
 * connection owns, and filling in a location constraint on S3 remotes. ConfiguredEngine runs a
 * real engine over a configuration the test writes, so results are read back from the engine
 * itself. ScriptedEngine answers with canned replies and records the commands sent, which covers
 * malformed replies and refusals. The prune tests also write the connection store on disk, because
 * pruning depends on that file as well as on the list passed in.
 */
#include <gtest/gtest.h>

#include <set>

#include "Platform/Foundation/Files.h"
#include "Shared/Connection.h"
#include "Shared/RcloneDaemon.h"
#include "Shared/RcloneJobTestSupport.h"
#include "Shared/SharedContainer.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using tarnwick::testing::ScriptedEngine;
using tarnwick::testing::writeTextFile;

namespace {

Connection connection(const std::string& id) {
  Connection result;
  result.id = id;
  result.displayName = id;
  result.presetID = "s3";
  result.backend = "s3";
  return result;
}

// A real engine over a configuration file written by the test.
struct ConfiguredEngine {
  std::shared_ptr<RcloneDaemon> daemon;

  // The configuration is written before the daemon is created, so it is in place whenever the
  // engine first reads it.
  explicit ConfiguredEngine(const std::string& config) {
    platform::createDirectories(containerDirectory());
    writeTextFile(containerDirectory() / "rclone.conf", config);
    daemon = RcloneDaemon::create();
  }
  ~ConfiguredEngine() { daemon.reset(); }

  std::set<std::string> remotes() {
    auto reply = daemon->call("config/listremotes", JSON::object(), 60);
    std::set<std::string> names;
    for (const auto& name : reply["remotes"]) names.insert(name.get<std::string>());
    return names;
  }
};

}  // namespace

TEST(EngineMaintenance, PruneDeletesOnlyOrphansOfThisSystemAndOnlyOnAGoodStore) {
  // Two names are "tk" plus ten lowercase hex digits, the form pruning may delete. The others each
  // miss it: uppercase digits, nine digits, eleven digits, and a plain name.
  ConfiguredEngine engine(
      "[tk0123456789]\ntype = memory\n\n[tkabcdef0123]\ntype = memory\n\n"
      "[tkABCDEF0123]\ntype = memory\n\n[tk012345678]\ntype = memory\n\n"
      "[tk0123456789a]\ntype = memory\n\n[work]\ntype = memory\n");
  const std::set<std::string> all{"tk0123456789", "tkabcdef0123",  "tkABCDEF0123",
                                  "tk012345678",  "tk0123456789a", "work"};
  const std::vector<Connection> owned{connection("tkabcdef0123")};

  // Nothing may go unless the list really came from the store.
  StoredConnections unreadable{StoredConnections::Outcome::unreadable, {}, "bad JSON"};
  StoredConnections missing{StoredConnections::Outcome::noFile, {}, ""};
  StoredConnections loaded{StoredConnections::Outcome::loaded, owned, ""};
  // Loaded but empty: taken at face value, this list would make every remote an orphan.
  StoredConnections loadedEmpty{StoredConnections::Outcome::loaded, {}, ""};
  engine.daemon->pruneOrphanRemotes(unreadable);
  engine.daemon->pruneOrphanRemotes(missing);
  engine.daemon->pruneOrphanRemotes(loadedEmpty);
  std::filesystem::remove(Connection::storePath());
  engine.daemon->pruneOrphanRemotes(loaded);  // the file itself is missing
  writeTextFile(Connection::storePath(), "");
  engine.daemon->pruneOrphanRemotes(loaded);  // and now empty
  // One check serves all five calls, since nothing restores a remote that an earlier call deleted.
  EXPECT_EQ(engine.remotes(), all);

  // The list equals the one in `loaded`; what changes is that the file now exists with content.
  // tkabcdef0123 is owned, so tk0123456789 is the one orphan of the right form.
  Connection::saveAll(owned);
  auto stored = Connection::readAll();
  ASSERT_EQ(stored.outcome, StoredConnections::Outcome::loaded);
  engine.daemon->pruneOrphanRemotes(stored);
  auto expected = all;
  expected.erase("tk0123456789");
  EXPECT_EQ(engine.remotes(), expected);
}

TEST(EngineMaintenance, PruneSendsNothingWithoutAGoodList) {
  // Every command gets this same reply: a name that would count as an orphan, next to a number.
  ScriptedEngine engine([](const std::string&, const JSON&) {
    return ScriptedEngine::reply({{"remotes", {"tk0123456789", 7}}});
  });
  engine.daemon->pruneOrphanRemotes({StoredConnections::Outcome::noFile, {}, ""});
  // The list has an entry here, so the outcome alone must stop the prune.
  engine.daemon->pruneOrphanRemotes(
      {StoredConnections::Outcome::unreadable, {connection("tk1111111111")}, ""});
  // Not even the listing is requested.
  EXPECT_TRUE(engine.commands().empty());

  // A reply that is not all names deletes nothing.
  Connection::saveAll({connection("tk1111111111")});
  engine.daemon->pruneOrphanRemotes(Connection::readAll());
  // The listing is the sole command: the 7 in the reply also spares tk0123456789, though it is not
  // stored.
  EXPECT_EQ(engine.commands(), (std::vector<std::string>{"config/listremotes"}));
}

TEST(EngineMaintenance, LocationConstraintOnARealEngine) {
  // "eu" is the plain case that gets its region as constraint, and "noProvider" shows that an
  // absent provider counts as AWS. Each other remote changes one thing that must prevent the
  // update; "set" keeps its EU rather than taking eu-west-1.
  ConfiguredEngine engine(
      "[eu]\ntype = s3\nprovider = AWS\nregion = eu-west-1\n\n"
      "[noProvider]\ntype = s3\nregion = ap-south-1\n\n"
      "[useast]\ntype = s3\nprovider = AWS\nregion = us-east-1\n\n"
      "[endpoint]\ntype = s3\nprovider = AWS\nregion = eu-west-1\nendpoint = s3.example.com\n\n"
      "[minio]\ntype = s3\nprovider = Minio\nregion = eu-west-1\n\n"
      "[set]\ntype = s3\nprovider = AWS\nregion = eu-west-1\nlocation_constraint = EU\n\n"
      "[noRegion]\ntype = s3\nprovider = AWS\n\n"
      "[local]\ntype = memory\nregion = eu-west-1\n");
  engine.daemon->fixAWSLocationConstraint();
  auto dump = engine.daemon->call("config/dump", JSON::object(), 60);
  std::map<std::string, std::string> constraints;
  // An absent constraint reads as "", so untouched remotes can be compared in the same map.
  for (const auto& [name, settings] : dump.items())
    constraints[name] = settings.value("location_constraint", "");
  EXPECT_EQ(constraints, (std::map<std::string, std::string>{{"eu", "eu-west-1"},
                                                             {"noProvider", "ap-south-1"},
                                                             {"useast", ""},
                                                             {"endpoint", ""},
                                                             {"minio", ""},
                                                             {"set", "EU"},
                                                             {"noRegion", ""},
                                                             {"local", ""}}));
}

TEST(EngineMaintenance, LocationConstraintGoesOnAfterAFailedUpdate) {
  // Declared before the engine, whose handler holds a reference to it, so it is destroyed after
  // the engine.
  std::vector<JSON> updates;
  ScriptedEngine engine([&](const std::string& command, const JSON& body) {
    if (command == "config/dump")
      return ScriptedEngine::reply(
          {{"a", {{"type", "s3"}, {"region", "eu-west-2"}}},
           {"b", {{"type", "s3"}, {"region", "eu-west-3"}, {"endpoint", 5}}},
           {"c", {{"type", "s3"}, {"region", 5}}},
           {"d", {{"type", "s3"}, {"provider", 1}, {"region", "eu-north-1"}}},
           {"e", "not settings"}});
    // Anything other than the dump is recorded and refused, so reaching "b" and "d" proves that an
    // error does not end the pass.
    updates.push_back(body);
    return ScriptedEngine::reply({{"error", "refused"}}, 500);
  });
  engine.daemon->fixAWSLocationConstraint();
  // Remotes a, b and d are tried: a non-text endpoint or provider counts as unset. A non-text
  // region (c) or settings that are no object (e) are skipped. The assertion stops the test before
  // the indexing below could run past the end.
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[0], (JSON{{"name", "a"},
                              {"parameters", {{"location_constraint", "eu-west-2"}}},
                              {"opt", {{"nonInteractive", true}}}}));
  EXPECT_EQ(updates[1]["name"], "b");
  EXPECT_EQ(updates[2]["name"], "d");
}
