#include "Platform/URL.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace tarnwick::platform {

namespace {

bool isHex(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

bool isAllowed(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  static const std::string_view others = "-._~:/?#[]@!$&'()*+,;=%";
  return others.find(c) != std::string_view::npos;
}

bool isValidUTF8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    size_t length;
    uint32_t codePoint;
    if (byte < 0x80) {
      ++i;
      continue;
    } else if ((byte & 0xE0) == 0xC0) {
      length = 2;
      codePoint = byte & 0x1F;
    } else if ((byte & 0xF0) == 0xE0) {
      length = 3;
      codePoint = byte & 0x0F;
    } else if ((byte & 0xF8) == 0xF0) {
      length = 4;
      codePoint = byte & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < smallest[length] || codePoint > 0x10FFFF ||
        (codePoint >= 0xD800 && codePoint <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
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
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
    for (char c : scheme)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
        return std::nullopt;
  }
  return URL(std::string(text));
}

std::string URL::scheme() const {
  auto colon = text_.find(':');
  auto firstDelimiter = text_.find_first_of("/?#");
  if (colon == std::string::npos || (firstDelimiter != std::string::npos && firstDelimiter < colon))
    return "";
  std::string scheme = text_.substr(0, colon);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme;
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
