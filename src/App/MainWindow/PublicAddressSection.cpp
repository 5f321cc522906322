/*
 * Builds the rows for the bucket addresses and ties them to their view models. Show and hide
 * events drive the models' appear() and disappear(), and the models' notifications lead back to
 * refresh(), which copies their state into the widgets. The section's refresh() also matches its
 * rows to the buckets found, reusing, adding or removing fields. Events that Qt calls spontaneous
 * come from the window system and are passed over, so minimizing the window neither commits a
 * field nor starts a search.
 */
#include "App/MainWindow/PublicAddressSection.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QShowEvent>

#include "App/MainWindow/MainWindowForm.h"
#include "App/Onboarding/OnboardingControls.h"
#include "App/Widgets/BuildingBlockWidgets.h"
#include "Shared/Localization.h"

namespace tarnwick {

// PublicAddressField

PublicAddressField::PublicAddressField(AppModel& model, Connection connection, std::string bucket,
                                       QWidget* parent)
    : QWidget(parent), viewModel_(model, std::move(connection), std::move(bucket)) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(0, 2, 0, 2);
  layout->setSpacing(12);
  auto* caption = new QLabel(qtext(viewModel_.bucket()));
  layout->addWidget(caption);
  field_ = new QLineEdit;
  field_->setObjectName("PublicAddressField");
  field_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  field_->setAccessibleName(qtext(viewModel_.bucket()));
  field_->setMinimumWidth(220);
  caption->setBuddy(field_);
  layout->addWidget(field_, 1);
  // Every change of the text counts, typed or not (paste, input method, assistive tools); the
  // view's own changes below do not come back.
  connect(field_, &QLineEdit::textChanged, this,
          [this](const QString& text) { viewModel_.setText(text.toStdString()); });
  connect(field_, &QLineEdit::returnPressed, this, [this] { viewModel_.commit(); });
  // Subscribed after field_ exists, because refresh() writes to it.
  token_ = viewModel_.subscribe([this] { refresh(); });
  refresh();
}

PublicAddressField::~PublicAddressField() {
  viewModel_.unsubscribe(token_);
}

void PublicAddressField::refresh() {
  auto text = qtext(viewModel_.text());
  // QLineEdit::setText() moves the cursor to the end and clears the selection and undo history, so
  // equal text is not set again while someone types.
  if (field_->text() != text) {
    QSignalBlocker quiet(field_);
    field_->setText(text);
  }
  field_->setPlaceholderText(qtext(viewModel_.placeholder()));
}

void PublicAddressField::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!event->spontaneous()) viewModel_.appear();
}

void PublicAddressField::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (!event->spontaneous()) viewModel_.disappear();
}

// PublicAddressSection

PublicAddressSection::PublicAddressSection(AppModel& model, Connection connection, QWidget* parent)
    : QWidget(parent), model_(model), viewModel_(model, std::move(connection)) {
  setObjectName("PublicAddressSection");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  section_ = new FormSection(qtext(localized("Public address")));
  layout->addWidget(section_);
  spinner_ = new ActivitySpinner(14);
  auto* spinnerRow = new QWidget;
  auto* spinnerLayout = new QHBoxLayout(spinnerRow);
  spinnerLayout->setContentsMargins(0, 4, 0, 4);
  spinnerLayout->addWidget(spinner_, 0, Qt::AlignLeft);
  section_->addRow(spinnerRow);
  noBuckets_ = styledLabel(qtext(localized("No buckets found.")), TextStyle::body, true);
  section_->addRow(noBuckets_);
  section_->setFooter(qtext(viewModel_.footer()));
  token_ = viewModel_.subscribe([this] { refresh(); });
  refresh();
}

PublicAddressSection::~PublicAddressSection() {
  viewModel_.unsubscribe(token_);
}

void PublicAddressSection::setConnection(Connection connection) {
  // The loop copies the connection into the fields, so the move into the section's model has to
  // come after it.
  for (auto& [bucket, field] : fields_) field->viewModel().setConnection(connection);
  viewModel_.setConnection(std::move(connection));
}

std::vector<PublicAddressField*> PublicAddressSection::fields() const {
  std::vector<PublicAddressField*> list;
  // The map sorts by name, so the order comes from order_; at() relies on refresh() keeping the
  // same buckets in both.
  for (const auto& bucket : order_) list.push_back(fields_.at(bucket));
  return list;
}

void PublicAddressSection::refresh() {
  const auto& buckets = viewModel_.buckets();
  // Hides the whole row around the spinner, so that its margins take no space either.
  spinner_->parentWidget()->setVisible(!buckets);
  noBuckets_->setVisible(viewModel_.showsNoBuckets());
  std::vector<std::string> wanted = buckets ? *buckets : std::vector<std::string>{};
  if (wanted == order_) return;

  // Fields are known by their bucket: one that stays keeps what is being typed in it.
  std::map<std::string, PublicAddressField*> kept;
  // With rows for b and c and the buckets a and b wanted, a is made anew, b moves over to `kept`,
  // and c is left in fields_ for removal.
  for (const auto& bucket : wanted) {
    // A repeated name would otherwise build a second widget, since its first one has already left
    // fields_.
    if (kept.contains(bucket)) continue;
    auto found = fields_.find(bucket);
    if (found != fields_.end()) {
      kept.emplace(bucket, found->second);
      fields_.erase(found);
    } else {
      kept.emplace(bucket, new PublicAddressField(model_, viewModel_.connection(), bucket));
    }
  }
  for (auto& [bucket, gone] : fields_) {
    gone->hide();  // leaving the screen commits
    // Deletion waits for the event loop, so a field is not destroyed in the middle of one of its
    // own handlers.
    gone->deleteLater();
  }
  fields_ = std::move(kept);
  order_.clear();
  for (const auto& bucket : wanted) {
    if (std::find(order_.begin(), order_.end(), bucket) != order_.end()) continue;
    order_.push_back(bucket);
    section_->addRow(fields_.at(bucket));  // appended in list order
  }
  // Called last, when fields() already returns the new list.
  if (fieldsChanged) fieldsChanged();
}

void PublicAddressSection::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!event->spontaneous()) viewModel_.appear();
}

void PublicAddressSection::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (!event->spontaneous()) viewModel_.disappear();
}

}  // namespace tarnwick
