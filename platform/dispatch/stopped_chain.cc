// dispatch_sync() onto a queue whose chain of targets reaches a queue that the process's end has
// stopped (stop_at_exit.h). No drain runs the stopped queue's work any longer, so the caller takes
// the chain itself, through the same holders as every drain and sync:
//
// - Above the topmost stopped queue the queues still run. From the stopped queue's target upwards,
//   a serial queue that runs no blocks (none holds it, and none waits for a thread: no drain is
//   handed over, or the host holds it or a queue above it suspended) is taken at once. At the first
//   one that still runs blocks, the caller queues a turn like any sync and waits for it, no longer
//   than kExitStopLimit from the call (or the stop's own limit, if that is later); the turn holds
//   the queues above too. Through the main queue, whose thread may itself be ending, the caller
//   waits for no turn: it waits in line for each serial queue's holder to give it back, within the
//   same limit.
// - The stopped queue and the queues between it and the synced one are taken from the top down,
//   each once its holder gives it back. A block that ran as the stop began is waited for until the
//   stop's limit; a block the stop would wait for that began since (a queue of a later stage, say,
//   or of a queue on the stopped one) until kExitStopLimit from the call (or the stop's limit, if
//   later); another sync onto the stopped chain until it is done, so that such syncs take their
//   turns one after another.
//
// A caller that waits for a holder waits in the queue's line of takers: the holder that gives the
// queue back hands it to the first caller in line, before any drain, so no caller is left to race
// a drain (on the main thread, say) for the queue each time it is given back. While it waits, it
// looks every 20 ms whether the host has moved its chain: then it leaves the line, gives back what
// it took and starts again along the chain as it stands. Callers whose chains stand take the
// queues they share in one order, so none waits for another that waits for it; one that took
// queues along a chain the host has moved since lets them go. Queues are taken from the stopped
// queue's target upwards (through the main queue: from the top down, see TrySync), then
// from the stopped queue down; each is given back by the caller, in the reverse order. A drain
// handed to a target that has not started is taken back with the queue and handed over again when
// the queue is given back.

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/queue_internal.h"
#include "platform/dispatch/stop_at_exit.h"

namespace platform::dispatch::internal {
namespace {

using Clock = std::chrono::steady_clock;
using Kind = dispatch_queue_s::Kind;

enum class Outcome { kRan, kGaveUp, kLookAgain };

// What one try has taken, given back in the reverse order unless kept.
class Taken {
 public:
  Taken() = default;
  Taken(const Taken&) = delete;
  Taken& operator=(const Taken&) = delete;
  ~Taken() {
    for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
      if (it->queue != nullptr) {
        GiveBack(it->queue);
      } else {
        it->turn->Finish();
      }
    }
  }
  void Add(dispatch_queue_t queue) { steps_.push_back({std::move(queue), nullptr}); }
  void Add(std::shared_ptr<SyncTurn> turn) { steps_.push_back({nullptr, std::move(turn)}); }

