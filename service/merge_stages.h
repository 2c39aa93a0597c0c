#pragma once
// The merge's stages and the values they hand on, for the service's own files and its tests:
//   plan (merge_plan.cpp)             which region of which face goes where, at the degree asked
//   warp (merge_warp.cpp)             the target's face drawn onto the template face's geometry
//   colour and light (merge_colour.cpp)  the warped face's skin, hues and light made the template's
//   composite (merge_composite.cpp)   the face blended into the template under a feathered edge
// with what a face wears (merge_wear.cpp) and the shared geometry (merge_geometry.cpp) beside them.
// MergeFaces (face_merge.cpp) runs them in this order. Pictures are 8-bit RGB cv::Mats; every map and
// mask of a stage covers the plan's region of interest (`MergePlan::roi`) of the template unless its
// type says otherwise.

#include <array>
#include <cstdint>
#include <functional>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "service/face_engine.h"
#include "service/face_merge.h"
#include "service/face_mesh.h"
#include "service/landmark_regions.h"

namespace tessaly::service::merge {

using Points = std::vector<cv::Point2f>;

// Why a stage gave nothing: the faces were refused (the result would look wrong), or the merge
// could not be made of them.
struct MergeFailure {
  enum class Kind { kRefused, kFailed };
  Kind kind = Kind::kFailed;
  std::string reason;
};

// A stage's value, or why there is none.
template <typename T>
class Staged {
 public:
  Staged(T value)
      : held_(std::move(value)) {}  // NOLINT(google-explicit-constructor): a stage returns its value
  Staged(MergeFailure failure) : held_(std::move(failure)) {}  // NOLINT(google-explicit-constructor)

  explicit operator bool() const { return std::holds_alternative<T>(held_); }
  T& operator*() { return std::get<T>(held_); }
  const T& operator*() const { return std::get<T>(held_); }
  T* operator->() { return &std::get<T>(held_); }
  const T* operator->() const { return &std::get<T>(held_); }
  const MergeFailure& Failure() const { return std::get<MergeFailure>(held_); }

 private:
  std::variant<T, MergeFailure> held_;
};

inline MergeFailure Failed(std::string reason) { return {MergeFailure::Kind::kFailed, std::move(reason)}; }

// ---- Shared geometry (merge_geometry.cpp) ----

Points ToPoints(const Landmarks& landmarks);
cv::Point2f Mean(const Points& points, LandmarkRange range);
float Distance(cv::Point2f a, cv::Point2f b);
// From the brows' middle up towards the hairline; as long as the brow-to-chin distance.
cv::Point2f UpVector(const Points& landmarks);
// Each point of `points[range]` with a ring of points `radius` around it, so that the convex hull of
// the result keeps every such point at least `radius` from its edge.
void AddRinged(Points& out, const Points& points, LandmarkRange range, float radius);
// The convex polygon `hull` (in picture coordinates) filled in a mask of the size of `roi`.
cv::Mat FillOutline(const Points& hull, const cv::Rect& roi);
// The polygon of `points[range]` widened `grow` times about its centre, filled with `value` into `mask`,
// whose top left corner lies at `offset` of the points' picture.
void FillFeature(cv::Mat& mask, const Points& points, LandmarkRange range, float grow,
                 const cv::Point& offset, double value);

// The luma of an RGB pixel (8-bit levels), as (R + 2G + B) / 4: close enough to the eye's weights for
// telling light from dark, and cheap.
template <typename Pixel>
float Luma(const Pixel& p) {
  return (static_cast<float>(p[0]) + 2.0F * static_cast<float>(p[1]) + static_cast<float>(p[2])) * 0.25F;
}

// How many times a picture with sides `cols` × `rows` is shrunk to be at most `side` on a side.
int ShrinkFactor(int cols, int rows, double side);
// `picture` shrunk by a whole factor to at most `side` on a side, each pixel the mean of the block it
// covers (a whole factor takes the fast path of area averaging); the last rows and columns that make
// no whole block are left out. `picture` itself (not a copy) when it is small enough.
cv::Mat Shrunk(const cv::Mat& picture, double side);

// A map that lives at a reduced scale: `values` holds one value per block of `factor` × `factor`
// pixels of a region of `fullSize` (as Shrunk makes it), so whoever reads it at full size reads it
// through its scale.
struct ReducedMap {
  cv::Mat values;
  int factor = 1;
  cv::Size fullSize;

