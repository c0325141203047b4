/*
 * Holds one package's experiment flags for reading and keeps them current from the store.
 * ZQLMarovicFlagsSnapshot is an immutable value holding package, user, tokens, version and flag
 * map, with typed lookups. ZQLMarovicFlags keeps the current snapshot behind a mutex and swaps in
 * a new one whenever the store answers. Loading starts from the committed configuration. Every
 * later commit, whether from update, setUserID or the app entering the background, goes through
 * CommitterFor, which applies the answer, marks the set loaded and then tells listeners.
 * configs_loaded_ doubles as a gate: readers block until it is true, and a commit clears it until
 * its committer runs.
 */
#include "experiment_flags/marovic_flags.h"

#include <functional>

#include "experiment_flags/config_sync.pb.h"
#include "experiment_flags/marovic_error.h"
#include "infra/log_multiplexer.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/stop_at_exit.h"
#include "platform/objc/shared_self.h"
#include "platform/uikit/ui_application.h"
#include "platform/utility/format.h"

namespace {

// Integer, boolean and double values keep their kind; any other alternative, such as a string or
// no value, reads as integer 0.
ZQLMarovicNumber NumberOf(const ZQLMarovicConfigurationFlag::Value& value) {
  if (const auto* integer = std::get_if<int64_t>(&value))
    return ZQLMarovicNumber::Integer(*integer);
  if (const auto* truth = std::get_if<bool>(&value)) return ZQLMarovicNumber::Boolean(*truth);
  if (const auto* real = std::get_if<double>(&value)) return ZQLMarovicNumber::Double(*real);
  return ZQLMarovicNumber::Integer(0);
}

// Strings and bytes both arrive as the string alternative, since dataForFlagName reads bytes
// through here too; every other alternative gives nullopt.
std::optional<std::string> TextOf(const ZQLMarovicConfigurationFlag::Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return std::nullopt;
}

// An absent text contributes 0 to the snapshot hash.
uint64_t HashText(const std::optional<std::string>& text) {
  return text.has_value() ? std::hash<std::string>()(*text) : 0;
}

// An absent map counts as empty here, so a full configuration without flags, set against a
// snapshot without flags, reports no change.
bool FlagMapsEqual(const std::optional<ZQLMarovicFlagMap>& a,
                   const std::optional<ZQLMarovicFlagMap>& b) {
  // Never destroyed: committers run on the store's completion queue, which nothing stops at exit.
  static const auto& kEmpty = *new ZQLMarovicFlagMap;
  return ZQLMarovicFlagMapsEqual(a ? *a : kEmpty, b ? *b : kEmpty);
}

}  // namespace

// --- ZQLMarovicFlagsSnapshot -----------------------------------------------------------------

ZQLMarovicFlagsSnapshot::ZQLMarovicFlagsSnapshot(
    std::string packageName, std::optional<std::string> serverToken,
    std::optional<std::string> userID, std::optional<std::string> diffToken,
    std::shared_ptr<const ZQLMarovicExperimentTokens> tokens, int64_t configurationVersion,
    std::optional<ZQLMarovicFlagMap> flags)
    : package_name_(std::move(packageName)),
      server_token_(std::move(serverToken)),
      user_id_(std::move(userID)),
      diff_token_(std::move(diffToken)),
      tokens_(std::move(tokens)),
      configuration_version_(configurationVersion),
      flags_(std::move(flags)) {}

// Returns a flag whose type is one of `types`. A missing name or a null entry gives null silently.
// A present flag of another type also gives null but logs `complaint` with the name, so either way
// the caller falls back to its default.
const ZQLMarovicConfigurationFlag* ZQLMarovicFlagsSnapshot::Typed(
    const std::string& name, std::initializer_list<int64_t> types, const char* complaint) const {
  if (!flags_.has_value()) return nullptr;
  auto it = flags_->find(name);
  if (it == flags_->end() || it->second == nullptr) return nullptr;
  for (int64_t type : types) {
    if (it->second->valueType() == type) return it->second.get();
  }
  ZRB_LOG_MESSAGE(3, ZQLStandardZRBLogMetadata(), complaint, name);
  return nullptr;
}

