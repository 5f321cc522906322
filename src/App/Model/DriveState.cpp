#include "App/Model/DriveState.h"

#include "Shared/Localization.h"

namespace tarnwick {

std::string DriveState::label() const {
  switch (kind) {
    case Case::problem: return message;
    case Case::checking: return localized("Checking…");
    case Case::ready: return localized("In File Manager");
    case Case::disabled: return localized("Drives are off");
    case Case::unmounted: return localized("Disconnected");
    case Case::signInNeeded: return localized("Needs you to sign in again");
  }
  return message;
}

}  // namespace tarnwick
