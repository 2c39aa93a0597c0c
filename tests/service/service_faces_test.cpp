// The face finder and the merge on real photographs: the service's sample pictures (Debian's
// astronaut.png and grace_hopper.jpg, as PNG) and two photographs without a face.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/codec/encoding.h"
#include "service/face_engine.h"
#include "service/face_merge.h"
#include "service/face_mesh.h"
#include "service/face_mesher.h"
#include "service/face_service.h"
#include "service/rgb_image.h"

namespace tessaly::service {
namespace {

namespace fs = std::filesystem;

const fs::path kPhotos = TESSALY_SERVICE_PHOTOS_DIR;
const fs::path kSamples = TESSALY_SERVICE_SAMPLES_DIR;
const fs::path kModels = TESSALY_SERVICE_MODELS_DIR;
const fs::path kEval = TESSALY_EVAL_PHOTOS_DIR;

Bytes ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

RgbImage Decode(const Bytes& bytes) {
  std::optional<RgbImage> image = DecodeRgb(bytes);
  EXPECT_TRUE(image);
  return image.value_or(RgbImage{});
}

// The models, loaded once per test process.
class FaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    models_ = LoadFaceModels(kDefaultLandmarkModel, (kModels / kCandidateModelName).string(),
                             (kModels / kFaceMeshModelName).string());
    ASSERT_TRUE(models_) << "the landmark model of libdlib-data is missing";
  }
  static void TearDownTestSuite() { models_.reset(); }
  static std::shared_ptr<const FaceModels> models_;
};
std::shared_ptr<const FaceModels> FaceTest::models_;

TEST(FaceModelsTest, AFaceDetectorModelThatCannotBeReadIsRefused) {
  const struct {
    const char* name;
    fs::path file;
    bool loads;
  } cases[] = {{"the built model", kModels / kCandidateModelName, true},
               {"no such file", kModels / "missing.onnx", false},
               {"a photograph", kPhotos / "coffee.png", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoadFaceModels(kDefaultLandmarkModel, c.file.string()) != nullptr, c.loads);
  }
}

TEST_F(FaceTest, FindsTheFacesOfPhotographsAndNoneWhereThereIsNone) {
  FaceAnalyzer analyzer(models_);
  struct Case {
    fs::path file;
    bool face;
  };
  const Case cases[] = {
      {kSamples / "tpl2.png", true},   {kSamples / "tar2.png", true},   {kPhotos / "grace_hopper.jpg", true},
      {kPhotos / "coffee.png", false}, {kPhotos / "rocket.jpg", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    const RgbImage image = Decode(ReadFile(c.file));
    const FaceAnalysis analysis = analyzer.Analyze(image);
    ASSERT_EQ(analysis.HasFace(), c.face);
    if (!c.face) {
      continue;
    }
    EXPECT_EQ(analysis.faces.size(), 1U);
    // The landmarks lie on the face the detector found: the eyes in its upper half, the chin low.
    const FaceBox& box = analysis.faces[analysis.chosen];
    const PointF leftEye = analysis.landmarks[36];
    const PointF rightEye = analysis.landmarks[45];
    const PointF chin = analysis.landmarks[8];
    EXPECT_GT(leftEye.x, box.left);
    EXPECT_LT(rightEye.x, box.left + box.width);
    EXPECT_LT(leftEye.y, box.top + box.height * 0.55);
    EXPECT_GT(chin.y, box.top + box.height * 0.8);
    EXPECT_GT(rightEye.x - leftEye.x, box.width * 0.3);
  }
  // A picture scaled up four times: the detector sees a small copy, the landmarks are fitted at full
  // size and land where the small picture's landmarks, scaled, are.
  const RgbImage small = Decode(ReadFile(kSamples / "tar2.png"));
  RgbImage large;
  large.width = small.width * 4;
  large.height = small.height * 4;
  large.rgb.resize(static_cast<std::size_t>(large.width) * large.height * 3);
  for (int y = 0; y < large.height; ++y) {
    for (int x = 0; x < large.width; ++x) {
      std::copy_n(&small.rgb[(static_cast<std::size_t>(y / 4) * small.width + x / 4) * 3], 3,
                  &large.rgb[(static_cast<std::size_t>(y) * large.width + x) * 3]);
    }
  }
  const FaceAnalysis smallFace = analyzer.Analyze(small);
  const FaceAnalysis largeFace = analyzer.Analyze(large);
  ASSERT_TRUE(smallFace.HasFace() && largeFace.HasFace());
  const double eyes = std::hypot(smallFace.landmarks[45].x - smallFace.landmarks[36].x,
                                 smallFace.landmarks[45].y - smallFace.landmarks[36].y);
  double spread = 0;
  for (int i = 0; i < kLandmarkCount; ++i) {
    spread += std::hypot(largeFace.landmarks[i].x / 4 - smallFace.landmarks[i].x,
                         largeFace.landmarks[i].y / 4 - smallFace.landmarks[i].y);
  }
  EXPECT_LT(spread / kLandmarkCount, eyes * 0.06);
}

// --- Merges through the service's own call ------------------------------------------------------

struct Similarity {
  double a = 1;  // scale·cos
  double b = 0;  // scale·sin
  double tx = 0;
  double ty = 0;
  PointF Apply(PointF p) const {
    return PointF{static_cast<float>(a * p.x - b * p.y + tx), static_cast<float>(b * p.x + a * p.y + ty)};
  }
};

// The similarity mapping `to` onto `from` in the least-squares sense over the inner landmarks; used to
// read the target's pixels at the template's face positions.
Similarity Fit(const Landmarks& from, const Landmarks& to) {
  double fx = 0, fy = 0, tx = 0, ty = 0;
  const int first = 17;
  const int count = kLandmarkCount - first;
  for (int i = first; i < kLandmarkCount; ++i) {
    fx += from[i].x, fy += from[i].y, tx += to[i].x, ty += to[i].y;
  }
  fx /= count, fy /= count, tx /= count, ty /= count;
  double dot = 0, cross = 0, norm = 0;
  for (int i = first; i < kLandmarkCount; ++i) {
    const double ax = from[i].x - fx, ay = from[i].y - fy, bx = to[i].x - tx, by = to[i].y - ty;
    dot += ax * bx + ay * by;
    cross += ax * by - ay * bx;
    norm += ax * ax + ay * ay;
  }
  Similarity s;
  s.a = dot / norm;
  s.b = cross / norm;
  s.tx = tx - (s.a * fx - s.b * fy);
  s.ty = ty - (s.b * fx + s.a * fy);
  return s;
}

double Gray(const RgbImage& image, int x, int y) {
  x = std::clamp(x, 0, image.width - 1);
  y = std::clamp(y, 0, image.height - 1);
  const std::uint8_t* p = &image.rgb[(static_cast<std::size_t>(y) * image.width + x) * 3];
  return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
}

struct Region {
  int left, top, right, bottom;
};

// How unlike the target read through `toTarget` `image` is inside `region`: 1 minus the normalised
// correlation of their grey values, so that a face that took the target's features counts as close
// whatever skin tone it was given.
double DistanceToTarget(const RgbImage& image, const Region& region, const RgbImage& target,
                        const Similarity& toTarget) {
  std::vector<double> ours;
  std::vector<double> theirs;
  for (int y = region.top; y < region.bottom; ++y) {
    for (int x = region.left; x < region.right; ++x) {
      const PointF p = toTarget.Apply(PointF{static_cast<float>(x), static_cast<float>(y)});
      ours.push_back(Gray(image, x, y));
      theirs.push_back(Gray(target, static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y))));
    }
  }
  const auto n = static_cast<double>(ours.size());
  double meanOurs = 0, meanTheirs = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    meanOurs += ours[i] / n, meanTheirs += theirs[i] / n;
  }
  double cross = 0, varOurs = 0, varTheirs = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    cross += (ours[i] - meanOurs) * (theirs[i] - meanTheirs);
    varOurs += (ours[i] - meanOurs) * (ours[i] - meanOurs);
    varTheirs += (theirs[i] - meanTheirs) * (theirs[i] - meanTheirs);
  }
  return 1.0 - cross / std::sqrt(varOurs * varTheirs);
}

// Mean per-channel difference of two same-sized pictures outside `region`.
double DifferenceOutside(const RgbImage& a, const RgbImage& b, const Region& region) {
  double sum = 0;
  long count = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      if (x >= region.left && x < region.right && y >= region.top && y < region.bottom) {
        continue;
      }
      for (int c = 0; c < 3; ++c) {
        const std::size_t i = (static_cast<std::size_t>(y) * a.width + x) * 3 + c;
        sum += std::abs(static_cast<int>(a.rgb[i]) - static_cast<int>(b.rgb[i]));
        ++count;
      }
    }
  }
  return sum / static_cast<double>(count);
}

class MergeTest : public FaceTest {
 protected:
  // The service's own models serve the test's analyzers too: loading them is the slow part.
  static void SetUpTestSuite() {
    ServiceSettings settings;
    settings.landmarkModel = kDefaultLandmarkModel;
    settings.meshModel = (kModels / kFaceMeshModelName).string();
    settings.candidateModel = (kModels / kCandidateModelName).string();
    settings.samplesDir = kSamples;
    service_ = FaceService::Create(settings);
    ASSERT_NE(service_, nullptr);
    models_ = service_->Models();
  }
  static void TearDownTestSuite() {
    service_.reset();
    FaceTest::TearDownTestSuite();
  }

  // The merged picture the service answers for the sample pictures at `degree`.
  static RgbImage Merge(const std::string& degree) {
    std::string body = R"({"image_template":{"image":")" + Base64Encode(ReadFile(kSamples / "tpl2.png")) +
                       R"(","image_type":"BASE64"},"image_target":{"image":")" +
                       Base64Encode(ReadFile(kSamples / "tar2.png")) + R"(","image_type":"BASE64"})";
    body += degree.empty() ? "}" : R"(,"merge_degree":")" + degree + "\"}";
    const Answer answer = service_->Merge(body);
    EXPECT_EQ(answer.status, 200) << answer.body.substr(0, 300);
    const nlohmann::json json = nlohmann::json::parse(answer.body, nullptr, false);
    const std::string base64 = json.value("/data/result/merge_image"_json_pointer, std::string());
    const Bytes jpeg = Base64Decode(base64);
    EXPECT_EQ(jpeg.size() > 3 ? jpeg[0] : 0, 0xFF) << "a JPEG";
    return Decode(jpeg);
  }

  static std::unique_ptr<FaceService> service_;
};
std::unique_ptr<FaceService> MergeTest::service_;

