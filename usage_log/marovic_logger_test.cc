/*
 * Tests the flag store's logger end to end: each test logs through a ZQLMarovicLogger, then reads
 * back what reached disk. SetUp points the sandbox root and the logger's output folder into a
 * scoped test folder. Written waits for the counters' queue and flushes the process's log writer,
 * then parses every length-prefixed LogEvent record in the files under logs. Count splits those
 * records into operation events, which carry an event code, and counter events. Settings put on
 * the shared FakeMarovicFlags change the logger's behaviour between cases without building a new
 * logger.
 */
#include "usage_log/marovic_logger.h"

#include <gmock/gmock.h>
#include <google/protobuf/io/coded_stream.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "experiment_flags/fake_flags_test_util.h"
#include "experiment_flags/flat_file_marovic.h"
#include "experiment_flags/marovic_error.h"
#include "platform/foundation/ns_file_manager.h"
#include "platform/foundation/sandbox.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/objc/shared_self_testing.h"
#include "usage_base/log_wire.pb.h"
#include "usage_base/manual_clock_test_util.h"
#include "usage_base/wire_test_util.h"
#include "usage_log/log_local.pb.h"
#include "usage_log/log_writer.h"

namespace {

using ::testing::HasSubstr;
using ::testing::SizeIs;

class MarovicLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sandbox root is set before the logger is made, so paths under the sandbox lie inside the
    // test folder for the whole test.
    platform::foundation::SetSandboxRoot(folder_.Path("sandbox"));
    // The logger reads its settings from flags_, the same object the tests later change with
    // setNumber.
    logger_ = ZQLMarovicLogger::initWithClock(std::make_shared<ManualClock>(),
                                              NSURL::fileURLWithPath(folder_.Path("logs"), true),
                                              ZRBPseudonymousIDStore::init(), flags_);
  }
  void TearDown() override { platform::foundation::SetSandboxRoot(""); }

  // Every record written so far: operation events (with an event code) and counter events.
  std::vector<LogEvent> Written() {
    // The counters' queue has handled every increment; the writer has written every event.
    dispatch_sync(logger_->autoCounters()->queue(), [] {});
    JQXLogWriter::sharedInstance()->flush();
    std::vector<LogEvent> events;
    // No logs folder yet means nothing was written, so an empty list comes back rather than an
    // iterator error.
    if (!std::filesystem::exists(folder_.Path("logs"))) return events;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_.Path("logs"))) {
      // The context file does not hold event records, so only the other regular files are parsed.
      if (!entry.is_regular_file() || entry.path().filename() == "context") continue;
      std::string bytes = Read(entry.path());
      // Each record is a varint length followed by that many bytes, and each whole record must
      // parse as a LogEvent.
      google::protobuf::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(bytes.data()),
                                                   static_cast<int>(bytes.size()));
      uint32_t length = 0;
      while (input.ReadVarint32(&length)) {
        std::string record;
        // A length longer than the bytes left ends this file's parsing, so no partial event is
        // added.
        if (!input.ReadString(&record, static_cast<int>(length))) break;
        events.emplace_back();
        EXPECT_TRUE(events.back().ParseFromString(record));
      }
    }
    return events;
  }
  // A missing or unreadable file reads as no bytes and yields no records.
  static std::string Read(const std::filesystem::path& path) {
    auto bytes = NSFileManager::defaultManager()->contentsAtPath(path.string());
    return bytes ? std::string(bytes->begin(), bytes->end()) : "";
  }
  // With operations true, events that have an event code are counted; with false, the rest are
  // counted, which the tests treat as counter events.
  static size_t Count(const std::vector<LogEvent>& events, bool operations) {
    return std::count_if(events.begin(), events.end(), [operations](const LogEvent& event) {
      return event.has_event_code() == operations;
    });
  }

  platform::foundation::ScopedTestFolder folder_;
  // The logger shares this object, so a setNumber in a test takes effect on the logger's next
  // call.
  std::shared_ptr<FakeMarovicFlags> flags_ = std::make_shared<FakeMarovicFlags>();
  std::shared_ptr<ZQLMarovicLogger> logger_;
};

TEST_F(MarovicLoggerTest, OperationEventCarriesTheErrorOfTheStore) {
  auto event = ZQLFlatFileMarovic::marovicLogEventWithApplicationInfo(
      nullptr, NSError::errorWithDomain(kZQLMarovicErrorDomain, ZQLMarovicErrorCodeNotCommitted));
  logger_->logOperationEventWithExtension(event, ZQLMarovicLogEvent::ExperimentToken);
  auto events = Written();
  ASSERT_THAT(events, SizeIs(1));
  EXPECT_EQ(events[0].event_code(), ZQLMarovicLogEvent::ExperimentToken);
  // Field 7: the domain, then -3 as a ten-byte varint.
  const std::string hex = qm_wire_test::Hex(events[0].source_extension());
  // 0x3A is (7 << 3) | 2, the tag of field 7 with the length-delimited wire type.
  EXPECT_EQ(hex.substr(0, 2), "3A");
  EXPECT_THAT(hex, HasSubstr(qm_wire_test::Hex(kZQLMarovicErrorDomain)));
  // 0x10 is (2 << 3) | 0, the tag of a varint field 2, and a negative int64 always takes ten
  // varint bytes.
  EXPECT_THAT(hex, HasSubstr("10 FD FF FF FF FF FF FF FF FF 01"));
}

