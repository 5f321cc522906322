#include "App/MainWindow/MainWindow.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QShowEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "App/Import/ImportView.h"
#include "App/MainWindow/ConnectionDetailView.h"
#include "App/MainWindow/EmptyStateView.h"
#include "App/Onboarding/AllowFinderStep.h"
#include "App/Onboarding/OnboardingControls.h"
#include "App/Onboarding/OnboardingView.h"
#include "App/Settings/UsagePrompt.h"
#include "App/SetupScreens/AddConnectionView.h"
#include "App/SetupScreens/ProviderPickerView.h"
#include "App/SetupScreens/SetupFlowView.h"
#include "App/SetupScreens/SignInAgainView.h"
#include "App/Widgets/BuildingBlockWidgets.h"
#include "App/Widgets/ScreenStyle.h"
#include "App/Widgets/Sheet.h"
#include "App/Widgets/Symbols.h"
#include "Platform/Foundation/Log.h"
#include "Shared/Localization.h"

namespace tarnwick {

namespace {

constexpr QSize minimumContent{720, 460};
constexpr int sidebarMinimum = 220;
constexpr int sidebarIdeal = 250;
constexpr int idRole = Qt::UserRole + 1;
constexpr QSize allowSheetSize{560, 520};

const platform::Logger& windowLog() {
  static const platform::Logger log("app.tarnwick.mac", "app");
  return log;
}

}  // namespace

MainWindowSheets MainWindowSheets::standard() {
  MainWindowSheets sheets;
  sheets.addConnection = [](AppModel& model, std::function<void()> close) {
    auto* view = new AddConnectionView(model, std::move(close));
    return SheetContent{view, [view] { view->cancel(); }, {}};
  };
  sheets.signInAgain = [](AppModel& model, std::shared_ptr<ConnectionSetup> setup,
                          std::function<void()> close) {
    auto* view = new SignInAgainView(model, std::move(setup), std::move(close));
    return SheetContent{view, [view] { view->cancel(); }, {}};
  };
  sheets.importSource = [](AppModel& model, std::shared_ptr<const ImportSource> source,
                           std::function<void()> close) {
    auto* view = new ImportView(model, std::move(source), std::move(close));
    return SheetContent{view, [view] { view->cancel(); }, {}};
  };
  sheets.allowFinder = [](AppModel& model, std::function<void()> next) {
    // Closing the sheet any other way is "I'll Do This Later" too.
    return SheetContent{new AllowFinderStep(model, next), next, allowSheetSize};
  };
  return sheets;
}

MainWindow::MainWindow(AppModel& model, WindowActions actions, MainWindowSheets sheets,
                       QWidget* parent)
    : QWidget(parent), viewModel_(model, std::move(actions)), sheets_(std::move(sheets)) {
  setObjectName("MainWindow");
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  branches_ = new QStackedWidget;
  layout->addWidget(branches_);
  buildSplit();
  token_ = viewModel_.subscribe([this] { scheduleRefresh(); });
  // Each activation of the application reads the drive states again.
  connect(qApp, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) viewModel_.applicationBecameActive();
          });
  refresh();
}

void MainWindow::fillMenu(QMenu* menu) {
  menu->clear();
  for (auto& row : viewModel_.actions().menu()) {
    if (row.text.empty()) {
      if (!menu->isEmpty() && !menu->actions().back()->isSeparator()) menu->addSeparator();
      continue;
    }
    auto* action = menu->addAction(qtext(row.text));
    // Run once the menu is gone: an entry may open a window or quit.
    connect(action, &QAction::triggered, this,
            [run = std::move(row.action)] { QTimer::singleShot(0, qApp, run); });
  }
}

MainWindow::~MainWindow() {
  viewModel_.unsubscribe(token_);
  if (sheet_) {
    dismissing_ = true;
    delete sheet_.data();
  }
  if (onScreen_) viewModel_.disappear();
}

QSize MainWindow::minimumSizeHint() const {
  // Never more than the screen has (a small screen, a large scale): the window must fit on
  // it whole, and its panes scroll or wrap instead.
  return QWidget::minimumSizeHint()
      .expandedTo(minimumContent)
      .boundedTo(fitOnScreen(this, minimumContent));
}

