// GIF 87a and 89a through giflib's record-level interface (not DGifSlurp, which allocates whatever
// the file declares). A first pass walks the records without decoding pixels to learn the canvas and
// the frame count, so the size limits are checked before any pixel is allocated; the second pass
// decodes and composites the frames onto the canvas one at a time, as they are asked for, so that a
// long animation can be shown from its first frame on. For a box, each composited canvas is scaled
// down to the size the box shows at once, so no full-size frame is kept.
#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/picture/picture_decoders.h"

namespace tessaly::picture_detail {
namespace {

constexpr int kGraphicsControl = GRAPHICS_EXT_FUNC_CODE;
constexpr int kApplication = APPLICATION_EXT_FUNC_CODE;
constexpr int kDisposeBackground = 2;
constexpr int kDisposePrevious = 3;
constexpr int kNoTransparency = -1;

struct GifSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t position;
};

int ReadFromSource(GifFileType* gif, GifByteType* out, int length) {
  auto* source = static_cast<GifSource*>(gif->UserData);
  const std::size_t wanted = length > 0 ? static_cast<std::size_t>(length) : 0;
  const std::size_t count = std::min(wanted, source->size - source->position);
  std::memcpy(out, source->data + source->position, count);
  source->position += count;
  return static_cast<int>(count);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int error = 0;
    DGifCloseFile(gif, &error);
  }
};
// Owns a giflib decoder.
using GifHandle = std::unique_ptr<GifFileType, GifCloser>;

GifHandle OpenGif(GifSource* source) {
  int error = 0;
  return GifHandle(DGifOpen(source, ReadFromSource, &error));
}

// Reads the rest of an extension's sub-blocks; `block` is the one already read.
bool SkipExtensionBlocks(GifFileType* gif, GifByteType* block) {
  while (block != nullptr) {
    if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) {
      return false;
    }
  }
  return true;
}

struct GifShape {
  int canvasWidth = 0;
  int canvasHeight = 0;
  // Size of the frames kept: the canvas, or the canvas fitted into the hinted box.
  int storedWidth = 0;
  int storedHeight = 0;
  int frames = 0;
};

// First pass: every record is read (pixel data as raw blocks, not decoded) and the limits checked.
// A file that ends cleanly after a complete frame, without its trailer byte, is accepted.
//
// The frames kept together stay within kMaxPicturePixels. Without a box they are the canvases
// themselves, so the work of compositing them (canvas × frames, and the frames' own areas together)
// is bounded by that same limit; for a box it is bounded by kMaxGifCompositingPixels instead.
bool ScanShape(const Bytes& bytes, DecodeHint hint, GifShape* shape) {
  const bool forBox = hint.boxWidth > 0 && hint.boxHeight > 0;
  const std::int64_t workLimit = forBox ? kMaxGifCompositingPixels : kMaxPicturePixels;
  GifSource source{bytes.data(), bytes.size(), 0};
  GifHandle gif = OpenGif(&source);
  if (!gif) {
    return false;
  }
  std::int64_t screenWidth = gif->SWidth;
  std::int64_t screenHeight = gif->SHeight;
  const bool screenGiven = screenWidth > 0 && screenHeight > 0;
  std::int64_t canvasPixels = screenGiven ? screenWidth * screenHeight : 0;
  std::int64_t framePixels = 0;
  int frames = 0;
  for (;;) {
    GifRecordType record = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) {
      if (frames > 0 && source.position == source.size) {
        break;
      }
      return false;
    }
    if (record == TERMINATE_RECORD_TYPE) {
      break;
    }
    if (record == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(gif.get(), &code, &block) == GIF_ERROR || !SkipExtensionBlocks(gif.get(), block)) {
        return false;
      }
      continue;
    }
    if (record != IMAGE_DESC_RECORD_TYPE || DGifGetImageHeader(gif.get()) == GIF_ERROR) {
      return false;
    }
    const GifImageDesc& desc = gif->Image;
    if (!SizeAllowed(desc.Width, desc.Height) || ++frames > kMaxPictureFrames) {
      return false;
    }
    if (!screenGiven) {
      // No logical screen: the canvas is whatever the frames cover.
      screenWidth = std::max<std::int64_t>(screenWidth, std::int64_t{desc.Left} + desc.Width);
      screenHeight = std::max<std::int64_t>(screenHeight, std::int64_t{desc.Top} + desc.Height);
      if (!SizeAllowed(screenWidth, screenHeight)) {
        return false;
      }
      canvasPixels = screenWidth * screenHeight;
    }
    framePixels += std::int64_t{desc.Width} * desc.Height;
    if (canvasPixels * frames > workLimit || framePixels > workLimit) {
      return false;
    }
    int codeSize = 0;
    GifByteType* block = nullptr;
    if (DGifGetCode(gif.get(), &codeSize, &block) == GIF_ERROR) {
      return false;
    }
    while (block != nullptr) {
      if (DGifGetCodeNext(gif.get(), &block) == GIF_ERROR) {
        return false;
      }
    }
  }
  if (frames == 0 || !SizeAllowed(screenWidth, screenHeight)) {
    return false;
  }
  shape->canvasWidth = static_cast<int>(screenWidth);
  shape->canvasHeight = static_cast<int>(screenHeight);
  shape->storedWidth = shape->canvasWidth;
  shape->storedHeight = shape->canvasHeight;
  if (forBox) {
    const FitResult fit = FitInBox(shape->canvasWidth, shape->canvasHeight, hint.boxWidth, hint.boxHeight);
    shape->storedWidth = fit.width;
    shape->storedHeight = fit.height;
  }
  shape->frames = frames;
  return std::int64_t{shape->storedWidth} * shape->storedHeight * frames <= kMaxPicturePixels;
}

