#include "App/Widgets/BuildingBlockWidgets.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QSvgRenderer>
#include <QTextBoundaryFinder>
#include <algorithm>
#include <cmath>

#include "App/Widgets/Symbols.h"
#include "Shared/Localization.h"

namespace tarnwick {

namespace {

constexpr double tileSymbolHeight = 18;
constexpr double tileSymbolPointSize = 15;
constexpr double tileSpacing = 4;
constexpr double tilePadding = 8;
constexpr double tileRadius = 7;
constexpr double minimumTitleScale = 0.8;
constexpr double caption2Scale = 0.85;

// Where the keyboard is. These buttons take the focus from Tab only, so the ring never
// stays behind after a click.
void paintFocusRing(QPainter& painter, const QWidget& widget, double radius) {
  if (!widget.hasFocus()) return;
  painter.setPen(QPen(widget.palette().color(QPalette::Highlight), 1.5));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(QRectF(widget.rect()).adjusted(1, 1, -1, -1), radius, radius);
}

}  // namespace

QString qtext(const std::string& text) {
  return QString::fromStdString(text);
}

QColor color(NamedColor name, const QPalette& palette, double opacity) {
  QColor base;
  switch (name) {
    case NamedColor::clear: return QColor(0, 0, 0, 0);
    case NamedColor::gray: base = QColor(0x8e, 0x8e, 0x93); break;
    case NamedColor::green: base = QColor(0x34, 0xc7, 0x59); break;
    case NamedColor::orange: base = QColor(0xff, 0x95, 0x00); break;
    case NamedColor::red: base = QColor(0xff, 0x3b, 0x30); break;
    case NamedColor::accent: base = palette.color(QPalette::Highlight); break;
    case NamedColor::primary: base = palette.color(QPalette::WindowText); break;
  }
  base.setAlphaF(static_cast<float>(base.alphaF() * opacity));
  return base;
}

QFont styledFont(TextStyle style, const QFont& base) {
  struct Look {
    double scale;
    QFont::Weight weight;
  };
  Look look{1, QFont::Normal};
  switch (style) {
    case TextStyle::largeTitle: look = {2.0, QFont::Normal}; break;
    case TextStyle::title: look = {1.6, QFont::Normal}; break;
    case TextStyle::title2: look = {1.35, QFont::Normal}; break;
    case TextStyle::title3: look = {1.2, QFont::Normal}; break;
    case TextStyle::headline: look = {1, QFont::DemiBold}; break;
    case TextStyle::body: break;
    case TextStyle::callout: look = {0.95, QFont::Normal}; break;
    case TextStyle::caption: look = {caption2Scale, QFont::Normal}; break;
  }
  QFont font = base;
  if (base.pointSizeF() > 0)
    font.setPointSizeF(base.pointSizeF() * look.scale);
  else if (base.pixelSize() > 0)
    font.setPixelSize(qRound(base.pixelSize() * look.scale));
  font.setWeight(look.weight);
  return font;
}

void useTextStyle(QWidget* widget, TextStyle style) {
  widget->setFont(styledFont(style, widget->font()));
}

void useSecondaryText(QWidget* widget) {
  keepSecondaryTextReadable();
  widget->setForegroundRole(QPalette::PlaceholderText);
}

namespace {

double luminance(const QColor& color) {
  auto channel = [](double value) {
    return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * channel(color.redF()) + 0.7152 * channel(color.greenF()) +
         0.0722 * channel(color.blueF());
}

// `color` laid over `ground` as it shows.
QColor over(const QColor& color, const QColor& ground) {
  double alpha = color.alphaF();
  return QColor::fromRgbF(
      static_cast<float>(color.redF() * alpha + ground.redF() * (1 - alpha)),
      static_cast<float>(color.greenF() * alpha + ground.greenF() * (1 - alpha)),
      static_cast<float>(color.blueF() * alpha + ground.blueF() * (1 - alpha)));
}

QColor mixed(const QColor& one, const QColor& other, double share) {
  return QColor::fromRgbF(static_cast<float>(one.redF() * share + other.redF() * (1 - share)),
                          static_cast<float>(one.greenF() * share + other.greenF() * (1 - share)),
                          static_cast<float>(one.blueF() * share + other.blueF() * (1 - share)));
}

class SecondaryTextKeeper : public QObject {
 public:
  using QObject::QObject;

  static void apply() {
    static bool applying = false;
    if (applying) return;
    QPalette palette = QApplication::palette();
    bool changed = false;
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
      palette.setCurrentColorGroup(group);
      QColor wanted = secondaryTextColor(palette);
      if (palette.color(group, QPalette::PlaceholderText) != wanted) {
        palette.setColor(group, QPalette::PlaceholderText, wanted);
        changed = true;
      }
    }
    if (!changed) return;
    applying = true;
    QApplication::setPalette(palette);
    applying = false;
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) apply();
    return false;
  }
};

}  // namespace

