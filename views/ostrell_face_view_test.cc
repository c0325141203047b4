/*
 * Tests OstrellFaceView against the simulated camera, motion, device and logging, without face
 * resources, so the face session's own graph never starts. A FakeFaceMeshGraph takes its place
 * through UseFakeSession and records the timestamp and rotation of each camera frame the session
 * passes on. Other tests build face frames by hand and push them through didUpdateFrame and
 * platform::scenekit::RenderFrame, playing the main queue and the render thread in turn. The
 * fixture points the sandbox and the code bundle into a scoped folder. TearDown resets each
 * simulated global a test may change, so no setting carries into the next test.
 */
#include "views/ostrell_face_view.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "face_geometry/face_transform_records.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/foundation/device.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/sandbox.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/foundation/system_log.h"
#include "platform/foundation/wait_within.h"
#include "platform/objc/null_argument_testing.h"
#include "platform/objc/shared_self_testing.h"

namespace {

using platform::foundation::ScopedTestFolder;
using platform::foundation::SystemLogCapture;
using ::platform::foundation::WaitWithin;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Set-up lines the view logs. SetUpLines compares these whole against each message, so any change
// of wording fails the set-up and failure tests.
constexpr char kNoCamera[] = "Failed to create capture device from front camera.";
// The session the view makes without a camera, whose field of view is then 0.
constexpr char kNoFieldOfView[] =
    "Failed to initialize Face Session with error: Error Domain=QVXAugmentedFaceSession Code=-2 "
    "\"Refused a field of view of 0 degrees: the face graph takes more than 0 and less than 180 "
    "degrees\" UserInfo={NSLocalizedDescription}";
constexpr char kNoMotion[] = "Device does not have motion sensors.";

// A face-mesh driver without a graph: it records the frames the session hands it.
class FakeFaceMeshGraph : public QVXFaceMeshGraph {
 public:
  FakeFaceMeshGraph() : QVXFaceMeshGraph(60, nullptr) {}
  // Accepts every frame and records it under the lock, because the capture queue calls this while
  // the test thread reads frames().
  bool updateWithPixelBuffer(CVPixelBufferRef, double timestamp, unsigned long rotation,
                             bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back({timestamp, rotation});
    return true;
  }
  // Returns a copy, so callers compare sizes and entries without holding the lock while deliveries
  // go on.
  std::vector<std::pair<double, unsigned long>> frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<double, unsigned long>> frames_;
};

// Region r stands at (r, 2r, -40 - r) cm; 0 is the face centre.
std::shared_ptr<QVXAugmentedFace> FaceWithDistinctPoses() {
  quorrel::face_transform::Transform transform;
  // Only translations differ: region 2, for example, stands at (2, 4, -42). Each node the view
  // moves therefore gets a pose that no other region shares, and a swapped region fails
  // ExpectNear.
  for (int region = 0; region < 4; ++region) {
    Eigen::Matrix4f pose = Eigen::Matrix4f::Identity();
    pose.block<3, 1>(0, 3) = Eigen::Vector3f(region, 2.0f * region, -40.0f - region);
    transform.region_transforms[quorrel::face_transform::FaceRegion(region)] = pose;
  }
  return QVXAugmentedFace::initWithFaceTransform(&transform, 0);
}

// Node transforms go through the node's position, orientation and scale: equal up to rounding.
void ExpectNear(const simd_float4x4& actual, const simd_float4x4& expected) {
  for (int c = 0; c < 4; ++c) {
    for (int r = 0; r < 4; ++r) {
      EXPECT_NEAR(actual.columns[c][r], expected.columns[c][r], 1e-4) << c << "," << r;
    }
  }
}

// A small BGRA buffer that the caller owns and must release, as FramesAreShownFromTheRenderThread
// does at its end. EXPECT rather than ASSERT is used because the function returns a value; on
// failure the result is null.
CVPixelBufferRef Image() {
  CVPixelBufferRef buffer = nullptr;
  EXPECT_EQ(CVPixelBufferCreate(nullptr, 64, 48, kCVPixelFormatType_32BGRA, nullptr, &buffer),
            kCVReturnSuccess);
  return buffer;
}

class OstrellFaceViewTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::foundation::SetSandboxRoot(folder_.Path("sandbox"));
    // No face resources: the session's graph cannot start, which it only logs.
    platform::foundation::SetCodeBundlePath(folder_.Path(""));
  }
  // Undoes every global the tests change (camera, motion availability, device, bundle path,
  // sandbox), in case a test ends early through a failed ASSERT.
  void TearDown() override {
    platform::avfoundation::SetCamera({});
    platform::coremotion::SetMotionAvailability({});
    platform::foundation::ResetDevice();
    platform::foundation::SetCodeBundlePath("");
    platform::foundation::SetSandboxRoot("");
  }

  // The set-up lines of the view itself (the face session logs its own).
  static std::vector<std::string> SetUpLines(const SystemLogCapture& log) {
    // Keeps only the view's own set-up lines. The two fixed messages must match exactly; the
    // face-session line is matched as a prefix (rfind at 0), because its error text differs from
    // case to case.
    std::vector<std::string> lines;
    for (const std::string& message : log.messages()) {
      if (message == kNoCamera || message == kNoMotion ||
          message.rfind("Failed to initialize Face Session", 0) == 0) {
        lines.push_back(message);
      }
    }
    return lines;
  }

  // Replaces the view's session by one over a fake driver, with the view as its delegate.
  std::shared_ptr<FakeFaceMeshGraph> UseFakeSession(OstrellFaceView& view,
                                                    const std::shared_ptr<OstrellFaceView>& self) {
    // The delegate is set to the view's shared_ptr before the session replaces the one the view
    // made, so faces from this session reach didUpdateFrame just as in set-up.
    auto driver = std::make_shared<FakeFaceMeshGraph>();
    auto session = QVXAugmentedFaceSession::initWithFaceMeshGraph(
        driver, QVXLogger::fakeThirdPartyLoggerWithPseudonymousID());
    session->setDelegate(self);
    view.setFaceSession(session);
    return driver;
  }

  ScopedTestFolder folder_;
};

