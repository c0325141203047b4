#include "platform/dispatch/stop_at_exit.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>

#include "base/sanitizers.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/exit_test_util.h"
#include "platform/dispatch/queue_internal.h"
#include "platform/foundation/scoped_test_folder.h"

namespace {

using platform::dispatch::ExitStage;
using platform::dispatch::testing::AwaitOrEnd;
using platform::foundation::ScopedTestFolder;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kStillRuns[] = "still runs a block at exit";

// Waits until the exit has begun to stop `queue` (it is suspended); ends the process with status 3
// after a minute.
void AwaitStopOf(const dispatch_queue_t& queue) {
  AwaitOrEnd([&queue] { return platform::dispatch::internal::IsSuspendedAlongChain(queue); });
}

// Waits until the forked `child` has ended and answers its wait status; kills it and ends the
// process with status 4 after a minute.
int AwaitEndOf(pid_t child) {
  int status = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      kill(child, SIGKILL);
      std::fprintf(stderr, "forked child stuck\n");
      std::_Exit(4);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return status;
}

// A serial queue registered to stop at exit, already running `block` when this returns.
dispatch_queue_t RegisteredQueueRunning(const char* label, std::function<void()> block) {
  dispatch_queue_t queue = dispatch_queue_create(label, DISPATCH_QUEUE_SERIAL);
  platform::dispatch::StopAtExit(queue);
  dispatch_semaphore_t started = dispatch_semaphore_create(0);
  dispatch_async(queue, [started, block = std::move(block)] {
    dispatch_semaphore_signal(started);
    block();
  });
  AwaitOrEnd(started);
  return queue;
}

// A writer that is busy when its process exits: the block it runs ends while a folder made
// before the writer (as a test's run folder is) still exists, and the blocks queued behind it
// never start.
TEST(StopAtExitDeathTest, TheRunningBlockEndsBeforeEarlierStaticsGoAndNoOtherStarts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::string made = ScopedTestFolder::ForProcess().path();
        dispatch_queue_t queue = dispatch_queue_create("writer", DISPATCH_QUEUE_SERIAL);
        platform::dispatch::StopAtExit(queue);
        dispatch_semaphore_t started = dispatch_semaphore_create(0);
        dispatch_async(queue, [made, started] {
          dispatch_semaphore_signal(started);
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          std::fprintf(stderr, "first block: folder %s\n",
                       std::filesystem::exists(made) ? "there" : "gone");
        });
        dispatch_async(queue, [] { std::fprintf(stderr, "second block ran\n"); });
        AwaitOrEnd(started);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "first block: folder there\n$");
}

// How a host's own clean-up reaches a registered queue at exit: from an exit handler or a static
// object's destructor made before the library's first registration (they run after the library's
// stop), or from an exit handler registered afterwards (it runs before the stop).
struct HostCleanUp {
  const char* name;
  enum { kHandlerFirst, kStaticFirst, kHandlerAfter } how;
  bool after_stop;
};

void PrintTo(const HostCleanUp& clean_up, std::ostream* out) { *out << clean_up.name; }

dispatch_queue_t clean_up_queue;
pthread_t exiting_thread;

void SyncFromCleanUp() {
  const bool stopped = platform::dispatch::IsStoppedForExit(clean_up_queue);
  bool on_this_thread = false;
  dispatch_sync(clean_up_queue,
                [&] { on_this_thread = pthread_equal(pthread_self(), exiting_thread); });
  std::fprintf(stderr, "sync returned; stopped %d; ran on the exiting thread %d\n", stopped,
               on_this_thread);
}

struct SyncsWhenDestroyed {
  ~SyncsWhenDestroyed() { SyncFromCleanUp(); }
};

class StopAtExitCleanUpDeathTest : public ::testing::TestWithParam<HostCleanUp> {};

