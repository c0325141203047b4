// Scheduling and file selection of the uploader; requests, responses and clean-up are in
// trassen_uploader_requests.cc.
#include "usage_log/trassen_uploader.h"

#include <cstdlib>
#include <limits>

#include "platform/dispatch/stop_at_exit.h"
#include "platform/foundation/assertion_handler.h"
#include "platform/foundation/ns_data.h"
#include "platform/foundation/ns_file_manager.h"
#include "platform/objc/null_argument.h"
#include "platform/objc/shared_self.h"
#include "platform/utility/base_logger.h"
#include "usage_log/trassen_uploader_internal.h"

namespace {

using trassen_uploader_internal::IsTierFolderName;
using trassen_uploader_internal::kBatchedRequestLogSource;
using trassen_uploader_internal::kMetaCountersLogSource;
using trassen_uploader_internal::RequireLogFiles;
using trassen_uploader_internal::SaturatingAdd;

// A ".tmp" file younger than this may still be written to.
constexpr int64_t kOpenLogFileAgeMilliseconds = 1200000;

// Allocated once and never destroyed, so the lock stays usable even while static objects are being
// torn down at exit. It guards the two class-wide values below.
std::mutex& ClassMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
// Raised once for each uploader built through the last initWithAuthorizer overload.
// crashIfNecessary treats any value above 1 as "several uploaders".
int64_t total_uploader_instance_count = 0;   // guarded by ClassMutex()
// Set by crashIfMultipleUploadersInstantiated. It chooses between asserting and only logging when
// several uploaders exist.
bool should_crash_if_multiple_instances = false;  // guarded by ClassMutex()

// Used for refusals that have no underlying system error; the code is one of the
// JQXTrassenErrorCode values.
std::shared_ptr<NSError> UploaderError(long code) {
  return NSError::errorWithDomain(kJQXTrassenErrorDomain, code);
}

// The handler of one upload call: ends the call's background task, then answers the caller.
struct CallAnswer {
  // Guards task, because the system's expiry handler and the completion wrapper may each call
  // EndTask, on different threads.
  std::mutex mutex;
  UIBackgroundTaskIdentifier task = UIBackgroundTaskInvalid;

  // The identifier is swapped out under the lock, so whichever of expiry and completion comes
  // first ends the task. The other then finds UIBackgroundTaskInvalid and does nothing.
  // endBackgroundTask itself is called outside the lock.
  void EndTask() {
    UIBackgroundTaskIdentifier task_to_end;
    {
      std::lock_guard<std::mutex> lock(mutex);
      task_to_end = task;
      task = UIBackgroundTaskInvalid;
    }
    if (task_to_end != UIBackgroundTaskInvalid) {
      UIApplication::sharedApplication()->endBackgroundTask(task_to_end);
    }
  }
};

}  // namespace

// On only when an expiry is set and not yet reached, and the start is either unset or already
// reached. Example: start 1000 and expiry 5000 give false at 999, true at 1000 and 4999, and false
// at 5000. With no expiry set it is always false.
bool JQXUploaderStateIsCollectForDebugEnabled(const JQXUploaderState& state,
                                              int64_t nowMilliseconds) {
  return state.has_collect_for_debug_expiry_time_milliseconds() &&
         nowMilliseconds < state.collect_for_debug_expiry_time_milliseconds() &&
         (!state.has_collect_for_debug_start_time_milliseconds() ||
          nowMilliseconds >= state.collect_for_debug_start_time_milliseconds());
}

// ---- Construction

std::shared_ptr<JQXTrassenUploader> JQXTrassenUploader::initWithAuthorizer(
    std::shared_ptr<JQXTrassenAuthorizer> authorizer,
    const std::optional<JQXTrassenUploaderListeners>& listeners) {
  // Uses the default log directory as a shared one, which selects the file lock provider in the
  // overload below.
  return initWithAuthorizer(std::move(authorizer), listeners,
                            JQXTrassenFileUtility::defaultLogDirectory(), true);
}

std::shared_ptr<JQXTrassenUploader> JQXTrassenUploader::initWithAuthorizer(
    std::shared_ptr<JQXTrassenAuthorizer> authorizer,
    const std::optional<JQXTrassenUploaderListeners>& listeners,
    std::shared_ptr<NSURL> logDirectory, bool isSharedDirectory) {
  // Fills in the two default server URLs and no request filter.
  return initWithAuthorizer(std::move(authorizer), listeners, std::move(logDirectory),
                            isSharedDirectory, NSURL::URLWithString(kDefaultServerURL),
                            NSURL::URLWithString(kDefaultBatchServerURL), nullptr);
}

std::shared_ptr<JQXTrassenUploader> JQXTrassenUploader::initWithAuthorizer(
    std::shared_ptr<JQXTrassenAuthorizer> authorizer,
    const std::optional<JQXTrassenUploaderListeners>& listeners,
    std::shared_ptr<NSURL> logDirectory, bool isSharedDirectory, std::shared_ptr<NSURL> serverURL,
    std::shared_ptr<NSURL> batchServerURL, std::shared_ptr<JQXLogRequestFilter> requestFilter) {
  // A shared directory gets JQXFileLockProvider and any other gets JQXNoOpLockProvider. Each run
  // asks this provider for a lock before it lists or sends files.
  std::shared_ptr<JQXUploaderLockProvider> lock_provider;
  if (isSharedDirectory) {
    lock_provider = std::make_shared<JQXFileLockProvider>();
  } else {
    lock_provider = std::make_shared<JQXNoOpLockProvider>();
  }
  // A null directory is replaced here, so uploaders built through this overload always have one.
  // Only the last overload can leave log_directory_ null, and the checks below treat that as
  // nothing to upload.
  if (logDirectory == nullptr) logDirectory = JQXTrassenFileUtility::defaultLogDirectory();
  // Supplies the shared id store, clock, flags and Marovic instances. It also supplies a logger
  // writing under the meta counters log source, which logFiles treats specially.
  return initWithAuthorizer(std::move(authorizer), listeners, std::move(logDirectory),
                            std::move(serverURL), std::move(batchServerURL),
                            std::move(requestFilter), ZRBPseudonymousIDStore::sharedInstance(),
                            JQXSystemClock::systemClock(), std::move(lock_provider),
                            JQXTrassenFlags::sharedInstance(), ZQLMarovic::sharedInstance(),
                            JQXTrassenLogger::initWithLogSource(kMetaCountersLogSource));
}

