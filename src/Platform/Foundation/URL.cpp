#include "Platform/Foundation/URL.h"

#include <algorithm>
#include <cstdint>

#include "Platform/Foundation/Text.h"

namespace tarnwick::platform {

namespace {

// ASCII classes: the C library's answer depends on the user's locale.
bool isLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool isAlphanumeric(char c) {
  return isLetter(c) || (c >= '0' && c <= '9');
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

bool isAllowed(char c) {
  if (isAlphanumeric(c)) return true;
  static const std::string_view others = "-._~:/?#[]@!$&'()*+,;=%";
  return others.find(c) != std::string_view::npos;
}

bool isInSet(unsigned char c, URLCharacterSet set) {
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
  std::string_view others =
      set == URLCharacterSet::pathAllowed ? "!$&'()*+,-./:=@_~" : "!$&'()*+,-./:;=?@_~";
  return c != 0 && others.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::optional<std::string> addingPercentEncoding(std::string_view text, URLCharacterSet allowed) {
  if (!isValidUTF8(text)) return std::nullopt;
  static const char hex[] = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (isInSet(byte, allowed)) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += hex[byte >> 4];
      encoded += hex[byte & 0x0F];
    }
  }
  return encoded;
}

std::optional<URL> URL::parseAbsolute(std::string_view text) {
  auto url = parse(text);
  if (!url || url->scheme().empty()) return std::nullopt;
  auto afterScheme = std::string_view(url->text_).substr(url->scheme().size() + 1);
  if (afterScheme.starts_with("//") && url->host().empty()) return std::nullopt;
  return url;
}

std::optional<URL> URL::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!isAllowed(c)) return std::nullopt;
    if (c == '%' && (i + 2 >= text.size() || !isHex(text[i + 1]) || !isHex(text[i + 2])))
      return std::nullopt;
  }
  auto colon = text.find(':');
  auto firstDelimiter = text.find_first_of("/?#");
  if (colon != std::string_view::npos &&
      (firstDelimiter == std::string_view::npos || colon < firstDelimiter)) {
    auto scheme = text.substr(0, colon);
    if (scheme.empty() || !isLetter(scheme[0])) return std::nullopt;
    for (char c : scheme)
      if (!isAlphanumeric(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return URL(std::string(text));
}

std::string URL::scheme() const {
  auto colon = text_.find(':');
  auto firstDelimiter = text_.find_first_of("/?#");
  if (colon == std::string::npos || (firstDelimiter != std::string::npos && firstDelimiter < colon))
    return "";
  std::string scheme = text_.substr(0, colon);
  return asciiLowercased(scheme);
}

std::string URL::host() const {
  auto start = text_.find("//");
  if (start == std::string::npos) return "";
  auto scheme = this->scheme();
  if (!scheme.empty() && start != scheme.size() + 1) return "";
  if (scheme.empty() && start != 0) return "";
  start += 2;
  auto end = text_.find_first_of("/?#", start);
  auto authority = text_.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    return close == std::string::npos ? authority : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace tarnwick::platform
