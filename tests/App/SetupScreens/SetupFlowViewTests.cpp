// The flow screen and its forms, offscreen, over a scripted engine.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <condition_variable>
#include <mutex>

#include "App/Model/AppModelSetup.h"
#include "App/Onboarding/AllowFinderStep.h"
#include "App/SetupScreens/GuidePanel.h"
#include "App/SetupScreens/ScreenTestSupport.h"
#include "App/SetupScreens/SetupFlowView.h"
#include "App/SetupScreens/SetupForms.h"
#include "App/SetupScreens/SignInAgainView.h"
#include "Platform/FileProvider/FileProviderIdentifiers.h"

namespace tarnwick {
namespace {

using namespace testing;
using Kind = ConnectionSetup::Phase::Kind;

// The search starts at the widget itself, so a widget that is already a T comes back unchanged. A
// null start, or a chain of parents without a T, gives null.
template <class T>
T* ancestor(QWidget* widget) {
  for (; widget; widget = widget->parentWidget())
    if (auto* found = dynamic_cast<T*>(widget)) return found;
  return nullptr;
}

// Labels count only while they are really on screen, so the window must be shown first. Callers
// use contains on the list, which compares whole strings: "Name is required" must be the label's
// entire text, not a part of it.
QStringList visibleTexts(QWidget& root) {
  QStringList texts;
  for (auto* label : root.findChildren<QLabel*>())
    if (label->isVisible()) texts << label->text();
  return texts;
}

// Whether `widget` lies whole inside the visible part of every scroll area around it.
bool inView(QWidget* widget) {
  // The walk goes on past the first scroll area, because a widget can be in view in an inner area
  // that is itself scrolled out of an outer one. With no scroll area around it, the widget counts
  // as in view.
  for (auto* parent = widget->parentWidget(); parent; parent = parent->parentWidget()) {
    auto* area = qobject_cast<QScrollArea*>(parent);
    if (!area) continue;
    // Mapping to the viewport takes the scroll offset into account, so a widget scrolled off the
    // top gets a negative y. In a viewport 300 high, a field 24 high at y 290 ends at 313 and
    // fails the check, although its upper part shows.
    QRect shown(widget->mapTo(area->viewport(), QPoint()), widget->size());
    if (!area->viewport()->rect().contains(shown)) return false;
  }
  return true;
}

// Titles come in the order of the footer's own list, with hidden buttons left out and a "~" after
// the disabled ones. A footer with Cancel on and Connect off gives "Cancel", "Connect~", so one
// comparison checks presence, order and state together.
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
    // The model must already be owned by a shared_ptr, or shared_from_this throws. The lookup with
    // at also throws when the catalogue has not been loaded or lacks the preset's backend, which
    // is why the tests get their model from modelWithCatalogue.
    setup = ConnectionSetup::create(preset, model.backends().at(preset.backend),
                                    makeSetupModel(model.shared_from_this()));
    show(model);
  }
  ShownFlow(AppModel& model, std::shared_ptr<ConnectionSetup> made) : setup(std::move(made)) {
    show(model);
  }
  void show(AppModel& model) {
    // The callbacks count calls through this, so the struct has to stay where it was built while
    // the flow lives. Tests compare backs and closes to tell which way the user left, and that it
    // happened once.
    flow = new SetupFlowView(
        model, setup, [this] { ++backs; }, [this] { ++closes; });
    window.resize(940, 660);
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    // Adding the flow to the window's layout makes the window its parent, so the window deletes it
    // and the plain pointer needs no cleanup.
    layout->addWidget(flow);
    window.show();
    window.activateWindow();
    // Qt reports a focus widget only for the active window. Without this wait, the tests that
    // compare QApplication::focusWidget() could run before the keyboard has arrived.
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window, tarnwick::testing::qtPatience()));
    QApplication::processEvents();
  }
  // The lookup runs afresh on each call and sees only fields visible within the flow. It gives
  // null for a field on another page or in closed options, and it finds the new widget after a
  // form has been built again, where a stored pointer could be stale.
  QLineEdit* field(const QString& name) { return named<QLineEdit>(*flow, name); }

  // Declared before the window, so it is destroyed after it: the flow and its forms go first,
  // while the setup they show is still held here.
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
  // Connect is off because the server is still empty, although the name is already filled in.
  EXPECT_EQ(buttonTitles(flow), (QStringList{"Cancel", "Connect~"}));
  // The keyboard starts in the first field left to fill (the name comes filled in).
  EXPECT_EQ(QApplication::focusWidget(), shown.field("Server"));
  expectAccessible(flow, "empty form");
  // Secondary texts (help, placeholders, the guide) read in both palettes, also under a dark
  // scheme that leaves the light palette's grey for them.
  EXPECT_EQ(poorlyReadableTexts(flow), std::vector<std::string>{});
  // Tab reads the header, the form, the guide beside it, then the footer.
  auto order = tabNames(flow);
  EXPECT_EQ(order.mid(0, 4), (QStringList{"Choose a different service", "Name", "Server", "Port"}));
  EXPECT_LT(order.indexOf("Advanced Options"), order.indexOf("Open the full guide"));
  // Connect is disabled at this point and so is no stop for Tab, which leaves Cancel as the last
  // one.
  EXPECT_EQ(order.last(), "Cancel");
  saveSnapshots(shown.window, "setup-flow-sftp");

  // Host and port share a row; the port is narrow.
  auto* host = shown.field("Server");
  auto* port = shown.field("Port");
  ASSERT_TRUE(host && port);
  EXPECT_LE(ancestor<OptionField>(port)->width(), 110);
  // Both positions are mapped to the flow because the two line edits need not share a parent, and
  // their own y values would then not be comparable.
  EXPECT_EQ(host->mapTo(&flow, QPoint()).y(), port->mapTo(&flow, QPoint()).y());

  // Typing writes the setup; a pasted address is taken apart into its fields.
  QTest::mouseClick(host, Qt::LeftButton);
  // Focus is tracked by the option's key, "host", and not by the label "Server" that the user
  // sees.
  EXPECT_EQ(shown.setup->fieldFocus()->current(), std::optional<std::string>("host"));
  EXPECT_EQ(guide->rows()[0]->state(), StepState::current);
  // The whole address goes in with one change, as a paste does, where keyClicks would send it
  // letter by letter. It splits into user "ann", host "files.example.com" and port "2222", and the
  // host field is left with only its own part.
  host->insert("ann@files.example.com:2222");
  QApplication::processEvents();
  EXPECT_EQ(shown.setup->values().at("host"), "files.example.com");
  EXPECT_EQ(host->text(), "files.example.com");
  EXPECT_EQ(port->text(), "2222");
  EXPECT_EQ(shown.field("Username")->text(), "ann");
  EXPECT_EQ(guide->rows()[0]->state(), StepState::current);  // focused
  // This step turned done through the paste alone, for the keyboard has not left the server field.
  // The first step has its value too, but stays current as long as it holds the focus.
  EXPECT_EQ(guide->rows()[1]->state(), StepState::done);

  // A click on a step takes the keyboard to its field.
  QTest::mouseClick(guide->rows()[2]->button(), Qt::LeftButton);
  EXPECT_EQ(QApplication::focusWidget(), shown.field("Password"));
  // The guide moves the keyboard by placing a request that the field answers. It must be cleared
  // once answered, so that it cannot pull the focus back later.
  EXPECT_FALSE(shown.setup->fieldFocus()->request());
  EXPECT_EQ(shown.field("Password")->echoMode(), QLineEdit::Password);

  // A blank name keeps Connect off and says what is missing.
  shown.field("Name")->selectAll();
  QTest::keyClicks(shown.field("Name"), "   ");
  EXPECT_EQ(buttonTitles(flow), (QStringList{"Cancel", "Connect~"}));
  EXPECT_TRUE(visibleTexts(flow).contains("Name is required"))
      << visibleTexts(flow).join(" | ").toStdString();
  // The text is added after the three blanks, which are still in the field. A name with leading
  // blanks is therefore accepted; only one made of nothing but blanks is refused.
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
  // Closed and opened again without a click, as a screen reader's toggle does.
  form->advancedButton()->setChecked(false);
  // The setup's flag and the visible content must both follow the button's checked state and not
  // its click, since setChecked sends no click.
  EXPECT_FALSE(shown.setup->showAdvanced());
  EXPECT_FALSE(form->advancedContent()->isVisible());
  form->advancedButton()->setChecked(true);
  EXPECT_TRUE(form->advancedContent()->isVisible());

  // Escape is the footer's Cancel.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  EXPECT_EQ(shown.closes, 1);
}

