/*
 * Drives the face-transform node inside a one-node graph and records what it emits at each
 * timestamp. The fixture writes the canonical face model into a scratch folder and points the
 * options at it. Start copies those options into a node with the chosen inputs and outputs. Send
 * adds the frame, faces and parameters for one timestamp and then a tick that is always present.
 * The multi-stream callback therefore fires once per timestamp, and Outputs and At read the
 * records under a mutex. Each test calls Start before Send and reads results after Finish or an
 * idle wait; TearDown releases any pipe a background loader still reads.
 */
#include "face_geometry/face_transform_calculator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/status_macros.h"
#include "base/status_test_util.h"
#include "face_geometry/space_parameters.h"
#include "face_geometry/testing/projected_landmarks.h"
#include "gmock/gmock.h"
#include "gpu/gpu_buffer.h"
#include "gpu/image_frame.h"
#include "gpu/testing/file_log_sink.h"
#include "graph/calculator_graph.h"
#include "graph/tool/sink.h"
#include "gtest/gtest.h"
#include "platform/corevideo/pixel_buffer.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/foundation/wait_within.h"
#include "tools/canonical_face_model.h"

namespace pellumo {
namespace quorrel {
namespace {

using ::platform::foundation::WaitUntilDoneWithin;
using ::platform::foundation::WaitUntilIdleWithin;

namespace ft = ::quorrel::face_transform;
namespace fs = std::filesystem;
using sorvanti::Face;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Transforms = std::vector<absl::optional<ft::Transform>>;

// Makes a BGRA pixel buffer of the requested size with uninitialised contents, which is enough
// because the node reads only the frame's size.
GpuBuffer MakeFrame(int width, int height) {
  CVPixelBufferRef raw = nullptr;
  // A failed creation is recorded as a test failure but does not stop the test, so raw may stay
  // null and the returned frame then wraps nothing.
  EXPECT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, width, height, kCVPixelFormatType_32BGRA,
                                nullptr, &raw),
            kCVReturnSuccess);
  GpuBuffer frame(raw);
  // Drops the reference returned under the Core Foundation create rule, so the buffer stays alive
  // only through the reference that frame holds.
  CVPixelBufferRelease(raw);
  return frame;
}

// The camera of the default camera-frame space of a frame.
ft::CameraParameters DefaultCamera(int width, int height) {
  // Both value() calls assume the default camera-frame space and its camera can be made for this
  // size.
  return ft::CreateCameraParameters(ft::CreateCameraFrameSpaceParameters(width, height).value())
      .value();
}

// The canonical face seen from 55 cm, as a detected face: landmarks normalised to the frame.
Face ProjectedFace(const ft::FaceModelT& model, int width, int height) {
  Face face;
  for (const Eigen::Vector3f& p : ft::testing::ProjectedLandmarks(
           model, DefaultCamera(width, height), width, height,
           ft::testing::EulerRotation(-10, 25, 5), Eigen::Vector3f(4, -3, -55))) {
    // x and y are divided by their own axes, but z is divided by the width, because the 3D
    // extractor multiplies z by the width again. For example, (320, 240, 10) at 640x480 becomes
    // (0.5, 0.5, 0.015625) and is restored by the node to (320, 240, 10).
    face.landmarks.push_back({p.x() / width, p.y() / height, p.z() / width});
  }
  return face;
}

// Puts count points on one straight line; for example, count 3 gives (0, 0, 0), (0.1, 0.05, 0.01)
// and (0.2, 0.1, 0.02). Faces of 3 or 5 such points cannot be fitted, and 5 is too few keypoints
// for a detector face.
Face FaceWithLandmarks(int count) {
  Face face;
  for (int i = 0; i < count; ++i) face.landmarks.push_back({0.1f * i, 0.05f * i, 0.01f * i});
  return face;
}

// What the node emitted at one timestamp (empty packets where only the bound moved).
struct Output {
  // Taken from the tick packet, which every timestamp has.
  int64_t timestamp;
  // Holds either the FACE_TRANSFORM or the MULTIPLE_FACE_TRANSFORMS packet, depending on the face
  // tag; it stays empty when the node has no face input.
  kaldren::Packet transforms;
  kaldren::Packet space_transform;
};

class FaceTransformCalculatorTest : public ::testing::Test {
 protected:
  // Tests may change options_ after SetUp and before Start, because Start copies options_ into the
  // node.
  void SetUp() override {
    dir_ = folder_.path();
    model_ = tools::MakeCanonicalFaceModel();
    WriteModel(*model_, "canonical.bin");
    options_.set_face_model_path((dir_ / "canonical.bin").string());
  }
  void TearDown() override {
    // A loader still waiting on a pipe gets an empty file and lets the graph go.
    if (!fifo_.empty()) {
      // O_NONBLOCK makes the open fail at once when nobody reads the pipe. When a loader does read
      // it, the open and the immediate close give the loader end of file.
      const int fd = open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
    }
    // The graph is torn down only after the pipe is released, so its destruction does not meet a
    // loader still blocked on the pipe.
    graph_.reset();
  }

