#include "face_sdk/face_mesh_graph.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "absl/types/optional.h"
#include "base/status_macros.h"
#include "face_ml/landmarks_detector_calculator.pb.h"
#include "face_ml/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gpu/cf_holder.h"
#include "gpu/gpu_buffer.h"
#include "gpu/pixel_buffer_pool_util.h"
#include "graph/calculator_base.h"
#include "graph/calculator_context.h"
#include "graph/calculator_contract.h"
#include "graph/calculator_static_access.h"
#include "graph/config_test_util.h"
#include "graph/registration_macros.h"
#include "gtest/gtest.h"
#include "platform/corefoundation/object.h"
#include "platform/corevideo/pixel_buffer_pool.h"
#include "platform/corevideo/pixel_format.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/ns_file_manager.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/foundation/system_log.h"
#include "platform/foundation/wait_within.h"

namespace {

using ::platform::foundation::WaitWithin;
using quorrel::face_transform::CameraFrameSpaceParameters;
using quorrel::face_transform::SpaceParameters;
using quorrel::face_transform::Transform;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using FaceTransforms = std::vector<absl::optional<Transform>>;

// What the test face node answers for a timestamp.
enum class Answer { kFace, kNoEntries, kEmptyEntry, kNothing, kFail };

// The error of a face node that fails, as one does whose model file turned out damaged.
constexpr char kNodeError[] = "test_face_model.bin is damaged";

// What the test face node saw at one timestamp.
struct Seen {
  int64_t timestamp;
  CameraFrameSpaceParameters space;
  int32_t rotation;
  int32_t sequence_id;
  int frame_width;
  int frame_height;
};

// Shared between the test and the node, which runs on graph threads.
struct FaceNodeLog {
  std::mutex mutex;
  std::map<int64_t, Answer> answers;  // kFace when absent
  std::vector<Seen> seen;
  std::vector<pellumo::sorvanti::LandmarksDetectorCalculatorOptions> landmarks_options;
  bool closed = false;  // the face node's run has ended
  bool fail_open = false;  // the face node fails as it opens
  std::condition_variable changed;

  static FaceNodeLog& Get() {
    static auto* log = new FaceNodeLog;
    return *log;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    answers.clear();
    seen.clear();
    landmarks_options.clear();
    closed = false;
    fail_open = false;
  }
};

// What the test face nodes share: outputs at the input's timestamp, and a close the test can
// wait for.
class TestFaceNode : public kaldren::CalculatorBase {
 public:
  absl::Status Open(kaldren::CalculatorContext* cc) override {
    cc->SetOffset(kaldren::TimestampDiff(0));
    return absl::OkStatus();
  }
  absl::Status Close(kaldren::CalculatorContext* cc) override {
    FaceNodeLog& log = FaceNodeLog::Get();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.closed = true;
    log.changed.notify_all();
    return absl::OkStatus();
  }
};

// Stands in for the face graph: takes the driver's four inputs and answers a list of face
// transforms at the same timestamp (or nothing, as the real graph does while loading).
class TestFaceMeshCalculator : public TestFaceNode {
 public:
  static absl::Status GetContract(kaldren::CalculatorContract* cc) {
    cc->Inputs().Tag("SPACE").Set<SpaceParameters>();
    cc->Inputs().Tag("ROTATION").Set<int32_t>();
    cc->Inputs().Tag("FRAME").Set<pellumo::GpuBuffer>();
    cc->Inputs().Tag("SEQUENCE").Set<int32_t>();
    cc->Outputs().Tag("FACES").Set<FaceTransforms>();
    return absl::OkStatus();
  }
  absl::Status Open(kaldren::CalculatorContext* cc) override {
    cc->SetOffset(kaldren::TimestampDiff(0));
    FaceNodeLog& log = FaceNodeLog::Get();
    std::lock_guard<std::mutex> lock(log.mutex);
    return log.fail_open ? absl::DataLossError(kNodeError) : absl::OkStatus();
  }
  absl::Status Process(kaldren::CalculatorContext* cc) override {
    const auto& frame = cc->Inputs().Tag("FRAME").Value().Get<pellumo::GpuBuffer>();
    const int64_t ts = cc->InputTimestamp().Value();
    Answer answer = Answer::kFace;
    {
      FaceNodeLog& log = FaceNodeLog::Get();
      std::lock_guard<std::mutex> lock(log.mutex);
      log.seen.push_back({ts, absl::get<0>(cc->Inputs().Tag("SPACE").Value().Get<SpaceParameters>()),
                          cc->Inputs().Tag("ROTATION").Value().Get<int32_t>(),
                          cc->Inputs().Tag("SEQUENCE").Value().Get<int32_t>(), frame.width(),
                          frame.height()});
      if (auto it = log.answers.find(ts); it != log.answers.end()) answer = it->second;
    }
    auto faces = std::make_unique<FaceTransforms>();
    if (answer == Answer::kFail) return absl::DataLossError(kNodeError);
    if (answer == Answer::kNothing) return absl::OkStatus();
    if (answer == Answer::kEmptyEntry) faces->emplace_back();
    if (answer == Answer::kFace) faces->push_back(FaceAt(-40));
    if (answer == Answer::kFace) faces->push_back(FaceAt(-90));  // a second face is not used
    cc->Outputs().Tag("FACES").AddPacket(kaldren::Adopt(faces.release()).At(cc->InputTimestamp()));
    return absl::OkStatus();
  }

  // A face straight ahead at `z` centimetres.
  static Transform FaceAt(float z) {
    Transform transform;
    Eigen::Matrix4f pose = Eigen::Matrix4f::Identity();
    pose(2, 3) = z;
    for (int region = 0; region < 4; ++region) {
      transform.region_transforms[quorrel::face_transform::FaceRegion(region)] = pose;
    }
    return transform;
  }
};
REGISTER_CALCULATOR(TestFaceMeshCalculator);

// Stands in for the landmarks node only to show the options the driver wrote into it. The real
// node lives in the face ML library, which this test does not link whole, so its name is free.
class TestLandmarksCalculator : public kaldren::CalculatorBase {
 public:
  static absl::Status GetContract(kaldren::CalculatorContract* cc) {
    cc->Inputs().Index(0).SetAny();
    return absl::OkStatus();
  }
  absl::Status Open(kaldren::CalculatorContext* cc) override {
    FaceNodeLog& log = FaceNodeLog::Get();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.landmarks_options.push_back(
        cc->Options().GetExtension(pellumo::sorvanti::LandmarksDetectorCalculatorOptions::ext));
    return absl::OkStatus();
  }
  absl::Status Process(kaldren::CalculatorContext* cc) override { return absl::OkStatus(); }
};
REGISTER_CALCULATOR(TestLandmarksCalculator);
REGISTER_CALCULATOR_WITH_NAME("LandmarksDetectorCalculatorMetal", TestLandmarksCalculator);

// The driver's four inputs into the test face node, whose list of faces is "face_transform".
// With `scaler`, the face graph's scaler comes first and the node sees the upright frame it
// makes.
pellumo::CalculatorGraphConfig TestGraph(bool scaler = false) {
  pellumo::CalculatorGraphConfig config;
  for (const char* stream :
       {"quorrel_face_space_parameters", "pre_rotation", "input_frames", "sequence_id"}) {
    config.add_input_stream(stream);
  }
  std::string frames = "input_frames";
  if (scaler) {
    kaldren::testing_util::AddNode(&config, "GlScalerCalculator",
                                   {"VIDEO:input_frames", "ROTATION:pre_rotation"},
                                   {"VIDEO:upright_frames"});
    frames = "upright_frames";
  }
  kaldren::testing_util::AddNode(&config, "TestFaceMeshCalculator",
                                 {"SPACE:quorrel_face_space_parameters", "ROTATION:pre_rotation",
                                  "FRAME:" + frames, "SEQUENCE:sequence_id"},
                                 {"FACES:face_transform"});
  return config;
}

// Collects the driver's frames and lets the test wait for them.
class RecordingDelegate : public QVXFaceMeshGraphDelegate {
 public:
  void didOutputFace(std::shared_ptr<QVXAugmentedFaceFrame> frame) override {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(frame);
    changed_.notify_all();
  }
  // The first `count` frames, once they have arrived.
  // Callers index the frames they waited for, so a frame that never comes stops the test here,
  // with a message, instead of letting it read past the end or wait for ever.
  std::vector<std::shared_ptr<QVXAugmentedFaceFrame>> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(60),
                           [&] { return frames_.size() >= count; })) {
      std::fprintf(stderr, "WaitFor: %zu of %zu frames reached the delegate within 60 s\n",
                   frames_.size(), count);
      std::abort();
    }
    return frames_;
  }
  // The frames so far, without waiting.
  std::vector<std::shared_ptr<QVXAugmentedFaceFrame>> Frames() {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<QVXAugmentedFaceFrame>> frames_;
};

