/*
 * Drives the focus square under a virtual clock and checks its node tree, animations, placement
 * and refusals. Before each test the fixture switches dispatch to virtual time and clears the
 * record of committed SceneKit transactions, so Advance() moves the clock by exact amounts and the
 * tests can read opacities, colours and scales part-way through an animation. Hit(), Camera() and
 * Plane() build raycast results, cameras and plane anchors from positions and angles. Because each
 * new Hit() makes a new state, setState acts on it. The later tests keep squares that no
 * shared_ptr owns and check that the calls needing an owner throw NotOwnedBySharedPtr on the
 * caller's thread and leave a Snapshot() of the square unchanged.
 */
#include "views/focus_square.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/dispatch/dispatch.h"
#include "platform/objc/null_argument_testing.h"
#include "platform/objc/shared_self_testing.h"
#include "platform/scenekit/scn_transaction.h"
#include "views/focus_square_segment.h"

namespace {

using State = FocusSquare::State;

// Virtual time goes on before each test and off after it; clearing the transaction record lets a
// test count only what it commits itself.
class FocusSquareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::dispatch::UseVirtualTime(true);
    platform::scenekit::ClearCommittedSCNTransactions();
  }
  void TearDown() override { platform::dispatch::UseVirtualTime(false); }
  // Moves the shared clock; completions committed here run on the main queue meanwhile.
  static void Advance(double seconds) {
    // Rounds to whole nanoseconds: 0.04375 s becomes 43,750,000 ns.
    platform::dispatch::AdvanceVirtualTime(
        std::chrono::nanoseconds(static_cast<int64_t>(std::llround(seconds * 1e9))));
  }
  // A hit at `at`, turned by `turn` and on `anchor` if one is given. By default the turn is a zero
  // angle about y, which means no turn, and a null anchor makes a hit off any plane.
  static std::shared_ptr<const ARRaycastResult> Hit(simd_float3 at,
                                                    std::shared_ptr<ARAnchor> anchor = nullptr,
                                                    simd_quatf turn = simd_quaternion(0.0f, simd_make_float3(0, 1, 0))) {
    auto r = std::make_shared<ARRaycastResult>();
    r->worldTransform = simd_matrix4x4(turn);
    r->worldTransform.columns[3] = simd_make_float4(at, 1);
    r->anchor = std::move(anchor);
    return r;
  }
  // A tracking camera at `at`, pitched about x by `pitch` in both its transform and its Euler
  // angles; a pitch of 0 looks level.
  static std::shared_ptr<ARCamera> Camera(simd_float3 at, float pitch = 0) {
    simd_float4x4 t = simd_matrix4x4(simd_quaternion(pitch, simd_make_float3(1, 0, 0)));
    t.columns[3] = simd_make_float4(at, 1);
    return std::make_shared<ARCamera>(ARTrackingStateNormal, ARTrackingStateReasonNone, t,
                                      simd_make_float3(pitch, 0, 0));
  }
  // Each call makes a new horizontal anchor, which the square counts as a plane not yet visited;
  // tests that revisit a plane keep one anchor.
  static std::shared_ptr<ARPlaneAnchor> Plane() {
    return std::make_shared<ARPlaneAnchor>(matrix_identity_float4x4,
                                           ARPlaneAnchorAlignmentHorizontal,
                                           simd_make_float3(1, 0, 1));
  }
};

// An HSV to RGB conversion written apart from the one under test.
simd_double3 HsvToRgb(double h, double s, double v) {
  // For h = 0.1333 and s = v = 1: red has k = 5.7998 and stays at 1; green has k = 3.7998 and
  // drops by 0.2002 to 0.7998; blue has k = 1.7998 and drops to 0.
  auto channel = [&](double n) {
    const double k = std::fmod(n + h * 6, 6);
    return v - v * s * std::max(0.0, std::min({k, 4 - k, 1.0}));
  };
  return {channel(5), channel(3), channel(1)};
}

void ExpectColor(const std::shared_ptr<UIColor>& c, simd_double3 rgb, double tolerance = 1e-4) {
  // ASSERT_NE returns from this helper only; the calling test goes on.
  ASSERT_NE(c, nullptr);
  EXPECT_NEAR(c->red(), rgb.x, tolerance);
  EXPECT_NEAR(c->green(), rgb.y, tolerance);
  EXPECT_NEAR(c->blue(), rgb.z, tolerance);
}

