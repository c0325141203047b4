/*
 * Tests the view records and the UIKit shims built beside them: hierarchy order, layers and move
 * hooks, geometry and point conversion, buttons, images, photo saving, gesture recognisers, menu
 * items, the console and application state. The ownership test runs each call on views no
 * shared_ptr owns, using a Handed fixture whose State string snapshots everything the call could
 * touch, and expects either the named throw or success with that snapshot unchanged. The
 * recogniser, action and menu tests drop an object's last owner inside a delegate or action and
 * check that it lives until the call returns and is gone afterwards.
 */
#include "platform/uikit/ui_view.h"

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/dispatch/dispatch.h"
#include "platform/objc/shared_self_testing.h"
#include "platform/uikit/console.h"
#include "platform/uikit/ui_application.h"
#include "platform/uikit/ui_button.h"
#include "platform/uikit/ui_gesture_recognizer.h"
#include "platform/uikit/ui_gesture_recognizers.h"
#include "platform/uikit/ui_image.h"

namespace {

// Records each move hook as "will:" or "did:" followed by the superview's tag, or "none" for no
// superview, so a test can read the exact sequence of hook calls.
class MoveRecordingView : public UIView {
 public:
  void willMoveToSuperview(const std::shared_ptr<UIView>& s) override {
    moves.push_back(s == nullptr ? "will:none" : "will:" + std::to_string(s->tag()));
  }
  void didMoveToSuperview() override {
    // didMoveToSuperview reads superview() itself, so the entry shows the parent the view actually
    // ended up in.
    moves.push_back(superview() == nullptr ? "did:none" : "did:" + std::to_string(superview()->tag()));
  }
  std::vector<std::string> moves;
};

// Traces the order: add a gives {a}, add moving gives {a, moving}, insert b at 0 gives {b, a,
// moving}, and bringing b to the front gives {a, moving, b}, with the layers following after
// image_layer.
TEST(UIView, HierarchyOrderLayersAndMoveHooks) {
  auto root = UIView::init();
  root->setTag(1);
  auto other = UIView::init();
  other->setTag(2);
  auto a = UIView::init();
  auto b = UIView::init();
  auto moving = std::make_shared<MoveRecordingView>();
  // A layer added to the view's own layer stays below the subviews' layers.
  auto image_layer = CALayer::layer();
  root->layer()->insertSublayer(image_layer, 0);

  root->addSubview(a);
  root->addSubview(moving);
  root->insertSubview(b, 0);
  EXPECT_EQ(root->subviews(), (std::vector<std::shared_ptr<UIView>>{b, a, moving}));
  root->bringSubviewToFront(b);
  EXPECT_EQ(root->subviews(), (std::vector<std::shared_ptr<UIView>>{a, moving, b}));
  EXPECT_EQ(root->layer()->sublayers(),
            (std::vector<std::shared_ptr<CALayer>>{image_layer, a->layer(), moving->layer(),
                                                   b->layer()}));

  // A move to another parent fires will:2 and did:2 and takes the view and its layer out of root.
  other->addSubview(moving);  // moves it
  EXPECT_EQ(root->subviews(), (std::vector<std::shared_ptr<UIView>>{a, b}));
  EXPECT_EQ(moving->layer()->superlayer(), other->layer());
  // Removal fires will:none then did:none, completing the six recorded hook calls.
  moving->removeFromSuperview();
  EXPECT_EQ(moving->moves, (std::vector<std::string>{"will:1", "did:1", "will:2", "did:2",
                                                     "will:none", "did:none"}));
  EXPECT_TRUE(other->subviews().empty());
  // isDescendantOfView runs from child to ancestor only, so the reverse question is false.
  EXPECT_TRUE(a->isDescendantOfView(root));
  EXPECT_FALSE(root->isDescendantOfView(a));
}

// A pointer to `view` that owns nothing, as a host hands out a view no shared_ptr owns.
std::shared_ptr<UIView> Unowning(UIView& view) {
  // The aliasing constructor with an empty owner gives a pointer whose use_count is 0, as a host
  // holding a view it does not own would pass one.
  return std::shared_ptr<UIView>(std::shared_ptr<UIView>(), &view);
}

// What the calls are handed, each in place on an owned view, and an open image context.
struct Handed {
  // Each handed object is put in place on home, so moving it anywhere shows up in State; the image
  // context is open so draw calls have somewhere to record.
  Handed() {
    home->addSubview(child);
    home->addGestureRecognizer(recognizer);
    home->addLayoutGuide(guide);
    child->addConstraint(constraint);
    UIGraphicsBeginImageContext(CGSizeMake(10, 10));
  }
  // Ending the context on destruction gives each case a fresh context.
  ~Handed() { UIGraphicsEndImageContext(); }
  Handed(const Handed&) = delete;
  Handed& operator=(const Handed&) = delete;