double contrastRatio(const QColor& one, const QColor& other) {
  double a = luminance(one), b = luminance(other);
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

QColor readableOn(const QColor& text, const QColor& ground, double ratio) {
  QColor shown = over(text, ground);
  QColor target = luminance(ground) > 0.18 ? QColor(Qt::black) : QColor(Qt::white);
  // Towards black or white in small steps: the hue stays as long as it can.
  for (int step = 0; step <= 20 && contrastRatio(shown, ground) < ratio; ++step)
    shown = mixed(target, over(text, ground), step / 20.0);
  return shown;
}

QColor readableOnAll(QColor text, std::initializer_list<QColor> grounds, double ratio) {
  // Grounds of one kind (all light or all dark) move the text one way; twice round settles it.
  for (int round = 0; round < 2; ++round)
    for (const auto& ground : grounds) text = readableOn(text, ground, ratio);
  return text;
}

std::vector<QColor> drawnButtonFaces(const QPushButton& button, const QPalette& palette) {
  QSize size = button.size();
  if (size.width() < 24 || size.height() < 24) size = button.sizeHint().expandedTo({24, 24});
  std::vector<QColor> faces;
  for (QStyle::State look :
       {QStyle::State(QStyle::State_Raised), QStyle::State_Raised | QStyle::State_MouseOver,
        QStyle::State(QStyle::State_Sunken)}) {
    QStyleOptionButton option;
    option.initFrom(&button);
    option.palette = palette;
    option.rect = QRect(QPoint(), size);
    option.state &= ~(QStyle::State_MouseOver | QStyle::State_HasFocus | QStyle::State_Sunken);
    option.state |= look | QStyle::State_Enabled;
    if (button.isDefault()) option.features |= QStyleOptionButton::DefaultButton;
    QImage picture(size, QImage::Format_ARGB32_Premultiplied);
    picture.fill(palette.color(QPalette::Window));
    QPainter painter(&picture);
    button.style()->drawControl(QStyle::CE_PushButtonBevel, &option, &painter, &button);
    painter.end();
    // Down the middle, inside the frame and the focus ring.
    for (int y = 4; y < size.height() - 4; ++y) {
      QColor face = picture.pixelColor(size.width() / 2, y);
      face.setAlpha(255);
      if (std::find(faces.begin(), faces.end(), face) == faces.end()) faces.push_back(face);
    }
  }
  return faces;
}

QColor readableOnButton(QColor text, const QPushButton& button, const QPalette& palette,
                        double ratio) {
  auto faces = drawnButtonFaces(button, palette);
  // Faces of one kind (all light or all dark) move the text one way; twice round settles it.
  for (int round = 0; round < 2; ++round)
    for (const auto& face : faces) text = readableOn(text, face, ratio);
  return text;
}

QColor accentFill(const QPalette& palette, QPalette::ColorGroup group, double ratio) {
  return readableOn(palette.color(group, QPalette::Highlight),
                    palette.color(group, QPalette::HighlightedText), ratio);
}

QColor secondaryTextColor(const QPalette& palette) {
  QColor text = palette.color(QPalette::Text);
  QColor window = palette.color(QPalette::Window), base = palette.color(QPalette::Base);
  // The text at about two thirds of its strength, then as much stronger as the darker-
  // contrasting of the two grounds needs (with a little room for tinted panels).
  QColor made = mixed(text, window, 0.66);
  for (int step = 0; step <= 20; ++step) {
    if (contrastRatio(made, window) >= 4.8 && contrastRatio(made, base) >= 4.8) break;
    made = mixed(text, window, 0.66 + 0.34 * step / 20.0);
  }
  return made;
}

void keepSecondaryTextReadable() {
  static bool installed = false;
  if (installed || !qApp) return;
  installed = true;
  qApp->installEventFilter(new SecondaryTextKeeper(qApp));
  SecondaryTextKeeper::apply();
}

// Screens

QString breakableAnywhere(const QString& text) {
  constexpr int longestStretch = 20, longestRun = 24;
  QString made;
  QStringList run;  // the characters since the last space
  auto flush = [&] {
    // A run that fits any window stays as it is, so that what is copied is what was shown.
    bool breaks = run.size() > longestRun;
    int stretch = 0;
    for (int at = 0; at < run.size(); ++at) {
      made += run[at];
      ++stretch;
      bool joiner = at > 0 && QStringLiteral("_-.+/").contains(run[at]);
      if (breaks && at + 1 < run.size() && (stretch == longestStretch || joiner)) {
        made += QChar(0x200B);  // zero width space
        stretch = 0;
      }
    }
    run.clear();
  };
  QTextBoundaryFinder characters(QTextBoundaryFinder::Grapheme, text);
  int start = 0;
  for (int end = characters.toNextBoundary(); end != -1; end = characters.toNextBoundary()) {
    QString character = text.mid(start, end - start);
    if (character.at(0).isSpace()) {
      flush();
      made += character;
    } else {
      run.append(character);
    }
    start = end;
  }
  flush();
  return made;
}

QSize fitOnScreen(const QWidget* widget, QSize wanted) {
  QScreen* screen = widget ? widget->screen() : nullptr;
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return wanted;
  QRect free = screen->availableGeometry();
  // The frame of a window on screen as it is; before it is shown, room for a title bar.
  QMargins frame(4, 36, 4, 4);
  if (widget && widget->window()->isVisible()) {
    const auto* window = widget->window();
    QRect outer = window->frameGeometry(), inner = window->geometry();
    if (outer != inner)
      frame = QMargins(inner.left() - outer.left(), inner.top() - outer.top(),
                       outer.right() - inner.right(), outer.bottom() - inner.bottom());
  }
  QSize room(free.width() - frame.left() - frame.right(),
             free.height() - frame.top() - frame.bottom());
  return wanted.boundedTo(room.expandedTo(QSize(200, 200)));
}

// Tabs and pickers for screen readers

namespace {

class AccessibleTab : public QAccessibleWidget {
 public:
  explicit AccessibleTab(QAbstractButton* button)
      : QAccessibleWidget(button, QAccessible::PageTab) {}

  QString text(QAccessible::Text kind) const override {
    if (kind == QAccessible::Name && widget()->accessibleName().isEmpty())
      return button()->text().remove(QLatin1Char('&'));
    return QAccessibleWidget::text(kind);
  }
  QAccessible::State state() const override {
    auto state = QAccessibleWidget::state();
    state.selectable = true;
    state.selected = button()->isChecked();
    return state;
  }
  QStringList actionNames() const override {
    return QStringList{pressAction()} + QAccessibleWidget::actionNames();
  }
  void doAction(const QString& name) override {
    if (name == pressAction() && button()->isEnabled()) {
      button()->click();
      return;
    }
    QAccessibleWidget::doAction(name);
  }

 private:
  QAbstractButton* button() const { return static_cast<QAbstractButton*>(widget()); }
};

class AccessibleLabelledCombo : public QAccessibleWidget {
 public:
  explicit AccessibleLabelledCombo(QComboBox* box)
      : QAccessibleWidget(box, QAccessible::ComboBox) {}

  QString text(QAccessible::Text kind) const override {
    switch (kind) {
      case QAccessible::Name: {
        auto name = widget()->accessibleName();
        return name.isEmpty() ? box()->currentText() : name;
      }
      case QAccessible::Value: return box()->currentText();
      default: return QAccessibleWidget::text(kind);
    }
  }
  QAccessible::State state() const override {
    auto state = QAccessibleWidget::state();
    state.expandable = true;
    state.hasPopup = true;
    return state;
  }
  QStringList actionNames() const override {
    return QStringList{showMenuAction(), pressAction()} + QAccessibleWidget::actionNames();
  }
  void doAction(const QString& name) override {
    if ((name == showMenuAction() || name == pressAction()) && box()->isEnabled()) {
      box()->showPopup();
      return;
    }
    QAccessibleWidget::doAction(name);
  }

 private:
  QComboBox* box() const { return static_cast<QComboBox*>(widget()); }
};

// Qt's own factory answers for its classes; ours answers for these two by their own names.
QAccessibleInterface* accessibleFactory(const QString& className, QObject* object) {
  if (className == QLatin1String("tarnwick::TabButton"))
    return new AccessibleTab(static_cast<TabButton*>(object));
  if (className == QLatin1String("tarnwick::LabelledComboBox"))
    return new AccessibleLabelledCombo(static_cast<LabelledComboBox*>(object));
  return nullptr;
}

void installAccessibleFactory() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(accessibleFactory);
}

}  // namespace

