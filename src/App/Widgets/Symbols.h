#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <string>

namespace tarnwick {

// Symbols are named as the screens name them ("externaldrive", "server.rack",
// "arrow.down.circle.fill"). Each comes from the desktop's icon theme when it has a matching
// symbolic icon, else from the drawings that ship with the program; all are one-colour shapes
// tinted to the colour asked for.

// The freedesktop icon name used for a symbol, and the name of our own drawing of it
// ("Symbols/<drawing>.svg" among the resources).
std::string themeIconName(const std::string& symbol);
std::string symbolDrawingName(const std::string& symbol);

// The symbol at `pixelSize` (height), tinted; a null pixmap when nothing draws it.
QPixmap symbolPixmap(const std::string& symbol, int pixelSize, const QColor& color,
                     qreal devicePixelRatio = 1);
QIcon symbolIcon(const std::string& symbol, const QColor& color, int pixelSize = 32);

// The program's own icon (the application icon of the desktop file).
QIcon applicationIcon();

}  // namespace tarnwick
