#pragma once
// A scripted stand-in for the platform HTTP API: records every call with its arguments, in order,
// fails at a chosen step, and serves a given answer body and raw header block.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/http_api.h"

namespace tessaly::testing {

class FakeHttpApi : public HttpApi {
 public:
  enum class FailAt { kNothing, kOpen, kConnect, kOpenRequest };

  // Script.
  FailAt failAt = FailAt::kNothing;
  Bytes answer;
  std::optional<Text> rawHeaders;

  // What the caller did. `calls` names each call in order: "Open", "Connect", "OpenRequest", "Send",
  // "Read", "QueryRawHeaders", "CloseRequest", "CloseConnection", "CloseSession".
  std::vector<std::string> calls;
  Text agent;
  ProxyMode mode = ProxyMode::kDirect;
  Text proxyList;
  Text bypass;
  Text host;
  int port = -1;
  Text verb;
  Text path;
  Text version;
  std::uint32_t flags = 0;
  Text sentHeaders;
  Bytes sentBody;
  std::size_t largestReadBuffer = 0;

  std::unique_ptr<HttpSession> Open(const Text& agentText, ProxyMode proxyMode, const Text& list,
                                    const Text& bypassList) override;
};

}  // namespace tessaly::testing
