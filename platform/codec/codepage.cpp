#include "platform/codec/codepage.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <utility>
#include <vector>

namespace tessaly {
namespace {

// Owns one iconv conversion descriptor.
class IconvHandle {
 public:
  IconvHandle(const char* to, const char* from) : handle_(iconv_open(to, from)) {}
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  IconvHandle(IconvHandle&& other) noexcept : handle_(std::exchange(other.handle_, Invalid())) {}
  IconvHandle& operator=(IconvHandle&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = std::exchange(other.handle_, Invalid());
    }
    return *this;
  }
  ~IconvHandle() { Close(); }

  bool Valid() const { return handle_ != Invalid(); }
  iconv_t Get() const { return handle_; }
  // Returns the descriptor to its initial shift state before a new conversion.
  void Reset() const { iconv(handle_, nullptr, nullptr, nullptr, nullptr); }

 private:
  // iconv reports failure as (iconv_t)-1.
  static iconv_t Invalid() { return reinterpret_cast<iconv_t>(-1); }  // NOLINT(performance-no-int-to-ptr)
  void Close() {
    if (Valid()) {
      iconv_close(handle_);
      handle_ = Invalid();
    }
  }
  iconv_t handle_;
};

// Opening a descriptor costs more than converting a short text, so each thread keeps one per direction.
const IconvHandle& WideToGbk() {
  thread_local const IconvHandle handle("CP936", "WCHAR_T");
  return handle;
}

const IconvHandle& GbkToUtf8() {
  thread_local const IconvHandle handle("UTF-8", "CP936");
  return handle;
}

constexpr char32_t kUnmappable = U'?';
// ASCII runs at least this long are copied straight through instead of going through iconv.
constexpr std::size_t kDirectRun = 16;
constexpr std::size_t kPendingLimit = 8192;

bool InRange(unsigned char byte, unsigned lo, unsigned hi) { return byte >= lo && byte <= hi; }

// Decodes one UTF-8 character at `at`; returns the character (or "?" for a malformed sequence) and the
// number of bytes taken, which for a malformed sequence is its longest valid beginning or one byte.
std::pair<char32_t, std::size_t> DecodeUtf8(std::string_view text, std::size_t at) {
  const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byteAt(at);
  if (lead < 0x80) {
    return {lead, 1};
  }
  std::size_t needed = 0;
  unsigned secondLo = 0x80;
  unsigned secondHi = 0xBF;
  char32_t value = 0;
  if (InRange(lead, 0xC2, 0xDF)) {
    needed = 1;
    value = lead & 0x1Fu;
  } else if (InRange(lead, 0xE0, 0xEF)) {
    needed = 2;
    value = lead & 0x0Fu;
    if (lead == 0xE0) {
      secondLo = 0xA0;
    } else if (lead == 0xED) {
      secondHi = 0x9F;  // surrogates are not characters
    }
  } else if (InRange(lead, 0xF0, 0xF4)) {
    needed = 3;
    value = lead & 0x07u;
    if (lead == 0xF0) {
      secondLo = 0x90;
    } else if (lead == 0xF4) {
      secondHi = 0x8F;
    }
  } else {
    return {kUnmappable, 1};
  }
  std::size_t taken = 1;
  for (; taken <= needed; ++taken) {
    if (at + taken >= text.size()) {
      return {kUnmappable, taken};
    }
    const unsigned char next = byteAt(at + taken);
    const bool ok = taken == 1 ? InRange(next, secondLo, secondHi) : InRange(next, 0x80, 0xBF);
    if (!ok) {
      return {kUnmappable, taken};
    }
    value = (value << 6) | (next & 0x3Fu);
  }
  return {value, taken};
}

// Appends the GBK form of `pending` to `out`, one "?" for each character GBK lacks.
void FlushWide(std::vector<wchar_t>& pending, Text& out) {
  if (pending.empty()) {
    return;
  }
  const IconvHandle& converter = WideToGbk();
  const std::size_t oldSize = out.size();
  out.resize(oldSize + pending.size() * 2);
  char* in = reinterpret_cast<char*>(pending.data());
  std::size_t inLeft = pending.size() * sizeof(wchar_t);
  char* write = out.data() + oldSize;
  std::size_t outLeft = pending.size() * 2;
  if (!converter.Valid()) {
    // Without a converter only ASCII survives.
    for (const wchar_t c : pending) {
      *write++ = c < 0x80 ? static_cast<char>(c) : '?';
    }
    out.resize(static_cast<std::size_t>(write - out.data()));
    pending.clear();
    return;
  }
  converter.Reset();
  while (inLeft > 0) {
    if (iconv(converter.Get(), &in, &inLeft, &write, &outLeft) != static_cast<std::size_t>(-1)) {
      break;
    }
    if (errno != EILSEQ && errno != EINVAL) {
      break;
    }
    *write++ = '?';
    --outLeft;
    in += sizeof(wchar_t);
    inLeft -= sizeof(wchar_t);
  }
  out.resize(static_cast<std::size_t>(write - out.data()));
  pending.clear();
}

std::size_t AsciiRunLength(std::string_view text, std::size_t at) {
  std::size_t end = at;
  while (end < text.size() && static_cast<unsigned char>(text[end]) < 0x80) {
    ++end;
  }
  return end - at;
}

}  // namespace

