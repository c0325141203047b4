/*
 * Implements a headless capture stack around one process-wide registry that holds the scripted
 * Camera, weak references to running sessions and a global count of queued deliveries. A session
 * joins the registry in startRunning and leaves it in stopRunning. DeliverFrame and
 * DeliverSampleBuffer take strong references to the running sessions and call each one's
 * DeliverNextFrame or Deliver outside the registry lock. Deliver dispatches one block per video
 * data output that has a live delegate and a queue. It raises the session's and the registry's
 * in-flight counts before dispatching and lowers both when the block ends, and stopRunning and
 * WaitForDeliveries block on those counts through condition variables.
 */
#include "platform/avfoundation/capture.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/logging.h"
#include "platform/objc/null_argument.h"

const AVCaptureDeviceType AVCaptureDeviceTypeBuiltInWideAngleCamera =
    "AVCaptureDeviceTypeBuiltInWideAngleCamera";
const AVMediaType AVMediaTypeVideo = "vide";
const AVMediaType AVMediaTypeAudio = "soun";
const AVCaptureSessionPreset AVCaptureSessionPresetHigh = "AVCaptureSessionPresetHigh";
const AVCaptureSessionPreset AVCaptureSessionPresetMedium = "AVCaptureSessionPresetMedium";
const AVCaptureSessionPreset AVCaptureSessionPresetLow = "AVCaptureSessionPresetLow";
const AVCaptureSessionPreset AVCaptureSessionPreset640x480 = "AVCaptureSessionPreset640x480";
const AVCaptureSessionPreset AVCaptureSessionPreset1280x720 = "AVCaptureSessionPreset1280x720";
const AVCaptureSessionPreset AVCaptureSessionPreset1920x1080 = "AVCaptureSessionPreset1920x1080";
const std::string AVFoundationErrorDomain = "AVFoundationErrorDomain";

namespace platform::avfoundation {
namespace {

// Every field is guarded by mutex. running holds weak references, so a session released without
// stopRunning drops out instead of being kept alive. in_flight counts blocks queued by any session
// that have not finished, and idle is signalled when it returns to 0.
struct Registry {
  std::mutex mutex;
  std::condition_variable idle;
  Camera camera;
  std::vector<std::weak_ptr<AVCaptureSession>> running;
  int in_flight = 0;
};

Registry& TheRegistry() {
  // Allocated once and never deleted, so the registry stays usable from blocks or destructors that
  // run during static destruction.
  static Registry* registry = new Registry;
  return *registry;
}

// Copies the live entries as strong references so the caller can deliver without holding the
// registry lock; expired entries are skipped here and pruned by SetRunning.
std::vector<std::shared_ptr<AVCaptureSession>> RunningSessions() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<std::shared_ptr<AVCaptureSession>> sessions;
  for (const auto& weak : r.running) {
    if (auto s = weak.lock()) sessions.push_back(std::move(s));
  }
  return sessions;
}

void SetRunning(const std::shared_ptr<AVCaptureSession>& session, bool running) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Removing the session before adding it leaves each session in the list at most once, however
  // often this is called; expired entries are pruned on the same pass.
  std::erase_if(r.running, [&](const std::weak_ptr<AVCaptureSession>& s) {
    return s.expired() || s.lock() == session;
  });
  if (running) r.running.push_back(session);
}

void ChangeInFlight(int delta) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.in_flight += delta;
  // Only the transition to 0 wakes WaitForDeliveries, and its predicate re-checks the count, so a
  // count that rises again before the waiter runs keeps it waiting.
  if (r.in_flight == 0) r.idle.notify_all();
}

struct FrameSize {
  size_t width, height;
};

// An explicit camera size wins only when both dimensions are positive: width 64 with height 0
// falls through to the preset. High, 1280x720, an empty preset and any unknown string all reach
// the final 1280x720 case.
FrameSize SizeFor(const Camera& camera, const AVCaptureSessionPreset& preset) {
  if (camera.width > 0 && camera.height > 0) return {camera.width, camera.height};
  if (preset == AVCaptureSessionPreset1920x1080) return {1920, 1080};
  if (preset == AVCaptureSessionPreset640x480) return {640, 480};
  if (preset == AVCaptureSessionPresetMedium) return {480, 360};
  if (preset == AVCaptureSessionPresetLow) return {192, 144};
  return {1280, 720};
}

