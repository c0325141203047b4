/*
 * Tests the observer and the poller by driving an OutputStreamManager directly as the producer,
 * with one shard per simulated node invocation, and attaching each consumer to it as an extra
 * stream. The fixture's notification callback calls the consumer's Notify on the spot, so every
 * notification leaves one status in notify_results_, and refused packets or bounds land in
 * errors_. ObserverTest adds a callback that records values and can refuse one value. PollerTest
 * adds a queue-size callback that logs only changes between full and not full, and Drain calls
 * Next until it returns false.
 */
#include "graph/graph_output_stream.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "graph/output_stream_manager.h"
#include "graph/output_stream_shard.h"
#include "graph/packet_type.h"
#include "gtest/gtest.h"
#include "platform/foundation/wait_within.h"

namespace kaldren {
namespace internal {
namespace {

using ::platform::foundation::WaitWithin;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The value equals the timestamp, so checking the values also checks their order.
Packet IntAt(int64_t t) { return MakePacket<int>(static_cast<int>(t)).At(Timestamp(t)); }

// A producing output stream, fed the way a node's invocations feed it.
class OutputStreamTest : public ::testing::Test {
 protected:
  OutputStreamTest() {
    // SetAny lets the producer and every consumer here accept packets of any type.
    any_type_.SetAny();
    CHECK(producer_.Initialize("out", &any_type_).ok());
    // The producer's own error callback feeds the same errors_ list as the consumers' error
    // callbacks.
    producer_.PrepareForRun([this](const absl::Status& status) { errors_.push_back(status); });
  }

  // One invocation that outputs packets at `times`.
  void Emit(const std::vector<int64_t>& times) {
    // A fresh shard per call, given the producer's spec and reset by it, stands for one node
    // invocation. At least one time is needed, because times.back() sets the bound that is
    // propagated.
    OutputStreamShard shard;
    shard.SetSpec(producer_.Spec());
    producer_.ResetShard(&shard);
    for (int64_t t : times) shard.AddPacket(IntAt(t));
    producer_.PropagateUpdatesToMirrors(
        producer_.ComputeOutputTimestampBound(shard, Timestamp(times.back())), &shard);
  }

  // Starts a run of `stream`: the notification callback calls its Notify and keeps the
  // results.
  void PrepareForRun(GraphOutputStream* stream) {
    // The stream is captured, so each notification runs that stream's Notify synchronously on the
    // thread that delivered the data.
    stream->PrepareForRun(
        [this, stream] { notify_results_.push_back(stream->Notify()); },
        [this](absl::Status status) { errors_.push_back(std::move(status)); });
  }

  PacketType any_type_;
  OutputStreamManager producer_;
  std::vector<absl::Status> notify_results_;
  std::vector<absl::Status> errors_;
};

// An observer that records the values it sees and fails at the value `fail_at`.
class ObserverTest : public OutputStreamTest {
 protected:
  // No emitted value is -1, so the default never refuses a packet.
  void StartObserver(int fail_at = -1) {
    ASSERT_TRUE(observer_
                    .Initialize("out", &any_type_,
                                [this, fail_at](const Packet& packet) {
                                  // The value is recorded before the refusal is decided, so a
                                  // refused packet still shows up in seen_.
                                  seen_.push_back(packet.Get<int>());
                                  return packet.Get<int>() == fail_at
                                             ? absl::InvalidArgumentError("refused")
                                             : absl::OkStatus();
                                },
                                &producer_)
                    .ok());
    PrepareForRun(&observer_);
  }

