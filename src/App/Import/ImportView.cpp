#include "App/Import/ImportView.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>

#include "App/Import/ImportSource.h"
#include "App/Model/AppModel.h"
#include "App/Widgets/BuildingBlockWidgets.h"
#include "App/Widgets/Symbols.h"
#include "Shared/Localization.h"

namespace tarnwick {

namespace {

constexpr int sheetWidth = 560;
constexpr int padding = 22;
constexpr int sectionSpacing = 14;
constexpr int rowSpacing = 10;
constexpr int lineSpacing = 4;
constexpr int listMinimumHeight = 220;
constexpr int listMaximumHeight = 380;

QLabel* secondaryLabel(const QString& text, bool caption = false) {
  auto* label = new QLabel(text);
  useSecondaryText(label);
  if (caption) useTextStyle(label, TextStyle::caption);
  return label;
}

// One line that ends in "…" when it doesn't fit, rather than widening the sheet.
class ElidedLabel : public QLabel {
 public:
  using QLabel::QLabel;
  QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }
  QSize sizeHint() const override { return {0, QLabel::sizeHint().height()}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.setFont(font());
    auto shown = fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
    painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter, shown);
  }
};

// A caption with a status symbol in front, in a status colour.
QWidget* statusLine(const std::string& symbol, NamedColor tint, QLabel** textLabel) {
  auto* line = new QWidget;
  auto* layout = new QHBoxLayout(line);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(4);
  auto* label = new QLabel;
  useTextStyle(label, TextStyle::caption);
  label->setWordWrap(true);
  QPalette palette = label->palette();
  QColor colour = color(tint, palette);
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
  auto* icon = new QLabel;
  int size = QFontMetrics(label->font()).height();
  icon->setPixmap(symbolPixmap(symbol, size, colour, line->devicePixelRatioF()));
  icon->setAlignment(Qt::AlignTop);
  layout->addWidget(icon, 0, Qt::AlignTop);
  layout->addWidget(label, 1);
  *textLabel = label;
  return line;
}

// The toolkit's file dialog, which can also take a single file where a folder is asked for
// (a bookmark file the user picked out of its folder).
class ChoosePanel : public QFileDialog {
 public:
  using QFileDialog::QFileDialog;

  // The toolkit greys out its confirming button while a file is selected in a folder
  // chooser; it stays usable here.
  void keepConfirmUsable() {
    if (auto* box = findChild<QDialogButtonBox*>()) confirm_ = box->button(QDialogButtonBox::Open);
    if (confirm_) confirm_->installEventFilter(this);
  }

  void accept() override {
    if (fileSelectedForFolder()) {
      QDialog::accept();
      return;
    }
    QFileDialog::accept();
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == confirm_ && event->type() == QEvent::EnabledChange && !confirm_->isEnabled() &&
        fileSelectedForFolder())
      confirm_->setEnabled(true);
    return QFileDialog::eventFilter(watched, event);
  }

 private:
  bool fileSelectedForFolder() const {
    if (fileMode() != QFileDialog::Directory) return false;
    auto files = selectedFiles();
    return files.size() == 1 && QFileInfo(files.front()).isFile();
  }

  QPointer<QPushButton> confirm_;
};

}  // namespace

