#include "App/Tray/DriveRowView.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "App/Widgets/BuildingBlockWidgets.h"
#include "App/Widgets/Symbols.h"
#include "Shared/Localization.h"

namespace tarnwick {

namespace {

constexpr double captionScale = 0.85;
constexpr double iconSize = 34;

// A label of one line that gives way to its neighbours: too long, it ends in "…".
class OneLineLabel : public QLabel {
 public:
  using QLabel::QLabel;
  QSize minimumSizeHint() const override { return QSize(0, QLabel::minimumSizeHint().height()); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter,
                     fontMetrics().elidedText(text(), Qt::ElideRight, width()));
  }
};

// A keyboard user sees where the focus is; Return works as a click, as in the desktop's menus.
class RowButtonBase : public QAbstractButton {
 public:
  explicit RowButtonBase(QWidget* parent = nullptr) : QAbstractButton(parent) {
    // Reached with Tab, not taken by a click: the ring then only shows for the keyboard.
    setFocusPolicy(Qt::TabFocus);
  }

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
      animateClick();
      return;
    }
    QAbstractButton::keyPressEvent(event);
  }
  void paintFocus(QPainter& painter) {
    if (!hasFocus()) return;
    painter.setRenderHint(QPainter::Antialiasing);
    QColor ring = palette().color(QPalette::Highlight);
    painter.setPen(QPen(ring, 1.5));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 7, 7);
  }
};

// The drive's main button: its label is the row of dot, icon and texts laid out inside it,
// and the whole padded row takes the click.
class DriveButton : public RowButtonBase {
 public:
  using RowButtonBase::RowButtonBase;
  QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }
  QSize minimumSizeHint() const override { return layout() ? layout()->minimumSize() : QSize(); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    paintFocus(painter);
  }
};

// The chevron that shows or hides the tiles; it points down while they show.
class ChevronButton : public RowButtonBase {
 public:
  explicit ChevronButton(QWidget* parent = nullptr) : RowButtonBase(parent) {
    setFixedSize(30, 30);
    setCursor(Qt::PointingHandCursor);
  }
  void setExpanded(bool expanded) {
    expanded_ = expanded;
    auto label = qtext(optionsToggleLabel(expanded));
    setToolTip(label);
    setAccessibleName(label);
    setText(label);
    update();
  }
  bool expanded() const { return expanded_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    paintFocus(painter);
    // Size 12, semibold: the drawing's stroke reads about that heavy at 12 pixels.
    auto pixmap = symbolPixmap("chevron.right", 12, palette().color(QPalette::WindowText),
                               devicePixelRatioF());
    if (pixmap.isNull()) return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.translate(width() / 2.0, height() / 2.0);
    if (expanded_) painter.rotate(90);
    QSizeF size = pixmap.deviceIndependentSize();
    painter.drawPixmap(QPointF(-size.width() / 2, -size.height() / 2), pixmap);
  }

 private:
  bool expanded_ = false;
};

// The top line's hover highlight, left out while the row is expanded (the row's own fainter
// background shows then).
class TopLine : public QWidget {
 public:
  explicit TopLine(std::function<bool()> expanded, QWidget* parent = nullptr)
      : QWidget(parent), expanded_(std::move(expanded)) {
    setAttribute(Qt::WA_Hover);
  }
  bool hovering() const { return hovering_; }
  bool showsHighlight() const { return hovering_ && !expanded_(); }

 protected:
  void enterEvent(QEnterEvent* event) override {
    hovering_ = true;
    update();
    QWidget::enterEvent(event);
  }
  void leaveEvent(QEvent* event) override {
    hovering_ = false;
    update();
    QWidget::leaveEvent(event);
  }
  void paintEvent(QPaintEvent*) override {
    if (!showsHighlight()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 8, 8);
    painter.fillPath(shape, color(NamedColor::primary, palette(), 0.08));
  }

 private:
  std::function<bool()> expanded_;
  bool hovering_ = false;
};

}  // namespace