 private:
  struct Step {
    dispatch_queue_t queue;
    std::shared_ptr<SyncTurn> turn;
  };
  std::vector<Step> steps_;
};

// Waits, with `lock` on `queue->mu`, until the queue is handed to `taker` or `deadline` passes
// (time_point::max(): no deadline).
void AwaitHanded(dispatch_queue_s& queue, const Taker& taker, std::unique_lock<std::mutex>& lock,
                 Clock::time_point deadline) {
  WaitUntil(queue.given_back, lock, deadline, [&taker] { return taker.handed; });
}

// Takes `taker` out of `queue`'s line (lock on `queue.mu`), unless the queue was handed to it.
void LeaveLine(dispatch_queue_s& queue, Taker& taker) {
  if (!taker.handed) queue.takers.Remove(&taker);
}

// How long a caller waits for the holder of the stopped `queue`, or of a queue below it, to give
// it back (lock on `queue.mu`; see above): a block that ran as the stop began until the stop's
// limit; another holder the stop waits for (a block begun since, or a drain between its blocks)
// until `call_deadline`; another sync onto the stopped chain until it is done.
Clock::time_point WaitForStoppedHolderUntil(const dispatch_queue_s& queue,
                                            Clock::time_point call_deadline) {
  if (!HeldForTheStopLocked(queue)) return Clock::time_point::max();
  if (queue.holder_block.load(std::memory_order_relaxed) ==
      dispatch_queue_s::HolderBlock::kBeganBeforeTheEnd) {
    return ExitStopDeadline();
  }
  return call_deadline;
}

// What a caller's try at one queue of the chain came to: it holds the queue (kTaken), must wait
// for a turn there instead (kTurn), ran out of time (kGaveUp), or found its chain moved while it
// waited (kLookAgain): it holds nothing of that queue then, and starts again along the new chain.
enum class Take { kTaken, kTurn, kGaveUp, kLookAgain };

// How often a caller in line looks whether its chain moved: the holder it waits for may itself
// wait for what this caller holds, along a chain the host has moved since.
constexpr auto kLookAgain = std::chrono::milliseconds(20);

// Leaves `queue`'s line once `taker`'s chain has moved, giving the queue back when it was handed
// to the caller meanwhile.
Take LeaveForTheMovedChain(const dispatch_queue_t& queue, Taker& taker) {
  bool handed;
  {
    std::lock_guard<std::mutex> lock(queue->mu);
    handed = taker.handed;
    LeaveLine(*queue, taker);
  }
  if (handed) GiveBack(queue);
  return Take::kLookAgain;
}

// Takes the stopped queue, or a serial queue below it, at once or in line once its holder gives
// it back (see above); kGaveUp when the wait for the holder ran out, kLookAgain when
// `chain_moved` answers true while it waits.
Take TakeStopped(const dispatch_queue_t& queue, Clock::time_point call_deadline,
                 const std::function<bool()>& chain_moved) {
  Taker taker{pthread_self()};
  {
    std::lock_guard<std::mutex> lock(queue->mu);
    if (queue->holder == Holder::kNone) {
      TakeLocked(*queue, Holder::kSync, /*for_stopped_chain=*/true);
      return Take::kTaken;
    }
    queue->takers.PushBack(&taker);
  }
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(queue->mu);
      if (taker.handed) return Take::kTaken;
      // Looked at again when the wait runs out: the holder may have changed meanwhile (handed to
      // a caller ahead in line), or a drain be between blocks, no longer running the block it was
      // waited for by.
      const Clock::time_point deadline = WaitForStoppedHolderUntil(*queue, call_deadline);
      const Clock::time_point now = Clock::now();
      if (now >= deadline) {
        LeaveLine(*queue, taker);
        return Take::kGaveUp;
      }
      AwaitHanded(*queue, taker, lock, std::min(deadline, now + kLookAgain));
      if (taker.handed) return Take::kTaken;
    }
    // Asked without the queue's lock: it takes the locks of the chain's queues.
    if (chain_moved()) return LeaveForTheMovedChain(queue, taker);
  }
}

// Takes the serial `queue` above the stopped one when it runs no blocks (see above), waiting in
// line for a holder to give it back while the host holds it suspended or `wait_for_holder` says
// so; kTurn when the caller must wait for a turn there instead, kLookAgain when `chain_moved`
// answers true while it waits (the queue's holder may be a sync that waits for what this caller
// holds).
Take TakeAbove(const dispatch_queue_t& queue, bool wait_for_holder, Clock::time_point deadline,
               const std::function<bool()>& chain_moved) {
  Taker taker{pthread_self()};
  bool in_line = false;
  for (;;) {
    const bool held_by_host = IsSuspendedAlongChain(queue);
    {
      std::unique_lock<std::mutex> lock(queue->mu);
      if (taker.handed) return Take::kTaken;
      const bool waiting_for_a_thread = queue->pending_drain != 0 && !held_by_host;
      if (queue->holder == Holder::kNone && (wait_for_holder || !waiting_for_a_thread)) {
        LeaveLine(*queue, taker);  // not in line: a queue with takers has a holder
        TakeLocked(*queue, Holder::kSync, /*for_stopped_chain=*/true);
        return Take::kTaken;
      }
      const Clock::time_point now = Clock::now();
      if ((!held_by_host && !wait_for_holder) || now >= deadline) {
        LeaveLine(*queue, taker);
        return held_by_host || wait_for_holder ? Take::kGaveUp : Take::kTurn;
      }
      // A block still runs on a queue whose turn never comes while the host holds it (or whose
      // drain runs on a main thread that may be ending): wait in line for the block's end, and
      // look again now and then, as the host may let the queue go or move the chain.
      if (!in_line) {
        queue->takers.PushBack(&taker);
        in_line = true;
      }
      AwaitHanded(*queue, taker, lock, std::min(deadline, now + kLookAgain));
      if (taker.handed) return Take::kTaken;
    }
    // Asked without the queue's lock: it takes the locks of the chain's queues.
    if (chain_moved()) return LeaveForTheMovedChain(queue, taker);
  }
}