std::shared_ptr<JQXTrassenUploader> JQXTrassenUploader::initWithAuthorizer(
    std::shared_ptr<JQXTrassenAuthorizer> authorizer,
    const std::optional<JQXTrassenUploaderListeners>& listeners,
    std::shared_ptr<NSURL> logDirectory, std::shared_ptr<NSURL> serverURL,
    std::shared_ptr<NSURL> batchServerURL, std::shared_ptr<JQXLogRequestFilter> requestFilter,
    std::shared_ptr<ZRBPseudonymousIDStore> pseudonymousIDStore,
    std::shared_ptr<JQXClockProtocol> clock, std::shared_ptr<JQXUploaderLockProvider> lockProvider,
    std::shared_ptr<JQXTrassenFlags> flags, std::shared_ptr<ZQLMarovic> marovic,
    std::shared_ptr<JQXTrassenLogger> trassenLogger) {
  // Checks the arguments before anything is built. A null collaborator therefore stops the call
  // before the instance count is raised.
  RequireCollaborators("JQXTrassenUploader::initWithAuthorizer",
                       listeners.value_or(JQXTrassenUploaderListeners{}), serverURL, batchServerURL,
                       pseudonymousIDStore, clock, lockProvider, flags, marovic, trassenLogger);
  auto uploader = std::make_shared<JQXTrassenUploader>(
      std::move(authorizer), listeners.value_or(JQXTrassenUploaderListeners{}),
      std::move(logDirectory), std::move(serverURL), std::move(batchServerURL),
      std::move(requestFilter), std::move(pseudonymousIDStore), std::move(clock),
      std::move(lockProvider), std::move(flags), std::move(marovic), std::move(trassenLogger));
  {
    // Counted under the class lock, then checked, so creating a second uploader logs or asserts at
    // once.
    std::lock_guard<std::mutex> lock(ClassMutex());
    ++total_uploader_instance_count;
  }
  crashIfNecessary();
  return uploader;
}

// The authorizer_ initializer uses the comma operator to run RequireCollaborators before any
// member is set, because the constructor can be reached without the factory. meta_logger_ reads
// flags_ and clock_. Members are set in declaration order, not list order, so those two must be
// declared before it.
JQXTrassenUploader::JQXTrassenUploader(
    std::shared_ptr<JQXTrassenAuthorizer> authorizer, JQXTrassenUploaderListeners listeners,
    std::shared_ptr<NSURL> logDirectory, std::shared_ptr<NSURL> serverURL,
    std::shared_ptr<NSURL> batchServerURL, std::shared_ptr<JQXLogRequestFilter> requestFilter,
    std::shared_ptr<ZRBPseudonymousIDStore> pseudonymousIDStore,
    std::shared_ptr<JQXClockProtocol> clock, std::shared_ptr<JQXUploaderLockProvider> lockProvider,
    std::shared_ptr<JQXTrassenFlags> flags, std::shared_ptr<ZQLMarovic> marovic,
    std::shared_ptr<JQXTrassenLogger> trassenLogger)
    : authorizer_((RequireCollaborators("JQXTrassenUploader::JQXTrassenUploader", listeners,
                                        serverURL, batchServerURL, pseudonymousIDStore, clock,
                                        lockProvider, flags, marovic, trassenLogger),
                   std::move(authorizer))),
      listeners_(std::move(listeners)),
      log_directory_(std::move(logDirectory)),
      request_filter_(std::move(requestFilter)),
      pseudonymous_id_store_(std::move(pseudonymousIDStore)),
      clock_(std::move(clock)),
      lock_provider_(std::move(lockProvider)),
      flags_(std::move(flags)),
      marovic_(std::move(marovic)),
      queue_(dispatch_queue_create("JQXTrassenUploader", DISPATCH_QUEUE_SERIAL)),
      log_writer_(JQXLogWriter::sharedInstance()),
      meta_logger_(JQXTrassenMetaLogger::initWithLogger(std::move(trassenLogger), flags_, clock_)),
      server_url_(std::move(serverURL)),
      batch_server_url_(std::move(batchServerURL)) {
  // When the process ends, the step under way ends before anything goes away; none starts after
  // it. A step may wait for the log writer (a flush) and for the flag store (a flag update), whose
  // queues therefore stop after this one.
  platform::dispatch::StopAtExit(queue_, platform::dispatch::ExitStage::kFirst);
  // A process killed while it wrote the state file or a context file left the temporary behind.
  if (log_directory_ != nullptr) {
    // Clears leftover temporaries once, at construction, before any run on this directory can
    // start.
    JQXTrassenFileUtility::removeStaleTemporariesInLogDirectory(*log_directory_);
  }
}

// authorizer, logDirectory and requestFilter are not required and may be null. A null log
// directory is handled by the file code below.
void JQXTrassenUploader::RequireCollaborators(
    const char* call, const JQXTrassenUploaderListeners& listeners,
    const std::shared_ptr<NSURL>& serverURL, const std::shared_ptr<NSURL>& batchServerURL,
    const std::shared_ptr<ZRBPseudonymousIDStore>& pseudonymousIDStore,
    const std::shared_ptr<JQXClockProtocol>& clock,
    const std::shared_ptr<JQXUploaderLockProvider>& lockProvider,
    const std::shared_ptr<JQXTrassenFlags>& flags, const std::shared_ptr<ZQLMarovic>& marovic,
    const std::shared_ptr<JQXTrassenLogger>& trassenLogger) {
  using platform::objc::RequireArgument;
  // Each listener must be non-null, because a run calls every one of them through listener->
  // before sending.
  for (const auto& listener : listeners) RequireArgument(listener, call, "a listener in listeners");
  RequireArgument(serverURL, call, "serverURL");
  RequireArgument(batchServerURL, call, "batchServerURL");
  RequireArgument(pseudonymousIDStore, call, "pseudonymousIDStore");
  RequireArgument(clock, call, "clock");
  RequireArgument(lockProvider, call, "lockProvider");
  RequireArgument(flags, call, "flags");
  RequireArgument(marovic, call, "marovic");
  RequireArgument(trassenLogger, call, "trassenLogger");
}

