#pragma once

#include <functional>
#include <memory>

#include "App/Setup/ConnectionSetup.h"

namespace tarnwick {

class AppModel;

// The application model as a setup flow sees it. Holds the model weakly: the model keeps
// the sign-in-again flow, which holds this. Once the model is gone, the blocking operations
// throw and the rest do nothing.
//
// `activate` brings the application to the front after a browser sign-in; the program sets
// it once its window system runs.
std::shared_ptr<SetupModel> makeSetupModel(const std::shared_ptr<AppModel>& model,
                                           std::function<void()> activate = {});

}  // namespace tarnwick
