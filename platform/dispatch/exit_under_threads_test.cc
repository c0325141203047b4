// The process's end under threads, drawn from a seed: chains of the host's serial and concurrent
// queues on registered queues of several stages, targets the host holds suspended for a while,
// busy blocks, 2-8 threads that sync and async onto them (in some seeds again once the stop's limit
// has passed), and the stop (StopQueuesForExit() or exit()) at a drawn moment. Seeds ending in 0
// or 1 add one of two shapes to that world:
// - a host serial queue on the main queue, with a registered queue on it, that a feeder keeps busy
//   until well past the stop's limit, while the child's main thread runs the main loop, another
//   thread makes the stop, and threads sync onto the registered queues on it (and queues on
//   those) throughout the stop and after it;
// - a registered queue of the first stage whose block began before the stop and lasts past the
//   stop's limit, while threads async short blocks and sync onto chains of registered queues of
//   later stages around the limit, before and after those stages stop.
// Each seed runs in a child process of its own, as the stop is once per process; the child checks
// what it saw and says what went wrong:
// - every sync returns, one onto a registered chain within the stop's limit (plus slack) of the
//   later of its call and the stop's beginning, and runs its block once, on the caller (through
//   the main queue, the main thread runs it instead: always on a chain that reaches no registered
//   queue, never for a sync onto a registered chain made once the stop has returned). Only a sync
//   whose chain passes through the queue with the long block, made before that block ended and
//   its queue was given back, may give up without running;
// - no block runs twice, and none runs beside another block that shares a serial queue of its
//   chain;
// - a block runs as the queue it was given to (the current-queue label);
// - no block queued on a registered chain starts once the stop has returned, and the stop does not
//   return while a block that began before it still runs on such a chain (the long block aside);
// - a block queued on a registered chain never finds a registered queue of its chain stopped.
// QM_EXIT_SEEDS sets the number of seeds of each shard (default 50); QM_EXIT_SEED runs one seed.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/exit_test_util.h"
#include "platform/dispatch/main_thread.h"
#include "platform/dispatch/stop_at_exit.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::dispatch::ExitStage;
using platform::dispatch::kExitStopLimit;

// What a child saw, kept on the heap for the whole process: exit() runs the checks from a step
// after the stop, while main's frame and static objects are on their way out.
struct Queue {
  dispatch_queue_t queue;
  std::string label;
  bool serial = false;
  bool registered = false;
  int stage = -1;  // registered queues: the index of their ExitStage
  // Indexes of the queues of its chain (itself and its targets), of the serial ones among them,
  // whether the chain reaches a registered queue, and whether it ends on the main queue.
  std::vector<int> chain;
  std::vector<int> serial_chain;
  bool on_registered_chain = false;
  bool through_main = false;

  // True when queue `q` (none when negative) is on its chain.
  bool Passes(int q) const { return std::find(chain.begin(), chain.end(), q) != chain.end(); }
};

// What a seed adds to its drawn world (see above).
enum class Shape {
  kNone,
  kBusyHostOnMain,     // a busy host serial queue on the main queue, registered queues on it
  kOverlongFirstStage  // a first-stage block from before the stop that outlasts its limit
};

struct World {
  Shape shape = Shape::kNone;
  std::vector<Queue> queues;
  // kBusyHostOnMain: the host queue on the main queue, and its fed blocks not begun yet.
  int host_on_main = -1;
  std::atomic<int> host_blocks_waiting{0};
  // kOverlongFirstStage: the queue with the long block, and whether that block has ended.
  int overlong = -1;
  std::atomic<bool> overlong_ended{false};
  std::unique_ptr<std::atomic<int>[]> inside;  // blocks running, by serial queue
  // Registered queues that the stop left held by their drain with no block of theirs begun: the
  // drain may have taken its next block just before the stop suspended the queue, and begin it
  // once the stop has returned (the stop names such a queue as still running). Once each.
  std::unique_ptr<std::atomic<bool>[]> may_begin_late;
  std::atomic<bool> stop_begun{false};
  std::atomic<bool> stop_returned{false};
  Clock::time_point stop_began_at;
  // Blocks on registered chains that began before the stop and still run.
  std::atomic<int> running_from_before{0};
  std::atomic<int> threads_left{0};
  std::mutex mu;
  std::vector<std::string> faults;
  std::atomic<int> syncs{0};
  std::atomic<int> asyncs{0};