TEST_F(MergeTest, PutsTheTargetsFaceIntoTheTemplateAndLeavesTheRest) {
  FaceAnalyzer analyzer(models_);
  const RgbImage templ = Decode(ReadFile(kSamples / "tpl2.png"));
  const RgbImage target = Decode(ReadFile(kSamples / "tar2.png"));
  const FaceAnalysis templFace = analyzer.Analyze(templ);
  const FaceAnalysis targetFace = analyzer.Analyze(target);
  ASSERT_TRUE(templFace.HasFace() && targetFace.HasFace());

  const RgbImage normal = Merge("");
  ASSERT_EQ(normal.width, templ.width);
  ASSERT_EQ(normal.height, templ.height);

  // Outside the face (its landmarks' box grown by a third on each side) the template is untouched:
  // no more different than the template itself after a JPEG round trip.
  float minX = 1e9F, minY = 1e9F, maxX = 0, maxY = 0;
  for (const PointF& p : templFace.landmarks) {
    minX = std::min(minX, p.x), maxX = std::max(maxX, p.x), minY = std::min(minY, p.y),
    maxY = std::max(maxY, p.y);
  }
  const float grow = (maxX - minX) / 3;
  const Region face{static_cast<int>(minX - grow), static_cast<int>(minY - grow * 1.5F),
                    static_cast<int>(maxX + grow), static_cast<int>(maxY + grow)};
  const RgbImage templJpeg = Decode(EncodeJpeg(templ));
  EXPECT_LE(DifferenceOutside(normal, templ, face), DifferenceOutside(templJpeg, templ, face) + 0.3);

  // A face is found on the result, where the template's was.
  const FaceAnalysis mergedFace = analyzer.Analyze(normal);
  ASSERT_TRUE(mergedFace.HasFace());
  const double faceWidth = std::hypot(templFace.landmarks[16].x - templFace.landmarks[0].x,
                                      templFace.landmarks[16].y - templFace.landmarks[0].y);
  double moved = 0;
  for (int i = 0; i < kLandmarkCount; ++i) {
    moved += std::hypot(mergedFace.landmarks[i].x - templFace.landmarks[i].x,
                        mergedFace.landmarks[i].y - templFace.landmarks[i].y);
  }
  EXPECT_LT(moved / kLandmarkCount, faceWidth * 0.08);

  // Inside the face (eyes to mouth), the result looks like the target read at the template's face
  // positions, and more so the higher the degree.
  const Similarity toTarget = Fit(templFace.landmarks, targetFace.landmarks);
  const Region inner{static_cast<int>(templFace.landmarks[36].x), static_cast<int>(templFace.landmarks[19].y),
                     static_cast<int>(templFace.landmarks[45].x),
                     static_cast<int>(templFace.landmarks[57].y)};
  const double before = DistanceToTarget(templ, inner, target, toTarget);
  const double low = DistanceToTarget(Merge("LOW"), inner, target, toTarget);
  const double normalDistance = DistanceToTarget(normal, inner, target, toTarget);
  const double complete = DistanceToTarget(Merge("COMPLETE"), inner, target, toTarget);
  EXPECT_LT(low, before * 0.8) << "LOW " << low << " template " << before;
  EXPECT_LT(normalDistance, low) << "NORMAL " << normalDistance << " LOW " << low;
  EXPECT_LT(complete, normalDistance) << "COMPLETE " << complete << " NORMAL " << normalDistance;
}

// --- What the merge does to the face itself, called in-process --------------------------------

struct Lab {
  double l = 0;
  double a = 0;
  double b = 0;
};

// CIE Lab (D65) of an sRGB pixel.
Lab LabOf(const std::uint8_t* rgb) {
  const auto linear = [](std::uint8_t v) {
    const double c = v / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  const double r = linear(rgb[0]);
  const double g = linear(rgb[1]);
  const double b = linear(rgb[2]);
  const double x = (0.4124 * r + 0.3576 * g + 0.1805 * b) / 0.95047;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  const double z = (0.0193 * r + 0.1192 * g + 0.9505 * b) / 1.08883;
  const auto f = [](double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116; };
  return Lab{116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))};
}

// Mean Lab of `image` over the disc of `radius` around `centre`.
Lab MeanLab(const RgbImage& image, PointF centre, double radius) {
  Lab sum;
  int count = 0;
  for (int y = static_cast<int>(centre.y - radius); y <= static_cast<int>(centre.y + radius); ++y) {
    for (int x = static_cast<int>(centre.x - radius); x <= static_cast<int>(centre.x + radius); ++x) {
      if (x < 0 || y < 0 || x >= image.width || y >= image.height ||
          std::hypot(x - static_cast<double>(centre.x), y - static_cast<double>(centre.y)) > radius) {
        continue;
      }
      const Lab lab = LabOf(&image.rgb[(static_cast<std::size_t>(y) * image.width + x) * 3]);
      sum.l += lab.l, sum.a += lab.a, sum.b += lab.b;
      ++count;
    }
  }
  return Lab{sum.l / count, sum.a / count, sum.b / count};
}

PointF Between(PointF a, PointF b, float t) { return PointF{a.x + t * (b.x - a.x), a.y + t * (b.y - a.y)}; }

constexpr std::array<MergeDegree, 4> kDegrees = {MergeDegree::kLow, MergeDegree::kNormal, MergeDegree::kHigh,
                                                 MergeDegree::kComplete};
constexpr std::array<const char*, 4> kDegreeNames = {"LOW", "NORMAL", "HIGH", "COMPLETE"};
// The share of the target's texture each degree puts into the face (the rest is the template's own).
constexpr std::array<double, 4> kTextureShares = {0.25, 0.5, 0.75, 1.0};

// The sample pair (the astronaut as template, Grace Hopper with her glasses as target), analysed once.
class FaceMergeTest : public FaceTest {
 protected:
  static void SetUpTestSuite() {
    FaceTest::SetUpTestSuite();
    FaceAnalyzer analyzer(models_);
    templ_ = Decode(ReadFile(kSamples / "tpl2.png"));
    target_ = Decode(ReadFile(kSamples / "tar2.png"));
    templFace_ = analyzer.Analyze(templ_);
    targetFace_ = analyzer.Analyze(target_);
    ASSERT_TRUE(templFace_.HasFace() && targetFace_.HasFace());
  }

  static double FaceWidth(const FaceAnalysis& face) {
    return std::hypot(face.landmarks[16].x - face.landmarks[0].x, face.landmarks[16].y - face.landmarks[0].y);
  }

  static RgbImage templ_;
  static RgbImage target_;
  static FaceAnalysis templFace_;
  static FaceAnalysis targetFace_;
};
RgbImage FaceMergeTest::templ_;
RgbImage FaceMergeTest::target_;
FaceAnalysis FaceMergeTest::templFace_;
FaceAnalysis FaceMergeTest::targetFace_;

TEST_F(FaceMergeTest, AGreyTemplateGivesAGreyFace) {
  RgbImage grey = templ_;
  for (std::size_t i = 0; i < grey.rgb.size(); i += 3) {
    const auto value = static_cast<std::uint8_t>(
        std::lround(0.299 * grey.rgb[i] + 0.587 * grey.rgb[i + 1] + 0.114 * grey.rgb[i + 2]));
    grey.rgb[i] = grey.rgb[i + 1] = grey.rgb[i + 2] = value;
  }
  for (std::size_t d = 0; d < kDegrees.size(); ++d) {
    SCOPED_TRACE(kDegreeNames[d]);
    const MergeOutcome merged = MergeFaces(grey, templFace_, target_, targetFace_, kDegrees[d]);
    ASSERT_TRUE(merged.image);
    int coloured = 0;
    for (std::size_t i = 0; i < merged.image->rgb.size(); i += 3) {
      const std::uint8_t* p = &merged.image->rgb[i];
      coloured += std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > 6 ? 1 : 0;
    }
    EXPECT_EQ(coloured, 0);
  }
}

TEST_F(FaceMergeTest, KeepsTheSkinsHueAndTheEyesAndMouthUntinted) {
  const Landmarks& t = templFace_.landmarks;
  const double radius = FaceWidth(templFace_) * 0.06;
  // Cheeks between the eye's outer corner and the mouth's corner, away from glasses' rims.
  const PointF leftCheek = Between(t[36], t[48], 0.6F);
  const PointF rightCheek = Between(t[45], t[54], 0.6F);
  const Lab templSkin = MeanLab(templ_, leftCheek, radius);
  for (std::size_t d = 0; d < kDegrees.size(); ++d) {
    SCOPED_TRACE(kDegreeNames[d]);
    const MergeOutcome merged = MergeFaces(templ_, templFace_, target_, targetFace_, kDegrees[d]);
    ASSERT_TRUE(merged.image);
    for (const PointF cheek : {leftCheek, rightCheek}) {
      const Lab skin = MeanLab(*merged.image, cheek, radius);
      // The skin keeps a warm hue near the template's (the higher degrees keep some of the target's
      // tone), with no green, blue or lilac cast.
      const double hue = std::atan2(skin.b, skin.a) * 180 / 3.14159265358979;
      const double templHue = std::atan2(templSkin.b, templSkin.a) * 180 / 3.14159265358979;
      EXPECT_NEAR(hue, templHue, 25.0);
      EXPECT_GT(skin.a, 2.0);
      EXPECT_GT(skin.b, 2.0);
    }
    // Lips are red, not green; the eyes (iris and white together) are not green either.
    const Lab lips = MeanLab(*merged.image, Between(t[57], t[66], 0.5F), radius * 0.5);
    EXPECT_GT(lips.a, 6.0);
    for (const auto& [first, second] : {std::pair{37, 40}, std::pair{43, 46}}) {
      const Lab eye = MeanLab(*merged.image, Between(t[first], t[second], 0.5F), radius * 0.4);
      EXPECT_GT(eye.a, -2.0);
    }
  }
}

// `image` with fine stripes (a line of one pixel every fourth row, 16 levels darker, like wrinkles or
// lashes) over a square `radius` around `centre`.
RgbImage Striped(const RgbImage& image, PointF centre, double radius) {
  RgbImage striped = image;
  for (int y = static_cast<int>(centre.y - radius); y <= static_cast<int>(centre.y + radius); y += 4) {
    for (int x = static_cast<int>(centre.x - radius); x <= static_cast<int>(centre.x + radius); ++x) {
      std::uint8_t* p =
          &striped.rgb[(static_cast<std::size_t>(y) * striped.width + static_cast<std::size_t>(x)) * 3];
      for (int c = 0; c < 3; ++c) {
        p[c] = static_cast<std::uint8_t>(std::max(0, p[c] - 16));
      }
    }
  }
  return striped;
}

