/*
 * Builds layout constraints from anchors and decides which view each one is installed on. An
 * anchor holds its view or layout guide weakly. Make locks both items once and hands them to
 * constraintWithItem. Later activation checks through RequireItems that items set earlier have not
 * expired. InstallationView then picks the nearest common ancestor of the items' owner views to
 * add the constraint to. A failure throws LayoutItemGone or NoCommonAncestor before anything is
 * installed.
 */
#include "platform/uikit/layout.h"

#include <string>
#include <utility>

#include "platform/objc/null_argument.h"
#include "platform/objc/shared_self.h"
#include "platform/uikit/ui_view.h"

namespace {

// The nearest view that is `a` or an ancestor of it and also `b` or an ancestor of `b`; null
// when there is none, or either is null.
std::shared_ptr<UIView> CommonAncestor(const std::shared_ptr<UIView>& a,
                                       const std::shared_ptr<UIView>& b) {
  // When either side is null, the two have no ancestor in common.
  if (a == nullptr || b == nullptr) return nullptr;
  // Climbing from `a` means the first match is the nearest. For sibling subviews a and b of one
  // root, the loop fails at a and returns the root.
  for (auto v = a; v != nullptr; v = v->superview()) {
    if (v == b || b->isDescendantOfView(v)) return v;
  }
  return nullptr;
}

// The class a host holds the anchor as, for messages.
const char* AnchorClass(const NSLayoutAnchor& anchor) {
  // An anchor of none of these three classes reports the base name.
  if (dynamic_cast<const NSLayoutXAxisAnchor*>(&anchor) != nullptr) return "NSLayoutXAxisAnchor";
  if (dynamic_cast<const NSLayoutYAxisAnchor*>(&anchor) != nullptr) return "NSLayoutYAxisAnchor";
  if (dynamic_cast<const NSLayoutDimension*>(&anchor) != nullptr) return "NSLayoutDimension";
  return "NSLayoutAnchor";
}

// Whether `item` was set and has expired since (an empty pointer was never set).
bool Gone(const std::weak_ptr<platform::uikit::LayoutItem>& item) {
  const std::weak_ptr<platform::uikit::LayoutItem> never_set;
  // A weak_ptr never assigned has no control block and also counts as expired. owner_before is
  // false both ways only against such an empty pointer, so this separates an expired item from one
  // never set.
  return item.expired() && (item.owner_before(never_set) || never_set.owner_before(item));
}

}  // namespace

namespace platform::uikit {

// The text is held through a shared_ptr, so copying the exception shares the string instead of
// copying it.
LayoutItemGone::LayoutItemGone(const std::string& call, const std::string& whose)
    : message_(std::make_shared<const std::string>(
          call + ": " + whose +
          " item is gone (the view or layout guide it names was released, or it never had "
          "one); no constraint was made or installed")) {}

// Delegates with the message for activation; OnView supplies the message for installing on a given
// view.
NoCommonAncestor::NoCommonAncestor(const std::string& call)
    : NoCommonAncestor(call,
                       ": unable to activate a constraint whose items have no common ancestor "
                       "(they are in different view hierarchies, or a guide belongs to no "
                       "view)") {}

NoCommonAncestor NoCommonAncestor::OnView(const std::string& call) {
  return NoCommonAncestor(call,
                          ": unable to install a constraint on a view that is not a common "
                          "ancestor of its items (each item must be the view, a view of its "
                          "subtree or a guide of one)");
}

NoCommonAncestor::NoCommonAncestor(const std::string& call, const char* explanation)
    : std::logic_error(call + explanation + "; nothing was installed") {}

}  // namespace platform::uikit

std::shared_ptr<NSLayoutConstraint> NSLayoutAnchor::Make(const char* call,
                                                         NSLayoutRelation relation,
                                                         const NSLayoutAnchor* other,
                                                         CGFloat multiplier,
                                                         CGFloat constant) const {
  // Locked once: the items stay until the constraint holds them.
  auto first = item();
  auto second = other != nullptr ? other->item() : nullptr;
  // A gone first item is reported before a gone second one. With no other anchor, only the first
  // item has to be there.
  if (first == nullptr || (other != nullptr && second == nullptr)) {
    throw platform::uikit::LayoutItemGone(std::string(AnchorClass(*this)) + "::" + call,
                                          first == nullptr ? "the anchor's" : "the other anchor's");
  }
  // With no other anchor, the second attribute is NotAnAttribute, as for a constant constraint.
  return NSLayoutConstraint::constraintWithItem(
      std::move(first), attribute_, relation, std::move(second),
      other != nullptr ? other->attribute() : NSLayoutAttributeNotAnAttribute, multiplier,
      constant);
}

