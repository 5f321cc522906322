#include "App/SetupScreens/ProviderPicker.h"

#include <algorithm>

#include "Platform/Foundation/Text.h"
#include "Shared/Localization.h"

namespace tarnwick {

std::string ProviderPicker::Section::title() const {
  return localized(popular ? std::string_view("Popular") : Preset::rawValue(category));
}

const std::vector<std::string>& ProviderPicker::popularPresetIDs() {
  static const std::vector<std::string> ids{
      "drive", "dropbox", "onedrive", "sftp", "ftp", "s3", "s3-Cloudflare", "b2", "webdav-https"};
  return ids;
}

std::vector<ProviderPicker::Section> ProviderPicker::sections(const std::vector<Preset>& all) {
  std::vector<Section> result{Section::popularEntry()};
  for (auto category : Preset::allCategories) {
    bool any = std::any_of(all.begin(), all.end(),
                           [&](const Preset& preset) { return preset.category == category; });
    if (any) result.push_back(Section::of(category));
  }
  return result;
}

std::vector<Preset> ProviderPicker::presets(const std::vector<Preset>& all,
                                            const Section& section) {
  std::vector<Preset> result;
  if (!section.popular) {
    for (const auto& preset : all)
      if (preset.category == section.category) result.push_back(preset);
    return result;
  }
  // The first preset of an id wins, as the catalogue lists it.
  std::map<std::string, const Preset*> byID;
  for (const auto& preset : all) byID.emplace(preset.id, &preset);
  for (const auto& id : popularPresetIDs())
    if (auto found = byID.find(id); found != byID.end()) result.push_back(*found->second);
  return result;
}

std::string ProviderPicker::trimmedSearch(const std::string& search) {
  return std::string(platform::trimmed(search, platform::TrimmedCharacters::spacesAndTabs));
}

std::vector<Preset> ProviderPicker::searchResults(const std::vector<Preset>& all,
                                                  const std::string& search) {
  auto needle = trimmedSearch(search);
  std::vector<Preset> result;
  if (needle.empty()) return result;
  for (const auto& preset : all) {
    if (platform::localizedCaseInsensitiveContains(preset.title, needle) ||
        platform::localizedCaseInsensitiveContains(preset.subtitle, needle) ||
        platform::localizedCaseInsensitiveContains(preset.backend, needle))
      result.push_back(preset);
  }
  return result;
}

ProviderPicker::Body ProviderPicker::body(const std::map<std::string, BackendInfo>& backends,
                                          const std::optional<std::string>& catalogError,
                                          bool loaded) {
  if (!backends.empty()) return Body::ready;
  return catalogError || loaded ? Body::failed : Body::loading;
}

std::string ProviderPicker::failureMessage(const std::optional<std::string>& catalogError) {
  return catalogError ? *catalogError : localized("The list of services came back empty.");
}

std::optional<Preset> ProviderPicker::otherS3(const std::vector<Preset>& all) {
  for (const auto& preset : all)
    if (preset.id == "s3-Other") return preset;
  return std::nullopt;
}

void ProviderPicker::setSearch(std::string text) {
  if (text == search_) return;
  search_ = std::move(text);
  observers_.notify();
}

void ProviderPicker::select(const Section& section) {
  search_.clear();
  section_ = section;
  observers_.notify();
}

std::string ProviderPicker::heading() const {
  return isSearching() ? localized("Results") : section_.title();
}

std::vector<Preset> ProviderPicker::shown(const std::vector<Preset>& all) const {
  return isSearching() ? searchResults(all, search_) : presets(all, section_);
}

std::string ProviderPicker::noMatchText() const {
  return localized("No services match “%@”.", search_);
}

}  // namespace tarnwick
