#include "App/MainWindow/MainWindowModel.h"

#include "App/MainWindow/MainWindowTasks.h"
#include "App/Widgets/Scenes.h"
#include "Platform/Foundation/MainQueue.h"
#include "Shared/Localization.h"

namespace tarnwick {

void WindowActions::openBrowser(const std::string& connectionID) const {
  if (openWindow) openWindow(scene::browser, connectionID);
}

MainWindowModel::MainWindowModel(AppModel& model, WindowActions actions)
    : model_(model.shared_from_this()), actions_(std::move(actions)) {
  token_ = model_->subscribe([this](AppModel::Property property) {
    using P = AppModel::Property;
    switch (property) {
      case P::connections:
      case P::states:
      case P::backends:
      case P::selection:
      case P::showingAddSheet:
      case P::signInSetup:
      case P::showingAllowSheet:
      case P::importSource:
      case P::onboardingComplete: observers_.notify(); break;
      default: break;
    }
  });
}

MainWindowModel::~MainWindowModel() {
  model_->unsubscribe(token_);
}

std::vector<MainWindowModel::Row> MainWindowModel::rows() const {
  std::vector<Row> rows;
  const auto& presets = model_->presetsByID();
  for (const auto& connection : model_->connections()) {
    Row row;
    row.id = connection.id;
    row.name = connection.displayName;
    if (auto found = presets.find(connection.presetID); found != presets.end())
      row.preset = found->second;
    row.service = row.preset ? row.preset->title : connection.backend;
    auto state = model_->states().find(connection.id);
    row.state = state != model_->states().end() ? state->second : DriveState::checking();
    row.mounted = connection.mounted;
    rows.push_back(std::move(row));
  }
  return rows;
}

void MainWindowModel::select(std::optional<std::string> id) {
  if (id == model_->selection()) return;
  model_->setSelection(std::move(id));
}

std::optional<Connection> MainWindowModel::selectedConnection() const {
  const auto& id = model_->selection();
  if (!id) return std::nullopt;
  for (const auto& connection : model_->connections())
    if (connection.id == *id) return connection;
  return std::nullopt;
}

std::string MainWindowModel::emptyTitle() const {
  return model_->connections().empty() ? localized("Welcome to Tarnwick")
                                       : localized("Select a connection");
}

std::string MainWindowModel::emptyDescription() {
  return localized(
      "Connect servers and cloud storage and use them in the file manager like any other "
      "drive.\nFiles download when you open them and upload when you save.");
}

void MainWindowModel::addConnection() {
  model_->setShowingAddSheet(true);
}

std::vector<MainWindowModel::MenuItem> MainWindowModel::contextMenu(const Connection& connection) {
  if (connection.mounted)
    return {{MenuAction::disconnect, localized("Disconnect")},
            {MenuAction::openInFinder, localized("Open in File Manager")},
            {MenuAction::refresh, localized("Refresh")}};
  return {{MenuAction::connect, localized("Connect")},
          {MenuAction::browseFiles, localized("Browse Files")},
          {MenuAction::refresh, localized("Refresh")}};
}

void MainWindowModel::perform(MenuAction action, const Connection& connection) {
  auto model = model_;
  switch (action) {
    case MenuAction::connect:
    case MenuAction::disconnect:
      ScreenWork::detached([model, connection, mounted = action == MenuAction::connect] {
        model->setMounted(connection, mounted);
      });
      break;
    case MenuAction::openInFinder:
      ScreenWork::detached([model, connection, actions = actions_] {
        if (model->revealInFinder(connection)) return;
        // The drive can't be shown: its files still reach the screen, in the browser.
        platform::MainQueue::shared().post(
            [actions, id = connection.id] { actions.openBrowser(id); });
      });
      break;
    case MenuAction::browseFiles: actions_.openBrowser(connection.id); break;
    case MenuAction::refresh:
      ScreenWork::detached([model, connection] { model->refreshDrive(connection); });
      break;
  }
}

void MainWindowModel::appear() {
  model_->setMainWindowOpen(true);
  if (actions_.activate) actions_.activate();
  if (!model_->selection() && !model_->connections().empty())
    model_->setSelection(model_->connections().front().id);
  auto model = model_;
  appearanceRefresh_ =
      std::make_unique<ScreenTask>([model](std::stop_token stop, const ScreenTask::Deliver&) {
        if (!stop.stop_requested()) model->refreshStates();
      });
}

void MainWindowModel::disappear() {
  appearanceRefresh_.reset();
  model_->setMainWindowOpen(false);
}

void MainWindowModel::applicationBecameActive() {
  auto model = model_;
  ScreenWork::detached([model] { model->refreshStates(); });
}

std::vector<MainWindowModel::SheetRequest> MainWindowModel::wantedSheets() const {
  std::vector<SheetRequest> wanted;
  if (!showsOnboarding()) {
    if (auto source = model_->importSource()) wanted.push_back({SheetKind::import, source.get()});
    if (model_->showingAddSheet()) wanted.push_back({SheetKind::addConnection, nullptr});
    if (auto setup = model_->signInSetup()) wanted.push_back({SheetKind::signInAgain, setup.get()});
  }
  if (model_->showingAllowSheet()) wanted.push_back({SheetKind::allowFinder, nullptr});
  return wanted;
}

MainWindowModel::SheetRequest MainWindowModel::sheetToShow(const SheetRequest& presented) const {
  auto wanted = wantedSheets();
  for (const auto& sheet : wanted)
    if (sheet == presented) return presented;
  return wanted.empty() ? SheetRequest{} : wanted.front();
}

void MainWindowModel::sheetClosed(const SheetRequest& sheet) {
  switch (sheet.kind) {
    case SheetKind::none: break;
    case SheetKind::import:
      if (model_->importSource().get() == sheet.item) model_->setImportSource(nullptr);
      break;
    case SheetKind::addConnection:
      if (model_->showingAddSheet()) model_->setShowingAddSheet(false);
      break;
    case SheetKind::signInAgain:
      if (model_->signInSetup().get() == sheet.item) model_->setSignInSetup(nullptr);
      break;
    case SheetKind::allowFinder:
      if (model_->showingAllowSheet()) model_->setShowingAllowSheet(false);
      break;
  }
}

}  // namespace tarnwick
