/*
 * Keeps the service registry, which binds API keys either to one implementation or to a set of
 * them under a recursive mutex. It also holds the memoizing scopes that cache created instances
 * for the app, for configurations and per account. Registration checks types, scopes and
 * single-versus-multi conflicts, and reports rather than overwriting. Lookups fall back to lazy
 * registration for unbound keys, then call the bound factory blocks outside the lock. scopedBlock
 * wraps a factory so each call goes through the shared registry's app or account scope, where
 * SRLMemoizingScope lets one thread build a given type while others wait for it.
 */
#include "infra/srl_registry.h"

#include <utility>

#include "infra/srl_report.h"
#include "platform/objc/null_argument.h"
#include "platform/utility/format.h"

using platform::utility::StringWithFormat;

namespace {

// The text of a dictionary or set of described objects, in the platform's layout.
template <typename Map>
std::string DescribeDictionary(const Map& map) {
  // An empty map gives "{" and "}" on two lines; each entry adds a line "key = value;" indented
  // four spaces.
  std::string text = "{";
  for (const auto& [key, value] : map) {
    text += "\n    " + key->description() + " = " + value->description() + ";";
  }
  return text + "\n}";
}

// Members are separated by commas with no trailing one: two members a and b give "{(\n    a,\n
// b\n)}", and an empty set gives "{(\n)}".
std::string DescribeSet(const SRLRegistry::ImplementationSet& set) {
  std::string text = "{(";
  bool first = true;
  for (const auto& member : set) {
    text += first ? "\n    " : ",\n    ";
    text += member->description();
    first = false;
  }
  return text + "\n)}";
}

// Gives a borrowed set a description() so it can fill a %@ slot in a report without copying the
// set.
struct SetDescription {
  const SRLRegistry::ImplementationSet* set;
  std::string description() const { return DescribeSet(*set); }
};

// Every scope value other than SRLScopeApp counts as account scoped.
bool IsAccountScoped(uint64_t scope) { return scope != SRLScopeApp; }

}  // namespace

// ---- Memoizing scope.

SRLInstance SRLMemoizingScope::instanceOfType(const std::shared_ptr<SRLInstanceType>& type,
                                              const SRLCreationBlock& creationBlock) {
  platform::objc::RequireArgument(type, "SRLMemoizingScope::instanceOfType", "type");
  std::unique_lock<std::mutex> lock(mutex_);
  auto found = instances_.find(type);
  // A memoized hit returns at once. Only non-null results are ever stored, so after a creation
  // that yields null, the next caller runs its block again.
  if (found != instances_.end()) return found->second;
  auto pending = instance_creation_locks_.find(type);
  if (pending == instance_creation_locks_.end()) {
    // This caller is the creator.
    auto creation = std::make_shared<Creation>();
    // Recording the creator's thread lets a re-entrant request for the same type from inside the
    // block be told apart from another thread's request.
    creation->creator = std::this_thread::get_id();
    instance_creation_locks_.emplace(type->copy(), creation);
    // The lock is released while the block runs, so other types can be created and other callers
    // can start waiting meanwhile.
    lock.unlock();
    SRLInstance result = creationBlock ? creationBlock() : nullptr;
    lock.lock();
    if (result != nullptr) instances_[type->copy()] = result;
    // Waiters hold their own shared_ptr to the Creation, so erasing the map entry before notifying
    // leaves their done flag readable.
    instance_creation_locks_.erase(type);
    creation->done = true;
    // One condition variable serves every type. Each waiter checks its own Creation's done flag,
    // so a wakeup for another type just puts it back to wait.
    creation_done_.notify_all();
    return result;
  }
  std::shared_ptr<Creation> creation = pending->second;
  if (creation->creator == std::this_thread::get_id()) {
    // The creation block asked for the type it is creating; waiting would never end.
    lock.unlock();
    SRL_REPORT("Instance creation of %@ asked for an instance of the same type.", type);
    return nullptr;
  }
  // Another thread is creating this type; once it finishes, this caller reads the memoized result
  // instead of running its own block.
  creation_done_.wait(lock, [&creation] { return creation->done; });
  found = instances_.find(type);
  SRLInstance result = found == instances_.end() ? nullptr : found->second;
  lock.unlock();
  // A null result here means the creator's block returned null; the report is made after the lock
  // is released.
  if (result == nullptr) {
    SRL_REPORT("We blocked waiting on instance creation but no instance was created.");
  }
  return result;
}

