/*
 * Builds graph configuration nodes that hand a graph's stream packets and side packets to code
 * outside the graph, and defines the three calculators those nodes run. AddVectorSink and
 * AddPostStreamPacketSink first add a CallbackCalculator node through AddCallbackCalculator, then
 * a CallbackPacketCalculator node whose output side packet is that node's callback. The caller's
 * target is passed to it as its address printed into the options. AddSidePacketSink puts a
 * side-packet-to-stream node in front of a post-stream sink. Every added node and side packet gets
 * a fresh name from GetUnusedNodeName or GetUnusedSidePacketName, so calling a helper twice for
 * the same stream adds a second, separately named node.
 */
#include "graph/tool/sink.h"

#include <cstdio>
#include <memory>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "base/logging.h"
#include "base/status_builder.h"
#include "graph/calculator.h"
#include "graph/calculators/callback_packet_calculator.h"
#include "graph/calculators/callback_packet_calculator.pb.h"
#include "graph/tool/legacy_callback.h"
#include "graph_config/name_util.h"
#include "graph_config/status_util.h"
#include "platform/objc/null_argument.h"

namespace kaldren {
namespace tool {
namespace {

using pellumo::CallbackPacketCalculatorOptions;

// Adds the node that hands `side_packet_name` out as a function writing into `target`.
void AddCallbackPacketNode(const std::string& side_packet_name,
                           CallbackPacketCalculatorOptions::PointerType type,
                           const void* target, pellumo::CalculatorGraphConfig* config) {
  pellumo::CalculatorGraphConfig_Node* node = config->add_node();
  // The node name is derived from the side packet name, so each sink's producer node is told apart
  // by the callback it makes.
  node->set_name(GetUnusedNodeName(
      *config, absl::StrCat("callback_packet_calculator_that_generators_", side_packet_name)));
  node->set_calculator("CallbackPacketCalculator");
  // This output side packet carries the same name as the CallbackCalculator's input side packet,
  // which is how the two nodes are joined and why the caller supplies nothing for a sink.
  node->add_output_side_packet(side_packet_name);
  CallbackPacketCalculatorOptions* options =
      node->mutable_options()->MutableExtension(CallbackPacketCalculatorOptions::ext);
  options->set_type(type);
  // The target travels through the options as text, since the options hold only strings and enums.
  char address[17];
  const int written = std::snprintf(address, sizeof(address), "%p", target);
  // Stops the process when snprintf fails (a negative result) or when the text did not fit and was
  // cut (a result of 17 or more).
  CHECK(written > 0 && written < static_cast<int>(sizeof(address)));
  options->set_pointer(address);
  RegisterCallbackPacketTarget(type, target);
}

}  // namespace

// The side packet name comes from the stream name: for stream "foo" it is "foo_callback", or a
// numbered variant when that name is taken.
void AddCallbackCalculator(const std::string& stream_name,
                           pellumo::CalculatorGraphConfig* config,
                           std::string* callback_side_packet_name, bool use_std_function) {
  CHECK(config);
  CHECK(callback_side_packet_name);
  pellumo::CalculatorGraphConfig_Node* node = config->add_node();
  node->set_name(GetUnusedNodeName(
      *config, absl::StrCat("callback_calculator_that_collects_stream_", stream_name)));
  node->set_calculator("CallbackCalculator");
  node->add_input_stream(stream_name);
  *callback_side_packet_name =
      GetUnusedSidePacketName(*config, absl::StrCat(stream_name, "_callback"));
  // The "CALLBACK:" tag selects the std::function branch of CallbackCalculator; an untagged entry
  // lands at index 0 and is read as the legacy unique_ptr.
  node->add_input_side_packet(use_std_function
                                  ? absl::StrCat("CALLBACK:", *callback_side_packet_name)
                                  : *callback_side_packet_name);
}

// AddCallbackCalculator must run first, because it chooses the side packet name that the producer
// node then outputs.
void AddVectorSink(const std::string& stream_name, pellumo::CalculatorGraphConfig* config,
                   std::vector<Packet>* dumped_data) {
  CHECK(config);
  CHECK(dumped_data);
  std::string side_packet_name;
  AddCallbackCalculator(stream_name, config, &side_packet_name, /*use_std_function=*/true);
  AddCallbackPacketNode(side_packet_name, CallbackPacketCalculatorOptions::VECTOR_PACKET,
                        dumped_data, config);
}

void AddPostStreamPacketSink(const std::string& stream_name,
                             pellumo::CalculatorGraphConfig* config,
                             Packet* post_stream_packet) {
  CHECK(config);
  CHECK(post_stream_packet);
  std::string side_packet_name;
  AddCallbackCalculator(stream_name, config, &side_packet_name, /*use_std_function=*/true);
  AddCallbackPacketNode(side_packet_name,
                        CallbackPacketCalculatorOptions::POST_STREAM_PACKET,
                        post_stream_packet, config);
}

void AddSidePacketSink(const std::string& side_packet_name,
                       pellumo::CalculatorGraphConfig* config, Packet* dumped_packet) {
  CHECK(config);
  CHECK(dumped_packet);
  pellumo::CalculatorGraphConfig_Node* node = config->add_node();
  const std::string node_name = GetUnusedNodeName(
      *config, absl::StrCat("calculator_converts_side_packet_", side_packet_name));
  node->set_name(node_name);
  node->set_calculator("PellumoInternalSidePacketToPacketStreamCalculator");
  // The input side packet name is passed through GetUnusedSidePacketName before it is added.
  node->add_input_side_packet(GetUnusedSidePacketName(*config, side_packet_name));
  // For side packet "foo" the stream is named "calculator_converts_side_packet_foo_output_stream",
  // or after the numbered node name when that one was taken.
  const std::string output_stream_name = absl::StrCat(node_name, "_output_stream");
  node->add_output_stream(output_stream_name);
  AddPostStreamPacketSink(output_stream_name, config, dumped_packet);
}

void AddMultiStreamCallback(const std::vector<std::string>& streams,
                            std::function<void(const std::vector<Packet>&)> callback,
                            pellumo::CalculatorGraphConfig* config,
                            std::pair<std::string, Packet>* side_packet) {
  CHECK(config);
  CHECK(side_packet);
  // Without an input stream the node would run as a source and call the callback with
  // empty vectors for ever.
  CHECK(!streams.empty()) << "AddMultiStreamCallback needs at least one stream.";
  // Checked before add_node, so a refused call leaves the configuration unchanged.
  platform::objc::RequireArgument(callback, "AddMultiStreamCallback", "callback");
  pellumo::CalculatorGraphConfig_Node* node = config->add_node();
  const std::string node_name =
      GetUnusedNodeName(*config, absl::StrCat("multi_callback_", absl::StrJoin(streams, "_")));
  node->set_name(node_name);
  node->set_calculator("CallbackCalculator");
  for (const std::string& stream : streams) node->add_input_stream(stream);
  // For streams {"a", "b"} the node is "multi_callback_a_b" and the side packet
  // "multi_callback_a_b_callback".
  side_packet->first = GetUnusedSidePacketName(*config, absl::StrCat(node_name, "_callback"));
  node->add_input_side_packet(absl::StrCat("VECTOR_CALLBACK:", side_packet->first));
  // The callback is moved into the packet; the caller passes this name and packet as a side packet
  // when the run starts.
  side_packet->second =
      MakePacket<std::function<void(const std::vector<Packet>&)>>(std::move(callback));
}

void AddCallbackWithHeaderCalculator(const std::string& stream_name,
                                     const std::string& stream_header,
                                     pellumo::CalculatorGraphConfig* config,
                                     std::string* callback_side_packet_name,
                                     bool use_std_function) {
  CHECK(config);
  CHECK(callback_side_packet_name);
  pellumo::CalculatorGraphConfig_Node* node = config->add_node();
  node->set_name(GetUnusedNodeName(
      *config, absl::StrCat("callback_calculator_that_collects_stream_and_header_", stream_name,
                            "_", stream_header)));
  node->set_calculator("CallbackWithHeaderCalculator");
  node->add_input_stream(absl::StrCat("INPUT:", stream_name));
  node->add_input_stream(absl::StrCat("HEADER:", stream_header));
  *callback_side_packet_name = GetUnusedSidePacketName(
      *config, absl::StrCat(stream_name, "_", stream_header, "_callback"));
  node->add_input_side_packet(use_std_function
                                  ? absl::StrCat("CALLBACK:", *callback_side_packet_name)
                                  : *callback_side_packet_name);
}

using PacketCallback = std::function<void(const Packet&)>;
using VectorPacketCallback = std::function<void(const std::vector<Packet>&)>;
using HeaderPacketCallback = std::function<void(const Packet&, const Packet&)>;
using LegacyPacketCallback = std::unique_ptr<Callback1<const Packet&>>;
using LegacyHeaderPacketCallback = std::unique_ptr<Callback2<const Packet&, const Packet&>>;

// Calls a function for every packet of its input, or for the packets of all its inputs at
// one timestamp.
class CallbackCalculator : public CalculatorBase {
 public:
  // The tag checks run in the same order as in Open, so the side packet declared here is the one
  // Open reads. Only the vector form declares more than input 0.
  static absl::Status GetContract(CalculatorContract* cc) {
    int count = 1;
    if (cc->InputSidePackets().HasTag("CALLBACK")) {
      cc->InputSidePackets().Tag("CALLBACK").Set<PacketCallback>();
    } else if (cc->InputSidePackets().HasTag("VECTOR_CALLBACK")) {
      cc->InputSidePackets().Tag("VECTOR_CALLBACK").Set<VectorPacketCallback>();
      count = cc->Inputs().NumEntries("");
      // With no untagged inputs nothing is declared as an input, and the contract is accepted as
      // is.
      if (count < 1) return absl::OkStatus();
    } else {
      cc->InputSidePackets().Index(0).Set<LegacyPacketCallback>();
    }
    for (int i = 0; i < count; ++i) cc->Inputs().Index(i).SetAny();
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext* cc) override {
    if (cc->InputSidePackets().HasTag("CALLBACK")) {
      callback_ = cc->InputSidePackets().Tag("CALLBACK").Get<PacketCallback>();
    } else if (cc->InputSidePackets().HasTag("VECTOR_CALLBACK")) {
      vector_callback_ =
          cc->InputSidePackets().Tag("VECTOR_CALLBACK").Get<VectorPacketCallback>();
    } else {
      // An empty legacy pointer would leave nothing to run: treat it like an empty function.
      Callback1<const Packet&>* legacy =
          cc->InputSidePackets().Index(0).Get<LegacyPacketCallback>().get();
      // A null legacy pointer leaves callback_ empty, so the missing-callback check below fails.
      if (legacy != nullptr) {
        callback_ = util::functional::internal::CallbackFunctorImpl<Callback1<const Packet&>>(
            legacy);
      }
    }
    // This also fails for a supplied but empty std::function.
    if (!callback_ && !vector_callback_) {
      return util::InvalidArgumentErrorBuilder() << "missing callback.";
    }
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    if (callback_) {
      // In this branch only input 0 is read; any further inputs are ignored.
      callback_(cc->Inputs().Index(0).Value());
    } else if (vector_callback_) {
      const int count = cc->Inputs().NumEntries("");
      std::vector<Packet> packets;
      packets.reserve(count);
      // The packets are collected in input index order, which is the order of the `streams` given
      // to AddMultiStreamCallback.
      for (int i = 0; i < count; ++i) packets.push_back(cc->Inputs().Index(i).Value());
      vector_callback_(packets);
    }
    return absl::OkStatus();
  }

