#include "service/face_detect.h"

#include <dlib/opencv/cv_image.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <numbers>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "service/face_models.h"
#include "service/process_cpus.h"

// dlib's HOG scan is several times faster with AVX2 than with the baseline x86-64 instructions: the
// function that calls it is compiled twice, with the dlib code it calls inlined, and the loader picks
// the version this processor runs.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define TESSALY_FAST_PATHS __attribute__((target_clones("avx2", "default"), flatten))
#else
#define TESSALY_FAST_PATHS
#endif

namespace tessaly::service {

namespace {

using Detector = dlib::frontal_face_detector;
constexpr double kDegree = std::numbers::pi / 180.0;

// --- The neural detector ---
//
// BlazeFace for far faces sees a face surely once it spans kModelSmallestFace of its 256 input pixels
// (at 12 it already misses some), and faces up to most of its input. The picture is looked at in a
// pyramid of copies: the finest scaled so that a face of kSmallestFace pixels spans
// kModelSmallestFace, each next one kLevelStep times smaller, the last one whole in one input; the
// copies larger than an input are cut into tiles that overlap by the largest face a level leaves to
// the next (kLevelStep times its smallest), so that every face lies whole in some tile of some level.
// (The finest is scaled for faces of kFinestFace pixels.)
// The near-face model looks at the whole picture once more for faces filling much of it. The finest
// level, most of the work, is looked at only round the hints of faces the coarser ones give
// (kHintScore), so a picture without a face costs about what a portrait costs.
constexpr int kFarInput = 256;
// The finest level is for faces a little smaller than the smallest a merge takes, so that those just
// above it are not at the edge of what the model sees (their landmarks then tell their size).
constexpr double kFinestFace = 20.0;
constexpr int kNearInput = 128;
constexpr double kModelSmallestFace = 16.0;
constexpr double kLevelStep = 3.0;
constexpr int kTileOverlap = static_cast<int>(kModelSmallestFace * kLevelStep);

// The models' score calibration. Looked at in tiles and levels, the far-face model sees many more
// windows than on one input, and MediaPipe's own least confidence for a face (0.5) lets textures
// through; the least score its package's detector keeps (0.75) makes a find sure. A weaker find, down
// to kWeakScore, counts when the HOG detector finds a face there too: two detectors of different kinds
// rarely take the same texture for a face.
constexpr double kSureScore = kSureFaceScore;
constexpr double kWeakScore = 0.5;
// The finest level (the only one for faces of 20-30 px, and the surest for those up to 60) is most of
// the work; its tiles are looked at only where the next coarser level, on which such a face spans 5-16
// of its input pixels, scores an anchor for its smallest faces at least this (outside the faces it is
// sure of). Measured on the detection tests' photos: at 0.2 every face is found, at 0.3 a small one
// is missed; a faceless 1080p photo leaves 2 of the 32 finest tiles, a portrait 8-10.
constexpr double kHintScore = 0.2;
// Finds of one face overlap: the boxes overlapping the surest one by more than this (intersection over
// union, MediaPipe's own setting) are merged into it, weighted by their scores, and so are boxes lying
// mostly within it or it within them (this share of the smaller one's area): a part of a face read as
// a face is no other face.
constexpr double kSameFaceOverlap = 0.3;
constexpr double kWithinShare = 0.7;

// The models' outputs: per anchor a score (a logit), and a box (centre offset, width, height) with six
// key points (the eyes, the nose tip, the mouth, the ears), 16 values, in pixels of the input. Anchors
// sit at the centres of the cells of two grids laid over the input, several to a cell; both models
// have the same grids (16 × 16 cells of 2 anchors, 8 × 8 of 6).
struct AnchorGrid {
  int cells;
  int anchorsPerCell;
};
constexpr std::array<AnchorGrid, 2> kAnchorGrids = {{{16, 2}, {8, 6}}};
constexpr int kAnchorValues = 16;
constexpr int kKeyPoints = 6;
// Key points: the eye on the picture's left (the person's right eye), the other eye, the mouth.
constexpr int kLeftKey = 0;
constexpr int kRightKey = 1;

// The landmark model's box relative to BlazeFace's (the model was trained on dlib's detector boxes):
// its side as a share of BlazeFace's side and its centre's shift across (towards the picture's right)
// and down the face, in BlazeFace sides: the mean over eleven frontal faces of the evaluation photos of
// the box their fitted landmarks give (sides 0.96-1.11, shifts -0.06..-0.02 across, -0.07..0.08 down).
constexpr double kLandmarkBoxSide = 1.0;
constexpr double kLandmarkBoxAcross = -0.03;
constexpr double kLandmarkBoxDown = 0.04;

// The turns (degrees, clockwise) of the copies looked at when no face stands upright: a picture stored
// on its side without an orientation tag; BlazeFace finds heads leaning up to about 45 degrees on their
// own. Such a picture holds faces a person sees well, so the turned copies start a little coarser than
// the upright picture's finest level (kTurnedStep), which keeps a faceless picture's turned looks
// cheaper than its upright one.
constexpr std::array<int, 2> kTurns = {90, -90};
constexpr double kTurnedStep = 2.0;

// The HOG detector confirms a weak find on a copy of its surroundings upright, where the find spans
// this many pixels (the detector's window is 80), this many finds wide; a find smaller than its
// window shrunk by half (a face enlarged twice is as much as it reads well) it cannot tell.
constexpr double kConfirmFace = 100.0;
constexpr double kConfirmSmallest = 40.0;
constexpr double kConfirmMargin = 2.2;

// The landmark model was trained on the HOG detector's boxes, and fits best from them: where the HOG
// detector sees a face the neural one found, upright, its box is the start of the landmark fit. It
// looks at two small copies of the picture, as the finder did before the neural detector led: one of
// kHogFirstLongSide, and, unless that found a face at least kHogPortraitFace windows wide, one of
// kHogBaseLongSide scanned at kHogBaseLevels pyramid levels (each enlarged at most kHogMaxScale times).
// A find of each pass replaces one of the same face from the other when it scores higher. Its box is
// taken for a neural find whose centre lies within half a side of it, of a side within kHogSameSize
// times, leaning less than the HOG detector's own reach (kHogUprightLean degrees).
constexpr double kHogFirstLongSide = 320.0;
constexpr double kHogBaseLongSide = 640.0;
constexpr double kHogPortraitFace = 1.5;
constexpr double kHogWindow = 80.0;
constexpr unsigned long kHogBaseLevels = 4;
constexpr double kHogMaxScale = 2.0;
constexpr double kHogSameSize = 1.6;
constexpr double kHogUprightLean = 20.0;

// Threads one analysis uses for its tiles at most.
constexpr std::size_t kMaxThreads = 4;

// Without a neural model, the HOG detector alone scans a copy of this long side (enlarged at most
// twice): it finds faces down to an eighth of the picture.
constexpr double kHogOnlyLongSide = 640.0;
constexpr double kHogOnlyMaxScale = 2.0;

// Calls work(i, thread) for every i below `count`, on at most `threads` threads at once (the calling
// one among them), numbered from 0 so that each can use scratch state of its own; an exception thrown
// by any call is thrown again once all have ended.
template <typename Work>
void ForEachAtOnce(int count, std::size_t threads, Work work) {
  threads = std::min(
      {threads, static_cast<std::size_t>(std::max(count, 0)), static_cast<std::size_t>(ProcessCpus())});
  if (threads <= 1) {
    for (int i = 0; i < count; ++i) {
      work(i, 0);
    }
    return;
  }
  std::atomic<int> next{0};
  std::vector<std::exception_ptr> failures(threads);
  const auto share = [&](std::size_t t) {
    try {
      for (int i = next++; i < count; i = next++) {
        work(i, t);
      }
    } catch (...) {
      failures[t] = std::current_exception();
    }
  };
  // The calling thread takes a share too; when no more threads can be started, the ones running do
  // all the work.
  std::vector<std::thread> workers;
  try {
    for (std::size_t t = 1; t < threads; ++t) {
      workers.emplace_back(share, t);
    }
  } catch (const std::system_error&) {
    // Fewer threads share the work.
  }
  share(0);
  for (std::thread& worker : workers) {
    worker.join();
  }
  for (const std::exception_ptr& failure : failures) {
    if (failure) {
      std::rethrow_exception(failure);
    }
  }
}

cv::Mat ViewOf(const RgbImage& image) {
  return cv::Mat(image.height, image.width, CV_8UC3, const_cast<std::uint8_t*>(image.rgb.data()));
}

cv::Point2d Apply(const cv::Matx23d& m, cv::Point2d p) {
  return {m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2), m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2)};
}

