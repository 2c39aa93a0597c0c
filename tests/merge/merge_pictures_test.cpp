// The merge handler: the readiness test, the request it posts, and what each answer leads to.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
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

const std::string kNotReady = Gbk("请设置好目标图和模板图之后再融合！！");
const std::string kDownloadFailed = Gbk("图片下载失败，请更换图片！！");
// Stands in the result box before a merge; finding it there afterwards shows that the merge left
// the box alone.
const std::string kPreviousResult = "the result shown before";
// Comes before a reason in the program's own words, such as a lost connection or an empty answer.
// The prefix below introduces words taken from the service's answer.
const std::string kMergeFailed = Gbk("融合失败：");
const std::string kServiceSaid = Gbk("融合失败，服务返回：");
// The request as the service expects it, with its placeholders.
const std::string kRequestTemplate =
    R"({"image_template":{"image":"@1","image_type":"#1"},"image_target":{"image":"@2","image_type":"#2"},"version":"2.0"})";

// Writes the state directly, without a face check or a dialog, so the tests can use addresses at
// which nothing is served. The source decides how the path is read: "url" for an address,
// kLocalSource for a file.
void SetTemplate(AppState& state, const std::string& source, const std::string& path) {
  state.templateReady = 1;
  state.templateSource = source;
  state.templatePath = path;
}

void SetTarget(AppState& state, const std::string& source, const std::string& path) {
  state.targetReady = 1;
  state.targetSource = source;
  state.targetPath = path;
}

// The six picture fields, to show that a merge leaves them as they were.
std::vector<std::string> PictureFields(const AppState& state) {
  // Template first, then target, each as flag, source and path; WholeJobThroughTheClickAreas
  // spells out its expected list in this order. The flags become text so that one vector can hold
  // all six.
  return {std::to_string(state.templateReady), state.templateSource, state.templatePath,
          std::to_string(state.targetReady),   state.targetSource,   state.targetPath};
}

// Where two long texts first differ, with a little of each from there.
std::string FirstDifference(const std::string& actual, const std::string& expected) {
  // If one text is the beginning of the other, the loop ends at the shorter one's size, where
  // substr still returns an empty string instead of throwing. For "abcd" and "abxd" it stops at 2
  // and reports "cd" instead of "xd".
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) {
    ++at;
  }
  return "sizes " + std::to_string(actual.size()) + " and " + std::to_string(expected.size()) +
         ", first difference at " + std::to_string(at) + ": \"" + actual.substr(at, 40) + "\" instead of \"" +
         expected.substr(at, 40) + "\"";
}

// Shown bytes compared without printing a picture on failure.
std::string Described(const Bytes& bytes) {
  // Short contents such as "plain text" or the previous result are printed as they are; anything
  // above 64 bytes is likely a picture, and its size says enough.
  return bytes.size() <= 64 ? std::string(AsView(bytes)) : std::to_string(bytes.size()) + " bytes";
}

using MergePicturesTest = testing::WorkflowTest;

struct ReadinessCase {
  std::string name;
  std::int32_t templateReady;
  std::int32_t targetReady;
};

TEST_F(MergePicturesTest, NothingIsSentUntilBothPicturesAreSet) {
  // Only the value 1 counts as set. A plain test for non-zero would let the cases with 2 and -1
  // through and send a request.
  const ReadinessCase cases[] = {
      {"neither", 0, 0},          {"template only", 1, 0},
      {"target only", 0, 1},      {"a flag of 2 is not set", 2, 1},
      {"a negative flag", 1, -1},
  };
  for (const ReadinessCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HandlerRun& run = Fresh();
    SetTemplate(run.state, "url", "https://h/t.png");
    SetTarget(run.state, "url", "https://h/g.png");
    // Has to follow SetTemplate and SetTarget, which both set their flag to 1. Sources and paths
    // stay filled in, so the flags alone can hold the merge back.
    run.state.templateReady = c.templateReady;
    run.state.targetReady = c.targetReady;
    run.window.ShowInitially(PictureBox::kMerged, ToBytes(kPreviousResult));

    MergePictures(run.context);

    EXPECT_EQ(run.window.ErrorBoxes(), std::vector<std::string>{kNotReady});
    // Counts requests of all kinds, so a face check sent in place of the merge would show up as
    // well.
    EXPECT_EQ(service_.RequestCount(), 0U);
    EXPECT_EQ(run.window.SetCount(PictureBox::kMerged), 0);
  }
}