// A dispatch_sync() from the host's clean-up never waits for ever: once the queue has stopped, its
// block runs on the calling thread.
TEST_P(StopAtExitCleanUpDeathTest, ASyncOntoARegisteredQueueFromTheHostsCleanUpReturns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const HostCleanUp clean_up = GetParam();
  EXPECT_EXIT(
      {
        alarm(60);  // a hang fails the case instead of holding it
        exiting_thread = pthread_self();
        if (clean_up.how == HostCleanUp::kHandlerFirst) std::atexit(&SyncFromCleanUp);
        if (clean_up.how == HostCleanUp::kStaticFirst) {
          static SyncsWhenDestroyed syncs;
        }
        clean_up_queue = RegisteredQueueRunning("cleaned up", [] {});
        if (clean_up.how == HostCleanUp::kHandlerAfter) std::atexit(&SyncFromCleanUp);
        // A later registration does not move the library's handler behind the host's.
        platform::dispatch::StopAtExit(dispatch_queue_create("later", DISPATCH_QUEUE_SERIAL));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      std::string("sync returned; stopped ") + (clean_up.after_stop ? "1" : "0") +
          "; ran on the exiting thread 1\n$");
}

INSTANTIATE_TEST_SUITE_P(
    Hosts, StopAtExitCleanUpDeathTest,
    ::testing::Values(HostCleanUp{"HandlerMadeFirst", HostCleanUp::kHandlerFirst, true},
                      HostCleanUp{"StaticMadeFirst", HostCleanUp::kStaticFirst, true},
                      HostCleanUp{"HandlerMadeAfter", HostCleanUp::kHandlerAfter, false}),
    [](const ::testing::TestParamInfo<HostCleanUp>& info) { return std::string(info.param.name); });

// Called before anything is registered, the stop counts as done: the process is ending, and a
// queue registered afterwards runs nothing.
TEST(StopAtExitDeathTest, AQueueRegisteredAfterAnEarlyStopRunsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(60);
        platform::dispatch::StopQueuesForExit();
        std::fprintf(stderr, "ending %d\n", platform::dispatch::ProcessIsEnding());
        dispatch_queue_t queue = dispatch_queue_create("after the stop", DISPATCH_QUEUE_SERIAL);
        platform::dispatch::StopAtExit(queue);
        dispatch_async(queue, [] { std::fprintf(stderr, "block ran\n"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // time to run, if it could
        std::fprintf(stderr, "stopped %d\n", platform::dispatch::IsStoppedForExit(queue));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^ending 1\nstopped 1\n$");
}

// An answer the queue waits for holds the stop up: the block that acts on it, queued once the exit
// has begun, still runs; a hold asked for then is refused. Once the holds are let go (also the
// refused one) the stop goes on: that block, still busy until its queue is stopped, then ends well
// inside the limit.
TEST(StopAtExitDeathTest, TheStopWaitsForAnAnswerTheQueueHolds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(60);
        dispatch_queue_t queue = dispatch_queue_create("awaiting", DISPATCH_QUEUE_SERIAL);
        platform::dispatch::StopAtExit(queue, ExitStage::kFirst);
        std::shared_ptr<void> hold = platform::dispatch::HoldExitStop(queue);
        std::thread([queue, hold]() mutable {
          while (!platform::dispatch::ProcessIsEnding()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          std::fprintf(stderr, "late hold %s\n",
                       platform::dispatch::HoldExitStop(queue) == nullptr ? "refused" : "given");
          dispatch_async(queue, [queue, hold = std::move(hold)]() mutable {
            std::fprintf(stderr, "answer acted on\n");
            hold = nullptr;
            AwaitStopOf(queue);
          });
        }).detach();
        hold = nullptr;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^late hold refused\nanswer acted on\n$");
}

// The resident set of this process in KiB, from /proc/self/status.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Registering adds no exit handler: a host that makes and drops registered queues for months
// does not grow for it.
TEST(StopAtExitDeathTest, ShortLivedRegisteredQueuesLeaveNothingBehind) {
#if QM_ADDRESS_SANITIZER || QM_THREAD_SANITIZER
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory for a while";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto register_queues = [](int count) {
          for (int i = 0; i < count; ++i) {
            platform::dispatch::StopAtExit(dispatch_queue_create("brief", DISPATCH_QUEUE_SERIAL));
          }
        };
        register_queues(20000);  // the allocator's pools are warm
        const long before = ResidentKiB();
        register_queues(300000);
        const long growth = ResidentKiB() - before;
        std::fprintf(stderr, "%s (%ld KiB)\n", growth < 4096 ? "small" : "large", growth);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^small ");
}

// A forked child that exits leaves the queues of its parent alone, busy as they are there: no
// thread of the child runs their blocks, so a wait for them would only run out.
TEST(StopAtExitDeathTest, AForkedChildsExitDoesNotWaitForItsParentsBusyQueue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dispatch_semaphore_t release = dispatch_semaphore_create(0);
        const dispatch_queue_t queue =
            RegisteredQueueRunning("busy parent", [release] { AwaitOrEnd(release); });
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) std::exit(0);
        AwaitEndOf(child);
        std::fprintf(stderr, "forked child ended\n");
        dispatch_semaphore_signal(release);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      AllOf(HasSubstr("forked child ended\n"), Not(HasSubstr(kStillRuns))));
}

// StopQueuesForExit() called in a forked child does nothing to the queues its parent registered.
TEST(StopAtExitDeathTest, AForkedChildsStopLeavesItsParentsQueuesAlone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dispatch_queue_t queue = dispatch_queue_create("parent's", DISPATCH_QUEUE_SERIAL);
        platform::dispatch::StopAtExit(queue);
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
          platform::dispatch::StopQueuesForExit();
          std::fprintf(stderr, "in the child: stopped %d\n",
                       platform::dispatch::IsStoppedForExit(queue));
          std::_Exit(0);
        }
        AwaitEndOf(child);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^in the child: stopped 0\n$");
}

void ReportStep() {
  std::fprintf(stderr, "step ran; queue stopped %d\n",
               platform::dispatch::IsStoppedForExit(clean_up_queue));
}

// A step armed for the end runs once the queues have stopped, and only in the process that armed
// it: the exit of a forked child that armed nothing leaves it out.
TEST(StopAtExitDeathTest, AStepRunsAfterTheQueuesStopInTheProcessThatArmedIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(60);
        clean_up_queue = dispatch_queue_create("stepped", DISPATCH_QUEUE_SERIAL);
        platform::dispatch::StopAtExit(clean_up_queue);
        platform::dispatch::RunAtExitAfterQueuesStop(&ReportStep);
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) std::exit(0);
        AwaitEndOf(child);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^step ran; queue stopped 1\n$");
}

