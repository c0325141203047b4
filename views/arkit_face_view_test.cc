/*
 * Tests the face view against the platform's test doubles. A scene file written into a scoped
 * folder supplies glasses with hidden "ARKit_Mesh" nodes. Helper calls drive the session and the
 * renderer by adding, updating and failing anchors and by rendering frames, and console captures
 * check what was printed. The fixture restores face-tracking support, face-geometry availability
 * and the sandbox after each test, because some tests switch them off. The cases cover
 * construction, set-up, removal, error printing, node building, null arguments, calls from a
 * subclass constructor, and the Faceview container that adds face views.
 */
#include "views/arkit_face_view.h"

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/foundation/ns_file_manager.h"
#include "platform/foundation/sandbox.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/objc/shared_self_testing.h"
#include "platform/scenekit/scn_geometry.h"
#include "platform/uikit/console.h"
#include "views/faceview.h"

namespace {

using platform::foundation::ScopedTestFolder;
using platform::uikit::ConsoleCapture;

// Glasses with a hidden "ARKit_Mesh" node below their frame.
constexpr char kGlasses[] =
    "quillmere-scene 1\n"
    "node frame position 0 0 0 box 0.14 0.04 0.02\n"
    "node ARKit_Mesh parent frame position 0 0 0 box 0.1 0.1 0.1 hidden\n";

// Each call makes a distinct anchor with an identity transform and a one-vertex face, so pointer
// comparisons tell anchors apart.
std::shared_ptr<ARFaceAnchor> FaceAnchor() {
  return std::make_shared<ARFaceAnchor>(
      matrix_identity_float4x4,
      std::make_shared<ARFaceGeometry>(std::vector<simd_float3>{{0, 0, 0}}));
}

class ARKitFaceViewTest : public testing::Test {
 protected:
  void SetUp() override {
    // The sandbox root points into the scoped folder, and TearDown clears it again.
    platform::foundation::SetSandboxRoot(folder_.Path("sandbox"));
    std::ofstream(folder_.Path("glasses.scn")) << kGlasses;
    glasses_ = VirtualObject::initWithURL(NSURL::fileURLWithPath(folder_.Path("glasses.scn")));
    // Loading first puts the frame at child index 0, so the node added below lands at index 1,
    // which the set-up test relies on.
    glasses_->load();
    // A second hidden mesh after the frame: the depth-first search finds the deeper one first.
    auto second = SCNNode::node();
    second->setName("ARKit_Mesh");
    second->setHidden(true);
    glasses_->addChildNode(second);
  }
  void TearDown() override {
    // These restore the switches some tests turn off, so later tests see face tracking and face
    // geometry available.
    platform::arkit::SetFaceTrackingSupported(true);
    platform::arkit::SetFaceGeometryAvailable(true);
    platform::foundation::SetSandboxRoot("");
  }

  // A view set up with the glasses; face anchors come from the session and appear after a
  // rendered frame.
  std::shared_ptr<ARKitFaceView> ReadyView() {
    auto view = ARKitFaceView::init();
    view->setVirtualObject(glasses_);
    // After this the session has run once and the overlay is the glasses.
    view->finishInitialization();
    return view;
  }

