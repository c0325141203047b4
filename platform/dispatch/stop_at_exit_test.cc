#include "platform/dispatch/stop_at_exit.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/scoped_test_folder.h"

namespace {

using platform::foundation::ScopedTestFolder;

// Waits until `semaphore` is signalled; ends the process with status 3 after a minute.
void AwaitOrEnd(const dispatch_semaphore_t& semaphore) {
  if (dispatch_semaphore_wait(semaphore, dispatch_time(DISPATCH_TIME_NOW, 60 * NSEC_PER_SEC))) {
    std::_Exit(3);
  }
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

// A block that never ends holds the exit up for a bounded time only.
TEST(StopAtExitDeathTest, AStuckBlockDelaysTheExitOnlySoLong) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dispatch_queue_t queue = dispatch_queue_create("stuck writer", DISPATCH_QUEUE_SERIAL);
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
      ::testing::ExitedWithCode(0), "queue \"stuck writer\" still runs a block at exit");
}

}  // namespace
