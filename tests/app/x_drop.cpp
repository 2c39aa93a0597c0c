// Drags an address or a picture onto an X window and drops it there, as a browser does (the XDND
// protocol, version 5), since the tests' X server has no one to drag with. An address is offered as a
// browser offers it: text/x-moz-url (UTF-16, the address and a title), text/uri-list and plain text; a
// picture as image/png data only.
// Usage: x_drop WINDOW-ID X Y ADDRESS | x_drop --png FILE WINDOW-ID X Y   (X, Y in the window)
// Exit code 0 once the window has taken the drop, 1 when it refused it or said nothing within 20 s,
// 2 on wrong use.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr auto kPatience = std::chrono::seconds(20);

struct Atoms {
  explicit Atoms(Display* display)
      : aware(XInternAtom(display, "XdndAware", False)),
        enter(XInternAtom(display, "XdndEnter", False)),
        position(XInternAtom(display, "XdndPosition", False)),
        status(XInternAtom(display, "XdndStatus", False)),
        drop(XInternAtom(display, "XdndDrop", False)),
        finished(XInternAtom(display, "XdndFinished", False)),
        leave(XInternAtom(display, "XdndLeave", False)),
        selection(XInternAtom(display, "XdndSelection", False)),
        typeList(XInternAtom(display, "XdndTypeList", False)),
        copy(XInternAtom(display, "XdndActionCopy", False)),
        mozUrl(XInternAtom(display, "text/x-moz-url", False)),
        uriList(XInternAtom(display, "text/uri-list", False)),
        utf8Plain(XInternAtom(display, "text/plain;charset=utf-8", False)),
        utf8String(XInternAtom(display, "UTF8_STRING", False)),
        plain(XInternAtom(display, "text/plain", False)),
        png(XInternAtom(display, "image/png", False)) {}
  Atom aware, enter, position, status, drop, finished, leave, selection, typeList, copy;
  Atom mozUrl, uriList, utf8Plain, utf8String, plain, png;
};

void SendTo(Display* display, Window target, Atom type, const std::vector<long>& values) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = target;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  for (std::size_t i = 0; i < values.size() && i < 5; ++i) {
    event.xclient.data.l[i] = values[i];
  }
  XSendEvent(display, target, False, NoEventMask, &event);
  XFlush(display);
}

// What is dragged: an address, or a PNG picture's bytes.
struct Dragged {
  std::string address;
  std::string png;
};

// The bytes the drop gives for `type`; empty for a type it does not offer.
std::string DataFor(const Atoms& atoms, Atom type, const Dragged& dragged) {
  if (!dragged.png.empty()) {
    return type == atoms.png ? dragged.png : std::string();
  }
  const std::string& address = dragged.address;
  if (type == atoms.mozUrl) {
    // UTF-16 (little-endian), as browsers write it; the addresses here are ASCII.
    std::string wide;
    for (const char c : address + "\nTessaly") {
      wide += c;
      wide += '\0';
    }
    return wide;
  }
  if (type == atoms.uriList) {
    return address + "\r\n";
  }
  if (type == atoms.utf8Plain || type == atoms.utf8String || type == atoms.plain || type == XA_STRING) {
    return address;
  }
  return {};
}

// Answers a request for the dragged data.
void Answer(Display* display, const Atoms& atoms, const XSelectionRequestEvent& request,
            const Dragged& dragged) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.time = request.time;
  reply.xselection.property = None;
  const std::string data = DataFor(atoms, request.target, dragged);
  const Atom property = request.property != None ? request.property : request.target;
  if (request.selection == atoms.selection && !data.empty()) {
    XChangeProperty(display, request.requestor, property, request.target, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    reply.xselection.property = property;
  }
  XSendEvent(display, request.requestor, False, NoEventMask, &reply);
  XFlush(display);
}

// Waits for the next event up to the deadline; false when none came.
bool NextEvent(Display* display, XEvent& event, std::chrono::steady_clock::time_point deadline) {
  while (XPending(display) == 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    pollfd watched{ConnectionNumber(display), POLLIN, 0};
    poll(&watched, 1, static_cast<int>(left.count()));
  }
  XNextEvent(display, &event);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && !(argc == 6 && std::strcmp(argv[1], "--png") == 0)) {
    return 2;
  }
  Dragged dragged;
  char** place = argv + 1;
  if (argc == 6) {
    std::ifstream file(argv[2], std::ios::binary);
    dragged.png.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (dragged.png.empty()) {
      return 2;
    }
    place = argv + 3;
  } else {
    dragged.address = argv[4];
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    return 1;
  }
  const Atoms atoms(display);
  const auto target = static_cast<Window>(std::strtoul(place[0], nullptr, 0));
  int rootX = 0;
  int rootY = 0;
  Window child = 0;
  XTranslateCoordinates(display, target, DefaultRootWindow(display),
                        static_cast<int>(std::strtol(place[1], nullptr, 10)),
                        static_cast<int>(std::strtol(place[2], nullptr, 10)), &rootX, &rootY, &child);

  // The drag's source: a window of our own that owns the drag's selection. A property change on it
  // gives a server time stamp for the messages.
  const Window source = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(display, source, PropertyChangeMask);
  std::vector<Atom> types = {atoms.mozUrl, atoms.uriList, atoms.utf8Plain, atoms.utf8String, atoms.plain};
  if (!dragged.png.empty()) {
    types = {atoms.png};
  }
  XChangeProperty(display, source, atoms.typeList, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(types.data()), static_cast<int>(types.size()));
  XEvent event{};
  Time now = CurrentTime;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (NextEvent(display, event, deadline)) {
    if (event.type == PropertyNotify && event.xproperty.window == source) {
      now = event.xproperty.time;
      break;
    }
  }
  XSetSelectionOwner(display, atoms.selection, source, now);

  const long version = 5;
  SendTo(display, target, atoms.enter,
         {static_cast<long>(source), (version << 24) | (types.size() > 3 ? 1 : 0),
          static_cast<long>(types[0]), types.size() > 1 ? static_cast<long>(types[1]) : 0,
          types.size() > 2 ? static_cast<long>(types[2]) : 0});
  SendTo(display, target, atoms.position,
         {static_cast<long>(source), 0, (static_cast<long>(rootX) << 16) | rootY, static_cast<long>(now),
          static_cast<long>(atoms.copy)});
  bool accepted = false;
  bool dropped = false;
  while (NextEvent(display, event, deadline)) {
    if (event.type == SelectionRequest) {
      Answer(display, atoms, event.xselectionrequest, dragged);
    } else if (event.type == ClientMessage && event.xclient.message_type == atoms.status && !dropped) {
      accepted = (event.xclient.data.l[1] & 1) != 0;
      if (!accepted) {
        break;
      }
      SendTo(display, target, atoms.drop, {static_cast<long>(source), 0, static_cast<long>(now)});
      dropped = true;
    } else if (event.type == ClientMessage && event.xclient.message_type == atoms.finished) {
      XCloseDisplay(display);
      return 0;
    }
  }
  if (!dropped) {
    SendTo(display, target, atoms.leave, {static_cast<long>(source)});
  }
  XCloseDisplay(display);
  return 1;
}