// Unlike the typed getters, this checks no type. A missing flag gives the default, but a present
// flag without a value gives an empty std::any rather than the default. Strings and bytes come
// back as std::string, numbers as ZQLMarovicNumber.
std::any ZQLMarovicFlagsSnapshot::valueForFlagName(const std::string& name,
                                                   std::any defaultValue) const {
  if (!flags_.has_value()) return defaultValue;
  auto it = flags_->find(name);
  if (it == flags_->end() || it->second == nullptr) return defaultValue;
  const auto& value = it->second->value();
  if (std::holds_alternative<std::monostate>(value)) return std::any();
  if (auto text = TextOf(value)) return *text;
  return NumberOf(value);
}

std::optional<std::string> ZQLMarovicFlagsSnapshot::stringForFlagName(
    const std::string& name, std::optional<std::string> defaultValue) const {
  const auto* flag =
      Typed(name, {ZQLMarovicConfigurationFlag::kString}, "Flag %@ is not of type string!");
  // A string-typed flag whose value is not held as a string yields nullopt, not the default.
  return flag ? TextOf(flag->value()) : defaultValue;
}

ZQLMarovicNumber ZQLMarovicFlagsSnapshot::numberForFlagName(const std::string& name,
                                                            ZQLMarovicNumber defaultValue) const {
  const auto* flag =
      Typed(name,
            {ZQLMarovicConfigurationFlag::kInteger, ZQLMarovicConfigurationFlag::kBoolean,
             ZQLMarovicConfigurationFlag::kDouble},
            "Flag %@ is not a number!");
  return flag ? NumberOf(flag->value()) : defaultValue;
}

std::optional<std::string> ZQLMarovicFlagsSnapshot::dataForFlagName(
    const std::string& name, std::optional<std::string> defaultValue) const {
  const auto* flag =
      Typed(name, {ZQLMarovicConfigurationFlag::kBytes}, "Flag %@ is not of type bytes!");
  return flag ? TextOf(flag->value()) : defaultValue;
}

// The bytes are parsed as a StringListParam. A missing flag, a flag not of bytes type (which logs)
// or bytes that do not parse all give the default.
std::vector<std::string> ZQLMarovicFlagsSnapshot::stringArrayForFlagName(
    const std::string& name, std::vector<std::string> defaultValue) const {
  auto bytes = dataForFlagName(name, std::nullopt);
  StringListParam list;
  if (!bytes.has_value() || !list.ParseFromString(*bytes)) return defaultValue;
  return std::vector<std::string>(list.element().begin(), list.element().end());
}

// Works like stringArrayForFlagName, but parses an Int64ListParam.
std::vector<int64_t> ZQLMarovicFlagsSnapshot::numberArrayForFlagName(
    const std::string& name, std::vector<int64_t> defaultValue) const {
  auto bytes = dataForFlagName(name, std::nullopt);
  Int64ListParam list;
  if (!bytes.has_value() || !list.ParseFromString(*bytes)) return defaultValue;
  return std::vector<int64_t>(list.element().begin(), list.element().end());
}

// Presence is compared first, so the map comparison below only dereferences when both maps exist.
// Unlike FlagMapsEqual, an absent map and an empty one are unequal here.
bool ZQLMarovicFlagsSnapshot::isEqual(const ZQLMarovicFlagsSnapshot& other) const {
  if (flags_.has_value() != other.flags_.has_value()) return false;
  return package_name_ == other.package_name_ && server_token_ == other.server_token_ &&
         user_id_ == other.user_id_ && diff_token_ == other.diff_token_ &&
         ZQLMarovicAreEqualOrBothNil(tokens_, other.tokens_) &&
         configuration_version_ == other.configuration_version_ &&
         (!flags_.has_value() || ZQLMarovicFlagMapsEqual(*flags_, *other.flags_));
}

