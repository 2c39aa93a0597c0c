// The request routine and the download over libcurl and Schannel, against the stand-in service running
// as a Linux process on loopback (started by net_win_test.sh, which passes its port, its authority and
// the picture it serves in TESSALY_TEST_PORT, TESSALY_TEST_CA and TESSALY_TEST_TEMPLATE).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "http/web_request.h"
#include "platform/net/download.h"
#include "platform/net/net_settings.h"

namespace tessaly {
namespace {

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

class NetWinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = Environment("TESSALY_TEST_PORT");
    if (port_.empty()) {
      GTEST_SKIP() << "run by net_win_test.sh, beside the stand-in service";
    }
    settings_ = GetNetSettings();
  }
  void TearDown() override { SetNetSettings(settings_); }

  void Trust(const std::string& caFile) {
    NetSettings settings = settings_;
    settings.extraCaFile = caFile;
    settings.connectTimeoutSeconds = 10;
    SetNetSettings(settings);
  }
  // By name: the stand-in's certificate names "localhost" and 127.0.0.1, and libcurl's own check of
  // the name against a CA file under Schannel compares host names only.
  Text Address(std::string_view path) const { return "https://localhost:" + port_ + std::string(path); }

  std::string port_;
  NetSettings settings_;
};

Bytes FileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

TEST_F(NetWinTest, TheExtraAuthorityIsTrustedBesidesTheSystemStore) {
  Trust(Environment("TESSALY_TEST_CA"));
  const Bytes expected = FileBytes(Environment("TESSALY_TEST_TEMPLATE"));
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(DownloadUrl(Address("/images/tpl2.png")), expected);

  const Bytes answer =
      SendWebRequest(Address("/aidemo"), 1, "type=face&image_url=https%3A%2F%2Fexample.com%2Fa.png");
  EXPECT_EQ(LastWebRequestOutcome().failure, RequestFailure::kNone);
  EXPECT_NE(std::string(answer.begin(), answer.end()).find("SUCCESS"), std::string::npos);
}

// Only a named file that does not hold the authority: with no file at all Schannel checks the peer
// itself, and Wine's Schannel lets an unknown authority through where Windows refuses it.
TEST_F(NetWinTest, WithoutItTheCertificateIsRefused) {
  Trust("missing-authority.pem");
  EXPECT_TRUE(SendWebRequest(Address("/aidemo"), 1, "type=face").empty());
  EXPECT_EQ(LastWebRequestOutcome().failure, RequestFailure::kCertificateRefused);
  EXPECT_TRUE(DownloadUrl(Address("/images/tpl2.png")).empty());
}

TEST_F(NetWinTest, AClosedPortSaysSo) {
  Trust(Environment("TESSALY_TEST_CA"));
  EXPECT_TRUE(SendWebRequest("https://127.0.0.1:1/aidemo", 1, "type=face").empty());
  EXPECT_EQ(LastWebRequestOutcome().failure, RequestFailure::kConnectionRefused);
}

}  // namespace
}  // namespace tessaly
