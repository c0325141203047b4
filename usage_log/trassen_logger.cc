/*
 * Builds usage-log events and hands them to the shared log writer. JQXTrassenLogEvent holds one
 * event's fields and keeps an anonymous event free of the account id, the tovrick override,
 * experiment IDs and tokens. It also copies itself and turns into a LogEvent message. Every
 * JQXTrassenLogger factory funnels into completeFields, which fills the default directory, adds
 * transformers and refuses missing arguments. newEvent stamps an event with the logger's source,
 * account and QoS tier. log drops the event when logging is off globally, the source is unknown or
 * there is no directory. JQXFakeTrassenLogger keeps events in memory instead.
 */
#include "usage_log/trassen_logger.h"

#include <atomic>

#include "platform/foundation/assertion_handler.h"
#include "platform/foundation/ns_file_manager.h"
#include "platform/objc/null_argument.h"
#include "platform/utility/base_logger.h"
#include "usage_base/experiment_ids.pb.h"
#include "usage_log/file_utility.h"
#include "usage_log/log_transformers.h"
#include "usage_log/log_writer.h"

using platform::utility::LogError;

// --- JQXTrassenLogEvent --------------------------------------------------------------------------

std::shared_ptr<JQXTrassenLogEvent> JQXTrassenLogEvent::initWithLogSource(
    int64_t logSource, bool isAnonymous, int64_t eventTimeMilliseconds,
    int64_t eventUptimeMilliseconds, int64_t eventTimeZoneOffsetSeconds) {
  return std::make_shared<JQXTrassenLogEvent>(logSource, isAnonymous, eventTimeMilliseconds,
                                              eventUptimeMilliseconds,
                                              eventTimeZoneOffsetSeconds);
}

std::shared_ptr<JQXTrassenLogEvent> JQXTrassenLogEvent::initWithLogSource(
    int64_t logSource, bool isAnonymous, const std::shared_ptr<JQXClockProtocol>& clock) {
  // RequireArgument refuses a null clock with std::invalid_argument naming this call, before any
  // read.
  platform::objc::RequireArgument(clock, "JQXTrassenLogEvent::initWithLogSource", "clock");
  int64_t time = clock->currentTimeMilliseconds();
  // The uptime is taken against the boot time, so it moves with the event's wall time.
  int64_t uptime = time - clock->bootTimeMilliseconds();
  return initWithLogSource(logSource, isAnonymous, time, uptime, clock->timezoneOffsetSeconds());
}

std::shared_ptr<JQXTrassenLogEvent> JQXTrassenLogEvent::initWithLogSource(int64_t logSource,
                                                                          bool isAnonymous) {
  // Events made this way take their times from the system clock.
  return initWithLogSource(logSource, isAnonymous,
                           std::shared_ptr<JQXClockProtocol>(JQXSystemClock::systemClock()));
}

std::shared_ptr<JQXTrassenLogEvent> JQXTrassenLogEvent::initWithLogSource(int64_t logSource) {
  return initWithLogSource(logSource, false);
}

void JQXTrassenLogEvent::setIsAnonymousLog(bool isAnonymousLog) {
  is_anonymous_log_ = isAnonymousLog;
  // Turning anonymity on clears the identifying fields; turning it off brings none of them back.
  if (isAnonymousLog) {
    obfuscated_hollin_id_.clear();
    tovrick_override_.reset();
    experiment_ids_.reset();
    experiment_tokens_.reset();
  }
}

void JQXTrassenLogEvent::setObfuscatedHollinID(const std::optional<std::string>& id) {
  // A missing id and the literal "none" both store the empty string.
  std::string value = id.value_or("");
  if (value == "none") value.clear();
  // On an anonymous event, any non-empty id is refused: the setter asserts, logs the error and
  // leaves the field as it was.
  if (is_anonymous_log_ && !id.value_or("").empty()) {
    NSAssert(false, "Cannot log obfuscatedHollinID when isAnonymousLog is YES.");
    LogError(__PRETTY_FUNCTION__, "Cannot log obfuscatedHollinID when isAnonymousLog is YES.");
    return;
  }
  obfuscated_hollin_id_ = value;
}

