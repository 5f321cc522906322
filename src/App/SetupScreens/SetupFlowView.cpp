/*
 * Draws the flow screen from the rules in SetupFlow and sends clicks and keys back to them. Every
 * notice from the setup, and two kinds from the model, lead to refresh, which takes new facts,
 * rebuilds the content or the footer only where they differ from what is shown, and otherwise
 * updates the widgets in place. The keyboard focus is set last, or put off until the view is
 * shown. Callbacks that can outlive the view hold a guarded pointer to it, and background work
 * holds its own share of the model.
 */
#include "App/SetupScreens/SetupFlowView.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <thread>

#include "App/Model/ModelSupport.h"
#include "App/Onboarding/AllowFinderStep.h"
#include "App/SetupScreens/SetupForms.h"
#include "App/Widgets/BuildingBlockWidgets.h"
#include "App/Widgets/ScreenStyle.h"
#include "Shared/Localization.h"

namespace tarnwick {

namespace {

// Limits in Qt's logical pixels: the first two cap the status message, which scrolls beyond that
// height, and the third is the fixed width of the guide beside the details form.
constexpr int messageWidth = 460;
constexpr int messageHeight = 160;
constexpr int guideWidth = 300;

}  // namespace

// Nothing waits for the detached thread, so the work must own all it uses, as copies or shared
// pointers. An exception that left the thread function would end the whole program, hence the
// catch.
void runInBackground(std::function<void()> work) {
  std::thread([work = std::move(work)] {
    try {
      work();
    } catch (...) {
      // The model reports its own failures in its state.
    }
  }).detach();
}

// --- StatusView

StatusView::StatusView(const SetupFlow::Status& status, std::function<void()> action,
                       QWidget* parent)
    : QWidget(parent) {
  auto* outer = new QVBoxLayout(this);
  setInsets(outer, 30, 14);
  outer->addStretch();
  if (status.symbol) {
    outer->addWidget(new SymbolView(*status.symbol, 44, toneOf(status.tint)), 0, Qt::AlignHCenter);
  } else {
    auto* spinner = new ActivitySpinner(32);
    // The spinner carries no text of its own, so a screen reader is given the title.
    spinner->setAccessibleName(qtext(status.title));
    outer->addWidget(spinner, 0, Qt::AlignHCenter);
  }
  title_ = makeLabel(qtext(status.title), TextStyle::title3, QFont::DemiBold, QPalette::WindowText,
                     true);
  title_->setAlignment(Qt::AlignHCenter);
  outer->addWidget(title_);
  if (status.message) {
    message_ =
        makeWrappingLabel(qtext(*status.message), TextStyle::body, QPalette::PlaceholderText);
    message_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // As wide as its longest line, up to the limit; a wrapped label's own hint is narrower.
    int natural = 0;
    QFontMetrics metrics(message_->font());
    for (const auto& line : message_->text().split('\n'))
      natural = std::max(natural, metrics.horizontalAdvance(line) + 4);
    // A longest line of 200 pixels gives a width of 204; one of 600 is held to 460 and wraps.
    int width = std::min(messageWidth, natural);
    message_->setFixedWidth(width);
    // Asked only now, because the height of a wrapped text depends on the width just chosen.
    int height = message_->heightForWidth(width);
    messageArea_ = new QScrollArea;
    messageArea_->setWidget(message_);
    messageArea_->setWidgetResizable(false);
    messageArea_->setFrameShape(QFrame::NoFrame);
    messageArea_->setFocusPolicy(Qt::NoFocus);
    messageArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    messageArea_->viewport()->setBackgroundRole(QPalette::Window);
    message_->setFixedHeight(height);
    bool scrolls = height > messageHeight;
    // A message taller than the limit needs a scroll bar. Its width is added to the area, so that
    // the bar stands beside the text and does not cover it.
    int bar = scrolls ? messageArea_->verticalScrollBar()->sizeHint().width() : 0;
    messageArea_->setFixedWidth(width + bar);
    // As tall as the message, up to the limit; shorter still when the screen is short.
    messageArea_->setMaximumHeight(std::min(height, messageHeight));
    // At least three lines stay visible, or the whole message when it is shorter than that.
    messageArea_->setMinimumHeight(std::min(height, 3 * QFontMetrics(message_->font()).height()));
    messageArea_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    outer->addWidget(messageArea_, 0, Qt::AlignHCenter);
  }
  if (status.action != SetupFlow::Status::Action::none) {
    if (status.action == SetupFlow::Status::Action::showInFileManager) {
      action_ = new ProminentButton(qtext(status.actionTitle));
    } else {
      action_ = new QPushButton(qtext(status.actionTitle));
      action_->setAutoDefault(false);
    }
    connect(action_, &QPushButton::clicked, this, [action = std::move(action)] {
      if (action) action();
    });
    outer->addWidget(action_, 0, Qt::AlignHCenter);
  }
  outer->addStretch();
}

// --- SetupFlowView

SetupFlowView::SetupFlowView(AppModel& model, std::shared_ptr<ConnectionSetup> setup,
                             std::function<void()> back, std::function<void()> close,
                             QWidget* parent)
    : QWidget(parent),
      model_(model.shared_from_this()),
      setup_(std::move(setup)),
      back_(std::move(back)),
      close_(std::move(close)) {
  auto* column = new QVBoxLayout(this);
  setInsets(column, 0, 0);

  auto* header = new QHBoxLayout;
  setInsets(header, 20, 12);
  backButton_ = new SymbolButton("chevron.left", qtext(localized("Choose a different service")));
  connect(backButton_, &QToolButton::clicked, this, [this] {
    if (back_) back_();
  });
  header->addWidget(backButton_);
  header->addWidget(new ConnectionIcon(setup_->preset(), 34));
  auto* names = new QVBoxLayout;
  names->setSpacing(1);
  names->addWidget(makeLabel(qtext(setup_->preset().title), TextStyle::title3, QFont::DemiBold));
  names->addWidget(makeLabel(qtext(localized(setup_->preset().subtitle)), TextStyle::caption,
                             QFont::Normal, QPalette::PlaceholderText));
  header->addLayout(names);
  header->addStretch();
  column->addLayout(header);
  column->addWidget(makeDivider());

  // The content's own holder keeps it between header and footer in the order Tab follows.
  auto* contentHolder = new QWidget;
  contentSlot_ = new QVBoxLayout(contentHolder);
  setInsets(contentSlot_, 0, 0);
  column->addWidget(contentHolder, 1);
  column->addWidget(makeDivider());

  auto* footerHolder = new QWidget;
  footerSlot_ = new QHBoxLayout(footerHolder);
  setInsets(footerSlot_, 0, 0);
  column->addWidget(footerHolder);

  // The guard turns null when the view is destroyed, so a notice that still arrives then does
  // nothing.
  QPointer<SetupFlowView> guard(this);
  setupToken_ = setup_->subscribe([guard](ConnectionSetup::Property) {
    if (guard) guard->refresh();
  });
  // Only these two properties of the model are read by Facts::of; the others cannot change what is
  // shown here.
  modelToken_ = model_->subscribe([guard](AppModel::Property property) {
    if (guard && (property == AppModel::Property::finderAccessAllowed ||
                  property == AppModel::Property::signInURL))
      guard->refresh();
  });
  // Draws the first state; later ones are drawn as the subscriptions report them.
  refresh();
}

SetupFlowView::~SetupFlowView() {
  // Both objects are shared and may live on after the view, so its subscriptions must be given
  // back here.
  setup_->unsubscribe(setupToken_);
  model_->unsubscribe(modelToken_);
}

QAbstractButton* SetupFlowView::backButton() const {
  return backButton_;
}

std::vector<QPushButton*> SetupFlowView::footerButtons() const {
  std::vector<QPushButton*> buttons;
  if (!footer_) return buttons;
  for (auto* button : footer_->findChildren<QPushButton*>()) buttons.push_back(button);
  return buttons;
}

namespace {

// A new form opens with the keyboard in its first empty field (else its first field), so the
// user types at once; a field the setup asked for, or one already holding the keyboard, wins.
void focusFirstField(QWidget* content, QPushButton* defaultButton) {
  if (!content) return;
  if (auto* focused = QApplication::focusWidget(); focused && content->isAncestorOf(focused))
    return;
  QLineEdit* first = nullptr;
  QWidget* widget = content;
  // The focus chain is a ring through the whole window, so the walk leaves the content and ends
  // when it comes round to it again. In a do-while loop, continue jumps to the condition, so
  // skipped widgets are tested for the end as well.
  do {
    widget = widget->nextInFocusChain();
    auto* edit = qobject_cast<QLineEdit*>(widget);
    if (!edit || !content->isAncestorOf(edit) || !edit->isVisibleTo(content->window()) ||
        !edit->isEnabled() || edit->isReadOnly() || !(edit->focusPolicy() & Qt::TabFocus))
      continue;
    // The first empty field ends the search, while the first filled one is only remembered as a
    // fallback. With fields that are filled, empty and empty, the second gets the keyboard; with
    // all of them filled, the first does.
    if (edit->text().isEmpty()) {
      first = edit;
      break;
    }
    if (!first) first = edit;
  } while (widget != content);
  if (first) {
    first->setFocus(Qt::TabFocusReason);
    return;
  }
  // A question's picker is the thing to answer.
  for (auto* picker : content->findChildren<QComboBox*>()) {
    if (picker->isVisibleTo(content->window()) && picker->isEnabled()) {
      picker->setFocus(Qt::TabFocusReason);
      return;
    }
  }
  if (defaultButton && defaultButton->isVisible() && defaultButton->isEnabled()) {
    // A page with nothing to fill: the keyboard rests on the way on, so Return goes on.
    defaultButton->setFocus(Qt::TabFocusReason);
  }
}

}  // namespace

QPushButton* SetupFlowView::footerButton(const QString& title) const {
  // Compares the text as shown, so the caller must pass the localised title.
  for (auto* button : footerButtons())
    if (button->text() == title) return button;
  return nullptr;
}

void SetupFlowView::refresh() {
  auto facts = SetupFlow::Facts::of(*setup_, *model_);
  backButton_->setVisible(SetupFlow::showsBackButton(facts));
  auto content = SetupFlow::content(facts);
  bool rebuilt = false;
  // The question is compared apart from the content, because two different questions give equal
  // contents. When nothing differs, the widgets stay, and with them the focus and the cursor
  // position.
  if (!hasContent_ || !(content == shown_) || facts.phase.question != shownQuestion_) {
    shownQuestion_ = facts.phase.question;
    rebuildContent(content);
    rebuilt = true;
  } else if (content_) {
    // The content may be refreshable itself, or be a plain widget that holds its parts one level
    // down, as the details form and its guide are.
    if (auto* form = dynamic_cast<Refreshable*>(content_)) form->refresh();
    for (auto* child : content_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
      if (auto* part = dynamic_cast<Refreshable*>(child)) part->refresh();
  }
  auto items = SetupFlow::footer(facts);
  if (items != footerItems_) rebuildFooter(items);
  // Comes after both rebuilds, when the widgets are final, and before the focus is set, because
  // focusFirstField walks the tab chain.
  orderTabs(this);
  using Kind = SetupFlow::Content::Kind;
  // Only a newly built form or question asks for the keyboard. A refresh without a rebuild leaves
  // a waiting request as it is, and a view that is still hidden leaves it to showEvent.
  if (rebuilt) focusPending_ = content.kind != Kind::allowDrives && content.kind != Kind::status;
  if (focusPending_ && isVisible()) {
    focusPending_ = false;
    focusFirstField(content_, defaultButton_);
  }
}

void SetupFlowView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (!focusPending_) return;
  focusPending_ = false;
  // Once the window has placed it: a field focused before then loses the keyboard again.
  QTimer::singleShot(0, this, [guard = QPointer<SetupFlowView>(this)] {
    // The members are read when the timer fires and not captured earlier, since a refresh in
    // between may have replaced the content or the footer.
    if (guard) focusFirstField(guard->content_, guard->defaultButton_);
  });
}

void SetupFlowView::openURL(const platform::URL& url) {
  openInBackground(model_->workspace(), url);
}

void SetupFlowView::statusAction(SetupFlow::Status::Action action) {
  switch (action) {
    case SetupFlow::Status::Action::none: break;
    case SetupFlow::Status::Action::openSignInPage:
      // The address is fetched and checked again on the click, because the model may hold another
      // one, or none, since the button was drawn.
      if (auto url = model_->signInURL(); url && SetupFlow::isLocalSignInPage(*url)) openURL(*url);
      break;
    case SetupFlow::Status::Action::showInFileManager: {
      auto connection = setup_->phase().connection;
      // The thread gets its own copy of the connection and a share of the model, as the flow
      // closes right away, without waiting for the call to end.
      if (connection)
        runInBackground(
            [model = model_, connection = *connection] { model->revealInFinder(connection); });
      if (close_) close_();
      break;
    }
  }
}

void SetupFlowView::rebuildContent(const SetupFlow::Content& content) {
  if (content_) {
    // A button of the old content may be the one that led here: it goes once its click is over.
    discard(content_);
  }
  shown_ = content;
  hasContent_ = true;
  // The forms keep this callback, and the guard makes it do nothing once the view is gone.
  OpenURL open = [guard = QPointer<SetupFlowView>(this)](const platform::URL& url) {
    if (guard) guard->openURL(url);
  };
  using Kind = SetupFlow::Content::Kind;
  switch (content.kind) {
    case Kind::detailsForm: {
      content_ = new QWidget;
      auto* row = new QHBoxLayout(content_);
      setInsets(row, 0, 0);
      row->addWidget(new DetailsForm(setup_, open), 1);
      row->addWidget(makeDivider(Qt::Vertical));
      auto* guide = new GuidePanel(setup_, setup_->fieldFocus(), open);
      guide->setFixedWidth(guideWidth);
      row->addWidget(guide);
      break;
    }
    case Kind::steppedForm: content_ = new SteppedForm(setup_, open); break;
    case Kind::question:
      // Falls back to an empty question, so that a phase without one is not dereferenced.
      content_ =
          new QuestionView(setup_, setup_->phase().question.value_or(ConnectionSetup::Question{}));
      break;
    case Kind::allowDrives:
      // Its "Continue" and "I'll Do This Later" close the flow.
      content_ = new AllowFinderStep(*model_, [guard = QPointer<SetupFlowView>(this)] {
        if (guard && guard->close_) guard->close_();
      });
      break;
    case Kind::status:
      // The action is copied into the callback, which runs long after the reference passed in here
      // has ended.
      content_ = new StatusView(
          content.status, [guard = QPointer<SetupFlowView>(this), action = content.status.action] {
            if (guard) guard->statusAction(action);
          });
      break;
  }
  contentSlot_->addWidget(content_);
  // Shown at once, not when the event loop next runs, so that what follows can focus it.
  content_->show();
}

void SetupFlowView::rebuildFooter(const std::vector<SetupFlow::FooterItem>& items) {
  if (footer_) {
    discard(footer_);
  }
  footerItems_ = items;
  // Both pointers refer to buttons of the old footer. They must be null when the new one has no
  // such button, because keyPressEvent and the focus rules test them.
  defaultButton_ = nullptr;
  cancelButton_ = nullptr;
  footer_ = new QWidget;
  auto* row = new QHBoxLayout(footer_);
  row->setContentsMargins(14, 14, 14, 14);
  using Kind = SetupFlow::FooterItem::Kind;
  for (const auto& item : items) {
    switch (item.kind) {
      case Kind::space: row->addStretch(); break;
      case Kind::hint:
        row->addWidget(makeLabel(qtext(item.title), TextStyle::caption, QFont::Normal,
                                 QPalette::PlaceholderText));
        break;
      case Kind::button: {
        auto* button = new QPushButton(qtext(item.title));
        button->setEnabled(item.enabled);
        if (!item.help.empty()) button->setToolTip(qtext(item.help));
        if (item.shortcut == SetupFlow::Shortcut::defaultButton) {
          button->setDefault(true);
          defaultButton_ = button;
        } else {
          // In a dialog, Qt makes push buttons auto-default, so one of these could take over
          // Return from the real default button.
          button->setAutoDefault(false);
        }
        if (item.shortcut == SetupFlow::Shortcut::cancel) cancelButton_ = button;
        // With the view as context object, the connection ends with the view, so the captured
        // pointer is never used after it.
        connect(button, &QPushButton::clicked, this,
                [this, action = item.action] { SetupFlow::perform(action, *setup_, close_); });
        row->addWidget(button);
        break;
      }
    }
  }
  footerSlot_->addWidget(footer_);
  footer_->show();
}

void SetupFlowView::keyPressEvent(QKeyEvent* event) {
  bool confirm = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  if (confirm) {
    // Return presses the focused button, as on the rest of the desktop; the default button
    // answers only when a field or another control holds the keyboard.
    auto* focused = qobject_cast<QAbstractButton*>(QApplication::focusWidget());
    // Check boxes and radio buttons are left out, so Return on one of them goes on to the default
    // button. A focused button that is disabled still uses up the key, and the default button is
    // not pressed in its place.
    if (focused && isAncestorOf(focused) && !qobject_cast<QCheckBox*>(focused) &&
        !qobject_cast<QRadioButton*>(focused)) {
      if (focused->isEnabled()) focused->click();
      return;
    }
  }
  if (confirm && defaultButton_ && defaultButton_->isVisible() && defaultButton_->isEnabled()) {
    defaultButton_->click();
    return;
  }
  // Where the footer has no Cancel, as on the middle pages of a stepped form, Escape goes on to
  // the base class.
  if (event->key() == Qt::Key_Escape && cancelButton_ && cancelButton_->isVisible()) {
    cancelButton_->click();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace tarnwick
