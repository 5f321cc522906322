#include "App/Settings/SettingsView.h"

#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "App/Widgets/BuildingBlockWidgets.h"
#include "App/Widgets/Scenes.h"
#include "App/Widgets/Symbols.h"
#include "Platform/CloudSync/FolderCloudDatabase.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Shared/Localization.h"

namespace tarnwick {

namespace {

// One group of the form: a box with rounded corners that holds rows.
class FormSection : public QWidget {
 public:
  FormSection() {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(6);
  }
  QVBoxLayout* rows() { return static_cast<QVBoxLayout*>(layout()); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color(NamedColor::primary, palette(), 0.1), 1));
    painter.setBrush(color(NamedColor::primary, palette(), 0.03));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  }
};

// A tab's page: sections one under another.
QVBoxLayout* pageLayout(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(20, 16, 20, 20);
  layout->setSpacing(12);
  return layout;
}

QVBoxLayout* section(QVBoxLayout* page, const QString& heading = {}) {
  if (!heading.isEmpty()) {
    auto* title = new QLabel(heading);
    useTextStyle(title, TextStyle::headline);
    page->addSpacing(2);
    page->addWidget(title);
    page->addSpacing(-6);
  }
  auto* box = new FormSection;
  page->addWidget(box);
  return box->rows();
}

// A help text under its control: caption size, secondary colour.
QLabel* caption(const QString& text) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  useTextStyle(label, TextStyle::caption);
  useSecondaryText(label);
  return label;
}

QFrame* divider() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Plain);
  line->setForegroundRole(QPalette::Mid);
  return line;
}

// A row with its title at the leading edge and `control` at the trailing edge.
QHBoxLayout* controlRow(QVBoxLayout* rows, const QString& title, QWidget* control) {
  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  auto* label = new QLabel(title);
  label->setBuddy(control);
  // A picker is read by its label; left alone, it would be read by the value it shows.
  if (control->accessibleName().isEmpty()) control->setAccessibleName(title);
  row->addWidget(label);
  row->addStretch();
  row->addWidget(control);
  rows->addLayout(row);
  return row;
}

SwitchButton* switchRow(QVBoxLayout* rows, const QString& title) {
  auto* toggle = new SwitchButton(title);
  controlRow(rows, title, toggle);
  return toggle;
}

// Shows the model's value on a switch. The switches follow their state, however it changes
// (a click, a key, a screen reader's toggle), so the model's own value must not count as a
// change, or a refused change would be written again as it springs back.
void showChecked(QAbstractButton* toggle, bool on) {
  QSignalBlocker quiet(toggle);
  toggle->setChecked(on);
}

// A row holding only a button, at the trailing edge.
void trailingButton(QVBoxLayout* rows, QWidget* button) {
  auto* row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(button);
  rows->addLayout(row);
}

QLabel* symbolLabel(const std::string& symbol, const QColor& tint) {
  auto* label = new QLabel;
  label->setPixmap(symbolPixmap(symbol, 14, tint, label->devicePixelRatioF()));
  return label;
}

// Keeps a QComboBox's item out of reach: the divider after "System Default".
void addDivider(QComboBox* box) {
  box->insertSeparator(box->count());
}

}  // namespace

// SwitchButton

SwitchButton::SwitchButton(const QString& name, QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setAccessibleName(name);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize SwitchButton::sizeHint() const {
  return QSize(38, 22);
}

void SwitchButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QRectF track = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
  double radius = track.height() / 2;
  QColor fill = isChecked() ? color(NamedColor::accent, palette())
                            : color(NamedColor::primary, palette(), 0.18);
  if (!isEnabled()) fill.setAlphaF(fill.alphaF() * 0.45f);
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawRoundedRect(track, radius, radius);
  double knob = track.height() - 4;
  double x = isChecked() ? track.right() - 2 - knob : track.left() + 2;
  painter.setBrush(isEnabled() ? QColor(Qt::white) : QColor(235, 235, 235));
  painter.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
  painter.drawEllipse(QRectF(x, track.top() + 2, knob, knob));
  if (hasFocus()) {
    painter.setPen(QPen(color(NamedColor::accent, palette(), 0.6), 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), radius + 1,
                            radius + 1);
  }
}

// General

