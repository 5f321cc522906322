#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/MainWindow/MainWindowModel.h"
#include "App/Model/AppModel.h"
#include "App/Program/DriveHostLauncher.h"
#include "App/Tray/MenuBarViewModel.h"
#include "App/Updates/Updater.h"
#include "App/Widgets/Scenes.h"
#include "App/Widgets/WindowDialogScope.h"
#include "Shared/Connection.h"

class QSystemTrayIcon;
class QMenu;

namespace tarnwick {

class SingleInstance;

// The application: its tray icon with the popover, and its windows. Each window is a scene
// opened by its identifier; what a window shows comes from the screen that builds it,
// registered in `content()`. A window whose screen is not registered opens empty.
class TarnwickApp {
 public:
  // The screens, each building its view for a window of this application. The popover and
  // the transfers window are this folder's own and need no registration.
  struct Content {
    std::function<QWidget*(TarnwickApp&)> menuBar;
    // The other programs whose connections the popover offers to import.
    ImportSources importSources;
    std::function<QWidget*(TarnwickApp&)> mainWindow;
    std::function<QWidget*(TarnwickApp&, const Connection&)> fileBrowser;
    std::function<QWidget*(TarnwickApp&)> transfers;
    std::function<QWidget*(TarnwickApp&, const std::string& tab)> settings;
  };
  static Content& content();

  struct Options {
    // The update layer's windows; Qt message windows when null.
    std::shared_ptr<UpdateUserDriver> updateWindows;
    SoftwareUpdater::Configuration updaterConfiguration = Updater::defaultConfiguration();
    // Makes the one model; AppModel::create() when empty.
    std::function<std::shared_ptr<AppModel>()> makeModel;
    bool trayIcon = true;
    // Keeps a drive host running after the model's start-up while drives are registered.
    bool launchDriveHost = true;
    DriveHostKeeper::Options driveHost;
  };

  TarnwickApp();
  explicit TarnwickApp(Options options);
  ~TarnwickApp();
  TarnwickApp(const TarnwickApp&) = delete;
  TarnwickApp& operator=(const TarnwickApp&) = delete;

  // The running application, while one exists.
  static TarnwickApp* current();
  // The ways from a window's screen into the running application: opening another window,
  // bringing the application forward, the window menu. Each does nothing once it is gone.
  static WindowActions windowActions();

  // Shows what a launch shows: the tray icon, and the main window until onboarding is done.
  void launch();

  // Opens (or brings forward) the window of a scene; a browser window per connection id.
  // Returns the window.
  QWidget* openWindow(const std::string& id, const std::optional<std::string>& value = {});
  QWidget* openSettings();
  // The window of a scene when it is open.
  QWidget* window(const std::string& id, const std::optional<std::string>& value = {}) const;
  QWidget* settingsWindow() const { return settings_; }

  // Brings the application to the front (its most recent window).
  void activate();
  // A later launch handed over: the main window comes forward.
  void handOver();

  // The popover from the tray icon, a small window that closes when it loses focus.
  QWidget* popover() const { return popover_; }
  void showPopover();
  // The tray icon's click: opens the popover, or closes it when it is open.
  void togglePopover();
  // Closes the popover windows that are visible.
  static void closeMenuBarWindows();

  // The one model of the process, shared by every window; made on first use together with
  // the process's one Updater, which it holds.
  AppModel& model();
  std::shared_ptr<AppModel> modelPointer() {
    model();
    return model_;
  }
  Updater& updater() { return *model().updater; }
  QSystemTrayIcon* trayIcon() const { return tray_; }
  // What keeps the drive host running; none until the model's start-up has ended.
  const DriveHostKeeper* driveHostKeeper() const { return hostKeeper_.get(); }

  void quit();

  // The application's own entries for a window's menu: import, transfers, settings, updates,
  // help, about and quit, in groups (an entry without text parts two groups). On a desktop
  // without a tray this menu is the only way to them.
  std::vector<MenuRow> windowMenu();

 private:
  QWidget* makeWindow(const std::string& id, const std::optional<std::string>& value);
  QWidget* makePopover();
  void placePopover();
  // Browser windows follow the connection list: one for an id that arrives gets its content,
  // one whose connection was removed closes.
  void followConnections();
  // Quit Tarnwick (Ctrl+Q) in the window, so the application can be quit without a tray.
  void offerQuit(QWidget* window);

  Options options_;
  std::shared_ptr<AppModel> model_;
  std::shared_ptr<MenuBarViewModel> menuModel_;
  AppModel::SubscriptionToken modelToken_ = 0;
  AppModel::SubscriptionToken windowsToken_ = 0;
  std::unique_ptr<DriveHostKeeper> hostKeeper_;
  QSystemTrayIcon* tray_ = nullptr;
  std::unique_ptr<QMenu> trayMenu_;
  QPointer<QWidget> popover_;
  std::map<std::pair<std::string, std::string>, QPointer<QWidget>> windows_;
  QPointer<QWidget> settings_;
};

}  // namespace tarnwick
