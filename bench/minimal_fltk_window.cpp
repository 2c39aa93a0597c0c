// The smallest FLTK program that shows one picture in a window of the main window's client size: the
// window's backdrop art, read and decoded (libpng) before the window is shown, as such a program would.
// The yardstick the window benchmark starts beside the real program.
#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_RGB_Image.H>
#include <png.h>

#include <vector>

int main() {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  std::vector<unsigned char> rgb;
  if (png_image_begin_read_from_file(&png, MINIMAL_PICTURE) != 0) {
    png.format = PNG_FORMAT_RGB;
    rgb.resize(PNG_IMAGE_SIZE(png));
    if (png_image_finish_read(&png, nullptr, rgb.data(), 0, nullptr) == 0) {
      rgb.clear();
    }
  }
  Fl_Double_Window window(835, 519, "minimal");
  window.xclass("tessaly-minimal-bench");
  Fl_Box box(0, 0, 835, 519);
  Fl_RGB_Image picture(rgb.data(), static_cast<int>(png.width), static_cast<int>(png.height), 3);
  if (!rgb.empty()) {
    box.image(picture);
  }
  window.end();
  window.show();
  return Fl::run();
}