// Polynomial hash with factor 31 over the package name, the three optional strings, the tokens
// hash and the version; it wraps modulo 2^64. The flag map is folded separately and added last,
// from each flag's hash in map order, without the names. Example: no map and a map of one null
// flag both add 0, giving hash*31.
uint64_t ZQLMarovicFlagsSnapshot::hash() const {
  uint64_t hash = std::hash<std::string>()(package_name_);
  for (uint64_t part :
       {HashText(server_token_), HashText(user_id_), HashText(diff_token_),
        tokens_ ? tokens_->hash() : 0, static_cast<uint64_t>(configuration_version_)}) {
    hash = hash * 31 + part;
  }
  uint64_t flags = 0;
  if (flags_.has_value()) {
    for (const auto& [name, flag] : *flags_) flags = flags * 31 + (flag ? flag->hash() : 0);
  }
  return hash * 31 + flags;
}

// An absent map prints as "(null)" and an empty one as braces with nothing between; each flag
// takes one indented line.
std::string ZQLMarovicFlagsSnapshot::description() const {
  std::string flags = "(null)";
  if (flags_.has_value()) {
    flags = "{";
    for (const auto& [name, flag] : *flags_) {
      flags += "\n    " + name + " = " + (flag ? flag->description() : "(null)") + ";";
    }
    flags += "\n}";
  }
  return platform::utility::StringWithFormat(
      "<ZQLMarovicFlagsSnapshot %p>: {\n  packageName: \"%@\"\n  userID: \"%@\"\n"
      "  diffToken: \"%@\"\n  serverToken: \"%@\"\n  tokens: \"%@\"\n"
      "  configurationVersion: \"%lld\"\n  flags: %@\n}",
      {static_cast<const void*>(this), package_name_, user_id_, diff_token_, server_token_,
       tokens_ ? std::optional<std::string>(tokens_->description()) : std::nullopt,
       configuration_version_, flags});
}

// --- ZQLMarovicFlags -------------------------------------------------------------------------

ZQLMarovicFlags::ZQLMarovicFlags(std::string packageName, std::string userID,
                                 std::shared_ptr<ZQLMarovic> marovic)
    : package_name_(std::move(packageName)),
      starting_user_id_(std::move(userID)),
      marovic_(std::move(marovic)),
      atomic_snapshot_(std::make_shared<ZQLMarovicFlagsSnapshot>(
          package_name_, std::nullopt, starting_user_id_, std::nullopt, nullptr, 0, std::nullopt)) {
}

// initWithPackageName never stores a null store, so the shared instance serves only sets built
// with the constructor and no store.
std::shared_ptr<ZQLMarovic> ZQLMarovicFlags::marovic() const {
  return marovic_ != nullptr ? marovic_ : ZQLMarovic::sharedInstance();
}

// Only sets made with autoUpdate registered an observer.
ZQLMarovicFlags::~ZQLMarovicFlags() {
  if (background_observer_ != nullptr) {
    NSNotificationCenter::defaultCenter()->removeObserver(background_observer_);
  }
}

// The load starts before the observer is registered. The observer holds the set weakly, so the
// notification center does not keep it alive, and a notification after destruction does nothing.
std::shared_ptr<ZQLMarovicFlags> ZQLMarovicFlags::initWithPackageName(
    const std::string& packageName, const std::string& userID, std::shared_ptr<ZQLMarovic> marovic,
    bool autoUpdate, bool startLoading) {
  if (marovic == nullptr) marovic = ZQLMarovic::sharedInstance();
  auto flags = std::make_shared<ZQLMarovicFlags>(packageName, userID, std::move(marovic));
  if (startLoading) flags->startLoading();
  if (autoUpdate) {
    std::weak_ptr<ZQLMarovicFlags> weak = flags;
    flags->background_observer_ = NSNotificationCenter::defaultCenter()->addObserverForName(
        UIApplicationDidEnterBackgroundNotification, nullptr,
        [weak](const std::shared_ptr<NSNotification>&) {
          if (auto self = weak.lock()) self->applicationDidEnterBackground();
        });
  }
  return flags;
}

