/*
 * Keeps experiment configurations in files and answers registration, sync, commit, peek and token
 * requests from them. Most public calls take a shared owner through Owner, which also runs the
 * one-time Complete step, then queue their file work on the serial work queue, so those blocks
 * touch the mapping, snapshots and cross tokens one after another. Answers and usage reports go
 * out through the concurrent completion queue. Registration keeps a log-source mapping locally and
 * a registration record in the shared folder, and commits copy an uncommitted snapshot into the
 * committed folders and write cross tokens. Token lookups join these and are cached against the
 * cross folder's modification time, while syncs wait in a queue and run one at a time.
 */
#include "experiment_flags/flat_file_marovic.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <sys/stat.h>

#include <algorithm>

#include "experiment_flags/defaults_internal.h"
#include "experiment_flags/experiment_tokens.h"
#include "experiment_flags/marovic_error.h"
#include "experiment_flags/zql_url.h"
#include "platform/dispatch/stop_at_exit.h"
#include "platform/foundation/assertion_handler.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/foundation/ns_file_manager.h"
#include "platform/objc/null_argument.h"
#include "platform/objc/shared_self.h"
#include "platform/uikit/ui_application.h"
#include "platform/utility/base_logger.h"
#include "usage_base/log_source.pb.h"

namespace {

// How long a stat of the cross folder is reused before the folder is checked again.
constexpr int64_t kModTimeRefreshMilliseconds = 10000;
// Marks an unknown time; the token cache treats this and any value of zero or below as not
// cacheable.
constexpr int64_t kNoTime = std::numeric_limits<int64_t>::min();

// The same bytes for equal messages, maps included.
std::string DeterministicBytes(const google::protobuf::MessageLite& message) {
  std::string bytes;
  {
    // The streams sit in an inner scope because the coded stream finishes writing into bytes when
    // it is destroyed; bytes is complete only after the closing brace.
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    message.SerializeToCodedStream(&coded);
  }
  return bytes;
}

// True only for an error of the store's own domain with the given code; a null error is false.
bool IsStoreError(const std::shared_ptr<NSError>& error, long code) {
  return error != nullptr && error->domain() == kZQLMarovicErrorDomain && error->code() == code;
}

// A text shorter than the prefix compares unequal, so no size check is needed here.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The size check comes first so the start offset cannot underflow for a short text.
bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A background task ended at most once, by its owner or by its expiration.
class BackgroundTask {
 public:
  // The lock is held while the task begins, so an expiration that calls end() waits until
  // identifier_ has been stored.
  explicit BackgroundTask(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    identifier_ = UIApplication::sharedApplication()->beginBackgroundTaskWithName(
        name, [this] { end(); });
  }
  // Resetting identifier_ to invalid makes the second of the owner's and the expiration's calls
  // return without ending the task again.
  void end() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (identifier_ == UIBackgroundTaskInvalid) return;
    UIApplication::sharedApplication()->endBackgroundTask(identifier_);
    identifier_ = UIBackgroundTaskInvalid;
  }

 private:
  std::mutex mutex_;
  UIBackgroundTaskIdentifier identifier_ = UIBackgroundTaskInvalid;
};

}  // namespace

// --- Construction -----------------------------------------------------------------------------

ZQLFlatFileMarovic::ZQLFlatFileMarovic(std::shared_ptr<JQXClockProtocol> clock,
                                       std::shared_ptr<ZRBPseudonymousIDStore> pseudonymousIDStore,
                                       std::shared_ptr<ZQLMarovicLoggerProtocol> logger)
    : work_queue_(dispatch_queue_create("ZQLFlatFileMarovic", DISPATCH_QUEUE_SERIAL)),
      completion_queue_(
          dispatch_queue_create("ZQLFlatFileMarovicCompletion", DISPATCH_QUEUE_CONCURRENT)),
      clock_(experiment_flags_internal::ClockOrSystem(std::move(clock))),
      pseudonymous_id_store_(std::move(pseudonymousIDStore)),
      logger_(logger != nullptr ? std::move(logger)
                                : std::make_shared<ZQLMarovicLoggerProtocol>()) {
  // When the process ends, the file work under way ends before anything goes away; none starts
  // after it. Its blocks wait for no other queue, so it stops last: the queues that wait for its
  // answers (the log writer's token lookups) have stopped before it.
  platform::dispatch::StopAtExit(work_queue_, platform::dispatch::ExitStage::kLast);
}

// Removes stale temporaries before any store work starts, so later commits do not meet leftovers
// of an interrupted one.
std::shared_ptr<ZQLFlatFileMarovic> ZQLFlatFileMarovic::initWithClock(
    std::shared_ptr<JQXClockProtocol> clock,
    std::shared_ptr<ZRBPseudonymousIDStore> pseudonymousIDStore,
    std::shared_ptr<ZQLMarovicLoggerProtocol> logger, std::shared_ptr<ZQLMarovicFlagsProtocol> flags) {
  // Commits of a process killed midway leave hidden temporaries that nothing else removes.
  ZQLURL::removeStaleTemporaries();
  auto store = std::make_shared<ZQLFlatFileMarovic>(
      std::move(clock), std::move(pseudonymousIDStore), std::move(logger));
  // Flags are stored before Complete, which makes default flags only when none are present.
  store->flags_ = std::move(flags);
  store->Complete(store);
  return store;
}

// call_once lets many public calls race into Complete while the setup runs once. It takes a shared
// pointer because the default flags and the id-store observer both hold the store.
void ZQLFlatFileMarovic::Complete(const std::shared_ptr<ZQLFlatFileMarovic>& self) {
  std::call_once(completed_, [&self] {
    if (self->flags_ == nullptr) {
      self->flags_ = ZQLMarovicFlags::initWithPackageName(ZQLMarovicUtil::marovicPackageName(), "",
                                                          self, false, false);
    }
    // A logger that already has flags keeps them; otherwise it reads the store's flags.
    if (self->logger_->flags() == nullptr) self->logger_->setFlags(self->flags_);
    // Registering as observer is what leads to pseudonymousIDDidReset being called on this store.
    self->IdStore()->addObserver(self);
  });
}

std::shared_ptr<ZRBPseudonymousIDStore> ZQLFlatFileMarovic::IdStore() const {
  return experiment_flags_internal::IdStoreOrShared(pseudonymous_id_store_);
}

// Every queued operation captures the pointer returned here, which keeps the store alive until its
// blocks finish; Complete runs here whichever way the store was made.
std::shared_ptr<ZQLFlatFileMarovic> ZQLFlatFileMarovic::Owner(const char* call) {
  auto self = platform::objc::OwnedSelf(this, call);
  Complete(self);
  return self;
}

