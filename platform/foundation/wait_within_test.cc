/*
 * Checks the three behaviours of WaitWithin. A wait that returns in time hands back its own
 * result, both directly and through the WaitUntilDone and WaitUntilIdle helpers. The watchdog
 * thread does not carry the waiting thread's name. A wait still blocked at its deadline ends the
 * process with exit code 1 and the documented failure message.
 */
#include "platform/foundation/wait_within.h"

#include <pthread.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "gtest/gtest.h"

namespace platform::foundation {
namespace {

TEST(WaitWithinTest, AWaitThatReturnsInTimeGivesItsResult) {
  // The promise is kept on another thread, so the wait blocks until that thread runs, and its
  // string comes back through WaitWithin unchanged.
  std::promise<std::string> answer;
  std::thread answerer([&] { answer.set_value("kept"); });
  EXPECT_EQ(WaitWithin("the answer", [&] { return answer.get_future().get(); }), "kept");
  answerer.join();

  // The helpers only call WaitUntilDone and WaitUntilIdle, so a local struct with those two
  // members is enough to check that each helper returns what its call returns.
  struct Waitable {
    int WaitUntilDone() { return 1; }
    int WaitUntilIdle() { return 2; }
  } waitable;
  EXPECT_EQ(WaitUntilDoneWithin(waitable), 1);
  EXPECT_EQ(WaitUntilIdleWithin(waitable), 2);
}

// Tests count a worker's threads by name; a wait on the worker must not add one.
TEST(WaitWithinTest, TheWatchdogDoesNotTakeTheWaitingThreadsName) {
  // The watchdog is created on this renamed thread; without the rename in its constructor it would
  // inherit "named-waiter" and the count inside the wait would be 2.
  std::thread waiter([] {
    pthread_setname_np(pthread_self(), "named-waiter");
    WaitWithin("a count of threads", [] { EXPECT_EQ(CountThreadsNamed("named-waiter"), 1); });
  });
  waiter.join();
}

TEST(WaitWithinDeathTest, AWaitThatNeverReturnsEndsTheProgramWithTheMessage) {
  // The threadsafe style runs the statement in a freshly started copy of the test program, which
  // matters because the statement starts a watchdog thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A one-second deadline makes the watchdog fire; the pattern checks the place, the deadline and
  // the test name the watchdog reads from the running test.
  EXPECT_EXIT(
      {
        std::promise<void> never;
        WaitWithin(
            "a promise nobody keeps", [&] { never.get_future().wait(); }, std::chrono::seconds(1));
      },
      ::testing::ExitedWithCode(1),
      "wait_within_test.cc:[0-9]+: Failure\nStill waiting for a promise nobody keeps after 1 s "
      "in WaitWithinDeathTest.AWaitThatNeverReturnsEndsTheProgramWithTheMessage; ending the test "
      "program.");
}

}  // namespace
}  // namespace platform::foundation
