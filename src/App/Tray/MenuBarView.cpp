#include "App/Tray/MenuBarView.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPropertyAnimation>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "App/Tray/DriveRowView.h"
#include "App/Updates/UpdateBanner.h"
#include "App/Updates/Updater.h"
#include "App/Widgets/BuildingBlockWidgets.h"
#include "App/Widgets/Symbols.h"
#include "Platform/Foundation/Bundle.h"
#include "Shared/Localization.h"

namespace tarnwick {

namespace {

constexpr double captionScale = 0.85;
constexpr double calloutScale = 0.95;

QFrame* divider() {
  auto* line = new QFrame;
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  return line;
}

QFont scaled(QFont font, double scale, QFont::Weight weight = QFont::Normal) {
  font.setPointSizeF(font.pointSizeF() * scale);
  font.setWeight(weight);
  return font;
}

QColor secondary(const QPalette& palette) {
  return palette.color(QPalette::PlaceholderText);
}

QColor summaryColor(StatusSummary::Color tint, const QPalette& palette) {
  switch (tint) {
    case StatusSummary::Color::orange: return color(NamedColor::orange, palette);
    case StatusSummary::Color::green: return color(NamedColor::green, palette);
    case StatusSummary::Color::secondary: break;
  }
  return secondary(palette);
}

// A group of lines padded by 6 on every side, as both banners and both menus are.
QWidget* padded(QWidget* content) {
  auto* holder = new QWidget;
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(6, 6, 6, 6);
  layout->setSpacing(0);
  layout->addWidget(content);
  return holder;
}

}  // namespace

MenuBarView::MenuBarView(std::shared_ptr<MenuBarViewModel> viewModel, QWidget* parent)
    : QWidget(parent), viewModel_(std::move(viewModel)) {
  setObjectName("MenuBarView");
  // Its grey texts and symbols take the palette's placeholder colour, made readable.
  keepSecondaryTextReadable();
  setFixedWidth(popoverWidth);
  // Without drives the popover itself holds the focus; it is named as its window is.
  setFocusPolicy(Qt::ClickFocus);
  setAccessibleName(qtext(platform::Bundle::main()->localizedString("Tarnwick", "Tarnwick")));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  // On a screen too low for all of it the popover scrolls as a whole, its drive list then at
  // its full height: every control stays in reach, and there is one scroll bar, never two.
  page_ = new QScrollArea;
  page_->setObjectName("PopoverPage");
  page_->setFrameShape(QFrame::NoFrame);
  page_->setWidgetResizable(true);
  page_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  page_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  page_->setFocusPolicy(Qt::NoFocus);
  page_->setAutoFillBackground(false);
  page_->viewport()->setAutoFillBackground(false);
  body_ = new QWidget;
  body_->setAutoFillBackground(false);
  page_->setWidget(body_);
  outer->addWidget(page_);
  auto* column = new QVBoxLayout(body_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  // 1. The update banner, when the model has the process's updater.
  if (auto updater = viewModel_->model().updater) {
    std::weak_ptr<MenuBarViewModel> weak = viewModel_;
    updateBanner_ = new UpdateBanner(*updater, [weak] {
      if (auto self = weak.lock()) self->beforeUpdateCheck();
    });
    column->addWidget(updateBanner_);
  }

  // 2. The summary line.
  summaryBlock_ = new QWidget;
  auto* summaryColumn = new QVBoxLayout(summaryBlock_);
  summaryColumn->setContentsMargins(0, 0, 0, 0);
  summaryColumn->setSpacing(0);
  auto* summaryLabel = new QWidget;
  auto* summaryLine = new QHBoxLayout(summaryLabel);
  summaryLine->setContentsMargins(0, 0, 0, 0);
  summaryLine->setSpacing(10);
  summarySymbol_ = new QLabel;
  summaryText_ = new QLabel;
  summaryText_->setFont(scaled(font(), calloutScale, QFont::Medium));
  summaryLine->addWidget(summarySymbol_);
  summaryLine->addWidget(summaryText_);
  summaryLine->addStretch();
  summary_ = new MenuRowButtonStyle::HoverRow(summaryLabel);
  summary_->setObjectName("Summary");
  summaryColumn->addWidget(padded(summary_));
  summaryColumn->addWidget(divider());
  column->addWidget(summaryBlock_);
  connect(summary_, &QAbstractButton::clicked, this, [this] { viewModel_->manageConnections(); });

  // 3. The banner for drives that are switched off.
  finderBlock_ = new QWidget;
  auto* finderColumn = new QVBoxLayout(finderBlock_);
  finderColumn->setContentsMargins(0, 0, 0, 0);
  finderColumn->setSpacing(0);
  auto* finderLabel = new QWidget;
  auto* finderLine = new QHBoxLayout(finderLabel);
  finderLine->setContentsMargins(0, 0, 0, 0);
  finderLine->setSpacing(8);
  auto* warning = new QLabel;
  warning->setObjectName("FinderBannerSymbol");
  warning->setAlignment(Qt::AlignTop);
  finderLine->addWidget(warning, 0, Qt::AlignTop);
  auto* finderTexts = new QVBoxLayout;
  finderTexts->setSpacing(2);
  auto* finderTitle = new QLabel(qtext(localized("Tarnwick's drives aren't on yet")));
  finderTitle->setFont(scaled(font(), calloutScale, QFont::Medium));
  auto* finderDetail = new QLabel(
      qtext(localized("Your drives won't appear until you turn them on. Click to fix.")));
  finderDetail->setFont(scaled(font(), captionScale));
  useSecondaryText(finderDetail);
  finderDetail->setWordWrap(true);
  finderTexts->addWidget(finderTitle);
  finderTexts->addWidget(finderDetail);
  finderLine->addLayout(finderTexts, 1);
  finderBanner_ = new MenuRowButtonStyle::HoverRow(finderLabel);
  finderBanner_->setObjectName("FinderBanner");
  finderBanner_->setText(finderTitle->text());
  finderBanner_->setAccessibleName(finderTitle->text());
  finderBanner_->setAccessibleDescription(finderDetail->text());
  finderColumn->addWidget(padded(finderBanner_));
  finderColumn->addWidget(divider());
  column->addWidget(finderBlock_);
  connect(finderBanner_, &QAbstractButton::clicked, this,
          [this] { viewModel_->finderBannerClicked(); });

  // 4. No connections: the empty state.
  empty_ = new QWidget;
  empty_->setObjectName("EmptyState");
  auto* emptyColumn = new QVBoxLayout(empty_);
  emptyColumn->setContentsMargins(20, 20, 20, 20);
  emptyColumn->setSpacing(8);
  auto* emptySymbol = new QLabel;
  emptySymbol->setObjectName("EmptySymbol");
  emptySymbol->setAlignment(Qt::AlignHCenter);
  auto* emptyTitle = new QLabel(qtext(localized("No connections yet")));
  emptyTitle->setFont(scaled(font(), calloutScale));
  emptyTitle->setAlignment(Qt::AlignHCenter);
  auto* emptyDetail = new QLabel(qtext(
      localized("Add a server or cloud service and it appears in the file manager's sidebar.")));
  emptyDetail->setFont(scaled(font(), captionScale));
  useSecondaryText(emptyDetail);
  emptyDetail->setAlignment(Qt::AlignHCenter);
  emptyDetail->setWordWrap(true);
  emptyColumn->addWidget(emptySymbol);
  emptyColumn->addWidget(emptyTitle);
  emptyColumn->addWidget(emptyDetail);
  column->addWidget(empty_);

  // 4a. The search field.
  searchBlock_ = new QWidget;
  auto* searchLayout = new QVBoxLayout(searchBlock_);
  searchLayout->setContentsMargins(12, 10, 12, 4);
  search_ = new QLineEdit;
  search_->setObjectName("Search");
  search_->setPlaceholderText(qtext(localized("Search")));
  search_->setAccessibleName(qtext(localized("Search")));
  searchLayout->addWidget(search_);
  column->addWidget(searchBlock_);
  connect(search_, &QLineEdit::textChanged, this,
          [this](const QString& text) { viewModel_->setQuery(text.toStdString()); });

  // 4b. The drives.
  list_ = new QScrollArea;
  list_->setObjectName("DriveList");
  list_->setFrameShape(QFrame::NoFrame);
  list_->setWidgetResizable(true);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Tab goes to the rows themselves, not to the scrolling area around them.
  list_->setFocusPolicy(Qt::NoFocus);
  listContent_ = new QWidget;
  listLayout_ = new QVBoxLayout(listContent_);
  listLayout_->setContentsMargins(6, 6, 6, 6);
  listLayout_->setSpacing(2);
  listLayout_->addStretch();
  list_->setWidget(listContent_);
  list_->setAutoFillBackground(false);
  list_->viewport()->setAutoFillBackground(false);
  listContent_->setAutoFillBackground(false);
  column->addWidget(list_);
  scrollAnimation_ = new QPropertyAnimation(list_->verticalScrollBar(), "value", this);
  // Tab to a control out of view brings it into view, in whichever part scrolls.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    if (now && body_->isAncestorOf(now) && !list_->isAncestorOf(now)) {
      QPoint at = now->mapTo(body_, QPoint());
      page_->ensureVisible(at.x(), at.y() + now->height() / 2, 0, now->height() / 2 + 6);
    }
  });
  scrollAnimation_->setDuration(350);
  scrollAnimation_->setEasingCurve(QEasingCurve::OutCubic);

  // 5–8. The two menus.
  column->addWidget(divider());
  connectionMenu_ = new QWidget;
  connectionMenu_->setObjectName("ConnectionMenu");
  new QVBoxLayout(connectionMenu_);
  column->addWidget(connectionMenu_);
  column->addWidget(divider());
  applicationMenu_ = new QWidget;
  applicationMenu_->setObjectName("ApplicationMenu");
  new QVBoxLayout(applicationMenu_);
  column->addWidget(applicationMenu_);
  for (auto* menu : {connectionMenu_, applicationMenu_}) {
    menu->layout()->setContentsMargins(6, 6, 6, 6);
    menu->layout()->setSpacing(0);
  }

  token_ = viewModel_->subscribe([this](MenuBarViewModel::Change change) {
    if (change == MenuBarViewModel::Change::expanded) {
      refreshRows();
      updateListHeight();
      chainTabOrder();
      if (viewModel_->expanded()) QTimer::singleShot(0, this, [this] { scrollToExpanded(); });
      return;
    }
    refresh();
  });
  rebuildMenus();
  refresh();
}

