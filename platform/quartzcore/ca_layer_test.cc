/*
 * Tests the recording layer and transaction model from the header: sublayer order and moving a
 * layer between superlayers, a layer no shared_ptr owns refusing to become a superlayer, property
 * recording and contents retention measured through retain counts, per-thread transaction nesting
 * with commit counting and inherited durations, and null arguments across layers, the media clock
 * and keyframe timing. Layers come from CALayer::layer(), so each is owned by a shared_ptr. The
 * transaction tests expect the test thread to start outside any transaction, and read the
 * process-wide commit counter only as a difference.
 */
#include "platform/quartzcore/ca_layer.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/corevideo/pixel_buffer.h"
#include "platform/objc/shared_self_testing.h"
#include "platform/quartzcore/ca_animation.h"
#include "platform/quartzcore/media_time.h"

namespace {

TEST(CALayer, SublayerOrderAndReparenting) {
  auto root = CALayer::layer();
  auto a = CALayer::layer();
  auto b = CALayer::layer();
  root->addSublayer(a);
  // Index 0 puts b ahead of a, which addSublayer appended, so the order is {b, a}.
  root->insertSublayer(b, 0);
  EXPECT_EQ(root->sublayers(), (std::vector<std::shared_ptr<CALayer>>{b, a}));
  EXPECT_EQ(b->superlayer(), root);

  auto other = CALayer::layer();
  other->insertSublayer(a, 7);  // index clamped; moved out of root
  // Root keeps only b: inserting a into another layer first detached it from root.
  EXPECT_EQ(root->sublayers(), (std::vector<std::shared_ptr<CALayer>>{b}));
  EXPECT_EQ(a->superlayer(), other);
  // Clears both the superlayer's list and a's weak superlayer pointer, as the next two checks
  // show.
  a->removeFromSuperlayer();
  EXPECT_TRUE(other->sublayers().empty());
  EXPECT_EQ(a->superlayer(), nullptr);
}

// A layer no shared_ptr owns, by value or in a unique_ptr, refuses to become a superlayer before
// the layer handed to it leaves its own; every other call works.
TEST(CALayer, ALayerNoSharedPtrOwnsNeverBecomesASuperlayer) {
  // The name labels the failure trace. The outcome is the string NotOwnedOutcome must report: the
  // refused call's name where the layer throws, "works" where it does not.
  struct Case {
    std::string name;
    // `child` sits in `parent`, both owned.
    std::function<void(CALayer& layer, const std::shared_ptr<CALayer>& parent,
                       const std::shared_ptr<CALayer>& child)>
        call;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"addSublayer", [](CALayer& l, auto&, auto& child) { l.addSublayer(child); },
       "CALayer::addSublayer"},
      {"insertSublayer", [](CALayer& l, auto&, auto& child) { l.insertSublayer(child, 0); },
       "CALayer::insertSublayer"},
      {"properties",
       [](CALayer& l, auto&, auto&) {
         // setFrame also resets bounds to the frame's size at origin zero, so (1, 2, 3, 4) reads
         // back as bounds (0, 0, 3, 4).
         l.setFrame(CGRectMake(1, 2, 3, 4));
         l.setHidden(true);
         l.setNeedsDisplay();
         EXPECT_EQ(l.bounds(), CGRectMake(0, 0, 3, 4));
       },
       "works"},
      {"removeFromSuperlayer of a sublayer held through a pointer that owns nothing",
       [](CALayer& l, auto& parent, auto&) {
         // An aliasing shared_ptr with an empty control block points at l but owns nothing, so
         // parent can hold the layer without deleting it later. Removing it at once leaves parent
         // with only child for the checks after the call.
         parent->addSublayer(std::shared_ptr<CALayer>(std::shared_ptr<CALayer>(), &l));
         EXPECT_EQ(l.superlayer(), parent);
         l.removeFromSuperlayer();
       },
       "works"},
  };
  for (const Case& c : cases) {
    // Two layers no shared_ptr owns, one on the stack and one in a unique_ptr; every case runs
    // against both.
    CALayer by_value;
    auto in_unique_ptr = std::make_unique<CALayer>();
    for (CALayer* layer : {&by_value, in_unique_ptr.get()}) {
      SCOPED_TRACE(c.name + (layer == &by_value ? ", by value" : ", in a unique_ptr"));
      // A fresh parent and child for each run, so one case's moves cannot reach the next.
      auto parent = CALayer::layer();
      auto child = CALayer::layer();
      parent->addSublayer(child);

      EXPECT_EQ(platform::objc::NotOwnedOutcome([&] { c.call(*layer, parent, child); }), c.outcome);

      // A refused call must leave everything as it was: the unowned layer has no sublayers and no
      // superlayer, and child still sits in parent alone.
      EXPECT_TRUE(layer->sublayers().empty());
      EXPECT_EQ(layer->superlayer(), nullptr);
      EXPECT_EQ(parent->sublayers(), std::vector<std::shared_ptr<CALayer>>{child});
      EXPECT_EQ(child->superlayer(), parent);
    }
  }
}

