/*
 * Cuts pieces out of text by 1-based positions and builds merged cookie lists from them.
 * MergeCookies splits both lists into entries, compares their names through HasCookieName and
 * CookieName, and hands the joined result to JoinUnique, which uses FindInList to drop repeats.
 * Nothing is kept between calls, and MergeCookies is the one function here that changes its
 * arguments.
 */
#include "http/cookies.h"

namespace tessaly {
namespace {

constexpr std::string_view kQuoteMarker = "#\xD2\xFD\xBA\xC5";  // "#引号" in GBK

}  // namespace

Text TextBetween(const Text& text, const Text& left, const Text& right, int start, bool ignoreCase) {
  const Text leftMarker = Replace(left, kQuoteMarker, "\"");
  const Text rightMarker = Replace(right, kQuoteMarker, "\"");
  int from = Find(text, leftMarker, start, ignoreCase);
  if (from != kNotFound) {
    from += static_cast<int>(leftMarker.size());
  }
  const int to = from == kNotFound ? kNotFound : Find(text, rightMarker, from, ignoreCase);
  if (from == kNotFound || to == kNotFound) {
    return {};
  }
  // For "a[b]c" with the markers "[" and "]", `from` goes from 2 to 3 and `to` is 4, so one
  // character, "b", is taken.
  return Middle(text, from, to - from);
}

Text ValueAfterColon(const Text& line) {
  const int colon = Find(line, ":");
  if (colon == kNotFound) {
    return {};
  }
  // `colon` is 1-based, so used as a zero-based offset it already points just past the colon.
  return Trim(std::string_view(line).substr(static_cast<std::size_t>(colon)));
}

Text CookieName(const Text& entry) {
  const int equals = Find(entry, "=");
  return Trim(equals == kNotFound ? std::string_view(entry)
                                  : std::string_view(entry).substr(0, static_cast<std::size_t>(equals - 1)));
}

bool HasCookieName(const TextList& list, const Text& name) {
  for (const Text& entry : list) {
    if (CookieName(entry) == name) {
      return true;
    }
  }
  return false;
}

int FindInList(const TextList& list, const Text& item) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == item) {
      return static_cast<int>(i) + 1;
    }
  }
  return kNotFound;
}

Text JoinUnique(const Text& text, const Text& separator) {
  TextList seen;
  Text result;
  for (Text& piece : Split(text, separator)) {
    if (FindInList(seen, piece) == kNotFound) {
      result += piece;
      result += separator;
      seen.push_back(std::move(piece));
    }
  }
  return Left(result, static_cast<int>(result.size()) - static_cast<int>(separator.size()));
}

Text MergeCookies(Text& sent, Text& received) {
  sent = RemoveSpaces(sent);
  received = RemoveSpaces(received);
  const TextList sentEntries = Split(sent, ";");
  TextList merged = Split(received, ";");
  for (const Text& entry : sentEntries) {
    if (!HasCookieName(merged, CookieName(entry))) {
      merged.push_back(entry);
    }
  }
  // The "=deleted" entries go only after the merge: a received "a=deleted" must first keep the
  // sent "a=1" out, or the old value would survive.
  sent.clear();
  for (const Text& entry : merged) {
    if (Right(entry, 8) != "=deleted") {
      sent += entry;
      sent += "; ";
    }
  }
  sent = Left(sent, static_cast<int>(sent.size()) - 2);
  sent = JoinUnique(sent, "; ");
  return sent;
}

}  // namespace tessaly
