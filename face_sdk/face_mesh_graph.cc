#include "face_sdk/face_mesh_graph.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "absl/types/optional.h"
#include "base/logging.h"
#include "face_geometry/space_parameters.h"
#include "face_ml/landmarks_detector_calculator.pb.h"
#include "face_ml/landmarks_detector_calculator_options_utils.h"
#include "face_ml/resource_util.h"
#include "face_sdk/augmented_face.h"
#include "face_sdk/transformation_utils.h"
#include "gpu/gpu_buffer_format.h"
#include "graph/timestamp.h"
#include "graph/tool/sink.h"
#include "platform/corevideo/pixel_format.h"
#include "platform/dispatch/dispatch.h"
#include "platform/foundation/ns_data.h"
#include "platform/foundation/ns_error.h"
#include "platform/foundation/system_log.h"

namespace {

constexpr char kGraphName[] = "sorvanti_mesh_468_video";
constexpr char kGraphType[] = "binarypb";
constexpr char kResourceBundleName[] = "OstrellFaceResources";
constexpr char kLandmarksCalculator[] = "LandmarksDetectorCalculatorMetal";
constexpr char kLipsModelPath[] =
    "OstrellFaceRefinementResources.bundle/facelips-full-2019_01_26-v0.f16.tflite";
constexpr char kEyesModelPath[] =
    "OstrellFaceRefinementResources.bundle/faceeyenbrow-full-2019_02_14-v0.f16.tflite";

constexpr char kSpaceParametersStream[] = "quorrel_face_space_parameters";
constexpr char kPreRotationStream[] = "pre_rotation";
constexpr char kInputFramesStream[] = "input_frames";
constexpr char kSequenceIdStream[] = "sequence_id";
constexpr char kFaceTransformStream[] = "face_transform";

using FaceTransforms = std::vector<absl::optional<quorrel::face_transform::Transform>>;

// The facade whose outputs this thread has delivered, so this thread is one of that graph's own.
thread_local const PellumoGraph* delivering_graph = nullptr;

// The graph timestamp of a host time in seconds: the microseconds rounded to nearest. None when
// the time is not finite, or the result lies outside the range of packet timestamps (the
// reserved values at both ends included).
std::optional<kaldren::Timestamp> GraphTimestamp(double seconds) {
  double micros = std::round(seconds * kaldren::Timestamp::kTimestampUnitsPerSecond);
  // 2^63 is exact as a double; every finite double below it converts.
  constexpr double kLimit = 9223372036854775808.0;
  if (!std::isfinite(micros) || micros >= kLimit || micros < -kLimit) return std::nullopt;
  int64_t value = static_cast<int64_t>(micros);
  if (value <= kaldren::Timestamp::Min().Value() || value >= kaldren::Timestamp::Max().Value()) {
    return std::nullopt;
  }
  return kaldren::Timestamp(value);
}

// The largest side of a GL texture (GL_MAX_TEXTURE_SIZE) on the OpenGL ES the graph runs on.
constexpr size_t kMaxTextureSide = 16384;

// Whether the face graph processes `pixelBuffer` captured at `rotation`; a frame it cannot
// process would fail the graph for good (or end the process), so it is refused here instead,
// and named in a log line. The graph's scaler passes an upright 32BGRA frame on as it is and
// maps every other frame as a GL texture: its format needs a texture format, each side must fit
// the texture size limit, and a bi-planar 4:2:0 frame needs a whole chroma texel.
bool IsProcessableFrame(CVPixelBufferRef pixelBuffer, unsigned long rotation) {
  if (pixelBuffer == nullptr) {
    NSLog("QVXFaceMeshGraph: refused a null pixel buffer");
    return false;
  }
  const OSType format = CVPixelBufferGetPixelFormatType(pixelBuffer);
  const pellumo::GpuBufferFormat gpu_format = pellumo::GpuBufferFormatForCVPixelFormat(format);
  if (gpu_format == pellumo::GpuBufferFormat::kFormatNone) {
    const platform::corevideo::PixelFormatLayout* layout =
        platform::corevideo::FindPixelFormat(format);
    NSLog(
        "QVXFaceMeshGraph: refused a frame of pixel format %s (0x%08x): the face graph takes "
        "32BGRA, 24RGB, OneComponent8, OneComponent16Half, OneComponent32Float, "
        "DepthFloat32, TwoComponent16Half, 64RGBAHalf, 128RGBAFloat, "
        "420YpCbCr8BiPlanarVideoRange and 420YpCbCr8BiPlanarFullRange",
        layout != nullptr ? layout->name : "(none)", static_cast<unsigned>(format));
    return false;
  }
  const size_t width = CVPixelBufferGetWidth(pixelBuffer);
  const size_t height = CVPixelBufferGetHeight(pixelBuffer);
  const bool bi_planar = gpu_format == pellumo::GpuBufferFormat::kFormat420v ||
                         gpu_format == pellumo::GpuBufferFormat::kFormat420f;
  if (bi_planar && (width < 2 || height < 2)) {
    NSLog(
        "QVXFaceMeshGraph: refused a %zu x %zu frame of a 4:2:0 format: the face graph takes "
        "4:2:0 frames of 2 x 2 pixels and more",
        width, height);
    return false;
  }
  const bool passed_on = gpu_format == pellumo::GpuBufferFormat::kFormatBGRA && rotation == 0;
  if (!passed_on && (width > kMaxTextureSide || height > kMaxTextureSide)) {
    NSLog(
        "QVXFaceMeshGraph: refused a %zu x %zu frame at rotation %lu: the face graph takes "
        "frames of at most %zu pixels a side, and upright 32BGRA frames of any size",
        width, height, rotation, kMaxTextureSide);
    return false;
  }
  return true;
}

// `value` as the shortest text that reads back as it: "60", "1.0000001e-09", "nan".
std::string FloatText(float value) {
  char text[32];
  const std::to_chars_result end = std::to_chars(text, text + sizeof(text), value);
  return std::string(text, end.ptr);
}

// Whether the face graph works with `parameters`, the space parameters of `pixelBuffer` at
// `rotation`: the graph checks their vertical field of view with every frame and fails for good
// on one it cannot work with. A usable field of view across the frame gives such a one only at
// rotation 0 or 180, where an extreme aspect of the frame turns it into a vertical field of view
// outside what the graph takes. Refused here instead, and named in a log line. (Their sides are
// those of a frame that was made, so positive.)
bool AreUsableSpaceParameters(const quorrel::face_transform::CameraFrameSpaceParameters& parameters,
                              CVPixelBufferRef pixelBuffer, unsigned long rotation,
                              float fieldOfView) {
  if (QVXFaceMeshGraph::isUsableFieldOfView(parameters.vertical_fov_degrees)) return true;
  NSLog(
      "QVXFaceMeshGraph: refused a %zu x %zu frame at rotation %lu: a field of view of %s "
      "degrees across it is one of %s degrees up the upright frame, and the face graph takes %s",
      CVPixelBufferGetWidth(pixelBuffer), CVPixelBufferGetHeight(pixelBuffer), rotation,
      FloatText(fieldOfView).c_str(), FloatText(parameters.vertical_fov_degrees).c_str(),
      QVXFaceMeshGraph::kUsableFieldsOfView);
  return false;
}

// The graph takes a stream's packets only in increasing timestamp order: a packet at or before
// the last one fails the graph for good, and no frame after it would get an output. So a frame
// whose timestamp is not after `last_sent` is refused here instead, and named in a log line.
bool FollowsLastSent(int64_t timestamp, int64_t last_sent, double seconds) {
  if (timestamp > last_sent) return true;
  NSLog(
      "QVXFaceMeshGraph: refused a frame at %.9g s (timestamp %lld): not after the last frame "
      "sent, at timestamp %lld",
      seconds, static_cast<long long>(timestamp), static_cast<long long>(last_sent));
  return false;
}

std::string ErrorText(const std::shared_ptr<NSError>& error) {
  return error ? error->localizedDescription() : "(null)";
}

// No driver for a field of view the graph does not work with: it would fail at its first frame.
std::shared_ptr<QVXFaceMeshGraph> RefuseFieldOfView(float degrees) {
  NSLog("QVXFaceMeshGraph: refused %s", QVXFaceMeshGraph::fieldOfViewRefusal(degrees).c_str());
  return nullptr;
}

// The bundle that holds this code, where the resource bundle is looked for.
std::shared_ptr<NSBundle> CodeBundle() {
  static const int kAnchor = 0;
  return NSBundle::bundleForAddress(&kAnchor);
}

// Tells whoever installed the SDK which file is missing and where it was looked for: without
// the configuration the graph cannot start, and the start's own error names only a stream.
void LogMissingGraphConfig(const std::shared_ptr<NSBundle>& resources) {
  const std::string folder =
      resources != nullptr
          ? resources->resourcePath()
          : kaldren::CodeBundleFoldersText(std::string(kResourceBundleName) + ".bundle");
  LOG(ERROR) << kaldren::CannotFindInBundleText(std::string(kGraphName) + "." + kGraphType,
                                                kResourceBundleName, folder);
}

// Called by the graph once per frame timestamp with that timestamp's "face_transform" and
// "sequence_id" packets. The driver sends a sequence id with every frame, so an empty
// "face_transform" means the graph has passed the frame without an output, and never will
// answer it: the facade's delegate, when it is a face-mesh driver, lets the frame go.
void PassedFrame(PellumoGraph* graph, const std::vector<kaldren::Packet>& packets) {
  if (graph == nullptr || !packets[0].IsEmpty() || packets[1].IsEmpty()) return;
  // The driver found here may be the last reference to it (see the destructor).
  delivering_graph = graph;
  std::shared_ptr<QVXFaceMeshGraph> driver =
      std::dynamic_pointer_cast<QVXFaceMeshGraph>(graph->delegate());
  if (driver != nullptr) driver->releaseUnansweredFrame(packets[1].Timestamp());
}

}  // namespace