std::shared_ptr<UIColor> Diffuse(const std::shared_ptr<SCNNode>& node) {
  return node->geometry()->materials().at(0)->diffuse().color();
}

TEST(FocusSquareColorTest, FlashHueAtFullSaturationIsThePrimaryColour) {
  // Hue 0.1333 at full saturation gives (1, 0.7998, 0), which the later checks use as the bars'
  // resting colour; the loops hold the library's conversion to the formula above.
  ExpectColor(UIColor::colorWithHue(0.1333, 1, 1, 1), {1, 0.7998, 0}, 1e-9);
  for (double s : {0.3, 0.44, 0.7, 1.0}) {
    ExpectColor(UIColor::colorWithHue(0.1333, s, 1, 1), HsvToRgb(0.1333, s, 1), 1e-9);
  }
  for (double h : {0.0, 0.2, 0.45, 0.6, 0.8, 0.95}) {
    ExpectColor(UIColor::colorWithHue(h, 0.5, 0.8, 1), HsvToRgb(h, 0.5, 0.8), 1e-9);
  }
}

TEST_F(FocusSquareTest, BuildsTheOutlineAndFadesInOpenAndPulsing) {
  auto square = FocusSquare::init();
  // init() leaves the square transparent; the fade-in advances only as the clock moves.
  EXPECT_FLOAT_EQ(square->opacity(), 0);
  const auto& segments = square->segments();
  ASSERT_EQ(segments.size(), 8u);
  // Closed positions of s1 to s8 in the positioning node: s1, s2, s7 and s8 lie at x ±0.241, y
  // ±0.491, and s3 to s6 lie at x ±0.5, y ±0.25.
  const std::vector<simd_float2> closed = {{-0.241f, -0.491f}, {0.241f, -0.491f}, {-0.5f, -0.25f},
                                           {0.5f, -0.25f},     {-0.5f, 0.25f},    {0.5f, 0.25f},
                                           {-0.241f, 0.491f},  {0.241f, 0.491f}};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(segments[i]->name(), "s" + std::to_string(i + 1));
    EXPECT_EQ(segments[i]->parentNode(), square->positioningNode());
  }
  // Opening has already moved every segment 0.15 towards its corner.
  EXPECT_NEAR(segments[0]->simdPosition().x, closed[0].x - 0.15f, 1e-6);
  EXPECT_NEAR(segments[2]->simdPosition().y, closed[2].y - 0.15f, 1e-6);
  EXPECT_NEAR(segments[7]->simdPosition().x, closed[7].x + 0.15f, 1e-6);
  // The fill plane comes after the eight segments among the children.
  EXPECT_EQ(square->positioningNode()->childNodes().back(), square->fillPlane());
  EXPECT_FLOAT_EQ(square->fillPlane()->opacity(), 0);
  // The fill plane reaches to the middle of the outline's lines: 1 - 2t + t/2 with t = 0.018.
  auto plane = std::dynamic_pointer_cast<SCNPlaneGeometry>(square->fillPlane()->geometry());
  ASSERT_NE(plane, nullptr);
  // 1 - 0.036 + 0.009 = 0.973 on each side.
  EXPECT_NEAR(plane->width(), 0.973, 1e-6);
  EXPECT_NEAR(plane->height(), 0.973, 1e-6);
  // A quarter turn about x carries the outline, whose bars lie in the xy plane, onto the square's
  // xz plane.
  EXPECT_NEAR(square->positioningNode()->simdEulerAngles().x, M_PI / 2, 1e-6);
  // The initializing pose puts the square 0.8 along -z.
  EXPECT_NEAR(square->simdPosition().z, -0.8f, 1e-6);
  EXPECT_TRUE(square->isOpen());
  EXPECT_TRUE(square->isAnimating());

  // At 0.25 s the 0.175 s opening is over and the pulse has begun, while the fade-in, which runs
  // over 0.5 s, is half done.
  Advance(0.25);
  EXPECT_NEAR(square->opacity(), 0.5, 1e-5);
  EXPECT_FALSE(square->isAnimating());
  EXPECT_NE(square->positioningNode()->actionForKey("pulse"), nullptr);
  Advance(0.25);
  EXPECT_FLOAT_EQ(square->opacity(), 1);
  // The positioning node's scale is the square's size, 0.17.
  EXPECT_FLOAT_EQ(square->positioningNode()->simdScale().x, 0.17f);
  EXPECT_LT(square->positioningNode()->opacity(), 1);  // pulsing

  std::vector<std::shared_ptr<SCNNode>> outline = square->positioningNode()->childNodes();
  outline.push_back(square->positioningNode());
  // While the square shows, every bar, the fill plane and the positioning node draw on top (order
  // 2) and ignore depth.
  for (const auto& node : outline) {
    EXPECT_EQ(node->renderingOrder(), 2);
    if (node->geometry()) {
      EXPECT_FALSE(node->geometry()->materials()[0]->readsFromDepthBuffer());
    }
  }
  square->hide();
  Advance(0.1);
  // Had this call restarted the fade, opacity would still be above 0 after the next 0.4 s, since
  // the fade-out takes 0.5 s.
  square->hide();  // the fade-out still runs: not restarted
  Advance(0.4);
  EXPECT_FLOAT_EQ(square->opacity(), 0);
  // Hidden, the outline is back at order 0 and reads depth again.
  for (const auto& node : outline) {
    EXPECT_EQ(node->renderingOrder(), 0);
    if (node->geometry()) {
      EXPECT_TRUE(node->geometry()->materials()[0]->readsFromDepthBuffer());
    }
  }
  square->unhide();
  Advance(0.25);
  // unhide() fades in over the same 0.5 s, so the square is half way there after 0.25 s.
  EXPECT_NEAR(square->opacity(), 0.5, 1e-5);
}

