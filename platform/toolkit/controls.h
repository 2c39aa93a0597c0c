#pragma once
// The window's controls as values: what each one is, where it lies, how they stack, and which one a
// mouse press reaches. The toolkit draws and routes presses from these; everything here works without a
// display, so the layout rules can be tested on their own.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/picture/picture.h"
#include "text/text.h"

namespace tessaly {

enum class ControlKind {
  kPictureBox,        // background colour, a picture placed by its display mode, optional border
  kLabel,             // background colour, a tiled background picture, a caption
  kTransparentLabel,  // only its text, over whatever lies beneath; invisible yet clickable when empty
};

enum class Border { kNone, kSingle };  // single: a one-pixel line taking a pixel off each side
enum class HorizontalAlign { kLeft = 0, kCenter = 1, kRight = 2 };
enum class VerticalAlign { kTop = 0, kCenter = 1, kBottom = 2 };

// The system's button-face colour, the default background of picture boxes and labels.
inline constexpr Rgb kButtonFace = {240, 240, 240};

struct Bounds {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool Contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
  bool Empty() const { return width <= 0 || height <= 0; }
};

// The part both rectangles share (empty when they do not meet).
Bounds Intersect(const Bounds& a, const Bounds& b);

struct ControlSpec {
  Text name;
  ControlKind kind = ControlKind::kLabel;
  int parent = -1;  // index of the parent in the control table; -1: the window itself
  Bounds bounds;    // in the parent's client area
  Border border = Border::kNone;
  Rgb background = kButtonFace;
  DisplayMode displayMode = DisplayMode::kTopLeft;  // picture boxes
  Bytes picture;  // picture box: shown at start; label: background picture, tiled from the top-left
  Text caption;   // label caption or transparent label text (GBK)
  Rgb textColor = {0, 0, 0};
  HorizontalAlign horizontalAlign = HorizontalAlign::kLeft;
  VerticalAlign verticalAlign = VerticalAlign::kTop;
  bool wordWrap = false;
  int fontHeight = 0;      // character height in pixels; 0: the default GUI font
  bool clickable = false;  // raises the left-button-pressed event
  // The text drawn with an edge of the colour that stands out from what lies beneath, so it stays
  // legible on any picture.
  bool outlinedText = false;
};

// Where a left press lands: on a control, at a point of its client area. A clickable control takes the
// press; a picture box that takes none may have a face outline there.
struct PressLanding {
  int control = -1;
  bool clickable = false;
  int x = 0;
  int y = 0;
};

// The controls of one window, stacked as the table lists them: parents before children, and within one
// parent topmost first. A parent's children lie above the parent.
class ControlLayout {
 public:
  ControlLayout() = default;
  explicit ControlLayout(std::vector<ControlSpec> controls);

  const std::vector<ControlSpec>& Controls() const { return controls_; }
  const ControlSpec& At(int control) const { return controls_[static_cast<std::size_t>(control)]; }
  int Count() const { return static_cast<int>(controls_.size()); }
  // The index of the control with this name, or -1.
  int Find(const Text& name) const;
  // Replaces a control's background and text colours.
  void SetColours(int control, Rgb background, Rgb text);

  // The control's whole rectangle in window coordinates.
  Bounds OuterBounds(int control) const;
  // Its client area in window coordinates: the whole rectangle less the border.
  Bounds ClientBounds(int control) const;
  // The part of it that can show: clipped by the client areas of all its ancestors.
  Bounds VisibleBounds(int control) const;
  // The children of `parent` (-1: the window), topmost first.
  std::vector<int> Children(int parent) const;
  // Every control in painting order: bottom first, each parent before its children.
  std::vector<int> PaintOrder() const;
  // The topmost control whose visible part holds the window point, or -1.
  int ControlAt(int x, int y) const;
  // The control a left press at the window point reaches: a clickable one, or a picture box that takes
  // no presses; none over anything else.
  std::optional<PressLanding> LandPress(int x, int y) const;
  // The clickable control under the window point (the one the pointer lights up), or -1.
  int ClickableAt(int x, int y) const;

