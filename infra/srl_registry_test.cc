/*
 * Tests SRLRegistry: which registrations it accepts or rejects, how single and multi lookups
 * answer in app and account scope, how SRLMemoizingScope makes each type once under concurrent and
 * reentrant requests, and how scoped factory blocks, configuration providers and the shared
 * instance behave. Helpers build API keys, APIs and implementations around one protocol and a few
 * classes; each test registers bindings through internalRegisterServiceAPI and then looks them up.
 * ReportsIn collects the reports a call raises, so rejected input is checked by its report text,
 * matched by prefix, rather than by a crash. SetUp installs the fixture's private registry as the
 * shared instance.
 */
#include "infra/srl_registry.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "infra/srl_test_util.h"
#include "platform/foundation/wait_within.h"

namespace {

using infra::testing::ReportsIn;
using platform::foundation::WaitWithin;
using platform::objc::Class;
using platform::objc::Protocol;
using platform::objc::RegisterClass;
using platform::objc::RegisterProtocol;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// kClock and kOtherClock both conform to this protocol and kUnrelated does not, which gives the
// matrix its "class not a subtype" case.
const Protocol* const kClockProto = RegisterProtocol("RegistryTestClock", {});
const Class* const kClock = RegisterClass("RegistryTestSystemClock", nullptr, {kClockProto});
const Class* const kOtherClock = RegisterClass("RegistryTestOtherClock", nullptr, {kClockProto});
const Class* const kUnrelated = RegisterClass("RegistryTestUnrelated", nullptr, {});

// The object a factory makes: it reports the class it was built for, so registry checks see that
// class, and keeps the account identifier the factory got, so tests can tell which account a
// lookup used.
class Service : public platform::objc::Object {
 public:
  Service(const Class* cls, std::string account) : class_(cls), account_(std::move(account)) {}
  const Class* objcClass() const override { return class_; }
  const std::string& account() const { return account_; }

 private:
  const Class* class_;
  std::string account_;
};

// A factory block making a new Service of `cls` per call, counting its calls.
SRLFactoryBlock Making(const Class* cls, std::atomic<int>* calls = nullptr) {
  // The lambda captures `cls` and `calls` by value, so a given counter must outlive every copy of
  // the block; a null account gives an empty account string.
  return [cls, calls](const std::shared_ptr<SRLAccountID>& account) -> SRLInstance {
    if (calls != nullptr) ++*calls;
    return std::make_shared<Service>(cls, account ? account->identifier() : "");
  };
}

// The static cast assumes a Service, which holds here because every factory in these tests makes
// Service or nothing.
std::string AccountOf(const SRLInstance& instance) {
  return std::static_pointer_cast<Service>(instance)->account();
}

// Every key names the same protocol type; only the identifier tells bindings apart, so
// ClockKey("x") finds nothing unless something was bound under "x".
std::shared_ptr<SRLAPIKey> ClockKey(const char* id = "clock") {
  return SRLAPIKey::initWithIdentifier(id, SRLProtocolType::initWithProtocol(kClockProto),
                                       nullptr);
}

// As the matrix shows, `binding` 0 makes a single binding and 1 a multi binding; `scope` is the
// API's scope.
std::shared_ptr<SRLAPI> Api(uint64_t binding, uint64_t scope, const char* id = "clock") {
  return SRLAPI::initWithAPIKey(ClockKey(id), binding, scope);
}

// Defaults give an app-scoped, unscoped, non-component implementation with no configuration whose
// factory makes a Service of `cls`; the matrix passes scope and lifetime as bare numbers, where
// only whether two values are equal matters.
std::shared_ptr<SRLImplementation> Impl(const Class* cls, uint64_t scope = SRLScopeApp,
                                        uint64_t lifetime = SRLLifetimeUnscoped,
                                        bool component = false,
                                        std::shared_ptr<SRLImplementationConfiguration> config = {},
                                        SRLFactoryBlock block = {}) {
  // An empty `block` falls back to Making(cls), so a caller passes a factory only when the
  // instance must differ from the class.
  return SRLImplementation::initWithInstanceType(
      SRLClassType::initWithClass(cls), lifetime, scope, block ? block : Making(cls),
      std::nullopt, std::move(config), component);
}

std::shared_ptr<XLMEmailAccountId> Account(const char* email) {
  return XLMEmailAccountId::initWithEmail(email);
}

class SRLRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SRLRegistry::sharedInstance();  // the first call would replace an override
    SRLRegistry::overrideSharedInstance(registry_);
  }

  // A registry of its own for each test, which SetUp then makes the shared one, so bindings never
  // leak between tests.
  std::shared_ptr<SRLRegistry> registry_ = SRLRegistry::initPrivate();
};

