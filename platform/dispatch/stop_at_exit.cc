#include "platform/dispatch/stop_at_exit.h"

#include <unistd.h>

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

constexpr int kStageCount = static_cast<int>(ExitStage::kLast) + 1;

struct Registered {
  std::weak_ptr<dispatch_queue_s> queue;
  int stage;
};

struct Registry {
  std::mutex mu;
  std::vector<Registered> queues;
  pid_t owner = 0;  // the process that registered
  int begun = -1;   // the last stage whose stop has begun; -1 before the handler runs
};

// Never destroyed: the handler runs while static objects are destroyed.
Registry& GetRegistry() {
  static Registry* const registry = new Registry;
  return *registry;
}

bool IsIdle(dispatch_queue_s& queue) {
  std::lock_guard<std::mutex> lock(queue.mu);
  return !queue.drain_handed_over;
}

void RunAtExit() { StopQueuesForExit(); }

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

}  // namespace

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
      if (registry.owner == 0) registry.owner = getpid();
      if (registry.begun < 0) std::atexit(&RunAtExit);
      return;
    }
  }
  dispatch_suspend(queue);
}

void StopQueuesForExit() {
  Registry& registry = GetRegistry();
  std::vector<dispatch_queue_t> queues;
  {
    std::lock_guard<std::mutex> lock(registry.mu);
    if (registry.begun >= 0 || registry.owner != getpid()) return;
    queues = BeginStageLocked(registry, 0);
  }
  const auto deadline = std::chrono::steady_clock::now() + kExitStopLimit;
  for (int stage = 0;;) {
    for (const dispatch_queue_t& queue : queues) dispatch_suspend(queue);
    for (const dispatch_queue_t& queue : queues) {
      while (!IsIdle(*queue)) {
        if (std::chrono::steady_clock::now() >= deadline) {
          std::fprintf(stderr, "dispatch: queue \"%s\" still runs a block at exit\n",
                       queue->label.c_str());
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    if (++stage == kStageCount) return;
    std::lock_guard<std::mutex> lock(registry.mu);
    queues = BeginStageLocked(registry, stage);
  }
}

}  // namespace platform::dispatch
