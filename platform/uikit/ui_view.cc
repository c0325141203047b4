/*
 * Keeps a UIKit-style view tree as plain records: geometry under one mutex, strong subview lists
 * with a weak superview link, a layer tree rebuilt to follow subview order, and the constraints,
 * guides and recognisers installed on each view. Calls that hand this view to something else first
 * take its owning pointer through OwnedSelf, so a view without one fails before anything changes.
 * Hierarchy changes go through Insert and LeaveSuperview, which call the move hooks around the
 * change, detach from the old parent, rebuild the layers and deactivate the constraints the moved
 * subtree leaves behind. Point conversion maps through each ancestor's frame and bounds origins up
 * to the root and back.
 */
#include "platform/uikit/ui_view.h"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>

#include "base/logging.h"
#include "platform/objc/shared_self.h"
#include "platform/uikit/ui_gesture_recognizer.h"
#include "platform/uikit/ui_image.h"

// Both factories build through make_shared, so the view has the owner that addSubview, the anchors
// and the other calls that hand it out require.
std::shared_ptr<UIView> UIView::init() { return std::make_shared<UIView>(); }

std::shared_ptr<UIView> UIView::initWithFrame(CGRect frame) {
  return std::make_shared<UIView>(frame);
}

// The bounds start at the origin with the frame's size, so frame (100, 50, 100, 100) gives bounds
// (0, 0, 100, 100); the layer gets the same frame.
UIView::UIView(CGRect frame)
    : frame_(frame), bounds_{CGPointZero, frame.size}, layer_(CALayer::layer()) {
  layer_->setFrame(frame);
}

UIView::~UIView() = default;

CGRect UIView::frame() const {
  // Geometry is read and written under geometry_mutex_ because other threads may use it; each
  // accessor copies the value out while holding the lock.
  std::lock_guard<std::mutex> lock(geometry_mutex_);
  return frame_;
}

CGRect UIView::bounds() const {
  std::lock_guard<std::mutex> lock(geometry_mutex_);
  return bounds_;
}

CGAffineTransform UIView::transform() const {
  std::lock_guard<std::mutex> lock(geometry_mutex_);
  return transform_;
}

void UIView::setTransform(CGAffineTransform transform) {
  std::lock_guard<std::mutex> lock(geometry_mutex_);
  transform_ = transform;
}

void UIView::setFrame(CGRect frame) {
  {
    std::lock_guard<std::mutex> lock(geometry_mutex_);
    frame_ = frame;
    // Only the size follows the frame; a scrolled bounds origin is kept.
    bounds_.size = frame.size;
  }
  // The layer and guides are updated after the lock is released, because UpdateGuideFrames reads
  // bounds(), which takes the same non-recursive mutex.
  layer_->setFrame(frame);
  UpdateGuideFrames();
}

void UIView::setBounds(CGRect bounds) {
  CGRect frame;
  {
    std::lock_guard<std::mutex> lock(geometry_mutex_);
    // The centre is taken before the change so the frame shrinks or grows about it: frame (100,
    // 50, 100, 100) has centre (150, 100), and bounds (5, 5, 50, 50) then give frame (125, 75, 50,
    // 50).
    const CGPoint c = {CGRectGetMidX(frame_), CGRectGetMidY(frame_)};
    bounds_ = bounds;
    frame_ = CGRectMake(c.x - bounds.size.width / 2, c.y - bounds.size.height / 2,
                        bounds.size.width, bounds.size.height);
    // A copy leaves the locked block so the layer is set without holding the mutex.
    frame = frame_;
  }
  layer_->setFrame(frame);
  UpdateGuideFrames();
}

CGPoint UIView::center() const {
  const CGRect f = frame();
  return {CGRectGetMidX(f), CGRectGetMidY(f)};
}

void UIView::setCenter(CGPoint center) {
  CGRect frame;
  {
    std::lock_guard<std::mutex> lock(geometry_mutex_);
    // Only the origin moves; size, bounds and guide frames stay as they are, so a 30 by 40 frame
    // centred on (0, 0) gets origin (-15, -20).
    frame_.origin = {center.x - frame_.size.width / 2, center.y - frame_.size.height / 2};
    frame = frame_;
  }
  layer_->setFrame(frame);
}

