/*
 * Tests CalculatorNode by running small test calculators through a hand-built graph and checking
 * the order of the events they log. The calculators below write open, process and close lines into
 * one shared log, and each test compares what it takes from that log with the expected sequence.
 * MiniGraph validates a config, builds the stream and side-packet arrays, and creates one
 * CalculatorNode per calculator. Its Run wires each node's callbacks to a Scheduler, opens the
 * nodes that are ready, waits for the scheduler and combines the recorded errors. Pipeline and
 * SidePackets build the common source, double, sink config and its inputs. Initialize must succeed
 * before Run, and SetUp empties the log before each test.
 */
#include "graph/calculator_node.h"

#include <map>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "absl/strings/str_cat.h"
#include "base/status_macros.h"
#include "gmock/gmock.h"
#include "graph/calculator_base.h"
#include "graph/calculator_context.h"
#include "graph/calculator_context_manager.h"
#include "graph/calculator_static_access.h"
#include "graph/config_test_util.h"
#include "graph/counter_factory.h"
#include "graph/graph_service.h"
#include "graph/output_side_packet_impl.h"
#include "graph/output_stream_manager.h"
#include "graph/registration_macros.h"
#include "graph/scheduler.h"
#include "graph/scheduler_test_node.h"
#include "graph/stream_handler/default_input_stream_handler.h"
#include "graph/stream_handler/in_order_output_stream_handler.h"
#include "graph/thread_pool_executor.h"
#include "graph/validated_graph_config.h"
#include "graph_config/default_input_stream_handler.pb.h"
#include "graph_config/status_util.h"
#include "gtest/gtest.h"
#include "platform/foundation/wait_within.h"

namespace kaldren {
namespace {

using ::platform::foundation::WaitUntilDoneWithin;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_util::AddNode;

// One event log for the whole process, allocated on first use and never deleted; every test
// calculator appends to it, and tests drain it with Take.
internal::testing::EventLog& Log() {
  static auto* log = new internal::testing::EventLog;
  return *log;
}

// NodeTestServiceUser asks for the first key as required and the second as optional; the services
// map given to Run is keyed by these names.
const GraphService<int> kRequiredService("node_test_required");
const GraphService<int> kOptionalService("node_test_optional");

// What a test calculator does wrong, from its optional side packet "FAIL".
std::string FailMode(CalculatorContext* cc) {
  // Returns an empty string when no FAIL side packet is present, so every mode comparison fails
  // and the calculator behaves normally.
  return cc->InputSidePackets().HasTag("FAIL") ? cc->InputSidePackets().Tag("FAIL").Get<std::string>()
                                               : "";
}

// Status codes are printed as numbers, e.g. NotFound gives "error 5" and DataLoss gives "error
// 15", which is what the failure cases' expected logs match.
std::string StatusWord(const absl::Status& status) {
  return status.ok() ? "ok" : absl::StrCat("error ", static_cast<int>(status.code()));
}

// Emits 0 .. COUNT-1 at the timestamps of the same value, then stops; COUNT -1 never stops.
class NodeTestSource : public CalculatorBase {
 public:
  // No input streams, only an output, so the node counts as a source (node 0 in the first test).
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Outputs().Index(0).Set<int>();
    cc->InputSidePackets().Tag("COUNT").Set<int>();
    return absl::OkStatus();
  }
  absl::Status Open(CalculatorContext* cc) override {
    Log().Add(absl::StrCat("open ", cc->NodeName()));
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    // A source gets no input packets, so every call is expected to run at timestamp 0 whatever
    // timestamp it gives its output.
    EXPECT_EQ(cc->InputTimestamp(), Timestamp(0)) << "a source always sees timestamp 0";
    // With COUNT 3 the first three calls emit 0, 1 and 2 at timestamps 0, 1 and 2, and the fourth
    // returns the stop status, after which the source closes with an OK graph status. COUNT 0
    // stops on the first call without emitting.
    if (next_ == cc->InputSidePackets().Tag("COUNT").Get<int>()) return tool::StatusStop();
    cc->Outputs().Index(0).AddPacket(MakePacket<int>(next_).At(Timestamp(next_)));
    ++next_;
    return absl::OkStatus();
  }
  absl::Status Close(CalculatorContext* cc) override {
    Log().Add(absl::StrCat("close ", cc->NodeName(), " ", StatusWord(cc->GraphStatus())));
    return absl::OkStatus();
  }