// Return presses the button that holds the keyboard; the default button answers a field.
TEST_F(ScreenTest, ReturnPressesTheFocusedButtonAndTheDefaultAnswersAField) {
  auto engine = scriptedEngine();
  auto model = modelWithCatalogue(engine->daemon);
  ShownFlow shown(*model, "webdav-http");
  QTest::keyClicks(shown.field("Server address"), "http://127.0.0.1:9/dav");
  ASSERT_TRUE(shown.flow->footerButton("Connect")->isEnabled());
  auto* cancel = shown.flow->footerButton("Cancel");
  // The focus is moved as Tab would move it, while Connect is enabled and stands ready as the
  // default. That makes Return ambiguous, which is the case under test.
  cancel->setFocus(Qt::TabFocusReason);
  QTest::keyClick(cancel, Qt::Key_Return);
  EXPECT_TRUE(QTest::qWaitFor([&] { return shown.closes == 1; }, tarnwick::testing::qtPatience()));
  // Still on the form: Return reached Cancel and did not also start the default Connect. The count
  // of backs rules out the header's button in the same way.
  EXPECT_EQ(shown.setup->phase().kind, Kind::form);
  EXPECT_EQ(shown.backs, 0);
  shown.flow->backButton()->setFocus(Qt::TabFocusReason);
  // The keypad's Enter is a different key code from Return, so it needs a check of its own.
  QTest::keyClick(shown.flow->backButton(), Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_TRUE(QTest::qWaitFor([&] { return shown.backs == 1; }, tarnwick::testing::qtPatience()));
  EXPECT_EQ(shown.setup->phase().kind, Kind::form);

  shown.field("Server address")->setFocus(Qt::MouseFocusReason);
  QTest::keyClick(shown.field("Server address"), Qt::Key_Return);
  // The wait is for leaving the form, not for one particular phase, because the steps run on a
  // worker and may already have passed through several phases between two polls.
  EXPECT_TRUE(QTest::qWaitFor([&] { return shown.setup->phase().kind != Kind::form; }, tarnwick::testing::qtPatience()));
  // The steps must end before the shown flow and the engine go out of scope at the end of the
  // test.
  finishSteps(shown.setup);
}

// Text a screen reader or dictation tool puts into a field is the form's, as typed text is.
TEST_F(ScreenTest, TextSetThroughAccessibilityFillsTheForm) {
  auto engine = scriptedEngine();
  auto model = modelWithCatalogue(engine->daemon);
  ShownFlow shown(*model, "webdav-http");
  EXPECT_TRUE(visibleTexts(*shown.flow).contains("Server address is required"));
  // This goes through the same interface that assistive tools use, with no key events at all. A
  // form listening only for typed keys would miss the change and keep the setup's value empty.
  auto* accessible = QAccessible::queryAccessibleInterface(shown.field("Server address"));
  ASSERT_TRUE(accessible);
  accessible->setText(QAccessible::Value, "http://127.0.0.1:9/dav");
  QApplication::processEvents();
  EXPECT_EQ(shown.setup->values().at("url"), "http://127.0.0.1:9/dav");
  EXPECT_FALSE(visibleTexts(*shown.flow).contains("Server address is required"));
  EXPECT_EQ(buttonTitles(*shown.flow), (QStringList{"Cancel", "Connect"}));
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
    // The same title stands on the footer's button and on the card's button, so both ways of
    // starting the sign-in read alike.
    EXPECT_EQ(buttonTitles(*shown.flow), (QStringList{"Cancel", "Sign in with Google"}));
    EXPECT_EQ(form->signInButton()->text(), "Sign in with Google");
    EXPECT_TRUE(form->signInButton()->isEnabled());
    // The form for this preset offers no such field, and the lookup then gives null.
    EXPECT_FALSE(shown.field("Folder or bucket"));
    shown.field("Name")->clear();
    QTest::keyClicks(shown.field("Name"), " ");
    // One blank is enough to count as no name. The card's own button must follow that rule as the
    // footer's does, or it would be a way round the check.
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
  // The stepped form is itself the flow's content, so a cast is enough here, while the details
  // form has to be searched for below the content.
  auto* form = dynamic_cast<SteppedForm*>(flow.content());
  ASSERT_TRUE(form);
  EXPECT_EQ(form->indicator()->text(), "Step 1 of 2");
  EXPECT_EQ(buttonTitles(flow), (QStringList{"Cancel", "Next"}));
  expectAccessible(flow, "instructions");
  saveSnapshots(shown.window, "setup-flow-s3-page1");

  // With nothing to fill, the keyboard rests on the default button: Return goes on.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return QApplication::focusWidget() == flow.footerButton("Next"); }, tarnwick::testing::qtPatience()));
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  // Pages count from 0 in the setup and from 1 in the indicator, so page 1 reads "Step 2 of 2".
  // Back appears in the footer from this page on.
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
  // The setup is on page 0, which has no such field, so nothing answers the request yet. It must
  // survive until the page changes, or the keyboard would land elsewhere.
  EXPECT_EQ(shown.setup->fieldFocus()->request(), std::optional<std::string>("secret_access_key"));
  shown.setup->setPage(1);
  QApplication::processEvents();
  EXPECT_EQ(QApplication::focusWidget(), shown.field("Secret access key"));
  EXPECT_FALSE(shown.setup->fieldFocus()->request());

  // A failure, then Edit Details: back to the form.
  shown.setup->run([](ConnectionSetup&, std::stop_token) { throw Error("Wrong region"); });
  // The error thrown in the step does not escape to the test: it ends the step, puts the flow in
  // the failed phase and leaves its message, "Wrong region", as the text shown.
  finishSteps(shown.setup);
  // Save Anyway is absent because this failure came before any remote was made.
  EXPECT_EQ(buttonTitles(flow), (QStringList{"Cancel", "Edit Details"}));
  EXPECT_FALSE(flow.backButton()->isVisible());
  EXPECT_TRUE(visibleTexts(flow).contains("Wrong region"));
  flow.footerButton("Edit Details")->click();
  QApplication::processEvents();
  EXPECT_EQ(shown.setup->phase().kind, Kind::form);
  // The content is fetched again after the phase change, since each phase can put a different view
  // in place and an older pointer may be gone.
  EXPECT_TRUE(dynamic_cast<SteppedForm*>(flow.content()));
}

// An engine that asks one question, complains about the first answer, and then lists the new
// remote as the test says.
class AskingEngine {
 public:
  // The script runs in order: config/create asks the question, the first config/update repeats it
  // with a complaint, and the second gets an empty object, which ends the questions. The listing
  // that follows is answered with a 404 as long as listFails is set.
  AskingEngine()
      : engine([this](const std::string& command, const JSON& body) {
          // One lock covers the whole handler, because requests can come from worker threads and
          // the count of answers must not be changed by two at once.
          std::lock_guard lock(mutex);
          if (command == "config/providers") return ScriptedEngine::reply(capturedCatalogue());
          JSON question{{"Name", "site"},
                        {"Help", "\n  Which site should Tarnwick show?\n\n"},
                        {"Exclusive", true},
                        {"Examples",
                         {{{"Value", "alpha"}, {"Help", "Alpha team"}},
                          {{"Value", "beta"}, {"Help", "Beta team"}}}}};
          if (command == "config/create")
            return ScriptedEngine::reply({{"State", "q1"}, {"Option", question}});
          // The count goes up only for config/update, since && skips the right side for other
          // commands. The first answer makes it 1 and gets the complaint; the second makes it 2
          // and falls through to the empty reply.
          if (command == "config/update" && ++answers == 1)
            return ScriptedEngine::reply(
                {{"State", "q1"}, {"Option", question}, {"Error", "There's no such site."}});
          if (command == "operations/list" && listFails)
            return ScriptedEngine::reply({{"error", "directory not found"}}, 404);
          return ScriptedEngine::reply(JSON::object());
        }) {}

  // The members the handler uses stand before the engine, so they exist before it can take a
  // request and are still there while it shuts down.
  std::mutex mutex;
  int answers = 0;
  bool listFails = true;
  ScriptedEngine engine;
};

TEST_F(ScreenTest, QuestionsFailuresAndTheFinishedScreen) {
  // Declared before the model so that it outlives it: the model talks to this engine until it is
  // gone.
  AskingEngine asking;
  auto model = modelWithCatalogue(asking.engine.daemon);
  ShownFlow shown(*model, "webdav-http");
  auto& flow = *shown.flow;
  auto& setup = shown.setup;
  ASSERT_TRUE(shown.field("Server address"));
  QTest::keyClicks(shown.field("Server address"), "http://127.0.0.1:9/dav");
  QTest::keyClick(shown.field("Server address"), Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return setup->phase().kind == Kind::question; }, tarnwick::testing::qtPatience()));

  auto* question = dynamic_cast<QuestionView*>(flow.content());
  ASSERT_TRUE(question);
  EXPECT_TRUE(visibleTexts(flow).contains("Which site should Tarnwick show?"));
  auto* picker = question->answerField()->picker();
  ASSERT_TRUE(picker);
  EXPECT_EQ(picker->count(), 3);  // "Choose…" and the two sites
  // The keyboard is in the answer.
  EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == picker; }, tarnwick::testing::qtPatience()));
  EXPECT_EQ(buttonTitles(flow), (QStringList{"Cancel", "Continue"}));
  expectAccessible(flow, "question");
  // Index 0 is the "Choose…" entry, so 2 is "beta". Setting the index from code does not send
  // activated, which Qt keeps for a user's choice, so the signal is sent by hand on the next line.
  picker->setCurrentIndex(2);
  emit picker->activated(2);
  EXPECT_EQ(setup->answer(), "beta");
  saveSnapshots(shown.window, "setup-flow-question");

  // The engine's complaint shows above the question it asks again.
  flow.footerButton("Continue")->click();
  // The phase is a question both before and after this answer, so its kind cannot show that the
  // reply has come. The error text in the new question can.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return setup->phase().question && !setup->phase().question->error.empty(); }, tarnwick::testing::qtPatience()));
  EXPECT_TRUE(visibleTexts(flow).contains("There's no such site."));
  saveSnapshots(shown.window, "setup-flow-question-complaint");

  // The second answer is accepted, and the check of the new remote then runs into the 404 from
  // operations/list, which leads to the failed phase.
  flow.footerButton("Continue")->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return setup->phase().kind == Kind::failed; }, tarnwick::testing::qtPatience()));
  auto* status = dynamic_cast<StatusView*>(flow.content());
  ASSERT_TRUE(status && status->message());
  EXPECT_EQ(status->title()->text(), "That didn't work");
  EXPECT_EQ(poorlyReadableTexts(flow), std::vector<std::string>{});
  EXPECT_TRUE(status->message()->text().contains("directory not found"));
  EXPECT_TRUE(status->message()->textInteractionFlags() & Qt::TextSelectableByMouse);
  EXPECT_LE(status->messageArea()->maximumHeight(), 160);
  EXPECT_EQ(flow.footerButton("Save Anyway")->toolTip(),
            "Keep this connection even though Tarnwick couldn't reach it right now");
  expectAccessible(flow, "failed");
  saveSnapshots(shown.window, "setup-flow-failed");

  // Saved anyway: the drive is registered and the finished screen offers the file manager.
  flow.footerButton("Save Anyway")->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return setup->phase().kind == Kind::finished; }, tarnwick::testing::qtPatience()));
  ASSERT_EQ(model->connections().size(), 1u);
  EXPECT_EQ(registry->calls("addDomain").size(), 1u);
  status = dynamic_cast<StatusView*>(flow.content());
  ASSERT_TRUE(status && status->actionButton());
  EXPECT_EQ(status->title()->text(), "WebDAV (HTTP) is ready");
  EXPECT_EQ(buttonTitles(flow), (QStringList{"Done"}));
  expectAccessible(flow, "finished");
  EXPECT_EQ(poorlyReadableTexts(flow), std::vector<std::string>{});
  {
    // The accent button's text reads on it in both palettes.
    const QPalette before = QApplication::palette();
    for (const auto& palette : {lightPalette(), darkPalette()}) {
      QApplication::setPalette(palette);
      // The button takes its colours from the application's palette, so the change has to be
      // delivered before they are measured.
      QApplication::processEvents();
      auto* button = status->actionButton();
      EXPECT_GE(contrastBetween(button->palette().color(QPalette::ButtonText),
                                button->palette().color(QPalette::Button)),
                4.5);
    }
    // The palette belongs to the whole application. Left changed, it would carry over into the
    // snapshots below and into later tests.
    QApplication::setPalette(before);
  }
  saveSnapshots(shown.window, "setup-flow-finished");
  std::filesystem::create_directories(folder.path() / "drive");  // the host serves it
  // Opening the drive needs the place where the system shows it. The test registry knows none
  // until told, so the path is set before the button is pressed.
  registry->setUserVisibleURL(model->connections()[0].id,
                              std::string(platform::rootContainerItemIdentifier),
                              folder.path() / "drive");
  status->actionButton()->click();
  EXPECT_EQ(shown.closes, 1);
  // The sheet closes at once, but the folder is opened later and perhaps on another thread, hence
  // the wait and the lock around the list.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        std::lock_guard lock(workspace->mutex);
        return !workspace->folders.empty();
      }, tarnwick::testing::qtPatience()));
}