namespace {

// The point in the coordinates of the root of `view`'s tree.
CGPoint ToRoot(const UIView* view, CGPoint p) {
  // Each level shifts the point by its frame origin less its bounds origin: (1, 2) in a view at
  // (10, 20) inside one at (100, 50) under a root at the origin becomes (11, 22), then (111, 72).
  for (const UIView* v = view; v != nullptr;) {
    p.x += v->frame().origin.x - v->bounds().origin.x;
    p.y += v->frame().origin.y - v->bounds().origin.y;
    auto parent = v->superview();
    if (parent == nullptr) {
      // The root's own frame origin is not part of the root's coordinates.
      p.x -= v->frame().origin.x - v->bounds().origin.x;
      p.y -= v->frame().origin.y - v->bounds().origin.y;
      break;
    }
    v = parent.get();
  }
  return p;
}

CGPoint FromRoot(const UIView* view, CGPoint p) {
  // The mapping to the root is a pure translation, so mapping the zero point gives the offset to
  // subtract: a view whose offset is (110, 70) sees root point (111, 72) as (1, 2).
  const CGPoint origin = ToRoot(view, CGPointZero);
  return {p.x - origin.x, p.y - origin.y};
}

}  // namespace

CGPoint UIView::convertPoint(CGPoint point, const std::shared_ptr<UIView>& to_view) const {
  const CGPoint in_root = ToRoot(this, point);
  // A null target leaves the point in root coordinates.
  return to_view == nullptr ? in_root : FromRoot(to_view.get(), in_root);
}

CGPoint UIView::convertPointFromView(CGPoint point, const std::shared_ptr<UIView>& from_view) const {
  // A null source takes the point as already in root coordinates; otherwise (1, 2) in a grandchild
  // at (10, 20) maps into its parent as (11, 22).
  const CGPoint in_root = from_view == nullptr ? point : ToRoot(from_view.get(), point);
  return FromRoot(this, in_root);
}

bool UIView::isHidden() const {
  std::lock_guard<std::mutex> lock(geometry_mutex_);
  return hidden_;
}

void UIView::setHidden(bool hidden) {
  {
    std::lock_guard<std::mutex> lock(geometry_mutex_);
    hidden_ = hidden;
  }
  // The layer's hidden flag is kept equal to the view's.
  layer_->setHidden(hidden);
}

std::shared_ptr<UIColor> UIView::tintColor() const {
  // A colour set here wins; otherwise the lookup recurses up the superview chain and yields null
  // past the root.
  if (tint_color_ != nullptr) return tint_color_;
  auto parent = superview();
  return parent != nullptr ? parent->tintColor() : nullptr;
}

namespace {

// Refuses `view` as a subview of `parent` when `parent` is `view` or lies in its subtree: the
// tree would loop, and every walk up it would never end.
void RefuseLoop(const UIView& parent, const std::shared_ptr<UIView>& view, const char* call) {
  if (parent.isDescendantOfView(view)) {
    throw std::invalid_argument(std::string(call) +
                                ": view must not be this view or one of its ancestors (the view "
                                "tree would loop); nothing was changed");
  }
}

}  // namespace

void UIView::addSubview(const std::shared_ptr<UIView>& view) {
  // The owner is taken before the null and loop checks, so on an unowned view this throws even for
  // a null argument.
  auto self = platform::objc::OwnedSelf(this, "UIView::addSubview");
  if (view == nullptr) return;
  RefuseLoop(*this, view, "UIView::addSubview");
  const size_t end = subviews_.size();
  // A view already here is detached inside Insert first, so the list is one shorter and end - 1 is
  // its last slot: re-adding b to {b, a, moving} uses index 2 and gives {a, moving, b}.
  Insert(self, view, view->superview().get() == this ? end - 1 : end);
}

void UIView::insertSubview(const std::shared_ptr<UIView>& view, long index) {
  auto self = platform::objc::OwnedSelf(this, "UIView::insertSubview");
  if (view == nullptr) return;
  RefuseLoop(*this, view, "UIView::insertSubview");
  // Negative indices clamp to 0; indices past the end are clamped in Insert.
  Insert(self, view, static_cast<size_t>(std::max<long>(index, 0)));
}

