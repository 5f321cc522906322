/*
 * Builds the labels, buttons, panels and rows the setup screens are made of. Painted controls
 * resolve their colours from the palette inside paintEvent, while ProminentButton and StatusText
 * write theirs into their own palette and renew them on palette events. ClampedLabel and ReflowRow
 * work out their arrangement again in resizeEvent, since their height depends on the width they
 * are given. The make functions return widgets without a parent, so the caller has to place them
 * in a layout or under a parent. Where a control both measures and paints itself, the two methods
 * rely on the same widths and gaps and have to change together.
 */
#include "App/Widgets/ScreenStyle.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QBoxLayout>
#include <QChildEvent>
#include <QComboBox>
#include <QEnterEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QFrame>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStyleOptionFocusRect>
#include <QTextLayout>
#include <QTimer>

#include <cmath>

#include "App/Widgets/BuildingBlockWidgets.h"
#include "App/Widgets/Symbols.h"

namespace tarnwick {

QFont textFont(TextStyle style, std::optional<QFont::Weight> weight) {
  // The application's font is read at the time of the call, so the result is a snapshot that does
  // not follow a later change of the desktop's font.
  QFont font = styledFont(style, QApplication::font());
  if (weight) font.setWeight(*weight);
  return font;
}

Tone toneOf(NamedColor name, double opacity) {
  // Name and opacity are captured by value, so the tone can outlive this call; the palette comes
  // in only when the tone is called.
  return [name, opacity](const QPalette& palette) { return color(name, palette, opacity); };
}

Tone paletteTone(QPalette::ColorRole role, double opacity) {
  return [role, opacity](const QPalette& palette) {
    QColor made = palette.color(role);
    // Scales the alpha the role already has instead of replacing it: a colour at 0.5 with an
    // opacity of 0.5 ends at 0.25.
    made.setAlphaF(static_cast<float>(made.alphaF() * opacity));
    return made;
  };
}

QColor textColor(NamedColor name, const QPalette& palette) {
  // Readable on the window's ground and on the darker side panels laid on it.
  QColor made = readableOn(color(name, palette), palette.color(QPalette::Window));
  // Starts from the colour already adjusted for the window's ground, so both adjustments add up in
  // one result.
  return readableOn(made, underPageTone()(palette));
}

Tone underPageTone(double opacity) {
  return [opacity](const QPalette& palette) {
    // Between the window's ground and its shadowed edge, in light and dark themes alike.
    QColor window = palette.color(QPalette::Window), dark = palette.color(QPalette::Dark);
    // Mixes each channel on its own: a window channel of 240 and a dark one of 160 give 204 + 24 =
    // 228. The tone is opaque until the alpha is set below.
    QColor made = QColor::fromRgbF(window.redF() * 0.85f + dark.redF() * 0.15f,
                                   window.greenF() * 0.85f + dark.greenF() * 0.15f,
                                   window.blueF() * 0.85f + dark.blueF() * 0.15f);
    made.setAlphaF(static_cast<float>(opacity));
    return made;
  };
}

QLabel* makeLabel(const QString& text, TextStyle style, std::optional<QFont::Weight> weight,
                  QPalette::ColorRole role, bool wraps) {
  keepSecondaryTextReadable();
  auto* label = new QLabel(text);
  label->setFont(textFont(style, weight));
  label->setForegroundRole(role);
  // QLabel's automatic format would read text that looks like HTML as markup; a name with angle
  // brackets has to appear as written.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(wraps);
  // A line of text takes the height of its line, never space meant for others; wrapped lines
  // start at the top of what they are given.
  if (!wraps) label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  if (wraps) label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

QLabel* makeWrappingLabel(const QString& text, TextStyle style, QPalette::ColorRole role) {
  auto* label = makeLabel(text, style, std::nullopt, role, true);
  // Minimum makes the hinted height a floor, so a tight layout cannot squeeze lines away, while
  // the label may still grow.
  label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  return label;
}

TabularNumber::TabularNumber(long long number, TextStyle style, QPalette::ColorRole role)
    : QLabel(QString::number(number)) {
  keepSecondaryTextReadable();
  setFont(textFont(style));
  setForegroundRole(role);
  setTextFormat(Qt::PlainText);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// Measures all ten digits in the current font. sizeHint and paintEvent both go through here, so
// the space asked for and the cells drawn agree after a font change.
int TabularNumber::digitWidth() const {
  QFontMetrics metrics(font());
  int widest = 0;
  for (char digit = '0'; digit <= '9'; ++digit)
    widest = std::max(widest, metrics.horizontalAdvance(QLatin1Char(digit)));
  return widest;
}

QSize TabularNumber::sizeHint() const {
  QFontMetrics metrics(font());
  // Each character takes one cell, a minus sign included: "-120" with cells of 9 asks for 36 plus
  // the margins.
  return {static_cast<int>(text().size()) * digitWidth() + contentsMargins().left() +
              contentsMargins().right(),
          metrics.height() + contentsMargins().top() + contentsMargins().bottom()};
}

void TabularNumber::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(font());
  painter.setPen(palette().color(foregroundRole()));
  QRect area = contentsRect();
  int cell = digitWidth();
  // Counts back from the right edge so that units line up in a column. QRect::right() is the last
  // pixel inside, hence the 1: in an area 40 wide from 0, three cells of 9 start at 39 + 1 - 27 =
  // 13.
  int x = area.right() + 1 - static_cast<int>(text().size()) * cell;
  for (QChar digit : text()) {
    painter.drawText(QRect(x, area.top(), cell, area.height()), Qt::AlignCenter, QString(digit));
    x += cell;
  }
}

// The whole text lives in full_, while QLabel's own text holds just the lines shown, so text()
// must not be taken for the original. A limit below one is raised to one.
ClampedLabel::ClampedLabel(const QString& text, int maxLines, TextStyle style,
                           QPalette::ColorRole role)
    : full_(text), maxLines_(std::max(1, maxLines)) {
  keepSecondaryTextReadable();
  setFont(textFont(style));
  setForegroundRole(role);
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  setToolTip(full_);
  setAccessibleName(full_);
  setText(full_);
}

// Lays out the full text at the given width first and applies the line limit afterwards, because
// only the count of all lines tells whether the last one allowed must be cut.
QStringList ClampedLabel::linesFor(int width) const {
  QStringList lines;
  int available = std::max(1, width - contentsMargins().left() - contentsMargins().right());
  QTextLayout layout(full_, font());
  QTextOption option;
  // Breaks at word boundaries and splits a word only when it does not fit on a line by itself.
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  QList<QPair<int, int>> spans;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(available);
    spans.append({line.textStart(), line.textLength()});
  }
  layout.endLayout();
  QFontMetrics metrics(font());
  for (qsizetype index = 0; index < spans.size(); ++index) {
    // With a limit of 2 and five laid out lines, the first is kept whole and the second becomes
    // everything from its start on, elided. With exactly two lines there is nothing after the
    // second, so it is kept without a cut. Runs of white space in the rest are collapsed, so it
    // stays on one line.
    if (lines.size() == maxLines_ - 1 && index + 1 < spans.size()) {
      // The last line holds the rest, cut to the width with "…".
      auto rest = full_.mid(spans[index].first).simplified();
      lines << metrics.elidedText(rest, Qt::ElideRight, available);
      break;
    }
    lines << full_.mid(spans[index].first, spans[index].second).trimmed();
  }
  return lines;
}

int ClampedLabel::heightForWidth(int width) const {
  // As tall as the lines are drawn: a scaled font's lines are a fraction of a pixel taller
  // than whole pixels count them, and rounded down the last line loses its descenders.
  auto lines = linesFor(width);
  // One empty line keeps the height at a line's worth; otherwise the line count below would
  // contribute zero.
  if (lines.isEmpty()) lines << QString();
  int available = std::max(1, width - contentsMargins().left() - contentsMargins().right());
  auto drawn = QFontMetricsF(font()).boundingRect(QRectF(0, 0, available, 1e6),
                                                  Qt::TextWordWrap | alignment(),
                                                  lines.join(QLatin1Char('\n')));
  // Takes the larger of two measures: a drawn height of 40.2 rounds up to 41 and wins over two
  // lines of 20.
  int height = std::max(static_cast<int>(std::ceil(drawn.height())),
                        static_cast<int>(lines.size()) * QFontMetrics(font()).lineSpacing());
  return height + contentsMargins().top() + contentsMargins().bottom();
}

QSize ClampedLabel::sizeHint() const {
  int width = QLabel::sizeHint().width();
  return {width, heightForWidth(width)};
}

QSize ClampedLabel::minimumSizeHint() const {
  // A width of zero lets a layout make the label as narrow as it likes; the height belongs to the
  // width it has now.
  return {0, heightForWidth(std::max(width(), 1))};
}

void ClampedLabel::showFor(int width) {
  auto shown = linesFor(width).join(QLatin1Char('\n'));
  // setText makes the label ask for a new layout, so it is skipped when the lines are the same;
  // otherwise a resize could keep setting off further layouts.
  if (shown != text()) setText(shown);
}

void ClampedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  showFor(width());
}

