/*
 * Tests dispatch_after, dispatch_time and timer sources on the virtual clock and on the monotonic
 * clock. VirtualTimeTest turns virtual time on for each test and off afterwards, so the clock
 * moves only through AdvanceVirtualTime and expected log entries carry exact millisecond stamps.
 * Log records each run with the reading relative to a test's origin, from any thread. The
 * QueuedBlockCount tests suspend queues to check how waiting timer runs are counted. RealTimeTest
 * cases wait with semaphores bounded by Patience() and expect virtual time to be off.
 */
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/dispatch/dispatch.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A guard against hanging tests only; nothing here depends on how long anything takes: a
// wait for work of milliseconds fails after this long instead of hanging.
constexpr int kPatienceSeconds = 5;
// Read through dispatch_time, so under virtual time this deadline is five seconds past a virtual
// reading that stands still unless advanced.
dispatch_time_t Patience() {
  return dispatch_time(DISPATCH_TIME_NOW, kPatienceSeconds * NSEC_PER_SEC);
}
// The failure message of a wait for `what` that ran out of patience.
std::string Late(const char* what) {
  return std::string(what) + " not signalled within " + std::to_string(kPatienceSeconds) + " s";
}

// A zero delta through dispatch_time reads whichever clock is active.
dispatch_time_t Now() { return dispatch_time(DISPATCH_TIME_NOW, 0); }

// What ran, from any thread, with the clock reading (relative to the test's start) at the time.
class Log {
 public:
  explicit Log(dispatch_time_t origin) : origin_(origin) {}
  void Add(const std::string& what) {
    // The reading is taken before locking and truncated to whole milliseconds. A run 1.5 s after
    // the origin logs as 1500.
    const uint64_t ms = (Now() - origin_) / NSEC_PER_MSEC;
    std::lock_guard<std::mutex> lock(mu_);
    entries_.push_back(what + "@" + std::to_string(ms));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    // Moving out leaves entries_ empty, so each check sees only what ran since the previous Take.
    return std::move(entries_);
  }

 private:
  const dispatch_time_t origin_;
  std::mutex mu_;
  std::vector<std::string> entries_;
};

class VirtualTimeTest : public ::testing::Test {
 protected:
  // The virtual reading carries over between tests, so each test measures from its own origin
  // instead of absolute values.
  void SetUp() override { platform::dispatch::UseVirtualTime(true); }
  void TearDown() override { platform::dispatch::UseVirtualTime(false); }
};

TEST_F(VirtualTimeTest, AfterBlocksRunInDueOrderOnTheirQueues) {
  Log log(Now());
  dispatch_queue_t serial = dispatch_queue_create("serial", nullptr);
  dispatch_queue_t concurrent = dispatch_queue_create("concurrent", DISPATCH_QUEUE_CONCURRENT);
  dispatch_queue_t main = dispatch_get_main_queue();
  bool main_block_on_main_thread = false;

  // Due at 3000, so it runs only in the third advance.
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 3 * NSEC_PER_SEC), serial,
                 [&] { log.Add("three"); });
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 1 * NSEC_PER_SEC), concurrent, [&] {
    log.Add("one");
    // Due within the same advance: it runs there, at its own time.
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 500 * NSEC_PER_MSEC), serial,
                   [&] { log.Add("one and a half"); });
  });
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 2 * NSEC_PER_SEC), main, [&] {
    main_block_on_main_thread = IsMainThread();
    log.Add("two, first");
  });
  // Due at 2000 like the main-queue block. The earlier scheduling sequence puts "two, first" ahead
  // across different queues.
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 2 * NSEC_PER_SEC), serial,
                 [&] { log.Add("two, second"); });
  dispatch_after(DISPATCH_TIME_FOREVER, serial, [&] { log.Add("never"); });

  // One millisecond short of the first due time at 1000.
  platform::dispatch::AdvanceVirtualTime(milliseconds(999));
  EXPECT_THAT(log.Take(), IsEmpty());
  // 999 + 1001 reaches 2000, which covers the 1000, 1500 and twice-2000 runs.
  platform::dispatch::AdvanceVirtualTime(milliseconds(1001));
  EXPECT_THAT(log.Take(), ElementsAre("one@1000", "one and a half@1500", "two, first@2000",
                                      "two, second@2000"));
  EXPECT_TRUE(main_block_on_main_thread);
  EXPECT_EQ(Now(), dispatch_time(DISPATCH_TIME_NOW, 0));  // the clock stands still between steps
  // The clock stops at 3000 for "three" and then jumps on to the target.
  platform::dispatch::AdvanceVirtualTime(seconds(3600));
  EXPECT_THAT(log.Take(), ElementsAre("three@3000"));
  // The FOREVER block was never scheduled, so draining finds nothing.
  platform::dispatch::RunUntilIdle();
  EXPECT_THAT(log.Take(), IsEmpty());
}

