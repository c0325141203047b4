/*
 * Tests the AR placement view against a scripted session that runs on virtual time. The fixture
 * builds a view and logs delegate events as "event modelName" strings. It routes the session's
 * centre raycasts to a handler that either meets a point at (0, -1, -2) or meets nothing. Tests
 * push frames with a chosen tracking state, call updateFocusSquare or the button actions, and then
 * Settle the main and update queues before they read buttons, the focus square, shown objects and
 * console lines. Table-driven suites cover how one frame decides the square and the controls, and
 * how the placement rules answer each mix of modes.
 */
#include "views/ar_view.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/foundation/device.h"
#include "platform/foundation/local_http_server.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/ns_file_manager.h"
#include "platform/foundation/sandbox.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/objc/null_argument_testing.h"
#include "platform/objc/shared_self_testing.h"
#include "platform/uikit/console.h"
#include "platform/uikit/photo_album.h"
#include "views/extensions.h"
#include "views/test_archive.h"

namespace {

using platform::uikit::ConsoleCapture;

// Identity transform with the translation (x, y, z) in its fourth column. For example, At(0, -1,
// -2) is the raycast hit, which the frame test reads back as a square at z ≈ -2.
simd_float4x4 At(float x, float y, float z) {
  simd_float4x4 m = matrix_identity_float4x4;
  m.columns[3] = simd_make_float4(x, y, z, 1);
  return m;
}

// Delegate that appends one "event modelName" string per callback, in call order, so a test can
// compare a whole sequence at once, such as {"placed chair"}.
class Recorder : public BaseARSCNViewDelegate {
 public:
  void itemPlaced(const std::shared_ptr<VirtualObject>& o) override { Add("placed", o); }
  void itemRemoved(const std::shared_ptr<VirtualObject>& o) override { Add("removed", o); }
  void itemPanned(const std::shared_ptr<VirtualObject>& o) override { Add("panned", o); }
  void itemRotated(const std::shared_ptr<VirtualObject>& o) override { Add("rotated", o); }
  void Add(const std::string& what, const std::shared_ptr<VirtualObject>& o) {
    events.push_back(what + " " + o->modelName());
  }
  // Never cleared, so expectations see every event since SetUp, including any from the fixture's
  // own steps.
  std::vector<std::string> events;
};

// A placement view over a scripted world on virtual time: tests say whether tracking is
// normal, whether a frame exists and what the centre raycast meets.
class ARViewTest : public testing::Test {
 protected:
  // Virtual time is switched on before the view exists, so the Advance(1) at the end drives
  // whatever the view schedules while it is being made.
  void SetUp() override {
    platform::dispatch::UseVirtualTime(true);
    view_ = ARView::initWithFrame(CGRectMake(0, 0, 390, 844), {});
    session_ = view_->session();
    view_->setEvents_delegate(recorder_);
    // The handler reads hit_ and plane_ each time it runs, so a test can flip hit_ after SetUp. No
    // test assigns plane_, so every result carries a null anchor.
    platform::arkit::SetRaycastHandler(*session_, [this](const ARRaycastQuery&) {
      if (!hit_) return std::vector<ARRaycastResult>{};
      ARRaycastResult r{At(0, -1, -2)};
      r.anchor = plane_;
      return std::vector<ARRaycastResult>{r};
    });
    Advance(1);  // the square has faded in and opened
  }
  // Each shown object's tracked raycast is stopped first, skipping null entries. The queues are
  // then drained before rendering stops and real time returns.
  void TearDown() override {
    for (const auto& object : view_->shownVirtualObjects()) {
      if (object != nullptr) object->stopTrackedRaycast();
    }
    Settle();
    view_->StopRendering();
    platform::dispatch::UseVirtualTime(false);
  }

  // Rounds seconds to whole nanoseconds. For example, 1.5 becomes 1500000000 ns, and 5 becomes
  // 5000000000 ns.
  static void Advance(double seconds) {
    platform::dispatch::AdvanceVirtualTime(
        std::chrono::nanoseconds(static_cast<int64_t>(std::llround(seconds * 1e9))));
  }
  // Runs what the main queue and the update queue hold, in that order, twice over.
  void Settle() {
    // The empty dispatch_sync returns only after every block queued earlier on the update queue
    // has run. The second pass catches work that those blocks posted back to the main queue.
    for (int i = 0; i < 2; ++i) {
      platform::dispatch::RunUntilIdle();
      dispatch_sync(view_->updateQueue(), [] {});
    }
  }
  // Limited tracking is reported with the initializing reason. Each call pushes a new frame 1/60 s
  // after the last one, so the first frame is at about 0.0167 s and the second at about 0.0333 s.
  void Track(bool normal) {
    platform::arkit::SetTrackingState(
        *session_, normal ? ARTrackingStateNormal : ARTrackingStateLimited,
        normal ? ARTrackingStateReasonNone : ARTrackingStateReasonInitializing);
    platform::arkit::PushFrame(*session_, frame_time_ += 1.0 / 60);
  }
  // Writes name.scn into the test folder, gets an object for it from the view's own loader and
  // loads it in place. The placement rows then see its model name as the file's base name,
  // "chair".
  std::shared_ptr<VirtualObject> Load(const std::string& name) {
    const std::string path = folder_.Path(name + ".scn");
    std::ofstream(path) << views_testing::Scene(name + "-body");
    auto object = view_->objectLoader()->getObject(NSURL::fileURLWithPath(path));
    object->load();
    return object;
  }
  // Letters in a fixed order (place, rotate left, rotate right, screenshot), with 'H' for hidden
  // and 'S' for shown. For example, "SHHH" means only the place button is visible.
  std::string Controls() const {
    std::string s;
    for (const auto& b : {view_->placeObjectButton(), view_->rotateObjectLeftButton(),
                          view_->rotateObjectRightButton(), view_->screenShotButton()}) {
      s += b->isHidden() ? 'H' : 'S';
    }
    return s;
  }
  // Inverse of Controls. Any letter other than 'H' shows its button, and the string must have at
  // least four characters.
  void SetControls(const std::string& s) {
    const std::vector<std::shared_ptr<UIButton>> buttons = {
        view_->placeObjectButton(), view_->rotateObjectLeftButton(),
        view_->rotateObjectRightButton(), view_->screenShotButton()};
    for (size_t i = 0; i < 4; ++i) buttons[i]->setHidden(s[i] == 'H');
  }

