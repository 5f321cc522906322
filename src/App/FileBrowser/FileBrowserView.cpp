#include "App/FileBrowser/FileBrowserView.h"

#include <QAbstractTableModel>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDialogButtonBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QStandardPaths>
#include <QStyle>
#include <QTableView>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "App/FileBrowser/FileBrowserFormat.h"
#include "App/Transfers/TransfersViewModel.h"
#include "App/Widgets/BuildingBlockWidgets.h"
#include "App/Widgets/Sheet.h"
#include "App/Widgets/Symbols.h"
#include "App/Widgets/WindowDialogScope.h"
#include "Shared/Localization.h"

namespace tarnwick {

namespace {

// A text of the window through the localisation lookup (the key is the English text).
QString uiText(const char* key) {
  return qtext(localized(key));
}

std::filesystem::path pathOf(const QString& text) {
  return std::filesystem::path(text.toStdString());
}

// The secondary text colour: what the palette gives placeholders, which every desktop theme
// keeps readable on its base.
QColor secondary(const QPalette& palette) {
  return palette.color(QPalette::PlaceholderText);
}

// The desktop's icon for the content type, as the file manager shows it.
QIcon typeIcon(const RemoteEntry& entry, const QStyle& style) {
  using platform::UniformType;
  auto type = iconType(entry);
  if (entry.isDir) return QIcon::fromTheme("folder", style.standardIcon(QStyle::SP_DirIcon));
  struct Family {
    const UniformType& type;
    const char* icon;
  };
  static const Family families[] = {
      {UniformType::pdf(), "application-pdf"},
      {UniformType::image(), "image-x-generic"},
      {UniformType::audio(), "audio-x-generic"},
      {UniformType::movie(), "video-x-generic"},
      {UniformType::archive(), "package-x-generic"},
      {UniformType::spreadsheet(), "x-office-spreadsheet"},
      {UniformType::presentation(), "x-office-presentation"},
      {UniformType::text(), "text-x-generic"},
  };
  QString name = type.identifier() == "public.data" ? "application-octet-stream" : "";
  for (const auto& family : families) {
    if (type.conforms(family.type)) {
      name = family.icon;
      break;
    }
  }
  if (name.isEmpty()) name = "x-office-document";
  return QIcon::fromTheme(name, style.standardIcon(QStyle::SP_FileIcon));
}

// A plus drawn in the text colour, for desktops whose theme has no "list-add".
QIcon plusIcon(const QPalette& palette) {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(palette.color(QPalette::ButtonText), 3.5, Qt::SolidLine, Qt::RoundCap));
  painter.drawLine(QPointF(16, 6), QPointF(16, 26));
  painter.drawLine(QPointF(6, 16), QPointF(26, 16));
  return QIcon(pixmap);
}

QToolButton* toolButton(const QString& label, const QIcon& icon, const QString& help = {}) {
  auto* button = new QToolButton;
  button->setText(label);
  button->setIcon(icon);
  button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  button->setAutoRaise(true);
  button->setFocusPolicy(Qt::StrongFocus);
  button->setAccessibleName(label);
  if (!help.isEmpty()) button->setToolTip(help);
  return button;
}

// The placeholder over the table: an error, a folder with nothing in it, or the indicator of
// a listing under way. It takes no clicks, so the table's menu works below it.
class StateOverlay : public QWidget {
 public:
  StateOverlay(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(6);
    column->addStretch();
    symbol_ = new QLabel;
    symbol_->setAlignment(Qt::AlignCenter);
    title_ = new QLabel;
    title_->setAlignment(Qt::AlignCenter);
    title_->setTextFormat(Qt::PlainText);
    useTextStyle(title_, TextStyle::title3);
    auto titleFont = title_->font();
    titleFont.setBold(true);
    title_->setFont(titleFont);
    description_ = new QLabel;
    description_->setAlignment(Qt::AlignCenter);
    description_->setWordWrap(true);
    description_->setTextFormat(Qt::PlainText);
    useSecondaryText(description_);
    spinner_ = new ActivitySpinner(24);
    column->addWidget(symbol_);
    column->addWidget(title_);
    column->addWidget(description_);
    column->addWidget(spinner_, 0, Qt::AlignCenter);
    column->addStretch();
  }