std::shared_ptr<NSLayoutConstraint> NSLayoutAnchor::constraintEqualToAnchor(
    const NSLayoutAnchor& other, CGFloat constant) const {
  return Make("constraintEqualToAnchor", NSLayoutRelationEqual, &other, 1, constant);
}

std::shared_ptr<NSLayoutConstraint> NSLayoutAnchor::constraintGreaterThanOrEqualToAnchor(
    const NSLayoutAnchor& other, CGFloat constant) const {
  return Make("constraintGreaterThanOrEqualToAnchor", NSLayoutRelationGreaterThanOrEqual, &other, 1,
              constant);
}

std::shared_ptr<NSLayoutConstraint> NSLayoutAnchor::constraintLessThanOrEqualToAnchor(
    const NSLayoutAnchor& other, CGFloat constant) const {
  return Make("constraintLessThanOrEqualToAnchor", NSLayoutRelationLessThanOrEqual, &other, 1,
              constant);
}

std::shared_ptr<NSLayoutConstraint> NSLayoutDimension::constraintEqualToConstant(
    CGFloat constant) const {
  // No second anchor, so the width or height equals the constant, with multiplier 1.
  return Make("constraintEqualToConstant", NSLayoutRelationEqual, nullptr, 1, constant);
}

std::shared_ptr<NSLayoutConstraint> NSLayoutConstraint::constraintWithItem(
    std::shared_ptr<platform::uikit::LayoutItem> item1, NSLayoutAttribute attr1,
    NSLayoutRelation relation, std::shared_ptr<platform::uikit::LayoutItem> item2,
    NSLayoutAttribute attr2, CGFloat multiplier, CGFloat constant) {
  // The first item is required; the second may be null for a constant constraint.
  platform::objc::RequireArgument(item1, "NSLayoutConstraint::constraintWithItem", "item1");
  std::shared_ptr<NSLayoutConstraint> c(new NSLayoutConstraint);
  c->first_item_ = item1;
  c->first_attribute_ = attr1;
  c->relation_ = relation;
  c->second_item_ = item2;
  // Without a second item the given attr2 is dropped, so a constant constraint never names a
  // second attribute.
  c->second_attribute_ = item2 != nullptr ? attr2 : NSLayoutAttributeNotAnAttribute;
  c->multiplier_ = multiplier;
  c->constant_ = constant;
  return c;
}

void NSLayoutConstraint::activateConstraints(
    const std::vector<std::shared_ptr<NSLayoutConstraint>>& list) {
  // The first pass only finds each inactive constraint's installation view. A constraint that
  // would throw does so before any constraint in the list is activated.
  for (const auto& c : list) {
    if (c != nullptr && !c->isActive())
      c->InstallationView("NSLayoutConstraint::activateConstraints");
  }
  for (const auto& c : list) {
    // Null entries are skipped, and constraints already active return early inside setActive.
    if (c != nullptr) c->setActive(true);
  }
}

void NSLayoutConstraint::deactivateConstraints(
    const std::vector<std::shared_ptr<NSLayoutConstraint>>& list) {
  for (const auto& c : list) {
    if (c != nullptr) c->setActive(false);
  }
}

void NSLayoutConstraint::setActive(bool active) {
  if (!active) {
    // If the view it was installed on is gone, there is nothing to remove it from.
    if (auto view = installed_on_.lock()) view->removeConstraint(shared_from_this());
    return;
  }
  if (isActive()) return;  // installed already: nothing to do, whatever became of its items
  // InstallationView throws before addConstraint when the items are gone or share no ancestor.
  InstallationView("NSLayoutConstraint::setActive")->addConstraint(shared_from_this());
}

