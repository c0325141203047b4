// Every installed call of usage logging that takes a pointer or a function, given a null one: it
// is refused at the call (std::invalid_argument naming the call and the parameter) and what was
// there still works, or it is allowed and the object, driven to where it uses the argument
// (a flushed queue, an upload against the local server, a counted increment), works.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "experiment_flags/flag_store_log_event.pb.h"
#include "platform/foundation/sandbox.h"
#include "platform/uikit/ui_application.h"
#include "usage_log/auto_counters.h"
#include "usage_log/farmhash.h"
#include "usage_log/file_utility.h"
#include "usage_log/log_transformers.h"
#include "usage_log/log_writer.h"
#include "usage_log/marovic_logger.h"
#include "usage_log/meta_logger.h"
#include "usage_log/trassen_counters.h"
#include "usage_log/trassen_logger.h"
#include "usage_log/uploader_test_util.h"

namespace {

using ::testing::IsEmpty;
using ::testing::SizeIs;

// A delegate that wants every increment and keeps the counter sets it is handed.
class KeepingDelegate : public JQXTrassenAutoCountersDelegate {
 public:
  // Takes out every counter set with reset true and adds how many sets there were. Empty counters
  // give nullopt from countersProtosAndReset, so nothing is added.
  void logCounters(const std::shared_ptr<JQXTrassenCounters>& counters) override {
    auto sets = counters->countersProtosAndReset(true);
    if (sets.has_value()) logged += static_cast<int>(sets->size());
  }
  bool shouldLogCounters() override { return true; }
  int64_t maxCounterCount() override { return 1000; }
  // Counts counter sets, not increments. After one increment without a dimension and a flush, the
  // AutoCountersWithoutClock row expects 1.
  std::atomic<int> logged{0};
};

// A lock provider that gives no lock.
class NoLockProvider : public JQXUploaderLockProvider {
 public:
  // Returns null for every file. The UploaderLockProviderGivesNoLock row uses it to check that an
  // upload then fails quietly, without an error.
  std::shared_ptr<JQXUploaderLock> makeUploaderLockForFile(const NSURL&) override {
    return nullptr;
  }
};

// Declared ahead so Row's functions can take the fixture by reference, while the fixture itself
// needs Row complete for WithParamInterface<Row>.
class NullArgumentTest;

// One case of the suite. call runs first and is checked against refusal, and afterwards runs
// whether or not call threw.
struct Row {
  // Also the gtest instance name given at instantiation, so it must be unique and made only of
  // letters, digits and underscores.
  const char* name;
  // Makes one call with a null (or empty) argument.
  std::function<void(NullArgumentTest&)> call;
  // The refusal's what(); empty when the null is allowed and the call returns.
  std::string refusal;
  // Then drives the object (or, after a refused factory, one made right) to where the argument
  // is used.
  std::function<void(NullArgumentTest&)> afterwards;
};

// Lets gtest print a failing case by its name rather than as raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class NullArgumentTest : public UploaderTest, public ::testing::WithParamInterface<Row> {
 protected:
  // The base set-up runs first. Then the sandbox root points into this test's folder, and meta
  // wraps the fixture's logger meta_, so events it flushes show up in meta_->logEvents(), which
  // several rows count.
  void SetUp() override {
    UploaderTest::SetUp();
    platform::foundation::SetSandboxRoot(folder_.Path("sandbox"));
    meta = JQXTrassenMetaLogger::initWithLogger(meta_, flags_, clock_);
  }
  void TearDown() override {
    // Whatever a row queued on the writer is written inside this test's folder.
    JQXLogWriter::sharedInstance()->flush();
    platform::foundation::SetSandboxRoot("");
  }

