// The end of the process as threads of a host meet it at the edges: one holder per serial queue
// means that after the stop no two blocks of a queue run at once, no sync is dropped or left
// waiting, and a sync gives up only when a block from before the stop outlasts the stop's limit or
// a busy serial target gives it no turn within the limit. The stop is once per process, so each
// case runs in a child, which prints what it saw.

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/exit_test_util.h"
#include "platform/dispatch/queue_internal.h"
#include "platform/dispatch/stop_at_exit.h"

namespace {

using platform::dispatch::ExitStage;
using platform::dispatch::kExitStopLimit;
using platform::dispatch::StopAtExit;
using platform::dispatch::StopQueuesForExit;
using platform::dispatch::testing::AwaitOrEnd;
using platform::dispatch::testing::Occupy;
using platform::dispatch::testing::Serial;
using platform::dispatch::testing::SerialOn;
using std::chrono::milliseconds;

// Runs a block on `queue` that lasts `span`; returns once it runs.
void Busy(const dispatch_queue_t& queue, milliseconds span) {
  dispatch_semaphore_t started = dispatch_semaphore_create(0);
  dispatch_async(queue, [started, span] {
    dispatch_semaphore_signal(started);
    std::this_thread::sleep_for(span);
  });
  AwaitOrEnd(started);
}

// Runs a block on `queue` that lasts until the process begins to end and `span` longer; returns
// once it runs.
void BusyIntoTheEnd(const dispatch_queue_t& queue, milliseconds span) {
  dispatch_semaphore_t started = dispatch_semaphore_create(0);
  dispatch_async(queue, [started, span] {
    dispatch_semaphore_signal(started);
    AwaitOrEnd([] { return platform::dispatch::ProcessIsEnding(); });
    std::this_thread::sleep_for(span);
  });
  AwaitOrEnd(started);
}

// Syncs onto `queue` from a thread of its own with a block that holds the queue until `release`
// is signalled; returns once the block runs.
void HoldWithASync(const dispatch_queue_t& queue, const dispatch_semaphore_t& release) {
  dispatch_semaphore_t runs = dispatch_semaphore_create(0);
  std::thread([queue, release, runs] {
    dispatch_sync(queue, [release, runs] {
      dispatch_semaphore_signal(runs);
      AwaitOrEnd(release);
    });
  }).detach();
  AwaitOrEnd(runs);
}

// Syncs onto `queue` and says whether the block ran and as which queue.
void SyncAndSay(const dispatch_queue_t& queue) {
  bool ran = false;
  dispatch_sync(queue, [&ran] {
    ran = true;
    std::fprintf(stderr, "sync ran on \"%s\"\n",
                 dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL));
  });
  if (!ran) std::fprintf(stderr, "sync gave up\n");
}

// SyncAndSay() on a thread of its own; returns once it has returned.
void SyncFromAnotherThreadAndSay(const dispatch_queue_t& queue,
                                 const std::function<void()>& meanwhile) {
  dispatch_semaphore_t returned = dispatch_semaphore_create(0);
  std::thread([queue, returned] {
    SyncAndSay(queue);
    dispatch_semaphore_signal(returned);
  }).detach();
  std::this_thread::sleep_for(milliseconds(50));  // the sync waits for its turn
  meanwhile();
  AwaitOrEnd(returned);
}

