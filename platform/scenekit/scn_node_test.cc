/*
 * Exercises SCNNode through its public calls: world transforms built from the parents' transforms
 * and solved back into a local one, Euler angles that read back as set versus derived from a
 * quaternion, search, bounding boxes, reparenting and hidden-in-tree, and tree calls refused on
 * nodes no shared_ptr owns. Each test builds its own nodes and shares no state with another.
 */
#include "platform/scenekit/scn_node.h"

#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "platform/foundation/ns_url.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/scenekit/scn_scene.h"

namespace {

// Compares every entry within 1e-5 and streams the row and column of a mismatch, so a failure
// points at the entry.
void ExpectMatrixNear(const simd_float4x4& a, const simd_float4x4& b) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) EXPECT_NEAR(a.columns[c][r], b.columns[c][r], 1e-5) << r << "," << c;
}

TEST(SCNNode, WorldTransformsComposeAndSetWorldSolvesForLocal) {
  auto root = SCNNode::node();
  auto parent = SCNNode::node();
  auto child = SCNNode::node();
  root->addChildNode(parent);
  parent->addChildNode(child);
  parent->setSimdPosition({1, 0, 0});
  parent->setSimdEulerAngles({0, float(M_PI / 2), 0});  // +x turns to -z
  parent->setSimdScale({2, 2, 2});
  child->setSimdPosition({1, 0, 0});
  // The child's (1,0,0) is scaled by 2 to (2,0,0), turned a quarter about y to (0,0,-2), then
  // moved by the parent's (1,0,0) to (1,0,-2); the root adds nothing.
  const simd_float3 p = child->simdWorldPosition();
  EXPECT_NEAR(p.x, 1, 1e-5);
  EXPECT_NEAR(p.z, -2, 1e-5);

  // Solving for the local transform must undo the parent's scale of 2, so the child's local scale
  // comes out as 0.5.
  simd_float4x4 target = simd_matrix4x4(simd_quaternion(0.3f, simd_make_float3(1, 0, 0)));
  target.columns[3] = {5, 6, 7, 1};
  child->setSimdWorldTransform(target);
  ExpectMatrixNear(child->simdWorldTransform(), target);
  EXPECT_NEAR(child->simdScale().x, 0.5f, 1e-5);  // undoes the parent's scale

  // The child's origin in the parent's space is its local position, and converting that point back
  // from the parent lands on the origin again.
  const SCNVector3 in_parent = child->convertPositionToNode({0, 0, 0}, parent);
  EXPECT_NEAR(in_parent.x, child->simdPosition().x, 1e-5);
  const SCNVector3 back = child->convertPositionFromNode(in_parent, parent);
  EXPECT_NEAR(back.x, 0, 1e-5);
}

TEST(SCNNode, EulerAnglesReadBackAsSetAndFollowOtherRotations) {
  auto node = SCNNode::node();
  // Beyond a quarter turn a decomposition would give another triple; what was set reads back.
  node->setEulerAngles({0, 2.8f, 0});
  EXPECT_FLOAT_EQ(node->eulerAngles().y, 2.8f);
  // The stored angle, read and changed, stays the value that was set rather than a re-decomposed
  // one.
  node->setEulerAngles({0, node->eulerAngles().y - float(M_PI / 12), 0});
  EXPECT_NEAR(node->eulerAngles().y, 2.8f - M_PI / 12, 1e-6);

  // Set through the orientation, they are derived: R = Rx·Ry·Rz.
  const simd_float3 e = {0.2f, -0.4f, 0.7f};
  node->setSimdOrientation(platform::scenekit::QuaternionFromEuler(e));
  const simd_float3 got = node->simdEulerAngles();
  EXPECT_NEAR(got.x, e.x, 1e-5);
  EXPECT_NEAR(got.y, e.y, 1e-5);
  EXPECT_NEAR(got.z, e.z, 1e-5);
  // The node's transform must equal the product in the documented order, with roll applied first.
  const simd_float4x4 rx = simd_matrix4x4(simd_quaternion(e.x, simd_make_float3(1, 0, 0)));
  const simd_float4x4 ry = simd_matrix4x4(simd_quaternion(e.y, simd_make_float3(0, 1, 0)));
  const simd_float4x4 rz = simd_matrix4x4(simd_quaternion(e.z, simd_make_float3(0, 0, 1)));
  ExpectMatrixNear(node->simdTransform(), simd_mul(rx, simd_mul(ry, rz)));
}

