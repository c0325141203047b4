/*
 * Implements the face view. The factories build it through the base view's Create helpers, and
 * lock-guarded accessors hold the latest face anchor and the three stored nodes.
 * finishInitialization makes the view the scene's and the session's delegate, takes the base model
 * as the overlay and starts face tracking. After that, the two renderer callbacks work as a pair:
 * rendererDidAddNode records a face anchor and asks createNode to fill a bare anchor node once,
 * and rendererDidUpdateNode reshapes the stored occluder on each anchor update. Removal from a
 * superview clears the placed objects and pauses the session.
 */
#include "views/arkit_face_view.h"

#include <string>
#include <utility>

#include "platform/scenekit/scn_geometry.h"
#include "platform/uikit/console.h"

// Uses a zero frame and default options, so a bare view's frame is CGRectZero.
std::shared_ptr<ARKitFaceView> ARKitFaceView::init() { return initWithFrame(CGRectZero, {}); }

std::shared_ptr<ARKitFaceView> ARKitFaceView::initWithFrame(CGRect frame, const Options& options) {
  return Create<ARKitFaceView>(frame, options);
}

std::shared_ptr<ARKitFaceView> ARKitFaceView::initWithCoder(NSCoder* coder) {
  return CreateFromCoder<ARKitFaceView>(coder);
}

// Each accessor reads or replaces one shared_ptr under nodes_mutex_, so the main and render
// threads see either the old pointer or the new one.
std::shared_ptr<ARFaceAnchor> ARKitFaceView::currentFaceAnchor() const {
  std::lock_guard<std::mutex> lock(nodes_mutex_);
  return current_face_anchor_;
}
void ARKitFaceView::setCurrentFaceAnchor(std::shared_ptr<ARFaceAnchor> anchor) {
  std::lock_guard<std::mutex> lock(nodes_mutex_);
  current_face_anchor_ = std::move(anchor);
}
std::shared_ptr<SCNNode> ARKitFaceView::contentNode() const {
  std::lock_guard<std::mutex> lock(nodes_mutex_);
  return content_node_;
}
void ARKitFaceView::setContentNode(std::shared_ptr<SCNNode> node) {
  std::lock_guard<std::mutex> lock(nodes_mutex_);
  content_node_ = std::move(node);
}
std::shared_ptr<SCNNode> ARKitFaceView::occlusionNode() const {
  std::lock_guard<std::mutex> lock(nodes_mutex_);
  return occlusion_node_;
}
void ARKitFaceView::setOcclusionNode(std::shared_ptr<SCNNode> node) {
  std::lock_guard<std::mutex> lock(nodes_mutex_);
  occlusion_node_ = std::move(node);
}
std::shared_ptr<VirtualObject> ARKitFaceView::faceOverlayContent() const {
  std::lock_guard<std::mutex> lock(nodes_mutex_);
  return face_overlay_content_;
}
void ARKitFaceView::setFaceOverlayContent(std::shared_ptr<VirtualObject> object) {
  std::lock_guard<std::mutex> lock(nodes_mutex_);
  face_overlay_content_ = std::move(object);
}

void ARKitFaceView::finishInitialization() {
  // The scene and the session keep the view as their delegate.
  auto self = SharedSelf<ARKitFaceView>("ARKitFaceView::finishInitialization");
  // The model is read before anything changes: without it the method only prints and returns,
  // leaving the delegates, lighting and tracking untouched.
  std::shared_ptr<VirtualObject> model = virtualObject();
  if (model == nullptr) {
    print("problem with model");
    return;
  }
  // The delegates are set before tracking restarts, so the anchors of the new run reach
  // rendererDidAddNode.
  setDelegate(self);
  session()->setDelegate(self);
  setAutomaticallyUpdatesLighting(true);
  // The overlay is stored before tracking restarts, so createNode for the first face anchor
  // already finds it.
  setFaceOverlayContent(model);
  // Only the first match of the recursive search is shown, so a second "ARKit_Mesh" node elsewhere
  // in the model stays hidden.
  if (auto mesh = model->childNodeWithName("ARKit_Mesh", /*recursively=*/true)) {
    mesh->setHidden(false);
  }
  resetTracking();
}

void ARKitFaceView::resetTracking() {
  // Without face-tracking support no run happens, but everything finishInitialization did before
  // this call still stands.
  if (!ARFaceTrackingConfiguration::isSupported()) return;
  auto configuration = ARFaceTrackingConfiguration::init();
  configuration->setLightEstimationEnabled(true);
  // Removing the existing anchors means the next face gets a fresh anchor node, which
  // rendererDidAddNode then fills with new nodes.
  session()->runWithConfiguration(
      configuration, ARSessionRunOptionResetTracking | ARSessionRunOptionRemoveExistingAnchors);
}