  OutputStreamObserver observer_;
  std::vector<int> seen_;
};

TEST_F(ObserverTest, DeliversEveryPacketInTimestampOrder) {
  StartObserver();

  Emit({10, 20});
  Emit({30});
  producer_.Close();

  EXPECT_THAT(seen_, ElementsAre(10, 20, 30));
  for (const absl::Status& status : notify_results_) EXPECT_TRUE(status.ok()) << status;
  EXPECT_TRUE(errors_.empty());
  // Closing the producer reaches the observer's input stream, which is then done.
  EXPECT_TRUE(observer_.input_stream()->IsDone());
}

TEST_F(ObserverTest, CallbackFailureStopsDeliveryAndIsReturned) {
  StartObserver(/*fail_at=*/20);
  Emit({10, 20, 30});

  // With fail_at 20, value 20 is recorded and refused, delivery stops there, and 30 is never
  // handed to the callback.
  EXPECT_THAT(seen_, ElementsAre(10, 20));
  // A single Emit gives a single notification, whose Notify returned the refusal.
  ASSERT_EQ(notify_results_.size(), 1);
  EXPECT_EQ(notify_results_[0], absl::InvalidArgumentError("refused"));
  EXPECT_EQ(observer_.input_stream()->QueueSize(), 1);  // 30 stays queued
}

// Reaches the stream handler, which nothing may schedule.
class ExposedObserver : public OutputStreamObserver {
 public:
  // handler_ is protected, so only a subclass can reach it.
  InputStreamHandler* handler() { return handler_.get(); }
};

TEST_F(OutputStreamTest, HandlerIsNeverScheduled) {
  ExposedObserver observer;
  ASSERT_TRUE(observer
                  .Initialize("out", &any_type_, [](const Packet&) { return absl::OkStatus(); },
                              &producer_)
                  .ok());
  Timestamp timestamp;
  EXPECT_DEATH(observer.handler()->GetNodeReadiness(&timestamp),
               "GraphOutputStreamHandler::GetNodeReadiness should never be invoked.");
  EXPECT_DEATH(observer.handler()->FillInputSet(Timestamp(0), nullptr),
               "GraphOutputStreamHandler::FillInputSet should never be invoked.");
}

TEST_F(OutputStreamTest, InitializeRefusesMissingOutputStream) {
  OutputStreamObserver observer;
  absl::Status status = observer.Initialize(
      "out", &any_type_, [](const Packet&) { return absl::OkStatus(); }, nullptr);
  // A null producer is refused with kInternal, and the message names the missing parameter. The
  // poller below refuses it the same way.
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(status.message(), HasSubstr("output_stream_manager"));

  OutputStreamPollerImpl poller;
  status = poller.Initialize("out", &any_type_, [](InputStreamManager*, bool*) {}, nullptr);
  EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
  EXPECT_THAT(status.message(), HasSubstr("output_stream_manager"));
}

class PollerTest : public OutputStreamTest {
 protected:
  PollerTest() {
    CHECK(poller_
              .Initialize("out", &any_type_,
                          [this](InputStreamManager* stream, bool* last_reported_full) {
                            // Called from the producing and the consuming thread.
                            std::lock_guard<std::mutex> lock(reports_mutex_);
                            // *last_reported_full keeps the last state reported, so only a change
                            // from full to not full, or back, is logged.
                            const bool full = stream->IsFull();
                            if (full != *last_reported_full) {
                              queue_full_reports_.push_back(full);
                              *last_reported_full = full;
                            }
                          },
                          &producer_)
              .ok());
    // The producer is prepared in the fixture constructor, before this starts the poller's run.
    PrepareForRun(&poller_);
  }

  // The values Next hands out until it returns false.
  std::vector<int> Drain() {
    return WaitWithin("the polled stream to close", [&] {
      std::vector<int> values;
      Packet packet;
      while (poller_.Next(&packet)) values.push_back(packet.Get<int>());
      return values;
    });
  }

