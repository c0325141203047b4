#ifndef PLATFORM_UIKIT_UI_VIEW_H_
#define PLATFORM_UIKIT_UI_VIEW_H_

// Views as records: a tree with frames, bounds, transforms, hidden flags, layers, layout
// guides and installed constraints. Nothing is drawn or laid out; tests read the state.
//
//   auto root = UIView::initWithFrame(CGRectMake(0, 0, 320, 640));
//   auto child = UIView::init();
//   root->addSubview(child);            // child->willMoveToSuperview(root) first
//   child->setTranslatesAutoresizingMaskIntoConstraints(false);
//   child->bottomAnchor()->constraintEqualToAnchor(root->safeAreaLayoutGuide()->bottomAnchor(),
//                                                  -30)->setActive(true);
//   root->constraints();                // holds that constraint
//
// Subclasses (the scene views, the face views) derive from UIView, construct through
// std::make_shared and may override the hooks willMoveToSuperview / didMoveToSuperview /
// updateConstraints. A view keeps strong references to its subviews, its layer and its
// installed constraints; its superview is weak. The view's layer is the parent of its
// subviews' layers, in subview order. Main thread only, like UIKit, except that the geometry
// (frame, bounds, centre, transform) and the hidden flag may also be read and written from
// other threads (a scene view's render thread projects through its bounds).
//
// A view no shared_ptr owns (kept by value, as a member or in a std::unique_ptr) serves every
// call that does not hand the view out. The calls that would keep it, or give it to something
// that keeps it, past their return need an owner: addSubview, insertSubview, addConstraint,
// addConstraints, addLayoutGuide, addGestureRecognizer, layoutMarginsGuide and
// safeAreaLayoutGuide (the guide refers to its owning view), the anchors (layout.h),
// layoutOwnerView, viewWithTag when this view has the tag, and drawViewHierarchyInRect when it
// would draw this view or a descendant no shared_ptr owns (the image keeps the views drawn).
// Without an owner these throw platform::objc::NotOwnedBySharedPtr (a std::bad_weak_ptr naming the
// call) on the caller's thread before anything changes: no subview, constraint, guide, recogniser
// or drawn view is added or moved. Such a view never has subviews, so bringSubviewToFront and
// sendSubviewToBack find nothing to move; removeFromSuperview works, also when a superview holds
// the view through a pointer that owns nothing.
//
// The tree never loops: addSubview and insertSubview refuse a view that is this view or one of
// its ancestors with a std::invalid_argument naming the call ("UIView::addSubview: view must not
// be this view or one of its ancestors ..."), thrown on the caller's thread before anything
// changes (no hook is called, no constraint deactivated).
//
// addConstraint and addConstraints install a constraint only on a view that holds both its
// items: each item is the view, a view of its subtree or a guide of one. They refuse any other
// with platform::uikit::NoCommonAncestor ("UIView::addConstraint: unable to install a
// constraint on a view that is not a common ancestor of its items ...") and a constraint whose
// item is gone with platform::uikit::LayoutItemGone (layout.h); addConstraints checks the whole
// list first. Either way nothing is installed.
//
// A view that leaves its superview (removeFromSuperview, or added to another view) takes its
// constraints with it, as on the platform: every constraint installed on its former superview
// or an ancestor of that, naming the view or a view of its subtree (or a guide of one), is
// deactivated. It leaves those views' constraints(), reports inactive and can be activated again
// where its items share an ancestor. Constraints installed on the view or inside its subtree
// stay. Re-adding a subview to its own superview (to bring it to the front) keeps them all.
// A layout guide given to another view by addLayoutGuide leaves its former view the same way:
// it leaves that view's layoutGuides(), and every constraint naming it installed on that view or
// an ancestor of it is deactivated. Re-adding a guide to its own view keeps them all and lists
// it once. So an active constraint is always installed on a view that holds both its items.
//
// Null arguments are allowed and mean what the platform gives them: addSubview, insertSubview,
// bringSubviewToFront, sendSubviewToBack, addLayoutGuide, addConstraint, removeConstraint,
// addGestureRecognizer and removeGestureRecognizer do nothing with a null (addConstraints skips
// null entries); isDescendantOfView(null) is false; convertPoint and convertPointFromView take a
// null view as the root of this view's tree; setBackgroundColor(null) leaves no colour and
// setTintColor(null) takes the superview's again.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/coregraphics/geometry.h"
#include "platform/quartzcore/ca_layer.h"
#include "platform/uikit/layout.h"
#include "platform/uikit/ui_color.h"