// A painted frame with presentation time index / rate; count 1.
CMSampleBufferRef MakeFrame(const Camera& camera, const AVCaptureSessionPreset& preset,
                            int64_t index) {
  const FrameSize size = SizeFor(camera, preset);
  CVPixelBufferRef pixels = nullptr;
  CHECK_EQ(CVPixelBufferCreate(kCFAllocatorDefault, size.width, size.height,
                               kCVPixelFormatType_32BGRA, nullptr, &pixels),
           kCVReturnSuccess);
  CVPixelBufferLockBaseAddress(pixels, 0);
  auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddress(pixels));
  // Rows may be padded, so each row starts at y * stride rather than y * width * 4, and a painter
  // is given the same stride.
  const size_t stride = CVPixelBufferGetBytesPerRow(pixels);
  if (camera.painter) {
    camera.painter(base, stride, size.width, size.height, index);
  } else {
    for (size_t y = 0; y < size.height; ++y) {
      uint8_t* row = base + y * stride;
      for (size_t x = 0; x < size.width; ++x) {
        // Default fill sets blue, green and red to 128 with opaque alpha, so byte 0 reads 128.
        row[4 * x + 0] = row[4 * x + 1] = row[4 * x + 2] = 128;
        row[4 * x + 3] = 255;
      }
    }
  }
  CVPixelBufferUnlockBaseAddress(pixels, 0);
  // A frame rate of 0 or below is treated as 1 so the timescale is never 0. With rate 30, frame 3
  // gets duration 1/30 s and presentation time 3/30 = 0.1 s; the decode time stays invalid.
  const int32_t rate = std::max<int32_t>(camera.frame_rate, 1);
  const CMSampleTimingInfo timing = {CMTimeMake(1, rate), CMTimeMake(index, rate), kCMTimeInvalid};
  CMSampleBufferRef sample = nullptr;
  CHECK_EQ(CMSampleBufferCreateReadyWithImageBuffer(kCFAllocatorDefault, pixels, nullptr, &timing,
                                                    &sample),
           0);
  // The reference from CVPixelBufferCreate is dropped here; the returned sample is what the caller
  // releases.
  CVPixelBufferRelease(pixels);
  return sample;
}

}  // namespace

void SetCamera(Camera camera) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.camera = std::move(camera);
}

Camera GetCamera() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.camera;
}

int DeliverFrame() {
  int queued = 0;
  // Sums across sessions: two running sessions, each with one output that has a delegate and a
  // queue, give 2. Sessions that are stopped or lack a camera input add 0.
  for (const auto& session : RunningSessions()) queued += session->DeliverNextFrame();
  return queued;
}

int DeliverSampleBuffer(CMSampleBufferRef sample) {
  platform::objc::RequireArgument(sample, "DeliverSampleBuffer", "sample");
  int queued = 0;
  for (const auto& session : RunningSessions()) queued += session->Deliver(sample);
  return queued;
}

void WaitForDeliveries() {
  Registry& r = TheRegistry();
  std::unique_lock<std::mutex> lock(r.mutex);
  // Waits on the registry-wide count, so blocks of sessions that were stopped or released after
  // queuing are still waited for.
  r.idle.wait(lock, [&] { return r.in_flight == 0; });
}

}  // namespace platform::avfoundation

// Device and input.

std::shared_ptr<AVCaptureDevice> AVCaptureDevice::defaultDeviceWithDeviceType(
    const AVCaptureDeviceType& type, const AVMediaType& media_type,
    AVCaptureDevicePosition position) {
  // Reads a snapshot of the camera, so a later SetCamera does not change a device already made;
  // each call builds a new device object.
  const platform::avfoundation::Camera camera = platform::avfoundation::GetCamera();
  if (!camera.has_front_camera || type != AVCaptureDeviceTypeBuiltInWideAngleCamera ||
      media_type != AVMediaTypeVideo || position != AVCaptureDevicePositionFront) {
    return nullptr;
  }
  return std::make_shared<AVCaptureDevice>(type, position, camera.field_of_view);
}