std::shared_ptr<ZQLFlatFileMarovic> ZQLFlatFileMarovic::init() {
  auto clock = JQXSystemClock::systemClock();
  auto ids = ZRBPseudonymousIDStore::sharedInstance();
  // Usage logging's logger where it is linked; it reads the store's own flags, which the store
  // makes.
  auto logger = ZQLMarovicLoggerProtocol::loggerWithClock(clock, ids);
  // Passing no flags makes Complete create the store's own flags.
  return initWithClock(clock, ids, logger, nullptr);
}

// --- Reports ----------------------------------------------------------------------------------

std::shared_ptr<ZQLApplicationInfo> ZQLFlatFileMarovic::applicationInfoWithPackageName(
    const std::optional<std::string>& packageName, const std::optional<std::string>& user,
    const std::vector<int64_t>& logSources) {
  auto info = std::make_shared<ZQLApplicationInfo>();
  if (packageName) info->set_package_name(*packageName);
  if (user) info->set_user(*user);
  // A value outside the int range is dropped before the enum check so the cast cannot truncate:
  // 2^32 + 1 would otherwise become 1.
  for (int64_t source : logSources) {
    if (source >= std::numeric_limits<int>::min() && source <= std::numeric_limits<int>::max() &&
        LogRequest_LogSource_IsValid(static_cast<int>(source))) {
      info->add_log_source(static_cast<LogRequest_LogSource>(source));
    }
  }
  return info;
}

std::shared_ptr<ZQLMarovicLogEvent> ZQLFlatFileMarovic::marovicLogEventWithApplicationInfo(
    const std::shared_ptr<ZQLApplicationInfo>& info, const std::shared_ptr<NSError>& error) {
  auto event = std::make_shared<ZQLMarovicLogEvent>();
  if (info != nullptr) *event->mutable_application_info() = *info;
  // The error domain becomes the exception text and its code is cut to 32 bits.
  if (error != nullptr) {
    event->mutable_marovic_api_error_info()->set_exception(error->domain());
    event->mutable_marovic_api_error_info()->set_error_code(static_cast<int32_t>(error->code()));
  }
  return event;
}

void ZQLFlatFileMarovic::OnCompletionQueue(std::function<void()> block) {
  // The queue is concurrent, so blocks posted here may run in any order relative to each other.
  dispatch_async(completion_queue_, std::move(block));
}

void ZQLFlatFileMarovic::Report(const std::shared_ptr<ZQLFlatFileMarovic>& self,
                                const std::shared_ptr<ZQLApplicationInfo>& info,
                                std::shared_ptr<NSError> error, int32_t code,
                                std::function<void()> after) {
  // Logging and the after step share one block, so a caller's callback runs only after its event
  // has been handed to the logger.
  self->OnCompletionQueue([self, info, error, code, after] {
    if (self->logger_ != nullptr) {
      self->logger_->logOperationEventWithExtension(
          marovicLogEventWithApplicationInfo(info, error), code);
    }
    if (after) after();
  });
}

// --- Registration -----------------------------------------------------------------------------

std::shared_ptr<XVNLogSourceMapping> ZQLFlatFileMarovic::readLogSourceMappingWithError(
    std::shared_ptr<NSError>* error) {
  // A failed folder lookup returns null with the error set; a missing file gives an empty mapping,
  // so the first registration starts from nothing.
  auto url = ZQLURL::localSubDirectory("log_sources", "all", error);
  if (url == nullptr) return nullptr;
  if (!ZQLURL::fileExists(*url)) return std::make_shared<XVNLogSourceMapping>();
  return ZQLSnapshot::readRecord<XVNLogSourceMapping>(*url, error);
}

bool ZQLFlatFileMarovic::WriteLogSourceMapping(const XVNLogSourceMapping& mapping,
                                               std::shared_ptr<NSError>* error) {
  if (!ZQLURL::writeDataToLocalDirectory(DeterministicBytes(mapping), "log_sources", "all",
                                         error)) {
    return false;
  }
  // Token lookups read this mapping, and writing it does not change the cross folder's time the
  // cache keys on, so the cache is cleared explicitly.
  invalidateTokenCache();
  return true;
}

void ZQLFlatFileMarovic::registerPackage(const std::string& packageName, int64_t version,
                                         const std::vector<int64_t>& logSources,
                                         const std::optional<std::string>& params,
                                         ErrorCallback callback) {
  // Log sources are checked on the caller's thread, before anything is queued.
  auto self = Owner("ZQLFlatFileMarovic::registerPackage");
  for (int64_t source : logSources) {
    NSAssert(source >= 1, "Must pass a valid log source enum");
  }
  dispatch_async(work_queue_, [self, packageName, version, logSources, params, callback] {
    self->logger_->increaseCounterWithName("FlatFile-Register");
    auto info = applicationInfoWithPackageName(packageName, "", logSources);
    // The report carries the version cut to 32 bits.
    info->set_package_version(static_cast<int32_t>(version));
    // finish is used only inside this block; Report copies what it needs, so the by-reference
    // capture is not kept beyond it.
    auto finish = [&](std::shared_ptr<NSError> error) {
      Report(self, info, error, ZQLMarovicLogEvent::RegularRegister, [callback, error] {
        if (callback) callback(error);
      });
    };
    std::shared_ptr<NSError> error;
    auto mapping = self->readLogSourceMappingWithError(&error);
    if (mapping == nullptr) return finish(error);
    // Deterministic bytes before and after the edit show whether anything changed, so an unchanged
    // registration writes nothing and keeps the token cache.
    const std::string before = DeterministicBytes(*mapping);
    // The package is first removed from every entry, so re-registering replaces its sources. For
    // example, P on {3, 5} re-registered on {5, 7} leaves 3 without P, keeps one P in 5 and adds P
    // to 7.
    for (auto& [source, entry] : *mapping->mutable_entry()) {
      auto* packages = entry.mutable_config_package();
      packages->erase(std::remove(packages->begin(), packages->end(), packageName),
                      packages->end());
    }
    for (int64_t source : logSources) {
      // Sources below 1 or beyond the 32-bit range are skipped here without an error.
      if (source < 1 || source > std::numeric_limits<int32_t>::max()) continue;
      (*mapping->mutable_entry())[static_cast<int32_t>(source)].add_config_package(packageName);
    }
    if (DeterministicBytes(*mapping) != before && !self->WriteLogSourceMapping(*mapping, &error)) {
      return finish(error);
    }
    XVNRegistrationData registration;
    registration.set_config_package(packageName);
    registration.set_version_code(version);
    if (params) registration.set_application_properties(*params);
    // The bundle identifier lets experimentTokensForCurrentBundleWithCallback pick the packages
    // registered by this app.
    registration.set_bundle_id(NSBundle::mainBundle()->bundleIdentifier());
    ZQLURL::writeDataToSharedDirectory(registration.SerializeAsString(), "registration",
                                       packageName, &error);
    // The error of the registration write, or null, is what the callback receives.
    finish(error);
  });
}

