// Picture decoding beside the bare library decode of the same file, and the reduced-scale JPEG decode
// for a small box beside a full decode plus downscale. The pictures are made at start-up: a synthetic
// photo-like scene (gradients, shapes and grain) encoded with libjpeg and libpng.
#include <benchmark/benchmark.h>
#include <png.h>

#include <cstdio>
// clang-format off
#include <jpeglib.h>
// clang-format on

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "platform/picture/picture.h"

namespace {

constexpr int kBoxWidth = 255;
constexpr int kBoxHeight = 162;

std::vector<std::uint8_t> Scene(int width, int height) {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  std::mt19937 random(5);
  std::uniform_int_distribution<int> grain(-6, 6);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double u = static_cast<double>(x) / width;
      const double v = static_cast<double>(y) / height;
      double r = 200 * u + 30 * std::sin(v * 17);
      double g = 160 * v + 40 * std::cos(u * 11);
      double b = 120 + 90 * std::sin((u + v) * 7);
      // A few hard-edged discs, like objects in a photo.
      for (int i = 0; i < 5; ++i) {
        const double cx = 0.15 + 0.17 * i;
        const double cy = 0.3 + 0.1 * (i % 3);
        if ((u - cx) * (u - cx) + (v - cy) * (v - cy) < 0.004 * (i + 1)) {
          r = 40 * i;
          g = 255 - 30 * i;
          b = 90;
        }
      }
      std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
      const double values[3] = {r, g, b};
      for (int c = 0; c < 3; ++c) {
        p[c] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(values[c]) + grain(random), 0, 255));
      }
    }
  }
  return rgb;
}

