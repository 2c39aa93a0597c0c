/*
 * Downloads a web address into memory with a libcurl easy handle. The address is screened first,
 * then the options are set, and the transfer runs synchronously while a callback appends each
 * chunk to a sink on the caller's stack. Bytes are handed back only after both the transfer and
 * the HTTP status pass, so a partial body never gets out.
 */
#include "service/address_fetch.h"

#include <curl/curl.h>

#include <memory>
#include <string_view>
#include <utility>

#include "text/text.h"

namespace tessaly::service {
namespace {

struct CurlEasyFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;

struct Sink {
  Bytes body;
  std::size_t limit = 0;
};

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t length = size * count;
  // The body never outgrows the limit, so the subtraction cannot wrap. With a limit of 10 and 8
  // bytes held, a chunk of 3 is refused because 3 > 2.
  if (length > sink->limit - sink->body.size()) {
    return 0;  // ends the transfer with a write error
  }
  sink->body.insert(sink->body.end(), data, data + length);
  return length;
}

bool HttpOrHttps(std::string_view address) {
  // substr clamps to the string's length, so a shorter address compares unequal instead of
  // throwing.
  return EqualsIgnoreCase(address.substr(0, 7), "http://") ||
         EqualsIgnoreCase(address.substr(0, 8), "https://");
}

}  // namespace

std::optional<Bytes> FetchAddress(const std::string& address, const FetchLimits& limits) {
  // The explicit length 3 keeps the leading NUL in the search set. An embedded NUL would otherwise
  // cut the address short at c_str().
  if (!HttpOrHttps(address) || address.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos) {
    return std::nullopt;
  }
  const CurlEasy easy(curl_easy_init());
  if (!easy) {
    return std::nullopt;
  }
  Sink sink;
  sink.limit = limits.maxBytes;
  CURL* handle = easy.get();
  bool ok = true;
  // After one failure the remaining options are skipped and the transfer never starts.
  // curl_easy_setopt is variadic, so each value must already have the exact type its option
  // expects, hence the long and curl_off_t casts.
  const auto set = [&](CURLoption option, auto value) {
    ok = ok && curl_easy_setopt(handle, option, value) == CURLE_OK;
  };
  set(CURLOPT_URL, address.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 5L);
  set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(limits.connectTimeoutSeconds));
  set(CURLOPT_TIMEOUT, static_cast<long>(limits.totalTimeoutSeconds));
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBytes));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_USERAGENT, "tessaly-service");
  set(CURLOPT_WRITEFUNCTION, &Collect);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  if (!ok || curl_easy_perform(handle) != CURLE_OK) {
    return std::nullopt;
  }
  long status = 0;
  // curl reports success for a 404 too, so the status needs its own check.
  if (curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status < 200 ||
      status > 299) {
    return std::nullopt;
  }
  // A 2xx answer without content gives an empty body, not nullopt.
  return std::move(sink.body);
}

}  // namespace tessaly::service
