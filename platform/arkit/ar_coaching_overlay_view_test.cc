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

// A delegate that hands each of its calls, named, to `Called`.
class NamingHost : public ARCoachingOverlayViewDelegate {
 public:
  void coachingOverlayViewWillActivate(
      const std::shared_ptr<ARCoachingOverlayView>& overlay) override {
    Called("will activate", overlay);
  }
  void coachingOverlayViewDidDeactivate(
      const std::shared_ptr<ARCoachingOverlayView>& overlay) override {
    Called("did deactivate", overlay);
  }
  void coachingOverlayViewDidRequestSessionReset(
      const std::shared_ptr<ARCoachingOverlayView>& overlay) override {
    Called("did request reset", overlay);
  }

 private:
  virtual void Called(const std::string& call,
                      const std::shared_ptr<ARCoachingOverlayView>& passed) = 0;
};

// A host whose delegate call lets go of its overlay, the only reference outside the overlay.
class LettingGoHost : public NamingHost {
 public:
  std::shared_ptr<ARCoachingOverlayView> overlay;
  std::vector<std::string> calls;
  std::optional<bool> alive_after_letting_go;
  std::optional<bool> active_in_call;

 private:
  void Called(const std::string& call,
              const std::shared_ptr<ARCoachingOverlayView>& passed) override {
    calls.push_back(call);
    std::weak_ptr<ARCoachingOverlayView> weak = overlay;
    EXPECT_EQ(passed, overlay);
    overlay.reset();
    alive_after_letting_go = !weak.expired();
    if (auto still = weak.lock()) active_in_call = still->isActive();
  }
};

// A host whose delegate records each call, whether it was handed the overlay it watches, and
// whether that overlay counted as active then.
class RecordingHost : public NamingHost {
 public:
  explicit RecordingHost(const ARCoachingOverlayView* watched) : watched_(watched) {}

  std::vector<std::string> calls;
  std::optional<bool> active_in_call;

 private:
  void Called(const std::string& call,
              const std::shared_ptr<ARCoachingOverlayView>& passed) override {
    if (passed.get() != watched_) {
      calls.push_back(call + " handed another pointer");
      return;
    }
    calls.push_back(call);
    active_in_call = passed->isActive();
  }

  const ARCoachingOverlayView* const watched_;
};

struct CallCase {
  std::string name;
  bool active_before;
  std::function<void(ARCoachingOverlayView&)> act;
  std::string call;
  bool active_in_call;
  bool active_at_end;
};

void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }

class CoachingOverlayDelegateCallTest : public testing::TestWithParam<CallCase> {};

// An overlay a shared_ptr owns outlives each delegate call it makes, ends in the documented state
// (activation heard before the overlay counts as active, deactivation after), and goes once the
// method returns.
TEST_P(CoachingOverlayDelegateCallTest, OverlayOutlivesTheDelegateCallThatLetsItGo) {
  const CallCase& c = GetParam();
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

// An overlay no shared_ptr owns (here on the stack) cannot be let go of by its delegate, and
// each call goes through all the same: the delegate is handed the overlay itself and the overlay
// ends in the documented state.
TEST_P(CoachingOverlayDelegateCallTest, AnOverlayNoSharedPtrOwnsGoesThroughEachCall) {
  const CallCase& c = GetParam();
  ARCoachingOverlayView overlay;
  platform::arkit::SetCoachingActive(overlay, c.active_before);  // no delegate yet
  auto host = std::make_shared<RecordingHost>(&overlay);
  overlay.setDelegate(host);

  c.act(overlay);

  EXPECT_EQ(host->calls, std::vector<std::string>{c.call});
  EXPECT_EQ(host->active_in_call, c.active_in_call);
  EXPECT_EQ(overlay.isActive(), c.active_at_end);
}

INSTANTIATE_TEST_SUITE_P(
    EachDelegateCall, CoachingOverlayDelegateCallTest,
    testing::Values(
        CallCase{"Activate", false,
                 [](ARCoachingOverlayView& o) { platform::arkit::SetCoachingActive(o, true); },
                 "will activate", false, true},
        CallCase{"Deactivate", true,
                 [](ARCoachingOverlayView& o) { platform::arkit::SetCoachingActive(o, false); },
                 "did deactivate", false, false},
        CallCase{"RequestReset", true,
                 [](ARCoachingOverlayView& o) { platform::arkit::RequestSessionReset(o); },
                 "did request reset", true, true}),
    [](const testing::TestParamInfo<CallCase>& info) { return info.param.name; });

}  // namespace
