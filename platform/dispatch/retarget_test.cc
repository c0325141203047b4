// Queues whose target changes while their work waits somewhere: every accepted block runs once, a
// serial queue runs its blocks in order, and no queue stops because of where its work waited
// when its target changed.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/wait_within.h"

namespace {

// A guard against hanging tests only; nothing here depends on how long anything takes: a
// wait for work of milliseconds fails after this long instead of hanging.
constexpr int kPatienceSeconds = 5;
dispatch_time_t Patience() {
  return dispatch_time(DISPATCH_TIME_NOW, kPatienceSeconds * NSEC_PER_SEC);
}

// Blocks, numbered as they are accepted, that record their runs: how often each ran, the order
// in which each serial queue ran its blocks, and blocks of one serial queue that overlapped.
// Blocks hold it, so a block that runs late finds it.
class Runs {
 public:
  static constexpr int kMaxQueues = 6;

  // A block of queue number `queue` (serial or not) that records its run and then calls `then`.
  // `ordered`: accepted now, so on a serial queue it must run after the queue's earlier blocks.
  static dispatch_block_t Block(const std::shared_ptr<Runs>& runs, int queue, bool serial,
                                bool ordered, dispatch_block_t then = nullptr) {
    const int number = runs->Accept();
    return [runs, queue, serial, ordered, number, then = std::move(then)] {
      if (serial && runs->inside_[queue].fetch_add(1) != 0) ++runs->overlaps_;
      {
        std::lock_guard<std::mutex> lock(runs->mu_);
        ++runs->counts_[number];
        if (serial && ordered) runs->order_[queue].push_back(number);
      }
      if (then) then();
      if (serial) runs->inside_[queue].fetch_sub(1);
      // The last one wakes a main loop that waits for it.
      if (++runs->ran_ == runs->awaited_) dispatch_async(dispatch_get_main_queue(), [] {});
    };
  }

  // Runs the main loop until every accepted block has run; false when they did not within the
  // patience. No block may be accepted meanwhile.
  bool RunMainLoopUntilAllRan() {
    awaited_ = accepted();
    const bool all_ran = platform::dispatch::RunMainLoopUntil(
        [this] { return AllRan(); }, std::chrono::seconds(kPatienceSeconds));
    platform::dispatch::RunUntilIdle();
    return all_ran;
  }

  bool AllRan() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ran_.load() >= static_cast<int>(counts_.size());
  }
  int accepted() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(counts_.size());
  }

  // Every block ran once, each serial queue's ordered blocks ran in order, none overlapped.
  void Check(const std::string& context) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (size_t number = 0; number < counts_.size(); ++number) {
      EXPECT_EQ(counts_[number], 1) << "block " << number << " " << context;
    }
    for (int queue = 0; queue < kMaxQueues; ++queue) {
      EXPECT_TRUE(std::is_sorted(order_[queue].begin(), order_[queue].end()))
          << "queue " << queue << " ran its blocks out of order " << context;
    }
    EXPECT_EQ(overlaps_.load(), 0) << "blocks of a serial queue overlapped " << context;
  }

 private:
  int Accept() {
    std::lock_guard<std::mutex> lock(mu_);
    counts_.push_back(0);
    return static_cast<int>(counts_.size()) - 1;
  }

  mutable std::mutex mu_;
  std::vector<int> counts_;  // by block number
  std::array<std::vector<int>, kMaxQueues> order_;
  std::array<std::atomic<int>, kMaxQueues> inside_{};
  std::atomic<int> overlaps_{0};
  std::atomic<int> ran_{0};
  std::atomic<int> awaited_{-1};
};

// A block that holds its queue busy until the gate opens.
dispatch_block_t HoldUntilOpen(const dispatch_semaphore_t& gate) {
  return [gate] { dispatch_semaphore_wait(gate, Patience()); };
}

