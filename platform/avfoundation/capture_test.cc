/*
 * Exercises the headless camera through the public API. Each test sets a scripted Camera, builds
 * the same front-camera session through FrontCameraSession, drives frames with DeliverFrame or
 * DeliverSampleBuffer and reads what a RecordingDelegate saw. Delegates run on dispatch queues, so
 * a test inspects recorded frames only after stopRunning or WaitForDeliveries has made sure every
 * queued block returned. TearDown waits for stray deliveries and restores a default Camera,
 * because the registry is shared by every test in the process.
 */
#include "platform/avfoundation/capture.h"

#include <atomic>
#include <vector>

#include "gtest/gtest.h"

namespace {

using platform::avfoundation::Camera;

// Holds one callback's observations. seconds starts at -1 so a time that was never read stands
// out, and first_blue is byte 0 of the buffer, the blue channel of the top-left pixel in BGRA.
struct Seen {
  bool has_image = false;
  size_t width = 0;
  size_t height = 0;
  OSType format = 0;
  double seconds = -1;
  uint8_t first_blue = 0;
};

class RecordingDelegate : public AVCaptureVideoDataOutputSampleBufferDelegate {
 public:
  void captureOutput(const std::shared_ptr<AVCaptureOutput>&, CMSampleBufferRef sample,
                     const std::shared_ptr<AVCaptureConnection>& connection) override {
    Seen seen;
    // Everything is read inside the callback because the sample is valid only for the call; a
    // sample without an image leaves size, format and first_blue at their defaults.
    CVImageBufferRef image = CMSampleBufferGetImageBuffer(sample);
    seen.has_image = image != nullptr;
    seen.seconds = CMTimeGetSeconds(CMSampleBufferGetPresentationTimeStamp(sample));
    if (image != nullptr) {
      seen.width = CVPixelBufferGetWidth(image);
      seen.height = CVPixelBufferGetHeight(image);
      seen.format = CVPixelBufferGetPixelFormatType(image);
      CVPixelBufferLockBaseAddress(image, kCVPixelBufferLock_ReadOnly);
      seen.first_blue = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(image))[0];
      CVPixelBufferUnlockBaseAddress(image, kCVPixelBufferLock_ReadOnly);
    }
    EXPECT_NE(connection, nullptr);
    // Callbacks run on dispatch threads while the test thread reads frames, so the vector is
    // guarded.
    std::lock_guard<std::mutex> lock(mutex);
    frames.push_back(seen);
  }
  std::mutex mutex;
  std::vector<Seen> frames;
};

// A camera of `width` x `height` at `frame_rate` that paints `first + frame index` into the first
// byte of each frame.
Camera IndexPaintingCamera(size_t width, size_t height, int32_t frame_rate, int first) {
  Camera camera;
  camera.width = width;
  camera.height = height;
  camera.frame_rate = frame_rate;
  // Writes only byte 0: with first 10, frame 1 gets 11.
  camera.painter = [first](uint8_t* pixels, size_t, size_t, size_t, int64_t index) {
    pixels[0] = static_cast<uint8_t>(first + index);
  };
  return camera;
}

class CaptureTest : public testing::Test {
 protected:
  void TearDown() override {
    // Waits before resetting so that no block from this test is still running against the camera
    // or its delegates when the next test starts.
    platform::avfoundation::WaitForDeliveries();
    platform::avfoundation::SetCamera({});
  }

  // The front-camera session the face view builds, with `delegate` on `queue`.
  std::shared_ptr<AVCaptureSession> FrontCameraSession(
      const std::shared_ptr<AVCaptureVideoDataOutputSampleBufferDelegate>& delegate,
      dispatch_queue_t queue) {
    auto device = AVCaptureDevice::defaultDeviceWithDeviceType(
        AVCaptureDeviceTypeBuiltInWideAngleCamera, AVMediaTypeVideo, AVCaptureDevicePositionFront);
    EXPECT_NE(device, nullptr);
    std::shared_ptr<NSError> error;
    auto input = AVCaptureDeviceInput::initWithDevice(device, &error);
    EXPECT_NE(input, nullptr);
    auto output = AVCaptureVideoDataOutput::init();
    output->setVideoSettings({{kCVPixelBufferPixelFormatTypeKey, kCVPixelFormatType_32BGRA}});
    output->setSampleBufferDelegate(delegate, std::move(queue));
    auto session = AVCaptureSession::init();
    // Tests may change the preset afterwards, because the session reads preset_ at each frame.
    session->setSessionPreset(AVCaptureSessionPresetHigh);
    session->addInput(input);
    session->addOutput(output);
    return session;
  }
};

