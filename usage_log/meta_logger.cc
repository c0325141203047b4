/*
 * Turns each observation of an upload run into increments of named counters on auto_counters_. The
 * bucket holds the measured value, and where a context is known, a dimension built from that
 * context goes with it. The factory checks the settings and clock, builds the logger, then makes
 * its counter set with a weak reference back to it as delegate. The set asks its delegate whether
 * to count, how many increments to hold, and where to send a full set. logCounters forwards those
 * sets to the wrapped logger, and every observation goes through Count, which does nothing while
 * no counter set is attached.
 */
#include "usage_log/meta_logger.h"

#include <map>
#include <string>

#include "platform/foundation/device.h"
#include "platform/utility/base_logger.h"
#include "usage_log/log_writer.h"
#include "usage_log/trassen_uploader_internal.h"

std::shared_ptr<JQXTrassenMetaLogger> JQXTrassenMetaLogger::initWithLogger(
    std::shared_ptr<JQXTrassenLogger> logger, std::shared_ptr<JQXTrassenFlags> flags) {
  // Same as the clocked factory, with the system clock.
  return initWithLogger(std::move(logger), std::move(flags), JQXSystemClock::systemClock());
}

std::shared_ptr<JQXTrassenMetaLogger> JQXTrassenMetaLogger::initWithLogger(
    std::shared_ptr<JQXTrassenLogger> logger, std::shared_ptr<JQXTrassenFlags> flags,
    std::shared_ptr<JQXClockProtocol> clock) {
  platform::objc::RequireArgument(flags, "JQXTrassenMetaLogger::initWithLogger", "flags");
  platform::objc::RequireArgument(clock, "JQXTrassenMetaLogger::initWithLogger", "clock");
  // The set is attached only after the shared_ptr exists, because the weak delegate pointer needs
  // an owner; being weak, it keeps the logger and its counters from owning each other.
  auto meta = std::make_shared<JQXTrassenMetaLogger>(std::move(logger), std::move(flags), clock);
  meta->auto_counters_ = JQXTrassenAutoCounters::initWithDelegate(
      std::weak_ptr<JQXTrassenAutoCountersDelegate>(meta), clock, false);
  return meta;
}

void JQXTrassenMetaLogger::logCounters(const std::shared_ptr<JQXTrassenCounters>& counters) {
  platform::objc::RequireArgument(counters, "JQXTrassenMetaLogger::logCounters", "counters");
  // With a null logger the set is dropped without error.
  if (logger_ != nullptr) JQXTrassenLoggerLogCounters(*logger_, *counters);
}

// Read from the settings at each call rather than cached, as is the limit below.
bool JQXTrassenMetaLogger::shouldLogCounters() { return flags_->shouldLogMetaCounters(); }

int64_t JQXTrassenMetaLogger::maxCounterCount() { return flags_->maxMetaCountersCount(); }

namespace {

// A file found without its context (the fast-tier check) counts under an empty context.
const JQXLogContext& ContextOf(const JQXLogFile& file) {
  // A reference to the shared default instance, so no copy is made for a file without a context.
  return file.context() != nullptr ? *file.context() : JQXLogContext::default_instance();
}

}  // namespace

// Adds one occurrence at bucket `bucket` of counter `name`; with no counter set attached, the
// observation is dropped.
void JQXTrassenMetaLogger::Count(const char* name,
                                 std::shared_ptr<MetalogCounterDimensions> dimension,
                                 int64_t bucket) {
  if (auto_counters_ != nullptr) {
    auto_counters_->increaseCounterWithName(name, std::move(dimension), bucket, 1);
  }
}

