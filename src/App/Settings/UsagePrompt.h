#pragma once

#include <memory>
#include <string>

class QWidget;

namespace tarnwick {

namespace platform {
class UserDefaults;
}

// The one-time question whether usage statistics may be shared, over the main window. It
// comes up while the window asks for it, a usage service is configured and the question has
// not been answered ("askedToShareUsage"); turning "shareUsage" on in the settings is no
// answer.
class UsagePrompt {
 public:
  // `configured` is usageServiceConfigured() unless a test says otherwise; `defaults` the
  // standard defaults by default.
  explicit UsagePrompt(bool enabled, std::shared_ptr<platform::UserDefaults> defaults = {});
  UsagePrompt(bool enabled, bool configured, std::shared_ptr<platform::UserDefaults> defaults);

  bool presented() const;

  std::string title() const;
  std::string message() const;
  std::string allowTitle() const;
  std::string denyTitle() const;

  // Records the answer ("shareUsage", then "askedToShareUsage") and applies the consent.
  void answer(bool allow);

  // Puts the question over `window` as a window-modal alert when it is to be presented.
  // Returns whether it did.
  bool presentOver(QWidget* window);

 private:
  bool enabled_;
  bool configured_;
  std::shared_ptr<platform::UserDefaults> defaults_;
};

}  // namespace tarnwick
