// The HTTP API: libcurl sets up each connection (name lookup, proxy tunnel, TLS with certificate
// verification); the HTTP/1.1 exchange over it is spoken here, so that the answer body can be handed
// out block by block while it arrives and an answer reaches the caller as it came.
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/net/cookie_jar.h"
#include "platform/net/http_answer.h"
#include "platform/net/http_api.h"
#include "platform/net/net_settings.h"

namespace tessaly {
namespace {

constexpr long kMaxRedirects = 10;
// Longest single wait for socket activity; it also bounds how long an abort takes to be noticed.
constexpr int kPollMilliseconds = 200;

// Set once the program is going away: every transfer under way ends and no new one starts.
std::atomic<bool> gTransfersAborted{false};

struct EasyCleanup {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct UrlCleanup {
  void operator()(CURLU* handle) const noexcept { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;

struct CurlFree {
  void operator()(char* text) const noexcept { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

// One part of a parsed address; nothing when the address lacks it.
std::optional<Text> UrlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) {
    return std::nullopt;
  }
  const CurlText owned(value);
  return Text(owned.get());
}

// libcurl's process-wide set-up, done once before the first handle.
bool CurlReady() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// Adds the extra certificate authorities to the verification store libcurl has filled from the system
// store. A file that cannot be read adds nothing; verification stays on either way.
CURLcode AddExtraAuthorities(CURL* /*handle*/, void* sslContext, void* user) {
  const auto* file = static_cast<const std::string*>(user);
  if (file == nullptr || file->empty()) {
    return CURLE_OK;
  }
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
  if (store == nullptr || X509_STORE_load_file(store, file->c_str()) != 1) {
    ERR_clear_error();
  }
  return CURLE_OK;
}

// Calls `visit(entry)` for each non-empty entry of `list`, entries being separated by any of
// `separators`.
template <typename Visit>
void ForEachListEntry(std::string_view list, std::string_view separators, Visit visit) {
  std::size_t at = 0;
  while (at < list.size()) {
    const std::size_t end = std::min(list.find_first_of(separators, at), list.size());
    if (end > at) {
      visit(list.substr(at, end - at));
    }
    at = end + 1;
  }
}

// The proxy that `list` names for `scheme`: an entry "scheme=proxy" for that scheme wins over a general
// entry without "="; empty when neither exists.
Text SelectProxy(std::string_view list, std::string_view scheme) {
  Text general;
  std::optional<Text> forScheme;
  ForEachListEntry(list, " \t;", [&](std::string_view entry) {
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) {
      if (general.empty()) {
        general = entry;
      }
    } else if (!forScheme && EqualsIgnoreCase(entry.substr(0, equals), scheme)) {
      forScheme = Text(entry.substr(equals + 1));
    }
  });
  return forScheme.value_or(general);
}

// A proxy entry as a libcurl proxy address; empty when it names a proxy kind other than HTTP.
Text ProxyAddress(const Text& entry) {
  const std::size_t schemeEnd = entry.find("://");
  if (schemeEnd == Text::npos) {
    return "http://" + entry;
  }
  return EqualsIgnoreCase(std::string_view(entry).substr(0, schemeEnd), "http") ? entry : Text();
}

// A proxy address with the port HTTP proxies listen on by convention when it names none.
Text WithDefaultProxyPort(const Text& proxy) {
  UrlHandle url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, proxy.c_str(), 0) != CURLUE_OK) {
    return proxy;
  }
  if (!UrlPart(url.get(), CURLUPART_PORT)) {
    curl_url_set(url.get(), CURLUPART_PORT, "1080", 0);
  }
  return UrlPart(url.get(), CURLUPART_URL).value_or(proxy);
}

// Percent-encodes the bytes that may not stand in a request target as they are: controls, the space
// and bytes of 0x7F and above (double-byte characters).
Text EncodeTarget(std::string_view target) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  Text out;
  out.reserve(target.size());
  for (const char c : target) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

// The absolute address of a request, checked by libcurl's parser; empty when it cannot be one.
Text BuildAddress(bool secure, const Text& host, int port, std::string_view path) {
  UrlHandle url(curl_url());
  if (!url) {
    return {};
  }
  std::string_view target = path.substr(0, std::min(path.find('#'), path.size()));
  const std::size_t question = target.find('?');
  const Text pathPart = EncodeTarget(target.substr(0, std::min(question, target.size())));
  const Text absolutePath = pathPart.starts_with("/") ? pathPart : "/" + pathPart;
  bool ok = curl_url_set(url.get(), CURLUPART_SCHEME, secure ? "https" : "http", 0) == CURLUE_OK &&
            curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0) == CURLUE_OK &&
            curl_url_set(url.get(), CURLUPART_PATH, absolutePath.c_str(), 0) == CURLUE_OK;
  if (ok && port > 0) {
    ok = curl_url_set(url.get(), CURLUPART_PORT, std::to_string(port).c_str(), 0) == CURLUE_OK;
  }
  if (ok && question != std::string_view::npos) {
    const Text query = EncodeTarget(target.substr(question + 1));
    ok = curl_url_set(url.get(), CURLUPART_QUERY, query.c_str(), 0) == CURLUE_OK;
  }
  char* full = nullptr;
  if (!ok || curl_url_get(url.get(), CURLUPART_URL, &full, 0) != CURLUE_OK) {
    return {};
  }
  const CurlText owned(full);
  return Text(owned.get());
}

// Whether `host` is a host name or address libcurl accepts.
bool ValidHost(const Text& host) {
  UrlHandle url(curl_url());
  return url && !host.empty() && host.find('\0') == Text::npos &&
         curl_url_set(url.get(), CURLUPART_HOST, host.c_str(), 0) == CURLUE_OK;
}

// Calls `visit(lineBreak, line)` for each line of a header text, with the break before the line
// (empty for the first). A line ends at CRLF, and also at a bare CR or LF, since many servers end a
// header line there too.
template <typename Visit>
void ForEachHeaderLine(std::string_view headers, Visit visit) {
  std::string_view lineBreak;
  std::size_t at = 0;
  while (true) {
    const std::size_t end = std::min(headers.find_first_of("\r\n", at), headers.size());
    visit(lineBreak, headers.substr(at, end - at));
    if (end == headers.size()) {
      return;
    }
    const std::size_t breakLength = headers.compare(end, 2, "\r\n") == 0 ? 2 : 1;
    lineBreak = headers.substr(end, breakLength);
    at = end + breakLength;
  }
}

// Whether a header line says how the body is framed: a Content-Length or Transfer-Encoding line in
// any letter case, blanks around the name included, and also in the "Name;" form some clients use for
// a header without a value: a server could take any of them for the body's framing.
bool FramesBody(std::string_view line) {
  const std::string_view name =
      TrimHttpBlanks(line.substr(0, std::min(line.find_first_of(":;"), line.size())));
  return EqualsIgnoreCase(name, "Content-Length") || EqualsIgnoreCase(name, "Transfer-Encoding");
}

// Why libcurl could not set up a connection: `code` and, for a failed connect, the socket's error.
RequestFailure FailureOf(CURLcode code, long osError) {
  switch (code) {
    case CURLE_OK:
      return RequestFailure::kNone;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return RequestFailure::kHostNotFound;
    case CURLE_COULDNT_CONNECT:
      return osError == ECONNREFUSED ? RequestFailure::kConnectionRefused : RequestFailure::kCannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return RequestFailure::kTimedOut;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      return RequestFailure::kCertificateRefused;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
      return RequestFailure::kSecureConnectionFailed;
    case CURLE_ABORTED_BY_CALLBACK:
      return RequestFailure::kAborted;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return RequestFailure::kConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY:  // a proxy's answer to CONNECT that is no HTTP
      return RequestFailure::kBadAnswer;
    case CURLE_URL_MALFORMAT:
      return RequestFailure::kInvalidAddress;
    default:
      return RequestFailure::kOther;
  }
}

// Whether `verb` is a method name: letters, digits and the other token characters of HTTP.
bool IsToken(std::string_view verb) {
  return !verb.empty() && std::all_of(verb.begin(), verb.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7F &&
           std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
  });
}

