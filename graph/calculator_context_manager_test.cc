/*
 * Tests CalculatorContextManager. Without parallelism every invocation gets the single default
 * context. With parallelism, contexts are handed out per timestamp, taken back in timestamp order
 * and reused, and a duplicate timestamp or a failing shard setup is fatal. Further tests cover the
 * per-context queue of input timestamps, how a context reads its node through CalculatorState, and
 * preparing and recycling from two threads. The fixture's Start initializes one input tag and two
 * output tags and counts setup-callback calls in setups_.
 */
#include "graph/calculator_context_manager.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "graph/calculator_context.h"
#include "graph/calculator_state.h"
#include "graph_config/calculator.pb.h"
#include "graph_config/tag_map.h"
#include "graph_config/testdata/test_options.pb.h"
#include "gtest/gtest.h"
#include "platform/foundation/wait_within.h"

namespace kaldren {
namespace {

using ::platform::foundation::WaitWithin;

// `.value()` aborts the test on a malformed tag list instead of returning an error.
std::shared_ptr<tool::TagMap> MakeTagMap(const std::vector<std::string>& entries) {
  google::protobuf::RepeatedPtrField<std::string> list(entries.begin(), entries.end());
  return tool::TagMap::Create(list).value();
}

class ContextManagerTest : public ::testing::Test {
 protected:
  // Prepares a run; the setup callback counts the contexts it connects.
  void Start(bool parallel) {
    // One input tag and two output tags, which the first test checks as NumEntries 1 and 2.
    manager_.Initialize(&state_, MakeTagMap({"in"}), MakeTagMap({"out_a", "out_b"}), parallel);
    ASSERT_TRUE(manager_
                    .PrepareForRun([this](CalculatorContext*) {
                      ++setups_;
                      return absl::OkStatus();
                    })
                    .ok());
  }

