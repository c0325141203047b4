/*
 * Wraps a kaldren::CalculatorGraph in a facade that holds the config and the side, header and
 * service packets until startWithError, feeds pixel buffers in as packets, and passes output to a
 * delegate it holds only weakly. The setters that call checkNotStarted belong before the start and
 * are reported after it. addFrameOutputStream puts a callback node on a stream whose function
 * calls outputPacket on this object. outputPacket turns RGBA8 or GRAY8 image frames into 'BGRA'
 * pixel buffers, hands GPU buffers' pixel buffers or whole packets to the delegate, and lowers the
 * in-flight count that sendPixelBuffer raises to cap the backlog. The first non-cancelled error of
 * a started run is kept as failure() and delivered once.
 */
#include "gpu/pellumo_graph.h"

#include <GLES3/gl3.h>

#include <functional>
#include <utility>

#include "absl/strings/str_split.h"
#include "gpu/cf_holder.h"
#include "gpu/gl_context.h"
#include "gpu/gpu_buffer.h"
#include "gpu/gpu_resources.h"
#include "gpu/image_frame.h"
#include "gpu/pellumo_graph_status_error.h"
#include "gpu/pixel_buffer_conversions.h"
#include "graph/tool/sink.h"
#include "platform/accelerate/vimage.h"
#include "platform/corefoundation/dictionary.h"
#include "platform/foundation/assertion_handler.h"
#include "platform/foundation/ns_thread.h"
#include "platform/foundation/system_log.h"
#include "platform/foundation/xctest.h"
#include "platform/objc/null_argument.h"

namespace {

// The facade whose run this thread is starting.
thread_local const PellumoGraph* starting_graph = nullptr;

// Stores the error of a failed `status` through `error`; the result is whether it was OK.
bool ReportStatus(const absl::Status& status, std::shared_ptr<NSError>* error) {
  // An OK status leaves *error untouched.
  if (status.ok()) return true;
  // Callers that want only the result pass a null error, as sendPixelBuffer does.
  NSErrorAssign(error, vqz_errorWithStatus(status));
  return false;
}

// The attributes of the pixel buffers made for image-frame output: a backing surface and
// nothing else.
CFDictionaryRef OutputPixelBufferAttributes() {
  // Built once, with thread-safe static initialization, and never released. The empty dictionary
  // under the surface-properties key asks for a surface-backed buffer with default surface
  // settings.
  static const CFDictionaryRef attributes = [] {
    CFDictionaryRef empty = CFDictionaryCreate(kCFAllocatorDefault, nullptr, nullptr, 0,
                                               &kCFTypeDictionaryKeyCallBacks,
                                               &kCFTypeDictionaryValueCallBacks);
    const void* keys[] = {kCVPixelBufferIOSurfacePropertiesKey};
    const void* values[] = {empty};
    CFDictionaryRef made = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1,
                                              &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks);
    // The outer dictionary retained the inner one through its value callbacks, so the creation
    // reference is dropped here.
    CFRelease(empty);
    return made;
  }();
  return attributes;
}