// A registered queue R on T, a serial queue on the main queue (with `between`: on a host serial
// queue S on T), T kept busy by a feeder with 80 ms blocks while the main thread runs its loop.
// After the stop, `threads` threads sync onto R, 5 syncs in all (one thread: one after another,
// each once the main thread drains T again; several: at once). Says how many ran.
void SyncThroughABusyQueueOnTheMainQueue(bool between, int threads) {
  dispatch_queue_t target = SerialOn("T", dispatch_get_main_queue());
  dispatch_queue_t queue = SerialOn("R", between ? SerialOn("S", target) : target);
  StopAtExit(queue);
  std::atomic<int> waiting{0};
  std::atomic<bool> done{false};
  std::thread feeder([&, target] {
    while (!done) {
      if (waiting < 2) {
        ++waiting;
        dispatch_async(target, [&] {
          --waiting;
          std::this_thread::sleep_for(milliseconds(80));
        });
      }
      std::this_thread::sleep_for(milliseconds(1));
    }
  });
  constexpr int kSyncs = 5;
  std::atomic<int> ran{0};
  std::thread host([&, queue] {
    StopQueuesForExit();
    std::vector<std::thread> callers;
    callers.reserve(threads);
    for (int t = 0; t < threads; ++t) {
      callers.emplace_back([&, queue] {
        for (int i = 0; i < kSyncs / threads; ++i) {
          std::this_thread::sleep_for(milliseconds(200));  // the main thread drains T
          dispatch_sync(queue, [&] { ++ran; });
        }
      });
    }
    for (std::thread& caller : callers) caller.join();
    done = true;
  });
  platform::dispatch::RunMainLoopUntil([&] { return done.load(); }, std::chrono::seconds(60));
  host.join();
  feeder.join();
  std::fprintf(stderr, "%d of %d ran\n", ran.load(), kSyncs);
}

struct EndCase {
  const char* name;
  std::function<void()> run;  // prints what it saw; the child then ends with status 0
  const char* said;           // what the child prints, whole
};

void PrintTo(const EndCase& end_case, std::ostream* out) { *out << end_case.name; }

class StoppedChainEndDeathTest : public ::testing::TestWithParam<EndCase> {};