  // What a call could change, of `view` and of what it was handed.
  std::string State(const UIView& view) const {
    // Counts and placements are joined into one string, so any change a call made shows as a
    // string mismatch naming what changed.
    std::ostringstream s;
    s << "view: " << view.subviews().size() << " subviews, " << view.layer()->sublayers().size()
      << " sublayers, " << view.gestureRecognizers().size() << " recognisers, "
      << view.constraints().size() << " constraints, " << view.layoutGuides().size()
      << " guides, superview " << (view.superview() == nullptr ? "none" : "some")
      << "; home: " << home->subviews().size() << " subviews, " << home->gestureRecognizers().size()
      << " recognisers, " << home->constraints().size() << " constraints, "
      << home->layoutGuides().size() << " guides; child "
      << (child->superview() == home ? "in home" : "moved") << " after " << child->moves.size()
      << " moves, " << child->constraints().size() << " constraints; recogniser "
      << (recognizer->view() == home ? "on home" : "moved") << "; guide "
      << (guide->owningView() == home ? "of home" : "moved") << "; constraint "
      << (constraint->installedOn() == child ? "on child" : "moved") << "; drawn "
      << UIGraphicsGetImageFromCurrentImageContext()->drawnViews().size();
    return s.str();
  }

  std::shared_ptr<UIView> home = UIView::initWithFrame(CGRectMake(0, 0, 100, 100));
  // child is a MoveRecordingView, so any hook call made on it counts as a move in State.
  std::shared_ptr<MoveRecordingView> child = std::make_shared<MoveRecordingView>();
  std::shared_ptr<UIGestureRecognizer> recognizer =
      UIGestureRecognizer::initWithTarget({}, nullptr);
  std::shared_ptr<UILayoutGuide> guide = UILayoutGuide::init();
  // A constant width constraint on child, installed on child by the constructor, whose second item
  // is null.
  std::shared_ptr<NSLayoutConstraint> constraint =
      child->widthAnchor()->constraintEqualToConstant(10);
};

// A view no shared_ptr owns (a UIView by value, a UIButton in a unique_ptr) through each call:
// the calls that would hand it out throw before anything changes; the others work. It has no
// anchors, so it is never a constraint's item, and owns no guide.
TEST(UIView, AViewNoSharedPtrOwnsIsNeverHandedOut) {
  // outcome is "works" for a call expected to succeed, otherwise the name of the call expected to
  // throw, compared with NotOwnedOutcome's result.
  struct Case {
    std::string name;
    std::function<void(UIView& view, Handed& handed)> call;
    std::string outcome;
    // Whether home holds the view, through a pointer that owns nothing, during the call.
    bool in_home = false;
  };
  const std::vector<Case> cases = {
      {"addSubview", [](UIView& v, Handed& h) { v.addSubview(h.child); }, "UIView::addSubview"},
      {"insertSubview", [](UIView& v, Handed& h) { v.insertSubview(h.child, 0); },
       "UIView::insertSubview"},
      {"addGestureRecognizer", [](UIView& v, Handed& h) { v.addGestureRecognizer(h.recognizer); },
       "UIView::addGestureRecognizer"},
      {"viewWithTag finding the view itself",
       [](UIView& v, Handed&) {
         // Tagging the view makes viewWithTag match the view itself, the one case where it must be
         // handed out.
         v.setTag(7);
         v.viewWithTag(7);
       },
       "UIView::viewWithTag"},
      {"drawViewHierarchyInRect",
       [](UIView& v, Handed&) { v.drawViewHierarchyInRect(v.frame(), true); },
       "UIView::drawViewHierarchyInRect"},
      {"drawViewHierarchyInRect drawing nothing, the view being hidden",
       [](UIView& v, Handed&) {
         // A hidden view is skipped before any owner is asked for, so the draw succeeds into
         // Handed's open context with nothing drawn.
         v.setHidden(true);
         EXPECT_TRUE(v.drawViewHierarchyInRect(v.frame(), true));
       },
       "works"},
      {"drawViewHierarchyInRect of an owned view holding it",
       [](UIView&, Handed& h) { h.home->drawViewHierarchyInRect(h.home->frame(), true); },
       "UIView::drawViewHierarchyInRect", true},
      {"viewWithTag of an owned view holding it",
       [](UIView& v, Handed& h) {
         v.setTag(7);
         // home and child keep tag 0, so the depth-first search reaches the unowned view and must
         // hand it out.
         h.home->viewWithTag(7);
       },
       "UIView::viewWithTag", true},
      {"removeFromSuperview of a view an owned view holds",
       [](UIView& v, Handed& h) {
         // Removal works through the superview's pointer that owns nothing, leaving home with only
         // child and child's layer.
         v.removeFromSuperview();
         EXPECT_EQ(h.home->subviews(), std::vector<std::shared_ptr<UIView>>{h.child});
         EXPECT_EQ(h.home->layer()->sublayers(),
                   std::vector<std::shared_ptr<CALayer>>{h.child->layer()});
       },
       "works", true},
      {"a constant width",
       [](UIView& v, Handed&) { v.widthAnchor()->constraintEqualToConstant(10); },
       "UIView::widthAnchor"},
      {"second item of a constraint activated",
       [](UIView& v, Handed& h) {
         // An unowned view as the second item fails at its anchor, so no constraint is created or
         // activated.
         h.home->topAnchor()->constraintEqualToAnchor(v.topAnchor(), 0)->setActive(true);
       },
       "UIView::topAnchor"},
      {"first item of a constraint added",
       [](UIView& v, Handed& h) {
         // An unowned view as the first item likewise fails before addConstraint is reached.
         h.home->addConstraint(v.centerXAnchor()->constraintEqualToAnchor(h.home->centerXAnchor()));
       },
       "UIView::centerXAnchor"},
      {"layoutMarginsGuide", [](UIView& v, Handed&) { v.layoutMarginsGuide(); },
       "UIView::layoutMarginsGuide"},
      {"safeAreaLayoutGuide", [](UIView& v, Handed&) { v.safeAreaLayoutGuide(); },
       "UIView::safeAreaLayoutGuide"},
      {"addLayoutGuide", [](UIView& v, Handed& h) { v.addLayoutGuide(h.guide); },
       "UIView::addLayoutGuide"},
      {"addConstraint", [](UIView& v, Handed& h) { v.addConstraint(h.constraint); },
       "UIView::addConstraint"},
      {"addConstraints", [](UIView& v, Handed& h) { v.addConstraints({h.constraint}); },
       "UIView::addConstraints"},
      {"layoutOwnerView", [](UIView& v, Handed&) { v.layoutOwnerView(); },
       "UIView::layoutOwnerView"},
      {"layout records",
       [](UIView& v, Handed& h) {
         // The constraint is installed on child, not here, so removeConstraint finds nothing; the
         // update counter shows one pending request ran once.
         v.removeConstraint(h.constraint);
         v.setTranslatesAutoresizingMaskIntoConstraints(false);
         v.setLayoutMargins(UIEdgeInsetsMake(1, 2, 3, 4));
         v.setNeedsUpdateConstraints();
         v.updateConstraintsIfNeeded();
         EXPECT_EQ(v.updateConstraintsCalls(), 1);
       },
       "works"},
      {"hierarchy calls with nothing to do",
       [](UIView& v, Handed& h) {
         // The view is not in home in this case, and child's superview is home, so each of these
         // calls finds nothing to do; the fresh view keeps tag 0, so no view has tag 7.
         v.removeFromSuperview();
         v.bringSubviewToFront(h.child);
         v.sendSubviewToBack(h.child);
         v.removeGestureRecognizer(h.recognizer);
         EXPECT_EQ(v.viewWithTag(7), nullptr);
         EXPECT_FALSE(v.isDescendantOfView(h.home));
       },
       "works"},
      {"geometry and appearance",
       [](UIView& v, Handed&) {
         // Trace: frame (10, 20, 30, 40) centred on (0, 0) gets origin (-15, -20), the layer
         // follows, and the view, being its own root, converts (1, 1) to itself.
         v.setFrame(CGRectMake(10, 20, 30, 40));
         v.setCenter(CGPointMake(0, 0));
         v.setHidden(true);
         v.setTintColor(UIColor::whiteColor());
         EXPECT_EQ(v.convertPoint(CGPointMake(1, 1), nullptr), CGPointMake(1, 1));
         EXPECT_EQ(v.layer()->frame(), CGRectMake(-15, -20, 30, 40));
       },
       "works"},
  };
  // Fresh views are made for each case, and a UIButton in a unique_ptr checks that a subclass
  // behaves the same way.
  for (const Case& c : cases) {
    UIView by_value;
    std::unique_ptr<UIView> in_unique_ptr = std::make_unique<UIButton>();
    for (UIView* view : {&by_value, in_unique_ptr.get()}) {
      SCOPED_TRACE(c.name +
                   (view == &by_value ? ", UIView by value" : ", UIButton in a unique_ptr"));
      // A fresh Handed per view; the snapshot is taken before the view is put in home, so that
      // temporary add does not count as a change.
      Handed handed;
      const std::string before = handed.State(*view);
      if (c.in_home) handed.home->addSubview(Unowning(*view));

      EXPECT_EQ(platform::objc::NotOwnedOutcome([&] { c.call(*view, handed); }), c.outcome);

      // Takes the view back out of home in the in_home cases so the final snapshot can match; for
      // the other cases nothing happens.
      view->removeFromSuperview();
      EXPECT_EQ(handed.State(*view), before);
    }
  }
}

// Sets up a root at the origin, a child at (100, 50) and a grandchild at (10, 20) within it.
TEST(UIView, GeometryAndPointConversion) {
  auto root = UIView::initWithFrame(CGRectMake(0, 0, 300, 300));
  auto child = UIView::initWithFrame(CGRectMake(100, 50, 100, 100));
  auto grandchild = UIView::initWithFrame(CGRectMake(10, 20, 30, 30));
  root->addSubview(child);
  child->addSubview(grandchild);
  EXPECT_EQ(child->bounds(), CGRectMake(0, 0, 100, 100));
  EXPECT_EQ(child->center(), CGPointMake(150, 100));
  // (1, 2) plus (10, 20) plus (100, 50) gives (111, 72).
  EXPECT_EQ(grandchild->convertPoint({1, 2}, root), CGPointMake(111, 72));
  // The inverse conversion subtracts the grandchild's root offset (110, 70).
  EXPECT_EQ(root->convertPoint({111, 72}, grandchild), CGPointMake(1, 2));
  EXPECT_EQ(child->convertPointFromView({1, 2}, grandchild), CGPointMake(11, 22));
  // The centre (150, 100) is kept while the size halves, so the frame becomes (125, 75, 50, 50).
  child->setBounds(CGRectMake(5, 5, 50, 50));  // scrolled and shrunk about its centre
  EXPECT_EQ(child->frame(), CGRectMake(125, 75, 50, 50));
  // The grandchild adds (10, 20), and the child adds its frame origin (125, 75) less its bounds
  // origin (5, 5), giving (130, 90).
  EXPECT_EQ(grandchild->convertPoint({0, 0}, root), CGPointMake(130, 90));
}

TEST(UIButton, TargetsFireOnTapWhileVisibleAndAlive) {
  auto root = UIView::init();
  auto button = UIButton::buttonWithType(UIButtonTypeSystem);
  root->addSubview(button);
  auto owner = std::make_shared<int>(0);
  int taps = 0;
  std::shared_ptr<UIControl> sender;
  button->addTarget(owner, [&](const std::shared_ptr<UIControl>& s) {
    ++taps;
    sender = s;
  }, UIControlEventTouchUpInside);
  button->addTarget(owner, [&](const std::shared_ptr<UIControl>&) { taps += 100; },
                    UIControlEventTouchDown);
  // taps is 1, not 101, after a tap, and sender is the button itself.
  EXPECT_TRUE(platform::uikit::Tap(button));
  EXPECT_EQ(taps, 1);
  EXPECT_EQ(sender, button);

  // Hiding an ancestor makes Tap report false.
  root->setHidden(true);  // a hidden ancestor hides the button
  EXPECT_FALSE(platform::uikit::Tap(button));
  root->setHidden(false);
  // With the target's owner gone the tap still succeeds but no action runs, while the action stays
  // registered.
  owner.reset();  // targets are weak
  EXPECT_TRUE(platform::uikit::Tap(button));
  EXPECT_EQ(taps, 1);
  EXPECT_EQ(button->actionCount(UIControlEventTouchUpInside), 1);
}

TEST(UIImage, SymbolsAndButtonImages) {
  auto button = UIButton::init();
  button->setTintColor(UIColor::whiteColor());
  button->setBackgroundImage(UIImage::systemImageNamed("camera.viewfinder"), UIControlStateNormal);
  ASSERT_NE(button->backgroundImageForState(UIControlStateNormal), nullptr);
  // The highlighted state has no image of its own and the expectation reads the normal state's
  // symbol through it.
  EXPECT_EQ(button->backgroundImageForState(UIControlStateHighlighted)->symbolName(),
            "camera.viewfinder");
  EXPECT_TRUE(button->tintColor()->isEqual(*UIColor::colorWithWhite(1, 1)));

  // Marking a symbol missing makes systemImageNamed return null until the list is cleared again.
  platform::uikit::SetMissingSystemSymbols({"arrow.clockwise"});
  EXPECT_EQ(UIImage::systemImageNamed("arrow.clockwise"), nullptr);
  platform::uikit::SetMissingSystemSymbols({});
  EXPECT_NE(UIImage::systemImageNamed("arrow.clockwise"), nullptr);
}

TEST(UIImage, DrawingRecordsVisibleViewsOnly) {
  auto root = UIView::initWithFrame(CGRectMake(0, 0, 100, 200));
  auto scene = UIView::init();
  auto button = UIButton::init();
  auto label = UIView::init();
  root->addSubview(scene);
  root->addSubview(button);
  button->addSubview(label);
  // Without an image context the draw reports false.
  EXPECT_FALSE(root->drawViewHierarchyInRect(root->frame(), true));  // no context

  // Hiding the button also hides its label, so only root and scene are drawn, in depth-first
  // order.
  button->setHidden(true);
  UIGraphicsBeginImageContext(root->bounds().size);
  EXPECT_TRUE(root->drawViewHierarchyInRect(root->frame(), true));
  auto shot = UIGraphicsGetImageFromCurrentImageContext();
  UIGraphicsEndImageContext();
  // After the context ends no current image remains, while the taken image keeps the context's
  // size.
  EXPECT_EQ(UIGraphicsGetImageFromCurrentImageContext(), nullptr);
  ASSERT_NE(shot, nullptr);
  EXPECT_EQ(shot->size(), CGSizeMake(100, 200));
  EXPECT_EQ(shot->drawnViews(), (std::vector<std::shared_ptr<UIView>>{root, scene}));
}

TEST(UIImage, PhotoAlbumSavesAndReportsOnMain) {
  platform::uikit::ClearSavedPhotos();
  auto image = std::make_shared<UIImage>(CGSizeMake(1, 1), "");
  std::vector<std::string> results;
  auto record = [&](std::shared_ptr<UIImage> saved, std::shared_ptr<NSError> error) {
    EXPECT_EQ(saved, image);
    results.push_back(error == nullptr ? "ok" : error->domain());
  };
  UIImageWriteToSavedPhotosAlbum(image, record);
  // The second save is set to fail with the given error domain; the error is cleared again so
  // later saves succeed.
  platform::uikit::SetPhotoSaveError(NSError::errorWithDomain("ALAssetsLibraryErrorDomain", -1, {}));
  UIImageWriteToSavedPhotosAlbum(image, record);
  platform::uikit::SetPhotoSaveError(nullptr);
  // Completions wait for the main queue; RunUntilIdle runs them in order, and only the successful
  // save is stored.
  EXPECT_TRUE(results.empty());  // completions wait for the main queue
  platform::dispatch::RunUntilIdle();
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "ALAssetsLibraryErrorDomain"}));
  EXPECT_EQ(platform::uikit::SavedPhotos().size(), 1u);
}

