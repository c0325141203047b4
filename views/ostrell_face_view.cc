/*
 * Runs a front-camera capture, device motion updates and a face session together, with a scene
 * view layered over the camera image. Set-up builds the scene, then the camera, then motion, and
 * finally creates the face session from the camera's field of view, making the view its delegate.
 * Each captured frame arrives on a serial queue in captureOutput, which reads the latest gravity,
 * turns it into a rotation and passes the pixel buffer to the face session. Properties sit under
 * mutex_, and most getters build their object on first read; face frames sit under frame_mutex_.
 * The destructor stops capture, motion and rendering.
 */
#include "views/ostrell_face_view.h"

#include <cmath>
#include <cstdint>
#include <numbers>
#include <string_view>
#include <utility>

#include "platform/coremedia/sample_buffer.h"
#include "platform/corevideo/pixel_format.h"
#include "platform/foundation/system_log.h"
#include "platform/objc/null_argument.h"
#include "platform/uikit/ui_color.h"

namespace {

// Names the capture queue when it is made, and lets the destructor tell whether it is running on
// that queue.
constexpr char kCaptureQueueLabel[] = "OstrellCapture";

// Made on first use under the view's lock.
template <typename T, typename Make>
std::shared_ptr<T> Lazy(std::shared_ptr<T>& slot, Make make) {
  // The caller holds the lock, so make runs at most once per empty slot; after a setter stores
  // null, the next read makes a new object.
  if (slot == nullptr) slot = make();
  return slot;
}

}  // namespace

std::shared_ptr<OstrellFaceView> OstrellFaceView::init() { return initWithFrame(CGRectZero, {}); }

std::shared_ptr<OstrellFaceView> OstrellFaceView::initWithFrame(CGRect frame,
                                                                const Options& options) {
  return Create<OstrellFaceView>(frame, options);
}

std::shared_ptr<OstrellFaceView> OstrellFaceView::initWithCoder(NSCoder* coder) {
  return CreateFromCoder<OstrellFaceView>(coder);
}

// Copies are taken under the lock and the calls made after it is released: captureOutput takes
// mutex_ through motionManager() and faceSession(), so waiting in stopRunning while holding it
// could never end.
OstrellFaceView::~OstrellFaceView() {
  // Nothing may call into a view that is going away: the capture waits for a delivery under way
  // (unless it is this thread's), motion stops, the render thread is joined.
  std::shared_ptr<AVCaptureSession> capture;
  std::shared_ptr<CMMotionManager> motion;
  std::shared_ptr<SCNView> scene;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    capture = capture_session_;
    motion = motion_manager_;
    scene = scene_view_;
  }
  const char* queue = dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL);
  if (capture != nullptr && queue != nullptr && std::string_view(queue) == kCaptureQueueLabel) {
    // Released from a capture queue's frame: frames queued behind it there cannot run until it
    // returns, so waiting for them here would never end. They find no delegate any more.
    dispatch_async(dispatch_get_global_queue(QOS_CLASS_USER_INTERACTIVE, 0),
                   [capture] { capture->stopRunning(); });
  } else if (capture != nullptr) {
    capture->stopRunning();
  }
  if (motion != nullptr) motion->stopDeviceMotionUpdates();
  if (scene != nullptr) scene->StopRendering();
}

// Example: gravity (0, -1) gives atan2 = pi, so (2pi - pi + pi/2) = 270 degrees; (1, 0) gives 360,
// which wraps to 0. The value always lies between 270 and 630 degrees, so the unsigned cast is
// defined; it truncates, and the modulo keeps the result in 0 to 359.
unsigned long OstrellFaceView::recognitionRotation(double gravityX, double gravityY) {
  constexpr double pi = std::numbers::pi;
  const double value = ((pi + pi) - std::atan2(gravityX, gravityY) + pi / 2) * 180 / pi;
  return static_cast<unsigned long>(static_cast<uint64_t>(value) % 360);
}

// Properties.