// A new font changes where lines break and how tall they are, so both text and geometry are
// renewed. The constructor's own setFont can already lead here, which is why full_ and maxLines_
// are set in the initializer list.
void ClampedLabel::changeEvent(QEvent* event) {
  QLabel::changeEvent(event);
  if (event->type() == QEvent::FontChange) {
    showFor(width());
    updateGeometry();
  }
}

QString emphasisRichText(const QString& marked) {
  // Parts at odd positions stood after an opening mark: "a **b** c" splits into "a ", "b" and "
  // c", and index 1 is bold. "a **b" gives two parts, so index 1 has no part after it and stays
  // plain.
  auto parts = marked.split(QStringLiteral("**"));
  QString html;
  for (qsizetype index = 0; index < parts.size(); ++index) {
    // Escaping comes before any tag is added; the other way round the line breaks would themselves
    // be escaped and show as text.
    auto escaped = parts[index].toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    // A mark without its pair closes nothing: the rest stays plain.
    bool bold = index % 2 == 1 && index + 1 < parts.size();
    html += bold ? QStringLiteral("<b>") + escaped + QStringLiteral("</b>") : escaped;
  }
  return html;
}

QString emphasisPlainText(const QString& marked) {
  // Works on a copy because remove changes the string in place. Unpaired marks go too, just as
  // they do in the rich text.
  return QString(marked).remove(QStringLiteral("**"));
}

