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
using HolderBlock = dispatch_queue_s::HolderBlock;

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

// Set once the process's end has stopped some queue (MarkStoppedAtExit).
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
  // ChainChanges() when the thread last found the queues it runs standing on each other's turn,
  // none of them suspended.
  uint64_t chains_checked = 0;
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

// Counts the calls of dispatch_set_target_queue() that stored a target and of dispatch_suspend()
// on a queue. A thread that reads the same count twice knows that no queue changed target and none
// was suspended in between.
std::atomic<uint64_t>& ChainChangeCount() {
  static auto* const count = new std::atomic<uint64_t>(0);
  return *count;
}

uint64_t ChainChanges() { return ChainChangeCount().load(); }

// Held by dispatch_set_target_queue() from its cycle check to the store, so that two calls never
// both pass the check and close a cycle between them. Taken before any queue's lock.
std::mutex& TargetChangeMutex() {
  static auto* const mu = new std::mutex;
  return *mu;
}

// True when a block of `queue` that starts now on this thread starts on its target's turn and no
// queue above it holds its work back: the item this thread runs belongs to `queue`'s target, the
// item below it to that queue's target, and so on up to a global queue or the main queue, and none
// of those targets is suspended.
bool ChainStands(dispatch_queue_s* queue) {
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
    if (target->kind != Kind::kGlobal) {
      std::lock_guard<std::mutex> lock(target->mu);
      if (target->suspend_count > 0) return false;
    }
    q = target;
  }
}

void Drain(const dispatch_queue_t& queue);

// What a block that a holder begins now counts as for the exit's stop.
HolderBlock BlockBeginningNow() {
  return ExitStopHasBegun() ? HolderBlock::kBeganSinceTheEnd : HolderBlock::kBeganBeforeTheEnd;
}

// A block begun since the process's end began, which a drain runs inside the items of the serial
// queues it stands on (a drain of a queue on a registered one, say), counts as such for them too:
// the block each of them runs now is the innermost one that began.
void StampEnclosingQueues(const ThreadState& self) {
  for (dispatch_queue_s* enclosing : self.running_queues) {
    if (enclosing->kind == Kind::kSerial) {
      enclosing->holder_block.store(HolderBlock::kBeganSinceTheEnd, std::memory_order_relaxed);
    }
  }
}

// Makes `thread` the holder of the serial `queue` (whose lock the caller holds, and which has no
// holder), taking back a drain handed to its target (see TakeLocked).
void HoldLocked(dispatch_queue_s& queue, Holder as, pthread_t thread, bool for_stopped_chain) {
  CHECK(queue.holder == Holder::kNone)
      << "dispatch: queue \"" << queue.label << "\" taken while it is held";
  queue.holder = as;
  queue.holder_thread = thread;
  queue.taken_after_stop = for_stopped_chain;
  queue.pending_drain = 0;
  // A drain stamps each block as it takes it; a sync's block begins now.
  queue.holder_block.store(as == Holder::kDrain ? HolderBlock::kNone : BlockBeginningNow(),
                           std::memory_order_relaxed);
}

