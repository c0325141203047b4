/*
 * Checks how VirtualObject derives its model name from a URL, what state it holds before and after
 * load(), how rotation, tracked raycasts and lookup up a node tree behave, how null arguments are
 * handled, and what clone() carries over. Each test writes its scene as text into its own
 * ScopedTestFolder and builds a fresh object, so tests share no state. Children, model size and
 * rotation reflect the scene only after load() has been called.
 */
#include "views/virtual_object.h"

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/foundation/ns_file_manager.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/objc/null_argument_testing.h"

namespace {

using platform::foundation::ScopedTestFolder;

// A body box standing on the origin and a lamp to its right, in file order.
constexpr char kChairScene[] =
    "quillmere-scene 1\n"
    "node body position 0 0.5 0 box 2 1 0.5\n"
    "node seat parent body position 0 0.5 0 plane 0.4 0.4\n"
    "node lamp position 3 0 0 sphere 0.25\n";

// The temporary ofstream is flushed and closed at the end of its full expression, so the file is
// complete before the URL is built from the same path.
std::shared_ptr<NSURL> WriteScene(const ScopedTestFolder& folder, const std::string& name,
                                  const std::string& text) {
  std::ofstream(folder.Path(name)) << text;
  return NSURL::fileURLWithPath(folder.Path(name));
}

// Every ".scn" is removed wherever it appears, matching is case sensitive, and a name without
// ".scn" is kept whole.
TEST(VirtualObjectModelName, RemovesEveryDotScnCaseSensitively) {
  const std::pair<const char*, const char*> cases[] = {
      {"/app/art.scnassets/chair.scn", "chair"},
      {"/app/a.scn.scn", "a"},
      {"/app/my.scnery.scn", "myery"},
      {"/app/Chair.SCN", "Chair.SCN"},
      {"/app/chair", "chair"},
      {"/app/..scnscn", ".scn"},  // removals do not form new occurrences
  };
  for (const auto& [path, expected] : cases) {
    auto object = VirtualObject::initWithURL(NSURL::fileURLWithPath(path));
    ASSERT_NE(object, nullptr);
    // Streaming the path labels a failing case, since every case shares one assertion.
    EXPECT_EQ(object->modelName(), expected) << path;
  }
}

TEST(VirtualObject, StartsUnloadedWithoutPlacementAndLoadsChildrenInFileOrder) {
  // A null URL makes the factory return null instead of an object.
  EXPECT_EQ(VirtualObject::initWithURL(nullptr), nullptr);

  ScopedTestFolder folder;
  auto object = VirtualObject::initWithURL(WriteScene(folder, "chair.scn", kChairScene));
  ASSERT_NE(object, nullptr);
  EXPECT_TRUE(object->childNodes().empty());
  EXPECT_EQ(object->anchor(), nullptr);
  EXPECT_FALSE(object->shouldUpdateAnchor());
  EXPECT_FALSE(object->raycastQuery().has_value());
  EXPECT_EQ(object->raycast(), nullptr);
  EXPECT_FALSE(object->mostRecentInitialPlacementResult().has_value());

  object->load();
  const auto children = object->childNodes();
  // Only the two top-level nodes count; the seat is nested under the body and is not a direct
  // child.
  ASSERT_EQ(children.size(), 2u);
  EXPECT_EQ(children[0]->name(), "body");
  EXPECT_EQ(children[1]->name(), "lamp");
  // x from the body's -1 to the lamp's 3.25; y from the lamp's -0.25 to the top of the
  // upright seat plane, 1 + 0.2 (grandchildren count).
  EXPECT_FLOAT_EQ(object->modelWidth(), 4.25f);
  // Height traced: the seat sits at body-local y 0.5, so at world y 1, and its 0.4 plane reaches
  // 1.2; the lamp's bottom is at -0.25, so 1.2 - (-0.25) = 1.45.
  EXPECT_FLOAT_EQ(object->modelHeight(), 1.45f);
}

TEST(VirtualObject, RotationTurnsOnlyTheFirstChildAboutY) {
  ScopedTestFolder folder;
  auto object = VirtualObject::initWithURL(WriteScene(folder, "chair.scn", kChairScene));
  // Without children there is nothing to turn: reads 0, writes are ignored.
  object->setObjectRotation(1.0f);
  EXPECT_EQ(object->objectRotation(), 0.0f);

  object->load();
  auto body = object->childNodes()[0];
  auto lamp = object->childNodes()[1];
  // The x and z tilt is set first so the check below shows that only the y angle is replaced and
  // the other two survive.
  body->setEulerAngles({0.1f, 0, 0.2f});
  const simd_float4x4 own_before = object->simdTransform();
  object->setObjectRotation(0.5f);
  EXPECT_FLOAT_EQ(object->objectRotation(), 0.5f);
  EXPECT_EQ(body->eulerAngles(), SCNVector3Make(0.1f, 0.5f, 0.2f));
  EXPECT_EQ(lamp->eulerAngles(), SCNVector3Make(0, 0, 0));
  // The rotation goes into the first child, so the object's own transform must stay exactly as it
  // was.
  EXPECT_EQ(object->simdTransform(), own_before);
}

TEST(VirtualObject, StopTrackedRaycastStopsAndForgetsIt) {
  auto object = VirtualObject::initWithURL(NSURL::fileURLWithPath("/app/chair.scn"));
  object->stopTrackedRaycast();  // none: stays none
  EXPECT_EQ(object->raycast(), nullptr);

  // A running world-tracking session is needed for trackedRaycast to hand back a non-null raycast;
  // the query points from the origin along -z, and its empty handler ignores any results.
  auto session = ARSession::init();
  session->runWithConfiguration(ARWorldTrackingConfiguration::init(), 0);
  auto tracked = session->trackedRaycast(
      ARRaycastQuery{{0, 0, 0}, {0, 0, -1}, ARRaycastTargetEstimatedPlane,
                     ARRaycastTargetAlignmentAny},
      [](std::vector<ARRaycastResult>) {});
  ASSERT_NE(tracked, nullptr);
  object->setRaycast(tracked);
  object->stopTrackedRaycast();
  // Stopping must both end tracking on the raycast and drop the object's reference to it.
  EXPECT_FALSE(tracked->isTracking());
  EXPECT_EQ(object->raycast(), nullptr);
}

// Lookup starts at the given node and walks up through its parents, returning the nearest
// VirtualObject. So cup_part resolves to inner rather than outer, an object resolves to itself,
// and a tree with no VirtualObject in it yields null.
TEST(VirtualObject, ExistingObjectContainingNodeFindsTheInnermostObject) {
  auto outer = VirtualObject::initWithURL(NSURL::fileURLWithPath("/app/room.scn"));
  auto level1 = SCNNode::node();
  auto level2 = SCNNode::node();
  auto geometry = SCNNode::node();
  outer->addChildNode(level1);
  level1->addChildNode(level2);
  level2->addChildNode(geometry);
  auto inner = VirtualObject::initWithURL(NSURL::fileURLWithPath("/app/cup.scn"));
  auto cup_part = SCNNode::node();
  level1->addChildNode(inner);
  inner->addChildNode(cup_part);
  auto stray_root = SCNNode::node();
  auto stray = SCNNode::node();
  stray_root->addChildNode(stray);

  EXPECT_EQ(VirtualObject::existingObjectContainingNode(outer), outer);
  EXPECT_EQ(VirtualObject::existingObjectContainingNode(geometry), outer);
  EXPECT_EQ(VirtualObject::existingObjectContainingNode(cup_part), inner);
  EXPECT_EQ(VirtualObject::existingObjectContainingNode(inner), inner);
  EXPECT_EQ(VirtualObject::existingObjectContainingNode(stray), nullptr);
  EXPECT_EQ(VirtualObject::existingObjectContainingNode(nullptr), nullptr);
}

TEST(VirtualObject, ANullURLIsRefusedByTheConstructorAndNullPlacementsMeanNone) {
  ScopedTestFolder folder;
  auto object = VirtualObject::initWithURL(WriteScene(folder, "chair.scn", kChairScene));
  // An anchor is set first so that clearing it with setAnchor(nullptr) can be seen in the check
  // after the loop.
  object->setAnchor(std::make_shared<ARAnchor>(matrix_identity_float4x4));
  struct Row {
    std::string name;
    std::function<void()> call;
    std::string outcome;  // "works" or what the std::invalid_argument says
  };
  // Only direct construction, by value or through make_shared, throws std::invalid_argument on a
  // null URL; the factory, the setters and the lookup accept null.
  const std::vector<Row> rows = {
      {"the constructor", [] { VirtualObject by_value(nullptr); },
       "VirtualObject::VirtualObject: url must not be null"},
      {"make_shared", [] { std::make_shared<VirtualObject>(nullptr); },
       "VirtualObject::VirtualObject: url must not be null"},
      {"initWithURL", [] { EXPECT_EQ(VirtualObject::initWithURL(nullptr), nullptr); }, "works"},
      {"setAnchor", [&] { object->setAnchor(nullptr); }, "works"},
      {"setRaycast", [&] { object->setRaycast(nullptr); }, "works"},
      {"existingObjectContainingNode",
       [] { EXPECT_EQ(VirtualObject::existingObjectContainingNode(nullptr), nullptr); }, "works"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(platform::objc::NullArgumentOutcome(row.call), row.outcome);
    // The object goes on: it is named, stops and loads.
    EXPECT_EQ(object->modelName(), "chair");
    object->stopTrackedRaycast();
    EXPECT_EQ(object->raycast(), nullptr);
  }
  EXPECT_EQ(object->anchor(), nullptr);
  object->load();
  EXPECT_EQ(object->childNodes().size(), 2u);
}

TEST(VirtualObject, CopiesAreVirtualObjectsWithTheirOwnPlacement) {
  ScopedTestFolder folder;
  auto object = VirtualObject::initWithURL(WriteScene(folder, "chair.scn", kChairScene));
  object->load();
  object->setShouldUpdateAnchor(true);
  // clone() returns a base pointer; the cast checks that the copy is still a VirtualObject.
  auto copy = std::dynamic_pointer_cast<VirtualObject>(object->clone());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->modelName(), "chair");
  EXPECT_EQ(copy->childNodes().size(), 2u);
  // The flag set on the original is not carried into the copy.
  EXPECT_FALSE(copy->shouldUpdateAnchor());
  // The copy's children resolve to the copy itself, not to the original object.
  EXPECT_EQ(VirtualObject::existingObjectContainingNode(copy->childNodes()[0]), copy);
}

}  // namespace
