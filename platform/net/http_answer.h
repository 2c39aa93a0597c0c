#pragma once
// Reads an HTTP/1.x answer from the bytes of a connection as they arrive: the status line and header
// block of the final answer (interim 1xx answers are skipped) and then the body, framed by
// Transfer-Encoding: chunked, by Content-Length or by the end of the connection.
//
// The reader is lenient where peers are sloppy and nothing is at stake: a header line may end in a bare
// LF, and a zero byte or any other byte inside a header line is kept as it came (the header block is
// handed on raw; only the lines that frame the body are interpreted). It refuses what would make the
// body's end uncertain: a start that is no HTTP status line, a Content-Length that is no number or
// that disagrees with another, a chunk size that is no hex number, and header blocks beyond the limit.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "text/text.h"

namespace tessaly {

// `text` without the blanks and tabs around it: the only white space HTTP allows around a header
// field's name and value (and around the parts of a Set-Cookie value).
std::string_view TrimHttpBlanks(std::string_view text);

class HttpAnswerReader {
 public:
  enum class State {
    kHeader,  // waiting for the final answer's header block
    kBody,    // the header block is complete; body bytes follow
    kDone,    // the whole answer has arrived
    kBroken,  // what arrived is no well-framed HTTP answer
    kCutOff,  // the connection ended before the answer was whole
  };

  // Default limit on the header bytes of one exchange, interim answers included.
  static constexpr std::size_t kDefaultHeaderLimit = std::size_t{256} * 1024;

  // A reader for the answer to a request; an answer to HEAD has no body whatever its header says.
  explicit HttpAnswerReader(bool answersHead, std::size_t headerLimit = kDefaultHeaderLimit);

  // Takes the next bytes of the connection and appends the body bytes among them to `body`; bytes after
  // the end of the answer are ignored. Gives the state afterwards.
  State Feed(std::span<const std::uint8_t> bytes, Bytes& body);

  // Tells the reader that the connection has ended; the body of an answer framed by the connection's
  // end is then complete. Gives the state afterwards.
  State EndOfStream();

  State CurrentState() const { return state_; }

  // The final answer's status line and header lines, each ending in CRLF, and an empty line; empty
  // until the header block is complete.
  const Text& HeaderBlock() const { return headerBlock_; }

  // The final answer's status code; 0 until the header block is complete.
  int Status() const { return status_; }

  // The trimmed value of the first header line named `name` (any letter case); empty without one.
  Text HeaderValue(std::string_view name) const;

 private:
  enum class Framing { kNone, kLength, kChunked, kUntilClose };
  enum class ChunkPart { kSize, kData, kDataEnd, kTrailer };

  void ParseHeaderBytes(std::string_view bytes);
  // Interprets the header block held in `pendingHeader_` once its empty line has arrived.
  void FinishHeaderBlock();
  void ChooseFraming();
  std::size_t FeedBody(std::string_view bytes, Bytes& body);
  std::size_t FeedChunked(std::string_view bytes, Bytes& body);

  bool answersHead_;
  std::size_t headerLimit_;
  std::size_t headerBytesSeen_ = 0;
  State state_ = State::kHeader;
  bool statusLineSeen_ = false;
  int pendingStatus_ = 0;  // of the header block being read
  Text currentLine_;       // the header line being read, as it came
  Text pendingHeader_;     // the lines of the header block read so far
  Text headerBlock_;
  int status_ = 0;
  Framing framing_ = Framing::kNone;
  std::uint64_t remaining_ = 0;  // of a Content-Length body or of the current chunk
  ChunkPart chunkPart_ = ChunkPart::kSize;
  Text chunkLine_;  // a chunk-size or trailer line being read
};

}  // namespace tessaly
