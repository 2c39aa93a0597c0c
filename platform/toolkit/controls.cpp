#include "platform/toolkit/controls.h"

#include <algorithm>
#include <utility>

#include "platform/codec/codepage.h"
#include "platform/toolkit/toolkit_text.h"

namespace tessaly {

Bounds Intersect(const Bounds& a, const Bounds& b) {
  const int left = std::max(a.x, b.x);
  const int top = std::max(a.y, b.y);
  const int right = std::min(a.x + a.width, b.x + b.width);
  const int bottom = std::min(a.y + a.height, b.y + b.height);
  // Rectangles that only touch do not meet: spans 0 to 10 and 10 to 20 give left 10 and right 10,
  // so the size is zero.
  if (right <= left || bottom <= top) {
    return {left, top, 0, 0};
  }
  return {left, top, right - left, bottom - top};
}

int ScaledLength(int pixels, int dpi) {
  const long long scaled = static_cast<long long>(pixels) * dpi;
  // Halves away from zero, like the system's MulDiv.
  return static_cast<int>(scaled >= 0 ? (scaled + 48) / 96 : (scaled - 48) / 96);
}

ControlLayout ScaledLayout(const ControlLayout& layout, int dpi) {
  if (dpi == 96 || dpi <= 0) {
    return layout;
  }
  std::vector<ControlSpec> controls = layout.Controls();
  for (ControlSpec& control : controls) {
    const Bounds b = control.bounds;
    control.bounds.x = ScaledLength(b.x, dpi);
    control.bounds.y = ScaledLength(b.y, dpi);
    control.bounds.width = ScaledLength(b.x + b.width, dpi) - control.bounds.x;
    control.bounds.height = ScaledLength(b.y + b.height, dpi) - control.bounds.y;
    control.fontHeight = ScaledLength(control.fontHeight > 0 ? control.fontHeight : kDefaultFontSize, dpi);
  }
  return ControlLayout(std::move(controls));
}

ControlLayout::ControlLayout(std::vector<ControlSpec> controls) : controls_(std::move(controls)) {
  // A parent must come before its children; anything else hangs off the window.
  for (std::size_t i = 0; i < controls_.size(); ++i) {
    // This also catches a control that names itself. With parents strictly earlier in the table,
    // the walks up and down the tree cannot loop.
    if (controls_[i].parent >= static_cast<int>(i)) {
      controls_[i].parent = -1;
    }
  }
}

int ControlLayout::Find(const Text& name) const {
  for (int i = 0; i < Count(); ++i) {
    if (At(i).name == name) {
      return i;
    }
  }
  return -1;
}

// Adds the client origin of each ancestor: a child at x 5 in a bordered parent at window x 10
// lands at 10 + 1 + 5 = 16.
Bounds ControlLayout::OuterBounds(int control) const {
  const ControlSpec& spec = At(control);
  Bounds bounds = spec.bounds;
  if (spec.parent >= 0) {
    const Bounds parent = ClientBounds(spec.parent);
    bounds.x += parent.x;
    bounds.y += parent.y;
  }
  return bounds;
}

Bounds ControlLayout::ClientBounds(int control) const {
  Bounds bounds = OuterBounds(control);
  if (At(control).border == Border::kSingle) {
    // Without the clamp, a bordered control one pixel wide would get a client width of -1.
    bounds = {bounds.x + 1, bounds.y + 1, std::max(0, bounds.width - 2), std::max(0, bounds.height - 2)};
  }
  return bounds;
}

Bounds ControlLayout::VisibleBounds(int control) const {
  Bounds bounds = OuterBounds(control);
  for (int parent = At(control).parent; parent >= 0; parent = At(parent).parent) {
    bounds = Intersect(bounds, ClientBounds(parent));
  }
  return bounds;
}

std::vector<int> ControlLayout::Children(int parent) const {
  std::vector<int> children;
  for (int i = 0; i < Count(); ++i) {
    if (At(i).parent == parent) {
      children.push_back(i);
    }
  }
  return children;
}

std::vector<int> ControlLayout::PaintOrder() const {
  std::vector<int> order;
  order.reserve(controls_.size());
  AppendPaintOrder(-1, order);
  return order;
}

void ControlLayout::AppendPaintOrder(int parent, std::vector<int>& order) const {
  const std::vector<int> children = Children(parent);
  // Children come topmost first, so the reverse walk paints the topmost last. Each child's whole
  // subtree is painted before the next sibling, which can therefore cover it.
  for (auto child = children.rbegin(); child != children.rend(); ++child) {
    order.push_back(*child);
    AppendPaintOrder(*child, order);
  }
}

int ControlLayout::ControlAt(int x, int y) const { return ControlAtIn(-1, x, y); }

std::optional<PressLanding> ControlLayout::LandPress(int x, int y) const {
  const int control = ControlAt(x, y);
  if (control < 0) {
    return std::nullopt;
  }
  const ControlSpec& spec = At(control);
  if (!spec.clickable && spec.kind != ControlKind::kPictureBox) {
    return std::nullopt;
  }
  const Bounds client = ClientBounds(control);
  return PressLanding{control, spec.clickable, x - client.x, y - client.y};
}

int ControlLayout::ClickableAt(int x, int y) const {
  const int control = ControlAt(x, y);
  return control >= 0 && At(control).clickable ? control : -1;
}

int ControlLayout::ControlAtIn(int parent, int x, int y) const {
  for (const int child : Children(parent)) {
    if (!VisibleBounds(child).Contains(x, y)) {
      continue;
    }
    const int deeper = ControlAtIn(child, x, y);
    // The first child hit is final: a point that misses all its descendants belongs to the child
    // itself, never to a sibling beneath.
    return deeper >= 0 ? deeper : child;
  }
  return -1;
}

void ControlLayout::SetColours(int control, Rgb background, Rgb text) {
  ControlSpec& spec = controls_[static_cast<std::size_t>(control)];
  spec.background = background;
  spec.textColor = text;
}

std::vector<std::uint8_t> TintPixels(int width, int height, Rgb colour, int opacity) {
  if (width <= 0 || height <= 0) {
    return {};
  }
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 4);
  const int r = kTintCornerRadius;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Distance into a corner's square, measured from the corner circle's centre.
      const int dx = x < r ? r - x : (x >= width - r ? x - (width - r - 1) : 0);
      const int dy = y < r ? r - y : (y >= height - r ? y - (height - r - 1) : 0);
      const bool inside = dx * dx + dy * dy <= r * r;
      std::uint8_t* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 4];
      p[0] = colour.r;
      p[1] = colour.g;
      p[2] = colour.b;
      p[3] = inside ? static_cast<std::uint8_t>(opacity) : 0;
    }
  }
  return pixels;
}

