// Code-page conversion through glibc iconv.
#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/codec/codepage_backend.h"

namespace tessaly {
namespace {

// Owns one iconv conversion descriptor.
class IconvHandle {
 public:
  IconvHandle(const char* to, const char* from) : handle_(iconv_open(to, from)) {}
  IconvHandle(const IconvHandle&) = delete;
  IconvHandle& operator=(const IconvHandle&) = delete;
  // The source is left with the invalid marker, so its destructor closes nothing and the
  // descriptor keeps a single owner.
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
  // An iconv descriptor carries conversion state, so two threads must not use one at the same
  // time; each thread opens its own on first use and closes it when it ends. WCHAR_T is glibc's
  // name for the native wchar_t layout, so AppendGbk can pass its span as it is.
  thread_local const IconvHandle handle("CP936", "WCHAR_T");
  return handle;
}

const IconvHandle& GbkToUtf8() {
  thread_local const IconvHandle handle("UTF-8", "CP936");
  return handle;
}

}  // namespace

void AppendGbk(std::span<const wchar_t> pending, Text& out) {
  if (pending.empty()) {
    return;
  }
  const IconvHandle& converter = WideToGbk();
  const std::size_t oldSize = out.size();
  // GBK takes at most two bytes per character, so the output cannot fill up; the resize at the end
  // cuts off the unused part.
  out.resize(oldSize + pending.size() * 2);
  char* in = reinterpret_cast<char*>(const_cast<wchar_t*>(pending.data()));
  std::size_t inLeft = pending.size() * sizeof(wchar_t);
  char* write = out.data() + oldSize;
  std::size_t outLeft = pending.size() * 2;
  if (!converter.Valid()) {
    // Without a converter only ASCII survives.
    for (const wchar_t c : pending) {
      *write++ = c < 0x80 ? static_cast<char>(c) : '?';
    }
    out.resize(static_cast<std::size_t>(write - out.data()));
    return;
  }
  converter.Reset();
  while (inLeft > 0) {
    // On failure iconv has still moved all four arguments past what it converted, so one "?"
    // replaces the character it stopped at and the loop resumes behind it. "A", U+0E01, "B"
    // reserves 6 bytes and ends as the 3 bytes "A?B", because GBK lacks the middle character.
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
}

void AppendUtf8OfGbk(std::string_view run, std::string& out) {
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
    // EINVAL means the run ends in a lead byte without its trail; it is replaced like an invalid
    // sequence. Any other error ends the loop and keeps what was converted.
    if (errno != EILSEQ && errno != EINVAL) {
      break;
    }
    // inLeft still counts the refused sequence, so the difference is its position in the run. The
    // skip uses the same IsGbkPair rule by which Cp936ToUtf8 steps: 0xFF 0x41 skips one byte and
    // gives U+FFFD and "A", while an undefined pair gives one U+FFFD for both bytes.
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

}  // namespace tessaly
