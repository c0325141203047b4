/*
 * Keeps a scripted AR session whose state sits under one mutex: run state, configuration, anchors,
 * camera pose, the current frame and handler hooks. Anchor changes go to registered observers
 * synchronously, on the caller's thread and outside the lock. Delegate callbacks are dispatched
 * asynchronously through `ToDelegate` to the delegate queue or the main queue, holding the session
 * only weakly. Tracked raycasts deliver results to their handler on their queue until stopped. The
 * `platform::arkit` functions are hooks that drive the session's private setters, so a caller can
 * script support flags, tracking, frames, anchors, failures and raycast results.
 */
#include "platform/arkit/ar_session.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/foundation/ns_uuid.h"
#include "platform/objc/null_argument.h"
#include "platform/objc/shared_self.h"
#include "platform/scenekit/scn_node.h"

namespace {

// Both default to true. Being atomic, the `isSupported` checks can read them while hooks change
// them on another thread.
std::atomic<bool> face_tracking_supported{true};
std::atomic<bool> world_tracking_supported{true};

}  // namespace

ARFrame::ARFrame(double timestamp, const std::shared_ptr<ARCamera>& camera,
                 std::vector<std::shared_ptr<ARAnchor>> anchors)
    : timestamp_(timestamp),
      camera_(platform::objc::RequireArgument(camera, "ARFrame::ARFrame", "camera")),
      anchors_(std::move(anchors)) {}

ARTrackedRaycast::ARTrackedRaycast(ARRaycastQuery query, ARTrackedRaycastHandler handler,
                                   dispatch_queue_t queue)
    : query_(query),
      handler_(std::move(handler)),
      queue_(queue != nullptr ? std::move(queue) : dispatch_get_main_queue()) {}

ARAnchor::ARAnchor(simd_float4x4 transform, std::string name)
    : identifier_(NSUUID::UUID()->UUIDString()), name_(std::move(name)), transform_(transform) {}

simd_float4x4 ARAnchor::transform() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transform_;
}

// Locked because `UpdateAnchor` can write the transform while the render thread reads it through
// `transform()`.
void ARAnchor::SetTransform(const simd_float4x4& transform) {
  std::lock_guard<std::mutex> lock(mutex_);
  transform_ = transform;
}

const std::string ARErrorDomain = "com.apple.arkit.error";

std::shared_ptr<ARFaceGeometry> ARFaceAnchor::geometry() const {
  std::lock_guard<std::mutex> lock(geometry_mutex_);
  return geometry_;
}

void ARFaceAnchor::SetGeometry(std::shared_ptr<ARFaceGeometry> geometry) {
  std::lock_guard<std::mutex> lock(geometry_mutex_);
  geometry_ = std::move(geometry);
}

bool ARWorldTrackingConfiguration::isSupported() { return world_tracking_supported.load(); }
bool ARFaceTrackingConfiguration::isSupported() { return face_tracking_supported.load(); }

void ARTrackedRaycast::stopTracking() {
  // The handler is let go, as the platform does: whatever it holds (often the caller itself)
  // is released once tracking stops. It dies outside the lock.
  ARTrackedRaycastHandler released;
  std::lock_guard<std::mutex> lock(mutex_);
  // Deliveries already dispatched see `stopped_` and return without calling the handler. A second
  // call only swaps an already empty handler.
  stopped_ = true;
  released.swap(handler_);
}

bool ARTrackedRaycast::isTracking() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !stopped_;
}

void ARTrackedRaycast::Deliver(std::vector<ARRaycastResult> results) {
  // The raycast lives until the update ran, as the platform keeps it while it tracks.
  auto keep = platform::objc::OwnedSelf(this, "ARTrackedRaycast::Deliver");
  dispatch_queue_t queue;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing is queued once stopped or when the handler is empty.
    if (stopped_ || !handler_) return;
    queue = queue_;
  }
  dispatch_async(queue, [this, keep = std::move(keep), results] {
    ARTrackedRaycastHandler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Checked again because `stopTracking` may run between dispatch and execution.
      if (stopped_) return;
      // Copied so it runs outside the lock and survives a `stopTracking` made during the call.
      handler = handler_;
    }
    if (handler) handler(results);
  });
}