GeneralSettingsView::GeneralSettingsView(std::unique_ptr<GeneralSettingsModel> model,
                                         QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
  auto* page = pageLayout(this);

  auto* languageRows = section(page);
  language_ = new LabelledComboBox;
  language_->setObjectName("Language");
  for (const auto& choice : GeneralSettingsModel::languageChoices()) {
    language_->addItem(qtext(choice.name), qtext(choice.code));
    if (choice.code.empty()) addDivider(language_);
  }
  controlRow(languageRows, qtext(localized("Language")), language_);
  QObject::connect(language_, &QComboBox::activated, this, [this](int index) {
    model_->chooseLanguage(language_->itemData(index).toString().toStdString());
  });
  restartRow_ = new QWidget;
  auto* restart = new QHBoxLayout(restartRow_);
  restart->setContentsMargins(0, 0, 0, 0);
  restart->addWidget(caption(qtext(localized("Restart Tarnwick to use this language."))), 1);
  auto* restartNow = new QPushButton(qtext(localized("Restart Now")));
  restartNow->setObjectName("RestartNow");
  restart->addWidget(restartNow);
  QObject::connect(restartNow, &QPushButton::clicked, this, [this] { model_->restart(); });
  languageRows->addWidget(restartRow_);

  auto* loginRows = section(page);
  login_ = switchRow(loginRows, qtext(localized("Open Tarnwick at login")));
  login_->setObjectName("OpenAtLogin");
  loginRows->addWidget(caption(
      qtext(localized("Tarnwick runs quietly in the tray. Your drives stay in the file manager "
                      "even when it isn't running, but opening it at login keeps sign-ins fresh "
                      "and status up to date."))));
  QObject::connect(login_, &QAbstractButton::toggled, this,
                   [this](bool checked) { model_->setLaunchAtLogin(checked); });

  auto* updateRows = section(page);
  automatic_ = switchRow(updateRows, qtext(localized("Check for updates automatically")));
  automatic_->setObjectName("CheckAutomatically");
  QObject::connect(automatic_, &QAbstractButton::toggled, this,
                   [this](bool checked) { model_->setChecksAutomatically(checked); });
  check_ = new QPushButton(qtext(localized("Check for Updates…")));
  check_->setObjectName("CheckForUpdates");
  trailingButton(updateRows, check_);
  QObject::connect(check_, &QPushButton::clicked, this, [this] { model_->checkForUpdates(); });
  page->addStretch();

  model_->subscribe([this] { update(); });
  update();
}

void GeneralSettingsView::update() {
  int index = language_->findData(qtext(model_->language()));
  language_->setCurrentIndex(index);
  restartRow_->setVisible(model_->showsRestart());
  showChecked(login_, model_->launchAtLogin());
  showChecked(automatic_, model_->checksAutomatically());
  check_->setEnabled(model_->canCheckForUpdates());
}

// Drives

DrivesSettingsView::DrivesSettingsView(std::unique_ptr<DrivesSettingsModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
  auto* page = pageLayout(this);

  auto* access = section(page, qtext(localized("Access")));
  auto* name = new QHBoxLayout;
  name->setSpacing(8);
  auto* logo = new QLabel;
  logo->setPixmap(applicationIcon().pixmap(24, 24));
  name->addWidget(logo);
  auto* title = new QLabel(qtext(localized("Tarnwick")));
  name->addWidget(title);
  name->addStretch();
  drives_ = new SwitchButton(qtext(localized("Tarnwick in the file manager")));
  drives_->setObjectName("DrivesSwitch");
  title->setBuddy(drives_);
  name->addWidget(drives_);
  access->addLayout(name);
  QObject::connect(drives_, &QAbstractButton::toggled, this,
                   [this](bool checked) { model_->setDrivesOn(checked); });
  auto* state = new QHBoxLayout;
  state->setSpacing(6);
  accessSymbol_ = new QLabel;
  state->addWidget(accessSymbol_);
  accessText_ = new QLabel;
  accessText_->setObjectName("AccessState");
  state->addWidget(accessText_);
  state->addStretch();
  showMeHow_ = new QPushButton(qtext(localized("Show Me How")));
  showMeHow_->setObjectName("ShowMeHow");
  state->addWidget(showMeHow_);
  access->addLayout(state);
  QObject::connect(showMeHow_, &QPushButton::clicked, this, [this] { model_->showMeHow(); });

  auto* search = section(page);
  search_ = switchRow(search, qtext(localized("Find files with desktop search")));
  search_->setObjectName("DesktopSearch");
  search->addWidget(caption(qtext(
      localized("Tarnwick lists your drives in the background, a few folders at a time, so desktop "
                "search finds files in folders you haven't opened. It stops at 50,000 items per "
                "drive and checks again every 6 hours."))));
  QObject::connect(search_, &QAbstractButton::toggled, this,
                   [this](bool checked) { model_->setSearchWholeDrives(checked); });

  auto* s3 = section(page);
  s3_ = switchRow(s3, qtext(localized("Show Amazon S3 changes straight away")));
  s3_->setObjectName("InstantS3Changes");
  s3->addWidget(caption(qtext(localized(
      "Tarnwick adds an EventBridge rule and an SQS queue to your AWS account for each "
      "Amazon S3 drive, so changes made elsewhere appear within seconds. This needs "
      "permission to change bucket notifications, EventBridge and SQS. Without it, and on "
      "other S3 services, Tarnwick lists whole buckets regularly instead."))));
  QObject::connect(s3_, &QAbstractButton::toggled, this,
                   [this](bool checked) { model_->setInstantS3Changes(checked); });

  auto* check = section(page);
  refresh_ = new LabelledComboBox;
  refresh_->setObjectName("RefreshInterval");
  for (const auto& choice : DrivesSettingsModel::refreshChoices())
    refresh_->addItem(qtext(choice.title), choice.minutes);
  controlRow(check, qtext(localized("Check servers for changes")), refresh_);
  check->addWidget(caption(
      qtext(localized("Folders you've opened update by themselves within seconds while Tarnwick "
                      "is running. A regular check also updates the rest of the drive, at the cost "
                      "of some extra network traffic."))));
  QObject::connect(refresh_, &QComboBox::activated, this,
                   [this](int index) { model_->chooseRefresh(index); });

  auto* repair = section(page);
  auto* row = new QHBoxLayout;
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(new QLabel(qtext(localized("Repair File Manager Integration"))));
  texts->addWidget(
      caption(qtext(localized("Re-registers every drive with the file manager. Try this if a "
                              "drive is missing or stuck. Downloaded files are kept."))));
  row->addLayout(texts, 1);
  repair_ = new QPushButton;
  repair_->setObjectName("Repair");
  row->addWidget(repair_, 0, Qt::AlignVCenter);
  repair->addLayout(row);
  QObject::connect(repair_, &QPushButton::clicked, this, [this] { model_->repair(); });
  page->addStretch();

  model_->subscribe([this] { update(); });
  update();
}