// A face the neural detector saw, in picture coordinates.
struct Candidate {
  cv::Point2d centre;
  double side = 0;
  double score = 0;
  std::array<cv::Point2d, kKeyPoints> keys{};
};

// One input of a network: the part `area` of `copy` (past its edges: mid grey, as the model saw
// padding), and the map from the copy's pixels to the picture's.
struct Tile {
  const cv::Mat* copy = nullptr;
  cv::Rect area;
  bool near = false;
  cv::Matx23d copyToPicture;
  // The sizes of face (input pixels) this tile's level is looked at for; others are another level's.
  double smallest = 0;
  double largest = 1e9;
  // A tile of the finest level: looked at only where a coarser level saw a hint of a face.
  bool finest = false;
};

// Runs `net` (an input of `side` pixels square) on `tile` and adds what it sees with a score of at
// least kWeakScore to `found`, and, with `hints`, the picture points where its anchors for the smallest
// faces score at least kHintScore.
void Look(cv::dnn::Net& net, const Tile& tile, int side, std::vector<Candidate>& found,
          std::vector<cv::Point2d>* hints) {
  cv::Mat input(side, side, CV_8UC3, cv::Scalar(128, 128, 128));
  const cv::Rect inside = tile.area & cv::Rect(0, 0, tile.copy->cols, tile.copy->rows);
  (*tile.copy)(inside).copyTo(input(inside - tile.area.tl()));
  // The models read RGB scaled to -1..1, rows of pixels of channels (NHWC).
  cv::Mat values;
  input.convertTo(values, CV_32FC3, 2.0 / 255, -1.0);
  const std::array<int, 4> shape = {1, side, side, 3};
  net.setInput(cv::Mat(4, shape.data(), CV_32F, values.data));
  std::vector<cv::Mat> outputs;
  net.forward(outputs, net.getUnconnectedOutLayersNames());
  const double leastLogit = std::log(kWeakScore / (1.0 - kWeakScore));
  const double hintLogit = std::log(kHintScore / (1.0 - kHintScore));
  const cv::Matx23d toPicture =
      tile.copyToPicture * cv::Matx33d(1, 0, tile.area.x, 0, 1, tile.area.y, 0, 0, 1);
  const double scale = std::hypot(toPicture(0, 0), toPicture(1, 0));
  for (const AnchorGrid& grid : kAnchorGrids) {
    const int anchors = grid.cells * grid.cells * grid.anchorsPerCell;
    const cv::Mat* scores = nullptr;
    const cv::Mat* boxes = nullptr;
    for (const cv::Mat& output : outputs) {
      if (output.dims == 3 && output.size[1] == anchors) {
        (output.size[2] == 1 ? scores : boxes) = &output;
      }
    }
    if (scores == nullptr || boxes == nullptr || boxes->size[2] != kAnchorValues) {
      throw std::runtime_error("the face detector model's outputs are not BlazeFace's");
    }
    const auto* score = scores->ptr<float>();
    const auto* box = boxes->ptr<float>();
    const double cellSide = static_cast<double>(side) / grid.cells;
    const bool hinting = hints != nullptr && &grid == &kAnchorGrids[0];
    for (int i = 0; i < anchors; ++i) {
      if (score[i] < leastLogit && !(hinting && score[i] >= hintLogit)) {
        continue;
      }
      const int cell = i / grid.anchorsPerCell;
      const int row = cell / grid.cells;
      const int column = cell % grid.cells;
      const cv::Point2d anchor((column + 0.5) * cellSide, (row + 0.5) * cellSide);
      const float* v = box + static_cast<std::ptrdiff_t>(i) * kAnchorValues;
      if (hinting && score[i] >= hintLogit) {
        hints->push_back(Apply(toPicture, anchor + cv::Point2d(v[0], v[1])));
      }
      if (score[i] < leastLogit) {
        continue;
      }
      const double faceSide = std::max(v[2], v[3]);
      if (faceSide < tile.smallest || faceSide > tile.largest) {
        continue;
      }
      Candidate candidate;
      candidate.centre = Apply(toPicture, anchor + cv::Point2d(v[0], v[1]));
      candidate.side = faceSide * scale;
      candidate.score = 1.0 / (1.0 + std::exp(-static_cast<double>(score[i])));
      for (int k = 0; k < kKeyPoints; ++k) {
        candidate.keys[static_cast<std::size_t>(k)] =
            Apply(toPicture, anchor + cv::Point2d(v[4 + 2 * k], v[5 + 2 * k]));
      }
      found.push_back(candidate);
    }
  }
}

