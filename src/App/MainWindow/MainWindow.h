#pragma once

#include <QPointer>
#include <QSize>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "App/MainWindow/MainWindowModel.h"
#include "App/Onboarding/OnboardingView.h"
#include "App/Widgets/Sheet.h"

class QAction;
class QListWidget;
class QMenu;
class QPushButton;
class QSplitter;
class QStackedWidget;
class QToolButton;

namespace tarnwick {

class ConnectionDetailView;
class ConnectionSetup;
class EmptyStateView;
class ImportSource;

// One sheet's content as its screen builds it: the widget, what Escape and the close button
// run (the screen's own Cancel), and a fixed size where the sheet has one.
struct SheetContent {
  QWidget* widget = nullptr;
  std::function<void()> cancel;
  QSize size;
};

// The screens of the sheets the main window presents. Each is given `close`, which the screen
// runs when it is done and which puts the sheet's binding back (the flag to false, the item
// to none); the window then takes the sheet down. A screen that is not there presents nothing.
struct MainWindowSheets {
  std::function<SheetContent(AppModel&, std::function<void()> close)> addConnection;
  std::function<SheetContent(AppModel&, std::shared_ptr<ConnectionSetup>,
                             std::function<void()> close)>
      signInAgain;
  std::function<SheetContent(AppModel&, std::shared_ptr<const ImportSource>,
                             std::function<void()> close)>
      importSource;
  std::function<SheetContent(AppModel&, std::function<void()> next)> allowFinder;

  // The program's own screens.
  static MainWindowSheets standard();
};

// The content of the "main" window: the onboarding until it is done, then the connections
// beside the detail pane or the empty state; it presents the sheets the model asks for.
class MainWindow : public QWidget {
 public:
  // `actions` open the other windows and bring the application forward (the program's come
  // from the running application).
  MainWindow(AppModel& model, WindowActions actions, MainWindowSheets sheets,
             QWidget* parent = nullptr);
  ~MainWindow() override;

  MainWindowModel& viewModel() { return viewModel_; }
  QSize minimumSizeHint() const override;

  // What is on screen, for tests.
  OnboardingView* onboarding() const { return onboarding_; }
  QListWidget* list() const { return list_; }
  QToolButton* toolbarAddButton() const { return toolbarAdd_; }
  QPushButton* sidebarAddButton() const { return sidebarAdd_; }
  QToolButton* menuButton() const { return menuButton_; }
  EmptyStateView* emptyState() const { return emptyState_; }
  // The detail pane while one shows.
  ConnectionDetailView* detail() const;
  Sheet* sheet() const { return sheet_; }
  MainWindowModel::SheetRequest presentedSheet() const { return presented_; }
  QWidget* sidebar() const { return sidebar_; }
  // The row's context menu as it would open.
  QMenu* contextMenu(int row);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void buildSplit();
  void refreshIcons();
  QWidget* makeRow(const MainWindowModel::Row& row);
  void scheduleRefresh();
  void refresh();
  void fillMenu(QMenu* menu);
  void refreshBranch();
  void refreshList();
  void refreshSelection();
  void refreshDetail();
  void refreshSheets();
  void sheetFinished(const MainWindowModel::SheetRequest& request, Sheet* sheet);

  MainWindowModel viewModel_;
  MainWindowSheets sheets_;
  Observers::Token token_ = 0;
  bool refreshPending_ = false;
  bool onScreen_ = false;

  QStackedWidget* branches_ = nullptr;
  QPointer<OnboardingView> onboarding_;
  QWidget* split_ = nullptr;
  QSplitter* splitter_ = nullptr;
  QWidget* sidebar_ = nullptr;
  QAction* toolbarAction_ = nullptr;
  QToolButton* toolbarAdd_ = nullptr;
  QToolButton* menuButton_ = nullptr;
  QListWidget* list_ = nullptr;
  QPushButton* sidebarAdd_ = nullptr;
  QStackedWidget* detailArea_ = nullptr;
  EmptyStateView* emptyState_ = nullptr;
  QPointer<ConnectionDetailView> detail_;
  std::string detailID_;
  std::vector<MainWindowModel::Row> shownRows_;
  bool listBuilt_ = false;

  QPointer<Sheet> sheet_;
  MainWindowModel::SheetRequest presented_;
  bool dismissing_ = false;
};

}  // namespace tarnwick
