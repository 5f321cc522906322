#include "Platform/Foundation/Bundle.h"

#include <algorithm>
#include <cstdlib>

#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/UserDefaults.h"

namespace tarnwick::platform {

namespace {

std::mutex& mainMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const Bundle>& mainSlot() {
  static std::shared_ptr<const Bundle> bundle;
  return bundle;
}

}  // namespace

Bundle::Bundle(std::string identifier, std::filesystem::path resourceDirectory, JSON info,
               bool isExtension)
    : identifier_(std::move(identifier)),
      resources_(std::move(resourceDirectory)),
      info_(info.is_object() ? std::move(info) : JSON::object()),
      isExtension_(isExtension) {}

std::shared_ptr<const Bundle> Bundle::main() {
  std::lock_guard lock(mainMutex());
  if (!mainSlot()) mainSlot() = forProgram(applicationIdentifier, false);
  return mainSlot();
}

void Bundle::setMain(std::shared_ptr<const Bundle> bundle) {
  std::lock_guard lock(mainMutex());
  mainSlot() = std::move(bundle);
}

std::shared_ptr<Bundle> Bundle::forProgram(std::string identifier, bool isExtension) {
  auto directory = programDirectory();
  JSON info = JSON::object();
  if (auto text = readFile(directory / "Info.json")) {
    if (auto parsed = parseJSON(*text); parsed && parsed->is_object()) info = std::move(*parsed);
  }
  return std::make_shared<Bundle>(std::move(identifier), directory / "Resources", std::move(info),
                                  isExtension);
}

std::shared_ptr<const Bundle> Bundle::open(const std::filesystem::path& folder) {
  static std::mutex mutex;
  static std::map<std::filesystem::path, std::shared_ptr<const Bundle>> opened;
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return nullptr;
  std::lock_guard lock(mutex);
  auto& slot = opened[folder];
  if (!slot) slot = std::make_shared<Bundle>("", folder, JSON::object());
  return slot;
}

const JSON* Bundle::infoValue(const std::string& key) const {
  return member(info_, key);
}

std::optional<std::string> Bundle::infoString(const std::string& key) const {
  return stringMember(info_, key);
}

std::optional<std::filesystem::path> Bundle::pathForResource(const std::string& name,
                                                             const std::string& type) const {
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  auto path = resources_ / (type.empty() ? name : name + "." + type);
  std::error_code error;
  if (!std::filesystem::exists(path, error)) return std::nullopt;
  return path;
}

std::vector<std::string> Bundle::localizations() const {
  // The resources are installed with the program and don't change while it runs: read once
  // (every translated text asks).
  std::lock_guard lock(mutex_);
  if (localizations_) return *localizations_;
  std::vector<std::string> codes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(resources_, error)) {
    if (entry.path().extension() == ".lproj" && entry.is_directory(error))
      codes.push_back(entry.path().stem().string());
  }
  std::sort(codes.begin(), codes.end());
  if (!error) localizations_ = codes;
  return codes;
}

const std::map<std::string, std::string>* Bundle::table(const std::filesystem::path& file) const {
  std::lock_guard lock(mutex_);
  auto found = tables_.find(file);
  if (found != tables_.end()) return &found->second;
  std::map<std::string, std::string> entries;
  if (auto text = readFile(file)) {
    if (auto parsed = parseJSON(*text); parsed && parsed->is_object()) {
      for (const auto& [key, value] : parsed->items())
        if (value.is_string()) entries[key] = value.get<std::string>();
    }
  }
  return &tables_.emplace(file, std::move(entries)).first->second;
}

std::string Bundle::localizedString(const std::string& key, const std::string& value,
                                    const std::string& tableName) const {
  std::filesystem::path folder;
  if (resources_.extension() == ".lproj") {
    folder = resources_;
  } else {
    auto chosen = preferredLocalizations(localizations(), preferredLanguages());
    if (chosen.empty()) return value;
    folder = resources_ / (chosen.front() + ".lproj");
  }
  const auto* entries = table(folder / (tableName + ".json"));
  auto found = entries->find(key);
  return found == entries->end() ? value : found->second;
}

