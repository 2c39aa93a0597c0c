#pragma once
// The program's one window: the control table of main_window_layout.h shown through the toolkit, the
// window services the face-merge handlers use, and the five click areas wired to a handler that runs
// them one at a time.

#include <functional>

#include "platform/toolkit/toolkit.h"
#include "ui/click_dispatcher.h"
#include "ui/main_window_layout.h"
#include "ui/window_services.h"

namespace tessaly {

class MainWindow final : public WindowServices {
 public:
  explicit MainWindow(const MainWindowArt& art);

  // Places the window centred on the screen and shows it.
  void Show();
  // False once the user has closed the window.
  bool IsOpen() const { return !closed_; }

  // What a press on a click area runs; presses during a run wait and run after it, in order.
  void SetClickHandler(std::function<void(ClickArea)> handler);
  // Called once when the user closes the window (for example to end a transfer under way).
  void SetCloseHandler(std::function<void()> handler) { onClose_ = std::move(handler); }

  // True when the box shows a picture.
  bool ShowsPicture(PictureBox box) const;
  const ToolkitWindow& Toolkit() const { return window_; }

  // Window services. Once the window is closed, dialogs give "cancelled" and show nothing.
  void SetPicture(PictureBox box, const Bytes& bytes) override;
  void SetOpenFilter(const Text& filter) override;
  bool ShowOpenDialog() override;
  Text OpenFileName() const override;
  bool ShowInputDialog(const Text& prompt, const Text& defaultText, Text& value) override;
  void ShowErrorBox(const Text& message) override;
  void RunBlocking(const std::function<void()>& work) override;

 private:
  int ControlOf(PictureBox box) const;

  ToolkitWindow window_;
  OpenFileDialog openDialog_;
  ClickDispatcher dispatcher_;
  std::function<void()> onClose_;
  bool closed_ = false;
  int blockingDepth_ = 0;
};

}  // namespace tessaly
