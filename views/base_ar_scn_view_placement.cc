// Placement of virtual objects: a raycast from the view's centre puts an object on a surface,
// a tracked raycast keeps it there (the first update attaches it to the scene and gives it an
// anchor), and removal detaches, unloads and forgets it.

#include <utility>

#include "base/logging.h"
#include "platform/objc/null_argument.h"
#include "platform/uikit/console.h"
#include "views/base_ar_scn_view.h"
#include "views/extensions.h"

std::shared_ptr<VirtualObject> BaseARSCNView::virtualObject(CGPoint point) {
  // Bounding-box-only hit testing matches a node's box rather than its geometry. Hits are walked
  // in the order returned, and the first whose node belongs to a virtual object wins; nodes of no
  // object are passed over.
  const std::vector<SCNHitTestResult> hits =
      hitTest(point, {{SCNHitTestBoundingBoxOnlyKey, true}});
  for (const SCNHitTestResult& hit : hits) {
    if (auto object = VirtualObject::existingObjectContainingNode(hit.node)) return object;
  }
  return nullptr;
}

void BaseARSCNView::addOrUpdateAnchor(const std::shared_ptr<VirtualObject>& object) {
  platform::objc::RequireArgument(object, "BaseARSCNView::addOrUpdateAnchor", "object");
  // Removing the old anchor first leaves the session with only the new one for this object. The
  // new anchor takes the object's world transform at this moment.
  if (auto old = object->anchor()) session()->removeAnchor(old);
  auto anchor = std::make_shared<ARAnchor>(object->simdWorldTransform());
  object->setAnchor(anchor);
  session()->addAnchor(anchor);
}

void BaseARSCNView::removeVirtualObject(const std::shared_ptr<VirtualObject>& object) {
  platform::objc::RequireArgument(object, "BaseARSCNView::removeVirtualObject", "object");
  // The raycast is stopped before detaching: its next update would otherwise find no parent and
  // add the object to the scene again.
  object->stopTrackedRaycast();
  object->removeFromParentNode();
  if (auto delegate = events_delegate()) delegate->itemRemoved(object);
}

void BaseARSCNView::removeAllVirtualObjects() {
  // The count is read once, and entries are fetched under the lock one at a time. The lock is
  // released around removal and unloading, where the delegate is called and may call back into the
  // view.
  const long count = static_cast<long>(shownVirtualObjects().size());
  for (long index = count - 1; index >= 0; --index) {
    std::shared_ptr<VirtualObject> object;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // A list shortened meanwhile ends the walk. Example: [a, null, b] removes b, then stops at
      // the empty entry and leaves [a, null].
      if (index >= static_cast<long>(shown_virtual_objects_.size())) return;
      object = shown_virtual_objects_[index];
    }
    if (object == nullptr) return;
    removeVirtualObject(object);
    objectLoader()->unloadObject(object->modelName());
    std::lock_guard<std::mutex> lock(mutex_);
    // The delegate may have changed the list meanwhile; remove only what is still there.
    if (index < static_cast<long>(shown_virtual_objects_.size()) &&
        shown_virtual_objects_[index] == object) {
      shown_virtual_objects_.erase(shown_virtual_objects_.begin() + index);
    }
  }
}

void BaseARSCNView::placeVirtualObject(const std::shared_ptr<VirtualObject>& object) {
  platform::objc::RequireArgument(object, "BaseARSCNView::placeVirtualObject", "object");
  // The tracked raycast's handler keeps the view: refused before the object changes.
  SharedSelf("BaseARSCNView::placeVirtualObject");
  std::shared_ptr<ARRaycastQuery> query = getRaycastQuery(*this, usedPlaneAlignment());
  std::vector<ARRaycastResult> results;
  // Without a query the results stay empty, and the object's stored query and result are cleared
  // below.
  if (query != nullptr) results = castRay(*this, *query);
  // A failed placement clears both stored values, so the query of an earlier placement cannot pass
  // the check that follows.
  if (!results.empty()) {
    object->setMostRecentInitialPlacementResult(results.front());
    object->setRaycastQuery(*query);
  } else {
    object->setMostRecentInitialPlacementResult(std::nullopt);
    object->setRaycastQuery(std::nullopt);
  }

  const std::optional<ARRaycastQuery> placed_query = object->raycastQuery();
  if (!placed_query.has_value()) {
    print("CANNOT PLACE OBJECT Try moving left or right.");
    return;
  }
  // The object is listed and shown even when the session declines and the stored raycast is null.
  object->setRaycast(createTrackedRaycastAndSet3DPosition(
      object, *placed_query, object->mostRecentInitialPlacementResult()));
  object->setHidden(false);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    shown_virtual_objects_.push_back(object);
  }
  if (auto delegate = events_delegate()) delegate->itemPlaced(object);
}

std::shared_ptr<ARTrackedRaycast> BaseARSCNView::createTrackedRaycastAndSet3DPosition(
    const std::shared_ptr<VirtualObject>& object, const ARRaycastQuery& query,
    std::optional<ARRaycastResult> withInitialResult) {
  platform::objc::RequireArgument(object, "BaseARSCNView::createTrackedRaycastAndSet3DPosition",
                                  "object");
  // The handler keeps the view and the object until the raycast is stopped.
  auto self = SharedSelf("BaseARSCNView::createTrackedRaycastAndSet3DPosition");
  // The initial result moves the object at once, before the first tracked update arrives.
  if (withInitialResult.has_value()) setTransform(object, *withInitialResult);
  return session()->trackedRaycast(
      query, [self = std::move(self), object](const std::vector<ARRaycastResult>& results) {
        self->setVirtualObject3DPosition(results, object);
      });
}

void BaseARSCNView::setVirtualObject3DPosition(const std::vector<ARRaycastResult>& results,
                                               const std::shared_ptr<VirtualObject>& object) {
  platform::objc::RequireArgument(object, "BaseARSCNView::setVirtualObject3DPosition", "object");
  CHECK(!results.empty())
      << "Unexpected case: the update handler is always supposed to return at least one result.";
  // The anchor update keeps the view.
  auto self = SharedSelf("BaseARSCNView::setVirtualObject3DPosition");
  setTransform(object, results.front());
  // The first update finds no parent, so it attaches the object to the root node and flags it for
  // an anchor; later updates only move it.
  if (object->parentNode() == nullptr) {
    scene()->rootNode()->addChildNode(object);
    object->setShouldUpdateAnchor(true);
  }
  if (object->shouldUpdateAnchor()) {
    // Cleared before queueing, so updates that arrive before the queued anchor work runs do not
    // queue it again.
    object->setShouldUpdateAnchor(false);
    dispatch_async(update_queue_,
                   [self = std::move(self), object] { self->addOrUpdateAnchor(object); });
  }
}

void BaseARSCNView::createRaycastAndUpdate3DPosition(const std::shared_ptr<VirtualObject>& object,
                                                     const ARRaycastQuery& query) {
  platform::objc::RequireArgument(object, "BaseARSCNView::createRaycastAndUpdate3DPosition",
                                  "object");
  const std::vector<ARRaycastResult> results = session()->raycast(query);
  // With no results the object stays where it was.
  if (!results.empty()) setTransform(object, results.front());
}

void BaseARSCNView::setTransform(const std::shared_ptr<VirtualObject>& object,
                                 const ARRaycastResult& result) {
  platform::objc::RequireArgument(object, "BaseARSCNView::setTransform", "object");
  object->setSimdWorldTransform(result.worldTransform);
}
