// coaching_host: drives an AR coaching overlay through the header's own helpers
// (platform::arkit::SetCoachingActive and RequestSessionReset) and checks what its delegate
// hears.
//
// It exits with status 1 when the delegate hears other calls than the header promises or the
// overlay's state does not follow.
//   c++ -std=c++20 coaching_host.cc $(pkg-config --cflags --libs quillmere)
#include <cstdio>
#include <memory>

#include "platform/arkit/ar_coaching_overlay_view.h"

namespace {

class Delegate : public ARCoachingOverlayViewDelegate {
 public:
  void coachingOverlayViewWillActivate(
      const std::shared_ptr<ARCoachingOverlayView>& overlay) override {
    ++activated;
    activeWhenTold = overlay->isActive();
  }
  void coachingOverlayViewDidDeactivate(const std::shared_ptr<ARCoachingOverlayView>&) override {
    ++deactivated;
  }
  void coachingOverlayViewDidRequestSessionReset(
      const std::shared_ptr<ARCoachingOverlayView>&) override {
    ++resets;
  }

  int activated = 0;
  int deactivated = 0;
  int resets = 0;
  bool activeWhenTold = true;
};

int Fail(const char* what) {
  std::fprintf(stderr, "coaching_host: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  auto overlay = ARCoachingOverlayView::init();
  auto delegate = std::make_shared<Delegate>();
  overlay->setDelegate(delegate);
  overlay->setGoal(ARCoachingGoalHorizontalPlane);

  platform::arkit::SetCoachingActive(*overlay, true);
  platform::arkit::SetCoachingActive(*overlay, true);  // already up: nothing happens
  if (!overlay->isActive()) return Fail("the overlay did not come up");
  if (delegate->activated != 1) return Fail("the delegate did not hear of activation once");
  if (delegate->activeWhenTold)
    return Fail("the overlay counted as active before its delegate heard");

  platform::arkit::RequestSessionReset(*overlay);
  if (delegate->resets != 1) return Fail("the delegate did not hear of the reset request");

  platform::arkit::SetCoachingActive(*overlay, false);
  if (overlay->isActive()) return Fail("the overlay did not go away");
  if (delegate->deactivated != 1) return Fail("the delegate did not hear of deactivation");
  std::printf("coaching_host: the delegate heard activation, a reset request and deactivation\n");
  return 0;
}
