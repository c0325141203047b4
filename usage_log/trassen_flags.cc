/*
 * Supplies the usage-logging library's settings and its per-log-source QoS tier overrides. Each
 * setting getter goes through number(), which gets the package's flag set from allFlags() and
 * reads one flag with a compiled-in default. allFlags() makes that set under mutex_ on first use,
 * unless one was injected. Nothing is cached, so a new flag value shows up on the next call.
 * Sampling rules are kept as one message flag per log source, in a map behind the same mutex.
 * JQXQosTierOverrides reads the uploader's state file at construction into a map from log source
 * to tier.
 */
#include "usage_log/trassen_flags.h"

#include "platform/foundation/ns_bundle.h"
#include "usage_log/file_utility.h"

// Built with no flag set, so the package's own set is made on the first allFlags call; the
// function-local static is initialised once even when threads race to it.
std::shared_ptr<JQXTrassenFlags> JQXTrassenFlags::sharedInstance() {
  // Never destroyed: the uploader's and the writer's queues may still read it while the process's
  // static objects go.
  static const auto& shared = *new std::shared_ptr<JQXTrassenFlags>(initWithMarovicFlags(nullptr));
  return shared;
}

std::shared_ptr<JQXTrassenFlags> JQXTrassenFlags::initWithMarovicFlags(
    std::shared_ptr<ZQLMarovicFlagsProtocol> flags) {
  return std::make_shared<JQXTrassenFlags>(std::move(flags));
}

std::string JQXTrassenFlags::marovicPackageName() {
  // The prefix constant, then "#", then the main bundle's identifier; the defaults test checks
  // that prefix and that the name differs from the store's own package name.
  return std::string(kJQXTrassenFlagsPackagePrefix) + "#" +
         NSBundle::mainBundle()->bundleIdentifier();
}

std::shared_ptr<ZQLMarovicFlagsProtocol> JQXTrassenFlags::allFlags() {
  // Held across the check and the creation, so concurrent first callers share one set; a set
  // passed to the constructor is never replaced.
  std::lock_guard<std::mutex> lock(mutex_);
  if (all_flags_ == nullptr) {
    all_flags_ = ZQLMarovicFlags::initWithPackageName(marovicPackageName(), "",
                                                      ZQLMarovic::sharedInstance(), false);
  }
  return all_flags_;
}

void JQXTrassenFlags::update() { allFlags()->update(); }

std::optional<std::string> JQXTrassenFlags::serverToken() { return allFlags()->serverToken(); }

ZQLMarovicNumber JQXTrassenFlags::number(const char* name, ZQLMarovicNumber defaultValue) {
  // Every read takes mutex_ through allFlags; with an empty store the default comes back, as the
  // defaults test shows.
  return allFlags()->numberForFlagName(name, defaultValue);
}

namespace {
// Wrap a default in the store's number type, so each getter states its default in one expression.
ZQLMarovicNumber I(int64_t value) { return ZQLMarovicNumber::Integer(value); }
ZQLMarovicNumber B(bool value) { return ZQLMarovicNumber::Boolean(value); }
}  // namespace

