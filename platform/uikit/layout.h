#ifndef PLATFORM_UIKIT_LAYOUT_H_
#define PLATFORM_UIKIT_LAYOUT_H_

// Auto Layout as records: anchors, constraints and layout guides. Nothing is solved; frames
// change only when set. Tests read the constraints a view holds.
//
//   auto c = button->centerXAnchor()->constraintEqualToAnchor(
//       view->layoutMarginsGuide()->centerXAnchor(), 0);
//   c->setActive(true);                 // installed on the nearest common ancestor (view)
//   c->setIdentifier("centerXAnchor");
//   auto w = button->widthAnchor()->constraintEqualToConstant(48);
//   button->addConstraint(w);           // installed on the button itself
//
// A constraint names a first item and attribute, a relation, an optional second item and
// attribute, a multiplier and a constant. Items are views or layout guides, held weakly. An
// active constraint sits in the `constraints()` of the view it is installed on: for setActive
// the nearest common ancestor of the items' views (a guide counts as its owning view); for
// UIView::addConstraint the view it is added to, which must be a common ancestor of them.
// Deactivating removes it from there, and so does removing a view from its superview for every
// constraint on its former ancestors that names it or a view of its subtree, and giving a guide
// to another view for every constraint on its former view and that view's ancestors that names
// it (ui_view.h). Main thread only, like the rest of UIKit.
//
// Constraints and guides are made only through their factories, so a shared_ptr always owns
// them. A view no shared_ptr owns has no anchors (each anchor call throws
// platform::objc::NotOwnedBySharedPtr naming it, "UIView::widthAnchor"), so it is never an item
// of a constraint; ui_view.h says which of its other calls throw.
//
// What a host can catch, each thrown on the caller's thread before anything is made or
// installed:
//  - std::invalid_argument (platform/objc/null_argument.h) for a null argument:
//    constraintWithItem without a first item ("NSLayoutConstraint::constraintWithItem: item1
//    must not be null"), and the typed anchors' constraintEqualToAnchor with a null anchor
//    ("NSLayoutDimension::constraintEqualToAnchor: other must not be null"). A null second item
//    of constraintWithItem is allowed: a constant constraint, without a second item. Null
//    entries of the lists of activateConstraints and deactivateConstraints are skipped, as
//    UIView::addConstraints skips them.
//  - platform::uikit::NoCommonAncestor (a std::logic_error) when setActive(true) or
//    activateConstraints meets a constraint whose items' views share no ancestor (views of two
//    different trees, or a guide that belongs to no view), as the platform raises there, and
//    when UIView::addConstraint or addConstraints is given a constraint whose items the view
//    does not both hold. Its what() names the call. activateConstraints and addConstraints
//    check the whole list first and install none of it when one fails.
//  - platform::uikit::LayoutItemGone, below, for an item that is gone.
//
// Anchors and constraints hold their items weakly, so an item can go while a host still holds
// them: an anchor kept after its view or guide was released, or one made through its public
// constructor from an empty pointer. A constraint is never made or installed without an item it
// names. Each call that makes a constraint from such an anchor, as the first item or as the
// second, throws platform::uikit::LayoutItemGone on the caller's thread and makes nothing:
//
//   auto cached = badge->widthAnchor();
//   badge.reset();                        // the last owner lets the badge go
//   cached->constraintEqualToConstant(48);  // throws LayoutItemGone
//
// LayoutItemGone is a std::bad_weak_ptr (the pointer to the item expired); its what() names the
// call and says whose item is gone ("NSLayoutDimension::constraintEqualToConstant: the anchor's
// item is gone ..."). A constant constraint has no second item by design and is made as before.
// A constraint whose item went after it was made is not installed either: setActive(true),
// activateConstraints, UIView::addConstraint and UIView::addConstraints throw LayoutItemGone
// before they install anything (the list calls check the whole list first). Activating one
// that is installed already does nothing, as before; deactivating or removing one works.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/coregraphics/geometry.h"
#include "platform/objc/null_argument.h"

