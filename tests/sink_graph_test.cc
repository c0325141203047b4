// What leaves and enters running graphs around the nodes: the sink and callback helpers,
// the side-packets-to-streams calculator, graph output streams and packet generators.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "graph/calculator_graph.h"
#include "graph/graph_output_stream.h"
#include "graph/packet.h"
#include "graph/packet_generator.h"
#include "graph/tool/sink.h"
#include "graph_config/calculator.pb.h"
#include "gtest/gtest.h"
#include "platform/foundation/wait_within.h"

namespace kaldren {
namespace tool {
namespace {

using ::platform::foundation::WaitUntilDoneWithin;
using ::platform::foundation::WaitWithin;
using ::testing::ElementsAre;

// Wraps `value` in an int packet stamped at timestamp `t`, so IntAt(2, 20) carries 2 at time 20.
Packet IntAt(int value, int64_t t) { return MakePacket<int>(value).At(Timestamp(t)); }

// Reads each packet as an int, keeping the packets' order, so sinks can be compared with
// ElementsAre.
std::vector<int> Values(const std::vector<Packet>& packets) {
  std::vector<int> values;
  for (const Packet& packet : packets) values.push_back(packet.Get<int>());
  return values;
}

std::vector<int64_t> Times(const std::vector<Packet>& packets) {
  std::vector<int64_t> times;
  for (const Packet& packet : packets) times.push_back(packet.Timestamp().Value());
  return times;
}

// A graph with only the input stream "in" and no nodes; sinks, callbacks and observers attach
// straight to that stream.
pellumo::CalculatorGraphConfig InputGraph() {
  pellumo::CalculatorGraphConfig config;
  config.add_input_stream("in");
  return config;
}

// Runs `config` with `side_packets`, feeding `inputs` to its graph input stream "in", if
// any, and closing it.
void RunGraph(CalculatorGraph* graph, const pellumo::CalculatorGraphConfig& config,
              const std::map<std::string, Packet>& side_packets,
              const std::vector<Packet>& inputs = {}) {
  // Initializes inside the helper, so each CalculatorGraph can go through RunGraph only once. A
  // failed ASSERT here returns only from this helper, and the calling test then goes on to its own
  // checks.
  absl::Status status = graph->Initialize(config);
  ASSERT_TRUE(status.ok()) << status;
  status = graph->StartRun(side_packets);
  ASSERT_TRUE(status.ok()) << status;
  // Packets are added in vector order, so callers must give them increasing timestamps.
  for (const Packet& packet : inputs) ASSERT_TRUE(graph->AddPacketToInputStream("in", packet).ok());
  // Closing the inputs lets the run finish; it is called even for graphs that have no input
  // stream.
  ASSERT_TRUE(graph->CloseAllInputStreams().ok());
  status = WaitUntilDoneWithin(*graph);
  ASSERT_TRUE(status.ok()) << status;
}

TEST(SinkGraphTest, VectorSinkAndCallbackSeeEveryPacketInOrder) {
  pellumo::CalculatorGraphConfig config = InputGraph();
  std::vector<Packet> dumped;
  AddVectorSink("in", &config, &dumped);
  std::string callback_name;
  // With use_std_function true, the callback side packet must hold a std::function<void(const
  // Packet&)>. Its generated name is written to callback_name and used as the side-packet key when
  // the run starts.
  AddCallbackCalculator("in", &config, &callback_name, /*use_std_function=*/true);
  // The callback can run on a pool thread while the test thread waits, so `called` is only touched
  // under this lock.
  std::mutex mutex;
  std::vector<int64_t> called;
  std::function<void(const Packet&)> callback = [&](const Packet& packet) {
    std::lock_guard<std::mutex> lock(mutex);
    called.push_back(packet.Timestamp().Value());
  };

  CalculatorGraph graph;
  // The three packets arrive at times 10, 20 and 30. Both the sink and the callback see them in
  // that order.
  RunGraph(&graph, config, {{callback_name, MakePacket<std::function<void(const Packet&)>>(callback)}},
           {IntAt(1, 10), IntAt(2, 20), IntAt(3, 30)});
  EXPECT_THAT(Values(dumped), ElementsAre(1, 2, 3));
  EXPECT_THAT(called, ElementsAre(10, 20, 30));
}

TEST(SinkGraphTest, SidePacketSinkKeepsTheSidePacketAtPostStream) {
  pellumo::CalculatorGraphConfig config;
  Packet dumped;
  // Copies the input side packet "x" into `dumped`, which can be read once the run is done.
  AddSidePacketSink("x", &config, &dumped);
  CalculatorGraph graph;
  RunGraph(&graph, config, {{"x", MakePacket<int>(5)}});
  ASSERT_FALSE(dumped.IsEmpty());
  EXPECT_EQ(dumped.Get<int>(), 5);
  EXPECT_EQ(dumped.Timestamp(), Timestamp::PostStream());
}

TEST(SinkGraphTest, SidePacketsToStreamsFeedsStreams) {
  pellumo::CalculatorGraphConfig config;
  pellumo::CalculatorGraphConfig_Node* node = config.add_node();
  node->set_calculator("SidePacketsToStreamsCalculator");
  node->add_input_side_packet("values");
  node->add_output_stream("out");
  std::vector<Packet> dumped;
  AddVectorSink("out", &config, &dumped);

  CalculatorGraph graph;
  // The calculator turns the vector's three packets into stream packets at timestamps 0, 1 and 2,
  // in vector order.
  RunGraph(&graph, config,
           {{"values", MakePacket<std::vector<Packet>>(
                           std::vector<Packet>{MakePacket<int>(4), MakePacket<int>(5),
                                               MakePacket<int>(6)})}});
  EXPECT_THAT(Values(dumped), ElementsAre(4, 5, 6));
  EXPECT_THAT(Times(dumped), ElementsAre(0, 1, 2));
}

TEST(GraphOutputStreamGraphTest, ObserverAndPollerOfAGraph) {
  CalculatorGraph graph;
  ASSERT_TRUE(graph.Initialize(InputGraph()).ok());
  std::vector<int> observed;
  ASSERT_TRUE(graph
                  .ObserveOutputStream("in",
                                       [&observed](const Packet& packet) {
                                         observed.push_back(packet.Get<int>());
                                         return absl::OkStatus();
                                       })
                  .ok());
  // The poller and the observer are on the same stream, and each gets every packet independently.
  util::StatusOr<OutputStreamPoller> poller = graph.AddOutputStreamPoller("in");
  ASSERT_TRUE(poller.ok());

  ASSERT_TRUE(graph.StartRun({}).ok());
  for (int t = 1; t <= 3; ++t) ASSERT_TRUE(graph.AddPacketToInputStream("in", IntAt(t, t)).ok());
  ASSERT_TRUE(graph.CloseAllInputStreams().ok());
  ASSERT_TRUE(WaitUntilDoneWithin(graph).ok());
  EXPECT_THAT(observed, ElementsAre(1, 2, 3));

  // The run is over; the poller still hands out what it queued, then ends.
  std::vector<int> polled;
  Packet packet;
  while (poller->Next(&packet)) polled.push_back(packet.Get<int>());
  EXPECT_THAT(polled, ElementsAre(1, 2, 3));
}

// Makes its int side packet plus one.
struct PlusOneGenerator {
  // Declares one int input side packet and one int output side packet, which the graph matches
  // against each generator's config.
  static absl::Status FillExpectations(const pellumo::PacketGeneratorOptions&,
                                       PacketTypeSet* inputs, PacketTypeSet* outputs) {
    inputs->Index(0).Set<int>();
    outputs->Index(0).Set<int>();
    return absl::OkStatus();
  }
  static absl::Status Generate(const pellumo::PacketGeneratorOptions&, const PacketSet& inputs,
                               PacketSet* outputs) {
    // For example, "a"=1 gives "b"=2.
    outputs->Index(0) = MakePacket<int>(inputs.Index(0).Get<int>() + 1);
    return absl::OkStatus();
  }
};
REGISTER_PACKET_GENERATOR(PlusOneGenerator);

TEST(PacketGeneratorGraphTest, GeneratorsRunAtInitializationOrAtRunStart) {
  pellumo::CalculatorGraphConfig config;
  for (const auto& [input, output] :
       std::vector<std::pair<std::string, std::string>>{{"a", "b"}, {"r", "s"}}) {
    pellumo::PacketGeneratorConfig* generator = config.add_packet_generator();
    generator->set_packet_generator("PlusOneGenerator");
    generator->add_input_side_packet(input);
    generator->add_output_side_packet(output);
  }
  Packet dumped;
  AddSidePacketSink("s", &config, &dumped);

  CalculatorGraph graph;
  // Only "a" is given at initialization, so the a→b generator runs now. The r→s generator waits
  // until a run supplies "r".
  ASSERT_TRUE(graph.Initialize(config, {{"a", MakePacket<int>(1)}}).ok());
  // "b" was made at initialisation; "s" waits for "r".
  util::StatusOr<Packet> b = graph.GetOutputSidePacket("b");
  ASSERT_TRUE(b.ok()) << b.status();
  EXPECT_EQ(b->Get<int>(), 2);
  // "s" does not exist yet because "r" has not been given.
  EXPECT_FALSE(graph.GetOutputSidePacket("s").ok());

  // The generator runs again for each run, so "s" follows that run's "r": 10 gives 11, then 20
  // gives 21.
  for (int r : {10, 20}) {
    // graph.Run starts the run and waits for it to end, with WaitWithin around that wait.
    absl::Status status = WaitWithin("the run to end", [&] {
      return graph.Run({{"r", MakePacket<int>(r)}});
    });
    ASSERT_TRUE(status.ok()) << status;
    // The sink overwrites `dumped` on each run, so it holds only the latest value.
    ASSERT_FALSE(dumped.IsEmpty());
    EXPECT_EQ(dumped.Get<int>(), r + 1);
  }
}

}  // namespace
}  // namespace tool
}  // namespace kaldren
