#include "ui/click_dispatcher.h"

namespace tessaly {

void ClickDispatcher::Press(ClickArea area) {
  if (stopped_) {
    return;
  }
  queued_.push_back(area);
  if (running_) {
    return;
  }
  running_ = true;
  while (!queued_.empty() && !stopped_) {
    const ClickArea next = queued_.front();
    queued_.pop_front();
    if (run_) {
      run_(next);
    }
  }
  running_ = false;
}

void ClickDispatcher::Stop() {
  stopped_ = true;
  queued_.clear();
}

}  // namespace tessaly
