/*
 * Tests InputStreamManager through its public calls on an int stream named "a_stream". The cases
 * cover packet acceptance and the exact refusal texts, the next timestamp bound and the notify
 * flag, pops at a timestamp (including drops and the bound they raise), Close and the start of a
 * new run, the mode without timestamps, and the queue-size callbacks. The fixture's full callback
 * sets the flag it is handed to true and records what it saw, so the tests can check that the flag
 * survives between calls and is cleared by PrepareForRun. The last test adds on one thread and
 * pops on another while the callbacks call back into the manager.
 */
#include "graph/input_stream_manager.h"

#include <atomic>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/foundation/wait_within.h"

namespace kaldren {
namespace {

using ::absl::StatusCode;
using ::platform::foundation::WaitWithin;

// The value equals the timestamp, so a popped value shows which timestamp was taken.
Packet IntAt(int64_t t) { return MakePacket<int>(static_cast<int>(t)).At(Timestamp(t)); }

// Pops each head at its own timestamp, so nothing is dropped and the result lists the queue in
// order. The done and dropped outputs are ignored.
std::vector<int64_t> Timestamps(InputStreamManager& manager) {
  std::vector<int64_t> result;
  bool done = false;
  int dropped = 0;
  // Drains the queue in order.
  while (!manager.IsEmpty()) {
    Timestamp head = manager.QueueHead().Timestamp();
    result.push_back(head.Value());
    manager.PopPacketAtTimestamp(head, &dropped, &done);
  }
  return result;
}

class InputStreamManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    type_.Set<int>();
    ASSERT_TRUE(manager_.Initialize("a_stream", &type_, false).ok());
    manager_.SetQueueSizeCallbacks(
        [this](InputStreamManager* manager, bool* last_reported_full) {
          // Counts full reports and sets the flag it is handed. The not-full callback below leaves
          // that flag alone, so the flag keeps its true value into later full reports.
          ++full_calls_;
          // The manager's mutex is released: calling back into it must not deadlock.
          size_at_callback_ = manager->QueueSize();
          reported_flag_at_callback_ = *last_reported_full;
          *last_reported_full = true;
        },
        [this](InputStreamManager* manager, bool*) {
          ++not_full_calls_;
          size_at_callback_ = manager->QueueSize();
        });
  }

  // The same notify_ member is passed each time, so each call overwrites the previous call's
  // result.
  absl::Status Add(std::list<Packet> packets) { return manager_.AddPackets(packets, &notify_); }

  PacketType type_;
  InputStreamManager manager_;
  bool notify_ = false;
  int full_calls_ = 0;
  int not_full_calls_ = 0;
  int size_at_callback_ = -1;
  bool reported_flag_at_callback_ = false;
};

TEST_F(InputStreamManagerTest, RefusedPacketKeepsEarlierPacketsAndAdvancedBound) {
  // [10, 5] on an empty queue: 10 is queued, 5 refused, and no notification although the
  // queue became non-empty.
  absl::Status status = Add({IntAt(10), IntAt(5)});
  // After 10 is accepted the bound is 11, which is why the message says the minimum expected is 11
  // when 5 arrives.
  EXPECT_EQ(status.code(), StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(),
            "Packet timestamp mismatch on a calculator receiving from stream \"a_stream\". "
            "Current minimum expected timestamp is 11 but received 5. Are you using a custom "
            "InputStreamHandler? Note that some InputStreamHandlers allow timestamps that are "
            "not strictly monotonically increasing. See for example the "
            "ImmediateInputStreamHandler class comment.");
  EXPECT_FALSE(notify_);
  EXPECT_EQ(manager_.QueueSize(), 1);

  // With 20 accepted the bound becomes 21, so 15 is refused next.
  ASSERT_TRUE(Add({IntAt(20)}).ok());
  EXPECT_FALSE(notify_);  // the queue was not empty
  EXPECT_EQ(Add({IntAt(15)}).code(), StatusCode::kInvalidArgument);

  // The bound stands at 21: an equal bound is accepted, a lower one refused.
  EXPECT_TRUE(manager_.SetNextTimestampBound(Timestamp(21), &notify_).ok());
  // Lowering the bound is refused with kUnknown, while a packet below the bound is refused with
  // kInvalidArgument.
  EXPECT_EQ(manager_.SetNextTimestampBound(Timestamp(20), &notify_).code(),
            StatusCode::kUnknown);
  // Only the accepted packets are queued: 10 and 20. The refused 5 and 15 never entered.
  EXPECT_EQ(Timestamps(manager_), (std::vector<int64_t>{10, 20}));
}

