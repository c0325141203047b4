/*
 * Exercises the scripted ARKit session together with the AR scene view. A test scripts the world
 * through the platform::arkit functions: raycast answers, tracked-raycast updates, anchors,
 * tracking state, frames and failure. It then drives the main queue with
 * platform::dispatch::RunUntilIdle and the view with platform::scenekit::RenderFrame, and checks
 * what the delegates recorded. Session delegate calls and tracked-raycast handlers arrive only
 * when the queue runs, and anchor changes become node callbacks only in the view's next rendered
 * frame, so each check follows the matching pump. The Recorder delegate turns every callback into
 * a string so that a whole sequence is compared at once.
 */
#include "platform/arkit/ar_session.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/arkit/ar_scn_view.h"

namespace {

// Identity matrix with its translation column set, so At(0, -1, -2) places a point one unit down
// and two units ahead; the tests read the height back from columns[3].y or a node's world
// position.
simd_float4x4 At(float x, float y, float z) {
  simd_float4x4 m = matrix_identity_float4x4;
  m.columns[3] = {x, y, z, 1};
  return m;
}

TEST(ARSession, ScriptedRaycastsAndTrackedRaycasts) {
  auto view = ARSCNView::initWithFrame(CGRectMake(0, 0, 400, 800), {});
  auto session = view->session();
  session->runWithConfiguration(ARWorldTrackingConfiguration::init(), 0);
  std::vector<ARRaycastQuery> asked;
  // The handler records each query it is asked, which lets the test see that one raycast reached
  // it exactly once; it answers every query with one hit at height -1.
  platform::arkit::SetRaycastHandler(*session, [&](const ARRaycastQuery& q) {
    asked.push_back(q);
    ARRaycastResult floor;
    floor.worldTransform = At(0, -1, -2);
    return std::vector<ARRaycastResult>{floor};
  });

  // Point (200, 400) is the centre of the 400x800 frame, so with the camera still at identity the
  // ray points straight ahead along -z.
  auto query = view->raycastQueryFromPoint({200, 400}, ARRaycastTargetEstimatedPlane,
                                           ARRaycastTargetAlignmentAny);
  ASSERT_NE(query, nullptr);
  EXPECT_NEAR(query->direction.z, -1, 1e-5);  // through the centre, straight ahead
  EXPECT_EQ(query->target, ARRaycastTargetEstimatedPlane);
  EXPECT_EQ(query->targetAlignment, ARRaycastTargetAlignmentAny);
  auto results = session->raycast(*query);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].worldTransform.columns[3].y, -1);
  EXPECT_EQ(asked.size(), 1u);

  // With queries not formable, the view returns null for any point; formability is switched back
  // on before the tracked part reuses the query.
  platform::arkit::SetQueriesFormable(*session, false);
  EXPECT_EQ(view->raycastQueryFromPoint({1, 1}, ARRaycastTargetEstimatedPlane,
                                        ARRaycastTargetAlignmentHorizontal),
            nullptr);
  platform::arkit::SetQueriesFormable(*session, true);

  std::vector<size_t> updates;
  auto tracked = session->trackedRaycast(*query, [&](std::vector<ARRaycastResult> r) {
    updates.push_back(r.size());
  });
  ASSERT_NE(tracked, nullptr);
  EXPECT_EQ(session->TrackedRaycasts().size(), 1u);
  // Two updates are queued, one with the single result and one empty; neither handler call runs
  // until the queue is pumped, and then they run in push order, giving sizes 1 and then 0.
  platform::arkit::PushTrackedRaycastUpdate(*tracked, results);
  platform::arkit::PushTrackedRaycastUpdate(*tracked, {});
  EXPECT_TRUE(updates.empty());  // delivered on the main queue
  platform::dispatch::RunUntilIdle();
  EXPECT_EQ(updates, (std::vector<size_t>{1, 0}));
  platform::arkit::PushTrackedRaycastUpdate(*tracked, results);
  // The third update is already on the queue when tracking stops, yet it is dropped, so the count
  // stays at 2.
  tracked->stopTracking();  // drops the queued update too
  platform::dispatch::RunUntilIdle();
  EXPECT_EQ(updates.size(), 2u);

  // Once grants are declined, trackedRaycast returns null; after pause, raycast returns empty even
  // though the handler would still answer with one hit.
  platform::arkit::SetTrackedRaycastsGranted(*session, false);
  EXPECT_EQ(session->trackedRaycast(*query, [](std::vector<ARRaycastResult>) {}), nullptr);
  session->pause();
  EXPECT_TRUE(session->raycast(*query).empty());
}

