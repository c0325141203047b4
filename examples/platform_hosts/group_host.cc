// group_host: waits on a dispatch group for blocks queued through it and for work that entered
// it by hand, and has a block queued when the group empties.
//
// It exits with status 1 when the group does not empty within 10 s, when the wait ends before
// every block has run, or when the notify block does not run.
//   c++ -std=c++20 group_host.cc $(pkg-config --cflags --libs quillmere)
#include <atomic>
#include <cstdio>

#include "platform/dispatch/dispatch.h"

namespace {

constexpr int kBlocks = 4;
constexpr int64_t kDeadline = 10 * int64_t(NSEC_PER_SEC);
// How many blocks have run; outlives main's frame, which a failed wait leaves early.
std::atomic<int> ran{0};

int Fail(const char* what) {
  std::fprintf(stderr, "group_host: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  dispatch_group_t group = dispatch_group_create();
  if (group == nullptr) return Fail("no group");
  dispatch_queue_t queue = dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0);
  for (int i = 0; i < kBlocks; ++i) {
    dispatch_group_async(group, queue, [] { ++ran; });
  }
  // Work the group does not queue itself: entered now, left by a block that runs later.
  dispatch_group_enter(group);
  dispatch_async(queue, [group] {
    ++ran;
    dispatch_group_leave(group);
  });
  if (dispatch_group_wait(group, dispatch_time(DISPATCH_TIME_NOW, kDeadline)) != 0) {
    return Fail("the group did not empty within 10 s");
  }
  if (ran != kBlocks + 1) return Fail("the wait ended before every block had run");

  // The group is empty now, so the notify block is queued at once.
  dispatch_semaphore_t notified = dispatch_semaphore_create(0);
  dispatch_group_notify(group, queue, [notified] { dispatch_semaphore_signal(notified); });
  if (dispatch_semaphore_wait(notified, dispatch_time(DISPATCH_TIME_NOW, kDeadline)) != 0) {
    return Fail("the notify block did not run within 10 s");
  }
  std::printf("group_host: %d blocks ran before the wait ended; the notify block ran\n",
              ran.load());
  return 0;
}