 public:
  // The rows reach the uploader fixture's parts.
  using UploaderTest::clock_;
  using UploaderTest::Context;
  using UploaderTest::ContextFolder;
  using UploaderTest::dir_;
  using UploaderTest::Exists;
  using UploaderTest::flags_;
  using UploaderTest::folder_;
  using UploaderTest::ids_;
  using UploaderTest::Make;
  using UploaderTest::marovic_;
  using UploaderTest::meta_;
  using UploaderTest::server_;
  using UploaderTest::Upload;
  using UploaderTest::WriteLog;

  // A run against the local server takes the file waiting in the log directory.
  void UploadRuns() {
    // Puts one log file into a context folder before uploading, so a working uploader has exactly
    // one file to send.
    const std::string file = WriteLog(ContextFolder("0", "a", Context(700)), "1", "\x02\x08\x01");
    // A row that made its own uploader, such as UploaderSetServerURL, has that uploader checked
    // here, still holding its URLs after the refused setter. Otherwise a fresh one is made.
    if (uploader == nullptr) uploader = Make();
    UploadOutcome outcome = Upload(uploader);
    EXPECT_TRUE(outcome.success);
    EXPECT_EQ(outcome.error, nullptr);
    EXPECT_THAT(server_.Requests(), SizeIs(1));
    // A successful upload removes the file it sent.
    EXPECT_FALSE(Exists(file));
  }

  // An uploader of every collaborator, with `change` applied to the arguments first.
  struct Collaborators {
    JQXTrassenUploaderListeners listeners;
    std::shared_ptr<NSURL> serverURL, batchServerURL;
    std::shared_ptr<ZRBPseudonymousIDStore> ids;
    std::shared_ptr<JQXClockProtocol> clock;
    std::shared_ptr<JQXUploaderLockProvider> lockProvider;
    std::shared_ptr<JQXTrassenFlags> flags;
    std::shared_ptr<ZQLMarovic> marovic;
    std::shared_ptr<JQXTrassenLogger> logger;
  };
  // Starts from the fixture's working collaborators so that change nulls exactly one. If the
  // factory throws, the assignment never happens and uploader stays as it was, so kUploadRuns
  // makes a right one.
  void MakeWith(const std::function<void(Collaborators&)>& change) {
    Collaborators c{{},
                    NSURL::URLWithString(server_.Base() + "/log"),
                    NSURL::URLWithString(server_.Base() + "/log/batch"),
                    ids_,
                    clock_,
                    std::make_shared<JQXNoOpLockProvider>(),
                    flags_,
                    marovic_,
                    meta_};
    change(c);
    uploader = JQXTrassenUploader::initWithAuthorizer(nullptr, c.listeners, dir_, c.serverURL,
                                                      c.batchServerURL, nullptr, c.ids, c.clock,
                                                      c.lockProvider, c.flags, c.marovic, c.logger);
  }

  // The meta logger counts and hands its counters to its logger as events.
  void MetaLoggerCounts() {
    // One upload time, flushed, must reach meta_ as one event. This shows that a refused call left
    // the meta logger's counters and logger in place.
    meta->logUploadTime(1, 5, nullptr);
    meta->flushCountersToLogger();
    EXPECT_THAT(meta_->logEvents(), SizeIs(1));
  }

  // Counters made right count.
  void CountersCount() {
    // The bucket key 3 passes through incrementCounterWithName into a new bucket, which is then
    // found as the first bucket of the first counter in the first set.
    auto counters = JQXTrassenCounters::initWithClock(clock_);
    JQXTrassenIntegerHistogram::initWithName("Sizes", counters)->incrementBucket(3);
    auto sets = counters->countersProtosAndReset(true);
    ASSERT_TRUE(sets.has_value());
    EXPECT_EQ((*sets)[0]->counter(0).bucket(0).key(), 3);
  }