TEST_F(VirtualTimeTest, AfterWithAPastTimeWaitsForTheNextAdvance) {
  Log log(Now());
  dispatch_after(DISPATCH_TIME_NOW, dispatch_get_main_queue(), [&] { log.Add("now"); });
  // Virtual entries fire only in AdvanceVirtualTime, so draining does not run the block.
  platform::dispatch::RunUntilIdle();
  EXPECT_THAT(log.Take(), IsEmpty());
  // A zero step still visits entries due at the current reading.
  platform::dispatch::AdvanceVirtualTime(seconds(0));
  EXPECT_THAT(log.Take(), ElementsAre("now@0"));
}

TEST_F(VirtualTimeTest, WorkForASuspendedQueueWaitsForTheResumeNotTheAdvance) {
  for (dispatch_queue_attr_t attr : {DISPATCH_QUEUE_SERIAL, DISPATCH_QUEUE_CONCURRENT}) {
    dispatch_queue_t queue = dispatch_queue_create("held", attr);
    dispatch_group_t group = dispatch_group_create();
    std::atomic<bool> ran{false};
    dispatch_suspend(queue);
    dispatch_group_enter(group);
    dispatch_after(dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_SEC), queue, [&] {
      ran = true;
      dispatch_group_leave(group);
    });
    // The block's queue is suspended, so no Completion is waited on.
    platform::dispatch::AdvanceVirtualTime(seconds(2));  // returns although the block waits
    EXPECT_FALSE(ran);
    dispatch_resume(queue);
    // After the resume, the block runs without any advance.
    EXPECT_EQ(dispatch_group_wait(group, Patience()), 0) << Late("group");
    EXPECT_TRUE(ran);
  }
}

