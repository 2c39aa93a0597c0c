#include "platform/codec/codepage.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/gbk.h"

namespace tessaly {
namespace {

using testing::Gbk;

TEST(Utf8ToCp936, ConvertsAndReplaces) {
  const struct {
    std::string name;
    std::string utf8;
    std::string gbk;
  } cases[] = {
      {"ascii", "SUCCESS", "SUCCESS"},
      {"chinese", "图片", Gbk("图片")},
      {"mixed long ascii runs", std::string(40, 'a') + "中" + std::string(40, 'b'),
       std::string(40, 'a') + Gbk("中") + std::string(40, 'b')},
      {"full-width space", "\xE3\x80\x80", "\xA1\xA1"},
      {"no gbk form (emoji)", "a\xF0\x9F\x98\x80z", "a?z"},
      {"no gbk form (hangul)", "\xED\x95\x9C", "?"},
      {"byte order mark is kept as a character", "\xEF\xBB\xBFok", "?ok"},
      {"lone continuation byte", "a\x80z", "a?z"},
      {"truncated sequence at the end", "a\xE5\x9B", "a?"},
      {"truncated sequence before ascii", "\xE5\x9Bz", "?z"},
      {"overlong form", "\xC0\xAF", "??"},
      {"invalid lead", "\xFF", "?"},
      {"encoded lone surrogate", "\xED\xA0\x80", "???"},
      // Surrogates are no characters in UTF-8: each byte of a CESU-8 pair is a malformed sequence.
      {"cesu-8 surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", "??????"},
      {"cesu-8 pair between characters", "a\xED\xA0\xBD\xED\xB8\x80\xE4\xB8\xAD", "a??????" + Gbk("中")},
      {"zero character kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToCp936(c.utf8), c.gbk);
  }
}

TEST(Cp936ToUtf8, ConvertsAndReplaces) {
  EXPECT_EQ(Cp936ToUtf8(Gbk("图片由Tessaly生成")), "图片由Tessaly生成");
  EXPECT_EQ(Cp936ToUtf8("plain"), "plain");
  EXPECT_EQ(Cp936ToUtf8(""), "");
  EXPECT_EQ(Cp936ToUtf8("a\xD6"), "a\xEF\xBF\xBD") << "lead byte at the end";
  EXPECT_EQ(Cp936ToUtf8("\xFF"
                        "a"),
            "\xEF\xBF\xBD"
            "a");
}

TEST(Cp936ToUtf8, SingleByteCharactersBeforeDoubleByteOnes) {
  // The euro sign is one byte; the character after it has the trail byte 0x5C ("\\" on its own).
  EXPECT_EQ(Cp936ToUtf8("\x80\x95\x5C"
                        "a"),
            "\xE2\x82\xAC\xE6\x98\x9E"
            "a");
  EXPECT_EQ(Cp936ToUtf8("x\x80\x95\x5C"), "x\xE2\x82\xAC\xE6\x98\x9E");
  // A lead byte whose next byte cannot follow it stands alone; the next byte keeps its meaning.
  EXPECT_EQ(Cp936ToUtf8("\x81\"\\"), "\xEF\xBF\xBD\"\\");
}

TEST(CodePage, LargeMixedTextRoundTrips) {
  std::string utf8;
  for (int i = 0; i < 5000; ++i) {
    utf8 += (i % 3 == 0) ? "人脸融合" : (i % 3 == 1 ? "ab" : std::string(20, 'x'));
  }
  EXPECT_EQ(Cp936ToUtf8(Utf8ToCp936(utf8)), utf8);
}

}  // namespace
}  // namespace tessaly
