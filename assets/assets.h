#pragma once
// The pictures the program carries inside itself: the main window's background art, the face of its
// merge button and the program icon. Each is a PNG file's bytes, ready for the picture decoder or a
// picture box; assets/make_art.sh draws them.

#include <array>

#include "text/text.h"

namespace tessaly {

// Sizes, in pixels, of the square program icons the program carries.
inline constexpr std::array<int, 3> kProgramIconSizes = {16, 32, 48};

// The backdrop of the main window: PNG, 835 × 519, 8-bit RGBA.
const Bytes& BackgroundArt();

// The merge button's face: PNG, 100 × 38, 8-bit RGB; tiled into its 101 × 39 label.
const Bytes& MergeButtonArt();

// The program icon at `size` × `size` pixels (PNG, 8-bit RGBA) for a size in kProgramIconSizes;
// empty bytes for any other size.
const Bytes& ProgramIcon(int size);

}  // namespace tessaly