 private:
  void AppendPaintOrder(int parent, std::vector<int>& order) const;
  int ControlAtIn(int parent, int x, int y) const;

  std::vector<ControlSpec> controls_;
};

// The layout as drawn on a display of `dpi` dots per inch, the table's pixels being 96 to the inch:
// every edge scaled (so controls that meet still meet), character heights scaled, the default one
// made explicit. At 96 the layout as it is.
ControlLayout ScaledLayout(const ControlLayout& layout, int dpi);
// A length of the table's pixels on a display of `dpi` dots per inch, rounded.
int ScaledLength(int pixels, int dpi);

// How the window marks its controls, alike on every desktop: the picture boxes' single-line border, the
// light laid over a clickable control under the pointer and the shade over one whose work is under way
// (a colour with an opacity of 255, corners rounded like the button faces of the art), and the face
// outlines (the chosen one, the others, and the dark edge that keeps both visible on any picture).
inline constexpr Rgb kBorderColour = {100, 100, 100};
inline constexpr Rgb kHoverTint = {255, 255, 255};
inline constexpr int kHoverOpacity = 46;
inline constexpr Rgb kBusyTint = {20, 24, 32};
inline constexpr int kBusyOpacity = 120;
inline constexpr int kTintCornerRadius = 6;
inline constexpr Rgb kChosenOutline = {255, 196, 0};
inline constexpr Rgb kOtherOutline = {255, 255, 255};
inline constexpr Rgb kOutlineShadow = {0, 0, 0};

// A translucent rounded rectangle of `width` × `height` in `colour`, as RGBA pixels.
std::vector<std::uint8_t> TintPixels(int width, int height, Rgb colour, int opacity);

// How long an animation frame stays: delays under 20 ms in a file (0 and 10 ms are common) mean "as fast
// as the viewer likes", which browsers show at 100 ms.
int FrameDelayMs(int fileDelayMs);

// A face outline, given in the picture's own pixels, where it lies in the box's client area when the
// picture is drawn at `place`; at least 4 × 4.
Bounds OutlineInBox(const Bounds& face, const FitResult& place, int pictureWidth, int pictureHeight);

// The picture's own pixel under a point of the box's client area when the picture is drawn at `place`.
std::pair<int, int> PointInPicture(int x, int y, const FitResult& place, int pictureWidth, int pictureHeight);

// Where a window frame of outerWidth × outerHeight goes to be centred on a screen (integer division).
struct FramePosition {
  int left = 0;
  int top = 0;
};
FramePosition CentredFrame(int screenWidth, int screenHeight, int outerWidth, int outerHeight);

// The open-file dialog's filter as it is kept: label and pattern pairs separated by "|", closed by "||"
// (added when the text does not end with it).
Text CompleteOpenFilter(const Text& filter);

// One entry of an open-file filter.
struct FilterEntry {
  Text label;
  std::vector<Text> patterns;  // each as written, such as "*.jpg" or "*.*"
};
// The label and pattern pairs of a filter text; a label without patterns is dropped.
std::vector<FilterEntry> ParseOpenFilter(const Text& filter);

// A filter in the form the toolkit's choosers take, UTF-8.
struct ChooserFilterText {
  // One "label<TAB>pattern" line per entry that names patterns: the label without the pattern list it
  // ends with in parentheses (the chooser shows its own), the patterns as one lower-case brace list
  // ("*.{jpg,png}"; the chooser's matching ignores case).
  std::string entries;
  // The label of the entry that takes every file ("*.*" or "*"), which the chooser lists as its own
  // all-files entry, after the others; empty when the filter has none.
  std::string allFilesLabel;
};
ChooserFilterText ChooserFilter(const Text& filter);

// Whether the chooser lists a file called `name` under `pattern`, one of ChooserFilter's patterns.
bool ChooserPatternMatches(const std::string& pattern, const std::string& name);

}  // namespace tessaly