TEST_F(ScreenTest, FinishedScreenFollowsWhetherDrivesAreOn) {
  auto engine = scriptedEngine();
  auto model = modelWithCatalogue(engine->daemon);
  ShownFlow shown(*model, "webdav-http");
  // Called straight on a setup that is still on its form, this reaches the finished phase without
  // typing or connecting, which is all the test needs to get one connection and the finished
  // screen.
  shown.setup->runSaveAnyway();
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown.setup->phase().kind == Kind::finished; }, tarnwick::testing::qtPatience()));
  auto id = model->connections().at(0).id;
  // Changing the registry alone does not reach the model, which has to read the states again. That
  // read runs on a worker so that Qt's loop stays free to serve the main queue, and the events
  // handled afterwards let the screen follow.
  auto drivesOn = [&](bool on) {
    registry->setUserEnabled(id, on);
    blocking([&] { model->refreshStates(); });
    QApplication::processEvents();
  };

  drivesOn(false);
  ASSERT_TRUE(descendant<AllowFinderStep>(*shown.flow));
  EXPECT_EQ(buttonTitles(*shown.flow), (QStringList{"Done"}));
  expectAccessible(*shown.flow, "drives off");
  saveSnapshots(shown.window, "setup-flow-turn-drives-on");

  drivesOn(true);
  // The phase has been finished all along. Only the drive's state changed, and the screen must
  // swap its content on that alone, in both directions.
  EXPECT_FALSE(descendant<AllowFinderStep>(*shown.flow));
  auto* status = dynamic_cast<StatusView*>(shown.flow->content());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->title()->text(), "WebDAV (HTTP) is ready");
}