TEST_F(VirtualTimeTest, RepeatingTimerFiresOncePerIntervalUntilCancelled) {
  const dispatch_time_t origin = Now();
  Log log(origin);
  dispatch_queue_t queue = dispatch_queue_create("JQXTrassenUploader", nullptr);
  dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
  std::atomic<int> cancels{0};
  dispatch_source_set_event_handler(timer, [&, weak = std::weak_ptr<dispatch_source_s>(timer)] {
    log.Add("tick x" + std::to_string(dispatch_source_get_data(weak.lock())));
  });
  dispatch_source_set_cancel_handler(timer, [&] { ++cancels; });
  // The log below shows runs at exact due times even though the leeway is 300 s.
  dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 5 * NSEC_PER_SEC),
                            5 * NSEC_PER_SEC, 300 * NSEC_PER_SEC);

  // Not resumed yet: nothing fires.
  platform::dispatch::AdvanceVirtualTime(seconds(6));
  EXPECT_THAT(log.Take(), IsEmpty());

  // The start time has passed, so the first firing comes at once; the next ones keep to the
  // start time's schedule.
  dispatch_resume(timer);
  // Runs at 6000 (the start at 5000 has passed), then 10000 and 15000 on the 5 s grid from the
  // start; the clock ends at 16000.
  platform::dispatch::AdvanceVirtualTime(seconds(10));
  EXPECT_THAT(log.Take(), ElementsAre("tick x1@6000", "tick x1@10000", "tick x1@15000"));

  // Firings while suspended merge into one run after the resume.
  dispatch_suspend(timer);
  // Firings due at 20000 and 25000 fall while suspended; the clock ends at 26000.
  platform::dispatch::AdvanceVirtualTime(seconds(10));
  EXPECT_THAT(log.Take(), IsEmpty());
  dispatch_resume(timer);
  // The empty block on the serial queue waits behind the merged run. The data of 2 counts both
  // merged firings.
  dispatch_sync(queue, [] {});
  EXPECT_THAT(log.Take(), ElementsAre("tick x2@26000"));

  // Setting the timer again replaces the schedule.
  dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, 1 * NSEC_PER_SEC),
                            2 * NSEC_PER_SEC, 0);
  platform::dispatch::AdvanceVirtualTime(seconds(4));
  EXPECT_THAT(log.Take(), ElementsAre("tick x1@27000", "tick x1@29000"));

  EXPECT_EQ(dispatch_source_testcancel(timer), 0);
  dispatch_source_cancel(timer);
  // A second cancel changes nothing; the cancel handler still runs once.
  dispatch_source_cancel(timer);
  EXPECT_EQ(dispatch_source_testcancel(timer), 1);
  // The empty block waits behind the cancel handler's run on the serial queue.
  dispatch_sync(queue, [] {});
  EXPECT_EQ(cancels.load(), 1);
  platform::dispatch::AdvanceVirtualTime(seconds(60));
  EXPECT_THAT(log.Take(), IsEmpty());
}

TEST_F(VirtualTimeTest, TimersAndAfterBlocksInterleaveByDueTime) {
  Log log(Now());
  dispatch_queue_t main = dispatch_get_main_queue();
  dispatch_source_t every_two = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, main);
  dispatch_source_t once = dispatch_source_create(
      DISPATCH_SOURCE_TYPE_TIMER, 0, 0, dispatch_queue_create("once", DISPATCH_QUEUE_CONCURRENT));
  dispatch_source_set_event_handler(every_two, [&] { log.Add("every two"); });
  dispatch_source_set_event_handler(once, [&] { log.Add("once"); });
  dispatch_source_set_timer(every_two, dispatch_time(DISPATCH_TIME_NOW, 2 * NSEC_PER_SEC),
                            2 * NSEC_PER_SEC, 0);
  dispatch_source_set_timer(once, dispatch_time(DISPATCH_TIME_NOW, 3 * NSEC_PER_SEC),
                            DISPATCH_TIME_FOREVER, 0);
  dispatch_resume(every_two);
  // Activating starts this source just as resuming starts the other.
  dispatch_activate(once);
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 5 * NSEC_PER_SEC), main,
                 [&] { log.Add("after"); });

  platform::dispatch::AdvanceVirtualTime(seconds(7));
  // Due times from two timers and one dispatch_after block interleave across the main queue and a
  // concurrent queue: 2, 3, 4, 5 and 6 s.
  EXPECT_THAT(log.Take(), ElementsAre("every two@2000", "once@3000", "every two@4000", "after@5000",
                                      "every two@6000"));
  dispatch_source_cancel(every_two);
  dispatch_source_cancel(once);
  // Drains the cancellations before the next test.
  platform::dispatch::RunUntilIdle();
}

// A new serial queue, a new concurrent one and the main queue: where a timer's runs wait.
std::vector<dispatch_queue_t> SerialWideAndMainQueues() {
  return {dispatch_queue_create("serial", DISPATCH_QUEUE_SERIAL),
          dispatch_queue_create("wide", DISPATCH_QUEUE_CONCURRENT), dispatch_get_main_queue()};
}

