/*
 * Paints the small controls of the menu bar's panel and supplies the colours and fonts they use.
 * Events such as hovering, a timer tick or a new drive state change a member and ask for an
 * update, and the next paintEvent() draws from that member. Colours are resolved against the
 * widget's palette while painting, so they follow a palette change. Where a size depends on text,
 * measuring and painting go through the same helpers, and a change to one side has to keep the
 * other in step.
 */
#include "App/MenuBar/BuildingBlockWidgets.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>
#include <algorithm>

#include "App/MenuBar/Symbols.h"
#include "Shared/Localization.h"

namespace tarnwick {

namespace {

constexpr double tileSymbolHeight = 18;
constexpr double tileSymbolPointSize = 15;
constexpr double tileSpacing = 4;
constexpr double tilePadding = 8;
constexpr double tileRadius = 7;
// A title shrinks to no less than four fifths of its size before it is cut with an ellipsis.
constexpr double minimumTitleScale = 0.8;
// Shared by TextStyle::caption and the tile titles, which keeps the two at the same scale.
constexpr double caption2Scale = 0.85;

QString qtext(const std::string& text) {
  return QString::fromStdString(text);
}

// Where the keyboard is. These buttons take the focus from Tab only, so the ring never
// stays behind after a click.
void paintFocusRing(QPainter& painter, const QWidget& widget, double radius) {
  if (!widget.hasFocus()) return;
  painter.setPen(QPen(widget.palette().color(QPalette::Highlight), 1.5));
  painter.setBrush(Qt::NoBrush);
  // Half of the 1.5 wide stroke, 0.75, falls outside the path, so an inset of 1 keeps the ring
  // from being clipped at the widget's edge.
  painter.drawRoundedRect(QRectF(widget.rect()).adjusted(1, 1, -1, -1), radius, radius);
}

}  // namespace

QColor color(NamedColor name, const QPalette& palette, double opacity) {
  QColor base;
  switch (name) {
    // Returns before the opacity is applied: clear stays fully transparent whatever the caller
    // passes.
    case NamedColor::clear: return QColor(0, 0, 0, 0);
    case NamedColor::gray: base = QColor(0x8e, 0x8e, 0x93); break;
    case NamedColor::green: base = QColor(0x34, 0xc7, 0x59); break;
    case NamedColor::orange: base = QColor(0xff, 0x95, 0x00); break;
    case NamedColor::red: base = QColor(0xff, 0x3b, 0x30); break;
    case NamedColor::accent: base = palette.color(QPalette::Highlight); break;
    case NamedColor::primary: base = palette.color(QPalette::WindowText); break;
  }
  // Multiplied into the alpha the colour already has: a palette colour at 0.8 with an opacity of
  // 0.5 ends at 0.4.
  base.setAlphaF(static_cast<float>(base.alphaF() * opacity));
  return base;
}

QFont styledFont(TextStyle style, const QFont& base) {
  struct Look {
    double scale;
    QFont::Weight weight;
  };
  Look look{1, QFont::Normal};
  switch (style) {
    case TextStyle::largeTitle: look = {2.0, QFont::Normal}; break;
    case TextStyle::title: look = {1.6, QFont::Normal}; break;
    case TextStyle::title2: look = {1.35, QFont::Normal}; break;
    case TextStyle::title3: look = {1.2, QFont::Normal}; break;
    case TextStyle::headline: look = {1, QFont::DemiBold}; break;
    case TextStyle::body: break;
    case TextStyle::callout: look = {0.95, QFont::Normal}; break;
    case TextStyle::caption: look = {caption2Scale, QFont::Normal}; break;
  }
  QFont font = base;
  // A QFont carries its size in points or in pixels and reports -1 for the other. A font set to 20
  // pixels therefore takes the second branch, where callout makes it 19.
  if (base.pointSizeF() > 0)
    font.setPointSizeF(base.pointSizeF() * look.scale);
  else if (base.pixelSize() > 0)
    font.setPixelSize(qRound(base.pixelSize() * look.scale));
  font.setWeight(look.weight);
  return font;
}

void useTextStyle(QWidget* widget, TextStyle style) {
  // Scales the font the widget has now, so calling it again compounds: caption turns 10 points
  // into 8.5 and then into 7.225. Call it once per widget.
  widget->setFont(styledFont(style, widget->font()));
}

void useSecondaryText(QWidget* widget) {
  // A palette role instead of a fixed colour lets the text follow light and dark palettes.
  widget->setForegroundRole(QPalette::PlaceholderText);
}

// LinkButton

LinkButton::LinkButton(const QString& text, QWidget* parent) : QAbstractButton(parent) {
  setText(text);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize LinkButton::sizeHint() const {
  QFontMetrics metrics(font());
  // The text is drawn centred, so the extra 8 by 6 pixels leave 4 at either side and 3 above and
  // below.
  return metrics.size(Qt::TextSingleLine, text()) + QSize(8, 6);
}

void LinkButton::enterEvent(QEnterEvent*) {
  hovering_ = true;
  update();
}

void LinkButton::leaveEvent(QEvent*) {
  hovering_ = false;
  update();
}

void LinkButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QFont font = this->font();
  // Keyboard focus is shown by the same underline as hovering, as this button draws no focus ring.
  font.setUnderline(hovering_ || hasFocus());
  painter.setFont(font);
  // A disabled link loses its link colour and is drawn as disabled window text.
  QColor ink = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled,
                               isEnabled() ? QPalette::Link : QPalette::WindowText);
  if (isDown()) ink = ink.darker(130);
  painter.setPen(ink);
  painter.drawText(rect(), Qt::AlignCenter, text());
}

