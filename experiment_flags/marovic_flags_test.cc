/*
 * Drives the flag set against a scripted store whose answers the test can hold back and release,
 * so each case can watch a flag set wait for its first load, commit for another user, apply or
 * ignore store answers, and tell listeners. A `Recorder` listener counts how often listeners are
 * told, and captured log lines count reports of mistyped lookups. Further cases cover the
 * background commit and its task, a read made while the process ends, a flag set no shared_ptr
 * owns, the snapshot's description, and the message flag's parse cache.
 */
#include "experiment_flags/marovic_flags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <thread>

#include "experiment_flags/config_sync.pb.h"
#include "experiment_flags/fake_flags_test_util.h"
#include "experiment_flags/marovic_error.h"
#include "experiment_flags/marovic_stub_test_util.h"
#include "infra/log_multiplexer.h"
#include "platform/dispatch/stop_at_exit.h"
#include "platform/foundation/wait_within.h"
#include "platform/objc/shared_self_testing.h"
#include "platform/uikit/ui_application.h"
#include "platform/utility/base_logger.h"
#include "platform/utility/format.h"
#include "usage_base/log_wire.pb.h"

namespace {

using ::platform::foundation::WaitWithin;
using Flag = ZQLMarovicConfigurationFlag;
using ::testing::ElementsAre;

// A whole configuration for `user`: its diff token is "diff-" plus the user, its experiment tokens
// hold the one token "tok", its version is 1, and its server token is "st" unless given, so a case
// can change only the token.
std::shared_ptr<ZQLMarovicConfiguration> Config(const std::string& user, ZQLMarovicFlagMap flags,
                                                const std::string& serverToken = "st") {
  return ZQLMarovicConfiguration::initWithAllFlagsDictionary(
      std::move(flags), "diff-" + user, serverToken, user,
      ZQLMarovicExperimentTokens::initWithUser(user, {"tok"}, {}), 1);
}

// The type given here is what the typed lookups compare against; the cases pass the `Flag::k...`
// types.
std::shared_ptr<const Flag> F(const std::string& name, Flag::Value value, int64_t type) {
  return Flag::initWithName(name, std::move(value), type, 0);
}

// A store whose committed configuration the test sets. Answers wait on the test's say-so when
// `hold` is set; commits hand over the committed configuration of the user asked for.
class ScriptedStore : public ZQLMarovicStub {
 public:
  // Counts calls so a case can tell whether the first load asked the store; a null `committed`
  // answers the not-committed error instead.
  void committedConfiguration(const std::string&, ConfigurationCallback callback) override {
    ++committed_calls;
    Answer([this, callback] { callback(committed, committed ? nullptr : NotCommitted()); });
  }
  // Records the user asked for; a user with no entry in `by_user` is answered null with the
  // not-committed error.
  void commitConfiguration(const std::string&, const std::string& user,
                           const std::optional<std::string>&, Committer committer) override {
    ++commit_calls;
    last_user = user;
    // Looked up now, when the commit is asked for, so a held answer delivers this configuration
    // even if `by_user` changes before `Release`.
    auto configuration = by_user.count(user) ? by_user[user] : nullptr;
    Answer([configuration, committer] {
      committer(configuration, configuration ? nullptr : NotCommitted());
    });
  }
  // Takes the held answers and clears `hold` under the lock, then runs them outside it; an answer
  // that makes the flag set call the store again then goes straight through `Answer` instead of
  // blocking on the lock the test still holds.
  void Release() {
    std::deque<std::function<void()>> answers;
    {
      std::lock_guard<std::mutex> lock(mutex);
      answers.swap(held);
      hold = false;
    }
    // Held answers run in the order they were asked for.
    for (auto& answer : answers) answer();
  }

  std::shared_ptr<ZQLMarovicConfiguration> committed;
  std::map<std::string, std::shared_ptr<ZQLMarovicConfiguration>> by_user;
  // Atomic because a reader thread makes the store calls while the test thread polls these counts.
  std::atomic<int> committed_calls{0};
  std::atomic<int> commit_calls{0};
  std::string last_user;
  // While true, `Answer` queues each answer until `Release`.
  bool hold = false;