// Counts memoized instances only; types still being created are not included.
size_t SRLMemoizingScope::instanceCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return instances_.size();
}

// ---- Shared instance.

namespace {

// Holds the process-wide registry together with the mutex that guards the pointer.
struct SharedRegistry {
  std::mutex mutex;
  std::shared_ptr<SRLRegistry> registry;
};

SharedRegistry& Shared() {
  // Allocated once and never destroyed, so it stays reachable during static destruction.
  static SharedRegistry* shared = new SharedRegistry;
  return *shared;
}

}  // namespace

std::shared_ptr<SRLRegistry> SRLRegistry::sharedInstance() {
  static std::once_flag once;
  SharedRegistry& shared = Shared();
  // The first call stores a fresh registry over whatever is held, so an override made before that
  // first call does not last; overrides made afterwards do.
  std::call_once(once, [&shared] {
    auto made = initPrivate();
    std::lock_guard<std::mutex> lock(shared.mutex);
    shared.registry = std::move(made);
  });
  // Read under the mutex because overrideSharedInstance can swap the pointer at any time.
  std::lock_guard<std::mutex> lock(shared.mutex);
  return shared.registry;
}

void SRLRegistry::overrideSharedInstance(std::shared_ptr<SRLRegistry> registry) {
  platform::objc::RequireArgument(registry, "SRLRegistry::overrideSharedInstance", "registry");
  SharedRegistry& shared = Shared();
  std::lock_guard<std::mutex> lock(shared.mutex);
  shared.registry = std::move(registry);
}

std::shared_ptr<SRLRegistry> SRLRegistrySharedInstanceForProviders() {
  return SRLRegistry::sharedInstance();
}

// Service instances and configuration instances get separate scopes, so the same instance type can
// be memoized in each without colliding.
SRLRegistry::SRLRegistry()
    : app_scope_(SRLMemoizingScope::init()), config_scope_(SRLMemoizingScope::init()) {}

std::shared_ptr<SRLRegistry> SRLRegistry::initPrivate() { return std::make_shared<SRLRegistry>(); }

// ---- Registration.

