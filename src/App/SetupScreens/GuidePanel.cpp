/*
 * Shows a service's setup guide as a scrolling panel of intro, facts, numbered steps and links.
 * The GuidePanel constructor lays everything out once; afterwards refresh() only changes the
 * states of the steps. It reads the setup's values and the focused field, lets GuideProgress turn
 * them into states, and hands each to a StepRow, which passes it on to its StepBadge. A click on a
 * step that names a field goes the other way, through GuideProgress::select to the shared
 * FieldFocus, whose reports trigger refresh() again.
 */
#include "App/SetupScreens/GuidePanel.h"

#include <QGridLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include "App/Setup/ConnectionSetup.h"
#include "App/Widgets/BuildingBlockWidgets.h"
#include "App/Widgets/ScreenStyle.h"
#include "App/Widgets/Symbols.h"
#include "Shared/Localization.h"
#include "Shared/SharedContainer.h"

namespace tarnwick {

namespace {

constexpr int badgeSide = 22;

// Strips the emphasis marks for accessible names, so "a **b** c" becomes "a b c". The search
// resumes where the pair was erased, which also catches marks that close up there; a single "*"
// stays.
std::string plainText(std::string text) {
  for (auto at = text.find("**"); at != std::string::npos; at = text.find("**", at))
    text.erase(at, 2);
  return text;
}

// The name is set once, when the row is built, so it uses the upcoming form throughout; the
// badge's own accessible name follows the real state.
std::string stepName(int number, const GuideStep& step) {
  return GuideProgress::badgeName(number, StepState::upcoming) + ": " +
         plainText(localized(step.text));
}

}  // namespace

QString guideText(const std::string& markdown) {
  return qtext(localized(markdown));
}

// --- StepBadge

StepBadge::StepBadge(int number, QWidget* parent) : QWidget(parent), number_(number) {
  setFixedSize(badgeSide, badgeSide);
  setState(StepState::upcoming);
}

// The accessible name contains the state, so it has to be set again with each change, along with
// the repaint.
void StepBadge::setState(StepState state) {
  state_ = state;
  setAccessibleName(qtext(GuideProgress::badgeName(number_, state)));
  update();
}

void StepBadge::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QColor fill, ink;
  switch (state_) {
    case StepState::done:
      fill = color(NamedColor::green, palette());
      ink = Qt::white;
      break;
    case StepState::current:
      // Deepened where the desktop's accent is too light for the number to read on it.
      fill = accentFill(palette());
      ink = palette().color(QPalette::HighlightedText);
      break;
    case StepState::upcoming: {
      fill = color(NamedColor::accent, palette(), 0.14);
      // The accent itself is too faint on a dark ground; the link colour is its readable form,
      // made to read on the tinted badge over the panel it stands on.
      auto blend = [](const QColor& top, const QColor& bottom) {
        // Weighs the top colour by its alpha: a channel of 0 at alpha 0.14 over 1 gives 0.86. The
        // bottom's alpha is ignored and the result is opaque, so the bottom has to be opaque
        // already.
        double alpha = top.alphaF();
        return QColor::fromRgbF(
            static_cast<float>(top.redF() * alpha + bottom.redF() * (1 - alpha)),
            static_cast<float>(top.greenF() * alpha + bottom.greenF() * (1 - alpha)),
            static_cast<float>(top.blueF() * alpha + bottom.blueF() * (1 - alpha)));
      };
      // Blended in the order the layers lie on screen: the panel's tone over the window, then the
      // badge's tint over that.
      QColor panel = blend(underPageTone(0.5)(palette()), palette().color(QPalette::Window));
      ink = readableOn(palette().color(QPalette::Link), blend(fill, panel));
      break;
    }
  }
  painter.setPen(Qt::NoPen);
  painter.setBrush(fill);
  painter.drawEllipse(QRectF(0, 0, badgeSide, badgeSide));
  // A check mark replaces the number. If the symbol gives no pixmap, the plain green disc remains.
  if (state_ == StepState::done) {
    int side = 13;
    auto pixmap = symbolPixmap("checkmark", side, ink, devicePixelRatioF());
    if (!pixmap.isNull()) {
      QSizeF size = pixmap.deviceIndependentSize();
      painter.drawPixmap(QPointF((badgeSide - size.width()) / 2, (badgeSide - size.height()) / 2),
                         pixmap);
    }
    return;
  }
  painter.setPen(ink);
  painter.setFont(textFont(TextStyle::caption, QFont::Bold));
  painter.drawText(QRect(0, 0, badgeSide, badgeSide), Qt::AlignCenter, QString::number(number_));
}