  // A server's routes where "/model.zip" answers, 1.5 s late, with an archive of the model
  // `name`.
  std::map<std::string, platform::foundation::LocalHttpServer::Reply> SlowModel(
      const std::string& name) {
    // The archive is built when the routes are made, not when they are requested. The 1.5 s delay
    // leaves time for a test to act while the first answer is still held back.
    return {
        {"/model.zip",
         {.body = views_testing::MakeZip(folder_, {{name + ".scn", views_testing::Scene("top")}}),
          .delay = std::chrono::milliseconds(1500)}}};
  }

  // Holds the scene files, archives, sandbox, bundle and photo records of a test, and goes away
  // with the fixture.
  platform::foundation::ScopedTestFolder folder_;
  std::shared_ptr<ARView> view_;
  std::shared_ptr<ARSession> session_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  // True by default, so the centre raycast meets a surface unless a test turns it off.
  bool hit_ = true;
  std::shared_ptr<ARPlaneAnchor> plane_;
  // Timestamp of the last pushed frame, advanced by Track.
  double frame_time_ = 0;
};

// This test builds its own view without the fixture, so the console sees construction from the
// start.
TEST(ARViewSetUpTest, SetsUpOnceWithHiddenControlsUnderTheCoachingOverlay) {
  ConsoleCapture console;
  auto view = ARView::initWithFrame(CGRectMake(0, 0, 390, 844), {});
  // Exactly one init line shows that set-up ran once during construction.
  EXPECT_EQ(console.lines(), std::vector<std::string>{"finish init called"});
  for (const auto& b : {view->placeObjectButton(), view->rotateObjectLeftButton(),
                        view->rotateObjectRightButton(), view->screenShotButton()}) {
    EXPECT_TRUE(b->isHidden());
    EXPECT_TRUE(b->tintColor()->isEqual(*UIColor::whiteColor()));
  }
  // rotateObjectByClick goes by tag: 0 turns left, 1 turns right, and another tag only logs, as
  // the rotation test shows.
  EXPECT_EQ(view->placeObjectButton()->tag(), 0);
  EXPECT_EQ(view->rotateObjectLeftButton()->tag(), 0);
  EXPECT_EQ(view->rotateObjectRightButton()->tag(), 1);
  EXPECT_EQ(view->placeObjectButton()->backgroundImageForState(UIControlStateNormal)->symbolName(),
            "plus.circle.fill");
  // Identified constraints: the size on each button, its place on the view.
  auto identifiers = [&](const std::shared_ptr<UIButton>& b) {
    std::vector<std::string> ids;
    for (const auto& c : b->constraints()) ids.push_back(c->identifier());
    for (const auto& c : view->constraints()) {
      if (c->firstItem().get() == b.get()) ids.push_back(c->identifier());
    }
    return ids;
  };
  EXPECT_EQ(identifiers(view->placeObjectButton()),
            (std::vector<std::string>{"width", "height", "centerXAnchor", "bottomAnchor"}));
  EXPECT_EQ(identifiers(view->rotateObjectLeftButton()),
            (std::vector<std::string>{"width", "height", "leadingAnchor", "bottomAnchor"}));
  EXPECT_EQ(identifiers(view->rotateObjectRightButton()),
            (std::vector<std::string>{"width", "height", "trailingAnchor", "bottomAnchor"}));
  const auto subviews = view->subviews();
  // Five subviews, with the screenshot button at index 3 and the coaching overlay last, so the
  // overlay sits above every button.
  ASSERT_EQ(subviews.size(), 5u);
  EXPECT_EQ(subviews[3], view->screenShotButton());
  EXPECT_EQ(subviews[4], view->coachingOverlay());
  // Four unnamed constraints pin the overlay to the view; the buttons carry identified ones.
  int overlay_constraints = 0;
  for (const auto& c : view->constraints()) {
    if (c->firstItem().get() == view->coachingOverlay().get()) {
      ++overlay_constraints;
      EXPECT_EQ(c->identifier(), "");
    }
  }
  EXPECT_EQ(overlay_constraints, 4);
  EXPECT_TRUE(view->coachingOverlay()->activatesAutomatically());
  EXPECT_EQ(view->coachingOverlay()->goal(), ARCoachingGoalHorizontalPlane);
  EXPECT_EQ(view->coachingOverlay()->session(), view->session());
  EXPECT_EQ(view->focusSquare()->parentNode(), view->scene()->rootNode());
  auto configuration =
      std::dynamic_pointer_cast<ARWorldTrackingConfiguration>(view->session()->configuration());
  ASSERT_NE(configuration, nullptr);
  EXPECT_EQ(configuration->planeDetection(), ARPlaneDetectionHorizontal);
  EXPECT_EQ(configuration->environmentTexturing(), AREnvironmentTexturingAutomatic);
  EXPECT_EQ(view->session()->lastRunOptions(),
            ARSessionRunOptionResetTracking | ARSessionRunOptionRemoveExistingAnchors);
  EXPECT_TRUE(view->autoenablesDefaultLighting());
  EXPECT_TRUE(view->showsStatistics());
  // Three recognizers are attached. The check at the end shows that none of them keeps the view
  // alive.
  EXPECT_EQ(view->gestureRecognizers().size(), 3u);
  EXPECT_EQ(view->session()->delegate(), view);

  // Its gesture interaction does not keep it: a view its host lets go of is destroyed.
  std::weak_ptr<ARView> weak = view;
  view.reset();
  EXPECT_TRUE(weak.expired());
}

// The 11.9 row comes after 12.0 to show that texturing is turned off again, so each resetTracking
// builds its configuration from the current device version rather than keeping the last one.
TEST_F(ARViewTest, EnvironmentTexturingOnlyFromSystem12) {
  auto texturing = [&] {
    return std::dynamic_pointer_cast<ARWorldTrackingConfiguration>(session_->configuration())
        ->environmentTexturing();
  };
  for (auto [version, expected] : {std::pair{"11.4", AREnvironmentTexturingNone},
                                   {"12.0", AREnvironmentTexturingAutomatic},
                                   {"11.9", AREnvironmentTexturingNone}}) {
    platform::foundation::DeviceSettings device;
    device.systemVersion = version;
    platform::foundation::SetDevice(device);
    view_->resetTracking();
    EXPECT_EQ(texturing(), expected) << version;
  }
  // The device is restored so later tests see the default version.
  platform::foundation::ResetDevice();
}

TEST_F(ARViewTest, HostSettings) {
  ConsoleCapture console;
  view_->setIsMultipleObjectModeAllowed(true);
  view_->setIsMultipleSameObjectAllowed(false);
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"Multiple Object mode set to true",
                                                       "Multiple Same Object mode set to false"}));
  EXPECT_TRUE(view_->isMultipleObjectModeAllowed());
  // Only the exact lowercase "vertical" selects vertical detection. A capitalised word, an empty
  // string, "both" and "horizontal" all fall back to horizontal.
  for (const std::string text : {"Vertical", "", "both", "horizontal"}) {
    view_->setUsedPlane(text);
    EXPECT_EQ(view_->usedPlane(), ARPlaneDetectionHorizontal) << text;
  }
  view_->setUsedPlane("vertical");
  EXPECT_EQ(view_->usedPlane(), ARPlaneDetectionVertical);
  EXPECT_EQ(view_->usedPlaneAlignment(), ARRaycastTargetAlignmentVertical);
  // The running session and the coaching goal keep their horizontal choice until a restart.
  auto running = [&] {
    return std::dynamic_pointer_cast<ARWorldTrackingConfiguration>(session_->configuration())
        ->planeDetection();
  };
  EXPECT_EQ(running(), ARPlaneDetectionHorizontal);
  EXPECT_EQ(view_->coachingOverlay()->goal(), ARCoachingGoalHorizontalPlane);
  view_->restartSession();
  EXPECT_EQ(running(), ARPlaneDetectionVertical);
  EXPECT_EQ(view_->coachingOverlay()->goal(), ARCoachingGoalHorizontalPlane);
  // setGoal reads usedPlane. Setting the plane alone leaves the overlay's goal unchanged, even
  // after a restart.
  view_->setGoal();
  EXPECT_EQ(view_->coachingOverlay()->goal(), ARCoachingGoalVerticalPlane);
  // With both alignments in the mask, setGoal picks the horizontal goal.
  view_->setUsedPlane(ARPlaneDetectionVertical | ARPlaneDetectionHorizontal);
  view_->setGoal();
  EXPECT_EQ(view_->coachingOverlay()->goal(), ARCoachingGoalHorizontalPlane);
}