void SRLRegistry::internalRegisterServiceAPI(
    const std::shared_ptr<SRLAPI>& api, const std::shared_ptr<SRLImplementation>& implementation) {
  if (api == nullptr) {
    SRL_REPORT("apiMetadata cannot be nil!");
    return;
  }
  if (implementation == nullptr) {
    SRL_REPORT("implMetadata cannot be nil!");
    return;
  }
  const std::shared_ptr<SRLAPIKey>& key = api->apiKey();
  // Only a plain class implementation type is checked against the key's instance type; protocol
  // and class-protocol implementation types are not checked. A key without an instance type fails
  // this check.
  if (auto* class_type = dynamic_cast<const SRLClassType*>(implementation->instanceType().get())) {
    const auto& key_type = key->instanceType();
    if (key_type == nullptr ||
        !key_type->doesRepresentSupertypeOfClass(class_type->concreteClass())) {
      SRL_REPORT("Implementation %@ should conform to %@", implementation->instanceType(),
                 key_type);
      return;
    }
  }
  // Scopes must match, except that an app-scoped implementation may serve an account-scoped API.
  // For example, an app-scoped API with an account-scoped implementation is refused.
  if (api->scope() != implementation->scope() &&
      !(IsAccountScoped(api->scope()) && !IsAccountScoped(implementation->scope()))) {
    SRL_REPORT(
        "Account-scoped implementations cannot be bound to app-scoped APIs:\nImplementation: "
        "%@,\nService API: %@",
        implementation, api);
    return;
  }

  // The checks above read only their arguments, so the lock is taken only for the map work below.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto single = registry_single_.find(key);
  if (api->bindingType() == SRLBindingTypeMulti) {
    if (single != registry_single_.end()) {
      SRL_REPORT(
          "Service API has been bound for both single and multi types\nService API: "
          "%@\nExisting single binding implementation: %@\nNew multi binding implementation: %@",
          api, single->second, implementation);
      return;
    }
    // Keys are stored as copies; the set is created on the first multi binding for a key.
    auto& set = registry_multiple_[key->copy()];
    if (set == nullptr) set = std::make_shared<ImplementationSet>();
    set->insert(implementation);  // an equal member keeps its place
    return;
  }
  auto multi = registry_multiple_.find(key);
  if (multi != registry_multiple_.end()) {
    SRL_REPORT(
        "Service API has been bound for both single and multi types\nService API: "
        "%@\nExisting multi binding implementation: %@\nNew single binding implementation: %@",
        api, SetDescription{multi->second.get()}, implementation);
    return;
  }
  // First single binding for this key; any later single binding for it keeps this one and at most
  // reports.
  if (single == registry_single_.end()) {
    registry_single_.emplace(key->copy(), implementation);
    return;
  }
  const std::shared_ptr<SRLImplementation>& existing = single->second;
  // Two component bindings with the same type, scope and lifetime and no configuration on either
  // side are accepted silently. Otherwise one report names the first difference in that order. A
  // configuration on either side is reported even if both are equal.
  if (existing->isComponentBinding() && implementation->isComponentBinding()) {
    if (!existing->instanceType()->isEqual(implementation->instanceType().get())) {
      SRL_REPORT(
          "An existing binding with a different implementation class exists for %@\nExisting "
          "binding: %@\nNew binding: %@",
          api, existing, implementation);
    } else if (existing->scope() != implementation->scope()) {
      SRL_REPORT(
          "An existing binding with incompatible scope exists for %@\nExisting binding: %@\nNew "
          "binding: %@",
          api, existing, implementation);
    } else if (existing->lifetime() != implementation->lifetime()) {
      SRL_REPORT(
          "An existing binding with incompatible lifetime exists for %@\nExisting binding: "
          "%@\nNew binding: %@",
          api, existing, implementation);
    } else if (existing->configuration() != nullptr || implementation->configuration() != nullptr) {
      SRL_REPORT(
          "An existing binding with incompatible configuration exists for %@\nExisting binding: "
          "%@\nNew binding: %@",
          api, existing, implementation);
    }
    return;
  }
  // Any repeat that is not component-to-component is reported, even when the new implementation is
  // equal to the existing one.
  SRL_REPORT(
      "Service API already registered with a different implementation class\nService API: "
      "%@\nExisting binding implementation: %@\nNew binding implementation: %@",
      api, existing, implementation);
}

void SRLRegistry::internalSetImplementationConfigProviders(
    const std::shared_ptr<const SRLConfigProviders>& providers) {
  if (providers == nullptr) {
    SRL_REPORT("providers must not be nil");
    return;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // This path accepts providers only while none are set; setImplementationConfigProviders below
  // has no such check and may replace or clear them.
  if (implementation_config_providers_ != nullptr) {
    SRL_REPORT("|setImplementationConfigProviders:| can be called only once.");
    return;
  }
  // Stores its own copy of the map, so later changes to the caller's map do not reach the
  // registry.
  implementation_config_providers_ = std::make_shared<const SRLConfigProviders>(*providers);
}

std::shared_ptr<const SRLConfigProviders> SRLRegistry::implementationConfigProviders() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return implementation_config_providers_;
}

