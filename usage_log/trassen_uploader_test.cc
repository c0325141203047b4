/*
 * Tests the uploader that scans tier and context folders under a log directory, sends the finished
 * log files it finds to a batch endpoint, and deletes what was sent. Most tests build it through
 * the UploaderTest fixture: Make returns an uploader, and Upload makes one call and returns its
 * success and error. The fixture also supplies a fake clock, a local HTTP server, settings and
 * flag-store fakes, and a meta logger. Assertions mostly go by files left on disk, bodies the
 * server received and background tasks still running. Several tests run a step on the uploader's
 * queue with dispatch_sync, or send an empty block there to wait until queued work has drained.
 */
#include "usage_log/trassen_uploader.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <functional>
#include <iterator>
#include <limits>
#include <set>
#include <sstream>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/foundation/local_http_server.h"
#include "platform/foundation/ns_process_info.h"
#include "platform/foundation/wait_within.h"
#include "platform/objc/shared_self_testing.h"
#include "platform/uikit/ui_application.h"
#include "platform/utility/base_logger.h"
#include "usage_log/uploader_test_util.h"

// Passed to posix_spawnp below so the spawned shell inherits this process's environment and finds
// flock and sleep on its PATH.
extern char** environ;

namespace {

using ::platform::foundation::WaitWithin;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Milliseconds per minute, the unit of the fake clock's currentTimeMilliseconds and of the state
// file's times.
constexpr int64_t kMinute = 60 * 1000;

TEST_F(UploaderTest, ARunSendsEveryFinishedFileAndDeletesWhatWasAccepted) {
  // Tier folder "0", context folder "a"; the file written below is the only one the run can send.
  std::string folder = ContextFolder("0", "a", Context(700));
  std::string file = WriteLog(folder, "1", "\x02\x08\x01");
  auto uploader = Make();
  UploadOutcome outcome = Upload(uploader);
  EXPECT_TRUE(outcome.success);
  EXPECT_EQ(outcome.error, nullptr);
  EXPECT_FALSE(Exists(file));
  EXPECT_THAT(Bodies("/log/batch"), SizeIs(1));
  // The run refreshed the settings and, once per period, the flag store's registration.
  EXPECT_EQ(fake_->updates.load(), 1);
  EXPECT_THAT(marovic_->sources, ElementsAre(103));
  EXPECT_THAT(marovic_->versions, ElementsAre(1));
  EXPECT_EQ(marovic_->syncs.load(), 1);
  // A second call at the same fake time must not sync the flag store again.
  Upload(uploader);
  EXPECT_EQ(marovic_->syncs.load(), 1);
}

// Which calls become runs, by the state file's times and the period of the call.
TEST_F(UploaderTest, RunsStartOnlyWhenBackOffAndPeriodAllow) {
  // The fake clock does not move within the test, so every case's times are fixed offsets from
  // this value.
  const int64_t now = clock_->currentTimeMilliseconds();
  struct Case {
    const char* name;
    int64_t next_upload;        // state: the service's back-off
    int64_t last_default;       // state: last upload of a default-tier context
    bool foreground;
    bool fast_tier_file;        // an eligible file waits in tier folder "2"
    bool collect_for_debug;
    bool runs;
  } cases[] = {
      {"no state", 0, 0, false, false, false, true},
      {"15 min passed", 0, now - 15 * kMinute - 1, false, false, false, true},
      {"15 min exactly", 0, now - 15 * kMinute, false, false, false, false},
      {"foreground waits 4 h", 0, now - 15 * kMinute - 1, true, false, false, false},
      {"4 h passed in the foreground", 0, now - 240 * kMinute - 1, true, false, false, true},
      {"fast tier does not wait", 0, now - kMinute, false, true, false, true},
      {"back-off holds", now + 1, 0, false, true, false, false},
      {"back-off over", now, 0, false, false, false, true},
      {"collect for debug ignores back-off", now + 1, now, false, false, true, true},
  };
  // Worked boundaries: a default-tier run needs more than 15 minutes since last_default (15 min +
  // 1 ms runs, exactly 15 min does not), or more than 240 minutes in the foreground. A back-off
  // holds while next_upload is later than now, so next_upload == now already runs. A fast-tier
  // file or an open collect-for-debug window starts a run regardless.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty log directory, so no file or state file of the previous case
    // is left over.
    NSFileManager::defaultManager()->removeItemAtPath(dir_->path(), nullptr);
    std::string file = WriteLog(ContextFolder("0", "a", Context(700, 0)), "1", "\x02\x08\x01");
    // Tier "2" with a matching context tier; when present, this file alone can start a run that
    // the period would refuse.
    if (c.fast_tier_file) WriteLog(ContextFolder("2", "f", Context(701, 2)), "1", "\x02\x08\x02");
    JQXUploaderState state;
    if (c.next_upload != 0) state.set_next_upload_time_milliseconds(c.next_upload);
    if (c.last_default != 0) state.set_last_default_upload_time_milliseconds(c.last_default);
    if (c.collect_for_debug) {
      state.set_collect_for_debug_start_time_milliseconds(now - 1);
      state.set_collect_for_debug_expiry_time_milliseconds(now + kMinute);
    }
    WriteState(state);
    auto uploader = Make();
    // Picks up the collect-for-debug window just written to the state file before the upload is
    // asked for; the periodic upload this may start is stopped at the end of the case.
    if (c.collect_for_debug) dispatch_sync(uploader->queue(), [&] { uploader->checkCollectForDebug(); });
    UploadOutcome outcome = Upload(uploader, c.foreground);
    // A refused call answers false with no error, so the two fields together tell a skipped call
    // from a failed one.
    EXPECT_EQ(outcome.success, c.runs);
    EXPECT_EQ(outcome.error, nullptr);
    // Once a run starts it also sends the default-tier file, even in the fast-tier case where the
    // default period had not passed.
    EXPECT_EQ(Exists(file), !c.runs);
    if (c.collect_for_debug) dispatch_sync(uploader->queue(), [&] {
      uploader->stopCollectForDebugPeriodicUpload();
    });
  }
}