void setEmphasisText(QLabel* label, const QString& marked) {
  // makeLabel sets its labels to plain text, which would show the tags literally, so the format is
  // switched here.
  label->setTextFormat(Qt::RichText);
  label->setText(emphasisRichText(marked));
  label->setAccessibleName(emphasisPlainText(marked));
}

QFrame* makeDivider(Qt::Orientation orientation) {
  auto* line = new QFrame;
  line->setFrameShape(orientation == Qt::Horizontal ? QFrame::HLine : QFrame::VLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

void setInsets(QBoxLayout* layout, int margins, int spacing) {
  layout->setContentsMargins(margins, margins, margins, margins);
  layout->setSpacing(spacing);
}

// --- SymbolView

SymbolView::SymbolView(std::string symbol, int size, Tone tone, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbol)), size_(size), tone_(std::move(tone)) {
  setFixedSize(size_, size_);
}

void SymbolView::paintEvent(QPaintEvent*) {
  // Rendered for the screen's pixel ratio to stay sharp on scaled displays, with the tone resolved
  // now so that a new palette shows at the next paint.
  auto pixmap = symbolPixmap(symbol_, size_, tone_(palette()), devicePixelRatioF());
  if (pixmap.isNull()) return;
  QPainter painter(this);
  // Centring needs logical units: a pixmap 32 pixels wide at ratio 2 counts as 16, and a view of
  // 20 places it at 2.
  QSizeF natural = pixmap.deviceIndependentSize();
  painter.drawPixmap(QPointF((width() - natural.width()) / 2, (height() - natural.height()) / 2),
                     pixmap);
}

// --- Panel

Panel::Panel(double radius, Tone fill, Tone border, double borderWidth, QWidget* parent)
    : QWidget(parent),
      radius_(radius),
      fill_(std::move(fill)),
      border_(std::move(border)),
      borderWidth_(borderWidth) {}

// An empty tone takes the border away, as paintEvent draws it only when one is set.
void Panel::setBorder(Tone border, double width) {
  border_ = std::move(border);
  borderWidth_ = width;
  update();
}

void Panel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QRectF frame = QRectF(rect());
  QPainterPath shape;
  shape.addRoundedRect(frame, radius_, radius_);
  if (fill_) painter.fillPath(shape, fill_(palette()));
  if (border_) {
    // Drawn inside the shape: half the line in from every edge.
    double inset = borderWidth_ / 2;
    // With radius 8 and width 2 the line's middle runs 1 inside the edge at radius 7, so its outer
    // side meets the edge of the fill. The painter has no brush, so the path is only stroked.
    QPainterPath edge;
    edge.addRoundedRect(frame.adjusted(inset, inset, -inset, -inset), radius_ - inset,
                        radius_ - inset);
    painter.setPen(QPen(border_(palette()), borderWidth_));
    painter.drawPath(edge);
  }
}

