// Queues: creation, targets, async and sync, suspension, the main queue and its run loop.

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/logging.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/queue_internal.h"
#include "platform/dispatch/stand_in_hooks.h"
#include "platform/dispatch/stop_at_exit.h"
#include "platform/dispatch/worker_pool.h"
#include "platform/objc/null_argument.h"

namespace platform::dispatch::internal {

const dispatch_queue_attr_s kConcurrentQueueAttr = {true, QOS_CLASS_UNSPECIFIED, 0};

namespace {

using Kind = dispatch_queue_s::Kind;
using Item = dispatch_queue_s::Item;

// Blocks a serial queue runs before it hands its target back for other queues' work.
constexpr int kDrainBatch = 16;

constexpr char kUnlabelledThreadName[] = "dispatch-worker";
constexpr char kMainQueueLabel[] = "com.apple.main-thread";

constexpr std::array<dispatch_qos_class_t, 5> kQosClasses = {
    QOS_CLASS_USER_INTERACTIVE, QOS_CLASS_USER_INITIATED, QOS_CLASS_DEFAULT, QOS_CLASS_UTILITY,
    QOS_CLASS_BACKGROUND};

bool IsQosClass(dispatch_qos_class_t qos) {
  return qos == QOS_CLASS_UNSPECIFIED ||
         std::find(kQosClasses.begin(), kQosClasses.end(), qos) != kQosClasses.end();
}

const char* GlobalQueueLabel(dispatch_qos_class_t qos) {
  switch (qos) {
    case QOS_CLASS_USER_INTERACTIVE: return "com.apple.root.user-interactive-qos";
    case QOS_CLASS_USER_INITIATED: return "com.apple.root.user-initiated-qos";
    case QOS_CLASS_UTILITY: return "com.apple.root.utility-qos";
    case QOS_CLASS_BACKGROUND: return "com.apple.root.background-qos";
    default: return "com.apple.root.default-qos";
  }
}

// The global queue of a quality of service (unspecified: default). Created once, kept forever.
const dispatch_queue_t& GlobalQueue(dispatch_qos_class_t qos) {
  static const auto* const queues = [] {
    auto* made = new std::array<dispatch_queue_t, kQosClasses.size()>;
    for (size_t i = 0; i < kQosClasses.size(); ++i) {
      (*made)[i] = std::make_shared<dispatch_queue_s>(GlobalQueueLabel(kQosClasses[i]),
                                                      Kind::kGlobal, kQosClasses[i], 0, nullptr);
    }
    return made;
  }();
  const auto it = std::find(kQosClasses.begin(), kQosClasses.end(), qos);
  return (*queues)[it != kQosClasses.end() ? it - kQosClasses.begin() : 2];
}

const dispatch_queue_t& MainQueue() {
  static const auto* const queue = new dispatch_queue_t(std::make_shared<dispatch_queue_s>(
      kMainQueueLabel, Kind::kMain, QOS_CLASS_USER_INTERACTIVE, 0, nullptr));
  return *queue;
}

// Wakes the main thread when the main queue gets a block or a waited-for block finishes.
std::condition_variable& MainQueueWork() {
  static auto* const cv = new std::condition_variable;
  return *cv;
}

// Set once the process's end has stopped some queue (MarkStoppedAtExit): until then no
// dispatch_sync() looks along its chain for a stopped queue.
std::atomic<bool>& QueuesStoppedAtExit() {
  static auto* const stopped = new std::atomic<bool>(false);
  return *stopped;
}

// What a thread that runs queue items keeps. Held through a plain pointer and freed by a pthread
// key's destructor: a thread_local with a destructor would register it with the C library on the
// thread's first item, which takes the dynamic loader's lock, so a worker would wait on a dlopen()
// whose static initialisers wait on that worker.
struct ThreadState {
  // The queues whose items the thread is running, innermost last.
  std::vector<dispatch_queue_s*> running_queues;
  // The name the thread was last given.
  std::string thread_name;
  // TargetChanges() when the thread last found the queues it runs standing on each other's turn.
  uint64_t targets_checked = 0;
};

pthread_key_t ThreadStateKey() {
  static const pthread_key_t key = [] {
    pthread_key_t k;
    pthread_key_create(&k, [](void* state) { delete static_cast<ThreadState*>(state); });
    return k;
  }();
  return key;
}

ThreadState& ThisThread() {
  thread_local ThreadState* state = nullptr;
  if (state == nullptr) {
    state = new ThreadState;
    pthread_setspecific(ThreadStateKey(), state);
  }
  return *state;
}

class Frame {
 public:
  explicit Frame(dispatch_queue_s* queue) { ThisThread().running_queues.push_back(queue); }
  ~Frame() { ThisThread().running_queues.pop_back(); }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
};

// Frames of queues that another thread holds on this thread's behalf, outermost first.
class BorrowedFrames {
 public:
  explicit BorrowedFrames(const std::vector<dispatch_queue_s*>& queues) : count_(queues.size()) {
    auto& running = ThisThread().running_queues;
    running.insert(running.end(), queues.begin(), queues.end());
  }
  ~BorrowedFrames() {
    auto& running = ThisThread().running_queues;
    running.resize(running.size() - count_);
  }
  BorrowedFrames(const BorrowedFrames&) = delete;
  BorrowedFrames& operator=(const BorrowedFrames&) = delete;

