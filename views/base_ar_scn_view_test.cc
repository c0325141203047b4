/*
 * Checks the view through its factories, using a temporary sandbox and a bundle folder that holds
 * two scene files, chair and lamp. Loads are made to run in a known order by blocking the serial
 * update queue with a gate and then draining it. Downloads come from a local HTTP server whose
 * replies can be delayed, so the order in which they end can be arranged. Printed lines are
 * captured and compared, and null or unowned calls run through helpers that report each refusal as
 * text.
 */
#include "views/base_ar_scn_view.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/foundation/local_http_server.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/sandbox.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/foundation/wait_within.h"
#include "platform/objc/null_argument_testing.h"
#include "platform/objc/shared_self_testing.h"
#include "platform/uikit/console.h"
#include "views/test_archive.h"

namespace {

namespace fs = std::filesystem;
using platform::foundation::LocalHttpServer;
using platform::foundation::ScopedTestFolder;
using platform::uikit::ConsoleCapture;

// Waits until everything queued on the view's update queue so far has run.
void Drain(const BaseARSCNView& view) {
  // On a serial queue, a synchronous empty block returns only after every block queued before it
  // has run.
  dispatch_sync(view.updateQueue(), [] {});
}

// Each test gets a fresh folder, sandbox, bundle and view.
class BaseARSCNViewTest : public testing::Test {
 protected:
  void SetUp() override {
    // The sandbox root holds the loader's temporary folder. The bundle holds chair and lamp
    // scenes, so those ids resolve and any other, such as "sofa", finds no file.
    platform::foundation::SetSandboxRoot(folder_.Path("sandbox"));
    fs::create_directories(folder_.Path("bundle/art.scnassets"));
    std::ofstream(folder_.Path("bundle/art.scnassets/chair.scn")) << views_testing::Scene("chair");
    std::ofstream(folder_.Path("bundle/art.scnassets/lamp.scn")) << views_testing::Scene("lamp");
    platform::foundation::SetMainBundlePath(folder_.Path("bundle"));
    view_ = BaseARSCNView::initWithFrame(CGRectMake(0, 0, 390, 844), {});
  }
  void TearDown() override {
    // Both paths are reset so no later test sees this test's folders.
    platform::foundation::SetMainBundlePath("");
    platform::foundation::SetSandboxRoot("");
  }

  std::string ModelOf(const std::shared_ptr<VirtualObject>& object) {
    // A null object reads as "(none)", so expectations can compare names alone.
    return object == nullptr ? "(none)" : object->modelName();
  }

