#pragma once
// The face-merge service's two calls as they travel: reading a face-check form and a merge request,
// and writing their JSON answers. Answers carry the markers clients search for: "SUCCESS" and
// "pic not has face" for a face check, "success" and "image download fail" for a merge.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/face_engine.h"
#include "service/face_merge.h"
#include "text/text.h"

namespace tessaly::service {

// A picture as a request gives it: its bytes (Base64 already decoded) or an address to fetch.
struct PictureSource {
  enum class Kind { kBytes, kAddress };
  Kind kind = Kind::kBytes;
  Bytes bytes;
  std::string address;
  // Which of the picture's faces a merge uses (an index into a face check's face_list); none: the face
  // the service chooses.
  std::optional<std::size_t> faceIndex;
};

// A request the service cannot read: why, in a few words, for the error answer.
struct RequestError {
  std::string reason;
};

// The fields of a URL-encoded form ("+" is a space, "%XX" a byte); the first of repeated names wins.
// No value for a malformed escape.
std::optional<std::map<std::string, std::string>> ParseForm(std::string_view body);

// The picture of a face-check form: `type` "face" (or absent), and either `image` (a data URI or bare
// Base64) or `image_url` (an address; `image_type` is then ignored, as clients send "BASE64" with it).
struct FaceCheckRequest {
  PictureSource picture;
};
std::optional<FaceCheckRequest> ReadFaceCheck(std::string_view body, RequestError& error);

// A merge request: {"image_template":{"image":…,"image_type":"BASE64"|"URL","face_index":n (optional)},
// "image_target":{…},
// "merge_degree":"LOW"|"NORMAL"|"HIGH"|"COMPLETE" (optional)}. The body is JSON whatever the request's
// content type says; text that is not UTF-8 is read as GBK, the program's own encoding.
struct MergeRequest {
  PictureSource templ;
  PictureSource target;
  MergeDegree degree = MergeDegree::kNormal;
};
std::optional<MergeRequest> ReadMerge(std::string_view body, RequestError& error);
// Deepest nesting of arrays and objects a merge request may have.
inline constexpr int kMaxMergeNesting = 64;

// Bytes of Base64 text, with or without a "data:…;base64," prefix. Spaces count as "+" (a form value
// whose "+" was not escaped arrives with spaces). No value for anything else outside the alphabet.
std::optional<Bytes> DecodePictureText(std::string_view text);

// --- Answers (JSON text) ---

// A face was found: "SUCCESS" with the count, each face's box, score and angles, and the index of
// the face a merge uses unless told otherwise (chosen_face).
std::string FaceFoundAnswer(const FaceAnalysis& analysis, std::uint64_t logId);
// "pic not has face": the picture decoded but holds no face.
std::string NoFaceAnswer(std::uint64_t logId);
// The merged picture: errno 0, "success", data.result.merge_image = Base64 JPEG.
std::string MergedAnswer(const Bytes& jpeg, std::uint64_t logId);
// "image download fail": a picture given by address could not be fetched.
std::string DownloadFailAnswer(std::uint64_t logId);
// The picture's faces are all too small or too blurred to merge well: kErrorFaceUnfit with the largest's
// reason (`which`: "template" or "target" in a merge, empty for a face check).
std::string FaceUnfitAnswer(const FaceAnalysis& analysis, std::string_view which, std::uint64_t logId);
// The request names a picture without a usable face (`which`: "template" or "target").
std::string MergeNoFaceAnswer(std::string_view which, std::uint64_t logId);
// Anything else: a code and a reason; never holds either success marker.
std::string ErrorAnswer(int code, std::string_view reason, std::uint64_t logId);

// Error codes of ErrorAnswer.
inline constexpr int kErrorBadRequest = 222001;
inline constexpr int kErrorNotPicture = 222203;
inline constexpr int kErrorTooManyPixels = 222208;
inline constexpr int kErrorTruncated = 222209;
inline constexpr int kErrorTooLarge = 222005;
inline constexpr int kErrorBusy = 222006;
// The two faces' poses differ too much to merge well (merges only).
inline constexpr int kErrorPosesApart = 222210;
// The picture's faces are all too small or too blurred to merge well.
inline constexpr int kErrorFaceUnfit = 222211;
inline constexpr int kErrorInternal = 222900;

}  // namespace tessaly::service