// How strongly `image` shows the stripes of Striped around `centre`: the mean lightness of the rows
// between them less that of the striped rows.
double StripeContrast(const RgbImage& image, PointF centre, double radius) {
  double between = 0;
  double on = 0;
  int rows = 0;
  for (int y = static_cast<int>(centre.y - radius); y + 2 <= static_cast<int>(centre.y + radius); y += 4) {
    for (int x = static_cast<int>(centre.x - radius); x <= static_cast<int>(centre.x + radius); ++x) {
      on +=
          LabOf(&image.rgb[(static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 3]).l;
      between +=
          LabOf(&image.rgb[(static_cast<std::size_t>(y + 2) * image.width + static_cast<std::size_t>(x)) * 3])
              .l;
    }
    ++rows;
  }
  const double perRow = 2 * radius + 1;
  return (between - on) / (rows * perRow);
}

TEST_F(FaceMergeTest, TheFineDetailIsOneFacesNeverBothAtOnce) {
  // Two faces' fine detail mixed shows both at once wherever it does not lie exactly on each other
  // (doubled lashes, ghost frames, two faces' wrinkles): the fine detail is the template's at LOW and
  // the target's from NORMAL up, while the coarse tone mixes at the degree's share. Fine stripes on
  // one picture's cheek, merged with the same face without them, show whole or not at all.
  const Landmarks& t = templFace_.landmarks;
  const PointF cheek = Between(t[36], t[48], 0.55F);
  const double radius = FaceWidth(templFace_) * 0.05;
  const RgbImage striped = Striped(templ_, cheek, radius);
  const double painted = StripeContrast(striped, cheek, radius) - StripeContrast(templ_, cheek, radius);
  ASSERT_GT(painted, 4.0);
  const struct {
    const char* name;
    bool onTemplate;
    MergeDegree degree;
    bool shown;
  } cases[] = {
      {"the template's at LOW", true, MergeDegree::kLow, true},
      {"the template's at NORMAL", true, MergeDegree::kNormal, false},
      {"the template's at HIGH", true, MergeDegree::kHigh, false},
      {"the target's at LOW", false, MergeDegree::kLow, false},
      {"the target's at NORMAL", false, MergeDegree::kNormal, true},
      {"the target's at COMPLETE", false, MergeDegree::kComplete, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MergeOutcome withStripes = c.onTemplate
                                         ? MergeFaces(striped, templFace_, templ_, templFace_, c.degree)
                                         : MergeFaces(templ_, templFace_, striped, templFace_, c.degree);
    const MergeOutcome without = MergeFaces(templ_, templFace_, templ_, templFace_, c.degree);
    ASSERT_TRUE(withStripes.image && without.image);
    const double shown =
        (StripeContrast(*withStripes.image, cheek, radius) - StripeContrast(*without.image, cheek, radius)) /
        painted;
    if (c.shown) {
      EXPECT_GT(shown, 0.75);
    } else {
      EXPECT_LT(shown, 0.15);
    }
  }
}

TEST_F(FaceMergeTest, ReplacesTheBrowsWholeAtEveryDegree) {
  // The target is the template itself with its brows painted over in the skin of its cheek, and
  // the template's landmarks: wherever the merge blends at less than full strength there, the
  // template's dark brows show through.
  RgbImage erased = templ_;
  const Landmarks& t = templFace_.landmarks;
  const double faceWidth = FaceWidth(templFace_);
  std::array<double, 3> cheek{};
  int cheekCount = 0;
  const PointF cheekCentre = Between(t[36], t[48], 0.6F);
  const int cheekRadius = static_cast<int>(faceWidth * 0.03);
  for (int y = -cheekRadius; y <= cheekRadius; ++y) {
    for (int x = -cheekRadius; x <= cheekRadius; ++x) {
      const std::size_t at = (static_cast<std::size_t>(cheekCentre.y) + y) * templ_.width +
                             static_cast<std::size_t>(cheekCentre.x) + x;
      for (std::size_t c = 0; c < 3; ++c) {
        cheek[c] += templ_.rgb[at * 3 + c];
      }
      ++cheekCount;
    }
  }
  std::array<std::uint8_t, 3> paint{};
  for (std::size_t c = 0; c < 3; ++c) {
    paint[c] = static_cast<std::uint8_t>(cheek[c] / cheekCount);
  }
  const double skinLightness = LabOf(paint.data()).l;
  // The pixels within a little of the brows' landmark lines.
  std::vector<std::size_t> band;
  const double reach = faceWidth * 0.03;
  for (int y = static_cast<int>(std::min(t[19].y, t[24].y) - reach * 3);
       y < static_cast<int>(t[17].y + reach * 3); ++y) {
    for (int x = static_cast<int>(t[17].x - reach); x < static_cast<int>(t[26].x + reach); ++x) {
      bool near = false;
      for (int i = 17; i < 26 && !near; ++i) {
        for (float s = 0; s <= 1 && i != 21 && !near; s += 0.05F) {
          const PointF p = Between(t[i], t[i + 1], s);
          near = std::hypot(x - static_cast<double>(p.x), y - static_cast<double>(p.y)) < reach;
        }
      }
      if (near) {
        band.push_back(static_cast<std::size_t>(y) * static_cast<std::size_t>(erased.width) +
                       static_cast<std::size_t>(x));
      }
    }
  }
  double templBrow = 0;
  for (const std::size_t at : band) {
    templBrow += LabOf(&erased.rgb[at * 3]).l;
    std::copy(paint.begin(), paint.end(), &erased.rgb[at * 3]);
  }
  const auto count = static_cast<double>(band.size());
  ASSERT_GT(count, 100);
  templBrow /= count;
  ASSERT_GT(skinLightness - templBrow, 10.0) << "the brows stand out from the skin";
  const auto bandLightness = [&](const RgbImage& image) {
    double sum = 0;
    for (const std::size_t at : band) {
      sum += LabOf(&image.rgb[at * 3]).l;
    }
    return sum / count;
  };
  for (std::size_t d = 0; d < kDegrees.size(); ++d) {
    SCOPED_TRACE(kDegreeNames[d]);
    // Merged with itself, the template gets nearly the same smooth colour corrections as with the
    // painted copy; the difference between the two results is the paint, times the strength of the
    // blend (less what the cloning's coarse correction smooths away near the region's edge). From
    // NORMAL up the target's fine detail goes in whole and its coarse tone at the degree's share, so
    // the strength is at least that share; brows left in a fading edge come out at half that or less.
    // At LOW the brows' detail stays the template's and only a quarter of the paint's coarse tone
    // comes in.
    const MergeOutcome painted = MergeFaces(templ_, templFace_, erased, templFace_, kDegrees[d]);
    const MergeOutcome itself = MergeFaces(templ_, templFace_, templ_, templFace_, kDegrees[d]);
    ASSERT_TRUE(painted.image && itself.image);
    const double strength =
        (bandLightness(*painted.image) - bandLightness(*itself.image)) / (skinLightness - templBrow);
    const double share = kTextureShares[d];
    EXPECT_GT(strength, share >= 0.5 ? 0.7 * share : 0.2 * share);
    EXPECT_LT(strength, share + 0.15);
  }
}

// How open an eye of `landmarks` is: the mean distance of its lids from the line through its corners,
// over the distance between the corners (`first` is the eye's first landmark).
double Opening(const Landmarks& landmarks, std::size_t first) {
  const PointF a = landmarks[first];
  const PointF b = landmarks[first + 3];
  const double width = std::hypot(b.x - a.x, b.y - a.y);
  double sum = 0;
  for (const std::size_t lid : {1U, 2U, 4U, 5U}) {
    const PointF p = landmarks[first + lid];
    sum += std::abs((b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x)) / width;
  }
  return sum / 4 / width;
}

TEST_F(FaceMergeTest, AnEyeKeepsItsOwnOpeningAtEveryDegree) {
  // A squinting target on an open-eyed template and the other way round: stretched open, a squinting
  // eye's lids smear into a haze; pressed into a squint, an open eye's lashes fold over the iris. The
  // merged eye opens as the eye it shows does, between corners that follow the degree: the template's
  // at LOW, where its face outweighs the target's, the target's from NORMAL up.
  const Landmarks& open = templFace_.landmarks;
  Landmarks squinting = open;
  for (const std::size_t first : {36U, 42U}) {
    const PointF a = open[first];
    const PointF b = open[first + 3];
    for (const std::size_t lid : {1U, 2U, 4U, 5U}) {
      PointF& p = squinting[first + lid];
      const float along = ((p.x - a.x) * (b.x - a.x) + (p.y - a.y) * (b.y - a.y)) /
                          ((b.x - a.x) * (b.x - a.x) + (b.y - a.y) * (b.y - a.y));
      const PointF onLine{a.x + along * (b.x - a.x), a.y + along * (b.y - a.y)};
      p = PointF{onLine.x + 0.3F * (p.x - onLine.x), onLine.y + 0.3F * (p.y - onLine.y)};
    }
  }
  struct Case {
    const char* name;
    const Landmarks& templ;
    const Landmarks& target;
  };
  for (const Case& pair : {Case{"squinting target", open, squinting}, Case{"open target", squinting, open}}) {
    for (std::size_t d = 0; d < kDegrees.size(); ++d) {
      SCOPED_TRACE(testing::Message() << pair.name << ", " << kDegreeNames[d]);
      const Landmarks merged = MergedLandmarks(pair.templ, pair.target, kDegrees[d]);
      for (const std::size_t first : {36U, 42U}) {
        const Landmarks& shown = kDegrees[d] == MergeDegree::kLow ? pair.templ : pair.target;
        EXPECT_NEAR(Opening(merged, first), Opening(shown, first), 0.01) << first;
      }
    }
  }
}

TEST_F(FaceMergeTest, AFringeOverTheTargetsForeheadLeavesTheBrowsTheTemplatesLightness) {
  // The target is the template itself with dark hair painted over its forehead from a little above
  // the brows: the cloning's edge crosses it, and what it reads there must not light or darken the
  // skin between the brows and the eyes.
  RgbImage fringed = templ_;
  const Landmarks& t = templFace_.landmarks;
  const double faceWidth = FaceWidth(templFace_);
  const auto hairline = static_cast<int>(std::min(t[19].y, t[24].y) - faceWidth * 0.05);
  for (int y = 0; y < hairline; ++y) {
    for (int x = static_cast<int>(t[0].x); x <= static_cast<int>(t[16].x); ++x) {
      const std::size_t at = (static_cast<std::size_t>(y) * fringed.width + static_cast<std::size_t>(x)) * 3;
      fringed.rgb[at] = 60, fringed.rgb[at + 1] = 42, fringed.rgb[at + 2] = 30;
    }
  }
  const MergeOutcome merged = MergeFaces(templ_, templFace_, fringed, templFace_, MergeDegree::kNormal);
  ASSERT_TRUE(merged.image);
  const double radius = faceWidth * 0.04;
  const PointF between = Between(t[21], t[22], 0.5F);
  for (const PointF spot : {PointF{between.x, between.y - static_cast<float>(faceWidth * 0.05)},
                            Between(t[19], t[37], 0.5F), Between(t[24], t[44], 0.5F)}) {
    SCOPED_TRACE(testing::Message() << "at " << spot.x << "," << spot.y);
    EXPECT_NEAR(MeanLab(*merged.image, spot, radius).l, MeanLab(templ_, spot, radius).l, 3.0);
  }
}

TEST_F(FaceMergeTest, AFringeOverTheTemplatesForeheadLeavesTheTargetsLitForeheadAtTheTemplatesLight) {
  // The template has dark hair painted over its forehead from a little above the brows; the target is
  // the template itself with its forehead from the brows up lit brighter. The cloning's edge would lie
  // on the fringe, where it tells nothing, and the lit forehead would stay lit as a pale patch under
  // the fringe: the skin between the fringe and the brows takes the template's light.
  const Landmarks& t = templFace_.landmarks;
  const double faceWidth = FaceWidth(templFace_);
  const auto brows = static_cast<int>(std::min(t[19].y, t[24].y));
  const auto hairline = static_cast<int>(brows - faceWidth * 0.08);
  RgbImage fringed = templ_;
  RgbImage lit = templ_;
  for (int y = 0; y < brows; ++y) {
    for (int x = static_cast<int>(t[0].x); x <= static_cast<int>(t[16].x); ++x) {
      const std::size_t at = (static_cast<std::size_t>(y) * templ_.width + static_cast<std::size_t>(x)) * 3;
      for (std::size_t c = 0; c < 3; ++c) {
        lit.rgb[at + c] = static_cast<std::uint8_t>(std::min(255, lit.rgb[at + c] + 35));
      }
      if (y < hairline) {
        fringed.rgb[at] = 60, fringed.rgb[at + 1] = 42, fringed.rgb[at + 2] = 30;
      }
    }
  }
  const MergeOutcome merged = MergeFaces(fringed, templFace_, lit, templFace_, MergeDegree::kNormal);
  ASSERT_TRUE(merged.image);
  const double radius = faceWidth * 0.03;
  const PointF between = Between(t[21], t[22], 0.5F);
  const PointF spot{between.x, static_cast<float>((hairline + brows) / 2.0)};
  EXPECT_NEAR(MeanLab(*merged.image, spot, radius).l, MeanLab(templ_, spot, radius).l, 4.0);
}

// `value` (8-bit sRGB) in `light` times the light.
std::uint8_t Shaded(std::uint8_t value, double light) {
  const double c = value / 255.0;
  const double linear = light * (c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
  const double srgb = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
  return static_cast<std::uint8_t>(std::lround(255 * srgb));
}

TEST_F(FaceMergeTest, ATargetInDimmerLightKeepsItsFeaturesContrastToTheSkin) {
  // The target is the template itself in light of 0.6 times the strength: merged back into the
  // template, its brows, lids and eyes come out as dark against the skin as the template's own, not
  // paler by the light they lacked.
  RgbImage dim = templ_;
  for (std::uint8_t& value : dim.rgb) {
    value = Shaded(value, 0.6);
  }
  const MergeOutcome merged = MergeFaces(templ_, templFace_, dim, templFace_, MergeDegree::kNormal);
  ASSERT_TRUE(merged.image);
  const Landmarks& t = templFace_.landmarks;
  const double radius = FaceWidth(templFace_) * 0.02;
  const PointF cheek = Between(t[36], t[48], 0.6F);
  for (const int feature : {19, 24, 37, 44}) {
    SCOPED_TRACE(testing::Message() << "landmark " << feature);
    const PointF at = t[static_cast<std::size_t>(feature)];
    const double contrast = MeanLab(templ_, cheek, radius).l - MeanLab(templ_, at, radius).l;
    const double mergedContrast =
        MeanLab(*merged.image, cheek, radius).l - MeanLab(*merged.image, at, radius).l;
    EXPECT_NEAR(mergedContrast, contrast, contrast * 0.1);
  }
}

TEST_F(FaceMergeTest, AShadowOverTheTargetsBrowsIsLiftedToTheTemplatesLight) {
  // The target is the template itself under a hat's brim: everything above a line between the brows
  // and the eyes lies in a shadow of 0.15 times the light. Cloned as it is, the shaded brows and lower
  // forehead would stand in the template's lit face as a dark band.
  const Landmarks& t = templFace_.landmarks;
  const double faceWidth = FaceWidth(templFace_);
  // The brim's edge runs with the head's tilt, 0.3 of the way from the upper lids to the brows.
  const PointF left = Between(t[37], t[19], 0.3F);
  const PointF right = Between(t[44], t[24], 0.3F);
  RgbImage shaded = templ_;
  for (int x = 0; x < shaded.width; ++x) {
    const double brim = left.y + (static_cast<float>(x) - left.x) * (right.y - left.y) / (right.x - left.x);
    for (int y = 0; y < std::min(static_cast<int>(brim), shaded.height); ++y) {
      std::uint8_t* pixel =
          &shaded.rgb[(static_cast<std::size_t>(y) * shaded.width + static_cast<std::size_t>(x)) * 3];
      for (int c = 0; c < 3; ++c) {
        pixel[c] = Shaded(pixel[c], 0.15);
      }
    }
  }
  const double radius = faceWidth * 0.025;
  const PointF between = Between(t[21], t[22], 0.5F);
  for (std::size_t d = 0; d < kDegrees.size(); ++d) {
    SCOPED_TRACE(kDegreeNames[d]);
    const MergeOutcome merged = MergeFaces(templ_, templFace_, shaded, templFace_, kDegrees[d]);
    ASSERT_TRUE(merged.image);
    for (const PointF spot : {PointF{between.x, between.y - static_cast<float>(faceWidth * 0.04)},
                              Between(t[19], t[24], 0.25F), Between(t[19], t[24], 0.75F)}) {
      SCOPED_TRACE(testing::Message() << "at " << spot.x << "," << spot.y);
      const double own = MeanLab(templ_, spot, radius).l;
      const double shadow = MeanLab(shaded, spot, radius).l;
      const double result = MeanLab(*merged.image, spot, radius).l;
      EXPECT_GT(result, own - 0.4 * (own - shadow));
      EXPECT_LT(result, own + 3.0) << "lifted past the template's own light";
    }
    // Below the brim the lids lie in the light: lifted too, they would glow.
    for (const PointF lid : {Between(t[37], t[19], 0.15F), Between(t[44], t[24], 0.15F)}) {
      SCOPED_TRACE(testing::Message() << "lid at " << lid.x << "," << lid.y);
      const double own = MeanLab(templ_, lid, radius * 0.5).l;
      EXPECT_LT(MeanLab(*merged.image, lid, radius * 0.5).l, own + 6.0);
    }
  }
}

// `image` with a disc of `radius` around `centre` painted in `colour`.
RgbImage Painted(RgbImage image, PointF centre, double radius, std::array<std::uint8_t, 3> colour) {
  for (int y = static_cast<int>(centre.y - radius); y <= static_cast<int>(centre.y + radius); ++y) {
    for (int x = static_cast<int>(centre.x - radius); x <= static_cast<int>(centre.x + radius); ++x) {
      if (std::hypot(x - static_cast<double>(centre.x), y - static_cast<double>(centre.y)) <= radius) {
        std::copy(colour.begin(), colour.end(),
                  &image.rgb[(static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 3]);
      }
    }
  }
  return image;
}

TEST_F(FaceMergeTest, GreysInTheTargetsFaceStayGreyWhenItsSkinIsRuddier) {
  // The target is the template itself in warmer, ruddier colour, with a grey patch on its nose at the
  // skin's lightness (a grey brow, a steel frame, a white beard in the large). Moved by the skin's
  // difference of colour back to the template's, the grey would turn cyan; turned and scaled with
  // the skin's chroma, it stays grey.
  RgbImage ruddy = templ_;
  for (std::size_t i = 0; i < ruddy.rgb.size(); i += 3) {
    ruddy.rgb[i] = static_cast<std::uint8_t>(std::min(255.0, ruddy.rgb[i] * 1.15));
    ruddy.rgb[i + 2] = static_cast<std::uint8_t>(ruddy.rgb[i + 2] * 0.85);
  }
  const Landmarks& t = templFace_.landmarks;
  const PointF cheek = Between(t[28], t[30], 0.5F);
  const double radius = FaceWidth(templFace_) * 0.025;
  const Lab skin = MeanLab(ruddy, cheek, radius);
  // The grey of the skin's lightness: equal channels whose Lab lightness matches.
  std::uint8_t level = 0;
  for (int v = 0; v < 256; ++v) {
    const std::array<std::uint8_t, 3> grey = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v),
                                              static_cast<std::uint8_t>(v)};
    if (LabOf(grey.data()).l <= skin.l) {
      level = static_cast<std::uint8_t>(v);
    }
  }
  const RgbImage target = Painted(ruddy, cheek, radius, {level, level, level});
  // The degrees below COMPLETE keep a share of the template's own skin there (of its coarse tone,
  // and at LOW of its detail too): the patch is grey mixed with it at most at that share, never
  // tinted past it, so its colour lies between grey and that mix.
  const Lab own = MeanLab(templ_, cheek, radius * 0.6);
  for (std::size_t d = 0; d < kDegrees.size(); ++d) {
    SCOPED_TRACE(kDegreeNames[d]);
    const MergeOutcome merged = MergeFaces(templ_, templFace_, target, templFace_, kDegrees[d]);
    ASSERT_TRUE(merged.image);
    const Lab patch = MeanLab(*merged.image, cheek, radius * 0.6);
    const double kept = 1.0 - kTextureShares[d];
    const double ownChroma2 = (own.a * own.a) + (own.b * own.b);
    const double along =
        ownChroma2 == 0 ? 0 : std::clamp((patch.a * own.a + patch.b * own.b) / ownChroma2, 0.0, kept);
    EXPECT_LT(std::hypot(patch.a - along * own.a, patch.b - along * own.b), 4.0)
        << "a " << patch.a << " b " << patch.b;
  }
}

TEST_F(FaceMergeTest, HairAtTheFacesEdgeStaysTheTemplatesAndTheTargetsStaysOut) {
  // A dark lock of hair painted on a cheek just inside the jaw line, where the blend is nearly whole:
  // on the template it is kept, on the target it is left out, and in either case the rest of the
  // cheek keeps the colour it has without the lock.
  constexpr std::array<std::uint8_t, 3> kHair = {62, 42, 30};
  const Landmarks& t = templFace_.landmarks;
  const Landmarks& g = targetFace_.landmarks;
  const double radius = FaceWidth(templFace_) * 0.03;
  const PointF lock = Between(t[2], t[30], 0.16F);
  const PointF cheek = Between(t[2], t[30], 0.45F);
  const RgbImage templLock = Painted(templ_, lock, radius * 1.5, kHair);
  const RgbImage targetLock =
      Painted(target_, Between(g[2], g[30], 0.16F), FaceWidth(targetFace_) * 0.045, kHair);
  const double hair = LabOf(kHair.data()).l;
  for (std::size_t d = 0; d < kDegrees.size(); ++d) {
    SCOPED_TRACE(kDegreeNames[d]);
    const MergeOutcome plain = MergeFaces(templ_, templFace_, target_, targetFace_, kDegrees[d]);
    const MergeOutcome onTemplate = MergeFaces(templLock, templFace_, target_, targetFace_, kDegrees[d]);
    const MergeOutcome onTarget = MergeFaces(templ_, templFace_, targetLock, targetFace_, kDegrees[d]);
    ASSERT_TRUE(plain.image && onTemplate.image && onTarget.image);
    const double skin = MeanLab(*plain.image, lock, radius).l;
    ASSERT_GT(skin - hair, 25.0) << "the lock stands out from the merged skin";
    // Blended over whole, either lock would come out at 70 % or more of its contrast the wrong way.
    EXPECT_LT(MeanLab(*onTemplate.image, lock, radius).l - hair, 0.4 * (skin - hair));
    EXPECT_NEAR(MeanLab(*onTarget.image, lock, radius).l, skin, 0.25 * (skin - hair));
    for (const RgbImage* image : {&*onTemplate.image, &*onTarget.image}) {
      EXPECT_NEAR(MeanLab(*image, cheek, radius).l, MeanLab(*plain.image, cheek, radius).l, 3.0);
    }
  }
}

TEST_F(FaceMergeTest, KeepsTheTemplatesJawLineAtTheDegreesEnds) {
  FaceAnalyzer analyzer(models_);
  const double faceWidth = FaceWidth(templFace_);
  // NORMAL is checked through the service's own call above; the degrees at either end remain.
  for (const std::size_t d : {std::size_t{0}, kDegrees.size() - 1}) {
    SCOPED_TRACE(kDegreeNames[d]);
    const MergeOutcome merged = MergeFaces(templ_, templFace_, target_, targetFace_, kDegrees[d]);
    ASSERT_TRUE(merged.image);
    const FaceAnalysis found = analyzer.Analyze(*merged.image);
    ASSERT_TRUE(found.HasFace());
    // The jaw line is the template's at every degree; the features move towards the target's only
    // as far as the degree takes its shapes.
    double jaw = 0;
    for (int i = 0; i <= 16; ++i) {
      jaw += std::hypot(found.landmarks[i].x - templFace_.landmarks[i].x,
                        found.landmarks[i].y - templFace_.landmarks[i].y);
    }
    EXPECT_LT(jaw / 17, faceWidth * 0.05);
  }
}

// Paints the disc of `radius` around `centre` of `image`: `colour`, each pixel moved up or down by
// up to `grain` (a textured paint), or, with `darken` set, the pixels themselves darkened by it.
void PaintDisc(RgbImage& image, PointF centre, double radius, std::array<int, 3> colour, int grain,
               double darken = 0) {
  unsigned noise = 12345;
  for (int y = static_cast<int>(centre.y - radius); y <= static_cast<int>(centre.y + radius); ++y) {
    for (int x = static_cast<int>(centre.x - radius); x <= static_cast<int>(centre.x + radius); ++x) {
      if (x < 0 || y < 0 || x >= image.width || y >= image.height ||
          std::hypot(x - static_cast<double>(centre.x), y - static_cast<double>(centre.y)) > radius) {
        continue;
      }
      noise = noise * 1103515245U + 12345U;
      const int shift = grain > 0 ? static_cast<int>((noise >> 16) % (2U * grain + 1)) - grain : 0;
      std::uint8_t* p = &image.rgb[(static_cast<std::size_t>(y) * image.width + x) * 3];
      for (std::size_t c = 0; c < 3; ++c) {
        const double value = darken > 0 ? p[c] * (1 - darken) : colour[c];
        p[c] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(value) + shift, 0, 255));
      }
    }
  }
}

