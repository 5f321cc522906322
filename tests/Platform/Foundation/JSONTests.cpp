#include <gtest/gtest.h>

#include "Platform/Foundation/JSON.h"

using namespace tarnwick;
using namespace tarnwick::platform;

TEST(JSON, IntegerMemberRefusesWhatDoesNotFit) {
  struct Case {
    const char* json;
    std::optional<long long> expected;
  } cases[] = {
      {R"({"n": 42})", 42},
      {R"({"n": -7})", -7},
      {R"({"n": 3.0})", 3},
      {R"({"n": 9223372036854775807})", INT64_MAX},
      {R"({"n": 9223372036854775808})", std::nullopt},
      {R"({"n": 18446744073709551615})", std::nullopt},  // not -1
      {R"({"n": 1e300})", std::nullopt},
      {R"({"n": 2.5})", std::nullopt},
      {R"({"n": "5"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(integerMember(JSON::parse(c.json), "n"), c.expected) << c.json;
}
