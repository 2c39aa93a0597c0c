#pragma once
// The handlers' world for a test: a fake window, a fresh AppState, and a stand-in for the face-merge
// service on a loopback HTTPS server (real TLS, trusted through the test certificate authority) that
// also serves pictures for download. Every request must reach the service while the window runs
// blocking work, never on the GUI thread.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "merge/app_state.h"
#include "merge/workflow.h"
#include "tests/support/fake_window.h"
#include "tests/support/gbk.h"
#include "tests/support/https_server.h"
#include "tests/support/loopback_net_test.h"

namespace tessaly::testing {

inline constexpr char kMergeTarget[] = "/aidemo?type=merge&apiType=face";
inline constexpr char kSampleDirectory[] = "/portal-pc-node/dist/1610627249473/images/technology/face-merge/";

// How to start the service on this machine, after a refused connection to it (Windows has no launcher).
#if defined(_WIN32)
inline const std::string kStartServiceHint = Gbk(
    "本机的人脸融合服务没有运行。它只在 Linux（或 WSL）上运行：请在那里用 tessaly-launch 或 scripts/run.sh "
    "启动它，再重试。");
#else
inline const std::string kStartServiceHint =
    Gbk("本机的人脸融合服务没有运行。请用 scripts/run.sh（源码目录中）或 tessaly-launch（安装后）启动本程序，"
        "它们会先启动服务。");
#endif

// The source word of a picture that passed its check as a local file.
inline const std::string kLocalSource = Gbk("本地");

// An answer of the face-detection call that found a face, as the service words it.
inline const std::string kFaceFound =
    R"({"errno":0,"msg":"success","data":{"error_code":0,"error_msg":"SUCCESS","result":{"face_num":1}}})";
// An answer of the face-detection call that found none.
inline const std::string kNoFaceFound =
    R"({"errno":222202,"msg":"pic not has face","data":{"error_code":222202,"error_msg":"pic not has face"}})";

// The bytes of a file of the committed test pictures.
std::string PictureFile(const std::string& name);
// The full path of a committed test picture.
std::string PicturePath(const std::string& name);

// A merge answer carrying `mergeImage` at data.result.merge_image.
std::string MergeAnswer(const std::string& mergeImage);

// A directory of its own for one test, removed with everything in it at the end.
class ScratchDirectory {
 public:
  ScratchDirectory();
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  // Writes `bytes` to `name` in the directory and gives its full path.
  std::string Write(const std::string& name, const std::string& bytes) const;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The stand-in service. Its handlers run on the server's threads.
class StandInService {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  StandInService();

  // "127.0.0.1:port", for serviceHost and sampleHost.
  std::string Host() const;
  std::string Url(const std::string& target) const { return server_.Url(target); }

  // How the face-detection call answers (default: a face found).
  void OnFaceCheck(Handler handler);
  void AnswerFaceChecks(Reply reply);
  // How the merge call answers (default: a merge image of jpeg_baseline_444.jpg).
  void OnMerge(Handler handler);
  void AnswerMerges(Reply reply);
  // Serves `bytes` on GET `target` (a path with query).
  void ServeDownload(const std::string& target, std::string bytes);
  // Fails every request that comes while `window` runs no blocking work.
  void WatchBlocking(const FakeWindow* window);

  std::vector<RecordedRequest> FaceChecks() const;
  std::vector<RecordedRequest> Merges() const;
  std::vector<RecordedRequest> Downloads() const;
  std::size_t RequestCount() const { return server_.Requests().size(); }

 private:
  Reply Answer(const RecordedRequest& request);

  mutable std::mutex mutex_;
  Handler faceCheck_;
  Handler merge_;
  std::map<std::string, std::string> downloads_;
  const FakeWindow* watched_ = nullptr;
  TestServer server_;
};

// One handler run's world: a fake window and a fresh AppState with its answer document, wired to the
// stand-in service.
struct HandlerRun {
  explicit HandlerRun(const StandInService& service);
  HandlerRun(const HandlerRun&) = delete;
  HandlerRun& operator=(const HandlerRun&) = delete;

  FakeWindow window;
  AppState state;
  WorkflowContext context;
};

// A fixture with the stand-in service and one handler run's world.
class WorkflowTest : public LoopbackNetTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A fresh world (window, state) for the next case; the previous one is dropped.
  HandlerRun& Fresh();
  // Lengthens the stall time-out for answers so large that the test server takes a while to start
  // sending them.
  static void AllowSlowAnswers();

  StandInService service_;
  std::unique_ptr<HandlerRun> run_;
};

}  // namespace tessaly::testing