// The sequences the two serial queues `a` and `b` (numbered 0 and 1) go through. Each leaves
// b's block waiting in a's care while a's own work is to wait in b's.
struct StopCase {
  const char* name;
  std::function<void(const dispatch_queue_t& a, const dispatch_queue_t& b,
                     const std::shared_ptr<Runs>& runs)>
      steps;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class RetargetWhilePendingTest : public ::testing::TestWithParam<StopCase> {};

TEST_P(RetargetWhilePendingTest, EveryBlockRunsAndBothQueuesGoOn) {
  dispatch_queue_t a = dispatch_queue_create("a", DISPATCH_QUEUE_SERIAL);
  dispatch_queue_t b = dispatch_queue_create("b", DISPATCH_QUEUE_SERIAL);
  auto runs = std::make_shared<Runs>();
  GetParam().steps(a, b, runs);

  // Later blocks, and dispatch_sync() onto either queue, wait behind the earlier ones.
  dispatch_group_t later = dispatch_group_create();
  dispatch_group_async(later, a, Runs::Block(runs, 0, true, true));
  dispatch_group_async(later, b, Runs::Block(runs, 1, true, true));
  ASSERT_EQ(dispatch_group_wait(later, Patience()), 0)
      << "later blocks of a and b did not run within " << kPatienceSeconds << " s";
  platform::foundation::WaitWithin("dispatch_sync onto a and b", [&] {
    dispatch_sync(a, Runs::Block(runs, 0, true, true));
    dispatch_sync(b, Runs::Block(runs, 1, true, true));
  });
  EXPECT_TRUE(runs->AllRan());
  runs->Check("");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RetargetWhilePendingTest,
    ::testing::Values(
        StopCase{"TheTargetWasSuspended",
                 [](const dispatch_queue_t& a, const dispatch_queue_t& b,
                    const std::shared_ptr<Runs>& runs) {
                   dispatch_suspend(a);
                   dispatch_set_target_queue(b, a);
                   dispatch_async(b, Runs::Block(runs, 1, true, true));
                   dispatch_set_target_queue(b, nullptr);
                   dispatch_set_target_queue(a, b);
                   dispatch_resume(a);
                 }},
        StopCase{"TheTargetWasBusy",
                 [](const dispatch_queue_t& a, const dispatch_queue_t& b,
                    const std::shared_ptr<Runs>& runs) {
                   dispatch_semaphore_t gate = dispatch_semaphore_create(0);
                   dispatch_async(a, Runs::Block(runs, 0, true, true, HoldUntilOpen(gate)));
                   for (int i = 0; i < 39; ++i) dispatch_async(a, Runs::Block(runs, 0, true, true));
                   dispatch_set_target_queue(b, a);
                   dispatch_async(b, Runs::Block(runs, 1, true, true));
                   dispatch_set_target_queue(b, nullptr);
                   dispatch_set_target_queue(a, b);
                   dispatch_semaphore_signal(gate);
                 }},
        // The concurrent queue between them passed b's work on to a before it changed target.
        StopCase{"AConcurrentQueueBetweenChangedTarget",
                 [](const dispatch_queue_t& a, const dispatch_queue_t& b,
                    const std::shared_ptr<Runs>& runs) {
                   dispatch_queue_t wide = dispatch_queue_create("wide", DISPATCH_QUEUE_CONCURRENT);
                   dispatch_set_target_queue(wide, a);
                   dispatch_set_target_queue(b, wide);
                   dispatch_suspend(a);
                   dispatch_async(b, Runs::Block(runs, 1, true, true));
                   dispatch_set_target_queue(wide, nullptr);
                   dispatch_set_target_queue(a, b);
                   dispatch_resume(a);
                 }}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; });

// A block that signals `started` and then holds its queue until the gate opens; it gives up
// after twice the patience, so that a test's wait for work held behind it fails while it holds.
dispatch_block_t SignalAndHold(const dispatch_semaphore_t& started,
                               const dispatch_semaphore_t& gate) {
  return [started, gate] {
    dispatch_semaphore_signal(started);
    dispatch_semaphore_wait(gate, dispatch_time(DISPATCH_TIME_NOW, int64_t{2} * kPatienceSeconds *
                                                                       int64_t{NSEC_PER_SEC}));
  };
}

// A serial queue retargeted while a batch of its blocks runs on the old serial target, directly
// or through a serial queue between them that is retargeted: the rest of the batch waits for the
// new target's turn. The queue's later blocks and the new target's own block count as one serial
// queue (number 0), so one of them that ran beside the new target's block is an overlap; the
// block running at the change (number 1) may go on beside it.
TEST(RetargetTest, ABatchUnderWayGoesOnOnlyOnTheNewTargetsTurn) {
  for (bool through_middle : {false, true}) {
    SCOPED_TRACE(through_middle ? "the queue between moved" : "the queue moved");
    dispatch_queue_t old_target = dispatch_queue_create("old", DISPATCH_QUEUE_SERIAL);
    dispatch_queue_t new_target = dispatch_queue_create("new", DISPATCH_QUEUE_SERIAL);
    dispatch_queue_t queue = dispatch_queue_create("queue", DISPATCH_QUEUE_SERIAL);
    dispatch_queue_t moved = queue;
    if (through_middle) {
      moved = dispatch_queue_create("middle", DISPATCH_QUEUE_SERIAL);
      dispatch_set_target_queue(queue, moved);
    }
    dispatch_set_target_queue(moved, old_target);
    auto runs = std::make_shared<Runs>();
    dispatch_semaphore_t queue_started = dispatch_semaphore_create(0);
    dispatch_semaphore_t queue_gate = dispatch_semaphore_create(0);
    dispatch_async(queue,
                   Runs::Block(runs, 1, true, true, SignalAndHold(queue_started, queue_gate)));
    for (int i = 0; i < 39; ++i) dispatch_async(queue, Runs::Block(runs, 0, true, true));
    ASSERT_EQ(dispatch_semaphore_wait(queue_started, Patience()), 0)
        << "the queue's first block did not start within " << kPatienceSeconds << " s";

    dispatch_set_target_queue(moved, new_target);
    dispatch_semaphore_t target_started = dispatch_semaphore_create(0);
    dispatch_semaphore_t target_gate = dispatch_semaphore_create(0);
    dispatch_async(new_target,
                   Runs::Block(runs, 0, true, false, SignalAndHold(target_started, target_gate)));
    ASSERT_EQ(dispatch_semaphore_wait(target_started, Patience()), 0)
        << "the new target's block did not start within " << kPatienceSeconds << " s";
    dispatch_semaphore_signal(queue_gate);
    // The old target's turn comes back once the batch has let go of it.
    platform::foundation::WaitWithin("dispatch_sync onto the old target",
                                     [&] { dispatch_sync(old_target, [] {}); });
    dispatch_semaphore_signal(target_gate);

    EXPECT_TRUE(runs->RunMainLoopUntilAllRan())
        << "the queue's blocks did not all run within " << kPatienceSeconds << " s";
    runs->Check("");
  }
}

// A serial queue whose drain waits on its old target after a full batch: a retarget takes the
// drain along, so the rest of the queue runs while the old target stays busy.
TEST(RetargetTest, ADrainWaitingAfterAFullBatchMovesToTheNewTarget) {
  dispatch_queue_t old_target = dispatch_queue_create("old", DISPATCH_QUEUE_SERIAL);
  dispatch_queue_t new_target = dispatch_queue_create("new", DISPATCH_QUEUE_SERIAL);
  dispatch_queue_t queue = dispatch_queue_create("moved", DISPATCH_QUEUE_SERIAL);
  dispatch_set_target_queue(queue, old_target);
  auto runs = std::make_shared<Runs>();
  dispatch_semaphore_t old_held = dispatch_semaphore_create(0);
  dispatch_semaphore_t old_gate = dispatch_semaphore_create(0);
  dispatch_group_t queue_blocks = dispatch_group_create();
  // The first block puts a holding block on the old target, ahead of the drain that the full
  // batch hands back there; the holding block starts once that drain waits behind it. The queue
  // stays suspended until all its blocks are queued, so that its first batch is a full one.
  dispatch_suspend(queue);
  dispatch_group_async(queue_blocks, queue,
                       Runs::Block(runs, 0, true, true, [old_target, old_held, old_gate] {
                         dispatch_async(old_target, SignalAndHold(old_held, old_gate));
                       }));
  for (int i = 0; i < 39; ++i) {
    dispatch_group_async(queue_blocks, queue, Runs::Block(runs, 0, true, true));
  }
  dispatch_resume(queue);
  ASSERT_EQ(dispatch_semaphore_wait(old_held, Patience()), 0)
      << "the old target's holding block did not start within " << kPatienceSeconds << " s";

  dispatch_set_target_queue(queue, new_target);
  EXPECT_EQ(dispatch_group_wait(queue_blocks, Patience()), 0)
      << "the queue's blocks did not run on its new target within " << kPatienceSeconds
      << " s while the old one was busy";
  dispatch_semaphore_signal(old_gate);
  EXPECT_TRUE(runs->RunMainLoopUntilAllRan())
      << "the queue's blocks did not all run within " << kPatienceSeconds << " s";
  runs->Check("");
}

// A seeded random sequence of documented calls over a few queues, with a model of what each
// call promises: which blocks were accepted (and must run once), which must run in order on
// their serial queue, and which queues are suspended or reach the main queue, where a wait for
// a block would not end now.
class Sequence {
 public:
  explicit Sequence(uint32_t seed) : seed_(seed), random_(seed) {}