// Paints discs along the segment from `a` to `b`.
void PaintLine(RgbImage& image, PointF a, PointF b, double radius, std::array<int, 3> colour, int grain,
               double darken = 0) {
  const double length = std::hypot(b.x - a.x, b.y - a.y);
  const int steps = std::max(1, static_cast<int>(length / std::max(0.5, radius * 0.5)));
  for (int i = 0; i <= steps; ++i) {
    PaintDisc(image, Between(a, b, static_cast<float>(i) / static_cast<float>(steps)), radius, colour, grain,
              darken);
  }
}

PointF Shifted(PointF p, double dx, double dy) {
  return PointF{static_cast<float>(p.x + dx), static_cast<float>(p.y + dy)};
}

// Thin dark frames round both eyes and over the nose bridge of `image`'s face.
RgbImage WithFrames(const RgbImage& image, const Landmarks& t, double faceWidth) {
  RgbImage framed = image;
  const double below = faceWidth * 0.1;
  const double above = faceWidth * 0.07;
  const double thick = std::max(1.0, faceWidth * 0.008);
  const std::array<int, 3> black = {25, 25, 30};
  for (const auto& [outer, inner] : {std::pair{36, 39}, std::pair{45, 42}}) {
    const double side = (t[inner].x - t[outer].x) * 0.25;
    const PointF top0 = Shifted(t[outer], -side, -above);
    const PointF top1 = Shifted(t[inner], side, -above);
    const PointF bottom0 = Shifted(t[outer], -side, below);
    const PointF bottom1 = Shifted(t[inner], side, below);
    PaintLine(framed, top0, top1, thick, black, 0);
    PaintLine(framed, bottom0, bottom1, thick, black, 0);
    PaintLine(framed, top0, bottom0, thick, black, 0);
    PaintLine(framed, top1, bottom1, thick, black, 0);
  }
  PaintLine(framed, Shifted(t[39], 0, -above * 0.3), Shifted(t[42], 0, -above * 0.3), thick, black, 0);
  return framed;
}

