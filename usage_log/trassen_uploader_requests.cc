// Requests, responses and clean-up of the uploader, on the uploader queue (except the first
// half of a fetch's completion, on the fetcher's thread).
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <limits>

#include "platform/dispatch/stop_at_exit.h"
#include "platform/foundation/ns_data.h"
#include "platform/foundation/ns_date.h"
#include "platform/foundation/ns_file_manager.h"
#include "platform/objc/shared_self.h"
#include "platform/utility/base_logger.h"
#include "platform/utility/gzip.h"
#include "usage_log/trassen_uploader.h"
#include "usage_log/trassen_uploader_internal.h"

namespace {

using trassen_uploader_internal::IsTierFolderName;
using trassen_uploader_internal::kMetaCountersLogSource;
using trassen_uploader_internal::RequireLogFiles;
using trassen_uploader_internal::SaturatingAdd;

// HTTP status codes that processResponse branches on. 207 (Multi-Status) is a batch answer whose
// per-request details decide each file's fate. 400 deletes the files even though a fetch error
// comes with it. 507 is set apart from the other 5xx codes: it lets the run go on instead of
// ending it.
constexpr long kStatusMultiStatus = 207;
constexpr long kStatusBadRequest = 400;
constexpr long kStatusInsufficientStorage = 507;

// The file's whole content, read past any cache; none when it cannot be read.
std::optional<std::vector<uint8_t>> ReadWhole(const NSURL& url) {
  return NSDataWithContentsOfURL(url, nullptr);
}

// The action of a per-request detail as sent: a value this build does not know stays in the
// message's unknown fields, and must still read as itself (it keeps the file), not as 0.
int64_t ResponseActionOf(const LogResponseDetails& details) {
  // A recognised action is returned as parsed. Otherwise the raw unknown-field bytes are scanned
  // for field 2, so that an action this build has no enum value for still keeps its file in
  // processResponse.
  if (details.has_response_action()) return details.response_action();
  const std::string& unknown = details.unknown_fields();
  google::protobuf::io::CodedInputStream input(
      reinterpret_cast<const uint8_t*>(unknown.data()), static_cast<int>(unknown.size()));
  // With no field 2 at all, the result is ResponseActionUnknown, which processResponse treats like
  // DeleteRequest: a detail without an action deletes its file.
  int64_t action = LogResponseDetails::ResponseActionUnknown;
  // ReadTag returns 0 at the end of the bytes or on a malformed tag, which ends the loop. When
  // field 2 appears more than once, the last value read wins.
  while (uint32_t tag = input.ReadTag()) {
    // Field 2 with wire type 0 has the tag (2 << 3) | 0 = 16.
    if (tag == (2u << 3)) {  // field 2, varint
      uint64_t value;
      // A truncated varint stops the scan and keeps the last complete value, or the Unknown
      // default.
      if (!input.ReadVarint64(&value)) break;
      action = static_cast<int64_t>(value);
    } else if (!google::protobuf::internal::WireFormatLite::SkipField(&input, tag)) {
      break;
    }
  }
  return action;
}

// This error is stored as last_error_ when a body arrives but does not parse.
std::shared_ptr<NSError> ResponseParseError() {
  return NSError::errorWithDomain(
      NSCocoaErrorDomain, NSCoderReadCorruptError,
      {{NSLocalizedDescriptionKey, std::string("The response is not a LogResponse.")}});
}

}  // namespace

// Sends one file as a plain LogRequest to server_url_. Each early exit calls uploadNextLater
// instead of starting a fetch. An unreadable or empty file is logged and left on disk.
void JQXTrassenUploader::uploadNonBatch(const std::shared_ptr<JQXLogFile>& logFile) {
  // The single file is wrapped in a list to reuse the check. The context is required because the
  // request, the fetcher and beginFetch all dereference it.
  RequireLogFiles(JQXLogFiles{logFile}, "JQXTrassenUploader::uploadNonBatch", "logFile", true);
  platform::objc::OwnedSelf(this, "JQXTrassenUploader::uploadNonBatch");
  auto content = ReadWhole(*logFile->url());
  if (!content.has_value() || content->empty()) {
    platform::utility::LogError(__func__, "File missing at %@", {logFile->url()->path()});
    uploadNextLater();
    return;
  }
  // One timestamp serves the delay metric, the request's time fields and the cellular decision in
  // createFetcher.
  const int64_t now = clock_->currentTimeMilliseconds();
  meta_logger_->logRequestUploadDelayWithCurrentTime(now, *logFile);
  auto state = uploaderState();
  // A null request means the filter dropped it, and createLogRequest has already deleted the file.
  auto request = createLogRequest(logFile, *content, *state, now);
  if (request == nullptr) {
    uploadNextLater();
    return;
  }
  current_fetcher_ = createFetcher(server_url_, *logFile->context(), request->SerializeAsString(),
                                   {logFile}, now);
  if (current_fetcher_ == nullptr) {
    uploadNextLater();
    return;
  }
  beginFetch(current_fetcher_, logFile->context(), {logFile}, false);
}