void ARKitFaceView::willMoveToSuperview(const std::shared_ptr<UIView>& newSuperview) {
  BaseARSCNView::willMoveToSuperview(newSuperview);
  // Only removal (a null superview) cleans up; a move to another superview keeps the session
  // running.
  if (newSuperview != nullptr) return;
  print("this view is removed");
  removeAllVirtualObjects();
  session()->pause();
}

void ARKitFaceView::sessionDidFailWithError(const std::shared_ptr<ARSession>&,
                                            const std::shared_ptr<NSError>& error) {
  // A null error and errors of other domains are dropped without printing.
  if (error == nullptr || error->domain() != ARErrorDomain) return;
  std::string message = error->localizedDescription();
  // The reason and the suggestion are each appended on a new line when present; for example,
  // "Lost." with only the suggestion "Move." gives "Lost.\nMove.".
  for (const std::optional<std::string>& part :
       {error->localizedFailureReason(), error->localizedRecoverySuggestion()}) {
    if (part.has_value()) message += "\n" + *part;
  }
  print("The AR session failed. " + message);
}

void ARKitFaceView::rendererDidAddNode(const std::shared_ptr<SCNSceneRenderer>& renderer,
                                       const std::shared_ptr<SCNNode>& node,
                                       const std::shared_ptr<ARAnchor>& anchor) {
  // Anchors that are not faces, such as planes, are neither recorded nor given content.
  auto face = std::dynamic_pointer_cast<ARFaceAnchor>(anchor);
  if (face == nullptr || node == nullptr) return;
  // The anchor is recorded before the child check, so a re-announced anchor still becomes current.
  setCurrentFaceAnchor(face);
  // A node that already has children keeps them, so a repeated add never stacks a second content
  // subtree.
  if (!node->childNodes().empty()) return;
  if (auto content = createNode(renderer, anchor)) node->addChildNode(content);
}

std::shared_ptr<SCNNode> ARKitFaceView::createNode(
    const std::shared_ptr<SCNSceneRenderer>& renderer, const std::shared_ptr<ARAnchor>& anchor) {
  // Face geometry needs the view's device, so only an AR scene view as renderer can yield content.
  auto view = std::dynamic_pointer_cast<ARSCNView>(renderer);
  if (view == nullptr || std::dynamic_pointer_cast<ARFaceAnchor>(anchor) == nullptr) {
    return nullptr;
  }
  std::shared_ptr<ARSCNFaceGeometry> geometry =
      ARSCNFaceGeometry::faceGeometryWithDevice(view->device());
  if (geometry == nullptr) return nullptr;
  // With no colour written, the occluder is invisible but still stands in front of any overlay
  // parts behind the face.
  if (auto material = geometry->firstMaterial())
    material->setColorBufferWriteMask(SCNColorMaskNone);

  auto occlusion = SCNNode::nodeWithGeometry(geometry);
  // Order -1 draws the occluder before the overlay, which has the default order 0.
  occlusion->setRenderingOrder(-1);
  auto content = SCNNode::node();
  content->addChildNode(occlusion);
  // Without an overlay the occluder stands alone.
  if (auto overlay = faceOverlayContent()) content->addChildNode(overlay);
  {
    // Both nodes are stored under one lock, so a reader never pairs the occluder of one build with
    // the content of another. Adding the overlay to the new content node moves it out of the
    // previous one.
    std::lock_guard<std::mutex> lock(nodes_mutex_);
    occlusion_node_ = occlusion;
    content_node_ = content;
  }
  return content;
}

void ARKitFaceView::rendererDidUpdateNode(const std::shared_ptr<SCNSceneRenderer>&,
                                          const std::shared_ptr<SCNNode>&,
                                          const std::shared_ptr<ARAnchor>& anchor) {
  // The update uses the stored occluder, not the given node. So an update before any content
  // exists does nothing, and so does one for an anchor that is not a face.
  std::shared_ptr<SCNNode> occlusion = occlusionNode();
  if (occlusion == nullptr) return;
  auto geometry = std::dynamic_pointer_cast<ARSCNFaceGeometry>(occlusion->geometry());
  auto face = std::dynamic_pointer_cast<ARFaceAnchor>(anchor);
  if (geometry == nullptr || face == nullptr) return;
  geometry->updateFromFaceGeometry(face->geometry());
}