int64_t JQXTrassenFlags::autoUploadPeriodSeconds() {
  return number("auto_upload_period_seconds", I(900)).longLongValue();
}
int64_t JQXTrassenFlags::autoUploadLeewaySeconds() {
  return number("auto_upload_leeway_seconds", I(300)).longLongValue();
}
int64_t JQXTrassenFlags::autoUploadOnForegroundDelaySeconds() {
  return number("auto_upload_on_foreground_delay_seconds", I(45)).longLongValue();
}
int64_t JQXTrassenFlags::defaultUploadPeriodMilliseconds() {
  // 900000 ms is 900 s, the same span as autoUploadPeriodSeconds' default.
  return number("default_upload_period_milliseconds", I(900000)).longLongValue();
}
int64_t JQXTrassenFlags::onForegroundUploadPeriodMilliseconds() {
  return number("on_foreground_upload_period_milliseconds", I(14400000)).longLongValue();
}
int64_t JQXTrassenFlags::unmeteredOrDailyPeriodMilliseconds() {
  return number("unmetered_or_daily_period_milliseconds", I(86400000)).longLongValue();
}
int64_t JQXTrassenFlags::marovicUpdatePeriodMilliseconds() {
  return number("marovic_update_period_milliseconds", I(7200000)).longLongValue();
}
int64_t JQXTrassenFlags::directoryConsideredOldPeriodMilliseconds() {
  // 1209600000 ms is 14 days; the log file cutoff below, 604800000 ms, is 7 days.
  return number("directory_considered_old_period_milliseconds", I(1209600000)).longLongValue();
}
int64_t JQXTrassenFlags::logFileAgeCutoffMilliseconds() {
  return number("log_file_age_cutoff_milliseconds", I(604800000)).longLongValue();
}
int64_t JQXTrassenFlags::maxMetaCountersCount() {
  return number("max_meta_counters_count", I(200)).longLongValue();
}
int64_t JQXTrassenFlags::maxStorageSizeBytes() {
  // 10485760 bytes is 10 × 1024 × 1024.
  return number("max_storage_size_bytes", I(10485760)).longLongValue();
}
bool JQXTrassenFlags::shouldLogMetaCounters() {
  return number("log_meta_counters", B(true)).boolValue();
}
bool JQXTrassenFlags::shouldFlushMetaCounters() {
  return number("flush_meta_counters", B(true)).boolValue();
}
bool JQXTrassenFlags::shouldLogMetaEvents() {
  return number("log_meta_events", B(true)).boolValue();
}
bool JQXTrassenFlags::batchUpload() { return number("batch_upload_v2", B(true)).boolValue(); }
bool JQXTrassenFlags::shouldSampleAllLogSources() {
  return number("sample_all_log_sources", B(false)).boolValue();
}
uint64_t JQXTrassenFlags::collectForDebugUploadIntervalSeconds() {
  return number("collect_for_debug_upload_interval_seconds", I(5)).unsignedLongLongValue();
}
uint64_t JQXTrassenFlags::collectForDebugCheckOnForegroundDelaySeconds() {
  // The flag's name is spelt this way in the service's configuration.
  return number("collect_for_debug_check_on_forground_delay_seconds", I(10))
      .unsignedLongLongValue();
}
bool JQXTrassenFlags::logSamplingRulesEnabled() {
  return number("enable_log_sampling_rules", B(false)).boolValue();
}

std::shared_ptr<const LogSamplingRules> JQXTrassenFlags::logSamplingRulesForLogSource(
    int64_t logSource) {
  std::shared_ptr<ZQLMarovicMessageFlag> flag;
  {
    // Fetched before locking: allFlags takes mutex_ itself, and std::mutex is not recursive, so
    // calling it under the lock would deadlock.
    std::shared_ptr<ZQLMarovicFlagsProtocol> flags = allFlags();
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] inserts a null slot for a new source, which is filled just below; the flag object
    // then stays for later calls, so the test sees the same parsed message twice.
    auto& slot = log_source_to_sampling_rules_[logSource];
    if (slot == nullptr) {
      slot = std::make_shared<ZQLMarovicMessageFlag>(
          "sampling_rules_for_log_source_" + std::to_string(logSource), nullptr,
          LogSamplingRules::default_instance(), std::move(flags));
    }
    flag = slot;
  }
  // The flag parses with LogSamplingRules' prototype, so the message is one.
  return std::static_pointer_cast<const LogSamplingRules>(flag->message());
}

// --- JQXQosTierOverrides -------------------------------------------------------------------------

std::shared_ptr<JQXQosTierOverrides> JQXQosTierOverrides::initWithLogDirectory(
    std::shared_ptr<NSURL> url) {
  return std::make_shared<JQXQosTierOverrides>(std::move(url));
}

JQXQosTierOverrides::JQXQosTierOverrides(std::shared_ptr<NSURL> url)
    : log_directory_(std::move(url)) {
  // Loaded here, so a new object reflects the file as it is now; loadFromFile can be called again
  // to reread it.
  loadFromFile();
}

void JQXQosTierOverrides::loadFromFile() {
  // Built in a local map and moved in at the end, so the old overrides are replaced whole; with no
  // directory the result is empty.
  std::map<int64_t, int64_t> overrides;
  if (log_directory_ != nullptr) {
    auto state = JQXTrassenFileUtility::uploaderStateInLogDirectory(*log_directory_);
    if (state->has_qos_tier()) {
      for (const QosTierConfiguration& entry : state->qos_tier().qos_tier_configuration()) {
        // Map assignment lets a later entry win: entries (700,1), (103,3), (700,2) leave 700→2 and
        // 103→3.
        overrides[entry.log_source()] = entry.qos_tier();
      }
    }
  }
  overrides_ = std::move(overrides);
}

std::optional<int64_t> JQXQosTierOverrides::overrideForLogSource(int64_t logSource) const {
  auto it = overrides_.find(logSource);
  if (it == overrides_.end()) return std::nullopt;
  return it->second;
}