void DrivesSettingsView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The status colours are made readable on the palette of the moment.
  if (event->type() == QEvent::PaletteChange) update();
}

void DrivesSettingsView::update() {
  auto access = model_->access();
  accessText_->setText(qtext(model_->accessText()));
  QColor tint;
  std::string symbol;
  switch (access) {
    case DrivesSettingsModel::Access::unknown: useSecondaryText(accessText_); break;
    case DrivesSettingsModel::Access::on:
      symbol = "checkmark.circle.fill";
      tint = color(NamedColor::green, palette());
      break;
    case DrivesSettingsModel::Access::off:
      symbol = "exclamationmark.triangle.fill";
      tint = color(NamedColor::orange, palette());
      break;
  }
  if (!symbol.empty()) {
    // The text in the status colour as far as it reads on the section's tinted ground and the
    // window's, with room for the shades of its drawn edges; the symbol keeps the colour.
    QColor window = palette().color(QPalette::Window);
    QColor section = color(NamedColor::primary, palette(), 0.03);
    double share = section.alphaF();
    QColor ground = QColor::fromRgbF(
        static_cast<float>(section.redF() * share + window.redF() * (1 - share)),
        static_cast<float>(section.greenF() * share + window.greenF() * (1 - share)),
        static_cast<float>(section.blueF() * share + window.blueF() * (1 - share)));
    QPalette look = accessText_->palette();
    constexpr double textRatio = 4.8;
    look.setColor(QPalette::WindowText, readableOnAll(tint, {window, ground}, textRatio));
    accessText_->setPalette(look);
    accessText_->setForegroundRole(QPalette::WindowText);
    accessSymbol_->setPixmap(symbolPixmap(symbol, 14, tint, devicePixelRatioF()));
  }
  accessSymbol_->setVisible(!symbol.empty());
  showMeHow_->setVisible(access == DrivesSettingsModel::Access::off);
  drives_->setVisible(access != DrivesSettingsModel::Access::unknown);
  showChecked(drives_, access == DrivesSettingsModel::Access::on);
  drives_->setEnabled(!model_->switching());
  showChecked(search_, model_->searchWholeDrives());
  showChecked(s3_, model_->instantS3Changes());
  refresh_->setCurrentIndex(model_->refreshIndex());
  repair_->setText(qtext(model_->repairTitle()));
  repair_->setEnabled(!model_->repairing());
}

// Sync