TEST_F(ScreenTest, EditDetailsReturnsToTheFieldToFix) {
  // The remote can be created, but listing it is refused with a message naming ListBuckets. From
  // that text the setup works out that the folder or bucket is the field to fix, not the keys.
  ScriptedEngine engine([](const std::string& command, const JSON&) {
    if (command == "config/providers") return ScriptedEngine::reply(capturedCatalogue());
    if (command == "operations/list")
      return ScriptedEngine::reply(
          {{"error", "AccessDenied: Access Denied\n\tstatus code: 403 ListBuckets"}}, 500);
    return ScriptedEngine::reply(JSON::object());
  });
  auto model = modelWithCatalogue(engine.daemon);
  ShownFlow shown(*model, "s3");
  // The values are set directly, without walking the pages, so the setup is still on page 0 when
  // it fails.
  shown.setup->setValues(
      {{"access_key_id", "AKID"}, {"secret_access_key", "s"}, {"region", "us-east-1"}});
  shown.setup->connect();
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown.setup->phase().kind == Kind::failed; }, tarnwick::testing::qtPatience()));
  ASSERT_EQ(shown.setup->fieldToFix(), std::optional<std::string>("rootPath"));
  shown.flow->footerButton("Edit Details")->click();
  QApplication::processEvents();
  auto* form = dynamic_cast<SteppedForm*>(shown.flow->content());
  ASSERT_TRUE(form);
  // The field to fix stands on the second page, so Edit Details has to turn the page as well as
  // ask for the focus. Staying on page 0 would leave the request unanswered.
  EXPECT_EQ(form->page().index, 1);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return QApplication::focusWidget() == shown.field("Folder or bucket"); }, tarnwick::testing::qtPatience()));
  EXPECT_FALSE(shown.setup->fieldFocus()->request());
  // Having the focus does not yet mean being visible: the scrolling may follow a little later, so
  // it is waited for separately.
  EXPECT_TRUE(QTest::qWaitFor([&] { return inView(shown.field("Folder or bucket")); }, tarnwick::testing::qtPatience()));
  finishSteps(shown.setup);
}