 private:
  const size_t count_;
};

}  // namespace

// A dispatch_sync() caller's turn on a queue. The thread whose work reaches the caller's item
// holds the queue (and its serial targets) at that point: it lends the caller the queues it holds
// and waits until the caller has run its block on its own thread and returned them. A caller that
// gives up its turn before it is lent (the process's end stopped the queue, or its wait ran out)
// abandons it: the item then does nothing when it is reached.
class SyncTurn {
 public:
  // The thread that reached the item.
  void Lend(const std::vector<dispatch_queue_s*>& held) {
    std::unique_lock<std::mutex> lock(mu_);
    if (abandoned_) return;
    held_ = held;
    lent_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return returned_; });
  }
  // The caller: waits for its turn until `deadline` and answers in `held` the queues it may now
  // act for. Now and then, once some queue has stopped for the process's end, it asks `give_up`.
  // False when it abandoned the turn: `give_up` answered true or the deadline passed first.
  bool Borrow(std::chrono::steady_clock::time_point deadline, const std::function<bool()>& give_up,
              std::vector<dispatch_queue_s*>* held) {
    constexpr auto kLookAgain = std::chrono::milliseconds(20);
    for (;;) {
      bool look = false;
      {
        std::unique_lock<std::mutex> lock(mu_);
        const auto now = std::chrono::steady_clock::now();
        const auto until = deadline - now > kLookAgain ? now + kLookAgain : deadline;
        if (changed_.wait_until(lock, until, [this] { return lent_; })) {
          *held = held_;
          return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
          abandoned_ = true;
          return false;
        }
        look = QueuesStoppedAtExit().load();
      }
      // Asked without the turn's lock: `give_up` takes queue locks.
      if (look && give_up()) {
        std::lock_guard<std::mutex> lock(mu_);
        if (lent_) {
          *held = held_;
          return true;
        }
        abandoned_ = true;
        return false;
      }
    }
  }
  void Return() {
    std::lock_guard<std::mutex> lock(mu_);
    returned_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<dispatch_queue_s*> held_;
  bool lent_ = false;
  bool abandoned_ = false;
  bool returned_ = false;
};

