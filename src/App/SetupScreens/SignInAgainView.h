#pragma once

#include <QWidget>
#include <functional>
#include <memory>

#include "App/Model/AppModel.h"
#include "App/Setup/ConnectionSetup.h"

namespace tarnwick {

class SetupFlowView;

// The sheet that signs an existing connection in again: the flow screen of the model's
// sign-in-again setup, at 560 × 420. Closing it cancels the setup unless it has finished.
class SignInAgainView : public QWidget {
 public:
  SignInAgainView(AppModel& model, std::shared_ptr<ConnectionSetup> setup,
                  std::function<void()> dismiss, QWidget* parent = nullptr);

  SetupFlowView* flow() const { return flow_; }
  // What the sheet's Cancel does; Escape and the window's close button run it too.
  void cancel();

 private:
  std::shared_ptr<ConnectionSetup> setup_;
  std::function<void()> dismiss_;
  SetupFlowView* flow_;
};

}  // namespace tarnwick
