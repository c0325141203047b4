#include "platform/coremotion/motion_manager.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

using platform::coremotion::MotionAvailability;
using platform::coremotion::PushDeviceMotion;
using platform::coremotion::SetMotionAvailability;

class MotionManagerTest : public testing::Test {
 protected:
  // Resets the global availability so that a test that turns sensors off cannot affect later
  // tests.
  void TearDown() override { SetMotionAvailability({}); }
};

TEST_F(MotionManagerTest, PolledUpdatesSeeSamplesOnlyWhileActive) {
  auto motion = CMMotionManager::init();
  motion->setDeviceMotionUpdateInterval(0.1);
  EXPECT_EQ(motion->deviceMotionUpdateInterval(), 0.1);
  // Before any start, a push reaches no manager and leaves no sample behind.
  EXPECT_EQ(PushDeviceMotion({1, 0, 0}), 0);
  EXPECT_EQ(motion->deviceMotion(), nullptr);

  motion->startDeviceMotionUpdates();
  motion->startDeviceMotionUpdates();  // a second start does not double the deliveries
  EXPECT_TRUE(motion->isDeviceMotionActive());
  EXPECT_EQ(motion->deviceMotion(), nullptr);
  // The second argument becomes the sample's timestamp; the count of 1 shows the manager was
  // reached once.
  EXPECT_EQ(PushDeviceMotion({0, -1, 0.5}, 3.0), 1);
  ASSERT_NE(motion->deviceMotion(), nullptr);
  EXPECT_EQ(motion->deviceMotion()->gravity().y, -1);
  EXPECT_EQ(motion->deviceMotion()->gravity().z, 0.5);
  EXPECT_EQ(motion->deviceMotion()->timestamp(), 3.0);

  motion->stopDeviceMotionUpdates();
  // After the stop, the push reaches nobody.
  EXPECT_EQ(PushDeviceMotion({1, 0, 0}), 0);
  EXPECT_EQ(motion->deviceMotion()->gravity().y, -1);  // last sample kept
  motion->startDeviceMotionUpdates();
  EXPECT_EQ(motion->deviceMotion(), nullptr);  // a new start waits for a new sample
  EXPECT_EQ(PushDeviceMotion({1, 0, 0}), 1);
}

TEST_F(MotionManagerTest, HandlerRunsOnItsQueueInOrder) {
  auto motion = CMMotionManager::init();
  auto queue = NSOperationQueue::init();
  std::vector<double> xs;
  NSOperationQueue* seen_queue = nullptr;
  // The handler is queued on `queue`, not run inside PushDeviceMotion, so `xs` is read only after
  // the queue has drained.
  motion->startDeviceMotionUpdatesToQueue(queue, [&](std::shared_ptr<CMDeviceMotion> m,
                                                     std::shared_ptr<NSError> error) {
    EXPECT_EQ(error, nullptr);
    xs.push_back(m->gravity().x);
    seen_queue = NSOperationQueue::currentQueue();
  });
  PushDeviceMotion({1, 0, 0});
  PushDeviceMotion({2, 0, 0});
  queue->waitUntilAllOperationsAreFinished();
  EXPECT_EQ(xs, (std::vector<double>{1, 2}));
  // Inside the handler, currentQueue is the queue given at start.
  EXPECT_EQ(seen_queue, queue.get());
}

TEST_F(MotionManagerTest, UnavailableSensorsAndDestroyedManagers) {
  // Device motion is off, so the start that follows leaves the manager inactive.
  SetMotionAvailability({.deviceMotion = false, .accelerometer = true, .gyro = false});
  auto motion = CMMotionManager::init();
  EXPECT_FALSE(motion->isDeviceMotionAvailable());
  EXPECT_TRUE(motion->isAccelerometerAvailable());
  EXPECT_FALSE(motion->isGyroAvailable());
  motion->startDeviceMotionUpdates();
  EXPECT_FALSE(motion->isDeviceMotionActive());
  EXPECT_EQ(PushDeviceMotion({0, -1, 0}), 0);
  EXPECT_EQ(motion->deviceMotion(), nullptr);

  SetMotionAvailability({});
  // Starting again with availability restored means the zero count below comes from the destroyed
  // manager, not from an inactive one.
  motion->startDeviceMotionUpdates();
  motion.reset();  // a destroyed manager is simply not reached
  EXPECT_EQ(PushDeviceMotion({0, -1, 0}), 0);
}

// Started without a queue or without a handler, a manager is polled; a null sample from the
// device is refused before the manager changes. After each, a handler on a queue still hears.
TEST_F(MotionManagerTest, NullArgumentsAreAllowedOrRefusedAtTheCall) {
  // Each row runs one call on a started manager and gives the expected outcome: "works" or the
  // exception text.
  struct Row {
    std::string name;
    std::function<void(CMMotionManager& motion)> call;
    std::string outcome = "works";
  };
  // Fails the test if it is ever called; the null-queue row passes it to show that such a manager
  // is polled, not called back.
  const auto unheard = [](const std::shared_ptr<CMDeviceMotion>&, const std::shared_ptr<NSError>&) {
    FAIL() << "no queue, no handler call";
  };
  const std::vector<Row> rows = {
      {"CMMotionManager::Deliver(null)", [](CMMotionManager& m) { m.Deliver(nullptr); },
       "CMMotionManager::Deliver: sample must not be null"},
      {"startDeviceMotionUpdatesToQueue with a null queue",
       [&](CMMotionManager& m) { m.startDeviceMotionUpdatesToQueue(nullptr, unheard); }},
      {"startDeviceMotionUpdatesToQueue with an empty handler",
       [](CMMotionManager& m) { m.startDeviceMotionUpdatesToQueue(NSOperationQueue::init(), {}); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto motion = CMMotionManager::init();
    motion->startDeviceMotionUpdates();
    // Each row starts from a polled manager holding a sample with x = 1, so the checks below show
    // whether the call changed it.
    PushDeviceMotion({1, 0, 0});

    std::string outcome = "works";
    try {
      row.call(*motion);
    } catch (const std::invalid_argument& e) {
      outcome = e.what();
    }
    EXPECT_EQ(outcome, row.outcome);

    // Even after the refused Deliver(nullptr), the earlier sample must still be there.
    ASSERT_NE(motion->deviceMotion(), nullptr);
    EXPECT_EQ(motion->deviceMotion()->gravity().x, 1);
    EXPECT_EQ(PushDeviceMotion({0, -1, 0}), 1);
    EXPECT_EQ(motion->deviceMotion()->gravity().y, -1);
    auto queue = NSOperationQueue::init();
    int heard = 0;
    // A handler start after the row's call must still work: the next push calls it exactly once.
    motion->startDeviceMotionUpdatesToQueue(
        queue,
        [&](const std::shared_ptr<CMDeviceMotion>&, const std::shared_ptr<NSError>&) { ++heard; });
    PushDeviceMotion({0, 0, -1});
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_EQ(heard, 1);
  }
}

}  // namespace