// How many of `messages` start with `prefix`.
int CountStartingWith(const std::vector<std::string>& messages, const std::string& prefix) {
  return static_cast<int>(std::count_if(messages.begin(), messages.end(),
                                        [&](const auto& m) { return m.rfind(prefix, 0) == 0; }));
}

CFHolder<CVPixelBufferRef> Buffer(size_t width, size_t height) {
  CVPixelBufferRef buffer = nullptr;
  EXPECT_EQ(CVPixelBufferCreate(nullptr, width, height, kCVPixelFormatType_32BGRA, nullptr,
                                &buffer),
            kCVReturnSuccess);
  return MakeCFHolderAdopting(buffer);
}

class FaceMeshGraphTest : public ::testing::Test {
 protected:
  void SetUp() override { FaceNodeLog::Get().Reset(); }

  // A driver over a started facade of `config`, reporting to `delegate_`.
  std::shared_ptr<QVXFaceMeshGraph> StartDriver(
      float fieldOfView, const pellumo::CalculatorGraphConfig& config = TestGraph()) {
    auto graph = PellumoGraph::initWithGraphConfig(config);
    graph->addFrameOutputStream("face_transform", KLDPacketTypeAnyPacket);
    auto driver = QVXFaceMeshGraph::initWithFieldOfView(fieldOfView, graph);
    std::shared_ptr<NSError> error;
    EXPECT_TRUE(graph->startWithError(&error)) << (error ? error->localizedDescription() : "");
    driver->setDelegate(delegate_);
    return driver;
  }

  // Hands `packet` to the driver as its graph would, on a thread of its own.
  static void Deliver(QVXFaceMeshGraph& driver, const kaldren::Packet& packet) {
    std::thread([&] {
      driver.pellumoGraph(driver.meshPellumoGraph().get(), packet, "face_transform");
    }).join();
  }

  // Waits until the graph has nothing left to do, so every output has been handled in full.
  static void WaitUntilIdle(const QVXFaceMeshGraph& driver) {
    std::shared_ptr<NSError> error;
    EXPECT_TRUE(WaitWithin("waitUntilIdleWithError to return", [&] {
      return driver.meshPellumoGraph()->waitUntilIdleWithError(&error);
    }));
  }

  static std::vector<Seen> SeenByGraph() {
    FaceNodeLog& log = FaceNodeLog::Get();
    std::lock_guard<std::mutex> lock(log.mutex);
    return log.seen;
  }
  static void Answer(int64_t timestamp, enum Answer answer) {
    FaceNodeLog& log = FaceNodeLog::Get();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.answers[timestamp] = answer;
  }

  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
};

TEST_F(FaceMeshGraphTest, SendsSpaceParametersRotationAndSequenceIds) {
  auto driver = StartDriver(60);
  CFHolder<CVPixelBufferRef> wide = Buffer(1280, 720);
  EXPECT_TRUE(driver->updateWithPixelBuffer(wide.get(), 1.0, 90, true));
  delegate_->WaitFor(1);
  EXPECT_TRUE(driver->updateWithPixelBuffer(wide.get(), 2.0, 90, true));
  delegate_->WaitFor(2);
  EXPECT_TRUE(driver->updateWithPixelBuffer(wide.get(), 3.0, 0, true));
  auto frames = delegate_->WaitFor(3);

  std::vector<Seen> seen = SeenByGraph();
  ASSERT_EQ(seen.size(), 3u);
  const double expected_fov = 2 * std::atan(std::tan(M_PI / 6) * 0.5625) * 180 / M_PI;
  struct Expected {
    int64_t timestamp;
    int32_t width, height, rotation, sequence_id;
    double fov;
  };
  const Expected expected[] = {{1000000, 720, 1280, 90, 1, 60},
                               {2000000, 720, 1280, 90, 1, 60},
                               {3000000, 1280, 720, 0, 2, expected_fov}};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].timestamp, expected[i].timestamp);
    EXPECT_EQ(seen[i].space.screen_width, expected[i].width);
    EXPECT_EQ(seen[i].space.screen_height, expected[i].height);
    EXPECT_NEAR(seen[i].space.vertical_fov_degrees, expected[i].fov, 1e-4);
    EXPECT_EQ(seen[i].space.near_z_factor, 0.2f);
    EXPECT_EQ(seen[i].space.far_z_factor, 5.0f);
    EXPECT_EQ(seen[i].space.screen_origin_location, quorrel::face_transform::kBottomLeftCorner);
    EXPECT_EQ(seen[i].space.principal_point_x, 0);
    EXPECT_EQ(seen[i].space.principal_point_y, 0);
    EXPECT_EQ(seen[i].rotation, expected[i].rotation);
    EXPECT_EQ(seen[i].sequence_id, expected[i].sequence_id);
    EXPECT_EQ(seen[i].frame_width, 1280);
    EXPECT_EQ(seen[i].frame_height, 720);

    // The frame carries the held image, time and rotation and the first face only.
    EXPECT_EQ(frames[i]->capturedImage(), wide.get());
    EXPECT_EQ(frames[i]->timestamp(), 1.0 + i);
    EXPECT_EQ(frames[i]->fieldOfView(), 60);
    ASSERT_NE(frames[i]->face(), nullptr);
    EXPECT_NEAR(frames[i]->face()->centerTransform().columns[3].z, -0.4, 1e-6);
  }
  // The rotation is undone: a frame turned by 90 degrees gives a centre pose turned back.
  EXPECT_NEAR(frames[0]->face()->centerTransform().columns[0].y, -1, 1e-6);
  EXPECT_NEAR(frames[2]->face()->centerTransform().columns[0].x, 1, 1e-6);
  EXPECT_NEAR(expected_fov, 36.0, 0.05);
  EXPECT_EQ(driver->sequenceId(), 2);
}

TEST_F(FaceMeshGraphTest, HoldsAtMostTwoDroppableFramesUntilAnOutputReleasesThem) {
  auto driver = StartDriver(60);
  CFHolder<CVPixelBufferRef> a = Buffer(64, 48), b = Buffer(64, 48), c = Buffer(64, 48);
  // The graph emits nothing meanwhile, as while its models load.
  for (int64_t ts : {1000, 2000, 4000}) Answer(ts, Answer::kNothing);
  platform::foundation::SystemLogCapture capture;

  EXPECT_TRUE(driver->updateWithPixelBuffer(a.get(), 0.001, 0, true));
  EXPECT_TRUE(driver->updateWithPixelBuffer(b.get(), 0.002, 0, true));
  EXPECT_FALSE(driver->updateWithPixelBuffer(c.get(), 0.003, 0, true));
  EXPECT_EQ(driver->heldFrameCount(), 2u);
  EXPECT_EQ(CFGetRetainCount(c.get()), 1) << "a refused frame is not kept";
  EXPECT_TRUE(driver->updateWithPixelBuffer(c.get(), 0.004, 0, false));
  WaitUntilIdle(*driver);
  EXPECT_EQ(driver->heldFrameCount(), 3u);
  std::vector<Seen> seen = SeenByGraph();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].timestamp, 4000) << "the refused frame was never sent";

  // An output at 4 ms lets all three go.
  Deliver(*driver, kaldren::MakePacket<FaceTransforms>().At(kaldren::Timestamp(4000)));
  auto frames = delegate_->WaitFor(1);
  EXPECT_EQ(frames[0]->capturedImage(), c.get());
  EXPECT_EQ(frames[0]->timestamp(), 0.004);
  EXPECT_EQ(driver->heldFrameCount(), 0u);
  EXPECT_THAT(capture.messages(), Contains("QVXFaceMeshGraph: released 3 pix bufs in a frame"));
}