class UIView;
class NSLayoutConstraint;
class NSLayoutXAxisAnchor;
class NSLayoutYAxisAnchor;
class NSLayoutDimension;

enum NSLayoutAttribute : long {
  NSLayoutAttributeNotAnAttribute = 0,
  NSLayoutAttributeLeft = 1,
  NSLayoutAttributeRight = 2,
  NSLayoutAttributeTop = 3,
  NSLayoutAttributeBottom = 4,
  NSLayoutAttributeLeading = 5,
  NSLayoutAttributeTrailing = 6,
  NSLayoutAttributeWidth = 7,
  NSLayoutAttributeHeight = 8,
  NSLayoutAttributeCenterX = 9,
  NSLayoutAttributeCenterY = 10,
};

enum NSLayoutRelation : long {
  NSLayoutRelationLessThanOrEqual = -1,
  NSLayoutRelationEqual = 0,
  NSLayoutRelationGreaterThanOrEqual = 1,
};

namespace platform::uikit {

// A constraint call met an anchor or constraint whose item (view or layout guide) is gone; the
// call made and installed nothing. Copying it cannot throw.
class LayoutItemGone : public std::bad_weak_ptr {
 public:
  // `call` names the call, as "Class::method"; `whose` names the item, as "the anchor's".
  LayoutItemGone(const std::string& call, const std::string& whose);

  const char* what() const noexcept override { return message_->c_str(); }

 private:
  std::shared_ptr<const std::string> message_;
};

// A constraint could not be installed where its items' views meet; nothing was installed.
class NoCommonAncestor : public std::logic_error {
 public:
  // Activating met items whose views share no ancestor. `call` names the call, as
  // "Class::method". what(): "`call`: unable to activate a constraint whose items have no common
  // ancestor ...".
  explicit NoCommonAncestor(const std::string& call);
  // Adding to a chosen view (UIView::addConstraint) met a view that is not an ancestor of both
  // items' views, nor one of them. what(): "`call`: unable to install a constraint on a view
  // that is not a common ancestor of its items ...".
  static NoCommonAncestor OnView(const std::string& call);

 private:
  NoCommonAncestor(const std::string& call, const char* explanation);
};

// What constraints refer to: a view or a layout guide, with its anchors. An anchor refers to its
// item past the call that made it, so an item no shared_ptr owns has none: the anchor calls
// throw platform::objc::NotOwnedBySharedPtr, naming the call, and no constraint is made.
class LayoutItem {
 public:
  virtual ~LayoutItem() = default;
  // The view the item belongs to: the view itself, or the guide's owning view.
  virtual std::shared_ptr<UIView> layoutOwnerView() const = 0;

  std::shared_ptr<NSLayoutXAxisAnchor> leadingAnchor();
  std::shared_ptr<NSLayoutXAxisAnchor> trailingAnchor();
  std::shared_ptr<NSLayoutXAxisAnchor> leftAnchor();
  std::shared_ptr<NSLayoutXAxisAnchor> rightAnchor();
  std::shared_ptr<NSLayoutXAxisAnchor> centerXAnchor();
  std::shared_ptr<NSLayoutYAxisAnchor> topAnchor();
  std::shared_ptr<NSLayoutYAxisAnchor> bottomAnchor();
  std::shared_ptr<NSLayoutYAxisAnchor> centerYAnchor();
  std::shared_ptr<NSLayoutDimension> widthAnchor();
  std::shared_ptr<NSLayoutDimension> heightAnchor();

 protected:
  // This item as the anchors hold it (weakly).
  virtual std::weak_ptr<LayoutItem> WeakItem() = 0;

 private:
  // WeakItem(), or NotOwnedBySharedPtr naming `anchor` when no shared_ptr owns this item.
  std::weak_ptr<LayoutItem> AnchoredItem(const char* anchor);
};

}  // namespace platform::uikit

class NSLayoutAnchor {
 public:
  NSLayoutAnchor(std::weak_ptr<platform::uikit::LayoutItem> item, NSLayoutAttribute attribute)
      : item_(std::move(item)), attribute_(attribute) {}
  virtual ~NSLayoutAnchor() = default;

