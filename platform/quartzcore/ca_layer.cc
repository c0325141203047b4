/*
 * Implements CALayer's properties behind one mutex per layer, its sublayer tree, and a per-thread
 * stack of CATransaction levels. A parent owns its sublayers through shared_ptr, while each child
 * points back through a weak_ptr. So addSublayer and insertSublayer need the parent to be owned by
 * a shared_ptr (OwnedSelf) before they store it. Transactions keep only a flag and a duration per
 * level, and commits are counted across threads, which the platform::quartzcore functions at the
 * end read.
 */
#include "platform/quartzcore/ca_layer.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/objc/shared_self.h"

const CALayerContentsGravity kCAGravityCenter = "center";
const CALayerContentsGravity kCAGravityResize = "resize";
const CALayerContentsGravity kCAGravityResizeAspect = "resizeAspect";
const CALayerContentsGravity kCAGravityResizeAspectFill = "resizeAspectFill";

std::shared_ptr<CALayer> CALayer::layer() { return std::make_shared<CALayer>(); }

CALayer::~CALayer() {
  // Releases the one retain that setContents took.
  if (contents_ != nullptr) CFRelease(contents_);
}

CGRect CALayer::frame() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frame_;
}

// setFrame and setBounds keep the two sizes equal but never touch the other's origin. For example,
// setFrame({{10,20},{100,50}}) leaves the bounds origin as it was and sets the bounds size to
// 100x50.
void CALayer::setFrame(CGRect frame) {
  std::lock_guard<std::mutex> lock(mutex_);
  frame_ = frame;
  bounds_.size = frame.size;
}

CGRect CALayer::bounds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bounds_;
}

void CALayer::setBounds(CGRect bounds) {
  std::lock_guard<std::mutex> lock(mutex_);
  bounds_ = bounds;
  frame_.size = bounds.size;
}

bool CALayer::isHidden() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hidden_;
}

void CALayer::setHidden(bool hidden) {
  std::lock_guard<std::mutex> lock(mutex_);
  hidden_ = hidden;
}

float CALayer::opacity() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return opacity_;
}

void CALayer::setOpacity(float opacity) {
  std::lock_guard<std::mutex> lock(mutex_);
  opacity_ = opacity;
}

CGAffineTransform CALayer::affineTransform() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transform_;
}

void CALayer::setAffineTransform(CGAffineTransform transform) {
  std::lock_guard<std::mutex> lock(mutex_);
  transform_ = transform;
}

CATransform3D CALayer::transform() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return transform3d_;
}

void CALayer::setTransform(const CATransform3D& transform) {
  std::lock_guard<std::mutex> lock(mutex_);
  transform3d_ = transform;
}

CFTypeRef CALayer::contents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return contents_;
}

void CALayer::setContents(CFTypeRef contents) {
  // Retaining before the swap and releasing after it keeps CF calls outside the mutex. Retaining
  // first also means setting the same contents again never drops its count to zero in between.
  if (contents != nullptr) CFRetain(contents);
  CFTypeRef old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::exchange(contents_, contents);
  }
  if (old != nullptr) CFRelease(old);
}

CALayerContentsGravity CALayer::contentsGravity() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty gravity, as before any set, reads as resize.
  return gravity_.empty() ? kCAGravityResize : gravity_;
}

void CALayer::setContentsGravity(const CALayerContentsGravity& gravity) {
  std::lock_guard<std::mutex> lock(mutex_);
  gravity_ = gravity;
}

std::string CALayer::name() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return name_;
}

void CALayer::setName(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  name_ = name;
}

std::shared_ptr<CALayer> CALayer::superlayer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return superlayer_.lock();
}

std::vector<std::shared_ptr<CALayer>> CALayer::sublayers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sublayers_;
}