// Each case starts on a new private registry and runs its steps in order; every step but the last
// must stay silent, and the last step's reports, matched by prefix, and the resulting binding
// counts decide the case.
TEST_F(SRLRegistryTest, RegistrationMatrix) {
  auto config = SRLImplementationConfiguration::initWithConfigurationInstanceType(
      SRLClassType::initWithClass(kClock), false);
  struct Step {
    std::shared_ptr<SRLAPI> api;
    std::shared_ptr<SRLImplementation> implementation;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> report_starts;  // reports of the last step
    // Number of single bindings held afterwards.
    size_t singles;
    // Members summed over every multi-bound set.
    size_t multi_members;
  };
  const std::string kBoth = "Service API has been bound for both single and multi types";
  const std::string kAlready = "Service API already registered with a different implementation";
  // For example "multi keeps equal member" adds kClock twice, the second with another factory, and
  // still holds one member, so the factory block does not make the two differ; "equal, not
  // components" rejects an equal single implementation unless both are components.
  const Case cases[] = {
      {"single", {{Api(0, 0), Impl(kClock)}}, {}, 1, 0},
      {"no api", {{nullptr, Impl(kClock)}}, {"apiMetadata cannot be nil!"}, 0, 0},
      {"no implementation", {{Api(0, 0), nullptr}}, {"implMetadata cannot be nil!"}, 0, 0},
      {"class not a subtype",
       {{Api(0, 0), Impl(kUnrelated)}},
       {"Implementation RegistryTestUnrelated should conform to id<RegistryTestClock>"},
       0,
       0},
      {"account implementation, app api",
       {{Api(0, SRLScopeApp), Impl(kClock, SRLScopeAccount)}},
       {"Account-scoped implementations cannot be bound to app-scoped APIs:\nImplementation: "},
       0,
       0},
      {"app implementation, account api",
       {{Api(0, SRLScopeAccount), Impl(kClock, SRLScopeApp)}}, {}, 1, 0},
      {"multi after single", {{Api(0, 0), Impl(kClock)}, {Api(1, 0), Impl(kOtherClock)}},
       {kBoth + "\nService API: "}, 1, 0},
      {"single after multi", {{Api(1, 0), Impl(kClock)}, {Api(0, 0), Impl(kOtherClock)}},
       {kBoth + "\nService API: "}, 0, 1},
      {"multi keeps equal member",
       {{Api(1, 0), Impl(kClock)}, {Api(1, 0), Impl(kClock, 0, 1, false, {}, Making(kOtherClock))}},
       {}, 0, 1},
      {"multi grows", {{Api(1, 0), Impl(kClock)}, {Api(1, 0), Impl(kOtherClock)}}, {}, 0, 2},
      {"equal, not components", {{Api(0, 0), Impl(kClock)}, {Api(0, 0), Impl(kClock)}},
       {kAlready}, 1, 0},
      {"one component", {{Api(0, 0), Impl(kClock, 0, 1, true)}, {Api(0, 0), Impl(kClock)}},
       {kAlready}, 1, 0},
      {"components equal",
       {{Api(0, 0), Impl(kClock, 0, 1, true)}, {Api(0, 0), Impl(kClock, 0, 1, true)}}, {}, 1, 0},
      {"components, class",
       {{Api(0, 0), Impl(kClock, 0, 1, true)}, {Api(0, 0), Impl(kOtherClock, 0, 1, true)}},
       {"An existing binding with a different implementation class exists for "}, 1, 0},
      {"components, scope",
       {{Api(0, 1), Impl(kClock, 0, 1, true)}, {Api(0, 1), Impl(kClock, 1, 1, true)}},
       {"An existing binding with incompatible scope exists for "}, 1, 0},
      {"components, lifetime",
       {{Api(0, 0), Impl(kClock, 0, 1, true)}, {Api(0, 0), Impl(kClock, 0, 0, true)}},
       {"An existing binding with incompatible lifetime exists for "}, 1, 0},
      {"components, configuration",
       {{Api(0, 0), Impl(kClock, 0, 1, true)}, {Api(0, 0), Impl(kClock, 0, 1, true, config)}},
       {"An existing binding with incompatible configuration exists for "}, 1, 0},
  };
  for (const Case& c : cases) {
    auto registry = SRLRegistry::initPrivate();
    std::vector<std::string> reports;
    // Only the last step's reports survive the loop, since each step overwrites `reports`.
    for (size_t i = 0; i < c.steps.size(); ++i) {
      reports = ReportsIn([&] {
        registry->internalRegisterServiceAPI(c.steps[i].api, c.steps[i].implementation);
      });
      if (i + 1 < c.steps.size()) {
        ASSERT_THAT(reports, IsEmpty()) << c.name;
      }
    }
    ASSERT_EQ(reports.size(), c.report_starts.size()) << c.name;
    for (size_t i = 0; i < reports.size(); ++i) {
      EXPECT_THAT(reports[i], StartsWith(c.report_starts[i])) << c.name;
    }
    EXPECT_EQ(registry->registrySingle().size(), c.singles) << c.name;
    size_t members = 0;
    // Sums set sizes across all multi keys, so two keys of one member each count as two.
    for (const auto& [key, set] : registry->registryMultiple()) members += set->size();
    EXPECT_EQ(members, c.multi_members) << c.name;
    // The first binding stays.
    if (c.singles == 1) {
      auto bound = registry->registrySingle().begin()->second;
      EXPECT_EQ(bound, c.steps[0].implementation) << c.name;
    }
  }
}