class RefusingDelegate : public UIGestureRecognizerDelegate {
 public:
  bool gestureRecognizerShouldBegin(UIGestureRecognizer&) override { return false; }
};

TEST(UIGestureRecognizer, TouchesStatesAndActions) {
  auto root = UIView::initWithFrame(CGRectMake(0, 0, 300, 300));
  auto view = UIView::initWithFrame(CGRectMake(100, 100, 50, 50));
  root->addSubview(view);
  auto owner = std::make_shared<int>(0);
  std::vector<UIGestureRecognizerState> seen;
  auto g = UIGestureRecognizer::initWithTarget(
      owner, [&](const std::shared_ptr<UIGestureRecognizer>& r) { seen.push_back(r->state()); });
  view->addGestureRecognizer(g);
  EXPECT_EQ(g->view(), view);

  // Three touches in view coordinates; in root each is shifted by the view's origin (100, 100), so
  // (10, 0) becomes (110, 100).
  platform::uikit::SetTouches(*g, {{0, 0}, {10, 0}, {0, 30}});
  EXPECT_EQ(g->numberOfTouches(), 3);
  EXPECT_EQ(g->locationOfTouch(2, view), CGPointMake(0, 30));
  EXPECT_EQ(g->locationOfTouch(1, root), CGPointMake(110, 100));
  // The centroid is ((0 + 10 + 0) / 3, (0 + 0 + 30) / 3), that is (10/3, 10).
  EXPECT_EQ(g->locationInView(view), CGPointMake(10.0 / 3, 10));  // centroid

  for (auto s : {UIGestureRecognizerStateBegan, UIGestureRecognizerStateChanged,
                 UIGestureRecognizerStatePossible, UIGestureRecognizerStateEnded}) {
    platform::uikit::Drive(*g, s);
  }
  EXPECT_EQ(seen, (std::vector<UIGestureRecognizerState>{UIGestureRecognizerStateBegan,
                                                         UIGestureRecognizerStateChanged,
                                                         UIGestureRecognizerStateEnded}));

  auto refusing = std::make_shared<RefusingDelegate>();
  // A delegate that refuses turns a drive to Began into Failed with no action sent.
  g->setDelegate(refusing);
  EXPECT_EQ(platform::uikit::Drive(*g, UIGestureRecognizerStateBegan),
            UIGestureRecognizerStateFailed);
  EXPECT_EQ(seen.size(), 3u);

  // The touch methods keep the current set.
  g->reset();
  auto t1 = std::make_shared<UITouch>(view, CGPointMake(1, 1));
  auto t2 = std::make_shared<UITouch>(view, CGPointMake(2, 2));
  g->touchesBegan({t1, t2}, UIEvent());
  // The moved touch keeps its index 1 and remembers its previous location; ending t1 leaves one
  // touch.
  t2->MoveTo({4, 4});
  g->touchesMoved({t2}, UIEvent());
  EXPECT_EQ(g->locationOfTouch(1, view), CGPointMake(4, 4));
  EXPECT_EQ(t2->previousLocationInView(view), CGPointMake(2, 2));
  g->touchesEnded({t1}, UIEvent());
  EXPECT_EQ(g->numberOfTouches(), 1);
}

