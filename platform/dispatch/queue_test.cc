#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/queue_internal.h"
#include "platform/foundation/wait_within.h"

namespace {

using ::testing::ElementsAre;

// A guard against hanging tests only; nothing here depends on how long anything takes: a
// wait for work of milliseconds fails after this long instead of hanging.
constexpr int kPatienceSeconds = 5;
dispatch_time_t Patience() {
  return dispatch_time(DISPATCH_TIME_NOW, kPatienceSeconds * NSEC_PER_SEC);
}
// The failure message of a wait for `what` that ran out of patience.
std::string Late(const char* what) {
  return std::string(what) + " not signalled within " + std::to_string(kPatienceSeconds) + " s";
}

std::string ThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// Records blocks that run at the same time as another block of the same checker.
class OverlapChecker {
 public:
  void Enter() {
    if (inside_.fetch_add(1) != 0) overlaps_.fetch_add(1);
  }
  void Leave() { inside_.fetch_sub(1); }
  int overlaps() const { return overlaps_.load(); }

 private:
  std::atomic<int> inside_{0};
  std::atomic<int> overlaps_{0};
};

TEST(SerialQueueTest, RunsBlocksOneAtATimeInQueueOrder) {
  dispatch_queue_t queue = dispatch_queue_create("fifo", DISPATCH_QUEUE_SERIAL);
  std::vector<int> order;  // unguarded on purpose: the queue is the only guard
  OverlapChecker checker;
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < 250; ++i) {
        // Every tenth block is synchronous: it runs on the producer's thread, in its turn.
        auto block = [&, value = p * 1000 + i] {
          checker.Enter();
          order.push_back(value);
          checker.Leave();
        };
        if (i % 10 == 9) {
          dispatch_sync(queue, block);
        } else {
          dispatch_async(queue, block);
        }
      }
    });
  }
  for (std::thread& t : producers) t.join();
  dispatch_sync(queue, [] {});

  ASSERT_EQ(order.size(), 1000u);
  EXPECT_EQ(checker.overlaps(), 0);
  // Each producer's blocks ran in the order it queued them.
  std::vector<int> last(4, -1);
  for (int value : order) {
    const int p = value / 1000;
    EXPECT_GT(value % 1000, last[p]) << "producer " << p;
    last[p] = value % 1000;
  }
}