void MainWindow::buildSplit() {
  split_ = new QWidget;
  split_->setObjectName("SplitView");
  auto* column = new QVBoxLayout(split_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  auto* toolbar = new QToolBar;
  toolbar->setObjectName("Toolbar");
  toolbar->setMovable(false);
  toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  auto* spacer = new QWidget;
  spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  toolbar->addWidget(spacer);
  auto* add = toolbar->addAction(qtext(localized("Add Connection")));
  toolbarAction_ = add;
  add->setToolTip(qtext(localized("Add a server or cloud service")));
  connect(add, &QAction::triggered, this, [this] { viewModel_.addConnection(); });
  toolbarAdd_ = qobject_cast<QToolButton*>(toolbar->widgetForAction(add));
  if (toolbarAdd_) {
    toolbarAdd_->setObjectName("ToolbarAddConnection");
    toolbarAdd_->setFocusPolicy(Qt::TabFocus);
  }
  if (viewModel_.actions().menu) {
    // Settings, transfers and the rest of the tray's entries, for desktops without a tray.
    menuButton_ = new QToolButton;
    menuButton_->setObjectName("ToolbarMenu");
    menuButton_->setAccessibleName(qtext(localized("Menu")));
    menuButton_->setToolTip(qtext(localized("Menu")));
    menuButton_->setAutoRaise(true);
    menuButton_->setFocusPolicy(Qt::TabFocus);
    menuButton_->setPopupMode(QToolButton::InstantPopup);
    // The lines say it is a menu; the arrow Qt adds would only crowd them.
    menuButton_->setStyleSheet("QToolButton::menu-indicator { image: none; width: 0; }");
    auto* menu = new QMenu(menuButton_);
    menu->setAccessibleName(qtext(localized("Menu")));
    connect(menu, &QMenu::aboutToShow, this, [this, menu] { fillMenu(menu); });
    menuButton_->setMenu(menu);
    toolbar->addWidget(menuButton_);
    // F10 opens it, as a window's main menu opens on this desktop.
    auto* open = new QAction(this);
    open->setShortcut(QKeySequence(Qt::Key_F10));
    open->setShortcutContext(Qt::WindowShortcut);
    connect(open, &QAction::triggered, menuButton_, &QToolButton::showMenu);
    addAction(open);
  }
  column->addWidget(toolbar);

  splitter_ = new QSplitter(Qt::Horizontal);
  splitter_->setChildrenCollapsible(false);
  column->addWidget(splitter_, 1);

  sidebar_ = new QWidget;
  sidebar_->setObjectName("Sidebar");
  sidebar_->setMinimumWidth(sidebarMinimum);
  auto* sidebarLayout = new QVBoxLayout(sidebar_);
  sidebarLayout->setContentsMargins(0, 0, 0, 0);
  sidebarLayout->setSpacing(0);
  list_ = new QListWidget;
  list_->setObjectName("Connections");
  list_->setAccessibleName(qtext(localized("Connections")));
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  list_->setFrameShape(QFrame::NoFrame);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  sidebarLayout->addWidget(list_, 1);
  auto* addHolder = new QWidget;
  auto* addLayout = new QVBoxLayout(addHolder);
  addLayout->setContentsMargins(10, 10, 10, 10);
  sidebarAdd_ = new QPushButton(qtext(localized("Add Connection")));
  sidebarAdd_->setObjectName("SidebarAddConnection");
  sidebarAdd_->setMinimumHeight(sidebarAdd_->sizeHint().height() + 6);
  addLayout->addWidget(sidebarAdd_);
  sidebarLayout->addWidget(addHolder);
  splitter_->addWidget(sidebar_);

  detailArea_ = new QStackedWidget;
  detailArea_->setObjectName("DetailArea");
  emptyState_ = new EmptyStateView(viewModel_);
  detailArea_->addWidget(emptyState_);
  splitter_->addWidget(detailArea_);
  splitter_->setStretchFactor(0, 0);
  splitter_->setStretchFactor(1, 1);
  splitter_->setSizes({sidebarIdeal, minimumContent.width()});
  refreshIcons();

  connect(sidebarAdd_, &QPushButton::clicked, this, [this] { viewModel_.addConnection(); });
  connect(list_, &QListWidget::itemSelectionChanged, this, [this] {
    auto selected = list_->selectedItems();
    if (selected.isEmpty()) return;  // the selection stays when nothing is picked
    viewModel_.select(selected.front()->data(idRole).toString().toStdString());
  });
  connect(list_, &QListWidget::customContextMenuRequested, this, [this](const QPoint& position) {
    auto* item = list_->itemAt(position);
    if (!item) item = list_->currentItem();
    if (!item) return;
    if (auto* menu = contextMenu(list_->row(item)))
      menu->popup(list_->viewport()->mapToGlobal(list_->visualItemRect(item).center()));
  });
  branches_->addWidget(split_);
}

QMenu* MainWindow::contextMenu(int row) {
  if (row < 0 || row >= static_cast<int>(shownRows_.size())) return nullptr;
  const auto& id = shownRows_[row].id;
  std::optional<Connection> connection;
  for (const auto& each : viewModel_.model().connections())
    if (each.id == id) connection = each;
  if (!connection) return nullptr;
  auto* menu = new QMenu(this);
  menu->setObjectName("ConnectionMenu");
  menu->setAttribute(Qt::WA_DeleteOnClose);
  for (const auto& item : MainWindowModel::contextMenu(*connection)) {
    auto* action = menu->addAction(qtext(item.title));
    connect(action, &QAction::triggered, this,
            [this, action = item.action, connection = *connection] {
              viewModel_.perform(action, connection);
            });
  }
  return menu;
}

QWidget* MainWindow::makeRow(const MainWindowModel::Row& row) {
  auto* widget = new QWidget;
  auto* layout = new QHBoxLayout(widget);
  layout->setContentsMargins(8, 2 + 3, 8, 2 + 3);
  layout->setSpacing(10);
  layout->addWidget(new ConnectionIcon(row.preset, 26), 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  auto* name = new QLabel;
  name->setObjectName("RowName");
  name->setText(name->fontMetrics().elidedText(qtext(row.name), Qt::ElideRight, 400));
  name->setMinimumWidth(40);
  name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  texts->addWidget(name);
  auto* line = new QHBoxLayout;
  line->setSpacing(4);
  line->addWidget(new StatusDot(row.state), 0, Qt::AlignVCenter);
  auto* service = styledLabel(qtext(row.service), TextStyle::caption, true);
  service->setObjectName("RowService");
  service->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  line->addWidget(service, 1);
  texts->addLayout(line);
  layout->addLayout(texts, 1);
  return widget;
}

void MainWindow::scheduleRefresh() {
  // Changes come in bursts, sometimes from inside a click of a control that a refresh
  // replaces: one refresh after the event at hand.
  if (refreshPending_) return;
  refreshPending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        refreshPending_ = false;
        refresh();
      },
      Qt::QueuedConnection);
}

