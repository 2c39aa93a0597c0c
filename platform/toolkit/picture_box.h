#pragma once
// What a picture box shows, apart from how it is drawn: the picture handed to it, where its animation
// stands, the frame to draw (RGB, placed in the box by its display mode) and the face outlines over it.
// Each window adapter keeps one per box, draws Drawn() and runs the frame timer; the rest is here, the
// same on every desktop, and works without a display.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/picture/picture.h"
#include "platform/toolkit/controls.h"

namespace tessaly {

class PictureBoxState {
 public:
  // Takes the picture `bytes` decode to, at its first frame and without outlines; a box that fits its
  // picture in gets it decoded no larger than it needs. Empty or undecodable bytes empty the box.
  void Open(const Bytes& bytes, const ControlSpec& control, const Bounds& client);
  // The same for a picture decoded elsewhere from `bytes` (nullopt: it did not decode).
  void Take(Bytes bytes, std::optional<Picture> picture);
  // Draws the current frame for the box; gives the milliseconds until the next frame falls due, or 0
  // when none will (a still picture, or an animation's last play has ended).
  int RenderFrame(const ControlSpec& control, const Bounds& client);
  // Moves on to the next frame, decoding it when it first falls due; false when nothing moves on.
  bool Advance();

  // True when the box shows a picture.
  bool Shows() const { return shows_; }
  // The bytes the shown picture was made from; empty when it shows none.
  Bytes PictureBytes() const { return shows_ ? bytes_ : Bytes(); }
  // Where the drawn frame lies in the box's client area.
  const FitResult& Place() const { return place_; }
  // The drawn frame: Place().width × Place().height × 3, RGB.
  const std::vector<std::uint8_t>& Drawn() const { return drawn_; }

  // Outlines rectangles of the picture, in its own pixels; the one at `selected` stands out.
  void SetOutlines(std::vector<Bounds> outlines, int selected);
  bool HasOutlines() const { return !outlines_.empty(); }
  // The outlines as set, and the index of the selected one.
  const std::vector<Bounds>& Outlines() const { return outlines_; }
  int SelectedOutline() const { return selectedOutline_; }
  // The outlines to draw, bottom first (the selected one last), each where it lies in the client area
  // and whether it is the selected one; none while no picture shows.
  std::vector<std::pair<Bounds, bool>> OutlinesToDraw() const;
  // The picture's own pixel under a point of the client area, for a press on the outlines; nullopt
  // when the box shows no outlines.
  std::optional<std::pair<int, int>> OutlinePoint(int x, int y) const;

 private:
  Bytes bytes_;
  std::optional<Picture> animation_;  // kept only while an animation has frames left to show
  // The animation's frames not decoded yet: each is decoded when it falls due, so a long animation
  // shows at once instead of holding the window until every frame is ready.
  std::unique_ptr<FrameStream> rest_;
  std::size_t frameCount_ = 0;  // frames the animation has, decoded or not
  std::size_t frame_ = 0;
  int playsLeft_ = 0;  // 0: for ever
  FitResult place_;
  std::vector<std::uint8_t> drawn_;
  bool shows_ = false;
  // The picture's own size, to which outlines and presses on them refer.
  int pictureWidth_ = 0;
  int pictureHeight_ = 0;
  std::vector<Bounds> outlines_;
  int selectedOutline_ = -1;
};

}  // namespace tessaly