std::shared_ptr<AVCaptureDevice> OstrellFaceView::captureDevice() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return capture_device_;
}
void OstrellFaceView::setCaptureDevice(std::shared_ptr<AVCaptureDevice> device) {
  std::lock_guard<std::mutex> lock(mutex_);
  capture_device_ = std::move(device);
}
std::shared_ptr<AVCaptureSession> OstrellFaceView::captureSession() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return capture_session_;
}
void OstrellFaceView::setCaptureSession(std::shared_ptr<AVCaptureSession> session) {
  std::lock_guard<std::mutex> lock(mutex_);
  capture_session_ = std::move(session);
}
// The getters that build on first read are non-const; the plain ones return whatever was set,
// possibly null.
std::shared_ptr<CALayer> OstrellFaceView::cameraImageLayer() {
  std::lock_guard<std::mutex> lock(mutex_);
  return Lazy(camera_image_layer_, [] { return CALayer::layer(); });
}
void OstrellFaceView::setCameraImageLayer(std::shared_ptr<CALayer> layer) {
  std::lock_guard<std::mutex> lock(mutex_);
  camera_image_layer_ = std::move(layer);
}
std::shared_ptr<SCNView> OstrellFaceView::sceneView() {
  std::lock_guard<std::mutex> lock(mutex_);
  return Lazy(scene_view_, [] { return SCNView::initWithFrame(CGRectZero, {}); });
}
void OstrellFaceView::setSceneView(std::shared_ptr<SCNView> view) {
  std::lock_guard<std::mutex> lock(mutex_);
  scene_view_ = std::move(view);
}
std::shared_ptr<SCNCamera> OstrellFaceView::sceneCamera() {
  std::lock_guard<std::mutex> lock(mutex_);
  return Lazy(scene_camera_, [] { return SCNCamera::camera(); });
}
void OstrellFaceView::setSceneCamera(std::shared_ptr<SCNCamera> camera) {
  std::lock_guard<std::mutex> lock(mutex_);
  scene_camera_ = std::move(camera);
}
std::shared_ptr<SCNNode> OstrellFaceView::faceNode() {
  std::lock_guard<std::mutex> lock(mutex_);
  return Lazy(face_node_, [] { return SCNNode::node(); });
}
std::shared_ptr<SCNNode> OstrellFaceView::faceTextureNode() {
  std::lock_guard<std::mutex> lock(mutex_);
  return Lazy(face_texture_node_, [] { return SCNNode::node(); });
}
std::shared_ptr<SCNNode> OstrellFaceView::faceOccluderNode() {
  std::lock_guard<std::mutex> lock(mutex_);
  return Lazy(face_occluder_node_, [] { return SCNNode::node(); });
}

// The node is unhidden before it is stored; a null node is stored as is.
void OstrellFaceView::SetHostNode(std::shared_ptr<SCNNode>& slot, std::shared_ptr<SCNNode> node) {
  if (node != nullptr) node->setHidden(false);
  std::lock_guard<std::mutex> lock(mutex_);
  slot = std::move(node);
}
std::shared_ptr<SCNNode> OstrellFaceView::centerNode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return center_node_;
}
void OstrellFaceView::setCenterNode(std::shared_ptr<SCNNode> node) {
  SetHostNode(center_node_, std::move(node));
}
std::shared_ptr<SCNNode> OstrellFaceView::noseTipNode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return nose_tip_node_;
}
void OstrellFaceView::setNoseTipNode(std::shared_ptr<SCNNode> node) {
  SetHostNode(nose_tip_node_, std::move(node));
}
std::shared_ptr<SCNNode> OstrellFaceView::foreheadLeftNode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return forehead_left_node_;
}
void OstrellFaceView::setForeheadLeftNode(std::shared_ptr<SCNNode> node) {
  SetHostNode(forehead_left_node_, std::move(node));
}
std::shared_ptr<SCNNode> OstrellFaceView::foreheadRightNode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return forehead_right_node_;
}
void OstrellFaceView::setForeheadRightNode(std::shared_ptr<SCNNode> node) {
  SetHostNode(forehead_right_node_, std::move(node));
}