TEST(CALayer, RecordsPropertiesAndRetainsContents) {
  auto layer = CALayer::layer();
  // Before any set, the gravity reads as resize.
  EXPECT_EQ(layer->contentsGravity(), kCAGravityResize);
  layer->setContentsGravity(kCAGravityCenter);
  layer->setFrame(CGRectMake(5, 6, 30, 40));
  // A frame at (5, 6) sized 30x40 gives bounds (0, 0, 30, 40).
  EXPECT_EQ(layer->bounds(), CGRectMake(0, 0, 30, 40));
  layer->setAffineTransform(CGAffineTransformMakeScale(-1, 1));
  EXPECT_EQ(layer->affineTransform().a, -1);

  CVPixelBufferRef first = nullptr;
  CVPixelBufferRef second = nullptr;
  // Each buffer starts with one retain, held by the test.
  ASSERT_EQ(CVPixelBufferCreate(nullptr, 2, 2, kCVPixelFormatType_32BGRA, nullptr, &first), 0);
  ASSERT_EQ(CVPixelBufferCreate(nullptr, 2, 2, kCVPixelFormatType_32BGRA, nullptr, &second), 0);
  layer->setContents(first);
  // The layer's own retain brings first to 2.
  EXPECT_EQ(CFGetRetainCount(first), 2);
  layer->setContents(second);
  // Replacing the contents releases first back to the test's single retain.
  EXPECT_EQ(CFGetRetainCount(first), 1);
  EXPECT_EQ(layer->contents(), second);
  layer.reset();
  // Destroying the layer releases second, leaving the test's retain alone.
  EXPECT_EQ(CFGetRetainCount(second), 1);
  CVPixelBufferRelease(first);
  CVPixelBufferRelease(second);
}

TEST(CATransaction, NestsPerThreadAndCountsCommits) {
  // The counter is shared by every thread and earlier tests, so only the change from this value is
  // checked.
  const int before = platform::quartzcore::CommittedTransactions();
  EXPECT_FALSE(CATransaction::disableActions());
  CATransaction::begin();
  CATransaction::setDisableActions(true);
  CATransaction::begin();
  // The inner transaction starts with the outer's flag, so it reads true without being set again.
  EXPECT_TRUE(CATransaction::disableActions());
  EXPECT_EQ(platform::quartzcore::OpenTransactionDepth(), 2);
  CATransaction::commit();
  CATransaction::commit();
  CATransaction::commit();  // unmatched: ignored
  // With both transactions closed the thread is outside any, and the flag reads false again.
  EXPECT_FALSE(CATransaction::disableActions());
  // The nested and the outermost commit each count once; the unmatched third adds nothing.
  EXPECT_EQ(platform::quartzcore::CommittedTransactions() - before, 2);
}

TEST(CATransaction, AnimationDurationIsInheritedAndRecordedAtCommit) {
  // Outside any transaction the duration is the 0.25 s default.
  EXPECT_EQ(CATransaction::animationDuration(), 0.25);
  CATransaction::begin();
  CATransaction::setAnimationDuration(0);
  CATransaction::begin();
  // The inner transaction inherits the outer's duration of 0.
  EXPECT_EQ(CATransaction::animationDuration(), 0);
  CATransaction::setAnimationDuration(1.5);
  CATransaction::commit();
  // Committing records the inner transaction's own 1.5, while the outer keeps its 0.
  EXPECT_EQ(platform::quartzcore::LastCommittedAnimationDuration(), 1.5);
  EXPECT_EQ(CATransaction::animationDuration(), 0);
  CATransaction::commit();
  EXPECT_EQ(platform::quartzcore::LastCommittedAnimationDuration(), 0);
  // Back outside any transaction, the default returns.
  EXPECT_EQ(CATransaction::animationDuration(), 0.25);
}

// Null arguments are all allowed here: no sublayer, no contents, the monotonic clock, no
// timing function for an interval. The layers work on.
TEST(CALayer, NullArgumentsAreAllowed) {
  auto root = CALayer::layer();
  auto sub = CALayer::layer();
  root->addSublayer(sub);
  CVPixelBufferRef pixels = nullptr;
  ASSERT_EQ(
      CVPixelBufferCreate(kCFAllocatorDefault, 2, 2, kCVPixelFormatType_32BGRA, nullptr, &pixels),
      kCVReturnSuccess);
  root->setContents(pixels);
  // The test drops its own reference at once, so only the layer's retain keeps the buffer alive
  // until the null below clears it.
  CVPixelBufferRelease(pixels);

  // Null sublayers are ignored, leaving root with sub alone, as checked below.
  root->addSublayer(nullptr);
  root->insertSublayer(nullptr, 0);
  root->setContents(nullptr);
  // A fixed source of 7 s replaces the clock; resetting it with null restores a moving clock, so
  // the later read differs from 7.
  platform::quartzcore::SetMediaTimeSource([] { return 7.0; });
  EXPECT_EQ(CACurrentMediaTime(), 7.0);
  platform::quartzcore::SetMediaTimeSource(nullptr);
  auto bounce = CAKeyframeAnimation::animationWithKeyPath("opacity");
  bounce->setValues({0, 1});
  // One null timing function for the single interval between 0 and 1. Halfway, the value is 0.5,
  // as an even interpolation gives.
  bounce->setTimingFunctions({nullptr});

  EXPECT_EQ(root->sublayers(), std::vector<std::shared_ptr<CALayer>>{sub});
  EXPECT_EQ(root->contents(), nullptr);
  EXPECT_NE(CACurrentMediaTime(), 7.0);
  EXPECT_EQ(bounce->ValueAtFraction(0.5), 0.5);
  auto other = CALayer::layer();
  // After all the nulls, root still accepts a real sublayer at the front.
  root->insertSublayer(other, 0);
  EXPECT_EQ(root->sublayers(), (std::vector<std::shared_ptr<CALayer>>{other, sub}));
}

}  // namespace
