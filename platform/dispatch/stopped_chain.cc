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
//   waits for no turn: it takes each serial queue once its holder gives it back.
// - The stopped queue and the queues between it and the synced one are taken from the top down,
//   each once its holder gives it back: one that holds it for the stop (a block that ran as the
//   stop began) is waited for until the stop's limit, another sync onto the stopped chain until it
//   is done, so that such syncs take their turns one after another.
//
// Queues are taken from the stopped queue's target upwards, then from the stopped queue down; each
// is given back by the caller, in the reverse order. A drain handed to a target that has not
// started is taken back with the queue and handed over again when the queue is given back.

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

// Waits, with `lock` on `queue->mu`, until `queue`'s holder gives it back or `deadline` passes.
void WaitGivenBack(const dispatch_queue_t& queue, std::unique_lock<std::mutex>& lock,
                   Clock::time_point deadline) {
  ++queue->take_waiters;
  WaitUntil(queue->given_back, lock, deadline,
            [&] { return queue->holder == dispatch_queue_s::Holder::kNone; });
  --queue->take_waiters;
}

// Takes the stopped queue, or a serial queue below it, once its holder gives it back (see above);
// false when a holder the stop waits for still holds it at the stop's limit.
bool TakeStopped(const dispatch_queue_t& queue) {
  std::unique_lock<std::mutex> lock(queue->mu);
  for (;;) {
    if (queue->holder == Holder::kNone) {
      TakeLocked(*queue, Holder::kSync, /*for_stopped_chain=*/true);
      return true;
    }
    if (!HeldForTheStopLocked(*queue)) {
      WaitGivenBack(queue, lock, Clock::time_point::max());
      continue;
    }
    const Clock::time_point deadline = ExitStopDeadline();
    if (Clock::now() >= deadline) return false;
    WaitGivenBack(queue, lock, deadline);
  }
}

enum class Above { kTaken, kTurn, kGaveUp, kLookAgain };

// Takes the serial `queue` above the stopped one when it runs no blocks (see above), waiting for a
// holder to give it back while the host holds it suspended or `wait_for_holder` says so; kTurn when
// the caller must wait for a turn there instead, kLookAgain when `chain_moved` answers true while
// it waits (the queue's holder may be a sync that waits for what this caller holds).
Above TakeAbove(const dispatch_queue_t& queue, bool wait_for_holder, Clock::time_point deadline,
                const std::function<bool()>& chain_moved) {
  constexpr auto kLookAgain = std::chrono::milliseconds(20);
  for (;;) {
    const bool held_by_host = IsSuspendedAlongChain(queue);
    {
      std::unique_lock<std::mutex> lock(queue->mu);
      const bool waiting_for_a_thread = queue->pending_drain != 0 && !held_by_host;
      if (queue->holder == Holder::kNone && (wait_for_holder || !waiting_for_a_thread)) {
        TakeLocked(*queue, Holder::kSync, /*for_stopped_chain=*/true);
        return Above::kTaken;
      }
      if (!held_by_host && !wait_for_holder) return Above::kTurn;
      // A block still runs on a queue whose turn never comes while the host holds it: wait for
      // the block's end, and look again now and then, as the host may let it go.
      const Clock::time_point now = Clock::now();
      if (now >= deadline) return Above::kGaveUp;
      WaitGivenBack(queue, lock, std::min(deadline, now + kLookAgain));
    }
    // Asked without the queue's lock: it takes the locks of the chain's queues.
    if (chain_moved()) return Above::kLookAgain;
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

  std::vector<dispatch_queue_s*> held;  // what the block runs as, outermost first
  size_t lent_from = chain.size();
  for (size_t i = top + 1; i < chain.size(); ++i) {
    const dispatch_queue_t& queue = chain[i];
    if (queue->kind != Kind::kSerial) continue;
    const Above above = TakeAbove(queue, through_main, call_deadline, chain_moved);
    if (above == Above::kTaken) {
      taken.Add(queue);
      continue;
    }
    if (above == Above::kGaveUp) return Outcome::kGaveUp;
    if (above == Above::kLookAgain) return Outcome::kLookAgain;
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
      if (!TakeStopped(chain[i])) return Outcome::kGaveUp;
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