// Worked cases of (2π − atan2(x, y) + π/2) in degrees: for (0, -1), atan2 is π, giving 270. For
// (1, 0) it gives 360, which wraps to 0. For (0, 0), atan2 is 0, giving 450 and so 90. For (0.5,
// -0.5), atan2 is 3π/4, giving 315.
TEST(OstrellFaceViewRotation, GravityGivesTheRecognitionRotation) {
  struct Case {
    double x, y;
    unsigned long rotation;
  };
  for (const Case& c : {Case{0, -1, 270}, Case{1, 0, 0}, Case{0, 1, 90}, Case{-1, 0, 180},
                        Case{0, 0, 90}, Case{0.5, -0.5, 315}}) {
    EXPECT_EQ(OstrellFaceView::recognitionRotation(c.x, c.y), c.rotation) << c.x << ", " << c.y;
  }
}

TEST_F(OstrellFaceViewTest, SetUpBuildsSceneCaptureMotionAndSession) {
  SystemLogCapture log;
  auto view = OstrellFaceView::initWithFrame(CGRectMake(0, 0, 390, 844), {});
  // With the default simulated camera and motion, no set-up step fails, so no line is expected.
  EXPECT_THAT(SetUpLines(log), IsEmpty());

  std::shared_ptr<SCNView> scene_view = view->sceneView();
  EXPECT_THAT(view->subviews(), ElementsAre(scene_view));  // no screenshot button
  EXPECT_EQ(scene_view->frame(), CGRectMake(0, 0, 390, 844));
  EXPECT_EQ(scene_view->delegate(), view);
  EXPECT_TRUE(scene_view->rendersContinuously());
  EXPECT_EQ(scene_view->autoresizingMask(),
            UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
  EXPECT_TRUE(scene_view->backgroundColor()->isEqual(*UIColor::clearColor()));
  const auto root_children = scene_view->scene()->rootNode()->childNodes();
  ASSERT_EQ(root_children.size(), 1u);
  EXPECT_EQ(root_children[0]->camera(), view->sceneCamera());
  // The only root child is the camera node, at the origin with no rotation, so the projection from
  // each face frame alone decides what the scene shows.
  EXPECT_EQ(root_children[0]->simdTransform(), matrix_identity_float4x4);

  std::shared_ptr<AVCaptureSession> capture = view->captureSession();
  ASSERT_NE(capture, nullptr);
  EXPECT_TRUE(capture->isRunning());
  EXPECT_EQ(capture->sessionPreset(), AVCaptureSessionPresetHigh);
  ASSERT_EQ(capture->inputs().size(), 1u);
  ASSERT_EQ(capture->outputs().size(), 1u);
  auto output = std::dynamic_pointer_cast<AVCaptureVideoDataOutput>(capture->outputs()[0]);
  EXPECT_EQ(output->videoSettings(),
            (AVCaptureVideoDataOutput::VideoSettings{
                {kCVPixelBufferPixelFormatTypeKey, kCVPixelFormatType_32BGRA}}));
  EXPECT_EQ(output->sampleBufferDelegate(), view);
  // A serial queue, so frames reach the session one at a time and in order.
  EXPECT_STREQ(dispatch_queue_get_label(output->sampleBufferCallbackQueue()), "OstrellCapture");
  ASSERT_NE(view->captureDevice(), nullptr);

  std::shared_ptr<CALayer> image_layer = view->cameraImageLayer();
  EXPECT_EQ(image_layer->contentsGravity(), kCAGravityCenter);
  EXPECT_EQ(image_layer->frame(), scene_view->bounds());
  // The camera image sits below the scene view's layer, so the transparent 3D scene is drawn over
  // the captured picture.
  EXPECT_EQ(view->layer()->sublayers()[0], image_layer);
  EXPECT_EQ(view->layer()->sublayers()[1], scene_view->layer());

  EXPECT_TRUE(view->motionManager()->isDeviceMotionActive());
  EXPECT_EQ(view->motionManager()->deviceMotionUpdateInterval(), 0.1);

  std::shared_ptr<QVXAugmentedFaceSession> session = view->faceSession();
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->delegate(), view);
  EXPECT_EQ(session->delegateQueue(), nullptr);
  // The session's graph gets the simulated camera's field of view. Without a camera this would be
  // 0, which the failure test shows is refused.
  EXPECT_EQ(session->faceMeshGraph()->fieldOfView(),
            platform::avfoundation::GetCamera().field_of_view);
}

