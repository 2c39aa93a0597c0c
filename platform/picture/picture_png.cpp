// PNG through libpng. libpng reports errors by longjmp: every call into it happens inside one of the
// two plain functions below that set the jump point, and those hold no object with a destructor.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/picture/picture_decoders.h"

namespace tessaly::picture_detail {
namespace {

// Ancillary chunks are all skipped unread (below); this only bounds what libpng might still buffer.
constexpr png_alloc_size_t kMaxChunkBytes = 1 << 20;
constexpr png_uint_32 kMaxCachedChunks = 128;

struct PngSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t position;
};

void ReadFromSource(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
  if (length > source->size - source->position) {
    png_error(png, "truncated");
  }
  std::memcpy(out, source->data + source->position, length);
  source->position += length;
}

[[noreturn]] void RaiseError(png_structp png, png_const_charp /*message*/) { png_longjmp(png, 1); }

void IgnoreWarning(png_structp /*png*/, png_const_charp /*message*/) {}

// Owns a libpng read structure and its info structure.
class PngReadHandle {
 public:
  PngReadHandle() {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, RaiseError, IgnoreWarning);
    if (png_ != nullptr) {
      info_ = png_create_info_struct(png_);
    }
  }
  PngReadHandle(const PngReadHandle&) = delete;
  PngReadHandle& operator=(const PngReadHandle&) = delete;
  PngReadHandle(PngReadHandle&& other) noexcept : png_(other.png_), info_(other.info_) {
    other.png_ = nullptr;
    other.info_ = nullptr;
  }
  PngReadHandle& operator=(PngReadHandle&&) = delete;
  ~PngReadHandle() {
    if (png_ != nullptr) {
      png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr);
    }
  }

  bool Valid() const { return png_ != nullptr && info_ != nullptr; }
  png_structp Png() const { return png_; }
  png_infop Info() const { return info_; }

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

struct PngLayout {
  png_uint_32 width;
  png_uint_32 height;
  bool rowsAreRgba;
};

// Reads the header and sets the transforms that turn every colour type and depth into 8-bit RGBA.
// Returns false on a libpng error or a picture over the size limits.
bool ReadHeader(png_structp png, png_infop info, PngSource* source, PngLayout* layout) {
  if (setjmp(png_jmpbuf(png)) != 0) {
    return false;
  }
  png_set_read_fn(png, source, ReadFromSource);
  png_set_user_limits(png, kMaxPictureSide, kMaxPictureSide);
  png_set_chunk_malloc_max(png, kMaxChunkBytes);
  png_set_chunk_cache_max(png, kMaxCachedChunks);
  // Text, colour profiles and the like are never used: skip them without inflating them.
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);

  png_read_info(png, info);
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bitDepth = 0;
  int colorType = 0;
  png_get_IHDR(png, info, &width, &height, &bitDepth, &colorType, nullptr, nullptr, nullptr);
  if (!SizeAllowed(width, height)) {
    return false;
  }
  if (colorType == PNG_COLOR_TYPE_PALETTE) {
    png_set_palette_to_rgb(png);
  }
  if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) {
    png_set_expand_gray_1_2_4_to_8(png);
  }
  if (png_get_valid(png, info, PNG_INFO_tRNS) != 0) {
    png_set_tRNS_to_alpha(png);
  }
  if (bitDepth == 16) {
    png_set_scale_16(png);
  }
  if ((colorType & PNG_COLOR_MASK_COLOR) == 0) {
    png_set_gray_to_rgb(png);
  }
  png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);

  layout->width = width;
  layout->height = height;
  layout->rowsAreRgba = png_get_rowbytes(png, info) == static_cast<png_size_t>(width) * 4;
  return true;
}

// Decodes every row into `rows` and reads up to the end chunk, so a cut-off file is an error.
bool ReadRows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png)) != 0) {
    return false;
  }
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  return true;
}

}  // namespace

std::optional<Picture> DecodePng(const Bytes& bytes) {
  PngReadHandle handle;
  if (!handle.Valid()) {
    return std::nullopt;
  }
  PngSource source{bytes.data(), bytes.size(), 0};
  PngLayout layout{};
  if (!ReadHeader(handle.Png(), handle.Info(), &source, &layout) || !layout.rowsAreRgba) {
    return std::nullopt;
  }
  const int width = static_cast<int>(layout.width);
  const int height = static_cast<int>(layout.height);
  std::vector<std::uint8_t> rgba(RgbaSize(width, height));
  std::vector<png_bytep> rows(layout.height);
  for (std::size_t y = 0; y < rows.size(); ++y) {
    rows[y] = rgba.data() + y * static_cast<std::size_t>(width) * 4;
  }
  if (!ReadRows(handle.Png(), rows.data())) {
    return std::nullopt;
  }
  return StillPicture(PictureFormat::kPng, width, height, std::move(rgba));
}

}  // namespace tessaly::picture_detail