void ZQLFlatFileMarovic::registerPackage(const std::string& packageName,
                                         const std::vector<int64_t>& logSources,
                                         const std::optional<std::string>& params,
                                         ErrorCallback callback) {
  // The version comes from the app's version text at a width of 6 digits.
  registerPackage(packageName,
                  static_cast<int64_t>(ZQLMarovicUtil::appVersionAsIntegerWithWidth(6)),
                  logSources, params, std::move(callback));
}

void ZQLFlatFileMarovic::registerMarovic() {
  // exchange returns the previous value, so only the first caller registers the store's own
  // package, at version 1 on its operation log source.
  if (own_registration_done_.exchange(true)) return;
  registerPackage(ZQLMarovicUtil::marovicPackageName(), 1, {kZQLMarovicOperationLogSource},
                  std::nullopt, nullptr);
}

bool ZQLFlatFileMarovic::packageRegistered(const std::string& packageName,
                                           std::shared_ptr<NSError>* error) {
  // A failed folder lookup answers false with the error set, the same as an unregistered package
  // apart from that error.
  auto url = ZQLURL::sharedSubDirectoryWithName("registration", packageName, error);
  return url != nullptr && ZQLURL::fileExists(*url);
}

void ZQLFlatFileMarovic::unregisterPackage(const std::string& packageName,
                                           ErrorCallback callback) {
  auto self = Owner("ZQLFlatFileMarovic::unregisterPackage");
  dispatch_async(work_queue_, [self, packageName, callback] {
    self->logger_->increaseCounterWithName("FlatFile-Unregister");
    auto finish = [&](std::shared_ptr<NSError> error) {
      Report(self, applicationInfoWithPackageName(packageName, "", {}), error,
             ZQLMarovicLogEvent::Unregister, [callback, error] {
               if (callback) callback(error);
             });
    };
    std::shared_ptr<NSError> error;
    auto url = ZQLURL::sharedSubDirectoryWithName("registration", packageName, &error);
    if (url == nullptr) return finish(error);
    if (!ZQLURL::fileExists(*url)) {
      // An unregistered package is reported as NotRegistered and nothing else is removed.
      ZQLMarovicError::error(&error, ZQLMarovicErrorCodeNotRegistered);
      return finish(error);
    }
    if (!NSFileManager::defaultManager()->removeItemAtURL(*url, &error)) {
      ZQLMarovicError::fileError(&error);
      return finish(error);
    }
    // Dropping the registration changes what lookups may return, so the cache is cleared before
    // the files go.
    self->invalidateTokenCache();
    // The three cleanups all run even when one fails; last keeps the error of the latest step that
    // failed.
    std::shared_ptr<NSError> last;
    std::shared_ptr<NSError> step;
    if (!self->removeUncommittedSnapshotsForPackage(packageName, &step)) last = step;
    // step is reset so each step's error belongs to that step alone.
    step = nullptr;
    if (!self->removeCommittedSnapshotsForPackage(packageName, &step)) last = step;
    step = nullptr;
    if (!self->removeCommittedCrossTokensForPackage(packageName, &step)) last = step;
    finish(last);
  });
}

bool ZQLFlatFileMarovic::removeUncommittedSnapshotsForPackage(const std::string& package,
                                                              std::shared_ptr<NSError>* error) {
  // The uncommitted folder holds one subfolder per entry, each with a <package>.pb file.
  auto folder = ZQLURL::sharedSubDirectoryWithName("uncommitted", error);
  if (folder == nullptr) return false;
  auto manager = NSFileManager::defaultManager();
  std::shared_ptr<NSError> cause;
  auto entries =
      manager->contentsOfDirectoryAtURL(*folder, NSDirectoryEnumerationSkipsHiddenFiles, &cause);
  if (!entries.has_value()) {
    if (error != nullptr) *error = cause;
    return ZQLMarovicError::fileError(error);
  }
  // A name that cannot safely name a file has nothing to remove and counts as success.
  if (!ZQLURL::isSafeFileName(package)) return true;
  for (const auto& entry : *entries) {
    // Files that are missing or fail to delete are ignored.
    manager->removeItemAtPath(entry->path() + "/" + package + ".pb", nullptr);
  }
  return true;
}

bool ZQLFlatFileMarovic::removeCommittedSnapshotsForPackage(const std::string& package,
                                                            std::shared_ptr<NSError>* error) {
  auto manager = NSFileManager::defaultManager();
  auto local = ZQLURL::localSubDirectory("committed", error);
  if (local == nullptr) return false;
  auto shared = ZQLURL::sharedSubDirectoryWithName("committed", error);
  if (shared == nullptr) return false;
  // A single-commit package has one <package>.pb in each committed folder. A multi-commit package
  // has files beginning "<package>-", which are found by listing both folders.
  if (!ZQLMarovicUtil::isMultiCommitPackage(package)) {
    if (ZQLURL::isSafeFileName(package)) {
      manager->removeItemAtPath(local->path() + "/" + package + ".pb", nullptr);
      manager->removeItemAtPath(shared->path() + "/" + package + ".pb", nullptr);
    }
    return true;
  }
  // A listing failure in either folder stops the removal and is returned as a file error.
  for (const auto& folder : {local, shared}) {
    std::shared_ptr<NSError> cause;
    auto entries =
        manager->contentsOfDirectoryAtURL(*folder, NSDirectoryEnumerationSkipsHiddenFiles, &cause);
    if (!entries.has_value()) {
      if (error != nullptr) *error = cause;
      return ZQLMarovicError::fileError(error);
    }
    for (const auto& entry : *entries) {
      if (StartsWith(entry->lastPathComponent(), package + "-")) {
        manager->removeItemAtURL(*entry, nullptr);
      }
    }
  }
  return true;
}

