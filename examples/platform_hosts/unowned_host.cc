// A host that keeps objects by value and in unique_ptrs, as their public constructors allow, and
// calls them: each call either works or throws platform::objc::NotOwnedBySharedPtr (a
// std::bad_weak_ptr naming the call) on this thread before it changes anything, as the classes'
// headers say. Exits with status 1 when a call does something else. It keeps every installed
// class that hands itself out (std::enable_shared_from_this) and that a host can construct:
// scripts/check_unowned_host fails naming one that no KeptBothWays<Class> here keeps.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "experiment_flags/dunsfell_syncer.h"
#include "experiment_flags/flat_file_marovic.h"
#include "experiment_flags/marovic_flags.h"
#include "face_sdk/augmented_face_session.h"
#include "face_sdk/face_mesh_graph.h"
#include "infra/account_id.h"
#include "infra/srl_entities.h"
#include "infra/srl_registry.h"
#include "platform/arkit/ar_coaching_overlay_view.h"
#include "platform/arkit/ar_scn_view.h"
#include "platform/arkit/ar_session.h"
#include "platform/fetcher/http_fetcher.h"
#include "platform/foundation/ns_error.h"
#include "platform/foundation/ns_operation_queue.h"
#include "platform/foundation/ns_url_session.h"
#include "platform/foundation/sandbox.h"
#include "platform/metal/metal.h"
#include "platform/objc/shared_self.h"
#include "platform/quartzcore/ca_layer.h"
#include "platform/scenekit/scn_node.h"
#include "platform/scenekit/scn_scene.h"
#include "platform/scenekit/scn_view.h"
#include "platform/uikit/ui_button.h"
#include "platform/uikit/ui_gesture_recognizer.h"
#include "platform/uikit/ui_gesture_recognizers.h"
#include "platform/uikit/ui_image.h"
#include "platform/uikit/ui_view.h"
#include "usage_base/client_info.h"
#include "usage_base/pseudonymous_id_store.h"
#include "usage_base/system_clock.h"
#include "usage_log/auto_counters.h"
#include "usage_log/log_writer.h"
#include "usage_log/marovic_logger.h"
#include "usage_log/meta_logger.h"
#include "usage_log/trassen_uploader.h"
#include "views/base_ar_scn_view.h"
#include "views/faceview.h"
#include "views/focus_square.h"
#include "views/focus_square_segment.h"
#include "views/threshold_pan_gesture.h"
#include "views/virtual_object.h"
#include "views/virtual_object_interaction.h"
#include "views/virtual_object_loader.h"

namespace {

// Counts every failed Check in the run; main turns a nonzero count into exit status 1 and the
// FAILED summary line.
int failures = 0;

// Prints one line per check, with the label padded to the same width as FAILED so the descriptions
// line up; only a false result adds to failures.
void Check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok    " : "FAILED", what.c_str());
  if (!ok) ++failures;
}

// "works", or the call a NotOwnedBySharedPtr names; a host's own catch of std::bad_weak_ptr
// catches it.
std::string Outcome(const std::function<void()>& call) {
  // Only std::bad_weak_ptr and its subclasses are caught here; any other exception leaves Outcome
  // and goes on to its caller, so the expected strings are the method name taken from a refusal,
  // "works", or "a bare bad_weak_ptr".
  try {
    call();
  } catch (const std::bad_weak_ptr& e) {
    // The message is copied before the type test because the method name is cut out of it below.
    const std::string what = e.what();
    // A plain bad_weak_ptr, for example one from shared_from_this with no NotOwnedBySharedPtr
    // wrapper, gets an outcome of its own that no expected string here uses, so the check fails
    // instead of passing by accident.
    if (dynamic_cast<const platform::objc::NotOwnedBySharedPtr*>(&e) == nullptr) {
      return "a bare bad_weak_ptr";
    }
    // The name is whatever comes before " needs ": a message "UIView::addSubview needs ..." yields
    // "UIView::addSubview". If " needs " is absent, find returns npos and substr returns the whole
    // message.
    return what.substr(0, what.find(" needs "));
  }
  // Reached only when the call returned normally, with nothing thrown.
  return "works";
}

// Compares the outcome with the expected one and logs the actual outcome after the label, so a
// failed line shows what the call did instead.
void Expect(const std::string& what, const std::string& expected,
            const std::function<void()>& call) {
  const std::string got = Outcome(call);
  Check(got == expected, what + ": " + got);
}

// Runs against a view that no shared_ptr owns. Every call that would link the view to another
// object must be refused by its method name, and each refusal is followed by a check that neither
// side took any change.
void Views(UIView& view, const std::string& kept) {
  // Tag 7 makes the view its own match for viewWithTag(7) further down, so that call would have to
  // hand out the view itself.
  view.setTag(7);
  Expect(kept + " view: setHidden", "works", [&] { view.setHidden(false); });
  auto child = UIView::init();
  // child is shared-owned, so the refusal can only come from this view. The check after it
  // requires the child to have no superview and the view to have no subviews.
  Expect(kept + " view: addSubview", "UIView::addSubview", [&] { view.addSubview(child); });
  Check(child->superview() == nullptr && view.subviews().empty(),
        kept + " view: the child stays without a superview");
  Expect(kept + " view: a constraint on its width", "UIView::widthAnchor",
         [&] { view.widthAnchor()->constraintEqualToConstant(10); });
  Check(view.constraints().empty(), kept + " view: no constraint installed");
  auto owned = UIView::init();
  // owned is shared-owned, so its own topAnchor works. The expected name comes from the unowned
  // view's topAnchor, which is passed in as the second item.
  Expect(kept + " view: as a constraint's second item", "UIView::topAnchor",
         [&] { owned->topAnchor()->constraintEqualToAnchor(view.topAnchor(), 0); });
  Expect(kept + " view: safeAreaLayoutGuide", "UIView::safeAreaLayoutGuide",
         [&] { view.safeAreaLayoutGuide(); });
  // A recogniser that is shared-owned, with an empty weak target and a null action. It exists only
  // so addGestureRecognizer has something to refuse to attach.
  auto recognizer = UIGestureRecognizer::initWithTarget(std::weak_ptr<void>(), nullptr);
  Expect(kept + " view: addGestureRecognizer", "UIView::addGestureRecognizer",
         [&] { view.addGestureRecognizer(recognizer); });
  Check(recognizer->view() == nullptr && view.gestureRecognizers().empty(),
        kept + " view: the recogniser stays without a view");
  Expect(kept + " view: viewWithTag of itself", "UIView::viewWithTag",
         [&] { view.viewWithTag(7); });
  // The image context is opened before the refused draw and closed after it. Outcome catches the
  // refusal, so the End call always runs and the Begin/End pair stays matched.
  UIGraphicsBeginImageContext(CGSizeMake(10, 10));
  Expect(kept + " view: drawViewHierarchyInRect", "UIView::drawViewHierarchyInRect",
         [&] { view.drawViewHierarchyInRect(view.bounds(), false); });
  UIGraphicsEndImageContext();
}

