#define PCRE2_CODE_UNIT_WIDTH 8
#include "Platform/Foundation/Regex.h"

#include <pcre2.h>

#include <stdexcept>

#include "Platform/Foundation/Text.h"

namespace tarnwick::platform {

struct Regex::Compiled {
  pcre2_code* code = nullptr;
  ~Compiled() { pcre2_code_free(code); }
};

Regex::Regex(std::string_view pattern, unsigned options) : compiled_(std::make_unique<Compiled>()) {
  uint32_t flags = PCRE2_UTF | PCRE2_UCP;
  if (options & caseInsensitive) flags |= PCRE2_CASELESS;
  if (options & dotMatchesNewlines) flags |= PCRE2_DOTALL;
  if (options & multiline) flags |= PCRE2_MULTILINE;
  int errorCode = 0;
  PCRE2_SIZE errorOffset = 0;
  compiled_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                  flags, &errorCode, &errorOffset, nullptr);
  if (!compiled_->code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(errorCode, message, sizeof message);
    throw std::invalid_argument("bad pattern at " + std::to_string(errorOffset) + ": " +
                                reinterpret_cast<const char*>(message));
  }
  pcre2_jit_compile(compiled_->code, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::matches(std::string_view text) const {
  return firstMatch(text).has_value();
}

std::optional<Regex::Match> Regex::firstMatch(std::string_view text, size_t from) const {
  return matchFrom(text, from, false);
}

// PCRE2 checks the whole subject's UTF-8 on every call unless told it was checked: a caller
// looking for every match checks once, or the search costs the square of the text.
std::optional<Regex::Match> Regex::matchFrom(std::string_view text, size_t from,
                                             bool checked) const {
  if (from > text.size()) return std::nullopt;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(compiled_->code, nullptr), pcre2_match_data_free);
  int count = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                          from, checked ? PCRE2_NO_UTF_CHECK : 0, data.get(), nullptr);
  if (count <= 0) return std::nullopt;
  uint32_t groups = 0;
  pcre2_pattern_info(compiled_->code, PCRE2_INFO_CAPTURECOUNT, &groups);
  PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(data.get());
  Match match;
  match.start = offsets[0];
  match.end = offsets[1];
  for (uint32_t i = 0; i <= groups; ++i) {
    if (static_cast<int>(i) < count && offsets[2 * i] != PCRE2_UNSET)
      match.groups.emplace_back(
          std::string(text.substr(offsets[2 * i], offsets[2 * i + 1] - offsets[2 * i])));
    else
      match.groups.emplace_back(std::nullopt);
  }
  return match;
}

std::vector<Regex::Match> Regex::allMatches(std::string_view text) const {
  std::vector<Match> matches;
  if (!isValidUTF8(text)) return matches;
  size_t from = 0;
  while (auto match = matchFrom(text, from, true)) {
    size_t next = match->end;
    if (match->end == match->start) {
      // Step over one whole UTF-8 character after an empty match.
      next = match->end + 1;
      while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
    }
    matches.push_back(std::move(*match));
    if (next > text.size()) break;
    from = next;
  }
  return matches;
}

std::string Regex::replaceAll(std::string_view text, std::string_view replacement) const {
  std::string result;
  size_t copied = 0;
  for (const auto& match : allMatches(text)) {
    result.append(text.substr(copied, match.start - copied));
    for (size_t i = 0; i < replacement.size(); ++i) {
      char c = replacement[i];
      if (c == '$' && i + 1 < replacement.size() && replacement[i + 1] >= '0' &&
          replacement[i + 1] <= '9') {
        size_t group = static_cast<size_t>(replacement[++i] - '0');
        if (group < match.groups.size() && match.groups[group]) result += *match.groups[group];
      } else {
        result += c;
      }
    }
    copied = match.end;
  }
  result.append(text.substr(copied));
  return result;
}

}  // namespace tarnwick::platform
