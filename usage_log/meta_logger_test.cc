/*
 * Tests the meta logger against a fake logger of source 103. Each test makes observations and
 * flushes, then reads the logged counter sets back by counter name and dimension through
 * LoggedBuckets. The fixture writes real log files under a scoped folder, drives time with a
 * manual clock and switches settings through FakeMarovicFlags wrapped in trassen flags. Other
 * tests cover the increment limit, termination and background flushes, dimension fields for tiers
 * and battery states, and objects no shared_ptr owns, which must either refuse a call or run it
 * without counting.
 */
#include "usage_log/meta_logger.h"

#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include "experiment_flags/fake_flags_test_util.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/foundation/device.h"
#include "platform/foundation/ns_file_manager.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/objc/shared_self_testing.h"
#include "platform/uikit/ui_application.h"
#include "platform/utility/base_logger.h"
#include "usage_base/manual_clock_test_util.h"
#include "usage_log/log_writer.h"

namespace {

using platform::foundation::ScopedTestFolder;
using Buckets = std::map<int64_t, int64_t>;

// Every bucket of the counter `name` in the logged sets of `dimension` (none: no dimension).
Buckets LoggedBuckets(const JQXFakeTrassenLogger& logger, const std::string& name,
                      const std::optional<std::string>& dimension = std::nullopt) {
  Buckets buckets;
  // Sets store counters by the hash of their name, so the name is hashed the same way before
  // matching.
  const uint64_t hash = JQXTrassenCountersNRWMetricHashForString(name);
  for (const auto& event : logger.logEvents()) {
    // Every event of this fake logger is taken to carry a counter set.
    auto set = std::static_pointer_cast<const ZVKCCounters>(event->extension());
    // A set without dimensions matches only when no dimension is asked for; a set with one matches
    // only when its bytes equal the asked dimension.
    if (set->has_dimensions_instance() != dimension.has_value()) continue;
    if (dimension.has_value() && set->dimensions_instance() != *dimension) continue;
    for (const auto& counter : set->counter()) {
      if (counter.hashed_name() != hash) continue;
      // Counts for one key are summed over all matching events, so bucket 1 logged by two flushes
      // adds up.
      for (const auto& bucket : counter.bucket()) buckets[bucket.key()] += bucket.count();
    }
  }
  return buckets;
}

// Without a tier the field stays unset, which dimensionsOfContext maps to Default.
JQXLogContext Context(int64_t logSource, std::optional<int32_t> tier = std::nullopt) {
  JQXLogContext context;
  context.set_log_source(static_cast<LogRequest_LogSource>(logSource));
  if (tier.has_value()) context.set_qos_tier(*tier);
  return context;
}

std::string DimensionBytes(const JQXLogContext& context) {
  // Dimensions are compared as serialized bytes, the form dimensions_instance holds in the logged
  // sets.
  return JQXTrassenMetaLogger::dimensionsOfContext(context)->SerializeAsString();
}

// Counts the flushes that reach it; the counter set flushes after `max` increments.
struct CountingDelegate : JQXTrassenAutoCountersDelegate {
  explicit CountingDelegate(int64_t max) : max(max) {}
  void logCounters(const std::shared_ptr<JQXTrassenCounters>& counters) override {
    ++flushes;
    // Resetting makes each flush start from an empty set.
    counters->reset();
  }
  bool shouldLogCounters() override { return true; }
  int64_t maxCounterCount() override { return max; }
  const int64_t max;
  int flushes = 0;
};

class MetaLoggerTest : public ::testing::Test {
 protected:
  // Writes `size` bytes into `folder` under the test folder and wraps the file with the given
  // context, so its size and parent folder come from the real file.
  std::shared_ptr<JQXLogFile> File(const std::string& folder, const std::string& name,
                                   const JQXLogContext& context, size_t size) {
    std::string directory = folder_.Path(folder);
    NSFileManager::defaultManager()->createDirectoryAtPath(directory, true, {}, nullptr);
    std::ofstream(directory + "/" + name) << std::string(size, 'x');
    return JQXLogFile::initWithContext(std::make_shared<JQXLogContext>(context),
                                       NSURL::fileURLWithPath(directory + "/" + name));
  }