// Turns crash mode on and checks at once. An uploader count that is already above 1 therefore
// asserts now, not only at the next creation.
void JQXTrassenUploader::crashIfMultipleUploadersInstantiated() {
  {
    std::lock_guard<std::mutex> lock(ClassMutex());
    should_crash_if_multiple_instances = true;
  }
  crashIfNecessary();
}

int64_t JQXTrassenUploader::totalUploaderInstanceCount() {
  std::lock_guard<std::mutex> lock(ClassMutex());
  return total_uploader_instance_count;
}

// Returns false on every path. With at most one uploader it returns before logging or asserting.
bool JQXTrassenUploader::crashIfNecessary() {
  bool crash, several;
  {
    std::lock_guard<std::mutex> lock(ClassMutex());
    crash = should_crash_if_multiple_instances;
    several = total_uploader_instance_count > 1;
  }
  if (!several) return false;
  if (crash) {
    NSAssert(false,
             "Multiple instances of JQXTrassenUploader were instantiated, and [JQXTrassenUploader "
             "crashIfMultipleUploadersInstantiated] was enabled");
  } else {
    platform::utility::LogError(
        __func__,
        "Multiple instances of JQXTrassenUploader were instantiated. Multiple uploaders function "
        "correctly but have an adverse affect on battery performance due to lock contention.");
  }
  return false;
}

// Read on queue_, so a reader never sees a pair half-replaced by setServerURL.
std::shared_ptr<NSURL> JQXTrassenUploader::serverURL() const {
  std::shared_ptr<NSURL> url;
  dispatch_sync(queue_, [&] { url = server_url_; });
  return url;
}

// Read on queue_ for the same reason as serverURL.
std::shared_ptr<NSURL> JQXTrassenUploader::batchServerURL() const {
  std::shared_ptr<NSURL> url;
  dispatch_sync(queue_, [&] { url = batch_server_url_; });
  return url;
}

// Both URLs are set in one queue step. A run started after this call sees them together.
void JQXTrassenUploader::setServerURL(std::shared_ptr<NSURL> serverURL,
                                      std::shared_ptr<NSURL> batchServerURL) {
  platform::objc::RequireArgument(serverURL, "JQXTrassenUploader::setServerURL", "serverURL");
  platform::objc::RequireArgument(batchServerURL, "JQXTrassenUploader::setServerURL",
                                  "batchServerURL");
  dispatch_sync(queue_, [&] {
    server_url_ = std::move(serverURL);
    batch_server_url_ = std::move(batchServerURL);
  });
}

// ---- Triggers

void JQXTrassenUploader::startAutoUpload() {
  // Its result is not kept here; each trigger below takes its own.
  platform::objc::OwnedSelf(this, "JQXTrassenUploader::startAutoUpload");
  startAutoUploadOnBackground();
  // Flag values are cast to unsigned seconds. Starting the foreground trigger also schedules one
  // foreground pass right away.
  startAutoUploadOnForegroundWithDelay(
      static_cast<uint64_t>(flags_->autoUploadOnForegroundDelaySeconds()));
  startPeriodicUploadWithTimeInterval(static_cast<uint64_t>(flags_->autoUploadPeriodSeconds()),
                                      static_cast<uint64_t>(flags_->autoUploadLeewaySeconds()));
}

// Each stop moves its trigger out under trigger_mutex_. Calling stopAutoUpload twice is therefore
// harmless: the second call finds nothing to remove.
void JQXTrassenUploader::stopAutoUpload() {
  stopAutoUploadOnBackground();
  stopAutoUploadOnForeground();
  stopPeriodicUpload();
}

void JQXTrassenUploader::startAutoUploadOnBackground() {
  // A started trigger keeps the uploader.
  auto self = platform::objc::OwnedSelf(this, "JQXTrassenUploader::startAutoUploadOnBackground");
  std::lock_guard<std::mutex> lock(trigger_mutex_);
  // A second start keeps the first observer, so one background entry never triggers two uploads.
  if (background_observer_ != nullptr) return;
  background_observer_ = NSNotificationCenter::defaultCenter()->addObserverForName(
      UIApplicationDidEnterBackgroundNotification, nullptr,
      [self](const std::shared_ptr<NSNotification>& notification) {
        self->applicationDidEnterBackground(notification);
      });
}

void JQXTrassenUploader::stopAutoUploadOnBackground() {
  std::shared_ptr<NSNotificationObserverToken> observer;
  {
    std::lock_guard<std::mutex> lock(trigger_mutex_);
    // Moved out under the lock and removed outside it. A concurrent stop gets null and removes
    // nothing.
    observer = std::move(background_observer_);
  }
  if (observer != nullptr) NSNotificationCenter::defaultCenter()->removeObserver(observer);
}

void JQXTrassenUploader::startAutoUploadOnForegroundWithDelay(uint64_t delaySeconds) {
  auto self =
      platform::objc::OwnedSelf(this, "JQXTrassenUploader::startAutoUploadOnForegroundWithDelay");
  // Unlike the background trigger, a restart replaces the observer and the delay. Stopping first
  // also zeroes the delay, which is then set again below.
  stopAutoUploadOnForeground();
  {
    std::lock_guard<std::mutex> lock(trigger_mutex_);
    foreground_upload_delay_seconds_ = delaySeconds;
    foreground_observer_ = NSNotificationCenter::defaultCenter()->addObserverForName(
        UIApplicationWillEnterForegroundNotification, nullptr,
        [self](const std::shared_ptr<NSNotification>& notification) {
          self->applicationWillEnterForeground(notification);
        });
  }
  // Starting counts as entering the foreground.
  applicationWillEnterForeground(nullptr);
}

