/*
 * Tests SchedulerQueue by driving it with an executor that holds every handed-over run until the
 * test runs it, and with fake nodes that write their calls into one event log shared with the
 * queue's idle and error callbacks. Each test then compares one exact sequence of busy and idle
 * reports, executor hand-overs, node calls and errors. The cases cover heap order, the run count,
 * same-thread continuations, timing, failures, stop handling and cleanup. One test adds from many
 * threads into a thread pool to check the counts under contention, and the death tests pin down
 * the messages of the queue's CHECKs.
 */
#include "graph/scheduler_queue.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "gmock/gmock.h"
#include "graph/calculator_node.h"
#include "graph/scheduler_test_node.h"
#include "graph/thread_pool_executor.h"
#include "graph_config/status_util.h"
#include "gtest/gtest.h"
#include "platform/foundation/wait_within.h"

namespace kaldren {
namespace internal {
namespace {

using ::platform::foundation::WaitWithin;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using testing::EventLog;
using testing::FakeNode;

// One context serves every invocation: the queue only carries it along and, for a source, hands it
// to SourceProcessOrder; Item's constructor CHECKs only that it is not null.
CalculatorContext* const kContext = testing::FakeContext();

// Keeps every AddTask request until the test runs it.
class ManualExecutor : public Executor {
 public:
  // Only Schedule is overridden, and the tests expect one "executor task" entry for each run the
  // queue hands over, so each AddTask(this) of the queue ends up here.
  explicit ManualExecutor(EventLog* log) : log_(log) {}
  void Schedule(std::function<void()> task) override {
    log_->Add("executor task");
    tasks_.push_back(std::move(task));
  }
  void RunNext() {
    // The task leaves the deque before it runs, so a run it hands over while running is appended
    // behind the remaining tasks rather than run within it.
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    task();
  }
  // The emptiness check is repeated after every task, so runs that tasks hand over while running
  // (a closed continuation gate, say) also run here.
  void RunAll() {
    while (!tasks_.empty()) RunNext();
  }
  size_t size() const { return tasks_.size(); }

 private:
  EventLog* log_;
  std::deque<std::function<void()>> tasks_;
};

class SchedulerQueueTest : public ::testing::Test {
 protected:
  SchedulerQueueTest() : executor_(&log_), queue_(&shared_) {
    // Errors go into the same log as node calls, so a test sees where in the sequence the error
    // callback fired relative to the node's end.
    shared_.error_callback = [this](const absl::Status& status) {
      log_.Add(absl::StrCat("error ", status.message()));
    };
    queue_.SetExecutor(&executor_);
    queue_.SetIdleCallback([this](bool idle) { log_.Add(idle ? "idle" : "busy"); });
  }

  // The fixture keeps every node alive to its end, so a table test may make fresh nodes with
  // repeated ids for each case.
  FakeNode* MakeNode(int id, bool is_source = false, int layer = 0, int64_t order = 0) {
    nodes_.push_back(std::make_unique<FakeNode>(&log_, id, is_source, layer, order));
    return nodes_.back().get();
  }

  // The calls that ran the nodes, without the bookkeeping around them.
  std::vector<std::string> NodeCalls() {
    std::vector<std::string> calls;
    for (std::string& event : log_.Take()) {
      // rfind(prefix, 0) == 0 is a starts-with test; busy, idle, executor, end, opened and error
      // entries are dropped.
      if (event.rfind("open ", 0) == 0 || event.rfind("process ", 0) == 0 ||
          event.rfind("close ", 0) == 0) {
        calls.push_back(std::move(event));
      }
    }
    return calls;
  }

