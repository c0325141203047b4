// The placement view: set-up, host settings, the per-frame focus-square update, control
// visibility, tracking resets and restarts.

#include "views/ar_view.h"

#include <utility>

#include "platform/foundation/device.h"
#include "platform/uikit/console.h"
#include "views/extensions.h"

// A zero frame and default options, made through initWithFrame.
std::shared_ptr<ARView> ARView::init() { return initWithFrame(CGRectZero, {}); }

std::shared_ptr<ARView> ARView::initWithFrame(CGRect frame, const Options& options) {
  return Create<ARView>(frame, options);
}

std::shared_ptr<ARView> ARView::initWithCoder(NSCoder* coder) {
  return CreateFromCoder<ARView>(coder);
}

ARView::ARView(ConstructionToken token, CGRect frame, Options options)
    : BaseARSCNView(token, frame, std::move(options)) {}

std::shared_ptr<VirtualObjectInteraction> ARView::virtualObjectInteraction() {
  // The interaction is made here on first use, because it needs a shared_ptr to this view.
  if (virtual_object_interaction_ == nullptr) {
    virtual_object_interaction_ =
        VirtualObjectInteraction::init(SharedSelf("ARView::virtualObjectInteraction"));
  }
  return virtual_object_interaction_;
}

void ARView::setVirtualObjectInteraction(std::shared_ptr<VirtualObjectInteraction> interaction) {
  virtual_object_interaction_ = std::move(interaction);
}

void ARView::setUsedPlane(const std::string& planeString) {
  setUsedPlane(planeString == "vertical" ? ARPlaneDetectionVertical : ARPlaneDetectionHorizontal);
}

void ARView::setIsMultipleObjectModeAllowed(bool isAllowed) {
  print(std::string("Multiple Object mode set to ") + (isAllowed ? "true" : "false"));
  is_multiple_object_mode_allowed_.store(isAllowed);
}

void ARView::setIsMultipleSameObjectAllowed(bool isAllowed) {
  print(std::string("Multiple Same Object mode set to ") + (isAllowed ? "true" : "false"));
  is_multiple_same_object_allowed_.store(isAllowed);
}

// Taking the shared self first means a view that no shared_ptr owns throws before anything
// changes.
void ARView::finishInitialization() {
  auto self = SharedSelf<ARView>("ARView::finishInitialization");
  BaseARSCNView::finishInitialization();
  setDelegate(std::static_pointer_cast<ARSCNViewDelegate>(self));
  // Both delegates are set before resetTracking runs the session, so its first callbacks reach
  // this view.
  session()->setDelegate(std::static_pointer_cast<ARSessionDelegate>(self));
  scene()->rootNode()->addChildNode(focus_square_);
  resetTracking();
  addViews();
  // The overlay is added after the buttons, so it lies above them.
  setupCoachingOverlay();
  print("finish init called");
}

void ARView::resetTracking() {
  // Fetching the interaction first may create it. Clearing its tracked object and isObjectVisible
  // makes the next frame treat nothing as placed.
  const std::shared_ptr<VirtualObjectInteraction> interaction = virtualObjectInteraction();
  setIsObjectVisible(false);
  interaction->setTrackedObject(nullptr);
  auto configuration = ARWorldTrackingConfiguration::init();
  configuration->setPlaneDetection(usedPlane());
  // Automatic environment texturing is requested only on system 12.0 or later.
  if (platform::foundation::IsSystemVersionAtLeast(12, 0)) {
    configuration->setEnvironmentTexturing(AREnvironmentTexturingAutomatic);
  }
  setAutoenablesDefaultLighting(true);
  setShowsStatistics(true);
  session()->runWithConfiguration(
      configuration, ARSessionRunOptionResetTracking | ARSessionRunOptionRemoveExistingAnchors);
}