TEST_F(SRLRegistryTest, SingleLookups) {
  // An app-scoped implementation bound to an account-scoped API is allowed, while "per-account"
  // binds an account-scoped one, used below to check that app lookups refuse it.
  registry_->internalRegisterServiceAPI(Api(0, SRLScopeAccount), Impl(kClock, SRLScopeApp));
  registry_->internalRegisterServiceAPI(Api(0, SRLScopeAccount, "per-account"),
                                        Impl(kClock, SRLScopeAccount));
  // An app-scoped implementation serves account lookups; its factory sees the account id.
  SRLInstance a, b;
  EXPECT_THAT(ReportsIn([&] {
                a = registry_->internalAccountScopedService(ClockKey(), Account("a@x"));
                b = registry_->internalAccountScopedService(ClockKey(), Account("b@x"));
              }),
              IsEmpty());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);

  struct Case {
    const char* name;
    std::function<SRLInstance()> lookup;
    bool found;
    std::vector<std::string> reports;
  };
  // Each case pairs a lookup with whether it finds an instance and the exact sequence of report
  // prefixes; "required, no account" expects two reports, the missing account and then "Service
  // not found", so a failed account lookup also reports as unfound.
  const Case cases[] = {
      {"optional, unbound", [&] { return registry_->internalOptionalAppScopedService(ClockKey("x")); },
       false, {}},
      {"required, unbound", [&] { return registry_->internalAppScopedService(ClockKey("x")); },
       false, {"Service not found: "}},
      {"no key", [&] { return registry_->internalOptionalAppScopedService(nullptr); }, false,
       {"|apiKey| cannot be nil!"}},
      {"required, no account",
       [&] { return registry_->internalAccountScopedService(ClockKey(), nullptr); }, false,
       {"Missing accountID for account-scoped service:\nSRLAPIKey<identifier: clock",
        "Service not found: SRLAPIKey<identifier: clock"}},
      {"account implementation in app scope",
       [&] { return registry_->internalOptionalAppScopedService(ClockKey("per-account")); },
       false, {"Account-scoped implementation cannot be retrieved in app scope:\n"}},
      {"app lookup", [&] { return registry_->internalAppScopedService(ClockKey()); }, true, {}},
      {"account lookup",
       [&] { return registry_->internalAccountScopedService(ClockKey("per-account"), Account("a")); },
       true, {}},
  };
  // A fresh result per case, so a lookup that returns nothing cannot inherit an earlier instance.
  for (const Case& c : cases) {
    SRLInstance found;
    auto reports = ReportsIn([&] { found = c.lookup(); });
    EXPECT_EQ(found != nullptr, c.found) << c.name;
    ASSERT_EQ(reports.size(), c.reports.size()) << c.name;
    for (size_t i = 0; i < reports.size(); ++i) {
      EXPECT_THAT(reports[i], StartsWith(c.reports[i])) << c.name;
    }
  }
}

