#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <thread>

#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using namespace tarnwick::platform;
using tarnwick::testing::TemporaryDirectory;
using tarnwick::testing::writeTextFile;

namespace {
unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mode & 0777;
}
}  // namespace

TEST(Files, AtomicWriteIsPrivateAndFoldersAre0700) {
  TemporaryDirectory temp;
  auto folder = temp.path() / "a" / "b";
  ASSERT_TRUE(createDirectories(folder));
  EXPECT_EQ(modeOf(temp.path() / "a"), 0700u);
  EXPECT_EQ(modeOf(folder), 0700u);
  writeFileAtomically(folder / "f.json", "one");
  writeFileAtomically(folder / "f.json", "two");
  EXPECT_EQ(readFile(folder / "f.json"), "two");
  EXPECT_EQ(modeOf(folder / "f.json"), 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
  EXPECT_FALSE(readFile(folder / "missing").has_value());
  EXPECT_THROW(writeFileAtomically(temp.path() / "no" / "such" / "f", "x"), CocoaError);
}

// A failed save leaves the old file, no temporary file and no open descriptor behind.
TEST(Files, FailedAtomicWriteCleansUp) {
  TemporaryDirectory temp;
  auto openDescriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
  };
  auto blocked = temp.path() / "blocked";  // a folder with something in it can't be replaced
  writeTextFile(blocked / "inside", "x");
  auto kept = temp.path() / "kept.json";
  writeFileAtomically(kept, "old");

  auto descriptors = openDescriptors();
  EXPECT_THROW(writeFileAtomically(blocked, "new"), CocoaError);  // at the rename
  {
    // At the write: the file-size limit refuses the bytes (EFBIG instead of the signal).
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 4;
    ::setrlimit(RLIMIT_FSIZE, &small);
    EXPECT_THROW(writeFileAtomically(kept, "longer than four bytes"), CocoaError);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
  }
  EXPECT_EQ(openDescriptors(), descriptors);
  EXPECT_EQ(readFile(kept), "old");
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(temp.path()))
    names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"blocked", "kept.json"}));
}

TEST(UserDefaults, KeepsJSONTypesAndReadsLikeTheSystemStore) {
  TemporaryDirectory temp;
  UserDefaults defaults(temp.path() / "d.json");
  defaults.set("flag", true);
  defaults.set("count", 256);
  defaults.set("text", "false");
  defaults.set("numberText", "12abc");
  defaults.set("list", JSON::array({"de", "en"}));
  defaults.set("mixed", JSON::array({"de", 1}));
  EXPECT_TRUE(defaults.object("flag")->is_boolean());
  EXPECT_TRUE(defaults.object("text")->is_string());
  EXPECT_EQ(defaults.integer("count"), 256);
  EXPECT_EQ(defaults.integer("numberText"), 12);
  EXPECT_EQ(defaults.integer("missing"), 0);
  EXPECT_EQ(defaults.integer("flag"), 1);
  EXPECT_FALSE(defaults.boolean("text"));
  EXPECT_TRUE(defaults.boolean("count"));
  EXPECT_EQ(defaults.string("count"), "256");
  EXPECT_FALSE(defaults.string("flag").has_value());
  EXPECT_EQ(defaults.stringArray("list"), (std::vector<std::string>{"de", "en"}));
  EXPECT_FALSE(defaults.stringArray("mixed").has_value());
  defaults.remove("flag");
  EXPECT_FALSE(defaults.object("flag").has_value());
  EXPECT_EQ(modeOf(temp.path() / "d.json"), 0600u);
}

TEST(UserDefaults, TwoInstancesOnOneFileSeeEachOthersWrites) {
  TemporaryDirectory temp;
  UserDefaults first(temp.path() / "s.json");
  UserDefaults second(temp.path() / "s.json");
  EXPECT_FALSE(first.object("language").has_value());
  second.set("language", "de");
  EXPECT_EQ(first.string("language"), "de");
  first.set("logging.debug", true);
  EXPECT_EQ(second.string("language"), "de");
  EXPECT_TRUE(second.boolean("logging.debug"));
  second.remove("language");
  EXPECT_FALSE(first.object("language").has_value());
  EXPECT_TRUE(first.boolean("logging.debug"));
}