// --- PanelButton

PanelButton::PanelButton(QWidget* parent) : QAbstractButton(parent) {
  // Made with the button as its parent, so it becomes the button's layout and is owned by it;
  // widgets added to it become the button's children and pass through childEvent.
  content_ = new QHBoxLayout(this);
  setAttribute(Qt::WA_Hover);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
}

void PanelButton::setFills(Tone normal, Tone hover, double radius) {
  normal_ = std::move(normal);
  hover_ = std::move(hover);
  radius_ = radius;
  update();
}

void PanelButton::setSelectedFill(Tone selected) {
  selectedFill_ = std::move(selected);
  update();
}

void PanelButton::setSelected(bool selected) {
  if (selected_ == selected) return;
  selected_ = selected;
  update();
}

QSize PanelButton::sizeHint() const {
  return content_->sizeHint();
}

QSize PanelButton::minimumSizeHint() const {
  return content_->minimumSize();
}

// Looks at direct children only, and the attribute also shuts out what is inside them, so a button
// that is to keep its clicks must not sit in a plain container widget. A child built with this
// button as its parent arrives here before its own constructor has run and is not yet recognisable
// as a button; build it without a parent and add it through the layout.
void PanelButton::childEvent(QChildEvent* event) {
  // The button answers clicks on its whole rectangle, content included; a button inside it
  // (a link in a guide step) keeps its own clicks.
  if (event->added() && event->child()->isWidgetType() &&
      !qobject_cast<QAbstractButton*>(event->child()))
    static_cast<QWidget*>(event->child())->setAttribute(Qt::WA_TransparentForMouseEvents);
  QAbstractButton::childEvent(event);
}

void PanelButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), radius_, radius_);
  // Selection wins over hovering, and hovering over the normal fill. A state whose tone was not
  // set falls through to the next one, so a selected button without a selected fill still reacts
  // to the pointer.
  const Tone& fill = selected_ && selectedFill_ ? selectedFill_
                     : hovering_ && hover_      ? hover_
                                                : normal_;
  if (fill) painter.fillPath(shape, fill(palette()));
  if (hasFocus()) {
    QRectF ring = QRectF(rect()).adjusted(1, 1, -1, -1);
    QPainterPath edge;
    edge.addRoundedRect(ring, radius_ - 1, radius_ - 1);
    painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
    painter.drawPath(edge);
  }
}