TEST_F(FaceMergeTest, TellsFramesFromEyeMakeUpAndABeardFromStubble) {
  // Painted on the astronaut's face (which wears neither) with her own landmarks: the checks read
  // the picture only.
  const Landmarks& t = templFace_.landmarks;
  const double faceWidth = FaceWidth(templFace_);
  RgbImage madeUp = templ_;
  for (const auto& [first, last] : {std::pair{36, 39}, std::pair{42, 45}}) {
    // Dark shadow on the lids up to the brows, a thick liner along the upper lashes.
    for (int i = first; i < last; ++i) {
      const PointF lid = Between(t[i], t[i + 1], 0.5F);
      PaintLine(madeUp, lid, Between(lid, t[i - 19 + (first == 36 ? 0 : 3)], 0.6F), faceWidth * 0.04,
                {90, 50, 100}, 6);
      PaintLine(madeUp, t[i], t[i + 1], faceWidth * 0.012, {20, 15, 20}, 0);
    }
  }
  RgbImage stubble = templ_;
  RgbImage bearded = templ_;
  const PointF lip = Between(t[33], t[51], 0.5F);
  const PointF chin = Between(t[57], t[8], 0.5F);
  for (const PointF at : {lip, chin}) {
    PaintDisc(stubble, at, faceWidth * 0.16, {}, 6, 0.12);
    PaintDisc(bearded, at, faceWidth * 0.16, {70, 50, 40}, 40);
  }
  PaintLine(stubble, t[4], t[12], faceWidth * 0.05, {}, 6, 0.12);
  PaintLine(bearded, t[4], t[12], faceWidth * 0.05, {70, 50, 40}, 40);
  struct Case {
    const char* name;
    RgbImage image;
    bool glasses;
    bool beard;
  };
  const std::vector<Case> cases = {
      {"bare face", templ_, false, false},   {"thin frames", WithFrames(templ_, t, faceWidth), true, false},
      {"eye make-up", madeUp, false, false}, {"stubble shadow", stubble, false, false},
      {"beard", bearded, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FaceWear wear = MeasureWear(c.image, templFace_);
    EXPECT_EQ(wear.glasses >= 1, c.glasses) << wear.glasses;
    EXPECT_EQ(wear.beard >= 1, c.beard) << wear.beard;
  }
}

TEST_F(FaceMergeTest, GlassesAndBeardsGoWholeOrStayWhole) {
  const Landmarks& t = templFace_.landmarks;
  const double faceWidth = FaceWidth(templFace_);
  // A template in glasses merged with a bare face: its frames stay on top of the new face, whole,
  // at every degree: the glasses test still reads them and their pixels are the template's own.
  const RgbImage framed = WithFrames(templ_, t, faceWidth);
  std::vector<std::size_t> frame;
  for (std::size_t i = 0; i < framed.rgb.size(); i += 3) {
    if (std::abs(framed.rgb[i] - templ_.rgb[i]) > 40) {
      frame.push_back(i);
    }
  }
  ASSERT_GT(frame.size(), 100U);
  const auto frameDifference = [&](const RgbImage& image) {
    double sum = 0;
    for (const std::size_t i : frame) {
      for (std::size_t c = 0; c < 3; ++c) {
        sum += std::abs(image.rgb[i + c] - framed.rgb[i + c]);
      }
    }
    return sum / (3.0 * static_cast<double>(frame.size()));
  };
  // A bare template merged with a bearded copy of itself: below HIGH the beard is left out whole, so
  // the chin and the jaw's sides are the template's own, with no beard edge on them; from HIGH up it
  // goes in whole.
  RgbImage bearded = templ_;
  for (const PointF at : {Between(t[57], t[8], 0.5F), Between(t[33], t[51], 0.6F)}) {
    PaintDisc(bearded, at, faceWidth * 0.16, {70, 50, 40}, 40);
  }
  PaintLine(bearded, t[3], t[13], faceWidth * 0.08, {70, 50, 40}, 40);
  const PointF chin = Between(t[57], t[8], 0.5F);
  const Lab templChin = MeanLab(templ_, chin, faceWidth * 0.08);
  for (std::size_t d = 0; d < kDegrees.size(); ++d) {
    SCOPED_TRACE(kDegreeNames[d]);
    const MergeOutcome stillFramed = MergeFaces(framed, templFace_, templ_, templFace_, kDegrees[d]);
    ASSERT_TRUE(stillFramed.image);
    EXPECT_GT(MeasureWear(*stillFramed.image, templFace_).glasses, 1.0);
    EXPECT_LT(frameDifference(*stillFramed.image), 12.0);
    const MergeOutcome shaved = MergeFaces(templ_, templFace_, bearded, templFace_, kDegrees[d]);
    ASSERT_TRUE(shaved.image);
    if (kDegrees[d] == MergeDegree::kHigh || kDegrees[d] == MergeDegree::kComplete) {
      EXPECT_GT(MeasureWear(*shaved.image, templFace_).beard, 1.2);
      // The cloning lightens it towards the template's skin around it, but not to a shadow.
      EXPECT_LT(MeanLab(*shaved.image, chin, faceWidth * 0.08).l, templChin.l - 15.0);
      continue;
    }
    EXPECT_LT(MeasureWear(*shaved.image, templFace_).beard, 0.8);
    for (const PointF at : {chin, Between(t[4], t[48], 0.5F), Between(t[12], t[54], 0.5F)}) {
      EXPECT_NEAR(MeanLab(*shaved.image, at, faceWidth * 0.05).l, MeanLab(templ_, at, faceWidth * 0.05).l,
                  3.0);
    }
    EXPECT_NEAR(MeanLab(*shaved.image, chin, faceWidth * 0.08).l, templChin.l, 2.0);
  }
}

TEST_F(FaceMergeTest, ARealTemplatesGlassesStayWholeOverTheNewEyes) {
  // Grace Hopper's own frames, merged with the astronaut's bare face: the frames stay whole on top
  // at every degree (the glasses test reads them on the result as on the template), while the eyes
  // seen through the lenses become the astronaut's from NORMAL up.
  const Landmarks& t = targetFace_.landmarks;
  const double radius = FaceWidth(targetFace_) * 0.03;
  const double templGlasses = MeasureWear(target_, targetFace_).glasses;
  ASSERT_GT(templGlasses, 1.0);
  for (std::size_t d = 0; d < kDegrees.size(); ++d) {
    SCOPED_TRACE(kDegreeNames[d]);
    const MergeOutcome merged = MergeFaces(target_, targetFace_, templ_, templFace_, kDegrees[d]);
    ASSERT_TRUE(merged.image);
    EXPECT_GT(MeasureWear(*merged.image, targetFace_).glasses, 0.5 * templGlasses);
    if (kDegrees[d] != MergeDegree::kLow) {
      for (const auto& [first, second] : {std::pair{37, 40}, std::pair{43, 46}}) {
        const PointF eye = Between(t[first], t[second], 0.5F);
        const Lab was = MeanLab(target_, eye, radius);
        const Lab now = MeanLab(*merged.image, eye, radius);
        EXPECT_GT(std::hypot(now.l - was.l, now.a - was.a, now.b - was.b), 4.0)
            << "the eye is still the template's";
      }
    }
  }
}

TEST_F(FaceMergeTest, TheTipsOfAFringeLeaveNoSeamAlongTheBlendsEdge) {
  // The target is the template itself with a fringe of thin strands over its forehead, down across
  // the replaced region's top edge to just above the brows: however thin, the strands are hair and
  // stay out, so where their tips end the forehead keeps the template's lightness, with no dark seam.
  const Landmarks& t = templFace_.landmarks;
  const double faceWidth = FaceWidth(templFace_);
  const double browTop = std::min(t[19].y, t[24].y);
  const auto tipsEnd = static_cast<float>(browTop - faceWidth * 0.04);
  RgbImage fringed = templ_;
  const double strandGap = faceWidth * 0.025;
  for (int strand = 0; t[17].x + strand * strandGap <= t[26].x; ++strand) {
    const auto x = static_cast<float>(t[17].x + strand * strandGap);
    PaintLine(fringed, PointF{x, 0}, PointF{x, tipsEnd}, faceWidth * 0.008, {60, 42, 30}, 0);
  }
  const MergeOutcome merged = MergeFaces(templ_, templFace_, fringed, templFace_, MergeDegree::kNormal);
  ASSERT_TRUE(merged.image);
  const double radius = faceWidth * 0.025;
  for (const float along : {0.2F, 0.5F, 0.8F}) {
    const PointF spot{Between(t[19], t[24], along).x, static_cast<float>(tipsEnd - radius)};
    SCOPED_TRACE(testing::Message() << "at " << spot.x << "," << spot.y);
    EXPECT_NEAR(MeanLab(*merged.image, spot, radius).l, MeanLab(templ_, spot, radius).l, 3.0);
  }
}

TEST_F(FaceMergeTest, ATargetsLocksAtTheTemplesStayOutUnderTheTemplatesFrames) {
  // A template in glasses and a bare target with dark locks at its temples, where the template's
  // frames reach past the eyes' outer corners: the frames stay, and the locks are left out, not
  // replaced whole with the region the frames cover (which keeps all their darkness).
  constexpr std::array<std::uint8_t, 3> kHair = {62, 42, 30};
  const Landmarks& t = templFace_.landmarks;
  const double faceWidth = FaceWidth(templFace_);
  const double radius = faceWidth * 0.03;
  const RgbImage framed = WithFrames(templ_, t, faceWidth);
  RgbImage locks = templ_;
  const std::array<PointF, 2> temples = {Between(t[36], t[0], 0.85F), Between(t[45], t[16], 0.85F)};
  for (const PointF temple : temples) {
    locks = Painted(locks, temple, faceWidth * 0.04, kHair);
  }
  const double hair = LabOf(kHair.data()).l;
  for (std::size_t d = 0; d < kDegrees.size(); ++d) {
    SCOPED_TRACE(kDegreeNames[d]);
    const MergeOutcome merged = MergeFaces(framed, templFace_, locks, templFace_, kDegrees[d]);
    ASSERT_TRUE(merged.image);
    EXPECT_GT(MeasureWear(*merged.image, templFace_).glasses, 1.0);
    for (const PointF temple : temples) {
      const double skin = MeanLab(templ_, temple, radius).l;
      EXPECT_GT(MeanLab(*merged.image, temple, radius).l - hair, 0.25 * (skin - hair))
          << "at " << temple.x << "," << temple.y;
    }
  }
}

TEST_F(FaceMergeTest, MirrorsATargetTurnedTheOtherWayAndRefusesHeadsTurnedApart) {
  // The target seen in a mirror, turned the other way from the template, merges as the target itself.
  RgbImage mirrored = target_;
  for (int y = 0; y < mirrored.height; ++y) {
    for (int x = 0; x < mirrored.width; ++x) {
      std::copy_n(&target_.rgb[(static_cast<std::size_t>(y) * target_.width + (target_.width - 1 - x)) * 3],
                  3, &mirrored.rgb[(static_cast<std::size_t>(y) * mirrored.width + x) * 3]);
    }
  }
  FaceAnalyzer analyzer(models_);
  FaceAnalysis mirroredFace = analyzer.Analyze(mirrored);
  ASSERT_TRUE(mirroredFace.HasFace());
  FaceAnalysis templFace = templFace_;
  FaceAnalysis targetFace = targetFace_;
  templFace.faces[templFace.chosen].pose.yaw = 15;
  targetFace.faces[targetFace.chosen].pose.yaw = 15;
  mirroredFace.faces[mirroredFace.chosen].pose.yaw = -15;
  const MergeOutcome straight = MergeFaces(templ_, templFace, target_, targetFace, MergeDegree::kNormal);
  const MergeOutcome turned = MergeFaces(templ_, templFace, mirrored, mirroredFace, MergeDegree::kNormal);
  ASSERT_TRUE(straight.image && turned.image);
  double difference = 0;
  for (std::size_t i = 0; i < straight.image->rgb.size(); ++i) {
    difference += std::abs(static_cast<int>(straight.image->rgb[i]) - static_cast<int>(turned.image->rgb[i]));
  }
  EXPECT_LT(difference / static_cast<double>(straight.image->rgb.size()), 1.0);

  struct Case {
    const char* name;
    double templYaw, templPitch, targetYaw, targetPitch;
    bool refused;
  };
  const Case cases[] = {
      {"both frontal", 0, 0, 3, -4, false},
      {"turned the same way", 25, 0, 30, 0, false},
      {"turned apart, mirrored", 20, 0, -22, 0, false},
      {"one turned far, one frontal", 45, 0, 2, 0, true},
      {"one looking down", 0, -35, 0, 5, true},
      // 25 degrees apart: the mesh's warp turns the target into the template head's pose.
      {"turned a little and looking down a little", -22, -19, -2, -4, false},
      {"turned and looking down, over 30 degrees apart", -28, -22, -2, -4, true},
      {"turned a little, frontal pitch", -22, -4, -2, -4, false},
  };
  ASSERT_TRUE(templFace.Chosen().mesh && targetFace.Chosen().mesh);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    templFace.faces[templFace.chosen].pose = FacePose{c.templYaw, c.templPitch, 0};
    targetFace.faces[targetFace.chosen].pose = FacePose{c.targetYaw, c.targetPitch, 0};
    const MergeOutcome outcome = MergeFaces(templ_, templFace, target_, targetFace, MergeDegree::kNormal);
    EXPECT_EQ(outcome.image.has_value(), !c.refused);
    EXPECT_EQ(outcome.refusal.empty(), !c.refused);
  }
  // Without the meshes the landmarks' flat warp would squeeze the face: 25 degrees apart is refused.
  templFace.faces[templFace.chosen].pose = FacePose{-22, -19, 0};
  targetFace.faces[targetFace.chosen].pose = FacePose{-2, -4, 0};
  templFace.faces[templFace.chosen].mesh.reset();
  const MergeOutcome flat = MergeFaces(templ_, templFace, target_, targetFace, MergeDegree::kNormal);
  EXPECT_FALSE(flat.image);
  EXPECT_EQ(flat.refusal, "the two faces are turned too differently to merge well");
}

}  // namespace
}  // namespace tessaly::service