TEST(SerialQueueTest, QueuesSharingASerialTargetNeverOverlap) {
  dispatch_queue_t target = dispatch_queue_create("target", DISPATCH_QUEUE_SERIAL);
  dispatch_queue_t a = dispatch_queue_create("a", DISPATCH_QUEUE_SERIAL);
  dispatch_queue_t b = dispatch_queue_create("b", DISPATCH_QUEUE_CONCURRENT);
  dispatch_set_target_queue(a, target);
  dispatch_set_target_queue(b, target);
  OverlapChecker checker;
  std::vector<int> a_order;
  int b_runs = 0;
  for (int i = 0; i < 200; ++i) {
    dispatch_async(a, [&, i] {
      checker.Enter();
      a_order.push_back(i);
      checker.Leave();
    });
    auto b_block = [&] {
      checker.Enter();
      ++b_runs;
      checker.Leave();
    };
    // Now and then on this thread, in the target's turn.
    if (i % 20 == 0) {
      dispatch_sync(b, b_block);
    } else {
      dispatch_async(b, b_block);
    }
  }
  dispatch_sync(a, [] {});
  dispatch_sync(b, [] {});
  dispatch_sync(target, [] {});

  EXPECT_EQ(checker.overlaps(), 0);
  EXPECT_EQ(b_runs, 200);
  ASSERT_EQ(a_order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(a_order[i], i);
}

// A serial queue's backlog does not keep a shared serial target to itself: another queue's block,
// queued once the backlog has begun to run, runs before the backlog ends.
TEST(SerialQueueTest, ABacklogYieldsItsSerialTargetToAnotherQueue) {
  constexpr int kBacklog = 100;
  dispatch_queue_t target = dispatch_queue_create("target", DISPATCH_QUEUE_SERIAL);
  dispatch_queue_t busy = dispatch_queue_create("busy", DISPATCH_QUEUE_SERIAL);
  dispatch_queue_t other = dispatch_queue_create("other", DISPATCH_QUEUE_SERIAL);
  dispatch_set_target_queue(busy, target);
  dispatch_set_target_queue(other, target);
  auto order = std::make_shared<std::vector<int>>();  // the target runs one block at a time
  dispatch_group_t ran = dispatch_group_create();
  dispatch_suspend(busy);  // the whole backlog is queued before it runs
  dispatch_group_async(ran, busy, [order, ran, other] {
    order->push_back(0);
    dispatch_group_async(ran, other, [order] { order->push_back(-1); });
  });
  for (int i = 1; i < kBacklog; ++i) {
    dispatch_group_async(ran, busy, [order, i] { order->push_back(i); });
  }
  dispatch_resume(busy);
  ASSERT_EQ(dispatch_group_wait(ran, Patience()), 0) << Late("the blocks");
  ASSERT_EQ(order->size(), size_t{kBacklog + 1});
  EXPECT_NE(order->back(), -1) << "the other queue's block waited for the whole backlog";
}

// Once a queue along a serial queue's chain is suspended, no further block of the serial queue
// starts (the one running goes on), whether the suspended queue is its serial or concurrent target
// or one further up; after the resume the rest run.
TEST(SerialQueueTest, ASuspendedQueueAlongTheChainStartsNoFurtherBlock) {
  struct Case {
    const char* name;
    bool concurrent_target;
    bool suspend_further_up;
  };
  for (const Case& c : {Case{"serial target", false, false}, Case{"concurrent target", true, false},
                        Case{"further up", false, true}}) {
    SCOPED_TRACE(c.name);
    dispatch_queue_t top = dispatch_queue_create(
        "top", c.concurrent_target ? DISPATCH_QUEUE_CONCURRENT : DISPATCH_QUEUE_SERIAL);
    dispatch_queue_t target = top;
    if (c.suspend_further_up) {
      target = dispatch_queue_create("target", DISPATCH_QUEUE_SERIAL);
      dispatch_set_target_queue(target, top);
    }
    dispatch_queue_t queue = dispatch_queue_create("queue", DISPATCH_QUEUE_SERIAL);
    dispatch_set_target_queue(queue, target);
    auto started = std::make_shared<std::atomic<int>>(0);
    dispatch_semaphore_t first = dispatch_semaphore_create(0);
    dispatch_semaphore_t release = dispatch_semaphore_create(0);
    dispatch_group_t ran = dispatch_group_create();
    constexpr int kBlocks = 10;
    for (int i = 0; i < kBlocks; ++i) {
      dispatch_group_async(ran, queue, [started, first, release, i] {
        ++*started;
        if (i > 0) return;
        dispatch_semaphore_signal(first);
        dispatch_semaphore_wait(release, Patience());
      });
    }
    ASSERT_EQ(dispatch_semaphore_wait(first, Patience()), 0) << Late("the first block");
    dispatch_suspend(top);
    dispatch_semaphore_signal(release);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // time to start more, if it could
    EXPECT_EQ(started->load(), 1);
    dispatch_resume(top);
    ASSERT_EQ(dispatch_group_wait(ran, Patience()), 0) << Late("the blocks");
    EXPECT_EQ(started->load(), kBlocks);
  }
}

TEST(ConcurrentQueueTest, BlockedBlocksDoNotStarveALaterOne) {
  dispatch_queue_t queue = dispatch_queue_create("wide", DISPATCH_QUEUE_CONCURRENT);
  dispatch_semaphore_t release = dispatch_semaphore_create(0);
  dispatch_semaphore_t later_ran = dispatch_semaphore_create(0);
  dispatch_group_t blocked = dispatch_group_create();
  for (int i = 0; i < 100; ++i) {
    dispatch_group_async(blocked, queue,
                         [release] { dispatch_semaphore_wait(release, DISPATCH_TIME_FOREVER); });
  }
  dispatch_async(queue, [later_ran] { dispatch_semaphore_signal(later_ran); });

  EXPECT_EQ(dispatch_semaphore_wait(later_ran, Patience()), 0) << Late("later_ran");
  for (int i = 0; i < 100; ++i) dispatch_semaphore_signal(release);
  EXPECT_EQ(dispatch_group_wait(blocked, Patience()), 0) << Late("blocked");
}

// A block that a concurrent queue passed to its busy target and that has not started when the
// queue is suspended waits for the resume, also when the queue changes target meanwhile.
TEST(ConcurrentQueueTest, ABlockPassedOnWaitsForTheResumeOfItsSuspendedQueue) {
  for (bool retarget : {false, true}) {
    SCOPED_TRACE(retarget ? "retargeted while suspended" : "same target");
    dispatch_queue_t busy = dispatch_queue_create("busy", DISPATCH_QUEUE_SERIAL);
    dispatch_queue_t wide = dispatch_queue_create("wide", DISPATCH_QUEUE_CONCURRENT);
    dispatch_set_target_queue(wide, busy);
    dispatch_semaphore_t held = dispatch_semaphore_create(0);
    dispatch_semaphore_t gate = dispatch_semaphore_create(0);
    dispatch_async(busy, [held, gate] {
      dispatch_semaphore_signal(held);
      dispatch_semaphore_wait(gate, Patience());
    });
    ASSERT_EQ(dispatch_semaphore_wait(held, Patience()), 0) << Late("held");

    auto ran = std::make_shared<std::atomic<bool>>(false);
    dispatch_semaphore_t done = dispatch_semaphore_create(0);
    dispatch_async(wide, [ran, done] {
      ran->store(true);
      dispatch_semaphore_signal(done);
    });
    dispatch_suspend(wide);
    dispatch_queue_t idle = dispatch_queue_create("idle", DISPATCH_QUEUE_SERIAL);
    if (retarget) dispatch_set_target_queue(wide, idle);
    dispatch_semaphore_signal(gate);
    // Each target has reached whatever the suspended queue passed it.
    dispatch_sync(busy, [] {});
    dispatch_sync(idle, [] {});

    EXPECT_FALSE(ran->load());
    EXPECT_EQ(platform::dispatch::QueuedBlockCount(wide), 1u);
    dispatch_resume(wide);
    EXPECT_EQ(dispatch_semaphore_wait(done, Patience()), 0) << Late("done");
  }
}

// A dispatch_sync() onto a suspended concurrent queue, or onto a queue whose chain passes through
// one, runs its block only after the resume, also where the caller could otherwise run at once
// (a concurrent queue, or an idle serial queue it may take, with only concurrent queues above).
// Each block records whether the resume had come. The resume comes a second after every caller
// began its call: a block run at once on the caller would have to wait that long for a core.
TEST(ConcurrentQueueTest, ASyncOntoOrUnderASuspendedQueueRunsAfterTheResume) {
  struct Row {
    const char* name;
    // The queues from the one under the suspended queue down to the sync's queue.
    std::vector<dispatch_queue_attr_t> under;
  };
  const std::vector<Row> rows = {
      {"the suspended queue itself", {}},
      {"an idle serial queue on it", {DISPATCH_QUEUE_SERIAL}},
      {"a concurrent queue on it", {DISPATCH_QUEUE_CONCURRENT}},
      {"an idle serial queue two levels under it",
       {DISPATCH_QUEUE_CONCURRENT, DISPATCH_QUEUE_SERIAL}},
  };
  struct Caller {
    dispatch_queue_t suspended;
    dispatch_queue_t queue;
    std::atomic<bool> ran_after_resume{false};
    std::thread thread;
  };
  std::vector<Caller> callers(rows.size());
  std::atomic<bool> resumed{false};
  dispatch_semaphore_t calling = dispatch_semaphore_create(0);
  for (size_t r = 0; r < rows.size(); ++r) {
    Caller& c = callers[r];
    c.suspended = dispatch_queue_create("suspended", DISPATCH_QUEUE_CONCURRENT);
    dispatch_suspend(c.suspended);
    c.queue = c.suspended;
    for (dispatch_queue_attr_t attr : rows[r].under) {
      dispatch_queue_t below = dispatch_queue_create("under", attr);
      dispatch_set_target_queue(below, c.queue);
      c.queue = below;
    }
    c.thread = std::thread([&c, &resumed, calling] {
      dispatch_semaphore_signal(calling);
      dispatch_sync(c.queue, [&] { c.ran_after_resume = resumed.load(); });
    });
  }
  for (size_t r = 0; r < rows.size(); ++r) {
    EXPECT_EQ(dispatch_semaphore_wait(calling, Patience()), 0) << Late("a caller's start");
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // time for a block run at once to show
  resumed = true;
  for (Caller& c : callers) dispatch_resume(c.suspended);
  platform::foundation::WaitWithin("the dispatch_sync() callers to return", [&] {
    for (Caller& c : callers) c.thread.join();
  });
  for (size_t r = 0; r < rows.size(); ++r) {
    EXPECT_TRUE(callers[r].ran_after_resume) << rows[r].name << ": the block ran before the resume";
  }
}

TEST(QueueTest, AQueuedBlockKeepsItsQueueAlive) {
  dispatch_semaphore_t go = dispatch_semaphore_create(0);
  dispatch_group_t group = dispatch_group_create();
  std::atomic<int> ran{0};
  {
    dispatch_queue_t queue = dispatch_queue_create("short-lived", DISPATCH_QUEUE_SERIAL);
    dispatch_queue_t inner = dispatch_queue_create("inner", DISPATCH_QUEUE_SERIAL);
    dispatch_set_target_queue(inner, queue);
    dispatch_group_async(group, queue,
                         [go] { dispatch_semaphore_wait(go, DISPATCH_TIME_FOREVER); });
    for (int i = 0; i < 10; ++i) dispatch_group_async(group, inner, [&ran] { ++ran; });
  }
  dispatch_semaphore_signal(go);
  EXPECT_EQ(dispatch_group_wait(group, Patience()), 0) << Late("group");
  EXPECT_EQ(ran.load(), 10);
}

TEST(QueueTest, SyncRunsTheBlockOnTheCallingThreadInItsTurn) {
  dispatch_queue_t target = dispatch_queue_create("target", DISPATCH_QUEUE_SERIAL);
  dispatch_queue_t through_target = dispatch_queue_create("through target", nullptr);
  dispatch_set_target_queue(through_target, target);
  dispatch_queue_t concurrent = dispatch_queue_create("concurrent", DISPATCH_QUEUE_CONCURRENT);
  // A queue with work queued before, a queue behind a serial target and an idle queue take
  // different ways to the block's turn.
  for (bool busy : {true, false}) {
    for (const dispatch_queue_t& queue :
         {through_target, dispatch_queue_create("plain", DISPATCH_QUEUE_SERIAL)}) {
      SCOPED_TRACE(std::string(dispatch_queue_get_label(queue)) + (busy ? ", busy" : ", idle"));
      std::vector<std::string> seen;
      bool on_main = false;
      std::string label;
      if (busy) dispatch_async(queue, [&] { seen.push_back("async"); });
      dispatch_sync(queue, [&] {
        seen.push_back("sync");
        on_main = IsMainThread();
        label = dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL);
        // Neither of these waits for a queue this thread holds.
        dispatch_sync(concurrent, [&] {
          dispatch_sync(concurrent, [&] { seen.push_back("nested concurrent"); });
        });
      });
      if (busy) {
        EXPECT_THAT(seen, ElementsAre("async", "sync", "nested concurrent"));
      } else {
        EXPECT_THAT(seen, ElementsAre("sync", "nested concurrent"));
      }
      EXPECT_TRUE(on_main);
      EXPECT_EQ(label, dispatch_queue_get_label(queue));
    }
  }
}

TEST(QueueTest, LabelsAndThreadNames) {
  dispatch_queue_t long_label = dispatch_queue_create("JQXTrassenAutoCounters", nullptr);
  dispatch_queue_t unlabelled = dispatch_queue_create(nullptr, DISPATCH_QUEUE_CONCURRENT);
  dispatch_queue_t inner = dispatch_queue_create("Brandolin", DISPATCH_QUEUE_SERIAL);
  dispatch_set_target_queue(inner, long_label);

  // Asynchronous blocks run on worker threads, which carry the queue's label.
  std::string label, name, unlabelled_label, unlabelled_name, inner_label, inner_name;
  dispatch_group_t group = dispatch_group_create();
  dispatch_group_async(group, long_label, [&] {
    label = dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL);
    name = ThreadName();
  });
  dispatch_group_async(group, unlabelled, [&] {
    unlabelled_label = dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL);
    unlabelled_name = ThreadName();
  });
  dispatch_group_async(group, inner, [&] {
    inner_label = dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL);
    inner_name = ThreadName();
  });
  ASSERT_EQ(dispatch_group_wait(group, Patience()), 0) << Late("group");

  EXPECT_EQ(label, "JQXTrassenAutoCounters");
  EXPECT_EQ(name, "JQXTrassenAutoC");
  EXPECT_EQ(unlabelled_label, "");
  EXPECT_EQ(unlabelled_name, "dispatch-worker");
  EXPECT_EQ(inner_label, "Brandolin");
  EXPECT_EQ(inner_name, "Brandolin");
  EXPECT_STREQ(dispatch_queue_get_label(long_label), "JQXTrassenAutoCounters");

  // Outside any queue: the main queue on the main thread, nothing elsewhere.
  EXPECT_STREQ(dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL),
               dispatch_queue_get_label(dispatch_get_main_queue()));
  const char* off_queue = "unset";
  std::thread([&] { off_queue = dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL); }).join();
  EXPECT_EQ(off_queue, nullptr);
}