  void show(FileBrowserModel::Overlay kind, const std::string& failure) {
    using Overlay = FileBrowserModel::Overlay;
    kind_ = kind;
    failure_ = failure;
    setVisible(kind != Overlay::none);
    spinner_->setVisible(kind == Overlay::loading);
    for (QWidget* part : {static_cast<QWidget*>(symbol_), static_cast<QWidget*>(title_),
                          static_cast<QWidget*>(description_)})
      part->setVisible(kind == Overlay::failure || kind == Overlay::empty);
    if (kind == Overlay::failure) {
      title_->setText(uiText("Couldn't open this folder"));
      description_->setText(qtext(failure));
    } else if (kind == Overlay::empty) {
      title_->setText(uiText("This folder is empty"));
      description_->setText(uiText("Drag files or folders here to upload them."));
    }
    paintSymbol();
  }

 protected:
  void changeEvent(QEvent* event) override {
    if (event->type() == QEvent::PaletteChange) paintSymbol();
    QWidget::changeEvent(event);
  }

 private:
  void paintSymbol() {
    using Overlay = FileBrowserModel::Overlay;
    if (kind_ != Overlay::failure && kind_ != Overlay::empty) return;
    auto symbol = kind_ == Overlay::failure ? "exclamationmark.triangle" : "folder";
    symbol_->setPixmap(symbolPixmap(symbol, 40, secondary(palette()), devicePixelRatioF()));
  }

  FileBrowserModel::Overlay kind_ = FileBrowserModel::Overlay::none;
  std::string failure_;
  QLabel* symbol_;
  QLabel* title_;
  QLabel* description_;
  ActivitySpinner* spinner_;
};

// The frame that shows files may be dropped: an accent line inside the window's edge.
class DropHighlight : public QWidget {
 public:
  explicit DropHighlight(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    hide();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    constexpr double line = 3, inset = 4, radius = 8;
    // Stroked inside the shape: the pen runs half a line inside the inset rectangle.
    QRectF shape = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    QRectF stroke = shape.adjusted(line / 2, line / 2, -line / 2, -line / 2);
    painter.setPen(QPen(palette().color(QPalette::Highlight), line));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(stroke, radius - line / 2, radius - line / 2);
  }
};

}  // namespace

// --- The table's rows.

class FileBrowserTableModel : public QAbstractTableModel {
 public:
  FileBrowserTableModel(FileBrowserModel& model, QObject* parent)
      : QAbstractTableModel(parent), model_(model) {}

  void reset() {
    beginResetModel();
    rows_ = model_.sortedEntries();
    endResetModel();
  }
  const std::vector<RemoteEntry>& rows() const { return rows_; }
  int rowOf(const std::string& path) const {
    for (std::size_t row = 0; row < rows_.size(); ++row)
      if (rows_[row].path == path) return static_cast<int>(row);
    return -1;
  }

  int rowCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }
  int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 3; }

  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
    const auto& entry = rows_[index.row()];
    switch (role) {
      case Qt::DisplayRole:
      case Qt::AccessibleTextRole:
        if (index.column() == 0) return qtext(entry.name);
        if (index.column() == 1)
          return entry.isDir ? QString("–") : qtext(fileSizeText(entry.size));
        return entry.modTime ? qtext(modifiedText(*entry.modTime)) : QString("–");
      case Qt::DecorationRole:
        if (index.column() == 0) return typeIcon(entry, *QApplication::style());
        return {};
      case Qt::ForegroundRole:
        if (index.column() > 0) return secondary(QApplication::palette());
        return {};
      default: return {};
    }
  }

  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    static const char* titles[] = {"Name", "Size", "Modified"};
    return section >= 0 && section < 3 ? uiText(titles[section]) : QVariant();
  }

  void sort(int column, Qt::SortOrder order) override {
    static const FileBrowserSort::Key keys[] = {
        FileBrowserSort::Key::name, FileBrowserSort::Key::size, FileBrowserSort::Key::modified};
    if (column < 0 || column > 2) return;
    model_.setOrder({FileBrowserSort{keys[column], order == Qt::AscendingOrder}});
  }

 private:
  FileBrowserModel& model_;
  std::vector<RemoteEntry> rows_;
};

// --- Dialogs.

QWidget* QtFileBrowserDialogs::window() const {
  return parent_ ? parent_->window() : nullptr;
}