// One row of the frame table: the host's modes, whether coaching is active, what the world shows,
// and what the square and the buttons should do.
struct FrameRow {
  std::string name;
  bool placed;
  bool multi;
  bool same;
  bool coaching;
  // kNoFrame pushes nothing, and kLimited pushes a limited frame. kNothingHit pushes a normal
  // frame but the raycast meets nothing, and kHit pushes a normal frame and meets the point.
  enum World { kNoFrame, kLimited, kNothingHit, kHit } world;
  // Whether a "hide" action sits on the square right after updateFocusSquare, before the queues
  // run.
  bool square_hidden;
  std::string controls;  // place, left, right, screenshot; before the frame "SSHS"
};
// gtest prints a row by its name alone.
void PrintTo(const FrameRow& c, std::ostream* os) { *os << c.name; }

class ARViewFrameTest : public ARViewTest, public testing::WithParamInterface<FrameRow> {};

TEST_P(ARViewFrameTest, FrameDecidesSquareAndControls) {
  const FrameRow& row = GetParam();
  view_->setIsMultipleObjectModeAllowed(row.multi);
  view_->setIsMultipleSameObjectAllowed(row.same);
  platform::arkit::SetCoachingActive(*view_->coachingOverlay(), row.coaching);
  // kNothingHit still pushes a normal frame; only the raycast result differs from kHit.
  if (row.world != FrameRow::kNoFrame) Track(row.world != FrameRow::kLimited);
  // Set before updateFocusSquare so the raycast it starts sees this row's world.
  hit_ = row.world == FrameRow::kHit;
  // Every row starts from "SSHS", so an expected "SSHS" means this frame left the controls
  // untouched.
  SetControls("SSHS");
  view_->updateFocusSquare(row.placed);
  EXPECT_EQ(Controls(), row.controls);
  const auto square = view_->focusSquare();
  // Read before Settle: a hide is started synchronously by updateFocusSquare.
  EXPECT_EQ(square->actionForKey("hide") != nullptr, row.square_hidden);
  Settle();
  // Only a hit moves the square under the scene's root at the hit depth, in its detecting state.
  // In every other world it stays under the camera's point of view.
  if (row.world == FrameRow::kHit) {
    EXPECT_EQ(square->parentNode(), view_->scene()->rootNode());
    EXPECT_TRUE(square->state().isDetecting());
    EXPECT_NEAR(square->simdPosition().z, -2, 1e-5);
  } else {
    EXPECT_EQ(square->parentNode(), view_->pointOfView());
    EXPECT_FALSE(square->state().isDetecting());
  }
}