// Records each view and session callback as a string such as "add plane y=2", with the node's
// world height truncated to an int. It returns a node of its own only for anchors named "custom"
// and leaves the view to make the node for every other anchor.
class Recorder : public ARSCNViewDelegate, public ARSessionDelegate {
 public:
  std::shared_ptr<SCNNode> rendererNodeForAnchor(const std::shared_ptr<SCNSceneRenderer>&,
                                                 const std::shared_ptr<ARAnchor>& anchor) override {
    if (anchor->name() != "custom") return nullptr;
    custom = SCNNode::node();
    return custom;
  }
  void rendererDidAddNode(const std::shared_ptr<SCNSceneRenderer>& renderer,
                          const std::shared_ptr<SCNNode>& node,
                          const std::shared_ptr<ARAnchor>& anchor) override {
    renderers.push_back(renderer.get());
    events.push_back("add " + anchor->name() + " y=" +
                     std::to_string(int(node->simdWorldPosition().y)));
  }
  void rendererDidUpdateNode(const std::shared_ptr<SCNSceneRenderer>& renderer,
                             const std::shared_ptr<SCNNode>& node,
                             const std::shared_ptr<ARAnchor>& anchor) override {
    renderers.push_back(renderer.get());
    events.push_back("update " + anchor->name() + " y=" +
                     std::to_string(int(node->simdWorldPosition().y)));
  }
  void rendererDidRemoveNode(const std::shared_ptr<SCNSceneRenderer>& renderer,
                             const std::shared_ptr<SCNNode>&,
                             const std::shared_ptr<ARAnchor>& anchor) override {
    renderers.push_back(renderer.get());
    events.push_back("remove " + anchor->name());
  }
  void sessionDidUpdateFrame(const std::shared_ptr<ARSession>&,
                             const std::shared_ptr<ARFrame>& frame) override {
    events.push_back("frame " + std::to_string(int(frame->timestamp())) + " state " +
                     std::to_string(frame->camera()->trackingState()));
  }
  void sessionDidFailWithError(const std::shared_ptr<ARSession>&,
                               const std::shared_ptr<NSError>& error) override {
    events.push_back("failed " + error->domain());
  }
  void sessionCameraDidChangeTrackingState(const std::shared_ptr<ARSession>&,
                                           const std::shared_ptr<ARCamera>& camera) override {
    events.push_back("tracking " + std::to_string(camera->trackingState()));
  }
  std::vector<std::string> events;
  std::vector<const SCNSceneRenderer*> renderers;  // the view of each node callback
  std::shared_ptr<SCNNode> custom;
};

TEST(ARSCNView, AnchorChangesBecomeNodesAndCallbacksOnTheNextFrame) {
  auto view = ARSCNView::initWithFrame(CGRectMake(0, 0, 400, 800), {});
  auto recorder = std::make_shared<Recorder>();
  view->setDelegate(recorder);
  auto session = view->session();
  session->setDelegate(recorder);
  session->runWithConfiguration(ARWorldTrackingConfiguration::init(), 0);

  auto plane = std::make_shared<ARAnchor>(At(0, 2, 0), "plane");
  auto custom = std::make_shared<ARAnchor>(At(0, 5, 0), "custom");
  // One anchor is found by the world and one is added by the app. Both are announced to the view's
  // observer, but nothing reaches the delegate before a render, hence the empty check.
  platform::arkit::AddAnchor(*session, plane);
  session->addAnchor(custom);
  EXPECT_TRUE(recorder->events.empty());
  platform::scenekit::RenderFrame(*view, 1);
  // Callbacks come in the order the anchors were announced, and each node's height equals its
  // anchor's transform height.
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"add plane y=2", "add custom y=5"}));
  // The node the delegate returned for "custom" is the one the view maps to that anchor in both
  // directions, and it hangs under the scene's root.
  EXPECT_EQ(view->nodeForAnchor(custom), recorder->custom);
  EXPECT_EQ(view->anchorForNode(recorder->custom), custom);
  EXPECT_EQ(recorder->custom->parentNode(), view->scene()->rootNode());

  // An update, then a run that resets tracking and removes every anchor. The next frame reports
  // the update first and then one removal per anchor in the order they were added, and the
  // session's list ends empty.
  platform::arkit::UpdateAnchor(*session, plane, At(0, 3, 0));
  session->runWithConfiguration(ARWorldTrackingConfiguration::init(),
                                ARSessionRunOptionResetTracking |
                                    ARSessionRunOptionRemoveExistingAnchors);
  platform::scenekit::RenderFrame(*view, 2);
  EXPECT_EQ(recorder->events,
            (std::vector<std::string>{"add plane y=2", "add custom y=5", "update plane y=3",
                                      "remove plane", "remove custom"}));
  EXPECT_EQ(view->nodeForAnchor(plane), nullptr);
  EXPECT_TRUE(session->anchors().empty());

  recorder->events.clear();
  // The tracking change and the frame reach the session delegate through the main queue. The frame
  // carries the camera state set just before it, so both report 2 (ARTrackingStateNormal).
  platform::arkit::SetTrackingState(*session, ARTrackingStateNormal, ARTrackingStateReasonNone);
  platform::arkit::SetCameraTransform(*session, At(0, 1, 0));
  platform::arkit::PushFrame(*session, 7);
  platform::dispatch::RunUntilIdle();
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"tracking 2", "frame 7 state 2"}));
  platform::scenekit::RenderFrame(*view, 3);
  EXPECT_EQ(view->pointOfView()->simdWorldPosition().y, 1);  // the camera follows the frame

  recorder->events.clear();
  // Failing with an error hands its domain to the delegate once the queue runs, and leaves the
  // session not running.
  platform::arkit::FailSession(
      *session, NSError::errorWithDomain(ARErrorDomain, ARErrorCodeCameraUnauthorized, {}));
  platform::dispatch::RunUntilIdle();
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"failed " + ARErrorDomain}));
  EXPECT_FALSE(session->isRunning());
}