  // The map enlarged smoothly (bilinearly) to `fullSize`; pixels past the last whole block read the
  // nearest block.
  cv::Mat Enlarged() const;
  // `points` (in the picture whose region at `origin` the map covers) at the map's scale.
  Points ToMap(const Points& points, cv::Point origin) const;
};

// Where a pixel of a row (or column) of `full` length reads a copy of `small` length shrunk by
// `factor`, as bilinear enlarging reads it: the two neighbours and the weight of the second.
struct Taps {
  std::vector<int> first;
  std::vector<int> second;
  std::vector<float> weight;
};
Taps TapsFor(int full, int small, int factor);

// For every pixel of a region, where in the source picture it is read from (CV_32F each); -1 where no
// destination triangle covers it.
struct WarpMaps {
  cv::Mat x;
  cv::Mat y;
};

// ---- What a face wears (merge_wear.cpp) ----

// Where the feature checks read a face: the picture around it turned upright and scaled so that the
// outer eye corners land on fixed places of a small grey patch.
struct UprightFace {
  cv::Mat grey;
  Points landmarks;
};
UprightFace Upright(const cv::Mat& picture, const Points& landmarks);
// 1 and above where the face wears glasses' frames.
double GlassesScore(const UprightFace& face);
// 1 and above where the face has a beard or a moustache.
double BeardScore(const UprightFace& face);
// Where glasses' frames reach: out past the eye corners to the temples and down onto the cheek bones.
Points GlassesFrame(const Points& landmarks);

// ---- The face mesh in the plan and the warp (merge_mesh.cpp) ----

// A face's mesh points in picture pixels with their depth (z away from the camera, on x's scale), in
// the mesh's point order.
using MeshPoints = std::vector<cv::Point3f>;

// The warp over the mesh's own triangles: the target's mesh `source` (in its picture, mirrored when
// the plan mirrors) is drawn onto `destination` (in the template, with the depth that tells which
// triangle lies in front); `sourceVisible` marks, per triangle of MeshTriangles(), those whose texture
// shows in the target (facing its camera, not behind its nose or cheek).
struct MeshWarp {
  MeshPoints destination;
  MeshPoints source;
  std::vector<char> sourceVisible;
  // The template's own mesh, which its regions are drawn from.
  MeshPoints templ;
};

// A face's regions as its mesh draws them, each a closed polygon in the picture; pairs are the
// picture's left one first. The lips, eyes and brows follow the mesh's own outlines; the nose (from
// between the eyes to its tip, without the nostrils), the cheeks (below the eyes, beside the nose, down
// to the mouth's corners) and the forehead (above the brows up to the mesh's edge) are the convex
// outlines of the mesh points that lie there on a frontal face.
struct FaceRegions {
  Points lips;
  std::array<Points, 2> eyes;
  std::array<Points, 2> brows;
  Points nose;
  std::array<Points, 2> cheeks;
  Points forehead;
};
FaceRegions RegionsOf(const MeshPoints& mesh);

MeshPoints ToMeshPoints(const FaceMesh& mesh);
// `mesh` of a face in a picture `width` wide, as the face's mirror image shows it.
MeshPoints MirroredMesh(const MeshPoints& mesh, int width);
// `from` turned, scaled and moved in 3D (a similarity) to fit `to` best, point for point.
MeshPoints AlignMesh(const MeshPoints& from, const MeshPoints& to);
// Per triangle of MeshTriangles(): whether it faces the camera and is not hidden behind a nearer part
// of the mesh.
std::vector<char> VisibleTriangles(const MeshPoints& mesh);
// Where the target's mesh goes on the template's head at a degree's `shape`: the target's mesh turned
// into the template head's pose, its points moved `shape` of the way from the template's towards it;
// the mouth and the eyes keep most of their own shape, and the mesh's edge stays the template's.
// The eyes keep the target's own shape when `targetsEyes`, else the template's.
MeshPoints DestinationMesh(const MeshPoints& templ, const MeshPoints& target, double shape,
                           bool targetsEyes = true);
// The inner features of `points` (landmarks of the target as the warp reads it) carried through the
// mesh onto the template; `fallback`'s points where the mesh does not show them.
Points ThroughMesh(const Points& points, const MeshWarp& mesh, const Points& fallback);
// Works out the mesh's tables that the functions above share (its mirror, which points keep their own
// shape, which lie in which region), so that the first merge on meshes does not pay for them.
void PrepareMeshTables();
// The warp maps of `mesh` over `roi`: each pixel is read through the nearest triangle facing the
// camera; through `outside`'s maps beyond the mesh and where that triangle's texture is hidden in the
// target.
WarpMaps BuildMeshWarpMaps(const MeshWarp& mesh, const cv::Rect& roi, const WarpMaps& outside);

// ---- Plan (merge_plan.cpp) ----

// What a degree asks of the merge.
struct DegreeSettings {
  // How far the face's geometry moves from the template's towards the target's (aligned): 0 keeps
  // the template's, 1 takes the target's. The jaw line stays the template's, and the eyes and the
  // mouth keep most of their own opening whatever the degree.
  double shape;
  // The share of the target's texture in the face; the rest is the template's own face drawn onto
  // the same geometry, so that the two never show as doubled features.
  double texture;
  // The share of the target's texture over the lower face where one face has a beard or moustache and
  // the other has none: 0 keeps the template's (its beard or its bare chin) whole, 1 brings in the
  // target's whole.
  double beardTexture;
  // 1: the target's skin tone is moved fully to the template's; 0: it is kept.
  double colour;
  // How far above the brows the fully replaced region reaches, as a fraction of the brow-to-chin
  // distance. Every degree replaces the brows whole; reaching further up the forehead brings in the
  // target's fringe or hairline more often than skin.
  double foreheadReach;
  // Only the inner features (brows, eyes, nose, mouth) are replaced, not the cheeks and the jaw line.
  bool innerOnly;
};
DegreeSettings SettingsFor(MergeDegree degree);

// What the pair's faces wear that the replaced region has to take in whole.
struct Wearing {
  bool templGlasses = false;
  bool targetGlasses = false;
  // Either face wears glasses: their frames go whole.
  bool glasses = false;
  // One face has a beard or moustache and the other has none: the lower face takes one face's texture
  // whole (the degree's beard share), so that neither beard is cut or shows through the other face.
  bool beardsDiffer = false;
};

// The feathered edge of the blend, in template pixels: it fades in over `feather`, starting `shrink`
// inside the outline; the features lie `full` inside the outline, where the blend is whole.
struct BlendEdge {
  double shrink = 0;
  double feather = 0;
  float full = 0;
};

// Which region of which face goes where: the target's face (its points `source`, mirrored when
// `mirror`) is drawn onto `destination` in the template, inside `outline`, fading in along `edge`.
// Sizes are in template pixels; `faceWidth`, the template's jaw width, is the unit they are set in.
struct MergePlan {
  DegreeSettings settings{};
  // The target is turned the other way: it is read mirrored rather than warped across its own nose.
  bool mirror = false;
  Points templPoints;
  // The target's landmarks as they are drawn from (mirrored when `mirror`).
  Points targetPoints;
  float faceWidth = 0;
  // How many times the target's face is enlarged to the template's.
  float enlargement = 1;
  Wearing wearing;
  // The landmarks and the support points around them where the target's go in the template, and the
  // target's own in the same order (in its picture, mirrored when `mirror`).
  Points destination;
  Points source;
  BlendEdge edge;
  // The outline of the region whose face is replaced (a convex polygon, template coordinates).
  Points outline;
  // A polygon (roi coordinates) that stays the template's outright; empty when there is none.
  std::vector<cv::Point> keptBelowNose;
  // The template's own support points, in the order of `destination`: where the template's own face
  // is drawn from onto the merged geometry.
  Points templSource;
  // The region the cloning takes its colours from (a convex polygon, template coordinates): the
  // template's face up to the outline's reach above the brows.
  Points cloneRegion;
  // The template's region that every later stage covers.
  cv::Rect roi;
  // The eyes are the target's (see TargetsEyes).
  bool targetsEyes = true;
  // Set when both faces have a mesh: the warp follows it, and the landmarks above follow the mesh.
  std::optional<MeshWarp> mesh;
  // The template's own mesh drawn onto the same destination, set with `mesh`.
  std::optional<MeshWarp> templMesh;
};

// The angle between the directions two heads face, in degrees.
double DegreesApart(const FacePose& one, double otherYaw, double otherPitch);
// `landmarks` of a face in a picture `width` wide, as the face's mirror image shows them.
Points Mirrored(const Points& landmarks, int width);
// The landmarks the target's face is warped onto (see MergedLandmarks).
Points DestinationLandmarks(const Points& templ, const Points& target, double shape, bool targetsEyes = true);
// Whether the merged eyes are the target's (its texture and opening whole) rather than the template's:
// an eye is one face's, since two irises or lids mixed show doubled, and glasses' frames go whole.
bool TargetsEyes(const DegreeSettings& settings, bool glasses);
// Landmarks plus the forehead and frame points, in the same order for every face.
Points SupportPoints(const Points& landmarks);
// The outline of the region of the template whose face is replaced (see merge_plan.cpp).
Points FaceOutline(const Points& landmarks, const Points& templ, const DegreeSettings& settings,
                   const Wearing& wearing, float full);

// The plan for merging the target's chosen face into the template's at `degree`, over both faces'
// meshes where both have one; refused when the heads are turned too far apart, failed when a face is
// degenerate or lies outside its picture.
Staged<MergePlan> PlanMerge(const cv::Mat& templ, const FaceAnalysis& templFace, const cv::Mat& target,
                            const FaceAnalysis& targetFace, MergeDegree degree);

// ---- Warp (merge_warp.cpp) ----

using Triangle = std::array<int, 3>;
// Delaunay triangles over `points`, as indices into it.
std::vector<Triangle> Triangulate(const Points& points);

// The piecewise affine maps that carry `source` onto `destination` over `triangles`, for `roi`.
WarpMaps BuildWarpMaps(const Points& destination, const Points& source,
                       const std::vector<Triangle>& triangles, const cv::Rect& roi);

// The target's face drawn onto the template face's geometry over the plan's roi.
struct WarpedFace {
  cv::Mat face;
  // 255 where the face's pixel was read from inside the target, 0 elsewhere (the face holds the
  // target's border repeated there).
  cv::Mat covered;
  // The template's own face drawn onto the same geometry; empty when the degree takes the target's
  // texture whole everywhere.
  cv::Mat templ;
};
// The degree takes the target's texture whole everywhere: the template's own face is not drawn.
bool TakesTargetTextureWhole(const MergePlan& plan);
// `templ` is the template's picture, read for its own face where the degree keeps a share of it.
WarpedFace WarpFace(const cv::Mat& target, const MergePlan& plan, const cv::Mat& templ = {});

// The share of the target's texture at every pixel of the plan's roi (CV_32F, 0..1): the degree's
// share over the face; whole over the eyes' and the mouth's openings, which keep the target's shape,
// and over glasses' frames, which go whole; the degree's beard share over the lower face where beards
// differ, changing smoothly across the cheeks. Empty when it is whole everywhere.
cv::Mat TextureShare(const MergePlan& plan);

// ---- The blend's region (merge_composite.cpp) ----

// Where the face goes in, over the plan's roi.
struct BlendRegion {
  // Distance of every pixel to the edge of the replaced region (CV_32F, 0 outside), and to the edge
  // of its outer outline, where hair meets the face (the same unless beards differ).
  cv::Mat inside;
  cv::Mat outerInside;
  // The cloned region: pulled in from the outline by the edge's shrink (CV_8U, 255 inside).
  cv::Mat cloneMask;
  // The share of the target's texture (see TextureShare) and the template's own face on the merged
  // geometry that makes up the rest; both empty when the target's texture goes in whole.
  cv::Mat texture;
  cv::Mat templFace;
  // Where beards differ, the lower face (see OneFacesBeard); empty otherwise.
  cv::Mat beard;
  // How much of each pixel either picture has covered by something over its face (CV_32F, 0..1; see
  // Occluders): the template is kept there, except in the lower face where beards differ, which goes
  // in whole. Empty where nothing was looked for.
  cv::Mat occluded;
};
// Where one face has a beard or moustache and the other has none, how far each pixel of the plan's roi
// lies in the lower face that takes one face's texture whole (CV_32F, 0..1): there the face goes in
// whole up to the outline, whatever the hair test reads, since a beard is no hair to keep. Empty when
// beards do not differ.
cv::Mat OneFacesBeard(const MergePlan& plan);
// The plan's region as far as the warped face covers it; failed when it covers too little.
Staged<BlendRegion> RegionFor(const MergePlan& plan, const cv::Mat& covered);

// ---- Occlusion (merge_occlusion.cpp) ----

// Where a picture's face is read for occluders.
struct OcclusionSetting {
  // Where the picture passed lies in the picture its mesh and landmarks are given in.
  cv::Point origin;
  float faceWidth = 0;
  // Glasses' frames are a feature of the face: they go whole or stay whole, never cut by occlusion.
  bool glasses = false;
};
// How much of each pixel of `picture` something covers the face at (hair, a brim, a hand, a
// microphone, background past the cheek), 0..1 at a reduced scale: told from the skin read on the
// mesh's cheeks and nose by colour and roughness; inside the brows, eyes and frames only where it joins
// an occluder outside them; never below the nose, where the mouth and beards are.
ReducedMap OccludersOf(const cv::Mat& picture, const MeshPoints& mesh, const Points& landmarks,
                       const OcclusionSetting& setting);
// Both pictures' occluders over the plan's roi at full size (CV_32F, the larger of the two): the
// target's are left out and the template's stay on top. Empty without the faces' meshes.
cv::Mat Occluders(const cv::Mat& scene, const WarpedFace& warped, const MergePlan& plan);

// ---- Colour and light (merge_colour.cpp) ----

// A skin's colour with its spread, in Lab (L 0..100, a and b about 0).
struct SkinColour {
  cv::Scalar mean;
  cv::Scalar spread;
};
// `picture` (8-bit RGB) in Lab as CV_32FC3.
cv::Mat LabOf(const cv::Mat& picture);
// The colour of `labFloat` under `skin`, read twice: the second time without the pixels far from the
// first reading.
SkinColour SkinColourOf(const cv::Mat& labFloat, const cv::Mat& skin);
// The skin colour of `picture` under `skin`, read from a small copy.
SkinColour SkinColourAround(const cv::Mat& picture, const cv::Mat& skin);
// The bare skin of a face inside `roi`: forehead, cheeks and nose above the nostrils.
cv::Mat SkinMask(const Points& landmarks, const cv::Rect& roi, float faceWidth, bool glasses);

// The bare skin of a face from its mesh's regions inside `roi`: cheeks and nose, without the outline of
// glasses' frames (`landmarks` tell where they rest) when it wears them.
cv::Mat MeshSkinMask(const FaceRegions& regions, const Points& landmarks, const cv::Rect& roi, bool glasses);

// A colour's chroma per unit of its lightness, (a*, b*) / (L* + 16). A colour cast (a gain per channel
// of the light or of the camera's balance) moves every colour's chromaticity by about the same, and a
// colour lit brighter or dimmer keeps its own: lips, eyes and teeth keep their offset from the skin
// here through a cast and a change of light alike.
using Chromaticity = cv::Vec2f;
Chromaticity ChromaticityOf(const cv::Scalar& lab);
// How many bands of lightness a one-toned picture's tone is read in.
inline constexpr int kToneBands = 20;
// The chromaticity of a one-toned picture (grey, sepia, a toned print) in each twentieth of the
// lightness: a print's tone changes fastest towards white, where its brightest channel clips.
using ToneCurve = std::array<Chromaticity, kToneBands>;
// The tone of `picture` when all of it is one tone (every colour's chromaticity follows from its
// lightness); nothing for a colour picture.
std::optional<ToneCurve> OneTone(const cv::Mat& picture);
// The part of a skin's chromaticity that no human skin shows: how far it lies outside the band of hues
// that skins of every tone lie in. A blue, green or magenta skin tells a cast.
Chromaticity CastOf(const SkinColour& skin);

// How the face's colours are moved to the template's skin, one map for every pixel, in chromaticity
// about each face's neutral (its grey less the cast): the skin lands on the template's, and every other
// colour keeps its offset from the skin, turned and scaled with it. The turn is whole for hues near
// the skin's (lips, lids, a flush) and fades out for hues far from it (blue or green eyes, a green
// scarf), which no skin tone moves. The target's cast goes and the template's comes in its place. A
// one-toned template's tone replaces the face's colours outright.
struct ColourMove {
  Chromaticity ownNeutral;
  Chromaticity templNeutral;
  // Added to every colour: what the turn leaves of the way from the target's skin to the template's.
  Chromaticity offset;
  // The turn and scale (a 2 × 2 matrix) of a colour whose hue about the neutral lies in each degree.
  std::array<cv::Matx22f, 360> turnByHue{};
  std::optional<ToneCurve> tone;
  // The degree's share of the move (1: whole).
  float share = 1;