  ScopedTestFolder folder_;
  std::shared_ptr<VirtualObject> glasses_;
};

// Each of the three successful factory paths runs set-up once without a model, so each prints one
// line and configures nothing.
TEST_F(ARKitFaceViewTest, ConstructionFindsNoModelAndLeavesTheViewUnconfigured) {
  ConsoleCapture console;
  auto framed = ARKitFaceView::initWithFrame(CGRectMake(0, 0, 390, 844), {});
  auto bare = ARKitFaceView::init();
  NSKeyedUnarchiver coder(true);
  auto decoded = ARKitFaceView::initWithCoder(&coder);
  ASSERT_NE(decoded, nullptr);
  // After the coder fails, initWithCoder returns null before a view exists, so no fourth line is
  // printed.
  coder.failWithError(NSError::errorWithDomain(NSCocoaErrorDomain, NSCoderReadCorruptError));
  EXPECT_EQ(ARKitFaceView::initWithCoder(&coder), nullptr);
  EXPECT_EQ(console.lines(), std::vector<std::string>(3, "problem with model"));
  EXPECT_EQ(bare->frame(), CGRectZero);
  for (const auto& view : {framed, bare, decoded}) {
    EXPECT_EQ(view->session()->runCount(), 0);
    EXPECT_EQ(view->arDelegate(), nullptr);
    EXPECT_EQ(view->session()->delegate(), nullptr);
    EXPECT_EQ(view->faceOverlayContent(), nullptr);
    EXPECT_EQ(view->currentFaceAnchor(), nullptr);
    EXPECT_EQ(view->contentNode(), nullptr);
    EXPECT_EQ(view->occlusionNode(), nullptr);
    EXPECT_TRUE(view->subviews().empty());  // no screenshot button here
  }
}

TEST_F(ARKitFaceViewTest, SetUpWithAModelStartsFaceTracking) {
  auto view = ARKitFaceView::init();
  // Lighting is turned off first, so the check below shows that finishInitialization turns it back
  // on.
  view->setAutomaticallyUpdatesLighting(false);
  view->setVirtualObject(glasses_);
  // The capture starts after the model is set, so an empty console shows that set-up found the
  // model.
  ConsoleCapture console;
  view->finishInitialization();

  EXPECT_TRUE(console.lines().empty());
  EXPECT_EQ(view->arDelegate(), view);
  EXPECT_EQ(view->session()->delegate(), view);
  EXPECT_TRUE(view->automaticallyUpdatesLighting());
  EXPECT_EQ(view->faceOverlayContent(), glasses_);
  // Index 0 is the frame, whose child is the loaded mesh; index 1 is the node added in SetUp. Only
  // the first one found is unhidden.
  auto deep = glasses_->childNodes()[0]->childNodes()[0];
  auto shallow = glasses_->childNodes()[1];
  EXPECT_FALSE(deep->isHidden());
  EXPECT_TRUE(shallow->isHidden());

  auto configuration =
      std::dynamic_pointer_cast<ARFaceTrackingConfiguration>(view->session()->configuration());
  ASSERT_NE(configuration, nullptr);
  EXPECT_TRUE(configuration->isLightEstimationEnabled());
  // Exactly one run, with both the reset and the remove-anchors option.
  EXPECT_EQ(view->session()->runCount(), 1);
  EXPECT_EQ(view->session()->lastRunOptions(),
            ARSessionRunOptionResetTracking | ARSessionRunOptionRemoveExistingAnchors);
}

// Only the run inside resetTracking is skipped; the delegates and the overlay are still set.
TEST_F(ARKitFaceViewTest, WithoutFaceTrackingEverythingButTheRunHappens) {
  platform::arkit::SetFaceTrackingSupported(false);
  auto view = ReadyView();
  EXPECT_EQ(view->arDelegate(), view);
  EXPECT_EQ(view->faceOverlayContent(), glasses_);
  EXPECT_EQ(view->session()->runCount(), 0);
}

TEST_F(ARKitFaceViewTest, RemovalCleansUpThenPausesTheSession) {
  auto view = ReadyView();
  auto window = UIView::init();
  window->addSubview(view);
  auto placed = VirtualObject::initWithURL(NSURL::fileURLWithPath(folder_.Path("glasses.scn")));
  view->setShownVirtualObjects({placed});
  ConsoleCapture console;

  // The middle line is left unchecked; the other two show the base view's clean-up printing before
  // this view's.
  view->removeFromSuperview();
  const std::vector<std::string> lines = console.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "BaseARSCNView is removed");
  EXPECT_EQ(lines[2], "this view is removed");
  EXPECT_TRUE(view->shownVirtualObjects().empty());
  // Pausing leaves the session not running.
  EXPECT_FALSE(view->session()->isRunning());
}

