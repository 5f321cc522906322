#include "App/Setup/HostEntry.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include "Platform/Text.h"

namespace tarnwick {

namespace {

using Values = std::map<std::string, std::string>;
// The text as the user sees it, one character (grapheme cluster) per element, so that a
// separator carrying a combining mark is not taken for the separator.
using Characters = std::vector<std::string_view>;

Characters characters(std::string_view text) {
  Characters result;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> iterator(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_SUCCESS(status) && iterator) {
    // Boundaries of a UTF-8 text are byte offsets into it.
    iterator->setText(utext, status);
    int32_t start = iterator->first();
    for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE;
         start = end, end = iterator->next())
      result.push_back(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
  }
  utext_close(utext);
  if (U_FAILURE(status)) {
    result.clear();
    for (size_t at = 0; at < text.size(); ++at) result.push_back(text.substr(at, 1));
  }
  return result;
}

std::string joined(Characters::const_iterator begin, Characters::const_iterator end) {
  std::string text;
  for (auto at = begin; at != end; ++at) text += *at;
  return text;
}

// White space and line breaks at both ends, as the user would not see them.
std::string_view trimmed(std::string_view text) {
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  auto length = static_cast<int32_t>(text.size());
  int32_t start = 0;
  while (start < length) {
    int32_t next = start;
    UChar32 c;
    U8_NEXT(data, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    start = next;
  }
  int32_t end = length;
  while (end > start) {
    int32_t previous = end;
    UChar32 c;
    U8_PREV(data, start, previous, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = previous;
  }
  return text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start));
}

bool isMissingOrEmpty(const Values& values, const std::string& key) {
  auto found = values.find(key);
  return found == values.end() || found->second.empty();
}

// A port is digits only and names one of the 65535 ports; anything else stays in the host,
// where the connection check will show it to the user.
std::optional<std::string> port(Characters::const_iterator begin, Characters::const_iterator end) {
  if (begin == end) return std::nullopt;
  unsigned number = 0;
  for (auto at = begin; at != end; ++at) {
    if (at->size() != 1 || !std::isdigit(static_cast<unsigned char>((*at)[0]))) return std::nullopt;
    number = number * 10 + static_cast<unsigned>((*at)[0] - '0');
    if (number > 65535) return std::nullopt;
  }
  if (number == 0) return std::nullopt;
  return std::to_string(number);
}

}  // namespace

HostEntryRules HostEntryRules::forBackend(const BackendInfo& backend) {
  HostEntryRules rules;
  for (const char* name : {"pass", "password"}) {
    auto found = std::find_if(
        backend.options.begin(), backend.options.end(),
        [&](const OptionInfo& option) { return option.name == name && option.isPassword; });
    if (found != backend.options.end()) {
      rules.passwordOption = found->name;
      break;
    }
  }
  // Akamai NetStorage's host is "<domain>/<folders>": its path is not the rest of a pasted
  // address but the storage group to use.
  rules.keepsPath = backend.name == "netstorage";
  return rules;
}

void normaliseHost(Values& values, const HostEntryRules& rules) {
  auto host = values.find("host");
  if (host == values.end()) return;
  auto text = trimmed(host->second);
  if (text.empty()) return;
  auto chars = characters(text);
  auto is = [](std::string_view character, std::string_view expected) {
    return character == expected;
  };

  for (size_t at = 0; at + 2 < chars.size(); ++at) {
    if (is(chars[at], ":") && is(chars[at + 1], "/") && is(chars[at + 2], "/")) {
      chars.erase(chars.begin(), chars.begin() + static_cast<std::ptrdiff_t>(at + 3));
      break;
    }
  }

  if (!rules.keepsPath) {
    auto slash = std::find(chars.begin(), chars.end(), "/");
    chars.erase(slash, chars.end());
  }

  auto at = std::find(chars.rbegin(), chars.rend(), "@");
  if (at != chars.rend()) {
    auto sign = std::prev(at.base());
    // "user:password@host": the password never lands in the user field.
    auto colon = std::find(chars.cbegin(), Characters::const_iterator(sign), ":");
    if (isMissingOrEmpty(values, "user")) values["user"] = joined(chars.cbegin(), colon);
    if (colon != sign && rules.passwordOption && isMissingOrEmpty(values, *rules.passwordOption)) {
      auto password = joined(std::next(colon), Characters::const_iterator(sign));
      if (!password.empty()) values[*rules.passwordOption] = password;
    }
    chars.erase(chars.begin(), std::next(sign));
  }

  if (!chars.empty() && is(chars.front(), "[")) {
    // An IPv6 address keeps its brackets, which the engine needs to tell its colons from the
    // port's; a port after the closing bracket is taken off all the same.
    auto close = std::find(chars.begin(), chars.end(), "]");
    if (close != chars.end() && std::next(close) != chars.end() && is(*std::next(close), ":")) {
      if (auto number = port(std::next(close, 2), chars.cend())) {
        values["port"] = *number;
        chars.erase(std::next(close), chars.end());
      }
    }
  } else if (std::count(chars.begin(), chars.end(), ":") == 1) {
    auto colon = std::find(chars.begin(), chars.end(), ":");
    if (auto number = port(std::next(colon), chars.cend())) {
      values["port"] = *number;
      chars.erase(colon, chars.end());
    }
  }

  values["host"] = joined(chars.cbegin(), chars.cend());
}

std::optional<Values> normaliseHostPaste(const Values& values, std::string_view previousHost,
                                         const HostEntryRules& rules) {
  auto host = values.find("host");
  if (host == values.end()) return std::nullopt;
  // Typing, deleting and replacing a text by one of about its length leave the field alone;
  // only a paste is taken apart while the user watches.
  if (platform::characterCount(host->second) < platform::characterCount(previousHost) + 2)
    return std::nullopt;
  auto normalised = values;
  normaliseHost(normalised, rules);
  if (normalised == values) return std::nullopt;
  return normalised;
}

}  // namespace tarnwick