namespace {

void NameThreadAfter(const dispatch_queue_s& queue) {
  if (IsMainThread()) return;
  const std::string& name = queue.thread_name.empty() ? kUnlabelledThreadName : queue.thread_name;
  std::string& current = ThisThread().thread_name;
  if (name == current) return;
  current = name;
  pthread_setname_np(pthread_self(), name.c_str());
}

void RunItem(dispatch_queue_s* queue, const Item& item) {
  Frame frame(queue);
  if (item.turn != nullptr) {
    item.turn->Lend(ThisThread().running_queues);
    return;
  }
  if (item.queued_block) NameThreadAfter(*queue);
  item.block();
}

bool IsHeldByThisThread(const dispatch_queue_s* queue) {
  if (queue->kind == Kind::kMain && IsMainThread()) return true;
  const auto& running = ThisThread().running_queues;
  return std::find(running.begin(), running.end(), queue) != running.end();
}

dispatch_queue_t TargetOf(const dispatch_queue_t& queue) {
  std::lock_guard<std::mutex> lock(queue->mu);
  return queue->target;
}

// Counts the calls of dispatch_set_target_queue() that stored a target. A thread that reads the
// same count twice knows that no queue changed target in between.
std::atomic<uint64_t>& TargetChangeCount() {
  static auto* const count = new std::atomic<uint64_t>(0);
  return *count;
}

uint64_t TargetChanges() { return TargetChangeCount().load(); }

// Held by dispatch_set_target_queue() from its cycle check to the store, so that two calls never
// both pass the check and close a cycle between them. Taken before any queue's lock.
std::mutex& TargetChangeMutex() {
  static auto* const mu = new std::mutex;
  return *mu;
}

// True when a block of `queue` that starts now on this thread starts on its target's turn: the
// item this thread runs belongs to `queue`'s target, the item below it to that queue's target,
// and so on up to a global queue or the main queue.
bool OnTargetsTurn(dispatch_queue_s* queue) {
  const auto& running = ThisThread().running_queues;
  size_t below = running.size();
  for (dispatch_queue_s* q = queue;;) {
    dispatch_queue_s* target;
    {
      std::lock_guard<std::mutex> lock(q->mu);
      target = q->target.get();
    }
    if (target == nullptr) return true;
    if (below == 0 || running[--below] != target) return false;
    q = target;
  }
}

void Drain(const dispatch_queue_t& queue);

// An item a queue hands to its target, and that target as it stood when the item was recorded.
struct HandOver {
  dispatch_queue_t target;
  Item carrier;
};

void Deliver(HandOver hand_over) { Enqueue(hand_over.target, std::move(hand_over.carrier)); }

// The item that takes the serial `queue`'s drain with `ticket` to the target: it drains the queue
// unless the drain has been handed to a newer target since. It keeps the queue alive.
Item DrainCarrier(const dispatch_queue_t& queue, uint64_t ticket) {
  return Item{[queue, ticket] {
                {
                  std::lock_guard<std::mutex> lock(queue->mu);
                  if (queue->pending_drain != ticket) return;
                  queue->pending_drain = 0;
                  queue->running = true;
                }
                Drain(queue);
              },
              false, nullptr, queue->for_timer_source ? queue.get() : nullptr, ticket};
}

// The item that takes the concurrent `queue`'s `block` with `ticket` to the target: it runs the
// block unless the block has been handed to a newer target since. The block shared by both items
// lets go of what it holds once it has run.
Item BlockCarrier(const dispatch_queue_t& queue, uint64_t ticket, std::shared_ptr<Item> block) {
  return Item{[queue, ticket, block = std::move(block)] {
                {
                  std::lock_guard<std::mutex> lock(queue->mu);
                  if (queue->pending_blocks.erase(ticket) == 0) return;
                }
                RunItem(queue.get(), *block);
                *block = Item{};
              },
              false};
}

// Records a drain of the serial `queue`, whose lock the caller holds, as handed to its target.
// The caller delivers it once the lock is released.
HandOver HandOverDrainLocked(const dispatch_queue_t& queue) {
  queue->drain_handed_over = true;
  queue->pending_drain = ++queue->last_ticket;
  return {queue->target, DrainCarrier(queue, queue->pending_drain)};
}

// Records `item` of the concurrent `queue`, whose lock the caller holds, as handed to its target.
HandOver HandOverBlockLocked(const dispatch_queue_t& queue, Item item) {
  auto block = std::make_shared<Item>(std::move(item));
  const uint64_t ticket = ++queue->last_ticket;
  queue->pending_blocks.emplace(ticket, block);
  return {queue->target, BlockCarrier(queue, ticket, std::move(block))};
}

// Hands what `queue` (whose lock the caller holds) has handed over and that has not started to
// its target again, under new tickets: the items already on an earlier target do nothing when
// they are reached. Answers the items for the target, to queue once the lock is released.
std::vector<Item> HandOverAgainLocked(const dispatch_queue_t& queue) {
  std::vector<Item> carriers;
  if (queue->pending_drain != 0) {
    queue->pending_drain = ++queue->last_ticket;
    carriers.push_back(DrainCarrier(queue, queue->pending_drain));
  }
  std::map<uint64_t, std::weak_ptr<Item>> renewed;
  for (const auto& [ticket, weak] : queue->pending_blocks) {
    std::shared_ptr<Item> block = weak.lock();
    if (block == nullptr) continue;  // its items went with a target that was destroyed
    const uint64_t renewed_ticket = ++queue->last_ticket;
    renewed.emplace(renewed_ticket, block);
    carriers.push_back(BlockCarrier(queue, renewed_ticket, std::move(block)));
  }
  queue->pending_blocks.swap(renewed);
  return carriers;
}

// Takes back into the concurrent `queue` (whose lock the caller holds) the blocks it has handed to
// its target that have not started, ahead of any it holds: its suspension holds them too. The
// items left on the target do nothing when they are reached.
void TakeBackLocked(const dispatch_queue_t& queue) {
  std::deque<Item> taken;
  for (const auto& [ticket, weak] : queue->pending_blocks) {
    std::shared_ptr<Item> block = weak.lock();
    if (block != nullptr) taken.push_back(std::move(*block));
  }
  queue->pending_blocks.clear();
  queue->items.insert(queue->items.begin(), std::make_move_iterator(taken.begin()),
                      std::make_move_iterator(taken.end()));
}

// Runs the serial `queue`'s blocks in order, on the turn of the target whose item this is. Before
// each block it makes sure that neither the queue nor a queue above it has changed target since
// the item started; when one has, or after a full batch, it hands itself to the queue's target
// again. A thread looks along the chain only when some queue changed target since it last looked.
void Drain(const dispatch_queue_t& queue) {
  ThreadState& self = ThisThread();
  for (int run = 0;;) {
    const uint64_t changes = TargetChanges();
    const bool on_turn = changes == self.targets_checked || OnTargetsTurn(queue.get());
    if (on_turn) self.targets_checked = changes;
    Item item;
    std::optional<HandOver> again;
    {
      std::lock_guard<std::mutex> lock(queue->mu);
      if (queue->suspend_count > 0 || queue->items.empty()) {
        queue->drain_handed_over = false;
        queue->running = false;
        return;
      }
      if (run == kDrainBatch || !on_turn) {
        again = HandOverDrainLocked(queue);
        queue->running = false;
      } else if (TargetChanges() != changes) {
        continue;  // a queue changed target while this one looked: look again
      } else {
        item = std::move(queue->items.front());
        queue->items.pop_front();
      }
    }
    if (again) {
      Deliver(std::move(*again));
      return;
    }
    RunItem(queue.get(), item);
    ++run;
  }
}

// A serial queue with no work and no drain is taken over by a dispatch_sync() caller, which then
// acts as its drain: blocks queued meanwhile wait for ReleaseClaim(). Refused when a queue has
// changed target since the caller read `changes` (TargetChanges()) and looked at the targets.
bool TryClaimIdle(const dispatch_queue_t& queue, uint64_t changes) {
  std::lock_guard<std::mutex> lock(queue->mu);
  if (queue->suspend_count > 0 || queue->drain_handed_over || !queue->items.empty()) return false;
  if (TargetChanges() != changes) return false;
  queue->drain_handed_over = true;
  queue->running = true;
  return true;
}

void ReleaseClaim(const dispatch_queue_t& queue) {
  std::optional<HandOver> drain;
  {
    std::lock_guard<std::mutex> lock(queue->mu);
    queue->running = false;
    if (queue->suspend_count > 0 || queue->items.empty()) {
      queue->drain_handed_over = false;
      return;
    }
    drain = HandOverDrainLocked(queue);
  }
  Deliver(std::move(*drain));
}

std::string CutToThreadName(const std::string& label) { return label.substr(0, 15); }

// The index in `chain` (a queue, then its targets) of the topmost queue that the process's exit
// has stopped; none when it has stopped none of them.
std::optional<size_t> TopmostStoppedAtExit(const std::vector<dispatch_queue_t>& chain) {
  if (!QueuesStoppedAtExit().load()) return std::nullopt;
  std::optional<size_t> top;
  for (size_t i = 0; i < chain.size(); ++i) {
    std::lock_guard<std::mutex> lock(chain[i]->mu);
    if (chain[i]->stopped_at_exit) top = i;
  }
  return top;
}

// Takes the serial `queue` over for a dispatch_sync() caller once no thread runs its work; false
// when its work still runs at `deadline`.
bool TakeOverOnceIdle(dispatch_queue_s& queue, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(queue.mu);
      if (!queue.running) {
        queue.running = true;
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Takes the serial `queue` over for a dispatch_sync() caller, as its drain, when none of its work
// is waiting for a thread or running: no drain of it is handed over (so it holds no block, or is
// suspended). Blocks queued meanwhile wait for ReleaseClaim().
bool TryTakeOverUnlessWaiting(const dispatch_queue_t& queue) {
  std::lock_guard<std::mutex> lock(queue->mu);
  if (queue->drain_handed_over) return false;
  queue->drain_handed_over = true;
  queue->running = true;
  return true;
}

enum class StoppedSync { kRan, kGaveUp, kLookAgain };

// One try of SyncOnStoppedChain() with chain[top] the topmost stopped queue.
StoppedSync TrySyncOnStoppedChain(const std::vector<dispatch_queue_t>& chain, size_t top,
                                  const dispatch_block_t& block) {
  using Clock = std::chrono::steady_clock;
  std::vector<dispatch_queue_s*> held;         // what the block runs as, outermost first
  std::vector<dispatch_queue_t> taken_above;   // queues above chain[top] taken over
  std::vector<dispatch_queue_s*> taken_below;  // chain[top] and the serial queues below it
  std::shared_ptr<SyncTurn> turn;
  const auto give_back = [&] {
    for (dispatch_queue_s* queue : taken_below) {
      std::lock_guard<std::mutex> lock(queue->mu);
      queue->running = false;
    }
    if (turn != nullptr) turn->Return();
    for (auto it = taken_above.rbegin(); it != taken_above.rend(); ++it) ReleaseClaim(*it);
  };

  // Above the stopped queue the queues still run: from the bottom up, take over each serial queue
  // whose work waits for no thread, up to the first one that still has work to run: wait for
  // the turn there, which also holds the queues above it.
  size_t lent_from = chain.size();
  for (size_t i = top + 1; i < chain.size(); ++i) {
    const dispatch_queue_t& queue = chain[i];
    if (queue->kind != Kind::kSerial) continue;
    if (TryTakeOverUnlessWaiting(queue)) {
      taken_above.push_back(queue);
      continue;
    }
    turn = std::make_shared<SyncTurn>();
    Enqueue(queue, {nullptr, false, turn});
    const Clock::time_point deadline =
        std::max(ExitStopDeadline(), Clock::now() + platform::dispatch::kExitStopLimit);
    // A queue above that the exit stops meanwhile never lends the turn: look again from the top.
    const auto stopped_above = [&] { return TopmostStoppedAtExit(chain) != top; };
    if (!turn->Borrow(deadline, stopped_above, &held)) {
      turn = nullptr;
      give_back();
      return Clock::now() < deadline ? StoppedSync::kLookAgain : StoppedSync::kGaveUp;
    }
    lent_from = i;
    break;
  }
  for (size_t i = lent_from - 1; i > top; --i) held.push_back(chain[i].get());

  // Nothing runs the work of the stopped queue, nor of the queues below it, any longer once what
  // ran as the stop began has ended: take them over from the top down, so that no drain of the
  // queue above starts one of them meanwhile.
  const Clock::time_point stop_deadline = ExitStopDeadline();
  for (size_t i = top + 1; i-- > 0;) {
    dispatch_queue_s* queue = chain[i].get();
    held.push_back(queue);
    if (queue->kind != Kind::kSerial) continue;
    if (!TakeOverOnceIdle(*queue, stop_deadline)) {
      give_back();
      return StoppedSync::kGaveUp;
    }
    taken_below.push_back(queue);
  }
  {
    BorrowedFrames frames(held);
    block();
  }
  give_back();
  return StoppedSync::kRan;
}

// dispatch_sync() of `block` onto chain.front() when the process's exit has stopped a queue of
// `chain` (the queue, then its targets; stop_at_exit.h). Runs `block` on the calling thread as the
// queue's work, or gives up without running it: when work of the stopped queue, or of a queue
// below it, still runs as the exit's stop gives up, or when a serial queue above, which still
// runs, has not given the caller its turn within kExitStopLimit. False when no queue of `chain`
// has been stopped.
bool SyncOnStoppedChain(const std::vector<dispatch_queue_t>& chain, const dispatch_block_t& block) {
  for (;;) {
    const std::optional<size_t> top = TopmostStoppedAtExit(chain);
    if (!top) return false;
    if (TrySyncOnStoppedChain(chain, *top, block) != StoppedSync::kLookAgain) return true;
  }
}

}  // namespace

void Enqueue(const dispatch_queue_t& queue, Item item) {
  CHECK(queue != nullptr) << "dispatch: null queue";
  switch (queue->kind) {
    case Kind::kGlobal: {
      WorkerPool::Get().Submit([queue, item = std::move(item)] { RunItem(queue.get(), item); });
      return;
    }
    case Kind::kMain: {
      {
        std::lock_guard<std::mutex> lock(queue->mu);
        queue->items.push_back(std::move(item));
      }
      MainQueueWork().notify_all();
      return;
    }
    case Kind::kSerial: {
      std::optional<HandOver> drain;
      {
        std::lock_guard<std::mutex> lock(queue->mu);
        queue->items.push_back(std::move(item));
        if (queue->drain_handed_over || queue->suspend_count > 0) return;
        drain = HandOverDrainLocked(queue);
      }
      Deliver(std::move(*drain));
      return;
    }
    case Kind::kConcurrent: {
      std::optional<HandOver> block;
      {
        std::lock_guard<std::mutex> lock(queue->mu);
        if (queue->suspend_count > 0) {
          queue->items.push_back(std::move(item));
          return;
        }
        block = HandOverBlockLocked(queue, std::move(item));
      }
      Deliver(std::move(*block));
      return;
    }
  }
}

dispatch_queue_t NewSourceQueue(const dispatch_queue_t& target) {
  auto queue = std::make_shared<dispatch_queue_s>(target->label, Kind::kSerial, target->qos,
                                                  target->relative_priority, target,
                                                  /*for_timer_source=*/true);
  queue->suspend_count = 1;
  return queue;
}

bool IsRunByThisThread(const dispatch_queue_s* queue) { return IsHeldByThisThread(queue); }

void MarkStoppedAtExit(const dispatch_queue_t& queue) {
  {
    std::lock_guard<std::mutex> lock(queue->mu);
    queue->stopped_at_exit = true;
  }
  QueuesStoppedAtExit().store(true);
}

bool IsSuspendedAlongChain(const dispatch_queue_t& queue) {
  for (dispatch_queue_t q = queue; q != nullptr; q = TargetOf(q)) {
    std::lock_guard<std::mutex> lock(q->mu);
    if (q->suspend_count > 0) return true;
  }
  return false;
}

void Completion::Set() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_.store(true, std::memory_order_release);
  }
  cv_.notify_all();
  WakeMainQueueWaiters();
}

