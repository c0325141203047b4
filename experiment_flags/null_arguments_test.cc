// Null pointers and empty functions handed to the flag library's installed calls, one row each:
// the call either works with the documented meaning or refuses at once with a
// std::invalid_argument naming the call and the parameter. Each row then drives the object to
// where the null would have been used (a flag read, a sync, a token request) and checks that the
// store's queue still works after a refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "experiment_flags/breakable_lock.h"
#include "experiment_flags/dunsfell_syncer.h"
#include "experiment_flags/fake_flags_test_util.h"
#include "experiment_flags/flat_file_marovic.h"
#include "experiment_flags/marovic_error.h"
#include "experiment_flags/marovic_flags.h"
#include "experiment_flags/store_test_util.h"
#include "experiment_flags/zql_url.h"
#include "platform/foundation/wait_within.h"
#include "platform/objc/null_argument_testing.h"
#include "usage_base/app_groups.h"
#include "usage_base/manual_clock_test_util.h"

namespace {

using ::platform::foundation::WaitWithin;
using platform::objc::NullArgumentOutcome;

// Counts what the store reports instead of writing it.
class CountingLogger : public ZQLMarovicLoggerProtocol {
 public:
  // Only the three-argument overload is overridden. The one-argument form in the base forwards
  // here with bucket 0 and amount 1, so every counter the store raises lands in `counted`.
  void increaseCounterWithName(const std::string& /*name*/, int64_t /*bucket*/,
                               int64_t /*amount*/) override {
    ++counted;
  }
  // Atomic because the count is raised by the store's calls and read by the test thread after
  // `Drain`.
  std::atomic<int> counted{0};
};

// Keeps the flags it is handed and the names it counts.
class RecordingLogger : public ZQLMarovicLoggerProtocol {
 public:
  void increaseCounterWithName(const std::string& name, int64_t /*bucket*/,
                               int64_t /*amount*/) override {
    // Names are appended and waiters notified under the same lock, so `WaitForCount` re-checks the
    // list each time a name arrives.
    std::lock_guard<std::mutex> lock(mutex_);
    names_.push_back(name);
    changed_.notify_all();
  }
  // `mutex_` is mutable so this const getter can lock it against a concurrent `setFlags`.
  std::shared_ptr<ZQLMarovicFlagsProtocol> flags() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return flags_;
  }
  void setFlags(std::shared_ptr<ZQLMarovicFlagsProtocol> flags) override {
    std::lock_guard<std::mutex> lock(mutex_);
    flags_ = std::move(flags);
  }
  // Waits until `name` was counted.
  void WaitForCount(const std::string& name) {
    // A unique_lock because the condition variable's wait releases and retakes it. `WaitWithin`
    // wraps the whole wait and gets the counter's name as its label.
    std::unique_lock<std::mutex> lock(mutex_);
    WaitWithin(name.c_str(), [&] {
      // The predicate covers a name counted before the wait began as well as spurious wakeups.
      changed_.wait(lock,
                    [&] { return std::find(names_.begin(), names_.end(), name) != names_.end(); });
    });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Every name counted so far, in arrival order, duplicates kept.
  std::vector<std::string> names_;
  std::shared_ptr<ZQLMarovicFlagsProtocol> flags_;
};

// An account service answering a fixed list, so a row can hand the store a list that holds a null
// entry.
class Accounts : public ZQLMarovicAccountService {
 public:
  explicit Accounts(std::vector<std::shared_ptr<ZQLMarovicAccount>> accounts)
      : accounts_(std::move(accounts)) {}
  std::vector<std::shared_ptr<ZQLMarovicAccount>> ZQLAccounts() const override { return accounts_; }

 private:
  std::vector<std::shared_ptr<ZQLMarovicAccount>> accounts_;
};

// The two arguments of a sync's callback, kept so a row can check them after the callback ran.
struct SyncAnswer {
  bool attempted = true;
  std::shared_ptr<NSError> error;
};

class NullArgumentsTest : public StoreFolderTest {
 public:
  // Points the shared app group's container at a folder inside the test's folder, so paths
  // resolved in that group stay under the test's folder.
  void SetUp() override {
    StoreFolderTest::SetUp();
    platform::foundation::SetAppGroupContainer(ZRBAppGroups::sharedAppGroupName(),
                                               folder_.Path("group"));
  }
  void TearDown() override {
    // Cleared with an empty path before the base teardown removes the folder.
    platform::foundation::SetAppGroupContainer(ZRBAppGroups::sharedAppGroupName(), "");
    StoreFolderTest::TearDown();
  }