void JQXTrassenLogEvent::setTovrickOverride(const std::optional<std::string>& tovrickOverride) {
  if (is_anonymous_log_) {
    NSAssert(false, "Cannot set tovrick override when isAnonymousLog is YES.");
    LogError(__PRETTY_FUNCTION__, "Cannot set tovrick override when isAnonymousLog is YES.");
    return;
  }
  tovrick_override_ = tovrickOverride;
}

void JQXTrassenLogEvent::addExperimentIDs(const std::vector<int32_t>& experimentIDs) {
  if (is_anonymous_log_) {
    NSAssert(false, "Cannot add experiment IDs when isAnonymousLog is YES.");
    LogError(__PRETTY_FUNCTION__, "Cannot add experiment IDs when isAnonymousLog is YES.");
    return;
  }
  // Emplace makes the list present even when an empty vector is added, so toLogEventProto then
  // writes experiment IDs with an empty device blob.
  if (!experiment_ids_) experiment_ids_.emplace();
  experiment_ids_->insert(experiment_ids_->end(), experimentIDs.begin(), experimentIDs.end());
}

void JQXTrassenLogEvent::addExperimentID(int32_t experimentID) {
  if (is_anonymous_log_) {
    NSAssert(false, "Cannot add experiment IDs when isAnonymousLog is YES.");
    LogError(__PRETTY_FUNCTION__, "Cannot add experiment IDs when isAnonymousLog is YES.");
    return;
  }
  if (!experiment_ids_) experiment_ids_.emplace();
  experiment_ids_->push_back(experimentID);
}

void JQXTrassenLogEvent::addExperimentTokens(
    std::shared_ptr<const ZQLMarovicExperimentTokens> tokens) {
  // A null token set is ignored before the anonymity check, so it never asserts.
  if (tokens == nullptr) return;
  if (is_anonymous_log_) {
    NSAssert(false, "Cannot add experiment tokens when isAnonymousLog is YES.");
    LogError(__PRETTY_FUNCTION__, "Cannot add experiment tokens when isAnonymousLog is YES.");
    return;
  }
  if (!experiment_tokens_) experiment_tokens_.emplace();
  experiment_tokens_->push_back(std::move(tokens));
}

void JQXTrassenLogEvent::addTestCodes(const std::vector<int32_t>& testCodes) {
  // Unlike experiment IDs, test codes are accepted on anonymous events and are not cleared by
  // setIsAnonymousLog.
  if (!test_codes_) test_codes_.emplace();
  test_codes_->insert(test_codes_->end(), testCodes.begin(), testCodes.end());
}

void JQXTrassenLogEvent::addTestCode(int32_t testCode) {
  if (!test_codes_) test_codes_.emplace();
  test_codes_->push_back(testCode);
}

void JQXTrassenLogEvent::setNetworkConnectionInfo(
    std::shared_ptr<const NetworkConnectionInfo> value) {
  // Stores a copy, so later changes to the caller's message do not reach the event; the copy is
  // const and shared by event copies.
  if (value != nullptr) value = std::make_shared<const NetworkConnectionInfo>(*value);
  network_connection_info_ = std::move(value);
}

std::shared_ptr<JQXTrassenLogEvent> JQXTrassenLogEvent::copy() const {
  auto event = initWithLogSource(log_source_, is_anonymous_log_, event_time_milliseconds_,
                                 event_uptime_milliseconds_, event_time_zone_offset_seconds_);
  event->obfuscated_hollin_id_ = obfuscated_hollin_id_;
  if (extension_ != nullptr) {
    // New plus CheckTypeAndMergeFrom gives a deep copy of the same message type, so the two
    // events' extensions are independent.
    std::shared_ptr<google::protobuf::MessageLite> copy(extension_->New());
    copy->CheckTypeAndMergeFrom(*extension_);
    event->extension_ = std::move(copy);
  }
  event->extension_data_ = extension_data_;
  event->component_id_ = component_id_;
  event->qos_tier_ = qos_tier_;
  event->event_code_ = event_code_;
  event->event_flow_id_ = event_flow_id_;
  event->is_user_initiated_ = is_user_initiated_;
  event->client_visual_elements_ = client_visual_elements_;
  event->network_connection_info_ = network_connection_info_;
  event->test_id_ = test_id_;
  if (!is_anonymous_log_) event->tovrick_override_ = tovrick_override_;
  // The ID, code and token lists are copied by value, but the tokens inside them are shared
  // pointers.
  event->experiment_ids_ = experiment_ids_;
  event->test_codes_ = test_codes_;
  event->experiment_tokens_ = experiment_tokens_;
  return event;
}

