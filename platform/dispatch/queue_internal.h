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
// Each serial queue has one holder at a time: nobody, the thread that drains it, or a
// dispatch_sync() caller that took it over. Only the holder runs the queue's work and only the
// holder gives the queue back; the drain, the exit's stop, IsStoppedForExit() and every sync go by
// the holder alone. A drain handed to the target that has not started yet holds nothing: the item
// takes the queue when it starts, unless the drain has been taken back since (a sync caller or the
// exit's stop took the queue, or a retarget handed it on), in which case it does nothing. Whoever
// gives a queue back hands it to the first dispatch_sync() caller waiting in its line of takers
// (stopped_chain.cc), or else hands a new drain to its target when blocks wait.
//
// dispatch_sync() runs its block on the calling thread: at once for a concurrent queue, or for an
// idle serial queue (which the caller then holds), when only concurrent queues stand above;
// otherwise it queues a turn item and runs when a thread reaches that item, which lends it the
// queues that thread holds. Once the process's end has stopped a queue of its chain, a turn may
// never come: the caller then abandons it (the item does nothing when reached) and takes the
// chain itself (stopped_chain.cc, stop_at_exit.h).

#ifndef PLATFORM_DISPATCH_QUEUE_INTERNAL_H_
#define PLATFORM_DISPATCH_QUEUE_INTERNAL_H_

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"

namespace platform::dispatch::internal {
class SyncTurn;
// A dispatch_sync() caller onto a stopped chain waiting in a serial queue's line of takers.
struct Taker {
  pthread_t thread;
  bool handed = false;  // the queue was handed to it: it holds the queue now
  Taker* next = nullptr;
};

// The callers waiting for a serial queue, first come first served; the waiters own their places.
class TakerLine {
 public:
  bool empty() const { return first_ == nullptr; }
  void PushBack(Taker* taker) {
    taker->next = nullptr;
    (first_ == nullptr ? first_ : last_->next) = taker;
    last_ = taker;
  }
  Taker* PopFront() {
    Taker* const front = first_;
    first_ = front->next;
    if (first_ == nullptr) last_ = nullptr;
    return front;
  }
  // Takes `taker` out of the line, wherever it stands; nothing when it is not in the line.
  void Remove(const Taker* taker) {
    Taker* before = nullptr;
    for (Taker* t = first_; t != nullptr; before = t, t = t->next) {
      if (t != taker) continue;
      (before == nullptr ? first_ : before->next) = t->next;
      if (last_ == t) last_ = before;
      return;
    }
  }

 private:
  Taker* first_ = nullptr;
  Taker* last_ = nullptr;
};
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
  // Serial queues: who holds the queue (see above), the holder's thread, and whether the holder is
  // a dispatch_sync() onto a chain the process's end stopped (no work the stop waits for).
  enum class Holder { kNone, kDrain, kSync };
  Holder holder = Holder::kNone;
  pthread_t holder_thread{};
  bool taken_after_stop = false;
  // Serial queues: the block the holder runs now, by when it began: before the process's end
  // began, or since; none between a drain's blocks. A block begun since that runs inside it (a
  // block of a queue on this one) makes it one begun since. Set under `mu`, but for two stores
  // made without the lock: a drain's after each block, and that of such a nested block.
  enum class HolderBlock : uint8_t { kNone, kBeganBeforeTheEnd, kBeganSinceTheEnd };
  std::atomic<HolderBlock> holder_block{HolderBlock::kNone};
  // Serial queues: the ticket of the drain handed to the target that has not started; 0: none.
  // Never set while the queue has a holder.
  uint64_t pending_drain = 0;
  // Serial queues: dispatch_sync() callers onto a stopped chain that wait for the holder to give
  // the queue back, in the order they began to wait. Whoever gives the queue back hands it to the
  // first of them instead of handing a drain to the target, so a waiting caller is served before
  // anything handed over after it began to wait. Empty while nothing holds the queue.
  platform::dispatch::internal::TakerLine takers;
  std::condition_variable given_back;  // the queue was handed to a caller in line
  // Concurrent queues: blocks handed to the target that have not started, by ticket; none while
  // suspended. The items on the target own them.
  std::map<uint64_t, std::weak_ptr<Item>> pending_blocks;
  uint64_t last_ticket = 0;
  // Registered queues (stop_at_exit.h): suspended for good by the process's exit, so that a
  // dispatch_sync() runs its block on the calling thread instead of waiting. Set with
  // internal::MarkStoppedAtExit(), which also takes back a drain handed to the target.
  bool stopped_at_exit = false;
  // Answers the queue waits for, which the exit waits for before it stops the queue.
  std::atomic<int> exit_holds{0};
};