TEST_F(CaptureTest, RunningSessionDeliversPaintedBgraFramesWithTimes) {
  // The explicit 64x48 size overrides the High preset, and frame rate 30 gives times of index /
  // 30.
  platform::avfoundation::SetCamera(IndexPaintingCamera(64, 48, 30, 10));
  auto delegate = std::make_shared<RecordingDelegate>();
  // dispatch_queue_create with a null attribute gives a serial queue, so frames are recorded in
  // delivery order and can be checked by position.
  auto session = FrontCameraSession(delegate, dispatch_queue_create("capture", nullptr));

  EXPECT_EQ(platform::avfoundation::DeliverFrame(), 0);  // not running yet
  session->startRunning();
  EXPECT_TRUE(session->isRunning());
  EXPECT_EQ(platform::avfoundation::DeliverFrame(), 1);
  EXPECT_EQ(platform::avfoundation::DeliverFrame(), 1);
  CMSampleBufferRef empty = platform::coremedia::CreateSampleBufferWithoutImage(
      {kCMTimeInvalid, CMTimeMake(5, 1), kCMTimeInvalid});
  // The imageless sample keeps its own time of 5 s, which is passed through unchanged rather than
  // replaced by a frame index.
  EXPECT_EQ(platform::avfoundation::DeliverSampleBuffer(empty), 1);
  CFRelease(empty);
  session->stopRunning();  // waits for the three deliveries
  EXPECT_EQ(platform::avfoundation::DeliverFrame(), 0);

  std::lock_guard<std::mutex> lock(delegate->mutex);
  ASSERT_EQ(delegate->frames.size(), 3u);
  EXPECT_TRUE(delegate->frames[0].has_image);
  EXPECT_EQ(delegate->frames[0].width, 64u);
  EXPECT_EQ(delegate->frames[0].height, 48u);
  EXPECT_EQ(delegate->frames[0].format, kCVPixelFormatType_32BGRA);
  // Frame 0 is at time 0/30, and byte 0 is first + 0 = 10.
  EXPECT_EQ(delegate->frames[0].seconds, 0);
  EXPECT_EQ(delegate->frames[0].first_blue, 10);
  EXPECT_DOUBLE_EQ(delegate->frames[1].seconds, 1.0 / 30);
  EXPECT_EQ(delegate->frames[1].first_blue, 11);
  EXPECT_FALSE(delegate->frames[2].has_image);
  EXPECT_EQ(delegate->frames[2].seconds, 5);
}

TEST_F(CaptureTest, TimesGoOnIncreasingAcrossAStopAndStart) {
  platform::avfoundation::SetCamera(IndexPaintingCamera(16, 8, 10, 0));
  auto delegate = std::make_shared<RecordingDelegate>();
  auto session = FrontCameraSession(delegate, dispatch_queue_create("capture", nullptr));
  for (int run = 0; run < 2; ++run) {
    session->startRunning();
    platform::avfoundation::DeliverFrame();
    platform::avfoundation::DeliverFrame();
    session->stopRunning();
  }

  std::lock_guard<std::mutex> lock(delegate->mutex);
  // Two runs of two frames give indices 0 to 3, which at rate 10 are 0, 0.1, 0.2 and 0.3 s with
  // byte 0 equal to the index, because startRunning does not reset frame_index_.
  ASSERT_EQ(delegate->frames.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_DOUBLE_EQ(delegate->frames[i].seconds, i / 10.0);
    EXPECT_EQ(delegate->frames[i].first_blue, i);
  }
}

TEST_F(CaptureTest, PresetSizesAndFieldOfView) {
  Camera camera;
  camera.field_of_view = 70.5f;
  platform::avfoundation::SetCamera(camera);
  auto device = AVCaptureDevice::defaultDeviceWithDeviceType(
      AVCaptureDeviceTypeBuiltInWideAngleCamera, AVMediaTypeVideo, AVCaptureDevicePositionFront);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->activeFormat()->videoFieldOfView(), 70.5f);
  EXPECT_EQ(AVCaptureDevice::defaultDeviceWithDeviceType(
                AVCaptureDeviceTypeBuiltInWideAngleCamera, AVMediaTypeVideo,
                AVCaptureDevicePositionBack),
            nullptr);

  auto delegate = std::make_shared<RecordingDelegate>();
  // A global concurrent queue is enough here because only one frame is delivered.
  auto session = FrontCameraSession(delegate, dispatch_get_global_queue(QOS_CLASS_USER_INTERACTIVE, 0));
  // Overrides the High preset set by FrontCameraSession. With width and height 0, the Low preset
  // gives 192x144, and the empty painter fills byte 0 with 128.
  session->setSessionPreset(AVCaptureSessionPresetLow);
  session->startRunning();
  platform::avfoundation::DeliverFrame();
  session->stopRunning();
  std::lock_guard<std::mutex> lock(delegate->mutex);
  ASSERT_EQ(delegate->frames.size(), 1u);
  EXPECT_EQ(delegate->frames[0].width, 192u);
  EXPECT_EQ(delegate->frames[0].first_blue, 128);
}

