/*
 * Builds the widgets through which a connection setup is filled in: a form on one page, a guided
 * form of several pages, and a view for a single question. The fields are made with bindings onto
 * one shared ConnectionSetup, which holds the values, and each form's refresh() brings its
 * controls back in line with that setup. Which cards, rows and pages appear is decided by
 * DetailsFormLayout and SteppedPage; the code here only turns their answers into widgets. The
 * one-page form and the question build their widgets once, in the constructor, while the guided
 * form replaces its page when refresh() finds that the setup has moved to another one.
 */
#include "App/SetupScreens/SetupForms.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include "App/Widgets/BuildingBlockWidgets.h"
#include "Platform/Foundation/Text.h"
#include "Shared/Localization.h"
#include "Shared/SharedContainer.h"

namespace tarnwick {

namespace {

constexpr int portWidth = 110;

// The bare field without a caption, so that it can sit in a captioned row as well as directly
// under the text of a guide step.
BoxedTextField* nameField(const std::shared_ptr<ConnectionSetup>& setup) {
  return new BoxedTextField(nameBinding(setup), localized("e.g. Office Server"), false, "name",
                            setup->fieldFocus());
}

FieldRow* nameRow(const std::shared_ptr<ConnectionSetup>& setup) {
  return new FieldRow(
      localized("Name"), true,
      localized("How this connection is labelled in the file manager and the tray."),
      nameField(setup));
}

BoxedTextField* folderField(const std::shared_ptr<ConnectionSetup>& setup) {
  return new BoxedTextField(rootPathBinding(setup), localized("Optional"), false, "rootPath",
                            setup->fieldFocus());
}

// Without `placeholder` the field gets no hint text at all. `showsHelp` is off where the
// surrounding text already explains the option, as under a guide step.
OptionField* optionField(const std::shared_ptr<ConnectionSetup>& setup, const OptionInfo& option,
                         bool placeholder, bool showsHelp) {
  const auto& preset = setup->preset();
  return new OptionField(option, presetProvider(preset),
                         placeholder ? optionPlaceholder(preset, option) : std::nullopt,
                         optionBinding(setup, option.name), showsHelp, setup->fieldFocus());
}

// The column of a scrolling form, inset on every side.
QVBoxLayout* scrollingColumn(QWidget* owner, int spacing, int maximumWidth = 0) {
  // The caller gets the inner column, not the layout set on `owner`: what it adds there scrolls,
  // and `owner` itself holds nothing but the scroll area. A `maximumWidth` of 0 means no limit.
  auto* outer = new QVBoxLayout(owner);
  setInsets(outer, 0, 0);
  auto* content = new QWidget;
  auto* column = new QVBoxLayout;
  setInsets(column, 24, spacing);
  if (maximumWidth > 0) {
    // At most this wide, centred in the space there is.
    auto* centred = new QHBoxLayout(content);
    setInsets(centred, 0, 0);
    auto* limited = new QWidget;
    limited->setMaximumWidth(maximumWidth);
    limited->setLayout(column);
    centred->addStretch();
    // The high stretch lets the column take the whole width until it reaches its limit, and the
    // two spacers share what is left. With 800 pixels to fill and a limit of 620, about 90 remain
    // on each side.
    centred->addWidget(limited, 100);
    centred->addStretch();
  } else {
    content->setLayout(column);
  }
  auto* scroll = makeScrollArea(content);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  outer->addWidget(scroll);
  return column;
}

}  // namespace

// --- DetailsForm

DetailsForm::DetailsForm(std::shared_ptr<ConnectionSetup> setup, OpenURL openURL, QWidget* parent)
    : QWidget(parent),
      setup_(std::move(setup)),
      layout_(DetailsFormLayout::make(setup_->preset(), setup_->backend())) {
  // The `setup` parameter has been moved from and is null by now, so everything below must use
  // `setup_`. The layout could already be made from it because `setup_` is declared before
  // `layout_`.
  auto* column = scrollingColumn(this, 22);
  const auto brand = setup_->preset().brand();

  auto* name = new FormCard(std::nullopt);
  name->content()->addWidget(nameRow(setup_));
  column->addWidget(name);

  if (layout_.signInCard) {
    auto* card = new FormCard(std::nullopt);
    auto* intro = new QHBoxLayout;
    intro->setSpacing(14);
    intro->addWidget(new SymbolView("person.badge.key.fill", 26, toneOf(NamedColor::accent)), 0,
                     Qt::AlignTop);
    auto* words = new QVBoxLayout;
    words->setSpacing(6);
    words->addWidget(makeLabel(qtext(localized("Sign in with %@", brand)), TextStyle::headline));
    words->addWidget(makeWrappingLabel(
        qtext(localized("%@'s sign-in page opens in your browser. Approve access there and "
                        "Tarnwick sets everything else up for you. Tarnwick never sees your "
                        "password.",
                        brand)),
        TextStyle::callout, QPalette::PlaceholderText));
    intro->addLayout(words, 1);
    card->content()->addLayout(intro);
    signInButton_ = new ProminentButton(qtext(localized("Sign in with %@", brand)));
    // Asks the setup again at the click, since the button's enabled state is only as recent as the
    // last refresh().
    connect(signInButton_, &QPushButton::clicked, this, [this] {
      if (setup_->canContinue()) setup_->connect();
    });
    card->content()->addWidget(signInButton_);
    auto* privacy = new QHBoxLayout;
    privacy->setSpacing(4);
    privacy->addWidget(
        makeLabel(qtext(localized("Your files stay between %@ and this computer.", brand)),
                  TextStyle::caption, QFont::Normal, QPalette::PlaceholderText));
    auto* link = new LinkButton(qtext(localized("Privacy Policy")));
    useTextStyle(link, TextStyle::caption);
    // The callback is captured by copy because the link outlives this constructor. If it is empty,
    // the click does nothing.
    connect(link, &QAbstractButton::clicked, this, [openURL] {
      if (openURL) openURL(websiteURL("/privacy"));
    });
    privacy->addWidget(link);
    privacy->addStretch();
    card->content()->addLayout(privacy);
    column->addWidget(card);
  }

  if (!layout_.connectionRows.empty()) {
    auto* card = new FormCard(localized("Connection"));
    // Each inner list becomes one line of the card, its options side by side.
    for (const auto& options : layout_.connectionRows) {
      auto* row = new QHBoxLayout;
      row->setSpacing(12);
      for (const auto& option : options) {
        auto* field = optionField(setup_, option, true, true);
        if (option.name == "port") field->setMaximumWidth(portWidth);
        // The port keeps to its narrow width with no stretch, and the other fields of the line
        // share the rest equally. Aligning at the top keeps the fields level when their help texts
        // differ in height.
        row->addWidget(field, option.name == "port" ? 0 : 1, Qt::AlignTop);
      }
      card->content()->addLayout(row);
    }
    column->addWidget(card);
  }

  if (layout_.locationCard) {
    auto* card = new FormCard(localized("Location"));
    card->content()->addWidget(
        new FieldRow(localized("Folder or bucket"), false,
                     localized("Show only this folder or bucket in the file manager, e.g. "
                               "“photos” or “my-bucket/backups”. Leave empty to show everything."),
                     folderField(setup_)));
    column->addWidget(card);
  }

  if (layout_.advancedDisclosure) {
    auto* disclosure = new QWidget;
    auto* inner = new QVBoxLayout(disclosure);
    inner->setContentsMargins(4, 0, 4, 0);
    inner->setSpacing(10);
    advancedButton_ = new QToolButton;
    advancedButton_->setText(qtext(localized("Advanced Options")));
    advancedButton_->setFont(textFont(TextStyle::headline));
    advancedButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    advancedButton_->setArrowType(Qt::RightArrow);
    advancedButton_->setCheckable(true);
    advancedButton_->setAutoRaise(true);
    advancedButton_->setFocusPolicy(Qt::StrongFocus);
    advancedButton_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Only records the choice in the setup. The arrow and the card follow in refresh(), so the
    // card opens or closes once the form is refreshed.
    connect(advancedButton_, &QToolButton::toggled, this,
            [this](bool open) { setup_->setShowAdvanced(open); });
    inner->addWidget(advancedButton_);
    auto* card = new FormCard(std::nullopt);
    if (layout_.folderInAdvanced)
      card->content()->addWidget(new FieldRow(
          localized("Folder"), false,
          localized("Show only this folder in the file manager. Leave empty to show everything."),
          folderField(setup_)));
    for (const auto& option : layout_.advancedOptions)
      card->content()->addWidget(optionField(setup_, option, false, true));
    // Set together with `advancedButton_`: refresh() checks only the button for null before it
    // uses both.
    advancedContent_ = card;
    inner->addWidget(card);
    column->addWidget(disclosure);
  }
  column->addStretch();
  // Sets the first state of the sign-in button, the arrow and the advanced card. It has to come
  // last, when the widgets exist and the card has a parent; showing it without one would open it
  // as a window of its own.
  refresh();
}

// The sign-in button and the advanced section exist only if the layout asked for them, hence the
// null checks.
void DetailsForm::refresh() {
  refreshControls(this);
  if (signInButton_) signInButton_->setEnabled(setup_->canContinue());
  if (advancedButton_) {
    bool open = setup_->showAdvanced();
    {
      // The setup's own value is no change of the user's.
      QSignalBlocker quiet(advancedButton_);
      advancedButton_->setChecked(open);
    }
    advancedButton_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    advancedContent_->setVisible(open);
  }
}

// --- PageIndicator

class PageIndicator::Capsules : public QWidget {
 public:
  Capsules() { setFixedHeight(6); }
  void setCapsules(std::vector<SteppedPage::Capsule> capsules) {
    capsules_ = std::move(capsules);
    int width = 0;
    for (auto capsule : capsules_)
      width += (capsule == SteppedPage::Capsule::current ? 22 : 10) + 6;
    // Every capsule was counted with a gap of 6 after it, so the last gap comes off again. Three
    // capsules with one current give 28 + 16 + 16 = 60, less 6 is 54. With no capsules the sum
    // would be -6, which the lower bound turns into 0.
    setFixedWidth(std::max(0, width - 6));
    // Needed even when the width stays the same: going from the first to the second of three pages
    // leaves it at 54 but changes the colours and positions.
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Walks the capsules with the same widths and gap that setCapsules() adds up, so the two must
    // change together or the last capsule is cut off. With the second of three current, they start
    // at 0, 16 and 44.
    double x = 0;
    for (auto capsule : capsules_) {
      double width = capsule == SteppedPage::Capsule::current ? 22 : 10;
      QColor fill = capsule == SteppedPage::Capsule::current ? color(NamedColor::accent, palette())
                    : capsule == SteppedPage::Capsule::done
                        ? color(NamedColor::green, palette())
                        : color(NamedColor::primary, palette(), 0.12);
      QPainterPath shape;
      // The radius is half the height of 6, which makes the ends fully round.
      shape.addRoundedRect(QRectF(x, 0, width, 6), 3, 3);
      painter.fillPath(shape, fill);
      x += width + 6;
    }
  }