TEST_F(ARKitFaceViewTest, SessionFailuresOfTheARDomainArePrinted) {
  using Info = NSErrorUserInfo;
  struct Case {
    std::shared_ptr<NSError> error;
    std::vector<std::string> lines;
  };
  // The three AR-domain cases show the optional parts joined by newlines; the Cocoa-domain case
  // expects no output at all.
  const Case cases[] = {
      {NSError::errorWithDomain(ARErrorDomain, ARErrorCodeSensorFailed,
                                Info{{NSLocalizedDescriptionKey, std::string("Sensor failed.")}}),
       {"The AR session failed. Sensor failed."}},
      {NSError::errorWithDomain(
           ARErrorDomain, ARErrorCodeCameraUnauthorized,
           Info{{NSLocalizedDescriptionKey, std::string("No camera.")},
                {NSLocalizedFailureReasonErrorKey, std::string("Access denied.")},
                {NSLocalizedRecoverySuggestionErrorKey, std::string("Allow it in Settings.")}}),
       {"The AR session failed. No camera.\nAccess denied.\nAllow it in Settings."}},
      {NSError::errorWithDomain(
           ARErrorDomain, ARErrorCodeWorldTrackingFailed,
           Info{{NSLocalizedDescriptionKey, std::string("Lost.")},
                {NSLocalizedRecoverySuggestionErrorKey, std::string("Move.")}}),
       {"The AR session failed. Lost.\nMove."}},
      {NSError::errorWithDomain(NSCocoaErrorDomain, 4, Info{}), {}},
  };
  auto view = ReadyView();
  for (const Case& c : cases) {
    ConsoleCapture console;
    platform::arkit::FailSession(*view->session(), c.error);
    // The failure reaches the view on the session's delegate queue, so the queue is drained before
    // the console is read.
    platform::dispatch::RunUntilIdle();
    EXPECT_EQ(console.lines(), c.lines);
  }
  // A failure is only printed; the session keeps the single run from set-up.
  EXPECT_EQ(view->session()->runCount(), 1);  // not restarted
}