  OutputStreamPollerImpl poller_;
  std::mutex reports_mutex_;
  std::vector<bool> queue_full_reports_;
};

TEST_F(PollerTest, NextWaitsForPacketsAndEndsWhenTheStreamIsClosed) {
  std::vector<int> values;
  // The consumer starts before anything is emitted, so its first Next has to wait for the packets.
  std::thread consumer([&] { values = Drain(); });
  Emit({1});
  Emit({2, 3});
  producer_.Close();
  consumer.join();
  EXPECT_THAT(values, ElementsAre(1, 2, 3));

  // Closed and drained: false at once.
  Packet packet;
  EXPECT_FALSE(poller_.Next(&packet));
}

TEST_F(PollerTest, PacketsLeftAfterTheRunCanStillBeTaken) {
  Emit({1, 2});
  // CloseInputStream bounds the stream at Done but keeps 1 and 2 queued, so Drain still takes
  // both.
  poller_.CloseInputStream();
  EXPECT_THAT(Drain(), ElementsAre(1, 2));
}

TEST_F(PollerTest, GraphErrorEndsPollingOnceTheQueueIsEmpty) {
  Emit({1});
  poller_.NotifyError();
  // The error does not discard queued packets: 1 is still returned, and only then does Next return
  // false.
  EXPECT_THAT(Drain(), ElementsAre(1));

  // A waiting consumer is woken by the error.
  PrepareForRun(&poller_);
  // Reset clears the earlier error, so the new consumer's Next blocks instead of returning false
  // at once.
  poller_.Reset();
  std::thread consumer([&] {
    Packet packet;
    EXPECT_FALSE(poller_.Next(&packet));
  });
  // The blocked Next is woken only by this error, so the join finishes only if NotifyError wakes
  // waiters.
  poller_.NotifyError();
  WaitWithin("the error to wake the waiting consumer", [&] { consumer.join(); });
}

TEST_F(PollerTest, ResetEmptiesTheQueueAndForgetsTheError) {
  Emit({1, 2});
  poller_.NotifyError();
  poller_.Reset();
  EXPECT_EQ(poller_.QueueSize(), 0);
  // This starts a new producer run with a no-op error callback, so errors from it no longer go to
  // errors_.
  producer_.PrepareForRun([](const absl::Status&) {});
  Emit({5});
  producer_.Close();
  // Only 5 comes out, because Reset dropped the 1 and 2 that were queued before it.
  EXPECT_THAT(Drain(), ElementsAre(5));
}

TEST_F(PollerTest, MaxQueueSizeReportsFullAndNotFull) {
  poller_.SetMaxQueueSize(2);
  Emit({1});
  // With a limit of 2, a single queued packet is not full.
  EXPECT_TRUE(queue_full_reports_.empty());
  Emit({2});
  EXPECT_THAT(queue_full_reports_, ElementsAre(true));
  EXPECT_EQ(poller_.QueueSize(), 2);

  Packet packet;
  ASSERT_TRUE(poller_.Next(&packet));
  // Next brings the queue from 2 down to 1, and that is reported as no longer full.
  EXPECT_THAT(queue_full_reports_, ElementsAre(true, false));

  // Unlimited again: a larger queue never reports full.
  poller_.SetMaxQueueSize(-1);
  Emit({3, 4, 5});
  EXPECT_THAT(queue_full_reports_, ElementsAre(true, false));
  // One packet was left after Next, and three more make four, with no full report at the new limit
  // of -1.
  EXPECT_EQ(poller_.QueueSize(), 4);
}

TEST_F(PollerTest, ProducerAndConsumerOnTwoThreads) {
  constexpr int kPackets = 200;
  // With a limit of 5, the full and not-full reports come from both threads, which is why the
  // queue-size callback locks reports_mutex_.
  poller_.SetMaxQueueSize(5);
  std::thread producer([&] {
    for (int t = 0; t < kPackets; ++t) Emit({t});
    producer_.Close();
  });
  std::vector<int> values = Drain();
  producer.join();
  ASSERT_EQ(values.size(), kPackets);
  // Order is kept across the two threads: the value at index t is t.
  for (int t = 0; t < kPackets; ++t) EXPECT_EQ(values[t], t);
}

TEST_F(PollerTest, MisuseIsFatal) {
  EXPECT_DEATH(poller_.Next(nullptr), "Check failed: packet");
  EXPECT_DEATH(poller_.SetMaxQueueSize(-2), "Max queue size must be either -1 or non-negative.");
}

}  // namespace
}  // namespace internal
}  // namespace kaldren