void Completion::Wait(bool run_main_queue) {
  if (run_main_queue && IsMainThread()) {
    while (!IsSet()) {
      if (!RunOneMainQueueBlock()) {
        WaitForMainQueueWork([this] { return IsSet(); },
                             std::chrono::steady_clock::time_point::max());
      }
    }
    return;
  }
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return IsSet(); });
}

bool RunOneMainQueueBlock() {
  CHECK(IsMainThread()) << "dispatch: the main queue runs only on the main thread";
  const dispatch_queue_t& main = MainQueue();
  Item item;
  {
    std::lock_guard<std::mutex> lock(main->mu);
    if (main->items.empty() || main->suspend_count > 0) return false;
    item = std::move(main->items.front());
    main->items.pop_front();
  }
  RunItem(main.get(), item);
  return true;
}

void WaitForMainQueueWork(const std::function<bool()>& ready,
                          std::chrono::steady_clock::time_point deadline) {
  const dispatch_queue_t& main = MainQueue();
  std::unique_lock<std::mutex> lock(main->mu);
  WaitUntil(MainQueueWork(), lock, deadline,
            [&] { return (!main->items.empty() && main->suspend_count == 0) || ready(); });
}

void WakeMainQueueWaiters() {
  // Taking the lock orders this wake-up after a waiter's look at `ready`.
  { std::lock_guard<std::mutex> lock(MainQueue()->mu); }
  MainQueueWork().notify_all();
}

}  // namespace platform::dispatch::internal