 private:
  // Per instance; the first test shows each run gets a fresh calculator, so this starts at 0
  // again.
  int next_ = 0;
};
REGISTER_CALCULATOR(NodeTestSource);

// Doubles its input; fails in the phase its "FAIL" side packet names.
class NodeTestDouble : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).Set<int>();
    cc->Outputs().Index(0).Set<int>();
    // FAIL is declared only when the config supplies it, which Pipeline does only for a non-empty
    // mode.
    if (cc->InputSidePackets().HasTag("FAIL")) cc->InputSidePackets().Tag("FAIL").Set<std::string>();
    return absl::OkStatus();
  }
  absl::Status Open(CalculatorContext* cc) override {
    Log().Add(absl::StrCat("open ", cc->NodeName()));
    // The two stop modes are used by the death test: a stop status from Open or Close of this
    // non-source node ends the process.
    if (FailMode(cc) == "open") return absl::NotFoundError("no model");
    if (FailMode(cc) == "open_stop") return tool::StatusStop();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    if (FailMode(cc) == "process") return absl::DataLossError("bad frame");
    const int value = cc->Inputs().Index(0).Value().Get<int>();
    // The output keeps the input timestamp, so value 1 at timestamp 1 becomes "sink 2@1".
    cc->Outputs().Index(0).AddPacket(MakePacket<int>(2 * value).At(cc->InputTimestamp()));
    return absl::OkStatus();
  }
  absl::Status Close(CalculatorContext* cc) override {
    Log().Add(absl::StrCat("close ", cc->NodeName(), " ", StatusWord(cc->GraphStatus())));
    // The close line is logged before the failure is returned, so it shows the graph status this
    // node saw and not its own error.
    if (FailMode(cc) == "close") return absl::AbortedError("flush failed");
    if (FailMode(cc) == "close_stop") return tool::StatusStop();
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(NodeTestDouble);

// Logs every input; with "STOP_AFTER" returns the stop status after that many.
class NodeTestSink : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).Set<int>();
    // STOP_AFTER is optional and is declared only when the config names it.
    if (cc->InputSidePackets().HasTag("STOP_AFTER")) {
      cc->InputSidePackets().Tag("STOP_AFTER").Set<int>();
    }
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override {
    // Lines look like "sink 4@2" (value 4 at timestamp 2); tests pick them out by the "sink "
    // prefix.
    Log().Add(absl::StrCat("sink ", cc->Inputs().Index(0).Value().Get<int>(), "@",
                           cc->InputTimestamp().Value()));
    ++seen_;
    // This is a stop status from a non-source Process; the stop test shows it ends the run with OK
    // and the source still closes with "ok".
    if (cc->InputSidePackets().HasTag("STOP_AFTER") &&
        seen_ == cc->InputSidePackets().Tag("STOP_AFTER").Get<int>()) {
      return tool::StatusStop();
    }
    return absl::OkStatus();
  }
  absl::Status Close(CalculatorContext* cc) override {
    Log().Add(absl::StrCat("close ", cc->NodeName(), " ", StatusWord(cc->GraphStatus())));
    return absl::OkStatus();
  }

 private:
  int seen_ = 0;
};
REGISTER_CALCULATOR(NodeTestSink);

// No streams: turns side packet IN into OUT = IN + 1 when opened.
class NodeTestSidePacketMaker : public CalculatorBase {
 public:
  // Side packets only and no streams; the side-packet test checks that such a node is not a
  // source.
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->InputSidePackets().Tag("IN").Set<int>();
    cc->OutputSidePackets().Tag("OUT").Set<int>();
    return absl::OkStatus();
  }
  absl::Status Open(CalculatorContext* cc) override {
    Log().Add(absl::StrCat("open ", cc->NodeName()));
    // With IN 41 this sets OUT to 42, which the reader logs as "read 42".
    cc->OutputSidePackets().Tag("OUT").Set(
        MakePacket<int>(cc->InputSidePackets().Tag("IN").Get<int>() + 1));
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override { return absl::OkStatus(); }
  absl::Status Close(CalculatorContext* cc) override {
    Log().Add(absl::StrCat("close ", cc->NodeName(), " ", StatusWord(cc->GraphStatus())));
    return absl::OkStatus();
  }
};
REGISTER_CALCULATOR(NodeTestSidePacketMaker);

