#include "App/Updates/Updater.h"

#include "Platform/Foundation/Bundle.h"
#include "Shared/SharedContainer.h"

#ifndef TARNWICK_VERSION
#define TARNWICK_VERSION "0"
#endif

namespace tarnwick {

SoftwareUpdater::Configuration Updater::defaultConfiguration() {
  SoftwareUpdater::Configuration configuration;
  auto bundle = platform::Bundle::main();
  configuration.currentVersion = bundle->infoString("CFBundleVersion").value_or(TARNWICK_VERSION);
  configuration.currentDisplayVersion =
      bundle->infoString("CFBundleShortVersionString").value_or(configuration.currentVersion);
  return configuration;
}

Updater::Updater(std::shared_ptr<UpdateUserDriver> userDriver,
                 SoftwareUpdater::Configuration configuration) {
  controller_ = std::make_unique<SoftwareUpdater>(std::move(configuration), this,
                                                  std::move(userDriver), this);
  controller_->start();
  // The current value at once, then every change.
  canCheck_ = controller_->canCheckForUpdates();
  controller_->observeCanCheck([this](bool value) {
    canCheck_ = value;
    observers_.notify();
  });
}

Updater::~Updater() {
  controller_.reset();
}

std::string Updater::feedURL() {
  return updateFeedAddress(apiBaseURL().string());
}

void Updater::willShowUpdate(bool, const UpdateItem& item, const UpdateState& state) {
  if (!state.userInitiated) setAvailable(item.displayVersion);
}

void Updater::didGetUserAttention(const UpdateItem&) {
  setAvailable(std::nullopt);
}

void Updater::sessionWillFinish() {
  setAvailable(std::nullopt);
}

void Updater::setAvailable(std::optional<std::string> value) {
  if (available_ == value) return;
  available_ = std::move(value);
  observers_.notify();
}

}  // namespace tarnwick