MenuConnectionRow::MenuConnectionRow(std::shared_ptr<MenuBarViewModel> viewModel,
                                     Connection connection, QWidget* parent)
    : QWidget(parent), viewModel_(std::move(viewModel)), connection_(std::move(connection)) {
  setObjectName("DriveRow");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  top_ = new TopLine([this] { return isExpanded(); });
  auto* topLayout = new QHBoxLayout(top_);
  topLayout->setContentsMargins(0, 0, 6, 0);
  topLayout->setSpacing(4);
  column->addWidget(top_);

  main_ = new DriveButton;
  main_->setObjectName("DriveButton");
  // A button keeps its whole text by default; this one gives way to the chevron, and its
  // name and lines end in "…" instead.
  main_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  main_->setCursor(Qt::PointingHandCursor);
  mainLayout_ = new QHBoxLayout(main_);
  mainLayout_->setContentsMargins(8, 6, 8, 6);
  mainLayout_->setSpacing(10);
  dot_ = new StatusDot(DriveState::checking());
  mainLayout_->addWidget(dot_);
  icon_ = new ConnectionIcon(viewModel_->model().preset(connection_), iconSize);
  presetID_ = connection_.presetID;
  mainLayout_->addWidget(icon_);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  name_ = new OneLineLabel;
  detail_ = new OneLineLabel;
  third_ = new OneLineLabel;
  for (auto* label : {detail_, third_}) {
    QFont caption = label->font();
    caption.setPointSizeF(caption.pointSizeF() * captionScale);
    label->setFont(caption);
    useSecondaryText(label);
  }
  texts->addWidget(name_);
  texts->addWidget(detail_);
  texts->addWidget(third_);
  mainLayout_->addLayout(texts, 1);
  for (auto* part : std::initializer_list<QWidget*>{dot_, icon_, name_, detail_, third_})
    part->setAttribute(Qt::WA_TransparentForMouseEvents);
  topLayout->addWidget(main_, 1);

  chevron_ = new ChevronButton;
  chevron_->setObjectName("OptionsToggle");
  topLayout->addWidget(chevron_);

  tileLine_ = new QWidget;
  tileLine_->setObjectName("Tiles");
  auto* tileLayout = new QHBoxLayout(tileLine_);
  tileLayout->setContentsMargins(8, 2, 8, 8);
  tileLayout->setSpacing(6);
  column->addWidget(tileLine_);

  connect(main_, &QAbstractButton::clicked, this, [this] { viewModel_->openDrive(connection_); });
  connect(chevron_, &QAbstractButton::clicked, this,
          [this] { viewModel_->toggleOptions(connection_); });

  tilesMounted_ = connection_.mounted;
  rebuildTiles();
  update(connection_);
}

bool MenuConnectionRow::isExpanded() const {
  return viewModel_->isExpanded(connection_);
}

bool MenuConnectionRow::showsHoverHighlight() const {
  return static_cast<TopLine*>(top_)->showsHighlight();
}

std::vector<ActionTile*> MenuConnectionRow::tiles() const {
  std::vector<ActionTile*> found;
  for (auto* tile : tileLine_->findChildren<ActionTile*>(Qt::FindDirectChildrenOnly))
    found.push_back(tile);
  return found;
}

void MenuConnectionRow::rebuildTiles() {
  for (auto* tile : tiles()) delete tile;
  auto* layout = tileLine_->layout();
  for (const auto& tile : driveTiles(connection_.mounted)) {
    auto action = tile.action;
    auto* made = new ActionTile(tile.symbol, tile.title, tile.help,
                                [this, action] { viewModel_->runTile(action, connection_); });
    made->setObjectName(qtext("Tile-" + tile.symbol));
    // The tiles share the line evenly, whatever their titles; a long one shrinks, then ends
    // in "…".
    made->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    static_cast<QHBoxLayout*>(layout)->addWidget(made, 1);
  }
  tilesMounted_ = connection_.mounted;
}

void MenuConnectionRow::update(const Connection& connection) {
  connection_ = connection;
  content_ = viewModel_->rowContent(connection_);
  if (presetID_ != connection_.presetID) {
    auto* icon = new ConnectionIcon(viewModel_->model().preset(connection_), iconSize);
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    mainLayout_->replaceWidget(icon_, icon);
    delete icon_;
    icon_ = icon;
    presetID_ = connection_.presetID;
  }
  if (tilesMounted_ != connection_.mounted) rebuildTiles();
  dot_->setState(content_.state);
  name_->setText(qtext(content_.name));
  detail_->setText(qtext(content_.detail));
  third_->setText(qtext(content_.thirdLine.value_or("")));
  third_->setVisible(content_.thirdLine.has_value());
  main_->setToolTip(qtext(content_.help));
  main_->setText(qtext(content_.name));
  main_->setAccessibleName(qtext(content_.name));
  auto description = content_.detail;
  if (content_.thirdLine) description += ", " + *content_.thirdLine;
  main_->setAccessibleDescription(qtext(description));
  bool expanded = isExpanded();
  static_cast<ChevronButton*>(chevron_)->setExpanded(expanded);
  tileLine_->setVisible(expanded);
  QWidget::update();
  top_->update();
}

void MenuConnectionRow::paintEvent(QPaintEvent*) {
  if (!isExpanded()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), 8, 8);
  painter.fillPath(shape, color(NamedColor::primary, palette(), 0.05));
}

}  // namespace tarnwick