// A camera hands its frames out of a pool and lets go of each as soon as it is sent: the pool
// must then hand out no buffer whose frame the driver still keeps, as the graph reads it until
// an output lets it go. Once let go, the frames go back to the pool.
TEST_F(FaceMeshGraphTest, APoolHandsOutNoBufferWhoseFrameTheDriverStillKeeps) {
  auto driver = StartDriver(60);
  CFHolder<CVPixelBufferPoolRef> pool = MakeCFHolderAdopting(pellumo::CreateCVPixelBufferPool(
      64, 48, kCVPixelFormatType_32BGRA, /*keep_count=*/0, /*max_age=*/0));
  ASSERT_NE(pool.get(), nullptr);
  auto next_buffer = [&] {
    CVPixelBufferRef buffer = nullptr;
    EXPECT_EQ(CVPixelBufferPoolCreatePixelBuffer(nullptr, pool.get(), &buffer), kCVReturnSuccess);
    return MakeCFHolderAdopting(buffer);
  };
  // Two frames whose results are held back, as while the models load.
  std::set<CVPixelBufferRef> kept;
  for (int64_t ts : {1000, 2000}) {
    Answer(ts, Answer::kNothing);
    CFHolder<CVPixelBufferRef> frame = next_buffer();
    ASSERT_NE(frame.get(), nullptr);
    EXPECT_TRUE(driver->updateWithPixelBuffer(frame.get(), ts / 1e6, 0, true));
    kept.insert(frame.get());
  }
  WaitUntilIdle(*driver);
  ASSERT_EQ(kept.size(), 2u) << "the pool handed out the first frame's buffer again";
  ASSERT_EQ(driver->heldFrameCount(), 2u);
  std::vector<CFHolder<CVPixelBufferRef>> later;
  for (int i = 0; i < 3; ++i) {
    later.push_back(next_buffer());
    EXPECT_EQ(kept.count(later.back().get()), 0u) << "handed out while the driver keeps it";
  }
  later.clear();

  // An output at 3 ms lets both kept frames go, and the pool has every buffer back.
  EXPECT_TRUE(driver->updateWithPixelBuffer(next_buffer().get(), 0.003, 0, false));
  delegate_->WaitFor(1);
  WaitUntilIdle(*driver);
  EXPECT_EQ(driver->heldFrameCount(), 0u);
  delegate_.reset();  // its frame held the buffer of 3 ms
  EXPECT_EQ(platform::corevideo::GetPoolCounts(pool.get()).in_use, 0);
}

TEST_F(FaceMeshGraphTest, AnOutputLetsGoOfTheFramesHeldAtOrBeforeItsSignedTime) {
  auto driver = StartDriver(60);
  CFHolder<CVPixelBufferRef> early = Buffer(64, 48), late = Buffer(64, 48);
  for (int64_t ts : {-2000000, 1000000}) Answer(ts, Answer::kNothing);
  EXPECT_TRUE(driver->updateWithPixelBuffer(early.get(), -2.0, 0, false));
  EXPECT_TRUE(driver->updateWithPixelBuffer(late.get(), 1.0, 0, false));
  WaitUntilIdle(*driver);
  ASSERT_EQ(driver->heldFrameCount(), 2u);

  // Before its time in the graph's signed order, the frame at 1 s stays held.
  Deliver(*driver, kaldren::MakePacket<FaceTransforms>().At(kaldren::Timestamp(-2000000)));
  auto frames = delegate_->WaitFor(1);
  EXPECT_EQ(frames[0]->capturedImage(), early.get());
  EXPECT_EQ(frames[0]->timestamp(), -2.0);
  EXPECT_EQ(driver->heldFrameCount(), 1u);
  Deliver(*driver, kaldren::MakePacket<FaceTransforms>().At(kaldren::Timestamp(1000000)));
  frames = delegate_->WaitFor(2);
  EXPECT_EQ(frames[1]->capturedImage(), late.get());
  EXPECT_EQ(driver->heldFrameCount(), 0u);
}

TEST_F(FaceMeshGraphTest, OutputsWithoutAFaceOrWithoutAHeldFrame) {
  auto driver = StartDriver(45);
  CFHolder<CVPixelBufferRef> image = Buffer(64, 48);
  Answer(1000, Answer::kNothing);
  Answer(2000, Answer::kNoEntries);
  Answer(3000, Answer::kEmptyEntry);
  platform::foundation::SystemLogCapture capture;

  driver->updateWithPixelBuffer(image.get(), 0.001, 0, false);
  driver->updateWithPixelBuffer(image.get(), 0.002, 180, false);
  auto frames = delegate_->WaitFor(1);
  WaitUntilIdle(*driver);
  EXPECT_THAT(capture.messages(), Contains("QVXFaceMeshGraph: released 2 pix bufs in a frame"));
  driver->updateWithPixelBuffer(image.get(), 0.003, 0, false);
  frames = delegate_->WaitFor(2);
  WaitUntilIdle(*driver);
  for (const auto& frame : frames) {
    EXPECT_EQ(frame->face(), nullptr);
    EXPECT_EQ(frame->capturedImage(), image.get());
    EXPECT_EQ(frame->fieldOfView(), 45);
  }
  EXPECT_EQ(frames[0]->timestamp(), 0.002);
  EXPECT_EQ(frames[1]->timestamp(), 0.003);

  // An output for a timestamp that holds no frame still gives a frame, without image.
  FaceTransforms faces{TestFaceMeshCalculator::FaceAt(-30)};
  Deliver(*driver, kaldren::MakePacket<FaceTransforms>(faces).At(kaldren::Timestamp(77)));
  frames = delegate_->WaitFor(3);
  EXPECT_EQ(frames[2]->capturedImage(), nullptr);
  EXPECT_EQ(frames[2]->timestamp(), 0);
  ASSERT_NE(frames[2]->face(), nullptr);
  EXPECT_THAT(capture.messages(),
              Contains("QVXFaceMeshGraph: did not find a pix buf for timestamp 77"));
  EXPECT_THAT(capture.messages(), Contains("QVXFaceMeshGraph: released 0 pix bufs in a frame"));
}

TEST_F(FaceMeshGraphTest, AFramePassedWithoutAnOutputLetsGoOfItselfOnly) {
  auto driver = StartDriver(60);
  CFHolder<CVPixelBufferRef> answered = Buffer(64, 48), passed = Buffer(64, 48);
  for (int64_t ts : {1000, 2000}) Answer(ts, Answer::kNothing);
  EXPECT_TRUE(driver->updateWithPixelBuffer(answered.get(), 0.001, 0, false));
  EXPECT_TRUE(driver->updateWithPixelBuffer(passed.get(), 0.002, 0, false));
  WaitUntilIdle(*driver);

  // The graph has passed 2 ms while the output at 1 ms is still on its way.
  std::thread([&] { driver->releaseUnansweredFrame(kaldren::Timestamp(2000)); }).join();
  EXPECT_EQ(driver->heldFrameCount(), 1u);
  EXPECT_EQ(CFGetRetainCount(passed.get()), 1);
  Deliver(*driver, kaldren::MakePacket<FaceTransforms>().At(kaldren::Timestamp(1000)));
  auto frames = delegate_->WaitFor(1);
  EXPECT_EQ(frames[0]->capturedImage(), answered.get());
  EXPECT_EQ(frames[0]->timestamp(), 0.001);
  EXPECT_EQ(driver->heldFrameCount(), 0u);
}

TEST_F(FaceMeshGraphTest, TimesBecomeRoundedMicrosecondsAndUnusableTimesAreRefused) {
  auto driver = StartDriver(60);
  CFHolder<CVPixelBufferRef> first = Buffer(64, 48), second = Buffer(64, 48);
  Answer(0, Answer::kNothing);
  Answer(2, Answer::kNothing);
  platform::foundation::SystemLogCapture capture;

  EXPECT_TRUE(driver->updateWithPixelBuffer(first.get(), 0.0000004, 0, false));
  EXPECT_TRUE(driver->updateWithPixelBuffer(second.get(), 0.0000006, 0, false));
  auto frames = delegate_->WaitFor(1);
  EXPECT_EQ(frames[0]->timestamp(), 0.0000006);
  std::vector<Seen> seen = SeenByGraph();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].timestamp, 0);
  EXPECT_EQ(seen[1].timestamp, 1);
  frames.clear();

  // Times that are no graph timestamp are refused and nothing is kept.
  for (double bad : std::initializer_list<double>{NAN, INFINITY, -INFINITY, 1e300, -9.3e12, 9223372036854.775807,
                     -9223372036854.775805}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(driver->updateWithPixelBuffer(first.get(), bad, 0, false));
  }
  WaitUntilIdle(*driver);
  EXPECT_EQ(driver->heldFrameCount(), 0u);
  EXPECT_THAT(capture.messages(), Contains("QVXFaceMeshGraph: invalid timestamp nan"));
  EXPECT_THAT(capture.messages(), Contains("QVXFaceMeshGraph: invalid timestamp -inf"));

  // Two times that round to one timestamp: the later frame is refused, and the held one stays
  // (the graph would fail for good on a second send at that timestamp).
  EXPECT_TRUE(driver->updateWithPixelBuffer(first.get(), 0.0000021, 0, false));
  EXPECT_FALSE(driver->updateWithPixelBuffer(second.get(), 0.0000019, 90, false));
  EXPECT_EQ(driver->heldFrameCount(), 1u);
  EXPECT_THAT(capture.messages(),
              Contains("QVXFaceMeshGraph: refused a frame at 1.9e-06 s (timestamp 2): not after "
                       "the last frame sent, at timestamp 2"));
  WaitUntilIdle(*driver);
  Deliver(*driver, kaldren::MakePacket<FaceTransforms>().At(kaldren::Timestamp(2)));
  frames = delegate_->WaitFor(2);
  EXPECT_EQ(frames[1]->capturedImage(), first.get());
  EXPECT_EQ(frames[1]->timestamp(), 0.0000021);
  EXPECT_EQ(driver->heldFrameCount(), 0u);
}

