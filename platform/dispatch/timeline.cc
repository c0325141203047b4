// The clock, work due at a time, dispatch_after() and virtual time.

#include "platform/dispatch/timeline.h"

#include <pthread.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include "base/logging.h"
#include "platform/dispatch/stand_in_hooks.h"
#include "platform/objc/null_argument.h"

namespace platform::dispatch::internal {

namespace {

// Where the virtual clock starts: not 0, which would read as DISPATCH_TIME_NOW.
constexpr dispatch_time_t kVirtualClockStart = NSEC_PER_SEC;

// `when` + `delta`, kept within 1 .. DISPATCH_TIME_FOREVER.
dispatch_time_t AddSaturating(dispatch_time_t when, int64_t delta) {
  // For a non-negative delta, the sum is never formed unless there is room for it. With when =
  // DISPATCH_TIME_FOREVER - 10 and delta = 100, d = 100 is at least 10, so the result is
  // DISPATCH_TIME_FOREVER. A sum that lands exactly on FOREVER also returns FOREVER.
  if (delta >= 0) {
    const auto d = static_cast<uint64_t>(delta);
    return d >= DISPATCH_TIME_FOREVER - when ? DISPATCH_TIME_FOREVER : when + d;
  }
  // The magnitude is taken in unsigned arithmetic, so INT64_MIN also works; negating it as int64_t
  // would overflow.
  const uint64_t d = 0 - static_cast<uint64_t>(delta);
  // Results at or below zero clamp to 1, so stepping back never produces DISPATCH_TIME_NOW. For
  // example, when = 5 and delta = -7 gives d = 7, which is at least 5, so the result is 1.
  return d >= when ? 1 : when - d;
}

}  // namespace

// Nanoseconds since steady_clock's epoch. TimerThreadMain turns due times back into steady_clock
// points from that same epoch, so both must keep reading one clock.
dispatch_time_t MonotonicNow() {
  return static_cast<dispatch_time_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// The span is measured from Timeline::Now(), not from the monotonic clock. Under virtual time, a
// due time's distance ahead of the virtual reading becomes that same distance of real waiting.
std::chrono::steady_clock::time_point RealDeadline(dispatch_time_t when) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  if (when == DISPATCH_TIME_FOREVER) return Clock::time_point::max();
  const dispatch_time_t clock_now = Timeline::Get().Now();
  // Due times that are NOW or already past mean no wait at all.
  if (when == DISPATCH_TIME_NOW || when <= clock_now) return now;
  const uint64_t span = when - clock_now;
  // Room left before time_point::max(). A span at or beyond it saturates there instead of
  // overflowing the addition.
  const auto room = static_cast<uint64_t>((Clock::time_point::max() - now).count());
  return span >= room ? Clock::time_point::max() : now + std::chrono::nanoseconds(span);
}

Timeline& Timeline::Get() {
  // Never destroyed: the timer thread uses it until the process ends.
  static Timeline* const timeline = new Timeline;
  return *timeline;
}

// The virtual clock moves only inside AdvanceVirtualTime, so between advances two reads are equal.
dispatch_time_t Timeline::Now() const {
  return IsVirtual() ? virtual_now_.load(std::memory_order_acquire) : MonotonicNow();
}

// Entries are keyed by (when, sequence). One counter supplies every sequence, so keys are unique
// and work due at the same time fires in scheduling order. The clock in use at scheduling picks
// the map, and Cancel looks in the map recorded in the key. Only real-clock entries involve the
// timer thread.
Timeline::Key Timeline::Schedule(dispatch_time_t when, Fire fire) {
  bool start_thread = false;
  bool wake_timer_thread = false;
  Key key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    key = {when, next_sequence_++, IsVirtual()};
    Entries& entries = key.virtual_clock ? virtual_ : real_;
    const auto it = entries.emplace(std::make_pair(when, key.sequence), std::move(fire)).first;
    if (!key.virtual_clock) {
      // The timer thread sleeps until the earliest real due time. It needs waking only when the
      // new entry becomes the earliest.
      wake_timer_thread = it == entries.begin();
      // The flag is set under mu_, so at most one thread is ever started. The thread itself is
      // created after the lock is released.
      if (!timer_thread_started_) start_thread = timer_thread_started_ = true;
    }
  }
  if (start_thread) {
    // The detached thread keeps `this`; that relies on Get() never destroying the Timeline.
    std::thread([this] {
      pthread_setname_np(pthread_self(), "dispatch-timer");
      TimerThreadMain();
    }).detach();
  } else if (wake_timer_thread) {
    real_changed_.notify_all();
  }
  return key;
}

// Returns false once the work has fired, because firing erases the entry first, or if the work was
// already cancelled.
bool Timeline::Cancel(const Key& key) {
  std::lock_guard<std::mutex> lock(mu_);
  return (key.virtual_clock ? virtual_ : real_).erase({key.when, key.sequence}) > 0;
}

// Each wake re-checks from the top. That way spurious wakes, new earlier entries and cancelled
// first entries are all handled by the same loop.
void Timeline::TimerThreadMain() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (real_.empty()) {
      real_changed_.wait(lock);
      continue;
    }
    const auto first = real_.begin();
    const dispatch_time_t when = first->first.first;
    if (when > MonotonicNow()) {
      real_changed_.wait_until(
          lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(when)));
      continue;
    }
    // The entry is moved out and erased under the lock, so Cancel can no longer reach it and it
    // fires once. The work then runs unlocked, so it can call Schedule or Cancel without
    // deadlocking.
    Fire fire = std::move(first->second);
    real_.erase(first);
    lock.unlock();
    fire(/*virtual_clock=*/false);
    fire = nullptr;  // release what the work holds outside the lock
    lock.lock();
  }
}

