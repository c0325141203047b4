// semaphore_host: waits on a dispatch semaphore that a block on a global queue signals.
//
// It exits with status 1 when the wait runs out (10 s) before the signal, when a wait on a
// semaphore nobody signals does not run out, or when a negative count makes a semaphore.
//   c++ -std=c++20 semaphore_host.cc $(pkg-config --cflags --libs quillmere)
#include <cstdio>

#include "platform/dispatch/dispatch.h"

namespace {

constexpr int64_t kDeadline = 10 * int64_t(NSEC_PER_SEC);

int Fail(const char* what) {
  std::fprintf(stderr, "semaphore_host: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  if (dispatch_semaphore_create(-1) != nullptr) return Fail("a count of -1 made a semaphore");
  dispatch_semaphore_t done = dispatch_semaphore_create(0);
  if (done == nullptr) return Fail("no semaphore");
  dispatch_async(dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0),
                 [done] { dispatch_semaphore_signal(done); });
  if (dispatch_semaphore_wait(done, dispatch_time(DISPATCH_TIME_NOW, kDeadline)) != 0) {
    return Fail("the block's signal did not arrive within 10 s");
  }
  // The one signal is taken: a second wait runs out.
  if (dispatch_semaphore_wait(done, dispatch_time(DISPATCH_TIME_NOW, 10 * NSEC_PER_MSEC)) == 0) {
    return Fail("a second wait took a count nobody signalled");
  }
  std::printf("semaphore_host: the block's signal ended the wait\n");
  return 0;
}