TEST_F(InputStreamManagerTest, MovePacketsMovesOnlyAcceptedPackets) {
  std::list<Packet> packets = {IntAt(10), IntAt(5)};
  EXPECT_EQ(manager_.MovePackets(&packets, &notify_).code(), StatusCode::kInvalidArgument);
  // Each packet that is accepted is moved out, leaving its slot in the caller's list empty. The
  // refused 5 stays in the list.
  EXPECT_TRUE(packets.front().IsEmpty());
  EXPECT_EQ(packets.back().Get<int>(), 5);
  EXPECT_EQ(manager_.QueueHead().Get<int>(), 10);

  packets = {IntAt(11)};
  // 11 is exactly the bound left by 10, so it is accepted.
  ASSERT_TRUE(manager_.MovePackets(&packets, &notify_).ok());
  EXPECT_TRUE(packets.front().IsEmpty());
  EXPECT_EQ(manager_.QueueSize(), 2);
}

TEST_F(InputStreamManagerTest, RefusalTexts) {
  struct Case {
    std::list<Packet> packets;
    StatusCode code;
    std::string message;
  };
  const std::string illegal =
      "In stream \"a_stream\", timestamp not specified or set to illegal value: ";
  std::vector<Case> cases;
  // A value of the wrong type is kInvalidArgument, while the empty packet below is kInternal.
  cases.push_back({{MakePacket<float>(1.f).At(Timestamp(1))},
                   StatusCode::kInvalidArgument,
                   "Packet type mismatch on a calculator receiving from stream \"a_stream\": "
                   "The Packet stores \"float\", but \"int\" was requested."});
  cases.push_back({{Packet().At(Timestamp(1))},
                   StatusCode::kInternal,
                   "Packet type mismatch on a calculator receiving from stream \"a_stream\": "
                   "Expected a Packet of type: int, but received an empty Packet."});
  // A packet without a timestamp counts as Unset. Unstarted, OneOverPostStream and Done are
  // refused with the same text.
  cases.push_back({{MakePacket<int>(1)}, StatusCode::kInvalidArgument,
                   illegal + "Timestamp::Unset()"});
  cases.push_back({{MakePacket<int>(1).At(Timestamp::Unstarted())},
                   StatusCode::kInvalidArgument, illegal + "Timestamp::Unstarted()"});
  cases.push_back({{MakePacket<int>(1).At(Timestamp::OneOverPostStream())},
                   StatusCode::kInvalidArgument, illegal + "Timestamp::OneOverPostStream()"});
  cases.push_back({{MakePacket<int>(1).At(Timestamp::Done())},
                   StatusCode::kInvalidArgument, illegal + "Timestamp::Done()"});
  // A PostStream packet after any other packet in the same run is refused.
  cases.push_back({{IntAt(1), MakePacket<int>(2).At(Timestamp::PostStream())},
                   StatusCode::kInvalidArgument,
                   "In stream \"a_stream\", a packet at Timestamp::PostStream() must be the "
                   "only Packet in an InputStream."});
  // PreStream and Max move the bound to OneOverPostStream.
  cases.push_back({{MakePacket<int>(1).At(Timestamp::PreStream()), IntAt(0)},
                   StatusCode::kInvalidArgument,
                   "Packet timestamp mismatch on a calculator receiving from stream "
                   "\"a_stream\". Current minimum expected timestamp is "
                   "Timestamp::OneOverPostStream() but received 0. Are you using a custom "
                   "InputStreamHandler? Note that some InputStreamHandlers allow timestamps "
                   "that are not strictly monotonically increasing. See for example the "
                   "ImmediateInputStreamHandler class comment."});
  // Max followed by PostStream gives the "only Packet" text, not a mismatch text.
  cases.push_back({{MakePacket<int>(1).At(Timestamp::Max()),
                    MakePacket<int>(2).At(Timestamp::PostStream())},
                   StatusCode::kInvalidArgument,
                   "In stream \"a_stream\", a packet at Timestamp::PostStream() must be the "
                   "only Packet in an InputStream."});
  for (Case& c : cases) {
    // Each case starts a new run, so bounds left by earlier cases do not affect it.
    manager_.PrepareForRun();
    absl::Status status = Add(c.packets);
    EXPECT_EQ(status.code(), c.code) << c.message;
    EXPECT_EQ(status.message(), c.message);
  }

  // A packet at PostStream is accepted as the first and only packet of a run.
  manager_.PrepareForRun();
  EXPECT_TRUE(Add({MakePacket<int>(1).At(Timestamp::PostStream())}).ok());

  // A header carrying a timestamp is refused and none is stored, while a header with no timestamp
  // is kept.
  absl::Status header = manager_.SetHeader(IntAt(0));
  EXPECT_EQ(header.code(), StatusCode::kInvalidArgument);
  EXPECT_EQ(header.message(), "Headers must not have a timestamp.  Stream: \"a_stream\".");
  EXPECT_TRUE(manager_.Header().IsEmpty());
  ASSERT_TRUE(manager_.SetHeader(MakePacket<int>(7)).ok());
  EXPECT_EQ(manager_.Header().Get<int>(), 7);
}

