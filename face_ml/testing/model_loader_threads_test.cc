#include "face_ml/testing/model_loader_threads.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <latch>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/foundation/wait_within.h"

namespace research {
namespace sorvanti {
namespace testing {
namespace {

// Two threads that name themselves as model loaders and stay until the test lets them go; the
// second then lives on a while longer. The wait returns only once the last of them has ended, not
// after the first or after a short while, and at once when none is left.
TEST(ModelLoaderThreadsTest, WaitReturnsOnceTheLastLoaderThreadHasEnded) {
  const std::chrono::milliseconds lives[] = {std::chrono::milliseconds(0),
                                             std::chrono::milliseconds(150)};
  std::latch named(std::size(lives));
  std::latch let_go(1);
  std::atomic<int> ended{0};
  std::vector<std::thread> loaders;
  loaders.reserve(std::size(lives));
  for (const std::chrono::milliseconds life : lives) {
    loaders.emplace_back([&named, &let_go, &ended, life] {
      pthread_setname_np(pthread_self(), kModelLoaderThreadName);
      named.count_down();
      let_go.wait();
      std::this_thread::sleep_for(life);
      ++ended;  // its last act
    });
  }
  platform::foundation::WaitWithin("the loader threads to name themselves", [&] { named.wait(); });
  EXPECT_EQ(CountModelLoaderThreads(), static_cast<int>(std::size(lives)));

  let_go.count_down();
  WaitForModelLoadsToEnd();
  EXPECT_EQ(ended.load(), static_cast<int>(std::size(lives)));
  EXPECT_EQ(CountModelLoaderThreads(), 0);
  for (std::thread& loader : loaders) loader.join();
  WaitForModelLoadsToEnd();  // none left: returns within the wait's deadline
}

}  // namespace
}  // namespace testing
}  // namespace sorvanti
}  // namespace research
