#include "face_sdk/augmented_face_session.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/device.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/ns_date.h"
#include "platform/foundation/sandbox.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/foundation/system_log.h"
#include "platform/foundation/wait_within.h"

class AugmentedFaceSessionTestPeer {
 public:
  static size_t QueuedDeliveryCount(const QVXAugmentedFaceSession& session) {
    return session.queuedDeliveryCount();
  }
};

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A driver without a graph: it records what the session hands it.
class FakeFaceMeshGraph : public QVXFaceMeshGraph {
 public:
  explicit FakeFaceMeshGraph(std::function<void()> onUpdate = nullptr)
      : QVXFaceMeshGraph(60, nullptr), onUpdate_(std::move(onUpdate)) {}

  bool updateWithPixelBuffer(CVPixelBufferRef, double timestamp, unsigned long rotation,
                             bool canDropFrame) override {
    if (onUpdate_) onUpdate_();
    rotations.push_back(rotation);
    timestamps.push_back(timestamp);
    canDrop.push_back(canDropFrame);
    return result;
  }

  bool result = true;
  std::vector<unsigned long> rotations;
  std::vector<double> timestamps;
  std::vector<bool> canDrop;

 private:
  std::function<void()> onUpdate_;
};

class RecordingDelegate : public QVXAugmentedFaceSessionDelegate {
 public:
  void didUpdateFrame(std::shared_ptr<QVXAugmentedFaceFrame> frame) override {
    frame_ = frame;
    onMainThread_ = IsMainThread();
    const char* label = dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL);
    label_ = label ? label : "";
    calls_.fetch_add(1);
  }
  int calls() const { return calls_.load(); }

  std::shared_ptr<QVXAugmentedFaceFrame> frame_;
  bool onMainThread_ = false;
  std::string label_;

 private:
  std::atomic<int> calls_{0};
};

class AugmentedFaceSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::foundation::SetSandboxRoot(folder_.Path("sandbox"));
    platform::foundation::SetWallClock([this] { return now_.load(); });
  }
  void TearDown() override {
    platform::foundation::SetWallClock(nullptr);
    platform::foundation::SetSandboxRoot("");
    platform::foundation::ResetDevice();
  }

  std::shared_ptr<QVXAugmentedFaceSession> MakeSession() {
    driver_ = std::make_shared<FakeFaceMeshGraph>();
    return QVXAugmentedFaceSession::initWithFaceMeshGraph(
        driver_, QVXLogger::fakeThirdPartyLoggerWithPseudonymousID());
  }

  static std::shared_ptr<QVXAugmentedFaceFrame> Frame(bool withFace) {
    return QVXAugmentedFaceFrame::initWithFace(
        withFace ? std::make_shared<QVXAugmentedFace>() : nullptr, nullptr, 0, 60);
  }

  static std::shared_ptr<JQXFakeTrassenLogger> Library(const QVXAugmentedFaceSession& session) {
    return std::dynamic_pointer_cast<JQXFakeTrassenLogger>(session.logger()->logger());
  }

  // The usage events the session logged, in order.
  static std::vector<QVXLOGOstrellLog> Events(const QVXAugmentedFaceSession& session) {
    std::vector<QVXLOGOstrellLog> events;
    for (const auto& event : Library(session)->logEvents()) {
      events.push_back(*std::static_pointer_cast<const QVXLOGOstrellLog>(event->extension()));
    }
    return events;
  }
  static std::vector<QVXLOGOstrellLog::OstrellEventCase> Kinds(
      const QVXAugmentedFaceSession& session) {
    std::vector<QVXLOGOstrellLog::OstrellEventCase> kinds;
    for (const QVXLOGOstrellLog& event : Events(session)) {
      kinds.push_back(event.ostrell_event_case());
    }
    return kinds;
  }

  platform::foundation::ScopedTestFolder folder_;
  std::atomic<double> now_{1000.0};
  std::shared_ptr<FakeFaceMeshGraph> driver_;
};

TEST_F(AugmentedFaceSessionTest, SnapsRotationsAndLetsTheShortFormDrop) {
  auto session = MakeSession();
  // A negative angle reaches the unsigned parameter as 2^64 minus it.
  const unsigned long given[] = {0,   44,  45,  134, 135, 224,      225,      314,
                                 315, 359, 405, 450, 720, 0ul - 90, 0ul - 46, 0ul - 44};
  const unsigned long snapped[] = {0, 0, 90, 90, 180, 180, 270, 270, 0, 0, 90, 90, 0, 270, 270, 0};
  for (unsigned long rotation : given) {
    EXPECT_TRUE(session->updateWithPixelBuffer(nullptr, 0.5, rotation));
  }
  EXPECT_THAT(driver_->rotations, ::testing::ElementsAreArray(snapped));
  EXPECT_EQ(driver_->canDrop.front(), true);
  EXPECT_EQ(driver_->timestamps.front(), 0.5);

  driver_->result = false;
  EXPECT_FALSE(session->updateWithPixelBuffer(nullptr, 0.6, 0, false));
  EXPECT_EQ(driver_->canDrop.back(), false);
}