struct SourceCase {
  std::string name;
  std::string templateSource;
  std::string targetSource;
};

TEST_F(MergePicturesTest, OrdinaryRequestIsTheFilledTemplateByteForByte) {
  const std::string templateFile = testing::PicturePath("png_rgb8.png");
  const std::string targetFile = testing::PicturePath("jpeg_baseline_420.jpg");
  // The "&" shows that the address is not escaped for a form, although the request carries a
  // form's content type: the body is the bare JSON text.
  const std::string templateAddress = "https://ai.example/images/tpl2.png?x=1&y=2";
  const std::string targetAddress = "https://ai.example/images/tar2.png";
  const SourceCase cases[] = {
      {"both files", testing::kLocalSource, testing::kLocalSource},
      {"template file, target address", testing::kLocalSource, "url"},
      {"template address, target file", "url", testing::kLocalSource},
      {"both addresses", "url", "url"},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HandlerRun& run = Fresh();
    const bool templateLocal = c.templateSource == testing::kLocalSource;
    const bool targetLocal = c.targetSource == testing::kLocalSource;
    SetTemplate(run.state, c.templateSource, templateLocal ? templateFile : templateAddress);
    SetTarget(run.state, c.targetSource, targetLocal ? targetFile : targetAddress);
    // The service keeps the merges of earlier cases, so each case checks that exactly one was
    // added and then looks at the last.
    const std::size_t mergesBefore = service_.Merges().size();

    MergePictures(run.context);

    // The original way: the target's placeholders are replaced first, then the template's.
    std::string expected = kRequestTemplate;
    // Replacing one placeholder after the other is correct here because no inserted value contains
    // one: Base64 text has neither "@" nor "#", and the two addresses have none either. Values
    // that do contain them are the subject of AddressesStayIntactAndTheBodyStaysJson, which
    // therefore writes its bodies out in full.
    expected =
        Replace(expected, "@2",
                targetLocal ? Base64Encode(testing::PictureFile("jpeg_baseline_420.jpg")) : targetAddress);
    expected = Replace(expected, "#2", targetLocal ? "BASE64" : "URL");
    expected = Replace(expected, "@1",
                       templateLocal ? Base64Encode(testing::PictureFile("png_rgb8.png")) : templateAddress);
    expected = Replace(expected, "#1", templateLocal ? "BASE64" : "URL");
    const std::vector<RecordedRequest> merges = service_.Merges();
    // An assertion that ends the test, because back() on an empty vector would be undefined
    // behaviour.
    ASSERT_EQ(merges.size(), mergesBefore + 1);
    EXPECT_EQ(merges.back().requestLine, "POST /aidemo?type=merge&apiType=face HTTP/1.1");
    EXPECT_EQ(merges.back().Header("Content-Type"), "application/x-www-form-urlencoded");
    // Compared as a whole without printing two pictures' Base64 text on failure.
    EXPECT_TRUE(merges.back().body == expected) << FirstDifference(merges.back().body, expected);
  }
}

struct AddressCase {
  std::string name;
  std::string templateAddress;
  std::string targetAddress;
  // The complete expected body, written out and not computed, so that the test does not repeat the
  // escaping it checks.
  std::string body;
};