TEST_F(CaptureTest, NoCameraOrRefusedInput) {
  Camera camera;
  camera.has_front_camera = false;
  platform::avfoundation::SetCamera(camera);
  auto device = AVCaptureDevice::defaultDeviceWithDeviceType(
      AVCaptureDeviceTypeBuiltInWideAngleCamera, AVMediaTypeVideo, AVCaptureDevicePositionFront);
  EXPECT_EQ(device, nullptr);
  std::shared_ptr<NSError> error;
  // A null device from the first lookup still yields an error in AVFoundationErrorDomain.
  EXPECT_EQ(AVCaptureDeviceInput::initWithDevice(device, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->domain(), AVFoundationErrorDomain);

  camera.has_front_camera = true;
  // Now a device exists but the camera refuses inputs, which also gives null and an error.
  camera.input_fails = true;
  platform::avfoundation::SetCamera(camera);
  error = nullptr;
  EXPECT_EQ(AVCaptureDeviceInput::initWithDevice(
                AVCaptureDevice::defaultDeviceWithDeviceType(
                    AVCaptureDeviceTypeBuiltInWideAngleCamera, AVMediaTypeVideo,
                    AVCaptureDevicePositionFront),
                &error),
            nullptr);
  EXPECT_NE(error, nullptr);

  // A running session without a camera input produces nothing.
  auto session = AVCaptureSession::init();
  auto output = AVCaptureVideoDataOutput::init();
  auto delegate = std::make_shared<RecordingDelegate>();
  output->setSampleBufferDelegate(delegate, dispatch_queue_create("capture", nullptr));
  session->addOutput(output);
  // The same output cannot be added twice.
  EXPECT_FALSE(session->canAddOutput(output));
  session->startRunning();
  // The session is running and has an output with a delegate, but without an AVCaptureDeviceInput
  // DeliverNextFrame returns before making a frame.
  EXPECT_EQ(platform::avfoundation::DeliverFrame(), 0);
  session->stopRunning();
}

// A delegate that stops its own session from the callback, and one that is released while a
// frame is queued for it: neither hangs nor calls into freed memory.
class StoppingDelegate : public AVCaptureVideoDataOutputSampleBufferDelegate {
 public:
  void captureOutput(const std::shared_ptr<AVCaptureOutput>&, CMSampleBufferRef,
                     const std::shared_ptr<AVCaptureConnection>&) override {
    // stopRunning called from inside the callback returns, because this delivery runs on the
    // calling thread and is excluded from its wait.
    if (auto s = session.lock()) s->stopRunning();
    ++calls;
  }
  std::weak_ptr<AVCaptureSession> session;
  // Atomic because it is incremented on the queue's thread and read on the test thread.
  std::atomic<int> calls{0};
};

TEST_F(CaptureTest, StopFromCallbackAndDelegateGoneBeforeDelivery) {
  auto stopping = std::make_shared<StoppingDelegate>();
  auto session = FrontCameraSession(stopping, dispatch_queue_create("capture", nullptr));
  stopping->session = session;
  session->startRunning();
  platform::avfoundation::DeliverFrame();
  // Uses WaitForDeliveries rather than stopRunning because the callback stops the session itself;
  // calls is read only after the block has returned.
  platform::avfoundation::WaitForDeliveries();
  EXPECT_EQ(stopping->calls, 1);
  EXPECT_FALSE(session->isRunning());

  auto queue = dispatch_queue_create("held", nullptr);
  auto gone = std::make_shared<RecordingDelegate>();
  auto session2 = FrontCameraSession(gone, queue);
  session2->startRunning();
  // Suspending the serial queue holds the block, so the delegate is still alive when DeliverFrame
  // checks it but gone when the block runs. The first session is stopped and adds 0, so the result
  // is 1.
  dispatch_suspend(queue);
  EXPECT_EQ(platform::avfoundation::DeliverFrame(), 1);
  // The output holds the delegate weakly, so this drops the last reference. The resumed block
  // finds no delegate, skips captureOutput and still lowers the counts, which lets stopRunning
  // return.
  gone.reset();
  dispatch_resume(queue);
  session2->stopRunning();
}

}  // namespace