// Frame times as cameras and hosts give them when something goes wrong.
struct TimePattern {
  const char* name;
  std::vector<double> seconds;
};

std::vector<TimePattern> TimePatterns() {
  std::vector<TimePattern> patterns = {{"every time twice", {}},
                                       {"every 10th frame half a second earlier", {}},
                                       {"a clock that restarts every 10 frames", {}},
                                       {"random times", {}},
                                       {"0.1 microsecond steps", {}},
                                       {"one time for ever", {}}};
  for (int i = 0; i < 30; ++i) {
    if (i < 10) patterns[0].seconds.insert(patterns[0].seconds.end(), 2, i / 30.0);
    patterns[1].seconds.push_back(1 + i / 30.0 - (i % 10 == 9 ? 0.5 : 0));
    patterns[2].seconds.push_back((i % 10) / 30.0);
    patterns[4].seconds.push_back(i * 1e-7);
    if (i < 10) patterns[5].seconds.push_back(2.5);
  }
  std::mt19937 random(7);
  std::uniform_real_distribution<double> seconds(0, 2);
  for (int i = 0; i < 30; ++i) patterns[3].seconds.push_back(seconds(random));
  return patterns;
}

TEST_F(FaceMeshGraphTest, FramesWhoseTimeIsNotAfterTheLastSentAreRefusedAndTheGraphGoesOn) {
  CFHolder<CVPixelBufferRef> image = Buffer(64, 48);
  for (const TimePattern& pattern : TimePatterns()) {
    SCOPED_TRACE(pattern.name);
    FaceNodeLog::Get().Reset();
    delegate_ = std::make_shared<RecordingDelegate>();
    auto driver = StartDriver(60);
    platform::foundation::SystemLogCapture capture;
    std::vector<double> sent;
    int64_t last = std::numeric_limits<int64_t>::min();
    for (double t : pattern.seconds) {
      const int64_t timestamp = std::llround(t * 1e6);
      EXPECT_EQ(driver->updateWithPixelBuffer(image.get(), t, 0, false), timestamp > last) << t;
      if (timestamp > last) sent.push_back(t);
      last = std::max(last, timestamp);
    }
    ASSERT_LT(sent.size(), pattern.seconds.size());

    // Every frame sent gets its output, the refused ones none.
    WaitUntilIdle(*driver);
    std::vector<std::shared_ptr<QVXAugmentedFaceFrame>> frames = delegate_->Frames();
    ASSERT_EQ(frames.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(frames[i]->timestamp(), sent[i]);
    EXPECT_EQ(driver->heldFrameCount(), 0u);
    const std::vector<std::string> lines = capture.messages();
    const auto refusals = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("not after the last frame sent") != std::string::npos;
    });
    EXPECT_EQ(static_cast<size_t>(refusals), pattern.seconds.size() - sent.size());
  }
}

TEST_F(FaceMeshGraphTest, FramesTheGraphCannotProcessAreRefusedBeforeReachingIt) {
  auto driver = StartDriver(60);
  CFHolder<CVPixelBufferRef> normal = Buffer(64, 48);
  const OSType bgra = kCVPixelFormatType_32BGRA;
  const OSType yuv_full = kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
  const struct {
    OSType format;
    size_t width, height;
    unsigned long rotation;
    const char* refusal;  // null: taken
  } cases[] = {
      {kCVPixelFormatType_32RGBA, 640, 480, 0,
       "QVXFaceMeshGraph: refused a frame of pixel format 32RGBA (0x52474241): the face graph "
       "takes 32BGRA, 24RGB, OneComponent8, "},
      {yuv_full, 1, 1, 0,
       "QVXFaceMeshGraph: refused a 1 x 1 frame of a 4:2:0 format: the face graph takes 4:2:0 "
       "frames of 2 x 2 pixels and more"},
      {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 8, 1, 90,
       "QVXFaceMeshGraph: refused a 8 x 1 frame of a 4:2:0 format"},
      {bgra, 16385, 480, 270,
       "QVXFaceMeshGraph: refused a 16385 x 480 frame at rotation 270: the face graph takes "
       "frames of at most 16384 pixels a side, and upright 32BGRA frames of any size"},
      {bgra, 20000, 16, 90, "QVXFaceMeshGraph: refused a 20000 x 16 frame at rotation 90"},
      {yuv_full, 16385, 16, 0, "QVXFaceMeshGraph: refused a 16385 x 16 frame at rotation 0"},
      {bgra, 16, 20000, 180, "QVXFaceMeshGraph: refused a 16 x 20000 frame at rotation 180"},
      {kCVPixelFormatType_OneComponent8, 16, 16385, 0,
       "QVXFaceMeshGraph: refused a 16 x 16385 frame at rotation 0"},
      {yuv_full, 2, 2, 270, nullptr},
      {bgra, 1, 1, 90, nullptr},
      {kCVPixelFormatType_OneComponent8, 16384, 16, 90, nullptr},
      {bgra, 20000, 16, 0, nullptr},
  };
  std::vector<double> sent;
  double time = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << " x " << c.height << " at " << c.rotation);
    CVPixelBufferRef frame = nullptr;
    ASSERT_EQ(CVPixelBufferCreate(nullptr, c.width, c.height, c.format, nullptr, &frame),
              kCVReturnSuccess);
    CFHolder<CVPixelBufferRef> holder = MakeCFHolderAdopting(frame);
    platform::foundation::SystemLogCapture capture;
    EXPECT_EQ(driver->updateWithPixelBuffer(frame, time, c.rotation, false), c.refusal == nullptr);
    if (c.refusal == nullptr) {
      sent.push_back(time);
    } else {
      EXPECT_THAT(capture.messages(), ElementsAre(HasSubstr(c.refusal)));
      EXPECT_EQ(CFGetRetainCount(frame), 1) << "a refused frame is not kept";
      // The refused frame's time was not taken: a frame may still come at that time.
      EXPECT_TRUE(driver->updateWithPixelBuffer(normal.get(), time, 0, false));
      sent.push_back(time);
    }
    time += 1;
  }
  WaitUntilIdle(*driver);
  std::vector<std::shared_ptr<QVXAugmentedFaceFrame>> frames = delegate_->Frames();
  ASSERT_EQ(frames.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(frames[i]->timestamp(), sent[i]);
  EXPECT_EQ(driver->heldFrameCount(), 0u);
}

