// The setup screens' rules, without a toolkit.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "App/Setup/SetupGuide.h"
#include "App/SetupScreens/FormLayouts.h"
#include "App/SetupScreens/GuideProgress.h"
#include "App/SetupScreens/OptionControl.h"
#include "App/SetupScreens/ProviderPicker.h"
#include "App/SetupScreens/ScreenTestSupport.h"
#include "App/SetupScreens/SetupFlow.h"

namespace tarnwick {
namespace {

using testing::capturedBackends;
using testing::capturedPresets;
using testing::example;
using testing::option;
using testing::presetNamed;
using Section = ProviderPicker::Section;

// Keeps the order and any repeats, so comparing two results checks which presets were picked and
// how they are sorted, and a mismatch prints short ids.
std::vector<std::string> ids(const std::vector<Preset>& presets) {
  std::vector<std::string> result;
  for (const auto& preset : presets) result.push_back(preset.id);
  return result;
}

// Sets just the five fields the picker tests look at; the others keep the defaults of Preset. A
// call that names no category lands in "more", which the section tests below count on.
Preset made(std::string id, std::string title, std::string backend,
            Preset::Category category = Preset::Category::more, std::string subtitle = "") {
  Preset preset;
  preset.id = std::move(id);
  preset.title = std::move(title);
  preset.backend = std::move(backend);
  preset.category = category;
  preset.subtitle = std::move(subtitle);
  return preset;
}

// --- Service picker

TEST(ProviderPickerRules, SectionsCountsAndPopularOrder) {
  // The six sections are Popular and five categories. A category without presets gets no row, so
  // the count also depends on the captured catalogue filling each of the five.
  const auto& all = capturedPresets();
  auto sections = ProviderPicker::sections(all);
  ASSERT_EQ(sections.size(), 6u);
  EXPECT_EQ(sections[0], Section::popularEntry());
  EXPECT_EQ(sections[1], Section::of(Preset::Category::servers));
  EXPECT_EQ(sections[5], Section::of(Preset::Category::more));
  EXPECT_EQ(sections[0].title(), "Popular");
  EXPECT_EQ(sections[4].title(), "S3-Compatible Storage");

  // Popular follows its own list, not the catalogue's order.
  EXPECT_EQ(ids(ProviderPicker::presets(all, Section::popularEntry())),
            ProviderPicker::popularPresetIDs());
  // The same presets back to front: if the order came from the catalogue, this result would come
  // out reversed and differ from the list of popular ids.
  std::vector<Preset> reversed(all.rbegin(), all.rend());
  EXPECT_EQ(ids(ProviderPicker::presets(reversed, Section::popularEntry())),
            ProviderPicker::popularPresetIDs());
  // Popular gathers presets by id across categories, so the check of one shared category can't
  // apply to it and the loop skips it.
  for (const auto& section : sections) {
    if (section.popular) continue;
    auto shown = ProviderPicker::presets(all, section);
    EXPECT_FALSE(shown.empty()) << section.title();
    for (const auto& preset : shown) EXPECT_EQ(preset.category, section.category) << preset.id;
  }

  // A catalogue without any popular service and without servers: Popular stays first, empty,
  // and an empty category has no row. The first preset of a repeated id counts.
  std::vector<Preset> few{made("x", "X", "x"), made("x", "Second X", "x"),
                          made("drive", "Drive", "drive", Preset::Category::cloudDrives),
                          made("drive", "Other Drive", "drive", Preset::Category::cloudDrives)};
  // The "x" presets come first in the catalogue, yet "more" is listed after the cloud drives: the
  // order of sections is fixed and doesn't follow the input.
  EXPECT_EQ(
      ProviderPicker::sections(few),
      (std::vector<Section>{Section::popularEntry(), Section::of(Preset::Category::cloudDrives),
                            Section::of(Preset::Category::more)}));
  // Two presets share the id "drive", which is on the popular list. They collapse into one entry,
  // and the title shows that the earlier one was kept.
  auto popular = ProviderPicker::presets(few, Section::popularEntry());
  ASSERT_EQ(popular.size(), 1u);
  EXPECT_EQ(popular[0].title, "Drive");
  // An id that is not on the popular list gives an empty section; nothing else from the catalogue
  // fills the gap.
  EXPECT_TRUE(ProviderPicker::presets({made("x", "X", "x")}, Section::popularEntry()).empty());
}

TEST(ProviderPickerRules, SearchIsTrimmedIgnoresCaseAndKeepsAccents) {
  // Each preset can be found through a different part. For "s3", "bucket" matches by its backend
  // alone, "other" by its subtitle alone, and "mys3" has it in its title. The backend "box" keeps
  // the last of these from matching for the wrong reason.
  std::vector<Preset> all{
      made("cafe", "Café Storage", "webdav"),
      made("sftp", "SFTP", "sftp", Preset::Category::servers, "SSH File Transfer Protocol"),
      made("bucket", "Bucket", "s3"), made("mys3", "My S3 Box", "box"),
      made("other", "Other", "ftp", Preset::Category::more, "Classic s3 mirror")};
  struct Case {
    std::string search;
    std::vector<std::string> found;
  };
  // Results keep the catalogue's order, so "s3" must give bucket, mys3, other in that sequence. A
  // search of blanks finds nothing here rather than everything; the picker treats it as browsing
  // instead. "CAFÉ" finding "Café" needs case folding that goes beyond ASCII.
  for (const auto& c : std::vector<Case>{
           {"  sftp\t", {"sftp"}},
           {"TRANSFER", {"sftp"}},
           {"s3", {"bucket", "mys3", "other"}},
           {"café", {"cafe"}},
           {"CAFÉ", {"cafe"}},
           {"cafe", {}},  // accents are not ignored
           {" \t ", {}},
           {"nothing here", {}},
       }) {
    SCOPED_TRACE(c.search);
    EXPECT_EQ(ids(ProviderPicker::searchResults(all, c.search)), c.found);
  }

  // Every preset of the engine's S3 backend answers "s3".
  auto s3 = ProviderPicker::searchResults(capturedPresets(), "s3");
  // Checked in one direction: each S3 preset must be among the results, but presets of other
  // backends may be there too when their own text contains "s3".
  for (const auto& preset : capturedPresets()) {
    if (preset.backend == "s3") {
      EXPECT_NE(std::find(s3.begin(), s3.end(), preset), s3.end()) << preset.id;
    }
  }
}

TEST(ProviderPickerRules, BrowsingAndSearchingState) {
  ProviderPicker picker;
  // Counts notifications for the whole test. Four calls change the picker below: two selects and
  // two searches. The last select both changes the section and clears the search, and still has to
  // notify once, which gives the 4 at the end.
  int changes = 0;
  picker.subscribe([&] { ++changes; });
  const auto& all = capturedPresets();
  EXPECT_TRUE(picker.isSelected(Section::popularEntry()));
  EXPECT_TRUE(picker.showsPopularHint());
  EXPECT_EQ(picker.heading(), "Popular");

  // Leaving Popular also takes away its hint, which is checked after the blank search so that
  // blanks can't bring it back.
  picker.select(Section::of(Preset::Category::servers));
  picker.setSearch("  ");  // blanks alone: still browsing, the row stays highlighted
  EXPECT_TRUE(picker.isSelected(Section::of(Preset::Category::servers)));
  EXPECT_EQ(picker.heading(), "Servers");
  EXPECT_FALSE(picker.showsPopularHint());

  picker.setSearch("  zzz ");
  EXPECT_FALSE(picker.isSelected(Section::of(Preset::Category::servers)));
  EXPECT_EQ(picker.heading(), "Results");
  EXPECT_TRUE(picker.shown(all).empty());
  // The message quotes the search as it was typed, blanks included, although matching trims it
  // first.
  EXPECT_EQ(picker.noMatchText(), "No services match “  zzz ”.");
  EXPECT_EQ(picker.section(), Section::of(Preset::Category::servers));  // kept while searching

  picker.select(Section::of(Preset::Category::more));  // a row ends the search
  EXPECT_EQ(picker.search(), "");
  EXPECT_EQ(ids(picker.shown(all)),
            ids(ProviderPicker::presets(all, Section::of(Preset::Category::more))));
  EXPECT_EQ(changes, 4);

  // The captured catalogue has an entry for other S3 services. A preset with the id "s3" and the
  // S3 backend does not count as one, so a catalogue holding nothing else gives no result.
  EXPECT_TRUE(ProviderPicker::otherS3(all));
  EXPECT_FALSE(ProviderPicker::otherS3({made("s3", "Amazon S3", "s3")}));
}

TEST(ProviderPickerRules, CatalogueStates) {
  using Body = ProviderPicker::Body;
  std::map<std::string, BackendInfo> none;
  // The arguments are the backends, the error if there is one, and whether loading has finished.
  // With none of them telling anything yet, the screen is still loading.
  EXPECT_EQ(ProviderPicker::body(none, std::nullopt, false), Body::loading);
  EXPECT_EQ(ProviderPicker::body(none, "engine down", false), Body::failed);
  // Backends that are already there win over an error, so a late failure doesn't take a usable
  // catalogue off the screen.
  EXPECT_EQ(ProviderPicker::body(capturedBackends(), "engine down", true), Body::ready);
  // Loaded, without an error, and still empty: a failure the user can retry, not "Loading".
  EXPECT_EQ(ProviderPicker::body(none, std::nullopt, true), Body::failed);
  EXPECT_EQ(ProviderPicker::failureMessage("engine down"), "engine down");
  // Without an error text there is nothing to pass on, so the picker has to supply wording of its
  // own. The test asks just that it isn't empty and leaves the words free.
  EXPECT_FALSE(ProviderPicker::failureMessage(std::nullopt).empty());
}

// --- Flow screen

SetupFlow::Facts facts(ConnectionSetup::Phase phase) {
  // A common starting point that each case copies and changes by a field or two. Title and brand
  // differ on purpose in their text: the waiting message says "Google Drive" while the sign-in
  // button says "Google", so mixing them up fails a test. canContinue starts true, or the buttons
  // expected below would carry the disabled mark.
  SetupFlow::Facts made;
  made.phase = std::move(phase);
  made.presetTitle = "Google Drive";
  made.brand = "Google";
  made.canContinue = true;
  return made;
}

// The display name is what the finished titles are built from: "Team Files is ready" for a new
// connection, "Team Files is back" after signing in again.
Connection finishedConnection() {
  Connection connection;
  connection.id = "tk0123456789";
  connection.displayName = "Team Files";
  return connection;
}

TEST(SetupFlowRules, PhaseToContent) {
  using Phase = ConnectionSetup::Phase;
  using Kind = SetupFlow::Content::Kind;
  using Action = SetupFlow::Status::Action;
  // One link points at this computer's loopback address and the other at a remote host. The button
  // that opens the sign-in page is expected for the first alone; with the second the status looks
  // the same as with no link.
  auto signInLink = platform::URL::parseAbsolute("http://127.0.0.1:53682/auth?state=x");
  auto farLink = platform::URL::parseAbsolute("https://accounts.example.com/auth");
  struct Case {
    std::string name;
    SetupFlow::Facts facts;
    Kind kind;
    std::optional<std::string> symbol;
    std::string title;
    Action action = Action::none;
  };
  // The phase stays the form; the stepped flag by itself switches between the two form screens.
  auto stepped = facts(Phase::form());
  stepped.stepped = true;
  auto editing = facts(Phase::finished(finishedConnection()));
  // Drive access is off here as well, which for a new connection would lead to the allowDrives
  // screen. Editing has to win, so this case ends in a plain status without an action.
  editing.isEditing = true;
  editing.finderAccessAllowed = false;
  // Leaves finderAccessAllowed at its default, which stands for not known. The three copies cover
  // unknown, false and true; unknown must act like true, since asking for access needs a definite
  // no.
  auto unknown = facts(Phase::finished(finishedConnection()));
  auto off = unknown;
  off.finderAccessAllowed = false;
  auto on = unknown;
  on.finderAccessAllowed = true;
  auto waiting = facts(Phase::signingIn());
  auto linked = waiting;
  linked.signInURL = signInLink;
  auto farAway = waiting;
  farAway.signInURL = farLink;
  // Contents that are not a status expect an empty title, no symbol and no action, so a form or
  // question must leave its status blank. A working status has a title but no symbol either.
  for (const auto& c : std::vector<Case>{
           {"form", facts(Phase::form()), Kind::detailsForm, {}, ""},
           {"stepped form", stepped, Kind::steppedForm, {}, ""},
           {"question", facts(Phase::asking({})), Kind::question, {}, ""},
           {"working",
            facts(Phase::working("Saving connection…")),
            Kind::status,
            {},
            "Saving connection…"},
           {"failed", facts(Phase::failed("No route")), Kind::status, "exclamationmark.triangle",
            "That didn't work"},
           {"signing in", waiting, Kind::status, "person.badge.key",
            "Finish signing in in your browser"},
           {"signing in, link known", linked, Kind::status, "person.badge.key",
            "Finish signing in in your browser", Action::openSignInPage},
           {"signing in, link not on this computer", farAway, Kind::status, "person.badge.key",
            "Finish signing in in your browser"},
           {"signed in again", editing, Kind::status, "checkmark.circle", "Team Files is back"},
           {"added, drives unknown", unknown, Kind::status, "checkmark.circle",
            "Team Files is ready", Action::showInFileManager},
           {"added, drives on", on, Kind::status, "checkmark.circle", "Team Files is ready",
            Action::showInFileManager},
           {"added, drives off", off, Kind::allowDrives, {}, ""},
       }) {
    SCOPED_TRACE(c.name);
    auto content = SetupFlow::content(c.facts);
    EXPECT_EQ(content.kind, c.kind);
    EXPECT_EQ(content.status.symbol, c.symbol);
    EXPECT_EQ(content.status.title, c.title);
    EXPECT_EQ(content.status.action, c.action);
  }
  // The failure's own text becomes the message under a fixed title, so "No route" must arrive
  // unchanged.
  auto failed = SetupFlow::content(facts(Phase::failed("No route")));
  EXPECT_EQ(failed.status.message, std::optional<std::string>("No route"));
  EXPECT_EQ(failed.status.tint, NamedColor::orange);
  EXPECT_EQ(SetupFlow::content(unknown).status.tint, NamedColor::green);
  EXPECT_EQ(
      SetupFlow::content(waiting).status.message,
      std::optional<std::string>("A sign-in page for Google Drive has opened in your browser. "
                                 "Approve access there and Tarnwick will continue "
                                 "automatically."));
  // Going back is offered on the form but not while work is running.
  EXPECT_TRUE(SetupFlow::showsBackButton(facts(Phase::form())));
  EXPECT_FALSE(SetupFlow::showsBackButton(facts(Phase::working("…"))));
}

// The footer as "title[shortcut]" words: * default, ^ cancel, ~ disabled; "|" is the
// flexible space, "?" a hint.
std::string footerText(const SetupFlow::Facts& facts) {
  // Turns a footer into one line, so a single comparison covers the items, their order, shortcuts
  // and enabled state. A missing secret key, for example, reads "?Secret Access Key is required |
  // Cancel^ Connect*~".
  std::string text;
  for (const auto& item : SetupFlow::footer(facts)) {
    if (!text.empty()) text += " ";
    switch (item.kind) {
      case SetupFlow::FooterItem::Kind::space: text += "|"; break;
      case SetupFlow::FooterItem::Kind::hint: text += "?" + item.title; break;
      case SetupFlow::FooterItem::Kind::button:
        text += item.title;
        // The marks are added in a fixed order, shortcut first and "~" last, and the expected
        // strings rely on it: a disabled default button is "Connect*~", never "Connect~*".
        if (item.shortcut == SetupFlow::Shortcut::defaultButton) text += "*";
        if (item.shortcut == SetupFlow::Shortcut::cancel) text += "^";
        if (!item.enabled) text += "~";
        break;
    }
  }
  return text;
}

TEST(SetupFlowRules, PhaseToFooter) {
  using Phase = ConnectionSetup::Phase;
  auto form = facts(Phase::form());
  auto signIn = form;
  signIn.usesSignIn = true;
  auto missing = form;
  // The label gives the hint its words. The Connect button stays in the footer and is disabled
  // rather than removed.
  missing.firstMissingLabel = "Secret Access Key";
  missing.canContinue = false;
  // Pages count from 0, so page 2 of 3 is the last. Out of range values are passed on purpose:
  // page 7 of 3 must look like the last page, and page 3 of 0 like a guide with a single page.
  auto stepped = [&](int pages, int page) {
    auto made = form;
    made.stepped = true;
    made.pageCount = pages;
    made.page = page;
    return made;
  };
  // Editing an existing connection changes the default button after a failure from "Edit Details"
  // to "Try Again".
  auto failedAgain = facts(Phase::failed("x"));
  failedAgain.isEditing = true;
  // Failed after the engine made the remote, or before (nothing there to keep).
  auto failedHeld = facts(Phase::failed("x"));
  // This flag is the one difference from the plain failed case in the table, so "Save Anyway" is
  // shown to depend on it alone.
  failedHeld.remoteHeld = true;
  struct Case {
    std::string name;
    SetupFlow::Facts facts;
    std::string footer;
  };
  // On a middle page Back stands in the place of Cancel, right of the space. On the last page
  // Cancel is there again and Back moves to the left of the space, so both are offered at once.
  for (const auto& c : std::vector<Case>{
           {"one-page form", form, "| Cancel^ Connect*"},
           {"browser sign-in", signIn, "| Cancel^ Sign in with Google*"},
           {"missing field", missing, "?Secret Access Key is required | Cancel^ Connect*~"},
           {"stepped, one page", stepped(1, 0), "| Cancel^ Connect*"},
           {"stepped, no steps", stepped(0, 3), "| Cancel^ Connect*"},
           {"stepped, first of three", stepped(3, 0), "| Cancel^ Next*"},
           {"stepped, middle", stepped(3, 1), "| Back Next*"},
           {"stepped, last", stepped(3, 2), "Back | Cancel^ Connect*"},
           {"stepped, beyond the last", stepped(3, 7), "Back | Cancel^ Connect*"},
           {"working", facts(Phase::working("…")), "| Cancel^"},
           {"signing in", facts(Phase::signingIn()), "| Cancel^"},
           {"question", facts(Phase::asking({})), "| Cancel^ Continue*"},
           {"failed, new", failedHeld, "Save Anyway | Cancel^ Edit Details*"},
           {"failed before the remote was made", facts(Phase::failed("x")),
            "| Cancel^ Edit Details*"},
           {"failed, signing in again", failedAgain, "| Cancel^ Try Again*"},
           {"finished", facts(Phase::finished(finishedConnection())), "| Done*"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(footerText(c.facts), c.footer);
  }
  // The help text isn't part of footerText, so it is checked here. Index 0 is "Save Anyway", the
  // item left of the flexible space.
  EXPECT_EQ(SetupFlow::footer(failedHeld)[0].help,
            "Keep this connection even though Tarnwick couldn't reach it right now");
}

// --- Forms

TEST(FormRules, ConnectionRowsAndCards) {
  // Keeps the nesting of the rows, so that a comparison shows which options share a row as well as
  // their order.
  auto names = [](const std::vector<std::vector<OptionInfo>>& rows) {
    std::vector<std::vector<std::string>> result;
    for (const auto& row : rows) {
      result.emplace_back();
      for (const auto& each : row) result.back().push_back(each.name);
    }
    return result;
  };
  using Rows = std::vector<std::vector<std::string>>;
  // Host and port share a row when port directly follows host. With the two reversed, or with user
  // between them, each option gets its own row and the given order is left alone.
  EXPECT_EQ(names(DetailsFormLayout::rows({option("host"), option("port"), option("user")})),
            (Rows{{"host", "port"}, {"user"}}));
  EXPECT_EQ(names(DetailsFormLayout::rows({option("port"), option("host")})),
            (Rows{{"port"}, {"host"}}));
  EXPECT_EQ(names(DetailsFormLayout::rows({option("host"), option("user"), option("port")})),
            (Rows{{"host"}, {"user"}, {"port"}}));

  // A service with browser sign-in gets the sign-in card and no location card; the SFTP preset
  // below is the opposite on both.
  auto drive = DetailsFormLayout::make(presetNamed("drive"), capturedBackends().at("drive"));
  EXPECT_TRUE(drive.signInCard);
  EXPECT_FALSE(drive.locationCard);
  // Compares the two flags with each other instead of with true: the folder moves into the
  // advanced section exactly when there is one. This holds whether or not the captured backend has
  // advanced options.
  EXPECT_EQ(drive.folderInAdvanced, drive.advancedDisclosure);
  auto sftp = DetailsFormLayout::make(presetNamed("sftp"), capturedBackends().at("sftp"));
  EXPECT_FALSE(sftp.signInCard);
  EXPECT_TRUE(sftp.locationCard);
  // SFTP does have an advanced section, as the last check shows, and the folder still stays out of
  // it.
  EXPECT_FALSE(sftp.folderInAdvanced);
  // Stops the test before the next line indexes the first row of an empty list.
  ASSERT_FALSE(sftp.connectionRows.empty());
  EXPECT_EQ(names(sftp.connectionRows)[0], (std::vector<std::string>{"host", "port"}));
  EXPECT_TRUE(sftp.advancedDisclosure);
}

// A stepped guide of instructions, fields, instructions and fields again.
SetupGuide fourPageGuide() {
  SetupGuide guide;
  guide.intro = "Takes two minutes.";
  guide.stepped = true;
  // Neighbouring steps of the same sort share a page: steps 1 and 2, then 3, then 4, then 5 and 6.
  // The pages therefore start with the numbers 1, 3, 4 and 5, which the tests below expect as
  // firstNumber.
  guide.steps = {GuideStep("Open the console."),
                 GuideStep("Make a key."),
                 GuideStep("Copy the key ID.", "access_key_id"),
                 GuideStep("Open the bucket list."),
                 GuideStep("Copy the secret.", "secret_access_key"),
                 GuideStep("Choose a folder.", "rootPath")};
  return guide;
}

TEST(FormRules, SteppedPagesClampAndNumberTheirSteps) {
  auto preset = presetNamed("s3-Wasabi");
  const auto& backend = capturedBackends().at("s3");
  auto guide = fourPageGuide();
  struct Case {
    int page;
    int index;
    int firstNumber;
    SteppedPage::Kind kind;
    std::string title;
    std::string indicator;
  };
  // Pages out of range are clamped: -2 becomes 0 and 9 becomes 3. Step numbers run on across
  // pages, so page 2 starts with 4, while the indicator counts pages although it says "Step".
  for (const auto& c : std::vector<Case>{
           {-2, 0, 1, SteppedPage::Kind::instructions, "First, make a key", "Step 1 of 4"},
           {1, 1, 3, SteppedPage::Kind::fields, "", "Step 2 of 4"},
           {2, 2, 4, SteppedPage::Kind::instructions, "On the website", "Step 3 of 4"},
           {3, 3, 5, SteppedPage::Kind::fields, "", "Step 4 of 4"},
           {9, 3, 5, SteppedPage::Kind::fields, "", "Step 4 of 4"},
       }) {
    SCOPED_TRACE(c.page);
    auto page = SteppedPage::make(guide, preset, backend, c.page);
    EXPECT_EQ(page.index, c.index);
    EXPECT_EQ(page.firstNumber, c.firstNumber);
    EXPECT_EQ(page.kind, c.kind);
    EXPECT_EQ(page.isLast, c.index == 3);
    EXPECT_EQ(page.showsIntro(), c.index == 0);
    // Pages of fields have an empty title in the table, which means not checked; the title is
    // asked for on instruction pages alone.
    if (!c.title.empty()) {
      EXPECT_EQ(page.instructionTitle(), c.title);
    }
    EXPECT_EQ(page.indicatorText(), c.indicator);
  }
  auto last = SteppedPage::make(guide, preset, backend, 3);
  // No step of this guide names the "name" field, so the last page has to add a row for it.
  EXPECT_TRUE(last.showsNameRow);
  using Capsule = SteppedPage::Capsule;
  EXPECT_EQ(SteppedPage::make(guide, preset, backend, 1).capsules(),
            (std::vector<Capsule>{Capsule::done, Capsule::current, Capsule::upcoming,
                                  Capsule::upcoming}));
  // Options named by a step on any page are not offered again.
  for (const auto& remaining : last.remainingOptions) {
    // The key ID belongs to an earlier page and the secret to this one; both must be left out, or
    // the user would meet the same field twice.
    EXPECT_NE(remaining.name, "access_key_id");
    EXPECT_NE(remaining.name, "secret_access_key");
  }
  EXPECT_FALSE(last.remainingOptions.empty());  // the endpoint no step names

  // A last page of instructions, and a guide without steps, still carry the name and the
  // options, so that a required one can be filled.
  guide.steps.push_back(GuideStep("Done: the drive appears."));
  // The added step follows a page of fields, so it starts a fifth page, index 4, made up of
  // instructions alone.
  auto instructions = SteppedPage::make(guide, preset, backend, 4);
  EXPECT_EQ(instructions.kind, SteppedPage::Kind::instructions);
  EXPECT_TRUE(instructions.isLast);
  EXPECT_TRUE(instructions.showsNameRow);
  EXPECT_FALSE(instructions.remainingOptions.empty());
  // A guide without steps still counts as one page. The requested page 2 is clamped to 0, and the
  // indicator reads "Step 1 of 1" instead of counting to zero.
  auto empty = SteppedPage::make(SetupGuide{}, preset, backend, 2);
  EXPECT_EQ(empty.index, 0);
  EXPECT_TRUE(empty.isLast);
  EXPECT_TRUE(empty.steps.empty());
  EXPECT_EQ(empty.indicatorText(), "Step 1 of 1");

  // A step naming the name field brings the bare field; no separate row.
  SetupGuide named;
  // All four steps name a field, known or not, so they form a single page and page 0 holds every
  // one of them for the loop below.
  named.steps = {GuideStep("Name it.", "name"), GuideStep("Folder?", "rootPath"),
                 GuideStep("Unknown option.", "no_such_option"),
                 GuideStep("Key.", "access_key_id")};
  auto page = SteppedPage::make(named, preset, backend, 0);
  EXPECT_FALSE(page.showsNameRow);
  using Control = SteppedPage::StepControl::Kind;
  // "name" and "rootPath" have controls of their own, and other names are looked up among the
  // backend's options. A name found nowhere gives no control rather than failing.
  std::vector<Control> controls;
  for (const auto& step : page.steps)
    controls.push_back(SteppedPage::control(step, preset, backend).kind);
  EXPECT_EQ(controls, (std::vector<Control>{Control::nameField, Control::folderRow, Control::none,
                                            Control::option}));
}

// --- Option controls

TEST(OptionControlRules, ControlChoicePerOption) {
  using Kind = OptionControl::Kind;
  // Called "region" and given several examples, it looks like a case for the location picker. The
  // password flag must come first, or a secret would be shown in a menu.
  auto password = option("region", {example("a"), example("b"), example("c")});
  password.isPassword = true;
  // The empty example isn't a location. It is dropped from the list, which is why locationExamples
  // holds 2 of these 3 further down.
  auto regions = option("region", {example("us-east-1", "US East"), example("eu-west-1", "EU"),
                                   example("", "Default")});
  // One value offers no choice, so a free option keeps its text field. Once exclusive, it becomes
  // a picker even with that single value.
  auto oneRegion = option("region", {example("us-east-1")});
  auto oneExclusive = oneRegion;
  oneExclusive.exclusive = true;
  // The two empty examples don't count, which leaves one real value and hence a text field.
  auto zone = option("zone", {example(""), example("z1"), example("")});
  auto acl = option("acl", {example("private"), example("public-read")});
  acl.exclusive = true;
  // Marked as required to show that this is dropped for a switch: it is on or off even while no
  // value is set, so there is nothing left to fill in.
  auto toggle = option("env_auth", {}, "bool");
  toggle.required = true;
  auto providerOnly =
      option("storage_class", {example("STANDARD", "", "AWS"), example("COLD", "", "Other")});
  struct Case {
    std::string name;
    OptionInfo info;
    std::optional<std::string> provider;
    Kind kind;
    std::string emptyTitle = "";
  };
  // emptyTitle is filled for location pickers alone. "Automatic" needs both the region option and
  // AWS; an endpoint on AWS, or a region of another provider, asks the user to choose.
  for (const auto& c : std::vector<Case>{
           {"password with examples", password, {}, Kind::secureField},
           // Keys the engine doesn't mark as passwords never echo either; a pasted PEM key
           // spans lines and stays a plain field.
           {"S3 secret key", option("secret_access_key"), {}, Kind::secureField},
           {"B2 application key", option("key"), {}, Kind::secureField},
           {"SFTP PEM key", option("key_pem"), {}, Kind::textField},
           {"region, AWS", regions, "AWS", Kind::locationPicker, "Automatic"},
           {"region, other provider", regions, "Wasabi", Kind::locationPicker, "Choose…"},
           {"endpoint, AWS", option("endpoint", regions.examples), "AWS", Kind::locationPicker,
            "Choose…"},
           {"one region, free", oneRegion, {}, Kind::textField},
           {"one region, exclusive", oneExclusive, {}, Kind::picker},
           {"zone with one value", zone, {}, Kind::textField},
           {"exclusive", acl, {}, Kind::picker},
           {"switch", toggle, {}, Kind::toggle},
           {"plain", option("user"), {}, Kind::textField},
       }) {
    SCOPED_TRACE(c.name);
    auto control = OptionControl::make(c.info, c.provider, std::nullopt, true);
    EXPECT_EQ(control.kind, c.kind);
    EXPECT_EQ(control.emptyTitle, c.emptyTitle);
  }
  EXPECT_FALSE(OptionControl::make(toggle, {}, {}, true).required);
  EXPECT_EQ(OptionControl::make(regions, "AWS", {}, true).locationExamples.size(), 2u);

  // Pickers: an empty example stands for the default itself; without one the first entry
  // clears the value.
  using Entry = OptionControl::Entry;
  // These examples have no description, so the value serves as its own label. The entry that
  // clears the value reads "Choose…" while the option has no default, and names the default once
  // it has one.
  EXPECT_EQ(OptionControl::make(acl, {}, {}, false).entries,
            (std::vector<Entry>{
                {"", "Choose…"}, {"private", "private"}, {"public-read", "public-read"}}));
  acl.defaultString = "private";
  EXPECT_EQ(OptionControl::make(acl, {}, {}, false).entries.front(),
            (Entry{"", "Default (private)"}));
  // The empty example takes the place of the clearing entry, so the list has two entries, not
  // three. Of "Quick\nmore" the first line alone is used, giving "Quick — fast".
  auto withEmpty = option("mode", {example("", ""), example("fast", "Quick\nmore")});
  withEmpty.exclusive = true;
  EXPECT_EQ(OptionControl::make(withEmpty, {}, {}, false).entries,
            (std::vector<Entry>{{"", "Default"}, {"fast", "Quick — fast"}}));
  // Examples of other providers stay out of the common values.
  EXPECT_EQ(OptionControl::make(providerOnly, "Other", {}, false).entries,
            (std::vector<Entry>{{"COLD", "COLD"}}));

  // Prompts and help.
  auto port = option("port");
  port.defaultString = "22";
  port.help = "SSH port number.\nUsually 22.\n\nSecond paragraph.";
  // The prompt is the option's default, 22, until the third argument gives another, which then
  // wins.
  EXPECT_EQ(OptionControl::make(port, {}, {}, true).prompt, "22");
  EXPECT_EQ(OptionControl::make(port, {}, "2222", true).prompt, "2222");
  // Help stops at the first blank line, and line breaks before it become spaces. With the last
  // argument false there is no help at all.
  EXPECT_EQ(OptionControl::make(port, {}, {}, true).help,
            std::optional<std::string>("SSH port number. Usually 22."));
  EXPECT_FALSE(OptionControl::make(port, {}, {}, false).help);
  // An empty custom hint is not the same as none: it replaces the option's help with an empty
  // text, and the result is still set.
  port.customHint = "";
  EXPECT_EQ(OptionControl::make(port, {}, {}, true).help, std::optional<std::string>(""));
}

TEST(OptionControlRules, SwitchesAndExampleLabels) {
  auto on = option("flag", {}, "bool");
  on.defaultString = "true";
  struct Case {
    std::string value;
    bool isOn;
  };
  // An unset value takes the option's default, here on. Anything else is compared exactly with
  // "true", so "True" and "1" read as off.
  for (const auto& c : std::vector<Case>{
           {"", true}, {"true", true}, {"false", false}, {"True", false}, {"1", false}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(OptionControl::isOn(on, c.value), c.isOn);
  }
  // With neither a value nor a default the switch is off.
  EXPECT_FALSE(OptionControl::isOn(option("flag", {}, "bool"), ""));

  // The label takes the first line of the description and adds the value after a dash. The value
  // isn't added when it is empty or equal to that line, so "eu" doesn't become "eu — eu".
  EXPECT_EQ(exampleLabel("", ""), "Default");
  EXPECT_EQ(exampleLabel("", "Leave empty\nfor the default"), "Leave empty");
  EXPECT_EQ(exampleLabel("eu", ""), "eu");
  EXPECT_EQ(exampleLabel("eu", "eu\nEurope"), "eu");
  EXPECT_EQ(exampleLabel("eu", "Europe\nFrankfurt"), "Europe — eu");
}

TEST(OptionControlRules, LocationMenu) {
  auto region = option("region", {example("us-east-1", "US East (N. Virginia)"),
                                  example("eu-central-1", "EU (Frankfurt)")});
  auto examples = region.examples;
  // Holds pointers to the option and the examples, so both must outlive it.
  LocationChoice choice{&region, &examples, "Automatic"};
  // Remembers that "Other…" was chosen. The value can't tell that by itself: an empty text means
  // the automatic entry when this is false and an open, still empty field when it is true.
  bool custom = false;
  EXPECT_FALSE(choice.isFreeEntry(false, ""));
  EXPECT_EQ(choice.title(false, "", true), "Automatic");
  EXPECT_FALSE(choice.caption(false, ""));
  EXPECT_EQ(choice.caption(false, "eu-central-1"),
            std::optional<std::string>("Region: eu-central-1"));
  auto entries = choice.entries(true);
  ASSERT_EQ(entries.size(), 2u);
  // The button shows the same text as the menu entry of the chosen value, so the two can't drift
  // apart.
  EXPECT_EQ(choice.title(false, "eu-central-1", true), entries[1].text);
  EXPECT_NE(entries[1].text.find("Frankfurt"), std::string::npos);

  // Without colour emoji the flag gives way to the country's letters, never to boxes.
  auto plain = choice.entries(false);
  // Two letters and two spaces make the four bytes compared here. Counting bytes works because the
  // start of the text is plain ASCII.
  EXPECT_EQ(plain[1].text.substr(0, 4), "DE  ");
  EXPECT_EQ(flagText("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", false), "DE");
  // A symbol that isn't a country's flag has no letters to fall back on, so nothing is left of it.
  EXPECT_EQ(flagText("\xF0\x9F\x8C\x90", false), "");  // a globe
  EXPECT_EQ(flagText("\xF0\x9F\x8C\x90", true), "\xF0\x9F\x8C\x90");

  // A value that is not listed opens in free entry; "Other…" clears a listed value and keeps
  // a typed one.
  EXPECT_TRUE(choice.isFreeEntry(false, "my-region"));
  EXPECT_EQ(choice.title(false, "my-region", true), "Other…");
  EXPECT_FALSE(choice.caption(false, "my-region"));
  std::string value = "us-east-1";
  // Changes both arguments: custom becomes true, and "us-east-1" is cleared because it is in the
  // list.
  choice.chooseOther(custom, value);
  EXPECT_TRUE(custom);
  EXPECT_EQ(value, "");
  EXPECT_TRUE(choice.isFreeEntry(custom, value));  // stays open while empty
  custom = false;
  // Not in the list, so the user typed it, and choosing "Other…" again must not throw it away.
  value = "typed";
  choice.chooseOther(custom, value);
  EXPECT_EQ(value, "typed");

  // Shares the region's examples, so the differences in caption and prompt come from the option
  // itself.
  auto endpoint = option("endpoint", examples);
  LocationChoice endpoints{&endpoint, &examples, "Choose…"};
  EXPECT_EQ(endpoints.caption(false, "us-east-1"),
            std::optional<std::string>("Endpoint: us-east-1"));
  // rfind with position 0 tests for a prefix. An endpoint's prompt starts with an example, while
  // the region's refers to the provider.
  EXPECT_EQ(endpoints.freeEntryPrompt().rfind("e.g. ", 0), 0u);
  EXPECT_EQ(choice.freeEntryPrompt(), "Enter it as your provider shows it");
}

// --- Guide panel

// Every step that names a field names one the preset's form shows, for every preset of the
// engine's catalogue: a step for a missing field (IDrive e2 has no endpoint) never completes.
TEST(GuideRules, StepsNameOnlyFieldsTheFormShows) {
  for (const auto& preset : capturedPresets()) {
    SCOPED_TRACE(preset.id);
    const auto& backend = capturedBackends().at(preset.backend);
    // The name and the folder belong to the form itself and not to the backend's options, so they
    // are added by hand.
    std::set<std::string> shown{"name", "rootPath"};
    // Collects the options of both settings, since a step may name a field that appears under the
    // advanced ones.
    for (bool advanced : {false, true})
      for (const auto& option : preset.formOptions(backend, advanced)) shown.insert(option.name);
    // Given the backend, the guide leaves out steps whose field the form lacks. The loop after
    // this one starts from the guide made without a backend and checks the other direction, that
    // no step was dropped whose field is shown.
    auto guide = SetupGuide::guide(preset, backend);
    for (const auto& step : guide.steps)
      if (step.field) EXPECT_TRUE(shown.contains(*step.field)) << *step.field;
    // What the form does show keeps its step.
    for (const auto& step : SetupGuide::guide(preset).steps)
      if (step.field && shown.contains(*step.field))
        EXPECT_TRUE(std::any_of(guide.steps.begin(), guide.steps.end(),
                                [&](const GuideStep& kept) { return kept.field == step.field; }));
  }
  // The loop above would also pass if this form came to show an endpoint. This check pins the
  // known case, where no step may name it.
  auto idrive = presetNamed("s3-IDrive");
  auto steps = SetupGuide::guide(idrive, capturedBackends().at("s3")).steps;
  EXPECT_TRUE(std::none_of(steps.begin(), steps.end(), [](const GuideStep& step) {
    return step.field == std::optional<std::string>("endpoint");
  }));
}

TEST(GuideRules, StepStates) {
  using S = StepState;
  // Fields and plain instructions alternate. Instructions can't be checked off by themselves: they
  // count as done once a later field is filled, so the final "Done." never does and can at most
  // become current.
  std::vector<GuideStep> steps{GuideStep("Open the site."), GuideStep("Key.", "a"),
                               GuideStep("Look around."), GuideStep("Secret.", "b"),
                               GuideStep("Done.")};
  struct Case {
    std::string name;
    std::map<std::string, std::string> values;
    std::vector<S> states;
  };
  // The first step that isn't done is current, and the rest are upcoming. With just "b" filled,
  // steps 1, 3 and 4 are done, step 2 is current because "a" is empty, and step 5 waits.
  for (const auto& c : std::vector<Case>{
           {"nothing filled", {}, {S::current, S::upcoming, S::upcoming, S::upcoming, S::upcoming}},
           {"blanks count as empty",
            {{"a", " \t"}},
            {S::current, S::upcoming, S::upcoming, S::upcoming, S::upcoming}},
           {"first field",
            {{"a", "key"}},
            {S::done, S::done, S::current, S::upcoming, S::upcoming}},
           {"a later field done first",
            {{"b", "secret"}},
            {S::done, S::current, S::done, S::done, S::upcoming}},
           {"every field",
            {{"a", "k"}, {"b", "s"}},
            {S::done, S::done, S::done, S::done, S::current}},
       }) {
    SCOPED_TRACE(c.name);
    // A field missing from the map reads as empty, the same as one the user hasn't filled in yet.
    auto states = GuideProgress::states(steps, [&](const std::string& field) {
      auto found = c.values.find(field);
      return found != c.values.end() ? found->second : std::string();
    });
    EXPECT_EQ(states, c.states);
  }
  // Only fields: all filled leaves none current.
  std::vector<GuideStep> fields{GuideStep("A", "a"), GuideStep("B", "b")};
  EXPECT_EQ(GuideProgress::states(fields, [](const std::string&) { return "x"; }),
            (std::vector<S>{S::done, S::done}));

  // The focused field's step shows current beside the computed current one.
  EXPECT_EQ(GuideProgress::shown(steps[3], S::upcoming, "b"), S::current);
  EXPECT_EQ(GuideProgress::shown(steps[3], S::upcoming, "a"), S::upcoming);
  // This step has no field and nothing has the focus. Two absent names must not count as a match,
  // or every plain instruction would show as current.
  EXPECT_EQ(GuideProgress::shown(steps[0], S::done, std::nullopt), S::done);
  // The spoken name adds the state for a finished step alone; a current one is read as just its
  // number.
  EXPECT_EQ(GuideProgress::badgeName(4, S::done), "Step 4, done");
  EXPECT_EQ(GuideProgress::badgeName(4, S::current), "Step 4");

  // Selecting a step without a field asks for nothing. For a step with one, the request stays
  // readable here because no field is there to answer it.
  FieldFocus focus;
  GuideProgress::select(focus, steps[0]);
  EXPECT_FALSE(focus.request());
  GuideProgress::select(focus, steps[1]);
  EXPECT_EQ(focus.request(), std::optional<std::string>("a"));

  // A link whose address can't be parsed gives no URL, so the caller has nothing to open.
  GuideStep bad("Broken.", std::nullopt, GuideStep::Link{"Open", "not a url"});
  GuideStep good("Fine.", std::nullopt, GuideStep::Link{"Open", "https://example.com/keys"});
  EXPECT_FALSE(GuideProgress::linkURL(bad));
  EXPECT_TRUE(GuideProgress::linkURL(good));
}

}  // namespace
}  // namespace tarnwick