// A ".tmp" file becomes eligible only when strictly more than 20 minutes old; the "context" file
// and a missing file never are. A file older than the age cutoff is deleted and counted instead of
// returned.
TEST_F(UploaderTest, EligibilityByAgeAndName) {
  std::string folder = ContextFolder("0", "a", Context(700));
  std::string young_tmp = WriteLog(folder, "young.tmp", "\x02\x08\x01");
  std::string old = WriteLog(folder, "old", "\x02\x08\x01");
  const int64_t created = CreationMs(old);
  auto uploader = Make();
  // Sets the fake clock, then asks on the uploader's queue whether the file would be taken; a
  // non-null file means eligible.
  auto eligible = [&](const std::string& path, int64_t now) {
    clock_->set(now);
    std::shared_ptr<JQXLogFile> file;
    dispatch_sync(uploader->queue(), [&] {
      file = uploader->logFileIfEligibleForUpload(NSURL::fileURLWithPath(path),
                                                  std::make_shared<JQXLogContext>(Context(700)));
    });
    return file != nullptr;
  };
  const int64_t tmp_created = CreationMs(young_tmp);
  // At 19 and exactly 20 minutes the temporary file is still treated as being written.
  EXPECT_FALSE(eligible(young_tmp, tmp_created + 19 * kMinute));
  EXPECT_FALSE(eligible(young_tmp, tmp_created + 20 * kMinute));
  EXPECT_TRUE(eligible(young_tmp, tmp_created + 21 * kMinute));
  EXPECT_FALSE(eligible(folder + "/context", created));
  EXPECT_FALSE(eligible(folder + "/" + LogName("missing"), created));

  const int64_t cutoff = 7 * 24 * 60 * kMinute;
  // Exactly at the 7-day cutoff the file is still eligible and stays on disk.
  EXPECT_TRUE(eligible(old, created + cutoff));
  EXPECT_TRUE(Exists(old));
  EXPECT_FALSE(eligible(old, created + cutoff + 1));  // past the cutoff: deleted and reported
  EXPECT_FALSE(Exists(old));
  // The empty block waits for counter updates queued on the counters' own queue, so the flush
  // below sees them.
  dispatch_sync(uploader->metaLogger()->autoCounters()->queue(), [] {});
  uploader->metaLogger()->flushCountersToLogger();
  ASSERT_THAT(meta_->logEvents(), SizeIs(2));  // the count without, the age with a dimension

  // A cutoff of 0 deletes nothing for age.
  fake_->setNumber("log_file_age_cutoff_milliseconds", ZQLMarovicNumber::Integer(0));
  std::string kept = WriteLog(folder, "kept", "\x02\x08\x01");
  // One hundred times the earlier cutoff still counts as eligible once the cutoff is 0.
  EXPECT_TRUE(eligible(kept, CreationMs(kept) + 100 * cutoff));
}

