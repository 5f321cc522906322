#include "App/Model/ModelSupport.h"

#include <cmath>
#include <thread>
#include <vector>

namespace tarnwick {

const platform::Logger& modelLog() {
  static const platform::Logger log("app.tarnwick.mac", "finder");
  return log;
}

std::string describeError(const std::exception& error) {
  if (auto* ours = dynamic_cast<const Error*>(&error)) return ours->description();
  return error.what();
}

namespace {

// Byte length of the white space or line break that starts `text`, 0 when none does.
size_t leadingSpace(std::string_view text) {
  if (text.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(text[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  static const std::vector<std::string_view> others = {
      "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
      "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
      "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (auto other : others) {
    if (text.starts_with(other)) return other.size();
  }
  return 0;
}

size_t trailingSpace(std::string_view text) {
  for (size_t length : {size_t{1}, size_t{2}, size_t{3}}) {
    if (text.size() < length) break;
    auto tail = text.substr(text.size() - length);
    if (leadingSpace(tail) == length) return length;
  }
  return 0;
}

}  // namespace

std::string trimmedText(std::string_view text) {
  while (size_t n = leadingSpace(text)) text.remove_prefix(n);
  while (size_t n = trailingSpace(text)) text.remove_suffix(n);
  return std::string(text);
}

platform::Date wholeSeconds(platform::Date date) {
  return platform::Date{std::floor(date.secondsSince1970)};
}

void openInBackground(std::shared_ptr<Workspace> workspace, platform::URL url) {
  std::thread([workspace = std::move(workspace), url = std::move(url)] {
    if (!workspace->openURL(url)) modelLog().error("Couldn't open " + url.string());
  }).detach();
}

}  // namespace tarnwick