  // Another holder's lease on the sync lock, until the answer goes, so that a sync is due but
  // sends nothing: the run reads the clock and the files, then answers (not attempted, -11).
  static std::shared_ptr<void> HoldSyncLock(const std::shared_ptr<JQXClockProtocol>& clock) {
    // The same shared lock path a sync takes. It is judged by the clock the caller passes, which
    // each row matches to the store's clock.
    auto lock = ZQLBreakableLock::initWithFile(
        ZQLURL::sharedSubDirectoryWithName("global", "lock", nullptr), clock);
    // A null error out-parameter, so a failure to lock shows only as this expectation.
    EXPECT_TRUE(lock->lockWithError(nullptr));
    // An owning pointer to nothing whose deleter unlocks. The lease lasts exactly as long as the
    // returned pointer, and the lambda's copy of `lock` keeps the lock object alive until then.
    return {nullptr, [lock](void*) { lock->unlock(); }};
  }

  static SyncAnswer Sync(ZQLFlatFileMarovic& store,
                         std::shared_ptr<ZQLMarovicAccountService> accounts = nullptr) {
    // The promise lives on this frame and the callback captures it by reference. The wait below
    // keeps the frame alive until the callback has set it.
    std::promise<SyncAnswer> done;
    store.syncExperimentsWithServer(std::move(accounts), [&](bool attempted, auto error) {
      done.set_value({attempted, error});
    });
    return WaitWithin("the sync's callback", [&] { return done.get_future().get(); });
  }
  static std::shared_ptr<ZQLMarovicExperimentTokens> Tokens(ZQLFlatFileMarovic& store) {
    std::promise<std::shared_ptr<ZQLMarovicExperimentTokens>> done;
    // Any non-null token set counts as an answer; the callback's second argument is ignored.
    store.experimentTokens(700, "", [&](auto tokens, auto) { done.set_value(tokens); });
    return WaitWithin("the tokens' callback", [&] { return done.get_future().get(); });
  }
  // Waits until the store's work queue has run what was queued before.
  static void Drain(ZQLFlatFileMarovic& store) {
    std::promise<void> done;
    // The block captures `done` by reference, so this must not return before the block ran, which
    // the wait ensures.
    dispatch_async(store.workQueue(), [&] { done.set_value(); });
    WaitWithin("the store's work queue", [&] { done.get_future().get(); });
  }
  // This is the answer `HoldSyncLock` forces. A sent request or any other error makes it false and
  // fails the row.
  static bool IsLockHeld(const SyncAnswer& answer) {
    return !answer.attempted && answer.error != nullptr &&
           answer.error->code() == ZQLMarovicErrorCodeLockHeldElsewhere;
  }
};

// A store that makes its own flags is held by them and lives until the process ends; the rows
// keep theirs reachable until then, where the leak check does not count them.
void KeepForTheProcess(std::shared_ptr<ZQLFlatFileMarovic> store) {
  // Allocated and never freed, so the stores it holds are never destroyed, even at exit.
  static auto* const kept = new std::vector<std::shared_ptr<ZQLFlatFileMarovic>>();
  kept->push_back(std::move(store));
}

// One case: its label for `SCOPED_TRACE`, the call, and the text expected back, either "works" or
// the refusal message naming the call and parameter.
struct Row {
  std::string name;
  // Makes the call with the null; answers NullArgumentOutcome() of it.
  std::function<std::string(NullArgumentsTest&)> call;
  std::string expected;
};

TEST_F(NullArgumentsTest, EachNullWorksAsDocumentedOrIsRefusedAtTheCall) {
  // A manual clock, so the store and the held lock read one controlled time.
  auto clock = std::make_shared<ManualClock>();
  auto ids = ZRBPseudonymousIDStore::init();
  // A store of the test's own clock, with a logger that counts.
  auto counting = [&](std::shared_ptr<CountingLogger>& logger) {
    // Passed out through the reference so the row can read `counted` after the call.
    logger = std::make_shared<CountingLogger>();
    return ZQLFlatFileMarovic::initWithClock(clock, ids, logger,
                                             std::make_shared<FakeMarovicFlags>());
  };
  // A row whose `call` is refused: nothing was counted (so nothing queued), and the store still
  // answers a token request and a sync.
  auto refused = [&](std::function<void(ZQLFlatFileMarovic&)> call) {
    // Captures `counting` and `clock` by reference and `call` by value. The returned row is only
    // valid while this test body's locals live, which holds because the loop below runs all rows
    // here.
    return [&, call](NullArgumentsTest& t) {
      std::shared_ptr<CountingLogger> logger;
      auto store = counting(logger);
      std::string outcome = NullArgumentOutcome([&] { call(*store); });
      // Draining first means anything the refused call had queued would have run and been counted
      // before the check below.
      Drain(*store);
      EXPECT_EQ(logger->counted.load(), 0);
      EXPECT_NE(Tokens(*store), nullptr);
      // Held until the row returns, so the following sync answers lock-held and sends nothing.
      auto lock = t.HoldSyncLock(clock);
      EXPECT_TRUE(IsLockHeld(Sync(*store)));
      return outcome;
    };
  };

  const std::vector<Row> rows = {
      {"initWithClock, null logger and flags: a flag read through ZQLMarovicFlags",
       [&](NullArgumentsTest&) {
         return NullArgumentOutcome([&] {
           // A null logger and null flags make the store build its own, and those flags hold the
           // store, hence `KeepForTheProcess`.
           auto store = ZQLFlatFileMarovic::initWithClock(clock, ids, nullptr, nullptr);
           KeepForTheProcess(store);
           auto flags =
               ZQLMarovicFlags::initWithPackageName("com.example#app", "", store, false, false);
           // Nothing was committed for the package, so the read returns the default 7 it was
           // given.
           auto value = WaitWithin("the first flag read", [&] {
             return flags->numberForFlagName("n", ZQLMarovicNumber::Integer(7)).longLongValue();
           });
           EXPECT_EQ(value, 7);
           EXPECT_NE(store->logger(), nullptr);
           EXPECT_NE(store->flags(), nullptr);
         });
       },
       "works"},
      {"initWithClock, null clock and identifier store: a sync",
       [](NullArgumentsTest& t) {
         return NullArgumentOutcome([&] {
           // The store falls back to the system clock here, so the lock below is taken with the
           // system clock too, and both judge the lease by the same time.
           auto store = ZQLFlatFileMarovic::initWithClock(nullptr, nullptr, nullptr,
                                                          std::make_shared<FakeMarovicFlags>());
           auto lock = t.HoldSyncLock(JQXSystemClock::systemClock());
           EXPECT_TRUE(IsLockHeld(Sync(*store)));
         });
       },
       "works"},
      {"the public constructor, owned: its first call makes its flags, then a sync",
       [](NullArgumentsTest& t) {
         return NullArgumentOutcome([&] {
           auto store = std::make_shared<ZQLFlatFileMarovic>(nullptr, nullptr, nullptr);
           KeepForTheProcess(store);
           // Before any call, the store has made no flags yet.
           EXPECT_EQ(store->flags(), nullptr);
           // The token request is the store's first call, which makes its flags.
           EXPECT_NE(Tokens(*store), nullptr);
           auto flags = std::dynamic_pointer_cast<ZQLMarovicFlags>(store->flags());
           ASSERT_NE(flags, nullptr);
           EXPECT_EQ(flags->packageName(), ZQLMarovicUtil::marovicPackageName());
           // The flags made this way point back at the store that made them.
           EXPECT_EQ(flags->marovic(), store);
           auto lock = t.HoldSyncLock(JQXSystemClock::systemClock());
           EXPECT_TRUE(IsLockHeld(Sync(*store)));
         });
       },
       "works"},
      {"initWithClock, null identifier store: a reset of the shared store is counted",
       [](NullArgumentsTest&) {
         return NullArgumentOutcome([] {
           auto logger = std::make_shared<RecordingLogger>();
           // With a null identifier store, the store listens to the shared instance. Setting and
           // then clearing that instance's identifier must reach this logger as a counted reset.
           KeepForTheProcess(ZQLFlatFileMarovic::initWithClock(nullptr, nullptr, logger, nullptr));
           auto shared = ZRBPseudonymousIDStore::sharedInstance();
           shared->setPseudonymousIDWithoutCheckingEnabledStatus("abc");
           shared->setPseudonymousIDWithoutCheckingEnabledStatus("");
           logger->WaitForCount("ResetPseudonymousID");
         });
       },
       "works"},
      {"the public constructor, owned: an empty committer is refused before the store makes its "
       "flags, and its first call makes them",
       [](NullArgumentsTest&) {
         auto logger = std::make_shared<RecordingLogger>();
         // Not kept yet, so the store's refusal is checked before any flags exist to hold it.
         auto store = std::make_shared<ZQLFlatFileMarovic>(nullptr, nullptr, logger);
         std::string outcome = NullArgumentOutcome(
             [&] { store->commitConfiguration("p", "", std::nullopt, nullptr); });
         // The refusal happened before the store made its flags, so neither the store nor its
         // logger has any.
         EXPECT_EQ(store->flags(), nullptr);
         EXPECT_EQ(logger->flags(), nullptr);
         // Kept only now, because the token request below makes flags that hold the store.
         KeepForTheProcess(store);
         EXPECT_NE(Tokens(*store), nullptr);
         EXPECT_NE(logger->flags(), nullptr);
         // The logger started without flags, so the store handed it its own.
         EXPECT_EQ(logger->flags(), store->flags());
         return outcome;
       },
       "ZQLFlatFileMarovic::commitConfiguration: committer must not be empty"},
      {"the public constructor, kept by value: an empty committer is refused as null, not as "
       "unowned",
       [](NullArgumentsTest&) {
         // Held by value, so no shared pointer owns it. If the call reached for a shared pointer
         // to itself before checking the committer, `bad_weak_ptr`'s text would come back and fail
         // the row.
         ZQLFlatFileMarovic store(nullptr, nullptr, nullptr);
         try {
           return NullArgumentOutcome(
               [&] { store.commitConfiguration("p", "", std::nullopt, nullptr); });
         } catch (const std::bad_weak_ptr& unowned) {
           return std::string(unowned.what());
         }
       },
       "ZQLFlatFileMarovic::commitConfiguration: committer must not be empty"},
      {"ZQLMarovicLoggerProtocol::loggerWithClock, null clock and identifier store: the maker "
       "gets the system clock and the shared store",
       [](NullArgumentsTest&) {
         return NullArgumentOutcome([] {
           std::shared_ptr<JQXClockProtocol> clock;
           std::shared_ptr<ZRBPseudonymousIDStore> ids;
           auto made = std::make_shared<ZQLMarovicLoggerProtocol>();
           // The previous maker comes back so it can be restored.
           auto before = ZQLMarovicLoggerProtocol::setMaker([&](auto given_clock, auto given_ids) {
             clock = given_clock;
             ids = given_ids;
             return made;
           });
           auto logger = ZQLMarovicLoggerProtocol::loggerWithClock(nullptr, nullptr);
           // Restored before the checks, so later rows and tests see the maker that was installed
           // before.
           ZQLMarovicLoggerProtocol::setMaker(before);
           EXPECT_EQ(logger, made);
           // The nulls passed to `loggerWithClock` arrive at the maker as the system clock and the
           // shared identifier store.
           EXPECT_EQ(clock, JQXSystemClock::systemClock());
           EXPECT_EQ(ids, ZRBPseudonymousIDStore::sharedInstance());
         });
       },
       "works"},
      {"experimentTokens, empty callback",
       refused([](ZQLFlatFileMarovic& store) { store.experimentTokens(700, "", {}); }),
       "ZQLFlatFileMarovic::experimentTokens: callback must not be empty"},
      {"experimentTokens of the logged-out user, empty callback",
       refused([](ZQLFlatFileMarovic& store) { store.experimentTokens(700, {}); }),
       "ZQLFlatFileMarovic::experimentTokens: callback must not be empty"},
      {"experimentTokensForCurrentBundleWithCallback, empty callback",
       refused([](ZQLFlatFileMarovic& store) {
         store.experimentTokensForCurrentBundleWithCallback({});
       }),
       "ZQLFlatFileMarovic::experimentTokensForCurrentBundleWithCallback: callback must not be "
       "empty"},
      {"commitConfiguration, empty committer", refused([](ZQLFlatFileMarovic& store) {
         store.commitConfiguration("p", "", std::nullopt, {});
       }),
       "ZQLFlatFileMarovic::commitConfiguration: committer must not be empty"},
      {"syncExperimentsWithServer, a null account in the service's list",
       refused([](ZQLFlatFileMarovic& store) {
         // A refused call must never answer, so its callback fails the row if it ever runs.
         store.syncExperimentsWithServer(
             std::make_shared<Accounts>(std::vector<std::shared_ptr<ZQLMarovicAccount>>{nullptr}),
             [](bool, auto) { ADD_FAILURE(); });
       }),
       "ZQLFlatFileMarovic::syncExperimentsWithServer: account must not be null"},
      {"the callbacks that may be empty: each operation runs and the queue goes on",
       [&](NullArgumentsTest& t) {
         return NullArgumentOutcome([&] {
           std::shared_ptr<CountingLogger> logger;
           auto store = counting(logger);
           // The lock keeps the sync below from sending while the operations with empty callbacks
           // run.
           auto lock = t.HoldSyncLock(clock);
           store->registerPackage("p", 1, {700}, std::nullopt, {});
           // A null account service and an empty callback are both accepted here.
           store->syncExperimentsWithServer(nullptr, {});
           store->peekConfiguration("p", "", std::nullopt, {});
           store->committedConfiguration("p", {});
           store->setExternalExperimentIDs({1}, "ns", 700, {});
           store->unregisterPackage("p", {});
           // Null observers are accepted on both add and remove.
           store->addCommitObserver(nullptr);
           store->removeCommitObserver(nullptr);
           // This sync answers only after every operation queued above has run, so reaching it
           // shows that the queue went on.
           EXPECT_TRUE(IsLockHeld(Sync(*store)));
           // False because the package was unregistered above.
           EXPECT_FALSE(store->packageRegistered("p", nullptr));
         });
       },
       "works"},
      {"ZQLDunsfellSyncer::initWithAccounts, null clock and identifier store: a sync",
       [](NullArgumentsTest& t) {
         return NullArgumentOutcome([&] {
           // A serial queue the syncer answers on, since a null queue is refused (see the rows
           // below).
           auto queue = dispatch_queue_create("sync", DISPATCH_QUEUE_SERIAL);
           auto syncer = ZQLDunsfellSyncer::initWithAccounts({}, nullptr, false, nullptr, nullptr,
                                                             nullptr, false, queue);
           auto lock = t.HoldSyncLock(JQXSystemClock::systemClock());
           std::promise<SyncAnswer> done;
           // An empty callback is refused before anything is read or locked.
           EXPECT_EQ(NullArgumentOutcome([&] { syncer->syncWithCallback({}); }),
                     "ZQLDunsfellSyncer::syncWithCallback: callback must not be empty");
           // Only the first two of the callback's four arguments are kept.
           syncer->syncWithCallback([&](bool attempted, auto error, bool, auto) {
             done.set_value({attempted, error});
           });
           EXPECT_TRUE(IsLockHeld(
               WaitWithin("the syncer's callback", [&] { return done.get_future().get(); })));
         });
       },
       "works"},
      {"ZQLDunsfellSyncer::initWithAccounts, a null account",
       [](NullArgumentsTest&) {
         return NullArgumentOutcome([] {
           // An account list holding one null entry.
           ZQLDunsfellSyncer::initWithAccounts(
               {nullptr}, nullptr, false, nullptr, nullptr, nullptr, false,
               dispatch_queue_create("sync", DISPATCH_QUEUE_SERIAL));
         });
       },
       "ZQLDunsfellSyncer::initWithAccounts: account must not be null"},
      {"ZQLDunsfellSyncer::initWithAccounts, null callback queue",
       [](NullArgumentsTest&) {
         return NullArgumentOutcome([] {
           ZQLDunsfellSyncer::initWithAccounts({}, nullptr, false, nullptr, nullptr, nullptr, false,
                                               nullptr);
         });
       },
       "ZQLDunsfellSyncer::initWithAccounts: callbackQueue must not be null"},
      {"ZQLDunsfellSyncer constructor, null callback queue",
       [](NullArgumentsTest&) {
         return NullArgumentOutcome([] {
           ZQLDunsfellSyncer syncer({}, false, nullptr, nullptr, nullptr, false, nullptr);
         });
       },
       "ZQLDunsfellSyncer::ZQLDunsfellSyncer: callbackQueue must not be null"},
      {"ZQLDunsfellSyncer::processResponse, empty callback",
       [](NullArgumentsTest&) {
         auto syncer = ZQLDunsfellSyncer::initWithAccounts(
             {}, nullptr, false, nullptr, nullptr, nullptr, false,
             dispatch_queue_create("sync", DISPATCH_QUEUE_SERIAL));
         // Empty scopes; the refusal is expected before they are read.
         ZQLDunsfellSyncer::Scopes scopes;
         return NullArgumentOutcome([&] {
           syncer->processResponse({}, ZQLMarovicLoggedOutAccount(), scopes, {}, nullptr, {});
         });
       },
       "ZQLDunsfellSyncer::processResponse: callback must not be empty"},
      {"ZQLBreakableLock::initWithFile, null file",
       [&](NullArgumentsTest&) {
         return NullArgumentOutcome([&] { ZQLBreakableLock::initWithFile(nullptr, clock); });
       },
       "ZQLBreakableLock::initWithFile: file must not be null"},
      {"ZQLBreakableLock::initWithFile, null clock",
       [](NullArgumentsTest&) {
         return NullArgumentOutcome(
             [] { ZQLBreakableLock::initWithFile(NSURL::fileURLWithPath("/l"), nullptr); });
       },
       "ZQLBreakableLock::initWithFile: clock must not be null"},
      {"ZQLBreakableLock constructor, null clock",
       [](NullArgumentsTest&) {
         return NullArgumentOutcome(
             [] { ZQLBreakableLock lock(NSURL::fileURLWithPath("/l"), nullptr); });
       },
       "ZQLBreakableLock::ZQLBreakableLock: clock must not be null"},
      {"ZQLMarovicFlags constructor, null store: the shared store serves a read",
       [](NullArgumentsTest&) {
         return NullArgumentOutcome([] {
           // A null store makes the flags use the shared instance.
           auto flags = std::make_shared<ZQLMarovicFlags>("com.example#app", "", nullptr);
           EXPECT_EQ(flags->marovic(), ZQLMarovic::sharedInstance());
           auto value = WaitWithin("the first flag read", [&] {
             return flags->numberForFlagName("n", ZQLMarovicNumber::Integer(3)).longLongValue();
           });
           EXPECT_EQ(value, 3);
           // Null listeners are accepted on both add and remove.
           flags->addListener(nullptr);
           flags->removeListener(nullptr);
         });
       },
       "works"},
      {"ZQLMarovicNumberFlag, null flags",
       [](NullArgumentsTest&) {
         return NullArgumentOutcome(
             [] { ZQLMarovicNumberFlag flag("n", ZQLMarovicNumber::Integer(1), nullptr); });
       },
       "ZQLMarovicFlag::ZQLMarovicFlag: flags must not be null"},
      {"ZQLMarovicMessageFlag, null flags",
       [](NullArgumentsTest&) {
         return NullArgumentOutcome([] {
           ZQLMarovicMessageFlag flag("m", nullptr, XVNBreakableLockData::default_instance(),
                                      nullptr);
         });
       },
       "ZQLMarovicMessageFlag::ZQLMarovicMessageFlag: flags must not be null"},
  };
  // Each row runs in order against this fixture. `EXPECT_EQ` lets a failing row report under its
  // `SCOPED_TRACE` name without stopping the rest.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.call(*this), row.expected);
  }
}

}  // namespace