  ScopedTestFolder folder_;
  std::shared_ptr<BaseARSCNView> view_;
};

TEST_F(BaseARSCNViewTest, StartsWithItsOwnQueueLoaderAndHorizontalPlane) {
  EXPECT_STREQ(dispatch_queue_get_label(view_->updateQueue()), "Brandolin");
  auto other = BaseARSCNView::initWithFrame(CGRectZero, {});
  // A second view gets a queue and a loader of its own.
  EXPECT_NE(other->updateQueue(), view_->updateQueue());
  EXPECT_NE(other->objectLoader(), view_->objectLoader());
  EXPECT_TRUE(view_->objectLoader()->currentlyLoadedObjects().empty());
  EXPECT_EQ(view_->virtualObject(), nullptr);
  EXPECT_FALSE(view_->virtualObjectId().has_value());
  EXPECT_FALSE(view_->virtualObjectURL().has_value());
  EXPECT_TRUE(view_->shownVirtualObjects().empty());
  EXPECT_EQ(view_->events_delegate(), nullptr);
  EXPECT_EQ(view_->usedPlane(), ARPlaneDetectionHorizontal);
  EXPECT_EQ(view_->usedPlaneAlignment(), ARRaycastTargetAlignmentHorizontal);
}

TEST_F(BaseARSCNViewTest, PlaneKindDecidesTheAlignment) {
  // The rows alternate so each setting changes the alignment from the row before. Both bits
  // together and no bits both give horizontal, since only vertical alone gives vertical.
  const std::pair<unsigned long, ARRaycastTargetAlignment> cases[] = {
      {ARPlaneDetectionVertical, ARRaycastTargetAlignmentVertical},
      {ARPlaneDetectionHorizontal, ARRaycastTargetAlignmentHorizontal},
      {ARPlaneDetectionVertical, ARRaycastTargetAlignmentVertical},
      {ARPlaneDetectionHorizontal | ARPlaneDetectionVertical, ARRaycastTargetAlignmentHorizontal},
      {ARPlaneDetectionVertical, ARRaycastTargetAlignmentVertical},
      {ARPlaneDetectionNone, ARRaycastTargetAlignmentHorizontal},
  };
  for (const auto& [plane, alignment] : cases) {
    view_->setUsedPlane(plane);
    EXPECT_EQ(view_->usedPlane(), plane);
    EXPECT_EQ(view_->usedPlaneAlignment(), alignment) << plane;
  }
}

TEST_F(BaseARSCNViewTest, ModelIdLoadsEveryIdThatWasSetInTurn) {
  ConsoleCapture console;
  view_->setVirtualObjectId("chair");
  Drain(*view_);
  EXPECT_EQ(ModelOf(view_->virtualObject()), "chair");

  // Two assignments before the queue runs: each loads its own id, in order; the later stays.
  std::promise<void> release;
  // The gate block occupies the serial queue until released, so both assignments are queued behind
  // it before either load runs.
  dispatch_async(view_->updateQueue(), [gate = release.get_future().share()] { gate.wait(); });
  view_->setVirtualObjectId("lamp");
  view_->setVirtualObjectId("chair");
  release.set_value();
  Drain(*view_);
  EXPECT_EQ(ModelOf(view_->virtualObject()), "chair");
  auto loaded = view_->objectLoader()->currentlyLoadedObjects();
  // Three loads so far: the first chair, then lamp and chair in that order. A repeated id adds an
  // entry of its own.
  ASSERT_EQ(loaded.size(), 3u);
  EXPECT_EQ(ModelOf(loaded[1]), "lamp");
  EXPECT_EQ(ModelOf(loaded[2]), "chair");

  // The same id again loads again; a missing file clears the model.
  view_->setVirtualObjectId("chair");
  Drain(*view_);
  EXPECT_EQ(view_->objectLoader()->currentlyLoadedObjects().size(), 4u);
  EXPECT_EQ(ModelOf(view_->virtualObject()), "chair");
  // A fresh object, not the one loaded before.
  EXPECT_NE(view_->virtualObject(), loaded[2]);
  view_->setVirtualObjectId("sofa");
  Drain(*view_);
  EXPECT_EQ(view_->virtualObject(), nullptr);
  // Only the missing file prints; successful bundle loads print nothing.
  EXPECT_EQ(console.lines(), std::vector<std::string>{"file not found"});

  // Clearing the id loads nothing itself; a load queued before it still runs (the queue is
  // held so that the load runs after the clearing).
  std::promise<void> release_again;
  // The queue is held again so the clearing happens before the queued chair load. That load then
  // still sets the model while the id stays none.
  dispatch_async(view_->updateQueue(),
                 [gate = release_again.get_future().share()] { gate.wait(); });
  view_->setVirtualObjectId("chair");
  view_->setVirtualObjectId(std::nullopt);
  release_again.set_value();
  Drain(*view_);
  EXPECT_FALSE(view_->virtualObjectId().has_value());
  EXPECT_EQ(ModelOf(view_->virtualObject()), "chair");
  // Five loads: the three earlier ones, the repeated chair and this one; "sofa" added none.
  EXPECT_EQ(view_->objectLoader()->currentlyLoadedObjects().size(), 5u);
}

TEST_F(BaseARSCNViewTest, ModelURLReportsLoadsAndFailuresWithoutLosingTheModel) {
  LocalHttpServer server(
      {{"/a.zip", {200, views_testing::MakeZip(folder_, {{"a.scn", views_testing::Scene("top")}})}},
       {"/b.zip",
        {200, views_testing::MakeZip(folder_, {{"b.scn", views_testing::Scene("top")}})}}});
  ConsoleCapture console;
  // Polls every 10 ms for at most 12000 rounds, about two minutes. It returns whatever has been
  // printed, even if that is fewer lines than asked for.
  auto wait_for_lines = [&console](size_t count) {
    for (int i = 0; i < 12000 && console.lines().size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return console.lines();
  };

  view_->setVirtualObjectURL(server.URL("/a.zip"));
  // The first download prints two lines, the second of them "loaded successfully".
  ASSERT_EQ(wait_for_lines(2).size(), 2u);
  EXPECT_EQ(console.lines()[1], "loaded successfully");
  std::shared_ptr<VirtualObject> downloaded = view_->virtualObject();
  // The model takes the name of the scene file inside the archive.
  EXPECT_EQ(ModelOf(downloaded), "a");

  // Known to this view's loader: answered inside the queued work, without a request.
  view_->setVirtualObject(nullptr);
  view_->setVirtualObjectURL(server.URL("/a.zip"));
  Drain(*view_);
  EXPECT_EQ(view_->virtualObject(), downloaded);
  EXPECT_EQ(server.RequestCount("/a.zip"), 1);

  // A failed download keeps the model; text that is no URL is ignored silently.
  view_->setVirtualObjectURL(server.URL("/missing.zip"));
  // Eight entries by now: the repeated address added entries 2 and 3, and the missing archive the
  // last two; entries 4 and 5 are not checked.
  const std::vector<std::string> lines = wait_for_lines(8);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[2], "we have same object loaded");
  EXPECT_EQ(lines[3], "loaded successfully");
  EXPECT_EQ(lines[6], "Failed to get 3d object from folder");
  EXPECT_EQ(lines[7], "Callback fail");
  EXPECT_EQ(view_->virtualObject(), downloaded);
  // Text that is no URL prints nothing, and is still stored as given.
  view_->setVirtualObjectURL("not a url");
  Drain(*view_);
  EXPECT_EQ(console.lines().size(), 8u);
  EXPECT_EQ(view_->virtualObjectURL(), "not a url");

  // Two assignments before the queue runs: the first address is still the one downloaded, but
  // the later assignment stands, so its model is not taken and nothing is reported.
  std::promise<void> release;
  // With the queue held, the b.zip download still starts. But "not a url" is assigned after it, so
  // its model is dropped and only the loader's own line is added.
  dispatch_async(view_->updateQueue(), [gate = release.get_future().share()] { gate.wait(); });
  view_->setVirtualObjectURL(server.URL("/b.zip"));
  view_->setVirtualObjectURL("not a url");
  release.set_value();
  // Three requests in all: a.zip, missing.zip and b.zip.
  views_testing::WaitForDownloadsToEnd(server, 3);
  EXPECT_EQ(server.RequestCount("/b.zip"), 1);
  EXPECT_EQ(console.lines().size(), 9u);  // the loader's "Successfully downloaded. ..."
  EXPECT_EQ(view_->virtualObject(), downloaded);
}

TEST_F(BaseARSCNViewTest, ModelURLAssignedLastWinsWhicheverDownloadEndsFirst) {
  // first.zip is delayed 1.5 s, so second.zip, assigned later, ends first; the late result of
  // first.zip must not replace it.
  LocalHttpServer server(
      {{"/first.zip",
        {.body = views_testing::MakeZip(folder_, {{"first.scn", views_testing::Scene("top")}}),
         .delay = std::chrono::milliseconds(1500)}},
       {"/second.zip",
        {.body = views_testing::MakeZip(folder_, {{"second.scn", views_testing::Scene("top")}})}}});
  ConsoleCapture console;
  view_->setVirtualObjectURL(server.URL("/first.zip"));
  view_->setVirtualObjectURL(server.URL("/second.zip"));
  std::vector<std::string> shown = {ModelOf(nullptr)};
  // The callback samples the model while waiting and records each change, so even a brief
  // appearance of "first" would show up.
  views_testing::WaitForDownloadsToEnd(server, 2, [&] {
    if (ModelOf(view_->virtualObject()) != shown.back()) {
      shown.push_back(ModelOf(view_->virtualObject()));
    }
  });
  EXPECT_EQ(shown, (std::vector<std::string>{"(none)", "second"}));
  EXPECT_EQ(ModelOf(view_->virtualObject()), "second");
  const std::vector<std::string> lines = console.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "loaded successfully"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Callback fail"), 0);

  // An overtaken download that fails stays silent as well.
  const std::shared_ptr<VirtualObject> second = view_->virtualObject();
  // Served as text that is no archive, again delayed. second.zip is known to the loader and
  // answered without a request, so the broken download ends last, already overtaken.
  server.Script("/broken.zip", {.body = "no archive", .delay = std::chrono::milliseconds(1500)});
  view_->setVirtualObjectURL(server.URL("/broken.zip"));
  view_->setVirtualObjectURL(server.URL("/second.zip"));  // known: answered at once
  views_testing::WaitForDownloadsToEnd(server, 3);
  const std::vector<std::string> later = console.lines();
  EXPECT_EQ(std::count(later.begin(), later.end(), "loaded successfully"), 2);
  EXPECT_EQ(std::count(later.begin(), later.end(), "Callback fail"), 0);
  // The loader still prints its failure, but the view prints nothing for an overtaken download.
  EXPECT_EQ(later.back(), "Failed to get 3d object from folder");
  EXPECT_EQ(view_->virtualObject(), second);
}

// While a download is under way, clearing the address or naming a model by id overtakes it: the
// model named last stays and the download ends without a trace, also when the id named is the
// one set before the address. Clearing the id names no model, so the download of the address
// still set lands.
TEST_F(BaseARSCNViewTest, ClearingTheAddressOrNamingAnIdOvertakesADownload) {
  // Each case starts a slow download, waits until the server has the request, then makes one
  // assignment while the download is still under way.
  struct Case {
    std::string name;
    std::optional<std::string> id_before;  // the id set before the address
    std::function<void(BaseARSCNView&)> assign;
    std::string model;
    long reports;  // "loaded successfully" lines
  } cases[] = {
      {"address cleared", std::nullopt,
       [](BaseARSCNView& v) { v.setVirtualObjectURL(std::nullopt); }, "(none)", 0},
      {"id named", std::nullopt, [](BaseARSCNView& v) { v.setVirtualObjectId("chair"); }, "chair",
       0},
      {"the same id named again", "chair", [](BaseARSCNView& v) { v.setVirtualObjectId("chair"); },
       "chair", 0},
      {"id cleared", std::nullopt, [](BaseARSCNView& v) { v.setVirtualObjectId(std::nullopt); },
       "slow", 1},
  };
  LocalHttpServer server;
  // One server serves every case, so this counts the scripted paths so far.
  int requests = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new path per case keeps the request count per path at one and the running total equal to
    // requests.
    const std::string path = "/slow-" + std::to_string(++requests) + ".zip";
    server.Script(
        path, {.body = views_testing::MakeZip(folder_, {{"slow.scn", views_testing::Scene("top")}}),
               .delay = std::chrono::milliseconds(1500)});
    // Each case uses a fresh view, so no model or address carries over.
    auto view = BaseARSCNView::initWithFrame(CGRectZero, {});
    ConsoleCapture console;
    if (c.id_before.has_value()) view->setVirtualObjectId(c.id_before);
    view->setVirtualObjectURL(server.URL(path));
    views_testing::WaitForRequests(server, 1, path);
    c.assign(*view);
    views_testing::WaitForDownloadsToEnd(server, requests);
    // Drained after the downloads end, so work still queued on the update queue has run before the
    // checks.
    Drain(*view);
    EXPECT_EQ(ModelOf(view->virtualObject()), c.model);
    const std::vector<std::string> lines = console.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "loaded successfully"), c.reports);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Callback fail"), 0);
  }
}