// What a session hands down to its connections and requests.
struct SessionSettings {
  Text agent;
  ProxyMode mode = ProxyMode::kDirect;
  Text proxyList;
  Text bypass;
};

// Whether `host` goes direct by the bypass list: "*" bypasses every host, an entry bypasses the host
// it names and the hosts under it (entries separated by commas, blanks or ";").
bool Bypassed(std::string_view host, std::string_view list) {
  bool bypassed = false;
  ForEachListEntry(list, ", \t;", [&](std::string_view entry) {
    if (entry == "*") {
      bypassed = true;
      return;
    }
    while (entry.starts_with('.')) {
      entry.remove_prefix(1);
    }
    if (entry.empty() || entry.size() > host.size()) {
      return;
    }
    const std::size_t tailStart = host.size() - entry.size();
    if (EqualsIgnoreCase(host.substr(tailStart), entry) && (tailStart == 0 || host[tailStart - 1] == '.')) {
      bypassed = true;
    }
  });
  return bypassed;
}

// One request target as the exchange needs it.
struct Target {
  HttpAddress where;  // the host as it goes into the Host line ("[::1]" for an IPv6 address)
  Text hostAndPort;   // the Host line's value: the port only when it is not the scheme's default
  Text address;       // the whole address, without a fragment
};

