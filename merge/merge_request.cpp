#include "merge/merge_request.h"

#include <array>

#include "platform/codec/encoding.h"

namespace tessaly {
namespace {

constexpr std::string_view kTemplateStart = R"({"image_template":{"image":")";
constexpr std::string_view kImageTypeStart = R"(","image_type":")";
constexpr std::string_view kTargetStart = R"("},"image_target":{"image":")";
constexpr std::string_view kBodyEnd = R"("},"version":"2.0"})";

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

Text MergeRequestBody(const MergeImage& templateImage, const MergeImage& targetImage) {
  Text body;
  body.reserve(kTemplateStart.size() + 2 * kImageTypeStart.size() + kTargetStart.size() + kBodyEnd.size() +
               templateImage.image.size() + templateImage.imageType.size() + targetImage.image.size() +
               targetImage.imageType.size());
  body += kTemplateStart;
  AppendEscaped(body, templateImage.image);
  body += kImageTypeStart;
  AppendEscaped(body, templateImage.imageType);
  body += kTargetStart;
  AppendEscaped(body, targetImage.image);
  body += kImageTypeStart;
  AppendEscaped(body, targetImage.imageType);
  body += kBodyEnd;
  return body;
}

}  // namespace tessaly
