#include "service/service_api.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/codec/codepage.h"
#include "platform/codec/encoding.h"

namespace tessaly::service {
namespace {

using OrderedJson = nlohmann::ordered_json;

bool ValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    if (c < 0x80) {
      length = 1;
    } else if ((c & 0xE0) == 0xC0 && c >= 0xC2) {
      length = 2;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
    } else if ((c & 0xF8) == 0xF0 && c <= 0xF4) {
      length = 4;
    } else {
      return false;
    }
    if (i + length > text.size()) {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

// One picture member of a merge request.
std::optional<PictureSource> ReadPictureMember(const nlohmann::json& root, const char* name,
                                               RequestError& error) {
  const auto member = root.find(name);
  if (member == root.end() || !member->is_object()) {
    error.reason = std::string("missing object ") + name;
    return std::nullopt;
  }
  const auto image = member->find("image");
  const auto type = member->find("image_type");
  if (image == member->end() || !image->is_string() || type == member->end() || !type->is_string()) {
    error.reason = std::string(name) + " needs string members image and image_type";
    return std::nullopt;
  }
  const std::string& kind = type->get_ref<const std::string&>();
  const std::string& value = image->get_ref<const std::string&>();
  PictureSource source;
  const auto index = member->find("face_index");
  if (index != member->end()) {
    // The range is checked against the faces found; anything else than a whole number is refused here.
    if (!index->is_number_unsigned() && !(index->is_number_integer() && index->get<std::int64_t>() >= 0)) {
      error.reason = std::string(name) + " has a face_index that is not a whole number";
      return std::nullopt;
    }
    source.faceIndex = static_cast<std::size_t>(index->get<std::uint64_t>());
  }
  if (EqualsIgnoreCase(kind, "URL")) {
    if (value.empty()) {
      error.reason = std::string(name) + " has an empty address";
      return std::nullopt;
    }
    source.kind = PictureSource::Kind::kAddress;
    source.address = value;
    return source;
  }
  if (!EqualsIgnoreCase(kind, "BASE64")) {
    error.reason = std::string(name) + " has an unknown image_type";
    return std::nullopt;
  }
  std::optional<Bytes> bytes = DecodePictureText(value);
  if (!bytes || bytes->empty()) {
    error.reason = std::string(name) + " is not Base64 text";
    return std::nullopt;
  }
  source.bytes = std::move(*bytes);
  return source;
}

// Whether the arrays and objects of JSON `text` nest at most `limit` deep, read without building
// anything: a body of nothing but "[" would otherwise cost a tree node per byte.
bool NestingWithin(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) {
        return false;
      }
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

std::string Dump(const OrderedJson& json) {
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<std::map<std::string, std::string>> ParseForm(std::string_view body) {
  std::map<std::string, std::string> fields;
  std::size_t at = 0;
  while (at <= body.size()) {
    const std::size_t end = std::min(body.find('&', at), body.size());
    const std::string_view pair = body.substr(at, end - at);
    at = end + 1;
    if (pair.empty()) {
      continue;
    }
    const std::size_t equals = pair.find('=');
    std::optional<std::string> name = FormDecode(pair.substr(0, equals));
    std::optional<std::string> value = equals == std::string_view::npos ? std::optional<std::string>("")
                                                                        : FormDecode(pair.substr(equals + 1));
    if (!name || !value) {
      return std::nullopt;
    }
    fields.emplace(std::move(*name), std::move(*value));
  }
  return fields;
}

std::optional<Bytes> DecodePictureText(std::string_view text) {
  if (text.substr(0, 5) == "data:") {
    const std::size_t comma = text.find(',');
    if (comma == std::string_view::npos || text.substr(0, comma).find(";base64") == std::string_view::npos) {
      return std::nullopt;
    }
    text.remove_prefix(comma + 1);
  }
  std::string base64(text);
  std::replace(base64.begin(), base64.end(), ' ', '+');
  Bytes bytes = Base64Decode(base64);
  if (bytes.empty() && !base64.empty()) {
    return std::nullopt;
  }
  return bytes;
}

std::optional<FaceCheckRequest> ReadFaceCheck(std::string_view body, RequestError& error) {
  const std::optional<std::map<std::string, std::string>> fields = ParseForm(body);
  if (!fields) {
    error.reason = "the form has a malformed escape";
    return std::nullopt;
  }
  const auto type = fields->find("type");
  if (type != fields->end() && type->second != "face") {
    error.reason = "unknown type";
    return std::nullopt;
  }
  FaceCheckRequest request;
  const auto image = fields->find("image");
  const auto address = fields->find("image_url");
  if (image != fields->end() && !image->second.empty()) {
    std::optional<Bytes> bytes = DecodePictureText(image->second);
    if (!bytes || bytes->empty()) {
      error.reason = "image is not Base64 text";
      return std::nullopt;
    }
    request.picture.bytes = std::move(*bytes);
    return request;
  }
  if (address != fields->end() && !address->second.empty()) {
    request.picture.kind = PictureSource::Kind::kAddress;
    request.picture.address = address->second;
    return request;
  }
  error.reason = "the form needs image or image_url";
  return std::nullopt;
}

std::optional<MergeRequest> ReadMerge(std::string_view body, RequestError& error) {
  if (!NestingWithin(body, kMaxMergeNesting)) {
    error.reason = "the body nests deeper than " + std::to_string(kMaxMergeNesting) + " levels";
    return std::nullopt;
  }
  nlohmann::json root = nlohmann::json::parse(body, nullptr, false);
  if (root.is_discarded() && !ValidUtf8(body)) {
    root = nlohmann::json::parse(Cp936ToUtf8(body), nullptr, false);
  }
  if (root.is_discarded() || !root.is_object()) {
    error.reason = "the body is not a JSON object";
    return std::nullopt;
  }
  MergeRequest request;
  std::optional<PictureSource> templ = ReadPictureMember(root, "image_template", error);
  if (!templ) {
    return std::nullopt;
  }
  std::optional<PictureSource> target = ReadPictureMember(root, "image_target", error);
  if (!target) {
    return std::nullopt;
  }
  request.templ = std::move(*templ);
  request.target = std::move(*target);
  const auto degree = root.find("merge_degree");
  if (degree != root.end()) {
    std::optional<MergeDegree> parsed;
    if (degree->is_string()) {
      parsed = ParseMergeDegree(degree->get_ref<const std::string&>());
    }
    if (!parsed) {
      error.reason = "merge_degree is none of LOW, NORMAL, HIGH, COMPLETE";
      return std::nullopt;
    }
    request.degree = *parsed;
  }
  return request;
}

std::string FaceFoundAnswer(const FaceAnalysis& analysis, std::uint64_t logId) {
  OrderedJson faces = OrderedJson::array();
  // Angles to a tenth of a degree: the estimate is far coarser, and the answer stays short.
  const auto angle = [](double degrees) { return std::round(degrees * 10) / 10; };
  for (const FaceBox& box : analysis.faces) {
    faces.push_back(
        {{"location",
          {{"left", box.left},
           {"top", box.top},
           {"width", box.width},
           {"height", box.height},
           {"rotation", static_cast<int>(std::lround(box.pose.roll))}}},
         {"face_probability", std::clamp(0.5 + box.score / 2, 0.0, 1.0)},
         {"angle",
          {{"yaw", angle(box.pose.yaw)}, {"pitch", angle(box.pose.pitch)}, {"roll", angle(box.pose.roll)}}}});
  }
  OrderedJson answer = {
      {"errno", 0},
      {"msg", "SUCCESS"},
      {"data",
       {{"error_code", 0},
        {"error_msg", "SUCCESS"},
        {"log_id", logId},
        {"result",
         {{"face_num", analysis.faces.size()}, {"face_list", faces}, {"chosen_face", analysis.chosen}}}}}};
  return Dump(answer);
}

std::string NoFaceAnswer(std::uint64_t logId) {
  return Dump({{"errno", 222202},
               {"msg", "pic not has face"},
               {"data", {{"error_code", 222202}, {"error_msg", "pic not has face"}, {"log_id", logId}}}});
}

std::string MergedAnswer(const Bytes& jpeg, std::uint64_t logId) {
  const Text base64 = Base64Encode(jpeg);
  std::string answer;
  answer.reserve(base64.size() + 96);
  answer += R"({"errno":0,"msg":"success","data":{"log_id":)";
  answer += std::to_string(logId);
  answer += R"(,"result":{"merge_image":")";
  answer += base64;
  answer += R"("}}})";
  return answer;
}