std::optional<Target> TargetOf(const Text& address) {
  UrlHandle url(curl_url());
  if (!url || address.find('\0') != Text::npos ||
      curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const std::optional<Text> scheme = UrlPart(url.get(), CURLUPART_SCHEME);
  const std::optional<Text> host = UrlPart(url.get(), CURLUPART_HOST);
  const std::optional<Text> port = UrlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  const std::optional<Text> path = UrlPart(url.get(), CURLUPART_PATH);
  if (!scheme || !host || !port || !path || (*scheme != "http" && *scheme != "https")) {
    return std::nullopt;
  }
  Target target{HttpAddress{*scheme == "https", *host, TextToInt(*port), *path}, *host, {}};
  if (target.where.port != (target.where.secure ? 443 : 80)) {
    target.hostAndPort += ":" + *port;
  }
  if (const std::optional<Text> query = UrlPart(url.get(), CURLUPART_QUERY)) {
    target.where.target += "?" + *query;
  }
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  const std::optional<Text> whole = UrlPart(url.get(), CURLUPART_URL);
  if (!whole) {
    return std::nullopt;
  }
  target.address = *whole;
  return target;
}

// `location` taken relative to `base`; empty when it is no address.
Text ResolveLocation(const Text& base, const Text& location) {
  UrlHandle url(curl_url());
  if (!url || location.find('\0') != Text::npos ||
      curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE) != CURLUE_OK) {
    return {};
  }
  return UrlPart(url.get(), CURLUPART_URL).value_or(Text());
}

// The name of a header line, trimmed; empty for a line without a colon.
std::string_view HeaderName(std::string_view line) {
  const std::size_t colon = line.find(':');
  return colon == std::string_view::npos ? std::string_view() : TrimHttpBlanks(line.substr(0, colon));
}

// The seconds since the epoch, for cookie expiry.
std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A connection that libcurl sets up (name lookup, proxy tunnel, TLS with verification) and over which the
// exchange itself is spoken here: libcurl's own HTTP engine refuses some answers outright that are
// readable (a zero byte in a header line), and the answer has to reach the caller as it came.
class CurlStream {
 public:
  using Clock = std::chrono::steady_clock;

  CurlStream() : easy_(curl_easy_init()) {}