TEST_F(ARKitFaceViewTest, FaceAnchorGetsOccluderAndOverlayOnce) {
  auto view = ReadyView();
  auto session = view->session();
  // A plane anchor is not a face, so its node gets no content and no current anchor is recorded.
  auto plane = std::make_shared<ARPlaneAnchor>(
      matrix_identity_float4x4, ARPlaneAnchorAlignmentHorizontal, simd_float3{1, 0, 1});
  platform::arkit::AddAnchor(*session, plane);
  platform::scenekit::RenderFrame(*view, 0);
  EXPECT_EQ(view->currentFaceAnchor(), nullptr);
  EXPECT_TRUE(view->nodeForAnchor(plane)->childNodes().empty());

  // An update before any content exists changes nothing.
  auto face = FaceAnchor();
  view->rendererDidUpdateNode(view, SCNNode::node(), face);

  platform::arkit::AddAnchor(*session, face);
  platform::scenekit::RenderFrame(*view, 1);
  EXPECT_EQ(view->currentFaceAnchor(), face);
  std::shared_ptr<SCNNode> anchor_node = view->nodeForAnchor(face);
  // One content child sits under the anchor node. It holds the occluder at index 0 and the overlay
  // at index 1, the order in which createNode adds them.
  ASSERT_EQ(anchor_node->childNodes().size(), 1u);
  std::shared_ptr<SCNNode> content = anchor_node->childNodes()[0];
  EXPECT_EQ(content, view->contentNode());
  // The content node adds no offset of its own and simply follows its anchor node.
  EXPECT_EQ(content->simdTransform(), matrix_identity_float4x4);
  ASSERT_EQ(content->childNodes().size(), 2u);
  std::shared_ptr<SCNNode> occlusion = content->childNodes()[0];
  EXPECT_EQ(occlusion, view->occlusionNode());
  EXPECT_EQ(content->childNodes()[1], glasses_);
  EXPECT_EQ(occlusion->renderingOrder(), -1);
  auto geometry = std::dynamic_pointer_cast<ARSCNFaceGeometry>(occlusion->geometry());
  ASSERT_NE(geometry, nullptr);
  EXPECT_EQ(geometry->firstMaterial()->colorBufferWriteMask(), SCNColorMaskNone);

  // The same node announced again gets nothing new.
  view->rendererDidAddNode(view, anchor_node, face);
  EXPECT_EQ(anchor_node->childNodes().size(), 1u);
  EXPECT_EQ(view->contentNode(), content);

  // Updates reshape the occluder from the anchor's face.
  auto shape = std::make_shared<ARFaceGeometry>(std::vector<simd_float3>{{0, 0, 0}, {1, 1, 1}});
  // The face's new shape reaches rendererDidUpdateNode through the update and the next frame,
  // which passes it once to the stored occluder.
  face->SetGeometry(shape);
  platform::arkit::UpdateAnchor(*session, face, matrix_identity_float4x4);
  platform::scenekit::RenderFrame(*view, 2);
  // One update is counted, for the one frame rendered after UpdateAnchor.
  EXPECT_EQ(geometry->updateCount(), 1);
  EXPECT_EQ(geometry->lastFaceGeometry(), shape);

  // A tracking reset: the next face anchor gets new nodes and takes the overlay along.
  view->resetTracking();
  auto next = FaceAnchor();
  platform::arkit::AddAnchor(*session, next);
  platform::scenekit::RenderFrame(*view, 3);
  EXPECT_EQ(view->currentFaceAnchor(), next);
  EXPECT_NE(view->contentNode(), content);
  EXPECT_EQ(glasses_->parentNode(), view->contentNode());
  // The old content node keeps only its occluder, because the glasses moved to the new content
  // node.
  EXPECT_EQ(content->childNodes().size(), 1u);
  view->StopRendering();
}

TEST_F(ARKitFaceViewTest, ContentNeedsAnARViewAFaceAndAFaceGeometry) {
  // This view has no model, so faceOverlayContent is null here.
  auto view = ARKitFaceView::init();
  auto face = FaceAnchor();
  // No overlay: the occluder alone.
  auto alone = view->createNode(view, face);
  ASSERT_NE(alone, nullptr);
  EXPECT_EQ(alone->childNodes().size(), 1u);

  // A plain scene view is not an AR scene view, so no content is built.
  EXPECT_EQ(view->createNode(SCNView::initWithFrame(CGRectZero, {}), face), nullptr);
  // A plain anchor is not a face anchor.
  EXPECT_EQ(view->createNode(view, std::make_shared<ARAnchor>(matrix_identity_float4x4)), nullptr);
  platform::arkit::SetFaceGeometryAvailable(false);
  // With face geometry unavailable, the build returns null.
  EXPECT_EQ(view->createNode(view, face), nullptr);
  // Failed builds leave the stored nodes from the last successful build in place.
  EXPECT_EQ(view->contentNode(), alone);
}

