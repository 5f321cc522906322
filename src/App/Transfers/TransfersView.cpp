#include "App/Transfers/TransfersView.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTime>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <map>

#include "App/Widgets/BuildingBlockWidgets.h"
#include "App/Widgets/Symbols.h"
#include "Shared/Localization.h"

namespace tarnwick {

namespace {

constexpr int horizontalPadding = 10;
constexpr int verticalPadding = 6;
constexpr int spacing = 10;
constexpr int lineGap = 3;
constexpr int symbolSize = 20;  // the title-3 size
constexpr int barHeight = 6;
constexpr int cancelSize = 18;
constexpr double captionScale = 0.85;
constexpr int indeterminatePeriod = 1500;  // milliseconds for one pass along the track

QFont captionFont(const QFont& base) {
  QFont font = base;
  font.setPointSizeF(base.pointSizeF() * captionScale);
  return font;
}

// The secondary colour: the text colour, muted, so it reads on either palette.
QColor secondaryColor(const QPalette& palette, bool selected) {
  QColor color = palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
  color.setAlphaF(0.62f);
  return color;
}

// Where the parts of one row go: every row has the same height, room for the name, the bar
// and two status lines, so the list lays out a thousand rows as cheaply as one.
struct RowGeometry {
  QRect symbol;
  QRect name;
  QRect bar;
  QRect status;
  QRect cancel;
};

int rowHeight(const QFont& font) {
  QFontMetrics name(font);
  QFontMetrics caption(captionFont(font));
  return verticalPadding + name.height() + lineGap + barHeight + lineGap +
         2 * caption.lineSpacing() + verticalPadding;
}

RowGeometry rowGeometry(const QRect& rect, const TransferRow& row, const QFont& font,
                        const QString& status) {
  RowGeometry geometry;
  QFontMetrics name(font);
  QFontMetrics caption(captionFont(font));
  int left = rect.left() + horizontalPadding;
  int right = rect.right() - horizontalPadding;
  geometry.symbol = QRect(left, rect.center().y() - symbolSize / 2 + 1, symbolSize, symbolSize);
  if (row.running) {
    geometry.cancel = QRect(right - cancelSize + 1, rect.center().y() - cancelSize / 2 + 1,
                            cancelSize, cancelSize);
    right = geometry.cancel.left() - spacing;
  }
  int textLeft = geometry.symbol.right() + 1 + spacing;
  int width = std::max(0, right - textLeft + 1);
  int statusHeight =
      caption.boundingRect(QRect(0, 0, width, 10 * caption.lineSpacing()), Qt::TextWordWrap, status)
                  .height() > caption.lineSpacing()
          ? 2 * caption.lineSpacing()
          : caption.lineSpacing();
  int column = name.height() + (row.running ? lineGap + barHeight : 0) + lineGap + statusHeight;
  int top = rect.top() + (rect.height() - column) / 2;
  geometry.name = QRect(textLeft, top, width, name.height());
  top = geometry.name.bottom() + 1 + lineGap;
  if (row.running) {
    geometry.bar = QRect(textLeft, top, width, barHeight);
    top = geometry.bar.bottom() + 1 + lineGap;
  }
  geometry.status = QRect(textLeft, top, width, statusHeight);
  return geometry;
}

}  // namespace

// The rows as the list shows them. A second with the same transfers in the same order only
// repaints the rows that changed; anything else starts the list afresh.
class TransferListModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = {}) const override {
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
  }

  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    const auto& row = rows_[static_cast<size_t>(index.row())];
    switch (role) {
      case Qt::DisplayRole: return qtext(row.transfer.name);
      case Qt::AccessibleTextRole: return qtext(row.transfer.name) + ", " + qtext(row.statusText);
      default: return {};
    }
  }

  const TransferRow& rowAt(int index) const { return rows_[static_cast<size_t>(index)]; }

  void setRows(const std::vector<TransferRow>& rows) {
    bool sameTransfers =
        rows.size() == rows_.size() && std::equal(rows.begin(), rows.end(), rows_.begin(),
                                                  [](const TransferRow& a, const TransferRow& b) {
                                                    return a.transfer.id == b.transfer.id;
                                                  });
    if (!sameTransfers) {
      beginResetModel();
      rows_ = rows;
      endResetModel();
      return;
    }
    for (size_t index = 0; index < rows.size(); ++index) {
      if (rows[index] == rows_[index]) continue;
      rows_[index] = rows[index];
      auto changed = this->index(static_cast<int>(index));
      emit dataChanged(changed, changed);
    }
  }

 private:
  std::vector<TransferRow> rows_;
};

