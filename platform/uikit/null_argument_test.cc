// Every pointer and function parameter of the UIKit stand-in's calls, given a null (the layout
// calls have their own table in layout_test.cc): allowed and harmless, or refused at the call
// with a std::invalid_argument naming the call and the parameter, the objects working on.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/dispatch/dispatch.h"
#include "platform/objc/null_argument_testing.h"
#include "platform/uikit/ui_application.h"
#include "platform/uikit/ui_button.h"
#include "platform/uikit/ui_gesture_recognizer.h"
#include "platform/uikit/ui_gesture_recognizers.h"
#include "platform/uikit/ui_image.h"
#include "platform/uikit/ui_view.h"
#include "platform/uikit/view_coding.h"

namespace {

// What a test of one row sets up: a root view with a button and a recogniser, each with one
// action that counts.
struct Scene {
  // The target passed with every counting action; the row that adds an action with an empty target
  // expects that action never to run, so this owner is held for the Scene's whole lifetime.
  std::shared_ptr<int> owner = std::make_shared<int>(0);
  std::shared_ptr<UIView> root = UIView::initWithFrame(CGRectMake(0, 0, 300, 300));
  std::shared_ptr<UIButton> button = UIButton::buttonWithType(UIButtonTypeSystem);
  // Created in the constructor, after the button's target, and attached to the root there.
  std::shared_ptr<UIPanGestureRecognizer> pan;
  int taps = 0;
  int pans = 0;

  // The actions capture this, so a Scene must stay where it was built: a copy or move would leave
  // the counters in the old object. The loop builds one in place per row.
  Scene() {
    root->addSubview(button);
    button->addTarget(
        owner, [this](const auto&) { ++taps; }, UIControlEventTouchUpInside);
    pan = std::make_shared<UIPanGestureRecognizer>(owner, [this](const auto&) { ++pans; });
    root->addGestureRecognizer(pan);
  }