TEST_F(MergePicturesTest, AddressesStayIntactAndTheBodyStaysJson) {
  const AddressCase cases[] = {
      {"double quote", "https://h/t.png", R"(https://h/a"b.png)",
       R"({"image_template":{"image":"https://h/t.png","image_type":"URL"},)"
       R"("image_target":{"image":"https://h/a\"b.png","image_type":"URL"},"version":"2.0"})"},
      {"backslash", R"(https://h/a\b.png)", "https://h/g.png",
       R"({"image_template":{"image":"https://h/a\\b.png","image_type":"URL"},)"
       R"("image_target":{"image":"https://h/g.png","image_type":"URL"},"version":"2.0"})"},
      {"target holding the template's placeholders", "https://h/t.png", "https://h/@1/#1.png",
       R"({"image_template":{"image":"https://h/t.png","image_type":"URL"},)"
       R"("image_target":{"image":"https://h/@1/#1.png","image_type":"URL"},"version":"2.0"})"},
      {"template holding the target's placeholders", "https://h/@2#2", "https://h/g.png",
       R"({"image_template":{"image":"https://h/@2#2","image_type":"URL"},)"
       R"("image_target":{"image":"https://h/g.png","image_type":"URL"},"version":"2.0"})"},
      {"control characters", "https://h/t\t.png", "https://h/\x01.png",
       R"({"image_template":{"image":"https://h/t\t.png","image_type":"URL"},)"
       R"("image_target":{"image":"https://h/\u0001.png","image_type":"URL"},"version":"2.0"})"},
      // 0x81 0x5C is one GBK character whose second byte is a backslash: it is not escaped.
      {"GBK character ending in 0x5C", "https://h/\x81\x5C.png", "https://h/" + Gbk("图片") + ".png",
       "{\"image_template\":{\"image\":\"https://h/\x81\x5C.png\",\"image_type\":\"URL\"},"
       "\"image_target\":{\"image\":\"https://h/" +
           Gbk("图片") +
           ".png\",\"image_type\":\"URL\"},"
           "\"version\":\"2.0\"}"},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HandlerRun& run = Fresh();
    SetTemplate(run.state, "url", c.templateAddress);
    SetTarget(run.state, "url", c.targetAddress);

    MergePictures(run.context);

    const std::vector<RecordedRequest> merges = service_.Merges();
    ASSERT_FALSE(merges.empty());
    EXPECT_EQ(merges.back().body, c.body);
    JsonObject sent;
    ASSERT_TRUE(sent.Parse(merges.back().body));
    // Reads the body back as a JSON reader would: after unescaping, each address must be the one
    // the user gave, including the two-byte character that ends in 0x5C.
    EXPECT_EQ(sent.GetProperty("image_template.image"), c.templateAddress);
    EXPECT_EQ(sent.GetProperty("image_target.image"), c.targetAddress);
  }
}

struct AnswerCase {
  std::string name;
  Reply reply;
  // The texts of the error boxes in order; an empty list means that no box may appear.
  std::vector<std::string> errorBoxes;
  std::optional<std::string> shown;  // nothing: the result box keeps what it showed
};

TEST_F(MergePicturesTest, AnswerOutcomes) {
  const std::string picture = testing::PictureFile("jpeg_baseline_444.jpg");
  const std::string pictureBase64 = Base64Encode(picture);
  // The answer's raw text decides first. "image download fail" wins even when "success" is also
  // there, and the search for "success" respects case and does not need valid JSON. Once it is
  // found, no error box follows: a missing member, broken JSON or bad Base64 sets the result box
  // to empty. Without it, the service's msg is shown, with the errno if there is one, and the
  // whole answer if there is no msg. The HTTP status changes nothing: a 500 with a picture still
  // shows the picture.
  const AnswerCase cases[] = {
      {"merged picture", Reply::Ok(testing::MergeAnswer(pictureBase64)), {}, picture},
      {"merged PNG",
       Reply::Ok(testing::MergeAnswer(Base64Encode(testing::PictureFile("png_rgba8.png")))),
       {},
       testing::PictureFile("png_rgba8.png")},
      // Without either marker the user hears why: the cause, or the service's own message.
      {"connection dropped",
       Reply::Drop(),
       {kMergeFailed + Gbk("与 " + service_.Host() + " 的连接意外中断")},
       std::nullopt},
      {"empty answer", Reply::Ok(""), {Gbk("融合失败：服务没有返回任何内容")}, std::nullopt},
      {"service error",
       Reply::Ok(R"({"errno":2,"msg":"pic not has face"})"),
       {kServiceSaid + "pic not has face" + Gbk("（错误码 2）")},
       std::nullopt},
      {"service error in Chinese",
       Reply::Ok(R"({"errno":3,"msg":"\u670d\u52a1\u7e41\u5fd9 服务"})"),
       {kServiceSaid + Gbk("服务繁忙 服务（错误码 3）")},
       std::nullopt},
      {"JSON without a message",
       Reply::Ok(R"({"errno":4})"),
       {kServiceSaid + R"({"errno":4})"},
       std::nullopt},
      {"plain text",
       Reply::Status("HTTP/1.1 503 Service Unavailable", "busy, try later"),
       {kServiceSaid + "busy, try later"},
       std::nullopt},
      {"download failed",
       Reply::Ok(R"({"errno":1,"msg":"image download fail"})"),
       {kDownloadFailed},
       std::nullopt},
      {"download failed wins over success",
       Reply::Ok(R"({"msg":"image download fail","data":{"result":{"merge_image":")" + pictureBase64 +
                 R"(","note":"success"}}})"),
       {kDownloadFailed},
       std::nullopt},
      {"capital SUCCESS is no success",
       Reply::Ok(R"({"msg":"SUCCESS","data":{"result":{"merge_image":")" + pictureBase64 + R"("}}})"),
       {kServiceSaid + "SUCCESS"},
       std::nullopt},
      {"not JSON", Reply::Ok("success, but no JSON {"), {}, ""},
      {"no merge_image", Reply::Ok(R"({"msg":"success","data":{"result":{}}})"), {}, ""},
      {"no result", Reply::Ok(R"({"msg":"success","data":{}})"), {}, ""},
      {"data is a text", Reply::Ok(R"({"msg":"success","data":"result"})"), {}, ""},
      {"merge_image not Base64", Reply::Ok(testing::MergeAnswer("not Base64!")), {}, ""},
      {"merge_image with a line break",
       Reply::Ok(testing::MergeAnswer(pictureBase64.substr(0, 40) + "\\n" + pictureBase64.substr(40))),
       {},
       ""},
      {"merge_image not a picture",
       Reply::Ok(testing::MergeAnswer(Base64Encode(std::string("plain text")))),
       {},
       "plain text"},
      {"not UTF-8 beside the picture",
       Reply::Ok("{\"msg\":\"success\",\"note\":\"\xFF\xC0\",\"data\":{\"result\":{\"merge_image\":\"" +
                 pictureBase64 + "\"}}}"),
       {},
       picture},
      {"error status with a picture",
       Reply::Status("HTTP/1.1 500 Internal Server Error", testing::MergeAnswer(pictureBase64)),
       {},
       picture},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HandlerRun& run = Fresh();
    SetTemplate(run.state, "url", "https://h/t.png");
    SetTarget(run.state, testing::kLocalSource, testing::PicturePath("png_rgb8.png"));
    // Not counted by SetCount, so the counts below concern the merge alone.
    run.window.ShowInitially(PictureBox::kMerged, ToBytes(kPreviousResult));
    // Copied before the merge, since the state itself is what the merge might change.
    const std::vector<std::string> fieldsBefore = PictureFields(run.state);
    service_.AnswerMerges(c.reply);

    MergePictures(run.context);

    EXPECT_EQ(run.window.ErrorBoxes(), c.errorBoxes);
    // An empty optional and an empty string differ here: the first means that the box was never
    // set and still shows the previous result, the second that it was set once, to nothing.
    const std::string expectedShown = c.shown.value_or(kPreviousResult);
    EXPECT_TRUE(AsView(run.window.Shown(PictureBox::kMerged)) == expectedShown)
        << Described(run.window.Shown(PictureBox::kMerged));
    // The count also catches a merge that sets the box again to the very bytes it already showed,
    // which comparing the contents would miss.
    EXPECT_EQ(run.window.SetCount(PictureBox::kMerged), c.shown ? 1 : 0);
    EXPECT_EQ(run.window.SetCount(PictureBox::kTemplate) + run.window.SetCount(PictureBox::kTarget), 0);
    EXPECT_EQ(PictureFields(run.state), fieldsBefore);
  }
}