// ActivitySpinner

ActivitySpinner::ActivitySpinner(int size, QWidget* parent) : QWidget(parent), size_(size) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAccessibleName(qtext(localized("In progress")));
}

QSize ActivitySpinner::sizeHint() const {
  return {size_, size_};
}

void ActivitySpinner::showEvent(QShowEvent*) {
  // Zero stands for no timer. Without the check a second show event would start another timer and
  // lose the id of the first, which could then not be stopped.
  if (!timer_) timer_ = startTimer(80);
}

void ActivitySpinner::hideEvent(QHideEvent*) {
  // A hidden spinner needs no ticks; step_ is kept, so it goes on from the same spoke when shown
  // again.
  if (timer_) killTimer(timer_);
  timer_ = 0;
}

void ActivitySpinner::timerEvent(QTimerEvent*) {
  // Eight steps of 80 ms make a full turn in about 640 ms.
  step_ = (step_ + 1) % 8;
  update();
}

void ActivitySpinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double side = std::min(width(), height());
  // The origin moves to the centre so that the rotation below turns the spokes around it.
  painter.translate(width() / 2.0, height() / 2.0);
  QColor ink = palette().color(QPalette::WindowText);
  // The line grows with the widget but stays at least 1.5 wide: a side of 18 gives 2, while a side
  // of 9 would give 1 and is raised.
  QPen pen(ink, std::max(1.5, side / 9), Qt::SolidLine, Qt::RoundCap);
  for (int spoke = 0; spoke < 8; ++spoke) {
    // The spoke at the current step is darkest; the ones behind it fade.
    int age = (step_ - spoke + 8) % 8;
    QColor faded = ink;
    // At step 2, spoke 2 has age 0 and full alpha, spoke 1 has age 1 and 0.89, and spoke 3, the
    // oldest, has age 7 and 0.23.
    faded.setAlphaF(static_cast<float>(1.0 - age * 0.11));
    pen.setColor(faded);
    painter.setPen(pen);
    // Saved and restored around each spoke, or the rotations would add up instead of counting from
    // upright.
    painter.save();
    painter.rotate(spoke * 45.0);
    painter.drawLine(QPointF(0, -side * 0.25), QPointF(0, -side * 0.45));
    painter.restore();
  }
}

// ActionTile

ActionTile::ActionTile(std::string symbol, std::string title, std::string help,
                       std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)), title_(std::move(title)) {
  setToolTip(qtext(help));
  // Assistive tools read the longer help text, since the visible title may be shortened.
  setAccessibleName(qtext(help));
  setText(qtext(title_));
  setAttribute(Qt::WA_Hover);
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
  connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
    // A tile may be made without an action; calling an empty std::function would throw.
    if (action) action();
  });
}

QFont ActionTile::baseTitleFont() const {
  QFont font = this->font();
  font.setPointSizeF(font.pointSizeF() * caption2Scale);
  return font;
}

// Shrinks the title in proportion to its overflow. In a tile 100 wide, a title of 110 gets the
// factor 0.91; one of 150 would need 0.67, is held at 0.8 and is left for shownTitle() to cut. A
// title without width returns early, before the division.
double ActionTile::titlePointSize() const {
  QFont font = baseTitleFont();
  double natural = QFontMetricsF(font).horizontalAdvance(qtext(title_));
  double available = width();
  if (natural <= available || natural <= 0) return font.pointSizeF();
  return font.pointSizeF() * std::max(minimumTitleScale, available / natural);
}

