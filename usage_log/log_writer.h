// The log writer: the one object of the process that turns usage events into log files.
//
// Loggers hand it events (trassen_logger.h). On its serial queue "JQXLogWriter" it applies the
// log directory's QoS tier overrides, runs the logger's transformers, works out the event's
// context (account, log source, pseudonymous identifier, client information, tier, anonymity,
// app registry code) and appends the event to the open file of that context:
//
//   D/T/B-H/"context"   the context's encoding (H = its MD5 in hex, T its tier, B the bundle id)
//   D/T/B-H/N.tmp       the file being written: records of a varint length and a LogEvent
//   D/T/B-H/N           a finished file, renamed when closed
//
// N is a new globally unique string for every file (JQXTrassenFileUtility::newLogFileName); the
// "context" file is written atomically. At its first write into a directory the writer removes
// the hidden temporaries of atomic writes there whose process no longer runs (a process killed
// while it wrote a "context" file leaves one); those of running processes stay.
//
// A record is one buffer handed to one write() as soon as the event is written, so an event
// whose write succeeded is in the file even if the process dies right after, and a file holds
// whole records only: after a failed or short write the file is cut back to its last whole
// record, closed, and the event is dropped (logged); the next event opens a new file. A file is
// closed when it is older than ten minutes at the next event of its context, at every flush and
// when the app enters the background, comes to the foreground or terminates; it keeps its ".tmp"
// name when it is closed twenty minutes or more after it was made, which is how the uploader
// finds it. While writes are pending the writer holds one background task, "JQXLogWriter".
// No write waits for the main queue, so a host that runs no main loop gets its files as soon as
// one that does: the context's accessibility state is read on the writer's queue, from the cache
// the main thread keeps (client_info.h) or, while no main thread has filled it, from the platform.
// At most kMaxQueuedWrites events wait to be written: while that many wait (a stuck disk, a slow
// transformer), new events are dropped, and the first of each run of drops is logged.
// When the process ends normally, the write under way ends before static objects go and no other
// starts (platform/dispatch/stop_at_exit.h): events still queued then are not written. The
// writer's queue stops before the flag store's, so a write that waits for the store's experiment
// tokens or flags gets them and ends. The host's own clean-up at exit (its exit handlers, the
// destructors of its static objects) may find the writer's queue stopped: then flush and
// applicationWillTerminate close the open files on the calling thread once a write still under way
// has ended (when that write outlasts the end's limit, they return without closing them, as
// platform/dispatch/stop_at_exit.h says of such syncs). waitForQueueToFinish returns as soon as
// no write runs any longer (the events still queued are not written), or once the end's limit
// (kExitStopLimit from the end's beginning) has run out: called after that, it returns at once,
// also while a write still runs, be it one that outlasts the limit or one that began since the end
// began (flush and applicationWillTerminate wait for the latter). Such a write may make the log
// folder again after a clean-up removed it. None of them waits for ever.
//
// The writer hands itself to its queue, so a writer no shared_ptr owns (kept by value, as a member
// or in a std::unique_ptr) never queues anything: writeLog, invalidateOverridesInLogDirectory,
// applicationDidEnterBackground and applicationWillEnterForeground throw
// platform::objc::NotOwnedBySharedPtr (platform/objc/shared_self.h) on the caller's thread before
// they count a write, begin a background task or touch a file. flush, applicationWillTerminate and
// waitForQueueToFinish wait for the queue and work; such a writer has nothing to close, and its
// queue is always found empty. Only a writer made by the factories observes the application's
// notifications.
//
// Problems drop the one event concerned and are logged at error level through the shared base
// logger; nothing reaches the logger, and the process never stops. A missing log directory (none
// given and no default one: every event of a host without the app group) is logged once per
// writer, by the first event it drops for that reason, together with the missing app group
// (JQXTrassenFileUtility::defaultLogDirectory, once per process). Events of log source 327 fail
// silently (failsSilently): they look for the default directory quietly and spend neither once,
// so the first other event dropped after them still says both texts. An event whose log source
// is not a value of the log-source enumeration is refused and counted (isKnownLogSource).
//
// Null arguments. writeLog reports a null event or clock to the assertion handler (whose default
// stops the process, naming the call); a null pseudonymous-identifier store means no
// pseudonymous identifier, a null directory the default log directory, and a null transformer in
// the list is skipped. A null URL in invalidateOverridesInLogDirectory does nothing.
// JQXLogOutputStream::initWithURL reports a null URL or clock to the assertion handler and
// answers null; its constructor refuses them with std::invalid_argument naming the call and the
// parameter (platform/objc/null_argument.h).
#ifndef USAGE_LOG_LOG_WRITER_H_
#define USAGE_LOG_LOG_WRITER_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/dispatch.h"
#include "platform/foundation/ns_notification_center.h"
#include "platform/uikit/ui_application.h"
#include "usage_base/client_info.h"
#include "usage_log/log_local.pb.h"
#include "usage_log/trassen_flags.h"
#include "usage_log/trassen_logger.h"