using platform::dispatch::internal::Completion;
using platform::dispatch::internal::Enqueue;
using platform::dispatch::internal::GlobalQueue;
using platform::dispatch::internal::IsHeldByThisThread;
using platform::dispatch::internal::IsQosClass;
using platform::dispatch::internal::MainQueue;
using platform::dispatch::internal::ThisThread;
using platform::dispatch::internal::TargetOf;

dispatch_queue_s::dispatch_queue_s(std::string label, Kind kind, dispatch_qos_class_t qos,
                                   int relative_priority, dispatch_queue_t target,
                                   bool for_timer_source)
    : label(std::move(label)),
      thread_name(platform::dispatch::internal::CutToThreadName(this->label)),
      kind(kind),
      qos(qos),
      relative_priority(relative_priority),
      for_timer_source(for_timer_source),
      target(std::move(target)) {}

dispatch_queue_attr_t dispatch_queue_attr_make_with_qos_class(dispatch_queue_attr_t attr,
                                                              dispatch_qos_class_t qos_class,
                                                              int relative_priority) {
  if (!IsQosClass(qos_class)) return nullptr;
  // Every combination exists once, so an attribute is a plain pointer that needs no owner.
  constexpr int kPriorities = 16;  // -15 .. 0
  static const auto* const table = [] {
    auto* made = new std::vector<dispatch_queue_attr_s>;
    for (int concurrent = 0; concurrent < 2; ++concurrent) {
      for (dispatch_qos_class_t qos :
           {QOS_CLASS_UNSPECIFIED, QOS_CLASS_USER_INTERACTIVE, QOS_CLASS_USER_INITIATED,
            QOS_CLASS_DEFAULT, QOS_CLASS_UTILITY, QOS_CLASS_BACKGROUND}) {
        for (int p = 0; p < kPriorities; ++p) made->push_back({concurrent == 1, qos, -p});
      }
    }
    return made;
  }();
  const bool concurrent = attr != nullptr && attr->concurrent;
  const int priority = std::clamp(relative_priority, 1 - kPriorities, 0);
  for (const dispatch_queue_attr_s& entry : *table) {
    if (entry.concurrent == concurrent && entry.qos == qos_class &&
        entry.relative_priority == priority) {
      return &entry;
    }
  }
  return nullptr;
}

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr) {
  const bool concurrent = attr != nullptr && attr->concurrent;
  const dispatch_qos_class_t qos = attr != nullptr ? attr->qos : QOS_CLASS_UNSPECIFIED;
  const int priority = attr != nullptr ? attr->relative_priority : 0;
  return std::make_shared<dispatch_queue_s>(
      label != nullptr ? label : "",
      concurrent ? dispatch_queue_s::Kind::kConcurrent : dispatch_queue_s::Kind::kSerial, qos,
      priority, GlobalQueue(qos));
}