TEST_F(InputStreamManagerTest, NextTimestampBound) {
  ASSERT_TRUE(manager_.SetNextTimestampBound(Timestamp(10), &notify_).ok());
  // notify_ is set when the bound moves while the queue is empty.
  EXPECT_TRUE(notify_);  // raised on an empty queue
  ASSERT_TRUE(manager_.SetNextTimestampBound(Timestamp(10), &notify_).ok());
  EXPECT_FALSE(notify_);  // unchanged
  absl::Status status = manager_.SetNextTimestampBound(Timestamp(9), &notify_);
  // A bound lower than the current one is refused with kUnknown, and the message gives both
  // values.
  EXPECT_EQ(status.code(), StatusCode::kUnknown);
  EXPECT_EQ(status.message(),
            "SetNextTimestampBound must be called with a timestamp greater than or equal to "
            "the current bound. In stream \"a_stream\". Current minimum expected timestamp is "
            "10 but received 9");
  // 10 equals the bound, so it is accepted, and it makes the empty queue non-empty, which sets
  // notify_.
  ASSERT_TRUE(Add({IntAt(10)}).ok());
  EXPECT_TRUE(notify_);
  ASSERT_TRUE(manager_.SetNextTimestampBound(Timestamp(20), &notify_).ok());
  EXPECT_FALSE(notify_);  // the queue holds a packet
  // With a packet queued, the result is the head's timestamp, 10, not the bound of 20.
  EXPECT_EQ(manager_.MinTimestampOrBound(nullptr), Timestamp(10));

  manager_.Close();
  // Once closed, even a lower bound of 5 returns ok and does not notify.
  EXPECT_TRUE(manager_.SetNextTimestampBound(Timestamp(5), &notify_).ok());
  EXPECT_FALSE(notify_);
}

TEST_F(InputStreamManagerTest, PopPacketAtTimestamp) {
  int dropped = 0;
  bool done = true;
  ASSERT_TRUE(Add({IntAt(10), IntAt(20), IntAt(30)}).ok());

  Packet packet = manager_.PopPacketAtTimestamp(Timestamp(20), &dropped, &done);
  EXPECT_EQ(packet.Get<int>(), 20);
  // Popping at 20 discards 10, the older packet, and counts it in dropped.
  EXPECT_EQ(dropped, 1);
  EXPECT_FALSE(done);
  EXPECT_EQ(manager_.QueueSize(), 1);

  packet = manager_.PopPacketAtTimestamp(Timestamp(25), &dropped, &done);
  EXPECT_TRUE(packet.IsEmpty());
  // Nothing is queued at 25, and the next packet is 30, so the empty packet is stamped 29.
  EXPECT_EQ(packet.Timestamp(), Timestamp(29));  // the last time known to hold nothing
  EXPECT_EQ(dropped, 0);

  packet = manager_.PopPacketAtTimestamp(Timestamp(30), &dropped, &done);
  EXPECT_EQ(packet.Get<int>(), 30);
  EXPECT_EQ(dropped, 0);

  // On an empty queue the pop raises the bound past the timestamp.
  bool is_empty = false;
  packet = manager_.PopPacketAtTimestamp(Timestamp(40), &dropped, &done);
  EXPECT_TRUE(packet.IsEmpty());
  EXPECT_EQ(packet.Timestamp(), Timestamp(40));
  EXPECT_EQ(dropped, 0);
  // The pop at 40 on an empty queue raises the bound to 41, so a later packet at 40 is refused.
  EXPECT_EQ(manager_.MinTimestampOrBound(&is_empty), Timestamp(41));
  EXPECT_TRUE(is_empty);
  EXPECT_EQ(Add({IntAt(40)}).code(), StatusCode::kInvalidArgument);

  // Pop timestamps must not go backwards: after a pop at 40, a pop at 39 fails the check.
  EXPECT_DEATH(manager_.PopPacketAtTimestamp(Timestamp(39), &dropped, &done),
               "Check failed: last_select_timestamp_ <= timestamp");
  bool stream_done = false;
  // PopQueueHead is only for streams whose timestamps are disabled.
  EXPECT_DEATH(manager_.PopQueueHead(&stream_done), "Check failed: !enable_timestamps_");
}

