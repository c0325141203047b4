// QVXAugmentedFaceSession: the face SDK's entry point for a host.
//
// A session is made with the camera's field of view, takes camera frames (pixel buffer, time
// in seconds, rotation in degrees) and hands every tracked result, a QVXAugmentedFaceFrame, to
// its delegate on the delegate queue (the main queue when none is set). It also records usage
// events: the session start, faces appearing and disappearing, and changes of the output frame
// rate.
//
//   class Host : public QVXAugmentedFaceSessionDelegate {
//     void didUpdateFrame(std::shared_ptr<QVXAugmentedFaceFrame> frame) override { ... }
//   };
//
//   std::shared_ptr<NSError> error;
//   auto session = QVXAugmentedFaceSession::initWithFieldOfView(/*degrees=*/60, &error);
//   if (session == nullptr) return;                   // error: domain "QVXAugmentedFaceSession"
//   session->setDelegate(host);                        // held weakly
//   session->setDelegateQueue(dispatch_queue_create("frames", DISPATCH_QUEUE_SERIAL));
//   session->updateWithPixelBuffer(buffer, /*timestamp=*/0.033, /*recognitionRotation=*/90);
//
// Rotations are snapped to 0, 90, 180 or 270 (the nearest, 315 and above back to 0; a negative
// angle, which reaches the unsigned parameter as 2^64 minus it, counts back from 360). The
// three-argument update lets the session drop a frame while two are still in the graph; it then
// answers false. Creation fails, with an error of the domain above, on an OS version below
// "11.0" (code -1) and for a field of view or face count the face graph does not work with
// (code -2 and one log line, both naming the value and what is accepted: more than 0 and less
// than 180 degrees, 1 to 2147483647 faces); graph failures are only logged. The first creation
// in a process also sets up the SDK's usage logging (QVXLogger::setUpForThirdPartyLogging) on
// supported systems.
//
// Updates may come from several threads; the driver takes them one at a time. Results arrive on
// a graph thread and are passed on to the delegate queue asynchronously, so the graph never
// waits for the host. At most kMaxWaitingResults of them wait for the delegate queue: when it
// falls behind (it is the main queue and the host runs no main loop, or the delegate takes
// longer than a frame), a newer result takes the place of the oldest one not yet delivered,
// whose frame is let go; one line is logged for each run of such drops (a run ends once the
// queue has caught up). A delegate that keeps up gets every result; a serial queue gets them one
// at a time, in order. A waiting result holds its delegate weakly, as the session does: a
// delegate let go of before the result is delivered gets no call, and a delegate may own its
// queue, suspended or not, without keeping itself alive. Each result goes to the delegate and
// queue set when it is made: after setDelegateQueue() the new queue gets every later result,
// whatever the old one does, and results still waiting for the old queue are delivered there if
// it runs before a newer result is delivered or takes their place, else let go (a suspended queue
// that the host lets go of, or that goes with its delegate, takes them with it).
//
// Letting go of the session is all a host does at the end: when the host's last reference goes,
// the frames still in the graph are finished (their results still go to the delegate queue),
// and the session with its driver and graph is let go of on that same thread, before the
// release returns, unless the host holds the driver too. A return from main right after is then
// safe: nothing of the session runs while the program's static objects go. Results already
// queued on the delegate queue run there as the queue's other blocks do. A session dropped while
// its models still load does not wait for them: the load ends on its own thread and is thrown
// away, and it does not hold up the process's end either.
// The frame-rate estimate reads the wall clock (platform/foundation/ns_date.h) when each result
// arrives: the integer part of 44 over the time spanned by the last 45 results.
//
// The factories hand out shared_ptrs and make the driver report to the session. A session
// kept by value, as a member or in a unique_ptr (the constructor is public) never hands itself
// out, so every call works on it; what its constructor leaves out is the driver's report, which
// holds its delegate weakly and so takes a shared_ptr: the driver of such a session reports to
// whatever delegate it has, and the session's delegate gets only what `didOutputFace` is
// handed.
#ifndef FACE_SDK_AUGMENTED_FACE_SESSION_H_
#define FACE_SDK_AUGMENTED_FACE_SESSION_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "face_sdk/augmented_face_frame.h"
#include "face_sdk/face_mesh_graph.h"
#include "face_sdk/logger.h"
#include "platform/corevideo/pixel_buffer.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/ns_date.h"
#include "platform/foundation/ns_error.h"

inline constexpr int64_t kCanDropFrames = 1;
inline constexpr int64_t kFramerateChangeUpdateWindow = 45;
inline constexpr int64_t DEFAULT_MAX_FACES = 1;
extern const char* const QVXAugmentedFaceSessionErrorDomain;  // "QVXAugmentedFaceSession"
// The creation error's code for a field of view or face count the face graph does not work with.
inline constexpr long QVXAugmentedFaceSessionErrorUnusableParameter = -2;

class QVXAugmentedFaceSessionDelegate {
 public:
  virtual ~QVXAugmentedFaceSessionDelegate() = default;
  virtual void didUpdateFrame(std::shared_ptr<QVXAugmentedFaceFrame> frame) = 0;
};

