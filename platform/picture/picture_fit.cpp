// Fitting a picture into a box, area-averaging downscale and blending over a background colour.
#include <algorithm>
#include <vector>

#include "platform/picture/picture.h"

namespace tessaly {
namespace {

// How one source pixel (along one axis) splits between the one or two target pixels it overlaps.
// Measured in units where a source pixel is `to` long and a target pixel `from` long, so both axes
// span from × to units and every overlap is a whole number.
struct Share {
  int first;             // index of the first target pixel overlapped
  std::uint32_t weight;  // overlap with it
  std::uint32_t rest;    // overlap with the next one (0: none)
};

std::vector<Share> Shares(int from, int to) {
  std::vector<Share> shares(static_cast<std::size_t>(from));
  for (int i = 0; i < from; ++i) {
    const std::int64_t start = std::int64_t{i} * to;
    const std::int64_t end = start + to;
    const std::int64_t first = start / from;
    const std::int64_t boundary = (first + 1) * from;
    const std::int64_t weight = std::min(end, boundary) - start;
    shares[static_cast<std::size_t>(i)] = {static_cast<int>(first), static_cast<std::uint32_t>(weight),
                                           static_cast<std::uint32_t>(to - weight)};
  }
  return shares;
}

// Which source pixels one target pixel (along one axis) covers, in the units of Share: `head` partly
// (by headWeight), those between head and tail wholly (by `to` each), and `tail` partly (by
// tailWeight; 0 when the target ends on a source pixel's edge, and `tail` may then be one past the
// last). Only for shrinking (to <= from), where a target pixel is at least as long as a source pixel.
struct Span {
  int head;
  int tail;
  std::uint32_t headWeight;
  std::uint32_t tailWeight;
};

std::vector<Span> Spans(int from, int to) {
  std::vector<Span> spans(static_cast<std::size_t>(to));
  for (int t = 0; t < to; ++t) {
    const std::int64_t start = std::int64_t{t} * from;
    const std::int64_t end = start + from;
    const std::int64_t head = start / to;
    const std::int64_t tail = end / to;
    spans[static_cast<std::size_t>(t)] = {static_cast<int>(head), static_cast<int>(tail),
                                          static_cast<std::uint32_t>((head + 1) * to - start),
                                          static_cast<std::uint32_t>(end - tail * to)};
  }
  return spans;
}

// numerator / divisor rounded down, in place of a 64-bit integer division, which took most of a
// downscale's time. For a quotient of at most 255, a numerator below 2^53 and a divisor below 2^40 (the
// sums of any picture within kMaxPictureSide are far below): both convert to double exactly and the
// division is correctly rounded, so an integer quotient comes out exact, and any other lies at least
// 1 / divisor (over 2^-40) below the next integer, more than the rounding error (under 256 × 2^-53 =
// 2^-45) can bridge, so truncating gives the integer division's result.
std::uint8_t SmallQuotient(std::uint64_t numerator, std::uint64_t divisor) {
  // Through signed values, which convert to double in one instruction.
  return static_cast<std::uint8_t>(static_cast<double>(static_cast<std::int64_t>(numerator)) /
                                   static_cast<double>(static_cast<std::int64_t>(divisor)));
}

// Grows one axis of RGBA pixels by linear interpolation between pixel centres, on alpha-weighted
// colours. The axis has `from` pixels `step` values apart; `lines` lines of it lie `lineStep` apart.
std::vector<std::uint8_t> EnlargeAxis(const std::uint8_t* rgba, int from, int to, int lines, std::size_t step,
                                      std::size_t lineStep, std::size_t outStep, std::size_t outLineStep,
                                      std::size_t outSize) {
  std::vector<std::uint8_t> out(outSize);
  for (int i = 0; i < to; ++i) {
    // Centre of target pixel i in source coordinates, in 1/65536 units, clamped to the outer centres.
    const std::int64_t scaled = ((2 * std::int64_t{i} + 1) * from * 65536) / (2 * std::int64_t{to}) - 32768;
    const std::int64_t clamped = std::clamp<std::int64_t>(scaled, 0, std::int64_t{from - 1} * 65536);
    const int left = static_cast<int>(clamped >> 16);
    const int right = std::min(left + 1, from - 1);
    const std::uint64_t w1 = static_cast<std::uint64_t>(clamped & 0xFFFF);
    const std::uint64_t w0 = 65536 - w1;
    for (int line = 0; line < lines; ++line) {
      const std::uint8_t* a =
          rgba + static_cast<std::size_t>(line) * lineStep + static_cast<std::size_t>(left) * step;
      const std::uint8_t* b =
          rgba + static_cast<std::size_t>(line) * lineStep + static_cast<std::size_t>(right) * step;
      std::uint8_t* target =
          out.data() + static_cast<std::size_t>(line) * outLineStep + static_cast<std::size_t>(i) * outStep;
      const std::uint64_t alphaSum = a[3] * w0 + b[3] * w1;
      if (alphaSum == 0) {
        std::fill(target, target + 4, std::uint8_t{0});
        continue;
      }
      for (int c = 0; c < 3; ++c) {
        const std::uint64_t sum = std::uint64_t{a[c]} * a[3] * w0 + std::uint64_t{b[c]} * b[3] * w1;
        target[c] = static_cast<std::uint8_t>(std::min<std::uint64_t>(255, (sum + alphaSum / 2) / alphaSum));
      }
      target[3] = static_cast<std::uint8_t>((alphaSum + 32768) >> 16);
    }
  }
  return out;
}

// RGBA pixels of width × height copied into a new buffer.
std::vector<std::uint8_t> CopyRgba(const std::uint8_t* rgba, int width, int height) {
  return {rgba, rgba + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4};
}

}  // namespace

FitResult PlaceInBox(DisplayMode mode, int width, int height, int boxWidth, int boxHeight) {
  if (width <= 0 || height <= 0 || boxWidth <= 0 || boxHeight <= 0) {
    return {};
  }
  switch (mode) {
    case DisplayMode::kTopLeft:
      return {0, 0, std::min(width, boxWidth), std::min(height, boxHeight)};
    case DisplayMode::kStretch:
      return {0, 0, boxWidth, boxHeight};
    case DisplayMode::kFit:
      break;
  }
  return FitInBox(width, height, boxWidth, boxHeight);
}

FitResult FitInBox(int width, int height, int boxWidth, int boxHeight) {
  if (width <= 0 || height <= 0 || boxWidth <= 0 || boxHeight <= 0) {
    return {};
  }
  std::int64_t drawnWidth = width;
  std::int64_t drawnHeight = height;
  if (width > boxWidth || height > boxHeight) {
    const std::int64_t w = width;
    const std::int64_t h = height;
    if (w * boxHeight >= h * boxWidth) {  // the width is the tighter side
      drawnWidth = boxWidth;
      drawnHeight = std::max<std::int64_t>(1, (2 * h * boxWidth + w) / (2 * w));
    } else {
      drawnHeight = boxHeight;
      drawnWidth = std::max<std::int64_t>(1, (2 * w * boxHeight + h) / (2 * h));
    }
  }
  FitResult fit;
  fit.width = static_cast<int>(drawnWidth);
  fit.height = static_cast<int>(drawnHeight);
  fit.x = (boxWidth - fit.width) / 2;
  fit.y = (boxHeight - fit.height) / 2;
  return fit;
}

std::vector<std::uint8_t> DownscaleRgba(const std::uint8_t* rgba, int width, int height, int toWidth,
                                        int toHeight) {
  if (rgba == nullptr || toWidth < 1 || toHeight < 1 || toWidth > width || toHeight > height) {
    return {};
  }
  const std::vector<Span> columns = Spans(width, toWidth);
  const std::vector<Share> rows = Shares(height, toHeight);
  const std::size_t outRowValues = static_cast<std::size_t>(toWidth) * 4;
  // Colour sums are weighted by alpha (premultiplied), so transparent pixels lend no colour. Along a
  // row they are taken from running totals, so each source pixel is added once, into registers; a
  // target pixel's sum is then the difference of two totals plus its partly covered edge pixels.
  // Every such sum stays below 255 × 255 × width, which 32 bits hold for rows of up to
  // kMaxPictureSide pixels, and so does every value on the way. The totals run one pixel past the
  // end, for a last target pixel that ends on the row's edge.
  std::vector<std::uint32_t> totals(static_cast<std::size_t>(width + 2) * 4);
  std::vector<std::uint32_t> rowSums(outRowValues);
  std::vector<std::uint64_t> current(outRowValues);
  std::vector<std::uint64_t> next(outRowValues);
  std::vector<std::uint8_t> out(outRowValues * static_cast<std::size_t>(toHeight));
  const std::uint64_t area = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  const auto whole = static_cast<std::uint32_t>(toWidth);

  auto finish = [&](int row) {
    std::uint8_t* target = out.data() + static_cast<std::size_t>(row) * outRowValues;
    for (std::size_t x = 0; x < outRowValues; x += 4) {
      const std::uint64_t alphaSum = current[x + 3];
      if (alphaSum == 0) {
        std::fill(target + x, target + x + 4, std::uint8_t{0});
        continue;
      }
      for (std::size_t c = 0; c < 3; ++c) {
        target[x + c] = SmallQuotient(current[x + c] + alphaSum / 2, alphaSum);
      }
      target[x + 3] = SmallQuotient(alphaSum + area / 2, area);
    }
  };

  int currentRow = 0;
  for (int y = 0; y < height; ++y) {
    const std::uint8_t* in = rgba + static_cast<std::size_t>(y) * width * 4;
    std::uint32_t r = 0;
    std::uint32_t g = 0;
    std::uint32_t b = 0;
    std::uint32_t a = 0;
    std::uint32_t* total = totals.data() + 4;
    for (int x = 0; x < width; ++x, total += 4) {
      const std::uint8_t* p = in + static_cast<std::size_t>(x) * 4;
      const std::uint32_t alpha = p[3];
      r += p[0] * alpha;
      g += p[1] * alpha;
      b += p[2] * alpha;
      a += alpha;
      total[0] = r;
      total[1] = g;
      total[2] = b;
      total[3] = a;
    }
    std::copy(total - 4, total, total);
    for (std::size_t t = 0; t < static_cast<std::size_t>(toWidth); ++t) {
      const Span& span = columns[t];
      const std::uint32_t* head = totals.data() + static_cast<std::size_t>(span.head) * 4;
      const std::uint32_t* tail = totals.data() + static_cast<std::size_t>(span.tail) * 4;
      for (std::size_t c = 0; c < 4; ++c) {
        rowSums[t * 4 + c] = (head[4 + c] - head[c]) * span.headWeight + (tail[c] - head[4 + c]) * whole +
                             (tail[4 + c] - tail[c]) * span.tailWeight;
      }
    }
    const Share& share = rows[static_cast<std::size_t>(y)];
    if (share.first != currentRow) {
      finish(currentRow);
      current.swap(next);
      std::fill(next.begin(), next.end(), 0U);
      currentRow = share.first;
    }
    for (std::size_t i = 0; i < outRowValues; ++i) {
      current[i] += std::uint64_t{rowSums[i]} * share.weight;
    }
    if (share.rest != 0) {
      for (std::size_t i = 0; i < outRowValues; ++i) {
        next[i] += std::uint64_t{rowSums[i]} * share.rest;
      }
    }
  }
  finish(currentRow);
  return out;
}

std::vector<std::uint8_t> ResizeRgba(const std::uint8_t* rgba, int width, int height, int toWidth,
                                     int toHeight) {
  if (rgba == nullptr || width < 1 || height < 1 || toWidth < 1 || toHeight < 1) {
    return {};
  }
  if (toWidth <= width && toHeight <= height) {
    return toWidth == width && toHeight == height ? CopyRgba(rgba, width, height)
                                                  : DownscaleRgba(rgba, width, height, toWidth, toHeight);
  }
  // One side at a time: first the rows to the new width, then the columns to the new height.
  std::vector<std::uint8_t> wide;
  if (toWidth < width) {
    wide = DownscaleRgba(rgba, width, height, toWidth, height);
  } else if (toWidth > width) {
    const std::size_t outRow = static_cast<std::size_t>(toWidth) * 4;
    wide = EnlargeAxis(rgba, width, toWidth, height, 4, static_cast<std::size_t>(width) * 4, 4, outRow,
                       outRow * static_cast<std::size_t>(height));
  } else {
    wide = CopyRgba(rgba, width, height);
  }
  if (toHeight < height) {
    return DownscaleRgba(wide.data(), toWidth, height, toWidth, toHeight);
  }
  if (toHeight == height) {
    return wide;
  }
  const std::size_t row = static_cast<std::size_t>(toWidth) * 4;
  return EnlargeAxis(wide.data(), height, toHeight, toWidth, row, 4, row, 4,
                     row * static_cast<std::size_t>(toHeight));
}

std::vector<std::uint8_t> BlendOver(const std::uint8_t* rgba, std::size_t pixelCount, Rgb background) {
  std::vector<std::uint8_t> rgb(pixelCount * 3);
  const std::uint32_t back[3] = {background.r, background.g, background.b};
  for (std::size_t i = 0; i < pixelCount; ++i) {
    const std::uint8_t* p = rgba + i * 4;
    const std::uint32_t a = p[3];
    for (int c = 0; c < 3; ++c) {
      rgb[i * 3 + c] = static_cast<std::uint8_t>((p[c] * a + back[c] * (255 - a) + 127) / 255);
    }
  }
  return rgb;
}

BoxImage RenderInBox(const Picture& picture, std::size_t frame, int boxWidth, int boxHeight, Rgb background) {
  if (frame >= picture.frames.size()) {
    return {};
  }
  BoxImage image;
  image.place = FitInBox(picture.sourceWidth, picture.sourceHeight, boxWidth, boxHeight);
  if (image.place.width == 0) {
    return {};
  }
  // Never larger than the pixels at hand (a reduced-scale decode is at least the fitted size anyway).
  const int width = std::min(image.place.width, picture.width);
  const int height = std::min(image.place.height, picture.height);
  image.place.x += (image.place.width - width) / 2;
  image.place.y += (image.place.height - height) / 2;
  image.place.width = width;
  image.place.height = height;
  const std::vector<std::uint8_t>& pixels = picture.frames[frame].rgba;
  if (width == picture.width && height == picture.height) {
    image.rgb = BlendOver(pixels.data(), pixels.size() / 4, background);
  } else {
    const std::vector<std::uint8_t> smaller =
        DownscaleRgba(pixels.data(), picture.width, picture.height, width, height);
    image.rgb = BlendOver(smaller.data(), smaller.size() / 4, background);
  }
  return image;
}

BoxImage RenderInBox(const Picture& picture, std::size_t frame, int boxWidth, int boxHeight, Rgb background,
                     DisplayMode mode) {
  if (mode == DisplayMode::kFit) {
    return RenderInBox(picture, frame, boxWidth, boxHeight, background);
  }
  if (frame >= picture.frames.size()) {
    return {};
  }
  const std::vector<std::uint8_t>& pixels = picture.frames[frame].rgba;
  BoxImage image;
  image.place = PlaceInBox(mode, picture.width, picture.height, boxWidth, boxHeight);
  if (image.place.width == 0) {
    return {};
  }
  if (mode == DisplayMode::kStretch) {
    const std::vector<std::uint8_t> resized =
        ResizeRgba(pixels.data(), picture.width, picture.height, image.place.width, image.place.height);
    image.rgb = BlendOver(resized.data(), resized.size() / 4, background);
    return image;
  }
  // Top-left: only the part inside the box.
  if (image.place.width == picture.width && image.place.height == picture.height) {
    image.rgb = BlendOver(pixels.data(), pixels.size() / 4, background);
    return image;
  }
  const std::size_t rowValues = static_cast<std::size_t>(image.place.width) * 4;
  std::vector<std::uint8_t> part(rowValues * static_cast<std::size_t>(image.place.height));
  for (int y = 0; y < image.place.height; ++y) {
    const std::uint8_t* row = pixels.data() + static_cast<std::size_t>(y) * picture.width * 4;
    std::copy(row, row + rowValues, part.begin() + static_cast<std::ptrdiff_t>(y * rowValues));
  }
  image.rgb = BlendOver(part.data(), part.size() / 4, background);
  return image;
}

}  // namespace tessaly