  void WriteModel(const ft::FaceModelT& model, const std::string& name) {
    const std::vector<uint8_t> bytes = tools::SerializeFaceModel(model);
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before any graph opens it.
    std::ofstream(dir_ / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }

  // A node with "FRAME", the face input `face_tag` (none when empty), and optionally space
  // parameters in and the space transform out.
  // With `image_frame` the frame arrives as a kaldren::ImageFrame on "IMAGE_FRAME".
  absl::Status Start(const std::string& face_tag, bool space_parameters, bool space_transform,
                     bool image_frame = false) {
    // Send reads this flag to choose between an ImageFrame packet and a GpuBuffer packet.
    image_frame_ = image_frame;
    pellumo::CalculatorGraphConfig config;
    config.add_input_stream("frame");
    // The tick stream gives every timestamp a packet, so the callback fires even where the node
    // only moves its bounds.
    config.add_input_stream("tick");
    auto* node = config.add_node();
    node->set_calculator("QuorrelFaceTransformCalculator");
    node->add_input_stream(image_frame ? "IMAGE_FRAME:frame" : "FRAME:frame");
    // tick comes first, so packets[0] always carries the timestamp and index i of packets matches
    // observed[i].
    std::vector<std::string> observed = {"tick"};
    if (!face_tag.empty()) {
      config.add_input_stream("faces");
      node->add_input_stream(face_tag + ":faces");
      // A LANDMARKS input pairs with the single FACE_TRANSFORM output; every other face tag pairs
      // with MULTIPLE_FACE_TRANSFORMS.
      node->add_output_stream(std::string(face_tag == "LANDMARKS" ? "FACE_TRANSFORM"
                                                                  : "MULTIPLE_FACE_TRANSFORMS") +
                              ":transforms");
      observed.push_back("transforms");
    }
    if (space_parameters) {
      config.add_input_stream("parameters");
      node->add_input_stream("FACE_SPACE_PARAMETERS:parameters");
    }
    if (space_transform) {
      node->add_output_stream("SPACE_TRANSFORM:space");
      observed.push_back("space");
    }
    *node->mutable_options()->MutableExtension(FaceTransformCalculatorOptions::ext) = options_;
    // AddMultiStreamCallback fills this name and packet pair, and the pair must be passed to
    // StartRun for the callback to be reached.
    std::pair<std::string, kaldren::Packet> callback;
    kaldren::tool::AddMultiStreamCallback(
        observed,
        [this, observed](const std::vector<kaldren::Packet>& packets) {
          Output output{packets[0].Timestamp().Value(), {}, {}};
          for (size_t i = 1; i < observed.size(); ++i) {
            (observed[i] == "space" ? output.space_transform : output.transforms) = packets[i];
          }
          // The callback runs on graph threads while the test body reads outputs_, hence the lock.
          std::lock_guard<std::mutex> lock(mutex_);
          outputs_.push_back(std::move(output));
        },
        &config, &callback);
    graph_ = std::make_unique<kaldren::CalculatorGraph>();
    RETURN_IF_ERROR(graph_->Initialize(config));
    return graph_->StartRun({callback});
  }

  // Sends whatever is given at `t`, and the tick.
  template <typename FacesPayload = std::vector<Face>>
  absl::Status Send(int64_t t, absl::optional<std::pair<int, int>> frame_size,
                    absl::optional<std::type_identity_t<FacesPayload>> faces = absl::nullopt,
                    absl::optional<ft::SpaceParameters> parameters = absl::nullopt) {
    const kaldren::Timestamp ts(t);
    if (frame_size && image_frame_) {
      RETURN_IF_ERROR(Add("frame", kaldren::MakePacket<kaldren::ImageFrame>(
                                       ImageFormat::RGBA8, frame_size->first, frame_size->second)
                                       .At(ts)));
    } else if (frame_size) {
      RETURN_IF_ERROR(Add("frame", kaldren::MakePacket<GpuBuffer>(
                                       MakeFrame(frame_size->first, frame_size->second))
                                       .At(ts)));
    }
    // Leaving faces out makes a timestamp that has a frame but no faces, so the node only moves
    // its bounds there.
    if (faces) {
      RETURN_IF_ERROR(Add("faces", kaldren::MakePacket<FacesPayload>(*faces).At(ts)));
    }
    if (parameters) {
      RETURN_IF_ERROR(Add("parameters", kaldren::MakePacket<ft::SpaceParameters>(*parameters).At(ts)));
    }
    // The tick is added last, after every packet the node reads at t.
    return Add("tick", kaldren::MakePacket<int>(0).At(ts));
  }
  absl::Status Add(const std::string& stream, kaldren::Packet packet) {
    return graph_->AddPacketToInputStream(stream, std::move(packet));
  }
  absl::Status Finish() {
    RETURN_IF_ERROR(graph_->CloseAllInputStreams());
    // Returns the run's final status, which is how the tests see errors raised in Open or Process.
    return WaitUntilDoneWithin(*graph_);
  }

  std::vector<Output> Outputs() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy so that callers can iterate after the lock is released.
    return outputs_;
  }
  // Returns the first record with timestamp t. The reference points into outputs_, whose later
  // push_back could move it, so tests call this only once the graph is done or idle.
  const Output& At(int64_t t) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Output& o : outputs_) {
      if (o.timestamp == t) return o;
    }
    ADD_FAILURE() << "no output at " << t;
    // A missing timestamp yields a default record with empty packets, letting the test carry on
    // after the recorded failure.
    static const Output none{};
    return none;
  }

  platform::foundation::ScopedTestFolder folder_;
  fs::path dir_;
  // Non-empty only while a background loader may still be blocked on this pipe.
  std::string fifo_;
  std::unique_ptr<ft::FaceModelT> model_;
  FaceTransformCalculatorOptions options_;
  std::unique_ptr<kaldren::CalculatorGraph> graph_;
  bool image_frame_ = false;
  std::mutex mutex_;
  std::vector<Output> outputs_;
};

