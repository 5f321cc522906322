#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

#include "App/Model/AppModel.h"
#include "App/SetupScreens/AddConnection.h"
#include "App/SetupScreens/ProviderPickerView.h"
#include "App/SetupScreens/SetupFlowView.h"

namespace tarnwick {

// The add-connection sheet: the service picker (860 × 660), and once a service is chosen the
// flow that sets it up (940 × 660). The presenter shows it in a Sheet whose Escape runs
// cancel().
class AddConnectionView : public QWidget {
 public:
  AddConnectionView(AppModel& model, std::function<void()> dismiss, QWidget* parent = nullptr);
  ~AddConnectionView() override;

  // What its Cancel does: a flow that has not finished is cancelled, then the sheet goes.
  void cancel();

  AddConnection& sheet() { return sheet_; }
  // The face shown: the picker, or the flow (the other is null).
  ProviderPickerView* picker() const { return picker_; }
  SetupFlowView* flow() const { return flow_; }

 private:
  void showFace();

  std::shared_ptr<AppModel> model_;
  AddConnection sheet_;
  Observers::Token token_ = 0;
  QPointer<ProviderPickerView> picker_;
  QPointer<SetupFlowView> flow_;
};

}  // namespace tarnwick