TEST(UIGestureRecognizerDeathTest, TouchIndexOutOfRange) {
  auto g = UIGestureRecognizer::initWithTarget({}, nullptr);
  // A recogniser with no touches has no index 0, so the lookup dies with the bounds message.
  EXPECT_DEATH(g->locationOfTouch(0, nullptr), "beyond bounds");
}

// A recogniser that records the state it ends in when it is destroyed.
class StateAtEndRecognizer : public UIGestureRecognizer {
 public:
  StateAtEndRecognizer(std::weak_ptr<void> target, Action action,
                       std::optional<UIGestureRecognizerState>* state_at_end)
      : UIGestureRecognizer(std::move(target), std::move(action)), state_at_end_(state_at_end) {}
  // The state is written out through a pointer the test owns, so it can be read after the
  // recogniser is gone.
  ~StateAtEndRecognizer() override { *state_at_end_ = state(); }

 private:
  std::optional<UIGestureRecognizerState>* const state_at_end_;
};

// Takes the recogniser's view out of its window, which held the view and so the recogniser.
void TakeViewOut(UIGestureRecognizer& recognizer) {
  if (auto view = recognizer.view()) view->removeFromSuperview();
}

class LettingGoDelegate : public UIGestureRecognizerDelegate {
 public:
  explicit LettingGoDelegate(bool begins) : begins_(begins) {}
  bool gestureRecognizerShouldBegin(UIGestureRecognizer& recognizer) override {
    std::weak_ptr<UIGestureRecognizer> weak = recognizer.weak_from_this();
    // The weak pointer is taken before letting go, so the delegate can tell whether the recogniser
    // was still alive right after.
    TakeViewOut(recognizer);
    alive_after_letting_go = !weak.expired();
    return begins_;
  }
  std::optional<bool> alive_after_letting_go;