ImportView::ImportView(AppModel& model, std::shared_ptr<const ImportSource> source,
                       std::function<void()> dismiss, QWidget* parent)
    : QWidget(parent),
      model_(model),
      source_(source ? std::move(source)
                     : std::make_shared<const ImportSource>(ImportSource::Kind::rclone)),
      dismiss_(std::move(dismiss)),
      viewModel_(std::make_unique<ImportViewModel>(model, *source_)) {
  setObjectName("ImportView");
  setWindowTitle(qtext(localized("Import Connections")));  // the sheet's title
  setFixedWidth(sheetWidth);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(padding, padding, padding, padding);
  layout->setSpacing(sectionSpacing);

  auto* title = new QLabel(qtext(viewModel_->title()));
  QFont titleFont = styledFont(TextStyle::title2, title->font());
  titleFont.setWeight(QFont::DemiBold);
  title->setFont(titleFont);
  layout->addWidget(title);

  // Nothing read yet.
  permissionPage_ = new QWidget;
  auto* permission = new QVBoxLayout(permissionPage_);
  permission->setContentsMargins(0, 0, 0, 0);
  permission->setSpacing(sectionSpacing);
  auto* permissionText = secondaryLabel(qtext(viewModel_->permissionText()));
  permissionText->setWordWrap(true);
  permission->addWidget(permissionText);
  choose_ = new QPushButton(qtext(localized("Choose…")));
  choose_->setObjectName("ImportChooseButton");
  choose_->setDefault(true);
  permission->addWidget(choose_, 0, Qt::AlignLeft);
  layout->addWidget(permissionPage_);

  // Read, and nothing found.
  emptyPage_ = new QWidget;
  auto* empty = new QVBoxLayout(emptyPage_);
  empty->setContentsMargins(0, 0, 0, 0);
  empty->setSpacing(sectionSpacing);
  empty->addWidget(secondaryLabel(qtext(localized("No connections found there."))));
  refusal_ = secondaryLabel({});
  refusal_->setObjectName("ImportRefusal");
  refusal_->setWordWrap(true);
  empty->addWidget(refusal_);
  chooseAgain_ = new QPushButton(qtext(localized("Choose Something Else…")));
  chooseAgain_->setObjectName("ImportChooseAgainButton");
  chooseAgain_->setAutoDefault(false);
  empty->addWidget(chooseAgain_, 0, Qt::AlignLeft);
  layout->addWidget(emptyPage_);

  // The list.
  listPage_ = new QWidget;
  auto* list = new QVBoxLayout(listPage_);
  list->setContentsMargins(0, 0, 0, 0);
  list->setSpacing(sectionSpacing);
  note_ = secondaryLabel({});
  note_->setWordWrap(true);
  list->addWidget(note_);
  scroll_ = new QScrollArea;
  scroll_->setObjectName("ImportCandidateList");
  scroll_->setAccessibleName(qtext(localized("Connections")));
  scroll_->setWidgetResizable(true);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll_->setFocusPolicy(Qt::NoFocus);
  rowsHost_ = new QWidget;
  rowsLayout_ = new QVBoxLayout(rowsHost_);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  rowsLayout_->setSpacing(rowSpacing);
  scroll_->setWidget(rowsHost_);
  list->addWidget(scroll_);
  layout->addWidget(listPage_);

  // The footer.
  auto* footer = new QHBoxLayout;
  footer->setSpacing(8);
  footer->addStretch(1);
  busy_ = new ActivitySpinner(16);
  busy_->setObjectName("ImportActivity");
  busy_->setAccessibleName(qtext(localized("Importing…")));
  footer->addWidget(busy_, 0, Qt::AlignVCenter);
  dismissButton_ = new QPushButton;
  dismissButton_->setObjectName("ImportDismissButton");
  dismissButton_->setAutoDefault(false);
  footer->addWidget(dismissButton_, 0, Qt::AlignVCenter);
  import_ = new QPushButton(qtext(localized("Import")));
  import_->setObjectName("ImportButton");
  import_->setDefault(true);
  footer->addWidget(import_, 0, Qt::AlignVCenter);
  layout->addLayout(footer);

  connect(choose_, &QPushButton::clicked, this, [this] { choose(); });
  connect(chooseAgain_, &QPushButton::clicked, this, [this] { choose(); });
  connect(dismissButton_, &QPushButton::clicked, this, [this] { cancel(); });
  connect(import_, &QPushButton::clicked, this, [this] { viewModel_->startImport(); });

  token_ = viewModel_->subscribe([this] { refresh(); });
  // The sheet reads the file from the start; its list shows as soon as the reading is done.
  viewModel_->autoLoad();
  refresh();
}

ImportView::~ImportView() {
  viewModel_->unsubscribe(token_);
  viewModel_->wipeSecrets();
}

void ImportView::cancel() {
  viewModel_->wipeSecrets();
  for (auto& row : rows_)
    if (row.secretField) {
      QSignalBlocker quiet(row.secretField);
      row.secretField->clear();
    }
  // Closing may delete this view; keep what is needed after it.
  auto dismiss = dismiss_;
  auto* model = &model_;
  auto source = source_;
  if (dismiss) dismiss();
  if (model->importSource() == source) model->setImportSource(nullptr);
}