TEST_F(AugmentedFaceSessionTest, StartIsLoggedOnceBeforeTheFirstFrameReachesTheDriver) {
  std::shared_ptr<QVXAugmentedFaceSession> session;
  std::vector<size_t> eventsSeenByDriver;
  driver_ = std::make_shared<FakeFaceMeshGraph>(
      [&] { eventsSeenByDriver.push_back(Library(*session)->logEvents().size()); });
  session = QVXAugmentedFaceSession::initWithFaceMeshGraph(
      driver_, QVXLogger::fakeThirdPartyLoggerWithPseudonymousID());
  now_ = 1700000000.2506;

  session->updateWithPixelBuffer(nullptr, 0, 0);
  now_ = 1700000005.0;
  session->updateWithPixelBuffer(nullptr, 1, 0);

  EXPECT_THAT(eventsSeenByDriver, ElementsAre(1, 1));
  std::vector<QVXLOGOstrellLog> events = Events(*session);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].facemesh_initialized().session_start_time_ms(), 1700000000250);
  EXPECT_EQ(events[0].facemesh_initialized().initial_model(),
            QVXLOGOstrellLogEnum::FACEMESH_MODEL_TYPE_LITE);
  EXPECT_EQ(events[0].facemesh_initialized().duration_since_sos_ms(), 0);
}

TEST_F(AugmentedFaceSessionTest, CreationFailsBelowTheMinimumSystemVersion) {
  // No face resources here: the graph cannot start, which is logged and is no creation error.
  platform::foundation::SetCodeBundlePath(folder_.Path(""));
  {
    platform::foundation::SystemLogCapture capture;
    std::shared_ptr<NSError> error;
    auto session = QVXAugmentedFaceSession::initWithFieldOfView(60, &error);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(session->logger()->loggerIDType(), QVXLogger::kLoggerIDTypePseudonymous);
    EXPECT_EQ(session->faceMeshGraph()->fieldOfView(), 60);
    EXPECT_THAT(capture.messages(), Contains(HasSubstr("Error starting: ")));
  }
  platform::foundation::SetCodeBundlePath("");

  platform::foundation::DeviceSettings device = platform::foundation::CurrentDevice();
  device.systemVersion = "10.3.3";
  platform::foundation::SetDevice(device);
  std::shared_ptr<NSError> error;
  EXPECT_EQ(QVXAugmentedFaceSession::initWithFieldOfView(60, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), "QVXAugmentedFaceSession");
  EXPECT_EQ(error->code(), -1);
  EXPECT_TRUE(error->userInfo().empty());
  // No out-parameter: still refused, nothing written.
  EXPECT_EQ(QVXAugmentedFaceSession::initWithFieldOfView(60, 2, 3, nullptr), nullptr);
}

