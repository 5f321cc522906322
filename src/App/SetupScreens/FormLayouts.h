#pragma once

#include <optional>
#include <string>
#include <vector>

#include "App/Setup/BackendInfo.h"
#include "App/Setup/Preset.h"
#include "App/Setup/SetupGuide.h"

namespace tarnwick {

// The S3 provider a preset settles, whose examples apply to its options.
std::optional<std::string> presetProvider(const Preset& preset);
// The placeholder of an option's field: the preset's own, else the form's.
std::optional<std::string> optionPlaceholder(const Preset& preset, const OptionInfo& option);

// The cards of the one-page form of a service. They follow the service alone, so they stay the
// same for the whole flow.
struct DetailsFormLayout {
  bool signInCard = false;    // browser sign-in services
  bool locationCard = false;  // the others: "Folder or bucket"
  bool advancedDisclosure = false;
  bool folderInAdvanced = false;  // sign-in services keep the folder with the advanced options
  // The Connection card: rows of options (host and port side by side); none hides the card.
  std::vector<std::vector<OptionInfo>> connectionRows;
  std::vector<OptionInfo> advancedOptions;

  static DetailsFormLayout make(const Preset& preset, const BackendInfo& backend);
  // A port right after a host that stands alone joins its row; every other option starts one.
  static std::vector<std::vector<OptionInfo>> rows(const std::vector<OptionInfo>& options);
};

// The page of a stepped form that shows, worked out from the guide and the flow's page.
struct SteppedPage {
  enum class Kind { instructions, fields };
  // What stands under a step that names a field.
  struct StepControl {
    enum class Kind { nameField, folderRow, option, none };
    Kind kind = Kind::none;
    std::optional<OptionInfo> option;
  };

  int index = 0;      // the page shown: the flow's page, at most the last
  int pageCount = 0;  // of the guide; 0 when it has no steps
  std::vector<GuideStep> steps;
  int firstNumber = 1;  // of the page's first step among all the guide's steps
  bool isLast = true;
  Kind kind = Kind::instructions;
  // Last page only: the Name row (unless a step of the page names it) and the options no step
  // names. Also on a last page of instructions, so that a required option can always be
  // filled.
  bool showsNameRow = false;
  std::vector<OptionInfo> remainingOptions;

  static SteppedPage make(const SetupGuide& guide, const Preset& preset, const BackendInfo& backend,
                          int page);
  // "First, make a key" on the first page, "On the website" after it; localised.
  std::string instructionTitle() const;
  bool showsIntro() const { return index == 0; }
  static StepControl control(const GuideStep& step, const Preset& preset,
                             const BackendInfo& backend);
  // The indicator: "Step 2 of 3".
  std::string indicatorText() const;
  enum class Capsule { done, current, upcoming };
  std::vector<Capsule> capsules() const;
};

}  // namespace tarnwick
