/*
 * Checks base64, URL escaping, hex digits and percent-decoding against tables of exact results,
 * and then by round trips over many lengths or every byte value. The tables include zero bytes and
 * bytes from 0x80, where C strings and signed characters tend to go wrong. Refusal looks different
 * by decoder: Base64Decode gives an empty result, FormDecode gives nullopt, so only the latter
 * tells an empty input from a refused one. The tests share no state.
 */
#include "platform/codec/encoding.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

namespace tessaly {
namespace {

TEST(Base64, Rfc4648Vectors) {
  // The last row passes its length because its literal holds a zero byte, where a plain C string
  // would end. Its bits regroup as 62, 63, 60, 0, so the row reaches both "+" and "/".
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFB\xFF\x00", 3), "+/8A"},
  };
  for (const auto& [plain, encoded] : vectors) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(Base64Encode(plain), encoded);
    EXPECT_EQ(Base64Encode(ToBytes(plain)), encoded);
    EXPECT_EQ(Base64Decode(encoded), ToBytes(plain));
  }
}

TEST(Base64, RoundTripsEveryLength) {
  // The fixed seed repeats the same bytes in each run, so a failing length can be reproduced.
  // Lengths 0 to 69 cover every remainder modulo 3, and with it each amount of padding.
  std::mt19937 random(7);
  for (std::size_t length = 0; length < 70; ++length) {
    Bytes data(length);
    for (auto& byte : data) {
      byte = static_cast<std::uint8_t>(random());
    }
    EXPECT_EQ(Base64Decode(Base64Encode(data)), data) << length;
  }
}

TEST(Base64, DecodingDecisions) {
  // Missing padding is accepted; everything outside the alphabet refuses the whole text.
  EXPECT_EQ(Base64Decode("Zm8"), ToBytes("fo"));
  EXPECT_EQ(Base64Decode("Zg"), ToBytes("f"));
  // One character left over after the groups of four carries six bits, too few for a byte, so "Z"
  // and "Zm9vY" are refused while "Zg" is accepted.
  const std::string refused[] = {
      "Zm9v\nYmFy",          // white space is not skipped
      "Zm9v YmFy",  "Zm=v",  // padding inside
      "Zg===",      "Z",    "Zm9vY", "Zm9v!A==", "Zm8-", "====", "Zm\xC4\xD6",
  };
  for (const auto& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(Base64Decode(text).empty());
  }
}

TEST(UrlEncode, EscapesAllButUnreserved) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a+b&c=d%e", "a%2Bb%26c%3Dd%25e"},
      {"data:image/png;base64,", "data%3Aimage%2Fpng%3Bbase64%2C"},
      {"x y", "x%20y"},
      {"\xD6\xD0", "%D6%D0"},
      {std::string("\x00\xFF", 2), "%00%FF"},
      {"ab+/=", "ab%2B%2F%3D"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(UrlEncode(plain), encoded);
    // The "=" already in the text must stay as it is: only the appended part is escaped.
    Text form = "image=";
    AppendUrlEncoded(form, plain);
    EXPECT_EQ(form, "image=" + encoded);
  }
}

TEST(HexDigitValue, EveryByte) {
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    SCOPED_TRACE(byte);
    // The digit's place in the string is its value: "B" is not in the first string but is at 11 in
    // the second. The views leave out the closing zero, so byte 0 is not found and wants -1.
    const std::size_t at = std::string_view("0123456789abcdef").find(c);
    const std::size_t upperAt = std::string_view("0123456789ABCDEF").find(c);
    const int want = at != std::string_view::npos        ? static_cast<int>(at)
                     : upperAt != std::string_view::npos ? static_cast<int>(upperAt)
                                                         : -1;
    EXPECT_EQ(HexDigitValue(c), want);
  }
}

// How each decoder reads one text: PercentDecode as a URI keeps "+" and a stray "%"; with
// PlusSign::kBlank "+" is a blank; FormDecode also takes "+" as a blank but refuses a stray "%".
TEST(PercentDecode, UriFormAndStrictForm) {
  struct Case {
    const char* name;
    std::string encoded;
    std::string uri;
    std::string blankPlus;
    std::optional<std::string> form;
  };
  // In "%%41+" the first "%" is not followed by two digits, so it stays, and decoding resumes at
  // the very next character, where "%41" gives "A".
  const Case cases[] = {
      {"plain", "abc-._~", "abc-._~", "abc-._~", "abc-._~"},
      {"empty", "", "", "", ""},
      {"escapes, either case", "%2Fa%2fb%20", "/a/b ", "/a/b ", "/a/b "},
      {"plus", "a+b%2B", "a+b+", "a b+", "a b+"},
      {"nul byte", "a%00b", std::string("a\0b", 3), std::string("a\0b", 3), std::string("a\0b", 3)},
      {"bytes from 0x80", "%D6%d0%FF%80", "\xD6\xD0\xFF\x80", "\xD6\xD0\xFF\x80", "\xD6\xD0\xFF\x80"},
      {"raw bytes from 0x80 pass", "\xD6\xD0+", "\xD6\xD0+", "\xD6\xD0 ", "\xD6\xD0 "},
      {"escape at the very end", "ab%41", "abA", "abA", "abA"},
      {"percent at the end", "ab%", "ab%", "ab%", std::nullopt},
      {"one digit at the end", "ab%4", "ab%4", "ab%4", std::nullopt},
      {"not hex digits", "%G1%1G", "%G1%1G", "%G1%1G", std::nullopt},
      {"escaped percent is not decoded again", "%2541", "%41", "%41", "%41"},
      {"percent before an escape", "%%41+", "%A+", "%A ", std::nullopt},
      {"blank after percent", "% 41", "% 41", "% 41", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PercentDecode(c.encoded), c.uri);
    EXPECT_EQ(PercentDecode(c.encoded, PlusSign::kBlank), c.blankPlus);
    EXPECT_EQ(FormDecode(c.encoded), c.form);
  }
}

TEST(PercentDecode, UndoesUrlEncodeForEveryByte) {
  std::string every;
  for (int byte = 0; byte < 256; ++byte) {
    every.push_back(static_cast<char>(byte));
  }
  // UrlEncode escapes both "%" and "+", so the three ways of decoding agree on its output.
  EXPECT_EQ(PercentDecode(UrlEncode(every)), every);
  EXPECT_EQ(PercentDecode(UrlEncode(every), PlusSign::kBlank), every);
  EXPECT_EQ(FormDecode(UrlEncode(every)), every);
}

}  // namespace
}  // namespace tessaly