// The first creation in a process sets up usage logging, which makes the SDK's log folder: a
// new process of this test program shows it, whatever ran here before.
TEST(AugmentedFaceSessionDeathTest, TheFirstCreationInAProcessSetsUpUsageLogging) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto& folder = platform::foundation::ScopedTestFolder::ForProcess();
        platform::foundation::SetSandboxRoot(folder.Path("sandbox"));
        // No face resources here: the graph cannot start, which is no creation error.
        platform::foundation::SetCodeBundlePath(folder.path());
        const bool madeLogFolder =
            !std::filesystem::exists(QVXLogger::logDirectory()->path()) &&
            QVXAugmentedFaceSession::initWithFieldOfView(60, nullptr) != nullptr &&
            std::filesystem::is_directory(QVXLogger::logDirectory()->path());
        std::exit(madeLogFolder ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The face graph fails at its first frame for a field of view that is not more than 0 and less
// than 180 degrees, or a face count that is not 1 to 2^31 - 1.
TEST_F(AugmentedFaceSessionTest, CreationRefusesParametersTheFaceGraphCannotWorkWith) {
  platform::foundation::SetCodeBundlePath(folder_.Path(""));
  const struct {
    float degrees;
    unsigned long maxFaces;
    const char* refused;
  } cases[] = {
      {0, 1,
       "a field of view of 0 degrees: the face graph takes more than 0 and less than 180 "
       "degrees"},
      {-60, 1, "a field of view of -60 degrees"},
      {NAN, 1, "a field of view of nan degrees"},
      {INFINITY, 1, "a field of view of inf degrees"},
      {-INFINITY, 1, "a field of view of -inf degrees"},
      {180, 1, "a field of view of 180 degrees"},
      {359, 1, "a field of view of 359 degrees"},
      {1e30f, 1, "a field of view of 1e+30 degrees"},
      {60, 0, "a maximum of 0 faces: the face graph takes 1 to 2147483647 faces"},
      {60, 2147483648ul, "a maximum of 2147483648 faces"},
      {60, 0ul - 1, "a maximum of 18446744073709551615 faces"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refused);
    platform::foundation::SystemLogCapture capture;
    std::shared_ptr<NSError> error;
    EXPECT_EQ(QVXAugmentedFaceSession::initWithFieldOfView(c.degrees, 1, c.maxFaces, &error),
              nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain(), "QVXAugmentedFaceSession");
    EXPECT_EQ(error->code(), QVXAugmentedFaceSessionErrorUnusableParameter);
    EXPECT_THAT(error->localizedDescription(), StartsWith(std::string("Refused ") + c.refused));
    EXPECT_THAT(
        capture.messages(),
        ElementsAre(StartsWith(std::string("QVXAugmentedFaceSession: refused ") + c.refused)));
    EXPECT_EQ(QVXAugmentedFaceSession::initWithFieldOfView(c.degrees, 2, c.maxFaces, nullptr),
              nullptr);
  }
  // A driver refused for its field of view is none, and no session is made over it.
  EXPECT_EQ(QVXAugmentedFaceSession::initWithFaceMeshGraph(
                QVXFaceMeshGraph::initWithFieldOfView(0, nullptr)),
            nullptr);
  std::shared_ptr<NSError> error;
  EXPECT_NE(QVXAugmentedFaceSession::initWithFieldOfView(179.9f, 2, 2147483647, &error), nullptr);
  EXPECT_EQ(error, nullptr);
  platform::foundation::SetCodeBundlePath("");
}

TEST_F(AugmentedFaceSessionTest, FramesReachTheDelegateOnItsQueueOrOnMain) {
  auto session = MakeSession();
  auto delegate = std::make_shared<RecordingDelegate>();
  session->setDelegate(delegate);

  // No queue: the main queue, run here on the main thread.
  auto first = Frame(true);
  std::thread([&] { session->didOutputFace(first); }).join();
  EXPECT_EQ(session->currentFrame(), first);
  EXPECT_EQ(delegate->calls(), 0);
  platform::dispatch::RunUntilIdle();
  ASSERT_EQ(delegate->calls(), 1);
  EXPECT_TRUE(delegate->onMainThread_);
  EXPECT_EQ(delegate->frame_, first);

  session->setDelegateQueue(dispatch_queue_create("frames", DISPATCH_QUEUE_SERIAL));
  auto second = Frame(false);
  std::thread([&] { session->didOutputFace(second); }).join();
  dispatch_sync(session->delegateQueue(), [] {});
  ASSERT_EQ(delegate->calls(), 2);
  EXPECT_FALSE(delegate->onMainThread_);
  EXPECT_EQ(delegate->label_, "frames");
  EXPECT_EQ(delegate->frame_, second);

  // The delegate is weak: once it is gone frames go nowhere.
  delegate.reset();
  session->didOutputFace(Frame(true));
  EXPECT_NE(session->currentFrame(), nullptr);
}

// Records the times of the frames it gets; while stalled it stays inside each frame, as a
// delegate does that takes long over a result.
class OrderDelegate : public QVXAugmentedFaceSessionDelegate {
 public:
  void didUpdateFrame(std::shared_ptr<QVXAugmentedFaceFrame> frame) override {
    std::unique_lock<std::mutex> lock(mutex_);
    times_.push_back(frame->timestamp());
    changed_.notify_all();
    if (!changed_.wait_for(lock, std::chrono::seconds(60), [&] { return !stalled_; })) {
      ADD_FAILURE() << "the delegate stayed stalled for 60 s";
    }
  }
  std::vector<double> times() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }
  void Stall() {
    std::lock_guard<std::mutex> lock(mutex_);
    stalled_ = true;
  }
  void Resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    stalled_ = false;
    changed_.notify_all();
  }
  // Waits until `count` frames have come in.
  void WaitFor(size_t count) {
    platform::foundation::WaitWithin("frames reaching the delegate", [&] {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return times_.size() >= count; });
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stalled_ = false;
  std::vector<double> times_;
};