// Reads a side packet made by another node.
class NodeTestSidePacketReader : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->InputSidePackets().Tag("VALUE").Set<int>();
    cc->Outputs().Index(0).Set<int>();
    return absl::OkStatus();
  }
  absl::Status Open(CalculatorContext* cc) override {
    // The value comes from the maker's output side packet, so this line shows the maker ran first.
    Log().Add(absl::StrCat("read ", cc->InputSidePackets().Tag("VALUE").Get<int>()));
    return absl::OkStatus();
  }
  // Returns the stop status on its first call, so it emits nothing on its output stream.
  absl::Status Process(CalculatorContext* cc) override { return tool::StatusStop(); }
};
REGISTER_CALCULATOR(NodeTestSidePacketReader);

// Asks for an input stream handler in its contract.
class NodeTestHandlerChooser : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).Set<int>();
    // Names a handler that nothing registers; the handler test shows Initialize fails with it
    // unless the node's config names a registered handler.
    cc->SetInputStreamHandler("NodeTestMissingHandler");
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override { return absl::OkStatus(); }
};
REGISTER_CALCULATOR(NodeTestHandlerChooser);

// Declares one required and one optional service; the services test shows a run without the
// required one fails with an Internal error.
class NodeTestServiceUser : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Index(0).Set<int>();
    cc->UseService(kRequiredService);
    cc->UseService(kOptionalService).Optional();
    return absl::OkStatus();
  }
  absl::Status Process(CalculatorContext* cc) override { return absl::OkStatus(); }
};
REGISTER_CALCULATOR(NodeTestServiceUser);

// The graph around the nodes, as small as the nodes need: stream and side-packet arrays,
// a scheduler, and the callbacks a graph binds.
class MiniGraph : public internal::SchedulerGraph {
 public:
  // With no executor given, tasks go to app_thread_executor_, which queues them on the scheduler
  // as application-thread tasks; a passed executor (the thread pool test) replaces it.
  explicit MiniGraph(Executor* executor = nullptr) : scheduler_(this) {
    scheduler_.SetExecutor(executor != nullptr ? executor : &app_thread_executor_);
  }

  // Validates the config, then builds one manager per input stream, output stream and output side
  // packet in the validated order, and one CalculatorNode per calculator, indexed as in the
  // config.
  absl::Status Initialize(const pellumo::CalculatorGraphConfig& config) {
    RETURN_IF_ERROR(validated_.Initialize(config));
    const auto& inputs = validated_.InputStreamInfos();
    // Nodes get raw pointers into these arrays, so the arrays must outlive the nodes and must not
    // be reallocated after Initialize.
    input_streams_ = std::make_unique<InputStreamManager[]>(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
      RETURN_IF_ERROR(input_streams_[i].Initialize(inputs[i].name, inputs[i].packet_type,
                                                   inputs[i].back_edge));
    }
    const auto& outputs = validated_.OutputStreamInfos();
    num_output_streams_ = outputs.size();
    output_streams_ = std::make_unique<OutputStreamManager[]>(outputs.size());
    for (size_t i = 0; i < outputs.size(); ++i) {
      RETURN_IF_ERROR(output_streams_[i].Initialize(outputs[i].name, outputs[i].packet_type));
    }
    const auto& side_packets = validated_.OutputSidePacketInfos();
    num_side_packets_ = side_packets.size();
    side_packets_ = std::make_unique<OutputSidePacketImpl[]>(side_packets.size());
    for (size_t i = 0; i < side_packets.size(); ++i) {
      RETURN_IF_ERROR(
          side_packets_[i].Initialize(side_packets[i].name, side_packets[i].packet_type));
    }
    for (size_t i = 0; i < validated_.CalculatorInfos().size(); ++i) {
      nodes_.push_back(std::make_unique<CalculatorNode>());
      // A non-null out-parameter is required (the handler test shows null is refused); the value
      // written is not used here.
      int buffer_size_hint = 0;
      RETURN_IF_ERROR(nodes_.back()->Initialize(&validated_, i, input_streams_.get(),
                                                output_streams_.get(), side_packets_.get(),
                                                &buffer_size_hint, nullptr));
    }
    return absl::OkStatus();
  }