 private:
  // Answers directly when not holding, on the caller's thread, so with `hold` unset a load or
  // commit is applied before the call that asked for it returns.
  void Answer(std::function<void()> answer) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (hold) {
        held.push_back(std::move(answer));
        return;
      }
    }
    answer();
  }
  std::mutex mutex;
  std::deque<std::function<void()>> held;
};

// Keeps each configuration a listener call brings, so its size counts the calls.
class Recorder : public ZQLMarovicFlagsListener {
 public:
  void flags(const std::shared_ptr<ZQLMarovicFlags>&,
             const std::shared_ptr<ZQLMarovicConfiguration>& configuration) override {
    configurations.push_back(configuration);
  }
  std::vector<std::shared_ptr<ZQLMarovicConfiguration>> configurations;
};

// Made with `startLoading` false, the flag set asks the store nothing until the read on the reader
// thread.
TEST(MarovicFlagsTest, ReadersWaitForTheFirstLoad) {
  auto store = std::make_shared<ScriptedStore>();
  store->committed = Config("", {{"n", F("n", int64_t{5}, Flag::kInteger)}});
  store->hold = true;
  auto flags = ZQLMarovicFlags::initWithPackageName("com.x#app", "", store, false, false);
  EXPECT_EQ(store->committed_calls, 0);

  std::atomic<bool> read{false};
  int64_t value = 0;
  std::thread reader([&] {
    value = flags->numberForFlagName("n", ZQLMarovicNumber::Integer(-1)).longLongValue();
    read = true;
  });
  // Once the reader has asked the store and its answer is held, the reader must still be blocked,
  // proving the read waits for the first load.
  WaitWithin("the reader to ask the store", [&] {
    while (store->committed_calls == 0) std::this_thread::yield();
  });
  EXPECT_FALSE(read.load());
  store->Release();
  WaitWithin("the reader to have its value", [&] { reader.join(); });
  // 5 comes from the held committed configuration and "st" from `Config`'s default token.
  EXPECT_EQ(value, 5);
  EXPECT_EQ(flags->serverToken(), "st");
  // The user's configuration was committed already: no commit was asked for.
  EXPECT_EQ(store->commit_calls, 0);
}

// Global so the exit handler can still reach the flag set after the test body's locals are gone.
std::shared_ptr<ZQLMarovicFlags> flags_read_at_exit;

// Prints the read so the death test can match it on stderr; -1 is the default passed, so "read -1"
// means nothing was loaded.
void ReadAFlagAtExit() {
  std::fprintf(stderr, "read %lld\n",
               static_cast<long long>(
                   flags_read_at_exit->numberForFlagName("n", ZQLMarovicNumber::Integer(-1))
                       .longLongValue()));
}

