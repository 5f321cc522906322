#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/Setup/BackendInfo.h"
#include "App/SetupScreens/OptionControl.h"
#include "App/Widgets/ScreenStyle.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QMenu;
class QScrollArea;
class QVBoxLayout;

namespace tarnwick {

class FieldFocus;

// A text of the setup that a control reads and writes.
struct TextBinding {
  std::function<std::string()> get;
  std::function<void(std::string)> set;
};

class ConnectionSetup;

// The setup's texts as the forms bind them. An option's binding writes the whole map, so the
// setup's clean-up of a pasted host runs with the host it held before.
TextBinding nameBinding(const std::shared_ptr<ConnectionSetup>& setup);
TextBinding rootPathBinding(const std::shared_ptr<ConnectionSetup>& setup);
TextBinding optionBinding(const std::shared_ptr<ConnectionSetup>& setup, const std::string& name);
TextBinding answerBinding(const std::shared_ptr<ConnectionSetup>& setup);

// A control that shows what its binding holds; the screen calls refresh() after every change
// of the setup.
class Refreshable {
 public:
  virtual ~Refreshable() = default;
  virtual void refresh() = 0;
};

// Takes a part of a screen away that a click inside it may still be running in: it is hidden
// and stops answering focus requests at once, and goes once the event loop runs again.
void discard(QWidget* part);

// Refreshes every control under `root`.
void refreshControls(QWidget* root);

// A vertical scroll area for a screen's content, without a Tab stop of its own.
QScrollArea* makeScrollArea(QWidget* content);

// A titled card: the title above a rounded box on the control background.
class FormCard : public QWidget {
 public:
  explicit FormCard(const std::optional<std::string>& title, QWidget* parent = nullptr);
  // The card's content, one widget under another.
  QVBoxLayout* content() const { return content_; }

 private:
  QVBoxLayout* content_;
};

// A labelled row: the caption (with a red "*" when required), the control, the help below.
// The control's field takes the caption as its name.
class FieldRow : public QWidget {
 public:
  FieldRow(const std::string& label, bool required, const std::optional<std::string>& help,
           QWidget* control, QWidget* parent = nullptr);
  QLabel* helpLabel() const { return help_; }

 private:
  QLabel* help_ = nullptr;
};

// Names the field (or fields) inside a control after its row's caption.
void nameFieldsOf(QWidget* control, const QString& name);

// A text field in a rounded box. With a name and a focus record it reports its keyboard
// focus there and takes the focus when the record asks for it.
class BoxedTextField : public QWidget, public Refreshable {
 public:
  BoxedTextField(TextBinding text, const std::string& prompt, bool secure,
                 std::optional<std::string> name, std::shared_ptr<FieldFocus> fieldFocus,
                 QWidget* parent = nullptr);
  ~BoxedTextField() override;

  QLineEdit* lineEdit() const { return edit_; }
  const std::optional<std::string>& name() const { return name_; }
  bool isFocused() const { return focused_; }
  void refresh() override;
  // Stops taking part in focus tracking (the field is on its way out).
  void retire();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void takeFocus();
  void focusChanged(bool focused);

  TextBinding text_;
  std::optional<std::string> name_;
  std::shared_ptr<FieldFocus> fieldFocus_;
  std::uint64_t focusToken_ = 0;
  Panel* box_;
  QLineEdit* edit_;
  bool focused_ = false;
  bool focusWhenShown_ = false;
  // Set while the field shows the binding's text, which it then does not write back.
  bool showing_ = false;
};

// The location menu of a region or endpoint option: a boxed menu of the option's examples with
// flags, free entry behind "Other…".
class LocationPicker : public QWidget, public Refreshable {
 public:
  LocationPicker(const OptionInfo& option, std::vector<OptionInfo::Example> examples,
                 TextBinding value, std::string emptyTitle, std::shared_ptr<FieldFocus> fieldFocus,
                 QWidget* parent = nullptr);

  QAbstractButton* menuButton() const { return button_; }
  QMenu* menu() const { return menu_; }
  BoxedTextField* freeEntry() const { return freeEntry_; }
  QLabel* caption() const { return caption_; }
  bool custom() const { return custom_; }
  void refresh() override;

 private:
  void rebuildMenu();

  OptionInfo option_;
  std::vector<OptionInfo::Example> examples_;
  TextBinding value_;
  LocationChoice choice_;
  bool custom_ = false;
  QAbstractButton* button_;
  QMenu* menu_;
  BoxedTextField* freeEntry_;
  QLabel* caption_;
};

// The control of one engine option, as OptionControl chooses it.
class OptionField : public QWidget, public Refreshable {
 public:
  OptionField(const OptionInfo& option, const std::optional<std::string>& provider,
              const std::optional<std::string>& placeholder, TextBinding value, bool showsHelp,
              std::shared_ptr<FieldFocus> fieldFocus, QWidget* parent = nullptr);

  const OptionControl& control() const { return control_; }
  const OptionInfo& option() const { return option_; }
  // The widgets of the chosen control; those of other kinds are null.
  QCheckBox* toggle() const { return toggle_; }
  BoxedTextField* textField() const { return text_; }
  QComboBox* picker() const { return picker_; }
  QToolButton* commonValues() const { return commonValues_; }
  LocationPicker* locationPicker() const { return location_; }
  void refresh() override;

 private:
  OptionInfo option_;
  OptionControl control_;
  TextBinding value_;
  QCheckBox* toggle_ = nullptr;
  BoxedTextField* text_ = nullptr;
  QComboBox* picker_ = nullptr;
  QToolButton* commonValues_ = nullptr;
  LocationPicker* location_ = nullptr;
};

}  // namespace tarnwick
