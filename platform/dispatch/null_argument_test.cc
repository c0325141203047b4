// Null queues, sources, groups and semaphores and empty blocks: refused at the call, and what
// was given them before goes on working.

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>

#include "gtest/gtest.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/stand_in_hooks.h"
#include "platform/dispatch/stop_at_exit.h"
#include "platform/foundation/null_argument_testing.h"

namespace {

// A guard against hanging tests only: a wait for work of milliseconds fails after this long.
dispatch_time_t Patience() { return dispatch_time(DISPATCH_TIME_NOW, 5 * NSEC_PER_SEC); }

// Default-constructed, so it holds no callable; each row that passes it expects a "block must not
// be empty" refusal.
const dispatch_block_t kNoBlock;

// What each row is given: a serial queue with a block of it pending behind a closed gate, and a
// group that block is in.
struct Fixture {
  // The suspend comes before the group block is queued, so that block is still pending when the
  // call under test runs. In the other order, the block could run first, and the later checks
  // would show nothing about work given before the refusal.
  Fixture() {
    dispatch_suspend(queue);
    // The block enters `group`, so dispatch_group_wait() can return 0 only after it has run on the
    // resumed queue.
    dispatch_group_async(group, queue, [this] { ++pending_ran; });
  }
  // Balances the constructor's suspend only when ExpectQueueAndGroupWork() has not already done
  // it, so the queue's suspend count is back to zero either way.
  ~Fixture() {
    if (!resumed) dispatch_resume(queue);
  }

  // The pending block, then a newly queued one, a dispatch_sync() and the group's notification
  // all run; the group empties.
  void ExpectQueueAndGroupWork() {
    // `resumed` makes a second call, as in EmptyTimerHandlersDoNothing, skip this resume; resuming
    // twice would leave the suspend count unbalanced.
    if (!resumed) {
      resumed = true;
      dispatch_resume(queue);
    }
    // Starts at 0, so each wait below returns 0 only after a block has signalled it within
    // Patience().
    dispatch_semaphore_t ran = dispatch_semaphore_create(0);
    // The queue is serial, so this block runs only after the pending one from the constructor.
    dispatch_async(queue, [ran] { dispatch_semaphore_signal(ran); });
    EXPECT_EQ(dispatch_semaphore_wait(ran, Patience()), 0) << "a block queued afterwards";
    bool synced = false;
    // Capturing `synced` by reference is sound here because dispatch_sync() returns only once the
    // block has run.
    dispatch_sync(queue, [&] { synced = true; });
    EXPECT_TRUE(synced);
    // Exactly 1: the pending block ran, and it ran once, even though a refused call came between
    // its queuing and the resume.
    EXPECT_EQ(pending_ran.load(), 1);
    EXPECT_EQ(dispatch_group_wait(group, Patience()), 0) << "the group never emptied";
    // Reuses `ran`, which is back at 0 after the earlier wait took its signal; the notification
    // may only run once the group is empty.
    dispatch_group_notify(group, queue, [ran] { dispatch_semaphore_signal(ran); });
    EXPECT_EQ(dispatch_semaphore_wait(ran, Patience()), 0) << "the group's notification";
  }