  // Connects to the host of `address`, through `tunnelProxy` ("" for none) with CONNECT.
  RequestFailure Open(const Text& address, const Text& tunnelProxy, const Text& agent,
                      const NetSettings& settings) {
    extraCaFile_ = settings.extraCaFile;
    CURL* easy = easy_.get();
    if (easy == nullptr) {
      return RequestFailure::kOther;
    }
    bool ok = true;
    const auto set = [&](CURLoption option, auto value) {
      ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
    };
    set(CURLOPT_URL, address.c_str());
    set(CURLOPT_CONNECT_ONLY, 1L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // The exchange spoken over the connection is HTTP/1.1, so that is all TLS may offer.
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    set(CURLOPT_USERAGENT, agent.c_str());
    set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.connectTimeoutSeconds));
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &CurlStream::OnProgress);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // Where the system store is also a hashed directory, certificates are looked up there one by one
    // as a chain needs them; the bundle file would be parsed whole for every request.
    char* systemDirectory = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &systemDirectory) == CURLE_OK &&
        systemDirectory != nullptr && *systemDirectory != '\0') {
      set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    }
    set(CURLOPT_SSL_CTX_FUNCTION, &AddExtraAuthorities);
    set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&extraCaFile_));
    // An empty proxy forbids every proxy, those of the environment included; the bypass list has been
    // applied already.
    set(CURLOPT_PROXY, tunnelProxy.c_str());
    set(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    set(CURLOPT_HTTPPROXYTUNNEL, 1L);
    if (!ok) {
      return RequestFailure::kOther;
    }
    const CURLcode code = curl_easy_perform(easy);
    if (code != CURLE_OK) {
      long osError = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);
      return FailureOf(code, osError);
    }
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD) {
      return RequestFailure::kOther;
    }
    socket_ = socket;
    stallLimit_ = std::chrono::seconds(settings.stallTimeoutSeconds);
    lastMoved_ = Clock::now();
    return RequestFailure::kNone;
  }

  // Sends all of `bytes`; the failure that stopped it, or kNone.
  RequestFailure SendAll(std::string_view bytes) {
    while (!bytes.empty()) {
      std::size_t sent = 0;
      const CURLcode code = curl_easy_send(easy_.get(), bytes.data(), bytes.size(), &sent);
      if (code == CURLE_AGAIN) {
        if (const RequestFailure failure = Wait(POLLOUT); failure != RequestFailure::kNone) {
          return failure;
        }
        continue;
      }
      if (code != CURLE_OK) {
        return RequestFailure::kConnectionLost;
      }
      bytes.remove_prefix(sent);
      lastMoved_ = Clock::now();
    }
    return RequestFailure::kNone;
  }

  // Receives the next bytes into `buffer`: their count, or 0 once the peer has closed the connection or
  // `failure` says why nothing came.
  std::size_t Receive(std::span<std::uint8_t> buffer, RequestFailure& failure) {
    while (true) {
      std::size_t received = 0;
      const CURLcode code = curl_easy_recv(easy_.get(), buffer.data(), buffer.size(), &received);
      if (code == CURLE_AGAIN) {
        failure = Wait(POLLIN);
        if (failure != RequestFailure::kNone) {
          return 0;
        }
        continue;
      }
      failure = code == CURLE_OK ? RequestFailure::kNone : RequestFailure::kConnectionLost;
      if (received > 0) {
        lastMoved_ = Clock::now();
      }
      return received;
    }
  }

 private:
  // Waits until the socket is ready for `events`, in short slices so that an abort is noticed soon;
  // kTimedOut once nothing has moved for the stall limit.
  RequestFailure Wait(short events) {
    while (true) {
      if (gTransfersAborted.load()) {
        return RequestFailure::kAborted;
      }
      const auto idle = Clock::now() - lastMoved_;
      if (idle >= stallLimit_) {
        return RequestFailure::kTimedOut;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stallLimit_ - idle).count() + 1;
      pollfd watched{socket_, events, 0};
      const int ready = poll(&watched, 1, static_cast<int>(std::min<long long>(left, kPollMilliseconds)));
      if (ready > 0) {
        return RequestFailure::kNone;
      }
      if (ready < 0 && errno != EINTR) {
        return RequestFailure::kConnectionLost;
      }
    }
  }

  // Ends a connect when the program is closing.
  static int OnProgress(void* /*user*/, curl_off_t /*downloadTotal*/, curl_off_t /*downloaded*/,
                        curl_off_t /*uploadTotal*/, curl_off_t /*uploaded*/) noexcept {
    return gTransfersAborted.load() ? 1 : 0;
  }

  EasyHandle easy_;
  std::string extraCaFile_;
  curl_socket_t socket_ = CURL_SOCKET_BAD;
  std::chrono::steady_clock::duration stallLimit_{};
  Clock::time_point lastMoved_{};
};

class CurlRequest final : public HttpRequest {
 public:
  CurlRequest(SessionSettings session, Target target, Text verb, const Text& version, std::uint32_t flags)
      : session_(std::move(session)),
        target_(std::move(target)),
        verb_(std::move(verb)),
        version_(version == "HTTP/1.0" ? "HTTP/1.0" : "HTTP/1.1"),
        flags_(flags) {
    // An agent goes out as one header line; a line break would start another header.
    session_.agent = session_.agent.substr(0, session_.agent.find_first_of(std::string_view("\r\n\0", 3)));
  }