// --- QVXPixBufHolder ---------------------------------------------------------------------------

std::shared_ptr<QVXPixBufHolder> QVXPixBufHolder::initWithPixBuf(
    CVPixelBufferRef pixBuf, double timestamp, unsigned long preprocessRotation) {
  return std::make_shared<QVXPixBufHolder>(pixBuf, timestamp, preprocessRotation);
}

QVXPixBufHolder::QVXPixBufHolder(CVPixelBufferRef pixBuf, double timestamp,
                                 unsigned long preprocessRotation)
    : pixBuf_(pixBuf ? CVPixelBufferRetain(pixBuf) : nullptr),
      timestamp_(timestamp),
      preprocessRotation_(preprocessRotation) {}

QVXPixBufHolder::~QVXPixBufHolder() {
  if (pixBuf_) CVPixelBufferRelease(pixBuf_);
}

// --- Creation ----------------------------------------------------------------------------------

std::shared_ptr<NSBundle> QVXFaceMeshGraph::graphResourceBundle() {
  auto code_bundle = CodeBundle();
  if (code_bundle == nullptr) return nullptr;
  std::optional<std::string> path = code_bundle->pathForResource(kResourceBundleName, "bundle");
  if (!path) return nullptr;
  return NSBundle::bundleWithPath(*path);
}

