/*
 * Draws the named symbols and a sheet of the building blocks, to show that they appear at all. The
 * first test asks symbolPixmap for each name and looks for at least one painted pixel. The second
 * places icons, status dots, tiles and menu rows in one grid and saves a picture of it. Whether
 * that picture looks right is left to a person; the test only proves that the file was written.
 */
#include <gtest/gtest.h>

#include <QGridLayout>
#include <QLabel>

#include "App/Widgets/BuildingBlockWidgets.h"
#include "App/Widgets/Symbols.h"
#include "Support/QtTestSupport.h"
#include "Support/WindowSnapshot.h"

namespace tarnwick {
namespace {

// Every symbol the screens name is drawn by something: the desktop's theme or our own
// drawings.
TEST(Symbols, EveryNamedSymbolDraws) {
  testing::qtApplication();
  for (const char* symbol : {"externaldrive",
                             "externaldrive.badge.plus",
                             "externaldrive.badge.icloud",
                             "server.rack",
                             "cloud.fill",
                             "cloud.circle",
                             "globe.badge.chevron.backward",
                             "shippingbox.fill",
                             "shippingbox.circle",
                             "lock.rectangle.stack",
                             "person.crop.circle.badge.checkmark",
                             "square.stack",
                             "circle.hexagongrid",
                             "arrow.down.circle.fill",
                             "exclamationmark.triangle",
                             "exclamationmark.triangle.fill",
                             "checkmark.circle",
                             "arrow.triangle.2.circlepath",
                             "arrow.clockwise",
                             "folder",
                             "folder.badge.gearshape",
                             "checkmark.circle.fill",
                             "arrow.left",
                             "chevron.right",
                             "gearshape",
                             "externaldrive.badge.checkmark",
                             "arrow.up.circle",
                             "arrow.down.circle",
                             "arrow.up.arrow.down",
                             "xmark.circle.fill",
                             "macwindow",
                             "eject"}) {
    // Drawn in black on a transparent ground, so alpha alone tells whether anything was painted.
    auto pixmap = symbolPixmap(symbol, 24, Qt::black);
    // A null pixmap has no pixels to scan, so the test ends here and names the symbol.
    ASSERT_FALSE(pixmap.isNull()) << symbol;
    QImage image = pixmap.toImage();
    // A pixmap can exist and still be blank, so the pixels are searched too. Both loops stop at
    // the first one that is not fully transparent.
    bool inked = false;
    for (int y = 0; y < image.height() && !inked; ++y)
      for (int x = 0; x < image.width() && !inked; ++x) inked = qAlpha(image.pixel(x, y)) > 0;
    EXPECT_TRUE(inked) << symbol;
  }
}

// The building blocks side by side, for a person to look at.
TEST(Gallery, BuildingBlocks) {
  testing::qtApplication();
  QWidget gallery;
  // Widgets added to this grid become children of the gallery, which deletes them when it goes out
  // of scope. That is why they are made with new and never deleted here.
  auto* grid = new QGridLayout(&gallery);
  grid->setSpacing(10);
  // The id doubles as the backend, which is enough to give each icon its form.
  auto preset = [](std::string id, std::string symbol) {
    Preset made;
    made.id = id;
    made.backend = id;
    made.symbol = std::move(symbol);
    return made;
  };
  // The empty entry shows the generic icon beside those of real presets.
  std::vector<std::optional<Preset>> presets{std::nullopt, preset("sftp", "server.rack"),
                                             preset("drive", "cloud.fill"),
                                             preset("webdav", "globe.badge.chevron.backward")};
  // Counts the grid rows used so far; every later block is placed by it.
  int row = 0;
  for (double size : {26.0, 34.0, 52.0}) {
    int column = 0;
    for (const auto& each : presets) grid->addWidget(new ConnectionIcon(each, size), row, column++);
    ++row;
  }
  int column = 0;
  for (auto state : {DriveState::ready(), DriveState::checking(), DriveState::disabled(),
                     DriveState::signInNeeded(), DriveState::problem("x")}) {
    auto* cell = new QWidget;
    auto* line = new QHBoxLayout(cell);
    line->addWidget(new StatusDot(state));
    line->addWidget(new QLabel(QString::fromStdString(state.label())));
    // Three states to a row: with row at 3, the first three fill row 3 and the fourth, at column
    // 3, starts row 4.
    grid->addWidget(cell, row + column / 3, column % 3);
    ++column;
  }
  // Moves past the two rows taken by the five states. More than six states would need a third row
  // and run into the tiles.
  row += 2;
  auto* tiles = new QWidget;
  auto* tileRow = new QHBoxLayout(tiles);
  for (auto [symbol, title] : std::vector<std::pair<const char*, const char*>>{
           {"folder", "Open"},
           {"arrow.clockwise", "Refresh"},
           {"gearshape", "Manage"},
           {"externaldrive", "Disconnect Drive From This Computer"}}) {
    auto* tile = new ActionTile(symbol, title, title, {});
    // A narrow fixed width, so that the long last title has to be fitted while the short ones show
    // their usual size.
    tile->setFixedWidth(72);
    tileRow->addWidget(tile);
  }
  // Spans four columns, as many as the icon rows above use, one for each preset.
  grid->addWidget(tiles, row++, 0, 1, 4);
  auto* rows = new QWidget;
  auto* rowColumn = new QVBoxLayout(rows);
  auto* hovered = new MenuRowButtonStyle::HoverRow(QString("Manage Connections…"));
  auto* pressed = new MenuRowButtonStyle::HoverRow(QString("Transfers"));
  // Shows the pressed fill without a click, next to a row that is not pressed.
  pressed->setDown(true);
  rowColumn->addWidget(hovered);
  rowColumn->addWidget(pressed);
  grid->addWidget(rows, row++, 0, 1, 4);
  // The height is asked for only now, because the size hint counts just the widgets already in the
  // grid.
  gallery.resize(420, gallery.sizeHint().height());
  auto file = testing::saveSnapshot(gallery, "building-blocks");
  EXPECT_TRUE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace tarnwick