std::shared_ptr<ZQLMarovicFlags> ZQLMarovicFlags::initWithPackageName(
    const std::string& packageName, const std::string& userID, std::shared_ptr<ZQLMarovic> marovic,
    bool autoUpdate) {
  return initWithPackageName(packageName, userID, std::move(marovic), autoUpdate, true);
}

// Uses the shared store, with automatic background updates and an immediate load.
std::shared_ptr<ZQLMarovicFlags> ZQLMarovicFlags::initWithPackageName(
    const std::string& packageName, const std::string& userID) {
  return initWithPackageName(packageName, userID, nullptr, true, true);
}

// For the logged-out user "".
std::shared_ptr<ZQLMarovicFlags> ZQLMarovicFlags::initWithPackageName(
    const std::string& packageName) {
  return initWithPackageName(packageName, "");
}

// Snapshots never change after construction, so callers read the returned one without the lock
// while later answers swap in new ones.
std::shared_ptr<const ZQLMarovicFlagsSnapshot> ZQLMarovicFlags::CurrentSnapshot() const {
  std::lock_guard<std::mutex> lock(snapshot_mutex_);
  return atomic_snapshot_;
}

// Keeps the set alive until the store calls back. The order matters: the snapshot is replaced
// before configs_loaded_ is set, so woken readers see the new values. `after` runs next, and
// listeners hear last and only of real changes. Returning true takes the configuration over even
// when `error` is set.
ZQLMarovic::Committer ZQLMarovicFlags::CommitterFor(std::shared_ptr<ZQLMarovicFlags> self,
                                                    std::string userID,
                                                    std::function<void()> after) {
  return
      [self = std::move(self), userID = std::move(userID), after = std::move(after)](
          std::shared_ptr<ZQLMarovicConfiguration> configuration, std::shared_ptr<NSError> error) {
        const bool changed = self->updateWithConfiguration(configuration, userID, error);
        self->configsFinishedLoading();
        if (after) after();
        if (changed) self->callListeners(configuration);
        return true;
      };
}

void ZQLMarovicFlags::startLoading() { StartLoading("ZQLMarovicFlags::startLoading"); }

// Checked once without the lock and again under start_mutex_, so of concurrent callers only one
// issues the load.
void ZQLMarovicFlags::StartLoading(const char* call) {
  if (started_loading_.load()) return;
  // The store answers later, on its own queue: the load keeps the flag set until then. Taken
  // before the load is marked started, so that a flag set that cannot load stays unstarted.
  const auto self = platform::objc::OwnedSelf(this, call);
  {
    std::lock_guard<std::mutex> lock(start_mutex_);
    if (started_loading_.load()) return;
    started_loading_.store(true);
  }
  // The committed configuration is read for the starting user, and the set counts as loaded
  // whatever the answer.
  if (ZQLMarovicUtil::isMultiCommitPackage(package_name_)) {
    marovic()->committedConfiguration(
        package_name_, starting_user_id_,
        [self](const std::shared_ptr<ZQLMarovicConfiguration>& configuration,
               const std::shared_ptr<NSError>& error) {
          self->updateWithConfiguration(configuration, self->starting_user_id_, error);
          self->configsFinishedLoading();
        });
    return;
  }
  // A single-commit package has one committed configuration. If it belongs to the starting user,
  // loading ends here. If not, say committed for "a" while this set starts for "b", a commit for
  // "b" follows, and the set counts as loaded only when its committer runs.
  marovic()->committedConfiguration(
      package_name_, [self](std::shared_ptr<ZQLMarovicConfiguration> configuration,
                            std::shared_ptr<NSError> error) {
        self->updateWithConfiguration(configuration, self->starting_user_id_, error);
        if (configuration != nullptr && configuration->userID() == self->starting_user_id_) {
          self->configsFinishedLoading();
          return;
        }
        // What is committed belongs to another user (or nothing is): commit for ours.
        self->marovic()->commitConfiguration(self->package_name_, self->starting_user_id_,
                                             self->CurrentSnapshot()->diffToken(),
                                             CommitterFor(self, self->starting_user_id_));
      });
}

