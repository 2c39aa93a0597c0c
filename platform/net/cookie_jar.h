#pragma once
// The cookies that answers set, kept in memory and sent back on later requests they apply to, under the
// rules browsers and libcurl share (RFC 6265): host-only and domain cookies, paths, expiry, Secure.
//
// Whatever a server sends, the store stays small: a cookie's name and value together take at most
// kMaxCookieBytes, an attribute value longer than kMaxAttributeBytes is ignored, and a domain keeps at
// most kMaxCookiesPerDomain cookies and the store kMaxCookies, the oldest going first.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/net/http_api.h"
#include "text/text.h"

namespace tessaly {

inline constexpr std::size_t kMaxCookieBytes = 4096;
inline constexpr std::size_t kMaxAttributeBytes = 1024;
inline constexpr std::size_t kMaxCookiesPerDomain = 150;
inline constexpr std::size_t kMaxCookies = 3000;

// Cookies set by answers, sent on later requests whose address they match. Every member may be called
// from several threads at once.
class CookieJar {
 public:
  CookieJar() = default;
  CookieJar(const CookieJar&) = delete;
  CookieJar& operator=(const CookieJar&) = delete;

  // Remembers the cookie that one Set-Cookie field value (the text after "Set-Cookie:") sets for an
  // answer from `origin`; a malformed one, or one for a domain `origin` may not set, is ignored.
  // `now` is seconds since the epoch.
  void Store(const HttpAddress& origin, std::string_view setCookie, std::int64_t now);

  // The Cookie header value for a request to `origin` ("a=1; b=2"); empty when no cookie applies.
  Text CookieHeaderFor(const HttpAddress& origin, std::int64_t now) const;

  // Forgets every cookie.
  void Clear();

 private:
  struct Cookie {
    Text name;
    Text value;
    Text domain;  // lower case; the host itself for a host-only cookie
    Text path;
    bool hostOnly = true;
    bool secure = false;
    std::optional<std::int64_t> expiresAt;  // nothing for a session cookie
  };

  // The cookie `setCookie` sets for an answer from `origin`; nothing when it is malformed or not
  // `origin`'s to set.
  static std::optional<Cookie> CookieFrom(const HttpAddress& origin, std::string_view setCookie,
                                          std::int64_t now);
  void DropExpired(std::int64_t now, const Text* domain) const;
  void EvictOldest(const Text* domain);

  mutable std::mutex mutex_;
  // Oldest first: a replaced cookie keeps its place, a new one goes to the end. Mutable so that
  // looking cookies up can drop the expired ones it meets.
  mutable std::vector<Cookie> cookies_;
};

// The store shared by the process's requests.
CookieJar& SharedCookieJar();

}  // namespace tessaly