void JQXTrassenUploader::stopAutoUploadOnForeground() {
  std::shared_ptr<NSNotificationObserverToken> observer;
  {
    std::lock_guard<std::mutex> lock(trigger_mutex_);
    observer = std::move(foreground_observer_);
    foreground_upload_delay_seconds_ = 0;
  }
  if (observer != nullptr) NSNotificationCenter::defaultCenter()->removeObserver(observer);
}

void JQXTrassenUploader::startPeriodicUploadWithTimeInterval(uint64_t intervalSeconds) {
  // The leeway is half the interval, rounded down. For example, 601 seconds gives 300.
  startPeriodicUploadWithTimeInterval(intervalSeconds, intervalSeconds / 2);
}

void JQXTrassenUploader::startPeriodicUploadWithTimeInterval(uint64_t intervalSeconds,
                                                             uint64_t leewaySeconds) {
  // The running timer keeps the uploader.
  auto self =
      platform::objc::OwnedSelf(this, "JQXTrassenUploader::startPeriodicUploadWithTimeInterval");
  // Only one periodic timer runs at a time; a new start replaces the old one.
  stopPeriodicUpload();
  // The timer fires on the main queue because its handler reads UIApplication's state.
  auto timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, dispatch_get_main_queue());
  // Seconds become nanoseconds, so 600 becomes 600,000,000,000. The first tick comes one interval
  // after now, measured on the wall clock.
  const auto interval = static_cast<int64_t>(intervalSeconds * NSEC_PER_SEC);
  dispatch_source_set_timer(timer, dispatch_walltime(nullptr, interval),
                            static_cast<uint64_t>(interval), leewaySeconds * NSEC_PER_SEC);
  dispatch_source_set_event_handler(timer, [self] {
    // Ticks while the app is not active are skipped, not postponed.
    if (UIApplication::sharedApplication()->applicationState() == UIApplicationStateActive) {
      self->uploadWithCompletionHandler(nullptr);
    }
  });
  {
    std::lock_guard<std::mutex> lock(trigger_mutex_);
    // Stored under the lock before resuming, so a concurrent stopPeriodicUpload can find and
    // cancel it.
    timer_ = timer;
  }
  dispatch_resume(timer);
}

void JQXTrassenUploader::stopPeriodicUpload() {
  dispatch_source_t timer;
  {
    std::lock_guard<std::mutex> lock(trigger_mutex_);
    timer = std::move(timer_);
  }
  if (timer != nullptr) dispatch_source_cancel(timer);
}

void JQXTrassenUploader::applicationDidEnterBackground(const std::shared_ptr<NSNotification>&) {
  platform::objc::OwnedSelf(this, "JQXTrassenUploader::applicationDidEnterBackground");
  // A background entry starts a plain run with no handler, under the default upload period.
  uploadWithCompletionHandler(nullptr);
}

void JQXTrassenUploader::applicationWillEnterForeground(const std::shared_ptr<NSNotification>&) {
  // The delayed upload and check keep the uploader.
  auto self = platform::objc::OwnedSelf(this, "JQXTrassenUploader::applicationWillEnterForeground");
  uint64_t delay;
  {
    std::lock_guard<std::mutex> lock(trigger_mutex_);
    // Zero after stopAutoUploadOnForeground, in which case the upload is scheduled with no delay.
    delay = foreground_upload_delay_seconds_;
  }
  // The app state is checked again when the block runs, because the app may have left the
  // foreground during the delay. The true argument makes canUploadNow use the foreground period.
  dispatch_after(dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(delay * NSEC_PER_SEC)),
                 dispatch_get_main_queue(), [self] {
                   if (UIApplication::sharedApplication()->applicationState() ==
                       UIApplicationStateActive) {
                     self->uploadWithCompletionHandler(nullptr, true);
                   }
                 });
  // The check runs on queue_ because collect_for_debug_enabled_ and its timer are changed there,
  // including from finishRun.
  const uint64_t check_delay = flags_->collectForDebugCheckOnForegroundDelaySeconds();
  dispatch_after(
      dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(check_delay * NSEC_PER_SEC)), queue_,
      [self] { self->checkCollectForDebug(); });
}

// ---- Upload calls

void JQXTrassenUploader::uploadWithCompletionHandler(JQXTrassenUploaderCompletionHandler handler) {
  // Plain calls are judged against the default upload period, not the foreground one.
  uploadWithCompletionHandler(std::move(handler), false);
}