// A context folder holds more than log files: its "context" file, the hidden temporary of an
// atomic write under way, whatever else lands there. A run sends the files the writer named as
// log files only, and leaves every other file where it is.
TEST_F(UploaderTest, ARunSendsLogFilesOnlyAndLeavesEveryOtherFile) {
  // Names built from a fresh unique string cannot collide with files another case or test wrote;
  // the lower-case copy checks a name differing only in letter case.
  std::string unique = NSProcessInfo::processInfo()->globallyUniqueString();
  std::string lower = unique;
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  const struct {
    std::string name;
    bool sent;
  } cases[] = {
      {JQXTrassenFileUtility::newLogFileName(), true},           // finished
      {JQXTrassenFileUtility::newLogFileName() + ".tmp", true},  // closed late, or its writer died
      {".context." + unique + ".tmp", false},  // an atomic write of this process under way
      {"." + unique + ".tmp", false},
      {"." + unique, false},
      {unique + ".tmp.tmp", false},
      {unique + ".bak", false},
      {unique + "-1", false},
      {lower, false},
      {"1700000000000", false},
      {"notes.txt", false},
  };
  const std::string folder = ContextFolder("0", "a", Context(700));
  std::set<std::string> expected;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Each file gets its own bytes, ending in i + 1, so the payloads the server received show
    // exactly which files were sent.
    const std::string bytes = {'\x02', '\x08', static_cast<char>(i + 1)};
    std::ofstream(folder + "/" + cases[i].name, std::ios::binary) << bytes;
    if (cases[i].sent) expected.insert(bytes);
  }
  clock_->advance(21 * kMinute);  // every ".tmp" file is old enough to be finished
  EXPECT_TRUE(Upload(Make()).success);

  std::set<std::string> sent;
  // Gathers every serialized event payload from every batch request; comparing sets ignores how
  // the run grouped or ordered the files.
  for (const std::string& body : Bodies("/log/batch")) {
    BatchedLogRequest batch;
    ASSERT_TRUE(batch.ParseFromString(body));
    for (const auto& request : batch.log_request()) {
      for (const auto& events : request.serialized_log_events()) sent.insert(events);
    }
  }
  EXPECT_EQ(sent, expected);
  // Each sent file must be gone and each other file must still be on disk.
  for (const auto& c : cases) EXPECT_EQ(Exists(folder + "/" + c.name), !c.sent) << c.name;
}

// A file in a context of 103 alone yields a successful run with no request and leaves the file;
// once another context has a file, both are sent and deleted.
TEST_F(UploaderTest, MetaCounterFilesNeverMakeARunAlone) {
  std::string meta_file = WriteLog(ContextFolder("0", "m", Context(103)), "1", "\x02\x08\x01");
  auto uploader = Make();
  UploadOutcome alone = Upload(uploader);
  EXPECT_TRUE(alone.success);  // a run, with nothing to send
  EXPECT_THAT(server_.Requests(), IsEmpty());
  EXPECT_TRUE(Exists(meta_file));

  std::string other = WriteLog(ContextFolder("0", "o", Context(700)), "1", "\x02\x08\x01");
  Upload(uploader);
  EXPECT_FALSE(Exists(meta_file));  // travels with the other source's file
  EXPECT_FALSE(Exists(other));
}

