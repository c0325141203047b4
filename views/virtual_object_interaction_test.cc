/*
 * Tests of the threshold pan and of VirtualObjectInteraction. Each test drives recognisers by hand
 * with the platform touch helpers, against a real view, session and loaded chair model.
 * InteractionTest gives a view an interaction made by init, a recorder for host callbacks, and a
 * raycast handler that puts each hit one step further along x, so the count of queries fixes where
 * a dragged chair lands. Tests set touches, drive recogniser states, then check the tracked and
 * selected objects, the chair's raycast, anchor and transform, the recorded events and console
 * lines. Anchor updates run on the view's update queue, so tests drain it before checking anchors.
 */
#include "views/virtual_object_interaction.h"

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/foundation/ns_file_manager.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/objc/null_argument_testing.h"
#include "platform/objc/shared_self_testing.h"
#include "platform/uikit/console.h"
#include "views/extensions.h"
#include "views/test_archive.h"

namespace {

using platform::uikit::ConsoleCapture;
using platform::uikit::Drive;
using platform::uikit::MoveTouches;
using platform::uikit::SetTouches;

// A translation-only transform: columns[3] holds the position, so At(1, -1, -2) puts a node at x
// 1.
simd_float4x4 At(float x, float y, float z) {
  simd_float4x4 m = matrix_identity_float4x4;
  m.columns[3] = simd_make_float4(x, y, z, 1);
  return m;
}

// One moving touch past 30 points, or more than one past 60, counts as a drag.
TEST(ThresholdPanGestureTest, ThresholdDependsOnTheTouchesMovedInTheEvent) {
  // One case: how many touches are on screen, how many of them move, by how much, and whether the
  // pan should count as a drag.
  struct Row {
    int on_screen;
    size_t moved;
    CGPoint delta;
    bool exceeded;
  };
  // Cases sit on the limits. One touch moved 30 stays under and 30.01 crosses. (18, 24) has length
  // exactly 30, so it stays under. Two moving touches need more than 60. With two on screen but
  // one moving, the one-touch limit applies, so 31 crosses.
  const std::vector<Row> rows = {
      {1, 1, {30, 0}, false},    {1, 1, {30.01, 0}, true}, {1, 1, {18, 24}, false},
      {2, 2, {60, 0}, false},    {2, 2, {60.01, 0}, true}, {2, 1, {31, 0}, true},
      {3, 3, {0, -60.5}, true},
  };
  for (const Row& row : rows) {
    auto owner = std::make_shared<int>(0);
    auto view = UIView::initWithFrame(CGRectMake(0, 0, 400, 800));
    // A null action means nothing runs when the pan fires, so only the recogniser's own state is
    // checked.
    auto pan = ThresholdPanGesture::initWithTarget(owner, nullptr);
    view->addGestureRecognizer(pan);
    SetTouches(*pan, std::vector<CGPoint>(row.on_screen, CGPointMake(100, 100)));
    Drive(*pan, UIGestureRecognizerStateBegan);
    MoveTouches(*pan, row.delta, row.moved);
    EXPECT_EQ(pan->isThresholdExceeded(), row.exceeded)
        << row.on_screen << " touches, " << row.moved << " moved by " << row.delta.x << ","
        << row.delta.y;
    // Once crossed, the translation reads zero, because the drag counts from the crossing; below
    // the limit it is the whole move.
    const CGPoint t = pan->translationInView(view);
    if (row.exceeded) {
      // The drag counts from the crossing.
      EXPECT_EQ(t.x, 0);
      EXPECT_EQ(t.y, 0);
    } else {
      EXPECT_DOUBLE_EQ(t.x, row.delta.x);
      EXPECT_DOUBLE_EQ(t.y, row.delta.y);
    }
  }
}

// The flag is set by a crossing during Began or Changed and must read false after any ending state
// or a return to Possible.
TEST(ThresholdPanGestureTest, FlagLastsWhileBeganOrChanged) {
  for (UIGestureRecognizerState end :
       {UIGestureRecognizerStateEnded, UIGestureRecognizerStateCancelled,
        UIGestureRecognizerStateFailed, UIGestureRecognizerStatePossible}) {
    auto owner = std::make_shared<int>(0);
    auto view = UIView::initWithFrame(CGRectMake(0, 0, 400, 800));
    auto pan = ThresholdPanGesture::initWithTarget(owner, nullptr);
    view->addGestureRecognizer(pan);
    EXPECT_FALSE(pan->isThresholdExceeded());
    SetTouches(*pan, {{10, 10}});
    Drive(*pan, UIGestureRecognizerStateBegan);
    // 40 points crosses at the first Changed; the later 1-point move shows the flag stays set.
    MoveTouches(*pan, {40, 0});
    Drive(*pan, UIGestureRecognizerStateChanged);
    MoveTouches(*pan, {1, 0});
    Drive(*pan, UIGestureRecognizerStateChanged);
    EXPECT_TRUE(pan->isThresholdExceeded());
    pan->setState(end);
    EXPECT_FALSE(pan->isThresholdExceeded()) << end;
  }
}

// Turns each host callback into a line naming the model, with the long-press point truncated to
// whole numbers, so tests compare whole event sequences.
class Recorder : public BaseARSCNViewDelegate {
 public:
  void itemPanned(const std::shared_ptr<VirtualObject>& o) override {
    events.push_back("panned " + o->modelName());
  }
  void itemRotated(const std::shared_ptr<VirtualObject>& o) override {
    events.push_back("rotated " + o->modelName());
  }
  void itemLongPressed(const std::shared_ptr<VirtualObject>& o, CGPoint p) override {
    events.push_back("long pressed " + o->modelName() + " at " + std::to_string(int(p.x)) +
                     "," + std::to_string(int(p.y)));
  }
  void itemLongPressEnded(const std::shared_ptr<VirtualObject>& o) override {
    events.push_back("long press ended " + o->modelName());
  }
  std::vector<std::string> events;
};

class InteractionTest : public testing::Test {
 protected:
  void SetUp() override {
    view_->setEvents_delegate(recorder_);
    session_->runWithConfiguration(ARWorldTrackingConfiguration::init(), 0);
    // Every raycast meets the floor one step further along x.
    platform::arkit::SetRaycastHandler(*session_, [this](const ARRaycastQuery& query) {
      queries_.push_back(query);
      return std::vector<ARRaycastResult>{{At(float(queries_.size()), -1, -2)}};
    });
    // The chair stands straight ahead at (0, 0, -2); the hit tests rely on kOnChair, the centre of
    // the 390 by 844 frame, landing on it.
    chair_ = Load("chair");
    chair_->load();
    chair_->setSimdWorldTransform(At(0, 0, -2));
    view_->scene()->rootNode()->addChildNode(chair_);
    // Finds the three recognisers that init installed, by type.
    for (const auto& r : view_->gestureRecognizers()) {
      if (auto p = std::dynamic_pointer_cast<ThresholdPanGesture>(r)) pan_ = p;
      if (auto p = std::dynamic_pointer_cast<UIRotationGestureRecognizer>(r)) rotation_ = p;
      if (auto p = std::dynamic_pointer_cast<UILongPressGestureRecognizer>(r)) press_ = p;
    }
  }
  void TearDown() override {
    // Stops any tracked raycast a test left on the chair.
    if (chair_ != nullptr) chair_->stopTrackedRaycast();
  }