AVCaptureDevice::AVCaptureDevice(AVCaptureDeviceType type, AVCaptureDevicePosition position,
                                 float fov)
    : type_(std::move(type)),
      position_(position),
      format_(std::make_shared<AVCaptureDeviceFormat>(fov)) {}

std::shared_ptr<AVCaptureDeviceInput> AVCaptureDeviceInput::initWithDevice(
    std::shared_ptr<AVCaptureDevice> device, std::shared_ptr<NSError>* error) {
  // A null device and a refusing camera give the same error code; the error is written only when
  // the caller passed somewhere to put it.
  if (device == nullptr || platform::avfoundation::GetCamera().input_fails) {
    if (error != nullptr) {
      *error = NSError::errorWithDomain(AVFoundationErrorDomain, AVErrorDeviceNotConnected, {});
    }
    return nullptr;
  }
  return std::shared_ptr<AVCaptureDeviceInput>(new AVCaptureDeviceInput(std::move(device)));
}

// Video data output.

std::shared_ptr<AVCaptureVideoDataOutput> AVCaptureVideoDataOutput::init() {
  return std::shared_ptr<AVCaptureVideoDataOutput>(new AVCaptureVideoDataOutput);
}

AVCaptureVideoDataOutput::VideoSettings AVCaptureVideoDataOutput::videoSettings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_;
}

void AVCaptureVideoDataOutput::setVideoSettings(VideoSettings settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_ = std::move(settings);
}

void AVCaptureVideoDataOutput::setSampleBufferDelegate(
    std::weak_ptr<AVCaptureVideoDataOutputSampleBufferDelegate> delegate, dispatch_queue_t queue) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
  queue_ = std::move(queue);
}

std::shared_ptr<AVCaptureVideoDataOutputSampleBufferDelegate>
AVCaptureVideoDataOutput::sampleBufferDelegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_.lock();
}

dispatch_queue_t AVCaptureVideoDataOutput::sampleBufferCallbackQueue() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_;
}

// Session.

std::shared_ptr<AVCaptureSession> AVCaptureSession::init() {
  return std::shared_ptr<AVCaptureSession>(new AVCaptureSession);
}

AVCaptureSession::~AVCaptureSession() = default;

AVCaptureSessionPreset AVCaptureSession::sessionPreset() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // An unset preset reads as High while the stored string stays empty; SizeFor maps an empty
  // string to 1280x720 too, so frame size and reported preset agree.
  return preset_.empty() ? AVCaptureSessionPresetHigh : preset_;
}

void AVCaptureSession::setSessionPreset(const AVCaptureSessionPreset& preset) {
  std::lock_guard<std::mutex> lock(mutex_);
  preset_ = preset;
}

bool AVCaptureSession::canAddInput(const std::shared_ptr<AVCaptureInput>& input) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return input != nullptr && std::find(inputs_.begin(), inputs_.end(), input) == inputs_.end();
}

void AVCaptureSession::addInput(std::shared_ptr<AVCaptureInput> input) {
  // canAddInput takes and releases mutex_ itself, so the lock here is taken only afterwards;
  // std::mutex is not recursive.
  if (!canAddInput(input)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  inputs_.push_back(std::move(input));
}

bool AVCaptureSession::canAddOutput(const std::shared_ptr<AVCaptureOutput>& output) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return output != nullptr && std::find(outputs_.begin(), outputs_.end(), output) == outputs_.end();
}

void AVCaptureSession::addOutput(std::shared_ptr<AVCaptureOutput> output) {
  if (!canAddOutput(output)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  outputs_.push_back(std::move(output));
}

std::vector<std::shared_ptr<AVCaptureInput>> AVCaptureSession::inputs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return inputs_;
}

std::vector<std::shared_ptr<AVCaptureOutput>> AVCaptureSession::outputs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outputs_;
}

void AVCaptureSession::startRunning() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return;
    // The frame count goes on from before a stop, as a camera's host clock does.
    running_ = true;
  }
  // Registered after releasing mutex_; in this file the session lock and the registry lock are
  // never held together.
  platform::avfoundation::SetRunning(shared_from_this(), true);
}