namespace {

// Runs `dialog` modally over `window` and hands it to `answer` once it has ended; nothing
// when it was deleted meanwhile (its window went away). The dialog is the heap's, never the
// stack's: the window it belongs to may be closed while it runs.
template <class Answer>
auto runModal(QWidget* window, QDialog* dialog, Answer answer)
    -> std::optional<decltype(answer(*dialog, 0))> {
  // A window on its way out asks nothing more (work that ends after it still reports).
  if (isRetiring(window)) {
    delete dialog;
    return std::nullopt;
  }
  WindowDialogScope scope(window);
  QPointer<QDialog> guard(dialog);
  int result = dialog->exec();
  if (!guard) return std::nullopt;
  auto value = answer(*dialog, result);
  delete dialog;
  return value;
}

// The folder panels start in: the user's downloads folder, or the home folder without one.
QString panelFolder() {
  auto downloads = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
  if (!downloads.isEmpty() && QFileInfo(downloads).isDir()) return downloads;
  return QDir::homePath();
}

// A file panel no larger than the free area of its screen, title bar included: on a small
// screen or at a large scale its buttons and its type picker stay on the screen.
void fitPanel(QFileDialog* dialog, QWidget* window) {
  dialog->ensurePolished();
  if (auto* layout = dialog->layout()) layout->activate();
  QSize fitted = fitOnScreen(window ? window : dialog, dialog->sizeHint());
  dialog->resize(fitted);
}

}  // namespace

int QtFileBrowserDialogs::runAlert(const Alert& alert) {
  auto* box = new QMessageBox(window());
  box->setWindowModality(window() ? Qt::WindowModal : Qt::ApplicationModal);
  box->setIcon(alert.destructiveButton >= 0 ? QMessageBox::Warning : QMessageBox::Information);
  box->setText(breakableAnywhere(qtext(alert.message)));
  box->setInformativeText(qtext(alert.informative));
  std::vector<QAbstractButton*> buttons;
  QPushButton* safe = nullptr;
  for (std::size_t index = 0; index < alert.buttons.size(); ++index) {
    bool destructive = static_cast<int>(index) == alert.destructiveButton;
    auto role = destructive  ? QMessageBox::DestructiveRole
                : index == 0 ? QMessageBox::AcceptRole
                             : QMessageBox::RejectRole;
    auto* button = box->addButton(qtext(alert.buttons[index]), role);
    buttons.push_back(button);
    // Return answers with the first button that destroys nothing.
    if (!destructive && !safe) safe = button;
  }
  if (!buttons.empty()) {
    box->setDefaultButton(safe ? safe : static_cast<QPushButton*>(buttons.front()));
    box->setEscapeButton(buttons.back());
  }
  QPointer<QDialog> outer = std::exchange(runningAlert_, box);
  auto answer = runModal(window(), box, [&buttons](QDialog& dialog, int) {
    auto clicked = std::find(buttons.begin(), buttons.end(),
                             static_cast<QMessageBox&>(dialog).clickedButton());
    return clicked == buttons.end() ? -1 : static_cast<int>(clicked - buttons.begin());
  });
  runningAlert_ = outer;
  return answer.value_or(-1);
}

void QtFileBrowserDialogs::closeAlert() {
  if (runningAlert_) runningAlert_->reject();
}

void QtFileBrowserDialogs::activateApplication() {
  if (activate_) {
    activate_();
  } else if (auto* front = window()) {
    front->raise();
    front->activateWindow();
  }
}

std::optional<std::filesystem::path> QtFileBrowserDialogs::chooseDownloadDestination(
    const std::filesystem::path& suggested) {
  auto* dialog = new QFileDialog(window(), uiText("Download"));
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  // A suggestion without a folder of its own starts where the panels start.
  auto folder = suggested.parent_path();
  dialog->setDirectory(folder.empty() || !std::filesystem::is_directory(folder)
                           ? panelFolder()
                           : qtext(folder.string()));
  dialog->selectFile(qtext(suggested.filename().string()));
  fitPanel(dialog, window());
  auto chosen = runModal(window(), dialog, [](QDialog& dialog, int result) {
    auto files = static_cast<QFileDialog&>(dialog).selectedFiles();
    return result == QDialog::Accepted && !files.isEmpty() ? files.front() : QString();
  });
  if (!chosen || chosen->isEmpty()) return std::nullopt;
  return pathOf(*chosen);
}

