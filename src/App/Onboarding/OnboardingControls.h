#pragma once

#include <QLayout>
#include <QPushButton>
#include <QWidget>

#include "App/Widgets/BuildingBlockWidgets.h"

class QLabel;

namespace tarnwick {

// What the onboarding draws with, shared with the main window's screens. Every colour comes
// from the palette, so both follow a change of the desktop's light or dark look.

// The style's font, semibold where the screen asks for it.
QFont textFont(TextStyle style, const QFont& base, bool semibold = false);

// A label in the given style; `secondary` draws it in the palette's faded text colour.
QLabel* styledLabel(const QString& text, TextStyle style, bool secondary = false,
                    bool semibold = false);

// Wrapped text of a fixed width, centred in a column. Added to the column with an alignment it
// would be measured at the column's width and lose lines; between two stretches it is measured
// at its own.
QLayout* centredColumn(QWidget* widget, int width);

// The screen's main action: filled with the accent colour, in the large size.
class AccentButton : public QPushButton {
 public:
  explicit AccentButton(const QString& text, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
};

}  // namespace tarnwick