TEST_F(SRLRegistryTest, MultiLookups) {
  // Three members end up under "clock": kClock, kOtherClock, and kClock again with a different
  // lifetime, which counts as a separate member despite the same class.
  registry_->internalRegisterServiceAPI(Api(1, SRLScopeAccount), Impl(kClock));
  registry_->internalRegisterServiceAPI(Api(1, SRLScopeAccount), Impl(kOtherClock));
  // A factory that yields no instance; its member must be left out of lookup results rather than
  // appear as null.
  auto none = [](const std::shared_ptr<SRLAccountID>&) { return SRLInstance(); };
  registry_->internalRegisterServiceAPI(
      Api(1, SRLScopeAccount), Impl(kClock, SRLScopeApp, SRLLifetimeScoped, false, {}, none));

  std::optional<std::vector<SRLInstance>> found;
  EXPECT_THAT(ReportsIn([&] { found = registry_->internalMultiBoundAppScopedService(ClockKey()); }),
              IsEmpty());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->size(), 2u);  // the member yielding none is left out
  // With the null-yielding member dropped, the front element comes from a Making factory, so it
  // carries account "a".
  found = registry_->internalMultiBoundAccountScopedService(ClockKey(), Account("a"));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->size(), 2u);
  EXPECT_EQ(AccountOf(found->front()), "a");

  // Unbound: an empty array, no report.
  EXPECT_THAT(ReportsIn([&] { found = registry_->internalMultiBoundAppScopedService(ClockKey("x")); }),
              IsEmpty());
  EXPECT_THAT(*found, IsEmpty());

  // One account-scoped member spoils the app lookup.
  registry_->internalRegisterServiceAPI(Api(1, SRLScopeAccount), Impl(kClock, SRLScopeAccount));
  EXPECT_THAT(ReportsIn([&] { found = registry_->internalMultiBoundAppScopedService(ClockKey()); }),
              ElementsAre(StartsWith("Account-scoped multibound service implementation cannot be "
                                     "retrieved in App scope:\n")));
  EXPECT_FALSE(found.has_value());
  // Without an account id the account-scoped multi lookup reports too, rather than answering for
  // app scope.
  EXPECT_THAT(ReportsIn([&] {
                found = registry_->internalMultiBoundAccountScopedService(ClockKey(), nullptr);
              }),
              ElementsAre(StartsWith("Missing accountID for account-scoped multibound service:\n "
                                     "SRLAPIKey<")));
}