std::optional<std::vector<std::filesystem::path>> QtFileBrowserDialogs::chooseUploads(
    bool folders, const std::string& prompt) {
  auto* dialog = new QFileDialog(window());
  dialog->setLabelText(QFileDialog::Accept, qtext(prompt));
  dialog->setDirectory(panelFolder());
  if (folders) {
    // The desktop's own folder picker takes a single folder; ours takes several.
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    for (auto* view : dialog->findChildren<QAbstractItemView*>())
      if (qobject_cast<QListView*>(view) || qobject_cast<QTreeView*>(view))
        view->setSelectionMode(QAbstractItemView::ExtendedSelection);
  } else {
    dialog->setFileMode(QFileDialog::ExistingFiles);
  }
  fitPanel(dialog, window());
  auto files = runModal(window(), dialog, [](QDialog& dialog, int result) {
    return result == QDialog::Accepted ? static_cast<QFileDialog&>(dialog).selectedFiles()
                                       : QStringList();
  });
  if (!files || files->isEmpty()) return std::nullopt;
  std::vector<std::filesystem::path> chosen;
  for (const auto& file : *files) chosen.push_back(pathOf(file));
  return chosen;
}

// --- The view.

namespace {

FileBrowserModel::Options desktopOptions(std::shared_ptr<RcloneDaemon> daemon) {
  FileBrowserModel::Options options;
  options.daemon = std::move(daemon);
  return options;
}

}  // namespace

FileBrowserView::FileBrowserView(const Connection& connection, std::shared_ptr<RcloneDaemon> daemon,
                                 std::function<void()> activateApplication, QWidget* parent)
    : FileBrowserView(connection, desktopOptions(std::move(daemon)), parent,
                      std::move(activateApplication)) {}

FileBrowserView::FileBrowserView(const Connection& connection, FileBrowserModel::Options options,
                                 QWidget* parent, std::function<void()> activateApplication)
    : QWidget(parent) {
  if (!options.dialogs)
    options.dialogs = std::make_shared<QtFileBrowserDialogs>(this, activateApplication);
  // The save panel starts in the downloads folder, or at home without one; never in the
  // program's working folder.
  if (options.downloads.empty()) options.downloads = pathOf(panelFolder());
  model_ = FileBrowserModel::create(connection, std::move(options));
  // The watcher's questions come up on their own: a file may be saved after its window closed.
  if (!model_->edits().hasAlerts())
    model_->edits().setAlerts(
        std::make_shared<QtFileBrowserDialogs>(nullptr, std::move(activateApplication)));
  build();
  token_ = model_->subscribe([this](FileBrowserModel::Property property) { update(property); });
  updateTitle();
  updateRows();
  updateOverlay();
  updateStatus();
  updateControls();
}

FileBrowserView::~FileBrowserView() {
  model_->unsubscribe(token_);
  if (nameSheet_) nameSheet_->dismiss();
  if (previewSheet_) previewSheet_->dismiss();
}

QSize FileBrowserView::minimumSizeHint() const {
  return QWidget::minimumSizeHint().expandedTo(QSize(minimumWidth, minimumHeight));
}