tessaly::Bytes EncodeJpeg(int width, int height) {
  const std::vector<std::uint8_t> rgb = Scene(width, height);
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    JSAMPROW row =
        const_cast<JSAMPROW>(rgb.data() + static_cast<std::size_t>(info.next_scanline) * width * 3);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  tessaly::Bytes out(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return out;
}

void AppendToBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<tessaly::Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

tessaly::Bytes EncodePng(int width, int height) {
  const std::vector<std::uint8_t> rgb = Scene(width, height);
  tessaly::Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(png, &out, AppendToBytes, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    png_write_row(png, rgb.data() + static_cast<std::size_t>(y) * width * 3);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

const tessaly::Bytes& Jpeg12() {
  static const tessaly::Bytes bytes = EncodeJpeg(4000, 3000);
  return bytes;
}

const tessaly::Bytes& Jpeg24() {
  static const tessaly::Bytes bytes = EncodeJpeg(6000, 4000);
  return bytes;
}

const tessaly::Bytes& Png12() {
  static const tessaly::Bytes bytes = EncodePng(4000, 3000);
  return bytes;
}

void CountPixels(benchmark::State& state, std::int64_t pixels) {
  state.counters["Mpx/s"] =
      benchmark::Counter(static_cast<double>(pixels) * static_cast<double>(state.iterations()) / 1e6,
                         benchmark::Counter::kIsRate);
}

// The bare decode: libjpeg straight into one RGBA buffer, as the adapter does.
void BareJpegDecode(const tessaly::Bytes& bytes, unsigned scaleNumerator, benchmark::State& state) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_EXT_RGBA;
  info.scale_num = scaleNumerator;
  info.scale_denom = 8;
  jpeg_start_decompress(&info);
  const std::size_t rowBytes = static_cast<std::size_t>(info.output_width) * 4;
  std::unique_ptr<std::uint8_t[]> pixels(new std::uint8_t[rowBytes * info.output_height]);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels.get() + static_cast<std::size_t>(info.output_scanline) * rowBytes;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  benchmark::DoNotOptimize(pixels.get());
  (void)state;
}

void BM_Jpeg12Mpx_Tessaly(benchmark::State& state) {
  const tessaly::Bytes& bytes = Jpeg12();
  for (auto _ : state) {
    std::optional<tessaly::Picture> picture = tessaly::DecodePicture(bytes);
    benchmark::DoNotOptimize(picture);
  }
  CountPixels(state, 4000 * 3000);
}
BENCHMARK(BM_Jpeg12Mpx_Tessaly)->Unit(benchmark::kMillisecond);

void BM_Jpeg12Mpx_BareLibjpeg(benchmark::State& state) {
  const tessaly::Bytes& bytes = Jpeg12();
  for (auto _ : state) {
    BareJpegDecode(bytes, 8, state);
  }
  CountPixels(state, 4000 * 3000);
}
BENCHMARK(BM_Jpeg12Mpx_BareLibjpeg)->Unit(benchmark::kMillisecond);

void BM_Png12Mpx_Tessaly(benchmark::State& state) {
  const tessaly::Bytes& bytes = Png12();
  for (auto _ : state) {
    std::optional<tessaly::Picture> picture = tessaly::DecodePicture(bytes);
    benchmark::DoNotOptimize(picture);
  }
  CountPixels(state, 4000 * 3000);
}
BENCHMARK(BM_Png12Mpx_Tessaly)->Unit(benchmark::kMillisecond);

struct PngReader {
  const tessaly::Bytes* bytes;
  std::size_t position;
};

void ReadFromBytes(png_structp png, png_bytep out, png_size_t length) {
  auto* reader = static_cast<PngReader*>(png_get_io_ptr(png));
  std::copy_n(reader->bytes->data() + reader->position, length, out);
  reader->position += length;
}

// The bare decode: libpng with the same expansion to RGBA, rows straight into one buffer.
void BM_Png12Mpx_BareLibpng(benchmark::State& state) {
  const tessaly::Bytes& bytes = Png12();
  for (auto _ : state) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    PngReader reader{&bytes, 0};
    png_set_read_fn(png, &reader, ReadFromBytes);
    png_read_info(png, info);
    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    png_read_update_info(png, info);
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    std::unique_ptr<std::uint8_t[]> pixels(new std::uint8_t[rowBytes * height]);
    std::vector<png_bytep> rows(height);
    for (png_uint_32 y = 0; y < height; ++y) {
      rows[y] = pixels.get() + y * rowBytes;
    }
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    benchmark::DoNotOptimize(pixels.get());
  }
  CountPixels(state, 4000 * 3000);
}
BENCHMARK(BM_Png12Mpx_BareLibpng)->Unit(benchmark::kMillisecond);

// A 24-megapixel JPEG made ready for a 255 x 162 box: decoded at a reduced scale, then downscaled
// the rest of the way and blended.
void BM_Jpeg24MpxForBox_ReducedScale(benchmark::State& state) {
  const tessaly::Bytes& bytes = Jpeg24();
  for (auto _ : state) {
    const std::optional<tessaly::Picture> picture = tessaly::DecodePicture(bytes, {kBoxWidth, kBoxHeight});
    tessaly::BoxImage image = tessaly::RenderInBox(*picture, 0, kBoxWidth, kBoxHeight, {212, 208, 200});
    benchmark::DoNotOptimize(image);
  }
}
BENCHMARK(BM_Jpeg24MpxForBox_ReducedScale)->Unit(benchmark::kMillisecond);

// The same without the hint: a full decode, then the whole downscale.
void BM_Jpeg24MpxForBox_FullDecodeAndResize(benchmark::State& state) {
  const tessaly::Bytes& bytes = Jpeg24();
  for (auto _ : state) {
    const std::optional<tessaly::Picture> picture = tessaly::DecodePicture(bytes);
    tessaly::BoxImage image = tessaly::RenderInBox(*picture, 0, kBoxWidth, kBoxHeight, {212, 208, 200});
    benchmark::DoNotOptimize(image);
  }
}
BENCHMARK(BM_Jpeg24MpxForBox_FullDecodeAndResize)->Unit(benchmark::kMillisecond);

void BM_Jpeg24Mpx_BareLibjpegFull(benchmark::State& state) {
  const tessaly::Bytes& bytes = Jpeg24();
  for (auto _ : state) {
    BareJpegDecode(bytes, 8, state);
  }
  CountPixels(state, 6000 * 4000);
}
BENCHMARK(BM_Jpeg24Mpx_BareLibjpegFull)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
