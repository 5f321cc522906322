#pragma once

#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <string>

class QLabel;

namespace tarnwick {

// Controls and text styles of the onboarding that the main window's screens share. Every
// colour comes from the palette, so both follow a change of the desktop's light or dark look.

// The desktop's text styles, sized from the application's font.
enum class TextStyle { largeTitle, title, title2, headline, body, callout, caption };
QFont textFont(TextStyle style, const QFont& base, bool semibold = false);

// A label in the given style; `secondary` draws it in the palette's dimmer text colour.
QLabel* styledLabel(const QString& text, TextStyle style, bool secondary = false,
                    bool semibold = false);
// Sets the dimmer text colour on a label made elsewhere.
void makeSecondary(QWidget* label);
// Wrapped text of a fixed width, centred in a column. Added to the column with an alignment it
// would be measured at the column's width and lose lines; between two stretches it is measured
// at its own.
QLayout* centredColumn(QWidget* widget, int width);

// The screen's main action: filled with the accent colour, in the large size.
class ProminentButton : public QPushButton {
 public:
  explicit ProminentButton(const QString& text, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
};

// A button drawn as a link: the palette's link colour, no bezel.
class LinkButton : public QPushButton {
 public:
  explicit LinkButton(const QString& text, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
};

// A small spinning progress indicator, for work whose end is not known.
class Spinner : public QWidget {
 public:
  explicit Spinner(int side = 16, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  QTimer timer_;
  int angle_ = 0;
};

}  // namespace tarnwick