TEST_F(UploaderTest, BatchContextsKeepIdentityAndTierButNotTheSource) {
  JQXLogContext context = Context(700, 2);
  context.set_obfuscated_hollin_id("acct");
  context.set_pseudonymous_id("nid");
  context.set_is_anonymous(false);
  context.mutable_client_info()->set_client_type(static_cast<ClientInfo_ClientType>(1));
  context.set_app_quendal_id_code(9);
  // Expected: identity fields are copied, client info and the app id code are dropped. Tier 2
  // comes out as 0 while tier 1 stays 1, and the log source is 357 whatever the context's first
  // argument.
  auto batch = JQXTrassenUploader::batchContextFromContext(context);
  EXPECT_EQ(batch->log_source(), 357);
  EXPECT_EQ(batch->qos_tier(), 0);
  EXPECT_EQ(batch->obfuscated_hollin_id(), "acct");
  EXPECT_EQ(batch->pseudonymous_id(), "nid");
  EXPECT_FALSE(batch->has_client_info());
  EXPECT_FALSE(batch->has_app_quendal_id_code());
  EXPECT_EQ(JQXTrassenUploader::batchContextFromContext(Context(700, 1))->qos_tier(), 1);

  // Files of sources 700 and 701 share one group; an anonymous context makes another.
  auto a = JQXLogFile::initWithContext(std::make_shared<JQXLogContext>(Context(700)),
                                       NSURL::fileURLWithPath(WriteLog(folder_.path(), "a", "x")));
  auto b = JQXLogFile::initWithContext(std::make_shared<JQXLogContext>(Context(701)),
                                       NSURL::fileURLWithPath(WriteLog(folder_.path(), "b", "x")));
  JQXLogContext anonymous = Context(700);
  anonymous.set_is_anonymous(true);
  auto c = JQXLogFile::initWithContext(std::make_shared<JQXLogContext>(anonymous),
                                       NSURL::fileURLWithPath(WriteLog(folder_.path(), "c", "x")));
  // Given a, c, b, groups come out in order of their first member, and each keeps its files in
  // input order: {a, b} then {c}.
  auto groups = JQXTrassenUploader::groupLogFiles({a, c, b});
  ASSERT_THAT(groups, SizeIs(2));
  EXPECT_THAT(groups[0].second, ElementsAre(a, b));
  EXPECT_THAT(groups[1].second, ElementsAre(c));
}

// Both calls must receive the result of the single run: success true, since the run happened, and
// its last error, the scripted 404.
TEST_F(UploaderTest, ACallDuringARunIsAnsweredWhenTheRunEnds) {
  // The first request waits at the server until the second call has joined.
  server_.Script("/log/batch", {404, "gone"});
  WriteLog(ContextFolder("0", "a", Context(700)), "1", "\x02\x08\x01");
  auto uploader = Make();
  // With the queue suspended, both calls are queued before either is handled, so the second cannot
  // start a run of its own.
  dispatch_suspend(uploader->queue());
  std::promise<UploadOutcome> first, second;
  uploader->uploadWithCompletionHandler([&](bool s, std::shared_ptr<NSError> e) {
    first.set_value({s, e});
  });
  uploader->uploadWithCompletionHandler([&](bool s, std::shared_ptr<NSError> e) {
    second.set_value({s, e});
  });
  dispatch_resume(uploader->queue());
  // WaitWithin bounds each wait, so a handler that never runs fails the test instead of hanging
  // it.
  UploadOutcome a = WaitWithin("the upload's completion", [&] { return first.get_future().get(); }),
                b = WaitWithin("the upload's completion",
                               [&] { return second.get_future().get(); });
  EXPECT_TRUE(a.success);
  EXPECT_TRUE(b.success);
  ASSERT_NE(b.error, nullptr);
  EXPECT_EQ(b.error->code(), 404);  // the run's last error, for both
  EXPECT_EQ(a.error, b.error);
  EXPECT_THAT(server_.Requests(), SizeIs(1));  // one run
  // The run's background task must have ended along with the run.
  EXPECT_THAT(platform::uikit::RunningBackgroundTasks(), IsEmpty());
}

TEST_F(UploaderTest, ExpiryEndsTheRunAndAnswersEveryHandlerOnce) {
  platform::foundation::LocalHttpServer stalling;
  WriteLog(ContextFolder("0", "a", Context(700)), "1", "\x02\x08\x01");
  // Both the plain and the batch URL point at the stalling server, so the run's one request never
  // gets an answer.
  auto uploader = JQXTrassenUploader::initWithAuthorizer(
      nullptr, std::nullopt, dir_, NSURL::URLWithString(stalling.URL("/stall")),
      NSURL::URLWithString(stalling.URL("/stall")), nullptr, ids_, clock_,
      std::make_shared<JQXNoOpLockProvider>(), flags_, marovic_, meta_);
  std::atomic<int> answers{0};
  auto count = [&](bool success, std::shared_ptr<NSError>) {
    EXPECT_TRUE(success);
    ++answers;
  };
  uploader->uploadWithCompletionHandler(count);
  // The second call is made only after the request reached the server, so it joins a run already
  // in progress.
  WaitWithin("the server to read the upload", [&] {
    while (stalling.RequestCount("/stall") == 0) std::this_thread::yield();
  });
  uploader->uploadWithCompletionHandler(count);
  // Lets the second call be handled on the queue before the background task expires.
  dispatch_sync(uploader->queue(), [] {});
  platform::uikit::ExpireBackgroundTasks();
  // Lets any work the expiry put on the queue finish before the answers are counted.
  dispatch_sync(uploader->queue(), [] {});
  EXPECT_EQ(answers.load(), 2);
  EXPECT_THAT(platform::uikit::RunningBackgroundTasks(), IsEmpty());
  // The run ended without an answer from the server, so the file stays for a later run.
  EXPECT_TRUE(Exists(dir_->path() + "/0/a/" + LogName("1")));
}