pellumo::CalculatorGraphConfig QVXFaceMeshGraph::loadGraphConfigWithURL(
    const std::shared_ptr<NSURL>& url) {
  pellumo::CalculatorGraphConfig config;
  if (url == nullptr) return config;
  std::optional<std::vector<uint8_t>> data = NSDataWithContentsOfURL(*url, nullptr);
  // The graph's start then fails with an error that names only a stream: say which file is at
  // fault.
  if (!data) {
    LOG(ERROR) << "Could not read the graph configuration " << url->path();
    return config;
  }
  if (data->empty()) {
    LOG(ERROR) << "Could not parse the graph configuration " << url->path()
               << ": the file is empty";
    return config;
  }
  if (!config.ParseFromArray(data->data(), static_cast<int>(data->size()))) {
    LOG(ERROR) << "Could not parse the graph configuration " << url->path();
    // A partly parsed configuration could start a graph that is not the one asked for.
    config.Clear();
  }
  return config;
}

std::shared_ptr<PellumoGraph> QVXFaceMeshGraph::createFaceMeshPellumoGraphWithRunMode(
    unsigned long runMode, unsigned long maxFaces) {
  std::shared_ptr<NSBundle> resources = graphResourceBundle();
  std::shared_ptr<NSURL> url;
  if (resources != nullptr) url = resources->URLForResource(kGraphName, kGraphType);
  if (url == nullptr) LogMissingGraphConfig(resources);
  pellumo::CalculatorGraphConfig config = loadGraphConfigWithURL(url);

  for (pellumo::CalculatorGraphConfig_Node& node : *config.mutable_node()) {
    if (node.calculator() != kLandmarksCalculator) continue;
    auto* options = node.mutable_options()->MutableExtension(
        pellumo::sorvanti::LandmarksDetectorCalculatorOptions::ext);
    options->set_num_faces(maxFaces);
    if (runMode == 2) {
      options->add_refinement_model_path(kLipsModelPath);
      options->add_refinement_model_path(kEyesModelPath);
    }
  }

  // Tells the driver of every frame the graph passes without an output (PassedFrame). The node
  // is part of the configuration the facade copies, so the facade it calls is set before the
  // start; the facade ends its run before it goes, so the pointer outlives every call.
  auto facade = std::make_shared<PellumoGraph*>(nullptr);
  std::pair<std::string, kaldren::Packet> passed_frame_callback;
  kaldren::tool::AddMultiStreamCallback(
      {kFaceTransformStream, kSequenceIdStream},
      [facade](const std::vector<kaldren::Packet>& packets) { PassedFrame(*facade, packets); },
      &config, &passed_frame_callback);

  auto graph = PellumoGraph::initWithGraphConfig(config);
  *facade = graph.get();
  graph->addSidePackets({passed_frame_callback});
  graph->addFrameOutputStream(kFaceTransformStream, KLDPacketTypeAnyPacket);
  std::shared_ptr<NSError> error;
  if (!graph->startWithError(&error)) NSLog("Error starting: %s", ErrorText(error).c_str());
  return graph;
}