namespace tessaly::service {
namespace {

// The face of `analysis` nearest `near` (a face of another analysis of a picture of the same size).
const FaceBox* NearestFace(const FaceAnalysis& analysis, const FaceBox& near) {
  const FaceBox* nearest = nullptr;
  double best = 0;
  for (const FaceBox& face : analysis.faces) {
    const double d = std::hypot(face.left + face.width / 2.0 - (near.left + near.width / 2.0),
                                face.top + face.height / 2.0 - (near.top + near.height / 2.0));
    if (nearest == nullptr || d < best) {
      nearest = &face;
      best = d;
    }
  }
  return nearest;
}

// A frontal target merged onto a head turned and looking down some 20 degrees away from it is drawn as
// a turned face: found again in the result, the face stands where the template's head is, with the
// template's jaw line and features, and faces the way the template's head does.
TEST_F(FaceMergeTest, ATargetTwentyDegreesApartIsDrawnAsATurnedFaceOnTheTemplatesHead) {
  ASSERT_TRUE(fs::exists(kEval / "group6.jpg"))
      << "no evaluation photos in " << kEval
      << " (the build's eval_photos step, scripts/fetch-eval-photos.sh)";
  FaceAnalyzer analyzer(models_);
  const RgbImage templ = Decode(ReadFile(kEval / "group6.jpg"));
  const RgbImage target = Decode(ReadFile(kPhotos / "astronaut.png"));
  const FaceAnalysis templFace = analyzer.Analyze(templ);
  const FaceAnalysis targetFace = analyzer.Analyze(target);
  ASSERT_TRUE(templFace.HasFace() && targetFace.HasFace());
  ASSERT_TRUE(templFace.Chosen().mesh && targetFace.Chosen().mesh);
  const FacePose& templPose = templFace.Chosen().pose;
  const FacePose& targetPose = targetFace.Chosen().pose;
  const double apart = std::hypot(templPose.yaw - targetPose.yaw, templPose.pitch - targetPose.pitch);
  ASSERT_GT(apart, 15) << "the pair is no longer some 20 degrees apart";
  ASSERT_LT(apart, 28);
  const double width = FaceWidth(templFace);
  for (const MergeDegree degree : {MergeDegree::kNormal, MergeDegree::kComplete}) {
    SCOPED_TRACE(static_cast<int>(degree));
    const MergeOutcome merged = MergeFaces(templ, templFace, target, targetFace, degree);
    ASSERT_TRUE(merged.image) << merged.refusal << merged.failure;
    const FaceAnalysis result = analyzer.Analyze(*merged.image);
    const FaceBox* face = NearestFace(result, templFace.Chosen());
    ASSERT_NE(face, nullptr);
    double jaw = 0;
    for (int i = 0; i <= 16; ++i) {
      const auto k = static_cast<std::size_t>(i);
      jaw += std::hypot(face->landmarks[k].x - templFace.landmarks[k].x,
                        face->landmarks[k].y - templFace.landmarks[k].y);
    }
    EXPECT_LT(jaw / 17, 0.06 * width);
    double inner = 0;
    for (int i = 17; i < kLandmarkCount; ++i) {
      const auto k = static_cast<std::size_t>(i);
      inner += std::hypot(face->landmarks[k].x - templFace.landmarks[k].x,
                          face->landmarks[k].y - templFace.landmarks[k].y);
    }
    EXPECT_LT(inner / (kLandmarkCount - 17), 0.06 * width);
    // The flat warp of the landmarks left the complete degree's face 6.5 % of the face's width off the
    // template's jaw and 7 degrees less turned down than the head.
    EXPECT_NEAR(face->pose.yaw, templPose.yaw, 6);
    EXPECT_NEAR(face->pose.pitch, templPose.pitch, 6);
  }
}

// --- Colour and light on real photographs, made into casts and greys at test time ---------------

// `image` through a gain per channel on linear light: a camera's white balance set for the wrong
// light (`gains` of red, green, blue).
RgbImage InLight(RgbImage image, std::array<double, 3> gains) {
  for (std::size_t i = 0; i < image.rgb.size(); ++i) {
    const double c = image.rgb[i] / 255.0;
    const double linear = gains[i % 3] * (c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
    const double srgb = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
    image.rgb[i] = static_cast<std::uint8_t>(std::lround(255 * std::clamp(srgb, 0.0, 1.0)));
  }
  return image;
}

// `image` as a black and white print, toned `toned` times the way of a sepia print (0: grey).
RgbImage Print(RgbImage image, double toned) {
  for (std::size_t i = 0; i < image.rgb.size(); i += 3) {
    const double grey = 0.299 * image.rgb[i] + 0.587 * image.rgb[i + 1] + 0.114 * image.rgb[i + 2];
    const std::array<double, 3> tone = {1.0 + 0.12 * toned, 1.0, 1.0 - 0.2 * toned};
    for (std::size_t c = 0; c < 3; ++c) {
      image.rgb[i + c] = static_cast<std::uint8_t>(std::clamp(std::lround(grey * tone[c]), 0L, 255L));
    }
  }
  return image;
}

// Where a face's skin, lips and inside lie, from its 68 landmarks.
struct FaceSpots {
  std::array<PointF, 2> cheeks;
  PointF lowerLip;
  double radius;
  std::vector<PointF> outline;
};

FaceSpots SpotsOf(const Landmarks& t, double faceWidth) {
  FaceSpots spots{{Between(t[36], t[48], 0.6F), Between(t[45], t[54], 0.6F)},
                  Between(t[57], t[66], 0.5F),
                  faceWidth * 0.05,
                  {}};
  // The jaw line and the brows: the face inside them.
  for (int i = 0; i <= 16; ++i) {
    spots.outline.push_back(t[static_cast<std::size_t>(i)]);
  }
  for (int i = 26; i >= 17; --i) {
    spots.outline.push_back(t[static_cast<std::size_t>(i)]);
  }
  return spots;
}

Lab SkinOf(const RgbImage& image, const FaceSpots& spots) {
  const Lab left = MeanLab(image, spots.cheeks[0], spots.radius);
  const Lab right = MeanLab(image, spots.cheeks[1], spots.radius);
  return Lab{(left.l + right.l) / 2, (left.a + right.a) / 2, (left.b + right.b) / 2};
}

double HueOf(const Lab& lab) { return std::atan2(lab.b, lab.a) * 180 / 3.14159265358979; }

// The lips' hue less the skin's, in degrees.
double LipsHueFromSkin(const RgbImage& image, const FaceSpots& spots) {
  return std::remainder(
      HueOf(MeanLab(image, spots.lowerLip, spots.radius * 0.5)) - HueOf(SkinOf(image, spots)), 360.0);
}

bool Inside(const std::vector<PointF>& outline, double x, double y) {
  bool inside = false;
  for (std::size_t i = 0, j = outline.size() - 1; i < outline.size(); j = i++) {
    const PointF& a = outline[i];
    const PointF& b = outline[j];
    if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x) {
      inside = !inside;
    }
  }
  return inside;
}

// How often each offset of a*, b* from the skin's shows inside the face, in bins of kOffsetBin units.
constexpr int kOffsetBins = 40;
constexpr double kOffsetBin = 4.0;
using OffsetCounts = std::array<std::array<int, kOffsetBins>, kOffsetBins>;

OffsetCounts OffsetsFromSkin(const RgbImage& image, const FaceSpots& spots, int* total) {
  OffsetCounts counts{};
  const Lab skin = SkinOf(image, spots);
  *total = 0;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      if (!Inside(spots.outline, x, y)) {
        continue;
      }
      const Lab lab = LabOf(&image.rgb[(static_cast<std::size_t>(y) * image.width + x) * 3]);
      const auto bin = [](double offset) {
        return static_cast<std::size_t>(std::clamp(
            static_cast<int>(std::floor(offset / kOffsetBin)) + kOffsetBins / 2, 0, kOffsetBins - 1));
      };
      ++counts[bin(lab.a - skin.a)][bin(lab.b - skin.b)];
      ++*total;
    }
  }
  return counts;
}