// Sending an event must work even on an unowned control. The action records the raw pointer it was
// handed, so the check can compare it with the address of the control in use.
void Control(UIControl& control, const std::string& kept) {
  const UIControl* sender = nullptr;
  // The target is a shared int whose only use in this code is to be the target argument that
  // addTarget takes.
  auto target = std::make_shared<int>(0);
  control.addTarget(
      target, [&](const std::shared_ptr<UIControl>& s) { sender = s.get(); },
      UIControlEventTouchUpInside);
  Expect(kept + " control: sendActionsForControlEvents", "works",
         [&] { control.sendActionsForControlEvents(UIControlEventTouchUpInside); });
  // Requires the shared_ptr given to the action to point at this very object, even though no
  // shared_ptr of the host owns it.
  Check(sender == &control, kept + " control: the action's sender is the control");
}

// Any recogniser: its actions run, handed the recogniser itself.
void Recognize(UIGestureRecognizer& recognizer, const std::string& kept) {
  // The same test as Control, for recognisers. platform::uikit::Drive moves the recogniser into
  // the Began state, and the action must run with the recogniser as sender.
  const UIGestureRecognizer* sender = nullptr;
  auto target = std::make_shared<int>(0);
  recognizer.addTarget(target,
                       [&](const std::shared_ptr<UIGestureRecognizer>& s) { sender = s.get(); });
  Expect(kept + " recogniser: a gesture begins", "works",
         [&] { platform::uikit::Drive(recognizer, UIGestureRecognizerStateBegan); });
  Check(sender == &recognizer && recognizer.state() == UIGestureRecognizerStateBegan,
        kept + " recogniser: began, its action handed the recogniser");
}

// Hears of the overlay coming up, and with which overlay.
class CoachingDelegate : public ARCoachingOverlayViewDelegate {
 public:
  // Keeps only the raw pointer it was handed, so the check can compare it with the address of the
  // overlay.
  void coachingOverlayViewWillActivate(
      const std::shared_ptr<ARCoachingOverlayView>& overlay) override {
    // Called when the overlay activates; a later call overwrites the value.
    activated = overlay.get();
  }
  const ARCoachingOverlayView* activated = nullptr;
};

// The delegate is shared-owned while the overlay is not. Activating must work, and the delegate
// must be handed this overlay.
void Coaching(ARCoachingOverlayView& overlay, const std::string& kept) {
  auto delegate = std::make_shared<CoachingDelegate>();
  overlay.setDelegate(delegate);
  Expect(kept + " coaching overlay: comes up", "works",
         [&] { platform::arkit::SetCoachingActive(overlay, true); });
  Check(overlay.isActive() && delegate->activated == &overlay,
        kept + " coaching overlay: active, its delegate handed the overlay");
}

// The sublayer is first put under old_parent, so a refused addSublayer can be told apart from a
// partial one: the sublayer must still report old_parent as its superlayer, and this layer must
// still have no sublayers.
void Layer(CALayer& layer, const std::string& kept) {
  auto old_parent = CALayer::layer();
  auto sublayer = CALayer::layer();
  old_parent->addSublayer(sublayer);
  Expect(kept + " layer: addSublayer", "CALayer::addSublayer",
         [&] { layer.addSublayer(sublayer); });
  Check(sublayer->superlayer() == old_parent && layer.sublayers().empty(),
        kept + " layer: the sublayer stays where it was");
}

// The command queue is refused, but a plain 16-byte buffer with options 0 works on the same
// unowned device.
void Device(MTLDevice& device, const std::string& kept) {
  Expect(kept + " device: newCommandQueue", "MTLDevice::newCommandQueue",
         [&] { device.newCommandQueue(); });
  Expect(kept + " device: newBufferWithLength", "works",
         [&] { device.newBufferWithLength(16, 0); });
}

// A 2×2 RGBA8 texture needs 2 pixels × 4 bytes = 8 bytes per row, and 2 rows × 8 = 16 bytes. The
// buffer passed in by main is 64 bytes, so offset 0 with a row pitch of 8 fits, and the refusal
// cannot come from size.
void Buffer(MTLBuffer& buffer, const std::string& kept) {
  auto descriptor = MTLTextureDescriptor::texture2DDescriptorWithPixelFormat(
      MTLPixelFormatRGBA8Unorm, 2, 2, false);
  Expect(kept + " buffer: newTextureWithDescriptor", "MTLBuffer::newTextureWithDescriptor",
         [&] { buffer.newTextureWithDescriptor(descriptor, 0, 8); });
}

// After the encoder is refused, commit must still work. The completed handler must be handed this
// buffer, and the status must read Completed once commit returns.
void Commands(MTLCommandBuffer& commands, const std::string& kept) {
  Expect(kept + " command buffer: computeCommandEncoder", "MTLCommandBuffer::computeCommandEncoder",
         [&] { commands.computeCommandEncoder(); });
  const MTLCommandBuffer* handed = nullptr;
  // handed is a raw pointer compared with the address of the buffer; it is never dereferenced.
  commands.addCompletedHandler(
      [&](const std::shared_ptr<MTLCommandBuffer>& b) { handed = b.get(); });
  Expect(kept + " command buffer: commit after a refused encoder", "works",
         [&] { commands.commit(); });
  Check(handed == &commands && commands.status() == MTLCommandBufferStatusCompleted,
        kept + " command buffer: completed, its handler handed the buffer");
}

// Counts its frames and keeps the renderer it was handed, as a delegate may.
class FrameCounter : public SCNSceneRendererDelegate {
 public:
  // Counts each update and keeps the last renderer pointer, so the check can compare it with the
  // SCNSceneRenderer part of the view.
  void rendererUpdateAtTime(const std::shared_ptr<SCNSceneRenderer>& renderer, double) override {
    ++frames;
    last = renderer.get();
  }
  int frames = 0;
  const SCNSceneRenderer* last = nullptr;
};

