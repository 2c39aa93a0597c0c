// The smallest FLTK program that maps a window of the main window's client size: the yardstick the
// window benchmark starts beside the real program.
#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>

int main() {
  Fl_Double_Window window(835, 519, "minimal");
  window.xclass("tessaly-minimal-bench");
  window.end();
  window.show();
  return Fl::run();
}
