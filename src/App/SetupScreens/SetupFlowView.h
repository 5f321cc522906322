#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "App/Model/AppModel.h"
#include "App/Setup/ConnectionSetup.h"
#include "App/SetupScreens/SetupFlow.h"

class QAbstractButton;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace tarnwick {

class SymbolButton;

// The centred status of the working, failed, signing-in and finished phases: a symbol (or a
// spinner), a title, a message that scrolls when long, and at most one button.
class StatusView : public QWidget {
 public:
  StatusView(const SetupFlow::Status& status, std::function<void()> action,
             QWidget* parent = nullptr);

  QLabel* title() const { return title_; }
  QLabel* message() const { return message_; }
  QScrollArea* messageArea() const { return messageArea_; }
  QPushButton* actionButton() const { return action_; }

 private:
  QLabel* title_;
  QLabel* message_ = nullptr;
  QScrollArea* messageArea_ = nullptr;
  QPushButton* action_ = nullptr;
};

// One running setup, phase by phase: a header with the service, the content of the phase and
// the footer's buttons, which start the setup's steps. Everything shown is derived from the
// setup and the model; the screen keeps nothing of its own.
class SetupFlowView : public QWidget {
 public:
  SetupFlowView(AppModel& model, std::shared_ptr<ConnectionSetup> setup, std::function<void()> back,
                std::function<void()> close, QWidget* parent = nullptr);
  ~SetupFlowView() override;

  const std::shared_ptr<ConnectionSetup>& setup() const { return setup_; }
  QWidget* content() const { return content_; }
  const SetupFlow::Content& shownContent() const { return shown_; }
  // The footer's buttons, in their order.
  std::vector<QPushButton*> footerButtons() const;
  QPushButton* footerButton(const QString& title) const;
  QAbstractButton* backButton() const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();
  void rebuildContent(const SetupFlow::Content& content);
  void rebuildFooter(const std::vector<SetupFlow::FooterItem>& items);
  void openURL(const platform::URL& url);
  void statusAction(SetupFlow::Status::Action action);

  std::shared_ptr<AppModel> model_;
  std::shared_ptr<ConnectionSetup> setup_;
  std::function<void()> back_;
  std::function<void()> close_;

  SymbolButton* backButton_;
  QVBoxLayout* contentSlot_;
  QWidget* content_ = nullptr;
  SetupFlow::Content shown_;
  std::optional<ConnectionSetup::Question> shownQuestion_;
  bool hasContent_ = false;
  // A new form waits to be shown before it takes the keyboard.
  bool focusPending_ = false;
  QHBoxLayout* footerSlot_;
  QWidget* footer_ = nullptr;
  std::vector<SetupFlow::FooterItem> footerItems_;
  QPushButton* defaultButton_ = nullptr;
  QPushButton* cancelButton_ = nullptr;

  std::uint64_t setupToken_ = 0;
  AppModel::SubscriptionToken modelToken_ = 0;
};

// Runs a blocking operation of the model on a thread of its own; the caller never waits.
void runInBackground(std::function<void()> work);

}  // namespace tarnwick
