/*
 * Turns a dotted symbol name into a one-colour pixmap or icon. symbolPixmap looks the name up in a
 * table of prefixes, tries the icon theme under the name found there, and falls back to an SVG
 * from the bundle's resources; either shape is then recoloured through its alpha. symbolIcon runs
 * that path twice, for two pixel ratios. The table is the only shared state and isn't changed once
 * built. applicationIcon stands apart and uses neither table nor tint.
 */
#include "App/Widgets/Symbols.h"

#include <QFile>
#include <QPainter>
#include <QSvgRenderer>
#include <filesystem>
#include <map>
#include <vector>

#include "Platform/Foundation/Bundle.h"

namespace tarnwick {

namespace {

struct SymbolFamily {
  const char* prefix;  // the symbol, or its first dotted words
  const char* drawing;
  const char* theme;
};

// The first family whose prefix matches wins, so longer prefixes come first.
const std::vector<SymbolFamily>& families() {
  // Built on the first call and kept, so the entry pointers that family() hands out stay valid.
  static const std::vector<SymbolFamily> list{
      {"externaldrive.badge.plus", "drive-add", "list-add-symbolic"},
      {"externaldrive.badge.checkmark", "drive-check", ""},
      {"externaldrive", "drive", "drive-harddisk-symbolic"},
      {"server.rack", "server", "network-server-symbolic"},
      {"cloud", "cloud", "weather-overcast-symbolic"},
      {"globe", "globe", "web-browser-symbolic"},
      {"shippingbox", "box", "package-x-generic-symbolic"},
      {"lock", "lock", "channel-secure-symbolic"},
      {"person.badge.key", "person-key", ""},
      {"person", "person", "avatar-default-symbolic"},
      {"square.stack", "stack", "view-dual-symbolic"},
      {"circle.hexagongrid", "grid", "view-app-grid-symbolic"},
      {"arrow.down.circle", "download", "folder-download-symbolic"},
      {"arrow.up.circle", "upload", ""},
      {"arrow.up.arrow.down", "transfers", ""},
      {"xmark.circle", "cancel", ""},
      {"macwindow", "window", ""},
      {"eject", "eject", "media-eject-symbolic"},
      {"exclamationmark.triangle", "warning", "dialog-warning-symbolic"},
      {"checkmark.circle", "check", "emblem-ok-symbolic"},
      {"checkmark", "checkmark", "object-select-symbolic"},
      {"magnifyingglass", "search", "edit-find-symbolic"},
      {"chevron.left", "chevron-left", "go-previous-symbolic"},
      {"chevron.up.chevron.down", "chevron-updown", ""},
      {"book", "book", ""},
      {"arrow.up.right.square", "external", ""},
      {"list.bullet", "list", "view-list-symbolic"},
      {"arrow.triangle.2.circlepath", "sync", "emblem-synchronizing-symbolic"},
      {"arrow.clockwise", "sync", "view-refresh-symbolic"},
      {"folder", "folder", "folder-symbolic"},
      {"arrow.left", "arrow-left", "go-previous-symbolic"},
      {"chevron.right", "chevron-right", "go-next-symbolic"},
      {"gearshape", "gear", "emblem-system-symbolic"},
      {"arrow.up.arrow.down", "up-down", "network-transmit-receive-symbolic"},
      {"wrench.and.screwdriver", "wrench", "applications-engineering-symbolic"},
      {"plus", "plus", "list-add-symbolic"},
      {"xmark.octagon", "stop", "process-stop-symbolic"},
      {"sidebar", "sidebar", "view-sidebar-start-symbolic"},
      {"line.3.horizontal", "menu", "open-menu-symbolic"},
  };
  return list;
}

const SymbolFamily* family(const std::string& symbol) {
  for (const auto& entry : families()) {
    std::string prefix = entry.prefix;
    // The added dot keeps matches to whole words: "person.fill" finds "person", but "personal"
    // doesn't. Callers must handle the null returned when no row matches.
    if (symbol == prefix || symbol.starts_with(prefix + ".")) return &entry;
  }
  return nullptr;
}

QPixmap tinted(const QPixmap& shape, const QColor& color) {
  QPixmap result(shape.size());
  result.setDevicePixelRatio(shape.devicePixelRatio());
  // A new pixmap's pixels are undefined; they must be clear, since their alpha decides where the
  // colour goes.
  result.fill(Qt::transparent);
  QPainter painter(&result);
  painter.drawPixmap(0, 0, shape);
  // SourceIn keeps the alpha already drawn and replaces the colour, so soft edges survive. The
  // shape has to be drawn before this mode is set.
  painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
  painter.fillRect(result.rect(), color);
  return result;
}

// Gives a null pixmap when the file is missing or isn't a valid SVG.
QPixmap drawing(const std::string& name, int pixelSize, qreal ratio) {
  auto path = platform::Bundle::main()->resourceDirectory() / "Symbols" / (name + ".svg");
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return {};
  QSvgRenderer renderer(QString::fromStdString(path.string()));
  if (!renderer.isValid()) return {};
  auto box = renderer.defaultSize();
  int height = qRound(pixelSize * ratio);
  // The height is fixed and the width follows the drawing's proportions: size 16 at ratio 2 gives
  // 32 pixels of height, and a 24 by 12 drawing then becomes 64 wide. A drawing without a height
  // is taken as square.
  int width = box.height() > 0 ? qRound(height * box.width() / double(box.height())) : height;
  QPixmap pixmap(width, height);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter);
  painter.end();
  // Set only after painting has ended, so that the rendering above works in device pixels; 32 of
  // them at ratio 2 then show as 16.
  pixmap.setDevicePixelRatio(ratio);
  return pixmap;
}

}  // namespace

std::string themeIconName(const std::string& symbol) {
  auto entry = family(symbol);
  return entry ? entry->theme : "";
}

std::string symbolDrawingName(const std::string& symbol) {
  auto entry = family(symbol);
  // An unknown symbol gets the drive's drawing rather than none.
  return entry ? entry->drawing : "drive";
}

QPixmap symbolPixmap(const std::string& symbol, int pixelSize, const QColor& color,
                     qreal devicePixelRatio) {
  auto theme = QString::fromStdString(themeIconName(symbol));
  if (!theme.isEmpty() && QIcon::hasThemeIcon(theme)) {
    auto pixmap = QIcon::fromTheme(theme).pixmap(QSize(pixelSize, pixelSize), devicePixelRatio);
    // A theme can list an icon and still give no pixmap; the shipped drawing is used then too.
    if (!pixmap.isNull()) return tinted(pixmap, color);
  }
  auto shape = drawing(symbolDrawingName(symbol), pixelSize, devicePixelRatio);
  return shape.isNull() ? shape : tinted(shape, color);
}

QIcon symbolIcon(const std::string& symbol, const QColor& color, int pixelSize) {
  QIcon icon;
  // With a size of 32, a shipped drawing is rendered 32 and 64 pixels high, so a high-density
  // screen needn't stretch the small one.
  for (qreal ratio : {1.0, 2.0}) icon.addPixmap(symbolPixmap(symbol, pixelSize, color, ratio));
  return icon;
}

QIcon applicationIcon() {
  auto path = platform::Bundle::main()->pathForResource("tarnwick", "svg");
  if (path) return QIcon(QString::fromStdString(path->string()));
  return QIcon::fromTheme("tarnwick");
}

}  // namespace tarnwick
