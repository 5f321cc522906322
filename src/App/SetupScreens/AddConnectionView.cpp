#include "App/SetupScreens/AddConnectionView.h"

#include <QLineEdit>
#include <QVBoxLayout>

#include "App/SetupScreens/FormControls.h"
#include "App/SetupScreens/ProviderPickerView.h"
#include "App/SetupScreens/SetupFlowView.h"
#include "Shared/Localization.h"

namespace tarnwick {

AddConnectionView::AddConnectionView(AppModel& model, std::function<void()> dismiss,
                                     QWidget* parent)
    : QWidget(parent), model_(model.shared_from_this()), sheet_(model_, std::move(dismiss)) {
  setWindowTitle(qtext(localized("Add a Connection")));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  QPointer<AddConnectionView> guard(this);
  token_ = sheet_.subscribe([guard] {
    if (guard) guard->showFace();
  });
  showFace();
}

AddConnectionView::~AddConnectionView() {
  sheet_.unsubscribe(token_);
}

void AddConnectionView::cancel() {
  sheet_.close();
}

void AddConnectionView::showFace() {
  const auto& setup = sheet_.setup();
  if (setup && flow_ && flow_->setup() == setup) return;
  if (!setup && picker_) return;
  // The face goes once the click that changed it is over.
  for (QWidget* old : {static_cast<QWidget*>(picker_), static_cast<QWidget*>(flow_)}) {
    if (!old) continue;
    discard(old);
  }
  picker_ = nullptr;
  flow_ = nullptr;
  QWidget* face;
  if (setup) {
    face = flow_ = new SetupFlowView(
        *model_, setup, [this] { sheet_.back(); }, [this] { sheet_.close(); });
  } else {
    face = picker_ = new ProviderPickerView(
        *model_, [this](const Preset& preset) { sheet_.choose(preset); },
        [this] { sheet_.close(); });
  }
  layout()->addWidget(face);
  auto size = sheet_.size();
  // On a small screen (or a large scale) smaller: the picker's grid and the form scroll.
  setFixedSize(fitOnScreen(window(), QSize(size.width, size.height)));
  // A sheet around this view takes its size.
  if (window() != this) window()->adjustSize();
  face->show();
  if (picker_) picker_->searchField()->setFocus(Qt::OtherFocusReason);
}

}  // namespace tarnwick