TabButton::TabButton(QWidget* parent) : QToolButton(parent) {
  installAccessibleFactory();
  connect(this, &QAbstractButton::toggled, this, [this] {
    if (!QAccessible::isActive()) return;
    QAccessible::State changed;
    changed.selected = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
  });
}

LabelledComboBox::LabelledComboBox(QWidget* parent) : QComboBox(parent) {
  installAccessibleFactory();
}

// LinkButton

LinkButton::LinkButton(const QString& text, QWidget* parent) : QAbstractButton(parent) {
  setText(text);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize LinkButton::sizeHint() const {
  QFontMetrics metrics(font());
  return metrics.size(Qt::TextSingleLine, text()) + QSize(8, 6);
}

void LinkButton::enterEvent(QEnterEvent*) {
  hovering_ = true;
  update();
}

void LinkButton::leaveEvent(QEvent*) {
  hovering_ = false;
  update();
}

void LinkButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  QFont font = this->font();
  font.setUnderline(hovering_ || hasFocus());
  painter.setFont(font);
  QColor ink = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled,
                               isEnabled() ? QPalette::Link : QPalette::WindowText);
  // A desktop's link colour may be too faint on its own window's ground (Breeze's blue on its
  // dark grey); it is the link's colour as far as it reads there, in a field and on the
  // lightly tinted sections of a form.
  if (isEnabled()) {
    QColor window = palette().color(QPalette::Window);
    QColor tint = palette().color(QPalette::WindowText);
    tint.setAlphaF(0.08f);
    ink = readableOnAll(ink, {window, over(tint, window), palette().color(QPalette::Base)});
  }
  if (isDown()) ink = ink.darker(130);
  painter.setPen(ink);
  painter.drawText(rect(), Qt::AlignCenter, text());
}

