/*
 * Backs a SceneKit view with its own AR session. A global flag decides whether face geometry can
 * be made, and each face geometry records its updates under its own mutex. The view's constructor
 * builds a scene with a camera node as its point of view and registers an anchor observer with its
 * session. That observer only queues changes into the shared `pending_` record. Each
 * `RenderFrameWork` moves the camera to the session's pose, drains the queue, keeps `nodes_`
 * (anchor to node) in step, and calls the AR delegate outside `mutex_`. Raycast queries are built
 * from the same camera pose.
 */
#include "platform/arkit/ar_scn_view.h"

#include <atomic>

#include "platform/objc/shared_self.h"

namespace {

// Starts true, so any non-null device gets face geometry until `SetFaceGeometryAvailable(false)`.
// Atomic so the flag can be set and read from different threads without a lock.
std::atomic<bool> face_geometry_available{true};

}  // namespace

void platform::arkit::SetFaceGeometryAvailable(bool available) {
  face_geometry_available.store(available);
}

std::shared_ptr<ARSCNFaceGeometry> ARSCNFaceGeometry::faceGeometryWithDevice(
    const std::shared_ptr<MTLDevice>& device) {
  // Otherwise each call returns a new, separate geometry with a zero update count.
  if (device == nullptr || !face_geometry_available.load()) return nullptr;
  return std::make_shared<ARSCNFaceGeometry>();
}

void ARSCNFaceGeometry::updateFromFaceGeometry(const std::shared_ptr<ARFaceGeometry>& geometry) {
  std::lock_guard<std::mutex> lock(update_mutex_);
  // Every call counts, including a null geometry. For example, updating with A and then with null
  // gives `updateCount()` 2 and `lastFaceGeometry()` null.
  ++updates_;
  last_ = geometry;
}

int ARSCNFaceGeometry::updateCount() const {
  std::lock_guard<std::mutex> lock(update_mutex_);
  return updates_;
}

std::shared_ptr<ARFaceGeometry> ARSCNFaceGeometry::lastFaceGeometry() const {
  std::lock_guard<std::mutex> lock(update_mutex_);
  return last_;
}

bool ARSCNView::automaticallyUpdatesLighting() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return updates_lighting_;
}

void ARSCNView::setAutomaticallyUpdatesLighting(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  updates_lighting_ = on;
}

std::shared_ptr<ARSCNView> ARSCNView::initWithFrame(CGRect frame, const Options& options) {
  return std::make_shared<ARSCNView>(frame, options);
}

// The camera node joins the scene's root before the scene and point of view are set, so the point
// of view is a node inside the view's own scene.
ARSCNView::ARSCNView(CGRect frame, Options options) : SCNView(frame, std::move(options)) {
  auto scene = SCNScene::scene();
  auto camera = SCNNode::node();
  camera->setCamera(SCNCamera::camera());
  camera->camera()->setZNear(0.001);
  camera->camera()->setZFar(1000);
  scene->rootNode()->addChildNode(camera);
  setScene(scene);
  setPointOfView(camera);
  // The observer reaches only the view's pending changes, which go with the view whether or not
  // a shared_ptr owns it; the session then drops the observer.
  std::weak_ptr<PendingChanges> weak = pending_;
  // The observer holds only a weak pointer to `pending_`, never `this`. Once the view is gone the
  // lock fails and nothing is written. `Announce` also prunes this observer once its owner
  // expires.
  session_->AddAnchorObserver(
      weak, [weak](ARAnchorChange change, const std::shared_ptr<ARAnchor>& anchor) {
        auto pending = weak.lock();
        if (pending == nullptr) return;
        std::lock_guard<std::mutex> lock(pending->mutex);
        // Runs on whichever thread announces the change, so it only appends under the pending
        // mutex and leaves node work to the render thread.
        pending->changes.emplace_back(change, anchor);
      });
}

std::shared_ptr<ARSession> ARSCNView::session() { return session_; }

void ARSCNView::FollowCamera() {
  auto frame = session_->currentFrame();
  auto camera = pointOfView();
  // Before the first `PushFrame` there is no frame, and after `setPointOfView(null)` there is no
  // camera node; either way nothing moves.
  if (frame != nullptr && camera != nullptr) {
    camera->setSimdWorldTransform(frame->camera()->transform());
  }
}

void ARSCNView::setDelegate(std::weak_ptr<ARSCNViewDelegate> delegate) {
  // The base delegate is set first, then the AR one. Both are held weakly, so `arDelegate()` turns
  // null once the delegate object is destroyed.
  SCNView::setDelegate(delegate);
  std::lock_guard<std::mutex> lock(mutex_);
  ar_delegate_ = std::move(delegate);
}

