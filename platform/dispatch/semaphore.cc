// Counting semaphores and groups.

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/queue_internal.h"
#include "platform/dispatch/timeline.h"
#include "platform/objc/null_argument.h"

namespace {

// What a timed wait answers when the time passed first.
constexpr long kTimedOut = 49;

}  // namespace

// Each semaphore keeps `value` (units left to take) and `waiters` (threads now inside a wait).
// Both are read and changed only under `mu`.
struct dispatch_semaphore_s {
  std::mutex mu;
  std::condition_variable available;
  long value = 0;
  long waiters = 0;
};

// `count` is members entered and not yet left. `notify` holds queue and block pairs that are
// dispatched once `count` falls back to zero.
struct dispatch_group_s {
  std::mutex mu;
  std::condition_variable empty;
  long count = 0;
  std::vector<std::pair<dispatch_queue_t, dispatch_block_t>> notify;
};

dispatch_semaphore_t dispatch_semaphore_create(long value) {
  // A negative starting count gives no semaphore at all.
  if (value < 0) return nullptr;
  auto semaphore = std::make_shared<dispatch_semaphore_s>();
  semaphore->value = value;
  return semaphore;
}

long dispatch_semaphore_wait(const dispatch_semaphore_t& semaphore, dispatch_time_t timeout) {
  platform::objc::RequireArgument(semaphore, "dispatch_semaphore_wait", "semaphore");
  const auto deadline = platform::dispatch::internal::RealDeadline(timeout);
  std::unique_lock<std::mutex> lock(semaphore->mu);
  // The waiter is counted before blocking and uncounted after either outcome, so a signal sees it
  // for the whole wait.
  ++semaphore->waiters;
  const bool taken = platform::dispatch::internal::WaitUntil(semaphore->available, lock, deadline,
                                                             [&] { return semaphore->value > 0; });
  --semaphore->waiters;
  // On timeout `value` is left untouched, so no unit is consumed.
  if (!taken) return kTimedOut;
  // This is reached only after the predicate held under the lock, so `value` never drops below
  // zero.
  --semaphore->value;
  return 0;
}

long dispatch_semaphore_signal(const dispatch_semaphore_t& caller_semaphore) {
  platform::objc::RequireArgument(caller_semaphore, "dispatch_semaphore_signal", "semaphore");
  // A reference of our own: the woken thread may drop the last other one before we notify.
  const dispatch_semaphore_t semaphore = caller_semaphore;
  // `wake` is decided under the lock and the notify happens after unlocking. Example: with value 0
  // and one waiter, a signal makes value 1, notifies, and returns 1.
  bool wake;
  {
    std::lock_guard<std::mutex> lock(semaphore->mu);
    ++semaphore->value;
    wake = semaphore->waiters > 0;
  }
  if (wake) semaphore->available.notify_one();
  return wake ? 1 : 0;
}

dispatch_group_t dispatch_group_create() { return std::make_shared<dispatch_group_s>(); }

void dispatch_group_enter(const dispatch_group_t& group) {
  platform::objc::RequireArgument(group, "dispatch_group_enter", "group");
  std::lock_guard<std::mutex> lock(group->mu);
  ++group->count;
}

void dispatch_group_leave(const dispatch_group_t& caller_group) {
  platform::objc::RequireArgument(caller_group, "dispatch_group_leave", "group");
  // A reference of our own: a waiter may drop the last other one before we notify.
  const dispatch_group_t group = caller_group;
  std::vector<std::pair<dispatch_queue_t, dispatch_block_t>> notify;
  {
    std::lock_guard<std::mutex> lock(group->mu);
    CHECK(group->count > 0) << "dispatch_group_leave: left more often than entered";
    // Only the step that brings `count` to zero goes on to release notify blocks and waiters.
    if (--group->count > 0) return;
    // The blocks are taken out under the lock and dispatched after it. A notify registered after
    // this point sees count 0 and dispatches at once.
    notify.swap(group->notify);
  }
  group->empty.notify_all();
  for (auto& [queue, block] : notify) dispatch_async(queue, std::move(block));
}

void dispatch_group_async(const dispatch_group_t& group, const dispatch_queue_t& queue,
                          dispatch_block_t block) {
  platform::objc::RequireArgument(group, "dispatch_group_async", "group");
  platform::objc::RequireArgument(queue, "dispatch_group_async", "queue");
  platform::objc::RequireArgument(block, "dispatch_group_async", "block");
  // Entering before the block is queued keeps the group from looking empty before the block has
  // run.
  dispatch_group_enter(group);
  // Capturing `group` by value keeps the group alive until the matching leave.
  dispatch_async(queue, [group, block = std::move(block)] {
    block();
    dispatch_group_leave(group);
  });
}

void dispatch_group_notify(const dispatch_group_t& group, const dispatch_queue_t& queue,
                           dispatch_block_t block) {
  platform::objc::RequireArgument(group, "dispatch_group_notify", "group");
  platform::objc::RequireArgument(queue, "dispatch_group_notify", "queue");
  platform::objc::RequireArgument(block, "dispatch_group_notify", "block");
  {
    std::lock_guard<std::mutex> lock(group->mu);
    // While members remain, the block is stored. Otherwise it is dispatched immediately, outside
    // the lock.
    if (group->count > 0) {
      group->notify.emplace_back(queue, std::move(block));
      return;
    }
  }
  dispatch_async(queue, std::move(block));
}

long dispatch_group_wait(const dispatch_group_t& group, dispatch_time_t timeout) {
  platform::objc::RequireArgument(group, "dispatch_group_wait", "group");
  const auto deadline = platform::dispatch::internal::RealDeadline(timeout);
  std::unique_lock<std::mutex> lock(group->mu);
  // Waiting never changes `count`. The result is 0 once it is zero before the deadline, otherwise
  // kTimedOut.
  return platform::dispatch::internal::WaitUntil(group->empty, lock, deadline,
                                                 [&] { return group->count == 0; })
             ? 0
             : kTimedOut;
}