struct UIEdgeInsets {
  CGFloat top = 0, left = 0, bottom = 0, right = 0;
  friend bool operator==(const UIEdgeInsets&, const UIEdgeInsets&) = default;
};
inline UIEdgeInsets UIEdgeInsetsMake(CGFloat top, CGFloat left, CGFloat bottom, CGFloat right) {
  return {top, left, bottom, right};
}

enum UIViewAutoresizing : unsigned long {
  UIViewAutoresizingNone = 0,
  UIViewAutoresizingFlexibleLeftMargin = 1 << 0,
  UIViewAutoresizingFlexibleWidth = 1 << 1,
  UIViewAutoresizingFlexibleRightMargin = 1 << 2,
  UIViewAutoresizingFlexibleTopMargin = 1 << 3,
  UIViewAutoresizingFlexibleHeight = 1 << 4,
  UIViewAutoresizingFlexibleBottomMargin = 1 << 5,
};

class UIGestureRecognizer;

class UIView : public platform::uikit::LayoutItem, public std::enable_shared_from_this<UIView> {
 public:
  static std::shared_ptr<UIView> init();
  static std::shared_ptr<UIView> initWithFrame(CGRect frame);

  explicit UIView(CGRect frame = CGRectZero);
  ~UIView() override;
  UIView(const UIView&) = delete;
  UIView& operator=(const UIView&) = delete;

  // Geometry. Setting the frame sets the bounds' size (its origin stays); setting the bounds
  // keeps the centre and resizes the frame. The frame is recorded as set, whatever the
  // transform.
  CGRect frame() const;
  void setFrame(CGRect frame);
  CGRect bounds() const;
  void setBounds(CGRect bounds);
  CGPoint center() const;
  void setCenter(CGPoint center);
  CGAffineTransform transform() const;
  void setTransform(CGAffineTransform transform);
  // Converts through the frames and bounds origins of the two views' common ancestry (the
  // transforms are not applied); a null view means the root of this view's tree.
  CGPoint convertPoint(CGPoint point, const std::shared_ptr<UIView>& to_view) const;
  CGPoint convertPointFromView(CGPoint point, const std::shared_ptr<UIView>& from_view) const;

  // Appearance.
  bool isHidden() const;
  void setHidden(bool hidden);
  CGFloat alpha() const { return alpha_; }
  void setAlpha(CGFloat alpha) { alpha_ = alpha; }
  std::shared_ptr<UIColor> backgroundColor() const { return background_color_; }
  void setBackgroundColor(std::shared_ptr<UIColor> color) { background_color_ = std::move(color); }
  // The tint colour set here, or else the superview's; null at the root when none was set.
  std::shared_ptr<UIColor> tintColor() const;
  void setTintColor(std::shared_ptr<UIColor> color) { tint_color_ = std::move(color); }
  long tag() const { return tag_; }
  void setTag(long tag) { tag_ = tag; }
  bool isUserInteractionEnabled() const { return user_interaction_; }
  void setUserInteractionEnabled(bool enabled) { user_interaction_ = enabled; }
  const std::shared_ptr<CALayer>& layer() const { return layer_; }

  // Hierarchy. Adding a view that has another superview moves it; adding this view or one of
  // its ancestors throws std::invalid_argument (above). willMoveToSuperview is called before and
  // didMoveToSuperview after every change of superview (with null when the view leaves it).
  std::shared_ptr<UIView> superview() const { return superview_.lock(); }
  // Snapshots (the platform hands out arrays): safe to walk while changing the view.
  std::vector<std::shared_ptr<UIView>> subviews() const { return subviews_; }
  void addSubview(const std::shared_ptr<UIView>& view);
  void insertSubview(const std::shared_ptr<UIView>& view, long index);
  void bringSubviewToFront(const std::shared_ptr<UIView>& view);
  void sendSubviewToBack(const std::shared_ptr<UIView>& view);
  void removeFromSuperview();
  bool isDescendantOfView(const std::shared_ptr<UIView>& view) const;
  // The first of this view and its descendants (depth first) with that tag, or null.
  std::shared_ptr<UIView> viewWithTag(long tag);
  virtual void willMoveToSuperview(const std::shared_ptr<UIView>& /*new_superview*/) {}
  virtual void didMoveToSuperview() {}

