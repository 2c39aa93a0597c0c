#include "platform/toolkit/picture_box.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tessaly {
namespace {

Bytes ReadPicture(const std::string& name) {
  std::ifstream file(std::filesystem::path(TESSALY_PICTURES_DIR) / name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

ControlSpec Box(DisplayMode mode) {
  ControlSpec box;
  box.kind = ControlKind::kPictureBox;
  box.displayMode = mode;
  return box;
}

// The four-frame animation (100, 200, 300, 400 ms) plays its frames in order, as many times as the
// file says, then keeps its last frame on show.
TEST(PictureBoxState, AnAnimationPlaysItsFramesAndStopsOnItsLast) {
  const Bytes bytes = ReadPicture("gif_animated.gif");
  const std::optional<Picture> decoded = DecodePicture(bytes);
  ASSERT_TRUE(decoded);
  ASSERT_GT(decoded->loopCount, 0);
  const ControlSpec box = Box(DisplayMode::kTopLeft);
  const Bounds client{0, 0, 60, 40};
  PictureBoxState state;
  state.Open(bytes, box, client);
  std::vector<int> delays;
  for (int shown = 0; shown < 100; ++shown) {
    const int delay = state.RenderFrame(box, client);
    ASSERT_TRUE(state.Shows());
    delays.push_back(delay);
    if (delay == 0) {
      break;
    }
    ASSERT_TRUE(state.Advance());
  }
  std::vector<int> expected;
  for (int play = 0; play < decoded->loopCount; ++play) {
    expected.insert(expected.end(), {100, 200, 300, 400});
  }
  expected.back() = 0;  // the last frame of the last play stays
  EXPECT_EQ(delays, expected);
  EXPECT_FALSE(state.Advance()) << "nothing moves after the last play";
  EXPECT_EQ(state.PictureBytes(), bytes);
  EXPECT_EQ(state.Drawn().size(), std::size_t{30} * 20 * 3);
}

TEST(PictureBoxState, StillPicturesEmptyBytesAndOutlines) {
  const ControlSpec box = Box(DisplayMode::kFit);
  const Bounds client{0, 0, 40, 40};
  PictureBoxState state;
  state.Open(ReadPicture("png_rgb8.png"), box, client);
  EXPECT_EQ(state.RenderFrame(box, client), 0) << "a still picture has no next frame";
  ASSERT_TRUE(state.Shows());

  // Outlines: the selected one is drawn last, and a press maps back into the picture.
  const FitResult place = state.Place();
  state.SetOutlines({{0, 0, 8, 8}, {2, 2, 8, 8}}, 0);
  const std::vector<std::pair<Bounds, bool>> drawn = state.OutlinesToDraw();
  ASSERT_EQ(drawn.size(), 2u);
  EXPECT_FALSE(drawn[0].second);
  EXPECT_TRUE(drawn[1].second);
  EXPECT_EQ(drawn[1].first.x, place.x);
  ASSERT_TRUE(state.OutlinePoint(place.x, place.y));
  EXPECT_EQ(*state.OutlinePoint(place.x, place.y), std::make_pair(0, 0));

  // Undecodable bytes, then none at all, empty the box and drop the outlines.
  for (const Bytes& bytes : {Bytes{'n', 'o', 't'}, Bytes{}}) {
    state.Open(bytes, box, client);
    EXPECT_EQ(state.RenderFrame(box, client), 0);
    EXPECT_FALSE(state.Shows());
    EXPECT_TRUE(state.PictureBytes().empty());
    EXPECT_TRUE(state.OutlinesToDraw().empty());
    EXPECT_FALSE(state.OutlinePoint(0, 0));
  }
}

}  // namespace
}  // namespace tessaly