int FrameDelayMs(int fileDelayMs) {
  constexpr int kMinimumFrameDelayMs = 20;
  constexpr int kFastFrameDelayMs = 100;
  return fileDelayMs < kMinimumFrameDelayMs ? kFastFrameDelayMs : fileDelayMs;
}

namespace {

// `value` of a picture `own` pixels long, on the same picture drawn `drawn` pixels long.
int Scaled(int value, int drawn, int own) {
  return own <= 0 ? 0 : static_cast<int>(static_cast<long long>(value) * drawn / own);
}

}  // namespace

Bounds OutlineInBox(const Bounds& face, const FitResult& place, int pictureWidth, int pictureHeight) {
  return {place.x + Scaled(face.x, place.width, pictureWidth),
          place.y + Scaled(face.y, place.height, pictureHeight),
          std::max(4, Scaled(face.width, place.width, pictureWidth)),
          std::max(4, Scaled(face.height, place.height, pictureHeight))};
}

std::pair<int, int> PointInPicture(int x, int y, const FitResult& place, int pictureWidth,
                                   int pictureHeight) {
  return {Scaled(x - place.x, pictureWidth, place.width), Scaled(y - place.y, pictureHeight, place.height)};
}

// A frame larger than the screen gets a negative position: width 1000 on a screen of 800 gives
// left -100.
FramePosition CentredFrame(int screenWidth, int screenHeight, int outerWidth, int outerHeight) {
  return {(screenWidth - outerWidth) / 2, (screenHeight - outerHeight) / 2};
}

Text CompleteOpenFilter(const Text& filter) {
  if (filter.ends_with("||")) {
    return filter;
  }
  return filter + "||";
}