// Always owned by a shared_ptr, which the `shared_from_this` and `weak_from_this` calls below rely
// on.
std::shared_ptr<ARSession> ARSession::init() { return std::shared_ptr<ARSession>(new ARSession); }

void ARSession::runWithConfiguration(std::shared_ptr<ARConfiguration> configuration,
                                     unsigned long options) {
  platform::objc::RequireArgument(configuration, "ARSession::runWithConfiguration",
                                  "configuration");
  std::vector<std::shared_ptr<ARAnchor>> removed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    configuration_ = std::move(configuration);
    running_ = true;
    ++run_count_;
    last_run_options_ = options;
    // `options` is a bit mask, so both flags can apply in one call. Otherwise tracking state and
    // anchors carry over from the previous run.
    if (options & ARSessionRunOptionResetTracking) {
      tracking_state_ = ARTrackingStateNotAvailable;
      tracking_reason_ = ARTrackingStateReasonInitializing;
    }
    // Swapping empties the anchor list under the lock. For example, three anchors run with
    // `ARSessionRunOptionRemoveExistingAnchors` give three `kRemoved` announcements in list order,
    // after the lock is released.
    if (options & ARSessionRunOptionRemoveExistingAnchors) removed.swap(anchors_);
  }
  // An observer may let go of the last reference to the session; the next announcement
  // still needs it.
  const auto self = shared_from_this();
  for (const auto& a : removed) Announce(ARAnchorChange::kRemoved, a);
}

void ARSession::pause() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the run flag changes; anchors, the current frame and the configuration stay. While
  // paused, `raycast` returns nothing and `trackedRaycast` returns null.
  running_ = false;
}

unsigned long ARSession::lastRunOptions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_run_options_;
}

bool ARSession::isRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

int ARSession::runCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return run_count_;
}

std::shared_ptr<ARConfiguration> ARSession::configuration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return configuration_;
}

std::shared_ptr<ARFrame> ARSession::currentFrame() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frame_;
}

std::shared_ptr<ARSessionDelegate> ARSession::delegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_.lock();
}

void ARSession::setDelegate(std::weak_ptr<ARSessionDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
}

dispatch_queue_t ARSession::delegateQueue() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_queue_;
}

void ARSession::setDelegateQueue(dispatch_queue_t queue) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_queue_ = std::move(queue);
}

void ARSession::addAnchor(std::shared_ptr<ARAnchor> anchor) {
  // Null is ignored, and the same anchor object added twice is stored and announced once.
  if (anchor == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(anchors_.begin(), anchors_.end(), anchor) != anchors_.end()) return;
    anchors_.push_back(anchor);
  }
  Announce(ARAnchorChange::kAdded, anchor);
}

void ARSession::removeAnchor(const std::shared_ptr<ARAnchor>& anchor) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find(anchors_.begin(), anchors_.end(), anchor);
    // Removing an anchor the session does not hold announces nothing.
    if (it == anchors_.end()) return;
    anchors_.erase(it);
  }
  Announce(ARAnchorChange::kRemoved, anchor);
}

std::vector<std::shared_ptr<ARAnchor>> ARSession::anchors() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return anchors_;
}

void ARSession::UpdateAnchor(const std::shared_ptr<ARAnchor>& anchor,
                             const simd_float4x4& transform) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Membership is checked under the lock, but the transform is written after it is released,
    // with the anchor's own mutex.
    if (std::find(anchors_.begin(), anchors_.end(), anchor) == anchors_.end()) return;
  }
  anchor->SetTransform(transform);
  Announce(ARAnchorChange::kUpdated, anchor);
}