bool ZQLFlatFileMarovic::removeCommittedCrossTokensForPackage(const std::string& package,
                                                              std::shared_ptr<NSError>* error) {
  // Cross files are named "<receiver>-<sender>.pb", so the prefix matches tokens sent to the
  // package and the suffix matches tokens it sent.
  auto folder = ZQLURL::sharedSubDirectoryWithName("cross", error);
  if (folder == nullptr) return false;
  for (const auto& file : ZQLURL::protoFilesAtURL(*folder, nullptr)) {
    const std::string name = file->lastPathComponent();
    if (StartsWith(name, package + "-") || EndsWith(name, "-" + package + ".pb")) {
      NSFileManager::defaultManager()->removeItemAtURL(*file, nullptr);
    }
  }
  return true;
}

// --- Sync -------------------------------------------------------------------------------------

void ZQLFlatFileMarovic::syncExperimentsWithServer(
    std::shared_ptr<ZQLMarovicAccountService> accounts, SyncCallback callback) {
  syncExperimentsWithServer(std::move(accounts), nullptr, std::move(callback));
}

void ZQLFlatFileMarovic::syncExperimentsWithServer(
    std::shared_ptr<ZQLMarovicAccountService> accounts,
    std::shared_ptr<const ZQLMarovicSyncAfterConfiguration> syncAfterConfiguration,
    SyncCallback callback) {
  // The queued sync keeps the store; taken before the store's own registration is marked done.
  constexpr char kCall[] = "ZQLFlatFileMarovic::syncExperimentsWithServer";
  // Owner runs before accounts are read, so the store is complete before its flags are touched
  // below.
  auto self = Owner(kCall);
  std::vector<std::shared_ptr<ZQLMarovicAccount>> signed_in;
  if (accounts != nullptr) signed_in = accounts->ZQLAccounts();
  // A null account would be read on the work queue: refused here, before anything is queued.
  for (const auto& account : signed_in) platform::objc::RequireArgument(account, kCall, "account");
  registerMarovic();
  std::shared_ptr<NSURL> url;
  // An empty or absent override leaves url null, and the syncer is then told no override is in
  // use.
  if (auto text = overrideServerURL(); text && !text->empty()) url = NSURL::URLWithString(*text);
  auto syncer = ZQLDunsfellSyncer::initWithAccounts(
      std::move(signed_in), url, url != nullptr, clock_, IdStore(),
      std::move(syncAfterConfiguration), debugForceSyncs(), work_queue_);
  // The background task is ended by the completion after the caller's callback, so the app stays
  // awake until the answer has been delivered.
  auto task = std::make_shared<BackgroundTask>("ZQLFlatFileMarovic-sync");
  SyncCallback completion = [self, callback, task](bool attempted, std::shared_ptr<NSError> error) {
    self->OnCompletionQueue([self, callback, task, attempted, error] {
      // Flags reload only after an attempted sync that ended without error.
      if (attempted && error == nullptr && self->flags_ != nullptr) self->flags_->update();
      if (callback) callback(attempted, error);
      task->end();
    });
  };
  dispatch_async(work_queue_, [self, syncer, completion] {
    self->logger_->increaseCounterWithName("FlatFile-Sync");
    // pending_sync_tasks_ is touched only inside work-queue blocks. A task that makes the queue
    // one long starts now; otherwise the running sync starts the next when it finishes. For
    // example, A is queued and starts, B is queued behind it, and A's finish pops A and dispatches
    // B.
    self->pending_sync_tasks_.push_back({syncer, completion});
    if (self->pending_sync_tasks_.size() == 1) syncNextSyncTask(self);
  });
}

void ZQLFlatFileMarovic::syncNextSyncTask(const std::shared_ptr<ZQLFlatFileMarovic>& self) {
  const int64_t start = self->clock_->currentTimeMilliseconds();
  // The task stays at the front until its sync finishes, which is what the size-one test in
  // syncExperimentsWithServer relies on.
  SyncTask task = self->pending_sync_tasks_.front();
  task.syncer->syncWithCallback([self, start, task](bool attempted, std::shared_ptr<NSError> error,
                                                    bool aborted,
                                                    std::shared_ptr<ZQLDunsfellSyncInfo> info) {
    const int64_t elapsed = self->clock_->currentTimeMilliseconds() - start;
    if (info != nullptr) {
      // Latency is clamped to 0..int32 max, so a clock that went back gives 0 instead of a
      // negative value.
      info->set_sync_latency_ms(static_cast<int32_t>(
          std::clamp<int64_t>(elapsed, 0, std::numeric_limits<int32_t>::max())));
    }
    // A missing attempt is named before an abort, and an abort before an error.
    const char* outcome = !attempted ? "FlatFile-Sync-NoAttempt"
                          : aborted  ? "FlatFile-Sync-Aborted"
                          : error    ? "FlatFile-Sync-Error"
                                     : "FlatFile-Sync-Success";
    self->logger_->increaseCounterWithName(outcome, elapsed, 1);
    auto event = marovicLogEventWithApplicationInfo(nullptr, error);
    if (info != nullptr) *event->mutable_dunsfell_sync_info() = *info;
    self->OnCompletionQueue([self, event] {
      self->logger_->logOperationEventWithExtension(event, ZQLMarovicLogEvent::Sync);
    });
    task.callback(attempted, error);
    self->pending_sync_tasks_.pop_front();
    if (!self->pending_sync_tasks_.empty()) {
      // The next sync starts in a block of its own rather than inside this callback.
      dispatch_async(self->work_queue_, [self] { syncNextSyncTask(self); });
    }
  });
}

// --- Commit, peek, committed configurations ---------------------------------------------------