// Outputs frames at times `from` to `to` with no face; answers how many of all the frames made
// so far are still alive.
class FrameFeed {
 public:
  explicit FrameFeed(QVXAugmentedFaceSession* session) : session_(session) {}
  void Output(int from, int to) {
    for (int i = from; i <= to; ++i) {
      auto frame = QVXAugmentedFaceFrame::initWithFace(nullptr, nullptr, i, 60);
      made_.push_back(frame);
      std::thread([&] { session_->didOutputFace(frame); }).join();
    }
  }
  std::vector<double> Alive() const {
    std::vector<double> alive;
    for (const auto& frame : made_) {
      if (auto held = frame.lock()) alive.push_back(held->timestamp());
    }
    return alive;
  }

 private:
  QVXAugmentedFaceSession* session_;
  std::vector<std::weak_ptr<QVXAugmentedFaceFrame>> made_;
};

int FallingBehindLines(const platform::foundation::SystemLogCapture& capture) {
  int lines = 0;
  for (const std::string& line : capture.messages()) {
    lines += line.find("the delegate queue falls behind") != std::string::npos;
  }
  return lines;
}

// A host that sets no queue and runs no main loop: the main queue never runs, and at most three
// results, the newest, wait for it, also once the session has gone. A burst of three waits whole.
TEST_F(AugmentedFaceSessionTest, ResultsWaitingForAMainQueueThatDoesNotRunAreBounded) {
  auto session = MakeSession();
  auto delegate = std::make_shared<OrderDelegate>();
  session->setDelegate(delegate);
  platform::foundation::SystemLogCapture capture;
  FrameFeed feed(session.get());

  feed.Output(0, 2);
  EXPECT_EQ(FallingBehindLines(capture), 0);
  platform::dispatch::RunUntilIdle();
  EXPECT_THAT(delegate->times(), ElementsAre(0, 1, 2));

  feed.Output(3, 40);
  EXPECT_THAT(feed.Alive(), ElementsAre(38, 39, 40));
  // The session's own blocks: other parts of the SDK (usage logging) queue work on the main
  // queue too.
  EXPECT_EQ(AugmentedFaceSessionTestPeer::QueuedDeliveryCount(*session), 3)
      << "one block for each waiting result";
  EXPECT_EQ(FallingBehindLines(capture), 1) << "one line for the run of drops";
  platform::dispatch::RunUntilIdle();
  EXPECT_THAT(delegate->times(), ElementsAre(0, 1, 2, 38, 39, 40));

  // Caught up: the next run of drops is logged again.
  feed.Output(41, 50);
  EXPECT_EQ(FallingBehindLines(capture), 2);
  session.reset();
  EXPECT_THAT(feed.Alive(), ElementsAre(48, 49, 50));
  platform::dispatch::RunUntilIdle();
  EXPECT_THAT(delegate->times(), ElementsAre(0, 1, 2, 38, 39, 40, 48, 49, 50));
  EXPECT_THAT(feed.Alive(), IsEmpty());
}

// A delegate that takes long over a result, on a queue of its own: what waits meanwhile stays
// bounded, and what it gets comes in order.
TEST_F(AugmentedFaceSessionTest, ResultsWaitingForASlowDelegateAreBounded) {
  auto session = MakeSession();
  auto delegate = std::make_shared<OrderDelegate>();
  session->setDelegate(delegate);
  session->setDelegateQueue(dispatch_queue_create("frames", DISPATCH_QUEUE_SERIAL));
  platform::foundation::SystemLogCapture capture;
  FrameFeed feed(session.get());

  delegate->Stall();
  feed.Output(0, 0);
  delegate->WaitFor(1);
  feed.Output(1, 30);
  // The delegate holds the first result while it takes it.
  EXPECT_THAT(feed.Alive(), ElementsAre(0, 28, 29, 30));
  delegate->Resume();
  dispatch_sync(session->delegateQueue(), [] {});
  EXPECT_THAT(delegate->times(), ElementsAre(0, 28, 29, 30));
  EXPECT_EQ(FallingBehindLines(capture), 1);
}

