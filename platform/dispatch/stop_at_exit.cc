#include "platform/dispatch/stop_at_exit.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "platform/dispatch/queue_internal.h"
#include "platform/objc/null_argument.h"

namespace platform::dispatch {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStageCount = static_cast<int>(ExitStage::kLast) + 1;

// The one exit handler, and what it runs after the queues. Arming takes a lock of its own that a
// fork() takes too (pthread_atfork), so no thread of a parent is inside std::atexit(), holding the
// C library's lock of its handler list, when a child is made: the child's exit() takes that lock.
struct ExitHandler {
  std::mutex arming;  // held around std::atexit() and changes of `steps`
  bool armed = false;
  // The process that armed the handler or a step last: the only one whose exit acts.
  std::atomic<pid_t> owner{0};
  std::array<std::atomic<void (*)()>, 8> steps{};
};

// Never destroyed: the handler runs while static objects are destroyed.
ExitHandler& GetExitHandler() {
  static ExitHandler* const handler = new ExitHandler;
  return *handler;
}

// Made before main, while the process has one thread.
[[maybe_unused]] const bool fork_guard_installed = [] {
  pthread_atfork([] { GetExitHandler().arming.lock(); }, [] { GetExitHandler().arming.unlock(); },
                 [] { GetExitHandler().arming.unlock(); });
  return true;
}();

void RunAtExit() {
  ExitHandler& handler = GetExitHandler();
  if (handler.owner.load() != getpid()) return;
  StopQueuesForExit();
  for (const auto& step : handler.steps) {
    void (*const run)() = step.load();
    if (run == nullptr) break;
    run();
  }
}

// Arms the handler once for the process, and `step` (unless null) after the queues' stop.
void Arm(void (*step)()) {
  ExitHandler& handler = GetExitHandler();
  std::lock_guard<std::mutex> lock(handler.arming);
  handler.owner.store(getpid());
  if (!handler.armed) {
    handler.armed = true;
    std::atexit(&RunAtExit);
  }
  if (step == nullptr) return;
  for (auto& slot : handler.steps) {
    void (*const armed)() = slot.load();
    if (armed == step) return;
    if (armed == nullptr) {
      slot.store(step);
      return;
    }
  }
  LOG(FATAL) << "RunAtExitAfterQueuesStop: too many steps";
}

struct Registered {
  std::weak_ptr<dispatch_queue_s> queue;
  int stage;
};

struct Registry {
  std::mutex mu;
  std::vector<Registered> queues;
  // The process that registered (or stopped the queues); read before `mu` is taken, which a
  // thread of the parent may have held when a child was forked.
  std::atomic<pid_t> owner{0};
  std::atomic<Clock::rep> deadline{0};  // when the stop gives up, once it has begun
  int begun = -1;  // the last stage whose stop has begun; -1 before the handler runs
};

// Never destroyed: the handler runs while static objects are destroyed.
Registry& GetRegistry() {
  static Registry* const registry = new Registry;
  return *registry;
}

// True when no work of `queue` that the stop waits for runs: neither its drain nor a
// dispatch_sync() that took it before it stopped, wherever its next turn waits (a target the host
// holds suspended, or one the exit stopped, holds it for good).
bool IsIdle(dispatch_queue_s& queue) {
  std::lock_guard<std::mutex> lock(queue.mu);
  return !internal::HeldForTheStopLocked(queue);
}

// Suspends `queue` for good and marks it as stopped, so that a dispatch_sync() onto it runs on
// the calling thread.
void Stop(const dispatch_queue_t& queue) {
  dispatch_suspend(queue);
  internal::MarkStoppedAtExit(queue);
}

// Begins the stop of `stage` (registry.mu held): answers its queues that are still alive and that
// this thread does not run (a block this thread runs cannot end while this thread waits), and
// forgets them all.
std::vector<dispatch_queue_t> BeginStageLocked(Registry& registry, int stage) {
  std::vector<dispatch_queue_t> queues;
  registry.begun = stage;
  std::erase_if(registry.queues, [&](const Registered& registered) {
    if (registered.stage != stage) return registered.queue.expired();
    dispatch_queue_t queue = registered.queue.lock();
    if (queue != nullptr && !internal::IsRunByThisThread(queue.get())) {
      queues.push_back(std::move(queue));
    }
    return true;
  });
  return queues;
}

// Waits while `busy` answers true, until `deadline`; false when it ran out.
template <typename Busy>
bool WaitWhile(Busy busy, Clock::time_point deadline) {
  while (busy()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

namespace internal {

Clock::time_point ExitStopDeadline() {
  return Clock::time_point(Clock::duration(GetRegistry().deadline.load()));
}

}  // namespace internal

void StopAtExit(const dispatch_queue_t& queue, ExitStage stage) {
  platform::objc::RequireArgument(queue, "StopAtExit", "queue");
  CHECK(queue->kind == dispatch_queue_s::Kind::kSerial)
      << "StopAtExit: queue \"" << queue->label << "\" is not a serial queue";
  Registry& registry = GetRegistry();
  {
    std::lock_guard<std::mutex> lock(registry.mu);
    if (static_cast<int>(stage) > registry.begun) {
      std::erase_if(registry.queues,
                    [](const Registered& registered) { return registered.queue.expired(); });
      registry.queues.push_back({queue, static_cast<int>(stage)});
      registry.owner.store(getpid());
      Arm(nullptr);
      return;
    }
  }
  Stop(queue);
}

void StopQueuesForExit() {
  Registry& registry = GetRegistry();
  const pid_t self = getpid();
  const pid_t owner = registry.owner.load();
  if (owner != 0 && owner != self) return;  // a forked child: the queues are its parent's
  std::vector<dispatch_queue_t> queues;
  {
    std::lock_guard<std::mutex> lock(registry.mu);
    if (registry.begun >= 0) return;
    registry.owner.store(self);
    registry.deadline.store((Clock::now() + kExitStopLimit).time_since_epoch().count());
    internal::exit_stop_begun.store(true);
    queues = BeginStageLocked(registry, 0);
  }
  const Clock::time_point deadline = internal::ExitStopDeadline();
  for (int stage = 0;;) {
    // A hold is taken before its holder looks at `exit_stop_begun`: one that the holder saw go
    // through is counted here.
    for (const dispatch_queue_t& queue : queues) {
      WaitWhile([&] { return queue->exit_holds.load() > 0; }, deadline);
    }
    for (const dispatch_queue_t& queue : queues) Stop(queue);
    for (const dispatch_queue_t& queue : queues) {
      if (!WaitWhile([&] { return !IsIdle(*queue); }, deadline)) {
        std::fprintf(stderr, "dispatch: queue \"%s\" still runs a block at exit\n",
                     queue->label.c_str());
      }
    }
    if (++stage == kStageCount) return;
    std::lock_guard<std::mutex> lock(registry.mu);
    queues = BeginStageLocked(registry, stage);
  }
}

bool ProcessIsEnding() {
  const Registry& registry = GetRegistry();
  return registry.owner.load() == getpid() && internal::exit_stop_begun.load();
}

bool IsStoppedForExit(const dispatch_queue_t& queue) {
  platform::objc::RequireArgument(queue, "IsStoppedForExit", "queue");
  std::lock_guard<std::mutex> lock(queue->mu);
  return queue->stopped_at_exit && !internal::HeldForTheStopLocked(*queue);
}

bool WaitUnlessProcessEnds(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           const std::function<bool()>& ready) {
  // Nothing wakes the waiter when the process begins to end: it looks again now and then.
  constexpr auto kLookAgain = std::chrono::milliseconds(10);
  while (!ready()) {
    if (ProcessIsEnding() && Clock::now() >= internal::ExitStopDeadline()) return false;
    cv.wait_for(lock, kLookAgain);
  }
  return true;
}

std::shared_ptr<void> HoldExitStop(const dispatch_queue_t& queue) {
  platform::objc::RequireArgument(queue, "HoldExitStop", "queue");
  queue->exit_holds.fetch_add(1);
  if (ProcessIsEnding()) {
    queue->exit_holds.fetch_sub(1);
    return nullptr;
  }
  return std::shared_ptr<void>(queue.get(), [queue](void*) { queue->exit_holds.fetch_sub(1); });
}

void RunAtExitAfterQueuesStop(void (*step)()) {
  platform::objc::RequireArgument(step, "RunAtExitAfterQueuesStop", "step");
  Arm(step);
}

}  // namespace platform::dispatch
