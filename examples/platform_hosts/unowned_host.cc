// A host that keeps platform objects by value and in unique_ptrs, as their public constructors
// allow, and calls them: each call either works or throws platform::objc::NotOwnedBySharedPtr
// (a std::bad_weak_ptr naming the call) on this thread before it changes anything, as the
// classes' headers say. Exits with status 1 when a call does something else.
#include <chrono>
#include <cstdio>
#include <future>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/arkit/ar_scn_view.h"
#include "platform/arkit/ar_session.h"
#include "platform/fetcher/http_fetcher.h"
#include "platform/foundation/ns_error.h"
#include "platform/foundation/ns_operation_queue.h"
#include "platform/foundation/ns_url_session.h"
#include "platform/metal/metal.h"
#include "platform/objc/shared_self.h"
#include "platform/quartzcore/ca_layer.h"
#include "platform/scenekit/scn_node.h"
#include "platform/scenekit/scn_scene.h"
#include "platform/scenekit/scn_view.h"
#include "platform/uikit/ui_button.h"
#include "platform/uikit/ui_gesture_recognizer.h"
#include "platform/uikit/ui_image.h"
#include "platform/uikit/ui_view.h"

namespace {

int failures = 0;

void Check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok    " : "FAILED", what.c_str());
  if (!ok) ++failures;
}

// "works", or the call a NotOwnedBySharedPtr names; a host's own catch of std::bad_weak_ptr
// catches it.
std::string Outcome(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::bad_weak_ptr& e) {
    const std::string what = e.what();
    if (dynamic_cast<const platform::objc::NotOwnedBySharedPtr*>(&e) == nullptr) {
      return "a bare bad_weak_ptr";
    }
    return what.substr(0, what.find(" needs "));
  }
  return "works";
}

void Expect(const std::string& expected, const std::function<void()>& call,
            const std::string& what) {
  const std::string got = Outcome(call);
  Check(got == expected, what + ": " + got);
}

void Views(UIView& view, const std::string& kept) {
  view.setTag(7);
  Expect("works", [&] { view.setHidden(false); }, kept + " view: setHidden");
  auto child = UIView::init();
  Expect("UIView::addSubview", [&] { view.addSubview(child); }, kept + " view: addSubview");
  Check(child->superview() == nullptr && view.subviews().empty(),
        kept + " view: the child stays without a superview");
  Expect("UIView::widthAnchor", [&] { view.widthAnchor()->constraintEqualToConstant(10); },
         kept + " view: a constraint on its width");
  Check(view.constraints().empty(), kept + " view: no constraint installed");
  auto owned = UIView::init();
  Expect("UIView::topAnchor",
         [&] { owned->topAnchor()->constraintEqualToAnchor(view.topAnchor(), 0); },
         kept + " view: as a constraint's second item");
  Expect("UIView::safeAreaLayoutGuide", [&] { view.safeAreaLayoutGuide(); },
         kept + " view: safeAreaLayoutGuide");
  auto recognizer = UIGestureRecognizer::initWithTarget(std::weak_ptr<void>(), nullptr);
  Expect("UIView::addGestureRecognizer", [&] { view.addGestureRecognizer(recognizer); },
         kept + " view: addGestureRecognizer");
  Check(recognizer->view() == nullptr && view.gestureRecognizers().empty(),
        kept + " view: the recogniser stays without a view");
  Expect("UIView::viewWithTag", [&] { view.viewWithTag(7); }, kept + " view: viewWithTag of itself");
  UIGraphicsBeginImageContext(CGSizeMake(10, 10));
  Expect("UIView::drawViewHierarchyInRect",
         [&] { view.drawViewHierarchyInRect(view.bounds(), false); },
         kept + " view: drawViewHierarchyInRect");
  UIGraphicsEndImageContext();
}

void Button(UIButton& button, const std::string& kept) {
  const UIControl* sender = nullptr;
  auto target = std::make_shared<int>(0);
  button.addTarget(
      target, [&](const std::shared_ptr<UIControl>& s) { sender = s.get(); },
      UIControlEventTouchUpInside);
  Expect("works", [&] { button.sendActionsForControlEvents(UIControlEventTouchUpInside); },
         kept + " button: sendActionsForControlEvents");
  Check(sender == &button, kept + " button: the action's sender is the button");
}

void Layer(CALayer& layer, const std::string& kept) {
  auto old_parent = CALayer::layer();
  auto sublayer = CALayer::layer();
  old_parent->addSublayer(sublayer);
  Expect("CALayer::addSublayer", [&] { layer.addSublayer(sublayer); },
         kept + " layer: addSublayer");
  Check(sublayer->superlayer() == old_parent && layer.sublayers().empty(),
        kept + " layer: the sublayer stays where it was");
}

