/*
 * Holds the changing state of a window's controls, one entry per index of the control table, and
 * turns events and setter calls into repaint requests and drawing. A setter changes the state and
 * asks the host to invalidate the area concerned; the drawing itself is done in Paint, control by
 * control. The pictures the boxes start with are decoded on a worker and handed over by
 * TakeStartPictures, which Paint runs first. An animation is a loop: ShowFrame renders a frame and
 * starts a timer, and TimerFired advances the box and calls ShowFrame again. ScaleTo rebuilds
 * layout and art from the unscaled table.
 */
#include "platform/toolkit/window_model.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/toolkit/toolkit_text.h"

namespace tessaly {

// Counting starts at 1, so 0 stays the mark of an image that was given no number yet. The atomic
// add returns the old value, so two threads calling at once still get different numbers.
std::uint64_t NewImageId() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1);
}

namespace {

// Art drawn for 96 dots per inch, resampled for `dpi` (its first frame: art does not move).
void ScaleArt(Picture& art, int dpi) {
  if (dpi == 96 || art.frames.empty()) {
    return;
  }
  // At least one pixel each way: a length that came out as 0 would leave nothing to draw, and
  // PaintLabel steps by the tile's size.
  const int width = std::max(1, ScaledLength(art.width, dpi));
  const int height = std::max(1, ScaledLength(art.height, dpi));
  std::vector<std::uint8_t> pixels =
      ResizeRgba(art.frames.front().rgba.data(), art.width, art.height, width, height);
  // When resampling yields nothing, the art stays whole at its old size.
  if (pixels.empty()) {
    return;
  }
  // Further frames would still have the old pixel count and not match the width and height set
  // below.
  art.frames.resize(1);
  art.frames.front().rgba = std::move(pixels);
  art.width = art.sourceWidth = width;
  art.height = art.sourceHeight = height;
}

}  // namespace

// The copy for logicalLayout_ is made before the argument is moved from because members are
// initialised in the order they are declared. Swapping the two declarations in the class would
// copy an emptied layout.
WindowModel::WindowModel(ControlLayout layout) : logicalLayout_(layout), layout_(std::move(layout)) {
  controls_.resize(static_cast<std::size_t>(layout_.Count()));
  for (int i = 0; i < layout_.Count(); ++i) {
    const ControlSpec& control = layout_.At(i);
    controls_[static_cast<std::size_t>(i)].caption = ToDisplayText(control.caption, control.wordWrap);
    MakeControlArt(i);
  }
  // The pictures the boxes start with are decoded meanwhile: while the display is opened and the
  // window mapped.
  std::vector<std::pair<int, Bytes>> start;
  for (int i = 0; i < layout_.Count(); ++i) {
    const ControlSpec& control = layout_.At(i);
    if (control.kind == ControlKind::kPictureBox && !control.picture.empty()) {
      // The worker gets its own list of indices and bytes, so it does not read layout_, which
      // ScaleTo may replace while decoding runs.
      start.emplace_back(i, control.picture);
    }
  }
  if (!start.empty()) {
    // A future from std::async waits in its destructor, so a model destroyed early still blocks
    // until the decoding is done.
    startPictures_ = std::async(std::launch::async, [start = std::move(start)] {
      std::vector<std::pair<int, std::optional<Picture>>> decoded;
      for (const auto& [control, bytes] : start) {
        decoded.emplace_back(control, DecodePicture(bytes));
      }
      return decoded;
    });
  }
}

// Works from layout_ and dpi_ as they stand, so ScaleTo sets both before calling it. Everything
// made here gets a new image number, since an adapter may still hold what it made of the old
// pixels.
void WindowModel::MakeControlArt(int control) {
  const ControlSpec& settings = layout_.At(control);
  ControlState& state = controls_[static_cast<std::size_t>(control)];
  if (settings.clickable) {
    const Bounds bounds = layout_.ClientBounds(control);
    // The tints are exactly as large as the client area; PaintTint passes the current client size
    // with these buffers, so they must be made again whenever the layout changes.
    state.hoverTint = {TintPixels(bounds.width, bounds.height, kHoverTint, kHoverOpacity), NewImageId()};
    state.busyTint = {TintPixels(bounds.width, bounds.height, kBusyTint, kBusyOpacity), NewImageId()};
  }
  if (settings.kind == ControlKind::kLabel && !settings.picture.empty()) {
    if (std::optional<Picture> art = DecodePicture(settings.picture)) {
      ScaleArt(*art, dpi_);
      const auto& pixels = art->frames.front().rgba;
      // The decoded art has four bytes a pixel, hence the division: a 10 by 10 tile is 400 bytes,
      // or 100 pixels. Blending it over the label's background leaves RGB, which PaintLabel draws
      // with 3 channels.
      state.tile = {BlendOver(pixels.data(), pixels.size() / 4, settings.background), art->width, art->height,
                    NewImageId()};
    }
  }
}