std::unique_ptr<LogEvent> JQXTrassenLogEvent::toLogEventProto() const {
  auto proto = std::make_unique<LogEvent>();
  proto->set_event_time_ms(event_time_milliseconds_);
  proto->set_event_uptime_ms(event_uptime_milliseconds_);
  proto->set_timezone_offset_seconds(event_time_zone_offset_seconds_);
  if (component_id_) proto->set_component_id(*component_id_);
  // A zero event code, a zero flow ID and a false user-initiated flag are left unset rather than
  // written.
  if (event_code_ != 0) proto->set_event_code(event_code_);
  if (event_flow_id_ != 0) proto->set_event_flow_id(event_flow_id_);
  if (is_user_initiated_) proto->set_is_user_initiated(true);
  if (client_visual_elements_) proto->set_client_ve(*client_visual_elements_);
  if (network_connection_info_) {
    *proto->mutable_network_connection_info() = *network_connection_info_;
  }
  // A message extension wins over raw extension bytes; when both are set, the bytes are ignored.
  if (extension_ != nullptr) {
    proto->set_source_extension(extension_->SerializeAsString());
  } else if (extension_data_) {
    proto->set_source_extension(*extension_data_);
  }
  if (test_codes_) {
    for (int32_t code : *test_codes_) proto->add_test_code(code);
  }
  if (test_id_) proto->set_test_id(*test_id_);
  // Anonymous events get no tovrick cookie and no experiment IDs, whatever the fields hold; an
  // empty override is skipped too.
  if (!is_anonymous_log_) {
    if (tovrick_override_ && !tovrick_override_->empty()) {
      proto->set_tovrick_cookie_override(*tovrick_override_);
    }
    std::shared_ptr<YRXExperimentIds> ids;
    if (experiment_tokens_) {
      // Token-derived IDs take the event's account id as the second argument.
      ids = ZQLMarovicExperimentTokens::experimentIDsWithTokensArray(*experiment_tokens_,
                                                                    obfuscated_hollin_id_);
    }
    if (experiment_ids_) {
      YRXDeviceExperimentIds device;
      for (int32_t id : *experiment_ids_) device.add_always(id);
      if (ids == nullptr) ids = std::make_shared<YRXExperimentIds>();
      // Explicit IDs go into a device-IDs blob as always-on IDs; set_clear_blob overwrites any
      // clear blob the token-derived IDs carried.
      ids->set_clear_blob(device.SerializeAsString());
    }
    if (ids != nullptr) *proto->mutable_experiment_ids() = *ids;
  }
  return proto;
}

// --- JQXTrassenLogger ----------------------------------------------------------------------------

namespace {

// Shared by every logger in the process: log reads the atomic without the lock, while setEnabled
// and isEnabled take the mutex around their access.
std::mutex enabled_mutex;
std::atomic<bool> logging_enabled{true};

// dynamic_cast also matches subclasses of T, so a caller's subclass of the sampler stops the
// default one being added.
template <typename T>
bool Contains(const JQXTrassenLogTransformers& list) {
  for (const auto& transformer : list) {
    if (dynamic_cast<T*>(transformer.get()) != nullptr) return true;
  }
  return false;
}

}  // namespace

