#include "App/Onboarding/OnboardingView.h"

#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QVBoxLayout>

#include "App/Onboarding/OnboardingControls.h"
#include "App/Widgets/Symbols.h"
#include "Shared/Localization.h"

namespace tarnwick {

namespace {

constexpr int pageSpacing = 18;
constexpr int pageMargin = 40;
constexpr int textWidth = 420;

// One dot per page; the current one wide and in the accent colour.
class PageDots : public QWidget {
 public:
  explicit PageDots(QWidget* parent = nullptr) : QWidget(parent) {
    setFixedHeight(8);
    setMinimumWidth(wide + (count() - 1) * (narrow + spacing));
  }
  void setCurrent(int index) {
    current_ = index;
    // Read as which page is shown: the dots themselves say it only to the eye.
    auto text = QString::fromStdString(localized("Step %lld of %lld"));
    // A translation may put the numbers the other way round ("%2$lld … %1$lld").
    text.replace("%1$lld", QString::number(current_ + 1))
        .replace("%2$lld", QString::number(count()));
    for (int number : {current_ + 1, count()}) {
      auto at = text.indexOf("%lld");
      if (at >= 0) text.replace(at, 4, QString::number(number));
    }
    setAccessibleName(text);
    update();
  }
  int current() const { return current_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    double total = wide + (count() - 1) * (narrow + spacing);
    double x = (width() - total) / 2;
    for (int index = 0; index < count(); ++index) {
      double dotWidth = index == current_ ? wide : narrow;
      QColor fill = palette().color(QPalette::Highlight);
      if (index != current_) {
        fill = palette().color(QPalette::WindowText);
        fill.setAlphaF(0.3f * 0.6f);
      }
      painter.setBrush(fill);
      painter.drawRoundedRect(QRectF(x, 0, dotWidth, 8), 4, 4);
      x += dotWidth + spacing;
    }
  }

 private:
  static int count() { return static_cast<int>(std::size(OnboardingModel::allSteps)); }
  static constexpr double wide = 22;
  static constexpr double narrow = 8;
  static constexpr double spacing = 8;
  int current_ = 0;
};

QLabel* symbolLabel(const std::string& symbol, int size, const QWidget& context) {
  auto* label = new QLabel;
  label->setPixmap(symbolPixmap(symbol, size, context.palette().color(QPalette::Highlight),
                                context.devicePixelRatioF()));
  label->setAlignment(Qt::AlignCenter);
  return label;
}

QLabel* wrappedText(const QString& text, TextStyle style, bool secondary) {
  auto* label = styledLabel(text, style, secondary);
  label->setWordWrap(true);
  return label;
}

QWidget* featureRow(const OnboardingModel::Feature& feature, const QWidget& context) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(14);
  auto* symbol = symbolLabel(feature.symbol, 22, context);
  symbol->setFixedWidth(30);
  symbol->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  layout->addWidget(symbol, 0, Qt::AlignTop);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(styledLabel(qtext(feature.title), TextStyle::headline));
  texts->addWidget(wrappedText(qtext(feature.text), TextStyle::body, true));
  layout->addLayout(texts, 1);
  return row;
}

QVBoxLayout* pageLayout(QWidget* page) {
  auto* layout = new QVBoxLayout(page);
  // The page's actions follow in a row of their own, below the part that scrolls.
  layout->setContentsMargins(pageMargin, pageMargin, pageMargin, pageSpacing);
  layout->setSpacing(pageSpacing);
  layout->addStretch();
  return layout;
}

// A page's buttons, centred one under the other, held below the scrolling part of the page so
// that they show whole on the smallest screen, whatever the page's texts take.
QVBoxLayout* actionLayout(QWidget* actions) {
  auto* layout = new QVBoxLayout(actions);
  layout->setContentsMargins(pageMargin, 0, pageMargin, pageSpacing);
  layout->setSpacing(pageSpacing / 2);
  return layout;
}

}  // namespace

OnboardingView::OnboardingView(AppModel& model, QWidget* parent)
    : QWidget(parent), viewModel_(model) {
  keepSecondaryTextReadable();
  setObjectName("Onboarding");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 24);
  column->setSpacing(0);
  // Below the page's natural height (the window's smallest) it scrolls rather than squeezes.
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setFocusPolicy(Qt::NoFocus);
  pageHolder_ = new QWidget;
  auto* holderLayout = new QVBoxLayout(pageHolder_);
  holderLayout->setContentsMargins(0, 0, 0, 0);
  scroll->setWidget(pageHolder_);
  column->addWidget(scroll, 1);
  actionHolder_ = new QWidget;
  actionHolder_->setObjectName("OnboardingActions");
  auto* actionsLayout = new QVBoxLayout(actionHolder_);
  actionsLayout->setContentsMargins(0, 0, 0, 0);
  column->addWidget(actionHolder_);
  auto* dots = new PageDots;
  dots_ = dots;
  column->addWidget(dots_, 0, Qt::AlignHCenter);
  token_ = viewModel_.subscribe([this] { showStep(); });
  showStep();
}

OnboardingView::~OnboardingView() {
  viewModel_.unsubscribe(token_);
}