TEST_F(BaseARSCNViewTest, ScreenshotButtonIsSizedAndCentredAboveTheSafeArea) {
  const std::shared_ptr<UIButton>& button = view_->screenShotButton();
  // After set-up the button is the only subview. Its frame is still zero because no layout pass
  // has run.
  ASSERT_EQ(view_->subviews().size(), 1u);
  EXPECT_EQ(view_->subviews()[0], button);
  EXPECT_FALSE(button->translatesAutoresizingMaskIntoConstraints());
  EXPECT_EQ(button->frame(), CGRectZero);

  // The size constraints sit on the button; its placement sits on the view, where activation
  // installed it.
  const auto own = button->constraints();
  ASSERT_EQ(own.size(), 2u);
  EXPECT_EQ(own[0]->identifier(), "width");
  EXPECT_EQ(own[0]->firstAttribute(), NSLayoutAttributeWidth);
  EXPECT_EQ(own[0]->secondItem(), nullptr);
  EXPECT_EQ(own[0]->constant(), 48);
  EXPECT_EQ(own[1]->identifier(), "height");
  EXPECT_EQ(own[1]->firstAttribute(), NSLayoutAttributeHeight);
  EXPECT_EQ(own[1]->constant(), 50);

  const auto placed = view_->constraints();
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_EQ(placed[0]->identifier(), "centerXAnchor");
  EXPECT_EQ(placed[0]->firstItem(), button);
  EXPECT_EQ(placed[0]->secondItem(), view_->layoutMarginsGuide());
  EXPECT_EQ(placed[0]->secondAttribute(), NSLayoutAttributeCenterX);
  EXPECT_EQ(placed[0]->constant(), 0);
  EXPECT_EQ(placed[1]->identifier(), "bottomAnchor");
  EXPECT_EQ(placed[1]->secondItem(), view_->safeAreaLayoutGuide());
  EXPECT_EQ(placed[1]->secondAttribute(), NSLayoutAttributeBottom);
  // −30 keeps the button's bottom 30 points above the safe area's bottom.
  EXPECT_EQ(placed[1]->constant(), -30);

  ASSERT_NE(button->tintColor(), nullptr);
  EXPECT_TRUE(button->tintColor()->isEqual(*UIColor::whiteColor()));
  ASSERT_NE(button->backgroundImageForState(UIControlStateNormal), nullptr);
  EXPECT_EQ(button->backgroundImageForState(UIControlStateNormal)->symbolName(),
            "camera.viewfinder");
  EXPECT_EQ(button->actionCount(UIControlEventTouchUpInside), 0);

  // With the symbol made unavailable, the button is built without a background image.
  platform::uikit::SetMissingSystemSymbols({"camera.viewfinder"});
  auto without_symbol = BaseARSCNView::initWithFrame(CGRectZero, {});
  platform::uikit::SetMissingSystemSymbols({});
  EXPECT_EQ(without_symbol->screenShotButton()->backgroundImageForState(UIControlStateNormal),
            nullptr);
}

