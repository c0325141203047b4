// The face SDK's calls given a null pointer: each refuses it at the call, naming the call and
// the parameter, or takes it with the meaning its header gives; and the object goes on working
// where the null would have been used (a frame sent, a face reported, a usage event logged).
#include <cctype>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/null_argument_table.h"
#include "face_geometry/face_transform_records.h"
#include "face_sdk/augmented_face.h"
#include "face_sdk/augmented_face_frame.h"
#include "face_sdk/augmented_face_session.h"
#include "face_sdk/face_mesh_graph.h"
#include "face_sdk/logger.h"
#include "face_sdk/ostrell_log_events.h"
#include "face_sdk/pseudonymous_id.h"
#include "face_sdk/transformation_utils.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/corevideo/pixel_buffer.h"
#include "platform/foundation/ns_date.h"
#include "platform/foundation/sandbox.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/foundation/system_log.h"
#include "usage_log/trassen_logger.h"

namespace {

using ::base::testing::Refusal;
using ::base::testing::RefusalOf;

using ::testing::Contains;
using ::testing::HasSubstr;

// A 64 x 48 32BGRA frame, released when the holder goes.
struct Frame {
  // Creates a buffer with no attributes (the null options argument); a failed create is only
  // recorded as a test failure and leaves `buffer` null.
  Frame() {
    EXPECT_EQ(CVPixelBufferCreate(kCFAllocatorDefault, 64, 48, kCVPixelFormatType_32BGRA, nullptr,
                                  &buffer),
              kCVReturnSuccess);
  }
  // Copying is deleted below so that exactly one holder releases the buffer.
  ~Frame() { CVPixelBufferRelease(buffer); }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  CVPixelBufferRef buffer = nullptr;
};

// Lets a row report a frame that holds a face to didOutputFace, in contrast to the null that
// reports the face gone.
std::shared_ptr<QVXAugmentedFaceFrame> FrameWithFace() {
  return QVXAugmentedFaceFrame::initWithFace(std::make_shared<QVXAugmentedFace>(), nullptr, 0, 60);
}

// A transform with a two-vertex, one-triangle mesh and no region poses.
quorrel::face_transform::Transform SmallTransform() {
  quorrel::face_transform::Transform transform;
  // Three vertices with indices 0, 1 and 2 make one triangle, which is why a row below expects
  // vertexCount() to be 3.
  transform.mesh.vertices.resize(3);
  transform.mesh.triangle_indices = {0, 1, 2};
  return transform;
}

// Compares all sixteen floats exactly, with no tolerance, because the rows check for a matrix left
// untouched or an exact identity.
bool SameMatrix(const simd_float4x4& a, const simd_float4x4& b) {
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      if (a.columns[c][r] != b.columns[c][r]) return false;
    }
  }
  return true;
}

// Usage events the session's fake library logger received.
size_t LoggedEvents(const QVXAugmentedFaceSession& session) {
  // The cast gives null when the session's library logger is not the fake; the row then records a
  // failure and counts 0 instead of dereferencing null.
  auto library = std::dynamic_pointer_cast<JQXFakeTrassenLogger>(session.logger()->logger());
  EXPECT_NE(library, nullptr);
  return library == nullptr ? 0 : library->logEvents().size();
}

// Each parameter is one row: a title, the expected refusal text (empty when the null is allowed)
// and a run function.
class FaceSdkNullArgumentTest : public ::testing::TestWithParam<::base::testing::NullArgumentRow> {
 protected:
  // The fake logger keeps its pseudonymous identifier in the sandbox.
  void SetUp() override { platform::foundation::SetSandboxRoot(folder_.Path("sandbox")); }
  // TearDown runs before folder_ is destroyed, so the sandbox root is reset while its folder still
  // exists.
  void TearDown() override { platform::foundation::SetSandboxRoot(""); }

  platform::foundation::ScopedTestFolder folder_;
};

// run() returns the refusal text it caught, or an empty string once an allowed null has been
// exercised; either way it must equal the row's expected text.
TEST_P(FaceSdkNullArgumentTest, RefusedAtTheCallOrAllowedAndTheObjectGoesOnWorking) {
  EXPECT_EQ(GetParam().run(), GetParam().refusal);
}

