/*
 * Drives the flat-file experiment store ZQLFlatFileMarovic against real folders: registration,
 * unregistration, commits, token lookups, external experiment IDs, syncs against a local HTTP
 * server, stores no shared_ptr owns, and processes that exit or are killed mid-write. The
 * StoreTest fixture builds each store with a manual clock, a recording logger, fake flags and a
 * pseudonymous ID store. Each asynchronous store call is wrapped in a promise that WaitWithin
 * blocks on, so every helper returns only after the store's callback has run. Helpers plant and
 * read the store's records under the fixture's Local and Shared folders, so tests can feed the
 * store files and inspect what it wrote. The last tests fork a child program that works on the
 * same folders and reports back through a pipe.
 */
#include "experiment_flags/flat_file_marovic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>

#include "experiment_flags/fake_flags_test_util.h"
#include "experiment_flags/marovic_error.h"
#include "experiment_flags/store_test_util.h"
#include "platform/fetcher/http_fetcher.h"
#include "platform/foundation/assertion_handler.h"
#include "platform/foundation/local_http_server.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/wait_within.h"
#include "platform/objc/shared_self_testing.h"
#include "platform/uikit/ui_application.h"
#include "platform/utility/base_logger.h"
#include "usage_base/app_groups.h"
#include "usage_base/manual_clock_test_util.h"

namespace {

using ::platform::foundation::WaitWithin;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Key;
using ::testing::UnorderedElementsAre;

// Records the store's events and counters instead of writing them.
class RecordingLogger : public ZQLMarovicLoggerProtocol {
 public:
  // Dereferencing the pointer copies the event into the pair, so later assertions see it as it was
  // when logged, paired with the code it came with.
  void logOperationEventWithExtension(std::shared_ptr<const ZQLMarovicLogEvent> event,
                                      int32_t code) override {
    // The store calls its logger from its own queues while the test thread reads these vectors, so
    // every writer here and every reader in the tests takes this mutex.
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back({code, *event});
  }
  // Only the name is kept and the two numeric arguments are dropped, so tests can check which
  // counters were increased and in what order, but not by how much.
  void increaseCounterWithName(const std::string& name, int64_t, int64_t) override {
    std::lock_guard<std::mutex> lock(mutex);
    counters.push_back(name);
  }
  // Records how many increments had arrived so far instead of clearing them, so a test can tell
  // whether a flush came before or after a given increment.
  void flushCountersToLogger() override {
    std::lock_guard<std::mutex> lock(mutex);
    flushes.push_back(counters.size());
  }
  std::mutex mutex;
  std::vector<std::pair<int32_t, ZQLMarovicLogEvent>> events;
  std::vector<std::string> counters;
  std::vector<size_t> flushes;  // how many increments had come at each flush
};

// Collects the package of every commit the store reports to its observers; the mutex is needed
// because notifications arrive off the test thread.
class Observer : public ZQLCommitObserver {
 public:
  void didCommitWithMarovic(const std::shared_ptr<ZQLMarovic>&, const std::string& package,
                            const std::shared_ptr<ZQLMarovicConfiguration>&) override {
    std::lock_guard<std::mutex> lock(mutex);
    packages.push_back(package);
  }
  std::mutex mutex;
  std::vector<std::string> packages;
};

// Carries both arguments of a configuration callback through one promise, since a promise holds a
// single value.
struct ConfigAnswer {
  std::shared_ptr<ZQLMarovicConfiguration> configuration;
  std::shared_ptr<NSError> error;
};

// Same as ConfigAnswer, for the token callbacks.
struct TokensAnswer {
  std::shared_ptr<ZQLMarovicExperimentTokens> tokens;
  std::shared_ptr<NSError> error;
};

class StoreTest : public StoreFolderTest {
 public:
  // Points the shared app group's container into the test folder before the first store is built,
  // and TearDown clears it again so later tests do not inherit it.
  void SetUp() override {
    StoreFolderTest::SetUp();
    platform::foundation::SetAppGroupContainer(ZRBAppGroups::sharedAppGroupName(),
                                               folder_.Path("group"));
    NewStore();
  }
  void TearDown() override {
    platform::foundation::SetAppGroupContainer(ZRBAppGroups::sharedAppGroupName(), "");
    StoreFolderTest::TearDown();
  }
  // Replaces every collaborator along with the store, so each new store starts with an empty
  // logger and a fresh clock; files earlier stores wrote stay on disk unless the caller removes
  // them.
  void NewStore() {
    clock_ = std::make_shared<ManualClock>();
    logger_ = std::make_shared<RecordingLogger>();
    flags_ = std::make_shared<FakeMarovicFlags>();
    ids_ = ZRBPseudonymousIDStore::init();
    store_ = ZQLFlatFileMarovic::initWithClock(clock_, ids_, logger_, flags_);
  }

