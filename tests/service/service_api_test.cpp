/*
 * Feeds request bodies and results straight to the service's text readers and writers, with no
 * server or model running. Tables of named bodies go through ReadFaceCheck and ReadMerge, which
 * hand back an optional request and fill a RequestError on refusal. Accepted rows are compared by
 * picture source, and refused rows must leave a non-empty reason. The answer writers are checked
 * by searching their text, because the client tells outcomes apart by substrings, and a stray
 * marker in an error would read as another outcome.
 */
#include "service/service_api.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/codec/encoding.h"

namespace tessaly::service {
namespace {

// The markers the program looks for in the answers.
bool HasAnyMarker(const std::string& answer) {
  // The search is case-sensitive, so both spellings are needed: a found face answers SUCCESS, a
  // finished merge answers success.
  return answer.find("SUCCESS") != std::string::npos || answer.find("success") != std::string::npos ||
         answer.find("pic not has face") != std::string::npos ||
         answer.find("image download fail") != std::string::npos;
}

TEST(ServiceForms, ReadsTheProgramsFaceCheckForms) {
  // Thirteen bytes make four Base64 groups of three with one byte over; that last 0xFF encodes as
  // /w==, so the form value itself holds a slash and = signs.
  const Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 1, 2, 0xFB, 0xFF};
  const std::string base64 = Base64Encode(png);
  struct Case {
    const char* name;
    std::string body;
    PictureSource::Kind kind;
    std::string address;
  };
  // The address row must be unescaped exactly once: its %2B has to come back as %2B, and a second
  // pass would turn it into + and the final + into a space.
  const Case cases[] = {
      {"data URI, URL-encoded as the program sends it",
       "type=face&image_type=BASE64&image=data%3Aimage%2Fpng%3Bbase64%2C" + UrlEncode(base64),
       PictureSource::Kind::kBytes, ""},
      {"bare Base64 whose + arrived as a space", "type=face&image=" + base64, PictureSource::Kind::kBytes,
       ""},
      {"address with & = + % escaped",
       "type=face&image_type=BASE64&image_url=" + UrlEncode("https://h.example/a b?x=1&y=%2B+"),
       PictureSource::Kind::kAddress, "https://h.example/a b?x=1&y=%2B+"},
      {"without type", "image_url=http%3A%2F%2Fh.example%2Fp.png", PictureSource::Kind::kAddress,
       "http://h.example/p.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestError error;
    const std::optional<FaceCheckRequest> request = ReadFaceCheck(c.body, error);
    // Stops here on a refusal, since the lines below dereference the optional.
    ASSERT_TRUE(request) << error.reason;
    EXPECT_EQ(request->picture.kind, c.kind);
    if (c.kind == PictureSource::Kind::kBytes) {
      EXPECT_EQ(request->picture.bytes, png);
    } else {
      EXPECT_EQ(request->picture.address, c.address);
    }
  }
}

TEST(ServiceForms, RefusesMalformedFaceCheckForms) {
  // Four Base64 characters carry three bytes, so the fifth A in AAAAA leaves six bits, too few for
  // another byte.
  const char* const bodies[] = {
      "",                                           // nothing
      "type=face&image_type=BASE64",                // no picture
      "type=face&image=&image_url=",                // both empty
      "type=merge&image=AAAA",                      // another call's type
      "type=face&image=%zz",                        // bad escape
      "type=face&image=%4",                         // escape cut short
      "type=face&image=data%3Aimage%2Fpng%2CAAAA",  // data URI that is not Base64
      "type=face&image=not*base64!",                // outside the alphabet
      "type=face&image=AAAAA",                      // a dangling sixth of a byte
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    RequestError error;
    EXPECT_FALSE(ReadFaceCheck(body, error));
    EXPECT_FALSE(error.reason.empty());
  }
}

TEST(ServiceMerges, ReadsMergeRequests) {
  const std::string base64 = Base64Encode(std::string_view("picture bytes"));
  struct Case {
    const char* name;
    std::string body;
    MergeDegree degree;
  };
  // A row without merge_degree must give kNormal, and image_type is taken in either letter case.
  // The GBK row is an ordinary literal because a raw string would keep its \x escapes as typed;
  // its two bytes are not valid UTF-8, so the reader has to convert them.
  const Case cases[] = {
      {"the program's body",
       R"({"image_template":{"image":")" + base64 +
           R"(","image_type":"BASE64"},"image_target":{"image":"https://h.example/t.png","image_type":"URL"},"version":"2.0"})",
       MergeDegree::kNormal},
      {"with a degree",
       R"({"image_template":{"image":")" + base64 +
           R"(","image_type":"base64"},"image_target":{"image":"https://h.example/t.png","image_type":"url"},"merge_degree":"COMPLETE"})",
       MergeDegree::kComplete},
      {"GBK address",
       "{\"image_template\":{\"image\":\"" + base64 +
           "\",\"image_type\":\"BASE64\"},\"image_target\":{\"image\":\"https://h.example/"
           "\xC4\xE3.png\",\"image_type\":\"URL\"}}",
       MergeDegree::kNormal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestError error;
    const std::optional<MergeRequest> request = ReadMerge(c.body, error);
    ASSERT_TRUE(request) << error.reason;
    EXPECT_EQ(request->templ.kind, PictureSource::Kind::kBytes);
    EXPECT_EQ(ToText(request->templ.bytes), "picture bytes");
    EXPECT_EQ(request->target.kind, PictureSource::Kind::kAddress);
    EXPECT_EQ(request->degree, c.degree);
  }
  RequestError error;
  // Picks the GBK row by its place, so that row must stay third in the table.
  const std::optional<MergeRequest> gbk = ReadMerge(cases[2].body, error);
  ASSERT_TRUE(gbk);
  EXPECT_EQ(gbk->target.address, "https://h.example/\xE4\xBD\xA0.png");  // the same character in UTF-8
}