// A view no shared_ptr owns observes its session and turns the anchor changes into nodes and
// callbacks in its frames, as one made by initWithFrame; each callback is handed the view. A
// session that outlives such a view reports to it no more.
TEST(ARSCNView, AViewNoSharedPtrOwnsHandlesAnchorsInItsFrames) {
  // One view is kept by value and one in a unique_ptr, and both take the same steps; neither is
  // owned by a shared_ptr, unlike a view from initWithFrame.
  ARSCNView by_value(CGRectMake(0, 0, 400, 800));
  auto in_unique_ptr = std::make_unique<ARSCNView>(CGRectMake(0, 0, 400, 800));
  for (ARSCNView* view : {&by_value, in_unique_ptr.get()}) {
    SCOPED_TRACE(view == &by_value ? "by value" : "in a unique_ptr");
    auto recorder = std::make_shared<Recorder>();
    view->setDelegate(recorder);
    auto session = view->session();
    session->runWithConfiguration(ARWorldTrackingConfiguration::init(), 0);
    auto plane = std::make_shared<ARAnchor>(At(0, 2, 0), "plane");
    auto custom = std::make_shared<ARAnchor>(At(0, 5, 0), "custom");
    platform::arkit::AddAnchor(*session, plane);
    session->addAnchor(custom);
    platform::scenekit::RenderFrame(*view, 1);
    platform::arkit::UpdateAnchor(*session, plane, At(0, 3, 0));
    platform::arkit::RemoveAnchor(*session, custom);
    platform::scenekit::RenderFrame(*view, 2);

    // Four callbacks arrive, and each is handed a pointer equal to the view itself.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"add plane y=2", "add custom y=5",
                                                          "update plane y=3", "remove custom"}));
    EXPECT_EQ(recorder->renderers,
              std::vector<const SCNSceneRenderer*>(4, static_cast<const SCNSceneRenderer*>(view)));
    ASSERT_NE(view->nodeForAnchor(plane), nullptr);
    EXPECT_EQ(view->nodeForAnchor(plane)->parentNode(), view->scene()->rootNode());
    EXPECT_EQ(view->nodeForAnchor(custom), nullptr);
    // The removed custom node is detached from the root; recorder->custom still holds it, which is
    // why its parent can be read.
    EXPECT_EQ(recorder->custom->parentNode(), nullptr);
  }

  // The session is kept past the view's destruction. The late anchor is still stored, making two
  // with plane (custom was removed), but the view's observer is dropped with its owner.
  const std::shared_ptr<ARSession> session = in_unique_ptr->session();
  in_unique_ptr.reset();
  platform::arkit::AddAnchor(*session, std::make_shared<ARAnchor>(At(0, 1, 0), "late"));
  EXPECT_EQ(session->anchors().size(), 2u);
}

// A tracked raycast no shared_ptr owns stops and answers, but an update, which keeps its
// raycast until the handler ran on the queue, throws before anything is queued.
TEST(ARTrackedRaycast, AnUpdateOfARaycastNoSharedPtrOwnsThrowsAndQueuesNothing) {
  int updates = 0;
  // A raycast on the stack, owned by no shared_ptr; its update must throw, caught here as
  // std::bad_weak_ptr with a message naming Deliver, instead of queueing.
  ARTrackedRaycast raycast(
      {{0, 0, 0}, {0, 0, -1}, ARRaycastTargetEstimatedPlane, ARRaycastTargetAlignmentAny},
      [&](const std::vector<ARRaycastResult>&) { ++updates; }, dispatch_get_main_queue());
  try {
    platform::arkit::PushTrackedRaycastUpdate(raycast, {ARRaycastResult{}});
    ADD_FAILURE() << "no exception";
  } catch (const std::bad_weak_ptr& e) {
    // rfind(prefix, 0) == 0 holds only when the message starts with the prefix.
    EXPECT_EQ(std::string(e.what()).rfind("ARTrackedRaycast::Deliver needs an object owned", 0), 0u)
        << e.what();
  }
  // Pumping the queue shows that nothing was queued: the handler never ran, and the raycast keeps
  // tracking until stopTracking.
  platform::dispatch::RunUntilIdle();
  EXPECT_EQ(updates, 0);
  EXPECT_TRUE(raycast.isTracking());
  raycast.stopTracking();
  EXPECT_FALSE(raycast.isTracking());
}