// Builds one BatchedLogRequest holding one LogRequest per readable file, and posts it to
// batch_server_url_ under batchContext. `sent` holds exactly the files added, in the same order.
// That way log_request index i in the service's 207 details refers to sent[i].
void JQXTrassenUploader::uploadBatch(const std::shared_ptr<JQXLogContext>& batchContext,
                                     const JQXLogFiles& files) {
  platform::objc::RequireArgument(batchContext, "JQXTrassenUploader::uploadBatch", "batchContext");
  RequireLogFiles(files, "JQXTrassenUploader::uploadBatch", "an entry of files", true);
  platform::objc::OwnedSelf(this, "JQXTrassenUploader::uploadBatch");
  const int64_t now = clock_->currentTimeMilliseconds();
  BatchedLogRequest batch;
  // Without this flag the service would not send the per-request details that the 207 branch of
  // processResponse reads.
  batch.set_enable_per_request_status(true);
  auto state = uploaderState();
  JQXLogFiles sent;
  for (const auto& file : files) {
    // The delay metric is logged for every file, before reading it, so unreadable files are
    // counted too.
    meta_logger_->logRequestUploadDelayWithCurrentTime(now, *file);
    auto content = ReadWhole(*file->url());
    // Unreadable or empty files are skipped without deletion. They are also left out of `sent`, so
    // no response can delete them.
    if (!content.has_value() || content->empty()) continue;
    auto request = createLogRequest(file, *content, *state, now);
    // The filtered file itself is already deleted by createLogRequest. The files read before it
    // stay on disk unsent.
    if (request == nullptr) {
      // The whole group waits for a later run.
      uploadNextLater();
      return;
    }
    *batch.add_log_request() = std::move(*request);
    sent.push_back(file);
  }
  current_fetcher_ =
      createFetcher(batch_server_url_, *batchContext, batch.SerializeAsString(), sent, now);
  if (current_fetcher_ == nullptr) {
    uploadNextLater();
    return;
  }
  beginFetch(current_fetcher_, batchContext, sent, true);
}

// Starts the fetch and routes its completion in two halves. Metrics and the pseudonymous ID are
// handled on the fetcher's thread. processResponse then runs on queue_, with the exit hold kept
// alive until it has finished.
void JQXTrassenUploader::beginFetch(const std::shared_ptr<platform::fetcher::Fetcher>& fetch,
                                    std::shared_ptr<const JQXLogContext> context,
                                    JQXLogFiles files, bool isBatched) {
  auto self = platform::objc::OwnedSelf(this, "JQXTrassenUploader::beginFetch");
  // The process's end waits (within its limit) until the answer has been acted on, so that the
  // files it covers go and are not sent again at the next start.
  std::shared_ptr<void> exit_hold = platform::dispatch::HoldExitStop(queue_);
  if (exit_hold == nullptr) {
    // The process ends: no request starts now; the files wait for the next start.
    cutOffRunAtExit();
    return;
  }
  // Taken just before the request starts. It measures the response time and becomes the state's
  // last upload time.
  const int64_t request_time = clock_->currentTimeMilliseconds();
  // The handler captures the fetcher weakly, so it does not keep its own fetcher alive. If the
  // fetcher is gone when the handler runs, the answer is dropped without touching files or state.
  std::weak_ptr<platform::fetcher::Fetcher> weak_fetch = fetch;
  fetch->beginFetchWithCompletionHandler(
      [self, weak_fetch, context, files, request_time, isBatched, exit_hold](
          std::optional<std::vector<uint8_t>> data, const std::shared_ptr<NSError>& error) mutable {
        // Let go with the block that acts on the answer, not with the fetcher that keeps this.
        std::shared_ptr<void> hold = std::move(exit_hold);
        auto fetch = weak_fetch.lock();
        if (fetch == nullptr) return;
        auto response = fetch->response();
        self->meta_logger_->logRequestContentLength(*context, *fetch->request());
        self->meta_logger_->logResponse(response.get(), *context,
                                        static_cast<uint64_t>(request_time),
                                        static_cast<uint64_t>(self->clock_->currentTimeMilliseconds()));
        // Anonymous contexts never take an identifier from a response.
        if (!context->is_anonymous() && response != nullptr) {
          self->pseudonymous_id_store_->setPseudonymousIDFromResponse(*response);
        }
        // The status is read here, while the fetcher is at hand, and carried to the queue with the
        // data.
        const long status = fetch->statusCode();
        // The hold moves into this block, so the process's end is held off until processResponse
        // has run on the queue.
        dispatch_async(self->queue_, [self, fetch, data = std::move(data), context, files,
                                      request_time, isBatched, error, status,
                                      hold = std::move(hold)] {
          // isCurrent is evaluated on the queue. An answer whose fetcher has since been replaced
          // or cleared in current_fetcher_ still deletes files and updates state, but does not
          // drive the run.
          self->processResponse(data, context, files, request_time, isBatched, error, status,
                                fetch == self->current_fetcher_);
        });
      });
}

