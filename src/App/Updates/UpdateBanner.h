#pragma once

#include <QWidget>
#include <functional>

#include "App/Updates/Updater.h"
#include "App/Widgets/BuildingBlockWidgets.h"

class QLabel;

namespace tarnwick {

// The popover's banner for a release found by a scheduled check: takes no room while nothing
// is announced; a click starts the user's own check, which brings the update window.
class UpdateBanner : public QWidget {
 public:
  // `beforeCheck` runs first on a click (the popover closes itself and the application comes
  // forward).
  UpdateBanner(Updater& updater, std::function<void()> beforeCheck, QWidget* parent = nullptr);
  ~UpdateBanner() override;

  MenuRowButtonStyle::HoverRow* button() const { return button_; }
  QString text() const;

 private:
  void refresh();

  Updater& updater_;
  MenuRowButtonStyle::HoverRow* button_ = nullptr;
  QLabel* label_ = nullptr;
  Observers::Token token_ = 0;
};

}  // namespace tarnwick