// A refused password sends the keyboard back to the password, scrolled into view on a short
// window; a guide step scrolls to its field the same way.
TEST_F(ScreenTest, ARefusedPasswordReturnsToThePasswordInView) {
  // Everything succeeds except the listing, whose message says that authentication failed with the
  // methods "none" and "password". The setup must read the password out of that as the field to
  // fix.
  ScriptedEngine engine([](const std::string& command, const JSON&) {
    if (command == "config/providers") return ScriptedEngine::reply(capturedCatalogue());
    if (command == "operations/list")
      return ScriptedEngine::reply(
          {{"error",
            "couldn't connect SSH: ssh: handshake failed: ssh: unable to authenticate, attempted "
            "methods [none password], no supported methods remain"}},
          500);
    return ScriptedEngine::reply(JSON::object());
  });
  auto model = modelWithCatalogue(engine.daemon);
  ShownFlow shown(*model, "sftp");
  // At this height the form cannot show its first field and the password together, so a form that
  // moved the focus without scrolling would fail the checks below.
  shown.window.resize(940, 300);
  QApplication::processEvents();
  shown.setup->setValues({{"host", "files.example.com"}, {"user", "ann"}, {"pass", "wrong"}});
  shown.setup->connect();
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown.setup->phase().kind == Kind::failed; }, tarnwick::testing::qtPatience()));
  EXPECT_EQ(shown.setup->fieldToFix(), std::optional<std::string>("pass"));
  shown.flow->footerButton("Edit Details")->click();
  // Looked up on every call, because Edit Details brings the form back and the password field from
  // before the failure may no longer exist.
  auto password = [&] { return shown.field("Password"); };
  ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == password(); }, tarnwick::testing::qtPatience()));
  EXPECT_TRUE(QTest::qWaitFor([&] { return inView(password()); }, tarnwick::testing::qtPatience()));

  // Back to the top, then a guide step far down the form.
  auto* name = shown.field("Name");
  name->setFocus(Qt::MouseFocusReason);
  EXPECT_TRUE(QTest::qWaitFor([&] { return inView(name); }, tarnwick::testing::qtPatience()));
  // This confirms the premise: with the name in view the password is not, so the guide step really
  // has to scroll.
  EXPECT_FALSE(inView(password()));
  auto* guide = descendant<GuidePanel>(*shown.flow->content());
  ASSERT_TRUE(guide);
  QTest::mouseClick(guide->rows()[2]->button(), Qt::LeftButton);
  EXPECT_EQ(QApplication::focusWidget(), password());
  EXPECT_TRUE(QTest::qWaitFor([&] { return inView(password()); }, tarnwick::testing::qtPatience()));
  finishSteps(shown.setup);
}