// Builds a LogRequest from the file's context and bytes, then passes it through request_filter_ if
// one is set. A null result means the filter dropped it.
std::shared_ptr<LogRequest> JQXTrassenUploader::createLogRequest(
    const std::shared_ptr<JQXLogFile>& logFile, const std::vector<uint8_t>& logData,
    const JQXUploaderState& uploaderState, int64_t currentTimeMilliseconds) {
  RequireLogFiles(JQXLogFiles{logFile}, "JQXTrassenUploader::createLogRequest", "logFile", true);
  const JQXLogContext& context = *logFile->context();
  auto request = std::make_shared<LogRequest>();
  request->set_log_source(context.log_source());
  // The whole file goes in as a single serialized_log_events entry, byte for byte.
  request->add_serialized_log_events(logData.data(), logData.size());
  if (context.has_client_info()) *request->mutable_client_info() = context.client_info();
  // The cookie is sent only for a non-anonymous context with a non-empty ID.
  if (!context.pseudonymous_id().empty() && !context.is_anonymous()) {
    request->set_tovrick_cookie(context.pseudonymous_id());
  }
  request->set_request_time_ms(currentTimeMilliseconds);
  // Example: now 5,000,000 and boot time 4,000,000 give an uptime of 1,000,000 ms.
  request->set_request_uptime_ms(currentTimeMilliseconds - clock_->bootTimeMilliseconds());
  // A zero or negative bound means no debug window. The two bounds are set independently of each
  // other.
  if (uploaderState.collect_for_debug_expiry_time_milliseconds() > 0) {
    request->mutable_collect_for_debug()->set_collect_until_ms(
        uploaderState.collect_for_debug_expiry_time_milliseconds());
  }
  if (uploaderState.collect_for_debug_start_time_milliseconds() > 0) {
    request->mutable_collect_for_debug()->set_collect_start_ms(
        uploaderState.collect_for_debug_start_time_milliseconds());
  }
  if (context.has_app_quendal_id_code()) request->set_app_quendal_id(context.app_quendal_id_code());
  if (request_filter_ != nullptr) {
    // The filter may return the same request, a replacement or null. On null the file is deleted
    // so that it is not read and filtered again. A failed deletion is only logged.
    request = request_filter_->filterLogRequest(std::move(request));
    if (request == nullptr) {
      if (!NSFileManager::defaultManager()->removeItemAtURL(*logFile->url(), nullptr)) {
        platform::utility::LogError(__func__,
                                    "Could not delete an invalid log file we just read! File: %@",
                                    {logFile->url()->description()});
      }
      return nullptr;
    }
  }
  return request;
}

