#pragma once

#include <string>
#include <string_view>

namespace tarnwick::platform {

// Locale-aware text operations (ICU), in the user's current locale.

// True when `needle` occurs in `text`, ignoring letter case but not accents. An empty
// needle is never found.
bool localizedCaseInsensitiveContains(std::string_view text, std::string_view needle);

// Orders as a file browser does: case-insensitive, digits compared as numbers.
// Negative, zero or positive like strcmp.
int localizedStandardCompare(std::string_view a, std::string_view b);

// Case-insensitive comparison in the current locale.
int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b);

// Unicode lower-casing.
std::string lowercased(std::string_view text);

// The number of user-perceived characters (grapheme clusters).
size_t characterCount(std::string_view text);

}  // namespace tarnwick::platform