// Runs twice: once with a creation block yielding an instance, once yielding null, to show the
// scope keeps a made instance and keeps nothing when creation yields none.
TEST_F(SRLRegistryTest, ConcurrentRequestsCreateOnce) {
  auto type = SRLClassType::initWithClass(kClock);
  for (bool yields_instance : {true, false}) {
    auto scope = SRLMemoizingScope::init();
    std::atomic<int> calls{0};
    std::atomic<bool> release{false};
    std::atomic<int> waiting{0};
    // The block spins until `release`, so other threads reach instanceOfType while a creation is
    // under way and must wait on it or create.
    SRLCreationBlock create = [&]() -> SRLInstance {
      ++calls;
      while (!release.load()) std::this_thread::yield();
      return yields_instance ? std::make_shared<Service>(kClock, "") : nullptr;
    };
    std::vector<SRLInstance> results(16);
    auto reports = ReportsIn([&] {
      std::vector<std::thread> threads;
      for (int i = 0; i < 16; ++i) {
        threads.emplace_back([&, i] {
          ++waiting;
          results[i] = scope->instanceOfType(type, create);
        });
      }
      while (waiting.load() < 16) std::this_thread::yield();
      release = true;
      for (auto& t : threads) t.join();
    });
    for (const auto& result : results) EXPECT_EQ(result, results[0]);
    if (yields_instance) {
      EXPECT_EQ(calls.load(), 1);
      EXPECT_NE(results[0], nullptr);
      EXPECT_THAT(reports, IsEmpty());
    } else {
      // Nothing is stored, so a thread that arrives after a creator finished creates anew; every
      // thread is a creator or a waiter, and only the waiters report.
      EXPECT_EQ(results[0], nullptr);
      EXPECT_GE(calls.load(), 1);
      // For example, if three threads each ran the creation block, the other 13 waited on a
      // creation that yielded nothing and each reported once.
      EXPECT_EQ(reports.size(), 16u - calls.load());
      for (const auto& text : reports) {
        EXPECT_EQ(text, "We blocked waiting on instance creation but no instance was created.");
      }
    }
  }
}

// Many threads ask one scope for several types at once, each in its own order: every type is made
// once and every thread gets that one instance. Run under ThreadSanitizer, this also shows that
// the scope's maps are only touched under its lock.
TEST_F(SRLRegistryTest, ConcurrentRequestsForSeveralTypesShareOneInstanceEach) {
  constexpr int kTypes = 6;
  constexpr int kThreads = 24;
  std::vector<std::shared_ptr<SRLInstanceType>> types;
  for (int t = 0; t < kTypes; ++t) {
    types.push_back(SRLClassType::initWithClass(
        RegisterClass("RegistryTestConcurrent" + std::to_string(t), nullptr, {})));
  }
  auto scope = SRLMemoizingScope::init();
  // Creation calls per type, value-initialized to zero; each must end at one.
  std::vector<std::atomic<int>> calls(kTypes);
  std::atomic<int> ready{0};
  // results[i][t] is what thread i got for type t, filled at index t whatever order the thread
  // asked in.
  std::vector<std::vector<SRLInstance>> results(kThreads, std::vector<SRLInstance>(kTypes));
  auto reports = ReportsIn([&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        for (int k = 0; k < kTypes; ++k) {
          const int t = (i + k) % kTypes;  // threads start on different types
          results[i][t] = scope->instanceOfType(types[t], [&, t]() -> SRLInstance {
            ++calls[t];
            std::this_thread::yield();  // let the others pile up behind this creation
            return std::make_shared<Service>(kClock, std::to_string(t));
          });
        }
      });
    }
    for (auto& thread : threads) thread.join();
  });
  EXPECT_THAT(reports, IsEmpty());
  // The scope holds exactly one instance per type, so no type was stored twice.
  EXPECT_EQ(scope->instanceCount(), static_cast<size_t>(kTypes));
  for (int t = 0; t < kTypes; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(calls[t].load(), 1);
    ASSERT_NE(results[0][t], nullptr);
    // The account string set to the type index shows each type got its own creation block's
    // instance, not another type's.
    EXPECT_EQ(AccountOf(results[0][t]), std::to_string(t));
    for (int i = 1; i < kThreads; ++i) EXPECT_EQ(results[i][t], results[0][t]);
  }
}

