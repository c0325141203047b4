#include "face_sdk/augmented_face_session.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "face_sdk/device_utils.h"
#include "face_sdk/ostrell_log_events.h"
#include "platform/foundation/system_log.h"

const char* const QVXAugmentedFaceSessionErrorDomain = "QVXAugmentedFaceSession";

namespace {

// Usage logging is set up once per process, on supported systems only, before the first session
// is made. Not from a static initialiser: setting up starts the uploader, which waits for work
// on other threads, and those cannot start while a library that holds the session is still
// being loaded.
void SetUpUsageLoggingOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (QVXDeviceUtils::isCurrentOSVersionSupported()) QVXLogger::setUpForThirdPartyLogging();
  });
}

// Truncation toward zero that saturates (NaN gives 0).
template <typename Int>
Int SaturatingTruncate(double value) {
  if (std::isnan(value)) return 0;
  constexpr double kLow = static_cast<double>(std::numeric_limits<Int>::min());
  // max() + 1 is a power of two, exact as a double.
  constexpr double kHigh = static_cast<double>(std::numeric_limits<Int>::max()) + 1.0;
  if (value <= kLow) return std::numeric_limits<Int>::min();
  if (value >= kHigh) return std::numeric_limits<Int>::max();
  return static_cast<Int>(value);
}

int64_t Milliseconds(double seconds) { return SaturatingTruncate<int64_t>(seconds * 1000); }

// No session for a parameter the face graph does not work with: one log line and, when asked
// for, an error that says the same.
std::shared_ptr<QVXAugmentedFaceSession> Refuse(std::shared_ptr<NSError>* error,
                                                const std::string& what) {
  NSLog("QVXAugmentedFaceSession: refused %s", what.c_str());
  if (error != nullptr) {
    *error = NSError::errorWithDomain(QVXAugmentedFaceSessionErrorDomain,
                                      QVXAugmentedFaceSessionErrorUnusableParameter,
                                      {{NSLocalizedDescriptionKey, "Refused " + what}});
  }
  return nullptr;
}

// Runs on the thread that let go of the host's last reference to `session`. A graph thread
// handing a result over holds the session, and its driver, for a while; were it the last to let
// go, the driver's graph would end on a worker thread, which may still be at it when the process
// ends and its static objects go. So the graph's work in progress is finished first: after that
// no graph thread holds anything of the session, and this thread is the one that ends it.
void EndSession(std::shared_ptr<QVXAugmentedFaceSession> session) {
  if (session->faceMeshGraph() != nullptr) session->faceMeshGraph()->waitUntilGraphIdle();
  session.reset();
}

}  // namespace

