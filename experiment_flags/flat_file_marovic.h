// The flag store of this system: records in files under the shared and local roots (zql_url.h).
//
// It registers packages (their registration record and their log sources), queues syncs with
// the experiment-configuration service and runs them one at a time, commits a package's synced
// snapshot so that flags read it, peeks at the synced configuration, reads committed ones,
// gathers experiment tokens for usage-log events and keeps external experiment ids. Every
// operation writes one usage-log event and counts itself through the store's logger.
//
//   auto store = ZQLMarovic::sharedInstance();
//   store->registerPackage("com.example#app", {700}, std::nullopt, nullptr);
//   store->syncExperimentsWithServer(accounts, [](bool attempted, auto error) { ... });
//
// File work runs on the serial queue "ZQLFlatFileMarovic"; callbacks, observers and event
// reports run on the concurrent queue "ZQLFlatFileMarovicCompletion" (the peek callback on the
// work queue). Every callback is called exactly once. A caller may wait for a callback on any
// thread except the work queue. When the process ends normally, the file work under way ends
// before static objects go and no other starts (platform/dispatch/stop_at_exit.h): the work queue
// stops after the queues of the library that wait for the store (the log writer's, the
// uploader's), so what they asked for is answered before it stops; work still queued then never
// runs, and its callback is not called. The completion queue is not stopped: callbacks, observers
// and reports already queued may still run while the process ends, on threads the end does not
// wait for. The store's own reports then only hand events to the log writer, whose queue has
// stopped; what a host's callback does then is the host's to keep safe.
//
// Null arguments. `initWithClock` and the constructor take a null clock as the system clock, a
// null identifier store as the shared one (asked for at the first sync or completion, below, so
// that making a store leaves it unmade) and a null logger as one that drops everything
// (ZQLMarovicLoggerProtocol itself); `initWithClock` takes null flags as the store's own package
// served by this store. A null account service syncs no signed-in account, a null sync-after
// configuration asks for none, and an empty callback is allowed where the operation is worth
// doing unobserved: `syncExperimentsWithServer`, `registerPackage`, `unregisterPackage`,
// `peekConfiguration`, `committedConfiguration...` and `setExternalExperimentIDs` then run
// and tell nobody. Refused with std::invalid_argument naming the call and the parameter, on the
// caller's thread before anything is queued, counted or registered: an empty committer, an empty
// callback of the three token lookups (`experimentTokens`,
// `experimentTokensForCurrentBundleWithCallback`), and a null account in the account service's
// list. `addCommitObserver(nullptr)` and `removeCommitObserver(nullptr)` change nothing.
//
// What the public constructor gives: the queues, the clock, identifier store and logger as above,
// and no flags yet. Owned by a shared_ptr, such a store completes itself at its first call that
// queues work, as `initWithClock` does at once: it makes the flags of its own package, hands them
// to its logger when the logger has none, and observes the identifier store's resets from then
// on (and, held by those flags, lives until the process ends). Unlike `initWithClock` it leaves
// the temporaries of commits cut short where they are.
//
// A store is made by the factories, which hand out shared_ptrs. In one kept by value, as a
// member or in a unique_ptr (the constructor is public), every call whose work runs on the
// queues, as the work keeps the store until it ends, throws platform::objc::NotOwnedBySharedPtr
// (a std::bad_weak_ptr naming the call) on the caller's thread before anything changes: nothing
// is queued, counted, written or reported, the store's own registration is not marked done, and
// the callback is not called. These are `syncExperimentsWithServer`, `registerPackage`,
// `unregisterPackage`, `commitConfiguration`, `peekConfiguration`, `experimentTokens` (also
// with the answer cached), `experimentTokensForCurrentBundleWithCallback`,
// `committedConfiguration`, `committedConfigurationForPackage`, `setExternalExperimentIDs` and
// `pseudonymousIDDidReset`. The others work: `packageRegistered`, the commit observers, the
// properties, the log-source mapping, the token cache and the cross folder's time.
#ifndef EXPERIMENT_FLAGS_FLAT_FILE_MAROVIC_H_
#define EXPERIMENT_FLAGS_FLAT_FILE_MAROVIC_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "experiment_flags/configuration.h"
#include "experiment_flags/dunsfell_syncer.h"
#include "experiment_flags/flag_store_log_event.pb.h"
#include "experiment_flags/flat_file_records.pb.h"
#include "experiment_flags/marovic.h"
#include "experiment_flags/marovic_flags.h"
#include "experiment_flags/marovic_logger_protocol.h"
#include "platform/dispatch/dispatch.h"
#include "usage_base/pseudonymous_id_store.h"
#include "usage_base/system_clock.h"

// The cross folder's modification time, read at most every 10 s.
class ZQLCachedModTimeData {
 public:
  int64_t lastModTime = 0;
  int64_t lastTimeModTimeWasUpdated = 0;
  std::mutex mutex;
};

