// QVXFaceMeshGraph: the bridge between a face session and the dataflow graph that tracks faces.
//
// The driver loads the face graph's configuration from the "OstrellFaceResources" bundle, sets
// the number of faces (and, in run mode 2, the lips and eye refinement models) on every
// "LandmarksDetectorCalculatorMetal" node, and starts a PellumoGraph over it. Per camera frame
// it keeps the pixel buffer under the frame's graph timestamp and sends, at that timestamp and in
// this order, "quorrel_face_space_parameters", "pre_rotation", "input_frames" and "sequence_id".
// Each packet of "face_transform" becomes a QVXAugmentedFaceFrame (the held frame's image, time
// and rotation; only the first face of the list) handed to the delegate on the graph's thread;
// then every frame held at or before the packet's timestamp is let go.
//
//   auto driver = QVXFaceMeshGraph::initWithFieldOfView(60, /*runMode=*/1, /*maxFaces=*/1);
//   driver->setDelegate(session);          // receives didOutputFace on a graph thread
//   driver->updateWithPixelBuffer(buffer, /*timestamp=*/0.033, /*rotation=*/90,
//                                 /*canDropFrame=*/true);
//
// A frame is let go by an output at or after its time or, on a graph made by
// createFaceMeshPellumoGraphWithRunMode, once the graph has passed the frame's time without an
// output (as it does while its models load); no frame is delivered for it then. So droppable
// frames sent from the first one on are not refused for ever. A frame that "input_frames" did
// not take (the graph never started, has stopped or failed) is not kept. A graph that did not
// start is logged ("Error starting: ...") and so is the first failed send of each stream; the
// updates go on answering true. A graph that fails once started (a model or face-model file
// found damaged or missing as it loads) is logged once, as it fails ("Error running the graph:
// ..."); its held frames are let go at once, no later output is delivered, and every later
// update answers false and sends nothing. A frame time that is not a
// usable graph timestamp (NaN, infinite, out of range, or landing on a reserved timestamp) is
// refused and logged.
//
// Frame times must increase: the graph takes a stream's packets only in increasing timestamp
// order and fails for good on one that is not, so a frame whose graph timestamp is not after
// that of the last frame sent (a repeated time, a clock that went back, two times within one
// microsecond) is refused and logged, and later frames go on as before. So is a frame the
// graph cannot process: a pixel format without a GL texture format (32RGBA), a bi-planar 4:2:0
// frame narrower or lower than 2 pixels, or a side over 16384 pixels, the GL texture size limit
// (upright 32BGRA frames, which the graph does not map as a texture, may be of any size). A
// refused frame is neither held nor sent and does not count as the last frame sent.
//
// Rotations are snapped to a quarter turn as the session snaps them (snapRotation): the graph's
// scaler turns frames by quarter turns only, and the space parameters sent with a frame are
// those of the upright frame the scaler makes from it.
//
// The graph works with a field of view of more than 0 and less than 180 degrees and with 1 to
// 2147483647 faces (the checks of its face-transform and landmarks nodes); any other value
// would fail it at its first frame. So the factories refuse such a value (no driver, one log
// line naming it and what is accepted), and setFieldOfView keeps the field of view it had. A
// frame whose space parameters the graph would still refuse (a field of view that the frame's
// aspect, at rotation 0 or 180, turns into a vertical one outside that range) is refused like
// any other frame the graph cannot process.
//
// Updates may come from several threads: they are taken one at a time, so the four sends of one
// frame never mix with another frame's, and a frame whose time is then not after the last one
// sent is refused as above. Outputs may arrive on any graph thread meanwhile. The last owner may
// let the driver go from any thread, a graph thread within an output included: the graph's run
// then ends on another thread, after that output has returned.
//
// The factories hand out shared_ptrs and make the driver the facade's delegate. A driver kept
// by value, as a member or in a unique_ptr (the constructor is public) never hands itself out,
// so every call works on it; what its constructor leaves out is being the facade's delegate,
// which is held weakly and so takes a shared_ptr: such a driver gets no outputs, the frames it
// sends stay held until it goes, and with two held it refuses droppable frames.
#ifndef FACE_SDK_FACE_MESH_GRAPH_H_
#define FACE_SDK_FACE_MESH_GRAPH_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "face_geometry/space_parameters.h"
#include "face_sdk/augmented_face_frame.h"
#include "gpu/pellumo_graph.h"
#include "graph/packet.h"
#include "graph/timestamp.h"
#include "graph_config/calculator.pb.h"
#include "platform/corevideo/pixel_buffer.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/ns_url.h"

