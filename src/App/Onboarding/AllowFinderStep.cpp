#include "App/Onboarding/AllowFinderStep.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "App/Widgets/BuildingBlockWidgets.h"
#include "App/Widgets/ScreenStyle.h"
#include "App/Widgets/Symbols.h"
#include "Platform/Foundation/ContinuousClock.h"
#include "Platform/Foundation/Error.h"
#include "Platform/Foundation/MainQueue.h"
#include "Shared/Localization.h"

namespace tarnwick {

// AllowFinderStepModel

AllowFinderStepModel::AllowFinderStepModel(std::shared_ptr<AppModel> model,
                                           std::shared_ptr<platform::Clock> clock)
    : model_(std::move(model)),
      clock_(clock ? std::move(clock) : platform::ContinuousClock::shared()) {}

AllowFinderStepModel::~AllowFinderStepModel() {
  stopWatching();
}

bool AllowFinderStepModel::allowed() const {
  return model_->finderAccessAllowed() == true;
}

std::string AllowFinderStepModel::title() const {
  return allowed() ? localized("Tarnwick's drives are on") : localized("Turn Tarnwick's drives on");
}

std::string AllowFinderStepModel::explanation() const {
  return allowed() ? localized(
                         "You're all set. Your connections will show up in the file "
                         "manager's sidebar.")
                   : localized(
                         "Your connections show up in the file manager once Tarnwick's "
                         "drives are on. It takes one click, and you only do it once.");
}

void AllowFinderStepModel::turnDrivesOn() {
  std::weak_ptr<AppModel> weak = model_;
  std::thread([weak] {
    if (auto model = weak.lock()) model->turnDrivesOn();
  }).detach();
}

void AllowFinderStepModel::startWatching() {
  if (watch_) return;
  std::weak_ptr<AppModel> weak = model_;
  auto clock = clock_;
  watch_ = std::make_unique<BackgroundTask>([weak, clock](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (auto model = weak.lock())
        model->refreshStates();
      else
        return;
      try {
        clock->sleep(std::chrono::seconds(1), stop);
      } catch (const platform::CancellationError&) {
        return;
      }
    }
  });
}

void AllowFinderStepModel::stopWatching() {
  if (watch_) AppModel::retireTask(std::move(watch_));
}

// The view

namespace {

constexpr int iconSize = 60;
constexpr int badgeSize = 26;

// The folder with a gear, and the green check over its corner once the drives are on.
class StepIcon : public QWidget {
 public:
  // The badge sits 8 points right of and 6 below the folder's corner.
  StepIcon() { setFixedSize(iconSize + 16, iconSize + 6); }
  void setAllowed(bool allowed) {
    allowed_ = allowed;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPixmap folder = symbolPixmap("folder.badge.gearshape", iconSize,
                                  color(NamedColor::accent, palette()), devicePixelRatioF());
    const int left = 8;
    painter.drawPixmap(QRectF(left, 0, iconSize, iconSize), folder, folder.rect());
    if (!allowed_) return;
    QRectF badge(left + iconSize - badgeSize + 8, iconSize - badgeSize + 6, badgeSize, badgeSize);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color(NamedColor::green, palette()));
    painter.drawEllipse(badge);
    QPixmap check =
        symbolPixmap("checkmark.circle.fill", badgeSize, Qt::white, devicePixelRatioF());
    painter.drawPixmap(badge, check, check.rect());
  }

 private:
  bool allowed_ = false;
};

// A drawn switch in the on position.
class SwitchPicture : public QWidget {
 public:
  SwitchPicture() { setFixedSize(32, 18); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color(NamedColor::accent, palette()));
    painter.drawRoundedRect(rect(), 9, 9);
    painter.setBrush(Qt::white);
    painter.drawEllipse(QPointF(width() / 2.0 + 7, height() / 2.0), 7, 7);
  }
};

