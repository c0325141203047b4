/*
 * Implements the scene view. It has lock-guarded accessors for the scene, point of view, delegate
 * and flags. It projects through the point of view's camera, hit-tests with a ray against boxes
 * over the node tree, and steps frames on a render thread started on first use. Projection,
 * unprojection and hit tests all go through ViewProjection, so they agree on camera, aspect and
 * bounds. RenderFrame queues a frame into the RenderState, which the render thread's RenderLoop
 * drains, and blocks until that frame ends. StopRendering marks the state stopped, then joins or
 * detaches the thread; the thread holds its own reference to the state, so the state outlives a
 * view destroyed inside one of its frames.
 */
#include "platform/scenekit/scn_view.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>

#include "platform/objc/shared_self.h"
#include "platform/scenekit/scn_action.h"

// Keys for SCNHitTestOptions. Of these, hitTest below reads only the first-found key.
const std::string SCNHitTestBoundingBoxOnlyKey = "boundingBoxOnly";
const std::string SCNHitTestFirstFoundOnlyKey = "firstFoundOnly";

// Every field is guarded by `mutex`: the queued frame tasks, the render thread handle, the stopped
// flag and `frames`. `frames` counts frames accepted by RenderFrame, not frames finished.
struct SCNView::RenderState {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> tasks;
  std::thread thread;
  bool stopped = false;
  int frames = 0;
};

std::shared_ptr<SCNView> SCNView::initWithFrame(CGRect frame, const Options& options) {
  return std::make_shared<SCNView>(frame, options);
}

SCNView::SCNView(CGRect frame, Options options)
    : UIView(frame), options_(std::move(options)), render_(std::make_shared<RenderState>()) {}

// Stops the render thread before the members are destroyed, so no queued frame runs against a gone
// view; when this runs inside a frame, StopRendering detaches the thread instead of joining it.
SCNView::~SCNView() { StopRendering(); }

std::shared_ptr<SCNScene> SCNView::scene() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return scene_;
}

void SCNView::setScene(std::shared_ptr<SCNScene> scene) {
  std::lock_guard<std::mutex> lock(mutex_);
  scene_ = std::move(scene);
}

std::shared_ptr<SCNNode> SCNView::pointOfView() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return point_of_view_;
}

void SCNView::setPointOfView(std::shared_ptr<SCNNode> node) {
  std::lock_guard<std::mutex> lock(mutex_);
  point_of_view_ = std::move(node);
}

std::shared_ptr<SCNSceneRendererDelegate> SCNView::delegate() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return delegate_.lock();
}

void SCNView::setDelegate(std::weak_ptr<SCNSceneRendererDelegate> delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = std::move(delegate);
}

bool SCNView::rendersContinuously() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return renders_continuously_;
}

void SCNView::setRendersContinuously(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  renders_continuously_ = on;
}

bool SCNView::isPlaying() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return playing_;
}

void SCNView::setPlaying(bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  playing_ = on;
}

simd_float4x4 SCNView::ViewProjection() const {
  const CGSize size = bounds().size;
  // A zero height falls back to aspect 1 instead of dividing by zero; a 400×800 view gives 0.5.
  const float aspect = size.height > 0 ? static_cast<float>(size.width / size.height) : 1;
  auto pov = pointOfView();
  // Without a point of view, or when it has no camera, a default SCNCamera is used at the origin.
  std::shared_ptr<SCNCamera> camera = pov != nullptr ? pov->camera() : nullptr;
  if (camera == nullptr) camera = SCNCamera::camera();
  const simd_float4x4 projection = camera->projectionTransformWithAspect(aspect);
  // The view matrix is the inverse of the point of view's world transform, which takes world
  // points into camera space.
  const simd_float4x4 view =
      pov != nullptr ? simd_inverse(pov->simdWorldTransform()) : matrix_identity_float4x4;
  return simd_mul(projection, view);
}

SCNVector3 SCNView::projectPoint(SCNVector3 world) const {
  const simd_float4 clip = simd_mul(ViewProjection(), simd_make_float4(SCNVector3ToFloat3(world), 1));
  // First the perspective divide, then NDC −1..1 maps to pixels with y flipped: NDC (0, 0) on a
  // 400×800 view gives (200, 400), and NDC z −1..1 becomes depth 0..1.
  const simd_float3 ndc = clip.xyz() / clip.w;
  const CGSize size = bounds().size;
  return {static_cast<float>((ndc.x + 1) / 2 * size.width),
          static_cast<float>((1 - ndc.y) / 2 * size.height), (ndc.z + 1) / 2};
}