// The face-transform node fails the graph for good on a vertical field of view that is not more
// than 0 and less than 180 degrees, and the landmarks node on a face count that is not 1 to
// 2^31 - 1; at a quarter turn the vertical field of view is the driver's.
TEST_F(FaceMeshGraphTest, FieldsOfViewAndFaceCountsTheGraphCannotWorkWithAreRefused) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  const struct {
    float degrees;
    const char* printed;  // null: usable
  } fields_of_view[] = {
      {60, nullptr},
      {1, nullptr},
      {std::nextafter(1e-9f, 1.0f), nullptr},
      {std::nextafter(180.0f, 0.0f), nullptr},
      {0, "0"},
      {-60, "-60"},
      {NAN, "nan"},
      {kInf, "inf"},
      {-kInf, "-inf"},
      {1e-9f, "1e-09"},
      {180, "180"},
      {359, "359"},
      {1e30f, "1e+30"},
  };
  auto kept = StartDriver(60);
  for (const auto& c : fields_of_view) {
    SCOPED_TRACE(c.degrees);
    platform::foundation::SystemLogCapture capture;
    auto graph = PellumoGraph::initWithGraphConfig(TestGraph());
    auto driver = QVXFaceMeshGraph::initWithFieldOfView(c.degrees, graph);
    EXPECT_EQ(QVXFaceMeshGraph::isUsableFieldOfView(c.degrees), c.printed == nullptr);
    if (c.printed == nullptr) {
      ASSERT_NE(driver, nullptr);
      EXPECT_EQ(driver->fieldOfView(), c.degrees);
      kept->setFieldOfView(c.degrees);
      EXPECT_EQ(kept->fieldOfView(), c.degrees);
      EXPECT_THAT(capture.messages(), IsEmpty());
      kept->setFieldOfView(60);
      continue;
    }
    EXPECT_EQ(driver, nullptr);
    // Refused before a graph is made: no start is logged.
    EXPECT_EQ(QVXFaceMeshGraph::initWithFieldOfView(c.degrees, 1, 1), nullptr);
    kept->setFieldOfView(c.degrees);
    EXPECT_EQ(kept->fieldOfView(), 60);
    const std::string refused = std::string("a field of view of ") + c.printed +
                                " degrees: the face graph takes more than 0 and less than 180 "
                                "degrees";
    EXPECT_THAT(
        capture.messages(),
        ElementsAre("QVXFaceMeshGraph: refused " + refused, "QVXFaceMeshGraph: refused " + refused,
                    "QVXFaceMeshGraph: kept the field of view of 60 degrees, refused " + refused));
  }

  for (unsigned long faces : {0ul, 2147483648ul, std::numeric_limits<unsigned long>::max()}) {
    SCOPED_TRACE(faces);
    platform::foundation::SystemLogCapture capture;
    EXPECT_FALSE(QVXFaceMeshGraph::isUsableMaxFaces(faces));
    EXPECT_EQ(QVXFaceMeshGraph::initWithFieldOfView(60, 1, faces), nullptr);
    EXPECT_THAT(capture.messages(),
                ElementsAre("QVXFaceMeshGraph: refused a maximum of " + std::to_string(faces) +
                            " faces: the face graph takes 1 to 2147483647 faces"));
  }
  EXPECT_TRUE(QVXFaceMeshGraph::isUsableMaxFaces(1));
  EXPECT_TRUE(QVXFaceMeshGraph::isUsableMaxFaces(2147483647));
}

// A usable field of view across a frame of an extreme aspect at rotation 0 or 180 becomes a
// vertical one the graph cannot work with; such a frame is refused as any other the graph cannot
// process, and the graph goes on.
TEST_F(FaceMeshGraphTest, FramesWhoseAspectTurnsTheFieldOfViewUnusableAreRefused) {
  const struct {
    float degrees;
    size_t width, height;
    unsigned long rotation;
    bool taken;
  } cases[] = {
      {std::nextafter(180.0f, 0.0f), 1, 16384, 0, false},   // vertical: 180
      {std::nextafter(180.0f, 0.0f), 1, 16384, 90, true},   // vertical: the field of view
      {std::nextafter(180.0f, 0.0f), 16384, 1, 180, true},  // vertical: less
      {1e-6f, 16384, 1, 0, false},                          // vertical: below 1e-9
      {1e-6f, 16384, 1, 270, true},
      {60, 1, 16384, 0, true},
  };
  auto driver = StartDriver(60);
  double time = 1;
  size_t taken = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.degrees << " across " << c.width << " x " << c.height
                                      << " at " << c.rotation);
    driver->setFieldOfView(c.degrees);
    CFHolder<CVPixelBufferRef> frame = Buffer(c.width, c.height);
    platform::foundation::SystemLogCapture capture;
    EXPECT_EQ(driver->updateWithPixelBuffer(frame.get(), time, c.rotation, false), c.taken);
    if (c.taken) {
      ++taken;
      EXPECT_THAT(capture.messages(), IsEmpty());
    } else {
      EXPECT_THAT(capture.messages(),
                  ElementsAre(AllOf(StartsWith("QVXFaceMeshGraph: refused a "),
                                    HasSubstr("the face graph takes more than 0 and less than "
                                              "180 degrees"))));
      EXPECT_EQ(CFGetRetainCount(frame.get()), 1) << "a refused frame is not kept";
    }
    time += 1;
  }
  WaitUntilIdle(*driver);
  EXPECT_EQ(delegate_->Frames().size(), taken);
}

// The scaler turns frames by quarter turns only and fails the graph on any other angle; the
// space parameters must be those of the frame it makes, and so must those the driver builds when
// asked. A new sequence starts only where the snapped rotation changes.
TEST_F(FaceMeshGraphTest, RotationsAreSnappedAndTheSpaceParametersMatchTheUprightFrame) {
  auto driver = StartDriver(60, TestGraph(/*scaler=*/true));
  CFHolder<CVPixelBufferRef> frame = Buffer(64, 48);
  const struct {
    unsigned long given, snapped;
    int32_t sequence_id;
  } cases[] = {{0, 0, 1},   {1, 0, 1},          {44, 0, 1},        {45, 90, 2},
               {91, 90, 2}, {450, 90, 2},       {180, 180, 3},     {269, 270, 4},
               {315, 0, 5}, {0ul - 90, 270, 6}, {0ul - 46, 270, 6}};
  double time = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<long>(c.given));
    EXPECT_TRUE(driver->updateWithPixelBuffer(frame.get(), time, c.given, false));
    time += 1;
  }
  WaitUntilIdle(*driver);
  std::vector<Seen> seen = SeenByGraph();
  std::vector<std::shared_ptr<QVXAugmentedFaceFrame>> frames = delegate_->Frames();
  ASSERT_EQ(seen.size(), std::size(cases));
  ASSERT_EQ(frames.size(), std::size(cases));
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(static_cast<long>(cases[i].given));
    const bool quarter = cases[i].snapped == 90 || cases[i].snapped == 270;
    EXPECT_EQ(seen[i].rotation, static_cast<int32_t>(cases[i].snapped));
    EXPECT_EQ(seen[i].frame_width, quarter ? 48 : 64);
    EXPECT_EQ(seen[i].frame_height, quarter ? 64 : 48);
    EXPECT_EQ(seen[i].space.screen_width, seen[i].frame_width);
    EXPECT_EQ(seen[i].space.screen_height, seen[i].frame_height);
    EXPECT_EQ(seen[i].sequence_id, cases[i].sequence_id);
    const CameraFrameSpaceParameters built =
        driver->buildQuorrelFaceSpaceParameters(frame.get(), cases[i].given);
    EXPECT_EQ(built.screen_width, seen[i].space.screen_width);
    EXPECT_EQ(built.screen_height, seen[i].space.screen_height);
    EXPECT_EQ(built.vertical_fov_degrees, seen[i].space.vertical_fov_degrees);
    // The face is turned back by the rotation the frame was sent at.
    ASSERT_NE(frames[i]->face(), nullptr);
    const double angle = cases[i].snapped * M_PI / 180;
    EXPECT_NEAR(frames[i]->face()->centerTransform().columns[0].x, std::cos(angle), 1e-6);
    EXPECT_NEAR(frames[i]->face()->centerTransform().columns[0].y, -std::sin(angle), 1e-6);
  }
}

// A camera thread and another both updating: each frame's four sends go in together, and a frame
// whose time is then not after the last one sent is refused, so the graph never fails.
TEST_F(FaceMeshGraphTest, UpdatesFromTwoThreadsAreTakenOneAtATime) {
  auto driver = StartDriver(60);
  CFHolder<CVPixelBufferRef> frame = Buffer(64, 48);
  platform::foundation::SystemLogCapture capture;
  constexpr int kFramesEach = 1000;
  std::atomic<int64_t> clock{0};
  std::atomic<size_t> taken{0};
  std::atomic<int> ready{0};
  auto camera = [&] {
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    for (int i = 0; i < kFramesEach; ++i) {
      // Times are handed out in order, but a thread may send its time after the other's later
      // one; rotations change the sequence id now and then.
      const double time = double(clock.fetch_add(1) + 1) / 1000;
      if (driver->updateWithPixelBuffer(frame.get(), time, i % 50 < 25 ? 0 : 90, false)) ++taken;
    }
  };
  std::thread first(camera), second(camera);
  first.join();
  second.join();
  WaitUntilIdle(*driver);

  std::shared_ptr<NSError> failure = driver->meshPellumoGraph()->failure();
  EXPECT_EQ(failure, nullptr) << failure->localizedDescription();
  std::vector<std::shared_ptr<QVXAugmentedFaceFrame>> frames = delegate_->Frames();
  EXPECT_EQ(frames.size(), taken.load());
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_GT(frames[i]->timestamp(), frames[i - 1]->timestamp());
  }
  const std::vector<std::string> lines = capture.messages();
  EXPECT_EQ(static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                              [](const std::string& line) {
                                                return line.find("not after the last frame sent") !=
                                                       std::string::npos;
                                              })),
            2 * static_cast<size_t>(kFramesEach) - taken.load());
  EXPECT_EQ(lines.size(), 2 * static_cast<size_t>(kFramesEach) - taken.load())
      << "only refusals are logged";
  EXPECT_EQ(driver->heldFrameCount(), 0u);
}

