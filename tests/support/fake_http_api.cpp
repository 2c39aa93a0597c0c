/*
 * Plays the platform HTTP API from a script, handing out a session, then a connection, then a
 * request. Each of these holds a reference to the one FakeHttpApi, reads its script there and
 * writes down the calls and arguments it receives, so the FakeHttpApi must outlive them. A step
 * scripted to fail returns null and creates no object, so no matching close is recorded for it.
 */
#include "tests/support/fake_http_api.h"

#include <algorithm>
#include <cstring>

namespace tessaly::testing {
namespace {

class FakeRequest final : public HttpRequest {
 public:
  explicit FakeRequest(FakeHttpApi& api) : api_(api) {}
  // Closing is recorded by the destructor, so `calls` shows both that the caller released each
  // handle and in which order.
  ~FakeRequest() override { api_.calls.emplace_back("CloseRequest"); }
  FakeRequest(const FakeRequest&) = delete;
  FakeRequest& operator=(const FakeRequest&) = delete;

  bool Send(std::string_view headers, std::span<const std::uint8_t> body) override {
    api_.calls.emplace_back("Send");
    api_.sentHeaders = Text(headers);
    api_.sentBody.assign(body.begin(), body.end());
    // Without scripted headers the send counts as failed, though the call, its headers and its
    // body are recorded first.
    return api_.rawHeaders.has_value();
  }
  std::size_t Read(std::span<std::uint8_t> buffer) override {
    api_.calls.emplace_back("Read");
    api_.largestReadBuffer = std::max(api_.largestReadBuffer, buffer.size());
    // Serves the answer in pieces: with 10 bytes and a buffer of 4, the reads return 4, 4, 2 and
    // then 0, which marks the end.
    const std::size_t count = std::min(buffer.size(), api_.answer.size() - offset_);
    // An empty buffer or answer may have a null data pointer, which memcpy must not be given even
    // for zero bytes.
    if (count > 0) {
      std::memcpy(buffer.data(), api_.answer.data() + offset_, count);
    }
    offset_ += count;
    return count;
  }
  std::optional<Text> QueryRawHeaders() override {
    api_.calls.emplace_back("QueryRawHeaders");
    return api_.rawHeaders;
  }

 private:
  FakeHttpApi& api_;
  // Kept per request, so a second request reads the answer from its beginning again.
  std::size_t offset_ = 0;
};

class FakeConnection final : public HttpConnection {
 public:
  explicit FakeConnection(FakeHttpApi& api) : api_(api) {}
  ~FakeConnection() override { api_.calls.emplace_back("CloseConnection"); }
  FakeConnection(const FakeConnection&) = delete;
  FakeConnection& operator=(const FakeConnection&) = delete;

  std::unique_ptr<HttpRequest> OpenRequest(const Text& verb, const Text& path, const Text& version,
                                           std::uint32_t flags) override {
    api_.calls.emplace_back("OpenRequest");
    api_.verb = verb;
    api_.path = path;
    api_.version = version;
    api_.flags = flags;
    // Checked after the arguments are stored, so a test can still see what was asked for when this
    // step fails.
    if (api_.failAt == FakeHttpApi::FailAt::kOpenRequest) {
      return nullptr;
    }
    return std::make_unique<FakeRequest>(api_);
  }

 private:
  FakeHttpApi& api_;
};

class FakeSession final : public HttpSession {
 public:
  explicit FakeSession(FakeHttpApi& api) : api_(api) {}
  ~FakeSession() override { api_.calls.emplace_back("CloseSession"); }
  FakeSession(const FakeSession&) = delete;
  FakeSession& operator=(const FakeSession&) = delete;

  std::unique_ptr<HttpConnection> Connect(const Text& host, int port) override {
    api_.calls.emplace_back("Connect");
    api_.host = host;
    api_.port = port;
    if (api_.failAt == FakeHttpApi::FailAt::kConnect) {
      return nullptr;
    }
    return std::make_unique<FakeConnection>(api_);
  }

 private:
  FakeHttpApi& api_;
};

}  // namespace

std::unique_ptr<HttpSession> FakeHttpApi::Open(const Text& agentText, ProxyMode proxyMode, const Text& list,
                                               const Text& bypassList) {
  // `calls` grows over several openings, while the fields below keep only the latest values.
  calls.emplace_back("Open");
  agent = agentText;
  mode = proxyMode;
  proxyList = list;
  bypass = bypassList;
  if (failAt == FailAt::kOpen) {
    return nullptr;
  }
  return std::make_unique<FakeSession>(*this);
}

}  // namespace tessaly::testing