  void Fault(std::string what) {
    std::lock_guard<std::mutex> lock(mu);
    if (faults.size() < 8) faults.push_back(std::move(what));
  }
};

World* world = nullptr;

// A block given to queue `q`: checks what runs beside it and where it runs.
struct Block {
  int q;
  bool sync;
  std::thread::id caller;
  int sleep_us;
  std::atomic<int> runs{0};
  // A sync made once the stop had returned.
  bool after_stop = false;
  // Fed to the host queue on the main queue: counted in host_blocks_waiting until it begins.
  bool fed = false;
  // The long block: instead of `sleep_us`, it lasts until this long after the stop's limit.
  std::chrono::milliseconds past_limit{0};
};

// Waits until the stop has begun (the child ends after a minute) and answers when it began.
Clock::time_point StopBeganAt() {
  platform::dispatch::testing::AwaitOrEnd([] { return world->stop_begun.load(); });
  return world->stop_began_at;
}

// True, once, when a registered queue of `queue`'s chain was left held by its drain with no block
// begun as the stop returned (see World::may_begin_late).
bool MayBeginLate(const Queue& queue) {
  for (int s : queue.serial_chain) {
    if (world->queues[s].registered && world->may_begin_late[s].exchange(false)) return true;
  }
  return false;
}

void RunBlock(Block& block) {
  const Queue& queue = world->queues[block.q];
  if (block.fed) --world->host_blocks_waiting;
  if (block.runs.fetch_add(1) != 0) world->Fault("a block of " + queue.label + " ran twice");
  if (!block.sync && queue.on_registered_chain && world->stop_returned.load() &&
      !MayBeginLate(queue)) {
    world->Fault("a block queued on " + queue.label + " started after the stop returned");
  }
  const char* label = dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL);
  if (label == nullptr || queue.label != label) {
    world->Fault("a block of " + queue.label + " ran as " + (label ? label : "(none)"));
  }
  if (block.sync) {
    // Through the main queue the main thread runs a sync, unless a stopped queue of its chain
    // sent the caller to run it itself, as it always does once the stop has returned.
    const bool on_caller = std::this_thread::get_id() == block.caller;
    const bool caller_may = !queue.through_main || queue.on_registered_chain;
    const bool main_may = queue.through_main && !(queue.on_registered_chain && block.after_stop);
    if (on_caller ? !caller_may : !(main_may && IsMainThread())) {
      world->Fault("a sync onto " + queue.label + " ran on " +
                   (on_caller        ? "its caller"
                    : IsMainThread() ? "the main thread"
                                     : "another thread"));
    }
  }
  const bool overlong = block.past_limit.count() > 0;
  const bool from_before = queue.on_registered_chain && !world->stop_begun.load() && !overlong;
  if (from_before) ++world->running_from_before;
  for (int s : queue.serial_chain) {
    if (world->inside[s].fetch_add(1) != 0) {
      world->Fault("a block of " + queue.label + " ran beside another block of " +
                   world->queues[s].label);
    }
  }
  if (overlong) {
    std::this_thread::sleep_until(StopBeganAt() + kExitStopLimit + block.past_limit);
  } else if (block.sleep_us > 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(block.sleep_us));
  }
  if (!block.sync) {
    for (int s : queue.serial_chain) {
      if (world->queues[s].registered &&
          platform::dispatch::IsStoppedForExit(world->queues[s].queue)) {
        world->Fault("a block of " + queue.label + " found " + world->queues[s].label + " stopped");
      }
    }
  }
  for (int s : queue.serial_chain) world->inside[s].fetch_sub(1);
  if (from_before) --world->running_from_before;
  if (overlong) world->overlong_ended.store(true);
}