double Overlap(const Candidate& a, const Candidate& b) {
  const double width = std::min(a.centre.x + a.side / 2, b.centre.x + b.side / 2) -
                       std::max(a.centre.x - a.side / 2, b.centre.x - b.side / 2);
  const double height = std::min(a.centre.y + a.side / 2, b.centre.y + b.side / 2) -
                        std::max(a.centre.y - a.side / 2, b.centre.y - b.side / 2);
  if (width <= 0 || height <= 0) {
    return 0;
  }
  const double common = width * height;
  return common / (a.side * a.side + b.side * b.side - common);
}

bool SameFace(const Candidate& a, const Candidate& b) {
  if (Overlap(a, b) > kSameFaceOverlap) {
    return true;
  }
  const double width = std::min(a.centre.x + a.side / 2, b.centre.x + b.side / 2) -
                       std::max(a.centre.x - a.side / 2, b.centre.x - b.side / 2);
  const double height = std::min(a.centre.y + a.side / 2, b.centre.y + b.side / 2) -
                        std::max(a.centre.y - a.side / 2, b.centre.y - b.side / 2);
  const double smaller = std::min(a.side, b.side);
  return width > 0 && height > 0 && width * height > kWithinShare * smaller * smaller;
}

// The faces among the candidates: each the score-weighted mean of the finds overlapping its surest
// one (MediaPipe's weighted non-maximum suppression), with that one's score.
std::vector<Candidate> Suppress(std::vector<Candidate> candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  std::vector<Candidate> faces;
  std::vector<bool> taken(candidates.size(), false);
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (taken[i]) {
      continue;
    }
    Candidate sum;
    double weights = 0;
    for (std::size_t j = i; j < candidates.size(); ++j) {
      if (taken[j] || (j != i && !SameFace(candidates[i], candidates[j]))) {
        continue;
      }
      taken[j] = true;
      const double w = candidates[j].score;
      sum.centre += w * candidates[j].centre;
      sum.side += w * candidates[j].side;
      for (int k = 0; k < kKeyPoints; ++k) {
        sum.keys[static_cast<std::size_t>(k)] += w * candidates[j].keys[static_cast<std::size_t>(k)];
      }
      weights += w;
    }
    sum.centre *= 1 / weights;
    sum.side /= weights;
    for (cv::Point2d& key : sum.keys) {
      key *= 1 / weights;
    }
    sum.score = candidates[i].score;
    faces.push_back(sum);
  }
  return faces;
}

// A picture and its copies halved again and again, made when first asked for. Area averaging by a
// whole factor is several times faster than by any other, and a copy scaled down from the nearest
// halving costs a fraction of one scaled from the whole picture, with the same pixels but for rounding:
// every scaled-down copy the finder looks at comes from one.
class Halvings {
 public:
  explicit Halvings(cv::Mat picture) { copies_.push_back(std::move(picture)); }

  const cv::Mat& Picture() const { return copies_.front(); }

  // A copy of the picture of `size` (at most the picture's), area-averaged from the smallest halving
  // at least that large.
  cv::Mat Scaled(cv::Size size) {
    std::size_t k = 0;
    while (true) {
      const cv::Mat& next = Halving(k + 1);
      if (next.cols < size.width || next.rows < size.height || next.cols < 2 || next.rows < 2) {
        break;
      }
      ++k;
    }
    const cv::Mat& from = copies_[k];
    if (from.size() == size) {
      return from;
    }
    cv::Mat copy;
    cv::resize(from, copy, size, 0, 0, cv::INTER_AREA);
    return copy;
  }

 private:
  const cv::Mat& Halving(std::size_t k) {
    while (copies_.size() <= k) {
      const cv::Mat& last = copies_.back();
      cv::Mat half;
      cv::resize(last, half, cv::Size(std::max(1, last.cols / 2), std::max(1, last.rows / 2)), 0, 0,
                 cv::INTER_AREA);
      copies_.push_back(std::move(half));
    }
    return copies_[k];
  }

  // A deque: references to its copies stay valid as more are made.
  std::deque<cv::Mat> copies_;
};