  // Where the chromaticity `q` goes, for a pixel drawn at `lightness` (L*).
  Chromaticity Moved(const Chromaticity& q, float lightness) const;
};
ColourMove FitColourMove(const SkinColour& own, const SkinColour& templ, const std::optional<ToneCurve>& tone,
                         double share);
// The template's large-scale light on the face: per block, the cube root of the ratio of the template
// skin's smoothed luminance to the face skin's (so it scales L* + 16), each read from its own skin
// (`faceSkin`, `sceneSkin`: CV_8U masks over the roi) and carried smoothly over the features.
ReducedMap LightGain(const cv::Mat& face, const cv::Mat& faceSkin, const cv::Mat& scene,
                     const cv::Mat& sceneSkin, float faceWidth);
// The light that brings the face's skin (`own`) to the template's (`templ`) over a face of `size`: the
// ratio of their L* + 16, alike for every pixel, so that features keep their contrast to the skin.
ReducedMap UniformLight(const SkinColour& own, const SkinColour& templ, cv::Size size);
// `face` with every pixel moved by `move` and lit by `light` (a map of the factor on L* + 16).
cv::Mat MoveColourAndLight(const cv::Mat& face, const ColourMove& move, const ReducedMap& light);
// `face` made as sharp and as grainy as `scene`, each read on its own skin: its finest detail scaled
// and, where that falls short, fine grain added.
cv::Mat MatchGrain(const cv::Mat& face, const cv::Mat& faceSkin, const cv::Mat& scene,
                   const cv::Mat& sceneSkin);
// The fine grain of `picture` on `skin`: the robust spread of its luma less its blur by a pixel.
double GrainOf(const cv::Mat& picture, const cv::Mat& skin);
// `face` (its skin under `faceSkin`) moved to the colour and light of `scene`'s skin (under
// `sceneSkin`), `share` of the way in colour, with the template's tone when it has one.
cv::Mat MatchColour(const cv::Mat& face, const cv::Mat& faceSkin, const cv::Mat& scene,
                    const cv::Mat& sceneSkin, const std::optional<ToneCurve>& tone, double share);
// How much each block of `picture` shrunk to the skin's reading size looks like `skin` (CV_32F, 0..1).
cv::Mat SkinLikeness(const cv::Mat& picture, const SkinColour& skin, float faceWidth);
// The brows, eyes, nose, mouth and any glasses' frames of a face, each widened by `radius`, filled in a
// mask of the size of `roi`.
cv::Mat FeatureRegions(const Points& landmarks, bool glasses, float radius, const cv::Rect& roi);
// The same with the brows, eyes, nose and mouth of the face's mesh (`landmarks` place any glasses).
cv::Mat FeatureRegions(const FaceRegions& regions, const Points& landmarks, bool glasses, float radius,
                       const cv::Rect& roi);
// `scene` with the difference from `face` along the edge of `mask` held near its smoothed value.
cv::Mat SteadyBoundary(const cv::Mat& face, const cv::Mat& scene, const cv::Mat& mask, const cv::Mat& skin);
// The smooth colour correction that Poisson cloning of `face` into `scene` under `mask` applies, at the
// cloning's reduced scale (CV_32FC3).
ReducedMap CloneCorrection(const cv::Mat& face, const cv::Mat& scene, const cv::Mat& mask,
                           const cv::Mat& skin);

// The template skin's colour as the composite reads it, in 8-bit RGB.
struct SkinTone {
  cv::Vec3f rgb;
  float luma = 0;
  // 1 / luma, with the darkest skin taken as 16.
  float perSkin = 0;
  // The skin's colour apart from its light, and 1 / its squared size (0 for a grey skin).
  cv::Vec3f tint;
  float perTint = 0;
};
SkinTone ToneOf(const SkinColour& skin);

// The most a pixel lighter than the skin takes of the cloning's colour correction, as a multiple of
// what the skin takes.
inline constexpr float kMostCorrectionShare = 1.5F;

// How many stretches across the brows the lift is measured in: a brim's or a fringe's shadow is often
// deeper over the nose than at the temples.
inline constexpr int kLiftStretches = 5;

// How much the light of a face's brows and lower forehead is lifted: whole from the brows up, fading
// out to the upper lids, and changing smoothly across from one stretch's lift to the next. No pixel is
// lifted past the light its stretch is lifted towards, so what already lies in the light there (a
// shadow may end above the lids) keeps its own.
struct BrowLift {
  std::array<float, kLiftStretches> extra{};
  std::array<float, kLiftStretches> towards{};
  bool any = false;
  // Where the brows start (across is measured from there) and their middle (up is measured from
  // there), in roi coordinates.
  cv::Point2f browStart;
  cv::Point2f browMiddle;
  cv::Point2f up;
  cv::Point2f across;
  float browWidth = 1;
  float eyesBelow = 1;

