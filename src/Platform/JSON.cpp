/*
 * Parses JSON and reads typed members without throwing on malformed text: the typed readers look
 * the key up through member() and give nothing when it is absent or its value has an unsuitable
 * type.
 */
#include "Platform/JSON.h"

#include <cmath>

namespace tarnwick::platform {

std::optional<JSON> parseJSON(std::string_view text) {
  // The last argument turns exceptions off, so bad text yields a discarded value. The text "null"
  // is valid and gives a JSON null, not nullopt.
  JSON value = JSON::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

const JSON* member(const JSON& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  // Points into `object`, so it must not be used after that object is changed or destroyed.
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
  if (value->is_number_integer()) return value->get<long long>();
  if (value->is_number_unsigned()) {
    auto unsignedValue = value->get<unsigned long long>();
    if (unsignedValue > static_cast<unsigned long long>(INT64_MAX)) return std::nullopt;
    return static_cast<long long>(unsignedValue);
  }
  if (value->is_number_float()) {
    double number = value->get<double>();
    // Accepts whole numbers alone: 3.0 gives 3, 2.5 gives nothing. The bound keeps the cast within
    // long long.
    if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 9.2e18)
      return static_cast<long long>(number);
  }
  return std::nullopt;
}

std::optional<double> numberMember(const JSON& object, std::string_view key) {
  const JSON* value = member(object, key);
  if (!value || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

}  // namespace tarnwick::platform
