#pragma once
// Fetching the bytes behind a picture address for display.

#include "platform/net/http_api.h"
#include "text/text.h"

namespace tessaly {

// The body of a GET for `address` (http or https; anything from the first "#" on is dropped), whatever
// the answer's status, following redirects. Empty bytes when the address cannot be parsed, the server
// cannot be reached, or the body grows beyond the download limit of the network settings.
Bytes DownloadUrl(const Text& address);

// The same over the given HTTP API.
Bytes DownloadUrl(HttpApi& api, const Text& address);

}  // namespace tessaly