// Each block sets up one failure, makes a view and checks that only that part is missing while the
// others still run.
TEST_F(OstrellFaceViewTest, SetUpFailuresAreLoggedAndTheRestGoesOn) {
  {
    SCOPED_TRACE("no front camera");
    platform::avfoundation::Camera camera;
    camera.has_front_camera = false;
    platform::avfoundation::SetCamera(camera);
    SystemLogCapture log;
    auto view = OstrellFaceView::init();
    // Without a camera the field of view is 0, which the face graph cannot work with.
    EXPECT_THAT(SetUpLines(log), ElementsAre(kNoCamera, kNoFieldOfView));
    EXPECT_EQ(view->captureSession(), nullptr);
    EXPECT_EQ(view->captureDevice(), nullptr);
    // Without a capture session, the camera-image layer is still made on first use but never
    // inserted into the view's layers.
    EXPECT_THAT(view->layer()->sublayers(), Not(Contains(view->cameraImageLayer())));
    EXPECT_EQ(view->faceSession(), nullptr);
  }
  {
    SCOPED_TRACE("input refused");
    platform::avfoundation::Camera camera;
    camera.input_fails = true;
    platform::avfoundation::SetCamera(camera);
    SystemLogCapture log;
    auto view = OstrellFaceView::init();
    EXPECT_THAT(SetUpLines(log), ElementsAre(kNoCamera, kNoFieldOfView));
    EXPECT_EQ(view->captureSession(), nullptr);
    EXPECT_EQ(view->faceSession(), nullptr);
    // Restored here and not only in TearDown, so the following blocks start with a working camera.
    platform::avfoundation::SetCamera({});
  }
  {
    SCOPED_TRACE("no motion");
    platform::coremotion::SetMotionAvailability({.deviceMotion = false});
    SystemLogCapture log;
    auto view = OstrellFaceView::init();
    EXPECT_THAT(SetUpLines(log), ElementsAre(kNoMotion));
    EXPECT_FALSE(view->motionManager()->isDeviceMotionActive());
    EXPECT_TRUE(view->captureSession()->isRunning());
    platform::coremotion::SetMotionAvailability({});
  }
  {
    SCOPED_TRACE("no face session");
    platform::foundation::DeviceSettings device = platform::foundation::CurrentDevice();
    // Under this system version the session refuses to start (code -1). Capture still runs, and
    // frames are dropped later for lack of a session.
    device.systemVersion = "10.3.3";
    platform::foundation::SetDevice(device);
    SystemLogCapture log;
    auto view = OstrellFaceView::init();
    EXPECT_THAT(SetUpLines(log),
                ElementsAre("Failed to initialize Face Session with error: Error "
                            "Domain=QVXAugmentedFaceSession Code=-1 \"The operation couldn’t be "
                            "completed. (QVXAugmentedFaceSession error -1.)\""));
    EXPECT_EQ(view->faceSession(), nullptr);
    EXPECT_TRUE(view->captureSession()->isRunning());
  }
}

