#pragma once

#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "App/Import/ImportViewModel.h"

class QLabel;
class QListView;
class QPushButton;

namespace tarnwick {

class ActivitySpinner;
class AppModel;
class ImportSource;

// The sheet that imports the connections of another program: the permission text and
// "Choose…", or the list of what was found with a switch and a password field per
// connection, and the footer with Cancel (Done once something was imported) and Import.
// The list is a list view over the view model's candidates, so a file of a hundred thousand
// connections shows as fast as one of ten: rows are painted, and only the password being
// typed is a field of its own. Space switches the current row, typing enters its password.
class ImportView : public QWidget {
 public:
  // `dismiss` closes the sheet; the view then sets AppModel::importSource back to none when
  // the presenter has not done so already.
  ImportView(AppModel& model, std::shared_ptr<const ImportSource> source,
             std::function<void()> dismiss, QWidget* parent = nullptr);
  ~ImportView() override;

  // What Cancel (or Done) does: forgets the passwords and closes the sheet. An import run
  // under way goes on.
  void cancel();
  // "Choose…": asks for the file or folder and reads it when the answer comes; a cancelled
  // panel changes nothing.
  void choose();

  // Asks the user for a file or folder and returns at once; `done` later gets the chosen
  // path, or none when cancelled. By default the toolkit's file dialog over this sheet, a
  // child of `over` that goes with it: no event loop of its own runs while the sheet may be
  // replaced or closed.
  using Chosen = std::function<void(std::optional<std::filesystem::path>)>;
  using Chooser =
      std::function<void(const ImportViewModel::Panel& panel, QWidget* over, Chosen done)>;
  void setChooser(Chooser chooser) { chooser_ = std::move(chooser); }
  static void fileDialog(const ImportViewModel::Panel& panel, QWidget* over, Chosen done);

  ImportViewModel& viewModel() { return *viewModel_; }

  // The list of candidates, and where a row's switch and password field lie in it.
  QListView* list() const { return list_; }
  QRect switchArea(int row) const;
  QRect secretArea(int row) const;
  // Where a row's status lines are painted (under its summary), in the list's viewport; empty
  // when it shows none.
  QRect statusArea(int row) const;

 private:
  class Rows;
  class RowDelegate;

  void load(const std::filesystem::path& path);
  void refresh();
  // The list's height: its rows', within bounds and the room the screen leaves.
  void fitList();
  // Empties the password field being typed in, if any.
  void closeField();

  AppModel& model_;
  std::shared_ptr<const ImportSource> source_;
  std::function<void()> dismiss_;
  std::unique_ptr<ImportViewModel> viewModel_;
  Observers::Token token_ = 0;
  Chooser chooser_ = fileDialog;

  QWidget* permissionPage_ = nullptr;
  QPushButton* choose_ = nullptr;
  QWidget* emptyPage_ = nullptr;
  QPushButton* chooseAgain_ = nullptr;
  QLabel* refusal_ = nullptr;
  QWidget* listPage_ = nullptr;
  QLabel* note_ = nullptr;
  QListView* list_ = nullptr;
  Rows* rows_ = nullptr;
  RowDelegate* delegate_ = nullptr;
  ActivitySpinner* busy_ = nullptr;
  QPushButton* dismissButton_ = nullptr;
  QPushButton* import_ = nullptr;
  // The view model's reading the list shows: a newer one resets it.
  std::uint64_t shownReading_ = ~std::uint64_t(0);
  // A change made from a row (a switch, a typed password) leaves every row's height as it
  // was; any other one may change them, and the rows are laid out again.
  bool rowChange_ = false;
  bool layoutPending_ = false;
};

}  // namespace tarnwick