void ImportView::choose() {
  if (!chooser_) return;
  // The answer may come after this sheet was closed or replaced.
  chooser_(viewModel_->panel(), this, [self = QPointer<ImportView>(this)](auto chosen) {
    if (self && chosen) self->load(*chosen);
  });
}

void ImportView::load(const std::filesystem::path& path) {
  viewModel_->load(path);
}

void ImportView::fileDialog(const ImportViewModel::Panel& panel, QWidget* over, Chosen done) {
  auto* dialog = new ChoosePanel(over);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  // The toolkit's own dialog: it shows hidden files and takes a folder or a file alike.
  dialog->setOption(QFileDialog::DontUseNativeDialog, true);
  dialog->setFileMode(panel.chooseFolders ? QFileDialog::Directory : QFileDialog::ExistingFile);
  dialog->setOption(QFileDialog::ShowDirsOnly, false);
  if (panel.showHidden) dialog->setFilter(dialog->filter() | QDir::Hidden);
  dialog->setDirectory(QFile::decodeName(panel.folder.c_str()));
  dialog->setLabelText(QFileDialog::Accept, qtext(panel.prompt));
  dialog->keepConfirmUsable();
  dialog->setWindowModality(Qt::WindowModal);
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, done = std::move(done)](int result) {
    std::optional<std::filesystem::path> chosen;
    auto files = dialog->selectedFiles();
    if (result == QDialog::Accepted && !files.isEmpty())
      chosen = std::filesystem::path(QFile::encodeName(files.front()).toStdString());
    if (done) done(chosen);
  });
  dialog->open();
}

void ImportView::refresh() {
  using Content = ImportViewModel::Content;
  auto content = viewModel_->content();
  permissionPage_->setVisible(content == Content::permission);
  emptyPage_->setVisible(content == Content::nothingFound);
  listPage_->setVisible(content == Content::list);

  if (viewModel_->readings() != shownReading_) rebuildRows();
  const auto& candidates = viewModel_->candidates();
  for (size_t i = 0; i < rows_.size() && i < candidates.size(); ++i)
    updateRow(rows_[i], candidates[i]);

  auto refusal = viewModel_->refusal();
  refusal_->setVisible(content == Content::nothingFound && refusal.has_value());
  refusal_->setText(qtext(refusal.value_or("")));

  auto note = viewModel_->note();
  note_->setVisible(note.has_value());
  note_->setText(qtext(note.value_or("")));

  // While a file is read the sheet stays usable: Cancel closes it, and the reading is dropped.
  bool reading = viewModel_->reading();
  choose_->setEnabled(!reading);
  chooseAgain_->setEnabled(!reading);
  busy_->setVisible(viewModel_->working() || reading);
  dismissButton_->setText(qtext(viewModel_->dismissTitle()));
  import_->setVisible(!candidates.empty());
  import_->setEnabled(viewModel_->canImport());
}