  EventLog log_;
  SchedulerShared shared_;
  ManualExecutor executor_;
  SchedulerQueue queue_;
  std::vector<std::unique_ptr<FakeNode>> nodes_;
};

struct OrderCase {
  const char* name;
  // Tasks queued before the queue runs: {id, is source, layer, source order, is open}.
  struct Task {
    int id;
    bool is_source;
    int layer;
    int64_t order;
    bool open;
  };
  std::vector<Task> tasks;
  std::vector<std::string> expected;
};

// The cases trace the heap ranking: opens outrank everything, lower id first; then non-sources,
// higher id first; then sources by lower layer, earlier source order, lower id. In the first case
// open 5 goes first, then 7 outranks 2.
TEST_F(SchedulerQueueTest, RunsQueuedTasksInPriorityOrder) {
  const std::vector<OrderCase> cases = {
      {"open tasks first, then non-sources with the higher id first",
       {{2, false, 0, 0, false}, {5, false, 0, 0, true}, {7, false, 0, 0, false}},
       {"open 5", "process 7", "process 2"}},
      {"open tasks by lower id",
       {{3, false, 0, 0, true}, {1, false, 0, 0, true}},
       {"open 1", "open 3"}},
      {"non-sources before sources",
       {{9, true, 0, 0, false}, {1, false, 0, 0, false}},
       {"process 1", "process 9"}},
      {"lower layer first regardless of id and order",
       {{1, true, 1, 0, false}, {8, true, 0, 50, false}},
       {"process 8", "process 1"}},
      {"in one layer the earlier source order first",
       {{1, true, 0, 20, false}, {2, true, 0, 10, false}},
       {"process 2", "process 1"}},
      {"equal orders: lower id first",
       {{6, true, 0, 10, false}, {4, true, 0, 10, false}},
       {"process 4", "process 6"}},
      {"opening a source comes before running any node",
       {{1, false, 0, 0, false}, {3, true, 2, 5, true}},
       {"open 3", "process 1"}},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset zeroes the run count, so this case's SetRunning(true) brings it to exactly 1; the
    // previous case left an empty heap, so nothing is stranded.
    queue_.Reset();
    for (const OrderCase::Task& t : c.tasks) {
      FakeNode* node = MakeNode(t.id, t.is_source, t.layer, t.order);
      if (t.open) {
        queue_.AddNodeForOpen(node);
      } else {
        queue_.AddNode(node, kContext);
      }
    }
    // While the run count is not above zero TakeTasksToAdd returns 0, so the adds only raise
    // num_tasks_to_add_.
    EXPECT_EQ(executor_.size(), 0u) << "nothing reaches the executor before the queue runs";
    queue_.SetRunning(true);
    queue_.SubmitWaitingTasksToExecutor();
    // One run per item; each run pops whatever is on top at that moment, so the order comes from
    // the heap and not from the order of hand-over.
    EXPECT_EQ(executor_.size(), c.tasks.size());
    executor_.RunAll();
    EXPECT_EQ(NodeCalls(), c.expected);
  }
}

// Only the first add lifts the unfinished count from 0 and reports busy, and it does so before its
// run reaches the executor; idle follows the last run's decrement back to 0.
TEST_F(SchedulerQueueTest, ReportsBusyBeforeTheExecutorSeesTheTaskAndIdleAfterTheLast) {
  FakeNode* a = MakeNode(1);
  FakeNode* b = MakeNode(2);
  queue_.SetRunning(true);
  queue_.AddNode(a, kContext);
  queue_.AddNode(b, kContext);
  EXPECT_THAT(log_.Take(), ElementsAre("busy", "executor task", "executor task"));
  executor_.RunAll();
  EXPECT_THAT(log_.Take(), ElementsAre("process 2", "end 2", "process 1", "end 1", "idle"));
}

TEST_F(SchedulerQueueTest, WaitingTasksAreHandedOverTogetherOnceRunning) {
  queue_.AddNodeForOpen(MakeNode(1));
  queue_.AddNodeForOpen(MakeNode(2));
  // Both opens are counted as unfinished although neither is handed over, so the queue reports
  // busy once.
  EXPECT_THAT(log_.Take(), ElementsAre("busy"));
  queue_.SubmitWaitingTasksToExecutor();  // not running: nothing moves
  EXPECT_EQ(executor_.size(), 0u);

  queue_.SetRunning(true);
  // SetRunning counts calls: two starts and one stop leave the count at 1, so hand-over stays
  // enabled.
  queue_.SetRunning(true);
  queue_.SetRunning(false);  // the count is still 1
  queue_.AddNodeForOpen(MakeNode(3));  // hands over the two waiting tasks as well
  EXPECT_EQ(executor_.size(), 3u);
  executor_.RunAll();
  EXPECT_THAT(NodeCalls(), ElementsAre("open 1", "open 2", "open 3"));
}

// With a continuation gate, the node that a task makes ready runs next on the same thread
// when the gate allows, in the order the heap would have given, without a run asked of the
// executor; otherwise it is queued as usual.
class SchedulerQueueContinuationTest : public SchedulerQueueTest {
 protected:
  SchedulerQueueContinuationTest() {
    // The gate reads the bool through its argument, so a test or a node hook can flip it in the
    // middle of a run.
    queue_.SetContinuationGate(
        [](void* allow) { return *static_cast<bool*>(allow); }, &allow_continuation_);
  }