// One level of a pyramid of copies of a picture: the copy's scale, the input it is looked at in (the
// near-face model's or the far-face model's), the sizes of face (input pixels) looked for on it, and the
// stage of the search it belongs to.
struct Level {
  double scale = 1;
  int input = kFarInput;
  bool near = false;
  double smallest = 0;
  double largest = 1e9;
  int stage = 0;
  // The largest face (input pixels) this level is there for; larger ones are a coarser level's, which
  // sees them within its own range (`largest` leaves a margin beyond it for the model's spread of
  // sizes, so that both may see a face at the edge of their ranges).
  double ownLargest = 1e9;
};

// The search's stages, coarsest first: the whole picture in one input of the near-face model, then of
// the far-face model; each level between, the coarsest first; last the finest level, looked at only
// round the hints of faces the others give. A merge that finds its face early ends there (see
// EnoughFaces).
constexpr int kFirstStage = 0;
constexpr int kFinestStage = 1000;

// The levels of the pyramid of a source of `columns` × `rows`, from the one scaled by `firstScale` (the
// finest) down to the one whole in an input, and, with `near`, the whole source for the near-face model.
std::vector<Level> PlanLevels(int columns, int rows, double firstScale, bool near) {
  const double longSide = std::max(columns, rows);
  const double wholeScale = kFarInput / longSide;
  std::vector<Level> levels;
  // Each level but the finest leaves smaller faces to the finer one, and each but the whole one leaves
  // larger faces to the coarser one, with a margin on both sides for the model's own spread of sizes:
  // a fine level sees a large blurred shape as a face more readily than a coarse one, which sees its
  // surroundings too.
  constexpr double kMargin = 2.0;
  double smallest = 0;
  double scale = firstScale;
  for (int level = 0; scale > wholeScale * 1.0001; ++level) {
    levels.push_back(Level{scale, kFarInput, false, smallest, kModelSmallestFace * kLevelStep * kMargin,
                           kFinestStage, kModelSmallestFace * kLevelStep});
    smallest = kModelSmallestFace / kMargin;
    scale = firstScale / std::pow(kLevelStep, level + 1);
  }
  // The near-face model is for faces too large for the whole level's: at least a quarter of the picture.
  // It is the first stage, the whole level the next, then the levels between, the coarsest first.
  const int wholeStage = near ? kFirstStage + 1 : kFirstStage;
  for (std::size_t i = 1; i < levels.size(); ++i) {
    levels[i].stage = wholeStage + static_cast<int>(levels.size() - i);
  }
  levels.push_back(
      Level{wholeScale, kFarInput, false, smallest, 1e9, wholeStage, near ? kFarInput / 4.0 : 1e9});
  if (near) {
    levels.push_back(Level{kNearInput / longSide, kNearInput, true, kNearInput / 4.0, 1e9, kFirstStage});
  }
  return levels;
}

// The pyramids of one or more sources (the picture, or turned copies of it), whose copies are made only
// when a stage that looks at them comes.
class Pyramid {
 public:
  // Adds the pyramid of `source` (whose pixels map to the picture's by `toPicture`; it must outlive
  // the pyramid) from the level scaled by `firstScale`, with the near-face model's look at it when
  // `near`.
  void Add(Halvings& source, const cv::Matx23d& toPicture, double firstScale, bool near) {
    const cv::Mat& picture = source.Picture();
    sources_.push_back(Source{&source, toPicture, PlanLevels(picture.cols, picture.rows, firstScale, near)});
  }

  // The tiles of the levels of `stage`: copies larger than an input are cut into tiles spread evenly
  // over them, overlapping by at least kTileOverlap.
  std::vector<Tile> Tiles(int stage) {
    std::vector<Tile> tiles;
    for (const Source& source : sources_) {
      for (const Level& level : source.levels) {
        if (level.stage == stage) {
          AddTiles(source, level, tiles);
        }
      }
    }
    return tiles;
  }

  // The number of stages before the finest one.
  int CoarseStages() const {
    int stages = 0;
    for (const Source& source : sources_) {
      for (const Level& level : source.levels) {
        if (level.stage != kFinestStage) {
          stages = std::max(stages, level.stage + 1);
        }
      }
    }
    return stages;
  }

  // The side (picture pixels) of the largest face the levels of the stages from `stage` on are there
  // for: larger faces are the earlier stages' to see.
  double LargestFace(int stage) const {
    double largest = 0;
    for (const Source& source : sources_) {
      const double toPicture = std::hypot(source.toPicture(0, 0), source.toPicture(1, 0));
      for (const Level& level : source.levels) {
        if (level.stage >= stage) {
          largest = std::max(largest, level.ownLargest / level.scale * toPicture);
        }
      }
    }
    return largest;
  }

 private:
  struct Source {
    Halvings* halvings = nullptr;
    cv::Matx23d toPicture;
    std::vector<Level> levels;
  };

  void AddTiles(const Source& source, const Level& level, std::vector<Tile>& tiles) {
    const cv::Mat& picture = source.halvings->Picture();
    const cv::Size size(std::max(1, static_cast<int>(std::lround(picture.cols * level.scale))),
                        std::max(1, static_cast<int>(std::lround(picture.rows * level.scale))));
    cv::Mat copy;
    if (size.width <= picture.cols && size.height <= picture.rows) {
      copy = source.halvings->Scaled(size);
    } else {
      cv::resize(picture, copy, size, 0, 0, cv::INTER_LINEAR);
    }
    copies_.push_back(copy);
    const cv::Matx23d copyToPicture =
        source.toPicture * cv::Matx33d(picture.cols / static_cast<double>(size.width), 0, 0, 0,
                                       picture.rows / static_cast<double>(size.height), 0, 0, 0, 1);
    const int input = level.input;
    const auto starts = [&](int length) {
      std::vector<int> at;
      if (length <= input) {
        at.push_back(0);
        return at;
      }
      const int count =
          static_cast<int>(std::ceil(static_cast<double>(length - kTileOverlap) / (input - kTileOverlap)));
      for (int i = 0; i < count; ++i) {
        at.push_back(static_cast<int>(std::lround(static_cast<double>(i) * (length - input) / (count - 1))));
      }
      return at;
    };
    for (const int top : starts(size.height)) {
      for (const int left : starts(size.width)) {
        tiles.push_back(Tile{&copies_.back(), cv::Rect(left, top, input, input), level.near, copyToPicture,
                             level.smallest, level.largest, level.stage == kFinestStage});
      }
    }
  }