QString ActionTile::shownTitle() const {
  QFont font = baseTitleFont();
  double size = titlePointSize();
  // Shrinking was enough: the whole title, however the rounded glyphs add up.
  if (size > font.pointSizeF() * minimumTitleScale) return qtext(title_);
  font.setPointSizeF(size);
  // At the smallest size the title is measured afresh, and elidedText() returns it whole if it
  // fits after all.
  return QFontMetricsF(font).elidedText(qtext(title_), Qt::ElideRight, width());
}

QSize ActionTile::sizeHint() const {
  QFontMetricsF metrics(baseTitleFont());
  // Comes to 38 pixels plus the title's line height: 8, 18 and 4 above the title and 8 below it.
  double height = tilePadding + tileSymbolHeight + tileSpacing + metrics.height() + tilePadding;
  // Asks for room for the title at full size; a layout may give less, and then titlePointSize()
  // shrinks it.
  return QSize(qRound(metrics.horizontalAdvance(qtext(title_)) + 2 * tilePadding), qRound(height));
}

void ActionTile::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  auto fill = actionTileFill(hovering_);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), tileRadius, tileRadius);
  painter.fillPath(shape, color(fill.color, palette(), fill.opacity));

  auto textColor =
      palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText);
  QFont symbolFont = font();
  symbolFont.setPointSizeF(tileSymbolPointSize);
  int symbolPixels = qRound(QFontMetricsF(symbolFont).ascent());
  // The symbol is as tall as the ascent of a 15 point font, but no taller than the strip kept for
  // it.
  symbolPixels = std::min(symbolPixels, qRound(tileSymbolHeight));
  auto pixmap = symbolPixmap(symbol_, symbolPixels, textColor, devicePixelRatioF());
  QRectF symbolFrame(0, tilePadding, width(), tileSymbolHeight);
  if (!pixmap.isNull()) {
    // The pixmap may hold more pixels than it covers on a dense screen, so centring uses its size
    // in logical units.
    QSizeF size = pixmap.deviceIndependentSize();
    painter.drawPixmap(QPointF(symbolFrame.center().x() - size.width() / 2,
                               symbolFrame.center().y() - size.height() / 2),
                       pixmap);
  }

  QFont titleFont = baseTitleFont();
  titleFont.setPointSizeF(titlePointSize());
  painter.setFont(titleFont);
  painter.setPen(textColor);
  // The symbol's strip ends at 26, so the title starts at 30. These are the distances sizeHint()
  // adds up; change both together.
  QRectF titleFrame(0, symbolFrame.bottom() + tileSpacing, width(),
                    height() - symbolFrame.bottom() - tileSpacing - tilePadding);
  painter.drawText(titleFrame, Qt::AlignHCenter | Qt::AlignTop, shownTitle());
  paintFocusRing(painter, *this, tileRadius);
}

void ActionTile::enterEvent(QEnterEvent* event) {
  hovering_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void ActionTile::leaveEvent(QEvent* event) {
  hovering_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

// MenuRowButtonStyle

MenuRowButtonStyle::HoverRow::HoverRow(QWidget* label, QWidget* parent)
    : QAbstractButton(parent), label_(label) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(8, 6, 8, 6);
  layout->setSpacing(0);
  // The layout makes the label a child of the row, which from then on owns and deletes it.
  layout->addWidget(label_);
  // Clicks anywhere on the row, label included, belong to the row.
  label_->setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_Hover);
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

MenuRowButtonStyle::HoverRow::HoverRow(const QString& text, QWidget* parent)
    : HoverRow(new QLabel(text), parent) {
  // What is seen is the label; this text belongs to the button itself, and paintEvent() does not
  // draw it.
  setText(text);
  setAccessibleName(text);
}

QSize MenuRowButtonStyle::HoverRow::sizeHint() const {
  // QAbstractButton knows nothing of the label, so the layout supplies its size plus the margins.
  return layout() ? layout()->sizeHint() : QAbstractButton::sizeHint();
}

void MenuRowButtonStyle::HoverRow::paintEvent(QPaintEvent*) {
  auto fill = currentFill();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Only the background is painted here; the label is a child widget and draws itself over it
  // afterwards.
  if (fill.color != NamedColor::clear) {
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 6, 6);
    painter.fillPath(shape, color(fill.color, palette(), fill.opacity));
  }
  paintFocusRing(painter, *this, 6);
}

