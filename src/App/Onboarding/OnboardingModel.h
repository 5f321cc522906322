#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/Widgets/Observers.h"

namespace tarnwick {

class AppModel;

// The two-page welcome of a first start: what the program does, then the offer to add the
// first connection. Which page shows is the screen's own state, never stored: each showing
// starts on the welcome page. Ending it is the model's "onboardingComplete". Main queue.
class OnboardingModel {
 public:
  enum class Step { welcome = 0, connect = 1 };
  static constexpr Step allSteps[] = {Step::welcome, Step::connect};
  // The step with that raw value; nothing for any other number.
  static std::optional<Step> makeStep(int rawValue);

  // One row of the welcome page; title and text already in the chosen language.
  struct Feature {
    std::string symbol;
    std::string title;
    std::string text;
    bool operator==(const Feature&) const = default;
  };
  static std::vector<Feature> features();

  explicit OnboardingModel(AppModel& model);

  Step step() const { return step_; }
  Observers::Token subscribe(std::function<void()> listener) {
    return observers_.subscribe(std::move(listener));
  }
  void unsubscribe(Observers::Token token) { observers_.unsubscribe(token); }

  // "Get Started": on to the second page; there is no way back.
  void getStarted();
  // "Add Connection": onboarding ends first, so the add sheet opens over the usual content.
  void addConnection();
  // "Skip for Now": onboarding ends, nothing opens.
  void skip();

 private:
  AppModel& model_;
  Step step_ = Step::welcome;
  Observers observers_;
};

}  // namespace tarnwick