namespace {

// A thin bar in the desktop's highlight colour on a faint track. Without a size, a short
// piece of it slides along the track, so the user sees that something is happening.
void paintBar(QPainter& painter, const QRect& rect, std::optional<double> progress,
              const QPalette& palette, bool selected) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  QRectF track(rect);
  double radius = track.height() / 2;
  QColor trackColor = palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
  trackColor.setAlphaF(0.16f);
  painter.setBrush(trackColor);
  painter.drawRoundedRect(track, radius, radius);
  QColor fill = palette.color(selected ? QPalette::HighlightedText : QPalette::Highlight);
  painter.setBrush(fill);
  if (progress) {
    if (*progress > 0) {
      QRectF done = track;
      done.setWidth(std::max(track.height(), track.width() * *progress));
      painter.drawRoundedRect(done, radius, radius);
    }
  } else {
    QPainterPath clip;
    clip.addRoundedRect(track, radius, radius);
    painter.setClipPath(clip);
    double piece = track.width() * 0.3;
    double phase =
        static_cast<double>(QTime::currentTime().msecsSinceStartOfDay() % indeterminatePeriod) /
        indeterminatePeriod;
    QRectF moving(track.left() - piece + phase * (track.width() + piece), track.top(), piece,
                  track.height());
    painter.drawRoundedRect(moving, radius, radius);
  }
  painter.restore();
}