bool QVXFaceMeshGraph::isUsableFieldOfView(float degrees) {
  // The face-transform node's check of every frame's vertical field of view, in its float
  // arithmetic and with its tolerance (false for NaN).
  constexpr float kEps = quorrel::face_transform::kFloatComparisonEps;
  return degrees > kEps && degrees + kEps < 180.0f;
}

bool QVXFaceMeshGraph::isUsableMaxFaces(unsigned long maxFaces) {
  pellumo::sorvanti::LandmarksDetectorCalculatorOptions options;
  options.set_num_faces(maxFaces);
  return pellumo::sorvanti::GetLandmarksOptionsFromProto(options).ok();
}

std::string QVXFaceMeshGraph::fieldOfViewRefusal(float degrees) {
  return "a field of view of " + FloatText(degrees) + " degrees: the face graph takes " +
         kUsableFieldsOfView;
}

std::string QVXFaceMeshGraph::maxFacesRefusal(unsigned long maxFaces) {
  return "a maximum of " + std::to_string(maxFaces) + " faces: the face graph takes " +
         kUsableMaxFaces;
}

unsigned long QVXFaceMeshGraph::snapRotation(unsigned long degrees) {
  // Two's complement: a negative angle counts back from a full turn.
  long long r = static_cast<long long>(degrees) % 360;
  if (r < 0) r += 360;
  if (r < 45) return 0;
  if (r < 135) return 90;
  if (r < 225) return 180;
  if (r < 315) return 270;
  return 0;
}

std::shared_ptr<QVXFaceMeshGraph> QVXFaceMeshGraph::initWithFieldOfView(float fieldOfView,
                                                                         unsigned long runMode,
                                                                         unsigned long maxFaces) {
  if (!isUsableMaxFaces(maxFaces)) {
    NSLog("QVXFaceMeshGraph: refused %s", maxFacesRefusal(maxFaces).c_str());
    return nullptr;
  }
  if (!isUsableFieldOfView(fieldOfView)) return RefuseFieldOfView(fieldOfView);
  return initWithFieldOfView(fieldOfView,
                             createFaceMeshPellumoGraphWithRunMode(runMode, maxFaces));
}