// Reading the rows: a plain hit shows only the place button. Once an object is placed in single
// mode, the square hides and only the rotate and screenshot buttons show. Multi or same mode keeps
// place and rotate-left. Active coaching with a hit leaves the controls as they were. Active
// coaching with no hit hides every button whatever the modes.
INSTANTIATE_TEST_SUITE_P(
    Rows, ARViewFrameTest,
    testing::Values(
        FrameRow{"NoFrame", false, false, false, false, FrameRow::kNoFrame, false, "HHHH"},
        FrameRow{"Limited", false, false, false, false, FrameRow::kLimited, false, "HHHH"},
        FrameRow{"NothingHit", false, false, false, false, FrameRow::kNothingHit, false, "HHHH"},
        FrameRow{"Hit", false, false, false, false, FrameRow::kHit, false, "SHHH"},
        FrameRow{"PlacedSingle", true, false, false, false, FrameRow::kHit, true, "HSSS"},
        FrameRow{"PlacedMulti", true, true, false, false, FrameRow::kHit, false, "SSHH"},
        FrameRow{"PlacedSame", true, false, true, false, FrameRow::kHit, false, "SSHH"},
        FrameRow{"PlacedLimited", true, false, false, false, FrameRow::kLimited, true, "SSHS"},
        FrameRow{"CoachingHit", false, false, false, true, FrameRow::kHit, true, "SSHS"},
        FrameRow{"CoachingNothing", false, false, false, true, FrameRow::kNothingHit, true, "HHHH"},
        FrameRow{"CoachingPlaced", true, true, true, true, FrameRow::kLimited, true, "HHHH"}),
    [](const testing::TestParamInfo<FrameRow>& info) { return info.param.name; });

// One row of the placement table. same_shown fills the shown list with the current chair itself,
// otherwise with fresh lamps.
struct PlaceRow {
  std::string name;
  bool same_shown;
  bool multi;
  bool same;
  int shown;  // entries before the tap
  // kNothing means the tap is refused. kModel appends the chair object itself, and kCopy appends a
  // new object with the chair's name and nodes of its own.
  enum Result { kNothing, kModel, kCopy } result;
};
void PrintTo(const PlaceRow& c, std::ostream* os) { *os << c.name; }

class ARViewPlaceTest : public ARViewTest, public testing::WithParamInterface<PlaceRow> {};

