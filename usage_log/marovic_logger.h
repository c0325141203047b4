// The flag store's own usage logging, the logger usage logging installs for the flag store
// (experiment_flags/marovic_logger_protocol.h): one usage-log event (log source 69) per store
// operation, whose event code names the operation and whose extension is a ZQLMarovicLogEvent,
// written through the process's log writer into the default log directory. The switch "log_events"
// of the store's own flag package turns the events off.
//
//   logger->logOperationEventWithExtension(event, ZQLMarovicLogEvent::CommitConfig);
//   logger->increaseCounterWithName("FlatFile-Commit");
//
// Counters go to an auto-flushing counter set of the usage log, of which the logger is the
// delegate: "log_counters" false drops increments, and every "api_counters_max_count" increments
// (200 by default) the counter sets are written as events of log source 70, one per set. They
// are also written when the app enters the background or terminates.
//
// Reading a switch or the events' tokens waits until the store's own flags have loaded, so the
// logger must not be called on a queue that serves the store's callbacks before that.
//
// The logger never hands itself out: one no shared_ptr owns (made with the constructor and kept by
// value, as a member or in a std::unique_ptr) serves every call. It has no counter set, so its
// increments count nothing; its events and the counter sets handed to it are written.
//
// Null arguments: the clock must not be null (the factory and the constructor refuse it with
// std::invalid_argument naming the call, platform/objc/null_argument.h), nor the counter set
// handed to logCounters. The others are allowed: no directory means the default log directory
// (read at the first write), no pseudonymous-identifier store that events carry no pseudonymous
// identifier, and no flags (also through setFlags) that every switch reads its default, with no
// experiment tokens, until setFlags gives the logger flags; the flag store gives its own flags
// to a logger that has none.
#ifndef USAGE_LOG_MAROVIC_LOGGER_H_
#define USAGE_LOG_MAROVIC_LOGGER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <google/protobuf/message_lite.h>

#include "experiment_flags/flag_store_log_event.pb.h"
#include "experiment_flags/marovic_flags.h"
#include "experiment_flags/marovic_logger_protocol.h"
#include "usage_log/auto_counters.h"
#include "usage_base/pseudonymous_id_store.h"
#include "usage_base/system_clock.h"

class ZQLMarovicLogger : public ZQLMarovicLoggerProtocol,
                         public JQXTrassenAutoCountersDelegate,
                         public std::enable_shared_from_this<ZQLMarovicLogger> {
 public:
  static std::shared_ptr<ZQLMarovicLogger> initWithClock(
      std::shared_ptr<JQXClockProtocol> clock, std::shared_ptr<NSURL> trassenLogDirectory,
      std::shared_ptr<ZRBPseudonymousIDStore> pseudonymousIDStore,
      std::shared_ptr<ZQLMarovicFlagsProtocol> flags);
  ~ZQLMarovicLogger() override = default;

  void logOperationEventWithExtension(std::shared_ptr<const ZQLMarovicLogEvent> event,
                                      int32_t eventCode) override;
  void increaseCounterWithName(const std::string& name) { increaseCounterWithName(name, 0, 1); }
  void increaseCounterWithName(const std::string& name, int64_t bucket, int64_t amount) override;
  void flushCountersToLogger() override;

  bool logEvents();
  bool shouldLogCounters() override;
  int64_t maxCounterCount() override;
  // Called by the counter set: writes each counter set as one event of log source 70.
  void logCounters(const std::shared_ptr<JQXTrassenCounters>& counters) override;

  // Writes one event of `logSource` carrying `extension` and, when given, `eventCode`.
  void logWithLogSource(int64_t logSource,
                        std::shared_ptr<const google::protobuf::MessageLite> extension,
                        std::optional<int32_t> eventCode);

  std::shared_ptr<ZQLMarovicFlagsProtocol> flags() const override;
  const std::shared_ptr<JQXTrassenAutoCounters>& autoCounters() const { return auto_counters_; }
  void setFlags(std::shared_ptr<ZQLMarovicFlagsProtocol> flags) override;

  // The factory above; an object made directly has no counter set (see the opening paragraph).
  ZQLMarovicLogger(std::shared_ptr<JQXClockProtocol> clock,
                   std::shared_ptr<NSURL> trassenLogDirectory,
                   std::shared_ptr<ZRBPseudonymousIDStore> pseudonymousIDStore,
                   std::shared_ptr<ZQLMarovicFlagsProtocol> flags);

 private:
  // A number flag of the store's package; `defaultValue` while the logger has no flags.
  ZQLMarovicNumber Number(const char* name, ZQLMarovicNumber defaultValue) const;

  std::shared_ptr<ZQLMarovicFlagsProtocol> flags_;  // guarded by mutex_
  const std::shared_ptr<JQXClockProtocol> clock_;
  const std::shared_ptr<ZRBPseudonymousIDStore> pseudonymous_id_store_;
  std::shared_ptr<JQXTrassenAutoCounters> auto_counters_;
  mutable std::mutex mutex_;
  std::shared_ptr<NSURL> trassen_log_directory_;  // guarded by mutex_
};

#endif  // USAGE_LOG_MAROVIC_LOGGER_H_
