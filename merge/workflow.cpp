#include "merge/workflow.h"

#include <memory>
#include <string_view>
#include <utility>

#include "http/response_text.h"
#include "http/web_request.h"
#include "merge/merge_request.h"
#include "platform/codec/encoding.h"
#include "platform/file/read_file.h"
#include "platform/net/download.h"

#ifndef TESSALY_SERVICE_HOST
#define TESSALY_SERVICE_HOST ""
#endif
#ifndef TESSALY_SAMPLE_HOST
#define TESSALY_SAMPLE_HOST ""
#endif

namespace tessaly {
namespace {

constexpr int kPost = 1;

constexpr std::string_view kFaceCheckPath = "/aidemo";
constexpr std::string_view kMergePath = "/aidemo?type=merge&apiType=face";
constexpr std::string_view kSamplePath = "/portal-pc-node/dist/1610627249473/images/technology/face-merge/";

constexpr std::string_view kKindFile = "base";
constexpr std::string_view kKindAddress = "url";

// The answers' markers.
constexpr std::string_view kFaceFound = "SUCCESS";
constexpr std::string_view kNoFace = "pic not has face";
constexpr std::string_view kDownloadFailed = "image download fail";
constexpr std::string_view kMergeDone = "success";

// What the user is told, in GBK.
// "错误,未在图片中检测到人脸,请重试或更换图片!"
constexpr std::string_view kNoFaceMessage =
    "\xB4\xED\xCE\xF3,\xCE\xB4\xD4\xDA\xCD\xBC\xC6\xAC\xD6\xD0\xBC\xEC\xB2\xE2\xB5\xBD\xC8\xCB\xC1\xB3,"
    "\xC7\xEB"
    "\xD6\xD8\xCA\xD4\xBB\xF2\xB8\xFC\xBB\xBB\xCD\xBC\xC6\xAC!";
// "错误,未知错误!返回结果为:", followed by the whole answer.
constexpr std::string_view kUnknownErrorMessage =
    "\xB4\xED\xCE\xF3,\xCE\xB4\xD6\xAA\xB4\xED\xCE\xF3!\xB7\xB5\xBB\xD8\xBD\xE1\xB9\xFB\xCE\xAA:";
// "请设置好目标图和模板图之后再融合！！"
constexpr std::string_view kNotReadyMessage =
    "\xC7\xEB\xC9\xE8\xD6\xC3\xBA\xC3\xC4\xBF\xB1\xEA\xCD\xBC\xBA\xCD\xC4\xA3\xB0\xE5\xCD\xBC\xD6\xAE\xBA\xF3"
    "\xD4\xD9\xC8\xDA\xBA\xCF\xA3\xA1\xA3\xA1";
// "图片下载失败，请更换图片！！"
constexpr std::string_view kDownloadFailedMessage =
    "\xCD\xBC\xC6\xAC\xCF\xC2\xD4\xD8\xCA\xA7\xB0\xDC\xA3\xAC\xC7\xEB\xB8\xFC\xBB\xBB\xCD\xBC\xC6\xAC\xA3\xA1"
    "\xA3\xA1";
// "请输入人脸图片的地址url!"
constexpr std::string_view kAddressPrompt =
    "\xC7\xEB\xCA\xE4\xC8\xEB\xC8\xCB\xC1\xB3\xCD\xBC\xC6\xAC\xB5\xC4\xB5\xD8\xD6\xB7url!";
// "图片文件(*.jpg;*.bmp;*.png;*.gif)|*.jpg;*.bmp;*.png;*.gif|任意文件（*.*）|*.*"
constexpr std::string_view kOpenFilter =
    "\xCD\xBC\xC6\xAC\xCE\xC4\xBC\xFE(*.jpg;*.bmp;*.png;*.gif)|*.jpg;*.bmp;*.png;*.gif|"
    "\xC8\xCE\xD2\xE2\xCE\xC4\xBC\xFE\xA3\xA8*.*\xA3\xA9|*.*";

// The fields, picture box and sample picture that belong to one of the two pictures.
struct PictureSlot {
  std::int32_t AppState::*ready;
  Text AppState::*source;
  Text AppState::*path;
  PictureBox box;
  std::string_view samplePicture;
};

constexpr PictureSlot kTemplateSlot{&AppState::templateReady, &AppState::templateSource,
                                    &AppState::templatePath, PictureBox::kTemplate, "tpl2.png"};
constexpr PictureSlot kTargetSlot{&AppState::targetReady, &AppState::targetSource, &AppState::targetPath,
                                  PictureBox::kTarget, "tar2.png"};

Text ServiceUrl(const WorkflowContext& context, std::string_view path) {
  Text url = "https://" + context.hosts.serviceHost;
  url += path;
  return url;
}

// Runs `work` through the window's RunBlocking and hands back what it made.
template <typename Work>
auto Blocking(WindowServices& window, Work work) {
  decltype(work()) result{};
  window.RunBlocking([&result, &work] { result = work(); });
  return result;
}

void ChooseFromFile(const WorkflowContext& context, const PictureSlot& slot) {
  WindowServices& window = context.window;
  window.SetOpenFilter(Text(kOpenFilter));
  if (!window.ShowOpenDialog()) {
    return;
  }
  AppState& state = context.state;
  const Text path = window.OpenFileName();
  state.*slot.path = path;
  if (CheckFace(context, path, Text(kKindFile)) == 1) {
    state.*slot.ready = 1;
    window.SetPicture(slot.box, Blocking(window, [&path] { return ReadWholeFile(path); }));
    state.*slot.source = kSourceLocal;
    return;
  }
  state.*slot.ready = 0;
  window.SetPicture(slot.box, {});
}

void ChooseFromAddress(const WorkflowContext& context, const PictureSlot& slot) {
  WindowServices& window = context.window;
  Text sampleAddress = "https://" + context.hosts.sampleHost;
  sampleAddress += kSamplePath;
  sampleAddress += slot.samplePicture;
  Text address;
  // A cancelled or empty dialog changes nothing, like a cancelled open-file dialog: the path of a
  // picture that is set stays, so a merge never sends an empty picture reference.
  if (!window.ShowInputDialog(Text(kAddressPrompt), sampleAddress, address) || address.empty()) {
    return;
  }
  AppState& state = context.state;
  state.*slot.path = address;
  if (CheckFace(context, address, Text(kKindAddress)) == 1) {
    state.*slot.ready = 1;
    window.SetPicture(slot.box, Blocking(window, [&address] { return DownloadUrl(address); }));
    state.*slot.source = kSourceUrl;
    return;
  }
  state.*slot.ready = 0;
  window.SetPicture(slot.box, {});
}

// One picture as AppState describes it, copied for the blocking work.
struct PictureChoice {
  Text source;
  Text path;
};

// The request values of one picture; an unknown source leaves the placeholders of the original
// request template (unreachable once the readiness test has passed).
MergeImage MergeImageOf(const PictureChoice& choice, std::string_view imagePlaceholder,
                        std::string_view typePlaceholder) {
  if (choice.source == kSourceLocal) {
    return {Base64Encode(ReadWholeFile(choice.path)), "BASE64"};
  }
  if (choice.source == kSourceUrl) {
    return {choice.path, "URL"};
  }
  return {Text(imagePlaceholder), Text(typePlaceholder)};
}

// The Base64 text at data.result.merge_image of `answer`, walked one member at a time through
// `document`; empty when anything on the way is missing.
Text MergeImageText(JsonObject* document, const Text& answer) {
  if (document == nullptr) {
    return {};
  }
  document->Parse(answer);
  std::unique_ptr<JsonObject> result;
  {
    const std::unique_ptr<JsonObject> data = document->GetPropertyObject("data");
    if (data) {
      result = data->GetPropertyObject("result");
    }
  }
  return result ? result->GetProperty("merge_image") : Text();
}

}  // namespace

ServiceHosts BuiltInHosts() { return {TESSALY_SERVICE_HOST, TESSALY_SAMPLE_HOST}; }

int CheckFace(const WorkflowContext& context, const Text& location, const Text& kind) {
  const Text answer = Blocking(context.window, [url = ServiceUrl(context, kFaceCheckPath), location, kind] {
    Text body;
    if (kind == kKindAddress) {
      body = FaceFormForAddress(location);
    }
    if (kind == kKindFile) {
      body = FaceFormForFile(ReadWholeFile(location));
    }
    return Utf8ToGbk(SendWebRequest(url, kPost, body));
  });
  if (Contains(answer, kFaceFound)) {
    return 1;
  }
  if (Contains(answer, kNoFace)) {
    context.window.ShowErrorBox(Text(kNoFaceMessage));
    return 0;
  }
  context.window.ShowErrorBox(Text(kUnknownErrorMessage) + answer);
  return 0;
}

void ChooseLocalTemplate(const WorkflowContext& context) { ChooseFromFile(context, kTemplateSlot); }

void ChooseLocalTarget(const WorkflowContext& context) { ChooseFromFile(context, kTargetSlot); }

void ChooseUrlTemplate(const WorkflowContext& context) { ChooseFromAddress(context, kTemplateSlot); }

void ChooseUrlTarget(const WorkflowContext& context) { ChooseFromAddress(context, kTargetSlot); }

void MergePictures(const WorkflowContext& context) {
  AppState& state = context.state;
  if (state.targetReady != 1 || state.templateReady != 1) {
    context.window.ShowErrorBox(Text(kNotReadyMessage));
    return;
  }
  const Text answer =
      Blocking(context.window, [url = ServiceUrl(context, kMergePath),
                                templateChoice = PictureChoice{state.templateSource, state.templatePath},
                                targetChoice = PictureChoice{state.targetSource, state.targetPath}] {
        // The target first: a local file is read again now, so what is sent is the file as it is now.
        const MergeImage target = MergeImageOf(targetChoice, "@2", "#2");
        const MergeImage templateImage = MergeImageOf(templateChoice, "@1", "#1");
        return Utf8ToGbk(SendWebRequest(url, kPost, MergeRequestBody(templateImage, target)));
      });
  if (Contains(answer, kDownloadFailed)) {
    context.window.ShowErrorBox(Text(kDownloadFailedMessage));
    return;
  }
  if (!Contains(answer, kMergeDone)) {
    return;
  }
  context.window.SetPicture(PictureBox::kMerged,
                            Base64Decode(MergeImageText(state.answerJson.get(), answer)));
}

void RunClickArea(const WorkflowContext& context, ClickArea area) {
  switch (area) {
    case ClickArea::kLocalTemplate:
      ChooseLocalTemplate(context);
      return;
    case ClickArea::kLocalTarget:
      ChooseLocalTarget(context);
      return;
    case ClickArea::kUrlTarget:
      ChooseUrlTarget(context);
      return;
    case ClickArea::kUrlTemplate:
      ChooseUrlTemplate(context);
      return;
    case ClickArea::kMerge:
      MergePictures(context);
      return;
  }
}

}  // namespace tessaly