void MenuRowButtonStyle::HoverRow::enterEvent(QEnterEvent* event) {
  hovering_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void MenuRowButtonStyle::HoverRow::leaveEvent(QEvent* event) {
  hovering_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

// StatusDot

StatusDot::StatusDot(DriveState state, QWidget* parent)
    : QWidget(parent), state_(std::move(state)) {
  setFixedSize(7, 7);
  setAccessibleName(QString::fromStdString(state_.label()));
}

void StatusDot::setState(DriveState state) {
  // An equal state ends here, so repeated reports cause no repaint.
  if (state_ == state) return;
  state_ = std::move(state);
  // Comes after the assignment, because the label is read from the new state.
  setAccessibleName(QString::fromStdString(state_.label()));
  update();
}

QColor StatusDot::currentColor() const {
  return color(statusDotColor(state_), palette());
}

void StatusDot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(currentColor());
  painter.drawEllipse(QRectF(0, 0, 7, 7));
}

// ConnectionIcon

ConnectionIcon::ConnectionIcon(std::optional<Preset> preset, double size, QWidget* parent)
    : QWidget(parent), layout_(connectionIconLayout(preset, size, [](const std::string& resource) {
        return logoResourcePath(resource).has_value();
      })) {
  int side = qRound(size);
  // Rounded the same way as in sizeHint(), so that the fixed size and the hint agree.
  setFixedSize(side, side);
  if (preset) setToolTip(qtext(preset->title));
}

QSize ConnectionIcon::sizeHint() const {
  int side = qRound(layout_.size);
  return QSize(side, side);
}

void ConnectionIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QRectF square(0, 0, layout_.size, layout_.size);
  QPainterPath shape;
  shape.addRoundedRect(square, layout_.cornerRadius, layout_.cornerRadius);

  if (layout_.form == ConnectionIconLayout::Form::logo) {
    // The plate behind a logo is white under dark palettes too.
    painter.fillPath(shape, Qt::white);
    // The outline lies inside the square: half the line width in from every edge.
    double inset = 0.25;
    QPainterPath outline;
    outline.addRoundedRect(square.adjusted(inset, inset, -inset, -inset),
                           layout_.cornerRadius - inset, layout_.cornerRadius - inset);
    // An alpha of 26 out of 255 is about a tenth, a faint edge that sets the white plate off from
    // a white background.
    painter.setPen(QPen(QColor(0, 0, 0, 26), 0.5));
    painter.drawPath(outline);
    // Without a path, or when an image fails to load, the white plate and its outline are all that
    // shows.
    if (auto path = logoResourcePath(layout_.logoResource)) {
      QRectF frame = square.adjusted(layout_.logoPadding, layout_.logoPadding, -layout_.logoPadding,
                                     -layout_.logoPadding);
      QImage image;
      if (path->ends_with(".svg")) {
        QSvgRenderer renderer(QString::fromStdString(*path));
        QSizeF natural = renderer.defaultSize();
        // Fits the logo into the frame without distortion: one of 200 by 100 in a frame of 20 by
        // 20 becomes 20 by 10, and centring leaves 5 above and below.
        natural.scale(frame.size(), Qt::KeepAspectRatio);
        QRectF target(frame.center() - QPointF(natural.width() / 2, natural.height() / 2), natural);
        renderer.render(&painter, target);
      } else if (image.load(QString::fromStdString(*path))) {
        QSizeF natural = image.size();
        natural.scale(frame.size(), Qt::KeepAspectRatio);
        QRectF target(frame.center() - QPointF(natural.width() / 2, natural.height() / 2), natural);
        painter.drawImage(target, image);
      }
    }
    return;
  }

  // Runs from top to bottom in the accent colour, whose opacity falls from 0.95 to 0.72.
  QLinearGradient gradient(square.topLeft(), square.bottomLeft());
  gradient.setColorAt(0, color(NamedColor::accent, palette(), 0.95));
  gradient.setColorAt(1, color(NamedColor::accent, palette(), 0.72));
  painter.fillPath(shape, gradient);
  // A symbol in a font of that point size stands about as tall as the size itself.
  int pixels = qRound(layout_.symbolSize);
  auto pixmap = symbolPixmap(layout_.symbol, pixels, Qt::white, devicePixelRatioF());
  // A symbol that yields no pixmap leaves the plain gradient plate.
  if (!pixmap.isNull()) {
    QSizeF size = pixmap.deviceIndependentSize();
    painter.drawPixmap(
        QPointF(square.center().x() - size.width() / 2, square.center().y() - size.height() / 2),
        pixmap);
  }
}

}  // namespace tarnwick