std::shared_ptr<QVXFaceMeshGraph> QVXFaceMeshGraph::initWithFieldOfView(
    float fieldOfView, std::shared_ptr<PellumoGraph> pellumoGraph) {
  if (!isUsableFieldOfView(fieldOfView)) return RefuseFieldOfView(fieldOfView);
  auto driver = std::make_shared<QVXFaceMeshGraph>(fieldOfView, std::move(pellumoGraph));
  if (PellumoGraph* graph = driver->meshPellumoGraph_.get()) {
    graph->setDelegate(driver);
    // A graph that failed before it had this delegate told no one.
    if (graph->hasFailed()) driver->graphDidFail(graph->failure());
  }
  return driver;
}

QVXFaceMeshGraph::QVXFaceMeshGraph(float fieldOfView, std::shared_ptr<PellumoGraph> pellumoGraph)
    : meshPellumoGraph_(std::move(pellumoGraph)), fieldOfView_(fieldOfView) {}

QVXFaceMeshGraph::~QVXFaceMeshGraph() {
  // Letting the facade go ends its graph's run and waits for the graph's threads. When the last
  // owner let this driver go on one of those threads (within an output), that wait would never
  // end: another thread lets the facade go instead, once this output has returned.
  if (meshPellumoGraph_ != nullptr && delivering_graph == meshPellumoGraph_.get()) {
    dispatch_async(dispatch_get_global_queue(QOS_CLASS_UTILITY, 0),
                   [graph = std::move(meshPellumoGraph_)]() mutable { graph.reset(); });
  }
}

void QVXFaceMeshGraph::waitUntilGraphIdle() {
  PellumoGraph* graph = meshPellumoGraph_.get();
  if (graph == nullptr || !graph->isStarted() || delivering_graph == graph) return;
  // A failed graph's failure was logged as it happened.
  graph->waitUntilIdleQuietly();
}

void QVXFaceMeshGraph::setFieldOfView(float degrees) {
  if (isUsableFieldOfView(degrees)) {
    fieldOfView_.store(degrees);
    return;
  }
  NSLog("QVXFaceMeshGraph: kept the field of view of %s degrees, refused %s",
        FloatText(fieldOfView()).c_str(), fieldOfViewRefusal(degrees).c_str());
}

int32_t QVXFaceMeshGraph::sequenceId() const {
  std::lock_guard<std::mutex> lock(update_mutex_);
  return sequenceId_;
}

std::shared_ptr<QVXFaceMeshGraphDelegate> QVXFaceMeshGraph::delegate() const {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  return delegate_.lock();
}

void QVXFaceMeshGraph::setDelegate(std::weak_ptr<QVXFaceMeshGraphDelegate> delegate) {
  std::lock_guard<std::mutex> lock(delegate_mutex_);
  delegate_ = std::move(delegate);
}

size_t QVXFaceMeshGraph::heldFrameCount() const {
  std::lock_guard<std::mutex> lock(pixelBuffers_mutex_);
  return pixelBuffers_.size();
}

// --- Per frame ---------------------------------------------------------------------------------

quorrel::face_transform::CameraFrameSpaceParameters
QVXFaceMeshGraph::buildQuorrelFaceSpaceParameters(CVPixelBufferRef pixelBuffer,
                                                  unsigned long rotation) const {
  rotation = snapRotation(rotation);
  const auto width = static_cast<int32_t>(CVPixelBufferGetWidth(pixelBuffer));
  const auto height = static_cast<int32_t>(CVPixelBufferGetHeight(pixelBuffer));
  const float fov = fieldOfView();
  quorrel::face_transform::CameraFrameSpaceParameters parameters;
  if (rotation == 90 || rotation == 270) {
    // The field of view across the buffer's width is the vertical one of the upright frame.
    parameters.screen_width = height;
    parameters.screen_height = width;
    parameters.vertical_fov_degrees = fov;
  } else {
    parameters.screen_width = width;
    parameters.screen_height = height;
    float vertical = QVXConvertFovWithAspect(static_cast<float>(fov * M_PI / 180),
                                             float(height) / float(width));
    parameters.vertical_fov_degrees = static_cast<float>((vertical * 180.0f) / M_PI);
  }
  parameters.near_z_factor = 0.2f;
  parameters.far_z_factor = 5.0f;
  parameters.screen_origin_location = quorrel::face_transform::kBottomLeftCorner;
  parameters.principal_point_x = 0;
  parameters.principal_point_y = 0;
  return parameters;
}

