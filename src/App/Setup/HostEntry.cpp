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

bool isPort(std::string_view text) {
  auto chars = characters(text);
  return port(chars.cbegin(), chars.cend()).has_value();
}

// Where a leading scheme and its "://" end: the scheme is a letter followed by letters,
// digits, "+", "-" and ".", so a "://" further on (in a password) is no scheme's.
std::optional<size_t> schemeEnd(std::string_view text) {
  auto separator = text.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  if (separator == 0) return 3;
  auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!isLetter(text.front())) return std::nullopt;
  for (char c : text.substr(0, separator))
    if (!isLetter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
      return std::nullopt;
  return separator + 3;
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
  auto trimmedText = trimmed(host->second);
  if (trimmedText.empty()) return;
  std::string text(trimmedText);

  // Separators here are ASCII, matched by code point: a mark that a password sets next to ":"
  // or "@" must not hide the separator and leave the password in the user or host field.
  // ASCII bytes never occur inside another character's UTF-8 form.
  if (auto scheme = schemeEnd(text)) text.erase(0, *scheme);

  // The credentials end at the last "@" of the authority. A password may hold "/" and "@", so
  // the authority runs on to the text's last "@", unless the first "/" can't stand in a
  // password: when no ":" comes before it, or only a port's.
  auto slash = text.find('/');
  auto colon = text.find(':');
  bool pathFirst = slash != std::string::npos &&
                   (colon == std::string::npos || colon > slash || text.front() == '[' ||
                    isPort(std::string_view(text).substr(colon + 1, slash - colon - 1)));
  auto end = pathFirst ? slash : text.size();
  auto at = end == 0 ? std::string::npos : text.rfind('@', end - 1);
  if (at != std::string::npos) {
    std::string_view userInfo(text.data(), at);
    auto separator = userInfo.find(':');
    if (isMissingOrEmpty(values, "user"))
      values["user"] = std::string(userInfo.substr(0, separator));
    if (separator != std::string_view::npos && rules.passwordOption &&
        isMissingOrEmpty(values, *rules.passwordOption)) {
      auto password = userInfo.substr(separator + 1);
      if (!password.empty()) values[*rules.passwordOption] = std::string(password);
    }
    text.erase(0, at + 1);
  }

  // No host holds a "/", whatever mark follows it.
  if (!rules.keepsPath) text.erase(std::min(text.find('/'), text.size()));

  auto chars = characters(text);
  auto is = [](std::string_view character, std::string_view expected) {
    return character == expected;
  };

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