// A new BGRA pixel buffer with the pixels of an RGBA8 or GRAY8 frame, or null when the frame
// has another format or a platform step fails (reported to the assertion handler).
CFHolder<CVPixelBufferRef> CreateBGRAPixelBufferForImageFrame(const kaldren::ImageFrame& frame) {
  const pellumo::ImageFormat_Format format = frame.Format();
  // Other formats return an empty holder without reporting, so outputPacket delivers nothing for
  // them.
  if (format != pellumo::ImageFormat::RGBA8 && format != pellumo::ImageFormat::GRAY8) return {};

  CVPixelBufferRef raw = nullptr;
  CVReturn cv_status =
      CVPixelBufferCreate(kCFAllocatorDefault, frame.Width(), frame.Height(),
                          kCVPixelFormatType_32BGRA, OutputPixelBufferAttributes(), &raw);
  // Reports to the assertion handler. The return that follows still handles the failure when
  // assertions are compiled out.
  NSCAssert(cv_status == kCVReturnSuccess, "CVPixelBufferCreate failed: %d", cv_status);
  if (cv_status != kCVReturnSuccess) return {};
  // Taken into the holder right away, so every early return below releases the buffer.
  CFHolder<CVPixelBufferRef> buffer = MakeCFHolderAdopting(raw);

  // Locked with no flags, for writing.
  cv_status = CVPixelBufferLockBaseAddress(raw, 0);
  NSCAssert(cv_status == kCVReturnSuccess, "CVPixelBufferLockBaseAddress failed: %d", cv_status);
  if (cv_status != kCVReturnSuccess) return {};

  // Rows advance by the frame's own step on the source and by the buffer's bytes per row on the
  // destination. Either may exceed width times the pixel size.
  vImage_Buffer source = {const_cast<uint8_t*>(frame.PixelData()),
                          static_cast<vImagePixelCount>(frame.Height()),
                          static_cast<vImagePixelCount>(frame.Width()),
                          static_cast<size_t>(frame.WidthStep())};
  vImage_Buffer destination = {CVPixelBufferGetBaseAddress(raw),
                               static_cast<vImagePixelCount>(frame.Height()),
                               static_cast<vImagePixelCount>(frame.Width()),
                               CVPixelBufferGetBytesPerRow(raw)};
  bool converted;
  if (format == pellumo::ImageFormat::RGBA8) {
    // Output channel i takes input channel map[i]: R, G, B, A becomes B, G, R, A.
    static const uint8_t kRGBAToBGRA[4] = {2, 1, 0, 3};
    // For example, an RGBA pixel (10, 20, 30, 255) is stored as (30, 20, 10, 255).
    const vImage_Error v_status =
        vImagePermuteChannels_ARGB8888(&source, &destination, kRGBAToBGRA, kvImageNoFlags);
    NSCAssert(v_status == kvImageNoError, "vImagePermuteChannels failed: %zd", v_status);
    converted = v_status == kvImageNoError;
  } else {
    // The GRAY8 path. Its status is checked the same way.
    const vImage_Error v_status = vImageGrayToBGRA(&source, &destination);
    NSCAssert(v_status == kvImageNoError, "vImageGrayToBGRA failed: %zd", v_status);
    converted = v_status == kvImageNoError;
  }

  // Unlocked before the conversion result is looked at, so the lock is released on both paths.
  cv_status = CVPixelBufferUnlockBaseAddress(raw, 0);
  if (!converted) return {};
  NSCAssert(cv_status == kCVReturnSuccess, "CVPixelBufferUnlockBaseAddress failed: %d", cv_status);
  if (cv_status != kCVReturnSuccess) return {};
  return buffer;
}

}  // namespace

std::shared_ptr<PellumoGraph> PellumoGraph::initWithGraphConfig(
    const pellumo::CalculatorGraphConfig& config) {
  // The runtime object exists from here on, but it is initialized only by startWithError.
  return std::shared_ptr<PellumoGraph>(new PellumoGraph(config));
}

// config_ is a copy that addFrameOutputStream goes on to change.
PellumoGraph::PellumoGraph(const pellumo::CalculatorGraphConfig& config)
    : graph_(std::make_unique<kaldren::CalculatorGraph>()), config_(config) {}

PellumoGraph::~PellumoGraph() {
  // The callback nodes call into this object without owning it: end the run while every
  // member, the graph runtime included, is still whole, so that a callback still running may
  // use any method of the facade.
  if (started_) {
    // Cancelling ends the run with a cancelled status. runFailed drops that status, so the
    // delegate hears no error from teardown.
    graph_->Cancel();
    graph_->WaitUntilDone().IgnoreError();
  }
}

std::shared_ptr<PellumoGraphDelegate> PellumoGraph::delegate() const {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  // delegate_ is weak: this yields null once the delegate's owner lets it go. The lock is needed
  // because graph threads read the delegate while another thread may set it.
  return delegate_.lock();
}

