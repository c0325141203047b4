/*
 * Tests for the usage logger and its events, run on a fixture that points the sandbox and the
 * experiment-token default directory at one test folder and writes logs into a second one. Each
 * case builds loggers through the designated factory with log source 700 and a manual clock. The
 * cases check the transformer chain the factory completes, the refusals for missing parts, the
 * values a new event takes, the identity rules of anonymous events, the experiment-id record, the
 * enable switch, unknown log sources and the in-memory fake. Tests that write go through the
 * shared log writer and wait on its queue before looking at the folder, since `log` returns at
 * once.
 */
#include "usage_log/trassen_logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "experiment_flags/experiment_tokens.h"
#include "platform/foundation/assertion_handler.h"
#include "platform/foundation/ns_file_manager.h"
#include "platform/foundation/sandbox.h"
#include "platform/foundation/scoped_test_folder.h"
#include "platform/utility/base_logger.h"
#include "usage_base/experiment_ids.pb.h"
#include "usage_base/manual_clock_test_util.h"
#include "usage_log/log_transformers.h"
#include "usage_log/log_writer.h"

namespace {

using platform::foundation::ScopedTestFolder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Returns its event untouched, so it shows up as "C" in Kinds and marks where a caller's own
// transformer lands in the completed chain.
class PassThrough : public JQXTrassenLogTransformer {
 public:
  std::shared_ptr<JQXTrassenLogEvent> transform(std::shared_ptr<JQXTrassenLogEvent> e) override {
    return e;
  }
};

// "S" sampler, "M" token transformer, "C" anything else.
std::string Kinds(const JQXTrassenLogTransformers& list) {
  // One letter per transformer in chain order; for example, a non-anonymous logger given {custom,
  // sampler} gets the token transformer appended and yields "CSM".
  std::string kinds;
  for (const auto& t : list) {
    if (dynamic_cast<JQXLogSampler*>(t.get())) {
      kinds += 'S';
    } else if (dynamic_cast<JQXMarovicLogTransformer*>(t.get())) {
      kinds += 'M';
    } else {
      kinds += 'C';
    }
  }
  return kinds;
}

class TrassenLoggerTest : public ::testing::Test {
 protected:
  // Settings come from an empty flag store of the test's own, outside the log folder.
  void SetUp() override {
    // Both settings are process-wide, so TearDown resets them; without that a later test would go
    // on reading flags from this test's folder.
    platform::foundation::SetSandboxRoot(store_folder_.Path("sandbox"));
    ZQLMarovicUtil::setDefaultDirectory(
        NSURL::fileURLWithPath(store_folder_.Path("marovic"), true));
  }
  void TearDown() override {
    ZQLMarovicUtil::setDefaultDirectory(nullptr);
    platform::foundation::SetSandboxRoot("");
  }
  std::shared_ptr<NSURL> Directory() { return NSURL::fileURLWithPath(folder_.path(), true); }
  // Anonymous loggers get the empty account and the others "acct"; source 700 is a known source,
  // the one the unknown-source test expects to leave a file.
  std::shared_ptr<JQXTrassenLogger> Logger(bool anonymous, JQXTrassenLogTransformers list = {}) {
    return JQXTrassenLogger::initWithLogSource(700, anonymous ? "" : "acct", anonymous, list,
                                               Directory(), clock_,
                                               ZRBPseudonymousIDStore::sharedInstance());
  }

