// Every pointer and function parameter of the ARKit stand-in's calls, given a null: allowed and
// harmless, or refused at the call with a std::invalid_argument naming the call and the
// parameter. Each row then drives the session, the main queue and a frame, where a kept null
// would be used.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/arkit/ar_coaching_overlay_view.h"
#include "platform/arkit/ar_scn_view.h"
#include "platform/arkit/ar_session.h"
#include "platform/dispatch/dispatch.h"
#include "platform/objc/null_argument_testing.h"

namespace {

// Translation to height y, two units ahead of the origin; StillWorks and the scene row read this
// height back from nodes.
simd_float4x4 Up(float y) {
  simd_float4x4 m = matrix_identity_float4x4;
  m.columns[3] = {0, y, -2, 1};
  return m;
}

// Counts what the view and the session report.
class Recorder : public ARSCNViewDelegate, public ARSessionDelegate {
 public:
  // Keeps the most recent node so that the scene row can check its parent and its height.
  void rendererDidAddNode(const std::shared_ptr<SCNSceneRenderer>&,
                          const std::shared_ptr<SCNNode>& node,
                          const std::shared_ptr<ARAnchor>&) override {
    ++added;
    last_node = node;
  }
  void sessionDidUpdateFrame(const std::shared_ptr<ARSession>&,
                             const std::shared_ptr<ARFrame>&) override {
    ++frames;
  }
  int added = 0;
  int frames = 0;
  std::shared_ptr<SCNNode> last_node;
};

// A running AR view whose world answers every raycast with one floor hit.
struct AR {
  // Members initialise in declaration order: the view first, then the session taken from it.
  std::shared_ptr<ARSCNView> view = ARSCNView::initWithFrame(CGRectMake(0, 0, 400, 800), {});
  std::shared_ptr<ARSession> session = view->session();
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  // A straight-ahead ray from the origin; the constructor's handler answers any query with one
  // default hit.
  ARRaycastQuery query{
      {0, 0, 0}, {0, 0, -1}, ARRaycastTargetEstimatedPlane, ARRaycastTargetAlignmentAny};

  // The constructor leaves runCount at 1. The test checks it is still 1 after each row, so no row
  // may rerun the session.
  AR() {
    view->setDelegate(recorder);
    session->setDelegate(recorder);
    session->runWithConfiguration(ARWorldTrackingConfiguration::init(), 0);
    platform::arkit::SetRaycastHandler(*session, [](const ARRaycastQuery&) {
      return std::vector<ARRaycastResult>{ARRaycastResult{}};
    });
  }

