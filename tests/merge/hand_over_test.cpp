// Pictures handed over by drag and drop or paste: what the text names, and that it runs exactly what
// the dialogs of the choice areas run.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "merge/hand_over.h"
#include "merge/merge_request.h"
#include "merge/workflow.h"
#include "platform/codec/encoding.h"
#include "tests/merge/workflow_fixture.h"
#include "tests/support/gbk.h"

namespace tessaly {
namespace {

using testing::Gbk;
using testing::Reply;
using Kind = HandedPicture::Kind;

// The text is read like a URI list: blank lines and lines starting with "#" are passed over,
// blanks around an entry are dropped, and the first entry decides.
TEST(ParseHandedText, WhatTheTextNames) {
  struct Case {
    std::string name;
    std::string text;
    // Nothing here means that the text names no picture; the location is then not compared.
    std::optional<Kind> kind;
    std::string location;  // UTF-8: a file's path as the file system's bytes, an address as GBK
  };
  // Escapes are decoded in file URIs but kept in addresses, where "%E5%9B%BE" must reach the
  // server as written. A broken escape stays as it is: in "100%25%zz" the "%25" becomes "%" and
  // "%zz" is copied, giving "100%%zz". A name with "%00" is refused, since a path handed to the
  // system would end at the zero byte and name another file. Schemes match in either case, yet an
  // address keeps its own spelling.
  const Case cases[] = {
      {"file URI from a file manager", "file:///home/u/%E7%9B%AE%E6%A0%87%20%E5%9B%BE.png\r\n", Kind::kFile,
       "/home/u/目标 图.png"},
      {"several files: the first", "file:///a/one.png\r\nfile:///a/two.png\r\n", Kind::kFile, "/a/one.png"},
      {"comments and blank lines first", "# from a file manager\r\n\r\n  file:///a/b.jpg  \r\n", Kind::kFile,
       "/a/b.jpg"},
      {"localhost is this machine", "file://localhost/a/b.jpg", Kind::kFile, "/a/b.jpg"},
      {"one slash", "file:/a/b.jpg", Kind::kFile, "/a/b.jpg"},
      {"scheme in capitals", "FILE:///a/b.jpg", Kind::kFile, "/a/b.jpg"},
      {"an escaped percent and a bad escape", "file:///a/100%25%zz.png", Kind::kFile, "/a/100%%zz.png"},
      {"plain path", "/home/u/照片.jpg\n", Kind::kFile, "/home/u/照片.jpg"},
      {"address from a browser", "https://img.example/a.png?s=1&t=%E5%9B%BE\r\n", Kind::kAddress,
       "https://img.example/a.png?s=1&t=%E5%9B%BE"},
      {"plain http", "HTTP://img.example/a.png", Kind::kAddress, "HTTP://img.example/a.png"},
      {"address with Chinese", "https://img.example/图.png", Kind::kAddress, "https://img.example/图.png"},
      // Names program text cannot spell still name their files, byte for byte.
      {"Latin", "file:///a/%C3%84rger.png", Kind::kFile, "/a/Ärger.png"},
      {"Hangul", "file:///a/%EC%82%AC%EC%A7%84.jpg", Kind::kFile, "/a/사진.jpg"},
      {"emoji", "file:///a/%F0%9F%98%80.png", Kind::kFile, "/a/😀.png"},
      {"a plain path with an emoji", "/a/😀 b.png", Kind::kFile, "/a/😀 b.png"},
      {"bytes that are no UTF-8", "file:///a/%FF%FE.png", Kind::kFile, "/a/\xFF\xFE.png"},
      {"another host's file", "file://server/a/b.jpg", std::nullopt, ""},
      {"a zero byte in the name", "file:///a/b%00.png", std::nullopt, ""},
      {"another scheme", "ftp://h/a.png", std::nullopt, ""},
      {"a relative path", "pictures/a.png", std::nullopt, ""},
      {"plain words", "hello", std::nullopt, ""},
      {"nothing", "\r\n# only a comment\r\n", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<HandedPicture> handed = ParseHandedText(c.text);
    // Stops the test on a mismatch, so that below a parsed result also means c.kind has a value to
    // dereference.
    ASSERT_EQ(handed.has_value(), c.kind.has_value());
    if (handed) {
      EXPECT_EQ(handed->kind, *c.kind);
      // Addresses are expected as GBK program text, paths as the unchanged bytes of the file
      // system.
      EXPECT_EQ(handed->location, c.kind == Kind::kAddress ? Gbk(c.location) : c.location);
    }
  }
}

// What a handler run left behind, to compare a hand-over with a dialog choice.
struct Trace {
  std::vector<std::string> fields;
  std::string shown;
  std::vector<std::string> errorBoxes;
  // Body of the latest face check the service has received, or empty if there was none.
  std::string requestBody;
  // Counted by the service since the test began, not per run, so it grows from one run to the
  // next.
  std::size_t downloads;

  // Compares all members, so a member added to Trace takes part in the comparison without further
  // work.
  bool operator==(const Trace&) const = default;
};

// Works byte by byte, so names that are not valid UTF-8 are encoded too. Capitals and other
// characters outside the short list are escaped as well, which a URI allows: "A" becomes "%41".
std::string PercentEncodeUtf8(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : path) {
    // Plain char may be signed; without the cast a byte such as 0xE7 could be negative and index
    // outside kHex. As unsigned it splits into 14 and 7 and gives "%E7".
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '/' || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || byte == '.' ||
        byte == '-') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

class HandOverTest : public testing::WorkflowTest {
 protected:
  // Has to be called right after the run it describes, before another run reaches the service: the
  // request body and the download count come from service_, which the runs of a test share. The
  // three fields are those of the given box, so template and target runs can be checked by the
  // same code.
  Trace TraceOf(const testing::HandlerRun& run, PictureBox box) const {
    const AppState& s = run.state;
    const bool isTemplate = box == PictureBox::kTemplate;
    return {{std::to_string(isTemplate ? s.templateReady : s.targetReady),
             isTemplate ? s.templateSource : s.targetSource, isTemplate ? s.templatePath : s.targetPath},
            std::string(AsView(run.window.Shown(box))),
            run.window.ErrorBoxes(),
            service_.FaceChecks().empty() ? "" : service_.FaceChecks().back().body,
            service_.Downloads().size()};
  }
};

struct BoxCase {
  std::string name;
  PictureBox box;
  ClickArea localArea;
  ClickArea addressArea;
};
const BoxCase kBoxes[] = {
    {"template", PictureBox::kTemplate, ClickArea::kLocalTemplate, ClickArea::kUrlTemplate},
    {"target", PictureBox::kTarget, ClickArea::kLocalTarget, ClickArea::kUrlTarget},
};

// Whatever the file's name, the dialog's path and a dropped one reach the read as the file system's own
// bytes: the service gets the file's content, and the box shows it.
TEST_F(HandOverTest, DroppedFileRunsWhatTheOpenDialogRuns) {
  const testing::ScratchDirectory scratch;
  const std::string picture = testing::PictureFile("png_rgb8.png");
  // The last name starts with two bytes that are not valid UTF-8; a conversion to text anywhere on
  // the way to the file would lose it.
  for (const char* name : {"目标 图 1.png", "Ärger.png", "사진 한 장.png", "😀.png", "\xFF\xFE latin-1.png"}) {
    SCOPED_TRACE(name);
    const std::string path = scratch.Write(name, picture);
    // The second entry names a file outside the scratch directory, so a hand-over that went past
    // the first entry would leave a different trace.
    const std::string uriList = "file://" + PercentEncodeUtf8(path) + "\r\nfile:///elsewhere/second.png\r\n";
    for (const BoxCase& box : kBoxes) {
      for (const bool faceFound : {true, false}) {
        SCOPED_TRACE(box.name + (faceFound ? ", face found" : ", no face"));
        // Set once for both runs below; the answer stays in force, so the dialog and the drop get
        // the same one.
        service_.AnswerFaceChecks(Reply::Ok(faceFound ? testing::kFaceFound : testing::kNoFaceFound));

        testing::HandlerRun& byDialog = Fresh();
        byDialog.window.AnswerOpenDialog(path);
        RunClickArea(byDialog.context, box.localArea);
        const Trace dialog = TraceOf(byDialog, box.box);
        // Ties the dialog's run to the file's real content. Without this and the next check, two
        // runs that failed in the same way would still compare equal.
        EXPECT_EQ(dialog.requestBody, FaceFormForFile(ToBytes(picture)));
        EXPECT_EQ(dialog.shown, faceFound ? picture : "");

        testing::HandlerRun& byDrop = Fresh();
        HandOverPicture(byDrop.context, box.box, uriList);
        // The equal download count also shows that dropping a file makes no download.
        EXPECT_EQ(TraceOf(byDrop, box.box), dialog);
        EXPECT_TRUE(byDrop.window.OpenDialogFilters().empty());
        // Holds without a face too: the box is then set once, to an empty picture.
        EXPECT_EQ(byDrop.window.SetCount(box.box), 1);
      }
    }
  }
}

TEST_F(HandOverTest, DroppedAddressRunsWhatTheAddressDialogRuns) {
  const std::string picture = testing::PictureFile("gif89a_transparent.gif");
  service_.ServeDownload("/drop/a.gif?x=1", picture);
  const std::string address = service_.Url("/drop/a.gif?x=1");
  for (const BoxCase& box : kBoxes) {
    SCOPED_TRACE(box.name);
    testing::HandlerRun& byDialog = Fresh();
    byDialog.window.AnswerInputDialog(address);
    RunClickArea(byDialog.context, box.addressArea);
    const Trace dialog = TraceOf(byDialog, box.box);
    EXPECT_EQ(dialog.shown, picture);

    testing::HandlerRun& byDrop = Fresh();
    // The line end is what a URI list carries; it must not become part of the address, or the
    // stored path would differ from the dialog's.
    HandOverPicture(byDrop.context, box.box, address + "\r\n");
    Trace dropped = TraceOf(byDrop, box.box);
    // The count runs on across both runs: if the dialog leaves it at 1, the drop must leave it at
    // 2. It is then set equal, so that the comparison of the whole traces covers the other
    // members.
    EXPECT_EQ(dropped.downloads, dialog.downloads + 1);
    dropped.downloads = dialog.downloads;
    EXPECT_EQ(dropped, dialog);
    EXPECT_TRUE(byDrop.window.InputOpenings().empty());
  }
}

TEST_F(HandOverTest, WhatChangesNothing) {
  const std::string picturePath = testing::PicturePath("png_rgb8.png");
  struct Case {
    std::string name;
    PictureBox box;
    std::string text;
    std::vector<std::string> errorBoxes;
  };
  // The first two texts name a picture but land on the result box, which takes none, and this
  // passes without a message. A folder gets the same words as a missing file, although the path
  // exists. The emoji's four bytes turn into one "?" in the message.
  const Case cases[] = {
      {"a file on the result box", PictureBox::kMerged, "file://" + picturePath, {}},
      {"an address on the result box", PictureBox::kMerged, "https://h/p.png", {}},
      {"plain words", PictureBox::kTemplate, "a face", {}},
      {"another host's file", PictureBox::kTarget, "file://server" + picturePath, {}},
      {"a missing file",
       PictureBox::kTemplate,
       "file:///no/such/picture.png",
       {Gbk("找不到文件：/no/such/picture.png")}},
      {"a folder", PictureBox::kTarget, "file:///tmp", {Gbk("找不到文件：/tmp")}},
      // Shown as program text can: the character it lacks as "?".
      {"a missing file whose name program text cannot hold",
       PictureBox::kTemplate,
       "file:///a/%F0%9F%98%80.png",
       {Gbk("找不到文件：/a/?.png")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HandlerRun& run = Fresh();
    // Neither an empty text nor a path from the cases, so a handler that cleared or replaced the
    // field would be noticed.
    run.state.templatePath = "kept";
    run.state.targetPath = "kept";
    // Taken for each case, because the service's count is not reset between runs.
    const std::size_t requestsBefore = service_.RequestCount();
    HandOverPicture(run.context, c.box, c.text);
    EXPECT_EQ(run.window.ErrorBoxes(), c.errorBoxes);
    EXPECT_EQ(service_.RequestCount(), requestsBefore);
    // Counts cannot be negative, so a sum of 0 means that none of the three boxes was set.
    EXPECT_EQ(run.window.SetCount(PictureBox::kTemplate) + run.window.SetCount(PictureBox::kTarget) +
                  run.window.SetCount(PictureBox::kMerged),
              0);
    EXPECT_EQ(run.state.templatePath, "kept");
    EXPECT_EQ(run.state.targetPath, "kept");
  }
}

}  // namespace
}  // namespace tessaly