// The share of the merged face's pixels whose offset from the skin neither face shows: an offset a
// face shows is one of at least 0.05 % of its pixels, give or take a bin.
double ShareOfNewOffsets(const RgbImage& merged, const FaceSpots& mergedSpots,
                         const std::array<std::pair<const RgbImage*, FaceSpots>, 2>& faces) {
  std::array<std::array<bool, kOffsetBins>, kOffsetBins> shown{};
  for (const auto& [image, spots] : faces) {
    int total = 0;
    const OffsetCounts counts = OffsetsFromSkin(*image, spots, &total);
    for (int a = 0; a < kOffsetBins; ++a) {
      for (int b = 0; b < kOffsetBins; ++b) {
        if (counts[static_cast<std::size_t>(a)][static_cast<std::size_t>(b)] * 2000 < total) {
          continue;
        }
        for (int da = -1; da <= 1; ++da) {
          for (int db = -1; db <= 1; ++db) {
            shown[static_cast<std::size_t>(std::clamp(a + da, 0, kOffsetBins - 1))]
                 [static_cast<std::size_t>(std::clamp(b + db, 0, kOffsetBins - 1))] = true;
          }
        }
      }
    }
  }
  int total = 0;
  const OffsetCounts counts = OffsetsFromSkin(merged, mergedSpots, &total);
  int unseen = 0;
  for (std::size_t a = 0; a < shown.size(); ++a) {
    for (std::size_t b = 0; b < shown.size(); ++b) {
      unseen += shown[a][b] ? 0 : counts[a][b];
    }
  }
  return total == 0 ? 1.0 : static_cast<double>(unseen) / total;
}