TEST_P(ARViewPlaceTest, PlaceRules) {
  const PlaceRow& row = GetParam();
  // The chair is made the current model before the shown list is filled, so same_shown rows hold
  // that very object.
  auto chair = Load("chair");
  view_->setVirtualObject(chair);
  std::vector<std::shared_ptr<VirtualObject>> shown;
  for (int i = 0; i < row.shown; ++i) shown.push_back(row.same_shown ? chair : Load("lamp"));
  view_->setShownVirtualObjects(shown);
  view_->setIsMultipleObjectModeAllowed(row.multi);
  view_->setIsMultipleSameObjectAllowed(row.same);
  // A normal frame with a hit, followed by Settle, puts the square on a surface, which placement
  // needs.
  Track(true);
  view_->updateFocusSquare(false);
  Settle();
  // Shown by hand because a tap on a hidden place button is refused.
  view_->placeObjectButton()->setHidden(false);

  view_->PlaceObjectAction(view_->placeObjectButton());
  // Visibility is set during the tap, while the shown list only grows once the main queue has run.
  EXPECT_EQ(view_->isObjectVisible(), row.result != PlaceRow::kNothing);
  platform::dispatch::RunUntilIdle();
  const auto after = view_->shownVirtualObjects();
  if (row.result == PlaceRow::kNothing) {
    EXPECT_EQ(after.size(), shown.size());
    EXPECT_TRUE(recorder_->events.empty());
    return;
  }
  ASSERT_EQ(after.size(), shown.size() + 1);
  EXPECT_EQ(recorder_->events, std::vector<std::string>{"placed chair"});
  if (row.result == PlaceRow::kModel) {
    EXPECT_EQ(after.back(), chair);
  } else {
    EXPECT_NE(after.back(), chair);
    EXPECT_EQ(after.back()->modelName(), "chair");
    ASSERT_FALSE(after.back()->childNodes().empty());
    EXPECT_NE(after.back()->childNodes()[0], chair->childNodes()[0]);  // nodes of its own
  }
}

// An already shown chair blocks placing it again unless same mode is on, and same mode then places
// a copy. Single mode with any object shown refuses the tap. Same mode with only other models
// shown, and multi mode, append the chair itself.
INSTANTIATE_TEST_SUITE_P(
    Rows, ARViewPlaceTest,
    testing::Values(PlaceRow{"SameShownNotAllowed", true, true, false, 1, PlaceRow::kNothing},
                    PlaceRow{"SameShownAllowed", true, false, true, 1, PlaceRow::kCopy},
                    PlaceRow{"SingleModeFull", false, false, false, 1, PlaceRow::kNothing},
                    PlaceRow{"SingleModeEmpty", false, false, false, 0, PlaceRow::kModel},
                    PlaceRow{"SameAllowedOther", false, false, true, 2, PlaceRow::kModel},
                    PlaceRow{"MultiMode", false, true, false, 2, PlaceRow::kModel}),
    [](const testing::TestParamInfo<PlaceRow>& info) { return info.param.name; });

// Three refused taps, each with one condition missing: a square on a surface, a visible button and
// a current model.
TEST_F(ARViewTest, PlaceIsRefusedWithoutButtonSurfaceOrModel) {
  auto chair = Load("chair");
  view_->placeObjectButton()->setHidden(false);
  view_->setVirtualObject(chair);
  view_->PlaceObjectAction(view_->placeObjectButton());  // the square is initializing
  Track(true);
  view_->updateFocusSquare(false);
  Settle();
  // The square now has a surface, so only the hidden button stops this tap.
  view_->placeObjectButton()->setHidden(true);
  view_->PlaceObjectAction(view_->placeObjectButton());
  view_->placeObjectButton()->setHidden(false);
  // The button is visible again and only the missing model stops this tap.
  view_->setVirtualObject(nullptr);
  view_->PlaceObjectAction(view_->placeObjectButton());
  platform::dispatch::RunUntilIdle();
  EXPECT_FALSE(view_->isObjectVisible());
  EXPECT_TRUE(view_->shownVirtualObjects().empty());
}

// A reset request from the coaching overlay runs the session once, reports and clears the shown
// objects, and closes the gate. A request 1 s later is ignored, and by 6 s the gate is open again
// and the next request runs.
TEST_F(ARViewTest, RestartGateOpensFiveSecondsLater) {
  auto chair = Load("chair");
  view_->setShownVirtualObjects({chair});
  const int runs = session_->runCount();
  platform::arkit::RequestSessionReset(*view_->coachingOverlay());
  EXPECT_FALSE(view_->isRestartAvailable());
  EXPECT_EQ(session_->runCount(), runs + 1);
  EXPECT_EQ(recorder_->events, std::vector<std::string>{"removed chair"});
  EXPECT_TRUE(view_->shownVirtualObjects().empty());
  Advance(1);
  platform::arkit::RequestSessionReset(*view_->coachingOverlay());
  EXPECT_EQ(session_->runCount(), runs + 1);
  Advance(5);
  EXPECT_TRUE(view_->isRestartAvailable());
  platform::arkit::RequestSessionReset(*view_->coachingOverlay());
  EXPECT_EQ(session_->runCount(), runs + 2);
}

TEST_F(ARViewTest, RestartReloadsTheModelURLAndOvertakesTheDownloadItRepeats) {
  // Downloads land under the test folder; the empty path at the end restores the default.
  platform::foundation::SetSandboxRoot(folder_.Path("sandbox"));
  platform::foundation::LocalHttpServer server(SlowModel("before"));
  ConsoleCapture console;
  view_->setVirtualObjectURL(server.URL("/model.zip"));
  // Ensures the first request has reached the server, so the restart below overlaps a download
  // already in flight.
  views_testing::WaitForRequests(server, 1);
  // While that answer is held back, the restart asks for the same address again and is served
  // a newer archive at once.
  server.Script("/model.zip", {.body = views_testing::MakeZip(
                                   folder_, {{"after.scn", views_testing::Scene("top")}})});
  view_->restartSession();
  // Waits for both answers. The current model is then the newer archive, and only one success line
  // appears, so the late first answer does not replace it.
  views_testing::WaitForDownloadsToEnd(server, 2);
  const std::shared_ptr<VirtualObject> model = view_->virtualObject();
  EXPECT_EQ(model == nullptr ? "(none)" : model->modelName(), "after");
  const std::vector<std::string> lines = console.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "loaded successfully"), 1);
  platform::foundation::SetSandboxRoot("");
}