SyncSettingsView::SyncSettingsView(std::unique_ptr<SyncSettingsModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
  auto* page = pageLayout(this);

  auto* main = section(page);
  enabled_ = switchRow(main, qtext(localized("Sync connections through a Sync folder")));
  enabled_->setObjectName("SyncEnabled");
  main->addWidget(caption(
      qtext(localized("Keeps your connections the same on every computer that uses your Sync "
                      "folder. Passwords and keys are stored there encrypted with your "
                      "passphrase."))));
  QObject::connect(enabled_, &QAbstractButton::toggled, this,
                   [this](bool checked) { model_->setEnabled(checked); });

  auto* folder = section(page);
  choose_ = new QPushButton(qtext(localized("Choose…")));
  choose_->setObjectName("ChooseFolder");
  choose_->setAccessibleName(qtext(localized("Choose Sync Folder…")));
  auto* folderRow = new QHBoxLayout;
  folderRow->setSpacing(8);
  folderRow->addWidget(new QLabel(qtext(localized("Sync folder"))));
  folder_ = new QLabel;
  folder_->setObjectName("FolderPath");
  folder_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  folder_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  folder_->setMinimumWidth(120);
  folder_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  folderRow->addWidget(folder_, 1);
  folderRow->addWidget(choose_);
  folder->addLayout(folderRow);
  QObject::connect(choose_, &QPushButton::clicked, this, [this] {
    auto* dialog = new QFileDialog(window(), qtext(localized("Choose a Sync Folder")));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    QObject::connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& chosen) {
      model_->chooseFolder(chosen.toStdString());
      passphrase_->setFocus();
    });
    dialog->open();
  });

  passphraseBox_ = new QWidget;
  auto* box = new QVBoxLayout(passphraseBox_);
  box->setContentsMargins(0, 4, 0, 0);
  box->setSpacing(6);
  box->addWidget(divider());
  passphraseHelp_ = caption({});
  box->addWidget(passphraseHelp_);
  auto field = [&](const QString& title, QLabel** labelOut) {
    auto* edit = new QLineEdit;
    edit->setEchoMode(QLineEdit::Password);
    edit->setMinimumWidth(240);
    auto* row = new QHBoxLayout;
    auto* label = new QLabel(title);
    label->setBuddy(edit);
    edit->setAccessibleName(title);
    row->addWidget(label);
    row->addStretch();
    row->addWidget(edit);
    box->addLayout(row);
    if (labelOut) *labelOut = label;
    QObject::connect(edit, &QLineEdit::textChanged, this, [this] { update(); });
    QObject::connect(edit, &QLineEdit::returnPressed, this, [this] { useFolder_->click(); });
    return edit;
  };
  passphrase_ = field(qtext(localized("Passphrase")), nullptr);
  passphrase_->setObjectName("Passphrase");
  confirmation_ = field(qtext(localized("Passphrase again")), &confirmationLabel_);
  confirmation_->setObjectName("PassphraseAgain");
  folderError_ = new QLabel;
  folderError_->setObjectName("FolderError");
  folderError_->setWordWrap(true);
  {
    QPalette look = folderError_->palette();
    look.setColor(QPalette::WindowText, color(NamedColor::orange, look));
    folderError_->setPalette(look);
  }
  box->addWidget(folderError_);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  settingUp_ = new ActivitySpinner(14);
  buttons->addWidget(settingUp_);
  cancelFolder_ = new QPushButton(qtext(localized("Cancel")));
  cancelFolder_->setObjectName("CancelFolder");
  buttons->addWidget(cancelFolder_);
  useFolder_ = new QPushButton(qtext(localized("Use This Folder")));
  useFolder_->setObjectName("UseFolder");
  buttons->addWidget(useFolder_);
  box->addLayout(buttons);
  folder->addWidget(passphraseBox_);
  QObject::connect(cancelFolder_, &QPushButton::clicked, this, [this] {
    clearPassphrases();
    model_->cancelFolder();
  });
  QObject::connect(useFolder_, &QPushButton::clicked, this, [this] {
    auto passphrase = passphrase_->text().toStdString();
    auto confirmation = confirmation_->text().toStdString();
    if (!model_->canUseFolder(passphrase, confirmation)) return;
    clearPassphrases();
    model_->useFolder(passphrase, confirmation);
    // Overwrite the copies this function made before they are freed.
    std::fill(passphrase.begin(), passphrase.end(), '\0');
    std::fill(confirmation.begin(), confirmation.end(), '\0');
  });

  status_ = new FormSection;
  auto* status = static_cast<FormSection*>(status_)->rows();
  page->addWidget(status_);
  auto* last = new QHBoxLayout;
  last->addWidget(new QLabel(qtext(localized("Last synced"))));
  last->addStretch();
  syncing_ = new ActivitySpinner(14);
  last->addWidget(syncing_);
  lastSynced_ = new QLabel;
  lastSynced_->setObjectName("LastSynced");
  useSecondaryText(lastSynced_);
  last->addWidget(lastSynced_);
  status->addLayout(last);
  failureRow_ = new QWidget;
  auto* failure = new QHBoxLayout(failureRow_);
  failure->setContentsMargins(0, 0, 0, 0);
  failure->setSpacing(6);
  const QColor orange = color(NamedColor::orange, palette());
  failure->addWidget(symbolLabel("exclamationmark.triangle.fill", orange), 0, Qt::AlignTop);
  failure_ = new QLabel;
  failure_->setObjectName("SyncFailure");
  failure_->setWordWrap(true);
  {
    QPalette look = failure_->palette();
    look.setColor(QPalette::WindowText, orange);
    failure_->setPalette(look);
  }
  failure->addWidget(failure_, 1);
  status->addWidget(failureRow_);
  skipped_ = caption({});
  skipped_->setObjectName("Skipped");
  status->addWidget(skipped_);
  syncNow_ = new QPushButton(qtext(localized("Sync Now")));
  syncNow_->setObjectName("SyncNow");
  trailingButton(status, syncNow_);
  QObject::connect(syncNow_, &QPushButton::clicked, this, [this] { model_->syncNow(); });

  heldBack_ = new FormSection;
  heldBack_->setObjectName("HeldBack");
  auto* held = static_cast<FormSection*>(heldBack_)->rows();
  auto* heldTitle = new QLabel(qtext(localized("Missing from the Sync folder")));
  useTextStyle(heldTitle, TextStyle::headline);
  held->addWidget(heldTitle);
  held->addWidget(
      caption(qtext(localized("Another computer, or an old copy of the Sync folder, no longer has "
                              "these connections. Remove them here too, or keep them and put them "
                              "back in the folder."))));
  heldRows_ = new QWidget;
  auto* rows = new QVBoxLayout(heldRows_);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(4);
  held->addWidget(heldRows_);
  page->insertWidget(page->indexOf(status_), heldBack_);
  page->addStretch();

  model_->subscribe([this] { update(); });
  update();
}

