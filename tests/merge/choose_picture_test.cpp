// The four picture-choice handlers: what each outcome does to the picture's fields in AppState and to
// its picture box, for every state the picture can be in before.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "merge/workflow.h"
#include "platform/codec/encoding.h"
#include "tests/merge/workflow_fixture.h"
#include "tests/support/gbk.h"

namespace tessaly {
namespace {

using testing::Gbk;
using testing::RecordedRequest;
using testing::Reply;

const std::string kOpenFilter =
    Gbk("图片文件(*.jpg;*.bmp;*.png;*.gif)|*.jpg;*.jpeg;*.bmp;*.png;*.gif|任意文件（*.*）|*.*");
const std::string kPrompt = Gbk("请输入人脸图片的地址url!");
const std::string kUnknownError = Gbk("错误,未知错误!返回结果为:");
const std::string kNoFaceError = Gbk("错误,未在图片中检测到人脸,请重试或更换图片!");
const std::string kOldPicture = "the picture shown before";

// One of the two pictures: its handlers, fields and box.
struct Slot {
  std::string name;
  void (*chooseLocal)(const WorkflowContext&);
  void (*chooseUrl)(const WorkflowContext&);
  std::int32_t AppState::*ready;
  Text AppState::*source;
  Text AppState::*path;
  PictureBox box;
  PictureBox otherBox;
  std::string samplePicture;
};

const Slot kSlots[] = {
    {"template", ChooseLocalTemplate, ChooseUrlTemplate, &AppState::templateReady, &AppState::templateSource,
     &AppState::templatePath, PictureBox::kTemplate, PictureBox::kTarget, "tpl2.png"},
    {"target", ChooseLocalTarget, ChooseUrlTarget, &AppState::targetReady, &AppState::targetSource,
     &AppState::targetPath, PictureBox::kTarget, PictureBox::kTemplate, "tar2.png"},
};

// A picture's fields and what its box shows.
struct PictureState {
  std::string name;
  std::int32_t ready;
  std::string source;
  std::string path;
  std::string shown;
};

const PictureState kStartStates[] = {
    {"unset", 0, "", "", ""},
    {"set from a file", 1, testing::kLocalSource, "/old/template.png", kOldPicture},
    {"set from an address", 1, "url", "https://old.example/p.png", kOldPicture},
    {"rejected", 0, "url", "https://rejected.example/p.png", ""},
};

void Enter(testing::HandlerRun& run, const Slot& slot, const PictureState& start) {
  run.state.*slot.ready = start.ready;
  run.state.*slot.source = start.source;
  run.state.*slot.path = start.path;
  run.window.ShowInitially(slot.box, Bytes(start.shown.begin(), start.shown.end()));
  run.window.ShowInitially(slot.otherBox, ToBytes("the other picture"));
}

// What a handler run left: each field as expected, nothing given for "unchanged".
struct Outcome {
  std::optional<std::int32_t> ready;
  std::optional<std::string> source;
  std::optional<std::string> path;
  std::optional<std::string> shown;
};

void ExpectOutcome(const testing::HandlerRun& run, const Slot& slot, const PictureState& start,
                   const Outcome& outcome) {
  EXPECT_EQ(run.state.*slot.ready, outcome.ready.value_or(start.ready));
  EXPECT_EQ(run.state.*slot.source, outcome.source.value_or(start.source));
  EXPECT_EQ(run.state.*slot.path, outcome.path.value_or(start.path));
  EXPECT_EQ(AsView(run.window.Shown(slot.box)), outcome.shown.value_or(start.shown));
  EXPECT_EQ(run.window.SetCount(slot.box), outcome.shown ? 1 : 0);
  // The other picture is never touched.
  EXPECT_EQ(run.window.SetCount(slot.otherBox), 0);
  EXPECT_EQ(AsView(run.window.Shown(slot.otherBox)), "the other picture");
}

// One answer to the file or address dialog and what it leads to.
struct ChoiceCase {
  std::string name;
  std::optional<std::string> answer;  // the file chosen or the address entered; nothing: cancelled
  Reply faceAnswer;
  Outcome outcome;
  std::vector<std::string> errorBoxes;
  std::size_t requests;  // face checks and downloads
};

// Which dialog a choice goes through: the file dialog of the local choice or the address prompt.
enum class Dialog { kFile, kAddress };

class ChoosePictureTest : public testing::WorkflowTest {
 protected:
  // Runs each case for both pictures from every start state through `dialog`, checks the outcome,
  // the error boxes and the requests made, then what `checkDialog` adds for that dialog.
  void ChooseFromEveryState(
      Dialog dialog, std::span<const ChoiceCase> cases,
      const std::function<void(const testing::HandlerRun&, const Slot&, const ChoiceCase&)>& checkDialog) {
    for (const Slot& slot : kSlots) {
      for (const PictureState& start : kStartStates) {
        for (const ChoiceCase& c : cases) {
          SCOPED_TRACE(slot.name + ", " + start.name + ", " + c.name);
          testing::HandlerRun& run = Fresh();
          Enter(run, slot, start);
          service_.AnswerFaceChecks(c.faceAnswer);
          if (dialog == Dialog::kFile) {
            run.window.AnswerOpenDialog(c.answer);
          } else {
            run.window.AnswerInputDialog(c.answer);
          }
          const std::size_t requestsBefore = service_.RequestCount();

          (dialog == Dialog::kFile ? slot.chooseLocal : slot.chooseUrl)(run.context);

          ExpectOutcome(run, slot, start, c.outcome);
          EXPECT_EQ(run.window.ErrorBoxes(), c.errorBoxes);
          EXPECT_EQ(service_.RequestCount() - requestsBefore, c.requests);
          checkDialog(run, slot, c);
        }
      }
    }
  }
};

TEST_F(ChoosePictureTest, LocalChoiceOutcomesFromEveryState) {
  const std::string file = testing::PicturePath("png_rgb8.png");
  const std::string picture = testing::PictureFile("png_rgb8.png");
  // A chosen file is checked once; nothing is sent when the dialog is cancelled.
  const ChoiceCase cases[] = {
      {"dialog cancelled", std::nullopt, Reply::Ok(testing::kFaceFound), {}, {}, 0},
      {"check passed",
       file,
       Reply::Ok(testing::kFaceFound),
       {1, testing::kLocalSource, file, picture},
       {},
       1},
      {"no face", file, Reply::Ok(testing::kNoFaceFound), {0, std::nullopt, file, ""}, {kNoFaceError}, 1},
      {"service busy",
       file,
       Reply::Ok("busy"),
       {0, std::nullopt, file, ""},
       {kUnknownError + Gbk("服务返回：busy")},
       1},
  };
  const auto checkFileDialog = [](const testing::HandlerRun& run, const Slot&, const ChoiceCase&) {
    EXPECT_EQ(run.window.OpenDialogFilters(), std::vector<std::string>{kOpenFilter});
  };
  ChooseFromEveryState(Dialog::kFile, cases, checkFileDialog);
}

TEST_F(ChoosePictureTest, AddressChoiceOutcomesFromEveryState) {
  const std::string picture = testing::PictureFile("png_rgba8.png");
  const std::string served = service_.Url("/pictures/face.png?size=2");
  service_.ServeDownload("/pictures/face.png?size=2", picture);
  const std::string unreachable = "https://127.0.0.1:" + std::to_string(testing::UnusedPort()) + "/p.png";
  const std::string notFound = service_.Url("/missing.png");
  const ChoiceCase cases[] = {
      // A cancelled or empty dialog keeps even the path of a picture that is set.
      {"dialog cancelled", std::nullopt, Reply::Ok(testing::kFaceFound), {}, {}, 0},
      {"confirmed empty", "", Reply::Ok(testing::kFaceFound), {}, {}, 0},
      {"check passed", served, Reply::Ok(testing::kFaceFound), {1, "url", served, picture}, {}, 2},
      {"no face", served, Reply::Ok(testing::kNoFaceFound), {0, std::nullopt, served, ""}, {kNoFaceError}, 1},
      {"service busy",
       served,
       Reply::Ok("busy"),
       {0, std::nullopt, served, ""},
       {kUnknownError + Gbk("服务返回：busy")},
       1},
      // A passed check counts even when the picture cannot be fetched again for display.
      {"passed, download unreachable",
       unreachable,
       Reply::Ok(testing::kFaceFound),
       {1, "url", unreachable, ""},
       {},
       1},
      {"passed, download answers 404",
       notFound,
       Reply::Ok(testing::kFaceFound),
       {1, "url", notFound, "no such page"},
       {},
       2},
      {"blanks kept, so the download fails",
       " " + served + " ",
       Reply::Ok(testing::kFaceFound),
       {1, "url", " " + served + " ", ""},
       {},
       1},
  };
  const auto checkAddressPrompt = [this](const testing::HandlerRun& run, const Slot& slot,
                                         const ChoiceCase& c) {
    const std::string sampleAddress =
        "https://" + service_.Host() + testing::kSampleDirectory + slot.samplePicture;
    ASSERT_EQ(run.window.InputOpenings().size(), 1U);
    EXPECT_EQ(run.window.InputOpenings()[0].prompt, kPrompt);
    EXPECT_EQ(run.window.InputOpenings()[0].defaultText, sampleAddress);
    if (c.answer && !c.answer->empty()) {
      EXPECT_EQ(service_.FaceChecks().back().body,
                "type=face&image_type=BASE64&image_url=" + UrlEncode(*c.answer));
    }
  };
  ChooseFromEveryState(Dialog::kAddress, cases, checkAddressPrompt);
}

TEST_F(ChoosePictureTest, DefaultAddressIsTheServicesSampleFetchedAsABrowserWould) {
  for (const Slot& slot : kSlots) {
    SCOPED_TRACE(slot.name);
    testing::HandlerRun& run = Fresh();
    const std::string target = testing::kSampleDirectory + slot.samplePicture;
    const std::string picture = testing::PictureFile("jpeg_baseline_420.jpg");
    service_.ServeDownload(target, picture);
    const std::string sampleAddress = "https://" + service_.Host() + target;
    run.window.AnswerInputDialog(sampleAddress);  // accepted as offered

    slot.chooseUrl(run.context);

    EXPECT_EQ(service_.FaceChecks().back().body,
              "type=face&image_type=BASE64&image_url=https%3A%2F%2F127.0.0.1%3A" +
                  service_.Host().substr(10) +
                  "%2Fportal-pc-node%2Fdist%2F1610627249473%2Fimages%2Ftechnology%2Fface-merge%2F" +
                  slot.samplePicture);
    const RecordedRequest download = service_.Downloads().back();
    EXPECT_EQ(download.requestLine, "GET " + target + " HTTP/1.0");
    EXPECT_EQ(download.Header("User-Agent"), "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0)");
    EXPECT_EQ(download.Header("Accept"), "*/*");
    EXPECT_EQ(AsView(run.window.Shown(slot.box)), picture);
    EXPECT_EQ(run.state.*slot.source, "url");
  }
}

TEST_F(ChoosePictureTest, FileGoneAfterItsCheckLeavesTheBoxEmptyButThePictureSet) {
  const testing::ScratchDirectory scratch;
  const std::string file = scratch.Write("face.png", testing::PictureFile("png_rgb8.png"));
  for (const Slot& slot : kSlots) {
    SCOPED_TRACE(slot.name);
    testing::HandlerRun& run = Fresh();
    scratch.Write("face.png", testing::PictureFile("png_rgb8.png"));
    int blockingRuns = 0;
    // The second blocking step reads the file for display; it is gone by then.
    run.window.BeforeBlocking([&] {
      if (++blockingRuns == 2) {
        std::filesystem::remove(file);
      }
    });
    run.window.AnswerOpenDialog(file);

    slot.chooseLocal(run.context);

    EXPECT_EQ(run.state.*slot.ready, 1);
    EXPECT_EQ(run.state.*slot.source, testing::kLocalSource);
    EXPECT_EQ(run.window.SetCount(slot.box), 1);
    EXPECT_TRUE(run.window.Shown(slot.box).empty());
  }
}

TEST_F(ChoosePictureTest, FileWithAChineseName) {
  const testing::ScratchDirectory scratch;
  const std::string picture = testing::PictureFile("jpeg_baseline_420.jpg");
  const std::string path = scratch.Write("模板图.jpg", picture);
  testing::HandlerRun& run = Fresh();
  run.window.AnswerOpenDialog(path);  // the window hands over the file system's own name

  ChooseLocalTemplate(run.context);

  EXPECT_EQ(run.state.templatePath, path);
  EXPECT_EQ(AsView(run.window.Shown(PictureBox::kTemplate)), picture);
  // The check was sent the file, not the bare prefix of a file that could not be read.
  EXPECT_GT(service_.FaceChecks().back().body.size(), picture.size());
  EXPECT_EQ(run.window.OpenDialogTitles(), std::vector<std::string>{Gbk("选择模板图")});
}

}  // namespace
}  // namespace tessaly