void ARView::updateFocusSquare(bool isObjectVisible) {
  auto self = SharedSelf<ARView>("ARView::updateFocusSquare");  // the queued state change keeps it
  // Example: with both modes off and an object placed, the square hides. If either mode is on, it
  // stays so another object can be aimed. An active coaching overlay hides it either way.
  const bool single = !isMultipleObjectModeAllowed() && !isMultipleSameObjectAllowed();
  if ((isObjectVisible && single) || coaching_overlay_->isActive()) {
    focus_square_->hide();
  } else {
    focus_square_->unhide();
  }

  const std::shared_ptr<ARFrame> frame = session()->currentFrame();
  const std::shared_ptr<ARCamera> camera = frame != nullptr ? frame->camera() : nullptr;
  // A raycast is tried only with a current frame whose camera tracks normally, and only the first
  // hit is used.
  if (camera != nullptr && camera->trackingState() == ARTrackingStateNormal) {
    if (std::shared_ptr<ARRaycastQuery> query = getRaycastQuery(*this)) {
      const std::vector<ARRaycastResult> results = castRay(*this, *query);
      if (!results.empty()) {
        auto result = std::make_shared<const ARRaycastResult>(results.front());
        dispatch_async(updateQueue(), [self, result, camera] {
          // The square is re-parented to the root node because the fallback below hangs it on the
          // camera node.
          self->scene()->rootNode()->addChildNode(self->focus_square_);
          self->focus_square_->setState(FocusSquare::State::detecting(result, camera));
        });
        if (!coaching_overlay_->isActive()) showUI(isObjectVisible);
        // Returning here skips the fallback. The controls are shown only while coaching is
        // inactive.
        return;
      }
    }
  }
  // Nothing usable under the centre: the square floats in front of the camera.
  dispatch_async(updateQueue(), [self = std::move(self)] {
    self->focus_square_->setState(FocusSquare::State::initializing());
    if (auto camera_node = self->pointOfView()) camera_node->addChildNode(self->focus_square_);
  });
  // With coaching off and an object placed, the controls keep whatever visibility they have.
  if (coaching_overlay_->isActive() || !isObjectVisible) hideUI();
}

namespace {

// Before set-up (in a subclass's constructor, or when a subclass's set-up leaves ARView's out)
// the place and rotate buttons do not exist yet: there is nothing to show or hide.
void SetHidden(const std::shared_ptr<UIButton>& button, bool hidden) {
  if (button != nullptr) button->setHidden(hidden);
}

}  // namespace

// Not placed shows only the place button. Placed in either multiple mode shows place and hides the
// screenshot, leaving the rotate buttons as they are. Placed in single mode swaps these: place
// hidden, screenshot and rotate shown.
void ARView::showUI(bool isObjectPlaced) {
  if (!isObjectPlaced) {
    SetHidden(place_object_button_, false);
    SetHidden(rotate_object_left_button_, true);
    SetHidden(rotate_object_right_button_, true);
    screenShotButton()->setHidden(true);
  } else if (isMultipleObjectModeAllowed() || isMultipleSameObjectAllowed()) {
    screenShotButton()->setHidden(true);
    SetHidden(place_object_button_, false);
  } else {
    SetHidden(place_object_button_, true);
    screenShotButton()->setHidden(false);
    SetHidden(rotate_object_left_button_, false);
    SetHidden(rotate_object_right_button_, false);
  }
}

void ARView::hideUI() {
  SetHidden(place_object_button_, true);
  SetHidden(rotate_object_left_button_, true);
  SetHidden(rotate_object_right_button_, true);
  screenShotButton()->setHidden(true);
}

void ARView::hideVirtualObjects() {
  for (const auto& object : shownVirtualObjects()) {
    if (object != nullptr) object->setHidden(true);
  }
}

void ARView::showVirtualObjects() {
  for (const auto& object : shownVirtualObjects()) {
    if (object != nullptr) object->setHidden(false);
  }
}

void ARView::restartSession() {
  auto self = SharedSelf<ARView>("ARView::restartSession");  // the reopening of the gate keeps it
  bool available = true;
  // Only the caller that finds true and swaps in false goes on. Others, including concurrent ones,
  // return until the gate reopens.
  if (!is_restart_available_.compare_exchange_strong(available, false)) return;
  removeAllVirtualObjects();
  // Setting the id and URL back to their own values reloads the model after the objects are
  // removed.
  if (std::optional<std::string> id = virtualObjectId()) setVirtualObjectId(*id);
  if (std::optional<std::string> url = virtualObjectURL()) setVirtualObjectURL(*url);
  resetTracking();
  // 5 * NSEC_PER_SEC is 5e9 ns; the cast keeps the product in 64 bits.
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, 5 * static_cast<int64_t>(NSEC_PER_SEC)),
                 updateQueue(), [self = std::move(self)] { self->setIsRestartAvailable(true); });
}

void ARView::willMoveToSuperview(const std::shared_ptr<UIView>& newSuperview) {
  BaseARSCNView::willMoveToSuperview(newSuperview);
  // Moving to another superview needs nothing more; only removal cleans up.
  if (newSuperview != nullptr) return;
  print("this view is removed");
  removeAllVirtualObjects();
  session()->pause();
}
