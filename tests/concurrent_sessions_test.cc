// Face sessions made, used and dropped on several host threads at once, over the build tree's
// bundles: every session finds the face, and making or dropping one does not disturb another.
// The ThreadSanitizer build runs it too: the graphs are initialised at the same moment.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "face_sdk/augmented_face_session.h"
#include "face_sdk/face_mesh_graph.h"
#include "face_sdk/logger.h"
#include "face_sdk/testing/generated_frames.h"
#include "gtest/gtest.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/sandbox.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/foundation/wait_within.h"

namespace {

constexpr int kThreads = 4;
// How long one session may take to find the face; its models load meanwhile.
constexpr auto kFaceDeadline = std::chrono::seconds(100);

class FaceWaiter : public QVXAugmentedFaceSessionDelegate {
 public:
  void didUpdateFrame(std::shared_ptr<QVXAugmentedFaceFrame> frame) override {
    if (frame->face() == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    face_ = true;
    changed_.notify_all();
  }
  // Whether a face came within `wait`.
  bool WaitForFace(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, wait, [this] { return face_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool face_ = false;
};

std::shared_ptr<QVXAugmentedFaceSession> MakeSession() {
  return QVXAugmentedFaceSession::initWithFaceMeshGraph(
      QVXFaceMeshGraph::initWithFieldOfView(60, 1, 1),
      QVXLogger::fakeThirdPartyLoggerWithPseudonymousID());
}

// Makes a session, sends it frames at a camera's pace until it finds the face, and drops it;
// then makes another and drops it while its models load. Whether the first found the face.
bool UseAndDropSessions(CVPixelBufferRef frame, std::latch* start) {
  auto waiter = std::make_shared<FaceWaiter>();
  dispatch_queue_t results = dispatch_queue_create("concurrent_sessions", DISPATCH_QUEUE_SERIAL);
  start->arrive_and_wait();
  std::shared_ptr<QVXAugmentedFaceSession> session = MakeSession();
  if (session == nullptr) return false;
  session->setDelegate(waiter);
  session->setDelegateQueue(results);
  bool face = false;
  const auto give_up = std::chrono::steady_clock::now() + kFaceDeadline;
  for (long sent = 0; !face && std::chrono::steady_clock::now() < give_up; ++sent) {
    session->updateWithPixelBuffer(frame, sent / 30.0, 0);
    face = waiter->WaitForFace(std::chrono::milliseconds(33));
  }
  session.reset();
  MakeSession().reset();
  dispatch_sync(results, [] {});
  return face;
}

TEST(ConcurrentSessionsTest, SessionsMadeAndDroppedOnFourThreadsAtOnceEachFindTheFace) {
  platform::foundation::ScopedTestFolder folder;
  platform::foundation::SetSandboxRoot(folder.Path("sandbox"));
  platform::foundation::SetCodeBundlePath(QM_RESOURCES_ROOT);
  face_sdk_testing::GeneratedFrames frames(640, 480, 1);
  std::string error;
  CFHolder<CVPixelBufferRef> frame = frames.frame(0, &error);
  ASSERT_NE(frame.get(), nullptr) << error;

  std::latch start(kThreads);
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] { found += UseAndDropSessions(frame.get(), &start) ? 1 : 0; });
  }
  platform::foundation::WaitWithin("the session threads to end", [&] {
    for (std::thread& thread : threads) thread.join();
  });
  EXPECT_EQ(found.load(), kThreads);
  platform::foundation::SetCodeBundlePath("");
  platform::foundation::SetSandboxRoot("");
}

}  // namespace
