#include "App/Import/ImportView.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QDialogButtonBox>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "App/Import/ImportSource.h"
#include "App/Model/AppModel.h"
#include "App/Widgets/BuildingBlockWidgets.h"
#include "App/Widgets/ScreenStyle.h"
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
// What the list keeps on the smallest screens: two rows and a part of a third.
constexpr int listSmallestHeight = 130;
constexpr int listMaximumHeight = 380;

QLabel* secondaryLabel(const QString& text, bool caption = false) {
  auto* label = new QLabel(text);
  useSecondaryText(label);
  if (caption) useTextStyle(label, TextStyle::caption);
  return label;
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

// The candidates as a list model: a row per candidate, read from the view model as it is
// drawn. What a screen reader reads of a row: its name, checked or not, and its summary and
// state.
class ImportView::Rows : public QAbstractListModel {
 public:
  Rows(ImportView& view) : QAbstractListModel(&view), view_(view) {}

  const ImportCandidate* candidate(const QModelIndex& index) const {
    const auto& candidates = view_.viewModel().candidates();
    if (!index.isValid() || index.row() < 0 || size_t(index.row()) >= candidates.size())
      return nullptr;
    return &candidates[size_t(index.row())];
  }

  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : int(view_.viewModel().candidates().size());
  }

  Qt::ItemFlags flags(const QModelIndex& index) const override {
    auto* row = candidate(index);
    if (!row) return Qt::NoItemFlags;
    Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
    auto& sheet = view_.viewModel();
    if (sheet.switchEnabled(*row)) flags |= Qt::ItemIsUserCheckable;
    if (hasField(*row)) flags |= Qt::ItemIsEditable;
    return flags;
  }

  QVariant data(const QModelIndex& index, int role) const override {
    auto* row = candidate(index);
    if (!row) return {};
    auto& sheet = view_.viewModel();
    switch (role) {
      case Qt::DisplayRole:
      case Qt::AccessibleTextRole: return qtext(row->name);
      case Qt::CheckStateRole: return sheet.isSelected(row->id) ? Qt::Checked : Qt::Unchecked;
      case Qt::EditRole: return qtext(sheet.secret(row->id));
      case Qt::AccessibleDescriptionRole: {
        QStringList parts{qtext(row->summary)};
        for (const auto& line : statusLines(*row)) parts << qtext(line);
        return parts.join(QStringLiteral(". "));
      }
      case Qt::ToolTipRole: {
        QStringList lines;
        for (const auto& line : statusLines(*row)) lines << qtext(line);
        return lines.isEmpty() ? QVariant() : QVariant(lines.join('\n'));
      }
    }
    return {};
  }

  bool setData(const QModelIndex& index, const QVariant& value, int role) override {
    auto* row = candidate(index);
    if (!row) return false;
    auto id = row->id;  // the row may be replaced by what the change sets off
    view_.rowChange_ = true;
    if (role == Qt::CheckStateRole && view_.viewModel().switchEnabled(*row))
      view_.viewModel().setSelected(id, value.toInt() == Qt::Checked);
    else if (role == Qt::EditRole && hasField(*row) &&
             view_.viewModel().secret(id) != value.toString().toStdString())
      view_.viewModel().setSecret(id, value.toString().toStdString());
    view_.rowChange_ = false;
    return true;
  }

  // The password field shows while the candidate can still be imported.
  bool hasField(const ImportCandidate& row) const {
    return row.secretName && ImportViewModel::isImportable(row) &&
           !view_.viewModel().isImported(row);
  }

  // The texts under a row's summary: why it can't be imported, that it was, or the error of
  // its last import and the options left out.
  std::vector<std::string> statusLines(const ImportCandidate& row) const {
    auto& sheet = view_.viewModel();
    if (!ImportViewModel::isImportable(row))
      return {localized("Set this one up with Add Connection.")};
    if (sheet.isImported(row)) return {localized("Imported")};
    std::vector<std::string> lines;
    if (auto failure = sheet.result(row)) lines.push_back(*failure);
    if (auto dropped = sheet.droppedText(row)) lines.push_back(*dropped);
    return lines;
  }

  // How many lines statusLines() gives, without making their texts: a row's height needs
  // no more, and every row's height is worked out whenever the list is laid out.
  size_t statusLineCount(const ImportCandidate& row) const {
    auto& sheet = view_.viewModel();
    if (!ImportViewModel::isImportable(row) || sheet.isImported(row)) return 1;
    return (sheet.result(row) ? 1 : 0) + (sheet.droppedOptions(row).empty() ? 0 : 1);
  }

  void reset() {
    beginResetModel();
    endResetModel();
  }
  void changedAll() {
    if (int count = rowCount()) emit dataChanged(index(0), index(count - 1));
  }

 private:
  ImportView& view_;
};