  std::shared_ptr<platform::uikit::LayoutItem> item() const { return item_.lock(); }
  NSLayoutAttribute attribute() const { return attribute_; }

  // Inactive constraints "this = other + constant" (and the inequalities).
  std::shared_ptr<NSLayoutConstraint> constraintEqualToAnchor(const NSLayoutAnchor& other,
                                                              CGFloat constant = 0) const;
  std::shared_ptr<NSLayoutConstraint> constraintGreaterThanOrEqualToAnchor(
      const NSLayoutAnchor& other, CGFloat constant = 0) const;
  std::shared_ptr<NSLayoutConstraint> constraintLessThanOrEqualToAnchor(const NSLayoutAnchor& other,
                                                                        CGFloat constant = 0) const;

 protected:
  // The constraint `call` (a method name) makes; `other` null makes one without a second item.
  // Throws platform::uikit::LayoutItemGone when this anchor's or `other`'s item is gone.
  std::shared_ptr<NSLayoutConstraint> Make(const char* call, NSLayoutRelation relation,
                                           const NSLayoutAnchor* other, CGFloat multiplier,
                                           CGFloat constant) const;

 private:
  std::weak_ptr<platform::uikit::LayoutItem> item_;
  NSLayoutAttribute attribute_;
};

// The typed anchors keep horizontal, vertical and size anchors apart, as the platform's do;
// the relation methods accept only an anchor of the same kind. A null one is refused
// (std::invalid_argument, above).
class NSLayoutXAxisAnchor : public NSLayoutAnchor {
 public:
  using NSLayoutAnchor::NSLayoutAnchor;
  std::shared_ptr<NSLayoutConstraint> constraintEqualToAnchor(
      const std::shared_ptr<NSLayoutXAxisAnchor>& other, CGFloat constant = 0) const {
    return NSLayoutAnchor::constraintEqualToAnchor(
        *platform::objc::RequireArgument(other, "NSLayoutXAxisAnchor::constraintEqualToAnchor",
                                         "other"),
        constant);
  }
};

class NSLayoutYAxisAnchor : public NSLayoutAnchor {
 public:
  using NSLayoutAnchor::NSLayoutAnchor;
  std::shared_ptr<NSLayoutConstraint> constraintEqualToAnchor(
      const std::shared_ptr<NSLayoutYAxisAnchor>& other, CGFloat constant = 0) const {
    return NSLayoutAnchor::constraintEqualToAnchor(
        *platform::objc::RequireArgument(other, "NSLayoutYAxisAnchor::constraintEqualToAnchor",
                                         "other"),
        constant);
  }
};

class NSLayoutDimension : public NSLayoutAnchor {
 public:
  using NSLayoutAnchor::NSLayoutAnchor;
  std::shared_ptr<NSLayoutConstraint> constraintEqualToAnchor(
      const std::shared_ptr<NSLayoutDimension>& other, CGFloat constant = 0) const {
    return NSLayoutAnchor::constraintEqualToAnchor(
        *platform::objc::RequireArgument(other, "NSLayoutDimension::constraintEqualToAnchor",
                                         "other"),
        constant);
  }
  // "this = constant", without a second item.
  std::shared_ptr<NSLayoutConstraint> constraintEqualToConstant(CGFloat constant) const;
};

class NSLayoutConstraint : public std::enable_shared_from_this<NSLayoutConstraint> {
 public:
  // The general form: item1.attr1 relation multiplier · item2.attr2 + constant. `item2` may be
  // null with NSLayoutAttributeNotAnAttribute; a null `item1` is refused
  // (std::invalid_argument).
  static std::shared_ptr<NSLayoutConstraint> constraintWithItem(
      std::shared_ptr<platform::uikit::LayoutItem> item1, NSLayoutAttribute attr1,
      NSLayoutRelation relation, std::shared_ptr<platform::uikit::LayoutItem> item2,
      NSLayoutAttribute attr2, CGFloat multiplier, CGFloat constant);
  // Throws as setActive(true) does, for the first constraint of the list that cannot be
  // installed, before installing any; null entries are skipped.
  static void activateConstraints(const std::vector<std::shared_ptr<NSLayoutConstraint>>& list);
  static void deactivateConstraints(const std::vector<std::shared_ptr<NSLayoutConstraint>>& list);

