/*
 * Splits a URL by text search alone, with 1-based positions. GetUrlHost takes one of two routes:
 * it counts labels back from the end when `levels` is given, even as 0, and otherwise cuts between
 * the scheme and the next slash. Port and path both build on that host: the port reads the suffix
 * kept on it, the path finds the host again in the original text.
 */
#include "http/url_parts.h"

#include "http/cookies.h"

namespace tessaly {
namespace {

// Drops a ":port" suffix unless it is wanted.
Text ApplyPortRule(Text host, bool keepPort) {
  if (!keepPort) {
    const int colon = Find(host, ":");
    if (colon != kNotFound) {
      host = Left(host, colon - 1);
    }
  }
  return host;
}

Text HostNormalForm(const Text& url, bool mainDomainOnly, bool keepPort) {
  Text lowered = ToLowerAscii(url);
  // The added slash gives TextBetween its closing marker even for a bare "example.com".
  if (lowered.empty() || lowered.back() != '/') {
    lowered.push_back('/');
  }
  Text host;
  if (Left(lowered, 8) == "https://") {
    host = TextBetween(lowered, "https://", "/");
  } else {
    if (!Contains(lowered, "http://")) {
      lowered.insert(0, "http://");
    }
    host = TextBetween(lowered, "http://", "/");
  }
  if (mainDomainOnly) {
    const TextList labels = Split(host, ".");
    if (labels.size() > 1) {
      host = labels[labels.size() - 2] + "." + labels.back();
    }
  }
  return ApplyPortRule(std::move(host), keepPort);
}

Text HostByLevels(const Text& url, bool mainDomainOnly, bool keepPort, int levels) {
  Text host = RemoveAll(RemoveAll(ToLowerAscii(url), "http://"), "https://");
  const int slash = Find(host, "/");
  if (slash != kNotFound) {
    host = Left(host, slash - 1);
  }
  const int length = static_cast<int>(host.size());
  int cursor = length;
  // For "a.b.example.com" and one level, `cursor` stops at the dot at 12 and `lastDot` is 4:
  // `mainDomainOnly` leaves "example.com"; otherwise `dotBefore` is 2 and "b.example.com" stays.
  for (int i = 0; i < levels && cursor != kNotFound; ++i) {
    cursor = cursor <= 1 ? kNotFound : FindLast(host, ".", cursor);
  }
  const int lastDot = cursor <= 1 ? kNotFound : FindLast(host, ".", cursor);
  if (mainDomainOnly) {
    host = Right(host, length - lastDot);
  } else if (lastDot != kNotFound) {
    const int dotBefore = lastDot <= 1 ? kNotFound : FindLast(host, ".", lastDot);
    if (dotBefore != kNotFound) {
      host = Right(host, length - dotBefore);
    }
  }
  return ApplyPortRule(std::move(host), keepPort);
}

}  // namespace

Text GetUrlHost(const Text& url, bool mainDomainOnly, bool keepPort, std::optional<int> levels) {
  if (levels.has_value()) {
    return HostByLevels(url, mainDomainOnly, keepPort, *levels);
  }
  return HostNormalForm(url, mainDomainOnly, keepPort);
}

int GetUrlPort(const Text& url) {
  const Text host = GetUrlHost(url, false, true);
  const int colon = FindLast(host, ":");
  if (colon == kNotFound) {
    return ToLowerAscii(Left(url, 5)) == "https" ? 443 : 80;
  }
  return TextToInt(Middle(host, colon + 1, static_cast<int>(host.size())));
}

Text GetUrlPath(const Text& url) {
  const Text host = GetUrlHost(url);
  const int hostAt = Find(url, host, 1, true);
  const int slash = Find(url, "/", hostAt);
  if (slash <= 0) {
    return "/";
  }
  return Middle(url, slash, static_cast<int>(url.size()));
}

}  // namespace tessaly
