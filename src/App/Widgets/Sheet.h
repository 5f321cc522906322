#pragma once

#include <QDialog>
#include <QSize>
#include <functional>

namespace tarnwick {

// A sheet: a window-modal dialog over another window that shows one screen. Escape and the
// window's close button do what the screen's own Cancel does (`cancel`), so a flow under way
// is wound down the same way; the presenter closes the sheet with close() once the state it
// is bound to says so. Without `cancel` they close the sheet.
class Sheet : public QDialog {
 public:
  // Takes `content` over; the sheet's title is the content's window title when it has one.
  // `size`, when given, is the sheet's fixed size; otherwise the sheet
  // takes its content's size and may grow.
  Sheet(QWidget* over, QWidget* content, std::function<void()> cancel, QSize size = {});

  QWidget* content() const { return content_; }
  // Closes the sheet without running `cancel`.
  void dismiss();

  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Moves the sheet wholly onto its screen's free area where it went past an edge.
  void keepOnScreen();
  QWidget* content_;
  std::function<void()> cancel_;
  bool dismissing_ = false;
};

}  // namespace tarnwick
