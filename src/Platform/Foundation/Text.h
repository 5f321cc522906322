#pragma once

#include <cstddef>
#include <initializer_list>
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

// The number of user-perceived characters (grapheme clusters).
size_t characterCount(std::string_view text);

// Locale-free text operations (the root locale), for engine texts, names and sort keys: they
// must give the same answer whatever language the user runs in (a Turkish "I" lower-cases to
// a dotless "ı" in the user's locale, not here).

// Unicode lower-casing.
std::string lowercased(std::string_view text);

// Lower-cases A to Z only, leaving every other byte as it is (protocol tokens, extensions).
std::string asciiLowercased(std::string_view text);

// True when `needle` occurs in `text` under Unicode case folding; an empty needle is never
// found.
bool caseInsensitiveContains(std::string_view text, std::string_view needle);
bool caseInsensitiveContainsAny(std::string_view text,
                                std::initializer_list<std::string_view> needles);

// Characters `trimmed` takes off both ends.
enum class TrimmedCharacters {
  spacesAndTabs,          // tab and the Unicode space separators
  whitespaceAndNewlines,  // those, the line and paragraph separators and U+0009 to U+000D, U+0085
};
std::string_view trimmed(std::string_view text,
                         TrimmedCharacters characters = TrimmedCharacters::whitespaceAndNewlines);
// Takes any of the ASCII `characters` off both ends.
std::string_view trimmedOf(std::string_view text, std::string_view characters);

// UTF-8 that is well-formed: no overlong forms, surrogates or values beyond U+10FFFF.
bool isValidUTF8(std::string_view text);
// `text` with each maximal ill-formed subsequence replaced by one U+FFFD (the Unicode
// standard's recommended practice, as browsers decode).
std::string validUTF8(std::string_view text);

// Mixes `value` into a running hash.
inline void hashCombine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace tarnwick::platform
