// The uploader: sends the log files that the log writer leaves in one log directory to the
// usage-logging service and deletes what the service accepted.
//
//   auto uploader = JQXTrassenUploader::initWithAuthorizer(nullptr, nullptr, directory, false);
//   uploader->startAutoUpload();   // on entering the background, 45 s after the foreground,
//                                  // and every 15 minutes while active
//   uploader->uploadWithCompletionHandler([](bool success, std::shared_ptr<NSError> error) {
//     ...   // success: a run took place (its last error, if any, in `error`); NO: no run, or
//           // one the process's end cut off (NSURLErrorCancelled)
//   });
//
// One upload call becomes a run only when no run is going on (else it joins the run and is
// answered when the run ends), the directory can be prepared, the directory's lock can be taken
// and the service's back-off and the upload period allow it. A run takes every eligible log file
// (see logFileIfEligibleForUpload) and sends them one request at a time, grouped by batch context
// to the batch endpoint or one file per request; the answer of each request decides which of its
// files are deleted and updates the state file D/"state" (back-off, last upload times, QoS tier
// overrides). Every run ends in finishUploadAndCallHandlers, which keeps the directory under its
// size limit, removes old empty context folders, releases the lock and the background task and
// answers every waiting handler exactly once.
//
// Only log files are sent: files of the names the log writer gives them
// (JQXTrassenFileUtility::isLogFileName). The "context" file, the hidden temporary of an atomic
// write and any other file in a context folder are never sent, counted or deleted. When it is
// made, the uploader removes the temporaries that atomic writes of processes no longer running
// left in its log directory (JQXTrassenFileUtility::removeStaleTemporariesInLogDirectory).
//
// Delivery is at least once. A file is deleted only after the service has answered the request
// that carried it, so no event is lost when a process ends or is killed in the middle of a run.
// When the process ends normally while a request is under way, the end waits for the service's
// answer (within platform::dispatch::kExitStopLimit) and acts on it, deleting the files it covers,
// and no further request starts. Only when the process is killed, or ends before the answer comes
// (the limit ran out), does the next run send the same events again. A service or host that
// counts events must allow for duplicates.
//
// Run state lives on the serial queue "JQXTrassenUploader"; `cancelUpload`,
// `setServerURL(server, batch)`, `setCollectForDebugExpiryTimeMilliseconds` and the two server
// URL readers wait for that queue and must not be called on it. When the process ends normally,
// the step under way on that queue, and the steps of upload calls made before the end began, end
// before static objects go, and no other starts (platform/dispatch/stop_at_exit.h); the queue
// stops before the log writer's and the flag store's, which a step may wait for. Once the end has
// begun, a run sends no further request: a run that still had one to send is cut off and answers
// each of its handlers (also those of calls that joined it) once, NO with NSURLErrorCancelled
// (NSURLErrorDomain), as an upload asked for after the end began is answered; it ends as every
// run does (lock and background task given back), and the files it did not send stay for a later
// run. A run left with nothing to send ends as usual. Only when the end gives up waiting
// (kExitStopLimit: a step, or the answer to a request, did not come in time) does it go on with a
// run or a step unfinished. A step still queued then never runs, nor does the block that would act
// on an answer that comes too late: the handlers of a call whose step never ran are never called,
// nor are those of a run that waited for such a block, unless the host ends that run itself:
// cancelUpload (from its clean-up at exit, say) ends it on the calling thread as it ends any run,
// its handlers answered YES with the run's last error (none unless an answer recorded one), and
// the files it did not send stay for a later run. A step still under way then is not stopped: it
// runs on beside the rest of the end (the exit handlers that run after the stop, the destruction
// of static objects) and may answer its run's handlers meanwhile, on the uploader's queue, as its
// run ends (NO with NSURLErrorCancelled when a request was left to send), or never, when the
// process is gone first; a host whose handlers use its static objects must allow for that. A
// directory lock the run still holds goes with the process. The host's own clean-up at exit (its
// exit handlers, the destructors of its static objects) may find the queue stopped: then those
// calls do their work on the calling thread and return once a step still under way has ended
// (when that step outlasts the end's limit, they return without doing it, as
// platform/dispatch/stop_at_exit.h says of such syncs), and an upload call is answered at once
// (see uploadWithCompletionHandler); none waits for ever. A started uploader keeps itself alive
// through its notification observers and its timer until its triggers are stopped.
//
// An uploader no shared_ptr owns (made with the constructor and kept by value, as a member or in
// a std::unique_ptr) never runs: every call that would keep it past its return throws
// platform::objc::NotOwnedBySharedPtr (platform/objc/shared_self.h) on the caller's thread before
// it stops a trigger, begins a background task, reads a file or queues anything. These are the
// start... triggers, the two application handlers, both upload calls (whose handler then never
// runs), startBackgroundTask, uploadNonBatch, uploadBatch, startCollectForDebugPeriodicUpload and
// checkCollectForDebug inside a collect-for-debug window. The other calls work: the stop...
// triggers, cancelUpload, the server URLs, setCollectForDebugExpiryTimeMilliseconds and the
// internal steps that keep nothing.
//
// Null arguments. Allowed: no authorizer (account-bound files then wait: their requests are not
// made), no listeners (std::nullopt), no request filter, no log directory (the forms that fill
// in the default one take it; when none is available either, as in a host without the app
// group, the uploader is still made, every upload call answers NO with error -3 and the
// collect-for-debug window stays off), a null notification in the two
// application handlers, an empty completion handler, and a null context in
// logFileIfEligibleForUpload (the fast-tier check). Refused, with std::invalid_argument naming the
// call and the parameter (platform/objc/null_argument.h), before anything is made or changed: a
// null listener in the list, a null server or batch server URL (also in setServerURL), and, in
// the factory that takes every collaborator and in the constructor, a null pseudonymous-identifier
// store, clock, lock provider, settings, flag store or meta-counters logger; in the internal
// steps, a null URL, log file, batch context or context, and a log file without a context where
// its context is read. An uploader made with the constructor is otherwise whole: it is the one
// the factory makes, less the instance count.
// A lock provider that answers null instead of a lock refuses the run: the call answers NO with no
// error.
#ifndef USAGE_LOG_TRASSEN_UPLOADER_H_
#define USAGE_LOG_TRASSEN_UPLOADER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "experiment_flags/marovic.h"
#include "platform/dispatch/dispatch.h"
#include "platform/fetcher/http_fetcher.h"
#include "platform/foundation/ns_error.h"
#include "platform/foundation/ns_notification_center.h"
#include "platform/foundation/ns_url.h"
#include "platform/uikit/ui_application.h"
#include "usage_log/file_utility.h"
#include "usage_log/log_local.pb.h"
#include "usage_base/log_wire.pb.h"
#include "usage_log/log_writer.h"
#include "usage_log/meta_logger.h"
#include "usage_base/pseudonymous_id_store.h"
#include "usage_log/trassen_flags.h"
#include "usage_log/trassen_logger.h"

