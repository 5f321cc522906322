#include "App/Updates/UpdateBanner.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "App/Widgets/BuildingBlockWidgets.h"
#include "App/Widgets/Symbols.h"
#include "Shared/Localization.h"

namespace tarnwick {

UpdateBanner::UpdateBanner(Updater& updater, std::function<void()> beforeCheck, QWidget* parent)
    : QWidget(parent), updater_(updater) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* row = new QWidget;
  auto* rowLayout = new QHBoxLayout(row);
  rowLayout->setContentsMargins(0, 0, 0, 0);
  rowLayout->setSpacing(8);
  auto* symbol = new QLabel;
  symbol->setPixmap(symbolPixmap("arrow.down.circle.fill", 20, palette().color(QPalette::Highlight),
                                 devicePixelRatioF()));
  rowLayout->addWidget(symbol);
  label_ = new QLabel;
  QFont font = label_->font();
  font.setWeight(QFont::Medium);
  label_->setFont(font);
  rowLayout->addWidget(label_);
  rowLayout->addStretch();

  button_ = new MenuRowButtonStyle::HoverRow(row);
  button_->setObjectName("UpdateBannerButton");
  auto* holder = new QWidget;
  auto* holderLayout = new QVBoxLayout(holder);
  holderLayout->setContentsMargins(6, 6, 6, 6);
  holderLayout->addWidget(button_);
  column->addWidget(holder);
  auto* divider = new QFrame;
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  column->addWidget(divider);

  QObject::connect(button_, &QAbstractButton::clicked, this,
                   [this, beforeCheck = std::move(beforeCheck)] {
                     if (beforeCheck) beforeCheck();
                     updater_.controller().checkForUpdates();
                   });
  token_ = updater_.subscribe([this] { refresh(); });
  refresh();
}

UpdateBanner::~UpdateBanner() {
  updater_.unsubscribe(token_);
}

QString UpdateBanner::text() const {
  return label_->text();
}

void UpdateBanner::refresh() {
  const auto& version = updater_.available();
  setVisible(version.has_value());
  if (!version) return;
  label_->setText(QString::fromStdString(localized("Tarnwick %@ is available", *version)));
  button_->setAccessibleName(label_->text());
}

}  // namespace tarnwick