// No answer is set here, so the fixture's default merge answer arrives. The handler parses it into
// the document held by the state, which can still be read after the handler has returned.
TEST_F(MergePicturesTest, AnswerDocumentKeepsTheLastParsedAnswer) {
  testing::HandlerRun& run = Fresh();
  SetTemplate(run.state, "url", "https://h/t.png");
  SetTarget(run.state, "url", "https://h/g.png");
  MergePictures(run.context);
  EXPECT_EQ(run.state.answerJson->GetProperty("data.log_id"), "7");
  EXPECT_EQ(run.state.answerJson->GetProperty("msg"), "success");
}

TEST_F(MergePicturesTest, NoServiceNamesTheRefusedConnection) {
  testing::HandlerRun& run = Fresh();
  const std::string host = "127.0.0.1:" + std::to_string(testing::UnusedPort());
  run.context.hosts.serviceHost = host;
  SetTemplate(run.state, "url", "https://h/t.png");
  SetTarget(run.state, "url", "https://h/g.png");
  run.window.ShowInitially(PictureBox::kMerged, ToBytes(kPreviousResult));
  MergePictures(run.context);
  EXPECT_EQ(run.window.ErrorBoxes(),
            std::vector<std::string>{kMergeFailed + Gbk("无法连接到 " + host + "（连接被拒绝）\r\n") +
                                     testing::kStartServiceHint});
  // The footer no longer says the request is under way while the user reads why it failed.
  EXPECT_EQ(run.window.ActivitiesDuringErrorBoxes(), std::vector<Text>{Text()});
  EXPECT_EQ(AsView(run.window.Shown(PictureBox::kMerged)), kPreviousResult);
}

