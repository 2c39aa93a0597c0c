#pragma once
// Putting the target's face into the template: the target's face is warped onto the template face's
// geometry (triangles over the landmarks plus points around the face), its colour is matched to the
// template's skin, and it is blended in by Poisson cloning under a feathered mask. The result keeps the
// template's size, pose, hair and background. The stages that do it are in merge_stages.h.

#include <optional>
#include <string>
#include <string_view>

#include "service/face_engine.h"
#include "service/rgb_image.h"

namespace tessaly::service {

// How much of the target's face goes in: LOW, NORMAL, HIGH and COMPLETE move the face's geometry and
// its texture a quarter, half, three quarters and all of the way from the template's to the target's
// (the jaw line stays the template's); where one face has a beard and the other none, the lower face is
// the template's below HIGH and the target's from HIGH up.
enum class MergeDegree { kLow, kNormal, kHigh, kComplete };

// "LOW", "NORMAL", "HIGH" or "COMPLETE" (exact case); no value for anything else.
std::optional<MergeDegree> ParseMergeDegree(std::string_view text);

// Milliseconds spent in each step of a merge.
struct MergeTimes {
  double warpMs = 0;
  double colourMs = 0;
  double blendMs = 0;
};

// What a merge gives: the picture, or why there is none.
struct MergeOutcome {
  std::optional<RgbImage> image;
  // Set (in English) when the faces were refused because the result would look wrong, such as heads
  // turned too differently; empty when the merge simply failed (no face, degenerate landmarks).
  std::string refusal;
  // Set (in English, for the log) when the merge failed without a refusal: why there is no picture.
  std::string failure;
};

// The template with the target's face merged in; both analyses must hold a face of their picture.
// The template is taken by value so that a caller done with it can move it in: the result is drawn
// into it instead of into a fresh picture-sized copy. No picture when either analysis has no face or
// the faces are degenerate (landmarks collapsed to a point); a refusal when the heads are turned too
// differently.
MergeOutcome MergeFaces(RgbImage templ, const FaceAnalysis& templFace, const RgbImage& target,
                        const FaceAnalysis& targetFace, MergeDegree degree, MergeTimes* times = nullptr);

// The landmarks the target's face is warped onto in the template, at `degree`: the template's jaw
// line, the target's inner features moved part of the way in (its mouth and the opening of its eyes
// all but whole).
Landmarks MergedLandmarks(const Landmarks& templ, const Landmarks& target, MergeDegree degree);

// What the merge's checks read from a face: how strongly it shows glasses' frames and a beard or
// moustache; each counts as worn at 1 and above.
struct FaceWear {
  double glasses = 0;
  double beard = 0;
};

// The checks' readings for the chosen face of `analysis` in `picture`; zeros when it holds no face.
FaceWear MeasureWear(const RgbImage& picture, const FaceAnalysis& analysis);

// Runs a small merge on made-up pictures so that OpenCV's first-use costs (colour tables, the cloning
// solver) and the face mesh's tables are paid before the first request.
void WarmUpMerge();

}  // namespace tessaly::service