// A host that gives its delegate a new queue while three results wait for one that does not run
// (the main queue of a host without a main loop, or a suspended serial queue): the new queue gets
// every later result, in order, and what waited for the old queue is let go once a newer result
// is delivered; the old queue delivers nothing more when it runs again and holds at most three
// blocks meanwhile.
TEST_F(AugmentedFaceSessionTest, ResultsFollowTheQueueTheDelegateMovesTo) {
  for (const bool fromMain : {true, false}) {
    SCOPED_TRACE(fromMain ? "from the main queue" : "from a suspended serial queue");
    auto session = MakeSession();
    auto delegate = std::make_shared<OrderDelegate>();
    session->setDelegate(delegate);
    dispatch_queue_t stopped = dispatch_get_main_queue();
    if (!fromMain) {
      stopped = dispatch_queue_create("stopped", DISPATCH_QUEUE_SERIAL);
      dispatch_suspend(stopped);
      session->setDelegateQueue(stopped);
    }
    // Blocks waiting on the stopped queue: on the main queue, which other parts of the SDK
    // (usage logging) use too, the session's own.
    auto waiting = [&] {
      return fromMain ? AugmentedFaceSessionTestPeer::QueuedDeliveryCount(*session)
                      : platform::dispatch::QueuedBlockCount(stopped);
    };
    FrameFeed feed(session.get());
    feed.Output(0, 9);
    EXPECT_EQ(waiting(), 3U);

    session->setDelegateQueue(dispatch_queue_create("frames", DISPATCH_QUEUE_SERIAL));
    std::vector<double> expected;
    for (int i = 10; i < 30; ++i) {
      feed.Output(i, i);
      expected.push_back(i);
      delegate->WaitFor(expected.size());
    }
    dispatch_sync(session->delegateQueue(), [] {});
    EXPECT_THAT(delegate->times(), ::testing::ElementsAreArray(expected));
    EXPECT_THAT(feed.Alive(), ElementsAre(29)) << "only the session's current frame";
    EXPECT_LE(waiting(), 3U);

    if (fromMain) {
      platform::dispatch::RunUntilIdle();
    } else {
      dispatch_resume(stopped);
      dispatch_sync(stopped, [] {});
    }
    EXPECT_THAT(delegate->times(), ::testing::ElementsAreArray(expected));
  }
}

// A delegate that moves back to a queue it left while results waited there gets every later
// result on it, although the blocks the queue ran meanwhile found nothing to deliver.
TEST_F(AugmentedFaceSessionTest, ADelegateThatMovesAwayFromAQueueAndBackGetsResultsThereAgain) {
  auto session = MakeSession();
  auto delegate = std::make_shared<OrderDelegate>();
  session->setDelegate(delegate);
  dispatch_queue_t away = dispatch_queue_create("away", DISPATCH_QUEUE_SERIAL);
  dispatch_queue_t back = dispatch_queue_create("back", DISPATCH_QUEUE_SERIAL);
  dispatch_suspend(back);
  session->setDelegateQueue(back);
  FrameFeed feed(session.get());
  feed.Output(0, 4);

  std::vector<double> expected;
  // Each result is delivered before the next is made.
  auto deliverEach = [&](int from, int to) {
    for (int i = from; i <= to; ++i) {
      feed.Output(i, i);
      expected.push_back(i);
      delegate->WaitFor(expected.size());
    }
  };
  session->setDelegateQueue(away);
  deliverEach(5, 9);
  dispatch_resume(back);
  dispatch_sync(back, [] {});
  EXPECT_EQ(AugmentedFaceSessionTestPeer::QueuedDeliveryCount(*session), 0);

  session->setDelegateQueue(back);
  deliverEach(10, 14);
  dispatch_sync(back, [] {});
  EXPECT_THAT(delegate->times(), ::testing::ElementsAreArray(expected));
  EXPECT_EQ(AugmentedFaceSessionTestPeer::QueuedDeliveryCount(*session), 0);
}

// A suspended delegate queue that the host lets go of goes with its blocks unrun, and they with
// the results they were to deliver: nothing more is counted for it, so a later queue, wherever it
// is made, gets every result made for it. Until then the waiting results keep their frames, also
// after the session has gone.
TEST_F(AugmentedFaceSessionTest, ASuspendedQueueLetGoOfTakesItsBlocksAndResultsAlong) {
  auto session = MakeSession();
  auto delegate = std::make_shared<OrderDelegate>();
  session->setDelegate(delegate);
  FrameFeed feed(session.get());
  auto suspendedQueue = [] {
    dispatch_queue_t queue = dispatch_queue_create("stopped", DISPATCH_QUEUE_SERIAL);
    dispatch_suspend(queue);
    return queue;
  };
  dispatch_queue_t stopped = suspendedQueue();
  session->setDelegateQueue(stopped);
  feed.Output(0, 4);
  EXPECT_EQ(platform::dispatch::QueuedBlockCount(stopped), 3);
  EXPECT_EQ(AugmentedFaceSessionTestPeer::QueuedDeliveryCount(*session), 3);

  const dispatch_queue_t frames = dispatch_queue_create("frames", DISPATCH_QUEUE_SERIAL);
  session->setDelegateQueue(frames);
  stopped.reset();
  EXPECT_EQ(AugmentedFaceSessionTestPeer::QueuedDeliveryCount(*session), 0);
  EXPECT_THAT(feed.Alive(), ElementsAre(4)) << "only the session's current frame";
  for (int i = 5; i < 10; ++i) {
    feed.Output(i, i);
    delegate->WaitFor(i - 4);
  }
  // The last call holds its frame until it returns.
  dispatch_sync(frames, [] {});
  EXPECT_THAT(delegate->times(), ElementsAre(5, 6, 7, 8, 9));

  // The same once the session has gone.
  stopped = suspendedQueue();
  session->setDelegateQueue(stopped);
  feed.Output(10, 14);
  session.reset();
  EXPECT_THAT(feed.Alive(), ElementsAre(12, 13, 14));
  stopped.reset();
  EXPECT_THAT(feed.Alive(), IsEmpty());
  EXPECT_THAT(delegate->times(), ElementsAre(5, 6, 7, 8, 9));
}