dispatch_queue_t dispatch_get_main_queue() { return MainQueue(); }

dispatch_queue_t dispatch_get_global_queue(long identifier, unsigned long flags) {
  if (flags != 0) return nullptr;
  switch (identifier) {
    case DISPATCH_QUEUE_PRIORITY_HIGH: return GlobalQueue(QOS_CLASS_USER_INITIATED);
    case DISPATCH_QUEUE_PRIORITY_DEFAULT: return GlobalQueue(QOS_CLASS_DEFAULT);
    case DISPATCH_QUEUE_PRIORITY_LOW: return GlobalQueue(QOS_CLASS_UTILITY);
    case DISPATCH_QUEUE_PRIORITY_BACKGROUND: return GlobalQueue(QOS_CLASS_BACKGROUND);
    default: break;
  }
  const auto qos = static_cast<dispatch_qos_class_t>(identifier);
  if (identifier < 0 || qos == QOS_CLASS_UNSPECIFIED || !IsQosClass(qos)) return nullptr;
  return GlobalQueue(qos);
}

const char* dispatch_queue_get_label(const dispatch_queue_t& queue) {
  if (queue != nullptr) return queue->label.c_str();
  const auto& running = ThisThread().running_queues;
  if (!running.empty()) return running.back()->label.c_str();
  if (IsMainThread()) return MainQueue()->label.c_str();
  return nullptr;
}