  pellumo::CalculatorGraphConfig_Node node_;
  CalculatorState state_{"detector", 2, "FaceDetector", node_, nullptr};
  CalculatorContextManager manager_;
  // Atomic because in the two-thread test the callback runs on the scheduler thread while the main
  // thread reads the count.
  std::atomic<int> setups_{0};
};

TEST_F(ContextManagerTest, WithoutParallelismEveryInvocationUsesTheDefaultContext) {
  Start(/*parallel=*/false);
  CalculatorContext* context = manager_.GetDefaultCalculatorContext();
  EXPECT_EQ(manager_.PrepareCalculatorContext(Timestamp(5)), context);
  EXPECT_EQ(manager_.PrepareCalculatorContext(Timestamp(6)), context);
  EXPECT_FALSE(manager_.HasActiveContexts());
  EXPECT_EQ(context->Inputs().NumEntries(), 1);
  EXPECT_EQ(context->Outputs().NumEntries(), 2);
  // Only PrepareForRun set up a context; without parallelism PrepareCalculatorContext makes none.
  EXPECT_EQ(setups_, 1);
  Timestamp front;
  // The front context exists only for parallel nodes, so asking for it here fails the CHECK.
  EXPECT_DEATH(manager_.GetFrontCalculatorContext(&front), "Check failed: calculator_run_in_parallel_");
}

TEST_F(ContextManagerTest, ParallelContextsAreRecycledInTimestampOrder) {
  Start(/*parallel=*/true);
  // Timestamp 6 is prepared before 5, so the checks below show that the front is chosen by
  // timestamp, not by order of preparation.
  CalculatorContext* six = manager_.PrepareCalculatorContext(Timestamp(6));
  CalculatorContext* five = manager_.PrepareCalculatorContext(Timestamp(5));
  EXPECT_NE(five, six);
  EXPECT_NE(five, manager_.GetDefaultCalculatorContext());
  EXPECT_TRUE(manager_.HasActiveContexts());

  Timestamp front;
  EXPECT_EQ(manager_.GetFrontCalculatorContext(&front), five);
  EXPECT_EQ(front, Timestamp(5));
  manager_.RecycleCalculatorContext();
  // Recycling moved the context of 5 to the idle list, so timestamp 7 reuses it instead of setting
  // up a new one.
  EXPECT_EQ(manager_.PrepareCalculatorContext(Timestamp(7)), five);
  EXPECT_EQ(manager_.GetFrontCalculatorContext(&front), six);
  EXPECT_EQ(front, Timestamp(6));
  // The default context and two parallel ones: the recycled one was not set up again.
  EXPECT_EQ(setups_, 3);

  // These take back 6 and then 7, leaving no active context; the front lookup then fails its
  // CHECK.
  manager_.RecycleCalculatorContext();
  manager_.RecycleCalculatorContext();
  EXPECT_FALSE(manager_.HasActiveContexts());
  EXPECT_DEATH(manager_.GetFrontCalculatorContext(&front), "Check failed: !active_contexts_.empty\\(\\)");
}

TEST_F(ContextManagerTest, DuplicateParallelTimestampIsFatal) {
  Start(/*parallel=*/true);
  manager_.PrepareCalculatorContext(Timestamp(5));
  // Timestamp 5 is still active, so preparing it again is fatal, and the message names the
  // timestamp.
  EXPECT_DEATH(manager_.PrepareCalculatorContext(Timestamp(5)),
               "Check failed: !::kaldren::ContainsKey\\(active_contexts_, input_timestamp\\) "
               "Multiple invocations with the same timestamps are not allowed with parallel "
               "execution, input_timestamp = 5");
}

TEST_F(ContextManagerTest, FailingShardSetupIsReportedOrFatal) {
  // Before PrepareForRun no default context exists, so asking for it fails the CHECK.
  manager_.Initialize(&state_, MakeTagMap({}), MakeTagMap({}), /*parallel=*/true);
  EXPECT_DEATH(manager_.GetDefaultCalculatorContext(), "Check failed: default_context_.get\\(\\)");
  bool fail = true;
  absl::Status status = manager_.PrepareForRun([&fail](CalculatorContext*) {
    return fail ? absl::InternalError("no stream") : absl::OkStatus();
  });
  // PrepareForRun returns the callback's failure unchanged.
  EXPECT_EQ(status, absl::InternalError("no stream"));
  // The kept callback still fails for a new parallel context; there the failure is a CHECK, not a
  // returned status.
  EXPECT_DEATH(manager_.PrepareCalculatorContext(Timestamp(1)),
               "::util::OkStatus\\(\\) == \\(setup_shards_callback_\\(new_context.get\\(\\)\\)\\)");
}

TEST_F(ContextManagerTest, InputTimestampsQueueInTheContext) {
  Start(/*parallel=*/false);
  CalculatorContext* context = manager_.GetDefaultCalculatorContext();
  // No timestamp has been pushed yet, so the context reports Unset.
  EXPECT_EQ(context->InputTimestamp(), Timestamp::Unset());
  manager_.PushInputTimestampToContext(context, Timestamp(3));
  manager_.PushInputTimestampToContext(context, Timestamp(4));
  EXPECT_EQ(manager_.NumberOfContextTimestamps(*context), 2);
  // The queue is first in, first out: the oldest pushed timestamp is the current one until it is
  // popped.
  EXPECT_EQ(context->InputTimestamp(), Timestamp(3));
  manager_.PopInputTimestampFromContext(context);
  EXPECT_EQ(context->InputTimestamp(), Timestamp(4));
  manager_.PopInputTimestampFromContext(context);
  // Popping an empty queue is fatal, and so is passing a null context to the manager.
  EXPECT_DEATH(manager_.PopInputTimestampFromContext(context),
               "Check failed: !input_timestamps_.empty\\(\\)");
  EXPECT_DEATH(manager_.PopInputTimestampFromContext(nullptr), "Check failed: calculator_context");

  // A context's graph status is OK until the manager sets it, which happens before Close.
  EXPECT_TRUE(context->GraphStatus().ok());
  manager_.SetGraphStatusInContext(context, absl::CancelledError("stop"));
  EXPECT_EQ(context->GraphStatus(), absl::CancelledError("stop"));
}

TEST_F(ContextManagerTest, ContextReadsTheNodeThroughItsState) {
  // The options extension set on the node config is read back through the context, via the state
  // that refers to that config.
  node_.mutable_options()->MutableExtension(pellumo::testing::TestCalculatorOptions::ext)
      ->set_value(3);
  CalculatorState state("detector", 2, "FaceDetector", node_, nullptr);
  CalculatorContext context(&state, MakeTagMap({}), MakeTagMap({"out"}));
  EXPECT_EQ(context.NodeName(), "detector");
  EXPECT_EQ(context.NodeId(), 2);
  EXPECT_EQ(context.CalculatorType(), "FaceDetector");
  EXPECT_EQ(context.Options<pellumo::testing::TestCalculatorOptions>().value(), 3);

  OutputStreamSpec spec;
  spec.name = "out";
  context.Outputs().Index(0).SetSpec(&spec);
  // SetOffset writes into the spec of every output, here the single "out" stream.
  context.SetOffset(TimestampDiff(2));
  EXPECT_TRUE(spec.offset_enabled);
  EXPECT_EQ(spec.offset, TimestampDiff(2));

  CalculatorContext orphan(nullptr, MakeTagMap({}), MakeTagMap({}));
  // A context without a state fails a CHECK on any accessor that reads the node.
  EXPECT_DEATH(orphan.NodeName(), "Check failed: calculator_state_");
}

// Invocations are prepared on one thread and recycled on another, as the input and the
// output stream handlers of a parallel node do.
TEST_F(ContextManagerTest, PrepareAndRecycleFromTwoThreads) {
  Start(/*parallel=*/true);
  constexpr int kInvocations = 2000;
  // The scheduler loop never prepares a timestamp more than four ahead of the recycled count, so
  // at most four parallel contexts are active at once.
  constexpr int kMaxInFlight = 4;
  std::atomic<int> prepared{0};
  std::atomic<int> recycled{0};
  std::thread scheduler([&] {
    for (int t = 0; t < kInvocations; ++t) {
      while (t - recycled.load() >= kMaxInFlight) std::this_thread::yield();
      CalculatorContext* context = manager_.PrepareCalculatorContext(Timestamp(t));
      manager_.PushInputTimestampToContext(context, Timestamp(t));
      prepared.store(t + 1);
    }
  });
  WaitWithin("every invocation to be prepared and recycled", [&] {
    while (recycled.load() < kInvocations) {
      // Everything prepared so far has been recycled; wait for the scheduler to prepare more.
      if (recycled.load() == prepared.load()) {
        std::this_thread::yield();
        continue;
      }
      Timestamp front;
      CalculatorContext* context = manager_.GetFrontCalculatorContext(&front);
      // Timestamps are prepared in increasing order, so the front must be the oldest one not yet
      // recycled, and it must be the one at the head of its context's queue.
      ASSERT_EQ(front, Timestamp(recycled.load()));
      ASSERT_EQ(context->InputTimestamp(), front);
      manager_.PopInputTimestampFromContext(context);
      manager_.RecycleCalculatorContext();
      recycled.fetch_add(1);
    }
  });
  // ASSERT inside the lambda ends only the lambda, so fatal failures from it are checked here.
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  scheduler.join();
  // Contexts are reused: never more than the invocations in flight, plus the default one.
  EXPECT_LE(setups_, kMaxInFlight + 1);
  // Cleanup destroys every context of the run, so none stays active.
  manager_.CleanupAfterRun();
  EXPECT_FALSE(manager_.HasActiveContexts());
}

}  // namespace
}  // namespace kaldren
