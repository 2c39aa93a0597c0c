#pragma once
// Which installed face the toolkit draws Chinese text with.

#include <string>

namespace tessaly {

// The family name of an installed face that covers simplified Chinese; empty when none is known.
// May be slow on its first call; safe to call on any thread.
std::string ChineseFontFamily();

}  // namespace tessaly