  // One whole run; the combined errors, or OK.
  absl::Status Run(const std::map<std::string, Packet>& side_packets,
                   const std::map<std::string, Packet>& services = {}) {
    {
      // Errors from an earlier run are dropped so this run's status reflects only its own
      // failures.
      std::lock_guard<std::mutex> lock(mutex_);
      errors_.clear();
    }
    scheduler_.Reset();
    // Stream and side-packet errors go into the same list as node errors.
    auto record = [this](const absl::Status& error) { RecordError(error); };
    for (int i = 0; i < num_output_streams_; ++i) output_streams_[i].PrepareForRun(record);
    for (int i = 0; i < num_side_packets_; ++i) side_packets_[i].PrepareForRun(record);
    for (auto& node : nodes_) {
      CalculatorNode* n = node.get();
      // Every node gets a scheduler queue; sources are also registered as unopened sources.
      scheduler_.AssignNodeToSchedulerQueue(n);
      if (n->IsSource()) scheduler_.AddUnopenedSourceNode(n);
      // No-op queue-size callbacks: IsNodeThrottled always returns false, so no node is held back
      // on queue size.
      n->SetQueueSizeCallbacks([](InputStreamManager*, bool*) {},
                               [](InputStreamManager*, bool*) {});
      // Callbacks in order: ready for open schedules the open, a source ready to run joins the
      // sources queue, a ready context is scheduled for Process, and errors are recorded. A
      // failure here, such as a missing required service, returns before the scheduler starts.
      RETURN_IF_ERROR(n->PrepareForRun(
          side_packets, services, [this, n] { scheduler_.ScheduleNodeForOpen(n); },
          [this, n] { scheduler_.AddNodeToSourcesQueue(n); },
          [this, n](CalculatorContext* cc) { scheduler_.ScheduleNodeIfNotThrottled(n, cc); },
          [this](absl::Status error) { RecordError(error); }, &counters_));
    }
    for (auto& node : nodes_) node->SetMaxInputStreamQueueSize(-1);
    for (auto& node : nodes_) {
      // Nodes that can open now are scheduled at once; the rest reach ScheduleNodeForOpen later
      // through their ready-for-open callback.
      if (node->ReadyForOpen()) scheduler_.ScheduleNodeForOpen(node.get());
    }
    scheduler_.Start();
    // A timeout error is returned at once, before the nodes are cleaned up.
    RETURN_IF_ERROR(WaitUntilDoneWithin(scheduler_));
    absl::Status status;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // An empty list gives OK; the failure test expects the result to keep the code of the
      // recorded calculator error.
      status = tool::CombinedStatus("run failed:", errors_);
    }
    // After cleanup a node reports Prepared() as false, as the first test checks.
    for (auto& node : nodes_) node->CleanupAfterRun(status);
    scheduler_.CleanupAfterRun();
    return status;
  }

  // Called from whichever thread runs a node, so the list is guarded by the mutex; the scheduler
  // is also told that an error happened.
  void RecordError(const absl::Status& error) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      errors_.push_back(error);
    }
    scheduler_.SetHasError(true);
  }
  // No throttling and no graph input streams: inputs count as closed from the start, so a run ends
  // when the nodes are done.
  bool UnthrottleSources() override { return false; }
  bool IsNodeThrottled(int) override { return false; }
  bool GraphInputStreamsClosed() const override { return true; }

  // Indices follow the config order, e.g. in Pipeline node 0 is the source and node 2 the sink.
  CalculatorNode& node(int i) { return *nodes_[i]; }
  const OutputSidePacketImpl& side_packet(int i) const { return side_packets_[i]; }
  // Returns a copy taken under the lock, so callers can read it while nodes still record.
  std::vector<absl::Status> errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }

 private:
  // Declared before scheduler_ but only calls it when a task runs, which is after the constructor
  // has finished.
  internal::DelegatingExecutor app_thread_executor_{
      [this](std::function<void()> task) { scheduler_.AddApplicationThreadTask(std::move(task)); }};
  ValidatedGraphConfig validated_;
  std::unique_ptr<InputStreamManager[]> input_streams_;
  std::unique_ptr<OutputStreamManager[]> output_streams_;
  std::unique_ptr<OutputSidePacketImpl[]> side_packets_;
  int num_output_streams_ = 0;
  int num_side_packets_ = 0;
  BasicCounterFactory counters_;
  std::mutex mutex_;
  std::vector<absl::Status> errors_;
  std::vector<std::unique_ptr<CalculatorNode>> nodes_;
  internal::Scheduler scheduler_;  // first to go: it waits for a started run
};

// source -> double -> sink
pellumo::CalculatorGraphConfig Pipeline(const std::string& double_fail = "") {
  // Streams "numbers" and "doubled" link the three nodes; FAIL:fail is added only for a mode, so
  // the run must then also pass a "fail" side packet.
  pellumo::CalculatorGraphConfig config;
  AddNode(&config, "NodeTestSource", {}, {"numbers"}, "source", {"COUNT:count"});
  auto* dbl = AddNode(&config, "NodeTestDouble", {"numbers"}, {"doubled"}, "double");
  if (!double_fail.empty()) dbl->add_input_side_packet("FAIL:fail");
  AddNode(&config, "NodeTestSink", {"doubled"}, {}, "sink");
  return config;
}