void AVCaptureSession::stopRunning() {
  // Leaving the registry first stops DeliverFrame from picking the session up; clearing running_
  // then makes Deliver refuse anything new.
  platform::avfoundation::SetRunning(shared_from_this(), false);
  std::unique_lock<std::mutex> lock(mutex_);
  running_ = false;
  const std::thread::id me = std::this_thread::get_id();
  idle_.wait(lock, [&] {
    // Deliveries whose callback is running on this thread are excluded, because a delegate that
    // calls stopRunning from captureOutput is itself still in flight and a wait for 0 would never
    // end. Example: a block on thread T calls stopRunning with in_flight_ 1 and T in the multiset
    // once, so the wait ends at once.
    return in_flight_ == static_cast<int>(delivering_threads_.count(me));
  });
}

bool AVCaptureSession::isRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

bool AVCaptureSession::HasCameraInput() const {
  for (const auto& input : inputs_) {
    // Any AVCaptureDeviceInput counts, whatever device it wraps.
    if (dynamic_cast<AVCaptureDeviceInput*>(input.get()) != nullptr) return true;
  }
  return false;
}

int AVCaptureSession::DeliverNextFrame() {
  AVCaptureSessionPreset preset;
  int64_t index;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ || !HasCameraInput()) return 0;
    preset = preset_;
    // The index is taken under the lock and advances even when no output receives the frame, so
    // concurrent callers never share an index and times keep increasing.
    index = frame_index_++;
  }
  CMSampleBufferRef sample =
      platform::avfoundation::MakeFrame(platform::avfoundation::GetCamera(), preset, index);
  const int queued = Deliver(sample);
  // Deliver retains the sample for each block it queues, so the reference from MakeFrame can be
  // dropped at once.
  CFRelease(sample);
  return queued;
}

int AVCaptureSession::Deliver(CMSampleBufferRef sample) {
  platform::objc::RequireArgument(sample, "AVCaptureSession::Deliver", "sample");
  std::vector<std::shared_ptr<AVCaptureOutput>> outputs;
  std::shared_ptr<AVCaptureConnection> connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return 0;
    // Outputs and connection are copied so the loop, which takes each output's own mutex and
    // dispatches, runs without holding mutex_.
    outputs = outputs_;
    connection = connection_;
  }
  int queued = 0;
  for (const auto& output : outputs) {
    auto video = std::dynamic_pointer_cast<AVCaptureVideoDataOutput>(output);
    if (video == nullptr) continue;
    dispatch_queue_t queue = video->sampleBufferCallbackQueue();
    // The delegate is checked here and again in the block. An output counts toward the result only
    // if its delegate is alive now, and the block skips the callback if the delegate has gone by
    // then.
    if (queue == nullptr || video->sampleBufferDelegate() == nullptr) continue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Both counts rise before dispatch_async, so stopRunning and WaitForDeliveries account for
      // the block even before it starts.
      ++in_flight_;
    }
    platform::avfoundation::ChangeInFlight(1);
    CFRetain(sample);
    // self keeps the session alive for the block, which uses this and mutex_. The block releases
    // the retained sample whether or not the delegate is still there.
    dispatch_async(queue, [this, self = shared_from_this(), video, connection, sample] {
      if (auto delegate = video->sampleBufferDelegate()) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Recording the thread lets a stopRunning called from inside captureOutput skip this
          // delivery. A multiset with one matching element erased keeps the count right when
          // deliveries on one thread nest.
          delivering_threads_.insert(std::this_thread::get_id());
        }
        delegate->captureOutput(video, sample, connection);
        std::lock_guard<std::mutex> lock(mutex_);
        delivering_threads_.erase(delivering_threads_.find(std::this_thread::get_id()));
      }
      CFRelease(sample);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        --in_flight_;
        // The session count drops first, then the registry count, each under its own lock taken
        // separately.
        idle_.notify_all();
      }
      platform::avfoundation::ChangeInFlight(-1);
    });
    ++queued;
  }
  return queued;
}
