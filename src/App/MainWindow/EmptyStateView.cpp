#include "App/MainWindow/EmptyStateView.h"

#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "App/MainWindow/MainWindowModel.h"
#include "App/Onboarding/OnboardingControls.h"
#include "App/Widgets/ScreenStyle.h"
#include "App/Widgets/Symbols.h"
#include "Shared/Localization.h"

namespace tarnwick {

EmptyStateView::EmptyStateView(MainWindowModel& viewModel, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel) {
  setObjectName("EmptyState");
  // Lower than its content (a small screen, a large scale), it scrolls rather than cuts off
  // its button.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* content = new QWidget;
  content->setBackgroundRole(QPalette::Window);
  outer->addWidget(makePageScroll(content));
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(40, 40, 40, 40);
  layout->setSpacing(14);
  layout->addStretch(1);
  auto* logo = new QLabel;
  logo->setPixmap(applicationIcon().pixmap(QSize(80, 80), devicePixelRatioF()));
  logo->setFixedSize(80, 80);
  layout->addWidget(logo, 0, Qt::AlignHCenter);
  title_ = styledLabel({}, TextStyle::title2, false, true);
  title_->setObjectName("EmptyTitle");
  title_->setAlignment(Qt::AlignCenter);
  layout->addWidget(title_);
  auto* description = styledLabel(QString::fromStdString(MainWindowModel::emptyDescription()),
                                  TextStyle::body, true);
  description->setAlignment(Qt::AlignCenter);
  description->setWordWrap(true);
  layout->addWidget(description);
  button_ = new AccentButton(QString::fromStdString(localized("Add Your First Connection")));
  button_->setObjectName("AddFirstConnection");
  button_->setMinimumHeight(button_->sizeHint().height() + 6);
  layout->addSpacing(6);
  layout->addWidget(button_, 0, Qt::AlignHCenter);
  layout->addStretch(1);
  connect(button_, &QPushButton::clicked, this, [this] { viewModel_.addConnection(); });
  refresh();
}

void EmptyStateView::refresh() {
  title_->setText(QString::fromStdString(viewModel_.emptyTitle()));
  button_->setVisible(viewModel_.emptyOffersFirstConnection());
}

}  // namespace tarnwick