// What a face-mesh driver hands its delegate: one frame per graph output.
class QVXFaceMeshGraphDelegate {
 public:
  virtual ~QVXFaceMeshGraphDelegate() = default;
  virtual void didOutputFace(std::shared_ptr<QVXAugmentedFaceFrame> frame) = 0;
};

// One frame in flight: its pixel buffer (retained while the holder lives), time and rotation.
class QVXPixBufHolder {
 public:
  static std::shared_ptr<QVXPixBufHolder> initWithPixBuf(CVPixelBufferRef pixBuf,
                                                         double timestamp,
                                                         unsigned long preprocessRotation);

  QVXPixBufHolder(CVPixelBufferRef pixBuf, double timestamp, unsigned long preprocessRotation);
  ~QVXPixBufHolder();
  QVXPixBufHolder(const QVXPixBufHolder&) = delete;
  QVXPixBufHolder& operator=(const QVXPixBufHolder&) = delete;

  CVPixelBufferRef pixBuf() const { return pixBuf_; }
  // Seconds, as the host gave them.
  double timestamp() const { return timestamp_; }
  // Degrees: 0, 90, 180 or 270.
  unsigned long preprocessRotation() const { return preprocessRotation_; }
  void setPreprocessRotation(unsigned long rotation) { preprocessRotation_ = rotation; }

 private:
  const CVPixelBufferRef pixBuf_;
  const double timestamp_;
  unsigned long preprocessRotation_;
};