// A box with rounded corners: an outline, or a faint fill.
class RoundedBox : public QWidget {
 public:
  RoundedBox(double radius, bool filled) : radius_(radius), filled_(filled) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (filled_) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(color(NamedColor::primary, palette(), 0.05));
    } else {
      painter.setPen(QPen(color(NamedColor::primary, palette(), 0.1), 1));
      painter.setBrush(Qt::NoBrush);
    }
    painter.drawRoundedRect(box, radius_, radius_);
  }

 private:
  double radius_;
  bool filled_;
};

// A symbol in the secondary text colour of the palette in use when it is drawn.
class SecondarySymbol : public QWidget {
 public:
  SecondarySymbol(std::string symbol, int size) : symbol_(std::move(symbol)), size_(size) {
    setFixedSize(size, size);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    auto pixmap = symbolPixmap(symbol_, size_, palette().color(QPalette::PlaceholderText),
                               devicePixelRatioF());
    painter.drawPixmap(QRectF(0, 0, size_, size_), pixmap, pixmap.rect());
  }

 private:
  std::string symbol_;
  int size_;
};

QLabel* symbolLabel(const std::string& symbol, int size, const QColor& tint) {
  auto* label = new QLabel;
  label->setPixmap(symbolPixmap(symbol, size, tint, label->devicePixelRatioF()));
  return label;
}

// Where the switch lives in the application's own settings, with a picture of it switched on.
QWidget* settingsHint() {
  auto* hint = new RoundedBox(12, false);
  hint->setObjectName("SettingsHint");
  hint->setFixedWidth(360);
  auto* column = new QVBoxLayout(hint);
  column->setContentsMargins(14, 14, 14, 14);
  column->setSpacing(10);

  auto* path = new QHBoxLayout;
  path->setSpacing(4);
  bool first = true;
  for (const char* step : {"Tarnwick", "Settings", "Drives"}) {
    if (!first) path->addWidget(new SecondarySymbol("chevron.right", 9));
    first = false;
    auto* label = new QLabel(qtext(localized(step)));
    useTextStyle(label, TextStyle::caption);
    useSecondaryText(label);
    path->addWidget(label);
  }
  path->addStretch();
  column->addLayout(path);

  auto* row = new RoundedBox(8, true);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(10, 10, 10, 10);
  line->setSpacing(10);
  auto* logo = new QLabel;
  logo->setPixmap(applicationIcon().pixmap(24, 24));
  line->addWidget(logo);
  line->addWidget(new QLabel(qtext(localized("Tarnwick"))));
  line->addStretch();
  line->addWidget(new SwitchPicture);
  line->addWidget(symbolLabel("arrow.left", 16, color(NamedColor::orange, hint->palette())));
  column->addWidget(row);
  return hint;
}

}  // namespace