  // Registers `package` for `sources` and returns the callback's error, nullptr on success; the
  // fourth argument is always std::nullopt and the version defaults to 1.
  std::shared_ptr<NSError> Register(const std::string& package, std::vector<int64_t> sources,
                                    int64_t version = 1) {
    std::promise<std::shared_ptr<NSError>> done;
    // The callback sets the promise from whichever queue the store answers on; the future below is
    // taken once and blocks until that happens.
    store_->registerPackage(package, version, sources, std::nullopt,
                            [&](auto error) { done.set_value(error); });
    return WaitWithin("the store's callback", [&] { return done.get_future().get(); });
  }
  // Returns the unregister callback's error; an unknown package answers
  // ZQLMarovicErrorCodeNotRegistered, as a case below checks.
  std::shared_ptr<NSError> Unregister(const std::string& package) {
    std::promise<std::shared_ptr<NSError>> done;
    store_->unregisterPackage(package, [&](auto error) { done.set_value(error); });
    return WaitWithin("the store's callback", [&] { return done.get_future().get(); });
  }
  // Returns what the committer was handed; `take` becomes the committer's return value, and
  // passing false makes the store treat the commit as refused, which the refusing-committer case
  // expects to cost one log line.
  ConfigAnswer Commit(const std::string& package, const std::string& user, bool take = true) {
    std::promise<ConfigAnswer> done;
    // `take` is copied: the promise's waiter may leave this frame before the committer returns.
    store_->commitConfiguration(package, user, std::nullopt, [&done, take](auto config, auto error) {
      done.set_value({config, error});
      return take;
    });
    return WaitWithin("the store's callback", [&] { return done.get_future().get(); });
  }
  // Looks up the tokens the store would report for `source` and `user`, returning both callback
  // arguments.
  TokensAnswer Tokens(int64_t source, const std::string& user) {
    std::promise<TokensAnswer> done;
    store_->experimentTokens(source, user, [&](auto tokens, auto error) {
      done.set_value({tokens, error});
    });
    return WaitWithin("the store's callback", [&] { return done.get_future().get(); });
  }
  // Looks up tokens for the current bundle rather than a single log source.
  TokensAnswer BundleTokens() {
    std::promise<TokensAnswer> done;
    store_->experimentTokensForCurrentBundleWithCallback([&](auto tokens, auto error) {
      done.set_value({tokens, error});
    });
    return WaitWithin("the store's callback", [&] { return done.get_future().get(); });
  }
  // Waits until the work queue has run what was queued before.
  void Drain() {
    std::promise<void> done;
    // Posting a block that only fulfils the promise means that once the promise is set, every
    // block queued earlier on the work queue has finished.
    dispatch_async(store_->workQueue(), [&] { done.set_value(); });
    WaitWithin("the work queue to drain", [&] { return done.get_future().get(); });
  }
  // Completion blocks run concurrently and in no order: wait for what a test expects of them.
  static bool WaitFor(const std::function<bool()>& condition) {
    // Up to 5000 sleeps of 2 ms, about 10 s in all, stopping as soon as the condition holds; the
    // final check decides the answer, so a condition that turns true during the last sleep still
    // counts.
    for (int i = 0; i < 5000 && !condition(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
  }
  // Parses the mapping file as it stands on disk; the parse result is not checked, so tests
  // compare against whatever parsed.
  XVNLogSourceMapping Mapping() {
    XVNLogSourceMapping mapping;
    mapping.ParseFromString(Read(Local("log_sources/all.pb")));
    return mapping;
  }
  // Returns the config packages listed for a log source in mapping order, duplicates included, and
  // an empty list for a source with no entry; after Register("p", {5, 5}) it returns {"p", "p"}.
  std::vector<std::string> PackagesOf(int32_t source) {
    auto mapping = Mapping();
    auto it = mapping.entry().find(source);
    if (it == mapping.entry().end()) return {};
    return {it->second.config_package().begin(), it->second.config_package().end()};
  }
  // Plants a snapshot as uncommitted/<user>/<package>.pb in the shared folder, writing an empty
  // user as logged_out: ("p", "", s) writes uncommitted/logged_out/p.pb.
  void WriteUncommitted(const std::string& package, const std::string& user,
                        const XVNConfigurationSnapshot& snapshot) {
    Write(Shared("uncommitted/" + (user.empty() ? std::string("logged_out") : user) + "/" +
                 package + ".pb"),
          snapshot.SerializeAsString());
  }
  // Writes a committed record straight into the local committed folder, bypassing a commit, with
  // the given account, the fixed snapshot token "s" and one experiment token; token-lookup tests
  // use it to feed the store.
  void WriteCommitted(const std::string& name, const std::string& user, const std::string& token) {
    XVNConfigurationSnapshot snapshot;
    snapshot.set_obfuscated_hollin_id(user);
    snapshot.set_snapshot_token("s");
    snapshot.mutable_dunsfell_response()->set_experiment_token(token);
    Write(Local("committed/" + name + ".pb"), snapshot.SerializeAsString());
  }
  // Returns a folder's entry names, or an empty list when the file manager returns none; tests
  // compare these in order, so they depend on the order the file manager lists them in.
  std::vector<std::string> Listing(const std::string& path) {
    auto names = NSFileManager::defaultManager()->contentsOfDirectoryAtPath(path, nullptr);
    return names ? *names : std::vector<std::string>{};
  }
  // A file that is replaced by a new one gets a new inode, so an unchanged inode shows the store
  // left the file alone; a failed stat leaves the zero-initialized status and returns 0.
  static ino_t Inode(const std::string& path) {
    struct stat status {};
    stat(path.c_str(), &status);
    return status.st_ino;
  }

  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<RecordingLogger> logger_;
  std::shared_ptr<FakeMarovicFlags> flags_;
  std::shared_ptr<ZRBPseudonymousIDStore> ids_;
  std::shared_ptr<ZQLFlatFileMarovic> store_;
};

// Builds a cross-experiment token file from package `from` to package `to`; each pair's int is
// cast unchecked to a DiversionProvenance, and token lookups below show how provenance values map
// to result keys.
XVNCrossExperimentTokens CrossFile(const std::string& from, const std::string& to,
                                   std::vector<std::pair<std::string, int>> tokens) {
  XVNCrossExperimentTokens file;
  file.set_from_config_package(from);
  file.set_to_config_package(to);
  for (const auto& [token, provenance] : tokens) {
    XVNCrossExperimentToken* added = file.add_token();
    added->set_experiment_token(token);
    added->set_provenance(static_cast<YRXCrossAppDescriptor::DiversionProvenance>(provenance));
  }
  return file;
}

// Each case runs on emptied "default" and "sandbox" folders with a new store; SCOPED_TRACE tags
// any failure with the case's name.
TEST_F(StoreTest, RegistrationsAndCommitsKeepTheirRecords) {
  struct Case {
    const char* name;
    std::function<void(StoreTest&)> run;
  };
  const Case cases[] = {
      {"registering again with other log sources moves the package",
       [](StoreTest& t) {
         ASSERT_EQ(t.Register("p", {5, 6}), nullptr);
         // Registering again replaces the package's log sources rather than adding to them: it
         // leaves 5 and 6 and is listed only under 7.
         ASSERT_EQ(t.Register("p", {7}), nullptr);
         EXPECT_THAT(t.PackagesOf(5), ElementsAre());
         EXPECT_THAT(t.PackagesOf(6), ElementsAre());
         EXPECT_THAT(t.PackagesOf(7), ElementsAre("p"));
         XVNRegistrationData registration;
         // The registration record lives in the shared folder and names the package and the main
         // bundle's identifier.
         registration.ParseFromString(t.Read(t.Shared("registration/p.pb")));
         EXPECT_EQ(registration.config_package(), "p");
         EXPECT_EQ(registration.bundle_id(), NSBundle::mainBundle()->bundleIdentifier());
       }},
      {"the same log sources leave the mapping file alone when the package is last",
       [](StoreTest& t) {
         t.Register("q", {5});
         t.Register("p", {5});
         // Remembering the inode lets the next check tell whether re-registering p with the same
         // source, while p is already last under 5, rewrote the mapping file.
         const ino_t before = Inode(t.Local("log_sources/all.pb"));
         t.Register("p", {5});
         EXPECT_EQ(Inode(t.Local("log_sources/all.pb")), before);
         t.Register("q", {5});  // not last: moves to the end, rewritten
         EXPECT_NE(Inode(t.Local("log_sources/all.pb")), before);
         // q now comes after p, showing the re-registration moved q to the end of source 5's list.
         EXPECT_THAT(t.PackagesOf(5), ElementsAre("p", "q"));
       }},
      {"log sources [5, 5] list the package twice",
       [](StoreTest& t) {
         // Duplicate log sources are kept, so the package is listed once per occurrence.
         t.Register("p", {5, 5});
         EXPECT_THAT(t.PackagesOf(5), ElementsAre("p", "p"));
       }},
      {"unregistering an unknown package answers -2 and changes nothing",
       [](StoreTest& t) {
         auto error = t.Unregister("nope");
         ASSERT_NE(error, nullptr);
         EXPECT_EQ(error->code(), ZQLMarovicErrorCodeNotRegistered);
         // A failed unregister creates no mapping file.
         EXPECT_FALSE(t.Exists(t.Local("log_sources/all.pb")));
       }},
      {"unregistering removes records by name prefix and keeps the mapping",
       [](StoreTest& t) {
         t.Register("p", {5});
         // Records named after p in every folder, plus cross files that p sends, receives, or that
         // only resemble p's name, to show which names count as p's.
         t.Write(t.Shared("uncommitted/acct/p.pb"), "");
         t.Write(t.Shared("cross/p-q.pb"), "");
         t.Write(t.Shared("cross/q-p.pb"), "");
         t.Write(t.Shared("cross/p-q-x.pb"), "");  // "p-" begins it: it goes too
         t.Write(t.Shared("cross/pp-q.pb"), "");
         t.Write(t.Local("committed/p.pb"), "");
         EXPECT_EQ(t.Unregister("p"), nullptr);
         EXPECT_FALSE(t.Exists(t.Shared("registration/p.pb")));
         EXPECT_FALSE(t.Exists(t.Shared("uncommitted/acct/p.pb")));
         EXPECT_FALSE(t.Exists(t.Local("committed/p.pb")));
         // q-p.pb, p-q.pb and p-q-x.pb go because they begin "p-" or end "-p"; pp-q.pb stays
         // because "pp-" is a different prefix.
         EXPECT_THAT(t.Listing(t.Shared("cross")), ElementsAre("pp-q.pb"));
         // The mapping still lists p under source 5 after unregistering; only the per-package
         // record files are removed.
         EXPECT_THAT(t.PackagesOf(5), ElementsAre("p"));
       }},
      {"committing a registered, never synced package commits the account alone",
       [](StoreTest& t) {
         t.Register("p", {5});
         // No uncommitted snapshot exists, so the commit writes a snapshot holding only the
         // account, in both the local and the shared committed folders, and the configuration
         // carries no flags.
         ConfigAnswer answer = t.Commit("p", "acct");
         ASSERT_EQ(answer.error, nullptr);
         EXPECT_EQ(answer.configuration->userID(), "acct");
         EXPECT_EQ(answer.configuration->flags(), std::nullopt);
         XVNConfigurationSnapshot expected;
         expected.set_obfuscated_hollin_id("acct");
         EXPECT_EQ(t.Read(t.Local("committed/p.pb")), expected.SerializeAsString());
         EXPECT_EQ(t.Read(t.Shared("committed/p.pb")), expected.SerializeAsString());
       }},
      {"a commit leaves exactly the cross files the package hands over now",
       [](StoreTest& t) {
         t.Register("p", {5});
         XVNConfigurationSnapshot snapshot;
         snapshot.set_snapshot_token("s1");
         (*snapshot.mutable_cross_tokens())["A"] = CrossFile("p", "A", {{"a", 1}});
         (*snapshot.mutable_cross_tokens())["C"] = CrossFile("p", "C", {{"c", 1}});
         // The first commit hands over tokens for A and C; cross files are named <to>-<from>, so
         // they appear as A-p.pb and C-p.pb.
         t.WriteUncommitted("p", "", snapshot);
         t.Commit("p", "");
         // The second snapshot drops C and adds B, so the commit must remove C-p.pb and write
         // B-p.pb.
         snapshot.mutable_cross_tokens()->erase("C");
         (*snapshot.mutable_cross_tokens())["B"] = CrossFile("p", "B", {{"b", 1}});
         t.WriteUncommitted("p", "", snapshot);
         // A file addressed to p from another package is input for p, not something p hands over,
         // so the commit must leave it in place.
         t.Write(t.Shared("cross/p-Z.pb"), "tokens p receives");
         t.Commit("p", "");
         EXPECT_THAT(t.Listing(t.Shared("cross")), ElementsAre("A-p.pb", "B-p.pb", "p-Z.pb"));
       }},
      {"a multi-commit package commits per account and hands over no cross files",
       [](StoreTest& t) {
         t.Register("x#@m", {5});
         XVNConfigurationSnapshot snapshot;
         snapshot.set_snapshot_token("s");
         (*snapshot.mutable_cross_tokens())["A"] = CrossFile("x#@m", "A", {{"a", 1}});
         t.WriteUncommitted("x#@m", "u", snapshot);
         // A multi-commit package is committed per account, into files named <package>-<user>, and
         // the cross tokens in its snapshot are not handed over.
         ASSERT_EQ(t.Commit("x#@m", "u").error, nullptr);
         EXPECT_TRUE(t.Exists(t.Local("committed/x#@m-u.pb")));
         EXPECT_TRUE(t.Exists(t.Shared("committed/x#@m-u.pb")));
         EXPECT_THAT(t.Listing(t.Shared("cross")), ElementsAre());
       }},
      {"cross packages from the server that cannot name a file are skipped",
       [](StoreTest& t) {
         t.Register("p", {5});
         XVNConfigurationSnapshot snapshot;
         snapshot.set_snapshot_token("s");
         // Five destination names that would climb out of the folder, contain a separator, or be
         // empty or a dot; together with the embedded-NUL name below they make the six skipped
         // entries matching the six log lines checked further down.
         for (const std::string to : {"../x", "a/b", "..", "", "."}) {
           (*snapshot.mutable_cross_tokens())[to] = CrossFile("p", to, {{"t", 1}});
         }
         (*snapshot.mutable_cross_tokens())[std::string("n\0l", 3)] = CrossFile("p", "", {});
         (*snapshot.mutable_cross_tokens())["ok"] = CrossFile("p", "ok", {{"t", 1}});
         t.WriteUncommitted("p", "", snapshot);
         // Captures the logger's messages from here on, so only messages of this commit are
         // counted.
         platform::utility::BaseLoggerCapture capture;
         ConfigAnswer answer = t.Commit("p", "");
         EXPECT_EQ(answer.error, nullptr);  // the committer gets the configuration
         EXPECT_THAT(t.Listing(t.Shared("cross")), ElementsAre("ok-p.pb"));
         // Nothing escaped into the shared folder's root: it still holds only the store's four
         // folders.
         EXPECT_THAT(t.Listing(t.Shared("")),
                     ElementsAre("committed", "cross", "registration", "uncommitted"));
         EXPECT_EQ(capture.messages().size(), 6u);
         EXPECT_THAT(capture.messages()[0], HasSubstr("Marovic failed to write cross experiment"));
       }},
      {"a committer that refuses costs one log line",
       [](StoreTest& t) {
         t.Register("p", {5});
         platform::utility::BaseLoggerCapture capture;
         t.Commit("p", "", false);
         // The log line may come after the committer has run, so the test waits for it rather than
         // checking at once.
         EXPECT_TRUE(WaitFor([&] { return !capture.messages().empty(); }));
         EXPECT_THAT(capture.messages(),
                     ElementsAre(HasSubstr("Marovic committer failed to commit")));
       }},
      {"committing and peeking an unregistered package answer -2",
       [](StoreTest& t) {
         // Both commit and peek check registration first and answer
         // ZQLMarovicErrorCodeNotRegistered for an unknown package.
         EXPECT_EQ(t.Commit("nope", "").error->code(), ZQLMarovicErrorCodeNotRegistered);
         std::promise<ConfigAnswer> peek;
         t.store_->peekConfiguration("nope", "", std::nullopt, [&](auto c, auto e) {
           peek.set_value({c, e});
         });
         EXPECT_EQ(WaitWithin("the store's callback", [&] { return peek.get_future().get(); })
                       .error->code(),
                   ZQLMarovicErrorCodeNotRegistered);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing both folders before each case keeps one case's records from reaching the next.
    NSFileManager::defaultManager()->removeItemAtPath(folder_.Path("default"), nullptr);
    NSFileManager::defaultManager()->removeItemAtPath(folder_.Path("sandbox"), nullptr);
    NewStore();
    c.run(*this);
    // Draining lets work a case queued finish before the next iteration deletes the folders under
    // it.
    Drain();
  }
}

// Register, commit and unregister each report one event and one counter, and the observer hears of
// the commit exactly once.
TEST_F(StoreTest, EveryOperationReportsItselfOnce) {
  auto observer = std::make_shared<Observer>();
  store_->addCommitObserver(observer);
  Register("p", {5}, 42);
  Commit("p", "u");
  Unregister("p");
  // Waiting only until three events have arrived; the exact count is asserted after, under the
  // lock, so a fourth event already recorded would fail the test.
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(logger_->mutex);
    return logger_->events.size() >= 3;
  }));
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(observer->mutex);
    return !observer->packages.empty();
  }));
  std::lock_guard<std::mutex> lock(logger_->mutex);
  ASSERT_EQ(logger_->events.size(), 3u);
  // A commit reports itself and calls back in two blocks of the concurrent completion queue, so
  // its report may come after the next operation's.
  std::map<int32_t, ZQLMarovicLogEvent> by_code(logger_->events.begin(), logger_->events.end());
  ASSERT_THAT(by_code, UnorderedElementsAre(Key(ZQLMarovicLogEvent::RegularRegister),
                                            Key(ZQLMarovicLogEvent::CommitConfig),
                                            Key(ZQLMarovicLogEvent::Unregister)));
  const ZQLMarovicLogEvent& registered = by_code[ZQLMarovicLogEvent::RegularRegister];
  EXPECT_EQ(registered.application_info().package_version(), 42);
  EXPECT_THAT(registered.application_info().log_source(), ElementsAre(5));
  EXPECT_EQ(by_code[ZQLMarovicLogEvent::CommitConfig].application_info().user(), "u");
  // The counters are expected in call order, unlike the events.
  EXPECT_THAT(logger_->counters,
              ElementsAre("FlatFile-Register", "FlatFile-Commit", "FlatFile-Unregister"));
  EXPECT_THAT(observer->packages, ElementsAre("p"));
}