// One try with chain[top] the topmost stopped queue of `chain` (the synced queue, then its
// targets). kLookAgain when the chain changed while the caller waited.
Outcome TrySync(const std::vector<dispatch_queue_t>& chain, size_t top,
                Clock::time_point call_deadline, const dispatch_block_t& block) {
  Taken taken;
  const auto chain_moved = [&] {
    const std::vector<dispatch_queue_t> now = ChainOf(chain.front());
    return now != chain || TopmostStoppedAtExit(now) != top;
  };
  const bool through_main =
      std::any_of(chain.begin() + static_cast<std::ptrdiff_t>(top) + 1, chain.end(),
                  [](const dispatch_queue_t& q) { return q->kind == Kind::kMain; });

  // The serial queues above the stopped one, in the order they are taken: upwards, so that the
  // first one that still runs blocks lends the caller the queues above it with its turn; through
  // the main queue, where the caller waits for no turn, downwards, so that a caller waits in line
  // at the queue whose drain the main thread runs and gets the queues below it from the caller
  // before it, which gives them back first.
  std::vector<size_t> above_stopped;
  for (size_t i = top + 1; i < chain.size(); ++i) {
    if (chain[i]->kind == Kind::kSerial) above_stopped.push_back(i);
  }
  if (through_main) std::reverse(above_stopped.begin(), above_stopped.end());

  std::vector<dispatch_queue_s*> held;  // what the block runs as, outermost first
  size_t lent_from = chain.size();
  for (const size_t i : above_stopped) {
    const dispatch_queue_t& queue = chain[i];
    const Take above = TakeAbove(queue, through_main, call_deadline, chain_moved);
    if (above == Take::kTaken) {
      taken.Add(queue);
      continue;
    }
    if (above == Take::kGaveUp) return Outcome::kGaveUp;
    if (above == Take::kLookAgain) return Outcome::kLookAgain;
    auto turn = std::make_shared<SyncTurn>();
    Enqueue(queue, {nullptr, false, turn});
    if (!turn->Await(call_deadline, chain_moved, &held)) {
      return Clock::now() < call_deadline ? Outcome::kLookAgain : Outcome::kGaveUp;
    }
    taken.Add(std::move(turn));
    lent_from = i;
    break;
  }
  for (size_t i = lent_from; i-- > 0;) {
    if (i <= top && chain[i]->kind == Kind::kSerial) {
      const Take stopped = TakeStopped(chain[i], call_deadline, chain_moved);
      if (stopped == Take::kGaveUp) return Outcome::kGaveUp;
      if (stopped == Take::kLookAgain) return Outcome::kLookAgain;
      taken.Add(chain[i]);
    }
    held.push_back(chain[i].get());
  }
  // The chain may have moved while the caller waited for the queues it took.
  if (chain_moved()) return Outcome::kLookAgain;
  BorrowedFrames frames(held);
  block();
  return Outcome::kRan;
}

}  // namespace

std::optional<size_t> TopmostStoppedAtExit(const std::vector<dispatch_queue_t>& chain) {
  if (!AnyQueueStoppedAtExit()) return std::nullopt;
  std::optional<size_t> top;
  for (size_t i = 0; i < chain.size(); ++i) {
    std::lock_guard<std::mutex> lock(chain[i]->mu);
    if (chain[i]->stopped_at_exit) top = i;
  }
  return top;
}

bool SyncOnStoppedChain(const dispatch_queue_t& queue, const dispatch_block_t& block) {
  if (!AnyQueueStoppedAtExit()) return false;
  const Clock::time_point call_deadline =
      std::max(ExitStopDeadline(), Clock::now() + platform::dispatch::kExitStopLimit);
  for (;;) {
    const std::vector<dispatch_queue_t> chain = ChainOf(queue);
    const std::optional<size_t> top = TopmostStoppedAtExit(chain);
    if (!top) return false;
    if (TrySync(chain, *top, call_deadline, block) != Outcome::kLookAgain) return true;
  }
}

}  // namespace platform::dispatch::internal
