/*
 * Runs the workflow handlers against a local server and a fake window. Each request is matched by
 * its request line to the face-check handler, the merge handler or a stored download, and anything
 * else gets a 404. Tests change the answers from their own thread while the server reads them on
 * its threads, so one mutex guards the handlers, the downloads and the watched window. Fresh swaps
 * in a new window and state between cases and moves the watch along with them.
 */
#include "tests/merge/workflow_fixture.h"

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <utility>

#include "platform/codec/encoding.h"
#include "platform/net/net_settings.h"

namespace tessaly::testing {

std::string PicturePath(const std::string& name) { return std::string(TESSALY_PICTURES_DIR) + "/" + name; }

std::string PictureFile(const std::string& name) {
  std::ifstream file(PicturePath(name), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A missing file reads as empty and is reported here by name, but the test goes on with the
  // empty bytes.
  EXPECT_FALSE(bytes.empty()) << name;
  return bytes;
}

// `mergeImage` is put in unescaped, so it must hold nothing that JSON would need escaped. Base64
// text fits.
std::string MergeAnswer(const std::string& mergeImage) {
  return R"({"errno":0,"msg":"success","data":{"log_id":7,"result":{"merge_image":")" + mergeImage +
         R"("}}})";
}

ScratchDirectory::ScratchDirectory() {
  // mkdtemp overwrites the six X's in place, so it needs a writable string, which then holds the
  // real path.
  std::string pattern = (std::filesystem::temp_directory_path() / "tessaly-merge-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "no scratch directory";
  }
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  // With an error_code, a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDirectory::Write(const std::string& name, const std::string& bytes) const {
  const std::filesystem::path file = path_ / name;
  std::ofstream(file, std::ios::binary) << bytes;
  return file.string();
}

// The default answers are in place before the server gets its handler. `server_` is the last
// member, so it is destroyed before the mutex and the handlers that its threads use.
StandInService::StandInService() {
  AnswerFaceChecks(Reply::Ok(kFaceFound, {"Content-Type: application/json;charset=UTF-8"}));
  AnswerMerges(Reply::Ok(MergeAnswer(Base64Encode(PictureFile("jpeg_baseline_444.jpg"))),
                         {"Content-Type: application/json;charset=UTF-8"}));
  server_.SetHandler([this](const RecordedRequest& request) { return Answer(request); });
}

std::string StandInService::Host() const { return "127.0.0.1:" + std::to_string(server_.Port()); }

void StandInService::OnFaceCheck(Handler handler) {
  const std::lock_guard lock(mutex_);
  faceCheck_ = std::move(handler);
}

// Shared, so that handing the handler over copies no large answer.
void StandInService::AnswerFaceChecks(Reply reply) {
  OnFaceCheck(
      [reply = std::make_shared<const Reply>(std::move(reply))](const RecordedRequest&) { return *reply; });
}

void StandInService::OnMerge(Handler handler) {
  const std::lock_guard lock(mutex_);
  merge_ = std::move(handler);
}

void StandInService::AnswerMerges(Reply reply) {
  OnMerge(
      [reply = std::make_shared<const Reply>(std::move(reply))](const RecordedRequest&) { return *reply; });
}

void StandInService::ServeDownload(const std::string& target, std::string bytes) {
  const std::lock_guard lock(mutex_);
  downloads_[target] = std::move(bytes);
}

// The window is only pointed at, not owned, so the watch must be cleared before the window is
// destroyed. Null turns the check off.
void StandInService::WatchBlocking(const FakeWindow* window) {
  const std::lock_guard lock(mutex_);
  watched_ = window;
}

// The handler is copied under the lock and called after its release, so a slow one holds up
// neither other requests nor a test that is changing the answers.
Reply StandInService::Answer(const RecordedRequest& request) {
  Handler handler;
  {
    const std::lock_guard lock(mutex_);
    if (watched_ != nullptr && !watched_->BlockingWorkRunning()) {
      // The failure is only recorded. The request is still answered, so the handler under test can
      // run to its end.
      ADD_FAILURE() << "a request reached the service outside blocking work: " << request.requestLine;
    }
    if (request.requestLine == "POST /aidemo HTTP/1.1") {
      handler = faceCheck_;
    } else if (request.requestLine == std::string("POST ") + kMergeTarget + " HTTP/1.1") {
      handler = merge_;
    } else if (request.requestLine.starts_with("GET ")) {
      // Cuts the target out from between the method and the version: in "GET /a.png HTTP/1.1" the
      // last space is at 10, so 6 characters from position 4 give "/a.png".
      const std::string target = request.requestLine.substr(4, request.requestLine.rfind(' ') - 4);
      const auto found = downloads_.find(target);
      if (found != downloads_.end()) {
        return Reply::Ok(found->second, {"Content-Type: image/png"});
      }
    }
  }
  return handler ? handler(request) : Reply::Status("HTTP/1.1 404 Not Found", "no such page");
}

namespace {

std::vector<RecordedRequest> Matching(const std::vector<RecordedRequest>& requests,
                                      const std::string& start) {
  std::vector<RecordedRequest> found;
  for (const RecordedRequest& request : requests) {
    if (request.requestLine.starts_with(start)) {
      found.push_back(request);
    }
  }
  return found;
}

}  // namespace

std::vector<RecordedRequest> StandInService::FaceChecks() const {
  // The " HTTP/" is needed to keep merges out, since their target also begins with /aidemo but
  // goes on with a query.
  return Matching(server_.Requests(), "POST /aidemo HTTP/");
}

std::vector<RecordedRequest> StandInService::Merges() const {
  return Matching(server_.Requests(), std::string("POST ") + kMergeTarget + " ");
}

std::vector<RecordedRequest> StandInService::Downloads() const {
  // Counts each GET that arrived, including those answered with 404.
  return Matching(server_.Requests(), "GET ");
}

HandlerRun::HandlerRun(const StandInService& service)
    : context{state, window, {service.Host(), service.Host()}} {
  state.answerJson = std::make_unique<JsonObject>();
  state.faceJson = std::make_unique<JsonObject>();
}

void WorkflowTest::SetUp() {
  LoopbackNetTest::SetUp();
  Fresh();
}

void WorkflowTest::TearDown() {
  // The server outlives the run, so it must let go of the window before the run is destroyed.
  service_.WatchBlocking(nullptr);
  run_.reset();
  LoopbackNetTest::TearDown();
}

void WorkflowTest::AllowSlowAnswers() {
  // Starts from the current settings, so that only the stall time-out changes.
  NetSettings settings = GetNetSettings();
  settings.stallTimeoutSeconds = 60;
  SetNetSettings(settings);
}

HandlerRun& WorkflowTest::Fresh() {
  // The watch is lifted first because the assignment below destroys the old window, and a late
  // request could otherwise still look at it. References to the previous run end here too.
  service_.WatchBlocking(nullptr);
  run_ = std::make_unique<HandlerRun>(service_);
  service_.WatchBlocking(&run_->window);
  return *run_;
}

}  // namespace tessaly::testing
