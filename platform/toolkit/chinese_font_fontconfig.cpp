// The Chinese face as fontconfig ranks the faces for simplified Chinese.
#include <fontconfig/fontconfig.h>

#include <memory>

#include "platform/toolkit/chinese_font.h"

namespace tessaly {

// Asks fontconfig for its best match to a sans-serif pattern with language zh-cn and returns the
// first family name of that match, or an empty string when any step fails.
std::string ChineseFontFamily() {
  struct PatternDeleter {
    void operator()(FcPattern* pattern) const { FcPatternDestroy(pattern); }
  };
  using PatternHandle = std::unique_ptr<FcPattern, PatternDeleter>;
  if (FcInit() == FcFalse) {
    return {};
  }
  const PatternHandle wanted(FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif:lang=zh-cn")));
  if (!wanted) {
    return {};
  }
  FcConfigSubstitute(nullptr, wanted.get(), FcMatchPattern);
  FcDefaultSubstitute(wanted.get());
  FcResult result = FcResultNoMatch;
  const PatternHandle match(FcFontMatch(nullptr, wanted.get(), &result));
  FcChar8* family = nullptr;
  if (!match || FcPatternGetString(match.get(), FC_FAMILY, 0, &family) != FcResultMatch ||
      family == nullptr) {
    return {};
  }
  // The string belongs to the match pattern, so it is copied into the result before the handle
  // destroys the pattern.
  return reinterpret_cast<const char*>(family);
}

}  // namespace tessaly