// The graphic control extension in force for the next frame.
struct FrameControl {
  int disposal = 0;
  int delayMs = 0;
  int transparentIndex = kNoTransparency;
};

FrameControl ReadFrameControl(const GifByteType* block) {
  FrameControl control;
  if (block[0] >= 4) {
    control.disposal = (block[1] >> 2) & 0x07;
    control.delayMs = (block[2] | (block[3] << 8)) * 10;
    if ((block[1] & 0x01) != 0) {
      control.transparentIndex = block[4];
    }
  }
  return control;
}

bool IsLoopExtension(const GifByteType* block) {
  return block[0] == 11 &&
         (std::memcmp(block + 1, "NETSCAPE2.0", 11) == 0 || std::memcmp(block + 1, "ANIMEXTS1.0", 11) == 0);
}

class Compositor {
 public:
  explicit Compositor(const GifShape& shape)
      : width_(shape.canvasWidth),
        height_(shape.canvasHeight),
        storedWidth_(shape.storedWidth),
        storedHeight_(shape.storedHeight),
        canvas_(RgbaSize(width_, height_)) {}

  // Decodes the frame whose descriptor was just read, draws it over the canvas and gives the canvas as
  // the frame shows it; nothing when the frame's data is corrupt.
  std::optional<PictureFrame> DrawFrame(GifFileType* gif, const FrameControl& control) {
    const GifImageDesc& desc = gif->Image;
    const ColorMapObject* colors = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    const int colorCount = colors != nullptr ? colors->ColorCount : 0;
    if (control.disposal == kDisposePrevious) {
      saved_ = canvas_;
    }
    line_.resize(static_cast<std::size_t>(desc.Width));
    // Interlaced frames deliver rows in four passes.
    constexpr int kPassStart[] = {0, 4, 2, 1};
    constexpr int kPassStep[] = {8, 8, 4, 2};
    const int passes = desc.Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      const int start = desc.Interlace ? kPassStart[pass] : 0;
      const int step = desc.Interlace ? kPassStep[pass] : 1;
      for (int row = start; row < desc.Height; row += step) {
        if (DGifGetLine(gif, line_.data(), desc.Width) == GIF_ERROR) {
          return std::nullopt;
        }
        const std::int64_t y = std::int64_t{desc.Top} + row;
        if (y >= height_) {
          continue;
        }
        std::uint8_t* out = canvas_.data() + static_cast<std::size_t>(y) * width_ * 4;
        const int visible =
            static_cast<int>(std::clamp<std::int64_t>(width_ - std::int64_t{desc.Left}, 0, desc.Width));
        for (int x = 0; x < visible; ++x) {
          const int index = line_[static_cast<std::size_t>(x)];
          // Indices past the colour table draw nothing, like the transparent one.
          if (index == control.transparentIndex || index >= colorCount) {
            continue;
          }
          const GifColorType& color = colors->Colors[index];
          std::uint8_t* pixel = out + static_cast<std::size_t>(desc.Left + x) * 4;
          pixel[0] = color.Red;
          pixel[1] = color.Green;
          pixel[2] = color.Blue;
          pixel[3] = 255;
        }
      }
    }
    PictureFrame frame{StoredCanvas(), control.delayMs};
    Dispose(desc, control.disposal);
    return frame;
  }

  int StoredWidth() const { return storedWidth_; }
  int StoredHeight() const { return storedHeight_; }

 private:
  // The canvas as it is kept: as it is, or scaled down to the stored size.
  std::vector<std::uint8_t> StoredCanvas() const {
    if (storedWidth_ == width_ && storedHeight_ == height_) {
      return canvas_;
    }
    return DownscaleRgba(canvas_.data(), width_, height_, storedWidth_, storedHeight_);
  }

  void Dispose(const GifImageDesc& desc, int disposal) {
    if (disposal == kDisposePrevious) {
      canvas_.swap(saved_);
    } else if (disposal == kDisposeBackground) {
      // Cleared to transparent, so the box's own background shows, as browsers do.
      const int right =
          static_cast<int>(std::min<std::int64_t>(width_, std::int64_t{desc.Left} + desc.Width));
      const int bottom =
          static_cast<int>(std::min<std::int64_t>(height_, std::int64_t{desc.Top} + desc.Height));
      for (int y = desc.Top; y < bottom; ++y) {
        if (desc.Left < right) {
          std::uint8_t* out = canvas_.data() + (static_cast<std::size_t>(y) * width_ + desc.Left) * 4;
          std::fill(out, out + static_cast<std::size_t>(right - desc.Left) * 4, std::uint8_t{0});
        }
      }
    }
  }

  int width_;
  int height_;
  int storedWidth_;
  int storedHeight_;
  std::vector<std::uint8_t> canvas_;  // starts transparent
  std::vector<std::uint8_t> saved_;
  std::vector<GifPixelType> line_;
};