std::vector<ARRaycastResult> ARSession::raycast(const ARRaycastQuery& query) {
  RaycastHandler handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A paused session or a missing handler yields an empty result; the handler itself runs
    // outside the lock.
    if (!running_) return {};
    handler = raycast_handler_;
  }
  return handler ? handler(query) : std::vector<ARRaycastResult>{};
}

std::shared_ptr<ARTrackedRaycast> ARSession::trackedRaycast(const ARRaycastQuery& query,
                                                            ARTrackedRaycastHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns null unless the session runs, tracked raycasts are granted and the handler is
  // non-empty.
  if (!running_ || !tracked_granted_ || !handler) return nullptr;
  auto tracked = std::make_shared<ARTrackedRaycast>(
      query, std::move(handler), delegate_queue_ ? delegate_queue_ : dispatch_get_main_queue());
  // The session holds raycasts weakly, so the caller's pointer keeps them alive. Expired entries
  // are pruned on each call so the list does not grow with dead ones.
  std::erase_if(tracked_, [](const std::weak_ptr<ARTrackedRaycast>& t) { return t.expired(); });
  tracked_.push_back(tracked);
  return tracked;
}

// `owner` is type-erased, so any shared object can own an observer. The observer stays until that
// owner expires and the next `Announce` prunes it.
void ARSession::AddAnchorObserver(std::weak_ptr<void> owner, AnchorObserver observer) {
  platform::objc::RequireArgument(observer, "ARSession::AddAnchorObserver", "observer");
  std::lock_guard<std::mutex> lock(mutex_);
  observers_.emplace_back(std::move(owner), std::move(observer));
}

void ARSession::SetRaycastHandler(RaycastHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  raycast_handler_ = std::move(handler);
}

void ARSession::SetTrackedRaycastsGranted(bool granted) {
  std::lock_guard<std::mutex> lock(mutex_);
  tracked_granted_ = granted;
}

void ARSession::SetQueriesFormable(bool formable) {
  std::lock_guard<std::mutex> lock(mutex_);
  queries_formable_ = formable;
}

bool ARSession::QueriesFormable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queries_formable_;
}

std::vector<std::shared_ptr<ARTrackedRaycast>> ARSession::TrackedRaycasts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<ARTrackedRaycast>> live;
  for (const auto& weak : tracked_) {
    // Skips raycasts that are destroyed or stopped.
    if (auto t = weak.lock(); t != nullptr && t->isTracking()) live.push_back(std::move(t));
  }
  return live;
}

void ARSession::SetCamera(ARTrackingState state, ARTrackingStateReason reason) {
  std::shared_ptr<ARCamera> camera;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tracking_state_ = state;
    tracking_reason_ = reason;
    // Snapshots the new state together with the camera transform last set.
    camera = std::make_shared<ARCamera>(state, reason, camera_transform_);
  }
  ToDelegate([camera](ARSessionDelegate& d, const std::shared_ptr<ARSession>& s) {
    d.sessionCameraDidChangeTrackingState(s, camera);
  });
}

void ARSession::SetCameraTransform(const simd_float4x4& transform) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Takes effect at the next `SetCamera` or `PushFrame`; frames already made keep their camera.
  camera_transform_ = transform;
}

void ARSession::PushFrame(double timestamp) {
  std::shared_ptr<ARFrame> frame;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frame = std::make_shared<ARFrame>(
        timestamp, std::make_shared<ARCamera>(tracking_state_, tracking_reason_, camera_transform_),
        anchors_);
    frame_ = frame;
  }
  ToDelegate([frame](ARSessionDelegate& d, const std::shared_ptr<ARSession>& s) {
    d.sessionDidUpdateFrame(s, frame);
  });
}