bool WindowModel::ScaleTo(int dpi) {
  if (dpi <= 0 || dpi == dpi_) {
    return true;
  }
  dpi_ = dpi;
  // Scaled from the table for 96 each time, not from the current one, so rounding does not add up
  // over several moves between displays.
  layout_ = ScaledLayout(logicalLayout_, dpi_);
  for (int i = 0; i < layout_.Count(); ++i) {
    MakeControlArt(i);
    ControlState& state = controls_[static_cast<std::size_t>(i)];
    const ControlSpec& control = layout_.At(i);
    // Before the start pictures are taken no box shows anything; they are scaled as they are taken.
    if (control.kind != ControlKind::kPictureBox || !state.box.Shows()) {
      continue;
    }
    // A still picture keeps only its drawn frame: it is decoded again for the new size, its face
    // outlines (in the picture's own pixels) kept.
    const Bytes bytes = state.box.PictureBytes();
    std::vector<Bounds> outlines = state.box.Outlines();
    const int selected = state.box.SelectedOutline();
    // Bytes equal to the control's own start picture mean art made for 96 dots per inch, which is
    // resampled by the display's scale. Any other picture is opened afresh against the box's new
    // client area.
    if (bytes == control.picture) {
      std::optional<Picture> art = DecodePicture(bytes);
      if (art) {
        ScaleArt(*art, dpi_);
      }
      state.box.Take(bytes, std::move(art));
    } else {
      state.box.Open(bytes, control, layout_.ClientBounds(i));
    }
    // Outlines go back after the picture, because giving a box a new picture removes them.
    if (!outlines.empty()) {
      state.box.SetOutlines(std::move(outlines), selected);
    }
    ShowFrame(i);
  }
  // The scale may be set before Attach, when there is no host to ask for a repaint.
  if (host_ != nullptr) {
    host_->Invalidate({0, 0, host_->ClientWidth(), host_->ClientHeight()});
  }
  return true;
}

void WindowModel::TakeStartPictures() {
  // The future is invalid when no box had a start picture and also after get() below, so later
  // calls return at once.
  if (!startPictures_.valid()) {
    return;
  }
  // No paint has happened without them, so nothing is drawn again.
  for (auto& [control, picture] : startPictures_.get()) {
    if (picture) {
      ScaleArt(*picture, dpi_);  // the art the boxes start with is made for 96 dots per inch
    }
    controls_[static_cast<std::size_t>(control)].box.Take(layout_.At(control).picture, std::move(picture));
    ShowFrame(control);
  }
}

// The host is not owned; it has to stay alive as long as the model may call it.
void WindowModel::Attach(WindowHost& host) { host_ = &host; }

void WindowModel::SetPicture(int control, const Bytes& bytes) {
  // Taken first, so that a start picture still being decoded cannot replace the new one
  // afterwards.
  TakeStartPictures();
  if (!Valid(control) || layout_.At(control).kind != ControlKind::kPictureBox) {
    return;
  }
  controls_[static_cast<std::size_t>(control)].box.Open(bytes, layout_.At(control),
                                                        layout_.ClientBounds(control));
  // The frame is rendered before the repaint is asked for, since Paint draws the box's last
  // rendered frame and does not render one itself.
  ShowFrame(control);
  Redraw(control);
}

void WindowModel::TakePicture(int control, Bytes bytes, std::optional<Picture> picture) {
  if (!Valid(control) || layout_.At(control).kind != ControlKind::kPictureBox) {
    return;
  }
  controls_[static_cast<std::size_t>(control)].box.Take(std::move(bytes), std::move(picture));
  ShowFrame(control);
  Redraw(control);
}

// A start picture counts only after TakeStartPictures has handed it to its box; until then the
// answer is false.
bool WindowModel::HasPicture(int control) const {
  return Valid(control) && controls_[static_cast<std::size_t>(control)].box.Shows();
}

Bytes WindowModel::PictureBytes(int control) const {
  return Valid(control) ? controls_[static_cast<std::size_t>(control)].box.PictureBytes() : Bytes();
}

const PictureBoxState* WindowModel::Box(int control) const {
  if (!Valid(control) || layout_.At(control).kind != ControlKind::kPictureBox) {
    return nullptr;
  }
  // The pointer stays good for the model's lifetime, as controls_ is sized once in the
  // constructor, but what it points to changes with the box.
  return &controls_[static_cast<std::size_t>(control)].box;
}

