#pragma once

#include <QMenu>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "App/FileBrowser/FileBrowserModel.h"
#include "App/Widgets/Sheet.h"

class QLabel;
class QMenu;
class QProgressBar;
class QTableView;
class QToolButton;
class QAction;
class QDialog;

namespace tarnwick {

class FileBrowserTableModel;

// The desktop's alerts, panels and front window for the browser and the edited-files watcher:
// message boxes and file dialogs over `parent`'s window (or on their own without one).
// `activate` brings the application forward; without it the parent's window comes forward.
class QtFileBrowserDialogs : public FileBrowserDialogs {
 public:
  explicit QtFileBrowserDialogs(QWidget* parent = nullptr, std::function<void()> activate = {})
      : parent_(parent), activate_(std::move(activate)) {}
  int runAlert(const Alert& alert) override;
  void activateApplication() override;
  void closeAlert() override;
  std::optional<std::filesystem::path> chooseDownloadDestination(
      const std::filesystem::path& suggested) override;
  std::optional<std::vector<std::filesystem::path>> chooseUploads(
      bool folders, const std::string& prompt) override;

 private:
  QWidget* window() const;
  QPointer<QWidget> parent_;
  std::function<void()> activate_;
  QPointer<QDialog> runningAlert_;
};

// The window of one connection's files: a toolbar (Back, Refresh, Preview, Add), the table
// with its state placeholder, and a status line; files dropped on it are uploaded.
class FileBrowserView : public QWidget {
 public:
  static constexpr int minimumWidth = 560;
  static constexpr int minimumHeight = 320;

  // With the desktop's panels and alerts, the engine client `daemon` and the application's
  // edited-files watcher; `activateApplication` brings the running application forward.
  FileBrowserView(const Connection& connection, std::shared_ptr<RcloneDaemon> daemon,
                  std::function<void()> activateApplication, QWidget* parent = nullptr);
  // With the given options; the desktop's panels and alerts unless they name others.
  FileBrowserView(const Connection& connection, FileBrowserModel::Options options,
                  QWidget* parent = nullptr, std::function<void()> activateApplication = {});
  ~FileBrowserView() override;

  FileBrowserModel& model() const { return *model_; }
  QTableView* table() const { return table_; }
  QToolButton* backButton() const { return back_; }
  QToolButton* refreshButton() const { return refresh_; }
  QToolButton* previewButton() const { return preview_; }
  QToolButton* addButton() const { return add_; }
  QToolButton* cancelButton() const { return cancel_; }
  QWidget* overlay() const { return overlay_; }
  QWidget* dropHighlight() const { return highlight_; }
  QLabel* statusLabel() const { return status_; }
  Sheet* nameSheet() const { return nameSheet_; }
  Sheet* previewSheet() const { return previewSheet_; }
  // The window title the view sets: the title, and the connection's name inside a folder.
  QString windowTitleText() const;

  // The context menu of a row (none: below the rows); null when it has no items.
  std::unique_ptr<QMenu> contextMenu(const std::optional<std::string>& rowPath);
  // The menu on screen, while one is.
  QMenu* shownMenu() const { return shownMenu_; }

  QSize minimumSizeHint() const override;

 protected:
  void changeEvent(QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build();
  void update(FileBrowserModel::Property property);
  void updateTitle();
  void updateRows();
  void updateOverlay();
  void updateStatus();
  void updateControls();
  void updateSelection();
  void updateNaming();
  void updatePreview();
  void layOutOverlays();
  void deepenSelection();
  std::optional<RemoteEntry> entryAt(const QModelIndex& index) const;
  std::optional<RemoteEntry> selectedEntry() const;
  void showContextMenu(const std::optional<std::string>& rowPath, const QPoint& at);
  void showSelectionMenu();

  std::shared_ptr<FileBrowserModel> model_;
  Observers::Token token_ = 0;
  bool started_ = false;
  bool syncingSelection_ = false;

  QToolButton* back_ = nullptr;
  QToolButton* refresh_ = nullptr;
  QToolButton* preview_ = nullptr;
  QToolButton* add_ = nullptr;
  QTableView* table_ = nullptr;
  FileBrowserTableModel* rows_ = nullptr;
  QWidget* overlay_ = nullptr;
  QWidget* highlight_ = nullptr;
  QWidget* spinner_ = nullptr;
  QProgressBar* activity_ = nullptr;
  QLabel* status_ = nullptr;
  QToolButton* cancel_ = nullptr;
  QPointer<Sheet> nameSheet_;
  QPointer<Sheet> previewSheet_;
  QPointer<QMenu> shownMenu_;
};

}  // namespace tarnwick