class TransferRowDelegate : public QStyledItemDelegate {
 public:
  TransferRowDelegate(TransferListModel* model, std::function<void(const std::string&)> cancel,
                      QObject* parent)
      : QStyledItemDelegate(parent), model_(model), cancel_(std::move(cancel)) {}

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    return QSize(200, rowHeight(option.font));
  }

  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    const auto& row = model_->rowAt(index.row());
    QStyleOptionViewItem panel = option;
    initStyleOption(&panel, index);
    panel.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &panel, painter, widget);

    bool selected = option.state & QStyle::State_Selected;
    const QPalette& palette = option.palette;
    QColor primary = palette.color(selected ? QPalette::HighlightedText : QPalette::Text);
    QColor secondary = secondaryColor(palette, selected);
    QString status = qtext(row.statusText);
    auto geometry = rowGeometry(option.rect, row, option.font, status);
    qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1;

    painter->save();
    auto symbol = symbolPixmap(row.symbol, symbolSize, secondary, ratio);
    if (!symbol.isNull()) painter->drawPixmap(geometry.symbol.topLeft(), symbol);

    painter->setFont(option.font);
    painter->setPen(primary);
    QFontMetrics nameMetrics(option.font);
    painter->drawText(
        geometry.name, Qt::AlignLeft | Qt::AlignVCenter,
        nameMetrics.elidedText(qtext(row.transfer.name), Qt::ElideMiddle, geometry.name.width()));

    if (row.running) {
      paintBar(*painter, geometry.bar, row.progress, palette, selected);
      auto cancel = symbolPixmap("xmark.circle.fill", cancelSize, secondary, ratio);
      if (!cancel.isNull()) painter->drawPixmap(geometry.cancel.topLeft(), cancel);
    }

    QFont caption = captionFont(option.font);
    painter->setFont(caption);
    painter->setPen(secondary);
    QFontMetrics captionMetrics(caption);
    if (geometry.status.height() > captionMetrics.lineSpacing()) {
      // Two lines at most: the first as it wraps, the rest elided on the second.
      QString first;
      QString rest = status;
      int width = geometry.status.width();
      int fits = 0;
      for (int length = 1; length <= status.size(); ++length) {
        if (captionMetrics.horizontalAdvance(status.left(length)) > width) break;
        fits = length;
      }
      int breakAt = status.lastIndexOf(' ', fits);
      if (breakAt <= 0 || fits == status.size()) breakAt = fits;
      first = status.left(breakAt);
      rest = status.mid(breakAt).trimmed();
      QRect line = geometry.status;
      line.setHeight(captionMetrics.lineSpacing());
      painter->drawText(line, Qt::AlignLeft | Qt::AlignVCenter, first);
      line.translate(0, captionMetrics.lineSpacing());
      painter->drawText(line, Qt::AlignLeft | Qt::AlignVCenter,
                        captionMetrics.elidedText(rest, Qt::ElideRight, width));
    } else {
      painter->drawText(geometry.status, Qt::AlignLeft | Qt::AlignVCenter, status);
    }
    painter->restore();
  }

  QRect cancelRect(const QStyleOptionViewItem& option, const QModelIndex& index) const {
    const auto& row = model_->rowAt(index.row());
    if (!row.running) return {};
    return rowGeometry(option.rect, row, option.font, qtext(row.statusText)).cancel;
  }

  bool editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override {
    if (event->type() != QEvent::MouseButtonRelease && event->type() != QEvent::MouseButtonPress)
      return false;
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) return false;
    if (!cancelRect(option, index).contains(mouse->position().toPoint())) return false;
    if (event->type() == QEvent::MouseButtonRelease) {
      // After the click is over: cancelling may hide the row, and the list must not change
      // under the view's own handling of this click.
      auto id = model_->rowAt(index.row()).transfer.id;
      QMetaObject::invokeMethod(
          this, [cancel = cancel_, id] { cancel(id); }, Qt::QueuedConnection);
    }
    return true;
  }

  bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                 const QModelIndex& index) override {
    if (event->type() == QEvent::ToolTip && cancelRect(option, index).contains(event->pos())) {
      QToolTip::showText(event->globalPos(), qtext(localized("Cancel")), view);
      return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
  }

 private:
  TransferListModel* model_;
  std::function<void(const std::string&)> cancel_;
};

QWidget* emptyState() {
  auto* page = new QWidget;
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(8);
  column->addStretch();
  auto* symbol = new QLabel;
  symbol->setAlignment(Qt::AlignHCenter);
  symbol->setObjectName("EmptySymbol");
  column->addWidget(symbol);
  auto* title = new QLabel(qtext(localized("No transfers yet")));
  title->setObjectName("EmptyTitle");
  title->setAlignment(Qt::AlignHCenter);
  QFont titleFont = title->font();
  titleFont.setPointSizeF(titleFont.pointSizeF() * 1.3);
  titleFont.setWeight(QFont::DemiBold);
  title->setFont(titleFont);
  column->addWidget(title);
  auto* description =
      new QLabel(qtext(localized("Uploads and downloads appear here while they run.")));
  description->setObjectName("EmptyDescription");
  description->setAlignment(Qt::AlignHCenter);
  description->setWordWrap(true);
  description->setForegroundRole(QPalette::PlaceholderText);
  column->addWidget(description);
  column->addStretch();
  return page;
}

}  // namespace