 private:
  // At most one of the two callbacks is set after a successful Open; Process tries callback_
  // first.
  PacketCallback callback_;
  VectorPacketCallback vector_callback_;
};

// Calls a function with every packet of "INPUT" and the header of that stream, or else the
// first packet of "HEADER".
class CallbackWithHeaderCalculator : public CalculatorBase {
 public:
  // Both inputs are declared whatever the node connects; Open reports the missing ones as errors.
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->Inputs().Tag("INPUT").SetAny();
    cc->Inputs().Tag("HEADER").SetAny();
    if (cc->InputSidePackets().UsesTags()) {
      // Asking for "CALLBACK" records it as missing when the node lacks it, which the
      // contract check then reports.
      cc->InputSidePackets().Tag("CALLBACK").Set<HeaderPacketCallback>();
    } else {
      cc->InputSidePackets().Index(0).Set<LegacyHeaderPacketCallback>();
    }
    return absl::OkStatus();
  }

  // The callback is checked first, then the two input connections; the stream header is read only
  // when all three are present.
  absl::Status Open(CalculatorContext* cc) override {
    if (cc->InputSidePackets().UsesTags()) {
      callback_ = cc->InputSidePackets().Tag("CALLBACK").Get<HeaderPacketCallback>();
    } else {
      auto* legacy = cc->InputSidePackets().Index(0).Get<LegacyHeaderPacketCallback>().get();
      if (legacy != nullptr) {
        callback_ = util::functional::internal::CallbackFunctorImpl<
            Callback2<const Packet&, const Packet&>>(legacy);
      }
    }
    if (!callback_) return util::InvalidArgumentErrorBuilder() << "callback is nullptr.";
    if (!cc->Inputs().HasTag("INPUT")) {
      return util::InvalidArgumentErrorBuilder() << "No input stream connected.";
    }
    if (!cc->Inputs().HasTag("HEADER")) {
      return util::InvalidArgumentErrorBuilder() << "No header stream connected.";
    }
    // A header set on the INPUT stream takes precedence over the HEADER stream, whose packets are
    // then never stored.
    if (!cc->Inputs().Tag("INPUT").Header().IsEmpty()) {
      header_packet_ = cc->Inputs().Tag("INPUT").Header();
    }
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    const Packet& input = cc->Inputs().Tag("INPUT").Value();
    // This check runs before HEADER is read, so the first INPUT packet fails unless a header came
    // from the stream header or from a HEADER packet at an earlier timestamp.
    if (!input.IsEmpty() && header_packet_.IsEmpty()) {
      return util::UnknownErrorBuilder() << "Header not available!";
    }
    // Only the first non-empty HEADER packet is kept; later ones are ignored.
    if (header_packet_.IsEmpty() && !cc->Inputs().Tag("HEADER").Value().IsEmpty()) {
      header_packet_ = cc->Inputs().Tag("HEADER").Value();
    }
    if (!input.IsEmpty()) callback_(input, header_packet_);
    return absl::OkStatus();
  }

