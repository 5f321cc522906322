#pragma once

// Renders a window, or any widget, to a PNG so a person can look at a screen. Header only,
// for the test programs of the screen folders (they link Qt Widgets; the shared test support
// does not).

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QWidget>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tarnwick::testing {

// Where pictures go: $TARNWICK_SNAPSHOTS, else "snapshots" beside the test program.
inline std::filesystem::path snapshotDirectory() {
  if (const char* folder = std::getenv("TARNWICK_SNAPSHOTS"); folder && *folder) return folder;
  std::error_code error;
  auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  return (error ? std::filesystem::temp_directory_path() : program.parent_path()) / "snapshots";
}

// Lays the widget out at its current size (its size hint when it has none), paints it and
// writes "<name>.png". Returns the file's path; throws when it cannot be written.
inline std::filesystem::path saveSnapshot(QWidget& widget, const std::string& name) {
  if (!widget.isVisible()) {
    widget.setAttribute(Qt::WA_DontShowOnScreen);
    widget.show();
  }
  if (widget.size().isEmpty()) widget.resize(widget.sizeHint());
  QApplication::processEvents();
  auto folder = snapshotDirectory();
  std::filesystem::create_directories(folder);
  auto file = folder / (name + ".png");
  QPixmap picture = widget.grab();
  if (picture.isNull() || !picture.save(QString::fromStdString(file.string()), "PNG"))
    throw std::runtime_error("cannot write the snapshot " + file.string());
  return file;
}

}  // namespace tarnwick::testing
