#pragma once
// Cutting text between markers, header values, and merging cookie lists.

#include "text/text.h"

namespace tessaly {

// The text between the first `left` at or after `start` and the next `right`; empty when either is
// missing. "#引号" in a marker stands for a double quote.
Text TextBetween(const Text& text, const Text& left, const Text& right, int start = 1,
                 bool ignoreCase = false);

// The trimmed value after the first ":" of a header line; empty without a colon.
Text ValueAfterColon(const Text& line);

// Merges the cookies a request sent with those its answer set: received entries first, then sent
// entries whose names were not set, without "=deleted" entries or exact duplicates, "; "-joined.
// Both arguments lose their spaces; `sent` is left holding the merged list, which is also returned.
Text MergeCookies(Text& sent, Text& received);

// The trimmed name of a "name=value" cookie entry (the whole entry when it has no "=").
Text CookieName(const Text& entry);

// Whether an entry of `list` has the cookie name `name`.
bool HasCookieName(const TextList& list, const Text& name);

// `text` split at `separator` with exact duplicate pieces dropped, joined again.
Text JoinUnique(const Text& text, const Text& separator);

// The 1-based index of the first entry equal to `item`, or -1.
int FindInList(const TextList& list, const Text& item);

}  // namespace tessaly