void ZQLMarovicFlags::waitForConfigsToLoad() {
  WaitForConfigsToLoad("ZQLMarovicFlags::waitForConfigsToLoad");
}

// Blocks the caller, so it must not be called on the store's own queues, whose answer it waits
// for. The wait's result is ignored: when the process ends first, the caller goes on with the
// snapshot as it stands.
void ZQLMarovicFlags::WaitForConfigsToLoad(const char* call) {
  StartLoading(call);
  std::unique_lock<std::mutex> lock(loaded_mutex_);
  platform::dispatch::WaitUnlessProcessEnds(configs_loaded_condition_, lock,
                                            [this] { return configs_loaded_; });
}

std::shared_ptr<const ZQLMarovicFlagsSnapshot> ZQLMarovicFlags::LoadedSnapshot(const char* call) {
  WaitForConfigsToLoad(call);
  return CurrentSnapshot();
}

// notify_all wakes every waiter at once: readers in WaitForConfigsToLoad as well as a commit
// waiting its turn in CommitForUserID, which then clears the flag again.
void ZQLMarovicFlags::configsFinishedLoading() {
  std::lock_guard<std::mutex> lock(loaded_mutex_);
  configs_loaded_ = true;
  configs_loaded_condition_.notify_all();
}

void ZQLMarovicFlags::commitConfigurationForUserID(const std::string& userID) {
  CommitForUserID(userID, "ZQLMarovicFlags::commitConfigurationForUserID");
}

// configs_loaded_ works as a one-slot gate: wait until it is true, clear it, commit, and the
// committer sets it again. StartLoading comes first because on a set never started nothing would
// set the flag, and the wait would not end. The call normally returns only after its own commit is
// applied.
void ZQLMarovicFlags::CommitForUserID(const std::string& userID, const char* call) {
  // The committer keeps the flag set until the store has answered.
  const auto self = platform::objc::OwnedSelf(this, call);
  StartLoading(call);
  {
    // One commit at a time; readers wait until it is applied.
    std::unique_lock<std::mutex> lock(loaded_mutex_);
    if (!platform::dispatch::WaitUnlessProcessEnds(configs_loaded_condition_, lock,
                                                   [this] { return configs_loaded_; })) {
      return;  // the store's queue stopped with the process: nothing is committed
    }
    configs_loaded_ = false;
  }
  marovic()->commitConfiguration(package_name_, userID, CurrentSnapshot()->diffToken(),
                                 CommitterFor(self, userID));
  WaitForConfigsToLoad(call);
}

// Waits for the load first, so the commit is for the user the loaded snapshot holds, or "" when it
// has none.
void ZQLMarovicFlags::update() {
  static constexpr char kCall[] = "ZQLMarovicFlags::update";
  CommitForUserID(LoadedSnapshot(kCall)->userID().value_or(""), kCall);
}

// Compares against the current snapshot without waiting for the load, and equal IDs commit
// nothing. Example: with "a" held, setUserID("a") returns at once, while setUserID("b") commits
// for "b" and waits for that commit.
void ZQLMarovicFlags::setUserID(const std::string& userID) {
  static constexpr char kCall[] = "ZQLMarovicFlags::setUserID";
  // Refused whatever the user, so that the outcome does not depend on the values held.
  platform::objc::OwnedSelf(this, kCall);
  if (CurrentSnapshot()->userID() != userID) CommitForUserID(userID, kCall);
}