// The test runs in this order: frame 1 works, snapshot is refused, then frame 2 must still work,
// which shows a refusal leaves rendering usable. StopRendering runs before the view is destroyed
// at the end of KeptBothWays' scope.
void Scene(SCNView& view, const std::string& kept) {
  view.setScene(SCNScene::scene());
  auto delegate = std::make_shared<FrameCounter>();
  view.setDelegate(delegate);
  Expect(kept + " view: RenderFrame", "works", [&] { platform::scenekit::RenderFrame(view, 1.0); });
  // The static_cast compares against the address of the SCNSceneRenderer base, which can differ
  // from the address of SCNView itself.
  Check(delegate->frames == 1 && delegate->last == static_cast<SCNSceneRenderer*>(&view),
        kept + " view: the frame reached the delegate with the view");
  Expect(kept + " view: snapshot", "SCNView::snapshot", [&] { view.snapshot(); });
  Expect(kept + " view: a second frame", "works",
         [&] { platform::scenekit::RenderFrame(view, 2.0); });
  view.StopRendering();
}

// An identity anchor is pushed into the view's session before the frame. After the frame the view
// must have made a node for it under the scene's root node, even though the view is unowned.
void Anchors(ARSCNView& view, const std::string& kept) {
  view.setScene(SCNScene::scene());
  auto anchor = std::make_shared<ARAnchor>(matrix_identity_float4x4);
  platform::arkit::AddAnchor(*view.session(), anchor);
  Expect(kept + " AR view: RenderFrame with a new anchor", "works",
         [&] { platform::scenekit::RenderFrame(view, 1.0); });
  auto node = view.nodeForAnchor(anchor);
  Check(node != nullptr && node->parentNode() == view.scene()->rootNode(),
        kept + " AR view: the anchor's node is in the scene");
  view.StopRendering();
}

// The child is parented to old_parent first, so the refused addChildNode is checked to leave it
// there and this node without children. The position is set beforehand to show that plain setters
// work.
void Node(SCNNode& node, const std::string& kept) {
  auto old_parent = SCNNode::node();
  auto child = SCNNode::node();
  old_parent->addChildNode(child);
  node.setSimdPosition({0, 1, 0});
  Expect(kept + " node: addChildNode", "SCNNode::addChildNode", [&] { node.addChildNode(child); });
  Check(child->parentNode() == old_parent && node.childNodes().empty(),
        kept + " node: the child stays where it was");
}

// load is refused and nothing loads. The same object then goes through every SCNNode test as its
// base class.
void ReferenceNode(SCNReferenceNode& node, const std::string& kept) {
  Expect(kept + " reference node: load", "SCNReferenceNode::load", [&] { node.load(); });
  Check(!node.isLoaded() && node.childNodes().empty(), kept + " reference node: not loaded");
  Node(node, kept);
}

// Delivery of an update is refused under the name ARTrackedRaycast::Deliver, while stopTracking
// works.
void Raycast(ARTrackedRaycast& raycast, const std::string& kept) {
  Expect(kept + " tracked raycast: an update", "ARTrackedRaycast::Deliver",
         [&] { platform::arkit::PushTrackedRaycastUpdate(raycast, {}); });
  Expect(kept + " tracked raycast: stopTracking", "works", [&] { raycast.stopTracking(); });
}

// Nothing listens there; a call that refuses sends nothing anyway.
constexpr char kURL[] = "http://127.0.0.1:9/nothing";

// Making a task from an unowned session is refused; nothing is sent to kURL.
void Session(NSURLSession& session, const std::string& kept) {
  Expect(kept + " session: downloadTaskWithURL", "NSURLSession::downloadTaskWithURL",
         [&] { session.downloadTaskWithURL(kURL, nullptr); });
}

// The cancelled tasks' completions, as they come.
std::mutex completions_mutex;
// Signalled by CountCompletion after each entry is added; Task waits on it.
std::condition_variable completions_cv;
// Holds one entry per completion, in order of arrival: the error's code, or 0 when there was no
// error. Both task runs append to it.
std::vector<long> completions;

// May run on a thread other than main's, so it appends under the mutex and notifies while holding
// it.
void CountCompletion(const std::string&, std::shared_ptr<NSURLResponse>,
                     std::shared_ptr<NSError> error) {
  std::lock_guard<std::mutex> lock(completions_mutex);
  completions.push_back(error != nullptr ? error->code() : 0);
  completions_cv.notify_all();
}

// resume is refused and the task stays suspended. cancel must work and must lead to exactly the
// completion the check looks for.
void Task(NSURLSessionDownloadTask& task, const std::string& kept) {
  Expect(kept + " task: resume", "NSURLSessionTask::resume", [&] { task.resume(); });
  Check(task.state() == NSURLSessionTaskStateSuspended, kept + " task: still suspended");
  std::unique_lock<std::mutex> lock(completions_mutex);
  // The count is taken before cancel, because completions from the earlier run stay in the vector;
  // only an entry added after this point counts.
  const size_t before = completions.size();
  // The lock is released around cancel because the completion could take completions_mutex on this
  // same thread during the call, and std::mutex cannot be locked twice by one thread.
  lock.unlock();
  Expect(kept + " task: cancel", "works", [&] { task.cancel(); });
  lock.lock();
  // The predicate guards against spurious wakeups. wait_for returns false only if 60 s pass with
  // no new entry.
  const bool in_time = completions_cv.wait_for(lock, std::chrono::seconds(60),
                                               [&] { return completions.size() > before; });
  // && evaluates in_time first, so back() is read only after an entry was added, and while the
  // lock is still held.
  Check(in_time && completions.back() == NSURLErrorCancelled,
        kept + " task: its completion ran, cancelled");
}

// The fetch start is refused with a null handler, and the check requires that no fetch is under
// way afterwards.
void Fetch(platform::fetcher::Fetcher& fetcher, const std::string& kept) {
  Expect(kept + " fetcher: beginFetchWithCompletionHandler",
         "Fetcher::beginFetchWithCompletionHandler",
         [&] { fetcher.beginFetchWithCompletionHandler(nullptr); });
  Check(!fetcher.isFetching(), kept + " fetcher: not fetching");
}

// ---- experiment_flags, infra, face_sdk: the flag store, the service registry and its
// entities, the face session and its driver.