MenuBarView::~MenuBarView() {
  viewModel_->unsubscribe(token_);
}

void MenuBarView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Import sources are asked anew each time, as programs come and go.
  rebuildMenus();
  refresh();
  viewModel_->appear();
  // Typing searches at once; without drives no button starts out looking chosen.
  if (search_->isVisibleTo(this))
    search_->setFocus();
  else
    setFocus();
}

void MenuBarView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The symbols are tinted from the palette.
  if (event->type() == QEvent::PaletteChange) refresh();
}

void MenuBarView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  viewModel_->disappear();
}

std::vector<MenuConnectionRow*> MenuBarView::rows() const {
  return order_;
}

MenuConnectionRow* MenuBarView::row(const std::string& id) const {
  auto found = rows_.find(id);
  return found == rows_.end() ? nullptr : found->second;
}

std::vector<MenuRowButtonStyle::HoverRow*> MenuBarView::menuRows() const {
  std::vector<MenuRowButtonStyle::HoverRow*> found;
  for (auto* menu : {connectionMenu_, applicationMenu_})
    for (auto* row : menu->findChildren<MenuRowButtonStyle::HoverRow*>(Qt::FindDirectChildrenOnly))
      found.push_back(row);
  return found;
}

MenuRowButtonStyle::HoverRow* MenuBarView::menuRow(const QString& text) const {
  for (auto* row : menuRows())
    if (row->text() == text) return row;
  return nullptr;
}