// The model named last stays: an id named while the address's download is under way overtakes
// it, and a restart names the id and then the address again, so the address's model comes back.
TEST_F(ARViewTest, AnIdOvertakesADownloadAndARestartNamesTheAddressLast) {
  platform::foundation::SetSandboxRoot(folder_.Path("sandbox"));
  // The id "chair" resolves to art.scnassets/chair.scn inside this folder once it is set as the
  // main bundle.
  std::filesystem::create_directories(folder_.Path("bundle/art.scnassets"));
  std::ofstream(folder_.Path("bundle/art.scnassets/chair.scn")) << views_testing::Scene("chair");
  platform::foundation::SetMainBundlePath(folder_.Path("bundle"));
  platform::foundation::LocalHttpServer server(SlowModel("download"));
  ConsoleCapture console;
  view_->setVirtualObjectURL(server.URL("/model.zip"));
  views_testing::WaitForRequests(server, 1);
  // Named while the address's answer is still held back by the server.
  view_->setVirtualObjectId("chair");
  views_testing::WaitForDownloadsToEnd(server, 1);
  Settle();
  std::shared_ptr<VirtualObject> model = view_->virtualObject();
  EXPECT_EQ(model == nullptr ? "(none)" : model->modelName(), "chair");
  std::vector<std::string> lines = console.lines();
  // No success line: the held-back download ended without becoming the current model.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "loaded successfully"), 0);

  // The loader keeps what it downloaded, so the restart's reload of the address is answered on
  // the update queue, after the reload of the id.
  view_->restartSession();
  Settle();
  model = view_->virtualObject();
  EXPECT_EQ(model == nullptr ? "(none)" : model->modelName(), "download");
  // Still one request, so the restart's reload of the address used the loader's kept result.
  EXPECT_EQ(server.RequestCount(), 1);
  lines = console.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "loaded successfully"), 1);
  // The bundle path and the sandbox root are restored for later tests.
  platform::foundation::SetMainBundlePath("");
  platform::foundation::SetSandboxRoot("");
}

TEST_F(ARViewTest, ScreenshotHoldsTheSceneWithoutButtons) {
  // Clears earlier saves so the single record below is the first one, named photo-1.txt.
  platform::uikit::ClearSavedPhotos();
  platform::uikit::SetPhotoAlbumFolder(folder_.Path(""));
  ConsoleCapture console;
  view_->takeScreenshot(view_->screenShotButton());
  Settle();
  // Reset once the queues have run; the record is already written by then.
  platform::uikit::SetPhotoAlbumFolder("");
  std::ifstream record(folder_.Path("photo-1.txt"));
  const std::string text((std::istreambuf_iterator<char>(record)),
                         std::istreambuf_iterator<char>());
  // The record gives the view's 390×844 frame and a single drawn view.
  EXPECT_EQ(text, "quillmere-photo 1\nsize 390 844\nviews 1\n");
  EXPECT_EQ(console.lines(), std::vector<std::string>{"save success"});
  const auto photos = platform::uikit::SavedPhotos();
  ASSERT_EQ(photos.size(), 1u);
  // Only the view itself is drawn into the photo, not its button subviews.
  EXPECT_EQ(photos[0]->drawnViews(), std::vector<std::shared_ptr<UIView>>{view_});
}

TEST_F(ARViewTest, RotateButtonsTurnTheCurrentModel) {
  ConsoleCapture console;
  auto chair = Load("chair");
  view_->setVirtualObject(chair);
  // Each click turns by π/12 (15°): left once gives -π/12, then two right clicks give -π/12 +
  // 2·π/12 = π/12.
  view_->rotateObjectByClick(view_->rotateObjectLeftButton());
  EXPECT_NEAR(chair->objectRotation(), -M_PI / 12, 1e-6);
  view_->rotateObjectByClick(view_->rotateObjectRightButton());
  view_->rotateObjectByClick(view_->rotateObjectRightButton());
  EXPECT_NEAR(chair->objectRotation(), M_PI / 12, 1e-6);
  // A tag of neither 0 nor 1 only logs a line.
  auto other = UIButton::init();
  other->setTag(7);
  view_->rotateObjectByClick(other);
  EXPECT_EQ(console.lines(), std::vector<std::string>{"tag isn't specified"});
}

TEST_F(ARViewTest, LeavingTheSuperviewRemovesObjectsAndPauses) {
  auto superview = UIView::init();
  superview->addSubview(view_);
  view_->setShownVirtualObjects({Load("chair")});
  ConsoleCapture console;
  view_->removeFromSuperview();
  // The loader may add a line about its (absent) temporary folder in between.
  const auto lines = console.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front(), "BaseARSCNView is removed");
  EXPECT_EQ(lines.back(), "this view is removed");
  EXPECT_EQ(recorder_->events, std::vector<std::string>{"removed chair"});
  // Leaving the superview also pauses the session.
  EXPECT_FALSE(session_->isRunning());
}