void JQXTrassenMetaLogger::logFilesWillBeUploaded(const JQXLogFiles& logFiles) {
  trassen_uploader_internal::RequireLogFiles(
      logFiles, "JQXTrassenMetaLogger::logFilesWillBeUploaded", "an entry of logFiles");
  struct Sum {
    std::shared_ptr<const JQXLogContext> context;
    int64_t bytes = 0;
    int64_t count = 0;
  };
  // Contexts compare by value: the deterministic encoding is the key.
  std::map<std::string, Sum> by_context;
  // Files per parent directory path; each folder later gives one FileCountInSameFolder occurrence
  // at its count.
  std::map<std::string, int64_t> by_folder;
  int64_t total_bytes = 0;
  // For files of 10 and 20 bytes in folder a and one of 30 bytes in folder b, all with one
  // context, this gives one sum of 60 bytes and 3 files, folder counts 2 and 1, and a total of 60.
  for (const auto& file : logFiles) {
    Sum& sum = by_context[JQXLogContextSerialization(ContextOf(*file))];
    // A file without a context keeps a fresh empty context for its dimension, matching the default
    // instance its key was built from.
    sum.context = file->context() != nullptr ? file->context()
                                             : std::make_shared<const JQXLogContext>();
    sum.bytes += static_cast<int64_t>(file->fileSize());
    ++sum.count;
    ++by_folder[file->url()->URLByDeletingLastPathComponent()->path()];
    total_bytes += static_cast<int64_t>(file->fileSize());
  }
  for (const auto& [key, sum] : by_context) {
    // Bytes and file count are buckets, not amounts: each context adds one occurrence at bucket 60
    // and one at bucket 3.
    Count("StoragePerLogSource", dimensionsOfContext(*sum.context), sum.bytes);
    Count("FileUploadCountPerLogSource", dimensionsOfContext(*sum.context), sum.count);
  }
  for (const auto& [folder, count] : by_folder) Count("FileCountInSameFolder", nullptr, count);
  Count("TotalStorage", nullptr, total_bytes);
  // The count is the vector's size, so a file listed twice counts twice here and in the sums.
  Count("TotalFileUploadCount", nullptr, static_cast<int64_t>(logFiles.size()));
  // Events refused for a log source no context can name, since the previous run: the bucket is
  // the source (the dimension's log-source field could not hold it).
  if (auto_counters_ == nullptr) return;
  // Taking the counts empties the writer's tally, so a later run reports only new refusals; the
  // early return leaves the tally for a meta logger with a counter set.
  for (const auto& [source, count] : JQXLogWriter::takeRefusedEventCounts()) {
    // Here the amount is the refused count, so source 298 refused twice adds 2 at bucket 298.
    auto_counters_->increaseCounterWithName("DroppedEventUnknownLogSource", nullptr, source, count);
  }
}

void JQXTrassenMetaLogger::logRequestContentLength(const JQXLogContext& context,
                                                   const NSURLRequest& request) {
  int64_t header_size = 0;
  for (const auto& [name, value] : request.allHTTPHeaderFields()) {
    // Each header counts as its name, its value and three more bytes: for Content-Encoding: gzip
    // that is 16 + 4 + 3 = 23.
    header_size += static_cast<int64_t>(name.size() + value.size() + 3);
  }
  Count("RequestSize", dimensionsOfContext(context),
        static_cast<int64_t>(request.HTTPBody().size()));
  Count("RequestHeaderSize", dimensionsOfContext(context), header_size);
}

void JQXTrassenMetaLogger::logResponse(const NSHTTPURLResponse* response,
                                       const JQXLogContext& context, uint64_t startTime,
                                       uint64_t finishTime) {
  Count("RequestLatency", dimensionsOfContext(context),
        static_cast<int64_t>(finishTime - startTime));
  Count("ResponseStatus", dimensionsOfContext(context),
        response == nullptr ? 0 : response->statusCode());
}

void JQXTrassenMetaLogger::logRequestUploadDelayWithCurrentTime(int64_t currentTime,
                                                                const JQXLogFile& logFile) {
  // The delay is the current time minus the file's creation time, both in milliseconds.
  Count("RequestUploadDelay", dimensionsOfContext(ContextOf(logFile)),
        currentTime - logFile.creationTimeMilliseconds());
}