std::vector<std::string> Bundle::preferredLocalizations(
    const std::vector<std::string>& available, const std::vector<std::string>& preferences) {
  auto has = [&](const std::string& code) {
    return std::find(available.begin(), available.end(), code) != available.end();
  };
  auto base = [](const std::string& code) { return code.substr(0, code.find('-')); };
  // A language written in two scripts is two languages to its readers: Traditional Chinese
  // (zh-Hant, and zh-TW, zh-HK, zh-MO that imply it) never falls back to Simplified. The
  // script a code names or implies; empty for a bare "zh", which names neither.
  auto namedScript = [&](const std::string& code) {
    std::string explicitScript, region;
    for (size_t start = code.find('-'); start != std::string::npos;) {
      auto end = code.find('-', start + 1);
      auto part = code.substr(start + 1, end == std::string::npos ? end : end - start - 1);
      if (part.size() == 4 && explicitScript.empty()) explicitScript = part;
      if (part.size() == 2 && region.empty()) region = part;
      start = end;
    }
    if (!explicitScript.empty() || base(code) != "zh" || region.empty()) return explicitScript;
    return std::string(region == "TW" || region == "HK" || region == "MO" ? "Hant" : "Hans");
  };
  std::vector<std::string> codes;
  for (auto preference : preferences) {
    std::replace(preference.begin(), preference.end(), '_', '-');
    codes.push_back(std::move(preference));
  }
  // A bare "zh" in a list is the fallback of the user's own Chinese: the desktop sets
  // "zh_TW:zh" for Traditional readers. It takes the script of the first Chinese entry that
  // names one, and Simplified only when none does.
  std::string bareChinese = "Hans";
  for (const auto& code : codes) {
    if (base(code) != "zh") continue;
    if (auto named = namedScript(code); !named.empty()) {
      bareChinese = named;
      break;
    }
  }
  // A folder named "zh" alone is taken for Simplified.
  auto folderScript = [&](const std::string& code) {
    auto named = namedScript(code);
    return named.empty() && base(code) == "zh" ? std::string("Hans") : named;
  };
  auto wantedScript = [&](const std::string& code) {
    auto named = namedScript(code);
    return named.empty() && base(code) == "zh" ? bareChinese : named;
  };
  for (const auto& preference : codes) {
    for (auto candidate = preference; !candidate.empty();) {
      if (has(candidate) &&
          (base(candidate) != "zh" || folderScript(candidate) == wantedScript(preference)))
        return {candidate};
      auto dash = candidate.rfind('-');
      if (dash == std::string::npos) break;
      candidate.resize(dash);
    }
    for (const auto& code : available)
      if (base(code) == base(preference) && folderScript(code) == wantedScript(preference))
        return {code};
  }
  if (has("en")) return {"en"};
  return {};
}

std::vector<std::string> Bundle::preferredLanguages() {
  if (auto defaults = UserDefaults::standard()) {
    if (auto list = defaults->stringArray("AppleLanguages"); list && !list->empty()) return *list;
  }
  return systemLanguages();
}

std::vector<std::string> Bundle::systemLanguages() {
  std::vector<std::string> languages;
  auto add = [&](std::string code) {
    code = code.substr(0, code.find('.'));
    code = code.substr(0, code.find('@'));
    if (code.empty() || code == "C" || code == "POSIX") return;
    std::replace(code.begin(), code.end(), '_', '-');
    if (code == "zh-CN" || code == "zh-SG") code = "zh-Hans-" + code.substr(3);
    if (code == "zh-TW" || code == "zh-HK") code = "zh-Hant-" + code.substr(3);
    if (std::find(languages.begin(), languages.end(), code) == languages.end())
      languages.push_back(code);
  };
  if (const char* list = std::getenv("LANGUAGE")) {
    std::string text = list;
    size_t start = 0;
    while (start <= text.size()) {
      auto colon = text.find(':', start);
      add(text.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (const char* value = std::getenv(name); value && *value) {
      add(value);
      break;
    }
  }
  return languages;
}

}  // namespace tarnwick::platform