void ZQLFlatFileMarovic::commitConfiguration(const std::string& packageName,
                                             const std::string& user,
                                             const std::optional<std::string>&,
                                             Committer committer) {
  platform::objc::RequireArgument(committer, "ZQLFlatFileMarovic::commitConfiguration",
                                  "committer");
  auto self = Owner("ZQLFlatFileMarovic::commitConfiguration");
  dispatch_async(work_queue_, [self, packageName, user, committer] {
    self->logger_->increaseCounterWithName("FlatFile-Commit");
    // The committed file name is derived from both package and user, so multi-commit packages get
    // one file per user.
    const std::string name = ZQLSnapshot::committedFileName(packageName, user);
    auto info = applicationInfoWithPackageName(packageName, user, {});
    // A failure reaches the committer with no configuration and is also reported.
    auto fail = [&](std::shared_ptr<NSError> error) {
      self->OnCompletionQueue([committer, error] {
        if (committer) committer(nullptr, error);
      });
      Report(self, info, error, ZQLMarovicLogEvent::CommitConfig);
    };
    std::shared_ptr<NSError> error;
    auto snapshot = ZQLSnapshot::uncommittedSnapshotForPackage(packageName, user, &error);
    if (snapshot == nullptr) return fail(error);
    auto config = ZQLSnapshot::snapshotToConfiguration(*snapshot);
    // The commit changes what lookups return, and the committed folders are not the cross folder
    // whose time keys the cache, so the cache is cleared here.
    self->invalidateTokenCache();
    const std::string bytes = snapshot->SerializeAsString();
    // Without the local copy the commit fails; a failed shared write is only logged and carried in
    // last_error.
    if (!ZQLURL::writeDataToLocalDirectory(bytes, "committed", name, &error)) {
      platform::utility::LogError(
          "ZQLFlatFileMarovic::commitConfiguration",
          "Marovic failed to write committed snapshot to local directory: %@", {error});
      return fail(error);
    }
    std::shared_ptr<NSError> last_error;
    if (!ZQLURL::writeDataToSharedDirectory(bytes, "committed", name, &error)) {
      platform::utility::LogError(
          "ZQLFlatFileMarovic::commitConfiguration",
          "Marovic failed to write committed snapshot to shared directory: %@", {error});
      last_error = error;
    }
    // Cross tokens are written only for single-commit packages.
    if (!ZQLMarovicUtil::isMultiCommitPackage(packageName)) {
      self->CommitCrossTokens(packageName, *snapshot, &last_error);
    }
    // Observers, the report and the committer are posted to the concurrent completion queue, so
    // their relative order is not fixed.
    notifyCommitObserversForPackage(self, packageName, config);
    Report(self, info, last_error, ZQLMarovicLogEvent::CommitConfig);
    self->OnCompletionQueue([committer, config] {
      // The committer's false return is logged only; the files stay committed.
      if (committer && !committer(config, nullptr)) {
        platform::utility::LogError("ZQLFlatFileMarovic::commitConfiguration",
                                    "Marovic committer failed to commit");
      }
    });
  });
}

void ZQLFlatFileMarovic::CommitCrossTokens(const std::string& package,
                                           const XVNConfigurationSnapshot& snapshot,
                                           std::shared_ptr<NSError>* lastError) {
  std::vector<std::string> written;
  std::map<std::string, const XVNCrossExperimentTokens*> ordered;
  // Receivers are sorted by name so files are written and errors recorded in a fixed order.
  for (const auto& [to, tokens] : snapshot.cross_tokens()) ordered[to] = &tokens;
  for (const auto& [to, tokens] : ordered) {
    std::shared_ptr<NSError> error;
    // A receiving package from the server that could not name a file is skipped.
    if (!ZQLURL::isSafeFileName(to)) {
      // An unsafe receiver name becomes an EINVAL file error, logged and kept like a failed write.
      error = NSError::errorWithDomain(NSPOSIXErrorDomain, EINVAL);
      ZQLMarovicError::fileError(&error);
    } else if (ZQLURL::writeDataToSharedDirectory(tokens->SerializeAsString(), "cross",
                                                  to + "-" + package, &error)) {
      written.push_back(to + "-" + package + ".pb");
      continue;
    }
    platform::utility::LogError("ZQLFlatFileMarovic::commitConfiguration",
                                "Marovic failed to write cross experiment tokens: %@", {error});
    *lastError = error;
  }
  // Files this package sent on an earlier commit that this commit did not write are deleted. For
  // example, a-P.pb and b-P.pb from before with only a in the new snapshot leaves just a-P.pb.
  for (const auto& file : ZQLURL::crossExperimentTokenURLsWithError(nullptr)) {
    const std::string name = file->lastPathComponent();
    if (!EndsWith(name, "-" + package + ".pb") ||
        std::find(written.begin(), written.end(), name) != written.end()) {
      continue;
    }
    std::shared_ptr<NSError> error;
    if (!NSFileManager::defaultManager()->removeItemAtURL(*file, &error)) {
      platform::utility::LogError("ZQLFlatFileMarovic::commitConfiguration",
                                  "Marovic failed to delete cross experiment tokens: %@", {error});
      *lastError = error;
    }
  }
}

void ZQLFlatFileMarovic::notifyCommitObserversForPackage(
    const std::shared_ptr<ZQLFlatFileMarovic>& self, const std::string& package,
    const std::shared_ptr<ZQLMarovicConfiguration>& config) {
  self->OnCompletionQueue([self, package, config] {
    // The list is copied under the lock and observers are called outside it, so an observer can
    // add or remove observers without deadlocking; expired entries are skipped.
    std::vector<std::weak_ptr<ZQLCommitObserver>> observers;
    {
      std::lock_guard<std::mutex> lock(self->observers_mutex_);
      observers = self->commit_observers_;
    }
    for (const auto& held : observers) {
      if (auto observer = held.lock()) observer->didCommitWithMarovic(self, package, config);
    }
  });
}

void ZQLFlatFileMarovic::peekConfiguration(const std::string& packageName,
                                           const std::string& user,
                                           const std::optional<std::string>&,
                                           ConfigurationCallback callback) {
  auto self = Owner("ZQLFlatFileMarovic::peekConfiguration");
  dispatch_async(work_queue_, [self, packageName, user, callback] {
    self->logger_->increaseCounterWithName("FlatFile-Peek");
    std::shared_ptr<NSError> error;
    auto snapshot = ZQLSnapshot::uncommittedSnapshotForPackage(packageName, user, &error);
    Report(self, applicationInfoWithPackageName(packageName, user, {}), error,
           ZQLMarovicLogEvent::PeekConfig);
    // The report is queued before the callback, which runs directly on the work queue.
    if (!callback) return;
    if (snapshot == nullptr) return callback(nullptr, error);
    callback(ZQLSnapshot::snapshotToConfiguration(*snapshot), nullptr);
  });
}

void ZQLFlatFileMarovic::committedConfiguration(const std::string& packageName,
                                                const std::string& user,
                                                ConfigurationCallback callback) {
  auto self = Owner("ZQLFlatFileMarovic::committedConfiguration");
  // The user-taking form is meant for multi-commit packages and the other form for single-commit
  // packages; committedConfigurationForPackage below asserts neither.
  NSAssert(ZQLMarovicUtil::isMultiCommitPackage(packageName),
           "Can only call this API for multi-commit packages.");
  ReadCommittedConfiguration(self, packageName, user, std::move(callback));
}

