#include "http/response_text.h"

#include <cstring>

#include "platform/codec/codepage.h"

namespace tessaly {

Text Utf8ToGbk(const Bytes& data) {
  if (data.empty()) {
    return {};
  }
  // Only a zero byte in the input gives a zero byte in the output, so the text ends where it does.
  std::string_view utf8 = AsView(data);
  if (const void* zero = std::memchr(utf8.data(), 0, utf8.size()); zero != nullptr) {
    utf8 = utf8.substr(0, static_cast<std::size_t>(static_cast<const char*>(zero) - utf8.data()));
  }
  return Utf8ToCp936(utf8);
}

}  // namespace tessaly
