// The graph runtime's calls that keep a function or pointer for later, given a null one: each
// refuses it at the call, naming the call and the parameter, and the object goes on working
// (driven to where the null would have been used: a packet through an observer, a task on a
// worker, a run of the graph).
#include <atomic>
#include <cctype>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "base/status.h"
#include "base/testing/null_argument_table.h"
#include "graph/calculator_graph.h"
#include "graph/calculators/callback_packet_calculator.h"
#include "graph/executor.h"
#include "graph/gpu_resources.h"
#include "graph/packet.h"
#include "graph/stream_handler/default_input_stream_handler.h"
#include "graph/stream_handler/in_order_output_stream_handler.h"
#include "graph/thread_pool.h"
#include "graph/thread_pool_executor.h"
#include "graph/timestamp.h"
#include "graph/tool/sink.h"
#include "graph/validated_graph_config.h"
#include "gtest/gtest.h"
#include "platform/foundation/wait_within.h"

namespace kaldren {
namespace {

using ::base::testing::Refusal;
using ::base::testing::RefusalOf;

using ::platform::foundation::WaitUntilDoneWithin;
using ::platform::foundation::WaitWithin;

// Builds a config whose only content is the graph input stream "in", with no nodes, so an observer
// of "in" sees exactly the packets added to that stream.
pellumo::CalculatorGraphConfig InOnly() {
  // Links in the stream handlers, which register themselves by name.
  EXPECT_STRNE(typeid(DefaultInputStreamHandler).name(), "");
  EXPECT_STRNE(typeid(InOrderOutputStreamHandler).name(), "");
  pellumo::CalculatorGraphConfig config;
  config.add_input_stream("in");
  return config;
}

// Observes "in" of an initialised `graph`, sends one packet through a run and answers how many
// packets the observer saw.
int PacketsThroughARun(CalculatorGraph& graph, const std::map<std::string, Packet>& side = {}) {
  // Atomic because the observer callback and the final load may run on different threads.
  std::atomic<int> seen{0};
  EXPECT_TRUE(graph
                  .ObserveOutputStream("in",
                                       [&seen](const Packet&) {
                                         ++seen;
                                         return absl::OkStatus();
                                       })
                  .ok());
  // The side packets go to the run; only the AddMultiStreamCallback row passes any, the one its
  // sink needs.
  EXPECT_TRUE(graph.StartRun(side).ok());
  // One packet at timestamp 1, so a working observer reports a count of exactly 1; the value 7
  // plays no part.
  EXPECT_TRUE(graph.AddPacketToInputStream("in", MakePacket<int>(7).At(Timestamp(1))).ok());
  // Closing every input lets the run end, without which the wait below could not see the graph
  // done.
  EXPECT_TRUE(graph.CloseAllInputStreams().ok());
  const absl::Status done = WaitUntilDoneWithin(graph);
  EXPECT_TRUE(done.ok()) << done;
  return seen.load();
}

// Runs `task` through `executor` and waits for it.
bool RunsATask(Executor& executor) {
  // The future becomes ready only once the scheduled task has actually run on the executor's
  // thread.
  std::promise<void> ran;
  std::future<void> ran_future = ran.get_future();
  executor.Schedule([&ran] { ran.set_value(); });
  WaitWithin("the scheduled task", [&] { ran_future.wait(); });
  // Reached only after the wait returns, so callers' EXPECT_TRUE records that a task still ran
  // after the refusal.
  return true;
}

// Non-null GPU resources with no executors and a node preparation that does nothing, so a graph
// can accept them and still run without a GPU.
class NoGpuResources : public pellumo::GpuResources {
 public:
  void PrepareGpuNode(CalculatorNode* /*node*/) override {}
  const std::map<std::string, std::shared_ptr<Executor>>& GetGpuExecutors() const override {
    return executors_;
  }

