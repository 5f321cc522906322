/*
 * Checks the small widgets that the screens are built from, and the rules behind their looks.
 * Colours, fills and icon measures come from plain functions, which are tested with tables of
 * values before any widget exists. The widgets themselves need the Qt application, so
 * qtApplication is called before the first one is made. They are then resized, clicked or rendered
 * to see that they follow those rules. The last test covers the text helper that lets long names
 * wrap.
 */
#include <gtest/gtest.h>

#include <QImage>
#include <QLayout>
#include <QMouseEvent>
#include <QTest>

#include "App/Widgets/BuildingBlockWidgets.h"
#include "Support/QtTestSupport.h"

namespace tarnwick {
namespace {

// Fills in only the id, the backend and the symbol; the other fields keep their defaults.
Preset presetWith(std::string id, std::string backend, std::string symbol) {
  Preset preset;
  preset.id = std::move(id);
  preset.backend = std::move(backend);
  preset.symbol = std::move(symbol);
  return preset;
}

TEST(StatusDot, ColourFollowsTheDriveState) {
  struct Case {
    DriveState state;
    NamedColor color;
  };
  // A problem is red even with an empty message, so the colour follows the kind of state and not
  // its text.
  for (const auto& [state, expected] : std::vector<Case>{
           {DriveState::checking(), NamedColor::gray},
           {DriveState::unmounted(), NamedColor::gray},
           {DriveState::ready(), NamedColor::green},
           {DriveState::disabled(), NamedColor::orange},
           {DriveState::signInNeeded(), NamedColor::orange},
           {DriveState::problem("Not registered with Finder"), NamedColor::red},
           {DriveState::problem(""), NamedColor::red},
       }) {
    EXPECT_EQ(statusDotColor(state), expected) << state.label();
  }

  testing::qtApplication();
  StatusDot dot(DriveState::ready());
  EXPECT_EQ(dot.size(), QSize(7, 7));
  dot.setState(DriveState::problem("x"));
  // The named colour is resolved with the dot's own palette, so the comparison holds in light and
  // dark alike.
  EXPECT_EQ(dot.currentColor(), color(NamedColor::red, dot.palette()));
}

TEST(ConnectionIcon, FormAndMeasuresScaleWithSize) {
  // These two answer whether a logo resource exists, so both outcomes can be tested without any
  // picture files.
  auto nothing = [](const std::string&) { return false; };
  auto everything = [](const std::string&) { return true; };
  auto dropbox = presetWith("dropbox", "dropbox", "shippingbox.fill");  // has a logo asset name
  auto sftp = presetWith("sftp", "sftp", "server.rack");                // has none

  struct Case {
    double size, radius, padding, symbolSize;
  };
  // The measures are fixed shares of the size: a quarter for the radius, 0.2 for the padding and
  // 0.48 for the symbol. For 26 that gives 6.5, 5.2 and 12.48.
  for (auto [size, radius, padding, symbolSize] :
       std::vector<Case>{{26, 6.5, 5.2, 12.48}, {52, 13, 10.4, 24.96}, {34, 8.5, 6.8, 16.32}}) {
    auto logo = connectionIconLayout(dropbox, size, everything);
    EXPECT_EQ(logo.form, ConnectionIconLayout::Form::logo);
    EXPECT_EQ(logo.logoResource, "Logos/dropbox");
    EXPECT_DOUBLE_EQ(logo.cornerRadius, radius);
    EXPECT_DOUBLE_EQ(logo.logoPadding, padding);

    // This preset has no logo asset, so it gets its symbol even when every resource is said to
    // exist.
    auto symbol = connectionIconLayout(sftp, size, everything);
    EXPECT_EQ(symbol.form, ConnectionIconLayout::Form::symbol);
    EXPECT_EQ(symbol.symbol, "server.rack");
    EXPECT_DOUBLE_EQ(symbol.cornerRadius, radius);
    EXPECT_DOUBLE_EQ(symbol.symbolSize, symbolSize);
  }
  // No picture of ours for the asset: the preset's own symbol, not the generic one.
  EXPECT_EQ(connectionIconLayout(dropbox, 26, nothing).symbol, "shippingbox.fill");
  // Without a preset there is nothing to take a picture from, so the generic drive symbol is used.
  EXPECT_EQ(connectionIconLayout(std::nullopt, 26, everything).symbol, "externaldrive");
  // The program ships no third-party logos.
  EXPECT_EQ(logoResourcePath("Logos/dropbox"), std::nullopt);
}

TEST(ConnectionIcon, DrawsWithinItsSquare) {
  testing::qtApplication();
  for (double size : {26.0, 52.0}) {
    ConnectionIcon icon(std::nullopt, size);
    EXPECT_EQ(icon.size(), QSize(int(size), int(size)));
    QImage image(icon.size(), QImage::Format_ARGB32_Premultiplied);
    // Starts fully transparent, so any alpha found later was painted by the icon.
    image.fill(Qt::transparent);
    // DrawChildren alone leaves out the window background, which the default flags would paint and
    // which would fill the rounded corners.
    icon.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    EXPECT_EQ(image.size(), icon.size());
    // Rounded corners leave the corner pixel clear; the middle is the accent gradient.
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    // Taken halfway along the top edge and two pixels down, at (13, 2) for size 26: beyond the
    // corner curve and inside the painted edge.
    EXPECT_GT(qAlpha(image.pixel(int(size) / 2, 2)), 200);
  }
}

TEST(MenuRow, PressedWinsOverHover) {
  EXPECT_EQ(menuRowFill(false, false), (Fill{NamedColor::clear, 1}));
  EXPECT_EQ(menuRowFill(false, true), (Fill{NamedColor::primary, 0.08}));
  EXPECT_EQ(menuRowFill(true, true), (Fill{NamedColor::accent, 0.25}));
  EXPECT_EQ(menuRowFill(true, false), (Fill{NamedColor::accent, 0.25}));

  testing::qtApplication();
  MenuRowButtonStyle::HoverRow row(QString("Transfers"));
  row.resize(300, row.sizeHint().height());
  int clicks = 0;
  QObject::connect(&row, &QAbstractButton::clicked, [&] { ++clicks; });
  // The point lies within the row's width of 300, so the whole row has to take clicks and not just
  // its label.
  QTest::mouseClick(&row, Qt::LeftButton, {}, QPoint(280, 5));  // far from the text
  EXPECT_EQ(clicks, 1);
  // Sets the pressed look without a mouse event, so no further click is sent.
  row.setDown(true);
  // The hover state left by the click above is passed on as it is, because a pressed row has the
  // same fill either way.
  EXPECT_EQ(row.currentFill(), menuRowFill(true, row.hovering()));
  EXPECT_EQ(row.label()->contentsMargins(), QMargins());
  // The padding belongs to the row's layout. The label adds none of its own, or the text would be
  // indented twice.
  EXPECT_EQ(row.layout()->contentsMargins(), QMargins(8, 6, 8, 6));
}

TEST(ActionTile, TitleShrinksThenTruncatesAndClickRunsTheAction) {
  EXPECT_EQ(actionTileFill(false), (Fill{NamedColor::primary, 0.07}));
  EXPECT_EQ(actionTileFill(true), (Fill{NamedColor::primary, 0.14}));

  testing::qtApplication();
  int runs = 0;
  ActionTile tile("arrow.clockwise", "Refresh", "Refresh this drive", [&] { ++runs; });
  EXPECT_EQ(tile.toolTip(), "Refresh this drive");
  // Named by what it shows; the help describes it.
  EXPECT_EQ(tile.accessibleName(), "Refresh");
  EXPECT_EQ(tile.accessibleDescription(), "Refresh this drive");
  tile.resize(200, tile.sizeHint().height());
  // At 200 wide the short title fits, so this is the unshrunk size, compared with the long tile's
  // further down.
  double full = tile.titlePointSize();
  EXPECT_EQ(tile.shownTitle(), "Refresh");

  ActionTile longTile("link", "Copy Public Link To Clipboard", "", {});
  longTile.resize(200, 40);
  double natural = longTile.titlePointSize();
  // The width comes from the font's own metrics, so the test holds for whatever font is installed.
  // It is 0.765 of the text's width in the tile's font, narrow enough to force shrinking but not
  // cutting.
  longTile.resize(
      int(QFontMetricsF(longTile.font()).horizontalAdvance("Copy Public Link To Clipboard") * 0.85 *
          0.9),
      40);
  EXPECT_LT(longTile.titlePointSize(), natural);
  // The title never goes below 0.8 of its natural size; the tiny margin only absorbs
  // floating-point rounding.
  EXPECT_GE(longTile.titlePointSize(), natural * 0.8 - 1e-9);
  EXPECT_EQ(longTile.shownTitle(), "Copy Public Link To Clipboard");  // shrunk, not cut
  longTile.resize(40, 40);
  // At 40 wide even the smallest size is too large, so the size stops at its lower limit, for
  // example 8 for a natural 10, and the text is then cut with an ellipsis.
  EXPECT_DOUBLE_EQ(longTile.titlePointSize(), natural * 0.8);
  EXPECT_TRUE(longTile.shownTitle().endsWith(QChar(0x2026))) << longTile.shownTitle().toStdString();
  EXPECT_DOUBLE_EQ(full, natural);

  QTest::mouseClick(&tile, Qt::LeftButton);
  EXPECT_EQ(runs, 1);
}

// Places to break in a shown name: after joining marks and in long runs, never inside a
// character, and nothing else changed.
TEST(BreakableAnywhere, BreaksRunsWithoutSpacesAndKeepsTheText) {
  // A zero-width space: invisible, but a line may break at it.
  const QString zw(QChar(0x200B));
  // Runs of up to twenty characters stay whole: "q1_report-final.txt?" has exactly twenty. The
  // longer name of 35 characters is broken after its marks. A run without marks is cut every
  // twenty characters, so 45 give pieces of 20, 20 and 5.
  struct Case {
    QString text, made;
  } cases[] = {
      {"Delete notes?", "Delete notes?"},
      // Runs any window holds are left as they are: what is copied is what was shown.
      {"Rename q1_report-final.txt?", "Rename q1_report-final.txt?"},
      {"", ""},
      {"Delete quarterly_report-final_version.txt?",
       "Delete quarterly_" + zw + "report-" + zw + "final_" + zw + "version." + zw + "txt?"},
      {"._hidden_file_with_a_name_that_runs_long",  // a mark that begins a run is no place
       "._" + zw + "hidden_" + zw + "file_" + zw + "with_" + zw + "a_" + zw + "name_" + zw +
           "that_" + zw + "runs_" + zw + "long"},
      {QString(45, 'x') + " end",
       QString(20, 'x') + zw + QString(20, 'x') + zw + QString(5, 'x') + " end"},
  };
  for (const auto& [text, made] : cases) {
    SCOPED_TRACE(text.toStdString());
    EXPECT_EQ(breakableAnywhere(text), made);
  }
  // Twenty accented letters made of two code points each, then five emoji of two: the break
  // falls between whole characters.
  QString accented;
  for (int i = 0; i < 20; ++i) accented += QString("e") + QChar(0x0301);
  QString emoji = QString::fromUtf8("\xF0\x9F\x93\x84").repeated(5);
  // There are 25 whole characters here, and the break comes after the twentieth, which is 40
  // QChars in. Counting QChars would break after the tenth letter instead.
  EXPECT_EQ(breakableAnywhere(accented + emoji), accented + zw + emoji);
}

}  // namespace
}  // namespace tarnwick
