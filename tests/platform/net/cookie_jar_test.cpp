/*
 * Checks a cookie store: which Set-Cookie fields it accepts, which cookies it sends to an address,
 * and how they expire, replace each other and make room. Store takes the origin, the field and the
 * time; CookieHeaderFor takes an address and a time and returns the header text. The tests see the
 * jar only through that text, so refused, expired and non-matching cookies all look alike: absent.
 * Time is passed in as seconds, so nothing has to wait. The thread test clears the shared jar
 * before and after; the other tests use jars of their own.
 */
#include "platform/net/cookie_jar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessaly {
namespace {

// Tue, 14 Nov 2023 22:13:20 GMT.
constexpr std::int64_t kNow = 1'700'000'000;

// "http[s]://host/target" as a request address.
HttpAddress Address(std::string_view url) {
  // The text must start with one of the two schemes, because 7 or 8 characters are cut off without
  // a further check. A port in the text is not split off either; it would stay part of the host.
  const bool secure = url.starts_with("https://");
  url.remove_prefix(secure ? 8 : 7);
  // Without a slash, find gives npos, so the whole rest is the host and the target becomes "/". A
  // query stays in the target: "/docs/page?q=/a/b" is passed on whole.
  const std::size_t slash = url.find('/');
  return {secure, Text(url.substr(0, slash)), secure ? 443 : 80,
          slash == std::string_view::npos ? Text("/") : Text(url.substr(slash))};
}

// The origin matters as much as the field: it supplies the default domain and path and decides
// whether Secure is accepted.
struct SetCookie {
  std::string origin;
  std::string field;
};

// The order of the stored fields counts, since cookies with equally long paths are sent oldest
// first. An empty expected text means that no cookie is sent.
struct MatchCase {
  std::string name;
  std::vector<SetCookie> stored;
  std::string request;
  std::string expected;
};

TEST(CookieJar, SendsCookiesToTheHostsPathsAndSchemesTheyMatch) {
  // The size limit counts name and value without the "=": one byte for "a" and kMaxCookieBytes - 1
  // for the value reach it exactly. One more byte is refused, as the next test shows.
  const std::string longest(kMaxCookieBytes - 1, 'x');
  // Domains and paths match at whole parts only. "badexample.com" ends in "example.com" but has no
  // dot before it, and "/apis" starts with "/api" but has no slash after it. The default path is
  // the origin's path up to its last slash, with the query left out: "/docs/page?q=/a/b" gives
  // "/docs". The relative Path row comes from "/x/y", whose default is "/x", so a request for "/"
  // gets nothing. In the ordering row "/app/x" precedes "/app", and the two cookies for "/" follow
  // in the order they were stored.
  const MatchCase cases[] = {
      {"host-only to its host", {{"http://example.com/", "a=1"}}, "http://example.com/", "a=1"},
      {"host-only, host in other case", {{"http://Example.com/", "a=1"}}, "http://EXAMPLE.COM/x", "a=1"},
      {"host-only not to a subdomain", {{"http://example.com/", "a=1"}}, "http://www.example.com/", ""},
      {"host-only not to the parent", {{"http://www.example.com/", "a=1"}}, "http://example.com/", ""},
      {"domain to a sibling",
       {{"http://www.example.com/", "a=1; Domain=.Example.COM"}},
       "http://shop.example.com/",
       "a=1"},
      {"domain to itself",
       {{"http://www.example.com/", "a=1; domain=example.com"}},
       "http://example.com/",
       "a=1"},
      {"domain equal to the host reaches subdomains",
       {{"http://example.com/", "a=1; Domain=example.com"}},
       "http://deep.www.example.com/",
       "a=1"},
      {"domain not to a look-alike",
       {{"http://www.example.com/", "a=1; Domain=example.com"}},
       "http://badexample.com/",
       ""},
      {"single-label domain equal to the host is host-only",
       {{"http://localhost/", "a=1; Domain=localhost"}},
       "http://a.localhost/",
       ""},
      {"single-label domain equal to the host still reaches it",
       {{"http://localhost/", "a=1; Domain=localhost"}},
       "http://localhost/",
       "a=1"},
      {"IP domain equal to the host",
       {{"http://10.0.0.1/", "a=1; Domain=10.0.0.1"}},
       "http://10.0.0.1/",
       "a=1"},
      {"default path is the directory",
       {{"http://example.com/docs/page?q=/a/b", "a=1"}},
       "http://example.com/docs/other",
       "a=1"},
      {"default path not above it", {{"http://example.com/docs/page", "a=1"}}, "http://example.com/", ""},
      {"default path not to a longer name",
       {{"http://example.com/docs/page", "a=1"}},
       "http://example.com/docsx",
       ""},
      {"default path of a top-level page",
       {{"http://example.com/page", "a=1"}},
       "http://example.com/other/x",
       "a=1"},
      {"relative Path means the default",
       {{"http://example.com/x/y", "a=1; Path=z"}},
       "http://example.com/",
       ""},
      {"path prefix at a slash",
       {{"http://example.com/", "a=1; Path=/api"}},
       "http://example.com/api/v1",
       "a=1"},
      {"path equal", {{"http://example.com/", "a=1; PATH=/api"}}, "http://example.com/api?x=1", "a=1"},
      {"path prefix ending in slash",
       {{"http://example.com/", "a=1; Path=/api/"}},
       "http://example.com/api/v1",
       "a=1"},
      {"path prefix inside a name",
       {{"http://example.com/", "a=1; Path=/api"}},
       "http://example.com/apis",
       ""},
      {"path is case-sensitive", {{"http://example.com/", "a=1; Path=/api"}}, "http://example.com/API", ""},
      {"secure over https", {{"https://example.com/", "a=1; Secure"}}, "https://example.com/", "a=1"},
      {"secure not over http", {{"https://example.com/", "a=1; secure"}}, "http://example.com/", ""},
      {"secure from http is refused", {{"http://example.com/", "a=1; Secure"}}, "https://example.com/", ""},
      {"plain cookie over https", {{"http://example.com/", "a=1; HttpOnly"}}, "https://example.com/", "a=1"},
      {"longer paths first, then older",
       {{"http://example.com/", "a=1"},
        {"http://example.com/", "b=2; Path=/app/x"},
        {"http://example.com/", "c=3; Path=/app"},
        {"http://example.com/", "d=4; Path=/"}},
       "http://example.com/app/x/y",
       "b=2; c=3; a=1; d=4"},
      {"blanks and tabs trimmed, inner ones kept",
       {{"https://example.com/", " \tname \t= two words\t ;\tpath = /p ; SECURE"}},
       "https://example.com/p",
       "name=two words"},
      {"value holding '='",
       {{"http://example.com/", "tok=a=b==; Path=/"}},
       "http://example.com/",
       "tok=a=b=="},
      {"empty value", {{"http://example.com/", "e="}}, "http://example.com/", "e="},
      {"largest cookie", {{"http://example.com/", "a=" + longest}}, "http://example.com/", "a=" + longest},
      {"unknown attributes ignored",
       {{"http://example.com/", "a=1; SameSite=Lax; Priority=High; x"}},
       "http://example.com/",
       "a=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a new jar, so a cookie from an earlier row cannot satisfy a later one.
    CookieJar jar;
    for (const auto& set : c.stored) {
      jar.Store(Address(set.origin), set.field, kNow);
    }
    EXPECT_EQ(jar.CookieHeaderFor(Address(c.request), kNow), c.expected);
  }
}

struct RefusedCase {
  std::string name;
  std::string origin;
  std::string field;
  std::string probe;  // a further address the cookie must not reach
};

TEST(CookieJar, IgnoresMalformedCookiesAndForeignDomains) {
  const RefusedCase cases[] = {
      {"no '='", "http://example.com/", "session", "http://example.com/"},
      {"empty name", "http://example.com/", " =v", "http://example.com/"},
      {"control byte in the value", "http://example.com/", std::string("a=b\x01c"), "http://example.com/"},
      {"line break in the value", "http://example.com/", "a=b\r\nX-Evil: 1", "http://example.com/"},
      {"DEL in the name", "http://example.com/", "a\x7F=1", "http://example.com/"},
      {"zero byte in the value", "http://example.com/", std::string("a=b\0c", 5), "http://example.com/"},
      {"name and value too long", "http://example.com/", "a=" + std::string(kMaxCookieBytes, 'x'),
       "http://example.com/"},
      {"another site", "http://www.example.com/", "a=1; Domain=other.com", "http://other.com/"},
      {"a sibling's domain", "http://a.example.com/", "a=1; Domain=b.example.com", "http://b.example.com/"},
      {"a subdomain of the host", "http://example.com/", "a=1; Domain=www.example.com",
       "http://www.example.com/"},
      {"top-level domain", "http://www.example.com/", "a=1; Domain=com", "http://other.com/"},
      {"top-level domain with a dot", "http://www.example.com/", "a=1; Domain=.com", "http://other.com/"},
      {"single-label parent", "http://a.localhost/", "a=1; Domain=localhost", "http://b.localhost/"},
      {"suffix of an IP host", "http://192.168.0.1/", "a=1; Domain=168.0.1", "http://10.168.0.1/"},
      {"other IP", "http://192.168.0.1/", "a=1; Domain=192.168.0.2", "http://192.168.0.2/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CookieJar jar;
    jar.Store(Address(c.origin), c.field, kNow);
    // Nothing may reach the origin either: a bad Domain drops the cookie instead of turning it
    // into a host-only one.
    EXPECT_EQ(jar.CookieHeaderFor(Address(c.origin), kNow), "");
    EXPECT_EQ(jar.CookieHeaderFor(Address(c.probe), kNow), "");
  }
}

// askedAt is an absolute time like kNow, not an age; the cookie itself is stored at kNow.
struct ExpiryCase {
  std::string name;
  std::string field;
  std::int64_t askedAt;
  bool sent;
};

TEST(CookieJar, ExpiresByMaxAgeOrDate) {
  // kNow + 6400 is Wed, 15 Nov 2023 00:00:00 GMT.
  const std::string midnight = "Expires=Wed, 15 Nov 2023 00:00:00 GMT";
  // The moment of expiry already counts as expired: with Max-Age=60 the cookie is sent at kNow +
  // 59 but not at kNow + 60. Max-Age beats Expires whichever comes first in the field. A malformed
  // Max-Age counts as absent, so "1e3" leaves the date in force, and "+5" without a date makes a
  // session cookie that is still sent at kNow + 100. The huge value must not overflow into a time
  // in the past.
  const ExpiryCase cases[] = {
      {"max-age, a second before", "a=1; Max-Age=60", kNow + 59, true},
      {"max-age, at the end", "a=1; Max-Age=60", kNow + 60, false},
      {"max-age zero", "a=1; Max-Age=0", kNow, false},
      {"negative max-age", "a=1; Max-Age=-5", kNow, false},
      {"huge max-age saturates", "a=1; Max-Age=99999999999999999999999999", kNow + 400'000'000, true},
      {"date, a second before", "a=1; " + midnight, kNow + 6399, true},
      {"date, at the time", "a=1; " + midnight, kNow + 6400, false},
      {"date in the past", "a=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT", kNow, false},
      {"old date form", "a=1; expires=Wednesday, 15-Nov-23 00:00:00 GMT", kNow + 6400, false},
      {"max-age wins over a past date", "a=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=60", kNow + 30,
       true},
      {"max-age wins over a later date", "a=1; Max-Age=60; " + midnight, kNow + 61, false},
      {"malformed max-age leaves the date", "a=1; Max-Age=1e3; " + midnight, kNow + 6400, false},
      {"plus sign is no max-age", "a=1; Max-Age=+5", kNow + 100, true},
      {"unparsable date is a session cookie", "a=1; Expires=soon", kNow + 400'000'000, true},
      {"session cookie", "a=1", kNow + 400'000'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CookieJar jar;
    jar.Store(Address("http://example.com/"), c.field, kNow);
    EXPECT_EQ(jar.CookieHeaderFor(Address("http://example.com/"), c.askedAt), c.sent ? "a=1" : "");
  }
}

TEST(CookieJar, ReplacesAndRemovesTheCookieWithTheSameNameDomainAndPath) {
  // The page's default path is "/app", so a field without Path is stored for that path and for
  // this host alone.
  const HttpAddress origin = Address("http://www.example.com/app/page");
  CookieJar jar;
  jar.Store(origin, "a=1", kNow);
  jar.Store(origin, "b=2", kNow);
  jar.Store(origin, "a=3", kNow);  // same default path: replaces, keeping its place
  jar.Store(origin, "a=4; Path=/", kNow);
  jar.Store(origin, "a=5; Domain=example.com; Path=/app", kNow);
  // Three cookies named "a" live side by side because domain or path differs: host-only at "/app",
  // host-only at "/", and example.com at "/app". a=3 took over the place of a=1 and so still
  // precedes b=2; a=5 came later, and a=4 is last for its shorter path.
  EXPECT_EQ(jar.CookieHeaderFor(origin, kNow), "a=3; b=2; a=5; a=4");

  // A cookie is removed by storing it again already expired. Its value does not matter, but name,
  // domain and path must match the stored one.
  jar.Store(origin, "a=gone; Max-Age=0", kNow);
  EXPECT_EQ(jar.CookieHeaderFor(origin, kNow), "b=2; a=5; a=4");
  jar.Store(origin, "a=gone; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT", kNow);
  // The leading dot and the case of the domain are ignored, so this finds the cookie stored for
  // example.com.
  jar.Store(origin, "a=gone; Path=/app; Domain=.EXAMPLE.com; Max-Age=-1", kNow);
  jar.Store(origin, "b=gone; Path=/other; Max-Age=0", kNow);  // another path: b stays
  EXPECT_EQ(jar.CookieHeaderFor(origin, kNow), "b=2");

  jar.Store(origin, "c=3; Max-Age=10", kNow);
  jar.Store(origin, "c=4", kNow);  // a session cookie now
  // The first c would have ended at kNow + 10. That the second is still sent at kNow + 100 shows
  // that a replacement takes over nothing of the old expiry.
  EXPECT_EQ(jar.CookieHeaderFor(origin, kNow + 100), "b=2; c=4");

  jar.Clear();
  EXPECT_EQ(jar.CookieHeaderFor(origin, kNow), "");
}

// "name0=v; name1=v; ..." for the numbers in [first, last).
std::string Numbered(std::string_view name, int first, int last) {
  // An empty range gives "", the same text as the header of a jar with nothing to send.
  // Numbered("c", 50, 52) gives "c50=v; c51=v".
  std::string header;
  for (int i = first; i < last; ++i) {
    header += (header.empty() ? "" : "; ") + std::string(name) + std::to_string(i) + "=v";
  }
  return header;
}

TEST(CookieJarLimits, ADomainKeepsItsNewestCookies) {
  CookieJar jar;
  jar.Store(Address("http://other.example/"), "kept=1", kNow);
  // Of the 200 cookies the first 50 are dropped and 150 stay. These numbers are written out, so
  // they must change together with kMaxCookiesPerDomain. The cookie of the other host is the
  // oldest of all and still stays, because this limit counts each domain by itself.
  for (int i = 0; i < 200; ++i) {
    jar.Store(Address("http://example.com/"), "c" + std::to_string(i) + "=v", kNow);
  }
  EXPECT_EQ(jar.CookieHeaderFor(Address("http://example.com/"), kNow), Numbered("c", 50, 200));
  EXPECT_EQ(jar.CookieHeaderFor(Address("http://other.example/"), kNow), "kept=1");
}

TEST(CookieJarLimits, ExpiredCookiesMakeRoomBeforeLiveOnes) {
  CookieJar jar;
  const HttpAddress origin = Address("http://example.com/");
  jar.Store(origin, "old=1", kNow);
  jar.Store(origin, "short=1; Max-Age=10", kNow);
  // "old" and "short" take two places, so these cookies fill the domain exactly to its limit
  // without pushing anything out.
  const int rest = static_cast<int>(kMaxCookiesPerDomain) - 2;
  for (int i = 0; i < rest; ++i) {
    jar.Store(origin, "c" + std::to_string(i) + "=v", kNow);
  }
  // By now "short" has been expired for ten seconds, so its place goes to "late". Dropping purely
  // by age would have cost "old", which is still valid.
  jar.Store(origin, "late=1", kNow + 20);
  EXPECT_EQ(jar.CookieHeaderFor(origin, kNow + 20), "old=1; " + Numbered("c", 0, rest) + "; late=1");
}

TEST(CookieJarLimits, TheWholeStoreDropsItsOldestCookies) {
  CookieJar jar;
  // One domain more than the store can hold, each filled to its own limit. The checks below need
  // kMaxCookies to be a multiple of kMaxCookiesPerDomain: then the excess is exactly one domain's
  // worth, h0 loses all its cookies and h1 none. With a remainder, h0 would keep some.
  const int hosts = static_cast<int>(kMaxCookies / kMaxCookiesPerDomain) + 1;
  for (int host = 0; host < hosts; ++host) {
    for (int i = 0; i < static_cast<int>(kMaxCookiesPerDomain); ++i) {
      jar.Store(Address("http://h" + std::to_string(host) + ".example/"), "c" + std::to_string(i) + "=v",
                kNow);
    }
  }
  EXPECT_EQ(jar.CookieHeaderFor(Address("http://h0.example/"), kNow), "");
  const std::string full = Numbered("c", 0, static_cast<int>(kMaxCookiesPerDomain));
  EXPECT_EQ(jar.CookieHeaderFor(Address("http://h1.example/"), kNow), full);
  EXPECT_EQ(jar.CookieHeaderFor(Address("http://h" + std::to_string(hosts - 1) + ".example/"), kNow), full);
}

TEST(CookieJar, SharedByThreads) {
  // This jar outlives the test, so it is cleared first in case cookies were left in it.
  CookieJar& jar = SharedCookieJar();
  jar.Clear();
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run; the jar
    // is captured by reference so that they all work on the same one.
    threads.emplace_back([&jar, t] {
      const HttpAddress origin = Address("http://t" + std::to_string(t) + ".example.com/");
      for (int i = 0; i < 200; ++i) {
        // i % 20 yields twenty names, each stored ten times by each thread. Domain=example.com
        // gives the threads' cookies the same domain and path although their hosts differ; without
        // it they would be host-only and never reach example.com below.
        jar.Store(origin, "c" + std::to_string(i % 20) + "=" + std::to_string(i) + "; Domain=example.com",
                  kNow);
        // The result is not checked, since it depends on how the threads interleave; the call is
        // there to read while others write.
        jar.CookieHeaderFor(origin, kNow);
      }
    });
  }
  for (auto& thread : threads) {
    // All threads must end before the jar is read for the final count, and destroying a thread
    // that was not joined would end the program.
    thread.join();
  }
  // Every thread set the same twenty domain cookies, so they replaced each other.
  const Text header = jar.CookieHeaderFor(Address("http://example.com/"), kNow);
  // The values are plain numbers, so each cookie holds one "=" and counting them counts the
  // cookies. Which thread wrote last is open, so the values themselves are not compared.
  EXPECT_EQ(std::count(header.begin(), header.end(), '='), 20);
  jar.Clear();
  EXPECT_EQ(jar.CookieHeaderFor(Address("http://example.com/"), kNow), "");
}

}  // namespace
}  // namespace tessaly
