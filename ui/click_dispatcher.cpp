#include "ui/click_dispatcher.h"

namespace tessaly {

void ClickDispatcher::Press(ClickArea area) {
  // The handler in force when the press runs, not when it arrived.
  Dispatch([this, area] {
    if (run_) {
      const std::function<void(ClickArea)> run = run_;
      run(area);
    }
  });
}

void ClickDispatcher::Dispatch(std::function<void()> action) {
  if (stopped_ || !action) {
    return;
  }
  queued_.push_back(std::move(action));
  if (running_) {
    return;
  }
  running_ = true;
  while (!queued_.empty() && !stopped_) {
    const std::function<void()> next = std::move(queued_.front());
    queued_.pop_front();
    next();
  }
  running_ = false;
}

void ClickDispatcher::Stop() {
  stopped_ = true;
  queued_.clear();
}

}  // namespace tessaly