// A reset of the pseudonymous identifier is counted and the count goes out at once.
TEST_F(StoreTest, AnIdentifierResetIsCountedAndFlushed) {
  ids_->setPseudonymousIDWithoutCheckingEnabledStatus("id-1");  // not a reset
  // Clearing the identifier to an empty string is the change that counts as a reset.
  ids_->setPseudonymousIDWithoutCheckingEnabledStatus(std::string());
  // WaitFor gives up after about 10 s, which the failure message states.
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(logger_->mutex);
    return !logger_->flushes.empty();
  })) << "no flush within 10 s";
  std::lock_guard<std::mutex> lock(logger_->mutex);
  EXPECT_THAT(logger_->counters, ElementsAre("ResetPseudonymousID"));
  EXPECT_THAT(logger_->flushes, ElementsAre(1u));  // after the increment
}

// A lookup for source 5 gathers the committed tokens of every package registered for it, the cross
// tokens of files addressed to those packages, and the external IDs set for that source.
TEST_F(StoreTest, TokensGatherCommittedCrossAndExternalIds) {
  Register("p", {5});
  Register("q", {5});
  Register("other", {6});
  WriteCommitted("p", "u1", "tp");
  WriteCommitted("q", "u2", "tq");
  // q-z.pb holds tokens from z to q with provenances 0, 4 and 1; the expected result below drops
  // provenance 0 and keys the rest one lower, so 1 becomes 0 and 4 becomes 3.
  Write(Shared("cross/q-z.pb"),
        CrossFile("z", "q", {{"x0", 0}, {"x4", 4}, {"x1", 1}}).SerializeAsString());
  // Addressed to "other", which is registered only for source 6, so a lookup for 5 must ignore it.
  Write(Shared("cross/other-z.pb"), CrossFile("z", "other", {{"no", 1}}).SerializeAsString());
  std::promise<std::shared_ptr<NSError>> set;
  // External IDs 11 and 12 are set in namespace "ns" for log source 5.
  store_->setExternalExperimentIDs({11, 12}, "ns", 5, [&](auto e) { set.set_value(e); });
  ASSERT_EQ(WaitWithin("the store's callback", [&] { return set.get_future().get(); }), nullptr);

  TokensAnswer answer = Tokens(5, "me");
  ASSERT_EQ(answer.error, nullptr);
  EXPECT_EQ(answer.tokens->user(), "");  // two accounts' snapshots
  EXPECT_THAT(answer.tokens->tokens(), ElementsAre("tp", "tq"));
  ZQLMarovicExperimentTokens::CrossTokens expected{{0, {"x1"}}, {3, {"x4"}}};
  EXPECT_EQ(answer.tokens->crossTokens(), expected);
  YRXDeviceExperimentIds ids;
  ids.add_always(11);
  ids.add_always(12);
  // The external IDs come back as a serialized YRXDeviceExperimentIds with each ID listed under
  // always.
  EXPECT_EQ(answer.tokens->externalExperimentIDs()->clear_blob(), ids.SerializeAsString());

  // A log source nobody registered: the requested user, nothing else.
  TokensAnswer none = Tokens(9, "me");
  EXPECT_EQ(none.tokens->user(), "me");
  EXPECT_TRUE(none.tokens->tokens().empty());
  EXPECT_TRUE(none.tokens->crossTokens().empty());
  EXPECT_EQ(none.tokens->externalExperimentIDs()->clear_blob(), "");

  // A committed record that does not parse fails the lookup; one never committed is skipped.
  Register("r", {7});
  Register("s", {7});
  WriteCommitted("s", "", "ts");
  // s has a committed record and r has none, so only "ts" is returned; a package never committed
  // does not fail the lookup.
  EXPECT_THAT(Tokens(7, "").tokens->tokens(), ElementsAre("ts"));
  Write(Local("committed/r.pb"), "\xff\xff");
  // The previous answer for source 7 is held in memory, so the cache must be dropped for the
  // unparsable record to be read at all.
  store_->invalidateTokenCache();
  EXPECT_EQ(Tokens(7, "").error->domain(), kZQLRecordParseErrorDomain);
}

