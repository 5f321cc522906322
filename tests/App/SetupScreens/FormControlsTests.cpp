// The option controls and the focus record, offscreen.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QToolButton>
#include <QVBoxLayout>

#include "App/Setup/ConnectionSetup.h"
#include "App/SetupScreens/FormControls.h"
#include "App/SetupScreens/GuidePanel.h"
#include "App/SetupScreens/ScreenTestSupport.h"
#include "App/Widgets/Symbols.h"

namespace tarnwick {
namespace {

using namespace testing;

// A value the controls bind to, counting the writes.
struct Value {
  std::string text;
  int writes = 0;
  TextBinding binding() {
    return {[this] { return text; },
            [this](std::string typed) {
              text = std::move(typed);
              ++writes;
            }};
  }
};

QAction* menuEntry(QMenu* menu, const QString& text) {
  for (auto* action : menu->actions())
    if (action->text() == text) return action;
  return nullptr;
}

class FormControlsTest : public ::testing::Test {
 protected:
  void SetUp() override { layout = new QVBoxLayout(&window); }
  void show() {
    window.resize(420, window.sizeHint().height());
    window.show();
    window.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window, tarnwick::testing::qtPatience()));
  }
  QApplication& application = qtApplication();  // before any widget
  QWidget window;
  QVBoxLayout* layout;
};

TEST_F(FormControlsTest, SwitchesPickersAndCommonValues) {
  auto flag = option("use_server_modtime", {}, "bool");
  flag.defaultString = "true";
  Value switched;
  auto* toggle =
      new OptionField(flag, std::nullopt, std::nullopt, switched.binding(), true, nullptr);
  auto acl = option("acl", {example("private", "Owner only"), example("public-read")});
  acl.exclusive = true;
  acl.defaultString = "private";
  Value picked;
  auto* picker = new OptionField(acl, std::nullopt, std::nullopt, picked.binding(), true, nullptr);
  auto port = option("port", {example("21", "FTP"), example("990", "Implicit TLS")});
  port.required = true;
  Value typed;
  auto* text = new OptionField(port, std::nullopt, std::nullopt, typed.binding(), true, nullptr);
  for (auto* field : {toggle, picker, text}) layout->addWidget(field);
  show();

  ASSERT_TRUE(toggle->toggle());
  EXPECT_TRUE(toggle->toggle()->isChecked());  // the default, while no value is set
  auto onTheBox = QPoint(8, toggle->toggle()->height() / 2);
  QTest::mouseClick(toggle->toggle(), Qt::LeftButton, {}, onTheBox);
  EXPECT_EQ(switched.text, "false");  // never the empty value
  QTest::mouseClick(toggle->toggle(), Qt::LeftButton, {}, onTheBox);
  EXPECT_EQ(switched.text, "true");
  // Set without a click, as a screen reader's toggle does: the value follows all the same.
  toggle->toggle()->setChecked(false);
  EXPECT_EQ(switched.text, "false");

  ASSERT_TRUE(picker->picker());
  EXPECT_EQ(picker->picker()->itemText(0), "Default (private)");
  EXPECT_EQ(picker->picker()->itemText(1), "Owner only — private");
  EXPECT_EQ(picker->picker()->accessibleName(), "Access Control (ACL)");
  picker->picker()->setCurrentIndex(2);
  emit picker->picker()->activated(2);
  EXPECT_EQ(picked.text, "public-read");
  picked.text = "unlisted";
  picker->refresh();
  EXPECT_EQ(picker->picker()->currentIndex(), -1);

  ASSERT_TRUE(text->textField() && text->commonValues());
  EXPECT_EQ(accessibleNameOf(*text->textField()->lineEdit()), "Port");
  EXPECT_EQ(accessibleNameOf(*text->commonValues()), "Common values");
  EXPECT_EQ(text->commonValues()->toolTip(), "Common values");
  menuEntry(text->commonValues()->menu(), "Implicit TLS — 990")->trigger();
  EXPECT_EQ(typed.text, "990");
  refreshControls(&window);
  EXPECT_EQ(text->textField()->lineEdit()->text(), "990");
  QTest::keyClick(text->textField()->lineEdit(), Qt::Key_Backspace);
  EXPECT_EQ(typed.text, "99");
  expectAccessible(window, "controls");
  saveSnapshots(window, "option-controls");
}