std::optional<JQXTrassenLogger::Fields> JQXTrassenLogger::completeFields(
    int64_t logSource, const std::optional<std::string>& obfuscatedHollinID, bool isAnonymous,
    const std::optional<JQXTrassenLogTransformers>& logTransformers,
    std::shared_ptr<NSURL> logDirectory, std::shared_ptr<JQXClockProtocol> clock,
    std::shared_ptr<ZRBPseudonymousIDStore> pseudonymousIDStore) {
  // No directory is no misuse: a host without the app group that set no default has none, and
  // its logger drops its events (log) instead of ending the process here. A logger of a silent
  // source looks quietly, leaving the missing app group for the next other lookup to say.
  if (logDirectory == nullptr) {
    // A silent source uses the quiet lookup; if no directory is found, the null is kept and log
    // later drops this logger's events.
    logDirectory = JQXLogWriter::failsSilently(logSource)
                       ? JQXTrassenFileUtility::defaultLogDirectoryQuietly()
                       : JQXTrassenFileUtility::defaultLogDirectory();
  }
  JQXTrassenLogTransformers transformers = logTransformers.value_or(JQXTrassenLogTransformers());
  // A sampler is put first in the list when the caller gave none; one already given stays where it
  // is.
  if (!Contains<JQXLogSampler>(transformers)) {
    transformers.insert(transformers.begin(), JQXLogSampler::init());
  }
  // Anonymous loggers get no Marovic transformer by default, but one passed in is kept.
  if (!isAnonymous && !Contains<JQXMarovicLogTransformer>(transformers)) {
    transformers.push_back(JQXMarovicLogTransformer::init());
  }
  // These checks come after the defaults above, so the directory lookup happens even for a call
  // that is then refused; each refusal asserts and returns none, so the factory gives null.
  if (!obfuscatedHollinID) {
    NSAssert(false,
             "obfuscatedHollinID must not be nil. Pass kJQXTrassenNoAccount for no account.");
    return std::nullopt;
  }
  // Only the full factory can pass none here: the shorter ones pass a list, even an empty one.
  if (!logTransformers) {
    NSAssert(false, "logTransformers must not be nil.");
    return std::nullopt;
  }
  if (clock == nullptr) {
    NSAssert(false, "clock must not be nil.");
    return std::nullopt;
  }
  if (pseudonymousIDStore == nullptr) {
    NSAssert(false, "pseudonymousIDStore must not be nil.");
    return std::nullopt;
  }
  // An anonymous logger stores an empty account id; the directory is remade as a directory file
  // URL of its own path, or stays null.
  return Fields{logSource,
                isAnonymous ? std::string() : *obfuscatedHollinID,
                isAnonymous,
                std::move(transformers),
                logDirectory ? NSURL::fileURLWithPath(logDirectory->path(), true) : nullptr,
                std::move(clock),
                std::move(pseudonymousIDStore)};
}

// The clock is checked again because Fields can reach the constructor without going through
// completeFields; a null clock is refused with std::invalid_argument.
JQXTrassenLogger::JQXTrassenLogger(Fields fields)
    : is_anonymous_(fields.isAnonymous),
      log_source_(fields.logSource),
      log_directory_(std::move(fields.logDirectory)),
      obfuscated_hollin_id_(std::move(fields.obfuscatedHollinID)),
      clock_(platform::objc::RequireArgument(fields.clock, "JQXTrassenLogger::JQXTrassenLogger",
                                             "fields.clock")),
      log_transformers_(std::move(fields.logTransformers)),
      pseudonymous_id_store_(std::move(fields.pseudonymousIDStore)) {}

std::shared_ptr<JQXTrassenLogger> JQXTrassenLogger::initWithLogSource(
    int64_t logSource, const std::optional<std::string>& obfuscatedHollinID, bool isAnonymous,
    const std::optional<JQXTrassenLogTransformers>& logTransformers,
    std::shared_ptr<NSURL> logDirectory, std::shared_ptr<JQXClockProtocol> clock,
    std::shared_ptr<ZRBPseudonymousIDStore> pseudonymousIDStore) {
  auto fields = completeFields(logSource, obfuscatedHollinID, isAnonymous, logTransformers,
                               std::move(logDirectory), std::move(clock),
                               std::move(pseudonymousIDStore));
  // Null when completeFields refused an argument.
  if (!fields) return nullptr;
  return std::make_shared<JQXTrassenLogger>(std::move(*fields));
}