void UIView::Insert(const std::shared_ptr<UIView>& self, const std::shared_ptr<UIView>& view,
                    size_t index) {
  // Moving within the same parent only reorders: no hooks run and no constraints are deactivated.
  const bool same_parent = view->superview() == self;
  if (!same_parent) {
    // The hook runs while the view is still in its old superview, before LeaveSuperview
    // deactivates anything.
    view->willMoveToSuperview(self);
    if (auto old = view->superview()) view->LeaveSuperview(old);
  } else {
    Detach(view.get());
  }
  // The index is applied after the detach above, so it counts positions in the list without the
  // view.
  view->superview_ = self;
  subviews_.insert(subviews_.begin() + static_cast<ptrdiff_t>(std::min(index, subviews_.size())),
                   view);
  RebuildSublayers();
  // didMoveToSuperview runs last, when superview() already returns the new parent and the layers
  // are in place.
  if (!same_parent) view->didMoveToSuperview();
}

// Only a view a shared_ptr owns has subviews, so these reorder nothing in any other.
void UIView::bringSubviewToFront(const std::shared_ptr<UIView>& view) {
  if (view == nullptr || view->superview().get() != this) return;
  // Insert clamps size() to the end of the shortened list, so the view ends up last.
  Insert(platform::objc::OwnedSelf(this, "UIView::bringSubviewToFront"), view, subviews_.size());
}

void UIView::sendSubviewToBack(const std::shared_ptr<UIView>& view) {
  if (view == nullptr || view->superview().get() != this) return;
  Insert(platform::objc::OwnedSelf(this, "UIView::sendSubviewToBack"), view, 0);
}

void UIView::removeFromSuperview() {
  auto parent = superview();
  if (parent == nullptr) return;
  // The superview may hold the last reference.
  const auto keep = platform::objc::LentSelf(this);
  // The hooks bracket the removal with null as the new superview, in the same order Insert uses
  // for a move.
  willMoveToSuperview(nullptr);
  LeaveSuperview(parent);
  didMoveToSuperview();
}

namespace {

// The view `item` belongs to: the view itself, or a guide's owning view.
std::shared_ptr<UIView> ViewOfItem(const std::shared_ptr<platform::uikit::LayoutItem>& item) {
  // The aliasing constructor shares the item's ownership while pointing at its UIView part; a null
  // item, or one that is neither a view nor a guide, yields null.
  if (auto* view = dynamic_cast<UIView*>(item.get())) return {item, view};
  if (auto* guide = dynamic_cast<UILayoutGuide*>(item.get())) return guide->owningView();
  return nullptr;
}

// Whether `item` is `root` or belongs to a view of its subtree.
bool InSubtree(const std::shared_ptr<platform::uikit::LayoutItem>& item, const UIView* root) {
  // The walk climbs from the item's view through each superview until it meets root or passes the
  // top of the tree.
  for (auto v = ViewOfItem(item); v != nullptr; v = v->superview()) {
    if (v.get() == root) return true;
  }
  return false;
}

// Deactivates the constraints installed on `view` and its ancestors that name an item for which
// `leaves` holds: as the platform does, what held an item in place on the views it left goes
// with it.
void DeactivateOnAncestry(
    const std::shared_ptr<UIView>& view,
    const std::function<bool(const std::shared_ptr<platform::uikit::LayoutItem>&)>& leaves) {
  for (auto ancestor = view; ancestor != nullptr; ancestor = ancestor->superview()) {
    // constraints() returns a copy, so removeConstraint may shrink the list during the loop; a
    // null item never matches, so a constant constraint is judged by its first item alone.
    for (const auto& c : ancestor->constraints()) {
      if (leaves(c->firstItem()) || leaves(c->secondItem())) ancestor->removeConstraint(c);
    }
  }
}

}  // namespace

void UIView::LeaveSuperview(const std::shared_ptr<UIView>& parent) {
  // The former parent loses the view and its layer before any constraint is deactivated, and the
  // walk starts at that parent, so constraints on this view and below are never visited.
  parent->Detach(this);
  superview_.reset();
  // Constraints installed inside the subtree stay.
  DeactivateOnAncestry(parent, [this](const auto& item) { return InSubtree(item, this); });
}