class JQXTrassenUploader;

// Supplies the fetcher's authorization for account-bound contexts.
class JQXTrassenAuthorizer {
 public:
  virtual ~JQXTrassenAuthorizer() = default;
  // Null when the account cannot be authorized.
  virtual std::shared_ptr<platform::fetcher::Authorizer> authorizationForObfuscatedHollinID(
      const std::string& obfuscatedHollinID) = 0;
};

// Looks at every request before it is sent: answers it (changed or not), or null to drop the
// log file.
class JQXLogRequestFilter {
 public:
  virtual ~JQXLogRequestFilter() = default;
  virtual std::shared_ptr<LogRequest> filterLogRequest(std::shared_ptr<LogRequest> request) = 0;
};

// Told before each run.
class JQXTrassenUploaderListener {
 public:
  virtual ~JQXTrassenUploaderListener() = default;
  virtual void trassenUploaderWillSendLogs(JQXTrassenUploader& uploader) = 0;
};

using JQXTrassenUploaderCompletionHandler =
    std::function<void(bool success, std::shared_ptr<NSError> error)>;
using JQXTrassenUploaderListeners = std::vector<std::shared_ptr<JQXTrassenUploaderListener>>;

// Collect-for-debug window of an uploader state: set, not yet over and already begun.
bool JQXUploaderStateIsCollectForDebugEnabled(const JQXUploaderState& state,
                                              int64_t nowMilliseconds);

class JQXTrassenUploader : public std::enable_shared_from_this<JQXTrassenUploader> {
 public:
  // The default endpoints.
  static constexpr char kDefaultServerURL[] = "https://trassen.brenvik.com/log";
  static constexpr char kDefaultBatchServerURL[] = "https://trassen.brenvik.com/log/batch";