TEST(QueueTest, AttributesCarryQualityOfService) {
  dispatch_queue_attr_t attr =
      dispatch_queue_attr_make_with_qos_class(DISPATCH_QUEUE_SERIAL, QOS_CLASS_UTILITY, -3);
  EXPECT_EQ(attr, dispatch_queue_attr_make_with_qos_class(nullptr, QOS_CLASS_UTILITY, -3));
  dispatch_queue_t queue = dispatch_queue_create("JQXLogWriter", attr);
  int priority = 1;
  EXPECT_EQ(dispatch_queue_get_qos_class(queue, &priority), QOS_CLASS_UTILITY);
  EXPECT_EQ(priority, -3);
  EXPECT_EQ(
      dispatch_queue_attr_make_with_qos_class(nullptr, static_cast<dispatch_qos_class_t>(0x42), 0),
      nullptr);

  dispatch_queue_attr_t concurrent = dispatch_queue_attr_make_with_qos_class(
      DISPATCH_QUEUE_CONCURRENT, QOS_CLASS_USER_INITIATED, 0);
  ASSERT_NE(concurrent, nullptr);
  EXPECT_TRUE(concurrent->concurrent);
}

TEST(QueueTest, GlobalQueuesByQualityOfServiceAndPriority) {
  struct Case {
    long identifier;
    long same_as;
  };
  for (const Case& c : {Case{DISPATCH_QUEUE_PRIORITY_HIGH, QOS_CLASS_USER_INITIATED},
                        Case{DISPATCH_QUEUE_PRIORITY_DEFAULT, QOS_CLASS_DEFAULT},
                        Case{DISPATCH_QUEUE_PRIORITY_LOW, QOS_CLASS_UTILITY},
                        Case{DISPATCH_QUEUE_PRIORITY_BACKGROUND, QOS_CLASS_BACKGROUND}}) {
    dispatch_queue_t queue = dispatch_get_global_queue(c.identifier, 0);
    ASSERT_NE(queue, nullptr) << c.identifier;
    EXPECT_EQ(queue, dispatch_get_global_queue(c.same_as, 0)) << c.identifier;
    EXPECT_EQ(dispatch_queue_get_qos_class(queue, nullptr), c.same_as);
  }
  EXPECT_NE(dispatch_get_global_queue(QOS_CLASS_USER_INTERACTIVE, 0), nullptr);
  EXPECT_EQ(dispatch_get_global_queue(QOS_CLASS_USER_INTERACTIVE, 1), nullptr);
  EXPECT_EQ(dispatch_get_global_queue(7, 0), nullptr);

  dispatch_queue_t global = dispatch_get_global_queue(QOS_CLASS_UTILITY, 0);
  std::string label;
  dispatch_sync(global, [&] { label = dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL); });
  EXPECT_EQ(label, dispatch_queue_get_label(global));
}

