/*
 * Turns touches on a BaseARSCNView into moves of its virtual objects. init checks the view, makes
 * the interaction under a shared_ptr and only then installs rotation, threshold-pan and long-press
 * recognisers, whose actions reach the handlers through weak pointers. A pan or long press that
 * begins over an object makes it the tracked object. Pan changes move it with one-off raycasts
 * from an accumulated screen point, rotation changes turn its first child, and a pan's end sets it
 * down with a tracked raycast or, failing that, an anchor added on the view's update queue. The
 * view's events delegate, when set, is told of each change.
 */
#include "views/virtual_object_interaction.h"

#include <cmath>
#include <utility>

#include "platform/objc/null_argument.h"
#include "platform/objc/shared_self.h"
#include "platform/scenekit/scn_action.h"
#include "platform/uikit/console.h"
#include "views/extensions.h"
#include "views/gesture_recognizer_center.h"

std::shared_ptr<VirtualObjectInteraction> VirtualObjectInteraction::init(
    std::shared_ptr<BaseARSCNView> sceneView) {
  platform::objc::RequireArgument(sceneView, "VirtualObjectInteraction::init", "sceneView");
  // Install comes after make_shared because it uses weak_from_this, which is empty until a
  // shared_ptr owns the object.
  auto interaction = std::make_shared<VirtualObjectInteraction>(std::move(sceneView));
  interaction->Install();
  return interaction;
}

VirtualObjectInteraction::VirtualObjectInteraction(std::shared_ptr<BaseARSCNView> sceneView)
    : scene_view_(platform::objc::RequireArgument(
          sceneView, "VirtualObjectInteraction::VirtualObjectInteraction", "sceneView")) {}

namespace {

// An action that hands the recogniser to `handler` as its own class.
template <typename Recognizer>
UIGestureRecognizer::Action Forward(
    std::weak_ptr<VirtualObjectInteraction> weak,
    void (VirtualObjectInteraction::*handler)(const std::shared_ptr<Recognizer>&)) {
  // The action captures only a weak pointer, so recognisers kept by the view do not keep the
  // interaction alive. Once it is gone, or when the sender is of another class, the action does
  // nothing.
  return [weak, handler](const std::shared_ptr<UIGestureRecognizer>& sender) {
    auto self = weak.lock();
    auto recognizer = std::dynamic_pointer_cast<Recognizer>(sender);
    if (self != nullptr && recognizer != nullptr) ((*self).*handler)(recognizer);
  };
}

}  // namespace

void VirtualObjectInteraction::Install() {
  const std::shared_ptr<BaseARSCNView> view = sceneView();
  // With no view nothing is installed, and init still returns the interaction.
  if (view == nullptr) return;
  std::weak_ptr<VirtualObjectInteraction> weak = weak_from_this();  // init() owns it
  auto rotation = std::make_shared<UIRotationGestureRecognizer>(
      weak, Forward<UIRotationGestureRecognizer>(weak, &VirtualObjectInteraction::actionRotated));
  rotation->setDelegate(weak);
  view->addGestureRecognizer(rotation);

  auto pan = ThresholdPanGesture::initWithTarget(
      weak, Forward<ThresholdPanGesture>(weak, &VirtualObjectInteraction::actionPanned));
  pan->setDelegate(weak);
  view->addGestureRecognizer(pan);

  auto long_press = std::make_shared<UILongPressGestureRecognizer>(
      weak,
      Forward<UILongPressGestureRecognizer>(weak, &VirtualObjectInteraction::actionLongPressed));
  long_press->setDelegate(weak);
  view->addGestureRecognizer(long_press);
}

void VirtualObjectInteraction::setTrackedObject(std::shared_ptr<VirtualObject> object) {
  tracked_object_ = std::move(object);
  // Null clears only the tracked object; a non-null one also becomes the selected object.
  if (tracked_object_ != nullptr) selected_object_ = tracked_object_;
}

std::shared_ptr<VirtualObject> VirtualObjectInteraction::objectInteracting(
    UIGestureRecognizer& gesture, const std::shared_ptr<BaseARSCNView>& view) {
  // Touches are tried in order and the first that hits an object wins: with two touches where only
  // the second hits, its object is returned. Only when none hits is the touches' centre tried, and
  // having no centre gives null.
  for (long i = 0; i < gesture.numberOfTouches(); ++i) {
    if (auto object = view->virtualObject(gesture.locationOfTouch(i, view))) return object;
  }
  if (std::optional<CGPoint> centre = center(gesture, view)) return view->virtualObject(*centre);
  return nullptr;
}