// The frames of a GIF in file order, each decoded and composited when it is asked for. It keeps its
// own copy of the file, so it may outlive the bytes it was opened from.
class GifFrames final : public FrameStream {
 public:
  // Nothing for a file beyond the limits or whose records do not hold together.
  static std::unique_ptr<GifFrames> Open(const Bytes& bytes, DecodeHint hint) {
    GifShape shape;
    if (!ScanShape(bytes, hint, &shape)) {
      return nullptr;
    }
    auto frames = std::unique_ptr<GifFrames>(new GifFrames(bytes, shape));
    frames->gif_ = OpenGif(&frames->source_);
    return frames->gif_ ? std::move(frames) : nullptr;
  }

  std::optional<PictureFrame> NextFrame() override {
    while (gif_ && read_ < shape_.frames) {
      GifRecordType record = UNDEFINED_RECORD_TYPE;
      if (DGifGetRecordType(gif_.get(), &record) == GIF_ERROR) {
        break;
      }
      if (record == EXTENSION_RECORD_TYPE) {
        if (!ReadExtension()) {
          break;
        }
        continue;
      }
      std::optional<PictureFrame> frame;
      if (record == IMAGE_DESC_RECORD_TYPE && DGifGetImageHeader(gif_.get()) != GIF_ERROR) {
        frame = compositor_.DrawFrame(gif_.get(), control_);
      }
      if (!frame) {
        break;
      }
      control_ = FrameControl{};
      ++read_;
      return frame;
    }
    gif_.reset();  // at the end, or at data that cannot be read: nothing more comes
    return std::nullopt;
  }

  std::size_t FrameCount() const override { return static_cast<std::size_t>(shape_.frames); }

  int LoopCount() const override { return loopCount_; }

  const GifShape& Shape() const { return shape_; }
  int StoredWidth() const { return compositor_.StoredWidth(); }
  int StoredHeight() const { return compositor_.StoredHeight(); }

 private:
  GifFrames(const Bytes& bytes, const GifShape& shape)
      : bytes_(bytes), source_{bytes_.data(), bytes_.size(), 0}, shape_(shape), compositor_(shape) {}

  // Takes in an extension: a frame's control block, or the loop count.
  bool ReadExtension() {
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif_.get(), &code, &block) == GIF_ERROR) {
      return false;
    }
    if (block != nullptr && code == kGraphicsControl) {
      control_ = ReadFrameControl(block);
    } else if (block != nullptr && code == kApplication && IsLoopExtension(block)) {
      if (DGifGetExtensionNext(gif_.get(), &block) == GIF_ERROR) {
        return false;
      }
      if (block != nullptr && block[0] >= 3 && block[1] == 1) {
        // The extension counts repeats after the first play; 0 repeats for ever.
        const int repeats = block[2] | (block[3] << 8);
        loopCount_ = repeats == 0 ? 0 : repeats + 1;
      }
    }
    return SkipExtensionBlocks(gif_.get(), block);
  }

  Bytes bytes_;
  GifSource source_;
  GifShape shape_;
  Compositor compositor_;
  GifHandle gif_;
  FrameControl control_;
  int loopCount_ = 1;
  int read_ = 0;
};

}  // namespace

std::optional<OpenedPicture> OpenGifPicture(const Bytes& bytes, DecodeHint hint) {
  std::unique_ptr<GifFrames> frames = GifFrames::Open(bytes, hint);
  if (!frames) {
    return std::nullopt;
  }
  std::optional<PictureFrame> first = frames->NextFrame();
  if (!first) {
    return std::nullopt;
  }
  OpenedPicture opened;
  Picture& picture = opened.picture;
  picture.format = PictureFormat::kGif;
  picture.width = frames->StoredWidth();
  picture.height = frames->StoredHeight();
  picture.sourceWidth = frames->Shape().canvasWidth;
  picture.sourceHeight = frames->Shape().canvasHeight;
  picture.frames.push_back(std::move(*first));
  picture.loopCount = frames->FrameCount() > 1 ? frames->LoopCount() : 1;
  opened.frameCount = frames->FrameCount();
  if (frames->FrameCount() > 1) {
    opened.rest = std::move(frames);
  }
  return opened;
}

}  // namespace tessaly::picture_detail
