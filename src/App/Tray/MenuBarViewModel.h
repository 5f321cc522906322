#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "App/Model/AppModel.h"
#include "App/Tray/DriveRow.h"
#include "App/Widgets/Observers.h"
#include "Platform/Foundation/URL.h"

namespace tarnwick {

// What the popover does beyond the model: other windows, the application and the desktop.
// Main queue.
class PopoverEnvironment {
 public:
  virtual ~PopoverEnvironment() = default;
  // Opens (or brings forward) a window by its scene id; a browser window per connection id.
  virtual void openWindow(const std::string& scene, const std::optional<std::string>& value) = 0;
  virtual void openSettings() = 0;
  // Brings the application to the front.
  virtual void activate() = 0;
  virtual void closeMenuBarWindows() = 0;
  virtual void showAboutPanel() = 0;
  // In the user's browser; the application stays where it is.
  virtual void openWebPage(const platform::URL& url) = 0;
  // The user's own check, which shows the update windows.
  virtual void checkForUpdates() = 0;
  virtual void quit() = 0;
};

// An import entry of the connection menu: the other program's title and the source the
// main window's import sheet reads.
struct ImportMenuEntry {
  std::string title;
  std::shared_ptr<const ImportSource> source;
};
// Asked each time the popover appears, so a program installed or removed meanwhile shows.
using ImportSources = std::function<std::vector<ImportMenuEntry>()>;

// The one-line summary of every drive at the top of the popover.
struct StatusSummary {
  enum class Color { orange, secondary, green };
  std::string symbol;
  Color color = Color::secondary;
  std::string text;
  bool operator==(const StatusSummary&) const = default;
};

// None while the drives are switched off (the banner says so instead) or there are none.
// Switched-off drives and problems need attention; a drive without a state is checking.
std::optional<StatusSummary> statusSummary(const std::vector<Connection>& connections,
                                           const std::map<std::string, DriveState>& states,
                                           std::optional<bool> finderAccessAllowed);

// The drives whose name or server details hold `query` as typed (not trimmed), ignoring
// letter case; all of them for an empty query. List order is kept.
std::vector<Connection> filteredConnections(
    const std::vector<Connection>& connections,
    const std::map<std::string, std::vector<std::string>>& serverDetails, const std::string& query);

// A line of the popover's two menus.
struct MenuRow {
  std::string text;
  std::function<void()> action;
};

// The tray popover without its toolkit: the summary, the drives' banner, the search and the
// drive rows with their actions, and the two menus. Main queue only. The model's blocking
// operations run on threads of their own that nobody waits for; what they change reaches the
// popover through the model.
class MenuBarViewModel : public std::enable_shared_from_this<MenuBarViewModel> {
 public:
  struct Options {
    std::shared_ptr<AppModel> model;
    std::shared_ptr<PopoverEnvironment> environment;
    ImportSources importSources;
  };

  // What changed, for the view: the model's values, the search text, or the expanded row.
  enum class Change { model, query, expanded };

  static std::shared_ptr<MenuBarViewModel> create(Options options);
  ~MenuBarViewModel();
  MenuBarViewModel(const MenuBarViewModel&) = delete;
  MenuBarViewModel& operator=(const MenuBarViewModel&) = delete;

  AppModel& model() const { return *model_; }

  // --- View state.
  const std::string& query() const { return query_; }
  void setQuery(std::string query);
  // The connection whose row shows its tiles; at most one.
  const std::optional<std::string>& expanded() const { return expanded_; }
  void setExpanded(std::optional<std::string> id);
  bool isExpanded(const Connection& connection) const;
  void toggleOptions(const Connection& connection);

  // --- Derived.
  std::optional<StatusSummary> statusSummary() const;
  // The switched-off drives' banner.
  bool showsFinderBanner() const;
  std::vector<Connection> filteredConnections() const;
  DriveRowContent rowContent(const Connection& connection) const;
  std::vector<MenuRow> connectionMenu();
  std::vector<MenuRow> applicationMenu();

  // --- Actions.
  // The popover appears: the drive states and server details are read again, one after the
  // other. Disappearing cancels what has not started yet.
  void appear();
  void disappear();
  // The update banner's click, before it starts the user's check.
  void beforeUpdateCheck();
  // The summary line and "Manage Connections…".
  void manageConnections();
  void finderBannerClicked();
  // Selects the connection in the main window and brings that window forward.
  void manage(const Connection& connection);
  // The row's click: sign in again when the drive needs it, else show it in the file manager,
  // or its browser window when it is not there.
  void openDrive(const Connection& connection);
  void browse(const Connection& connection);
  void refresh(const Connection& connection);
  void setMounted(const Connection& connection, bool mounted);
  void runTile(DriveTileAction action, const Connection& connection);

  // Operations started here that have not ended yet; for tests.
  int runningOperations() const { return running_->load(); }

  using Token = Observers::Token;
  Token subscribe(std::function<void(Change)> listener);
  void unsubscribe(Token token);

  struct Key {};
  MenuBarViewModel(Key, Options options);

 private:
  // Runs `work` on a thread of its own with the model; the view model may be gone when it
  // ends.
  void runInBackground(std::function<void(AppModel&, std::stop_token)> work,
                       std::stop_token stop = {});
  void notify(Change change);

  std::shared_ptr<AppModel> model_;
  std::shared_ptr<PopoverEnvironment> environment_;
  ImportSources importSources_;
  std::string query_;
  std::optional<std::string> expanded_;
  AppModel::SubscriptionToken modelToken_ = 0;
  std::map<Token, std::function<void(Change)>> listeners_;
  Token nextToken_ = 1;
  std::optional<std::stop_source> appearance_;
  std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
};

// Where the popover goes: just below (or, with no room, above) the tray icon when the
// desktop tells where it is, else below the pointer; always wholly inside `area`, the
// available part of the screen that holds the icon or pointer.
struct PopoverPlacement {
  int x = 0;
  int y = 0;
  bool operator==(const PopoverPlacement&) const = default;
};
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool isEmpty() const { return width <= 0 || height <= 0; }
};
PopoverPlacement popoverPlacement(const ScreenRect& trayIcon, int pointerX, int pointerY, int width,
                                  int height, const ScreenRect& area);

}  // namespace tarnwick