TEST_F(FormControlsTest, LocationMenuKeepsFreeEntryOpenWhileRetyped) {
  auto region = option(
      "region", {example("us-east-1", "US East (N. Virginia)"),
                 example("eu-central-1", "EU (Frankfurt)"), example("", "Let the server decide")});
  Value chosen;
  auto* field = new OptionField(region, "AWS", std::nullopt, chosen.binding(), true, nullptr);
  layout->addWidget(field);
  show();
  auto* picker = field->locationPicker();
  ASSERT_TRUE(picker);
  EXPECT_EQ(picker->menuButton()->text(), "Automatic");
  EXPECT_EQ(accessibleNameOf(*picker->menuButton()), "Region");
  EXPECT_FALSE(picker->freeEntry()->isVisible());
  EXPECT_FALSE(picker->caption()->isVisible());
  // The automatic entry, the two regions and "Other…", with the dividers between them.
  ASSERT_EQ(picker->menu()->actions().size(), 6);

  picker->menu()->actions()[3]->trigger();
  EXPECT_EQ(chosen.text, "eu-central-1");
  EXPECT_TRUE(picker->menuButton()->text().contains("Frankfurt"));
  EXPECT_EQ(picker->caption()->text(), "Region: eu-central-1");
  saveSnapshots(window, "location-menu");
  saveSnapshots(*picker->menu(), "location-menu-entries");
  picker->menu()->hide();

  // "Other…" clears a listed value; the field stays while its text is cleared and typed anew.
  menuEntry(picker->menu(), "Other…")->trigger();
  EXPECT_EQ(chosen.text, "");
  EXPECT_TRUE(picker->freeEntry()->isVisible());
  auto* entry = picker->freeEntry()->lineEdit();
  QTest::keyClicks(entry, "xy");
  field->refresh();
  picker->refresh();
  EXPECT_EQ(chosen.text, "xy");
  entry->selectAll();
  QTest::keyClick(entry, Qt::Key_Delete);
  picker->refresh();
  EXPECT_EQ(chosen.text, "");
  EXPECT_TRUE(picker->freeEntry()->isVisible());
  EXPECT_EQ(picker->menuButton()->text(), "Other…");
  QTest::keyClicks(entry, "ap-east-9");
  expectAccessible(window, "free entry");

  // The first entry leaves free entry and clears the value.
  picker->menu()->actions()[0]->trigger();
  EXPECT_EQ(chosen.text, "");
  EXPECT_FALSE(picker->freeEntry()->isVisible());
  EXPECT_FALSE(picker->caption()->isVisible());

  // A value that isn't listed opens in free entry.
  Value typed{"my-own-region"};
  auto* other = new OptionField(region, "Wasabi", std::nullopt, typed.binding(), true, nullptr);
  layout->addWidget(other);
  other->show();
  EXPECT_EQ(other->locationPicker()->menuButton()->text(), "Other…");
  EXPECT_EQ(other->locationPicker()->freeEntry()->lineEdit()->text(), "my-own-region");
  EXPECT_EQ(other->locationPicker()->menu()->actions()[0]->text(), "Choose…");
}

TEST_F(FormControlsTest, FocusRequestsAndSecureFields) {
  auto focus = std::make_shared<FieldFocus>();
  Value host, secret;
  auto* first = new BoxedTextField(host.binding(), "e.g. files.example.com", false, "host", focus);
  layout->addWidget(new FieldRow("Server", true, "", first));
  show();

  // A request for a field that isn't there yet waits; the field answers it once shown.
  focus->setRequest("pass");
  EXPECT_EQ(focus->request(), std::optional<std::string>("pass"));
  auto* password = new BoxedTextField(secret.binding(), "", true, "pass", focus);
  EXPECT_FALSE(focus->request());
  layout->addWidget(new FieldRow("Password", false, std::nullopt, password));
  password->show();
  QApplication::processEvents();
  EXPECT_EQ(QApplication::focusWidget(), password->lineEdit());
  EXPECT_EQ(focus->current(), std::optional<std::string>("pass"));

  // Secure fields never echo what is typed.
  QTest::keyClicks(password->lineEdit(), "hunter2");
  EXPECT_EQ(secret.text, "hunter2");
  EXPECT_EQ(password->lineEdit()->echoMode(), QLineEdit::Password);
  EXPECT_NE(password->lineEdit()->displayText(), "hunter2");

  // Focus moves with a request, also to the field that has it already.
  focus->setRequest("host");
  EXPECT_EQ(QApplication::focusWidget(), first->lineEdit());
  EXPECT_EQ(focus->current(), std::optional<std::string>("host"));
  focus->setRequest("host");
  EXPECT_FALSE(focus->request());

  // A field losing the focus clears `current` unless another has claimed it meanwhile; a
  // field without a name never touches the record.
  Value plain;
  auto* unnamed = new BoxedTextField(plain.binding(), "", false, std::nullopt, focus);
  layout->addWidget(unnamed);
  unnamed->show();
  focus->setCurrent("user");
  unnamed->lineEdit()->setFocus();
  QApplication::processEvents();
  EXPECT_EQ(focus->current(), std::optional<std::string>("user"));
  first->lineEdit()->setFocus();
  QApplication::processEvents();
  EXPECT_EQ(focus->current(), std::optional<std::string>("host"));
  unnamed->lineEdit()->setFocus();
  QApplication::processEvents();
  EXPECT_FALSE(focus->current());

  // A row without help shows no caption under its field.
  auto* row = dynamic_cast<FieldRow*>(first->parentWidget());
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->helpLabel());
}

