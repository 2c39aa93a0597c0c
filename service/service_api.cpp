#include "service/service_api.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "platform/codec/codepage.h"
#include "platform/codec/encoding.h"
#include "service/json_events.h"

namespace tessaly::service {
namespace {

using OrderedJson = nlohmann::ordered_json;

// The members of a merge request as the walk through its body last met them: a later member of the
// same name replaces an earlier one, as in a parsed tree.
struct MemberValue {
  enum class Kind { kAbsent, kString, kNumber, kOther };
  Kind kind = Kind::kAbsent;
  JsonString text;
  JsonNumber number;
};

struct PictureMember {
  bool present = false;
  bool object = false;
  MemberValue image;
  MemberValue type;
  MemberValue faceIndex;
};

// The text of a string member when it may equal a word of at most `longest` characters; a longer
// one (an escape spells a character in at most six) cannot, and is not copied.
std::optional<std::string> ShortText(const JsonString& string, std::size_t longest) {
  if (string.raw.size() > longest * 6) {
    return std::nullopt;
  }
  return JsonStringText(string);
}

bool IsWord(const JsonString& string, std::string_view word) {
  if (!string.escaped) {
    return string.raw == word;
  }
  const std::optional<std::string> text = ShortText(string, word.size());
  return text && *text == word;
}

// Collects the members a merge uses, from the top-level object and its two picture objects, and
// nothing else: every other value is only walked over.
class MergeMembers final : public JsonEvents {
 public:
  bool rootIsObject = false;
  PictureMember templ;
  PictureMember target;
  MemberValue degree;

  void BeginObject() override { Begin(true); }
  void BeginArray() override { Begin(false); }
  void EndObject() override { --depth_; }
  void EndArray() override { --depth_; }

  void Key(const JsonString& key) override {
    if (depth_ == 1) {
      rootKey_ = IsWord(key, "image_template") ? RootKey::kTemplate
                 : IsWord(key, "image_target") ? RootKey::kTarget
                 : IsWord(key, "merge_degree") ? RootKey::kDegree
                                               : RootKey::kOther;
    } else if (depth_ == 2 && picture_ != nullptr) {
      field_ = IsWord(key, "image")        ? &picture_->image
               : IsWord(key, "image_type") ? &picture_->type
               : IsWord(key, "face_index") ? &picture_->faceIndex
                                           : nullptr;
    }
  }

  void String(const JsonString& value) override {
    Scalar([&](MemberValue& member) {
      member.kind = MemberValue::Kind::kString;
      member.text = value;
    });
  }
  void Number(const JsonNumber& value) override {
    Scalar([&](MemberValue& member) {
      member.kind = MemberValue::Kind::kNumber;
      member.number = value;
    });
  }
  void Literal() override {
    Scalar([](MemberValue& member) { member.kind = MemberValue::Kind::kOther; });
  }

 private:
  enum class RootKey { kTemplate, kTarget, kDegree, kOther };

  // The member a value at the current depth belongs to, if it is one the merge reads.
  MemberValue* Member() {
    if (depth_ == 1 && rootKey_ == RootKey::kDegree) {
      return &degree;
    }
    return depth_ == 2 && picture_ != nullptr ? field_ : nullptr;
  }

  PictureMember* RootPicture() {
    return rootKey_ == RootKey::kTemplate ? &templ : rootKey_ == RootKey::kTarget ? &target : nullptr;
  }

  template <typename Set>
  void Scalar(Set set) {
    if (depth_ == 0) {
      return;  // a root that is no object
    }
    if (depth_ == 1) {
      if (PictureMember* picture = RootPicture()) {
        *picture = PictureMember{true, false, {}, {}, {}};
      }
    }
    if (MemberValue* member = Member()) {
      set(*member);
    }
  }