// Paints a row as the sheet lays it out: the switch, then the name, the summary in one line
// and, under them, the password field and the row's state, each line of text in one line
// (a longer error reads whole in the tooltip and to a screen reader).
class ImportView::RowDelegate : public QStyledItemDelegate {
 public:
  RowDelegate(ImportView& view, Rows& rows) : QStyledItemDelegate(&view), view_(view), rows_(rows) {
    QLineEdit field;
    fieldHeight_ = field.sizeHint().height();
  }

  struct Geometry {
    QRect toggle, name, summary, field;
    std::vector<QRect> lines;  // the state's lines, with a symbol at their start
  };

  Geometry geometry(const QRect& rect, const ImportCandidate& row, const QFont& font) const {
    return geometry(rect, row, font, rows_.statusLineCount(row));
  }

  Geometry geometry(const QRect& rect, const ImportCandidate& row, const QFont& font,
                    size_t lines) const {
    Geometry geometry;
    const QWidget* widget = view_.list_;
    QStyle* style = widget->style();
    int indicator = style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, widget);
    int top = rect.top() + margin;
    geometry.toggle = QRect(rect.left() + margin, top + 1, indicator,
                            style->pixelMetric(QStyle::PM_IndicatorHeight, nullptr, widget));
    int left = geometry.toggle.right() + 1 + rowSpacing;
    int width = std::max(0, rect.right() - margin - left);
    if (!measuredFont_ || font != *measuredFont_) {
      measuredFont_ = font;
      nameHeight_ = QFontMetrics(nameFont(font)).height();
      captionHeight_ = QFontMetrics(captionFont(font)).height();
    }
    int nameHeight = nameHeight_, captionHeight = captionHeight_;
    geometry.name = QRect(left, top, width, nameHeight);
    top += nameHeight + lineSpacing;
    geometry.summary = QRect(left, top, width, captionHeight);
    top += captionHeight;
    if (rows_.hasField(row)) {
      top += lineSpacing;
      geometry.field = QRect(left, top, width, fieldHeight_);
      top += fieldHeight_;
    }
    for (size_t i = 0; i < lines; ++i) {
      top += lineSpacing;
      geometry.lines.emplace_back(left, top, width, captionHeight);
      top += captionHeight;
    }
    return geometry;
  }

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    auto* row = rows_.candidate(index);
    if (!row) return {};
    auto shape = geometry(QRect(0, 0, 200, 0), *row, option.font);
    int bottom = shape.summary.bottom();
    if (!shape.field.isNull()) bottom = shape.field.bottom();
    if (!shape.lines.empty()) bottom = shape.lines.back().bottom();
    return {200, bottom + 1 + margin};
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    auto* row = rows_.candidate(index);
    if (!row) return;
    auto& sheet = view_.viewModel();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    const QPalette& palette = option.palette;
    auto lines = rows_.statusLines(*row);
    auto shape = geometry(option.rect, *row, option.font, lines.size());
    qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1;
    painter->save();

    // The keyboard's row.
    if ((option.state & QStyle::State_HasFocus) && view_.list_->hasFocus()) {
      QStyleOptionFocusRect focus;
      focus.initFrom(widget);
      focus.rect = option.rect;
      focus.backgroundColor = palette.color(QPalette::Window);
      style->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, widget);
    }

    QStyleOptionButton toggle;
    toggle.initFrom(widget);
    toggle.rect = shape.toggle;
    toggle.state &= ~(QStyle::State_HasFocus | QStyle::State_MouseOver);
    toggle.state |= sheet.isSelected(row->id) ? QStyle::State_On : QStyle::State_Off;
    if (!sheet.switchEnabled(*row)) toggle.state &= ~QStyle::State_Enabled;
    style->drawPrimitive(QStyle::PE_IndicatorCheckBox, &toggle, painter, widget);

    QFont name = nameFont(option.font);
    painter->setFont(name);
    painter->setPen(palette.color(QPalette::Text));
    painter->drawText(
        shape.name, Qt::AlignLeft | Qt::AlignVCenter,
        QFontMetrics(name).elidedText(qtext(row->name), Qt::ElideRight, shape.name.width()));
    QFont caption = captionFont(option.font);
    QFontMetrics captionMetrics(caption);
    QColor secondary = secondaryTextColor(palette);
    painter->setFont(caption);
    painter->setPen(secondary);
    painter->drawText(
        shape.summary, Qt::AlignLeft | Qt::AlignVCenter,
        captionMetrics.elidedText(qtext(row->summary), Qt::ElideRight, shape.summary.width()));

    if (!shape.field.isNull()) paintField(painter, option, *row, shape.field);

    bool imported = ImportViewModel::isImportable(*row) && sheet.isImported(*row);
    bool failed = !imported && ImportViewModel::isImportable(*row) && sheet.result(*row);
    for (size_t i = 0; i < lines.size() && i < shape.lines.size(); ++i) {
      QRect line = shape.lines[i];
      QColor tint = secondary, text = secondary;
      std::string symbol;
      if (imported || (failed && i == 0)) {
        auto tone = imported ? NamedColor::green : NamedColor::orange;
        symbol = imported ? "checkmark.circle.fill" : "exclamationmark.triangle.fill";
        // The symbol in the tone itself; the words in it made readable on the sheet.
        tint = color(tone, palette);
        text = textColor(tone, palette);
      }
      if (!symbol.empty()) {
        int size = captionMetrics.height();
        painter->drawPixmap(line.topLeft(), symbolPixmap(symbol, size, tint, ratio));
        line.setLeft(line.left() + size + 4);
      }
      painter->setPen(text);
      painter->drawText(line, Qt::AlignLeft | Qt::AlignVCenter,
                        captionMetrics.elidedText(qtext(lines[i]), Qt::ElideRight, line.width()));
    }
    painter->restore();
  }

  // The field as the toolkit draws a password field: its frame, and a dot per character
  // typed or its placeholder. An open editor lies over it.
  void paintField(QPainter* painter, const QStyleOptionViewItem& option, const ImportCandidate& row,
                  const QRect& rect) const {
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    QStyleOptionFrame frame;
    frame.initFrom(widget);
    frame.rect = rect;
    frame.lineWidth = style->pixelMetric(QStyle::PM_DefaultFrameWidth, &frame, widget);
    frame.midLineWidth = 0;
    frame.state |= QStyle::State_Sunken;
    frame.state &= ~(QStyle::State_HasFocus | QStyle::State_MouseOver);
    style->drawPrimitive(QStyle::PE_PanelLineEdit, &frame, painter, widget);
    QRect text = style->subElementRect(QStyle::SE_LineEditContents, &frame, widget)
                     .adjusted(textMargin, 0, -textMargin, 0);
    auto secret = view_.viewModel().secret(row.id);
    painter->setFont(option.font);
    if (secret.empty()) {
      painter->setPen(option.palette.color(QPalette::PlaceholderText));
      painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                        qtext(view_.viewModel().secretLabel(row)));
    } else {
      QChar dot(style->styleHint(QStyle::SH_LineEdit_PasswordCharacter, &frame, widget));
      painter->setPen(option.palette.color(QPalette::Text));
      painter->drawText(text, Qt::AlignLeft | Qt::AlignVCenter,
                        QString(int(qtext(secret).size()), dot));
    }
  }

  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem&,
                        const QModelIndex& index) const override {
    auto* row = rows_.candidate(index);
    if (!row || !rows_.hasField(*row)) return nullptr;
    auto* field = new QLineEdit(parent);
    field->setObjectName("ImportSecretField");
    field->setEchoMode(QLineEdit::Password);
    auto label = qtext(view_.viewModel().secretLabel(*row));
    field->setPlaceholderText(label);
    field->setAccessibleName(label);
    field->setAccessibleDescription(qtext(row->name));
    // Every change of the text, typed, pasted or set by a screen reader or dictation tool.
    QPersistentModelIndex at(index);
    connect(field, &QLineEdit::textChanged, field, [this, at](const QString& text) {
      if (at.isValid()) rows_.setData(at, text, Qt::EditRole);
    });
    // Return in a field presses the sheet's default button.
    connect(field, &QLineEdit::returnPressed, field, [view = &view_] {
      if (view->import_->isVisible() && view->import_->isEnabled()) view->import_->click();
    });
    return field;
  }

  void setEditorData(QWidget* editor, const QModelIndex& index) const override {
    auto* field = static_cast<QLineEdit*>(editor);
    auto text = index.data(Qt::EditRole).toString();
    if (field->text() != text) {
      QSignalBlocker quiet(field);
      field->setText(text);
    }
  }

  // The field has set every change as it came.
  void setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const override {}

  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                            const QModelIndex& index) const override {
    auto* row = rows_.candidate(index);
    if (row) editor->setGeometry(geometry(option.rect, *row, option.font).field);
  }

  void destroyEditor(QWidget* editor, const QModelIndex& index) const override {
    // The toolkit keeps a field's text in its undo history; it goes with the field.
    if (auto* field = qobject_cast<QLineEdit*>(editor)) {
      QSignalBlocker quiet(field);
      field->clear();
    }
    QStyledItemDelegate::destroyEditor(editor, index);
  }

  bool editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
    auto* row = rows_.candidate(index);
    if (!row) return false;
    auto toggle = [&] {
      if (!view_.viewModel().switchEnabled(*row)) return false;
      rows_.setData(index, view_.viewModel().isSelected(row->id) ? Qt::Unchecked : Qt::Checked,
                    Qt::CheckStateRole);
      return true;
    };
    switch (event->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() != Qt::LeftButton) return false;
        auto shape = geometry(option.rect, *row, option.font);
        if (shape.toggle.adjusted(-2, -2, 2, 2).contains(mouse->position().toPoint()))
          return true;  // taken on release, as a check box does
        if (!shape.field.isNull() && shape.field.contains(mouse->position().toPoint())) {
          view_.list_->setCurrentIndex(index);
          view_.list_->edit(index);
          return true;
        }
        return false;
      }
      case QEvent::MouseButtonRelease: {
        auto* mouse = static_cast<QMouseEvent*>(event);
        auto shape = geometry(option.rect, *row, option.font);
        bool onToggle = mouse->button() == Qt::LeftButton &&
                        shape.toggle.adjusted(-2, -2, 2, 2).contains(mouse->position().toPoint());
        if (onToggle) toggle();
        return onToggle;
      }
      case QEvent::KeyPress: {
        auto key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Space || key == Qt::Key_Select) return toggle();
        return false;
      }
      default: return false;
    }
  }

 private:
  static constexpr int margin = 3;
  static constexpr int textMargin = 2;

  static QFont nameFont(const QFont& base) {
    QFont font = base;
    font.setWeight(QFont::Medium);
    return font;
  }
  static QFont captionFont(const QFont& base) { return styledFont(TextStyle::caption, base); }

  ImportView& view_;
  Rows& rows_;
  int fieldHeight_ = 24;
  // The line heights of the last font measured (the list's, which rarely changes).
  mutable std::optional<QFont> measuredFont_;
  mutable int nameHeight_ = 0;
  mutable int captionHeight_ = 0;
};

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
  list_ = new QListView;
  list_->setObjectName("ImportCandidateList");
  list_->setAccessibleName(qtext(localized("Connections")));
  list_->setFrameShape(QFrame::NoFrame);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setSelectionMode(QAbstractItemView::NoSelection);
  list_->setEditTriggers(QAbstractItemView::AnyKeyPressed | QAbstractItemView::EditKeyPressed);
  list_->setSpacing(rowSpacing / 2);
  list_->setMouseTracking(false);
  // The sheet's ground shows through, as under the rest of the sheet.
  list_->viewport()->setAutoFillBackground(false);
  rows_ = new Rows(*this);
  delegate_ = new RowDelegate(*this, *rows_);
  list_->setModel(rows_);
  list_->setItemDelegate(delegate_);
  list_->setFixedHeight(listMinimumHeight);
  list->addWidget(list_);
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

  // Reading order, set once: the list is one stop, its rows are walked with the arrow keys.
  QWidget::setTabOrder(choose_, chooseAgain_);
  QWidget::setTabOrder(chooseAgain_, list_);
  QWidget::setTabOrder(list_, dismissButton_);
  QWidget::setTabOrder(dismissButton_, import_);

  token_ = viewModel_->subscribe([this] { refresh(); });
  // The sheet reads the file from the start; its list shows as soon as the reading is done.
  viewModel_->autoLoad();
  refresh();
}