// The target's face moved to the template's skin as a whole: a cast on the target goes with its skin's
// colour, so its lips keep their hue against the skin instead of turning purple; a grey template
// gives a grey face and a sepia one a sepia face; a grey target takes the template skin's colour; and
// no colour comes out that neither face shows against its skin.
TEST_F(FaceMergeTest, TheTargetsColoursMoveWithItsSkinThroughCastsGreysAndTones) {
  const FaceSpots templSpots = SpotsOf(templFace_.landmarks, FaceWidth(templFace_));
  const FaceSpots targetSpots = SpotsOf(targetFace_.landmarks, FaceWidth(targetFace_));
  const double ownLips = LipsHueFromSkin(target_, targetSpots);
  const Lab templSkin = SkinOf(templ_, templSpots);
  enum class Expect { kTemplatesSkin, kGrey, kSepia };
  const struct {
    const char* name = nullptr;
    RgbImage templ;
    RgbImage target;
    Expect skin = Expect::kTemplatesSkin;
    // How far (degrees) the lips' hue may lie from the target's own offset from its skin; 0: a grey
    // target's lips have no hue of their own to keep.
    double lipsWithin = 0;
    // The largest share of the face's pixels whose offset from the skin neither face shows.
    double newOffsets = 0;
  } cases[] = {
      {"the pair as photographed", templ_, target_, Expect::kTemplatesSkin, 10.0, 0.005},
      // This cast leaves the skin among the hues of skins (36 degrees): it is read as the skin's own
      // tone, so the lips keep some of it, and the cast stays on the whites and the greys, whose
      // offset from the warmed skin neither face shows (3.3 % of the face's pixels).
      {"a blue-cast target", templ_, InLight(target_, {0.7, 0.9, 1.45}), Expect::kTemplatesSkin, 15.0, 0.04},
      {"a warm-cast target", templ_, InLight(target_, {1.35, 1.0, 0.65}), Expect::kTemplatesSkin, 10.0,
       0.005},
      {"a grey target on a colour template", templ_, Print(target_, 0), Expect::kTemplatesSkin, 0, 0.005},
      {"a colour target on a grey template", Print(templ_, 0), target_, Expect::kGrey, 0, 0},
      {"a colour target on a sepia template", Print(templ_, 1), target_, Expect::kSepia, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // At COMPLETE the face is the target's alone: below it the template's own face is mixed in at the
    // degree's share, lips included, which says nothing of how the target's colours were moved.
    const MergeOutcome merged =
        MergeFaces(c.templ, templFace_, c.target, targetFace_, MergeDegree::kComplete);
    ASSERT_TRUE(merged.image);
    const RgbImage& result = *merged.image;
    const Lab skin = SkinOf(result, templSpots);
    if (c.skin == Expect::kTemplatesSkin) {
      // The cheeks keep their offset from the target's skin as a whole, so they come out near the
      // template's cheeks, not on them; a cast leaves them where the photographed target puts them.
      EXPECT_NEAR(HueOf(skin), HueOf(templSkin), 15.0);
      EXPECT_NEAR(std::hypot(skin.a, skin.b), std::hypot(templSkin.a, templSkin.b), 10.0);
      if (c.lipsWithin > 0) {
        EXPECT_NEAR(LipsHueFromSkin(result, templSpots), ownLips, c.lipsWithin)
            << "the target's lips lie " << ownLips << " degrees from its skin";
      }
      EXPECT_LE(ShareOfNewOffsets(result, templSpots, {{{&c.templ, templSpots}, {&c.target, targetSpots}}}),
                c.newOffsets);
      continue;
    }
    // Every pixel of the face takes the print's tone: the hue and chroma the print has at its lightness.
    std::array<Lab, 101> toneAt{};
    std::array<int, 101> seen{};
    for (std::size_t i = 0; i < c.templ.rgb.size(); i += 3) {
      const Lab lab = LabOf(&c.templ.rgb[i]);
      const auto at = static_cast<std::size_t>(std::clamp(std::lround(lab.l), 0L, 100L));
      toneAt[at].a += lab.a;
      toneAt[at].b += lab.b;
      ++seen[at];
    }
    for (std::size_t at = 0; at < toneAt.size(); ++at) {
      if (seen[at] > 0) {
        toneAt[at].a /= seen[at];
        toneAt[at].b /= seen[at];
      } else if (at > 0) {
        toneAt[at] = toneAt[at - 1];
      }
    }
    int off = 0;
    int total = 0;
    for (int y = 0; y < result.height; ++y) {
      for (int x = 0; x < result.width; ++x) {
        if (!Inside(templSpots.outline, x, y)) {
          continue;
        }
        const Lab lab = LabOf(&result.rgb[(static_cast<std::size_t>(y) * result.width + x) * 3]);
        const Lab& tone = toneAt[static_cast<std::size_t>(std::clamp(std::lround(lab.l), 0L, 100L))];
        off += std::hypot(lab.a - tone.a, lab.b - tone.b) > 6.0 ? 1 : 0;
        ++total;
      }
    }
    EXPECT_LT(off, total / 200) << off << " of " << total << " pixels off the print's tone";
    const Lab printSkin = SkinOf(c.templ, templSpots);
    if (c.skin == Expect::kSepia) {
      EXPECT_NEAR(HueOf(skin), HueOf(printSkin), 8.0);
    }
  }
}

// --- The degrees on real photos --------------------------------------------------------------

// The root mean square difference of two same-sized pictures over `region`, as a share of the full
// scale of a channel.
double RmsDifference(const RgbImage& a, const RgbImage& b, const Region& region) {
  double sum = 0;
  long count = 0;
  for (int y = std::max(0, region.top); y < std::min(a.height, region.bottom); ++y) {
    for (int x = std::max(0, region.left); x < std::min(a.width, region.right); ++x) {
      for (int c = 0; c < 3; ++c) {
        const std::size_t i = (static_cast<std::size_t>(y) * a.width + x) * 3 + c;
        const double d = static_cast<double>(a.rgb[i]) - static_cast<double>(b.rgb[i]);
        sum += d * d;
        ++count;
      }
    }
  }
  return std::sqrt(sum / static_cast<double>(std::max(1L, count))) / 255.0;
}

// The bounds of a face's landmarks.
Region Bounds(const Landmarks& landmarks) {
  Region r{landmarks[0].x < 0 ? 0 : static_cast<int>(landmarks[0].x), static_cast<int>(landmarks[0].y),
           static_cast<int>(landmarks[0].x), static_cast<int>(landmarks[0].y)};
  for (const PointF& p : landmarks) {
    r.left = std::min(r.left, static_cast<int>(p.x));
    r.top = std::min(r.top, static_cast<int>(p.y));
    r.right = std::max(r.right, static_cast<int>(p.x) + 1);
    r.bottom = std::max(r.bottom, static_cast<int>(p.y) + 1);
  }
  return r;
}

// How far along the way from the template's features to the target's (brought onto the template's
// face by the similarity that fits them best) `found`'s lie, read on the points of the face mesh's
// feature outlines (brows, eyes, lips): 0 at the template's, 1 at the target's. Only the move along
// that way counts, so that the reading's own error across it does not.
double WayToTarget(const FaceMesh& found, const FaceMesh& templ, const FaceMesh& target) {
  std::vector<std::uint16_t> points;
  for (const MeshRegion region : {MeshRegion::kLipsOuter, MeshRegion::kLeftEye, MeshRegion::kRightEye,
                                  MeshRegion::kLeftBrow, MeshRegion::kRightBrow}) {
    const std::span<const std::uint16_t> outline = MeshOutline(region);
    points.insert(points.end(), outline.begin(), outline.end());
  }
  double fx = 0, fy = 0, tx = 0, ty = 0;
  for (const std::uint16_t i : points) {
    fx += target.points[i].x, fy += target.points[i].y, tx += templ.points[i].x, ty += templ.points[i].y;
  }
  const auto n = static_cast<double>(points.size());
  fx /= n, fy /= n, tx /= n, ty /= n;
  double dot = 0, cross = 0, norm = 0;
  for (const std::uint16_t i : points) {
    const double ax = target.points[i].x - fx, ay = target.points[i].y - fy;
    const double bx = templ.points[i].x - tx, by = templ.points[i].y - ty;
    dot += ax * bx + ay * by;
    cross += ax * by - ay * bx;
    norm += ax * ax + ay * ay;
  }
  const double a = dot / norm, b = cross / norm;
  double along = 0, way = 0;
  for (const std::uint16_t i : points) {
    const double x = target.points[i].x - fx, y = target.points[i].y - fy;
    const double wx = tx + a * x - b * y - templ.points[i].x, wy = ty + b * x + a * y - templ.points[i].y;
    along += (found.points[i].x - templ.points[i].x) * wx + (found.points[i].y - templ.points[i].y) * wy;
    way += wx * wx + wy * wy;
  }
  return along / way;
}

class DegreeTest : public FaceTest {
 protected:
  static bool HaveEvalPhotos() { return fs::exists(kEval / "obama.jpg") && fs::exists(kEval / "goatee.jpg"); }
  static RgbImage Load(const fs::path& file) { return Decode(ReadFile(file)); }
};

// The degrees step from the template's face towards the target's in order, far enough apart to see:
// found again in each result, the features lie further along the way to the target's at every step,
// about a quarter of it at LOW, and the faces at the ends differ by at least 8 % of the full scale.
TEST_F(DegreeTest, TheDegreesStepVisiblyFromTheTemplatesFaceToTheTargets) {
  if (!HaveEvalPhotos()) {
    GTEST_SKIP() << "no evaluation photos in " << kEval << " (scripts/fetch-eval-photos.sh puts them there)";
  }
  FaceAnalyzer analyzer(models_);
  const struct {
    const char* name;
    fs::path templ;
    fs::path target;
  } cases[] = {
      {"astronaut and Grace Hopper", kSamples / "tpl2.png", kSamples / "tar2.png"},
      {"dark skin onto dark skin", kEval / "obama.jpg", kEval / "salley.jpg"},
      {"make-up onto an old face", kEval / "queen.jpg", kEval / "makeup_eyes.jpg"},
      {"a laugh onto a frontal face", kEval / "audrey.jpg", kEval / "franck_laugh.jpg"},
      {"lashes onto a man's face", kEval / "cage.jpg", kEval / "makeup_lashes.jpg"},
      {"a turned smile onto a goatee", kEval / "goatee.jpg", kEval / "smile_turned.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RgbImage templ = Load(c.templ);
    const RgbImage target = Load(c.target);
    const FaceAnalysis templFace = analyzer.Analyze(templ);
    const FaceAnalysis targetFace = analyzer.Analyze(target);
    ASSERT_TRUE(templFace.HasFace() && targetFace.HasFace());
    std::vector<RgbImage> results;
    std::vector<double> way;
    for (std::size_t d = 0; d < kDegrees.size(); ++d) {
      SCOPED_TRACE(kDegreeNames[d]);
      MergeOutcome merged = MergeFaces(templ, templFace, target, targetFace, kDegrees[d]);
      ASSERT_TRUE(merged.image) << merged.refusal << merged.failure;
      const FaceAnalysis found = analyzer.Analyze(*merged.image);
      ASSERT_TRUE(found.HasFace());
      ASSERT_TRUE(found.Chosen().mesh && templFace.Chosen().mesh && targetFace.Chosen().mesh);
      way.push_back(WayToTarget(*found.Chosen().mesh, *templFace.Chosen().mesh, *targetFace.Chosen().mesh));
      results.push_back(std::move(*merged.image));
    }
    // The jaw line stays the template's, so the complete degree's features stop short of the target's.
    EXPECT_GT(way.front(), 0.1);
    EXPECT_LT(way.front(), 0.45);
    for (std::size_t d = 1; d < kDegrees.size(); ++d) {
      EXPECT_GT(way[d] - way[d - 1], 0.05) << kDegreeNames[d] << " after " << way[d - 1];
    }
    EXPECT_GT(way.back(), 0.55);
    EXPECT_GE(RmsDifference(results.front(), results.back(), Bounds(templFace.landmarks)), 0.08);
  }
}

// A beard belongs to one face: the target's whole from HIGH up, the template's at LOW, read on the
// result as the merge's own check reads a face.
TEST_F(DegreeTest, ABeardIsTheTargetsAtTheHighDegreesAndTheTemplatesAtLow) {
  if (!HaveEvalPhotos()) {
    GTEST_SKIP() << "no evaluation photos in " << kEval << " (scripts/fetch-eval-photos.sh puts them there)";
  }
  FaceAnalyzer analyzer(models_);
  const struct {
    const char* name;
    fs::path templ;
    fs::path target;
  } cases[] = {
      {"a bearded target on a bare template", kEval / "obama.jpg", kEval / "goatee.jpg"},
      {"a bare target on a bearded template", kEval / "goatee.jpg", kEval / "obama.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RgbImage templ = Load(c.templ);
    const RgbImage target = Load(c.target);
    const FaceAnalysis templFace = analyzer.Analyze(templ);
    const FaceAnalysis targetFace = analyzer.Analyze(target);
    ASSERT_TRUE(templFace.HasFace() && targetFace.HasFace());
    const bool templBeard = MeasureWear(templ, templFace).beard >= 1;
    const bool targetBeard = MeasureWear(target, targetFace).beard >= 1;
    ASSERT_NE(templBeard, targetBeard) << "one face of the pair has a beard";
    for (std::size_t d = 0; d < kDegrees.size(); ++d) {
      SCOPED_TRACE(kDegreeNames[d]);
      const MergeOutcome merged = MergeFaces(templ, templFace, target, targetFace, kDegrees[d]);
      ASSERT_TRUE(merged.image) << merged.refusal << merged.failure;
      const FaceAnalysis found = analyzer.Analyze(*merged.image);
      ASSERT_TRUE(found.HasFace());
      const double beard = MeasureWear(*merged.image, found).beard;
      if (kDegrees[d] == MergeDegree::kLow) {
        EXPECT_EQ(beard >= 1, templBeard) << beard;
      } else if (kDegrees[d] != MergeDegree::kNormal) {
        EXPECT_EQ(beard >= 1, targetBeard) << beard;
      }
      // Whole or not at all: never a beard read half way. (A bearded template's beard below its jaw
      // line still reads 0.87 at COMPLETE: the strip along the chin's lower edge is kept.)
      EXPECT_TRUE(beard < 0.9 || beard > 1.1) << beard;
    }
  }
}

}  // namespace
}  // namespace tessaly::service