void MainWindow::refresh() {
  refreshBranch();
  if (!viewModel_.showsOnboarding()) {
    refreshList();
    refreshSelection();
    refreshDetail();
  }
  refreshSheets();
}

void MainWindow::refreshBranch() {
  if (viewModel_.showsOnboarding()) {
    if (!onboarding_) {
      onboarding_ = new OnboardingView(viewModel_.model());
      branches_->addWidget(onboarding_);
    }
    branches_->setCurrentWidget(onboarding_);
    if (window() != this) window()->setWindowTitle(qtext(localized("Tarnwick")));
    return;
  }
  branches_->setCurrentWidget(split_);
  if (onboarding_) {
    // Out of the way later: this may run inside the onboarding's own button.
    branches_->removeWidget(onboarding_);
    onboarding_->hide();
    onboarding_->deleteLater();
    onboarding_ = nullptr;
  }
}

void MainWindow::refreshList() {
  auto rows = viewModel_.rows();
  if (listBuilt_ && rows == shownRows_) return;
  QSignalBlocker block(list_);
  if (!listBuilt_) list_->clear();
  listBuilt_ = true;
  // Only what changed is made again: the rows the old and new lists share at their start and
  // at their end stay. An add, a removal or one drive's new state touches one row, however
  // many connections there are.
  const auto& old = shownRows_;
  size_t same = 0;
  while (same < rows.size() && same < old.size() && rows[same] == old[same]) ++same;
  size_t sameAtEnd = 0;
  while (sameAtEnd < rows.size() - same && sameAtEnd < old.size() - same &&
         rows[rows.size() - 1 - sameAtEnd] == old[old.size() - 1 - sameAtEnd])
    ++sameAtEnd;
  for (size_t index = old.size() - sameAtEnd; index-- > same;)
    delete list_->takeItem(static_cast<int>(index));
  for (size_t index = same; index < rows.size() - sameAtEnd; ++index) {
    const auto& row = rows[index];
    auto* item = new QListWidgetItem;
    item->setData(idRole, qtext(row.id));
    // What assistive technology reads for the row that the row's widget draws.
    item->setData(Qt::AccessibleTextRole,
                  qtext(row.name + ", " + row.service + ", " + row.state.label()));
    auto* widget = makeRow(row);
    item->setSizeHint(widget->sizeHint());
    list_->insertItem(static_cast<int>(index), item);
    list_->setItemWidget(item, widget);
  }
  shownRows_ = std::move(rows);
}

