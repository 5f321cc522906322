#pragma once

#include <QPointer>
#include <QWidget>

namespace tarnwick {

// Counts a modal dialog that `window` runs with a nested event loop of its own, for as long as
// this lives. A window closed by retireWindow() meanwhile is deleted once the last of its
// dialogs has ended, after their event loops have returned.
class WindowDialogScope {
 public:
  explicit WindowDialogScope(QWidget* window);
  ~WindowDialogScope();
  WindowDialogScope(const WindowDialogScope&) = delete;
  WindowDialogScope& operator=(const WindowDialogScope&) = delete;

 private:
  QPointer<QWidget> window_;
};

// Closes a window for good: its dialogs are cancelled, it hides at once, and it is deleted
// once no dialog of its own runs any more (never inside a dialog's event loop).
void retireWindow(QWidget* window);
// Whether a window runs a dialog of its own now.
bool runsDialog(const QWidget* window);
// Whether a window was closed for good (it waits for its dialogs to end): it asks nothing more.
bool isRetiring(const QWidget* window);

}  // namespace tarnwick
