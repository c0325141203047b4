/*
 * Implements the base gesture recogniser: touch records that convert their locations between
 * views, a current-touch set kept by the touch methods, and weak target-action dispatch. The touch
 * methods check their input before changing anything; began adds touches, ended and cancelled
 * remove them, and moved only checks. SetTouches and Drive let tests place fingers and step the
 * state. Drive asks the delegate only for a began, sets the state through the virtual setState,
 * then reads it back through state() to decide whether actions run.
 */
#include "platform/uikit/ui_gesture_recognizer.h"

#include <algorithm>

#include "base/logging.h"
#include "platform/objc/null_argument.h"
#include "platform/objc/shared_self.h"
#include "platform/uikit/ui_view.h"

namespace {

// A null `from` means the point is in root coordinates: it converts into `to`, or is returned
// unchanged when `to` is null too.
CGPoint Convert(const std::shared_ptr<UIView>& from, CGPoint p, const std::shared_ptr<UIView>& to) {
  if (from == nullptr) return to == nullptr ? p : to->convertPointFromView(p, nullptr);
  return from->convertPoint(p, to);
}

// Refuses a touch set with a null touch, naming `call`.
void RequireTouches(const UITouchSet& touches, const char* call) {
  for (const auto& t : touches) platform::objc::RequireArgument(t, call, "touches");
}

}  // namespace

CGPoint UITouch::locationInView(const std::shared_ptr<UIView>& view) const {
  // The touch's view is locked on each call, so once that view is gone the stored location is read
  // as root coordinates.
  return Convert(view_.lock(), location_, view);
}

CGPoint UITouch::previousLocationInView(const std::shared_ptr<UIView>& view) const {
  return Convert(view_.lock(), previous_, view);
}

std::shared_ptr<UIGestureRecognizer> UIGestureRecognizer::initWithTarget(
    std::weak_ptr<void> target, Action action) {
  return std::make_shared<UIGestureRecognizer>(std::move(target), std::move(action));
}

UIGestureRecognizer::UIGestureRecognizer(std::weak_ptr<void> target, Action action) {
  // An empty action is skipped here instead of refused, so the constructor never throws for one.
  if (action) addTarget(std::move(target), std::move(action));
}

void UIGestureRecognizer::addTarget(std::weak_ptr<void> target, Action action) {
  platform::objc::RequireArgument(action, "UIGestureRecognizer::addTarget", "action");
  entries_.push_back({std::move(target), std::move(action)});
}

CGPoint UIGestureRecognizer::locationOfTouch(long index, const std::shared_ptr<UIView>& view) const {
  CHECK(index >= 0 && index < numberOfTouches())
      << "-[UIGestureRecognizer locationOfTouch:inView:]: index (" << index
      << ") beyond bounds (" << numberOfTouches() << ")";
  return touches_[static_cast<size_t>(index)]->locationInView(view);
}

CGPoint UIGestureRecognizer::locationInView(const std::shared_ptr<UIView>& view) const {
  // Returning early avoids dividing by zero. Example: touches at (0, 0), (10, 0) and (0, 30) sum
  // to (10, 30); divided by 3 that gives (3.33, 10).
  if (touches_.empty()) return CGPointZero;
  CGPoint sum = CGPointZero;
  for (const auto& t : touches_) {
    const CGPoint p = t->locationInView(view);
    sum.x += p.x;
    sum.y += p.y;
  }
  const auto n = static_cast<CGFloat>(touches_.size());
  return {sum.x / n, sum.y / n};
}

void UIGestureRecognizer::touchesBegan(const UITouchSet& touches, const UIEvent&) {
  RequireTouches(touches, "UIGestureRecognizer::touchesBegan");
  for (const auto& t : touches) {
    // Touches are compared by pointer, so the same touch sent twice is kept once, in order of
    // first arrival, which locationOfTouch indexes.
    if (std::find(touches_.begin(), touches_.end(), t) == touches_.end()) touches_.push_back(t);
  }
}

void UIGestureRecognizer::touchesMoved(const UITouchSet& touches, const UIEvent&) {
  // The base keeps nothing per move; overrides such as the pan's call this first, so a null touch
  // throws before they update.
  RequireTouches(touches, "UIGestureRecognizer::touchesMoved");
}

void UIGestureRecognizer::touchesEnded(const UITouchSet& touches, const UIEvent&) {
  RequireTouches(touches, "UIGestureRecognizer::touchesEnded");
  // Matching is by pointer; ended touches that are not current are ignored.
  std::erase_if(touches_, [&](const std::shared_ptr<UITouch>& t) {
    return std::find(touches.begin(), touches.end(), t) != touches.end();
  });
}

void UIGestureRecognizer::touchesCancelled(const UITouchSet& touches, const UIEvent& event) {
  RequireTouches(touches, "UIGestureRecognizer::touchesCancelled");
  // Called virtually, so a subclass's touchesEnded override also runs on a cancel.
  touchesEnded(touches, event);
}

void UIGestureRecognizer::SetCurrentTouches(UITouchSet touches) {
  RequireTouches(touches, "UIGestureRecognizer::SetCurrentTouches");
  // The whole set is replaced without removing duplicates.
  touches_ = std::move(touches);
}

void UIGestureRecognizer::reset() {
  state_ = UIGestureRecognizerStatePossible;
  touches_.clear();
}

void UIGestureRecognizer::SendActions() {
  // An owned recogniser's sender shares its ownership, so an action may keep it; one no
  // shared_ptr owns is its actions' sender through a pointer that owns nothing.
  const std::shared_ptr<UIGestureRecognizer> self = platform::objc::LentSelf(this);
  const std::vector<Entry> entries = entries_;
  for (const Entry& e : entries) {
    // The locked target is a temporary released before the action runs, so unlike UIControl the
    // target is not held during the call.
    if (e.target.lock() == nullptr) continue;
    e.action(self);
  }
}

namespace platform::uikit {

void SetTouches(UIGestureRecognizer& recognizer, const std::vector<CGPoint>& points) {
  UITouchSet touches;
  // Each point becomes a fresh touch whose previous location equals its location; without a view,
  // its points are in root coordinates.
  for (const CGPoint& p : points) touches.push_back(std::make_shared<UITouch>(recognizer.view(), p));
  recognizer.SetCurrentTouches(std::move(touches));
}

UIGestureRecognizerState Drive(UIGestureRecognizer& recognizer, UIGestureRecognizerState state) {
  // A disabled recogniser's delegate is not asked and its state does not change.
  if (!recognizer.isEnabled()) return recognizer.state();
  // The delegate or an action may let go of the last reference to the recogniser (its view
  // leaves the window, say); the state is still set and read after them. Nothing can let go of
  // a recogniser no shared_ptr owns, so none is kept then.
  const auto keep = platform::objc::LentSelf(&recognizer);
  if (state == UIGestureRecognizerStateBegan) {
    auto delegate = recognizer.delegate();
    if (delegate != nullptr && !delegate->gestureRecognizerShouldBegin(recognizer)) {
      recognizer.setState(UIGestureRecognizerStateFailed);
      return recognizer.state();
    }
  }
  recognizer.setState(state);
  // The switch reads state(), not `state`, so an override of state() or setState decides; possible
  // and failed send nothing.
  switch (recognizer.state()) {
    case UIGestureRecognizerStateBegan:
    case UIGestureRecognizerStateChanged:
    case UIGestureRecognizerStateEnded:
    case UIGestureRecognizerStateCancelled:
      recognizer.SendActions();
      break;
    default:
      break;
  }
  // Read again because an action may have changed the state.
  return recognizer.state();
}

}  // namespace platform::uikit