void FileBrowserView::build() {
  setMinimumSize(minimumWidth, minimumHeight);
  setAcceptDrops(true);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // Toolbar: Back leads; the others keep to the trailing edge.
  auto* toolbar = new QWidget;
  auto* tools = new QHBoxLayout(toolbar);
  tools->setContentsMargins(8, 6, 8, 6);
  tools->setSpacing(4);
  back_ = toolButton(uiText("Back"),
                     QIcon::fromTheme("go-previous", style()->standardIcon(QStyle::SP_ArrowBack)));
  refresh_ =
      toolButton(uiText("Refresh"),
                 QIcon::fromTheme("view-refresh", style()->standardIcon(QStyle::SP_BrowserReload)));
  preview_ = toolButton(
      uiText("Preview"),
      QIcon::fromTheme("view-preview", style()->standardIcon(QStyle::SP_FileDialogContentsView)),
      uiText("Preview the selected file (Space)"));
  add_ = toolButton(uiText("Add"), QIcon::fromTheme("list-add", plusIcon(palette())),
                    uiText("Upload files or create a folder"));
  add_->setPopupMode(QToolButton::InstantPopup);
  auto* addMenu = new QMenu(add_);
  connect(addMenu->addAction(uiText("Upload Files…")), &QAction::triggered, this,
          [this] { model_->chooseAndUpload(false); });
  connect(addMenu->addAction(uiText("Upload Folders…")), &QAction::triggered, this,
          [this] { model_->chooseAndUpload(true); });
  addMenu->addSeparator();
  connect(addMenu->addAction(uiText("New Folder…")), &QAction::triggered, this,
          [this] { model_->startNewFolder(); });
  add_->setMenu(addMenu);
  tools->addWidget(back_);
  tools->addStretch();
  tools->addWidget(refresh_);
  tools->addWidget(preview_);
  tools->addWidget(add_);
  connect(back_, &QToolButton::clicked, this, [this] { model_->goUp(); });
  connect(refresh_, &QToolButton::clicked, this, [this] { model_->reload(); });
  connect(preview_, &QToolButton::clicked, this, [this] {
    if (auto file = model_->selectedFile(); file && model_->canPreview()) model_->quickLook(*file);
  });
  column->addWidget(toolbar);

  // The table.
  table_ = new QTableView;
  table_->setAccessibleName(uiText("Files"));
  rows_ = new FileBrowserTableModel(*model_, table_);
  table_->setModel(rows_);
  table_->setSelectionBehavior(QAbstractItemView::SelectRows);
  table_->setSelectionMode(QAbstractItemView::SingleSelection);
  table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table_->setShowGrid(false);
  table_->setAlternatingRowColors(true);
  table_->setWordWrap(false);
  table_->setTextElideMode(Qt::ElideMiddle);
  table_->setFrameShape(QFrame::NoFrame);
  table_->verticalHeader()->hide();
  table_->setContextMenuPolicy(Qt::CustomContextMenu);
  auto* header = table_->horizontalHeader();
  header->setHighlightSections(false);
  // The headings sort the rows; they are a control of their own for assistive tools.
  header->setAccessibleName(uiText("Columns"));
  header->setFocusPolicy(Qt::TabFocus);
  header->setSectionResizeMode(0, QHeaderView::Stretch);
  header->setSectionResizeMode(1, QHeaderView::Fixed);
  header->setSectionResizeMode(2, QHeaderView::Fixed);
  header->resizeSection(1, 90);
  header->resizeSection(2, 170);
  header->setSortIndicator(0, Qt::AscendingOrder);
  table_->setSortingEnabled(true);
  deepenSelection();
  connect(table_->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
          [this](const QModelIndex& current) {
            if (syncingSelection_) return;
            auto entry = entryAt(current);
            model_->setSelection(entry ? std::optional(entry->path) : std::nullopt);
          });
  connect(table_, &QAbstractItemView::activated, this, [this](const QModelIndex& index) {
    if (auto entry = entryAt(index)) model_->open(*entry);
  });
  connect(table_, &QWidget::customContextMenuRequested, this, [this](const QPoint& point) {
    auto entry = entryAt(table_->indexAt(point));
    showContextMenu(entry ? std::optional(entry->path) : std::nullopt,
                    table_->viewport()->mapToGlobal(point));
  });
  // The keys of file managers, where the rows have the focus: Space previews, F2 renames,
  // Delete deletes (asking first), Backspace and Alt+Left go back, and Shift+F10 or the Menu
  // key open the selected row's menu.
  auto onKey = [this](QKeySequence keys, auto action) {
    auto* shortcut = new QShortcut(keys, table_, nullptr, nullptr, Qt::WidgetShortcut);
    connect(shortcut, &QShortcut::activated, this, action);
  };
  onKey(QKeySequence(Qt::Key_Space), [this] { preview_->click(); });
  onKey(QKeySequence(Qt::Key_F2), [this] {
    if (auto entry = selectedEntry()) model_->startRename(*entry);
  });
  onKey(QKeySequence(Qt::Key_Delete), [this] {
    if (auto entry = selectedEntry()) model_->confirmDelete(*entry);
  });
  for (auto keys : {QKeySequence(Qt::Key_Backspace), QKeySequence(Qt::ALT | Qt::Key_Left)})
    onKey(keys, [this] {
      if (model_->canGoBack()) model_->goUp();
    });
  for (auto keys : {QKeySequence(Qt::Key_Menu), QKeySequence(Qt::SHIFT | Qt::Key_F10)})
    onKey(keys, [this] { showSelectionMenu(); });
  table_->installEventFilter(this);
  column->addWidget(table_, 1);
  overlay_ = new StateOverlay(table_->viewport());

  auto* divider = new QFrame;
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Sunken);
  column->addWidget(divider);

  // The status line.
  auto* statusBar = new QWidget;
  auto* line = new QHBoxLayout(statusBar);
  line->setContentsMargins(12, 7, 12, 7);
  line->setSpacing(8);
  spinner_ = new ActivitySpinner(12);
  activity_ = new QProgressBar;
  activity_->setTextVisible(false);
  activity_->setRange(0, 1000);
  activity_->setFixedSize(72, 10);
  activity_->setAccessibleName(uiText("Progress"));
  status_ = new QLabel;
  useTextStyle(status_, TextStyle::caption);
  useSecondaryText(status_);
  status_->setTextFormat(Qt::PlainText);
  // A hint or a busy line longer than a narrow window takes a second line.
  status_->setWordWrap(true);
  cancel_ = toolButton(uiText("Cancel"), QIcon());
  cancel_->setToolButtonStyle(Qt::ToolButtonTextOnly);
  useTextStyle(cancel_, TextStyle::caption);
  connect(cancel_, &QToolButton::clicked, this, [this] { model_->cancelBusy(); });
  line->addWidget(spinner_);
  line->addWidget(activity_);
  line->addWidget(status_, 1);
  line->addWidget(cancel_);
  column->addWidget(statusBar);

  highlight_ = new DropHighlight(this);

  setTabOrder(back_, refresh_);
  setTabOrder(refresh_, preview_);
  setTabOrder(preview_, add_);
  setTabOrder(add_, table_);
  setTabOrder(table_, cancel_);
}