// The start value is applied only while the virtual reading is 0. Turning virtual time off and on
// again keeps the last reading, and virtual entries stay queued while it is off.
void Timeline::UseVirtualTime(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  if (on && virtual_now_.load(std::memory_order_relaxed) == 0) {
    virtual_now_.store(kVirtualClockStart, std::memory_order_release);
  }
  virtual_on_.store(on, std::memory_order_release);
}

void Timeline::AdvanceVirtualTime(std::chrono::nanoseconds delta) {
  CHECK(delta.count() >= 0) << "AdvanceVirtualTime: negative step";
  dispatch_time_t target;
  {
    std::lock_guard<std::mutex> lock(mu_);
    CHECK(IsVirtual()) << "AdvanceVirtualTime: virtual time is off";
    // Rejects nested advances, such as work that calls AdvanceVirtualTime itself.
    CHECK(!advancing_) << "AdvanceVirtualTime called while it runs";
    advancing_ = true;
    // The target is fixed once. Each pass re-reads virtual_, so work scheduled during the advance
    // for times up to the target also runs in this advance.
    target = AddSaturating(virtual_now_.load(std::memory_order_relaxed), delta.count());
  }
  for (;;) {
    Fire fire;
    dispatch_time_t moved_to;
    {
      std::lock_guard<std::mutex> lock(mu_);
      const dispatch_time_t now = virtual_now_.load(std::memory_order_relaxed);
      // std::max keeps the clock from moving backwards. An entry already due before the current
      // reading fires at that reading.
      if (virtual_.empty() || virtual_.begin()->first.first > target) {
        moved_to = std::max(now, target);
        virtual_now_.store(moved_to, std::memory_order_release);
      } else {
        const auto first = virtual_.begin();
        moved_to = std::max(now, first->first.first);
        virtual_now_.store(moved_to, std::memory_order_release);
        fire = std::move(first->second);
        virtual_.erase(first);
      }
    }
    // Observers see every time the clock stops at, before the work due then. Work that they
    // schedule for the span is still handed over in it.
    NotifyVirtualClockObservers(moved_to);
    // Observers may have scheduled work due by the target, so this re-checks before returning.
    if (fire == nullptr) {
      std::lock_guard<std::mutex> lock(mu_);
      if (virtual_.empty() || virtual_.begin()->first.first > target) {
        advancing_ = false;
        return;
      }
      continue;
    }
    // Waiting for each piece of work before taking the next keeps runs in due order, each at its
    // own clock reading. A null Completion means there is nothing to wait for.
    if (std::shared_ptr<Completion> done = fire(/*virtual_clock=*/true)) {
      done->Wait(/*run_main_queue=*/true);
    }
  }
}

}  // namespace platform::dispatch::internal

using platform::dispatch::internal::Completion;
using platform::dispatch::internal::Timeline;

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta) {
  // FOREVER stays FOREVER for any delta, including a negative one.
  if (when == DISPATCH_TIME_FOREVER) return DISPATCH_TIME_FOREVER;
  // NOW resolves through the Timeline, so it reads the virtual clock while that is on.
  if (when == DISPATCH_TIME_NOW) when = Timeline::Get().Now();
  return platform::dispatch::internal::AddSaturating(when, delta);
}

dispatch_time_t dispatch_walltime(const struct timespec* when, int64_t delta) {
  if (when == nullptr) return dispatch_time(DISPATCH_TIME_NOW, delta);
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // The wall-clock distance, for example +2e9 when `when` is two seconds ahead, is re-anchored
  // onto the Timeline clock.
  const int64_t from_now = (static_cast<int64_t>(when->tv_sec) - now.tv_sec) * 1000000000 +
                           (static_cast<int64_t>(when->tv_nsec) - now.tv_nsec);
  // Two steps, so that neither sum can overflow.
  return dispatch_time(dispatch_time(DISPATCH_TIME_NOW, from_now), delta);
}

void dispatch_after(dispatch_time_t when, const dispatch_queue_t& queue, dispatch_block_t block) {
  platform::objc::RequireArgument(queue, "dispatch_after", "queue");
  platform::objc::RequireArgument(block, "dispatch_after", "block");
  // A block due FOREVER is dropped and never scheduled.
  if (when == DISPATCH_TIME_FOREVER) return;
  Timeline& timeline = Timeline::Get();
  // Under virtual time this entry is due at the current reading, but it only fires at the next
  // AdvanceVirtualTime.
  if (when == DISPATCH_TIME_NOW) when = timeline.Now();
  timeline.Schedule(
      when, [queue, block = std::move(block)](bool virtual_clock) -> std::shared_ptr<Completion> {
        // On the real clock, the timer thread hands the block over and does not wait for it.
        if (!virtual_clock) {
          dispatch_async(queue, block);
          return nullptr;
        }
        auto done = std::make_shared<Completion>();
        // Suspension is checked before enqueueing. For a suspended queue the block still waits
        // there, but no Completion is returned, so the advance does not block on a run that only a
        // resume can start.
        const bool suspended = platform::dispatch::internal::IsSuspendedAlongChain(queue);
        platform::dispatch::internal::Enqueue(queue, {[block, done] {
                                                        block();
                                                        done->Set();
                                                      },
                                                      true});
        return suspended ? nullptr : done;
      });
}

namespace platform::dispatch {

void UseVirtualTime(bool on) { internal::Timeline::Get().UseVirtualTime(on); }
bool IsVirtualTimeOn() { return internal::Timeline::Get().IsVirtual(); }
void AdvanceVirtualTime(std::chrono::nanoseconds delta) {
  internal::Timeline::Get().AdvanceVirtualTime(delta);
}

}  // namespace platform::dispatch
