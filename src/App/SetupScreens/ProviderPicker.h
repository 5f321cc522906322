#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "App/Setup/BackendInfo.h"
#include "App/Setup/Preset.h"
#include "App/Widgets/Observers.h"

namespace tarnwick {

// The service picker of the add-connection sheet, without a toolkit: the sidebar's sections,
// the presets each shows, the search, and what the body shows for the engine's catalogue.
// Main queue only.
class ProviderPicker {
 public:
  // A sidebar entry: Popular, or one category.
  struct Section {
    bool popular = true;
    Preset::Category category = Preset::Category::servers;  // when not popular

    static Section popularEntry() { return {}; }
    static Section of(Preset::Category category) { return {false, category}; }
    bool operator==(const Section& other) const {
      return popular ? other.popular : !other.popular && category == other.category;
    }
    // The sidebar's title, localised.
    std::string title() const;
  };

  // What the body shows for the catalogue.
  enum class Body { loading, failed, ready };

  // The ids of the Popular entry, in their order.
  static const std::vector<std::string>& popularPresetIDs();

  // Popular first and always; then each category that has presets, in category order.
  static std::vector<Section> sections(const std::vector<Preset>& all);
  static std::vector<Preset> presets(const std::vector<Preset>& all, const Section& section);
  // The presets whose title, stored English subtitle or backend holds the search text (blanks
  // and tabs at its ends removed), ignoring letter case as the user's language does and
  // keeping accents. Nothing when the trimmed text is empty.
  static std::vector<Preset> searchResults(const std::vector<Preset>& all,
                                           const std::string& search);
  static std::string trimmedSearch(const std::string& search);
  // `loaded`: a load has ended without an error. An empty list that loaded fails too, or it
  // would read "Loading" for good.
  static Body body(const std::map<std::string, BackendInfo>& backends,
                   const std::optional<std::string>& catalogError, bool loaded);
  // The message under the failure's title.
  static std::string failureMessage(const std::optional<std::string>& catalogError);
  // "Other S3-Compatible Storage", offered at the bottom of the sidebar when the catalogue
  // has it.
  static std::optional<Preset> otherS3(const std::vector<Preset>& all);

  // --- The picker's own state.
  const std::string& search() const { return search_; }
  const Section& section() const { return section_; }
  void setSearch(std::string text);
  // Ends any search and shows the entry.
  void select(const Section& section);

  bool isSearching() const { return !trimmedSearch(search_).empty(); }
  bool isSelected(const Section& section) const { return !isSearching() && section_ == section; }
  // The grid's heading, and whether the Popular hint shows below it.
  std::string heading() const;
  bool showsPopularHint() const { return !isSearching() && section_.popular; }
  // The presets of the grid: the search results while searching, else the section's.
  std::vector<Preset> shown(const std::vector<Preset>& all) const;
  // Under an empty grid: the search text as typed, blanks included.
  std::string noMatchText() const;

  Observers::Token subscribe(std::function<void()> listener) {
    return observers_.subscribe(std::move(listener));
  }
  void unsubscribe(Observers::Token token) { observers_.unsubscribe(token); }

 private:
  std::string search_;
  Section section_ = Section::popularEntry();
  Observers observers_;
};

}  // namespace tarnwick
