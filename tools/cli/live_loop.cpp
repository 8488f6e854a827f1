/*
 * Polls on the calling thread until an interrupt, `ended` or the duration stops it, running the
 * optional callbacks in between.
 */
#include "live_loop.h"

#include <thread>

#include "interrupt.h"

namespace tavi_cli {

double LiveLoop::elapsed() const {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void LiveLoop::run() const {
  Clock::time_point last_update = start;
  while (!interrupted() && !(ended && ended()) && (duration_s <= 0 || elapsed() < duration_s)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (each_look) {
      each_look();
    }
    const double since_update = std::chrono::duration<double>(Clock::now() - last_update).count();
    if (since_update < 1.0) {
      continue;
    }
    if (each_second) {
      each_second(elapsed(), since_update);
    }
    // Taken after the callback, so the callback's own running time is not part of the next
    // interval.
    last_update = Clock::now();
  }
}

}  // namespace tavi_cli