// The sender of a rotation is refused when null; the other actions and the platform's callbacks
// take nulls where they do not use them, or where a null means there is nothing to report.
TEST_F(ARViewTest, NullArgumentsAreRefusedOrTakenAsTheHeaderSays) {
  // The screenshot row saves a photo, so the album must point into the test folder.
  platform::uikit::SetPhotoAlbumFolder(folder_.Path(""));
  auto chair = Load("chair");
  view_->setVirtualObject(chair);
  // Each row has a call made with null arguments, the outcome NullArgumentOutcome should report
  // ("works" or a refusal message) and the exact console lines it should print.
  struct Row {
    std::string call;
    std::function<void()> run;
    std::string outcome;
    std::vector<std::string> lines;
  };
  const std::vector<Row> rows = {
      {"rotateObjectByClick",
       [&] { view_->rotateObjectByClick(nullptr); },
       "ARView::rotateObjectByClick: sender must not be null",
       {}},
      {"takeScreenshot", [&] { view_->takeScreenshot(nullptr); }, "works", {"save success"}},
      {"sessionDidFailWithError",
       [&] { view_->sessionDidFailWithError(nullptr, nullptr); },
       "works",
       {}},
      {"sessionWasInterrupted",
       [&] { view_->sessionWasInterrupted(nullptr); },
       "works",
       {"session interrupted"}},
      {"coachingOverlayViewDidDeactivate",
       [&] { view_->coachingOverlayViewDidDeactivate(nullptr); },
       "works",
       {"show ui"}},
      {"rendererDidAddNode",
       [&] { view_->rendererDidAddNode(nullptr, nullptr, nullptr); },
       "works",
       {}},
      {"rendererDidUpdateNode",
       [&] { view_->rendererDidUpdateNode(nullptr, nullptr, nullptr); },
       "works",
       {}},
      {"rendererUpdateAtTime", [&] { view_->rendererUpdateAtTime(nullptr, 0); }, "works", {}},
      {"setVirtualObjectInteraction",
       [&] { view_->setVirtualObjectInteraction(nullptr); },
       "works",
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.call);
    ConsoleCapture console;
    const float rotation = chair->objectRotation();
    EXPECT_EQ(platform::objc::NullArgumentOutcome(row.run), row.outcome);
    Settle();
    // Compared exactly: no call in the table should touch the model's rotation.
    EXPECT_EQ(chair->objectRotation(), rotation);
    EXPECT_EQ(console.lines(), row.lines);
    // The view goes on: the rotate button turns the model, through an interaction of this view.
    view_->rotateObjectByClick(view_->rotateObjectLeftButton());
    EXPECT_NEAR(chair->objectRotation(), rotation - M_PI / 12, 1e-6);
    EXPECT_EQ(view_->virtualObjectInteraction()->sceneView(), view_);
  }
  // The place action does not read its sender: with none, the model is placed all the same.
  Track(true);
  view_->updateFocusSquare(false);
  Settle();
  view_->placeObjectButton()->setHidden(false);
  view_->PlaceObjectAction(nullptr);
  Settle();
  EXPECT_EQ(view_->shownVirtualObjects(), std::vector<std::shared_ptr<VirtualObject>>{chair});
  platform::uikit::SetPhotoAlbumFolder("");
}

// An ARView subclass whose constructor makes one call on itself while no shared_ptr owns it yet,
// and records what came of it and what the view then looked like.
class ARViewCallingFromItsConstructor : public ARView {
 public:
  using Call = std::function<void(ARView& view)>;
  ARViewCallingFromItsConstructor(ConstructionToken token, CGRect frame, Options options,
                                  const Call& call, const Call& inspect, std::string* outcome)
      : ARView(token, frame, std::move(options)) {
    *outcome = platform::objc::NotOwnedOutcome([&] { call(*this); });
    inspect(*this);
  }
  static std::shared_ptr<ARViewCallingFromItsConstructor> Make(const Call& call,
                                                               const Call& inspect,
                                                               std::string* outcome) {
    // Goes through the base's Create, which passes the construction token, owns the view, and then
    // runs set-up.
    return Create<ARViewCallingFromItsConstructor>(CGRectMake(0, 0, 390, 844), Options{}, call,
                                                   inspect, outcome);
  }
};