void Flags(ZQLMarovicFlags& flags, const std::string& kept) {
  // startLoading is called twice, and the second call must also be refused by name, not take some
  // other path because of the first.
  Expect(kept + " flags: startLoading", "ZQLMarovicFlags::startLoading",
         [&] { flags.startLoading(); });
  Expect(kept + " flags: startLoading again", "ZQLMarovicFlags::startLoading",
         [&] { flags.startLoading(); });
  Expect(kept + " flags: numberForFlagName", "ZQLMarovicFlags::numberForFlagName",
         [&] { flags.numberForFlagName("n", ZQLMarovicNumber::Integer(1)); });
  Expect(kept + " flags: update", "ZQLMarovicFlags::update", [&] { flags.update(); });
  Expect(kept + " flags: applicationDidEnterBackground",
         "ZQLMarovicFlags::applicationDidEnterBackground",
         [&] { flags.applicationDidEnterBackground(); });
  // Only configsFinishedLoading is expected to work on the unowned flags.
  Expect(kept + " flags: configsFinishedLoading", "works", [&] { flags.configsFinishedLoading(); });
}

void FlagStore(ZQLFlatFileMarovic& store, const std::string& kept) {
  // Counts every callback handed to the store below; the final check requires that none ran.
  int called = 0;
  Expect(kept + " flag store: experimentTokensForCurrentBundleWithCallback",
         "ZQLFlatFileMarovic::experimentTokensForCurrentBundleWithCallback", [&] {
           store.experimentTokensForCurrentBundleWithCallback([&](auto, auto) { ++called; });
         });
  Expect(kept + " flag store: registerPackage", "ZQLFlatFileMarovic::registerPackage", [&] {
    // Registers a package with a version of 1, a list of one value, 5, and std::nullopt for the
    // optional argument; the whole call must be refused.
    store.registerPackage("com.example#app", 1, {5}, std::nullopt, [&](auto) { ++called; });
  });
  Expect(kept + " flag store: syncExperimentsWithServer",
         "ZQLFlatFileMarovic::syncExperimentsWithServer",
         [&] { store.syncExperimentsWithServer(nullptr, [&](bool, auto) { ++called; }); });
  Expect(kept + " flag store: setDebugForceSyncs", "works",
         [&] { store.setDebugForceSyncs(true); });
  // Whatever a refused call was handed is dropped at once: the store's queues have nothing.
  dispatch_sync(store.workQueue(), [] {});
  Check(called == 0, kept + " flag store: no callback ran");
}

void Syncer(ZQLDunsfellSyncer& syncer, const std::string& kept) {
  // The syncer's callback must not run after the refused sync.
  int called = 0;
  Expect(kept + " syncer: syncWithCallback", "ZQLDunsfellSyncer::syncWithCallback",
         [&] { syncer.syncWithCallback([&](bool, auto, bool, auto) { ++called; }); });
  Check(called == 0, kept + " syncer: the callback did not run");
}

void BindingKey(SRLMapBindingKey& key, const std::string& kept) {
  // copy would hand the key out, so it is refused. isEqual against a fresh key named "k" works,
  // and its Check sits inside the lambda, so a throw would skip that Check and show up as a failed
  // outcome instead.
  Expect(kept + " map binding key: copy", "SRLMapBindingKey::copy", [&] { key.copy(); });
  Expect(kept + " map binding key: isEqual", "works",
         [&] { Check(key.isEqual(SRLMapBindingKey::initWithName("k").get()), kept + " equal"); });
}

void ApiKey(SRLAPIKey& key, const std::string& kept) {
  // The same copy refusal for an API key.
  Expect(kept + " API key: copy", "SRLAPIKey::copy", [&] { key.copy(); });
}

void ClassType(SRLClassType& type, const std::string& kept) {
  // The same copy refusal for a class type.
  Expect(kept + " class type: copy", "SRLClassType::copy", [&] { type.copy(); });
}

// An entity or id whose copy is the object itself: only a shared_ptr owning it can hand it out.
template <class Entity>
void CopiedAsItself(Entity& entity, const std::string& kept) {
  // The expected name is built from className(), so an SRLProtocolType is expected to refuse as
  // "SRLProtocolType::copy".
  const std::string name = entity.className();
  Expect(kept + " " + name + ": copy", name + "::copy", [&] { entity.copy(); });
  Expect(kept + " " + name + ": description", "works", [&] { entity.description(); });
}

// An id that copies into a new one.
template <class Id>
void CopiedAnew(Id& id, const std::string& kept) {
  // Held as shared_ptr<SRLAccountID>, so each Id's copy must convert to that type.
  std::shared_ptr<SRLAccountID> copy;
  Expect(kept + " " + Id::className() + ": copy", "works", [&] { copy = id.copy(); });
  // The copy must be a distinct object that compares equal to the original; copy.get() != &id
  // rules out aliasing the unowned original.
  Check(copy != nullptr && copy.get() != &id && copy->isEqual(&id),
        kept + " " + Id::className() + ": the copy is a new, equal id");
}

// An entity that never hands itself out.
template <class Entity>
void Described(Entity& entity, const std::string& kept) {
  // Equality with itself and description are called inside one Expect. The description goes into
  // the label, so a throw from either fails the outer line.
  Expect(kept + " " + entity.className() + ": description and equality", "works", [&] {
    Check(entity.isEqual(&entity), kept + " equal to itself " + entity.description());
  });
}

void HollinId(XLMHollinAccountId& id, const std::string& kept) {
  // A Hollin id's copy is refused, unlike the email and phone ids, whose copies are new objects.
  Expect(kept + " Hollin id: copy", "XLMHollinAccountId::copy", [&] { id.copy(); });
}

// Converts to any empty type that {} makes, as a host reaches a constructor whose parameter type
// it cannot name (XLMNoAccountId's): XLMNoAccountId id({}).
struct Braces {
  // Enabled only for empty types, so the conversion cannot stand in for a parameter that carries
  // data; it returns a value-initialized T.
  template <class T>
  requires std::is_empty_v<T>
  operator T() const {  // NOLINT(google-explicit-constructor): it stands for {}
    return T{};
  }
};

// The key is built around a protocol registered as "HostClock" with an empty list. Both the
// optional service lookup and the scope for account "42" must work on an unowned registry.
void Registry(SRLRegistry& registry, const std::string& kept) {
  const auto key = SRLAPIKey::initWithIdentifier(
      "clock", SRLProtocolType::initWithProtocol(platform::objc::RegisterProtocol("HostClock", {})),
      nullptr);
  Expect(kept + " registry: internalOptionalAppScopedService", "works",
         [&] { registry.internalOptionalAppScopedService(key); });
  Expect(kept + " registry: scopeWithAccountID", "works",
         [&] { registry.scopeWithAccountID(XLMHollinAccountId::initWithHollinId("42")); });
}

