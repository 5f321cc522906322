// The setup screens look up texts that are data, not literals of the sources: the picker's
// section titles, the presets' subtitles (some taken from the engine's catalogue), the form's
// labels and hints, and the guides. Every one of them reaches the user translated in every
// language, and a translation keeps the placeholders of its English text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "App/Setup/FormSpec.h"
#include "App/Setup/Preset.h"
#include "App/Setup/SetupGuide.h"
#include "Platform/Foundation/Bundle.h"
#include "Platform/Foundation/Files.h"
#include "Platform/Foundation/Text.h"
#include "Shared/Localization.h"
#include "Shared/SharedContainer.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

using Catalogue = std::map<std::string, BackendInfo>;

struct LookedUp {
  std::string where;
  std::string text;
};

Catalogue engineCatalogue() {
  auto text =
      platform::readFile(std::string(TARNWICK_TEST_DATA) + "/config-providers-rclone-1.60.1.json");
  EXPECT_TRUE(text);
  auto json = platform::parseJSON(text.value_or("{}")).value_or(JSON::object());
  Catalogue backends;
  for (const auto& item : json.value("providers", JSON::array())) {
    BackendInfo backend(item);
    backends.emplace(backend.name, backend);
  }
  return backends;
}

void addGuide(std::vector<LookedUp>& found, const std::string& where, const SetupGuide& guide) {
  if (guide.intro) found.push_back({where + " intro", *guide.intro});
  for (const auto& fact : guide.facts) {
    found.push_back({where + " fact", fact.label});
    found.push_back({where + " fact", fact.value});
  }
  for (const auto& step : guide.steps) {
    found.push_back({where + " step", step.text});
    if (step.link) found.push_back({where + " link", step.link->title});
  }
}

void addForm(std::vector<LookedUp>& found, const std::string& where, const FormSpec& form) {
  for (const auto& [name, label] : form.labels) found.push_back({where + " label " + name, label});
  for (const auto& [name, hint] : form.hints)
    if (!hint.empty()) found.push_back({where + " hint " + name, hint});
}

// The engine's help under a field, as the form shows it: its first paragraph on one line.
std::string engineHelp(const OptionInfo& option) {
  auto paragraph = option.help.substr(0, option.help.find("\n\n"));
  std::replace(paragraph.begin(), paragraph.end(), '\n', ' ');
  return std::string(platform::trimmed(paragraph, platform::TrimmedCharacters::spacesAndTabs));
}

// Every text of the setup tables that the screens pass to the lookup, in a fixed order, as
// the tables give it in the language chosen now. Labels made from an option's name are not
// among them.
std::vector<LookedUp> lookedUpTexts(const Catalogue& catalogue) {
  std::vector<LookedUp> found;
  for (auto category : Preset::allCategories)
    found.push_back({"section", std::string(Preset::rawValue(category))});
  for (const auto& preset : Preset::all(catalogue)) {
    auto where = "preset " + preset.id;
    found.push_back({where + " subtitle", preset.subtitle});
    const auto& backend = catalogue.at(preset.backend);
    for (bool advanced : {false, true}) {
      for (const auto& option : preset.formOptions(backend, advanced)) {
        if (option.customLabel || OptionInfo::knownLabels().count(option.name))
          found.push_back({where + " label " + option.name, option.label()});
        if (option.customHint && !option.customHint->empty())
          found.push_back({where + " hint " + option.name, *option.customHint});
        // Under a field without a hint of ours: the first paragraph of the engine's help. The
        // services of the "More Services" section show the engine's help as it wrote it:
        // their hundreds of texts follow the engine's release, not our tables.
        if (!advanced && !option.customHint && preset.category != Preset::Category::more)
          if (auto help = engineHelp(option); !help.empty())
            found.push_back({where + " help " + option.name, help});
      }
    }
    addGuide(found, where + " guide", SetupGuide::guide(preset));
  }
  // The tables also serve services the catalogue at hand may lack.
  for (const auto& [name, label] : OptionInfo::knownLabels())
    found.push_back({"known label " + name, label});
  for (const auto& [name, label] : FormSpec::commonLabels())
    found.push_back({"common label " + name, label});
  addForm(found, "s3 keys", FormSpec::s3Keys());
  for (const auto& [id, form] : FormSpec::byPreset()) addForm(found, "form " + id, form);
  for (const auto& [name, form] : FormSpec::byBackend()) addForm(found, "form " + name, form);
  for (const auto& [id, guide] : SetupGuide::byPresetID()) addGuide(found, "guide " + id, guide);
  addGuide(found, "guide other S3", SetupGuide::otherS3());
  return found;
}

