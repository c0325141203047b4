/*
 * Tests the scene view and the loading of scene files. MakeView builds a 400×800 view whose point
 * of view is a camera node at the origin with near 0.1 and far 10; the projection, hit-test and
 * frame tests share it. The frame tests attach delegates that record, snapshot, project or release
 * the view inside a frame. They check which thread the callbacks run on and in what order, and how
 * a view no shared_ptr owns is lent to them. They also check that exceptions reach RenderFrame's
 * caller and that a view can be destroyed from its own frame. The last test writes scene files to
 * a scratch folder and checks loading, cloning, unloading and the parser's rejections.
 */
#include "platform/scenekit/scn_view.h"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include "gtest/gtest.h"
#include "platform/foundation/ns_file_manager.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/objc/shared_self.h"

namespace {

std::shared_ptr<SCNView> MakeView() {
  auto view = SCNView::initWithFrame(CGRectMake(0, 0, 400, 800), {});
  view->setScene(SCNScene::scene());
  auto camera_node = SCNNode::node();
  camera_node->setCamera(SCNCamera::camera());
  camera_node->camera()->setZNear(0.1);
  camera_node->camera()->setZFar(10);
  view->scene()->rootNode()->addChildNode(camera_node);
  view->setPointOfView(camera_node);
  return view;
}

TEST(SCNView, ProjectionRoundTripsAndCentresTheViewAxis) {
  auto view = MakeView();
  // The camera looks down −z from the origin, so a point on its axis lands at the view's centre,
  // (200, 400).
  const SCNVector3 centre = view->projectPoint({0, 0, -2});
  EXPECT_NEAR(centre.x, 200, 1e-3);
  EXPECT_NEAR(centre.y, 400, 1e-3);
  EXPECT_GT(centre.z, 0);
  EXPECT_LT(centre.z, 1);
  const SCNVector3 above = view->projectPoint({0, 0.5f, -2});
  EXPECT_LT(above.y, 400);  // screen y grows downwards
  // Unprojecting with the projected depth gives back the original world point.
  const SCNVector3 back = view->unprojectPoint(above);
  EXPECT_NEAR(back.y, 0.5f, 1e-4);
  EXPECT_NEAR(back.z, -2, 1e-3);
  // Depth 0 unprojects onto the near plane, zNear 0.1 in front of the camera.
  EXPECT_NEAR(view->unprojectPoint({200, 400, 0}).z, -0.1f, 1e-4);  // depth 0: near plane

  // A custom projection wins over field of view and aspect.
  simd_float4x4 p = matrix_identity_float4x4;
  p.columns[0].x = 2;
  view->pointOfView()->camera()->setProjectionTransform(p);
  // With the identity view and an x scale of 2, x 0.25 becomes NDC 0.5, so the screen x is (0.5 +
  // 1) / 2 × 400 = 300.
  EXPECT_NEAR(view->projectPoint({0.25f, 0, 0}).x, 300, 1e-3);
}

TEST(SCNView, HitTestFindsVisibleBoxesNearestFirst) {
  auto view = MakeView();
  // The near box spans z −1.1 to −0.9. It sits under an extra node so that hiding an ancestor can
  // be tested.
  auto near = SCNNode::nodeWithGeometry(SCNBox(0.2f, 0.2f, 0.2f));
  auto far = SCNNode::nodeWithGeometry(SCNBox(1, 1, 1));
  near->setSimdPosition({0, 0, -1});
  far->setSimdPosition({0, 0, -3});
  auto holder = SCNNode::node();
  holder->addChildNode(near);
  view->scene()->rootNode()->addChildNode(holder);
  view->scene()->rootNode()->addChildNode(far);

  auto hits = view->hitTest({200, 400}, {{SCNHitTestBoundingBoxOnlyKey, true}});
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].node, near);
  // The ray enters the near box at its front face, −1 + 0.1 = −0.9.
  EXPECT_NEAR(hits[0].worldCoordinates.z, -0.9f, 1e-4);
  EXPECT_EQ(hits[1].node, far);
  // A point near the corner misses both boxes, which sit on the view axis.
  EXPECT_TRUE(view->hitTest({5, 5}, {}).empty());

  holder->setHidden(true);  // hidden subtrees are not hit
  hits = view->hitTest({200, 400}, {});
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].node, far);
}