TEST_F(FocusSquareTest, ClosingWhileOpeningIsDropped) {
  auto square = FocusSquare::init();
  // At 0.1 s the 0.175 s opening is still running, so the close request below is dropped.
  Advance(0.1);
  const auto plane = Plane();
  square->setState(State::detecting(Hit({0, 0, -1}, plane), nullptr));
  EXPECT_TRUE(square->isOpen());
  EXPECT_TRUE(square->positioningNode()->animationKeys().empty());
  // The plane counts as visited even so: a later close on it does not flash.
  EXPECT_EQ(square->visitedPlaneCount(), 1u);
  Advance(0.1);
  // A fresh Hit() makes a new state, so setState acts; the opening is over by 0.2 s, and the
  // square closes.
  square->setState(State::detecting(Hit({0, 0, -1}, plane), nullptr));
  EXPECT_FALSE(square->isOpen());
  // The bars get no colour action: the plane was already visited, so there is no flash.
  EXPECT_FALSE(square->segments()[0]->hasActions());
}

TEST_F(FocusSquareTest, ClosingOnANewPlaneBouncesAndFlashesOnce) {
  auto square = FocusSquare::init();
  Advance(0.2);
  ASSERT_FALSE(square->isAnimating());
  const auto plane = Plane();
  square->setState(State::detecting(Hit({0, 0, -1}, plane), nullptr));
  // The square is closed at once but stays animating until 0.525 s; the pulse is removed and three
  // scale animations take over.
  EXPECT_FALSE(square->isOpen());
  EXPECT_TRUE(square->isAnimating());
  EXPECT_EQ(square->positioningNode()->actionForKey("pulse"), nullptr);
  EXPECT_EQ(square->positioningNode()->animationKeys(),
            (std::vector<std::string>{"transform.scale.x", "transform.scale.y",
                                      "transform.scale.z"}));
  auto bounce = std::dynamic_pointer_cast<CAKeyframeAnimation>(
      square->positioningNode()->animationForKey("transform.scale.y"));
  ASSERT_NE(bounce, nullptr);
  EXPECT_EQ(bounce->keyPath(), "transform.scale.y");
  // These are 0.17 times 1, 1.15, 1.15, 0.97 × 0.97 and 0.97: 0.1955 = 1.15 × 0.17 and 0.1649 =
  // 0.97 × 0.17, ending at the closed square's scale.
  const std::vector<double> values = {0.17, 0.1955, 0.1955, 0.15995, 0.1649};
  ASSERT_EQ(bounce->values().size(), values.size());
  for (size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(bounce->values()[i], values[i], 1e-5);
  EXPECT_EQ(bounce->keyTimes(), (std::vector<double>{0, 0.25, 0.5, 0.75, 1}));
  std::vector<std::string> curves;
  for (const auto& f : bounce->timingFunctions()) curves.push_back(f->name());
  EXPECT_EQ(curves, (std::vector<std::string>{kCAMediaTimingFunctionEaseOut,
                                              kCAMediaTimingFunctionLinear,
                                              kCAMediaTimingFunctionEaseOut,
                                              kCAMediaTimingFunctionEaseInEaseOut}));
  EXPECT_DOUBLE_EQ(bounce->duration(), 0.7);

  const auto& s1 = square->segments()[0];
  // By 0.35 s the long side is already back at 0.5, and the fill is still hidden.
  Advance(0.35);  // the segments start closing now
  EXPECT_FLOAT_EQ(square->fillPlane()->opacity(), 0);
  EXPECT_NEAR(s1->plane()->width(), 0.5, 1e-9);
  // At 0.525 s the close is over and the flash begins, with its fill still at 0.
  Advance(0.175);
  EXPECT_FALSE(square->isAnimating());
  EXPECT_NEAR(square->fillPlane()->opacity(), 0, 1e-6);
  // Half-way through the flash: fill at its peak, segments at the palest colour.
  Advance(0.0875);
  EXPECT_NEAR(square->fillPlane()->opacity(), 0.25, 1e-5);
  ExpectColor(Diffuse(s1), HsvToRgb(0.1333, 0.3, 1));
  // At three quarters of the 0.175 s flash the saturation is 2.8 × 0.0625 + 0.3 = 0.475, between
  // the palest 0.3 at the middle and 1 at the end.
  Advance(0.04375);  // p = 0.75: saturation 0.475
  ExpectColor(Diffuse(square->segments()[7]), HsvToRgb(0.1333, 2.8 * 0.0625 + 0.3, 1));
  // At 0.7 s both the flash and the 0.7 s bounce are over: the fill is at 0 and the bars are back
  // to the full colour.
  Advance(0.04375);
  EXPECT_FLOAT_EQ(square->fillPlane()->opacity(), 0);
  ExpectColor(Diffuse(s1), {1, 0.7998, 0});
  EXPECT_TRUE(square->positioningNode()->animationKeys().empty());

  // Open on a hit off the plane, then close on the same plane again: no flash.
  square->setState(State::detecting(Hit({0, 0, -1}), nullptr));
  Advance(0.2);
  // The same anchor object again counts as visited, so the square closes without a flash.
  square->setState(State::detecting(Hit({0, 0, -1}, plane), nullptr));
  EXPECT_FALSE(square->isOpen());
  EXPECT_FALSE(square->fillPlane()->hasActions());
  EXPECT_FALSE(s1->hasActions());
}

TEST_F(FocusSquareTest, SitsAtTheMeanOfTheLastTenHits) {
  auto square = FocusSquare::init();
  EXPECT_FALSE(square->lastPosition().has_value());
  for (int i = 1; i <= 11; ++i) {
    // Hit i is at x = i and z = -i²; without a camera the scale stays at 1.
    square->setState(State::detecting(Hit({float(i), 0, -float(i * i)}), nullptr));
  }
  // Hits 2 to 11: x averages 6.5, z averages -(4 + 9 + ... + 121) / 10 = -50.5.
  EXPECT_NEAR(square->simdPosition().x, 6.5f, 1e-5);
  EXPECT_NEAR(square->simdPosition().z, -50.5f, 1e-4);
  EXPECT_EQ(square->recentFocusSquarePositions().size(), 10u);
  ASSERT_TRUE(square->lastPosition().has_value());
  // lastPosition is the raw eleventh hit, while the square sits at the mean; only ten positions
  // are kept.
  EXPECT_FLOAT_EQ(square->lastPosition()->x, 11);
  EXPECT_FLOAT_EQ(square->simdScale().x, 1);  // no camera
  // Going back to initializing clears the last position and returns the square to its 0.8 pose.
  square->setState(State::initializing());
  EXPECT_FALSE(square->lastPosition().has_value());
  EXPECT_NEAR(square->simdPosition().z, -0.8f, 1e-6);
}

TEST_F(FocusSquareTest, ScalesWithTheDistanceToTheCamera) {
  for (const auto& [distance, scale] :
       std::vector<std::pair<float, float>>{{0.35f, 0.5f}, {0.7f, 1.0f}, {2.0f, 1.325f}}) {
    auto square = FocusSquare::init();
    // The camera is straight above the hit, so its height is the distance: 0.35 and 0.7 give 0.5
    // and 1.0, in proportion, while 2.0 gives only 1.325.
    square->setState(State::detecting(Hit({1, 0, -1}), Camera({1, distance, -1})));
    EXPECT_NEAR(square->simdScale().x, scale, 1e-5) << distance;
  }
}

TEST_F(FocusSquareTest, LevelCameraTurnsOnFramesOneThirtyOneAndSixtyOne) {
  auto square = FocusSquare::init();
  std::vector<int> turns;
  simd_quatf previous = square->simdOrientation();
  for (int frame = 1; frame <= 65; ++frame) {
    // Each frame brings a new result turned 0.01 rad more about y, with the camera level, so only
    // the counter decides when the square follows.
    const simd_quatf turn = simd_quaternion(0.01f * frame, simd_make_float3(0, 1, 0));
    square->setState(State::detecting(Hit({0, 0, -1}, nullptr, turn), Camera({0, 1, 0})));
    const simd_quatf now = square->simdOrientation();
    if (simd_length(now.vector - previous.vector) > 1e-6) turns.push_back(frame);
    previous = now;
  }
  // The first level frame turns the square, then every 30th frame after it: frames 31 and 61.
  EXPECT_EQ(turns, (std::vector<int>{1, 31, 61}));
  EXPECT_FALSE(square->isPointingDownwards());
}

TEST_F(FocusSquareTest, TiltOfExactlyThreeEighthsOfATurnIsStillLevel) {
  // 3π/8 ≈ 1.178 rad; a pitch equal to this still counts as level.
  const float threshold = static_cast<float>(M_PI / 2) * 0.75f;
  auto level = FocusSquare::init();
  level->setState(State::detecting(Hit({0, 0, -1}), Camera({0, 1, 0}, threshold)));
  EXPECT_FALSE(level->isPointingDownwards());
  // The level frame turned the square and moved the counter from 0 to 1.
  EXPECT_EQ(level->counterToNextOrientationUpdate(), 1);
  auto steep = FocusSquare::init();
  steep->setState(
      State::detecting(Hit({0, 0, -1}), Camera({0, 1, 0}, std::nextafter(threshold, 2.0f))));
  EXPECT_TRUE(steep->isChangingOrientation());
  EXPECT_EQ(steep->counterToNextOrientationUpdate(), 0);
}

TEST_F(FocusSquareTest, DownwardTurnsAnimateOnlyAfterLevelFrames) {
  auto square = FocusSquare::init();
  square->setState(State::detecting(Hit({0, 0, -1}), Camera({0, 1, 0})));
  Advance(0.6);
  const float down = -1.5f;
  auto orientation_turns = [] {
    std::vector<double> durations;
    for (const auto& t : platform::scenekit::CommittedSCNTransactions()) {
      if (t.timingFunction.empty()) durations.push_back(t.duration);  // not open or close
    }
    return durations;
  };
  // Drops the transactions of the opening and of the level frame, so only the downward frames are
  // counted.
  platform::scenekit::ClearCommittedSCNTransactions();
  square->setState(State::detecting(Hit({0, 0, -1}), Camera({0, 1, 0}, down)));
  square->setState(State::detecting(Hit({0, 0, -1}), Camera({0, 1, 0}, down)));  // still turning
  // The first downward frame turns over 0.5 s; the second finds that turn still running and
  // commits none.
  EXPECT_EQ(orientation_turns(), std::vector<double>{0.5});
  Advance(0.5);
  EXPECT_FALSE(square->isChangingOrientation());
  EXPECT_TRUE(square->isPointingDownwards());
  square->setState(State::detecting(Hit({0, 0, -1}), Camera({0, 1, 0}, down)));
  // Gives the zero-length turn's completion its chance to run before the next frame.
  Advance(0);
  square->setState(State::detecting(Hit({0, 0, -1}), Camera({0, 1, 0}, down)));
  // Once the square points down, each frame turns it at once, with a duration of 0.
  EXPECT_EQ(orientation_turns(), (std::vector<double>{0.5, 0, 0}));
}

TEST_F(FocusSquareTest, RepeatedInitializingActsOnceAndArchivesGiveNothing) {
  auto square = FocusSquare::init();
  square->setState(State::detecting(Hit({2, 0, -1}), nullptr));
  // Moving back to initializing restores the 0.8 pose.
  square->setState(State::initializing());
  EXPECT_NEAR(square->simdPosition().z, -0.8f, 1e-6);
  square->setSimdPosition({5, 5, 5});
  square->setState(State::initializing());  // no change: the pose stays as it is
  EXPECT_FLOAT_EQ(square->simdPosition().x, 5);
  EXPECT_EQ(FocusSquare::initWithCoder(nullptr), nullptr);
}

// What a refused call must leave as it was.
std::string Snapshot(const FocusSquare& square) {
  // Gathers everything a refused call could touch, from the stored state and flags to the hide and
  // unhide actions and the transaction count.
  const simd_float3 p = square.simdPosition();
  const State state = square.state();
  return std::to_string(state.isDetecting()) + " open " + std::to_string(square.isOpen()) +
         " animating " + std::to_string(square.isAnimating()) + " positions " +
         std::to_string(square.recentFocusSquarePositions().size()) + " planes " +
         std::to_string(square.visitedPlaneCount()) + " counter " +
         std::to_string(square.counterToNextOrientationUpdate()) + " at " + std::to_string(p.x) +
         "," + std::to_string(p.y) + "," + std::to_string(p.z) + " scale " +
         std::to_string(square.simdScale().x) + " order " +
         std::to_string(square.positioningNode()->renderingOrder()) + " actions " +
         std::to_string(square.actionForKey("hide") != nullptr) +
         std::to_string(square.actionForKey("unhide") != nullptr) + " transactions " +
         std::to_string(platform::scenekit::CommittedSCNTransactions().size());
}

TEST_F(FocusSquareTest, ASquareNoSharedPtrOwnsRefusesBeforeChangingAnything) {
  // -0.9 × π/2 ≈ -1.414 rad, steeper than the 1.178 rad limit.
  const float down = -static_cast<float>(M_PI / 2) * 0.9f;
  struct Case {
    std::string name;
    std::function<void(FocusSquare& square)> call;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"setState off a plane",
       [](FocusSquare& q) {
         q.setState(State::detecting(Hit({0, 0, -1}), Camera({0, 0, 0})));
       },
       "FocusSquare::setState"},
      {"setState on a plane",
       [](FocusSquare& q) {
         q.setState(State::detecting(Hit({0, 0, -1}, Plane()), Camera({0, 0, 0})));
       },
       "FocusSquare::setState"},
      {"setState to the state it has", [](FocusSquare& q) { q.setState(State::initializing()); },
       "FocusSquare::setState"},
      {"setPosition, the camera level",
       [](FocusSquare& q) {
         q.setPosition(*Hit({1, 0, -1}), Camera({0, 0, 0}));
       },
       "FocusSquare::setPosition"},
      {"setPosition, the camera looking down",
       [&](FocusSquare& q) {
         q.setPosition(*Hit({1, 0, -1}), Camera({0, 1, 0}, down));
       },
       "FocusSquare::setPosition"},
      {"setPosition without a camera",
       [](FocusSquare& q) {
         q.setPosition(*Hit({1, 0, -1}), nullptr);
       },
       "FocusSquare::setPosition"},
      {"hide", [](FocusSquare& q) { q.hide(); }, "FocusSquare::hide"},
      {"unhide", [](FocusSquare& q) { q.unhide(); }, "FocusSquare::unhide"},
  };
  for (const Case& c : cases) {
    // Each case gets fresh squares, one by value and one in a unique_ptr; neither has a shared_ptr
    // owner.
    FocusSquare by_value;
    auto in_unique_ptr = std::make_unique<FocusSquare>();
    for (FocusSquare* square : {&by_value, in_unique_ptr.get()}) {
      SCOPED_TRACE(c.name + (square == &by_value ? ", by value" : ", in a unique_ptr"));
      // A pose off the origin shows whether a refused call moved the square.
      square->setSimdPosition({3, 4, 5});
      const std::string before = Snapshot(*square);
      // Every case throws the name of its call, including setState to the unchanged initializing
      // state.
      EXPECT_EQ(platform::objc::NotOwnedOutcome([&] { c.call(*square); }), c.outcome);
      EXPECT_EQ(Snapshot(*square), before);
    }
  }
  // Turning and restacking lend nothing out.
  FocusSquare square;
  const simd_quatf turn = simd_quaternion(0.5f, simd_make_float3(0, 1, 0));
  EXPECT_EQ(platform::objc::NotOwnedOutcome([&] {
              square.updateOrientation(*Hit({0, 0, -1}, nullptr, turn));
              square.displayNodeHierarchyOnTop(false);
            }),
            "works");
  // updateOrientation took the hit's rotation: 0.5 rad about y has a y component of sin(0.25) ≈
  // 0.247.
  EXPECT_NEAR(square.simdOrientation().vector.y, turn.vector.y, 1e-6);
  // Restacked off top, the constructor's order 2 is now 0.
  EXPECT_EQ(square.positioningNode()->renderingOrder(), 0);
}

