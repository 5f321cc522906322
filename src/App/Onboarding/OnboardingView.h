#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>

#include "App/Onboarding/OnboardingModel.h"

namespace tarnwick {

class AppModel;

// The onboarding as the main window shows it in place of its usual content: the current
// page, which scrolls when the window is too low for it, its buttons in a row that stays in
// view, and a row of page dots. Return triggers the page's prominent button.
class OnboardingView : public QWidget {
 public:
  explicit OnboardingView(AppModel& model, QWidget* parent = nullptr);
  ~OnboardingView() override;

  OnboardingModel& viewModel() { return viewModel_; }
  // The prominent button of the page on screen.
  QAbstractButton* defaultButton() const { return defaultButton_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  // A page's scrolling part; its buttons go into `actions`.
  QWidget* welcomePage(QWidget* actions);
  QWidget* connectPage(QWidget* actions);
  void showStep();

  OnboardingModel viewModel_;
  Observers::Token token_ = 0;
  QWidget* pageHolder_ = nullptr;
  QWidget* actionHolder_ = nullptr;
  QPointer<QWidget> page_;
  QPointer<QWidget> actions_;
  QWidget* dots_ = nullptr;
  QPointer<QAbstractButton> defaultButton_;
  OnboardingModel::Step shown_ = OnboardingModel::Step::welcome;
};

}  // namespace tarnwick