// Returns null, so the caller skips the upload, when an account context has no authorizer or
// authorization, or when gzip fails.
std::shared_ptr<platform::fetcher::Fetcher> JQXTrassenUploader::createFetcher(
    const std::shared_ptr<NSURL>& url, const JQXLogContext& context, const std::string& data,
    const JQXLogFiles& logFiles, int64_t currentTimeMilliseconds) {
  platform::objc::RequireArgument(url, "JQXTrassenUploader::createFetcher", "url");
  RequireLogFiles(logFiles, "JQXTrassenUploader::createFetcher", "an entry of logFiles");
  auto request = NSMutableURLRequest::requestWithURL(url->absoluteString());
  request->setHTTPMethod("POST");
  bool allows_cellular = true;
  // Tier 1 may use cellular once any file has waited a full period. Example: a file created at
  // 1,000 with a period of 86,400,000 allows it from 86,401,000 on. Every other tier always allows
  // cellular. SaturatingAdd keeps a huge period from wrapping around.
  if (context.qos_tier() == 1) {  // unmetered only, unless a file has waited a whole period
    const int64_t period = flags_->unmeteredOrDailyPeriodMilliseconds();
    allows_cellular = std::any_of(logFiles.begin(), logFiles.end(), [&](const auto& file) {
      return currentTimeMilliseconds >= SaturatingAdd(file->creationTimeMilliseconds(), period);
    });
  }
  if (!context.is_anonymous()) pseudonymous_id_store_->updateRequestWithPseudonymousID(*request);
  // The header matches the body, which is gzipped below.
  request->setValue("gzip", "Content-Encoding");
  // The token header is sent only when a token exists and is non-empty.
  if (auto token = flags_->serverToken(); token.has_value() && !token->empty()) {
    request->setValue(*token, "X-SERVER-TOKEN");
  }
  auto fetch = platform::fetcher::Fetcher::fetcherWithRequest(request);
  std::shared_ptr<platform::fetcher::Authorizer> authorization;
  // A context with an account needs an authorization. With no authorizer at all it returns null
  // without logging. An authorizer that returns nothing for the ID is logged.
  if (!context.obfuscated_hollin_id().empty()) {
    if (authorizer_ == nullptr) return nullptr;
    authorization = authorizer_->authorizationForObfuscatedHollinID(context.obfuscated_hollin_id());
    if (authorization == nullptr) {
      platform::utility::LogError(
          __func__, "Authorizer for account %@ is nil, skipping upload to logsource %li.",
          {context.obfuscated_hollin_id(), static_cast<long>(context.log_source())});
      return nullptr;
    }
  }
  std::shared_ptr<NSError> error;
  auto compressed =
      platform::utility::GzipData(std::vector<uint8_t>(data.begin(), data.end()), &error);
  if (!compressed.has_value()) {
    platform::utility::LogError(__func__, "Could not compress Trassen log request: %@",
                                {error ? error->description() : std::string("unknown")});
    // Only the gzip failure records last_error_. The other null returns leave it as it was.
    last_error_ = error;
    return nullptr;
  }
  // This stays null for contexts without an account.
  fetch->setAuthorizer(authorization);
  fetch->setBodyData(std::move(*compressed));
  fetch->setComment("JQXTrassenUploader");
  // Each fetch gets its own newly made cookie storage.
  fetch->setCookieStorage(platform::fetcher::CookieStorage::make());
  // A failed request is not retried by the fetcher. processResponse decides what happens to its
  // files.
  fetch->setRetryEnabled(false);
  fetch->setAllowsCellularAccess(allows_cellular);
  return fetch;
}

