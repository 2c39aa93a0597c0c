// The service's front against hostile clients on loopback: slow and silent connections, addresses that
// never answer, malformed framing, header floods and deeply nested JSON. A normal face check must stay
// quick through all of them, and refusals must come at once. Each case is bounded in count and time;
// longer runs are in bench/bench_service_attacks.cpp.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/codec/encoding.h"
#include "service/face_engine.h"
#include "service/face_service.h"
#include "service/https_front.h"
#include "service/service_api.h"
#include "service/service_metrics.h"
#include "service/tls_identity.h"
#include "tests/support/https_server.h"
#include "tests/support/raw_tls_client.h"

namespace tessaly::service {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr double kQuarantineMiB = 256;
#else
constexpr double kQuarantineMiB = 0;
#endif

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tessaly::testing::BodyOf;
using tessaly::testing::RawClient;
using tessaly::testing::Reply;
using tessaly::testing::StatusOf;
using tessaly::testing::TestServer;
using tessaly::testing::Transport;

const fs::path kPhotos = TESSALY_SERVICE_PHOTOS_DIR;
const fs::path kSamples = TESSALY_SERVICE_SAMPLES_DIR;
// 20 MiB is 20971520 bytes, 1400000 in hexadecimal; the chunk size 1400001 in the framing test is
// one byte over it.
constexpr std::size_t kBodyLimit = std::size_t{20} * 1024 * 1024;
// Long, so that a front the attacks could starve would make a normal check wait for it; the figures
// themselves are measured in bench/bench_service_attacks.cpp.
constexpr auto kHeadDeadline = std::chrono::seconds(30);
// Well under the 30 s head deadline and the 30 s download time-out, so a check that had to wait
// for either to run out would fail.
constexpr double kStarvedSeconds = 10;

// A file that cannot be opened gives empty bytes rather than an error, so a wrong path shows up
// later, as a failed check.
Bytes ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Builds a complete request whose length is counted from the body in bytes, so bodies of any size
// are framed correctly. The form label is the default even when the body is JSON, which the
// framing test relies on.
std::string Post(const std::string& target, const std::string& body,
                 const std::string& contentType = "application/x-www-form-urlencoded") {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One service and one front serve all the tests of this suite, so models load once and the tests
// share connection limits, metrics and memory. A test that needs other limits starts a front of
// its own on the same service.
class ServiceUnderAttack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A writable array, because mkdtemp puts the chosen name over the X characters in place.
    char pattern[] = "/tmp/tessaly-attack-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    stateDir_ = pattern;
    std::string error;
    const std::optional<TlsFiles> tls = EnsureTlsIdentity(stateDir_, "127.0.0.1", error);
    ASSERT_TRUE(tls) << error;
    ServiceSettings settings;
    settings.landmarkModel = kDefaultLandmarkModel;
    settings.samplesDir = kSamples;
    settings.maxBodyBytes = kBodyLimit;
    // Longer than kStarvedSeconds, so a check stuck behind a silent download could not pass by
    // waiting it out.
    settings.fetch.totalTimeoutSeconds = 30;
    service_ = FaceService::Create(settings);
    ASSERT_TRUE(service_);
    FrontOptions options;
    // Port 0 lets the system choose a free port; the tests ask Port() for it.
    options.port = 0;
    options.tls = *tls;
    options.logRequests = false;
    options.limits.headDeadline = kHeadDeadline;
    // Below the 300 slow connections of the test, so that dropping the oldest is part of it.
    options.limits.maxConnections = 256;
    // The 300 slow connections go over this figure as well as over the total of 256.
    options.limits.maxConnectionsPerClient = 200;
    front_ = HttpsFront::Start(*service_, options, error);
    ASSERT_TRUE(front_) << error;
    // Built once here so that encoding the picture is not part of the timed check. The Base64 is
    // URL-encoded because a bare + in a form means a space.
    checkForm_ =
        "type=face&image_type=BASE64&image=" + UrlEncode(Base64Encode(ReadFile(kSamples / "tar2.png")));
  }
  static void TearDownTestSuite() {
    // The front was started on the service, so it has to go first; the directory with the
    // certificate and key goes last.
    front_.reset();
    service_.reset();
    fs::remove_all(stateDir_);
  }