void PanelButton::enterEvent(QEnterEvent* event) {
  hovering_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void PanelButton::leaveEvent(QEvent* event) {
  hovering_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

// --- SymbolLink

namespace {
// Used both when measuring and when painting, so the text begins where sizeHint allowed for it.
constexpr int linkSymbolGap = 4;
}

SymbolLink::SymbolLink(const QString& text, std::string symbol, TextStyle style,
                       QFont::Weight weight, QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)) {
  setText(text);
  setAccessibleName(text);
  setFont(textFont(style, weight));
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  // Keeps the clickable area as large as the link itself, even in a wide layout.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize SymbolLink::sizeHint() const {
  QFontMetrics metrics(font());
  int symbol = symbol_.empty() ? 0 : metrics.height() + linkSymbolGap;
  // The 4 is a margin of 2 on each side. With a text height of 18 and a text width of 60 the link
  // is 18 + 4 + 60 + 4 = 86 wide, and paintEvent puts the symbol at 2 and the text at 24, ending
  // at 84.
  return {symbol + metrics.horizontalAdvance(text()) + 4, metrics.height() + 4};
}

void SymbolLink::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The link colour as far as it reads on the window's ground and on the darker side panels
  // it also stands on (Breeze's blue is too faint on its dark grey).
  QColor ink = readableOnAll(palette().color(QPalette::Link),
                             {palette().color(QPalette::Window), underPageTone()(palette())});
  if (isDown()) ink = ink.darker(130);
  QFontMetrics metrics(font());
  int x = 2;
  if (!symbol_.empty()) {
    int side = metrics.height();
    auto pixmap = symbolPixmap(symbol_, side - 2, ink, devicePixelRatioF());
    if (!pixmap.isNull())
      painter.drawPixmap(QPointF(x, (height() - pixmap.deviceIndependentSize().height()) / 2),
                         pixmap);
    // Moves on even when no pixmap came back: sizeHint has reserved the place whenever a symbol is
    // named.
    x += side + linkSymbolGap;
  }
  QFont shown = font();
  shown.setUnderline(underMouse() || hasFocus());
  painter.setFont(shown);
  painter.setPen(ink);
  painter.drawText(QRect(x, 0, width() - x, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
  if (hasFocus()) {
    painter.setPen(QPen(palette().color(QPalette::Highlight), 1, Qt::DotLine));
    painter.setBrush(Qt::NoBrush);
    // Half a pixel in, so the line one pixel wide lies fully inside the widget.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 3, 3);
  }
}

// --- SymbolButton

SymbolButton::SymbolButton(std::string symbol, const QString& name, QWidget* parent)
    : QToolButton(parent), symbol_(std::move(symbol)) {
  setAutoRaise(true);
  setAccessibleName(name);
  setToolTip(name);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  refreshIcon();
}

void SymbolButton::refreshIcon() {
  // The colour is baked into the icon, so the icon has to be made anew when the palette changes;
  // changeEvent sees to that.
  setIcon(symbolIcon(symbol_, palette().color(QPalette::ButtonText), 16));
  setIconSize(QSize(16, 16));
}

void SymbolButton::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange) refreshIcon();
  QToolButton::changeEvent(event);
}

// --- ProminentButton

ProminentButton::ProminentButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  // In a dialog Qt makes push buttons auto-default, and Enter could then press this one while the
  // focus is on it or near it.
  setAutoDefault(false);
  setMinimumHeight(34);
  setMinimumWidth(sizeHint().width() + 24);
  applyTone();
}

void ProminentButton::applyTone() {
  // The source colours come from the application's palette. The button's own palette already holds
  // the result of the last run, and starting from it would deepen the colour further each time.
  const QPalette desktop = QApplication::palette();
  QPalette tinted = palette();
  const QPalette before = tinted;
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    // The accent, deepened where the desktop's is too light for its text to read on it.
    QColor ink = desktop.color(group, QPalette::HighlightedText);
    // The face must reach a contrast of 4.5 with the text both as it is and lightened by 40
    // percent. The loop below moves it away from the text in steps of 4 percent, darker under
    // light text and lighter under dark text. Its limit of 30 steps makes it end even when the
    // contrast cannot be reached.
    QColor face = readableOn(desktop.color(group, QPalette::Highlight), ink, 4.5);
    // The style shades a button's face lighter than its colour (Fusion by up to two fifths
    // towards its top): the label reads on the lightest of it too.
    for (int step = 0; step < 30 && contrastRatio(face.lighter(140), ink) < 4.5; ++step)
      face = ink.lightness() > face.lightness() ? face.darker(104) : face.lighter(104);
    tinted.setColor(group, QPalette::Button, face);
    tinted.setColor(group, QPalette::ButtonText, ink);
  }
  // Disabled, it looks like any disabled button.
  tinted.setColor(QPalette::Disabled, QPalette::Button,
                  desktop.color(QPalette::Disabled, QPalette::Button));
  tinted.setColor(QPalette::Disabled, QPalette::ButtonText,
                  desktop.color(QPalette::Disabled, QPalette::ButtonText));
  // Unchanged, it is not set again: setting it is a palette change of its own.
  bool same = before.isBrushSet(QPalette::Active, QPalette::Button);
  for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
    for (auto role : {QPalette::Button, QPalette::ButtonText})
      same = same && before.color(group, role) == tinted.color(group, role);
  // Setting the palette sends a palette change, which event() answers by calling applyTone again.
  // That second pass finds all six colours equal and stops the recursion.
  if (!same) setPalette(tinted);
}

