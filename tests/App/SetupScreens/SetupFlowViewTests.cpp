// The flow screen and its forms, offscreen, over a scripted engine.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <condition_variable>
#include <mutex>

#include "App/Model/AppModelSetup.h"
#include "App/SetupScreens/GuidePanel.h"
#include "App/SetupScreens/ScreenTestSupport.h"
#include "App/SetupScreens/SetupFlowView.h"
#include "App/SetupScreens/SetupForms.h"
#include "App/SetupScreens/SignInAgainView.h"

namespace tarnwick {
namespace {

using namespace testing;
using Kind = ConnectionSetup::Phase::Kind;

template <class T>
T* ancestor(QWidget* widget) {
  for (; widget; widget = widget->parentWidget())
    if (auto* found = dynamic_cast<T*>(widget)) return found;
  return nullptr;
}

QStringList visibleTexts(QWidget& root) {
  QStringList texts;
  for (auto* label : root.findChildren<QLabel*>())
    if (label->isVisible()) texts << label->text();
  return texts;
}

QStringList buttonTitles(SetupFlowView& flow) {
  QStringList titles;
  for (auto* button : flow.footerButtons())
    if (button->isVisible()) titles << button->text() + (button->isEnabled() ? "" : "~");
  return titles;
}

// A flow for a preset of the model's catalogue, shown in a window of the sheet's size.
struct ShownFlow {
  ShownFlow(AppModel& model, const std::string& presetID) {
    auto preset = presetNamed(presetID);
    setup = ConnectionSetup::create(preset, model.backends().at(preset.backend),
                                    makeSetupModel(model.shared_from_this()));
    show(model);
  }
  ShownFlow(AppModel& model, std::shared_ptr<ConnectionSetup> made) : setup(std::move(made)) {
    show(model);
  }
  void show(AppModel& model) {
    flow = new SetupFlowView(
        model, setup, [this] { ++backs; }, [this] { ++closes; });
    window.resize(940, 660);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(flow);
    window.show();
    window.activateWindow();
    QTest::qWaitForWindowActive(&window);
    QApplication::processEvents();
  }
  QLineEdit* field(const QString& name) { return named<QLineEdit>(*flow, name); }