TEST_F(InputStreamManagerTest, PopAtExactlyTheBoundRaisesItPastTheTimestamp) {
  int dropped = 0;
  bool done = true;
  ASSERT_TRUE(manager_.SetNextTimestampBound(Timestamp(20), &notify_).ok());
  Packet packet = manager_.PopPacketAtTimestamp(Timestamp(20), &dropped, &done);
  EXPECT_TRUE(packet.IsEmpty());
  // A pop exactly at the bound of 20 returns an empty packet at 20 and raises the bound to 21. 20
  // is then refused and 21 accepted.
  EXPECT_EQ(packet.Timestamp(), Timestamp(20));
  bool is_empty = false;
  EXPECT_EQ(manager_.MinTimestampOrBound(&is_empty), Timestamp(21));
  EXPECT_TRUE(is_empty);
  EXPECT_EQ(Add({IntAt(20)}).code(), StatusCode::kInvalidArgument);
  EXPECT_TRUE(Add({IntAt(21)}).ok());
}

TEST_F(InputStreamManagerTest, CloseKeepsPacketsForAPopAtDone) {
  ASSERT_TRUE(Add({IntAt(10), IntAt(20)}).ok());
  manager_.Close();
  // A second Close is harmless, and a packet added after Close returns ok but is not queued.
  manager_.Close();
  EXPECT_TRUE(Add({IntAt(30)}).ok());  // ignored
  EXPECT_EQ(manager_.QueueSize(), 2);
  // Close alone does not make the stream done while packets remain queued.
  EXPECT_FALSE(manager_.IsDone());

  int dropped = 0;
  bool done = false;
  // After Close, a pop at an ordinary timestamp such as 30 fails the ordering check, while the pop
  // at Done below is accepted.
  EXPECT_DEATH(manager_.PopPacketAtTimestamp(Timestamp(30), &dropped, &done),
               "last_select_timestamp_ <= timestamp");
  Packet packet = manager_.PopPacketAtTimestamp(Timestamp::Done(), &dropped, &done);
  EXPECT_TRUE(packet.IsEmpty());
  // The pop at Done drops both remaining packets, returns an empty packet at Max, and makes the
  // stream done.
  EXPECT_EQ(packet.Timestamp(), Timestamp::Max());
  EXPECT_EQ(dropped, 2);
  EXPECT_TRUE(done);
  EXPECT_TRUE(manager_.IsDone());

  // The next run starts open and empty again.
  manager_.PrepareForRun();
  EXPECT_FALSE(manager_.IsDone());
  // A PreStream packet is accepted again because PrepareForRun reopened the stream with a fresh
  // bound.
  EXPECT_TRUE(Add({MakePacket<int>(1).At(Timestamp::PreStream())}).ok());
}

TEST_F(InputStreamManagerTest, QueueSizeCallbacks) {
  manager_.SetMaxQueueSize(2);
  EXPECT_EQ(full_calls_, 0);
  ASSERT_TRUE(Add({IntAt(1), IntAt(2)}).ok());
  EXPECT_EQ(full_calls_, 1);
  // The callback runs once the second packet fills the queue to the limit of 2, and it sees a size
  // of 2.
  EXPECT_EQ(size_at_callback_, 2);
  EXPECT_TRUE(manager_.IsFull());
  ASSERT_TRUE(Add({IntAt(3)}).ok());  // already full: no second call
  EXPECT_EQ(full_calls_, 1);

  int dropped = 0;
  bool done = false;
  // At a limit of 2, a queue of 2 still counts as full, so no not-full report yet.
  manager_.PopPacketAtTimestamp(Timestamp(1), &dropped, &done);  // 3 -> 2: still full
  EXPECT_EQ(not_full_calls_, 0);
  manager_.PopPacketAtTimestamp(Timestamp(2), &dropped, &done);  // 2 -> 1
  EXPECT_EQ(not_full_calls_, 1);
  // Dropping to 1 gives the not-full report, and the callback sees a size of 1.
  EXPECT_EQ(size_at_callback_, 1);

  manager_.SetMaxQueueSize(1);
  // Lowering the limit to the current size of 1 reports full at once, and changing the limit back
  // to -1 reports not full.
  EXPECT_EQ(full_calls_, 2);
  EXPECT_TRUE(reported_flag_at_callback_);  // kept from the first call
  manager_.SetMaxQueueSize(-1);
  EXPECT_EQ(not_full_calls_, 2);
  EXPECT_FALSE(manager_.IsFull());

  // A new run clears the flag the callbacks keep.
  manager_.SetMaxQueueSize(1);
  EXPECT_EQ(full_calls_, 3);
  // PrepareForRun empties the queue and clears the callbacks' flag, but the limit of 1 stays, so
  // one packet is full again and the callback sees the flag as false.
  manager_.PrepareForRun();
  ASSERT_TRUE(Add({IntAt(1)}).ok());
  EXPECT_EQ(full_calls_, 4);
  EXPECT_FALSE(reported_flag_at_callback_);
}

