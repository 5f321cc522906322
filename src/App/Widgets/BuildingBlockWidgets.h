#pragma once

#include <QAbstractButton>
#include <QComboBox>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "App/Widgets/BuildingBlocks.h"

class QLabel;

namespace tarnwick {

// Our text (UTF-8) as Qt's, for every screen.
QString qtext(const std::string& text);

// The desktop colour behind a named colour, with its opacity.
QColor color(NamedColor name, const QPalette& palette, double opacity = 1);

// The text styles the screens name, scaled from the desktop's font so they follow its size.
enum class TextStyle { largeTitle, title, title2, title3, headline, body, callout, caption };
QFont styledFont(TextStyle style, const QFont& base);
// Sets the widget's font to the style, scaled from its current font.
void useTextStyle(QWidget* widget, TextStyle style);
// Secondary text: the palette's faded text colour, so it reads in light and dark palettes
// alike and follows a palette change.
void useSecondaryText(QWidget* widget);

// How much lighter the lighter of two colours is, from 1 (the same) to 21 (black on white),
// as the accessibility guidelines measure it.
double contrastRatio(const QColor& one, const QColor& other);
// `text`, darkened on a light ground or lightened on a dark one until it reads on `ground`
// with at least `ratio` (4.5 : 1, the guidelines' level for text).
QColor readableOn(const QColor& text, const QColor& ground, double ratio = 4.5);
// `text` made readable on each of `grounds` at once (a face the style shades between them).
QColor readableOnAll(QColor text, std::initializer_list<QColor> grounds, double ratio = 4.5);
// The colours the style paints the face of `button` in with `palette` (as it rests, under the
// pointer and pressed; top to bottom where it shades it): what the button's label reads on,
// which may lie outside every colour of the palette.
std::vector<QColor> drawnButtonFaces(const QPushButton& button, const QPalette& palette);
// `text` made readable on every face the style draws `button` with under `palette`.
QColor readableOnButton(QColor text, const QPushButton& button, const QPalette& palette,
                        double ratio = 4.5);
// The accent as the fill of a control or a selected row: the palette's highlight, deepened
// where it is too light for the highlighted text to read on it with `ratio`. It keeps its hue.
QColor accentFill(const QPalette& palette, QPalette::ColorGroup group = QPalette::Active,
                  double ratio = 4.5);
// The secondary text colour of a palette: its text colour faded towards the ground, as far
// as it stays readable on the window's ground and on a field's.
QColor secondaryTextColor(const QPalette& palette);
// Keeps the application palette's secondary text (QPalette::PlaceholderText) derived from its
// text colour, now and after every change of the desktop's palette: a desktop may leave it at
// a light palette's grey under a dark scheme. Installed once; safe to call again.
void keepSecondaryTextReadable();

// `wanted`, made smaller where the free area of the screen `widget` is on (else the main
// screen) is smaller, with room for the window's frame: a window of that size fits on the
// screen whole, title bar and footer included.
QSize fitOnScreen(const QWidget* widget, QSize wanted);

// `text` with places to break in its runs of more than 24 characters without a space, for a
// word-wrapped label that shows a name joined with underscores or dots (a file's, a
// connection's): wrapping only at spaces would widen its window past any screen. Breaks after
// the marks that join words, else after every 20 characters; whole characters, accents and
// emoji kept; shorter runs untouched. Shown, never stored.
QString breakableAnywhere(const QString& text);

// One of a row of tabs drawn as checkable tool buttons: screen readers read it as a page tab,
// selected while checked (a checkable button alone reads as a check box).
class TabButton : public QToolButton {
  Q_OBJECT

 public:
  explicit TabButton(QWidget* parent = nullptr);
};

// A picker that screen readers read by its name (its label: "Language"), as on other
// desktops; Qt reads a plain one here by the value it shows ("English").
class LabelledComboBox : public QComboBox {
  Q_OBJECT

 public:
  explicit LabelledComboBox(QWidget* parent = nullptr);
};

// A button drawn as a link: the palette's link colour, underlined while the pointer is over
// it or it has the keyboard's focus.
class LinkButton : public QAbstractButton {
 public:
  explicit LinkButton(const QString& text, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  bool hovering_ = false;
};

// A small spinning indicator of work under way; it turns while it is shown.
class ActivitySpinner : public QWidget {
 public:
  explicit ActivitySpinner(int size = 16, QWidget* parent = nullptr);
  QSize sizeHint() const override;
  bool spinning() const { return timer_ != 0; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;
  void timerEvent(QTimerEvent*) override;

 private:
  int size_;
  int step_ = 0;
  int timer_ = 0;
};

// A tile with a symbol above a short title; the actions of an expanded drive row.
class ActionTile : public QAbstractButton {
 public:
  ActionTile(std::string symbol, std::string title, std::string help, std::function<void()> action,
             QWidget* parent = nullptr);

  bool hovering() const { return hovering_; }
  const std::string& symbol() const { return symbol_; }
  // The title's font size after shrinking to fit (at most down to 0.8 of its size), and the
  // text shown, truncated when even that is too wide.
  double titlePointSize() const;
  QString shownTitle() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  QFont baseTitleFont() const;

  std::string symbol_;
  std::string title_;
  bool hovering_ = false;
};

// The button style of the popover's clickable lines other than the drive rows (its summary
// line, banners and menu rows): a hover and a pressed highlight behind the label.
struct MenuRowButtonStyle {
  // A button in this style. The label is any widget (a text, or a row of symbol and texts).
  class HoverRow : public QAbstractButton {
   public:
    explicit HoverRow(QWidget* label, QWidget* parent = nullptr);
    // A row whose label is a text aligned to the leading edge.
    explicit HoverRow(const QString& text, QWidget* parent = nullptr);

    QWidget* label() const { return label_; }
    bool isPressed() const { return isDown(); }
    bool hovering() const { return hovering_; }
    Fill currentFill() const { return menuRowFill(isPressed(), hovering_); }

    QSize sizeHint() const override;

   protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

   private:
    QWidget* label_;
    bool hovering_ = false;
  };
};

// A small dot in the colour of a drive state.
class StatusDot : public QWidget {
 public:
  explicit StatusDot(DriveState state, QWidget* parent = nullptr);
  const DriveState& state() const { return state_; }
  void setState(DriveState state);
  QColor currentColor() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  DriveState state_;
};

// The square service icon of a connection.
class ConnectionIcon : public QWidget {
 public:
  ConnectionIcon(std::optional<Preset> preset, double size, QWidget* parent = nullptr);

  const ConnectionIconLayout& layout() const { return layout_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  ConnectionIconLayout layout_;
};

}  // namespace tarnwick
