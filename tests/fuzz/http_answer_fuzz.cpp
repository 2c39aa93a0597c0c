// Fuzz target over the reader of HTTP answers, which sees whatever a server sends. Every input must
// give a defined state without a fault, and the pieces the bytes arrive in must not change what is
// read: the input is read whole and again in pieces whose sizes its first byte chooses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/net/http_answer.h"

namespace {

struct Reading {
  tessaly::HttpAnswerReader::State state;
  tessaly::Text headerBlock;
  tessaly::Bytes body;
};

Reading Read(std::span<const std::uint8_t> wire, std::size_t piece, bool head) {
  // A small header limit, so that the limit is reached too.
  tessaly::HttpAnswerReader reader(head, 4096);
  tessaly::Bytes body;
  for (std::size_t at = 0; at < wire.size(); at += piece) {
    reader.Feed(wire.subspan(at, std::min(piece, wire.size() - at)), body);
  }
  reader.EndOfStream();
  return {reader.CurrentState(), reader.HeaderBlock(), std::move(body)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const bool head = (data[0] & 0x80) != 0;
  const std::size_t piece = (data[0] & 0x7F) + 1;
  const std::span<const std::uint8_t> wire(data + 1, size - 1);
  const Reading whole = Read(wire, wire.size() + 1, head);
  const Reading pieces = Read(wire, piece, head);
  if (whole.state != pieces.state || whole.headerBlock != pieces.headerBlock || whole.body != pieces.body ||
      whole.body.size() > wire.size()) {
    std::abort();
  }
  return 0;
}
