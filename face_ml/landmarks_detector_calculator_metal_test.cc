/*
 * Tests the landmarks node end to end in a real graph, with the process-wide front end swapped for
 * fakes. The fakes record which factory ran, with which model bytes and options, and every frame
 * and sequence restart the detector saw. The record is a global guarded by a mutex because the
 * detector is built and run on graph threads, and tests drain it with TakeRecord. Frames are
 * CoreVideo BGRA buffers filled all bright or all dark, which decides whether the fake reports a
 * face. A callback on "faces" joined with a "tick" stream lets a test tell a timestamp that got a
 * FACES packet from one where only the bound moved.
 */
#include "face_ml/landmarks_detector_calculator_metal.h"

#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/status_test_util.h"
#include "face_ml/landmarks_detector_calculator.pb.h"
#include "face_ml/testing/fake_model.h"
#include "face_ml/testing/log_capture.h"
#include "gmock/gmock.h"
#include "gpu/gpu_buffer.h"
#include "graph/calculator_graph.h"
#include "graph/packet.h"
#include "graph/tool/sink.h"
#include "graph_config/calculator.pb.h"
#include "gtest/gtest.h"
#include "platform/corevideo/pixel_buffer.h"
#include "platform/corevideo/pixel_format.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/foundation/wait_within.h"
#include "tflite/testing/model_builder.h"

