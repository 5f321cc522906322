#include <gtest/gtest.h>

#include "Platform/Regex.h"
#include "Platform/Text.h"
#include "Platform/URL.h"
#include "Platform/UUID.h"

using namespace tarnwick::platform;

TEST(Regex, CapturesAndMissingGroups) {
  Regex pattern(R"((\d+)-(x)?(\w+))");
  auto match = pattern.firstMatch("id 12-abc");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->groups[0], "12-abc");
  EXPECT_EQ(match->groups[1], "12");
  EXPECT_FALSE(match->groups[2].has_value());
  EXPECT_EQ(match->groups[3], "abc");
  EXPECT_EQ(match->start, 3u);
  EXPECT_FALSE(pattern.matches("nothing here"));
}

TEST(Regex, OptionsReplacementAndUnicode) {
  EXPECT_TRUE(Regex("^error in", Regex::caseInsensitive).matches("ERROR IN list: x"));
  EXPECT_EQ(Regex(R"((\w+)@(\w+))").replaceAll("a@b c@d", "$2.$1"), "b.a d.c");
  EXPECT_EQ(Regex("é+").allMatches("éé x é").size(), 2u);
  EXPECT_EQ(Regex("x*").replaceAll("aé", "-"), "-a-é-");
  EXPECT_THROW(Regex("("), std::invalid_argument);
}

TEST(Text, CaseInsensitiveSearchAndOrdering) {
  EXPECT_TRUE(localizedCaseInsensitiveContains("My Work Drive", "work"));
  EXPECT_TRUE(localizedCaseInsensitiveContains("ÉCOLE", "école"));
  EXPECT_FALSE(localizedCaseInsensitiveContains("ecole", "école"));
  EXPECT_FALSE(localizedCaseInsensitiveContains("anything", ""));
  EXPECT_LT(localizedStandardCompare("file2", "file10"), 0);
  EXPECT_EQ(localizedCaseInsensitiveCompare("Alpha", "alpha"), 0);
  EXPECT_LT(localizedCaseInsensitiveCompare("alpha", "Beta"), 0);
  EXPECT_EQ(lowercased("ÄBC"), "äbc");
  EXPECT_EQ(characterCount("e\xCC\x81x"), 2u);  // e + combining acute, then x
}

TEST(URL, AcceptsOnlyWellFormedAddresses) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"https://tarnwick.app", true}, {"https://example.com/a%20b?q=1#f", true},
      {"relative/path", true},        {"", false},
      {"has space", false},           {"https://bad%zz", false},
      {"https://x/\xC3\xA9", false},  {"1http://x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(URL::parse(c.text).has_value(), c.ok) << c.text;
  auto url = URL::parse("HTTP://user@Host.example:8080/path");
  EXPECT_EQ(url->scheme(), "http");
  EXPECT_EQ(url->host(), "Host.example");
}

TEST(UUID, UpperCaseVersionFour) {
  auto first = makeUUID();
  Regex shape("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  EXPECT_TRUE(shape.matches(first)) << first;
  EXPECT_NE(first, makeUUID());
  auto many = makeUUIDs(3);
  ASSERT_EQ(many.size(), 3u);
  for (const auto& made : many) EXPECT_TRUE(shape.matches(made)) << made;
  EXPECT_TRUE(many[0] != many[1] && many[1] != many[2] && many[0] != many[2]);
  EXPECT_TRUE(makeUUIDs(0).empty());
}
