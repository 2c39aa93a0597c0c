// Fuzz target over the text routines that see untrusted bytes: URL parts, markers, cookies and the
// UTF-8 answer conversion. Every input must give a defined result without a fault.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/cookies.h"
#include "http/response_text.h"
#include "http/url_parts.h"
#include "text/text.h"

namespace {

// Splits the input into up to three parts at 0x01 bytes, so one input can drive several arguments.
struct Parts {
  std::string first;
  std::string second;
  std::string third;
};

Parts SplitInput(const std::uint8_t* data, std::size_t size) {
  Parts parts;
  std::string* current = &parts.first;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0x01 && current != &parts.third) {
      current = current == &parts.first ? &parts.second : &parts.third;
      continue;
    }
    current->push_back(static_cast<char>(data[i]));
  }
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaly;
  if (size == 0) {
    return 0;
  }
  const std::uint8_t selector = data[0];
  Parts parts = SplitInput(data + 1, size - 1);
  switch (selector % 6) {
    case 0:
      (void)GetUrlHost(parts.first, (selector & 0x10) != 0, (selector & 0x20) != 0);
      (void)GetUrlPort(parts.first);
      (void)GetUrlPath(parts.first);
      break;
    case 1:
      (void)GetUrlHost(parts.first, (selector & 0x10) != 0, (selector & 0x20) != 0,
                       static_cast<int>(parts.second.size() % 8) - 1);
      break;
    case 2:
      (void)TextBetween(parts.first, parts.second, parts.third, static_cast<int>(selector >> 3) - 4,
                        (selector & 0x40) != 0);
      (void)ValueAfterColon(parts.first);
      break;
    case 3: {
      Text sent = parts.first;
      Text received = parts.second;
      const Text merged = MergeCookies(sent, received);
      if (merged != sent) {
        __builtin_trap();
      }
      (void)JoinUnique(parts.first, parts.third);
      break;
    }
    case 4:
      (void)Utf8ToGbk(ToBytes(parts.first));
      break;
    default:
      (void)Replace(parts.first, parts.second, parts.third, 1, -1, (selector & 0x40) != 0);
      (void)Split(parts.first, parts.second);
      (void)FindLast(parts.first, parts.second, static_cast<int>(parts.third.size()));
      (void)Trim(parts.first);
      break;
  }
  return 0;
}
