#include "platform/net/http_answer.h"

#include <algorithm>
#include <cctype>

#include "platform/codec/encoding.h"

namespace tessaly {
namespace {

constexpr std::string_view kHttpPrefix = "HTTP/";
// Longest chunk-size or trailer line taken; real ones are a few bytes.
constexpr std::size_t kChunkLineLimit = 4096;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ASCII letter case only: header names are ASCII.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The status code of an "HTTP/x.y nnn reason" line; 0 when the line is no status line.
int StatusCodeOf(std::string_view line) {
  if (!line.starts_with(kHttpPrefix) || line.size() < 12 || !IsDigit(line[5]) || line[6] != '.' ||
      !IsDigit(line[7]) || line[8] != ' ' || !IsDigit(line[9]) || !IsDigit(line[10]) || !IsDigit(line[11]) ||
      (line.size() > 12 && line[12] != ' ')) {
    return 0;
  }
  return (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
}

// Calls `visit(name, value)` for each header line of `lines` (CRLF-separated, status line first).
template <typename Visit>
void ForEachField(std::string_view lines, Visit visit) {
  std::size_t at = lines.find("\r\n");
  while (at != std::string_view::npos) {
    at += 2;
    const std::size_t end = lines.find("\r\n", at);
    if (end == std::string_view::npos || end == at) {
      return;
    }
    const std::string_view line = lines.substr(at, end - at);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      visit(TrimHttpBlanks(line.substr(0, colon)), TrimHttpBlanks(line.substr(colon + 1)));
    }
    at = end;
  }
}

// A decimal number of at most 18 digits, the whole text; -1 otherwise.
long long DecimalOf(std::string_view text) {
  if (text.empty() || text.size() > 18 || !std::all_of(text.begin(), text.end(), IsDigit)) {
    return -1;
  }
  long long value = 0;
  for (const char c : text) {
    value = value * 10 + (c - '0');
  }
  return value;
}

// The hex digits that start a chunk-size line, before any extension; -1 when there are none or too many.
long long ChunkSizeOf(std::string_view line) {
  long long value = 0;
  std::size_t digits = 0;
  for (const char c : line) {
    const int digit = HexDigitValue(c);
    if (digit < 0) {
      break;
    }
    if (++digits > 15) {
      return -1;
    }
    value = value * 16 + digit;
  }
  if (digits == 0) {
    return -1;
  }
  const std::string_view rest = TrimHttpBlanks(line.substr(digits));
  return rest.empty() || rest.front() == ';' ? value : -1;
}

}  // namespace

std::string_view TrimHttpBlanks(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t") + 1 - first);
}

HttpAnswerReader::HttpAnswerReader(bool answersHead, std::size_t headerLimit)
    : answersHead_(answersHead), headerLimit_(headerLimit) {}

Text HttpAnswerReader::HeaderValue(std::string_view name) const {
  Text found;
  bool seen = false;
  ForEachField(headerBlock_, [&](std::string_view fieldName, std::string_view value) {
    if (!seen && SameName(fieldName, name)) {
      found = value;
      seen = true;
    }
  });
  return found;
}

HttpAnswerReader::State HttpAnswerReader::Feed(std::span<const std::uint8_t> bytes, Bytes& body) {
  std::string_view rest(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  while (!rest.empty() && (state_ == State::kHeader || state_ == State::kBody)) {
    if (state_ == State::kHeader) {
      // Header bytes are taken up to the end of the current line, so that the body after the block
      // goes to the body.
      const std::size_t lineEnd = rest.find('\n');
      const std::size_t take = lineEnd == std::string_view::npos ? rest.size() : lineEnd + 1;
      ParseHeaderBytes(rest.substr(0, take));
      rest.remove_prefix(take);
    } else {
      rest.remove_prefix(FeedBody(rest, body));
    }
  }
  return state_;
}

HttpAnswerReader::State HttpAnswerReader::EndOfStream() {
  if (state_ == State::kHeader) {
    state_ = State::kCutOff;
  } else if (state_ == State::kBody) {
    state_ = framing_ == Framing::kUntilClose ? State::kDone : State::kCutOff;
  }
  return state_;
}

// `bytes` is the rest of a line, or a part of one without its end.
void HttpAnswerReader::ParseHeaderBytes(std::string_view bytes) {
  headerBytesSeen_ += bytes.size();
  if (headerBytesSeen_ > headerLimit_) {
    state_ = State::kBroken;
    return;
  }
  currentLine_.append(bytes);
  if (!currentLine_.ends_with('\n')) {
    // Say no as soon as the first bytes cannot begin a status line, not only once a line break comes.
    const std::size_t compared = std::min(currentLine_.size(), kHttpPrefix.size());
    if (!statusLineSeen_ && currentLine_ != "\r" &&
        currentLine_.compare(0, compared, kHttpPrefix, 0, compared) != 0) {
      state_ = State::kBroken;
    }
    return;
  }
  std::string_view line(currentLine_);
  line.remove_suffix(1);
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  if (!statusLineSeen_) {
    // Empty lines before a status line are left-overs of a previous exchange.
    if (!line.empty()) {
      pendingStatus_ = StatusCodeOf(line);
      statusLineSeen_ = pendingStatus_ != 0;
      if (!statusLineSeen_) {
        state_ = State::kBroken;
        return;
      }
      pendingHeader_.assign(line);
      pendingHeader_ += "\r\n";
    }
    currentLine_.clear();
    return;
  }
  // The block is kept in the CRLF form however its lines ended on the wire.
  pendingHeader_.append(line);
  pendingHeader_ += "\r\n";
  const bool blockEnds = line.empty();
  currentLine_.clear();
  if (blockEnds) {
    FinishHeaderBlock();
  }
}

void HttpAnswerReader::FinishHeaderBlock() {
  statusLineSeen_ = false;
  if (pendingStatus_ >= 100 && pendingStatus_ < 200) {
    pendingHeader_.clear();
    return;  // an interim answer; the final one follows
  }
  headerBlock_ = std::move(pendingHeader_);
  pendingHeader_.clear();
  status_ = pendingStatus_;
  ChooseFraming();
}

void HttpAnswerReader::ChooseFraming() {
  state_ = State::kBody;
  if (answersHead_ || status_ == 204 || status_ == 304) {
    state_ = State::kDone;
    return;
  }
  bool hasTransferEncoding = false;
  Text lastCoding;
  bool hasLength = false;
  long long length = -1;
  bool lengthsAgree = true;
  ForEachField(headerBlock_, [&](std::string_view name, std::string_view value) {
    if (SameName(name, "Transfer-Encoding")) {
      hasTransferEncoding = true;
      const std::size_t comma = value.rfind(',');
      lastCoding = TrimHttpBlanks(comma == std::string_view::npos ? value : value.substr(comma + 1));
    } else if (SameName(name, "Content-Length")) {
      // "5, 5" and repeated equal lines are one length; anything else leaves the body's end unknown.
      std::size_t at = 0;
      while (at <= value.size()) {
        const std::size_t comma = std::min(value.find(',', at), value.size());
        const long long one = DecimalOf(TrimHttpBlanks(value.substr(at, comma - at)));
        if (one < 0 || (hasLength && one != length)) {
          lengthsAgree = false;
        }
        length = one;
        hasLength = true;
        at = comma + 1;
      }
    }
  });
  if (hasTransferEncoding) {
    // A chunked body ends by itself; any other coding runs to the end of the connection, and a
    // Content-Length beside Transfer-Encoding does not count.
    framing_ = SameName(lastCoding, "chunked") ? Framing::kChunked : Framing::kUntilClose;
    return;
  }
  if (hasLength) {
    if (!lengthsAgree) {
      state_ = State::kBroken;
      return;
    }
    framing_ = Framing::kLength;
    remaining_ = static_cast<std::uint64_t>(length);
    if (remaining_ == 0) {
      state_ = State::kDone;
    }
    return;
  }
  framing_ = Framing::kUntilClose;
}

std::size_t HttpAnswerReader::FeedBody(std::string_view bytes, Bytes& body) {
  const auto append = [&body](std::string_view part) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(part.data());
    body.insert(body.end(), data, data + part.size());
  };
  switch (framing_) {
    case Framing::kLength: {
      const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
      append(bytes.substr(0, take));
      remaining_ -= take;
      if (remaining_ == 0) {
        state_ = State::kDone;
      }
      return take;
    }
    case Framing::kUntilClose:
      append(bytes);
      return bytes.size();
    case Framing::kChunked:
      return FeedChunked(bytes, body);
    case Framing::kNone:
      break;
  }
  state_ = State::kDone;
  return 0;
}

std::size_t HttpAnswerReader::FeedChunked(std::string_view bytes, Bytes& body) {
  if (chunkPart_ == ChunkPart::kData) {
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
    body.insert(body.end(), data, data + take);
    remaining_ -= take;
    if (remaining_ == 0) {
      chunkPart_ = ChunkPart::kDataEnd;
    }
    return take;
  }
  // The other parts are lines: collect one whole before looking at it.
  const std::size_t lineEnd = bytes.find('\n');
  const std::size_t take = lineEnd == std::string_view::npos ? bytes.size() : lineEnd + 1;
  chunkLine_.append(bytes.substr(0, take));
  if (chunkLine_.size() > kChunkLineLimit) {
    state_ = State::kBroken;
    return take;
  }
  if (lineEnd == std::string_view::npos) {
    return take;
  }
  std::string_view line(chunkLine_);
  line.remove_suffix(1);
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  switch (chunkPart_) {
    case ChunkPart::kSize: {
      const long long size = ChunkSizeOf(line);
      if (size < 0) {
        state_ = State::kBroken;
      } else if (size == 0) {
        chunkPart_ = ChunkPart::kTrailer;
      } else {
        remaining_ = static_cast<std::uint64_t>(size);
        chunkPart_ = ChunkPart::kData;
      }
      break;
    }
    case ChunkPart::kDataEnd:
      if (!line.empty()) {
        state_ = State::kBroken;
      }
      chunkPart_ = ChunkPart::kSize;
      break;
    case ChunkPart::kTrailer:
      headerBytesSeen_ += chunkLine_.size();
      if (headerBytesSeen_ > headerLimit_) {
        state_ = State::kBroken;
      } else if (line.empty()) {
        state_ = State::kDone;
      }
      break;
    case ChunkPart::kData:
      break;
  }
  chunkLine_.clear();
  return take;
}

}  // namespace tessaly
