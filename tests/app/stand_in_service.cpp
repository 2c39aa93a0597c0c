// A stand-in face-merge service for the program's end-to-end tests, on the loopback HTTPS test server
// with the test certificate authority. It prints "port N" and "ca FILE", then serves until its standard
// input closes:
//   POST /aidemo                          "SUCCESS" for a picture (by address unless it holds "noface";
//                                         by data URI when the bytes are a picture), else "pic not has face"
//                                         (after --check-delay-ms); with --faces N, a list of N faces side by
//                                         side across the picture, the last one the service's choice
//   POST /aidemo?type=merge&apiType=face  after --merge-delay-ms, the --merged picture as merge_image
//   GET  .../tpl2.png, .../tar2.png       the --template and --target pictures
// Each request is logged to standard error as "METHOD TARGET", a merge's "face_index" and "merge_degree"
// members after it.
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

// The picture a face check is about: the bytes of its data URI, or the served picture its address names.
std::string CheckedPicture(const RecordedRequest& request, const std::string& templatePicture,
                           const std::string& targetPicture) {
  const std::string address = FormField(request.body, "image_url");
  if (!address.empty()) {
    return address.ends_with("tar2.png") ? targetPicture : templatePicture;
  }
  const std::string image = FormField(request.body, "image");
  const std::size_t comma = image.find(',');
  if (comma == std::string::npos) {
    return {};
  }
  const tessaly::Bytes bytes = tessaly::Base64Decode(std::string_view(image).substr(comma + 1));
  return {bytes.begin(), bytes.end()};
}

// A face check answer listing `count` faces side by side across a picture of width × height.
std::string FaceListAnswer(int count, int width, int height) {
  std::string list;
  const int faceWidth = width / (2 * count + 1);
  for (int i = 0; i < count; ++i) {
    list += (i == 0 ? "" : ",");
    list += R"({"location":{"left":)" + std::to_string(faceWidth * (2 * i + 1)) + R"(,"top":)" +
            std::to_string(height / 4) + R"(,"width":)" + std::to_string(faceWidth) + R"(,"height":)" +
            std::to_string(height / 2) +
            R"(,"rotation":0},"face_probability":1,"angle":{"yaw":0,"pitch":0,"roll":0}})";
  }
  return R"({"errno":0,"msg":"SUCCESS","data":{"result":{"face_num":)" + std::to_string(count) +
         R"(,"face_list":[)" + list + R"(],"chosen_face":)" + std::to_string(count - 1) + "}}}";
}

// The members of a merge request that choose a face or a strength, as they stand in it.
std::string MergeOptions(const std::string& body) {
  std::string out;
  for (const std::string_view member :
       {std::string_view(R"("face_index":)"), std::string_view(R"("merge_degree":)")}) {
    std::size_t at = 0;
    while ((at = body.find(member, at)) != std::string::npos) {
      const std::size_t end = body.find_first_of(",}", at);
      out += ' ';
      out += body.substr(at, end - at);
      at = end;
    }
  }
  return out;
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
  int faces = 1;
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
    } else if (option == "--faces") {
      faces = std::stoi(argv[i + 1]);
    }
  }
  const std::string mergedBase64 = tessaly::Base64Encode(std::string_view(mergedPicture));

  tessaly::testing::TestServer server;
  server.SetHandler([&](const RecordedRequest& request) {
    const auto [method, target] = MethodAndTarget(request);
    std::cerr << method << ' ' << target
              << (target.find("type=merge") != std::string::npos ? MergeOptions(request.body) : "")
              << std::endl;
    if (method == "GET" && target.ends_with("/tpl2.png")) {
      return Reply::Ok(templatePicture, {"Content-Type: image/png"});
    }
    if (method == "GET" && target.ends_with("/tar2.png")) {
      return Reply::Ok(targetPicture, {"Content-Type: image/png"});
    }
    if (method == "POST" && target == "/aidemo") {
      std::string answer = R"({"errno":222202,"msg":"pic not has face"})";
      if (HasFace(request)) {
        answer = R"({"errno":0,"msg":"SUCCESS","data":{"face_num":1}})";
        const std::string picture = CheckedPicture(request, templatePicture, targetPicture);
        if (faces > 1) {
          if (const auto decoded = tessaly::DecodePicture(tessaly::ToBytes(picture))) {
            answer = FaceListAnswer(faces, decoded->sourceWidth, decoded->sourceHeight);
          }
        }
      }
      Reply reply = Reply::Ok(answer, {"Content-Type: application/json"});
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