void Metal(MTLDevice& device, MTLBuffer& buffer, MTLCommandBuffer& commands,
           const std::string& kept) {
  Expect("MTLDevice::newCommandQueue", [&] { device.newCommandQueue(); },
         kept + " device: newCommandQueue");
  Expect("works", [&] { device.newBufferWithLength(16, 0); }, kept + " device: newBufferWithLength");
  auto descriptor =
      MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(MTLPixelFormatRGBA8Unorm, 2, 2, false);
  Expect("MTLBuffer::newTextureWithDescriptor",
         [&] { buffer.newTextureWithDescriptor(descriptor, 0, 8); },
         kept + " buffer: newTextureWithDescriptor");
  Expect("MTLCommandBuffer::computeCommandEncoder", [&] { commands.computeCommandEncoder(); },
         kept + " command buffer: computeCommandEncoder");
  const MTLCommandBuffer* handed = nullptr;
  commands.addCompletedHandler([&](const std::shared_ptr<MTLCommandBuffer>& b) { handed = b.get(); });
  Expect("works", [&] { commands.commit(); }, kept + " command buffer: commit after a refused encoder");
  Check(handed == &commands && commands.status() == MTLCommandBufferStatusCompleted,
        kept + " command buffer: completed, its handler handed the buffer");
}

// Counts its frames and keeps the renderer it was handed, as a delegate may.
class FrameCounter : public SCNSceneRendererDelegate {
 public:
  void rendererUpdateAtTime(const std::shared_ptr<SCNSceneRenderer>& renderer, double) override {
    ++frames;
    last = renderer.get();
  }
  int frames = 0;
  const SCNSceneRenderer* last = nullptr;
};

void Scene(SCNView& view, const std::string& kept) {
  view.setScene(SCNScene::scene());
  auto delegate = std::make_shared<FrameCounter>();
  view.setDelegate(delegate);
  Expect("works", [&] { platform::scenekit::RenderFrame(view, 1.0); }, kept + " view: RenderFrame");
  Check(delegate->frames == 1 && delegate->last == static_cast<SCNSceneRenderer*>(&view),
        kept + " view: the frame reached the delegate with the view");
  Expect("SCNView::snapshot", [&] { view.snapshot(); }, kept + " view: snapshot");
  Expect("works", [&] { platform::scenekit::RenderFrame(view, 2.0); },
         kept + " view: a second frame");
  view.StopRendering();
}

void Anchors(ARSCNView& view, const std::string& kept) {
  view.setScene(SCNScene::scene());
  auto anchor = std::make_shared<ARAnchor>(matrix_identity_float4x4);
  platform::arkit::AddAnchor(*view.session(), anchor);
  Expect("works", [&] { platform::scenekit::RenderFrame(view, 1.0); },
         kept + " AR view: RenderFrame with a new anchor");
  auto node = view.nodeForAnchor(anchor);
  Check(node != nullptr && node->parentNode() == view.scene()->rootNode(),
        kept + " AR view: the anchor's node is in the scene");
  view.StopRendering();
}

void Node(SCNNode& node, const std::string& kept) {
  auto old_parent = SCNNode::node();
  auto child = SCNNode::node();
  old_parent->addChildNode(child);
  node.setSimdPosition({0, 1, 0});
  Expect("SCNNode::addChildNode", [&] { node.addChildNode(child); }, kept + " node: addChildNode");
  Check(child->parentNode() == old_parent && node.childNodes().empty(),
        kept + " node: the child stays where it was");
}

void Raycast(ARTrackedRaycast& raycast, const std::string& kept) {
  Expect("ARTrackedRaycast::Deliver",
         [&] { platform::arkit::PushTrackedRaycastUpdate(raycast, {}); },
         kept + " tracked raycast: an update");
  Expect("works", [&] { raycast.stopTracking(); }, kept + " tracked raycast: stopTracking");
}

// Nothing listens there; a call that refuses sends nothing anyway.
constexpr char kURL[] = "http://127.0.0.1:9/nothing";

void Session(NSURLSession& session, const std::string& kept) {
  Expect("NSURLSession::downloadTaskWithURL",
         [&] { session.downloadTaskWithURL(kURL, nullptr); }, kept + " session: downloadTaskWithURL");
}

void Task(NSURLSessionDownloadTask& task, std::future<long>& completed, const std::string& kept) {
  Expect("NSURLSessionTask::resume", [&] { task.resume(); }, kept + " task: resume");
  Check(task.state() == NSURLSessionTaskStateSuspended, kept + " task: still suspended");
  Expect("works", [&] { task.cancel(); }, kept + " task: cancel");
  const bool in_time = completed.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  Check(in_time && completed.get() == NSURLErrorCancelled,
        kept + " task: its completion ran, cancelled");
}