void VirtualObjectInteraction::actionPanned(const std::shared_ptr<ThresholdPanGesture>& gesture) {
  platform::objc::RequireArgument(gesture, "VirtualObjectInteraction::actionPanned", "gesture");
  const std::shared_ptr<BaseARSCNView> view = sceneView();
  if (view == nullptr) return;
  switch (gesture->state()) {
    case UIGestureRecognizerStateBegan:
      // A begin over empty space keeps whatever object was tracked before, and returning here
      // skips the reset below.
      if (auto object = objectInteracting(*gesture, view)) setTrackedObject(object);
      return;
    case UIGestureRecognizerStateChanged: {
      const std::shared_ptr<VirtualObject> object = tracked_object_;
      if (!gesture->isThresholdExceeded() || object == nullptr) return;
      translate(object, updatedTrackingPosition(object, *gesture));
      // Zeroing the translation makes the next change add only new movement to the stored tracking
      // position, instead of counting the same drag twice.
      gesture->setTranslation(CGPointZero, view);
      if (auto delegate = view->events_delegate()) delegate->itemPanned(object);
      return;
    }
    case UIGestureRecognizerStateEnded: {
      const std::shared_ptr<VirtualObject> object = tracked_object_;
      if (object == nullptr) return;
      // Setting down may keep the interaction: refused before the tracking position moves.
      platform::objc::OwnedSelf(this, "VirtualObjectInteraction::actionPanned");
      setDown(object, updatedTrackingPosition(object, *gesture));
      break;
    }
    default:
      break;
  }
  // Reached after an end that had an object to set down, and on every state not handled above,
  // such as cancelled. The next drag then starts again from the object's projected position; the
  // tracked object itself is kept.
  current_tracking_position_.reset();
  selected_object_ = nullptr;
}

void VirtualObjectInteraction::actionRotated(
    const std::shared_ptr<UIRotationGestureRecognizer>& gesture) {
  platform::objc::RequireArgument(gesture, "VirtualObjectInteraction::actionRotated", "gesture");
  // Only a change acts: a rotation neither picks nor releases an object.
  const std::shared_ptr<BaseARSCNView> view = sceneView();
  if (view == nullptr || gesture->view() == nullptr ||
      gesture->state() != UIGestureRecognizerStateChanged) {
    return;
  }
  const std::shared_ptr<VirtualObject> object = tracked_object_;
  if (object == nullptr) return;  // the rotation keeps adding up meanwhile
  const std::vector<std::shared_ptr<SCNNode>> children = object->childNodes();
  if (!children.empty()) {
    // The sign is flipped and the turn is about y with zero duration, so a gesture rotation of 0.1
    // turns the child by -0.1 radians at once.
    children.front()->runAction(SCNAction::rotateByAngle(-gesture->rotation(), {0, 1, 0}, 0));
  }
  // Reset so each change carries only the angle since the last one.
  gesture->setRotation(0);
  // The delegate hears of a rotation only when a child was turned.
  if (children.empty()) return;
  if (auto delegate = view->events_delegate()) delegate->itemRotated(object);
}

void VirtualObjectInteraction::actionLongPressed(
    const std::shared_ptr<UILongPressGestureRecognizer>& gesture) {
  platform::objc::RequireArgument(gesture, "VirtualObjectInteraction::actionLongPressed",
                                  "gesture");
  const std::shared_ptr<BaseARSCNView> scene_view = sceneView();
  const std::shared_ptr<UIView> view = gesture->view();
  if (scene_view == nullptr || view == nullptr) return;
  // Taken in the recogniser's own view, and the delegate receives it unchanged at begin.
  const CGPoint point = gesture->locationInView(view);
  switch (gesture->state()) {
    case UIGestureRecognizerStateBegan: {
      const std::shared_ptr<VirtualObject> object = objectInteracting(*gesture, scene_view);
      if (object == nullptr) return;
      print("long tapping on " + object->modelName());
      setTrackedObject(object);
      if (auto delegate = scene_view->events_delegate()) delegate->itemLongPressed(object, point);
      return;
    }
    case UIGestureRecognizerStateEnded: {
      const std::shared_ptr<VirtualObject> object = tracked_object_;
      if (object == nullptr) return;
      if (auto delegate = scene_view->events_delegate()) delegate->itemLongPressEnded(object);
      setTrackedObject(nullptr);
      return;
    }
    // Every other state, changed included, clears the tracked object; the selected object stays.
    default:
      setTrackedObject(nullptr);
      return;
  }
}

void VirtualObjectInteraction::actionScaled(
    const std::shared_ptr<UIPinchGestureRecognizer>& gesture) {
  platform::objc::RequireArgument(gesture, "VirtualObjectInteraction::actionScaled", "gesture");
  if (gesture->view() == nullptr || gesture->state() != UIGestureRecognizerStateChanged) return;
  if (const std::shared_ptr<VirtualObject> object = tracked_object_) {
    const std::vector<std::shared_ptr<SCNNode>> children = object->childNodes();
    // scaleBy multiplies the current scale, and the reset to 1 below makes each change apply only
    // its step: a pinch at 1.1 grows the child by ten percent of its size at that moment.
    if (!children.empty()) children.front()->runAction(SCNAction::scaleBy(gesture->scale(), 0));
  }
  gesture->setScale(1);
}