 private:
  const bool begins_;
};

struct DriveLetGoCase {
  std::string name;
  UIGestureRecognizerState driven;
  // A delegate lets go and then answers this; without one an action lets go.
  std::optional<bool> delegate_begins;
  UIGestureRecognizerState reached;
  int actions;
};

// Lets gtest print a case by its name.
void PrintTo(const DriveLetGoCase& c, std::ostream* os) { *os << c.name; }

class DriveLetGoTest : public testing::TestWithParam<DriveLetGoCase> {};

// The recogniser outlives a delegate or action that lets go of it: Drive still sets and
// reports the state reached, which is the state the recogniser ends in.
TEST_P(DriveLetGoTest, RecognizerOutlivesTheCallThatLetsItGo) {
  const DriveLetGoCase& c = GetParam();
  auto window = UIView::init();
  auto owner = std::make_shared<int>(0);
  std::optional<UIGestureRecognizerState> state_at_end;
  int actions = 0;
  // Allocated apart from its reference counts: its memory is freed as soon as it is destroyed.
  std::shared_ptr<UIGestureRecognizer> g(new StateAtEndRecognizer(
      owner,
      [&](const std::shared_ptr<UIGestureRecognizer>& r) {
        ++actions;
        if (!c.delegate_begins.has_value()) TakeViewOut(*r);
      },
      &state_at_end));
  std::shared_ptr<LettingGoDelegate> delegate;
  if (c.delegate_begins.has_value()) {
    delegate = std::make_shared<LettingGoDelegate>(*c.delegate_begins);
    g->setDelegate(delegate);
  }
  {
    auto view = UIView::init();
    window->addSubview(view);
    view->addGestureRecognizer(g);
  }
  std::weak_ptr<UIGestureRecognizer> weak = g;
  // A plain reference is kept because g is dropped next; the window's view keeps the object alive
  // until Drive lets it go.
  UIGestureRecognizer& recognizer = *g;
  g.reset();  // only the view in the window holds the recogniser now

  // Drive must return the reached state even though the recogniser is destroyed during it, and the
  // destructor must have recorded that same state.
  EXPECT_EQ(platform::uikit::Drive(recognizer, c.driven), c.reached);

  EXPECT_EQ(actions, c.actions);
  if (delegate != nullptr) {
    EXPECT_EQ(delegate->alive_after_letting_go, true);
  }
  EXPECT_TRUE(window->subviews().empty());
  EXPECT_TRUE(weak.expired()) << "the recogniser outlived Drive";
  EXPECT_EQ(state_at_end, c.reached);
}