// Runs `call` as a block on `queue` and returns once it has run: "works", the call a
// NotOwnedBySharedPtr names, or what another exception says.
std::string OnQueue(const dispatch_queue_t& queue, std::function<void()> call) {
  // The promise is shared with the block, which may outlive a timed-out wait.
  auto outcome = std::make_shared<std::promise<std::string>>();
  dispatch_async(queue, [outcome, call = std::move(call)] {
    try {
      outcome->set_value(platform::objc::NotOwnedOutcome(call));
    } catch (const std::exception& e) {
      outcome->set_value(e.what());
    }
  });
  std::future<std::string> done = outcome->get_future();
  // Gives up after 30 s instead of hanging the test.
  if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return "no answer";
  return done.get();
}

TEST_F(FocusSquareTest, ASquareFromItsConstructorOpensThenClosesWithAFlashOrRefuses) {
  // A host's update queue sets a hit off a plane, then one on a new plane; the clock runs the
  // opening, the close and its flash.
  dispatch_queue_t queue = dispatch_queue_create("update", DISPATCH_QUEUE_SERIAL);
  // std::make_shared gives the square a shared_ptr owner, but unlike init() it gives no
  // initializing look yet.
  auto shared = std::make_shared<FocusSquare>();
  FocusSquare by_value;
  for (FocusSquare* square : {shared.get(), &by_value}) {
    const bool owned = square == shared.get();
    SCOPED_TRACE(owned ? "made with make_shared" : "kept by value");
    // The constructor builds the outline of init(), not yet under the square.
    ASSERT_EQ(square->segments().size(), 8u);
    ASSERT_NE(square->fillPlane(), nullptr);
    EXPECT_EQ(square->fillPlane()->parentNode(), square->positioningNode());
    EXPECT_EQ(square->segments()[7]->parentNode(), square->positioningNode());
    EXPECT_EQ(square->segments()[0]->geometry(), square->segments()[0]->plane());
    // Until a first call, the positioning node has no parent.
    EXPECT_EQ(square->positioningNode()->parentNode(), nullptr);
    EXPECT_FLOAT_EQ(square->opacity(), 0);
    EXPECT_EQ(square->positioningNode()->renderingOrder(), 2);

    const std::string expected = owned ? "works" : "FocusSquare::setState";
    EXPECT_EQ(OnQueue(queue,
                      [&] {
                        square->setState(State::detecting(Hit({0, 0, -1}), nullptr));
                      }),
              expected);
    // When owned, Start() ran before the call and opened the square; when kept by value, nothing
    // changed.
    EXPECT_EQ(square->isOpen(), owned);
    Advance(0.2);
    EXPECT_FALSE(square->isAnimating());
    EXPECT_EQ(OnQueue(queue,
                      [&] {
                        square->setState(State::detecting(Hit({0, 0, -2}, Plane()), nullptr));
                      }),
              expected);
    // The close came at 0.2 s, so the flash peaks 0.525 + 0.0875 s later.
    Advance(0.525 + 0.0875);  // the flash at its peak
    EXPECT_NEAR(square->fillPlane()->opacity(), owned ? 0.25 : 0, 1e-5);
    // Past 0.7 s the flash is over.
    Advance(0.1);
    EXPECT_FLOAT_EQ(square->fillPlane()->opacity(), 0);
    EXPECT_FALSE(square->isOpen());
    EXPECT_FALSE(square->isAnimating());
    EXPECT_EQ(square->visitedPlaneCount(), owned ? 1u : 0u);
    if (owned) {
      // The first call hung the outline under the square and faded it in, as init() does.
      EXPECT_EQ(square->positioningNode()->parentNode().get(), square);
      // The fade-in begun by the first call has finished.
      EXPECT_FLOAT_EQ(square->opacity(), 1);
      EXPECT_NEAR(square->simdPosition().z, -1.5, 1e-6);  // the mean of its two hits
    } else {
      // The refused calls stored nothing: the square is still initializing, no plane was visited,
      // and the outline is not attached.
      EXPECT_FALSE(square->state().isDetecting());
      EXPECT_EQ(square->positioningNode()->parentNode(), nullptr);
    }
  }
}

