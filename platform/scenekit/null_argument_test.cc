// Every pointer and function parameter of the SceneKit stand-in's calls, given a null: allowed
// and harmless, or refused at the call with a std::invalid_argument naming the call and the
// parameter. Each row then runs the clock and a frame, where a kept null would be used.

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/corefoundation/object.h"
#include "platform/dispatch/dispatch.h"
#include "platform/objc/null_argument_testing.h"
#include "platform/quartzcore/ca_animation.h"
#include "platform/scenekit/scn_action.h"
#include "platform/scenekit/scn_geometry.h"
#include "platform/scenekit/scn_node.h"
#include "platform/scenekit/scn_plane.h"
#include "platform/scenekit/scn_scene.h"
#include "platform/scenekit/scn_transaction.h"
#include "platform/scenekit/scn_view.h"

namespace {

// A scene view showing a node with a box that fades in over 0.2 s.
struct World {
  // A 100x100 view; the scene is attached in the constructor.
  std::shared_ptr<SCNView> view = SCNView::initWithFrame(CGRectMake(0, 0, 100, 100), {});
  // A unit box, so the node's bounding box spans -0.5 to 0.5 on each axis.
  std::shared_ptr<SCNNode> node = SCNNode::nodeWithGeometry(SCNBox(1, 1, 1));
  // Fades to full opacity over 0.2 s; StillWorks runs it under the key "fade".
  std::shared_ptr<SCNAction> fade = SCNAction::fadeOpacityTo(1, 0.2);

  World() {
    auto scene = SCNScene::scene();
    scene->rootNode()->addChildNode(node);
    // Placed 5 units down negative z with opacity 0, so the fade visibly changes it and the
    // position conversions below shift z by -5.
    node->setPosition({0, 0, -5});
    node->setOpacity(0);
    view->setScene(scene);
  }