TEST_F(FaceMeshGraphTest, AGraphThatFailsLetsItsFramesGoAndRefusesTheRestSayingSoOnce) {
  auto driver = StartDriver(60);
  CFHolder<CVPixelBufferRef> a = Buffer(64, 48), b = Buffer(64, 48), c = Buffer(64, 48);
  // Two frames held without an output, then the graph fails at the third.
  Answer(1000, Answer::kNothing);
  Answer(2000, Answer::kNothing);
  Answer(3000, Answer::kFail);
  platform::foundation::SystemLogCapture capture;
  EXPECT_TRUE(driver->updateWithPixelBuffer(a.get(), 0.001, 0, false));
  EXPECT_TRUE(driver->updateWithPixelBuffer(b.get(), 0.002, 0, false));
  // True, or false when the graph has failed by the time the frame is in.
  driver->updateWithPixelBuffer(c.get(), 0.003, 0, false);
  EXPECT_FALSE(WaitWithin("waitUntilIdleWithError to return", [&] {
    return driver->meshPellumoGraph()->waitUntilIdleWithError(nullptr);
  }));

  // Its frames are let go, and every later frame is refused unsent, droppable or not.
  EXPECT_EQ(driver->heldFrameCount(), 0u);
  for (CVPixelBufferRef buffer : {a.get(), b.get(), c.get()}) {
    EXPECT_EQ(CFGetRetainCount(buffer), 1);
  }
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(driver->updateWithPixelBuffer(a.get(), 0.004 + 0.001 * i, 0, i % 2 == 0)) << i;
  }
  EXPECT_EQ(driver->heldFrameCount(), 0u);
  EXPECT_EQ(CFGetRetainCount(a.get()), 1);
  EXPECT_EQ(SeenByGraph().size(), 3u);
  // An output on its way as the graph failed lost its frame, and is not delivered.
  Deliver(*driver, kaldren::MakePacket<FaceTransforms>().At(kaldren::Timestamp(2000)));
  EXPECT_THAT(delegate_->WaitFor(0), IsEmpty());
  // One line says what failed.
  EXPECT_THAT(capture.messages(),
              ElementsAre(AllOf(StartsWith("Error running the graph: "), HasSubstr(kNodeError))));
}

// A delegate that owns the driver and lets it go while handling its output, as a host does that
// releases its session while a frame is on its way.
class LastOwnerDelegate : public QVXFaceMeshGraphDelegate {
 public:
  void didOutputFace(std::shared_ptr<QVXAugmentedFaceFrame> frame) override { driver.reset(); }
  std::shared_ptr<QVXFaceMeshGraph> driver;
};

TEST_F(FaceMeshGraphTest, TheLastOwnerMayLetGoOnTheGraphThread) {
  auto delegate = std::make_shared<LastOwnerDelegate>();
  CFHolder<CVPixelBufferRef> image = Buffer(64, 48);
  {
    auto driver = StartDriver(60);
    driver->setDelegate(delegate);
    delegate->driver = driver;
    EXPECT_TRUE(driver->updateWithPixelBuffer(image.get(), 1, 0, true));
  }
  // The graph's run ends (its nodes close) although the graph was let go on one of its own
  // threads, which the run waits for.
  FaceNodeLog& log = FaceNodeLog::Get();
  std::unique_lock<std::mutex> lock(log.mutex);
  EXPECT_TRUE(log.changed.wait_for(lock, std::chrono::seconds(60), [&] { return log.closed; }));
}

TEST(FaceMeshGraphConfigTest, ConfigurationsThatDoNotParseAreEmptyAndNamed) {
  platform::foundation::ScopedTestFolder folder;
  const std::string whole = TestGraph().SerializeAsString();
  std::ofstream(folder.Path("good.binarypb"), std::ios::binary) << whole;
  std::ofstream(folder.Path("garbage.binarypb"), std::ios::binary) << "\x0a\xff\xff\xff\xff";
  // A whole configuration followed by a broken field: the parser has read the nodes already.
  std::ofstream(folder.Path("tail.binarypb"), std::ios::binary) << whole << "\x0a\x7f";
  std::ofstream(folder.Path("empty.binarypb"), std::ios::binary).close();
  std::filesystem::create_directory(folder.Path("folder.binarypb"));

  {
    research::sorvanti::testing::LogCapture log;
    EXPECT_EQ(QVXFaceMeshGraph::loadGraphConfigWithURL(
                  NSURL::fileURLWithPath(folder.Path("good.binarypb")))
                  .node_size(),
              1);
    EXPECT_EQ(QVXFaceMeshGraph::loadGraphConfigWithURL(nullptr).ByteSizeLong(), 0u);
    EXPECT_THAT(log.lines(), IsEmpty());
  }
  // Each file is named in one error line: what went wrong, the file's path, and why.
  const struct {
    const char* name;
    const char* error;
    const char* reason;
  } cases[] = {
      {"garbage.binarypb", "Could not parse the graph configuration ", ""},
      {"tail.binarypb", "Could not parse the graph configuration ", ""},
      {"empty.binarypb", "Could not parse the graph configuration ", ": the file is empty"},
      {"folder.binarypb", "Could not read the graph configuration ", ""},
      {"missing.binarypb", "Could not read the graph configuration ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = folder.Path(c.name);
    research::sorvanti::testing::LogCapture log;
    EXPECT_EQ(QVXFaceMeshGraph::loadGraphConfigWithURL(NSURL::fileURLWithPath(path)).ByteSizeLong(),
              0u);
    const std::string line = c.error + path + c.reason;
    EXPECT_EQ(log.Count(absl::LogSeverity::kError, line), 1) << line;
  }
}

class FaceMeshGraphBundleTest : public FaceMeshGraphTest {
 protected:
  void SetUp() override {
    FaceMeshGraphTest::SetUp();
    platform::foundation::SetCodeBundlePath(folder_.Path(""));
  }
  void TearDown() override { platform::foundation::SetCodeBundlePath(""); }

  void WriteGraph(const std::string& bytes) {
    std::filesystem::create_directories(folder_.Path("OstrellFaceResources.bundle"));
    std::ofstream(folder_.Path("OstrellFaceResources.bundle/sorvanti_mesh_468_video.binarypb"),
                  std::ios::binary)
        << bytes;
  }

  platform::foundation::ScopedTestFolder folder_;
};

TEST_F(FaceMeshGraphBundleTest, LandmarksNodesGetTheFaceCountAndRefinementModels) {
  // Two landmarks nodes and one other node with the same options; only the first two change.
  pellumo::CalculatorGraphConfig config = TestGraph();
  kaldren::testing_util::AddNode(&config, "LandmarksDetectorCalculatorMetal", {"input_frames"}, {})
      ->mutable_options()
      ->MutableExtension(pellumo::sorvanti::LandmarksDetectorCalculatorOptions::ext)
      ->add_refinement_model_path("kept.tflite");
  kaldren::testing_util::AddNode(&config, "LandmarksDetectorCalculatorMetal", {"input_frames"}, {});
  kaldren::testing_util::AddNode(&config, "TestLandmarksCalculator", {"input_frames"}, {});
  WriteGraph(config.SerializeAsString());
  EXPECT_NE(QVXFaceMeshGraph::graphResourceBundle(), nullptr);

  auto graph = QVXFaceMeshGraph::createFaceMeshPellumoGraphWithRunMode(2, 3);
  ASSERT_NE(graph, nullptr);
  std::shared_ptr<NSError> error;
  ASSERT_TRUE(WaitWithin("waitUntilIdleWithError to return", [&] {
    return graph->waitUntilIdleWithError(&error);
  })) << error->localizedDescription();
  // The landmarks nodes run as the test's recording node. Nodes may open in any order; the
  // three differ in their number of model paths.
  std::vector<pellumo::sorvanti::LandmarksDetectorCalculatorOptions> options;
  {
    FaceNodeLog& log = FaceNodeLog::Get();
    std::lock_guard<std::mutex> lock(log.mutex);
    options = log.landmarks_options;
  }
  ASSERT_EQ(options.size(), 3u);
  std::sort(options.begin(), options.end(), [](const auto& a, const auto& b) {
    return a.refinement_model_path_size() > b.refinement_model_path_size();
  });
  const char* lips =
      "OstrellFaceRefinementResources.bundle/facelips-full-2019_01_26-v0.f16.tflite";
  const char* eyes =
      "OstrellFaceRefinementResources.bundle/faceeyenbrow-full-2019_02_14-v0.f16.tflite";
  EXPECT_EQ(options[0].num_faces(), 3u);
  EXPECT_THAT(options[0].refinement_model_path(), ElementsAre("kept.tflite", lips, eyes));
  EXPECT_EQ(options[1].num_faces(), 3u);
  EXPECT_THAT(options[1].refinement_model_path(), ElementsAre(lips, eyes));
  EXPECT_FALSE(options[2].has_num_faces());
  EXPECT_THAT(options[2].refinement_model_path(), IsEmpty());
}

TEST_F(FaceMeshGraphBundleTest, AConfigurationThatDoesNotParseFailsTheStartVisibly) {
  WriteGraph(TestGraph().SerializeAsString() + "\x0a\x7f");
  platform::foundation::SystemLogCapture capture;
  auto driver = QVXFaceMeshGraph::initWithFieldOfView(60, 1, 1);
  ASSERT_NE(driver, nullptr);
  std::vector<std::string> messages = capture.messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_THAT(messages[0], HasSubstr("Error starting: "));

  // The driver goes on; its sends fail and are logged.
  CFHolder<CVPixelBufferRef> image = Buffer(64, 48);
  EXPECT_TRUE(driver->updateWithPixelBuffer(image.get(), 1, 0, true));
  EXPECT_THAT(capture.messages(), Contains(HasSubstr("Error while setting face space params: ")));
  EXPECT_THAT(capture.messages(), Contains(HasSubstr("Error while setting pre-rotation: ")));
  EXPECT_THAT(capture.messages(), Contains(HasSubstr("Error while setting sequence_id: ")));
}

TEST_F(FaceMeshGraphBundleTest, AGraphThatDidNotStartHoldsNoFrame) {
  WriteGraph("\x0a\xff");
  platform::foundation::SystemLogCapture capture;
  auto driver = QVXFaceMeshGraph::initWithFieldOfView(60, 1, 1);
  ASSERT_NE(driver, nullptr);
  ASSERT_THAT(capture.messages(), Contains(HasSubstr("Error starting: ")));

  // Every frame is accepted, and none is kept: nothing would ever let it go.
  CFHolder<CVPixelBufferRef> image = Buffer(64, 48);
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(
        driver->updateWithPixelBuffer(image.get(), 0.001 * i, 0, /*canDropFrame=*/i % 2 == 1));
    EXPECT_EQ(driver->heldFrameCount(), 0u);
  }
  EXPECT_EQ(CFGetRetainCount(image.get()), 1);
  // The start's failure, then each stream's failed send, is said once, not once per frame.
  const std::vector<std::string> messages = capture.messages();
  EXPECT_EQ(messages.size(), 4u);
  EXPECT_EQ(CountStartingWith(messages, "Error starting: "), 1);
  for (const char* stream : {"face space params", "pre-rotation", "sequence_id"}) {
    EXPECT_EQ(CountStartingWith(messages, std::string("Error while setting ") + stream + ": "), 1)
        << stream;
  }
  EXPECT_THAT(
      messages,
      Contains(HasSubstr("\"quorrel_face_space_parameters\" which is not a graph input stream")));
}

