// The placement view's controls: place, rotate left and right, screenshot.

#include <algorithm>
#include <utility>

#include "platform/objc/null_argument.h"
#include "platform/uikit/console.h"
#include "views/ar_view.h"

std::shared_ptr<UIButton> ARView::AddButton(
    const char* call, const std::string& symbol, long tag, ControlButtonPosition position,
    void (ARView::*action)(const std::shared_ptr<UIControl>&)) {
  // A weak pointer lets the button hold its target without keeping the view alive. Once the view
  // is gone a tap does nothing.
  std::weak_ptr<ARView> weak = SharedSelf<ARView>(call);  // for the button's target
  auto button = UIButton::init();
  addSubview(button);
  button->setTranslatesAutoresizingMaskIntoConstraints(false);
  constraintSetWidth(button, 48);
  constraintSetHeight(button, 50);
  setViewPosition(button, position);
  button->setTintColor(UIColor::whiteColor());
  button->setBackgroundImage(UIImage::systemImageNamed(symbol), UIControlStateNormal);
  // rotateObjectByClick picks its direction from this tag.
  button->setTag(tag);
  button->addTarget(
      weak,
      [weak, action](const std::shared_ptr<UIControl>& sender) {
        if (auto self = weak.lock()) ((*self).*action)(sender);
      },
      UIControlEventTouchUpInside);
  return button;
}

void ARView::addPlaceButton() {
  // The place button's tag 0 is never read, since PlaceObjectAction ignores its sender.
  place_object_button_ = AddButton("ARView::addPlaceButton", "plus.circle.fill", 0,
                                   ControlButtonPosition::bottomCenter, &ARView::PlaceObjectAction);
}

void ARView::addRotateLeftButton() {
  rotate_object_left_button_ =
      AddButton("ARView::addRotateLeftButton", "arrow.uturn.left.circle.fill", 0,
                ControlButtonPosition::bottomLeading, &ARView::rotateObjectByClick);
}

void ARView::addRotateRightButton() {
  rotate_object_right_button_ =
      AddButton("ARView::addRotateRightButton", "arrow.uturn.right.circle.fill", 1,
                ControlButtonPosition::bottomTrailing, &ARView::rotateObjectByClick);
}

void ARView::addViews() {
  // The buttons start hidden until the per-frame update shows them. The screenshot button is
  // brought to the front and wired to takeScreenshot through the same weak target.
  std::weak_ptr<ARView> weak = SharedSelf<ARView>("ARView::addViews");  // the buttons' target
  addPlaceButton();
  addRotateLeftButton();
  addRotateRightButton();
  place_object_button_->setHidden(true);
  rotate_object_left_button_->setHidden(true);
  rotate_object_right_button_->setHidden(true);
  bringSubviewToFront(screenShotButton());
  screenShotButton()->setHidden(true);
  screenShotButton()->addTarget(
      weak,
      [weak](const std::shared_ptr<UIControl>& sender) {
        if (auto self = weak.lock()) self->takeScreenshot(sender);
      },
      UIControlEventTouchUpInside);
}

void ARView::PlaceObjectAction(const std::shared_ptr<UIControl>&) {
  auto self = SharedSelf<ARView>("ARView::PlaceObjectAction");  // the queued placement keeps it
  // No place button (before set-up) counts as a hidden one.
  if (place_object_button_ == nullptr || place_object_button_->isHidden()) return;
  if (!focus_square_->state().isDetecting()) return;  // no surface under the centre yet
  const std::shared_ptr<VirtualObject> model = virtualObject();
  if (model == nullptr) return;
  const std::vector<std::shared_ptr<VirtualObject>> shown = shownVirtualObjects();
  const std::string name = model->modelName();
  // Models are matched by modelName. Example: a shown "chair" with a current "chair" is a
  // duplicate.
  const bool already_shown = std::any_of(shown.begin(), shown.end(), [&](const auto& object) {
    return object != nullptr && object->modelName() == name;
  });
  const bool same_allowed = isMultipleSameObjectAllowed();
  if (already_shown && !same_allowed) return;
  std::shared_ptr<VirtualObject> object = model;
  // With copies of one model allowed, a duplicate is placed as a clone, unloaded and reloaded so
  // its nodes are its own.
  if (already_shown) {
    // A copy with nodes of its own.
    object = std::static_pointer_cast<VirtualObject>(model->clone());
    object->unload();
    object->load();
  }
  // Example: with both modes off, any shown object blocks placement. With only multiple-object
  // mode on, a "table" may join a shown "chair".
  if (!isMultipleObjectModeAllowed() && !shown.empty() && !same_allowed) return;
  dispatch_async(dispatch_get_main_queue(),
                 [self = std::move(self), object] { self->placeVirtualObject(object); });
  // Visibility is set at once, while the placement itself waits its turn on the main queue.
  setIsObjectVisible(true);
}

void ARView::rotateObjectByClick(const std::shared_ptr<UIControl>& sender) {
  platform::objc::RequireArgument(sender, "ARView::rotateObjectByClick", "sender");
  const long tag = sender->tag();
  if (tag != 0 && tag != 1) {
    print("tag isn't specified");
    return;
  }
  const std::shared_ptr<VirtualObject> model = virtualObject();
  if (model == nullptr) return;  // nothing to turn
  // Tag 0 (the left button) turns counter-clockwise and tag 1 clockwise.
  virtualObjectInteraction()->rotate(model, /*isRotatingCounterCW=*/tag == 0);
}

void ARView::takeScreenshot(const std::shared_ptr<UIControl>&) {
  // The snapshot is taken on the update queue. The album's completion is forwarded to image with a
  // null context.
  dispatch_async(updateQueue(), [self = SharedSelf<ARView>("ARView::takeScreenshot")] {
    UIImageWriteToSavedPhotosAlbum(
        self->snapshot(),
        [self](std::shared_ptr<UIImage> image, std::shared_ptr<NSError> error) {
          self->image(image, error, nullptr);
        });
  });
}
