/*
 * Runs the add-connection sheet: choose() starts a setup, back() or close() ends it, and listeners
 * hear when a setup comes or goes. Typed secrets are wiped before the sheet lets go.
 */
#include "App/SetupScreens/AddConnection.h"

#include "App/Model/AppModel.h"
#include "App/Model/AppModelSetup.h"

namespace tarnwick {

// Clears the secrets in a copy of the values, basic and advanced options alike, and writes it back
// once, only if something changed.
void forgetSecrets(ConnectionSetup& setup) {
  auto values = setup.values();
  bool changed = false;
  for (bool advanced : {false, true}) {
    for (const auto& option : setup.preset().formOptions(setup.backend(), advanced)) {
      auto found = values.find(option.name);
      if (!option.isSecret() || found == values.end() || found->second.empty()) continue;
      found->second.clear();
      changed = true;
    }
  }
  if (changed) setup.setValues(std::move(values));
  // An engine question may have asked for a password.
  if (!setup.answer().empty()) setup.setAnswer("");
}

AddConnection::AddConnection(std::shared_ptr<AppModel> model, std::function<void()> dismiss)
    : model_(std::move(model)), dismiss_(std::move(dismiss)) {}

AddConnection::Size AddConnection::size() const {
  return setup_ ? Size{940, 660} : Size{860, 660};
}

void AddConnection::choose(const Preset& preset) {
  auto backend = model_->backends().find(preset.backend);
  if (backend == model_->backends().end()) return;
  // Weak, so this callback alone does not keep the model alive.
  std::weak_ptr<AppModel> weak = model_;
  auto activate = [weak] {
    auto model = weak.lock();
    if (model && model->activateApplication) model->activateApplication();
  };
  setup_ =
      ConnectionSetup::create(preset, backend->second, makeSetupModel(model_, std::move(activate)));
  observers_.notify();
}

void AddConnection::drop() {
  if (!setup_) return;
  forgetSecrets(*setup_);
  setup_.reset();
  observers_.notify();
}

// Cancels first, because drop() releases the setup.
void AddConnection::back() {
  if (setup_) setup_->cancel();
  drop();
}

// Keeps setup_ and notifies nobody, unlike back(). The callback comes last, after the secrets are
// gone.
void AddConnection::close() {
  if (setup_ && setup_->phase().kind != ConnectionSetup::Phase::Kind::finished) setup_->cancel();
  if (setup_) forgetSecrets(*setup_);
  if (dismiss_) dismiss_();
}

}  // namespace tarnwick