void JQXTrassenUploader::uploadWithCompletionHandler(JQXTrassenUploaderCompletionHandler handler,
                                                     bool isOnForeground) {
  // The queue keeps the uploader until the call is answered.
  auto self = platform::objc::OwnedSelf(this, "JQXTrassenUploader::uploadWithCompletionHandler");
  // The process's end waits (within its limit) for the call's step, which may still be queued
  // behind another: a step queued when the queue stops would never run and never answer. Once the
  // end has begun, nothing new can be sent: the call is answered here and starts nothing.
  std::shared_ptr<void> exit_hold = platform::dispatch::HoldExitStop(queue_);
  // A null hold means the exit stop has begun. The caller is answered on its own thread with
  // NSURLErrorCancelled, and no background task is begun.
  if (exit_hold == nullptr) {
    if (handler) handler(false, NSError::errorWithDomain(NSURLErrorDomain, NSURLErrorCancelled));
    return;
  }
  // The call's background task lives in a CallAnswer shared by the wrapper. The expiry handler
  // holds it only weakly, so once the call is answered and the wrapper is gone, expiry does
  // nothing.
  auto answer = std::make_shared<CallAnswer>();
  std::weak_ptr<CallAnswer> weak_answer = answer;
  {
    // Locked while the identifier is stored, so an expiry that fires right after begin waits until
    // the identifier is set before ending it.
    std::lock_guard<std::mutex> lock(answer->mutex);
    answer->task = UIApplication::sharedApplication()->beginBackgroundTaskWithName(
        "JQXTrassenUploader-wrapper", [weak_answer] {
          if (auto expiring = weak_answer.lock()) expiring->EndTask();
        });
  }
  JQXTrassenUploaderCompletionHandler wrapper =
      [answer, handler = std::move(handler)](bool success, std::shared_ptr<NSError> error) {
        // The task ends before the caller's handler runs, and on every answer path: refused,
        // joined or finished.
        answer->EndTask();
        if (handler) handler(success, std::move(error));
      };

  dispatch_async(queue_, [self, wrapper = std::move(wrapper), isOnForeground,
                          exit_hold = std::move(exit_hold)]() mutable {
    exit_hold.reset();  // begun: the end waits for it as for any step under way
    // The Marovic update is considered on every call, even one that only joins a run already under
    // way.
    self->maybeUpdateWithMarovic();
    // A call that arrives during a run joins it and is answered with that run's result in
    // finishRun.
    if (self->is_uploading_) {
      self->pending_handlers_.push_back(wrapper);
      return;
    }
    // Listeners hear first and the writer flushes after, so logs written from the callback are on
    // disk before logFiles lists files.
    for (const auto& listener : self->listeners_) listener->trassenUploaderWillSendLogs(*self);
    self->log_writer_->flush();
    // This is the run's own background task, separate from the call's. Its expiry cancels the
    // whole run.
    if (!self->startBackgroundTask()) {
      wrapper(false, UploaderError(JQXTrassenErrorCodeBackgroundTaskRefused));
      return;
    }
    // Each early exit releases what was already taken, in reverse order, then answers with success
    // false.
    if (!JQXTrassenFileUtility::ensureLogDirectory(self->log_directory_)) {
      self->endBackgroundTask();
      wrapper(false, UploaderError(JQXTrassenErrorCodeLogDirectory));
      return;
    }
    auto lock_file = JQXTrassenFileUtility::uploaderLockFileInLogDirectory(*self->log_directory_);
    // A fresh lock is made for every run and dropped again when the run ends or is refused.
    self->lock_ = self->lock_provider_->makeUploaderLockForFile(*lock_file);
    std::shared_ptr<NSError> lock_error;
    // A provider that gives no lock refuses the run, as a lock that cannot be taken does.
    if (self->lock_ == nullptr || !self->lock_->lock(&lock_error)) {
      self->lock_ = nullptr;
      self->endBackgroundTask();
      wrapper(false, lock_error);
      return;
    }
    // A foreground-triggered call may use a different, typically shorter, period than a plain one.
    const int64_t period = isOnForeground ? self->flags_->onForegroundUploadPeriodMilliseconds()
                                          : self->flags_->defaultUploadPeriodMilliseconds();
    // An upload that is not due is answered with false and a null error, after the lock and the
    // task are released.
    if (!self->canUploadNow(period)) {
      self->lock_->unlock();
      self->lock_ = nullptr;
      self->endBackgroundTask();
      wrapper(false, nullptr);
      return;
    }
    // Flags are refreshed under the lock before the files are listed. The batch choice below and
    // in uploadNext then reads the refreshed value.
    self->flags_->update();
    self->is_uploading_ = true;
    // Handlers restart with this call alone; calls that join later are appended in the branch
    // above.
    self->pending_handlers_ = {wrapper};
    self->pending_log_files_ = self->logFiles();
    self->last_error_ = nullptr;
    // Kept for logUploadTime in finishRun.
    self->start_upload_time_milliseconds_ =
        static_cast<uint64_t>(self->clock_->currentTimeMilliseconds());
    if (self->flags_->batchUpload()) {
      // Grouping happens only in batch mode. Non-batch runs consume pending_log_files_ directly.
      self->pending_batch_log_files_ = groupLogFiles(self->pending_log_files_);
    }
    self->meta_logger_->logFilesWillBeUploaded(self->pending_log_files_);
    // With an empty file list, uploadNext finishes at once and answers true.
    self->uploadNext();
  });
}

void JQXTrassenUploader::cancelUpload() {
  // Ends a run under way as successful, answering every waiting handler with the run's last error.
  // With no run under way, finishRun returns at once.
  dispatch_sync(queue_, [this] { finishUploadAndCallHandlers(); });
}

bool JQXTrassenUploader::startBackgroundTask() {
  // Its expiry must reach the uploader to cancel the run.
  std::weak_ptr<JQXTrassenUploader> weak =
      platform::objc::OwnedSelf(this, "JQXTrassenUploader::startBackgroundTask");
  // Held weakly so the system's expiry handler does not keep the uploader alive. On expiry the run
  // is cancelled first, then the task is ended on queue_.
  background_task_id_ = UIApplication::sharedApplication()->beginBackgroundTaskWithName(
      "JQXTrassenUploader", [weak] {
        auto self = weak.lock();
        if (self == nullptr) return;
        self->cancelUpload();
        dispatch_sync(self->queue_, [&self] { self->endBackgroundTask(); });
      });
  // False when the system refuses the task; the run then stops before touching files.
  return background_task_id_ != UIBackgroundTaskInvalid;
}

void JQXTrassenUploader::endBackgroundTask() {
  // Safe to call twice: the second call finds the identifier already invalid.
  if (background_task_id_ == UIBackgroundTaskInvalid) return;
  UIApplication::sharedApplication()->endBackgroundTask(background_task_id_);
  background_task_id_ = UIBackgroundTaskInvalid;
}

// ---- Checks and file selection