  // The default log directory, shared between processes.
  static std::shared_ptr<JQXTrassenUploader> initWithAuthorizer(
      std::shared_ptr<JQXTrassenAuthorizer> authorizer,
      const std::optional<JQXTrassenUploaderListeners>& listeners = std::nullopt);
  // The default endpoints and no request filter.
  static std::shared_ptr<JQXTrassenUploader> initWithAuthorizer(
      std::shared_ptr<JQXTrassenAuthorizer> authorizer,
      const std::optional<JQXTrassenUploaderListeners>& listeners,
      std::shared_ptr<NSURL> logDirectory, bool isSharedDirectory);
  // A file lock for a shared directory (else none), a null directory meaning the default one,
  // and the process's pseudonymous-identifier store, clock, settings and flag store; the meta
  // logger writes with log source 103 into the default log directory. Where there is no default
  // log directory (no app group, none set) the uploader is made all the same: its meta counters
  // are dropped (said once), never written into the uploader's own folder, and it uploads from
  // the folder it was given or, given none, answers every upload call NO with -3.
  static std::shared_ptr<JQXTrassenUploader> initWithAuthorizer(
      std::shared_ptr<JQXTrassenAuthorizer> authorizer,
      const std::optional<JQXTrassenUploaderListeners>& listeners,
      std::shared_ptr<NSURL> logDirectory, bool isSharedDirectory, std::shared_ptr<NSURL> serverURL,
      std::shared_ptr<NSURL> batchServerURL, std::shared_ptr<JQXLogRequestFilter> requestFilter);
  // Every collaborator given.
  static std::shared_ptr<JQXTrassenUploader> initWithAuthorizer(
      std::shared_ptr<JQXTrassenAuthorizer> authorizer,
      const std::optional<JQXTrassenUploaderListeners>& listeners,
      std::shared_ptr<NSURL> logDirectory, std::shared_ptr<NSURL> serverURL,
      std::shared_ptr<NSURL> batchServerURL, std::shared_ptr<JQXLogRequestFilter> requestFilter,
      std::shared_ptr<ZRBPseudonymousIDStore> pseudonymousIDStore,
      std::shared_ptr<JQXClockProtocol> clock, std::shared_ptr<JQXUploaderLockProvider> lockProvider,
      std::shared_ptr<JQXTrassenFlags> flags, std::shared_ptr<ZQLMarovic> marovic,
      std::shared_ptr<JQXTrassenLogger> trassenLogger);

  // From now on, more than one uploader in the process is a fatal misuse.
  static void crashIfMultipleUploadersInstantiated();
  // Uploaders made in this process.
  static int64_t totalUploaderInstanceCount();

  // Triggers.
  void startAutoUpload();
  void stopAutoUpload();
  void startAutoUploadOnBackground();
  void stopAutoUploadOnBackground();
  void startAutoUploadOnForegroundWithDelay(uint64_t delaySeconds);
  void stopAutoUploadOnForeground();
  void startPeriodicUploadWithTimeInterval(uint64_t intervalSeconds);
  void startPeriodicUploadWithTimeInterval(uint64_t intervalSeconds, uint64_t leewaySeconds);
  void stopPeriodicUpload();
  void applicationDidEnterBackground(const std::shared_ptr<NSNotification>& notification);
  void applicationWillEnterForeground(const std::shared_ptr<NSNotification>& notification);

  // One upload call; the handler (may be empty) is called once, on the uploader queue. The
  // process's end waits (within its limit) for the step of a call made before it began, also one
  // still queued behind another step; a run that the end keeps from sending all it had answers
  // NO with NSURLErrorCancelled (NSURLErrorDomain), see the opening paragraph. A call made once
  // the end has begun (after StopQueuesForExit(), or from the host's exit handlers and static
  // destructors that run after the library's stop) starts nothing: its handler is called at
  // once, on the calling thread, with NO and NSURLErrorCancelled (NSURLErrorDomain).
  void uploadWithCompletionHandler(JQXTrassenUploaderCompletionHandler handler);
  void uploadWithCompletionHandler(JQXTrassenUploaderCompletionHandler handler,
                                   bool isOnForeground);
  // Ends a running run at once (its fetch is stopped, its files kept, its handlers answered YES
  // with the run's last error).
  void cancelUpload();
  void setServerURL(std::shared_ptr<NSURL> serverURL, std::shared_ptr<NSURL> batchServerURL);
  // Accepted and ignored.
  void setServerURL(std::shared_ptr<NSURL>) {}
  void setBatchServerURL(std::shared_ptr<NSURL>) {}
  void setUploadPeriodMilliseconds(int64_t) {}
  // Sets the end of the collect-for-debug window (0 ends it) in the state file.
  void setCollectForDebugExpiryTimeMilliseconds(int64_t expiryTimeMilliseconds);