void SyncSettingsView::hideEvent(QHideEvent*) {
  clearPassphrases();
}

void SyncSettingsView::clearPassphrases() {
  passphrase_->clear();
  confirmation_->clear();
}

void SyncSettingsView::update() {
  showChecked(enabled_, model_->enabled());
  auto folder = model_->folder();
  folder_->setText(folder ? qtext(folder->string()) : qtext(localized("None chosen")));
  folder_->setToolTip(folder ? qtext(folder->string()) : QString());
  auto& pending = model_->pendingFolder();
  bool busy = model_->settingUp();
  passphraseBox_->setVisible(pending.has_value());
  choose_->setEnabled(!busy);
  if (pending) {
    passphraseHelp_->setText(
        model_->pendingIsNew()
            ? qtext(localized("%1$@ is new to Tarnwick. Choose a passphrase of at least %2$@ "
                              "characters; your other computers join with the same one.",
                              pending->string(),
                              platform::FolderCloudDatabase::shortestPassphrase))
            : qtext(localized("Another computer set up %@. Enter the passphrase chosen there.",
                              pending->string())));
  }
  confirmationLabel_->setVisible(model_->pendingIsNew());
  confirmation_->setVisible(model_->pendingIsNew());
  auto& error = model_->folderError();
  folderError_->setVisible(error.has_value());
  if (error) folderError_->setText(qtext(*error));
  settingUp_->setVisible(busy);
  passphrase_->setEnabled(!busy);
  confirmation_->setEnabled(!busy);
  cancelFolder_->setEnabled(!busy);
  useFolder_->setEnabled(
      model_->canUseFolder(passphrase_->text().toStdString(), confirmation_->text().toStdString()));
  useFolder_->setDefault(pending.has_value());

  bool on = model_->enabled();
  status_->setVisible(on);
  bool syncing = model_->syncing();
  syncing_->setVisible(syncing);
  lastSynced_->setVisible(!syncing);
  lastSynced_->setText(qtext(model_->lastSyncedText()));
  auto failure = model_->failure();
  failureRow_->setVisible(failure.has_value());
  if (failure) failure_->setText(qtext(*failure));
  auto skipped = model_->skippedText();
  skipped_->setVisible(skipped.has_value());
  if (skipped) skipped_->setText(qtext(*skipped));
  syncNow_->setEnabled(!syncing);

  // The connections held back, each with its two answers. The rows are laid out afresh only
  // when the list itself changes, so a pass running meanwhile never takes the focus away.
  auto held = model_->heldBack();
  heldBack_->setVisible(!held.empty());
  std::vector<std::pair<std::string, std::string>> listed;
  for (const auto& connection : held) listed.emplace_back(connection.id, connection.displayName);
  if (listed != heldListed_) {
    heldListed_ = listed;
    auto* rows = static_cast<QVBoxLayout*>(heldRows_->layout());
    while (auto* item = rows->takeAt(0)) {
      if (auto* widget = item->widget()) widget->deleteLater();
      delete item;
    }
    // Rows made now would come last in the focus chain; Tab takes them after the folder's
    // controls, as they read.
    QWidget* previous = useFolder_;
    for (const auto& [id, displayName] : listed) {
      auto* row = new QWidget;
      row->setObjectName(qtext("Held-" + id));
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(0, 0, 0, 0);
      auto* name = new QLabel(qtext(displayName));
      name->setTextFormat(Qt::PlainText);
      line->addWidget(name, 1);
      auto* remove = new QPushButton(qtext(localized("Remove")));
      remove->setObjectName("Remove");
      remove->setAccessibleName(qtext(localized("Remove %@", displayName)));
      auto* keep = new QPushButton(qtext(localized("Keep")));
      keep->setObjectName("Keep");
      keep->setAccessibleName(qtext(localized("Keep %@", displayName)));
      line->addWidget(remove);
      line->addWidget(keep);
      QObject::connect(remove, &QPushButton::clicked, this,
                       [this, id = id] { model_->removeHeldBack(id); });
      QObject::connect(keep, &QPushButton::clicked, this,
                       [this, id = id] { model_->keepHeldBack(id); });
      rows->addWidget(row);
      QWidget::setTabOrder(previous, remove);
      QWidget::setTabOrder(remove, keep);
      previous = keep;
    }
  }
  for (const auto& [id, displayName] : listed) {
    auto* row = heldRows_->findChild<QWidget*>(qtext("Held-" + id), Qt::FindDirectChildrenOnly);
    if (!row) continue;
    bool waiting = model_->answering(id);
    for (auto* button : row->findChildren<QPushButton*>()) button->setEnabled(!waiting);
  }
}