TransfersView::TransfersView(std::shared_ptr<TransfersViewModel> viewModel, QWidget* parent)
    : QWidget(parent), viewModel_(std::move(viewModel)) {
  keepSecondaryTextReadable();
  setMinimumSize(460, 280);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  pages_ = new QStackedWidget;
  layout->addWidget(pages_);

  pages_->addWidget(emptyState());
  tintSymbols();

  auto* listPage = new QWidget;
  auto* listLayout = new QVBoxLayout(listPage);
  listLayout->setContentsMargins(0, 0, 0, 0);
  listLayout->setSpacing(0);
  auto* toolbar = new QHBoxLayout;
  toolbar->setContentsMargins(8, 6, 8, 6);
  toolbar->addStretch();
  clear_ = new QPushButton(qtext(localized("Clear")));
  clear_->setObjectName("Clear");
  toolbar->addWidget(clear_);
  listLayout->addLayout(toolbar);

  list_ = new QListView;
  list_->setObjectName("TransferList");
  list_->setAccessibleName(qtext(localized("Transfers")));
  list_->setUniformItemSizes(true);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setContextMenuPolicy(Qt::CustomContextMenu);
  list_->setMouseTracking(true);
  model_ = new TransferListModel(this);
  list_->setModel(model_);
  list_->setItemDelegate(new TransferRowDelegate(
      model_, [this](const std::string& id) { viewModel_->cancel(id); }, list_));
  list_->installEventFilter(this);
  list_->viewport()->installEventFilter(this);
  listLayout->addWidget(list_);
  pages_->addWidget(listPage);
  cancelCurrent_ = new QToolButton(list_->viewport());
  cancelCurrent_->setObjectName("CancelCurrent");
  cancelCurrent_->setAutoRaise(true);
  cancelCurrent_->setFocusPolicy(Qt::TabFocus);
  cancelCurrent_->setToolTip(qtext(localized("Cancel")));
  cancelCurrent_->hide();
  connect(cancelCurrent_, &QToolButton::clicked, this, [this] {
    auto index = list_->currentIndex();
    if (!index.isValid()) return;
    const auto& row = model_->rowAt(index.row());
    // After the click is over: cancelling may hide the row.
    if (row.running)
      QMetaObject::invokeMethod(
          this, [this, id = row.transfer.id] { viewModel_->cancel(id); }, Qt::QueuedConnection);
  });
  setTabOrder(clear_, list_);
  setTabOrder(list_, cancelCurrent_);

  connect(clear_, &QPushButton::clicked, this, [this] { viewModel_->clear(); });
  connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this] { placeCancelButton(); });
  connect(model_, &QAbstractItemModel::modelReset, this, [this] {
    // A new list keeps no current row; the keyboard starts again at its top.
    placeCancelButton();
  });
  connect(list_->verticalScrollBar(), &QScrollBar::valueChanged, this,
          [this] { placeCancelButton(); });
  connect(list_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& position) { showContextMenu(position); });

  // Only while a transfer of unknown size shows, and only its rows are drawn again.
  animation_ = new QTimer(this);
  animation_->setInterval(50);
  connect(animation_, &QTimer::timeout, this, [this] {
    for (int row = 0; row < model_->rowCount(); ++row) {
      const auto& shown = model_->rowAt(row);
      if (!shown.running || shown.progress) continue;
      QRect rect = list_->visualRect(model_->index(row));
      if (rect.intersects(list_->viewport()->rect())) list_->viewport()->update(rect);
    }
  });

  token_ = viewModel_->subscribe([this] { refresh(); });
  refresh();
}

TransfersView::~TransfersView() {
  viewModel_->unsubscribe(token_);
  viewModel_->disappear();
}

bool TransfersView::showsEmptyState() const {
  return pages_->currentIndex() == 0;
}

QRect TransfersView::cancelButtonRect(int row) const {
  auto index = model_->index(row);
  if (!index.isValid()) return {};
  QStyleOptionViewItem option;
  option.initFrom(list_);
  option.font = list_->font();
  option.rect = list_->visualRect(index);
  return static_cast<TransferRowDelegate*>(list_->itemDelegate())->cancelRect(option, index);
}