void ImportView::rebuildRows() {
  shownReading_ = viewModel_->readings();
  for (auto& row : rows_)
    if (row.secretField) {
      QSignalBlocker quiet(row.secretField);
      row.secretField->clear();
    }
  rows_.clear();
  while (auto* item = rowsLayout_->takeAt(0)) {
    delete item->widget();
    delete item;
  }

  for (const auto& candidate : viewModel_->candidates()) {
    Row row;
    row.id = candidate.id;
    row.widget = new QWidget;
    auto* line = new QHBoxLayout(row.widget);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(rowSpacing);
    line->setAlignment(Qt::AlignTop);

    row.toggle = new QCheckBox;
    row.toggle->setAccessibleName(qtext(candidate.name));
    row.toggle->setToolTip(qtext(localized("Import %@", candidate.name)));
    line->addWidget(row.toggle, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout;
    column->setSpacing(lineSpacing);
    auto* name = new QLabel(qtext(candidate.name));
    QFont medium = name->font();
    medium.setWeight(QFont::Medium);
    name->setFont(medium);
    name->setTextFormat(Qt::PlainText);
    column->addWidget(name);
    auto* summary = new ElidedLabel(qtext(candidate.summary));
    useSecondaryText(summary);
    useTextStyle(summary, TextStyle::caption);
    column->addWidget(summary);

    row.unsupported =
        secondaryLabel(qtext(localized("Set this one up with Add Connection.")), true);
    column->addWidget(row.unsupported);
    QLabel* importedText = nullptr;
    row.imported = statusLine("checkmark.circle.fill", NamedColor::green, &importedText);
    importedText->setText(qtext(localized("Imported")));
    column->addWidget(row.imported);
    if (candidate.secretName) {
      row.secretField = new QLineEdit;
      row.secretField->setEchoMode(QLineEdit::Password);
      auto label = qtext(viewModel_->secretLabel(candidate));
      row.secretField->setPlaceholderText(label);
      row.secretField->setAccessibleName(label);
      row.secretField->setAccessibleDescription(qtext(candidate.name));
      row.secretField->setText(qtext(viewModel_->secret(candidate.id)));
      column->addWidget(row.secretField);
      // Every change of the text, typed, pasted or set by a screen reader or dictation tool;
      // the clearing of a field that goes is no change of the password held.
      connect(row.secretField, &QLineEdit::textChanged, this, [this, id = candidate.id](auto text) {
        if (viewModel_->secret(id) != text.toStdString()) viewModel_->setSecret(id, text.toStdString());
      });
    }
    row.failure = statusLine("exclamationmark.triangle.fill", NamedColor::orange, &row.failureText);
    column->addWidget(row.failure);
    row.dropped = secondaryLabel({}, true);
    row.dropped->setWordWrap(true);
    column->addWidget(row.dropped);
    line->addLayout(column, 1);

    connect(row.toggle, &QCheckBox::toggled, this,
            [this, id = candidate.id](bool on) { viewModel_->setSelected(id, on); });
    rowsLayout_->addWidget(row.widget);
    // Shown now rather than when the layout gets to it, so the sizes and the focus below
    // see the rows.
    row.widget->show();
    rows_.push_back(row);
  }
  rowsLayout_->addStretch(1);

  // As tall as the rows, within the sheet's bounds.
  for (size_t i = 0; i < rows_.size(); ++i) updateRow(rows_[i], viewModel_->candidates()[i]);
  rowsHost_->adjustSize();
  int height = rowsHost_->sizeHint().height();
  scroll_->setFixedHeight(std::clamp(height, listMinimumHeight, listMaximumHeight));
  updateTabOrder();

  // The first password still to be typed takes the keyboard.
  for (auto& row : rows_)
    if (row.secretField && row.secretField->isVisibleTo(this) &&
        row.secretField->text().isEmpty() && viewModel_->isSelected(row.id)) {
      row.secretField->setFocus();
      break;
    }
}

void ImportView::updateRow(Row& row, const ImportCandidate& candidate) {
  bool importable = ImportViewModel::isImportable(candidate);
  bool imported = importable && viewModel_->isImported(candidate);
  {
    QSignalBlocker quiet(row.toggle);
    row.toggle->setChecked(viewModel_->isSelected(candidate.id));
  }
  row.toggle->setEnabled(viewModel_->switchEnabled(candidate));
  row.unsupported->setVisible(!importable);
  row.imported->setVisible(imported);
  bool open = importable && !imported;
  if (row.secretField) row.secretField->setVisible(open);
  auto failure = viewModel_->result(candidate);
  row.failure->setVisible(open && failure.has_value());
  row.failureText->setText(qtext(failure.value_or("")));
  auto dropped = viewModel_->droppedText(candidate);
  row.dropped->setVisible(open && dropped.has_value());
  row.dropped->setText(qtext(dropped.value_or("")));
}

void ImportView::updateTabOrder() {
  std::vector<QWidget*> order{choose_, chooseAgain_};
  for (auto& row : rows_) {
    order.push_back(row.toggle);
    if (row.secretField) order.push_back(row.secretField);
  }
  order.push_back(dismissButton_);
  order.push_back(import_);
  for (size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
}

}  // namespace tarnwick
