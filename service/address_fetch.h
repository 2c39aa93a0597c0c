#pragma once
// Fetching a picture that a request names by address.

#include <cstddef>
#include <optional>
#include <string>

#include "text/text.h"

namespace tessaly::service {

struct FetchLimits {
  // An answer longer than this is not fetched (announced length) or abandoned (while it arrives).
  std::size_t maxBytes = std::size_t{32} * 1024 * 1024;
  int connectTimeoutSeconds = 10;
  // The whole transfer, redirects included.
  int totalTimeoutSeconds = 30;
};

// The body behind an http or https address (redirects followed, to http or https only), when the answer
// has a 2xx status and stays within the limits. No value for any other scheme, an address that cannot
// be parsed or reached, another status, an oversize answer and a time-out. Certificates are verified
// against the system store.
std::optional<Bytes> FetchAddress(const std::string& address, const FetchLimits& limits);

}  // namespace tessaly::service