  std::vector<Source> sources_;
  // A deque: the tiles point at its copies, which must not move as more are added.
  std::deque<cv::Mat> copies_;
};

// The box (centre and side, picture coordinates) of the face the HOG detector finds where `candidate`
// is, on a copy of its surroundings turned upright by `lean`; none when it finds none there. (Its box,
// where it has one, would be no better a start for the landmark fit: the fit refits from its own box.)
TESSALY_FAST_PATHS std::optional<cv::Vec3d> HogBox(Detector& detector, const cv::Mat& rgb,
                                                   const Candidate& candidate, double lean) {
  const double scale = kConfirmFace / candidate.side;
  const int size = static_cast<int>(std::lround(kConfirmFace * kConfirmMargin));
  cv::Matx23d toChip = cv::getRotationMatrix2D(candidate.centre, lean, scale);
  toChip(0, 2) += size / 2.0 - candidate.centre.x;
  toChip(1, 2) += size / 2.0 - candidate.centre.y;
  cv::Mat chip;
  cv::warpAffine(rgb, chip, cv::Mat(toChip), cv::Size(size, size), cv::INTER_AREA, cv::BORDER_REPLICATE);
  cv::Mat grey;
  cv::cvtColor(chip, grey, cv::COLOR_RGB2GRAY);
  const dlib::cv_image<unsigned char> view(grey);
  std::vector<dlib::rect_detection> found;
  detector(view, found);
  cv::Matx23d toPicture;
  cv::invertAffineTransform(toChip, toPicture);
  std::optional<cv::Vec3d> best;
  double nearest = kConfirmFace / 2;
  for (const dlib::rect_detection& d : found) {
    const cv::Point2d centre((static_cast<double>(d.rect.left()) + static_cast<double>(d.rect.right())) / 2,
                             (static_cast<double>(d.rect.top()) + static_cast<double>(d.rect.bottom())) / 2);
    const double off = std::hypot(centre.x - size / 2.0, centre.y - size / 2.0);
    if (off < nearest) {
      nearest = off;
      const cv::Point2d at = Apply(toPicture, centre);
      best = cv::Vec3d(at.x, at.y, static_cast<double>(d.rect.width()) / scale);
    }
  }
  return best;
}

// `detector` scanning at most `levels` levels of its pyramid.
Detector WithLevels(const Detector& detector, unsigned long levels) {
  dlib::scan_fhog_pyramid<dlib::pyramid_down<6>> scanner;
  scanner.copy_configuration(detector.get_scanner());
  scanner.set_max_pyramid_levels(levels);
  std::vector<Detector::feature_vector_type> weights;
  for (unsigned long i = 0; i < detector.num_detectors(); ++i) {
    weights.push_back(detector.get_w(i));
  }
  return Detector(scanner, detector.get_overlap_tester(), weights);
}

// A box the HOG detector found: centre and side in picture coordinates, and its score.
struct HogFind {
  cv::Point2d centre;
  double side = 0;
  double score = 0;
};

TESSALY_FAST_PATHS std::vector<dlib::rect_detection> RunHog(Detector& detector, const cv::Mat& grey) {
  const dlib::cv_image<unsigned char> view(grey);
  std::vector<dlib::rect_detection> found;
  detector(view, found);
  return found;
}

// The two grey copies of a picture the HOG detector scans for landmark starts (see
// kHogFirstLongSide), with the picture's size.
struct HogCopies {
  cv::Mat base;
  cv::Mat first;
  cv::Size picture;
};

HogCopies MakeHogCopies(Halvings& picture) {
  const cv::Mat& rgb = picture.Picture();
  const double longSide = std::max(rgb.cols, rgb.rows);
  const double baseScale = std::min(kHogMaxScale, kHogBaseLongSide / longSide);
  const double firstScale = std::min(kHogMaxScale, kHogFirstLongSide / longSide);
  cv::Mat colour;
  if (baseScale < 1.0) {
    colour = picture.Scaled(cv::Size(std::max(1, static_cast<int>(std::lround(rgb.cols * baseScale))),
                                     std::max(1, static_cast<int>(std::lround(rgb.rows * baseScale)))));
  } else {
    cv::resize(rgb, colour, cv::Size(), baseScale, baseScale, cv::INTER_LINEAR);
  }
  HogCopies copies;
  copies.picture = rgb.size();
  cv::cvtColor(colour, copies.base, cv::COLOR_RGB2GRAY);
  const cv::Size firstSize(std::max(1, static_cast<int>(std::lround(rgb.cols * firstScale))),
                           std::max(1, static_cast<int>(std::lround(rgb.rows * firstScale))));
  cv::resize(copies.base, copies.first, firstSize, 0, 0,
             firstScale < baseScale ? cv::INTER_AREA : cv::INTER_LINEAR);
  return copies;
}