void PellumoGraph::setDelegate(const std::shared_ptr<PellumoGraphDelegate>& delegate) {
  std::lock_guard<std::mutex> lock(delegateMutex_);
  delegate_ = delegate;
}

int32_t PellumoGraph::packetAddMode() const {
  // The mode crosses this interface as an int32 cast to and from the runtime's enum.
  return static_cast<int32_t>(graph_->GetGraphInputStreamAddMode());
}

void PellumoGraph::setPacketAddMode(int32_t packetAddMode) {
  graph_->SetGraphInputStreamAddMode(
      static_cast<kaldren::CalculatorGraph::GraphInputStreamAddMode>(packetAddMode));
}

// The caller's line is passed so the report points at that setter. The call is not stopped: the
// value is still stored, and only a later start would read it.
void PellumoGraph::checkNotStarted(const char* method, int line) const {
  if (!started_) return;
  platform::foundation::internal::ReportFailureInFunction(
      (std::string("PellumoGraph::") + method).c_str(), __FILE__, line,
      "%s must be called before the graph is started", method);
}

void PellumoGraph::addFrameOutputStream(const std::string& outputStreamName,
                                        KLDPacketType packetType) {
  std::string callbackSidePacketName;
  // Adds a callback node on the stream to config_ and returns the name of the side packet that
  // must carry its function.
  kaldren::tool::AddCallbackCalculator(outputStreamName, &config_, &callbackSidePacketName,
                                       /*use_std_function=*/true);
  // Unowned: the destructor ends the run before this object goes.
  PellumoGraph* const self = this;
  // performStart passes this map to StartRun, so a stream added after the start gets no function.
  inputSidePackets_[callbackSidePacketName] =
      kaldren::MakePacket<std::function<void(const kaldren::Packet&)>>(
          [self, outputStreamName, packetType](const kaldren::Packet& packet) {
            // The stream name and kind are captured by value and live as long as the function
            // does.
            self->outputPacket(packet, outputStreamName, packetType);
          });
}

void PellumoGraph::setHeaderPacket(const kaldren::Packet& packet, const std::string& streamName) {
  checkNotStarted("setHeaderPacket", __LINE__);
  // One header per stream name; a second call for the same name replaces the first.
  streamHeaders_[streamName] = packet;
}

void PellumoGraph::setSidePacket(const kaldren::Packet& packet, const std::string& name) {
  checkNotStarted("setSidePacket", __LINE__);
  inputSidePackets_[name] = packet;
}

void PellumoGraph::setServicePacket(kaldren::Packet&& packet,
                                    const kaldren::GraphServiceBase& service) {
  checkNotStarted("setServicePacket", __LINE__);
  // Keyed by the service object's address, so that object must outlive the start. A second packet
  // for the same service replaces the first.
  servicePackets_[&service] = std::move(packet);
}

void PellumoGraph::addSidePackets(const std::map<std::string, kaldren::Packet>& extraSidePackets) {
  checkNotStarted("addSidePackets", __LINE__);
  // insert keeps names already present. For example, with {"a": p1} held, adding {"a": p2, "b":
  // p3} keeps a as p1 and adds b.
  inputSidePackets_.insert(extraSidePackets.begin(), extraSidePackets.end());
}

bool PellumoGraph::startWithError(std::shared_ptr<NSError>* error) {
  const absl::Status status = performStart();
  // Set only on success, so the destructor cancels only a run that actually started.
  if (status.ok()) started_ = true;
  return ReportStatus(status, error);
}

absl::Status PellumoGraph::performStart() {
  // Each start initializes from the config as it stands at that moment, output streams included.
  absl::Status status = graph_->Initialize(config_);
  if (!status.ok()) return status;
  for (const auto& [service, packet] : servicePackets_) {
    status = graph_->SetServicePacket(*service, packet);
    if (!status.ok()) return status;
  }
  // Errors recorded on this thread while the run starts are what make the start fail, and the
  // start's own status reports them; nodes open on graph threads, once the start has succeeded.
  graph_->SetErrorCallback([this](const absl::Status& error) {
    // starting_graph tells the two cases apart. Errors raised on this thread during StartRun come
    // back in its status. Errors on graph threads, or after the start, reach runFailed and the
    // delegate.
    if (starting_graph != this) runFailed(error);
  });
  starting_graph = this;
  status = graph_->StartRun(inputSidePackets_, streamHeaders_);
  // Cleared whether the start worked or not, since its status is returned either way.
  starting_graph = nullptr;
  return status;
}