// --- StepRow

StepRow::StepRow(int number, GuideStep step, std::function<void()> select, OpenURL openURL,
                 QWidget* parent)
    : QWidget(parent), number_(number), step_(std::move(step)) {
  auto* outer = new QHBoxLayout(this);
  setInsets(outer, 0, 0);
  QWidget* inner;
  QBoxLayout* row;
  // Only a step that names a field becomes a button; for the others `select` is not used. Both
  // branches set `inner` and `row`, so the code below fills either in the same way.
  if (step_.field) {
    auto* button = new PanelButton;
    button->setToolTip(qtext(localized("Go to this field")));
    button->setAccessibleName(qtext(stepName(number_, step_)));
    connect(button, &QAbstractButton::clicked, this, [select = std::move(select)] {
      if (select) select();
    });
    button_ = button;
    inner = button;
    row = button->contentLayout();
  } else {
    inner = new QWidget;
    row = new QHBoxLayout(inner);
  }
  setInsets(row, 8, 10);
  badge_ = new StepBadge(number_);
  row->addWidget(badge_, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(6);
  text_ = new QLabel;
  setEmphasisText(text_, guideText(step_.text));
  text_->setWordWrap(true);
  text_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  text_->setFont(textFont(TextStyle::callout));
  column->addWidget(text_);
  // The title is read through step_.link, so linkURL must return a URL only for a step that has a
  // link.
  if (auto url = GuideProgress::linkURL(step_)) {
    auto* link = new SymbolLink(qtext(localized(step_.link->title)), "arrow.up.right.square",
                                TextStyle::callout, QFont::Medium);
    connect(link, &QAbstractButton::clicked, this, [openURL, url = *url] {
      if (openURL) openURL(url);
    });
    // Inside a row that is a button, the link stays a link (the row lets buttons be).
    column->addWidget(link, 0, Qt::AlignLeft);
  }
  // The label and the link get their parent widget here, when the column joins the row's layout.
  row->addLayout(column, 1);
  outer->addWidget(inner);
  // Must come after the badge and the text exist, as setState uses both.
  setState(StepState::upcoming);
}

void StepRow::setState(StepState state) {
  // The row keeps no state of its own: its paintEvent asks the badge, so the row needs a repaint
  // too when the badge changes.
  badge_->setState(state);
  text_->setForegroundRole(state == StepState::done ? QPalette::PlaceholderText
                                                    : QPalette::WindowText);
  update();
}

void StepRow::paintEvent(QPaintEvent*) {
  if (badge_->state() != StepState::current) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), 8, 8);
  painter.fillPath(shape, color(NamedColor::accent, palette(), 0.10));
}

// --- GuideFacts

GuideFacts::GuideFacts(const std::vector<SetupGuide::Fact>& facts, QWidget* parent)
    : QWidget(parent) {
  auto* outer = new QVBoxLayout(this);
  setInsets(outer, 0, 0);
  auto* box = new Panel(9, toneOf(NamedColor::primary, 0.05));
  auto* grid = new QGridLayout(box);
  grid->setContentsMargins(12, 12, 12, 12);
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(4);
  int row = 0;
  for (const auto& fact : facts) {
    grid->addWidget(makeLabel(qtext(localized(fact.label)), TextStyle::callout, QFont::Normal,
                              QPalette::PlaceholderText),
                    row, 0, Qt::AlignLeft | Qt::AlignTop);
    auto* value = makeLabel(qtext(localized(fact.value)), TextStyle::callout, QFont::DemiBold);
    value->setWordWrap(true);
    // The row advances only after the value is placed, which keeps label and value side by side.
    grid->addWidget(value, row++, 1, Qt::AlignLeft | Qt::AlignTop);
  }
  grid->setColumnStretch(1, 1);
  outer->addWidget(box);
}

