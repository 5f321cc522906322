#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "App/Setup/ConnectionSetup.h"
#include "App/Widgets/BuildingBlocks.h"
#include "Platform/Foundation/URL.h"

namespace tarnwick {

class AppModel;

// What the flow screen shows of a setup, worked out without a toolkit from the setup's phase
// and values and two of the model's: its header, its content and its footer buttons. The
// screen keeps no state of its own.
struct SetupFlow {
  // Everything the rules read, taken on the main queue.
  struct Facts {
    ConnectionSetup::Phase phase;
    bool isEditing = false;
    std::string presetTitle;
    std::string brand;
    bool usesSignIn = false;
    bool stepped = false;
    int pageCount = 0;
    int page = 0;
    std::optional<std::string> firstMissingLabel;  // English, as the option names it
    bool canContinue = false;
    // The engine holds the remote this flow created, so that it can be kept as it is.
    bool remoteHeld = false;
    std::optional<bool> finderAccessAllowed;
    std::optional<platform::URL> signInURL;

    static Facts of(const ConnectionSetup& setup, const AppModel& model);
    // The page shown: the flow's page, at most the last.
    int pageIndex() const;
    bool onLastPage() const { return pageIndex() >= pageCount - 1; }
  };

  // The centred status display of the working, failed, signing-in and finished phases.
  struct Status {
    enum class Action { none, openSignInPage, showInFileManager };
    std::optional<std::string> symbol;  // none: a progress indicator
    std::string title;
    std::optional<std::string> message;
    NamedColor tint = NamedColor::accent;
    Action action = Action::none;
    std::string actionTitle;
    bool operator==(const Status&) const = default;
  };

  struct Content {
    enum class Kind { detailsForm, steppedForm, question, status, allowDrives };
    Kind kind = Kind::detailsForm;
    Status status;  // Kind::status
    bool operator==(const Content&) const = default;
  };

  enum class Action {
    close,
    previousPage,
    nextPage,
    connect,
    submitAnswer,
    saveAnyway,
    fixField,
    tryAgain
  };
  enum class Shortcut { none, cancel, defaultButton };

  struct FooterItem {
    enum class Kind { button, hint, space };
    Kind kind = Kind::button;
    std::string title;  // localised; a hint's text
    Action action = Action::close;
    Shortcut shortcut = Shortcut::none;
    bool enabled = true;
    std::string help;
    bool operator==(const FooterItem&) const = default;
  };

  static bool showsBackButton(const Facts& facts);
  static Content content(const Facts& facts);
  static std::vector<FooterItem> footer(const Facts& facts);

  // Runs a footer button's action on the setup; `close` is the embedding sheet's.
  static void perform(Action action, ConnectionSetup& setup, const std::function<void()>& close);

  // The sign-in page may be opened again only when it is the engine's own page on this
  // computer: plain http on the loopback host.
  static bool isLocalSignInPage(const platform::URL& url);
};

}  // namespace tarnwick