std::optional<RemoteEntry> FileBrowserView::entryAt(const QModelIndex& index) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_->rows().size()))
    return std::nullopt;
  // The listing, not the row's copy: the table and the menus act on what was listed.
  return model_->entry(rows_->rows()[index.row()].path);
}

std::optional<RemoteEntry> FileBrowserView::selectedEntry() const {
  return model_->selection() ? model_->entry(*model_->selection()) : std::nullopt;
}

void FileBrowserView::showContextMenu(const std::optional<std::string>& rowPath, const QPoint& at) {
  if (shownMenu_) return;
  auto menu = contextMenu(rowPath);
  if (!menu) return;
  // A menu of its own event loop could outlive its window; this one ends with the loop below.
  auto* shown = menu.release();
  shownMenu_ = shown;
  connect(shown, &QMenu::aboutToHide, shown, &QObject::deleteLater);
  shown->popup(at);
}

void FileBrowserView::showSelectionMenu() {
  auto entry = selectedEntry();
  if (!entry) return;
  int row = rows_->rowOf(entry->path);
  table_->scrollTo(rows_->index(row, 0));
  auto place = table_->visualRect(rows_->index(row, 0));
  showContextMenu(entry->path,
                  table_->viewport()->mapToGlobal(QPoint(place.left() + 24, place.bottom())));
}

