#include "App/MainWindow/MainWindowForm.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include "App/Onboarding/OnboardingControls.h"

namespace tarnwick {

namespace {

// The rounded box, with a hairline between its rows.
class SectionBox : public QWidget {
 public:
  using QWidget::QWidget;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(frame, 8, 8);
    painter.fillPath(shape, palette().color(QPalette::AlternateBase));
    QColor line = palette().color(QPalette::WindowText);
    line.setAlphaF(0.12f);
    painter.setPen(QPen(line, 1));
    painter.drawPath(shape);
    auto* rows = layout();
    if (!rows) return;
    QWidget* previous = nullptr;
    for (int index = 0; index < rows->count(); ++index) {
      auto* row = rows->itemAt(index)->widget();
      if (!row || !row->isVisibleTo(this)) continue;
      if (previous) {
        double y = (previous->geometry().bottom() + row->geometry().top()) / 2.0 + 0.5;
        painter.drawLine(QPointF(12, y), QPointF(width() - 12, y));
      }
      previous = row;
    }
  }
};

}  // namespace

FormSection::FormSection(const QString& header, QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  if (!header.isEmpty()) {
    header_ = styledLabel(header, TextStyle::headline, false);
    header_->setContentsMargins(4, 0, 4, 0);
    column->addWidget(header_);
  }
  box_ = new SectionBox;
  rows_ = new QVBoxLayout(box_);
  rows_->setContentsMargins(12, 6, 12, 6);
  rows_->setSpacing(8);
  column->addWidget(box_);
  footer_ = styledLabel({}, TextStyle::callout, true);
  footer_->setWordWrap(true);
  footer_->setContentsMargins(4, 0, 4, 0);
  footer_->hide();
  column->addWidget(footer_);
}

void FormSection::addRow(QWidget* row) {
  rows_->addWidget(row);
}

void FormSection::setFooter(const QString& text) {
  footer_->setText(text);
  footer_->setVisible(!text.isEmpty());
}

QWidget* FormSection::labelledRow(const QString& title, QWidget* value) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 2, 0, 2);
  layout->setSpacing(12);
  auto* caption = new QLabel(title);
  layout->addWidget(caption, 0, Qt::AlignVCenter);
  layout->addStretch(1);
  layout->addWidget(value, 0, Qt::AlignVCenter | Qt::AlignRight);
  return row;
}

}  // namespace tarnwick
