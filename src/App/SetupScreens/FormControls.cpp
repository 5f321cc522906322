/*
 * Builds the controls of the setup form and ties them to a ConnectionSetup. Each control reads and
 * writes through a TextBinding: edits go out through set(), and refresh() shows the stored value
 * without counting as an edit. OptionField picks the control for a backend option and, except for
 * a toggle, wraps it in a FieldRow with label and help. Named text fields share a FieldFocus,
 * which carries requests for the keyboard and records who has it. Parts of the form should leave
 * through discard(), which detaches their fields from that focus before the deferred deletion.
 */
#include "App/SetupScreens/FormControls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "App/Setup/ConnectionSetup.h"
#include "App/Widgets/BuildingBlockWidgets.h"
#include "App/Widgets/Symbols.h"
#include "Shared/Localization.h"

namespace tarnwick {

namespace {

constexpr double fieldRadius = 7;

// A menu whose button looks like a boxed field: the chosen entry and the up-and-down chevrons.
class BoxedMenuButton : public QAbstractButton {
 public:
  // The menu is borrowed: LocationPicker makes it as its own child, and the button only opens it
  // below its lower left corner.
  explicit BoxedMenuButton(QMenu* menu) : menu_(menu) {
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this,
            [this] { menu_->popup(mapToGlobal(QPoint(0, height()))); });
  }

  QSize sizeHint() const override {
    QFontMetrics metrics(font());
    // Matches the insets in paintEvent(): 10 on either side, 8 between text and chevrons, and 14
    // as room for the chevrons. A text 100 wide asks for 142.
    return {metrics.horizontalAdvance(text()) + 20 + 8 + 14, metrics.height() + 14};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel in on each side, so that a line one pixel wide falls on whole pixels and is not
    // cut off at the edge.
    QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(frame, fieldRadius, fieldRadius);
    painter.fillPath(shape, palette().color(QPalette::Base));
    bool ringed = hasFocus() || isDown();
    painter.setPen(ringed ? QPen(palette().color(QPalette::Highlight), 2)
                          : QPen(color(NamedColor::primary, palette(), 0.18), 1));
    painter.drawPath(shape);
    QFont chevronFont = textFont(TextStyle::caption, QFont::DemiBold);
    int chevron = QFontMetrics(chevronFont).height();
    auto pixmap = symbolPixmap("chevron.up.chevron.down", chevron,
                               palette().color(QPalette::PlaceholderText), devicePixelRatioF());
    // The right end of the free space. In a button 200 wide with chevrons 12 wide it moves from
    // 190 to 178, and the text frame runs from 10 to 170, which leaves the gap of 8. Without a
    // pixmap it stays at 190 and the text gets the room.
    int right = width() - 10;
    if (!pixmap.isNull()) {
      right -= qRound(pixmap.deviceIndependentSize().width());
      painter.drawPixmap(QPointF(right, (height() - pixmap.deviceIndependentSize().height()) / 2),
                         pixmap);
    }
    painter.setPen(palette().color(QPalette::Text));
    QRect textFrame(10, 0, right - 8 - 10, height());
    painter.drawText(textFrame, Qt::AlignVCenter | Qt::AlignLeft,
                     QFontMetrics(font()).elidedText(text(), Qt::ElideRight, textFrame.width()));
  }

 private:
  QMenu* menu_;
};

}  // namespace

// This binding and those below hold the setup by shared pointer, so it lives at least as long as a
// control that uses one.
TextBinding nameBinding(const std::shared_ptr<ConnectionSetup>& setup) {
  return {[setup] { return setup->name(); }, [setup](std::string text) { setup->setName(text); }};
}

TextBinding rootPathBinding(const std::shared_ptr<ConnectionSetup>& setup) {
  return {[setup] { return setup->rootPath(); },
          [setup](std::string text) { setup->setRootPath(std::move(text)); }};
}

// An option without a value reads as empty text, so a control cannot tell it from one set to
// empty.
TextBinding optionBinding(const std::shared_ptr<ConnectionSetup>& setup, const std::string& name) {
  return {[setup, name] {
            auto found = setup->values().find(name);
            return found != setup->values().end() ? found->second : std::string();
          },
          [setup, name](std::string text) { setup->setValue(name, std::move(text)); }};
}

