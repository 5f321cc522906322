#include "Shared/EngineLogFilter.h"

#include <algorithm>
#include <vector>

#include "Platform/Foundation/Regex.h"
#include "Platform/Foundation/Text.h"

namespace tarnwick {

namespace {

constexpr std::string_view redacted = "[redacted]";

// The end of a value starting at `at`: a quoted one runs to its closing quote (escaped quotes
// are part of it), any other to the next blank.
size_t valueEnd(std::string_view line, size_t at) {
  if (at < line.size() && (line[at] == '"' || line[at] == '\'')) {
    char quote = line[at];
    for (size_t i = at + 1; i < line.size(); ++i) {
      if (line[i] == '\\')
        ++i;
      else if (line[i] == quote)
        return i;
    }
    return line.size();
  }
  auto blank = line.find_first_of(" \t\r", at);
  return blank == std::string_view::npos ? line.size() : blank;
}

// Blanks the value of every secret-sounding name on the line, however it is quoted. A value
// may itself hold such a name ("token:key = …"): its own value goes as well.
std::string withoutSecrets(const platform::Regex& secretName, std::string_view line) {
  std::vector<std::pair<size_t, size_t>> values;
  for (const auto& name : secretName.allMatches(line)) {
    size_t start = name.end;
    if (start < line.size() && (line[start] == '"' || line[start] == '\'')) ++start;
    size_t end = std::max(start, valueEnd(line, name.end));
    if (end == start) continue;
    if (!values.empty() && start <= values.back().second)
      values.back().second = std::max(values.back().second, end);
    else
      values.emplace_back(start, end);
  }
  std::string result;
  size_t copied = 0;
  for (const auto& [start, end] : values) {
    result.append(line.substr(copied, start - copied)).append(redacted);
    copied = end;
  }
  result.append(line.substr(copied));
  return result;
}

}  // namespace

// The patterns belong to the filter rather than to the program: a log's writer may still be
// filtering while the program's own objects go away at exit.
EngineLogFilter::EngineLogFilter()
    : recordStart_(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"),
      // Headings whose rest is a command's parameters or reply, a configuration answer, or a
      // line of the configuration file that the engine could not read (which may be part of
      // a key).
      withheldContent_(
          R"(^(.*?(?:\brc: "[^"]*": (?:with parameters|reply)|: config (?:in|out):|could not parse line:) ))"),
      // A secret-sounding name and what joins it to its value.
      secretName_(R"(\b[\w-]*(?:pass|secret|token|key|credential)[\w-]*["']?\s*[:=]\s*)",
                  platform::Regex::caseInsensitive) {}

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
  if (recordStart_.matches(line)) {
    dropping_ = false;
    if (auto heading = withheldContent_.firstMatch(line); heading && heading->groups[1]) {
      dropping_ = true;
      return withoutSecrets(secretName_, *heading->groups[1]) + std::string(redacted);
    }
  } else if (dropping_) {
    return {};
  }
  return withoutSecrets(secretName_, line);
}

}  // namespace tarnwick