// exit() called from a block of a registered queue ends the process without waiting for that
// block, which cannot end before exit() returns.
TEST(StopAtExitDeathTest, AnExitFromABlockOfARegisteredQueueDoesNotWaitForIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dispatch_queue_t queue = dispatch_queue_create("exiting", DISPATCH_QUEUE_SERIAL);
        platform::dispatch::StopAtExit(queue);
        dispatch_async(queue, [] { std::exit(0); });
        AwaitOrEnd(dispatch_semaphore_create(0));
      },
      ::testing::ExitedWithCode(0), Not(HasSubstr(kStillRuns)));
}

// How the exit orders its stop: as the process exits, a block of one queue waits for a block it
// queues on a queue of another stage, behind a block still busy there.
struct StageOrder {
  const char* name;
  ExitStage waiting;             // the stage of the queue whose block waits
  ExitStage served;              // the stage of the queue it waits for
  bool served_made_during_exit;  // the waiting block makes and registers the served queue
};

void PrintTo(const StageOrder& order, std::ostream* out) { *out << order.name; }

// The child's part: ends the process as the waiting block waits.
void ExitWhileABlockWaits(const StageOrder& order) {
  dispatch_queue_t waiting = dispatch_queue_create("waiting", DISPATCH_QUEUE_SERIAL);
  platform::dispatch::StopAtExit(waiting, order.waiting);
  // The served queue's first block is busy until the exit has begun to stop `waiting`.
  auto busy_served_queue = [order, waiting] {
    dispatch_queue_t served = dispatch_queue_create("served", DISPATCH_QUEUE_SERIAL);
    platform::dispatch::StopAtExit(served, order.served);
    dispatch_async(served, [waiting] { AwaitStopOf(waiting); });
    return served;
  };
  dispatch_queue_t served = order.served_made_during_exit ? nullptr : busy_served_queue();
  dispatch_semaphore_t started = dispatch_semaphore_create(0);
  dispatch_async(waiting, [order, served, started, waiting, busy_served_queue]() mutable {
    dispatch_semaphore_signal(started);
    if (order.served_made_during_exit) {
      AwaitStopOf(waiting);
      served = busy_served_queue();
    }
    dispatch_semaphore_t answered = dispatch_semaphore_create(0);
    dispatch_async(served, [answered] { dispatch_semaphore_signal(answered); });
    AwaitOrEnd(answered);
    std::fprintf(stderr, "waiting block answered\n");
  });
  AwaitOrEnd(started);
  std::exit(0);
}