int Draw(std::mt19937& rng, int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(rng);
}

// Builds the queues: registered serial queues of drawn stages and the host's serial and
// concurrent queues, each on a global queue or on a queue made before it. A shape's queue comes
// first, and the next registered queue is its partner: the host queue on the main queue, with
// the partner on it, or the first-stage queue of the long block on a global queue, with the
// partner beside it (on a global queue too) in a later stage.
void MakeQueues(std::mt19937& rng) {
  const Shape shape = world->shape;
  const int registered = Draw(rng, 1, 3);
  const int host = Draw(rng, 2, 6);
  std::vector<bool> kinds(registered + host, false);
  for (int i = 0; i < registered; ++i) kinds[i] = true;
  std::shuffle(kinds.begin(), kinds.end(), rng);
  if (shape != Shape::kNone) kinds.insert(kinds.begin(), shape == Shape::kOverlongFirstStage);
  constexpr int kGlobal = -1;
  constexpr int kMain = -2;
  std::vector<int> target_of;
  bool partner_due = shape != Shape::kNone;
  for (size_t i = 0; i < kinds.size(); ++i) {
    const bool shaped = shape != Shape::kNone && i == 0;
    const bool partner = !shaped && kinds[i] && partner_due;
    partner_due &= !partner;
    Queue made;
    made.registered = kinds[i];
    made.serial = made.registered || shaped || Draw(rng, 0, 9) < 7;
    const char* kind = made.registered ? "R" : made.serial ? "S" : "C";
    if (shaped) kind = shape == Shape::kBusyHostOnMain ? "T" : "L";
    made.label = kind + std::to_string(i);
    made.queue = dispatch_queue_create(
        made.label.c_str(), made.serial ? DISPATCH_QUEUE_SERIAL : DISPATCH_QUEUE_CONCURRENT);
    int target = i == 0 || Draw(rng, 0, 9) < 3 ? kGlobal : Draw(rng, 0, static_cast<int>(i) - 1);
    if (shaped && shape == Shape::kBusyHostOnMain) target = kMain;
    if (partner) target = shape == Shape::kBusyHostOnMain ? 0 : kGlobal;
    if (target == kMain) dispatch_set_target_queue(made.queue, dispatch_get_main_queue());
    if (target >= 0) dispatch_set_target_queue(made.queue, world->queues[target].queue);
    target_of.push_back(target);
    if (made.registered) {
      const ExitStage stages[] = {ExitStage::kFirst, ExitStage::kSecond, ExitStage::kLast};
      made.stage = Draw(rng, 0, 2);
      if (shaped) made.stage = 0;
      if (partner && shape == Shape::kOverlongFirstStage) made.stage = Draw(rng, 1, 2);
      platform::dispatch::StopAtExit(made.queue, stages[made.stage]);
    }
    if (std::getenv("QM_EXIT_VERBOSE") != nullptr) {
      std::fprintf(stderr, "%s on %s, stage %d\n", made.label.c_str(),
                   target >= 0       ? world->queues[target].label.c_str()
                   : target == kMain ? "main"
                                     : "global",
                   made.stage);
    }
    world->queues.push_back(std::move(made));
  }
  if (shape == Shape::kBusyHostOnMain) world->host_on_main = 0;
  if (shape == Shape::kOverlongFirstStage) world->overlong = 0;
  for (size_t i = 0; i < world->queues.size(); ++i) {
    Queue& queue = world->queues[i];
    int q = static_cast<int>(i);
    for (; q >= 0; q = target_of[q]) {
      queue.chain.push_back(q);
      if (world->queues[q].serial) queue.serial_chain.push_back(q);
      queue.on_registered_chain |= world->queues[q].registered;
    }
    queue.through_main = q == kMain;
  }
  world->inside = std::make_unique<std::atomic<int>[]>(world->queues.size());
  world->may_begin_late = std::make_unique<std::atomic<bool>[]>(world->queues.size());
}

// True once the long block has ended and its queue has been given back: a sync through that
// queue made then must run.
bool OverlongQueueFree() {
  return world->overlong_ended.load() &&
         platform::dispatch::IsStoppedForExit(world->queues[world->overlong].queue);
}