  // Layout records.
  bool translatesAutoresizingMaskIntoConstraints() const { return translates_mask_; }
  void setTranslatesAutoresizingMaskIntoConstraints(bool on) { translates_mask_ = on; }
  unsigned long autoresizingMask() const { return autoresizing_mask_; }
  void setAutoresizingMask(unsigned long mask) { autoresizing_mask_ = mask; }
  UIEdgeInsets layoutMargins() const { return layout_margins_; }
  void setLayoutMargins(UIEdgeInsets margins) { layout_margins_ = margins; }
  UIEdgeInsets safeAreaInsets() const { return safe_area_insets_; }
  // The platform derives the safe area from the screen; here a test sets it.
  void setSafeAreaInsets(UIEdgeInsets insets) { safe_area_insets_ = insets; }
  // Guides whose layout frames follow the bounds inset by the margins / safe-area insets.
  std::shared_ptr<UILayoutGuide> layoutMarginsGuide();
  std::shared_ptr<UILayoutGuide> safeAreaLayoutGuide();
  std::vector<std::shared_ptr<UILayoutGuide>> layoutGuides() const { return guides_; }
  // Moves the guide here from the view that owned it, deactivating the constraints it leaves
  // behind (above).
  void addLayoutGuide(const std::shared_ptr<UILayoutGuide>& guide);

  // The constraints installed on this view, in installation order (a snapshot: deactivating
  // while walking it is safe).
  std::vector<std::shared_ptr<NSLayoutConstraint>> constraints() const { return constraints_; }
  // Installs on this view, which must hold both items (NoCommonAncestor otherwise, above); a
  // constraint installed on another view moves here.
  void addConstraint(const std::shared_ptr<NSLayoutConstraint>& constraint);
  void addConstraints(const std::vector<std::shared_ptr<NSLayoutConstraint>>& constraints);
  void removeConstraint(const std::shared_ptr<NSLayoutConstraint>& constraint);
  // Counted (updateConstraints runs when a request is pending); nothing is solved.
  void setNeedsUpdateConstraints() { needs_update_constraints_ = true; }
  void updateConstraintsIfNeeded();
  virtual void updateConstraints() { ++update_constraints_calls_; }
  int updateConstraintsCalls() const { return update_constraints_calls_; }
  void setNeedsLayout() { ++layout_requests_; }
  void layoutIfNeeded() {}
  int layoutRequests() const { return layout_requests_; }


  // Gesture recognisers, held strongly; adding one moves it from any other view.
  void addGestureRecognizer(const std::shared_ptr<UIGestureRecognizer>& recognizer);
  void removeGestureRecognizer(const std::shared_ptr<UIGestureRecognizer>& recognizer);
  std::vector<std::shared_ptr<UIGestureRecognizer>> gestureRecognizers() const {
    return recognizers_;
  }

  // Drawing: records this view and its visible descendants into the current image context
  // (ui_image.h). False when there is no context.
  bool drawViewHierarchyInRect(CGRect rect, bool after_screen_updates);

  std::shared_ptr<UIView> layoutOwnerView() const override;

 protected:
  std::weak_ptr<platform::uikit::LayoutItem> WeakItem() override { return weak_from_this(); }

 private:
  void Detach(const UIView* child);
  // Leaves `parent`, this view's superview, and deactivates the constraints on `parent` and its
  // ancestors that name this view or a view of its subtree.
  void LeaveSuperview(const std::shared_ptr<UIView>& parent);
  // `self` is this view, through the shared_ptr that owns it.
  void Insert(const std::shared_ptr<UIView>& self, const std::shared_ptr<UIView>& view,
              size_t index);
  void Install(const std::shared_ptr<UIView>& self,
               const std::shared_ptr<NSLayoutConstraint>& constraint);
  void RebuildSublayers();
  void UpdateGuideFrames();

  mutable std::mutex geometry_mutex_;  // guards frame_, bounds_, transform_, hidden_
  CGRect frame_;
  CGRect bounds_;
  CGAffineTransform transform_ = CGAffineTransformIdentity;
  bool hidden_ = false;
  CGFloat alpha_ = 1;
  std::shared_ptr<UIColor> background_color_;
  std::shared_ptr<UIColor> tint_color_;
  long tag_ = 0;
  bool user_interaction_ = true;
  std::shared_ptr<CALayer> layer_;
  std::weak_ptr<UIView> superview_;
  std::vector<std::shared_ptr<UIView>> subviews_;
  bool translates_mask_ = true;
  unsigned long autoresizing_mask_ = UIViewAutoresizingNone;
  UIEdgeInsets layout_margins_ = {8, 8, 8, 8};
  UIEdgeInsets safe_area_insets_;
  std::shared_ptr<UILayoutGuide> margins_guide_;
  std::shared_ptr<UILayoutGuide> safe_area_guide_;
  std::vector<std::shared_ptr<UILayoutGuide>> guides_;
  std::vector<std::shared_ptr<NSLayoutConstraint>> constraints_;
  std::vector<std::shared_ptr<UIGestureRecognizer>> recognizers_;
  bool needs_update_constraints_ = false;
  int update_constraints_calls_ = 0;
  int layout_requests_ = 0;
};

#endif  // PLATFORM_UIKIT_UI_VIEW_H_