void WindowModel::SetOutlines(int control, std::vector<Bounds> outlines, int selected) {
  if (!Valid(control) || layout_.At(control).kind != ControlKind::kPictureBox) {
    return;
  }
  controls_[static_cast<std::size_t>(control)].box.SetOutlines(std::move(outlines), selected);
  Redraw(control);
}

void WindowModel::SetCaption(int control, const Text& caption) {
  if (!Valid(control)) {
    return;
  }
  controls_[static_cast<std::size_t>(control)].caption = ToDisplayText(caption, layout_.At(control).wordWrap);
  // A transparent label lies over what is beneath it: that is drawn again too.
  Redraw(control);
}

// The index must be a valid one, as it is not checked here. The reference is to the live caption,
// so a later SetCaption changes what it shows.
const std::string& WindowModel::Caption(int control) const {
  return controls_[static_cast<std::size_t>(control)].caption;
}

void WindowModel::SetLabelColours(int control, Rgb background, Rgb text) {
  if (!Valid(control)) {
    return;
  }
  // Both tables take the colours: ScaleTo rebuilds layout_ from logicalLayout_, and a change made
  // only to the first would be lost at the next change of scale.
  layout_.SetColours(control, background, text);
  logicalLayout_.SetColours(control, background, text);
  Redraw(control);
}

void WindowModel::SetBusy(bool busy) {
  // Set before the calls below, which depend on it: the cursor is derived from it, and the hovered
  // control is drawn again because its hover tint is left out while the window is busy.
  busy_ = busy;
  UpdateCursor();
  Redraw(hovered_);
}

void WindowModel::SetControlBusy(int control, bool busy) {
  if (!Valid(control)) {
    return;
  }
  controls_[static_cast<std::size_t>(control)].busy = busy;
  Redraw(control);
}

PointerShape WindowModel::Cursor() const {
  if (busy_) {
    return PointerShape::kWait;
  }
  return hovered_ >= 0 ? PointerShape::kHand : PointerShape::kArrow;
}

// Takes any index, -1 included, and does nothing for an invalid one or without a host. Callers can
// therefore pass hovered_ as it is.
void WindowModel::Redraw(int control) {
  if (host_ != nullptr && Valid(control)) {
    host_->Invalidate(layout_.VisibleBounds(control));
  }
}

void WindowModel::UpdateCursor() {
  if (host_ != nullptr) {
    host_->SetCursor(Cursor());
  }
}

void WindowModel::ShowFrame(int control) {
  ControlState& state = controls_[static_cast<std::size_t>(control)];
  const int delay = state.box.RenderFrame(layout_.At(control), layout_.ClientBounds(control));
  // Without a new number an adapter could go on showing the image it kept of the previous frame.
  state.frameId = NewImageId();
  if (host_ != nullptr) {
    // The control's index serves as the timer's id and comes back in TimerFired. A delay of 0 or
    // less stops a timer left from an earlier animation.
    host_->StartTimer(control, delay);
  }
}

void WindowModel::TimerFired(int id) {
  // When the box has nothing to advance to, no frame is shown and no new timer is started, which
  // ends the loop.
  if (Valid(id) && controls_[static_cast<std::size_t>(id)].box.Advance()) {
    ShowFrame(id);
    Redraw(id);
  }
}

void WindowModel::Paint(Painter& painter, const Bounds& area) {
  TakeStartPictures();
  painter.Clip(area);
  // Covers what no control paints; the controls are then laid over it in paint order.
  painter.Fill(area, kButtonFace);
  for (const int control : layout_.PaintOrder()) {
    const Bounds visible = Intersect(layout_.VisibleBounds(control), area);
    if (visible.Empty()) {
      continue;
    }
    // Each control is held to its visible part within the painted area, so the painting methods
    // below may draw past their edges.
    painter.Clip(visible);
    switch (layout_.At(control).kind) {
      case ControlKind::kPictureBox:
        PaintPictureBox(painter, control);
        break;
      case ControlKind::kLabel:
        PaintLabel(painter, control);
        break;
      case ControlKind::kTransparentLabel:
        PaintText(painter, control, layout_.ClientBounds(control));
        break;
    }
    // Last, so that the tint lies over all the control has drawn, and still under its clip.
    PaintTint(painter, control);
  }
}