// Results on their way to the delegate queue, oldest first, each with the queue it was made
// for. Every waiting result has a block queued on its own queue, which delivers the oldest result
// then waiting for that queue, so each queue gets its results in order. A block counts for its
// queue until it runs or is destroyed unrun, which befalls the blocks of a suspended queue the
// host lets go of; such a block takes the oldest result left waiting for its queue with it, so a
// later queue at the same address starts with nothing counted and nothing waiting. A result adds
// a block only where the blocks counted for its queue are fewer than the results waiting for it,
// so no queue holds more of them than kMaxWaitingResults, also when one never runs. When the
// delegate queue changes, results that wait for the old one stay its own: it gets them if it runs
// before a newer result is delivered or takes their place, and they are let go otherwise; the new
// queue gets every result made for it. Queues that run at once may deliver at once, so a result
// may reach the delegate on one queue while a newer one does on another.
class QVXAugmentedFaceSession::WaitingResults
    : public std::enable_shared_from_this<WaitingResults> {
 public:
  void add(std::weak_ptr<QVXAugmentedFaceSessionDelegate> delegate,
           std::shared_ptr<QVXAugmentedFaceFrame> frame, const dispatch_queue_t& queue) {
    Result dropped;  // let go of after the lock
    bool startsRun = false;
    bool queuesBlock = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (results_.size() >= kMaxWaitingResults) {
        dropped = std::move(results_.front());
        results_.pop_front();
        startsRun = !dropping_;
        dropping_ = true;
      }
      results_.push_back({std::move(delegate), std::move(frame), queue.get()});
      size_t& blocks = blocksQueued_[queue.get()];
      if (blocks < waitingFor(queue.get())) {
        ++blocks;
        queuesBlock = true;
      }
    }
    if (startsRun) {
      NSLog(
          "QVXAugmentedFaceSession: the delegate queue falls behind: newer results take the place "
          "of the oldest ones not yet delivered (%zu wait at most), whose frames are let go",
          kMaxWaitingResults);
    }
    if (queuesBlock) {
      // The queue may go with the block unrun (a suspended queue does not keep itself alive);
      // the block then stops counting as it is destroyed.
      dispatch_async(queue, [block = std::make_shared<QueuedBlock>(shared_from_this(),
                                                                   queue.get())] { block->run(); });
    }
  }

  // Blocks counted, on all queues.
  size_t blocksCounted() {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t blocks = 0;
    for (const auto& [queue, count] : blocksQueued_) blocks += count;
    return blocks;
  }

 private:
  struct Result {
    // Weak, as the session holds it: a delegate may own the queue its results wait for, and a
    // suspended queue holds its blocks, which hold the results.
    std::weak_ptr<QVXAugmentedFaceSessionDelegate> delegate;
    std::shared_ptr<QVXAugmentedFaceFrame> frame;
    const dispatch_queue_s* queue = nullptr;
  };

  // A block queued for the delegate. Shared by the copies of the block, so it is destroyed once,
  // with the last of them.
  class QueuedBlock {
   public:
    QueuedBlock(std::shared_ptr<WaitingResults> owner, const dispatch_queue_s* queue)
        : owner_(std::move(owner)), queue_(queue) {}
    ~QueuedBlock() { owner_->withdraw(*this); }
    QueuedBlock(const QueuedBlock&) = delete;
    QueuedBlock& operator=(const QueuedBlock&) = delete;

    void run() { owner_->deliverOldest(*this); }

   private:
    friend class WaitingResults;
    const std::shared_ptr<WaitingResults> owner_;
    const dispatch_queue_s* const queue_;
    bool counted_ = true;  // guarded by owner_->mutex_
  };

  size_t waitingFor(const dispatch_queue_s* queue) const {
    return static_cast<size_t>(
        std::count_if(results_.begin(), results_.end(),
                      [&](const Result& result) { return result.queue == queue; }));
  }

  // Takes `block` off its queue's count; answers the blocks still counted for that queue.
  size_t uncount(QueuedBlock& block) {
    block.counted_ = false;
    auto blocks = blocksQueued_.find(block.queue_);
    if (--blocks->second > 0) return blocks->second;
    blocksQueued_.erase(blocks);
    return 0;
  }

  void deliverOldest(QueuedBlock& block) {
    Result result;
    std::deque<Result> older;  // let go of after the lock
    {
      std::lock_guard<std::mutex> lock(mutex_);
      uncount(block);
      const dispatch_queue_s* const queue = block.queue_;
      auto oldest = std::find_if(results_.begin(), results_.end(),
                                 [&](const Result& waiting) { return waiting.queue == queue; });
      if (oldest == results_.end()) return;
      // Whatever is older still waits for a queue the delegate has left; once a newer result is
      // delivered it would only come out of order.
      older.assign(std::make_move_iterator(results_.begin()), std::make_move_iterator(oldest));
      result = std::move(*oldest);
      results_.erase(results_.begin(), std::next(oldest));
      if (results_.empty()) dropping_ = false;
    }
    // A delegate the host has let go of meanwhile gets nothing.
    if (auto delegate = result.delegate.lock()) delegate->didUpdateFrame(std::move(result.frame));
  }

  // `block` goes, run or not. Unrun, it leaves a result of its queue without a block to deliver
  // it: the oldest of them goes too.
  void withdraw(QueuedBlock& block) {
    std::deque<Result> undeliverable;  // let go of after the lock
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!block.counted_) return;
      const size_t blocks = uncount(block);
      const size_t waiting = waitingFor(block.queue_);
      size_t excess = waiting > blocks ? waiting - blocks : 0;
      for (auto it = results_.begin(); excess > 0 && it != results_.end();) {
        if (it->queue != block.queue_) {
          ++it;
          continue;
        }
        undeliverable.push_back(std::move(*it));
        it = results_.erase(it);
        --excess;
      }
    }
  }

  std::mutex mutex_;
  std::deque<Result> results_;
  // Blocks counted, by queue; no entry for a queue without any.
  std::map<const dispatch_queue_s*, size_t> blocksQueued_;
  bool dropping_ = false;  // results were dropped since the queue last caught up
};

// --- Creation ----------------------------------------------------------------------------------