// Returns whether readers would now see different values. Errors from another domain, or with
// other codes, leave the snapshot as it is. NotRegistered and NotCommitted reset it to an empty
// one for `userID`. A null configuration without an error also changes nothing.
bool ZQLMarovicFlags::updateWithConfiguration(
    const std::shared_ptr<ZQLMarovicConfiguration>& configuration, const std::string& userID,
    const std::shared_ptr<NSError>& error) {
  std::shared_ptr<const ZQLMarovicFlagsSnapshot> old = CurrentSnapshot();
  if (error != nullptr) {
    if (error->domain() != kZQLMarovicErrorDomain ||
        (error->code() != ZQLMarovicErrorCodeNotRegistered &&
         error->code() != ZQLMarovicErrorCodeNotCommitted)) {
      return false;
    }
    // Nothing is registered or committed: the values go.
    const bool changed =
        old->flags().has_value() || old->serverToken().has_value() || old->tokens() != nullptr;
    auto empty = std::make_shared<ZQLMarovicFlagsSnapshot>(package_name_, std::nullopt, userID,
                                                           std::nullopt, nullptr, 0, std::nullopt);
    std::lock_guard<std::mutex> lock(snapshot_mutex_);
    atomic_snapshot_ = std::move(empty);
    return changed;
  }
  if (configuration == nullptr) return false;

  ZQLMarovicFlagMap flags;
  bool changed = false;
  // A diff starts from the old flags, deletes and then sets, so a name in both lists ends up set.
  // Example: old {x, y}, delete {y}, set {x'} gives {x'}. A diff counts as a change whenever it
  // carries either list, even if the values match.
  if (configuration->isDiff()) {
    if (old->flags().has_value()) flags = *old->flags();
    if (configuration->flagsToDelete().has_value()) {
      for (const auto& name : *configuration->flagsToDelete()) flags.erase(name);
    }
    if (configuration->flags().has_value()) {
      for (const auto& [name, flag] : *configuration->flags()) flags[name] = flag;
    }
    changed = configuration->flagsToDelete().has_value() || configuration->flags().has_value();
  } else {
    // A full configuration replaces the map. With no flags it becomes an empty map, which
    // FlagMapsEqual treats as equal to an absent old one.
    if (configuration->flags().has_value()) flags = *configuration->flags();
    changed = !FlagMapsEqual(flags, old->flags());
  }
  // With the flags unchanged, a new server token or different tokens still count as a change.
  if (!changed) {
    changed = configuration->serverToken() != old->serverToken() ||
              !ZQLMarovicAreEqualOrBothNil(configuration->tokens(), old->tokens());
  }
  // The diff token is kept here, and every commit request sends the one the current snapshot
  // holds.
  auto snapshot = std::make_shared<ZQLMarovicFlagsSnapshot>(
      package_name_, configuration->serverToken(), userID, configuration->diffToken(),
      configuration->tokens(), configuration->configurationVersion(), std::move(flags));
  std::lock_guard<std::mutex> lock(snapshot_mutex_);
  atomic_snapshot_ = std::move(snapshot);
  return changed;
}

// Listeners are held weakly, and adding the same one twice keeps a single entry. Expired entries
// stay until removeListener prunes them.
void ZQLMarovicFlags::addListener(const std::shared_ptr<ZQLMarovicFlagsListener>& listener) {
  if (listener == nullptr) return;
  std::lock_guard<std::mutex> lock(listeners_mutex_);
  for (const auto& held : listeners_) {
    if (held.lock() == listener) return;
  }
  listeners_.push_back(listener);
}

// Also drops every entry whose listener is gone.
void ZQLMarovicFlags::removeListener(const std::shared_ptr<ZQLMarovicFlagsListener>& listener) {
  if (listener == nullptr) return;
  std::lock_guard<std::mutex> lock(listeners_mutex_);
  std::erase_if(listeners_, [&listener](const std::weak_ptr<ZQLMarovicFlagsListener>& held) {
    auto strong = held.lock();
    return strong == nullptr || strong == listener;
  });
}