  // The node still takes actions and children, and the frame renders it.
  void StillWorks() {
    // The count before, so exactly one new frame can be checked.
    const int frames = view->renderedFrames();
    node->runAction(fade, "fade");
    node->addChildNode(SCNNode::node());
    // Half a second passes the fade's 0.2 s end; the clock observer steps the running actions as
    // virtual time moves.
    platform::dispatch::AdvanceVirtualTime(std::chrono::milliseconds(500));
    view->RenderFrame(1);
    EXPECT_FLOAT_EQ(node->opacity(), 1);
    EXPECT_FALSE(node->childNodes().empty());
    EXPECT_EQ(view->renderedFrames(), frames + 1);
  }
};

// Outcome defaults to "works"; a refusing row gives the exception text, the call's name and the
// parameter with "must not be null" or "must not be empty".
struct Row {
  std::string name;
  std::function<void(World& w)> call;
  std::string outcome = "works";
};

TEST(SceneKitNullArguments, AreAllowedOrRefusedAtTheCall) {
  const std::vector<Row> rows = {
      // Actions.
      {"SCNAction::sequence with a null action",
       [](World& w) {
         // sequence checks every element before building, so it throws and runAction is never
         // reached.
         w.node->runAction(SCNAction::sequence({w.fade, nullptr}));
       },
       "SCNAction::sequence: actions must not be null"},
      {"SCNAction::repeatActionForever(null)",
       [](World& w) { w.node->runAction(SCNAction::repeatActionForever(nullptr), "forever"); },
       "SCNAction::repeatActionForever: action must not be null"},
      {"SCNAction::customActionWithDuration with an empty block",
       [](World& w) { w.node->runAction(SCNAction::customActionWithDuration(0.1, nullptr)); }},
      {"SCNNode::runAction(null) with a completion",
       [](World& w) { w.node->runAction(nullptr, "none", [] { FAIL() << "nothing ran"; }); }},
      {"SCNNode::runAction with an empty completion",
       [](World& w) { w.node->runAction(SCNAction::waitForDuration(0.1), "", nullptr); }},
      {"SCNNode::addAnimation(null)", [](World& w) { w.node->addAnimation(nullptr, "none"); }},
      // Nodes.
      {"SCNNode::enumerateChildNodesUsingBlock with an empty block",
       [](World& w) { w.view->scene()->rootNode()->enumerateChildNodesUsingBlock(nullptr); },
       "SCNNode::enumerateChildNodesUsingBlock: visit must not be empty"},
      {"SCNNode::addChildNode(null) and insertChildNode(null)",
       [](World& w) {
         w.node->addChildNode(nullptr);
         w.node->insertChildNode(nullptr, 0);
         // Both null children were ignored, so the node is still childless.
         EXPECT_TRUE(w.node->childNodes().empty());
       }},
      {"SCNNode::nodeWithGeometry(null), setGeometry(null), setCamera(null)",
       [](World& w) {
         // A node with no geometry and no camera, made the point of view, so the next frames
         // render from it.
         auto bare = SCNNode::nodeWithGeometry(nullptr);
         bare->setCamera(nullptr);
         w.view->scene()->rootNode()->addChildNode(bare);
         w.view->setPointOfView(bare);
         EXPECT_EQ(bare->geometry(), nullptr);
       }},
      {"SCNNode::convertPositionToNode(null) and convertPositionFromNode(null)",
       [](World& w) {
         // Converting to a null node goes to the scene's coordinates; here that only adds the
         // node's -5 on z.
         EXPECT_EQ(w.node->convertPositionToNode({1, 0, 0}, nullptr), SCNVector3Make(1, 0, -5));
         EXPECT_EQ(w.node->convertPositionFromNode({1, 0, -5}, nullptr), SCNVector3Make(1, 0, 0));
       }},
      {"SCNNode::getBoundingBox and SCNGeometry::getBoundingBox with null corners",
       [](World& w) {
         SCNVector3 max;
         // A null minimum is skipped; the maximum of the unit box is its half extent, 0.5.
         w.node->getBoundingBox(nullptr, &max);
         EXPECT_EQ(max, SCNVector3Make(0.5f, 0.5f, 0.5f));
         SCNVector3 min;
         SCNPlaneGeometry(2, 4).getBoundingBox(&min, nullptr);
         // A 2x4 plane spans -1 to 1 and -2 to 2, flat at z = 0.
         EXPECT_EQ(min, SCNVector3Make(-1, -2, 0));
         // With both corners null nothing is written, and the call must still return normally.
         w.node->geometry()->getBoundingBox(nullptr, nullptr);
       }},
      // Geometry and materials.
      {"SCNGeometry::setMaterials with a null material",
       [](World& w) {
         // Every element is checked, so a null after a valid material still refuses the whole
         // list.
         w.node->geometry()->setMaterials({SCNMaterial::material(), nullptr});
       },
       "SCNGeometry::setMaterials: materials must not be null"},
      {"SCNMaterialProperty::setContents with a null colour or object",
       [](World& w) {
         auto material = w.node->geometry()->firstMaterial();
         material->diffuse().setContents(std::shared_ptr<UIColor>());
         material->diffuse().setContents(CFTypeRef{nullptr});
         // An empty colour pointer and a null object both leave the diffuse colour empty.
         EXPECT_EQ(material->diffuse().color(), nullptr);
       }},
      // Scenes, reference nodes, transactions and the view.
      {"SCNScene::sceneWithURL(null) without an error",
       [](World&) { EXPECT_EQ(SCNScene::sceneWithURL(nullptr, nullptr), nullptr); }},
      {"SCNReferenceNode::initWithURL(null)",
       [](World&) { EXPECT_EQ(SCNReferenceNode::initWithURL(nullptr), nullptr); }},
      {"SCNReferenceNode constructed with a null URL",
       [](World& w) { w.node->addChildNode(std::make_shared<SCNReferenceNode>(nullptr)); },
       "SCNReferenceNode::SCNReferenceNode: url must not be null"},
      {"SCNTransaction with a null timing function and an empty completion",
       [](World&) {
         // A balanced begin and commit, so no transaction stays open on this thread for later
         // rows.
         SCNTransaction::begin();
         SCNTransaction::setAnimationTimingFunction(nullptr);
         SCNTransaction::setCompletionBlock(nullptr);
         SCNTransaction::commit();
       }},
      {"SCNView::setScene(null), then back",
       [](World& w) {
         // The scene is kept and put back, so StillWorks can run the node's action and render it.
         auto scene = w.view->scene();
         w.view->setScene(nullptr);
         w.view->RenderFrame(0);
         // With no scene, a hit test at the view's centre finds nothing.
         EXPECT_TRUE(w.view->hitTest({50, 50}, {}).empty());
         w.view->setScene(scene);
       }},
      {"SCNView::setPointOfView(null) and setDelegate with an empty pointer",
       [](World& w) {
         w.view->setPointOfView(nullptr);
         w.view->setDelegate({});
         // Without a point of view the hit test still finds the one box at the centre, straight
         // ahead at z = -5.
         EXPECT_EQ(w.view->hitTest({50, 50}, {}).size(), 1u);
         w.view->RenderFrame(0);
       }},
  };
  // Virtual time makes AdvanceVirtualTime in StillWorks drive the action clock; it is turned off
  // again after the loop so later tests see real time.
  platform::dispatch::UseVirtualTime(true);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh world for each row, so a null kept by one row cannot show up in another.
    World w;

    EXPECT_EQ(platform::objc::NullArgumentOutcome([&] { row.call(w); }), row.outcome);

    // After the call, the clock and a frame run; any null the call kept would be used here.
    w.StillWorks();
  }
  platform::dispatch::UseVirtualTime(false);
}

}  // namespace