TEST_F(ScreenTest, BrowserSignInOffersItsPageAgainOnlyOnThisComputer) {
  // The handler holds these three by reference and may be waiting on them in a worker, so they are
  // declared before the engine and outlive it.
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  ScriptedEngine engine([&](const std::string& command, const JSON&) {
    if (command == "config/providers") return ScriptedEngine::reply(capturedCatalogue());
    if (command == "config/create")
      return ScriptedEngine::reply(
          {{"State", "s1"}, {"Option", {{"Name", "config_is_local"}, {"Help", "Use a browser?"}}}});
    if (command == "config/update") {
      // The browser never answers until the test lets go.
      std::unique_lock lock(mutex);
      // The condition is tested before waiting and after each wake-up, so a release that came
      // early or a spurious wake-up does no harm. The time limit keeps a failed test from hanging
      // here for good.
      released.wait_for(lock, tarnwick::testing::patience(), [&] { return release; });
      return ScriptedEngine::reply({{"error", "cancelled"}}, 500);
    }
    return ScriptedEngine::reply(JSON::object());
  });
  // A small server on this machine supplies a real local address with its own port for the sign-in
  // page.
  StubHTTPServer listener([](const StubHTTPServer::Request&) {
    return StubHTTPServer::Response{200, {}, "ok"};
  });
  auto model = modelWithCatalogue(engine.daemon);
  ShownFlow shown(*model, "drive");
  auto& flow = *shown.flow;
  shown.setup->connect();
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown.setup->phase().kind == Kind::signingIn; }, tarnwick::testing::qtPatience()));
  auto* status = dynamic_cast<StatusView*>(flow.content());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->title()->text(), "Finish signing in in your browser");
  // The sign-in page's address is not known yet, so there is nothing to open again and no button.
  EXPECT_FALSE(status->actionButton());
  EXPECT_EQ(buttonTitles(flow), (QStringList{"Cancel"}));

  auto local = platform::URL::parseAbsolute(listener.url("/auth?state=abc"));
  model->setSignInURL(*local);
  status = dynamic_cast<StatusView*>(flow.content());
  ASSERT_TRUE(status && status->actionButton());
  EXPECT_EQ(status->actionButton()->text(), "Open the Sign-in Page Again");
  expectAccessible(flow, "signing in");
  saveSnapshots(shown.window, "setup-flow-signing-in");
  status->actionButton()->click();
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        std::lock_guard lock(workspace->mutex);
        // The whole list is compared, so the page must have been opened exactly once and with its
        // query intact.
        return workspace->urls == std::vector<std::string>{local->string()};
      }, tarnwick::testing::qtPatience()));

  // An address elsewhere is not opened from here.
  model->setSignInURL(platform::URL::parseAbsolute("https://accounts.example.com/o/auth"));
  status = dynamic_cast<StatusView*>(flow.content());
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->actionButton());

  // The local address is put back so that the last check has something to find cleared: cancelling
  // must also drop the link.
  model->setSignInURL(*local);
  shown.setup->cancel();
  {
    std::lock_guard lock(mutex);
    // The flag is set under the same mutex the handler waits with. Set without it, the change
    // could fall between the handler's test and its sleep, and the handler would then sit out its
    // full time limit.
    release = true;
    released.notify_all();
  }
  // This has to come after the release, as the step may be held up by the request that the handler
  // is keeping open.
  finishSteps(shown.setup);
  EXPECT_FALSE(model->signInURL());
}

