#include "App/Setup/BackendInfo.h"

#include <algorithm>

#include "Platform/Foundation/Regex.h"
#include "Platform/Foundation/Text.h"

namespace tarnwick {

namespace {

using platform::boolMember;
using platform::integerMember;
using platform::member;
using platform::Regex;
using platform::stringMember;

// The engine's documentation site, as its help texts spell it.
constexpr const char* documentationSite = R"(rclone\.org)";

// An array whose elements are all objects, each made into a T; any other value, or a single
// element that is not an object, gives nothing at all rather than a partial list.
template <class T>
std::vector<T> objectArray(const JSON& json, std::string_view key) {
  const JSON* value = member(json, key);
  if (!value || !value->is_array()) return {};
  if (!std::all_of(value->begin(), value->end(), [](const JSON& item) { return item.is_object(); }))
    return {};
  std::vector<T> items;
  items.reserve(value->size());
  for (const auto& item : *value) items.emplace_back(item);
  return items;
}

}  // namespace

std::string cleanedHelp(const std::string& text) {
  static const Regex remark(std::string(R"(\(?[Ss]ee:? *https?://)") + documentationSite +
                            R"(\S*\)?\.?)");
  static const Regex address(std::string(R"(https?://)") + documentationSite + R"(\S*)");
  static const Regex engineName(R"(\b[Rr]clone\b)");
  auto result = remark.replaceAll(text, "");
  result = address.replaceAll(result, "");
  return engineName.replaceAll(result, "Tarnwick");
}

OptionInfo::Example::Example(const JSON& json)
    : value(stringMember(json, "Value").value_or("")),
      help(cleanedHelp(stringMember(json, "Help").value_or(""))),
      provider(stringMember(json, "Provider").value_or("")) {}

OptionInfo::OptionInfo(const JSON& json)
    : name(stringMember(json, "Name").value_or("")),
      help(cleanedHelp(stringMember(json, "Help").value_or(""))),
      defaultString(stringMember(json, "DefaultStr").value_or("")),
      required(boolMember(json, "Required").value_or(false)),
      isPassword(boolMember(json, "IsPassword").value_or(false)),
      advanced(boolMember(json, "Advanced").value_or(false)),
      exclusive(boolMember(json, "Exclusive").value_or(false)),
      hide(integerMember(json, "Hide").value_or(0)),
      type(stringMember(json, "Type").value_or("string")),
      provider(stringMember(json, "Provider").value_or("")),
      examples(objectArray<Example>(json, "Examples")) {}

BackendInfo::BackendInfo(const JSON& json)
    : name(stringMember(json, "Name").value_or("")),
      description(stringMember(json, "Description").value_or("")),
      hidden(boolMember(json, "Hide").value_or(false)),
      options(objectArray<OptionInfo>(json, "Options")) {}

bool BackendInfo::usesSignIn() const {
  auto has = [this](std::string_view optionName) {
    return std::any_of(options.begin(), options.end(),
                       [&](const OptionInfo& option) { return option.name == optionName; });
  };
  return has("token") && has("client_id");
}

}  // namespace tarnwick

std::size_t std::hash<tarnwick::OptionInfo::Example>::operator()(
    const tarnwick::OptionInfo::Example& example) const noexcept {
  std::hash<std::string> text;
  std::size_t seed = text(example.value);
  tarnwick::platform::hashCombine(seed, text(example.help));
  tarnwick::platform::hashCombine(seed, text(example.provider));
  return seed;
}
