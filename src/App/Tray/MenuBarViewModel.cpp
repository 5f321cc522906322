#include "App/Tray/MenuBarViewModel.h"

#include <algorithm>
#include <thread>

#include "App/Widgets/Scenes.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/Text.h"
#include "Shared/Localization.h"
#include "Shared/SharedContainer.h"

namespace tarnwick {

using platform::MainQueue;

std::optional<StatusSummary> statusSummary(const std::vector<Connection>& connections,
                                           const std::map<std::string, DriveState>& states,
                                           std::optional<bool> finderAccessAllowed) {
  if (finderAccessAllowed == false || connections.empty()) return std::nullopt;
  int attention = 0;
  bool checking = false;
  for (const auto& connection : connections) {
    auto found = states.find(connection.id);
    auto state = found == states.end() ? DriveState::checking() : found->second;
    switch (state.kind) {
      case DriveState::Case::disabled:
      case DriveState::Case::problem: ++attention; break;
      case DriveState::Case::checking: checking = true; break;
      default: break;
    }
  }
  if (attention > 0) {
    // In the user's language like every other line of the popover, the one count its own
    // text so that no language reads "1 drives".
    return StatusSummary{"exclamationmark.triangle", StatusSummary::Color::orange,
                         attention == 1 ? localized("1 drive needs attention")
                                        : localized("%@ drives need attention", attention)};
  }
  if (checking)
    return StatusSummary{"arrow.triangle.2.circlepath", StatusSummary::Color::secondary,
                         localized("Checking drives…")};
  return StatusSummary{"checkmark.circle", StatusSummary::Color::green,
                       localized("All drives ready")};
}

std::vector<Connection> filteredConnections(
    const std::vector<Connection>& connections,
    const std::map<std::string, std::vector<std::string>>& serverDetails,
    const std::string& query) {
  if (query.empty()) return connections;
  std::vector<Connection> found;
  for (const auto& connection : connections) {
    bool matches = platform::localizedCaseInsensitiveContains(connection.displayName, query);
    if (!matches) {
      if (auto details = serverDetails.find(connection.id); details != serverDetails.end()) {
        matches = std::any_of(details->second.begin(), details->second.end(),
                              [&](const std::string& detail) {
                                return platform::localizedCaseInsensitiveContains(detail, query);
                              });
      }
    }
    if (matches) found.push_back(connection);
  }
  return found;
}

// MARK: - MenuBarViewModel

std::shared_ptr<MenuBarViewModel> MenuBarViewModel::create(Options options) {
  auto made = std::make_shared<MenuBarViewModel>(Key{}, std::move(options));
  std::weak_ptr<MenuBarViewModel> weak = made;
  made->modelToken_ = made->model_->subscribe([weak](AppModel::Property property) {
    using Property = AppModel::Property;
    switch (property) {
      case Property::connections:
      case Property::states:
      case Property::serverDetails:
      case Property::backends:
      case Property::finderAccessAllowed:
        if (auto self = weak.lock()) self->notify(Change::model);
        break;
      default: break;
    }
  });
  return made;
}

MenuBarViewModel::MenuBarViewModel(Key, Options options)
    : model_(std::move(options.model)),
      environment_(std::move(options.environment)),
      importSources_(std::move(options.importSources)) {}

MenuBarViewModel::~MenuBarViewModel() {
  model_->unsubscribe(modelToken_);
  disappear();
}

MenuBarViewModel::Token MenuBarViewModel::subscribe(std::function<void(Change)> listener) {
  auto token = nextToken_++;
  listeners_.emplace(token, std::move(listener));
  return token;
}

void MenuBarViewModel::unsubscribe(Token token) {
  listeners_.erase(token);
}

void MenuBarViewModel::notify(Change change) {
  auto listeners = listeners_;
  for (auto& [token, listener] : listeners)
    if (listeners_.contains(token)) listener(change);
}

void MenuBarViewModel::setQuery(std::string query) {
  if (query == query_) return;
  query_ = std::move(query);
  notify(Change::query);
}

void MenuBarViewModel::setExpanded(std::optional<std::string> id) {
  if (id == expanded_) return;
  expanded_ = std::move(id);
  notify(Change::expanded);
}

bool MenuBarViewModel::isExpanded(const Connection& connection) const {
  return expanded_ == connection.id;
}

void MenuBarViewModel::toggleOptions(const Connection& connection) {
  setExpanded(isExpanded(connection) ? std::nullopt : std::optional(connection.id));
}

std::optional<StatusSummary> MenuBarViewModel::statusSummary() const {
  return tarnwick::statusSummary(model_->connections(), model_->states(),
                                 model_->finderAccessAllowed());
}

bool MenuBarViewModel::showsFinderBanner() const {
  return model_->finderAccessAllowed() == false;
}

std::vector<Connection> MenuBarViewModel::filteredConnections() const {
  return tarnwick::filteredConnections(model_->connections(), model_->serverDetails(), query_);
}

DriveRowContent MenuBarViewModel::rowContent(const Connection& connection) const {
  std::optional<DriveState> state;
  if (auto found = model_->states().find(connection.id); found != model_->states().end())
    state = found->second;
  std::vector<std::string> details;
  if (auto found = model_->serverDetails().find(connection.id);
      found != model_->serverDetails().end())
    details = found->second;
  return driveRowContent(connection, state, details, model_->preset(connection));
}

std::vector<MenuRow> MenuBarViewModel::connectionMenu() {
  auto environment = environment_;
  auto model = model_;
  std::vector<MenuRow> rows;
  rows.push_back({localized("Add Connection…"), [environment, model] {
                    environment->openWindow(scene::main, std::nullopt);
                    environment->activate();
                    model->setShowingAddSheet(true);
                    environment->closeMenuBarWindows();
                  }});
  if (importSources_) {
    for (auto& entry : importSources_()) {
      rows.push_back(
          {localized("Import from %@…", entry.title), [environment, model, source = entry.source] {
             environment->openWindow(scene::main, std::nullopt);
             environment->activate();
             environment->closeMenuBarWindows();
             model->setImportSource(source);
           }});
    }
  }
  std::weak_ptr<MenuBarViewModel> weak = weak_from_this();
  rows.push_back({localized("Manage Connections…"), [weak] {
                    if (auto self = weak.lock()) self->manageConnections();
                  }});
  rows.push_back({localized("Transfers"), [environment] {
                    environment->closeMenuBarWindows();
                    environment->activate();
                    environment->openWindow(scene::transfers, std::nullopt);
                  }});
  return rows;
}

std::vector<MenuRow> MenuBarViewModel::applicationMenu() {
  auto environment = environment_;
  return {
      {localized("About Tarnwick"),
       [environment] {
         environment->closeMenuBarWindows();
         environment->activate();
         environment->showAboutPanel();
       }},
      {localized("Check for Updates…"),
       [environment] {
         environment->closeMenuBarWindows();
         environment->activate();
         environment->checkForUpdates();
       }},
      {localized("Help"),
       [environment] {
         // The browser comes forward, not this application.
         environment->closeMenuBarWindows();
         environment->openWebPage(websiteURL("/help"));
       }},
      {localized("Settings…"),
       [environment] {
         environment->closeMenuBarWindows();
         environment->activate();
         environment->openSettings();
       }},
      // The popover is not closed first: the application ends with it.
      {localized("Quit Tarnwick"), [environment] { environment->quit(); }},
  };
}

void MenuBarViewModel::appear() {
  disappear();
  appearance_.emplace();
  runInBackground(
      [](AppModel& model, std::stop_token stop) {
        model.refreshStates();
        if (stop.stop_requested()) return;
        model.loadServerDetails();
      },
      appearance_->get_token());
}

void MenuBarViewModel::disappear() {
  if (appearance_) appearance_->request_stop();
  appearance_.reset();
}

void MenuBarViewModel::beforeUpdateCheck() {
  environment_->closeMenuBarWindows();
  environment_->activate();
}

void MenuBarViewModel::manageConnections() {
  environment_->openWindow(scene::main, std::nullopt);
  environment_->activate();
  environment_->closeMenuBarWindows();
}

void MenuBarViewModel::finderBannerClicked() {
  // Before onboarding is done the main window shows onboarding, which leads to this step.
  model_->setShowingAllowSheet(model_->onboardingComplete());
  environment_->openWindow(scene::main, std::nullopt);
  environment_->activate();
  environment_->closeMenuBarWindows();
}

void MenuBarViewModel::manage(const Connection& connection) {
  model_->setSelection(connection.id);
  environment_->openWindow(scene::main, std::nullopt);
  environment_->activate();
  environment_->closeMenuBarWindows();
}

void MenuBarViewModel::openDrive(const Connection& connection) {
  environment_->closeMenuBarWindows();
  auto state = model_->states().find(connection.id);
  if (state != model_->states().end() && state->second.kind == DriveState::Case::signInNeeded) {
    manage(connection);
    model_->signInAgain(connection);
    return;
  }
  if (!connection.mounted) {
    environment_->activate();
    environment_->openWindow(scene::browser, connection.id);
    return;
  }
  auto environment = environment_;
  runInBackground([connection, environment](AppModel& model, std::stop_token stop) {
    if (model.revealInFinder(connection, stop)) return;
    // Not in the file manager after all: the drive's own window instead.
    MainQueue::shared().post([connection, environment] {
      environment->activate();
      environment->openWindow(scene::browser, connection.id);
    });
  });
}

void MenuBarViewModel::browse(const Connection& connection) {
  environment_->closeMenuBarWindows();
  environment_->activate();
  environment_->openWindow(scene::browser, connection.id);
}

void MenuBarViewModel::refresh(const Connection& connection) {
  runInBackground(
      [connection](AppModel& model, std::stop_token) { model.refreshDrive(connection); });
}

void MenuBarViewModel::setMounted(const Connection& connection, bool mounted) {
  runInBackground([connection, mounted](AppModel& model, std::stop_token) {
    model.setMounted(connection, mounted);
  });
}

void MenuBarViewModel::runTile(DriveTileAction action, const Connection& connection) {
  switch (action) {
    case DriveTileAction::open: openDrive(connection); break;
    case DriveTileAction::browse: browse(connection); break;
    case DriveTileAction::refresh: refresh(connection); break;
    case DriveTileAction::disconnect: setMounted(connection, false); break;
    case DriveTileAction::connect: setMounted(connection, true); break;
    case DriveTileAction::settings: manage(connection); break;
  }
}

void MenuBarViewModel::runInBackground(std::function<void(AppModel&, std::stop_token)> work,
                                       std::stop_token stop) {
  // Each click starts its own operation and nothing waits for it: the popover may close
  // (and the view model go) long before the engine answers. The thread keeps the model.
  running_->fetch_add(1);
  std::thread([model = model_, work = std::move(work), stop, running = running_] {
    struct Done {
      std::shared_ptr<std::atomic<int>> running;
      ~Done() { running->fetch_sub(1); }
    } done{running};
    try {
      work(*model, stop);
    } catch (const std::exception&) {
      // The model reports its failures as drive states.
    }
  }).detach();
}

// MARK: - Placement

PopoverPlacement popoverPlacement(const ScreenRect& trayIcon, int pointerX, int pointerY, int width,
                                  int height, const ScreenRect& area) {
  int x = trayIcon.isEmpty() ? pointerX : trayIcon.x;
  int below = trayIcon.isEmpty() ? pointerY : trayIcon.y + trayIcon.height;
  int above = (trayIcon.isEmpty() ? pointerY : trayIcon.y) - height;
  if (area.isEmpty()) return {x, below};
  int right = area.x + area.width;
  int bottom = area.y + area.height;
  // A tray on the right keeps the popover's right edge near the icon.
  x = std::clamp(x, area.x, std::max(area.x, right - width));
  int y = below;
  if (below + height > bottom) y = above >= area.y ? above : bottom - height;
  y = std::clamp(y, area.y, std::max(area.y, bottom - height));
  return {x, y};
}

}  // namespace tarnwick