TEST_F(ScreenTest, SignInAgainSheet) {
  // Atomic, because the handler counts outside the test's own thread. The first config/update
  // makes it 1 and is refused; later ones get an empty object and succeed.
  std::atomic<int> updates{0};
  ScriptedEngine engine([&](const std::string& command, const JSON&) {
    if (command == "config/providers") return ScriptedEngine::reply(capturedCatalogue());
    if (command == "config/update" && ++updates == 1)
      return ScriptedEngine::reply({{"error", "the token was refused: invalid_grant"}}, 500);
    return ScriptedEngine::reply(JSON::object());
  });
  auto model = modelWithCatalogue(engine.daemon);
  auto existing = makeConnection("tk00000000a1", "Team Drive", true, 100, "drive", "drive");
  // The setup edits a connection that already exists instead of creating one, which is why there
  // is no way back to a choice of service and the ending reads "is back" where a new one reads "is
  // ready".
  auto setup = ConnectionSetup::editing(existing, presetNamed("drive"),
                                        model->backends().at("drive"), makeSetupModel(model));
  int dismissals = 0;
  QWidget window;
  auto* view = new SignInAgainView(*model, setup, [&] { ++dismissals; });
  auto* layout = new QVBoxLayout(&window);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(view);
  window.show();
  EXPECT_EQ(view->size(), QSize(560, 420));
  EXPECT_FALSE(view->flow()->backButton()->isVisible());
  // The sheet does not start the sign-in by being shown; the test starts it here, and the refused
  // first update makes it fail.
  setup->runBegin();
  ASSERT_TRUE(QTest::qWaitFor([&] { return setup->phase().kind == Kind::failed; }, tarnwick::testing::qtPatience()));
  EXPECT_EQ(buttonTitles(*view->flow()), (QStringList{"Cancel", "Try Again"}));
  expectAccessible(*view, "failed again");
  saveSnapshots(*view, "sign-in-again-failed");

  view->flow()->footerButton("Try Again")->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return setup->phase().kind == Kind::finished; }, tarnwick::testing::qtPatience()));
  auto* status = dynamic_cast<StatusView*>(view->flow()->content());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->title()->text(), "Team Drive is back");
  EXPECT_FALSE(status->actionButton());
  EXPECT_EQ(buttonTitles(*view->flow()), (QStringList{"Done"}));
  saveSnapshots(*view, "sign-in-again-back");

  // Done on the finished screen closes without cancelling anything.
  view->flow()->footerButton("Done")->click();
  EXPECT_EQ(dismissals, 1);
  finishSteps(setup);
  // The list is kept in a local so that both iterators come from the same one. No delete may
  // appear in it: the remote belongs to a connection the user already has, and closing the sheet
  // must not remove it.
  auto commands = engine.commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "config/delete"), 0);

  // Closed before it finished, a sign-in again is cancelled: its link goes with it.
  auto again = ConnectionSetup::editing(existing, presetNamed("drive"),
                                        model->backends().at("drive"), makeSetupModel(model));
  model->setSignInURL(platform::URL::parseAbsolute("http://127.0.0.1:9/auth?state=x"));
  // This sheet is never shown and its setup never started, so cancelling has to work with no step
  // running. It adds exactly one dismissal to the one counted above.
  SignInAgainView other(*model, again, [&] { ++dismissals; });
  other.cancel();
  EXPECT_EQ(dismissals, 2);
  EXPECT_FALSE(model->signInURL());
  finishSteps(again);
}