std::shared_ptr<JQXTrassenLogger> JQXTrassenLogger::initWithLogSource(
    int64_t logSource, const std::optional<std::string>& obfuscatedHollinID, bool isAnonymous,
    std::shared_ptr<NSURL> logDirectory, const JQXTrassenLogTransformers& logTransformers) {
  return initWithLogSource(logSource, obfuscatedHollinID, isAnonymous, logTransformers,
                           std::move(logDirectory), JQXSystemClock::systemClock(),
                           ZRBPseudonymousIDStore::sharedInstance());
}

std::shared_ptr<JQXTrassenLogger> JQXTrassenLogger::initWithLogSource(int64_t logSource) {
  // No account, not anonymous, the default directory, and an empty list that completeFields fills
  // with the sampler and the Marovic transformer.
  return initWithLogSource(logSource, kJQXTrassenNoAccount, false, nullptr, {});
}

std::shared_ptr<JQXTrassenLogger> JQXTrassenLogger::initWithLogSource(
    int64_t logSource, const std::optional<std::string>& obfuscatedHollinID) {
  return initWithLogSource(logSource, obfuscatedHollinID, false, nullptr, {});
}

std::shared_ptr<JQXTrassenLogger> JQXTrassenLogger::initWithLogSource(
    int64_t logSource, const std::optional<std::string>& obfuscatedHollinID,
    std::shared_ptr<NSURL> logDirectory) {
  return initWithLogSource(logSource, obfuscatedHollinID, false, std::move(logDirectory), {});
}

std::shared_ptr<JQXTrassenLogger> JQXTrassenLogger::initWithLogSource(
    int64_t logSource, const std::optional<std::string>& obfuscatedHollinID,
    std::shared_ptr<NSURL> logDirectory, const JQXTrassenLogTransformers& logTransformers) {
  return initWithLogSource(logSource, obfuscatedHollinID, false, std::move(logDirectory),
                           logTransformers);
}

std::shared_ptr<JQXTrassenLogger> JQXTrassenLogger::initAnonymousLoggerWithLogSource(
    int64_t logSource) {
  // Anonymous: events carry no account id and get no Marovic transformer by default.
  return initWithLogSource(logSource, kJQXTrassenNoAccount, true, nullptr, {});
}

std::shared_ptr<JQXTrassenLogEvent> JQXTrassenLogger::newEvent() const {
  // Times come from the logger's clock, so a test clock fixes them.
  auto event = JQXTrassenLogEvent::initWithLogSource(log_source_, is_anonymous_, clock_);
  // For an anonymous logger this id is empty, so the setter's anonymity check lets it through.
  event->setObfuscatedHollinID(obfuscated_hollin_id_);
  event->setQosTier(qosTier());
  return event;
}

void JQXTrassenLogger::log(std::shared_ptr<JQXTrassenLogEvent> event) {
  // With logging off, events vanish without being counted or reported.
  if (!logging_enabled.load()) return;
  if (event != nullptr && !JQXLogWriter::isKnownLogSource(event->logSource())) {
    // No log context can name the source: refuse, and say so once per logger.
    JQXLogWriter::countRefusedEvent(event->logSource());
    // exchange returns the old value, so only this logger's first unknown-source event logs an
    // error; every refused event is still counted.
    if (!reported_unknown_log_source_.exchange(true)) {
      LogError(__PRETTY_FUNCTION__, "Unknown log source %lld, dropping its logs.",
               {static_cast<long long>(event->logSource())});
    }
    return;
  }
  if (event != nullptr && log_directory_ == nullptr) {
    // Made where no default log directory was to be had: nothing can be written. Said once
    // per logger, naming its source, so a host learns which of its loggers loses its events;
    // a silent source says nothing.
    if (!JQXLogWriter::failsSilently(log_source_) && !reported_missing_directory_.exchange(true)) {
      LogError(__PRETTY_FUNCTION__,
               "Could not access log directory, dropping logs of log source %lld.",
               {static_cast<long long>(log_source_)});
    }
    return;
  }
  // Passes on this logger's ID store, directory, clock and transformers; a null event gets past
  // both checks above and reaches this call as well.
  JQXLogWriter::sharedInstance()->writeLog(std::move(event), pseudonymous_id_store_,
                                           log_directory_, clock_, log_transformers_);
}