// An image frame gives its size as a GPU buffer does: the same face fits the same way, and the
// space follows the frame's size.
TEST_F(FaceTransformCalculatorTest, ImageFrameInputGivesTheFrameSize) {
  const Face face = ProjectedFace(*model_, 640, 480);
  std::vector<Output> runs[2];
  for (bool image_frame : {false, true}) {
    // Cleared without the lock: the previous run has finished, so no callback is appending.
    outputs_.clear();
    ASSERT_OK(Start("MULTIPLE_3D_FACES", false, true, image_frame));
    ASSERT_OK(Send(1, std::make_pair(640, 480), std::vector<Face>{face}));
    // The second timestamp swaps the frame to 480x640 and sends an empty face list, so the space
    // transform has to follow the new size.
    ASSERT_OK(Send(2, std::make_pair(480, 640), std::vector<Face>{}));
    ASSERT_OK(Finish());
    // Indexing by the bool gives runs[0] for the GpuBuffer run and runs[1] for the ImageFrame run.
    runs[image_frame] = Outputs();
  }
  ASSERT_EQ(runs[1].size(), 2u);
  // outputs_ still holds the last run of the loop, which is the ImageFrame one.
  const auto& from_image = At(1).transforms.Get<Transforms>();
  ASSERT_EQ(from_image.size(), 1u);
  ASSERT_TRUE(from_image[0].has_value());
  const auto& from_buffer = runs[0][0].transforms.Get<Transforms>();
  ASSERT_TRUE(from_buffer[0].has_value());
  EXPECT_TRUE(from_image[0]->region_transforms.at(ft::FaceRegion(0))
                  .isApprox(from_buffer[0]->region_transforms.at(ft::FaceRegion(0))));
  for (int i : {0, 1}) {
    EXPECT_EQ(runs[1][i].space_transform.Get<ft::SpaceTransform>().camera_parameters.projection_matrix,
              runs[0][i].space_transform.Get<ft::SpaceTransform>().camera_parameters.projection_matrix)
        << "timestamp " << i + 1;
  }
  // Within one run the two frame sizes give different projections, which shows that the space
  // really follows the frame.
  EXPECT_NE(runs[1][0].space_transform.Get<ft::SpaceTransform>().camera_parameters.projection_matrix,
            runs[1][1].space_transform.Get<ft::SpaceTransform>().camera_parameters.projection_matrix);
}

