// Layout helpers of BaseARSCNView: controls are placed with constraints that carry the name
// of the anchor they pin, so a later move can find and replace exactly those.

#include <array>
#include <string>

#include "platform/objc/null_argument.h"
#include "views/base_ar_scn_view.h"

namespace {

// Insets used by setViewPosition: controls sit 16 points inside the leading or trailing margin and
// 30 points from the top or bottom guide. Each edge gets its own sign, so trailing and bottom pass
// −16 and −30 to move the control inward.
constexpr CGFloat kHorizontalInset = 16;
constexpr CGFloat kVerticalInset = 30;

// Only the six names the anchor setters give count as positional. "width", "height" and any other
// or empty identifier fail the match, so a move never deactivates a control's size.
bool IsPositionalIdentifier(const std::string& identifier) {
  static const std::array<std::string, 6> kPositional = {
      "bottomAnchor",  "topAnchor",     "leadingAnchor",
      "trailingAnchor", "centerXAnchor", "centerYAnchor"};
  for (const std::string& name : kPositional) {
    if (identifier == name) return true;
  }
  return false;
}

// Whether the constraint places `view`: as its first item, or else as its second.
bool Positions(const NSLayoutConstraint& constraint, const std::shared_ptr<UIView>& view) {
  // The cast gives null when an item is a layout guide rather than a view, so a guide never
  // matches. A constraint in which the view is the second item, such as another control pinned to
  // it, also counts as positioning it.
  auto first = std::dynamic_pointer_cast<UIView>(constraint.firstItem());
  if (first != nullptr && first == view) return true;
  auto second = std::dynamic_pointer_cast<UIView>(constraint.secondItem());
  return second != nullptr && second == view;
}

void ActivateIdentified(const std::shared_ptr<NSLayoutConstraint>& constraint,
                        const char* identifier) {
  // Activation installs the constraint on the nearest common ancestor of its items. For a direct
  // subview pinned to this view's guides, that ancestor is this view, which is the superview that
  // setViewPosition searches. The identifier is what that search matches.
  constraint->setActive(true);
  constraint->setIdentifier(identifier);
}

// The anchor setters refuse a null item or anchor before they make anything.
void RequireItemAndAnchor(const std::shared_ptr<UIView>& item,
                          const std::shared_ptr<NSLayoutAnchor>& anchor, const char* call) {
  // The item is checked first, so a call with both arguments null reports the item.
  platform::objc::RequireArgument(item, call, "item");
  platform::objc::RequireArgument(anchor, call, "anchor");
}

}  // namespace

std::optional<BaseARSCNView::ControlButtonPosition> BaseARSCNView::controlButtonPosition(
    long rawValue) {
  // Example: 5 gives topTrailing, while 9 or −1 give none.
  if (rawValue < 0 || rawValue > 8) return std::nullopt;
  return static_cast<ControlButtonPosition>(rawValue);
}

void BaseARSCNView::constraintSetWidth(const std::shared_ptr<UIView>& item, CGFloat width) {
  platform::objc::RequireArgument(item, "BaseARSCNView::constraintSetWidth", "item");
  // A constant-size constraint with no second item, added to the item itself rather than
  // activated. It therefore lives in the item's own constraints, where setViewPosition's search
  // through the superview never reaches it.
  auto constraint = NSLayoutConstraint::constraintWithItem(
      item, NSLayoutAttributeWidth, NSLayoutRelationEqual, nullptr,
      NSLayoutAttributeNotAnAttribute, 1, width);
  constraint->setIdentifier("width");
  item->addConstraint(constraint);
}

void BaseARSCNView::constraintSetHeight(const std::shared_ptr<UIView>& item, CGFloat height) {
  platform::objc::RequireArgument(item, "BaseARSCNView::constraintSetHeight", "item");
  // Like the width, a constant height kept on the item, out of reach of a move.
  auto constraint = NSLayoutConstraint::constraintWithItem(
      item, NSLayoutAttributeHeight, NSLayoutRelationEqual, nullptr,
      NSLayoutAttributeNotAnAttribute, 1, height);
  constraint->setIdentifier("height");
  item->addConstraint(constraint);
}

void BaseARSCNView::setBottomAnchor(const std::shared_ptr<UIView>& item,
                                    const std::shared_ptr<NSLayoutYAxisAnchor>& anchor,
                                    CGFloat constant) {
  RequireItemAndAnchor(item, anchor, "BaseARSCNView::setBottomAnchor");
  // The constant is added to the anchor, so −30 puts the item's bottom 30 points above that
  // anchor.
  ActivateIdentified(item->bottomAnchor()->constraintEqualToAnchor(anchor, constant),
                     "bottomAnchor");
}

void BaseARSCNView::setTopAnchor(const std::shared_ptr<UIView>& item,
                                 const std::shared_ptr<NSLayoutYAxisAnchor>& anchor,
                                 CGFloat constant) {
  RequireItemAndAnchor(item, anchor, "BaseARSCNView::setTopAnchor");
  ActivateIdentified(item->topAnchor()->constraintEqualToAnchor(anchor, constant), "topAnchor");
}

void BaseARSCNView::setLeadingAnchor(const std::shared_ptr<UIView>& item,
                                     const std::shared_ptr<NSLayoutXAxisAnchor>& anchor,
                                     CGFloat constant) {
  RequireItemAndAnchor(item, anchor, "BaseARSCNView::setLeadingAnchor");
  ActivateIdentified(item->leadingAnchor()->constraintEqualToAnchor(anchor, constant),
                     "leadingAnchor");
}

