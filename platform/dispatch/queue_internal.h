// Inside the dispatch stand-in: the queue object and what timers, groups and sources need of it.
// Nothing outside platform/dispatch includes this file.
//
// How blocks flow: a serial queue with work hands one "drain" item to its target queue; the drain
// runs up to a batch of the queue's blocks in order and then hands itself over again, so that a
// serial target interleaves the queues that target it. A concurrent queue hands every block over
// on its own. Global queues hand their items to the worker pool; the main queue keeps them until
// the main thread runs them. Every item runs inside a frame of its queue on the running thread,
// so the thread knows which queues it holds (for the dispatch_sync check) and which queue's block
// it runs (for the current label).
//
// What a queue has handed over and that has not started yet (a serial queue's drain, a concurrent
// queue's blocks) follows the queue to a new target: each hand-over carries a ticket that the
// queue records, and the item on the target does its work only while its ticket is still
// recorded. dispatch_set_target_queue() hands every recorded piece to the new target under a new
// ticket; the item left on the old target does nothing when it is reached. So pending work always
// waits in its queue's current target, and as targets form no cycle, no two queues' work waits
// inside each other. A drain under way checks before each block that its queue, and each queue
// above it, still targets the queue whose item runs below it on the thread; when one has moved, it
// hands itself to its queue's target again, so a retarget holds from the next block on. A thread
// looks along that chain only after some queue changed target since it last looked (a process-wide
// count of target changes). Suspending a concurrent queue takes back its handed-over blocks that
// have not started, so they wait for its resume like the blocks it holds.
//
// dispatch_sync() runs its block on the calling thread: at once for a concurrent queue, or for an
// idle serial queue (which the caller then drains like a drain item would), when only concurrent
// queues stand above; otherwise it queues a turn item and runs when a thread reaches that item.
// Once the process's end has stopped a queue of its chain, a turn may never come: the caller then
// abandons it (the item does nothing when reached) and takes over the stopped queue and the
// queues below it itself, once no thread runs their work (`running`), and the serial queues
// above it through their turn (stop_at_exit.h).

#ifndef PLATFORM_DISPATCH_QUEUE_INTERNAL_H_
#define PLATFORM_DISPATCH_QUEUE_INTERNAL_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/dispatch/dispatch.h"

namespace platform::dispatch::internal {
class SyncTurn;
}  // namespace platform::dispatch::internal

struct dispatch_queue_s : std::enable_shared_from_this<dispatch_queue_s> {
  enum class Kind { kSerial, kConcurrent, kGlobal, kMain };

  // A queue's work: a block handed to the queue (dispatch_async(), dispatch_after(), timer work),
  // which names the thread after the queue and counts in QueuedBlockCount(); the stand-in's own
  // forwarding item; a dispatch_sync() caller's block that the main thread runs for it; or a
  // dispatch_sync() caller's turn, which runs no block: the thread that reaches it lends the
  // caller the queues it holds and waits while the caller runs its block.
  struct Item {
    dispatch_block_t block;
    bool queued_block;
    std::shared_ptr<platform::dispatch::internal::SyncTurn> turn = nullptr;
    // A drain of a timer source's queue (which the drain's block keeps alive): the handler runs
    // waiting there count in QueuedBlockCount() of the queue that holds this item, while
    // `drain_ticket` is the timer queue's pending drain.
    dispatch_queue_s* timer_queue = nullptr;
    uint64_t drain_ticket = 0;
  };

  dispatch_queue_s(std::string label, Kind kind, dispatch_qos_class_t qos, int relative_priority,
                   dispatch_queue_t target, bool for_timer_source = false);

  bool IsSerial() const { return kind == Kind::kSerial || kind == Kind::kMain; }

  const std::string label;
  const std::string thread_name;  // the label cut to 15 characters
  const Kind kind;
  const dispatch_qos_class_t qos;
  const int relative_priority;
  // The serial queue of a timer source. Queue locks are otherwise never nested and no queue
  // targets a timer's queue, so QueuedBlockCount() may take its lock inside its target's lock.
  const bool for_timer_source;

  std::mutex mu;
  // Serial and main queues: blocks not yet run. Concurrent queues: blocks held while suspended.
  std::deque<Item> items;
  dispatch_queue_t target;  // null for the global and main queues
  int suspend_count = 0;
  bool drain_handed_over = false;  // serial queues: a drain is queued on the target or running
  // Serial queues: a thread runs the queue's work now (its drain, or a dispatch_sync() caller that
  // took the queue over). A drain still waiting in its target counts as handed over, not running.
  bool running = false;
  // Serial queues: the ticket of the drain handed to the target that has not started; 0: none.
  uint64_t pending_drain = 0;
  // Concurrent queues: blocks handed to the target that have not started, by ticket; none while
  // suspended. The items on the target own them.
  std::map<uint64_t, std::weak_ptr<Item>> pending_blocks;
  uint64_t last_ticket = 0;
  // Registered queues (stop_at_exit.h): suspended for good by the process's exit, so that a
  // dispatch_sync() runs its block on the calling thread instead of waiting. Set with
  // internal::MarkStoppedAtExit().
  bool stopped_at_exit = false;
  // Answers the queue waits for, which the exit waits for before it stops the queue.
  std::atomic<int> exit_holds{0};
};

namespace platform::dispatch::internal {

// Queues an item on `queue` as dispatch_async() does.
void Enqueue(const dispatch_queue_t& queue, dispatch_queue_s::Item item);

// A serial queue made for a timer source: suspended once, with the label of its target.
dispatch_queue_t NewSourceQueue(const dispatch_queue_t& target);

// True when `queue` or a queue it targets is suspended now.
bool IsSuspendedAlongChain(const dispatch_queue_t& queue);

// True when the calling thread runs work of `queue` now (the main queue: on the main thread).
bool IsRunByThisThread(const dispatch_queue_s* queue);

// Marks the suspended `queue` as stopped by the process's exit: from now on a dispatch_sync()
// whose chain of targets reaches it runs on the calling thread, also one already waiting for its
// turn (stop_at_exit.h).
void MarkStoppedAtExit(const dispatch_queue_t& queue);

// When the exit's stop of the registered queues gives up waiting (stop_at_exit.h); the clock's
// start before the stop has begun.
std::chrono::steady_clock::time_point ExitStopDeadline();

// Set once a block has finished; lets a thread wait for it.
class Completion {
 public:
  void Set();
  bool IsSet() const { return done_.load(std::memory_order_acquire); }
  // Waits until set. On the main thread, runs main-queue blocks while it waits when asked to.
  void Wait(bool run_main_queue);

 private:
  std::atomic<bool> done_{false};
  std::mutex mu_;
  std::condition_variable cv_;
};

// cv.wait_until(), where time_point::max() means no deadline.
template <typename Predicate>
bool WaitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
               std::chrono::steady_clock::time_point deadline, Predicate ready) {
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    cv.wait(lock, ready);
    return true;
  }
  return cv.wait_until(lock, deadline, ready);
}

// Main queue: runs its first block on the calling (main) thread; false when it is empty.
bool RunOneMainQueueBlock();
// Main queue: waits until it has a block, `ready` answers true (asked under the main queue's
// lock) or `deadline` passes.
void WaitForMainQueueWork(const std::function<bool()>& ready,
                          std::chrono::steady_clock::time_point deadline);
// Wakes waiters of WaitForMainQueueWork to ask `ready` again.
void WakeMainQueueWaiters();

}  // namespace platform::dispatch::internal

#endif  // PLATFORM_DISPATCH_QUEUE_INTERNAL_H_