std::shared_ptr<CMMotionManager> OstrellFaceView::motionManager() {
  std::lock_guard<std::mutex> lock(mutex_);
  return Lazy(motion_manager_, [] { return CMMotionManager::init(); });
}
void OstrellFaceView::setMotionManager(std::shared_ptr<CMMotionManager> manager) {
  std::lock_guard<std::mutex> lock(mutex_);
  motion_manager_ = std::move(manager);
}
std::shared_ptr<QVXAugmentedFaceSession> OstrellFaceView::faceSession() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return face_session_;
}
void OstrellFaceView::setFaceSession(std::shared_ptr<QVXAugmentedFaceSession> session) {
  std::lock_guard<std::mutex> lock(mutex_);
  face_session_ = std::move(session);
}
// These read under frame_mutex_, not mutex_, so they never wait on the property accessors.
std::shared_ptr<QVXAugmentedFaceFrame> OstrellFaceView::currentFaceFrame() const {
  std::lock_guard<std::mutex> lock(frame_mutex_);
  return current_face_frame_;
}
std::shared_ptr<QVXAugmentedFaceFrame> OstrellFaceView::nextFaceFrame() const {
  std::lock_guard<std::mutex> lock(frame_mutex_);
  return next_face_frame_;
}

// Set-up.

void OstrellFaceView::finishInitialization() {
  // The face session, the scene view and the capture output keep it as their delegate.
  auto self = SharedSelf<OstrellFaceView>("OstrellFaceView::finishInitialization");
  // setupCamera must run before captureDevice() is read, since it is what stores the device;
  // without a camera the field of view passed on is 0.
  setupScene();
  setupCamera();
  setupMotion();
  std::shared_ptr<AVCaptureDevice> device = captureDevice();
  const float field_of_view = device != nullptr ? device->activeFormat()->videoFieldOfView() : 0;
  std::shared_ptr<NSError> error;
  std::shared_ptr<QVXAugmentedFaceSession> session =
      QVXAugmentedFaceSession::initWithFieldOfView(field_of_view, &error);
  // Stored even when null, so captureOutput then finds no session and passes no frames on.
  setFaceSession(session);
  if (session == nullptr) {
    NSLog("Failed to initialize Face Session with error: %s",
          error != nullptr ? error->description().c_str() : "(null)");
    return;
  }
  // Only a successfully created session gets the delegate.
  session->setDelegate(self);
}

void OstrellFaceView::setupScene() {
  auto self = SharedSelf<OstrellFaceView>("OstrellFaceView::setupScene");  // the scene's delegate
  auto scene = SCNScene::scene();
  auto camera_node = SCNNode::node();
  // The lazily made scene camera is hung on a fresh node under the scene's root.
  camera_node->setCamera(sceneCamera());
  scene->rootNode()->addChildNode(camera_node);

  std::shared_ptr<SCNView> view = sceneView();
  view->setScene(scene);
  // Sized to the current bounds; the autoresizing mask then keeps it following this view.
  view->setFrame(bounds());
  view->setDelegate(std::weak_ptr<SCNSceneRendererDelegate>(self));
  view->setRendersContinuously(true);
  view->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
  view->setBackgroundColor(UIColor::clearColor());
  // Index 0 places the scene view behind the other subviews.
  insertSubview(view, 0);
}

void OstrellFaceView::setupCamera() {
  std::shared_ptr<AVCaptureDevice> device = AVCaptureDevice::defaultDeviceWithDeviceType(
      AVCaptureDeviceTypeBuiltInWideAngleCamera, AVMediaTypeVideo, AVCaptureDevicePositionFront);
  std::shared_ptr<NSError> error;
  std::shared_ptr<AVCaptureDeviceInput> input =
      device != nullptr ? AVCaptureDeviceInput::initWithDevice(device, &error) : nullptr;
  // With no front camera or no input, nothing is stored, so captureSession() stays null and
  // startCameraCapture does nothing.
  if (input == nullptr) {
    NSLog("Failed to create capture device from front camera.");
    return;
  }
  auto output = AVCaptureVideoDataOutput::init();
  // Frames are asked for as 32-bit BGRA pixel buffers.
  output->setVideoSettings({{kCVPixelBufferPixelFormatTypeKey, kCVPixelFormatType_32BGRA}});
  // The face session takes frames from one thread at a time and in time order, which a
  // concurrent queue would not keep: a serial queue at user-interactive priority.
  dispatch_queue_t frames = dispatch_queue_create(kCaptureQueueLabel, DISPATCH_QUEUE_SERIAL);
  dispatch_set_target_queue(frames, dispatch_get_global_queue(QOS_CLASS_USER_INTERACTIVE, 0));
  // The output holds the view weakly, so it does not keep the view alive.
  output->setSampleBufferDelegate(std::weak_ptr<AVCaptureVideoDataOutputSampleBufferDelegate>(
                                      SharedSelf<OstrellFaceView>("OstrellFaceView::setupCamera")),
                                  frames);
  auto session = AVCaptureSession::init();
  session->setSessionPreset(AVCaptureSessionPresetHigh);
  session->addInput(input);
  session->addOutput(output);
  setCaptureSession(session);
  setCaptureDevice(device);

  // The frame is taken now and kept: the layer does not follow later size changes.
  std::shared_ptr<CALayer> image_layer = cameraImageLayer();
  image_layer->setContentsGravity(kCAGravityCenter);
  // setupScene must have run first, so the scene view already carries this view's bounds.
  image_layer->setFrame(sceneView()->bounds());
  // Inserted at index 0 after the scene view's layer was, so the camera image sits beneath the
  // rendered scene.
  layer()->insertSublayer(image_layer, 0);
  startCameraCapture();
}