void SRLRegistry::setImplementationConfigProviders(
    std::shared_ptr<const SRLConfigProviders> providers) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  implementation_config_providers_ = std::move(providers);
}

// ---- Lookups.

std::shared_ptr<SRLImplementation> SRLRegistry::SingleBindingFor(
    const std::shared_ptr<SRLAPIKey>& apiKey) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto found = registry_single_.find(apiKey);
  if (found != registry_single_.end()) return found->second;
  // The mutex is recursive, so lazy registration on this thread may lock it again. The result is
  // null when lazy registration has nothing for the key.
  if (!lazilyRegisterBindingsForAPIKey(apiKey)) return nullptr;
  found = registry_single_.find(apiKey);
  return found == registry_single_.end() ? nullptr : found->second;
}

std::vector<std::shared_ptr<SRLImplementation>> SRLRegistry::MultiBindingFor(
    const std::shared_ptr<SRLAPIKey>& apiKey) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto found = registry_multiple_.find(apiKey);
  if (found == registry_multiple_.end() && lazilyRegisterBindingsForAPIKey(apiKey)) {
    found = registry_multiple_.find(apiKey);
  }
  if (found == registry_multiple_.end()) return {};
  // Returns a copy of the set's members, so callers iterate and call factories without holding the
  // lock.
  return {found->second->begin(), found->second->end()};
}

SRLInstance SRLRegistry::internalOptionalAppScopedService(const std::shared_ptr<SRLAPIKey>& apiKey) {
  if (apiKey == nullptr) {
    SRL_REPORT("|apiKey| cannot be nil!");
    return nullptr;
  }
  std::shared_ptr<SRLImplementation> implementation = SingleBindingFor(apiKey);
  // An unbound key or an empty factory block gives null without a report; the required variants
  // below add one.
  if (implementation == nullptr || !implementation->factoryBlock()) return nullptr;
  if (IsAccountScoped(implementation->scope())) {
    SRL_REPORT("Account-scoped implementation cannot be retrieved in app scope:\n%@.",
               implementation);
    return nullptr;
  }
  // App-scoped factories receive a null account ID.
  return implementation->factoryBlock()(nullptr);
}

SRLInstance SRLRegistry::internalOptionalAccountScopedService(
    const std::shared_ptr<SRLAPIKey>& apiKey, const std::shared_ptr<SRLAccountID>& accountID) {
  if (apiKey == nullptr) {
    SRL_REPORT("|apiKey| cannot be nil!");
    return nullptr;
  }
  if (accountID == nullptr) {
    SRL_REPORT("Missing accountID for account-scoped service:\n%@.", apiKey);
    return nullptr;
  }
  std::shared_ptr<SRLImplementation> implementation = SingleBindingFor(apiKey);
  // No scope check here: an app-scoped implementation may be served for an account, which matches
  // the registration rule.
  if (implementation == nullptr || !implementation->factoryBlock()) return nullptr;
  return implementation->factoryBlock()(accountID);
}

SRLInstance SRLRegistry::internalAppScopedService(const std::shared_ptr<SRLAPIKey>& apiKey) {
  SRLInstance instance = internalOptionalAppScopedService(apiKey);
  if (instance == nullptr) SRL_REPORT("Service not found: %@", apiKey);
  return instance;
}

SRLInstance SRLRegistry::internalAccountScopedService(
    const std::shared_ptr<SRLAPIKey>& apiKey, const std::shared_ptr<SRLAccountID>& accountID) {
  SRLInstance instance = internalOptionalAccountScopedService(apiKey, accountID);
  if (instance == nullptr) SRL_REPORT("Service not found: %@", apiKey);
  return instance;
}