std::string DownloadFailAnswer(std::uint64_t logId) {
  return Dump({{"errno", 222204},
               {"msg", "image download fail"},
               {"data", {{"error_code", 222204}, {"error_msg", "image download fail"}, {"log_id", logId}}}});
}

std::string MergeNoFaceAnswer(std::string_view which, std::uint64_t logId) {
  const std::string text = "no face in the " + std::string(which) + " picture";
  return Dump({{"errno", 222202},
               {"msg", text},
               {"data", {{"error_code", 222202}, {"error_msg", text}, {"log_id", logId}}}});
}

std::string FaceUnfitAnswer(const FaceAnalysis& analysis, std::string_view which, std::uint64_t logId) {
  std::string reason =
      analysis.unfit.empty() ? "the face cannot be merged well" : analysis.unfit.front().reason;
  if (!which.empty()) {
    reason = "in the " + std::string(which) + " picture, " + reason;
  }
  return ErrorAnswer(kErrorFaceUnfit, reason, logId);
}

std::string ErrorAnswer(int code, std::string_view reason, std::uint64_t logId) {
  return Dump({{"errno", code},
               {"msg", std::string(reason)},
               {"data", {{"error_code", code}, {"error_msg", std::string(reason)}, {"log_id", logId}}}});
}

}  // namespace tessaly::service