// Repeated lookups within the cache's lifetime are answered in memory, without another trip to the
// work queue and with at most one read of the cross folder's time.
TEST_F(StoreTest, RepeatedLookupsStayInMemory) {
  Register("p", {5});
  WriteCommitted("p", "", "t1");
  ASSERT_EQ(Tokens(5, "").error, nullptr);
  const int stats = store_->crossFolderStatCount();
  const int trips = store_->tokenLookupsOnWorkQueue();
  for (int i = 0; i < 20; ++i) {
    // The manual clock counts milliseconds: twenty steps of 400 make the 8 s of the comment.
    clock_->advance(400);  // 8 s in all
    EXPECT_THAT(Tokens(5, "").tokens->tokens(), ElementsAre("t1"));
  }
  EXPECT_LE(store_->crossFolderStatCount() - stats, 1);
  EXPECT_EQ(store_->tokenLookupsOnWorkQueue(), trips);

  // A new cross file is seen once the folder is read again (at most 10 s later).
  Write(Shared("cross/p-z.pb"), CrossFile("z", "p", {{"c", 3}}).SerializeAsString());
  // Ten seconds on, the cached answer is no longer used; one more work-queue lookup reads the new
  // file, whose provenance 3 appears under key 2.
  clock_->advance(10000);
  EXPECT_EQ(Tokens(5, "").tokens->crossTokens().at(2), std::vector<std::string>{"c"});
  EXPECT_EQ(store_->tokenLookupsOnWorkQueue(), trips + 1);
}

