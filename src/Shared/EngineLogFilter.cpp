#include "Shared/EngineLogFilter.h"

#include <cstdint>

#include "Platform/Regex.h"

namespace tarnwick {

namespace {

const platform::Regex& recordStart() {
  static const platform::Regex pattern(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  return pattern;
}

// Headings whose rest is a command's parameters or reply, or a configuration answer.
const platform::Regex& withheldContent() {
  static const platform::Regex pattern(
      R"(^(.*?(?:\brc: "[^"]*": (?:with parameters|reply)|: config (?:in|out):) ))");
  return pattern;
}

const platform::Regex& secretValue() {
  static const platform::Regex pattern(
      R"(\b([\w-]*(?:pass|secret|token|key|credential)[\w-]*"?\s*[:=]\s*"?)[^\s",}\]]+)",
      platform::Regex::caseInsensitive);
  return pattern;
}

constexpr std::string_view redacted = "[redacted]";

// The patterns need valid UTF-8: any byte that does not form a character becomes U+FFFD.
std::string validUTF8(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto byte = static_cast<unsigned char>(text[i]);
    size_t length = byte < 0x80           ? 1
                    : (byte >> 5) == 0x6  ? 2
                    : (byte >> 4) == 0xE  ? 3
                    : (byte >> 3) == 0x1E ? 4
                                          : 0;
    bool valid = length > 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k)
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (valid && length > 1) {
      // Reject overlong forms, surrogates and values beyond U+10FFFF.
      uint32_t code = byte & (0xFF >> (length + 1));
      for (size_t k = 1; k < length; ++k) code = (code << 6) | (text[i + k] & 0x3F);
      static constexpr uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = code >= smallest[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    }
    if (valid) {
      result.append(text.substr(i, length));
      i += length;
    } else {
      result.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return result;
}

}  // namespace

std::string EngineLogFilter::filter(std::string_view chunk) {
  pending_.append(chunk);
  std::string output;
  size_t begin = 0;
  for (size_t end; (end = pending_.find('\n', begin)) != std::string::npos; begin = end + 1) {
    auto line = filterLine(std::string_view(pending_).substr(begin, end - begin));
    if (!line.empty() || !dropping_) output.append(line).push_back('\n');
  }
  pending_.erase(0, begin);
  return output;
}

std::string EngineLogFilter::finish() {
  if (pending_.empty()) return {};
  auto rest = std::move(pending_);
  pending_.clear();
  auto line = filterLine(rest);
  return line.empty() && dropping_ ? std::string() : line + "\n";
}

// Returns the line to write; an empty result while dropping_ means "write nothing".
std::string EngineLogFilter::filterLine(std::string_view raw) {
  auto text = validUTF8(raw);
  std::string_view line = text;
  if (recordStart().matches(line)) {
    dropping_ = false;
    if (auto heading = withheldContent().firstMatch(line); heading && heading->groups[1]) {
      dropping_ = true;
      return *heading->groups[1] + std::string(redacted);
    }
  } else if (dropping_) {
    return {};
  }
  return secretValue().replaceAll(line, "$1[redacted]");
}

}  // namespace tarnwick