// Setting a serial delegate queue and handing in a null face both work, and no current frame
// results.
void FaceSession(QVXAugmentedFaceSession& session, const std::string& kept) {
  Expect(kept + " face session: setDelegateQueue", "works",
         [&] { session.setDelegateQueue(dispatch_queue_create("frames", DISPATCH_QUEUE_SERIAL)); });
  Expect(kept + " face session: didOutputFace", "works", [&] { session.didOutputFace(nullptr); });
  Check(session.currentFrame() == nullptr, kept + " face session: no frame");
}

// A field of view of 45 must read back exactly, and waiting for idle must leave no frame held.
void FaceDriver(QVXFaceMeshGraph& driver, const std::string& kept) {
  Expect(kept + " face driver: setFieldOfView", "works", [&] { driver.setFieldOfView(45); });
  Expect(kept + " face driver: waitUntilGraphIdle", "works", [&] { driver.waitUntilGraphIdle(); });
  Check(driver.fieldOfView() == 45 && driver.heldFrameCount() == 0,
        kept + " face driver: the field of view set, no frame held");
}

// --- views/ ------------------------------------------------------------------------------------
// The views' classes a host can construct. The AR scene views (BaseARSCNView and its subclasses)
// are not here: only their factories make them, so a shared_ptr always owns one.

std::shared_ptr<const ARRaycastResult> HitAhead() {
  // Identity rotation with the translation column set to (0, 0, -1, 1): a hit one unit along −z,
  // straight ahead of an identity camera.
  auto hit = std::make_shared<ARRaycastResult>();
  hit->worldTransform = matrix_identity_float4x4;
  hit->worldTransform.columns[3] = simd_make_float4(0, 0, -1, 1);
  return hit;
}

// The camera is in normal tracking with an identity transform at the origin; with HitAhead it
// makes a detecting state that setState must refuse.
void Square(FocusSquare& square, const std::string& kept) {
  auto camera = std::make_shared<ARCamera>(ARTrackingStateNormal, ARTrackingStateReasonNone,
                                           matrix_identity_float4x4, simd_make_float3(0, 0, 0));
  Expect(kept + " focus square: setState", "FocusSquare::setState",
         [&] { square.setState(FocusSquare::State::detecting(HitAhead(), camera)); });
  // After the refusal nothing may have started: no detecting state, not open, not animating.
  Check(!square.state().isDetecting() && !square.isOpen() && !square.isAnimating(),
        kept + " focus square: no state stored, neither open nor animating");
  Expect(kept + " focus square: setPosition", "FocusSquare::setPosition",
         [&] { square.setPosition(*HitAhead(), camera); });
  // The hit lies at z = −1 while the check requires z == 0, so any move toward the hit, or any
  // recorded position, fails the check.
  Check(square.recentFocusSquarePositions().empty() && square.simdPosition().z == 0,
        kept + " focus square: no position recorded, not moved");
  Expect(kept + " focus square: hide", "FocusSquare::hide", [&] { square.hide(); });
  // updateOrientation works on the unowned square.
  Expect(kept + " focus square: updateOrientation", "works",
         [&] { square.updateOrientation(*HitAhead()); });
}

void Segment(FocusSquare::Segment& segment, const std::string& kept) {
  // Opening and closing a segment both work whether it is kept by value or in a unique_ptr.
  Expect(kept + " focus square segment: open and close", "works", [&] {
    segment.open();
    segment.close();
  });
}

void Object(VirtualObject& object, const std::string& kept) {
  // Three setters share one Expect, so any refusal fails the line, and the outcome names which
  // method refused.
  Expect(kept + " virtual object: placement and rotation", "works", [&] {
    object.setShouldUpdateAnchor(true);
    object.stopTrackedRaycast();
    object.setObjectRotation(1);
  });
  // The expected name is SCNReferenceNode::load, the base class's method, not one named for
  // VirtualObject; afterwards there must be no children and nothing loaded.
  Expect(kept + " virtual object: load", "SCNReferenceNode::load", [&] { object.load(); });
  Check(object.childNodes().empty() && !object.isLoaded(),
        kept + " virtual object: nothing loaded");
}

void Loader(VirtualObjectLoader& loader, const std::string& kept) {
  bool finished = false;
  Expect(kept + " loader: loadObjectFromURL", "VirtualObjectLoader::loadObjectFromURL", [&] {
    // The completion only records that it ran; the check requires that it never did, since the
    // load was refused.
    loader.loadObjectFromURL(kURL, [&](std::shared_ptr<VirtualObject>, bool) { finished = true; });
  });
  Check(!finished, kept + " loader: nothing started, so nothing to complete");
  Expect(kept + " loader: currentlyLoadedObjects", "works",
         [&] { loader.currentlyLoadedObjects(); });
}

void Interaction(VirtualObjectInteraction& interaction, const std::string& kept) {
  // The object is shared-owned and points at a path with no file. Only the unowned interaction is
  // being tested.
  auto object = VirtualObject::initWithURL(NSURL::fileURLWithPath("/nowhere/chair.scn"));
  // Set to false beforehand; the check after the refused setDown requires it to still be false.
  object->setShouldUpdateAnchor(false);
  Expect(kept + " interaction: setDown", "VirtualObjectInteraction::setDown",
         [&] { interaction.setDown(object, CGPointMake(10, 10)); });
  Check(!object->shouldUpdateAnchor(), kept + " interaction: the object as it was");
  Expect(kept + " interaction: rotate", "works", [&] { interaction.rotate(object, true); });
}

void Pan(ThresholdPanGesture& pan, const std::string& kept) {
  // setState works on an unowned pan, but Began alone must not mark the threshold as passed.
  Expect(kept + " threshold pan: setState", "works",
         [&] { pan.setState(UIGestureRecognizerStateBegan); });
  Check(!pan.isThresholdExceeded(), kept + " threshold pan: not past its threshold");
}

void Container(Faceview& container, const std::string& kept) {
  // chooseFramework is refused, and the check requires that the container gained no subview.
  Expect(kept + " face view container: chooseFramework", "Faceview::chooseFramework",
         [&] { container.chooseFramework(); });
  Check(container.subviews().empty(), kept + " face view container: no subview added");
}