std::optional<std::vector<SRLInstance>> SRLRegistry::internalMultiBoundAppScopedService(
    const std::shared_ptr<SRLAPIKey>& apiKey) {
  if (apiKey == nullptr) {
    SRL_REPORT("|apiKey| cannot be nil!");
    return std::nullopt;
  }
  std::vector<std::shared_ptr<SRLImplementation>> implementations = MultiBindingFor(apiKey);
  std::vector<SRLInstance> instances;
  instances.reserve(implementations.size());
  for (const auto& implementation : implementations) {
    if (IsAccountScoped(implementation->scope())) {
      SRL_REPORT(
          "Account-scoped multibound service implementation cannot be retrieved in App "
          "scope:\n%@.",
          implementation);
      // One account-scoped member fails the whole lookup, and instances already created earlier in
      // this loop are dropped.
      return std::nullopt;
    }
    if (!implementation->factoryBlock()) continue;
    // Null instances are skipped, so the result may hold fewer entries than bindings. An unbound
    // key gives an empty vector, not nullopt.
    if (SRLInstance instance = implementation->factoryBlock()(nullptr)) {
      instances.push_back(std::move(instance));
    }
  }
  return instances;
}

std::optional<std::vector<SRLInstance>> SRLRegistry::internalMultiBoundAccountScopedService(
    const std::shared_ptr<SRLAPIKey>& apiKey, const std::shared_ptr<SRLAccountID>& accountID) {
  if (apiKey == nullptr) {
    SRL_REPORT("|apiKey| cannot be nil!");
    return std::nullopt;
  }
  if (accountID == nullptr) {
    SRL_REPORT("Missing accountID for account-scoped multibound service:\n %@.", apiKey);
    return std::nullopt;
  }
  std::vector<std::shared_ptr<SRLImplementation>> implementations = MultiBindingFor(apiKey);
  std::vector<SRLInstance> instances;
  instances.reserve(implementations.size());
  for (const auto& implementation : implementations) {
    if (!implementation->factoryBlock()) continue;
    if (SRLInstance instance = implementation->factoryBlock()(accountID)) {
      instances.push_back(std::move(instance));
    }
  }
  return instances;
}

SRLInstance SRLRegistry::internalImplementationConfigForInstanceType(
    const std::shared_ptr<SRLInstanceType>& instanceType) {
  // A null type returns null without a report, unlike the other lookups.
  if (instanceType == nullptr) return nullptr;
  SRLCreationBlock provider;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (implementation_config_providers_ == nullptr) return nullptr;
    auto found = implementation_config_providers_->find(instanceType);
    if (found == implementation_config_providers_->end()) return nullptr;
    // The provider is copied out so it can run after the lock is released.
    provider = found->second;
  }
  if (!provider) return nullptr;
  // Memoized per instance type in the config scope, so a provider that returns non-null runs once
  // per type.
  return config_scope_->instanceOfType(instanceType, provider);
}

// ---- Scopes.

std::shared_ptr<SRLMemoizingScope> SRLRegistry::scopeWithAccountID(
    const std::shared_ptr<SRLAccountID>& accountID) {
  if (accountID == nullptr) {
    SRL_REPORT("Account ID cannot be nil!");
    return nullptr;
  }
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The first request for an account creates its scope, stored under a copy of the ID; later
  // requests get the same object.
  auto& scope = account_scopes_[accountID->copy()];
  if (scope == nullptr) scope = SRLMemoizingScope::init();
  return scope;
}

void SRLRegistry::removeScopeWithAccountID(const std::shared_ptr<SRLAccountID>& accountID) {
  if (accountID == nullptr) {
    SRL_REPORT("Account ID cannot be nil!");
    return;
  }
  std::shared_ptr<SRLMemoizingScope> removed;  // released outside the lock
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  auto found = account_scopes_.find(accountID);
  // Removing an account that has no scope does nothing and reports nothing.
  if (found == account_scopes_.end()) return;
  removed = std::move(found->second);
  account_scopes_.erase(found);
}

