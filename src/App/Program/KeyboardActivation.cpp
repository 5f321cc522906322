/*
 * Turns a plain Return or Enter press on a focused, enabled button into a click, through one
 * application-wide event filter that sees the key before the button does.
 */
#include "App/Program/KeyboardActivation.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QPushButton>
#include <QRadioButton>

namespace tarnwick {

void KeyboardActivation::install() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // The application object must exist by now: it is also the filter's parent and deletes it.
  qApp->installEventFilter(new KeyboardActivation(qApp));
}

bool KeyboardActivation::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::KeyPress) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
  // The number pad's Enter carries KeypadModifier, so that one is allowed; skipping auto-repeat
  // makes a held key click once.
  if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier || key->isAutoRepeat())
    return false;
  auto* button = qobject_cast<QAbstractButton*>(watched);
  if (!button || !button->hasFocus() || !button->isEnabled()) return false;
  if (qobject_cast<QCheckBox*>(button) || qobject_cast<QRadioButton*>(button)) return false;
  // A dialog's push buttons already answer Return themselves.
  if (auto* push = qobject_cast<QPushButton*>(button);
      push && (push->autoDefault() || push->isDefault()))
    return false;
  // Returning true afterwards keeps the key from the button and its parents.
  button->animateClick();
  return true;
}

}  // namespace tarnwick