bool ProminentButton::event(QEvent* event) {
  // A child hears of the desktop's new palette as a change of its own palette.
  if (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::PaletteChange)
    applyTone();
  return QPushButton::event(event);
}

// --- StatusText

StatusText::StatusText(const QString& text, NamedColor tone, TextStyle style,
                       std::optional<QFont::Weight> weight)
    : QLabel(text), tone_(tone) {
  setFont(textFont(style, weight));
  setTextFormat(Qt::PlainText);
  applyTone();
}

void StatusText::applyTone() {
  QColor wanted = textColor(tone_, QApplication::palette());
  // Unchanged, it is not set again: setting it is a palette change of its own.
  if (palette().isBrushSet(QPalette::Active, QPalette::WindowText) &&
      palette().color(QPalette::WindowText) == wanted)
    return;
  QPalette tinted = palette();
  // Without a group this sets the colour for every group, so the text keeps its status colour when
  // disabled or in an inactive window.
  tinted.setColor(QPalette::WindowText, wanted);
  setPalette(tinted);
}

bool StatusText::event(QEvent* event) {
  // A child hears of the desktop's new palette as a change of its own palette.
  if (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::PaletteChange)
    applyTone();
  return QLabel::event(event);
}

// --- ElidedLabel

ElidedLabel::ElidedLabel(const QString& text, TextStyle style, std::optional<QFont::Weight> weight,
                         QPalette::ColorRole role)
    : QLabel(text) {
  setFont(textFont(style, weight));
  setForegroundRole(role);
  setTextFormat(Qt::PlainText);
  // The size hint is as wide as the whole text. Ignored keeps the layout from honouring it, so the
  // label takes the width that is there.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QSize ElidedLabel::minimumSizeHint() const {
  return {0, QFontMetrics(font()).height()};
}

void ElidedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Enabled text uses the active colours even while the window is inactive, so it does not change
  // when the window loses the focus.
  painter.setPen(
      palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
  QRect frame = contentsRect();
  // Only the drawn string is cut; text() keeps the whole, and a wider label shows more of it at
  // the next paint.
  painter.drawText(frame, Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetrics(font()).elidedText(text(), Qt::ElideRight, frame.width()));
}

// --- Desktop

bool hasColourEmoji() {
  // Searched once, at the first call, and kept for the life of the process; fonts installed later
  // are not noticed.
  static const bool found = [] {
    const char32_t flagLetter = 0x1F1E9;  // a regional indicator, half of a flag
    for (const auto& family : QFontDatabase::families()) {
      if (!family.contains("emoji", Qt::CaseInsensitive)) continue;
      // A family's name alone proves nothing, so its font is asked for the glyph. The character
      // lies above 0xFFFF and does not fit a QChar, hence the UCS-4 form.
      if (QFontMetrics(QFont(family)).inFontUcs4(flagLetter)) return true;
    }
    return false;
  }();
  return found;
}