// Waiting results hold their delegate weakly. A delegate that keeps its own delegate queue and
// suspends it while it pauses, with results waiting there, goes when the host lets go of it and
// of the session, in either order, and takes its queue, the blocks and their frames along; one
// that the host lets go of before its results are delivered gets no call.
TEST_F(AugmentedFaceSessionTest, WaitingResultsKeepNoDelegateAlive) {
  // Counts its calls where the test can still read them once it has gone.
  class PausingDelegate : public QVXAugmentedFaceSessionDelegate {
   public:
    explicit PausingDelegate(std::shared_ptr<std::atomic<int>> calls)
        : queue_(dispatch_queue_create("drawing", DISPATCH_QUEUE_SERIAL)),
          calls_(std::move(calls)) {}
    void didUpdateFrame(std::shared_ptr<QVXAugmentedFaceFrame>) override { ++*calls_; }
    const dispatch_queue_t queue_;

   private:
    std::shared_ptr<std::atomic<int>> calls_;
  };
  auto calls = std::make_shared<std::atomic<int>>(0);
  for (const bool sessionFirst : {true, false}) {
    SCOPED_TRACE(sessionFirst ? "session let go of first" : "delegate let go of first");
    auto session = MakeSession();
    auto delegate = std::make_shared<PausingDelegate>(calls);
    const std::weak_ptr<PausingDelegate> gone = delegate;
    session->setDelegate(delegate);
    session->setDelegateQueue(delegate->queue_);
    dispatch_suspend(delegate->queue_);
    FrameFeed feed(session.get());
    feed.Output(0, 4);
    EXPECT_THAT(feed.Alive(), ElementsAre(2, 3, 4));
    if (sessionFirst) session.reset();
    delegate.reset();
    session.reset();
    EXPECT_TRUE(gone.expired());
    EXPECT_THAT(feed.Alive(), IsEmpty());
  }

  // Results waiting for a queue that runs later, after the host has let go of their delegate.
  auto session = MakeSession();
  auto delegate = std::make_shared<PausingDelegate>(calls);
  session->setDelegate(delegate);
  FrameFeed feed(session.get());
  feed.Output(0, 2);
  EXPECT_EQ(AugmentedFaceSessionTestPeer::QueuedDeliveryCount(*session), 3);
  delegate.reset();
  platform::dispatch::RunUntilIdle();
  EXPECT_EQ(AugmentedFaceSessionTestPeer::QueuedDeliveryCount(*session), 0);
  EXPECT_THAT(feed.Alive(), ElementsAre(2)) << "only the session's current frame";
  EXPECT_EQ(calls->load(), 0);
}

// Results wait only for a delegate: a session whose delegate was never set, or was let go of,
// queues nothing for its delegate queue, the main queue or a suspended one, and keeps no frame
// but its current one.
TEST_F(AugmentedFaceSessionTest, ResultsWithoutADelegateAreNotQueued) {
  for (const bool onMain : {true, false}) {
    for (const bool letGo : {false, true}) {
      SCOPED_TRACE(std::string(onMain ? "main queue, " : "suspended queue, ") +
                   (letGo ? "delegate let go of" : "no delegate set"));
      auto session = MakeSession();
      dispatch_queue_t queue = dispatch_get_main_queue();
      if (!onMain) {
        queue = dispatch_queue_create("stopped", DISPATCH_QUEUE_SERIAL);
        dispatch_suspend(queue);
        session->setDelegateQueue(queue);
      }
      if (letGo) {
        auto delegate = std::make_shared<RecordingDelegate>();
        session->setDelegate(delegate);
      }
      FrameFeed feed(session.get());
      feed.Output(0, 4);
      EXPECT_EQ(AugmentedFaceSessionTestPeer::QueuedDeliveryCount(*session), 0U);
      // The main queue may hold blocks of the SDK's usage logging.
      if (!onMain) {
        EXPECT_EQ(platform::dispatch::QueuedBlockCount(queue), 0U);
      }
      EXPECT_THAT(feed.Alive(), ElementsAre(4)) << "only the session's current frame";
    }
  }
}

