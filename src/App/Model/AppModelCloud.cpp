// The model's side of the sync of connection definitions: the owner object the sync talks
// to, which refers to the model weakly.
#include "App/Model/AppModel.h"
#include "Platform/MainQueue.h"
#include "Platform/UserDefaults.h"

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

}  // namespace

std::shared_ptr<CloudSync> makeCloudSync(std::weak_ptr<AppModel> model,
                                         std::shared_ptr<platform::UserDefaults> defaults,
                                         std::shared_ptr<platform::Clock> clock) {
  return CloudSync::make(std::make_shared<ModelSyncOwner>(std::move(model)),
                         {CloudSync::folderDatabase(defaults), defaults, std::move(clock)});
}

}  // namespace tarnwick
