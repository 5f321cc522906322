#include "Platform/URL.h"

#include <algorithm>
#include <cctype>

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

}  // namespace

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
