#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Files.h"
#include "Shared/Connection.h"
#include "Shared/RcloneError.h"
#include "Shared/RcloneJobTestSupport.h"
#include "Shared/RemoteFS.h"
#include "Shared/SharedContainer.h"
#include "Shared/TransferLog.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using tarnwick::testing::ScriptedEngine;
using tarnwick::testing::TemporaryDirectory;
using tarnwick::testing::writeTextFile;

namespace {

constexpr const char* remoteName = "tk0123456789";

// A real engine whose remote is an alias of a temporary folder, so the operations can be
// checked on the disk.
struct LocalDrive {
  TemporaryDirectory data;
  TemporaryDirectory scratch;
  std::shared_ptr<RcloneDaemon> daemon;
  RemoteFS fs;

  explicit LocalDrive(std::string root = "") {
    platform::createDirectories(containerDirectory());
    writeTextFile(
        containerDirectory() / "rclone.conf",
        std::string("[") + remoteName + "]\ntype = alias\nremote = " + data.path().string() + "\n");
    daemon = RcloneDaemon::create();
    fs = RemoteFS{remoteName, std::move(root), daemon};
  }
  ~LocalDrive() { daemon.reset(); }

  std::filesystem::path at(const std::string& path) const { return data.path() / path; }
  bool exists(const std::string& path) const { return std::filesystem::exists(at(path)); }
};

std::vector<std::string> paths(const std::vector<RemoteEntry>& entries) {
  std::vector<std::string> result;
  for (const auto& entry : entries) result.push_back(entry.path);
  return result;
}

std::vector<std::string> sorted(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  return items;
}

// The newest transfer of that name.
std::optional<Transfer> transferNamed(const std::string& name) {
  auto transfers = TransferLog::shared().transfers();
  for (auto it = transfers.rbegin(); it != transfers.rend(); ++it)
    if (it->name == name) return *it;
  return std::nullopt;
}

}  // namespace

TEST(RemoteFS, FsString) {
  struct Case {
    const char* root;
    const char* path;
    const char* expected;
  } cases[] = {
      {"photos/2024", "", "tk0123456789:photos/2024"},
      {"photos/2024", "a/b", "tk0123456789:photos/2024/a/b"},
      {"", "a/b", "tk0123456789:a/b"},
      {"", "", "tk0123456789:"},
      {"/photos/", "/a/", "tk0123456789:photos///a"},
      {"/", "", "tk0123456789:"},
  };
  for (const auto& c : cases)
    EXPECT_EQ((RemoteFS{"tk0123456789", c.root, nullptr}.fsString(c.path)), c.expected)
        << c.root << " + " << c.path;
  // Names the engine would read as something other than a configured remote.
  for (const char* remote : {"", ":local", "a:b", "/etc", "x/y"})
    EXPECT_THROW((RemoteFS{remote, "sub", nullptr}.fsString("f")), Error) << remote;
}