INSTANTIATE_TEST_SUITE_P(
    DelegateOrAction, DriveLetGoTest,
    testing::Values(DriveLetGoCase{"DelegateRefuses", UIGestureRecognizerStateBegan, false,
                                   UIGestureRecognizerStateFailed, 0},
                    DriveLetGoCase{"DelegateBegins", UIGestureRecognizerStateBegan, true,
                                   UIGestureRecognizerStateBegan, 1},
                    DriveLetGoCase{"ActionOnEnded", UIGestureRecognizerStateEnded, std::nullopt,
                                   UIGestureRecognizerStateEnded, 1}),
    [](const testing::TestParamInfo<DriveLetGoCase>& info) { return info.param.name; });

class AnsweringDelegate : public UIGestureRecognizerDelegate {
 public:
  bool gestureRecognizerShouldBegin(UIGestureRecognizer& /*recognizer*/) override {
    ++asked;
    return begins;
  }
  // begins sets the answer and asked counts the questions.
  bool begins = false;
  int asked = 0;
};

// Nothing can let go of a recogniser no shared_ptr owns (here one on the stack): Drive goes
// through all the same, asks its delegate and sends its actions with the recogniser itself as
// the sender.
TEST(UIGestureRecognizer, ARecognizerNoSharedPtrOwnsIsDriven) {
  auto owner = std::make_shared<int>(0);
  const UIGestureRecognizer* watched = nullptr;
  std::vector<std::string> heard;
  // The recogniser lives on the stack; the action checks it is handed that same object as its
  // sender.
  UIGestureRecognizer g(owner, [&](const std::shared_ptr<UIGestureRecognizer>& sender) {
    heard.push_back(sender.get() == watched ? "action in state " + std::to_string(sender->state())
                                            : "action handed another pointer");
  });
  watched = &g;
  auto delegate = std::make_shared<AnsweringDelegate>();
  g.setDelegate(delegate);

  // The first Began drive is refused and fails; after a reset the delegate allows the next one,
  // and the Ended drive does not ask again, so asked is 2.
  EXPECT_EQ(platform::uikit::Drive(g, UIGestureRecognizerStateBegan),
            UIGestureRecognizerStateFailed);
  g.reset();
  delegate->begins = true;
  EXPECT_EQ(platform::uikit::Drive(g, UIGestureRecognizerStateBegan),
            UIGestureRecognizerStateBegan);
  EXPECT_EQ(platform::uikit::Drive(g, UIGestureRecognizerStateEnded),
            UIGestureRecognizerStateEnded);

  EXPECT_EQ(delegate->asked, 2);
  // One entry per sent action, both from the allowed drives, none from the refused one.
  EXPECT_EQ(heard, (std::vector<std::string>{"action in state 1", "action in state 3"}));
}

