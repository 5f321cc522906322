#include "App/Onboarding/OnboardingControls.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStyleOption>

namespace tarnwick {

QFont textFont(TextStyle style, const QFont& base, bool semibold) {
  QFont font = styledFont(style, base);
  if (semibold) font.setWeight(QFont::DemiBold);
  return font;
}

QLabel* styledLabel(const QString& text, TextStyle style, bool secondary, bool semibold) {
  auto* label = new QLabel(text);
  label->setFont(textFont(style, label->font(), semibold));
  if (secondary) useSecondaryText(label);
  return label;
}

QLayout* centredColumn(QWidget* widget, int width) {
  widget->setFixedWidth(width);
  auto* row = new QHBoxLayout;
  row->setContentsMargins(0, 0, 0, 0);
  row->addStretch(1);
  row->addWidget(widget);
  row->addStretch(1);
  return row;
}

// AccentButton

AccentButton::AccentButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
}

QSize AccentButton::sizeHint() const {
  return QPushButton::sizeHint() + QSize(24, 10);
}

void AccentButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The palette of the moment, so a change of look repaints it in the new accent; deepened
  // where the desktop's accent is too light for the label to read on it, hovered or not.
  QColor ink = palette().color(QPalette::HighlightedText);
  QColor fill = accentFill(palette());
  if (isDown())
    fill = fill.darker(115);
  else if (underMouse())
    fill = readableOn(fill.lighter(108), ink);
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
    painter.drawRoundedRect(frame.adjusted(-0.5, -0.5, 0.5, 0.5), 6.5, 6.5);
  }
  if (!isEnabled()) ink.setAlphaF(0.7f);
  painter.setPen(ink);
  QRect content = rect().adjusted(12, 0, -12, 0);
  QString label = text();
  if (!icon().isNull()) {
    int side = iconSize().height();
    int textWidth = fontMetrics().horizontalAdvance(label);
    int total = side + 6 + textWidth;
    int x = content.center().x() - total / 2 + 1;
    icon().paint(&painter, QRect(x, rect().center().y() - side / 2 + 1, side, side));
    painter.drawText(QRect(x + side + 6, content.top(), textWidth + 2, content.height()),
                     Qt::AlignVCenter | Qt::AlignLeft | Qt::TextShowMnemonic, label);
    return;
  }
  painter.drawText(content, Qt::AlignCenter | Qt::TextShowMnemonic, label);
}

}  // namespace tarnwick