  std::shared_ptr<platform::uikit::LayoutItem> firstItem() const { return first_item_.lock(); }
  std::shared_ptr<platform::uikit::LayoutItem> secondItem() const { return second_item_.lock(); }
  NSLayoutAttribute firstAttribute() const { return first_attribute_; }
  NSLayoutAttribute secondAttribute() const { return second_attribute_; }
  NSLayoutRelation relation() const { return relation_; }
  CGFloat multiplier() const { return multiplier_; }
  CGFloat constant() const { return constant_; }
  void setConstant(CGFloat constant) { constant_ = constant; }
  // Empty when none was set.
  const std::string& identifier() const { return identifier_; }
  void setIdentifier(std::string identifier) { identifier_ = std::move(identifier); }

  bool isActive() const { return installed_on_.lock() != nullptr; }
  // true installs the constraint on its items' nearest common ancestor: it throws LayoutItemGone
  // when an item it was made with is gone and NoCommonAncestor when the items' views share no
  // ancestor, installing nothing; nothing happens when it is installed already. false removes
  // it from the view it is installed on.
  void setActive(bool active);
  // The view the constraint is installed on, or null.
  std::shared_ptr<UIView> installedOn() const { return installed_on_.lock(); }

 private:
  friend class UIView;
  NSLayoutConstraint() = default;
  // Throws platform::uikit::LayoutItemGone naming `call` when an item this constraint was made
  // with is gone (a second item it was made without is not).
  void RequireItems(const char* call) const;
  // The view setActive(true) installs this constraint on; throws as setActive does, naming
  // `call`.
  std::shared_ptr<UIView> InstallationView(const char* call) const;
  // Throws as UIView::addConstraint does, naming `call`, unless `view` may hold this constraint:
  // its items are there and their views are `view` or lie in its subtree.
  void RequireInstallableOn(const std::shared_ptr<UIView>& view, const char* call) const;

  std::weak_ptr<platform::uikit::LayoutItem> first_item_;
  std::weak_ptr<platform::uikit::LayoutItem> second_item_;
  NSLayoutAttribute first_attribute_ = NSLayoutAttributeNotAnAttribute;
  NSLayoutAttribute second_attribute_ = NSLayoutAttributeNotAnAttribute;
  NSLayoutRelation relation_ = NSLayoutRelationEqual;
  CGFloat multiplier_ = 1;
  CGFloat constant_ = 0;
  std::string identifier_;
  std::weak_ptr<UIView> installed_on_;
};

// A rectangle of a view that constraints can refer to (margins, safe area, or one of the
// caller's). Its frame is whatever a test sets (no solver).
class UILayoutGuide : public platform::uikit::LayoutItem,
                      public std::enable_shared_from_this<UILayoutGuide> {
 public:
  static std::shared_ptr<UILayoutGuide> init();

  std::shared_ptr<UIView> owningView() const { return owning_view_.lock(); }
  std::shared_ptr<UIView> layoutOwnerView() const override { return owningView(); }
  const std::string& identifier() const { return identifier_; }
  void setIdentifier(std::string identifier) { identifier_ = std::move(identifier); }
  CGRect layoutFrame() const { return layout_frame_; }
  void setLayoutFrame(CGRect frame) { layout_frame_ = frame; }

 protected:
  std::weak_ptr<platform::uikit::LayoutItem> WeakItem() override { return weak_from_this(); }

 private:
  friend class UIView;
  UILayoutGuide() = default;
  std::weak_ptr<UIView> owning_view_;
  std::string identifier_;
  CGRect layout_frame_ = CGRectZero;
};

#endif  // PLATFORM_UIKIT_LAYOUT_H_