void MainWindow::refreshSelection() {
  QSignalBlocker block(list_);
  const auto& selection = viewModel_.selection();
  QListWidgetItem* selected = nullptr;
  for (int index = 0; index < list_->count(); ++index) {
    auto* item = list_->item(index);
    if (!selected && selection && item->data(idRole).toString().toStdString() == *selection)
      selected = item;
  }
  if (selected) {
    list_->setCurrentItem(selected);
  } else {
    list_->clearSelection();
    list_->setCurrentItem(nullptr);
  }
  // The selection's fill deepened as the accent buttons' is, where the desktop's accent is too
  // light for text to read on it; from the window's palette, which follows the desktop's. The
  // style shades the fill from top to bottom, hence the room above the guidelines' 4.5.
  constexpr double selectionRatio = 5;
  QPalette listPalette = list_->palette();
  for (auto group : {QPalette::Active, QPalette::Inactive})
    listPalette.setColor(group, QPalette::Highlight, accentFill(palette(), group, selectionRatio));
  list_->setPalette(listPalette);
  // The row's own texts read on the selection's fill as the list's would, the second line
  // fainter but no less readable.
  for (int index = 0; index < list_->count(); ++index) {
    auto* item = list_->item(index);
    auto* row = list_->itemWidget(item);
    if (!row) continue;
    QPalette texts;
    if (item == selected) {
      QColor ink = palette().color(QPalette::HighlightedText);
      // Inside a list a text is drawn in the text colour, not the window's.
      texts.setColor(QPalette::WindowText, ink);
      texts.setColor(QPalette::Text, ink);
      ink.setAlphaF(0.8f);
      texts.setColor(
          QPalette::PlaceholderText,
          readableOn(ink, accentFill(palette(), QPalette::Active, selectionRatio), selectionRatio));
    }
    row->setPalette(texts);
  }
}

void MainWindow::refreshIcons() {
  QIcon plus = symbolIcon("plus", palette().color(QPalette::ButtonText), 16);
  toolbarAction_->setIcon(plus);
  sidebarAdd_->setIcon(plus);
  if (menuButton_)
    menuButton_->setIcon(
        symbolIcon("line.3.horizontal", palette().color(QPalette::ButtonText), 16));
}

void MainWindow::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::PaletteChange && sidebarAdd_) {
    refreshIcons();
    refreshSelection();
  }
}

ConnectionDetailView* MainWindow::detail() const {
  return detail_ && detailArea_->currentWidget() == detail_ ? detail_.data() : nullptr;
}

