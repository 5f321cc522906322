#include "App/Onboarding/OnboardingModel.h"

#include "App/Model/AppModel.h"
#include "Shared/Localization.h"

namespace tarnwick {

std::optional<OnboardingModel::Step> OnboardingModel::makeStep(int rawValue) {
  for (auto step : allSteps)
    if (static_cast<int>(step) == rawValue) return step;
  return std::nullopt;
}

std::vector<OnboardingModel::Feature> OnboardingModel::features() {
  return {
      {"sidebar.left", localized("Right in the file manager"),
       localized("Servers and cloud storage appear in the file manager's sidebar, like any other "
                 "drive.")},
      {"arrow.down.circle", localized("Download on demand"),
       localized("Files take no space until you open them, and upload when you save.")},
      {"square.stack.3d.up", localized("Everything in one place"),
       localized("SFTP, S3, Dropbox, Google Drive, OneDrive, Backblaze, Wasabi and dozens more.")},
  };
}

OnboardingModel::OnboardingModel(AppModel& model) : model_(model) {}

void OnboardingModel::getStarted() {
  if (step_ == Step::connect) return;
  step_ = Step::connect;
  observers_.notify();
}

void OnboardingModel::addConnection() {
  model_.setOnboardingComplete(true);
  model_.setShowingAddSheet(true);
}

void OnboardingModel::skip() {
  model_.setOnboardingComplete(true);
}

}  // namespace tarnwick