// Every null the view takes is passed over (or is "none"); a face added after each one still
// gets its content.
TEST_F(ARKitFaceViewTest, NullArgumentsArePassedOver) {
  auto view = ReadyView();
  auto face = FaceAnchor();
  struct Row {
    std::string call;
    std::function<void()> run;
  };
  const std::vector<Row> rows = {
      {"rendererDidAddNode without a node", [&] { view->rendererDidAddNode(view, nullptr, face); }},
      {"rendererDidAddNode without an anchor",
       [&] { view->rendererDidAddNode(view, SCNNode::node(), nullptr); }},
      {"rendererDidUpdateNode", [&] { view->rendererDidUpdateNode(nullptr, nullptr, nullptr); }},
      {"sessionDidFailWithError", [&] { view->sessionDidFailWithError(nullptr, nullptr); }},
      {"createNode", [&] { EXPECT_EQ(view->createNode(nullptr, nullptr), nullptr); }},
      {"setOcclusionNode", [&] { view->setOcclusionNode(nullptr); }},
  };
  // Each row starts with the current anchor cleared. Afterwards nothing may be recorded or
  // printed, and a fresh bare node for the face must still get content.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.call);
    ConsoleCapture console;
    // Clearing the anchor makes any row that wrongly records one show up.
    view->setCurrentFaceAnchor(nullptr);
    row.run();
    EXPECT_EQ(view->currentFaceAnchor(), nullptr);
    EXPECT_TRUE(console.lines().empty());
    // A new bare node is needed each round, because a node that already has children is skipped.
    auto anchor_node = SCNNode::node();
    view->rendererDidAddNode(view, anchor_node, face);
    EXPECT_EQ(view->currentFaceAnchor(), face);
    ASSERT_EQ(anchor_node->childNodes().size(), 1u);
    EXPECT_EQ(anchor_node->childNodes()[0], view->contentNode());
    // The overlay follows each new build into its content node.
    EXPECT_EQ(glasses_->parentNode(), view->contentNode());
  }
}

// An ARKitFaceView subclass whose constructor makes one call on itself while no shared_ptr owns
// it yet, and records what came of it and what was printed meanwhile.
class ARKitFaceViewCallingFromItsConstructor : public ARKitFaceView {
 public:
  using Call = std::function<void(ARKitFaceView& view)>;
  // The call runs while the object is still being constructed, so no shared_ptr owns it.
  // NotOwnedOutcome gives the name of the refusal thrown, or "works" when the call returns.
  ARKitFaceViewCallingFromItsConstructor(ConstructionToken token, CGRect frame, Options options,
                                         const Call& call, std::string* outcome,
                                         std::vector<std::string>* lines)
      : ARKitFaceView(token, frame, std::move(options)) {
    ConsoleCapture console;
    *outcome = platform::objc::NotOwnedOutcome([&] { call(*this); });
    *lines = console.lines();
  }
  // Making it through Create means the finished view is owned by a shared_ptr, so later calls may
  // use SharedSelf.
  static std::shared_ptr<ARKitFaceViewCallingFromItsConstructor> Make(
      const Call& call, std::string* outcome, std::vector<std::string>* lines) {
    return Create<ARKitFaceViewCallingFromItsConstructor>(CGRectZero, Options{}, call, outcome,
                                                          lines);
  }
};