// Transfers

TransferSettingsView::TransferSettingsView(std::unique_ptr<TransferSettingsModel> model,
                                           QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
  auto* page = pageLayout(this);
  auto* rows = section(page);
  auto picker = [&](const char* title, const char* name, int value,
                    void (TransferSettingsModel::*choose)(int)) {
    auto* box = new LabelledComboBox;
    box->setObjectName(name);
    for (const auto& choice : TransferSettingsModel::bandwidthChoices())
      box->addItem(qtext(choice.label), choice.kibPerSecond);
    // A stored value that is none of the choices shows no choice until one is picked.
    box->setCurrentIndex(TransferSettingsModel::choiceIndex(value));
    controlRow(rows, qtext(localized(title)), box);
    QObject::connect(box, &QComboBox::activated, this,
                     [this, choose](int index) { ((*model_).*choose)(index); });
  };
  picker("Upload speed", "UploadSpeed", model_->upload(), &TransferSettingsModel::chooseUpload);
  picker("Download speed", "DownloadSpeed", model_->download(),
         &TransferSettingsModel::chooseDownload);
  rows->addWidget(caption(
      qtext(localized("Limit how much of your connection Tarnwick uses, e.g. on a slow office "
                      "line. Applies to transfers that start after the change."))));
  page->addStretch();
}

// Advanced