// The list is copied and the lock released before calling out. A listener may then add or remove
// listeners without blocking on listeners_mutex_, and is never called under it.
void ZQLMarovicFlags::callListeners(const std::shared_ptr<ZQLMarovicConfiguration>& configuration) {
  std::vector<std::weak_ptr<ZQLMarovicFlagsListener>> listeners;
  {
    std::lock_guard<std::mutex> lock(listeners_mutex_);
    listeners = listeners_;
  }
  // Listeners may keep the flag set they are handed.
  const auto self = platform::objc::OwnedSelf(this, "ZQLMarovicFlags::callListeners");
  for (const auto& held : listeners) {
    // Listeners that expired in the meantime are skipped.
    if (auto listener = held.lock()) listener->flags(self, configuration);
  }
}

// Task lets both the expiration handler and the commit's completion end the background task,
// whichever comes first; the later call finds the identifier invalid and does nothing.
void ZQLMarovicFlags::applicationDidEnterBackground() {
  // The commit runs on a background queue; nothing is begun for a flag set it cannot keep.
  auto self = platform::objc::OwnedSelf(this, "ZQLMarovicFlags::applicationDidEnterBackground");
  struct Task {
    std::mutex mutex;
    UIBackgroundTaskIdentifier identifier = UIBackgroundTaskInvalid;
    void end() {
      std::lock_guard<std::mutex> lock(mutex);
      if (identifier == UIBackgroundTaskInvalid) return;
      UIApplication::sharedApplication()->endBackgroundTask(identifier);
      identifier = UIBackgroundTaskInvalid;
    }
  };
  auto task = std::make_shared<Task>();
  {
    // Holding the task's lock while beginning makes an expiration handler that fires at once wait
    // until the identifier is stored. Without it, the handler would find the identifier invalid
    // and leave the task open.
    std::lock_guard<std::mutex> lock(task->mutex);
    task->identifier = UIApplication::sharedApplication()->beginBackgroundTaskWithName(
        "ZQLMarovicFlags Update", [task] { task->end(); });
  }
  dispatch_async(dispatch_get_global_queue(QOS_CLASS_BACKGROUND, 0), [self, task] {
    {
      std::unique_lock<std::mutex> lock(self->loaded_mutex_);
      if (!self->configs_loaded_) {
        // A load or a commit is in flight; it brings the newest values anyway.
        lock.unlock();
        task->end();
        return;
      }
      // Unlike CommitForUserID, this claims the gate without waiting, so the background queue
      // never blocks behind another commit.
      self->configs_loaded_ = false;
    }
    auto snapshot = self->CurrentSnapshot();
    const std::string user = snapshot->userID().value_or("");
    // The task ends once the snapshot is applied and the set is marked loaded, before listeners
    // run.
    self->marovic()->commitConfiguration(self->package_name_, user, snapshot->diffToken(),
                                         CommitterFor(self, user, [task] { task->end(); }));
  });
}

// Each getter below waits for the load, so its first call may block until the store answers.
std::optional<std::string> ZQLMarovicFlags::userID() {
  return LoadedSnapshot("ZQLMarovicFlags::userID")->userID();
}

std::optional<std::string> ZQLMarovicFlags::serverToken() {
  return LoadedSnapshot("ZQLMarovicFlags::serverToken")->serverToken();
}

// The snapshot holds the tokens as const; the cast hands out the same object without const.
std::shared_ptr<ZQLMarovicExperimentTokens> ZQLMarovicFlags::tokens() {
  return std::const_pointer_cast<ZQLMarovicExperimentTokens>(
      LoadedSnapshot("ZQLMarovicFlags::tokens")->tokens());
}

int64_t ZQLMarovicFlags::configurationVersion() {
  return LoadedSnapshot("ZQLMarovicFlags::configurationVersion")->configurationVersion();
}

std::shared_ptr<const ZQLMarovicFlagsSnapshot> ZQLMarovicFlags::snapshot() {
  return LoadedSnapshot("ZQLMarovicFlags::snapshot");
}

