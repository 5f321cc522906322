#pragma once

#include <QAbstractButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "App/Setup/SetupGuide.h"
#include "App/SetupScreens/FormControls.h"
#include "App/SetupScreens/GuideProgress.h"
#include "Platform/Foundation/URL.h"

class QLabel;

namespace tarnwick {

class ConnectionSetup;
class FieldFocus;

using OpenURL = std::function<void(const platform::URL&)>;

// The numbered circle of a step: a check when done, the number otherwise.
class StepBadge : public QWidget {
 public:
  StepBadge(int number, QWidget* parent = nullptr);
  void setState(StepState state);
  StepState state() const { return state_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int number_;
  StepState state_ = StepState::upcoming;
};

// One guide step: its badge, its text (bold words shown bold) and its link. A step that fills a
// field is a button that takes the keyboard to that field; the others only show.
class StepRow : public QWidget {
 public:
  StepRow(int number, GuideStep step, std::function<void()> select, OpenURL openURL,
          QWidget* parent = nullptr);
  void setState(StepState state);
  StepState state() const { return badge_->state(); }
  const GuideStep& step() const { return step_; }
  // The button of a step with a field; null for the others.
  QAbstractButton* button() const { return button_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  int number_;
  GuideStep step_;
  StepBadge* badge_;
  QLabel* text_;
  QAbstractButton* button_ = nullptr;
};

// The guide's facts, label beside value, on a rounded ground.
class GuideFacts : public QWidget {
 public:
  explicit GuideFacts(const std::vector<SetupGuide::Fact>& facts, QWidget* parent = nullptr);
};

// The panel beside the one-page form: how to connect the service, step by step. The steps
// follow what the form holds and which field has the keyboard.
class GuidePanel : public QWidget, public Refreshable {
 public:
  GuidePanel(std::shared_ptr<ConnectionSetup> setup, std::shared_ptr<FieldFocus> focus,
             OpenURL openURL, QWidget* parent = nullptr);
  ~GuidePanel() override;

  const std::vector<StepRow*>& rows() const { return rows_; }
  void refresh() override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::shared_ptr<ConnectionSetup> setup_;
  std::shared_ptr<FieldFocus> focus_;
  SetupGuide guide_;
  std::vector<StepRow*> rows_;
  std::uint64_t focusToken_ = 0;
};

// A guide text in Markdown, bold shown bold, as a label's rich text.
QString guideText(const std::string& markdown);

}  // namespace tarnwick