TEST(MainQueueTest, RunUntilIdleRunsQueuedBlocksAndTheirFollowers) {
  std::vector<std::string> seen;  // touched only on the main thread
  bool all_on_main = true;
  dispatch_queue_t main = dispatch_get_main_queue();
  dispatch_async(main, [&] {
    all_on_main &= IsMainThread();
    seen.push_back("first");
    dispatch_async(main, [&] { seen.push_back("follower"); });
  });
  dispatch_sync(dispatch_queue_create("worker", nullptr), [&] {
    dispatch_async(main, [&] {
      all_on_main &= IsMainThread();
      seen.push_back("from worker");
    });
  });
  EXPECT_TRUE(seen.empty());

  platform::dispatch::RunUntilIdle();
  EXPECT_THAT(seen, ElementsAre("first", "from worker", "follower"));
  EXPECT_TRUE(all_on_main);

  // A suspended main queue keeps its blocks.
  dispatch_suspend(main);
  dispatch_async(main, [&] { seen.push_back("after resume"); });
  platform::dispatch::RunUntilIdle();
  EXPECT_EQ(seen.size(), 3u);
  dispatch_resume(main);
  platform::dispatch::RunUntilIdle();
  EXPECT_EQ(seen.back(), "after resume");
}

TEST(MainQueueTest, RunMainLoopUntilServesBlocksFromOtherThreads) {
  int delivered = 0;  // main thread only
  dispatch_queue_t worker = dispatch_queue_create("producer", nullptr);
  for (int i = 0; i < 5; ++i) {
    dispatch_async(worker,
                   [&] { dispatch_async(dispatch_get_main_queue(), [&] { ++delivered; }); });
  }
  EXPECT_TRUE(platform::dispatch::RunMainLoopUntil([&] { return delivered == 5; },
                                                   std::chrono::seconds(kPatienceSeconds)))
      << "5 blocks sent to the main queue did not all run";
  EXPECT_FALSE(
      platform::dispatch::RunMainLoopUntil([] { return false; }, std::chrono::milliseconds(1)));
}

