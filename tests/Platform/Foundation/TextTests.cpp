#include <gtest/gtest.h>

#include "Platform/Foundation/Regex.h"
#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/URL.h"
#include "Platform/Foundation/UUID.h"
#include "Platform/Foundation/UniformType.h"
#include "Support/TestEnvironment.h"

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

// Engine texts, names and sort keys are read the same in every language.
TEST(Text, LocaleFreeRulesHoldUnderTurkish) {
  tarnwick::testing::ScopedTurkishLocale turkish;
  EXPECT_EQ(lowercased("Images"), "images");
  EXPECT_EQ(lowercased("\xC4\xB0stanbul"), "i\xCC\x87stanbul");  // İ keeps its dot, as a mark
  EXPECT_EQ(asciiLowercased("INVALID_GRANT \xC3\x84"), "invalid_grant \xC3\x84");
  EXPECT_TRUE(caseInsensitiveContains("oauth2: INVALID_GRANT", "invalid_grant"));
  EXPECT_TRUE(caseInsensitiveContains("invalid_grant", "INVALID_GRANT"));
  EXPECT_TRUE(
      caseInsensitiveContainsAny("Permission Denied (LIST)", {"login", "permission denied"}));
  EXPECT_FALSE(caseInsensitiveContainsAny("fine", {"", "fin e"}));
  EXPECT_FALSE(caseInsensitiveContains("ecole", "\xC3\xA9" "cole"));
  EXPECT_EQ(URL::parse("HTTPS://X.example/")->scheme(), "https");
  EXPECT_EQ(UniformType::fromFilenameExtension("JPEG", UniformType::image()), UniformType::jpeg());
  // Meant for people: the user's language still orders and searches.
  EXPECT_TRUE(localizedCaseInsensitiveContains("\xC4\xB0ZM\xC4\xB0R", "izmir"));
}

TEST(Text, Trimming) {
  using enum TrimmedCharacters;
  struct Case {
    const char* text;
    TrimmedCharacters set;
    const char* expected;
  } cases[] = {
      {" \t a b \t", spacesAndTabs, "a b"},
      {"\xC2\xA0x\xE2\x80\x83", spacesAndTabs, "x"},  // no-break and em spaces
      {"\nx\r\n", spacesAndTabs, "\nx\r\n"},
      {"\n\x0Bx\r\n\xE2\x80\xA8", whitespaceAndNewlines, "x"},
      {"   ", whitespaceAndNewlines, ""},
      {" \xFFx\xFF ", whitespaceAndNewlines, "\xFFx\xFF"},  // stops at a broken byte
  };
  for (const auto& c : cases) EXPECT_EQ(trimmed(c.text, c.set), c.expected) << c.text;
  EXPECT_EQ(trimmedOf("//a/b//", "/"), "a/b");
  EXPECT_EQ(trimmedOf("///", "/"), "");
  EXPECT_EQ(trimmedOf(" \tv\r", " \t\r"), "v");
}

TEST(Text, UTF8CheckAndRepair) {
  const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string text;
    std::string repaired;
  } cases[] = {
      {"plain \xC3\xA9 \xF0\x9F\x98\x80", "plain \xC3\xA9 \xF0\x9F\x98\x80"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"a\xFF"
       "b",
       "a" + bad + "b"},
      {"\xC0\xAF", bad + bad},                      // overlong
      {"\xED\xA0\x80", bad + bad + bad},            // surrogate
      {"\xF4\x90\x80\x80", bad + bad + bad + bad},  // beyond U+10FFFF
      {"\xE2\x82x", bad + "x"},                     // a cut-short character is one replacement
      {"\xF0\x9F\x98", bad},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validUTF8(c.text), c.repaired) << c.text;
    EXPECT_EQ(isValidUTF8(c.text), c.text == c.repaired) << c.text;
  }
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
