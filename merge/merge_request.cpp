#include "merge/merge_request.h"

#include <array>

#include "platform/codec/encoding.h"

namespace tessaly {
namespace {

constexpr std::string_view kTemplateStart = R"({"image_template":{"image":")";
constexpr std::string_view kImageTypeStart = R"(","image_type":")";
constexpr std::string_view kImageEnd = R"("})";
constexpr std::string_view kFaceIndexStart = R"(","face_index":)";
constexpr std::string_view kTargetStart = R"(,"image_target":{"image":")";
constexpr std::string_view kVersion = R"(,"version":"2.0")";
constexpr std::string_view kMergeDegreeStart = R"(,"merge_degree":")";

// Whether a GBK double-byte character starts at `i`. Only a real second byte (0x40-0xFE but 0x7F)
// counts: a lead byte before a quote or a control character stays alone, so they are still escaped
// and the body stays JSON.
bool IsGbkPair(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x81 || lead > 0xFE || i + 1 >= text.size()) {
    return false;
  }
  const auto trail = static_cast<unsigned char>(text[i + 1]);
  return trail >= 0x40 && trail <= 0xFE && trail != 0x7F;
}

bool NeedsEscape(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

void AppendEscaped(Text& out, std::string_view text) {
  static constexpr std::array<char, 16> kHex = {'0', '1', '2', '3', '4', '5', '6', '7',
                                                '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  std::size_t runStart = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (IsGbkPair(text, i)) {
      // One double-byte character, copied as it is even when its second byte is a backslash.
      i += 2;
      continue;
    }
    if (byte >= 0x80) {
      ++i;
      continue;
    }
    if (!NeedsEscape(byte)) {
      ++i;
      continue;
    }
    out.append(text.substr(runStart, i - runStart));
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[byte >> 4];
        out += kHex[byte & 0x0F];
        break;
    }
    ++i;
    runStart = i;
  }
  out.append(text.substr(runStart));
}

}  // namespace

Text FaceFormForAddress(std::string_view address) {
  Text form(kFaceFormAddressPrefix);
  AppendUrlEncoded(form, address);
  return form;
}

Text FaceFormForFile(const Bytes& fileBytes) {
  Text form(kFaceFormFilePrefix);
  AppendUrlEncoded(form, Base64Encode(fileBytes));
  return form;
}

Text JsonEscape(std::string_view text) {
  Text out;
  out.reserve(text.size());
  AppendEscaped(out, text);
  return out;
}

namespace {

// "image" and "image_type" of one picture, its "face_index" when one was picked, and the closing brace.
void AppendImage(Text& body, const MergeImage& image) {
  AppendEscaped(body, image.image);
  body += kImageTypeStart;
  AppendEscaped(body, image.imageType);
  if (image.faceIndex) {
    body += kFaceIndexStart;
    body += IntToText(*image.faceIndex);
    body += "}";
    return;
  }
  body += kImageEnd;
}

}  // namespace

Text MergeRequestBody(const MergeImage& templateImage, const MergeImage& targetImage,
                      std::string_view mergeDegree) {
  Text body;
  body.reserve(kTemplateStart.size() + 2 * kImageTypeStart.size() + kTargetStart.size() + 64 +
               templateImage.image.size() + templateImage.imageType.size() + targetImage.image.size() +
               targetImage.imageType.size() + mergeDegree.size());
  body += kTemplateStart;
  AppendImage(body, templateImage);
  body += kTargetStart;
  AppendImage(body, targetImage);
  body += kVersion;
  if (!mergeDegree.empty()) {
    body += kMergeDegreeStart;
    AppendEscaped(body, mergeDegree);
    body += '"';
  }
  body += '}';
  return body;
}

}  // namespace tessaly