// The host's clean-up reads a flag after the process's end stopped the queues, of a store that
// will never answer now: the read gives up at the end's limit and answers the default.
TEST(MarovicFlagsDeathTest, AReadFromTheHostsCleanUpDoesNotWaitForEver) {
  // The threadsafe style runs the death case in a fresh process, so the held store and exit
  // handlers of this case touch no other test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The store holds every answer and nothing releases it, so the read from the exit handler would
  // wait for ever; it must give up at the end's limit and print the default as the last line.
  EXPECT_EXIT(
      {
        alarm(60);  // a hang fails the case instead of holding it
        std::atexit(&ReadAFlagAtExit);
        auto store = std::make_shared<ScriptedStore>();
        store->hold = true;
        flags_read_at_exit = ZQLMarovicFlags::initWithPackageName("com.x#app", "", store, false);
        // The library's exit handler is armed by its first registered queue.
        platform::dispatch::StopAtExit(dispatch_queue_create("store", DISPATCH_QUEUE_SERIAL));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "read -1\n$");
}

// The committed configuration belongs to "other", not "me", so after the first load the flag set
// commits for "me" before the read returns.
TEST(MarovicFlagsTest, ACommitForAnotherUserFollowsTheLoad) {
  auto store = std::make_shared<ScriptedStore>();
  store->committed = Config("other", {});
  store->by_user["me"] = Config("me", {{"s", F("s", std::string("mine"), Flag::kString)}});
  auto flags = ZQLMarovicFlags::initWithPackageName("com.x#app", "me", store, false);
  EXPECT_EQ(flags->stringForFlagName("s", std::nullopt), "mine");
  // The commit asked for "me", and the served user is "me" too.
  EXPECT_EQ(store->last_user, "me");
  EXPECT_EQ(flags->userID(), "me");
}

TEST(MarovicFlagsTest, TypedLookupsAnswerDefaultsForOtherTypes) {
  StringListParam strings;
  strings.add_element("a");
  strings.add_element("b");
  Int64ListParam numbers;
  numbers.add_element(3);
  numbers.add_element(-4);
  auto store = std::make_shared<ScriptedStore>();
  // "strings" and "numbers" hold encoded list messages; "junk" holds bytes that do not parse as a
  // list, so its array lookup falls back.
  store->committed = Config("", {
      {"int", F("int", int64_t{7}, Flag::kInteger)},
      {"bool", F("bool", true, Flag::kBoolean)},
      {"double", F("double", 2.5, Flag::kDouble)},
      {"string", F("string", std::string("text"), Flag::kString)},
      {"bytes", F("bytes", std::string("raw"), Flag::kBytes)},
      {"strings", F("strings", strings.SerializeAsString(), Flag::kBytes)},
      {"numbers", F("numbers", numbers.SerializeAsString(), Flag::kBytes)},
      {"junk", F("junk", std::string("\xff\xff", 2), Flag::kBytes)},
  });
  auto flags = ZQLMarovicFlags::initWithPackageName("com.x#app", "", store, false);
  const ZQLMarovicNumber no_number = ZQLMarovicNumber::Integer(-1);

  // Each row gives the three lookups' expected answers; "dflt" in the string or bytes column means
  // that lookup answered its default.
  struct Case {
    const char* name;
    double number;  // -1: the default
    std::optional<std::string> string;
    std::optional<std::string> bytes;
  } cases[] = {
      {"int", 7, "dflt", "dflt"},        {"bool", 1, "dflt", "dflt"},
      {"double", 2.5, "dflt", "dflt"},   {"string", -1, "text", "dflt"},
      {"bytes", -1, "dflt", "raw"},      {"missing", -1, "dflt", "dflt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per row, so only that flag's reports are counted.
    platform::utility::BaseLoggerCapture capture;
    // Compared as doubles so one column covers all kinds: the integer 7 reads as 7.0, true as 1.0
    // and the default as -1.0.
    EXPECT_EQ(flags->numberForFlagName(c.name, no_number).doubleValue(), c.number);
    EXPECT_EQ(flags->stringForFlagName(c.name, "dflt"), c.string);
    EXPECT_EQ(flags->dataForFlagName(c.name, "dflt"), c.bytes);
    // Each present flag fits one lookup: the other two are reported once each.
    EXPECT_EQ(capture.lines().size(), std::string(c.name) == "missing" ? 0u : 2u)
        << ::testing::PrintToString(capture.messages());
  }
  // A bytes flag holding a list parses to its elements; unparsable or missing bytes answer the
  // default.
  EXPECT_THAT(flags->stringArrayForFlagName("strings", {"d"}), ElementsAre("a", "b"));
  EXPECT_THAT(flags->numberArrayForFlagName("numbers", {9}), ElementsAre(3, -4));
  EXPECT_THAT(flags->stringArrayForFlagName("junk", {"d"}), ElementsAre("d"));
  EXPECT_THAT(flags->numberArrayForFlagName("missing", {9}), ElementsAre(9));
}

// `updateWithConfiguration` called directly answers whether values changed but tells no listener:
// despite its several true answers, the recorder ends with only the one call that `update`
// brought.
TEST(MarovicFlagsTest, ChangesAreToldOnlyWhenValuesChange) {
  auto store = std::make_shared<ScriptedStore>();
  auto flags = ZQLMarovicFlags::initWithPackageName("com.x#app", "", store, false);
  auto recorder = std::make_shared<Recorder>();
  flags->addListener(recorder);
  auto not_registered = NSError::errorWithDomain(kZQLMarovicErrorDomain, -2);

  // Nothing committed yet: an answer of -2 changes nothing.
  EXPECT_FALSE(flags->updateWithConfiguration(nullptr, "", not_registered));
  auto first = Config("", {{"a", F("a", int64_t{1}, Flag::kInteger)}});
  EXPECT_TRUE(flags->updateWithConfiguration(first, "", nullptr));
  // The same value and server token again answer false: the flag set counts this as unchanged even
  // though a new configuration object was passed.
  EXPECT_FALSE(flags->updateWithConfiguration(Config("", {{"a", F("a", int64_t{1}, 0)}}), "",
                                              nullptr));
  // Only the server token differs ("new" instead of "st"), and that alone counts as a change.
  EXPECT_TRUE(flags->updateWithConfiguration(Config("", {{"a", F("a", int64_t{1}, 0)}}, "new"),
                                             "", nullptr));
  // An empty diff with the same tokens changes nothing and keeps the values.
  auto snapshot = flags->snapshot();
  // A diff naming no flags, carrying the current server token and tokens and version 2.
  auto diff = ZQLMarovicConfiguration::initWithDiffDictionary(
      std::nullopt, std::nullopt, "d2", snapshot->serverToken(), "", snapshot->tokens(), 2);
  EXPECT_FALSE(flags->updateWithConfiguration(diff, "", nullptr));
  EXPECT_EQ(flags->numberForFlagName("a", ZQLMarovicNumber::Integer(0)).longLongValue(), 1);
  // Another store error keeps the values; -3 drops them.
  EXPECT_FALSE(flags->updateWithConfiguration(
      nullptr, "", NSError::errorWithDomain(kZQLMarovicErrorDomain, -10)));
  EXPECT_EQ(flags->numberForFlagName("a", ZQLMarovicNumber::Integer(0)).longLongValue(), 1);
  // The -3 answer counts as a change and drops the values, so the read below answers its default
  // 0.
  EXPECT_TRUE(flags->updateWithConfiguration(
      nullptr, "", NSError::errorWithDomain(kZQLMarovicErrorDomain, -3)));
  EXPECT_EQ(flags->numberForFlagName("a", ZQLMarovicNumber::Integer(0)).longLongValue(), 0);

  // A commit that brings new values tells listeners once; the same values again do not.
  store->by_user[""] = first;
  flags->update();
  flags->update();
  ASSERT_EQ(recorder->configurations.size(), 1u);
  EXPECT_EQ(recorder->configurations[0], first);
}

TEST(MarovicFlagsTest, SetUserIDCommitsOnlyForAnotherUser) {
  auto store = std::make_shared<ScriptedStore>();
  store->committed = Config("", {});
  store->by_user["b"] = Config("b", {{"x", F("x", std::string("B"), Flag::kString)}});
  auto flags = ZQLMarovicFlags::initWithPackageName("com.x#app", "", store, false);
  // The current user: no commit is asked for.
  flags->setUserID("");
  EXPECT_EQ(store->commit_calls, 0);
  flags->setUserID("b");
  // The scripted store answers at once, so the commit for "b" is applied before `setUserID`
  // returns.
  EXPECT_EQ(store->commit_calls, 1);
  // Applied before setUserID returned.
  EXPECT_EQ(flags->snapshot()->userID(), "b");
  EXPECT_EQ(flags->stringForFlagName("x", std::nullopt), "B");
}

// Collects reports sent through the log multiplexer, under a lock since loggers may be called from
// other threads.
class ReportRecorder : public ZRBSyncLogger {
 public:
  void logWithMessage(const std::shared_ptr<ZRBLogMessage>& message) override {
    std::lock_guard<std::mutex> lock(mutex);
    messages.push_back(message);
  }
  std::mutex mutex;
  std::vector<std::shared_ptr<ZRBLogMessage>> messages;
};

// Waits up to ten seconds for `condition`.
bool Eventually(const std::function<bool()>& condition) {
  // Polls every millisecond until the condition holds, answering false after ten seconds instead
  // of hanging the case.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Counts the running background tasks named as the flag set names its update task.
int UpdateTasksRunning() {
  auto tasks = platform::uikit::RunningBackgroundTasks();
  return static_cast<int>(std::count(tasks.begin(), tasks.end(), "ZQLMarovicFlags Update"));
}

TEST(MarovicFlagsTest, EnteringTheBackgroundCommitsAgainInsideABackgroundTask) {
  auto store = std::make_shared<ScriptedStore>();
  store->committed = Config("", {{"n", F("n", int64_t{5}, Flag::kInteger)}});
  store->by_user[""] = Config("", {{"n", F("n", int64_t{7}, Flag::kInteger)}});
  auto flags = ZQLMarovicFlags::initWithPackageName("com.x#app", "", store, /*autoUpdate=*/true,
                                                    /*startLoading=*/true);
  // Loading started at creation and served the committed 5 without any commit.
  EXPECT_EQ(flags->numberForFlagName("n", ZQLMarovicNumber::Integer(-1)).longLongValue(), 5);
  ASSERT_EQ(store->commit_calls, 0);
  ASSERT_EQ(UpdateTasksRunning(), 0);

  // Holding the commit's answer keeps the background task open long enough to see it running.
  store->hold = true;  // the commit's answer waits
  // With `autoUpdate` set, this notification makes the flag set commit again for its current user.
  NSNotificationCenter::defaultCenter()->postNotificationName(
      UIApplicationDidEnterBackgroundNotification);
  ASSERT_TRUE(Eventually([&] { return store->commit_calls == 1; })) << "no commit within 10 s";
  EXPECT_EQ(UpdateTasksRunning(), 1);  // the commit runs inside the task
  store->Release();
  EXPECT_TRUE(Eventually([] { return UpdateTasksRunning() == 0; })) << "the task never ended";
  // Once the held answer is applied, the commit's 7 replaces the committed 5.
  EXPECT_EQ(flags->numberForFlagName("n", ZQLMarovicNumber::Integer(-1)).longLongValue(), 7);
}

// A flag set no shared_ptr owns (by value, in a unique_ptr) through each call: a call that
// would load, commit or hand the flag set to a listener refuses before anything changes, so it
// refuses again when repeated (the load was not marked started), asks the store nothing, begins
// no background task and tells no listener; the other calls work.
TEST(MarovicFlagsTest, AFlagSetNoSharedPtrOwnsNeverStartsToLoad) {
  using Call = std::function<void(ZQLMarovicFlags&)>;
  // `outcome` is the call named in the thrown NotOwnedBySharedPtr, or "works" for calls that must
  // succeed.
  struct Case {
    std::string name;
    Call call;
    std::string outcome;
  };
  const auto refused = [](const std::string& name, Call call) {
    return Case{name, std::move(call), "ZQLMarovicFlags::" + name};
  };
  // Setting the current user again is refused too, though for an owned flag set it would ask no
  // commit.
  const std::vector<Case> cases = {
      refused("startLoading", [](ZQLMarovicFlags& f) { f.startLoading(); }),
      refused("waitForConfigsToLoad", [](ZQLMarovicFlags& f) { f.waitForConfigsToLoad(); }),
      refused("userID", [](ZQLMarovicFlags& f) { f.userID(); }),
      refused("serverToken", [](ZQLMarovicFlags& f) { f.serverToken(); }),
      refused("tokens", [](ZQLMarovicFlags& f) { f.tokens(); }),
      refused("configurationVersion", [](ZQLMarovicFlags& f) { f.configurationVersion(); }),
      refused("snapshot", [](ZQLMarovicFlags& f) { f.snapshot(); }),
      refused("valueForFlagName", [](ZQLMarovicFlags& f) { f.valueForFlagName("n", {}); }),
      refused("stringForFlagName",
              [](ZQLMarovicFlags& f) { f.stringForFlagName("n", std::nullopt); }),
      refused("numberForFlagName",
              [](ZQLMarovicFlags& f) { f.numberForFlagName("n", ZQLMarovicNumber::Integer(0)); }),
      refused("dataForFlagName", [](ZQLMarovicFlags& f) { f.dataForFlagName("n", std::nullopt); }),
      refused("stringArrayForFlagName",
              [](ZQLMarovicFlags& f) { f.stringArrayForFlagName("n", {}); }),
      refused("numberArrayForFlagName",
              [](ZQLMarovicFlags& f) { f.numberArrayForFlagName("n", {}); }),
      refused("update", [](ZQLMarovicFlags& f) { f.update(); }),
      refused("setUserID", [](ZQLMarovicFlags& f) { f.setUserID("b"); }),
      {"setUserID of the current user", [](ZQLMarovicFlags& f) { f.setUserID(""); },
       "ZQLMarovicFlags::setUserID"},
      refused("commitConfigurationForUserID",
              [](ZQLMarovicFlags& f) { f.commitConfigurationForUserID("b"); }),
      refused("callListeners", [](ZQLMarovicFlags& f) { f.callListeners(Config("", {})); }),
      refused("applicationDidEnterBackground",
              [](ZQLMarovicFlags& f) { f.applicationDidEnterBackground(); }),
      {"the load's steps and the listeners",
       [](ZQLMarovicFlags& f) {
         // Applying an answer needs no owner and reports the change.
         EXPECT_TRUE(f.updateWithConfiguration(
             Config("", {{"n", F("n", int64_t{5}, Flag::kInteger)}}), "", nullptr));
         f.configsFinishedLoading();
         auto other = std::make_shared<Recorder>();
         f.addListener(other);
         f.removeListener(other);
         EXPECT_EQ(f.packageName(), "com.x#app");
       },
       "works"},
  };
  // A fresh store and listener per case, so the zero counts checked below belong to that case
  // alone.
  for (const Case& c : cases) {
    auto store = std::make_shared<ScriptedStore>();
    store->committed = Config("", {});
    store->by_user["b"] = Config("b", {});
    auto listener = std::make_shared<Recorder>();
    // The two ways to hold a flag set with no shared_ptr owning it; each is checked in turn.
    ZQLMarovicFlags by_value("com.x#app", "", store);
    auto in_unique_ptr = std::make_unique<ZQLMarovicFlags>("com.x#app", "", store);
    for (ZQLMarovicFlags* flags : {&by_value, in_unique_ptr.get()}) {
      SCOPED_TRACE(c.name + (flags == &by_value ? ", by value" : ", in a unique_ptr"));
      // Adding works without an owner, so the listener is registered and its staying empty shows
      // it was never told.
      flags->addListener(listener);
      const unsigned long tasks = platform::uikit::BackgroundTasksBegun();
      // A read that waits for a load that never comes would hang.
      const auto outcome = [&](const std::function<void()>& call) {
        // Bounded so a call that blocks on a load that never comes fails the case instead of
        // hanging it.
        return WaitWithin("the call to return",
                          [&] { return platform::objc::NotOwnedOutcome(call); });
      };
      EXPECT_EQ(outcome([&] { c.call(*flags); }), c.outcome);
      if (c.outcome != "works") {
        // Refused again, which shows the first refusal left the load unmarked as started.
        EXPECT_EQ(outcome([&] { c.call(*flags); }), c.outcome) << "the second call";
      }
      // Even after the working case finished a load by hand, starting a load is still refused.
      EXPECT_EQ(outcome([&] { flags->startLoading(); }), "ZQLMarovicFlags::startLoading");
      EXPECT_EQ(store->committed_calls, 0);
      EXPECT_EQ(store->commit_calls, 0);
      EXPECT_EQ(platform::uikit::BackgroundTasksBegun(), tasks);
      EXPECT_TRUE(listener->configurations.empty());
    }
  }
}

TEST(MarovicFlagsSnapshotTest, DescriptionListsEveryField) {
  // Absent fields print as "(null)", quoted except for `flags`; the fields print in a fixed order
  // that is not the constructor's.
  ZQLMarovicFlagsSnapshot bare("com.x#app", std::nullopt, std::nullopt, std::nullopt, nullptr, 0,
                               std::nullopt);
  EXPECT_EQ(bare.description(),
            "<ZQLMarovicFlagsSnapshot " + platform::utility::AddressText(&bare) +
                ">: {\n"
                "  packageName: \"com.x#app\"\n"
                "  userID: \"(null)\"\n"
                "  diffToken: \"(null)\"\n"
                "  serverToken: \"(null)\"\n"
                "  tokens: \"(null)\"\n"
                "  configurationVersion: \"0\"\n"
                "  flags: (null)\n"
                "}");
  // A version beyond 32 bits prints in full.
  ZQLMarovicFlagsSnapshot full("p", "st", "u", "d", nullptr, -9000000000,
                               ZQLMarovicFlagMap{{"n", F("n", int64_t{5}, Flag::kInteger)}});
  EXPECT_EQ(full.description(),
            "<ZQLMarovicFlagsSnapshot " + platform::utility::AddressText(&full) +
                ">: {\n"
                "  packageName: \"p\"\n"
                "  userID: \"u\"\n"
                "  diffToken: \"d\"\n"
                "  serverToken: \"st\"\n"
                "  tokens: \"(null)\"\n"
                "  configurationVersion: \"-9000000000\"\n"
                "  flags: {\n"
                "    n = Flag: name:\"n\" value:5 valueType:0 storageType:0;\n"
                "}\n"
                "}");
}

TEST(MarovicMessageFlagTest, ParsesEachDistinctValueOnce) {
  auto fake = std::make_shared<FakeMarovicFlags>();
  auto fallback = std::make_shared<LogSamplingRules>();
  // The fake flag set serves whatever bytes `setData` gave it.
  ZQLMarovicMessageFlag flag("rules", fallback, LogSamplingRules::default_instance(), fake);
  // No bytes yet: the default message itself is answered.
  EXPECT_EQ(flag.message(), fallback);  // no bytes

  LogSamplingRules rules;
  rules.add_rules()->set_event_code(5);
  fake->setData("rules", rules.SerializeAsString());
  auto first = flag.message();
  ASSERT_NE(first, fallback);
  // The same bytes answer the same message object, not a new parse.
  EXPECT_EQ(flag.message(), first);  // same bytes, same message

  auto recorder = std::make_shared<ReportRecorder>();
  // Registered only around the failing read, so exactly its one report is counted.
  ZRBLogMultiplexer::sharedInstance()->addSyncLogger(recorder);
  fake->setData("rules", "\x0a\x09");  // a field cut short
  EXPECT_EQ(flag.message(), fallback);
  ZRBLogMultiplexer::sharedInstance()->removeSyncLogger(recorder);
  ASSERT_EQ(recorder->messages.size(), 1u);
  EXPECT_EQ(recorder->messages[0]->level(), 3u);
  EXPECT_THAT(recorder->messages[0]->formattedString().value_or(""),
              ::testing::StartsWith("Could not parse data message from Marovic: "));

  fake->setData("rules", rules.SerializeAsString());
  // Good bytes after a failure are parsed again rather than answered from the failed read.
  EXPECT_NE(flag.message(), fallback);  // parsed again after the failure
  auto override_message = std::make_shared<LogSamplingRules>();
  // A test override wins over the flag's bytes.
  flag.setTestOverrideMessage(override_message);
  EXPECT_EQ(flag.message(), override_message);
}

}  // namespace