// "Save Anyway" keeps what the engine holds: a failure before the remote was made (the engine
// not listing its remotes, a value on two lines) offers nothing to keep, and keeps nothing.
TEST_F(ScreenTest, SaveAnywayOnlyWhenTheEngineHoldsTheRemote) {
  // Atomic, because the test changes it while the engine's handler may be reading it on another
  // thread.
  std::atomic<bool> listFails{true};
  ScriptedEngine engine([&](const std::string& command, const JSON&) {
    if (command == "config/providers") return ScriptedEngine::reply(capturedCatalogue());
    if (command == "config/listremotes" && listFails)
      return ScriptedEngine::reply({{"error", "config file is locked"}}, 500);
    if (command == "operations/list")
      return ScriptedEngine::reply({{"error", "connection refused"}}, 500);
    return ScriptedEngine::reply(JSON::object());
  });
  auto model = modelWithCatalogue(engine.daemon);
  ShownFlow shown(*model, "webdav-http");
  auto& flow = *shown.flow;
  QTest::keyClicks(shown.field("Server address"), "http://127.0.0.1:9/dav");
  // Each call needs a setup that is not already in the failed phase, or the wait could end at once
  // on the old failure. That is why fixField comes before the later calls.
  auto failOnce = [&] {
    shown.setup->connect();
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return shown.setup->phase().kind == Kind::failed; }, tarnwick::testing::qtPatience()));
    QApplication::processEvents();
  };
  failOnce();
  EXPECT_EQ(buttonTitles(flow), (QStringList{"Cancel", "Edit Details"}));
  // The footer does not offer this action, so it is performed directly: the action itself must
  // refuse too, leaving the phase failed and the model without connections.
  SetupFlow::perform(SetupFlow::Action::saveAnyway, *shown.setup, {});
  finishSteps(shown.setup);
  EXPECT_EQ(shown.setup->phase().kind, Kind::failed);
  EXPECT_TRUE(model->connections().empty());

  // With the remotes listed again, the value on two lines is the one thing left to stop the setup
  // before the remote is made.
  listFails = false;
  shown.setup->fixField();
  shown.setup->setValue("user", "ann\nbob");
  failOnce();
  EXPECT_EQ(buttonTitles(flow), (QStringList{"Cancel", "Edit Details"}));

  // Made, then unreachable: kept as entered.
  shown.setup->fixField();
  shown.setup->setValue("user", "ann");
  failOnce();
  // This time the remote was made and only the listing failed, with "connection refused", so there
  // is something to keep and Save Anyway appears.
  EXPECT_EQ(buttonTitles(flow), (QStringList{"Save Anyway", "Cancel", "Edit Details"}));
  flow.footerButton("Save Anyway")->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return shown.setup->phase().kind == Kind::finished; }, tarnwick::testing::qtPatience()));
  EXPECT_EQ(model->connections().size(), 1u);
}

// A long failure scrolls inside a box no taller than 160 points, and its text can be copied.
TEST_F(ScreenTest, LongMessagesScroll) {
  // The status is put together by hand and shown without a flow, a setup or an engine, so only the
  // view's layout is under test.
  SetupFlow::Status status;
  status.symbol = "exclamationmark.triangle";
  status.title = "That didn't work";
  std::string message = "Tarnwick couldn't open this connection:";
  // With the heading this makes 41 lines, far more than fit in 160 points.
  for (int line = 0; line < 40; ++line) message += "\nline " + std::to_string(line) + " of the log";
  status.message = message;
  StatusView view(status, {});
  view.resize(560, 300);
  view.show();
  QApplication::processEvents();
  EXPECT_LE(view.messageArea()->height(), 160);
  // A maximum above 0 means the text is taller than its box and can be scrolled, so the limit on
  // the height has not simply cut it off.
  EXPECT_GT(view.messageArea()->verticalScrollBar()->maximum(), 0);
  EXPECT_TRUE(view.message()->textInteractionFlags() & Qt::TextSelectableByKeyboard);
}

// Continue after the question has gone, or Connect with a field missing, starts nothing.
TEST_F(ScreenTest, ButtonsOfAPhaseGoneDoNothing) {
  auto engine = scriptedEngine();
  auto model = modelWithCatalogue(engine->daemon);
  auto preset = presetNamed("sftp");
  auto setup = ConnectionSetup::create(preset, model->backends().at("sftp"), makeSetupModel(model));
  // Loading the catalogue has already sent commands, so the count is taken here and compared at
  // the end instead of being expected to be zero.
  auto before = engine->commands().size();
  // The setup is on its form and has no question to answer. No screen is involved: the action is
  // performed directly, as a late click would do it.
  SetupFlow::perform(SetupFlow::Action::submitAnswer, *setup, {});
  SetupFlow::perform(SetupFlow::Action::connect, *setup, {});  // no host yet
  // Any step started by mistake would run on a worker, so the test lets steps end before it checks
  // that the phase and the number of commands are unchanged.
  finishSteps(setup);
  EXPECT_EQ(setup->phase(), ConnectionSetup::Phase::form());
  EXPECT_EQ(engine->commands().size(), before);
}

}  // namespace
}  // namespace tarnwick
