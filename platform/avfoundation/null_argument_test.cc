// Every pointer and function parameter of the capture stand-in's calls, given a null: allowed
// and harmless, or refused at the call with a std::invalid_argument naming the call and the
// parameter. Each row then delivers a frame, where a kept null would be used.

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/avfoundation/capture.h"
#include "platform/objc/null_argument_testing.h"

namespace {

class CountingDelegate : public AVCaptureVideoDataOutputSampleBufferDelegate {
 public:
  void captureOutput(const std::shared_ptr<AVCaptureOutput>&, CMSampleBufferRef,
                     const std::shared_ptr<AVCaptureConnection>&) override {
    ++frames;
  }
  std::atomic<int> frames{0};
};

// A running front-camera session with one output and its delegate.
struct Capture {
  std::shared_ptr<CountingDelegate> delegate = std::make_shared<CountingDelegate>();
  std::shared_ptr<AVCaptureVideoDataOutput> output = AVCaptureVideoDataOutput::init();
  std::shared_ptr<AVCaptureSession> session = AVCaptureSession::init();

  Capture() {
    platform::avfoundation::Camera camera;
    camera.width = 8;
    camera.height = 4;
    platform::avfoundation::SetCamera(camera);
    session->addInput(AVCaptureDeviceInput::initWithDevice(
        AVCaptureDevice::defaultDeviceWithDeviceType(AVCaptureDeviceTypeBuiltInWideAngleCamera,
                                                     AVMediaTypeVideo,
                                                     AVCaptureDevicePositionFront),
        nullptr));
    output->setSampleBufferDelegate(
        delegate, dispatch_queue_create("capture delegate", DISPATCH_QUEUE_SERIAL));
    session->addOutput(output);
    session->startRunning();
  }
  ~Capture() {
    session->stopRunning();
    platform::avfoundation::SetCamera({});
  }

  // The session delivers its next frame to the delegate.
  void StillDelivers() {
    const int before = delegate->frames;
    EXPECT_EQ(session->inputs().size(), 1u);
    EXPECT_EQ(session->outputs().size(), 1u);
    EXPECT_EQ(platform::avfoundation::DeliverFrame(), 1);
    platform::avfoundation::WaitForDeliveries();
    EXPECT_EQ(delegate->frames, before + 1);
  }
};

struct Row {
  std::string name;
  std::function<void(Capture& c)> call;
  std::string outcome = "works";
};

TEST(AVFoundationNullArguments, AreAllowedOrRefusedAtTheCall) {
  const std::vector<Row> rows = {
      {"DeliverSampleBuffer(null)",
       [](Capture&) { platform::avfoundation::DeliverSampleBuffer(nullptr); },
       "DeliverSampleBuffer: sample must not be null"},
      {"AVCaptureSession::Deliver(null)", [](Capture& c) { c.session->Deliver(nullptr); },
       "AVCaptureSession::Deliver: sample must not be null"},
      {"AVCaptureDeviceInput::initWithDevice(null)",
       [](Capture&) {
         std::shared_ptr<NSError> error;
         EXPECT_EQ(AVCaptureDeviceInput::initWithDevice(nullptr, &error), nullptr);
         ASSERT_NE(error, nullptr);
         EXPECT_EQ(error->code(), AVErrorDeviceNotConnected);
         EXPECT_EQ(AVCaptureDeviceInput::initWithDevice(nullptr, nullptr), nullptr);
       }},
      {"AVCaptureSession::addInput(null) and addOutput(null)",
       [](Capture& c) {
         EXPECT_FALSE(c.session->canAddInput(nullptr));
         EXPECT_FALSE(c.session->canAddOutput(nullptr));
         c.session->addInput(nullptr);
         c.session->addOutput(nullptr);
       }},
      {"setSampleBufferDelegate with a null queue, then back",
       [](Capture& c) {
         auto queue = c.output->sampleBufferCallbackQueue();
         c.output->setSampleBufferDelegate(c.delegate, nullptr);
         EXPECT_EQ(platform::avfoundation::DeliverFrame(), 0);
         c.output->setSampleBufferDelegate(c.delegate, queue);
       }},
      {"setSampleBufferDelegate with an empty delegate, then back",
       [](Capture& c) {
         auto queue = c.output->sampleBufferCallbackQueue();
         c.output->setSampleBufferDelegate({}, queue);
         EXPECT_EQ(platform::avfoundation::DeliverFrame(), 0);
         c.output->setSampleBufferDelegate(c.delegate, queue);
       }},
      {"a camera with an empty painter",
       [](Capture&) {
         platform::avfoundation::Camera camera = platform::avfoundation::GetCamera();
         camera.painter = nullptr;
         platform::avfoundation::SetCamera(camera);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Capture c;

    EXPECT_EQ(platform::objc::NullArgumentOutcome([&] { row.call(c); }), row.outcome);

    c.StillDelivers();
  }
}

}  // namespace