class QVXAugmentedFaceSession : public QVXFaceMeshGraphDelegate,
                                public std::enable_shared_from_this<QVXAugmentedFaceSession> {
 public:
  // Results that may wait for the delegate queue at once.
  static constexpr size_t kMaxWaitingResults = 3;

  // Run mode 1, one face.
  static std::shared_ptr<QVXAugmentedFaceSession> initWithFieldOfView(
      float fieldOfView, std::shared_ptr<NSError>* error);
  // `fieldOfView`: degrees across the pixel buffer's width. Run mode 2 adds the lips and eye
  // refinement models. Only the first face is reported whatever `maxFaces` says. Null, with an
  // error when `error` is given, on an unsupported OS version (code -1) and for a field of view
  // or face count the face graph does not work with (code -2).
  static std::shared_ptr<QVXAugmentedFaceSession> initWithFieldOfView(
      float fieldOfView, unsigned long runMode, unsigned long maxFaces,
      std::shared_ptr<NSError>* error);
  // A session over an existing driver, which it makes report to itself. Null without a driver
  // (a driver factory that refused its parameters answers none).
  static std::shared_ptr<QVXAugmentedFaceSession> initWithFaceMeshGraph(
      std::shared_ptr<QVXFaceMeshGraph> faceMeshGraph);
  // The same, logging its usage events through `logger` instead of the pseudonymous
  // third-party logger (tests hand in a fake one and read what was logged); a null `logger`
  // logs no usage events.
  static std::shared_ptr<QVXAugmentedFaceSession> initWithFaceMeshGraph(
      std::shared_ptr<QVXFaceMeshGraph> faceMeshGraph, std::shared_ptr<QVXLogger> logger);

  std::shared_ptr<QVXAugmentedFaceSessionDelegate> delegate() const;
  void setDelegate(std::weak_ptr<QVXAugmentedFaceSessionDelegate> delegate);
  // Null means the main queue.
  dispatch_queue_t delegateQueue() const;
  void setDelegateQueue(dispatch_queue_t queue);
  // The latest frame produced; null before the first.
  std::shared_ptr<QVXAugmentedFaceFrame> currentFrame() const;

  // With frame dropping allowed. Every update goes to the driver, a null `pixelBuffer`
  // included, which the library's driver refuses as a frame the graph cannot process (false,
  // one log line); a session without a driver answers false and does nothing.
  bool updateWithPixelBuffer(CVPixelBufferRef pixelBuffer, double timestamp,
                             unsigned long recognitionRotation);
  // False when the frame was dropped.
  bool updateWithPixelBuffer(CVPixelBufferRef pixelBuffer, double timestamp,
                             unsigned long recognitionRotation, bool canDropFrame);

  // The driver's callback.
  void didOutputFace(std::shared_ptr<QVXAugmentedFaceFrame> frame) override;

  const std::shared_ptr<QVXFaceMeshGraph>& faceMeshGraph() const { return faceMeshGraph_; }
  // The usage logger of this session.
  const std::shared_ptr<QVXLogger>& logger() const { return logger_; }

  // Use the factories above: this does not make the driver report to the session. Both may be
  // null: without a driver every update answers false and sends nothing; without a logger no
  // usage event is logged.
  QVXAugmentedFaceSession(std::shared_ptr<QVXFaceMeshGraph> faceMeshGraph,
                          std::shared_ptr<QVXLogger> logger);

 private:
  // Lets tests see how many blocks are counted for the delegate queues.
  friend class AugmentedFaceSessionTestPeer;
  // Blocks queued for the delegate, on any queue, that have neither run nor gone unrun.
  size_t queuedDeliveryCount() const;

  std::shared_ptr<NSDate> sessionStartDate() const;
  // Seconds from the session start to now; 0 before the start.
  double secondsSinceStart() const;
  void updateFramerate();
  void logFaceMeshInitialized();
  void logFaceDetected();
  void logFaceLost();
  void logFramerateChange();

  const std::shared_ptr<QVXFaceMeshGraph> faceMeshGraph_;
  const std::shared_ptr<QVXLogger> logger_;
  // Results waiting for the delegate queue; shared with the blocks queued there, which may run
  // after the session has gone.
  class WaitingResults;
  const std::shared_ptr<WaitingResults> waitingResults_;

  mutable std::mutex mutex_;  // guards the four fields below
  std::weak_ptr<QVXAugmentedFaceSessionDelegate> delegate_;
  dispatch_queue_t delegateQueue_;
  std::shared_ptr<QVXAugmentedFaceFrame> currentFrame_;
  std::shared_ptr<NSDate> sessionStartDate_;

  // Touched on the output thread only.
  bool faceDetectedInLastFrame_ = false;
  std::vector<double> imageInputEventsBuffer_;
  unsigned long bufferHead_ = 0;
  unsigned long bufferSize_ = kFramerateChangeUpdateWindow;
  int32_t previousLoggedFramerate_ = 0;
};

#endif  // FACE_SDK_AUGMENTED_FACE_SESSION_H_
