/*
 * Parses JSON and reads typed members from it without throwing on a missing key or a wrong type:
 * both give nothing. The typed readers go through member(), so a value that isn't an object acts
 * like one without the key. They differ in how strict they are with numbers: integerMember refuses
 * what doesn't fit, while clampedIntegerMember bends it into range.
 */
#include "Platform/Foundation/JSON.h"

#include <algorithm>
#include <cmath>

namespace tarnwick::platform {

std::optional<JSON> parseJSON(std::string_view text) {
  // The last argument turns exceptions off: malformed text comes back as a discarded value, which
  // must not leave this function.
  JSON value = JSON::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// The pointer leads into `object` and lasts only as long as that member does. A member that is
// null gives a pointer to a null value, not nullptr.
const JSON* member(const JSON& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> stringMember(const JSON& object, std::string_view key) {
  const JSON* value = member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> boolMember(const JSON& object, std::string_view key) {
  const JSON* value = member(object, key);
  if (!value || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<long long> integerMember(const JSON& object, std::string_view key) {
  const JSON* value = member(object, key);
  if (!value) return std::nullopt;
  // The JSON library counts an unsigned number as an integer too: it is asked first, or a
  // value beyond the signed range would wrap to a negative one.
  if (value->is_number_unsigned()) {
    auto unsignedValue = value->get<unsigned long long>();
    if (unsignedValue > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
    return static_cast<long long>(unsignedValue);
  }
  if (value->is_number_integer()) return value->get<long long>();
  if (value->is_number_float()) {
    double number = value->get<double>();
    // Takes 3.0 as 3 and refuses 3.5. The bound lies just under 2^63 (about 9.223e18), so the
    // conversion can't overflow.
    if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 9.2e18)
      return static_cast<long long>(number);
  }
  return std::nullopt;
}

// Integers are accepted too, but beyond 2^53 they may be rounded to the nearest double.
std::optional<double> numberMember(const JSON& object, std::string_view key) {
  const JSON* value = member(object, key);
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<std::int64_t> clampedIntegerMember(const JSON& object, std::string_view key) {
  const JSON* value = member(object, key);
  if (!value || !value->is_number()) return std::nullopt;
  if (value->is_number_unsigned()) {
    auto number = value->get<unsigned long long>();
    return number > static_cast<unsigned long long>(INT64_MAX) ? INT64_MAX
                                                               : static_cast<std::int64_t>(number);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  double number = value->get<double>();
  if (!std::isfinite(number)) return std::nullopt;
  // 2^63 is the first double beyond the range; everything below it converts exactly.
  if (number >= 9223372036854775808.0) return INT64_MAX;
  // -2^63 is itself in range and a double can hold it, so only values below it are clamped.
  if (number < -9223372036854775808.0) return INT64_MIN;
  // Drops the fraction towards zero: 2.9 gives 2 and -2.9 gives -2.
  return static_cast<std::int64_t>(number);
}

}  // namespace tarnwick::platform