// External IDs are kept in the mapping file, and setting the same IDs again must not rewrite it.
TEST_F(StoreTest, ExternalIdsAreWrittenOnlyWhenTheyChange) {
  auto set = [&](std::vector<int64_t> ids) {
    std::promise<std::shared_ptr<NSError>> done;
    store_->setExternalExperimentIDs(ids, "ns", 5, [&](auto e) { done.set_value(e); });
    return WaitWithin("the store's callback", [&] { return done.get_future().get(); });
  };
  ASSERT_EQ(set({1}), nullptr);
  const ino_t first = Inode(Local("log_sources/all.pb"));
  ASSERT_EQ(set({1}), nullptr);
  EXPECT_EQ(Inode(Local("log_sources/all.pb")), first);
  ASSERT_EQ(set({2}), nullptr);
  // Different IDs replace the file, which gives it a new inode.
  EXPECT_NE(Inode(Local("log_sources/all.pb")), first);
}

TEST_F(StoreTest, BundleTokensStopAtARecordCutShort) {
  Register("p", {5});
  WriteCommitted("p", "", "tp");
  Write(Shared("cross/p-z.pb"), CrossFile("z", "p", {{"c", 2}}).SerializeAsString());
  // The bundle lookup combines committed tokens with cross tokens; provenance 2 in p-z.pb comes
  // back under key 1.
  TokensAnswer answer = BundleTokens();
  ASSERT_EQ(answer.error, nullptr);
  EXPECT_THAT(answer.tokens->tokens(), ElementsAre("tp"));
  EXPECT_EQ(answer.tokens->crossTokens().at(1), std::vector<std::string>{"c"});
  EXPECT_EQ(answer.tokens->user(), "");

  // An empty committed record for q, a package never registered, makes the whole bundle lookup
  // fail with a file error and return no tokens.
  Write(Local("committed/q.pb"), "");
  answer = BundleTokens();
  EXPECT_EQ(answer.tokens, nullptr);
  ASSERT_NE(answer.error, nullptr);
  EXPECT_EQ(answer.error->code(), ZQLMarovicErrorCodeFileError);
}

// Misuse goes to the assertion handler but does not stop the call: log source 0 is reported and
// dropped while 5 is registered, and a user given for a package that is not multi-commit is
// reported while the lookup still answers ZQLMarovicErrorCodeNotCommitted.
TEST_F(StoreTest, MisuseIsReportedAndTheCallGoesOn) {
  auto handler = std::make_shared<platform::foundation::RecordingAssertionHandler>();
  platform::foundation::ScopedAssertionHandler scoped(handler);
  EXPECT_EQ(Register("p", {0, 5}), nullptr);
  EXPECT_THAT(PackagesOf(5), ElementsAre("p"));
  EXPECT_EQ(Mapping().entry().count(0), 0u);  // reported, and left out of the mapping
  std::promise<ConfigAnswer> done;
  store_->committedConfiguration("p", "user", [&](auto c, auto e) { done.set_value({c, e}); });
  EXPECT_EQ(
      WaitWithin("the store's callback", [&] { return done.get_future().get(); }).error->code(),
      ZQLMarovicErrorCodeNotCommitted);
  auto failures = handler->failures();
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0].description, "Must pass a valid log source enum");
  EXPECT_EQ(failures[1].description, "Can only call this API for multi-commit packages.");
}

