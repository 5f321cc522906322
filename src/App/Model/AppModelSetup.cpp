#include "App/Model/AppModelSetup.h"

#include "App/Model/AppModel.h"
#include "Platform/Foundation/Error.h"
#include "Shared/Localization.h"

namespace tarnwick {

namespace {

class AppModelSetup : public SetupModel {
 public:
  AppModelSetup(const std::shared_ptr<AppModel>& model, std::function<void()> activate)
      : model_(model), daemon_(model->daemonPointer()), activate_(std::move(activate)) {}

  std::shared_ptr<RcloneDaemon> daemon() override { return daemon_; }

  std::vector<Connection> connections() const override {
    auto model = model_.lock();
    return model ? model->connections() : std::vector<Connection>{};
  }

  std::optional<platform::URL> signInURL() const override {
    auto model = model_.lock();
    return model ? model->signInURL() : std::nullopt;
  }

  void clearSignInURL() override {
    if (auto model = model_.lock()) model->setSignInURL(std::nullopt);
  }

  void clearSignInExpired(const std::string& id) override {
    if (auto model = model_.lock()) model->signInExpired().erase(id);
  }

  void activateApplication() override {
    if (activate_) activate_();
  }

  void addConnection(const Connection& connection) override { live()->addConnection(connection); }

  void refreshStates() override {
    if (auto model = model_.lock()) model->refreshStates();
  }

  void refreshDrive(const Connection& connection) override {
    if (auto model = model_.lock()) model->refreshDrive(connection);
  }

 private:
  std::shared_ptr<AppModel> live() const {
    auto model = model_.lock();
    if (!model) throw Error(localized("Something went wrong inside Tarnwick. Please try again."));
    return model;
  }

  std::weak_ptr<AppModel> model_;
  std::shared_ptr<RcloneDaemon> daemon_;
  std::function<void()> activate_;
};

}  // namespace

std::shared_ptr<SetupModel> makeSetupModel(const std::shared_ptr<AppModel>& model,
                                           std::function<void()> activate) {
  return std::make_shared<AppModelSetup>(model, std::move(activate));
}

void AppModel::signInAgain(const Connection& connection) {
  auto found = preset(connection);
  if (!found) return;
  auto backend = backends_.find(connection.backend);
  if (backend == backends_.end()) return;

  // Only a flow that still works, waits for the browser or asks a question holds the
  // engine's sign-in listener; cancelling an ended one would clear a link another flow
  // may be showing.
  std::shared_ptr<ConnectionSetup> previous;
  if (signInSetup_) {
    auto kind = signInSetup_->phase().kind;
    if (kind == ConnectionSetup::Phase::Kind::working ||
        kind == ConnectionSetup::Phase::Kind::signingIn ||
        kind == ConnectionSetup::Phase::Kind::question) {
      previous = signInSetup_;
      previous->cancel();
    }
  }

  std::weak_ptr<AppModel> weak = weak_from_this();
  auto activate = [weak] {
    auto model = weak.lock();
    if (model && model->activateApplication) model->activateApplication();
  };
  auto flow = ConnectionSetup::editing(connection, *found, backend->second,
                                       makeSetupModel(shared_from_this(), std::move(activate)));
  setSignInSetup(flow);
  flow->run([previous](ConnectionSetup& setup, std::stop_token stop) {
    // The cancelled flow lets go of the engine's listener first.
    if (previous) previous->waitForSteps();
    if (stop.stop_requested()) throw platform::CancellationError();
    setup.begin(stop);
  });
}

}  // namespace tarnwick