void TransfersView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  viewModel_->appear();
  refresh();
}

void TransfersView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  viewModel_->disappear();
  animation_->stop();
}

void TransfersView::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The empty state's symbol is tinted from the palette.
  if (event->type() == QEvent::PaletteChange) tintSymbols();
}

void TransfersView::tintSymbols() {
  if (auto* symbol = findChild<QLabel*>("EmptySymbol"))
    symbol->setPixmap(symbolPixmap("arrow.up.arrow.down", 40, secondaryColor(palette(), false),
                                   devicePixelRatioF()));
}

void TransfersView::placeCancelButton() {
  auto index = list_->currentIndex();
  bool running = index.isValid() && index.row() < model_->rowCount() &&
                 model_->rowAt(index.row()).running;
  QRect rect = running ? cancelButtonRect(index.row()) : QRect();
  if (rect.isEmpty()) {
    // Hidden, it takes no keyboard: the list keeps it if the button had it.
    if (cancelCurrent_->hasFocus()) list_->setFocus(Qt::OtherFocusReason);
    cancelCurrent_->hide();
    return;
  }
  const auto& row = model_->rowAt(index.row());
  cancelCurrent_->setAccessibleName(qtext(localized("Cancel %@", row.transfer.name)));
  cancelCurrent_->setIcon(symbolIcon("xmark.circle.fill", secondaryColor(palette(), false),
                                     rect.width()));
  cancelCurrent_->setIconSize(rect.size());
  cancelCurrent_->setGeometry(rect.adjusted(-2, -2, 2, 2));
  cancelCurrent_->show();
  cancelCurrent_->raise();
}

bool TransfersView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == list_->viewport() && event->type() == QEvent::Resize) placeCancelButton();
  if (watched == list_ && event->type() == QEvent::KeyPress) {
    auto key = static_cast<QKeyEvent*>(event)->key();
    if (key == Qt::Key_Delete || key == Qt::Key_Backspace) {
      removeSelected();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void TransfersView::refresh() {
  const auto& rows = viewModel_->rows();
  model_->setRows(rows);
  pages_->setCurrentIndex(rows.empty() ? 0 : 1);
  placeCancelButton();
  clear_->setEnabled(viewModel_->canClear());
  bool sliding = std::any_of(rows.begin(), rows.end(),
                             [](const TransferRow& row) { return row.running && !row.progress; });
  if (sliding && isVisible())
    animation_->start();
  else if (!sliding)
    animation_->stop();
}

void TransfersView::removeSelected() {
  auto index = list_->currentIndex();
  if (!index.isValid()) return;
  const auto& row = model_->rowAt(index.row());
  if (row.removable) viewModel_->hide(row.transfer.id);
}

void TransfersView::showContextMenu(const QPoint& position) {
  auto index = list_->indexAt(position);
  QPoint at = position;
  // From the keyboard the menu is for the current row.
  if (!index.isValid()) {
    index = list_->currentIndex();
    if (!index.isValid()) return;
    at = list_->visualRect(index).center();
  }
  auto row = model_->rowAt(index.row());
  QMenu menu(this);
  if (row.running) {
    connect(menu.addAction(qtext(localized("Cancel"))), &QAction::triggered, this,
            [this, id = row.transfer.id] { viewModel_->cancel(id); });
  }
  if (row.removable) {
    // The list's own key: some languages say "remove from the list" here, which would be wrong
    // for removing a connection; English says "Remove" in both places.
    auto remove = localized("Remove from List");
    if (remove == "Remove from List") remove = "Remove";
    connect(menu.addAction(qtext(remove)), &QAction::triggered, this,
            [this, id = row.transfer.id] { viewModel_->hide(id); });
  }
  if (menu.isEmpty()) return;
  menu.exec(list_->viewport()->mapToGlobal(at));
}

}  // namespace tarnwick
