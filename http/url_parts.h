#pragma once
// Taking a URL apart into the host, port and path that a request needs. Works on text alone and never
// fails: odd input gives odd but well-defined text.

#include <optional>

#include "text/text.h"

namespace tessaly {

// Host of `url`, lower-cased. With `levels` given, keeps only the last labels of the host (see below);
// `mainDomainOnly` keeps one label fewer; `keepPort` keeps a ":port" suffix.
Text GetUrlHost(const Text& url, bool mainDomainOnly = false, bool keepPort = false,
                std::optional<int> levels = std::nullopt);

// Port to connect to: the number after the host's last ":", else 443 for "https" and 80 otherwise.
int GetUrlPort(const Text& url);

// Path, query and fragment after the host, as written; "/" when there is none.
Text GetUrlPath(const Text& url);

}  // namespace tessaly