namespace pellumo {
namespace sorvanti {
namespace {

using ::platform::foundation::WaitUntilDoneWithin;
using ::platform::foundation::WaitUntilIdleWithin;
using research::sorvanti::api::ContourSet;
using research::sorvanti::api::LandmarksDetectionResult;
using research::sorvanti::api::LandmarksOptions;
using research::sorvanti::api::MetalRGBABufferFrame;
using research::sorvanti::testing::FakeModelLog;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// What the fake detectors saw and were asked, shared with the graph's threads.
struct FakeRecord {
  std::string factory;              // "plain", "refine" or "list:<number of refinement models>"
  std::vector<std::string> models;  // the model bytes the factory got, in order
  // options.num_faces as the factory received it.
  int num_faces = 0;
  std::vector<MetalRGBABufferFrame> frames;
  // How many times StartNewSequence was called.
  int new_sequences = 0;
};

std::mutex record_mutex;
FakeRecord record;
// Set by a test to make the next build return null or Detect return false; SetUp clears both.
std::atomic<bool> fail_build{false};
std::atomic<bool> fail_detect{false};

// Every write to the record goes through this lock, since factories and Detect run off the test
// thread.
template <typename F>
void Update(F f) {
  std::lock_guard<std::mutex> lock(record_mutex);
  f(record);
}

// Hands back the record and clears it, so each check sees only what happened since the previous
// take.
FakeRecord TakeRecord() {
  std::lock_guard<std::mutex> lock(record_mutex);
  return std::exchange(record, FakeRecord{});
}

// Sees one face with three landmarks on a bright frame (first byte above 127), none on a dark
// one.
class FakeDetector : public FaceLandmarksDetector {
 public:
  bool Detect(const MetalRGBABufferFrame& frame, LandmarksDetectionResult* result) override {
    // The frame is recorded before the failure flag is read, so a failing Detect still shows the
    // frame it got.
    Update([&](FakeRecord& r) { r.frames.push_back(frame); });
    if (fail_detect) return false;
    // Only the first byte is read, and MakeFrame fills every byte with the same value, so that
    // byte stands for the whole frame.
    CVPixelBufferLockBaseAddress(frame.pixel_buffer, kCVPixelBufferLock_ReadOnly);
    const auto* pixels =
        static_cast<const uint8_t*>(CVPixelBufferGetBaseAddress(frame.pixel_buffer));
    const bool bright = pixels[0] > 127;
    CVPixelBufferUnlockBaseAddress(frame.pixel_buffer, kCVPixelBufferLock_ReadOnly);
    if (bright) {
      // Through internal::GetFaces these values come back as rect.left 0.25 and face_id 4, and the
      // second landmark's z of 0.1 survives; the tests check exactly these.
      result->faces.push_back({{0.25f, 0.25f, 0.75f, 0.75f}, 0, 3, 4});
      result->landmarks = {{0.3f, 0.3f, 0}, {0.5f, 0.5f, 0.1f}, {0.7f, 0.7f, 0}};
    }
    return true;
  }
  // The metadata test expects two contours with the second's indices 1 and 2, and 3 dimensions.
  std::vector<ContourSet> GetContoursSets() const override { return {{1, {0, 1}}, {2, {1, 2}}}; }
  int GetNDimensions() const override { return 3; }
  void StartNewSequence() override {
    Update([](FakeRecord& r) { ++r.new_sequences; });
  }
};

// Shared body of the three fake factories. It records the call before the failure flag is read, so
// a failed build still shows which factory ran and with which models.
std::unique_ptr<FaceLandmarksDetector> Build(const std::string& factory,
                                             std::vector<LandmarksFrontEnd::ModelData> models,
                                             const LandmarksOptions& options) {
  FakeModelLog::Get().RecordBuild();  // waits while the test holds the gate closed
  Update([&](FakeRecord& r) {
    r.factory = factory;
    // Copies the bytes out of the spans, so the record stays readable after the factory returns.
    for (auto m : models) r.models.emplace_back(m.data(), m.size());
    r.num_faces = options.num_faces;
  });
  if (fail_build) return nullptr;
  return std::make_unique<FakeDetector>();
}

// Each fake keeps the real argument order; the list factory's name carries the refinement count,
// so two refinement models give "list:2".
LandmarksFrontEnd FakeFrontEnd() {
  LandmarksFrontEnd f;
  f.make_detector = [](auto, auto landmarks, auto detector, const LandmarksOptions& options) {
    return Build("plain", {landmarks, detector}, options);
  };
  f.make_with_refine_detector = [](auto, auto landmarks, auto detector, auto refine,
                                   const LandmarksOptions& options) {
    return Build("refine", {landmarks, detector, refine}, options);
  };
  f.make_with_refinement_models = [](auto, auto landmarks, auto detector, auto refinement,
                                     const LandmarksOptions& options) {
    std::vector<LandmarksFrontEnd::ModelData> models = {landmarks, detector};
    models.insert(models.end(), refinement.begin(), refinement.end());
    return Build("list:" + std::to_string(refinement.size()), models, options);
  };
  return f;
}

// Filling with 0xff makes the first byte 255, above the fake's 127 threshold, so the frame counts
// as bright; filling with 0 makes it dark. The default 8x6 size is what the tests expect as width
// and height.
GpuBuffer MakeFrame(bool bright, int width = 8, int height = 6) {
  CVPixelBufferRef buffer = nullptr;
  EXPECT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, width, height, kCVPixelFormatType_32BGRA,
                                nullptr, &buffer),
            kCVReturnSuccess);
  CVPixelBufferLockBaseAddress(buffer, 0);
  std::memset(CVPixelBufferGetBaseAddress(buffer), bright ? 0xff : 0,
              CVPixelBufferGetDataSize(buffer));
  CVPixelBufferUnlockBaseAddress(buffer, 0);
  GpuBuffer frame(buffer);
  CVPixelBufferRelease(buffer);
  return frame;
}

// One call of the node's consumer at a timestamp: the "FACES" packet, empty when the node only
// moved the bound past the timestamp.
struct Output {
  int64_t timestamp;
  kaldren::Packet faces;
};

// Graph: "input_video" (and the optional "rotation", "sequence") -> node -> "faces" (and the
// optional "metadata"); a consumer of "faces" and "tick" sees every timestamp once "faces" has
// a packet there or its bound has passed it.
class LandmarksCalculatorTest : public ::testing::Test {
 protected:
  // Resets the shared fakes before installing them, since an earlier test may have left a record,
  // a closed gate or a failure flag set.
  void SetUp() override {
    FakeModelLog::Get().Reset();
    TakeRecord();
    fail_build = false;
    fail_detect = false;
    previous_front_end_ = SetLandmarksFrontEnd(FakeFrontEnd());
    dir_ = folder_.path();
    // Each model file holds its own name as bytes, so recorded models compare directly against
    // names such as "landmarks".
    for (const char* name : {"landmarks", "detector", "refine", "lips", "eyes"}) {
      std::ofstream(dir_ / name) << name;
    }
    options_.set_landmarks_model_path(Path("landmarks"));
    options_.set_face_detector_model_path(Path("detector"));
  }
  // The gate is opened before the graph goes, so a build waiting on it can return; then the
  // previous front end is restored for the next test.
  void TearDown() override {
    FakeModelLog::Get().SetGateOpen(true);
    graph_.reset();
    SetLandmarksFrontEnd(std::move(previous_front_end_));
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Builds a fresh graph for each call. Each optional tag adds its graph input stream or, for
  // METADATA, a vector sink; a given cache is set as the service packet before the run starts.
  absl::Status Start(const std::vector<std::string>& optional_tags,
                     std::shared_ptr<Cache> cache = nullptr) {
    CalculatorGraphConfig config;
    config.add_input_stream("input_video");
    config.add_input_stream("tick");
    auto* node = config.add_node();
    node->set_calculator("LandmarksDetectorCalculatorMetal");
    node->add_input_stream("INPUT:input_video");
    node->add_output_stream("FACES:faces");
    for (const std::string& tag : optional_tags) {
      if (tag == "METADATA") {
        node->add_output_stream("METADATA:metadata");
        kaldren::tool::AddVectorSink("metadata", &config, &metadata_);
      } else {
        const std::string stream = tag == "INPUT_ROTATION" ? "rotation" : "sequence";
        config.add_input_stream(stream);
        node->add_input_stream(tag + ":" + stream);
      }
    }
    *node->mutable_options()->MutableExtension(LandmarksDetectorCalculatorOptions::ext) = options_;
    std::pair<std::string, kaldren::Packet> callback;
    // packets[1] is the tick, which always has a packet at the timestamp, so its timestamp is
    // used; packets[0] is empty when FACES only moved its bound there.
    kaldren::tool::AddMultiStreamCallback(
        {"faces", "tick"},
        [this](const std::vector<kaldren::Packet>& packets) {
          std::lock_guard<std::mutex> lock(outputs_mutex_);
          outputs_.push_back({packets[1].Timestamp().Value(), packets[0]});
        },
        &config, &callback);
    graph_ = std::make_unique<kaldren::CalculatorGraph>();  // the previous run's graph goes
    {
      std::lock_guard<std::mutex> lock(outputs_mutex_);
      outputs_.clear();
    }
    metadata_.clear();
    RETURN_IF_ERROR(graph_->Initialize(config));
    if (cache != nullptr) {
      RETURN_IF_ERROR(graph_->SetServicePacket(
          kCacheService, kaldren::MakePacket<std::shared_ptr<Cache>>(std::move(cache))));
    }
    return graph_->StartRun({callback});
  }

  // Sends one frame at `t` with the given optional inputs (absent when empty).
  absl::Status Send(int64_t t, bool bright, absl::optional<int> rotation = absl::nullopt,
                    absl::optional<int> sequence = absl::nullopt, bool frame = true) {
    const kaldren::Timestamp ts(t);
    if (rotation) {
      RETURN_IF_ERROR(Add("rotation", kaldren::MakePacket<int>(*rotation).At(ts)));
    }
    if (sequence) {
      RETURN_IF_ERROR(Add("sequence", kaldren::MakePacket<int>(*sequence).At(ts)));
    }
    if (frame) {
      RETURN_IF_ERROR(Add("input_video", kaldren::MakePacket<GpuBuffer>(MakeFrame(bright)).At(ts)));
    }
    // tick goes last at every timestamp, so the callback sees each timestamp even when no frame
    // was sent.
    return Add("tick", kaldren::MakePacket<int>(0).At(ts));
  }
  absl::Status Add(const std::string& stream, kaldren::Packet packet) {
    return graph_->AddPacketToInputStream(stream, std::move(packet));
  }

  // In ASYNC mode: sends dark frames from `t` on until one is processed; returns the timestamp
  // after it.
  int64_t SendUntilProcessed(int64_t t, absl::optional<int> sequence = absl::nullopt) {
    for (;; ++t) {
      EXPECT_OK(Send(t, false, absl::nullopt, sequence));
      EXPECT_OK(WaitUntilIdleWithin(*graph_));
      std::lock_guard<std::mutex> lock(outputs_mutex_);
      // A non-empty packet at the latest output means the detector ran, and t + 1 is the first
      // timestamp not yet used.
      if (!outputs_.empty() && !outputs_.back().faces.IsEmpty()) return t + 1;
    }
  }

  absl::Status Finish() {
    RETURN_IF_ERROR(graph_->CloseAllInputStreams());
    return WaitUntilDoneWithin(*graph_);
  }

  // The timestamps with a "FACES" packet, and those where only the bound moved.
  std::vector<int64_t> Timestamps(bool with_packet) {
    std::lock_guard<std::mutex> lock(outputs_mutex_);
    std::vector<int64_t> result;
    for (const Output& o : outputs_) {
      // With with_packet true, this keeps the timestamps whose faces packet is not empty.
      if (o.faces.IsEmpty() != with_packet) result.push_back(o.timestamp);
    }
    return result;
  }
  // Fails the test and returns a static empty vector when no output has timestamp t.
  const std::vector<Face>& FacesAt(int64_t t) {
    std::lock_guard<std::mutex> lock(outputs_mutex_);
    for (const Output& o : outputs_) {
      if (o.timestamp == t) return o.faces.Get<std::vector<Face>>();
    }
    ADD_FAILURE() << "no faces at " << t;
    static const std::vector<Face> none;
    return none;
  }

  platform::foundation::ScopedTestFolder folder_;
  fs::path dir_;
  LandmarksDetectorCalculatorOptions options_;
  std::unique_ptr<kaldren::CalculatorGraph> graph_;
  std::mutex outputs_mutex_;
  std::vector<Output> outputs_;
  std::vector<kaldren::Packet> metadata_;
  LandmarksFrontEnd previous_front_end_;
};

// Four frames with rotations 0, -90, 450 and none: each gets one FACES packet, only bright frames
// get the fake's face, and a single metadata packet comes at the first timestamp.
TEST_F(LandmarksCalculatorTest, EveryFrameGetsOneFacesPacketAndTheMetadataComesOnce) {
  options_.set_num_faces(2);
  ASSERT_OK(Start({"INPUT_ROTATION", "METADATA"}));
  // Multiples of 90 of any sign and size reach the detector unchanged; a frame without a
  // rotation packet is upright.
  ASSERT_OK(Send(10, true, 0));
  ASSERT_OK(Send(20, false, -90));
  ASSERT_OK(Send(30, true, 450));
  ASSERT_OK(Send(40, true));
  ASSERT_OK(Finish());

  EXPECT_THAT(Timestamps(true), ElementsAre(10, 20, 30, 40));
  ASSERT_EQ(FacesAt(10).size(), 1u);
  const Face& face = FacesAt(10)[0];
  EXPECT_EQ(face.rect.left, 0.25f);
  EXPECT_EQ(face.landmarks.size(), 3u);
  EXPECT_EQ(face.landmarks[1].z, 0.1f);
  EXPECT_EQ(face.face_id, 4);
  EXPECT_TRUE(FacesAt(20).empty());  // a dark frame: an empty vector, not a missing packet

  FakeRecord seen = TakeRecord();
  EXPECT_EQ(seen.factory, "plain");
  EXPECT_THAT(seen.models, ElementsAre("landmarks", "detector"));
  EXPECT_EQ(seen.num_faces, 2);
  ASSERT_EQ(seen.frames.size(), 4u);
  std::vector<int> rotations;
  for (const MetalRGBABufferFrame& f : seen.frames) rotations.push_back(f.rotation_degrees);
  EXPECT_THAT(rotations, ElementsAre(0, -90, 450, 0));
  EXPECT_EQ(seen.frames[2].width, 8);
  EXPECT_EQ(seen.frames[2].height, 6);
  // Timestamp 30 reaches the detector as 30 microseconds.
  EXPECT_EQ(seen.frames[2].timestamp, absl::Microseconds(30));

  ASSERT_EQ(metadata_.size(), 1u);
  EXPECT_EQ(metadata_[0].Timestamp(), kaldren::Timestamp(10));
  const auto& metadata = metadata_[0].Get<FaceResultMetadata>();
  EXPECT_EQ(metadata.n_dimensions, 3);
  const auto* contours =
      std::get_if<std::vector<Contour<ContourType::Contours>>>(&metadata.contours);
  ASSERT_NE(contours, nullptr);
  ASSERT_EQ(contours->size(), 2u);
  EXPECT_THAT((*contours)[1].indices, ElementsAre(1, 2));
}

// The closed gate holds the build, so frames 0 and 1 only move the bound and their ids 7 then 3
// are never compared. After release, SendUntilProcessed sends id 5, whose first read is the one
// restart.
TEST_F(LandmarksCalculatorTest, WhileLoadingOnlyTheBoundMovesAndSequenceIdsAreNotRead) {
  options_.set_init_mode(ASYNC);
  FakeModelLog::Get().SetGateOpen(false);
  ASSERT_OK(Start({"SEQUENCE_ID", "METADATA"}));
  FakeModelLog::Get().WaitForBlockedBuild();
  // A drop from 7 to 3 would fail the run once loaded.
  ASSERT_OK(Send(0, true, absl::nullopt, 7));
  ASSERT_OK(Send(1, true, absl::nullopt, 3));
  ASSERT_OK(WaitUntilIdleWithin(*graph_));
  EXPECT_THAT(Timestamps(false), ElementsAre(0, 1));
  EXPECT_TRUE(Timestamps(true).empty());

  FakeModelLog::Get().SetGateOpen(true);
  const int64_t next = SendUntilProcessed(2, 5);
  ASSERT_OK(Send(next, true, absl::nullopt, 5));
  ASSERT_OK(Finish());

  // next - 1 is the frame that SendUntilProcessed saw processed, the first with a packet, and the
  // metadata lands there too.
  EXPECT_THAT(Timestamps(true), ElementsAre(next - 1, next));
  EXPECT_EQ(TakeRecord().new_sequences, 1);
  ASSERT_EQ(metadata_.size(), 1u);
  EXPECT_EQ(metadata_[0].Timestamp(), kaldren::Timestamp(next - 1));
}

// Ids 0, 0 and then none give one restart (from -1 to 0); id 1 gives one more, counted after the
// first take.
TEST_F(LandmarksCalculatorTest, SequenceIdsRestartTrackingOnlyWhenTheyChange) {
  ASSERT_OK(Start({"SEQUENCE_ID"}));
  ASSERT_OK(Send(0, true, absl::nullopt, 0));
  ASSERT_OK(Send(1, true, absl::nullopt, 0));
  ASSERT_OK(Send(2, true));  // no id: nothing changes
  ASSERT_OK(WaitUntilIdleWithin(*graph_));
  EXPECT_EQ(TakeRecord().new_sequences, 1);
  ASSERT_OK(Send(3, true, absl::nullopt, 1));
  ASSERT_OK(Finish());
  EXPECT_EQ(TakeRecord().new_sequences, 1);
}

// At 0 only the id arrives: it restarts tracking and carries the metadata, but FACES only moves
// its bound. Id 1 at timestamp 1 is the second restart.
TEST_F(LandmarksCalculatorTest, ATimestampWithoutAFrameOnlyMovesTheBound) {
  ASSERT_OK(Start({"SEQUENCE_ID", "METADATA"}));
  // Only a sequence id at 0: the id and the metadata are handled, no faces are emitted.
  ASSERT_OK(Send(0, true, absl::nullopt, 0, /*frame=*/false));
  ASSERT_OK(Send(1, true, absl::nullopt, 1));
  ASSERT_OK(Finish());
  EXPECT_THAT(Timestamps(false), ElementsAre(0));
  EXPECT_THAT(Timestamps(true), ElementsAre(1));
  EXPECT_EQ(TakeRecord().new_sequences, 2);
  ASSERT_EQ(metadata_.size(), 1u);
  EXPECT_EQ(metadata_[0].Timestamp(), kaldren::Timestamp(0));
}

// The detector factory depends on the refinement paths.
struct FactoryCase {
  std::string name;
  std::string refine;                   // refine_landmarks_model_path
  std::vector<std::string> refinement;  // refinement_model_path
  std::string factory;
  std::vector<std::string> models;
};
void PrintTo(const FactoryCase& c, std::ostream* os) { *os << c.name; }

class LandmarksCalculatorFactoryTest : public LandmarksCalculatorTest,
                                       public ::testing::WithParamInterface<FactoryCase> {};

// Each case sets the refinement paths and checks which fake factory ran and with which model
// bytes; no frame is needed, since the default mode builds without one.
TEST_P(LandmarksCalculatorFactoryTest, PicksTheFactoryByTheRefinementPaths) {
  const FactoryCase& c = GetParam();
  if (!c.refine.empty()) options_.set_refine_landmarks_model_path(Path(c.refine));
  for (const std::string& r : c.refinement) options_.add_refinement_model_path(Path(r));
  ASSERT_OK(Start({}));
  ASSERT_OK(Finish());
  FakeRecord seen = TakeRecord();
  EXPECT_EQ(seen.factory, c.factory);
  EXPECT_EQ(seen.models, c.models);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LandmarksCalculatorFactoryTest,
    ::testing::Values(
        FactoryCase{"NoRefinement", "", {}, "plain", {"landmarks", "detector"}},
        FactoryCase{"RefineDetector", "refine", {}, "refine", {"landmarks", "detector", "refine"}},
        FactoryCase{"RefinementListWins",
                    "refine",
                    {"lips", "eyes"},
                    "list:2",
                    {"landmarks", "detector", "lips", "eyes"}},
        FactoryCase{
            "OneRefinementModel", "", {"lips"}, "list:1", {"landmarks", "detector", "lips"}}),
    [](const ::testing::TestParamInfo<FactoryCase>& info) { return info.param.name; });

// Two runs with equal options build once, the second borrowing the detector the first put back;
// changing num_faces changes the key and builds again.
TEST_F(LandmarksCalculatorTest, EqualOptionsBorrowTheDetectorFromTheCache) {
  auto cache = std::make_shared<Cache>();
  for (int run = 0; run < 2; ++run) {
    ASSERT_OK(Start({}, cache));
    ASSERT_OK(Send(0, true));
    ASSERT_OK(Finish());
    graph_.reset();  // the node's holder puts the detector back
  }
  EXPECT_EQ(FakeModelLog::Get().builds(), 1);
  options_.set_num_faces(3);
  ASSERT_OK(Start({}, cache));
  ASSERT_OK(Finish());
  EXPECT_EQ(FakeModelLog::Get().builds(), 2);
}

// Each failure stops its run: option errors, a rotation that is not a multiple of 90, a falling
// sequence id, an empty GPU buffer and a failing Detect. The messages include the RET_CHECK
// condition text.
TEST_F(LandmarksCalculatorTest, ErrorsStopTheRun) {
  // Option errors come from Open; the face count is checked before the paths.
  options_.set_num_faces(0);
  options_.clear_face_detector_model_path();
  ASSERT_OK(Start({}));
  EXPECT_THAT(Finish().message(), HasSubstr("Number of faces to detect has to be greater than 0"));
  options_.set_num_faces(1);
  ASSERT_OK(Start({}));
  EXPECT_THAT(Finish().message(),
              HasSubstr("Face detector model path has to be specified in the options"));
  options_.set_face_detector_model_path(Path("detector"));

  ASSERT_OK(Start({"INPUT_ROTATION"}));
  (void)Send(0, true, 45);  // the run may already have failed at the rotation
  absl::Status status = Finish();
  EXPECT_THAT(status.message(), HasSubstr("input_rotation % 90 == 0"));
  EXPECT_THAT(status.message(), HasSubstr("Invalid input rotation: 45"));

  ASSERT_OK(Start({"SEQUENCE_ID"}));
  ASSERT_OK(Send(0, true, absl::nullopt, 5));
  ASSERT_OK(WaitUntilIdleWithin(*graph_));  // frame 0 is out before the run fails
  (void)Send(1, true, absl::nullopt, 4);
  status = Finish();
  EXPECT_THAT(status.message(), HasSubstr("*current_id >= previous_id_"));
  EXPECT_THAT(status.message(), HasSubstr("Sequence ids should be incremental"));
  // Only frame 0 got faces before id 4 failed the run.
  EXPECT_THAT(Timestamps(true), ElementsAre(0));

  // A host that sends an empty GPU buffer gets an error, not a crash.
  ASSERT_OK(Start({}));
  (void)Add("input_video", kaldren::MakePacket<GpuBuffer>().At(kaldren::Timestamp(0)));
  EXPECT_THAT(Finish().message(), HasSubstr("The INPUT packet holds no pixel buffer"));

  fail_detect = true;
  ASSERT_OK(Start({}));
  (void)Send(0, true);
  EXPECT_THAT(Finish().message(), HasSubstr("detector->Detect(frame, &detection_result)"));
}

// Without ASYNC the failure ends the run with no frames sent. In ASYNC mode frames are sent until
// a send or wait fails, up to 100000, and no frame ever gets faces.
TEST_F(LandmarksCalculatorTest, AFailedBuildShowsInOpenOrAtTheFirstFrameAfterLoading) {
  fail_build = true;
  ASSERT_OK(Start({}));
  absl::Status status = Finish();
  EXPECT_THAT(status.message(), HasSubstr("detector != nullptr"));
  EXPECT_THAT(status.message(), HasSubstr("Could not initialize landmarks detector"));

  options_.set_init_mode(ASYNC);
  ASSERT_OK(Start({}));
  status = absl::OkStatus();
  for (int64_t t = 0; status.ok() && t < 100000; ++t) {
    status = Send(t, true);
    if (status.ok()) status = WaitUntilIdleWithin(*graph_);
  }
  EXPECT_THAT(Finish().message(), HasSubstr("Could not initialize landmarks detector"));
  EXPECT_TRUE(Timestamps(true).empty());
}

// The front end's own line says only that a flat buffer did not parse: the node names each
// model file that is no model, and no other.
TEST_F(LandmarksCalculatorTest, AFailedBuildNamesTheModelFilesThatAreNoModels) {
  // Writes a real one-tensor flat buffer into the landmarks file, so only the detector file, still
  // holding its name, fails verification.
  tflite::testing::ModelBuilder builder;
  const int tensor = builder.AddTensor({1, 4, 4, 3});
  builder.SetInputs({tensor});
  builder.SetOutputs({tensor});
  const std::vector<uint8_t> model = builder.Finish();
  std::ofstream(dir_ / "landmarks", std::ios::binary)
      .write(reinterpret_cast<const char*>(model.data()),
             static_cast<std::streamsize>(model.size()));
  // "detector" holds its name, which is no model.
  fail_build = true;
  research::sorvanti::testing::LogCapture log;
  ASSERT_OK(Start({}));
  EXPECT_THAT(Finish().message(), HasSubstr("Could not initialize landmarks detector"));
  int damaged_lines = 0;
  for (const auto& line : log.lines()) {
    damaged_lines += line.text.starts_with("Failed to parse flatbuffer");
  }
  // Exactly one parse line, and it names the detector path as the options give it.
  EXPECT_EQ(damaged_lines, 1);
  EXPECT_EQ(log.Count(absl::LogSeverity::kError, "Failed to parse flatbuffer: " + Path("detector")),
            1);
}

}  // namespace
}  // namespace sorvanti
}  // namespace pellumo