// The item that takes the serial `queue`'s drain with `ticket` to the target: it takes the queue
// and drains it unless the drain has been taken back or handed to a newer target since. It keeps
// the queue alive.
Item DrainCarrier(const dispatch_queue_t& queue, uint64_t ticket) {
  return Item{[queue, ticket] {
                {
                  std::lock_guard<std::mutex> lock(queue->mu);
                  if (queue->pending_drain != ticket) return;
                  TakeLocked(*queue, Holder::kDrain);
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

// Records a drain of the serial `queue`, whose lock the caller holds and which nothing holds, as
// handed to its target. The caller delivers it once the lock is released.
HandOver HandOverDrainLocked(const dispatch_queue_t& queue) {
  queue->pending_drain = ++queue->last_ticket;
  return {queue->target, DrainCarrier(queue, queue->pending_drain)};
}

// A drain of the serial `queue` (whose lock the caller holds) for its target when blocks wait and
// nothing holds the queue, runs it or waits to run it.
std::optional<HandOver> DrainIfNeededLocked(const dispatch_queue_t& queue) {
  if (queue->holder != Holder::kNone || queue->pending_drain != 0 || queue->suspend_count > 0 ||
      queue->items.empty()) {
    return std::nullopt;
  }
  return HandOverDrainLocked(queue);
}

// Gives back the serial `queue`, whose lock the caller holds and which the calling thread holds;
// answers the drain to hand to its target once the lock is released, if one is needed.
std::optional<HandOver> GiveBackLocked(const dispatch_queue_t& queue) {
  CHECK(queue->holder != Holder::kNone && pthread_equal(queue->holder_thread, pthread_self()))
      << "dispatch: queue \"" << queue->label << "\" given back by a thread that does not hold it";
  queue->holder = Holder::kNone;
  queue->taken_after_stop = false;
  queue->holder_block.store(HolderBlock::kNone, std::memory_order_relaxed);
  if (!queue->takers.empty()) {
    // The caller that has waited longest gets the queue before any drain: it runs as the queue's
    // work on its own thread and gives the queue back in turn.
    Taker* const next = queue->takers.PopFront();
    next->handed = true;
    HoldLocked(*queue, Holder::kSync, next->thread, /*for_stopped_chain=*/true);
    queue->given_back.notify_all();
    return std::nullopt;
  }
  return DrainIfNeededLocked(queue);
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

// Runs the serial `queue`'s blocks in order, on the turn of the target whose item this is, while
// the calling thread holds the queue. Before each block it makes sure that neither the queue nor a
// queue above it has changed target since the item started and that none of its targets has been
// suspended; when one has, or after a full batch, it gives the queue back, which hands a drain to
// the queue's target again: a retarget holds from the next block on, and a suspended target starts
// no further block of the queues on it. A thread looks along the chain only when some queue
// changed target or was suspended since it last looked.
void Drain(const dispatch_queue_t& queue) {
  ThreadState& self = ThisThread();
  for (int run = 0;;) {
    const uint64_t changes = ChainChanges();
    const bool stands = changes == self.chains_checked || ChainStands(queue.get());
    if (stands) self.chains_checked = changes;
    Item item;
    std::optional<HandOver> again;
    HolderBlock stamp = HolderBlock::kNone;
    {
      std::lock_guard<std::mutex> lock(queue->mu);
      const bool go_on = queue->suspend_count == 0 && !queue->items.empty();
      if (go_on && stands && run < kDrainBatch) {
        if (ChainChanges() != changes) continue;  // a chain changed while this one looked
        item = std::move(queue->items.front());
        queue->items.pop_front();
        stamp = BlockBeginningNow();
        queue->holder_block.store(stamp, std::memory_order_relaxed);
      } else {
        again = GiveBackLocked(queue);
        if (!again) return;
      }
    }
    if (again) {
      Deliver(std::move(*again));
      return;
    }
    if (stamp == HolderBlock::kBeganSinceTheEnd) StampEnclosingQueues(self);
    RunItem(queue.get(), item);
    queue->holder_block.store(HolderBlock::kNone, std::memory_order_relaxed);
    ++run;
  }
}

// A serial queue with no work and no drain is taken by a dispatch_sync() caller, which then holds
// it as its drain would: blocks queued meanwhile wait for GiveBack(). Refused when a queue has
// changed target or been suspended since the caller read `changes` (ChainChanges()) and looked at
// the targets.
bool TryClaimIdle(const dispatch_queue_t& queue, uint64_t changes) {
  std::lock_guard<std::mutex> lock(queue->mu);
  if (queue->suspend_count > 0 || queue->holder != Holder::kNone || queue->pending_drain != 0 ||
      !queue->items.empty()) {
    return false;
  }
  if (ChainChanges() != changes) return false;
  TakeLocked(*queue, Holder::kSync);
  return true;
}

std::string CutToThreadName(const std::string& label) { return label.substr(0, 15); }

}  // namespace

void Deliver(HandOver hand_over) { Enqueue(hand_over.target, std::move(hand_over.carrier)); }

BorrowedFrames::BorrowedFrames(const std::vector<dispatch_queue_s*>& queues)
    : count_(queues.size()) {
  auto& running = ThisThread().running_queues;
  running.insert(running.end(), queues.begin(), queues.end());
}

BorrowedFrames::~BorrowedFrames() {
  auto& running = ThisThread().running_queues;
  running.resize(running.size() - count_);
}

void TakeLocked(dispatch_queue_s& queue, Holder as, bool for_stopped_chain) {
  HoldLocked(queue, as, pthread_self(), for_stopped_chain);
}

void GiveBack(const dispatch_queue_t& queue) {
  std::optional<HandOver> drain;
  {
    std::lock_guard<std::mutex> lock(queue->mu);
    drain = GiveBackLocked(queue);
  }
  if (drain) Deliver(std::move(*drain));
}

bool HeldForTheStopLocked(const dispatch_queue_s& queue) {
  return queue.holder == Holder::kDrain ||
         (queue.holder == Holder::kSync && !queue.taken_after_stop);
}

bool SyncTurn::Start(const std::vector<dispatch_queue_s*>& held) {
  std::lock_guard<std::mutex> lock(mu_);
  if (abandoned_) return false;
  held_ = held;
  started_ = true;
  changed_.notify_all();
  return true;
}

void SyncTurn::Lend(const std::vector<dispatch_queue_s*>& held) {
  if (Start(held)) WaitFinished();
}

void SyncTurn::Finish() {
  std::lock_guard<std::mutex> lock(mu_);
  finished_ = true;
  changed_.notify_all();
}

void SyncTurn::WaitFinished() {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [this] { return finished_; });
}

bool SyncTurn::Await(std::chrono::steady_clock::time_point deadline,
                     const std::function<bool()>& give_up, std::vector<dispatch_queue_s*>* held) {
  constexpr auto kLookAgain = std::chrono::milliseconds(20);
  for (;;) {
    bool look = false;
    {
      std::unique_lock<std::mutex> lock(mu_);
      const auto now = std::chrono::steady_clock::now();
      const auto until = deadline - now > kLookAgain ? now + kLookAgain : deadline;
      if (changed_.wait_until(lock, until, [this] { return started_; })) {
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
      if (started_) {
        *held = held_;
        return true;
      }
      abandoned_ = true;
      return false;
    }
  }
}

bool AnyQueueStoppedAtExit() { return QueuesStoppedAtExit().load(); }

std::vector<dispatch_queue_t> ChainOf(const dispatch_queue_t& queue) {
  std::vector<dispatch_queue_t> chain;
  for (dispatch_queue_t q = queue; q != nullptr; q = TargetOf(q)) chain.push_back(q);
  return chain;
}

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
        drain = DrainIfNeededLocked(queue);
      }
      if (drain) Deliver(std::move(*drain));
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
    queue->pending_drain = 0;  // its item on the target does nothing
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
    platform::dispatch::internal::ChainChangeCount().fetch_add(1);
  }
  for (dispatch_queue_s::Item& carrier : carriers) Enqueue(target, std::move(carrier));
}

void dispatch_async(const dispatch_queue_t& queue, dispatch_block_t block) {
  platform::objc::RequireArgument(queue, "dispatch_async", "queue");
  platform::objc::RequireArgument(block, "dispatch_async", "block");
  Enqueue(queue, {std::move(block), true});
}

namespace platform::dispatch::internal {
namespace {

enum class SyncResult { kDone, kStopped };

// True when a queue of `queue`'s chain, as it stands now, has been stopped for the process's end.
bool ChainStoppedAtExit(const dispatch_queue_t& queue) {
  return TopmostStoppedAtExit(ChainOf(queue)).has_value();
}

// Waits until `turn` on `queue` starts. A turn that the process's end stopped along the way never
// comes: false once a queue of `queue`'s chain has been stopped, and the caller then acts as it
// would had the queue been stopped when it called.
bool AwaitTurnUnlessStopped(SyncTurn& turn, const dispatch_queue_t& queue,
                            std::vector<dispatch_queue_s*>* held) {
  const auto stopped = [&] { return ChainStoppedAtExit(queue); };
  return turn.Await(std::chrono::steady_clock::time_point::max(), stopped, held);
}

// dispatch_sync() through the main queue: the main thread runs the block. kStopped when the
// process's end stopped a queue of the chain before the main thread began to run it.
SyncResult SyncThroughMain(const dispatch_queue_t& queue, const dispatch_block_t& block) {
  // The block stays the caller's, not one handed to the queue: it is not counted, and the main
  // thread is never renamed anyway.
  auto turn = std::make_shared<SyncTurn>();
  Enqueue(queue, {[turn, &block] {
                    // `block` is only touched once the caller is known to wait for it.
                    if (!turn->Start({})) return;
                    block();
                    turn->Finish();
                  },
                  false});
  std::vector<dispatch_queue_s*> unused;
  if (!AwaitTurnUnlessStopped(*turn, queue, &unused)) return SyncResult::kStopped;
  turn->WaitFinished();
  return SyncResult::kDone;
}

// dispatch_sync() of `block` onto `queue`, whose chain is `chain`, on the calling thread.
SyncResult SyncOnCaller(const dispatch_queue_t& queue, const std::vector<dispatch_queue_t>& chain,
                        uint64_t chain_changes, const dispatch_block_t& block) {
  // With only concurrent queues above it, a concurrent queue is free at once and an idle serial
  // queue can be taken directly; otherwise the caller waits for its turn.
  bool concurrent_above = true;
  for (size_t i = 1; i < chain.size(); ++i) {
    concurrent_above &= chain[i]->kind == Kind::kConcurrent || chain[i]->kind == Kind::kGlobal;
  }
  const bool free_above =
      concurrent_above && (chain.size() == 1 || !IsSuspendedAlongChain(chain[1]));
  bool claimed_serial = false;
  bool inline_now = false;
  if (free_above) {
    if (queue->IsSerial()) {
      claimed_serial = TryClaimIdle(queue, chain_changes);
      inline_now = claimed_serial;
    } else {
      inline_now = !IsSuspendedAlongChain(queue) && ChainChanges() == chain_changes;
    }
  }
  std::vector<dispatch_queue_s*> held;
  std::shared_ptr<SyncTurn> turn;
  if (inline_now) {
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) held.push_back(it->get());
  } else {
    turn = std::make_shared<SyncTurn>();
    Enqueue(queue, {nullptr, false, turn});
    if (!AwaitTurnUnlessStopped(*turn, queue, &held)) return SyncResult::kStopped;
  }
  {
    BorrowedFrames frames(held);
    block();
  }
  if (turn != nullptr) turn->Finish();
  if (claimed_serial) GiveBack(queue);
  return SyncResult::kDone;
}

}  // namespace
}  // namespace platform::dispatch::internal