// A delegate that the host lets go of while its call runs is destroyed on its delegate queue,
// once the call has returned: the call holds it, and its last reference goes there.
TEST_F(AugmentedFaceSessionTest, ADelegateLetGoOfDuringItsCallGoesOnItsQueueAfterTheCall) {
  // Stays in its call until `leave` is set; tells on which queue it went, and whether its call
  // had returned by then.
  class LeavingDelegate : public QVXAugmentedFaceSessionDelegate {
   public:
    LeavingDelegate(std::promise<void>* inside, std::shared_future<void> leave,
                    std::promise<std::string>* gone)
        : inside_(inside), leave_(std::move(leave)), gone_(gone) {}
    ~LeavingDelegate() override {
      const char* label = dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL);
      gone_->set_value(std::string(label ? label : "no queue") +
                       (returned_ ? ", after the call" : ", during the call"));
    }
    void didUpdateFrame(std::shared_ptr<QVXAugmentedFaceFrame>) override {
      inside_->set_value();
      platform::foundation::WaitWithin("the host to let go of the delegate",
                                       [&] { leave_.wait(); });
      returned_ = true;
    }

   private:
    std::promise<void>* const inside_;
    const std::shared_future<void> leave_;
    std::promise<std::string>* const gone_;
    bool returned_ = false;
  };
  std::promise<void> inside, leave;
  std::promise<std::string> gone;
  auto session = MakeSession();
  session->setDelegateQueue(dispatch_queue_create("frames", DISPATCH_QUEUE_SERIAL));
  auto delegate = std::make_shared<LeavingDelegate>(&inside, leave.get_future().share(), &gone);
  session->setDelegate(delegate);
  FrameFeed feed(session.get());
  feed.Output(0, 0);
  platform::foundation::WaitWithin("the call to begin", [&] { inside.get_future().wait(); });
  delegate.reset();
  leave.set_value();
  EXPECT_EQ(platform::foundation::WaitWithin("the delegate to go",
                                             [&] { return gone.get_future().get(); }),
            "frames, after the call");
}

// Suspended queues that the host sets and lets go of on one thread while results flow on
// another: the blocks each takes along leave nothing counted or waiting, and no frame but the
// current one alive, once the last queue has run.
TEST_F(AugmentedFaceSessionTest, SuspendedQueuesLetGoOfWhileResultsFlowLeaveNothingBehind) {
  auto session = MakeSession();
  auto delegate = std::make_shared<OrderDelegate>();
  session->setDelegate(delegate);
  auto suspendedQueue = [] {
    dispatch_queue_t queue = dispatch_queue_create("stopped", DISPATCH_QUEUE_SERIAL);
    dispatch_suspend(queue);
    return queue;
  };
  session->setDelegateQueue(suspendedQueue());
  std::atomic<bool> swapping{true};
  std::atomic<size_t> outputs{0};
  std::thread swapper([&] {
    for (int i = 0; i < 300; ++i) {
      // A few results for each queue, while the next ones are on their way.
      const size_t before = outputs;
      while (outputs < before + 2) std::this_thread::yield();
      session->setDelegateQueue(suspendedQueue());  // lets go of the one before
    }
    session->setDelegateQueue(dispatch_queue_create("frames", DISPATCH_QUEUE_SERIAL));
    swapping = false;
  });
  std::vector<std::weak_ptr<QVXAugmentedFaceFrame>> made;
  std::thread output([&] {
    while (swapping) {
      auto frame = QVXAugmentedFaceFrame::initWithFace(nullptr, nullptr, made.size(), 60);
      made.push_back(frame);
      session->didOutputFace(frame);
      ++outputs;
    }
  });
  platform::foundation::WaitWithin("the swaps and results to end", [&] {
    swapper.join();
    output.join();
  });
  dispatch_sync(session->delegateQueue(), [] {});
  EXPECT_EQ(AugmentedFaceSessionTestPeer::QueuedDeliveryCount(*session), 0);
  size_t alive = 0;
  for (const auto& frame : made) alive += !frame.expired();
  EXPECT_EQ(alive, 1U) << "only the session's current frame";
}