// Blocks handed to a queue count for it; the drain that a serial queue hands its target for them
// is no block of the target.
TEST(QueuedBlockCountTest, CountsBlocksHandedToTheQueueNotDrainsOfQueuesTargetingIt) {
  using platform::dispatch::QueuedBlockCount;
  dispatch_queue_t main = dispatch_get_main_queue();
  platform::dispatch::RunUntilIdle();
  dispatch_queue_t target = dispatch_queue_create("target", DISPATCH_QUEUE_SERIAL);
  dispatch_suspend(target);
  for (const dispatch_queue_t& held_by : {target, main}) {
    SCOPED_TRACE(dispatch_queue_get_label(held_by));
    dispatch_queue_t inner = dispatch_queue_create("inner", DISPATCH_QUEUE_SERIAL);
    dispatch_set_target_queue(inner, held_by);
    dispatch_async(inner, [] {});
    dispatch_async(inner, [] {});
    dispatch_async(held_by, [] {});
    EXPECT_EQ(QueuedBlockCount(inner), 2u);
    EXPECT_EQ(QueuedBlockCount(held_by), 1u);
  }
  platform::dispatch::RunUntilIdle();
  EXPECT_EQ(QueuedBlockCount(main), 0u);
  dispatch_resume(target);
  dispatch_sync(target, [] {});
  EXPECT_EQ(QueuedBlockCount(target), 0u);
}