// A subclass whose set-up replaces the base's.
class CountingView : public BaseARSCNView {
 public:
  using BaseARSCNView::BaseARSCNView;
  // Create runs this override in place of the base set-up, so no button is added.
  static std::shared_ptr<CountingView> Make() {
    return Create<CountingView>(CGRectZero, Options{});
  }
  void finishInitialization() override { ++runs; }
  int runs = 0;
};

TEST_F(BaseARSCNViewTest, FactoryRunsTheSubclassSetUpOnce) {
  auto view = CountingView::Make();
  EXPECT_EQ(view->runs, 1);
  EXPECT_TRUE(view->subviews().empty());
}

TEST_F(BaseARSCNViewTest, CoderMakesASetUpViewOrNone) {
  NSKeyedUnarchiver coder(true);
  // A coder that decodes gives a view with the base set-up already run.
  auto view = BaseARSCNView::initWithCoder(&coder);
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->subviews().size(), 1u);  // set up: the screenshot button

  NSKeyedUnarchiver failed(true);
  // A coder in error gives no view at all.
  failed.failWithError(NSError::errorWithDomain(NSCocoaErrorDomain, NSCoderReadCorruptError));
  EXPECT_EQ(BaseARSCNView::initWithCoder(&failed), nullptr);
}

TEST_F(BaseARSCNViewTest, LeavingTheSuperviewRemovesDownloadedModels) {
  const std::string temp = folder_.Path("sandbox/Documents/VirtualObjects_temp");
  // A subfolder makes the temporary folder non-empty, so its removal must take the contents too.
  fs::create_directories(temp + "/x");
  auto window = UIView::init();
  ConsoleCapture console;
  // Joining a superview prints nothing and keeps the folder.
  window->addSubview(view_);
  EXPECT_TRUE(console.lines().empty());
  EXPECT_TRUE(fs::exists(temp));

  view_->removeFromSuperview();
  // The view prints the first line; the second follows the deletion of the folder.
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{"BaseARSCNView is removed", "temp folder is removed"}));
  EXPECT_FALSE(fs::exists(temp));
}