void UIView::Detach(const UIView* child) {
  // Matching is by address, so an entry held through a pointer that owns nothing is removed as
  // well.
  child->layer()->removeFromSuperlayer();
  std::erase_if(subviews_, [&](const std::shared_ptr<UIView>& v) { return v.get() == child; });
  RebuildSublayers();
}

void UIView::RebuildSublayers() {
  // Sublayers that belong to no subview (added directly to the layer) stay first, in order.
  std::vector<std::shared_ptr<CALayer>> own;
  for (const auto& l : layer_->sublayers()) {
    const bool of_subview = std::any_of(subviews_.begin(), subviews_.end(),
                                        [&](const auto& v) { return v->layer() == l; });
    if (!of_subview) own.push_back(l);
  }
  // Every sublayer is taken off before re-adding, so the final order comes only from `own`
  // followed by subviews_.
  for (const auto& l : layer_->sublayers()) l->removeFromSuperlayer();
  for (const auto& l : own) layer_->addSublayer(l);
  for (const auto& v : subviews_) layer_->addSublayer(v->layer());
}

bool UIView::isDescendantOfView(const std::shared_ptr<UIView>& view) const {
  // A null view is never an ancestor; the loop starts at this view, so a view counts as its own
  // descendant.
  if (view == nullptr) return false;
  for (const UIView* v = this; v != nullptr;) {
    if (v == view.get()) return true;
    auto parent = v->superview();
    v = parent.get();
  }
  return false;
}

std::shared_ptr<UIView> UIView::viewWithTag(long tag) {
  // This view is checked before its subviews, depth first; the owner is needed only when this view
  // matches, so an unowned view searching for another tag does not throw.
  if (tag_ == tag) return platform::objc::OwnedSelf(this, "UIView::viewWithTag");
  for (const auto& v : subviews_) {
    if (auto found = v->viewWithTag(tag)) return found;
  }
  return nullptr;
}

std::shared_ptr<UILayoutGuide> UIView::layoutMarginsGuide() {
  if (margins_guide_ == nullptr) {
    // The owner is taken before the guide is created, so an unowned view stores no guide; once
    // created the guide is reused and its frame follows setFrame and setBounds.
    auto self = platform::objc::OwnedSelf(this, "UIView::layoutMarginsGuide");
    margins_guide_ = UILayoutGuide::init();
    margins_guide_->setIdentifier("UIViewLayoutMarginsGuide");
    margins_guide_->owning_view_ = self;
    UpdateGuideFrames();
  }
  return margins_guide_;
}

std::shared_ptr<UILayoutGuide> UIView::safeAreaLayoutGuide() {
  if (safe_area_guide_ == nullptr) {
    auto self = platform::objc::OwnedSelf(this, "UIView::safeAreaLayoutGuide");
    safe_area_guide_ = UILayoutGuide::init();
    safe_area_guide_->setIdentifier("UIViewSafeAreaLayoutGuide");
    safe_area_guide_->owning_view_ = self;
    UpdateGuideFrames();
  }
  return safe_area_guide_;
}

void UIView::UpdateGuideFrames() {
  const CGRect b = bounds();
  // Nothing is clamped: with bounds (0, 0, 100, 100) and the default 8-point margins the margins
  // guide gets (8, 8, 84, 84), and insets wider than the bounds give a negative size.
  auto inset = [&](const UIEdgeInsets& e) {
    return CGRectMake(b.origin.x + e.left, b.origin.y + e.top,
                      b.size.width - e.left - e.right, b.size.height - e.top - e.bottom);
  };
  if (margins_guide_) margins_guide_->setLayoutFrame(inset(layout_margins_));
  if (safe_area_guide_) safe_area_guide_->setLayoutFrame(inset(safe_area_insets_));
}

void UIView::addLayoutGuide(const std::shared_ptr<UILayoutGuide>& guide) {
  auto self = platform::objc::OwnedSelf(this, "UIView::addLayoutGuide");
  if (guide == nullptr) return;
  // A guide already owned here skips the deactivation and, by the find below, is not listed twice.
  if (auto former = guide->owningView(); former != nullptr && former != self) {
    // The guide leaves its view as a view leaves its superview.
    DeactivateOnAncestry(former, [&guide](const auto& item) { return item == guide; });
    std::erase(former->guides_, guide);
  }
  guide->owning_view_ = self;
  if (std::find(guides_.begin(), guides_.end(), guide) == guides_.end()) guides_.push_back(guide);
}