// A store no shared_ptr owns (by value, in a unique_ptr) through each call: a call whose work
// runs on the store's queues refuses before anything is queued, counted, read, written or
// reported, also misuse, and its callback is not called; the other calls work.
TEST_F(StoreTest, AStoreNoSharedPtrOwnsRefusesWorkForItsQueues) {
  // Each case names a store call, the call itself, and the outcome string NotOwnedOutcome must
  // return for it.
  struct Case {
    std::string name;
    std::function<void(ZQLFlatFileMarovic&, int& called)> call;
    std::string outcome;
  };
  // Builds a case whose expected outcome is the refusal for the method of the same name,
  // "ZQLFlatFileMarovic::<name>".
  const auto refused = [](const std::string& name,
                          std::function<void(ZQLFlatFileMarovic&, int&)> call) {
    return Case{name, std::move(call), "ZQLFlatFileMarovic::" + name};
  };
  // Every callback kind of the store, counting its calls.
  const auto count = [](int& called) { return [&called](auto&&...) { ++called; }; };
  const auto commit = [](int& called) {
    return [&called](auto&&...) {
      ++called;
      return true;
    };
  };
  // A package name the store treats as multi-commit, so committedConfiguration with a user is
  // proper use here.
  const std::string multi = ZQLMarovicUtil::bundleNamespacedPackage("m", true);
  const std::vector<Case> cases = {
      refused(
          "syncExperimentsWithServer",
          [&](ZQLFlatFileMarovic& s, int& n) { s.syncExperimentsWithServer(nullptr, count(n)); }),
      {"syncExperimentsWithServer after a configuration",
       [&](ZQLFlatFileMarovic& s, int& n) {
         s.syncExperimentsWithServer(
             nullptr, std::make_shared<ZQLMarovicSyncAfterConfiguration>("p", 9), count(n));
       },
       "ZQLFlatFileMarovic::syncExperimentsWithServer"},
      refused("registerPackage",
              [&](ZQLFlatFileMarovic& s, int& n) {
                s.registerPackage("p", 1, {5}, std::nullopt, count(n));
              }),
      {"registerPackage of a refused log source",
       [&](ZQLFlatFileMarovic& s, int& n) {
         s.registerPackage("p", 1, {0}, std::nullopt, count(n));
       },
       "ZQLFlatFileMarovic::registerPackage"},
      {"registerPackage of the app's version",
       [&](ZQLFlatFileMarovic& s, int& n) { s.registerPackage("p", {5}, "x", count(n)); },
       "ZQLFlatFileMarovic::registerPackage"},
      refused("unregisterPackage",
              [&](ZQLFlatFileMarovic& s, int& n) { s.unregisterPackage("p", count(n)); }),
      refused("commitConfiguration",
              [&](ZQLFlatFileMarovic& s, int& n) {
                s.commitConfiguration("p", "", std::nullopt, commit(n));
              }),
      refused("peekConfiguration",
              [&](ZQLFlatFileMarovic& s, int& n) {
                s.peekConfiguration("p", "", std::nullopt, count(n));
              }),
      refused("experimentTokens",
              [&](ZQLFlatFileMarovic& s, int& n) { s.experimentTokens(5, "u", count(n)); }),
      {"experimentTokens of the logged-out user",
       [&](ZQLFlatFileMarovic& s, int& n) { s.experimentTokens(5, count(n)); },
       "ZQLFlatFileMarovic::experimentTokens"},
      refused("experimentTokensForCurrentBundleWithCallback",
              [&](ZQLFlatFileMarovic& s, int& n) {
                s.experimentTokensForCurrentBundleWithCallback(count(n));
              }),
      refused("committedConfiguration",
              [&](ZQLFlatFileMarovic& s, int& n) { s.committedConfiguration("p", count(n)); }),
      {"committedConfiguration of a multi-commit package",
       [&](ZQLFlatFileMarovic& s, int& n) { s.committedConfiguration(multi, "u", count(n)); },
       "ZQLFlatFileMarovic::committedConfiguration"},
      refused("committedConfigurationForPackage",
              [&](ZQLFlatFileMarovic& s, int& n) {
                s.committedConfigurationForPackage("p", std::nullopt, count(n));
              }),
      refused("setExternalExperimentIDs",
              [&](ZQLFlatFileMarovic& s, int& n) {
                s.setExternalExperimentIDs({1}, "ns", 5, count(n));
              }),
      refused("pseudonymousIDDidReset",
              [&](ZQLFlatFileMarovic& s, int&) { s.pseudonymousIDDidReset(ids_); }),
      {"what runs on the calling thread",
       [&](ZQLFlatFileMarovic& s, int&) {
         EXPECT_FALSE(s.packageRegistered("p", nullptr));
         auto observer = std::make_shared<Observer>();
         s.addCommitObserver(observer);
         s.removeCommitObserver(observer);
         s.setDebugForceSyncs(true);
         s.setOverrideServerURL("http://127.0.0.1:9/");
         EXPECT_EQ(s.overrideServerURL(), "http://127.0.0.1:9/");
         EXPECT_NE(s.readLogSourceMappingWithError(nullptr), nullptr);
         s.invalidateTokenCache();
         s.crossDirectoryModificationTimeMilliseconds();
       },
       "works"},
  };
  // The cross folder is there, so that a token lookup would read its time.
  Write(Shared("cross/.keep"), "");
  auto handler = std::make_shared<platform::foundation::RecordingAssertionHandler>();
  platform::foundation::ScopedAssertionHandler scoped(handler);
  for (const Case& c : cases) {
    // Both stores are built without a flags object and owned outside any shared_ptr, one on the
    // stack and one in a unique_ptr.
    ZQLFlatFileMarovic by_value(clock_, ids_, logger_);
    auto in_unique_ptr = std::make_unique<ZQLFlatFileMarovic>(clock_, ids_, logger_);
    for (ZQLFlatFileMarovic* store : {&by_value, in_unique_ptr.get()}) {
      SCOPED_TRACE(c.name + (store == &by_value ? ", by value" : ", in a unique_ptr"));
      // Folder listings and the number of background tasks begun are taken before the call, so the
      // checks below can show the refused call changed none of them.
      const auto local = Listing(Local());
      const auto shared = Listing(Shared());
      const unsigned long tasks = platform::uikit::BackgroundTasksBegun();
      int called = 0;
      // NotOwnedOutcome runs the call and returns a string describing how it ended, which must
      // match the case's outcome.
      EXPECT_EQ(platform::objc::NotOwnedOutcome([&] { c.call(*store, called); }), c.outcome);
      // Cases that are expected to work skip the checks for untouched state.
      if (c.outcome == "works") continue;
      std::promise<void> drained;
      // Draining the store's work queue ensures nothing the call might have queued is still
      // waiting to run when the checks below look.
      dispatch_async(store->workQueue(), [&] { drained.set_value(); });
      WaitWithin("the work queue to drain", [&] { drained.get_future().get(); });
      EXPECT_EQ(called, 0);
      EXPECT_EQ(store->crossFolderStatCount(), 0);
      EXPECT_EQ(store->tokenLookupsOnWorkQueue(), 0);
      EXPECT_EQ(platform::uikit::BackgroundTasksBegun(), tasks);
      EXPECT_EQ(Listing(Local()), local);
      EXPECT_EQ(Listing(Shared()), shared);
      std::lock_guard<std::mutex> lock(logger_->mutex);
      EXPECT_TRUE(logger_->counters.empty());
      EXPECT_TRUE(logger_->events.empty());
    }
  }
  // No case, including the misuse cases, reached the assertion handler: a store no shared_ptr owns
  // refuses before any misuse check.
  EXPECT_TRUE(handler->failures().empty());
}

