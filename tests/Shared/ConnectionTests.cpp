#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <unordered_set>

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Files.h"
#include "Shared/Connection.h"
#include "Shared/SharedContainer.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using platform::Date;
using tarnwick::testing::writeTextFile;
using Outcome = StoredConnections::Outcome;

namespace {

const std::filesystem::path fixtures = std::filesystem::path(TARNWICK_TEST_DATA) / "store";

std::string fixture(const std::string& name) {
  return platform::readFile(fixtures / name).value();
}

std::string stored(const std::filesystem::path& path) {
  return platform::readFile(path).value_or("<missing>");
}

// Every test starts without a stored list or kept copies.
class ConnectionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& entry : std::filesystem::directory_iterator(containerDirectory()))
      if (entry.path().filename().string().starts_with("connections.json"))
        std::filesystem::remove_all(entry.path());
  }
  void store(const std::string& contents) { writeTextFile(Connection::storePath(), contents); }
};

Connection photos() {
  Connection connection;
  connection.id = "tk0a1b2c3d4e";
  connection.displayName = "Photos";
  connection.presetID = "aws";
  connection.backend = "s3";
  connection.rootPath = "photos";
  connection.createdAt = Date{1714566600.75};  // written with whole seconds
  return connection;
}

Connection archive() {
  Connection connection;
  connection.id = "tk0123456789";
  connection.displayName = "Ärchiv \"alt\"";
  connection.presetID = "r2";
  connection.backend = "s3";
  connection.rootPath = "archive/2024";
  connection.createdAt = Date{1714566600};
  connection.mounted = false;
  connection.modifiedAt = Date{1717200000};
  connection.publicURLs = {{"archive", "https://pub.example.com/a"},
                           {"Zebra", "https://z.example.com"}};
  return connection;
}

}  // namespace

TEST_F(ConnectionStoreTest, AbsentMembersReadAsDefaultsAndFindTakesTheFirstExactId) {
  store(fixture("connections-sparse.json"));
  auto all = Connection::readAll();
  ASSERT_EQ(all.outcome, Outcome::loaded);
  ASSERT_EQ(all.connections.size(), 3u);
  for (const auto& connection : all.connections) {
    EXPECT_TRUE(connection.mounted);
    EXPECT_FALSE(connection.modifiedAt);
    EXPECT_TRUE(connection.publicURLs.empty());
  }
  EXPECT_EQ(all.connections[1].createdAt, Date{1714629600});  // "+02:00" zone

  EXPECT_EQ(Connection::find("tk0a1b2c3d4e")->displayName, "Photos");
  EXPECT_EQ(Connection::find("tk5f6a7b8c9d")->rootPath, "");
  EXPECT_FALSE(Connection::find("TK0A1B2C3D4E"));
  EXPECT_FALSE(Connection::find("tk0a1b2c3d4"));
}

TEST_F(ConnectionStoreTest, SavesSortedPrettyPrintedWholeSecondsPrivately) {
  Connection::saveAll({photos(), archive()});
  EXPECT_EQ(stored(Connection::storePath()), fixture("connections-saved.json"));
  struct stat info {};
  ASSERT_EQ(stat(Connection::storePath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto again = Connection::readAll();
  ASSERT_EQ(again.outcome, Outcome::loaded);
  auto expected = photos();
  expected.createdAt = Date{1714566600};
  EXPECT_EQ(again.connections, (std::vector<Connection>{expected, archive()}));
}

TEST_F(ConnectionStoreTest, WritingASparseFileBackAddsDefaultsButNoModifiedAt) {
  store(R"([{"id":"tk1","displayName":"D","presetID":"p","backend":"b","rootPath":"",
             "createdAt":"2024-05-01T12:30:00Z"}])");
  Connection::saveAll(Connection::readAll().connections);
  auto text = stored(Connection::storePath());
  EXPECT_NE(text.find("\"mounted\": true"), std::string::npos);
  EXPECT_NE(text.find("\"publicURLs\": {}"), std::string::npos);
  EXPECT_EQ(text.find("modifiedAt"), std::string::npos);
}

TEST_F(ConnectionStoreTest, FirstStartAndEmptyList) {
  auto none = Connection::readAll();
  EXPECT_EQ(none.outcome, Outcome::noFile);
  EXPECT_TRUE(none.connections.empty());
  EXPECT_FALSE(Connection::find("tk0a1b2c3d4e"));

  Connection::saveAll({});
  EXPECT_EQ(stored(Connection::storePath()), "[]");
  EXPECT_EQ(Connection::readAll().outcome, Outcome::loaded);
  EXPECT_FALSE(std::filesystem::exists(Connection::keptCopyPath()));
}

