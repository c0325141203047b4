// dispatch_sync() onto queues that the process's end has stopped, as a host's threads and its own
// clean-up meet them: every such sync returns, whenever it began to wait, and runs its block as the
// queue's work (nothing else of the queue or of its serial targets runs meanwhile) or not at all.
// The stop is once per process, so each case runs in a child.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/exit_test_util.h"
#include "platform/dispatch/stop_at_exit.h"

namespace {

using platform::dispatch::ExitStage;
using platform::dispatch::testing::AwaitOrEnd;
using platform::dispatch::testing::Occupy;
using platform::dispatch::testing::Serial;
using platform::dispatch::testing::SerialOn;

// A serial queue that targets `target`.
// A block that must never run: queued before the stop, or on a queue the stop has stopped.
void QueueNeverRun(const dispatch_queue_t& queue) {
  dispatch_async(queue, [] { std::fprintf(stderr, "queued block ran\n"); });
}

// Two syncs one after the other onto `queue`, each printing the queue it ran as.
void SyncTwiceAndSay(const dispatch_queue_t& queue) {
  for (int i = 1; i <= 2; ++i) {
    dispatch_sync(queue, [i] {
      std::fprintf(stderr, "sync %d ran on \"%s\"\n", i,
                   dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL));
    });
  }
  std::fprintf(stderr, "syncs returned\n");
}

// A queue the stop has stopped, and where its work (or that of the queue a host syncs onto)
// waited when the stop came. Each case syncs twice after the stop: both run on the caller, as the
// synced queue's work; a block queued before the stop never runs, and the stop names no queue as
// still running.
struct StoppedChain {
  const char* name;
  // Builds the queues, queues work and stops; answers the queue to sync onto.
  std::function<dispatch_queue_t()> set_up;
  const char* synced_label;
};

void PrintTo(const StoppedChain& chain, std::ostream* out) { *out << chain.name; }

class StoppedChainDeathTest : public ::testing::TestWithParam<StoppedChain> {};

TEST_P(StoppedChainDeathTest, SyncsAfterTheStopRunOnTheCaller) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const StoppedChain chain = GetParam();
  EXPECT_EXIT(
      {
        alarm(60);  // a hang fails the case instead of holding it
        SyncTwiceAndSay(chain.set_up());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      std::string("^sync 1 ran on \"") + chain.synced_label + "\"\nsync 2 ran on \"" +
          chain.synced_label + "\"\nsyncs returned\n$");
}

INSTANTIATE_TEST_SUITE_P(
    Chains, StoppedChainDeathTest,
    ::testing::Values(
        StoppedChain{"StoppedQueue",
                     [] {
                       dispatch_queue_t queue = Serial("Q");
                       platform::dispatch::StopAtExit(queue);
                       platform::dispatch::StopQueuesForExit();
                       return queue;
                     },
                     "Q"},
        // Its turn waits in a target that the host holds: nothing of the queue runs.
        StoppedChain{"TargetHeldByTheHost",
                     [] {
                       dispatch_queue_t target = Serial("T");
                       dispatch_queue_t queue = SerialOn("Q", target);
                       platform::dispatch::StopAtExit(queue);
                       dispatch_suspend(target);
                       QueueNeverRun(queue);
                       platform::dispatch::StopQueuesForExit();
                       return queue;
                     },
                     "Q"},
        // Its turn waits in a registered target of an earlier stage, stopped before it.
        StoppedChain{"TargetStoppedEarlier",
                     [] {
                       dispatch_queue_t target = Serial("T");
                       dispatch_queue_t queue = SerialOn("Q", target);
                       platform::dispatch::StopAtExit(target, ExitStage::kFirst);
                       platform::dispatch::StopAtExit(queue, ExitStage::kLast);
                       dispatch_semaphore_t release = dispatch_semaphore_create(0);
                       Occupy(target, release);
                       QueueNeverRun(queue);
                       std::thread([release] {
                         while (!platform::dispatch::ProcessIsEnding()) {
                           std::this_thread::sleep_for(std::chrono::milliseconds(1));
                         }
                         dispatch_semaphore_signal(release);
                       }).detach();
                       platform::dispatch::StopQueuesForExit();
                       return queue;
                     },
                     "Q"},
        // A host's own queue built on a registered one.
        StoppedChain{"QueueAboveAStoppedOne",
                     [] {
                       dispatch_queue_t queue = Serial("Q");
                       dispatch_queue_t own = SerialOn("X", queue);
                       platform::dispatch::StopAtExit(queue);
                       platform::dispatch::StopQueuesForExit();
                       QueueNeverRun(own);
                       return own;
                     },
                     "X"}),
    [](const ::testing::TestParamInfo<StoppedChain>& info) {
      return std::string(info.param.name);
    });

// Threads that sync onto a registered queue one after another while another thread stops it:
// those whose turn was already queued, those that came between its suspension and its mark, and
// those that came later all return, and every block runs, on its caller.
TEST(StoppedQueueSyncDeathTest, SyncsUnderWayWhenTheStopBeginsReturn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(60);
        constexpr int kThreads = 4;
        constexpr int kSyncsEach = 5;
        dispatch_queue_t queue = Serial("Q");
        platform::dispatch::StopAtExit(queue);
        dispatch_async(queue, [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
        std::atomic<int> ran{0};
        std::atomic<int> wrong_thread{0};
        dispatch_semaphore_t returned = dispatch_semaphore_create(0);
        for (int t = 0; t < kThreads; ++t) {
          std::thread([&, queue, returned] {
            for (int i = 0; i < kSyncsEach; ++i) {
              const std::thread::id caller = std::this_thread::get_id();
              dispatch_sync(queue, [&] {
                if (std::this_thread::get_id() != caller) ++wrong_thread;
                ++ran;
              });
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            dispatch_semaphore_signal(returned);
          }).detach();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the threads queue turns
        platform::dispatch::StopQueuesForExit();
        for (int t = 0; t < kThreads; ++t) AwaitOrEnd(returned);
        std::fprintf(stderr, "%d threads returned; %d of %d ran; %d elsewhere\n", kThreads,
                     ran.load(), kThreads * kSyncsEach, wrong_thread.load());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^4 threads returned; 20 of 20 ran; 0 elsewhere\n$");
}

// A stopped queue's sync keeps the exclusion of its serial target, which still runs: it runs once
// the target's block has ended, or, when that block outlasts the limit, returns without running.
TEST(StoppedQueueSyncDeathTest, ASyncWaitsForItsBusySerialTarget) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(60);
        dispatch_queue_t target = Serial("T");
        dispatch_queue_t queue = SerialOn("Q", target);
        platform::dispatch::StopAtExit(queue);
        platform::dispatch::StopQueuesForExit();

        std::atomic<bool> target_ran{false};
        dispatch_semaphore_t started = dispatch_semaphore_create(0);
        dispatch_async(target, [&, started] {
          dispatch_semaphore_signal(started);
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          target_ran = true;
        });
        AwaitOrEnd(started);
        dispatch_sync(queue, [&] {
          std::fprintf(stderr, "sync ran after the target's block: %d\n", target_ran.load());
        });

        dispatch_semaphore_t release = dispatch_semaphore_create(0);
        Occupy(target, release);
        dispatch_sync(queue, [] { std::fprintf(stderr, "sync ran beside the target's block\n"); });
        std::fprintf(stderr, "sync returned\n");
        dispatch_semaphore_signal(release);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^sync ran after the target's block: 1\nsync returned\n$");
}

}  // namespace