TEST_F(BaseARSCNViewTest, SaveCompletionPrintsTheOutcome) {
  ConsoleCapture console;
  // A null error counts as success; the image and the context are not read.
  view_->image(nullptr, nullptr, nullptr);
  EXPECT_EQ(console.lines(), std::vector<std::string>{"save success"});

  auto error = NSError::errorWithDomain("Photos", 3,
                                        {{NSLocalizedDescriptionKey, std::string("disk full")}});
  // The error's localized description is printed on a line of its own after "save error".
  view_->image(nullptr, error, nullptr);
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"save success", "save error", "disk full"}));
}

// A subclass, which reaches the update step of a tracked raycast.
class TrackingView : public BaseARSCNView {
 public:
  using BaseARSCNView::BaseARSCNView;
  using BaseARSCNView::setVirtualObject3DPosition;
  static std::shared_ptr<TrackingView> Make() {
    return Create<TrackingView>(CGRectZero, Options{});
  }
};

TEST_F(BaseARSCNViewTest, NullObjectsViewsAnchorsAndLoadersAreRefusedBeforeAnythingChanges) {
  // The loader in place at the start; every refusal must leave it there.
  const std::shared_ptr<VirtualObjectLoader> loader = view_->objectLoader();
  // A subclass view that makes the protected update step callable from the test.
  const std::shared_ptr<TrackingView> tracking = TrackingView::Make();
  auto button = UIButton::init();
  view_->addSubview(button);
  auto anchor_x = view_->layoutMarginsGuide()->leadingAnchor();
  auto anchor_y = view_->layoutMarginsGuide()->bottomAnchor();
  // A query from the origin looking down −z, and a result at the identity transform, so in each
  // call only the null object is wrong.
  const ARRaycastQuery query{
      {0, 0, 0}, {0, 0, -1}, ARRaycastTargetEstimatedPlane, ARRaycastTargetAlignmentAny};
  const ARRaycastResult result{matrix_identity_float4x4};
  struct Row {
    std::string call;
    std::function<void()> run;
    std::string parameter;
  };
  std::vector<Row> rows = {
      {"setObjectLoader", [&] { view_->setObjectLoader(nullptr); }, "loader"},
      {"constraintSetWidth", [&] { view_->constraintSetWidth(nullptr, 48); }, "item"},
      {"constraintSetHeight", [&] { view_->constraintSetHeight(nullptr, 50); }, "item"},
      {"setViewPosition",
       [&] { view_->setViewPosition(nullptr, BaseARSCNView::ControlButtonPosition::center); },
       "viewToSet"},
      {"setViewPosition", [&] { view_->setViewPosition(nullptr, 9L); }, "viewToSet"},
      {"addOrUpdateAnchor", [&] { view_->addOrUpdateAnchor(nullptr); }, "object"},
      {"removeVirtualObject", [&] { view_->removeVirtualObject(nullptr); }, "object"},
      {"placeVirtualObject", [&] { view_->placeVirtualObject(nullptr); }, "object"},
      {"createTrackedRaycastAndSet3DPosition",
       [&] { view_->createTrackedRaycastAndSet3DPosition(nullptr, query, result); }, "object"},
      {"createRaycastAndUpdate3DPosition",
       [&] { view_->createRaycastAndUpdate3DPosition(nullptr, query); }, "object"},
      {"setTransform", [&] { view_->setTransform(nullptr, result); }, "object"},
      {"setVirtualObject3DPosition",
       [&] { tracking->setVirtualObject3DPosition({result}, nullptr); }, "object"},
  };
  // Each anchor setter twice: without an item, then without an anchor.
  const auto add_anchor_rows = [&](const std::string& call, auto setter, const auto& anchor) {
    // Each setter gets one row with a null item and a real anchor, and one with the button and a
    // null anchor, so exactly one argument is null per row.
    rows.push_back({call, [&, setter, anchor] { ((*view_).*setter)(nullptr, anchor, 0); }, "item"});
    rows.push_back({call, [&, setter] { ((*view_).*setter)(button, nullptr, 0); }, "anchor"});
  };
  add_anchor_rows("setLeadingAnchor", &BaseARSCNView::setLeadingAnchor, anchor_x);
  add_anchor_rows("setTrailingAnchor", &BaseARSCNView::setTrailingAnchor, anchor_x);
  add_anchor_rows("setCenterXAnchor", &BaseARSCNView::setCenterXAnchor, anchor_x);
  add_anchor_rows("setBottomAnchor", &BaseARSCNView::setBottomAnchor, anchor_y);
  add_anchor_rows("setTopAnchor", &BaseARSCNView::setTopAnchor, anchor_y);
  add_anchor_rows("setCenterYAnchor", &BaseARSCNView::setCenterYAnchor, anchor_y);

  // Taken once; each refusal must leave the view's constraint count as it was.
  const size_t view_constraints = view_->constraints().size();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.call + "(" + row.parameter + ")");
    ConsoleCapture console;
    // The helper gives the refusal's message, which names the call and the parameter.
    EXPECT_EQ(platform::objc::NullArgumentOutcome(row.run),
              "BaseARSCNView::" + row.call + ": " + row.parameter + " must not be null");
    EXPECT_EQ(view_->constraints().size(), view_constraints);
    // No refused anchor setter leaves a constraint on the button.
    EXPECT_TRUE(button->constraints().empty());
    EXPECT_EQ(view_->objectLoader(), loader);
    EXPECT_TRUE(view_->shownVirtualObjects().empty());
    EXPECT_EQ(view_->session()->anchors().size(), 0u);
    // The view and its queue go on: a model id loads through the loader on the update queue.
    view_->setVirtualObject(nullptr);
    view_->setVirtualObjectId("chair");
    Drain(*view_);
    EXPECT_EQ(ModelOf(view_->virtualObject()), "chair");
    EXPECT_TRUE(console.lines().empty()) << testing::PrintToString(console.lines());
  }
  // The nulls it takes: no coder makes no view, and no model is a model cleared.
  EXPECT_EQ(BaseARSCNView::initWithCoder(nullptr), nullptr);
  view_->setVirtualObject(nullptr);
  EXPECT_EQ(view_->virtualObject(), nullptr);
}

