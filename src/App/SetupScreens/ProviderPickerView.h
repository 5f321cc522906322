#pragma once

#include <QWidget>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "App/Model/AppModel.h"
#include "App/SetupScreens/ProviderPicker.h"
#include "App/Widgets/ScreenStyle.h"

class QGridLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace tarnwick {

// One service of the grid: its icon, title and subtitle; a click chooses it.
class ProviderTile : public PanelButton {
 public:
  ProviderTile(Preset preset, std::function<void()> action, QWidget* parent = nullptr);
  const Preset& preset() const { return preset_; }

 private:
  Preset preset_;
};

// The service picker: a search field, the sections of the catalogue beside a grid of services,
// and Cancel. While the catalogue is not there, its loading or its failure with "Try Again".
class ProviderPickerView : public QWidget {
 public:
  ProviderPickerView(AppModel& model, std::function<void(const Preset&)> choose,
                     std::function<void()> close, QWidget* parent = nullptr);
  ~ProviderPickerView() override;

  ProviderPicker& picker() { return picker_; }
  QLineEdit* searchField() const { return search_; }
  // The sidebar's rows, in order, and the tiles shown, in order.
  std::vector<PanelButton*> sectionRows() const { return rows_; }
  std::vector<ProviderTile*> shownTiles() const { return shown_; }
  QAbstractButton* otherS3Button() const { return otherS3_; }
  QLabel* heading() const { return heading_; }
  QLabel* noMatch() const { return noMatch_; }
  QWidget* catalogueState() const;
  QPushButton* tryAgainButton() const { return tryAgain_; }
  QLabel* failureMessage() const { return failureMessage_; }
  QPushButton* cancelButton() const { return cancel_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();
  void refreshCatalogueState();
  void rebuildSidebar(const std::vector<Preset>& all);
  void refreshGrid(const std::vector<Preset>& all);

  std::shared_ptr<AppModel> model_;
  std::function<void(const Preset&)> choose_;
  std::function<void()> close_;
  ProviderPicker picker_;

  QLineEdit* search_;
  QStackedWidget* body_;
  QWidget* loading_;
  QWidget* failed_;
  QLabel* failureMessage_;
  QPushButton* tryAgain_;
  QVBoxLayout* sidebarRows_;
  std::vector<PanelButton*> rows_;
  std::vector<std::pair<ProviderPicker::Section, std::size_t>> rowSections_;
  QAbstractButton* otherS3_ = nullptr;
  QLabel* heading_;
  QLabel* popularHint_;
  QGridLayout* grid_;
  QLabel* noMatch_;
  std::map<std::string, ProviderTile*> tiles_;
  std::vector<ProviderTile*> shown_;
  std::vector<std::string> shownIDs_;
  QPushButton* cancel_;

  AppModel::SubscriptionToken modelToken_ = 0;
};

}  // namespace tarnwick