// A timer's handler run that waits for its turn on the timer's queue counts there like a block
// handed to the queue: once for all the firings it merges, and not while the timer itself is
// suspended.
TEST_F(VirtualTimeTest, QueuedBlockCountCountsATimersWaitingRunOnItsQueue) {
  using platform::dispatch::QueuedBlockCount;
  // Drains leftover main-queue work from earlier tests so it does not count.
  platform::dispatch::RunUntilIdle();
  for (const dispatch_queue_t& queue : SerialWideAndMainQueues()) {
    SCOPED_TRACE(dispatch_queue_get_label(queue));
    dispatch_group_t blocks = dispatch_group_create();
    dispatch_semaphore_t handled = dispatch_semaphore_create(0);
    dispatch_semaphore_t cancelled = dispatch_semaphore_create(0);
    std::atomic<unsigned long> ticking_data{0};
    std::atomic<unsigned long> held_data{0};
    auto make_timer = [&](std::atomic<unsigned long>& data) {
      dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
      dispatch_source_set_event_handler(
          timer, [&data, handled, weak = std::weak_ptr<dispatch_source_s>(timer)] {
            data += dispatch_source_get_data(weak.lock());
            dispatch_semaphore_signal(handled);
          });
      dispatch_source_set_cancel_handler(timer,
                                         [cancelled] { dispatch_semaphore_signal(cancelled); });
      dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_SEC), NSEC_PER_SEC,
                                0);
      dispatch_resume(timer);
      return timer;
    };
    dispatch_source_t ticking = make_timer(ticking_data);
    dispatch_source_t held = make_timer(held_data);
    dispatch_suspend(held);
    dispatch_suspend(queue);
    for (int i = 0; i < 3; ++i) dispatch_group_async(blocks, queue, [] {});
    dispatch_group_enter(blocks);
    // Enter and leave make the group also wait for this after block.
    dispatch_after(DISPATCH_TIME_NOW, queue, [blocks] { dispatch_group_leave(blocks); });

    // Each timer fires twice.
    platform::dispatch::AdvanceVirtualTime(seconds(2));
    EXPECT_EQ(QueuedBlockCount(queue), 5u) << "3 async blocks, the after block, one timer run";
    dispatch_resume(held);
    EXPECT_EQ(QueuedBlockCount(queue), 6u) << "and the resumed timer's run";
    dispatch_suspend(ticking);
    // Suspending the timer withdraws its waiting run from the count. Resuming it adds the run
    // back.
    EXPECT_EQ(QueuedBlockCount(queue), 5u) << "not the run of a timer suspended while it waits";
    dispatch_resume(ticking);

    dispatch_resume(queue);
    platform::dispatch::RunUntilIdle();
    EXPECT_EQ(dispatch_group_wait(blocks, Patience()), 0) << Late("blocks");
    for (int i = 0; i < 2; ++i) {
      // One handled signal per timer, each carrying both merged firings, as the data of 2 below
      // checks.
      EXPECT_EQ(dispatch_semaphore_wait(handled, Patience()), 0) << Late("handled");
    }
    EXPECT_EQ(ticking_data.load(), 2u);
    EXPECT_EQ(held_data.load(), 2u);
    EXPECT_EQ(QueuedBlockCount(queue), 0u);

    dispatch_source_cancel(ticking);
    dispatch_source_cancel(held);
    platform::dispatch::RunUntilIdle();
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(dispatch_semaphore_wait(cancelled, Patience()), 0) << Late("cancelled");
    }
  }
}