bool QVXFaceMeshGraph::updateWithPixelBuffer(CVPixelBufferRef pixelBuffer, double timestamp,
                                             unsigned long recognitionRotation,
                                             bool canDropFrame) {
  if (graphFailed_.load(std::memory_order_acquire)) return false;
  std::optional<kaldren::Timestamp> ts = GraphTimestamp(timestamp);
  if (!ts) {
    NSLog("QVXFaceMeshGraph: invalid timestamp %f", timestamp);
    return false;
  }
  // The scaler turns frames by quarter turns only, and the space parameters below are those of
  // the frame it makes.
  const unsigned long rotation = snapRotation(recognitionRotation);
  if (!IsProcessableFrame(pixelBuffer, rotation)) return false;
  const quorrel::face_transform::CameraFrameSpaceParameters parameters =
      buildQuorrelFaceSpaceParameters(pixelBuffer, rotation);
  if (!AreUsableSpaceParameters(parameters, pixelBuffer, rotation, fieldOfView())) return false;
  const int64_t key = ts->Value();

  // Another thread's frame between this one's check and its sends, or between two of its sends,
  // would fail the graph for good.
  std::lock_guard<std::mutex> update_lock(update_mutex_);
  if (!FollowsLastSent(key, lastSentTimestamp_, timestamp)) return false;
  std::shared_ptr<QVXPixBufHolder> holder;
  {
    // Every kept frame lies at or before the last time sent, so this one collides with none.
    std::lock_guard<std::mutex> lock(pixelBuffers_mutex_);
    if (pixelBuffers_.size() >= 2 && canDropFrame) return false;
    holder = QVXPixBufHolder::initWithPixBuf(pixelBuffer, timestamp, rotation);
    pixelBuffers_[key] = holder;
  }
  lastSentTimestamp_ = key;

  PellumoGraph* graph = meshPellumoGraph_.get();
  std::shared_ptr<NSError> error;
  if (graph == nullptr ||
      !graph->sendPacket(kaldren::Adopt(new quorrel::face_transform::SpaceParameters(parameters))
                             .At(*ts),
                         kSpaceParametersStream, &error)) {
    logSendFailure(0, "Error while setting face space params: %s", error);
  }
  error.reset();
  if (graph == nullptr ||
      !graph->sendPacket(kaldren::Adopt(new int32_t(static_cast<int32_t>(rotation))).At(*ts),
                         kPreRotationStream, &error)) {
    logSendFailure(1, "Error while setting pre-rotation: %s", error);
  }
  const bool taken = graph != nullptr && graph->sendPixelBuffer(pixelBuffer, kInputFramesStream,
                                                                KLDPacketTypeGpuBuffer, *ts);
  // Nothing would ever let go of a frame the graph did not take (it never started, has stopped
  // or failed).
  if (!taken) {
    std::lock_guard<std::mutex> lock(pixelBuffers_mutex_);
    auto it = pixelBuffers_.find(key);
    if (it != pixelBuffers_.end() && it->second == holder) pixelBuffers_.erase(it);
  }

  if (parameters.screen_width != currentWidth_ || parameters.screen_height != currentHeight_ ||
      rotation != currentRotation_) {
    ++sequenceId_;
  }
  currentWidth_ = parameters.screen_width;
  currentHeight_ = parameters.screen_height;
  currentRotation_ = rotation;

  error.reset();
  if (graph == nullptr ||
      !graph->sendPacket(kaldren::Adopt(new int32_t(sequenceId_)).At(*ts), kSequenceIdStream,
                         &error)) {
    logSendFailure(2, "Error while setting sequence_id: %s", error);
  }
  // The graph failed meanwhile: this frame goes with the others (the failure may have let them
  // go before this one was kept).
  if (graph != nullptr && graph->hasFailed()) {
    graphDidFail(graph->failure());
    releaseHeldFrames();
    return false;
  }
  return true;
}