  void Begin(bool object) {
    if (depth_ == 0) {
      rootIsObject = object;
    } else if (depth_ == 1) {
      picture_ = nullptr;
      if (PictureMember* picture = RootPicture()) {
        *picture = PictureMember{true, object, {}, {}, {}};
        picture_ = object ? picture : nullptr;
      } else if (rootKey_ == RootKey::kDegree) {
        degree = MemberValue{MemberValue::Kind::kOther, {}, {}};
      }
    } else if (depth_ == 2) {
      if (MemberValue* member = Member()) {
        *member = MemberValue{MemberValue::Kind::kOther, {}, {}};
      }
    }
    ++depth_;
  }

  int depth_ = 0;
  RootKey rootKey_ = RootKey::kOther;
  // The picture object being walked (at depth 2), and which of its members a value goes to.
  PictureMember* picture_ = nullptr;
  MemberValue* field_ = nullptr;
};

// One picture member of a merge request.
std::optional<PictureSource> ReadPictureMember(const PictureMember& member, const char* name,
                                               RequestError& error) {
  if (!member.present || !member.object) {
    error.reason = std::string("missing object ") + name;
    return std::nullopt;
  }
  if (member.image.kind != MemberValue::Kind::kString || member.type.kind != MemberValue::Kind::kString) {
    error.reason = std::string(name) + " needs string members image and image_type";
    return std::nullopt;
  }
  PictureSource source;
  if (member.faceIndex.kind != MemberValue::Kind::kAbsent) {
    // The range is checked against the faces found; anything else than a whole number is refused here.
    const JsonNumber& index = member.faceIndex.number;
    const bool whole = member.faceIndex.kind == MemberValue::Kind::kNumber &&
                       (index.kind == JsonNumber::Kind::kUnsigned ||
                        (index.kind == JsonNumber::Kind::kInteger && index.integerValue >= 0));
    if (!whole) {
      error.reason = std::string(name) + " has a face_index that is not a whole number";
      return std::nullopt;
    }
    source.faceIndex = static_cast<std::size_t>(index.kind == JsonNumber::Kind::kUnsigned
                                                    ? index.unsignedValue
                                                    : static_cast<std::uint64_t>(index.integerValue));
  }
  const std::optional<std::string> kind = ShortText(member.type.text, 6);
  if (kind && EqualsIgnoreCase(*kind, "URL")) {
    if (member.image.text.raw.empty()) {
      error.reason = std::string(name) + " has an empty address";
      return std::nullopt;
    }
    source.kind = PictureSource::Kind::kAddress;
    source.address = JsonStringText(member.image.text);
    return source;
  }
  if (!kind || !EqualsIgnoreCase(*kind, "BASE64")) {
    error.reason = std::string(name) + " has an unknown image_type";
    return std::nullopt;
  }
  // Base64 text needs no escapes, so it is decoded straight from the body; an escaped one is undone
  // first.
  std::optional<Bytes> bytes = member.image.text.escaped
                                   ? DecodePictureText(JsonStringText(member.image.text))
                                   : DecodePictureText(member.image.text.raw);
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
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size; ++i) {
    if (inString) {
      // Runs of string text without a quote or a backslash are skipped eight bytes at a time.
      while (i + 8 <= size) {
        std::uint64_t word = 0;
        std::memcpy(&word, text.data() + i, sizeof word);
        constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
        const auto zero = [](std::uint64_t v) { return (v - kOnes) & ~v & (kOnes * 0x80); };
        if ((zero(word ^ (kOnes * '"')) | zero(word ^ (kOnes * '\\'))) != 0) {
          break;
        }
        i += 8;
      }
      if (i >= size) {
        break;
      }
      const char c = text[i];
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    const char c = text[i];
    if (c == '"') {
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

// Writes compact text with keys in insertion order. Invalid UTF-8 is replaced by U+FFFD, where the
// library's default handler would throw.
std::string Dump(const OrderedJson& json) {
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<std::map<std::string, std::string>> ParseForm(std::string_view body) {
  std::map<std::string, std::string> fields;
  std::size_t at = 0;
  // A final pair without "&" ends at body.size(), which moves `at` one past it and stops the loop.
  // In "a=1&&b" the pairs start at 0, 4 and 5: the empty one is skipped, and b gets an empty
  // value.
  while (at <= body.size()) {
    const std::size_t end = std::min(body.find('&', at), body.size());
    const std::string_view pair = body.substr(at, end - at);
    at = end + 1;
    if (pair.empty()) {
      continue;
    }
    // Splitting comes before decoding and at the first "=", so escaped separators and Base64
    // padding stay in the value: "image=QUI=" gives "QUI=".
    const std::size_t equals = pair.find('=');
    std::optional<std::string> name = FormDecode(pair.substr(0, equals));
    std::optional<std::string> value = equals == std::string_view::npos ? std::optional<std::string>("")
                                                                        : FormDecode(pair.substr(equals + 1));
    if (!name || !value) {
      return std::nullopt;
    }
    // emplace leaves an existing entry alone, which is what lets the first of repeated names win.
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
  // A copy only when spaces must become "+": a picture's text is most of a request.
  Bytes bytes;
  if (text.find(' ') == std::string_view::npos) {
    bytes = Base64Decode(text);
  } else {
    std::string base64(text);
    std::replace(base64.begin(), base64.end(), ' ', '+');
    bytes = Base64Decode(base64);
  }
  if (bytes.empty() && !text.empty()) {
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
  // A non-empty image takes precedence over image_url; if it does not decode, the request is
  // refused without falling back to the address.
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
  MergeMembers members;
  // The GBK reading converts the body; the views into it must outlive the reading of the members.
  std::string converted;
  bool read = false;
  const std::size_t nonUtf8 = FirstNonUtf8(body);
  if (nonUtf8 == body.size() || std::memchr(body.data(), '\0', nonUtf8) != nullptr) {
    read = ReadJsonEvents(body, members);
  }
  if (!read && nonUtf8 < body.size()) {
    members = MergeMembers();
    converted = Cp936ToUtf8(body);
    read = ReadJsonEvents(converted, members);
  }
  if (!read || !members.rootIsObject) {
    error.reason = "the body is not a JSON object";
    return std::nullopt;
  }
  MergeRequest request;
  std::optional<PictureSource> templ = ReadPictureMember(members.templ, "image_template", error);
  if (!templ) {
    return std::nullopt;
  }
  std::optional<PictureSource> target = ReadPictureMember(members.target, "image_target", error);
  if (!target) {
    return std::nullopt;
  }
  request.templ = std::move(*templ);
  request.target = std::move(*target);
  if (members.degree.kind != MemberValue::Kind::kAbsent) {
    std::optional<MergeDegree> parsed;
    if (members.degree.kind == MemberValue::Kind::kString) {
      // No degree is named by more than a few letters; a long text is no degree and is not copied.
      if (const std::optional<std::string> text = ShortText(members.degree.text, 64)) {
        parsed = ParseMergeDegree(*text);
      }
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
  // Faces are added in the order of analysis.faces, so chosen_face indexes face_list too. A score
  // of 0.6 becomes probability 0.8, and 1.4 is clamped from 1.2 to 1. A roll of 12.36 appears as
  // rotation 12 and as angle 12.4.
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

// Joined by hand so that the large picture text does not also pass through a JSON tree; the Base64
// alphabet needs no escaping. The fixed parts take 74 characters and a 64-bit log id at most 20,
// so the 96 reserved beyond the picture avoid a second allocation.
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

// The reason is written out as given, so a caller must keep the success markers out of it.
std::string ErrorAnswer(int code, std::string_view reason, std::uint64_t logId) {
  return Dump({{"errno", code},
               {"msg", std::string(reason)},
               {"data", {{"error_code", code}, {"error_msg", std::string(reason)}, {"log_id", logId}}}});
}

}  // namespace tessaly::service