  // Runs `steps` random calls; false (with a failure) when a wait that must end did not.
  bool Run(int steps) {
    for (int i = 0; i < 3; ++i) Create();
    for (int step = 0; step < steps; ++step) {
      if (!Step()) return false;
    }
    return true;
  }

  // Opens every gate, resumes every queue and waits until every accepted block has run; then
  // checks the runs.
  void Finish() {
    OpenGates();
    for (Queue& q : queues_) {
      for (; q.suspended > 0; --q.suspended) dispatch_resume(q.queue);
    }
    Log("finish");
    EXPECT_TRUE(runs_->RunMainLoopUntilAllRan())
        << "accepted blocks did not all run within " << kPatienceSeconds << " s " << Context();
    runs_->Check(Context());
  }

  std::string Context() const { return "(seed " + std::to_string(seed_) + ":" + steps_ + ")"; }

 private:
  static constexpr int kGlobal = -1;
  static constexpr int kMain = -2;

  struct Queue {
    dispatch_queue_t queue;
    bool serial;
    int target = kGlobal;  // a queue's number, kGlobal or kMain
    int suspended = 0;
  };

  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  void Log(const std::string& step) { steps_ += " " + step; }
  std::string Name(int q) const {
    return q == kGlobal ? "global" : q == kMain ? "main" : "q" + std::to_string(q);
  }