TEST(SCNNode, TreeSearchAndBoundingBox) {
  auto root = SCNNode::node();
  auto a = SCNNode::nodeWithGeometry(SCNBox(2, 2, 2));
  auto b = SCNNode::nodeWithGeometry(SCNSphere(1));
  a->setName("a");
  b->setName("b");
  root->addChildNode(a);
  a->addChildNode(b);
  b->setSimdPosition({3, 0, 0});
  EXPECT_EQ(root->childNodeWithName("b", true), b);
  EXPECT_EQ(root->childNodeWithName("b", false), nullptr);
  SCNVector3 lo, hi;
  // The box spans -1..1 on each axis, and the unit sphere at x=3 under a spans 2..4 in x, so the
  // union runs from (-1,-1,-1) to (4,1,1).
  root->getBoundingBox(&lo, &hi);
  EXPECT_EQ(lo, SCNVector3Make(-1, -1, -1));
  EXPECT_EQ(hi, SCNVector3Make(4, 1, 1));

  auto other = SCNNode::node();
  other->addChildNode(b);  // moves it
  EXPECT_TRUE(a->childNodes().empty());
  EXPECT_EQ(b->parentNode(), other);
  a->setHidden(true);
  EXPECT_FALSE(root->isHiddenInTree());
  EXPECT_TRUE(a->isHiddenInTree());
}

// A call that would have a node no shared_ptr owns kept by another (a child keeps its parent)
// throws on the calling thread, naming the call, before anything changes: the node, the child
// and the child's old parent stay as they were.
TEST(SCNNode, TreeCallsOnANodeNoSharedPtrOwnsThrowAndChangeNothing) {
  // The file holds a single valid node, so a load that went through would add a child and set
  // isLoaded.
  platform::foundation::ScopedTestFolder folder;
  const std::string file = folder.path() + "/one.scn";
  std::ofstream(file) << "quillmere-scene 1\nnode loaded box 1 1 1\n";
  const struct {
    std::string call;
    std::function<void(SCNReferenceNode&, const std::shared_ptr<SCNNode>&)> act;
  } cases[] = {
      {"SCNNode::addChildNode",
       [](SCNReferenceNode& node, const auto& child) { node.addChildNode(child); }},
      {"SCNNode::insertChildNode",
       [](SCNReferenceNode& node, const auto& child) { node.insertChildNode(child, 0); }},
      {"SCNReferenceNode::load", [](SCNReferenceNode& node, const auto&) { node.load(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    auto old_parent = SCNNode::node();
    auto child = SCNNode::node();
    old_parent->addChildNode(child);
    // Each call must throw for both owners that are not a shared_ptr: a value on the stack and a
    // unique_ptr.
    SCNReferenceNode by_value(NSURL::fileURLWithPath(file));
    auto in_unique_ptr = std::make_unique<SCNReferenceNode>(NSURL::fileURLWithPath(file));
    for (SCNReferenceNode* node : {&by_value, in_unique_ptr.get()}) {
      try {
        c.act(*node, child);
        ADD_FAILURE() << "no exception";
      } catch (const std::bad_weak_ptr& e) {
        // rfind at position 0 matches only at the start, so this checks that the message begins
        // with the call's name.
        EXPECT_EQ(std::string(e.what()).rfind(c.call + " needs an object owned", 0), 0u)
            << e.what();
      }
      // After the throw nothing has moved: no children, not loaded, and the child still the only
      // one under its old parent.
      EXPECT_TRUE(node->childNodes().empty());
      EXPECT_FALSE(node->isLoaded());
      EXPECT_EQ(child->parentNode().get(), old_parent.get());
      EXPECT_EQ(old_parent->childNodes().size(), 1u);
    }
  }
}

}  // namespace
