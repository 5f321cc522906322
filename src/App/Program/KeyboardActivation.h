#pragma once

#include <QObject>

namespace tarnwick {

// Return and Enter press the focused button, as Space does, in every window of the program.
// Qt leaves Return to a dialog's default button; our windows and sheets are plain widgets, so
// without this a keyboard user could reach a tile, a row or a link but only Space would press
// it. Check boxes and radio buttons keep Space alone: Return on them does nothing, as on the
// rest of the desktop. Install once on the application.
class KeyboardActivation : public QObject {
 public:
  using QObject::QObject;

  static void install();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace tarnwick