  ScopedTestFolder folder_;
  std::shared_ptr<FakeMarovicFlags> fake_ = std::make_shared<FakeMarovicFlags>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  // The fake keeps every event it is given, so tests can inspect them after a flush.
  std::shared_ptr<JQXFakeTrassenLogger> logger_ =
      JQXFakeTrassenLogger::initWithLogSource(103, "", NSURL::fileURLWithPath(folder_.Path("d")));
  // Made by the factory, so it owns a counter set with itself as delegate.
  std::shared_ptr<JQXTrassenMetaLogger> meta_ = JQXTrassenMetaLogger::initWithLogger(
      logger_, JQXTrassenFlags::initWithMarovicFlags(fake_), clock_);
};

TEST_F(MetaLoggerTest, StartOfRunCountsPerContextPerFolderAndInTotal) {
  JQXLogContext context = Context(700, 1);
  // Two files in a and one in b, 60 bytes in all, share one context.
  JQXLogFiles files = {File("a", "1", context, 10), File("a", "2", context, 20),
                       File("b", "3", context, 30)};
  meta_->logFilesWillBeUploaded(files);
  meta_->flushCountersToLogger();

  EXPECT_EQ(LoggedBuckets(*logger_, "StoragePerLogSource", DimensionBytes(context)),
            (Buckets{{60, 1}}));
  EXPECT_EQ(LoggedBuckets(*logger_, "FileUploadCountPerLogSource", DimensionBytes(context)),
            (Buckets{{3, 1}}));
  // Folder a holds 2 files and b holds 1, so each count is a bucket with one occurrence.
  EXPECT_EQ(LoggedBuckets(*logger_, "FileCountInSameFolder"), (Buckets{{2, 1}, {1, 1}}));
  EXPECT_EQ(LoggedBuckets(*logger_, "TotalStorage"), (Buckets{{60, 1}}));
  EXPECT_EQ(LoggedBuckets(*logger_, "TotalFileUploadCount"), (Buckets{{3, 1}}));
  // One event per dimension, each of the meta logger's own source.
  ASSERT_EQ(logger_->logEvents().size(), 2u);
  EXPECT_EQ(logger_->logEvents()[0]->logSource(), 103);
  // Counter-set events carry event code 0.
  EXPECT_EQ(logger_->logEvents()[0]->eventCode(), 0);
}

TEST_F(MetaLoggerTest, RunsCountEventsRefusedForAnUnknownLogSource) {
  // Empties whatever earlier tests left in the writer's process-wide tally.
  JQXLogWriter::takeRefusedEventCounts();
  JQXLogWriter::countRefusedEvent(298);
  JQXLogWriter::countRefusedEvent(298);
  JQXLogWriter::countRefusedEvent(5000);
  meta_->logFilesWillBeUploaded({});
  meta_->logFilesWillBeUploaded({});  // taken once
  meta_->flushCountersToLogger();
  EXPECT_EQ(LoggedBuckets(*logger_, "DroppedEventUnknownLogSource"),
            (Buckets{{298, 2}, {5000, 1}}));
}

TEST_F(MetaLoggerTest, RequestsResponsesAndDelaysCountUnderTheContext) {
  JQXLogContext context = Context(700);
  auto request = NSMutableURLRequest::requestWithURL("https://x/log");
  request->setValue("gzip", "Content-Encoding");  // 16 + 4 + 3
  request->setHTTPBody(std::vector<uint8_t>(77));
  meta_->logRequestContentLength(context, *request);
  auto response = NSHTTPURLResponse::initWithURL("https://x/log", 207, {});
  meta_->logResponse(response.get(), context, 1000, 1250);
  // A null response counts as status 0, with latency 1000 - 1000 = 0.
  meta_->logResponse(nullptr, context, 1000, 1000);
  auto file = File("a", "1", context, 5);
  // The delay is measured from the file's creation time, so adding 900 gives bucket 900.
  meta_->logRequestUploadDelayWithCurrentTime(file->creationTimeMilliseconds() + 900, *file);
  meta_->flushCountersToLogger();

  std::string dimension = DimensionBytes(context);
  EXPECT_EQ(LoggedBuckets(*logger_, "RequestSize", dimension), (Buckets{{77, 1}}));
  EXPECT_EQ(LoggedBuckets(*logger_, "RequestHeaderSize", dimension), (Buckets{{23, 1}}));
  EXPECT_EQ(LoggedBuckets(*logger_, "RequestLatency", dimension), (Buckets{{250, 1}, {0, 1}}));
  EXPECT_EQ(LoggedBuckets(*logger_, "ResponseStatus", dimension), (Buckets{{207, 1}, {0, 1}}));
  EXPECT_EQ(LoggedBuckets(*logger_, "RequestUploadDelay", dimension), (Buckets{{900, 1}}));
}

TEST_F(MetaLoggerTest, RunDurationsAreTakenApartByTheirError) {
  meta_->logUploadTime(100, 150, nullptr);
  // -1009 in NSURLErrorDomain is the no-internet case; the same code in another domain and -1001
  // in the URL domain both count as failures.
  meta_->logUploadTime(100, 160, NSError::errorWithDomain(NSURLErrorDomain, -1009));
  meta_->logUploadTime(100, 170, NSError::errorWithDomain("other", -1009));
  meta_->logUploadTime(100, 180, NSError::errorWithDomain(NSURLErrorDomain, -1001));
  meta_->flushCountersToLogger();
  EXPECT_EQ(LoggedBuckets(*logger_, "UploadSuccessDuration"), (Buckets{{50, 1}}));
  EXPECT_EQ(LoggedBuckets(*logger_, "UploadNoInternetDuration"), (Buckets{{60, 1}}));
  EXPECT_EQ(LoggedBuckets(*logger_, "UploadFailedDuration"), (Buckets{{70, 1}, {80, 1}}));
}

TEST_F(MetaLoggerTest, CleanUpsCountFilesOrSayThereWereNone) {
  JQXLogContext context = Context(700);
  auto file = File("a", "1", context, 40);
  // The clock stands 5000 ms after the file's creation, so its age bucket is 5000.
  clock_->set(file->creationTimeMilliseconds() + 5000);
  platform::utility::BaseLoggerCapture capture;
  meta_->logDeletingOverTTLLogFiles({});
  meta_->logDeletingOverSizeLogFiles({});
  meta_->logDeletingOverTTLLogFiles({file});
  meta_->logDeletingOverSizeLogFiles({file, file});
  meta_->flushCountersToLogger();

  // One error line for each of the two empty calls.
  ASSERT_EQ(capture.lines().size(), 2u);
  EXPECT_EQ(capture.lines()[0].message, "Could not log 0 deleted files.");
  std::string dimension = DimensionBytes(context);
  EXPECT_EQ(LoggedBuckets(*logger_, "CleanupNumFilesDeletedTTLExpired"), (Buckets{{1, 1}}));
  EXPECT_EQ(LoggedBuckets(*logger_, "CleanupAgeOfFilesDeletedTTLExpired", dimension),
            (Buckets{{5000, 1}}));
  // Listing the same file twice counts it twice.
  EXPECT_EQ(LoggedBuckets(*logger_, "CleanupNumFilesDeletedOversize"), (Buckets{{2, 1}}));
  EXPECT_EQ(LoggedBuckets(*logger_, "CleanupSizeofFilesDeletedOversize", dimension),
            (Buckets{{40, 2}}));
}

TEST_F(MetaLoggerTest, TheLimitOfIncrementsFlushesAndOnlyWantedIncrementsCount) {
  // With meta counters switched off, 150 increments leave nothing to flush.
  fake_->setNumber("log_meta_counters", ZQLMarovicNumber::Boolean(false));
  for (int i = 0; i < 150; ++i) meta_->logUploadTime(0, 1, nullptr);
  meta_->flushCountersToLogger();
  EXPECT_TRUE(logger_->logEvents().empty());

  fake_->setNumber("log_meta_counters", ZQLMarovicNumber::Boolean(true));
  // 199 increments stay below the limit of 200, so after waiting for the queue there is still no
  // event.
  for (int i = 0; i < 199; ++i) meta_->logUploadTime(0, 1, nullptr);
  dispatch_sync(meta_->autoCounters()->queue(), [] {});
  EXPECT_TRUE(logger_->logEvents().empty());
  meta_->logUploadTime(0, 1, nullptr);  // the 200th
  // Goes into a fresh set after the automatic flush of the first 200.
  meta_->logUploadTime(0, 2, nullptr);
  dispatch_sync(meta_->autoCounters()->queue(), [] {});
  ASSERT_EQ(logger_->logEvents().size(), 1u);
  EXPECT_EQ(LoggedBuckets(*logger_, "UploadSuccessDuration"), (Buckets{{1, 200}}));

  // Termination flushes what is left; a flush with nothing new logs nothing.
  platform::uikit::TerminateApplication();
  meta_->flushCountersToLogger();
  // The termination flush logged the bucket-2 increment, and the explicit flush after it found
  // nothing new.
  EXPECT_EQ(logger_->logEvents().size(), 2u);
  EXPECT_EQ(LoggedBuckets(*logger_, "UploadSuccessDuration"), (Buckets{{1, 200}, {2, 1}}));
}

TEST_F(MetaLoggerTest, EnteringTheBackgroundFlushesOnlyCountersThatAskedForIt) {
  meta_->logUploadTime(0, 1, nullptr);
  // The fixture's set was made with false, so entering the background does not flush it.
  platform::uikit::MoveApplicationToState(UIApplicationStateBackground);
  dispatch_sync(meta_->autoCounters()->queue(), [] {});
  EXPECT_TRUE(logger_->logEvents().empty());

  auto delegate = std::make_shared<CountingDelegate>(1000);
  // A set made with true flushes when the application enters the background; the state changes
  // below enter it once, so one flush is expected.
  auto regular = JQXTrassenAutoCounters::initWithDelegate(delegate, clock_, true);
  regular->increaseCounterWithName("x", nullptr, 0, 1);
  dispatch_sync(regular->queue(), [] {});
  platform::uikit::MoveApplicationToState(UIApplicationStateActive);
  platform::uikit::MoveApplicationToState(UIApplicationStateBackground);
  platform::uikit::MoveApplicationToState(UIApplicationStateActive);
  EXPECT_EQ(delegate->flushes, 1);
}

// A counter set no shared_ptr owns (by value, in a unique_ptr) refuses increments, which its
// queue would run later, before anything is counted; its flush waits for the queue and works.
TEST_F(MetaLoggerTest, CountersNoSharedPtrOwnsRefuseIncrementsBeforeCounting) {
  struct Case {
    std::string name;
    std::function<void(JQXTrassenAutoCounters& counters)> call;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"increaseCounterWithName",
       [](JQXTrassenAutoCounters& c) { c.increaseCounterWithName("x", nullptr, 0, 1); },
       "JQXTrassenAutoCounters::increaseCounterWithName"},
      {"flushCountersToLogger", [](JQXTrassenAutoCounters& c) { c.flushCountersToLogger(); },
       "works"},
  };
  // The first increment would flush at once.
  auto delegate = std::make_shared<CountingDelegate>(1);
  for (const Case& c : cases) {
    // Neither copy is owned by a shared_ptr, so an increment cannot be queued and is refused with
    // an outcome naming the call.
    JQXTrassenAutoCounters by_value(delegate, clock_);
    auto in_unique_ptr = std::make_unique<JQXTrassenAutoCounters>(delegate, clock_);
    for (JQXTrassenAutoCounters* counters : {&by_value, in_unique_ptr.get()}) {
      SCOPED_TRACE(c.name + (counters == &by_value ? ", by value" : ", in a unique_ptr"));
      EXPECT_EQ(platform::objc::NotOwnedOutcome([&] { c.call(*counters); }), c.outcome);
      // After either call, a flush reaches the delegate zero times and the set has nothing to
      // report, so no increment was counted.
      counters->flushCountersToLogger();
      EXPECT_EQ(delegate->flushes, 0);
      EXPECT_FALSE(counters->counters()->countersProtosAndReset(false).has_value());
    }
  }
}