TEST(RemoteFSEngine, ListStatMkdirDeleteAndAbout) {
  LocalDrive drive("/base/");
  writeTextFile(drive.at("base/notes.txt"), "hello");
  writeTextFile(drive.at("base/Sub/deep.txt"), "x");
  // Nanosecond modification time, as the local backend reports it.
  timespec times[2] = {{1709287200, 123456789}, {1709287200, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, drive.at("base/notes.txt").c_str(), times, 0), 0);

  drive.fs.mkdir("Sub/New");
  EXPECT_TRUE(std::filesystem::is_directory(drive.at("base/Sub/New")));

  auto root = drive.fs.list("");
  ASSERT_EQ(root.size(), 2u);
  auto notes = *std::find_if(root.begin(), root.end(), [](auto& e) { return !e.isDir; });
  EXPECT_EQ(notes.path, "notes.txt");
  EXPECT_EQ(notes.size, 5);
  ASSERT_TRUE(notes.modTime);
  EXPECT_NEAR(notes.modTime->secondsSince1970, 1709287200.123, 1e-6);
  EXPECT_EQ(sorted(paths(drive.fs.list("Sub"))),
            (std::vector<std::string>{"Sub/New", "Sub/deep.txt"}));

  auto deep = drive.fs.stat("Sub/deep.txt");
  ASSERT_TRUE(deep);
  EXPECT_EQ(*deep, (RemoteEntry{"Sub/deep.txt", "deep.txt", 1, deep->modTime, false}));
  EXPECT_FALSE(drive.fs.stat("Sub/missing.txt"));
  // A name that is often free is looked up without the folder's listing, to the same answers.
  writeTextFile(drive.at("base/Sub/Empty/.keep"), "");
  std::filesystem::remove(drive.at("base/Sub/Empty/.keep"));
  for (const char* path :
       {"Sub/deep.txt", "Sub", "Sub/New", "Sub/Empty", "Sub/missing.txt", "Missing/x.txt", ""})
    EXPECT_EQ(drive.fs.lookUp(path), drive.fs.stat(path)) << path;

  drive.fs.deleteFile("Sub/deep.txt");
  EXPECT_FALSE(drive.exists("base/Sub/deep.txt"));
  try {
    drive.fs.deleteFile("Sub/deep.txt");
    ADD_FAILURE();
  } catch (const RcloneError& error) {
    EXPECT_TRUE(error.isNotFound()) << error.rawMessage();
  }

  auto [used, total] = drive.fs.about();
  EXPECT_TRUE(used);
  EXPECT_TRUE(total);
  EXPECT_GT(total.value_or(0), 0);
}

TEST(RemoteFSEngine, UploadAndDownloadThroughJobsWithTransferLog) {
  Connection connection;
  connection.id = remoteName;
  connection.displayName = "Work Files";
  connection.presetID = "local";
  connection.backend = "alias";
  Connection::saveAll({connection});

  LocalDrive drive;
  std::string bytes(3 << 20, 'q');
  auto source = drive.scratch.path() / "big.bin";
  writeTextFile(source, bytes);
  auto progress = platform::Progress::make(static_cast<int64_t>(bytes.size()));
  drive.fs.upload(source, "In/big.bin", progress);
  EXPECT_EQ(platform::readFile(drive.at("In/big.bin")), bytes);
  auto up = transferNamed("big.bin");
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->isUpload);
  EXPECT_EQ(up->connection, "Work Files");
  EXPECT_EQ(up->state, Transfer::State::finished);

  auto copy = drive.scratch.path() / "copy.bin";
  drive.fs.download("In/big.bin", copy, platform::Progress::make(0));
  EXPECT_EQ(platform::readFile(copy), bytes);
  ASSERT_TRUE(transferNamed("big.bin"));
  EXPECT_FALSE(transferNamed("big.bin")->isUpload);

  // A failure closes the entry before it reaches the caller; a remote without a stored
  // connection is logged under its own name.
  Connection::saveAll({});
  try {
    drive.fs.download("In/gone.bin", copy);
    ADD_FAILURE();
  } catch (const RcloneError& error) {
    EXPECT_TRUE(error.isNotFound()) << error.rawMessage();
  }
  auto failed = transferNamed("gone.bin");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->state, Transfer::State::failed);
  EXPECT_EQ(failed->connection, remoteName);
}