ImportView::~ImportView() {
  viewModel_->unsubscribe(token_);
  viewModel_->wipeSecrets();
  closeField();
}

void ImportView::cancel() {
  viewModel_->wipeSecrets();
  closeField();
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

void ImportView::closeField() {
  if (!list_) return;
  for (auto* field : list_->viewport()->findChildren<QLineEdit*>()) {
    QSignalBlocker quiet(field);
    field->clear();
  }
}

QRect ImportView::switchArea(int row) const {
  auto index = rows_->index(row);
  auto* candidate = rows_->candidate(index);
  if (!candidate) return {};
  return delegate_->geometry(list_->visualRect(index), *candidate, list_->font()).toggle;
}

QRect ImportView::statusArea(int row) const {
  auto index = rows_->index(row);
  auto* candidate = rows_->candidate(index);
  if (!candidate) return {};
  QRect area;
  for (const auto& line : delegate_->geometry(list_->visualRect(index), *candidate, list_->font()).lines)
    area |= line;
  return area;
}

QRect ImportView::secretArea(int row) const {
  auto index = rows_->index(row);
  auto* candidate = rows_->candidate(index);
  if (!candidate) return {};
  return delegate_->geometry(list_->visualRect(index), *candidate, list_->font()).field;
}

void ImportView::fitList() {
  // As tall as the rows, within the sheet's bounds; only the first rows need measuring.
  int height = 2 * list_->frameWidth();
  for (int row = 0; row < rows_->rowCount() && height < listMaximumHeight; ++row)
    height += list_->sizeHintForRow(row) + 2 * list_->spacing();
  height = std::clamp(height, listMinimumHeight, listMaximumHeight);
  // On a small screen (or a large scale) the list gives way, down to a few rows, so that the
  // sheet with its title, its note and its buttons stays on the screen; the rows scroll.
  auto* column = layout();
  column->activate();
  int whole = column->hasHeightForWidth() ? column->heightForWidth(width())
                                          : column->sizeHint().height();
  int room = fitOnScreen(this, QSize(width(), QWIDGETSIZE_MAX)).height() -
             (whole - list_->height());
  list_->setFixedHeight(std::max(std::min(height, room), listSmallestHeight));
}

void ImportView::refresh() {
  using Content = ImportViewModel::Content;
  auto content = viewModel_->content();
  permissionPage_->setVisible(content == Content::permission);
  emptyPage_->setVisible(content == Content::nothingFound);
  listPage_->setVisible(content == Content::list);

  bool fitsList = false;
  if (viewModel_->readings() != shownReading_) {
    shownReading_ = viewModel_->readings();
    closeField();
    rows_->reset();
    fitsList = true;
    // The first password still to be typed takes the keyboard.
    const auto& candidates = viewModel_->candidates();
    for (size_t i = 0; i < candidates.size(); ++i) {
      const auto& candidate = candidates[i];
      if (rows_->hasField(candidate) && viewModel_->secret(candidate.id).empty() &&
          viewModel_->isSelected(candidate.id)) {
        auto index = rows_->index(int(i));
        list_->setCurrentIndex(index);
        list_->scrollTo(index);
        list_->setFocus();
        list_->edit(index);
        break;
      }
    }
  } else if (!rowChange_) {
    // An import's outcome or the engine's catalogue may change rows' heights: laid out
    // again once, however many changes come meanwhile.
    if (!layoutPending_) {
      layoutPending_ = true;
      QTimer::singleShot(0, this, [this] {
        layoutPending_ = false;
        list_->doItemsLayout();
        list_->viewport()->update();
      });
    }
    rows_->changedAll();
  } else {
    list_->viewport()->update();
  }

  auto refusal = viewModel_->refusal();
  refusal_->setVisible(content == Content::nothingFound && refusal.has_value());
  refusal_->setText(qtext(refusal.value_or("")));

  auto note = viewModel_->note();
  note_->setVisible(note.has_value());
  note_->setText(qtext(note.value_or("")));
  // With the texts above it in place: what room the list has depends on them.
  if (fitsList) fitList();

  // While a file is read the sheet stays usable: Cancel closes it, and the reading is dropped.
  bool reading = viewModel_->reading();
  choose_->setEnabled(!reading);
  chooseAgain_->setEnabled(!reading);
  busy_->setVisible(viewModel_->working() || reading);
  dismissButton_->setText(qtext(viewModel_->dismissTitle()));
  import_->setVisible(!viewModel_->candidates().empty());
  import_->setEnabled(viewModel_->canImport());
}

}  // namespace tarnwick