void WindowModel::PaintPictureBox(Painter& painter, int control) {
  const ControlSpec& settings = layout_.At(control);
  const Bounds client = layout_.ClientBounds(control);
  // The picture may not fill the client area; the background shows around it, or alone when there
  // is no picture.
  painter.Fill(client, settings.background);
  const ControlState& state = controls_[static_cast<std::size_t>(control)];
  if (state.box.Shows()) {
    const FitResult& place = state.box.Place();
    painter.DrawImage({state.box.Drawn().data(), place.width, place.height, 3, state.frameId},
                      client.x + place.x, client.y + place.y);
  }
  PaintOutlines(painter, control);
  if (settings.border == Border::kSingle) {
    // The border runs along the outer bounds, not the client area that the picture is placed in.
    painter.Frame(layout_.OuterBounds(control), kBorderColour);
  }
}

void WindowModel::PaintOutlines(Painter& painter, int control) {
  const Bounds client = layout_.ClientBounds(control);
  const auto inset = [](const Bounds& b, int by) {
    return Bounds{b.x + by, b.y + by, b.width - 2 * by, b.height - 2 * by};
  };
  for (auto [line, chosen] : controls_[static_cast<std::size_t>(control)].box.OutlinesToDraw()) {
    line.x += client.x;
    line.y += client.y;
    // For a line of 20 by 20 at 10,10 that is not chosen, the thickness is 2: the outer shadow is
    // 22 by 22 at 9,9, the coloured lines are 20 by 20 at 10,10 and 18 by 18 at 11,11, and the
    // inner shadow is 16 by 16 at 12,12.
    const int thickness = chosen ? 3 : 2;
    // A dark edge on both sides keeps the line visible on light and dark pictures alike.
    painter.Frame(inset(line, -1), kOutlineShadow);
    painter.Frame(inset(line, thickness), kOutlineShadow);
    for (int step = 0; step < thickness; ++step) {
      painter.Frame(inset(line, step), chosen ? kChosenOutline : kOtherOutline);
    }
  }
}

void WindowModel::PaintLabel(Painter& painter, int control) {
  const Bounds client = layout_.ClientBounds(control);
  painter.Fill(client, layout_.At(control).background);
  const Tile& tile = controls_[static_cast<std::size_t>(control)].tile;
  // A label without art has a tile of size 0, and the loops below would not advance with a step of
  // 0.
  if (tile.width > 0 && tile.height > 0) {
    for (int y = 0; y < client.height; y += tile.height) {
      // Tiles at the right and bottom may stick out and are cut by the clip set in Paint: a client
      // 100 wide with tiles of 40 gets them at 0, 40 and 80.
      for (int x = 0; x < client.width; x += tile.width) {
        painter.DrawImage({tile.rgb.data(), tile.width, tile.height, 3, tile.id}, client.x + x, client.y + y);
      }
    }
  }
  PaintText(painter, control, client);
}

void WindowModel::PaintText(Painter& painter, int control, const Bounds& area) {
  const std::string& text = controls_[static_cast<std::size_t>(control)].caption;
  if (text.empty()) {
    return;
  }
  const ControlSpec& settings = layout_.At(control);
  TextStyle style{settings.fontHeight, settings.textColor, settings.horizontalAlign, settings.verticalAlign,
                  settings.wordWrap};
  if (settings.outlinedText) {
    // The letters drawn a pixel aside in every direction first, in the colour that stands out from
    // what lies beneath: an edge that keeps them legible on a picture of their own colour.
    TextStyle edge = style;
    edge.colour = TextOutlineColour(control);
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        // The middle position is left to the final drawing in the text's own colour, which must
        // come after these eight to lie on top.
        if (dx != 0 || dy != 0) {
          painter.DrawString(text, {area.x + dx, area.y + dy, area.width, area.height}, edge);
        }
      }
    }
  }
  painter.DrawString(text, area, style);
}