std::unique_ptr<JQXUploaderState> JQXTrassenUploader::uploaderState() const {
  // With no directory, an empty state is returned, so every time in it reads 0.
  if (log_directory_ == nullptr) return std::make_unique<JQXUploaderState>();
  return JQXTrassenFileUtility::uploaderStateInLogDirectory(*log_directory_);
}

bool JQXTrassenUploader::canUploadNow(int64_t periodMilliseconds) {
  // An open collect-for-debug window skips both the service back-off and the period.
  if (collect_for_debug_enabled_) return true;
  if (log_directory_ == nullptr) return false;
  auto state = uploaderState();
  const int64_t now = clock_->currentTimeMilliseconds();
  if (now < state->next_upload_time_milliseconds()) return false;  // the service's back-off
  // Example: with the last upload at 1000 and a period of 600000, a run is due through this branch
  // from 601001 on. At 601000 the fast tier below decides.
  if (now > SaturatingAdd(state->last_default_upload_time_milliseconds(), periodMilliseconds)) {
    return true;
  }
  // Files of the fast tier do not wait for the period.
  auto tier = log_directory_->URLByAppendingPathComponent("2", true);
  bool is_directory = false;
  if (!NSFileManager::defaultManager()->fileExistsAtPath(tier->path(), &is_directory) ||
      !is_directory) {
    return false;
  }
  auto contexts = JQXTrassenFileUtility::directoryContents(*tier);
  // An unreadable tier folder means not due. An unreadable context folder is merely skipped.
  if (!contexts.has_value()) return false;
  for (const auto& context_folder : *contexts) {
    auto entries = JQXTrassenFileUtility::directoryContents(*context_folder);
    if (!entries.has_value()) continue;
    for (const auto& entry : *entries) {
      // No context is needed just to decide eligibility, so null is passed.
      if (logFileIfEligibleForUpload(entry, nullptr) != nullptr) return true;
    }
  }
  return false;
}

// Walks the log directory, then the tier folders that IsTierFolderName accepts, then context
// folders, then files. A folder whose context file is missing or unparsable is skipped whole, so
// its files are neither sent nor aged out.
void JQXTrassenUploader::forEachEligibleLogFile(
    const std::function<void(const std::shared_ptr<JQXLogFile>& file)>& visit) {
  if (log_directory_ == nullptr) return;
  auto tiers = JQXTrassenFileUtility::directoryContents(*log_directory_);
  if (!tiers.has_value()) return;
  for (const auto& tier : *tiers) {
    if (!IsTierFolderName(tier->lastPathComponent())) continue;
    auto folders = JQXTrassenFileUtility::directoryContents(*tier);
    if (!folders.has_value()) continue;
    for (const auto& folder : *folders) {
      auto bytes = NSDataWithContentsOfURL(*folder->URLByAppendingPathComponent("context"),
                                           nullptr);
      if (!bytes.has_value()) continue;
      auto context = std::make_shared<JQXLogContext>();
      // The byte count is cast to int for the protobuf parse call.
      if (!context->ParseFromArray(bytes->data(), static_cast<int>(bytes->size()))) {
        platform::utility::LogError(__func__, "Could not parse context file: %@",
                                    {"the bytes of " + folder->path() + "/context are no context"});
        continue;
      }
      auto entries = JQXTrassenFileUtility::directoryContents(*folder);
      if (!entries.has_value()) continue;
      for (const auto& entry : *entries) {
        // Every file in a folder shares that folder's parsed context.
        if (auto file = logFileIfEligibleForUpload(entry, context)) visit(file);
      }
    }
  }
}

// Example: a meta counters file plus one other file gives both. Only meta counters files gives an
// empty list, which uploadNext answers at once.
JQXLogFiles JQXTrassenUploader::logFiles() {
  JQXLogFiles files;
  bool has_other_source = false;
  forEachEligibleLogFile([&](const std::shared_ptr<JQXLogFile>& file) {
    files.push_back(file);
    // The context is never null here, because forEachEligibleLogFile passes the parsed one.
    if (file->context()->log_source() != kMetaCountersLogSource) has_other_source = true;
  });
  // The meta counters never make a run by themselves; they travel with other files.
  if (!has_other_source) files.clear();
  return files;
}

std::shared_ptr<JQXLogFile> JQXTrassenUploader::logFileIfEligibleForUpload(
    const std::shared_ptr<NSURL>& url, const std::shared_ptr<const JQXLogContext>& context) {
  platform::objc::RequireArgument(url, "JQXTrassenUploader::logFileIfEligibleForUpload", "url");
  // Only the writer's log files: never the "context" file, a hidden temporary of an atomic write
  // or anything else in the folder, which are neither sent nor deleted.
  if (!JQXTrassenFileUtility::isLogFileName(url->lastPathComponent())) return nullptr;
  // May give null, and the entry is then skipped without being deleted.
  auto file = JQXLogFile::initWithContext(context, url);
  if (file == nullptr) return nullptr;
  const int64_t now = clock_->currentTimeMilliseconds();
  const int64_t cutoff = flags_->logFileAgeCutoffMilliseconds();
  // A cutoff of 0 or less turns ageing off. Example: with a cutoff of 86400000 and a file created
  // at 1000, the file is deleted from now = 86401001 on. It is counted by the meta logger before
  // removal.
  if (cutoff > 0 && now > SaturatingAdd(file->creationTimeMilliseconds(), cutoff)) {
    meta_logger_->logDeletingOverTTLLogFiles({file});
    if (!NSFileManager::defaultManager()->removeItemAtURL(*url, nullptr)) {
      platform::utility::LogError(__func__, "Could not delete a file we just read! File: %@",
                                  {url->description()});
    }
    return nullptr;
  }
  // A ".tmp" file is skipped until kOpenLogFileAgeMilliseconds (1200000, so 20 minutes) after its
  // creation. After that it is taken as finished and sent.
  if (url->pathExtension() == "tmp" &&
      now <= SaturatingAdd(file->creationTimeMilliseconds(), kOpenLogFileAgeMilliseconds)) {
    return nullptr;
  }
  return file;
}