// The deterministic encoding of a context: what the "context" file holds and what identifies the
// context (equality, folder digest).
std::string JQXLogContextSerialization(const JQXLogContext& context);
// The MD5 of that encoding as 32 lower-case hex digits.
std::string JQXLogContextHashForFilePath(const JQXLogContext& context);

// One log file being written.
class JQXLogOutputStream {
 public:
  // Opens destination + ".tmp" for writing (an existing file is truncated); null when it cannot
  // be opened.
  static std::shared_ptr<JQXLogOutputStream> initWithURL(std::shared_ptr<NSURL> url,
                                                         std::shared_ptr<JQXClockProtocol> clock);
  ~JQXLogOutputStream();

  // Appends one record with one write(). False when the stream is closed or the write failed
  // (the file is then cut back to its last whole record).
  bool writeLogEvent(const LogEvent& event);
  // Closes the file and renames it to its final name when it is younger than 1,200,000 ms.
  void closeAndMaybeRename();

  bool isClosed() const { return is_closed_; }
  int64_t creationTimeMilliseconds() const { return creation_time_milliseconds_; }
  int64_t bytesWritten() const { return bytes_written_; }
  const std::shared_ptr<NSURL>& destination() const { return destination_; }
  const std::shared_ptr<NSURL>& temporaryFile() const { return temporary_file_; }

  // Takes `fd`, open for writing on destination + ".tmp"; whole as made, like initWithURL's. A
  // refused null leaves `fd` to the caller.
  JQXLogOutputStream(std::shared_ptr<NSURL> destination, int fd,
                     std::shared_ptr<JQXClockProtocol> clock);

 private:
  bool is_closed_ = false;
  const int64_t creation_time_milliseconds_;
  int64_t bytes_written_ = 0;
  // The file's size after the last whole record.
  int64_t good_size_ = 0;
  const std::shared_ptr<NSURL> destination_;
  const std::shared_ptr<NSURL> temporary_file_;
  int fd_;
  const std::shared_ptr<JQXClockProtocol> clock_;
};

class JQXLogWriter : public std::enable_shared_from_this<JQXLogWriter> {
 public:
  // The process's writer, made at the first call.
  static std::shared_ptr<JQXLogWriter> sharedInstance();
  // A writer of its own (tests); it observes the application notifications while it lives.
  static std::shared_ptr<JQXLogWriter> init();
  ~JQXLogWriter();

  // How many events may wait to be written; more are dropped.
  static constexpr long kMaxQueuedWrites = 4096;

  // Queues the event; returns at once. A missing directory means the default log directory; an
  // anonymous event never reads the pseudonymous identifier.
  void writeLog(std::shared_ptr<JQXTrassenLogEvent> event,
                std::shared_ptr<ZRBPseudonymousIDStore> pseudonymousID,
                std::shared_ptr<NSURL> logDirectory, std::shared_ptr<JQXClockProtocol> clock,
                const JQXTrassenLogTransformers& logTransformers);
  // Closes every open file; returns when they are closed. Not from the writer's queue.
  void flush();
  // The next write into the directory reads its overrides again.
  void invalidateOverridesInLogDirectory(std::shared_ptr<NSURL> url);
  // Blocks until no write or flush is pending; while the process ends, no longer than the end's
  // limit (see above).
  void waitForQueueToFinish();
  // Refused: there are no process-wide transformers.
  static void addGlobalLogTransformer(std::shared_ptr<JQXTrassenLogTransformer> transformer);

