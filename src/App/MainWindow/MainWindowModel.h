#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/Model/AppModel.h"
#include "App/Model/DriveState.h"
#include "App/Setup/Preset.h"
#include "App/Tray/MenuBarViewModel.h"
#include "App/Widgets/Observers.h"
#include "Shared/Connection.h"

namespace tarnwick {

class ScreenTask;

// What the main window's screens ask of the application beyond the model: opening another
// window by its scene and bringing the application forward. The views fill them in from the
// running application; tests record them.
struct WindowActions {
  std::function<void(const std::string& scene, const std::optional<std::string>& value)> openWindow;
  std::function<void()> activate;
  // The application's entries for the window's menu (none: no menu).
  std::function<std::vector<MenuRow>()> menu;

  // The file-browser window of a connection.
  void openBrowser(const std::string& connectionID) const;
};

// The main window: the onboarding until it is done, then the connections beside the detail
// pane of the selected one (or the empty state), and the sheets the window presents. All of
// it is the application model's state; this only derives and changes it. Main queue.
class MainWindowModel {
 public:
  MainWindowModel(AppModel& model, WindowActions actions);
  ~MainWindowModel();
  MainWindowModel(const MainWindowModel&) = delete;
  MainWindowModel& operator=(const MainWindowModel&) = delete;

  AppModel& model() const { return *model_; }
  const WindowActions& actions() const { return actions_; }
  // Told after every change of the model that the window shows.
  Observers::Token subscribe(std::function<void()> listener) {
    return observers_.subscribe(std::move(listener));
  }
  void unsubscribe(Observers::Token token) { observers_.unsubscribe(token); }

  bool showsOnboarding() const { return !model_->onboardingComplete(); }

  // --- The list, one row per connection in the stored order.
  struct Row {
    std::string id;
    std::string name;     // verbatim
    std::string service;  // the preset's title, else the engine backend
    std::optional<Preset> preset;
    DriveState state;  // checking when the model holds none
    bool mounted = true;
    bool operator==(const Row&) const = default;
  };
  std::vector<Row> rows() const;
  const std::optional<std::string>& selection() const { return model_->selection(); }
  void select(std::optional<std::string> id);
  // The connection the detail pane shows: the first with the selected id; nothing shows the
  // empty state.
  std::optional<Connection> selectedConnection() const;

  // --- The empty state.
  std::string emptyTitle() const;
  static std::string emptyDescription();
  bool emptyOffersFirstConnection() const { return model_->connections().empty(); }
  // The three "Add Connection" buttons.
  void addConnection();

  // --- A row's context menu.
  enum class MenuAction { connect, disconnect, openInFinder, browseFiles, refresh };
  struct MenuItem {
    MenuAction action;
    std::string title;
    bool operator==(const MenuItem&) const = default;
  };
  // As the row was built: the connection's `mounted` decides.
  static std::vector<MenuItem> contextMenu(const Connection& connection);
  // Model operations run on threads of their own; nothing waits for them.
  void perform(MenuAction action, const Connection& connection);

  // --- Lifecycle.
  // The window's content came on screen: taskbar, front, first connection selected when none
  // is, and the drive states worked out once.
  void appear();
  // The window closed: the appearance's refresh is dropped.
  void disappear();
  // The application became active while the window exists: the states again, to the end.
  void applicationBecameActive();

  // --- Sheets. At most one is up; one that is up stays while its binding holds.
  enum class SheetKind { none, import, addConnection, signInAgain, allowFinder };
  struct SheetRequest {
    SheetKind kind = SheetKind::none;
    // The item of an item sheet (the sign-in setup, the import source): another item is
    // another sheet.
    const void* item = nullptr;
    bool operator==(const SheetRequest&) const = default;
  };
  // What should be up, given what is. The three sheets of the usual content wait while the
  // onboarding shows; the allow step's sheet does not.
  SheetRequest sheetToShow(const SheetRequest& presented) const;
  // A sheet closed itself or was closed by the user: its binding goes back (the flag to false,
  // the item to none, unless the model holds another item by now).
  void sheetClosed(const SheetRequest& sheet);

 private:
  std::vector<SheetRequest> wantedSheets() const;

  std::shared_ptr<AppModel> model_;
  WindowActions actions_;
  AppModel::SubscriptionToken token_ = 0;
  Observers observers_;
  std::unique_ptr<ScreenTask> appearanceRefresh_;
};

}  // namespace tarnwick