// ---- usage_log/ and usage_base/

// A folder of this run's own, removed at the end: the sandbox of the usage classes, with the
// identifiers and the logs in folders of their own there.
class UsageSandbox {
 public:
  // Created before any usage class is used: it points the sandbox at a new temporary folder and
  // the identifier stores at its "ids" subfolder.
  UsageSandbox() {
    // mkdtemp rewrites the trailing XXXXXX in place, which is why a writable std::string buffer is
    // used. On failure root_ stays empty.
    std::string pattern = (std::filesystem::temp_directory_path() / "unowned_host.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) root_ = pattern;
    platform::foundation::SetSandboxRoot(root_);
    ZRBPseudonymousIDStore::setDefaultDirectory(Folder("ids"));
  }
  // The sandbox root is cleared first, then the folder is removed, but only if mkdtemp made one.
  ~UsageSandbox() {
    platform::foundation::SetSandboxRoot("");
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }
  // Returns a file URL for root_ + "/" + name, for example root_/logs for the loggers and the
  // uploader.
  std::shared_ptr<NSURL> Folder(const std::string& name) const {
    return NSURL::fileURLWithPath(root_ + "/" + name, true);
  }
  // Not copyable, so only one destructor removes the folder.
  UsageSandbox(const UsageSandbox&) = delete;
  UsageSandbox& operator=(const UsageSandbox&) = delete;

 private:
  std::string root_;
};

void LogWriter(JQXLogWriter& writer, const std::string& kept) {
  // An event for log source 700; its writeLog is refused, while flush and waitForQueueToFinish
  // work afterwards.
  auto event = JQXTrassenLogEvent::initWithLogSource(700, true, JQXSystemClock::systemClock());
  Expect(kept + " log writer: writeLog", "JQXLogWriter::writeLog",
         [&] { writer.writeLog(event, nullptr, nullptr, JQXSystemClock::systemClock(), {}); });
  Expect(kept + " log writer: applicationDidEnterBackground",
         "JQXLogWriter::applicationDidEnterBackground",
         [&] { writer.applicationDidEnterBackground(); });
  Expect(kept + " log writer: flush", "works", [&] { writer.flush(); });
  Expect(kept + " log writer: waitForQueueToFinish", "works",
         [&] { writer.waitForQueueToFinish(); });
}

// Wants every increment, and would flush at the first.
class EagerDelegate : public JQXTrassenAutoCountersDelegate {
 public:
  // Counts every time it is handed counters; returning true and a maximum of 1 means a single
  // counted increment would already lead to a flush.
  void logCounters(const std::shared_ptr<JQXTrassenCounters>&) override { ++flushes; }
  bool shouldLogCounters() override { return true; }
  int64_t maxCounterCount() override { return 1; }
  int flushes = 0;
};

void AutoCounters(JQXTrassenAutoCounters& counters, const std::string& kept,
                  const std::shared_ptr<EagerDelegate>& delegate) {
  Expect(kept + " counters: increaseCounterWithName",
         "JQXTrassenAutoCounters::increaseCounterWithName",
         [&] { counters.increaseCounterWithName("x", nullptr, 0, 1); });
  Expect(kept + " counters: flushCountersToLogger", "works",
         [&] { counters.flushCountersToLogger(); });
  // The increment was refused, so even this eager delegate must see no flush.
  Check(delegate->flushes == 0, kept + " counters: nothing counted, nothing flushed");
}

void MetaLogger(JQXTrassenMetaLogger& meta, const std::string& kept) {
  // logUploadTime with a null third argument and a counter flush both work on an unowned meta
  // logger.
  Expect(kept + " meta logger: logUploadTime", "works", [&] { meta.logUploadTime(0, 1, nullptr); });
  Expect(kept + " meta logger: flushCountersToLogger", "works",
         [&] { meta.flushCountersToLogger(); });
}

void FlagStoreLogger(ZQLMarovicLogger& logger, const std::string& kept) {
  // Counting and flushing both work on an unowned flag store logger.
  Expect(kept + " flag store logger: increaseCounterWithName", "works",
         [&] { logger.increaseCounterWithName("x"); });
  Expect(kept + " flag store logger: flushCountersToLogger", "works",
         [&] { logger.flushCountersToLogger(); });
}

void Uploader(JQXTrassenUploader& uploader, const std::string& kept) {
  // Records whether the upload handler ran; the check requires that it never did.
  bool answered = false;
  Expect(kept + " uploader: startAutoUpload", "JQXTrassenUploader::startAutoUpload",
         [&] { uploader.startAutoUpload(); });
  Expect(kept + " uploader: uploadWithCompletionHandler",
         "JQXTrassenUploader::uploadWithCompletionHandler", [&] {
           uploader.uploadWithCompletionHandler(
               [&](bool, std::shared_ptr<NSError>) { answered = true; });
         });
  // cancelUpload works after both refusals.
  Expect(kept + " uploader: cancelUpload", "works", [&] { uploader.cancelUpload(); });
  Check(!answered, kept + " uploader: the refused call's handler never ran");
}

class ResetCounter : public ZRBPseudonymousIDObserver {
 public:
  // Counts resets and keeps the raw pointer to the store it was told about, for comparison with
  // the address of the tested store.
  void pseudonymousIDDidReset(const std::shared_ptr<ZRBPseudonymousIDStore>& store) override {
    ++resets;
    told = store.get();
  }
  int resets = 0;
  const ZRBPseudonymousIDStore* told = nullptr;
};

// The observer is shared-owned and attached to an unowned store. Over the two sets, the check
// requires exactly one reset notice, handed this store.
void IdentifierStore(ZRBPseudonymousIDStore& store, const std::string& kept) {
  auto observer = std::make_shared<ResetCounter>();
  store.addObserver(observer);
  Expect(kept + " identifier store: a value", "works",
         [&] { store.setPseudonymousIDWithoutCheckingEnabledStatus("abc"); });
  Expect(kept + " identifier store: a reset", "works",
         [&] { store.setPseudonymousIDWithoutCheckingEnabledStatus(""); });
  Check(observer->resets == 1 && observer->told == &store,
        kept + " identifier store: its observer was told once, with the store");
}

void Clock(JQXSystemClock& clock, const std::string& kept) {
  // All three time readings and the time-change handler work on an unowned clock.
  Expect(kept + " clock: the times", "works", [&] {
    clock.currentTimeMilliseconds();
    clock.uptimeMilliseconds();
    clock.timezoneOffsetSeconds();
  });
  Expect(kept + " clock: handleSignificantTimeChange", "works",
         [&] { clock.handleSignificantTimeChange(); });
}

void AccessibilityCache(JQXUIKitAXUtils& cache, const std::string& kept) {
  std::string outcome;
  // The call runs on a new thread, with Outcome catching the refusal there so nothing escapes the
  // thread's function. join orders the write to outcome before the read below.
  std::thread([&] { outcome = Outcome([&] { cache.accessibilityStateChanged(); }); }).join();
  // The refusal is expected on the thread off the main one, while isVoiceOverRunning below works
  // on this thread.
  Check(outcome == "JQXUIKitAXUtils::accessibilityStateChanged",
        kept + " accessibility cache: a change off the main thread: " + outcome);
  Expect(kept + " accessibility cache: isVoiceOverRunning", "works",
         [&] { cache.isVoiceOverRunning(); });
}

}  // namespace