// Records the order and time of the callbacks, the thread the update call ran on and the renderer
// it was handed.
class FrameRecorder : public SCNSceneRendererDelegate {
 public:
  void rendererUpdateAtTime(const std::shared_ptr<SCNSceneRenderer>& r, double time) override {
    events.push_back("update " + std::to_string(int(time)));
    thread = std::this_thread::get_id();
    renderer = r;
  }
  void rendererDidRenderScene(const std::shared_ptr<SCNSceneRenderer>&,
                              const std::shared_ptr<SCNScene>& scene, double time) override {
    events.push_back("render " + std::to_string(int(time)));
    EXPECT_NE(scene, nullptr);
  }
  std::vector<std::string> events;
  std::thread::id thread;
  std::shared_ptr<SCNSceneRenderer> renderer;
};

// Renders frames 1 and 2 of `view` and checks that each ran on the render thread and handed the
// delegate the view, through a pointer that owns it when a shared_ptr does and nothing otherwise.
std::shared_ptr<FrameRecorder> ExpectTwoFramesRendered(SCNView& view) {
  auto recorder = std::make_shared<FrameRecorder>();
  view.setDelegate(recorder);
  platform::scenekit::RenderFrame(view, 1);
  platform::scenekit::RenderFrame(view, 2);
  EXPECT_EQ(recorder->events,
            (std::vector<std::string>{"update 1", "render 1", "update 2", "render 2"}));
  // The callbacks ran on another thread, the render thread, not on the test's thread.
  EXPECT_NE(recorder->thread, std::this_thread::get_id());
  EXPECT_EQ(recorder->renderer.get(), static_cast<SCNSceneRenderer*>(&view));
  // The pointer lent for a view no shared_ptr owns has use_count 0; for an owned view it shares
  // ownership.
  EXPECT_EQ(recorder->renderer.use_count() > 0, platform::objc::IsOwned(&view));
  // Reset so the returned recorder neither keeps nor points at the view once the caller's view
  // goes.
  recorder->renderer.reset();
  // Counts both frames requested.
  EXPECT_EQ(view.renderedFrames(), 2);
  return recorder;
}

TEST(SCNView, FramesRunOnTheRenderThreadWhenStepped) {
  auto view = MakeView();
  auto recorder = ExpectTwoFramesRendered(*view);
  view->StopRendering();
  // After StopRendering, frame 3 is ignored, so the events stay at four.
  platform::scenekit::RenderFrame(*view, 3);
  EXPECT_EQ(recorder->events.size(), 4u);
}

// A view no shared_ptr owns renders as one made by initWithFrame.
TEST(SCNView, AViewNoSharedPtrOwnsRendersFrames) {
  // One view is held by value and one in a unique_ptr; no shared_ptr owns either.
  SCNView by_value(CGRectMake(0, 0, 400, 800));
  auto in_unique_ptr = std::make_unique<SCNView>(CGRectMake(0, 0, 400, 800));
  for (SCNView* view : {&by_value, in_unique_ptr.get()}) {
    SCOPED_TRACE(view == &by_value ? "by value" : "in a unique_ptr");
    view->setScene(SCNScene::scene());
    ExpectTwoFramesRendered(*view);
  }
}

// Takes a snapshot of the view it renders, in the frame, on the render thread.
class Snapshotting : public SCNSceneRendererDelegate {
 public:
  // The dynamic_cast to a reference throws std::bad_cast if the renderer is not an SCNView.
  void rendererUpdateAtTime(const std::shared_ptr<SCNSceneRenderer>& renderer, double) override {
    image = dynamic_cast<SCNView&>(*renderer).snapshot();
  }
  std::shared_ptr<UIImage> image;
};