void ZQLFlatFileMarovic::committedConfiguration(const std::string& packageName,
                                                ConfigurationCallback callback) {
  auto self = Owner("ZQLFlatFileMarovic::committedConfiguration");
  NSAssert(!ZQLMarovicUtil::isMultiCommitPackage(packageName),
           "Can only call this API for single-commit packages.");
  ReadCommittedConfiguration(self, packageName, std::nullopt, std::move(callback));
}

void ZQLFlatFileMarovic::committedConfigurationForPackage(const std::string& packageName,
                                                          const std::optional<std::string>& user,
                                                          ConfigurationCallback callback) {
  ReadCommittedConfiguration(Owner("ZQLFlatFileMarovic::committedConfigurationForPackage"),
                             packageName, user, std::move(callback));
}

void ZQLFlatFileMarovic::ReadCommittedConfiguration(const std::shared_ptr<ZQLFlatFileMarovic>& self,
                                                    const std::string& packageName,
                                                    const std::optional<std::string>& user,
                                                    ConfigurationCallback callback) {
  dispatch_async(self->work_queue_, [self, packageName, user, callback = std::move(callback)] {
    self->logger_->increaseCounterWithName("FlatFile-CommittedConfiguration");
    // A present user counts as a multi-commit read.
    self->logger_->increaseCounterWithName(user ? "FlatFile-CommittedConfiguration-MultiCommit"
                                                : "FlatFile-CommittedConfiguration-SingleCommit");
    std::shared_ptr<NSError> error;
    auto snapshot = ZQLSnapshot::committedSnapshotForPackage(packageName, user, &error);
    // The report has a block of its own: it may wait for the flags this answer loads.
    Report(self, applicationInfoWithPackageName(packageName, user, {}), error,
           ZQLMarovicLogEvent::GetCommittedConfiguration);
    // The callback gets the snapshot as a configuration, or null with the read error.
    self->OnCompletionQueue([callback, snapshot, error] {
      if (!callback) return;
      if (snapshot == nullptr) return callback(nullptr, error);
      callback(ZQLSnapshot::snapshotToConfiguration(*snapshot), nullptr);
    });
  });
}

// --- Observers and properties -----------------------------------------------------------------

void ZQLFlatFileMarovic::addCommitObserver(const std::shared_ptr<ZQLCommitObserver>& observer) {
  // Null and duplicate observers are ignored. They are held weakly, so the store does not keep
  // them alive.
  if (observer == nullptr) return;
  std::lock_guard<std::mutex> lock(observers_mutex_);
  for (const auto& held : commit_observers_) {
    if (held.lock() == observer) return;
  }
  commit_observers_.push_back(observer);
}

void ZQLFlatFileMarovic::removeCommitObserver(const std::shared_ptr<ZQLCommitObserver>& observer) {
  std::lock_guard<std::mutex> lock(observers_mutex_);
  // Removing also prunes every observer that has already gone.
  std::erase_if(commit_observers_, [&observer](const std::weak_ptr<ZQLCommitObserver>& held) {
    auto strong = held.lock();
    return strong == nullptr || strong == observer;
  });
}

std::optional<std::string> ZQLFlatFileMarovic::overrideServerURL() const {
  // properties_mutex_ guards the override so any thread may read or set it.
  std::lock_guard<std::mutex> lock(properties_mutex_);
  return override_server_url_;
}

void ZQLFlatFileMarovic::setOverrideServerURL(std::optional<std::string> value) {
  std::lock_guard<std::mutex> lock(properties_mutex_);
  override_server_url_ = std::move(value);
}

void ZQLFlatFileMarovic::pseudonymousIDDidReset(const std::shared_ptr<ZRBPseudonymousIDStore>&) {
  // Only a completed store observes resets; the id store tells it under its own lock.
  auto self = platform::objc::OwnedSelf(this, "ZQLFlatFileMarovic::pseudonymousIDDidReset");
  // Counters are flushed on a global utility queue, not on the work queue.
  dispatch_async(dispatch_get_global_queue(QOS_CLASS_UTILITY, 0), [self] {
    self->logger_->increaseCounterWithName("ResetPseudonymousID");
    self->logger_->flushCountersToLogger();
  });
}

// --- Experiment tokens ------------------------------------------------------------------------

int64_t ZQLFlatFileMarovic::crossDirectoryModificationTimeMilliseconds() {
  // Within 10 s of the last stat the cached time is returned; a stat at clock 50000 ms is reused
  // up to 59999 and redone at 60000.
  std::lock_guard<std::mutex> lock(cached_mod_time_data_.mutex);
  const int64_t now = clock_->currentTimeMilliseconds();
  if (now - cached_mod_time_data_.lastTimeModTimeWasUpdated < kModTimeRefreshMilliseconds) {
    return cached_mod_time_data_.lastModTime;
  }
  auto folder = ZQLURL::sharedSubDirectoryWithName("cross", nullptr);
  // A failure returns kNoTime without touching the cache, so the next call tries the stat again.
  if (folder == nullptr) return kNoTime;
  ++cross_folder_stats_;
  struct stat status {};
  if (::stat(folder->path().c_str(), &status) != 0) return kNoTime;
  // Seconds and nanoseconds become milliseconds: 12 s and 345678901 ns give 12345 ms.
  const int64_t result = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000 +
                         status.st_mtim.tv_nsec / 1000000;
  cached_mod_time_data_.lastModTime = result;
  // The refresh time is read after the stat and recorded with it.
  cached_mod_time_data_.lastTimeModTimeWasUpdated = clock_->currentTimeMilliseconds();
  return result;
}

std::shared_ptr<ZQLMarovicExperimentTokens> ZQLFlatFileMarovic::cachedTokensForKey(
    const std::string& key, int64_t modificationTime) {
  // Unknown or non-positive times never hit the cache.
  if (modificationTime <= 0) return nullptr;
  std::lock_guard<std::mutex> lock(token_cache_mutex_);
  if (cache_time_ <= 0) return nullptr;
  // A time that differs from the cached one means the cross folder changed, so every entry is
  // dropped. For example, "3:u" and "4:" cached at 1000 are both cleared when a lookup sees 2000.
  if (modificationTime == cache_time_) {
    auto it = token_cache_.find(key);
    return it == token_cache_.end() ? nullptr : it->second;
  }
  token_cache_.clear();
  cache_time_ = kNoTime;
  return nullptr;
}

void ZQLFlatFileMarovic::setCachedTokens(const std::shared_ptr<ZQLMarovicExperimentTokens>& tokens,
                                         const std::string& key, int64_t modificationTime) {
  if (modificationTime <= 0) return;
  std::lock_guard<std::mutex> lock(token_cache_mutex_);
  // Entries stored under another time are dropped before the new one is stored, so the cache holds
  // one time's answers only.
  if (modificationTime != cache_time_) token_cache_.clear();
  token_cache_[key] = tokens;
  cache_time_ = modificationTime;
}