void MenuBarView::rebuildMenus() {
  auto fill = [](QWidget* menu, std::vector<MenuRow> rows) {
    for (auto* old : menu->findChildren<MenuRowButtonStyle::HoverRow*>(Qt::FindDirectChildrenOnly))
      delete old;
    for (auto& row : rows) {
      auto* button = new MenuRowButtonStyle::HoverRow(qtext(row.text));
      QObject::connect(button, &QAbstractButton::clicked, button,
                       [action = std::move(row.action)] { action(); });
      menu->layout()->addWidget(button);
    }
  };
  fill(connectionMenu_, viewModel_->connectionMenu());
  fill(applicationMenu_, viewModel_->applicationMenu());
  chainTabOrder();
}

void MenuBarView::refresh() {
  auto summary = viewModel_->statusSummary();
  summaryBlock_->setVisible(summary.has_value());
  if (summary) {
    summarySymbol_->setPixmap(symbolPixmap(
        summary->symbol, 22, summaryColor(summary->color, palette()), devicePixelRatioF()));
    summaryText_->setText(qtext(summary->text));
    summary_->setText(summaryText_->text());
    summary_->setAccessibleName(summaryText_->text());
  }
  finderBlock_->setVisible(viewModel_->showsFinderBanner());
  if (auto* warning = finderBlock_->findChild<QLabel*>("FinderBannerSymbol"))
    warning->setPixmap(symbolPixmap("exclamationmark.triangle.fill", 18,
                                    color(NamedColor::orange, palette()), devicePixelRatioF()));

  bool none = viewModel_->model().connections().empty();
  empty_->setVisible(none);
  if (auto* symbol = empty_->findChild<QLabel*>("EmptySymbol"))
    symbol->setPixmap(
        symbolPixmap("externaldrive.badge.plus", 28, secondary(palette()), devicePixelRatioF()));
  searchBlock_->setVisible(!none);
  list_->setVisible(!none);
  if (search_->text().toStdString() != viewModel_->query())
    search_->setText(qtext(viewModel_->query()));
  refreshRows();
  updateListHeight();
  chainTabOrder();
}