std::shared_ptr<JQXLogContext> JQXTrassenUploader::batchContextFromContext(
    const JQXLogContext& context) {
  // Only the identity fields and the tier are copied, and the log source becomes the batched one.
  // Files from different sources with equal identity therefore share one batch.
  auto batch = std::make_shared<JQXLogContext>();
  if (context.has_obfuscated_hollin_id()) {
    batch->set_obfuscated_hollin_id(context.obfuscated_hollin_id());
  }
  if (context.has_pseudonymous_id()) batch->set_pseudonymous_id(context.pseudonymous_id());
  if (context.has_is_anonymous()) batch->set_is_anonymous(context.is_anonymous());
  // Tier 2 becomes 0 and other tiers are kept, so tier 2 and tier 0 files of one identity fall
  // into one group.
  if (context.has_qos_tier()) batch->set_qos_tier(context.qos_tier() == 2 ? 0 : context.qos_tier());
  batch->set_log_source(static_cast<LogRequest_LogSource>(kBatchedRequestLogSource));
  return batch;
}

JQXTrassenUploader::LogFileGroups JQXTrassenUploader::groupLogFiles(const JQXLogFiles& logFiles) {
  // Each entry must pass RequireLogFiles before grouping, because every file's context is
  // dereferenced below.
  RequireLogFiles(logFiles, "JQXTrassenUploader::groupLogFiles", "an entry of logFiles", true);
  LogFileGroups groups;
  std::map<std::string, size_t> index_of;  // by the context's deterministic encoding
  for (const auto& file : logFiles) {
    auto batch = batchContextFromContext(*file->context());
    // Groups are keyed by the serialized batch context and keep first-seen order, as do the files
    // within them. Example: contexts X, Y, X give [X: files 1 and 3, Y: file 2].
    auto [it, inserted] = index_of.emplace(JQXLogContextSerialization(*batch), groups.size());
    if (inserted) groups.emplace_back(batch, JQXLogFiles{});
    groups[it->second].second.push_back(file);
  }
  return groups;
}

// ---- Running

void JQXTrassenUploader::uploadNext() {
  // A run ended by cancelUpload or by exit goes no further, even if a step for it is still queued.
  if (!is_uploading_) return;
  if (flags_->batchUpload()) {
    if (!pending_batch_log_files_.empty()) {
      // Batches are taken from the front. Single files are taken from the back, so the last listed
      // file is sent first.
      auto [context, files] = std::move(pending_batch_log_files_.front());
      pending_batch_log_files_.erase(pending_batch_log_files_.begin());
      uploadBatch(context, files);
      return;
    }
  } else if (!pending_log_files_.empty()) {
    auto file = pending_log_files_.back();
    pending_log_files_.pop_back();
    uploadNonBatch(file);
    return;
  }
  // Nothing left: the run ends as successful, passing whatever last_error_ the requests set.
  finishUploadAndCallHandlers();
}

void JQXTrassenUploader::finishUploadAndCallHandlers() { finishRun(true); }

// Reads the same flag as uploadNext, so the answer matches what uploadNext would do next.
bool JQXTrassenUploader::hasNextUpload() const {
  return flags_->batchUpload() ? !pending_batch_log_files_.empty() : !pending_log_files_.empty();
}

void JQXTrassenUploader::cutOffRunAtExit() {
  if (!is_uploading_) return;
  // The files not sent stay for a later run; the host learns that this one did not deliver them.
  last_error_ = NSError::errorWithDomain(NSURLErrorDomain, NSURLErrorCancelled);
  finishRun(false);
}

void JQXTrassenUploader::uploadNextLater() {
  // Each next upload starts in a new queue step, not inside the step that finished the previous
  // one.
  auto self = platform::objc::OwnedSelf(this, "JQXTrassenUploader::uploadNextLater");
  // The end waits (within its limit) for the block that goes on with the run: a block still
  // queued when the queue stops would never run, and the run would never answer.
  std::shared_ptr<void> exit_hold = platform::dispatch::HoldExitStop(queue_);
  if (exit_hold == nullptr) {
    // The process ends: the run goes no further.
    if (hasNextUpload()) {
      cutOffRunAtExit();
    } else {
      finishUploadAndCallHandlers();
    }
    return;
  }
  dispatch_async(
      queue_, [self = std::move(self), exit_hold = std::move(exit_hold)] { self->uploadNext(); });
}

void JQXTrassenUploader::finishRun(bool success) {
  if (!is_uploading_) return;
  // Logging, flushing the counters, stopping the fetcher and cleaning up all happen before the
  // lock is released. This file clean-up therefore runs while this uploader still holds the
  // directory.
  meta_logger_->logUploadTime(start_upload_time_milliseconds_,
                              static_cast<uint64_t>(clock_->currentTimeMilliseconds()),
                              last_error_);
  if (flags_->shouldFlushMetaCounters()) meta_logger_->flushCountersToLogger();
  if (current_fetcher_ != nullptr) current_fetcher_->stopFetching();
  cleanupOldLogFiles();
  cleanupEmptyDirectories();
  if (lock_ != nullptr) lock_->unlock();
  endBackgroundTask();
  // Handlers are moved out and run before is_uploading_ is cleared. A call they start is queued
  // with dispatch_async, so it sees the reset state.
  auto handlers = std::move(pending_handlers_);
  auto error = last_error_;
  for (const auto& handler : handlers) handler(success, error);
  is_uploading_ = false;
  lock_ = nullptr;
  pending_handlers_.clear();
  pending_log_files_.clear();
  pending_batch_log_files_.clear();
  current_fetcher_ = nullptr;
  last_error_ = nullptr;
  // Checked at the end of every run, so a window that opened or closed is noticed even without a
  // foreground entry.
  checkCollectForDebug();
}