namespace platform::dispatch {

dispatch_queue_t CurrentQueue() {
  const auto& running = ThisThread().running_queues;
  if (!running.empty()) return running.back()->shared_from_this();
  if (IsMainThread()) return MainQueue();
  return nullptr;
}

}  // namespace platform::dispatch

dispatch_qos_class_t dispatch_queue_get_qos_class(const dispatch_queue_t& queue,
                                                  int* relative_priority) {
  platform::objc::RequireArgument(queue, "dispatch_queue_get_qos_class", "queue");
  if (relative_priority != nullptr) *relative_priority = queue->relative_priority;
  return queue->qos;
}

void dispatch_set_target_queue(const dispatch_queue_t& object, dispatch_queue_t target) {
  using Kind = dispatch_queue_s::Kind;
  platform::objc::RequireArgument(object, "dispatch_set_target_queue", "object");
  if (object->kind == Kind::kGlobal || object->kind == Kind::kMain) return;
  if (target == nullptr) target = GlobalQueue(object->qos);
  std::vector<dispatch_queue_s::Item> carriers;
  {
    std::lock_guard<std::mutex> changing(platform::dispatch::internal::TargetChangeMutex());
    for (dispatch_queue_t q = target; q != nullptr; q = TargetOf(q)) {
      CHECK(q != object) << "dispatch_set_target_queue: queue \"" << object->label
                         << "\" would target itself through \"" << target->label << "\"";
    }
    std::lock_guard<std::mutex> lock(object->mu);
    object->target = target;
    carriers = platform::dispatch::internal::HandOverAgainLocked(object);
    platform::dispatch::internal::TargetChangeCount().fetch_add(1);
  }
  for (dispatch_queue_s::Item& carrier : carriers) Enqueue(target, std::move(carrier));
}

void dispatch_async(const dispatch_queue_t& queue, dispatch_block_t block) {
  platform::objc::RequireArgument(queue, "dispatch_async", "queue");
  platform::objc::RequireArgument(block, "dispatch_async", "block");
  Enqueue(queue, {std::move(block), true});
}

void dispatch_sync(const dispatch_queue_t& queue, const dispatch_block_t& block) {
  using Kind = dispatch_queue_s::Kind;
  using platform::dispatch::internal::BorrowedFrames;
  using platform::dispatch::internal::SyncTurn;
  platform::objc::RequireArgument(queue, "dispatch_sync", "queue");
  platform::objc::RequireArgument(block, "dispatch_sync", "block");
  const uint64_t target_changes = platform::dispatch::internal::TargetChanges();
  std::vector<dispatch_queue_t> chain;  // the queue, then its targets
  for (dispatch_queue_t q = queue; q != nullptr; q = TargetOf(q)) chain.push_back(q);
  bool through_main = false;
  bool concurrent_above = true;  // every target of the queue is concurrent
  for (const dispatch_queue_t& q : chain) {
    CHECK(!(q->IsSerial() && IsHeldByThisThread(q.get())))
        << "dispatch_sync on queue \"" << queue->label << "\" from a block running on "
        << (q == queue ? std::string("that queue") : "its target queue \"" + q->label + "\"")
        << " would deadlock";
    through_main |= q->kind == Kind::kMain;
    if (q != queue) concurrent_above &= q->kind == Kind::kConcurrent || q->kind == Kind::kGlobal;
  }

  if (platform::dispatch::internal::SyncOnStoppedChain(chain, block)) return;

  if (through_main) {
    // Main-queue work runs on the main thread only. The block stays the caller's, not one handed
    // to the queue: it is not counted, and the main thread is never renamed anyway.
    auto done = std::make_shared<Completion>();
    Enqueue(queue, {[&block, done] {
                      block();
                      done->Set();
                    },
                    false});
    done->Wait(/*run_main_queue=*/false);
    return;
  }

  // Everywhere else the block runs on the calling thread, as the queue's work. With only
  // concurrent queues above it, a concurrent queue is free at once and an idle serial queue can be
  // taken over directly; otherwise the caller waits for its turn.
  const bool free_above =
      concurrent_above &&
      (chain.size() == 1 || !platform::dispatch::internal::IsSuspendedAlongChain(chain[1]));
  bool claimed_serial = false;
  bool inline_now = false;
  if (free_above) {
    if (queue->IsSerial()) {
      claimed_serial = platform::dispatch::internal::TryClaimIdle(queue, target_changes);
      inline_now = claimed_serial;
    } else {
      inline_now = !platform::dispatch::internal::IsSuspendedAlongChain(queue) &&
                   platform::dispatch::internal::TargetChanges() == target_changes;
    }
  }
  std::vector<dispatch_queue_s*> held;
  std::shared_ptr<SyncTurn> turn;
  if (inline_now) {
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) held.push_back(it->get());
  } else {
    turn = std::make_shared<SyncTurn>();
    Enqueue(queue, {nullptr, false, turn});
    // A turn that the process's end stopped along the way never comes: the caller then acts
    // as it would had the queue been stopped when it called.
    const auto stopped = [&] {
      return platform::dispatch::internal::TopmostStoppedAtExit(chain).has_value();
    };
    if (!turn->Borrow(std::chrono::steady_clock::time_point::max(), stopped, &held)) {
      platform::dispatch::internal::SyncOnStoppedChain(chain, block);
      return;
    }
  }
  {
    BorrowedFrames frames(held);
    block();
  }
  if (turn != nullptr) turn->Return();
  if (claimed_serial) platform::dispatch::internal::ReleaseClaim(queue);
}

