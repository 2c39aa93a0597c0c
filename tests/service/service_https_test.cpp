// The service as the program meets it: its HTTPS front on loopback with the certificate authority it
// made itself, driven by the program's own request routine.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "http/web_request.h"
#include "platform/codec/encoding.h"
#include "platform/net/net_settings.h"
#include "platform/picture/picture.h"
#include "service/face_engine.h"
#include "service/face_service.h"
#include "service/https_front.h"
#include "service/tls_identity.h"
#include "tests/support/https_server.h"

namespace tessaly::service {
namespace {

namespace fs = std::filesystem;
using tessaly::testing::Reply;
using tessaly::testing::TestServer;
using tessaly::testing::Transport;

// Both folders come from macros that the build must define, so the tests do not depend on the
// working directory.
const fs::path kPhotos = TESSALY_SERVICE_PHOTOS_DIR;
const fs::path kSamples = TESSALY_SERVICE_SAMPLES_DIR;
// 3 * 1024 * 1024 = 3145728 bytes. The suite gives this limit to the service, and the oversize
// case builds its body from the same constant, so the two cannot drift apart.
constexpr std::size_t kBodyLimit = std::size_t{3} * 1024 * 1024;

// Reads in binary mode, so the bytes can be compared with downloads exactly. A file that cannot be
// opened gives empty bytes, not a test failure.
Bytes ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The body of the program's face check for a local file.
std::string FaceCheckForm(const Bytes& file) {
  // The literal is already percent-encoded: it decodes to "data:image/png;base64,". Only the
  // Base64 text goes through UrlEncode, since its '+', '/' and '=' have meanings of their own in a
  // form; encoding the whole string would encode the '%' signs a second time. The prefix says PNG
  // for each file, the JPEG photo included.
  return "type=face&image_type=BASE64&image=data%3Aimage%2Fpng%3Bbase64%2C" + UrlEncode(Base64Encode(file));
}
std::string FaceCheckAddressForm(const std::string& address) {
  return "type=face&image_type=BASE64&image_url=" + UrlEncode(address);
}
// The body of the program's merge request.
std::string MergeBody(const std::string& templ, const std::string& templType, const std::string& target,
                      const std::string& targetType) {
  // The arguments are spliced in without JSON escaping, so they must hold no quotes, backslashes
  // or control characters. Base64 text, the URLs used here and "@@@" all qualify.
  return R"({"image_template":{"image":")" + templ + R"(","image_type":")" + templType +
         R"("},"image_target":{"image":")" + target + R"(","image_type":")" + targetType +
         R"("},"version":"2.0"})";
}

// The search is case-sensitive, and the tests rely on it: a good face check is known by "SUCCESS",
// a good merge by "success".
bool Has(const std::string& text, const char* marker) { return text.find(marker) != std::string::npos; }

// One service with its front per test process; the program's network settings trust its authority.
class ServiceOverTls : public ::testing::Test {
 protected:
  // The order matters: the front needs both the certificate files and a running service, so it
  // starts last. Each ASSERT leaves this function at the first failed step, so no later step works
  // with a missing part.
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array, not
    // a pointer to a literal.
    char pattern[] = "/tmp/tessaly-service-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    stateDir_ = pattern;
    std::string error;
    const std::optional<TlsFiles> tls = EnsureTlsIdentity(stateDir_, "127.0.0.1", error);
    ASSERT_TRUE(tls) << error;
    ServiceSettings settings;
    settings.landmarkModel = kDefaultLandmarkModel;
    settings.samplesDir = kSamples;
    settings.maxBodyBytes = kBodyLimit;
    settings.fetch.connectTimeoutSeconds = 5;
    settings.fetch.totalTimeoutSeconds = 5;
    service_ = FaceService::Create(settings);
    ASSERT_TRUE(service_);
    FrontOptions options;
    // Port 0 lets the system pick a free port, so parallel runs do not collide. Url() asks the
    // front for the real number.
    options.port = 0;
    options.tls = *tls;
    options.logRequests = false;
    front_ = HttpsFront::Start(*service_, options, error);
    ASSERT_TRUE(front_) << error;
    authorityFile_ = tls->authorityCertificate.string();
  }
  // Goes backwards through the setup: the front was started on *service_, so it is released before
  // the service, and the folder with the certificate files is removed last.
  static void TearDownTestSuite() {
    front_.reset();
    service_.reset();
    fs::remove_all(stateDir_);
  }

  // The network settings are shared by the whole process. Only the extra authority file is
  // changed, on a copy, and the untouched original is kept for TearDown.
  void SetUp() override {
    saved_ = GetNetSettings();
    NetSettings settings = saved_;
    settings.extraCaFile = authorityFile_;
    SetNetSettings(settings);
  }
  // GoogleTest also runs this after a failed ASSERT in the test body, so the changed settings do
  // not leak into later tests.
  void TearDown() override { SetNetSettings(saved_); }

  static std::string Url(const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(front_->Port()) + path;
  }
  // Face check and merge share the path /aidemo. The face check names its type inside the form
  // body, while Merge names it in the query string because its body is JSON.
  static std::string FaceCheck(const std::string& form) {
    return ToText(SendWebRequest(Url("/aidemo"), 1, form));
  }
  static std::string Merge(const std::string& body) {
    return ToText(SendWebRequest(Url("/aidemo?type=merge&apiType=face"), 1, body));
  }

  // Static because SetUpTestSuite fills them before a fixture object exists, and the tests of the
  // suite share them. saved_ belongs to a single test.
  static fs::path stateDir_;
  static std::string authorityFile_;
  static std::unique_ptr<FaceService> service_;
  static std::unique_ptr<HttpsFront> front_;
  NetSettings saved_;
};
fs::path ServiceOverTls::stateDir_;
std::string ServiceOverTls::authorityFile_;
std::unique_ptr<FaceService> ServiceOverTls::service_;
std::unique_ptr<HttpsFront> ServiceOverTls::front_;