  // The files, other than "context" files, below `folder`.
  static int LogFilesBelow(const std::string& folder) {
    int files = 0;
    // Returns 0 when the folder is missing, since the recursive iterator would throw on a path
    // that does not exist.
    if (!std::filesystem::exists(folder)) return 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (entry.is_regular_file() && entry.path().filename() != "context") ++files;
    }
    return files;
  }

  // Null until a row or UploadRuns makes one.
  std::shared_ptr<JQXTrassenUploader> uploader;
  std::shared_ptr<JQXTrassenMetaLogger> meta;
  // A fake logger writing below the "fake" folder. Rows inspect the events it records.
  std::shared_ptr<JQXFakeTrassenLogger> fake = JQXFakeTrassenLogger::initWithLogSource(
      700, "", NSURL::fileURLWithPath(folder_.Path("fake"), true));
  std::shared_ptr<KeepingDelegate> delegate = std::make_shared<KeepingDelegate>();
};

TEST_P(NullArgumentTest, RefusedAtTheCallOrAllowedAndWorking) {
  const Row& row = GetParam();
  // An empty refusal means the call must return; any exception escapes and fails the test.
  if (row.refusal.empty()) {
    row.call(*this);
  } else {
    try {
      row.call(*this);
      // Reached only when the call returned where a refusal was expected.
      ADD_FAILURE() << "returned; expected the refusal \"" << row.refusal << "\"";
    } catch (const std::invalid_argument& refused) {
      // The message is compared in full, so it must name the exact call and parameter. Exceptions
      // of any other type escape and fail the test.
      EXPECT_EQ(refused.what(), row.refusal);
    }
  }
  // Runs after both a refusal and a return, to show that the object or its neighbours still work.
  row.afterwards(*this);
}

// Shared afterward checks for rows whose only need is that a right object of the same kind still
// works.
const auto kCountersCount = [](NullArgumentTest& t) { t.CountersCount(); };
const auto kUploadRuns = [](NullArgumentTest& t) { t.UploadRuns(); };
const auto kMetaLoggerCounts = [](NullArgumentTest& t) { t.MetaLoggerCounts(); };

// A refused uploader factory made nothing: a right one, the next made, uploads.
Row UploaderRow(const char* name, const char* parameter,
                const std::function<void(NullArgumentTest::Collaborators&)>& change) {
  // The expected message is built from the parameter, so "clock" expects
  // "JQXTrassenUploader::initWithAuthorizer: clock must not be null".
  return {name,
          [change](NullArgumentTest& t) {
            // The instance count is read before the call, so a refused factory can be shown to
            // have made no uploader.
            const int64_t made = JQXTrassenUploader::totalUploaderInstanceCount();
            try {
              t.MakeWith(change);
            } catch (...) {
              EXPECT_EQ(JQXTrassenUploader::totalUploaderInstanceCount(), made);
              // Rethrown so that the test body still checks the refusal's message.
              throw;
            }
          },
          std::string("JQXTrassenUploader::initWithAuthorizer: ") + parameter + " must not be null",
          kUploadRuns};
}

