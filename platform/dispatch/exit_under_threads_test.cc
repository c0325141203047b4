// The process's end under threads, drawn from a seed: chains of the host's serial and concurrent
// queues on registered queues of several stages, targets the host holds suspended for a while,
// busy blocks, 2-8 threads that sync and async onto them (in some seeds again once the stop's limit
// has passed), and the stop (StopQueuesForExit() or exit()) at a drawn moment. Each seed runs in a
// child process of its own, as the stop is once per process; the child checks what it saw and says
// what went wrong:
// - every sync returns, one onto a registered chain within the stop's limit (plus slack) of the
//   later of its call and the stop's beginning, and runs its block once, on the caller;
// - no block runs twice, and none runs beside another block that shares a serial queue of its
//   chain;
// - a block runs as the queue it was given to (the current-queue label);
// - no block queued on a registered chain starts once the stop has returned, and the stop does not
//   return while a block that began before it still runs on such a chain;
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
  // Indexes of the serial queues of its chain (itself and its targets), and whether the chain
  // reaches a registered queue.
  std::vector<int> serial_chain;
  bool on_registered_chain = false;
};

struct World {
  std::vector<Queue> queues;
  std::unique_ptr<std::atomic<int>[]> inside;  // blocks running, by serial queue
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
};

void RunBlock(Block& block) {
  const Queue& queue = world->queues[block.q];
  if (block.runs.fetch_add(1) != 0) world->Fault("a block of " + queue.label + " ran twice");
  if (!block.sync && queue.on_registered_chain && world->stop_returned.load()) {
    world->Fault("a block queued on " + queue.label + " started after the stop returned");
  }
  const char* label = dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL);
  if (label == nullptr || queue.label != label) {
    world->Fault("a block of " + queue.label + " ran as " + (label ? label : "(none)"));
  }
  if (block.sync && std::this_thread::get_id() != block.caller) {
    world->Fault("a sync onto " + queue.label + " ran on another thread");
  }
  const bool from_before = queue.on_registered_chain && !world->stop_begun.load();
  if (from_before) ++world->running_from_before;
  for (int s : queue.serial_chain) {
    if (world->inside[s].fetch_add(1) != 0) {
      world->Fault("a block of " + queue.label + " ran beside another block of " +
                   world->queues[s].label);
    }
  }
  if (block.sleep_us > 0) std::this_thread::sleep_for(std::chrono::microseconds(block.sleep_us));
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
}

int Draw(std::mt19937& rng, int low, int high) {
  return std::uniform_int_distribution<int>(low, high)(rng);
}

// Builds the queues: registered serial queues of drawn stages and the host's serial and
// concurrent queues, each on a global queue or on a queue made before it.
void MakeQueues(std::mt19937& rng) {
  const int registered = Draw(rng, 1, 3);
  const int host = Draw(rng, 2, 6);
  std::vector<bool> kinds(registered + host, false);
  for (int i = 0; i < registered; ++i) kinds[i] = true;
  std::shuffle(kinds.begin(), kinds.end(), rng);
  std::vector<int> target_of;
  for (size_t i = 0; i < kinds.size(); ++i) {
    Queue made;
    made.registered = kinds[i];
    made.serial = made.registered || Draw(rng, 0, 9) < 7;
    made.label = (made.registered ? "R" : made.serial ? "S" : "C") + std::to_string(i);
    made.queue = dispatch_queue_create(
        made.label.c_str(), made.serial ? DISPATCH_QUEUE_SERIAL : DISPATCH_QUEUE_CONCURRENT);
    const int target = i == 0 || Draw(rng, 0, 9) < 3 ? -1 : Draw(rng, 0, static_cast<int>(i) - 1);
    if (target >= 0) dispatch_set_target_queue(made.queue, world->queues[target].queue);
    target_of.push_back(target);
    int stage = -1;
    if (made.registered) {
      const ExitStage stages[] = {ExitStage::kFirst, ExitStage::kSecond, ExitStage::kLast};
      stage = Draw(rng, 0, 2);
      platform::dispatch::StopAtExit(made.queue, stages[stage]);
    }
    if (std::getenv("QM_EXIT_VERBOSE") != nullptr) {
      std::fprintf(stderr, "%s on %s, stage %d\n", made.label.c_str(),
                   target >= 0 ? world->queues[target].label.c_str() : "global", stage);
    }
    world->queues.push_back(std::move(made));
  }
  for (size_t i = 0; i < world->queues.size(); ++i) {
    for (int q = static_cast<int>(i); q >= 0; q = target_of[q]) {
      if (world->queues[q].serial) world->queues[i].serial_chain.push_back(q);
      world->queues[i].on_registered_chain |= world->queues[q].registered;
    }
  }
  world->inside = std::make_unique<std::atomic<int>[]>(world->queues.size());
}