// A dispatch_sync() caller waiting on another thread for the main queue, directly or through a
// serial queue that targets it, hands no block to either queue.
TEST(QueuedBlockCountTest, ASyncCallerWaitingThroughTheMainQueueIsNoQueuedBlock) {
  using platform::dispatch::QueuedBlockCount;
  dispatch_queue_t main = dispatch_get_main_queue();
  platform::dispatch::RunUntilIdle();
  dispatch_queue_t on_main = dispatch_queue_create("on main", DISPATCH_QUEUE_SERIAL);
  dispatch_set_target_queue(on_main, main);
  for (const dispatch_queue_t& queue : {main, on_main}) {
    SCOPED_TRACE(dispatch_queue_get_label(queue));
    bool ran = false;  // main thread only
    std::thread caller([&] { dispatch_sync(queue, [&] { ran = true; }); });
    // Returns once the caller's block, or the drain of the queue that holds it, is on the main
    // queue.
    platform::dispatch::internal::WaitForMainQueueWork(
        [] { return false; },
        std::chrono::steady_clock::now() + std::chrono::seconds(kPatienceSeconds));
    EXPECT_EQ(QueuedBlockCount(main), 0u);
    EXPECT_EQ(QueuedBlockCount(queue), 0u);
    EXPECT_TRUE(platform::dispatch::internal::RunOneMainQueueBlock())
        << "nothing of the caller reached the main queue within " << kPatienceSeconds << " s";
    platform::foundation::WaitWithin("the dispatch_sync() caller to return", [&] {
      platform::dispatch::RunMainLoopUntil([&] { return ran; });
      caller.join();
    });
  }
}

