/*
 * Judges a picture from its raw header and last bytes, without decoding a pixel. ProbePicture lets
 * the detected format choose the reader: JPEG and PNG have functions of their own, GIF and BMP are
 * read in the switch. The 16-bit readers, on which the 32-bit ones are built, yield 0 for a field
 * that runs past the end, so a cut header causes no out-of-range read. Whatever a reader does not
 * set keeps its PictureProbe default.
 */
#include "service/picture_probe.h"

#include <algorithm>

namespace tessaly::service {
namespace {

std::uint32_t Big16(const Bytes& b, std::size_t at) {
  return at + 2 <= b.size() ? (std::uint32_t{b[at]} << 8) | b[at + 1] : 0;
}
std::uint32_t Big32(const Bytes& b, std::size_t at) { return (Big16(b, at) << 16) | Big16(b, at + 2); }
std::uint32_t Little16(const Bytes& b, std::size_t at) {
  return at + 2 <= b.size() ? (std::uint32_t{b[at + 1]} << 8) | b[at] : 0;
}
std::uint32_t Little32(const Bytes& b, std::size_t at) {
  return (Little16(b, at + 2) << 16) | Little16(b, at);
}

void ProbeJpeg(const Bytes& b, PictureProbe& probe) {
  std::size_t at = 2;
  bool sequential = false;
  while (at + 4 <= b.size()) {
    if (b[at] != 0xFF) {
      return;
    }
    const std::uint8_t marker = b[at + 1];
    if (marker == 0xFF) {
      ++at;  // fill byte
      continue;
    }
    const std::uint32_t length = Big16(b, at + 2);
    // C4, C8 and CC lie among the frame markers but start no frame: Huffman tables, a reserved
    // code and arithmetic conditioning.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame && at + 9 <= b.size()) {
      probe.height = Big16(b, at + 5);
      probe.width = Big16(b, at + 7);
      // Sequential Huffman coding spends at least two bits on every 8 × 8 block (a DC code and an
      // end of block); progressive and arithmetic coding can say far more with less.
      sequential = marker == 0xC0 || marker == 0xC1;
      break;
    }
    if (marker == 0xDA || length < 2) {
      return;
    }
    // The length counts its own two bytes but not the marker: a segment at 2 with length 16 is
    // followed by one at 20.
    at += 2 + length;
  }
  std::size_t end = b.size();
  while (end > 0 && b[end - 1] == 0) {
    --end;
  }
  const bool endMarker = end >= 2 && b[end - 2] == 0xFF && b[end - 1] == 0xD9;
  // Both sides round up to whole blocks: 1000 × 600 gives 125 × 75 = 9375 blocks, so a sequential
  // file under 2343 bytes is too short.
  const std::int64_t blocks = ((probe.width + 7) / 8) * ((probe.height + 7) / 8);
  probe.tooShort = sequential && static_cast<std::int64_t>(b.size()) < blocks / 4;
  probe.closed = endMarker;
}

void ProbePng(const Bytes& b, PictureProbe& probe) {
  if (b.size() < 24) {
    probe.tooShort = true;
    return;
  }
  probe.width = Big32(b, 16);
  probe.height = Big32(b, 20);
  // Deflate packs at most about 1032 bytes into one; the smallest rows are one bit a pixel plus the
  // filter byte.
  const std::int64_t smallestRaw = ((probe.width + 7) / 8 + 1) * probe.height;
  probe.closed = b.size() >= 12 && std::equal(b.end() - 8, b.end() - 4, "IEND");
  // 8000 × 8000 gives 1001 × 8000 = 8008000 raw bytes, so the limit is 7759 bytes.
  probe.tooShort = static_cast<std::int64_t>(b.size()) < smallestRaw / 1032;
}

}  // namespace

PictureProbe ProbePicture(const Bytes& bytes) {
  PictureProbe probe;
  probe.format = DetectPictureFormat(bytes);
  switch (probe.format) {
    case PictureFormat::kJpeg:
      ProbeJpeg(bytes, probe);
      break;
    case PictureFormat::kPng:
      ProbePng(bytes, probe);
      break;
    case PictureFormat::kGif:
      probe.width = Little16(bytes, 6);
      probe.height = Little16(bytes, 8);
      probe.closed = !bytes.empty() && bytes.back() == 0x3B;
      break;
    case PictureFormat::kBmp: {
      const std::uint32_t header = Little32(bytes, 14);
      if (header == 12) {
        probe.width = Little16(bytes, 18);
        probe.height = Little16(bytes, 20);
      } else {
        probe.width = static_cast<std::int32_t>(Little32(bytes, 18));
        probe.height = static_cast<std::int32_t>(Little32(bytes, 22));
      }
      probe.width = probe.width < 0 ? -probe.width : probe.width;
      // A negative height marks rows stored top to bottom. The 64-bit field lets even the lowest
      // 32-bit value be negated.
      probe.height = probe.height < 0 ? -probe.height : probe.height;
      probe.tooShort = bytes.size() < Little32(bytes, 2);
      break;
    }
    case PictureFormat::kNone:
      break;
  }
  return probe;
}

}  // namespace tessaly::service
