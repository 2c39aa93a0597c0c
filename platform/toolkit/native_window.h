#pragma once
// The one thing each desktop adapter of this folder makes: a plain top-level window that paints and
// routes events to the WindowContent it shows, and does what that content asks of it (WindowHost).
// For the adapters and the windows of this folder only.

#include <memory>

#include "platform/toolkit/toolkit.h"
#include "platform/toolkit/window_model.h"

namespace tessaly {

class NativeWindow : public WindowHost {
 public:
  // Places the window centred on the screen (its outer frame, when `WindowSpec` gives one) and shows it.
  virtual void Show() = 0;
  // Hides it, as closing it does, without telling the content.
  virtual void Hide() = 0;
  virtual bool IsShown() const = 0;
  // Asks the desktop for the clipboard's text, which reaches the content's TextArrived at x, y.
  virtual void PasteClipboardAt(int x, int y) = 0;
};

// A window with the caption, client size, icons and class `spec` names, showing `content`, which must outlive
// it; `content` is attached to it at once.
std::unique_ptr<NativeWindow> MakeNativeWindow(const WindowSpec& spec, WindowContent& content);

}  // namespace tessaly
