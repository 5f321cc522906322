#include "Platform/Foundation/LocalizedText.h"

#include <atomic>
#include <charconv>

#include "Platform/Foundation/Bundle.h"

namespace tarnwick::platform {

namespace {

// A plain pointer, set before threads ask: no lock on the way to every text.
std::atomic<TextLookup> installedLookup{nullptr};

}  // namespace

void setTextLookup(TextLookup lookup) {
  installedLookup.store(lookup);
}

std::string filledText(std::string_view text, const std::vector<std::string>& arguments) {
  if (arguments.empty()) return std::string(text);
  std::vector<bool> positional(arguments.size(), false);
  for (size_t index = 0; index < arguments.size(); ++index)
    positional[index] = text.find("%" + std::to_string(index + 1) + "$@") != std::string::npos;
  size_t nextPlain = 0;
  auto nextPlainArgument = [&]() -> const std::string* {
    while (nextPlain < arguments.size() && positional[nextPlain]) ++nextPlain;
    return nextPlain < arguments.size() ? &arguments[nextPlain++] : nullptr;
  };
  std::string filled;
  filled.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    if (text[at] != '%') {
      filled += text[at++];
      continue;
    }
    if (text.compare(at, 2, "%@") == 0) {
      if (auto* argument = nextPlainArgument()) {
        filled += *argument;
      } else {
        filled += "%@";
      }
      at += 2;
      continue;
    }
    size_t digits = at + 1;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    if (digits > at + 1 && text.compare(digits, 2, "$@") == 0) {
      size_t number = 0;
      auto [end, error] = std::from_chars(text.data() + at + 1, text.data() + digits, number);
      if (error == std::errc() && number >= 1 && number <= arguments.size()) {
        filled += arguments[number - 1];
        at = digits + 2;
        continue;
      }
    }
    filled += text[at++];
  }
  return filled;
}

std::string tableTextWith(std::string_view key, const std::vector<std::string>& arguments) {
  if (auto lookup = installedLookup.load()) return lookup(key, arguments);
  std::string text(key);
  return filledText(Bundle::main()->localizedString(text, text), arguments);
}

}  // namespace tarnwick::platform
