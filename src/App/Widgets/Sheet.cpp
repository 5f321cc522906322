#include "App/Widgets/Sheet.h"

#include <QScreen>
#include <QVBoxLayout>

#include "App/Widgets/BuildingBlockWidgets.h"

namespace tarnwick {

Sheet::Sheet(QWidget* over, QWidget* content, std::function<void()> cancel, QSize size)
    : QDialog(over ? over->window() : nullptr), content_(content), cancel_(std::move(cancel)) {
  setWindowModality(Qt::WindowModal);
  setAttribute(Qt::WA_DeleteOnClose);
  // Named by what it shows, when the screen says; else by the window it belongs to.
  if (!content->windowTitle().isEmpty())
    setWindowTitle(content->windowTitle());
  else if (over)
    setWindowTitle(over->window()->windowTitle());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content);
  if (size.isValid()) {
    // Never larger than the screen: the content scrolls, its footer stays in view.
    setFixedSize(fitOnScreen(over, size));
  } else {
    layout->setSizeConstraint(QLayout::SetMinimumSize);
    // Nor larger than the screen when it takes its content's size.
    setMaximumSize(fitOnScreen(over, QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX)));
  }
}

void Sheet::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  keepOnScreen();
}

void Sheet::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  // A sheet that grew with its content (a list read in after it opened) stays on the screen.
  keepOnScreen();
}

void Sheet::keepOnScreen() {
  if (!isVisible() || !screen()) return;
  // Moved back by as much as it went past an edge.
  QRect free = screen()->availableGeometry();
  QRect frame = frameGeometry();
  QPoint shift;
  if (frame.right() > free.right()) shift.setX(free.right() - frame.right());
  if (frame.bottom() > free.bottom()) shift.setY(free.bottom() - frame.bottom());
  if (frame.left() + shift.x() < free.left()) shift.setX(free.left() - frame.left());
  if (frame.top() + shift.y() < free.top()) shift.setY(free.top() - frame.top());
  if (!shift.isNull()) move(pos() + shift);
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