SCNVector3 SCNView::unprojectPoint(SCNVector3 screen) const {
  const CGSize size = bounds().size;
  // Reverses projectPoint's mapping. A zero-sized axis maps to the centre (0) instead of dividing
  // by zero, and depth 0 becomes NDC z −1, the near plane.
  const float nx = size.width > 0 ? static_cast<float>(screen.x / size.width * 2 - 1) : 0;
  const float ny = size.height > 0 ? static_cast<float>(1 - screen.y / size.height * 2) : 0;
  const simd_float4 p =
      simd_mul(simd_inverse(ViewProjection()), simd_make_float4(nx, ny, screen.z * 2 - 1, 1));
  // Dividing by w undoes the perspective carried through the inverse matrix.
  return SCNVector3FromFloat3(p.xyz() / p.w);
}

namespace {

// Distance along the ray (origin o, direction d) to the box [lo, hi], or a negative value
// when the ray misses it.
float RayBox(simd_float3 o, simd_float3 d, simd_float3 lo, simd_float3 hi) {
  // Slab test: [t0, t1] is narrowed to the part of the ray inside each axis's slab. t0 starts at
  // 0, so a ray whose origin lies inside the box gets distance 0.
  float t0 = 0;
  float t1 = std::numeric_limits<float>::infinity();
  for (int i = 0; i < 3; ++i) {
    // A ray parallel to this axis's slabs can only hit if its origin already lies between them.
    if (std::abs(d[i]) < 1e-12f) {
      if (o[i] < lo[i] || o[i] > hi[i]) return -1;
      continue;
    }
    float a = (lo[i] - o[i]) / d[i];
    float b = (hi[i] - o[i]) / d[i];
    // The swap handles a negative direction component, where the far plane is met first.
    if (a > b) std::swap(a, b);
    t0 = std::max(t0, a);
    t1 = std::min(t1, b);
    if (t0 > t1) return -1;
  }
  return t0;
}

void Collect(const std::shared_ptr<SCNNode>& node, simd_float3 near, simd_float3 far,
             std::vector<std::pair<float, SCNHitTestResult>>* hits) {
  // Returning here also skips the children, so hiding a node hides its whole subtree.
  if (node->isHidden()) return;
  if (auto geometry = node->geometry()) {
    const simd_float4x4 world = node->simdWorldTransform();
    const simd_float4x4 inverse = simd_inverse(world);
    // Both segment ends move into the node's local space, so the local bounding box is tested as
    // it is. An affine map keeps the segment parameter, so t values from different nodes lie on
    // the same world segment and can be compared.
    const simd_float3 o = simd_mul(inverse, simd_make_float4(near, 1)).xyz();
    const simd_float3 e = simd_mul(inverse, simd_make_float4(far, 1)).xyz();
    SCNVector3 lo, hi;
    geometry->getBoundingBox(&lo, &hi);
    const float t = RayBox(o, e - o, SCNVector3ToFloat3(lo), SCNVector3ToFloat3(hi));
    // t is a fraction of the near-to-far segment, so only hits between the near and far planes
    // count.
    if (t >= 0 && t <= 1) {
      const simd_float3 local = o + (e - o) * t;
      const simd_float3 w = simd_mul(world, simd_make_float4(local, 1)).xyz();
      hits->push_back({t, {node, SCNVector3FromFloat3(w), SCNVector3FromFloat3(local)}});
    }
  }
  for (const auto& child : node->childNodes()) Collect(child, near, far, hits);
}

}  // namespace