void OstrellFaceView::startCameraCapture() {
  // Does nothing until setupCamera has stored a session.
  if (auto session = captureSession()) session->startRunning();
}

void OstrellFaceView::setupMotion() {
  std::shared_ptr<CMMotionManager> motion = motionManager();
  // Without motion updates deviceMotion() stays null, and captureOutput then drops every frame.
  if (!motion->isDeviceMotionAvailable()) {
    NSLog("Device does not have motion sensors.");
    return;
  }
  motion->setDeviceMotionUpdateInterval(kMotionUpdateInterval);
  motion->startDeviceMotionUpdates();
}

// Operations.

void OstrellFaceView::updateTransform(const simd_float4x4& transform,
                                      const std::shared_ptr<SCNNode>& node) {
  // A null node is ignored.
  if (node != nullptr) node->setSimdWorldTransform(transform);
}

std::shared_ptr<UIImage> OstrellFaceView::screenShotMethod(
    const std::shared_ptr<UIView>& modelView,
    const std::vector<std::shared_ptr<UIView>>& viewsToHide) {
  constexpr char kCall[] = "OstrellFaceView::screenShotMethod";
  // Every argument is checked before any view is hidden, so a throw leaves no view hidden.
  platform::objc::RequireArgument(modelView, kCall, "modelView");
  for (const auto& view : viewsToHide) {
    if (view == nullptr) platform::objc::ThrowNullArgument(kCall, "an entry of viewsToHide");
  }
  for (const auto& view : viewsToHide) view->setHidden(true);
  const CGSize size = modelView->bounds().size;
  std::shared_ptr<UIImage> image;
  // A zero or negative width or height skips drawing.
  if (size.width > 0 && size.height > 0) {
    UIGraphicsBeginImageContext(size);
    // This view's hierarchy is drawn into modelView's frame, with pending screen updates applied
    // first.
    drawViewHierarchyInRect(modelView->frame(), true);
    image = UIGraphicsGetImageFromCurrentImageContext();
    UIGraphicsEndImageContext();
  }
  for (const auto& view : viewsToHide) view->setHidden(false);
  // No context can be made for an empty size: an empty image of that size stands in.
  return image != nullptr ? image : std::make_shared<UIImage>(size, "");
}

void OstrellFaceView::captureOutput(const std::shared_ptr<AVCaptureOutput>&,
                                    CMSampleBufferRef sample,
                                    const std::shared_ptr<AVCaptureConnection>&) {
  // Frames with no image buffer are dropped.
  CVImageBufferRef image = CMSampleBufferGetImageBuffer(sample);
  if (image == nullptr) return;
  // Frames arriving before the first motion sample are dropped, since no rotation can be worked
  // out.
  std::shared_ptr<CMDeviceMotion> motion = motionManager()->deviceMotion();
  if (motion == nullptr) return;
  // The presentation time, in seconds, is what the face session receives as the frame's timestamp.
  const double timestamp = CMTimeGetSeconds(CMSampleBufferGetPresentationTimeStamp(sample));
  const CMAcceleration gravity = motion->gravity();
  if (auto session = faceSession()) {
    session->updateWithPixelBuffer(image, timestamp, recognitionRotation(gravity.x, gravity.y));
  }
}
