// Deadlines for the waits of tests: a wait that never returns fails with a message that names
// what was awaited, instead of holding the test until the test runner kills it unexplained.
//
//   ASSERT_OK(platform::foundation::WaitUntilDoneWithin(graph));
//   ASSERT_OK(platform::foundation::WaitUntilIdleWithin(graph, std::chrono::seconds(30)));
//   platform::foundation::WaitWithin("the producer thread to end", [&] { producer.join(); });
//   WaitWithin("the upload callback", [&] { changed.wait(lock, [&] { return done; }); });
//
// The wait itself runs unchanged on the calling thread: a graph's waits cannot be interrupted
// from outside, and the waiting thread may be the one that runs the graph's tasks. A watchdog
// thread keeps the deadline beside it. When the wait has not returned by then, the watchdog
// prints a failure with the place of the wait, the test that was running and what it waited
// for, and ends the process with exit code 1: the waiting thread is stuck, so nothing can
// unwind the test. When the wait returns in time, the watchdog goes away unseen.
//
// The deadline is generous (kTestWaitDeadline) so that sanitizer builds on a busy machine never
// trip it, yet well inside the test runner's own timeout. Header only, for tests of every layer.
#ifndef PLATFORM_FOUNDATION_WAIT_WITHIN_H_
#define PLATFORM_FOUNDATION_WAIT_WITHIN_H_

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "gtest/gtest.h"

namespace platform::foundation {

// The deadline of a wait that names none.
inline constexpr std::chrono::seconds kTestWaitDeadline{120};

// Ends the process with a failure naming `what` unless it is destroyed within `deadline`.
class TestWaitWatchdog {
 public:
  TestWaitWatchdog(std::string_view what, std::chrono::seconds deadline, const char* file, int line)
      : what_(what), deadline_(deadline), file_(file), line_(line), thread_([this] { Watch(); }) {
    // A new thread takes its creator's name; tests that count a worker's threads by name must
    // not count the watchdog of a wait made on that worker.
    pthread_setname_np(thread_.native_handle(), "test-watchdog");
  }
  ~TestWaitWatchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      returned_ = true;
    }
    changed_.notify_one();
    thread_.join();
  }
  TestWaitWatchdog(const TestWaitWatchdog&) = delete;
  TestWaitWatchdog& operator=(const TestWaitWatchdog&) = delete;

 private:
  void Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (changed_.wait_for(lock, deadline_, [this] { return returned_; })) return;
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string test_name =
        test == nullptr ? "outside any test"
                        : std::string("in ") + test->test_suite_name() + "." + test->name();
    fprintf(
        stderr, "%s:%d: Failure\nStill waiting for %s after %lld s %s; ending the test program.\n",
        file_, line_, what_.c_str(), static_cast<long long>(deadline_.count()), test_name.c_str());
    fflush(stderr);
    fflush(stdout);  // what the test printed before, piped and so still buffered
    // The waiting thread holds the graph's or the test's state: no destructor may run.
    _Exit(1);
  }

  const std::string what_;
  const std::chrono::seconds deadline_;
  const char* const file_;  // the place of the wait, for the message
  const int line_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool returned_ = false;
  std::thread thread_;  // last: it starts watching once everything above is made
};

// Calls `wait` on this thread and returns what it returns; fails the test program with a
// message naming `what` when `wait` has not returned within `deadline`. `file` and `line` are
// the caller's place, for the message: leave them to their defaults.
template <typename Wait>
decltype(auto) WaitWithin(std::string_view what, Wait&& wait,
                          std::chrono::seconds deadline = kTestWaitDeadline,
                          const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  TestWaitWatchdog watchdog(what, deadline, file, line);
  return std::forward<Wait>(wait)();
}

// `waitable.WaitUntilDone()` (a graph, a scheduler) within `deadline`.
template <typename Waitable>
auto WaitUntilDoneWithin(Waitable& waitable, std::chrono::seconds deadline = kTestWaitDeadline,
                         const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  return WaitWithin(
      "WaitUntilDone to return", [&] { return waitable.WaitUntilDone(); }, deadline, file, line);
}

// `waitable.WaitUntilIdle()` within `deadline`.
template <typename Waitable>
auto WaitUntilIdleWithin(Waitable& waitable, std::chrono::seconds deadline = kTestWaitDeadline,
                         const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  return WaitWithin(
      "WaitUntilIdle to return", [&] { return waitable.WaitUntilIdle(); }, deadline, file, line);
}

// The number of this process's threads named `name` (Linux cuts names to 15 characters), for
// tests that wait for a worker's threads to end.
inline int CountThreadsNamed(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    count += comm == name;
  }
  return count;
}

}  // namespace platform::foundation

#endif  // PLATFORM_FOUNDATION_WAIT_WITHIN_H_