// A meta logger made with its constructor (by value, in a unique_ptr) has no counter set: its
// observations count nothing and leave the writer's refused events for a logger that counts.
// Given a counter set, it counts into it.
TEST_F(MetaLoggerTest, AMetaLoggerNoSharedPtrOwnsCountsOnlyWithACounterSet) {
  const JQXLogContext context = Context(700);
  auto file = File("a", "1", context, 5);
  const auto request = NSMutableURLRequest::requestWithURL("https://x/log");
  const std::vector<std::function<void(JQXTrassenMetaLogger & meta)>> observations = {
      [&](JQXTrassenMetaLogger& m) { m.logFilesWillBeUploaded({file}); },
      [&](JQXTrassenMetaLogger& m) { m.logRequestContentLength(context, *request); },
      [&](JQXTrassenMetaLogger& m) { m.logResponse(nullptr, context, 0, 1); },
      [&](JQXTrassenMetaLogger& m) { m.logRequestUploadDelayWithCurrentTime(0, *file); },
      [&](JQXTrassenMetaLogger& m) { m.logDeletingOverSizeLogFiles({file}); },
      [&](JQXTrassenMetaLogger& m) { m.logDeletingOverTTLLogFiles({}); },
      [&](JQXTrassenMetaLogger& m) { m.logUploadTime(0, 1, nullptr); },
      [&](JQXTrassenMetaLogger& m) { m.flushCountersToLogger(); },
  };
  auto flags = JQXTrassenFlags::initWithMarovicFlags(fake_);
  JQXTrassenMetaLogger by_value(logger_, flags, clock_);
  auto in_unique_ptr = std::make_unique<JQXTrassenMetaLogger>(logger_, flags, clock_);
  for (JQXTrassenMetaLogger* meta : {&by_value, in_unique_ptr.get()}) {
    SCOPED_TRACE(meta == &by_value ? "by value" : "in a unique_ptr");
    // Clears the tally and adds one refusal, which must still be there after every observation has
    // run.
    JQXLogWriter::takeRefusedEventCounts();
    JQXLogWriter::countRefusedEvent(298);
    for (size_t i = 0; i < observations.size(); ++i) {
      // Without a counter set, each observation runs through, nothing reaches the logger, and
      // logFilesWillBeUploaded leaves the refusal untaken.
      EXPECT_EQ(platform::objc::NotOwnedOutcome([&] { observations[i](*meta); }), "works") << i;
    }
    EXPECT_TRUE(logger_->logEvents().empty());
    EXPECT_EQ(JQXLogWriter::takeRefusedEventCounts(), (Buckets{{298, 1}}));

    // The fixture's meta logger is the delegate of the set given.
    meta->setAutoCounters(meta_->autoCounters());
    // Counting now goes into the fixture's set, whose flush logs through the fixture's meta logger
    // to the same fake logger.
    meta->logUploadTime(0, 1, nullptr);
    meta->flushCountersToLogger();
    EXPECT_EQ(LoggedBuckets(*logger_, "UploadSuccessDuration"), (Buckets{{1, 1}}));
    // Clears the fake so the second ownership starts with no events.
    logger_->clearLoggedEvents();
  }
}

