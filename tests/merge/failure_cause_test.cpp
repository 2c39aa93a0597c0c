// Why a request got no answer, as the face check and the merge tell it; and the service's own message.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "merge/messages.h"
#include "merge/workflow.h"
#include "platform/net/net_settings.h"
#include "tests/merge/workflow_fixture.h"
#include "tests/support/gbk.h"

namespace tessaly {
namespace {

using testing::Gbk;
using testing::Reply;
using testing::ServerCertificate;
using testing::TestServer;
using testing::Transport;

const std::string kUnknownError = Gbk("错误,未知错误!返回结果为:");
const std::string kMergeFailed = Gbk("融合失败：");
// How to start the service on this machine, after a refused connection to it.
const std::string kStartHint = "\r\n" + testing::kStartServiceHint;

// A service that fails in one way, and the cause the user must read.
struct CauseCase {
  std::string name;
  std::unique_ptr<TestServer> server;  // null: nothing listens
  std::string cause;                   // UTF-8, with HOST for "127.0.0.1:port"
};

std::string WithHost(const std::string& text, const std::string& host) {
  std::string out = Gbk(text);
  out.replace(out.find("HOST"), 4, host);
  if (const std::size_t hint = out.find("HINT"); hint != std::string::npos) {
    out.replace(hint, 4, kStartHint);
  }
  return out;
}

std::vector<CauseCase> FailingServices() {
  std::vector<CauseCase> cases;
  cases.push_back({"closed port", nullptr, "无法连接到 HOST（连接被拒绝）HINT"});
  cases.push_back({"untrusted certificate",
                   std::make_unique<TestServer>(Transport::kHttps, ServerCertificate::kUntrusted),
                   "证书验证失败：HOST 的证书不受信任"});
  cases.push_back({"certificate for another name",
                   std::make_unique<TestServer>(Transport::kHttps, ServerCertificate::kWrongName),
                   "证书验证失败：HOST 的证书不受信任"});
  auto stalled = std::make_unique<TestServer>();
  stalled->SetReply(Reply::NeverAnswer());
  cases.push_back({"stalled answer", std::move(stalled), "连接超时：HOST 长时间没有回应"});
  auto dropping = std::make_unique<TestServer>();
  dropping->SetReply(Reply::Drop());
  cases.push_back({"connection dropped", std::move(dropping), "与 HOST 的连接意外中断"});
  auto malformed = std::make_unique<TestServer>();
  malformed->SetReply(Reply::Ok("{}", {std::string("X-Z: a\0b", 8)}));
  cases.push_back({"zero byte in an answer header", std::move(malformed), "服务器 HOST 发来的回答无法读取"});
  return cases;
}

using FailureCauseTest = testing::WorkflowTest;

TEST_F(FailureCauseTest, FaceCheckAndMergeNameTheCause) {
  for (const CauseCase& c : FailingServices()) {
    SCOPED_TRACE(c.name);
    const std::string host =
        "127.0.0.1:" + std::to_string(c.server ? c.server->Port() : testing::UnusedPort());
    const std::string cause = WithHost(c.cause, host);

    testing::HandlerRun& check = Fresh();
    check.context.hosts.serviceHost = host;
    EXPECT_EQ(CheckFace(check.context, "https://h/p.png", "url"), 0);
    EXPECT_EQ(check.window.ErrorBoxes(), std::vector<std::string>{kUnknownError + cause});

    testing::HandlerRun& merge = Fresh();
    merge.context.hosts.serviceHost = host;
    merge.state.templateReady = merge.state.targetReady = 1;
    merge.state.templateSource = merge.state.targetSource = "url";
    merge.state.templatePath = merge.state.targetPath = "https://h/p.png";
    MergePictures(merge.context);
    EXPECT_EQ(merge.window.ErrorBoxes(), std::vector<std::string>{kMergeFailed + cause});
    EXPECT_EQ(merge.window.SetCount(PictureBox::kMerged), 0);
  }
}

// A service that drips its answer, a byte every 2 s, never stalls: the overall limit of each call ends
// the request, within a second of it, and the box says so. The limits are shortened for the test.
TEST_F(FailureCauseTest, ADrippingAnswerEndsAtTheCallsLimit) {
  NetSettings settings = GetNetSettings();
  settings.stallTimeoutSeconds = 5;
  settings.checkLimitSeconds = 2;
  settings.mergeLimitSeconds = 3;
  SetNetSettings(settings);
  TestServer dripping;
  dripping.SetReply(Reply::Drip(R"({"errno":0,"msg":"success","data":{}})", std::chrono::seconds(2)));
  const std::string host = "127.0.0.1:" + std::to_string(dripping.Port());
  const std::string cause = WithHost("等待超时：HOST 没有在时限内发完回答", host);

  struct Case {
    const char* name;
    std::chrono::seconds limit;
    std::function<void(testing::HandlerRun&)> run;
    std::string box;
  };
  const Case cases[] = {
      {"face check", std::chrono::seconds(settings.checkLimitSeconds),
       [](testing::HandlerRun& run) { EXPECT_EQ(CheckFace(run.context, "https://h/p.png", "url"), 0); },
       kUnknownError + cause},
      {"merge", std::chrono::seconds(settings.mergeLimitSeconds),
       [](testing::HandlerRun& run) {
         run.state.templateReady = run.state.targetReady = 1;
         run.state.templateSource = run.state.targetSource = "url";
         run.state.templatePath = run.state.targetPath = "https://h/p.png";
         MergePictures(run.context);
       },
       kMergeFailed + cause},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HandlerRun& run = Fresh();
    run.context.hosts.serviceHost = host;
    const auto started = std::chrono::steady_clock::now();
    c.run(run);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, c.limit - std::chrono::milliseconds(100));
    EXPECT_LT(took, c.limit + std::chrono::seconds(1));
    EXPECT_EQ(run.window.ErrorBoxes(), std::vector<std::string>{c.box});
    // The request ran as blocking work, beside a window that went on painting.
    EXPECT_EQ(run.window.BlockingRuns(), 1);
    EXPECT_EQ(run.window.SetCount(PictureBox::kMerged), 0);
  }
}

// The service's error codes in the user's words, for the face check and the merge alike; a download
// failure in the face check in the program's own words, as the merge has always said it.
TEST_F(FailureCauseTest, ServiceErrorCodesInWords) {
  struct Case {
    std::string name;
    std::string answer;
    std::string checkBox;  // UTF-8
    std::string mergeBox;
  };
  const Case cases[] = {
      {"not a picture", R"({"errno":222203,"msg":"image format error","data":{"error_code":222203}})",
       "错误,未知错误!返回结果为:文件不是服务能识别的图片（支持 JPG、PNG、BMP、GIF）",
       "融合失败：文件不是服务能识别的图片（支持 JPG、PNG、BMP、GIF）"},
      {"too many pixels", R"({"errno":222208,"msg":"image too large"})",
       "错误,未知错误!返回结果为:图片的像素太多，超过了服务的上限，请换一张小一些的图片",
       "融合失败：图片的像素太多，超过了服务的上限，请换一张小一些的图片"},
      {"truncated", R"({"data":{"error_code":222209,"error_msg":"truncated"}})",
       "错误,未知错误!返回结果为:图片文件不完整（可能没有下载或复制完）",
       "融合失败：图片文件不完整（可能没有下载或复制完）"},
      {"poses too far apart", R"({"errno":222210,"msg":"pose"})",
       "错误,未知错误!返回结果为:两张脸的角度相差太大，无法很好地融合，请换一张角度相近的图片",
       "融合失败：两张脸的角度相差太大，无法很好地融合，请换一张角度相近的图片"},
      {"face too small or blurred", R"({"errno":222211,"msg":"the face is too small to merge well"})",
       "错误,未知错误!返回结果为:图片中的人脸太小或太模糊，无法很好地融合，请换一张人脸更大、更清晰的图片",
       "融合失败：图片中的人脸太小或太模糊，无法很好地融合，请换一张人脸更大、更清晰的图片"},
      {"busy", R"({"errno":222006,"msg":"busy"})", "错误,未知错误!返回结果为:服务正忙，请稍后再试",
       "融合失败：服务正忙，请稍后再试"},
      {"download failed", R"({"errno":222204,"msg":"image download fail"})", "图片下载失败，请更换图片！！",
       "图片下载失败，请更换图片！！"},
      {"download failed, by code alone", R"({"errno":222204,"msg":"fetch"})", "图片下载失败，请更换图片！！",
       "融合失败：图片下载失败"},
      {"no face in a merge", R"({"errno":222202,"msg":"no face"})",
       "错误,未知错误!返回结果为:图片中没有检测到人脸", "融合失败：图片中没有检测到人脸"},
      {"a code without a meaning", R"({"errno":123,"msg":"odd"})",
       "错误,未知错误!返回结果为:服务返回：odd（错误码 123）", "融合失败，服务返回：odd（错误码 123）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.AnswerFaceChecks(Reply::Ok(c.answer));
    service_.AnswerMerges(Reply::Ok(c.answer));
    testing::HandlerRun& check = Fresh();
    EXPECT_EQ(CheckFace(check.context, "https://h/p.png", "url"), 0);
    EXPECT_EQ(check.window.ErrorBoxes(), std::vector<std::string>{Gbk(c.checkBox)});

    testing::HandlerRun& merge = Fresh();
    merge.state.templateReady = merge.state.targetReady = 1;
    merge.state.templateSource = merge.state.targetSource = "url";
    merge.state.templatePath = merge.state.targetPath = "https://h/p.png";
    MergePictures(merge.context);
    EXPECT_EQ(merge.window.ErrorBoxes(), std::vector<std::string>{Gbk(c.mergeBox)});
  }
}

TEST(ServiceErrorCode, WhereAnAnswerCarriesIt) {
  struct Case {
    std::string name;
    std::string answer;
    std::optional<long long> code;
  };
  const Case cases[] = {
      {"errno", R"({"errno":222203,"msg":"x"})", 222203},
      {"errno 0, the data's code", R"({"errno":0,"data":{"error_code":222208}})", 222208},
      {"the vendors' own place", R"({"error_code":222209,"error_msg":"x"})", 222209},
      {"success", R"({"errno":0,"msg":"success","data":{"error_code":0}})", std::nullopt},
      {"a nested code deeper down", R"({"data":{"result":{"error_code":5}}})", std::nullopt},
      {"not a number", R"({"errno":"222203"})", std::nullopt},
      {"a fraction", R"({"errno":2.5})", std::nullopt},
      {"too long", R"({"errno":1234567890123456789012})", std::nullopt},
      {"not JSON", "errno 222203", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ServiceErrorCode(c.answer), c.code);
  }
  // Every code the local service answers with has words of its own.
  for (const long long code :
       {222001, 222202, 222203, 222204, 222005, 222006, 222208, 222209, 222210, 222211, 222900}) {
    SCOPED_TRACE(code);
    EXPECT_FALSE(ServiceErrorText(code).empty());
  }
  EXPECT_TRUE(ServiceErrorText(1).empty());
}

TEST(RequestFailureHint, OnlyForARefusedServiceOnThisMachine) {
  for (const char* host : {"127.0.0.1:8443", "localhost:8443", "[::1]:8443"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ("\r\n" + RequestFailureHint({RequestFailure::kConnectionRefused, host}), kStartHint);
    EXPECT_EQ(RequestFailureHint({RequestFailure::kTimedOut, host}), "");
  }
  EXPECT_EQ(RequestFailureHint({RequestFailure::kConnectionRefused, "ai.example:443"}), "");
}

TEST(RequestFailureText, EveryCauseInWords) {
  struct Case {
    RequestFailure failure;
    std::string text;
  };
  const Case cases[] = {
      {RequestFailure::kNone, ""},
      {RequestFailure::kHostNotFound, "找不到服务器 ai.example（域名无法解析）"},
      {RequestFailure::kCannotConnect, "无法连接到 ai.example:443（网络不可达）"},
      {RequestFailure::kSecureConnectionFailed, "无法与 ai.example:443 建立安全连接"},
      {RequestFailure::kBadAnswer, "ai.example:443 的回答无法识别"},
      {RequestFailure::kMalformedAnswer, "服务器 ai.example:443 发来的回答无法读取"},
      {RequestFailure::kAnswerTooLarge, "ai.example:443 的回答过大"},
      {RequestFailure::kAborted, "请求已取消"},
      {RequestFailure::kTooSlow, "等待超时：ai.example:443 没有在时限内发完回答"},
      {RequestFailure::kInvalidAddress, "服务器地址无效：ai.example:443"},
      {RequestFailure::kOther, "网络错误（ai.example:443）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RequestFailureText({c.failure, "ai.example:443"}), Gbk(c.text));
  }
}

TEST(JsonMessageMember, OnlyTheOutermostMsgOfAJsonObject) {
  struct Case {
    std::string name;
    std::string answer;  // GBK
    std::optional<std::string> message;
  };
  // A msg counts only if the whole answer is one well-formed JSON object, so an answer cut after a
  // complete "busy" still gives nothing. The surrogate pair becomes a single "?" because GBK has
  // no such character. A reader that recursed once per bracket could exhaust the stack on the
  // 100000 brackets.
  const Case cases[] = {
      {"plain", R"({"errno":1,"msg":"busy"})", "busy"},
      {"blanks and escapes", " {\n \"msg\" : \"a\\\"b\\\\c\\/d\\n\\u0041\" } ", "a\"b\\c/d\nA"},
      {"escaped Chinese and a pair", R"({"msg":"\u670d\u52a1 \ud83d\ude00"})", Gbk("服务 ") + "?"},
      {"GBK whose second byte is a backslash", "{\"msg\":\"" + Gbk("数据") + "\"}", Gbk("数据")},
      {"nested msg is not the answer's", R"({"data":{"msg":"inner"},"errno":1})", std::nullopt},
      {"inside arrays and literals", R"({"a":[1,-2.5e3,true,null,{"msg":"x"}],"msg":"outer"})", "outer"},
      {"the last of repeated members", R"({"msg":"first","msg":"second"})", "second"},
      {"not a string", R"({"msg":42})", std::nullopt},
      {"no msg", R"({"errno":1})", std::nullopt},
      {"not JSON", "service unavailable", std::nullopt},
      {"cut short", R"({"msg":"busy")", std::nullopt},
      {"text after the object", R"({"msg":"busy"} and more)", std::nullopt},
      {"an array", R"(["msg","busy"])", std::nullopt},
      {"a control character in a string", "{\"msg\":\"a\x01\"}", std::nullopt},
      {"deep nesting", R"({"a":)" + std::string(100000, '[') + R"(,"msg":"x"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are optionals, so "no message" equals only "no message"; an empty string in its
    // place would fail.
    EXPECT_EQ(JsonMessageMember(c.answer), c.message);
  }
}

}  // namespace
}  // namespace tessaly