std::shared_ptr<QVXAugmentedFaceSession> QVXAugmentedFaceSession::initWithFieldOfView(
    float fieldOfView, std::shared_ptr<NSError>* error) {
  return initWithFieldOfView(fieldOfView, 1, DEFAULT_MAX_FACES, error);
}

std::shared_ptr<QVXAugmentedFaceSession> QVXAugmentedFaceSession::initWithFieldOfView(
    float fieldOfView, unsigned long runMode, unsigned long maxFaces,
    std::shared_ptr<NSError>* error) {
  SetUpUsageLoggingOnce();
  if (!QVXDeviceUtils::isCurrentOSVersionSupported()) {
    if (error != nullptr) {
      *error = NSError::errorWithDomain(QVXAugmentedFaceSessionErrorDomain, -1, {});
    }
    return nullptr;
  }
  // The graph would fail at the first frame.
  if (!QVXFaceMeshGraph::isUsableFieldOfView(fieldOfView)) {
    return Refuse(error, QVXFaceMeshGraph::fieldOfViewRefusal(fieldOfView));
  }
  if (!QVXFaceMeshGraph::isUsableMaxFaces(maxFaces)) {
    return Refuse(error, QVXFaceMeshGraph::maxFacesRefusal(maxFaces));
  }
  return initWithFaceMeshGraph(
      QVXFaceMeshGraph::initWithFieldOfView(fieldOfView, runMode, maxFaces));
}

std::shared_ptr<QVXAugmentedFaceSession> QVXAugmentedFaceSession::initWithFaceMeshGraph(
    std::shared_ptr<QVXFaceMeshGraph> faceMeshGraph) {
  return initWithFaceMeshGraph(std::move(faceMeshGraph),
                               QVXLogger::thirdPartyLoggerWithPseudonymousID());
}

std::shared_ptr<QVXAugmentedFaceSession> QVXAugmentedFaceSession::initWithFaceMeshGraph(
    std::shared_ptr<QVXFaceMeshGraph> faceMeshGraph, std::shared_ptr<QVXLogger> logger) {
  // Every update goes to the driver; there is none when its factory refused its parameters.
  if (faceMeshGraph == nullptr) return nullptr;
  auto session =
      std::make_shared<QVXAugmentedFaceSession>(std::move(faceMeshGraph), std::move(logger));
  session->faceMeshGraph_->setDelegate(session);
  // The host's references count apart from the SDK's own, so that the host's last one ends the
  // session where the host lets go of it.
  QVXAugmentedFaceSession* const raw = session.get();
  return std::shared_ptr<QVXAugmentedFaceSession>(
      raw, [session = std::move(session)](QVXAugmentedFaceSession*) mutable {
        EndSession(std::move(session));
      });
}

QVXAugmentedFaceSession::QVXAugmentedFaceSession(std::shared_ptr<QVXFaceMeshGraph> faceMeshGraph,
                                                 std::shared_ptr<QVXLogger> logger)
    : faceMeshGraph_(std::move(faceMeshGraph)),
      logger_(std::move(logger)),
      waitingResults_(std::make_shared<WaitingResults>()) {
  imageInputEventsBuffer_.reserve(bufferSize_);
}

// --- Properties --------------------------------------------------------------------------------

std::shared_ptr<QVXAugmentedFaceSessionDelegate> QVXAugmentedFaceSession::delegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_.lock();
}

void QVXAugmentedFaceSession::setDelegate(std::weak_ptr<QVXAugmentedFaceSessionDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
}

dispatch_queue_t QVXAugmentedFaceSession::delegateQueue() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegateQueue_;
}

void QVXAugmentedFaceSession::setDelegateQueue(dispatch_queue_t queue) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(delegateQueue_, queue);
  }
  // The old queue may go here, and with it the blocks it holds and the results they take along,
  // whose delegate may be let go of too: none of it under the lock.
}

std::shared_ptr<QVXAugmentedFaceFrame> QVXAugmentedFaceSession::currentFrame() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return currentFrame_;
}

size_t QVXAugmentedFaceSession::queuedDeliveryCount() const {
  return waitingResults_->blocksCounted();
}

std::shared_ptr<NSDate> QVXAugmentedFaceSession::sessionStartDate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sessionStartDate_;
}

double QVXAugmentedFaceSession::secondsSinceStart() const {
  std::shared_ptr<NSDate> start = sessionStartDate();
  return start ? NSDate::date()->timeIntervalSinceDate(*start) : 0.0;
}

// --- Frames ------------------------------------------------------------------------------------