void QVXFaceMeshGraph::logSendFailure(int stream, const char* format,
                                      const std::shared_ptr<NSError>& error) {
  // A failed graph is logged once, as it fails.
  if (meshPellumoGraph_ != nullptr && meshPellumoGraph_->hasFailed()) return;
  const unsigned bit = 1u << stream;
  if ((loggedSendFailures_ & bit) != 0) return;
  loggedSendFailures_ |= bit;
  NSLog(format, ErrorText(error).c_str());
}

// --- Per output --------------------------------------------------------------------------------

void QVXFaceMeshGraph::pellumoGraph(PellumoGraph* /*graph*/,
                                    const std::shared_ptr<NSError>& error) {
  graphDidFail(error);
}

void QVXFaceMeshGraph::graphDidFail(const std::shared_ptr<NSError>& error) {
  {
    std::lock_guard<std::mutex> lock(graphFailed_mutex_);
    if (graphFailed_.load(std::memory_order_relaxed)) return;
    // Before the flag: an update refused for the failure finds it logged.
    NSLog("Error running the graph: %s", ErrorText(error).c_str());
    graphFailed_.store(true, std::memory_order_release);
  }
  // No output will ever let these go.
  releaseHeldFrames();
}

void QVXFaceMeshGraph::releaseHeldFrames() {
  std::map<int64_t, std::shared_ptr<QVXPixBufHolder>> released;
  std::lock_guard<std::mutex> lock(pixelBuffers_mutex_);
  released.swap(pixelBuffers_);
}

void QVXFaceMeshGraph::releaseUnansweredFrame(const kaldren::Timestamp& timestamp) {
  std::shared_ptr<QVXPixBufHolder> released;
  std::lock_guard<std::mutex> lock(pixelBuffers_mutex_);
  auto it = pixelBuffers_.find(timestamp.Value());
  if (it == pixelBuffers_.end()) return;
  released = std::move(it->second);
  pixelBuffers_.erase(it);
}

void QVXFaceMeshGraph::pellumoGraph(PellumoGraph* graph, const kaldren::Packet& packet,
                                    const std::string& /*streamName*/) {
  delivering_graph = graph;
  // Its frame was let go as the graph failed.
  if (graphFailed_.load(std::memory_order_acquire)) return;
  const int64_t ts = packet.Timestamp().Value();
  std::shared_ptr<QVXPixBufHolder> holder;
  {
    std::lock_guard<std::mutex> lock(pixelBuffers_mutex_);
    auto it = pixelBuffers_.find(ts);
    if (it != pixelBuffers_.end()) holder = it->second;
  }
  if (holder == nullptr) {
    NSLog("QVXFaceMeshGraph: did not find a pix buf for timestamp %lld",
          static_cast<long long>(ts));
  }

  const auto& transforms = packet.Get<FaceTransforms>();
  std::shared_ptr<QVXAugmentedFace> face;
  const float rotation = holder ? static_cast<float>(holder->preprocessRotation()) : 0.0f;
  if (!transforms.empty() && transforms.front().has_value()) {
    face = QVXAugmentedFace::initWithFaceTransform(&*transforms.front(), rotation);
  }
  auto frame = QVXAugmentedFaceFrame::initWithFace(
      face, holder ? holder->pixBuf() : nullptr, holder ? holder->timestamp() : 0.0,
      fieldOfView());
  holder.reset();

  if (auto delegate = this->delegate()) delegate->didOutputFace(frame);

  size_t released = 0;
  {
    std::vector<std::shared_ptr<QVXPixBufHolder>> removed;
    std::lock_guard<std::mutex> lock(pixelBuffers_mutex_);
    auto end = pixelBuffers_.upper_bound(ts);
    for (auto it = pixelBuffers_.begin(); it != end; ++it) removed.push_back(it->second);
    pixelBuffers_.erase(pixelBuffers_.begin(), end);
    released = removed.size();
  }
  if (released != 1) {
    NSLog("QVXFaceMeshGraph: released %lu pix bufs in a frame",
          static_cast<unsigned long>(released));
  }
}