std::shared_ptr<ARSCNViewDelegate> ARSCNView::arDelegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ar_delegate_.lock();
}

std::shared_ptr<ARRaycastQuery> ARSCNView::raycastQueryFromPoint(
    CGPoint point, ARRaycastTarget target, ARRaycastTargetAlignment alignment) {
  if (!session_->QueriesFormable()) return nullptr;
  // Moves the camera first, so the unprojection uses the session's current pose rather than the
  // one from the last rendered frame.
  FollowCamera();
  const float x = static_cast<float>(point.x);
  const float y = static_cast<float>(point.y);
  // Depths 0 and 1 unproject to the near and far points under the screen point. The ray starts at
  // the near point and points along the normalized difference. For example, near (0,0,0) and far
  // (0,0,-10) give direction (0,0,-1).
  const simd_float3 near = SCNVector3ToFloat3(unprojectPoint({x, y, 0}));
  const simd_float3 far = SCNVector3ToFloat3(unprojectPoint({x, y, 1}));
  return std::make_shared<ARRaycastQuery>(
      ARRaycastQuery{near, simd_normalize(far - near), target, alignment});
}

std::shared_ptr<SCNNode> ARSCNView::nodeForAnchor(const std::shared_ptr<ARAnchor>& anchor) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The map compares shared_ptrs by address, so only the same anchor object matches, never an
  // equal copy.
  auto it = nodes_.find(anchor);
  return it == nodes_.end() ? nullptr : it->second;
}

std::shared_ptr<ARAnchor> ARSCNView::anchorForNode(const std::shared_ptr<SCNNode>& node) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Linear scan returning the first anchor mapped to this exact node.
  for (const auto& [anchor, n] : nodes_) {
    if (n == node) return anchor;
  }
  return nullptr;
}

void ARSCNView::RenderFrameWork(double) {
  FollowCamera();
  std::vector<std::pair<ARAnchorChange, std::shared_ptr<ARAnchor>>> changes;
  {
    std::lock_guard<std::mutex> lock(pending_->mutex);
    // Swapping empties the queue in one step under the lock. Changes announced while this frame's
    // callbacks run land in the fresh vector and are handled next frame.
    changes.swap(pending_->changes);
  }
  // A frame is waited for, so a view no shared_ptr owns lives through it.
  const std::shared_ptr<SCNSceneRenderer> self = platform::objc::LentSelf(this);
  // Read once per frame, so a delegate set during the frame takes effect on the next one.
  auto delegate = arDelegate();
  for (const auto& [change, anchor] : changes) {
    // Looked up per change, so an add and a remove of the same anchor in one batch pair up: the
    // remove finds the node the add just mapped.
    std::shared_ptr<SCNNode> node = nodeForAnchor(anchor);
    switch (change) {
      case ARAnchorChange::kAdded: {
        // An anchor that already has a node is not given a second one.
        if (node != nullptr) break;
        if (delegate != nullptr) node = delegate->rendererNodeForAnchor(self, anchor);
        if (node == nullptr) node = SCNNode::node();
        // With no scene the node stays detached but is still placed, mapped and reported.
        if (auto s = scene()) s->rootNode()->addChildNode(node);
        node->setSimdWorldTransform(anchor->transform());
        {
          // Each `mutex_` section is scoped to end before the delegate call, so a delegate may
          // call `nodeForAnchor` or `anchorForNode` without re-locking the non-recursive mutex it
          // would otherwise already hold.
          std::lock_guard<std::mutex> lock(mutex_);
          nodes_[anchor] = node;
        }
        if (delegate != nullptr) delegate->rendererDidAddNode(self, node, anchor);
        break;
      }
      case ARAnchorChange::kUpdated:
        // An update for an anchor with no node is dropped rather than creating one.
        if (node == nullptr) break;
        node->setSimdWorldTransform(anchor->transform());
        if (delegate != nullptr) delegate->rendererDidUpdateNode(self, node, anchor);
        break;
      case ARAnchorChange::kRemoved:
        if (node == nullptr) break;
        node->removeFromParentNode();
        {
          std::lock_guard<std::mutex> lock(mutex_);
          nodes_.erase(anchor);
        }
        // By now the anchor is unmapped, so `nodeForAnchor` inside this callback returns null.
        if (delegate != nullptr) delegate->rendererDidRemoveNode(self, node, anchor);
        break;
    }
  }
}
