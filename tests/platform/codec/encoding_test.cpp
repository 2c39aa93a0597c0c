#include "platform/codec/encoding.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tessaly {
namespace {

TEST(Base64, Rfc4648Vectors) {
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
    Text form = "image=";
    AppendUrlEncoded(form, plain);
    EXPECT_EQ(form, "image=" + encoded);
  }
}

}  // namespace
}  // namespace tessaly
