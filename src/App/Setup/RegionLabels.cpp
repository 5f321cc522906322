#include "App/Setup/RegionLabels.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Foundation/Regex.h"
#include "Platform/Foundation/Text.h"

namespace tarnwick {

namespace {

using Keywords = std::vector<std::pair<std::string_view, std::string_view>>;

// Providers put their own name in front of every region; the picker already says whose
// regions they are.
constexpr std::string_view labelPrefixes[] = {
    "Wasabi ",   "DigitalOcean Spaces ", "Linode ",   "Akamai ",
    "Scaleway ", "IONOS Cloud ",         "OVHcloud ", "Hetzner ",
};

// Tested in this order, first match wins: cities before the countries and regions that contain
// them, so "Frankfurt, Europe" is German and not European.
const Keywords& placeKeywords() {
  static const Keywords keywords{
      {"amsterdam", "NL"},      {"frankfurt", "DE"},     {"berlin", "DE"},
      {"falkenstein", "DE"},    {"nuremberg", "DE"},     {"munich", "DE"},
      {"london", "GB"},         {"dublin", "IE"},        {"ireland", "IE"},
      {"paris", "FR"},          {"milan", "IT"},         {"madrid", "ES"},
      {"logrono", "ES"},        {"zurich", "CH"},        {"stockholm", "SE"},
      {"helsinki", "FI"},       {"warsaw", "PL"},        {"oslo", "NO"},
      {"copenhagen", "DK"},     {"vienna", "AT"},        {"brussels", "BE"},
      {"prague", "CZ"},         {"lisbon", "PT"},        {"istanbul", "TR"},
      {"moscow", "RU"},         {"virginia", "US"},      {"ohio", "US"},
      {"oregon", "US"},         {"california", "US"},    {"texas", "US"},
      {"san francisco", "US"},  {"new york", "US"},      {"lenexa", "US"},
      {"dallas", "US"},         {"chicago", "US"},       {"atlanta", "US"},
      {"seattle", "US"},        {"ashburn", "US"},       {"los angeles", "US"},
      {"miami", "US"},          {"newark", "US"},        {"fremont", "US"},
      {"phoenix", "US"},        {"toronto", "CA"},       {"montreal", "CA"},
      {"canada", "CA"},         {"são paulo", "BR"},     {"sao paulo", "BR"},
      {"brazil", "BR"},         {"mexico", "MX"},        {"santiago", "CL"},
      {"tokyo", "JP"},          {"osaka", "JP"},         {"seoul", "KR"},
      {"singapore", "SG"},      {"sydney", "AU"},        {"melbourne", "AU"},
      {"mumbai", "IN"},         {"hyderabad", "IN"},     {"bangalore", "IN"},
      {"chennai", "IN"},        {"hong kong", "HK"},     {"taiwan", "TW"},
      {"hangzhou", "CN"},       {"shanghai", "CN"},      {"qingdao", "CN"},
      {"beijing", "CN"},        {"shenzhen", "CN"},      {"zhangjiakou", "CN"},
      {"huhehaote", "CN"},      {"hohhot", "CN"},        {"chengdu", "CN"},
      {"guangzhou", "CN"},      {"wulanchabu", "CN"},    {"heyuan", "CN"},
      {"jakarta", "ID"},        {"kuala lumpur", "MY"},  {"bangkok", "TH"},
      {"manila", "PH"},         {"dubai", "AE"},         {"abu dhabi", "AE"},
      {"bahrain", "BH"},        {"tel aviv", "IL"},      {"riyadh", "SA"},
      {"cape town", "ZA"},      {"johannesburg", "ZA"},  {"tehran", "IR"},
      {"auckland", "NZ"},       {"vancouver", "CA"},     {"fortaleza", "BR"},
      {"silicon valley", "US"}, {"north america", "US"}, {"petersburg", "RU"},
      {"ulaanbaatar", "MN"},    {"mongolia", "MN"},      {"bishkek", "KG"},
      {"kyrgyzstan", "KG"},     {"almaty", "KZ"},        {"kazakhstan", "KZ"},
      {"tashkent", "UZ"},       {"uzbekistan", "UZ"},    {"nanjing", "CN"},
      {"chongqing", "CN"},      {"guiyang", "CN"},       {"hongkong", "HK"},
      {"lagos", "NG"},          {"nigeria", "NG"},       {"ho chi minh", "VN"},
      {"vietnam", "VN"},        {"hanoi", "VN"},         {"ha noi", "VN"},
      {"buenos aires", "AR"},   {"lima", "PE"},          {"san jose", "US"},
      {"karachi", "PK"},        {"pakistan", "PK"},      {"(br)", "BR"},
      {"netherlands", "NL"},    {"germany", "DE"},       {"united kingdom", "GB"},
      {"france", "FR"},         {"italy", "IT"},         {"spain", "ES"},
      {"switzerland", "CH"},    {"sweden", "SE"},        {"finland", "FI"},
      {"poland", "PL"},         {"norway", "NO"},        {"japan", "JP"},
      {"korea", "KR"},          {"australia", "AU"},     {"india", "IN"},
      {"china", "CN"},          {"indonesia", "ID"},     {"malaysia", "MY"},
      {"israel", "IL"},         {"south africa", "ZA"},  {"saudi", "SA"},
      {"iran", "IR"},           {"usa", "US"},           {"united states", "US"},
  };
  return keywords;
}

constexpr std::pair<std::string_view, std::string_view> valuePrefixes[] = {
    {"au-", "AU"},
    {"jp-", "JP"},
    {"uk-", "GB"},
};

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// Blanks and tabs (and other horizontal spaces) at both ends; line breaks are split on before.
std::string_view trimmedBlanks(std::string_view text) {
  auto blankAt = [&](size_t at, UChar32& c, int32_t& next, bool backwards) {
    int32_t offset = static_cast<int32_t>(at);
    auto data = reinterpret_cast<const uint8_t*>(text.data());
    if (backwards) {
      U8_PREV(data, 0, offset, c);
    } else {
      U8_NEXT(data, offset, static_cast<int32_t>(text.size()), c);
    }
    next = offset;
    return c >= 0 && u_isblank(c);
  };
  UChar32 c;
  int32_t next;
  size_t start = 0;
  while (start < text.size() && blankAt(start, c, next, false)) start = static_cast<size_t>(next);
  size_t end = text.size();
  while (end > start && blankAt(end, c, next, true)) end = static_cast<size_t>(next);
  return text.substr(start, end - start);
}

std::vector<std::string_view> helpLines(std::string_view help) {
  std::vector<std::string_view> lines;
  while (true) {
    auto feed = help.find('\n');
    auto line = trimmedBlanks(help.substr(0, feed));
    if (!line.empty()) lines.push_back(line);
    if (feed == std::string_view::npos) break;
    help.remove_prefix(feed + 1);
  }
  return lines;
}

}  // namespace

std::string shortLabel(const std::string& value, const std::string& help) {
  auto lines = helpLines(help);
  if (lines.empty()) return value;
  std::string label(lines[0]);
  // The engine marks its default first, as in "The default endpoint - a good choice if you are
  // unsure." followed by the place itself.
  if (platform::lowercased(label).starts_with("the default") && lines.size() > 1) label = lines[1];
  for (auto prefix : labelPrefixes) {
    if (label.starts_with(prefix)) label.erase(0, prefix.size());
  }
  static const platform::Regex regionWord(R"(\s*Region\.?$)");
  static const platform::Regex finalStop(R"(\.$)");
  label = finalStop.replaceAll(regionWord.replaceAll(label, ""), "");
  return label.empty() ? value : label;
}

RegionLabel regionLabel(const std::string& value, const std::string& help) {
  auto label = shortLabel(value, help);
  auto lowerValue = platform::lowercased(value);
  auto text =
      " " + platform::lowercased(label) + " " + platform::lowercased(help) + " " + lowerValue + " ";
  return {flag(countryCode(text, lowerValue)), std::move(label)};
}

std::optional<std::string> countryCode(const std::string& text, const std::string& value) {
  for (const auto& [keyword, code] : placeKeywords()) {
    if (contains(text, keyword)) return std::string(code);
  }
  if (value.starts_with("tw-") || contains(text, " tw ")) return "TW";
  for (const auto& [prefix, code] : valuePrefixes) {
    if (value.starts_with(prefix)) return std::string(code);
  }
  if (value.starts_with("ru-") || contains(value, ".ru-")) return "RU";
  if (contains(text, " us ") || value.starts_with("us-") || contains(value, ".us-") ||
      contains(text, "us region"))
    return "US";
  if (contains(text, " eu ") || contains(text, "europe") || value.starts_with("eu-") ||
      contains(value, ".eu-"))
    return "EU";
  if (contains(text, "global") || contains(text, "accelerate")) return "GLOBAL";
  if (value.starts_with("ap-") || contains(text, "asia")) return "ASIA";
  return std::nullopt;
}

std::string flag(const std::optional<std::string>& countryCode) {
  if (!countryCode) return "\U0001F310";
  if (*countryCode == "GLOBAL") return "\U0001F30D";
  if (*countryCode == "ASIA") return "\U0001F30F";
  // Each letter A to Z has a regional indicator symbol at this distance; a pair of them is
  // drawn as the country's flag.
  constexpr UChar32 regionalIndicatorOffset = 0x1F1A5;
  const auto* data = reinterpret_cast<const uint8_t*>(countryCode->data());
  auto length = static_cast<int32_t>(countryCode->size());
  std::string result;
  for (int32_t at = 0; at < length;) {
    UChar32 c;
    U8_NEXT(data, at, length, c);
    if (c < 0) continue;
    UChar32 shifted = c + regionalIndicatorOffset;
    if (shifted >= 0x110000) continue;
    char buffer[U8_MAX_LENGTH];
    int32_t written = 0;
    UBool failed = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buffer), written, U8_MAX_LENGTH, shifted, failed);
    if (!failed) result.append(buffer, static_cast<size_t>(written));
  }
  return result;
}

}  // namespace tarnwick