// Only one frame input and the first face input are declared: a node with a second one is
// refused when the graph is set up.
TEST_F(FaceTransformCalculatorTest, TwoFrameInputsOrTwoFaceInputsAreRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> inputs;
    const char* output;
    bool valid;
  };
  const Case cases[] = {
      {"one of each", {"IMAGE_FRAME:image", "MULTIPLE_3D_FACES:b"}, "MULTIPLE_FACE_TRANSFORMS",
       true},
      {"two frames", {"FRAME:frame", "IMAGE_FRAME:image", "MULTIPLE_3D_FACES:b"},
       "MULTIPLE_FACE_TRANSFORMS", false},
      {"landmarks and faces", {"FRAME:frame", "LANDMARKS:a", "MULTIPLE_FACES:b"},
       "FACE_TRANSFORM", false},
      {"2D and 3D faces", {"FRAME:frame", "MULTIPLE_2D_FACES:a", "MULTIPLE_3D_FACES:b"},
       "MULTIPLE_FACE_TRANSFORMS", false},
  };
  // Each case builds a fresh graph; only Initialize is checked, since the node's declared inputs
  // refuse a second frame input or a second face input.
  for (const Case& c : cases) {
    pellumo::CalculatorGraphConfig config;
    auto* node = config.add_node();
    node->set_calculator("QuorrelFaceTransformCalculator");
    for (const std::string& input : c.inputs) {
      // Each stream name after the colon also becomes a graph input stream.
      config.add_input_stream(input.substr(input.find(':') + 1));
      node->add_input_stream(input);
    }
    node->add_output_stream(std::string(c.output) + ":transforms");
    kaldren::CalculatorGraph graph;
    const absl::Status status = graph.Initialize(config);
    EXPECT_EQ(status.ok(), c.valid) << c.name << ": " << status;
  }
}

TEST_F(FaceTransformCalculatorTest, OneFailedFaceLeavesAnEmptyEntryAndOneErrorLine) {
  ASSERT_OK(Start("MULTIPLE_3D_FACES", false, false));
  testing::FileLogSink log("face_transform_calculator.cc");
  const Face good = ProjectedFace(*model_, 640, 480);
  // Timestamps 1 and 2 send the same good face and an unfittable face in opposite orders.
  ASSERT_OK(Send(1, std::make_pair(640, 480), std::vector<Face>{good, FaceWithLandmarks(3)}));
  ASSERT_OK(Send(2, std::make_pair(640, 480), std::vector<Face>{FaceWithLandmarks(3), good}));
  // An empty face list still gives a packet, holding an empty vector, unlike the missing inputs at
  // timestamps 4 and 5.
  ASSERT_OK(Send(3, std::make_pair(640, 480), std::vector<Face>{}));
  // A frame without faces, and faces without a frame: nothing for these timestamps.
  ASSERT_OK(Send(4, std::make_pair(640, 480)));
  ASSERT_OK(Send(5, absl::nullopt, std::vector<Face>{good}));
  ASSERT_OK(Finish());

  const auto& first = At(1).transforms.Get<Transforms>();
  ASSERT_EQ(first.size(), 2u);
  ASSERT_TRUE(first[0].has_value());
  EXPECT_EQ(first[0]->mesh.vertices.size(), 468u);
  EXPECT_FALSE(first[1].has_value());
  const auto& second = At(2).transforms.Get<Transforms>();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_FALSE(second[0].has_value());
  ASSERT_TRUE(second[1].has_value());
  // The same face fits the same way wherever it stands in the list.
  EXPECT_TRUE(second[1]->region_transforms.at(ft::FaceRegion(0))
                  .isApprox(first[0]->region_transforms.at(ft::FaceRegion(0))));
  EXPECT_TRUE(At(3).transforms.Get<Transforms>().empty());
  EXPECT_TRUE(At(4).transforms.IsEmpty());
  EXPECT_TRUE(At(5).transforms.IsEmpty());

  const std::vector<std::string> lines = log.lines();
  // Two lines, one per failed face, at timestamps 1 and 2.
  ASSERT_EQ(lines.size(), 2u);  // one per failed face
  // "E " marks a line logged at ERROR severity.
  EXPECT_THAT(lines[0], ::testing::StartsWith("E "));
}