TEST_P(StoppedChainEndDeathTest, Says) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const EndCase& end_case = GetParam();
  EXPECT_EXIT(
      {
        alarm(60);  // a hang fails the case instead of holding it
        end_case.run();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), std::string("^") + end_case.said + "$");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoppedChainEndDeathTest,
    ::testing::Values(
        // A registered queue's turn waits in a held target when the stop comes; a sync after the
        // stop holds the queue when that old turn finally starts: the turn does nothing, and a
        // second sync waits for the first.
        EndCase{"AnOldTurnTakesNothingFromASync",
                [] {
                  dispatch_queue_t held = dispatch_queue_create("C", DISPATCH_QUEUE_CONCURRENT);
                  dispatch_queue_t queue = SerialOn("R", held);
                  StopAtExit(queue);
                  dispatch_suspend(held);
                  dispatch_async(queue, [] { std::fprintf(stderr, "queued block ran\n"); });
                  StopQueuesForExit();
                  std::atomic<bool> inside{false};
                  dispatch_semaphore_t started = dispatch_semaphore_create(0);
                  dispatch_semaphore_t returned = dispatch_semaphore_create(0);
                  std::thread([&, queue] {
                    dispatch_sync(queue, [&] {
                      inside = true;
                      dispatch_semaphore_signal(started);
                      std::this_thread::sleep_for(milliseconds(300));
                      inside = false;
                    });
                    dispatch_semaphore_signal(returned);
                  }).detach();
                  AwaitOrEnd(started);
                  dispatch_resume(held);  // the old turn starts now
                  std::this_thread::sleep_for(milliseconds(50));
                  dispatch_sync(queue, [&] {
                    std::fprintf(stderr, "second sync beside the first: %d\n", inside.load());
                  });
                  AwaitOrEnd(returned);
                },
                "second sync beside the first: 0\n"},
        // Syncs from several threads long after the stop take their turns one after another.
        EndCase{"LateSyncsFromThreadsAllRun",
                [] {
                  dispatch_queue_t queue = Serial("R");
                  StopAtExit(queue);
                  StopQueuesForExit();
                  std::this_thread::sleep_for(kExitStopLimit + milliseconds(200));
                  constexpr int kThreads = 4;
                  constexpr int kSyncs = 20;
                  std::atomic<int> ran{0};
                  std::atomic<int> inside{0};
                  std::atomic<int> beside{0};
                  std::vector<std::thread> threads;
                  threads.reserve(kThreads);
                  for (int t = 0; t < kThreads; ++t) {
                    threads.emplace_back([&, queue] {
                      for (int i = 0; i < kSyncs; ++i) {
                        dispatch_sync(queue, [&] {
                          if (inside.fetch_add(1) != 0) ++beside;
                          std::this_thread::sleep_for(milliseconds(1));
                          inside.fetch_sub(1);
                          ++ran;
                        });
                      }
                    });
                  }
                  for (std::thread& thread : threads) thread.join();
                  std::fprintf(stderr, "%d of %d ran, %d beside another\n", ran.load(),
                               kThreads * kSyncs, beside.load());
                },
                "80 of 80 ran, 0 beside another\n"},
        // The stop waits for a sync's block that runs as the registered queue's work.
        EndCase{"TheStopWaitsForASyncsBlock",
                [] {
                  dispatch_queue_t queue = Serial("R");
                  StopAtExit(queue);
                  dispatch_semaphore_t started = dispatch_semaphore_create(0);
                  std::thread([queue, started] {
                    dispatch_sync(queue, [started] {
                      dispatch_semaphore_signal(started);
                      std::this_thread::sleep_for(milliseconds(300));
                      std::fprintf(stderr, "sync's block ended\n");
                    });
                  }).detach();
                  AwaitOrEnd(started);
                  StopQueuesForExit();
                  std::fprintf(stderr, "stop returned\n");
                },
                "sync's block ended\nstop returned\n"},
        // A sync waiting behind a busy target when the host moves its queue onto a stopped one.
        EndCase{"ASyncWhoseQueueMovesOntoAStoppedOne",
                [] {
                  dispatch_queue_t stopped = Serial("R");
                  StopAtExit(stopped);
                  StopQueuesForExit();
                  dispatch_queue_t target = Serial("T");
                  dispatch_queue_t queue = SerialOn("X", target);
                  dispatch_semaphore_t release = dispatch_semaphore_create(0);
                  Occupy(target, release);
                  SyncFromAnotherThreadAndSay(queue,
                                              [&] { dispatch_set_target_queue(queue, stopped); });
                  dispatch_semaphore_signal(release);
                },
                "sync ran on \"X\"\n"},
        // A registered queue on the main queue, whose thread runs no loop: a sync waiting for the
        // main thread when the host stops the queues returns, on its caller.
        EndCase{"ASyncWaitingForTheMainThread",
                [] {
                  dispatch_queue_t queue = SerialOn("R", dispatch_get_main_queue());
                  StopAtExit(queue);
                  SyncFromAnotherThreadAndSay(queue, [] { StopQueuesForExit(); });
                },
                "sync ran on \"R\"\n"},
        // A sync onto a host queue built on a registered one, waiting as the stop comes.
        EndCase{"ASyncOnAQueueAboveARegisteredOneWaiting",
                [] {
                  dispatch_queue_t registered = Serial("R");
                  dispatch_queue_t queue = SerialOn("X", registered);
                  StopAtExit(registered);
                  BusyIntoTheEnd(registered, milliseconds(0));
                  SyncFromAnotherThreadAndSay(queue, [] { StopQueuesForExit(); });
                },
                "sync ran on \"X\"\n"},
        // A target the host holds is taken at once, also when its turn already waits above it;
        // the busy serial queue above that gives the sync its turn once its block ends.
        EndCase{"AHeldTargetWhoseTurnWaits",
                [] {
                  dispatch_queue_t top = Serial("T2");
                  dispatch_queue_t held = SerialOn("T", top);
                  dispatch_queue_t queue = SerialOn("Q", held);
                  StopAtExit(queue);
                  Busy(top, milliseconds(500));
                  dispatch_async(held, [] {});
                  dispatch_suspend(held);
                  StopQueuesForExit();
                  SyncAndSay(queue);
                },
                "sync ran on \"Q\"\n"},
        // Targets the host holds are taken at once, also one whose turn waits in the other.
        EndCase{"HeldTargetsAreTakenAtOnce",
                [] {
                  dispatch_queue_t top = Serial("T2");
                  dispatch_queue_t held = SerialOn("T", top);
                  dispatch_queue_t queue = SerialOn("Q", held);
                  StopAtExit(queue);
                  dispatch_semaphore_t release = dispatch_semaphore_create(0);
                  Occupy(top, release);
                  dispatch_async(held, [] {});  // T's turn waits in T2
                  dispatch_suspend(held);
                  dispatch_suspend(top);
                  dispatch_semaphore_signal(release);
                  StopQueuesForExit();
                  SyncAndSay(queue);
                },
                "sync ran on \"Q\"\n"},
        // A registered queue's drain handed to a held target after a full batch: the stop finds
        // the queue idle at once.
        EndCase{"ADrainHandedToAHeldTargetIsIdle",
                [] {
                  dispatch_queue_t held = Serial("T");
                  dispatch_queue_t queue = SerialOn("Q", held);
                  StopAtExit(queue);
                  dispatch_semaphore_t release = dispatch_semaphore_create(0);
                  Occupy(queue, release);
                  for (int i = 0; i < 40; ++i) dispatch_async(queue, [] {});
                  dispatch_suspend(held);
                  dispatch_semaphore_signal(release);
                  std::this_thread::sleep_for(milliseconds(50));  // the drain moves on to T
                  const auto begun = std::chrono::steady_clock::now();
                  StopQueuesForExit();
                  std::fprintf(stderr, "stopped within the limit: %d\n",
                               std::chrono::steady_clock::now() - begun < kExitStopLimit);
                },
                "stopped within the limit: 1\n"},
        // A sync that gives up on a serial target busy past the limit leaves nothing behind there.
        EndCase{"GivingUpOnABusyTargetLeavesItFree",
                [] {
                  dispatch_queue_t target = Serial("T");
                  dispatch_queue_t queue = SerialOn("Q", target);
                  StopAtExit(queue);
                  StopQueuesForExit();
                  dispatch_semaphore_t release = dispatch_semaphore_create(0);
                  Occupy(target, release);
                  SyncAndSay(queue);
                  dispatch_semaphore_signal(release);
                  SyncAndSay(target);
                },
                "sync gave up\nsync ran on \"T\"\n"},
        // A sync that gives up below (a block of the stopped queue outlasts the stop's limit)
        // gives back the idle target it took above.
        EndCase{"GivingUpBelowGivesBackTheTargetAbove",
                [] {
                  dispatch_queue_t queue = Serial("Q");
                  StopAtExit(queue);
                  dispatch_semaphore_t release = dispatch_semaphore_create(0);
                  Occupy(queue, release);
                  dispatch_queue_t target = Serial("T");
                  dispatch_set_target_queue(queue, target);  // from its next block on
                  StopQueuesForExit();
                  SyncAndSay(queue);
                  SyncAndSay(target);
                  dispatch_semaphore_signal(release);
                },
                "dispatch: queue \"Q\" still runs a block at exit\nsync gave up\n"
                "sync ran on \"T\"\n"},
        // A stopped queue's sync takes its turn on its serial target behind a block queued there
        // earlier, whose turn waits for the target's own target.
        EndCase{"ASyncTakesItsTurnBehindAnEarlierBlock",
                [] {
                  dispatch_queue_t top = Serial("U");
                  dispatch_queue_t target = SerialOn("T", top);
                  dispatch_queue_t queue = SerialOn("Q", target);
                  StopAtExit(queue);
                  dispatch_semaphore_t release = dispatch_semaphore_create(0);
                  Occupy(top, release);
                  dispatch_async(target, [] { std::fprintf(stderr, "earlier block ran\n"); });
                  StopQueuesForExit();
                  SyncFromAnotherThreadAndSay(queue, [&] { dispatch_semaphore_signal(release); });
                },
                "earlier block ran\nsync ran on \"Q\"\n"},
        // Two registered queues of different stages: a sync waiting for its turn on the later one
        // as the stop stops it runs once that queue's block ends, well within the limit.
        EndCase{"ASyncWaitingOnATargetTheStopStopsMeanwhile",
                [] {
                  dispatch_queue_t later = Serial("P");
                  dispatch_queue_t queue = SerialOn("Q", later);
                  StopAtExit(queue, ExitStage::kFirst);
                  StopAtExit(later, ExitStage::kLast);
                  BusyIntoTheEnd(later, milliseconds(300));
                  dispatch_semaphore_t returned = dispatch_semaphore_create(0);
                  std::thread([queue, returned] {
                    AwaitOrEnd([&] { return platform::dispatch::IsStoppedForExit(queue); });
                    SyncAndSay(queue);
                    dispatch_semaphore_signal(returned);
                  }).detach();
                  StopQueuesForExit();
                  AwaitOrEnd(returned);
                },
                "sync ran on \"Q\"\n"},
        // Of two stopped queues on the chain, the topmost one decides: a block of it that ran as
        // the stop began and outlasts the stop's limit makes a sync give up, even though the block
        // ends soon after.
        EndCase{"TheTopmostStoppedQueueDecides",
                [] {
                  dispatch_queue_t top = Serial("P");
                  dispatch_queue_t queue = SerialOn("Q", top);
                  StopAtExit(queue, ExitStage::kFirst);
                  StopAtExit(top, ExitStage::kLast);
                  BusyIntoTheEnd(top, kExitStopLimit + milliseconds(300));
                  StopQueuesForExit();
                  SyncAndSay(queue);
                },
                "dispatch: queue \"P\" still runs a block at exit\nsync gave up\n"},
        // A sync long after the stop waits for a target busy for a moment: the limit counts from
        // the call.
        EndCase{"ALateSyncWaitsForABusyTarget",
                [] {
                  dispatch_queue_t target = Serial("T");
                  dispatch_queue_t queue = SerialOn("Q", target);
                  StopAtExit(queue);
                  StopQueuesForExit();
                  std::this_thread::sleep_for(kExitStopLimit + milliseconds(200));
                  Busy(target, milliseconds(100));
                  SyncAndSay(queue);
                },
                "sync ran on \"Q\"\n"},
        // A queue whose serial target the stop suspends starts no further block (one may start
        // before the suspension), and the stop does not wait for the rest of its batch.
        EndCase{"NoBlockStartsOnAStoppedTargetsTurn",
                [] {
                  dispatch_queue_t registered = Serial("R");
                  dispatch_queue_t queue = SerialOn("C", registered);
                  StopAtExit(registered);
                  std::atomic<int> started{0};
                  std::atomic<bool> stopping{false};
                  std::atomic<int> after{0};
                  for (int i = 0; i < 10; ++i) {
                    dispatch_async(queue, [&] {
                      ++started;
                      if (stopping) ++after;
                      std::this_thread::sleep_for(milliseconds(30));
                    });
                  }
                  AwaitOrEnd([&] { return started.load() > 0; });
                  stopping = true;
                  StopQueuesForExit();
                  std::this_thread::sleep_for(milliseconds(100));
                  std::fprintf(stderr, "at most one block started as the stop began: %d\n",
                               after.load() <= 1);
                },
                "at most one block started as the stop began: 1\n"},
        // A registered queue's drain waits in its busy target when the stop comes: the stop takes
        // it back, so when the target reaches it, it takes nothing (for a moment the queue would
        // count as running again). Read from the queue's last holder, which nothing else sets.
        EndCase{"AStoppedQueuesOldDrainTakesNothing",
                [] {
                  dispatch_queue_t target = Serial("T");
                  dispatch_queue_t queue = SerialOn("R", target);
                  StopAtExit(queue);
                  dispatch_semaphore_t release = dispatch_semaphore_create(0);
                  Occupy(target, release);
                  dispatch_async(queue, [] { std::fprintf(stderr, "queued block ran\n"); });
                  StopQueuesForExit();
                  const auto last_holder = [&queue] {
                    std::lock_guard<std::mutex> lock(queue->mu);
                    return queue->holder_thread;
                  };
                  const pthread_t before = last_holder();
                  dispatch_semaphore_signal(release);
                  dispatch_sync(target, [] {});  // returns once T has passed R's old drain
                  std::fprintf(stderr, "the old drain took the queue: %d\n",
                               !pthread_equal(before, last_holder()));
                },
                "the old drain took the queue: 0\n"},
        // A serial queue on the main queue that a feeder keeps busy while the main thread runs
        // its loop: each sync onto the registered queue on it gets the serial queue when the main
        // thread gives it back after a batch, before the drain handed on then (with the next batch
        // the sync's limit would run out).
        EndCase{"SyncsThroughABusyQueueOnTheMainQueueAllRun",
                [] { SyncThroughABusyQueueOnTheMainQueue(/*between=*/false, /*threads=*/1); },
                "5 of 5 ran\n"},
        // The same with a host queue between, and syncs from several threads at once: each
        // caller waits in line at the busy queue, and gets the host queue from the caller before.
        EndCase{"SyncsFromThreadsThroughTwoQueuesOnTheMainQueueAllRun",
                [] { SyncThroughABusyQueueOnTheMainQueue(/*between=*/true, /*threads=*/5); },
                "5 of 5 ran\n"},
        // A registered queue of the last stage runs a block begun after the stop began that
        // outlasts the stop's limit (an earlier stage held the stop up to it): a sync onto the
        // queue once it has stopped waits for that block, as for any block begun since the stop.
        EndCase{"ASyncWaitsForABlockBegunSinceTheStop",
                [] {
                  dispatch_queue_t first = Serial("R1");
                  dispatch_queue_t last = Serial("R0");
                  StopAtExit(first, ExitStage::kFirst);
                  StopAtExit(last, ExitStage::kLast);
                  BusyIntoTheEnd(first, kExitStopLimit + milliseconds(1500));
                  std::thread([] { StopQueuesForExit(); }).detach();
                  AwaitOrEnd([] { return platform::dispatch::ProcessIsEnding(); });
                  const auto begun = std::chrono::steady_clock::now();
                  std::this_thread::sleep_until(begun + kExitStopLimit - milliseconds(500));
                  Busy(last, milliseconds(1200));
                  std::this_thread::sleep_until(begun + kExitStopLimit + milliseconds(200));
                  SyncAndSay(last);
                },
                "dispatch: queue \"R1\" still runs a block at exit\n"
                "dispatch: queue \"R0\" still runs a block at exit\nsync ran on \"R0\"\n"},
        // The same for a block of a host queue on the registered one: it counts by when it
        // began, not by when the registered queue took the host queue's run of blocks (before the
        // stop, with a block that returned as the stop began).
        EndCase{"ASyncWaitsForABlockBegunSinceTheStopOnAQueueOnIt",
                [] {
                  dispatch_queue_t first = Serial("R1");
                  dispatch_queue_t last = Serial("P");
                  dispatch_queue_t host = SerialOn("H", last);
                  StopAtExit(first, ExitStage::kFirst);
                  StopAtExit(last, ExitStage::kLast);
                  BusyIntoTheEnd(first, kExitStopLimit + milliseconds(1000));
                  BusyIntoTheEnd(host, milliseconds(0));
                  dispatch_async(host, [] {
                    std::this_thread::sleep_for(kExitStopLimit + milliseconds(1000));
                  });
                  StopQueuesForExit();
                  SyncAndSay(last);
                },
                "dispatch: queue \"R1\" still runs a block at exit\n"
                "dispatch: queue \"P\" still runs a block at exit\nsync ran on \"P\"\n"},
        // Inside a sync made after the stop, which runs on its caller, the queue counts as
        // stopped: the sync is no work the stop waits for.
        EndCase{"AQueueCountsAsStoppedInsideALateSync",
                [] {
                  dispatch_queue_t queue = Serial("R");
                  StopAtExit(queue);
                  StopQueuesForExit();
                  std::thread([queue] {
                    dispatch_sync(queue, [queue] {
                      std::fprintf(stderr, "stopped inside the sync: %d\n",
                                   platform::dispatch::IsStoppedForExit(queue));
                    });
                  }).join();
                },
                "stopped inside the sync: 1\n"},
        // A sync waits in line for the stopped queue while the host moves that queue onto a busy
        // target: once it gets the queue it follows the new chain and runs after the target's
        // block, not beside it.
        EndCase{"ASyncWhoseQueueMovesWhileItWaitsForTheStoppedQueue",
                [] {
                  dispatch_queue_t queue = SerialOn("R", Serial("T"));
                  StopAtExit(queue);
                  StopQueuesForExit();
                  dispatch_semaphore_t release_first = dispatch_semaphore_create(0);
                  HoldWithASync(queue, release_first);
                  dispatch_queue_t busy = Serial("T2");
                  std::atomic<bool> busy_runs{true};
                  dispatch_semaphore_t release_busy = dispatch_semaphore_create(0);
                  Occupy(busy, release_busy);
                  dispatch_semaphore_t returned = dispatch_semaphore_create(0);
                  std::thread([&, queue] {
                    dispatch_sync(queue, [&] {
                      std::fprintf(stderr, "beside the new target's block: %d\n", busy_runs.load());
                    });
                    dispatch_semaphore_signal(returned);
                  }).detach();
                  std::this_thread::sleep_for(milliseconds(200));  // the sync waits in line
                  dispatch_set_target_queue(queue, busy);
                  dispatch_semaphore_signal(release_first);
                  std::this_thread::sleep_for(milliseconds(300));
                  busy_runs = false;
                  dispatch_semaphore_signal(release_busy);
                  AwaitOrEnd(returned);
                },
                "beside the new target's block: 0\n"},
        // A sync waits for the block of a target the host holds suspended; the host moves the
        // queue onto a busy target meanwhile: the sync follows the new chain at once and takes its
        // turn there, ahead of a long block queued on the new target after it.
        EndCase{"ASyncWaitingForAHeldTargetFollowsAMovedChain",
                [] {
                  dispatch_queue_t target = Serial("T");
                  dispatch_queue_t queue = SerialOn("R", target);
                  StopAtExit(queue);
                  dispatch_semaphore_t release = dispatch_semaphore_create(0);
                  Occupy(target, release);
                  dispatch_suspend(target);
                  StopQueuesForExit();
                  dispatch_queue_t next = Serial("T2");
                  dispatch_semaphore_t release_next = dispatch_semaphore_create(0);
                  Occupy(next, release_next);
                  SyncFromAnotherThreadAndSay(queue, [&] {
                    std::this_thread::sleep_for(milliseconds(150));  // the sync waits in line
                    dispatch_set_target_queue(queue, next);
                    std::this_thread::sleep_for(milliseconds(150));  // its turn waits in T2
                    dispatch_async(next, [] {
                      std::this_thread::sleep_for(kExitStopLimit + milliseconds(1000));
                    });
                    dispatch_semaphore_signal(release_next);
                  });
                  dispatch_semaphore_signal(release);
                },
                "sync ran on \"R\"\n"},
        // Two syncs onto the stopped chain whose chains the host inverts while they wait: X
        // took S1 and P along H -> P -> S1 and waits for H; Y, along P -> H -> S2, took S2 and H
        // and waits for P. X follows its moved chain and lets P and S1 go: both run.
        EndCase{"LateSyncsOnAChainTheHostInvertsBothRun",
                [] {
                  dispatch_queue_t s1 = Serial("S1");
                  dispatch_queue_t s2 = Serial("S2");
                  StopAtExit(s1);
                  StopAtExit(s2);
                  StopQueuesForExit();
                  dispatch_queue_t p = SerialOn("P", s1);
                  dispatch_queue_t h = SerialOn("H", p);
                  dispatch_semaphore_t release_w = dispatch_semaphore_create(0);
                  HoldWithASync(s1, release_w);
                  std::atomic<int> inside{0};
                  std::atomic<int> beside{0};
                  const auto sync_on = [&](const dispatch_queue_t& queue, std::atomic<bool>& ran,
                                           const dispatch_semaphore_t& returned) {
                    std::thread([&inside, &beside, ran = &ran, queue, returned] {
                      dispatch_sync(queue, [&] {
                        if (inside.fetch_add(1) != 0) ++beside;
                        std::this_thread::sleep_for(milliseconds(1));
                        *ran = true;
                        inside.fetch_sub(1);
                      });
                      dispatch_semaphore_signal(returned);
                    }).detach();
                  };
                  std::atomic<bool> x_ran{false};
                  std::atomic<bool> y_ran{false};
                  dispatch_semaphore_t x_returned = dispatch_semaphore_create(0);
                  sync_on(h, x_ran, x_returned);
                  std::this_thread::sleep_for(milliseconds(100));  // X waits in S1's line
                  dispatch_set_target_queue(h, dispatch_get_global_queue(QOS_CLASS_DEFAULT, 0));
                  dispatch_semaphore_t release_h = dispatch_semaphore_create(0);
                  Occupy(h, release_h);
                  dispatch_set_target_queue(h, s2);
                  dispatch_set_target_queue(p, h);
                  dispatch_semaphore_t y_returned = dispatch_semaphore_create(0);
                  sync_on(p, y_ran, y_returned);
                  std::this_thread::sleep_for(milliseconds(100));  // Y took S2, waits for H
                  dispatch_semaphore_signal(release_w);
                  std::this_thread::sleep_for(milliseconds(100));  // X took P, waits for H
                  dispatch_semaphore_signal(release_h);
                  AwaitOrEnd(y_returned);
                  AwaitOrEnd(x_returned);
                  std::fprintf(stderr, "x ran: %d, y ran: %d, beside another: %d\n", x_ran.load(),
                               y_ran.load(), beside.load());
                },
                "x ran: 1, y ran: 1, beside another: 0\n"}),
    [](const ::testing::TestParamInfo<EndCase>& info) { return std::string(info.param.name); });

// Inside a stopped queue's sync, a nested sync onto its serial target would never return, whether
// the target was idle (taken at once) or busy (the sync ran on its turn).
TEST(StoppedChainNestedSyncDeathTest, ANestedSyncOntoTheTargetIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool busy : {false, true}) {
    EXPECT_DEATH(
        {
          alarm(60);
          dispatch_queue_t target = Serial("T");
          dispatch_queue_t queue = SerialOn("Q", target);
          StopAtExit(queue);
          StopQueuesForExit();
          if (busy) Busy(target, milliseconds(100));
          dispatch_sync(queue, [&] { dispatch_sync(target, [] {}); });
          std::fprintf(stderr, "nested sync returned\n");
          std::_Exit(0);
        },
        "dispatch_sync on queue \"T\" from a block running on that queue would deadlock")
        << (busy ? "busy target" : "idle target");
  }
}

}  // namespace
