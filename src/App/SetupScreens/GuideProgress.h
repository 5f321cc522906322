#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "App/Setup/SetupGuide.h"
#include "Platform/Foundation/URL.h"

namespace tarnwick {

class ConnectionSetup;
class FieldFocus;

// Where a guide step stands.
enum class StepState { done, current, upcoming };

// The guide panel's rules, without a toolkit.
struct GuideProgress {
  // The text a step's field holds: the name, the folder, or an option's value.
  static std::string fieldValue(const ConnectionSetup& setup, const std::string& field);

  // Each step's state from what the fields hold: a filled field is done, an empty one
  // upcoming; a step without a field is done once a later step is filled; the first
  // upcoming step is current. A value of blanks and tabs counts as empty.
  static std::vector<StepState> states(
      const std::vector<GuideStep>& steps,
      const std::function<std::string(const std::string& field)>& valueOf);

  // A step shows current while its field has the keyboard focus, else its state.
  static StepState shown(const GuideStep& step, StepState state,
                         const std::optional<std::string>& focused);

  // What a screen reader says for a step's badge.
  static std::string badgeName(int number, StepState state);

  // The step's link, when its address is a usable web address.
  static std::optional<platform::URL> linkURL(const GuideStep& step);

  // A click on a step asks for its field's focus, also when the field has it already.
  static void select(FieldFocus& focus, const GuideStep& step);

  // The panel's title.
  static std::string title(const std::string& presetTitle);
};

}  // namespace tarnwick
