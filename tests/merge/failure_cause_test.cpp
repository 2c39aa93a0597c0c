// Why a request got no answer, as the face check and the merge tell it; and the service's own message.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "merge/messages.h"
#include "merge/workflow.h"
#include "tests/merge/workflow_fixture.h"
#include "tests/support/gbk.h"

namespace tessaly {
namespace {

using testing::Gbk;
using testing::Reply;
using testing::ServerCertificate;
using testing::TestServer;
using testing::Transport;

// Error boxes are compared in GBK, so the UTF-8 literals of this file go through Gbk first. The
// face check is expected to put this text before the cause, the merge the one below.
const std::string kUnknownError = Gbk("错误,未知错误!返回结果为:");
const std::string kMergeFailed = Gbk("融合失败：");

// A service that fails in one way, and the cause the user must read.
struct CauseCase {
  std::string name;
  std::unique_ptr<TestServer> server;  // null: nothing listens
  std::string cause;                   // UTF-8, with HOST for "127.0.0.1:port"
};

// Replaces the first HOST. In a text without one, find would return npos and replace would throw
// std::out_of_range, so the causes in FailingServices must each contain it.
std::string WithHost(const std::string& text, const std::string& host) {
  std::string out = text;
  out.replace(out.find("HOST"), 4, host);
  return out;
}

// The returned vector owns the servers, so they live as long as the loop that walks it. The
// unique_ptr makes a case movable but not copyable, which is why named servers are moved in after
// their reply is set.
std::vector<CauseCase> FailingServices() {
  std::vector<CauseCase> cases;
  cases.push_back({"closed port", nullptr, "无法连接到 HOST（连接被拒绝）"});
  cases.push_back({"untrusted certificate",
                   std::make_unique<TestServer>(Transport::kHttps, ServerCertificate::kUntrusted),
                   "证书验证失败：HOST 的证书不受信任"});
  // Expects the same words as the untrusted certificate: the user is not told which of the two
  // certificate checks failed.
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
  // The length 8 is spelled out because a string built from the literal alone would end at the
  // zero byte: "X-Z: a" is six characters, the zero is the seventh and b the eighth.
  malformed->SetReply(Reply::Ok("{}", {std::string("X-Z: a\0b", 8)}));
  cases.push_back({"zero byte in an answer header", std::move(malformed), "服务器 HOST 发来的回答无法读取"});
  return cases;
}

using FailureCauseTest = testing::WorkflowTest;

TEST_F(FailureCauseTest, FaceCheckAndMergeNameTheCause) {
  for (const CauseCase& c : FailingServices()) {
    SCOPED_TRACE(c.name);
    // The port is known only here, from the running server or from UnusedPort when there is none,
    // so HOST can be filled in only now.
    const std::string host =
        "127.0.0.1:" + std::to_string(c.server ? c.server->Port() : testing::UnusedPort());
    const std::string cause = Gbk(WithHost(c.cause, host));

    testing::HandlerRun& check = Fresh();
    check.context.hosts.serviceHost = host;
    EXPECT_EQ(CheckFace(check.context, "https://h/p.png", "url"), 0);
    EXPECT_EQ(check.window.ErrorBoxes(), std::vector<std::string>{kUnknownError + cause});

    testing::HandlerRun& merge = Fresh();
    merge.context.hosts.serviceHost = host;
    // Both flags have to be exactly 1, or the merge would stop at its readiness test and the
    // failing service would never be asked.
    merge.state.templateReady = merge.state.targetReady = 1;
    merge.state.templateSource = merge.state.targetSource = "url";
    merge.state.templatePath = merge.state.targetPath = "https://h/p.png";
    MergePictures(merge.context);
    EXPECT_EQ(merge.window.ErrorBoxes(), std::vector<std::string>{kMergeFailed + cause});
    EXPECT_EQ(merge.window.SetCount(PictureBox::kMerged), 0);
  }
}

TEST(RequestFailureText, EveryCauseInWords) {
  struct Case {
    RequestFailure failure;
    std::string text;
  };
  // The texts differ in how much of the host they repeat: a name that cannot be resolved is shown
  // without ":443", a cancelled request names no server, and kNone gives an empty text.
  const Case cases[] = {
      {RequestFailure::kNone, ""},
      {RequestFailure::kHostNotFound, "找不到服务器 ai.example（域名无法解析）"},
      {RequestFailure::kCannotConnect, "无法连接到 ai.example:443（网络不可达）"},
      {RequestFailure::kSecureConnectionFailed, "无法与 ai.example:443 建立安全连接"},
      {RequestFailure::kBadAnswer, "ai.example:443 的回答无法识别"},
      {RequestFailure::kMalformedAnswer, "服务器 ai.example:443 发来的回答无法读取"},
      {RequestFailure::kAnswerTooLarge, "ai.example:443 的回答过大"},
      {RequestFailure::kAborted, "请求已取消"},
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