TextBinding answerBinding(const std::shared_ptr<ConnectionSetup>& setup) {
  return {[setup] { return setup->answer(); },
          [setup](std::string text) { setup->setAnswer(std::move(text)); }};
}

// Takes a part out of use at once, although it is deleted later. Its fields retire now, or one
// waiting for deletion could still answer a focus request meant for its replacement.
void discard(QWidget* part) {
  part->hide();
  for (auto* widget : part->findChildren<QWidget*>())
    if (auto* field = dynamic_cast<BoxedTextField*>(widget)) field->retire();
  // Deferred, so that a signal handler of a widget inside the part can still return to it.
  part->deleteLater();
}

// Reaches descendants at every depth, but not the root itself.
void refreshControls(QWidget* root) {
  for (auto* widget : root->findChildren<QWidget*>())
    if (auto* control = dynamic_cast<Refreshable*>(widget)) control->refresh();
}

QScrollArea* makeScrollArea(QWidget* content) {
  auto* scroll = makePageScroll(content);
  // The content shows the window's ground, not the view's.
  scroll->viewport()->setBackgroundRole(QPalette::Window);
  content->setBackgroundRole(QPalette::Window);
  return scroll;
}

// --- FormCard

FormCard::FormCard(const std::optional<std::string>& title, QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  setInsets(column, 0, 10);
  if (title) {
    auto* heading = makeLabel(qtext(*title), TextStyle::headline);
    heading->setContentsMargins(4, 0, 4, 0);
    column->addWidget(heading);
  }
  auto* box = new Panel(12, paletteTone(QPalette::Base), toneOf(NamedColor::primary, 0.08));
  content_ = new QVBoxLayout(box);
  setInsets(content_, 18, 18);
  column->addWidget(box);
}

// --- FieldRow

void nameFieldsOf(QWidget* control, const QString& name) {
  // A name already given is kept, so a control can name its inner fields itself, as LocationPicker
  // does.
  auto nameIt = [&](QWidget* widget) {
    if (widget->accessibleName().isEmpty()) widget->setAccessibleName(name);
  };
  // findChildren() leaves out the widget it is called on, so the control itself is checked
  // separately.
  if (auto* edit = qobject_cast<QLineEdit*>(control)) nameIt(edit);
  if (auto* picker = qobject_cast<QComboBox*>(control)) nameIt(picker);
  for (auto* edit : control->findChildren<QLineEdit*>()) nameIt(edit);
  for (auto* picker : control->findChildren<QComboBox*>()) nameIt(picker);
}

FieldRow::FieldRow(const std::string& label, bool required, const std::optional<std::string>& help,
                   QWidget* control, QWidget* parent)
    : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  setInsets(column, 0, 6);
  auto* caption = new QHBoxLayout;
  caption->setSpacing(3);
  auto* title = makeLabel(qtext(label), TextStyle::callout, QFont::Medium);
  caption->addWidget(title);
  if (required) {
    auto* mark = new StatusText("*", NamedColor::red, TextStyle::callout, QFont::DemiBold);
    mark->setAccessibleName(qtext(localized("required")));
    caption->addWidget(mark);
  }
  caption->addStretch();
  column->addLayout(caption);
  column->addWidget(control);
  if (help && !help->empty()) {
    // At most three lines beside its field; the whole text is its tool tip.
    help_ = new ClampedLabel(qtext(*help), 3, TextStyle::caption, QPalette::PlaceholderText);
    column->addWidget(help_);
  }
  nameFieldsOf(control, qtext(label));
  // Screen readers on this desktop take a picker's caption from the label it belongs to.
  for (auto* widget : control->findChildren<QWidget*>()) {
    // The first match becomes the buddy. The control of a plain text option is a row, so this is
    // how the label reaches the line edit inside it.
    if (qobject_cast<QLineEdit*>(widget) || qobject_cast<QComboBox*>(widget)) {
      title->setBuddy(widget);
      break;
    }
  }
  if (auto* picker = qobject_cast<QComboBox*>(control)) title->setBuddy(picker);
}

// --- BoxedTextField