TEST_F(UploaderTest, RefusedPreconditionsAnswerNoWithTheirError) {
  WriteLog(ContextFolder("0", "a", Context(700)), "1", "\x02\x08\x01");
  platform::uikit::SetRefusesBackgroundTasks(true);
  // With background tasks refused, the call answers false with error -4 in the uploader's error
  // domain.
  UploadOutcome refused = Upload(Make());
  platform::uikit::SetRefusesBackgroundTasks(false);
  EXPECT_FALSE(refused.success);
  ASSERT_NE(refused.error, nullptr);
  EXPECT_EQ(refused.error->domain(), kJQXTrassenErrorDomain);
  EXPECT_EQ(refused.error->code(), -4);

  // A log directory below a file cannot be made.
  std::ofstream(folder_.Path("file")) << "x";
  // The log directory would sit below a regular file, so creating it fails and the call answers
  // false with error -3.
  auto uploader = JQXTrassenUploader::initWithAuthorizer(
      nullptr, std::nullopt, NSURL::fileURLWithPath(folder_.Path("file/D"), true),
      NSURL::URLWithString(server_.Base() + "/log"),
      NSURL::URLWithString(server_.Base() + "/log/batch"), nullptr, ids_, clock_,
      std::make_shared<JQXNoOpLockProvider>(), flags_, marovic_, meta_);
  UploadOutcome no_directory = Upload(uploader);
  EXPECT_FALSE(no_directory.success);
  EXPECT_EQ(no_directory.error->code(), -3);
  // Neither refusal leaves a background task running.
  EXPECT_THAT(platform::uikit::RunningBackgroundTasks(), IsEmpty());
}