TEST_F(MergePicturesTest, WithoutAnAnswerDocumentTheResultIsEmpty) {
  testing::HandlerRun& run = Fresh();
  // The default answer carries a picture, so an empty box can only come from the absent document:
  // there is nothing to parse the answer into, and the merge must end with an empty result and not
  // follow a null pointer.
  run.state.answerJson.reset();
  SetTemplate(run.state, "url", "https://h/t.png");
  SetTarget(run.state, "url", "https://h/g.png");
  MergePictures(run.context);
  // Set once and empty, which is not the same as a box the merge never touched.
  EXPECT_EQ(run.window.SetCount(PictureBox::kMerged), 1);
  EXPECT_TRUE(run.window.Shown(PictureBox::kMerged).empty());
}

TEST_F(MergePicturesTest, LocalFilesAreReadAgainAtMergeTime) {
  const testing::ScratchDirectory scratch;
  const std::string templateFile = scratch.Write("template.png", testing::PictureFile("png_rgb8.png"));
  const std::string targetFile = scratch.Write("target.jpg", testing::PictureFile("jpeg_baseline_420.jpg"));
  testing::HandlerRun& run = Fresh();
  // The two answers are used up in the order given, so the template's click area has to run before
  // the target's or the files would change places.
  run.window.AnswerOpenDialog(templateFile);
  run.window.AnswerOpenDialog(targetFile);
  RunClickArea(run.context, ClickArea::kLocalTemplate);
  RunClickArea(run.context, ClickArea::kLocalTarget);
  // Both face checks must have passed; otherwise the merge would stop at the readiness test and
  // the checks on its body would look at nothing.
  ASSERT_EQ(run.state.templateReady, 1);
  ASSERT_EQ(run.state.targetReady, 1);

  // Between check and merge the template file is removed and the target file rewritten.
  std::filesystem::remove(templateFile);
  // Same name, so the path stored in the state stays valid while its content changes.
  scratch.Write("target.jpg", "new content");
  // This refusal is reported in the program's own words, with the kMergeFailed prefix, and not by
  // quoting the service's msg.
  service_.AnswerMerges(Reply::Ok(R"({"errno":222203,"msg":"image check fail"})"));
  run.window.ShowInitially(PictureBox::kMerged, ToBytes(kPreviousResult));
  RunClickArea(run.context, ClickArea::kMerge);

  // The removed template is sent as an empty image, still marked BASE64, so an unreadable file
  // does not stop the request. The target carries the new content, which proves that nothing was
  // kept from the face check.
  EXPECT_EQ(service_.Merges().back().body,
            R"({"image_template":{"image":"","image_type":"BASE64"},"image_target":{"image":")" +
                Base64Encode(std::string("new content")) + R"(","image_type":"BASE64"},"version":"2.0"})");
  EXPECT_EQ(
      run.window.ErrorBoxes(),
      std::vector<std::string>{kMergeFailed + Gbk("文件不是服务能识别的图片（支持 JPG、PNG、BMP、GIF）")});
  EXPECT_EQ(AsView(run.window.Shown(PictureBox::kMerged)), kPreviousResult);
  // Neither the lost file nor the refused merge clears the flag: the choice stands, and another
  // merge would read the same path again.
  EXPECT_EQ(run.state.templateReady, 1);
}

