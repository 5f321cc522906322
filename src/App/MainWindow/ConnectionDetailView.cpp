#include "App/MainWindow/ConnectionDetailView.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "App/MainWindow/MainWindowForm.h"
#include "App/MainWindow/PublicAddressSection.h"
#include "App/Onboarding/OnboardingControls.h"
#include "App/Widgets/BuildingBlockWidgets.h"
#include "App/Widgets/ScreenStyle.h"
#include "App/Widgets/Symbols.h"
#include "Shared/Localization.h"

namespace tarnwick {

namespace {

QWidget* trailing(QWidget* content) {
  auto* holder = new QWidget;
  auto* layout = new QHBoxLayout(holder);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addStretch(1);
  layout->addWidget(content);
  return holder;
}

// The large control size of the pane's buttons.
void makeLarge(QPushButton* button) {
  button->setMinimumHeight(button->sizeHint().height() + 6);
}

enum StoragePage { spinnerPage, notReportedPage, usedPage, usedOfTotalPage };

}  // namespace

ConnectionDetailView::ConnectionDetailView(AppModel& model, Connection connection,
                                           WindowActions actions, QWidget* parent)
    : QWidget(parent), viewModel_(model, std::move(connection), std::move(actions)) {
  setObjectName("ConnectionDetail");
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* form = new QWidget;
  form->setObjectName("ConnectionDetailForm");
  form->setBackgroundRole(QPalette::Window);
  outer->addWidget(makePageScroll(form));
  auto* column = new QVBoxLayout(form);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(18);

  // Header: icon, name and state, then the buttons.
  auto* header = new FormSection;
  // The buttons go below the name where the pane is too narrow for both on one line.
  auto* headerRow = new ReflowRow(14);
  headerRow->setContentsMargins(0, 4, 0, 4);
  auto* headerLayout = headerRow->leading();
  iconHolder_ = new QWidget;
  iconHolder_->setFixedSize(52, 52);
  new QVBoxLayout(iconHolder_);
  iconHolder_->layout()->setContentsMargins(0, 0, 0, 0);
  headerLayout->addWidget(iconHolder_);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(4);
  nameField_ = new QLineEdit;
  nameField_->setObjectName("NameField");
  nameField_->setFrame(false);
  nameField_->setAccessibleName(qtext(localized("Name")));
  nameField_->setPlaceholderText(qtext(localized("Name")));
  nameField_->setFont(textFont(TextStyle::title2, nameField_->font(), true));
  // Room for the primary button in every language ("Ouvrir dans le gestionnaire de fichiers").
  nameField_->setMinimumWidth(120);
  titles->addWidget(nameField_);
  auto* statusRow = new QHBoxLayout;
  statusRow->setSpacing(5);
  dot_ = new StatusDot(viewModel_.state());
  statusRow->addWidget(dot_, 0, Qt::AlignVCenter);
  status_ = styledLabel({}, TextStyle::callout, true);
  status_->setObjectName("Status");
  // A long status (a server's error) wraps, so the pane never grows wider than its window.
  status_->setWordWrap(true);
  statusRow->addWidget(status_, 1);
  titles->addLayout(statusRow);
  headerLayout->addLayout(titles, 1);
  disconnect_ = new QPushButton(qtext(localized("Disconnect")));
  disconnect_->setObjectName("Disconnect");
  disconnect_->setToolTip(qtext(ConnectionDetailModel::disconnectHelp()));
  makeLarge(disconnect_);
  headerRow->trailing()->addWidget(disconnect_);
  primary_ = new AccentButton({});
  primary_->setObjectName("PrimaryButton");
  makeLarge(primary_);
  headerRow->trailing()->addWidget(primary_);
  header->addRow(headerRow);
  column->addWidget(header);

  // Every change of the text counts, typed or not (paste, input method, assistive tools); the
  // pane's own changes do not come back.
  connect(nameField_, &QLineEdit::textChanged, this,
          [this](const QString& text) { viewModel_.setName(text.toStdString()); });
  // Only Return renames: leaving the field keeps the typed text and changes nothing.
  connect(nameField_, &QLineEdit::returnPressed, this, [this] { viewModel_.submitName(); });
  connect(disconnect_, &QPushButton::clicked, this, [this] { viewModel_.disconnect(); });
  connect(primary_, &QPushButton::clicked, this, [this] { viewModel_.performPrimary(); });

  // Notice.
  auto* notice = new FormSection;
  noticeSection_ = notice;
  auto* noticeRow = new QWidget;
  auto* noticeLayout = new QHBoxLayout(noticeRow);
  noticeLayout->setContentsMargins(0, 4, 0, 4);
  noticeLayout->setSpacing(10);
  noticeIcon_ = new QLabel;
  noticeLayout->addWidget(noticeIcon_, 0, Qt::AlignTop);
  auto* noticeTexts = new QVBoxLayout;
  noticeTexts->setSpacing(6);
  noticeTitle_ = new QLabel;
  noticeTitle_->setObjectName("NoticeTitle");
  noticeTitle_->setWordWrap(true);
  noticeTitle_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  noticeTexts->addWidget(noticeTitle_);
  noticeText_ = styledLabel({}, TextStyle::body, true);
  noticeText_->setWordWrap(true);
  noticeTexts->addWidget(noticeText_);
  noticeButton_ = new QPushButton;
  noticeButton_->setObjectName("NoticeButton");
  noticeTexts->addWidget(noticeButton_, 0, Qt::AlignLeft);
  noticeLayout->addLayout(noticeTexts, 1);
  notice->addRow(noticeRow);
  column->addWidget(notice);
  connect(noticeButton_, &QPushButton::clicked, this, [this] { viewModel_.performNoticeButton(); });

  // Details.
  auto* details = new FormSection(qtext(localized("Details")));
  service_ = new QLabel;
  folder_ = new QLabel;
  folder_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  added_ = new QLabel;
  storage_ = new QStackedWidget;
  storage_->setObjectName("Storage");
  storage_->addWidget(trailing(new ActivitySpinner(14)));
  notReported_ = styledLabel({}, TextStyle::body, true);
  notReported_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  storage_->addWidget(notReported_);
  usedText_ = new QLabel;
  usedText_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  storage_->addWidget(usedText_);
  auto* usedOfTotal = new QWidget;
  auto* usedOfTotalLayout = new QVBoxLayout(usedOfTotal);
  usedOfTotalLayout->setContentsMargins(0, 0, 0, 0);
  usedOfTotalLayout->setSpacing(4);
  storageText_ = new QLabel;
  usedOfTotalLayout->addWidget(storageText_, 0, Qt::AlignRight);
  storageBar_ = new QProgressBar;
  storageBar_->setTextVisible(false);
  storageBar_->setFixedSize(160, 6);
  storageBar_->setRange(0, 1000);
  usedOfTotalLayout->addWidget(storageBar_, 0, Qt::AlignRight);
  storage_->addWidget(usedOfTotal);
  for (auto [title, value] :
       std::vector<std::pair<std::string, QWidget*>>{{"Service", service_},
                                                     {"Folder or bucket", folder_},
                                                     {"Storage", storage_},
                                                     {"Added", added_}}) {
    auto* row = FormSection::labelledRow(qtext(localized(title)), value);
    row->setObjectName(qtext(title));
    details->addRow(row);
  }
  column->addWidget(details);

  // Public addresses of the buckets.
  if (viewModel_.showsPublicAddresses()) {
    publicAddresses_ = new PublicAddressSection(model, viewModel_.connection());
    publicAddresses_->fieldsChanged = [this] { orderTabs(); };
    column->addWidget(publicAddresses_);
  }

  // Refresh and removal.
  auto* actionsSection = new FormSection;
  auto* actionsRow = new ReflowRow(6);
  actionsRow->setContentsMargins(0, 2, 0, 2);
  refresh_ = new QPushButton(qtext(localized("Refresh from Server")));
  refresh_->setObjectName("RefreshFromServer");
  refresh_->setToolTip(qtext(ConnectionDetailModel::refreshHelp()));
  actionsRow->leading()->addWidget(refresh_);
  actionsRow->leading()->addStretch(1);
  remove_ = new QPushButton(qtext(localized("Remove Connection…")));
  remove_->setObjectName("RemoveConnection");
  actionsRow->trailing()->addWidget(remove_);
  actionsSection->addRow(actionsRow);
  actionsSection->setFooter(qtext(ConnectionDetailModel::removeFooter()));
  column->addWidget(actionsSection);
  column->addStretch(1);
  connect(refresh_, &QPushButton::clicked, this, [this] { viewModel_.refreshFromServer(); });
  connect(remove_, &QPushButton::clicked, this, [this] { viewModel_.askToRemove(); });

  token_ = viewModel_.subscribe([this] { refresh(); });
  refresh();
  orderTabs();
}

ConnectionDetailView::~ConnectionDetailView() {
  viewModel_.unsubscribe(token_);
  if (question_) delete question_.data();
}

void ConnectionDetailView::setConnection(Connection connection) {
  if (publicAddresses_) publicAddresses_->setConnection(connection);
  viewModel_.setConnection(std::move(connection));
}

QString ConnectionDetailView::detailText(const QString& title) const {
  if (title == "Service") return service_->text();
  if (title == "Folder or bucket") return folder_->text();
  if (title == "Added") return added_->text();
  if (title == "Storage") return storageText();
  return {};
}

QString ConnectionDetailView::storageText() const {
  switch (storage_->currentIndex()) {
    case notReportedPage: return notReported_->text();
    case usedPage: return usedText_->text();
    case usedOfTotalPage: return storageText_->text();
    default: return {};
  }
}

void ConnectionDetailView::refreshIcons() {
  // Red as far as it reads on the button's face as the style paints it (at rest, under the
  // pointer, pressed), which need be none of the palette's own colours.
  if (remove_) {
    QPalette destructive;
    destructive.setColor(QPalette::ButtonText,
                         readableOnButton(color(NamedColor::red, palette()), *remove_, palette()));
    remove_->setPalette(destructive);
  }
  auto preset = viewModel_.preset();
  std::string presetID = preset ? preset->id : "";
  if (!icon_ || presetID != presetID_ || preset.has_value() != hadPreset_) {
    delete icon_;
    icon_ = new ConnectionIcon(preset, 52);
    iconHolder_->layout()->addWidget(icon_);
    presetID_ = presetID;
    hadPreset_ = preset.has_value();
  }
  auto button = viewModel_.primaryButton();
  primary_->setIcon(
      button.symbol.empty()
          ? QIcon()
          : symbolIcon(button.symbol, palette().color(QPalette::HighlightedText), 16));
  if (auto shown = viewModel_.notice()) {
    noticeIcon_->setPixmap(
        symbolPixmap(shown->symbol, 20, color(shown->tint, palette()), devicePixelRatioF()));
  }
}

void ConnectionDetailView::refresh() {
  const auto& connection = viewModel_.connection();
  auto state = viewModel_.state();
  if (!nameField_->hasFocus() && nameField_->text().toStdString() != viewModel_.name()) {
    QSignalBlocker quiet(nameField_);
    nameField_->setText(qtext(viewModel_.name()));
  }
  dot_->setState(state);
  status_->setText(qtext(viewModel_.statusText()));
  disconnect_->setVisible(viewModel_.showsDisconnect());

  auto button = viewModel_.primaryButton();
  primary_->setText(qtext(button.title));
  primary_->setToolTip(qtext(button.help));

  auto shown = viewModel_.notice();
  noticeSection_->setVisible(shown.has_value());
  if (shown) {
    bool problem = shown->kind == ConnectionDetailModel::NoticeKind::problem;
    noticeTitle_->setText(qtext(shown->title));
    noticeTitle_->setFont(textFont(problem ? TextStyle::body : TextStyle::headline, font()));
    // A problem reads in red; the other notices in the palette's own text colour.
    QPalette titlePalette;
    if (problem)
      titlePalette.setColor(QPalette::WindowText,
                            readableOnAll(color(NamedColor::red, palette()),
                                          {palette().color(QPalette::Window),
                                           palette().color(QPalette::AlternateBase)}));
    noticeTitle_->setPalette(titlePalette);
    noticeText_->setText(qtext(shown->text));
    noticeText_->setVisible(!shown->text.empty());
    noticeButton_->setText(qtext(shown->button));
    noticeButton_->setVisible(!shown->button.empty());
  }

  service_->setText(qtext(viewModel_.serviceText()));
  folder_->setText(qtext(viewModel_.folderText()));
  added_->setText(qtext(viewModel_.addedText()));
  auto storage = viewModel_.storage();
  switch (storage.kind) {
    case ConnectionDetailModel::Storage::Kind::loading:
      storage_->setCurrentIndex(spinnerPage);
      break;
    case ConnectionDetailModel::Storage::Kind::notReported:
      notReported_->setText(qtext(storage.text));
      storage_->setCurrentIndex(notReportedPage);
      break;
    case ConnectionDetailModel::Storage::Kind::used:
      usedText_->setText(qtext(storage.text));
      storage_->setCurrentIndex(usedPage);
      break;
    case ConnectionDetailModel::Storage::Kind::usedOfTotal:
      storageText_->setText(qtext(storage.text));
      storageBar_->setValue(
          static_cast<int>(std::clamp(storage.used / storage.total, 0.0, 1.0) * 1000));
      storage_->setCurrentIndex(usedOfTotalPage);
      break;
  }
  refreshIcons();

  // The window's title is the connection's name while its pane shows.
  if (isVisible() && window() != this) window()->setWindowTitle(qtext(connection.displayName));

  if (viewModel_.confirmingRemove() && !question_) showRemovalQuestion();
  if (!viewModel_.confirmingRemove() && question_) question_->close();
}

void ConnectionDetailView::showRemovalQuestion() {
  auto* box = new QMessageBox(this);
  box->setObjectName("RemoveQuestion");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setIcon(QMessageBox::Warning);
  // The title bar holds the short title; the connection's name, however long, is in the text.
  box->setWindowTitle(qtext(localized("Remove Connection")));
  box->setText(breakableAnywhere(qtext(viewModel_.removeTitle())));
  box->setInformativeText(qtext(ConnectionDetailModel::removeMessage()));
  auto* remove = box->addButton(qtext(localized("Remove")), QMessageBox::DestructiveRole);
  remove->setObjectName("Remove");
  auto* cancel = box->addButton(QMessageBox::Cancel);
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  box->setWindowModality(Qt::WindowModal);
  question_ = box;
  connect(box, &QMessageBox::finished, this, [this, box, remove] {
    if (box->clickedButton() == remove)
      viewModel_.confirmRemove();
    else
      viewModel_.cancelRemove();
  });
  box->open();
}

void ConnectionDetailView::orderTabs() {
  std::vector<QWidget*> chain{nameField_, disconnect_, primary_, noticeButton_};
  if (publicAddresses_)
    for (auto* field : publicAddresses_->fields()) chain.push_back(field->field());
  chain.push_back(refresh_);
  chain.push_back(remove_);
  for (std::size_t index = 1; index < chain.size(); ++index)
    QWidget::setTabOrder(chain[index - 1], chain[index]);
}

void ConnectionDetailView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (event->spontaneous() || onScreen_) return;
  onScreen_ = true;
  viewModel_.appear();
  QSignalBlocker quiet(nameField_);
  nameField_->setText(qtext(viewModel_.name()));
  if (window() != this) window()->setWindowTitle(qtext(viewModel_.connection().displayName));
}

void ConnectionDetailView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (event->spontaneous() || !onScreen_) return;
  onScreen_ = false;
  viewModel_.disappear();
}

void ConnectionDetailView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The red texts are worked out for the palette's grounds.
  if (event->type() == QEvent::PaletteChange) refresh();
}

}  // namespace tarnwick
