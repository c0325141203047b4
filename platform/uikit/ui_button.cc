/*
 * Implements target-action dispatch for controls, per-state content for buttons, and a tap that
 * checks visibility first. Each entry pairs a weak target with an action and an event bit mask.
 * Removing, counting and sending all select entries whose mask shares any bit with the events
 * asked for. Button lookups try the exact state, then the normal state, then an empty value.
 */
#include "platform/uikit/ui_button.h"

#include <algorithm>

#include "platform/objc/null_argument.h"
#include "platform/objc/shared_self.h"

void UIControl::addTarget(std::weak_ptr<void> target, Action action, unsigned long events) {
  platform::objc::RequireArgument(action, "UIControl::addTarget", "action");
  entries_.push_back({std::move(target), std::move(action), events});
}

void UIControl::removeTarget(const std::shared_ptr<void>& target, unsigned long events) {
  // The whole entry goes, not just the matching bits: an entry added for TouchDown|TouchUpInside
  // (1|64 = 65) is erased by removeTarget(t, 64).
  std::erase_if(entries_, [&](const Entry& e) {
    return (e.events & events) != 0 && e.target.lock() == target;
  });
}

int UIControl::actionCount(unsigned long events) const {
  // An entry registered for two of the asked events counts once.
  return static_cast<int>(std::count_if(entries_.begin(), entries_.end(),
                                        [&](const Entry& e) { return (e.events & events) != 0; }));
}

void UIControl::sendActionsForControlEvents(unsigned long events) {
  // The sender owns the control when a shared_ptr does, so an action may keep it.
  const std::shared_ptr<UIControl> self = platform::objc::LentSelf(this);
  // Because of this copy, a target added by an action is not called in this send, and a removed
  // one whose target is alive still runs.
  const std::vector<Entry> entries = entries_;  // actions may add or remove targets
  for (const Entry& e : entries) {
    if ((e.events & events) == 0) continue;
    // Holding the locked target keeps it alive until its action returns.
    auto target = e.target.lock();
    if (target == nullptr) continue;
    e.action(self);
  }
}

std::shared_ptr<UIButton> UIButton::buttonWithType(UIButtonType type) {
  return std::make_shared<UIButton>(CGRectZero, type);
}

std::shared_ptr<UIButton> UIButton::init() { return std::make_shared<UIButton>(); }

namespace {

// Example: with only a normal title "OK", titleForState(UIControlStateHighlighted) gives "OK";
// with no titles it gives "". Images fall back to null the same way.
template <typename Map>
typename Map::mapped_type ForState(const Map& map, UIControlState state) {
  auto it = map.find(state);
  if (it != map.end()) return it->second;
  it = map.find(UIControlStateNormal);  // other states fall back to normal
  return it != map.end() ? it->second : typename Map::mapped_type{};
}

}  // namespace

std::shared_ptr<UIImage> UIButton::imageForState(UIControlState state) const {
  return ForState(images_, state);
}

void UIButton::setImage(std::shared_ptr<UIImage> image, UIControlState state) {
  // A null image is stored as an entry, so imageForState of that state finds it and returns null
  // rather than the normal image.
  images_[state] = std::move(image);
}

std::shared_ptr<UIImage> UIButton::backgroundImageForState(UIControlState state) const {
  return ForState(background_images_, state);
}

void UIButton::setBackgroundImage(std::shared_ptr<UIImage> image, UIControlState state) {
  background_images_[state] = std::move(image);
}

std::string UIButton::titleForState(UIControlState state) const { return ForState(titles_, state); }

void UIButton::setTitle(std::string title, UIControlState state) {
  titles_[state] = std::move(title);
}

namespace platform::uikit {

bool Tap(const std::shared_ptr<UIControl>& control) {
  if (control == nullptr || !control->isEnabled()) return false;
  // The walk starts at the control itself, so its own hidden or interaction flag counts too.
  for (std::shared_ptr<UIView> v = control; v != nullptr; v = v->superview()) {
    if (v->isHidden() || !v->isUserInteractionEnabled()) return false;
  }
  control->sendActionsForControlEvents(UIControlEventTouchUpInside);
  return true;
}

}  // namespace platform::uikit