void MainWindow::refreshDetail() {
  auto connection = viewModel_.selectedConnection();
  if (connection && detail_ && detailID_ == connection->id) {
    // Changes to the same connection: the pane stays, with what is being typed in it.
    detail_->setConnection(*connection);
    detailArea_->setCurrentWidget(detail_);
    return;
  }
  if (detail_) {
    // Another connection gets a pane of its own; the old one leaves the screen first.
    detailArea_->setCurrentWidget(emptyState_);
    detailArea_->removeWidget(detail_);
    detail_->hide();
    detail_->deleteLater();
    detail_ = nullptr;
    detailID_.clear();
  }
  if (!connection) {
    emptyState_->refresh();
    detailArea_->setCurrentWidget(emptyState_);
    if (window() != this && isVisible()) window()->setWindowTitle(qtext(localized("Tarnwick")));
    return;
  }
  detail_ = new ConnectionDetailView(viewModel_.model(), *connection, viewModel_.actions());
  detailID_ = connection->id;
  detailArea_->addWidget(detail_);
  detailArea_->setCurrentWidget(detail_);
}

void MainWindow::refreshSheets() {
  auto current = sheet_ ? presented_ : MainWindowModel::SheetRequest{};
  auto wanted = viewModel_.sheetToShow(current);
  if (sheet_ && wanted == current) {
    // A sheet hidden with its window comes back with it.
    if (onScreen_ && !sheet_->isVisible()) sheet_->open();
    return;
  }
  if (sheet_) {
    dismissing_ = true;
    sheet_->dismiss();
    dismissing_ = false;
    sheet_ = nullptr;
  }
  presented_ = {};
  if (wanted.kind == MainWindowModel::SheetKind::none || !onScreen_) return;

  auto& model = viewModel_.model();
  auto close = [this, wanted] { viewModel_.sheetClosed(wanted); };
  SheetContent content;
  switch (wanted.kind) {
    case MainWindowModel::SheetKind::import:
      if (sheets_.importSource) content = sheets_.importSource(model, model.importSource(), close);
      break;
    case MainWindowModel::SheetKind::addConnection:
      if (sheets_.addConnection) content = sheets_.addConnection(model, close);
      break;
    case MainWindowModel::SheetKind::signInAgain:
      if (sheets_.signInAgain) content = sheets_.signInAgain(model, model.signInSetup(), close);
      break;
    case MainWindowModel::SheetKind::allowFinder:
      if (sheets_.allowFinder) content = sheets_.allowFinder(model, close);
      if (!content.cancel) content.cancel = close;
      break;
    case MainWindowModel::SheetKind::none: break;
  }
  if (!content.widget) {
    windowLog().error("The main window has no screen for the sheet it was asked for");
    return;
  }
  auto* sheet = new Sheet(this, content.widget, content.cancel, content.size);
  sheet_ = sheet;
  presented_ = wanted;
  connect(sheet, &QDialog::finished, this, [this, wanted, sheet] { sheetFinished(wanted, sheet); });
  sheet->open();
}

void MainWindow::sheetFinished(const MainWindowModel::SheetRequest& request, Sheet* sheet) {
  if (dismissing_) return;
  if (sheet_ == sheet) {
    sheet_ = nullptr;
    presented_ = {};
  }
  // Closed some other way than through its binding: the binding follows.
  viewModel_.sheetClosed(request);
  scheduleRefresh();
}

void MainWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (event->spontaneous() || onScreen_) return;
  onScreen_ = true;
  // Every showing of the onboarding starts on its first page.
  if (onboarding_ && viewModel_.showsOnboarding()) {
    branches_->removeWidget(onboarding_);
    onboarding_->hide();
    onboarding_->deleteLater();
    onboarding_ = nullptr;
  }
  viewModel_.appear();
  refresh();
  // Asked over whatever the window shows, at each showing until answered.
  UsagePrompt(true).presentOver(window());
}

void MainWindow::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (event->spontaneous() || !onScreen_) return;
  onScreen_ = false;
  viewModel_.disappear();
}

}  // namespace tarnwick