void Fetch(platform::fetcher::Fetcher& fetcher, const std::string& kept) {
  Expect("Fetcher::beginFetchWithCompletionHandler",
         [&] { fetcher.beginFetchWithCompletionHandler(nullptr); },
         kept + " fetcher: beginFetchWithCompletionHandler");
  Check(!fetcher.isFetching(), kept + " fetcher: not fetching");
}

}  // namespace

int main() {
  {
    UIView view(CGRectMake(0, 0, 10, 10));
    Views(view, "by value");
    auto in_unique = std::make_unique<UIButton>(CGRectMake(0, 0, 10, 10));
    Views(*in_unique, "unique_ptr");
    UIButton button;
    Button(button, "by value");
    Button(*in_unique, "unique_ptr");
  }
  {
    CALayer layer;
    Layer(layer, "by value");
    auto in_unique = std::make_unique<CALayer>();
    Layer(*in_unique, "unique_ptr");
  }
  {
    std::vector<uint8_t> memory(64);
    MTLDevice device("host device");
    MTLBuffer buffer(memory.data(), memory.size(), MTLResourceStorageModeShared, nullptr);
    MTLCommandBuffer commands(std::make_shared<platform::metal::internal::QueueState>());
    Metal(device, buffer, commands, "by value");
    auto d = std::make_unique<MTLDevice>("host device");
    auto b = std::make_unique<MTLBuffer>(memory.data(), memory.size(), MTLResourceStorageModeShared,
                                         nullptr);
    auto c =
        std::make_unique<MTLCommandBuffer>(std::make_shared<platform::metal::internal::QueueState>());
    Metal(*d, *b, *c, "unique_ptr");
  }
  {
    SCNView view(CGRectMake(0, 0, 40, 80));
    Scene(view, "by value");
    auto in_unique = std::make_unique<SCNView>(CGRectMake(0, 0, 40, 80));
    Scene(*in_unique, "unique_ptr");
    ARSCNView ar_view(CGRectMake(0, 0, 40, 80));
    Anchors(ar_view, "by value");
    auto ar_in_unique = std::make_unique<ARSCNView>(CGRectMake(0, 0, 40, 80));
    Anchors(*ar_in_unique, "unique_ptr");
    SCNNode node;
    Node(node, "by value");
    auto node_in_unique = std::make_unique<SCNNode>();
    Node(*node_in_unique, "unique_ptr");
    const ARRaycastQuery query{{0, 0, 0}, {0, 0, -1}, ARRaycastTargetEstimatedPlane,
                               ARRaycastTargetAlignmentAny};
    ARTrackedRaycast raycast(query, nullptr, dispatch_get_main_queue());
    Raycast(raycast, "by value");
    auto raycast_in_unique =
        std::make_unique<ARTrackedRaycast>(query, nullptr, dispatch_get_main_queue());
    Raycast(*raycast_in_unique, "unique_ptr");
  }
  {
    const auto configuration = NSURLSessionConfiguration::defaultSessionConfiguration();
    NSURLSession session(*configuration, nullptr, NSOperationQueue::init());
    Session(session, "by value");
    auto in_unique =
        std::make_unique<NSURLSession>(*configuration, nullptr, NSOperationQueue::init());
    Session(*in_unique, "unique_ptr");
    const auto owned = NSURLSession::sessionWithConfiguration(configuration);
    for (const bool by_value : {true, false}) {
      std::promise<long> done;
      std::future<long> completed = done.get_future();
      auto completion = [&done](const std::string&, std::shared_ptr<NSURLResponse>,
                                std::shared_ptr<NSError> error) {
        done.set_value(error != nullptr ? error->code() : 0);
      };
      const auto request = NSURLRequest::requestWithURL(kURL);
      if (by_value) {
        NSURLSessionDownloadTask task(owned, request, completion);
        Task(task, completed, "by value");
      } else {
        auto task = std::make_unique<NSURLSessionDownloadTask>(owned, request, completion);
        Task(*task, completed, "unique_ptr");
      }
    }
    platform::fetcher::Fetcher fetcher(NSMutableURLRequest::requestWithURL(kURL));
    Fetch(fetcher, "by value");
    auto fetcher_in_unique =
        std::make_unique<platform::fetcher::Fetcher>(NSMutableURLRequest::requestWithURL(kURL));
    Fetch(*fetcher_in_unique, "unique_ptr");
  }
  std::printf("%s\n", failures == 0 ? "unowned_host: every call worked or refused as documented"
                                    : "unowned_host: FAILED");
  return failures == 0 ? 0 : 1;
}
