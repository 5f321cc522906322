#include "App/MainWindow/ConnectionDetailModel.h"

#include <array>
#include <cmath>

#include "App/MainWindow/MainWindowTasks.h"
#include "App/Model/ModelSupport.h"
#include "App/Transfers/TransfersViewModel.h"
#include "FileProvider/Links.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/Text.h"
#include "Shared/DateText.h"
#include "Shared/Localization.h"
#include "Shared/RemoteFS.h"

namespace tarnwick {

namespace {

// Said for a service whose answer has no used figure; only its presence counts.
constexpr const char* noFigures = "The service reports no storage figures.";

}  // namespace

std::string formatAddedDate(platform::Date date) {
  return dateTimeText(date);
}

ConnectionDetailModel::ConnectionDetailModel(AppModel& model, Connection connection,
                                             WindowActions actions)
    : model_(model.shared_from_this()),
      connection_(std::move(connection)),
      actions_(std::move(actions)) {
  token_ = model_->subscribe([this](AppModel::Property property) {
    if (property == AppModel::Property::states || property == AppModel::Property::backends)
      observers_.notify();
  });
}

ConnectionDetailModel::~ConnectionDetailModel() {
  model_->unsubscribe(token_);
}

void ConnectionDetailModel::setConnection(Connection connection) {
  if (connection == connection_) return;
  connection_ = std::move(connection);
  observers_.notify();
}

DriveState ConnectionDetailModel::state() const {
  auto found = model_->states().find(connection_.id);
  return found != model_->states().end() ? found->second : DriveState::checking();
}

void ConnectionDetailModel::appear() {
  name_ = connection_.displayName;
  startStorageQuery();
  observers_.notify();
}

void ConnectionDetailModel::disappear() {
  storageTask_.reset();
}

void ConnectionDetailModel::startStorageQuery() {
  usage_.reset();
  usageError_.reset();
  RemoteFS storage{connection_.id, std::string(platform::trimmedOf(connection_.rootPath, "/")),
                   model_->daemonPointer()};
  storageTask_ = std::make_unique<ScreenTask>(
      [this, storage](std::stop_token stop, const ScreenTask::Deliver& deliver) {
        std::optional<Usage> usage;
        std::optional<std::string> error;
        try {
          auto [used, total] = storage.about(stop);
          if (used)
            usage = Usage{used, total};
          else
            error = noFigures;
        } catch (const std::exception& failure) {
          error = describeError(failure);
        }
        // Runs only while the pane stands: dropping the task drops the delivery.
        deliver([this, usage, error] {
          usage_ = usage;
          usageError_ = error;
          observers_.notify();
        });
      });
}

void ConnectionDetailModel::submitName() {
  auto model = model_;
  ScreenWork::detached(
      [model, connection = connection_, name = name_] { model->rename(connection, name); });
}

std::string ConnectionDetailModel::disconnectHelp() {
  return localized(
      "Takes the drive out of the file manager and stops checking the server. The connection "
      "and downloaded files are kept.");
}

void ConnectionDetailModel::disconnect() {
  auto model = model_;
  ScreenWork::detached([model, connection = connection_] { model->setMounted(connection, false); });
}

ConnectionDetailModel::PrimaryButton ConnectionDetailModel::primaryButton() const {
  if (!connection_.mounted)
    return {Primary::connect, localized("Connect"), "",
            localized("Puts the drive back in the file manager.")};
  switch (state().kind) {
    case DriveState::Case::signInNeeded:
      return {Primary::signInAgain, localized("Sign In Again"), "", ""};
    case DriveState::Case::disabled:
      return {Primary::browseFiles, localized("Browse Files"), "folder", ""};
    default: return {Primary::openInFinder, localized("Open in File Manager"), "folder", ""};
  }
}

void ConnectionDetailModel::performPrimary() {
  auto model = model_;
  switch (primaryButton().kind) {
    case Primary::connect:
      ScreenWork::detached(
          [model, connection = connection_] { model->setMounted(connection, true); });
      break;
    case Primary::signInAgain: model_->signInAgain(connection_); break;
    case Primary::browseFiles: actions_.openBrowser(connection_.id); break;
    case Primary::openInFinder:
      ScreenWork::detached([model, connection = connection_, actions = actions_] {
        if (model->revealInFinder(connection)) return;
        platform::MainQueue::shared().post(
            [actions, id = connection.id] { actions.openBrowser(id); });
      });
      break;
  }
}

std::optional<ConnectionDetailModel::Notice> ConnectionDetailModel::notice() const {
  auto current = state();
  switch (current.kind) {
    case DriveState::Case::disabled:
      return Notice{NoticeKind::turnedOff,
                    "exclamationmark.triangle.fill",
                    NamedColor::orange,
                    localized("Tarnwick's drives are off"),
                    localized("Turn them on under Tarnwick › Settings › Drives, then come back "
                              "here."),
                    localized("Show Me How")};
    case DriveState::Case::signInNeeded:
      return Notice{
          NoticeKind::signInNeeded,
          "person.crop.circle.badge.exclamationmark",
          NamedColor::orange,
          localized("Sign in to %@ again", connection_.displayName),
          localized(
              "Tarnwick can't reach these files until you sign in. Nothing has been removed."),
          localized("Sign In Again")};
    case DriveState::Case::problem:
      return Notice{
          NoticeKind::problem, "xmark.octagon.fill", NamedColor::red, current.message, "", ""};
    default: return std::nullopt;
  }
}

void ConnectionDetailModel::performNoticeButton() {
  auto shown = notice();
  if (!shown) return;
  if (shown->kind == NoticeKind::turnedOff) model_->setShowingAllowSheet(true);
  if (shown->kind == NoticeKind::signInNeeded) model_->signInAgain(connection_);
}

std::string ConnectionDetailModel::serviceText() const {
  auto found = preset();
  return found ? found->title : connection_.backend;
}

std::string ConnectionDetailModel::folderText() const {
  return connection_.rootPath.empty() ? localized("Everything") : connection_.rootPath;
}

ConnectionDetailModel::Storage ConnectionDetailModel::storage() const {
  Storage shown;
  if (!usage_ || !usage_->used) {
    if (usageError_) {
      shown.kind = Storage::Kind::notReported;
      shown.text = localized("Not reported by this service");
    }
    return shown;
  }
  auto used = *usage_->used;
  if (!usage_->total || *usage_->total < 1) {
    shown.kind = Storage::Kind::used;
    shown.text = localized("%@ used", fileSizeText(used));
    return shown;
  }
  shown.kind = Storage::Kind::usedOfTotal;
  shown.text = localized("%1$@ of %2$@", fileSizeText(used), fileSizeText(*usage_->total));
  shown.used = static_cast<double>(used);
  shown.total = static_cast<double>(*usage_->total);
  return shown;
}

bool ConnectionDetailModel::showsPublicAddresses() const {
  auto kind = Links::kind(connection_);
  return kind == Links::Kind::s3 || kind == Links::Kind::r2 || kind == Links::Kind::signed_;
}

std::string ConnectionDetailModel::refreshHelp() {
  return localized("Pick up files that were changed on another computer");
}

void ConnectionDetailModel::refreshFromServer() {
  auto model = model_;
  ScreenWork::detached([model, connection = connection_] { model->refreshDrive(connection); });
}

void ConnectionDetailModel::askToRemove() {
  confirmingRemove_ = true;
  observers_.notify();
}

void ConnectionDetailModel::confirmRemove() {
  if (!confirmingRemove_) return;
  confirmingRemove_ = false;
  auto model = model_;
  ScreenWork::detached([model, connection = connection_] { model->deleteConnection(connection); });
  observers_.notify();
}

void ConnectionDetailModel::cancelRemove() {
  if (!confirmingRemove_) return;
  confirmingRemove_ = false;
  observers_.notify();
}

std::string ConnectionDetailModel::removeTitle() const {
  return localized("Remove “%@”?", connection_.displayName);
}

std::string ConnectionDetailModel::removeMessage() {
  return localized(
      "It will disappear from the file manager. Files that haven't finished uploading will be "
      "lost; files on the server stay where they are.");
}

std::string ConnectionDetailModel::removeFooter() {
  return localized(
      "Removing a connection takes it out of the file manager and deletes its saved sign-in. "
      "Files on the server are not touched.");
}

}  // namespace tarnwick
