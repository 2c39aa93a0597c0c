/*
 * Turns GBK text into UTF-8 that can be drawn, breaks it into lines and caps its length. Wrapping
 * works on the UTF-8 that the display conversion yields, where a line break is a single "\n",
 * while capping works on the GBK bytes and so belongs before conversion. The functions share no
 * state.
 */
#include "platform/toolkit/toolkit_text.h"

#include "platform/codec/codepage.h"

namespace tessaly {
namespace {

// Length of the UTF-8 sequence that starts with `lead` (1 for a stray byte).
std::size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xF0 && lead < 0xF8) {
    return 4;
  }
  if (lead >= 0xE0) {
    return lead < 0xF0 ? 3 : 1;
  }
  if (lead >= 0xC0) {
    return 2;
  }
  return 1;
}

}  // namespace

std::string ToDisplayText(const Text& text, bool multiLine) {
  const std::string utf8 = Cp936ToUtf8(text);
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const char c = utf8[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') {
        ++i;
      }
      if (multiLine) {
        out += '\n';
      }
      continue;
    }
    if (c == '\t') {
      out += ' ';
      continue;
    }
    // The cast matters where char is signed: bytes of multi-byte characters would be negative and
    // get dropped as control characters.
    if ((static_cast<unsigned char>(c) < 0x20) || c == 0x7F) {
      continue;
    }
    out += c;
  }
  return out;
}

std::string WrapText(std::string_view utf8, int width, const std::function<int(std::string_view)>& measure) {
  std::string out;
  out.reserve(utf8.size() + utf8.size() / 16);
  std::size_t lineStart = 0;  // in `out`
  int lineWidth = 0;
  std::size_t lastBlank = std::string::npos;  // in `out`: a blank of the current line that may break
  int widthAfterBlank = 0;                    // width of the line's text after that blank
  std::size_t i = 0;
  while (i < utf8.size()) {
    // A sequence cut short by the end of the text is clamped to the bytes left.
    const std::size_t length = std::min(SequenceLength(static_cast<unsigned char>(utf8[i])), utf8.size() - i);
    const std::string_view character = utf8.substr(i, length);
    i += length;
    if (character == "\n") {
      out += '\n';
      lineStart = out.size();
      lineWidth = 0;
      lastBlank = std::string::npos;
      continue;
    }
    const int characterWidth = measure(character);
    // The second condition lets a character wider than the whole width stand alone instead of
    // leaving an empty line before it.
    if (lineWidth + characterWidth > width && out.size() > lineStart) {
      if (character == " ") {
        // A blank at the break is swallowed by it.
        out += '\n';
        lineStart = out.size();
        lineWidth = 0;
        lastBlank = std::string::npos;
        continue;
      }
      if (lastBlank != std::string::npos) {
        // With width 5 and one unit per character, "ab cde" overflows at "e": the blank becomes
        // the break, "cd" moves down and the new line starts at width 2.
        out[lastBlank] = '\n';
        lineStart = lastBlank + 1;
        lineWidth = widthAfterBlank;
      } else {
        out += '\n';
        lineStart = out.size();
        lineWidth = 0;
      }
      lastBlank = std::string::npos;
    }
    if (character == " ") {
      lastBlank = out.size();
      widthAfterBlank = 0;
    } else if (lastBlank != std::string::npos) {
      widthAfterBlank += characterWidth;
    }
    out += character;
    lineWidth += characterWidth;
  }
  return out;
}

Text CapText(const Text& text, std::size_t maxBytes, const Text& note) {
  if (text.size() <= maxBytes) {
    return text;
  }
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t step = static_cast<unsigned char>(text[end]) >= 0x80 ? 2 : 1;
    // With maxBytes 3, two double-byte characters keep only the first, 2 bytes; the note comes on
    // top of the limit.
    if (end + step > maxBytes) {
      break;
    }
    end += step;
  }
  return text.substr(0, end) + note;
}

}  // namespace tessaly
