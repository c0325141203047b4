#include "platform/arkit/ar_coaching_overlay_view.h"

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

// An overlay that records whether it counted as active when it was destroyed.
class RecordingOverlay : public ARCoachingOverlayView {
 public:
  explicit RecordingOverlay(std::optional<bool>* active_at_end) : active_at_end_(active_at_end) {}
  ~RecordingOverlay() override { *active_at_end_ = isActive(); }

 private:
  std::optional<bool>* const active_at_end_;
};

// A host whose delegate call lets go of its overlay, the only reference outside the overlay.
class LettingGoHost : public ARCoachingOverlayViewDelegate {
 public:
  void coachingOverlayViewWillActivate(
      const std::shared_ptr<ARCoachingOverlayView>& overlay) override {
    LetGo("will activate", overlay);
  }
  void coachingOverlayViewDidDeactivate(
      const std::shared_ptr<ARCoachingOverlayView>& overlay) override {
    LetGo("did deactivate", overlay);
  }
  void coachingOverlayViewDidRequestSessionReset(
      const std::shared_ptr<ARCoachingOverlayView>& overlay) override {
    LetGo("did request reset", overlay);
  }

  std::shared_ptr<ARCoachingOverlayView> overlay;
  std::vector<std::string> calls;
  std::optional<bool> alive_after_letting_go;
  std::optional<bool> active_in_call;

 private:
  void LetGo(const std::string& call, const std::shared_ptr<ARCoachingOverlayView>& passed) {
    calls.push_back(call);
    std::weak_ptr<ARCoachingOverlayView> weak = overlay;
    EXPECT_EQ(passed, overlay);
    overlay.reset();
    alive_after_letting_go = !weak.expired();
    if (auto still = weak.lock()) active_in_call = still->isActive();
  }
};

struct LetGoCase {
  std::string name;
  bool active_before;
  std::function<void(ARCoachingOverlayView&)> act;
  std::string call;
  bool active_in_call;
  bool active_at_end;
};

void PrintTo(const LetGoCase& c, std::ostream* os) { *os << c.name; }

class CoachingOverlayLetGoTest : public testing::TestWithParam<LetGoCase> {};

// The overlay outlives each delegate call it makes, ends in the documented state (activation
// heard before the overlay counts as active, deactivation after), and goes once the method
// returns.
TEST_P(CoachingOverlayLetGoTest, OverlayOutlivesTheDelegateCallThatLetsItGo) {
  const LetGoCase& c = GetParam();
  std::optional<bool> active_at_end;
  auto host = std::make_shared<LettingGoHost>();
  // Allocated apart from its reference counts, so that its memory is freed as soon as it is
  // destroyed, whatever weak references remain: a write after that is a use after free.
  host->overlay = std::shared_ptr<ARCoachingOverlayView>(new RecordingOverlay(&active_at_end));
  platform::arkit::SetCoachingActive(*host->overlay, c.active_before);
  host->overlay->setDelegate(host);
  std::weak_ptr<ARCoachingOverlayView> weak = host->overlay;

  c.act(*host->overlay);

  EXPECT_EQ(host->calls, std::vector<std::string>{c.call});
  EXPECT_EQ(host->alive_after_letting_go, true);
  EXPECT_EQ(host->active_in_call, c.active_in_call);
  EXPECT_TRUE(weak.expired()) << "the overlay outlived the method";
  EXPECT_EQ(active_at_end, c.active_at_end);
}

INSTANTIATE_TEST_SUITE_P(
    EachDelegateCall, CoachingOverlayLetGoTest,
    testing::Values(
        LetGoCase{"Activate", false,
                  [](ARCoachingOverlayView& o) { platform::arkit::SetCoachingActive(o, true); },
                  "will activate", false, true},
        LetGoCase{"Deactivate", true,
                  [](ARCoachingOverlayView& o) { platform::arkit::SetCoachingActive(o, false); },
                  "did deactivate", false, false},
        LetGoCase{"RequestReset", true,
                  [](ARCoachingOverlayView& o) { platform::arkit::RequestSessionReset(o); },
                  "did request reset", true, true}),
    [](const testing::TestParamInfo<LetGoCase>& info) { return info.param.name; });

}  // namespace