std::map<std::string, Packet> SidePackets(int count, const std::string& fail = "") {
  // "fail" is added only for a non-empty mode, matching Pipeline's FAIL side packet.
  std::map<std::string, Packet> side_packets = {{"count", MakePacket<int>(count)}};
  if (!fail.empty()) side_packets["fail"] = MakePacket<std::string>(fail);
  return side_packets;
}

class CalculatorNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Links in the stream handlers, which register themselves by name.
    ASSERT_STRNE(typeid(DefaultInputStreamHandler).name(), "");
    ASSERT_STRNE(typeid(InOrderOutputStreamHandler).name(), "");
    // Discards anything earlier tests left in the shared log.
    Log().Take();
  }
};

// Runs twice on one graph to show Run resets all state: sink lines arrive in timestamp order, then
// closes run in node order.
TEST_F(CalculatorNodeTest, PipelineRunsInTimestampOrderAndClosesWithDone) {
  MiniGraph graph;
  ASSERT_TRUE(graph.Initialize(Pipeline()).ok());
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(graph.Run(SidePackets(3)).ok());
    // Each run has a calculator of its own: the source counts from 0 again.
    EXPECT_THAT(Log().Take(),
                ElementsAre("open source", "open double", "sink 0@0", "sink 2@1", "sink 4@2",
                            "close source ok", "close double ok", "close sink ok"));
  }
  EXPECT_TRUE(graph.node(0).IsSource());
  EXPECT_FALSE(graph.node(1).IsSource());
  EXPECT_FALSE(graph.node(2).IsSource());
  // The debug name joins node name, calculator type and a stream; for the sink it also includes
  // the node ID 2.
  EXPECT_EQ(graph.node(0).DebugName(),
            "[source, NodeTestSource with output stream: numbers]");
  EXPECT_EQ(graph.node(2).DebugName(),
            "[sink, NodeTestSink with node ID: 2 and input stream: <doubled>]");
  EXPECT_FALSE(graph.node(1).Prepared()) << "cleaned up after the run";
}

// mode names the failing phase and is also the FAIL value; code is expected on both the run status
// and the first error; log is the expected sequence without sink lines.
struct FailureCase {
  const char* mode;
  absl::StatusCode code;
  const char* message;
  std::vector<std::string> log;
};

TEST_F(CalculatorNodeTest, CalculatorFailuresKeepTheirCodeAndNameTheNode) {
  const std::vector<FailureCase> cases = {
      {"open", absl::StatusCode::kNotFound,
       "Calculator::Open() for node \"[double, NodeTestDouble with output stream: doubled]\" "
       "failed: no model",
       // Close is not called for a node that did not open; the others see the error.
       {"open source", "open double", "close source error 5"}},
      {"process", absl::StatusCode::kDataLoss,
       "Calculator::Process() for node \"[double, NodeTestDouble with output stream: "
       "doubled]\" failed: bad frame",
       {"open source", "open double", "close source error 15", "close double error 15",
        "close sink error 15"}},
      {"close", absl::StatusCode::kAborted,
       "Calculator::Close() for node \"[double, NodeTestDouble with output stream: doubled]\" "
       "failed: flush failed",
       {"open source", "open double", "close source ok", "close double ok", "close sink ok"}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.mode);
    MiniGraph graph;
    ASSERT_TRUE(graph.Initialize(Pipeline(c.mode)).ok());
    // Two packets, with the same mode string set in both the config and the side packet.
    const absl::Status status = graph.Run(SidePackets(2, c.mode));
    EXPECT_EQ(status.code(), c.code);
    ASSERT_FALSE(graph.errors().empty());
    EXPECT_EQ(graph.errors()[0].code(), c.code);
    EXPECT_EQ(graph.errors()[0].message(), c.message);
    std::vector<std::string> log;
    // Sink lines are dropped, so only the open and close order is compared.
    for (std::string& line : Log().Take()) {
      if (line.rfind("sink ", 0) != 0) log.push_back(std::move(line));
    }
    EXPECT_EQ(log, c.log);
  }
}