void JQXTrassenMetaLogger::logDeletingOverSizeLogFiles(const JQXLogFiles& logFiles) {
  trassen_uploader_internal::RequireLogFiles(
      logFiles, "JQXTrassenMetaLogger::logDeletingOverSizeLogFiles", "an entry of logFiles");
  // An empty list logs an error line and counts nothing, not even a file count of 0.
  if (logFiles.empty()) {
    platform::utility::LogError(__func__, "Could not log 0 deleted files.");
    return;
  }
  Count("CleanupNumFilesDeletedOversize", nullptr, static_cast<int64_t>(logFiles.size()));
  // Each file adds one occurrence at its size, so one 40-byte file listed twice gives bucket 40
  // with count 2.
  for (const auto& file : logFiles) {
    Count("CleanupSizeofFilesDeletedOversize", dimensionsOfContext(ContextOf(*file)),
          static_cast<int64_t>(file->fileSize()));
  }
}

void JQXTrassenMetaLogger::logDeletingOverTTLLogFiles(const JQXLogFiles& logFiles) {
  trassen_uploader_internal::RequireLogFiles(
      logFiles, "JQXTrassenMetaLogger::logDeletingOverTTLLogFiles", "an entry of logFiles");
  // As for over-size deletions, an empty list counts nothing.
  if (logFiles.empty()) {
    platform::utility::LogError(__func__, "Could not log 0 deleted files.");
    return;
  }
  Count("CleanupNumFilesDeletedTTLExpired", nullptr, static_cast<int64_t>(logFiles.size()));
  // Read once, so every file of the call is aged against the same instant.
  const int64_t now = clock_->currentTimeMilliseconds();
  for (const auto& file : logFiles) {
    Count("CleanupAgeOfFilesDeletedTTLExpired", dimensionsOfContext(ContextOf(*file)),
          now - file->creationTimeMilliseconds());
  }
}

void JQXTrassenMetaLogger::logUploadTime(uint64_t startTime, uint64_t endTime,
                                         const std::shared_ptr<NSError>& error) {
  const char* name = "UploadSuccessDuration";
  if (error != nullptr) {
    // Only NSURLErrorNotConnectedToInternet in NSURLErrorDomain counts as no internet; that code
    // in another domain, or another code in this one, is a failure.
    name = error->domain() == NSURLErrorDomain && error->code() == NSURLErrorNotConnectedToInternet
               ? "UploadNoInternetDuration"
               : "UploadFailedDuration";
  }
  Count(name, nullptr, static_cast<int64_t>(endTime - startTime));
}

std::shared_ptr<MetalogCounterDimensions> JQXTrassenMetaLogger::dimensionsOfContext(
    const JQXLogContext& context) {
  auto dimension = std::make_shared<MetalogCounterDimensions>();
  dimension->set_log_source(context.log_source());
  // Charging means not unplugged, so an unknown battery state counts as charging.
  dimension->set_is_charging(!isUnplugged());
  dimension->set_qos_tier(qosTierFromContext(context));
  return dimension;
}

QosTierConfiguration_QosTier JQXTrassenMetaLogger::qosTierFromContext(
    const JQXLogContext& context) {
  switch (context.qos_tier()) {
    case 2: return QosTierConfiguration_QosTier_FastIfRadioAwake;
    case 1: return QosTierConfiguration_QosTier_UnmeteredOrDaily;
    // An unset tier and any value other than 1 or 2 fall to Default.
    default: return QosTierConfiguration_QosTier_Default;
  }
}

bool JQXTrassenMetaLogger::isUnplugged() {
  return UIDevice::currentDevice()->batteryState() == UIDeviceBatteryStateUnplugged;
}

std::shared_ptr<MetalogCounterDimensions>
JQXTrassenMetaLogger::dimensionsForConnectionAndCharging() {
  // Only the charging field is set; log source and tier stay unset.
  auto dimension = std::make_shared<MetalogCounterDimensions>();
  dimension->set_is_charging(!isUnplugged());
  return dimension;
}