// How the sender an action kept stands to the object that sent it.
std::string KeptSender(const std::shared_ptr<void>& kept, const void* object) {
  // A pointer to the object with use_count 0 is the aliasing kind that owns nothing; any other
  // count means it shares ownership.
  if (kept.get() != object) return "another pointer";
  return kept.use_count() == 0 ? "a pointer that owns nothing" : "an owner";
}

// An action may keep its sender: an owned recogniser or control is its actions' sender through a
// pointer that shares its ownership, so what the action kept stays alive once the host lets go.
// One no shared_ptr owns is lent to the action through a pointer that owns nothing.
TEST(ActionSender, OwnsAnOwnedSenderAndLendsAnUnownedOne) {
  auto target = std::make_shared<int>(0);
  std::shared_ptr<void> kept;
  // The action keeps its sender and takes the view out of its window, dropping the window's hold.
  auto keep_recognizer = [&](const std::shared_ptr<UIGestureRecognizer>& sender) {
    kept = sender;
    TakeViewOut(*sender);
  };
  auto keep_control = [&](const std::shared_ptr<UIControl>& sender) { kept = sender; };
  struct Case {
    std::string name;
    // Sends the object's actions once; returns KeptSender after the host let go of the object.
    std::function<std::string()> send;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"owned recogniser its action takes out of the window",
       [&] {
         auto window = UIView::init();
         auto view = UIView::init();
         window->addSubview(view);
         auto g = UIGestureRecognizer::initWithTarget(target, keep_recognizer);
         view->addGestureRecognizer(g);
         UIGestureRecognizer& recognizer = *g;
         g.reset();
         // The window holds the view and the view holds the recogniser; after Drive, what the
         // action kept is the remaining owner.
         view.reset();  // only the window holds the view, and the view the recogniser
         platform::uikit::Drive(recognizer, UIGestureRecognizerStateEnded);
         return KeptSender(kept, &recognizer);
       },
       "an owner"},
      {"recogniser by value",
       [&] {
         // A recogniser by value has no view, so TakeViewOut does nothing, and its sender can only
         // be lent.
         UIPanGestureRecognizer g(target, keep_recognizer);
         platform::uikit::Drive(g, UIGestureRecognizerStateEnded);
         return KeptSender(kept, &g);
       },
       "a pointer that owns nothing"},
      {"owned button",
       [&] {
         auto button = UIButton::init();
         button->addTarget(target, keep_control, UIControlEventTouchUpInside);
         button->sendActionsForControlEvents(UIControlEventTouchUpInside);
         const UIControl* object = button.get();
         // Dropping the button leaves the kept sender as its owner; its address is saved first for
         // the comparison.
         button.reset();
         return KeptSender(kept, object);
       },
       "an owner"},
      {"button in a unique_ptr",
       [&] {
         auto button = std::make_unique<UIButton>();
         button->addTarget(target, keep_control, UIControlEventTouchUpInside);
         button->sendActionsForControlEvents(UIControlEventTouchUpInside);
         return KeptSender(kept, button.get());
       },
       "a pointer that owns nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.send(), c.kept);
    // Dropping the kept sender between cases releases the object and keeps one case's result out
    // of the next.
    kept.reset();
  }
}