// Syncs `block` onto its queue, or asyncs it, and checks what the sync did.
void Give(const std::shared_ptr<Block>& block) {
  const Queue& queue = world->queues[block->q];
  if (!block->sync) {
    dispatch_async(queue.queue, [block] { RunBlock(*block); });
    ++world->asyncs;
    return;
  }
  const auto slack = std::chrono::seconds(3);
  // Only the long block, which ran as the stop began and still runs when its limit ends, may
  // keep a sync from running.
  const bool may_give_up = queue.Passes(world->overlong) && !OverlongQueueFree();
  block->after_stop = world->stop_returned.load();
  const Clock::time_point called = Clock::now();
  dispatch_sync(queue.queue, [block] { RunBlock(*block); });
  ++world->syncs;
  const int runs = block->runs.load();
  if (runs != 1 && !(runs == 0 && may_give_up)) {
    world->Fault("a sync onto " + queue.label + " did not run");
  }
  if (queue.on_registered_chain && world->stop_begun.load()) {
    const Clock::time_point from = std::max(called, world->stop_began_at);
    if (Clock::now() - from > kExitStopLimit + slack) {
      world->Fault("a sync onto " + queue.label + " outlasted the stop's limit");
    }
  }
}

// Syncs and asyncs `ops` times onto drawn queues.
void Act(std::mt19937& rng, int ops) {
  for (int i = 0; i < ops; ++i) {
    auto block = std::make_shared<Block>();
    block->q = Draw(rng, 0, static_cast<int>(world->queues.size()) - 1);
    block->sync = Draw(rng, 0, 1) == 0;
    block->caller = std::this_thread::get_id();
    block->sleep_us = Draw(rng, 0, 4) == 0 ? Draw(rng, 5000, 20000) : Draw(rng, 0, 2000);
    Give(block);
    std::this_thread::sleep_for(std::chrono::microseconds(Draw(rng, 0, 3000)));
  }
}

// Syncs and asyncs short blocks onto queues drawn from `among` until `until`.
void ActUntil(std::mt19937& rng, const std::vector<int>& among, Clock::time_point until) {
  while (Clock::now() < until) {
    auto block = std::make_shared<Block>();
    block->q = among[Draw(rng, 0, static_cast<int>(among.size()) - 1)];
    block->sync = Draw(rng, 0, 1) == 0;
    block->caller = std::this_thread::get_id();
    block->sleep_us = block->sync ? Draw(rng, 0, 2000) : Draw(rng, 1000, 30000);
    Give(block);
    std::this_thread::sleep_for(std::chrono::microseconds(Draw(rng, 0, 4000)));
  }
}

// The indexes of the queues that `pick` answers true for.
template <typename Pick>
std::vector<int> QueuesWhere(Pick pick) {
  std::vector<int> picked;
  for (size_t i = 0; i < world->queues.size(); ++i) {
    if (pick(world->queues[i])) picked.push_back(static_cast<int>(i));
  }
  return picked;
}

// A host thread: acts while the process runs and ends, and with `late`, again once the stop's
// limit has passed.
void Work(unsigned seed, bool late) {
  std::mt19937 rng(seed);
  Act(rng, Draw(rng, 5, 30));
  if (late) {
    std::this_thread::sleep_until(StopBeganAt() + kExitStopLimit + std::chrono::milliseconds(100));
    Act(rng, Draw(rng, 5, 20));
  }
  --world->threads_left;
}

// The busy host queue on the main queue: keeps two blocks of a drawn length waiting on it from
// the start until well after the stop's limit, so that its drain always hands itself to the main
// queue again when it gives the queue back.
void Feed(unsigned seed) {
  std::mt19937 rng(seed);
  const int block_us = Draw(rng, 20000, 50000);
  const auto past_limit = std::chrono::milliseconds(Draw(rng, 600, 900));
  while (!world->stop_begun.load() ||
         Clock::now() < world->stop_began_at + kExitStopLimit + past_limit) {
    if (world->host_blocks_waiting.load() >= 2) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      continue;
    }
    auto block = std::make_shared<Block>();
    block->q = world->host_on_main;
    block->sync = false;
    block->sleep_us = block_us;
    block->fed = true;
    ++world->host_blocks_waiting;
    Give(block);
  }
  --world->threads_left;
}