// ActivitySpinner

ActivitySpinner::ActivitySpinner(int size, QWidget* parent) : QWidget(parent), size_(size) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAccessibleName(qtext(localized("In progress")));
}

QSize ActivitySpinner::sizeHint() const {
  return {size_, size_};
}

void ActivitySpinner::showEvent(QShowEvent*) {
  if (!timer_) timer_ = startTimer(80);
}

void ActivitySpinner::hideEvent(QHideEvent*) {
  if (timer_) killTimer(timer_);
  timer_ = 0;
}

void ActivitySpinner::timerEvent(QTimerEvent*) {
  step_ = (step_ + 1) % 8;
  update();
}

void ActivitySpinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const double side = std::min(width(), height());
  painter.translate(width() / 2.0, height() / 2.0);
  QColor ink = palette().color(QPalette::WindowText);
  QPen pen(ink, std::max(1.5, side / 9), Qt::SolidLine, Qt::RoundCap);
  for (int spoke = 0; spoke < 8; ++spoke) {
    // The spoke at the current step is darkest; the ones behind it fade.
    int age = (step_ - spoke + 8) % 8;
    QColor faded = ink;
    faded.setAlphaF(static_cast<float>(1.0 - age * 0.11));
    pen.setColor(faded);
    painter.setPen(pen);
    painter.save();
    painter.rotate(spoke * 45.0);
    painter.drawLine(QPointF(0, -side * 0.25), QPointF(0, -side * 0.45));
    painter.restore();
  }
}

// ActionTile