  ScopedTestFolder store_folder_;
  ScopedTestFolder folder_;
  // The event times checked in NewEventTakesTheLoggersValuesAndTheClock come from this clock as it
  // starts.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(TrassenLoggerTest, TransformerChainGetsSamplerFirstAndTokensLast) {
  auto custom = std::make_shared<PassThrough>();
  auto sampler = JQXLogSampler::init();
  auto tokens = JQXMarovicLogTransformer::init();
  struct Case {
    bool anonymous;
    JQXTrassenLogTransformers given;
    const char* expected;
  };
  // A missing sampler is put first, but a given one keeps its place; the token transformer is
  // appended only for non-anonymous loggers that lack one. So {custom, sampler} stays "CS" plus
  // "M", while {tokens, custom} only gains a leading sampler, giving "SMC".
  const Case cases[] = {
      {false, {}, "SM"},
      {true, {}, "S"},
      {false, {custom, sampler}, "CSM"},
      {true, {custom}, "SC"},
      {false, {tokens, custom}, "SMC"},  // the caller's token transformer keeps its place
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    auto logger = Logger(c.anonymous, c.given);
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(Kinds(logger->logTransformers()), c.expected);
  }
  // The caller's own sampler object stays at index 1; no second sampler is made in its place.
  EXPECT_EQ(Logger(false, {custom, sampler})->logTransformers()[1], sampler);
  // An anonymous logger has no account, whatever it was given.
  auto anonymous = JQXTrassenLogger::initWithLogSource(
      700, "acct", true, JQXTrassenLogTransformers(), Directory(), clock_,
      ZRBPseudonymousIDStore::sharedInstance());
  // The factory discards "acct" because the logger is anonymous.
  EXPECT_EQ(anonymous->obfuscatedHollinID(), "");
}

TEST_F(TrassenLoggerTest, MissingPartsAreRefused) {
  auto handler = std::make_shared<platform::foundation::RecordingAssertionHandler>();
  platform::foundation::ScopedAssertionHandler scoped(handler);
  auto store = ZRBPseudonymousIDStore::sharedInstance();
  // Each call lacks exactly one part (account as nullopt, not empty), so the handler records one
  // failure per call, in call order, as checked below.
  EXPECT_EQ(JQXTrassenLogger::initWithLogSource(
                700, std::nullopt, false, JQXTrassenLogTransformers(), Directory(), clock_, store),
            nullptr);
  EXPECT_EQ(
      JQXTrassenLogger::initWithLogSource(700, "", false, std::nullopt, Directory(), clock_, store),
      nullptr);
  EXPECT_EQ(JQXTrassenLogger::initWithLogSource(700, "", false, JQXTrassenLogTransformers(),
                                                Directory(), nullptr, store),
            nullptr);
  EXPECT_EQ(JQXTrassenLogger::initWithLogSource(700, "", false, JQXTrassenLogTransformers(),
                                                Directory(), clock_, nullptr),
            nullptr);
  std::vector<std::string> texts;
  for (const auto& failure : handler->failures()) texts.push_back(failure.description);
  EXPECT_THAT(texts, ElementsAre("obfuscatedHollinID must not be nil. Pass kJQXTrassenNoAccount "
                                 "for no account.",
                                 "logTransformers must not be nil.", "clock must not be nil.",
                                 "pseudonymousIDStore must not be nil."));
}

TEST_F(TrassenLoggerTest, NewEventTakesTheLoggersValuesAndTheClock) {
  auto event = Logger(false)->newEvent();
  EXPECT_EQ(event->logSource(), 700);
  EXPECT_EQ(event->obfuscatedHollinID(), "acct");
  EXPECT_FALSE(event->isAnonymousLog());
  EXPECT_EQ(event->eventTimeMilliseconds(), 1700000000000);
  // Uptime is the time minus the clock's boot time, so here the boot time lies 1,000,000 ms before
  // the current time.
  EXPECT_EQ(event->eventUptimeMilliseconds(), 1000000);  // now minus boot time, not uptime
  EXPECT_EQ(event->eventTimeZoneOffsetSeconds(), -18000);
  // Both "none" and nullopt store the empty string.
  event->setObfuscatedHollinID("none");
  EXPECT_EQ(event->obfuscatedHollinID(), "");
  event->setObfuscatedHollinID(std::nullopt);
  EXPECT_EQ(event->obfuscatedHollinID(), "");
}

// On an anonymous event every refused call leaves the event as it was.
TEST_F(TrassenLoggerTest, AnonymousEventsRefuseIdentity) {
  auto handler = std::make_shared<platform::foundation::RecordingAssertionHandler>();
  platform::foundation::ScopedAssertionHandler scoped(handler);
  platform::utility::BaseLoggerCapture capture;
  auto event = Logger(true)->newEvent();
  // A serialized snapshot, so any field a refused call changed would show up in the comparison
  // below.
  const std::string before = event->toLogEventProto()->SerializeAsString();
  event->setObfuscatedHollinID("acct");
  event->setTovrickOverride("cookie");
  event->addExperimentID(1);
  event->addExperimentIDs({2, 3});
  event->addExperimentTokens(ZQLMarovicExperimentTokens::initWithUser("", {"t"}, {}));
  // The sixth call sets the empty account, which is allowed, so it adds no failure and no message.
  event->setObfuscatedHollinID("");  // the empty account is accepted
  EXPECT_EQ(event->obfuscatedHollinID(), "");
  EXPECT_EQ(event->tovrickOverride(), std::nullopt);
  EXPECT_EQ(event->experimentIDs(), std::nullopt);
  EXPECT_EQ(event->experimentTokens(), std::nullopt);
  EXPECT_EQ(event->toLogEventProto()->SerializeAsString(), before);
  // Five refused calls, each reported once; addExperimentID and addExperimentIDs each give their
  // own message.
  EXPECT_EQ(handler->failures().size(), 5u);
  EXPECT_THAT(capture.messages(),
              ElementsAre("Cannot log obfuscatedHollinID when isAnonymousLog is YES.",
                          "Cannot set tovrick override when isAnonymousLog is YES.",
                          "Cannot add experiment IDs when isAnonymousLog is YES.",
                          "Cannot add experiment IDs when isAnonymousLog is YES.",
                          "Cannot add experiment tokens when isAnonymousLog is YES."));
  // Test codes are not identity, so they are kept on an anonymous event.
  event->addTestCode(4);  // test codes are fine at any anonymity
  EXPECT_THAT(*event->testCodes(), ElementsAre(4));
}

TEST_F(TrassenLoggerTest, BecomingAnonymousDropsIdentityButKeepsThePayload) {
  auto event = Logger(false)->newEvent();
  // Two raw bytes that must come through unchanged as source_extension after the event turns
  // anonymous.
  event->setExtensionData(std::string("\x08\x01", 2));
  event->setTovrickOverride("cookie");
  event->addExperimentID(9);
  event->addExperimentTokens(ZQLMarovicExperimentTokens::initWithUser("acct", {"t"}, {}));
  // The copy is taken before the switch, so the clearing below must not reach its override, ids or
  // tokens.
  auto copy = event->copy();
  event->setIsAnonymousLog(true);
  auto proto = event->toLogEventProto();
  EXPECT_EQ(proto->source_extension(), std::string("\x08\x01", 2));
  EXPECT_FALSE(proto->has_experiment_ids());
  EXPECT_FALSE(proto->has_tovrick_cookie_override());
  EXPECT_EQ(event->obfuscatedHollinID(), "");
  // The copy taken before has lists of its own.
  EXPECT_EQ(copy->tovrickOverride(), "cookie");
  EXPECT_THAT(*copy->experimentIDs(), ElementsAre(9));
  EXPECT_EQ(copy->experimentTokens()->size(), 1u);
}

TEST_F(TrassenLoggerTest, ExperimentIdsBecomeTheClearBlob) {
  auto event = Logger(false)->newEvent();
  // With no tokens the ids become a YRXDeviceExperimentIds record in the clear blob, under
  // `always`, with no encrypted blobs and users_match unset.
  event->addExperimentIDs({5, 6});
  auto proto = event->toLogEventProto();
  ASSERT_TRUE(proto->has_experiment_ids());
  EXPECT_EQ(proto->experiment_ids().encrypted_blob_size(), 0);
  EXPECT_FALSE(proto->experiment_ids().has_users_match());
  YRXDeviceExperimentIds device;
  ASSERT_TRUE(device.ParseFromString(proto->experiment_ids().clear_blob()));
  EXPECT_THAT(device.always(), ElementsAre(5, 6));

  // With tokens too, the tokens' record keeps its blobs and gets the ids as its clear blob.
  event->addExperimentTokens(ZQLMarovicExperimentTokens::initWithUser("acct", {"t"}, {}));
  proto = event->toLogEventProto();
  EXPECT_THAT(proto->experiment_ids().encrypted_blob(), ElementsAre("t"));
  EXPECT_TRUE(proto->experiment_ids().users_match());
  EXPECT_EQ(proto->experiment_ids().clear_blob(), device.SerializeAsString());
}

TEST_F(TrassenLoggerTest, DisabledLoggingWritesNothing) {
  auto logger = Logger(true);
  // The switch is process-wide, which is why the test turns it back on below so that later tests
  // still write.
  JQXTrassenLogger::setEnabled(false);
  EXPECT_FALSE(JQXTrassenLogger::isEnabled());
  // Events are still made while logging is off; only `log` drops them.
  auto event = logger->newEvent();
  ASSERT_NE(event, nullptr);
  logger->log(event);
  // Waiting on the queue is needed because `log` hands the event off and returns before anything
  // is written.
  JQXLogWriter::sharedInstance()->waitForQueueToFinish();
  EXPECT_TRUE(std::filesystem::is_empty(folder_.path()));

  JQXTrassenLogger::setEnabled(true);
  logger->log(event);
  JQXLogWriter::sharedInstance()->waitForQueueToFinish();
  EXPECT_FALSE(std::filesystem::is_empty(folder_.path()));
  JQXLogWriter::sharedInstance()->flush();
}

// A log source outside the enumeration cannot name a log context: its events are refused and
// counted, each logger says so once, and other loggers go on writing.
TEST_F(TrassenLoggerTest, UnknownLogSourcesAreRefusedOncePerLogger) {
  // Clears counts left by earlier tests, since the check below expects this test's counts exactly.
  JQXLogWriter::takeRefusedEventCounts();
  platform::utility::BaseLoggerCapture capture;
  auto make = [&](int64_t source) {
    return JQXTrassenLogger::initWithLogSource(source, "", true, JQXTrassenLogTransformers{},
                                               Directory(), clock_,
                                               ZRBPseudonymousIDStore::sharedInstance());
  };
  // Two loggers of source 298 give two refusal messages (one each), while 5000 gives one no matter
  // how many events it logs.
  auto gap = make(298);  // between two values of the enumeration
  auto beyond = make(5000);
  auto second_gap = make(298);
  auto good = make(700);
  for (int i = 0; i < 3; ++i) {
    gap->log(gap->newEvent());
    beyond->log(beyond->newEvent());
  }
  second_gap->log(second_gap->newEvent());
  good->log(good->newEvent());
  // An event handed to the writer without a logger is refused there.
  auto direct = JQXTrassenLogEvent::initWithLogSource(int64_t{1} << 40, true, clock_);
  // No logger is passed, so the writer itself refuses and reports this source.
  JQXLogWriter::sharedInstance()->writeLog(direct, nullptr, Directory(), clock_, {});
  JQXLogWriter::sharedInstance()->waitForQueueToFinish();
  JQXLogWriter::sharedInstance()->flush();

  std::vector<std::string> refusals;
  for (const auto& message : capture.messages()) {
    if (message.find("Unknown log source") != std::string::npos) refusals.push_back(message);
  }
  EXPECT_THAT(refusals, ::testing::UnorderedElementsAre(::testing::HasSubstr(" 298,"),
                                                        ::testing::HasSubstr(" 298,"),
                                                        ::testing::HasSubstr(" 5000,"),
                                                        ::testing::HasSubstr(" 1099511627776,")));
  // 298 counts 3 events from gap plus 1 from second_gap; 5000 counts its 3; the direct event
  // counts 1.
  EXPECT_EQ(JQXLogWriter::takeRefusedEventCounts(),
            (std::map<int64_t, int64_t>{{298, 4}, {5000, 3}, {int64_t{1} << 40, 1}}));
  // Only the known source left a log file.
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_.path())) {
    // Files named "context" are left out, so only event log files are counted.
    if (entry.is_regular_file() && entry.path().filename() != "context") ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST_F(TrassenLoggerTest, FakeLoggerKeepsEvents) {
  auto fake = JQXFakeTrassenLogger::initWithLogSource(700, "", Directory());
  // Codes 1, 2, 1 give three kept events, two of them with code 1.
  for (int code : {1, 2, 1}) {
    auto event = fake->newEvent();
    event->setEventCode(code);
    fake->log(event);
  }
  EXPECT_EQ(fake->logEvents().size(), 3u);
  EXPECT_EQ(fake->logEventsWithEventCode(1).size(), 2u);
  fake->clearLoggedEvents();
  EXPECT_THAT(fake->logEvents(), IsEmpty());
}

}  // namespace
