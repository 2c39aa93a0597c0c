// Fuzz target over what the request routine makes of an answer: the raw response header block (any
// bytes, zero bytes included), the cookies given by the caller and the header text, through a scripted
// HTTP API. Every input must give a defined result without a fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/web_request.h"
#include "tests/support/fake_http_api.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaly;
  if (size == 0) {
    return 0;
  }
  const std::uint8_t selector = data[0];
  // Three parts separated by 0x01 bytes: response headers, given cookies, given header text.
  std::string parts[3];
  std::size_t part = 0;
  for (std::size_t i = 1; i < size; ++i) {
    if (data[i] == 0x01 && part < 2) {
      ++part;
      continue;
    }
    parts[part].push_back(static_cast<char>(data[i]));
  }
  testing::FakeHttpApi api;
  if ((selector & 0x01) != 0) {
    api.rawHeaders = parts[0];
  }
  api.answer = ToBytes(parts[0]);
  Text cookies = parts[1];
  Text received;
  Text headers = parts[2];
  Text responseHeaders;
  const bool giveCookies = (selector & 0x02) != 0;
  const Bytes answer =
      SendWebRequest(api, "https://h.example/p", selector % 4, parts[1], giveCookies ? &cookies : nullptr,
                     &received, &headers, &responseHeaders);
  if (answer != api.answer || (giveCookies && cookies != received)) {
    __builtin_trap();
  }
  // The header text written back is the text sent, and no line of it frames the body.
  if (headers != api.sentHeaders || WithoutBodyFramingLines(headers) != headers) {
    __builtin_trap();
  }
  return 0;
}
