#pragma once

#include <optional>
#include <string>

namespace tarnwick {

// How the location picker shows one example of a region or endpoint option.
struct RegionLabel {
  std::string flag;   // one emoji: a country's flag, or a globe
  std::string label;  // short enough for a menu entry
};

// The short label and flag of an example, from its value and help text.
RegionLabel regionLabel(const std::string& value, const std::string& help);

// The example's help text cut to one short line: its first line (the second when the first only
// says it is the default), without the provider's name in front or "Region" at the end; the
// value when nothing is left.
std::string shortLabel(const std::string& value, const std::string& help);

// The country or area that a lower-cased search text or value names: two capital letters, or
// "GLOBAL" or "ASIA"; nothing when none is recognised. The search text is blank-padded so that
// " us " matches the word at either end.
std::optional<std::string> countryCode(const std::string& text, const std::string& value);

// A country code's flag emoji: the globe with Europe for "GLOBAL", with Asia for "ASIA", and
// the globe with meridians for no code.
std::string flag(const std::optional<std::string>& countryCode);

}  // namespace tarnwick