// Runs `use` on a T kept by value, then on one kept in a unique_ptr, made from `args` each time.
template <class T, class Use, class... Args>
void KeptBothWays(Use use, const Args&... args) {
  {
    // The by-value object is destroyed at the closing brace, before the unique_ptr one is made.
    // Both are built from the same args lvalues.
    T object(args...);
    use(object, "by value");
  }
  // Kept in a unique_ptr until main's call returns.
  auto object = std::make_unique<T>(args...);
  use(*object, "unique_ptr");
}

int main() {
  // A 40×80 frame shared by every view constructed below.
  const CGRect frame = CGRectMake(0, 0, 40, 80);
  KeptBothWays<UIView>(Views, frame);
  // A UIButton goes through the plain UIView tests here and the UIControl tests on the next lines.
  KeptBothWays<UIButton>(Views, frame);
  KeptBothWays<UIControl>(Control, frame);
  KeptBothWays<UIButton>(Control, frame);
  KeptBothWays<ARCoachingOverlayView>(Coaching);
  // Every recogniser is built with an empty weak target and an empty Action, the same inputs used
  // for ThresholdPanGesture.
  KeptBothWays<UIGestureRecognizer>(Recognize, std::weak_ptr<void>(),
                                    UIGestureRecognizer::Action());
  KeptBothWays<UIPanGestureRecognizer>(Recognize, std::weak_ptr<void>(),
                                       UIGestureRecognizer::Action());
  KeptBothWays<UIRotationGestureRecognizer>(Recognize, std::weak_ptr<void>(),
                                            UIGestureRecognizer::Action());
  KeptBothWays<UIPinchGestureRecognizer>(Recognize, std::weak_ptr<void>(),
                                         UIGestureRecognizer::Action());
  KeptBothWays<UILongPressGestureRecognizer>(Recognize, std::weak_ptr<void>(),
                                             UIGestureRecognizer::Action());
  KeptBothWays<CALayer>(Layer);

  // The string is the device's constructor argument.
  KeptBothWays<MTLDevice>(Device, "host device");
  // 64 bytes that outlive both buffers; an empty Deallocator is passed with it.
  std::vector<uint8_t> memory(64);
  KeptBothWays<MTLBuffer>(Buffer, memory.data(), memory.size(), MTLResourceStorageModeShared,
                          MTLBuffer::Deallocator());
  // The same QueueState shared_ptr is passed to both constructions, so both command buffers share
  // it.
  KeptBothWays<MTLCommandBuffer>(Commands,
                                 std::make_shared<platform::metal::internal::QueueState>());

  KeptBothWays<SCNView>(Scene, frame);
  KeptBothWays<ARSCNView>(Anchors, frame);
  KeptBothWays<SCNNode>(Node);
  KeptBothWays<SCNReferenceNode>(ReferenceNode, NSURL::fileURLWithPath("/nowhere/lamp.scn"));
  // A ray from the origin along −z against estimated planes of any alignment.
  const ARRaycastQuery query{
      {0, 0, 0}, {0, 0, -1}, ARRaycastTargetEstimatedPlane, ARRaycastTargetAlignmentAny};
  KeptBothWays<ARTrackedRaycast>(Raycast, query, ARTrackedRaycastHandler(),
                                 dispatch_get_main_queue());

  // The configuration is copied into the session under test and also used to make the shared
  // session for the tasks.
  const auto configuration = NSURLSessionConfiguration::defaultSessionConfiguration();
  KeptBothWays<NSURLSession>(Session, *configuration, std::shared_ptr<NSURLSessionDelegate>(),
                             NSOperationQueue::init());
  const auto session = NSURLSession::sessionWithConfiguration(configuration);
  // Both task runs use this session and CountCompletion, so completions grows across them; this is
  // why Task counts entries from before its own cancel.
  KeptBothWays<NSURLSessionDownloadTask>(Task, session, NSURLRequest::requestWithURL(kURL),
                                         NSURLSessionDownloadCompletion(CountCompletion));
  KeptBothWays<platform::fetcher::Fetcher>(Fetch, NSMutableURLRequest::requestWithURL(kURL));

  // experiment_flags, infra, face_sdk
  KeptBothWays<ZQLMarovicFlags>(Flags, std::string("com.example#app"), std::string(),
                                std::shared_ptr<ZQLMarovic>());
  // Every collaborator is a null shared_ptr; only the store's own handling of refused calls is
  // exercised.
  KeptBothWays<ZQLFlatFileMarovic>(FlagStore, std::shared_ptr<JQXClockProtocol>(),
                                   std::shared_ptr<ZRBPseudonymousIDStore>(),
                                   std::shared_ptr<ZQLMarovicLoggerProtocol>());
  KeptBothWays<ZQLDunsfellSyncer>(Syncer, std::vector<std::shared_ptr<ZQLMarovicAccount>>(), false,
                                  std::shared_ptr<JQXClockProtocol>(),
                                  std::shared_ptr<ZRBPseudonymousIDStore>(),
                                  std::shared_ptr<const ZQLMarovicSyncAfterConfiguration>(), false,
                                  dispatch_queue_create("sync", DISPATCH_QUEUE_SERIAL));
  KeptBothWays<SRLMapBindingKey>(BindingKey, std::string("k"));
  // Registered once and shared by the class type, API key and implementation tests below.
  const platform::objc::Class* const host_class =
      platform::objc::RegisterClass("HostService", nullptr, {});
  KeptBothWays<SRLAPIKey>(ApiKey, std::string("clock"), SRLClassType::initWithClass(host_class),
                          std::shared_ptr<SRLMapBindingKey>());
  KeptBothWays<SRLClassType>(ClassType, host_class);
  const platform::objc::Protocol* const host_protocol =
      platform::objc::RegisterProtocol("HostServiceProtocol", {});
  KeptBothWays<SRLProtocolType>(CopiedAsItself<SRLProtocolType>, host_protocol);
  KeptBothWays<SRLClassProtocolType>(CopiedAsItself<SRLClassProtocolType>, host_protocol,
                                     host_class);
  // An API key for "clock" built on host_protocol, used by both the SRLAPI and dependency tests.
  const auto api_key = SRLAPIKey::initWithIdentifier(
      "clock", SRLProtocolType::initWithProtocol(host_protocol), nullptr);
  KeptBothWays<SRLAPI>(CopiedAsItself<SRLAPI>, api_key, uint64_t{0}, uint64_t{0});
  const auto class_type = SRLClassType::initWithClass(host_class);
  KeptBothWays<SRLImplementationConfiguration>(Described<SRLImplementationConfiguration>,
                                               std::shared_ptr<SRLInstanceType>(class_type), true);
  KeptBothWays<SRLImplementationAPIDependency>(Described<SRLImplementationAPIDependency>,
                                               SRLAPI::initWithAPIKey(api_key, 0, 0), false,
                                               std::shared_ptr<SRLMapBindingKey>());
  KeptBothWays<SRLImplementation>(
      Described<SRLImplementation>, std::shared_ptr<SRLInstanceType>(class_type), uint64_t{0},
      uint64_t{0}, SRLFactoryBlock(), std::optional<SRLAPIDependencySet>(),
      std::shared_ptr<SRLImplementationConfiguration>(), false);
  KeptBothWays<XLMHollinAccountId>(HollinId, std::string("42"));
  // Braces stands in for {} to reach a constructor whose parameter type the host cannot name.
  KeptBothWays<XLMNoAccountId>(CopiedAsItself<XLMNoAccountId>, Braces());
  KeptBothWays<XLMEmailAccountId>(CopiedAnew<XLMEmailAccountId>, std::string("a@example.com"));
  KeptBothWays<XLMPhoneAccountId>(CopiedAnew<XLMPhoneAccountId>, std::string("+1 555 0100"));
  KeptBothWays<SRLRegistry>(Registry);
  KeptBothWays<QVXAugmentedFaceSession>(FaceSession, std::shared_ptr<QVXFaceMeshGraph>(),
                                        std::shared_ptr<QVXLogger>());
  KeptBothWays<QVXFaceMeshGraph>(FaceDriver, 60.0f, std::shared_ptr<PellumoGraph>());

  // views/
  KeptBothWays<FocusSquare>(Square);
  KeptBothWays<FocusSquare::Segment>(Segment, FocusSquare::Corner::topLeft,
                                     FocusSquare::Alignment::horizontal);
  KeptBothWays<VirtualObject>(Object, NSURL::fileURLWithPath("/nowhere/chair.scn"));
  KeptBothWays<VirtualObjectLoader>(Loader);
  KeptBothWays<VirtualObjectInteraction>(Interaction, BaseARSCNView::initWithFrame(frame, {}));
  KeptBothWays<ThresholdPanGesture>(Pan, std::weak_ptr<void>(), UIGestureRecognizer::Action());
  KeptBothWays<Faceview>(Container, frame);

  {
    // Lives until the end of this block, so every usage class below writes into its folder, and
    // the folder is removed after them.
    const UsageSandbox sandbox;
    const auto clock = JQXSystemClock::systemClock();
    KeptBothWays<JQXLogWriter>(LogWriter);
    // The counters receive only a weak_ptr; this shared_ptr keeps the delegate alive for both
    // runs.
    const auto delegate = std::make_shared<EagerDelegate>();
    KeptBothWays<JQXTrassenAutoCounters>(
        [&](JQXTrassenAutoCounters& c, const std::string& kept) {
          AutoCounters(c, kept, delegate);
        },
        std::weak_ptr<JQXTrassenAutoCountersDelegate>(delegate),
        std::shared_ptr<JQXClockProtocol>(clock));
    const auto flags = JQXTrassenFlags::sharedInstance();
    // Log source 103 with no account, writing to the sandbox's logs folder; shared by the meta
    // logger and uploader tests.
    const auto logger =
        JQXTrassenLogger::initWithLogSource(103, kJQXTrassenNoAccount, sandbox.Folder("logs"));
    KeptBothWays<JQXTrassenMetaLogger>(MetaLogger, logger, flags,
                                       std::shared_ptr<JQXClockProtocol>(clock));
    // No flags: every switch reads its default until setFlags.
    KeptBothWays<ZQLMarovicLogger>(
        FlagStoreLogger, std::shared_ptr<JQXClockProtocol>(clock), std::shared_ptr<NSURL>(),
        ZRBPseudonymousIDStore::sharedInstance(), std::shared_ptr<ZQLMarovicFlagsProtocol>());
    // Built with the default server URLs and a lock provider that does nothing.
    KeptBothWays<JQXTrassenUploader>(
        Uploader, std::shared_ptr<JQXTrassenAuthorizer>(), JQXTrassenUploaderListeners{},
        sandbox.Folder("logs"), NSURL::URLWithString(JQXTrassenUploader::kDefaultServerURL),
        NSURL::URLWithString(JQXTrassenUploader::kDefaultBatchServerURL),
        std::shared_ptr<JQXLogRequestFilter>(), ZRBPseudonymousIDStore::sharedInstance(),
        std::shared_ptr<JQXClockProtocol>(clock),
        std::shared_ptr<JQXUploaderLockProvider>(std::make_shared<JQXNoOpLockProvider>()), flags,
        ZQLMarovic::sharedInstance(), logger);
    KeptBothWays<ZRBPseudonymousIDStore>(IdentifierStore);
    KeptBothWays<JQXSystemClock>(Clock);
    KeptBothWays<JQXUIKitAXUtils>(AccessibilityCache);
  }

  // One summary line; the exit status is 1 if any check failed, otherwise 0.
  std::printf("%s\n", failures == 0 ? "unowned_host: every call worked or refused as documented"
                                    : "unowned_host: FAILED");
  return failures == 0 ? 0 : 1;
}