// A field follows every change of its text, also one an assistive tool makes without a key,
// and showing the bound text writes nothing back.
TEST_F(FormControlsTest, FieldsFollowTextSetWithoutAKey) {
  Value host;
  auto* field = new BoxedTextField(host.binding(), "", false, std::nullopt, nullptr);
  layout->addWidget(field);
  show();
  auto* accessible = QAccessible::queryAccessibleInterface(field->lineEdit());
  ASSERT_TRUE(accessible);
  accessible->setText(QAccessible::Value, "files.example.com");
  EXPECT_EQ(host.text, "files.example.com");
  EXPECT_EQ(host.writes, 1);
  field->lineEdit()->paste();  // an empty clipboard changes nothing
  EXPECT_EQ(host.writes, 1);

  host.text = "nas.local";
  field->refresh();
  EXPECT_EQ(field->lineEdit()->text(), "nas.local");
  EXPECT_EQ(host.writes, 1);
}

// Field help takes at most three lines beside its field, the last ending in "…" when cut;
// the whole text is the tool tip and what a screen reader reads. Short help is left whole.
TEST_F(FormControlsTest, FieldHelpTakesAtMostThreeLines) {
  QString longHelp;
  for (int sentence = 0; sentence < 12; ++sentence)
    longHelp += "The engine reads this value when it opens the connection. ";
  longHelp = longHelp.trimmed();
  Value first, second;
  auto* longRow = new FieldRow("Endpoint", false, longHelp.toStdString(),
                               new BoxedTextField(first.binding(), "", false, std::nullopt, nullptr));
  auto* shortRow = new FieldRow("Region", false, "Where your buckets are.",
                                new BoxedTextField(second.binding(), "", false, std::nullopt, nullptr));
  layout->addWidget(longRow);
  layout->addWidget(shortRow);
  show();
  QApplication::processEvents();
  auto* help = longRow->helpLabel();
  ASSERT_TRUE(help);
  int line = QFontMetrics(help->font()).lineSpacing();
  // Three lines as they are drawn, a fraction of a pixel taller each than whole pixels count.
  EXPECT_LE(help->height(), 3 * QFontMetricsF(help->font()).lineSpacing() + 3);
  EXPECT_GE(help->height(), 3 * line - 2);
  EXPECT_EQ(help->text().count('\n'), 2) << help->text().toStdString();
  EXPECT_TRUE(help->text().endsWith(QChar(0x2026))) << help->text().toStdString();
  EXPECT_EQ(help->toolTip(), longHelp);
  EXPECT_EQ(accessibleNameOf(*help), longHelp);
  EXPECT_EQ(shortRow->helpLabel()->text(), "Where your buckets are.");
}

// A guide step that takes the keyboard to its field and holds a link: a click on the link
// opens the link, a click elsewhere on the step goes to the field.
TEST_F(FormControlsTest, AGuideStepsLinkOpensTheLink) {
  int selects = 0;
  std::vector<std::string> opened;
  auto* row = new StepRow(
      1, GuideStep("Copy the **key** here.", "access_key_id",
                   GuideStep::Link{"Open the console", "https://console.example.com/keys"}),
      [&] { ++selects; }, [&](const platform::URL& url) { opened.push_back(url.string()); });
  layout->addWidget(row);
  show();
  SymbolLink* link = nullptr;
  for (auto* child : row->findChildren<QWidget*>())
    if (auto* found = dynamic_cast<SymbolLink*>(child)) link = found;
  ASSERT_TRUE(link && row->button());
  // Clicked where the pointer is: the window finds the widget under it.
  QTest::mouseClick(row->window()->windowHandle(), Qt::LeftButton, {},
                    link->mapTo(row->window(), link->rect().center()));
  EXPECT_EQ(opened, std::vector<std::string>{"https://console.example.com/keys"});
  EXPECT_EQ(selects, 0);
  QTest::mouseClick(row->window()->windowHandle(), Qt::LeftButton, {},
                    row->button()->mapTo(row->window(), QPoint(4, 4)));
  EXPECT_EQ(selects, 1);
  EXPECT_EQ(opened.size(), 1u);
}

// Every symbol the setup screens name is drawn by something: the desktop's theme or our own
// drawings.
TEST_F(FormControlsTest, EveryNamedSymbolDraws) {
  for (const char* symbol :
       {"magnifyingglass", "chevron.left", "chevron.up.chevron.down", "checkmark", "book",
        "arrow.up.right.square", "list.bullet", "person.badge.key", "person.badge.key.fill",
        "exclamationmark.triangle", "exclamationmark.triangle.fill", "checkmark.circle"}) {
    auto image = symbolPixmap(symbol, 24, Qt::black).toImage();
    ASSERT_FALSE(image.isNull()) << symbol;
    bool inked = false;
    for (int y = 0; y < image.height() && !inked; ++y)
      for (int x = 0; x < image.width() && !inked; ++x) inked = qAlpha(image.pixel(x, y)) > 0;
    EXPECT_TRUE(inked) << symbol;
  }
}

}  // namespace
}  // namespace tarnwick