  bool Send(std::string_view headers, std::span<const std::uint8_t> body) override {
    if (sent_) {
      return false;
    }
    sent_ = true;
    if (gTransfersAborted.load()) {
      Finish(RequestFailure::kAborted);
      return false;
    }
    const NetSettings settings = GetNetSettings();
    std::vector<Text> lines = RequestLines(headers);
    Target target = target_;
    Text verb = verb_;
    bool sendsBody = verb != "HEAD" && !(verb == "GET" && body.empty());
    for (int redirects = 0;; ++redirects) {
      const RequestFailure failure = Exchange(
          target, verb, lines, sendsBody ? body : std::span<const std::uint8_t>(), sendsBody, settings);
      if (failure != RequestFailure::kNone) {
        // A redirect's answer may have come before the failure.
        Finish(failure);
        return lastBlock_.has_value();
      }
      lastBlock_ = reader_->HeaderBlock();
      if ((flags_ & kRequestNoCookies) == 0) {
        StoreCookies(target);
      }
      const int status = reader_->Status();
      const Text location = reader_->HeaderValue("Location");
      if ((flags_ & kRequestNoAutoRedirect) != 0 || location.empty() ||
          (status != 301 && status != 302 && status != 303 && status != 307 && status != 308)) {
        break;
      }
      // The redirect's own body is not the answer.
      const std::optional<Target> next = TargetOf(ResolveLocation(target.address, location));
      if (redirects == kMaxRedirects || !next || !RedirectAllowed(target, *next)) {
        pending_.clear();
        Finish(redirects == kMaxRedirects ? RequestFailure::kOther : RequestFailure::kBadAnswer);
        return true;
      }
      if ((status == 303 && verb != "HEAD") || ((status == 301 || status == 302) && verb == "POST")) {
        verb = "GET";
        sendsBody = false;
      }
      if (!EqualsIgnoreCase(next->hostAndPort, target.hostAndPort) ||
          next->where.secure != target.where.secure) {
        // Credentials the caller meant for one site are not handed to another.
        std::erase_if(lines, [](const Text& line) {
          const std::string_view name = HeaderName(line);
          return EqualsIgnoreCase(name, "Authorization") || EqualsIgnoreCase(name, "Cookie");
        });
      }
      target = *next;
    }
    if (reader_->CurrentState() == HttpAnswerReader::State::kDone) {
      Finish(RequestFailure::kNone);
    }
    return true;
  }

  std::size_t Read(std::span<std::uint8_t> buffer) override {
    if (buffer.empty() || !stream_) {
      return 0;
    }
    while (!done_ && pendingStart_ == pending_.size()) {
      ReceiveBody();
    }
    const std::size_t count = std::min(buffer.size(), pending_.size() - pendingStart_);
    if (count == 0) {
      return 0;
    }
    std::memcpy(buffer.data(), pending_.data() + pendingStart_, count);
    pendingStart_ += count;
    if (pendingStart_ == pending_.size()) {
      pending_.clear();
      pendingStart_ = 0;
    }
    return count;
  }

  std::optional<Text> QueryRawHeaders() override { return lastBlock_; }

  RequestFailure Failure() const override { return failure_; }

 private:
  static constexpr std::size_t kReceiveBlock = std::size_t{16} * 1024;

  // The caller's header lines as they go out: one per line of the text, whatever break ended it, cut
  // at a zero byte; no empty lines, no lines without a name, and none that frame the body.
  static std::vector<Text> RequestLines(std::string_view headers) {
    std::vector<Text> lines;
    ForEachHeaderLine(headers, [&lines](std::string_view /*lineBreak*/, std::string_view line) {
      line = line.substr(0, line.find('\0'));
      if (!HeaderName(line).empty() && !FramesBody(line)) {
        lines.emplace_back(line);
      }
    });
    return lines;
  }

  bool RedirectAllowed(const Target& from, const Target& to) const {
    if (from.where.secure == to.where.secure) {
      return true;
    }
    return from.where.secure ? (flags_ & kRequestIgnoreRedirectToHttp) != 0
                             : (flags_ & kRequestIgnoreRedirectToHttps) != 0;
  }