TEST_F(FaceMeshGraphBundleTest, AGraphThatFailsAsItStartsRefusesEveryFrameSayingSoOnce) {
  WriteGraph(TestGraph().SerializeAsString());
  {
    FaceNodeLog& log = FaceNodeLog::Get();
    std::lock_guard<std::mutex> lock(log.mutex);
    log.fail_open = true;
  }
  platform::foundation::SystemLogCapture capture;
  // The node fails on a graph thread, before or after the driver is the facade's delegate.
  auto driver = QVXFaceMeshGraph::initWithFieldOfView(60, 1, 1);
  ASSERT_NE(driver, nullptr);
  EXPECT_FALSE(WaitWithin("waitUntilIdleWithError to return", [&] {
    return driver->meshPellumoGraph()->waitUntilIdleWithError(nullptr);
  }));
  CFHolder<CVPixelBufferRef> image = Buffer(64, 48);
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(driver->updateWithPixelBuffer(image.get(), 0.001 * i, 0, i % 2 == 1)) << i;
  }
  EXPECT_EQ(driver->heldFrameCount(), 0u);
  EXPECT_THAT(capture.messages(),
              ElementsAre(AllOf(StartsWith("Error running the graph: "), HasSubstr(kNodeError))));
}

TEST_F(FaceMeshGraphBundleTest, FramesTheGraphPassesWithoutAnOutputAreLetGo) {
  WriteGraph(TestGraph().SerializeAsString());
  // The first two timestamps pass without an output, as while the graph's models load.
  for (int64_t ts : {1000, 2000}) Answer(ts, Answer::kNothing);
  auto driver = QVXFaceMeshGraph::initWithFieldOfView(60, 1, 1);
  ASSERT_NE(driver, nullptr);
  driver->setDelegate(delegate_);
  CFHolder<CVPixelBufferRef> a = Buffer(64, 48), b = Buffer(64, 48), c = Buffer(64, 48);

  EXPECT_TRUE(driver->updateWithPixelBuffer(a.get(), 0.001, 0, true));
  EXPECT_TRUE(driver->updateWithPixelBuffer(b.get(), 0.002, 0, true));
  WaitUntilIdle(*driver);
  ASSERT_EQ(driver->heldFrameCount(), 0u);
  EXPECT_EQ(CFGetRetainCount(a.get()), 1);
  EXPECT_EQ(CFGetRetainCount(b.get()), 1);

  // The next droppable frames go in, and their outputs follow with their images.
  EXPECT_TRUE(driver->updateWithPixelBuffer(c.get(), 0.003, 0, true));
  EXPECT_TRUE(driver->updateWithPixelBuffer(a.get(), 0.004, 270, true));
  delegate_->WaitFor(2);
  WaitUntilIdle(*driver);
  auto frames = delegate_->WaitFor(2);
  ASSERT_EQ(frames.size(), 2u) << "no frame for the timestamps passed without an output";
  EXPECT_EQ(frames[0]->capturedImage(), c.get());
  EXPECT_EQ(frames[0]->timestamp(), 0.003);
  EXPECT_EQ(frames[1]->capturedImage(), a.get());
  EXPECT_EQ(frames[1]->timestamp(), 0.004);
  ASSERT_NE(frames[1]->face(), nullptr);
  EXPECT_EQ(driver->heldFrameCount(), 0u);
}