void ARSession::Fail(std::shared_ptr<NSError> error) {
  platform::objc::RequireArgument(error, "ARSession::Fail", "error");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stops the session before the delegate hears of the error.
    running_ = false;
  }
  ToDelegate([error](ARSessionDelegate& d, const std::shared_ptr<ARSession>& s) {
    d.sessionDidFailWithError(s, error);
  });
}

void ARSession::Announce(ARAnchorChange change, const std::shared_ptr<ARAnchor>& anchor) {
  std::vector<AnchorObserver> observers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Observers whose owner has expired are dropped here, then the callbacks are copied. They run
    // after the lock is released, so an observer may call back into the session.
    std::erase_if(observers_, [](const auto& o) { return o.first.expired(); });
    for (const auto& o : observers_) observers.push_back(o.second);
  }
  for (const auto& observer : observers) observer(change, anchor);
}

void ARSession::ToDelegate(
    std::function<void(ARSessionDelegate&, const std::shared_ptr<ARSession>&)> call) {
  // The queue is resolved at dispatch time, so changing it later does not redirect calls already
  // queued.
  dispatch_queue_t queue = delegateQueue();
  if (queue == nullptr) queue = dispatch_get_main_queue();
  std::weak_ptr<ARSession> weak = weak_from_this();
  dispatch_async(queue, [weak, call = std::move(call)] {
    auto session = weak.lock();
    // If the session is gone by the time the block runs, nothing is called. The delegate is looked
    // up only then, so it may differ from the one set when the call was queued.
    if (session == nullptr) return;
    if (auto d = session->delegate()) call(*d, session);
  });
}

namespace platform::arkit {

void SetFaceTrackingSupported(bool supported) { face_tracking_supported.store(supported); }
void SetWorldTrackingSupported(bool supported) { world_tracking_supported.store(supported); }
void SetRaycastHandler(ARSession& s, ARSession::RaycastHandler h) { s.SetRaycastHandler(std::move(h)); }
void SetTrackedRaycastsGranted(ARSession& s, bool granted) { s.SetTrackedRaycastsGranted(granted); }
void SetQueriesFormable(ARSession& s, bool formable) { s.SetQueriesFormable(formable); }
void PushTrackedRaycastUpdate(ARTrackedRaycast& raycast, std::vector<ARRaycastResult> results) {
  raycast.Deliver(std::move(results));
}
void SetTrackingState(ARSession& s, ARTrackingState state, ARTrackingStateReason reason) {
  s.SetCamera(state, reason);
}
void SetCameraTransform(ARSession& s, const simd_float4x4& t) { s.SetCameraTransform(t); }
void PushFrame(ARSession& s, double timestamp) { s.PushFrame(timestamp); }
void AddAnchor(ARSession& s, std::shared_ptr<ARAnchor> anchor) { s.addAnchor(std::move(anchor)); }
void UpdateAnchor(ARSession& s, const std::shared_ptr<ARAnchor>& anchor, const simd_float4x4& t) {
  s.UpdateAnchor(anchor, t);
}
void RemoveAnchor(ARSession& s, const std::shared_ptr<ARAnchor>& anchor) { s.removeAnchor(anchor); }
void FailSession(ARSession& s, std::shared_ptr<NSError> error) { s.Fail(std::move(error)); }

}  // namespace platform::arkit

simd_float3 ARCamera::eulerAngles() const {
  // A stored angle set wins; otherwise the angles are derived from the transform.
  if (euler_.has_value()) return *euler_;
  simd_float4x4 r = transform_;
  for (int c = 0; c < 3; ++c) {
    const float len = simd_length(r.columns[c].xyz());
    // Each axis column is divided by its length to remove scale; a zero-length column is left as
    // it is. For example, a column of length 2 is halved.
    if (len > 0) r.columns[c] = r.columns[c] / len;
  }
  // Translation is dropped so only the rotation goes into the quaternion.
  r.columns[3] = {0, 0, 0, 1};
  return platform::scenekit::EulerFromQuaternion(simd_quaternion(r));
}