TEST_F(CalculatorNodeTest, StopStatusOfASinkStopsTheSourceAndEndsTheRun) {
  pellumo::CalculatorGraphConfig config = Pipeline();
  // The sink stops itself after its second packet, while the source, given COUNT -1, never stops
  // on its own.
  config.mutable_node(2)->add_input_side_packet("STOP_AFTER:stop_after");
  MiniGraph graph;
  ASSERT_TRUE(graph.Initialize(config).ok());
  std::map<std::string, Packet> side_packets = SidePackets(-1);  // never stops by itself
  side_packets["stop_after"] = MakePacket<int>(2);
  ASSERT_TRUE(graph.Run(side_packets).ok());
  const std::vector<std::string> log = Log().Take();
  // The source closes with "ok" although it never reached its count, and the sink saw the second
  // packet (2 at timestamp 1).
  EXPECT_THAT(log, ::testing::Contains("close source ok"));
  EXPECT_THAT(log, ::testing::Contains("sink 2@1"));
}

TEST_F(CalculatorNodeTest, SidePacketsFlowBetweenNodesAndConstantNodesAreNotReopened) {
  pellumo::CalculatorGraphConfig config;
  // The maker turns graph side packet "in" into "made", and the reader reads "made" in its Open.
  AddNode(&config, "NodeTestSidePacketMaker", {}, {}, "maker", {"IN:in"}, {"OUT:made"});
  AddNode(&config, "NodeTestSidePacketReader", {}, {"unused"}, "reader", {"VALUE:made"});
  MiniGraph graph;
  ASSERT_TRUE(graph.Initialize(config).ok());
  const std::map<std::string, Packet> side_packets = {{"in", MakePacket<int>(41)}};
  ASSERT_TRUE(graph.Run(side_packets).ok());
  // The maker opens before the reader, since the reader needs "made"; the reader logs no close
  // because it overrides no Close.
  EXPECT_THAT(Log().Take(), ElementsAre("open maker", "read 42", "close maker ok"));
  EXPECT_FALSE(graph.node(0).IsSource()) << "no streams at all: not a source";

  // Same side packets again: the maker's outputs cannot change, so it is neither opened nor
  // closed, and its side packet is handed on again.
  ASSERT_TRUE(graph.Run(side_packets).ok());
  EXPECT_THAT(Log().Take(), ElementsAre("read 42"));

  // A new "in" value changes the maker's output, so it is opened again: 9 becomes 10.
  ASSERT_TRUE(graph.Run({{"in", MakePacket<int>(9)}}).ok());
  EXPECT_THAT(Log().Take(), ElementsAre("open maker", "read 10", "close maker ok"));
}

