// A stand-in face-merge service for the program's end-to-end tests, on the loopback HTTPS test server
// with the test certificate authority. It prints "port N" and "ca FILE", then serves until its standard
// input closes:
//   POST /aidemo                          "SUCCESS" for a picture (by address unless it holds "noface";
//                                         by data URI when the bytes are a picture), else "pic not has face"
//                                         (after --check-delay-ms)
//   POST /aidemo?type=merge&apiType=face  after --merge-delay-ms, the --merged picture as merge_image
//   GET  .../tpl2.png, .../tar2.png       the --template and --target pictures
// Each request is logged to standard error as "METHOD TARGET".
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "platform/codec/encoding.h"
#include "platform/picture/picture.h"
#include "tests/support/https_server.h"
#include "tests/support/test_certificates.h"

namespace {

using tessaly::testing::RecordedRequest;
using tessaly::testing::Reply;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The value of form field `name`, decoded; empty when missing.
std::string FormField(std::string_view form, std::string_view name) {
  const std::string key = std::string(name) + "=";
  std::size_t start = 0;
  while (start < form.size()) {
    std::size_t end = form.find('&', start);
    if (end == std::string_view::npos) {
      end = form.size();
    }
    const std::string_view field = form.substr(start, end - start);
    if (field.starts_with(key)) {
      return tessaly::PercentDecode(field.substr(key.size()), tessaly::PlusSign::kBlank);
    }
    start = end + 1;
  }
  return {};
}

// The method and the target of the request line.
std::pair<std::string, std::string> MethodAndTarget(const RecordedRequest& request) {
  const std::string& line = request.requestLine;
  const std::size_t first = line.find(' ');
  const std::size_t second = line.find(' ', first + 1);
  if (first == std::string::npos || second == std::string::npos) {
    return {};
  }
  return {line.substr(0, first), line.substr(first + 1, second - first - 1)};
}

bool HasFace(const RecordedRequest& request) {
  const std::string address = FormField(request.body, "image_url");
  if (!address.empty()) {
    return address.find("noface") == std::string::npos;
  }
  const std::string image = FormField(request.body, "image");
  constexpr std::string_view kPrefix = "data:image/png;base64,";
  if (!image.starts_with(kPrefix)) {
    return false;
  }
  const tessaly::Bytes bytes = tessaly::Base64Decode(std::string_view(image).substr(kPrefix.size()));
  return tessaly::DetectPictureFormat(bytes) != tessaly::PictureFormat::kNone;
}

}  // namespace

int main(int argc, char** argv) {
  std::string templatePicture;
  std::string targetPicture;
  std::string mergedPicture;
  int mergeDelayMs = 0;
  int checkDelayMs = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--template") {
      templatePicture = ReadFile(argv[i + 1]);
    } else if (option == "--target") {
      targetPicture = ReadFile(argv[i + 1]);
    } else if (option == "--merged") {
      mergedPicture = ReadFile(argv[i + 1]);
    } else if (option == "--merge-delay-ms") {
      mergeDelayMs = std::stoi(argv[i + 1]);
    } else if (option == "--check-delay-ms") {
      checkDelayMs = std::stoi(argv[i + 1]);
    }
  }
  const std::string mergedBase64 = tessaly::Base64Encode(std::string_view(mergedPicture));

  tessaly::testing::TestServer server;
  server.SetHandler([&](const RecordedRequest& request) {
    const auto [method, target] = MethodAndTarget(request);
    std::cerr << method << ' ' << target << std::endl;
    if (method == "GET" && target.ends_with("/tpl2.png")) {
      return Reply::Ok(templatePicture, {"Content-Type: image/png"});
    }
    if (method == "GET" && target.ends_with("/tar2.png")) {
      return Reply::Ok(targetPicture, {"Content-Type: image/png"});
    }
    if (method == "POST" && target == "/aidemo") {
      Reply reply = Reply::Ok(HasFace(request) ? R"({"errno":0,"msg":"SUCCESS","data":{"face_num":1}})"
                                               : R"({"errno":222202,"msg":"pic not has face"})",
                              {"Content-Type: application/json"});
      reply.delay = std::chrono::milliseconds(checkDelayMs);
      return reply;
    }
    if (method == "POST" && target == "/aidemo?type=merge&apiType=face") {
      Reply reply = Reply::Ok(R"({"errno":0,"msg":"success","data":{"log_id":1,"result":{"merge_image":")" +
                                  mergedBase64 + "\"}}}",
                              {"Content-Type: application/json"});
      reply.delay = std::chrono::milliseconds(mergeDelayMs);
      return reply;
    }
    return Reply::Status("HTTP/1.1 404 Not Found", "not found");
  });
  std::cout << "port " << server.Port() << "\nca " << tessaly::testing::Pki().authorityFile << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