TEST(ServiceMerges, RefusesMalformedMergeRequests) {
  const std::string good = R"({"image":"QUJD","image_type":"BASE64"})";
  // The rows built around the valid picture `good` have one thing wrong each. Letter case counts
  // for the degree, where low is refused, although image_type base64 passes in the test above.
  const std::string cases[] = {
      "",
      "not json",
      "[1,2]",
      R"({"image_template":)" + good + "}",
      R"({"image_template":)" + good + R"(,"image_target":"QUJD"})",
      R"({"image_template":{"image":"QUJD"},"image_target":)" + good + "}",
      R"({"image_template":{"image":5,"image_type":"BASE64"},"image_target":)" + good + "}",
      R"({"image_template":{"image":"QU*D","image_type":"BASE64"},"image_target":)" + good + "}",
      R"({"image_template":{"image":"","image_type":"URL"},"image_target":)" + good + "}",
      R"({"image_template":{"image":"x","image_type":"FACE_TOKEN"},"image_target":)" + good + "}",
      R"({"image_template":)" + good + R"(,"image_target":)" + good + R"(,"merge_degree":"EXTREME"})",
      R"({"image_template":)" + good + R"(,"image_target":)" + good + R"(,"merge_degree":"low"})",
      R"({"image_template":)" + good + R"(,"image_target":)" + good + R"(,"merge_degree":3})",
      R"({"image_template":)" + good + R"(,"image_target":)" + good,  // cut short
  };
  for (const std::string& body : cases) {
    SCOPED_TRACE(body);
    RequestError error;
    EXPECT_FALSE(ReadMerge(body, error));
    EXPECT_FALSE(error.reason.empty());
  }
}

TEST(ServiceAnswers, CarryExactlyTheirMarkers) {
  FaceAnalysis analysis;
  // The values are left, top, width, height and score; the first four must reappear in the text
  // below.
  analysis.faces.push_back(FaceBox{10, 20, 30, 40, 1.2});
  const std::string found = FaceFoundAnswer(analysis, 7);
  EXPECT_NE(found.find("SUCCESS"), std::string::npos);
  EXPECT_EQ(found.find("pic not has face"), std::string::npos);
  EXPECT_NE(found.find(R"("face_num":1)"), std::string::npos);
  EXPECT_NE(found.find(R"("left":10,"top":20,"width":30,"height":40)"), std::string::npos);

  const std::string noFace = NoFaceAnswer(7);
  EXPECT_NE(noFace.find("pic not has face"), std::string::npos);
  EXPECT_EQ(noFace.find("SUCCESS"), std::string::npos);

  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3};
  // Compared whole, so the order of the keys and the absence of spaces are checked too.
  EXPECT_EQ(MergedAnswer(jpeg, 42),
            R"({"errno":0,"msg":"success","data":{"log_id":42,"result":{"merge_image":")" +
                Base64Encode(jpeg) + R"("}}})");

  const std::string download = DownloadFailAnswer(7);
  EXPECT_NE(download.find("image download fail"), std::string::npos);
  EXPECT_EQ(download.find("success"), std::string::npos);
  EXPECT_EQ(download.find("SUCCESS"), std::string::npos);

  // A merge without a face must not borrow the face check's "pic not has face", so it is held to
  // the same rule as a plain error.
  for (const std::string& error :
       {MergeNoFaceAnswer("target", 7), ErrorAnswer(kErrorBadRequest, "bad form", 7)}) {
    SCOPED_TRACE(error);
    EXPECT_FALSE(HasAnyMarker(error));
  }
}

}  // namespace
}  // namespace tessaly::service