TEST_F(FaceTransformCalculatorTest, SingleFaceLandmarksAreScreenPixels) {
  ASSERT_OK(Start("LANDMARKS", false, false));
  testing::FileLogSink log("face_transform_calculator.cc");
  std::vector<sorvanti::Landmark> pixels;
  for (const sorvanti::Landmark& l : ProjectedFace(*model_, 640, 480).landmarks) {
    // Turns the normalised landmarks back into pixels, with z scaled by the width to match
    // ProjectedFace.
    pixels.push_back({l.x * 640, l.y * 480, l.z * 640});
  }
  using Landmarks = std::vector<sorvanti::Landmark>;
  ASSERT_OK(Send<Landmarks>(1, std::make_pair(640, 480), pixels));
  ASSERT_OK(Send<Landmarks>(2, std::make_pair(640, 480), Landmarks{}));
  ASSERT_OK(Finish());

  EXPECT_TRUE(At(1).transforms.Get<absl::optional<ft::Transform>>().has_value());
  // An empty list cannot be fitted: an empty optional, and no log line for one face.
  EXPECT_FALSE(At(2).transforms.Get<absl::optional<ft::Transform>>().has_value());
  // A single face that cannot be fitted gives an empty optional without any log line.
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(FaceTransformCalculatorTest, DetectorFacesGiveTwelvePointsFromTheirKeypoints) {
  Face face;
  // Keypoint k sits at (0.1(k+1), 0.2(k+1), 7). At 100x50 both pixel coordinates become 10(k+1),
  // because 0.2 times 50 equals 0.1 times 100.
  for (int k = 0; k < 6; ++k) face.landmarks.push_back({0.1f * (k + 1), 0.2f * (k + 1), 7.0f});
  const std::vector<Eigen::Vector3f> points =
      ExtractLandmarksFromZelkorFace(face, 100, 50).value();
  ASSERT_EQ(points.size(), 12u);
  const int keypoints[12] = {2, 2, 0, 3, 0, 4, 4, 1, 3, 1, 5, 5};
  for (int i = 0; i < 12; ++i) {
    // For example, point 0 takes keypoint 2, so k is 3 and the expected point is (30, 30, 0) with
    // z dropped.
    const int k = keypoints[i] + 1;
    EXPECT_TRUE(points[i].isApprox(Eigen::Vector3f(10.0f * k, 10.0f * k, 0), 1e-6f)) << i;
  }
  // Five keypoints are one short of the six the extractor needs.
  EXPECT_EQ(ExtractLandmarksFromZelkorFace(FaceWithLandmarks(5), 100, 50).status().code(),
            absl::StatusCode::kInvalidArgument);

  // 2D and 3D faces differ only in z.
  EXPECT_EQ(ExtractLandmarksFrom2dFaces(face, 100, 50)[3], Eigen::Vector3f(40, 40, 0));
  // Landmark 3 lies at (0.4, 0.8, 7). It maps to (40, 40) in both extractors, and its z of 7 is
  // dropped for 2D but becomes 7 * 100 = 700 for 3D.
  EXPECT_EQ(ExtractLandmarksFrom3dFaces(face, 100, 50)[3], Eigen::Vector3f(40, 40, 700));
}

TEST_F(FaceTransformCalculatorTest, DetectorFacesWithTooFewKeypointsFailAlone) {
  // A model that takes the 12 points of a detector face: every vertex is the affine
  // combination of points 2, 7 and 0 (keypoints 0, 1 and 2) that places it, in x and y, where it
  // lies relative to the canonical vertices 0, 1 and 2.
  auto model = tools::MakeCanonicalFaceModel();
  const auto xy = [&](int v) {
    return Eigen::Vector2f(model->vertex_positions[3 * v], model->vertex_positions[3 * v + 1]);
  };
  Eigen::Matrix2f basis;
  basis << xy(1) - xy(0), xy(2) - xy(0);
  // The inverse requires canonical vertices 0, 1 and 2 not to lie on one line in xy.
  const Eigen::Matrix2f inverse = basis.inverse();
  for (size_t i = 0; i < model->linear_direct_derived_vertices.size(); ++i) {
    // b gives the vertex's coordinates in the basis spanned from vertex 0, so the vertex equals
    // xy(0) + b.x() * (xy(1) - xy(0)) + b.y() * (xy(2) - xy(0)).
    const Eigen::Vector2f b = inverse * (xy(static_cast<int>(i)) - xy(0));
    auto& derived = *model->linear_direct_derived_vertices[i];
    // Point 11 with weight 0 only makes the deriver expect all 12.
    derived.input_vertex_basis = {2, 7, 0, 11};
    // The three weights sum to one, which makes the combination affine: keypoint 0 gets 1 - b.x()
    // - b.y(), keypoint 1 gets b.x() and keypoint 2 gets b.y().
    derived.input_vertex_weights = {1 - b.x() - b.y(), b.x(), b.y(), 0};
  }
  // The mouth trigger reads lip points that 12 points do not have.
  model->triggers.clear();
  WriteModel(*model, "twelve.bin");
  options_.set_face_model_path((dir_ / "twelve.bin").string());
  ASSERT_OK(Start("MULTIPLE_FACES", false, false));
  testing::FileLogSink log("face_transform_calculator.cc");
  Face keypoints;
  const Face projected = ProjectedFace(*model_, 640, 480);
  // Landmarks 0, 1 and 2 become keypoints 0, 1 and 2, the only ones with weight; the other three
  // only bring the count up to six.
  for (int i : {0, 1, 2, 40, 60, 100}) keypoints.landmarks.push_back(projected.landmarks[i]);
  // The second face carries five keypoints, so only it fails and the first is still fitted.
  ASSERT_OK(Send(1, std::make_pair(640, 480), std::vector<Face>{keypoints, FaceWithLandmarks(5)}));
  ASSERT_OK(Finish());

  const auto& transforms = At(1).transforms.Get<Transforms>();
  ASSERT_EQ(transforms.size(), 2u);
  EXPECT_TRUE(transforms[0].has_value());
  EXPECT_FALSE(transforms[1].has_value());
  EXPECT_THAT(log.lines(), ElementsAre(HasSubstr("needs 6 keypoints, this one has 5")));
}

TEST_F(FaceTransformCalculatorTest, AsyncLoadingOnlyMovesTheBoundsUntilTheModelIsThere) {
  // The loader reads the model from a pipe, so the test decides when it arrives.
  fifo_ = (dir_ / "pipe.bin").string();
  // A reader's open of a FIFO blocks until a writer opens it, so the loader waits here until the
  // test writes the model.
  ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
  options_.set_face_model_path(fifo_);
  // ASYNC lets Open return while the loader is blocked on the pipe.
  options_.set_init_mode(sorvanti::ASYNC);
  ASSERT_OK(Start("MULTIPLE_3D_FACES", false, true));
  const Face good = ProjectedFace(*model_, 640, 480);
  for (int64_t t = 0; t < 3; ++t) {
    ASSERT_OK(Send(t, std::make_pair(640, 480), std::vector<Face>{good}));
  }
  // Waits until the three timestamps have been handled, while the model still cannot have arrived.
  ASSERT_OK(WaitUntilIdleWithin(*graph_));
  ASSERT_EQ(Outputs().size(), 3u);
  for (const Output& o : Outputs()) {
    EXPECT_TRUE(o.transforms.IsEmpty()) << o.timestamp;
    EXPECT_TRUE(o.space_transform.IsEmpty()) << o.timestamp;
  }

  {
    const std::vector<uint8_t> bytes = tools::SerializeFaceModel(*model_);
    // The writer's open succeeds because the loader already holds the read end. Closing the stream
    // at the end of the block gives the loader end of file.
    std::ofstream(fifo_, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  // Cleared so that TearDown does not open a pipe that no one reads any longer.
  fifo_.clear();
  int64_t t = 3;
  // The background load finishes at an unknown time, so timestamps are sent one at a time until
  // one of them yields transforms.
  for (;; ++t) {
    ASSERT_OK(Send(t, std::make_pair(640, 480), std::vector<Face>{good}));
    ASSERT_OK(WaitUntilIdleWithin(*graph_));
    if (!Outputs().back().transforms.IsEmpty()) break;
  }
  ASSERT_OK(Finish());
  const Output& first = At(t);
  ASSERT_EQ(first.transforms.Get<Transforms>().size(), 1u);
  EXPECT_TRUE(first.transforms.Get<Transforms>()[0].has_value());
  EXPECT_FALSE(first.space_transform.IsEmpty());
}

TEST_F(FaceTransformCalculatorTest, ABadModelFailsOpenWhenLoadingSynchronously) {
  // Without init_mode the load is SYNC, so this file fails the run in Open.
  std::ofstream(dir_ / "bad.bin") << "not a face model";
  options_.set_face_model_path((dir_ / "bad.bin").string());
  ASSERT_OK(Start("MULTIPLE_3D_FACES", false, false));
  const absl::Status status = Finish();
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << status;
  EXPECT_THAT(std::string(status.message()), HasSubstr("not a valid face-model buffer")) << status;
}

// A model that fails to load in the background is named as it fails, and stops the graph at
// the next timestamp although no face arrives.
TEST_F(FaceTransformCalculatorTest, AnAsyncBadModelFailsTheNextTimestampWithoutWaitingForFaces) {
  const std::string path = (dir_ / "bad.bin").string();
  std::ofstream(path) << "not a face model";
  options_.set_face_model_path(path);
  options_.set_init_mode(sorvanti::ASYNC);
  testing::FileLogSink log("face_transform_calculator.cc");
  ASSERT_OK(Start("MULTIPLE_3D_FACES", false, false));
  // No face ever comes, as while the landmarks model loads: every timestamp is only a frame.
  ASSERT_OK(graph_->CloseInputStream("faces"));
  absl::Status status;
  // Sends until the graph reports the load error, with a cap of 1000 timestamps.
  for (int64_t t = 0; status.ok() && t < 1000; ++t) {
    status = Send(t, std::make_pair(640, 480));
    if (status.ok()) status = WaitUntilIdleWithin(*graph_);
  }
  EXPECT_FALSE(status.ok()) << "the graph never stopped";
  status = Finish();
  // 16 bytes is the length of the text written into the file.
  const std::string named =
      "Face-model file is not a valid face-model buffer (16 bytes)!; while loading the "
      "face-model file " +
      path;
  EXPECT_THAT(std::string(status.message()), HasSubstr(named)) << status;
  // The load failure is logged exactly once, at ERROR severity.
  EXPECT_THAT(log.lines(), ElementsAre("E " + named));
}

// The camera the node's handler was built with, from its space transform.
ft::CameraParameters CameraAt(const Output& output) {
  return output.space_transform.Get<ft::SpaceTransform>().camera_parameters;
}

TEST_F(FaceTransformCalculatorTest, SpaceParametersRebuildTheHandlerAndMustMatchTheFrame) {
  // There is no face input; parameters go in and the space transform comes out, so each timestamp
  // shows the handler's camera.
  ASSERT_OK(Start("", true, true));
  // The third argument is the vertical field of view, as the options cases show, so narrow and
  // wide differ only in focal distance.
  const auto narrow = ft::CreateCameraFrameSpaceParameters(640, 480, 40.0f).value();
  const auto wide = ft::CreateCameraFrameSpaceParameters(640, 480, 80.0f).value();
  ASSERT_OK(Send(1, std::make_pair(640, 480), absl::optional<std::vector<Face>>(),
                 ft::SpaceParameters(narrow)));
  // The same parameters again keep the handler; other ones after them replace it.
  for (int64_t t : {2, 3}) {
    ASSERT_OK(Send(t, std::make_pair(640, 480), absl::optional<std::vector<Face>>(),
                   ft::SpaceParameters(wide)));
  }
  ASSERT_OK(Send(4, std::make_pair(640, 480), absl::optional<std::vector<Face>>(),
                 ft::SpaceParameters(narrow)));
  // Without parameters the handler stays, until the frame size changes: then the options
  // (here all defaults) build it.
  ASSERT_OK(Send(5, std::make_pair(640, 480)));
  // A 480x640 frame without parameters rebuilds the handler from the options for the new size.
  ASSERT_OK(Send(6, std::make_pair(480, 640)));
  // Ensures timestamps 1 to 6 are recorded before timestamp 7 fails the run.
  ASSERT_OK(WaitUntilIdleWithin(*graph_));
  // Parameters of another size than the frame stop the run (the later adds of this send may
  // already find the graph failed).
  Send(7, std::make_pair(640, 480), absl::optional<std::vector<Face>>(),
       ft::SpaceParameters(ft::CreateCameraFrameSpaceParameters(480, 640).value()))
      .IgnoreError();
  const absl::Status status = Finish();
  EXPECT_THAT(std::string(status.message()),
              HasSubstr("The screen width face space parameter must match the current frame "
                        "width!"));

  auto camera = [](const ft::CameraFrameSpaceParameters& p) {
    return ft::CreateCameraParameters(p).value();
  };
  EXPECT_EQ(CameraAt(At(1)).focal_distance, camera(narrow).focal_distance);
  EXPECT_EQ(CameraAt(At(2)).focal_distance, camera(wide).focal_distance);
  EXPECT_EQ(CameraAt(At(3)).focal_distance, camera(wide).focal_distance);
  EXPECT_EQ(CameraAt(At(4)).focal_distance, camera(narrow).focal_distance);
  EXPECT_EQ(CameraAt(At(5)).focal_distance, camera(narrow).focal_distance);
  // After the size change, the all-default options give the same camera as the default
  // camera-frame space of 480x640.
  EXPECT_EQ(CameraAt(At(6)).focal_distance, DefaultCamera(480, 640).focal_distance);
}

// Options and the space they give, checked against the space parameters made directly.
struct OptionsCase {
  std::string name;
  std::function<void(FaceTransformCalculatorOptions*)> set;
  ft::SpaceParameters expected;
};
// Lets gtest print a case by its name rather than by its raw bytes.
void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

class FaceTransformOptionsSpaceTest : public FaceTransformCalculatorTest,
                                      public ::testing::WithParamInterface<OptionsCase> {};

TEST_P(FaceTransformOptionsSpaceTest, OptionsGiveTheSpace) {
  // Runs before Start, because Start copies options_ into the node.
  GetParam().set(&options_);
  ASSERT_OK(Start("", false, true));
  // A frame alone suffices, because the node has no face input to wait for.
  ASSERT_OK(Send(1, std::make_pair(640, 480)));
  ASSERT_OK(Finish());
  const ft::CameraParameters expected = ft::CreateCameraParameters(GetParam().expected).value();
  const ft::CameraParameters actual = CameraAt(At(1));
  // The projection is compared approximately, while near and far must match exactly.
  EXPECT_TRUE(actual.projection_matrix.isApprox(expected.projection_matrix))
      << actual.projection_matrix << "\n--\n" << expected.projection_matrix;
  EXPECT_EQ(actual.near, expected.near);
  EXPECT_EQ(actual.far, expected.far);
}

using Options = FaceTransformCalculatorOptions;
// The CameraFrame case sets near_z 9 but expects only the 0.5 near factor. The Metric case sets
// far_z_factor 9 but expects only the absolute far_z of 300. In each space only one kind of clip
// plane is read from the options.
INSTANTIATE_TEST_SUITE_P(
    Spaces, FaceTransformOptionsSpaceTest,
    ::testing::Values(
        OptionsCase{"PathOnly", [](Options*) {},
                    ft::CreateCameraFrameSpaceParameters(640, 480).value()},
        OptionsCase{"DefaultOriginIsBottomLeft",
                    [](Options* o) {
                      o->set_screen_origin_location(Options::DEFAULT_SCREEN_ORIGIN_LOCATION);
                    },
                    ft::CreateCameraFrameSpaceParameters(640, 480).value()},
        OptionsCase{"TopLeft",
                    [](Options* o) { o->set_screen_origin_location(Options::TOP_LEFT_CORNER); },
                    ft::CreateCameraFrameSpaceParameters(640, 480, {}, {}, {}, {},
                                                         ft::kTopLeftCorner)
                        .value()},
        OptionsCase{"CameraFrameIgnoresMetricPlanes",
                    [](Options* o) {
                      o->set_space_type(Options::CAMERA_FRAME_SPACE);
                      o->set_vertical_fov_degrees(50);
                      o->set_near_z_factor(0.5f);
                      o->set_near_z(9);
                      o->set_principal_point_x(3);
                    },
                    ft::CreateCameraFrameSpaceParameters(640, 480, 50.0f, {}, 0.5f, {}, {}, 3.0f)
                        .value()},
        OptionsCase{"MetricIgnoresFactors",
                    [](Options* o) {
                      o->set_space_type(Options::METRIC_SPACE);
                      o->set_horizontal_fov_degrees(70);
                      o->set_far_z(300);
                      o->set_far_z_factor(9);
                      o->set_principal_point_y(-2);
                    },
                    ft::CreateMetricSpaceParameters(640, 480, {}, 70.0f, {}, 300.0f, {}, {}, -2.0f)
                        .value()}),
    [](const ::testing::TestParamInfo<OptionsCase>& info) { return info.param.name; });

TEST_F(FaceTransformCalculatorTest, InvalidOptionsFailWithTheSpaceNamed) {
  options_.set_space_type(Options::METRIC_SPACE);
  // Setting both fields of view for a metric space makes creating its parameters fail.
  options_.set_vertical_fov_degrees(50);
  options_.set_horizontal_fov_degrees(70);
  ASSERT_OK(Start("", false, true));
  // The frame alone fails the run: the tick may already be refused.
  Send(1, std::make_pair(640, 480)).IgnoreError();
  EXPECT_THAT(std::string(Finish().message()),
              HasSubstr("while creating metric space parameters!"));
}

}  // namespace
}  // namespace quorrel
}  // namespace pellumo
