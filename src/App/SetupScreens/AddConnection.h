#pragma once

#include <functional>
#include <memory>

#include "App/Setup/ConnectionSetup.h"
#include "App/Setup/Preset.h"
#include "App/Widgets/Observers.h"

namespace tarnwick {

class AppModel;

// Forgets what was typed into the setup's secure fields and its answer, once its screen goes.
void forgetSecrets(ConnectionSetup& setup);

// The add-connection sheet without a toolkit: the service picker while no setup runs, the flow
// of the chosen service after it. Main queue only.
class AddConnection {
 public:
  struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
  };

  AddConnection(std::shared_ptr<AppModel> model, std::function<void()> dismiss);

  const std::shared_ptr<ConnectionSetup>& setup() const { return setup_; }
  // The sheet's content size: 860 × 660 for the picker, 940 × 660 for a flow.
  Size size() const;

  // Starts the flow of a preset whose backend the catalogue has; otherwise nothing happens.
  void choose(const Preset& preset);
  // Back to the picker: the flow is cancelled and dropped.
  void back();
  // Closes the sheet; a flow that has not finished is cancelled first.
  void close();

  Observers::Token subscribe(std::function<void()> listener) {
    return observers_.subscribe(std::move(listener));
  }
  void unsubscribe(Observers::Token token) { observers_.unsubscribe(token); }

 private:
  void drop();

  std::shared_ptr<AppModel> model_;
  std::function<void()> dismiss_;
  std::shared_ptr<ConnectionSetup> setup_;
  Observers observers_;
};

}  // namespace tarnwick
