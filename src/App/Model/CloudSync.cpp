#include "App/Model/CloudSync.h"

#include "App/Model/ModelSupport.h"
#include "Platform/UserDefaults.h"
#include "Shared/Localization.h"

namespace tarnwick {

CloudSync::CloudSync(std::weak_ptr<AppModel> model) : model_(std::move(model)) {}

bool CloudSync::enabled() const {
  return platform::UserDefaults::standard()->boolean("iCloudSync");
}

void CloudSync::start() {
  if (enabled()) syncNow();
}

void CloudSync::syncNow() {
  if (!enabled()) return;
  // No store to keep the definitions in exists in this build; say so rather than pretend.
  auto message = localized("Sync of connections isn't available in this version.");
  platform::MainQueue::shared().sync([&] { failure_ = message; });
  modelLog().notice("Sync skipped: no store for connection definitions");
}

}  // namespace tarnwick