std::vector<SCNHitTestResult> SCNView::hitTest(CGPoint point,
                                               const SCNHitTestOptions& options) const {
  // Without a scene there is nothing to hit, and the result is empty.
  auto s = scene();
  if (s == nullptr) return {};
  const float x = static_cast<float>(point.x);
  const float y = static_cast<float>(point.y);
  // The ray runs from the point at depth 0, on the near plane, to the point at depth 1, on the far
  // plane.
  const simd_float3 near = SCNVector3ToFloat3(unprojectPoint({x, y, 0}));
  const simd_float3 far = SCNVector3ToFloat3(unprojectPoint({x, y, 1}));
  std::vector<std::pair<float, SCNHitTestResult>> hits;
  Collect(s->rootNode(), near, far, &hits);
  // The sort is stable, so hits at equal distances keep the depth-first tree order from Collect.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<SCNHitTestResult> results;
  for (auto& h : hits) results.push_back(std::move(h.second));
  auto first_only = options.find(SCNHitTestFirstFoundOnlyKey);
  // First-found-only keeps just the nearest hit, since the list is already sorted.
  if (first_only != options.end() && first_only->second && results.size() > 1) results.resize(1);
  return results;
}

std::shared_ptr<UIImage> SCNView::snapshot() {
  // OwnedSelf throws when no shared_ptr owns the view, before any image is made.
  auto self = platform::objc::OwnedSelf(this, "SCNView::snapshot");  // the image keeps the view
  auto image = std::make_shared<UIImage>(bounds().size, "");
  image->AddDrawnView(self);
  return image;
}

void SCNView::RenderFrame(double time) {
  // The same frame body serves both the queued path and the inline path.
  auto frame = [this, time] {
    // The caller waits for the frame, so a view no shared_ptr owns lives through it.
    const std::shared_ptr<SCNSceneRenderer> self = platform::objc::LentSelf(this);
    if (auto d = delegate()) d->rendererUpdateAtTime(self, time);
    platform::scenekit::StepActions();
    RenderFrameWork(time);
    if (auto d = delegate()) d->rendererDidRenderScene(self, scene(), time);
  };
  RenderState& r = *render_;
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  bool inline_frame = false;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    // Once stopped, a frame is dropped without being counted.
    if (r.stopped) return;
    ++r.frames;
    // A frame requested from inside a frame runs inline. Queuing it would make the render thread
    // wait for a task only it could run.
    inline_frame = r.thread.joinable() && r.thread.get_id() == std::this_thread::get_id();
    if (!inline_frame) {
      if (!r.thread.joinable()) {
        // The thread is started on first use. The loop gets its own shared_ptr to the state, so
        // the state outlives a view destroyed on the render thread.
        r.thread = std::thread([state = render_] { RenderLoop(*state); });
      }
      // Capturing frame and done by reference is valid because this caller blocks on `finished`
      // until the task has settled the promise.
      r.tasks.push_back([&frame, &done] {
        try {
          frame();
        } catch (...) {
          done.set_exception(std::current_exception());  // rethrown to the waiting caller
          // The early return keeps set_value from being called on a promise that already holds the
          // exception.
          return;
        }
        done.set_value();
      });
      r.cv.notify_all();
    }
  }
  if (inline_frame) {
    frame();
  } else {
    finished.get();
  }
}

void SCNView::RenderLoop(RenderState& r) {
  pthread_setname_np(pthread_self(), "SCNRenderThread");
  std::unique_lock<std::mutex> lock(r.mutex);
  while (true) {
    // Wakes on a new task or on stop. After a stop it keeps running queued tasks until none are
    // left, so every waiting caller is released.
    r.cv.wait(lock, [&] { return r.stopped || !r.tasks.empty(); });
    if (r.tasks.empty()) return;  // stopped and drained
    auto task = std::move(r.tasks.front());
    r.tasks.pop_front();
    // The lock is released while the task runs, so renderedFrames, new requests and a nested
    // inline RenderFrame can take the mutex.
    lock.unlock();
    task();
    lock.lock();
  }
}

void SCNView::StopRendering() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(render_->mutex);
    render_->stopped = true;
    render_->cv.notify_all();
    // Moving the handle out under the lock means a second StopRendering, such as the destructor's,
    // finds nothing to join.
    thread = std::move(render_->thread);
  }
  if (!thread.joinable()) return;
  // A thread cannot join itself (std::thread::join throws for that), so a stop from inside a frame
  // detaches. The loop then exits once the queue is empty.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // stopped from a frame callback: the loop ends after this frame
  } else {
    thread.join();
  }
}

int SCNView::renderedFrames() const {
  std::lock_guard<std::mutex> lock(render_->mutex);
  return render_->frames;
}