void MenuBarView::refreshRows() {
  auto shown = viewModel_->filteredConnections();
  std::map<std::string, MenuConnectionRow*> kept;
  order_.clear();
  for (auto& [id, row] : rows_) listLayout_->removeWidget(row);
  int position = 0;
  for (const auto& connection : shown) {
    auto found = rows_.find(connection.id);
    MenuConnectionRow* row = nullptr;
    if (found != rows_.end()) {
      row = found->second;
      rows_.erase(found);
      row->update(connection);
    } else {
      row = new MenuConnectionRow(viewModel_, connection, listContent_);
    }
    kept.emplace(connection.id, row);
    order_.push_back(row);
    listLayout_->insertWidget(position++, row);
    row->show();
  }
  // Rows of drives no longer listed go; a drive that comes back gets a new row.
  // Later: the row may be the one whose click is being handled.
  for (auto& [id, gone] : rows_) gone->deleteLater();
  rows_ = std::move(kept);
}

void MenuBarView::updateListHeight() {
  listLayout_->activate();
  int rows = listContent_->sizeHint().height();
  int height = std::min(rows, maximumListHeight);
  bool listed = list_->isVisibleTo(this);
  auto* shownOn = window()->screen() ? window()->screen() : QGuiApplication::primaryScreen();
  // The rest of the popover, at the width it has without a scroll bar of its own.
  body_->setFixedWidth(popoverWidth);
  list_->setFixedHeight(0);
  body_->layout()->activate();
  int rest = body_->layout()->sizeHint().height();
  // Room for the window's frame and a margin from the screen's edges.
  constexpr int margins = 24;
  int room = shownOn ? shownOn->availableGeometry().height() - margins : rest + height;
  // A list lower than its tallest row (an opened one) could never show that row whole.
  int tallest = 0;
  for (auto* row : order_) tallest = std::max(tallest, row->sizeHint().height());
  int least = std::max(minimumListHeight, tallest + listLayout_->contentsMargins().top() +
                                              listLayout_->contentsMargins().bottom());
  bool scrolls = false;
  if (listed && rest + height > room) {
    if (room - rest >= std::min(least, height)) {
      // Lower: the list gives way and scrolls, the rest stays in reach.
      height = room - rest;
    } else {
      // Too low a screen for that (a small one, a large scale): the list shows every row and
      // the whole popover scrolls, a scroll bar's width wider so its rows keep their room.
      height = rows;
      scrolls = true;
    }
  }
  if (!listed) {
    height = 0;
    scrolls = rest > room;
  }
  list_->setFixedHeight(height);
  body_->layout()->activate();
  int whole = body_->layout()->sizeHint().height();
  page_->setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
  body_->setFixedHeight(whole);
  int barWidth =
      style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, page_->verticalScrollBar());
  setFixedSize(popoverWidth + (scrolls ? barWidth : 0), scrolls ? std::max(room, 0) : whole);
}

void MenuBarView::scrollToExpanded() {
  const auto& id = viewModel_->expanded();
  if (!id) return;
  auto* shown = row(*id);
  if (!shown) return;
  listLayout_->activate();
  // Whichever part scrolls: the list, or the whole popover when the list shows every row.
  bool whole =
      list_->verticalScrollBar()->maximum() == 0 && page_->verticalScrollBar()->maximum() > 0;
  auto* bar = whole ? page_->verticalScrollBar() : list_->verticalScrollBar();
  QWidget* shownIn = whole ? page_->viewport() : list_->viewport();
  // The expanded row's bottom edge meets the bottom of what the list shows.
  int bottom = shown->geometry().bottom() + 1 + listLayout_->contentsMargins().bottom();
  if (whole) bottom += listContent_->mapTo(body_, QPoint()).y();
  scrollTarget_ = std::clamp(bottom - shownIn->height(), 0, bar->maximum());
  scrollAnimation_->stop();
  scrollAnimation_->setTargetObject(bar);
  scrollAnimation_->setStartValue(bar->value());
  scrollAnimation_->setEndValue(scrollTarget_);
  scrollAnimation_->start();
}

void MenuBarView::chainTabOrder() {
  std::vector<QWidget*> chain;
  auto add = [&](QWidget* widget) {
    if (widget && widget->isVisibleTo(this)) chain.push_back(widget);
  };
  if (updateBanner_) add(updateBanner_->button());
  add(summary_);
  add(finderBanner_);
  add(search_);
  for (auto* row : order_) {
    add(row->mainButton());
    add(row->chevron());
    for (auto* tile : row->tiles()) add(tile);
  }
  for (auto* menuRow : menuRows()) add(menuRow);
  for (size_t index = 1; index < chain.size(); ++index) setTabOrder(chain[index - 1], chain[index]);
}

}  // namespace tarnwick
