#include "App/Updates/UpdateFeed.h"

#include <algorithm>
#include <cctype>
#include <pugixml.hpp>

#include "Platform/Foundation/Text.h"
#include "Platform/Foundation/URL.h"
#include "Shared/Localization.h"

namespace tarnwick {

namespace {

struct VersionPart {
  bool number = false;
  std::string text;  // digits without leading zeros, or letters in lower case
};

std::vector<VersionPart> versionParts(std::string_view version) {
  std::vector<VersionPart> parts;
  size_t i = 0;
  while (i < version.size()) {
    unsigned char c = version[i];
    if (std::isdigit(c)) {
      size_t start = i;
      while (i < version.size() && std::isdigit(static_cast<unsigned char>(version[i]))) ++i;
      auto digits = version.substr(start, i - start);
      auto first = digits.find_first_not_of('0');
      parts.push_back(
          {true, first == std::string_view::npos ? "" : std::string(digits.substr(first))});
    } else if (std::isalpha(c)) {
      std::string word;
      while (i < version.size() && std::isalpha(static_cast<unsigned char>(version[i])))
        word += version[i++];
      parts.push_back({false, platform::asciiLowercased(word)});
    } else {
      ++i;
    }
  }
  return parts;
}

int compareNumbers(const std::string& a, const std::string& b) {
  // Digits without leading zeros: the longer is larger, then by digit; no overflow at any length.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

// What the parts left over in the longer version make of it: a pre-release mark before any
// non-zero number makes it older, a non-zero number newer, only zeros the same.
int compareRest(const std::vector<VersionPart>& parts, size_t from) {
  for (size_t i = from; i < parts.size(); ++i) {
    if (!parts[i].number) return -1;
    if (!parts[i].text.empty()) return 1;
  }
  return 0;
}

std::string childText(const pugi::xml_node& node, const char* name) {
  std::string text = node.child(name).text().as_string();
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The user is sent to the page, so it must be one the browser reaches over a verified
// connection: an https address that names its host.
std::optional<std::string> webPage(const std::string& text) {
  auto url = platform::URL::parseAbsolute(text);
  if (!url || url->scheme() != "https" || url->host().empty()) return std::nullopt;
  return url->string();
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  auto left = versionParts(a);
  auto right = versionParts(b);
  size_t common = std::min(left.size(), right.size());
  for (size_t i = 0; i < common; ++i) {
    const auto& l = left[i];
    const auto& r = right[i];
    if (l.number && r.number) {
      if (int order = compareNumbers(l.text, r.text)) return order;
    } else if (!l.number && !r.number) {
      if (l.text != r.text) return l.text < r.text ? -1 : 1;
    } else {
      // A release number outranks a pre-release mark in the same place: "1.0.1" > "1.0b".
      return l.number ? 1 : -1;
    }
  }
  if (left.size() > common) return compareRest(left, common);
  if (right.size() > common) return -compareRest(right, common);
  return 0;
}

std::vector<UpdateItem> parseUpdateFeed(std::string_view xml) {
  pugi::xml_document document;
  auto result =
      document.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!result)
    throw UpdateFeedError(localized("The update feed could not be read: it isn’t valid XML."));
  auto channel = document.child("rss").child("channel");
  if (!channel) throw UpdateFeedError(localized("The update feed is not a release feed."));

  std::vector<UpdateItem> items;
  for (auto node : channel.children("item")) {
    auto enclosure = node.child("enclosure");
    UpdateItem item;
    item.version = childText(node, "sparkle:version");
    if (item.version.empty()) item.version = enclosure.attribute("sparkle:version").as_string();
    if (item.version.empty()) continue;
    item.displayVersion = childText(node, "sparkle:shortVersionString");
    if (item.displayVersion.empty())
      item.displayVersion = enclosure.attribute("sparkle:shortVersionString").as_string();
    if (item.displayVersion.empty()) item.displayVersion = item.version;
    item.title = childText(node, "title");
    item.infoURL = webPage(childText(node, "link"));
    items.push_back(std::move(item));
  }
  return items;
}

std::optional<UpdateItem> newestUpdate(const std::vector<UpdateItem>& items,
                                       std::string_view currentVersion) {
  std::optional<UpdateItem> newest;
  for (const auto& item : items) {
    if (compareVersions(item.version, currentVersion) <= 0) continue;
    if (!newest || compareVersions(item.version, newest->version) > 0) newest = item;
  }
  return newest;
}

std::string updateFeedAddress(std::string_view base) {
  std::string address(base);
  while (!address.empty() && address.back() == '/') address.pop_back();
  return address + "/appcast.xml";
}

}  // namespace tarnwick