  // Where `pixel` (in the roi) lies across the brows, in stretches from the first brow's end.
  float Stretch(cv::Point2f pixel) const;
  // The gain for the pixel at (x, y) of the roi, of luma `luma`.
  float At(int x, int y, float luma) const;
};
// The lift that brings the light of the face's lower forehead (`faceLuma` at a pixel of the roi, as the
// face will be drawn) towards the template's (`scene`) there, where the face's lies in a deep shadow.
BrowLift MeasureBrowLift(const cv::Mat& scene, const Points& destination, const cv::Mat& covered,
                         const cv::Rect& roi, float skinLight,
                         const std::function<float(int, int)>& faceLuma);

// The warped face made to the template's skin, and what the composite draws it with.
struct ColouredFace {
  cv::Mat face;
  SkinTone tone;
  // How skin-like both pictures are (CV_32F, 1 on skin), with the features counted as skin.
  cv::Mat skin;
  ReducedMap correction;
  BrowLift lift;
};
// The warped face made to the template's skin and light; `templ` is the whole template picture.
ColouredFace ColourAndLight(const cv::Mat& templ, const WarpedFace& warped, const MergePlan& plan,
                            const BlendRegion& region);

// ---- Composite (merge_composite.cpp) ----

// `coloured` blended into `into` (the template's roi) over `region`.
void Composite(cv::Mat& into, const ColouredFace& coloured, const BlendRegion& region, const MergePlan& plan);

}  // namespace tessaly::service::merge
