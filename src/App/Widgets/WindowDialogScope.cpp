#include "App/Widgets/WindowDialogScope.h"

#include <QDialog>

namespace tarnwick {

namespace {

constexpr const char* dialogsProperty = "tarnwickDialogs";
constexpr const char* retiringProperty = "tarnwickRetiring";

}  // namespace

WindowDialogScope::WindowDialogScope(QWidget* window) : window_(window) {
  if (window_) window_->setProperty(dialogsProperty, window_->property(dialogsProperty).toInt() + 1);
}

WindowDialogScope::~WindowDialogScope() {
  if (!window_) return;
  int left = window_->property(dialogsProperty).toInt() - 1;
  window_->setProperty(dialogsProperty, left);
  // The dialog's event loop has returned: the deletion waits for the loop below it.
  if (left <= 0 && window_->property(retiringProperty).toBool()) window_->deleteLater();
}

bool runsDialog(const QWidget* window) {
  return window && window->property(dialogsProperty).toInt() > 0;
}

bool isRetiring(const QWidget* window) {
  return window && window->property(retiringProperty).toBool();
}

void retireWindow(QWidget* window) {
  if (!window || window->property(retiringProperty).toBool()) return;
  window->setProperty(retiringProperty, true);
  // Each dialog over the window ends as cancelled; their loops return once control gets back
  // to them.
  for (auto* dialog : window->findChildren<QDialog*>())
    if (dialog->isVisible()) dialog->reject();
  window->close();
  if (!runsDialog(window)) window->deleteLater();
}

}  // namespace tarnwick