  // An anchor the world finds becomes a node in the next frame; frames reach the session's
  // delegate; raycasts hit.
  void StillWorks() {
    // Counts are taken first, so rows that already added nodes or pushed frames must still see
    // exactly one more of each.
    const int added = recorder->added;
    const int frames = recorder->frames;
    platform::arkit::AddAnchor(*session, std::make_shared<ARAnchor>(Up(1), "found"));
    // The frame reaches the delegate only after the queue runs, and the found anchor becomes a
    // node only when the view renders.
    platform::arkit::PushFrame(*session, 1);
    platform::dispatch::RunUntilIdle();
    view->RenderFrame(1);
    EXPECT_TRUE(session->isRunning());
    EXPECT_EQ(recorder->added, added + 1);
    EXPECT_EQ(recorder->frames, frames + 1);
    EXPECT_EQ(session->raycast(query).size(), 1u);
  }
};

// A row with the default outcome must complete without being refused; any other row gives the
// exact refusal message, naming the call and the parameter.
struct Row {
  std::string name;
  std::function<void(AR& ar)> call;
  std::string outcome = "works";
};

TEST(ARKitNullArguments, AreAllowedOrRefusedAtTheCall) {
  const std::vector<Row> rows = {
      // The session.
      {"ARSession::runWithConfiguration(null)",
       [](AR& ar) { ar.session->runWithConfiguration(nullptr, 0); },
       "ARSession::runWithConfiguration: configuration must not be null"},
      {"ARSession::AddAnchorObserver with an empty observer",
       [](AR& ar) { ar.session->AddAnchorObserver(ar.recorder, nullptr); },
       "ARSession::AddAnchorObserver: observer must not be empty"},
      {"platform::arkit::FailSession(null)",
       [](AR& ar) { platform::arkit::FailSession(*ar.session, nullptr); },
       "ARSession::Fail: error must not be null"},
      {"ARSession::setDelegateQueue(null): the main queue",
       [](AR& ar) {
         // With the queue reset to the main queue, the frame still arrives exactly once after
         // pumping.
         ar.session->setDelegateQueue(nullptr);
         platform::arkit::PushFrame(*ar.session, 0);
         platform::dispatch::RunUntilIdle();
         EXPECT_EQ(ar.recorder->frames, 1);
       }},
      {"ARSession::setDelegate with an empty pointer, then back",
       [](AR& ar) {
         // An empty delegate hears nothing; the recorder is set back so that StillWorks can count
         // its frame.
         ar.session->setDelegate({});
         platform::arkit::PushFrame(*ar.session, 0);
         platform::dispatch::RunUntilIdle();
         EXPECT_EQ(ar.recorder->frames, 0);
         ar.session->setDelegate(ar.recorder);
       }},
      {"the anchor calls with a null anchor",
       [](AR& ar) {
         // Every anchor call does nothing with null, so the list stays empty and the anchor
         // StillWorks adds is the first.
         ar.session->addAnchor(nullptr);
         ar.session->removeAnchor(nullptr);
         platform::arkit::AddAnchor(*ar.session, nullptr);
         platform::arkit::UpdateAnchor(*ar.session, nullptr, Up(2));
         platform::arkit::RemoveAnchor(*ar.session, nullptr);
         EXPECT_TRUE(ar.session->anchors().empty());
       }},
      {"platform::arkit::SetRaycastHandler with an empty handler, then back",
       [](AR& ar) {
         // An empty handler makes raycasts find nothing; the one-hit handler is restored because
         // StillWorks expects one result.
         platform::arkit::SetRaycastHandler(*ar.session, nullptr);
         EXPECT_TRUE(ar.session->raycast(ar.query).empty());
         platform::arkit::SetRaycastHandler(*ar.session, [](const ARRaycastQuery&) {
           return std::vector<ARRaycastResult>{ARRaycastResult{}};
         });
       }},
      {"ARSession::trackedRaycast with an empty handler",
       [](AR& ar) { EXPECT_EQ(ar.session->trackedRaycast(ar.query, nullptr), nullptr); }},
      // Objects a host or the world makes.
      {"ARFrame without a camera", [](AR&) { ARFrame frame(0, nullptr, {}); },
       "ARFrame::ARFrame: camera must not be null"},
      {"ARFrame with a null anchor",
       [](AR&) {
         // A null anchor in a frame is kept as given, so the frame's list has one entry.
         const ARFrame frame(
             0, std::make_shared<ARCamera>(ARTrackingStateNormal, ARTrackingStateReasonNone, Up(0)),
             {nullptr});
         EXPECT_EQ(frame.anchors().size(), 1u);
       }},
      {"ARTrackedRaycast with an empty handler",
       [](AR& ar) {
         // The raycast is owned by a shared_ptr, so Deliver can queue; with an empty handler the
         // update is dropped when the queue runs.
         auto tracked =
             std::make_shared<ARTrackedRaycast>(ar.query, nullptr, dispatch_get_main_queue());
         platform::arkit::PushTrackedRaycastUpdate(*tracked, {ARRaycastResult{}});
         platform::dispatch::RunUntilIdle();
       }},
      {"ARTrackedRaycast with a null queue: the main queue",
       [](AR& ar) {
         int updates = 0;
         auto tracked = std::make_shared<ARTrackedRaycast>(
             ar.query, [&](const std::vector<ARRaycastResult>&) { ++updates; }, nullptr);
         platform::arkit::PushTrackedRaycastUpdate(*tracked, {});
         platform::dispatch::RunUntilIdle();
         EXPECT_EQ(updates, 1);
       }},
      {"ARFaceAnchor without a geometry",
       [](AR& ar) {
         // A face anchor without a geometry is found and rendered, and its geometry stays null
         // throughout.
         auto face = std::make_shared<ARFaceAnchor>(Up(0), nullptr);
         face->SetGeometry(nullptr);
         platform::arkit::AddAnchor(*ar.session, face);
         ar.view->RenderFrame(0);
         EXPECT_EQ(face->geometry(), nullptr);
       }},
      // The view.
      {"ARSCNView::setScene(null): anchors' nodes in no scene",
       [](AR& ar) {
         // Without a scene, the anchor's node is still made and placed at the anchor's height 3,
         // but it is attached nowhere; the scene is restored for StillWorks.
         auto scene = ar.view->scene();
         ar.view->setScene(nullptr);
         platform::arkit::AddAnchor(*ar.session, std::make_shared<ARAnchor>(Up(3), "sceneless"));
         ar.view->RenderFrame(0);
         ASSERT_NE(ar.recorder->last_node, nullptr);
         EXPECT_EQ(ar.recorder->last_node->parentNode(), nullptr);
         EXPECT_EQ(ar.recorder->last_node->simdWorldPosition().y, 3);
         ar.view->setScene(scene);
       }},
      {"ARSCNView::setPointOfView(null): no camera node follows",
       [](AR& ar) {
         // With no point of view, a frame still renders, and a query can still be formed from the
         // centre of the view.
         ar.view->setPointOfView(nullptr);
         platform::arkit::PushFrame(*ar.session, 0);
         platform::dispatch::RunUntilIdle();
         ar.view->RenderFrame(0);
         EXPECT_NE(ar.view->raycastQueryFromPoint({200, 400}, ARRaycastTargetEstimatedPlane,
                                                  ARRaycastTargetAlignmentAny),
                   nullptr);
       }},
      {"ARSCNView::nodeForAnchor(null), anchorForNode(null), setDelegate({})",
       [](AR& ar) {
         EXPECT_EQ(ar.view->nodeForAnchor(nullptr), nullptr);
         EXPECT_EQ(ar.view->anchorForNode(nullptr), nullptr);
         ar.view->setDelegate({});
         ar.view->RenderFrame(0);
         ar.view->setDelegate(ar.recorder);
       }},
      {"ARSCNFaceGeometry with a null device or face geometry",
       [](AR& ar) {
         // Updating with a null face geometry still counts as an update, and null becomes the last
         // geometry.
         EXPECT_EQ(ARSCNFaceGeometry::faceGeometryWithDevice(nullptr), nullptr);
         auto geometry = ARSCNFaceGeometry::faceGeometryWithDevice(ar.view->device());
         ASSERT_NE(geometry, nullptr);
         geometry->updateFromFaceGeometry(nullptr);
         EXPECT_EQ(geometry->updateCount(), 1);
         EXPECT_EQ(geometry->lastFaceGeometry(), nullptr);
       }},
      {"ARCoachingOverlayView::setSession(null) and setDelegate({})",
       [](AR&) {
         // An overlay with no session and no delegate can still be made active and asked to reset.
         auto overlay = ARCoachingOverlayView::init();
         overlay->setSession(nullptr);
         overlay->setDelegate({});
         platform::arkit::SetCoachingActive(*overlay, true);
         platform::arkit::RequestSessionReset(*overlay);
         EXPECT_TRUE(overlay->isActive());
       }},
  };
  // Each row gets a fresh AR, so state a row changed or refused cannot leak into the next row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AR ar;

    // The outcome must match exactly. The run count then shows the row neither reran nor stopped
    // the session, and StillWorks shows that nothing the row left behind breaks anchors, frames or
    // raycasts.
    EXPECT_EQ(platform::objc::NullArgumentOutcome([&] { row.call(ar); }), row.outcome);

    EXPECT_EQ(ar.session->runCount(), 1);
    ar.StillWorks();
  }
}

}  // namespace
