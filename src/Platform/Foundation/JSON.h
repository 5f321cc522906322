#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// Objects keep their keys sorted, which the stored formats rely on.
using JSON = nlohmann::json;

namespace platform {

// Parses text; nothing when it is not JSON.
std::optional<JSON> parseJSON(std::string_view text);

// Member access that never throws: nothing when `object` is not an object or lacks `key`.
const JSON* member(const JSON& object, std::string_view key);
std::optional<std::string> stringMember(const JSON& object, std::string_view key);
std::optional<bool> boolMember(const JSON& object, std::string_view key);
// Any JSON number (integers, and doubles with no fraction) as a 64-bit integer.
std::optional<long long> integerMember(const JSON& object, std::string_view key);
std::optional<double> numberMember(const JSON& object, std::string_view key);
// Any JSON number as a 64-bit integer: fractions cut toward zero, values beyond the range
// clamped to it; nothing for a missing member, a non-number or a non-finite one.
std::optional<std::int64_t> clampedIntegerMember(const JSON& object, std::string_view key);

}  // namespace platform
}  // namespace tarnwick