// A view whose constructor makes a call on itself, while no shared_ptr owns it yet: the one time
// a host's subclass meets a view without an owner.
class CallingFromItsConstructor : public BaseARSCNView {
 public:
  using Call = std::function<void(BaseARSCNView& view)>;
  // The call runs while make_shared inside Create is still constructing this object, so no
  // shared_ptr owns it yet. The helper records the name of the refused call, or "works".
  CallingFromItsConstructor(ConstructionToken token, CGRect frame, Options options,
                            const Call& call, std::string* outcome)
      : BaseARSCNView(token, frame, std::move(options)) {
    *outcome = platform::objc::NotOwnedOutcome([&] { call(*this); });
  }
  static std::shared_ptr<CallingFromItsConstructor> Make(const Call& call, std::string* outcome) {
    return Create<CallingFromItsConstructor>(CGRectMake(0, 0, 390, 844), Options{}, call, outcome);
  }
};

TEST_F(BaseARSCNViewTest, CallsThatHandOutAViewBeingConstructedRefuseBeforeChangingIt) {
  auto chair = VirtualObject::initWithURL(
      NSURL::fileURLWithPath(folder_.Path("bundle/art.scnassets/chair.scn")));
  const ARRaycastQuery query{
      {0, 0, 0}, {0, 0, -1}, ARRaycastTargetEstimatedPlane, ARRaycastTargetAlignmentAny};
  ARRaycastResult result;
  result.worldTransform = matrix_identity_float4x4;
  // A translation of (1, 2, 3), so an object moved by a refused call would have x at 1 rather than
  // 0.
  result.worldTransform.columns[3] = simd_make_float4(1, 2, 3, 1);
  struct Case {
    std::string name;
    CallingFromItsConstructor::Call call;
    std::string outcome;
    bool downloads = false;  // the call, once it goes through, starts a download that fails
  };
  const std::vector<Case> cases = {
      {"setVirtualObjectId", [](BaseARSCNView& v) { v.setVirtualObjectId("chair"); },
       "BaseARSCNView::setVirtualObjectId"},
      {"setVirtualObjectURL",
       [](BaseARSCNView& v) { v.setVirtualObjectURL("http://127.0.0.1:9/chair.zip"); },
       "BaseARSCNView::setVirtualObjectURL", true},
      {"placeVirtualObject", [&](BaseARSCNView& v) { v.placeVirtualObject(chair); },
       "BaseARSCNView::placeVirtualObject"},
      {"createTrackedRaycastAndSet3DPosition",
       [&](BaseARSCNView& v) { v.createTrackedRaycastAndSet3DPosition(chair, query, result); },
       "BaseARSCNView::createTrackedRaycastAndSet3DPosition"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleCapture console;
    std::string outcome;
    auto view = CallingFromItsConstructor::Make(c.call, &outcome);
    EXPECT_EQ(outcome, c.outcome);
    Drain(*view);
    // Every field and the chair must be as they were before the refused call, with nothing
    // printed.
    EXPECT_EQ(view->virtualObjectId(), std::nullopt);
    EXPECT_EQ(view->virtualObjectURL(), std::nullopt);
    EXPECT_EQ(view->virtualObject(), nullptr);
    EXPECT_TRUE(view->shownVirtualObjects().empty());
    EXPECT_EQ(chair->raycastQuery(), std::nullopt);
    EXPECT_EQ(chair->raycast(), nullptr);
    EXPECT_FLOAT_EQ(chair->simdWorldPosition().x, 0);
    EXPECT_TRUE(console.lines().empty()) << testing::PrintToString(console.lines());
    // Once the factory owns it, the same call goes through.
    EXPECT_EQ(platform::objc::NotOwnedOutcome([&] { c.call(*view); }), "works");
    if (c.downloads) {
      // Nothing answers there; the failure is printed from the download's thread, so wait for
      // its last line before the next case captures the console.
      platform::foundation::WaitWithin("the failed download's last line", [&] {
        while (std::ranges::count(console.lines(), std::string("Callback fail")) == 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      });
    }
    // The cases share the chair, so its raycast is stopped, its transform reset and the queue
    // drained, giving the next case the same starting state.
    chair->stopTrackedRaycast();
    chair->setSimdWorldTransform(matrix_identity_float4x4);
    Drain(*view);
  }
}

}  // namespace