TEST(RemoteFSEngine, StreamsWholeFilesAndRangesAsTheyArrive) {
  // A root below the remote and a name the address must carry byte for byte.
  LocalDrive drive("Top [Folder]");
  std::string bytes;
  for (int i = 0; i < (1 << 20); ++i) bytes += static_cast<char>('a' + i % 23);
  const std::string name = "Sub/a b#?%[x]&ü+.bin";
  writeTextFile(drive.at("Top [Folder]/" + name), bytes);
  auto read = [&](int64_t offset, std::optional<int64_t> length) {
    std::string got;
    drive.fs.stream(name, offset, length, [&](std::string_view piece) {
      got += piece;
      return true;
    });
    return got;
  };
  EXPECT_TRUE(read(0, std::nullopt) == bytes);
  EXPECT_EQ(read(1000, 50), bytes.substr(1000, 50));
  EXPECT_TRUE(read(bytes.size() - 10, std::nullopt) == bytes.substr(bytes.size() - 10));
  EXPECT_EQ(read(static_cast<int64_t>(bytes.size()), std::nullopt), "");

  // The receiver can stop early; a missing file is not found.
  size_t pieces = 0;
  EXPECT_THROW(
      drive.fs.stream(name, 0, std::nullopt, [&](std::string_view) { return ++pieces < 2; }),
      platform::CancellationError);
  try {
    drive.fs.stream("Sub/missing.bin", 0, std::nullopt, [](std::string_view) { return true; });
    ADD_FAILURE() << "a missing file was read";
  } catch (const RcloneError& error) {
    EXPECT_TRUE(error.isNotFound()) << error.rawMessage();
  }
}

TEST(RemoteFSEngine, AnUploadReplacesAFileOfTheSameSizeAndDate) {
  // What the engine would take for the same file, and skip.
  LocalDrive drive;
  writeTextFile(drive.at("ref.txt"), "AAAA");
  auto source = drive.scratch.path() / "ref.txt";
  writeTextFile(source, "BBBB");
  std::filesystem::last_write_time(source, std::filesystem::last_write_time(drive.at("ref.txt")));
  drive.fs.upload(source, "ref.txt");
  EXPECT_EQ(platform::readFile(drive.at("ref.txt")), "BBBB");
}

TEST(RemoteFSEngine, AnUploadCutShortLeavesTheTargetAsItWas) {
  LocalDrive drive;
  writeTextFile(drive.at("In/doc.bin"), "the saved version");
  std::string bytes(4 << 20, 'n');
  auto source = drive.scratch.path() / "doc.bin";
  writeTextFile(source, bytes);
  // Slow enough to be cut short: the engine is killed once the first bytes are written.
  drive.daemon->call("core/bwlimit", JSON{{"rate", "64k"}}, 60);
  std::exception_ptr failure;
  std::thread upload([&] {
    try {
      drive.fs.upload(source, "In/doc.bin");
    } catch (...) {
      failure = std::current_exception();
    }
  });
  auto written = [&] {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(drive.at("In"), error))
      if (entry.path().filename() != "doc.bin" || entry.file_size(error) != 17) return true;
    return false;
  };
  EXPECT_TRUE(tarnwick::testing::waitUntil(written));
  auto engines = tarnwick::testing::enginesOf(containerDirectory());
  ASSERT_EQ(engines.size(), 1u);
  ASSERT_EQ(::kill(engines.front(), SIGKILL), 0);
  upload.join();
  EXPECT_TRUE(failure) << "an upload cut short was taken for done";
  EXPECT_EQ(platform::readFile(drive.at("In/doc.bin")), "the saved version");
  // What was cut short never shows, and the next upload takes its place.
  EXPECT_EQ(paths(drive.fs.list("In")), std::vector<std::string>{"In/doc.bin"});
  drive.fs.upload(source, "In/doc.bin");
  EXPECT_EQ(platform::readFile(drive.at("In/doc.bin")), bytes);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(drive.at("In")),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(RemoteFSEngine, MovesAndPurge) {
  LocalDrive drive;
  writeTextFile(drive.at("a.txt"), "a");
  writeTextFile(drive.at("Docs/one.txt"), "1");
  writeTextFile(drive.at("Docs/Inner/two.txt"), "2");
  std::filesystem::create_directories(drive.at("Docs/Empty"));
  std::filesystem::create_directories(drive.at("Hollow"));

  drive.fs.moveFile("a.txt", "Moved/b.txt");
  EXPECT_FALSE(drive.exists("a.txt"));
  EXPECT_EQ(platform::readFile(drive.at("Moved/b.txt")), "a");

  // A change of letter case only, with an empty folder inside.
  drive.fs.moveDirectory("Docs", "docs");
  EXPECT_FALSE(drive.exists("Docs"));
  EXPECT_EQ(platform::readFile(drive.at("docs/Inner/two.txt")), "2");
  EXPECT_TRUE(std::filesystem::is_directory(drive.at("docs/Empty")));

  drive.fs.moveDirectory("docs", "Archive/2024");
  EXPECT_FALSE(drive.exists("docs"));
  EXPECT_EQ(platform::readFile(drive.at("Archive/2024/one.txt")), "1");

  // A move onto its own place leaves an empty folder where it is.
  drive.fs.moveDirectory("Hollow", "Hollow");
  EXPECT_TRUE(std::filesystem::is_directory(drive.at("Hollow")));

  // An empty folder arrives too.
  drive.fs.moveDirectory("Hollow", "Archive/Hollow");
  EXPECT_FALSE(drive.exists("Hollow"));
  EXPECT_TRUE(std::filesystem::is_directory(drive.at("Archive/Hollow")));

  drive.fs.purge("Archive");
  EXPECT_FALSE(drive.exists("Archive"));
  EXPECT_EQ(sorted(paths(drive.fs.list(""))), (std::vector<std::string>{"Moved"}));
}