class StopAtExitOrderDeathTest : public ::testing::TestWithParam<StageOrder> {};

// The waiting block gets its answer and ends: the served queue stops only once the waiting one
// has, also when it joins the stop after the exit has begun.
TEST_P(StopAtExitOrderDeathTest, AQueueStopsBeforeTheQueuesOfLaterStagesItWaitsFor) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitWhileABlockWaits(GetParam()), ::testing::ExitedWithCode(0),
              AllOf(HasSubstr("waiting block answered\n"), Not(HasSubstr(kStillRuns))));
}

INSTANTIATE_TEST_SUITE_P(
    Stages, StopAtExitOrderDeathTest,
    ::testing::Values(
        StageOrder{"FirstWaitsForSecond", ExitStage::kFirst, ExitStage::kSecond, false},
        StageOrder{"SecondWaitsForLast", ExitStage::kSecond, ExitStage::kLast, false},
        StageOrder{"FirstWaitsForLast", ExitStage::kFirst, ExitStage::kLast, false},
        StageOrder{"LastQueueMadeDuringTheExit", ExitStage::kSecond, ExitStage::kLast, true}),
    [](const ::testing::TestParamInfo<StageOrder>& info) { return std::string(info.param.name); });

// A queue counts as stopped once its own stage has stopped and none of its blocks runs, not as soon
// as the process ends: while an answer the last stage's queue waits for holds its stage, only the
// first stage's queue has stopped; and a block of a stopped queue does not find its queue stopped.
TEST(StopAtExitDeathTest, AQueueCountsAsStoppedOnceItsOwnStageHasStopped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dispatch_queue_t last = dispatch_queue_create("last", DISPATCH_QUEUE_SERIAL);
        platform::dispatch::StopAtExit(last, ExitStage::kLast);
        dispatch_queue_t first = dispatch_queue_create("first", DISPATCH_QUEUE_SERIAL);
        platform::dispatch::StopAtExit(first, ExitStage::kFirst);
        std::shared_ptr<void> hold = platform::dispatch::HoldExitStop(last);
        dispatch_semaphore_t started = dispatch_semaphore_create(0);
        dispatch_async(first, [first, started] {
          dispatch_semaphore_signal(started);
          AwaitOrEnd([] { return platform::dispatch::ProcessIsEnding(); });
          std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the stop waits for it
          std::fprintf(stderr, "first's block finds first stopped %d\n",
                       platform::dispatch::IsStoppedForExit(first));
        });
        AwaitOrEnd(started);
        std::thread([first, last, hold = std::move(hold)]() mutable {
          AwaitOrEnd([&first] { return platform::dispatch::IsStoppedForExit(first); });
          std::fprintf(stderr, "first stopped; last stopped %d\n",
                       platform::dispatch::IsStoppedForExit(last));
          hold.reset();
        }).detach();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^first's block finds first stopped 0\nfirst stopped; last stopped 0\n$");
}

