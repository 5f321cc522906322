#include "App/Setup/HostEntry.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <vector>

#include "Platform/Foundation/Text.h"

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

// Where a leading scheme and its "://" end. Only the schemes of the services set up here make
// a scheme: "alice://secret@host" is a user and a password that begins with "//".
std::optional<size_t> schemeEnd(std::string_view text) {
  auto separator = text.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  if (separator == 0) return 3;
  std::string scheme(text.substr(0, separator));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view known : {"sftp", "ssh", "scp", "ftp", "ftps", "ftpes", "http", "https",
                                 "dav", "davs", "webdav", "webdavs", "smb", "cifs", "s3"})
    if (scheme == known) return separator + 3;
  return std::nullopt;
}

// What a server's name or address is written with (other scripts' letters included).
bool isHostCharacter(unsigned char c) {
  return std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '%' || c >= 0x80;
}

// Whether `rest` begins with a server: a name or a bracketed address, then the end, a port or
// a path.
bool startsWithServer(std::string_view rest) {
  size_t end = 0;
  if (rest.starts_with('[')) {
    // An address in brackets: hex digits, ":", "." and a zone, never an "@" or a "/".
    end = 1;
    while (end < rest.size() && (isHostCharacter(static_cast<unsigned char>(rest[end])) ||
                                 rest[end] == ':'))
      ++end;
    if (end >= rest.size() || rest[end] != ']') return false;
    ++end;
  } else {
    while (end < rest.size() && isHostCharacter(static_cast<unsigned char>(rest[end]))) ++end;
    if (end == 0) return false;
  }
  rest.remove_prefix(end);
  if (rest.starts_with(':')) {
    rest.remove_prefix(1);
    size_t digits = 0;
    while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits])))
      ++digits;
    if (digits == 0) return false;
    rest.remove_prefix(digits);
  }
  return rest.empty() || rest.front() == '/';
}

// Whether `userInfo` (what comes before an "@") can be a user name and a password. A user name
// holds no "/" and is no bracketed address; a name with a dot before a port and a "/"
// ("files.example.com:21/users/me@example.com") is a server with a path.
bool isUserInfo(std::string_view userInfo) {
  auto colon = userInfo.find(':');
  auto user = userInfo.substr(0, colon);
  if (user.find('/') != std::string_view::npos || user.starts_with('[')) return false;
  if (colon == std::string_view::npos || user.find('.') == std::string_view::npos) return true;
  auto slash = userInfo.find('/', colon);
  return slash == std::string_view::npos ||
         !isPort(userInfo.substr(colon + 1, slash - colon - 1));
}

// Where the user name and password end: at the first "@" that a server follows, so that an
// "@" in a password (which may also hold "/" and ":") stays in it and one in the path stays
// there; when no server follows any "@", at the last one.
std::optional<size_t> credentialsEnd(std::string_view text) {
  for (auto at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1))
    if (startsWithServer(text.substr(at + 1)) && isUserInfo(text.substr(0, at))) return at;
  auto last = text.rfind('@');
  if (last != std::string_view::npos && isUserInfo(text.substr(0, last))) return last;
  return std::nullopt;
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

  if (auto at = credentialsEnd(text)) {
    std::string_view userInfo(text.data(), *at);
    auto separator = userInfo.find(':');
    if (isMissingOrEmpty(values, "user"))
      values["user"] = std::string(userInfo.substr(0, separator));
    if (separator != std::string_view::npos && rules.passwordOption &&
        isMissingOrEmpty(values, *rules.passwordOption)) {
      auto password = userInfo.substr(separator + 1);
      if (!password.empty()) values[*rules.passwordOption] = std::string(password);
    }
    text.erase(0, *at + 1);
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
