/*
 * Turns options that name an object by address into a callback side packet that writes packets
 * into that object, but only for addresses a sink helper registered earlier in this process.
 * Registration and lookup share one process-wide set of (kind, address) pairs under a mutex.
 * GetContract declares the single PacketCallback output side packet for the two accepted kinds.
 * Open parses the address, checks it against the set and binds it into DumpToVector or
 * DumpPostStreamPacket. Process does nothing: the work happens whenever a holder of the side
 * packet calls the callback.
 */
#include "graph/calculators/callback_packet_calculator.h"

#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "base/status_builder.h"
#include "graph/calculator.h"
#include "graph/calculators/callback_packet_calculator.pb.h"
#include "platform/objc/null_argument.h"

namespace kaldren {
namespace {

using pellumo::CallbackPacketCalculatorOptions;
using PacketCallback = std::function<void(const Packet&)>;

// A kind of target and its address.
using Target = std::pair<int, const void*>;

// Pairs order by kind, then by address, so one address can be registered once per kind, and
// registering the same pair again adds nothing.
struct Targets {
  std::mutex mutex;
  std::set<Target> registered;
};

// Lives for the process: registrations are never undone.
Targets& GetTargets() {
  // The set is allocated once and never deleted, so it stays usable from code that runs while the
  // process shuts down.
  static Targets* const targets = new Targets;
  return *targets;
}

// Each call appends one more packet, so over a run the vector gathers every packet the callback is
// given, in call order.
void DumpToVector(std::vector<Packet>* dumped, const Packet& packet) {
  dumped->push_back(packet);
}

void DumpPostStreamPacket(Packet* post_stream_packet, const Packet& packet) {
  // Packets at any other timestamp are ignored, so the target ends up with the post-stream packet,
  // or keeps its old value when none arrives.
  if (packet.Timestamp() == Timestamp::PostStream()) *post_stream_packet = packet;
}

}  // namespace

void RegisterCallbackPacketTarget(pellumo::CallbackPacketCalculatorOptions::PointerType type,
                                  const void* target) {
  // Runs before the lock is taken, so a null target throws without touching the set.
  platform::objc::RequireArgument(target, "RegisterCallbackPacketTarget", "target");
  Targets& targets = GetTargets();
  std::lock_guard<std::mutex> lock(targets.mutex);
  targets.registered.emplace(type, target);
}

bool IsRegisteredCallbackPacketTarget(
    pellumo::CallbackPacketCalculatorOptions::PointerType type, const void* target) {
  Targets& targets = GetTargets();
  std::lock_guard<std::mutex> lock(targets.mutex);
  return targets.registered.count({type, target}) > 0;
}

absl::Status CallbackPacketCalculator::GetContract(CalculatorContract* cc) {
  const auto& options = cc->Options<CallbackPacketCalculatorOptions>();
  switch (options.type()) {
    case CallbackPacketCalculatorOptions::VECTOR_PACKET:
    case CallbackPacketCalculatorOptions::POST_STREAM_PACKET:
      cc->OutputSidePackets().Index(0).Set<PacketCallback>();
      return absl::OkStatus();
    default:
      return util::InvalidArgumentErrorBuilder() << "Invalid type of callback to produce.";
  }
}

absl::Status CallbackPacketCalculator::Open(CalculatorContext* cc) {
  const auto& options = cc->Options<CallbackPacketCalculatorOptions>();
  void* address = nullptr;
  // The text must parse as a %p pointer; anything that does not parse fails here, before the
  // registry is consulted.
  if (std::sscanf(options.pointer().c_str(), "%p", &address) != 1) {
    return util::InvalidArgumentErrorBuilder() << "Stored pointer value in options is invalid.";
  }
  switch (options.type()) {
    case CallbackPacketCalculatorOptions::VECTOR_PACKET:
    case CallbackPacketCalculatorOptions::POST_STREAM_PACKET:
      // A configuration can carry any text here; write only into objects that a sink
      // helper of this process set up for this kind of target.
      if (!IsRegisteredCallbackPacketTarget(options.type(), address)) {
        return util::InvalidArgumentErrorBuilder()
               << "Stored pointer value in options is invalid.";
      }
      break;
    default:
      return util::InvalidArgumentErrorBuilder() << "Invalid type to dump into.";
  }
  // Only the two accepted kinds get past the switch, so the else branch is POST_STREAM_PACKET, and
  // the address is cast to the object type that kind was registered for.
  if (options.type() == CallbackPacketCalculatorOptions::VECTOR_PACKET) {
    cc->OutputSidePackets().Index(0).Set(Adopt(new PacketCallback(
        std::bind(&DumpToVector, static_cast<std::vector<Packet>*>(address),
                  std::placeholders::_1))));
  } else {
    cc->OutputSidePackets().Index(0).Set(Adopt(new PacketCallback(std::bind(
        &DumpPostStreamPacket, static_cast<Packet*>(address), std::placeholders::_1))));
  }
  return absl::OkStatus();
}

// The contract declares no input streams, so there are no packets to handle here; the side packet
// set in Open is the node's whole output.
absl::Status CallbackPacketCalculator::Process(CalculatorContext* cc) {
  return absl::OkStatus();
}

REGISTER_CALCULATOR(CallbackPacketCalculator);

}  // namespace kaldren