// The child's part: registers a queue of the last stage while the exit stops that stage.
void RegisterDuringTheLastStage() {
  dispatch_queue_t last = dispatch_queue_create("last", DISPATCH_QUEUE_SERIAL);
  platform::dispatch::StopAtExit(last, ExitStage::kLast);
  dispatch_semaphore_t started = dispatch_semaphore_create(0);
  dispatch_async(last, [started, last] {
    dispatch_semaphore_signal(started);
    AwaitStopOf(last);
    dispatch_queue_t late = dispatch_queue_create("late", DISPATCH_QUEUE_SERIAL);
    platform::dispatch::StopAtExit(late, ExitStage::kLast);
    dispatch_async(late, [] { std::fprintf(stderr, "late block ran\n"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // time to run, if it could
    std::fprintf(stderr, "registering block ended\n");
  });
  AwaitOrEnd(started);
  std::exit(0);
}

// A queue registered during the exit in a stage whose stop has begun is suspended at once: what is
// queued on it never runs.
TEST(StopAtExitDeathTest, AQueueOfAStageBeingStoppedRegisteredDuringTheExitRunsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RegisterDuringTheLastStage(), ::testing::ExitedWithCode(0),
              AllOf(HasSubstr("registering block ended\n"), Not(HasSubstr("late block ran"))));
}

// Two waits of the host's clean-up after the stop: one whose condition comes true at its second
// look once the end has begun, and one whose condition never does.
void WaitFromCleanUp() {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  int looks_while_ending = 0;
  const bool answered = platform::dispatch::WaitUnlessProcessEnds(
      cv, lock, [&] { return platform::dispatch::ProcessIsEnding() && ++looks_while_ending >= 2; });
  const bool never = platform::dispatch::WaitUnlessProcessEnds(cv, lock, [] { return false; });
  std::fprintf(stderr, "answered %d; never answered %d\n", answered, never);
}

// Once the process ends, a wait goes on until the stop's limit and no longer: it answers true
// when its condition comes true before then, and false when it gave up.
TEST(StopAtExitDeathTest, AWaitAsTheProcessEndsLastsUntilTheStopsLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(60);
        std::atexit(&WaitFromCleanUp);  // runs after the stop
        platform::dispatch::StopAtExit(dispatch_queue_create("any", DISPATCH_QUEUE_SERIAL));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^answered 1; never answered 0\n$");
}

// A block that never ends holds the exit up for a bounded time only.
TEST(StopAtExitDeathTest, AStuckBlockDelaysTheExitOnlySoLong) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(60);  // a hang fails the case instead of holding it
        // The host's clean-up, which runs after the stop gave up: its sync returns unrun.
        std::atexit([] {
          dispatch_sync(clean_up_queue, [] { std::fprintf(stderr, "sync ran\n"); });
          std::fprintf(stderr, "sync returned\n");
        });
        dispatch_queue_t queue = dispatch_queue_create("stuck writer", DISPATCH_QUEUE_SERIAL);
        clean_up_queue = queue;
        platform::dispatch::StopAtExit(queue);
        dispatch_semaphore_t started = dispatch_semaphore_create(0);
        dispatch_async(queue, [started] {
          dispatch_semaphore_signal(started);
          std::mutex mu;
          std::condition_variable never;
          std::unique_lock<std::mutex> lock(mu);
          never.wait(lock, [] { return false; });
        });
        AwaitOrEnd(started);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "queue \"stuck writer\" still runs a block at exit\nsync returned\n$");
}

}  // namespace