// Decides three things from the error, status and body: which files to delete, whether the state
// changes, and whether the run goes on. The state changes only when a body parsed, which needs a
// fetch without error.
void JQXTrassenUploader::processResponse(const std::optional<std::vector<uint8_t>>& data,
                                         const std::shared_ptr<const JQXLogContext>& context,
                                         const JQXLogFiles& logFiles, int64_t requestTime,
                                         bool /*isBatched*/, const std::shared_ptr<NSError>& error,
                                         long statusCode, bool isCurrent) {
  platform::objc::RequireArgument(context, "JQXTrassenUploader::processResponse", "context");
  RequireLogFiles(logFiles, "JQXTrassenUploader::processResponse", "an entry of logFiles");
  // A response that arrives after its run ended (cancelled) still decides about its files and
  // the state, but the run that may be going on now is not its to continue.
  auto next = [&] {
    if (isCurrent) uploadNext();
  };
  // Data not allowed on this network (-1020): the files and state stay as they are, and the run
  // moves on to its next request.
  if (error != nullptr && error->domain() == NSURLErrorDomain &&
      error->code() == NSURLErrorDataNotAllowed) {
    next();
    return;
  }
  std::optional<LogResponse> response;
  if (error != nullptr) {
    if (isCurrent) last_error_ = error;
  } else if (data.has_value()) {
    LogResponse parsed;
    // An empty body parses as an empty LogResponse, so a 200 with no body still counts as an
    // answer. Bytes that do not parse set the error and leave the state unchanged.
    if (parsed.ParseFromArray(data->data(), static_cast<int>(data->size()))) {
      response = std::move(parsed);
    } else {
      auto parse_error = ResponseParseError();
      platform::utility::LogError(__func__, "Could not parse response from Trassen: %@",
                                  {parse_error->description()});
      if (isCurrent) last_error_ = parse_error;
    }
  }

  // A 200 with no error deletes every file, even when the body did not parse. A 400 deletes them
  // even with an error. Other errors fall through: a 404 or 503 reported with an error keeps all
  // files.
  if ((error == nullptr && statusCode != kStatusMultiStatus) || statusCode == kStatusBadRequest) {
    deleteLogFiles(logFiles);
  } else if (statusCode == kStatusMultiStatus) {
    // Every file defaults to deletion. A detail replaces that default only for an index within [0,
    // size), so indices -1 and 3 on three files are ignored and all three files go.
    std::vector<int64_t> actions(logFiles.size(), LogResponseDetails::DeleteRequest);
    if (response.has_value()) {
      for (const auto& details : response->log_response_details()) {
        const int64_t index = details.log_request_index();
        if (index >= 0 && index < static_cast<int64_t>(logFiles.size())) {
          actions[static_cast<size_t>(index)] = ResponseActionOf(details);
        }
      }
    }
    JQXLogFiles accepted;
    for (size_t i = 0; i < logFiles.size(); ++i) {
      // A file is kept only when its action is neither Unknown nor DeleteRequest. This includes
      // values this build does not know, which ResponseActionOf still returns.
      if (actions[i] == LogResponseDetails::ResponseActionUnknown ||
          actions[i] == LogResponseDetails::DeleteRequest) {
        accepted.push_back(logFiles[i]);
      }
    }
    deleteLogFiles(accepted);
  }

  if (response.has_value()) updateStateWithResponse(*response, *context, requestTime);

  // No error continues the run. A 5xx other than 507, or status 0 (no HTTP answer: closed
  // connection, time-out, no network), finishes the run, but only if this fetch is current. Other
  // errors, such as 404 or 507, continue. For example, a 503 finishes the run while a 507 goes on.
  if (error == nullptr) {
    next();
  } else if ((statusCode >= 500 && statusCode != kStatusInsufficientStorage) || statusCode == 0) {
    if (isCurrent) finishUploadAndCallHandlers();
  } else {
    next();
  }
}

// Failures are logged and skipped, so a file that cannot be removed is sent again later.
void JQXTrassenUploader::deleteLogFiles(const JQXLogFiles& files) {
  for (const auto& file : files) {
    if (!NSFileManager::defaultManager()->removeItemAtURL(*file->url(), nullptr)) {
      platform::utility::LogError("processResponse",
                                  "Could not delete a file we just read! File: %@",
                                  {file->url()->description()});
    }
  }
}

// Records the upload time and the service's back-off, and replaces or clears the stored tier
// overrides. It then persists the state and tells the log writer when the overrides changed.
void JQXTrassenUploader::updateStateWithResponse(const LogResponse& response,
                                                 const JQXLogContext& context,
                                                 int64_t requestTime) {
  auto state = uploaderState();
  state->set_last_upload_time_milliseconds(requestTime);
  // The service's wait is outside input: a huge wait saturates instead of wrapping around.
  state->set_next_upload_time_milliseconds(
      SaturatingAdd(requestTime, response.next_request_wait_millis()));
  // Only default-tier uploads move the default upload time.
  if (context.qos_tier() == 0) state->set_last_default_upload_time_milliseconds(requestTime);
  bool overrides_changed = false;
  // The stored overrides are replaced only when none are stored or the fingerprint differs. An
  // answer without overrides clears them.
  if (response.has_qos_tier()) {
    if (!state->has_qos_tier() ||
        state->qos_tier().qos_tier_fingerprint() != response.qos_tier().qos_tier_fingerprint()) {
      *state->mutable_qos_tier() = response.qos_tier();
      overrides_changed = true;
    }
  } else if (state->has_qos_tier()) {
    state->clear_qos_tier();
    overrides_changed = true;
  }
  // If the directory cannot be ensured, nothing is persisted and the writer is not told about
  // changed overrides.
  if (!JQXTrassenFileUtility::ensureLogDirectory(log_directory_)) return;
  const std::string bytes = state->SerializeAsString();
  const bool written = NSDataWriteToURL(
      std::vector<uint8_t>(bytes.begin(), bytes.end()),
      *JQXTrassenFileUtility::uploaderStateFileInLogDirectory(*log_directory_),
      NSDataWritingAtomic, nullptr);
  // The writer rereads overrides only when the new state is on disk and the overrides actually
  // changed.
  if (written && overrides_changed) log_writer_->invalidateOverridesInLogDirectory(log_directory_);
}

