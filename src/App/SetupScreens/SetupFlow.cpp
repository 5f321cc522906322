/*
 * Turns the state of a connection setup into what a screen shows, and a pressed footer button back
 * into a call on the setup. Facts::of copies the needed values once; the content and the footer
 * are then worked out from that copy and the localised texts, so a caller can compare two results
 * to see whether anything must be redrawn. Going the other way, perform reads the setup itself and
 * checks most conditions again, because the setup may have moved on since the button was drawn.
 */
#include "App/SetupScreens/SetupFlow.h"

#include <algorithm>
#include <cctype>

#include "App/Model/AppModel.h"
#include "App/Setup/SetupGuide.h"
#include "Shared/Localization.h"

namespace tarnwick {

using Kind = ConnectionSetup::Phase::Kind;

SetupFlow::Facts SetupFlow::Facts::of(const ConnectionSetup& setup, const AppModel& model) {
  Facts facts;
  facts.phase = setup.phase();
  facts.isEditing = setup.isEditing();
  facts.presetTitle = setup.preset().title;
  facts.brand = setup.preset().brand();
  facts.usesSignIn = setup.backend().usesSignIn();
  auto guide = SetupGuide::guide(setup.preset(), setup.backend());
  facts.stepped = guide.stepped;
  facts.pageCount = static_cast<int>(guide.pages().size());
  facts.page = setup.page();
  // The name heads every form: left blank, it is the first thing missing.
  const auto& name = setup.name();
  // An empty name counts as blank too, since all_of is true for an empty range. The unsigned char
  // parameter keeps isspace defined for UTF-8 bytes above 127.
  bool blankName = std::all_of(name.begin(), name.end(),
                               [](unsigned char c) { return std::isspace(c) != 0; });
  auto missing = setup.missingFields();
  // A blank name wins over every other missing field. The label stays in English here because the
  // footer localises it when it builds the hint.
  if (blankName)
    facts.firstMissingLabel = "Name";
  else if (!missing.empty())
    facts.firstMissingLabel = missing.front().label();
  facts.canContinue = setup.canContinue();
  facts.remoteHeld = setup.remoteCreated();
  facts.finderAccessAllowed = model.finderAccessAllowed();
  facts.signInURL = model.signInURL();
  return facts;
}

int SetupFlow::Facts::pageIndex() const {
  // A page past the end falls back to the last one: page 5 of 3 gives index 2. The early return
  // also keeps clamp from getting an upper bound of -1 when there are no pages.
  return pageCount <= 1 ? 0 : std::clamp(page, 0, pageCount - 1);
}

bool SetupFlow::showsBackButton(const Facts& facts) {
  return facts.phase.kind == Kind::form;
}

bool SetupFlow::isLocalSignInPage(const platform::URL& url) {
  auto host = url.host();
  return url.scheme() == "http" && (host == "127.0.0.1" || host == "localhost");
}

SetupFlow::Content SetupFlow::content(const Facts& facts) {
  Content content;
  auto& status = content.status;
  content.kind = Content::Kind::status;
  switch (facts.phase.kind) {
    case Kind::form:
      content.kind = facts.stepped ? Content::Kind::steppedForm : Content::Kind::detailsForm;
      break;
    case Kind::question: content.kind = Content::Kind::question; break;
    case Kind::working:
      // The symbol stays unset, which the status display shows as a progress indicator.
      status.title = facts.phase.text;
      status.tint = NamedColor::accent;
      break;
    case Kind::failed:
      status.symbol = "exclamationmark.triangle";
      status.title = localized("That didn't work");
      status.message = facts.phase.text;
      status.tint = NamedColor::orange;
      break;
    case Kind::signingIn:
      status.symbol = "person.badge.key";
      status.title = localized("Finish signing in in your browser");
      status.message = localized(
          "A sign-in page for %@ has opened in your browser. Approve access there and Tarnwick "
          "will continue automatically.",
          facts.presetTitle);
      status.tint = NamedColor::accent;
      // Without an address, or with one on another host, the text stands alone and no button is
      // offered.
      if (facts.signInURL && isLocalSignInPage(*facts.signInURL)) {
        status.action = Status::Action::openSignInPage;
        status.actionTitle = localized("Open the Sign-in Page Again");
      }
      break;
    case Kind::finished: {
      auto name = facts.phase.connection ? facts.phase.connection->displayName : std::string();
      status.symbol = "checkmark.circle";
      status.tint = NamedColor::green;
      if (facts.isEditing) {
        status.title = localized("%@ is back", name);
        status.message = localized("You're signed in again, and nothing was removed.");
      } else if (facts.finderAccessAllowed == false) {
        // Only a known "no" leads here: an optional without a value is not equal to false, so
        // unknown access gets the ready message below. The symbol and tint set above are cleared,
        // as they would otherwise count when two contents are compared.
        content.kind = Content::Kind::allowDrives;
        content.status = {};
      } else {
        status.title = localized("%@ is ready", name);
        status.message = localized(
            "You'll find it in the file manager's sidebar. Files download when you open them.");
        status.action = Status::Action::showInFileManager;
        status.actionTitle = localized("Show in File Manager");
      }
      break;
    }
  }
  return content;
}

namespace {

using Item = SetupFlow::FooterItem;

Item button(std::string title, SetupFlow::Action action,
            SetupFlow::Shortcut shortcut = SetupFlow::Shortcut::none, bool enabled = true,
            std::string help = {}) {
  return {Item::Kind::button, std::move(title), action, shortcut, enabled, std::move(help)};
}

Item hint(std::string text) {
  Item item;
  item.kind = Item::Kind::hint;
  item.title = std::move(text);
  return item;
}

Item space() {
  Item item;
  item.kind = Item::Kind::space;
  return item;
}

}  // namespace

// Lists the items from left to right; a space takes up the free width and so pushes what follows
// it to the right edge.
std::vector<SetupFlow::FooterItem> SetupFlow::footer(const Facts& facts) {
  const Item cancel = button(localized("Cancel"), Action::close, Shortcut::cancel);
  switch (facts.phase.kind) {
    case Kind::form: {
      // Pages before the last always let the user go on; a missing field is named only on the last
      // page. Cancel is offered on the first page alone: with three pages, index 1 gives Back and
      // Next, and index 2 gives Back, Cancel and the connect button.
      if (facts.stepped && !facts.onLastPage()) {
        return {space(),
                facts.pageIndex() == 0 ? cancel : button(localized("Back"), Action::previousPage),
                button(localized("Next"), Action::nextPage, Shortcut::defaultButton)};
      }
      std::vector<Item> items;
      if (facts.stepped && facts.pageIndex() >= 1)
        items.push_back(button(localized("Back"), Action::previousPage));
      if (facts.firstMissingLabel)
        items.push_back(hint(localized("%@ is required", localized(*facts.firstMissingLabel))));
      items.push_back(space());
      items.push_back(cancel);
      // The button stays in place but disabled until the setup can continue.
      items.push_back(button(
          facts.usesSignIn ? localized("Sign in with %@", facts.brand) : localized("Connect"),
          Action::connect, Shortcut::defaultButton, facts.canContinue));
      return items;
    }
    case Kind::working:
    case Kind::signingIn: return {space(), cancel};
    case Kind::question:
      return {space(), cancel,
              button(localized("Continue"), Action::submitAnswer, Shortcut::defaultButton)};
    case Kind::failed:
      // When editing, a failure can only be cancelled or tried again; saving anyway and editing
      // the details belong to a new connection.
      if (facts.isEditing)
        return {space(), cancel,
                button(localized("Try Again"), Action::tryAgain, Shortcut::defaultButton)};
    {
      // Kept as entered only when the engine holds the remote: a failure before it was made
      // (a value the engine would not take, the engine not answering) leaves nothing to keep.
      std::vector<Item> items;
      if (facts.remoteHeld)
        items.push_back(button(localized("Save Anyway"), Action::saveAnyway, Shortcut::none, true,
                               localized("Keep this connection even though Tarnwick couldn't "
                                         "reach it right now")));
      items.push_back(space());
      items.push_back(cancel);
      items.push_back(
          button(localized("Edit Details"), Action::fixField, Shortcut::defaultButton));
      return items;
    }
    case Kind::finished:
      return {space(), button(localized("Done"), Action::close, Shortcut::defaultButton)};
  }
  return {};
}

void SetupFlow::perform(Action action, ConnectionSetup& setup, const std::function<void()>& close) {
  auto guide = SetupGuide::guide(setup.preset(), setup.backend());
  Facts pages;
  // Only these two values are filled in, because pageIndex reads nothing else of the facts.
  pages.pageCount = static_cast<int>(guide.pages().size());
  pages.page = setup.page();
  switch (action) {
    case Action::close:
      if (close) close();
      break;
    // From the page shown, which a page beyond the last does not change.
    case Action::previousPage: setup.setPage(std::max(pages.pageIndex() - 1, 0)); break;
    // The footer offers this only before the last page, so the new index exists: from index 0 of
    // three pages it is 1.
    case Action::nextPage: setup.setPage(pages.pageIndex() + 1); break;
    case Action::connect:
      // Checked again at the time of the click, whatever the button looked like when it was drawn.
      if (setup.canContinue()) setup.connect();
      break;
    case Action::submitAnswer:
      // The question may have gone while the button was on its way.
      if (setup.phase().kind == Kind::question && setup.phase().question)
        setup.runSubmitAnswer(*setup.phase().question);
      break;
    case Action::saveAnyway:
      // The same three conditions under which the footer offers the button: failed, not editing,
      // and the remote held by the engine.
      if (setup.phase().kind == Kind::failed && !setup.isEditing() && setup.remoteCreated())
        setup.runSaveAnyway();
      break;
    case Action::fixField: setup.fixField(); break;
    case Action::tryAgain: setup.runBegin(); break;
  }
}

}  // namespace tarnwick