void JQXTrassenUploader::maybeUpdateWithMarovic() {
  const int64_t now = clock_->currentTimeMilliseconds();
  // At most one update per marovicUpdatePeriodMilliseconds. The time is stored before registering,
  // so a failed update also waits a full period.
  if (now < SaturatingAdd(last_marovic_update_time_milliseconds_,
                          flags_->marovicUpdatePeriodMilliseconds())) {
    return;
  }
  last_marovic_update_time_milliseconds_ = now;
  // CallAnswer is reused only as a holder for the update's background task. It ends when
  // registration fails or when the sync answers.
  auto task = std::make_shared<CallAnswer>();
  std::weak_ptr<CallAnswer> weak_task = task;
  {
    std::lock_guard<std::mutex> lock(task->mutex);
    task->task = UIApplication::sharedApplication()->beginBackgroundTaskWithName(
        "JQXTrassenUploader-MarovicUpdate", [weak_task] {
          if (auto expiring = weak_task.lock()) expiring->EndTask();
        });
  }
  const std::string package = flags_->marovicPackageName();
  auto marovic = marovic_;
  // Null when the authorizer is not a ZQLMarovicAccountService, and passed on as it is.
  auto accounts = std::dynamic_pointer_cast<ZQLMarovicAccountService>(authorizer_);
  // Registers version 1 of the flag-named package under the meta counters log source. Syncing
  // happens only after registration succeeds.
  marovic_->registerPackage(
      package, /*version=*/1, {kMetaCountersLogSource}, std::nullopt,
      [task, package, marovic, accounts](std::shared_ptr<NSError> error) {
        if (error != nullptr) {
          platform::utility::LogError("maybeUpdateWithMarovic",
                                      "Error registering to marovic for package %@: %@",
                                      {package, error->description()});
          task->EndTask();
          return;
        }
        marovic->syncExperimentsWithServer(
            accounts, [task](bool, std::shared_ptr<NSError>) { task->EndTask(); });
      });
}

// ---- Collect for debug

void JQXTrassenUploader::setCollectForDebugExpiryTimeMilliseconds(int64_t expiryTimeMilliseconds) {
  // Runs on queue_, so it never interleaves with a run reading the state file.
  dispatch_sync(queue_, [&] {
    if (log_directory_ == nullptr) return;  // no state file to keep the window in
    auto state = uploaderState();
    const int64_t now = clock_->currentTimeMilliseconds();
    // The start is reset when no window has started yet or the old one has ended. Example: start
    // 1000, expiry 5000, now 3000 and new expiry 9000 keep start 1000. At now = 6000 the start
    // becomes 6000.
    if (state->collect_for_debug_start_time_milliseconds() == 0 ||
        state->collect_for_debug_expiry_time_milliseconds() < now) {
      state->set_collect_for_debug_start_time_milliseconds(now);
    }
    state->set_collect_for_debug_expiry_time_milliseconds(expiryTimeMilliseconds);
    // An expiry of 0 closes the window, because no now is below 0, and clears the start as well.
    if (expiryTimeMilliseconds == 0) state->set_collect_for_debug_start_time_milliseconds(0);
    if (JQXTrassenFileUtility::ensureLogDirectory(log_directory_)) {
      // Written atomically, so readers see either the old state or the new one. This method does
      // not itself call checkCollectForDebug; the new window takes effect at the next check.
      std::string bytes = state->SerializeAsString();
      NSDataWriteToURL(std::vector<uint8_t>(bytes.begin(), bytes.end()),
                       *JQXTrassenFileUtility::uploaderStateFileInLogDirectory(*log_directory_),
                       NSDataWritingAtomic, nullptr);
    }
  });
}

void JQXTrassenUploader::checkCollectForDebug() {
  // Acts only on transitions. An unchanged state leaves the timer as it is.
  auto state = uploaderState();
  const bool enabled =
      JQXUploaderStateIsCollectForDebugEnabled(*state, clock_->currentTimeMilliseconds());
  if (enabled && !collect_for_debug_enabled_) {
    // The window's timer keeps nothing but must reach the uploader.
    platform::objc::OwnedSelf(this, "JQXTrassenUploader::checkCollectForDebug");
    startCollectForDebugPeriodicUpload();
    collect_for_debug_enabled_ = true;
  } else if (!enabled && collect_for_debug_enabled_) {
    // The flag is cleared before the timer stops, so canUploadNow stops bypassing the period at
    // once.
    collect_for_debug_enabled_ = false;
    stopCollectForDebugPeriodicUpload();
  }
}

void JQXTrassenUploader::startCollectForDebugPeriodicUpload() {
  std::weak_ptr<JQXTrassenUploader> weak =
      platform::objc::OwnedSelf(this, "JQXTrassenUploader::startCollectForDebugPeriodicUpload");
  stopCollectForDebugPeriodicUpload();
  const uint64_t interval_seconds = flags_->collectForDebugUploadIntervalSeconds();
  const auto interval = static_cast<int64_t>(interval_seconds * NSEC_PER_SEC);
  // Unlike the periodic timer, this one fires on queue_, does not check the app state, and holds
  // the uploader only weakly.
  collect_for_debug_timer_ = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, queue_);
  // The leeway is half the interval, so 60 seconds gives 30 seconds of leeway.
  dispatch_source_set_timer(collect_for_debug_timer_, dispatch_walltime(nullptr, interval),
                            static_cast<uint64_t>(interval),
                            interval_seconds / 2 * NSEC_PER_SEC);
  dispatch_source_set_event_handler(collect_for_debug_timer_, [weak] {
    if (auto self = weak.lock()) self->uploadWithCompletionHandler(nullptr);
  });
  dispatch_resume(collect_for_debug_timer_);
}

void JQXTrassenUploader::stopCollectForDebugPeriodicUpload() {
  // Safe when no timer runs, so startCollectForDebugPeriodicUpload can call it first.
  if (collect_for_debug_timer_ == nullptr) return;
  dispatch_source_cancel(collect_for_debug_timer_);
  collect_for_debug_timer_ = nullptr;
}