// --- GuidePanel

GuidePanel::GuidePanel(std::shared_ptr<ConnectionSetup> setup, std::shared_ptr<FieldFocus> focus,
                       OpenURL openURL, QWidget* parent)
    : QWidget(parent),
      setup_(std::move(setup)),
      focus_(std::move(focus)),
      guide_(SetupGuide::guide(setup_->preset(), setup_->backend())) {
  setAutoFillBackground(false);
  auto* outer = new QVBoxLayout(this);
  setInsets(outer, 0, 0);
  auto* content = new QWidget;
  auto* column = new QVBoxLayout(content);
  setInsets(column, 20, 14);
  column->addWidget(
      makeWrappingLabel(qtext(GuideProgress::title(setup_->preset().title)), TextStyle::headline));
  if (guide_.intro)
    column->addWidget(makeWrappingLabel(qtext(localized(*guide_.intro)), TextStyle::callout,
                                        QPalette::PlaceholderText));
  if (!guide_.facts.empty()) column->addWidget(new GuideFacts(guide_.facts));
  auto* steps = new QVBoxLayout;
  steps->setSpacing(4);
  int number = 1;
  for (const auto& step : guide_.steps) {
    // The click handler holds the focus record weakly, so it does not prolong the record's life
    // and does nothing once it is gone.
    std::weak_ptr<FieldFocus> weak = focus_;
    auto* row = new StepRow(
        number++, step,
        [weak, step] {
          if (auto focus = weak.lock()) GuideProgress::select(*focus, step);
        },
        openURL);
    // refresh() pairs rows_ with guide_.steps by index, so every step must add exactly one row, in
    // order.
    rows_.push_back(row);
    steps->addWidget(row);
  }
  column->addLayout(steps);
  if (guide_.helpSlug) {
    auto* link = new SymbolLink(qtext(localized("Open the full guide")), "book");
    auto url = websiteURL("/help/" + *guide_.helpSlug);
    connect(link, &QAbstractButton::clicked, this, [openURL, url] {
      if (openURL) openURL(url);
    });
    column->addSpacing(4);
    column->addWidget(link, 0, Qt::AlignLeft);
  }
  column->addStretch();
  auto* scroll = makeScrollArea(content);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // The panel's own ground, under the scroll area's.
  scroll->viewport()->setAutoFillBackground(false);
  // QScrollArea turns this on for the widget it is given, so it is switched off only after the
  // content is in the scroll area. Otherwise the content would cover the tone that paintEvent lays
  // down.
  content->setAutoFillBackground(false);
  outer->addWidget(scroll);

  // The guard turns null when the panel is destroyed, so a report that still arrives then is
  // ignored.
  QPointer<GuidePanel> guard(this);
  focusToken_ = focus_->subscribe([guard] {
    if (guard) guard->refresh();
  });
  // Rows start as upcoming; this shows values the setup already holds without waiting for a focus
  // change.
  refresh();
}

void GuidePanel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), underPageTone(0.5)(palette()));
}

GuidePanel::~GuidePanel() {
  // The token from the constructor ends the subscription while focus_ is still held.
  focus_->unsubscribe(focusToken_);
}

// The states are worked out for all steps together, from the values the setup holds at this
// moment. shown() then adjusts each for the focused field. The loop relies on states() returning
// one entry per step.
void GuidePanel::refresh() {
  auto states = GuideProgress::states(guide_.steps, [this](const std::string& field) {
    return GuideProgress::fieldValue(*setup_, field);
  });
  for (std::size_t index = 0; index < rows_.size(); ++index)
    rows_[index]->setState(
        GuideProgress::shown(guide_.steps[index], states[index], focus_->current()));
}

}  // namespace tarnwick