  // When `from` ends its invocation, `to` becomes ready.
  void Feed(FakeNode* from, FakeNode* to) {
    // The add runs inside the running task, where the thread's ContinuationSlot names this queue,
    // so the first node added goes into the slot rather than the heap.
    from->on_end_scheduling_ = [this, to](FakeNode*) { queue_.AddNode(to, kContext); };
  }

  bool allow_continuation_ = true;
};

// Trace: three runs are handed over and the first pops 5. Node 3 lands in the slot, but 3 < top 4,
// so 3 enters the heap and 4 runs. The second run pops 3; 6 > top 2, so 6 runs straight away; the
// third run takes 2.
TEST_F(SchedulerQueueContinuationTest, ChainRunsInOneExecutorTaskInHeapOrder) {
  // 5 feeds 3 while 4 waits in the heap: 4 outranks 3 and goes first, 3 takes its place.
  // 3 feeds 6, which outranks 2 (waiting since the start) and runs at once.
  FakeNode* n2 = MakeNode(2);
  FakeNode* n3 = MakeNode(3);
  FakeNode* n4 = MakeNode(4);
  FakeNode* n5 = MakeNode(5);
  FakeNode* n6 = MakeNode(6);
  Feed(n5, n3);
  Feed(n3, n6);
  queue_.SetRunning(true);
  queue_.AddNode(n5, kContext);
  queue_.AddNode(n4, kContext);
  queue_.AddNode(n2, kContext);
  EXPECT_THAT(log_.Take(), ElementsAre("busy", "executor task", "executor task", "executor task"));
  executor_.RunAll();
  EXPECT_THAT(log_.Take(),
              ElementsAre("process 5", "end 5", "process 4", "end 4", "process 3", "end 3",
                          "process 6", "end 6", "process 2", "end 2", "idle"));
  // The two continuations took over the counts of the runs that kept them, so five calls needed
  // only three executor runs and no extra hand-over.
  EXPECT_EQ(executor_.size(), 0u);
}

TEST_F(SchedulerQueueContinuationTest, ClosedGateOrStoppedQueueQueuesTheNodeAsUsual) {
  FakeNode* n1 = MakeNode(1);
  FakeNode* n2 = MakeNode(2);
  Feed(n1, n2);
  queue_.SetRunning(true);

  // With the gate closed the slot's item is pushed with takes_over_count, so the first run ends
  // without lowering the count: no idle between the two calls and no second busy.
  allow_continuation_ = false;
  queue_.AddNode(n1, kContext);
  executor_.RunAll();
  EXPECT_THAT(log_.Take(), ElementsAre("busy", "executor task", "process 1", "end 1",
                                       "executor task", "process 2", "end 2", "idle"));

  // Stopped while its task runs: the node waits until the queue runs again, and the queue
  // stays busy meanwhile.
  allow_continuation_ = true;
  n1->on_end_scheduling_ = [this, n2](FakeNode*) {
    // The run count drops to 0, so the item leaves the slot for the heap but TakeTasksToAdd hands
    // nothing over, and the kept count holds the queue busy.
    queue_.SetRunning(false);
    queue_.AddNode(n2, kContext);
  };
  queue_.AddNode(n1, kContext);
  executor_.RunAll();
  EXPECT_THAT(log_.Take(), ElementsAre("busy", "executor task", "process 1", "end 1"));
  queue_.SetRunning(true);
  queue_.SubmitWaitingTasksToExecutor();
  executor_.RunAll();
  EXPECT_THAT(log_.Take(), ElementsAre("executor task", "process 2", "end 2", "idle"));
}

TEST_F(SchedulerQueueContinuationTest, TimerCountsEveryCallOfAChainAndNothingBetweenTasks) {
  // Three nodes of 2 ms each run as one chain; the gate then sends a fourth through the
  // heap, and the time the thread spends away from the queue before running it is no
  // calculator time.
  FakeNode* n1 = MakeNode(1);
  FakeNode* n2 = MakeNode(2);
  FakeNode* n3 = MakeNode(3);
  FakeNode* n4 = MakeNode(4);
  for (FakeNode* node : {n1, n2, n3, n4}) node->sleep_in_calls_ = absl::Milliseconds(2);
  Feed(n1, n2);
  Feed(n2, n3);
  n3->on_end_scheduling_ = [this, n4](FakeNode*) {
    allow_continuation_ = false;
    queue_.AddNode(n4, kContext);
  };
  // The timer's figures are in microseconds, as the comparisons with kGapMicros below assume.
  shared_.timer.StartRun();
  queue_.SetRunning(true);
  queue_.AddNode(n1, kContext);
  // This single run chains n1, n2 and n3 and times them as one span; closing the gate in n3's hook
  // makes the queue record that span before pushing n4 into the heap.
  executor_.RunNext();
  // The gap is far longer than the four calls, so that a busy machine stretching the calls
  // cannot make them look like the gap.
  constexpr int64_t kGapMicros = 200000;
  absl::SleepFor(absl::Microseconds(kGapMicros));
  executor_.RunAll();
  shared_.timer.EndRun();
  const SchedulerTimes times = shared_.timer.GetSchedulerTimes();
  // Four process calls of 2 ms each give at least 8000 microseconds; the 200 ms sleep between the
  // two runs is outside every timed span.
  EXPECT_GE(times.total_run_time, 8000);
  EXPECT_LT(times.total_run_time, kGapMicros);
  // total_time spans StartRun to EndRun, so it must also cover the gap.
  EXPECT_GE(times.total_time, times.total_run_time + kGapMicros);
}

TEST_F(SchedulerQueueTest, OpenFailureGoesToTheErrorCallbackAndSkipsNodeOpened) {
  FakeNode* ok = MakeNode(1);
  FakeNode* failing = MakeNode(2);
  failing->open_result_ = absl::InternalError("open failed");
  queue_.SetRunning(true);
  // The failing node is added first, but opens rank by lower id, so node 1 opens first; a failed
  // open skips NodeOpened, and open tasks log no end because only RunCalculatorNode calls
  // EndScheduling.
  queue_.AddNodeForOpen(failing);
  queue_.AddNodeForOpen(ok);
  executor_.RunAll();
  EXPECT_THAT(log_.Take(), ElementsAre("busy", "executor task", "executor task", "open 1",
                                       "opened 1", "open 2", "error open failed", "idle"));
}

TEST_F(SchedulerQueueTest, ProcessFailureIsReportedAndSchedulingStillEnds) {
  FakeNode* node = MakeNode(4);
  node->process_result_ = absl::UnknownError("bad input");
  queue_.SetRunning(true);
  queue_.AddNode(node, kContext);
  executor_.RunAll();
  // The error callback fires before EndScheduling, and in_flight_ back at 0 shows the slot taken
  // when the node was queued was given back.
  EXPECT_THAT(log_.Take(), ElementsAre("busy", "executor task", "process 4",
                                       "error bad input", "end 4", "idle"));
  EXPECT_FALSE(shared_.stopping);
  EXPECT_EQ(node->in_flight_, 0);
}

TEST_F(SchedulerQueueTest, StopStatusOfANonSourceClosesSourcesInsteadOfRunningThem) {
  FakeNode* sink = MakeNode(5);
  sink->process_result_ = tool::StatusStop();
  FakeNode* source = MakeNode(1, /*is_source=*/true);
  queue_.SetRunning(true);
  queue_.AddNode(sink, kContext);
  executor_.RunAll();
  EXPECT_TRUE(shared_.stopping);
  // The stop status only sets shared_.stopping; nothing reaches the error callback.
  EXPECT_THAT(NodeCalls(), ElementsAre("process 5")) << "the stop status is no error";

  queue_.AddNode(source, kContext);
  executor_.RunAll();
  // While stopping, a source's task calls CloseNode with an OK status and graph_run_ended false
  // instead of ProcessNode.
  EXPECT_THAT(NodeCalls(), ElementsAre("close 1 ok running"));
  EXPECT_EQ(source->processed_, 0);
  EXPECT_EQ(source->in_flight_, 0) << "scheduling ends after the close";

  // Non-sources still run while sources are being stopped.
  FakeNode* other = MakeNode(6);
  queue_.AddNode(other, kContext);
  executor_.RunAll();
  EXPECT_THAT(NodeCalls(), ElementsAre("process 6"));
}

TEST_F(SchedulerQueueTest, CloseFailureWhileStoppingIsReported) {
  shared_.stopping = true;
  FakeNode* source = MakeNode(1, /*is_source=*/true);
  source->close_result_ = absl::InternalError("close failed");
  queue_.SetRunning(true);
  queue_.AddNode(source, kContext);
  executor_.RunAll();
  EXPECT_THAT(log_.Take(), ElementsAre("busy", "executor task", "close 1 ok running",
                                       "error close failed", "end 1", "idle"));
}

TEST_F(SchedulerQueueTest, NothingIsQueuedOnceTheRunHasAnError) {
  // has_error is checked before TryToBeginScheduling, so nothing is counted, no slot is taken and
  // no busy report is made.
  shared_.has_error = true;
  queue_.SetRunning(true);
  queue_.AddNode(MakeNode(1), kContext);
  queue_.AddNodeForOpen(MakeNode(2));
  EXPECT_THAT(log_.Take(), IsEmpty());
  EXPECT_EQ(nodes_[0]->in_flight_, 0) << "no slot is taken for a dropped invocation";
}

TEST_F(SchedulerQueueTest, RefusedSourceIsNotQueued) {
  FakeNode* source = MakeNode(1, /*is_source=*/true);
  // The test expects a max_in_flight_ of 0 to make TryToBeginScheduling refuse; for a source the
  // refusal returns quietly.
  source->max_in_flight_ = 0;
  queue_.SetRunning(true);
  queue_.AddNode(source, kContext);
  EXPECT_THAT(log_.Take(), IsEmpty());
}

TEST_F(SchedulerQueueTest, CleanupDropsWaitingItemsAndReportsIdle) {
  queue_.AddNodeForOpen(MakeNode(1));
  queue_.AddNode(MakeNode(2), kContext);
  // Neither item was handed over, so num_tasks_to_add_ equals the heap size (2) and pending is 2 -
  // 2 - 0 = 0; both checks pass and the count of 2 falls to 0 with an idle report.
  queue_.CleanupAfterRun();
  EXPECT_THAT(log_.Take(), ElementsAre("busy", "idle"));
  // An idle queue stays quiet.
  queue_.CleanupAfterRun();
  EXPECT_THAT(log_.Take(), IsEmpty());
  // The queue is empty: the next run starts from nothing.
  queue_.SetRunning(true);
  queue_.SubmitWaitingTasksToExecutor();
  EXPECT_EQ(executor_.size(), 0u);
}

TEST_F(SchedulerQueueTest, TimerSumsTheTimeSpentInNodeCalls) {
  FakeNode* node = MakeNode(1);
  node->sleep_in_calls_ = absl::Milliseconds(2);
  shared_.timer.StartRun();
  queue_.SetRunning(true);
  queue_.AddNodeForOpen(node);
  // The same node is opened and then run; without a gate each run is timed on its own, giving two
  // 2 ms spans.
  queue_.AddNode(node, kContext);
  executor_.RunAll();
  shared_.timer.EndRun();
  const SchedulerTimes times = shared_.timer.GetSchedulerTimes();
  EXPECT_GE(times.total_run_time, 4000);
  EXPECT_GE(times.total_time, times.total_run_time);
}

TEST(DelegatingExecutorTest, HandsEveryTaskToItsFunction) {
  std::vector<std::function<void()>> handed;
  // DelegatingExecutor only forwards: nothing runs until the test calls the handed tasks.
  DelegatingExecutor executor(
      [&handed](std::function<void()> task) { handed.push_back(std::move(task)); });
  int runs = 0;
  executor.Schedule([&runs] { ++runs; });
  executor.Schedule([&runs] { runs += 10; });
  EXPECT_EQ(runs, 0);
  ASSERT_EQ(handed.size(), 2u);
  for (auto& task : handed) task();
  EXPECT_EQ(runs, 11);
}

// Many threads add tasks while pool workers run them: every task runs once, and every report
// of going busy is matched by one of going idle. (The two reports of one transition may
// arrive in either order: they are made after the queue's lock is released.)
TEST(SchedulerQueueThreadsTest, ConcurrentAddsAndRunsKeepTheCountsRight) {
  EventLog log;
  SchedulerShared shared;
  shared.error_callback = [](const absl::Status&) { ADD_FAILURE() << "no error expected"; };
  constexpr int kNodes = 8;
  constexpr int kTasksPerNode = 200;
  std::vector<std::unique_ptr<FakeNode>> nodes;
  for (int i = 0; i < kNodes; ++i) {
    nodes.push_back(std::make_unique<FakeNode>(&log, i));
    // A refused non-source would fail AddNode's CHECK, so each node accepts all its invocations
    // even while none of them has run.
    nodes.back()->max_in_flight_ = kTasksPerNode;
  }
  std::mutex mutex;
  std::condition_variable cv;
  int busy_reports = 0;
  int idle_reports = 0;
  {
    SchedulerQueue queue(&shared);
    ThreadPoolExecutor executor(4);  // joins its workers before the queue goes
    queue.SetExecutor(&executor);
    queue.SetIdleCallback([&](bool idle) {
      std::lock_guard<std::mutex> lock(mutex);
      ++(idle ? idle_reports : busy_reports);
      cv.notify_all();
    });
    queue.SetRunning(true);
    std::vector<std::thread> adders;
    for (int i = 0; i < kNodes; ++i) {
      adders.emplace_back([&queue, node = nodes[i].get()] {
        for (int t = 0; t < kTasksPerNode; ++t) queue.AddNode(node, kContext);
      });
    }
    for (std::thread& t : adders) t.join();
    std::unique_lock<std::mutex> lock(mutex);
    // Reports are made after the queue's lock is released and may trail the last process call, so
    // the wait also requires that busy and idle reports match.
    WaitWithin("every task to run and the queue to report idle", [&] {
      cv.wait(lock, [&] {
        int processed = 0;
        for (const auto& node : nodes) processed += node->processed_;
        return processed == kNodes * kTasksPerNode && busy_reports == idle_reports;
      });
    });
  }
  EXPECT_GE(busy_reports, 1);
  for (const auto& node : nodes) {
    EXPECT_EQ(node->processed_, kTasksPerNode);
    EXPECT_EQ(node->in_flight_, 0);
  }
}

using SchedulerQueueDeathTest = SchedulerQueueTest;

TEST_F(SchedulerQueueDeathTest, BrokenInvariantsEndTheProcess) {
  EXPECT_DEATH(queue_.RunNextTask(),
               "Check failed: !queue_.empty\\(\\) Called RunNextTask when the queue is "
               "empty. This should not happen.");
  // Each EXPECT_DEATH runs in a child process, so the queue the parent keeps is left as it was.
  EXPECT_DEATH(SchedulerQueue::Item(nullptr), "Check failed: node");
  EXPECT_DEATH(SchedulerQueue::Item(MakeNode(1), nullptr), "Check failed: cc");

  FakeNode* busy = MakeNode(2);
  busy->max_in_flight_ = 0;
  // A refused non-source is fatal; the message carries the node's DebugName.
  EXPECT_DEATH(queue_.AddNode(busy, kContext), "Check failed: node->IsSource\\(\\) \\[node 2\\]");

  FakeNode* closed = MakeNode(3);
  // Not running, so the open stays in the heap; marking the node closed afterwards makes
  // PopTopLocked's CheckNotClosed fail.
  queue_.AddNodeForOpen(closed);
  closed->closed_ = true;
  EXPECT_DEATH(queue_.RunNextTask(),
               "Check failed: !node->Closed\\(\\) Scheduled a node that was closed. This "
               "should not happen.");
}

TEST_F(SchedulerQueueDeathTest, SourceReturningTheStopStatusIsFatal) {
  FakeNode* source = MakeNode(1, /*is_source=*/true);
  source->process_result_ = tool::StatusStop();
  queue_.SetRunning(true);
  queue_.AddNode(source, kContext);
  // A source's stop status reaches RunCalculatorNode's CHECK that only a non-source returns it.
  EXPECT_DEATH(executor_.RunAll(), "Check failed: !node->IsSource\\(\\)");
}

TEST_F(SchedulerQueueDeathTest, CleanupWithUnfinishedTasksIsFatal) {
  queue_.SetRunning(true);
  queue_.AddNodeForOpen(MakeNode(1));  // handed over, never run
  // The open was handed over, so num_tasks_to_add_ is 0 while one item is unfinished: pending is 1
  // - 0 - 0 = 1.
  EXPECT_DEATH(queue_.CleanupAfterRun(), "Check failed: num_pending_tasks_ == 0 \\(1 vs. 0\\)");
  // Reset marks the heap's single item as stranded, so pending becomes 0, but num_tasks_to_add_ is
  // now 0 against a heap of 1.
  queue_.Reset();
  EXPECT_DEATH(queue_.CleanupAfterRun(),
               "Check failed: num_tasks_to_add_ == queue_.size\\(\\) \\(0 vs. 1\\)");
}

}  // namespace
}  // namespace internal
}  // namespace kaldren