TEST(UserDefaults, ConcurrentWritersFromTwoProcessesLoseNoKey) {
  TemporaryDirectory temp;
  auto file = temp.path() / "shared.json";
  constexpr int perWriter = 40;
  pid_t child = fork();
  if (child == 0) {
    UserDefaults mine(file);
    for (int i = 0; i < perWriter; ++i) mine.set("child." + std::to_string(i), i);
    _exit(0);
  }
  UserDefaults mine(file);
  for (int i = 0; i < perWriter; ++i) mine.set("parent." + std::to_string(i), i);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  UserDefaults reader(file);
  auto all = reader.dictionary();
  EXPECT_EQ(all.size(), 2u * perWriter);
  EXPECT_EQ(reader.integer("child.39"), 39);
  EXPECT_EQ(reader.integer("parent.0"), 0);
}

TEST(UserDefaults, DamagedFileReadsAsEmptyAndIsReplacedOnWrite) {
  TemporaryDirectory temp;
  writeTextFile(temp.path() / "d.json", "{not json");
  UserDefaults defaults(temp.path() / "d.json");
  EXPECT_TRUE(defaults.dictionary().empty());
  defaults.set("a", 1);
  EXPECT_EQ(UserDefaults(temp.path() / "d.json").integer("a"), 1);
}

TEST(Bundle, InformationKeysResourcesAndLocalizations) {
  TemporaryDirectory temp;
  writeTextFile(temp.path() / "de.lproj" / "Localizable.json", R"({"Hello": "Hallo", "n": 3})");
  writeTextFile(temp.path() / "fr.lproj" / "Localizable.json", "{}");
  writeTextFile(temp.path() / "notes.txt", "");
  Bundle bundle("app.tarnwick.mac", temp.path(), JSON{{"Key", "v"}, {"Number", 5}});
  EXPECT_EQ(bundle.infoString("Key"), "v");
  EXPECT_FALSE(bundle.infoString("Number").has_value());
  EXPECT_EQ(bundle.infoValue("Number")->get<int>(), 5);
  EXPECT_FALSE(bundle.infoValue("Missing"));
  EXPECT_EQ(bundle.localizations(), (std::vector<std::string>{"de", "fr"}));
  ASSERT_TRUE(bundle.pathForResource("de", "lproj"));
  EXPECT_FALSE(bundle.pathForResource("it", "lproj"));
  auto german = Bundle::open(*bundle.pathForResource("de", "lproj"));
  ASSERT_TRUE(german);
  EXPECT_EQ(german->localizedString("Hello", "Hello"), "Hallo");
  EXPECT_EQ(german->localizedString("n", "n"), "n");
  EXPECT_EQ(german->localizedString("Missing", "Missing"), "Missing");
  EXPECT_FALSE(Bundle::open(temp.path() / "it.lproj"));
}

TEST(Bundle, PreferredLocalizations) {
  std::vector<std::string> available{"de", "en", "pt-BR", "zh-Hans"};
  struct Case {
    std::vector<std::string> preferences;
    std::vector<std::string> expected;
  } cases[] = {
      {{"de-AT"}, {"de"}},
      {{"zh-Hans-CN"}, {"zh-Hans"}},
      {{"pt_PT"}, {"pt-BR"}},
      {{"ja", "de"}, {"de"}},
      {{"ja"}, {"en"}},
      {{}, {"en"}},
      // Traditional Chinese readers get English, not the other script.
      {{"zh-Hant-TW"}, {"en"}},
      {{"zh-TW"}, {"en"}},
      {{"zh-HK", "de"}, {"de"}},
      {{"zh-Hant"}, {"en"}},
      {{"zh"}, {"zh-Hans"}},
      {{"zh-SG"}, {"zh-Hans"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Bundle::preferredLocalizations(available, c.preferences), c.expected);
  EXPECT_TRUE(Bundle::preferredLocalizations({"de"}, {"ja"}).empty());
}

TEST(Bundle, SystemLanguagesFromTheEnvironment) {
  tarnwick::testing::ScopedEnvironment language("LANGUAGE", "de_AT:fr");
  tarnwick::testing::ScopedEnvironment all("LC_ALL", "zh_CN.UTF-8");
  EXPECT_EQ(Bundle::systemLanguages(), (std::vector<std::string>{"de-AT", "fr", "zh-Hans-CN"}));
}
