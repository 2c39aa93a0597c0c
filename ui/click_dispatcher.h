#pragma once
// Runs the handlers of the click areas one at a time. A press that arrives while a handler runs (the
// window keeps handling events while a transfer is under way) waits and runs after it, in order, so no
// handler ever runs inside another.

#include <deque>
#include <functional>

#include "ui/window_services.h"

namespace tessaly {

class ClickDispatcher {
 public:
  explicit ClickDispatcher(std::function<void(ClickArea)> run = {}) : run_(std::move(run)) {}

  // Replaces what a press runs.
  void SetHandler(std::function<void(ClickArea)> run) { run_ = std::move(run); }

  // A press on `area`: runs its handler now, or queues it behind the one that is running.
  void Press(ClickArea area);

  // From now on nothing runs: queued presses are dropped and new ones ignored (the window is gone).
  void Stop();

  // True while a handler runs.
  bool Running() const { return running_; }

 private:
  std::function<void(ClickArea)> run_;
  std::deque<ClickArea> queued_;
  bool running_ = false;
  bool stopped_ = false;
};

}  // namespace tessaly
