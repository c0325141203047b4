#include "face_ml/testing/model_loader_threads.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/foundation/wait_within.h"

namespace research {
namespace sorvanti {
namespace testing {
namespace {

// Threads that name themselves as model loaders and live on for different spans: the wait
// returns only once the last of them has ended, not after the first or after a short while.
TEST(ModelLoaderThreadsTest, WaitReturnsOnceTheLastLoaderThreadHasEnded) {
  const std::vector<std::chrono::milliseconds> lives = {std::chrono::milliseconds(30),
                                                        std::chrono::milliseconds(150)};
  std::latch named(static_cast<std::ptrdiff_t>(lives.size()));
  std::atomic<int> ended{0};
  std::vector<std::thread> loaders;
  loaders.reserve(lives.size());
  for (const std::chrono::milliseconds life : lives) {
    loaders.emplace_back([&named, &ended, life] {
      pthread_setname_np(pthread_self(), kModelLoaderThreadName);
      named.count_down();
      std::this_thread::sleep_for(life);
      ++ended;  // its last act
    });
  }
  platform::foundation::WaitWithin("the loader threads to name themselves", [&] { named.wait(); });
  EXPECT_EQ(CountModelLoaderThreads(), static_cast<int>(lives.size()));

  WaitForModelLoadsToEnd();
  EXPECT_EQ(ended.load(), static_cast<int>(lives.size()));
  EXPECT_EQ(CountModelLoaderThreads(), 0);
  for (std::thread& loader : loaders) loader.join();
}

TEST(ModelLoaderThreadsTest, WaitReturnsAtOnceWithNoLoaderThread) {
  ASSERT_EQ(CountModelLoaderThreads(), 0);
  const auto start = std::chrono::steady_clock::now();
  WaitForModelLoadsToEnd();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
}  // namespace testing
}  // namespace sorvanti
}  // namespace research