Text Utf8ToCp936(std::string_view utf8) {
  Text out;
  out.reserve(utf8.size());
  std::vector<wchar_t> pending;
  pending.reserve(std::min(utf8.size(), kPendingLimit));
  std::size_t at = 0;
  while (at < utf8.size()) {
    const std::size_t ascii = AsciiRunLength(utf8, at);
    if (ascii >= kDirectRun) {
      FlushWide(pending, out);
      out.append(utf8.substr(at, ascii));
      at += ascii;
      continue;
    }
    for (std::size_t i = 0; i < ascii; ++i) {
      pending.push_back(static_cast<wchar_t>(utf8[at + i]));
    }
    at += ascii;
    if (at >= utf8.size()) {
      break;
    }
    const auto [character, taken] = DecodeUtf8(utf8, at);
    // GBK covers only the Basic Multilingual Plane.
    pending.push_back(static_cast<wchar_t>(character > 0xFFFF ? kUnmappable : character));
    at += taken;
    if (pending.size() >= kPendingLimit) {
      FlushWide(pending, out);
    }
  }
  FlushWide(pending, out);
  return out;
}

namespace {

bool IsGbkPair(std::string_view text, std::size_t at) {
  if (at + 1 >= text.size()) {
    return false;
  }
  const auto lead = static_cast<unsigned char>(text[at]);
  const auto trail = static_cast<unsigned char>(text[at + 1]);
  return InRange(lead, 0x81, 0xFE) && InRange(trail, 0x40, 0xFE) && trail != 0x7F;
}

void AppendGbkRun(std::string_view run, std::string& out) {
  const IconvHandle& converter = GbkToUtf8();
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  if (!converter.Valid()) {
    for (const char c : run) {
      if (static_cast<unsigned char>(c) < 0x80) {
        out.push_back(c);
      } else {
        out.append(kReplacement);
      }
    }
    return;
  }
  converter.Reset();
  const std::size_t oldSize = out.size();
  // A GBK byte never needs more than three UTF-8 bytes; a replacement takes three for one byte.
  out.resize(oldSize + run.size() * 3);
  char* in = const_cast<char*>(run.data());
  std::size_t inLeft = run.size();
  char* write = out.data() + oldSize;
  std::size_t outLeft = run.size() * 3;
  while (inLeft > 0) {
    if (iconv(converter.Get(), &in, &inLeft, &write, &outLeft) != static_cast<std::size_t>(-1)) {
      break;
    }
    if (errno != EILSEQ && errno != EINVAL) {
      break;
    }
    const std::size_t offset = run.size() - inLeft;
    const std::size_t skip = IsGbkPair(run, offset) ? 2 : 1;
    std::memcpy(write, kReplacement.data(), kReplacement.size());
    write += kReplacement.size();
    outLeft -= kReplacement.size();
    in += skip;
    inLeft -= skip;
  }
  out.resize(static_cast<std::size_t>(write - out.data()));
}

}  // namespace

std::string Cp936ToUtf8(std::string_view gbk) {
  std::string out;
  out.reserve(gbk.size() + gbk.size() / 2);
  std::size_t at = 0;
  while (at < gbk.size()) {
    const std::size_t ascii = AsciiRunLength(gbk, at);
    out.append(gbk.substr(at, ascii));
    at += ascii;
    if (at >= gbk.size()) {
      break;
    }
    // A run of double-byte characters, with short ASCII gaps kept inside it to save iconv calls.
    std::size_t end = at;
    while (end < gbk.size()) {
      if (static_cast<unsigned char>(gbk[end]) >= 0x80) {
        // Step as the converter does: 0x80 (the euro sign) and 0xFF stand alone, and so does a lead
        // byte without a valid trail byte, so a run never ends between a lead byte and its trail.
        end += IsGbkPair(gbk, end) ? 2 : 1;
        continue;
      }
      const std::size_t gap = AsciiRunLength(gbk, end);
      if (gap >= kDirectRun || end + gap >= gbk.size()) {
        break;
      }
      end += gap;
    }
    AppendGbkRun(gbk.substr(at, end - at), out);
    at = end;
  }
  return out;
}

}  // namespace tessaly