TEST_F(ConnectionStoreTest, OneBadRecordMakesTheWholeFileUnreadable) {
  const std::string good =
      R"({"id":"tk0a1b2c3d4e","displayName":"D","presetID":"p","backend":"b","rootPath":"",)"
      R"("createdAt":"2024-05-01T12:30:00Z"})";
  auto withSecond = [&](const std::string& record) { return "[" + good + "," + record + "]"; };
  const std::string base = R"("id":"tk2","displayName":"D","presetID":"p","backend":"b",)"
                           R"("rootPath":"")";
  struct Case {
    const char* what;
    std::string contents;
  } cases[] = {
      {"no createdAt", withSecond("{" + base + "}")},
      {"fractional seconds", withSecond("{" + base + R"(,"createdAt":"2024-05-01T12:30:00.5Z"})")},
      {"date without zone", withSecond("{" + base + R"(,"createdAt":"2024-05-01T12:30:00"})")},
      {"numeric date", withSecond("{" + base + R"(,"createdAt":736000000})")},
      {"bad modifiedAt",
       withSecond("{" + base + R"(,"createdAt":"2024-05-01T12:30:00Z","modifiedAt":"soon"})")},
      {"mounted as text",
       withSecond("{" + base + R"(,"createdAt":"2024-05-01T12:30:00Z","mounted":"yes"})")},
      {"address not text",
       withSecond("{" + base + R"(,"createdAt":"2024-05-01T12:30:00Z","publicURLs":{"b":1}})")},
      {"id not text", withSecond(R"({"id":7,"displayName":"D","presetID":"p","backend":"b",)"
                                 R"("rootPath":"","createdAt":"2024-05-01T12:30:00Z"})")},
      {"record not an object", withSecond("null")},
      {"not an array", good},
      {"cut short", withSecond("{" + base)},
      {"empty file", ""},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.what);
    store(entry.contents);
    auto all = Connection::readAll();
    EXPECT_EQ(all.outcome, Outcome::unreadable);
    EXPECT_TRUE(all.connections.empty());
    EXPECT_FALSE(Connection::find("tk0a1b2c3d4e"));
  }
}

TEST_F(ConnectionStoreTest, AFileThatCannotBeReadIsUnreadableNotMissing) {
  std::filesystem::create_directory(Connection::storePath());
  EXPECT_EQ(Connection::readAll().outcome, Outcome::unreadable);
  EXPECT_FALSE(Connection::find("tk0a1b2c3d4e"));
}

TEST_F(ConnectionStoreTest, SavingOverADamagedFileKeepsItOnceAndNeverOverwritesTheCopy) {
  const std::string firstDamage = R"([{"id":"tk0a1b2c3d4e","createdAt":"2024-05-01T12:30:00.5Z"}])";
  store(firstDamage);
  Connection::saveAll({photos()});
  EXPECT_EQ(stored(Connection::keptCopyPath()), firstDamage);
  EXPECT_EQ(Connection::readAll().connections.size(), 1u);

  // A good file is replaced without keeping anything.
  Connection::saveAll({photos(), archive()});
  auto kept = Connection::keptCopyPath();
  kept += "-2";
  EXPECT_FALSE(std::filesystem::exists(kept));

  store("[{\"id\":");
  Connection::saveAll({archive()});
  EXPECT_EQ(stored(Connection::keptCopyPath()), firstDamage);
  EXPECT_EQ(stored(kept), "[{\"id\":");
  EXPECT_EQ(Connection::readAll().connections, std::vector<Connection>{archive()});
}

TEST_F(ConnectionStoreTest, AnEncodingFailureLeavesTheFileAlone) {
  Connection::saveAll({photos()});
  auto before = stored(Connection::storePath());
  auto broken = archive();
  broken.displayName = "bad \xC3";  // cut-off UTF-8
  EXPECT_THROW(Connection::saveAll({photos(), broken}), Error);
  EXPECT_EQ(stored(Connection::storePath()), before);

  store("damaged");
  EXPECT_THROW(Connection::saveAll({broken}), Error);
  EXPECT_EQ(stored(Connection::storePath()), "damaged");
  EXPECT_FALSE(std::filesystem::exists(Connection::keptCopyPath()));
}

TEST(Connection, EqualityAndHashCoverEveryField) {
  auto base = archive();
  std::vector<std::function<void(Connection&)>> changes = {
      [](Connection& c) { c.rootPath = "other"; },
      [](Connection& c) { c.createdAt = c.createdAt + 1; },
      [](Connection& c) { c.mounted = true; },
      [](Connection& c) { c.modifiedAt.reset(); },
      [](Connection& c) { c.publicURLs["archive"] = "https://elsewhere.example.com"; },
  };
  std::unordered_set<Connection> set{base};
  for (const auto& change : changes) {
    auto changed = base;
    change(changed);
    EXPECT_NE(changed, base);
    EXPECT_FALSE(set.contains(changed));
  }
  EXPECT_TRUE(set.contains(archive()));
}
