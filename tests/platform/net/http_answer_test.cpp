/*
 * Checks how HttpAnswerReader splits the bytes of an HTTP answer into header block and body, and
 * when it reports the answer as done, cut off or broken. Read drives a fresh reader: it feeds the
 * wire text in pieces, signals the end of the connection if asked, and gathers what the reader
 * holds into an Outcome. The framing table runs every case at several piece sizes, since the
 * result must not depend on where the network splits the data. The other tests cover field lookup
 * and the limit on header bytes.
 */
#include "platform/net/http_answer.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaly {
namespace {

using State = HttpAnswerReader::State;

// The span points into the text without copying it, so the text must outlive every use of the
// span.
std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct Outcome {
  State state;
  std::string headerBlock;
  std::string body;
};

// Feeds `wire` in pieces of `piece` bytes, then the end of the connection when `closes`.
Outcome Read(std::string_view wire, std::size_t piece, bool closes, bool head = false,
             std::size_t headerLimit = HttpAnswerReader::kDefaultHeaderLimit) {
  HttpAnswerReader reader(head, headerLimit);
  Bytes body;
  // `piece` must not be zero, or the loop would never advance. Feeding goes on after the reader is
  // done, so cases with trailing bytes also check that these are left out of the body. An empty
  // wire feeds nothing.
  for (std::size_t at = 0; at < wire.size(); at += piece) {
    reader.Feed(AsBytes(wire.substr(at, piece)), body);
  }
  if (closes) {
    // Without this call the reader must reach its state from the bytes alone. With it, a body that
    // has no declared length is complete, while one that still lacks declared bytes is cut off.
    reader.EndOfStream();
  }
  return {reader.CurrentState(), reader.HeaderBlock(), std::string(body.begin(), body.end())};
}

TEST(HttpAnswerReader, FramesTheBodyWhateverPiecesItArrivesIn) {
  struct Case {
    std::string name;
    std::string wire;
    bool closes;
    // The answer's bytes do not show that the request was HEAD, so the reader has to be told.
    // Otherwise "Content-Length: 50" would leave it waiting for 50 bytes.
    bool head;
    State state;
    // The expected block is the final answer's only, with line ends written as CRLF even if bare
    // line feeds came. It stays empty when the block never completes or the status line is bad,
    // but is kept when the fault lies in the framing fields or the body.
    std::string headerBlock;
    // Bytes that arrived before a cut or a fault still count, such as "part" out of 10 declared
    // bytes.
    std::string body;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  // Chunk sizes are hexadecimal: "A" announces the ten bytes 0123456789. Codings other than
  // chunked are not undone, so a gzip body is expected just as it was sent.
  const Case cases[] = {
      {"content length, then the next answer's bytes", ok + "Content-Length: 2\r\n\r\nokHTTP/1.1", false,
       false, State::kDone, ok + "Content-Length: 2\r\n\r\n", "ok"},
      // A zero byte inside a header line is kept as it came; the body still arrives.
      {"zero byte in a header line", ok + std::string("X-Z: a\0b\r\n", 10) + "Content-Length: 2\r\n\r\nok",
       false, false, State::kDone, ok + std::string("X-Z: a\0b\r\n", 10) + "Content-Length: 2\r\n\r\n", "ok"},
      {"chunked with extension and trailer",
       ok + "Transfer-Encoding: chunked\r\n\r\n3;name=v\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\njunk",
       false, false, State::kDone, ok + "Transfer-Encoding: chunked\r\n\r\n", "abc0123456789"},
      {"chunked after another coding", ok + "Transfer-Encoding: gzip, chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n",
       false, false, State::kDone, ok + "Transfer-Encoding: gzip, chunked\r\n\r\n", "z"},
      {"transfer coding wins over a length",
       ok + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", false, false,
       State::kDone, ok + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", "ab"},
      {"until the connection ends", ok + "\r\nall of it", true, false, State::kDone, ok + "\r\n",
       "all of it"},
      {"non-chunked coding runs until the end", ok + "Transfer-Encoding: gzip\r\n\r\nzz", true, false,
       State::kDone, ok + "Transfer-Encoding: gzip\r\n\r\n", "zz"},
      {"interim answers are skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\n" + ok +
           "Content-Length: 1\r\n\r\nx",
       false, false, State::kDone, ok + "Content-Length: 1\r\n\r\n", "x"},
      {"bare line feeds", "HTTP/1.0 200 OK\nContent-Length: 1\n\nx", false, false, State::kDone,
       "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n", "x"},
      {"empty lines before the status line", "\r\n\r\n" + ok + "Content-Length: 0\r\n\r\n", false, false,
       State::kDone, ok + "Content-Length: 0\r\n\r\n", ""},
      {"status line without reason", "HTTP/1.1 204\r\n\r\n", false, false, State::kDone,
       "HTTP/1.1 204\r\n\r\n", ""},
      {"answer to HEAD has no body", ok + "Content-Length: 50\r\n\r\n", false, true, State::kDone,
       ok + "Content-Length: 50\r\n\r\n", ""},
      {"304 has no body", "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", false, false,
       State::kDone, "HTTP/1.1 304 Not Modified\r\nContent-Length: 9\r\n\r\n", ""},
      {"equal repeated lengths are one", ok + "Content-Length: 2, 2\r\nContent-Length: 2\r\n\r\nab", false,
       false, State::kDone, ok + "Content-Length: 2, 2\r\nContent-Length: 2\r\n\r\n", "ab"},
      {"body cut short", ok + "Content-Length: 10\r\n\r\npart", true, false, State::kCutOff,
       ok + "Content-Length: 10\r\n\r\n", "part"},
      {"chunks cut short", ok + "Transfer-Encoding: chunked\r\n\r\n5\r\nab", true, false, State::kCutOff,
       ok + "Transfer-Encoding: chunked\r\n\r\n", "ab"},
      {"header block cut short", ok + "Content-Le", true, false, State::kCutOff, "", ""},
      {"nothing at all", "", true, false, State::kCutOff, "", ""},
      {"no status line", "NOT HTTP AT ALL\r\n\r\nx", false, false, State::kBroken, "", ""},
      {"malformed status line", "HTTP/1.1 2000 OK\r\n\r\n", false, false, State::kBroken, "", ""},
      {"conflicting lengths", ok + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nabc", false, false,
       State::kBroken, ok + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n", ""},
      {"length that is no number", ok + "Content-Length: -1\r\n\r\n", false, false, State::kBroken,
       ok + "Content-Length: -1\r\n\r\n", ""},
      {"chunk size that is no number", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", false, false,
       State::kBroken, ok + "Transfer-Encoding: chunked\r\n\r\n", ""},
      {"chunk without its line end", ok + "Transfer-Encoding: chunked\r\n\r\n1\r\naXX\r\n", false, false,
       State::kBroken, ok + "Transfer-Encoding: chunked\r\n\r\n", "a"},
  };
  for (const Case& c : cases) {
    // The first size delivers everything at once, and the added 1 keeps it above zero for the
    // empty wire. Single bytes split every line end and chunk size, and 7 makes pieces that
    // straddle such boundaries.
    for (const std::size_t piece : {c.wire.size() + 1, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      const Outcome outcome = Read(c.wire, piece, c.closes, c.head);
      EXPECT_EQ(outcome.state, c.state);
      EXPECT_EQ(outcome.headerBlock, c.headerBlock);
      EXPECT_EQ(outcome.body, c.body);
    }
  }
}

TEST(HttpAnswerReader, StatusAndFieldsOfTheFinalAnswer) {
  HttpAnswerReader reader(false);
  Bytes body;
  // The field name differs in case from the lookup below and its value has blanks on both sides,
  // which must be trimmed.
  reader.Feed(AsBytes("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 302 Found\r\nlocation:  /next \r\n\r\n"), body);
  EXPECT_EQ(reader.Status(), 302);
  EXPECT_EQ(reader.HeaderValue("Location"), "/next");
  // An absent field reads as an empty string.
  EXPECT_EQ(reader.HeaderValue("Set-Cookie"), "");
}

// A peer cannot make the reader hold more than the limit, nor keep it waiting with an endless header
// block or endless interim answers, nor with endless trailers.
TEST(HttpAnswerReader, HeaderBytesAreLimited) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  struct Case {
    std::string name;
    std::string wire;
  };
  const Case cases[] = {
      {"one long line", ok + "X-Long: " + std::string(2000, 'x') + "\r\n\r\n"},
      {"many lines", ok +
                         [] {
                           std::string lines;
                           for (int i = 0; i < 200; ++i) {
                             // Each line is 12 bytes, so 200 of them make 2400, well past the
                             // limit of 1024 although no single line is long.
                             lines += "X: 1234567\r\n";
                           }
                           return lines;
                         }()},
      {"endless interim answers",
       [] {
         std::string wire;
         for (int i = 0; i < 100; ++i) {
           // One interim answer takes only 25 bytes. The limit is reached only if the count
           // carries on from one answer to the next: 100 of them make 2500.
           wire += "HTTP/1.1 100 Continue\r\n\r\n";
         }
         return wire;
       }()},
      {"endless trailers", ok + "Transfer-Encoding: chunked\r\n\r\n0\r\n" +
                               [] {
                                 std::string lines;
                                 for (int i = 0; i < 200; ++i) {
                                   lines += "T: 1234567\r\n";
                                 }
                                 return lines;
                               }()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The connection is not closed here, so the broken state must come from the limit and not from
    // the input ending early.
    EXPECT_EQ(Read(c.wire, 64, false, false, 1024).state, State::kBroken);
  }
  // The counterpart under the same limit: a short block passes. It declares no length, so the
  // connection must end for the answer to be done.
  EXPECT_EQ(Read(ok + "X: 1\r\n\r\n", 64, true, false, 1024).state, State::kDone);
}

}  // namespace
}  // namespace tessaly