ActionTile::ActionTile(std::string symbol, std::string title, std::string help,
                       std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)), title_(std::move(title)) {
  setToolTip(qtext(help));
  // Read as what it shows; the longer help, an explanation at times, is its description.
  setAccessibleName(qtext(title_));
  if (help != title_) setAccessibleDescription(qtext(help));
  setText(qtext(title_));
  setAttribute(Qt::WA_Hover);
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setCursor(Qt::PointingHandCursor);
  connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
    if (action) action();
  });
}

QFont ActionTile::baseTitleFont() const {
  QFont font = this->font();
  font.setPointSizeF(font.pointSizeF() * caption2Scale);
  return font;
}

double ActionTile::titlePointSize() const {
  QFont font = baseTitleFont();
  double natural = QFontMetricsF(font).horizontalAdvance(qtext(title_));
  double available = width();
  if (natural <= available || natural <= 0) return font.pointSizeF();
  return font.pointSizeF() * std::max(minimumTitleScale, available / natural);
}

QString ActionTile::shownTitle() const {
  QFont font = baseTitleFont();
  double size = titlePointSize();
  // Shrinking was enough: the whole title, however the rounded glyphs add up.
  if (size > font.pointSizeF() * minimumTitleScale) return qtext(title_);
  font.setPointSizeF(size);
  return QFontMetricsF(font).elidedText(qtext(title_), Qt::ElideRight, width());
}

QSize ActionTile::sizeHint() const {
  QFontMetricsF metrics(baseTitleFont());
  double height = tilePadding + tileSymbolHeight + tileSpacing + metrics.height() + tilePadding;
  return QSize(qRound(metrics.horizontalAdvance(qtext(title_)) + 2 * tilePadding), qRound(height));
}

void ActionTile::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  auto fill = actionTileFill(hovering_);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), tileRadius, tileRadius);
  painter.fillPath(shape, color(fill.color, palette(), fill.opacity));

  auto textColor =
      palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText);
  QFont symbolFont = font();
  symbolFont.setPointSizeF(tileSymbolPointSize);
  int symbolPixels = qRound(QFontMetricsF(symbolFont).ascent());
  symbolPixels = std::min(symbolPixels, qRound(tileSymbolHeight));
  auto pixmap = symbolPixmap(symbol_, symbolPixels, textColor, devicePixelRatioF());
  QRectF symbolFrame(0, tilePadding, width(), tileSymbolHeight);
  if (!pixmap.isNull()) {
    QSizeF size = pixmap.deviceIndependentSize();
    painter.drawPixmap(QPointF(symbolFrame.center().x() - size.width() / 2,
                               symbolFrame.center().y() - size.height() / 2),
                       pixmap);
  }

  QFont titleFont = baseTitleFont();
  titleFont.setPointSizeF(titlePointSize());
  painter.setFont(titleFont);
  painter.setPen(textColor);
  QRectF titleFrame(0, symbolFrame.bottom() + tileSpacing, width(),
                    height() - symbolFrame.bottom() - tileSpacing - tilePadding);
  painter.drawText(titleFrame, Qt::AlignHCenter | Qt::AlignTop, shownTitle());
  paintFocusRing(painter, *this, tileRadius);
}

void ActionTile::enterEvent(QEnterEvent* event) {
  hovering_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void ActionTile::leaveEvent(QEvent* event) {
  hovering_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

// MenuRowButtonStyle

MenuRowButtonStyle::HoverRow::HoverRow(QWidget* label, QWidget* parent)
    : QAbstractButton(parent), label_(label) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(8, 6, 8, 6);
  layout->setSpacing(0);
  layout->addWidget(label_);
  // Clicks anywhere on the row, label included, belong to the row.
  label_->setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_Hover);
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

MenuRowButtonStyle::HoverRow::HoverRow(const QString& text, QWidget* parent)
    : HoverRow(new QLabel(text), parent) {
  setText(text);
  setAccessibleName(text);
}

QSize MenuRowButtonStyle::HoverRow::sizeHint() const {
  return layout() ? layout()->sizeHint() : QAbstractButton::sizeHint();
}

void MenuRowButtonStyle::HoverRow::paintEvent(QPaintEvent*) {
  auto fill = currentFill();
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (fill.color != NamedColor::clear) {
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 6, 6);
    painter.fillPath(shape, color(fill.color, palette(), fill.opacity));
  }
  paintFocusRing(painter, *this, 6);
}