// Syncs and asyncs `ops` times onto drawn queues.
void Act(std::mt19937& rng, int ops) {
  const auto slack = std::chrono::seconds(3);
  for (int i = 0; i < ops; ++i) {
    auto block = std::make_shared<Block>();
    block->q = Draw(rng, 0, static_cast<int>(world->queues.size()) - 1);
    block->sync = Draw(rng, 0, 1) == 0;
    block->caller = std::this_thread::get_id();
    block->sleep_us = Draw(rng, 0, 4) == 0 ? Draw(rng, 5000, 20000) : Draw(rng, 0, 2000);
    const Queue& queue = world->queues[block->q];
    if (block->sync) {
      const Clock::time_point called = Clock::now();
      dispatch_sync(queue.queue, [block] { RunBlock(*block); });
      ++world->syncs;
      if (block->runs.load() != 1) world->Fault("a sync onto " + queue.label + " did not run");
      if (queue.on_registered_chain && world->stop_begun.load()) {
        const Clock::time_point from = std::max(called, world->stop_began_at);
        if (Clock::now() - from > kExitStopLimit + slack) {
          world->Fault("a sync onto " + queue.label + " outlasted the stop's limit");
        }
      }
    } else {
      dispatch_async(queue.queue, [block] { RunBlock(*block); });
      ++world->asyncs;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(Draw(rng, 0, 3000)));
  }
}

// A host thread: acts while the process runs and ends, and with `late`, again once the stop's
// limit has passed.
void Work(unsigned seed, bool late) {
  std::mt19937 rng(seed);
  Act(rng, Draw(rng, 5, 30));
  if (late) {
    while (!world->stop_begun.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_until(world->stop_began_at + kExitStopLimit +
                                  std::chrono::milliseconds(100));
    Act(rng, Draw(rng, 5, 20));
  }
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

[[noreturn]] void AfterTheStop() {
  world->stop_returned.store(true);
  if (const int still = world->running_from_before.load(); still > 0) {
    world->Fault(std::to_string(still) + " blocks from before the stop ran as it returned");
  }
  Judge();
}

// The child's whole run for `seed`.
[[noreturn]] void RunSeed(unsigned seed) {
  std::mt19937 rng(seed);
  world = new World;
  MakeQueues(rng);
  const int threads = Draw(rng, 2, 8);
  const bool hold = Draw(rng, 0, 1) == 0;
  const bool late = Draw(rng, 0, 3) == 0;
  world->threads_left = threads + (hold ? 1 : 0);
  for (int t = 0; t < threads; ++t) std::thread(Work, seed * 131 + t, late).detach();
  if (hold) std::thread(Hold, seed * 131 + 99).detach();
  const bool by_exit = Draw(rng, 0, 3) == 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(Draw(rng, 0, 60)));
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
// sync that waited for it, as the stop stopped a queue further up).
TEST(ExitUnderThreadsTest, SeedsThatFoundFaultsEndCleanly) {
  constexpr unsigned kFound[] = {205};
  constexpr size_t kRuns = 8;
  for (const unsigned seed : kFound) {
    const std::vector<std::string> faults = RunChildren(std::vector<unsigned>(kRuns, seed), kRuns);
    for (const std::string& fault : faults) {
      EXPECT_EQ(fault, "") << "QM_EXIT_SEED=" << seed;
    }
  }
}

}  // namespace
