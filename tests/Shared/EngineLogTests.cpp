#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "Platform/Foundation/Files.h"
#include "Shared/EngineLogFilter.h"
#include "Shared/LogFile.h"
#include "Support/TestEnvironment.h"

using namespace tarnwick;
using tarnwick::testing::TemporaryDirectory;

namespace {

const char* const secrets[] = {"SECRETKEYLINE", "S3cr3tPass", "AnswerSecret",
                               "AYPBsRxou4SxbfLdkE8OGnFe64gQtM9psec", "ya29.TokenSecret"};

std::string fixture() {
  return *platform::readFile(std::filesystem::path(TARNWICK_TEST_DATA) / "engine" /
                             "debug-output.log");
}

}  // namespace

TEST(EngineLogFilter, WithholdsCommandContentInAnyPieces) {
  auto input = fixture();
  // The same output cut at every size from one byte up: the result must not depend on how
  // the engine's writes were split.
  for (size_t piece : {size_t(1), size_t(7), size_t(64), input.size()}) {
    EngineLogFilter filter;
    std::string output;
    for (size_t at = 0; at < input.size(); at += piece)
      output += filter.filter(input.substr(at, piece));
    output += filter.finish();
    for (const char* secret : secrets) EXPECT_EQ(output.find(secret), std::string::npos) << secret;
    EXPECT_NE(output.find("Serving remote control on http://127.0.0.1:43575/\n"),
              std::string::npos);
    EXPECT_NE(output.find(R"(DEBUG : rc: "config/create": with parameters [redacted])"),
              std::string::npos);
    EXPECT_NE(output.find(R"(Saving config "pass" in section "x1")"), std::string::npos);
    EXPECT_NE(output.find("Copied (new) to: dir/file name.txt\n"), std::string::npos);
    EXPECT_EQ(output.find("-----END KEY"), std::string::npos);  // continuation lines go too
  }
}

TEST(EngineLogFilter, BlanksEverySecretValueHoweverItIsWritten) {
  struct Case {
    const char* line;
    const char* expected;
  } cases[] = {
      {"2024/05/01 12:30:01 DEBUG : pass=S3CRET : config in: x",
       "2024/05/01 12:30:01 DEBUG : pass=[redacted] : config in: [redacted]"},
      {"token:key = Zq7Wv3Kp9Xn", "token:[redacted] = [redacted]"},
      {R"({"pass": "two words"})", R"({"pass": "[redacted]"})"},
      {"password='a b c' user=u", "password='[redacted]' user=u"},
      {"pass=a,bsecret next", "pass=[redacted] next"},
      {R"({"pass":"\"quoted\"secret"})", R"({"pass":"[redacted]"})"},
      {R"(map[host:h pass:P1 user:u access_token:T2])",
       R"(map[host:h pass:[redacted] user:u access_token:[redacted])"},
      {R"(pass="unclosed secret)", R"(pass="[redacted])"},
      {R"(Saving config "pass" in section "x1")", R"(Saving config "pass" in section "x1")"},
  };
  for (const auto& c : cases) {
    EngineLogFilter filter;
    EXPECT_EQ(filter.filter(std::string(c.line) + "\n"), std::string(c.expected) + "\n") << c.line;
  }
}

TEST(EngineLogFilter, HoldsAnUnfinishedLineAndRepairsBrokenText) {
  EngineLogFilter filter;
  EXPECT_EQ(filter.filter("2026/12/16 05:22:09 NOTICE: half"), "");
  EXPECT_EQ(filter.filter(" \xC3"), "");
  EXPECT_EQ(filter.filter("\xA9 done\nnext \xFF"),
            "2026/12/16 05:22:09 NOTICE: half \xC3\xA9 done\n");
  EXPECT_EQ(filter.finish(), "next \xEF\xBF\xBD\n");
}

TEST(EngineLog, FileSizeRuleAndPrivateMode) {
  TemporaryDirectory folder;
  struct Case {
    std::uintmax_t size;
    bool kept;
  } cases[] = {{LogFile::sizeLimit + 1, false}, {LogFile::sizeLimit, true}};
  for (const auto& c : cases) {
    auto url = folder.path() / "app.log";
    std::filesystem::remove(url);
    {
      std::string old(c.size, 'o');
      platform::writeFileAtomically(url, old, 0644);
      LogFile log(url);
      log.append("2026/12/16 05:22:09 NOTICE: new line\n");
      log.append("unfinished");
    }
    std::string added = "2026/12/16 05:22:09 NOTICE: new line\nunfinished\n";
    auto contents = *platform::readFile(url);
    EXPECT_EQ(contents.size(), (c.kept ? c.size : 0) + added.size()) << c.size;
    EXPECT_TRUE(contents.ends_with(added));
    struct stat info;
    ASSERT_EQ(::stat(url.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
}

// The engine of a process lives until the process ends, and with it its log: the log still
// writes its last line while the program's static objects go away, and the program exits
// cleanly. Run in a fresh process, so the log is made before anything its filter uses.
TEST(EngineLog, LogLivingUntilTheProgramEndsWritesItsLastLineAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again: it finds the parent's folder in its environment.
  std::optional<TemporaryDirectory> folder;
  if (!std::getenv("TARNWICK_TEST_EXIT_LOG")) {
    folder.emplace();
    ::setenv("TARNWICK_TEST_EXIT_LOG", (folder->path() / "engine.log").c_str(), 1);
  }
  std::filesystem::path url = std::getenv("TARNWICK_TEST_EXIT_LOG");
  EXPECT_EXIT(
      {
        static LogFile log(url);
        log.append("2026/12/16 05:22:09 DEBUG : first\n");
        log.flush();
        log.append("2026/12/16 05:22:10 DEBUG : last token=abc");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  ::unsetenv("TARNWICK_TEST_EXIT_LOG");
  auto contents = platform::readFile(url);
  ASSERT_TRUE(contents);
  EXPECT_EQ(*contents,
            "2026/12/16 05:22:09 DEBUG : first\n2026/12/16 05:22:10 DEBUG : last token=[redacted]\n");
}
