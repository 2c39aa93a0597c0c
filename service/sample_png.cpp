// Build tool: writes a picture (PNG, JPEG, GIF or BMP) as an 8-bit RGB PNG, through the service's own
// decoding and PNG writing. Usage: tessaly-sample-png IN OUT
#include <cstdio>
#include <fstream>
#include <iterator>

#include "service/rgb_image.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: tessaly-sample-png IN OUT\n", stderr);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const tessaly::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::optional<tessaly::service::RgbImage> image = tessaly::service::DecodeRgb(bytes);
  if (!image) {
    std::fprintf(stderr, "tessaly-sample-png: %s is not a picture\n", argv[1]);
    return 1;
  }
  const tessaly::Bytes png = tessaly::service::EncodePng(*image);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  out.close();
  if (png.empty() || !out) {
    std::fprintf(stderr, "tessaly-sample-png: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
