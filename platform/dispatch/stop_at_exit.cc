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

struct Registry {
  std::mutex mu;
  std::vector<std::weak_ptr<dispatch_queue_s>> queues;
  pid_t owner = 0;  // the process that registered
  bool stopped = false;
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

}  // namespace

void StopAtExit(const dispatch_queue_t& queue) {
  platform::objc::RequireArgument(queue, "StopAtExit", "queue");
  CHECK(queue->kind == dispatch_queue_s::Kind::kSerial)
      << "StopAtExit: queue \"" << queue->label << "\" is not a serial queue";
  Registry& registry = GetRegistry();
  {
    std::lock_guard<std::mutex> lock(registry.mu);
    if (!registry.stopped) {
      std::erase_if(registry.queues, [](const auto& weak) { return weak.expired(); });
      registry.queues.push_back(queue);
      if (registry.owner == 0) registry.owner = getpid();
      std::atexit(&RunAtExit);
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
    if (registry.stopped || registry.owner != getpid()) return;
    registry.stopped = true;
    for (const auto& weak : registry.queues) {
      dispatch_queue_t queue = weak.lock();
      // A queue whose block this thread runs cannot end that block while this thread waits.
      if (queue != nullptr && !internal::IsRunByThisThread(queue.get())) {
        queues.push_back(std::move(queue));
      }
    }
    registry.queues.clear();
  }
  for (const dispatch_queue_t& queue : queues) dispatch_suspend(queue);
  const auto deadline = std::chrono::steady_clock::now() + kExitStopLimit;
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
}

}  // namespace platform::dispatch