// Frames reach the driver only once a gravity sample exists and only when the sample buffer
// carries an image. Timestamps come from the simulated camera at n/30 seconds.
TEST_F(OstrellFaceViewTest, CameraFramesReachTheSessionOnlyWithMotionAndAnImage) {
  auto view = OstrellFaceView::init();
  std::shared_ptr<FakeFaceMeshGraph> driver = UseFakeSession(*view, view);

  // Before the first motion sample frames are skipped.
  EXPECT_EQ(platform::avfoundation::DeliverFrame(), 1);
  platform::avfoundation::WaitForDeliveries();
  EXPECT_THAT(driver->frames(), IsEmpty());

  // Gravity is read when the frame is handled: each frame is waited for before the next sample.
  platform::coremotion::PushDeviceMotion({0, -1, 0});
  platform::avfoundation::DeliverFrame();
  platform::avfoundation::WaitForDeliveries();
  // For gravity (-1, 0), atan2 is −π/2, so 2π + π/2 + π/2 = 3π gives 540 degrees, which becomes
  // 180 after the modulo.
  platform::coremotion::PushDeviceMotion({-1, 0, 0});
  platform::avfoundation::DeliverFrame();
  CMSampleTimingInfo timing{kCMTimeInvalid, CMTimeMake(3, 30), kCMTimeInvalid};
  // This buffer has timing but no image (3/30 s). It is dropped, which is why only two frames are
  // recorded.
  CMSampleBufferRef no_image = platform::coremedia::CreateSampleBufferWithoutImage(timing);
  platform::avfoundation::DeliverSampleBuffer(no_image);
  platform::avfoundation::WaitForDeliveries();
  // Released only after WaitForDeliveries, so the buffer outlives its delivery on the capture
  // queue.
  CFRelease(no_image);
  const auto frames = driver->frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_DOUBLE_EQ(frames[0].first, 1.0 / 30);  // frame 0 was skipped
  EXPECT_EQ(frames[0].second, 270u);
  EXPECT_DOUBLE_EQ(frames[1].first, 2.0 / 30);
  EXPECT_EQ(frames[1].second, 180u);

  // Without a session frames go nowhere; removal from a superview stops nothing.
  view->setFaceSession(nullptr);
  platform::avfoundation::DeliverFrame();
  auto window = UIView::init();
  window->addSubview(view);
  view->removeFromSuperview();
  EXPECT_TRUE(view->captureSession()->isRunning());
  EXPECT_TRUE(view->motionManager()->isDeviceMotionActive());
  platform::avfoundation::WaitForDeliveries();
  EXPECT_EQ(driver->frames().size(), 2u);
}

TEST_F(OstrellFaceViewTest, HostNodesAreShownWhenAssignedAndMovedByUpdateTransform) {
  auto view = OstrellFaceView::init();
  auto nose = SCNNode::node();
  nose->setHidden(true);
  view->setNoseTipNode(nose);
  EXPECT_FALSE(nose->isHidden());
  nose->setHidden(true);
  // Clearing the slot leaves the old node untouched: it stays hidden and is no longer moved.
  view->setNoseTipNode(nullptr);
  EXPECT_TRUE(nose->isHidden());
  EXPECT_EQ(view->noseTipNode(), nullptr);

  simd_float4x4 pose = matrix_identity_float4x4;
  pose.columns[3] = simd_make_float4(1, 2, 3, 1);
  // A null node is ignored; the same pose then sets the nose's world transform exactly.
  view->updateTransform(pose, nullptr);
  view->updateTransform(pose, nose);
  EXPECT_EQ(nose->simdWorldTransform(), pose);
  // Offered to hosts, made once.
  EXPECT_EQ(view->faceNode(), view->faceNode());
  EXPECT_NE(view->faceTextureNode(), view->faceOccluderNode());
}

