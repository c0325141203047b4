/*
 * Checks SCNAction, node animations and SCNTransaction against the dispatch virtual clock: each
 * test switches virtual time on, starts actions, moves the clock with Advance and then reads
 * opacity, transforms, action and animation keys or a log of callbacks. The cases cover a linear
 * fade, a sequence inside a forever repetition, one action shared by two nodes, relative and
 * absolute transforms, a first step that drops the last reference to its node, a node no
 * shared_ptr owns, a keyframe animation's lifetime and the order of transaction completions.
 */
#include "platform/scenekit/scn_action.h"

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/dispatch/dispatch.h"
#include "platform/quartzcore/ca_animation.h"
#include "platform/scenekit/scn_node.h"
#include "platform/scenekit/scn_transaction.h"

namespace {

using std::chrono::milliseconds;

class ScnActionTest : public ::testing::Test {
 protected:
  // Virtual time must be on before any action starts, since runAction reads the start time from
  // whichever clock is current.
  void SetUp() override { platform::dispatch::UseVirtualTime(true); }
  // Going back to real time keeps the virtual clock from leaking into later tests.
  void TearDown() override { platform::dispatch::UseVirtualTime(false); }
  // The clock also stops at the end of every finite action it passes, so one long Advance still
  // steps those ends.
  static void Advance(int ms) { platform::dispatch::AdvanceVirtualTime(milliseconds(ms)); }
};

TEST_F(ScnActionTest, FadesSequencesAndRepetitionsFollowTheClock) {
  auto node = SCNNode::node();
  node->setOpacity(0);
  node->runAction(SCNAction::fadeOpacityTo(1, 0.5), "unhide");
  EXPECT_TRUE(node->actionForKey("unhide") != nullptr);
  Advance(250);
  // The fade goes from 0 to 1 over 0.5 s, so 250 ms is half its duration: 0 + 0.5 × (1 − 0) = 0.5.
  EXPECT_NEAR(node->opacity(), 0.5, 1e-5);
  Advance(250);
  EXPECT_FLOAT_EQ(node->opacity(), 1);
  // The finished action has left the node, so its key no longer finds it.
  EXPECT_EQ(node->actionForKey("unhide"), nullptr);

  auto pulse = SCNAction::repeatActionForever(SCNAction::sequence(
      {SCNAction::fadeOpacityTo(0.4, 0.5), SCNAction::fadeOpacityTo(1, 0.5)}));
  node->runAction(pulse, "pulse");
  // The pulse starts at opacity 1, and each cycle lasts 1 s. After 250 ms it is at 1 − 0.5 × 0.6 =
  // 0.7, at 500 ms at 0.4, at 750 ms at 0.7 again, at 1000 ms at 1, and at 1250 ms at 0.7. The
  // last step lands at 3250 ms, 250 ms into a cycle, so the value is 0.7 again.
  const std::vector<std::pair<int, float>> expected = {
      {250, 0.7f}, {250, 0.4f}, {250, 0.7f}, {250, 1.0f}, {250, 0.7f}, {2000, 0.7f}};
  for (const auto& [ms, opacity] : expected) {
    Advance(ms);
    EXPECT_NEAR(node->opacity(), opacity, 1e-4);
  }
  node->removeActionForKey("pulse");
  Advance(250);
  // Removing the action freezes the opacity where it was and adds no further steps.
  EXPECT_NEAR(node->opacity(), 0.7f, 1e-4);
  EXPECT_FALSE(node->hasActions());
}

TEST_F(ScnActionTest, OneActionObjectRunsOnSeveralNodesWithItsOwnProgress) {
  std::vector<std::pair<std::string, double>> calls;
  auto custom = SCNAction::customActionWithDuration(
      0.2, [&](SCNNode& n, CGFloat t) { calls.emplace_back(n.name(), t); });
  // Run on a, the wait ends at 0.1 s and the custom block covers 0.1 to 0.3 s. Run on b from 0.1
  // s, the block covers 0.2 to 0.4 s; each run passes its own elapsed time, from 0 to 0.2.
  auto seq = SCNAction::sequence({SCNAction::waitForDuration(0.1), custom});
  auto a = SCNNode::node();
  a->setName("a");
  auto b = SCNNode::node();
  b->setName("b");
  a->runAction(seq);
  Advance(100);
  b->runAction(seq);
  Advance(300);  // the clock stops at a's end (0.3 s) on the way
  ASSERT_FALSE(calls.empty());
  double last_a = -1;
  for (const auto& [name, t] : calls) {
    EXPECT_GE(t, 0);
    EXPECT_LE(t, 0.2 + 1e-9);
    if (name == "a") last_a = t;
  }
  // a's final call lands exactly at the end of its block, with elapsed 0.2, because the clock
  // stops at 0.3 s.
  EXPECT_DOUBLE_EQ(last_a, 0.2);
  EXPECT_FALSE(a->hasActions());
  EXPECT_FALSE(b->hasActions());
}

TEST_F(ScnActionTest, RelativeAndAbsoluteTransformsAndCompletion) {
  auto node = SCNNode::node();
  bool done = false;
  // A zero duration makes the rotation apply, finish and call its completion inside runAction
  // itself.
  node->runAction(SCNAction::rotateByAngle(M_PI / 2, {0, 1, 0}, 0), "", [&] { done = true; });
  EXPECT_TRUE(done);  // a zero-length action is applied when it is run
  EXPECT_NEAR(node->simdEulerAngles().y, M_PI / 2, 1e-5);
  node->runAction(SCNAction::scaleBy(4, 1));
  Advance(500);
  EXPECT_NEAR(node->simdScale().x, 2, 1e-4);
  Advance(500);
  EXPECT_NEAR(node->simdScale().y, 4, 1e-4);
  // scaleTo ignores the starting scale of 4; after its full 0.5 s each axis is at 1.2.
  node->runAction(SCNAction::scaleTo(1.2, 0.5));
  Advance(500);
  EXPECT_NEAR(node->simdScale().z, 1.2, 1e-5);
}

// A node that records its opacity when it is destroyed.
class OpacityAtEndNode : public SCNNode {
 public:
  explicit OpacityAtEndNode(float* opacity_at_end) : opacity_at_end_(opacity_at_end) {}
  // The node writes its last opacity through the caller's pointer, so that float must outlive the
  // node.
  ~OpacityAtEndNode() override { *opacity_at_end_ = opacity(); }