// A menu that closes when an item is chosen goes, with its items, from inside the action; the
// action (and what it captured) and its sender stay alive until the action returns.
TEST(UIMenuItem, AnActionThatClosesTheMenuRunsToItsEnd) {
  auto menu = std::make_unique<std::vector<std::shared_ptr<UIMenuItem>>>();
  std::vector<std::string> chosen;
  menu->push_back(std::make_shared<UIMenuItem>(
      "Delete",
      [&menu, &chosen, done = std::string("done")](const std::shared_ptr<UIMenuItem>& sender) {
        // The action destroys the menu and with it the item's last outside owner; the result must
        // show the item still alive at that point.
        std::weak_ptr<UIMenuItem> weak = menu->front();
        menu.reset();
        chosen.push_back(sender->title() + " " + done +
                         (weak.expired() ? " by a destroyed item" : ""));
      }));
  std::weak_ptr<UIMenuItem> weak = menu->front();

  platform::uikit::TapMenuItem(menu->front());

  EXPECT_EQ(chosen, std::vector<std::string>{"Delete done"});
  // After the tap the menu is gone and the item no longer exists.
  EXPECT_EQ(menu, nullptr);
  EXPECT_TRUE(weak.expired()) << "the item outlived the tap";
}

// An item no shared_ptr owns (here one on the stack, tapped through a pointer that owns
// nothing) sends its action with itself as the sender.
TEST(UIMenuItem, AnItemNoSharedPtrOwnsSendsItsAction) {
  const UIMenuItem* watched = nullptr;
  std::vector<std::string> chosen;
  UIMenuItem item("Copy", [&](const std::shared_ptr<UIMenuItem>& sender) {
    chosen.push_back(sender.get() == watched ? sender->title() : "handed another pointer");
  });
  watched = &item;

  // The item is tapped through an aliasing pointer that owns nothing, and its action still sees
  // the item itself as sender.
  platform::uikit::TapMenuItem(std::shared_ptr<UIMenuItem>(std::shared_ptr<UIMenuItem>(), &item));

  EXPECT_EQ(chosen, std::vector<std::string>{"Copy"});
}

TEST(Console, PrintJoinsItemsWithSpacesIntoCapturedLines) {
  platform::uikit::ConsoleCapture console;
  // Items are joined with single spaces, numbers included, and each call makes one captured line.
  print("save error", std::string("The operation couldn't be completed."));
  print("tag isn't specified");
  print("count", 3, 1.5);
  EXPECT_EQ(console.lines(),
            (std::vector<std::string>{"save error The operation couldn't be completed.",
                                      "tag isn't specified", "count 3 1.5"}));
}

TEST(UIApplication, StateIsSetByTests) {
  // The application starts active; the test sets it back to active at the end so other tests find
  // the default.
  EXPECT_EQ(UIApplication::sharedApplication()->applicationState(), UIApplicationStateActive);
  platform::uikit::SetApplicationState(UIApplicationStateBackground);
  EXPECT_EQ(UIApplication::sharedApplication()->applicationState(), UIApplicationStateBackground);
  platform::uikit::SetApplicationState(UIApplicationStateActive);
}

}  // namespace