bool PellumoGraph::waitUntilDoneWithError(std::shared_ptr<NSError>* error) {
  // Waiting blocks the thread, which the main thread must never do; test harnesses may.
  NSAssert(!NSThread::isMainThread() || platform::foundation::IsXCTestLoaded(),
           "waitUntilDoneWithError: should not be called on the main thread");
  const absl::Status status = graph_->WaitUntilDone();
  // Cleared whatever the status, since the run is over. The destructor then has nothing to cancel.
  started_ = false;
  return ReportStatus(status, error);
}

bool PellumoGraph::waitUntilIdleWithError(std::shared_ptr<NSError>* error) {
  return ReportStatus(graph_->WaitUntilIdle(), error);
}

// Reports only whether the graph went idle; no error is produced.
bool PellumoGraph::waitUntilIdleQuietly() { return graph_->WaitUntilIdleQuietly().ok(); }

bool PellumoGraph::closeInputStream(const std::string& inputName,
                                    std::shared_ptr<NSError>* error) {
  return ReportStatus(graph_->CloseInputStream(inputName), error);
}

bool PellumoGraph::closeAllInputStreamsWithError(std::shared_ptr<NSError>* error) {
  return ReportStatus(graph_->CloseAllInputStreams(), error);
}

bool PellumoGraph::setMaxQueueSize(int32_t maxQueueSize, const std::string& streamName,
                                   std::shared_ptr<NSError>* error) {
  // The facade takes the size first, while the runtime takes the stream name first.
  return ReportStatus(graph_->SetInputStreamMaxQueueSize(streamName, maxQueueSize), error);
}

std::shared_ptr<NSError> PellumoGraph::failure() const {
  std::lock_guard<std::mutex> lock(failureMutex_);
  // A copy taken under the lock. It is null until the first non-cancelled error arrives.
  return failure_;
}

void PellumoGraph::runFailed(const absl::Status& status) {
  // The facade's owner cancels the run as it goes, and a host may cancel it at any time.
  if (absl::IsCancelled(status)) return;
  std::shared_ptr<NSError> error;
  {
    std::lock_guard<std::mutex> lock(failureMutex_);
    // Only the first error is kept and delivered; later ones are dropped.
    if (failure_ != nullptr) return;
    failure_ = vqz_errorWithStatus(status);
    error = failure_;
    // Under the lock: a second error returns from here only once the first one shows.
    failed_.store(true, std::memory_order_release);
  }
  // Called after the lock is released, so a delegate that calls failure() does not block on the
  // non-recursive mutex.
  if (std::shared_ptr<PellumoGraphDelegate> receiver = delegate()) {
    receiver->pellumoGraph(this, error);
  }
}

bool PellumoGraph::hasInputStream(const std::string& inputName) {
  return graph_->HasInputStream(inputName);
}

void PellumoGraph::cancel() { graph_->Cancel(); }

// The pointer belongs to the runtime's profiler holder; the caller does not own it.
kaldren::ProfilingContext* PellumoGraph::getProfiler() { return graph_->profiler().get(); }

bool PellumoGraph::sendPacket(const kaldren::Packet& packet, const std::string& streamName,
                              std::shared_ptr<NSError>* error) {
  // Copies the packet. movePacket below hands it over instead.
  return ReportStatus(graph_->AddPacketToInputStream(streamName, packet), error);
}

bool PellumoGraph::movePacket(kaldren::Packet&& packet, const std::string& streamName,
                              std::shared_ptr<NSError>* error) {
  return ReportStatus(graph_->AddPacketToInputStream(streamName, std::move(packet)), error);
}