BoxedTextField::BoxedTextField(TextBinding text, const std::string& prompt, bool secure,
                               std::optional<std::string> name,
                               std::shared_ptr<FieldFocus> fieldFocus, QWidget* parent)
    : QWidget(parent),
      text_(std::move(text)),
      name_(std::move(name)),
      fieldFocus_(name_ ? std::move(fieldFocus) : nullptr) {
  // Without a name the field cannot be asked for, so the initialisers leave fieldFocus_ null and
  // the focus reporting is skipped.
  auto* layout = new QVBoxLayout(this);
  setInsets(layout, 0, 0);
  box_ = new Panel(fieldRadius, paletteTone(QPalette::Base), toneOf(NamedColor::primary, 0.18));
  auto* inside = new QHBoxLayout(box_);
  inside->setContentsMargins(10, 8, 10, 8);
  edit_ = new QLineEdit;
  edit_->setFrame(false);
  edit_->setPlaceholderText(qtext(prompt));
  edit_->setFont(textFont(TextStyle::body));
  if (secure) {
    edit_->setEchoMode(QLineEdit::Password);
    edit_->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  }
  inside->addWidget(edit_);
  layout->addWidget(box_);
  // Focus given to the box goes on to the line edit. The focus events arrive there too, which is
  // why this object filters them.
  setFocusProxy(edit_);
  edit_->installEventFilter(this);
  // Every change of the text counts: keys, paste, input methods, and text that assistive
  // tools set without a key press.
  connect(edit_, &QLineEdit::textChanged, this, [this](const QString& typed) {
    // refresh() and the destructor change the text as well and fire the same signal; showing_
    // keeps that from being written back as an edit.
    if (!showing_) text_.set(typed.toStdString());
  });
  refresh();

  if (fieldFocus_) {
    QPointer<BoxedTextField> guard(this);
    auto answer = [guard] {
      if (!guard) return;
      auto& focus = *guard->fieldFocus_;
      // The first check keeps an empty request from counting as a match. Clearing the request once
      // it is answered makes it count once, so the field does not pull the keyboard back at a
      // later notification.
      if (focus.request() && focus.request() == guard->name_) {
        guard->takeFocus();
        focus.setRequest(std::nullopt);
      }
    };
    focusToken_ = fieldFocus_->subscribe(answer);
    // A request made before the field was shown is answered now.
    answer();
  }
}

BoxedTextField::~BoxedTextField() {
  // The secret leaves the field's memory, not the setup: the clearing is not an edit.
  showing_ = true;
  if (edit_->echoMode() == QLineEdit::Password) edit_->clear();
  retire();
}

// Can run twice, from discard() and then from the destructor; the second call finds fieldFocus_
// null and does nothing.
void BoxedTextField::retire() {
  if (!fieldFocus_) return;
  // Moved out first, so that a focus change set off by the lines below no longer reports to it.
  auto focus = std::move(fieldFocus_);
  fieldFocus_ = nullptr;
  focus->unsubscribe(focusToken_);
  if (focused_ && focus->current() == name_) focus->setCurrent(std::nullopt);
}

void BoxedTextField::refresh() {
  auto value = qtext(text_.get());
  // setText() moves the cursor to the end, so equal text is left alone. Otherwise a refresh after
  // a typed letter would disturb editing in the middle of the text.
  if (edit_->text() == value) return;
  showing_ = true;
  edit_->setText(value);
  showing_ = false;
}

// While the field is hidden the wish is only noted, and showEvent() fulfils it.
void BoxedTextField::takeFocus() {
  if (isVisible()) {
    edit_->setFocus(Qt::OtherFocusReason);
  } else {
    focusWhenShown_ = true;
  }
}

void BoxedTextField::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The flag is cleared as it is used, so hiding and showing the field again does not take the
  // keyboard a second time.
  if (focusWhenShown_) {
    focusWhenShown_ = false;
    edit_->setFocus(Qt::OtherFocusReason);
  }
}

bool BoxedTextField::eventFilter(QObject* watched, QEvent* event) {
  if (watched == edit_ && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut))
    focusChanged(event->type() == QEvent::FocusIn);
  return QWidget::eventFilter(watched, event);
}