TEST(RemoteFSEngine, ListRecursiveAndFetchCopy) {
  LocalDrive drive("top");
  std::filesystem::create_directories(drive.at("top"));
  EXPECT_TRUE(drive.fs.listRecursive().empty());

  writeTextFile(drive.at("top/a/b/c/d.txt"), "deep");
  writeTextFile(drive.at("top/e.txt"), "e");
  // A name no local path could carry as one component stays as the engine reports it.
  writeTextFile(drive.at("top/a/back\\slash"), "s");
  EXPECT_EQ(
      sorted(paths(drive.fs.listRecursive())),
      (std::vector<std::string>{"a", "a/b", "a/b/c", "a/b/c/d.txt", "a/back\\slash", "e.txt"}));

  auto before = TransferLog::shared().transfers().size();
  auto copy = drive.scratch.path() / "thumb";
  drive.fs.fetchCopy("a/b/c/d.txt", copy);
  EXPECT_EQ(platform::readFile(copy), "deep");
  try {
    drive.fs.fetchCopy("a/missing.png", copy);
    ADD_FAILURE();
  } catch (const RcloneError& error) {
    EXPECT_EQ(error.origin(), RcloneError::Origin::command);
    EXPECT_TRUE(error.isNotFound()) << error.rawMessage();
  }
  EXPECT_EQ(TransferLog::shared().transfers().size(), before);
}

TEST(RemoteFS, RepliesReadAgainstAScriptedEngine) {
  ScriptedEngine engine([](const std::string& command, const JSON& body) {
    if (command == "operations/stat") {
      EXPECT_EQ(body, (JSON{{"fs", "tk0123456789:b"},
                            {"remote", "Folder/readme.md"},
                            {"opt", {{"noMimeType", true}}}}));
      return ScriptedEngine::reply({{"item", {{"Name", "README.md"}, {"Size", -1}}}});
    }
    if (command == "operations/list")
      return ScriptedEngine::reply({{"list", {{{"Name", "x"}}, 3}}});
    return ScriptedEngine::reply({{"used", 12.0}, {"total", "lots"}});
  });
  RemoteFS fs{remoteName, "b", engine.daemon};
  auto entry = fs.stat("Folder/readme.md");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->path, "Folder/README.md");
  EXPECT_EQ(entry->size, 0);
  EXPECT_TRUE(fs.list("").empty());
  EXPECT_TRUE(fs.listRecursive().empty());
  EXPECT_EQ(fs.about(), (std::pair<std::optional<int64_t>, std::optional<int64_t>>{12, {}}));

  // The root is answered without an engine.
  RcloneDaemon::Options options;
  options.executable = "/nonexistent/rclone";
  RemoteFS offline{remoteName, "", RcloneDaemon::create(options)};
  EXPECT_EQ(offline.stat(""), (RemoteEntry{"", "", 0, std::nullopt, true}));
  EXPECT_ANY_THROW(offline.stat("x"));
}
