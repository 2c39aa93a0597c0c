#include "platform/toolkit/viewer_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "tests/platform/toolkit/window_test_support.h"

namespace tessaly {
namespace {

using testing::DrawnText;
using testing::MakeBmp;
using testing::MemoryPainter;
using testing::Near;
using testing::RecordingHost;

constexpr Rgb kGreen = {32, 160, 96};
constexpr Rgb kMagenta = {200, 40, 200};
constexpr Rgb kBlue = {48, 80, 192};

Picture Decoded(const Bytes& bytes) {
  std::optional<Picture> picture = DecodePicture(bytes);
  EXPECT_TRUE(picture);
  return picture ? *picture : Picture();
}

// A 1000 × 800 result, green with a magenta square from 500, 400 to 520, 420, seen in a 500 × 434
// window (a 500 × 400 viewing area below the bar), compared with a plain blue template of half its
// size.
struct Viewer {
  explicit Viewer(bool withBefore = true, int width = 500, int height = 400 + kViewerBarHeight)
      : host(width, height),
        model(Decoded(MakeBmp(1000, 800, kGreen, {500, 400, 20, 20}, kMagenta)),
              withBefore ? std::optional<Picture>(Decoded(MakeBmp(500, 400, kBlue))) : std::nullopt) {
    model.Attach(host);
  }
  // The window point where the picture's own point x, y is shown.
  std::pair<double, double> Shown(double x, double y) const {
    return {model.OriginX() + x * model.Scale(), model.OriginY() + y * model.Scale()};
  }
  RecordingHost host;
  ViewerModel model;
};

TEST(ViewerModel, ALargePictureOpensFittedASmallOneAtItsOwnSize) {
  Viewer large;
  EXPECT_DOUBLE_EQ(large.model.Scale(), 0.5);
  EXPECT_DOUBLE_EQ(large.model.OriginX(), 0);
  EXPECT_DOUBLE_EQ(large.model.OriginY(), kViewerBarHeight);
  EXPECT_TRUE(Near(large.model.ShownAt(255, kViewerBarHeight + 205), kMagenta));

  RecordingHost host(700, 600);
  ViewerModel small(Decoded(MakeBmp(100, 50, kGreen)), std::nullopt);
  small.Attach(host);
  EXPECT_DOUBLE_EQ(small.Scale(), 1.0);
  // Centred in the 700 × 566 viewing area.
  EXPECT_DOUBLE_EQ(small.OriginX(), 300);
  EXPECT_DOUBLE_EQ(small.OriginY(), kViewerBarHeight + 258);
  EXPECT_FALSE(small.HasBefore());
  small.ToggleCompare();
  EXPECT_FALSE(small.ShowingBefore());
}

TEST(ViewerModel, TheWheelZoomsAboutThePointerWithinItsBounds) {
  Viewer v;
  const auto [x, y] = v.Shown(510, 410);  // the middle of the square
  v.model.WheelTurned(static_cast<int>(x), static_cast<int>(y), 2, 0);
  EXPECT_NEAR(v.model.Scale(), 0.5 * 1.25 * 1.25, 1e-9);
  const auto [x2, y2] = v.Shown(510, 410);
  EXPECT_NEAR(x2, static_cast<int>(x), 1.0);
  EXPECT_NEAR(y2, static_cast<int>(y), 1.0);
  EXPECT_TRUE(v.host.InvalidatedAt(250, 200));
  // Out as far as the fitted size, in as far as the largest zoom.
  v.model.WheelTurned(250, 200, -30, 0);
  EXPECT_DOUBLE_EQ(v.model.Scale(), 0.5);
  v.model.WheelTurned(250, 200, 60, 0);
  EXPECT_DOUBLE_EQ(v.model.Scale(), kViewerMaxScale);
  // Over the bar the wheel does nothing.
  v.model.WheelTurned(250, 5, -3, 0);
  EXPECT_DOUBLE_EQ(v.model.Scale(), kViewerMaxScale);
}

TEST(ViewerModel, ButtonsKeysAndDoubleClicksChooseFitOrActualSize) {
  Viewer v;
  const Bounds actual = v.model.ButtonBounds(ViewerModel::Button::kActualSize);
  v.model.ButtonPressed({MouseButton::kLeft, actual.x + 5, actual.y + 5, 1, 0});
  EXPECT_DOUBLE_EQ(v.model.Scale(), 1.0);
  // The middle of the picture stays in the middle of the view.
  const auto [mx, my] = v.Shown(500, 400);
  EXPECT_NEAR(mx, 250, 1.0);
  EXPECT_NEAR(my, kViewerBarHeight + 200, 1.0);
  EXPECT_TRUE(Near(v.model.ShownAt(260, kViewerBarHeight + 210), kMagenta));

  EXPECT_TRUE(v.model.KeyPressed({'f', 0, 0, 0}));
  EXPECT_DOUBLE_EQ(v.model.Scale(), 0.5);
  EXPECT_TRUE(v.model.KeyPressed({'1', 0, 0, 0}));
  EXPECT_DOUBLE_EQ(v.model.Scale(), 1.0);
  EXPECT_TRUE(v.model.KeyPressed({'-', 0, 0, 0}));
  EXPECT_NEAR(v.model.Scale(), 0.8, 1e-9);
  EXPECT_TRUE(v.model.KeyPressed({'+', 0, 0, 0}));
  EXPECT_NEAR(v.model.Scale(), 1.0, 1e-9);
  EXPECT_FALSE(v.model.KeyPressed({'s', kCtrlKey, 0, 0}));

  // A double click on the picture: from fitted to its own pixels at that point, and back.
  v.model.Fit();
  const auto [sx, sy] = v.Shown(510, 410);
  v.model.ButtonPressed({MouseButton::kLeft, static_cast<int>(sx), static_cast<int>(sy), 2, 0});
  EXPECT_DOUBLE_EQ(v.model.Scale(), 1.0);
  EXPECT_TRUE(Near(v.model.ShownAt(static_cast<int>(sx), static_cast<int>(sy)), kMagenta));
  v.model.ButtonPressed({MouseButton::kLeft, 100, 100, 2, 0});
  EXPECT_DOUBLE_EQ(v.model.Scale(), 0.5);

  bool closed = false;
  v.model.SetCloseHandler([&closed] { closed = true; });
  EXPECT_TRUE(v.model.KeyPressed({kEscapeKey, 0, 0, 0}));
  EXPECT_TRUE(closed);
}

TEST(ViewerModel, DraggingMovesThePictureButNotOutOfSight) {
  Viewer v;
  v.model.ShowActualSize();
  const double startX = v.model.OriginX();
  const double startY = v.model.OriginY();
  v.model.ButtonPressed({MouseButton::kLeft, 200, 200, 1, 0});
  EXPECT_EQ(v.host.cursor, PointerShape::kMove);
  v.model.PointerMoved(170, 220);
  EXPECT_DOUBLE_EQ(v.model.OriginX(), startX - 30);
  EXPECT_DOUBLE_EQ(v.model.OriginY(), startY + 20);
  // Far past an edge: the picture's edge stops at the view's.
  v.model.PointerMoved(5000, 5000);
  EXPECT_DOUBLE_EQ(v.model.OriginX(), 0);
  EXPECT_DOUBLE_EQ(v.model.OriginY(), kViewerBarHeight);
  v.model.ButtonReleased(MouseButton::kLeft, 5000, 5000);
  EXPECT_EQ(v.host.cursor, PointerShape::kArrow);
  // A drag whose moves the desktop folded together ends where the button comes up.
  v.model.ButtonPressed({MouseButton::kLeft, 300, 300, 1, 0});
  v.model.ButtonReleased(MouseButton::kLeft, 290, 280);
  EXPECT_DOUBLE_EQ(v.model.OriginX(), -10);
  EXPECT_DOUBLE_EQ(v.model.OriginY(), kViewerBarHeight - 20);
  // Moves without the button do not drag.
  v.model.PointerMoved(100, 100);
  EXPECT_DOUBLE_EQ(v.model.OriginX(), -10);
}

TEST(ViewerModel, TheComparisonShowsTheTemplateInThePicturesPlace) {
  Viewer v;
  v.model.ShowActualSize();
  const auto [x, y] = v.Shown(510, 410);
  const int px = static_cast<int>(x);
  const int py = static_cast<int>(y);
  EXPECT_TRUE(Near(v.model.ShownAt(px, py), kMagenta));
  const Bounds compare = v.model.ButtonBounds(ViewerModel::Button::kCompare);
  v.model.ButtonPressed({MouseButton::kLeft, compare.x + 5, compare.y + 5, 1, 0});
  EXPECT_TRUE(v.model.ShowingBefore());
  EXPECT_DOUBLE_EQ(v.model.Scale(), 1.0) << "the same zoom and place";
  EXPECT_TRUE(Near(v.model.ShownAt(px, py), kBlue, 6));
  EXPECT_NE(v.model.StatusText().find("模板图"), std::string::npos);
  EXPECT_TRUE(v.model.KeyPressed({' ', 0, 0, 0}));
  EXPECT_FALSE(v.model.ShowingBefore());
  EXPECT_NE(v.model.StatusText().find("100%"), std::string::npos);

  // What is painted is what ShownAt says, with the bar above.
  MemoryPainter painter(500, 400 + kViewerBarHeight);
  v.model.Paint(painter, {0, 0, 500, 400 + kViewerBarHeight});
  EXPECT_TRUE(Near(painter.At(px, py), kMagenta));
  EXPECT_TRUE(Near(painter.At(10, 300), kGreen));
  EXPECT_FALSE(painter.texts.empty());
}

// A new result of the same size takes the old one's place at the same zoom and place; one of another
// size is fitted.
TEST(ViewerModel, ANewResultKeepsTheViewWhenItHasTheSameSize) {
  Viewer v;
  v.model.ShowActualSize();
  v.model.ZoomAt(100, 100, 2.0);
  const double scale = v.model.Scale();
  const double x = v.model.OriginX();
  const double y = v.model.OriginY();
  v.model.Replace(Decoded(MakeBmp(1000, 800, kBlue)), std::nullopt);
  EXPECT_DOUBLE_EQ(v.model.Scale(), scale);
  EXPECT_DOUBLE_EQ(v.model.OriginX(), x);
  EXPECT_DOUBLE_EQ(v.model.OriginY(), y);
  EXPECT_TRUE(Near(v.model.ShownAt(250, 200), kBlue));
  EXPECT_FALSE(v.model.HasBefore());
  EXPECT_TRUE(v.host.InvalidatedAt(250, 200));
  v.model.Replace(Decoded(MakeBmp(2000, 400, kGreen)), std::nullopt);
  EXPECT_DOUBLE_EQ(v.model.Scale(), 0.25);
  EXPECT_EQ(v.model.PictureWidth(), 2000);
}

TEST(ViewerModel, AFittedViewFollowsTheWindowsSize) {
  Viewer v(false);
  v.model.Resized(250, 200 + kViewerBarHeight);
  EXPECT_DOUBLE_EQ(v.model.Scale(), 0.25);
  v.model.ShowActualSize();
  v.model.Resized(1200, 900 + kViewerBarHeight);
  EXPECT_DOUBLE_EQ(v.model.Scale(), 1.0) << "a chosen zoom stays";
  // The picture now fits: it is centred.
  EXPECT_DOUBLE_EQ(v.model.OriginX(), 100);
}

// The bar, its buttons and its text follow the display's scale, as the window is made for it and when it
// moves to another display; the picture stays in the display's own pixels (100 % is one pixel).
TEST(ViewerModel, TheBarFollowsTheDisplaysScaleThePictureItsPixels) {
  struct Case {
    const char* name = nullptr;
    int dpi = 96;
    int barHeight = 0;
    Bounds compareButton;
    int fontHeight = 0;
  };
  const Case cases[] = {
      {"100 %", 96, 34, {228, 4, 150, 26}, 14},
      {"150 %", 144, 51, {342, 6, 225, 39}, 21},
      {"200 %", 192, 68, {456, 8, 300, 52}, 28},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The window at the display's scale, as the desktop makes it: 600 × 434 at 96.
    RecordingHost host(ScaledLength(600, c.dpi), ScaledLength(400 + kViewerBarHeight, c.dpi));
    ViewerModel model(Decoded(MakeBmp(600, 400, kGreen, {290, 190, 20, 20}, kMagenta)), std::nullopt);
    EXPECT_TRUE(model.ScaleTo(c.dpi));
    model.Attach(host);
    EXPECT_EQ(model.BarHeight(), c.barHeight);
    EXPECT_EQ(model.Viewport().y, c.barHeight);
    const Bounds compare = model.ButtonBounds(ViewerModel::Button::kCompare);
    EXPECT_EQ(compare.x, c.compareButton.x);
    EXPECT_EQ(compare.y, c.compareButton.y);
    EXPECT_EQ(compare.width, c.compareButton.width);
    EXPECT_EQ(compare.height, c.compareButton.height);
    // The picture fits: at its own size, one window pixel a picture pixel, centred below the bar.
    EXPECT_DOUBLE_EQ(model.Scale(), 1.0);
    const Bounds view = model.Viewport();
    EXPECT_TRUE(Near(model.ShownAt(view.x + view.width / 2, view.y + view.height / 2), kMagenta));

    MemoryPainter painter(host.ClientWidth(), host.ClientHeight());
    model.Paint(painter, {0, 0, host.ClientWidth(), host.ClientHeight()});
    ASSERT_EQ(painter.texts.size(), 4U) << "three buttons and the status";
    for (const DrawnText& text : painter.texts) {
      SCOPED_TRACE(text.utf8);
      EXPECT_EQ(text.style.fontHeight, c.fontHeight);
      EXPECT_LE(text.area.y + text.area.height, c.barHeight);
    }
    // The button is pressed where it is drawn.
    const Bounds fit = model.ButtonBounds(ViewerModel::Button::kFit);
    model.KeyPressed({'-', 0, 0, 0});
    model.ButtonPressed({MouseButton::kLeft, fit.x + fit.width - 2, fit.y + fit.height - 2, 1, 0});
    EXPECT_DOUBLE_EQ(model.Scale(), c.dpi / 96.0) << "fitted: the picture fills the larger view";
  }

  // Moved from a display of 100 % to one of 150 %: the bar grows, the fitted picture follows the
  // window's new size.
  Viewer v(false);
  EXPECT_DOUBLE_EQ(v.model.Scale(), 0.5);
  EXPECT_TRUE(v.model.ScaleTo(144));
  v.model.Resized(750, ScaledLength(400 + kViewerBarHeight, 144));
  EXPECT_EQ(v.model.Viewport().y, 51);
  EXPECT_DOUBLE_EQ(v.model.Scale(), 0.75);
  EXPECT_DOUBLE_EQ(v.model.OriginY(), 51);
}

}  // namespace
}  // namespace tessaly