void BaseARSCNView::setTrailingAnchor(const std::shared_ptr<UIView>& item,
                                      const std::shared_ptr<NSLayoutXAxisAnchor>& anchor,
                                      CGFloat constant) {
  RequireItemAndAnchor(item, anchor, "BaseARSCNView::setTrailingAnchor");
  ActivateIdentified(item->trailingAnchor()->constraintEqualToAnchor(anchor, constant),
                     "trailingAnchor");
}

void BaseARSCNView::setCenterXAnchor(const std::shared_ptr<UIView>& item,
                                     const std::shared_ptr<NSLayoutXAxisAnchor>& anchor,
                                     CGFloat constant) {
  RequireItemAndAnchor(item, anchor, "BaseARSCNView::setCenterXAnchor");
  ActivateIdentified(item->centerXAnchor()->constraintEqualToAnchor(anchor, constant),
                     "centerXAnchor");
}

void BaseARSCNView::setCenterYAnchor(const std::shared_ptr<UIView>& item,
                                     const std::shared_ptr<NSLayoutYAxisAnchor>& anchor,
                                     CGFloat constant) {
  RequireItemAndAnchor(item, anchor, "BaseARSCNView::setCenterYAnchor");
  ActivateIdentified(item->centerYAnchor()->constraintEqualToAnchor(anchor, constant),
                     "centerYAnchor");
}

void BaseARSCNView::setViewPosition(const std::shared_ptr<UIView>& viewToSet, long rawPosition) {
  // The null check comes before the range check, so a null view with a raw 9 still throws rather
  // than returning quietly.
  platform::objc::RequireArgument(viewToSet, "BaseARSCNView::setViewPosition", "viewToSet");
  // Refused before anything is deactivated, so a bad value leaves the control where it was.
  if (auto position = controlButtonPosition(rawPosition)) setViewPosition(viewToSet, *position);
}

void BaseARSCNView::setViewPosition(const std::shared_ptr<UIView>& viewToSet,
                                    ControlButtonPosition position) {
  platform::objc::RequireArgument(viewToSet, "BaseARSCNView::setViewPosition", "viewToSet");
  std::shared_ptr<UIView> superview = viewToSet->superview();
  // Without a superview nothing is touched, not even the autoresizing flag.
  if (superview == nullptr) return;
  // This view's guides, not the superview's: controls are direct subviews of this view.
  std::shared_ptr<UILayoutGuide> margins = layoutMarginsGuide();
  std::shared_ptr<UILayoutGuide> safeArea = safeAreaLayoutGuide();
  // Turned off so the view's frame is not translated into constraints that would fight the anchors
  // set below.
  viewToSet->setTranslatesAutoresizingMaskIntoConstraints(false);

  // Clearing the old pair first keeps the new pair from conflicting with it. For example, moving
  // from bottomCenter to topTrailing deactivates the centerXAnchor and bottomAnchor constraints
  // before the trailing and top ones are made.
  for (const std::shared_ptr<NSLayoutConstraint>& constraint : superview->constraints()) {
    if (IsPositionalIdentifier(constraint->identifier()) && Positions(*constraint, viewToSet)) {
      constraint->setActive(false);
    }
  }

  // Each case makes one horizontal and one vertical constraint. bottomCenter, which the screenshot
  // button uses, gives centre x on the margins with 0 and a bottom 30 points above the safe area's
  // bottom.
  switch (position) {
    case ControlButtonPosition::bottomLeading:
      setLeadingAnchor(viewToSet, margins->leadingAnchor(), kHorizontalInset);
      setBottomAnchor(viewToSet, margins->bottomAnchor(), -kVerticalInset);
      break;
    case ControlButtonPosition::bottomCenter:
      setCenterXAnchor(viewToSet, margins->centerXAnchor(), 0);
      setBottomAnchor(viewToSet, safeArea->bottomAnchor(), -kVerticalInset);
      break;
    case ControlButtonPosition::bottomTrailing:
      setTrailingAnchor(viewToSet, margins->trailingAnchor(), -kHorizontalInset);
      setBottomAnchor(viewToSet, margins->bottomAnchor(), -kVerticalInset);
      break;
    case ControlButtonPosition::topLeading:
      setLeadingAnchor(viewToSet, margins->leadingAnchor(), kHorizontalInset);
      setTopAnchor(viewToSet, margins->topAnchor(), kVerticalInset);
      break;
    // The top centre and top trailing places measure from the safe area's top, as bottom centre
    // does from its bottom. Every other place uses the margins guide on both axes.
    case ControlButtonPosition::topCenter:
      setCenterXAnchor(viewToSet, margins->centerXAnchor(), 0);
      setTopAnchor(viewToSet, safeArea->topAnchor(), kVerticalInset);
      break;
    case ControlButtonPosition::topTrailing:
      setTrailingAnchor(viewToSet, margins->trailingAnchor(), -kHorizontalInset);
      setTopAnchor(viewToSet, safeArea->topAnchor(), kVerticalInset);
      break;
    case ControlButtonPosition::centerLeading:
      setLeadingAnchor(viewToSet, margins->leadingAnchor(), kHorizontalInset);
      setCenterYAnchor(viewToSet, margins->centerYAnchor(), 0);
      break;
    case ControlButtonPosition::centerTrailing:
      setTrailingAnchor(viewToSet, margins->trailingAnchor(), -kHorizontalInset);
      setCenterYAnchor(viewToSet, margins->centerYAnchor(), 0);
      break;
    case ControlButtonPosition::center:
      setCenterYAnchor(viewToSet, margins->centerYAnchor(), 0);
      setCenterXAnchor(viewToSet, margins->centerXAnchor(), 0);
      break;
  }
  // Runs any pending constraint update now rather than at the next layout pass.
  viewToSet->updateConstraintsIfNeeded();
}