void BoxedTextField::focusChanged(bool focused) {
  // Repeated events of the same kind neither scroll nor report again.
  if (focused == focused_) return;
  focused_ = focused;
  // However the field got the keyboard, what is typed next is seen landing in it.
  if (focused) scrollIntoView(this);
  box_->setBorder(focused ? paletteTone(QPalette::Highlight) : toneOf(NamedColor::primary, 0.18),
                  focused ? 2 : 1);
  if (!fieldFocus_) return;
  if (focused)
    fieldFocus_->setCurrent(name_);
  else if (fieldFocus_->current() == name_)  // another field may have taken it already
    fieldFocus_->setCurrent(std::nullopt);
}

// --- LocationPicker

LocationPicker::LocationPicker(const OptionInfo& option, std::vector<OptionInfo::Example> examples,
                               TextBinding value, std::string emptyTitle,
                               std::shared_ptr<FieldFocus> fieldFocus, QWidget* parent)
    : QWidget(parent),
      option_(option),
      examples_(std::move(examples)),
      value_(std::move(value)),
      choice_{&option_, &examples_, std::move(emptyTitle)} {
  // choice_ points at this object's own option_ and examples_, not at the constructor's arguments,
  // which may be gone when the menu is used.
  auto* column = new QVBoxLayout(this);
  setInsets(column, 0, 6);
  menu_ = new QMenu(this);
  auto* button = new BoxedMenuButton(menu_);
  button->setAccessibleName(qtext(localized(option_.label())));
  button_ = button;
  column->addWidget(button_);
  // Writes through a binding of its own, to note in custom_ that the user is typing. Text put in
  // by the field's refresh() does not pass through it, so showing a value does not turn a listed
  // choice into a typed one.
  freeEntry_ =
      new BoxedTextField({[this] { return value_.get(); },
                          [this](std::string typed) {
                            // Free entry stays open while its text is cleared and typed again.
                            custom_ = true;
                            value_.set(std::move(typed));
                          }},
                         choice_.freeEntryPrompt(), false, option_.name, std::move(fieldFocus));
  freeEntry_->lineEdit()->setAccessibleName(qtext(localized(option_.label())));
  column->addWidget(freeEntry_);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPointSizeF(textFont(TextStyle::caption).pointSizeF());
  caption_ = makeLabel({}, TextStyle::caption, QFont::Normal, QPalette::PlaceholderText);
  caption_->setFont(mono);
  caption_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(caption_);
  rebuildMenu();
  refresh();
}

void LocationPicker::rebuildMenu() {
  menu_->clear();
  // Each action keeps a copy, as this local ends with the method. custom_ changes before the
  // value, so a refresh set off by the new value already sees it.
  auto choose = [this](bool custom, std::string value) {
    custom_ = custom;
    value_.set(std::move(value));
    refresh();
  };
  menu_->addAction(qtext(choice_.emptyTitle), this, [choose] { choose(false, ""); });
  menu_->addSeparator();
  for (const auto& entry : choice_.entries(hasColourEmoji()))
    menu_->addAction(qtext(entry.text), this,
                     [choose, value = entry.value] { choose(false, value); });
  menu_->addSeparator();
  // The focus comes last, because refresh() is what makes the free entry visible and a hidden
  // field cannot take the keyboard.
  menu_->addAction(qtext(localized("Other…")), this, [this] {
    auto value = value_.get();
    choice_.chooseOther(custom_, value);
    value_.set(value);
    refresh();
    freeEntry_->lineEdit()->setFocus(Qt::OtherFocusReason);
  });
}

// Derives what is shown from the value and custom_ together, since the value alone does not tell a
// listed choice from free entry. The free entry is only shown or hidden here; its text follows its
// own refresh().
void LocationPicker::refresh() {
  auto value = value_.get();
  button_->setText(qtext(choice_.title(custom_, value, hasColourEmoji())));
  button_->update();
  freeEntry_->setVisible(choice_.isFreeEntry(custom_, value));
  auto caption = choice_.caption(custom_, value);
  caption_->setVisible(caption.has_value());
  if (caption) caption_->setText(qtext(*caption));
}

// --- OptionField