// QueuedBlockCount() reads a serial queue, and the queue of a timer whose run waits there, while
// other threads queue blocks, run them and suspend and resume the timer. ThreadSanitizer reports
// a read outside their locks.
TEST(QueuedBlockCountTest, ReadsAQueueThatOtherThreadsChange) {
  using platform::dispatch::QueuedBlockCount;
  constexpr int kProducers = 2;
  constexpr int kBlocksEach = 200;
  dispatch_queue_t queue = dispatch_queue_create("busy", DISPATCH_QUEUE_SERIAL);
  dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
  dispatch_semaphore_t cancelled = dispatch_semaphore_create(0);
  dispatch_source_set_event_handler(timer, [] {});
  dispatch_source_set_cancel_handler(timer, [cancelled] { dispatch_semaphore_signal(cancelled); });
  dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, 20 * NSEC_PER_USEC, 0);
  dispatch_resume(timer);
  // The queue holds the blocks, and a run of the timer, until every producer has queued its
  // blocks; then it runs them while the reader goes on. The gate itself has left the queue before
  // anything is read: a worker that a busy machine starts late would otherwise count it too.
  dispatch_semaphore_t gate_runs = dispatch_semaphore_create(0);
  dispatch_semaphore_t produced = dispatch_semaphore_create(0);
  dispatch_async(queue, [gate_runs, produced] {
    dispatch_semaphore_signal(gate_runs);
    dispatch_semaphore_wait(produced, Patience());
  });
  platform::foundation::WaitWithin("the gate block to start", [&] {
    dispatch_semaphore_wait(gate_runs, DISPATCH_TIME_FOREVER);
  });

  std::atomic<bool> reading{false};
  std::atomic<int> producing{kProducers};
  std::atomic<bool> ran_all{false};
  size_t most = 0;  // the reader's
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    do {
      most = std::max(most, QueuedBlockCount(queue));
      reading = true;
    } while (!ran_all);
  });
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&] {
      while (!reading) std::this_thread::yield();
      for (int i = 0; i < kBlocksEach; ++i) dispatch_async(queue, [] {});
      if (--producing == 0) {
        dispatch_async(queue, [&] { ran_all = true; });
        dispatch_semaphore_signal(produced);
      }
    });
  }
  threads.emplace_back([&] {
    while (!ran_all) {
      dispatch_suspend(timer);
      dispatch_resume(timer);
    }
  });
  platform::foundation::WaitWithin("the reader, producers and timer switcher to end", [&] {
    for (std::thread& t : threads) t.join();
  });

  // Every block queued, the last one and a run of the timer.
  EXPECT_LE(most, kProducers * kBlocksEach + 2u);
  dispatch_source_cancel(timer);
  EXPECT_EQ(dispatch_semaphore_wait(cancelled, Patience()), 0) << Late("cancelled");
  dispatch_sync(queue, [] {});
  EXPECT_EQ(QueuedBlockCount(queue), 0u);
}

TEST(MainThreadTest, RegisteredThreadBecomesTheMainThread) {
  EXPECT_TRUE(IsMainThread());
  bool other_is_main = true;
  std::thread([&] { other_is_main = IsMainThread(); }).join();
  EXPECT_FALSE(other_is_main);

  bool registered_is_main = false;
  std::thread([&] {
    platform::dispatch::RegisterMainThread();
    registered_is_main = IsMainThread();
  }).join();
  EXPECT_TRUE(registered_is_main);
  EXPECT_FALSE(IsMainThread());
  platform::dispatch::RegisterMainThread();
  EXPECT_TRUE(IsMainThread());
}

