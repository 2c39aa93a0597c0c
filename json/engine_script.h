#pragma once
// The script every engine of a JsonObject is loaded with.

#include "text/text.h"

namespace tessaly {

// ASCII text with CR LF line ends: the counting function get__count, an empty line, and a JSON script.
// The JSON script gives the engine JSON.stringify and JSON.parse where it lacks them (compact output,
// own members only; parse throws on anything that is not JSON text) and adds toJSONString and
// parseJSON to Object.prototype as plain, enumerable members. get__count starts at -2 to discount those
// two inherited names.
const Text& EngineScript();

}  // namespace tessaly