// Totals the sizes of all eligible files. When the total exceeds the flag's limit, it deletes the
// oldest files first until the total is within the limit. Meta-counter files count toward the
// total but are never chosen.
void JQXTrassenUploader::cleanupOldLogFiles() {
  JQXLogFiles files;
  int64_t total = 0;
  forEachEligibleLogFile([&](const std::shared_ptr<JQXLogFile>& file) {
    files.push_back(file);
    total += static_cast<int64_t>(file->fileSize());
  });
  const int64_t limit = flags_->maxStorageSizeBytes();
  if (total <= limit) return;
  // A stable sort keeps files with equal creation times in enumeration order.
  std::stable_sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return a->creationTimeMilliseconds() < b->creationTimeMilliseconds();
  });
  JQXLogFiles chosen;
  for (const auto& file : files) {
    // Example: a limit of 10 with files of 4, 4 and 4 bytes (total 12) deletes only the oldest,
    // leaving 8.
    if (total <= limit) break;
    // The meta counters are never given up for space.
    if (file->context()->log_source() == kMetaCountersLogSource) continue;
    chosen.push_back(file);
    total -= static_cast<int64_t>(file->fileSize());
  }
  if (chosen.empty()) return;
  // The chosen files are logged before any of them is removed.
  meta_logger_->logDeletingOverSizeLogFiles(chosen);
  for (const auto& file : chosen) {
    std::shared_ptr<NSError> error;
    if (!NSFileManager::defaultManager()->removeItemAtURL(*file->url(), &error)) {
      platform::utility::LogError(__func__, "Could not delete log file: %@",
                                  {error ? error->localizedDescription() : std::string()});
    }
  }
}

// Removes context folders inside tier folders that hold fewer than two entries and were last
// modified more than the flag's period ago.
void JQXTrassenUploader::cleanupEmptyDirectories() {
  const int64_t now = clock_->currentTimeMilliseconds();
  const int64_t old_period = flags_->directoryConsideredOldPeriodMilliseconds();
  if (log_directory_ == nullptr) return;
  auto tiers = JQXTrassenFileUtility::directoryContents(*log_directory_);
  if (!tiers.has_value()) return;
  auto manager = NSFileManager::defaultManager();
  for (const auto& tier : *tiers) {
    // Entries such as the state file or a lock file are not tier folders and are passed over.
    if (!IsTierFolderName(tier->lastPathComponent())) continue;
    auto folders = manager->contentsOfDirectoryAtURL(*tier, 0, nullptr);
    if (!folders.has_value()) continue;
    for (const auto& folder : *folders) {
      auto entries = manager->contentsOfDirectoryAtURL(*folder, 0, nullptr);
      // Zero or one entry counts as empty. A listing that fails keeps the folder.
      if (!entries.has_value() || entries->size() >= 2) continue;
      std::any value;
      // A folder without a readable modification date is kept.
      if (!folder->getResourceValue(&value, NSURLContentModificationDateKey, nullptr)) continue;
      const auto* date = std::any_cast<std::shared_ptr<NSDate>>(&value);
      if (date == nullptr || *date == nullptr) continue;
      const auto modified = static_cast<int64_t>((*date)->timeIntervalSince1970() * 1000.0);
      // Example: modified at 0 with a period of 1,000 is kept at now = 1,000 and removed from now
      // = 1,001.
      if (SaturatingAdd(modified, old_period) >= now) continue;
      std::shared_ptr<NSError> error;
      if (!manager->removeItemAtURL(*folder, &error)) {
        platform::utility::LogError(__func__, "Could not remove old directory: %@",
                                    {error ? error->description() : std::string()});
      }
    }
  }
}