const std::vector<::base::testing::NullArgumentRow>& Rows() {
  // The vector is allocated once and never freed, so the reference Rows() returns stays valid for
  // the whole test run.
  static const auto* rows = new std::vector<::base::testing::NullArgumentRow>{
      {"session constructor without driver or logger (allowed)", "",
       [] {
         QVXAugmentedFaceSession session(nullptr, nullptr);
         Frame frame;
         // Even a real frame is not taken by a session built with both pointers null.
         EXPECT_FALSE(session.updateWithPixelBuffer(frame.buffer, 0.1, 0));
         session.didOutputFace(FrameWithFace());  // a face appears: a usage event, unlogged
         session.didOutputFace(nullptr);          // and goes
         // The null face report above leaves no current frame.
         EXPECT_EQ(session.currentFrame(), nullptr);
         return std::string();
       }},
      {"session factory without logger (allowed)", "",
       [] {
         // A face mesh graph is given but no logger, unlike the row above.
         auto session = QVXAugmentedFaceSession::initWithFaceMeshGraph(
             QVXFaceMeshGraph::initWithFieldOfView(60, nullptr), nullptr);
         Frame frame;
         // The first frame starts the session, the usage event of which goes nowhere.
         EXPECT_TRUE(session->updateWithPixelBuffer(frame.buffer, 0.1, 0));
         session->didOutputFace(FrameWithFace());
         // The frame with a face reported just before becomes the current frame.
         EXPECT_NE(session->currentFrame(), nullptr);
         return std::string();
       }},
      {"session updateWithPixelBuffer with a null buffer (allowed: refused frame)", "",
       [] {
         // The fake logger lets LoggedEvents count the events this session sends.
         auto session = QVXAugmentedFaceSession::initWithFaceMeshGraph(
             QVXFaceMeshGraph::initWithFieldOfView(60, nullptr),
             QVXLogger::fakeThirdPartyLoggerWithPseudonymousID());
         {
           // The capture is scoped to the null call, so only that call's system log lines are
           // checked.
           platform::foundation::SystemLogCapture capture;
           EXPECT_FALSE(session->updateWithPixelBuffer(nullptr, 0.1, 0));
           EXPECT_THAT(capture.messages(),
                       Contains(HasSubstr("QVXFaceMeshGraph: refused a null pixel buffer")));
         }
         // Nothing of the refused frame is held; the next frame goes on as the first would.
         EXPECT_EQ(session->faceMeshGraph()->heldFrameCount(), 0u);
         Frame frame;
         // A real buffer afterwards is accepted as a first frame would be.
         EXPECT_TRUE(session->updateWithPixelBuffer(frame.buffer, 0.2, 0));
         EXPECT_EQ(LoggedEvents(*session), 1u);  // the session's start, once
         return std::string();
       }},
      {"QVXAugmentedFace::initWithFaceTransform",
       "QVXAugmentedFace::initWithFaceTransform: transform must not be null",
       [] {
         // RefusalOf runs the call and returns the refusal it caught; the rest of the row shows
         // that a non-null transform still builds a face.
         std::string refusal =
             RefusalOf([] { QVXAugmentedFace::initWithFaceTransform(nullptr, 0); });
         const quorrel::face_transform::Transform transform = SmallTransform();
         auto face = QVXAugmentedFace::initWithFaceTransform(&transform, 90);
         EXPECT_EQ(face->mesh()->vertexCount(), 3u);
         return refusal;
       }},
      {"QVXAugmentedFaceMesh::initWithFaceTransform",
       "QVXAugmentedFaceMesh::initWithFaceTransform: transform must not be null",
       [] {
         // Only the refusal is checked here, because this row has nothing to build afterwards.
         return RefusalOf([] {
           QVXAugmentedFaceMesh::initWithFaceTransform(nullptr, matrix_identity_float4x4);
         });
       }},
      {"QVXAugmentedFace::updateRegionTransforms",
       "QVXAugmentedFace::updateRegionTransforms: transform must not be null",
       [] {
         const quorrel::face_transform::Transform transform = SmallTransform();
         auto face = QVXAugmentedFace::initWithFaceTransform(&transform, 0);
         // Region 0's transform is read before the refused call so it can be compared afterwards.
         const simd_float4x4 nose = face->transformForRegion(0);
         std::string refusal = RefusalOf(
             [&] { face->updateRegionTransforms(nullptr, Eigen::Matrix4f::Identity() * 2); });
         EXPECT_TRUE(SameMatrix(face->transformForRegion(0), nose));
         return refusal;
       }},
      {"default-constructed face and mesh (allowed: empty)", "",
       [] {
         // Each buffer accessor of an empty mesh returns null, not a pointer to zero elements.
         QVXAugmentedFaceMesh mesh;
         EXPECT_EQ(mesh.vertexCount(), 0u);
         EXPECT_EQ(mesh.vertices(), nullptr);
         EXPECT_EQ(mesh.normals(), nullptr);
         EXPECT_EQ(mesh.textureCoordinates(), nullptr);
         EXPECT_EQ(mesh.triangleIndices(), nullptr);
         QVXAugmentedFace face;
         EXPECT_EQ(face.mesh(), nullptr);
         // An empty face still has a center transform, and it is exactly the identity.
         EXPECT_TRUE(SameMatrix(face.centerTransform(), matrix_identity_float4x4));
         return std::string();
       }},
      {"QVXTransformationUtils::pelvanePoseFromARKitPose",
       "QVXTransformationUtils::pelvanePoseFromARKitPose: pose must not be null",
       [] {
         using U = QVXTransformationUtils;
         // Every other utility's refusal is compared inline here; only the last call's text goes
         // back to be compared with the row's expected refusal.
         EXPECT_EQ(RefusalOf([] { U::transformationFromDoubleMatrix(nullptr); }),
                   "QVXTransformationUtils::transformationFromDoubleMatrix: m must not be null");
         EXPECT_EQ(RefusalOf([] { U::transformationFromFloatMatrix(nullptr); }),
                   "QVXTransformationUtils::transformationFromFloatMatrix: m must not be null");
         EXPECT_EQ(RefusalOf([] { U::transformationToDoubleMatrix(nullptr); }),
                   "QVXTransformationUtils::transformationToDoubleMatrix: t must not be null");
         EXPECT_EQ(RefusalOf([] { U::transformationToFloatMatrix(nullptr); }),
                   "QVXTransformationUtils::transformationToFloatMatrix: t must not be null");
         EXPECT_EQ(RefusalOf([] { U::eigenMatrix4fToFloatMatrix(nullptr); }),
                   "QVXTransformationUtils::eigenMatrix4fToFloatMatrix: m must not be null");
         EXPECT_EQ(RefusalOf([] { U::ARKitPoseFromPelvanePose(nullptr); }),
                   "QVXTransformationUtils::ARKitPoseFromPelvanePose: pose must not be null");
         return RefusalOf([] { U::pelvanePoseFromARKitPose(nullptr); });
       }},
      {"QVXPseudonymousID::initWithCoder",
       "QVXPseudonymousID::initWithCoder: coder must not be null",
       [] {
         // An identifier from init() is enough to reach the null check of encodeWithCoder.
         EXPECT_EQ(RefusalOf([] { QVXPseudonymousID::init()->encodeWithCoder(nullptr); }),
                   "QVXPseudonymousID::encodeWithCoder: coder must not be null");
         return RefusalOf([] { QVXPseudonymousID::initWithCoder(nullptr); });
       }},
      {"QVXLOGOstrellLog_ClearOstrellEventOneOfCase",
       "QVXLOGOstrellLog_ClearOstrellEventOneOfCase: message must not be null",
       [] {
         // The value 1 is never written, because the refusal comes before the message is used.
         EXPECT_EQ(
             RefusalOf(
                 [] { SetQVXLOGOstrellLog_FaceMeshInitialized_InitialModel_RawValue(nullptr, 1); }),
             "SetQVXLOGOstrellLog_FaceMeshInitialized_InitialModel_RawValue: message must not be "
             "null");
         EXPECT_EQ(
             RefusalOf([] {
               QVXLOGOstrellLog_HostAnchorEvent_ClearLightingConditionStatsOneOfCase(nullptr);
             }),
             "QVXLOGOstrellLog_HostAnchorEvent_ClearLightingConditionStatsOneOfCase: message must "
             "not be null");
         // The oneof clearer's refusal is the one returned for this row's expected text.
         return RefusalOf([] { QVXLOGOstrellLog_ClearOstrellEventOneOfCase(nullptr); });
       }},
  };
  return *rows;
}

// NullArgumentRowName names each test instance after its row, so a failure reports which call it
// was.
INSTANTIATE_TEST_SUITE_P(Calls, FaceSdkNullArgumentTest, ::testing::ValuesIn(Rows()),
                         ::base::testing::NullArgumentRowName);

}  // namespace