void MenuRowButtonStyle::HoverRow::enterEvent(QEnterEvent* event) {
  hovering_ = true;
  update();
  QAbstractButton::enterEvent(event);
}

void MenuRowButtonStyle::HoverRow::leaveEvent(QEvent* event) {
  hovering_ = false;
  update();
  QAbstractButton::leaveEvent(event);
}

// StatusDot

StatusDot::StatusDot(DriveState state, QWidget* parent)
    : QWidget(parent), state_(std::move(state)) {
  // Every drive row has one: the rows' secondary lines read in any palette from the start.
  keepSecondaryTextReadable();
  setFixedSize(7, 7);
  setAccessibleName(QString::fromStdString(state_.label()));
}

void StatusDot::setState(DriveState state) {
  if (state_ == state) return;
  state_ = std::move(state);
  setAccessibleName(QString::fromStdString(state_.label()));
  update();
}

QColor StatusDot::currentColor() const {
  return color(statusDotColor(state_), palette());
}

void StatusDot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(currentColor());
  painter.drawEllipse(QRectF(0, 0, 7, 7));
}

// ConnectionIcon

ConnectionIcon::ConnectionIcon(std::optional<Preset> preset, double size, QWidget* parent)
    : QWidget(parent), layout_(connectionIconLayout(preset, size, [](const std::string& resource) {
        return logoResourcePath(resource).has_value();
      })) {
  int side = qRound(size);
  setFixedSize(side, side);
  if (preset) setToolTip(qtext(preset->title));
}

QSize ConnectionIcon::sizeHint() const {
  int side = qRound(layout_.size);
  return QSize(side, side);
}

void ConnectionIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QRectF square(0, 0, layout_.size, layout_.size);
  QPainterPath shape;
  shape.addRoundedRect(square, layout_.cornerRadius, layout_.cornerRadius);

  if (layout_.form == ConnectionIconLayout::Form::logo) {
    painter.fillPath(shape, Qt::white);
    // The outline lies inside the square: half the line width in from every edge.
    double inset = 0.25;
    QPainterPath outline;
    outline.addRoundedRect(square.adjusted(inset, inset, -inset, -inset),
                           layout_.cornerRadius - inset, layout_.cornerRadius - inset);
    painter.setPen(QPen(QColor(0, 0, 0, 26), 0.5));
    painter.drawPath(outline);
    if (auto path = logoResourcePath(layout_.logoResource)) {
      QRectF frame = square.adjusted(layout_.logoPadding, layout_.logoPadding, -layout_.logoPadding,
                                     -layout_.logoPadding);
      QImage image;
      if (path->ends_with(".svg")) {
        QSvgRenderer renderer(QString::fromStdString(*path));
        QSizeF natural = renderer.defaultSize();
        natural.scale(frame.size(), Qt::KeepAspectRatio);
        QRectF target(frame.center() - QPointF(natural.width() / 2, natural.height() / 2), natural);
        renderer.render(&painter, target);
      } else if (image.load(QString::fromStdString(*path))) {
        QSizeF natural = image.size();
        natural.scale(frame.size(), Qt::KeepAspectRatio);
        QRectF target(frame.center() - QPointF(natural.width() / 2, natural.height() / 2), natural);
        painter.drawImage(target, image);
      }
    }
    return;
  }

  QLinearGradient gradient(square.topLeft(), square.bottomLeft());
  gradient.setColorAt(0, color(NamedColor::accent, palette(), 0.95));
  gradient.setColorAt(1, color(NamedColor::accent, palette(), 0.72));
  painter.fillPath(shape, gradient);
  // A symbol in a font of that point size stands about as tall as the size itself.
  int pixels = qRound(layout_.symbolSize);
  auto pixmap = symbolPixmap(layout_.symbol, pixels, Qt::white, devicePixelRatioF());
  if (!pixmap.isNull()) {
    QSizeF size = pixmap.deviceIndependentSize();
    painter.drawPixmap(
        QPointF(square.center().x() - size.width() / 2, square.center().y() - size.height() / 2),
        pixmap);
  }
}

}  // namespace tarnwick