// Averages the brightness beneath the text, sampling every second pixel in both directions, and
// picks black or white against it. It is worked out at each paint of an outlined text, so it
// follows the picture and colours of the moment.
Rgb WindowModel::TextOutlineColour(int control) const {
  // What lies beneath: the picture of the box the text hangs in, else that box's background colour.
  const int parent = Valid(control) ? layout_.At(control).parent : -1;
  Rgb beneath = kButtonFace;
  long long lumaSum = 0;
  long long count = 0;
  if (parent >= 0) {
    beneath = layout_.At(parent).background;
    const PictureBoxState& box = controls_[static_cast<std::size_t>(parent)].box;
    const Bounds client = layout_.ClientBounds(parent);
    // Only the part of the text inside the parent's client area counts; if none is, count stays 0
    // and the plain background decides.
    const Bounds text = Intersect(layout_.VisibleBounds(control), client);
    if (box.Shows() && !text.Empty()) {
      const FitResult& place = box.Place();
      const Bounds drawn{client.x + place.x, client.y + place.y, place.width, place.height};
      const std::vector<std::uint8_t>& rgb = box.Drawn();
      for (int y = text.y; y < text.y + text.height; y += 2) {
        for (int x = text.x; x < text.x + text.width; x += 2) {
          int luma = 0;
          if (drawn.Contains(x, y)) {
            // The drawn picture is rows of three bytes a pixel: with a width of 100, the point 2
            // across and 1 down starts at byte (100 + 2) * 3 = 306.
            const std::uint8_t* p =
                &rgb[(static_cast<std::size_t>(y - drawn.y) * place.width + (x - drawn.x)) * 3];
            luma = (p[0] * 299 + p[1] * 587 + p[2] * 114) / 1000;
          } else {
            // Where the picture does not reach, the text lies on the box's background, which is
            // weighed in by its own brightness.
            luma = (beneath.r * 299 + beneath.g * 587 + beneath.b * 114) / 1000;
          }
          lumaSum += luma;
          ++count;
        }
      }
    }
  }
  // The weights add up to 1000, so the result stays within 0 to 255. A background of 200, 100, 50
  // gives 124200 / 1000 = 124, which is below 128, so the edge is white.
  const int luma = count > 0 ? static_cast<int>(lumaSum / count)
                             : (beneath.r * 299 + beneath.g * 587 + beneath.b * 114) / 1000;
  constexpr int kLightBackground = 128;
  return luma >= kLightBackground ? Rgb{0, 0, 0} : Rgb{255, 255, 255};
}

void WindowModel::PaintTint(Painter& painter, int control) {
  const ControlState& state = controls_[static_cast<std::size_t>(control)];
  const Tint* tint = nullptr;
  // A control's own busy state wins over hovering and shows whether or not the whole window is
  // busy.
  if (state.busy) {
    tint = &state.busyTint;
  } else if (control == hovered_ && !busy_) {
    tint = &state.hoverTint;
  }
  // Tints are made for clickable controls alone; for others the buffer is empty and nothing is
  // drawn.
  if (tint != nullptr && !tint->rgba.empty()) {
    const Bounds client = layout_.ClientBounds(control);
    painter.DrawImage({tint->rgba.data(), client.width, client.height, 4, tint->id}, client.x, client.y);
  }
}

void WindowModel::PointerMoved(int x, int y) {
  const int now = layout_.ClickableAt(x, y);
  // Repaints are asked for only when the pointer crosses to another control, not at each movement.
  // Either index may be -1, which Redraw ignores.
  if (now != hovered_) {
    const int before = hovered_;
    hovered_ = now;
    Redraw(before);
    Redraw(now);
  }
  UpdateCursor();
}

void WindowModel::PointerLeft() {
  if (hovered_ >= 0) {
    const int before = hovered_;
    hovered_ = -1;
    Redraw(before);
  }
  UpdateCursor();
}

void WindowModel::ButtonPressed(const PointerPress& press) {
  if (listener_ == nullptr) {
    return;
  }
  // The listener may run a nested event loop during which it is replaced: the one in force now.
  WindowListener& listener = *listener_;
  if (press.button == MouseButton::kRight) {
    listener.OnContextPress(press.x, press.y);
    return;
  }
  if (press.button != MouseButton::kLeft) {
    return;
  }
  // The second press of a double click is no press of its own; a third one is again.
  if (press.clicks % 2 == 0) {
    listener.OnDoublePress(press.x, press.y);
    return;
  }
  const std::optional<PressLanding> landing = layout_.LandPress(press.x, press.y);
  if (!landing) {
    return;
  }
  // A control that is not clickable can still react through its outlines; a press for which the
  // box yields no outline point is dropped.
  if (!landing->clickable) {
    const std::optional<std::pair<int, int>> point =
        controls_[static_cast<std::size_t>(landing->control)].box.OutlinePoint(landing->x, landing->y);
    if (point) {
      listener.OnOutlinePress(landing->control, point->first, point->second);
    }
    return;
  }
  // Passes on the landing's control and coordinates, not the window point of the press.
  listener.OnPress({landing->control, landing->x, landing->y, press.keys});
}

bool WindowModel::KeyPressed(const KeyStroke& key) { return listener_ != nullptr && listener_->OnKey(key); }

void WindowModel::TextArrived(const TextDrop& drop) {
  // An empty text is dropped here and does not reach the listener.
  if (listener_ != nullptr && !drop.utf8.empty()) {
    listener_->OnDrop(drop);
  }
}

void WindowModel::Closed() {
  if (listener_ != nullptr) {
    listener_->OnClose();
  }
}

}  // namespace tessaly