TEST_F(OstrellFaceViewTest, ScreenshotHidesViewsWhileDrawingAndShowsThemAfter) {
  auto view = OstrellFaceView::initWithFrame(CGRectMake(0, 0, 100, 200), {});
  auto badge = UIView::initWithFrame(CGRectMake(0, 0, 10, 10));
  auto hint = UIView::initWithFrame(CGRectMake(0, 0, 10, 10));
  // Hidden before the shot and shown after it, since the screenshot shows each listed view
  // afterwards whatever its earlier state.
  hint->setHidden(true);
  view->addSubview(badge);
  view->addSubview(hint);

  std::shared_ptr<UIImage> shot = view->screenShotMethod(view, {badge, hint});
  ASSERT_NE(shot, nullptr);
  EXPECT_EQ(shot->size(), CGSizeMake(100, 200));
  EXPECT_THAT(shot->drawnViews(), Contains(view->sceneView()));
  EXPECT_THAT(shot->drawnViews(), Not(Contains(badge)));
  EXPECT_FALSE(badge->isHidden());
  EXPECT_FALSE(hint->isHidden());

  // A view of zero size gives a 0×0 image with nothing drawn, rather than a null image.
  auto empty = view->screenShotMethod(UIView::init(), {});
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->size(), CGSizeMake(0, 0));
  EXPECT_THAT(empty->drawnViews(), IsEmpty());
}

TEST_F(OstrellFaceViewTest, FramesAreShownFromTheRenderThread) {
  auto view = OstrellFaceView::initWithFrame(CGRectMake(0, 0, 390, 844), {});
  UseFakeSession(*view, view);
  std::shared_ptr<SCNView> scene_view = view->sceneView();
  std::shared_ptr<SCNNode> root = scene_view->scene()->rootNode();
  auto nose = SCNNode::node();
  auto left = SCNNode::node();
  auto center = SCNNode::node();
  for (const auto& node : {nose, left, center}) root->addChildNode(node);
  view->setNoseTipNode(nose);
  view->setForeheadLeftNode(left);
  view->setCenterNode(center);  // the right forehead stays unset

  // Nothing to show yet.
  const int commits = platform::quartzcore::CommittedTransactions();
  platform::scenekit::RenderFrame(*scene_view, 0);
  EXPECT_EQ(view->currentFaceFrame(), nullptr);
  EXPECT_EQ(view->cameraImageLayer()->contents(), nullptr);
  EXPECT_EQ(platform::quartzcore::CommittedTransactions(), commits);

  CVPixelBufferRef image = Image();
  std::shared_ptr<QVXAugmentedFace> face = FaceWithDistinctPoses();
  auto frame = QVXAugmentedFaceFrame::initWithFace(face, image, 1.0, 60);
  // Goes through the session, so delivery to the delegate is queued; the view sees it only once
  // the main queue runs.
  view->faceSession()->didOutputFace(frame);
  platform::dispatch::RunUntilIdle();  // didUpdateFrame on the main queue
  EXPECT_EQ(view->nextFaceFrame(), frame);
  EXPECT_EQ(view->sceneCamera()->projectionTransform(),
            frame->projectionMatrixForViewportSize(CGSizeMake(390, 844), 1, false, 0.05, 100));
  EXPECT_EQ(scene_view->layer()->transform(), CATransform3DMakeScale(-1, 1, 1));
  // The mailbox holds the frame, but only a render step makes it current.
  EXPECT_EQ(view->currentFaceFrame(), nullptr);

  platform::scenekit::RenderFrame(*scene_view, 1);
  EXPECT_EQ(view->currentFaceFrame(), frame);
  ExpectNear(nose->simdWorldTransform(), face->transformForRegion(0));
  ExpectNear(left->simdWorldTransform(), face->transformForRegion(1));
  ExpectNear(center->simdWorldTransform(), face->centerTransform());
  // Distinct poses show that the nose and centre nodes follow different parts of the face.
  EXPECT_NE(nose->simdWorldTransform(), center->simdWorldTransform());
  EXPECT_FALSE(root->isHidden());
  std::shared_ptr<CALayer> image_layer = view->cameraImageLayer();
  EXPECT_EQ(image_layer->contents(), image);
  EXPECT_EQ(image_layer->affineTransform(),
            frame->displayTransformForViewportSize(image_layer->bounds().size, 1, true));
  EXPECT_EQ(platform::quartzcore::LastCommittedAnimationDuration(), 0);

  // A frame without a face: the nodes stay, the scene hides, the image still updates.
  CVPixelBufferRef blank_image = Image();
  auto blank = QVXAugmentedFaceFrame::initWithFace(nullptr, blank_image, 2.0, 60);
  // Called directly, skipping the session, as the main queue would call it.
  view->didUpdateFrame(blank);
  // The nose is moved by hand, so the next checks can show that a faceless frame leaves nodes
  // where they are.
  nose->setSimdWorldTransform(matrix_identity_float4x4);
  platform::scenekit::RenderFrame(*scene_view, 2);
  EXPECT_TRUE(root->isHidden());
  EXPECT_EQ(nose->simdWorldTransform(), matrix_identity_float4x4);
  EXPECT_EQ(image_layer->contents(), blank_image);

  // No new frame: the update does nothing (the nose is not put back).
  platform::scenekit::RenderFrame(*scene_view, 3);
  EXPECT_EQ(nose->simdWorldTransform(), matrix_identity_float4x4);

  // The face returns: shown again.
  view->didUpdateFrame(QVXAugmentedFaceFrame::initWithFace(face, image, 3.0, 60));
  platform::scenekit::RenderFrame(*scene_view, 4);
  EXPECT_FALSE(root->isHidden());
  ExpectNear(nose->simdWorldTransform(), face->transformForRegion(0));
  CVPixelBufferRelease(image);
  CVPixelBufferRelease(blank_image);
}