  // A normal face check on a connection of its own: its seconds, and whether it found the face.
  static double TimedCheck(bool& found) {
    // Started before connecting, so the wait to be accepted and the TLS handshake count towards
    // the time.
    const Clock::time_point start = Clock::now();
    RawClient client(front_->Port());
    // A failed connection or send ends the chain with found false but still gives a time, perhaps
    // a very short one. Callers must therefore check found as well as the seconds.
    found = client.Connected() && client.Send(Post("/aidemo", checkForm_)) &&
            BodyOf(client.Receive()).find("SUCCESS") != std::string::npos;
    return SecondsSince(start);
  }

  static fs::path stateDir_;
  static std::unique_ptr<FaceService> service_;
  static std::unique_ptr<HttpsFront> front_;
  static std::string checkForm_;
};
fs::path ServiceUnderAttack::stateDir_;
std::unique_ptr<FaceService> ServiceUnderAttack::service_;
std::unique_ptr<HttpsFront> ServiceUnderAttack::front_;
std::string ServiceUnderAttack::checkForm_;

TEST_F(ServiceUnderAttack, SlowAndSilentConnectionsDoNotHoldUpACheck) {
  // Holds the clients until the test ends; destroying one earlier would free its place before the
  // check is timed.
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 300; ++i) {
    // Most finish their handshake and start a head they never end; some never say a word.
    slow.push_back(std::make_unique<RawClient>(front_->Port(), i % 10 != 0));
    // Of the 300, the 30 whose index is a multiple of ten stay silent and 270 send a head without
    // its closing blank line.
    if (i % 10 != 0) {
      slow.back()->Send("POST /aidemo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
    }
  }
  bool found = false;
  const double seconds = TimedCheck(found);
  EXPECT_TRUE(found);
  EXPECT_LT(seconds, kStarvedSeconds);
  // With the check there were 301 connections, so this holds only if the front dropped or refused
  // some of them.
  EXPECT_LE(front_->OpenConnections(), 256);
}

// 1,000 connections from four loopback /24s, so that no client's share holds them back, each
// declaring a body of 1 MB and sending it a byte every 2 s, reopened as soon as they are dropped:
// normal checks still get in and are answered, as the slow bodies make room for them.
TEST_F(ServiceUnderAttack, SlowBodiesFromManyAddressesDoNotHoldUpChecks) {
  // The attackers' sockets, the front's and a margin.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 2500) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  if (files.rlim_cur < 2500) {
    GTEST_SKIP() << "the open-file limit (ulimit -n) is below 2500";
  }
  const char* const sources[] = {"127.0.1.1", "127.0.2.1", "127.0.3.1", "127.0.4.1"};
  const std::string head =
      "POST /aidemo HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/x-www-form-urlencoded\r\nContent-Length: 1000000\r\n\r\nt";
  int opened = 0;
  const auto open = [&](std::size_t i) {
    ++opened;
    auto client = std::make_unique<RawClient>(front_->Port(), true, sources[i % 4]);
    if (client->Connected()) {
      client->Send(head);
    }
    return client;
  };
  std::vector<std::unique_ptr<RawClient>> slow;
  for (std::size_t i = 0; i < 1000; ++i) {
    slow.push_back(open(i));
  }
  const Clock::time_point start = Clock::now();
  Clock::time_point nextDrip = start;
  int checks = 0;
  int answered = 0;
  double slowest = 0;
  // At least 6 s and four checks (a sanitizer build checks slowly), at most 40 s and 4,000
  // connections opened in all.
  while ((SecondsSince(start) < 6 || checks < 4) && SecondsSince(start) < 40) {
    if (Clock::now() >= nextDrip) {
      nextDrip += std::chrono::seconds(2);
      for (std::size_t i = 0; i < slow.size(); ++i) {
        if ((!slow[i]->Connected() || !slow[i]->Send("t")) && opened < 4000) {
          slow[i] = open(i);
        }
      }
    }
    // The first seconds of a connection are its own: checks begin once the bodies are past them.
    if (SecondsSince(start) < 2.5) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    bool found = false;
    slowest = std::max(slowest, TimedCheck(found));
    ++checks;
    answered += found ? 1 : 0;
  }
  EXPECT_GE(checks, 4);
  EXPECT_EQ(answered, checks);
  EXPECT_LT(slowest, kStarvedSeconds);
  // Dropped connections are gone once their last handler has run.
  const Clock::time_point settling = Clock::now();
  while (front_->OpenConnections() > 256 && SecondsSince(settling) < 2) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(front_->OpenConnections(), 256);
}

