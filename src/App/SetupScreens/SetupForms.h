#pragma once

#include <QWidget>
#include <memory>

#include "App/Setup/ConnectionSetup.h"
#include "App/SetupScreens/FormControls.h"
#include "App/SetupScreens/FormLayouts.h"
#include "App/SetupScreens/GuidePanel.h"

class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace tarnwick {

// The one-page form of a connection: its name, the browser sign-in card, the options, the
// folder and the advanced options. Every field writes straight into the setup.
class DetailsForm : public QWidget, public Refreshable {
 public:
  DetailsForm(std::shared_ptr<ConnectionSetup> setup, OpenURL openURL, QWidget* parent = nullptr);

  const DetailsFormLayout& layout() const { return layout_; }
  QPushButton* signInButton() const { return signInButton_; }
  QToolButton* advancedButton() const { return advancedButton_; }
  QWidget* advancedContent() const { return advancedContent_; }
  void refresh() override;

 private:
  std::shared_ptr<ConnectionSetup> setup_;
  DetailsFormLayout layout_;
  QPushButton* signInButton_ = nullptr;
  QToolButton* advancedButton_ = nullptr;
  QWidget* advancedContent_ = nullptr;
};

// The step indicator of a stepped form: "Step 2 of 3" and a capsule per page.
class PageIndicator : public QWidget {
 public:
  explicit PageIndicator(QWidget* parent = nullptr);
  void setPage(const SteppedPage& page);
  QString text() const;

 private:
  class Capsules;
  QLabel* label_;
  Capsules* capsules_;
};

// The guided form, one page of the guide at a time: instructions, or the fields the website's
// answers go into. The page follows the setup's.
class SteppedForm : public QWidget, public Refreshable {
 public:
  SteppedForm(std::shared_ptr<ConnectionSetup> setup, OpenURL openURL, QWidget* parent = nullptr);

  const SteppedPage& page() const { return page_; }
  PageIndicator* indicator() const { return indicator_; }
  void refresh() override;

 private:
  void buildPage();
  QWidget* stepControl(const GuideStep& step);
  void addClosingFields(QVBoxLayout* card);

  std::shared_ptr<ConnectionSetup> setup_;
  OpenURL openURL_;
  SetupGuide guide_;
  SteppedPage page_;
  PageIndicator* indicator_;
  QVBoxLayout* column_;
  QWidget* pageWidget_ = nullptr;
};

// One question of the engine: its complaint about the last answer, the question, the answer.
class QuestionView : public QWidget, public Refreshable {
 public:
  QuestionView(std::shared_ptr<ConnectionSetup> setup, ConnectionSetup::Question question,
               QWidget* parent = nullptr);

  OptionField* answerField() const { return field_; }
  void refresh() override;

 private:
  std::shared_ptr<ConnectionSetup> setup_;
  OptionField* field_;
};

}  // namespace tarnwick