  // Whether a log context can name `logSource`: it is a value of the log-source enumeration.
  // An event of any other source is refused (loggers report the first they refuse) and counted
  // per source until the meta logger takes the counts for its counter of dropped events.
  static bool isKnownLogSource(int64_t logSource);
  // Whether events of `logSource` fail without a word (327, LoggingDemo): nothing about them is
  // logged, and they spend none of the "said once" texts that other events would say.
  static bool failsSilently(int64_t logSource);
  static void countRefusedEvent(int64_t logSource);
  // The refused events per log source since the previous call.
  static std::map<int64_t, int64_t> takeRefusedEventCounts();

  void applicationDidEnterBackground();
  void applicationWillEnterForeground();
  void applicationWillTerminate();

  // A writer of the host's own (by value, as a member, in a std::unique_ptr) observes no
  // notification; see the opening paragraph for what it serves.
  JQXLogWriter();

 private:
  void startObserving();
  void startPendingLogOperation();
  void endPendingLogOperation();
  // Counts a write in, or refuses it while kMaxQueuedWrites are queued (logging the first
  // refusal of a run); endPendingWrite() counts it out.
  bool startPendingWrite();
  void endPendingWrite();
  void writeLogInternal(const std::shared_ptr<JQXTrassenLogEvent>& event,
                        const std::shared_ptr<ZRBPseudonymousIDStore>& pseudonymousID,
                        std::shared_ptr<NSURL> logDirectory,
                        const std::shared_ptr<JQXClockProtocol>& clock,
                        const JQXTrassenLogTransformers& logTransformers);
  std::shared_ptr<JQXLogOutputStream> outputStreamForContext(
      const JQXLogContext& context, const std::string& key, const NSURL& logDirectory,
      const std::shared_ptr<JQXClockProtocol>& clock, bool silent);
  std::shared_ptr<JQXLogOutputStream> createOutputStreamForContext(
      const JQXLogContext& context, const std::string& key, const NSURL& logDirectory,
      const std::shared_ptr<JQXClockProtocol>& clock, bool silent);
  void flushInternal();
  // Counts a flush in and queues it; the queue keeps `self` until it is done.
  void flushLater(std::shared_ptr<JQXLogWriter> self);

  // The pending-operation count and the background task, guarded by pending_mutex_.
  std::mutex pending_mutex_;
  std::condition_variable pending_condition_;
  long pending_ = 0;
  UIBackgroundTaskIdentifier background_task_ = UIBackgroundTaskInvalid;
  // Writes queued and not finished, and whether the last event was refused for their number;
  // also guarded by pending_mutex_.
  long queued_writes_ = 0;
  bool dropping_ = false;

  dispatch_queue_t queue_;
  // Log directory path -> context encoding -> open file.
  std::map<std::string, std::map<std::string, std::shared_ptr<JQXLogOutputStream>>> output_streams_;
  JQXClientInfoMaker client_info_maker_;
  std::map<std::string, std::shared_ptr<JQXQosTierOverrides>> overrides_;
  // The log directories this writer has swept of stale temporaries (at its first write there).
  std::set<std::string> swept_directories_;
  std::vector<std::shared_ptr<NSNotificationObserverToken>> observers_;
  // Unknown log sources this writer has reported (events that did not come through a logger).
  std::set<int64_t> reported_unknown_log_sources_;
  // Set by the first event that was dropped for want of a log directory and reported (never by
  // a silent one).
  bool reported_missing_directory_ = false;
};

#endif  // USAGE_LOG_LOG_WRITER_H_