 private:
  std::vector<SteppedPage::Capsule> capsules_;
};

PageIndicator::PageIndicator(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  setInsets(row, 0, 6);
  label_ = makeLabel({}, TextStyle::caption, QFont::DemiBold, QPalette::PlaceholderText);
  row->addWidget(label_);
  row->addStretch();
  capsules_ = new Capsules;
  row->addWidget(capsules_, 0, Qt::AlignVCenter);
}

void PageIndicator::setPage(const SteppedPage& page) {
  label_->setText(qtext(page.indicatorText()));
  // The capsules are only painted, so the text is also given to assistive tools as the name of the
  // whole indicator.
  setAccessibleName(label_->text());
  capsules_->setCapsules(page.capsules());
}

QString PageIndicator::text() const {
  return label_->text();
}

// --- SteppedForm

SteppedForm::SteppedForm(std::shared_ptr<ConnectionSetup> setup, OpenURL openURL, QWidget* parent)
    : QWidget(parent),
      setup_(std::move(setup)),
      openURL_(std::move(openURL)),
      guide_(SetupGuide::guide(setup_->preset(), setup_->backend())) {
  column_ = scrollingColumn(this, 18, 620);
  indicator_ = new PageIndicator;
  column_->addWidget(indicator_);
  // The indicator stays first and this stretch last; buildPage() inserts the page between them at
  // index 1 and relies on that order.
  column_->addStretch();
  page_ = SteppedPage::make(guide_, setup_->preset(), setup_->backend(), setup_->page());
  buildPage();
}

void SteppedForm::refresh() {
  auto page = SteppedPage::make(guide_, setup_->preset(), setup_->backend(), setup_->page());
  // Only a change of index rebuilds the page. Otherwise the widgets stay and just their controls
  // are refreshed, so a field being typed in is not replaced under the user.
  if (page.index != page_.index) {
    page_ = std::move(page);
    buildPage();
    return;
  }
  refreshControls(this);
}

// Makes the input that belongs to a step, or returns null for a step that is text only. The widget
// has no parent until the caller puts it into a layout.
QWidget* SteppedForm::stepControl(const GuideStep& step) {
  auto control = SteppedPage::control(step, setup_->preset(), setup_->backend());
  switch (control.kind) {
    case SteppedPage::StepControl::Kind::nameField: {
      auto* field = nameField(setup_);
      // This field has no caption of its own here, so it is named for assistive tools.
      field->lineEdit()->setAccessibleName(qtext(localized("Name")));
      return field;
    }
    case SteppedPage::StepControl::Kind::folderRow:
      return new FieldRow(localized("Folder or bucket"), false, std::nullopt, folderField(setup_));
    case SteppedPage::StepControl::Kind::option:
      // Relies on `option` being set whenever the kind is `option`; it is dereferenced unchecked.
      return optionField(setup_, *control.option, true, false);
    case SteppedPage::StepControl::Kind::none: return nullptr;
  }
  return nullptr;
}

// Adds the name and the remaining options next to each other, for a last page of instructions. A
// last page of fields does not use this, because there the steps come between the two.
void SteppedForm::addClosingFields(QVBoxLayout* card) {
  if (page_.showsNameRow) card->addWidget(nameRow(setup_));
  for (const auto& option : page_.remainingOptions)
    card->addWidget(optionField(setup_, option, true, true));
}

// Draws whatever `page_` holds, so callers must update `page_` first. The indicator is kept and
// only given the new page.
void SteppedForm::buildPage() {
  if (pageWidget_) {
    // Built anew from a button of the old page: it goes once its click is over.
    discard(pageWidget_);
  }
  indicator_->setPage(page_);
  pageWidget_ = new QWidget;
  auto* column = new QVBoxLayout(pageWidget_);
  setInsets(column, 0, 18);
  if (page_.kind == SteppedPage::Kind::instructions) {
    column->addWidget(makeLabel(qtext(page_.instructionTitle()), TextStyle::title2, QFont::DemiBold,
                                QPalette::WindowText, true));
    if (page_.showsIntro() && guide_.intro)
      column->addWidget(makeWrappingLabel(qtext(localized(*guide_.intro)), TextStyle::body,
                                          QPalette::PlaceholderText));
    if (!guide_.facts.empty()) column->addWidget(new GuideFacts(guide_.facts));
    auto* steps = new QVBoxLayout;
    steps->setSpacing(4);
    // Numbering carries on from the page's first number instead of restarting: with 4 and three
    // steps, the rows read 4, 5 and 6.
    int number = page_.firstNumber;
    for (const auto& step : page_.steps) {
      auto* row = new StepRow(number++, step, {}, openURL_);
      // Every row gets the same state, as this form does not track which instructions have been
      // carried out.
      row->setState(StepState::upcoming);
      steps->addWidget(row);
    }
    column->addLayout(steps);
    // A guide that ends on instructions still offers the name and the options left.
    if (page_.isLast && (page_.showsNameRow || !page_.remainingOptions.empty())) {
      auto* card = new FormCard(std::nullopt);
      addClosingFields(card->content());
      column->addWidget(card);
    }
  } else {
    column->addWidget(makeLabel(qtext(localized("Now copy it into Tarnwick")), TextStyle::title2,
                                QFont::DemiBold, QPalette::WindowText, true));
    auto* card = new FormCard(std::nullopt);
    if (page_.isLast && page_.showsNameRow) card->content()->addWidget(nameRow(setup_));
    for (const auto& step : page_.steps) {
      auto* block = new QVBoxLayout;
      block->setSpacing(8);
      auto* text = new QLabel;
      setEmphasisText(text, guideText(step.text));
      text->setWordWrap(true);
      text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
      text->setFont(textFont(TextStyle::callout));
      block->addWidget(text);
      if (auto* control = stepControl(step)) block->addWidget(control);
      card->content()->addLayout(block);
    }
    if (page_.isLast)
      for (const auto& option : page_.remainingOptions)
        card->content()->addWidget(optionField(setup_, option, true, true));
    column->addWidget(card);
  }
  // Under the indicator, above the closing stretch.
  column_->insertWidget(1, pageWidget_);
  // A child added to a parent already on screen is not shown along with it, so this is done
  // explicitly, and only after the insertion has given the page its parent.
  pageWidget_->show();
}

// --- QuestionView

QuestionView::QuestionView(std::shared_ptr<ConnectionSetup> setup,
                           ConnectionSetup::Question question, QWidget* parent)
    : QWidget(parent), setup_(std::move(setup)) {
  // The question is not stored, so this view stays with the one it was built for; another question
  // or complaint needs a new view.
  auto* column = scrollingColumn(this, 18);
  if (!question.error.empty()) {
    auto* warning = new QHBoxLayout;
    warning->setSpacing(6);
    warning->addWidget(
        new SymbolView("exclamationmark.triangle.fill", 16, toneOf(NamedColor::orange)), 0,
        Qt::AlignTop);
    auto* text = new StatusText(qtext(question.error), NamedColor::orange, TextStyle::body);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    warning->addWidget(text, 1);
    column->addLayout(warning);
  }
  auto help = platform::trimmed(question.option.help);
  auto* asked = makeWrappingLabel(qtext(std::string(help)), TextStyle::body);
  asked->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(asked);
  // Help is switched off in the field because the same text already stands above it as the
  // question.
  field_ = new OptionField(question.option, std::nullopt, std::nullopt, answerBinding(setup_),
                           false, nullptr);
  // The answer's controls are read as the question they answer, not as the value they show.
  auto asks = qtext(std::string(help)).section(QLatin1Char('\n'), 0, 0).trimmed();
  // Takes the first line of the help: "Enter the code\nIt was sent to you" names the controls
  // "Enter the code". If the help is empty, the option's label serves instead.
  nameFieldsOf(field_, asks.isEmpty() ? qtext(question.option.label()) : asks);
  column->addWidget(field_);
  column->addStretch();
}

// Updates the answer's controls only; the complaint and the question text keep what the
// constructor gave them.
void QuestionView::refresh() {
  refreshControls(this);
}

}  // namespace tarnwick
