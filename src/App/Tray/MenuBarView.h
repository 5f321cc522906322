#pragma once

#include <QWidget>
#include <map>
#include <memory>

#include "App/Tray/MenuBarViewModel.h"
#include "App/Widgets/BuildingBlockWidgets.h"

class QLabel;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;
class QPropertyAnimation;

namespace tarnwick {

class MenuConnectionRow;
class UpdateBanner;

// The tray popover's content, 340 wide: the update banner, the drives' summary or the banner
// that says they are switched off, the search field and the drives (or the empty state),
// then the connection and application menus. Never taller than its screen: there it scrolls
// as a whole.
class MenuBarView : public QWidget {
 public:
  static constexpr int popoverWidth = 340;
  static constexpr int maximumListHeight = 360;
  // The least the drive list keeps on a screen too low for the whole popover (about a row, and
  // never less than its tallest row); on a screen lower still the whole popover scrolls.
  static constexpr int minimumListHeight = 60;

  explicit MenuBarView(std::shared_ptr<MenuBarViewModel> viewModel, QWidget* parent = nullptr);
  ~MenuBarView() override;

  MenuBarViewModel& viewModel() const { return *viewModel_; }
  UpdateBanner* updateBanner() const { return updateBanner_; }
  MenuRowButtonStyle::HoverRow* summaryButton() const { return summary_; }
  MenuRowButtonStyle::HoverRow* finderBanner() const { return finderBanner_; }
  QLabel* summaryText() const { return summaryText_; }
  QLineEdit* searchField() const { return search_; }
  QWidget* emptyState() const { return empty_; }
  QScrollArea* driveList() const { return list_; }
  // What scrolls when the screen is too low for the whole popover.
  QScrollArea* page() const { return page_; }
  // The rows shown, in order.
  std::vector<MenuConnectionRow*> rows() const;
  MenuConnectionRow* row(const std::string& id) const;
  // Every menu row, connection menu first.
  std::vector<MenuRowButtonStyle::HoverRow*> menuRows() const;
  MenuRowButtonStyle::HoverRow* menuRow(const QString& text) const;
  // Where the last expansion scrolled the list to.
  int scrollTarget() const { return scrollTarget_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void refresh();
  void refreshRows();
  void rebuildMenus();
  void updateListHeight();
  void scrollToExpanded();
  void chainTabOrder();

  std::shared_ptr<MenuBarViewModel> viewModel_;
  MenuBarViewModel::Token token_ = 0;
  QScrollArea* page_ = nullptr;
  QWidget* body_ = nullptr;
  UpdateBanner* updateBanner_ = nullptr;
  QWidget* summaryBlock_ = nullptr;
  MenuRowButtonStyle::HoverRow* summary_ = nullptr;
  QLabel* summarySymbol_ = nullptr;
  QLabel* summaryText_ = nullptr;
  QWidget* finderBlock_ = nullptr;
  MenuRowButtonStyle::HoverRow* finderBanner_ = nullptr;
  QWidget* empty_ = nullptr;
  QWidget* searchBlock_ = nullptr;
  QLineEdit* search_ = nullptr;
  QScrollArea* list_ = nullptr;
  QWidget* listContent_ = nullptr;
  QVBoxLayout* listLayout_ = nullptr;
  std::map<std::string, MenuConnectionRow*> rows_;
  std::vector<MenuConnectionRow*> order_;
  QWidget* connectionMenu_ = nullptr;
  QWidget* applicationMenu_ = nullptr;
  QPropertyAnimation* scrollAnimation_ = nullptr;
  int scrollTarget_ = 0;
};

}  // namespace tarnwick