// The HOG detector's boxes on the two copies: the first scanned whole; the base one, unless the first
// shows a face at least kHogPortraitFace windows wide, at its finest levels.
std::vector<HogFind> HogStarts(Detector& whole, Detector& base, const HogCopies& copies) {
  std::vector<HogFind> finds;
  const auto add = [&](const std::vector<dlib::rect_detection>& found, const cv::Mat& copy) {
    const double across = static_cast<double>(copy.cols) / copies.picture.width;
    const double down = static_cast<double>(copy.rows) / copies.picture.height;
    for (const dlib::rect_detection& d : found) {
      if (d.detection_confidence < 0) {
        continue;
      }
      HogFind find;
      find.centre =
          cv::Point2d((static_cast<double>(d.rect.left()) + static_cast<double>(d.rect.right())) / 2 / across,
                      (static_cast<double>(d.rect.top()) + static_cast<double>(d.rect.bottom())) / 2 / down);
      find.side = static_cast<double>(d.rect.width()) / across;
      find.score = d.detection_confidence;
      const auto same = std::find_if(finds.begin(), finds.end(), [&](const HogFind& other) {
        const double reach = std::max(find.side, other.side) / 2;
        return std::abs(find.centre.x - other.centre.x) < reach &&
               std::abs(find.centre.y - other.centre.y) < reach;
      });
      if (same == finds.end()) {
        finds.push_back(find);
      } else if (find.score > same->score) {
        *same = find;
      }
    }
  };
  add(RunHog(whole, copies.first), copies.first);
  const double firstScale = static_cast<double>(copies.first.cols) / copies.picture.width;
  const double portrait = kHogPortraitFace * kHogWindow / firstScale;
  if (std::none_of(finds.begin(), finds.end(), [&](const HogFind& f) { return f.side >= portrait; }) &&
      copies.base.cols > copies.first.cols) {
    add(RunHog(base, copies.base), copies.base);
  }
  return finds;
}

// The HOG detector's faces on one copy of the picture, for finders without a neural model.
TESSALY_FAST_PATHS std::vector<FaceFind> HogOnly(Detector& detector, const cv::Mat& rgb) {
  const double scale = std::min(kHogOnlyMaxScale, kHogOnlyLongSide / std::max(rgb.cols, rgb.rows));
  cv::Mat copy;
  cv::resize(rgb, copy, cv::Size(), scale, scale, scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
  cv::Mat grey;
  cv::cvtColor(copy, grey, cv::COLOR_RGB2GRAY);
  const dlib::cv_image<unsigned char> view(grey);
  std::vector<dlib::rect_detection> found;
  detector(view, found);
  std::vector<FaceFind> finds;
  for (const dlib::rect_detection& d : found) {
    if (d.detection_confidence < 0) {
      continue;
    }
    const dlib::point centre = dlib::center(d.rect);
    const double side = static_cast<double>(d.rect.width()) / scale;
    finds.push_back(FaceFind{static_cast<double>(centre.x()) / scale, static_cast<double>(centre.y()) / scale,
                             side, 0, std::clamp(0.5 + d.detection_confidence / 2, 0.0, 1.0), side});
  }
  return finds;
}

}  // namespace

struct FaceFinder::State {
  std::shared_ptr<const FaceModels> models;
  Detector detector;
  // The same scanning only the finest levels of its pyramid, for the larger of the two HOG copies.
  Detector baseDetector;
  // The networks of the far- and near-face models, one of each for every thread that runs them at
  // once, made when first needed.
  std::vector<cv::dnn::Net> farNets;
  std::vector<cv::dnn::Net> nearNets;

  // The faces the networks see in the tiles of `pyramid`, merged, stage by stage. The finest level's
  // tiles are looked at only where the coarser levels' anchors for their smallest faces give a hint of
  // one (kHintScore). With `enough`, it is asked after each stage but the last with the faces seen so
  // far and the side of the largest face the stages to come look for; true ends the search there.
  std::vector<Candidate> LookAt(
      Pyramid& pyramid, const std::function<bool(const std::vector<Candidate>&, double)>& enough = {}) {
    std::vector<cv::Point2d> hints;
    std::vector<Candidate> all;
    for (int stage = kFirstStage; stage < pyramid.CoarseStages(); ++stage) {
      const std::vector<Tile> tiles = pyramid.Tiles(stage);
      if (tiles.empty()) {
        continue;
      }
      std::vector<Candidate> seen = Run(tiles, &hints);
      all.insert(all.end(), seen.begin(), seen.end());
      if (enough && enough(Suppress(all), pyramid.LargestFace(stage + 1))) {
        return Suppress(std::move(all));
      }
    }
    // Within a face the coarser levels are sure of, the anchors for small faces see its features: no
    // other face lies there.
    std::vector<Candidate> sure;
    std::copy_if(all.begin(), all.end(), std::back_inserter(sure),
                 [](const Candidate& c) { return c.score >= kSureScore; });
    sure = Suppress(std::move(sure));
    std::erase_if(hints, [&](const cv::Point2d& hint) {
      return std::any_of(sure.begin(), sure.end(), [&](const Candidate& face) {
        return std::abs(hint.x - face.centre.x) < face.side / 2 &&
               std::abs(hint.y - face.centre.y) < face.side / 2;
      });
    });
    // The finest level's copies are made only when some hint is left for them.
    std::vector<Tile> finest = hints.empty() ? std::vector<Tile>{} : pyramid.Tiles(kFinestStage);
    std::erase_if(finest, [&](const Tile& tile) {
      const cv::Point2d a = Apply(tile.copyToPicture, cv::Point2d(tile.area.x, tile.area.y));
      const cv::Point2d b = Apply(tile.copyToPicture, cv::Point2d(tile.area.br().x, tile.area.br().y));
      const cv::Rect2d area(std::min(a.x, b.x), std::min(a.y, b.y), std::abs(b.x - a.x), std::abs(b.y - a.y));
      return std::none_of(hints.begin(), hints.end(),
                          [&](const cv::Point2d& hint) { return area.contains(hint); });
    });
    const std::vector<Candidate> fine = Run(finest, nullptr);
    all.insert(all.end(), fine.begin(), fine.end());
    return Suppress(std::move(all));
  }