class QVXFaceMeshGraph : public PellumoGraphDelegate,
                         public std::enable_shared_from_this<QVXFaceMeshGraph> {
 public:
  // The "OstrellFaceResources" bundle beside the SDK's code; null when it is missing.
  static std::shared_ptr<NSBundle> graphResourceBundle();
  // The configuration in the file at `url`. A file that is missing or does not parse gives an
  // empty configuration (which cannot start); a file that cannot be read, is empty or does not
  // parse is named in an error line.
  static pellumo::CalculatorGraphConfig loadGraphConfigWithURL(const std::shared_ptr<NSURL>& url);
  // Loads and edits the face graph's configuration and starts a facade over it, observing
  // "face_transform". The graph also tells the facade's delegate, when it is a driver, of every
  // frame it passes without an output (releaseUnansweredFrame). A failed start is logged
  // ("Error starting: ..."); the facade is returned either way.
  static std::shared_ptr<PellumoGraph> createFaceMeshPellumoGraphWithRunMode(
      unsigned long runMode, unsigned long maxFaces);

  // What the face graph works with, for the log lines and errors that refuse other values.
  static constexpr char kUsableFieldsOfView[] = "more than 0 and less than 180 degrees";
  static constexpr char kUsableMaxFaces[] = "1 to 2147483647 faces";
  // What a log line or error says of a refused value, e.g. "a field of view of 0 degrees: the
  // face graph takes more than 0 and less than 180 degrees" (a float as the shortest text that
  // reads back as it).
  static std::string fieldOfViewRefusal(float degrees);
  static std::string maxFacesRefusal(unsigned long maxFaces);
  // Whether the graph works with a field of view of `degrees` across the pixel buffer's width:
  // the check its face-transform node makes of every frame's vertical field of view, which at a
  // quarter turn is this one as it is.
  static bool isUsableFieldOfView(float degrees);
  // Whether the graph's landmarks node takes `maxFaces` as its face count (its own check).
  static bool isUsableMaxFaces(unsigned long maxFaces);
  // The nearest of 0, 90, 180 and 270 degrees, 315 and above back to 0. A value of 2^63 or more
  // is a negative angle that reached the unsigned parameter (-90 is 270).
  static unsigned long snapRotation(unsigned long degrees);

  // `fieldOfView`: degrees across the pixel buffer's width. Null, after one log line, for a
  // field of view or face count the graph does not work with (see above).
  static std::shared_ptr<QVXFaceMeshGraph> initWithFieldOfView(float fieldOfView,
                                                               unsigned long runMode,
                                                               unsigned long maxFaces);
  // A driver over `pellumoGraph`, which must not be started yet if its outputs are to arrive
  // here (the driver makes itself its delegate). Null, after one log line, for a field of view
  // the graph does not work with.
  static std::shared_ptr<QVXFaceMeshGraph> initWithFieldOfView(
      float fieldOfView, std::shared_ptr<PellumoGraph> pellumoGraph);

  // Use the factories above: this does not make the driver the facade's delegate. A null
  // `pellumoGraph` makes a driver that sends nothing: each update refuses the frames a graph
  // could not take (answering false), keeps no frame, logs the first failed send of each stream
  // and answers true, as over a graph that never started.
  QVXFaceMeshGraph(float fieldOfView, std::shared_ptr<PellumoGraph> pellumoGraph);
  ~QVXFaceMeshGraph() override;

  // Waits until the graph has nothing queued or running, so that no graph thread holds this
  // driver or its delegate any longer: the frames still in the graph are finished and handed
  // over first. Returns at once without a graph, when the graph never started, and on one of
  // the graph's own threads (which would wait for itself). A failed graph's failure is not
  // logged again.
  void waitUntilGraphIdle();

  std::shared_ptr<QVXFaceMeshGraphDelegate> delegate() const;
  void setDelegate(std::weak_ptr<QVXFaceMeshGraphDelegate> delegate);
  const std::shared_ptr<PellumoGraph>& meshPellumoGraph() const { return meshPellumoGraph_; }
  float fieldOfView() const { return fieldOfView_.load(); }
  // Keeps the field of view it had, and logs one line, when the graph does not work with
  // `degrees`.
  void setFieldOfView(float degrees);
  int32_t sequenceId() const;
  // Frames held now.
  size_t heldFrameCount() const;

  // The camera's space parameters for `pixelBuffer` turned by `rotation` degrees (snapped).
  quorrel::face_transform::CameraFrameSpaceParameters buildQuorrelFaceSpaceParameters(
      CVPixelBufferRef pixelBuffer, unsigned long rotation) const;

  // Keeps the frame and sends it into the graph at `recognitionRotation` snapped. False when the
  // frame was refused: two frames were already held and `canDropFrame` is set, `timestamp` is
  // not a usable time or not after the last frame's sent, or the graph cannot process the frame
  // (see above), a null `pixelBuffer` among them. May be called from several threads; they are
  // taken one at a time.
  virtual bool updateWithPixelBuffer(CVPixelBufferRef pixelBuffer, double timestamp,
                                     unsigned long recognitionRotation, bool canDropFrame);

  // Lets go of the frame held at `timestamp`, which the graph has passed without an output; no
  // frame is delivered for it. Called on a graph thread.
  void releaseUnansweredFrame(const kaldren::Timestamp& timestamp);

  // The facade's output callback: `packet` holds the list of optional face transforms.
  using PellumoGraphDelegate::pellumoGraph;
  bool respondsToSelector(Selector selector) const override {
    return selector == Selector::kDidOutputPacket;
  }
  void pellumoGraph(PellumoGraph* graph, const kaldren::Packet& packet,
                    const std::string& streamName) override;
  // The facade's failure callback: the started graph has failed for good.
  void pellumoGraph(PellumoGraph* graph, const std::shared_ptr<NSError>& error) override;

 private:
  // The graph's failure, once: logs it, then lets every held frame go.
  void graphDidFail(const std::shared_ptr<NSError>& error);
  void releaseHeldFrames();
  // Logs a failed send of the stream numbered `stream` (0 to 2) unless one was logged before:
  // every later frame would fail the same way.
  void logSendFailure(int stream, const char* format, const std::shared_ptr<NSError>& error);

  std::weak_ptr<QVXFaceMeshGraphDelegate> delegate_;
  mutable std::mutex delegate_mutex_;
  std::shared_ptr<PellumoGraph> meshPellumoGraph_;
  std::atomic<float> fieldOfView_;

  // Held frames by graph timestamp (microseconds).
  mutable std::mutex pixelBuffers_mutex_;
  std::map<int64_t, std::shared_ptr<QVXPixBufHolder>> pixelBuffers_;

  // Set once, after the failure was logged; checked by every update.
  std::atomic<bool> graphFailed_{false};
  std::mutex graphFailed_mutex_;

  // Held through each update, so that updates from several threads are taken one at a time:
  // guards the fields below.
  mutable std::mutex update_mutex_;
  unsigned loggedSendFailures_ = 0;  // one bit per stream
  int32_t currentWidth_ = 0;
  int32_t currentHeight_ = 0;
  unsigned long currentRotation_ = 0;
  int32_t sequenceId_ = 0;
  // The graph timestamp of the last frame sent; below every usable timestamp before the first.
  int64_t lastSentTimestamp_ = kaldren::Timestamp::Min().Value();
};

#endif  // FACE_SDK_FACE_MESH_GRAPH_H_