TEST_F(ARViewTest, CallsFromASubclassConstructorRefuseBeforeChangingAnythingOrWork) {
  struct Row {
    std::string name;
    ARViewCallingFromItsConstructor::Call call;
    std::string outcome;
    // Right after the call, in the constructor.
    ARViewCallingFromItsConstructor::Call inspect;
    // Once the factory has made and set up the view.
    std::function<void(const std::shared_ptr<ARView>&)> check;
  };
  // restartSession and setupCoachingOverlay refuse before changing anything. hideUI and showUI
  // run, with only the screenshot button to act on at that point.
  const std::vector<Row> rows = {
      {"restartSession", [](ARView& v) { v.restartSession(); }, "ARView::restartSession",
       [](ARView& v) { EXPECT_TRUE(v.isRestartAvailable()); },
       [](const std::shared_ptr<ARView>& v) {
         // The gate stayed open: the first restart goes through.
         EXPECT_TRUE(v->isRestartAvailable());
         const int runs = v->session()->runCount();
         // Marked visible so the restart can be seen clearing it.
         v->setIsObjectVisible(true);
         v->restartSession();
         EXPECT_FALSE(v->isRestartAvailable());
         EXPECT_FALSE(v->isObjectVisible());
         EXPECT_EQ(v->session()->runCount(), runs + 1);
       }},
      {"setupCoachingOverlay", [](ARView& v) { v.setupCoachingOverlay(); },
       "ARView::setupCoachingOverlay",
       [](ARView& v) {
         // The refused call left the overlay without a session, a delegate or a superview. The
         // factory's set-up then connects it as usual.
         EXPECT_EQ(v.coachingOverlay()->session(), nullptr);
         EXPECT_EQ(v.coachingOverlay()->delegate(), nullptr);
         EXPECT_EQ(v.coachingOverlay()->superview(), nullptr);
       },
       [](const std::shared_ptr<ARView>& v) {
         EXPECT_EQ(v->coachingOverlay()->session(), v->session());
       }},
      // Before set-up there are no place and rotate buttons to show or hide.
      {"hideUI", [](ARView& v) { v.hideUI(); }, "works",
       [](ARView& v) { EXPECT_TRUE(v.screenShotButton()->isHidden()); }, nullptr},
      {"showUI", [](ARView& v) { v.showUI(true); }, "works",
       [](ARView& v) {
         EXPECT_EQ(v.placeObjectButton(), nullptr);
         EXPECT_FALSE(v.screenShotButton()->isHidden());
       },
       nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ConsoleCapture console;
    std::string outcome;
    auto view = ARViewCallingFromItsConstructor::Make(row.call, row.inspect, &outcome);
    EXPECT_EQ(outcome, row.outcome);
    // One init line even when a call is made from the constructor: the factory's set-up still runs
    // exactly once.
    EXPECT_EQ(console.lines(), std::vector<std::string>{"finish init called"});
    if (row.check) row.check(view);
    // Each row's view is stopped before the next is made.
    view->StopRendering();
  }
}

// Hides before it speaks: the hide is overridden to leave a mark in the console.
class MarkingARView : public ARView {
 public:
  using ARView::ARView;
  static std::shared_ptr<MarkingARView> Make() {
    return Create<MarkingARView>(CGRectZero, Options{});
  }
  // Logs before the base hide, so the callback test can see where each hide falls among the view's
  // own lines.
  void hideVirtualObjects() override {
    print("hiding");
    ARView::hideVirtualObjects();
  }
};

TEST(ARViewCallbacksTest, CoachingSessionAndAnchorCallbacks) {
  auto view = MarkingARView::Make();
  auto object = VirtualObject::initWithURL(NSURL::fileURLWithPath("/chair.scn"));
  // The null entry shows that the callbacks skip null shown objects.
  view->setShownVirtualObjects({object, nullptr});
  ConsoleCapture console;
  platform::arkit::SetCoachingActive(*view->coachingOverlay(), true);
  EXPECT_TRUE(object->isHidden());
  platform::arkit::SetCoachingActive(*view->coachingOverlay(), false);
  EXPECT_FALSE(object->isHidden());
  view->sessionWasInterrupted(view->session());
  EXPECT_TRUE(object->isHidden());
  view->sessionDidFailWithError(view->session(), NSError::errorWithDomain("AR", 1, {}));
  const auto lines = console.lines();
  // Activating coaching hides the UI and then the objects. Deactivating shows the UI again, and an
  // interruption hides the objects before it logs. Seven lines come out in all, and the seventh,
  // after the error line, is not compared.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 6),
            (std::vector<std::string>{"hide ui", "hiding", "show ui", "hiding",
                                      "session interrupted", "session error "}));
  // The view asks the session to try relocalizing.
  EXPECT_TRUE(view->sessionShouldAttemptRelocalization(view->session()));

  // Anchor updates move the current model only when they are its anchor.
  auto anchor = std::make_shared<ARAnchor>(At(1, 2, 3));
  view->setVirtualObject(object);
  view->rendererDidUpdateNode(view, SCNNode::node(), anchor);
  EXPECT_FLOAT_EQ(object->simdPosition().x, 0);
  object->setAnchor(anchor);
  // The object now has an anchor, but this update names a different one and is ignored.
  view->rendererDidUpdateNode(view, SCNNode::node(), std::make_shared<ARAnchor>(At(7, 7, 7)));
  EXPECT_FLOAT_EQ(object->simdPosition().x, 0);
  // Moving the object's own anchor to (4, 5, 6) and reporting it moves the object to y = 5 and
  // keeps the anchor.
  anchor->SetTransform(At(4, 5, 6));
  view->rendererDidUpdateNode(view, SCNNode::node(), anchor);
  EXPECT_FLOAT_EQ(object->simdPosition().y, 5);
  EXPECT_EQ(object->anchor(), anchor);
}

}  // namespace