void orderTabs(QWidget* root) {
  std::vector<QWidget*> chain;
  // Visits each widget before its children, in the order of the parent's child list and not by
  // position on screen, so widgets have to be added in reading order. It is a std::function
  // because a lambda cannot call itself by name.
  std::function<void(QWidget*)> visit = [&](QWidget* widget) {
    for (auto* child : widget->children()) {
      auto* each = qobject_cast<QWidget*>(child);
      // A child that is a window of its own has its own focus chain, and setTabOrder only links
      // widgets of the same window.
      if (!each || each->isWindow()) continue;
      if ((each->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && !each->focusProxy())
        chain.push_back(each);
      // The parts of a composite control are not stops of their own.
      if (qobject_cast<QComboBox*>(each) || qobject_cast<QAbstractSpinBox*>(each)) continue;
      visit(each);
    }
  };
  visit(root);
  // Links neighbours: for a, b, c it sets a to b, then b to c. Starting at 1 leaves an empty chain
  // or a single control alone.
  for (std::size_t index = 1; index < chain.size(); ++index)
    QWidget::setTabOrder(chain[index - 1], chain[index]);
}

}  // namespace tarnwick

namespace tarnwick {

namespace {

// Climbs from the inside out, so a nested scroll area is moved before the one around it. Areas
// without a page widget are passed over, and 8 pixels of surroundings stay visible where possible.
void ensureVisibleNow(QWidget* widget) {
  for (auto* parent = widget->parentWidget(); parent; parent = parent->parentWidget())
    if (auto* area = qobject_cast<QScrollArea*>(parent); area && area->widget())
      area->ensureWidgetVisible(widget, 8, 8);
}

}  // namespace

void scrollIntoView(QWidget* widget) {
  if (!widget) return;
  ensureVisibleNow(widget);
  // A timer of zero fires from the event loop, after layout requests already posted. With the
  // widget as its context the call is dropped if the widget is destroyed first.
  QTimer::singleShot(0, widget, [guard = QPointer<QWidget>(widget)] {
    if (guard) ensureVisibleNow(guard);
  });
}

// --- ReflowRow

ReflowRow::ReflowRow(int spacing, QWidget* parent) : QWidget(parent) {
  outer_ = new QBoxLayout(QBoxLayout::LeftToRight, this);
  outer_->setContentsMargins(0, 0, 0, 0);
  outer_->setSpacing(spacing);
  leading_ = new QHBoxLayout;
  leading_->setSpacing(spacing);
  trailing_ = new QHBoxLayout;
  trailing_->setSpacing(spacing);
  // On a line of their own the trailing items keep to the trailing edge.
  trailing_->addStretch(1);
  outer_->addLayout(leading_, 1);
  outer_->addLayout(trailing_, 0);
}

bool ReflowRow::wrapped() const {
  return outer_->direction() == QBoxLayout::TopToBottom;
}

QSize ReflowRow::minimumSizeHint() const {
  // As narrow as either part alone: below one line's width the row wraps.
  QSize lead = leading_->minimumSize(), trail = trailing_->minimumSize();
  QMargins margins = contentsMargins();
  int height = wrapped() ? lead.height() + outer_->spacing() + trail.height()
                         : std::max(lead.height(), trail.height());
  // The larger of the two widths, not their sum: with the sum as the minimum, the parent layout
  // would never make the row narrow enough for it to wrap.
  return {std::max(lead.width(), trail.width()) + margins.left() + margins.right(),
          height + margins.top() + margins.bottom()};
}

void ReflowRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  arrange(event->size().width());
}

// Counts the leading part at its minimum, so it shrinks before the trailing part moves down. With
// 120 leading, 90 trailing, a spacing of 8 and no margins, 218 is still one line and 217 wraps.
// The threshold does not depend on the present direction, so the row cannot flip back and forth at
// one width.
void ReflowRow::arrange(int width) {
  QMargins margins = contentsMargins();
  int oneLine = leading_->minimumSize().width() + outer_->spacing() +
                trailing_->sizeHint().width() + margins.left() + margins.right();
  auto direction = width >= oneLine ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
  if (direction == outer_->direction()) return;
  outer_->setDirection(direction);
  // Wrapping changes the minimum height, so the parent layout has to ask for it again.
  updateGeometry();
}

QScrollArea* makePageScroll(QWidget* content) {
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  // Fits the page to the viewport's width. With the horizontal bar switched off, a page that kept
  // a wider size of its own would have parts out of reach.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFocusPolicy(Qt::NoFocus);
  // The scroll area takes ownership of the page, which is deleted along with it.
  scroll->setWidget(content);
  return scroll;
}

}  // namespace tarnwick