// Each case sets three switches, then logs one operation event and three increments of one
// counter, and counts what was written.
TEST_F(MarovicLoggerTest, SwitchesOfTheStoresOwnPackage) {
  struct Case {
    const char* name;
    bool log_events;
    bool log_counters;
    int64_t max_count;
    size_t operation_events;
    size_t counter_events;
  } cases[] = {
      {"defaults: counters wait for 200 increments", true, true, 200, 1, 0},
      {"a limit of 1 writes a counter event per increment", true, true, 1, 1, 3},
      {"no events, still counted", false, true, 1, 0, 3},
      {"no counters", true, false, 1, 1, 0},
  };
  // With a limit of 1, every increment flushes its own counter event, giving 3. With 200, the
  // three increments stay in memory and no counter event appears. Turning log_events off drops
  // only the operation event.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logger_->flushCountersToLogger();  // what an earlier case kept back
    // Waiting here puts that flush's events on disk before the folder is removed, so the next case
    // starts from an empty folder.
    Written();
    std::filesystem::remove_all(folder_.Path("logs"));
    flags_->setNumber("log_events", ZQLMarovicNumber::Boolean(c.log_events));
    flags_->setNumber("log_counters", ZQLMarovicNumber::Boolean(c.log_counters));
    flags_->setNumber("api_counters_max_count", ZQLMarovicNumber::Integer(c.max_count));
    logger_->logOperationEventWithExtension(std::make_shared<ZQLMarovicLogEvent>(), 1);
    for (int i = 0; i < 3; ++i) logger_->increaseCounterWithName("FlatFile-Register");
    auto events = Written();
    EXPECT_EQ(Count(events, true), c.operation_events);
    EXPECT_EQ(Count(events, false), c.counter_events);
    // Every counter event carries one ZVKCCounters set holding exactly one counter, since only
    // FlatFile-Register is incremented.
    for (const LogEvent& event : events) {
      if (event.has_event_code()) continue;
      ZVKCCounters counters;
      EXPECT_TRUE(counters.ParseFromString(event.source_extension()));
      EXPECT_EQ(counters.counter_size(), 1);
    }
  }
}

// A logger made with its constructor (by value, in a unique_ptr) serves every call: it writes its
// events through the process's writer and has no counter set, so increments count nothing; the
// counter sets handed to it are written.
TEST_F(MarovicLoggerTest, ALoggerNoSharedPtrOwnsWritesItsEvents) {
  struct Case {
    std::string name;
    std::function<void(ZQLMarovicLogger& logger)> call;
    size_t operation_events;
    size_t counter_events;
  };
  // The second case expects no counter events because such a logger has no counter set; the third
  // hands over a set of its own, which is written as one counter event.
  const std::vector<Case> cases = {
      {"an operation event",
       [](ZQLMarovicLogger& l) {
         l.logOperationEventWithExtension(std::make_shared<ZQLMarovicLogEvent>(), 1);
       },
       1, 0},
      {"increments and a flush",
       [](ZQLMarovicLogger& l) {
         l.increaseCounterWithName("FlatFile-Register");
         l.flushCountersToLogger();
       },
       0, 0},
      {"a counter set handed over",
       [](ZQLMarovicLogger& l) {
         auto counters = JQXTrassenCounters::initWithClock(std::make_shared<ManualClock>());
         counters->incrementCounterWithName("FlatFile-Register", nullptr, 0, 1);
         l.logCounters(counters);
       },
       0, 1},
  };
  const auto directory = NSURL::fileURLWithPath(folder_.Path("logs"), true);
  for (const Case& c : cases) {
    // Both loggers are built inside the loop, so each case starts with new ones that share the
    // fixture's flags and directory.
    ZQLMarovicLogger by_value(std::make_shared<ManualClock>(), directory,
                              ZRBPseudonymousIDStore::init(), flags_);
    auto in_unique_ptr = std::make_unique<ZQLMarovicLogger>(
        std::make_shared<ManualClock>(), directory, ZRBPseudonymousIDStore::init(), flags_);
    // The same case runs against both ownerships, each time after the logs folder is emptied.
    for (ZQLMarovicLogger* logger : {&by_value, in_unique_ptr.get()}) {
      SCOPED_TRACE(c.name + (logger == &by_value ? ", by value" : ", in a unique_ptr"));
      std::filesystem::remove_all(folder_.Path("logs"));
      // The expected value "works" means the call ran through for an object no shared_ptr owns,
      // instead of being refused.
      EXPECT_EQ(platform::objc::NotOwnedOutcome([&] { c.call(*logger); }), "works");
      auto events = Written();
      EXPECT_EQ(Count(events, true), c.operation_events);
      EXPECT_EQ(Count(events, false), c.counter_events);
    }
  }
}

}  // namespace
