#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "App/Setup/BackendInfo.h"
#include "App/Setup/OAuthApp.h"

namespace tarnwick {

// One service choice of the add-connection picker.
struct Preset {
  // The picker's sections, in the order they are shown.
  enum class Category { servers, objectStorage, cloudDrives, compatible, more };
  static constexpr Category allCategories[] = {Category::servers, Category::objectStorage,
                                               Category::cloudDrives, Category::compatible,
                                               Category::more};
  static std::string_view rawValue(Category category);
  // Exactly the five raw values, letter case respected.
  static std::optional<Category> makeCategory(std::string_view rawValue);

  using Values = std::map<std::string, std::string>;

  std::string id{};  // stored as a connection's preset id
  std::string title{};
  std::string subtitle{};
  std::string backend{};  // the engine's backend name
  Category category = Category::more;
  std::string symbol{};  // symbol image shown when no image asset applies
  Values fixed{};        // always sent on create; the form never shows these options
  std::vector<std::string> promoted{};
  std::vector<std::string> hidden{};
  Values placeholders{};

  bool operator==(const Preset&) const = default;

  // The picker's list for the engine's catalogue: built-in presets whose backend the engine
  // has, one preset per S3 provider it names (without AWS and Rclone, "Other" last), then one
  // per remaining backend by name; every preset gets its form's fixed values where it fixes
  // none of its own. Made anew on each call.
  static std::vector<Preset> all(const std::map<std::string, BackendInfo>& backends);

  std::string brand() const;
  std::optional<std::string> iconAsset() const;
  static std::string genericTitle(const std::string& backendName);

  // The built-in presets, with the credential sets read when first asked for.
  static const std::vector<Preset>& builtIn();
  // The built-in table for the given credential sets; builtIn() is this with the
  // application's own sets.
  static std::vector<Preset> makeBuiltIn(const OAuthApp::CredentialSet& dropbox,
                                         const OAuthApp::CredentialSet& google,
                                         const OAuthApp::CredentialSet& microsoft,
                                         const OAuthApp::CredentialSet& box);

  static const std::map<std::string, std::string>& s3ProviderTitles();
  static const std::set<std::string>& skippedBackends();
  static std::map<std::string, std::string> genericTitles();
  static const std::map<std::string, std::string>& iconAssetsByID();
  static const std::map<std::string, std::string>& iconAssetsByProvider();

  // The fields of this preset's form for the backend being configured, in display order: the
  // first page (advanced false), with the form's labels, hints and placeholders, or the
  // advanced list. No option is on both, and options the preset settles are on neither.
  std::vector<OptionInfo> formOptions(const BackendInfo& backend, bool advanced) const;
  // The engine parameters the preset settles without asking, by option name.
  Values impliedParameters(const BackendInfo& backend) const;
  // Options that a browser sign-in fills in; never on the form of such a backend.
  static const std::vector<std::string>& signInOptions();
};

}  // namespace tarnwick

template <>
struct std::hash<tarnwick::Preset::Category> {
  std::size_t operator()(tarnwick::Preset::Category category) const noexcept;
};

template <>
struct std::hash<tarnwick::Preset> {
  std::size_t operator()(const tarnwick::Preset& preset) const noexcept;
};
