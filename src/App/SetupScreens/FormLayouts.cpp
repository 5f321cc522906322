/*
 * Works out, as plain values without widgets, what the one-page form and the stepped form of a
 * service show. The options come from Preset::formOptions, whose flag asks for the advanced ones.
 * Nothing is remembered between calls: make() derives a whole layout or page from its arguments,
 * so moving to another page means building a new SteppedPage.
 */
#include "App/SetupScreens/FormLayouts.h"

#include <algorithm>
#include <set>

#include "App/SetupScreens/ScreenTexts.h"
#include "Shared/Localization.h"

namespace tarnwick {

std::optional<std::string> presetProvider(const Preset& preset) {
  if (auto found = preset.fixed.find("provider"); found != preset.fixed.end()) return found->second;
  return std::nullopt;
}

std::optional<std::string> optionPlaceholder(const Preset& preset, const OptionInfo& option) {
  if (auto found = preset.placeholders.find(option.name); found != preset.placeholders.end())
    return found->second;
  return option.customPlaceholder;
}

// --- One-page form

std::vector<std::vector<OptionInfo>> DetailsFormLayout::rows(
    const std::vector<OptionInfo>& options) {
  std::vector<std::vector<OptionInfo>> result;
  for (const auto& option : options) {
    // The size check keeps a row at two options: host, port, port gives {host, port} and {port}.
    // With host, user, port each option stands alone, as the port no longer follows the host.
    if (option.name == "port" && !result.empty() && result.back().size() == 1 &&
        result.back().front().name == "host")
      result.back().push_back(option);
    else
      result.push_back({option});
  }
  return result;
}

DetailsFormLayout DetailsFormLayout::make(const Preset& preset, const BackendInfo& backend) {
  DetailsFormLayout layout;
  bool signsIn = backend.usesSignIn();
  layout.signInCard = signsIn;
  layout.locationCard = !signsIn;
  layout.connectionRows = rows(preset.formOptions(backend, false));
  layout.advancedOptions = preset.formOptions(backend, true);
  layout.advancedDisclosure = !layout.advancedOptions.empty();
  // Without advanced options there is no disclosure to hold the folder, so the flag stays off.
  layout.folderInAdvanced = signsIn && layout.advancedDisclosure;
  return layout;
}

// --- Stepped form

SteppedPage SteppedPage::make(const SetupGuide& guide, const Preset& preset,
                              const BackendInfo& backend, int page) {
  SteppedPage result;
  auto pages = guide.pages();
  result.pageCount = static_cast<int>(pages.size());
  // std::clamp needs an upper bound that is not below the lower, and an empty guide would give -1.
  // With 3 pages, page 5 becomes index 2.
  result.index = pages.size() <= 1 ? 0 : std::clamp(page, 0, result.pageCount - 1);
  // An empty guide counts as its own last page (0 >= -1), so its options still land in
  // remainingOptions.
  result.isLast = result.index >= result.pageCount - 1;
  if (!pages.empty()) {
    result.steps = pages[result.index];
    // Earlier pages of 2 and 3 steps make this page start at 1 + 2 + 3 = 6.
    for (int earlier = 0; earlier < result.index; ++earlier)
      result.firstNumber += static_cast<int>(pages[earlier].size());
  }
  result.kind =
      !result.steps.empty() && result.steps.front().field ? Kind::fields : Kind::instructions;
  if (result.isLast) {
    result.showsNameRow = std::none_of(result.steps.begin(), result.steps.end(),
                                       [](const GuideStep& step) { return step.field == "name"; });
    // Collected from the whole guide, so an option asked for on an earlier page is not offered
    // again here.
    std::set<std::string> named;
    for (const auto& step : guide.steps)
      if (step.field) named.insert(*step.field);
    for (auto& option : preset.formOptions(backend, false))
      if (!named.contains(option.name)) result.remainingOptions.push_back(std::move(option));
  }
  return result;
}

std::string SteppedPage::instructionTitle() const {
  return index == 0 ? localized("First, make a key") : localized("On the website");
}

SteppedPage::StepControl SteppedPage::control(const GuideStep& step, const Preset& preset,
                                              const BackendInfo& backend) {
  StepControl control;
  if (!step.field) return control;
  if (*step.field == "name") {
    control.kind = StepControl::Kind::nameField;
    return control;
  }
  if (*step.field == "rootPath") {
    control.kind = StepControl::Kind::folderRow;
    return control;
  }
  // Ordinary options come first and win over an advanced one of the same name. A field that
  // matches nothing leaves Kind::none.
  auto options = preset.formOptions(backend, false);
  auto advanced = preset.formOptions(backend, true);
  options.insert(options.end(), advanced.begin(), advanced.end());
  for (auto& option : options) {
    if (option.name == *step.field) {
      control.kind = StepControl::Kind::option;
      control.option = std::move(option);
      break;
    }
  }
  return control;
}

std::string SteppedPage::indicatorText() const {
  return localizedCount("Step %lld of %lld", {index + 1, std::max(pageCount, 1)});
}

std::vector<SteppedPage::Capsule> SteppedPage::capsules() const {
  std::vector<Capsule> result;
  // Index 1 of 3 pages gives done, current, upcoming; a guide without pages still gives one
  // current capsule.
  for (int page = 0; page < std::max(pageCount, 1); ++page)
    result.push_back(page < index    ? Capsule::done
                     : page == index ? Capsule::current
                                     : Capsule::upcoming);
  return result;
}

}  // namespace tarnwick