struct StallCase {
  std::string name;
  std::string sentBeforeTheStall;
  std::optional<std::string> shown;
  // True where the time-out has to be reported; false where enough had arrived for the merge to
  // treat the answer as received.
  bool timeOutShown;
};

TEST_F(MergePicturesTest, ServiceStallingMidAnswerEndsAtTheStallTimeOut) {
  const std::string whole = testing::MergeAnswer(Base64Encode(testing::PictureFile("jpeg_baseline_444.jpg")));
  // What matters is whether "success" arrived before the stall. The first 15 bytes end before it,
  // so the time-out is reported and the old result stays. Half of the answer includes it, so the
  // cut text goes the way of a successful answer: it cannot be parsed, the box becomes empty and
  // no error box appears.
  const StallCase cases[] = {
      {"nothing of the body", "", std::nullopt, true},
      {"before the marker", whole.substr(0, 15), std::nullopt, true},
      // "success" arrived, the rest did not: the cut JSON yields no picture, as for any such answer.
      {"inside the picture", whole.substr(0, whole.size() / 2), "", false},
  };
  for (const StallCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HandlerRun& run = Fresh();
    SetTemplate(run.state, "url", "https://h/t.png");
    SetTarget(run.state, "url", "https://h/g.png");
    run.window.ShowInitially(PictureBox::kMerged, ToBytes(kPreviousResult));
    // The header promises 100000 bytes more than the complete answer has, so the client keeps
    // waiting for the rest and the stall time-out has to end the request.
    service_.AnswerMerges(
        Reply::Ok(c.sentBeforeTheStall, {"Content-Length: " + std::to_string(whole.size() + 100000)}));

    MergePictures(run.context);

    const std::vector<std::string> timedOut{kMergeFailed +
                                            Gbk("连接超时：" + service_.Host() + " 长时间没有回应")};
    EXPECT_EQ(run.window.ErrorBoxes(), c.timeOutShown ? timedOut : std::vector<std::string>{});
    EXPECT_EQ(AsView(run.window.Shown(PictureBox::kMerged)), c.shown.value_or(kPreviousResult));
  }
}

TEST_F(MergePicturesTest, HundredMegabyteAnswer) {
  // "success" and a merge_image of 100 MB of zero bytes: the bytes reach the box, which shows no
  // picture for them. (A 100 MB answer without markers is the face check's case.)
  AllowSlowAnswers();
  // "A" stands for six zero bits in Base64, so four of them decode to three zero bytes. The
  // length, 104857600, divides by four, so the text is valid without padding.
  std::string zeros(std::size_t{100} << 20, 'A');
  testing::HandlerRun& run = Fresh();
  SetTemplate(run.state, "url", "https://h/t.png");
  SetTarget(run.state, "url", "https://h/g.png");
  service_.AnswerMerges(Reply::Ok(testing::MergeAnswer(zeros)));
  MergePictures(run.context);
  EXPECT_EQ(run.window.SetCount(PictureBox::kMerged), 1);
  // 104857600 characters make 78643200 bytes. Only the size is compared, which is enough to show
  // that nothing was cut off.
  EXPECT_EQ(run.window.Shown(PictureBox::kMerged).size(), zeros.size() / 4 * 3);
}