AdvancedSettingsView::AdvancedSettingsView(std::unique_ptr<AdvancedSettingsModel> model,
                                           QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
  auto* page = pageLayout(this);

  auto* privacy = section(page, qtext(localized("Privacy")));
  crash_ = switchRow(privacy, qtext(localized("Send crash reports")));
  crash_->setObjectName("CrashReports");
  privacy->addWidget(caption(
      qtext(localized("When Tarnwick crashes, it sends a technical report so we can fix the "
                      "problem. Reports never include your files or passwords."))));
  privacy->addSpacing(4);
  usage_ = switchRow(privacy, qtext(localized("Share usage statistics")));
  usage_->setObjectName("ShareUsage");
  privacy->addWidget(caption(
      qtext(localized("Tells us roughly where Tarnwick is used, such as the country and city, and "
                      "which version people run. It goes to Google Analytics and never includes "
                      "your files, file names, passwords or connection details."))));
  QObject::connect(crash_, &QAbstractButton::toggled, this,
                   [this](bool checked) { model_->setCrashReports(checked); });
  QObject::connect(usage_, &QAbstractButton::toggled, this,
                   [this](bool checked) { model_->setUsage(checked); });

  auto* logging = section(page);
  debug_ = switchRow(logging, qtext(localized("Detailed logging")));
  debug_->setObjectName("DetailedLogging");
  logging->addWidget(caption(qtext(
      localized("Records every request to help diagnose problems. The log may then hold server "
                "names and file paths, never passwords. Takes effect the next time Tarnwick or the "
                "drive host starts its engine; turn it off afterwards, as logs grow quickly."))));
  auto* logs = new QPushButton(qtext(localized("Show Logs in File Manager")));
  logs->setObjectName("ShowLogs");
  trailingButton(logging, logs);
  QObject::connect(debug_, &QAbstractButton::toggled, this,
                   [this](bool checked) { model_->setDebugLogging(checked); });
  QObject::connect(logs, &QPushButton::clicked, this, [this] { model_->showLogs(); });

  auto* about = section(page);
  auto* version = new QLabel(qtext(AdvancedSettingsModel::versionText()));
  version->setObjectName("Version");
  version->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  useSecondaryText(version);
  auto* versionRow = new QHBoxLayout;
  versionRow->addWidget(new QLabel(qtext(localized("Version"))));
  versionRow->addStretch();
  versionRow->addWidget(version);
  about->addLayout(versionRow);
  auto* links = new QHBoxLayout;
  links->setSpacing(16);
  auto addLink = [&](const std::string& title, const std::string& path) {
    auto* link = new LinkButton(qtext(title));
    link->setObjectName(qtext(path.substr(1)));
    QObject::connect(link, &QAbstractButton::clicked, this,
                     [this, path] { model_->openPage(path); });
    links->addWidget(link);
  };
  addLink(localized("Privacy Policy"), "/privacy");
  addLink(localized("Terms"), "/terms");
  addLink(localized("Help"), "/help");
  links->addStretch();
  about->addLayout(links);
  page->addStretch();

  model_->subscribe([this] { update(); });
  update();
}

void AdvancedSettingsView::update() {
  showChecked(crash_, model_->crashReports());
  showChecked(usage_, model_->usage());
  showChecked(debug_, model_->debugLogging());
}

// The window

SettingsView::SettingsView(AppModel& model, Environment environment, QWidget* parent)
    : QWidget(parent), window_(environment.defaults) {
  keepSecondaryTextReadable();
  setObjectName("Settings");
  setFixedWidth(fixedWidth);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 8, 0, 0);
  column->setSpacing(0);
  // The tabs as a settings window's toolbar: a symbol over each title, one selected.
  // Made inside their parents at once: the focus chain then runs through every tab.
  auto* strip = new QWidget(this);
  strip->setObjectName("SettingsTabs");
  auto* row = new QHBoxLayout(strip);
  row->setContentsMargins(8, 0, 8, 6);
  row->setSpacing(2);
  row->addStretch();
  // No button group: a group keeps all but the checked button out of Tab's reach.
  auto tabs = settingsTabs();
  for (int index = 0; index < int(tabs.size()); ++index) {
    auto* button = new TabButton(strip);
    button->setObjectName(qtext("Tab-" + tabs[index].id));
    button->setText(qtext(tabs[index].title));
    button->setCheckable(true);
    button->setAutoRaise(true);
    button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    button->setIconSize(QSize(20, 20));
    button->setFocusPolicy(Qt::StrongFocus);
    button->setMinimumWidth(64);
    tabs_.push_back(button);
    row->addWidget(button);
    QObject::connect(button, &QAbstractButton::clicked, this, [this, index] { chooseTab(index); });
  }
  row->addStretch();
  column->addWidget(strip);
  column->addWidget(divider());
  tintTabSymbols();

  auto workspace = environment.workspace;
  general_ = new GeneralSettingsView(std::make_unique<GeneralSettingsModel>(
      model, environment.updater, environment.relaunch, environment.activate));
  drives_ = new DrivesSettingsView(
      std::make_unique<DrivesSettingsModel>(model, environment.openMainWindow));
  sync_ = new SyncSettingsView(
      std::make_unique<SyncSettingsModel>(model.cloud(), environment.defaults, environment.clock));
  transfers_ = new TransferSettingsView(std::make_unique<TransferSettingsModel>());
  advanced_ = new AdvancedSettingsView(std::make_unique<AdvancedSettingsModel>(workspace));
  // Only the selected page is shown, and so only it counts for the window's height.
  pages_ = {general_, drives_, sync_, transfers_, advanced_};
  // The pages scroll where the screen is shorter than the tab (a large scale, a small screen);
  // the tabs stay.
  pageHolder_ = new QWidget;
  auto* holderLayout = new QVBoxLayout(pageHolder_);
  holderLayout->setContentsMargins(0, 0, 0, 0);
  holderLayout->setSpacing(0);
  for (auto* page : pages_) {
    page->hide();
    holderLayout->addWidget(page);
  }
  pageScroll_ = new QScrollArea;
  pageScroll_->setObjectName("SettingsPages");
  pageScroll_->setWidget(pageHolder_);
  pageScroll_->setWidgetResizable(true);
  pageScroll_->setFrameShape(QFrame::NoFrame);
  pageScroll_->setFocusPolicy(Qt::NoFocus);
  pageScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  pageScroll_->viewport()->setAutoFillBackground(false);
  pageHolder_->setAutoFillBackground(false);
  column->addWidget(pageScroll_, 1);
  tabs_[window_.tabIndex()]->setChecked(true);
  showTab(window_.tabIndex());
}