// Removing the anchors announces each; an observer that lets go of the last reference to the
// session on the first still hears the rest from a live session, which goes once the run
// returns.
TEST(ARSession, AnObserverThatLetsGoOfTheSessionHearsEveryRemoval) {
  // The test's shared_ptr is the session's only owner, and the observer resets it on the first
  // removal it hears.
  auto session = ARSession::init();
  std::weak_ptr<ARSession> weak = session;
  session->addAnchor(std::make_shared<ARAnchor>(At(0, 1, 0), "a"));
  session->addAnchor(std::make_shared<ARAnchor>(At(0, 2, 0), "b"));
  auto owner = std::make_shared<int>(0);
  std::vector<std::string> heard;
  // The owner int lives for the whole test, which keeps the observer registered.
  session->AddAnchorObserver(
      owner, [&](ARAnchorChange change, const std::shared_ptr<ARAnchor>& anchor) {
        if (change != ARAnchorChange::kRemoved) return;
        session.reset();
        heard.push_back(anchor->name() + (weak.expired() ? " from a destroyed session" : ""));
      });

  // The run is called through a reference, so the call holds no shared_ptr of its own. The session
  // must stay alive through both removals (neither name gets the suffix) and be destroyed once
  // runWithConfiguration returns.
  ARSession& running = *session;
  running.runWithConfiguration(ARWorldTrackingConfiguration::init(),
                               ARSessionRunOptionRemoveExistingAnchors);

  EXPECT_EQ(heard, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(weak.expired()) << "the session outlived the run";
}

// The anchor's geometry is replaced with a two-vertex mesh before the update, so a vertexCount of
// 2 shows that the latest face shape was the one used.
TEST(ARSCNFaceGeometry, FollowsFaceAnchorsAndCanBeUnavailable) {
  auto view = ARSCNView::initWithFrame(CGRectZero, {});
  auto geometry = ARSCNFaceGeometry::faceGeometryWithDevice(view->device());
  ASSERT_NE(geometry, nullptr);
  geometry->firstMaterial()->setColorBufferWriteMask(SCNColorMaskNone);
  EXPECT_EQ(geometry->firstMaterial()->colorBufferWriteMask(), SCNColorMaskNone);
  auto face = std::make_shared<ARFaceAnchor>(
      At(0, 0, -0.5f), std::make_shared<ARFaceGeometry>(std::vector<simd_float3>{{0, 0, 0}}));
  face->SetGeometry(std::make_shared<ARFaceGeometry>(std::vector<simd_float3>{{0, 0, 0}, {1, 0, 0}}));
  geometry->updateFromFaceGeometry(face->geometry());
  EXPECT_EQ(geometry->updateCount(), 1);
  EXPECT_EQ(geometry->lastFaceGeometry()->vertexCount(), 2u);
  // Upcasting and then casting back with dynamic_pointer_cast shows that ARSCNFaceGeometry is an
  // SCNGeometry.
  std::shared_ptr<SCNGeometry> as_scn = geometry;
  EXPECT_NE(std::dynamic_pointer_cast<ARSCNFaceGeometry>(as_scn), nullptr);

  // No geometry is made without a device, nor while face geometry is unavailable; availability is
  // restored so that later tests are not affected.
  EXPECT_EQ(ARSCNFaceGeometry::faceGeometryWithDevice(nullptr), nullptr);
  platform::arkit::SetFaceGeometryAvailable(false);
  EXPECT_EQ(ARSCNFaceGeometry::faceGeometryWithDevice(view->device()), nullptr);
  platform::arkit::SetFaceGeometryAvailable(true);
}

// Support flags are global, so the test sets face tracking back to supported after turning it off.
TEST(ARConfiguration, SupportIsSwitchedByTests) {
  EXPECT_TRUE(ARFaceTrackingConfiguration::isSupported());
  platform::arkit::SetFaceTrackingSupported(false);
  EXPECT_FALSE(ARFaceTrackingConfiguration::isSupported());
  platform::arkit::SetFaceTrackingSupported(true);
  EXPECT_TRUE(ARWorldTrackingConfiguration::isSupported());
}

}  // namespace