  std::shared_ptr<ConnectionSetup> setup;
  QWidget window;
  SetupFlowView* flow = nullptr;
  int backs = 0;
  int closes = 0;
};

TEST_F(ScreenTest, DetailsFormFillsTheSetupAndTheGuideFollows) {
  auto engine = scriptedEngine();
  auto model = modelWithCatalogue(engine->daemon);
  ShownFlow shown(*model, "sftp");
  auto& flow = *shown.flow;
  auto* form = descendant<DetailsForm>(*flow.content());
  auto* guide = descendant<GuidePanel>(*flow.content());
  ASSERT_TRUE(form && guide);
  EXPECT_TRUE(flow.backButton()->isVisible());
  EXPECT_EQ(guide->width(), 300);
  EXPECT_EQ(buttonTitles(flow), (QStringList{"Cancel", "Connect~"}));
  expectAccessible(flow, "empty form");
  saveSnapshots(shown.window, "setup-flow-sftp");

  // Host and port share a row; the port is narrow.
  auto* host = shown.field("Server");
  auto* port = shown.field("Port");
  ASSERT_TRUE(host && port);
  EXPECT_LE(ancestor<OptionField>(port)->width(), 110);
  EXPECT_EQ(host->mapTo(&flow, QPoint()).y(), port->mapTo(&flow, QPoint()).y());

  // Typing writes the setup; a pasted address is taken apart into its fields.
  QTest::mouseClick(host, Qt::LeftButton);
  EXPECT_EQ(shown.setup->fieldFocus()->current(), std::optional<std::string>("host"));
  EXPECT_EQ(guide->rows()[0]->state(), StepState::current);
  host->insert("ann@files.example.com:2222");
  QApplication::processEvents();
  EXPECT_EQ(shown.setup->values().at("host"), "files.example.com");
  EXPECT_EQ(host->text(), "files.example.com");
  EXPECT_EQ(port->text(), "2222");
  EXPECT_EQ(shown.field("Username")->text(), "ann");
  EXPECT_EQ(guide->rows()[0]->state(), StepState::current);  // focused
  EXPECT_EQ(guide->rows()[1]->state(), StepState::done);

  // A click on a step takes the keyboard to its field.
  QTest::mouseClick(guide->rows()[2]->button(), Qt::LeftButton);
  EXPECT_EQ(QApplication::focusWidget(), shown.field("Password"));
  EXPECT_FALSE(shown.setup->fieldFocus()->request());
  EXPECT_EQ(shown.field("Password")->echoMode(), QLineEdit::Password);

  // A blank name keeps Connect off and says what is missing.
  shown.field("Name")->selectAll();
  QTest::keyClicks(shown.field("Name"), "   ");
  EXPECT_EQ(buttonTitles(flow), (QStringList{"Cancel", "Connect~"}));
  QTest::keyClicks(shown.field("Name"), "Office");
  EXPECT_EQ(buttonTitles(flow), (QStringList{"Cancel", "Connect"}));

  // The advanced options open and close with the disclosure.
  ASSERT_TRUE(form->advancedButton());
  EXPECT_FALSE(form->advancedContent()->isVisible());
  QTest::mouseClick(form->advancedButton(), Qt::LeftButton);
  EXPECT_TRUE(shown.setup->showAdvanced());
  EXPECT_TRUE(form->advancedContent()->isVisible());
  expectAccessible(flow, "advanced open");
  saveSnapshots(shown.window, "setup-flow-sftp-filled");

  // Escape is the footer's Cancel.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_EQ(shown.closes, 1);
}

TEST_F(ScreenTest, RequiredFieldsAndTheBrowserSignInCard) {
  auto engine = scriptedEngine();
  auto model = modelWithCatalogue(engine->daemon);
  {
    // Only the first missing field is named.
    ShownFlow shown(*model, "smb");
    EXPECT_TRUE(visibleTexts(*shown.flow).contains("Server is required"))
        << visibleTexts(*shown.flow).join(" | ").toStdString();
    QTest::keyClicks(shown.field("Server"), "nas.local");
    EXPECT_FALSE(visibleTexts(*shown.flow).contains("Server is required"));
  }
  {
    ShownFlow shown(*model, "drive");
    auto* form = descendant<DetailsForm>(*shown.flow->content());
    ASSERT_TRUE(form && form->signInButton());
    EXPECT_EQ(buttonTitles(*shown.flow), (QStringList{"Cancel", "Sign in with Google"}));
    EXPECT_EQ(form->signInButton()->text(), "Sign in with Google");
    EXPECT_TRUE(form->signInButton()->isEnabled());
    EXPECT_FALSE(shown.field("Folder or bucket"));
    shown.field("Name")->clear();
    QTest::keyClicks(shown.field("Name"), " ");
    EXPECT_FALSE(form->signInButton()->isEnabled());
    expectAccessible(*shown.flow, "sign-in form");
    saveSnapshots(shown.window, "setup-flow-google-drive");
  }
}

TEST_F(ScreenTest, SteppedFormWalksThePagesAndFixFieldFindsTheField) {
  auto engine = scriptedEngine();
  auto model = modelWithCatalogue(engine->daemon);
  ShownFlow shown(*model, "s3");
  auto& flow = *shown.flow;
  auto* form = dynamic_cast<SteppedForm*>(flow.content());
  ASSERT_TRUE(form);
  EXPECT_EQ(form->indicator()->text(), "Step 1 of 2");
  EXPECT_EQ(buttonTitles(flow), (QStringList{"Cancel", "Next"}));
  expectAccessible(flow, "instructions");
  saveSnapshots(shown.window, "setup-flow-s3-page1");

  // Return is the default button.
  QTest::keyClick(&flow, Qt::Key_Return);
  EXPECT_EQ(shown.setup->page(), 1);
  EXPECT_EQ(form->indicator()->text(), "Step 2 of 2");
  EXPECT_EQ(buttonTitles(flow), (QStringList{"Back", "Cancel", "Connect"}));
  ASSERT_TRUE(shown.field("Access key ID"));
  ASSERT_TRUE(shown.field("Name"));
  QTest::keyClicks(shown.field("Access key ID"), "AKIDEXAMPLE");
  QTest::keyClicks(shown.field("Secret access key"), "secret");
  EXPECT_EQ(shown.setup->values().at("access_key_id"), "AKIDEXAMPLE");
  expectAccessible(flow, "fields");
  saveSnapshots(shown.window, "setup-flow-s3-page2");

  flow.footerButton("Back")->click();
  QApplication::processEvents();
  EXPECT_EQ(shown.setup->page(), 0);

  // A request for a field of another page waits for it; the field takes the keyboard as soon
  // as its page shows, and answers the request.
  shown.setup->fieldFocus()->setRequest("secret_access_key");
  EXPECT_EQ(shown.setup->fieldFocus()->request(), std::optional<std::string>("secret_access_key"));
  shown.setup->setPage(1);
  QApplication::processEvents();
  EXPECT_EQ(QApplication::focusWidget(), shown.field("Secret access key"));
  EXPECT_FALSE(shown.setup->fieldFocus()->request());

  // A failure, then Edit Details: back to the form.
  shown.setup->run([](ConnectionSetup&, std::stop_token) { throw Error("Wrong region"); });
  finishSteps(shown.setup);
  EXPECT_EQ(buttonTitles(flow), (QStringList{"Save Anyway", "Cancel", "Edit Details"}));
  EXPECT_FALSE(flow.backButton()->isVisible());
  EXPECT_TRUE(visibleTexts(flow).contains("Wrong region"));
  flow.footerButton("Edit Details")->click();
  QApplication::processEvents();
  EXPECT_EQ(shown.setup->phase().kind, Kind::form);
  EXPECT_TRUE(dynamic_cast<SteppedForm*>(flow.content()));
}

}  // namespace
}  // namespace tarnwick