TEST_F(StoreTest, SyncedValuesReachFlagReadersAtTheirCommit) {
  platform::foundation::LocalHttpServer server;
  // Routes the service host to the local server for this test; the map is cleared at the end.
  platform::fetcher::SetHostMap({{kZQLDunsfellServiceHost, server.Base()}});
  // Builds a server response for package p, version 1, with one partition (id 1) of the given
  // update type holding the given params.
  auto answer = [](YRXParamPartition::UpdateType type, std::vector<YRXParam> params) {
    YRXExperimentsAndConfigsResponse response;
    YRXApplicationResponse* app = response.add_application_response();
    app->mutable_scope()->set_config_package("p");
    app->mutable_scope()->set_version_code(1);
    YRXParamPartition* partition = app->add_param_partition();
    partition->mutable_param_partition_tag()->set_id(1);
    partition->set_update_type(type);
    for (auto& param : params) *partition->add_param() = param;
    return response.SerializeAsString();
  };
  // Builds an integer param; a deleted one tells a patch to remove the flag.
  auto param = [](const std::string& name, int64_t value, bool deleted = false) {
    YRXParam result;
    result.set_name(name);
    result.set_value_type(YRXParam::IntValue);
    result.set_int_value(value);
    if (deleted) result.set_deleted(true);
    return result;
  };
  std::mutex mutex;
  std::vector<std::pair<int, bool>> finished;
  // Each sync records its index and whether a request was attempted; the error must be nullptr in
  // every case.
  auto sync = [&](int index) {
    store_->syncExperimentsWithServer(nullptr, [&, index](bool attempted, auto error) {
      EXPECT_EQ(error, nullptr) << index;
      std::lock_guard<std::mutex> lock(mutex);
      finished.push_back({index, attempted});
    });
  };
  auto wait_for = [&](size_t count) {
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return finished.size() >= count;
    }));
  };

  ASSERT_EQ(Register("p", {5}), nullptr);
  // A Replace partition sets a to 1 and b to 2.
  server.Script(kZQLDunsfellServicePath,
                {200, answer(YRXParamPartition::Replace, {param("a", 1), param("b", 2)})});
  // Two requests back to back: the second runs after the first and finds nothing due. Their
  // callbacks run on the concurrent completion queue, so they may arrive in either order.
  sync(1);
  sync(2);
  wait_for(2);
  EXPECT_THAT(finished,
              UnorderedElementsAre(std::pair<int, bool>{1, true}, std::pair<int, bool>{2, false}));
  // Only the first sync reached the server.
  EXPECT_EQ(server.Requests().size(), 1u);

  // A flag reader for p over this store; it reads committed values.
  auto flags = ZQLMarovicFlags::initWithPackageName("p", "", store_, false);
  EXPECT_EQ(flags->numberForFlagName("b", ZQLMarovicNumber::Integer(-1)).longLongValue(), 2);

  server.Script(kZQLDunsfellServicePath,
                {200, answer(YRXParamPartition::Patch, {param("b", 0, true)})});
  // Moves the clock 14401 s ahead so that the next sync is due again.
  clock_->advance(14401 * 1000);
  sync(3);
  wait_for(3);
  // Synced, not yet committed: readers keep the old values until the flags commit.
  EXPECT_EQ(flags->numberForFlagName("b", ZQLMarovicNumber::Integer(-1)).longLongValue(), 2);
  // update() commits for the reader, and only then do the synced changes show.
  flags->update();
  // The patch deleted b, so the default -1 comes back; a keeps its value because the patch only
  // named b.
  EXPECT_EQ(flags->numberForFlagName("b", ZQLMarovicNumber::Integer(-1)).longLongValue(), -1);
  EXPECT_EQ(flags->numberForFlagName("a", ZQLMarovicNumber::Integer(-1)).longLongValue(), 1);
  // The store's own package was registered before the first sync.
  EXPECT_TRUE(store_->packageRegistered(ZQLMarovicUtil::marovicPackageName(), nullptr));
  platform::fetcher::SetHostMap({});
}

// The shared instance is one ZQLFlatFileMarovic, and setting the default directory after it exists
// is reported but still takes effect.
TEST(MarovicFacadeTest, SharedStoreIsTheFlatFileStoreAndTheDirectoryComesFirst) {
  auto handler = std::make_shared<platform::foundation::RecordingAssertionHandler>();
  platform::foundation::ScopedAssertionHandler scoped(handler);
  auto store = ZQLMarovic::sharedInstance();
  EXPECT_EQ(store, ZQLMarovic::sharedInstance());
  EXPECT_NE(std::dynamic_pointer_cast<ZQLFlatFileMarovic>(store), nullptr);
  // Too late, reported; the directory is set anyway.
  auto late = NSURL::fileURLWithPath("/tmp/late", true);
  ZQLMarovic::setDefaultDirectory(late);
  ASSERT_EQ(handler->failures().size(), 1u);
  EXPECT_EQ(handler->failures()[0].description,
            "setDefaultDirectory should be called beforesharedInstance is initialized.");
  EXPECT_EQ(ZQLMarovic::defaultDirectory()->path(), "/tmp/late");
  // Clears the directory again so later tests do not inherit /tmp/late.
  ZQLMarovicUtil::setDefaultDirectory(nullptr);
}

