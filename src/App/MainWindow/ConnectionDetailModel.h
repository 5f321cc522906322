#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "App/MainWindow/MainWindowModel.h"
#include "App/Widgets/BuildingBlocks.h"
#include "App/Widgets/Observers.h"

namespace tarnwick {

class ScreenTask;

// A moment with the abbreviated date and the short time of the user's locale.
std::string formatAddedDate(platform::Date date);

// The detail pane of one connection: its name, drive state and what can be done with it, its
// details with the storage use, and its removal. It keeps only screen state (the name being
// typed, the storage figures, an open removal question); everything else is the model's, and
// every change goes through a model operation. Main queue.
class ConnectionDetailModel {
 public:
  ConnectionDetailModel(AppModel& model, Connection connection, WindowActions actions);
  ~ConnectionDetailModel();
  ConnectionDetailModel(const ConnectionDetailModel&) = delete;
  ConnectionDetailModel& operator=(const ConnectionDetailModel&) = delete;

  Observers::Token subscribe(std::function<void()> listener) {
    return observers_.subscribe(std::move(listener));
  }
  void unsubscribe(Observers::Token token) { observers_.unsubscribe(token); }

  AppModel& model() const { return *model_; }
  const Connection& connection() const { return connection_; }
  // The same connection as the model holds it now (a new name, mounted or not).
  void setConnection(Connection connection);

  // The drive state; checking while the model holds none.
  DriveState state() const;
  std::optional<Preset> preset() const { return model_->preset(connection_); }

  // --- Lifecycle: each appearance takes the name afresh and reads the storage figures once.
  void appear();
  void disappear();

  // --- Header.
  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }
  // Return in the name field: the model trims and ignores an empty or unchanged name.
  void submitName();
  std::string statusText() const { return state().label(); }
  bool showsDisconnect() const { return connection_.mounted; }
  static std::string disconnectHelp();
  void disconnect();

  enum class Primary { connect, signInAgain, browseFiles, openInFinder };
  struct PrimaryButton {
    Primary kind;
    std::string title;
    std::string symbol;  // empty for none
    std::string help;    // empty for none
    bool operator==(const PrimaryButton&) const = default;
  };
  PrimaryButton primaryButton() const;
  void performPrimary();

  // --- The notice, for a drive that is switched off, needs a sign-in, or has a problem.
  enum class NoticeKind { turnedOff, signInNeeded, problem };
  struct Notice {
    NoticeKind kind;
    std::string symbol;
    NamedColor tint;
    std::string title;
    std::string text;    // empty for a problem
    std::string button;  // empty for none
    bool operator==(const Notice&) const = default;
  };
  std::optional<Notice> notice() const;
  void performNoticeButton();

  // --- Details.
  std::string serviceText() const;
  std::string folderText() const;
  std::string addedText() const { return formatAddedDate(connection_.createdAt); }

  struct Usage {
    std::optional<std::int64_t> used;
    std::optional<std::int64_t> total;
  };
  const std::optional<Usage>& usage() const { return usage_; }
  // Set when no figure can be shown; never shown itself.
  const std::optional<std::string>& usageError() const { return usageError_; }
  struct Storage {
    enum class Kind { loading, notReported, used, usedOfTotal };
    Kind kind = Kind::loading;
    std::string text;
    double used = 0;
    double total = 0;
  };
  Storage storage() const;

  // The bucket stores' links need the buckets' public addresses.
  bool showsPublicAddresses() const;

  // --- Actions.
  static std::string refreshHelp();
  void refreshFromServer();
  bool confirmingRemove() const { return confirmingRemove_; }
  void askToRemove();
  // The question's two answers; either closes it.
  void confirmRemove();
  void cancelRemove();
  std::string removeTitle() const;
  static std::string removeMessage();
  static std::string removeFooter();

 private:
  void startStorageQuery();

  std::shared_ptr<AppModel> model_;
  Connection connection_;
  WindowActions actions_;
  AppModel::SubscriptionToken token_ = 0;
  Observers observers_;

  std::string name_;
  std::optional<Usage> usage_;
  std::optional<std::string> usageError_;
  bool confirmingRemove_ = false;
  std::unique_ptr<ScreenTask> storageTask_;
};

}  // namespace tarnwick
