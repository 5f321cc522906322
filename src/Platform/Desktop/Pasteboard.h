#pragma once

#include <memory>
#include <string>

namespace tarnwick::platform {

// The desktop's general clipboard, text only. Copied text stays on the clipboard after the
// program that copied it has moved on. Safe to use from any thread: one that belongs to a
// toolkit hands the work to the toolkit's thread itself.
class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  virtual void clearContents() = 0;
  // Throws when the desktop's clipboard cannot be reached.
  virtual void setString(const std::string& text) = 0;

  // The process's clipboard. The application sets one that its toolkit owns; elsewhere it is
  // a ClipboardToolPasteboard.
  static std::shared_ptr<Pasteboard> general();
  static void setGeneral(std::shared_ptr<Pasteboard> pasteboard);
};

// Hands the text to the desktop's clipboard tool (wl-copy on Wayland, xclip on X11), which
// keeps serving it in the background until something else is copied.
class ClipboardToolPasteboard : public Pasteboard {
 public:
  void clearContents() override {}
  void setString(const std::string& text) override;
};

}  // namespace tarnwick::platform