bool FileBrowserView::eventFilter(QObject* watched, QEvent* event) {
  // The desktop's own menu request from the keyboard is for the selected row, wherever the
  // pointer is.
  if (watched == table_ && event->type() == QEvent::ContextMenu &&
      static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard) {
    showSelectionMenu();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

std::unique_ptr<QMenu> FileBrowserView::contextMenu(const std::optional<std::string>& rowPath) {
  auto items = model_->contextMenu(rowPath);
  if (items.empty() || !rowPath) return nullptr;
  auto entry = *model_->entry(*rowPath);
  auto menu = std::make_unique<QMenu>(this);
  for (const auto& item : items) {
    if (item.action == FileBrowserModel::MenuItem::Action::divider) {
      menu->addSeparator();
      continue;
    }
    auto* action = menu->addAction(qtext(item.title));
    connect(action, &QAction::triggered, this,
            [this, action = item.action, entry] { model_->runMenuItem(action, entry); });
  }
  return menu;
}

QString FileBrowserView::windowTitleText() const {
  auto subtitle = model_->subtitle();
  return qtext(subtitle.empty() ? model_->title() : model_->title() + " — " + subtitle);
}

void FileBrowserView::update(FileBrowserModel::Property property) {
  using Property = FileBrowserModel::Property;
  switch (property) {
    case Property::path:
      updateTitle();
      updateControls();
      break;
    case Property::entries:
    case Property::order:
      updateRows();
      updateOverlay();
      updateControls();
      break;
    case Property::loading:
    case Property::failure: updateOverlay(); break;
    case Property::selection:
      updateSelection();
      updateControls();
      break;
    case Property::busy:
    case Property::saving:
      updateStatus();
      updateControls();
      break;
    case Property::naming: updateNaming(); break;
    case Property::previewing: updatePreview(); break;
    case Property::dropTargeted:
      highlight_->setVisible(model_->dropTargeted());
      highlight_->raise();
      break;
    case Property::newName: break;
  }
}

void FileBrowserView::updateTitle() {
  window()->setWindowTitle(windowTitleText());
}

void FileBrowserView::updateRows() {
  rows_->reset();
  const auto& order = model_->order();
  if (!order.empty()) {
    int column = static_cast<int>(order.front().key);
    auto direction = order.front().ascending ? Qt::AscendingOrder : Qt::DescendingOrder;
    auto* header = table_->horizontalHeader();
    if (header->sortIndicatorSection() != column || header->sortIndicatorOrder() != direction) {
      QSignalBlocker quiet(header);
      header->setSortIndicator(column, direction);
    }
  }
  updateSelection();
}

void FileBrowserView::updateSelection() {
  syncingSelection_ = true;
  int row = model_->selection() ? rows_->rowOf(*model_->selection()) : -1;
  if (row < 0) {
    table_->selectionModel()->clear();
  } else {
    table_->selectionModel()->setCurrentIndex(
        rows_->index(row, 0), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
  syncingSelection_ = false;
}

void FileBrowserView::updateOverlay() {
  static_cast<StateOverlay*>(overlay_)->show(model_->overlay(), model_->failure().value_or(""));
  layOutOverlays();
}

void FileBrowserView::updateStatus() {
  status_->setText(breakableAnywhere(qtext(model_->statusText())));
  // The break marks are for drawing; a screen reader says the line as it is.
  status_->setAccessibleName(qtext(model_->statusText()));
  // A copy of known size shows how far it is; other work just that it runs.
  auto fraction = model_->busyProgress();
  bool working = model_->statusShowsProgress();
  spinner_->setVisible(working && !fraction);
  activity_->setVisible(working && fraction);
  if (fraction) activity_->setValue(static_cast<int>(*fraction * 1000));
  cancel_->setVisible(model_->canCancelBusy());
}

void FileBrowserView::updateControls() {
  back_->setEnabled(model_->canGoBack());
  preview_->setEnabled(model_->canPreview());
  add_->setEnabled(model_->canAdd());
}

void FileBrowserView::updateNaming() {
  if (!model_->naming()) {
    if (nameSheet_) nameSheet_->dismiss();
    return;
  }
  if (nameSheet_) return;
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(20, 18, 20, 14);
  column->setSpacing(10);
  auto* title = new QLabel(breakableAnywhere(qtext(model_->namingTitle())));
  title->setAccessibleName(qtext(model_->namingTitle()));
  auto titleFont = title->font();
  titleFont.setBold(true);
  title->setFont(titleFont);
  title->setTextFormat(Qt::PlainText);
  // A long name wraps rather than widening the sheet past the screen.
  title->setWordWrap(true);
  auto* row = new QHBoxLayout;
  auto* caption = new QLabel(uiText("Name"));
  auto* field = new QLineEdit(qtext(model_->newName()));
  field->setObjectName("nameField");
  field->setMinimumWidth(260);
  caption->setBuddy(field);
  row->addWidget(caption);
  row->addWidget(field, 1);
  auto* buttons = new QDialogButtonBox;
  auto* cancel = buttons->addButton(uiText("Cancel"), QDialogButtonBox::RejectRole);
  auto* ok = buttons->addButton(uiText("OK"), QDialogButtonBox::AcceptRole);
  column->addWidget(title);
  column->addLayout(row);
  column->addWidget(buttons);
  connect(field, &QLineEdit::textChanged, this,
          [this](const QString& text) { model_->setNewName(text.toStdString()); });
  connect(ok, &QPushButton::clicked, this, [this] { model_->commitNaming(); });
  connect(cancel, &QPushButton::clicked, this, [this] { model_->clearNaming(); });
  nameSheet_ = new Sheet(this, content, [this] { model_->clearNaming(); });
  nameSheet_->setWindowTitle(qtext(model_->namingTitle()));
  // Only a button inside its dialog can become the dialog's default.
  ok->setDefault(true);
  QWidget::setTabOrder(field, cancel);
  QWidget::setTabOrder(cancel, ok);
  nameSheet_->open();
  // After opening: a dialog that opens gives the focus to its first button. A file's new
  // name is typed over its name, its extension kept.
  const auto& naming = *model_->naming();
  if (naming.kind == FileBrowserNaming::Kind::rename) {
    auto stem = renameSelection(model_->newName(), naming.entry.isDir);
    field->setSelection(0, static_cast<int>(qtext(model_->newName().substr(0, stem)).size()));
  } else {
    field->selectAll();
  }
  field->setFocus();
}

void FileBrowserView::updatePreview() {
  const auto& preview = model_->previewing();
  if (!preview) {
    if (previewSheet_) previewSheet_->dismiss();
    return;
  }
  if (previewSheet_) previewSheet_->dismiss();
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(12, 12, 12, 12);
  QWidget* shown = nullptr;
  QSize wanted(640, 440);
  if (preview->kind == FileBrowserPreview::Kind::image) {
    QPixmap picture;
    picture.loadFromData(reinterpret_cast<const uchar*>(preview->data.data()),
                         static_cast<uint>(preview->data.size()), "PNG");
    auto* label = new QLabel;
    label->setAlignment(Qt::AlignCenter);
    label->setPixmap(picture);
    label->setAccessibleName(qtext(preview->name));
    auto* scroll = new QScrollArea;
    scroll->setWidget(label);
    scroll->setWidgetResizable(true);
    scroll->setAccessibleName(qtext(preview->name));
    shown = scroll;
    wanted = QSize(std::min(picture.width() + 4, 900), std::min(picture.height() + 4, 640));
  } else {
    auto* text = new QPlainTextEdit(qtext(preview->data));
    text->setReadOnly(true);
    text->setAccessibleName(qtext(preview->name));
    text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    shown = text;
  }
  auto* name = new QLabel(qtext(preview->name));
  auto nameFont = name->font();
  nameFont.setBold(true);
  name->setFont(nameFont);
  name->setTextFormat(Qt::PlainText);
  column->addWidget(name);
  auto* buttons = new QDialogButtonBox;
  auto* close = buttons->addButton(uiText("Close"), QDialogButtonBox::AcceptRole);
  connect(close, &QPushButton::clicked, this, [this] { model_->closePreview(); });
  column->addWidget(shown, 1);
  column->addWidget(buttons);
  // The preview at its size where the screen has room, else the sheet fits the screen whole
  // (Close and the title bar's close in reach) and the picture or text scrolls in it.
  shown->setMinimumSize(wanted);
  QSize size = content->sizeHint();
  shown->setMinimumSize(0, 0);
  previewSheet_ = new Sheet(
      this, content, [this] { model_->closePreview(); }, size);
  previewSheet_->setWindowTitle(qtext(preview->name));
  close->setDefault(true);
  previewSheet_->open();
}

void FileBrowserView::layOutOverlays() {
  overlay_->setGeometry(table_->viewport()->rect().adjusted(24, 0, -24, 0));
  highlight_->setGeometry(rect());
  highlight_->raise();
}

void FileBrowserView::deepenSelection() {
  // The selection's fill deepened as the main window's list has it, where the desktop's accent
  // is too light for the selected row's texts to read on it; from the window's palette, which
  // follows the desktop's, with room above the guidelines' 4.5 for a style that shades it.
  constexpr double selectionRatio = 5;
  QPalette rows = table_->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive})
    rows.setColor(group, QPalette::Highlight, accentFill(palette(), group, selectionRatio));
  table_->setPalette(rows);
}

void FileBrowserView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange && table_) deepenSelection();
  // The drawn plus follows the desktop's change of theme.
  if (event->type() == QEvent::PaletteChange && !QIcon::hasThemeIcon("list-add"))
    add_->setIcon(plusIcon(palette()));
}

