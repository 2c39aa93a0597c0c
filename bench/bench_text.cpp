// Text rules, Base64, URL encoding and answer conversion on 10 MB inputs, each beside the library
// routine it is measured against.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <iconv.h>
#include <openssl/evp.h>

#include <random>
#include <string>

#include "http/response_text.h"
#include "platform/codec/encoding.h"
#include "text/text.h"

namespace {

constexpr std::size_t kSize = 10 * 1024 * 1024;

// Mixed ASCII and Chinese, as UTF-8: words of a face-merge answer with Chinese messages between them.
const std::string& MixedUtf8() {
  static const std::string text = [] {
    const char* pieces[] = {
        "{\"errno\":0,\"msg\":\"", "人脸融合成功", "\",\"data\":[", "图片由Tessaly生成", "abcdefghij",
        "请勿用于非法用途",        " 0123456789 "};
    std::string out;
    std::mt19937 random(1);
    while (out.size() < kSize) {
      out += pieces[random() % std::size(pieces)];
    }
    return out;
  }();
  return text;
}

const std::string& MixedGbk() {
  static const std::string text = [] {
    const std::string& utf8 = MixedUtf8();
    iconv_t cd = iconv_open("CP936", "UTF-8");
    std::string out(utf8.size(), '\0');
    char* in = const_cast<char*>(utf8.data());
    std::size_t inLeft = utf8.size();
    char* write = out.data();
    std::size_t outLeft = out.size();
    iconv(cd, &in, &inLeft, &write, &outLeft);
    iconv_close(cd);
    out.resize(out.size() - outLeft);
    out += "END-MARKER";
    return out;
  }();
  return text;
}

const std::string& RandomBytes() {
  static const std::string bytes = [] {
    std::string out(kSize, '\0');
    std::mt19937_64 random(2);
    for (auto& c : out) {
      c = static_cast<char>(random());
    }
    return out;
  }();
  return bytes;
}

void SetBytes(benchmark::State& state, std::size_t size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_Find_Tessaly(benchmark::State& state) {
  const std::string& text = MixedGbk();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tessaly::Find(text, "END-MARKER"));
  }
  SetBytes(state, text.size());
}
BENCHMARK(BM_Find_Tessaly);

void BM_Find_StdString(benchmark::State& state) {
  const std::string& text = MixedGbk();
  for (auto _ : state) {
    benchmark::DoNotOptimize(text.find("END-MARKER"));
  }
  SetBytes(state, text.size());
}
BENCHMARK(BM_Find_StdString);

void BM_Find_Tessaly_ChineseMarker(benchmark::State& state) {
  // A marker made of double-byte characters is the hard case: many candidates to check for alignment.
  std::string text = MixedGbk();
  text += "\xB3\xC9\xB9\xA6\xCD\xEA";  // a marker whose first bytes occur all over the text
  for (auto _ : state) {
    benchmark::DoNotOptimize(tessaly::Find(text, "\xB3\xC9\xB9\xA6\xCD\xEA"));
  }
  SetBytes(state, text.size());
}
BENCHMARK(BM_Find_Tessaly_ChineseMarker);

void BM_Find_StdString_ChineseMarker(benchmark::State& state) {
  std::string text = MixedGbk();
  text += "\xB3\xC9\xB9\xA6\xCD\xEA";
  for (auto _ : state) {
    benchmark::DoNotOptimize(text.find("\xB3\xC9\xB9\xA6\xCD\xEA"));
  }
  SetBytes(state, text.size());
}
BENCHMARK(BM_Find_StdString_ChineseMarker);

void BM_Base64Encode_Tessaly(benchmark::State& state) {
  const std::string& bytes = RandomBytes();
  for (auto _ : state) {
    benchmark::DoNotOptimize(tessaly::Base64Encode(bytes));
  }
  SetBytes(state, bytes.size());
}
BENCHMARK(BM_Base64Encode_Tessaly);

void BM_Base64Encode_OpenSsl(benchmark::State& state) {
  const std::string& bytes = RandomBytes();
  for (auto _ : state) {
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                    reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    benchmark::DoNotOptimize(out);
  }
  SetBytes(state, bytes.size());
}
BENCHMARK(BM_Base64Encode_OpenSsl);

void BM_Base64Decode_Tessaly(benchmark::State& state) {
  const std::string text = tessaly::Base64Encode(RandomBytes());
  for (auto _ : state) {
    benchmark::DoNotOptimize(tessaly::Base64Decode(text));
  }
  SetBytes(state, text.size());
}
BENCHMARK(BM_Base64Decode_Tessaly);

void BM_Base64Decode_OpenSsl(benchmark::State& state) {
  const std::string text = tessaly::Base64Encode(RandomBytes());
  for (auto _ : state) {
    std::string out(text.size() / 4 * 3, '\0');
    benchmark::DoNotOptimize(EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                             reinterpret_cast<const unsigned char*>(text.data()),
                                             static_cast<int>(text.size())));
    benchmark::DoNotOptimize(out);
  }
  SetBytes(state, text.size());
}
BENCHMARK(BM_Base64Decode_OpenSsl);

void BM_UrlEncode_Tessaly(benchmark::State& state) {
  const std::string text = tessaly::Base64Encode(RandomBytes());
  for (auto _ : state) {
    benchmark::DoNotOptimize(tessaly::UrlEncode(text));
  }
  SetBytes(state, text.size());
}
BENCHMARK(BM_UrlEncode_Tessaly);

void BM_UrlEncode_Curl(benchmark::State& state) {
  const std::string text = tessaly::Base64Encode(RandomBytes());
  CURL* curl = curl_easy_init();
  for (auto _ : state) {
    char* escaped = curl_easy_escape(curl, text.data(), static_cast<int>(text.size()));
    benchmark::DoNotOptimize(escaped);
    curl_free(escaped);
  }
  curl_easy_cleanup(curl);
  SetBytes(state, text.size());
}
BENCHMARK(BM_UrlEncode_Curl);

void BM_Utf8ToGbk_Tessaly(benchmark::State& state) {
  const tessaly::Bytes bytes = tessaly::ToBytes(MixedUtf8());
  for (auto _ : state) {
    benchmark::DoNotOptimize(tessaly::Utf8ToGbk(bytes));
  }
  SetBytes(state, bytes.size());
}
BENCHMARK(BM_Utf8ToGbk_Tessaly);

void BM_Utf8ToGbk_BareIconv(benchmark::State& state) {
  const std::string& utf8 = MixedUtf8();
  iconv_t cd = iconv_open("CP936", "UTF-8");
  for (auto _ : state) {
    std::string out(utf8.size(), '\0');
    char* in = const_cast<char*>(utf8.data());
    std::size_t inLeft = utf8.size();
    char* write = out.data();
    std::size_t outLeft = out.size();
    iconv(cd, &in, &inLeft, &write, &outLeft);
    out.resize(out.size() - outLeft);
    benchmark::DoNotOptimize(out);
  }
  iconv_close(cd);
  SetBytes(state, utf8.size());
}
BENCHMARK(BM_Utf8ToGbk_BareIconv);

}  // namespace

BENCHMARK_MAIN();