kaldren::Packet PellumoGraph::packetWithPixelBuffer(CVPixelBufferRef imageBuffer,
                                                    KLDPacketType packetType) {
  // The kinds that pack the buffer; the others do not read it.
  if (packetType == KLDPacketTypeGpuBuffer || packetType == KLDPacketTypeImageFrameRGBA ||
      packetType == KLDPacketTypeImageFrameBGRA) {
    // The other kinds do not read the buffer, so a null passes for them. For example, the
    // any-packet kind with null yields an empty packet.
    platform::objc::RequireArgument(imageBuffer, "PellumoGraph::packetWithPixelBuffer",
                                    "imageBuffer");
  }
  switch (packetType) {
    case KLDPacketTypeGpuBuffer:
      return kaldren::MakePacket<pellumo::GpuBuffer>(imageBuffer);
    case KLDPacketTypeImageFrameRGBA:
      // The frame's unique pointer is released into Adopt, so the packet owns it. bgr_as_rgb is
      // set only for the 'BGRA' kind below.
      return kaldren::Adopt(CreateImageFrameForCVPixelBuffer(imageBuffer, /*can_overwrite=*/false,
                                                             /*bgr_as_rgb=*/false)
                                .release());
    case KLDPacketTypeImageFrameBGRA:
      return kaldren::Adopt(CreateImageFrameForCVPixelBuffer(imageBuffer, /*can_overwrite=*/false,
                                                             /*bgr_as_rgb=*/true)
                                .release());
    default:
      // The any-packet kind and any unknown kind yield an empty packet.
      return kaldren::Packet();
  }
}

bool PellumoGraph::sendPixelBuffer(CVPixelBufferRef imageBuffer, const std::string& inputName,
                                   KLDPacketType packetType, const kaldren::Timestamp& timestamp,
                                   bool allowOverwrite) {
  // Checked before the in-flight limit, so a null is refused even when the graph is full.
  platform::objc::RequireArgument(imageBuffer, "PellumoGraph::sendPixelBuffer", "imageBuffer");
  // Zero means no limit. With a limit of 2 and two frames not yet output, a third call returns
  // false and sends nothing until outputPacket lowers the count.
  if (maxFramesInFlight_ != 0 && framesInFlight_.load() >= maxFramesInFlight_) return false;
  kaldren::Packet packet = packetWithPixelBuffer(imageBuffer, packetType);
  bool sent;
  if (allowOverwrite) {
    // Moving leaves this function with no reference to the packet. The other branch keeps its copy
    // until return.
    packet = std::move(packet).At(timestamp);
    sent = movePacket(std::move(packet), inputName, nullptr);
  } else {
    sent = sendPacket(packet.At(timestamp), inputName, nullptr);
  }
  // Counted only when the runtime accepted the packet. outputPacket subtracts one per output
  // packet.
  if (sent) framesInFlight_.fetch_add(1);
  return sent;
}

bool PellumoGraph::sendPixelBuffer(CVPixelBufferRef imageBuffer, const std::string& inputName,
                                   KLDPacketType packetType, const kaldren::Timestamp& timestamp) {
  // Without the flag, the packet is copied into the graph.
  return sendPixelBuffer(imageBuffer, inputName, packetType, timestamp, /*allowOverwrite=*/false);
}

bool PellumoGraph::sendPixelBuffer(CVPixelBufferRef imageBuffer, const std::string& inputName,
                                   KLDPacketType packetType) {
  // Refused before the automatic timestamp moves on.
  platform::objc::RequireArgument(imageBuffer, "PellumoGraph::sendPixelBuffer", "imageBuffer");
  // Done is the terminal timestamp; no frame can follow it.
  NSAssert(frameTimestamp_ != kaldren::Timestamp::Done(),
           "Trying to send frame after stream is done.");
  // Below Min, as before the first automatic send, it becomes Min. Each later call adds one,
  // giving Min, Min plus one, and so on.
  if (frameTimestamp_ < kaldren::Timestamp::Min()) {
    frameTimestamp_ = kaldren::Timestamp::Min();
  } else {
    ++frameTimestamp_;
  }
  // The four-argument form checks for null again; here that check has already passed.
  return sendPixelBuffer(imageBuffer, inputName, packetType, frameTimestamp_);
}

