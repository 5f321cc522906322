#include "App/SetupScreens/GuideProgress.h"

#include "App/Setup/ConnectionSetup.h"
#include "App/SetupScreens/ScreenTexts.h"
#include "Platform/Foundation/Text.h"
#include "Shared/Localization.h"

namespace tarnwick {

std::string GuideProgress::fieldValue(const ConnectionSetup& setup, const std::string& field) {
  if (field == "name") return setup.name();
  if (field == "rootPath") return setup.rootPath();
  auto found = setup.values().find(field);
  return found != setup.values().end() ? found->second : std::string();
}

std::vector<StepState> GuideProgress::states(
    const std::vector<GuideStep>& steps,
    const std::function<std::string(const std::string& field)>& valueOf) {
  enum class Fill { none, filled, empty };
  std::vector<Fill> fills;
  for (const auto& step : steps) {
    if (!step.field) {
      fills.push_back(Fill::none);
      continue;
    }
    auto value = valueOf(*step.field);
    bool blank = platform::trimmed(value, platform::TrimmedCharacters::spacesAndTabs).empty();
    fills.push_back(blank ? Fill::empty : Fill::filled);
  }
  std::vector<StepState> result(steps.size(), StepState::upcoming);
  bool laterFilled = false;
  for (auto index = steps.size(); index-- > 0;) {
    switch (fills[index]) {
      case Fill::filled: result[index] = StepState::done; break;
      case Fill::empty: result[index] = StepState::upcoming; break;
      case Fill::none: result[index] = laterFilled ? StepState::done : StepState::upcoming; break;
    }
    laterFilled = laterFilled || fills[index] == Fill::filled;
  }
  for (auto& state : result) {
    if (state == StepState::upcoming) {
      state = StepState::current;
      break;
    }
  }
  return result;
}

StepState GuideProgress::shown(const GuideStep& step, StepState state,
                               const std::optional<std::string>& focused) {
  if (step.field && focused == step.field) return StepState::current;
  return state;
}

std::string GuideProgress::badgeName(int number, StepState state) {
  return localizedCount(state == StepState::done ? "Step %lld, done" : "Step %lld", {number});
}

std::optional<platform::URL> GuideProgress::linkURL(const GuideStep& step) {
  if (!step.link) return std::nullopt;
  auto url = platform::URL::parseAbsolute(step.link->url);
  if (!url || (url->scheme() != "https" && url->scheme() != "http")) return std::nullopt;
  return url;
}

void GuideProgress::select(FieldFocus& focus, const GuideStep& step) {
  if (step.field) focus.setRequest(*step.field);
}

std::string GuideProgress::title(const std::string& presetTitle) {
  return localized("How to connect %@", presetTitle);
}

}  // namespace tarnwick