  void Create() {
    const int number = static_cast<int>(queues_.size());
    const bool serial = Pick(3) != 0;
    queues_.push_back(
        {dispatch_queue_create(serial ? "serial" : "wide",
                               serial ? DISPATCH_QUEUE_SERIAL : DISPATCH_QUEUE_CONCURRENT),
         serial});
    Log(std::string(serial ? "serial" : "concurrent") + " " + Name(number));
  }

  // True when `queue` is `from` or one of its targets.
  bool Reaches(int from, int queue) const {
    for (int q = from; q >= 0; q = queues_[q].target) {
      if (q == queue) return true;
    }
    return false;
  }

  // True when a block queued on `queue` runs without this thread doing anything more.
  bool RunsOnItsOwn(int queue) const {
    int q = queue;
    for (; q >= 0; q = queues_[q].target) {
      if (queues_[q].suspended > 0) return false;
    }
    return q == kGlobal;
  }

  dispatch_block_t Block(int q, bool ordered, dispatch_block_t then = nullptr) {
    return Runs::Block(runs_, q, queues_[q].serial, ordered, std::move(then));
  }

  void OpenGates() {
    for (const dispatch_semaphore_t& gate : gates_) dispatch_semaphore_signal(gate);
    gates_.clear();
  }

  bool Step() {
    const int q = Pick(static_cast<int>(queues_.size()));
    Queue& queue = queues_[q];
    switch (Pick(13)) {
      case 0:
        if (queues_.size() < Runs::kMaxQueues) Create();
        return true;
      case 1:
        if (queue.suspended < 2) {
          Log("suspend " + Name(q));
          dispatch_suspend(queue.queue);
          ++queue.suspended;
        }
        return true;
      case 2:
        if (queue.suspended > 0) {
          Log("resume " + Name(q));
          dispatch_resume(queue.queue);
          --queue.suspended;
        }
        return true;
      case 3:
      case 4:
      case 5: {
        // Another queue when that closes no cycle, else a global or the main queue.
        const int pick = Pick(static_cast<int>(queues_.size()) + 2) - 2;
        const int target = pick >= 0 && Reaches(pick, q) ? kGlobal : pick;
        Log("target " + Name(q) + " " + Name(target));
        dispatch_set_target_queue(queue.queue, target == kGlobal ? nullptr
                                               : target == kMain ? dispatch_get_main_queue()
                                                                 : queues_[target].queue);
        queue.target = target;
        return true;
      }
      case 6:
      case 7:
        Log("async " + Name(q));
        dispatch_async(queue.queue, Block(q, true));
        return true;
      case 8: {
        Log("hold " + Name(q));
        dispatch_semaphore_t gate = dispatch_semaphore_create(0);
        gates_.push_back(gate);
        dispatch_async(queue.queue, Block(q, true, HoldUntilOpen(gate)));
        return true;
      }
      case 9: {
        Log("after " + Name(q));
        dispatch_after(dispatch_time(DISPATCH_TIME_NOW, Pick(2) * NSEC_PER_MSEC), queue.queue,
                       Block(q, false));
        return true;
      }
      case 10: {
        // A group of one block on this queue, whose notification goes to another queue.
        const int other = Pick(static_cast<int>(queues_.size()));
        Log("group " + Name(q) + " notify " + Name(other));
        dispatch_group_t group = dispatch_group_create();
        dispatch_group_async(group, queue.queue, Block(q, true));
        dispatch_group_notify(group, queues_[other].queue, Block(other, false));
        return true;
      }
      case 11: {
        // A block that signals; waited for when nothing holds it.
        Log("signal " + Name(q));
        OpenGates();
        dispatch_semaphore_t signalled = dispatch_semaphore_create(0);
        dispatch_async(queue.queue,
                       Block(q, true, [signalled] { dispatch_semaphore_signal(signalled); }));
        if (RunsOnItsOwn(q) && dispatch_semaphore_wait(signalled, Patience()) != 0) {
          ADD_FAILURE() << "a block of a queue that nothing holds did not run within "
                        << kPatienceSeconds << " s " << Context();
          return false;
        }
        return true;
      }
      default: {
        OpenGates();
        if (RunsOnItsOwn(q)) {
          Log("sync " + Name(q));
          platform::foundation::WaitWithin("dispatch_sync " + Context(),
                                           [&] { dispatch_sync(queue.queue, Block(q, true)); });
        } else {
          Log("run main");
          platform::dispatch::RunUntilIdle();
        }
        return true;
      }
    }
  }

  const uint32_t seed_;
  std::mt19937 random_;
  std::vector<Queue> queues_;
  std::vector<dispatch_semaphore_t> gates_;  // not opened yet
  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();
  std::string steps_;
};

TEST(RetargetSequenceTest, EveryAcceptedBlockRunsOnceAndInOrder) {
  constexpr uint32_t kSequences = 300;
  constexpr int kSteps = 60;
  for (uint32_t seed = 1; seed <= kSequences; ++seed) {
    Sequence sequence(seed);
    const bool ran = sequence.Run(kSteps);
    sequence.Finish();
    if (!ran || HasFailure()) return;  // one sequence's account is enough
  }
}

}  // namespace
