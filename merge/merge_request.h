#pragma once
// The bodies of the two service calls, as pure functions of their inputs.

#include <optional>
#include <string_view>

#include "text/text.h"

namespace tessaly {

// Start of the face-check form for a web address; the URL-encoded address follows.
inline constexpr std::string_view kFaceFormAddressPrefix = "type=face&image_type=BASE64&image_url=";
// Start of the face-check form for a file: an already URL-encoded "data:image/png;base64," URI prefix
// (whatever the file's real format); the URL-encoded Base64 text of the file follows.
inline constexpr std::string_view kFaceFormFilePrefix =
    "type=face&image_type=BASE64&image=data%3Aimage%2Fpng%3Bbase64%2C";

// The face-check form for a picture given by its web address.
Text FaceFormForAddress(std::string_view address);
// The face-check form for a picture given by its file's bytes.
Text FaceFormForFile(const Bytes& fileBytes);

// One picture of the merge request: its "image" and "image_type" member values, and the face to use.
struct MergeImage {
  Text image;      // Base64 text of the file, or the web address
  Text imageType;  // "BASE64" or "URL"
  // Sent as "face_index" (a position in the face check's face list) only when given: without it the
  // service uses the face it chose itself, and the request is the same as ever.
  std::optional<int> faceIndex = std::nullopt;
};

// The merge request: {"image_template":{...},"image_target":{...},"version":"2.0"}, each value
// JSON-escaped and inserted once, so whatever an address holds it stays intact and the body stays JSON.
// A `mergeDegree` other than "" follows the version as "merge_degree".
Text MergeRequestBody(const MergeImage& templateImage, const MergeImage& targetImage,
                      std::string_view mergeDegree = {});

// `text` as the inside of a JSON string literal: quote, backslash and control characters escaped, all
// else as it is. Steps over GBK double-byte characters, so a second byte of 0x5C ("\") is left alone.
Text JsonEscape(std::string_view text);

}  // namespace tessaly