TEST_F(UploaderTest, ALockHeldByAnotherProcessRefusesASharedDirectory) {
  std::string file = WriteLog(ContextFolder("0", "a", Context(700)), "1", "\x02\x08\x01");
  const std::string lock_file = dir_->path() + "/uploader.lock";
  pid_t pid;
  // -o: the lock stays with flock itself, not with its sleep.
  std::string command = "exec flock -o '" + lock_file + "' sleep 30";
  const char* argv[] = {"sh", "-c", command.c_str(), nullptr};
  // In a process group of its own, so that the holder and its sleep end together.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  ASSERT_EQ(posix_spawnp(&pid, "sh", nullptr, &attributes, const_cast<char**>(argv), environ), 0);
  posix_spawnattr_destroy(&attributes);
  // Held once a non-blocking attempt of our own fails.
  while (std::system(("flock -n '" + lock_file + "' true").c_str()) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A real file lock provider, unlike the no-op one the other tests use, so the other process's
  // lock is seen.
  auto uploader = Make(std::make_shared<JQXFileLockProvider>());
  UploadOutcome held = Upload(uploader);
  // A negative pid sends the signal to the whole process group set up above; waitpid reaps the
  // shell.
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  // The group's other member (the sleep) may still be exiting; the lock is free once it is gone.
  for (int i = 0; i < 2000 && std::system(("flock -n '" + lock_file + "' true").c_str()) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The held lock refuses the run with error -2 and leaves the file in place.
  EXPECT_FALSE(held.success);
  ASSERT_NE(held.error, nullptr);
  EXPECT_EQ(held.error->code(), -2);
  EXPECT_TRUE(Exists(file));
  EXPECT_THAT(platform::uikit::RunningBackgroundTasks(), IsEmpty());

  UploadOutcome free = Upload(uploader);  // the lock went with the other process
  EXPECT_TRUE(free.success);
  EXPECT_FALSE(Exists(file));
}

// A refused registration leaves the flag store unsynced, and the run logs a line starting with the
// message below.
TEST_F(UploaderTest, FlagStoreRefreshLogsARefusedRegistration) {
  marovic_->registration_error = NSError::errorWithDomain("store", -2);
  platform::utility::BaseLoggerCapture capture;
  auto uploader = Make();
  Upload(uploader);
  EXPECT_EQ(marovic_->syncs.load(), 0);
  bool logged = false;
  for (const auto& line : capture.lines()) {
    // rfind with a start position of 0 only matches at the beginning, so this is a prefix test.
    logged |= line.message.rfind("Error registering to marovic for package ", 0) == 0;
  }
  EXPECT_TRUE(logged);
  EXPECT_THAT(platform::uikit::RunningBackgroundTasks(), IsEmpty());
}

// The window opens when it is first set and closes at its expiry. Worked: start now, expiry now +
// 20 min; now + 1 min is inside, now - 1 ms is before the start, and now + 20 min is at the
// expiry, which is already outside.
TEST_F(UploaderTest, CollectForDebugWindowIsKeptInTheStateFile) {
  auto uploader = Make();
  const int64_t now = clock_->currentTimeMilliseconds();
  uploader->setCollectForDebugExpiryTimeMilliseconds(now + 10 * kMinute);
  EXPECT_EQ(State()->collect_for_debug_start_time_milliseconds(), now);
  EXPECT_EQ(State()->collect_for_debug_expiry_time_milliseconds(), now + 10 * kMinute);
  clock_->advance(kMinute);
  // Setting a later expiry inside an open window keeps the original start time.
  uploader->setCollectForDebugExpiryTimeMilliseconds(now + 20 * kMinute);  // extends, same start
  EXPECT_EQ(State()->collect_for_debug_start_time_milliseconds(), now);
  EXPECT_TRUE(JQXUploaderStateIsCollectForDebugEnabled(*State(), now + kMinute));
  EXPECT_FALSE(JQXUploaderStateIsCollectForDebugEnabled(*State(), now - 1));
  EXPECT_FALSE(JQXUploaderStateIsCollectForDebugEnabled(*State(), now + 20 * kMinute));
  // An expiry of 0 clears the start as well, so the window is closed.
  uploader->setCollectForDebugExpiryTimeMilliseconds(0);
  EXPECT_EQ(State()->collect_for_debug_start_time_milliseconds(), 0);
  EXPECT_FALSE(JQXUploaderStateIsCollectForDebugEnabled(*State(), now + kMinute));
}

// An uploader no shared_ptr owns (by value, in a unique_ptr) refuses, before it stops a trigger,
// begins a background task, reads a file or queues anything, every call that would keep it for
// later: the triggers, the upload calls (whose handler then never runs) and the steps of a run.
// The calls that wait for its queue work.
TEST_F(UploaderTest, AnUploaderNoSharedPtrOwnsRefusesToBeKeptBeforeChangingAnything) {
  const std::string folder = ContextFolder("0", "a", Context(700));
  const std::string path = WriteLog(folder, "1", "\x02\x08\x01");
  const auto file = JQXLogFile::initWithContext(std::make_shared<JQXLogContext>(Context(700)),
                                                NSURL::fileURLWithPath(path));
  int handled = 0;
  const JQXTrassenUploaderCompletionHandler handler = [&](bool, const std::shared_ptr<NSError>&) {
    ++handled;
  };
  struct Case {
    std::string name;
    std::function<void(JQXTrassenUploader& uploader)> call;
    std::string outcome;
  };
  // Each expected outcome is the name of the method that refuses the call, or "works" for calls
  // that must complete on an unowned uploader.
  const std::vector<Case> cases = {
      {"startAutoUpload", [](JQXTrassenUploader& u) { u.startAutoUpload(); },
       "JQXTrassenUploader::startAutoUpload"},
      {"startAutoUploadOnBackground",
       [](JQXTrassenUploader& u) { u.startAutoUploadOnBackground(); },
       "JQXTrassenUploader::startAutoUploadOnBackground"},
      {"startAutoUploadOnForegroundWithDelay",
       [](JQXTrassenUploader& u) { u.startAutoUploadOnForegroundWithDelay(45); },
       "JQXTrassenUploader::startAutoUploadOnForegroundWithDelay"},
      {"startPeriodicUploadWithTimeInterval",
       [](JQXTrassenUploader& u) { u.startPeriodicUploadWithTimeInterval(900); },
       "JQXTrassenUploader::startPeriodicUploadWithTimeInterval"},
      {"startPeriodicUploadWithTimeInterval with a leeway",
       [](JQXTrassenUploader& u) { u.startPeriodicUploadWithTimeInterval(900, 1); },
       "JQXTrassenUploader::startPeriodicUploadWithTimeInterval"},
      {"applicationDidEnterBackground",
       [](JQXTrassenUploader& u) { u.applicationDidEnterBackground(nullptr); },
       "JQXTrassenUploader::applicationDidEnterBackground"},
      {"applicationWillEnterForeground",
       [](JQXTrassenUploader& u) { u.applicationWillEnterForeground(nullptr); },
       "JQXTrassenUploader::applicationWillEnterForeground"},
      {"uploadWithCompletionHandler",
       [&](JQXTrassenUploader& u) { u.uploadWithCompletionHandler(handler); },
       "JQXTrassenUploader::uploadWithCompletionHandler"},
      {"uploadWithCompletionHandler on the foreground",
       [&](JQXTrassenUploader& u) { u.uploadWithCompletionHandler(handler, true); },
       "JQXTrassenUploader::uploadWithCompletionHandler"},
      {"startBackgroundTask", [](JQXTrassenUploader& u) { u.startBackgroundTask(); },
       "JQXTrassenUploader::startBackgroundTask"},
      {"uploadNonBatch", [&](JQXTrassenUploader& u) { u.uploadNonBatch(file); },
       "JQXTrassenUploader::uploadNonBatch"},
      {"uploadBatch",
       [&](JQXTrassenUploader& u) {
         u.uploadBatch(JQXTrassenUploader::batchContextFromContext(*file->context()), {file});
       },
       "JQXTrassenUploader::uploadBatch"},
      {"checkCollectForDebug in a window",
       [&](JQXTrassenUploader& u) {
         u.setCollectForDebugExpiryTimeMilliseconds(clock_->currentTimeMilliseconds() + kMinute);
         u.checkCollectForDebug();
       },
       "JQXTrassenUploader::checkCollectForDebug"},
      {"startCollectForDebugPeriodicUpload",
       [](JQXTrassenUploader& u) { u.startCollectForDebugPeriodicUpload(); },
       "JQXTrassenUploader::startCollectForDebugPeriodicUpload"},
      {"calls that wait for the queue or keep nothing",
       [&](JQXTrassenUploader& u) {
         u.stopAutoUpload();
         u.cancelUpload();
         u.setServerURL(u.serverURL(), u.batchServerURL());
         u.setCollectForDebugExpiryTimeMilliseconds(0);
         u.checkCollectForDebug();
         u.uploadNext();
         u.finishUploadAndCallHandlers();
         // The log-file listing still finds the one file written above.
         EXPECT_THAT(u.logFiles(), SizeIs(1));
       },
       "works"},
  };
  // What a refused call may leave behind. Out of the collect-for-debug window and far within
  // the upload period, only a started window lets a run begin.
  auto state = [&](JQXTrassenUploader& uploader) {
    dispatch_sync(uploader.queue(), [] {});
    std::ostringstream s;
    s << platform::uikit::RunningBackgroundTasks().size() << " tasks, " << server_.Requests().size()
      << " requests, file " << (Exists(path) ? "kept" : "gone") << ", " << handled
      << " answers, may run " << uploader.canUploadNow(std::numeric_limits<int64_t>::max());
    return s.str();
  };
  // The fixture's collaborators, through the public constructor.
  auto unowned = [&] {
    // Returned by value through the public constructor, so no shared_ptr ever owns the result.
    return JQXTrassenUploader(
        nullptr, JQXTrassenUploaderListeners{}, dir_, NSURL::URLWithString(server_.Base() + "/log"),
        NSURL::URLWithString(server_.Base() + "/log/batch"), nullptr, ids_, clock_,
        std::make_shared<JQXNoOpLockProvider>(), flags_, marovic_, meta_);
  };
  for (const Case& c : cases) {
    // The same call is tried on a stack uploader and on one held by a unique_ptr; neither kind of
    // ownership may let a call keep it.
    JQXTrassenUploader by_value = unowned();
    // Built in place: the uploader cannot be moved.
    const std::unique_ptr<JQXTrassenUploader> in_unique_ptr(new JQXTrassenUploader(unowned()));
    for (JQXTrassenUploader* uploader : {&by_value, in_unique_ptr.get()}) {
      SCOPED_TRACE(c.name + (uploader == &by_value ? ", by value" : ", in a unique_ptr"));
      // Closing the window before the snapshot keeps a window an earlier case opened from making a
      // run possible.
      uploader->setCollectForDebugExpiryTimeMilliseconds(0);
      const std::string before = state(*uploader);
      EXPECT_EQ(platform::objc::NotOwnedOutcome([&] { c.call(*uploader); }), c.outcome);
      // Closes any window the call itself opened, so only what the refusal left behind is
      // compared.
      uploader->setCollectForDebugExpiryTimeMilliseconds(0);
      EXPECT_EQ(state(*uploader), before);
    }
  }
  // An owned uploader still runs: the file goes, its handler answers once.
  const UploadOutcome outcome = Upload(Make());
  EXPECT_TRUE(outcome.success);
  EXPECT_FALSE(Exists(path));
}

TEST_F(UploaderTest, ExtraInstancesAreReportedOrFatalWhenAsked) {
  platform::utility::BaseLoggerCapture capture;
  // Instances made earlier in the process decide how many reports the two new ones produce.
  const int64_t before = JQXTrassenUploader::totalUploaderInstanceCount();
  Make();
  Make();
  int reports = 0;
  for (const auto& line : capture.lines()) {
    reports += line.message.find("Multiple uploaders function correctly but have an adverse "
                                 "affect on battery performance") != std::string::npos;
  }
  // If none existed, the first Make is the first uploader and only the second is reported;
  // otherwise both are.
  EXPECT_EQ(reports, before == 0 ? 1 : 2);  // once per uploader beyond the first
  // Asking for the fatal form with extra instances about ends the process (in a child here, as
  // the switch stays on for the process).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(JQXTrassenUploader::crashIfMultipleUploadersInstantiated(),
               "Assertion failure in JQXTrassenUploader::crashIfNecessary, "
               "usage_log/trassen_uploader.cc:[0-9]+: Multiple instances of JQXTrassenUploader "
               "were instantiated, and \\[JQXTrassenUploader "
               "crashIfMultipleUploadersInstantiated\\] was enabled");
}

}  // namespace