void JQXTrassenLogger::logWithExtension(
    std::shared_ptr<const google::protobuf::MessageLite> extension) {
  auto event = newEvent();
  // The extension goes on a fresh event from newEvent, so it carries the logger's stamps.
  event->setExtension(std::move(extension));
  log(std::move(event));
}

void JQXTrassenLogger::logWithBlock(const std::function<void(JQXTrassenLogEvent&)>& block) {
  // A null block is refused with std::invalid_argument before any event is made.
  platform::objc::RequireArgument(block, "JQXTrassenLogger::logWithBlock", "block");
  auto event = newEvent();
  // The block edits the event before log applies its checks, so it can change the code or QoS tier
  // but cannot get past the enable check.
  block(*event);
  log(std::move(event));
}

void JQXTrassenLogger::setEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(enabled_mutex);
  // Global: affects every logger, including ones already made.
  logging_enabled.store(enabled);
}

bool JQXTrassenLogger::isEnabled() {
  std::lock_guard<std::mutex> lock(enabled_mutex);
  return logging_enabled.load();
}

void JQXTrassenLogger::setDefaultDirectory(std::shared_ptr<NSURL> url) {
  JQXTrassenFileUtility::setDefaultDirectory(std::move(url));
}

void JQXTrassenLogger::useLocalCachesDirectory() {
  std::shared_ptr<NSError> error;
  auto caches = NSFileManager::defaultManager()->URLForDirectory(NSCachesDirectory,
                                                                 NSUserDomainMask, nullptr, true,
                                                                 &error);
  // On failure the default directory stays as it was and the error is logged.
  if (caches == nullptr) {
    LogError(__PRETTY_FUNCTION__, "Could not create caches directory: %@", {error});
    return;
  }
  // The caches URL with a JQXTrassenLogger subfolder appended, marked as a directory.
  setDefaultDirectory(caches->URLByAppendingPathComponent("JQXTrassenLogger", true));
}

void JQXTrassenLogger::addGlobalLogTransformer(
    std::shared_ptr<JQXTrassenLogTransformer> transformer) {
  // Forwards to the writer's global list; it is not added to any logger's own list.
  JQXLogWriter::addGlobalLogTransformer(std::move(transformer));
}

// --- JQXFakeTrassenLogger ------------------------------------------------------------------------

std::shared_ptr<JQXFakeTrassenLogger> JQXFakeTrassenLogger::initWithLogSource(
    int64_t logSource, const std::optional<std::string>& obfuscatedHollinID,
    std::shared_ptr<NSURL> logDirectory) {
  // Never anonymous and on the system clock; the empty list still gets the sampler and the Marovic
  // transformer, and the directory is defaulted as for a real logger.
  auto fields = completeFields(logSource, obfuscatedHollinID, false, JQXTrassenLogTransformers(),
                               std::move(logDirectory), JQXSystemClock::systemClock(),
                               ZRBPseudonymousIDStore::sharedInstance());
  if (!fields) return nullptr;
  return std::make_shared<JQXFakeTrassenLogger>(std::move(*fields));
}

std::shared_ptr<JQXFakeTrassenLogger> JQXFakeTrassenLogger::initWithLogSource(
    int64_t logSource, const std::optional<std::string>& obfuscatedHollinID) {
  return initWithLogSource(logSource, obfuscatedHollinID, nullptr);
}

void JQXFakeTrassenLogger::log(std::shared_ptr<JQXTrassenLogEvent> event) {
  // Records every event, null ones included, with no enable, source or directory check.
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(event));
}

std::vector<std::shared_ptr<JQXTrassenLogEvent>> JQXFakeTrassenLogger::logEvents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy taken under the lock, so callers can iterate over it while others log.
  return events_;
}

std::vector<std::shared_ptr<JQXTrassenLogEvent>> JQXFakeTrassenLogger::logEventsWithEventCode(
    int32_t code) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<JQXTrassenLogEvent>> matching;
  for (const auto& event : events_) {
    // Null events are skipped, and the logging order is kept.
    if (event != nullptr && event->eventCode() == code) matching.push_back(event);
  }
  return matching;
}

void JQXFakeTrassenLogger::clearLoggedEvents() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}
