// What the tests of the process's end share: waits that end a hung child instead of holding the
// test, and queues with blocks that hold them.

#ifndef PLATFORM_DISPATCH_EXIT_TEST_UTIL_H_
#define PLATFORM_DISPATCH_EXIT_TEST_UTIL_H_

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/dispatch/dispatch.h"

namespace platform::dispatch::testing {

// Waits until `semaphore` is signalled; ends the process with status 3 after a minute.
inline void AwaitOrEnd(const dispatch_semaphore_t& semaphore) {
  if (dispatch_semaphore_wait(semaphore, dispatch_time(DISPATCH_TIME_NOW, 60 * NSEC_PER_SEC))) {
    std::_Exit(3);
  }
}

// Waits until `done` answers true; ends the process with status 3 after a minute.
inline void AwaitOrEnd(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) std::_Exit(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

inline dispatch_queue_t Serial(const char* label) {
  return dispatch_queue_create(label, DISPATCH_QUEUE_SERIAL);
}

// A serial queue that targets `target`.
inline dispatch_queue_t SerialOn(const char* label, const dispatch_queue_t& target) {
  dispatch_queue_t queue = Serial(label);
  dispatch_set_target_queue(queue, target);
  return queue;
}

// Runs a block on `queue` that holds it until `release` is signalled; returns once it runs.
inline void Occupy(const dispatch_queue_t& queue, const dispatch_semaphore_t& release) {
  dispatch_semaphore_t started = dispatch_semaphore_create(0);
  dispatch_async(queue, [started, release] {
    dispatch_semaphore_signal(started);
    AwaitOrEnd(release);
  });
  AwaitOrEnd(started);
}

}  // namespace platform::dispatch::testing

#endif  // PLATFORM_DISPATCH_EXIT_TEST_UTIL_H_