// The screenshot refuses what it would draw or hide when it is null, before it hides anything;
// the callbacks and properties take nulls. After each, frames still reach the scene.
TEST_F(OstrellFaceViewTest, NullArgumentsAreRefusedOrTakenAsTheHeaderSays) {
  auto view = OstrellFaceView::initWithFrame(CGRectMake(0, 0, 100, 200), {});
  std::shared_ptr<SCNView> scene_view = view->sceneView();
  auto badge = UIView::initWithFrame(CGRectMake(0, 0, 10, 10));
  view->addSubview(badge);
  constexpr char kRefused[] = "OstrellFaceView::screenShotMethod: ";
  struct Row {
    std::string call;
    std::function<void()> run;
    std::string outcome;
  };
  const std::vector<Row> rows = {
      {"screenShotMethod without a view", [&] { view->screenShotMethod(nullptr, {badge}); },
       kRefused + std::string("modelView must not be null")},
      {"screenShotMethod with an empty entry",
       [&] {
         view->screenShotMethod(view, {badge, nullptr});
       },
       kRefused + std::string("an entry of viewsToHide must not be null")},
      {"didUpdateFrame", [&] { view->didUpdateFrame(nullptr); }, "works"},
      {"captureOutput", [&] { view->captureOutput(nullptr, nullptr, nullptr); }, "works"},
      {"updateTransform", [&] { view->updateTransform(matrix_identity_float4x4, nullptr); },
       "works"},
      {"rendererUpdateAtTime", [&] { view->rendererUpdateAtTime(nullptr, 0); }, "works"},
      {"rendererDidRenderScene", [&] { view->rendererDidRenderScene(nullptr, nullptr, 0); },
       "works"},
      {"setSceneCamera", [&] { view->setSceneCamera(nullptr); }, "works"},
      {"setCameraImageLayer", [&] { view->setCameraImageLayer(nullptr); }, "works"},
  };
  // Each row's frame is a new object with a rising timestamp, so the render step after every row
  // finds a new frame and makes it current.
  double time = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.call);
    const std::shared_ptr<QVXAugmentedFaceFrame> before = view->nextFaceFrame();
    EXPECT_EQ(platform::objc::NullArgumentOutcome(row.run), row.outcome);
    EXPECT_FALSE(badge->isHidden());
    // An unchanged mailbox shows that neither a refused call nor a null one replaced the waiting
    // frame.
    EXPECT_EQ(view->nextFaceFrame(), before);
    // Null assigned to a property made on first use is replaced by a new object on the next read.
    EXPECT_NE(view->sceneCamera(), nullptr);
    EXPECT_NE(view->cameraImageLayer(), nullptr);
    auto frame = QVXAugmentedFaceFrame::initWithFace(nullptr, nullptr, ++time, 60);
    view->didUpdateFrame(frame);
    platform::scenekit::RenderFrame(*scene_view, time);
    EXPECT_EQ(view->currentFaceFrame(), frame);
  }
}

