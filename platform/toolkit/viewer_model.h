#pragma once
// What the picture viewer shows, apart from any desktop: one picture at any zoom, moved by dragging,
// fitted to the window or at 100 %, and a second picture (the one before) shown in its place at the
// press of a button, at the same place and zoom, so the two can be compared. A bar of buttons along
// the top says what is shown and at what zoom.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/picture/picture.h"
#include "platform/toolkit/controls.h"
#include "platform/toolkit/window_model.h"

namespace tessaly {

// How tall the bar of buttons is, in pixels at 96 dots per inch (see BarHeight).
inline constexpr int kViewerBarHeight = 34;
// The largest zoom: 32 screen pixels a picture pixel. The smallest is the fitted size (100 % for a
// picture that fits at its own size).
inline constexpr double kViewerMaxScale = 32.0;

class ViewerModel final : public WindowContent {
 public:
  // The viewer's buttons, left to right.
  enum class Button { kFit, kActualSize, kCompare };

  // `picture` is shown; `before`, when given, is what the comparison shows instead, stretched to the
  // picture's size if it has another.
  ViewerModel(const Picture& picture, const std::optional<Picture>& before);

  // Shows another picture (and picture before) instead: of the same size, at the same place and zoom,
  // so the two can be compared; of another, fitted.
  void Replace(const Picture& picture, const std::optional<Picture>& before);

  // Called when the user asks to close the viewer (Escape).
  void SetCloseHandler(std::function<void()> handler) { onClose_ = std::move(handler); }

  // Scales the picture to fill the viewing area, enlarging a small one; or shows it at its own size,
  // centred.
  void Fit();
  void ShowActualSize();
  // Zooms by `factor` keeping the picture's point under window point x, y where it is.
  void ZoomAt(int x, int y, double factor);
  // Shows the picture before instead, or the picture again; nothing without a picture before.
  void ToggleCompare();

  // The picture's own size.
  int PictureWidth() const { return width_; }
  int PictureHeight() const { return height_; }
  // Window pixels a picture pixel.
  double Scale() const { return scale_; }
  // Where the picture's top-left corner lies, in window pixels (it may lie outside).
  double OriginX() const { return originX_; }
  double OriginY() const { return originY_; }
  // True while the picture before shows in the picture's place.
  bool ShowingBefore() const { return showingBefore_; }
  // True when there is a picture before to compare with.
  bool HasBefore() const { return !before_.empty(); }
  // How tall the bar of buttons is at the display's scale, in window pixels.
  int BarHeight() const;
  // The size of the bar's text at the display's scale, in window pixels.
  int BarFontHeight() const;
  // The part of the window the picture is shown in: all of it below the bar.
  Bounds Viewport() const;
  // Where a button lies in the window.
  Bounds ButtonBounds(Button button) const;
  // What the bar says on the right: which picture shows and at what zoom.
  std::string StatusText() const;
  // The colour the window shows at window point x, y in the viewing area, as Paint draws it.
  Rgb ShownAt(int x, int y) const;

  // The window's events (see WindowContent).
  void Attach(WindowHost& host) override;
  // The bar, its buttons and its text are laid out for `dpi`; the picture keeps being drawn in the
  // display's own pixels, so 100 % is one device pixel a picture pixel at any scale.
  bool ScaleTo(int dpi) override;
  void Paint(Painter& painter, const Bounds& area) override;
  void PointerMoved(int x, int y) override;
  void PointerLeft() override;
  void ButtonPressed(const PointerPress& press) override;
  void ButtonReleased(MouseButton button, int x, int y) override;
  void WheelTurned(int x, int y, int notches, int keys) override;
  bool KeyPressed(const KeyStroke& key) override;
  void Resized(int width, int height) override;
  void Closed() override {}

 private:
  // One picture at its own size and halved again and again, RGB, for drawing it small without
  // flicker and fast.
  struct Level {
    std::vector<std::uint8_t> rgb;
    int width = 0;
    int height = 0;
  };
  using Pyramid = std::vector<Level>;
  static Pyramid MakePyramid(std::vector<std::uint8_t> rgb, int width, int height);
  void Take(const Picture& picture, const std::optional<Picture>& before);

  double FitScale() const;
  // Keeps the picture from being dragged out of sight: a picture smaller than the viewport stays
  // centred in it, a larger one covers it.
  void Settle();
  void Changed();
  void RenderView();
  // The level of `pyramid` to draw from at the present zoom.
  std::size_t LevelFor(const Pyramid& pyramid) const;
  // The colour at the picture's own point px, py, taken from `level` of `pyramid`.
  Rgb Sample(const Pyramid& pyramid, std::size_t level, double px, double py) const;
  std::optional<Button> ButtonAt(int x, int y) const;
  // A length of the bar's layout at 96 dots per inch, at the display's scale.
  int Scaled(int pixels) const;
  std::string ButtonLabel(Button button) const;

  Pyramid picture_;
  Pyramid before_;
  int width_ = 0;  // the picture's own size
  int height_ = 0;
  WindowHost* host_ = nullptr;
  int dpi_ = 96;
  int clientWidth_ = 0;
  int clientHeight_ = 0;
  double scale_ = 1.0;
  double originX_ = 0;
  double originY_ = 0;
  bool fitted_ = true;  // the zoom follows the window's size
  bool showingBefore_ = false;
  std::optional<std::pair<int, int>> dragFrom_;
  std::optional<Button> hoveredButton_;
  // The viewing area as last drawn.
  std::vector<std::uint8_t> view_;
  std::uint64_t viewId_ = 0;
  bool viewStale_ = true;
  std::function<void()> onClose_;
};

}  // namespace tessaly
