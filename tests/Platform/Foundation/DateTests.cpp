#include <gtest/gtest.h>

#include "Platform/Foundation/Date.h"

using tarnwick::platform::Date;
using tarnwick::platform::formatISO8601;
using tarnwick::platform::parseISO8601;

TEST(Date, ReferenceDateConversions) {
  EXPECT_DOUBLE_EQ(Date::fromReferenceDate(0).secondsSince1970, 978307200.0);
  EXPECT_DOUBLE_EQ((Date{978307260.5}).sinceReferenceDate(), 60.5);
}

TEST(Date, FormatsWholeSecondsInUTC) {
  EXPECT_EQ(formatISO8601(Date{0}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(formatISO8601(Date{1714566600.9}), "2024-05-01T12:30:00Z");
  EXPECT_EQ(formatISO8601(Date{-0.5}), "1969-12-31T23:59:59Z");
}

TEST(Date, ParsesOnlyTheInternetDateTimeForm) {
  struct Case {
    const char* text;
    std::optional<double> seconds;
  } cases[] = {
      {"2024-05-01T12:30:00Z", 1714566600},       {"2024-05-01T14:30:00+02:00", 1714566600},
      {"2024-05-01T10:00:00-02:30", 1714566600},  {"2024-02-29T00:00:00Z", 1709164800},
      {"2023-02-29T00:00:00Z", std::nullopt},     {"2024-05-01T12:30:00.5Z", std::nullopt},
      {"2024-05-01T12:30:00", std::nullopt},      {"2024-05-01 12:30:00Z", std::nullopt},
      {"2024-13-01T12:30:00Z", std::nullopt},     {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T12:30:00Zjunk", std::nullopt}, {"", std::nullopt},
      // Only dates whose UTC form can be written back.
      {"9999-12-31T23:59:59-01:00", std::nullopt}, {"0000-01-01T00:30:00+01:00", std::nullopt},
      {"9999-12-31T23:59:59Z", 253402300799},      {"0000-01-01T00:00:00Z", -62167219200},
  };
  for (const auto& c : cases) {
    auto parsed = parseISO8601(c.text);
    ASSERT_EQ(parsed.has_value(), c.seconds.has_value()) << c.text;
    if (parsed) {
      EXPECT_DOUBLE_EQ(parsed->secondsSince1970, *c.seconds) << c.text;
    }
  }
  for (const char* text : {"1999-12-31T23:59:59Z", "9999-12-31T23:59:59Z", "0000-01-01T00:00:00Z"})
    EXPECT_EQ(formatISO8601(*parseISO8601(text)), text);
}