  // The tree, the button and the recogniser work as they did: one tap, one pan.
  void StillWorks() {
    // Counts are compared against their values on entry, so whatever the row's call did to them
    // does not matter.
    const int taps_before = taps;
    const int pans_before = pans;
    EXPECT_EQ(root->subviews(), std::vector<std::shared_ptr<UIView>>{button});
    // A live button is expected to take the tap and answer true; the Tap(null) row expects false.
    EXPECT_TRUE(platform::uikit::Tap(button));
    // One touch at (10, 10), moved by (5, 0) and driven to Changed: translation (5, 0), location
    // 10+5, 10+0 = (15, 10), which the last two checks assert.
    platform::uikit::SetTouches(*pan, {{10, 10}});
    platform::uikit::MoveTouches(*pan, {5, 0});
    platform::uikit::Drive(*pan, UIGestureRecognizerStateChanged);
    EXPECT_EQ(taps, taps_before + 1);
    EXPECT_EQ(pans, pans_before + 1);
    EXPECT_EQ(pan->translationInView(root), CGPointMake(5, 0));
    EXPECT_EQ(pan->locationInView(root), CGPointMake(15, 10));
  }
};

// One table entry: name labels failures through SCOPED_TRACE, call runs against a fresh Scene, and
// outcome is "works" or the exact std::invalid_argument message expected.
struct Row {
  std::string name;
  std::function<void(Scene& s)> call;
  std::string outcome = "works";
};

TEST(UIKitNullArguments, AreAllowedOrRefusedAtTheCall) {
  // A touch set whose only member is null, shared by reference with the rows that feed touches to
  // the recogniser.
  const UITouchSet null_touch = {nullptr};
  const std::vector<Row> rows = {
      // Controls.
      {"UIControl::addTarget with an empty action",
       [](Scene& s) { s.button->addTarget(s.owner, nullptr, UIControlEventTouchUpInside); },
       "UIControl::addTarget: action must not be empty"},
      {"UIControl::addTarget with an empty target",
       [](Scene& s) {
         // The action fails the test if it ever runs, which includes the tap StillWorks makes
         // after this row.
         s.button->addTarget(
             {}, [](const auto&) { FAIL() << "no target, no action"; },
             UIControlEventTouchUpInside);
       }},
      {"UIControl::removeTarget(null)",
       [](Scene& s) { s.button->removeTarget(nullptr, UIControlEventTouchUpInside); }},
      {"UIButton::setImage(null)",
       [](Scene& s) {
         // Clearing the normal image and background leaves no image for the highlighted state
         // either.
         s.button->setImage(nullptr, UIControlStateNormal);
         s.button->setBackgroundImage(nullptr, UIControlStateNormal);
         EXPECT_EQ(s.button->imageForState(UIControlStateHighlighted), nullptr);
       }},
      {"platform::uikit::Tap(null)", [](Scene&) { EXPECT_FALSE(platform::uikit::Tap(nullptr)); }},
      // Gesture recognisers.
      {"UIGestureRecognizer::addTarget with an empty action",
       [](Scene& s) { s.pan->addTarget(s.owner, nullptr); },
       "UIGestureRecognizer::addTarget: action must not be empty"},
      {"UIGestureRecognizer::initWithTarget with an empty action",
       [](Scene& s) {
         // A recogniser with neither target nor action; driving it to Ended must not throw. It
         // stays on the root, and StillWorks drives only pan.
         auto idle = UIGestureRecognizer::initWithTarget({}, nullptr);
         s.root->addGestureRecognizer(idle);
         platform::uikit::Drive(*idle, UIGestureRecognizerStateEnded);
       }},
      {"UIGestureRecognizer::touchesBegan with a null touch",
       [&](Scene& s) { s.pan->touchesBegan(null_touch, UIEvent{}); },
       "UIGestureRecognizer::touchesBegan: touches must not be null"},
      {"UIPanGestureRecognizer::touchesMoved with a null touch",
       [&](Scene& s) { s.pan->touchesMoved(null_touch, UIEvent{}); },
       "UIGestureRecognizer::touchesMoved: touches must not be null"},
      {"UIGestureRecognizer::touchesEnded with a null touch",
       [&](Scene& s) { s.pan->touchesEnded(null_touch, UIEvent{}); },
       "UIGestureRecognizer::touchesEnded: touches must not be null"},
      {"UIGestureRecognizer::touchesCancelled with a null touch",
       [&](Scene& s) { s.pan->touchesCancelled(null_touch, UIEvent{}); },
       "UIGestureRecognizer::touchesCancelled: touches must not be null"},
      {"UIGestureRecognizer::SetCurrentTouches with a null touch",
       [&](Scene& s) { s.pan->SetCurrentTouches(null_touch); },
       "UIGestureRecognizer::SetCurrentTouches: touches must not be null"},
      {"UITouch with a null view, located in a null view",
       [](Scene& s) {
         // A touch with no view reports its raw point in any view, here (20, 30); pan, holding no
         // touches yet, answers CGPointZero for a null view.
         const UITouch touch(nullptr, {20, 30});
         EXPECT_EQ(touch.locationInView(s.root), CGPointMake(20, 30));
         EXPECT_EQ(s.pan->locationInView(nullptr), CGPointZero);
       }},
      {"UIGestureRecognizer::setDelegate with an empty pointer",
       [](Scene& s) { s.pan->setDelegate({}); }},
      {"UIMenuItem with an empty action, and TapMenuItem(null)",
       [](Scene&) {
         // Tapping an item without an action, or a null item, must do nothing and not throw.
         platform::uikit::TapMenuItem(std::make_shared<UIMenuItem>("Delete", nullptr));
         platform::uikit::TapMenuItem(nullptr);
       }},
      // Views.
      {"UIView calls that take a null view, guide, constraint or recogniser",
       [](Scene& s) {
         // Each null is ignored: afterwards the root still holds only the button, no guides or
         // constraints, and one recogniser.
         s.root->addSubview(nullptr);
         s.root->insertSubview(nullptr, 0);
         s.root->bringSubviewToFront(nullptr);
         s.root->sendSubviewToBack(nullptr);
         s.root->addLayoutGuide(nullptr);
         s.root->addConstraint(nullptr);
         s.root->addConstraints({nullptr});
         s.root->removeConstraint(nullptr);
         s.root->addGestureRecognizer(nullptr);
         s.root->removeGestureRecognizer(nullptr);
         EXPECT_FALSE(s.root->isDescendantOfView(nullptr));
         s.button->setFrame(CGRectMake(10, 20, 40, 40));
         // The root sits at the origin, so converting against a null view adds the button's
         // origin: (1, 1) + (10, 20) = (11, 21); the reverse call subtracts it.
         EXPECT_EQ(s.button->convertPoint({1, 1}, nullptr), CGPointMake(11, 21));
         EXPECT_EQ(s.button->convertPointFromView({11, 21}, nullptr), CGPointMake(1, 1));
         EXPECT_TRUE(s.root->layoutGuides().empty());
         EXPECT_TRUE(s.root->constraints().empty());
         EXPECT_EQ(s.root->gestureRecognizers().size(), 1u);
       }},
      {"UIView::setTintColor(null) and setBackgroundColor(null)",
       [](Scene& s) {
         // A null tint falls back to the inherited one, so the button reports the root's red; a
         // null background stays null.
         s.root->setTintColor(UIColor::redColor());
         s.button->setTintColor(UIColor::whiteColor());
         s.button->setTintColor(nullptr);
         s.button->setBackgroundColor(nullptr);
         EXPECT_EQ(s.button->tintColor(), s.root->tintColor());
         EXPECT_EQ(s.button->backgroundColor(), nullptr);
       }},
      // Images, coding and the application.
      {"UIImageWriteToSavedPhotosAlbum(null)",
       [](Scene&) {
         // Refused at the call; the completion must not run, even once RunUntilIdle drains the
         // main queue.
         UIImageWriteToSavedPhotosAlbum(nullptr, [](auto, auto) { FAIL() << "nothing saved"; });
       },
       "UIImageWriteToSavedPhotosAlbum: image must not be null"},
      {"UIImageWriteToSavedPhotosAlbum with an empty completion",
       [](Scene&) {
         // With no completion the image is still saved; the album was cleared at the loop's start,
         // so one photo is there.
         UIImageWriteToSavedPhotosAlbum(std::make_shared<UIImage>(CGSizeMake(1, 1), ""), nullptr);
         EXPECT_EQ(platform::uikit::SavedPhotos().size(), 1u);
       }},
      {"platform::uikit::SetPhotoSaveError(null)",
       [](Scene&) { platform::uikit::SetPhotoSaveError(nullptr); }},
      {"UIImage::AddDrawnView(null)",
       [](Scene&) {
         // A null view is recorded as an entry rather than skipped.
         UIImage image(CGSizeMake(1, 1), "");
         image.AddDrawnView(nullptr);
         EXPECT_EQ(image.drawnViews(), std::vector<std::shared_ptr<UIView>>{nullptr});
       }},
      {"EncodeViewFrame(null)",
       [](Scene&) { platform::uikit::EncodeViewFrame(nullptr, CGRectMake(0, 0, 1, 1)); },
       "EncodeViewFrame: coder must not be null"},
      {"DecodeViewFrame(null)",
       [](Scene&) { EXPECT_EQ(platform::uikit::DecodeViewFrame(nullptr), std::nullopt); }},
      {"UIApplication::beginBackgroundTaskWithName with an empty handler",
       [](Scene&) {
         // The task has no handler, so expiring runs nothing for it and it must be ended here;
         // otherwise it would stay among the running tasks.
         auto* app = UIApplication::sharedApplication();
         const auto task = app->beginBackgroundTaskWithName("no handler", nullptr);
         platform::uikit::ExpireBackgroundTasks();
         app->endBackgroundTask(task);
       }},
  };
  // Every row gets an empty album and a fresh Scene, so no row's effects leak into the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    platform::uikit::ClearSavedPhotos();
    Scene s;

    // A call that throws nothing yields "works"; a refused one yields the exception's message,
    // which must match the row.
    EXPECT_EQ(platform::objc::NullArgumentOutcome([&] { row.call(s); }), row.outcome);
    platform::dispatch::RunUntilIdle();  // completions a call queued on the main queue

    // A refused touch call must leave no touch stored on the recogniser.
    EXPECT_EQ(s.pan->numberOfTouches(), 0);
    s.StillWorks();
  }
  // A refused save saved nothing; the album saves as before.
  bool saved = false;
  // The last row cleared the album at its start and saved nothing, so this save makes exactly one
  // photo; its completion reports a null error.
  UIImageWriteToSavedPhotosAlbum(std::make_shared<UIImage>(CGSizeMake(1, 1), ""),
                                 [&](auto, auto error) { saved = error == nullptr; });
  // The completion is queued on the main queue, so saved stays false until the queue is drained
  // here.
  platform::dispatch::RunUntilIdle();
  EXPECT_TRUE(saved);
  EXPECT_EQ(platform::uikit::SavedPhotos().size(), 1u);
}

}  // namespace
