#pragma once

#include <memory>
#include <optional>
#include <string>

#include "App/Updates/SoftwareUpdater.h"
#include "App/Widgets/Observers.h"

namespace tarnwick {

// The program's one link to the update layer: gives it the feed address, takes the quiet
// announcements of scheduled checks, and publishes whether a check can start now and which
// release a check the user did not start has found (the popover's banner).
class Updater : public SoftwareUpdaterDelegate, public UpdateUserDriverDelegate {
 public:
  // Creates the layer and starts it at once.
  explicit Updater(std::shared_ptr<UpdateUserDriver> userDriver,
                   SoftwareUpdater::Configuration configuration = defaultConfiguration());
  ~Updater() override;

  static SoftwareUpdater::Configuration defaultConfiguration();

  bool canCheck() const { return canCheck_; }
  const std::optional<std::string>& available() const { return available_; }
  SoftwareUpdater& controller() { return *controller_; }

  // Called after canCheck or available changed.
  Observers::Token subscribe(std::function<void()> listener) {
    return observers_.subscribe(std::move(listener));
  }
  void unsubscribe(Observers::Token token) { observers_.unsubscribe(token); }

  // SoftwareUpdaterDelegate
  std::string feedURL() override;
  // UpdateUserDriverDelegate
  bool allowsGentleReminders() override { return true; }
  void willShowUpdate(bool handleShowingUpdate, const UpdateItem& item,
                      const UpdateState& state) override;
  void didGetUserAttention(const UpdateItem& item) override;
  void sessionWillFinish() override;

 private:
  void setAvailable(std::optional<std::string> value);

  bool canCheck_ = false;
  std::optional<std::string> available_;
  Observers observers_;
  std::unique_ptr<SoftwareUpdater> controller_;
};

}  // namespace tarnwick
