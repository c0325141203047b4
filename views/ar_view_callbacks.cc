// The placement view's coaching overlay and its scene, session and coaching callbacks.

#include "platform/uikit/console.h"
#include "views/ar_view.h"
#include "views/extensions.h"

void ARView::setupCoachingOverlay() {
  auto self = SharedSelf<ARView>("ARView::setupCoachingOverlay");  // the overlay's delegate
  // The overlay watches this view's session and reports to this view, which must be owned by a
  // shared_ptr.
  coaching_overlay_->setSession(session());
  coaching_overlay_->setDelegate(std::static_pointer_cast<ARCoachingOverlayViewDelegate>(self));
  coaching_overlay_->setTranslatesAutoresizingMaskIntoConstraints(false);
  addSubview(coaching_overlay_);
  // Four constraints with constant 0 pin the overlay to the view's centre and full size. This is
  // why autoresizing translation was turned off above.
  NSLayoutConstraint::activateConstraints({
      coaching_overlay_->centerXAnchor()->constraintEqualToAnchor(centerXAnchor(), 0),
      coaching_overlay_->centerYAnchor()->constraintEqualToAnchor(centerYAnchor(), 0),
      coaching_overlay_->widthAnchor()->constraintEqualToAnchor(widthAnchor(), 0),
      coaching_overlay_->heightAnchor()->constraintEqualToAnchor(heightAnchor(), 0),
  });
  setActivatesAutomatically();
  setGoal();
}

void ARView::setActivatesAutomatically() { coaching_overlay_->setActivatesAutomatically(true); }

void ARView::setGoal() {
  // The goal follows usedPlane at the time of the call: vertical planes give the vertical goal,
  // anything else the horizontal one.
  coaching_overlay_->setGoal(usedPlane() == ARPlaneDetectionVertical
                                 ? ARCoachingGoalVerticalPlane
                                 : ARCoachingGoalHorizontalPlane);
}

void ARView::coachingOverlayViewWillActivate(const std::shared_ptr<ARCoachingOverlayView>&) {
  print("hide ui");
  // While coaching shows, the placed objects are hidden, and the per-frame update hides the
  // controls.
  hideVirtualObjects();
}

void ARView::coachingOverlayViewDidDeactivate(const std::shared_ptr<ARCoachingOverlayView>&) {
  print("show ui");
  showVirtualObjects();
}

void ARView::coachingOverlayViewDidRequestSessionReset(
    const std::shared_ptr<ARCoachingOverlayView>&) {
  // The overlay's reset request goes through restartSession, so it is limited to one every 5 s.
  restartSession();
}

void ARView::rendererDidAddNode(const std::shared_ptr<SCNSceneRenderer>&,
                                const std::shared_ptr<SCNNode>&,
                                const std::shared_ptr<ARAnchor>&) {}

void ARView::rendererUpdateAtTime(const std::shared_ptr<SCNSceneRenderer>&, double) {
  // The render thread: a view that no shared_ptr owns (being torn down) skips the frame.
  if (!platform::objc::IsOwned(this)) return;
  dispatch_async(dispatch_get_main_queue(),
                 [self = SharedSelf<ARView>("ARView::rendererUpdateAtTime")] {
                   self->updateFocusSquare(self->isObjectVisible());
                 });
}

void ARView::rendererDidUpdateNode(const std::shared_ptr<SCNSceneRenderer>&,
                                   const std::shared_ptr<SCNNode>&,
                                   const std::shared_ptr<ARAnchor>& anchor) {
  const std::shared_ptr<VirtualObject> object = virtualObject();
  // Only the current model moves, and only when this anchor is the one it sits on. It takes the
  // translation of the anchor's transform.
  if (object == nullptr || anchor == nullptr || object->anchor() != anchor) return;
  object->setSimdPosition(translation(anchor->transform()));
  object->setAnchor(anchor);
}

void ARView::sessionDidFailWithError(const std::shared_ptr<ARSession>&,
                                     const std::shared_ptr<NSError>& error) {
  if (error == nullptr) return;  // no failure to report
  print("session error ");
  print(error->localizedDescription());
}

void ARView::sessionWasInterrupted(const std::shared_ptr<ARSession>&) {
  hideVirtualObjects();
  print("session interrupted");
}

bool ARView::sessionShouldAttemptRelocalization(const std::shared_ptr<ARSession>&) {
  // The session may always try to relocalize after an interruption.
  return true;
}
