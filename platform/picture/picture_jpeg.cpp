// JPEG through libjpeg(-turbo). libjpeg reports fatal errors through error_exit, which jumps back
// with longjmp: every call into it happens inside one of the three plain functions below that set the
// jump point, and those hold no object with a destructor.
#include <cstdio>  // libjpeg's header needs FILE and size_t first
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
// clang-format on

#include <csetjmp>
#include <memory>
#include <utility>
#include <vector>

#include "platform/picture/picture_decoders.h"

namespace tessaly::picture_detail {
namespace {

// libjpeg's own working memory (the coefficient buffer of a progressive picture is the large part):
// enough for a picture at the pixel limit with three full-size components.
constexpr long kMaxDecoderMemory = 320L * 1024 * 1024;
// A progressive picture rarely has more than a dozen scans; thousands of tiny ones would make the
// decoder walk the whole coefficient buffer again for each.
constexpr int kMaxScans = 256;
constexpr int kScaleDenominator = 8;

struct JpegState {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  jpeg_progress_mgr progress{};
  std::jmp_buf jump{};
  // Set once the header is read and the scans are being decoded.
  bool decodingScans = false;
  // Set when the decoder asked for data past the end of the bytes.
  bool dataEnded = false;
  // Whether every component's data came whole (see AllScansRead).
  bool allScansRead = false;
};

JpegState* StateOf(j_common_ptr info) { return static_cast<JpegState*>(info->client_data); }

[[noreturn]] void JumpOut(j_common_ptr info) { std::longjmp(StateOf(info)->jump, 1); }

// Warnings are silent, except those saying the compressed data is cut off or damaged: libjpeg would
// fill the rest of such a picture with grey and carry on, but a broken picture shows nothing.
//
// The end of the bytes is the exception while the scans are decoded. The Huffman decoder reads ahead
// to fill its bit buffer, so it reaches the end of the bytes before the last rows are out even when
// only the end marker is missing; libjpeg then supplies an end marker itself. Data the picture really
// needed is missing only if the decoder then runs short of bits, which it reports as
// JWRN_HIT_MARKER, or if scans are missing, which the check after decoding finds. An arithmetic
// decoder pads with zero bits without a word, so there the end of the bytes stays fatal.
void OnMessage(j_common_ptr info, int level) {
  if (level >= 0) {
    return;  // trace messages
  }
  switch (info->err->msg_code) {
    case JWRN_JPEG_EOF:
      if (StateOf(info)->decodingScans && reinterpret_cast<j_decompress_ptr>(info)->arith_code == FALSE) {
        StateOf(info)->dataEnded = true;
        return;
      }
      JumpOut(info);
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
      JumpOut(info);
    default:
      break;
  }
}

void Silent(j_common_ptr /*info*/) {}

void CheckScanCount(j_common_ptr info) {
  if (info->is_decompressor != 0 && reinterpret_cast<j_decompress_ptr>(info)->input_scan_number > kMaxScans) {
    JumpOut(info);
  }
}

struct JpegStateDeleter {
  void operator()(JpegState* state) const {
    jpeg_destroy_decompress(&state->info);  // safe on a structure never created: mem is null
    delete state;  // NOLINT(cppcoreguidelines-owning-memory): the deleter of JpegHandle
  }
};
// Owns a decompressor and its error, progress and jump state (one heap block, so the pointers
// libjpeg keeps into it stay valid).
using JpegHandle = std::unique_ptr<JpegState, JpegStateDeleter>;

JpegHandle MakeJpegHandle() {
  JpegHandle handle(new JpegState{});
  JpegState* state = handle.get();
  state->info.err = jpeg_std_error(&state->errors);
  state->errors.error_exit = JumpOut;
  state->errors.emit_message = OnMessage;
  state->errors.output_message = Silent;
  state->progress.progress_monitor = CheckScanCount;
  state->info.client_data = state;
  return handle;
}

struct JpegLayout {
  int sourceWidth;
  int sourceHeight;
  int width;  // after DCT scaling
  int height;
  bool cmyk;
  bool invertedCmyk;
  // How the stored pixels are turned to be shown upright (EXIF numbering, 1: as stored).
  int orientation;
};

// The orientation an Exif APP1 segment gives, among the markers saved while reading the header.
int OrientationOf(j_decompress_ptr info) {
  for (jpeg_saved_marker_ptr marker = info->marker_list; marker != nullptr; marker = marker->next) {
    if (marker->marker == JPEG_APP0 + 1) {
      const int orientation = ExifOrientation(marker->data, marker->data_length);
      if (orientation != 1) {
        return orientation;
      }
    }
  }
  return 1;
}

// Smallest n in 1..8 for which decoding at n/8 still gives at least the fitted size in the box.
int ScaleNumerator(int width, int height, DecodeHint hint) {
  if (hint.boxWidth <= 0 || hint.boxHeight <= 0) {
    return kScaleDenominator;
  }
  const FitResult fit = FitInBox(width, height, hint.boxWidth, hint.boxHeight);
  for (int n = 1; n < kScaleDenominator; ++n) {
    const std::int64_t scaledWidth = (std::int64_t{width} * n + kScaleDenominator - 1) / kScaleDenominator;
    const std::int64_t scaledHeight = (std::int64_t{height} * n + kScaleDenominator - 1) / kScaleDenominator;
    if (scaledWidth >= fit.width && scaledHeight >= fit.height) {
      return n;
    }
  }
  return kScaleDenominator;
}

// Reads the header, checks the size limits and chooses the output colours and scale.
bool ReadHeader(JpegState* state, const Bytes* bytes, DecodeHint hint, JpegLayout* layout) {
  j_decompress_ptr info = &state->info;
  if (setjmp(state->jump) != 0) {
    return false;
  }
  jpeg_create_decompress(info);
  info->client_data = state;
  info->progress = &state->progress;
  info->mem->max_memory_to_use = kMaxDecoderMemory;
  jpeg_mem_src(info, bytes->data(), static_cast<unsigned long>(bytes->size()));
  constexpr unsigned int kLongestMarker = 0xFFFF;
  jpeg_save_markers(info, JPEG_APP0 + 1, kLongestMarker);
  if (jpeg_read_header(info, TRUE) != JPEG_HEADER_OK) {
    return false;
  }
  if (!SizeAllowed(info->image_width, info->image_height)) {
    return false;
  }
  layout->sourceWidth = static_cast<int>(info->image_width);
  layout->sourceHeight = static_cast<int>(info->image_height);
  layout->orientation = OrientationOf(info);
  if (OrientationSwapsSides(layout->orientation)) {
    // The box shows the picture turned: its fitted size is that of the stored picture in a turned box.
    std::swap(hint.boxWidth, hint.boxHeight);
  }
  layout->cmyk = info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK;
  // Adobe writes CMYK inverted (0 = full ink) and marks its files with an APP14 segment.
  layout->invertedCmyk = layout->cmyk && info->saw_Adobe_marker != 0;
  info->out_color_space = layout->cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  info->scale_num =
      static_cast<unsigned int>(ScaleNumerator(layout->sourceWidth, layout->sourceHeight, hint));
  info->scale_denom = kScaleDenominator;
  jpeg_calc_output_dimensions(info);
  if (info->output_components != 4 || !SizeAllowed(info->output_width, info->output_height)) {
    return false;
  }
  layout->width = static_cast<int>(info->output_width);
  layout->height = static_cast<int>(info->output_height);
  return true;
}

// Starts decompression; a progressive picture is read whole here, before any pixel is allocated.
bool StartDecompress(JpegState* state) {
  if (setjmp(state->jump) != 0) {
    return false;
  }
  state->decodingScans = true;
  return jpeg_start_decompress(&state->info) != FALSE;
}

// Whether the scans read gave every coefficient of every component in full: a progressive picture
// has sent each coefficient down to its last bit (successive approximation 0), a sequential one has
// had a scan for each component. Bytes that end between two scans leave this false. Valid once all
// rows are out and until jpeg_finish_decompress, which frees what it looks at.
bool AllScansRead(j_decompress_ptr info) {
  for (int component = 0; component < info->num_components; ++component) {
    if (info->progressive_mode != FALSE) {
      for (int coefficient = 0; coefficient < DCTSIZE2; ++coefficient) {
        if (info->coef_bits[component][coefficient] != 0) {
          return false;
        }
      }
    } else if (info->comp_info[component].quant_table == nullptr) {  // set by the component's scan
      return false;
    }
  }
  return true;
}

// Decodes all rows into `pixels` (width × 4 bytes a row) and reads up to the end marker.
bool ReadRows(JpegState* state, std::uint8_t* pixels, std::size_t rowBytes) {
  j_decompress_ptr info = &state->info;
  if (setjmp(state->jump) != 0) {
    return false;
  }
  while (info->output_scanline < info->output_height) {
    JSAMPROW row = pixels + static_cast<std::size_t>(info->output_scanline) * rowBytes;
    if (jpeg_read_scanlines(info, &row, 1) != 1) {
      return false;
    }
  }
  state->allScansRead = AllScansRead(info);
  jpeg_finish_decompress(info);
  return true;
}

// CMYK to RGBA in place; both are four bytes a pixel.
void CmykToRgba(std::uint8_t* pixels, std::size_t count, bool inverted) {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* p = pixels + i * 4;
    unsigned c = p[0];
    unsigned m = p[1];
    unsigned y = p[2];
    unsigned k = p[3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    // Now each value is 255 minus the ink: the light that passes the ink and the black.
    p[0] = static_cast<std::uint8_t>((c * k + 127) / 255);
    p[1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    p[2] = static_cast<std::uint8_t>((y * k + 127) / 255);
    p[3] = 255;
  }
}

}  // namespace

std::optional<Picture> DecodeJpeg(const Bytes& bytes, DecodeHint hint) {
  JpegHandle handle = MakeJpegHandle();
  JpegLayout layout{};
  if (!ReadHeader(handle.get(), &bytes, hint, &layout) || !StartDecompress(handle.get())) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> rgba(RgbaSize(layout.width, layout.height));
  const std::size_t rowBytes = static_cast<std::size_t>(layout.width) * 4;
  if (!ReadRows(handle.get(), rgba.data(), rowBytes)) {
    return std::nullopt;
  }
  // Without its end marker a picture counts only when every scan it needs was read whole.
  if (handle->dataEnded && !handle->allScansRead) {
    return std::nullopt;
  }
  if (layout.cmyk) {
    CmykToRgba(rgba.data(), rgba.size() / 4, layout.invertedCmyk);
  }
  const bool swaps = OrientationSwapsSides(layout.orientation);
  rgba = OrientRgba(std::move(rgba), layout.width, layout.height, layout.orientation);
  Picture picture = StillPicture(PictureFormat::kJpeg, swaps ? layout.height : layout.width,
                                 swaps ? layout.width : layout.height, std::move(rgba));
  picture.sourceWidth = swaps ? layout.sourceHeight : layout.sourceWidth;
  picture.sourceHeight = swaps ? layout.sourceWidth : layout.sourceHeight;
  return picture;
}

}  // namespace tessaly::picture_detail