  // What the networks see in `tiles` (see Look).
  std::vector<Candidate> Run(const std::vector<Tile>& tiles, std::vector<cv::Point2d>* hints) {
    const std::size_t threads = std::min<std::size_t>(kMaxThreads, static_cast<std::size_t>(ProcessCpus()));
    while (farNets.size() < threads) {
      farNets.push_back(cv::dnn::readNetFromONNX(models->farFaceModel.data(), models->farFaceModel.size()));
      nearNets.push_back(
          models->nearFaceModel.empty()
              ? cv::dnn::Net()
              : cv::dnn::readNetFromONNX(models->nearFaceModel.data(), models->nearFaceModel.size()));
    }
    std::vector<std::vector<Candidate>> found(threads);
    std::vector<std::vector<cv::Point2d>> hinted(threads);
    ForEachAtOnce(static_cast<int>(tiles.size()), threads, [&](int i, std::size_t thread) {
      const Tile& tile = tiles[static_cast<std::size_t>(i)];
      std::vector<cv::Point2d>* own = hints == nullptr ? nullptr : &hinted[thread];
      if (tile.near) {
        if (!nearNets[thread].empty()) {
          Look(nearNets[thread], tile, kNearInput, found[thread], own);
        }
      } else {
        Look(farNets[thread], tile, kFarInput, found[thread], own);
      }
    });
    std::vector<Candidate> all;
    for (std::size_t t = 0; t < threads; ++t) {
      all.insert(all.end(), found[t].begin(), found[t].end());
      if (hints != nullptr) {
        hints->insert(hints->end(), hinted[t].begin(), hinted[t].end());
      }
    }
    return all;
  }
};

FaceFinder::FaceFinder(std::shared_ptr<const FaceModels> models) : state_(std::make_unique<State>()) {
  state_->detector = models->detector;
  state_->baseDetector = WithLevels(models->detector, kHogBaseLevels);
  state_->models = std::move(models);
}
FaceFinder::FaceFinder(FaceFinder&&) noexcept = default;
FaceFinder& FaceFinder::operator=(FaceFinder&&) noexcept = default;
FaceFinder::~FaceFinder() = default;

std::vector<FaceFind> FaceFinder::Find(const RgbImage& image, const EnoughFaces& enough) {
  const cv::Mat rgb = ViewOf(image);
  if (state_->models->farFaceModel.empty()) {
    return HogOnly(state_->detector, rgb);
  }
  const double finest = std::min(1.0, kModelSmallestFace / kFinestFace);
  Halvings picture(rgb);
  Pyramid upright;
  upright.Add(picture, cv::Matx23d(1, 0, 0, 0, 1, 0), finest, true);
  // The HOG detector's boxes, scanned once, when the first upright face needs one: they are the same
  // whichever stage the search ends at.
  std::optional<std::vector<HogFind>> hogBoxes;
  const auto keep = [&](const std::vector<Candidate>& candidates) {
    std::vector<FaceFind> finds;

    for (const Candidate& c : candidates) {
      const cv::Point2d eyes = c.keys[kRightKey] - c.keys[kLeftKey];
      const double lean = std::atan2(eyes.y, eyes.x) / kDegree;
      if (c.score < kSureScore && (c.side < kConfirmSmallest || !HogBox(state_->detector, rgb, c, lean))) {
        continue;
      }
      if (std::abs(lean) < kHogUprightLean) {
        if (!hogBoxes) {
          hogBoxes = HogStarts(state_->detector, state_->baseDetector, MakeHogCopies(picture));
        }
        const auto hog = std::find_if(hogBoxes->begin(), hogBoxes->end(), [&](const HogFind& h) {
          return std::abs(h.centre.x - c.centre.x) < c.side / 2 &&
                 std::abs(h.centre.y - c.centre.y) < c.side / 2 && h.side < kHogSameSize * c.side &&
                 c.side < kHogSameSize * h.side;
        });
        if (hog != hogBoxes->end()) {
          finds.push_back(
              FaceFind{hog->centre.x, hog->centre.y, hog->side, 0, c.score, kLandmarkBoxSide * c.side});
          continue;
        }
      }
      const double across = kLandmarkBoxAcross * c.side;
      const double down = kLandmarkBoxDown * c.side;
      const double cosine = std::cos(lean * kDegree);
      const double sine = std::sin(lean * kDegree);
      FaceFind find;
      find.centreX = c.centre.x + cosine * across - sine * down;
      find.centreY = c.centre.y + sine * across + cosine * down;
      find.side = kLandmarkBoxSide * c.side;
      find.seenSide = find.side;
      find.lean = lean;
      find.score = c.score;
      finds.push_back(find);
    }
    return finds;
  };
  std::vector<FaceFind> early;
  bool ended = false;
  const auto enoughSoFar = [&](const std::vector<Candidate>& candidates, double largestUnseen) {
    early = keep(candidates);
    ended = !early.empty() && enough(early, largestUnseen);
    return ended;
  };
  const std::vector<Candidate> faces =
      enough ? state_->LookAt(upright, enoughSoFar) : state_->LookAt(upright);
  if (ended) {
    return early;
  }
  std::vector<FaceFind> finds = keep(faces);
  if (!finds.empty()) {
    return finds;
  }
  // Nothing stands upright: the picture may be stored on its side.
  Pyramid turnedPyramid;
  std::deque<Halvings> turnedCopies;
  const double coarser = finest / kTurnedStep;
  const cv::Mat small =
      picture.Scaled(cv::Size(std::max(1, static_cast<int>(std::lround(rgb.cols * coarser))),
                              std::max(1, static_cast<int>(std::lround(rgb.rows * coarser)))));
  for (const int turn : kTurns) {
    cv::Mat turned;
    cv::rotate(small, turned,
               turn == 90    ? cv::ROTATE_90_CLOCKWISE
               : turn == -90 ? cv::ROTATE_90_COUNTERCLOCKWISE
                             : cv::ROTATE_180);
    // From the turned copy's pixels back to the small copy's, then to the picture's.
    const double w = small.cols;
    const double h = small.rows;
    const cv::Matx33d back = turn == 90 ? cv::Matx33d(0, 1, 0, -1, 0, h - 1, 0, 0, 1)
                                        : cv::Matx33d(0, -1, w - 1, 1, 0, 0, 0, 0, 1);
    const cv::Matx23d toPicture = cv::Matx23d(rgb.cols / w, 0, 0, 0, rgb.rows / h, 0) * back;
    turnedCopies.emplace_back(turned);
    turnedPyramid.Add(turnedCopies.back(), toPicture, 1.0, true);
  }
  return keep(state_->LookAt(turnedPyramid));
}