void UIView::addConstraint(const std::shared_ptr<NSLayoutConstraint>& constraint) {
  auto self = platform::objc::OwnedSelf(this, "UIView::addConstraint");
  // The check throws before Install, so a refused constraint stays on whatever view held it.
  if (constraint != nullptr) constraint->RequireInstallableOn(self, "UIView::addConstraint");
  Install(self, constraint);
}

void UIView::addConstraints(const std::vector<std::shared_ptr<NSLayoutConstraint>>& constraints) {
  auto self = platform::objc::OwnedSelf(this, "UIView::addConstraints");
  // Every entry is checked before any is installed, so one refused constraint installs none of the
  // list.
  for (const auto& c : constraints) {
    if (c != nullptr) c->RequireInstallableOn(self, "UIView::addConstraints");
  }
  for (const auto& c : constraints) Install(self, c);
}

void UIView::Install(const std::shared_ptr<UIView>& self,
                     const std::shared_ptr<NSLayoutConstraint>& constraint) {
  if (constraint == nullptr) return;
  // Installing where it already is changes nothing, so it is never listed twice; installed
  // elsewhere, it is removed there first.
  if (auto other = constraint->installedOn()) {
    if (other == self) return;
    other->removeConstraint(constraint);
  }
  constraint->installed_on_ = self;
  constraints_.push_back(constraint);
}

void UIView::removeConstraint(const std::shared_ptr<NSLayoutConstraint>& constraint) {
  auto it = std::find(constraints_.begin(), constraints_.end(), constraint);
  if (it == constraints_.end()) return;
  (*it)->installed_on_.reset();
  constraints_.erase(it);
}

void UIView::updateConstraintsIfNeeded() {
  if (!needs_update_constraints_) return;
  // The flag is cleared before the hook runs, so a request made inside updateConstraints stays
  // pending for the next call.
  needs_update_constraints_ = false;
  updateConstraints();
}

void UIView::addGestureRecognizer(const std::shared_ptr<UIGestureRecognizer>& recognizer) {
  auto self = platform::objc::OwnedSelf(this, "UIView::addGestureRecognizer");
  if (recognizer == nullptr) return;
  // Re-adding to the same view removes and appends it, moving it to the end of the list.
  if (auto old = recognizer->view()) old->removeGestureRecognizer(recognizer);
  recognizer->AttachToView(self);
  recognizers_.push_back(recognizer);
}

void UIView::removeGestureRecognizer(const std::shared_ptr<UIGestureRecognizer>& recognizer) {
  auto it = std::find(recognizers_.begin(), recognizers_.end(), recognizer);
  if (it == recognizers_.end()) return;
  // An empty pointer detaches the recogniser from this view.
  recognizer->AttachToView({});
  recognizers_.erase(it);
}

namespace {

// `view`, unless hidden, and its visible descendants, in drawing order (depth first). The image
// keeps them, so each must be owned; none is drawn unless all are.
void CollectVisible(UIView& view, std::vector<std::shared_ptr<UIView>>& out) {
  // A hidden view hides its whole subtree, and no owner is asked for anywhere in it.
  if (view.isHidden()) return;
  out.push_back(platform::objc::OwnedSelf(&view, "UIView::drawViewHierarchyInRect"));
  for (const auto& v : view.subviews()) CollectVisible(*v, out);
}

}  // namespace

bool UIView::drawViewHierarchyInRect(CGRect, bool) {
  std::vector<std::shared_ptr<UIView>> drawn;
  // Collection runs before the context check, so an unowned visible view throws even when there is
  // no context; the rect and the flag are not used.
  CollectVisible(*this, drawn);
  UIImage* context = platform::uikit::CurrentImageContext();
  if (context == nullptr) return false;
  for (const auto& v : drawn) context->AddDrawnView(v);
  return true;
}

std::shared_ptr<UIView> UIView::layoutOwnerView() const {
  // The owning pointer is handed out with const removed to match the return type.
  return std::const_pointer_cast<UIView>(
      platform::objc::OwnedSelf(this, "UIView::layoutOwnerView"));
}