// Round after round, many threads released at one moment ask a fresh scope for the same type:
// each round makes the instance once and hands every thread that one. The race is between
// requesters that each find no instance and no creation under way; it is narrow, so the rounds
// are many and the threads wait for each other before every request.
TEST_F(SRLRegistryTest, SimultaneousFirstRequestsCreateOnceInEveryRound) {
  constexpr int kThreads = 12;
  constexpr int kRounds = 2000;
  auto type = SRLClassType::initWithClass(kClock);
  std::vector<std::shared_ptr<SRLMemoizingScope>> scopes;
  // A fresh scope per round, so every round's first request finds nothing stored and every round
  // races anew.
  for (int r = 0; r < kRounds; ++r) scopes.push_back(SRLMemoizingScope::init());
  // Creation calls per round, each of which must end at one.
  std::vector<std::atomic<int>> calls(kRounds);
  std::vector<std::vector<SRLInstance>> results(kRounds, std::vector<SRLInstance>(kThreads));
  std::atomic<int> arrived{0};
  auto reports = ReportsIn([&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        for (int r = 0; r < kRounds; ++r) {
          // Released together once every thread has arrived for this round.
          ++arrived;
          while (arrived.load() < kThreads * (r + 1)) std::this_thread::yield();
          results[r][i] = scopes[r]->instanceOfType(type, [&calls, r]() -> SRLInstance {
            ++calls[r];
            return std::make_shared<Service>(kClock, "");
          });
        }
      });
    }
    // The joins run through WaitWithin, labelled with what is awaited.
    WaitWithin("the requesting threads to end", [&] {
      for (auto& thread : threads) thread.join();
    });
  });
  EXPECT_THAT(reports, IsEmpty());
  int failed_rounds = 0;
  for (int r = 0; r < kRounds; ++r) {
    bool shared = results[r][0] != nullptr;
    // A round counts as shared only when its first result is non-null and every thread's result is
    // that same instance.
    for (const SRLInstance& result : results[r]) shared = shared && result == results[r][0];
    // A round fails on more or fewer than one creation call as well as on threads getting
    // different instances.
    if (calls[r].load() != 1 || !shared) ++failed_rounds;
  }
  EXPECT_EQ(failed_rounds, 0) << "of " << kRounds << " rounds";
}

TEST_F(SRLRegistryTest, CreationAskingForItsOwnTypeIsReported) {
  auto scope = SRLMemoizingScope::init();
  auto type = SRLClassType::initWithClass(kClock);
  SRLInstance inner;
  auto reports = ReportsIn([&] {
    scope->instanceOfType(type, [&]() -> SRLInstance {
      // A creation block asking the scope for its own type gets null and a report instead of a
      // nested creation of that type.
      inner = scope->instanceOfType(type, [] { return std::make_shared<Service>(kClock, ""); });
      return std::make_shared<Service>(kClock, "");
    });
  });
  EXPECT_EQ(inner, nullptr);
  EXPECT_THAT(reports, ElementsAre(StartsWith("Instance creation of RegistryTestSystemClock")));
  // The outer creation still completes and is stored, leaving exactly one instance.
  EXPECT_EQ(scope->instanceCount(), 1u);
}

TEST_F(SRLRegistryTest, ScopedBlocksMemoizeInTheSharedRegistry) {
  auto type = SRLClassType::initWithClass(kClock);
  std::atomic<int> calls{0};
  SRLFactoryBlock factory = Making(kClock, &calls);
  // Two APIs bound to one implementation type share its instance.
  SRLFactoryBlock app = registry_->scopedBlock(factory, type, SRLScopeApp, SRLLifetimeScoped);
  registry_->internalRegisterServiceAPI(Api(0, 0, "first"),
                                        Impl(kClock, 0, SRLLifetimeScoped, false, {}, app));
  registry_->internalRegisterServiceAPI(Api(0, 0, "second"),
                                        Impl(kClock, 0, SRLLifetimeScoped, false, {}, app));
  // Both APIs run the same scoped block, so the second lookup returns the first one's instance and
  // the factory runs once.
  auto first = registry_->internalAppScopedService(ClockKey("first"));
  EXPECT_EQ(registry_->internalAppScopedService(ClockKey("second")), first);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(AccountOf(first), "");

  // Account scopes: one instance per account, a new one after the scope is removed.
  SRLFactoryBlock per_account =
      registry_->scopedBlock(factory, type, SRLScopeAccount, SRLLifetimeScoped);
  // Per account: one instance per account id, and after removeScopeWithAccountID a new one is made
  // for that account.
  auto a = per_account(Account("a"));
  EXPECT_EQ(per_account(Account("a")), a);
  EXPECT_NE(per_account(Account("b")), a);
  EXPECT_EQ(AccountOf(a), "a");
  registry_->removeScopeWithAccountID(Account("a"));
  EXPECT_NE(per_account(Account("a")), a);
  // A null account id on an account-scoped block returns null with a report; removing or fetching
  // the scope of a null id reports as well.
  EXPECT_THAT(ReportsIn([&] { EXPECT_EQ(per_account(nullptr), nullptr); }),
              ElementsAre("accountID is required for an account-scoped service"));
  EXPECT_THAT(ReportsIn([&] { registry_->removeScopeWithAccountID(nullptr); }),
              ElementsAre("Account ID cannot be nil!"));
  EXPECT_THAT(ReportsIn([&] { EXPECT_EQ(registry_->scopeWithAccountID(nullptr), nullptr); }),
              ElementsAre("Account ID cannot be nil!"));

  // Unscoped app blocks drop the account id; unscoped account blocks keep it.
  auto unscoped_app = registry_->scopedBlock(factory, type, SRLScopeApp, SRLLifetimeUnscoped);
  EXPECT_EQ(AccountOf(unscoped_app(Account("a"))), "");
  // Unscoped blocks memoize nothing, so two calls give two instances.
  EXPECT_NE(unscoped_app(nullptr), unscoped_app(nullptr));
  auto unscoped_account =
      registry_->scopedBlock(factory, type, SRLScopeAccount, SRLLifetimeUnscoped);
  EXPECT_EQ(AccountOf(unscoped_account(Account("a"))), "a");

  // A copy holds the same bindings; its scopes stay empty while the shared ones fill.
  auto copy = registry_->mutableCopy();
  EXPECT_EQ(copy->internalAppScopedService(ClockKey("first")), first);
  EXPECT_EQ(copy->appScope()->instanceCount(), 0u);
  EXPECT_EQ(registry_->appScope()->instanceCount(), 1u);
}

