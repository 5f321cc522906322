#include "App/SetupScreens/SignInAgainView.h"

#include <QVBoxLayout>

#include "App/SetupScreens/AddConnection.h"
#include "App/SetupScreens/SetupFlowView.h"
#include "App/Widgets/BuildingBlockWidgets.h"
#include "Shared/Localization.h"

namespace tarnwick {

SignInAgainView::SignInAgainView(AppModel& model, std::shared_ptr<ConnectionSetup> setup,
                                 std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent), setup_(std::move(setup)), dismiss_(std::move(dismiss)) {
  setWindowTitle(QString::fromStdString(localized("Sign In Again")));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // Going back to a service picker means nothing here.
  flow_ = new SetupFlowView(
      model, setup_, [] {}, [this] { cancel(); });
  layout->addWidget(flow_);
  setFixedSize(fitOnScreen(parent, QSize(560, 420)));
}

void SignInAgainView::cancel() {
  if (setup_->phase().kind != ConnectionSetup::Phase::Kind::finished) setup_->cancel();
  forgetSecrets(*setup_);
  if (dismiss_) dismiss_();
}

}  // namespace tarnwick
