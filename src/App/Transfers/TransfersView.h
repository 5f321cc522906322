#pragma once

#include <QWidget>
#include <memory>

#include "App/Transfers/TransfersViewModel.h"

class QListView;
class QPushButton;
class QStackedWidget;
class QTimer;
class QToolButton;

namespace tarnwick {

class TransferListModel;

// The transfers window's content: the uploads and downloads of every program, newest first,
// each with its progress and status line, a cancel button while it runs, and "Remove" (its
// context menu, or the Delete key) once it is over or stalled; "Clear" hides every removable
// one. It reads the transfer files only while it is shown.
class TransfersView : public QWidget {
 public:
  explicit TransfersView(
      std::shared_ptr<TransfersViewModel> viewModel = TransfersViewModel::create(),
      QWidget* parent = nullptr);
  ~TransfersView() override;

  TransfersViewModel& viewModel() const { return *viewModel_; }
  QListView* list() const { return list_; }
  QPushButton* clearButton() const { return clear_; }
  // The empty state is up (no transfers).
  bool showsEmptyState() const;
  // Where a row's cancel button sits, in the list's viewport; empty for a row without one.
  QRect cancelButtonRect(int row) const;
  // The keyboard's way to the current row's cancel button: a real button over the drawn one,
  // after the list in Tab's order, shown while the current row runs.
  QToolButton* currentCancelButton() const { return cancelCurrent_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();
  void tintSymbols();
  void showContextMenu(const QPoint& position);
  void removeSelected();
  void placeCancelButton();

  std::shared_ptr<TransfersViewModel> viewModel_;
  Observers::Token token_ = 0;
  QStackedWidget* pages_ = nullptr;
  QListView* list_ = nullptr;
  QPushButton* clear_ = nullptr;
  TransferListModel* model_ = nullptr;
  QTimer* animation_ = nullptr;
  QToolButton* cancelCurrent_ = nullptr;
};

}  // namespace tarnwick
