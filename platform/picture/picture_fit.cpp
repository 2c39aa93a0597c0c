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

}  // namespace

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
  const std::vector<Share> columns = Shares(width, toWidth);
  const std::vector<Share> rows = Shares(height, toHeight);
  const std::size_t outRowValues = static_cast<std::size_t>(toWidth) * 4;
  // Colour sums are weighted by alpha (premultiplied), so transparent pixels lend no colour.
  std::vector<std::uint32_t> rowSums(outRowValues);
  std::vector<std::uint64_t> current(outRowValues);
  std::vector<std::uint64_t> next(outRowValues);
  std::vector<std::uint8_t> out(outRowValues * static_cast<std::size_t>(toHeight));
  const std::uint64_t area = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);

  auto finish = [&](int row) {
    std::uint8_t* target = out.data() + static_cast<std::size_t>(row) * outRowValues;
    for (std::size_t x = 0; x < outRowValues; x += 4) {
      const std::uint64_t alphaSum = current[x + 3];
      if (alphaSum == 0) {
        std::fill(target + x, target + x + 4, std::uint8_t{0});
        continue;
      }
      for (std::size_t c = 0; c < 3; ++c) {
        target[x + c] = static_cast<std::uint8_t>((current[x + c] + alphaSum / 2) / alphaSum);
      }
      target[x + 3] = static_cast<std::uint8_t>((alphaSum + area / 2) / area);
    }
  };

  int currentRow = 0;
  for (int y = 0; y < height; ++y) {
    std::fill(rowSums.begin(), rowSums.end(), 0U);
    const std::uint8_t* in = rgba + static_cast<std::size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x) {
      const std::uint8_t* p = in + static_cast<std::size_t>(x) * 4;
      const std::uint32_t a = p[3];
      const std::uint32_t values[4] = {p[0] * a, p[1] * a, p[2] * a, a};
      const Share& share = columns[static_cast<std::size_t>(x)];
      std::uint32_t* sum = rowSums.data() + static_cast<std::size_t>(share.first) * 4;
      for (int c = 0; c < 4; ++c) {
        sum[c] += values[c] * share.weight;
      }
      if (share.rest != 0) {
        for (int c = 0; c < 4; ++c) {
          sum[4 + c] += values[c] * share.rest;
        }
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

}  // namespace tessaly