TEST_F(FocusSquareTest, AStateWithoutAHitIsRefusedAndACameraMayBeMissing) {
  auto square = FocusSquare::init();
  Advance(0.2);
  struct Row {
    std::string name;
    std::function<void()> call;
    std::string outcome;
  };
  const std::vector<Row> rows = {
      {"detecting without a raycast result",
       [] {
         // The refusal comes from the State factory itself, before any square is touched.
         State::detecting(nullptr, Camera({0, 0, 0}));
       },
       "FocusSquare::State::detecting: raycastResult must not be null"},
      {"detecting without either", [] { State::detecting(nullptr, nullptr); },
       "FocusSquare::State::detecting: raycastResult must not be null"},
      {"detecting without a camera",
       [&] {
         square->setState(State::detecting(Hit({1, 0, -1}), nullptr));
         EXPECT_FLOAT_EQ(square->simdScale().x, 1);
       },
       "works"},
      {"setPosition without a camera",
       [&] {
         square->setPosition(*Hit({2, 0, -1}), nullptr);
         EXPECT_FLOAT_EQ(square->simdScale().x, 1);
       },
       "works"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(platform::objc::NullArgumentOutcome(row.call), row.outcome);
    // The square goes on: a new hit is its last position and joins the recent ones.
    square->setState(State::detecting(Hit({4, 0, -1}), Camera({4, 0.35f, -1})));
    EXPECT_NEAR(square->lastPosition()->x, 4, 1e-6);
    EXPECT_NEAR(square->recentFocusSquarePositions().back().x, 4, 1e-6);
  }
  EXPECT_EQ(FocusSquare::initWithCoder(nullptr), nullptr);
}

TEST_F(FocusSquareTest, AnUnownedSquareSetFromItsQueueRefusesOnThatQueue) {
  // As the header says to: the state is set from a block on a serial queue. The refusal reaches
  // the block, which may catch it; nothing throws on a thread of the library's own.
  FocusSquare square;
  dispatch_queue_t queue = dispatch_queue_create("square", DISPATCH_QUEUE_SERIAL);
  std::promise<std::string> outcome;
  // The block captures by reference; the wait below keeps the promise and the square alive until
  // the block has run.
  dispatch_async(queue, [&] {
    outcome.set_value(platform::objc::NotOwnedOutcome([&] {
      square.setState(State::detecting(Hit({0, 0, -1}), Camera({0, 0, 0})));
    }));
  });
  std::future<std::string> done = outcome.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(done.get(), "FocusSquare::setState");
  // The refusal left the square initializing and not animating.
  EXPECT_FALSE(square.state().isDetecting());
  EXPECT_FALSE(square.isAnimating());
}

}  // namespace