class ZQLFlatFileMarovic : public ZQLMarovic,
                           public ZRBPseudonymousIDObserver,
                           public std::enable_shared_from_this<ZQLFlatFileMarovic> {
 public:
  // The store of the process: system clock, shared pseudonymous id store, a logger into the
  // default log directory and flags of the store's own package.
  static std::shared_ptr<ZQLFlatFileMarovic> init();
  // `flags` null: flags of the store's own package served by this store, loaded on first use.
  // Those flags hold the store they read through, so such a store, like the process's store,
  // lives until the process ends. For the other nulls see the top of this file.
  static std::shared_ptr<ZQLFlatFileMarovic> initWithClock(
      std::shared_ptr<JQXClockProtocol> clock,
      std::shared_ptr<ZRBPseudonymousIDStore> pseudonymousIDStore,
      std::shared_ptr<ZQLMarovicLoggerProtocol> logger,
      std::shared_ptr<ZQLMarovicFlagsProtocol> flags);

  void syncExperimentsWithServer(std::shared_ptr<ZQLMarovicAccountService> accounts,
                                 SyncCallback callback) override;
  void syncExperimentsWithServer(
      std::shared_ptr<ZQLMarovicAccountService> accounts,
      std::shared_ptr<const ZQLMarovicSyncAfterConfiguration> syncAfterConfiguration,
      SyncCallback callback) override;
  void registerPackage(const std::string& packageName, int64_t version,
                       const std::vector<int64_t>& logSources,
                       const std::optional<std::string>& params, ErrorCallback callback) override;
  void registerPackage(const std::string& packageName, const std::vector<int64_t>& logSources,
                       const std::optional<std::string>& params, ErrorCallback callback) override;
  void unregisterPackage(const std::string& packageName, ErrorCallback callback) override;
  bool packageRegistered(const std::string& packageName, std::shared_ptr<NSError>* error) override;
  void commitConfiguration(const std::string& packageName, const std::string& user,
                           const std::optional<std::string>& diffToken,
                           Committer committer) override;
  void peekConfiguration(const std::string& packageName, const std::string& user,
                         const std::optional<std::string>& diffToken,
                         ConfigurationCallback callback) override;
  void experimentTokens(int64_t logSource, const std::string& user,
                        TokensCallback callback) override;
  void experimentTokens(int64_t logSource, TokensCallback callback) override;
  void experimentTokensForCurrentBundleWithCallback(TokensCallback callback) override;
  void committedConfiguration(const std::string& packageName, const std::string& user,
                              ConfigurationCallback callback) override;
  void committedConfiguration(const std::string& packageName,
                              ConfigurationCallback callback) override;
  void committedConfigurationForPackage(const std::string& packageName,
                                        const std::optional<std::string>& user,
                                        ConfigurationCallback callback);
  void setExternalExperimentIDs(const std::vector<int64_t>& experimentIDs,
                                const std::string& moduleNamespace, int64_t logSource,
                                ErrorCallback callback) override;
  void addCommitObserver(const std::shared_ptr<ZQLCommitObserver>& observer) override;
  void removeCommitObserver(const std::shared_ptr<ZQLCommitObserver>& observer) override;
  bool debugForceSyncs() const override { return debug_force_syncs_.load(); }
  void setDebugForceSyncs(bool value) override { debug_force_syncs_.store(value); }
  std::optional<std::string> overrideServerURL() const override;
  void setOverrideServerURL(std::optional<std::string> value) override;

  void pseudonymousIDDidReset(const std::shared_ptr<ZRBPseudonymousIDStore>& store) override;

  // The log-source mapping; empty when the file does not exist. Work queue.
  std::shared_ptr<XVNLogSourceMapping> readLogSourceMappingWithError(
      std::shared_ptr<NSError>* error);
  void invalidateTokenCache();
  // Milliseconds of the cross folder's last change, read at most every 10 s; the smallest
  // value when it cannot be read.
  int64_t crossDirectoryModificationTimeMilliseconds();

  static std::shared_ptr<ZQLApplicationInfo> applicationInfoWithPackageName(
      const std::optional<std::string>& packageName, const std::optional<std::string>& user,
      const std::vector<int64_t>& logSources);
  static std::shared_ptr<ZQLMarovicLogEvent> marovicLogEventWithApplicationInfo(
      const std::shared_ptr<ZQLApplicationInfo>& info, const std::shared_ptr<NSError>& error);

  const dispatch_queue_t& workQueue() const { return work_queue_; }
  const dispatch_queue_t& completionQueue() const { return completion_queue_; }
  const std::shared_ptr<ZQLMarovicFlagsProtocol>& flags() const { return flags_; }
  const std::shared_ptr<ZQLMarovicLoggerProtocol>& logger() const { return logger_; }

  // Tests: how often the cross folder's status was read, and how many token lookups reached
  // the work queue.
  int crossFolderStatCount() const { return cross_folder_stats_.load(); }
  int tokenLookupsOnWorkQueue() const { return token_lookups_on_work_queue_.load(); }

  ZQLFlatFileMarovic(std::shared_ptr<JQXClockProtocol> clock,
                     std::shared_ptr<ZRBPseudonymousIDStore> pseudonymousIDStore,
                     std::shared_ptr<ZQLMarovicLoggerProtocol> logger);

 private:
  struct SyncTask {
    std::shared_ptr<ZQLDunsfellSyncer> syncer;
    SyncCallback callback;
  };

  // The work on the queues keeps the store through `self`, the owner its public call took.

  // Reports one operation (`info` may be null) on the completion queue, then runs `after` in
  // the same block.
  static void Report(const std::shared_ptr<ZQLFlatFileMarovic>& self,
                     const std::shared_ptr<ZQLApplicationInfo>& info,
                     std::shared_ptr<NSError> error, int32_t code,
                     std::function<void()> after = nullptr);
  void OnCompletionQueue(std::function<void()> block);
  void registerMarovic();
  static void syncNextSyncTask(const std::shared_ptr<ZQLFlatFileMarovic>& self);
  // The owner of this store for `call` (throws NotOwnedBySharedPtr without one), completed.
  std::shared_ptr<ZQLFlatFileMarovic> Owner(const char* call);
  // The identifier store given, else the shared one.
  std::shared_ptr<ZRBPseudonymousIDStore> IdStore() const;
  // Makes what a store from the constructor lacks (see the top of this file), once.
  void Complete(const std::shared_ptr<ZQLFlatFileMarovic>& self);
  static void ReadCommittedConfiguration(const std::shared_ptr<ZQLFlatFileMarovic>& self,
                                         const std::string& packageName,
                                         const std::optional<std::string>& user,
                                         ConfigurationCallback callback);
  bool removeUncommittedSnapshotsForPackage(const std::string& package,
                                            std::shared_ptr<NSError>* error);
  bool removeCommittedSnapshotsForPackage(const std::string& package,
                                          std::shared_ptr<NSError>* error);
  bool removeCommittedCrossTokensForPackage(const std::string& package,
                                            std::shared_ptr<NSError>* error);
  static void notifyCommitObserversForPackage(
      const std::shared_ptr<ZQLFlatFileMarovic>& self, const std::string& package,
      const std::shared_ptr<ZQLMarovicConfiguration>& config);
  void CommitCrossTokens(const std::string& package, const XVNConfigurationSnapshot& snapshot,
                         std::shared_ptr<NSError>* lastError);
  bool WriteLogSourceMapping(const XVNLogSourceMapping& mapping, std::shared_ptr<NSError>* error);
  std::shared_ptr<ZQLMarovicExperimentTokens> cachedTokensForKey(const std::string& key,
                                                                 int64_t modificationTime);
  void setCachedTokens(const std::shared_ptr<ZQLMarovicExperimentTokens>& tokens,
                       const std::string& key, int64_t modificationTime);
  void addCrossTokens(ZQLMarovicExperimentTokens::CrossTokens& cross, const NSURL& url);
  void LookUpTokens(const std::shared_ptr<ZQLFlatFileMarovic>& self, int64_t logSource,
                    const std::string& user, const std::string& key, TokensCallback callback);

  const dispatch_queue_t work_queue_;
  const dispatch_queue_t completion_queue_;
  const std::shared_ptr<JQXClockProtocol> clock_;
  const std::shared_ptr<ZRBPseudonymousIDStore> pseudonymous_id_store_;  // null: IdStore()
  const std::shared_ptr<ZQLMarovicLoggerProtocol> logger_;
  std::once_flag completed_;
  std::shared_ptr<ZQLMarovicFlagsProtocol> flags_;  // set once, by the factory or `Complete`

  std::deque<SyncTask> pending_sync_tasks_;  // work queue only

  std::mutex observers_mutex_;
  std::vector<std::weak_ptr<ZQLCommitObserver>> commit_observers_;

  std::mutex token_cache_mutex_;
  std::map<std::string, std::shared_ptr<ZQLMarovicExperimentTokens>> token_cache_;
  int64_t cache_time_ = std::numeric_limits<int64_t>::min();
  ZQLCachedModTimeData cached_mod_time_data_;

  std::atomic<bool> debug_force_syncs_{false};
  mutable std::mutex properties_mutex_;
  std::optional<std::string> override_server_url_;
  std::atomic<bool> own_registration_done_{false};

  std::atomic<int> cross_folder_stats_{0};
  std::atomic<int> token_lookups_on_work_queue_{0};
};

#endif  // EXPERIMENT_FLAGS_FLAT_FILE_MAROVIC_H_
