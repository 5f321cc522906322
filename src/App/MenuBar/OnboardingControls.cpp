/*
 * Gives the onboarding its text styles, two self-painted buttons and a progress spinner. Labels
 * take a font scaled once from their own default, while the painted controls read the palette at
 * each repaint. The buttons keep QPushButton's clicks and focus but replace its drawing entirely,
 * so their paint code must show the hover and focus states itself. The spinner's timer moves an
 * angle on and asks for a repaint, and runs only between show and hide.
 */
#include "App/MenuBar/OnboardingControls.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStyleOption>

namespace tarnwick {

namespace {

// Sizes of the desktop's text styles against the body text.
double scaleOf(TextStyle style) {
  switch (style) {
    case TextStyle::largeTitle: return 2.0;
    case TextStyle::title: return 1.55;
    case TextStyle::title2: return 1.3;
    case TextStyle::headline: return 1.0;
    case TextStyle::body: return 1.0;
    case TextStyle::callout: return 0.92;
    case TextStyle::caption: return 0.85;
  }
  return 1.0;
}

}  // namespace

// A QFont is sized in points or in pixels, and the getter of the unit not in use returns -1, so
// only the one in use is scaled. A 10 point base gives a 15.5 point title; a 13 pixel base gives
// an 11 pixel caption, rounded from 11.05.
QFont textFont(TextStyle style, const QFont& base, bool semibold) {
  QFont font = base;
  if (font.pointSizeF() > 0)
    font.setPointSizeF(base.pointSizeF() * scaleOf(style));
  else
    font.setPixelSize(qRound(base.pixelSize() * scaleOf(style)));
  // A headline has the body's size and stands out by weight alone.
  if (semibold || style == TextStyle::headline) font.setWeight(QFont::DemiBold);
  return font;
}

QLabel* styledLabel(const QString& text, TextStyle style, bool secondary, bool semibold) {
  auto* label = new QLabel(text);
  label->setFont(textFont(style, label->font(), semibold));
  if (secondary) makeSecondary(label);
  return label;
}

void makeSecondary(QWidget* label) {
  // The placeholder role is the palette's dimmed text in light and dark looks alike.
  label->setForegroundRole(QPalette::PlaceholderText);
}

QLayout* centredColumn(QWidget* widget, int width) {
  widget->setFixedWidth(width);
  // The row has no parent yet; the caller must add it to a layout, which then takes ownership.
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->addStretch(1);
  row->addWidget(widget);
  row->addStretch(1);
  return row;
}

// ProminentButton

ProminentButton::ProminentButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  setCursor(Qt::PointingHandCursor);
  // Has Qt repaint when the pointer enters or leaves, which the hover shade depends on.
  setAttribute(Qt::WA_Hover);
}

QSize ProminentButton::sizeHint() const {
  // The extra 24 pixels of width match the 12 that paintEvent() keeps free on either side.
  return QPushButton::sizeHint() + QSize(24, 10);
}

void ProminentButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The palette of the moment, so a change of look repaints it in the new accent.
  QColor fill = palette().color(QPalette::Highlight);
  // Pressed is tested first, as the pointer is normally over a pressed button too.
  if (isDown())
    fill = fill.darker(115);
  else if (underMouse())
    fill = fill.lighter(108);
  if (!isEnabled()) fill.setAlphaF(0.45f);
  QRectF frame = QRectF(rect()).adjusted(1, 1, -1, -1);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(frame, 6, 6);
  if (hasFocus()) {
    QColor ring = palette().color(QPalette::Highlight);
    ring.setAlphaF(0.5f);
    painter.setPen(QPen(ring, 2));
    painter.setBrush(Qt::NoBrush);
    // The radius grows with the outline, so the ring's corners follow those of the fill.
    painter.drawRoundedRect(frame.adjusted(-0.5, -0.5, 0.5, 0.5), 6.5, 6.5);
  }
  QColor ink = palette().color(QPalette::HighlightedText);
  if (!isEnabled()) ink.setAlphaF(0.7f);
  painter.setPen(ink);
  QRect content = rect().adjusted(12, 0, -12, 0);
  QString label = text();
  if (!icon().isNull()) {
    int side = iconSize().height();
    int textWidth = fontMetrics().horizontalAdvance(label);
    // Icon, gap and text are centred as one block. In a button 200 wide, a 16 pixel icon and 80
    // pixels of text make 102, so x is 99 - 51 + 1 = 49, with 49 left over on the right. The added
    // 1 offsets QRect::center() rounding down.
    int total = side + 6 + textWidth;
    int x = content.center().x() - total / 2 + 1;
    icon().paint(&painter, QRect(x, rect().center().y() - side / 2 + 1, side, side));
    painter.drawText(QRect(x + side + 6, content.top(), textWidth + 2, content.height()),
                     Qt::AlignVCenter | Qt::AlignLeft | Qt::TextShowMnemonic, label);
    return;
  }
  painter.drawText(content, Qt::AlignCenter | Qt::TextShowMnemonic, label);
}

// LinkButton

LinkButton::LinkButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
}

QSize LinkButton::sizeHint() const {
  // Measured with the mnemonic flag used for drawing, so an "&" marker adds no width.
  QSize text = fontMetrics().size(Qt::TextShowMnemonic, this->text());
  return text + QSize(12, 8);
}

void LinkButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(
      palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Link));
  QFont font = this->font();
  font.setUnderline(underMouse());
  painter.setFont(font);
  painter.drawText(rect(), Qt::AlignCenter | Qt::TextShowMnemonic, text());
  if (hasFocus()) {
    // With the style's own painting replaced, keyboard focus shows only through this frame.
    QStyleOptionFocusRect focus;
    focus.initFrom(this);
    focus.rect = rect().adjusted(1, 1, -1, -1);
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &painter, this);
  }
}

// Spinner

Spinner::Spinner(int side, QWidget* parent) : QWidget(parent) {
  setFixedSize(side, side);
  timer_.setInterval(80);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] {
    // One step is the distance between two spokes, so a turn takes 12 steps of 80 ms, just under a
    // second.
    angle_ = (angle_ + 30) % 360;
    update();
  });
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor ink = palette().color(QPalette::WindowText);
  QPointF centre = QRectF(rect()).center();
  double outer = width() / 2.0 - 1;
  double inner = outer * 0.45;
  // Twelve spokes, fading behind the leading one.
  for (int spoke = 0; spoke < 12; ++spoke) {
    QColor shade = ink;
    // Spoke 1 is the strongest at about 0.79, and each one behind it is fainter, down to 0.21 for
    // spoke 11. The modulo gives spoke 0, just ahead of the strongest, the minimum of 0.15, which
    // closes the tail.
    shade.setAlphaF(static_cast<float>(0.15 + 0.7 * ((12 - spoke) % 12) / 12.0));
    painter.setPen(QPen(shade, std::max(1.5, width() / 10.0), Qt::SolidLine, Qt::RoundCap));
    double radians = qDegreesToRadians(double(angle_ - spoke * 30));
    // Zero degrees points up and angles grow clockwise, since y runs downwards: 90 gives (1, 0),
    // to the right.
    QPointF direction(std::sin(radians), -std::cos(radians));
    painter.drawLine(centre + direction * inner, centre + direction * outer);
  }
}

void Spinner::showEvent(QShowEvent* event) {
  timer_.start();
  QWidget::showEvent(event);
}

void Spinner::hideEvent(QHideEvent* event) {
  // No timer wakes the application for a hidden spinner; the angle is kept, so it resumes where it
  // stopped.
  timer_.stop();
  QWidget::hideEvent(event);
}

}  // namespace tarnwick