// --- Child processes -------------------------------------------------------------------------

struct Child {
  // pid stays -1 and out stays null when the pipe cannot be made.
  pid_t pid = -1;
  FILE* out = nullptr;
};

// Forks the program named by QM_COMMIT_CHILD with the fixture's "default" and "sandbox" folders as
// its first two arguments, followed by `args`, and returns its pid and a stream reading what it
// prints.
Child StartCommitChild(const StoreTest& test, std::vector<std::string> args) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {};
  Child child;
  child.pid = fork();
  if (child.pid == 0) {
    // The child's standard output becomes the pipe's write end, so whatever it prints reaches the
    // parent's stream.
    dup2(pipe_fds[1], 1);
    close(pipe_fds[0]);
    std::vector<std::string> all = {QM_COMMIT_CHILD, test.folder_.Path("default"),
                                    test.folder_.Path("sandbox")};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only if execv fails; _exit leaves without running the forked copy's exit handlers
    // and static destructors.
    _exit(9);
  }
  // The parent closes its copy of the write end, so reading sees end of file once the child is
  // gone.
  close(pipe_fds[1]);
  child.out = fdopen(pipe_fds[0], "r");
  return child;
}

// An uncommitted snapshot of `size` bytes or more.
XVNConfigurationSnapshot BigSnapshot(const std::string& token, size_t size) {
  XVNConfigurationSnapshot snapshot;
  snapshot.set_snapshot_token(token);
  YRXParam* param = snapshot.mutable_dunsfell_response()->add_param_partition()->add_param();
  param->set_name("big");
  param->set_value_type(YRXParam::StringValue);
  param->set_string_value(std::string(size, 'v'));
  return snapshot;
}

TEST_F(StoreTest, ACommitOverTheFileSizeLimitKeepsTheOldCopy) {
  Register("p", {5});
  // A small first commit gives an old committed copy to compare against.
  WriteUncommitted("p", "", BigSnapshot("old", 10));
  ASSERT_EQ(Commit("p", "").error, nullptr);
  const std::string old_copy = Read(Local("committed/p.pb"));
  WriteUncommitted("p", "", BigSnapshot("new", 200000));

  // The child commits the 200000-byte snapshot under a limit of 65536, prints the error code its
  // committer got, and exits.
  Child child = StartCommitChild(*this, {"limit", "65536"});
  ASSERT_GT(child.pid, 0);
  long code = 1;
  ASSERT_EQ(fscanf(child.out, "%ld", &code), 1);
  fclose(child.out);
  int status = 0;
  ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(code, ZQLMarovicErrorCodeFileError);  // the committer heard of the failure
  // The failed commit left the earlier committed copy in place.
  EXPECT_EQ(Read(Local("committed/p.pb")), old_copy);
}

// A process that returns from main while registrations are still queued: once the exit has
// begun, the store makes no file or folder any more (as the program's static objects go), and
// the packages it registered are registered whole.
TEST_F(StoreTest, NoFileIsMadeOnceTheExitHasBegun) {
  Child child = StartCommitChild(*this, {"register", "200"});
  ASSERT_GT(child.pid, 0);
  long first = 0, second = 0;
  // The child prints two counts; equal counts show the store stopped making files once the exit
  // had begun.
  const int read = fscanf(child.out, "%ld %ld", &first, &second);
  fclose(child.out);
  int status = 0;
  ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  ASSERT_EQ(read, 2);
  EXPECT_EQ(first, second) << "the store went on during the exit";
  // The test's own store can still read the mapping the child left behind.
  auto mapping = store_->readLogSourceMappingWithError(nullptr);
  ASSERT_NE(mapping, nullptr);
}

TEST_F(StoreTest, KilledDuringCommitsLeavesWholeRecords) {
  Register("p", {5});
  // A snapshot of 300000 bytes or more makes each write take long enough for the kill to land
  // mid-commit.
  const XVNConfigurationSnapshot snapshot = BigSnapshot("s", 300000);
  WriteUncommitted("p", "", snapshot);
  const std::string whole = snapshot.SerializeAsString();

  Child child = StartCommitChild(*this, {"loop"});
  ASSERT_GT(child.pid, 0);
  long count = 0;
  // Reads the child's running commit count until it reaches 5 or the pipe ends.
  while (count < 5 && fscanf(child.out, "%ld", &count) == 1) {
  }
  kill(child.pid, SIGKILL);
  fclose(child.out);
  int status = 0;
  ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
  ASSERT_GE(count, 5);
  // Both committed copies equal the snapshot's full serialization, so the kill left no partial
  // record.
  EXPECT_EQ(Read(Local("committed/p.pb")), whole);
  EXPECT_EQ(Read(Shared("committed/p.pb")), whole);
  // Whatever a killed write left behind is hidden from the store's listings.
  EXPECT_EQ(ZQLURL::localCommittedURLsWithError(nullptr).size(), 1u);

  // Opening the store removes temporaries of dead writers, ours or planted, at any depth; the
  // temporary of a running writer and files of other names stay.
  const std::string unique = std::string(32, 'A') + "-";
  const std::string dead = unique + std::to_string(child.pid) + "-1F.tmp";
  const std::string live = ".p.pb." + unique + std::to_string(getpid()) + "-2.tmp";
  Write(Local("committed/.p.pb." + dead), "x");
  Write(Shared("uncommitted/logged_out/.p.pb." + dead), "x");
  Write(Shared("committed/" + live), "x");
  // A temporary whose middle is not that unique shape is not the store's and must stay.
  Write(Shared("committed/.p.pb.not-a-unique-name.tmp"), "x");
  // Opening a new store is what runs the cleanup of dead writers' temporaries.
  NewStore();
  // Collects a folder's dot-files, sorted, so the expected list can be compared in order.
  auto hidden = [](const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      std::string name = entry.path().filename();
      if (name[0] == '.') names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_THAT(hidden(Local("committed")), ::testing::IsEmpty());
  EXPECT_THAT(hidden(Shared("uncommitted/logged_out")), ::testing::IsEmpty());
  // Sorted, live comes first because its name continues with 'A' where the other continues with
  // 'n'.
  EXPECT_EQ(hidden(Shared("committed")),
            (std::vector<std::string>{live, ".p.pb.not-a-unique-name.tmp"}));
}

}  // namespace