// snapshot() needs a view a shared_ptr owns, since the image keeps it; on any other it throws
// on the calling thread. Thrown inside a frame, that reaches RenderFrame's caller, and the
// render thread goes on with the next frame.
TEST(SCNView, ASnapshotOfAViewNoSharedPtrOwnsThrowsAlsoFromAFrame) {
  SCNView view(CGRectMake(0, 0, 40, 80));
  view.setScene(SCNScene::scene());
  try {
    view.snapshot();
    ADD_FAILURE() << "no exception";
  } catch (const std::bad_weak_ptr& e) {
    // NotOwnedBySharedPtr is caught here as std::bad_weak_ptr. rfind at position 0 checks that the
    // message starts with the call's name.
    EXPECT_EQ(std::string(e.what()).rfind("SCNView::snapshot needs an object owned", 0), 0u)
        << e.what();
  }

  auto snapshotting = std::make_shared<Snapshotting>();
  view.setDelegate(snapshotting);
  // The delegate's throw ends frame 1 and is rethrown on this thread, so no image was stored.
  EXPECT_THROW(platform::scenekit::RenderFrame(view, 1), platform::objc::NotOwnedBySharedPtr);
  EXPECT_EQ(snapshotting->image, nullptr);
  auto recorder = std::make_shared<FrameRecorder>();
  view.setDelegate(recorder);
  // The render thread still takes frame 2, and the new delegate records only frame 2's callbacks.
  platform::scenekit::RenderFrame(view, 2);
  EXPECT_EQ(recorder->events, (std::vector<std::string>{"update 2", "render 2"}));
  recorder->renderer.reset();

  auto owned = MakeView();
  owned->setDelegate(snapshotting);
  // On a view a shared_ptr owns, the same delegate gets an image as wide as the view, 400.
  platform::scenekit::RenderFrame(*owned, 1);
  ASSERT_NE(snapshotting->image, nullptr);
  EXPECT_EQ(snapshotting->image->size().width, 400);
}

class Projecting : public SCNSceneRendererDelegate {
 public:
  void rendererUpdateAtTime(const std::shared_ptr<SCNSceneRenderer>& r, double) override {
    last_x = r->projectPoint({0, 0, -1}).x;
  }
  // Atomic because the render thread writes it while the test thread reads it.
  std::atomic<float> last_x{0};
};

// The render thread projects through the view's bounds while another thread resizes the view.
TEST(SCNView, ProjectsOnTheRenderThreadWhileResized) {
  auto view = MakeView();
  auto projecting = std::make_shared<Projecting>();
  view->setDelegate(projecting);
  std::thread resizer([&] {
    // The width alternates between 400 and 402 while frames run.
    for (int i = 0; i < 50; ++i) view->setFrame(CGRectMake(0, 0, 400 + 2 * (i % 2), 800));
  });
  for (int i = 0; i < 50; ++i) platform::scenekit::RenderFrame(*view, i);
  resizer.join();
  // The centre is therefore 200 or 201 in x, hence a tolerance of just over 1.
  EXPECT_NEAR(projecting->last_x.load(), 200, 1.01);
}

class SelfReleasing : public SCNSceneRendererDelegate {
 public:
  void rendererDidRenderScene(const std::shared_ptr<SCNSceneRenderer>&,
                              const std::shared_ptr<SCNScene>&, double) override {
    held.reset();  // the last other reference goes inside the frame
  }
  std::shared_ptr<SCNView> held;
};

TEST(SCNView, DestroyedFromItsOwnFrameIsSafe) {
  auto view = MakeView();
  auto delegate = std::make_shared<SelfReleasing>();
  view->setDelegate(delegate);
  delegate->held = view;
  std::weak_ptr<SCNView> weak = view;
  // The thread takes the test's reference and then drops it, leaving the delegate as the only
  // holder. The view is then destroyed on the render thread when the frame's own pointer goes, and
  // the destructor's StopRendering detaches that thread.
  std::thread t([v = std::move(view)]() mutable {
    SCNView* raw = v.get();
    v.reset();  // only the delegate holds it now
    raw->RenderFrame(1);
  });
  t.join();
  // The view was destroyed, and RenderFrame still returned to its caller.
  EXPECT_TRUE(weak.expired());
}