// The busy host queue on the main queue: syncs and asyncs onto the registered chains on it from
// the stop's beginning until after its limit, while the feeder still runs.
void ActThroughBusyHost(unsigned seed) {
  std::mt19937 rng(seed);
  const std::vector<int> among = QueuesWhere([](const Queue& queue) {
    return queue.on_registered_chain && queue.Passes(world->host_on_main);
  });
  const auto past_limit = std::chrono::milliseconds(Draw(rng, 200, 500));
  ActUntil(rng, among, StopBeganAt() + kExitStopLimit + past_limit);
  --world->threads_left;
}

// The long first-stage block: syncs and asyncs onto chains of registered queues of later stages
// that do not pass through the long block's queue, from a drawn moment of the stop until after
// its limit, so that they run blocks begun after the stop began when their stages stop.
void ActAroundTheLimit(unsigned seed) {
  std::mt19937 rng(seed);
  const std::vector<int> among = QueuesWhere([](const Queue& queue) {
    return !queue.Passes(world->overlong) &&
           std::any_of(queue.chain.begin(), queue.chain.end(), [](int q) {
             return world->queues[q].registered && world->queues[q].stage > 0;
           });
  });
  const auto from = std::chrono::milliseconds(Draw(rng, 0, kExitStopLimit.count() - 100));
  const auto past_limit = std::chrono::milliseconds(Draw(rng, 200, 600));
  const Clock::time_point began = StopBeganAt();
  std::this_thread::sleep_until(began + from);
  ActUntil(rng, among, began + kExitStopLimit + past_limit);
  --world->threads_left;
}

// Holds a drawn host queue suspended for a while, perhaps past the stop.
void Hold(unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<int> host;
  for (size_t i = 0; i < world->queues.size(); ++i) {
    if (!world->queues[i].registered) host.push_back(static_cast<int>(i));
  }
  const dispatch_queue_t& queue =
      world->queues[host[Draw(rng, 0, static_cast<int>(host.size()) - 1)]].queue;
  std::this_thread::sleep_for(std::chrono::milliseconds(Draw(rng, 0, 60)));
  dispatch_suspend(queue);
  std::this_thread::sleep_for(std::chrono::milliseconds(Draw(rng, 5, 80)));
  dispatch_resume(queue);
  --world->threads_left;
}