// A timer cancelled while its event run waits for its turn on the timer's queue has two runs
// waiting there, each counted: the event run, which then runs no handler, and the cancel run.
TEST_F(VirtualTimeTest, QueuedBlockCountCountsEachRunOfATimerCancelledWhileItWaits) {
  using platform::dispatch::QueuedBlockCount;
  platform::dispatch::RunUntilIdle();
  for (const dispatch_queue_t& queue : SerialWideAndMainQueues()) {
    SCOPED_TRACE(dispatch_queue_get_label(queue));
    dispatch_semaphore_t cancelled = dispatch_semaphore_create(0);
    std::atomic<bool> handled{false};
    dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
    dispatch_source_set_event_handler(timer, [&handled] { handled = true; });
    dispatch_source_set_cancel_handler(timer,
                                       [cancelled] { dispatch_semaphore_signal(cancelled); });
    // A zero interval; the test expects exactly one firing.
    dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_SEC), 0, 0);
    dispatch_resume(timer);
    dispatch_suspend(queue);

    platform::dispatch::AdvanceVirtualTime(seconds(1));  // the one firing
    // Only the event run waits on the suspended queue.
    EXPECT_EQ(QueuedBlockCount(queue), 1u) << "the event run";
    dispatch_source_cancel(timer);
    EXPECT_EQ(QueuedBlockCount(queue), 2u) << "the event run and the cancel run";

    dispatch_resume(queue);
    platform::dispatch::RunUntilIdle();
    EXPECT_EQ(dispatch_semaphore_wait(cancelled, Patience()), 0) << Late("cancelled");
    // The event run went first but found the timer cancelled.
    EXPECT_FALSE(handled) << "the event handler ran after the cancel";
  }
}

// A timer whose run waits on its suspended queue moves to another suspended queue: the run
// waits, and counts, on the new queue alone, and runs once that one is resumed.
TEST_F(VirtualTimeTest, AWaitingTimerRunMovesWithTheTimersTarget) {
  using platform::dispatch::QueuedBlockCount;
  dispatch_queue_t first = dispatch_queue_create("first", DISPATCH_QUEUE_SERIAL);
  dispatch_queue_t second = dispatch_queue_create("second", DISPATCH_QUEUE_SERIAL);
  dispatch_semaphore_t handled = dispatch_semaphore_create(0);
  dispatch_semaphore_t cancelled = dispatch_semaphore_create(0);
  dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, first);
  dispatch_source_set_event_handler(timer, [handled] { dispatch_semaphore_signal(handled); });
  dispatch_source_set_cancel_handler(timer, [cancelled] { dispatch_semaphore_signal(cancelled); });
  dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, NSEC_PER_SEC), 0, 0);
  dispatch_resume(timer);
  dispatch_suspend(first);
  dispatch_suspend(second);

  platform::dispatch::AdvanceVirtualTime(seconds(1));
  EXPECT_EQ(QueuedBlockCount(first), 1u);
  // Retargeting moves the waiting run off `first`; the counts below show it on `second` only.
  dispatch_set_target_queue(timer, second);
  EXPECT_EQ(QueuedBlockCount(first), 0u);
  EXPECT_EQ(QueuedBlockCount(second), 1u);

  dispatch_resume(second);
  // The run fires from `second` without `first` ever being resumed.
  EXPECT_EQ(dispatch_semaphore_wait(handled, Patience()), 0) << Late("handled");
  dispatch_source_cancel(timer);
  EXPECT_EQ(dispatch_semaphore_wait(cancelled, Patience()), 0) << Late("cancelled");
  dispatch_resume(first);
  // The empty block drains `first`.
  dispatch_sync(first, [] {});
  // A NOW deadline does not block, so a non-zero result means there was no second signal.
  EXPECT_NE(dispatch_semaphore_wait(handled, DISPATCH_TIME_NOW), 0) << "the handler ran twice";
}

TEST_F(VirtualTimeTest, TimeArithmetic) {
  const dispatch_time_t now = Now();
  EXPECT_EQ(dispatch_time(DISPATCH_TIME_FOREVER, -5), DISPATCH_TIME_FOREVER);
  // `now` is far below 2^63 here, so adding INT64_MAX stays under FOREVER without saturating.
  EXPECT_EQ(dispatch_time(DISPATCH_TIME_NOW, INT64_MAX), now + INT64_MAX);
  EXPECT_EQ(dispatch_time(DISPATCH_TIME_FOREVER - 10, 100), DISPATCH_TIME_FOREVER);
  // A delta of -(now + 5) clamps to 1, not to NOW.
  EXPECT_EQ(dispatch_time(DISPATCH_TIME_NOW, -static_cast<int64_t>(now) - 5), 1u);
  EXPECT_EQ(dispatch_time(now, 250), now + 250);
  // A null walltime means NOW, and the virtual clock has not moved since `now` was read.
  EXPECT_EQ(dispatch_walltime(nullptr, 7), now + 7);
  platform::dispatch::AdvanceVirtualTime(milliseconds(3));
  EXPECT_EQ(Now(), now + 3 * NSEC_PER_MSEC);
}