void dispatch_once(dispatch_once_t* predicate, const dispatch_block_t& block) {
  platform::objc::RequireArgument(predicate, "dispatch_once", "predicate");
  platform::objc::RequireArgument(block, "dispatch_once", "block");
  std::call_once(*predicate, block);
}

void dispatch_suspend(const dispatch_queue_t& object) {
  platform::objc::RequireArgument(object, "dispatch_suspend", "object");
  if (object->kind == dispatch_queue_s::Kind::kGlobal) return;
  std::lock_guard<std::mutex> lock(object->mu);
  if (++object->suspend_count == 1 && object->kind == dispatch_queue_s::Kind::kConcurrent) {
    platform::dispatch::internal::TakeBackLocked(object);
  }
}

void dispatch_resume(const dispatch_queue_t& object) {
  using Kind = dispatch_queue_s::Kind;
  using Item = dispatch_queue_s::Item;
  platform::objc::RequireArgument(object, "dispatch_resume", "object");
  if (object->kind == Kind::kGlobal) return;
  std::deque<Item> held;  // concurrent queues: blocks held while suspended
  std::optional<platform::dispatch::internal::HandOver> drain;
  {
    std::lock_guard<std::mutex> lock(object->mu);
    CHECK(object->suspend_count > 0)
        << "dispatch_resume: queue \"" << object->label << "\" resumed more often than suspended";
    if (--object->suspend_count > 0 || object->items.empty()) return;
    switch (object->kind) {
      case Kind::kConcurrent: held.swap(object->items); break;
      case Kind::kSerial:
        if (object->drain_handed_over) return;
        drain = platform::dispatch::internal::HandOverDrainLocked(object);
        break;
      default: break;
    }
  }
  if (object->kind == Kind::kMain) {
    platform::dispatch::internal::WakeMainQueueWaiters();
  } else if (drain) {
    platform::dispatch::internal::Deliver(std::move(*drain));
  } else {
    for (Item& item : held) {
      Enqueue(object, std::move(item));
    }
  }
}

namespace platform::dispatch {

namespace {

size_t CountQueuedBlocksLocked(const dispatch_queue_s& queue) {
  return static_cast<size_t>(
      std::count_if(queue.items.begin(), queue.items.end(),
                    [](const dispatch_queue_s::Item& item) { return item.queued_block; }));
}

}  // namespace

size_t QueuedBlockCount(const dispatch_queue_t& queue) {
  platform::objc::RequireArgument(queue, "QueuedBlockCount", "queue");
  std::lock_guard<std::mutex> lock(queue->mu);
  size_t count = CountQueuedBlocksLocked(*queue);
  // A timer's handler runs wait on the timer's own queue, whose drain waits here for them.
  for (const dispatch_queue_s::Item& item : queue->items) {
    if (item.timer_queue == nullptr) continue;
    dispatch_queue_s& timer_queue = *item.timer_queue;
    std::lock_guard<std::mutex> timer_lock(timer_queue.mu);
    // A drain since handed to a newer target counts there.
    if (timer_queue.pending_drain != item.drain_ticket) continue;
    if (timer_queue.suspend_count == 0) count += CountQueuedBlocksLocked(timer_queue);
  }
  return count;
}

void RunUntilIdle() {
  while (internal::RunOneMainQueueBlock()) {
  }
}

bool RunMainLoopUntil(const std::function<bool()>& done, std::chrono::nanoseconds timeout) {
  objc::RequireArgument(done, "RunMainLoopUntil", "done");
  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      timeout >= Clock::time_point::max() - start ? Clock::time_point::max() : start + timeout;
  constexpr auto kPollInterval = std::chrono::milliseconds(10);
  for (;;) {
    if (done()) return true;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return false;
    if (!internal::RunOneMainQueueBlock()) {
      internal::WaitForMainQueueWork([] { return false; }, std::min(deadline, now + kPollInterval));
    }
  }
}

}  // namespace platform::dispatch