TEST_F(InputStreamManagerTest, WithoutTimestampsAndHelpers) {
  ASSERT_TRUE(Add({IntAt(10), IntAt(20), IntAt(30)}).ok());
  // This is the smallest timestamp among the 2 newest packets, 20 and 30. Asking for more than are
  // queued covers the whole queue, giving 10.
  EXPECT_EQ(manager_.GetMinTimestampAmongNLatest(2), Timestamp(20));
  EXPECT_EQ(manager_.GetMinTimestampAmongNLatest(5), Timestamp(10));
  manager_.ErasePacketsEarlierThan(Timestamp(20));
  EXPECT_EQ(manager_.QueueHead().Timestamp(), Timestamp(20));

  manager_.PrepareForRun();
  // After PrepareForRun the queue is empty, so there is no timestamp to return and the result is
  // Unset.
  EXPECT_EQ(manager_.GetMinTimestampAmongNLatest(1), Timestamp::Unset());
  manager_.DisableTimestamps();
  // With timestamps disabled, 30 then 10 is accepted out of order, a bound of 0 is accepted, and
  // PopQueueHead returns packets in arrival order.
  ASSERT_TRUE(Add({IntAt(30), IntAt(10)}).ok());
  EXPECT_TRUE(manager_.SetNextTimestampBound(Timestamp(0), &notify_).ok());
  bool done = true;
  EXPECT_EQ(manager_.PopQueueHead(&done).Get<int>(), 30);
  EXPECT_FALSE(done);
  EXPECT_EQ(manager_.PopQueueHead(&done).Get<int>(), 10);
  // PopQueueHead on an empty queue returns an empty packet.
  EXPECT_TRUE(manager_.PopQueueHead(&done).IsEmpty());
  int dropped = 0;
  EXPECT_DEATH(manager_.PopPacketAtTimestamp(Timestamp(1), &dropped, &done),
               "Check failed: enable_timestamps_");
}

// Adds on one thread and pops on another, with callbacks that call back into the stream,
// as the graph does while throttling.
TEST(InputStreamManagerThreadsTest, ConcurrentAddAndPop) {
  PacketType type;
  type.Set<int>();
  InputStreamManager manager;
  ASSERT_TRUE(manager.Initialize("a_stream", &type, false).ok());
  std::atomic<int> full_calls{0};
  std::atomic<int> not_full_calls{0};
  manager.SetQueueSizeCallbacks(
      [&](InputStreamManager* m, bool*) {
        full_calls += 1;
        // The callbacks call back into the manager, as the graph does while throttling, so a
        // deadlock here would stall the producer.
        m->QueueSize();
      },
      [&](InputStreamManager* m, bool*) {
        not_full_calls += 1;
        m->IsFull();
      });
  manager.SetMaxQueueSize(3);

  constexpr int kPackets = 2000;
  std::thread producer([&] {
    bool notify = false;
    for (int i = 0; i < kPackets; ++i) {
      ASSERT_TRUE(manager.AddPackets({IntAt(i)}, &notify).ok());
    }
  });
  int received = 0;
  WaitWithin("every packet to arrive", [&] {
    while (received < kPackets) {
      bool is_empty = false;
      // Polls for a head, and yields while the queue is empty instead of blocking.
      Timestamp head = manager.MinTimestampOrBound(&is_empty);
      if (is_empty) {
        std::this_thread::yield();
        continue;
      }
      int dropped = 0;
      bool done = false;
      // Each pop is at the head's own timestamp, so nothing is dropped and the values arrive as 0,
      // 1, 2 and so on.
      Packet packet = manager.PopPacketAtTimestamp(head, &dropped, &done);
      EXPECT_EQ(dropped, 0);
      EXPECT_EQ(packet.Get<int>(), received);
      ++received;
    }
  });
  producer.join();
  manager.Close();
  EXPECT_TRUE(manager.IsDone());
  EXPECT_EQ(received, kPackets);
  // The test expects never more not-full reports than full reports.
  EXPECT_GE(full_calls.load(), not_full_calls.load());
}

}  // namespace
}  // namespace kaldren