const Row kRows[] = {
    // Counters and their handles.
    {"CountersWithoutClock", [](NullArgumentTest&) { JQXTrassenCounters::initWithClock(nullptr); },
     "JQXTrassenCounters::initWithClock: clock must not be null", kCountersCount},
    {"CountersByValueWithoutClock", [](NullArgumentTest&) { JQXTrassenCounters counters(nullptr); },
     "JQXTrassenCounters::JQXTrassenCounters: clock must not be null", kCountersCount},
    {"CounterInstanceWithoutCounters",
     [](NullArgumentTest&) { JQXTrassenCounterInstance::initWithName("Uploads", nullptr); },
     "JQXTrassenCounterInstance::initWithName: counters must not be null", kCountersCount},
    {"CounterInstanceByValueWithoutCounters",
     [](NullArgumentTest&) { JQXTrassenCounterInstance counter("Uploads", nullptr); },
     "JQXTrassenCounterInstance::JQXTrassenCounterInstance: counters must not be null",
     kCountersCount},
    {"IntegerHistogramWithoutCounters",
     [](NullArgumentTest&) { JQXTrassenIntegerHistogram::initWithName("Sizes", nullptr); },
     "JQXTrassenIntegerHistogram::initWithName: counters must not be null", kCountersCount},
    {"TimerHistogramWithoutCounters",
     [](NullArgumentTest&) { JQXTrassenTimerHistogram::initWithName("Latency", nullptr); },
     "JQXTrassenTimerHistogram::initWithName: counters must not be null", kCountersCount},
    {"TimerHistogramByValueWithoutCounters",
     [](NullArgumentTest&) { JQXTrassenTimerHistogram timer("Latency", nullptr); },
     "JQXTrassenTimerHistogram::JQXTrassenTimerHistogram: counters must not be null",
     kCountersCount},
    {"AutoCountersWithoutClock",
     [](NullArgumentTest& t) {
       JQXTrassenAutoCounters::initWithDelegate(t.delegate, nullptr, false);
     },
     "JQXTrassenAutoCounters::initWithDelegate: clock must not be null",
     [](NullArgumentTest& t) {
       // A right auto-counters object: one increment, flushed, hands the delegate exactly one
       // counter set.
       auto counters = JQXTrassenAutoCounters::initWithDelegate(t.delegate, t.clock_, false);
       counters->increaseCounterWithName("Uploads", nullptr, 0, 1);
       counters->flushCountersToLogger();
       EXPECT_EQ(t.delegate->logged.load(), 1);
     }},
    {"AutoCountersNullDimension",
     [](NullArgumentTest& t) {
       // A null dimension is allowed here and counts like any other increment.
       t.meta->autoCounters()->increaseCounterWithName("Uploads", nullptr, 0, 1);
     },
     "",
     [](NullArgumentTest& t) {
       // The flushed count reaches meta_ as a single event.
       t.meta->flushCountersToLogger();
       EXPECT_THAT(t.meta_->logEvents(), SizeIs(1));
     }},

    // The meta logger.
    {"MetaLoggerWithoutSettings",
     [](NullArgumentTest& t) { JQXTrassenMetaLogger::initWithLogger(t.meta_, nullptr, t.clock_); },
     "JQXTrassenMetaLogger::initWithLogger: flags must not be null", kMetaLoggerCounts},
    {"MetaLoggerWithoutClock",
     [](NullArgumentTest& t) { JQXTrassenMetaLogger::initWithLogger(t.meta_, t.flags_, nullptr); },
     "JQXTrassenMetaLogger::initWithLogger: clock must not be null", kMetaLoggerCounts},
    {"MetaLoggerByValueWithoutSettings",
     [](NullArgumentTest& t) { JQXTrassenMetaLogger meta(t.meta_, nullptr, t.clock_); },
     "JQXTrassenMetaLogger::JQXTrassenMetaLogger: flags must not be null", kMetaLoggerCounts},
    {"MetaLoggerSetFlags", [](NullArgumentTest& t) { t.meta->setFlags(nullptr); },
     "JQXTrassenMetaLogger::setFlags: flags must not be null", kMetaLoggerCounts},
    {"MetaLoggerSetClock", [](NullArgumentTest& t) { t.meta->setClock(nullptr); },
     "JQXTrassenMetaLogger::setClock: clock must not be null",
     [](NullArgumentTest& t) {
       // The age of a deleted file is taken on the meta logger's clock.
       auto file = JQXLogFile::initWithContext(
           nullptr, NSURL::fileURLWithPath(t.WriteLog(t.folder_.Path(""), "old", "x")));
       t.meta->logDeletingOverTTLLogFiles({file});
       t.meta->flushCountersToLogger();
       EXPECT_THAT(t.meta_->logEvents(), SizeIs(2));  // with and without dimension
     }},
    {"MetaLoggerNullCounters", [](NullArgumentTest& t) { t.meta->logCounters(nullptr); },
     "JQXTrassenMetaLogger::logCounters: counters must not be null", kMetaLoggerCounts},
    {"MetaLoggerNullLogFile",
     [](NullArgumentTest& t) { t.meta->logFilesWillBeUploaded({nullptr}); },
     "JQXTrassenMetaLogger::logFilesWillBeUploaded: an entry of logFiles must not be null",
     kMetaLoggerCounts},
    {"MetaLoggerSetLogger", [](NullArgumentTest& t) { t.meta->setLogger(nullptr); }, "",
     [](NullArgumentTest& t) {
       // After setLogger(nullptr) the meta logger no longer holds meta_, so meta_ must see nothing
       // from this flush.
       t.meta->logUploadTime(1, 5, nullptr);
       t.meta->flushCountersToLogger();  // dropped: no logger
       EXPECT_THAT(t.meta_->logEvents(), IsEmpty());
     }},

    // The uploader: its collaborators, its endpoints and its internal steps.
    UploaderRow("UploaderWithoutIdentifierStore", "pseudonymousIDStore",
                [](auto& c) { c.ids = nullptr; }),
    UploaderRow("UploaderWithoutClock", "clock", [](auto& c) { c.clock = nullptr; }),
    UploaderRow("UploaderWithoutLockProvider", "lockProvider",
                [](auto& c) { c.lockProvider = nullptr; }),
    UploaderRow("UploaderWithoutSettings", "flags", [](auto& c) { c.flags = nullptr; }),
    UploaderRow("UploaderWithoutFlagStore", "marovic", [](auto& c) { c.marovic = nullptr; }),
    UploaderRow("UploaderWithoutMetaLogger", "trassenLogger", [](auto& c) { c.logger = nullptr; }),
    UploaderRow("UploaderWithoutServerURL", "serverURL", [](auto& c) { c.serverURL = nullptr; }),
    UploaderRow("UploaderWithoutBatchServerURL", "batchServerURL",
                [](auto& c) { c.batchServerURL = nullptr; }),
    UploaderRow("UploaderNullListener", "a listener in listeners",
                [](auto& c) { c.listeners = {nullptr}; }),
    {"UploaderByValueWithoutClock",
     [](NullArgumentTest& t) {
       // The by-value constructor does its own clock check, so its message names the constructor
       // rather than the factory.
       JQXTrassenUploader uploader(nullptr, {}, t.dir_, NSURL::URLWithString("https://x/log"),
                                   NSURL::URLWithString("https://x/log/batch"), nullptr, t.ids_,
                                   nullptr, std::make_shared<JQXNoOpLockProvider>(), t.flags_,
                                   t.marovic_, t.meta_);
     },
     "JQXTrassenUploader::JQXTrassenUploader: clock must not be null", kUploadRuns},
    {"UploaderSetServerURL",
     [](NullArgumentTest& t) {
       // The uploader is made before the refused setter and kept, so kUploadRuns tests this same
       // object with its URLs unchanged.
       t.uploader = t.Make();
       t.uploader->setServerURL(nullptr, t.uploader->batchServerURL());
     },
     "JQXTrassenUploader::setServerURL: serverURL must not be null", kUploadRuns},
    {"UploaderSetBatchServerURL",
     [](NullArgumentTest& t) {
       t.uploader = t.Make();
       // The server URL is passed through unchanged, so only the batch URL is null and named in
       // the refusal.
       t.uploader->setServerURL(t.uploader->serverURL(), nullptr);
     },
     "JQXTrassenUploader::setServerURL: batchServerURL must not be null", kUploadRuns},
    {"UploaderEligibilityOfNoURL",
     [](NullArgumentTest& t) {
       t.uploader = t.Make();
       // Each of these internal steps is reached on a right uploader that is kept, and the upload
       // afterwards shows it was left working.
       t.uploader->logFileIfEligibleForUpload(nullptr, nullptr);
     },
     "JQXTrassenUploader::logFileIfEligibleForUpload: url must not be null", kUploadRuns},
    {"UploaderUploadOfNoFile",
     [](NullArgumentTest& t) {
       t.uploader = t.Make();
       t.uploader->uploadNonBatch(nullptr);
     },
     "JQXTrassenUploader::uploadNonBatch: logFile must not be null", kUploadRuns},
    {"UploaderBatchOfNoContext",
     [](NullArgumentTest& t) {
       t.uploader = t.Make();
       t.uploader->uploadBatch(nullptr, {});
     },
     "JQXTrassenUploader::uploadBatch: batchContext must not be null", kUploadRuns},
    {"UploaderLockProviderGivesNoLock",
     [](NullArgumentTest& t) { t.uploader = t.Make(std::make_shared<NoLockProvider>()); }, "",
     [](NullArgumentTest& t) {
       t.WriteLog(t.ContextFolder("0", "a", NullArgumentTest::Context(700)), "1", "\x02\x08\x01");
       // Without a lock the upload reports no success and no error, sends nothing, and leaves no
       // background task running.
       UploadOutcome outcome = NullArgumentTest::Upload(t.uploader);
       EXPECT_FALSE(outcome.success);
       EXPECT_EQ(outcome.error, nullptr);
       EXPECT_THAT(t.server_.Requests(), IsEmpty());
       EXPECT_THAT(platform::uikit::RunningBackgroundTasks(), IsEmpty());
     }},
    {"UploaderWithoutLogDirectory",
     [](NullArgumentTest& t) {
       // A null log directory and nullopt listeners are both accepted at construction.
       t.uploader = JQXTrassenUploader::initWithAuthorizer(
           nullptr, std::nullopt, nullptr, NSURL::URLWithString(t.server_.Base() + "/log"),
           NSURL::URLWithString(t.server_.Base() + "/log/batch"), nullptr, t.ids_, t.clock_,
           std::make_shared<JQXNoOpLockProvider>(), t.flags_, t.marovic_, t.meta_);
     },
     "",
     [](NullArgumentTest& t) {
       // The collect-for-debug expiry is set one minute (60000 ms) ahead on the fixture clock and
       // checked on the uploader's own queue. dispatch_sync makes the check finish before the
       // upload starts.
       t.uploader->setCollectForDebugExpiryTimeMilliseconds(t.clock_->currentTimeMilliseconds() +
                                                            60000);
       dispatch_sync(t.uploader->queue(), [&] { t.uploader->checkCollectForDebug(); });
       UploadOutcome outcome = NullArgumentTest::Upload(t.uploader);
       EXPECT_FALSE(outcome.success);
       ASSERT_NE(outcome.error, nullptr);
       // The missing directory surfaces only at upload time, as a log-directory error, with no
       // request made.
       EXPECT_EQ(outcome.error->code(), JQXTrassenErrorCodeLogDirectory);
       EXPECT_THAT(t.server_.Requests(), IsEmpty());
     }},

    // The flag store's logger.
    {"FlagStoreLoggerWithoutClock",
     [](NullArgumentTest& t) {
       ZQLMarovicLogger::initWithClock(nullptr, t.dir_, t.ids_,
                                       std::make_shared<FakeMarovicFlags>());
     },
     "ZQLMarovicLogger::initWithClock: clock must not be null", [](NullArgumentTest&) {}},
    {"FlagStoreLoggerNullCounters",
     [](NullArgumentTest& t) {
       // Null flags as the fourth argument are allowed; only logCounters(nullptr) is refused.
       ZQLMarovicLogger::initWithClock(t.clock_, t.dir_, t.ids_, nullptr)->logCounters(nullptr);
     },
     "ZQLMarovicLogger::logCounters: counters must not be null", [](NullArgumentTest&) {}},
    {"FlagStoreLoggerWithoutFlagsOrStore",
     [](NullArgumentTest& t) {
       // Null identifier store and flags are allowed. The store folder receives whatever this
       // logger writes.
       auto logger = ZQLMarovicLogger::initWithClock(
           t.clock_, NSURL::fileURLWithPath(t.folder_.Path("store"), true), nullptr, nullptr);
       logger->logOperationEventWithExtension(std::make_shared<ZQLMarovicLogEvent>(), 3);
       logger->increaseCounterWithName("FlatFile-Commit");
       logger->flushCountersToLogger();
     },
     "",
     [](NullArgumentTest& t) {
       // The operation event and the counter set, each in the file of its context.
       JQXLogWriter::sharedInstance()->flush();
       // One operation event plus one counter set gives two log files, not counting context files.
       EXPECT_EQ(NullArgumentTest::LogFilesBelow(t.folder_.Path("store")), 2);
     }},

    // Loggers, events and the writer.
    {"EventWithoutClock",
     [](NullArgumentTest&) { JQXTrassenLogEvent::initWithLogSource(700, false, nullptr); },
     "JQXTrassenLogEvent::initWithLogSource: clock must not be null",
     [](NullArgumentTest& t) {
       // A right event takes its time from the clock it was given.
       EXPECT_EQ(
           JQXTrassenLogEvent::initWithLogSource(700, false, t.clock_)->eventTimeMilliseconds(),
           t.clock_->currentTimeMilliseconds());
     }},
    {"EventNullTokens",
     [](NullArgumentTest& t) { t.fake->newEvent()->addExperimentTokens(nullptr); }, "",
     [](NullArgumentTest& t) {
       // Null tokens leave the event without tokens, and its proto carries no experiment ids.
       auto event = t.fake->newEvent();
       event->addExperimentTokens(nullptr);
       EXPECT_EQ(event->experimentTokens(), std::nullopt);
       EXPECT_FALSE(event->toLogEventProto()->has_experiment_ids());
     }},
    {"LoggerByValueWithoutClock",
     [](NullArgumentTest& t) {
       // The sixth field is the clock, and that field is the one named in the refusal.
       JQXTrassenLogger logger({700, "", false, {}, t.dir_, nullptr, t.ids_});
     },
     "JQXTrassenLogger::JQXTrassenLogger: fields.clock must not be null",
     [](NullArgumentTest& t) {
       // A null identifier store as the last field is allowed, and the event time still comes from
       // the given clock.
       JQXTrassenLogger logger({700, "", false, {}, t.dir_, t.clock_, nullptr});
       EXPECT_EQ(logger.newEvent()->eventTimeMilliseconds(), t.clock_->currentTimeMilliseconds());
     }},
    {"LoggerEmptyBlock", [](NullArgumentTest& t) { t.fake->logWithBlock({}); },
     "JQXTrassenLogger::logWithBlock: block must not be empty",
     [](NullArgumentTest& t) {
       // A non-empty block runs on a new event, and the result is recorded once with event code 4.
       t.fake->logWithBlock([](JQXTrassenLogEvent& event) { event.setEventCode(4); });
       EXPECT_THAT(t.fake->logEventsWithEventCode(4), SizeIs(1));
     }},
    {"FakeLoggerNullEvent", [](NullArgumentTest& t) { t.fake->log(nullptr); }, "",
     [](NullArgumentTest& t) {
       // The fake keeps the null event as one entry, yet no entry has event code 0.
       EXPECT_THAT(t.fake->logEventsWithEventCode(0), IsEmpty());
       EXPECT_THAT(t.fake->logEvents(), SizeIs(1));
     }},
    {"WriterNullOverridesDirectory",
     [](NullArgumentTest&) {
       // A null directory is accepted, and the writer can still flush afterwards.
       JQXLogWriter::sharedInstance()->invalidateOverridesInLogDirectory(nullptr);
     },
     "", [](NullArgumentTest&) { JQXLogWriter::sharedInstance()->flush(); }},
    {"OutputStreamByValueWithoutClock",
     [](NullArgumentTest& t) {
       const std::string path = t.folder_.Path("stream.tmp");
       // The descriptor is opened before the stream is made, so it is closed here if the
       // constructor refuses it.
       const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
       try {
         JQXLogOutputStream stream(NSURL::fileURLWithPath(t.folder_.Path("stream")), fd, nullptr);
       } catch (...) {
         close(fd);  // a refused stream leaves the descriptor to its caller
         throw;
       }
     },
     "JQXLogOutputStream::JQXLogOutputStream: clock must not be null",
     [](NullArgumentTest& t) {
       // A stream made from a URL and a real clock accepts an event.
       auto stream = JQXLogOutputStream::initWithURL(NSURL::fileURLWithPath(t.folder_.Path("good")),
                                                     t.clock_);
       ASSERT_NE(stream, nullptr);
       LogEvent event;
       event.set_event_code(1);
       EXPECT_TRUE(stream->writeLogEvent(event));
     }},
    {"OutputStreamByValueWithoutDestination",
     [](NullArgumentTest& t) {
       const int fd = open(t.folder_.Path("orphan").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
       try {
         JQXLogOutputStream stream(nullptr, fd, t.clock_);
       } catch (...) {
         close(fd);
         throw;
       }
     },
     "JQXLogOutputStream::JQXLogOutputStream: destination must not be null",
     [](NullArgumentTest&) {}},

    // Files, locks, transformers and hashing.
    {"LogFileByValueWithoutURL", [](NullArgumentTest&) { JQXLogFile file(nullptr, nullptr, {}); },
     "JQXLogFile::JQXLogFile: url must not be null",
     [](NullArgumentTest& t) {
       // The URL factory returns null instead of throwing, and ensureLogDirectory answers false
       // for a null URL. A real file still gives a log file.
       EXPECT_EQ(JQXLogFile::initWithContext(nullptr, nullptr), nullptr);
       EXPECT_FALSE(JQXTrassenFileUtility::ensureLogDirectory(nullptr));
       EXPECT_NE(JQXLogFile::initWithContext(
                     nullptr, NSURL::fileURLWithPath(t.WriteLog(t.folder_.Path(""), "file", "x"))),
                 nullptr);
     }},
    {"FileLockWithoutFile", [](NullArgumentTest&) { JQXFileLock lock(nullptr); },
     "JQXFileLock::JQXFileLock: file must not be null",
     [](NullArgumentTest& t) {
       // A lock on a real path is taken and then released, so no lock is left held in the folder.
       JQXFileLock lock(NSURL::fileURLWithPath(t.folder_.Path("uploader.lock")));
       EXPECT_TRUE(lock.lock(nullptr));
       lock.unlock();
     }},
    {"SamplerByValueWithoutSettings",
     [](NullArgumentTest&) { JQXLogSampler sampler(nullptr, nullptr); },
     "JQXLogSampler::JQXLogSampler: flags must not be null",
     [](NullArgumentTest& t) {
       // initWithFlags(nullptr) returns null instead of throwing. Once flags are given, a null
       // second argument is allowed.
       EXPECT_EQ(JQXLogSampler::initWithFlags(nullptr, std::nullopt), nullptr);
       JQXLogSampler sampler(t.flags_, nullptr);
       // transform passes null through, and a real event comes back as the same pointer.
       EXPECT_EQ(sampler.transform(nullptr), nullptr);
       auto event = t.fake->newEvent();
       EXPECT_EQ(sampler.transform(event), event);
     }},
    {"FingerprintOfNullBytes", [](NullArgumentTest&) { util::Fingerprint64(nullptr, 3); },
     "util::Fingerprint64: s must not be null",
     [](NullArgumentTest&) {
       // A null pointer with length 0 is accepted and hashes like the empty string. The refusal
       // comes only with a nonzero length.
       EXPECT_EQ(util::Fingerprint64(nullptr, 0), util::Fingerprint64(""));
     }},
};

// Each instance is named after its Row's name, so a failure reports the row directly.
INSTANTIATE_TEST_SUITE_P(UsageLog, NullArgumentTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
