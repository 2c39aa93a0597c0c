#include "platform/toolkit/window_model.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/toolkit/toolkit_text.h"
#include "tests/platform/toolkit/window_test_support.h"

namespace tessaly {
namespace {

using testing::MakeBmp;
using testing::MemoryPainter;
using testing::Near;
using testing::RecordingHost;

Bytes ReadPicture(const std::string& name) {
  std::ifstream file(std::filesystem::path(TESSALY_PICTURES_DIR) / name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A rectangle as "x,y widthxheight".
std::string Edges(const Bounds& b) {
  return std::to_string(b.x) + "," + std::to_string(b.y) + " " + std::to_string(b.width) + "x" +
         std::to_string(b.height);
}

// A small window: a bordered picture box with an outlined notice hanging in it, a clickable label
// over the box's corner, and a plain label beside.
enum : int { kBox = 0, kNotice = 1, kButton = 2, kPlain = 3 };

ControlLayout SmallLayout() {
  std::vector<ControlSpec> controls(4);
  controls[kBox].name = "box";
  controls[kBox].kind = ControlKind::kPictureBox;
  controls[kBox].bounds = {10, 10, 102, 62};
  controls[kBox].border = Border::kSingle;
  controls[kBox].displayMode = DisplayMode::kFit;
  controls[kNotice].name = "notice";
  controls[kNotice].kind = ControlKind::kTransparentLabel;
  controls[kNotice].parent = kBox;
  controls[kNotice].bounds = {20, 40, 60, 20};
  controls[kNotice].caption = "note";
  controls[kNotice].textColor = {255, 0, 0};
  controls[kNotice].outlinedText = true;
  controls[kButton].name = "button";
  controls[kButton].kind = ControlKind::kTransparentLabel;
  controls[kButton].bounds = {120, 10, 40, 20};
  controls[kButton].clickable = true;
  controls[kPlain].name = "plain";
  controls[kPlain].kind = ControlKind::kLabel;
  controls[kPlain].bounds = {120, 40, 40, 20};
  controls[kPlain].caption = "a\r\nb";
  controls[kPlain].wordWrap = true;
  return ControlLayout(std::move(controls));
}

// Records what the model tells the program.
class Listener final : public WindowListener {
 public:
  void OnPress(const Press& press) override { log.push_back("press " + std::to_string(press.control)); }
  void OnDoublePress(int x, int y) override {
    log.push_back("double " + std::to_string(x) + "," + std::to_string(y));
  }
  void OnOutlinePress(int control, int x, int y) override {
    log.push_back("outline " + std::to_string(control) + " " + std::to_string(x) + "," + std::to_string(y));
  }
  void OnContextPress(int x, int y) override {
    log.push_back("context " + std::to_string(x) + "," + std::to_string(y));
  }
  bool OnKey(const KeyStroke& key) override {
    log.push_back("key " + std::to_string(key.key));
    return key.key == 's';
  }
  void OnDrop(const TextDrop& drop) override { log.push_back("drop " + drop.utf8); }
  void OnClose() override { log.push_back("close"); }

  std::vector<std::string> log;
};

struct Fixture {
  Fixture() : host(170, 80), model(SmallLayout()) {
    model.Attach(host);
    model.SetListener(&listener);
  }
  RecordingHost host;
  WindowModel model;
  Listener listener;
};

TEST(WindowModel, PressesReachWhatLiesUnderThem) {
  Fixture f;
  f.model.SetPicture(kBox, MakeBmp(100, 60, {10, 20, 30}));
  f.model.SetOutlines(kBox, {{10, 10, 20, 20}}, 0);
  struct Case {
    const char* name;
    PointerPress press;
    std::vector<std::string> heard;
  };
  const Case cases[] = {
      {"a clickable label", {MouseButton::kLeft, 125, 15, 1, kCtrlKey}, {"press 2"}},
      {"the second press of a double click", {MouseButton::kLeft, 125, 15, 2, 0}, {"double 125,15"}},
      {"a third press is one again", {MouseButton::kLeft, 125, 15, 3, 0}, {"press 2"}},
      {"a plain label", {MouseButton::kLeft, 125, 45, 1, 0}, {}},
      {"outside every control", {MouseButton::kLeft, 5, 5, 1, 0}, {}},
      // The box's client area starts at 11, 11; the picture fills it at its own size.
      {"a box with outlines", {MouseButton::kLeft, 31, 26, 1, 0}, {"outline 0 20,15"}},
      {"the notice over the box", {MouseButton::kLeft, 40, 55, 1, 0}, {}},
      {"the right button", {MouseButton::kRight, 40, 55, 1, 0}, {"context 40,55"}},
      {"the middle button", {MouseButton::kMiddle, 125, 15, 1, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.listener.log.clear();
    f.model.ButtonPressed(c.press);
    EXPECT_EQ(f.listener.log, c.heard);
  }
  // Keys, drops and the close go to the listener as they come; empty text is no drop.
  f.listener.log.clear();
  EXPECT_TRUE(f.model.KeyPressed({'s', kCtrlKey, 0, 0}));
  EXPECT_FALSE(f.model.KeyPressed({kEscapeKey, 0, 0, 0}));
  f.model.TextArrived({1, 2, ""});
  f.model.TextArrived({1, 2, "file:///a.png"});
  f.model.Closed();
  EXPECT_EQ(f.listener.log, (std::vector<std::string>{"key 115", "key 27", "drop file:///a.png", "close"}));
}

TEST(WindowModel, ThePointerLightsClickableControlsAndTheCursorSaysWhatIsUnderWay) {
  Fixture f;
  f.model.PointerMoved(125, 15);
  EXPECT_EQ(f.model.Hovered(), kButton);
  EXPECT_EQ(f.host.cursor, PointerShape::kHand);
  EXPECT_TRUE(f.host.InvalidatedAt(125, 15));

  MemoryPainter lit(170, 80);
  f.model.Paint(lit, {0, 0, 170, 80});
  MemoryPainter plain(170, 80);
  f.host.invalidated.clear();
  f.model.PointerMoved(5, 5);
  EXPECT_EQ(f.model.Hovered(), -1);
  EXPECT_EQ(f.host.cursor, PointerShape::kArrow);
  EXPECT_TRUE(f.host.InvalidatedAt(125, 15)) << "the light must go";
  f.model.Paint(plain, {0, 0, 170, 80});
  EXPECT_GT(lit.At(140, 20).r, plain.At(140, 20).r);

  // While work is under way: the busy cursor everywhere, the control under way dimmed, no light.
  f.model.PointerMoved(125, 15);
  f.model.SetBusy(true);
  f.model.SetControlBusy(kButton, true);
  EXPECT_EQ(f.host.cursor, PointerShape::kWait);
  MemoryPainter busy(170, 80);
  f.model.Paint(busy, {0, 0, 170, 80});
  EXPECT_LT(busy.At(140, 20).r + 40, plain.At(140, 20).r);
  f.model.SetControlBusy(kButton, false);
  f.model.SetBusy(false);
  EXPECT_EQ(f.host.cursor, PointerShape::kHand);
}

TEST(WindowModel, APictureIsDrawnInItsBoxAndAnAnimationAsksForItsFrames) {
  Fixture f;
  f.model.SetPicture(kBox, MakeBmp(50, 20, {0, 200, 0}));
  EXPECT_TRUE(f.model.HasPicture(kBox));
  EXPECT_TRUE(f.host.InvalidatedAt(60, 40));
  MemoryPainter painter(170, 80);
  f.model.Paint(painter, {0, 0, 170, 80});
  // Centred in the 100 × 60 client area at 11, 11: from 36, 31 to 86, 51, on the box colour, bordered.
  EXPECT_TRUE(Near(painter.At(60, 35), {0, 200, 0}));
  EXPECT_TRUE(Near(painter.At(20, 20), kButtonFace));
  EXPECT_TRUE(Near(painter.At(10, 10), kBorderColour));

  // Painting only a part leaves the rest as it was.
  MemoryPainter part(170, 80);
  f.model.Paint(part, {0, 0, 40, 40});
  EXPECT_TRUE(Near(part.At(60, 35), {0, 0, 0}));

  const Bytes animation = ReadPicture("gif_animated.gif");
  f.model.SetPicture(kBox, animation);
  ASSERT_EQ(f.host.timers[kBox], 100);
  f.host.invalidated.clear();
  f.model.TimerFired(kBox);
  EXPECT_EQ(f.host.timers[kBox], 200);
  EXPECT_TRUE(f.host.InvalidatedAt(60, 40));
  EXPECT_EQ(f.model.PictureBytes(kBox), animation);
  // A still picture after it stops the timer; empty bytes empty the box.
  f.model.SetPicture(kBox, MakeBmp(4, 4, {1, 2, 3}));
  EXPECT_EQ(f.host.timers[kBox], 0);
  f.model.SetPicture(kBox, {});
  EXPECT_FALSE(f.model.HasPicture(kBox));
  EXPECT_TRUE(f.model.PictureBytes(kBox).empty());
}

TEST(WindowModel, AtAnotherScaleTheTableItsTextAndItsPicturesFollow) {
  Fixture f;
  const Bytes picture = MakeBmp(100, 60, {10, 20, 30});
  f.model.SetPicture(kBox, picture);
  f.model.SetOutlines(kBox, {{10, 10, 20, 20}}, 0);
  f.model.SetLabelColours(kPlain, {1, 2, 3}, {4, 5, 6});
  ASSERT_TRUE(f.model.ScaleTo(144));
  // Every edge scaled, so controls that met still meet; the whole window drawn again.
  EXPECT_EQ(Edges(f.model.Layout().OuterBounds(kBox)), "15,15 153x93");
  EXPECT_EQ(Edges(f.model.Layout().OuterBounds(kButton)), "180,15 60x30");
  EXPECT_TRUE(f.host.InvalidatedAt(0, 0));
  EXPECT_TRUE(f.host.InvalidatedAt(169, 79));
  // The picture, its outlines and a colour set before the change are kept.
  EXPECT_EQ(f.model.PictureBytes(kBox), picture);
  ASSERT_NE(f.model.Box(kBox), nullptr);
  ASSERT_EQ(f.model.Box(kBox)->Outlines().size(), 1U);
  EXPECT_EQ(Edges(f.model.Box(kBox)->Outlines().front()), "10,10 20x20");
  EXPECT_TRUE(Near(f.model.Layout().At(kPlain).background, {1, 2, 3}));
  // The text is set larger; a press lands where the control is drawn now.
  MemoryPainter painter(260, 120);
  f.model.Paint(painter, {0, 0, 260, 120});
  ASSERT_FALSE(painter.texts.empty());
  for (const testing::DrawnText& text : painter.texts) {
    EXPECT_EQ(text.style.fontHeight, ScaledLength(kDefaultFontSize, 144)) << text.utf8;
  }
  f.listener.log.clear();
  f.model.ButtonPressed({MouseButton::kLeft, 190, 25, 1, 0});
  EXPECT_EQ(f.listener.log, std::vector<std::string>{"press 2"});
  // Back at 96 the table is the one it was made from.
  ASSERT_TRUE(f.model.ScaleTo(96));
  EXPECT_EQ(Edges(f.model.Layout().OuterBounds(kBox)), "10,10 102x62");
  EXPECT_EQ(f.model.Layout().At(kPlain).fontHeight, 0);
}

TEST(WindowModel, CaptionsAreDrawnAsUtf8) {
  Fixture f;
  EXPECT_EQ(f.model.Caption(kPlain), "a\nb");
  f.host.invalidated.clear();
  f.model.SetCaption(kButton, "\xC4\xA3\xB0\xE5");  // 模板 in GBK
  EXPECT_EQ(f.model.Caption(kButton), "模板");
  EXPECT_TRUE(f.host.InvalidatedAt(125, 15));
  f.model.SetLabelColours(kPlain, {1, 2, 3}, {4, 5, 6});
  MemoryPainter painter(170, 80);
  f.model.Paint(painter, {0, 0, 170, 80});
  EXPECT_TRUE(Near(painter.At(125, 45), {1, 2, 3}));
  bool found = false;
  for (const auto& text : painter.texts) {
    if (text.utf8 == "模板") {
      found = true;
      EXPECT_EQ(text.area.x, 120);
    }
  }
  EXPECT_TRUE(found);
}

// The notice keeps its colour and place and gets an edge that stands out from the picture beneath:
// dark over a light picture, light over a dark one.
TEST(WindowModel, AnOutlinedTextGetsAnEdgeOfTheBackgroundsContrast) {
  struct Case {
    const char* name = nullptr;
    Rgb picture;
    Rgb edge;
  };
  const Case cases[] = {
      {"orange", {255, 140, 0}, {0, 0, 0}},
      {"white", {250, 250, 250}, {0, 0, 0}},
      {"red", {200, 0, 0}, {255, 255, 255}},
      {"navy", {0, 0, 90}, {255, 255, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.model.SetPicture(kBox, MakeBmp(100, 60, c.picture));
    EXPECT_TRUE(Near(f.model.TextOutlineColour(kNotice), c.edge));
    MemoryPainter painter(170, 80);
    f.model.Paint(painter, {0, 0, 170, 80});
    std::vector<testing::DrawnText> notice;
    for (const auto& text : painter.texts) {
      if (text.utf8 == "note") {
        notice.push_back(text);
      }
    }
    ASSERT_EQ(notice.size(), 9U);
    // The edge first, a pixel aside in every direction, then the text itself in its own colour, at
    // its own place.
    for (std::size_t i = 0; i + 1 < notice.size(); ++i) {
      EXPECT_TRUE(Near(notice[i].style.colour, c.edge));
      EXPECT_LE(std::abs(notice[i].area.x - 31), 1);
      EXPECT_LE(std::abs(notice[i].area.y - 51), 1);
      EXPECT_FALSE(notice[i].area.x == 31 && notice[i].area.y == 51);
    }
    EXPECT_TRUE(Near(notice.back().style.colour, {255, 0, 0}));
    EXPECT_EQ(notice.back().area.x, 31);
    EXPECT_EQ(notice.back().area.y, 51);
  }
  // A text without the setting is drawn once.
  Fixture f;
  MemoryPainter painter(170, 80);
  f.model.Paint(painter, {0, 0, 170, 80});
  int plain = 0;
  for (const auto& text : painter.texts) {
    plain += text.utf8 == "a\nb" ? 1 : 0;
  }
  EXPECT_EQ(plain, 1);
}

}  // namespace
}  // namespace tessaly