// 32 large bodies at once draw on one budget for request memory: the service holds little more than
// the budget, and what finds no room in it for a moment is told to come back. Scaled down from 32
// bodies of 60 MiB (bench/bench_service_attacks.cpp) to 32 of 16 MiB with a 64 MiB budget.
TEST_F(ServiceUnderAttack, LargeBodiesAtOnceStayWithinTheRequestMemory) {
  FrontOptions options;
  options.port = 0;
  options.tls.serverCertificate = stateDir_ / "server.pem";
  options.tls.serverKey = stateDir_ / "server.key";
  options.logRequests = false;
  options.limits.requestMemoryBytes = std::size_t{64} * 1024 * 1024;
  options.limits.memoryWait = std::chrono::milliseconds(500);
  std::string error;
  const std::unique_ptr<HttpsFront> front = HttpsFront::Start(*service_, options, error);
  ASSERT_TRUE(front) << error;
  // Base64 of zero bytes: read, decoded, then refused as no picture.
  const std::string request =
      Post("/aidemo", "type=face&image=" + std::string(std::size_t{16} * 1024 * 1024, 'A'));
  service_->ReleaseMemory();
  std::atomic<bool> sending{true};
  const std::uint64_t before = ResidentBytes();
  std::atomic<std::uint64_t> peak{before};
  std::thread sampler([&] {
    while (sending) {
      peak = std::max(peak.load(), ResidentBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::vector<int> statuses(32);
  std::vector<bool> retryAfter(32);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    clients.emplace_back([&, i] {
      RawClient client(front->Port());
      client.Send(request);
      const std::string answer = client.Receive(std::chrono::milliseconds(30000));
      statuses[i] = StatusOf(answer);
      retryAfter[i] = answer.find("Retry-After: 1\r\n") != std::string::npos;
    });
  }
  for (std::thread& client : clients) {
    client.join();
  }
  sending = false;
  sampler.join();
  int answered = 0;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    SCOPED_TRACE(i);
    if (statuses[i] == 503) {
      EXPECT_TRUE(retryAfter[i]);
    } else {
      EXPECT_EQ(statuses[i], 400);  // read whole, and found to be no picture
      ++answered;
    }
  }
  EXPECT_GE(answered, 1);
  const double grownMiB = (static_cast<double>(peak) - static_cast<double>(before)) / (1024 * 1024);
  RecordProperty("peak_growth_mib", static_cast<int>(grownMiB));
  // Without the budget, the 32 bodies read and decoded at once take some 850 MiB. AddressSanitizer
  // keeps up to 256 MiB of freed blocks from being reused (its quarantine), which shows as resident.
  EXPECT_LT(grownMiB, 64 + 96 + kQuarantineMiB);
  service_->SetOwnAddress("127.0.0.1", front_->Port());
}

// A merge request that is legal JSON but nests arrays and objects through 60 MiB costs the walk
// little more than the body: a tree of it took 2.25 GB.
TEST(MergeRequestMemory, SixtyMiBOfNestedJsonIsWalkedInLittleMemory) {
  std::string body = R"({"image_template":{"image":"QUJD","image_type":"BASE64"},"image_target":)"
                     R"({"image":"QUJD","image_type":"BASE64"},"padding":[)";
  const std::size_t size = std::size_t{60} * 1024 * 1024;
  body.reserve(size + 16);
  while (body.size() < size) {
    body += "{},[{}],";
  }
  body += "{}]}";
  std::atomic<bool> reading{true};
  std::atomic<std::uint64_t> peak{ResidentBytes()};
  const std::uint64_t before = peak.load();
  std::thread sampler([&] {
    while (reading) {
      peak = std::max(peak.load(), ResidentBytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  RequestError error;
  const std::optional<MergeRequest> request = ReadMerge(body, error);
  reading = false;
  sampler.join();
  ASSERT_TRUE(request) << error.reason;
  const double grownMiB = (static_cast<double>(peak) - static_cast<double>(before)) / (1024 * 1024);
  // A sanitizer's own bookkeeping included; a tree of it would take gigabytes.
  EXPECT_LT(grownMiB, 40);
}

TEST_F(ServiceUnderAttack, AHeadTricklingInIsCutOffAtItsDeadline) {
  FrontOptions options;
  options.port = 0;
  // Reuses the certificate and key that the suite's set-up left in the state directory.
  options.tls.serverCertificate = stateDir_ / "server.pem";
  options.tls.serverKey = stateDir_ / "server.key";
  options.logRequests = false;
  // Short enough to test directly; the suite's own front keeps 30 s.
  options.limits.headDeadline = std::chrono::milliseconds(1500);
  std::string error;
  const std::unique_ptr<HttpsFront> front = HttpsFront::Start(*service_, options, error);
  ASSERT_TRUE(front) << error;
  RawClient trickle(front->Port());
  ASSERT_TRUE(trickle.Connected());
  const Clock::time_point start = Clock::now();
  // Has no closing blank line. At one byte per 100 ms it would take about eight seconds to send,
  // so a deadline restarted by each byte would not end it in time.
  const std::string head =
      "POST /aidemo HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  // The 4 s bound ends the loop even if the front never closes; the 3.5 s check below then fails
  // instead of the test hanging.
  for (std::size_t i = 0; i < head.size() && SecondsSince(start) < 4; ++i) {
    // A failed send means the front has already closed the connection.
    if (!trickle.Send(head.substr(i, 1))) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  trickle.Receive(std::chrono::milliseconds(1000));
  EXPECT_TRUE(trickle.Closed());
  // The 1.5 s deadline and up to 1 s of waiting in Receive come to 2.5 s, which leaves a second
  // for a slow machine.
  EXPECT_LT(SecondsSince(start), 3.5);
  // The service is shared, so it is left with the address of the suite's front, not of this
  // short-lived one.
  service_->SetOwnAddress("127.0.0.1", front_->Port());
}

TEST_F(ServiceUnderAttack, AddressesThatNeverAnswerDoNotHoldUpACheck) {
  // Kept by pointer so that it can be shut down in the middle of the test.
  auto tarpit = std::make_unique<TestServer>(Transport::kHttp);
  tarpit->SetHandler([](const testing::RecordedRequest&) { return Reply::NeverAnswer(); });
  const std::string form = "type=face&image_url=" + UrlEncode(tarpit->Url("/slow.png"));
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (int i = 0; i < 16; ++i) {
    waiting.push_back(std::make_unique<RawClient>(front_->Port()));
    waiting.back()->Send(Post("/aidemo", form));
  }
  // Gives the sixteen requests time to reach the service, so that the check really competes with
  // them.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  bool found = false;
  const double seconds = TimedCheck(found);
  EXPECT_TRUE(found);
  EXPECT_LT(seconds, kStarvedSeconds);
  // Once the address hangs up, each of them is answered with the download failure.
  tarpit.reset();
  // The 8 s wait is shorter than the 30 s download time-out, so the answer has to come from the
  // hang-up.
  for (auto& client : waiting) {
    EXPECT_NE(client->Receive(std::chrono::milliseconds(8000)).find("image download fail"),
              std::string::npos);
  }
}

TEST_F(ServiceUnderAttack, RefusesBadFramingAtOnce) {
  const std::string check = "POST /aidemo HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string merge = "POST /aidemo?type=merge&apiType=face HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"negative length", check + "Content-Length: -1\r\n\r\n", 400},
      {"length of 2^64", check + "Content-Length: 18446744073709551616\r\n\r\n", 400},
      {"two lengths that differ", check + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nabcde", 400},
      {"length not a number", check + "Content-Length: 12abc\r\n\r\n", 400},
      {"a coding it cannot read", check + "Transfer-Encoding: gzip\r\n\r\n", 400},
      {"declared body over the limit", check + "Content-Length: 1073741824\r\n\r\n", 413},
      {"over the limit, asking to continue",
       check + "Content-Length: 83886080\r\nExpect: 100-continue\r\n\r\n", 413},
      {"chunked body over the limit", check + "Transfer-Encoding: chunked\r\n\r\n1400001\r\nabc", 413},
      {"a multipart form",
       check + "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: 0\r\n\r\n", 415},
      {"merge as an image", merge + "Content-Type: image/png\r\nContent-Length: 2\r\n\r\n{}", 415},
      {"one endless header line", check + "X-Long: " + std::string(std::size_t{64} * 1024, 'a') + "\r\n\r\n",
       431},
      {"too many header lines",
       check +
           [] {
             std::string lines;
             for (int i = 0; i < 150; ++i) {
               lines += "X-" + std::to_string(i) + ": a\r\n";
             }
             return lines;
           }() +
           "\r\n",
       431},
      {"no such path", "GET /nothing HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404},
      {"a call by GET", "GET /aidemo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(front_->Port());
    ASSERT_TRUE(client.Connected());
    const Clock::time_point start = Clock::now();
    client.Send(c.request);
    const std::string answer = client.Receive();
    // Not after a time-out of its own: the request is complete or refused as it stands.
    EXPECT_LT(SecondsSince(start), 5.0);
    EXPECT_EQ(StatusOf(answer), c.status) << answer.substr(0, 300);
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
    const nlohmann::json json = nlohmann::json::parse(BodyOf(answer), nullptr, false);
    EXPECT_TRUE(json.is_object() && json.value("errno", 0) != 0) << BodyOf(answer);
  }

  // The program sends its JSON merge request labelled as a form; that is read as JSON.
  RawClient program(front_->Port());
  program.Send(Post("/aidemo?type=merge&apiType=face", R"({"image_template":{}})"));
  const std::string answer = program.Receive();
  EXPECT_EQ(StatusOf(answer), 400);
  EXPECT_NE(answer.find("image_template needs"), std::string::npos) << answer;
}

TEST_F(ServiceUnderAttack, FloodsAndDeepNestingCostLittleMemory) {
  service_->ReleaseMemory();
  const std::uint64_t before = ResidentBytes();
  // A header flood: 64 MiB of short lines offered on one connection, of which the front takes little
  // before it refuses and closes.
  std::string lines;
  for (int i = 0; i < 1024 * 1024 / 6; ++i) {
    lines += "X: a\r\n";
  }
  RawClient flooder(front_->Port());
  flooder.Send("POST /aidemo HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  std::size_t offered = 0;
  while (offered < std::size_t{64} * 1024 * 1024 && flooder.Send(lines)) {
    offered += lines.size();
  }
  EXPECT_LT(offered, std::size_t{16} * 1024 * 1024);
  // Smaller floods are answered before the connection goes.
  for (int i = 0; i < 8; ++i) {
    RawClient client(front_->Port());
    client.Send("POST /aidemo HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    client.Send(lines.substr(0, std::size_t{96} * 1024));
    EXPECT_EQ(StatusOf(client.Receive()), 431);
  }
  // 16 MiB of "[" in a merge request is refused before any tree is built.
  RawClient deep(front_->Port());
  const Clock::time_point start = Clock::now();
  deep.Send(Post("/aidemo?type=merge&apiType=face", std::string(std::size_t{16} * 1024 * 1024, '['),
                 "application/json"));
  const std::string answer = deep.Receive(std::chrono::milliseconds(20000));
  EXPECT_EQ(StatusOf(answer), 400);
  EXPECT_NE(answer.find("nests deeper"), std::string::npos);
  EXPECT_LT(SecondsSince(start), kStarvedSeconds);
  service_->ReleaseMemory();
  const double grownMiB =
      (static_cast<double>(ResidentBytes()) - static_cast<double>(before)) / (1024 * 1024);
  // Unbounded, either would take gigabytes; the body itself and a sanitizer's quarantine of freed
  // blocks stay well below this.
  EXPECT_LT(grownMiB, 128);
}

TEST_F(ServiceUnderAttack, NamesWhyAPictureIsRefusedBeforeDecodingIt) {
  // A PNG head declaring 10000 × 10000 pixels, a JPEG head of a few hundred bytes declaring
  // 16384 × 3051, a photograph cut in half, and words.
  Bytes png = {0x89, 'P',  'N',  'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R', 0,
               0,    0x27, 0x10, 0,   0,    0x27, 0x10, 8,    2, 0, 0, 0,  0,   0,   0,   0,   0};
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xC0, 0, 17,   8, 0x0B, 0xEB, 0x40, 0x00,
                3,    1,    0x22, 0,    2, 0x11, 1, 3,    0x11, 1};
  // Zeros fill it to a small file size, so only the declared 16384 × 3051, or 49987584 pixels, can
  // trip the pixel limit.
  jpeg.resize(204, 0);
  Bytes photo = ReadFile(kPhotos / "grace_hopper.jpg");
  // The first half keeps the head with its dimensions, so the picture is recognised but its data
  // ends early.
  photo.resize(photo.size() / 2);
  // Copied after the padding. With 4096 pixels it passes the pixel limit, which leaves the absent
  // data as the reason for refusal.
  Bytes smallJpeg = jpeg;
  smallJpeg[7] = 0x00;  // 64 × 64 declared, yet no data
  smallJpeg[8] = 0x40;
  smallJpeg[9] = 0x00;
  smallJpeg[10] = 0x40;
  struct Case {
    const char* name;
    Bytes picture;
    int code;
  };
  // The 50 MP JPEG has no image data either, yet must be named as too large: the pixel count has
  // to be judged before completeness.
  const Case cases[] = {
      {"png declaring 100 MP", png, kErrorTooManyPixels},
      {"tiny jpeg declaring 50 MP", jpeg, kErrorTooManyPixels},
      {"half a photograph", photo, kErrorTruncated},
      {"jpeg head without data", smallJpeg, kErrorTruncated},
      {"words", Bytes{'w', 'o', 'r', 'd', 's', ' ', 'o', 'n', 'l', 'y'}, kErrorNotPicture},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point start = Clock::now();
    // Calls the service directly, so the half second covers reading the form and refusing the
    // picture, with no connection or handshake in it.
    const Answer answer = service_->FaceCheck("image=" + UrlEncode(Base64Encode(c.picture)));
    EXPECT_LT(SecondsSince(start), 0.5);
    const nlohmann::json json = nlohmann::json::parse(answer.body, nullptr, false);
    EXPECT_EQ(json.value("errno", 0), c.code) << answer.body;
  }
}

TEST_F(ServiceUnderAttack, ReportsHealthReadinessAndMetrics) {
  struct Case {
    const char* path;
    int status;
    const char* marker;
  };
  const Case cases[] = {
      {"/healthz", 200, "alive"},
      {"/readyz", 200, "ready"},
      {"/metrics", 200, "tessaly_requests_total{call=\"face_check\""},
  };
  bool found = false;
  // Run first so that there is a face check and an analysis for the metrics to count; its result
  // is not tested here.
  TimedCheck(found);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    RawClient client(front_->Port());
    client.Send(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string answer = client.Receive();
    EXPECT_EQ(StatusOf(answer), c.status);
    EXPECT_NE(answer.find(c.marker), std::string::npos) << answer.substr(0, 400);
  }
  RawClient client(front_->Port());
  client.Send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string metrics = client.Receive();
  // The first name stops after the stage label, so the bucket bounds that follow it can change
  // without failing this.
  for (const char* name : {"tessaly_stage_seconds_bucket{stage=\"analyse\"", "tessaly_queue_depth",
                           "tessaly_merges_in_flight", "tessaly_resident_memory_bytes"}) {
    EXPECT_NE(metrics.find(name), std::string::npos) << name;
  }
}

// Draining: a request in progress is answered, waiting connections are closed, nothing new is taken.
TEST(ServiceDrain, FinishesWhatIsInProgressAndTakesNothingNew) {
  // Sets up a service and front of its own, because a drained front takes no more connections and
  // would spoil the shared one.
  char pattern[] = "/tmp/tessaly-drain-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path stateDir = pattern;
  std::string error;
  const std::optional<TlsFiles> tls = EnsureTlsIdentity(stateDir, "127.0.0.1", error);
  ASSERT_TRUE(tls) << error;
  ServiceSettings settings;
  settings.landmarkModel = kDefaultLandmarkModel;
  settings.workers = 1;
  std::unique_ptr<FaceService> service = FaceService::Create(settings);
  ASSERT_TRUE(service);
  FrontOptions options;
  options.port = 0;
  options.tls = *tls;
  options.logRequests = false;
  std::unique_ptr<HttpsFront> front = HttpsFront::Start(*service, options, error);
  ASSERT_TRUE(front) << error;

  const std::string form = "image=" + UrlEncode(Base64Encode(ReadFile(kPhotos / "grace_hopper.jpg")));
  // Connects but sends nothing, so it stands for the waiting connections that draining must close.
  RawClient idle(front->Port());
  RawClient working(front->Port());
  ASSERT_TRUE(working.Send(Post("/aidemo", form)));
  // Lets the request arrive before draining starts; otherwise it could be dropped as a connection
  // with nothing in progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(front->Drain(std::chrono::seconds(10)));
  // Read only after Drain has returned, so the answer must have been sent before the connection
  // was closed.
  EXPECT_NE(working.Receive().find("SUCCESS"), std::string::npos);
  // Reads until the close is noticed, or for half a second, before Closed() is asked.
  idle.Receive(std::chrono::milliseconds(500));
  EXPECT_TRUE(idle.Closed());
  RawClient late(front->Port());
  EXPECT_FALSE(late.Connected());
  front.reset();
  service.reset();
  fs::remove_all(stateDir);
}

}  // namespace
}  // namespace tessaly::service