QWidget* OnboardingView::welcomePage(QWidget* actions) {
  auto* page = new QWidget;
  auto* layout = pageLayout(page);
  auto* logo = new QLabel;
  logo->setPixmap(applicationIcon().pixmap(QSize(96, 96), devicePixelRatioF()));
  logo->setFixedSize(96, 96);
  auto* shadow = new QGraphicsDropShadowEffect(logo);
  shadow->setColor(QColor(0, 0, 0, 38));
  shadow->setBlurRadius(16);
  shadow->setOffset(0, 4);
  logo->setGraphicsEffect(shadow);
  layout->addWidget(logo, 0, Qt::AlignHCenter);
  auto* title =
      styledLabel(qtext(localized("Welcome to Tarnwick")), TextStyle::largeTitle, false, true);
  title->setAlignment(Qt::AlignCenter);
  layout->addWidget(title);

  auto* features = new QWidget;
  auto* list = new QVBoxLayout(features);
  list->setContentsMargins(0, 8, 0, 8);
  list->setSpacing(14);
  for (const auto& feature : OnboardingModel::features())
    list->addWidget(featureRow(feature, *this));
  layout->addLayout(centredColumn(features, textWidth));

  layout->addStretch();

  auto* start = new AccentButton(qtext(localized("Get Started")));
  start->setObjectName("GetStarted");
  connect(start, &QPushButton::clicked, this, [this] { viewModel_.getStarted(); });
  actionLayout(actions)->addWidget(start, 0, Qt::AlignHCenter);
  defaultButton_ = start;
  return page;
}

QWidget* OnboardingView::connectPage(QWidget* actions) {
  auto* page = new QWidget;
  auto* layout = pageLayout(page);
  layout->addWidget(symbolLabel("externaldrive.badge.plus", 60, *this), 0, Qt::AlignHCenter);
  auto* title =
      styledLabel(qtext(localized("Add your first connection")), TextStyle::title, false, true);
  title->setAlignment(Qt::AlignCenter);
  layout->addWidget(title);
  auto* text = wrappedText(qtext(localized("Pick a server or cloud service. You'll find it in the "
                                           "file manager as soon as it's connected.")),
                           TextStyle::body, true);
  text->setAlignment(Qt::AlignCenter);
  layout->addLayout(centredColumn(text, textWidth));
  layout->addStretch();

  auto* buttons = actionLayout(actions);
  auto* add = new AccentButton(qtext(localized("Add Connection")));
  add->setObjectName("AddConnection");
  connect(add, &QPushButton::clicked, this, [this] { viewModel_.addConnection(); });
  buttons->addWidget(add, 0, Qt::AlignHCenter);
  auto* skip = new LinkButton(qtext(localized("Skip for Now")));
  skip->setObjectName("SkipForNow");
  connect(skip, &QPushButton::clicked, this, [this] { viewModel_.skip(); });
  buttons->addWidget(skip, 0, Qt::AlignHCenter);
  defaultButton_ = add;
  return page;
}

void OnboardingView::showStep() {
  auto step = viewModel_.step();
  bool changed = page_ && step != shown_;
  shown_ = step;
  QPointer<QWidget> outgoing = page_;
  QPointer<QWidget> outgoingActions = actions_;
  actions_ = new QWidget;
  page_ = step == OnboardingModel::Step::welcome ? welcomePage(actions_) : connectPage(actions_);
  static_cast<PageDots*>(dots_)->setCurrent(static_cast<int>(step));
  for (auto& gone : {outgoing, outgoingActions}) {
    if (!gone) continue;
    // Removed later: this may run inside the outgoing page's own button click.
    gone->hide();
    gone->deleteLater();
  }
  pageHolder_->layout()->addWidget(page_);
  actionHolder_->layout()->addWidget(actions_);
  if (defaultButton_ && isVisible()) defaultButton_->setFocus();
  if (!changed || !isVisible()) return;

  // The incoming page moves in from the trailing edge while it and its buttons fade in.
  auto* group = new QParallelAnimationGroup(page_);
  for (QWidget* incoming : {page_.data(), actions_.data()}) {
    auto* fade = new QGraphicsOpacityEffect(incoming);
    incoming->setGraphicsEffect(fade);
    auto* opacity = new QPropertyAnimation(fade, "opacity", group);
    opacity->setStartValue(0.0);
    opacity->setEndValue(1.0);
    opacity->setDuration(350);
  }
  auto* slide = new QPropertyAnimation(page_, "pos", group);
  pageHolder_->layout()->activate();
  QPoint rest = page_->pos();
  bool rightToLeft = layoutDirection() == Qt::RightToLeft;
  slide->setStartValue(rest + QPoint(rightToLeft ? -60 : 60, 0));
  slide->setEndValue(rest);
  slide->setDuration(450);
  slide->setEasingCurve(QEasingCurve::OutCubic);
  connect(group, &QAbstractAnimation::finished, page_, [incoming = page_, buttons = actions_] {
    for (auto& shown : {incoming, buttons})
      if (shown) shown->setGraphicsEffect(nullptr);
  });
  group->start(QAbstractAnimation::DeleteWhenStopped);
}

void OnboardingView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (defaultButton_) defaultButton_->setFocus();
}

void OnboardingView::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && defaultButton_) {
    defaultButton_->click();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace tarnwick