// Waits for the threads, looks a moment longer for blocks that must not start, and ends the
// child: 0 when all went well, 1 with the faults on standard error, 2 when a thread hung.
[[noreturn]] void Judge() {
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(60);
  while (world->threads_left.load() > 0) {
    if (Clock::now() > give_up) {
      std::fprintf(stderr, "%d threads never returned\n", world->threads_left.load());
      std::_Exit(2);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  std::lock_guard<std::mutex> lock(world->mu);
  for (const std::string& fault : world->faults) std::fprintf(stderr, "%s\n", fault.c_str());
  std::_Exit(world->faults.empty() ? 0 : 1);
}

void MarkStopBegun() {
  world->stop_began_at = Clock::now();
  world->stop_begun.store(true);
}

void NoteStopReturned() {
  for (size_t i = 0; i < world->queues.size(); ++i) {
    const Queue& queue = world->queues[i];
    world->may_begin_late[i] = queue.registered && world->inside[i].load() == 0 &&
                               !platform::dispatch::IsStoppedForExit(queue.queue);
  }
  world->stop_returned.store(true);
  if (const int still = world->running_from_before.load(); still > 0) {
    world->Fault(std::to_string(still) + " blocks from before the stop ran as it returned");
  }
}

[[noreturn]] void AfterTheStop() {
  NoteStopReturned();
  Judge();
}

// The shape of `seed`'s world: seeds ending in 0 keep a host queue on the main queue busy, those
// ending in 1 run a long first-stage block; the others build the worlds they built before shapes
// came, so seeds found before them still find what they found.
Shape ShapeOf(unsigned seed) {
  const unsigned last_digit = seed % 10;
  if (last_digit == 0) return Shape::kBusyHostOnMain;
  if (last_digit == 1) return Shape::kOverlongFirstStage;
  return Shape::kNone;
}

// The child's whole run for `seed`.
[[noreturn]] void RunSeed(unsigned seed) {
  std::mt19937 rng(seed);
  world = new World;
  world->shape = ShapeOf(seed);
  MakeQueues(rng);
  const int threads = Draw(rng, 2, 8);
  const bool hold = Draw(rng, 0, 1) == 0;
  const bool late = Draw(rng, 0, 3) == 0;
  const bool busy_host = world->shape == Shape::kBusyHostOnMain;
  const bool overlong = world->shape == Shape::kOverlongFirstStage;
  world->threads_left = threads + (hold ? 1 : 0) + (busy_host ? 3 : 0) + (overlong ? 2 : 0);
  auto long_block = std::make_shared<Block>();
  if (overlong) {
    long_block->q = world->overlong;
    long_block->sync = false;
    std::mt19937 shape_rng(seed * 131 + 105);
    long_block->past_limit = std::chrono::milliseconds(Draw(shape_rng, 300, 900));
    if (std::getenv("QM_EXIT_VERBOSE") != nullptr) {
      std::fprintf(stderr, "L0 runs a block until %d ms past the stop's limit\n",
                   static_cast<int>(long_block->past_limit.count()));
    }
    Give(long_block);
  }
  for (int t = 0; t < threads; ++t) std::thread(Work, seed * 131 + t, late).detach();
  if (hold) std::thread(Hold, seed * 131 + 99).detach();
  if (busy_host) {
    std::thread(Feed, seed * 131 + 100).detach();
    for (unsigned t = 0; t < 2; ++t) std::thread(ActThroughBusyHost, seed * 131 + 101 + t).detach();
  }
  if (overlong) {
    for (unsigned t = 0; t < 2; ++t) std::thread(ActAroundTheLimit, seed * 131 + 103 + t).detach();
  }
  const bool by_exit = Draw(rng, 0, 3) == 0 && !busy_host;
  const auto before_the_stop = std::chrono::milliseconds(Draw(rng, 0, 60));
  if (busy_host) {
    // The main thread runs the main loop while another thread stops the queues.
    std::thread([before_the_stop] {
      std::this_thread::sleep_for(before_the_stop);
      MarkStopBegun();
      platform::dispatch::StopQueuesForExit();
      NoteStopReturned();
    }).detach();
    platform::dispatch::RunMainLoopUntil(
        [] { return world->stop_returned.load() && world->threads_left.load() == 0; },
        std::chrono::seconds(50));
    Judge();
  }
  std::this_thread::sleep_for(before_the_stop);
  if (overlong) platform::dispatch::testing::AwaitOrEnd([&] { return long_block->runs > 0; });
  MarkStopBegun();
  if (by_exit) {
    platform::dispatch::RunAtExitAfterQueuesStop(&AfterTheStop);
    std::exit(0);
  }
  platform::dispatch::StopQueuesForExit();
  AfterTheStop();
}

int EnvInt(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::atoi(value) : fallback;
}

// A child running a seed, and what it said.
struct Child {
  size_t index;  // of its seed in the run
  pid_t pid;
  int out;
  Clock::time_point give_up;
  std::string said;
};

Child Start(unsigned seed, size_t index) {
  int out[2];
  if (pipe(out) != 0) std::abort();
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], STDERR_FILENO);
    close(out[0]);
    close(out[1]);
    RunSeed(seed);
  }
  close(out[1]);
  return {index, pid, out[0], Clock::now() + std::chrono::seconds(120), ""};
}