TEST(SCNReferenceNode, LoadsOurSceneFormatAndRejectsBadFiles) {
  platform::foundation::ScopedTestFolder folder;
  const std::filesystem::path dir = folder.path();
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return NSURL::fileURLWithPath((dir / name).string());
  };
  // Two top-level nodes, chair and lamp; seat becomes chair's child through the parent keyword.
  auto good = write("chair.scn",
                    "quillmere-scene 1\n# a chair\n"
                    "node chair position 0 0 -1 euler 0 1.5 0 box 0.5 1 0.5\n"
                    "node seat parent chair position 0 0.5 0 plane 0.4 0.4 hidden\n"
                    "node lamp sphere 0.1\n");
  auto ref = SCNReferenceNode::initWithURL(good);
  // Nothing is read from the file until load() is called.
  EXPECT_FALSE(ref->isLoaded());
  ref->load();
  ASSERT_TRUE(ref->isLoaded());
  ASSERT_EQ(ref->childNodes().size(), 2u);
  auto chair = ref->childNodes()[0];
  EXPECT_EQ(chair->name(), "chair");
  EXPECT_FLOAT_EQ(chair->eulerAngles().y, 1.5f);
  EXPECT_EQ(chair->geometry()->kind(), "box");
  auto seat = chair->childNodeWithName("seat", false);
  ASSERT_NE(seat, nullptr);
  EXPECT_TRUE(seat->isHidden());
  // A copy is a loaded reference node of its own: unloading and loading it again leaves the
  // original alone.
  auto copy = std::dynamic_pointer_cast<SCNReferenceNode>(ref->clone());
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(copy->isLoaded());
  ASSERT_EQ(copy->childNodes().size(), 2u);
  EXPECT_NE(copy->childNodes()[0], chair);
  EXPECT_FLOAT_EQ(copy->childNodes()[0]->eulerAngles().y, 1.5f);
  EXPECT_NE(copy->childNodes()[0]->childNodeWithName("seat", false), nullptr);
  copy->unload();
  EXPECT_TRUE(copy->childNodes().empty());
  EXPECT_EQ(ref->childNodes().size(), 2u);
  copy->load();
  EXPECT_EQ(copy->childNodes().size(), 2u);

  ref->unload();
  EXPECT_TRUE(ref->childNodes().empty());

  // Each input fails for one reason: a missing header line, a parent no node defines, a position
  // with two numbers, a NaN scale, a repeated name, two geometries, an unknown keyword and a
  // negative box size.
  for (const std::string bad : {"node a\n", "quillmere-scene 1\nnode a parent b\n",
                                "quillmere-scene 1\nnode a position 1 2\n",
                                "quillmere-scene 1\nnode a scale 1 nan 1\n",
                                "quillmere-scene 1\nnode a\nnode a\n",
                                "quillmere-scene 1\nnode a box 1 1 1 sphere 1\n",
                                "quillmere-scene 1\nnode a colour red\n",
                                "quillmere-scene 1\nnode a box 1 -1 1\n"}) {
    EXPECT_FALSE(platform::scenekit::ParseScene(bad).ok()) << bad;
  }
  std::string deep = "quillmere-scene 1\nnode n0\n";
  // n0 plus n1..n63 make a chain 64 nodes deep, which parses; the 65th level added below does not.
  for (int i = 1; i < 64; ++i) {
    deep += "node n" + std::to_string(i) + " parent n" + std::to_string(i - 1) + "\n";
  }
  EXPECT_TRUE(platform::scenekit::ParseScene(deep).ok());
  EXPECT_FALSE(platform::scenekit::ParseScene(deep + "node n64 parent n63\n").ok());
  // A node line without a name makes load() leave the reference unloaded, without throwing.
  auto broken = SCNReferenceNode::initWithURL(write("broken.scn", "quillmere-scene 1\nnode\n"));
  broken->load();
  EXPECT_FALSE(broken->isLoaded());
  std::shared_ptr<NSError> error;
  // A missing file gives a null scene and sets the error out-parameter.
  EXPECT_EQ(SCNScene::sceneWithURL(NSURL::fileURLWithPath((dir / "missing.scn").string()), &error),
            nullptr);
  EXPECT_NE(error, nullptr);
  auto scene = SCNScene::sceneWithURL(good, &error);
  ASSERT_NE(scene, nullptr);
  EXPECT_EQ(scene->rootNode()->childNodes().size(), 2u);
  // A null URL gives no reference node at all.
  EXPECT_EQ(SCNReferenceNode::initWithURL(nullptr), nullptr);
  std::filesystem::remove_all(dir);
}

}  // namespace