void ZQLFlatFileMarovic::invalidateTokenCache() {
  std::lock_guard<std::mutex> lock(token_cache_mutex_);
  token_cache_.clear();
  cache_time_ = kNoTime;
}

void ZQLFlatFileMarovic::addCrossTokens(ZQLMarovicExperimentTokens::CrossTokens& cross,
                                        const NSURL& url) {
  std::shared_ptr<NSError> error;
  // An unreadable or unparsable file is logged and skipped, so one bad file does not fail a
  // lookup.
  auto bytes = ZQLURL::readFile(url, &error);
  if (!bytes.has_value()) {
    platform::utility::LogError("ZQLFlatFileMarovic::addCrossTokens",
                                "Failed to read cross experiment token file: %@", {error});
    return;
  }
  XVNCrossExperimentTokens tokens;
  if (!tokens.ParseFromString(*bytes)) {
    platform::utility::LogError("ZQLFlatFileMarovic::addCrossTokens",
                                "Failed to parse cross experiment token file: %@",
                                {ZQLSnapshot::parseError(url)});
    return;
  }
  for (const XVNCrossExperimentToken& token : tokens.token()) {
    // Tokens of unknown provenance are dropped; the others are grouped under their provenance
    // value minus one.
    if (token.provenance() == YRXCrossAppDescriptor::Unknown) continue;
    cross[static_cast<int64_t>(token.provenance()) - 1].push_back(token.experiment_token());
  }
}

void ZQLFlatFileMarovic::experimentTokens(int64_t logSource, TokensCallback callback) {
  experimentTokens(logSource, "", std::move(callback));
}

void ZQLFlatFileMarovic::experimentTokens(int64_t logSource, const std::string& user,
                                          TokensCallback callback) {
  // Also a cached answer is reported, and called back, on the completion queue.
  platform::objc::RequireArgument(callback, "ZQLFlatFileMarovic::experimentTokens", "callback");
  auto self = Owner("ZQLFlatFileMarovic::experimentTokens");
  // The cache key joins source and user: source 7 and user "u" give "7:u".
  const std::string key = std::to_string(logSource) + ":" + user;
  auto info = applicationInfoWithPackageName("", user, {logSource});
  // A hit still goes through Report, so cached and looked-up answers both arrive on the completion
  // queue after their events.
  if (auto cached = cachedTokensForKey(key, crossDirectoryModificationTimeMilliseconds())) {
    Report(self, info, nullptr, ZQLMarovicLogEvent::ExperimentToken,
           [callback, cached] { callback(cached, nullptr); });
    return;
  }
  dispatch_async(work_queue_, [self, logSource, user, key, callback] {
    self->LookUpTokens(self, logSource, user, key, callback);
  });
}

void ZQLFlatFileMarovic::LookUpTokens(const std::shared_ptr<ZQLFlatFileMarovic>& self,
                                      int64_t logSource, const std::string& user,
                                      const std::string& key, TokensCallback callback) {
  ++token_lookups_on_work_queue_;
  logger_->increaseCounterWithName("FlatFile-ExperimentTokens");
  auto info = applicationInfoWithPackageName("", user, {logSource});
  auto answer = [&](std::shared_ptr<ZQLMarovicExperimentTokens> tokens,
                    std::shared_ptr<NSError> error) {
    Report(self, info, error, ZQLMarovicLogEvent::ExperimentToken,
           [callback, tokens, error] { callback(tokens, error); });
  };
  // The time is read before any file, so a folder change during the lookup makes the next check
  // see another time and clear the cache.
  const int64_t time = crossDirectoryModificationTimeMilliseconds();
  // The check is repeated on the work queue because a lookup queued earlier may have filled the
  // cache since.
  if (auto cached = cachedTokensForKey(key, time)) return answer(cached, nullptr);

  std::shared_ptr<NSError> error;
  auto mapping = readLogSourceMappingWithError(&error);
  if (mapping == nullptr) return answer(nullptr, error);
  // A source the mapping lacks reads as the empty entry: the message type's default instance,
  // which is never destroyed. A static of this function, made by the first lookup and so after
  // the work queue registered to stop at exit, would be destroyed before the queue stops, under
  // a lookup that may still run.
  const XVNLogSourceMapping_Entry* entry = &XVNLogSourceMapping_Entry::default_instance();
  // A source outside the 32-bit range keeps the empty entry instead of being truncated into
  // another key.
  if (logSource >= std::numeric_limits<int32_t>::min() &&
      logSource <= std::numeric_limits<int32_t>::max()) {
    auto it = mapping->entry().find(static_cast<int32_t>(logSource));
    if (it != mapping->entry().end()) entry = &it->second;
  }

  ZQLMarovicExperimentTokens::Tokens tokens;
  std::optional<std::string> token_user;
  for (const std::string& package : entry->config_package()) {
    std::shared_ptr<NSError> read_error;
    auto snapshot = ZQLSnapshot::committedSnapshotForPackage(package, user, &read_error);
    if (snapshot == nullptr) {
      // An uncommitted package is skipped; any other read error fails the whole lookup.
      if (IsStoreError(read_error, ZQLMarovicErrorCodeNotCommitted)) continue;
      return answer(nullptr, read_error);
    }
    // token_user takes the first snapshot's id and becomes empty if any later one differs. For
    // example, h1 and h1 give h1, while h1 and h2 give "". With no snapshot, the caller's user is
    // used.
    if (!token_user.has_value()) {
      token_user = snapshot->obfuscated_hollin_id();
    } else if (*token_user != snapshot->obfuscated_hollin_id()) {
      token_user = "";
    }
    const std::string& token = snapshot->dunsfell_response().experiment_token();
    if (!token.empty()) tokens.push_back(token);
  }

  // Clear blobs join in namespace order, so equal mappings give equal records.
  std::map<std::string, const YRXExperimentIds*> externals;
  for (const auto& [name, ids] : entry->external_experiment_ids()) externals[name] = &ids;
  auto external = std::make_shared<YRXExperimentIds>();
  // Setting the field makes the record carry a clear blob even when no namespace adds one.
  external->set_clear_blob("");
  for (const auto& [name, ids] : externals) {
    if (ids->has_clear_blob()) external->mutable_clear_blob()->append(ids->clear_blob());
  }

  ZQLMarovicExperimentTokens::CrossTokens cross;
  for (const auto& file : ZQLURL::crossExperimentTokenURLsWithError(nullptr)) {
    const std::string name = file->lastPathComponent();
    for (const std::string& package : entry->config_package()) {
      // A file is read once even if its name matches two packages.
      if (StartsWith(name, package + "-")) {
        addCrossTokens(cross, *file);
        break;
      }
    }
  }
  auto result = ZQLMarovicExperimentTokens::initWithUser(token_user.value_or(user),
                                                         std::move(tokens), std::move(cross),
                                                         external);
  // The answer is cached under the time read before the lookup.
  setCachedTokens(result, key, time);
  answer(result, nullptr);
}

