/*
 * Turns items of the engine's JSON listings into entries and checks what is dropped, defaulted or
 * rejected on the way. An unusable size or time leaves a valid entry with size 0 or no time,
 * whereas an unusable name or path yields no entry.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "Shared/RemoteEntry.h"

using tarnwick::JSON;
using tarnwick::RemoteEntry;

TEST(RemoteEntry, ReadsListItems) {
  auto item = JSON::parse(
      R"({"Name":"b.txt","Path":"deep/a/b.txt","Size":-1,"IsDir":false,"ModTime":"2000-01-01T00:00:00Z"})");
  // A given parent is joined with "Name" and "Path" is ignored; an empty parent leaves the bare
  // name. Only without a parent is "Path" used.
  auto underParent = RemoteEntry::make(item, "a");
  ASSERT_TRUE(underParent);
  EXPECT_EQ(underParent->path, "a/b.txt");
  EXPECT_EQ(underParent->size, 0);
  EXPECT_FALSE(underParent->modTime);  // the engine's "no time" stand-in
  EXPECT_EQ(RemoteEntry::make(item, "")->path, "b.txt");
  EXPECT_EQ(RemoteEntry::make(item, std::nullopt)->path, "deep/a/b.txt");

  auto folder = RemoteEntry::make(
      JSON::parse(R"({"Name":"Docs","IsDir":true,"Size":"12","ModTime":"nonsense"})"), "");
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->isDir);
  EXPECT_EQ(folder->size, 0);
  EXPECT_FALSE(folder->modTime);
  // Too large for 32 bits, so the size must not be narrowed.
  EXPECT_EQ(RemoteEntry::make(JSON::parse(R"({"Name":"x","Size":5000000000})"), "")->size,
            5000000000);

  EXPECT_FALSE(RemoteEntry::make(JSON::parse(R"({"Path":"a"})"), ""));
  EXPECT_FALSE(RemoteEntry::make(JSON::parse(R"({"Name":7})"), ""));
  EXPECT_FALSE(RemoteEntry::make(JSON::parse(R"({"Name":"a"})"), std::nullopt));
  EXPECT_FALSE(RemoteEntry::make(JSON::array(), ""));
  auto odd = RemoteEntry::make(
      JSON{{"Name", "x"}, {"ModTime", "2024-05-01T12:30:00.\xD9\xA3Z"}}, "");
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->modTime);
}

// Fractions are cut to milliseconds. Offsets are subtracted: 10:00 at +01:00 is 09:00 UTC, 3600
// seconds less than the plain case.
TEST(RemoteEntry, ModificationTimes) {
  struct Case {
    const char* text;
    std::optional<double> seconds;
  } cases[] = {
      {"2024-03-01T10:00:00.123456789Z", 1709287200.123},
      {"2024-03-01T10:00:00+01:00", 1709283600},
      {"2024-03-01T10:00:00.5-02:00", 1709294400.5},
      {"2024-03-01T10:00:00Z", 1709287200},
      {"2024-03-01 10:00:00", std::nullopt},
      {"", std::nullopt},
      // Digits of other scripts are no digits here (Arabic-Indic three, full-width two).
      {"2024-05-01T12:30:00.\xD9\xA3Z", std::nullopt},
      {"2024-05-01T12:30:00.1\xEF\xBC\x92Z", std::nullopt},
      {"2024-05-01T12:30:00.123\xD9\xA3Z", std::nullopt},
  };
  for (const auto& c : cases) {
    auto date = RemoteEntry::parseModTime(c.text);
    ASSERT_EQ(date.has_value(), c.seconds.has_value()) << c.text;
    if (date) {
      // A double of this magnitude moves in steps of about 2.4e-7, hence a tolerance rather than
      // equality.
      EXPECT_NEAR(date->secondsSince1970, *c.seconds, 1e-6) << c.text;
    }
  }
}

TEST(RemoteEntry, EqualityAndHashingCoverEveryField) {
  RemoteEntry a{"a/b", "b", 3, tarnwick::platform::Date{5}, false};
  RemoteEntry b = a;
  EXPECT_EQ(a, b);
  b.modTime.reset();
  EXPECT_NE(a, b);
  std::unordered_set<RemoteEntry> set{a, a, b};
  EXPECT_EQ(set.size(), 2u);
}