TEST(WorkerPoolTest, IdleWorkersEnd) {
  dispatch_group_t group = dispatch_group_create();
  dispatch_queue_t queue = dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0);
  for (int i = 0; i < 8; ++i) dispatch_group_async(group, queue, [] {});
  ASSERT_EQ(dispatch_group_wait(group, Patience()), 0) << Late("group");
  EXPECT_GT(platform::dispatch::WorkerThreadCount(), 0);

  platform::dispatch::SetWorkerIdleTimeout(std::chrono::milliseconds(1));
  const dispatch_time_t give_up = Patience();
  while (platform::dispatch::WorkerThreadCount() > 0 &&
         dispatch_time(DISPATCH_TIME_NOW, 0) < give_up) {
    std::this_thread::yield();
  }
  EXPECT_EQ(platform::dispatch::WorkerThreadCount(), 0);

  // New work starts new workers.
  platform::dispatch::SetWorkerIdleTimeout(std::chrono::seconds(5));
  int ran = 0;
  dispatch_sync(queue, [&] { ran = 1; });
  EXPECT_EQ(ran, 1);
}

// Misuse that the stand-in turns into a failed check with a clear message.
struct MisuseCase {
  const char* name;
  std::function<void()> misuse;
  const char* message;
};

void PrintTo(const MisuseCase& c, std::ostream* os) { *os << c.name; }

class QueueMisuseDeathTest : public ::testing::TestWithParam<MisuseCase> {};

TEST_P(QueueMisuseDeathTest, FailsWithAClearMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(GetParam().misuse(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueueMisuseDeathTest,
    ::testing::Values(
        MisuseCase{"SyncOnTheRunningQueue",
                   [] {
                     dispatch_queue_t queue = dispatch_queue_create("Brandolin", nullptr);
                     dispatch_sync(queue, [queue] { dispatch_sync(queue, [] {}); });
                   },
                   "dispatch_sync on queue \"Brandolin\" from a block running on that queue "
                   "would deadlock"},
        MisuseCase{"SyncThroughATargetQueue",
                   [] {
                     dispatch_queue_t outer = dispatch_queue_create("ZRBLogMultiplexer", nullptr);
                     dispatch_queue_t inner =
                         dispatch_queue_create("inner", DISPATCH_QUEUE_CONCURRENT);
                     dispatch_set_target_queue(inner, outer);
                     dispatch_sync(outer, [inner] { dispatch_sync(inner, [] {}); });
                   },
                   "dispatch_sync on queue \"inner\" from a block running on its target queue "
                   "\"ZRBLogMultiplexer\" would deadlock"},
        MisuseCase{"SyncOnTheMainQueueFromTheMainThread",
                   [] { dispatch_sync(dispatch_get_main_queue(), [] {}); },
                   "dispatch_sync on queue \"com.apple.main-thread\" from a block running on "
                   "that queue would deadlock"},
        MisuseCase{"ResumeWithoutSuspend",
                   [] { dispatch_resume(dispatch_queue_create("JQXLogWriter", nullptr)); },
                   "queue \"JQXLogWriter\" resumed more often than suspended"},
        MisuseCase{"TargetCycle",
                   [] {
                     dispatch_queue_t a = dispatch_queue_create("a", nullptr);
                     dispatch_queue_t b = dispatch_queue_create("b", nullptr);
                     dispatch_set_target_queue(b, a);
                     dispatch_set_target_queue(a, b);
                   },
                   "queue \"a\" would target itself"},
        // Two threads close the cycle at once. Long chains above both queues keep each call's
        // look along the other's chain going while the other call runs.
        MisuseCase{"TargetCycleFromTwoThreads",
                   [] {
                     constexpr int kChain = 2000;
                     dispatch_queue_t a = dispatch_queue_create("a", nullptr);
                     dispatch_queue_t b = dispatch_queue_create("b", nullptr);
                     std::vector<dispatch_queue_t> chains;
                     for (const dispatch_queue_t& start : {a, b}) {
                       dispatch_queue_t below = start;
                       for (int i = 0; i < kChain; ++i) {
                         chains.push_back(dispatch_queue_create("link", nullptr));
                         dispatch_set_target_queue(below, chains.back());
                         below = chains.back();
                       }
                     }
                     std::atomic<int> ready{0};
                     auto retarget = [&ready](const dispatch_queue_t& q, dispatch_queue_t to) {
                       ready.fetch_add(1);
                       while (ready.load() < 2) {
                       }
                       dispatch_set_target_queue(q, std::move(to));
                     };
                     std::thread one(retarget, a, b);
                     std::thread other(retarget, b, a);
                     one.join();
                     other.join();
                   },
                   "queue \"[ab]\" would target itself"}),
    [](const ::testing::TestParamInfo<MisuseCase>& info) { return info.param.name; });

}  // namespace