// Reaps `child`, whose end is closed unless it hung (it is killed then), and answers what went
// wrong ("" when nothing did).
std::string Reap(Child& child) {
  const bool hung = child.out >= 0;
  if (hung) {
    kill(child.pid, SIGKILL);
    close(child.out);
  }
  int status = 0;
  waitpid(child.pid, &status, 0);
  if (hung) return "the child hung\n" + child.said;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "status " + std::to_string(status) + "\n" + child.said;
}

// Runs a child for each of `seeds`, `at_once` at a time, each started as soon as another ends,
// reads what they say until each has closed its end or has run for two minutes (it is killed
// then), and answers, for each seed, what went wrong ("" when nothing did).
std::vector<std::string> RunChildren(const std::vector<unsigned>& seeds, size_t at_once) {
  std::vector<std::string> faults(seeds.size());
  std::vector<Child> running;
  std::vector<pollfd> ends;
  size_t next = 0;
  while (next < seeds.size() || !running.empty()) {
    for (; running.size() < at_once && next < seeds.size(); ++next) {
      running.push_back(Start(seeds[next], next));
    }
    ends.clear();
    for (const Child& child : running) ends.push_back({child.out, POLLIN, 0});
    const int ready = poll(ends.data(), ends.size(), 100);
    for (size_t i = running.size(); i-- > 0;) {
      Child& child = running[i];
      if (ready > 0 && ends[i].revents != 0) {
        char buffer[512];
        const ssize_t n = read(child.out, buffer, sizeof buffer);
        if (n > 0) {
          child.said.append(buffer, static_cast<size_t>(n));
          continue;
        }
        close(child.out);
        child.out = -1;
      } else if (Clock::now() <= child.give_up) {
        continue;
      }
      faults[child.index] = Reap(child);
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  return faults;
}

class ExitUnderThreadsTest : public ::testing::TestWithParam<int> {};

TEST_P(ExitUnderThreadsTest, EverySeedEndsCleanly) {
  // Children mostly wait, so several run at once.
  constexpr size_t kAtOnce = 8;
  const int one = EnvInt("QM_EXIT_SEED", -1);
  std::vector<unsigned> seeds;
  if (one >= 0) {
    seeds.push_back(static_cast<unsigned>(one));
  } else {
    for (int i = 0; i < EnvInt("QM_EXIT_SEEDS", 50); ++i) seeds.push_back(GetParam() * 100000u + i);
  }
  const std::vector<std::string> faults = RunChildren(seeds, kAtOnce);
  int failed = 0;
  for (size_t i = 0; i < seeds.size(); ++i) {
    if (!faults[i].empty() && ++failed <= 5) {
      ADD_FAILURE() << "QM_EXIT_SEED=" << seeds[i] << ": " << faults[i];
    }
  }
  EXPECT_EQ(failed, 0) << "of " << seeds.size() << " seeds";
}

INSTANTIATE_TEST_SUITE_P(Shards, ExitUnderThreadsTest, ::testing::Range(0, 4));

// Seeds that once found a fault, each run several times at once, as a seed's threads meet
// differently from run to run: 205 (a sync that took a queue above a stopped one waited for a
// sync that waited for it, as the stop stopped a queue further up), 300010 (a sync onto a
// registered queue on the busy host queue on the main queue lost that queue to the main thread
// each time it was given back, and gave up), 41 (a sync onto a later stage's queue that the stop
// stopped while it ran a block begun after the stop began gave up at once), 300160 (syncs onto a
// registered queue on a host serial queue on the busy host queue on the main queue waited in line
// for the host serial queue, and each one got the busy queue only after its next sixteen blocks).
TEST(ExitUnderThreadsTest, SeedsThatFoundFaultsEndCleanly) {
  constexpr unsigned kFound[] = {205, 300010, 41, 300160};
  constexpr size_t kRuns = 8;
  for (const unsigned seed : kFound) {
    const std::vector<std::string> faults = RunChildren(std::vector<unsigned>(kRuns, seed), kRuns);
    for (const std::string& fault : faults) {
      EXPECT_EQ(fault, "") << "QM_EXIT_SEED=" << seed;
    }
  }
}

}  // namespace