// finishInitialization is refused before it reads the model, so it prints nothing and sets no
// delegates. resetTracking needs no owner and runs the session once.
TEST_F(ARKitFaceViewTest, CallsFromASubclassConstructorRefuseBeforeChangingAnythingOrWork) {
  struct Row {
    std::string name;
    ARKitFaceViewCallingFromItsConstructor::Call call;
    std::string outcome;
    int runs;  // of the session, once the view is made
  };
  const std::vector<Row> rows = {
      // Refused before it looks for a model: nothing printed, nothing set.
      {"finishInitialization", [](ARKitFaceView& v) { v.finishInitialization(); },
       "ARKitFaceView::finishInitialization", 0},
      {"resetTracking", [](ARKitFaceView& v) { v.resetTracking(); }, "works", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string outcome;
    std::vector<std::string> lines;
    auto view = ARKitFaceViewCallingFromItsConstructor::Make(row.call, &outcome, &lines);
    EXPECT_EQ(outcome, row.outcome);
    EXPECT_TRUE(lines.empty()) << testing::PrintToString(lines);
    // The delegates stay unset in both rows.
    EXPECT_EQ(view->arDelegate(), nullptr);
    EXPECT_EQ(view->session()->delegate(), nullptr);
    EXPECT_EQ(view->session()->runCount(), row.runs);
    // Once made, the view sets up as any other.
    view->setVirtualObject(glasses_);
    view->finishInitialization();
    EXPECT_EQ(view->arDelegate(), view);
    EXPECT_EQ(view->faceOverlayContent(), glasses_);
  }
}

// Each Faceview factory adds exactly one face view with a zero frame where face tracking is
// supported.
TEST(Faceview, AddsOneARKitFaceViewWhereFaceTrackingRuns) {
  ConsoleCapture console;
  NSKeyedUnarchiver coder(true);
  for (const auto& container :
       {Faceview::init(), Faceview::initWithFrame(CGRectMake(0, 0, 320, 640)),
        Faceview::initWithCoder(&coder)}) {
    ASSERT_NE(container, nullptr);
    EXPECT_FALSE(container->isBackwardCompatible());
    ASSERT_EQ(container->subviews().size(), 1u);
    auto face_view = std::dynamic_pointer_cast<ARKitFaceView>(container->subviews()[0]);
    ASSERT_NE(face_view, nullptr);
    EXPECT_EQ(face_view->frame(), CGRectZero);
  }
  // Each face view looked for a model at construction.
  EXPECT_EQ(console.lines(), std::vector<std::string>(3, "problem with model"));

  // A coder that cannot make a view: no container, nothing printed.
  coder.failWithError(NSError::errorWithDomain(NSCocoaErrorDomain, NSCoderReadCorruptError));
  // The failing coder yields no container and prints nothing, so the count stays at three.
  EXPECT_EQ(Faceview::initWithCoder(&coder), nullptr);
  EXPECT_EQ(console.lines().size(), 3u);

  auto container = Faceview::init();
  auto first = container->subviews()[0];
  // Calling chooseFramework again appends a second face view after the first rather than replacing
  // it.
  container->chooseFramework();
  ASSERT_EQ(container->subviews().size(), 2u);
  EXPECT_EQ(container->subviews()[0], first);
  EXPECT_NE(std::dynamic_pointer_cast<ARKitFaceView>(container->subviews()[1]), nullptr);
}

// Without support, construction adds no subview and prints one line.
TEST(Faceview, StaysEmptyWithoutFaceTracking) {
  platform::arkit::SetFaceTrackingSupported(false);
  ConsoleCapture console;
  auto container = Faceview::init();
  // Support is restored right away, because this test has no fixture and so no TearDown to do it.
  platform::arkit::SetFaceTrackingSupported(true);
  EXPECT_TRUE(container->subviews().empty());
  EXPECT_EQ(console.lines(), std::vector<std::string>{"not supported on your model"});
}

// A container no shared_ptr owns, whether by value or in a unique_ptr, refuses chooseFramework
// with its name before it adds a subview or prints anything, with or without face tracking.
TEST(Faceview, AContainerNoSharedPtrOwnsRefusesToChooseBeforeAnything) {
  for (const bool supported : {true, false}) {
    platform::arkit::SetFaceTrackingSupported(supported);
    Faceview by_value(CGRectMake(0, 0, 320, 640));
    auto in_unique_ptr = std::make_unique<Faceview>(CGRectMake(0, 0, 320, 640));
    for (Faceview* container : {&by_value, in_unique_ptr.get()}) {
      SCOPED_TRACE(std::string(supported ? "face tracking" : "no face tracking") +
                   (container == &by_value ? ", by value" : ", in a unique_ptr"));
      ConsoleCapture console;
      EXPECT_EQ(platform::objc::NotOwnedOutcome([&] { container->chooseFramework(); }),
                "Faceview::chooseFramework");
      EXPECT_TRUE(container->subviews().empty());
      EXPECT_TRUE(console.lines().empty()) << testing::PrintToString(console.lines());
    }
  }
  // This restores support for later tests, since there is no fixture here.
  platform::arkit::SetFaceTrackingSupported(true);
}

}  // namespace