SRLFactoryBlock SRLRegistry::scopedBlock(SRLFactoryBlock factoryBlock,
                                         std::shared_ptr<SRLInstanceType> instanceType,
                                         uint64_t scope, uint64_t lifetime) {
  // Nothing to call, or (scoped) nothing to memoize by: the empty block, which serves none.
  if (!factoryBlock) return nullptr;
  // An unscoped lifetime memoizes nothing. Account-scoped factories are returned as they are and
  // get the caller's account ID; app-scoped ones are wrapped so they always receive null.
  if (lifetime == SRLLifetimeUnscoped) {
    if (IsAccountScoped(scope)) return factoryBlock;
    return [factoryBlock](const std::shared_ptr<SRLAccountID>&) { return factoryBlock(nullptr); };
  }
  if (instanceType == nullptr) return nullptr;
  // Every lifetime other than SRLLifetimeUnscoped memoizes by instanceType. The scope used is the
  // shared registry's, looked up on each call, not this registry's.
  if (!IsAccountScoped(scope)) {
    return [factoryBlock, instanceType](const std::shared_ptr<SRLAccountID>&) {
      // The inner block borrows factoryBlock by reference, and instanceOfType runs it before this
      // call returns.
      return sharedInstance()->appScope()->instanceOfType(
          instanceType, [&factoryBlock] { return factoryBlock(nullptr); });
    };
  }
  return [factoryBlock, instanceType](const std::shared_ptr<SRLAccountID>& accountID) {
    // Without an account there is no scope to memoize in, so the call reports and yields a default
    // instance.
    if (accountID == nullptr) {
      SRL_REPORT("accountID is required for an account-scoped service");
      return SRLInstance();
    }
    std::shared_ptr<SRLMemoizingScope> scope = sharedInstance()->scopeWithAccountID(accountID);
    return scope->instanceOfType(instanceType,
                                 [&factoryBlock, &accountID] { return factoryBlock(accountID); });
  };
}

// ---- Other.

std::shared_ptr<SRLRegistry> SRLRegistry::mutableCopy() {
  // The copy gets fresh app, config and account scopes from initPrivate; only bindings, providers
  // and lazy-registration data carry over.
  auto copy = initPrivate();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Single bindings share their implementation objects with the original registry.
  copy->registry_single_ = registry_single_;
  if (implementation_config_providers_ != nullptr) {
    copy->implementation_config_providers_ =
        std::make_shared<const SRLConfigProviders>(*implementation_config_providers_);
  }
  copy->protocol_name_to_api_key_ = protocol_name_to_api_key_;  // immutable, shared
  copy->bindings_registration_data_ = bindings_registration_data_;
  // Each multi set is copied, so inserting into the copy's sets leaves the original's sets
  // untouched.
  for (const auto& [key, set] : registry_multiple_) {
    copy->registry_multiple_.emplace(key, std::make_shared<ImplementationSet>(*set));
  }
  return copy;
}

std::string SRLRegistry::description() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::string multi = "{";
  for (const auto& [key, set] : registry_multiple_) {
    multi += "\n    " + key->description() + " = " + DescribeSet(*set) + ";";
  }
  multi += "\n}";
  // The %p address makes each registry's text distinct even when their bindings match.
  return StringWithFormat("<%@: %p>\nSingle bindings:\n%@\nMulti bindings:\n%@",
                          {"SRLRegistry", static_cast<const void*>(this),
                           DescribeDictionary(registry_single_), multi});
}

SRLRegistry::SingleBindings SRLRegistry::registrySingle() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return registry_single_;
}

SRLRegistry::MultiBindings SRLRegistry::registryMultiple() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  MultiBindings copy;
  // Sets are copied here for the same reason as in mutableCopy; registrySingle and accountScopes
  // copy only the maps and share their values.
  for (const auto& [key, set] : registry_multiple_) {
    copy.emplace(key, std::make_shared<ImplementationSet>(*set));
  }
  return copy;
}

SRLRegistry::AccountScopes SRLRegistry::accountScopes() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return account_scopes_;
}
