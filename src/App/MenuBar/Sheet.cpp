#include "App/MenuBar/Sheet.h"

#include <QVBoxLayout>

namespace tarnwick {

Sheet::Sheet(QWidget* over, QWidget* content, std::function<void()> cancel, QSize size)
    : QDialog(over ? over->window() : nullptr), content_(content), cancel_(std::move(cancel)) {
  setWindowModality(Qt::WindowModal);
  setAttribute(Qt::WA_DeleteOnClose);
  if (over) setWindowTitle(over->window()->windowTitle());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content);
  if (size.isValid()) {
    setFixedSize(size);
  } else {
    layout->setSizeConstraint(QLayout::SetMinimumSize);
  }
}

void Sheet::dismiss() {
  dismissing_ = true;
  done(QDialog::Accepted);
}

void Sheet::reject() {
  // A cancel that ends the flow comes back here through dismiss(); only a cancel the screen
  // declines leaves the sheet up.
  if (cancel_ && !dismissing_) {
    cancel_();
    return;
  }
  QDialog::reject();
}

}  // namespace tarnwick