// The sample addresses point at the same front that answers the calls, so the requests that carry
// them name pictures the service itself offers.
TEST_F(ServiceOverTls, AnswersTheProgramsCallsAndServesTheSamples) {
  const std::string templAddress = Url(std::string(kSampleTemplatePath));
  const std::string targetAddress = Url(std::string(kSampleTargetPath));

  // The sample pictures, as the program downloads them for display.
  const Bytes sample = SendWebRequest(templAddress);
  EXPECT_EQ(sample, ReadFile(kSamples / "tpl2.png"));
  EXPECT_EQ(SendWebRequest(targetAddress), ReadFile(kSamples / "tar2.png"));

  // Face checks: a local file and the default sample address.
  for (const std::string& form :
       {FaceCheckForm(ReadFile(kPhotos / "grace_hopper.jpg")), FaceCheckAddressForm(templAddress)}) {
    const std::string answer = FaceCheck(form);
    EXPECT_TRUE(Has(answer, "SUCCESS")) << answer;
    EXPECT_FALSE(Has(answer, "pic not has face"));
  }

  // A merge of the two sample addresses, and of a file with an address; the answer's picture is a JPEG
  // of the template's size.
  for (const std::string& body :
       {MergeBody(templAddress, "URL", targetAddress, "URL"),
        MergeBody(Base64Encode(ReadFile(kSamples / "tpl2.png")), "BASE64", targetAddress, "URL")}) {
    const std::string answer = Merge(body);
    // Only the first 300 characters are printed, because a good answer carries a whole picture as
    // Base64.
    ASSERT_TRUE(Has(answer, "success")) << answer.substr(0, 300);
    const nlohmann::json json = nlohmann::json::parse(answer, nullptr, false);
    // The JSON pointer walks data, result, merge_image; if a step is absent, the default gives an
    // empty string instead of an exception.
    const std::string image = json.value("/data/result/merge_image"_json_pointer, std::string());
    const std::optional<Picture> merged = DecodePicture(Base64Decode(image));
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->format, PictureFormat::kJpeg);
    EXPECT_EQ(merged->width, 512);
    EXPECT_EQ(merged->height, 512);
  }
}