 private:
  HeaderPacketCallback callback_;
  // Empty until a header is found; once set it is never replaced.
  Packet header_packet_;
};

namespace {

// Emits its input side packet once, at Timestamp::PostStream(), then closes its output.
class PellumoInternalSidePacketToPacketStreamCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->InputSidePackets().Index(0).SetAny();
    // The output stream carries the same packet type as the side packet.
    cc->Outputs().Index(0).SetSameAs(&cc->InputSidePackets().Index(0));
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext* cc) override {
    // Everything happens in Open: the side packet is re-stamped at PostStream and the stream is
    // closed, so downstream sees exactly one packet.
    cc->Outputs().Index(0).AddPacket(
        cc->InputSidePackets().Index(0).At(Timestamp::PostStream()));
    cc->Outputs().Index(0).Close();
    return absl::OkStatus();
  }

  // If called, Process ends the node straight away.
  absl::Status Process(CalculatorContext* cc) override { return StatusStop(); }
};

}  // namespace

// The names registered here are the ones the helpers above pass to set_calculator.
REGISTER_CALCULATOR(PellumoInternalSidePacketToPacketStreamCalculator);
REGISTER_CALCULATOR(CallbackCalculator);
REGISTER_CALCULATOR(CallbackWithHeaderCalculator);

}  // namespace tool
}  // namespace kaldren