// An OstrellFaceView subclass whose constructor makes one call on itself while no shared_ptr
// owns it yet, and records what came of it and what the view then looked like.
class OstrellFaceViewCallingFromItsConstructor : public OstrellFaceView {
 public:
  using Call = std::function<void(OstrellFaceView& view)>;
  OstrellFaceViewCallingFromItsConstructor(ConstructionToken token, CGRect frame, Options options,
                                           const Call& call, const Call& inspect,
                                           std::string* outcome)
      : OstrellFaceView(token, frame, std::move(options)) {
    *outcome = platform::objc::NotOwnedOutcome([&] { call(*this); });
    inspect(*this);
  }
  static std::shared_ptr<OstrellFaceViewCallingFromItsConstructor> Make(const Call& call,
                                                                        const Call& inspect,
                                                                        std::string* outcome) {
    // Create passes the construction token to the constructor; the factory's own set-up runs only
    // after the constructor returns.
    return Create<OstrellFaceViewCallingFromItsConstructor>(CGRectMake(0, 0, 390, 844), Options{},
                                                            call, inspect, outcome);
  }
};

TEST_F(OstrellFaceViewTest, CallsFromASubclassConstructorRefuseBeforeChangingAnything) {
  struct Row {
    std::string name;
    OstrellFaceViewCallingFromItsConstructor::Call call;
    std::string outcome;
  };
  const std::vector<Row> rows = {
      {"setupScene", [](OstrellFaceView& v) { v.setupScene(); }, "OstrellFaceView::setupScene"},
      {"finishInitialization", [](OstrellFaceView& v) { v.finishInitialization(); },
       "OstrellFaceView::finishInitialization"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string outcome;
    auto view = OstrellFaceViewCallingFromItsConstructor::Make(
        row.call,
        [](OstrellFaceView& v) {
          // sceneView() makes a view on first use, but it has no scene and no delegate, so
          // setupScene changed nothing before it threw.
          EXPECT_EQ(v.sceneView()->scene(), nullptr);
          EXPECT_EQ(v.sceneView()->delegate(), nullptr);
          EXPECT_TRUE(v.subviews().empty());
          EXPECT_EQ(v.captureSession(), nullptr);
          EXPECT_EQ(v.faceSession(), nullptr);
        },
        &outcome);
    EXPECT_EQ(outcome, row.outcome);
    // The factory's set-up then builds the scene as for any view.
    ASSERT_NE(view->sceneView()->scene(), nullptr);
    EXPECT_EQ(view->sceneView()->delegate(), view);
    EXPECT_NE(view->faceSession(), nullptr);
  }
}

// Capture and rendering are still active while the last owner lets go, and no callback may reach
// the destroyed view.
TEST_F(OstrellFaceViewTest, DestroyingTheViewMidStreamStopsCaptureMotionAndRendering) {
  auto view = OstrellFaceView::init();
  std::shared_ptr<FakeFaceMeshGraph> driver = UseFakeSession(*view, view);
  platform::coremotion::PushDeviceMotion({0, -1, 0});
  std::shared_ptr<AVCaptureSession> capture = view->captureSession();
  std::shared_ptr<CMMotionManager> motion = view->motionManager();
  std::shared_ptr<SCNView> scene_view = view->sceneView();
  for (int i = 0; i < 5; ++i) platform::avfoundation::DeliverFrame();
  // Renders run on their own thread during the reset, as the scene view's render thread would.
  std::thread renderer([scene_view] {
    for (int i = 0; i < 20; ++i) scene_view->RenderFrame(i);
  });
  // Fills the mailbox, so the render steps have a frame to take while the view is destroyed.
  view->didUpdateFrame(QVXAugmentedFaceFrame::initWithFace(nullptr, nullptr, 0, 60));
  // Destroying the view stops capture (waiting for any delivery under way), the motion updates and
  // rendering, as the checks below show.
  view.reset();
  WaitWithin("the renderer to end", [&] { renderer.join(); });
  EXPECT_FALSE(capture->isRunning());
  EXPECT_FALSE(motion->isDeviceMotionActive());
  // Frames delivered after destruction reach neither the view nor its session, so the driver's
  // count stays the same.
  const size_t fed = driver->frames().size();
  platform::avfoundation::DeliverFrame();
  platform::avfoundation::WaitForDeliveries();
  EXPECT_EQ(driver->frames().size(), fed);
}

}  // namespace
