#include "assets/assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/picture/picture.h"

namespace tessaly {
namespace {

// What a PNG file's header (IHDR) declares.
struct PngHeader {
  int width = 0;
  int height = 0;
  int bitDepth = 0;
  int colourType = 0;
};
// PNG colour types.
constexpr int kPngRgb = 2;
constexpr int kPngRgba = 6;

std::optional<PngHeader> ReadPngHeader(const Bytes& bytes) {
  const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() < 33 || !std::equal(std::begin(signature), std::end(signature), bytes.begin()) ||
      std::string(bytes.begin() + 12, bytes.begin() + 16) != "IHDR") {
    return std::nullopt;
  }
  auto be32 = [&](std::size_t at) {
    return static_cast<int>((bytes[at] << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3]);
  };
  return PngHeader{be32(16), be32(20), bytes[24], bytes[25]};
}

struct Rgba {
  int r, g, b, a;
};

Rgba PixelAt(const Picture& picture, int x, int y) {
  const std::uint8_t* p =
      picture.frames[0].rgba.data() + (static_cast<std::size_t>(y) * picture.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

int Luma(const Rgba& pixel) { return (pixel.r * 299 + pixel.g * 587 + pixel.b * 114) / 1000; }

// The art as the window shows it: decoded once by the program's own decoder.
const Picture& Background() {
  static const Picture picture = DecodePicture(BackgroundArt()).value_or(Picture{});
  return picture;
}

struct ArtCase {
  std::string name;
  const Bytes* bytes;
  int width;
  int height;
  int colourType;
};

TEST(Assets, EachPictureDecodesAtItsSizeAndFormat) {
  const ArtCase cases[] = {
      {"background art", &BackgroundArt(), 835, 519, kPngRgba},   // shown in display mode 0 under everything
      {"merge button art", &MergeButtonArt(), 100, 38, kPngRgb},  // a label's tiled background
      {"icon 16", &ProgramIcon(16), 16, 16, kPngRgba},
      {"icon 32", &ProgramIcon(32), 32, 32, kPngRgba},
      {"icon 48", &ProgramIcon(48), 48, 48, kPngRgba},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto header = ReadPngHeader(*c.bytes);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->bitDepth, 8);
    EXPECT_EQ(header->colourType, c.colourType);
    const auto picture = DecodePicture(*c.bytes);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->format, PictureFormat::kPng);
    EXPECT_EQ(picture->width, c.width);
    EXPECT_EQ(picture->height, c.height);
    EXPECT_EQ(picture->frames.size(), 1U);
  }
}

TEST(Assets, IconSizesAreTheOnesCarried) {
  for (int size : kProgramIconSizes) {
    EXPECT_FALSE(ProgramIcon(size).empty()) << size;
  }
  for (int size : {0, -16, 15, 24, 64, 256}) {
    EXPECT_TRUE(ProgramIcon(size).empty()) << size;
  }
}

TEST(Assets, IconsShowAShapeOnATransparentSurround) {
  for (int size : kProgramIconSizes) {
    SCOPED_TRACE(size);
    const auto icon = DecodePicture(ProgramIcon(size));
    ASSERT_TRUE(icon.has_value());
    // the rounded tile leaves the very corner clear and fills the middle
    EXPECT_LT(PixelAt(*icon, 0, 0).a, 128);
    EXPECT_EQ(PixelAt(*icon, size / 2, size / 2).a, 255);
  }
}

TEST(Assets, BackgroundIsOpaqueEverywhere) {
  // A transparent spot would show the window's grey through the backdrop.
  const Picture& art = Background();
  ASSERT_EQ(art.width, 835);
  const auto& rgba = art.frames[0].rgba;
  int clear = 0;
  for (std::size_t i = 3; i < rgba.size(); i += 4) {
    clear += rgba[i] != 255 ? 1 : 0;
  }
  EXPECT_EQ(clear, 0);
}

struct Area {
  std::string name;
  int left, top, width, height;
};

// The light panels lie exactly behind the picture boxes: every pixel along the inside of the edge is
// light and every pixel just outside it is dark backdrop. The result panel reaches up to its caption.
TEST(Assets, LightPanelsLieExactlyBehindThePictureBoxes) {
  const Picture& art = Background();
  ASSERT_EQ(art.width, 835);
  const Area panels[] = {
      {"template box", 28, 28, 257, 164},
      {"target box", 28, 265, 257, 164},
      {"result box with its header", 314, 28, 494, 380},
  };
  for (const auto& panel : panels) {
    SCOPED_TRACE(panel.name);
    const int right = panel.left + panel.width - 1;
    const int bottom = panel.top + panel.height - 1;
    int misplaced = 0;
    for (int x = panel.left; x <= right; ++x) {
      misplaced += Luma(PixelAt(art, x, panel.top)) < 140 ? 1 : 0;
      misplaced += Luma(PixelAt(art, x, bottom)) < 140 ? 1 : 0;
      misplaced += Luma(PixelAt(art, x, panel.top - 1)) > 60 ? 1 : 0;
      misplaced += Luma(PixelAt(art, x, bottom + 1)) > 60 ? 1 : 0;
    }
    for (int y = panel.top; y <= bottom; ++y) {
      misplaced += Luma(PixelAt(art, panel.left, y)) < 140 ? 1 : 0;
      misplaced += Luma(PixelAt(art, right, y)) < 140 ? 1 : 0;
      misplaced += Luma(PixelAt(art, panel.left - 1, y)) > 60 ? 1 : 0;
      misplaced += Luma(PixelAt(art, right + 1, y)) > 60 ? 1 : 0;
    }
    EXPECT_EQ(misplaced, 0);
    EXPECT_GT(Luma(PixelAt(art, panel.left + panel.width / 2, bottom - 2)), 200);
  }
}

// Each choice button's outline runs along the edges of its click area, and the backdrop starts right
// outside it, so the invisible click area and the face the user sees coincide.
TEST(Assets, ChoiceButtonsLieExactlyUnderTheClickAreas) {
  const Picture& art = Background();
  ASSERT_EQ(art.width, 835);
  const Area areas[] = {
      {"address, template", 24, 200, 104, 40},
      {"local upload, template", 184, 200, 104, 40},
      {"address, target", 24, 440, 104, 40},
      {"local upload, target", 184, 440, 104, 40},
  };
  for (const auto& area : areas) {
    SCOPED_TRACE(area.name);
    const int right = area.left + area.width - 1;
    const int bottom = area.top + area.height - 1;
    const int middleX = area.left + area.width / 2;
    const int middleY = area.top + area.height / 2;
    struct Edge {
      const char* side;
      int insideX, insideY, outsideX, outsideY;
    };
    const Edge edges[] = {
        {"left", area.left, middleY, area.left - 1, middleY},
        {"right", right, middleY, right + 1, middleY},
        {"top", middleX - 30, area.top, middleX - 30, area.top - 1},
        {"bottom", middleX + 30, bottom, middleX + 30, bottom + 1},
    };
    for (const auto& edge : edges) {
      SCOPED_TRACE(edge.side);
      const int inside = Luma(PixelAt(art, edge.insideX, edge.insideY));
      const int outside = Luma(PixelAt(art, edge.outsideX, edge.outsideY));
      EXPECT_GT(inside - outside, 25);
    }
    // the words in the middle of the face stand out from it
    int brightest = 0;
    for (int x = area.left + 8; x < right - 8; ++x) {
      brightest = std::max(brightest, Luma(PixelAt(art, x, middleY)));
    }
    EXPECT_GT(brightest, 180);
  }
}

// Tiled into its 101 × 39 label, the merge button repeats its first column and row at the right and
// bottom; the corners outside its rounded outline must match the backdrop around the label.
TEST(Assets, TiledMergeButtonBlendsIntoTheBackdrop) {
  const Picture& art = Background();
  const auto button = DecodePicture(MergeButtonArt());
  ASSERT_TRUE(button.has_value());
  ASSERT_EQ(button->width, 100);
  ASSERT_EQ(button->height, 38);
  const int labelLeft = 520;
  const int labelTop = 424;
  const int corners[][2] = {{0, 0}, {100, 0}, {0, 38}, {100, 38}};
  for (const auto& corner : corners) {
    SCOPED_TRACE(testing::Message() << "label corner " << corner[0] << "," << corner[1]);
    const Rgba shown = PixelAt(*button, corner[0] % 100, corner[1] % 38);
    const Rgba around = PixelAt(art, labelLeft + corner[0], labelTop + corner[1]);
    EXPECT_NEAR(shown.r, around.r, 3);
    EXPECT_NEAR(shown.g, around.g, 3);
    EXPECT_NEAR(shown.b, around.b, 3);
  }
  // the face itself differs clearly from the backdrop
  const Rgba face = PixelAt(*button, 8, 19);
  EXPECT_GT(std::abs(face.b - PixelAt(art, labelLeft + 8, labelTop + 19).b), 80);
}

}  // namespace
}  // namespace tessaly