OptionField::OptionField(const OptionInfo& option, const std::optional<std::string>& provider,
                         const std::optional<std::string>& placeholder, TextBinding value,
                         bool showsHelp, std::shared_ptr<FieldFocus> fieldFocus, QWidget* parent)
    : QWidget(parent),
      option_(option),
      control_(OptionControl::make(option, provider, placeholder, showsHelp)),
      value_(std::move(value)) {
  auto* column = new QVBoxLayout(this);
  setInsets(column, 0, 4);
  using Kind = OptionControl::Kind;
  // A toggle carries its label itself, so it gets no FieldRow and the constructor ends early.
  if (control_.kind == Kind::toggle) {
    toggle_ = new QCheckBox(qtext(control_.label));
    toggle_->setFont(textFont(TextStyle::callout, QFont::Medium));
    connect(toggle_, &QCheckBox::toggled, this,
            [this](bool on) { value_.set(on ? "true" : "false"); });
    column->addWidget(toggle_);
    if (control_.help && !control_.help->empty())
      column->addWidget(
          makeWrappingLabel(qtext(*control_.help), TextStyle::caption, QPalette::PlaceholderText));
    refresh();
    return;
  }

  QWidget* shown = nullptr;
  switch (control_.kind) {
    case Kind::toggle: break;
    case Kind::secureField:
      shown = text_ = new BoxedTextField(value_, control_.prompt, true, option_.name, fieldFocus);
      break;
    case Kind::locationPicker:
      shown = location_ = new LocationPicker(option_, control_.locationExamples, value_,
                                             control_.emptyTitle, fieldFocus);
      break;
    case Kind::picker:
      shown = picker_ = new LabelledComboBox;
      for (const auto& entry : control_.entries) picker_->addItem(qtext(entry.title));
      picker_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
      // Unlike currentIndexChanged, activated comes only from the user's choice, so an entry
      // selected by refresh() writes nothing. Items and entries have the same order, so one index
      // serves both.
      connect(picker_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0 && index < static_cast<int>(control_.entries.size()))
          value_.set(control_.entries[static_cast<std::size_t>(index)].value);
      });
      break;
    case Kind::textField: {
      auto* row = new QWidget;
      auto* line = new QHBoxLayout(row);
      setInsets(line, 0, 6);
      text_ = new BoxedTextField(value_, control_.prompt, false, option_.name, fieldFocus);
      line->addWidget(text_, 1);
      // These are suggestions: choosing one writes its value through the binding, and other text
      // can still be typed.
      if (!control_.entries.empty()) {
        commonValues_ = new SymbolButton("list.bullet", qtext(localized("Common values")));
        auto* menu = new QMenu(commonValues_);
        for (const auto& entry : control_.entries)
          menu->addAction(qtext(entry.title), this,
                          [this, value = entry.value] { value_.set(value); });
        commonValues_->setMenu(menu);
        commonValues_->setPopupMode(QToolButton::InstantPopup);
        // No menu arrow: the symbol says it all.
        commonValues_->setStyleSheet("QToolButton::menu-indicator { image: none; }");
        line->addWidget(commonValues_, 0, Qt::AlignVCenter);
      }
      shown = row;
      break;
    }
  }
  column->addWidget(new FieldRow(control_.label, control_.required, control_.help, shown));
  refresh();
}

// Covers the toggle and the picker; the text field and the location picker each have a refresh()
// of their own.
void OptionField::refresh() {
  auto value = value_.get();
  if (toggle_) {
    // Without the blocker setChecked() could fire toggled and write "true" or "false" over a value
    // the user never touched, such as an empty one.
    QSignalBlocker quiet(toggle_);
    toggle_->setChecked(OptionControl::isOn(option_, value));
  }
  if (picker_) {
    int index = -1;
    // Without a match the index stays -1 and the picker shows no choice. If entries share a value
    // the last one wins: with the values a, b, a and the stored value a, the index is 2.
    for (std::size_t at = 0; at < control_.entries.size(); ++at)
      if (control_.entries[at].value == value) index = static_cast<int>(at);
    QSignalBlocker quiet(picker_);
    picker_->setCurrentIndex(index);
  }
}

}  // namespace tarnwick
