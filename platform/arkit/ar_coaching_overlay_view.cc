#include "platform/arkit/ar_coaching_overlay_view.h"

void ARCoachingOverlayView::SetActive(bool active) {
  if (active == active_) return;
  const auto self = Self();  // the delegate may let go of the last other reference
  auto delegate = this->delegate();
  if (active) {
    if (delegate != nullptr) delegate->coachingOverlayViewWillActivate(self);
    active_ = true;
    return;
  }
  active_ = false;
  if (delegate != nullptr) delegate->coachingOverlayViewDidDeactivate(self);
}

void ARCoachingOverlayView::RequestSessionReset() {
  const auto self = Self();  // the delegate may let go of the last other reference
  if (auto delegate = this->delegate()) delegate->coachingOverlayViewDidRequestSessionReset(self);
}
