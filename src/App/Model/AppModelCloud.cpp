// The model's side of the sync of connection definitions: the owner object the sync talks
// to, which refers to the model weakly.
#include <mutex>

#include "App/Model/AppModel.h"
#include "Platform/Foundation/MainQueue.h"
#include "Platform/Foundation/UserDefaults.h"

namespace tarnwick {

namespace {

class ModelSyncOwner : public CloudSyncOwner {
 public:
  explicit ModelSyncOwner(std::weak_ptr<AppModel> model) : model_(std::move(model)) {}

  std::vector<Connection> connections() const override { return model()->connections(); }
  std::map<std::string, BackendInfo> backends() const override { return model()->backends(); }
  RcloneDaemon& daemon() override { return model()->daemon(); }
  void importFromCloud(const Connection& connection,
                       const std::map<std::string, std::string>& configuration) override {
    model()->importFromCloud(connection, configuration);
  }
  void deleteConnection(const Connection& connection) override {
    model()->deleteConnection(connection);
  }

 private:
  std::shared_ptr<AppModel> model() const {
    auto model = model_.lock();
    if (!model) throw Error("The application is closing.");
    return model;
  }

  std::weak_ptr<AppModel> model_;
};

// The store in the Sync folder the settings name now: a folder chosen in the settings while the
// application runs is used from the next pass on.
class ChosenFolderDatabase : public platform::CloudDatabase {
 public:
  explicit ChosenFolderDatabase(std::shared_ptr<platform::UserDefaults> defaults)
      : defaults_(std::move(defaults)) {}

  platform::CloudAccountStatus accountStatus() override { return current()->accountStatus(); }
  void saveZone(const std::string& zoneName) override { current()->saveZone(zoneName); }
  platform::CloudZoneChanges recordZoneChanges(const std::string& zoneName,
                                               const std::optional<std::string>& token) override {
    return current()->recordZoneChanges(zoneName, token);
  }
  platform::CloudModifyResults modifyRecords(const std::vector<platform::CloudRecord>& saving,
                                             const std::vector<platform::CloudRecordID>& deleting,
                                             SavePolicy policy, bool atomically) override {
    return current()->modifyRecords(saving, deleting, policy, atomically);
  }

 private:
  std::shared_ptr<platform::CloudDatabase> current() {
    auto folder = defaults_->string("syncFolder").value_or("");
    std::lock_guard lock(mutex_);
    if (!database_ || folder != folder_) {
      database_ = CloudSync::folderDatabase(defaults_);
      folder_ = folder;
    }
    return database_;
  }

  std::shared_ptr<platform::UserDefaults> defaults_;
  std::mutex mutex_;
  std::string folder_;
  std::shared_ptr<platform::CloudDatabase> database_;
};

}  // namespace

std::shared_ptr<CloudSync> makeCloudSync(std::weak_ptr<AppModel> model,
                                         std::shared_ptr<platform::UserDefaults> defaults,
                                         std::shared_ptr<platform::Clock> clock) {
  return CloudSync::make(
      std::make_shared<ModelSyncOwner>(std::move(model)),
      {std::make_shared<ChosenFolderDatabase>(defaults), defaults, std::move(clock)});
}

}  // namespace tarnwick