std::shared_ptr<UIView> NSLayoutConstraint::InstallationView(const char* call) const {
  RequireItems(call);
  // Both items are there now: a first item was required, and a second one is gone only when it
  // never was (a constant constraint), which installs on the first item's view.
  auto first = firstItem()->layoutOwnerView();
  auto second = secondItem();
  // A constant constraint installs on its first item's owner view. Otherwise it goes on the
  // nearest view holding both items, such as the common superview of two siblings.
  auto owner = second == nullptr ? first : CommonAncestor(first, second->layoutOwnerView());
  // Also reached when an owner view is null, as for a guide that belongs to no view.
  if (owner == nullptr) throw platform::uikit::NoCommonAncestor(call);
  return owner;
}

void NSLayoutConstraint::RequireInstallableOn(const std::shared_ptr<UIView>& view,
                                              const char* call) const {
  RequireItems(call);
  // As in InstallationView, the first item is there and a second one is absent only by design.
  const auto first = firstItem();
  const auto second = secondItem();
  // An item counts only when its owner view is `view` or lies under it.
  auto holds = [&](const platform::uikit::LayoutItem& item) {
    const auto owner = item.layoutOwnerView();
    return owner != nullptr && owner->isDescendantOfView(view);
  };
  if (!holds(*first) || (second != nullptr && !holds(*second))) {
    throw platform::uikit::NoCommonAncestor::OnView(call);
  }
}

void NSLayoutConstraint::RequireItems(const char* call) const {
  // The first item is checked first, so a constraint with both items gone reports the first.
  if (Gone(first_item_)) throw platform::uikit::LayoutItemGone(call, "the constraint's first");
  if (Gone(second_item_)) throw platform::uikit::LayoutItemGone(call, "the constraint's second");
}

std::shared_ptr<UILayoutGuide> UILayoutGuide::init() {
  return std::shared_ptr<UILayoutGuide>(new UILayoutGuide);
}

namespace platform::uikit {

std::weak_ptr<LayoutItem> LayoutItem::AnchoredItem(const char* anchor) {
  // An expired weak item means no shared_ptr owns this view or guide, so no anchor can refer to
  // it. The error then names the call, such as UIView::topAnchor.
  std::weak_ptr<LayoutItem> item = WeakItem();
  if (item.expired()) {
    const char* kind =
        dynamic_cast<const UIView*>(this) != nullptr ? "UIView::" : "UILayoutGuide::";
    throw platform::objc::NotOwnedBySharedPtr(kind + std::string(anchor));
  }
  return item;
}

// Each getter returns a new anchor holding a weak pointer to this item and the given attribute.
// #name puts the getter's name into AnchoredItem's error.
#define QM_ITEM_ANCHOR(Type, name, attribute)                      \
  std::shared_ptr<Type> LayoutItem::name() {                       \
    return std::make_shared<Type>(AnchoredItem(#name), attribute); \
  }
QM_ITEM_ANCHOR(NSLayoutXAxisAnchor, leadingAnchor, NSLayoutAttributeLeading)
QM_ITEM_ANCHOR(NSLayoutXAxisAnchor, trailingAnchor, NSLayoutAttributeTrailing)
QM_ITEM_ANCHOR(NSLayoutXAxisAnchor, leftAnchor, NSLayoutAttributeLeft)
QM_ITEM_ANCHOR(NSLayoutXAxisAnchor, rightAnchor, NSLayoutAttributeRight)
QM_ITEM_ANCHOR(NSLayoutXAxisAnchor, centerXAnchor, NSLayoutAttributeCenterX)
QM_ITEM_ANCHOR(NSLayoutYAxisAnchor, topAnchor, NSLayoutAttributeTop)
QM_ITEM_ANCHOR(NSLayoutYAxisAnchor, bottomAnchor, NSLayoutAttributeBottom)
QM_ITEM_ANCHOR(NSLayoutYAxisAnchor, centerYAnchor, NSLayoutAttributeCenterY)
QM_ITEM_ANCHOR(NSLayoutDimension, widthAnchor, NSLayoutAttributeWidth)
QM_ITEM_ANCHOR(NSLayoutDimension, heightAnchor, NSLayoutAttributeHeight)
#undef QM_ITEM_ANCHOR

}  // namespace platform::uikit