 private:
  std::map<std::string, std::shared_ptr<Executor>> executors_;
};

// Each row's run performs a refused call, drives the object on, and returns the refusal text it
// caught, which must equal the row's expected message.
class GraphNullArgumentTest : public ::testing::TestWithParam<::base::testing::NullArgumentRow> {};

TEST_P(GraphNullArgumentTest, RefusedAtTheCallAndTheObjectGoesOnWorking) {
  EXPECT_EQ(GetParam().run(), GetParam().refusal);
}

const std::vector<::base::testing::NullArgumentRow>& Rows() {
  // Allocated once and never destroyed, so the rows stay valid for the whole test run without a
  // destructor at exit.
  static const auto* rows = new std::vector<::base::testing::NullArgumentRow>{
      {"ObserveOutputStream",
       "CalculatorGraph::ObserveOutputStream: packet_callback must not be empty",
       [] {
         CalculatorGraph graph;
         EXPECT_TRUE(graph.Initialize(InOnly()).ok());
         // The refused call happens on an initialised graph, and the same graph must then still
         // observe and run.
         std::string refusal = Refusal([&] { return graph.ObserveOutputStream("in", nullptr); });
         EXPECT_EQ(PacketsThroughARun(graph), 1);
         return refusal;
       }},
      {"SetExecutor", "CalculatorGraph::SetExecutor: executor must not be null",
       [] {
         CalculatorGraph graph;
         // The default executor: the run's tasks would go to it.
         std::string refusal = Refusal([&] { return graph.SetExecutor("", nullptr); });
         // Initialising after the refused SetExecutor still works, and the run then goes through
         // the graph's own default executor.
         EXPECT_TRUE(graph.Initialize(InOnly()).ok());
         EXPECT_EQ(PacketsThroughARun(graph), 1);
         return refusal;
       }},
      {"SetGpuResources", "CalculatorGraph::SetGpuResources: resources must not be null",
       [] {
         CalculatorGraph graph;
         std::string refusal = Refusal([&] { return graph.SetGpuResources(nullptr); });
         // A real resources object is still accepted after the refusal, so the null left no
         // lasting failure on the graph.
         EXPECT_TRUE(graph.SetGpuResources(std::make_shared<NoGpuResources>()).ok());
         EXPECT_TRUE(graph.Initialize(InOnly()).ok());
         EXPECT_EQ(PacketsThroughARun(graph), 1);
         return refusal;
       }},
      {"Initialize", "CalculatorGraph::Initialize: validated_graph must not be null",
       [] {
         CalculatorGraph graph;
         // A null validated graph with empty side packets; the Initialize below must still
         // succeed, showing the refused call left the graph uninitialised.
         std::string refusal = Refusal([&] { return graph.Initialize(nullptr, {}); });
         EXPECT_TRUE(graph.Initialize(InOnly()).ok());
         EXPECT_EQ(PacketsThroughARun(graph), 1);
         return refusal;
       }},
      {"AddMultiStreamCallback", "AddMultiStreamCallback: callback must not be empty",
       [] {
         pellumo::CalculatorGraphConfig config = InOnly();
         // Filled by AddMultiStreamCallback with the side packet its added node needs; it is
         // handed to the run below.
         std::pair<std::string, Packet> side_packet;
         std::string refusal = Refusal([&] {
           tool::AddMultiStreamCallback({"in"}, nullptr, &config, &side_packet);
           return absl::OkStatus();
         });
         // The refused call must leave the config untouched: still no nodes.
         EXPECT_EQ(config.node_size(), 0);
         std::atomic<int> calls{0};
         // The same call with a real callback, which must then see the run's single packet exactly
         // once.
         tool::AddMultiStreamCallback(
             {"in"}, [&calls](const std::vector<Packet>&) { ++calls; }, &config, &side_packet);
         CalculatorGraph graph;
         EXPECT_TRUE(graph.Initialize(config).ok());
         EXPECT_EQ(PacketsThroughARun(graph, {side_packet}), 1);
         EXPECT_EQ(calls.load(), 1);
         return refusal;
       }},
      {"RegisterCallbackPacketTarget", "RegisterCallbackPacketTarget: target must not be null",
       [] {
         constexpr auto kVector = pellumo::CallbackPacketCalculatorOptions::VECTOR_PACKET;
         std::string refusal = RefusalOf([] { RegisterCallbackPacketTarget(kVector, nullptr); });
         // The null target must not have been registered under the VECTOR_PACKET kind.
         EXPECT_FALSE(IsRegisteredCallbackPacketTarget(kVector, nullptr));
         // A sink that registers its target still gets the run's packets.
         pellumo::CalculatorGraphConfig config = InOnly();
         std::vector<Packet> dumped;
         // The vector sink registers its own target and collects the run's packets into `dumped`.
         tool::AddVectorSink("in", &config, &dumped);
         CalculatorGraph graph;
         EXPECT_TRUE(graph.Initialize(config).ok());
         EXPECT_EQ(PacketsThroughARun(graph), 1);
         EXPECT_EQ(dumped.size(), 1u);
         return refusal;
       }},
      {"ThreadPoolExecutor::Schedule", "ThreadPoolExecutor::Schedule: task must not be empty",
       [] {
         // One worker thread, enough for the single task RunsATask schedules.
         ThreadPoolExecutor executor(1);
         std::string refusal = Refusal([&] {
           executor.Schedule(nullptr);
           return absl::OkStatus();
         });
         EXPECT_TRUE(RunsATask(executor));
         return refusal;
       }},
      {"Executor::AddTask", "Executor::AddTask: task_queue must not be null",
       [] {
         // Only the null task queue is refused here; the executor must still run a scheduled
         // function afterwards.
         ThreadPoolExecutor executor(1);
         std::string refusal = Refusal([&] {
           executor.AddTask(nullptr);
           return absl::OkStatus();
         });
         EXPECT_TRUE(RunsATask(executor));
         return refusal;
       }},
      {"ThreadPool::Schedule", "ThreadPool::Schedule: task must not be empty",
       [] {
         std::promise<void> ran;
         std::future<void> ran_future = ran.get_future();
         std::string refusal;
         {
           // Scoped so the pool is destroyed before returning; `ran` is declared outside and so
           // outlives the pool and its task.
           ThreadPool pool(1);
           // Workers must be started, or the task scheduled after the refusal would never run.
           EXPECT_TRUE(pool.StartWorkers().ok());
           refusal = Refusal([&] {
             pool.Schedule(nullptr);
             return absl::OkStatus();
           });
           pool.Schedule([&ran] { ran.set_value(); });
           WaitWithin("the pool's task", [&] { ran_future.wait(); });
         }
         return refusal;
       }},
  };
  return *rows;
}

// Each instance is named from its row through NullArgumentRowName.
INSTANTIATE_TEST_SUITE_P(Calls, GraphNullArgumentTest, ::testing::ValuesIn(Rows()),
                         ::base::testing::NullArgumentRowName);

}  // namespace
}  // namespace kaldren