void dispatch_sync(const dispatch_queue_t& queue, const dispatch_block_t& block) {
  using Kind = dispatch_queue_s::Kind;
  using platform::dispatch::internal::SyncResult;
  platform::objc::RequireArgument(queue, "dispatch_sync", "queue");
  platform::objc::RequireArgument(block, "dispatch_sync", "block");
  for (;;) {
    const uint64_t chain_changes = platform::dispatch::internal::ChainChanges();
    const std::vector<dispatch_queue_t> chain = platform::dispatch::internal::ChainOf(queue);
    bool through_main = false;
    for (const dispatch_queue_t& q : chain) {
      CHECK(!(q->IsSerial() && IsHeldByThisThread(q.get())))
          << "dispatch_sync on queue \"" << queue->label << "\" from a block running on "
          << (q == queue ? std::string("that queue") : "its target queue \"" + q->label + "\"")
          << " would deadlock";
      through_main |= q->kind == Kind::kMain;
    }
    if (platform::dispatch::internal::SyncOnStoppedChain(queue, block)) return;
    // Main-queue work runs on the main thread only; everywhere else the block runs on the calling
    // thread, as the queue's work. Either way a queue of the chain that the process's end stops
    // meanwhile sends the caller round again, to the stopped chain's way.
    const SyncResult result =
        through_main
            ? platform::dispatch::internal::SyncThroughMain(queue, block)
            : platform::dispatch::internal::SyncOnCaller(queue, chain, chain_changes, block);
    if (result == SyncResult::kDone) return;
  }
}

void dispatch_once(dispatch_once_t* predicate, const dispatch_block_t& block) {
  platform::objc::RequireArgument(predicate, "dispatch_once", "predicate");
  platform::objc::RequireArgument(block, "dispatch_once", "block");
  std::call_once(*predicate, block);
}

void dispatch_suspend(const dispatch_queue_t& object) {
  platform::objc::RequireArgument(object, "dispatch_suspend", "object");
  if (object->kind == dispatch_queue_s::Kind::kGlobal) return;
  {
    std::lock_guard<std::mutex> lock(object->mu);
    if (++object->suspend_count == 1 && object->kind == dispatch_queue_s::Kind::kConcurrent) {
      platform::dispatch::internal::TakeBackLocked(object);
    }
  }
  // A drain under way on a queue that targets it looks along its chain again before its next
  // block, and gives its turn back.
  platform::dispatch::internal::ChainChangeCount().fetch_add(1);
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
        drain = platform::dispatch::internal::DrainIfNeededLocked(object);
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