TEST(RealTimeTest, AfterAndTimersFireOnTheMonotonicClock) {
  // Relies on VirtualTimeTest's TearDown having turned virtual time off.
  ASSERT_FALSE(platform::dispatch::IsVirtualTimeOn());
  dispatch_queue_t queue = dispatch_queue_create("real", nullptr);
  dispatch_semaphore_t after_ran = dispatch_semaphore_create(0);
  const dispatch_time_t due = dispatch_time(DISPATCH_TIME_NOW, 2 * NSEC_PER_MSEC);
  std::atomic<bool> ran_in_time{false};
  dispatch_after(due, queue, [&] {
    // Checked inside the block, so the run is never earlier than its due time on the monotonic
    // clock.
    ran_in_time = Now() >= due;
    dispatch_semaphore_signal(after_ran);
  });
  EXPECT_EQ(dispatch_semaphore_wait(after_ran, Patience()), 0) << Late("after_ran");
  EXPECT_TRUE(ran_in_time);

  dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue);
  dispatch_semaphore_t ticked = dispatch_semaphore_create(0);
  dispatch_semaphore_t cancelled = dispatch_semaphore_create(0);
  dispatch_source_set_event_handler(timer, [ticked] { dispatch_semaphore_signal(ticked); });
  dispatch_source_set_cancel_handler(timer, [cancelled] { dispatch_semaphore_signal(cancelled); });
  // Starting at NOW with a 1 ms interval, the three ticks come within milliseconds.
  dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, NSEC_PER_MSEC, 0);
  dispatch_resume(timer);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(dispatch_semaphore_wait(ticked, Patience()), 0) << Late("ticked");
  }
  dispatch_source_cancel(timer);
  EXPECT_EQ(dispatch_semaphore_wait(cancelled, Patience()), 0) << Late("cancelled");
}

TEST(RealTimeTest, AResumedTimerLivesUntilCancelled) {
  dispatch_semaphore_t ticked = dispatch_semaphore_create(0);
  dispatch_semaphore_t cancelled = dispatch_semaphore_create(0);
  std::weak_ptr<dispatch_source_s> weak;
  {
    dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, nullptr);
    weak = timer;
    // The handler holds the timer, as an owner that keeps itself alive through its timer does.
    dispatch_source_set_event_handler(timer,
                                      [timer, ticked] { dispatch_semaphore_signal(ticked); });
    dispatch_source_set_cancel_handler(timer,
                                       [cancelled] { dispatch_semaphore_signal(cancelled); });
    dispatch_source_set_timer(timer, DISPATCH_TIME_NOW, NSEC_PER_MSEC, 0);
    dispatch_resume(timer);
  }
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(dispatch_semaphore_wait(ticked, Patience()), 0) << Late("ticked");
  }
  // A live lock shows the cycle kept the timer alive after its local went out of scope.
  dispatch_source_t timer = weak.lock();
  ASSERT_NE(timer, nullptr);
  dispatch_source_cancel(timer);
  // Drops this test's own reference, so only the cycle could keep the timer alive.
  timer.reset();
  EXPECT_EQ(dispatch_semaphore_wait(cancelled, Patience()), 0) << Late("cancelled");
  // Cancelling let go of the handlers and so of the cycle through the event handler.
  const dispatch_time_t give_up = Patience();
  while (!weak.expired() && Now() < give_up) std::this_thread::yield();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
