#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Foundation/JSON.h"

namespace tarnwick::platform {

// A program's identity and its read-only resources: the bundle identifier, the information
// keys (settings of the build, from "Info.json" beside the program) and the resource folder
// with one "<language>.lproj" folder per localisation. A localisation folder opened on its
// own is a bundle too.
class Bundle {
 public:
  static constexpr const char* applicationIdentifier = "app.tarnwick.mac";
  static constexpr const char* extensionIdentifier = "app.tarnwick.mac.fileprovider";

  Bundle(std::string identifier, std::filesystem::path resourceDirectory, JSON info,
         bool isExtension = false);

  // The running program's bundle. Until a program sets one, the application's bundle read
  // from beside the running executable.
  static std::shared_ptr<const Bundle> main();
  static void setMain(std::shared_ptr<const Bundle> bundle);

  // The bundle of the running program: information keys from "Info.json" beside it (no file,
  // no keys), resources from "Resources" beside it.
  static std::shared_ptr<Bundle> forProgram(std::string identifier, bool isExtension);

  // Opens a folder as a bundle (as a localisation folder is opened); nothing when it is not
  // a folder. Opened bundles are kept, so repeated opens are cheap.
  static std::shared_ptr<const Bundle> open(const std::filesystem::path& folder);

  const std::string& identifier() const { return identifier_; }
  bool isExtension() const { return isExtension_; }
  const std::filesystem::path& resourceDirectory() const { return resources_; }

  const JSON* infoValue(const std::string& key) const;
  // The key's value when it is a string.
  std::optional<std::string> infoString(const std::string& key) const;

  // "<resources>/<name>.<type>" when it exists.
  std::optional<std::filesystem::path> pathForResource(const std::string& name,
                                                       const std::string& type) const;

  // Codes of the localisation folders, sorted.
  std::vector<std::string> localizations() const;

  // The translation of `key` from `table` ("Localizable": "<table>.json", an object from
  // English text to translated text). A localisation folder reads its own table; a program
  // bundle reads the table of its preferred localisation. `value` when there is none.
  std::string localizedString(const std::string& key, const std::string& value,
                              const std::string& table = "Localizable") const;

  // The best of `available` for the ordered language preferences: an exact match, else the
  // preference with trailing subtags dropped ("de-AT" → "de"), else the same base language;
  // the first preference that finds one wins. Empty when none does and "en" is missing.
  // Traditional Chinese never finds Simplified; a bare "zh" is read in the script of the
  // list's first Chinese entry that names or implies one ("zh_TW:zh" is Traditional).
  static std::vector<std::string> preferredLocalizations(
      const std::vector<std::string>& available, const std::vector<std::string>& preferences);

  // The user's language preferences: the application's "AppleLanguages" list when set,
  // else the system's (LANGUAGE, LC_ALL, LC_MESSAGES, LANG).
  static std::vector<std::string> preferredLanguages();
  static std::vector<std::string> systemLanguages();

 private:
  const std::map<std::string, std::string>* table(const std::filesystem::path& file) const;

  std::string identifier_;
  std::filesystem::path resources_;
  JSON info_;
  bool isExtension_;
  mutable std::mutex mutex_;
  mutable std::map<std::filesystem::path, std::map<std::string, std::string>> tables_;
  mutable std::optional<std::vector<std::string>> localizations_;
};

}  // namespace tarnwick::platform
