#include "Shared/RemoteEntry.h"

#include <cmath>

#include "Platform/Foundation/Regex.h"
#include "Platform/Foundation/Text.h"

namespace tarnwick {

namespace {

// The engine's stand-in for "no time" on services that keep none.
constexpr double noTimeSentinel = 946684800;  // 2000-01-01T00:00:00Z

}  // namespace

std::optional<RemoteEntry> RemoteEntry::make(const JSON& item,
                                             std::optional<std::string_view> parent) {
  auto name = platform::stringMember(item, "Name");
  if (!name) return std::nullopt;
  RemoteEntry entry;
  if (!parent) {
    auto path = platform::stringMember(item, "Path");
    if (!path) return std::nullopt;
    entry.path = std::move(*path);
  } else if (parent->empty()) {
    entry.path = *name;
  } else {
    entry.path = std::string(*parent) + "/" + *name;
  }
  entry.name = std::move(*name);
  entry.isDir = platform::boolMember(item, "IsDir").value_or(false);
  long long size = platform::clampedIntegerMember(item, "Size").value_or(0);
  entry.size = size < 1 ? 0 : size;
  if (auto text = platform::stringMember(item, "ModTime")) {
    auto date = parseModTime(*text);
    if (date && date->secondsSince1970 != noTimeSentinel) entry.modTime = date;
  }
  return entry;
}

std::optional<platform::Date> RemoteEntry::parseModTime(std::string_view text) {
  // ASCII digits only: in Unicode mode \d also takes other scripts' digits.
  static const platform::Regex longFraction(R"((\.[0-9]{3})[0-9]+)");
  static const platform::Regex withFraction(R"(^(.{19})\.([0-9]{1,3})(Z|[+-][0-9]{2}:[0-9]{2})$)");
  std::string shortened = longFraction.replaceAll(text, "$1");
  if (auto match = withFraction.firstMatch(shortened)) {
    auto whole = platform::parseISO8601(*match->groups[1] + *match->groups[3]);
    if (whole) {
      const std::string& digits = *match->groups[2];
      double fraction = std::stod(digits) / std::pow(10.0, static_cast<double>(digits.size()));
      return platform::Date{whole->secondsSince1970 + fraction};
    }
  }
  return platform::parseISO8601(shortened);
}

}  // namespace tarnwick

std::size_t std::hash<tarnwick::RemoteEntry>::operator()(
    const tarnwick::RemoteEntry& entry) const noexcept {
  std::size_t seed = std::hash<std::string>{}(entry.path);
  auto mix = [&seed](std::size_t value) { tarnwick::platform::hashCombine(seed, value); };
  mix(std::hash<std::string>{}(entry.name));
  mix(std::hash<std::int64_t>{}(entry.size));
  mix(entry.modTime ? std::hash<double>{}(entry.modTime->secondsSince1970) : 0x5bd1e995);
  mix(std::hash<bool>{}(entry.isDir));
  return seed;
}