void CALayer::addSublayer(const std::shared_ptr<CALayer>& layer) {
  // static_cast<unsigned>(-1) is the largest unsigned value, which Insert clamps to the current
  // count, so the layer is appended.
  Insert(platform::objc::OwnedSelf(this, "CALayer::addSublayer"), layer, static_cast<unsigned>(-1));
}

void CALayer::insertSublayer(const std::shared_ptr<CALayer>& layer, unsigned index) {
  Insert(platform::objc::OwnedSelf(this, "CALayer::insertSublayer"), layer, index);
}

void CALayer::Insert(const std::shared_ptr<CALayer>& self, const std::shared_ptr<CALayer>& layer,
                     unsigned index) {
  // A null layer or the layer itself is ignored without error.
  if (layer == nullptr || layer.get() == this) return;
  // Detaching first moves a layer that already has a parent, this one included, so it appears only
  // once. Each lock is taken on its own, never two at once.
  layer->removeFromSuperlayer();
  {
    std::lock_guard<std::mutex> lock(layer->mutex_);
    layer->superlayer_ = self;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // For example, index 5 with 2 sublayers inserts at position 2, the end.
  const size_t at = std::min<size_t>(index, sublayers_.size());
  sublayers_.insert(sublayers_.begin() + static_cast<ptrdiff_t>(at), layer);
}

void CALayer::removeFromSuperlayer() {
  std::shared_ptr<CALayer> parent;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    parent = superlayer_.lock();
    superlayer_.reset();
  }
  // The parent is called after this layer's lock is released, so the two mutexes are never held
  // together.
  if (parent != nullptr) parent->DetachChild(this);
}

void CALayer::DetachChild(const CALayer* child) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(sublayers_, [&](const std::shared_ptr<CALayer>& l) { return l.get() == child; });
}

void CALayer::setNeedsDisplay() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++display_requests_;
}

int CALayer::displayRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return display_requests_;
}

// Transactions.

namespace {

constexpr double kDefaultAnimationDuration = 0.25;

thread_local std::vector<bool> open_transactions;  // disable-actions flag per level
thread_local std::vector<double> open_durations;   // animation duration per level
std::atomic<int> committed{0};
std::atomic<double> last_committed_duration{kDefaultAnimationDuration};

}  // namespace

void CATransaction::begin() {
  // Each level starts from the enclosing level's flag and duration, so a nested begin inherits
  // them. The outermost level starts with false and 0.25 s.
  open_transactions.push_back(open_transactions.empty() ? false : open_transactions.back());
  open_durations.push_back(open_durations.empty() ? kDefaultAnimationDuration
                                                  : open_durations.back());
}

void CATransaction::commit() {
  // A commit without a matching begin is ignored and not counted. Both stacks are pushed and
  // popped together, so they stay the same depth.
  if (open_transactions.empty()) return;
  open_transactions.pop_back();
  // For example, begin, setAnimationDuration(1), commit stores 1 and raises the count by one.
  last_committed_duration.store(open_durations.back());
  open_durations.pop_back();
  committed.fetch_add(1);
}

void CATransaction::flush() {}

bool CATransaction::disableActions() {
  return !open_transactions.empty() && open_transactions.back();
}

void CATransaction::setDisableActions(bool disable) {
  // Outside any begin the setters do nothing, and the getters answer false and 0.25.
  if (!open_transactions.empty()) open_transactions.back() = disable;
}

double CATransaction::animationDuration() {
  return open_durations.empty() ? kDefaultAnimationDuration : open_durations.back();
}

void CATransaction::setAnimationDuration(double seconds) {
  if (!open_durations.empty()) open_durations.back() = seconds;
}

namespace platform::quartzcore {

int CommittedTransactions() { return committed.load(); }
// The depth is per thread because the stacks are thread_local, whereas CommittedTransactions
// counts commits from all threads.
int OpenTransactionDepth() { return static_cast<int>(open_transactions.size()); }
double LastCommittedAnimationDuration() { return last_committed_duration.load(); }

}  // namespace platform::quartzcore