bool QVXAugmentedFaceSession::updateWithPixelBuffer(CVPixelBufferRef pixelBuffer, double timestamp,
                                                    unsigned long recognitionRotation) {
  return updateWithPixelBuffer(pixelBuffer, timestamp, recognitionRotation, kCanDropFrames != 0);
}

bool QVXAugmentedFaceSession::updateWithPixelBuffer(CVPixelBufferRef pixelBuffer, double timestamp,
                                                    unsigned long recognitionRotation,
                                                    bool canDropFrame) {
  // A session without a driver has nowhere to send the frame.
  if (faceMeshGraph_ == nullptr) return false;
  // The start is recorded before the first frame reaches the graph, so that its results always
  // find a start date.
  if (sessionStartDate() == nullptr) logFaceMeshInitialized();
  return faceMeshGraph_->updateWithPixelBuffer(
      pixelBuffer, timestamp, QVXFaceMeshGraph::snapRotation(recognitionRotation), canDropFrame);
}

void QVXAugmentedFaceSession::didOutputFace(std::shared_ptr<QVXAugmentedFaceFrame> frame) {
  std::weak_ptr<QVXAugmentedFaceSessionDelegate> delegate;
  dispatch_queue_t queue;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    currentFrame_ = frame;
    delegate = delegate_;
    queue = delegateQueue_ ? delegateQueue_ : dispatch_get_main_queue();
  }
  if (!delegate.expired()) waitingResults_->add(std::move(delegate), frame, queue);

  updateFramerate();

  const bool hasFace = frame != nullptr && frame->face() != nullptr;
  if (hasFace != faceDetectedInLastFrame_) {
    if (hasFace) {
      logFaceDetected();
    } else {
      logFaceLost();
    }
  }
  faceDetectedInLastFrame_ = hasFace;
}

void QVXAugmentedFaceSession::updateFramerate() {
  const double t = secondsSinceStart();
  if (bufferHead_ < imageInputEventsBuffer_.size()) {
    imageInputEventsBuffer_[bufferHead_] = t;
  } else {
    imageInputEventsBuffer_.push_back(t);
  }
  const unsigned long next = (bufferHead_ + 1) % bufferSize_;
  if (imageInputEventsBuffer_.size() == bufferSize_) {
    const double newest = imageInputEventsBuffer_[bufferHead_];
    const double oldest = imageInputEventsBuffer_[next];
    const int32_t fps = SaturatingTruncate<int32_t>(
        1.0 / ((newest - oldest) / static_cast<double>(bufferSize_ - 1)));
    if (std::llabs(int64_t{fps} - int64_t{previousLoggedFramerate_}) >= 5) {
      previousLoggedFramerate_ = fps;
      logFramerateChange();
    }
  }
  bufferHead_ = next;
}

// --- Usage events ------------------------------------------------------------------------------

void QVXAugmentedFaceSession::logFaceMeshInitialized() {
  auto start = NSDate::date();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (sessionStartDate_ != nullptr) return;
    sessionStartDate_ = start;
  }
  auto event = std::make_shared<QVXLOGOstrellLog>();
  auto* initialized = event->mutable_facemesh_initialized();
  initialized->set_session_start_time_ms(Milliseconds(start->timeIntervalSince1970()));
  initialized->set_initial_model(QVXLOGOstrellLogEnum::FACEMESH_MODEL_TYPE_LITE);
  if (logger_ != nullptr) logger_->logEvent(event);
}

void QVXAugmentedFaceSession::logFaceDetected() {
  auto event = std::make_shared<QVXLOGOstrellLog>();
  auto* detected = event->mutable_facemesh_faces_detected();
  detected->set_duration_since_sos_ms(Milliseconds(secondsSinceStart()));
  detected->set_num_faces_detected(1);
  if (logger_ != nullptr) logger_->logEvent(event);
}

void QVXAugmentedFaceSession::logFaceLost() {
  auto event = std::make_shared<QVXLOGOstrellLog>();
  event->mutable_facemesh_faces_lost()->set_duration_since_sos_ms(
      Milliseconds(secondsSinceStart()));
  if (logger_ != nullptr) logger_->logEvent(event);
}

void QVXAugmentedFaceSession::logFramerateChange() {
  auto event = std::make_shared<QVXLOGOstrellLog>();
  auto* change = event->mutable_facemesh_framerate_change();
  change->set_duration_since_sos_ms(Milliseconds(secondsSinceStart()));
  change->set_new_framerate(previousLoggedFramerate_);
  if (logger_ != nullptr) logger_->logEvent(event);
}
