#ifndef PLATFORM_ARKIT_AR_SCN_VIEW_H_
#define PLATFORM_ARKIT_AR_SCN_VIEW_H_

// The AR scene view: a scene view with its own AR session. Each rendered frame it moves its
// camera node to the session's current camera pose and turns the session's anchor changes
// since the last frame into nodes and renderer callbacks, on the render thread:
//
//   added:   node = delegate's rendererNodeForAnchor (an empty node when it gives none), placed
//            at the anchor's transform under the scene's root, then rendererDidAddNode;
//   updated: the anchor's node follows its transform, then rendererDidUpdateNode;
//   removed: the node leaves the scene, then rendererDidRemoveNode.
//
//   auto view = ARSCNView::initWithFrame(CGRectMake(0, 0, 390, 844), {});
//   view->setDelegate(my_delegate);                    // an ARSCNViewDelegate
//   platform::arkit::AddAnchor(*view->session(), anchor);
//   platform::scenekit::RenderFrame(*view, 0.016);     // rendererDidAddNode on the render thread
//   auto query = view->raycastQueryFromPoint(point, ARRaycastTargetEstimatedPlane,
//                                           ARRaycastTargetAlignmentAny);
//
// raycastQueryFromPoint aims from the camera through the point (null when the scripted world
// says no query can be formed there). Thread-safe like the scene view.
//
// Null arguments: after setScene(null) the anchors' nodes are still made, placed and reported,
// in no scene; after setPointOfView(null) no camera node follows the session (the default
// camera, scn_view.h). nodeForAnchor and anchorForNode find nothing for null;
// faceGeometryWithDevice(null) is null; updateFromFaceGeometry(null) records a null shape;
// setDelegate with an empty pointer leaves the view without one.
//
// The public constructor makes the view initWithFrame makes: a scene with a camera node as its
// point of view, and a session whose anchors it observes from the start. A view no shared_ptr
// owns (kept by value, as a member or in a unique_ptr) works the same: its frames turn the anchor
// changes into nodes and callbacks, the delegate getting a pointer to the view that owns nothing
// and serves that call only. As on the scene view, snapshot() throws
// platform::objc::NotOwnedBySharedPtr on such a view and the UIView calls follow UIView's rule.
// A session that outlives its view stops reporting to it when the view goes.

#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/arkit/ar_session.h"
#include "platform/scenekit/scn_view.h"

// Face geometry for SceneKit: a mesh that follows a tracked face. Made for the view's Metal
// device; null without a device or when the device yields no face geometry
// (platform::arkit::SetFaceGeometryAvailable(false)). Updates are recorded.
class ARSCNFaceGeometry : public SCNGeometry {
 public:
  static std::shared_ptr<ARSCNFaceGeometry> faceGeometryWithDevice(
      const std::shared_ptr<MTLDevice>& device);
  ARSCNFaceGeometry() : SCNGeometry("face", {-0.08f, -0.12f, -0.06f}, {0.08f, 0.1f, 0.08f}) {}
  void updateFromFaceGeometry(const std::shared_ptr<ARFaceGeometry>& geometry);
  int updateCount() const;
  std::shared_ptr<ARFaceGeometry> lastFaceGeometry() const;

 private:
  mutable std::mutex update_mutex_;
  int updates_ = 0;
  std::shared_ptr<ARFaceGeometry> last_;
};

namespace platform::arkit {
void SetFaceGeometryAvailable(bool available);
}  // namespace platform::arkit

class ARSCNViewDelegate : public SCNSceneRendererDelegate {
 public:
  // renderer:nodeForAnchor:
  virtual std::shared_ptr<SCNNode> rendererNodeForAnchor(
      const std::shared_ptr<SCNSceneRenderer>& /*renderer*/,
      const std::shared_ptr<ARAnchor>& /*anchor*/) {
    return nullptr;
  }
  // renderer:didAddNode:forAnchor:
  virtual void rendererDidAddNode(const std::shared_ptr<SCNSceneRenderer>& /*renderer*/,
                                  const std::shared_ptr<SCNNode>& /*node*/,
                                  const std::shared_ptr<ARAnchor>& /*anchor*/) {}
  // renderer:didUpdateNode:forAnchor:
  virtual void rendererDidUpdateNode(const std::shared_ptr<SCNSceneRenderer>& /*renderer*/,
                                     const std::shared_ptr<SCNNode>& /*node*/,
                                     const std::shared_ptr<ARAnchor>& /*anchor*/) {}
  // renderer:didRemoveNode:forAnchor:
  virtual void rendererDidRemoveNode(const std::shared_ptr<SCNSceneRenderer>& /*renderer*/,
                                     const std::shared_ptr<SCNNode>& /*node*/,
                                     const std::shared_ptr<ARAnchor>& /*anchor*/) {}
};

class ARSCNView : public SCNView {
 public:
  static std::shared_ptr<ARSCNView> initWithFrame(CGRect frame, const Options& options);

  explicit ARSCNView(CGRect frame = CGRectZero, Options options = {});

  // The session, created with the view, which observes its anchors from then on.
  std::shared_ptr<ARSession> session();
  // Sets the delegate of the scene view as well.
  void setDelegate(std::weak_ptr<ARSCNViewDelegate> delegate);
  std::shared_ptr<ARSCNViewDelegate> arDelegate() const;

  bool automaticallyUpdatesLighting() const;
  void setAutomaticallyUpdatesLighting(bool on);

  std::shared_ptr<ARRaycastQuery> raycastQueryFromPoint(CGPoint point, ARRaycastTarget target,
                                                        ARRaycastTargetAlignment alignment);
  std::shared_ptr<SCNNode> nodeForAnchor(const std::shared_ptr<ARAnchor>& anchor) const;
  std::shared_ptr<ARAnchor> anchorForNode(const std::shared_ptr<SCNNode>& node) const;

 protected:
  void RenderFrameWork(double time) override;

 private:
  // The session's anchor changes since the last frame.
  struct PendingChanges {
    std::mutex mutex;
    std::vector<std::pair<ARAnchorChange, std::shared_ptr<ARAnchor>>> changes;
  };

  // Moves the point of view, if any, to the session's current camera pose, if any.
  void FollowCamera();

  const std::shared_ptr<ARSession> session_ = ARSession::init();
  const std::shared_ptr<PendingChanges> pending_ = std::make_shared<PendingChanges>();
  mutable std::mutex mutex_;
  std::weak_ptr<ARSCNViewDelegate> ar_delegate_;
  bool updates_lighting_ = true;
  std::map<std::shared_ptr<ARAnchor>, std::shared_ptr<SCNNode>> nodes_;
};

#endif  // PLATFORM_ARKIT_AR_SCN_VIEW_H_
