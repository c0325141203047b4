/*
 * Defines a reference node that also carries AR placement state. The factory and constructor take
 * a scene-file URL, and modelName derives a display name from it. One mutex guards the getters and
 * setters for the anchor, raycast query, tracked raycast, first placement result and
 * anchor-renewal flag. Rotation reads and writes the first child's y angle, so the object's own
 * transform stays put, and existingObjectContainingNode walks up from any hit node to the object
 * that owns it.
 */
#include "views/virtual_object.h"

#include <utility>

#include "platform/objc/null_argument.h"

std::shared_ptr<VirtualObject> VirtualObject::initWithURL(std::shared_ptr<NSURL> url) {
  // A null URL yields null here, so callers get no exception; the constructor below throws for the
  // same input.
  if (url == nullptr) return nullptr;
  return std::make_shared<VirtualObject>(std::move(url));
}

VirtualObject::VirtualObject(const std::shared_ptr<NSURL>& url)
    : SCNReferenceNode(
          platform::objc::RequireArgument(url, "VirtualObject::VirtualObject", "url")) {}

std::string VirtualObject::modelName() const {
  std::string name = referenceURL()->lastPathComponent();
  static const std::string kExtension = ".scn";
  // Removal in one left-to-right pass over the original text, as a replace-all does:
  // "my.scnery.scn" loses both occurrences, and no new occurrence is formed by a removal.
  std::string result;
  size_t from = 0;
  for (size_t at = name.find(kExtension); at != std::string::npos;
       at = name.find(kExtension, from)) {
    // For "a.scn.scn" the first match at 1 appends "a" and sets from to 5; the next match at 5
    // appends nothing and sets from to 9; then no match remains, and the empty tail leaves "a".
    result.append(name, from, at - from);
    from = at + kExtension.size();
  }
  result.append(name, from, std::string::npos);
  return result;
}

std::shared_ptr<ARAnchor> VirtualObject::anchor() const {
  std::lock_guard<std::mutex> lock(placement_mutex_);
  return anchor_;
}
void VirtualObject::setAnchor(std::shared_ptr<ARAnchor> anchor) {
  std::lock_guard<std::mutex> lock(placement_mutex_);
  anchor_ = std::move(anchor);
}
bool VirtualObject::shouldUpdateAnchor() const {
  std::lock_guard<std::mutex> lock(placement_mutex_);
  return should_update_anchor_;
}
void VirtualObject::setShouldUpdateAnchor(bool value) {
  std::lock_guard<std::mutex> lock(placement_mutex_);
  should_update_anchor_ = value;
}
std::optional<ARRaycastQuery> VirtualObject::raycastQuery() const {
  std::lock_guard<std::mutex> lock(placement_mutex_);
  return raycast_query_;
}
void VirtualObject::setRaycastQuery(std::optional<ARRaycastQuery> query) {
  std::lock_guard<std::mutex> lock(placement_mutex_);
  raycast_query_ = std::move(query);
}
std::shared_ptr<ARTrackedRaycast> VirtualObject::raycast() const {
  std::lock_guard<std::mutex> lock(placement_mutex_);
  return raycast_;
}
void VirtualObject::setRaycast(std::shared_ptr<ARTrackedRaycast> raycast) {
  std::lock_guard<std::mutex> lock(placement_mutex_);
  raycast_ = std::move(raycast);
}
std::optional<ARRaycastResult> VirtualObject::mostRecentInitialPlacementResult() const {
  std::lock_guard<std::mutex> lock(placement_mutex_);
  return most_recent_initial_placement_result_;
}
void VirtualObject::setMostRecentInitialPlacementResult(std::optional<ARRaycastResult> result) {
  std::lock_guard<std::mutex> lock(placement_mutex_);
  most_recent_initial_placement_result_ = std::move(result);
}

void VirtualObject::stopTrackedRaycast() {
  std::shared_ptr<ARTrackedRaycast> raycast;
  {
    std::lock_guard<std::mutex> lock(placement_mutex_);
    // Taken out under the lock, so later reads see null, and of two concurrent calls only one gets
    // a raycast to stop.
    raycast = std::move(raycast_);
    raycast_ = nullptr;
  }
  // Stopped outside the lock: stopping may wait for a handler that reads this object.
  if (raycast != nullptr) raycast->stopTracking();
}

float VirtualObject::objectRotation() const {
  // Only the first child counts: with several children the others keep their angles.
  const auto children = childNodes();
  if (children.empty()) return 0;
  return children.front()->eulerAngles().y;
}

void VirtualObject::setObjectRotation(float rotation) {
  const auto children = childNodes();
  if (children.empty()) return;
  SCNVector3 angles = children.front()->eulerAngles();
  angles.y = rotation;
  children.front()->setEulerAngles(angles);
}

float VirtualObject::modelWidth() const {
  SCNVector3 min, max;
  getBoundingBox(&min, &max);
  return max.x - min.x;
}

float VirtualObject::modelHeight() const {
  SCNVector3 min, max;
  getBoundingBox(&min, &max);
  return max.y - min.y;
}

std::shared_ptr<VirtualObject> VirtualObject::existingObjectContainingNode(
    const std::shared_ptr<SCNNode>& node) {
  // Starts at the node itself, so the nearest VirtualObject wins: a hit on a child of an object
  // nested inside another object returns the inner one.
  for (std::shared_ptr<SCNNode> current = node; current != nullptr;
       current = current->parentNode()) {
    if (auto object = std::dynamic_pointer_cast<VirtualObject>(current)) return object;
  }
  return nullptr;
}