void FileBrowserView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  updateTitle();
  layOutOverlays();
  if (!started_) {
    started_ = true;
    // A window shows its indicator from the start; its first listing starts with it.
    if (model_->loading() && model_->entries().empty() && model_->reloads() == 0) model_->load();
  }
}

void FileBrowserView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layOutOverlays();
}

void FileBrowserView::dragEnterEvent(QDragEnterEvent* event) {
  if (!event->mimeData()->hasUrls()) return event->ignore();
  event->acceptProposedAction();
  model_->setDropTargeted(true);
}

void FileBrowserView::dragMoveEvent(QDragMoveEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void FileBrowserView::dragLeaveEvent(QDragLeaveEvent* event) {
  model_->setDropTargeted(false);
  QWidget::dragLeaveEvent(event);
}

void FileBrowserView::dropEvent(QDropEvent* event) {
  model_->setDropTargeted(false);
  FileBrowserModel::DroppedItems items;
  for (const auto& url : event->mimeData()->urls())
    items.push_back(url.isLocalFile() ? std::optional(pathOf(url.toLocalFile())) : std::nullopt);
  if (!model_->acceptsDrop(items)) return event->ignore();
  event->acceptProposedAction();
  // The replace question is modal; it comes up once the drop has ended, so the program the
  // items came from is not left waiting for an answer.
  QMetaObject::invokeMethod(
      this, [this, items] { model_->handleDrop(items); }, Qt::QueuedConnection);
}

}  // namespace tarnwick