void VirtualObjectInteraction::actiona(const std::shared_ptr<UIMenuItem>&) { print("do nothing"); }

CGPoint VirtualObjectInteraction::updatedTrackingPosition(
    const std::shared_ptr<VirtualObject>& object, const UIPanGestureRecognizer& gesture) {
  platform::objc::RequireArgument(object, "VirtualObjectInteraction::updatedTrackingPosition",
                                  "object");
  const std::shared_ptr<BaseARSCNView> view = sceneView();
  // Without a view the stored point, or (0, 0), comes back and nothing is stored.
  if (view == nullptr) return current_tracking_position_.value_or(CGPointZero);
  const CGPoint moved = gesture.translationInView(view);
  // The first call starts from the object's position projected onto the screen; later calls add to
  // the stored point. A projection at (100, 200) and a translation of (10, -5) give (110, 195),
  // which is kept for the next call.
  const CGPoint base = current_tracking_position_.has_value()
                           ? *current_tracking_position_
                           : CGPointFromVector(view->projectPoint(object->position()));
  const CGPoint updated = CGPointMake(base.x + moved.x, base.y + moved.y);
  current_tracking_position_ = updated;
  return updated;
}

void VirtualObjectInteraction::translate(const std::shared_ptr<VirtualObject>& object,
                                         CGPoint basedOn) {
  platform::objc::RequireArgument(object, "VirtualObjectInteraction::translate", "object");
  const std::shared_ptr<BaseARSCNView> view = sceneView();
  if (view == nullptr) return;
  // Stopped first so a tracked raycast no longer moves the object while this one-off raycast
  // places it; with no query the object stays where it is.
  object->stopTrackedRaycast();
  const std::shared_ptr<ARRaycastQuery> query = view->raycastQueryFromPoint(
      basedOn, ARRaycastTargetEstimatedPlane, view->usedPlaneAlignment());
  if (query != nullptr) view->createRaycastAndUpdate3DPosition(object, *query);
}

void VirtualObjectInteraction::rotate(const std::shared_ptr<VirtualObject>& object,
                                      bool isRotatingCounterCW) {
  if (object == nullptr) return;
  const float degrees = isRotatingCounterCW ? -15.0f : 15.0f;
  // 15 degrees is about 0.2618 radians; counterclockwise subtracts it from the first child's y
  // angle.
  const float radians = static_cast<float>(M_PI) * degrees / 180.0f;
  object->setObjectRotation(object->objectRotation() + radians);
}

void VirtualObjectInteraction::setDown(const std::shared_ptr<VirtualObject>& object,
                                       CGPoint basedOn) {
  // The fallback's work item keeps the interaction, and whether it comes is known only after the
  // raycast was stopped: refused before anything changes.
  platform::objc::RequireArgument(object, "VirtualObjectInteraction::setDown", "object");
  auto self = platform::objc::OwnedSelf(this, "VirtualObjectInteraction::setDown");
  const std::shared_ptr<BaseARSCNView> view = sceneView();
  if (view == nullptr) return;
  object->stopTrackedRaycast();
  // Set before the tracked raycast is made, so no update from it can find the old value.
  object->setShouldUpdateAnchor(true);
  const std::shared_ptr<ARRaycastQuery> query = view->raycastQueryFromPoint(
      basedOn, ARRaycastTargetEstimatedPlane, view->usedPlaneAlignment());
  if (query != nullptr) {
    if (auto raycast = view->createTrackedRaycastAndSet3DPosition(object, *query)) {
      object->setRaycast(std::move(raycast));
      return;
    }
  }
  // No surface to follow: keep the object where it is, anchored there.
  object->setShouldUpdateAnchor(false);
  // The work item keeps the interaction, the view and the object until it has run.
  dispatch_async(view->updateQueue(), [self = std::move(self), view, object] {
    (void)self;
    view->addOrUpdateAnchor(object);
  });
}

void VirtualObjectInteraction::visualizeObjectSelection(const std::shared_ptr<SCNNode>& object,
                                                        double speed, bool isSelected) {
  platform::objc::RequireArgument(object, "VirtualObjectInteraction::visualizeObjectSelection",
                                  "object");
  // Only the x scale is read, and scaleTo sets all three axes to the target, with speed as the
  // action's duration: from 1, selecting gives 1.2 and deselecting gives 0.8.
  const float s = object->scale().x;
  const float target = isSelected ? s + s * 0.2f : s - s * 0.2f;
  object->runAction(SCNAction::scaleTo(target, speed));
}