  const std::shared_ptr<JQXTrassenAuthorizer>& authorizer() const { return authorizer_; }
  const std::shared_ptr<NSURL>& logDirectory() const { return log_directory_; }
  std::shared_ptr<NSURL> serverURL() const;
  std::shared_ptr<NSURL> batchServerURL() const;
  int64_t uploadPeriodMilliseconds() const { return 0; }
  const std::shared_ptr<JQXTrassenMetaLogger>& metaLogger() const { return meta_logger_; }
  const dispatch_queue_t& queue() const { return queue_; }

  // Internal steps, on the uploader queue; public for tests.
  bool startBackgroundTask();
  void endBackgroundTask();
  bool canUploadNow(int64_t periodMilliseconds);
  JQXLogFiles logFiles();
  // The file as a record when it may go in a run: a log file by its name, not older than the age
  // cutoff (an older one is deleted and reported) and, when it still carries ".tmp", older than
  // twenty minutes (the writer may still append to a younger one). Else null.
  std::shared_ptr<JQXLogFile> logFileIfEligibleForUpload(
      const std::shared_ptr<NSURL>& url, const std::shared_ptr<const JQXLogContext>& context);
  static std::shared_ptr<JQXLogContext> batchContextFromContext(const JQXLogContext& context);
  using LogFileGroups = std::vector<std::pair<std::shared_ptr<JQXLogContext>, JQXLogFiles>>;
  // Files by batch context (equal contexts share a group), groups and files in list order.
  static LogFileGroups groupLogFiles(const JQXLogFiles& logFiles);
  void uploadNext();
  void finishUploadAndCallHandlers();
  void maybeUpdateWithMarovic();
  void checkCollectForDebug();
  void startCollectForDebugPeriodicUpload();
  void stopCollectForDebugPeriodicUpload();

  // Requests, responses and clean-up, on the uploader queue.
  void uploadNonBatch(const std::shared_ptr<JQXLogFile>& logFile);
  void uploadBatch(const std::shared_ptr<JQXLogContext>& batchContext, const JQXLogFiles& files);
  std::shared_ptr<LogRequest> createLogRequest(const std::shared_ptr<JQXLogFile>& logFile,
                                               const std::vector<uint8_t>& logData,
                                               const JQXUploaderState& uploaderState,
                                               int64_t currentTimeMilliseconds);
  std::shared_ptr<platform::fetcher::Fetcher> createFetcher(
      const std::shared_ptr<NSURL>& url, const JQXLogContext& context,
      const std::string& data, const JQXLogFiles& logFiles, int64_t currentTimeMilliseconds);
  void processResponse(const std::optional<std::vector<uint8_t>>& data,
                       const std::shared_ptr<const JQXLogContext>& context,
                       const JQXLogFiles& logFiles, int64_t requestTime, bool isBatched,
                       const std::shared_ptr<NSError>& error, long statusCode, bool isCurrent);
  void cleanupOldLogFiles();
  void cleanupEmptyDirectories();

  JQXTrassenUploader(std::shared_ptr<JQXTrassenAuthorizer> authorizer,
                     JQXTrassenUploaderListeners listeners, std::shared_ptr<NSURL> logDirectory,
                     std::shared_ptr<NSURL> serverURL, std::shared_ptr<NSURL> batchServerURL,
                     std::shared_ptr<JQXLogRequestFilter> requestFilter,
                     std::shared_ptr<ZRBPseudonymousIDStore> pseudonymousIDStore,
                     std::shared_ptr<JQXClockProtocol> clock,
                     std::shared_ptr<JQXUploaderLockProvider> lockProvider,
                     std::shared_ptr<JQXTrassenFlags> flags, std::shared_ptr<ZQLMarovic> marovic,
                     std::shared_ptr<JQXTrassenLogger> trassenLogger);

