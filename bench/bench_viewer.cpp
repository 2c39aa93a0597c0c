// The picture viewer with a 5500 × 5500 result (30 megapixels, the largest the service gives back):
// opening it (decoding the JPEG, the halved copies, the template beside it) and drawing the viewing
// area of a 1100 × 686 window as each step of a drag does, fitted and at 100 %. No display is needed:
// the viewer's content draws into memory.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench_pictures.h"
#include "platform/picture/picture.h"
#include "platform/toolkit/viewer_model.h"

namespace {

using tessaly::Bounds;
using tessaly::Bytes;

constexpr int kSide = 5500;
constexpr int kWindowWidth = 1100;
constexpr int kWindowHeight = 720;

const Bytes& LargeResult() {
  static const Bytes jpeg = [] {
    std::vector<std::uint8_t> row(static_cast<std::size_t>(kSide) * 3);
    return tessaly::bench::JpegOfRows(kSide, kSide, 90, [&row](int y) {
      for (int x = 0; x < kSide; ++x) {
        row[static_cast<std::size_t>(x) * 3] = static_cast<std::uint8_t>(x * 255 / kSide);
        row[static_cast<std::size_t>(x) * 3 + 1] = static_cast<std::uint8_t>(y * 255 / kSide);
        row[static_cast<std::size_t>(x) * 3 + 2] = static_cast<std::uint8_t>((x ^ y) & 0xFF);
      }
      return row.data();
    });
  }();
  return jpeg;
}

class Host final : public tessaly::WindowHost {
 public:
  void Invalidate(const Bounds& /*area*/) override {}
  void SetCursor(tessaly::PointerShape /*shape*/) override {}
  void StartTimer(int /*id*/, int /*delayMs*/) override {}
  int ClientWidth() const override { return kWindowWidth; }
  int ClientHeight() const override { return kWindowHeight; }
};

// Takes the drawn viewing area without a desktop.
class NullPainter final : public tessaly::Painter {
 public:
  void Clip(const Bounds& /*area*/) override {}
  void Fill(const Bounds& /*area*/, tessaly::Rgb /*colour*/) override {}
  void Frame(const Bounds& /*area*/, tessaly::Rgb /*colour*/) override {}
  void DrawImage(const tessaly::ImageView& image, int /*x*/, int /*y*/) override {
    benchmark::DoNotOptimize(image.pixels);
  }
  void DrawString(const std::string& /*utf8*/, const Bounds& /*area*/,
                  const tessaly::TextStyle& /*style*/) override {}
};

void BM_OpenViewer(benchmark::State& state) {
  const Bytes& jpeg = LargeResult();
  for ([[maybe_unused]] auto _ : state) {
    std::optional<tessaly::Picture> picture = tessaly::DecodePicture(jpeg);
    tessaly::ViewerModel viewer(*picture, picture);
    benchmark::DoNotOptimize(viewer.Scale());
  }
}
BENCHMARK(BM_OpenViewer)->Unit(benchmark::kMillisecond)->Iterations(3);

// One step of a drag: the picture moved by a few pixels and the viewing area drawn again.
void BM_DragStep(benchmark::State& state) {
  std::optional<tessaly::Picture> picture = tessaly::DecodePicture(LargeResult());
  tessaly::ViewerModel viewer(*picture, std::nullopt);
  picture.reset();
  Host host;
  viewer.Attach(host);
  if (state.range(0) == 100) {
    viewer.ShowActualSize();
  }
  NullPainter painter;
  const Bounds all{0, 0, kWindowWidth, kWindowHeight};
  int step = 0;
  viewer.ButtonPressed({tessaly::MouseButton::kLeft, 500, 400, 1, 0});
  for ([[maybe_unused]] auto _ : state) {
    step = (step + 1) % 40;
    viewer.PointerMoved(500 - step, 400 - step);
    viewer.Paint(painter, all);
  }
  state.SetLabel(state.range(0) == 100 ? "100 %" : "fitted");
}
BENCHMARK(BM_DragStep)->Arg(0)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