 private:
  float* const opacity_at_end_;
};

// An action's first step runs at once, inside runAction; a block in it that lets go of the
// last reference to the node leaves the node alive for the rest of that step, and it goes once
// runAction returns.
TEST_F(ScnActionTest, AFirstStepThatLetsGoOfTheNodeStillMovesIt) {
  float opacity_at_end = -1;
  // Allocated apart from its reference counts: its memory is freed as soon as it is destroyed.
  std::shared_ptr<SCNNode> node(new OpacityAtEndNode(&opacity_at_end));
  std::weak_ptr<SCNNode> weak = node;
  std::vector<std::string> log;
  // The block drops the test's only owning reference while the first step is still running. The
  // log records whether the node was already destroyed at that moment.
  auto let_go = SCNAction::customActionWithDuration(0, [&](SCNNode&, CGFloat) {
    node.reset();
    log.push_back(weak.expired() ? "let go of a destroyed node" : "let go");
  });

  // The node is reached through a plain reference because the shared_ptr is reset during the call.
  SCNNode& running = *node;
  running.runAction(SCNAction::sequence({let_go, SCNAction::fadeOpacityTo(0.25, 0)}), "",
                    [&] { log.push_back("completed"); });

  // "let go" rather than the destroyed variant shows the node survived the block. Afterwards the
  // zero-length fade in the same step still set 0.25 before the node went.
  EXPECT_EQ(log, (std::vector<std::string>{"let go", "completed"}));
  EXPECT_TRUE(weak.expired()) << "the node outlived runAction";
  EXPECT_FLOAT_EQ(opacity_at_end, 0.25f);
}

// The clock steps each running node through a shared_ptr, so a node no shared_ptr owns (here
// one on the stack) runs no action or animation: both calls throw, naming the call, before
// anything runs or is kept, and the clock moving later finds nothing.
TEST_F(ScnActionTest, ANodeNoSharedPtrOwnsRunsNoActionOrAnimation) {
  // A stack object, so the clock could not hold it through a shared_ptr.
  SCNNode node;
  std::vector<std::string> log;
  auto block =
      SCNAction::customActionWithDuration(0, [&](SCNNode&, CGFloat) { log.push_back("block"); });
  auto animation = CAKeyframeAnimation::animationWithKeyPath("opacity");
  animation->setDuration(1);
  // Each case pairs the call named in the expected message with a lambda, so both calls go through
  // the same checks.
  const struct {
    std::string call;
    std::function<void()> act;
  } cases[] = {
      {"SCNNode::runAction",
       [&] {
         node.runAction(SCNAction::sequence({block, SCNAction::fadeOpacityTo(0.25, 0.5)}), "fade",
                        [&] { log.push_back("completed"); });
       }},
      {"SCNNode::addAnimation", [&] { node.addAnimation(animation, "opacity"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    try {
      c.act();
      ADD_FAILURE() << "no exception";
    } catch (const std::bad_weak_ptr& e) {
      // rfind with position 0 tests that the message starts with the call's name and this text.
      EXPECT_EQ(std::string(e.what()).rfind(c.call + " needs an object owned", 0), 0u) << e.what();
    }
    EXPECT_FALSE(node.hasActions());
    EXPECT_EQ(node.actionForKey("fade"), nullptr);
    EXPECT_TRUE(node.animationKeys().empty());
    // Moving the clock shows nothing was registered: the block never ran and the opacity stays at
    // 1.
    Advance(500);
    EXPECT_TRUE(log.empty());
    EXPECT_FLOAT_EQ(node.opacity(), 1);
  }
}

TEST_F(ScnActionTest, AnimationsStayUnderTheirKeyForTheirDuration) {
  auto node = SCNNode::node();
  auto bounce = CAKeyframeAnimation::animationWithKeyPath("transform.scale.x");
  bounce->setValues({0, 1, 3});
  bounce->setKeyTimes({0, 0.5, 1});
  bounce->setDuration(0.7);
  node->addAnimation(bounce, "transform.scale.x");
  // The key times 0, 0.5 and 1 carry the values 0, 1 and 3; 0.75 is halfway from 0.5 to 1, so 1 +
  // 0.5 × (3 − 1) = 2.
  EXPECT_DOUBLE_EQ(bounce->ValueAtFraction(0.75), 2);
  Advance(699);
  EXPECT_EQ(node->animationKeys(), std::vector<std::string>{"transform.scale.x"});
  // The 0.7 s animation keeps its key through 699 ms and is removed when the clock reaches 700 ms.
  Advance(1);
  EXPECT_TRUE(node->animationKeys().empty());
}

TEST_F(ScnActionTest, TransactionCompletionsRunOnTheCommittingQueueInTimeOrder) {
  // Clearing first makes index 0 of the committed list this test's first commit.
  platform::scenekit::ClearCommittedSCNTransactions();
  dispatch_queue_t queue = dispatch_queue_create("committer", DISPATCH_QUEUE_SERIAL);
  std::vector<std::string> order;
  std::mutex mu;
  // The label of the current queue is appended so the log shows which queue ran each completion.
  // The mutex guards the shared vector against concurrent callbacks.
  auto record = [&](std::string what) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(what + "@" + dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL));
  };
  // The commits end at 0.35 s ("late") and 0.1 s ("early"). The late completion commits a 0.175 s
  // transaction, which ends at 0.35 + 0.175 = 0.525 s.
  dispatch_sync(queue, [&] {
    SCNTransaction::begin();
    SCNTransaction::setAnimationDuration(0.35);
    SCNTransaction::setAnimationTimingFunction(
        CAMediaTimingFunction::functionWithName(kCAMediaTimingFunctionEaseOut));
    SCNTransaction::setCompletionBlock([&] {
      record("late");
      SCNTransaction::begin();
      SCNTransaction::setAnimationDuration(0.175);
      SCNTransaction::setCompletionBlock([&] { record("chained"); });
      SCNTransaction::commit();
    });
    SCNTransaction::commit();
    SCNTransaction::begin();
    SCNTransaction::setAnimationDuration(0.1);
    SCNTransaction::setCompletionBlock([&] { record("early"); });
    SCNTransaction::commit();
  });
  // At 349 ms only the 0.1 s transaction has finished.
  Advance(349);
  EXPECT_EQ(order, std::vector<std::string>{"early@committer"});
  Advance(1);
  // The step to 350 ms runs "late", which commits the chained transaction; 175 ms more reaches its
  // end.
  Advance(175);
  EXPECT_EQ(order,
            (std::vector<std::string>{"early@committer", "late@committer", "chained@committer"}));
  const auto committed = platform::scenekit::CommittedSCNTransactions();
  // The entries are in commit order, so the first one is the 0.35 s ease-out transaction.
  ASSERT_EQ(committed.size(), 3u);
  EXPECT_DOUBLE_EQ(committed[0].duration, 0.35);
  EXPECT_EQ(committed[0].timingFunction, kCAMediaTimingFunctionEaseOut);
  EXPECT_TRUE(committed[0].hasCompletion);
}

}  // namespace