TEST(MetaLoggerDimensionTest, TiersAndChargingAsTheCountersNameThem) {
  struct Case {
    std::optional<int32_t> tier;
    QosTierConfiguration_QosTier expected;
  };
  // Only tiers 1 and 2 map to named tiers; unset, 0 and values above 2 all give Default.
  for (const Case& c : std::vector<Case>{{std::nullopt, QosTierConfiguration_QosTier_Default},
                                         {0, QosTierConfiguration_QosTier_Default},
                                         {1, QosTierConfiguration_QosTier_UnmeteredOrDaily},
                                         {2, QosTierConfiguration_QosTier_FastIfRadioAwake},
                                         {3, QosTierConfiguration_QosTier_Default},
                                         {4, QosTierConfiguration_QosTier_Default}}) {
    auto dimension = JQXTrassenMetaLogger::dimensionsOfContext(Context(357, c.tier));
    EXPECT_EQ(dimension->qos_tier(), c.expected) << c.tier.value_or(-1);
    EXPECT_EQ(dimension->log_source(), 357);
  }
  for (auto [state, charging] : std::vector<std::pair<UIDeviceBatteryState, bool>>{
           {UIDeviceBatteryStateUnknown, true},
           {UIDeviceBatteryStateUnplugged, false},
           {UIDeviceBatteryStateCharging, true},
           {UIDeviceBatteryStateFull, true}}) {
    // Changes the battery state of the current device; only Unplugged counts as not charging.
    auto device = platform::foundation::CurrentDevice();
    device.batteryState = state;
    platform::foundation::SetDevice(device);
    EXPECT_EQ(JQXTrassenMetaLogger::dimensionsOfContext(Context(700))->is_charging(), charging);
  }
  // Restores the device so later tests see the default one.
  platform::foundation::ResetDevice();
}

}  // namespace