TEST_F(MergePicturesTest, WholeJobThroughTheClickAreas) {
  // Template by address (the sample offered), target from a file, then merge.
  testing::HandlerRun& run = Fresh();
  // The sample is served under the path the program offers by default, so the address typed below
  // is like one a user would accept unchanged.
  const std::string sampleTarget = std::string(testing::kSampleDirectory) + "tpl2.png";
  const std::string sample = testing::PictureFile("png_rgb8.png");
  service_.ServeDownload(sampleTarget, sample);
  const std::string sampleAddress = "https://" + service_.Host() + sampleTarget;
  const std::string targetFile = testing::PicturePath("jpeg_progressive.jpg");
  // Both answers are laid down before the clicks, because each handler opens its dialog and
  // carries on with the answer within a single call. An address and a file use separate dialogs,
  // so the order of these two lines does not matter.
  run.window.AnswerInputDialog(sampleAddress);
  run.window.AnswerOpenDialog(targetFile);

  RunClickArea(run.context, ClickArea::kUrlTemplate);
  RunClickArea(run.context, ClickArea::kLocalTarget);
  RunClickArea(run.context, ClickArea::kMerge);

  EXPECT_TRUE(run.window.ErrorBoxes().empty());
  EXPECT_EQ(AsView(run.window.Shown(PictureBox::kTemplate)), sample);
  EXPECT_EQ(AsView(run.window.Shown(PictureBox::kTarget)), testing::PictureFile("jpeg_progressive.jpg"));
  // The picture of the fixture's default merge answer, as the test sets no answer of its own.
  EXPECT_EQ(AsView(run.window.Shown(PictureBox::kMerged)), testing::PictureFile("jpeg_baseline_444.jpg"));
  EXPECT_EQ(PictureFields(run.state),
            (std::vector<std::string>{"1", "url", sampleAddress, "1", testing::kLocalSource, targetFile}));
  // The template was fetched to be shown, yet the merge sends its address and not its bytes. The
  // target, chosen as a file, goes out as Base64. Each source keeps its own form right up to the
  // request.
  EXPECT_EQ(service_.Merges().back().body, R"({"image_template":{"image":")" + sampleAddress +
                                               R"(","image_type":"URL"},"image_target":{"image":")" +
                                               Base64Encode(testing::PictureFile("jpeg_progressive.jpg")) +
                                               R"(","image_type":"BASE64"},"version":"2.0"})");
}

TEST_F(MergePicturesTest, EachClickAreaRunsItsHandler) {
  struct DispatchCase {
    ClickArea area;
    std::size_t openDialogs;
    // Only the end of the offered address is compared, because the part before it depends on the
    // host in use.
    std::string inputDefaultEnd;  // "": no input dialog
    std::vector<std::string> errorBoxes;
  };
  // The offered samples tell the two address areas apart, tpl2.png for the template and tar2.png
  // for the target. The two file areas have equal expectations here; WholeJobThroughTheClickAreas
  // shows that kLocalTarget fills the target. The merge area reports kNotReady because a fresh
  // state has no picture set.
  const DispatchCase cases[] = {
      {ClickArea::kLocalTemplate, 1, "", {}},        {ClickArea::kLocalTarget, 1, "", {}},
      {ClickArea::kUrlTemplate, 0, "/tpl2.png", {}}, {ClickArea::kUrlTarget, 0, "/tar2.png", {}},
      {ClickArea::kMerge, 0, "", {kNotReady}},
  };
  for (const DispatchCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.area));
    testing::HandlerRun& run = Fresh();
    // Both dialogs are cancelled, so a handler stops after opening its own. That is enough to see
    // which one ran, and a cancelled choice must not raise an error box.
    run.window.AnswerOpenDialog(std::nullopt);
    run.window.AnswerInputDialog(std::nullopt);
    RunClickArea(run.context, c.area);
    EXPECT_EQ(run.window.OpenDialogFilters().size(), c.openDialogs);
    EXPECT_EQ(run.window.InputOpenings().size(), c.inputDefaultEnd.empty() ? 0U : 1U);
    // The check above does not stop the test when it fails, so the list is tested again before its
    // first element is read.
    if (!c.inputDefaultEnd.empty() && !run.window.InputOpenings().empty()) {
      EXPECT_TRUE(run.window.InputOpenings()[0].defaultText.ends_with(c.inputDefaultEnd));
    }
    EXPECT_EQ(run.window.ErrorBoxes(), c.errorBoxes);
  }
}

}  // namespace
}  // namespace tessaly