// A delegate and its queue swapped from another thread while results flow: each result reaches
// one of the two delegates once, the first gets the results up to some frame and the second every
// one after it, each in order.
TEST_F(AugmentedFaceSessionTest, ADelegateAndQueueSwappedWhileResultsFlowGetEveryResultOnce) {
  auto session = MakeSession();
  auto first = std::make_shared<OrderDelegate>();
  auto second = std::make_shared<OrderDelegate>();
  session->setDelegate(first);
  session->setDelegateQueue(dispatch_queue_create("first", DISPATCH_QUEUE_SERIAL));
  constexpr int kResults = 200;
  std::promise<void> swapped;
  std::thread swapper([&] {
    first->WaitFor(kResults / 4);
    session->setDelegate(second);
    session->setDelegateQueue(dispatch_queue_create("second", DISPATCH_QUEUE_SERIAL));
    swapped.set_value();
  });
  // One result at a time, each delivered before the next is made, so both queues keep up. The
  // swap comes while results flow, and before the last quarter of them however late the swapping
  // thread gets its turn.
  FrameFeed feed(session.get());
  for (int i = 0; i < kResults; ++i) {
    if (i == kResults * 3 / 4) {
      platform::foundation::WaitWithin("the swap", [&] { swapped.get_future().wait(); });
    }
    feed.Output(i, i);
    platform::foundation::WaitWithin("the result reaching a delegate", [&] {
      while (first->times().size() + second->times().size() < static_cast<size_t>(i) + 1) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  swapper.join();
  std::vector<double> all = first->times();
  const std::vector<double> later = second->times();
  ASSERT_FALSE(later.empty());
  all.insert(all.end(), later.begin(), later.end());
  std::vector<double> expected(kResults);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_THAT(all, ::testing::ElementsAreArray(expected));
}

TEST_F(AugmentedFaceSessionTest, FacePresenceChangesAreLogged) {
  auto session = MakeSession();
  session->updateWithPixelBuffer(nullptr, 0, 0);
  for (bool face : {false, true, true, false, true}) {
    now_ = now_ + 0.25;
    session->didOutputFace(Frame(face));
  }
  EXPECT_THAT(
      Kinds(*session),
      ElementsAre(QVXLOGOstrellLog::kFacemeshInitialized, QVXLOGOstrellLog::kFacemeshFacesDetected,
                  QVXLOGOstrellLog::kFacemeshFacesLost, QVXLOGOstrellLog::kFacemeshFacesDetected));
  std::vector<QVXLOGOstrellLog> events = Events(*session);
  EXPECT_EQ(events[1].facemesh_faces_detected().duration_since_sos_ms(), 500);
  EXPECT_EQ(events[1].facemesh_faces_detected().num_faces_detected(), 1);
  EXPECT_EQ(events[2].facemesh_faces_lost().duration_since_sos_ms(), 1000);
  EXPECT_EQ(events[3].facemesh_faces_detected().duration_since_sos_ms(), 1250);
}

TEST_F(AugmentedFaceSessionTest, FrameRateChangesOfFiveOrMoreAreLogged) {
  auto session = MakeSession();
  session->updateWithPixelBuffer(nullptr, 0, 0);
  std::vector<int32_t> logged;
  size_t seen = 0;
  // Outputs `count` times, `interval` seconds apart; collects the rates logged meanwhile.
  auto outputs = [&](int count, double interval) {
    for (int i = 0; i < count; ++i) {
      now_ = now_ + interval;
      session->didOutputFace(Frame(false));
    }
    std::vector<QVXLOGOstrellLog> events = Events(*session);
    for (; seen < events.size(); ++seen) {
      if (events[seen].has_facemesh_framerate_change()) {
        logged.push_back(events[seen].facemesh_framerate_change().new_framerate());
      }
    }
  };

  outputs(44, 1.0 / 32);
  EXPECT_TRUE(logged.empty()) << "no estimate before the 45th output";
  outputs(1, 1.0 / 32);
  EXPECT_THAT(logged, ElementsAre(32));
  outputs(60, 1.0 / 36.5);  // settles at 36: 4 away, not logged
  EXPECT_THAT(logged, ElementsAre(32));
  outputs(60, 1.0 / 37.5);  // reaches 37: logged
  EXPECT_THAT(logged, ElementsAre(32, 37));
  outputs(60, 1.0 / 40.5);  // 40 is 3 away from 37, the value now compared against
  EXPECT_THAT(logged, ElementsAre(32, 37));
  outputs(60, 1.0 / 30.5);  // falls through 32: 5 below 37
  EXPECT_THAT(logged, ElementsAre(32, 37, 32));
}

}  // namespace