// A host that stays inside its first frame until the test lets it go.
class BlockingDelegate : public RecordingDelegate {
 public:
  void didOutputFace(std::shared_ptr<QVXAugmentedFaceFrame> frame) override {
    RecordingDelegate::didOutputFace(frame);
    std::unique_lock<std::mutex> lock(gate_mutex_);
    if (entered_) return;
    entered_ = true;
    gate_.notify_all();
    gate_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
  }
  bool WaitUntilEntered() {
    std::unique_lock<std::mutex> lock(gate_mutex_);
    return gate_.wait_for(lock, std::chrono::seconds(60), [this] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(gate_mutex_);
    released_ = true;
    gate_.notify_all();
  }

 private:
  std::mutex gate_mutex_;
  std::condition_variable gate_;
  bool entered_ = false;
  bool released_ = false;
};

TEST_F(FaceMeshGraphBundleTest, AnAnsweredFrameKeepsItsImageWhileTheHostHandlesAnEarlierOne) {
  WriteGraph(TestGraph().SerializeAsString());
  Answer(3000, Answer::kNothing);
  auto driver = QVXFaceMeshGraph::initWithFieldOfView(60, 1, 1);
  ASSERT_NE(driver, nullptr);
  auto host = std::make_shared<BlockingDelegate>();
  driver->setDelegate(host);
  CFHolder<CVPixelBufferRef> first = Buffer(64, 48), answered = Buffer(64, 48),
                             passed = Buffer(64, 48);

  EXPECT_TRUE(driver->updateWithPixelBuffer(first.get(), 0.001, 0, false));
  ASSERT_TRUE(host->WaitUntilEntered());
  EXPECT_TRUE(driver->updateWithPixelBuffer(answered.get(), 0.002, 0, false));
  EXPECT_TRUE(driver->updateWithPixelBuffer(passed.get(), 0.003, 0, false));
  // The graph tells of the frame it passed at 3 ms after it has dealt with 2 ms, whose output
  // waits behind the host's.
  WaitWithin("the frame passed without an output to be let go", [&] {
    while (CFGetRetainCount(passed.get()) != 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_GT(CFGetRetainCount(answered.get()), 1) << "the answered frame was let go";
  host->Release();

  auto frames = host->WaitFor(2);
  EXPECT_EQ(frames[1]->capturedImage(), answered.get());
  EXPECT_EQ(frames[1]->timestamp(), 0.002);
  WaitUntilIdle(*driver);
  EXPECT_EQ(driver->heldFrameCount(), 0u);
}

// Answers no frame: every frame's time passes without an output, once the test opens the
// gate. It takes no frame, so the driver's hold is a frame's only one once the host has let go
// of it.
class PassingCalculator : public TestFaceNode {
 public:
  static void OpenGate() {
    std::lock_guard<std::mutex> lock(gate_mutex_);
    open_ = true;
    gate_.notify_all();
  }

  static absl::Status GetContract(kaldren::CalculatorContract* cc) {
    cc->Inputs().Tag("SEQUENCE").Set<int32_t>();
    cc->Outputs().Tag("FACES").Set<FaceTransforms>();
    return absl::OkStatus();
  }
  absl::Status Process(kaldren::CalculatorContext* cc) override {
    std::unique_lock<std::mutex> lock(gate_mutex_);
    RET_CHECK(gate_.wait_for(lock, std::chrono::seconds(60), [] { return open_; }));
    return absl::OkStatus();
  }

 private:
  static inline std::mutex gate_mutex_;
  static inline std::condition_variable gate_;
  static inline bool open_ = false;
};
REGISTER_CALCULATOR(PassingCalculator);

// The driver's last owner, let go when the frame's pixels are.
struct LastOwner {
  std::shared_ptr<QVXFaceMeshGraph> driver;
  static void LetGo(void* owner, const void*) { static_cast<LastOwner*>(owner)->driver.reset(); }
};

TEST_F(FaceMeshGraphBundleTest, TheLastOwnerMayLetGoWhileTheGraphPassesAFrame) {
  pellumo::CalculatorGraphConfig config;
  for (const char* stream :
       {"quorrel_face_space_parameters", "pre_rotation", "input_frames", "sequence_id"}) {
    config.add_input_stream(stream);
  }
  kaldren::testing_util::AddNode(&config, "PassingCalculator", {"SEQUENCE:sequence_id"},
                                 {"FACES:face_transform"});
  WriteGraph(config.SerializeAsString());
  std::vector<uint8_t> pixels(size_t{64} * 48 * 4);
  LastOwner owner;
  CVPixelBufferRef image = nullptr;
  ASSERT_EQ(
      CVPixelBufferCreateWithBytes(nullptr, 64, 48, kCVPixelFormatType_32BGRA, pixels.data(),
                                   size_t{64} * 4, &LastOwner::LetGo, &owner, nullptr, &image),
      kCVReturnSuccess);
  {
    auto driver = QVXFaceMeshGraph::initWithFieldOfView(60, 1, 1);
    ASSERT_NE(driver, nullptr);
    owner.driver = driver;
    EXPECT_TRUE(driver->updateWithPixelBuffer(image, 0.001, 0, true));
  }
  CVPixelBufferRelease(image);
  PassingCalculator::OpenGate();
  // The graph's run ends although the driver, and with it the graph, was let go on one of the
  // graph's own threads, which the run waits for.
  FaceNodeLog& log = FaceNodeLog::Get();
  std::unique_lock<std::mutex> lock(log.mutex);
  EXPECT_TRUE(log.changed.wait_for(lock, std::chrono::seconds(60), [&] { return log.closed; }));
}

TEST_F(FaceMeshGraphBundleTest, AMissingConfigurationIsNamedWithItsBundleAndFolder) {
  const std::string folder = NSBundle::bundleWithPath(folder_.path())->bundlePath();
  const std::string missing =
      "Cannot find \"sorvanti_mesh_468_video.binarypb\" in bundle \"OstrellFaceResources\" "
      "(looked in " +
      folder + "/OstrellFaceResources.bundle)";
  // No resource bundle at all, then a resource bundle without the configuration.
  for (bool with_bundle : {false, true}) {
    SCOPED_TRACE(with_bundle ? "empty bundle" : "no bundle");
    if (with_bundle) {
      std::filesystem::create_directories(folder_.Path("OstrellFaceResources.bundle"));
    }
    research::sorvanti::testing::LogCapture log;
    platform::foundation::SystemLogCapture capture;
    auto driver = QVXFaceMeshGraph::initWithFieldOfView(60, 1, 1);
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(log.Count(absl::LogSeverity::kError, missing), 1);
    EXPECT_THAT(capture.messages(), Contains(HasSubstr("Error starting: ")));

    // The driver goes on as with any start that failed.
    CFHolder<CVPixelBufferRef> image = Buffer(64, 48);
    EXPECT_TRUE(driver->updateWithPixelBuffer(image.get(), 1, 0, true));
    EXPECT_THAT(capture.messages(), Contains(HasSubstr("Error while setting sequence_id: ")));
  }
}

// Waits for the graph to be idle from inside the driver's output, as a host may that lets its
// session go there; the wait must return at once instead of waiting for itself.
class IdleWaitingDelegate : public RecordingDelegate {
 public:
  void didOutputFace(std::shared_ptr<QVXAugmentedFaceFrame> frame) override {
    if (std::shared_ptr<QVXFaceMeshGraph> driver = driver_.lock()) driver->waitUntilGraphIdle();
    RecordingDelegate::didOutputFace(frame);
  }
  std::weak_ptr<QVXFaceMeshGraph> driver_;
};

TEST_F(FaceMeshGraphTest, AnIdleWaitInsideAnOutputReturnsAtOnce) {
  auto driver = StartDriver(60);
  auto host = std::make_shared<IdleWaitingDelegate>();
  host->driver_ = driver;
  driver->setDelegate(host);
  CFHolder<CVPixelBufferRef> image = Buffer(64, 48);
  EXPECT_TRUE(driver->updateWithPixelBuffer(image.get(), 0.001, 0, false));
  host->WaitFor(1);  // ends the test program when the output never returns
  WaitUntilIdle(*driver);
}

// A driver whose graph never started has nothing to wait for, and nothing to say about it.
TEST_F(FaceMeshGraphTest, AnIdleWaitOnAGraphThatNeverStartedReturnsSilently) {
  pellumo::CalculatorGraphConfig unknown_node = TestGraph();
  unknown_node.mutable_node(0)->set_calculator("NoSuchCalculator");
  const struct {
    const char* name;
    pellumo::CalculatorGraphConfig config;
    bool start;
  } cases[] = {{"never asked to start", TestGraph(), false}, {"start refused", unknown_node, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto graph = PellumoGraph::initWithGraphConfig(c.config);
    graph->addFrameOutputStream("face_transform", KLDPacketTypeAnyPacket);
    auto driver = QVXFaceMeshGraph::initWithFieldOfView(60, graph);
    if (c.start) {
      ASSERT_FALSE(graph->startWithError(nullptr));
    }
    research::sorvanti::testing::LogCapture log;
    platform::foundation::SystemLogCapture capture;
    WaitWithin("waitUntilGraphIdle to return", [&] { driver->waitUntilGraphIdle(); });
    EXPECT_THAT(capture.messages(), IsEmpty());
    for (const auto& line : log.lines()) ADD_FAILURE() << "logged: " << line.text;
  }
}

// A droppable frame refused because two frames are held was never sent, so the same frame at
// the same time may follow when it may not be dropped.
TEST_F(FaceMeshGraphTest, AFrameDroppedAsDroppableMayBeSentAgainAtItsTime) {
  auto driver = StartDriver(60);
  CFHolder<CVPixelBufferRef> a = Buffer(64, 48), b = Buffer(64, 48), c = Buffer(64, 48);
  for (int64_t ts : {1000, 2000, 3000}) Answer(ts, Answer::kNothing);
  EXPECT_TRUE(driver->updateWithPixelBuffer(a.get(), 0.001, 0, true));
  EXPECT_TRUE(driver->updateWithPixelBuffer(b.get(), 0.002, 0, true));
  EXPECT_FALSE(driver->updateWithPixelBuffer(c.get(), 0.003, 0, true));
  EXPECT_TRUE(driver->updateWithPixelBuffer(c.get(), 0.003, 0, false));
  WaitUntilIdle(*driver);
  EXPECT_EQ(driver->heldFrameCount(), 3u);
  std::vector<Seen> seen = SeenByGraph();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].timestamp, 3000);
}

}  // namespace