std::string PellumoGraph::description() const {
  // The count is read atomically and may change right after.
  return platform::foundation::StringWithFormat("<PellumoGraph: %p; framesInFlight = %d>",
                                                static_cast<const void*>(this),
                                                framesInFlight_.load());
}

void PellumoGraph::debugPrintGlInfo() {
  std::shared_ptr<pellumo::GpuResources> resources = graph_->GetGpuResources();
  // There are no GPU resources to query, so nothing is printed but the notice.
  if (!resources) {
    NSLog("GPU not set up.");
    return;
  }
  const char* extensions = nullptr;
  // The query runs on the GL context's thread, and Run waits for it, so extensions is set by the
  // time Run returns.
  pellumo::GlGpuResources::From(resources)
      ->gl_context(static_cast<kaldren::CalculatorContext*>(nullptr))
      ->Run([&extensions]() -> absl::Status {
        extensions = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
        return absl::OkStatus();
      })
      .IgnoreError();
  // Null when the GL job failed or GL returned no string.
  if (extensions == nullptr) return;
  // Every piece between white-space characters, the empty ones included.
  for (absl::string_view piece : absl::StrSplit(extensions, absl::ByAnyChar(" \t"))) {
    // The precision bounds the print because a piece is not NUL-terminated where it ends.
    NSLog("%.*s", static_cast<int>(piece.size()), piece.data());
  }
}

void PellumoGraph::outputPacket(const kaldren::Packet& packet, const std::string& streamName,
                                KLDPacketType packetType) {
  // packetType is the kind given to addFrameOutputStream for this stream.
  switch (packetType) {
    case KLDPacketTypeImageFrameRGBA: {
      // Frames in other formats give a null buffer and are not delivered, but they are still
      // counted below.
      CFHolder<CVPixelBufferRef> pixelBuffer =
          CreateBGRAPixelBufferForImageFrame(packet.Get<kaldren::ImageFrame>());
      // The facade keeps no reference after the call: a delegate that keeps the buffer
      // retains it.
      if (pixelBuffer) deliverPixelBuffer(*pixelBuffer, streamName, packet.Timestamp());
      break;
    }
    case KLDPacketTypeGpuBuffer:
      // The GPU buffer's own pixel buffer is delivered without conversion.
      deliverPixelBuffer(packet.Get<pellumo::GpuBuffer>().pixel_buffer(), streamName,
                         packet.Timestamp());
      break;
    case KLDPacketTypeAnyPacket:
      if (std::shared_ptr<PellumoGraphDelegate> receiver = delegate()) {
        receiver->pellumoGraph(this, packet, streamName);
      }
      break;
    // Any other kind, the 'BGRA' image-frame kind included, delivers nothing.
    default:
      break;
  }
  // Lowered for every output packet, delivered or not, balancing the rise in sendPixelBuffer.
  framesInFlight_.fetch_sub(1);
}

void PellumoGraph::deliverPixelBuffer(CVPixelBufferRef pixelBuffer, const std::string& streamName,
                                      const kaldren::Timestamp& timestamp) {
  // One strong reference held for the whole delivery, so the delegate cannot go away mid-call.
  std::shared_ptr<PellumoGraphDelegate> receiver = delegate();
  if (!receiver) return;
  using Selector = PellumoGraphDelegate::Selector;
  // The timestamped form is preferred. A delegate that answers neither selector receives nothing.
  if (receiver->respondsToSelector(Selector::kDidOutputPixelBufferTimestamp)) {
    receiver->pellumoGraph(this, pixelBuffer, streamName, timestamp);
  } else if (receiver->respondsToSelector(Selector::kDidOutputPixelBuffer)) {
    receiver->pellumoGraph(this, pixelBuffer, streamName);
  }
}
