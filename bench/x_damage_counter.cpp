// The DAMAGE extension spoken straight over Xlib (the machine has its protocol headers, not libXdamage's
// development files): query the version, create a damage object in raw-rectangle mode, and turn its
// wire events into XEvents this file reads back.
// clang-format off
// The standard headers first: Xlibint.h defines min and max as macros.
#include <atomic>
#include <thread>

#include "bench/x_bench_support.h"

#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <X11/extensions/damageproto.h>
#include <poll.h>
#undef min
#undef max
// clang-format on

namespace tessaly::bench {
namespace {

// Where the wire event's fields go in the XEvent the handler below fills.
enum DamageField { kLevel = 0, kWidth = 1, kHeight = 2 };

Bool DamageWireToEvent(Display* display, XEvent* event, xEvent* wire) {
  const auto* notify = reinterpret_cast<const xDamageNotifyEvent*>(wire);
  event->xclient.type = notify->type & 0x7F;
  event->xclient.serial = _XSetLastRequestRead(display, reinterpret_cast<xGenericReply*>(wire));
  event->xclient.send_event = (notify->type & 0x80) != 0;
  event->xclient.display = display;
  event->xclient.window = notify->drawable;
  event->xclient.data.l[kLevel] = notify->level;
  event->xclient.data.l[kWidth] = notify->area.width;
  event->xclient.data.l[kHeight] = notify->area.height;
  return True;
}

bool QueryDamageVersion(Display* display, int opcode) {
  LockDisplay(display);
  auto* request = static_cast<xDamageQueryVersionReq*>(
      _XGetRequest(display, X_DamageQueryVersion, sz_xDamageQueryVersionReq));
  request->reqType = static_cast<CARD8>(opcode);
  request->damageReqType = X_DamageQueryVersion;
  request->majorVersion = DAMAGE_MAJOR;
  request->minorVersion = DAMAGE_MINOR;
  xDamageQueryVersionReply reply{};
  const Status status = _XReply(display, reinterpret_cast<xReply*>(&reply), 0, xTrue);
  UnlockDisplay(display);
  if (display->synchandler != nullptr) {
    display->synchandler(display);
  }
  return status != 0 && reply.majorVersion >= 1;
}

void CreateDamage(Display* display, int opcode, XID damage, Window window) {
  LockDisplay(display);
  auto* request = static_cast<xDamageCreateReq*>(_XGetRequest(display, X_DamageCreate, sz_xDamageCreateReq));
  request->reqType = static_cast<CARD8>(opcode);
  request->damageReqType = X_DamageCreate;
  request->damage = static_cast<CARD32>(damage);
  request->drawable = static_cast<CARD32>(window);
  request->level = XDamageReportRawRectangles;
  UnlockDisplay(display);
  if (display->synchandler != nullptr) {
    display->synchandler(display);
  }
}

}  // namespace

void InitXThreads() { XInitThreads(); }

struct DamageCounter::Worker {
  Display* display = nullptr;
  int eventBase = 0;
  std::atomic<bool> stop{false};
  std::thread thread;
  DamageTally tally;

  ~Worker() {
    if (display != nullptr) {
      XCloseDisplay(display);
    }
  }

  // Counts the damage events already received.
  void Drain() {
    const int notifyType = eventBase + XDamageNotify;
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != notifyType) {
        continue;
      }
      // One operation may damage several rectangles: all but its last come with the "more" flag.
      if ((event.xclient.data.l[kLevel] & DamageNotifyMore) == 0) {
        ++tally.operations;
      }
      tally.pixels += event.xclient.data.l[kWidth] * event.xclient.data.l[kHeight];
    }
  }

  void Run() {
    while (!stop.load()) {
      Drain();
      pollfd ready{ConnectionNumber(display), POLLIN, 0};
      poll(&ready, 1, 50);
    }
  }
};

DamageCounter::DamageCounter() = default;

DamageCounter::~DamageCounter() { Stop(); }

std::string DamageCounter::Start(unsigned long window) {
  Stop();
  auto worker = std::make_unique<Worker>();
  worker->display = XOpenDisplay(nullptr);
  if (worker->display == nullptr) {
    return "cannot open the display";
  }
  int opcode = 0;
  int errorBase = 0;
  if (!XQueryExtension(worker->display, DAMAGE_NAME, &opcode, &worker->eventBase, &errorBase)) {
    return "the X server has no DAMAGE extension";
  }
  XESetWireToEvent(worker->display, worker->eventBase + XDamageNotify, DamageWireToEvent);
  if (!QueryDamageVersion(worker->display, opcode)) {
    return "the DAMAGE extension did not answer its version query";
  }
  CreateDamage(worker->display, opcode, XAllocID(worker->display), window);
  XSync(worker->display, False);
  Worker* running = worker.get();
  worker->thread = std::thread([running] { running->Run(); });
  worker_ = std::move(worker);
  return {};
}

DamageTally DamageCounter::Stop() {
  if (!worker_) {
    return {};
  }
  // Whatever was drawn up to now is on its way: a round trip brings it in before the thread stops.
  worker_->stop.store(true);
  worker_->thread.join();
  XSync(worker_->display, False);
  worker_->Drain();
  const DamageTally tally = worker_->tally;
  worker_.reset();
  return tally;
}

}  // namespace tessaly::bench