TEST_F(CalculatorNodeTest, RequiredServicesMustBeSupplied) {
  pellumo::CalculatorGraphConfig config;
  AddNode(&config, "NodeTestSource", {}, {"numbers"}, "source", {"COUNT:count"});
  AddNode(&config, "NodeTestServiceUser", {"numbers"}, {}, "user");
  MiniGraph graph;
  ASSERT_TRUE(graph.Initialize(config).ok());
  // SidePackets(1) lets the source stop after one packet; without the required service, Run fails
  // while nodes are prepared.
  const absl::Status missing = graph.Run(SidePackets(1));
  EXPECT_EQ(missing.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(std::string(missing.message()),
              HasSubstr("req.IsOptional() required service 'node_test_required' was not "
                        "provided"));
  // The optional one may be absent; unrequested ones are ignored.
  EXPECT_TRUE(graph
                  .Run(SidePackets(1), {{"node_test_required", MakePacket<int>(1)},
                                        {"unrequested", MakePacket<int>(2)}})
                  .ok());
}

// Each unknown handler name, input or output, makes Initialize fail with a message naming it.
TEST_F(CalculatorNodeTest, InitializeRefusesUnknownHandlersAndANullHint) {
  for (const bool input_side : {true, false}) {
    pellumo::CalculatorGraphConfig config = Pipeline();
    auto* node = config.mutable_node(1);
    if (input_side) {
      node->mutable_input_stream_handler()->set_input_stream_handler("NoSuchInputHandler");
    } else {
      node->mutable_output_stream_handler()->set_output_stream_handler("NoSuchOutputHandler");
    }
    MiniGraph graph;
    const absl::Status status = graph.Initialize(config);
    EXPECT_THAT(std::string(status.message()),
                HasSubstr(input_side
                              ? "\"NoSuchInputHandler\" is not a registered input stream handler."
                              : "\"NoSuchOutputHandler\" is not a registered output stream "
                                "handler."));
  }
  ValidatedGraphConfig validated;
  ASSERT_TRUE(validated.Initialize(Pipeline()).ok());
  CalculatorNode node;
  // Null stream arrays are passed as well, and the expected message is the one about the null
  // hint.
  const absl::Status status = node.Initialize(&validated, 0, nullptr, nullptr, nullptr,
                                              /*buffer_size_hint=*/nullptr, nullptr);
  EXPECT_THAT(std::string(status.message()), HasSubstr("buffer_size_hint buffer_size_hint is NULL"));
}

TEST_F(CalculatorNodeTest, TheContractsInputStreamHandlerYieldsToTheConfigurations) {
  pellumo::CalculatorGraphConfig config;
  AddNode(&config, "NodeTestSource", {}, {"numbers"}, "source", {"COUNT:count"});
  AddNode(&config, "NodeTestHandlerChooser", {"numbers"}, {}, "chooser");
  {
    MiniGraph graph;
    // The contract's handler name is used when the config names none, so Initialize fails on it.
    EXPECT_THAT(std::string(graph.Initialize(config).message()),
                HasSubstr("\"NodeTestMissingHandler\" is not a registered input stream "
                          "handler."));
  }
  // A handler set in the config replaces the contract's choice, so the same graph now initializes.
  config.mutable_node(1)->mutable_input_stream_handler()->set_input_stream_handler(
      "DefaultInputStreamHandler");
  MiniGraph graph;
  EXPECT_TRUE(graph.Initialize(config).ok());
}

// Sets max_in_flight on the double node and gives it a DefaultInputStreamHandler whose options
// extension sets batch_size.
pellumo::CalculatorGraphConfig BatchingPipeline(int batch_size, int max_in_flight) {
  pellumo::CalculatorGraphConfig config = Pipeline();
  pellumo::CalculatorGraphConfig_Node* dbl = config.mutable_node(1);
  dbl->set_max_in_flight(max_in_flight);
  pellumo::InputStreamHandlerConfig* handler = dbl->mutable_input_stream_handler();
  handler->set_input_stream_handler("DefaultInputStreamHandler");
  handler->mutable_options()->MutableExtension(pellumo::DefaultInputStreamHandlerOptions::ext)
      ->set_batch_size(batch_size);
  return config;
}

// A handler that gathers two timestamps per invocation: the node runs Process once for
// each, in order, and a batch cut short by the end of the input is processed before Close.
TEST_F(CalculatorNodeTest, BatchedContextsAreProcessedOneTimestampAtATime) {
  MiniGraph graph;
  // Batch size 2, one invocation in flight, three packets.
  ASSERT_TRUE(graph.Initialize(BatchingPipeline(2, 1)).ok());
  ASSERT_TRUE(graph.Run(SidePackets(3)).ok());
  // "sink 4@2" comes after "close double ok": the double processed the short last batch and
  // emitted 4 before Close, and the sink handled it afterwards.
  EXPECT_THAT(Log().Take(),
              ElementsAre("open source", "open double", "sink 0@0", "sink 2@1",
                          "close source ok", "close double ok", "sink 4@2", "close sink ok"));

  // Batching and parallel invocations do not mix: the node refuses the configuration.
  MiniGraph parallel;
  // max_in_flight 2 with batching is refused at Initialize.
  EXPECT_THAT(std::string(parallel.Initialize(BatchingPipeline(2, 2)).message()),
              HasSubstr("Batching cannot be combined with parallel execution."));
}

// Drives one prepared node by hand, as the scheduler's queues would.
TEST_F(CalculatorNodeTest, DirectCallsOnAPreparedNode) {
  pellumo::CalculatorGraphConfig config = Pipeline();
  config.mutable_node(1)->set_max_in_flight(0);  // means 1
  MiniGraph graph;
  ASSERT_TRUE(graph.Initialize(config).ok());
  // COUNT 0 makes the source stop at once, so the run ends with no packets and leaves the nodes
  // cleaned up for hand preparation.
  ASSERT_TRUE(graph.Run(SidePackets(0)).ok());
  CalculatorNode& dbl = graph.node(1);
  // Re-prepares the double with no side packets, no services, no-op callbacks, no source callback
  // and no counter factory; the double needs no side packet when FAIL is not configured.
  ASSERT_TRUE(dbl.PrepareForRun({}, {}, [] {}, nullptr, [](CalculatorContext*) {},
                                [](absl::Status) {}, nullptr)
                  .ok());
  EXPECT_TRUE(dbl.Prepared());
  EXPECT_FALSE(dbl.ReadyForOpen()) << "its input header has not arrived";
  // The first call claims the single in-flight slot; the second fails while it is held.
  EXPECT_TRUE(dbl.TryToBeginScheduling());
  EXPECT_FALSE(dbl.TryToBeginScheduling()) << "max_in_flight 0 runs one at a time";

  // A context without input timestamps, then one with a timestamp no stream carries.
  CalculatorContext* cc = dbl.DefaultContext();
  EXPECT_EQ(dbl.ProcessNode(cc), absl::InternalError("Calculator context has no input packets."));
  CalculatorContextManager().PushInputTimestampToContext(cc, Timestamp::Unstarted());
  const absl::Status invalid = dbl.ProcessNode(cc);
  EXPECT_THAT(std::string(invalid.message()),
              HasSubstr("Invalid input timestamp in ProcessNode(). timestamp: "
                        "Timestamp::Unstarted()"));
  // Removes the pushed timestamp so the context is empty again.
  CalculatorContextManager().PopInputTimestampFromContext(cc);

  // Closed by hand outside a run (graph_run_ended false); a second close is refused but the node
  // stays closed.
  ASSERT_TRUE(dbl.CloseNode(absl::OkStatus(), /*graph_run_ended=*/false).ok());
  EXPECT_TRUE(dbl.Closed());
  const absl::Status again = dbl.CloseNode(absl::OkStatus(), false);
  EXPECT_THAT(std::string(again.message()),
              HasSubstr("(status_)!=(kStateClosed) CloseNode() must only be called once."));
  EXPECT_TRUE(dbl.Closed());
  dbl.CleanupAfterRun(absl::OkStatus());
  EXPECT_FALSE(dbl.Prepared());
  // Discards anything the direct calls logged so it does not reach later tests.
  Log().Take();
}

using CalculatorNodeDeathTest = CalculatorNodeTest;

TEST_F(CalculatorNodeDeathTest, StopStatusFromOpenOrCloseEndsTheProcess) {
  // Each mode is passed both in the config and as the side packet, making the double return the
  // stop status from Open or from Close.
  for (const std::string mode : {"open_stop", "close_stop"}) {
    const std::string which = mode == "open_stop" ? "Open" : "Close";
    // The whole graph is built and run inside the death statement, so the fatal check happens in
    // the child process that the test observes.
    EXPECT_DEATH(
        {
          MiniGraph graph;
          CHECK(graph.Initialize(Pipeline(mode)).ok());
          graph.Run(SidePackets(1, mode)).IgnoreError();
        },
        which + "\\(\\) on node \"\\[double, NodeTestDouble with output stream: doubled\\]\" "
                "returned tool::StatusStop\\(\\) which should only be used to signal that a "
                "source node is done producing data.");
  }
}

TEST_F(CalculatorNodeDeathTest, ActivatingANodeThatIsNotOpenedIsFatal) {
  MiniGraph graph;
  ASSERT_TRUE(graph.Initialize(Pipeline()).ok());
  // The node is initialized but was never prepared or opened in any run; the expected message
  // includes the check and the node's debug name.
  EXPECT_DEATH(graph.node(0).ActivateNode(),
               "Check failed: status_ == kStateOpened \\(0 vs. 2\\) \\[source, NodeTestSource");
}

// Many invocations of the middle node in flight on a thread pool: outputs still leave in
// timestamp order.
TEST_F(CalculatorNodeTest, ParallelInvocationsOnAThreadPoolKeepTheOrder) {
  pellumo::CalculatorGraphConfig config = Pipeline();
  // Up to four Process calls of the double may be in flight at once.
  config.mutable_node(1)->set_max_in_flight(4);
  ThreadPoolExecutor pool(4);
  // The pool replaces the application-thread executor, so node work runs on the four pool threads.
  MiniGraph graph(&pool);
  ASSERT_TRUE(graph.Initialize(config).ok());
  constexpr int kCount = 200;
  ASSERT_TRUE(graph.Run(SidePackets(kCount)).ok());
  std::vector<std::string> expected;
  // Expected lines are "sink 2i@i" for each i from 0 to 199, in timestamp order.
  for (int i = 0; i < kCount; ++i) expected.push_back(absl::StrCat("sink ", 2 * i, "@", i));
  std::vector<std::string> sink_lines;
  // Only sink lines are compared, since the test checks only the order of outputs and not where
  // the open and close lines fall.
  for (std::string& line : Log().Take()) {
    if (line.rfind("sink ", 0) == 0) sink_lines.push_back(std::move(line));
  }
  EXPECT_EQ(sink_lines, expected);
}

}  // namespace
}  // namespace kaldren