TEST_F(SRLRegistryTest, ConfigurationProviders) {
  auto type = SRLClassType::initWithClass(kClock);
  std::atomic<int> calls{0};
  auto providers = std::make_shared<SRLConfigProviders>();
  (*providers)[type] = [&calls]() -> SRLInstance {
    ++calls;
    return std::make_shared<Service>(kClock, "config");
  };
  // A null providers map is refused with a report and does not count as the one allowed call,
  // since the next set still succeeds.
  EXPECT_THAT(ReportsIn([&] { registry_->internalSetImplementationConfigProviders(nullptr); }),
              ElementsAre("providers must not be nil"));
  registry_->internalSetImplementationConfigProviders(providers);
  // The config for a type is made by its provider once and then handed back again; a type with no
  // provider yields null.
  auto config = registry_->internalImplementationConfigForInstanceType(type);
  EXPECT_EQ(registry_->internalImplementationConfigForInstanceType(type), config);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(registry_->internalImplementationConfigForInstanceType(
                SRLClassType::initWithClass(kOtherClock)),
            nullptr);

  // A second internal set is reported and ignored, so the map stays the first one with its single
  // provider.
  EXPECT_THAT(ReportsIn([&] {
                registry_->internalSetImplementationConfigProviders(
                    std::make_shared<SRLConfigProviders>());
              }),
              ElementsAre("|setImplementationConfigProviders:| can be called only once."));
  EXPECT_EQ(registry_->implementationConfigProviders()->size(), 1u);
  // The public setter replaces the providers even after the internal set, leaving an empty map.
  registry_->setImplementationConfigProviders(std::make_shared<SRLConfigProviders>());
  EXPECT_TRUE(registry_->implementationConfigProviders()->empty());
}

TEST_F(SRLRegistryTest, SharedInstanceAndDescription) {
  // The overriding registry from SetUp is what both sharedInstance and the providers accessor
  // return.
  EXPECT_EQ(SRLRegistry::sharedInstance(), registry_);
  EXPECT_EQ(SRLRegistrySharedInstanceForProviders(), registry_);
  registry_->internalRegisterServiceAPI(Api(0, 0), Impl(kClock));
  // The description lists the single bindings keyed by API key and an empty multi-binding map.
  EXPECT_THAT(registry_->description(),
              ::testing::MatchesRegex("<SRLRegistry: 0x[0-9a-f]+>\nSingle bindings:\n\\{\n    "
                                      "SRLAPIKey<identifier: clock.*\n\\}\nMulti bindings:\n\\{\n\\}"));
}

}  // namespace