std::any ZQLMarovicFlags::valueForFlagName(const std::string& name, std::any defaultValue) {
  return LoadedSnapshot("ZQLMarovicFlags::valueForFlagName")
      ->valueForFlagName(name, std::move(defaultValue));
}

std::optional<std::string> ZQLMarovicFlags::stringForFlagName(
    const std::string& name, std::optional<std::string> defaultValue) {
  return LoadedSnapshot("ZQLMarovicFlags::stringForFlagName")
      ->stringForFlagName(name, std::move(defaultValue));
}

ZQLMarovicNumber ZQLMarovicFlags::numberForFlagName(const std::string& name,
                                                    ZQLMarovicNumber defaultValue) {
  return LoadedSnapshot("ZQLMarovicFlags::numberForFlagName")
      ->numberForFlagName(name, defaultValue);
}

std::optional<std::string> ZQLMarovicFlags::dataForFlagName(
    const std::string& name, std::optional<std::string> defaultValue) {
  return LoadedSnapshot("ZQLMarovicFlags::dataForFlagName")
      ->dataForFlagName(name, std::move(defaultValue));
}

std::vector<std::string> ZQLMarovicFlags::stringArrayForFlagName(
    const std::string& name, std::vector<std::string> defaultValue) {
  return LoadedSnapshot("ZQLMarovicFlags::stringArrayForFlagName")
      ->stringArrayForFlagName(name, std::move(defaultValue));
}

std::vector<int64_t> ZQLMarovicFlags::numberArrayForFlagName(const std::string& name,
                                                             std::vector<int64_t> defaultValue) {
  return LoadedSnapshot("ZQLMarovicFlags::numberArrayForFlagName")
      ->numberArrayForFlagName(name, std::move(defaultValue));
}

// --- Flag classes ----------------------------------------------------------------------------

std::optional<std::string> ZQLMarovicStringFlag::value() const {
  // A test override wins; otherwise the stored flag, or default_value_ when there is none.
  if (auto value = testOverride(); value.has_value()) return *value;
  return flags()->stringForFlagName(name(), default_value_);
}

ZQLMarovicNumber ZQLMarovicNumberFlag::value() const {
  if (auto value = testOverride(); value.has_value()) return *value;
  return flags()->numberForFlagName(name(), default_value_);
}

std::optional<std::string> ZQLMarovicDataFlag::value() const {
  if (auto value = testOverride(); value.has_value()) return *value;
  return flags()->dataForFlagName(name(), default_value_);
}

// Takes effect on the next call to message(); null clears the override.
void ZQLMarovicMessageFlag::setTestOverrideMessage(
    std::shared_ptr<const google::protobuf::MessageLite> message) {
  std::lock_guard<std::mutex> lock(mutex_);
  test_override_ = std::move(message);
}

// Parsed messages are cached against the bytes they came from, so the same bytes return the same
// message object without parsing again. The whole lookup runs under mutex_, so concurrent callers
// never parse at the same time.
std::shared_ptr<const google::protobuf::MessageLite> ZQLMarovicMessageFlag::message() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (test_override_ != nullptr) return test_override_;
  std::optional<std::string> data = flags_->dataForFlagName(name_, std::nullopt);
  // A missing flag returns the default but keeps the cache for when the same bytes come back.
  if (!data.has_value()) return default_message_;
  if (data_.has_value() && *data_ == *data) return message_;
  std::shared_ptr<google::protobuf::MessageLite> parsed(prototype_.New());
  // On failure the cache is cleared, so the next call parses again, and the default is returned.
  if (!parsed->ParseFromString(*data)) {
    ZRB_LOG_MESSAGE(3, ZQLStandardZRBLogMetadata(), "Could not parse data message from Marovic: %@",
                    "the bytes are not a " + prototype_.GetTypeName());
    data_.reset();
    message_.reset();
    return default_message_;
  }
  data_ = std::move(data);
  message_ = parsed;
  return message_;
}
