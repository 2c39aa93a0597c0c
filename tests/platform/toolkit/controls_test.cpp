#include "platform/toolkit/controls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/toolkit/toolkit_text.h"
#include "tests/support/gbk.h"

namespace tessaly {
namespace {

using testing::Gbk;

ControlSpec Control(const char* name, int parent, Bounds bounds, Border border = Border::kNone) {
  ControlSpec spec;
  spec.name = name;
  spec.parent = parent;
  spec.bounds = bounds;
  spec.border = border;
  return spec;
}

// A backdrop with a bordered box holding a label, and a window-level area overlapping the box.
ControlLayout SmallLayout() {
  return ControlLayout({
      Control("area", -1, {10, 10, 20, 20}),                 // 0, topmost window child
      Control("backdrop", -1, {0, 0, 200, 100}),             // 1
      Control("box", 1, {20, 20, 50, 40}, Border::kSingle),  // 2, child of backdrop
      Control("notice", 2, {30, 30, 40, 20}),                // 3, child of box, partly outside it
      Control("under", 1, {25, 25, 10, 10}),                 // 4, below box
  });
}

TEST(ControlLayout, BoundsFollowParentsAndBorders) {
  const ControlLayout layout = SmallLayout();
  struct Case {
    const char* name = nullptr;
    Bounds outer, client, visible;
  };
  const Case cases[] = {
      {"backdrop", {0, 0, 200, 100}, {0, 0, 200, 100}, {0, 0, 200, 100}},
      {"box", {20, 20, 50, 40}, {21, 21, 48, 38}, {20, 20, 50, 40}},
      // Placed in the box's client area, clipped by it: 51..91 wide is cut at 69.
      {"notice", {51, 51, 40, 20}, {51, 51, 40, 20}, {51, 51, 18, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int index = layout.Find(c.name);
    ASSERT_GE(index, 0);
    for (const auto& [got, want] :
         {std::pair{layout.OuterBounds(index), c.outer}, std::pair{layout.ClientBounds(index), c.client},
          std::pair{layout.VisibleBounds(index), c.visible}}) {
      EXPECT_EQ(got.x, want.x);
      EXPECT_EQ(got.y, want.y);
      EXPECT_EQ(got.width, want.width);
      EXPECT_EQ(got.height, want.height);
    }
  }
}

TEST(ControlLayout, PaintsBottomFirstAndPressesReachTheTopmost) {
  const ControlLayout layout = SmallLayout();
  // Parents before their children; within a parent the table's last control first.
  EXPECT_EQ(layout.PaintOrder(), (std::vector<int>{1, 4, 2, 3, 0}));
  struct Case {
    int x, y;
    const char* want;  // "" for no control
  };
  const Case cases[] = {
      {15, 15, "area"},      // the window child lies over the backdrop
      {25, 25, "area"},      // and over the box beneath it
      {40, 40, "box"},       // the box lies above "under", listed after it
      {60, 55, "notice"},    // a child lies above its parent
      {75, 65, "backdrop"},  // the notice's part outside the box is clipped away
      {20, 45, "box"},       // the border belongs to the box
      {199, 99, "backdrop"}, {200, 50, ""}, {-1, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    const int hit = layout.ControlAt(c.x, c.y);
    EXPECT_EQ(hit < 0 ? std::string() : layout.At(hit).name, c.want);
  }
}

TEST(ControlLayout, AParentListedAfterItsChildHangsTheChildOffTheWindow) {
  const ControlLayout layout({Control("child", 1, {5, 5, 10, 10}), Control("parent", -1, {50, 50, 10, 10})});
  EXPECT_EQ(layout.At(0).parent, -1);
  EXPECT_EQ(layout.OuterBounds(0).x, 5);
}

// At 150 % the controls keep meeting where they met, each press still lands on the control drawn
// there, and text grows with them.
TEST(ScaledLayout, ScalesEdgesTextAndPressesAlike) {
  struct Case {
    const char* name;
    int dpi;
  };
  for (const Case c : {Case{"100 %", 96}, Case{"125 %", 120}, Case{"150 %", 144}, Case{"200 %", 192}}) {
    SCOPED_TRACE(c.name);
    std::vector<ControlSpec> specs = {
        Control("left", -1, {0, 0, 33, 20}), Control("right", -1, {33, 0, 33, 20}),
        Control("box", -1, {5, 25, 61, 41}, Border::kSingle), Control("inner", 2, {7, 3, 13, 11})};
    specs[1].fontHeight = 20;
    const ControlLayout logical{specs};
    const ControlLayout scaled = ScaledLayout(logical, c.dpi);
    ASSERT_EQ(scaled.Count(), logical.Count());
    const Bounds left = scaled.OuterBounds(0);
    const Bounds right = scaled.OuterBounds(1);
    EXPECT_EQ(left.x + left.width, right.x);  // neighbours still meet
    EXPECT_EQ(right.x + right.width, ScaledLength(66, c.dpi));
    EXPECT_EQ(scaled.At(0).fontHeight, c.dpi == 96 ? 0 : ScaledLength(kDefaultFontSize, c.dpi));
    EXPECT_EQ(scaled.At(1).fontHeight, ScaledLength(20, c.dpi));
    for (const auto& [x, y] :
         std::vector<std::pair<int, int>>{{1, 1}, {40, 10}, {20, 40}, {14, 30}, {60, 60}}) {
      EXPECT_EQ(scaled.ControlAt(ScaledLength(x, c.dpi), ScaledLength(y, c.dpi)), logical.ControlAt(x, y))
          << "at " << x << "," << y;
    }
  }
  EXPECT_EQ(ScaledLength(835, 144), 1253);  // halves round away from zero
  EXPECT_EQ(ScaledLength(519, 144), 779);
}

TEST(CentredFrame, UsesIntegerDivision) {
  const FramePosition position = CentredFrame(1281, 801, 842, 549);
  EXPECT_EQ(position.left, 219);
  EXPECT_EQ(position.top, 126);
}

// The program's filter: the pictures it can show, and everything.
const char kProgramFilter[] =
    "图片文件(*.jpg;*.bmp;*.png;*.gif)|*.jpg;*.jpeg;*.bmp;*.png;*.gif|任意文件（*.*）|*.*";

// A face outline and a press on it meet on the same pixels of the picture however the box shows it.
TEST(FaceOutlines, OutlinesAndPressesMapBetweenPictureAndBox) {
  struct Case {
    const char* name = nullptr;
    FitResult place;
    int pictureWidth = 0, pictureHeight = 0;
    Bounds face, drawn;
  };
  const Case cases[] = {
      {"shown at full size", {10, 20, 400, 300}, 400, 300, {100, 50, 80, 90}, {110, 70, 80, 90}},
      {"scaled down by four", {0, 5, 100, 75}, 400, 300, {100, 48, 80, 92}, {25, 17, 20, 23}},
      {"a tiny face stays visible", {0, 0, 100, 75}, 4000, 3000, {2000, 1500, 40, 30}, {50, 37, 4, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bounds drawn = OutlineInBox(c.face, c.place, c.pictureWidth, c.pictureHeight);
    EXPECT_EQ(std::vector<int>({drawn.x, drawn.y, drawn.width, drawn.height}),
              std::vector<int>({c.drawn.x, c.drawn.y, c.drawn.width, c.drawn.height}));
    // A press inside the drawn outline lands inside the face, in the picture's own pixels.
    const auto [x, y] = PointInPicture(drawn.x + drawn.width / 2, drawn.y + drawn.height / 2, c.place,
                                       c.pictureWidth, c.pictureHeight);
    EXPECT_TRUE(
        Bounds({c.face.x - 1, c.face.y - 1, std::max(c.face.width, 4 * c.pictureWidth / c.place.width) + 2,
                std::max(c.face.height, 4 * c.pictureHeight / c.place.height) + 2})
            .Contains(x, y))
        << x << "," << y;
  }
  EXPECT_EQ(PointInPicture(5, 5, {}, 0, 0), std::make_pair(0, 0)) << "an empty box maps to nothing";
}

TEST(OpenFilter, KeptClosedAndConvertedForTheChooser) {
  const Text imageFilter = Gbk(kProgramFilter);
  struct Case {
    const char* name;
    Text filter;
    Text kept;
    std::string entries;
    std::string allFiles;
  };
  const Case cases[] = {
      // The label's own list is left to the chooser, which shows the pattern it matches with; the
      // all-files entry becomes the chooser's own, so it is listed once.
      {"the program's filter", imageFilter, imageFilter + "||", "图片文件\t*.{jpg,jpeg,bmp,png,gif}\n",
       "任意文件（*.*）"},
      {"already closed", "Text|*.txt||", "Text|*.txt||", "Text\t*.txt\n", ""},
      {"patterns in capitals are matched in any case", "Photos (*.JPG)|*.JPG;*.jpg",
       "Photos (*.JPG)|*.JPG;*.jpg||", "Photos\t*.jpg\n", ""},
      {"pattern without extension", "Readme|README*||", "Readme|README*||", "Readme\treadme*\n", ""},
      {"patterns of several kinds", "Mixed|*.txt;READ*||", "Mixed|*.txt;READ*||", "Mixed\t{*.txt,read*}\n",
       ""},
      {"the chooser's own characters in a pattern are dropped", "A\tB|*.{x,y}", "A\tB|*.{x,y}||",
       "AB\t*.xy\n", ""},
      {"a label that is only a list keeps it", "(*.png)|*.png", "(*.png)|*.png||", "(*.png)\t*.png\n", ""},
      {"everything, alone", "All|*", "All|*||", "", "All"},
      {"unpaired label dropped", "Lonely", "Lonely||", "", ""},
      {"empty", "", "||", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CompleteOpenFilter(c.filter), c.kept);
    const ChooserFilterText chooser = ChooserFilter(CompleteOpenFilter(c.filter));
    EXPECT_EQ(chooser.entries, c.entries);
    EXPECT_EQ(chooser.allFilesLabel, c.allFiles);
  }
}

// What the chooser lists under the program's picture entry, by the toolkit's own matching.
TEST(OpenFilter, ThePictureEntryListsPicturesInAnyCase) {
  const std::string entries = ChooserFilter(Gbk(kProgramFilter)).entries;
  const std::string pattern =
      entries.substr(entries.find('\t') + 1, entries.find('\n') - entries.find('\t') - 1);
  struct Case {
    const char* name;
    bool listed;
  };
  const Case cases[] = {
      {"grace_hopper.jpg", true}, {"PHOTO.JPG", true},   {"Holiday.Jpeg", true},
      {"scan.bmp", true},         {"SCAN.BMP", true},    {"astronaut.png", true},
      {"Icon.PnG", true},         {"anim.gif", true},    {"ANIM.GIF", true},
      {"照片 1.jpg", true},       {"a.b.c.png", true},   {"notes.txt", false},
      {"notes.jpg.txt", false},   {"photo.jpgx", false}, {"jpg", false},
      {"photo.tiff", false},      {"photo.webp", false}, {"png", false},
      {"archive.gif.zip", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChooserPatternMatches(pattern, c.name), c.listed);
  }
}

TEST(ToolkitText, LineBreaksAndControlCharacters) {
  struct Case {
    const char* name;
    Text text;
    bool multiLine;
    std::string want;
  };
  const Case cases[] = {
      {"CRLF becomes one break", Gbk("图片由Tessaly生成\r\n请勿用于非法用途!"), true,
       "图片由Tessaly生成\n请勿用于非法用途!"},
      {"lone CR and LF", "a\rb\nc", true, "a\nb\nc"},
      {"one line drops breaks", "a\r\nb", false, "ab"},
      {"control characters dropped, tab a blank", std::string("a\x01\tb\x7F", 5), true, "a b"},
      {"ampersand and at sign stay", "&OK @1", false, "&OK @1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToDisplayText(c.text, c.multiLine), c.want);
  }
}

TEST(ToolkitText, WrapsAtBlanksOrBetweenCharacters) {
  // Every character is 10 wide, so 5 fit in 50.
  const auto measure = [](std::string_view) { return 10; };
  struct Case {
    const char* name;
    std::string text;
    int width;
    std::string want;
  };
  const Case cases[] = {
      {"fits", "abc de", 60, "abc de"},
      {"breaks at the last blank", "abc defg hi", 50, "abc\ndefg\nhi"},
      {"a long word breaks between characters", "abcdefghijk", 50, "abcde\nfghij\nk"},
      {"Chinese breaks between characters", "请勿用于非法用途", 50, "请勿用于非\n法用途"},
      {"a blank at the break is swallowed", "abcde fgh", 50, "abcde\nfgh"},
      {"existing breaks stay", "ab\ncd", 50, "ab\ncd"},
      {"narrower than a character", "abc", 5, "a\nb\nc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WrapText(c.text, c.width, measure), c.want);
  }
}

TEST(ToolkitText, CapCutsBetweenCharacters) {
  const Text chinese = Gbk("合成图");  // six bytes
  EXPECT_EQ(CapText(chinese, 10, "~"), chinese);
  EXPECT_EQ(CapText(chinese, 5, "~"), Gbk("合成") + "~");
  EXPECT_EQ(CapText("a" + chinese, 4, "~"), "a" + Gbk("合") + "~");
  EXPECT_EQ(CapText("abcdef", 3, ""), "abc");
}

}  // namespace
}  // namespace tessaly