TEST_F(ServiceOverTls, GivesEachFailureItsDocumentedAnswer) {
  TestServer pictures(Transport::kHttp);
  // One server covers two kinds of trouble: /missing.png gives a 404, and other paths, such as
  // /text.png, give a successful download whose content is no picture.
  pictures.SetHandler([](const testing::RecordedRequest& request) {
    if (request.requestLine.find("/missing.png") != std::string::npos) {
      return Reply::Status("HTTP/1.1 404 Not Found", "no such picture");
    }
    return Reply::Ok("this is text, not a picture");
  });
  // Nothing should be listening on this port, so a connection attempt is refused at once instead
  // of waiting for the time limit.
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::UnusedPort()) + "/p.png";
  const std::string coffee = Base64Encode(ReadFile(kPhotos / "coffee.png"));
  const std::string face = Base64Encode(ReadFile(kSamples / "tar2.png"));
  const std::string notPicture = Base64Encode(std::string_view("plain words, no picture"));

  // kNeither is a strict expectation too: both marker texts must be absent from the answer.
  enum class Expect { kNoFace, kDownloadFail, kNeither };
  struct Case {
    const char* name;
    bool merge;
    std::string body;
    Expect expect;
  };
  // Each row breaks one thing. "%G1" fails because G is no hex digit; "%21%21%21" decodes to
  // "!!!", which lies outside the Base64 alphabet, as does "@@@". The last row has 3145729 letters
  // after the 16 characters "type=face&image=", so its body is 3145745 bytes, 17 over the limit.
  // The file: address must be answered like a failed download.
  const Case cases[] = {
      {"form without a picture", false, "type=face&image_type=BASE64", Expect::kNeither},
      {"form with a bad escape", false, "type=face&image=%G1", Expect::kNeither},
      {"bad Base64", false, "type=face&image=data%3Aimage%2Fpng%3Bbase64%2C%21%21%21", Expect::kNeither},
      {"not a picture", false, "type=face&image=" + UrlEncode(notPicture), Expect::kNeither},
      {"a picture without a face", false, FaceCheckForm(ReadFile(kPhotos / "coffee.png")), Expect::kNoFace},
      {"a refused connection", false, FaceCheckAddressForm(refused), Expect::kDownloadFail},
      {"an address answering 404", false, FaceCheckAddressForm(pictures.Url("/missing.png")),
       Expect::kDownloadFail},
      {"an address that is not a picture", false, FaceCheckAddressForm(pictures.Url("/text.png")),
       Expect::kNeither},
      {"a file: address", false, FaceCheckAddressForm("file:///etc/passwd"), Expect::kDownloadFail},
      {"merge: not JSON", true, "image_template=1", Expect::kNeither},
      {"merge: no target", true, R"({"image_template":{"image":")" + face + R"(","image_type":"BASE64"}})",
       Expect::kNeither},
      {"merge: bad Base64", true, MergeBody("@@@", "BASE64", face, "BASE64"), Expect::kNeither},
      {"merge: unknown degree", true,
       R"({"image_template":{"image":")" + face + R"(","image_type":"BASE64"},"image_target":{"image":")" +
           face + R"(","image_type":"BASE64"},"merge_degree":"TOTAL"})",
       Expect::kNeither},
      {"merge: template not a picture", true, MergeBody(notPicture, "BASE64", face, "BASE64"),
       Expect::kNeither},
      {"merge: target without a face", true, MergeBody(face, "BASE64", coffee, "BASE64"), Expect::kNeither},
      {"merge: target address fails", true, MergeBody(face, "BASE64", refused, "URL"), Expect::kDownloadFail},
      {"merge: template address 404", true, MergeBody(pictures.Url("/missing.png"), "URL", face, "BASE64"),
       Expect::kDownloadFail},
      {"oversize body", false, "type=face&image=" + std::string(kBodyLimit + 1, 'A'), Expect::kNeither},
  };
  for (const Case& c : cases) {
    // Adds the row's name to each failure message, since the checks below are the same lines for
    // all rows.
    SCOPED_TRACE(c.name);
    const std::string answer = c.merge ? Merge(c.body) : FaceCheck(c.body);
    // With exceptions turned off, text that is not JSON gives a discarded value, which is not an
    // object, so the next ASSERT reports it along with the answer.
    const nlohmann::json json = nlohmann::json::parse(answer, nullptr, false);
    ASSERT_TRUE(json.is_object()) << "a JSON answer: " << answer;
    // The default is 0, so an answer without errno fails here just like one that reports success.
    EXPECT_NE(json.value("errno", 0), 0);
    EXPECT_FALSE(Has(answer, "SUCCESS"));
    EXPECT_FALSE(Has(answer, "success"));
    // Comparing two booleans checks both directions: the marker must be present in the rows that
    // expect it and absent in the others.
    EXPECT_EQ(Has(answer, "pic not has face"), c.expect == Expect::kNoFace) << answer;
    EXPECT_EQ(Has(answer, "image download fail"), c.expect == Expect::kDownloadFail) << answer;
  }
}

}  // namespace
}  // namespace tessaly::service