  // Connects, sends the request and reads until the final answer's header block is whole.
  RequestFailure Exchange(const Target& target, const Text& verb, const std::vector<Text>& lines,
                          std::span<const std::uint8_t> body, bool sendsBody, const NetSettings& settings) {
    // A plain-http request to a proxy goes to the proxy itself with the whole address as its target;
    // an https one goes through a tunnel the proxy opens.
    Text proxy;
    if (session_.mode == ProxyMode::kProxy && !Bypassed(target.where.host, session_.bypass)) {
      const Text entry = SelectProxy(session_.proxyList, target.where.secure ? "https" : "http");
      if (!entry.empty()) {
        proxy = ProxyAddress(entry);
        if (proxy.empty()) {
          return RequestFailure::kOther;
        }
      }
    }
    const bool viaPlainProxy = !proxy.empty() && !target.where.secure;
    Text connectTo = target.address;
    if (viaPlainProxy) {
      const std::optional<Target> proxyTarget = TargetOf(WithDefaultProxyPort(proxy));
      if (!proxyTarget) {
        return RequestFailure::kInvalidAddress;
      }
      connectTo = proxyTarget->address;
    }

    Text head = verb + " " + (viaPlainProxy ? target.address : target.where.target) + " " + version_ + "\r\n";
    const auto hasLine = [&lines](std::string_view name) {
      return std::any_of(lines.begin(), lines.end(),
                         [name](const Text& line) { return EqualsIgnoreCase(HeaderName(line), name); });
    };
    if (!hasLine("Host")) {
      head += "Host: " + target.hostAndPort + "\r\n";
    }
    if (!hasLine("User-Agent") && !session_.agent.empty()) {
      head += "User-Agent: " + session_.agent + "\r\n";
    }
    if (viaPlainProxy) {
      head += "Proxy-Connection: Keep-Alive\r\n";
    }
    if ((flags_ & kRequestNoCookies) == 0) {
      const Text cookies = SharedCookieJar().CookieHeaderFor(target.where, Now());
      if (!cookies.empty()) {
        head += "Cookie: " + cookies + "\r\n";
      }
    }
    for (const Text& line : lines) {
      head += line;
      head += "\r\n";
    }
    if (sendsBody) {
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    head += "\r\n";

    stream_ = std::make_unique<CurlStream>();
    reader_ = std::make_unique<HttpAnswerReader>(verb == "HEAD");
    pending_.clear();
    pendingStart_ = 0;
    done_ = false;
    failure_ = RequestFailure::kNone;
    const RequestFailure opened =
        stream_->Open(connectTo, viaPlainProxy ? Text() : proxy, session_.agent, settings);
    if (opened != RequestFailure::kNone) {
      return opened;
    }
    RequestFailure sent = stream_->SendAll(head);
    if (sent == RequestFailure::kNone) {
      sent = stream_->SendAll(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    }
    // A server may answer and close before it has taken the whole body (to refuse it): its answer
    // still counts. Nothing more is waited for after an abort or a stall.
    if (sent == RequestFailure::kAborted || sent == RequestFailure::kTimedOut) {
      return sent;
    }
    while (reader_->CurrentState() == HttpAnswerReader::State::kHeader) {
      const RequestFailure failure = ReceiveBody();
      if (failure != RequestFailure::kNone) {
        return failure;
      }
    }
    if (reader_->CurrentState() == HttpAnswerReader::State::kBroken) {
      return RequestFailure::kBadAnswer;
    }
    return RequestFailure::kNone;
  }

  // Takes the next bytes of the answer into the reader; body bytes go to `pending_`. Ends the request
  // once the answer is whole or broken off, and gives why it broke off.
  RequestFailure ReceiveBody() {
    std::array<std::uint8_t, kReceiveBlock> block{};
    RequestFailure failure = RequestFailure::kNone;
    const std::size_t count = stream_->Receive(block, failure);
    HttpAnswerReader::State state = reader_->CurrentState();
    if (count > 0) {
      state = reader_->Feed(std::span(block.data(), count), pending_);
    } else if (failure == RequestFailure::kNone) {
      state = reader_->EndOfStream();
      if (state == HttpAnswerReader::State::kCutOff) {
        failure = RequestFailure::kConnectionLost;
      }
    }
    if (state == HttpAnswerReader::State::kBroken) {
      failure = RequestFailure::kBadAnswer;
    }
    if (failure != RequestFailure::kNone || state == HttpAnswerReader::State::kDone) {
      Finish(failure);
    }
    return failure;
  }

  void StoreCookies(const Target& target) {
    const HttpAddress& origin = target.where;
    const std::int64_t now = Now();
    ForEachHeaderLine(*lastBlock_, [&](std::string_view /*lineBreak*/, std::string_view line) {
      if (EqualsIgnoreCase(HeaderName(line), "Set-Cookie")) {
        SharedCookieJar().Store(origin, line.substr(line.find(':') + 1), now);
      }
    });
  }

  void Finish(RequestFailure failure) {
    done_ = true;
    failure_ = failure;
  }

  SessionSettings session_;
  Target target_;
  Text verb_;
  Text version_;
  std::uint32_t flags_;
  bool sent_ = false;
  bool done_ = false;
  RequestFailure failure_ = RequestFailure::kNone;
  std::unique_ptr<CurlStream> stream_;
  std::unique_ptr<HttpAnswerReader> reader_;
  // Body bytes received that the caller has not read yet, from pendingStart_ on.
  Bytes pending_;
  std::size_t pendingStart_ = 0;
  std::optional<Text> lastBlock_;
};

class CurlConnection final : public HttpConnection {
 public:
  CurlConnection(SessionSettings session, Text host, int port)
      : session_(std::move(session)), host_(std::move(host)), port_(port) {}

  std::unique_ptr<HttpRequest> OpenRequest(const Text& verb, const Text& path, const Text& version,
                                           std::uint32_t flags) override {
    const bool secure = (flags & kRequestSecure) != 0;
    const std::optional<Target> target = TargetOf(BuildAddress(secure, host_, port_, path));
    if (!target || !IsToken(verb)) {
      return nullptr;
    }
    // Only HTTP proxies are spoken to.
    if (session_.mode == ProxyMode::kProxy) {
      const Text entry = SelectProxy(session_.proxyList, secure ? "https" : "http");
      if (!entry.empty() && ProxyAddress(entry).empty()) {
        return nullptr;
      }
    }
    return std::make_unique<CurlRequest>(session_, *target, verb, version, flags);
  }

 private:
  SessionSettings session_;
  Text host_;
  int port_;
};

class CurlSession final : public HttpSession {
 public:
  explicit CurlSession(SessionSettings settings) : settings_(std::move(settings)) {}

  std::unique_ptr<HttpConnection> Connect(const Text& host, int port) override {
    if (port < 0 || port > 65535 || !ValidHost(host)) {
      return nullptr;
    }
    return std::make_unique<CurlConnection>(settings_, host, port);
  }

 private:
  SessionSettings settings_;
};

class CurlApi final : public HttpApi {
 public:
  std::unique_ptr<HttpSession> Open(const Text& agent, ProxyMode mode, const Text& proxyList,
                                    const Text& bypass) override {
    if (!CurlReady() || (mode == ProxyMode::kProxy && proxyList.empty())) {
      return nullptr;
    }
    return std::make_unique<CurlSession>(SessionSettings{agent, mode, proxyList, bypass});
  }
};

}  // namespace

Text WithoutBodyFramingLines(std::string_view headers) {
  Text kept;
  kept.reserve(headers.size());
  bool first = true;
  ForEachHeaderLine(headers, [&](std::string_view lineBreak, std::string_view line) {
    if (FramesBody(line)) {
      return;
    }
    if (!first) {
      kept.append(lineBreak);
    }
    kept.append(line);
    first = false;
  });
  return kept;
}

HttpApi& CurlHttpApi() {
  static CurlApi api;
  return api;
}

void AbortTransfers() { gTransfersAborted.store(true); }

void ClearSharedCookies() { SharedCookieJar().Clear(); }

std::optional<HttpAddress> ParseHttpAddress(const Text& address) {
  const std::optional<Target> target = TargetOf(address);
  return target ? std::optional<HttpAddress>(target->where) : std::nullopt;
}

}  // namespace tessaly
