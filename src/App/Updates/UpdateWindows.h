#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include "App/Updates/SoftwareUpdater.h"

namespace tarnwick {

// The update layer's own windows: one message window at a time, never modal to the
// application, so the tray and the other windows stay usable.
class UpdateWindows : public UpdateUserDriver {
 public:
  void showUpdateFound(const UpdateItem& item, std::function<void(UpdateChoice)> reply) override;
  void showUpToDate(const std::string& currentDisplayVersion) override;
  void showError(const std::string& message) override;

  // The window on screen now; for tests.
  QMessageBox* currentWindow() const { return window_; }

 private:
  QMessageBox* makeWindow(const QString& heading, const QString& detail);
  QPointer<QMessageBox> window_;
};

}  // namespace tarnwick