AllowFinderStep::AllowFinderStep(AppModel& model, std::function<void()> next, QWidget* parent,
                                 std::shared_ptr<platform::Clock> clock)
    : QWidget(parent),
      viewModel_(model.shared_from_this(), std::move(clock)),
      next_(std::move(next)) {
  setObjectName("AllowFinderStep");
  // Lower than its content (a small screen, a large scale), the step scrolls rather than
  // squeezing; its buttons stay below the part that scrolls, whole and in view.
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* content = new QWidget;
  content->setAutoFillBackground(false);
  auto* scroll = makePageScroll(content);
  scroll->viewport()->setAutoFillBackground(false);
  outer->addWidget(scroll, 1);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(40, 40, 40, 18);
  column->setSpacing(18);
  column->addStretch();

  auto* icon = new StepIcon;
  badge_ = icon;
  column->addWidget(icon, 0, Qt::AlignHCenter);

  title_ = new QLabel;
  useTextStyle(title_, TextStyle::title);
  title_->setFont([&] {
    QFont font = title_->font();
    font.setWeight(QFont::DemiBold);
    return font;
  }());
  title_->setAlignment(Qt::AlignCenter);
  title_->setWordWrap(true);
  column->addWidget(title_);

  explanation_ = new QLabel;
  explanation_->setWordWrap(true);
  explanation_->setAlignment(Qt::AlignCenter);
  explanation_->setMaximumWidth(440);
  explanation_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  useSecondaryText(explanation_);
  // Between two stretches rather than aligned: aligned, a wrapped text gets the height of its
  // preferred width, not of the width it is given, and its last lines are cut off.
  auto* centred = new QHBoxLayout;
  centred->addStretch(1);
  centred->addWidget(explanation_, 1000);
  centred->addStretch(1);
  column->addLayout(centred);

  hint_ = new QWidget;
  auto* hintColumn = new QVBoxLayout(hint_);
  hintColumn->setContentsMargins(0, 4, 0, 4);
  hintColumn->addWidget(settingsHint(), 0, Qt::AlignHCenter);
  column->addWidget(hint_);
  column->addStretch();

  auto* actions = new QWidget;
  actions->setObjectName("AllowFinderActions");
  auto* footer = new QVBoxLayout(actions);
  footer->setContentsMargins(40, 0, 40, 24);
  footer->setSpacing(12);
  outer->addWidget(actions);

  continue_ = new QPushButton(qtext(localized("Continue")));
  continue_->setObjectName("Continue");
  footer->addWidget(continue_, 0, Qt::AlignHCenter);
  QObject::connect(continue_, &QPushButton::clicked, this, [this] {
    if (next_) next_();
  });

  waiting_ = new QWidget;
  auto* waiting = new QVBoxLayout(waiting_);
  waiting->setContentsMargins(0, 0, 0, 0);
  waiting->setSpacing(12);
  turnOn_ = new QPushButton(qtext(localized("Turn Drives On")));
  turnOn_->setObjectName("TurnDrivesOn");
  waiting->addWidget(turnOn_, 0, Qt::AlignHCenter);
  QObject::connect(turnOn_, &QPushButton::clicked, this, [this] { viewModel_.turnDrivesOn(); });
  auto* status = new QHBoxLayout;
  status->setSpacing(6);
  status->addStretch();
  status->addWidget(new ActivitySpinner(14));
  auto* statusText = new QLabel(qtext(localized("Waiting for the drives to come on…")));
  useTextStyle(statusText, TextStyle::callout);
  useSecondaryText(statusText);
  status->addWidget(statusText);
  status->addStretch();
  waiting->addLayout(status);
  auto* later = new LinkButton(qtext(localized("I'll Do This Later")));
  later->setObjectName("Later");
  waiting->addWidget(later, 0, Qt::AlignHCenter);
  QObject::connect(later, &QAbstractButton::clicked, this, [this] {
    if (next_) next_();
  });
  footer->addWidget(waiting_);

  for (auto* button : {continue_, turnOn_}) {
    QFont font = button->font();
    font.setPointSizeF(font.pointSizeF() * 1.1);
    button->setFont(font);
    button->setMinimumHeight(button->sizeHint().height() + 6);
    button->setMinimumWidth(button->sizeHint().width() + 24);
  }

  token_ = viewModel_.model().subscribe([this](AppModel::Property property) {
    if (property == AppModel::Property::finderAccessAllowed) update();
  });
  update();
}

AllowFinderStep::~AllowFinderStep() {
  viewModel_.model().unsubscribe(token_);
}

void AllowFinderStep::update() {
  bool allowed = viewModel_.allowed();
  static_cast<StepIcon*>(badge_)->setAllowed(allowed);
  title_->setText(qtext(viewModel_.title()));
  explanation_->setText(qtext(viewModel_.explanation()));
  continue_->setVisible(allowed);
  waiting_->setVisible(!allowed);
  hint_->setVisible(!allowed);
  // Return goes to what moves the user on in each state.
  QPushButton* primary = allowed ? continue_ : turnOn_;
  for (auto* button : {continue_, turnOn_}) {
    button->setDefault(button == primary);
    button->setAutoDefault(button == primary);
  }
  if (isVisible()) primary->setFocus();
}

void AllowFinderStep::showEvent(QShowEvent*) {
  viewModel_.startWatching();
  (viewModel_.allowed() ? continue_ : turnOn_)->setFocus();
}

void AllowFinderStep::hideEvent(QHideEvent*) {
  viewModel_.stopWatching();
}

}  // namespace tarnwick
