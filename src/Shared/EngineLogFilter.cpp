#include "Shared/EngineLogFilter.h"

#include <cstdint>

#include "Platform/Regex.h"
#include "Platform/Text.h"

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
  // The patterns need valid UTF-8.
  auto text = platform::validUTF8(raw);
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
