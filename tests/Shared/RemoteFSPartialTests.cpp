#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "Platform/Foundation/Clock.h"
#include "Platform/Foundation/Files.h"
#include "Shared/RcloneJobTestSupport.h"
#include "Shared/RemoteFS.h"
#include "Shared/SharedContainer.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using tarnwick::testing::ScriptedEngine;
using tarnwick::testing::TemporaryDirectory;
using tarnwick::testing::waitUntil;
using tarnwick::testing::writeTextFile;

namespace {

namespace fs = std::filesystem;

constexpr const char* remoteName = "tk0123456789";

std::string partialName(const std::string& path) {
  return fs::path(RemoteFS::partialUploadPath(path)).filename();
}

// A partial in the folder now other than `other`, if any.
std::optional<fs::path> partialIn(const fs::path& folder, const fs::path& other = {}) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error))
    if (RemoteFS::isPartialUploadName(entry.path().filename().string()) && entry.path() != other)
      return entry.path();
  return std::nullopt;
}

}  // namespace

// What a listing removes: exactly the names of our partial uploads, files, older than the
// margin another program's upload may still need; each with one call the listing doesn't
// wait for.
TEST(RemoteFSPartials, AListingRemovesOnlyOurPartialsOlderThanTheMargin) {
  auto now = platform::Date::now();
  auto date = [&](double age) { return platform::formatISO8601(now + -age); };
  std::mutex lock;
  std::vector<JSON> deletes;
  auto old = RemoteFS::partialUploadPath("In/old.bin");
  ScriptedEngine engine([&](const std::string& command, const JSON& body) {
    if (command == "operations/list") {
      auto item = [](const std::string& name, std::optional<std::string> date, bool folder) {
        JSON entry{{"Name", name}, {"IsDir", folder}};
        if (date) entry["ModTime"] = *date;
        return entry;
      };
      JSON list = JSON::array({
          item("doc.txt", date(7200), false),
          item(fs::path(old).filename(), date(7200), false),
          item(partialName("In/recent.bin"), date(60), false),
          item(partialName("In/undated.bin"), std::nullopt, false),
          item(partialName("In/folder"), date(7200), true),
          item(".tarnwick-0123456789abcdeg.partial", date(7200), false),
          item(".tarnwick-0123456789abcdef0123456789abcdeg.partial", date(7200), false),
          item(".tarnwick-0123.partial", date(7200), false),
      });
      return ScriptedEngine::reply(JSON{{"list", list}});
    }
    std::lock_guard guard(lock);
    deletes.push_back(JSON{{"command", command}, {"body", body}});
    return ScriptedEngine::reply({{"jobid", 7}});
  });
  RemoteFS fs{remoteName, "base", engine.daemon};
  auto entries = fs.list("In");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "doc.txt");
  EXPECT_EQ(entries[1].name, ".tarnwick-0123.partial");
  std::lock_guard guard(lock);
  EXPECT_EQ(deletes,
            (std::vector<JSON>{
                JSON{{"command", "operations/deletefile"},
                     {"body", {{"fs", "tk0123456789:base"}, {"remote", old}, {"_async", true}}}}}));
}

// The same over the real engine, also for the listing of the whole drive, and never for the
// partial an upload of this process writes, whatever its date.
TEST(RemoteFSPartials, PartialsLeftBehindGoButNotOneAnUploadWrites) {
  TemporaryDirectory data, scratch;
  platform::createDirectories(containerDirectory());
  writeTextFile(
      containerDirectory() / "rclone.conf",
      std::string("[") + remoteName + "]\ntype = alias\nremote = " + data.path().string() + "\n");
  // At nice 19 beside busy cores the engine may take long to start.
  RcloneDaemon::Options options;
  options.startTimeout = 120;
  auto daemon = RcloneDaemon::create(options);
  RemoteFS fs{remoteName, "", daemon};
  auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
  auto leave = [&](const std::string& target) {
    auto path = data.path() / RemoteFS::partialUploadPath(target);
    writeTextFile(path, "cut short");
    fs::last_write_time(path, hourAgo);
    return path;
  };

  auto inFolder = leave("In/a.bin");
  auto deep = leave("In/Deep/b.bin");
  writeTextFile(data.path() / "In" / "kept.txt", "k");
  EXPECT_EQ(fs.list("In").size(), 2u);  // kept.txt and Deep
  EXPECT_TRUE(waitUntil([&] { return !fs::exists(inFolder); }));
  EXPECT_TRUE(fs::exists(deep));
  EXPECT_EQ(fs.listRecursive().size(), 3u);  // In, In/Deep, In/kept.txt
  EXPECT_TRUE(waitUntil([&] { return !fs::exists(deep); }));
  EXPECT_TRUE(fs::exists(data.path() / "In" / "kept.txt"));

  // A clock a day ahead takes every partial for one left behind: only the upload's own
  // claim keeps it. The other one in the folder shows that the listing did remove.
  auto ahead = std::make_shared<platform::TestClock>(platform::Date::now() + 86400);
  RemoteFS later{remoteName, "", daemon, ahead};
  std::string bytes(1 << 20, 'u');
  fs::create_directories(data.path() / "Up");
  // Slow enough to be caught half-way; a machine too busy to look in time has the upload
  // made again, slower.
  bool caught = false;
  for (const char* rate : {"256k", "64k", "16k"}) {
    bytes += 'u';
    writeTextFile(scratch.path() / "u.bin", bytes);
    auto witness = leave("Up/w.bin");
    daemon->call("core/bwlimit", JSON{{"rate", rate}}, 60);
    std::exception_ptr failure;
    std::atomic<bool> done = false;
    std::thread upload([&] {
      try {
        fs.upload(scratch.path() / "u.bin", "Up/u.bin");
      } catch (...) {
        failure = std::current_exception();
      }
      done = true;
    });
    waitUntil([&] {
      std::error_code error;
      auto partial = partialIn(data.path() / "Up", witness);
      caught = partial && fs::file_size(*partial, error) > 0 && !error;
      return caught || done;
    });
    if (caught) {
      later.list("Up");
      EXPECT_TRUE(waitUntil([&] { return !fs::exists(witness); }));
    }
    upload.join();
    std::error_code ignored;
    fs::remove(witness, ignored);
    daemon->call("core/bwlimit", JSON{{"rate", "off"}}, 60);
    EXPECT_FALSE(failure) << rate;
    EXPECT_TRUE(platform::readFile(data.path() / "Up" / "u.bin") == bytes) << rate;
    EXPECT_FALSE(partialIn(data.path() / "Up", witness)) << rate;
    if (caught) break;
  }
  EXPECT_TRUE(caught);
}
