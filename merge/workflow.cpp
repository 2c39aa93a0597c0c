#include "merge/workflow.h"

#include <array>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "http/response_text.h"
#include "http/web_request.h"
#include "merge/hand_over.h"
#include "merge/merge_request.h"
#include "merge/messages.h"
#include "platform/codec/codepage.h"
#include "platform/codec/encoding.h"
#include "platform/file/read_file.h"
#include "platform/file/write_file.h"
#include "platform/net/download.h"
#include "platform/picture/picture.h"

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

// Checks, records and shows the picture file at `path` for one picture: what follows a confirmed
// open-file dialog.
void UseFile(const WorkflowContext& context, const PictureSlot& slot, const Text& path) {
  WindowServices& window = context.window;
  AppState& state = context.state;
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

void ChooseFromFile(const WorkflowContext& context, const PictureSlot& slot) {
  WindowServices& window = context.window;
  window.SetOpenFilter(Text(kOpenFilter));
  if (!window.ShowOpenDialog()) {
    return;
  }
  UseFile(context, slot, window.OpenFileName());
}

// Checks, records and shows the picture at web address `address` for one picture: what follows a
// confirmed address dialog.
void UseAddress(const WorkflowContext& context, const PictureSlot& slot, const Text& address) {
  WindowServices& window = context.window;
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
  UseAddress(context, slot, address);
}

// The slot of a picture box that takes a chosen picture; null for the result box.
const PictureSlot* SlotOf(PictureBox box) {
  switch (box) {
    case PictureBox::kTemplate:
      return &kTemplateSlot;
    case PictureBox::kTarget:
      return &kTargetSlot;
    case PictureBox::kMerged:
      break;
  }
  return nullptr;
}

// An answer of the service with how its request ended, read on the thread that made the request.
struct ServiceAnswer {
  Text text;
  WebRequestOutcome outcome;
};

ServiceAnswer PostToService(const Text& url, const Text& body) {
  ServiceAnswer answer;
  answer.text = Utf8ToGbk(SendWebRequest(url, kPost, body));
  answer.outcome = LastWebRequestOutcome();
  return answer;
}

// The name a saved picture is offered under, from the current local time.
Text OfferedName(const Bytes& picture) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return SavedPictureName(picture, local);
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
  const ServiceAnswer answer =
      Blocking(context.window, [url = ServiceUrl(context, kFaceCheckPath), location, kind] {
        Text body;
        if (kind == kKindAddress) {
          body = FaceFormForAddress(location);
        }
        if (kind == kKindFile) {
          body = FaceFormForFile(ReadWholeFile(location));
        }
        return PostToService(url, body);
      });
  if (Contains(answer.text, kFaceFound)) {
    return 1;
  }
  if (Contains(answer.text, kNoFace)) {
    context.window.ShowErrorBox(Text(kNoFaceMessage));
    return 0;
  }
  Text message = Text(kUnknownErrorMessage) + answer.text;
  // When the answer never came whole, the user learns why; what did come is shown first.
  if (answer.outcome.failure != RequestFailure::kNone) {
    if (!answer.text.empty()) {
      message += "\r\n";
    }
    message += RequestFailureText(answer.outcome);
  }
  context.window.ShowErrorBox(message);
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
  const ServiceAnswer answer =
      Blocking(context.window, [url = ServiceUrl(context, kMergePath),
                                templateChoice = PictureChoice{state.templateSource, state.templatePath},
                                targetChoice = PictureChoice{state.targetSource, state.targetPath}] {
        // The target first: a local file is read again now, so what is sent is the file as it is now.
        const MergeImage target = MergeImageOf(targetChoice, "@2", "#2");
        const MergeImage templateImage = MergeImageOf(templateChoice, "@1", "#1");
        return PostToService(url, MergeRequestBody(templateImage, target));
      });
  if (Contains(answer.text, kDownloadFailed)) {
    context.window.ShowErrorBox(Text(kDownloadFailedMessage));
    return;
  }
  if (!Contains(answer.text, kMergeDone)) {
    // Without either marker the merge failed: the user hears why instead of nothing at all.
    if (answer.outcome.failure != RequestFailure::kNone) {
      context.window.ShowErrorBox(Utf8ToCp936("融合失败：") + RequestFailureText(answer.outcome));
    } else if (Trim(answer.text).empty()) {
      context.window.ShowErrorBox(Utf8ToCp936("融合失败：服务没有返回任何内容"));
    } else {
      context.window.ShowErrorBox(Utf8ToCp936("融合失败，服务返回：") +
                                  JsonMessageMember(answer.text).value_or(answer.text));
    }
    return;
  }
  context.window.SetPicture(PictureBox::kMerged,
                            Base64Decode(MergeImageText(state.answerJson.get(), answer.text)));
}