std::vector<FilterEntry> ParseOpenFilter(const Text& filter) {
  // "|" is ASCII and never the second byte of a GBK character, so a plain split is safe here.
  const TextList parts = Split(filter, "|");
  std::vector<FilterEntry> entries;
  // Parts are taken in pairs and a leftover last one is ignored: five parts give pairs at 0 and 2
  // only.
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    if (parts[i].empty() && parts[i + 1].empty()) {
      break;  // the closing "||"
    }
    FilterEntry entry{parts[i], {}};
    for (const Text& pattern : Split(parts[i + 1], ";")) {
      const Text trimmed = Trim(pattern);
      if (!trimmed.empty()) {
        entry.patterns.push_back(trimmed);
      }
    }
    if (!entry.patterns.empty()) {
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

namespace {

// The label without a closing parenthesised part, ASCII or full-width: "图片文件(*.jpg)" gives "图片文件".
// The chooser adds the pattern it really uses in parentheses, and takes the first "(" of the whole
// text as the start of that pattern, so a label's own list would hide it.
Text LabelWithoutPatterns(const Text& label) {
  const Text trimmed = Trim(label);
  const Text fullWidthOpen = "\xA3\xA8";
  const Text fullWidthClose = "\xA3\xA9";
  Text cut = trimmed;
  if (trimmed.ends_with(")")) {
    const int open = FindLast(trimmed, "(");
    if (open > 0) {
      // Positions count from 1, with 0 for not found, so open - 1 is the length of what precedes
      // the parenthesis.
      cut = Left(trimmed, open - 1);
    }
  } else if (trimmed.ends_with(fullWidthClose)) {
    const int open = FindLast(trimmed, fullWidthOpen);
    if (open > 0) {
      cut = Left(trimmed, open - 1);
    }
  }
  cut = Trim(cut);
  // A label that is nothing but a parenthesised part, such as "(*.jpg)", would be cut to nothing,
  // so it is kept whole.
  return cut.empty() ? trimmed : cut;
}

}  // namespace

ChooserFilterText ChooserFilter(const Text& filter) {
  ChooserFilterText out;
  for (const FilterEntry& entry : ParseOpenFilter(filter)) {
    std::vector<std::string> alternatives;
    bool everything = false;
    for (const Text& pattern : entry.patterns) {
      if (pattern == "*.*" || pattern == "*") {
        everything = true;
        break;
      }
      std::string utf8 = Cp936ToUtf8(ToLowerAscii(pattern));
      // The chooser's own brace, separator and bracket characters would change what the pattern means.
      std::erase_if(utf8, [](char c) {
        return c == '{' || c == '}' || c == ',' || c == '|' || c == '[' || c == ']' || c == '\\' ||
               c == '\t' || c == '\n';
      });
      // Patterns are compared after lower-casing and cleaning, so "*.JPG;*.jpg" gives one
      // alternative.
      if (!utf8.empty() && std::find(alternatives.begin(), alternatives.end(), utf8) == alternatives.end()) {
        alternatives.push_back(utf8);
      }
    }
    std::string label = Cp936ToUtf8(everything ? Trim(entry.label) : LabelWithoutPatterns(entry.label));
    // Tab ends the label and newline ends the entry in the output, so neither may occur inside a
    // label.
    std::erase_if(label, [](char c) { return c == '\t' || c == '\n'; });
    // An entry whose patterns were all erased to nothing is treated like a catch-all one. The
    // first non-empty label is kept, and later ones are dropped.
    if (everything || alternatives.empty()) {
      if (out.allFilesLabel.empty()) {
        out.allFilesLabel = label;
      }
      continue;
    }
    out.entries += label;
    out.entries += '\t';
    if (alternatives.size() == 1) {
      out.entries += alternatives.front();
    } else {
      // "*.{jpg,png}" reads better in the chooser than "{*.jpg,*.png}" and means the same.
      const bool allExtensions =
          std::all_of(alternatives.begin(), alternatives.end(), [](const std::string& a) {
            // A single pattern that fails this test, such as "*.jp?", makes the whole entry use
            // full patterns: "{*.jpg,*.jp?}".
            return a.size() > 2 && a.starts_with("*.") && a.find_first_of("*?", 2) == std::string::npos;
          });
      out.entries += allExtensions ? "*.{" : "{";
      for (std::size_t i = 0; i < alternatives.size(); ++i) {
        out.entries += (i == 0 ? "" : ",") + (allExtensions ? alternatives[i].substr(2) : alternatives[i]);
      }
      out.entries += '}';
    }
    out.entries += '\n';
  }
  return out;
}

}  // namespace tessaly