namespace {

// Waits (real time) until `done` holds; false when it never did.
bool Eventually(const std::function<bool()>& done) {
  // Up to 2000 tries 5 ms apart, about ten seconds, followed by one last check.
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Under virtual dispatch time, starting while active schedules an upload 45 s later; periodic
// firings while inactive send nothing, and the first firing once active again uploads.
TEST_F(UploaderTest, AutomaticUploadWaitsForTheForegroundDelayAndSkipsInactivePeriods) {
  platform::dispatch::UseVirtualTime(true);
  std::string first = WriteLog(ContextFolder("0", "a", Context(700)), "1", "\x02\x08\x01");
  auto uploader = Make();
  uploader->startAutoUpload();  // while active: counts as entering the foreground
  platform::dispatch::AdvanceVirtualTime(std::chrono::seconds(44));
  dispatch_sync(uploader->queue(), [] {});
  // At 44 s the delayed upload has not fired, so nothing reached the server.
  EXPECT_THAT(server_.Requests(), IsEmpty());
  platform::dispatch::AdvanceVirtualTime(std::chrono::seconds(1));
  EXPECT_TRUE(Eventually([&] { return !Exists(first); }));
  EXPECT_THAT(server_.Requests(), SizeIs(1));

  // Periodic firings while the app is not active do nothing, however many pass.
  platform::uikit::SetApplicationState(UIApplicationStateInactive);
  std::string second = WriteLog(ContextFolder("0", "a", Context(700)), "2", "\x02\x08\x02");
  // Puts the fake clock past the 15-minute period, so only the inactive state keeps the file from
  // being sent.
  clock_->advance(16 * kMinute);
  platform::dispatch::AdvanceVirtualTime(std::chrono::seconds(3 * 900));
  dispatch_sync(uploader->queue(), [] {});
  EXPECT_TRUE(Exists(second));
  // Active again, the next firing uploads.
  platform::uikit::SetApplicationState(UIApplicationStateActive);
  platform::dispatch::AdvanceVirtualTime(std::chrono::seconds(900));
  EXPECT_TRUE(Eventually([&] { return !Exists(second); }));

  uploader->stopAutoUpload();
  // Restores real time so later tests see ordinary dispatch timing.
  platform::dispatch::UseVirtualTime(false);
}

}  // namespace