void UseLocalPicture(const WorkflowContext& context, PictureBox box, const Text& path) {
  if (const PictureSlot* slot = SlotOf(box)) {
    UseFile(context, *slot, path);
  }
}

void UsePictureAddress(const WorkflowContext& context, PictureBox box, const Text& address) {
  if (const PictureSlot* slot = SlotOf(box)) {
    UseAddress(context, *slot, address);
  }
}

void HandOverPicture(const WorkflowContext& context, PictureBox box, std::string_view utf8Text) {
  if (SlotOf(box) == nullptr) {
    return;
  }
  const std::optional<HandedPicture> handed = ParseHandedText(utf8Text);
  if (!handed) {
    return;
  }
  switch (handed->kind) {
    case HandedPicture::Kind::kAddress:
      UsePictureAddress(context, box, handed->location);
      return;
    case HandedPicture::Kind::kUnusable:
      context.window.ShowErrorBox(Utf8ToCp936("无法使用这个文件：文件名中有程序无法处理的字符"));
      return;
    case HandedPicture::Kind::kFile:
      // The open-file dialog only gives existing files; a dropped or pasted name is checked here.
      if (!IsRegularFile(handed->location)) {
        context.window.ShowErrorBox(Utf8ToCp936("找不到文件：") + handed->location);
        return;
      }
      UseLocalPicture(context, box, handed->location);
      return;
  }
}

Text SavedPictureName(const Bytes& picture, const std::tm& localTime) {
  std::array<char, 32> stamp{};
  std::strftime(stamp.data(), stamp.size(), "%Y%m%d-%H%M%S", &localTime);
  const char* extension = "bin";
  switch (DetectPictureFormat(picture)) {
    case PictureFormat::kJpeg:
      extension = "jpg";
      break;
    case PictureFormat::kPng:
      extension = "png";
      break;
    case PictureFormat::kGif:
      extension = "gif";
      break;
    case PictureFormat::kBmp:
      extension = "bmp";
      break;
    case PictureFormat::kNone:
      break;
  }
  return Text("tessaly-") + stamp.data() + "." + extension;
}

void SaveMergedPicture(const WorkflowContext& context) {
  WindowServices& window = context.window;
  const Bytes picture = window.PictureBytes(PictureBox::kMerged);
  if (picture.empty()) {
    return;
  }
  const Text name = OfferedName(picture);
  Text path = Utf8ToCp936(PicturesFolder());
  if (!path.ends_with("/")) {
    path += "/";
  }
  path += name;
  for (;;) {
    Text chosen;
    if (!window.ShowSaveDialog(path, chosen)) {
      return;
    }
    path = std::move(chosen);
    if (!IsRegularFile(path)) {
      break;
    }
    const std::size_t slash = path.rfind('/');
    const Text chosenName = slash == Text::npos ? path : path.substr(slash + 1);
    if (window.ShowQuestionBox(chosenName + Utf8ToCp936(" 已存在。\n要替换它吗？"))) {
      break;
    }
    // Declined: the dialog opens again on that name, as save dialogs do.
  }
  const FileError error = Blocking(window, [&path, &picture] { return WriteFileAtomically(path, picture); });
  if (error != FileError::kNone) {
    window.ShowErrorBox(Utf8ToCp936("无法保存图片：") + FileErrorText(error));
  }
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
