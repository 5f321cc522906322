#pragma once

#include <QAbstractButton>
#include <QWidget>
#include <memory>

#include "App/Tray/MenuBarViewModel.h"
#include "App/Widgets/BuildingBlockWidgets.h"

class QLabel;
class QHBoxLayout;

namespace tarnwick {

// One drive of the popover: its state dot, service icon, name and up to two detail lines as
// one button (open the drive), a chevron that shows or hides the row's tiles, and the tiles.
class MenuConnectionRow : public QWidget {
 public:
  MenuConnectionRow(std::shared_ptr<MenuBarViewModel> viewModel, Connection connection,
                    QWidget* parent = nullptr);

  // Shows the connection and the model's values for it again.
  void update(const Connection& connection);

  const Connection& connection() const { return connection_; }
  const DriveRowContent& content() const { return content_; }
  bool isExpanded() const;
  QAbstractButton* mainButton() const { return main_; }
  QAbstractButton* chevron() const { return chevron_; }
  std::vector<ActionTile*> tiles() const;
  StatusDot* dot() const { return dot_; }
  ConnectionIcon* icon() const { return icon_; }
  QLabel* detailLabel() const { return detail_; }
  // Hidden when the row has no third line.
  QLabel* thirdLineLabel() const { return third_; }
  // Whether the top line shows its hover highlight now.
  bool showsHoverHighlight() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void rebuildTiles();

  std::shared_ptr<MenuBarViewModel> viewModel_;
  Connection connection_;
  DriveRowContent content_;
  std::optional<std::string> presetID_;
  bool tilesMounted_ = false;
  QWidget* top_ = nullptr;
  QAbstractButton* main_ = nullptr;
  QAbstractButton* chevron_ = nullptr;
  QHBoxLayout* mainLayout_ = nullptr;
  StatusDot* dot_ = nullptr;
  ConnectionIcon* icon_ = nullptr;
  QLabel* name_ = nullptr;
  QLabel* detail_ = nullptr;
  QLabel* third_ = nullptr;
  QWidget* tileLine_ = nullptr;
};

}  // namespace tarnwick