// --- Whether a face can be merged well ---
//
// A face's sharpness is read from how much its edges soften when it is blurred once more by a known
// amount (Zhuo and Sim's re-blur ratio): an edge already blurred by a Gaussian of sigma s loses a share
// of its gradient that gives s = kReblur / sqrt(R^2 - 1), R the ratio of its gradients before and after.
// It is read on the face's features (within the landmarks' outline) at their strongest edges, on a copy
// where the face is at most kJudgedFace pixels across, and compared with the blur of a sharp photo's
// edges at that scale (kSharpBlur): a face blurred twice as much holds the detail of a sharp face half
// its size. Measured on six sharp portraits scaled down to 26-48 px, sharp faces read 0.89-1.0 of
// their size, the same blurred by a Gaussian of 1 px 0.58-0.78: a face counts as blurred only below
// kBlurredShare, so that a sharp face just above the smallest size is not refused for the measure's
// own spread.
constexpr double kJudgedFace = 64.0;
constexpr double kReblur = 1.0;
constexpr double kSharpBlur = 0.8;
constexpr double kBlurredShare = 0.85;
// The share of the features' pixels with the strongest gradients read as their edges.
constexpr double kEdgeShare = 0.2;

double SharpSide(const RgbImage& image, const Landmarks& points, double side) {
  if (image.Empty() || side <= 0) {
    return 0;
  }
  try {
    const cv::Mat rgb = ViewOf(image);
    std::vector<cv::Point2f> outline;
    for (const PointF& p : points) {
      outline.emplace_back(p.x, p.y);
    }
    std::vector<cv::Point2f> hull;
    cv::convexHull(outline, hull);
    const cv::Rect area = cv::boundingRect(hull) & cv::Rect(0, 0, rgb.cols, rgb.rows);
    if (area.width < 4 || area.height < 4) {
      return 0;
    }
    const double scale = std::min(1.0, kJudgedFace / side);
    cv::Mat part;
    cv::resize(rgb(area), part, cv::Size(), scale, scale, scale < 1.0 ? cv::INTER_AREA : cv::INTER_LINEAR);
    cv::Mat grey;
    cv::cvtColor(part, grey, cv::COLOR_RGB2GRAY);
    grey.convertTo(grey, CV_32F);
    cv::Mat mask = cv::Mat::zeros(grey.size(), CV_8U);
    std::vector<cv::Point> scaled;
    scaled.reserve(hull.size());
    for (const cv::Point2f& p : hull) {
      scaled.emplace_back(static_cast<int>(std::lround((p.x - static_cast<float>(area.x)) * scale)),
                          static_cast<int>(std::lround((p.y - static_cast<float>(area.y)) * scale)));
    }
    cv::fillConvexPoly(mask, scaled, cv::Scalar(255));
    // Gradients along the border of the mask would read the background's edges.
    cv::erode(mask, mask, cv::Mat());
    const auto gradient = [](const cv::Mat& values) {
      cv::Mat dx;
      cv::Mat dy;
      cv::Sobel(values, dx, CV_32F, 1, 0);
      cv::Sobel(values, dy, CV_32F, 0, 1);
      cv::Mat magnitude;
      cv::magnitude(dx, dy, magnitude);
      return magnitude;
    };
    cv::Mat reblurred;
    cv::GaussianBlur(grey, reblurred, cv::Size(), kReblur, kReblur, cv::BORDER_REPLICATE);
    const cv::Mat before = gradient(grey);
    const cv::Mat after = gradient(reblurred);
    std::vector<std::pair<float, float>> edges;
    for (int y = 0; y < grey.rows; ++y) {
      for (int x = 0; x < grey.cols; ++x) {
        if (mask.at<std::uint8_t>(y, x) != 0) {
          edges.emplace_back(before.at<float>(y, x), after.at<float>(y, x));
        }
      }
    }
    if (edges.size() < 16) {
      return 0;
    }
    const auto strongest =
        edges.begin() + static_cast<std::ptrdiff_t>(static_cast<double>(edges.size()) * kEdgeShare);
    std::nth_element(edges.begin(), strongest, edges.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    double sumBefore = 0;
    double sumAfter = 0;
    for (auto e = edges.begin(); e != strongest; ++e) {
      sumBefore += e->first;
      sumAfter += e->second;
    }
    if (sumAfter <= 0 || sumBefore <= sumAfter) {
      return 0;
    }
    const double ratio = sumBefore / sumAfter;
    const double blur = kReblur / std::sqrt(ratio * ratio - 1);
    return side * std::min(1.0, kSharpBlur / blur);
  } catch (const std::exception&) {
    return 0;
  }
}

std::string WhyUnfit(const RgbImage& image, const Landmarks& points, double side) {
  std::ostringstream why;
  if (side < kSmallestFace) {
    why << "the face is too small to merge well (" << std::lround(side) << " px across, at least "
        << std::lround(kSmallestFace) << " px)";
    return why.str();
  }
  const double sharp = SharpSide(image, points, side);
  if (sharp < kSmallestFace && sharp < kBlurredShare * side) {
    why << "the face is too blurred to merge well (its detail is that of a sharp face " << std::lround(sharp)
        << " px across, at least " << std::lround(kSmallestFace) << " px)";
    return why.str();
  }
  return {};
}

}  // namespace tessaly::service
