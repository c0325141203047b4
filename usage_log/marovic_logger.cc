/*
 * Implements the flag store's usage logger. A maker registered during static initialization builds
 * loggers with no directory and no flags. The factory attaches an auto-counter set that calls back
 * into the logger. Switches read the current flags, copied under the mutex, and fall back to their
 * defaults while no flags are set. Operation events and each counter set handed back become one
 * event through logWithLogSource, stamped with experiment tokens and written by the shared log
 * writer.
 */
#include "usage_log/marovic_logger.h"

#include "platform/objc/null_argument.h"
#include "usage_log/file_utility.h"
#include "usage_log/log_writer.h"
#include "usage_log/trassen_logger.h"

namespace {

// Returns true only so that its call can initialize the exported constant below, which runs the
// registration during static initialization.
bool InstallFlagStoreLogger() {
  ZQLMarovicLoggerProtocol::setMaker(
      [](std::shared_ptr<JQXClockProtocol> clock,
         std::shared_ptr<ZRBPseudonymousIDStore> ids) -> std::shared_ptr<ZQLMarovicLoggerProtocol> {
        // The logger reads the store's own flags, which the store makes.
        return ZQLMarovicLogger::initWithClock(std::move(clock), nullptr, std::move(ids), nullptr);
      });
  return true;
}

}  // namespace

// Every flag store made by default logs through usage logging. The CMake target asks the linker
// for this name, so the object stays in binaries that never name the logger.
extern "C" const bool qm_flag_store_logs_to_usage_log = InstallFlagStoreLogger();

std::shared_ptr<ZQLMarovicLogger> ZQLMarovicLogger::initWithClock(
    std::shared_ptr<JQXClockProtocol> clock, std::shared_ptr<NSURL> trassenLogDirectory,
    std::shared_ptr<ZRBPseudonymousIDStore> pseudonymousIDStore,
    std::shared_ptr<ZQLMarovicFlagsProtocol> flags) {
  // Checked before make_shared, so a null clock throws before any object exists; the constructor
  // repeats the check for direct construction.
  platform::objc::RequireArgument(clock, "ZQLMarovicLogger::initWithClock", "clock");
  auto logger = std::make_shared<ZQLMarovicLogger>(clock, std::move(trassenLogDirectory),
                                                   std::move(pseudonymousIDStore),
                                                   std::move(flags));
  // The counter set takes the logger itself as its delegate, so it can only be attached once the
  // shared_ptr exists; a logger built by the constructor directly keeps auto_counters_ null.
  logger->auto_counters_ = JQXTrassenAutoCounters::initWithDelegate(logger, clock, true);
  return logger;
}

ZQLMarovicLogger::ZQLMarovicLogger(std::shared_ptr<JQXClockProtocol> clock,
                                   std::shared_ptr<NSURL> trassenLogDirectory,
                                   std::shared_ptr<ZRBPseudonymousIDStore> pseudonymousIDStore,
                                   std::shared_ptr<ZQLMarovicFlagsProtocol> flags)
    : flags_(std::move(flags)),
      clock_((platform::objc::RequireArgument(clock, "ZQLMarovicLogger::ZQLMarovicLogger", "clock"),
              std::move(clock))),
      pseudonymous_id_store_(std::move(pseudonymousIDStore)),
      trassen_log_directory_(std::move(trassenLogDirectory)) {}

std::shared_ptr<ZQLMarovicFlagsProtocol> ZQLMarovicLogger::flags() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flags_;
}

void ZQLMarovicLogger::setFlags(std::shared_ptr<ZQLMarovicFlagsProtocol> flags) {
  std::lock_guard<std::mutex> lock(mutex_);
  flags_ = std::move(flags);
}

ZQLMarovicNumber ZQLMarovicLogger::Number(const char* name, ZQLMarovicNumber defaultValue) const {
  // Copies the pointer under the mutex and queries it after unlocking, so the lookup never holds
  // mutex_ and a concurrent setFlags cannot release the flags mid-query.
  auto flags = this->flags();
  if (flags == nullptr) return defaultValue;
  return flags->numberForFlagName(name, defaultValue);
}

bool ZQLMarovicLogger::logEvents() {
  return Number("log_events", ZQLMarovicNumber::Boolean(true)).boolValue();
}

bool ZQLMarovicLogger::shouldLogCounters() {
  return Number("log_counters", ZQLMarovicNumber::Boolean(true)).boolValue();
}

int64_t ZQLMarovicLogger::maxCounterCount() {
  return Number("api_counters_max_count", ZQLMarovicNumber::Integer(200)).longLongValue();
}

void ZQLMarovicLogger::logOperationEventWithExtension(
    std::shared_ptr<const ZQLMarovicLogEvent> event, int32_t eventCode) {
  // Only operation events are gated here; counters follow their own switch.
  if (!logEvents()) return;
  logWithLogSource(kZQLMarovicOperationLogSource, std::move(event), eventCode);
}

void ZQLMarovicLogger::increaseCounterWithName(const std::string& name, int64_t bucket,
                                               int64_t amount) {
  // Null for a logger made directly by the constructor, so its increments are dropped.
  if (auto_counters_ != nullptr) {
    auto_counters_->increaseCounterWithName(name, nullptr, bucket, amount);
  }
}

void ZQLMarovicLogger::flushCountersToLogger() {
  if (auto_counters_ != nullptr) auto_counters_->flushCountersToLogger();
}

void ZQLMarovicLogger::logCounters(const std::shared_ptr<JQXTrassenCounters>& counters) {
  platform::objc::RequireArgument(counters, "ZQLMarovicLogger::logCounters", "counters");
  // Reads and resets the counters; no value means nothing to write. Each set becomes its own event
  // with no event code.
  auto sets = counters->countersProtosAndReset(true);
  if (!sets.has_value()) return;
  for (const auto& set : *sets) logWithLogSource(kZQLMarovicCountersLogSource, set, std::nullopt);
}

void ZQLMarovicLogger::logWithLogSource(
    int64_t logSource, std::shared_ptr<const google::protobuf::MessageLite> extension,
    std::optional<int32_t> eventCode) {
  auto event = JQXTrassenLogEvent::initWithLogSource(logSource, false, clock_);
  if (eventCode.has_value()) event->setEventCode(*eventCode);
  event->setExtension(std::move(extension));
  // Experiment tokens are attached only while flags are set and report tokens.
  if (auto flags = this->flags()) {
    if (auto tokens = flags->tokens()) event->addExperimentTokens(tokens);
  }
  std::shared_ptr<NSURL> directory;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Resolved on the first write and cached for later writes; the copy taken under the lock lets
    // the write itself run unlocked.
    if (trassen_log_directory_ == nullptr) {
      trassen_log_directory_ = JQXTrassenFileUtility::defaultLogDirectory();
    }
    directory = trassen_log_directory_;
  }
  JQXLogWriter::sharedInstance()->writeLog(event, pseudonymous_id_store_, directory, clock_, {});
}