 private:
  static bool crashIfNecessary();
  // Refuses, naming `call`, the collaborators that must not be null (see the opening paragraph).
  static void RequireCollaborators(
      const char* call, const JQXTrassenUploaderListeners& listeners,
      const std::shared_ptr<NSURL>& serverURL, const std::shared_ptr<NSURL>& batchServerURL,
      const std::shared_ptr<ZRBPseudonymousIDStore>& pseudonymousIDStore,
      const std::shared_ptr<JQXClockProtocol>& clock,
      const std::shared_ptr<JQXUploaderLockProvider>& lockProvider,
      const std::shared_ptr<JQXTrassenFlags>& flags, const std::shared_ptr<ZQLMarovic>& marovic,
      const std::shared_ptr<JQXTrassenLogger>& trassenLogger);
  // The state file of the log directory; an empty state when there is no directory.
  std::unique_ptr<JQXUploaderState> uploaderState() const;
  // Walks the tier folders, their context folders (skipping those whose "context" cannot be
  // read or parsed) and the entries there, calling `visit` with each eligible log file.
  void forEachEligibleLogFile(
      const std::function<void(const std::shared_ptr<JQXLogFile>& file)>& visit);
  void beginFetch(const std::shared_ptr<platform::fetcher::Fetcher>& fetch,
                  std::shared_ptr<const JQXLogContext> context, JQXLogFiles files,
                  bool isBatched);
  // Ends a run (finishUploadAndCallHandlers) answering its handlers with `success` and the
  // run's last error.
  void finishRun(bool success);
  // Whether the run has a request left to send.
  bool hasNextUpload() const;
  // Ends a run that the process's end keeps from sending what it has left: its handlers are
  // answered NO with NSURLErrorCancelled (NSURLErrorDomain).
  void cutOffRunAtExit();
  // Goes on with the run (uploadNext) in a block of its own; once the process has begun to end,
  // ends the run here instead (cut off when it had a request left).
  void uploadNextLater();
  void deleteLogFiles(const JQXLogFiles& files);
  void updateStateWithResponse(const LogResponse& response, const JQXLogContext& context,
                               int64_t requestTime);

  // Read-only after construction.
  const std::shared_ptr<JQXTrassenAuthorizer> authorizer_;
  const JQXTrassenUploaderListeners listeners_;
  const std::shared_ptr<NSURL> log_directory_;
  const std::shared_ptr<JQXLogRequestFilter> request_filter_;
  const std::shared_ptr<ZRBPseudonymousIDStore> pseudonymous_id_store_;
  const std::shared_ptr<JQXClockProtocol> clock_;
  const std::shared_ptr<JQXUploaderLockProvider> lock_provider_;
  const std::shared_ptr<JQXTrassenFlags> flags_;
  const std::shared_ptr<ZQLMarovic> marovic_;
  const dispatch_queue_t queue_;
  const std::shared_ptr<JQXLogWriter> log_writer_;
  std::shared_ptr<JQXTrassenMetaLogger> meta_logger_;

  // On the uploader queue.
  std::shared_ptr<NSURL> server_url_;
  std::shared_ptr<NSURL> batch_server_url_;
  bool is_uploading_ = false;
  bool collect_for_debug_enabled_ = false;
  UIBackgroundTaskIdentifier background_task_id_ = UIBackgroundTaskInvalid;
  int64_t last_marovic_update_time_milliseconds_ = 0;
  std::shared_ptr<JQXUploaderLock> lock_;
  std::vector<JQXTrassenUploaderCompletionHandler> pending_handlers_;
  JQXLogFiles pending_log_files_;
  LogFileGroups pending_batch_log_files_;
  std::shared_ptr<platform::fetcher::Fetcher> current_fetcher_;
  std::shared_ptr<NSError> last_error_;
  uint64_t start_upload_time_milliseconds_ = 0;
  dispatch_source_t collect_for_debug_timer_;

  // Triggers, set from any thread.
  mutable std::mutex trigger_mutex_;
  uint64_t foreground_upload_delay_seconds_ = 0;
  std::shared_ptr<NSNotificationObserverToken> background_observer_;
  std::shared_ptr<NSNotificationObserverToken> foreground_observer_;
  dispatch_source_t timer_;
};

#endif  // USAGE_LOG_TRASSEN_UPLOADER_H_