// The placeholders of a text, in order of appearance: "%@" and "%n$@".
std::multiset<std::string> placeholders(const std::string& text) {
  std::multiset<std::string> found;
  for (size_t at = text.find('%'); at != std::string::npos; at = text.find('%', at + 1)) {
    size_t end = at + 1;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end > at + 1 && text.compare(end, 2, "$@") == 0)
      found.insert(text.substr(at, end + 2 - at));
    if (end == at + 1 && text.compare(at, 2, "%@") == 0) found.insert("%@");
  }
  return found;
}

class SetupTextTables : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::Bundle::setMain(std::make_shared<platform::Bundle>(
        platform::Bundle::applicationIdentifier, fs::path(TARNWICK_SOURCE_DIR) / "resources",
        JSON::object()));
  }
  void TearDown() override {
    sharedDefaults().remove("language");
    platform::Bundle::setMain(nullptr);
  }
};

TEST_F(SetupTextTables, EveryLookedUpSetupTextIsShownTranslated) {
  auto catalogue = engineCatalogue();
  ASSERT_GT(catalogue.size(), 30u);
  sharedDefaults().set("language", "en");
  auto english = lookedUpTexts(catalogue);
  ASSERT_GT(english.size(), 300u);
  // For whoever writes the tables: every English text, one JSON string a line.
  if (const char* dump = std::getenv("TARNWICK_DUMP_SETUP_TEXTS")) {
    std::set<std::string> texts;
    for (const auto& each : english) texts.insert(each.text);
    JSON all = JSON::array();
    for (const auto& text : texts) all.push_back(text);
    platform::writeFileAtomically(dump, all.dump(1));
  }
  for (const auto& language : appLanguages()) {
    if (language.code == "en") continue;
    auto file = fs::path(TARNWICK_SOURCE_DIR) / "resources" / (language.code + ".lproj") /
                "Localizable.json";
    auto table = platform::parseJSON(platform::readFile(file).value_or(""));
    ASSERT_TRUE(table && table->is_object()) << file;
    sharedDefaults().set("language", language.code);
    auto translated = lookedUpTexts(catalogue);
    ASSERT_EQ(translated.size(), english.size()) << language.code;
    std::set<std::string> missing;
    for (size_t index = 0; index < english.size(); ++index) {
      const auto& source = english[index];
      // As the screens show it: the text the tables hold now, through the lookup once more.
      auto shown = localized(translated[index].text);
      auto entry = table->find(source.text);
      bool inTable =
          entry != table->end() && entry->is_string() && !entry->get<std::string>().empty();
      if (inTable) {
        EXPECT_EQ(placeholders(entry->get<std::string>()), placeholders(source.text))
            << language.code << ": \"" << entry->get<std::string>() << "\" for \"" << source.text
            << "\"";
      } else if (shown == source.text && missing.insert(source.text).second &&
                 missing.size() <= 30) {
        ADD_FAILURE() << language.code << " lacks \"" << source.text << "\" (" << source.where
                      << ")";
      }
    }
    EXPECT_EQ(missing.size(), 0u) << language.code << " lacks " << missing.size() << " texts";
  }
}

}  // namespace
}  // namespace tarnwick