void ZQLFlatFileMarovic::experimentTokensForCurrentBundleWithCallback(TokensCallback callback) {
  platform::objc::RequireArgument(
      callback, "ZQLFlatFileMarovic::experimentTokensForCurrentBundleWithCallback", "callback");
  auto self = Owner("ZQLFlatFileMarovic::experimentTokensForCurrentBundleWithCallback");
  dispatch_async(work_queue_, [self, callback] {
    self->logger_->increaseCounterWithName("FlatFile-ExperimentTokensForBundleID");
    auto answer = [&](std::shared_ptr<ZQLMarovicExperimentTokens> tokens,
                      std::shared_ptr<NSError> error) {
      Report(self, nullptr, error, ZQLMarovicLogEvent::ExperimentToken,
             [callback, tokens, error] { callback(tokens, error); });
    };
    std::shared_ptr<NSError> error;
    // Only checks that the local committed folder resolves; its files are listed next.
    if (ZQLURL::localSubDirectory("committed", &error) == nullptr) return answer(nullptr, error);
    ZQLMarovicExperimentTokens::Tokens tokens;
    // One unreadable, empty or unparsable snapshot fails the whole answer.
    for (const auto& file : ZQLURL::localCommittedURLsWithError(nullptr)) {
      auto bytes = ZQLURL::readFile(*file, &error);
      if (!bytes.has_value()) return answer(nullptr, error);
      // An empty file is a record cut short, not an empty snapshot.
      if (bytes->empty()) {
        ZQLMarovicError::fileError(&error);
        return answer(nullptr, error);
      }
      XVNConfigurationSnapshot snapshot;
      if (!snapshot.ParseFromString(*bytes)) return answer(nullptr, ZQLSnapshot::parseError(*file));
      if (!snapshot.dunsfell_response().experiment_token().empty()) {
        tokens.push_back(snapshot.dunsfell_response().experiment_token());
      }
    }

    ZQLMarovicExperimentTokens::CrossTokens cross;
    std::shared_ptr<NSError> registration_error;
    auto registrations = ZQLURL::registrationURLsWithError(&registration_error);
    // A missing default directory skips the cross tokens; other listing errors are ignored and
    // whatever was listed is used.
    if (!IsStoreError(registration_error, ZQLMarovicErrorCodeNoDefaultDirectory)) {
      std::vector<std::string> packages;
      const std::string bundle = NSBundle::mainBundle()->bundleIdentifier();
      for (const auto& file : registrations) {
        auto bytes = ZQLURL::readFile(*file, nullptr);
        XVNRegistrationData registration;
        // Registration files that are unreadable, empty, unparsable or from another bundle are
        // skipped.
        if (bytes && !bytes->empty() && registration.ParseFromString(*bytes) &&
            registration.bundle_id() == bundle) {
          packages.push_back(registration.config_package());
        }
      }
      for (const auto& file : ZQLURL::crossExperimentTokenURLsWithError(nullptr)) {
        const std::string name = file->lastPathComponent();
        for (const std::string& package : packages) {
          if (StartsWith(name, package + "-")) {
            self->addCrossTokens(cross, *file);
            break;
          }
        }
      }
    }

    auto mapping = self->readLogSourceMappingWithError(&error);
    if (mapping == nullptr) return answer(nullptr, error);
    // Clear blobs join by ascending source and then namespace: source 2 with b and a plus source 1
    // with c gives c, a, b.
    std::map<int32_t, const XVNLogSourceMapping_Entry*> entries;
    for (const auto& [source, entry] : mapping->entry()) entries[source] = &entry;
    auto external = std::make_shared<YRXExperimentIds>();
    external->set_clear_blob("");
    for (const auto& [source, entry] : entries) {
      std::map<std::string, const YRXExperimentIds*> values;
      for (const auto& [name, ids] : entry->external_experiment_ids()) values[name] = &ids;
      for (const auto& [name, ids] : values) {
        if (ids->has_clear_blob()) external->mutable_clear_blob()->append(ids->clear_blob());
      }
    }
    // The answer carries no user and is not cached.
    answer(ZQLMarovicExperimentTokens::initWithUser("", std::move(tokens), std::move(cross),
                                                    external),
           nullptr);
  });
}

void ZQLFlatFileMarovic::setExternalExperimentIDs(const std::vector<int64_t>& experimentIDs,
                                                  const std::string& moduleNamespace,
                                                  int64_t logSource, ErrorCallback callback) {
  auto self = Owner("ZQLFlatFileMarovic::setExternalExperimentIDs");
  YRXDeviceExperimentIds ids;
  // IDs are cut to 32 bits and serialized on the caller's thread.
  for (int64_t id : experimentIDs) ids.add_always(static_cast<int32_t>(id));
  const std::string blob = ids.SerializeAsString();
  dispatch_async(work_queue_, [self, blob, moduleNamespace, logSource, callback] {
    self->logger_->increaseCounterWithName("FlatFile-SetExternalExperimentIDs");
    auto finish = [&](std::shared_ptr<NSError> error) {
      Report(self, applicationInfoWithPackageName("", "", {logSource}), error,
             ZQLMarovicLogEvent::SetExternalExperimentIds, [callback, error] {
               if (callback) callback(error);
             });
    };
    std::shared_ptr<NSError> error;
    auto mapping = self->readLogSourceMappingWithError(&error);
    if (mapping == nullptr) return finish(error);
    const std::string before = DeterministicBytes(*mapping);
    // A missing entry is created, and the namespace's blob replaces any previous one.
    auto& entry = (*mapping->mutable_entry())[static_cast<int32_t>(logSource)];
    (*entry.mutable_external_experiment_ids())[moduleNamespace].set_clear_blob(blob);
    // Setting the same IDs again changes no bytes, so nothing is written and the token cache is
    // kept; a failed write passes its error to the callback.
    if (DeterministicBytes(*mapping) != before) self->WriteLogSourceMapping(*mapping, &error);
    finish(error);
  });
}