void SettingsView::chooseTab(int index) {
  for (int each = 0; each < int(tabs_.size()); ++each) tabs_[each]->setChecked(each == index);
  auto id = settingsTabs()[index].id;
  if (id == window_.tab()) return;
  window_.selectTab(id);
  showTab(index);
}

int SettingsView::tabCount() const {
  return int(tabs_.size());
}

QAbstractButton* SettingsView::tabButton(int index) const {
  return index >= 0 && index < int(tabs_.size()) ? tabs_[index] : nullptr;
}

void SettingsView::selectTab(int index) {
  if (auto* button = tabButton(index)) button->click();
}

void SettingsView::changeEvent(QEvent* event) {
  if (event->type() == QEvent::PaletteChange) tintTabSymbols();
  QWidget::changeEvent(event);
}

void SettingsView::tintTabSymbols() {
  auto tabs = settingsTabs();
  for (int index = 0; index < int(tabs.size()); ++index) {
    if (auto* button = tabButton(index))
      button->setIcon(symbolIcon(tabs[index].symbol, palette().color(QPalette::WindowText), 20));
  }
}

SettingsView* SettingsView::make(AppModel& model, OpenWindow openWindow,
                                 std::function<void()> activate) {
  Environment environment;
  environment.updater = model.updater;
  environment.openMainWindow = [openWindow, activate] {
    if (openWindow) openWindow(scene::main, std::nullopt);
    if (activate) activate();
  };
  environment.activate = std::move(activate);
  return new SettingsView(model, std::move(environment));
}

QWidget* SettingsView::page(const std::string& id) const {
  auto tabs = settingsTabs();
  for (size_t index = 0; index < tabs.size(); ++index)
    if (tabs[index].id == id) return pages_[index];
  return nullptr;
}

void SettingsView::showTab(int index) {
  for (int each = 0; each < int(pages_.size()); ++each) pages_[each]->setVisible(each == index);
  fitWindow();
}

void SettingsView::showEvent(QShowEvent*) {
  // Row changes ask the window's layout to be done again (inside the scrolling pages, theirs);
  // the window then takes its height.
  window()->removeEventFilter(this);
  window()->installEventFilter(this);
  pageHolder_->removeEventFilter(this);
  pageHolder_->installEventFilter(this);
  fitWindow();
}

bool SettingsView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == pageHolder_ && event->type() == QEvent::LayoutRequest) {
    bool handled = QWidget::eventFilter(watched, event);
    QTimer::singleShot(0, this, [this] { fitWindow(); });
    return handled;
  }
  if (watched == window() && event->type() == QEvent::LayoutRequest) {
    window()->removeEventFilter(this);
    bool handled = QWidget::eventFilter(watched, event);
    fitWindow();
    window()->installEventFilter(this);
    return handled;
  }
  return QWidget::eventFilter(watched, event);
}

void SettingsView::fitWindow() {
  QWidget* frame = window();
  if (auto* layout = frame->layout()) layout->activate();
  if (auto* layout = pageHolder_->layout()) layout->activate();
  int width = frame == this ? fixedWidth : std::max(frame->width(), fixedWidth);
  // The tab's own height: wrapped captions inside the sections come out a little short in the
  // height for a width, so the larger of it and the size hint is taken, and nothing is
  // squeezed. The window around it adds what lies above the pages.
  int pageWidth = width - (frame == this ? 0 : frame->width() - this->width());
  int pages =
      std::max(pageHolder_->hasHeightForWidth() ? pageHolder_->heightForWidth(pageWidth) : -1,
               pageHolder_->sizeHint().height());
  int above = pageScroll_->mapTo(frame, QPoint()).y();
  int below = layout()->contentsMargins().bottom();
  if (frame != this && frame->layout()) below += frame->layout()->contentsMargins().bottom();
  int height = above + pages + below;
  // Never taller than the screen: the page then scrolls under its tabs.
  height = fitOnScreen(frame, QSize(width, height)).height();
  if (frame == this) {
    // Not in a window yet (or shown on its own): only its size.
    resize(width, height);
    return;
  }
  frame->setFixedSize(width, height);
}

}  // namespace tarnwick
