#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

namespace tarnwick {

class MainWindowModel;

// What the detail area shows without a selected connection: a welcome with the button for the
// first connection while there is none, else the hint to pick one.
class EmptyStateView : public QWidget {
 public:
  explicit EmptyStateView(MainWindowModel& viewModel, QWidget* parent = nullptr);

  void refresh();
  QLabel* title() const { return title_; }
  QPushButton* firstConnectionButton() const { return button_; }

 private:
  MainWindowModel& viewModel_;
  QLabel* title_ = nullptr;
  QPushButton* button_ = nullptr;
};

}  // namespace tarnwick