  // Members are initialized in declaration order, so `queue` exists before `source` is created on
  // it below.
  dispatch_queue_t queue = dispatch_queue_create("NullArgument", DISPATCH_QUEUE_SERIAL);
  dispatch_group_t group = dispatch_group_create();
  dispatch_semaphore_t semaphore = dispatch_semaphore_create(0);
  // A timer source whose handlers run on `queue`. Only EmptyTimerHandlersDoNothing sets its timer
  // and resumes it; the rows only need a valid source to stand next to `kNoSource`.
  dispatch_source_t source = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
  // Atomic because the queue's thread increments it and the test thread reads it.
  std::atomic<int> pending_ran{0};
  // True once the constructor's suspend has been balanced.
  bool resumed = false;
};

using NullCase = platform::foundation::NullArgumentCase<Fixture>;

// Each parameter is a row holding a call that passes exactly one null or empty argument, and the
// refusal text expected for it.
class DispatchNullArgumentTest : public ::testing::TestWithParam<NullCase> {};

// A fresh Fixture per row, so one row's refusal cannot affect another's queue or group.
TEST_P(DispatchNullArgumentTest, RefusedAtTheCallAndTheQueueGoesOn) {
  Fixture f;
  // RefusalOf runs the row's call and reports what it was refused with; that must match the row's
  // text, which names the function and the argument.
  EXPECT_EQ(platform::foundation::RefusalOf([&] { GetParam().call(f); }), GetParam().error);
  // Checked after the refusal, so a refused call must not have lost the pending block, left the
  // queue stuck, or left the group unbalanced.
  f.ExpectQueueAndGroupWork();
}

// Default-constructed handles, which are null; each row that passes one expects a "must not be
// null" refusal.
const dispatch_queue_t kNoQueue;
const dispatch_source_t kNoSource;
const dispatch_group_t kNoGroup;
const dispatch_semaphore_t kNoSemaphore;
// A non-empty block, so rows with a null handle are refused only for that handle.
void Nothing() {}

// Calls that take any dispatch object (set_target_queue, suspend, resume, activate) name the
// argument "object"; the rest name it by its kind.
INSTANTIATE_TEST_SUITE_P(
    Cases, DispatchNullArgumentTest,
    ::testing::Values(
        NullCase{"AsyncEmptyBlock", [](Fixture& f) { dispatch_async(f.queue, kNoBlock); },
                 "dispatch_async: block must not be empty"},
        NullCase{"AsyncNullQueue", [](Fixture&) { dispatch_async(kNoQueue, Nothing); },
                 "dispatch_async: queue must not be null"},
        NullCase{"SyncEmptyBlock", [](Fixture& f) { dispatch_sync(f.queue, kNoBlock); },
                 "dispatch_sync: block must not be empty"},
        NullCase{"SyncNullQueue", [](Fixture&) { dispatch_sync(kNoQueue, Nothing); },
                 "dispatch_sync: queue must not be null"},
        NullCase{"AfterEmptyBlock",
                 [](Fixture& f) { dispatch_after(DISPATCH_TIME_NOW, f.queue, kNoBlock); },
                 "dispatch_after: block must not be empty"},
        NullCase{"AfterNullQueue",
                 [](Fixture&) { dispatch_after(DISPATCH_TIME_NOW, kNoQueue, Nothing); },
                 "dispatch_after: queue must not be null"},
        NullCase{"GroupAsyncEmptyBlock",
                 [](Fixture& f) { dispatch_group_async(f.group, f.queue, kNoBlock); },
                 "dispatch_group_async: block must not be empty"},
        NullCase{"GroupAsyncNullQueue",
                 [](Fixture& f) { dispatch_group_async(f.group, kNoQueue, Nothing); },
                 "dispatch_group_async: queue must not be null"},
        NullCase{"GroupAsyncNullGroup",
                 [](Fixture& f) { dispatch_group_async(kNoGroup, f.queue, Nothing); },
                 "dispatch_group_async: group must not be null"},
        NullCase{"GroupNotifyEmptyBlock",
                 [](Fixture& f) { dispatch_group_notify(f.group, f.queue, kNoBlock); },
                 "dispatch_group_notify: block must not be empty"},
        NullCase{"GroupNotifyNullQueue",
                 [](Fixture& f) { dispatch_group_notify(f.group, kNoQueue, Nothing); },
                 "dispatch_group_notify: queue must not be null"},
        NullCase{"GroupNotifyNullGroup",
                 [](Fixture& f) { dispatch_group_notify(kNoGroup, f.queue, Nothing); },
                 "dispatch_group_notify: group must not be null"},
        NullCase{"GroupEnterNullGroup", [](Fixture&) { dispatch_group_enter(kNoGroup); },
                 "dispatch_group_enter: group must not be null"},
        NullCase{"GroupLeaveNullGroup", [](Fixture&) { dispatch_group_leave(kNoGroup); },
                 "dispatch_group_leave: group must not be null"},
        NullCase{"GroupWaitNullGroup",
                 [](Fixture&) { dispatch_group_wait(kNoGroup, DISPATCH_TIME_NOW); },
                 "dispatch_group_wait: group must not be null"},
        NullCase{"SemaphoreWaitNull",
                 [](Fixture&) { dispatch_semaphore_wait(kNoSemaphore, DISPATCH_TIME_NOW); },
                 "dispatch_semaphore_wait: semaphore must not be null"},
        NullCase{"SemaphoreSignalNull", [](Fixture&) { dispatch_semaphore_signal(kNoSemaphore); },
                 "dispatch_semaphore_signal: semaphore must not be null"},
        NullCase{"OnceNullPredicate", [](Fixture&) { dispatch_once(nullptr, Nothing); },
                 "dispatch_once: predicate must not be null"},
        NullCase{"OnceEmptyBlock",
                 [](Fixture&) {
                   // Static and zero-initialized: both the refused call and the later ones use one
                   // predicate that starts out not done.
                   static dispatch_once_t once;
                   // The check runs inside the catch and then rethrows, so RefusalOf still sees
                   // the refusal and compares its text.
                   try {
                     dispatch_once(&once, kNoBlock);
                   } catch (const std::invalid_argument&) {
                     // The refused call marked nothing done: a later block still runs once.
                     int runs = 0;
                     // Runs the block and marks the predicate done; the call after it must not run
                     // its block, which makes `runs` exactly 1.
                     dispatch_once(&once, [&] { ++runs; });
                     dispatch_once(&once, [&] { ++runs; });
                     EXPECT_EQ(runs, 1);
                     // Rethrows the same std::invalid_argument, so the row's message comparison
                     // still applies.
                     throw;
                   }
                 },
                 "dispatch_once: block must not be empty"},
        NullCase{"QosClassNullQueue",
                 [](Fixture&) { dispatch_queue_get_qos_class(kNoQueue, nullptr); },
                 "dispatch_queue_get_qos_class: queue must not be null"},
        NullCase{"SetTargetNullQueue",
                 [](Fixture& f) { dispatch_set_target_queue(kNoQueue, f.queue); },
                 "dispatch_set_target_queue: object must not be null"},
        NullCase{"SetTargetNullSource",
                 [](Fixture& f) { dispatch_set_target_queue(kNoSource, f.queue); },
                 "dispatch_set_target_queue: object must not be null"},
        NullCase{"SuspendNullQueue", [](Fixture&) { dispatch_suspend(kNoQueue); },
                 "dispatch_suspend: object must not be null"},
        NullCase{"ResumeNullQueue", [](Fixture&) { dispatch_resume(kNoQueue); },
                 "dispatch_resume: object must not be null"},
        NullCase{"SuspendNullSource", [](Fixture&) { dispatch_suspend(kNoSource); },
                 "dispatch_suspend: object must not be null"},
        NullCase{"ResumeNullSource", [](Fixture&) { dispatch_resume(kNoSource); },
                 "dispatch_resume: object must not be null"},
        NullCase{"ActivateNullSource", [](Fixture&) { dispatch_activate(kNoSource); },
                 "dispatch_activate: object must not be null"},
        NullCase{"SetTimerNullSource",
                 [](Fixture&) { dispatch_source_set_timer(kNoSource, DISPATCH_TIME_NOW, 0, 0); },
                 "dispatch_source_set_timer: source must not be null"},
        NullCase{"SetEventHandlerNullSource",
                 [](Fixture&) { dispatch_source_set_event_handler(kNoSource, Nothing); },
                 "dispatch_source_set_event_handler: source must not be null"},
        NullCase{"SetCancelHandlerNullSource",
                 [](Fixture&) { dispatch_source_set_cancel_handler(kNoSource, Nothing); },
                 "dispatch_source_set_cancel_handler: source must not be null"},
        NullCase{"CancelNullSource", [](Fixture&) { dispatch_source_cancel(kNoSource); },
                 "dispatch_source_cancel: source must not be null"},
        NullCase{"TestCancelNullSource", [](Fixture&) { dispatch_source_testcancel(kNoSource); },
                 "dispatch_source_testcancel: source must not be null"},
        NullCase{"GetDataNullSource", [](Fixture&) { dispatch_source_get_data(kNoSource); },
                 "dispatch_source_get_data: source must not be null"},
        NullCase{"QueuedBlockCountNullQueue",
                 [](Fixture&) { platform::dispatch::QueuedBlockCount(kNoQueue); },
                 "QueuedBlockCount: queue must not be null"},
        NullCase{"RunMainLoopUntilEmptyDone",
                 [](Fixture&) { platform::dispatch::RunMainLoopUntil({}); },
                 "RunMainLoopUntil: done must not be empty"},
        NullCase{"StopAtExitNullQueue", [](Fixture&) { platform::dispatch::StopAtExit(kNoQueue); },
                 "StopAtExit: queue must not be null"},
        NullCase{"AddVirtualClockObserverEmpty",
                 [](Fixture&) { platform::dispatch::AddVirtualClockObserver({}); },
                 "AddVirtualClockObserver: observer must not be empty"}),
    platform::foundation::NullArgumentCaseName());

// An empty event or cancel handler is the platform's "no handler": the timer's firing and its
// cancellation run nothing, and the source and its queue go on.
TEST(DispatchNullArgumentTest, EmptyTimerHandlersDoNothing) {
  Fixture f;
  // A real handler is set and then replaced by the empty one, so the check also shows that the
  // empty handler takes the real one's place.
  dispatch_source_set_event_handler(f.source, Nothing);
  dispatch_source_set_event_handler(f.source, kNoBlock);
  dispatch_source_set_cancel_handler(f.source, kNoBlock);
  // Under virtual time the timer fires only when AdvanceVirtualTime() moves the clock, not when
  // real time passes.
  platform::dispatch::UseVirtualTime(true);
  dispatch_source_set_timer(f.source, dispatch_time(DISPATCH_TIME_NOW, 0), 0, 0);
  // Resuming the source starts its timer.
  dispatch_resume(f.source);
  // The queue is suspended: the firing waits there until the queue is resumed.
  platform::dispatch::AdvanceVirtualTime(std::chrono::seconds(1));
  // Goes back to real time before the checks, whose waits are bounded by Patience().
  platform::dispatch::UseVirtualTime(false);
  // Resumes the queue, so the pending block and the delivered firing run; with no handler, the
  // firing runs nothing.
  f.ExpectQueueAndGroupWork();
  // Read only after the queue has run the firing, so a count of 1 shows it was delivered once even
  // with no handler to run.
  EXPECT_EQ(dispatch_source_get_data(f.source), 1u) << "the firing's handler run";
  dispatch_source_cancel(f.source);
  // The queue is serial, so this empty sync returns only after the cancellation has been processed
  // on it.
  dispatch_sync(f.queue, Nothing);  // after the cancel handler's run
  // Nonzero after dispatch_source_cancel(); the empty cancel handler did not prevent the
  // cancellation.
  EXPECT_EQ(dispatch_source_testcancel(f.source), 1);
  // `resumed` is already true, so this call only requeues work: the queue and group still work
  // after the source's cancellation.
  f.ExpectQueueAndGroupWork();
}

}  // namespace