  // Writes a scene whose body node is named after the model into the scoped folder and returns the
  // object unloaded; SetUp calls load() on the chair, while the empty model is left unloaded.
  std::shared_ptr<VirtualObject> Load(const std::string& name) {
    const std::string path = folder_.Path(name + ".scn");
    std::ofstream(path) << views_testing::Scene(name + "-body");
    return VirtualObject::initWithURL(NSURL::fileURLWithPath(path));
  }
  // dispatch_sync of an empty block returns only after everything queued before it has run, so
  // queued anchor updates are done.
  void Drain() { dispatch_sync(view_->updateQueue(), [] {}); }
  CGPoint ChairOnScreen() const {
    return CGPointFromVector(view_->projectPoint(chair_->position()));
  }

  const CGPoint kOnChair = CGPointMake(195, 422);
  const CGPoint kOnFloor = CGPointMake(20, 800);
  platform::foundation::ScopedTestFolder folder_;
  std::shared_ptr<BaseARSCNView> view_ =
      BaseARSCNView::initWithFrame(CGRectMake(0, 0, 390, 844), {});
  std::shared_ptr<ARSession> session_ = view_->session();
  // Made with init, so the recognisers are installed and a shared_ptr owns the interaction, which
  // set-down needs.
  std::shared_ptr<VirtualObjectInteraction> interaction_ = VirtualObjectInteraction::init(view_);
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::vector<ARRaycastQuery> queries_;
  std::shared_ptr<VirtualObject> chair_;
  std::shared_ptr<ThresholdPanGesture> pan_;
  std::shared_ptr<UIRotationGestureRecognizer> rotation_;
  std::shared_ptr<UILongPressGestureRecognizer> press_;
};

TEST_F(InteractionTest, InstallsThreeRecognisersThatRunTogether) {
  ASSERT_EQ(view_->gestureRecognizers().size(), 3u);
  ASSERT_NE(pan_, nullptr);
  ASSERT_NE(rotation_, nullptr);
  ASSERT_NE(press_, nullptr);
  EXPECT_EQ(pan_->delegate(), interaction_);
  EXPECT_TRUE(interaction_->gestureRecognizer(*pan_, *rotation_));
  // actiona only prints "do nothing".
  ConsoleCapture console;
  platform::uikit::TapMenuItem(std::make_shared<UIMenuItem>(
      "Nothing", [this](const auto& item) { interaction_->actiona(item); }));
  EXPECT_EQ(console.lines(), std::vector<std::string>{"do nothing"});
}

TEST_F(InteractionTest, PanDragsPastTheThresholdAndSetsDownOnRelease) {
  SetTouches(*pan_, {kOnChair});
  Drive(*pan_, UIGestureRecognizerStateBegan);
  EXPECT_EQ(interaction_->trackedObject(), chair_);
  EXPECT_EQ(interaction_->selectedObject(), chair_);
  // 20 points is under the 30-point limit: no event and no query yet.
  MoveTouches(*pan_, {20, 0});
  Drive(*pan_, UIGestureRecognizerStateChanged);
  EXPECT_TRUE(recorder_->events.empty());  // not far enough yet
  EXPECT_TRUE(queries_.empty());

  // 15 more makes 35, past the limit. start is taken before the drag moves the chair, and with
  // nothing tracked yet the tracking position begins at that projection.
  MoveTouches(*pan_, {15, 0});
  const CGPoint start = ChairOnScreen();
  Drive(*pan_, UIGestureRecognizerStateChanged);
  EXPECT_EQ(recorder_->events, std::vector<std::string>{"panned chair"});
  ASSERT_EQ(queries_.size(), 1u);
  EXPECT_EQ(queries_[0].target, ARRaycastTargetEstimatedPlane);
  // The first query's hit puts the chair at x 1.
  EXPECT_FLOAT_EQ(chair_->simdWorldPosition().x, 1);
  ASSERT_TRUE(interaction_->currentTrackingPosition().has_value());
  EXPECT_NEAR(interaction_->currentTrackingPosition()->x, start.x, 1e-3);

  // The next move adds to the previous tracking position, not to a new projection, and the handler
  // resets the translation to zero.
  MoveTouches(*pan_, {12, -4});
  Drive(*pan_, UIGestureRecognizerStateChanged);
  EXPECT_NEAR(interaction_->currentTrackingPosition()->x, start.x + 12, 1e-3);
  EXPECT_NEAR(interaction_->currentTrackingPosition()->y, start.y - 4, 1e-3);
  EXPECT_EQ(pan_->translationInView(view_).x, 0);  // used up by the handler

  // Ended sets the chair down with a tracked raycast and flags its anchor for update; the
  // selection and the tracking position are cleared, but the chair stays tracked.
  Drive(*pan_, UIGestureRecognizerStateEnded);
  ASSERT_NE(chair_->raycast(), nullptr);
  EXPECT_TRUE(chair_->shouldUpdateAnchor());
  EXPECT_EQ(interaction_->trackedObject(), chair_);  // still tracked after the pan
  EXPECT_EQ(interaction_->selectedObject(), nullptr);
  EXPECT_FALSE(interaction_->currentTrackingPosition().has_value());

  // A second pan begun on the floor drags the same object, from where it is on screen.
  chair_->stopTrackedRaycast();
  SetTouches(*pan_, {kOnFloor});
  Drive(*pan_, UIGestureRecognizerStateBegan);
  MoveTouches(*pan_, {0, 45});
  MoveTouches(*pan_, {0, 5});
  const CGPoint from = ChairOnScreen();
  Drive(*pan_, UIGestureRecognizerStateChanged);
  EXPECT_EQ(recorder_->events.back(), "panned chair");
  EXPECT_NEAR(interaction_->currentTrackingPosition()->y, from.y + 5, 1e-3);
}

// With queries unformable, set-down cannot start a raycast; after draining, the chair has an
// anchor at its own z of -2, and it is the session's only anchor.
TEST_F(InteractionTest, SetDownWithoutAQueryAnchorsWhereTheObjectIs) {
  interaction_->setTrackedObject(chair_);
  platform::arkit::SetQueriesFormable(*session_, false);
  SetTouches(*pan_, {kOnFloor});
  Drive(*pan_, UIGestureRecognizerStateBegan);
  Drive(*pan_, UIGestureRecognizerStateEnded);
  EXPECT_EQ(chair_->raycast(), nullptr);
  EXPECT_FALSE(chair_->shouldUpdateAnchor());
  Drain();
  ASSERT_NE(chair_->anchor(), nullptr);
  EXPECT_FLOAT_EQ(chair_->anchor()->transform().columns[3].z, -2);
  EXPECT_EQ(session_->anchors(), std::vector<std::shared_ptr<ARAnchor>>{chair_->anchor()});
}

// A press on the floor tracks nothing; a press on the chair tracks it, prints, and tells the host
// the touch point.
TEST_F(InteractionTest, LongPressTracksTellsAndReleases) {
  ConsoleCapture console;
  SetTouches(*press_, {kOnFloor});
  Drive(*press_, UIGestureRecognizerStateBegan);
  EXPECT_EQ(interaction_->trackedObject(), nullptr);
  SetTouches(*press_, {kOnChair});
  Drive(*press_, UIGestureRecognizerStateBegan);
  EXPECT_EQ(console.lines(), std::vector<std::string>{"long tapping on chair"});
  EXPECT_EQ(interaction_->trackedObject(), chair_);
  // Ending clears the tracked object, but the selection set by tracking stays.
  Drive(*press_, UIGestureRecognizerStateEnded);
  EXPECT_EQ(interaction_->trackedObject(), nullptr);
  EXPECT_EQ(interaction_->selectedObject(), chair_);
  Drive(*press_, UIGestureRecognizerStateEnded);  // nothing tracked: no call

  // A Changed press with a tracked object also releases it. Across both releases the host hears
  // one ended event, and nothing for the release with nothing tracked.
  interaction_->setTrackedObject(chair_);
  Drive(*press_, UIGestureRecognizerStateChanged);
  EXPECT_EQ(interaction_->trackedObject(), nullptr);
  EXPECT_EQ(recorder_->events, (std::vector<std::string>{"long pressed chair at 195,422",
                                                         "long press ended chair"}));
}

// With nothing tracked, the rotation value is left to accumulate and no event is sent.
TEST_F(InteractionTest, RotationTurnsTheTrackedModelOnlyWhileChanging) {
  const auto body = chair_->childNodes().front();
  rotation_->setRotation(0.3);
  Drive(*rotation_, UIGestureRecognizerStateChanged);  // nothing tracked: it keeps adding up
  EXPECT_DOUBLE_EQ(rotation_->rotation(), 0.3);
  EXPECT_TRUE(recorder_->events.empty());

  // A two-finger Began over the chair does not pick an object; only pans and long presses do.
  SetTouches(*rotation_, {kOnChair, {kOnChair.x + 40, kOnChair.y}});
  Drive(*rotation_, UIGestureRecognizerStateBegan);  // picks nothing
  EXPECT_EQ(interaction_->trackedObject(), nullptr);
  interaction_->setTrackedObject(chair_);
  rotation_->setRotation(0.5);
  Drive(*rotation_, UIGestureRecognizerStateChanged);
  // A rotation of 0.5 turns the model body by −0.5 about y, is used up, and tells the host once;
  // Ended keeps the chair tracked.
  EXPECT_NEAR(body->simdEulerAngles().y, -0.5, 1e-5);
  EXPECT_EQ(rotation_->rotation(), 0);
  EXPECT_EQ(recorder_->events, std::vector<std::string>{"rotated chair"});
  Drive(*rotation_, UIGestureRecognizerStateEnded);
  EXPECT_EQ(interaction_->trackedObject(), chair_);

  // A model without nodes: nothing turns and the host hears nothing, but the value is used up.
  auto empty = Load("empty");
  interaction_->setTrackedObject(empty);
  rotation_->setRotation(0.2);
  Drive(*rotation_, UIGestureRecognizerStateChanged);
  EXPECT_EQ(rotation_->rotation(), 0);
  EXPECT_EQ(recorder_->events.size(), 1u);
}

// The host's own pinch, aimed at the interaction. Unlike rotation, the scale is reset to 1 even
// with nothing tracked.
TEST_F(InteractionTest, HostPinchScalesTheTrackedModel) {
  auto pinch = std::make_shared<UIPinchGestureRecognizer>(
      interaction_, [this](const std::shared_ptr<UIGestureRecognizer>& g) {
        interaction_->actionScaled(std::static_pointer_cast<UIPinchGestureRecognizer>(g));
      });
  view_->addGestureRecognizer(pinch);
  pinch->setScale(2);
  Drive(*pinch, UIGestureRecognizerStateChanged);
  EXPECT_EQ(pinch->scale(), 1);
  interaction_->setTrackedObject(chair_);
  // Scales multiply: 1 × 1.5 × 2 = 3 on the body, with each pinch value used up and no host event.
  pinch->setScale(1.5);
  Drive(*pinch, UIGestureRecognizerStateChanged);
  pinch->setScale(2);
  Drive(*pinch, UIGestureRecognizerStateChanged);
  EXPECT_FLOAT_EQ(chair_->childNodes().front()->simdScale().x, 3);
  EXPECT_EQ(pinch->scale(), 1);
  EXPECT_TRUE(recorder_->events.empty());
}

TEST_F(InteractionTest, ButtonsTurnByFifteenDegrees) {
  interaction_->rotate(chair_, true);
  // Counter-clockwise gives −π/12 (15°); two clockwise steps then give −π/12 + 2π/12 = π/12.
  EXPECT_NEAR(chair_->objectRotation(), -M_PI / 12, 1e-6);
  interaction_->rotate(chair_, false);
  interaction_->rotate(chair_, false);
  EXPECT_NEAR(chair_->objectRotation(), M_PI / 12, 1e-6);
  interaction_->rotate(nullptr, true);  // no model: nothing
}

TEST_F(InteractionTest, SelectionEffectScalesByAFifth) {
  // Virtual time lets the 0.3 s animation be sampled exactly.
  platform::dispatch::UseVirtualTime(true);
  auto node = SCNNode::node();
  interaction_->visualizeObjectSelection(node, 0.3, true);
  platform::dispatch::AdvanceVirtualTime(std::chrono::milliseconds(300));
  // Selected: 1 grows by a fifth to 1.2.
  EXPECT_FLOAT_EQ(node->scale().x, 1.2f);
  auto other = SCNNode::node();
  interaction_->visualizeObjectSelection(other, 0.3, false);
  platform::dispatch::AdvanceVirtualTime(std::chrono::milliseconds(150));
  // Not selected: 1 shrinks towards 0.8, and halfway through it reads 0.9.
  EXPECT_NEAR(other->scale().y, 0.9f, 1e-6);
  platform::dispatch::AdvanceVirtualTime(std::chrono::milliseconds(150));
  EXPECT_FLOAT_EQ(other->scale().z, 0.8f);
  platform::dispatch::UseVirtualTime(false);
}

// Each row runs with the chair tracked, then checks that nothing changed: no query, raycast,
// anchor or tracking position. A real drag afterwards shows the interaction still works.
TEST_F(InteractionTest, NullArgumentsAreRefusedAtTheCallOrMeanNothing) {
  auto refused = [](const std::string& call, const std::string& parameter) {
    return "VirtualObjectInteraction::" + call + ": " + parameter + " must not be null";
  };
  ConsoleCapture console;
  struct Row {
    std::string name;
    std::function<void()> call;
    std::string outcome;  // "works" or what the std::invalid_argument says
  };
  const std::vector<Row> rows = {
      {"init", [] { VirtualObjectInteraction::init(nullptr); }, refused("init", "sceneView")},
      {"the constructor", [] { VirtualObjectInteraction by_value(nullptr); },
       refused("VirtualObjectInteraction", "sceneView")},
      {"actionPanned", [this] { interaction_->actionPanned(nullptr); },
       refused("actionPanned", "gesture")},
      {"actionRotated", [this] { interaction_->actionRotated(nullptr); },
       refused("actionRotated", "gesture")},
      {"actionLongPressed", [this] { interaction_->actionLongPressed(nullptr); },
       refused("actionLongPressed", "gesture")},
      {"actionScaled", [this] { interaction_->actionScaled(nullptr); },
       refused("actionScaled", "gesture")},
      {"updatedTrackingPosition", [this] { interaction_->updatedTrackingPosition(nullptr, *pan_); },
       refused("updatedTrackingPosition", "object")},
      {"translate", [this] { interaction_->translate(nullptr, kOnFloor); },
       refused("translate", "object")},
      {"setDown", [this] { interaction_->setDown(nullptr, kOnFloor); },
       refused("setDown", "object")},
      {"visualizeObjectSelection",
       [this] { interaction_->visualizeObjectSelection(nullptr, 0.1, true); },
       refused("visualizeObjectSelection", "object")},
      {"rotate", [this] { interaction_->rotate(nullptr, true); }, "works"},
      {"setSelectedObject", [this] { interaction_->setSelectedObject(nullptr); }, "works"},
      {"setTrackedObject", [this] { interaction_->setTrackedObject(nullptr); }, "works"},
      {"actiona", [this] { interaction_->actiona(nullptr); }, "works"},
      {"a threshold pan with an empty action",
       [this] {
         auto pan = ThresholdPanGesture::initWithTarget(recorder_, {});
         view_->addGestureRecognizer(pan);
         SetTouches(*pan, {kOnChair});
         Drive(*pan, UIGestureRecognizerStateBegan);
         MoveTouches(*pan, {40, 0});
         Drive(*pan, UIGestureRecognizerStateChanged);
         Drive(*pan, UIGestureRecognizerStateEnded);
       },
       "works"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Re-tracks the chair, because the setTrackedObject row clears it.
    interaction_->setTrackedObject(chair_);
    const size_t queries = queries_.size();
    // NullArgumentOutcome gives "works" or the text of the std::invalid_argument thrown.
    EXPECT_EQ(platform::objc::NullArgumentOutcome(row.call), row.outcome);
    Drain();
    EXPECT_EQ(queries_.size(), queries);
    EXPECT_EQ(chair_->raycast(), nullptr);
    EXPECT_TRUE(session_->anchors().empty());
    EXPECT_FALSE(interaction_->currentTrackingPosition().has_value());
    // The interaction goes on: a drag past the threshold moves the tracked chair.
    interaction_->setTrackedObject(chair_);
    SetTouches(*pan_, {kOnFloor});
    Drive(*pan_, UIGestureRecognizerStateBegan);
    MoveTouches(*pan_, {40, 0});
    MoveTouches(*pan_, {5, 0});
    Drive(*pan_, UIGestureRecognizerStateChanged);
    // The drag makes one more query, and its hit puts the chair at x equal to the query count.
    EXPECT_EQ(queries_.size(), queries + 1);
    EXPECT_FLOAT_EQ(chair_->simdWorldPosition().x, static_cast<float>(queries_.size()));
    // Cancelled rather than Ended, so no set-down leaves a raycast or anchor for the next row's
    // checks.
    Drive(*pan_, UIGestureRecognizerStateCancelled);
  }
  // Only actiona with a null item printed anything.
  EXPECT_EQ(console.lines(), std::vector<std::string>{"do nothing"});
}

TEST_F(InteractionTest, AnInteractionNoSharedPtrOwnsRefusesToSetDownBeforeChangingAnything) {
  // A fixed forward ray for building the tracked raycast each case gives the chair.
  const ARRaycastQuery query{
      {0, 0, 0}, {0, 0, -1}, ARRaycastTargetEstimatedPlane, ARRaycastTargetAlignmentAny};
  // A pan of the host's own, not wired to the owned interaction of the fixture.
  auto pan = ThresholdPanGesture::initWithTarget(recorder_, [](const auto&) {});
  view_->addGestureRecognizer(pan);
  SetTouches(*pan, {kOnFloor});
  struct Case {
    std::string name;
    bool formable;  // whether a raycast query forms under the point
    std::function<void(VirtualObjectInteraction& interaction)> call;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"setDown onto a surface", true,
       [this](VirtualObjectInteraction& i) { i.setDown(chair_, kOnFloor); },
       "VirtualObjectInteraction::setDown"},
      {"setDown with no surface to follow", false,
       [this](VirtualObjectInteraction& i) { i.setDown(chair_, kOnFloor); },
       "VirtualObjectInteraction::setDown"},
      {"the end of a pan, which sets down", true,
       [&](VirtualObjectInteraction& i) {
         Drive(*pan, UIGestureRecognizerStateEnded);
         i.actionPanned(pan);
       },
       "VirtualObjectInteraction::actionPanned"},
  };
  for (const Case& c : cases) {
    // Each case runs on an interaction kept by value and on one in a unique_ptr; neither has
    // recognisers or a shared owner.
    VirtualObjectInteraction by_value(view_);
    auto in_unique_ptr = std::make_unique<VirtualObjectInteraction>(view_);
    for (VirtualObjectInteraction* interaction : {&by_value, in_unique_ptr.get()}) {
      SCOPED_TRACE(c.name + (interaction == &by_value ? ", by value" : ", in a unique_ptr"));
      // The chair gets a live tracked raycast and a cleared anchor flag, so the checks below can
      // show both kept.
      platform::arkit::SetQueriesFormable(*session_, c.formable);
      const auto raycast =
          session_->trackedRaycast(query, [](const std::vector<ARRaycastResult>&) {});
      chair_->setRaycast(raycast);
      chair_->setShouldUpdateAnchor(false);
      interaction->setTrackedObject(chair_);
      Drive(*pan, UIGestureRecognizerStateBegan);
      // Stores a tracking position, which must survive the refused call.
      const CGPoint tracking = interaction->updatedTrackingPosition(chair_, *pan);
      const size_t queries = queries_.size();
      const simd_float3 at = chair_->simdWorldPosition();

      // NotOwnedOutcome gives the name carried by platform::objc::NotOwnedBySharedPtr, or "works".
      EXPECT_EQ(platform::objc::NotOwnedOutcome([&] { c.call(*interaction); }), c.outcome);

      // Draining shows nothing was queued for the update queue either.
      Drain();
      EXPECT_EQ(chair_->raycast(), raycast);
      EXPECT_TRUE(raycast->isTracking());
      EXPECT_FALSE(chair_->shouldUpdateAnchor());
      EXPECT_EQ(chair_->anchor(), nullptr);
      EXPECT_TRUE(session_->anchors().empty());
      EXPECT_EQ(queries_.size(), queries);
      EXPECT_FLOAT_EQ(chair_->simdWorldPosition().x, at.x);
      EXPECT_EQ(interaction->trackedObject(), chair_);
      EXPECT_EQ(interaction->selectedObject(), chair_);
      ASSERT_TRUE(interaction->currentTrackingPosition().has_value());
      EXPECT_EQ(*interaction->currentTrackingPosition(), tracking);
      // Stops this case's raycast before the next case makes another.
      chair_->stopTrackedRaycast();
    }
  }
  // The calls that keep nothing work: turning, dragging and the selection effect.
  VirtualObjectInteraction interaction(view_);
  EXPECT_EQ(platform::objc::NotOwnedOutcome([&] {
              interaction.rotate(chair_, /*isRotatingCounterCW=*/false);
              interaction.translate(chair_, kOnFloor);
              interaction.visualizeObjectSelection(chair_, 0, true);
            }),
            "works");
  // One clockwise step from 0 gives π/12, and the single query overall is translate's, so the
  // refused cases made none.
  EXPECT_NEAR(chair_->objectRotation(), static_cast<float>(M_PI) / 12, 1e-6);
  EXPECT_EQ(queries_.size(), 1u);
}

}  // namespace
