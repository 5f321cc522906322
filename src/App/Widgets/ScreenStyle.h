#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPalette>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "App/Widgets/BuildingBlockWidgets.h"
#include "App/Widgets/BuildingBlocks.h"

class QBoxLayout;
class QHBoxLayout;
class QFrame;

// The look the setup screens share: the desktop's font in a few text styles, colours taken
// from the palette at the moment of painting (so a change of the desktop's theme repaints them
// right), and the painted controls the screens are built from.
namespace tarnwick {

// The desktop's font in a style of the building blocks, in a weight of its own when given
// (a headline is semibold unless told otherwise).
QFont textFont(TextStyle style, std::optional<QFont::Weight> weight = std::nullopt);

// A colour read from the palette when painted.
using Tone = std::function<QColor(const QPalette&)>;
Tone toneOf(NamedColor name, double opacity = 1);
Tone paletteTone(QPalette::ColorRole role, double opacity = 1);
// A status colour for text: a shade darker on a light ground, where the bright tone reads
// poorly.
QColor textColor(NamedColor name, const QPalette& palette);
// The darker ground of side panels.
Tone underPageTone(double opacity = 1);

// A text in a style; `role` gives its colour (PlaceholderText stands for secondary text).
QLabel* makeLabel(const QString& text, TextStyle style,
                  std::optional<QFont::Weight> weight = std::nullopt,
                  QPalette::ColorRole role = QPalette::WindowText, bool wraps = false);
// A text that wraps onto as many lines as it needs.
QLabel* makeWrappingLabel(const QString& text, TextStyle style,
                          QPalette::ColorRole role = QPalette::WindowText);

// A text whose words between double asterisks are set in bold, as rich text; nothing else in
// it is read as markup, so it shows as written whatever the language puts around the marks.
QString emphasisRichText(const QString& marked);
// The same text as a screen reader reads it: the marks gone.
QString emphasisPlainText(const QString& marked);
// Shows `marked` with its emphasis in `label`, and names the label by its plain text.
void setEmphasisText(QLabel* label, const QString& marked);

QFrame* makeDivider(Qt::Orientation orientation = Qt::Horizontal);

// A layout with the given margins on every side and spacing between its items.
void setInsets(QBoxLayout* layout, int margins, int spacing);

// A symbol drawn in a tone, at a size in points.
class SymbolView : public QWidget {
 public:
  SymbolView(std::string symbol, int size, Tone tone, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {size_, size_}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::string symbol_;
  int size_;
  Tone tone_;
};

// A rounded panel filled with one tone and edged with another; its content is laid out by the
// caller.
class Panel : public QWidget {
 public:
  Panel(double radius, Tone fill, Tone border = {}, double borderWidth = 1,
        QWidget* parent = nullptr);
  void setBorder(Tone border, double width);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double radius_;
  Tone fill_;
  Tone border_;
  double borderWidth_;
};

// A button whose label is any content, laid out inside it, on a rounded ground that follows
// the pointer and the selection. Clicks on the content belong to the button.
class PanelButton : public QAbstractButton {
 public:
  explicit PanelButton(QWidget* parent = nullptr);
  // The content's layout; its widgets let clicks through to the button.
  QBoxLayout* contentLayout() const { return content_; }
  void setFills(Tone normal, Tone hover, double radius);
  void setSelectedFill(Tone selected);
  void setSelected(bool selected);
  bool isSelected() const { return selected_; }
  bool hovering() const { return hovering_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void childEvent(QChildEvent*) override;

 private:
  QBoxLayout* content_;
  Tone normal_, hover_, selectedFill_;
  double radius_ = 8;
  bool hovering_ = false;
  bool selected_ = false;
};

// A link with a symbol before its text, in the link colour (the guide's links).
class SymbolLink : public QAbstractButton {
 public:
  SymbolLink(const QString& text, std::string symbol, TextStyle style = TextStyle::callout,
             QFont::Weight weight = QFont::Normal, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  std::string symbol_;
};

// A borderless button showing only a symbol; its name and tool tip say what it does.
class SymbolButton : public QToolButton {
 public:
  SymbolButton(std::string symbol, const QString& name, QWidget* parent = nullptr);

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void refreshIcon();
  std::string symbol_;
};

// A push button in the accent colour, for the one action a screen leads to; large.
class ProminentButton : public QPushButton {
 public:
  explicit ProminentButton(const QString& text, QWidget* parent = nullptr);

 protected:
  bool event(QEvent* event) override;

 private:
  void applyTone();
};

// A text in a status colour that follows the desktop's palette.
class StatusText : public QLabel {
 public:
  StatusText(const QString& text, NamedColor tone, TextStyle style,
             std::optional<QFont::Weight> weight = std::nullopt);

 protected:
  bool event(QEvent* event) override;

 private:
  void applyTone();
  NamedColor tone_;
};

// A one-line text that ends in "…" when its space is too narrow.
class ElidedLabel : public QLabel {
 public:
  ElidedLabel(const QString& text, TextStyle style,
              std::optional<QFont::Weight> weight = std::nullopt,
              QPalette::ColorRole role = QPalette::WindowText);
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
};

// A number drawn in tabular digits: every digit in a cell as wide as the widest, so counts
// line up in a column whatever the font's own digits do.
class TabularNumber : public QLabel {
 public:
  TabularNumber(long long number, TextStyle style,
                QPalette::ColorRole role = QPalette::WindowText);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }
  // The width of one digit's cell.
  int digitWidth() const;

 protected:
  void paintEvent(QPaintEvent*) override;
};

// A text that wraps onto at most `maxLines` lines, the last ending in "…" when there is more;
// the whole text is its tool tip and what screen readers read.
class ClampedLabel : public QLabel {
 public:
  ClampedLabel(const QString& text, int maxLines, TextStyle style,
               QPalette::ColorRole role = QPalette::WindowText);
  const QString& fullText() const { return full_; }
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  // The lines the text takes at `width`, at most `maxLines_`, the last elided when cut.
  QStringList linesFor(int width) const;
  void showFor(int width);

  QString full_;
  int maxLines_;
};

// A row of leading items and trailing items (a title beside its buttons) that puts the
// trailing ones on a line of their own, at the trailing edge, when it is too narrow for both:
// on a small screen or at a large scale the buttons move down rather than off the window.
class ReflowRow : public QWidget {
 public:
  explicit ReflowRow(int spacing, QWidget* parent = nullptr);
  QHBoxLayout* leading() const { return leading_; }
  QHBoxLayout* trailing() const { return trailing_; }
  bool wrapped() const;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void arrange(int width);
  QBoxLayout* outer_;
  QHBoxLayout* leading_;
  QHBoxLayout* trailing_;
};

// Whether the desktop draws colour emoji, such as the flags of regions.
bool hasColourEmoji();

// Scrolls every scroll area that holds `widget` until it is in view, now and once the layouts
// that are pending have run (a form built a moment ago has not placed its fields yet).
void scrollIntoView(QWidget* widget);

// A scroll area over `content`, a page that may be taller than its window (a small screen, a
// large scale): it scrolls up and down only, draws no frame and takes no focus of its own;
// the page scrolls with the wheel and follows the focus.
QScrollArea* makePageScroll(QWidget* content);

// Chains the keyboard focus through every control under `root` in the order they were laid
// out (reading order), after parts of a screen were built anew.
void orderTabs(QWidget* root);

}  // namespace tarnwick
