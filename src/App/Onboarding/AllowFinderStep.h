#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "App/Model/AppModel.h"
#include "Platform/Foundation/Clock.h"

class QLabel;
class QPushButton;

namespace tarnwick {

class ActivitySpinner;

// The step that asks the user to turn the drives on: the drives show in the file manager
// only while the user has them switched on and a drive host serves them. What it shows and
// does, free of the toolkit; AllowFinderStep only draws it.
class AllowFinderStepModel {
 public:
  // `clock` paces the watch; the one that counts through suspend by default.
  explicit AllowFinderStepModel(std::shared_ptr<AppModel> model,
                                std::shared_ptr<platform::Clock> clock = {});
  ~AllowFinderStepModel();
  AllowFinderStepModel(const AllowFinderStepModel&) = delete;
  AllowFinderStepModel& operator=(const AllowFinderStepModel&) = delete;

  // Main queue. On only when the model knows a drive is on; not knowing counts as off.
  bool allowed() const;
  std::string title() const;
  std::string explanation() const;

  // Switches the drives on and starts the drive host, on a worker; what comes of it shows
  // through the watch.
  void turnDrivesOn();

  // While the step is on screen: works the drive states out again at once and then every
  // second, so the step follows the drives coming on or going off.
  void startWatching();
  void stopWatching();
  bool watching() const { return watch_ != nullptr; }

  AppModel& model() const { return *model_; }

 private:
  std::shared_ptr<AppModel> model_;
  std::shared_ptr<platform::Clock> clock_;
  std::unique_ptr<BackgroundTask> watch_;
};

// The step itself. `next` runs from "Continue" and "I'll Do This Later"; the presenter then
// takes the step away.
class AllowFinderStep : public QWidget {
 public:
  AllowFinderStep(AppModel& model, std::function<void()> next, QWidget* parent = nullptr,
                  std::shared_ptr<platform::Clock> clock = {});
  ~AllowFinderStep() override;

  AllowFinderStepModel& viewModel() { return viewModel_; }

 protected:
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void update();

  AllowFinderStepModel viewModel_;
  std::function<void()> next_;
  AppModel::SubscriptionToken token_ = 0;
  QWidget* badge_ = nullptr;
  QLabel* title_ = nullptr;
  QLabel* explanation_ = nullptr;
  QPushButton* continue_ = nullptr;
  QWidget* waiting_ = nullptr;
  QWidget* hint_ = nullptr;
  QPushButton* turnOn_ = nullptr;
};

}  // namespace tarnwick