namespace platform::dispatch::internal {

using Holder = dispatch_queue_s::Holder;

// Queues an item on `queue` as dispatch_async() does.
void Enqueue(const dispatch_queue_t& queue, dispatch_queue_s::Item item);

// An item a queue hands to its target, and that target as it stood when the item was recorded.
struct HandOver {
  dispatch_queue_t target;
  dispatch_queue_s::Item carrier;
};
void Deliver(HandOver hand_over);

// A serial queue made for a timer source: suspended once, with the label of its target.
dispatch_queue_t NewSourceQueue(const dispatch_queue_t& target);

// `queue`, then its targets, as they stand now.
std::vector<dispatch_queue_t> ChainOf(const dispatch_queue_t& queue);

// True when `queue` or a queue it targets is suspended now.
bool IsSuspendedAlongChain(const dispatch_queue_t& queue);

// True when the calling thread runs work of `queue` now (the main queue: on the main thread).
bool IsRunByThisThread(const dispatch_queue_s* queue);

// Frames of queues that another thread holds on this thread's behalf, or that this thread took
// over, outermost first: while they live the thread runs as those queues' work.
class BorrowedFrames {
 public:
  explicit BorrowedFrames(const std::vector<dispatch_queue_s*>& queues);
  ~BorrowedFrames();
  BorrowedFrames(const BorrowedFrames&) = delete;
  BorrowedFrames& operator=(const BorrowedFrames&) = delete;

 private:
  const size_t count_;
};

// --- Holding serial queues (see above) ---

// Makes the calling thread the holder of the serial `queue` (whose lock the caller holds, and
// which has no holder), taking back a drain handed to its target. `for_stopped_chain`: a
// dispatch_sync() onto a chain the process's end stopped, which the stop does not wait for.
void TakeLocked(dispatch_queue_s& queue, Holder as, bool for_stopped_chain = false);
// Gives back the serial `queue`, which the calling thread holds: to the first caller in its line of
// takers, else to nobody, handing a drain to its target when blocks wait and the queue is not
// suspended.
void GiveBack(const dispatch_queue_t& queue);
// True when `queue` (whose lock the caller holds) has a holder that the exit's stop waits for:
// its drain, or a dispatch_sync() caller that took it before any queue stopped.
bool HeldForTheStopLocked(const dispatch_queue_s& queue);

// A dispatch_sync() caller's turn on a queue, reached by a thread that runs the queue's work.
// That thread lends the caller the queues it holds and waits until the caller has run its block on
// its own thread and given them back (Lend); for the main queue it runs the caller's block itself
// (Start, Finish). A caller may abandon a turn that has not started: the item then does nothing.
class SyncTurn {
 public:
  // The thread that reached the item: false when the caller abandoned the turn. Otherwise the
  // caller may act for `held` until Finish().
  bool Start(const std::vector<dispatch_queue_s*>& held);
  // Start(), then waits for Finish().
  void Lend(const std::vector<dispatch_queue_s*>& held);
  void Finish();
  void WaitFinished();
  // The caller: waits until the turn starts or `deadline` passes, and answers in `held` the queues
  // it may act for. Every 20 ms, once some queue has stopped for the process's end, it asks
  // `give_up` (without the turn's lock). False when it abandoned the turn: `give_up` answered true
  // or the deadline passed first.
  bool Await(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& give_up,
             std::vector<dispatch_queue_s*>* held);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<dispatch_queue_s*> held_;
  bool started_ = false;
  bool abandoned_ = false;
  bool finished_ = false;
};

// --- The process's end (stop_at_exit.h) ---

// True once the process's end has stopped some queue: until then no dispatch_sync() looks along
// its chain for a stopped queue.
bool AnyQueueStoppedAtExit();

// Set once the exit's stop of the registered queues has begun (StopQueuesForExit()); the process
// is ending from then on (ProcessIsEnding()).
inline std::atomic<bool> exit_stop_begun{false};
inline bool ExitStopHasBegun() { return exit_stop_begun.load(std::memory_order_relaxed); }

// Marks the suspended `queue` as stopped by the process's exit and takes back a drain handed to its
// target: from now on a dispatch_sync() whose chain of targets reaches it runs on the calling
// thread, also one already waiting for its turn (stop_at_exit.h).
void MarkStoppedAtExit(const dispatch_queue_t& queue);

// The index in `chain` (a queue, then its targets) of the topmost queue (the one nearest the
// global queue) that the process's exit has stopped; none when it stopped none of them.
std::optional<size_t> TopmostStoppedAtExit(const std::vector<dispatch_queue_t>& chain);

// dispatch_sync() of `block` onto `queue` once the process's exit has stopped a queue of its
// chain (stopped_chain.cc): runs `block` on the calling thread as the queue's work, or gives up
// without running it. False when no queue of the chain has been stopped.
bool SyncOnStoppedChain(const dispatch_queue_t& queue, const dispatch_block_t& block);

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
