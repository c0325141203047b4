/*
 * Decides whether a flag sync is due and, if so, runs one under a lock file shared between
 * processes. It sends one request per account, logged-out account first, and merges each answer
 * into the per-package uncommitted snapshots. Then it records the synced accounts, scopes and time
 * in shared sync metadata. syncWithCallback checks fetchReason before and after taking the lock.
 * syncAllAccounts then chains syncAccount calls one after another through their callbacks, and
 * each fetch completion is moved onto callback_queue_ before processResponse applies it. FinishRun
 * updates the metadata and releases the lock. lock_ is set only during a run, and StillLocked is
 * checked before each snapshot write.
 */
#include "experiment_flags/dunsfell_syncer.h"

#include <algorithm>
#include <limits>

#include "base/saturating_arithmetic.h"
#include "experiment_flags/defaults_internal.h"
#include "experiment_flags/experiment_tokens.h"
#include "experiment_flags/marovic_error.h"
#include "experiment_flags/zql_url.h"
#include "platform/fetcher/http_fetcher.h"
#include "platform/foundation/ns_bundle.h"
#include "platform/objc/null_argument.h"
#include "platform/objc/shared_self.h"
#include "platform/utility/base_logger.h"
#include "platform/utility/gzip.h"
#include "usage_base/client_info.h"

namespace {

// 14400 seconds is four hours. With a last sync time of 1000, a time of 15401 is due and 15400 is
// not.
constexpr int64_t kPeriodicSyncSeconds = 14400;
// Sent as the request's client_type. The run's info record gets the IosFlatFileMarovic enum value
// instead.
constexpr int32_t kClientTypeFlatFileMarovic = 65;
// The function name given to the error logger in syncAccount.
constexpr char kSyncAccountFunction[] = "ZQLDunsfellSyncer::syncAccount";

// Scopes are keyed by package and version code together, so requests, answers and the metadata
// match on both. The same package at two version codes counts as two scopes.
ZQLDunsfellSyncer::Scope ScopeOf(const YRXScope& scope) {
  return {scope.config_package(), scope.version_code()};
}

// Truncates to whole seconds (1999 ms gives 1), the unit the metadata and snapshot sync times
// hold.
int64_t NowSeconds(JQXClockProtocol& clock) { return clock.currentTimeMilliseconds() / 1000; }

// `accounts`, after refusing a null one (std::invalid_argument naming `call`).
std::vector<std::shared_ptr<ZQLMarovicAccount>> RequireAccounts(
    std::vector<std::shared_ptr<ZQLMarovicAccount>> accounts, const char* call) {
  // Throws on the first null account, so a syncer never holds one.
  for (const auto& account : accounts) platform::objc::RequireArgument(account, call, "account");
  return accounts;
}

// Latencies are int64 differences written into int32 fields. They are pinned to the int32 range
// instead of wrapping: 3000000000 becomes 2147483647.
int32_t Clamp32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

// The server URL is always built as https from the host and path constants. The clock falls back
// to the system clock here, but a null identifier store is kept and resolved on each use by
// IdStore.
ZQLDunsfellSyncer::ZQLDunsfellSyncer(
    std::vector<std::shared_ptr<ZQLMarovicAccount>> accounts, bool allowHTTP,
    std::shared_ptr<JQXClockProtocol> clock,
    std::shared_ptr<ZRBPseudonymousIDStore> pseudonymousIDStore,
    std::shared_ptr<const ZQLMarovicSyncAfterConfiguration> syncAfterConfiguration,
    bool debugForceSyncs, dispatch_queue_t callbackQueue)
    : accounts_(RequireAccounts(std::move(accounts), "ZQLDunsfellSyncer::ZQLDunsfellSyncer")),
      server_url_(NSURL::URLWithString(std::string("https://") + kZQLDunsfellServiceHost +
                                       kZQLDunsfellServicePath)),
      allow_http_(allowHTTP),
      clock_(experiment_flags_internal::ClockOrSystem(std::move(clock))),
      pseudonymous_id_store_(std::move(pseudonymousIDStore)),
      callback_queue_(platform::objc::RequireArgument(
          callbackQueue, "ZQLDunsfellSyncer::ZQLDunsfellSyncer", "callbackQueue")),
      sync_after_configuration_(std::move(syncAfterConfiguration)),
      debug_force_syncs_(debugForceSyncs) {}

// Checks the arguments under its own call name, so a refusal names this entry point and not the
// constructor.
std::shared_ptr<ZQLDunsfellSyncer> ZQLDunsfellSyncer::initWithAccounts(
    std::vector<std::shared_ptr<ZQLMarovicAccount>> accounts, std::shared_ptr<NSURL>,
    bool allowHTTP, std::shared_ptr<JQXClockProtocol> clock,
    std::shared_ptr<ZRBPseudonymousIDStore> pseudonymousIDStore,
    std::shared_ptr<const ZQLMarovicSyncAfterConfiguration> syncAfterConfiguration,
    bool debugForceSyncs, dispatch_queue_t callbackQueue) {
  constexpr char kCall[] = "ZQLDunsfellSyncer::initWithAccounts";
  accounts = RequireAccounts(std::move(accounts), kCall);
  platform::objc::RequireArgument(callbackQueue, kCall, "callbackQueue");
  return std::make_shared<ZQLDunsfellSyncer>(std::move(accounts), allowHTTP, std::move(clock),
                                             std::move(pseudonymousIDStore),
                                             std::move(syncAfterConfiguration), debugForceSyncs,
                                             std::move(callbackQueue));
}

// --- Deciding ---------------------------------------------------------------------------------

std::shared_ptr<XVNSyncMetadata> ZQLDunsfellSyncer::syncMetadataWithError(
    std::shared_ptr<NSError>* error) {
  // The metadata is the "sync_metadata" file of the shared "uncommitted" directory. It is null
  // with an error when that directory cannot be had.
  auto url = ZQLURL::sharedSubDirectoryWithName("uncommitted", "sync_metadata", error);
  if (url == nullptr) return nullptr;
  auto metadata = std::make_shared<XVNSyncMetadata>();
  // A missing file reads as empty metadata: no synced accounts, scopes or times, so fetchReason
  // finds a reason.
  if (!ZQLURL::fileExists(*url)) return metadata;
  auto bytes = ZQLURL::readFile(*url, error);
  // A read failure gives null with the error, which fetchReason turns into no sync.
  if (!bytes.has_value()) return nullptr;
  // A corrupt record is replaced at the end of the next run.
  if (!metadata->ParseFromString(*bytes)) metadata->Clear();
  return metadata;
}

// Returns the first reason that applies, in this order: application push, new user, new
// application, new register version, periodic. Unspecified (0) means no sync is due. Out-parameter
// errors come only from reading the metadata.
int64_t ZQLDunsfellSyncer::fetchReason(std::shared_ptr<NSError>* error) {
  auto metadata = syncMetadataWithError(error);
  // Unreadable metadata means no sync, with the error left in the out-parameter.
  if (metadata == nullptr) return YRXExperimentsAndConfigsRequest::Unspecified;

  // A serving version below 1 turns the push check off.
  if (sync_after_configuration_ != nullptr && sync_after_configuration_->servingVersion() >= 1) {
    const int64_t serving = sync_after_configuration_->servingVersion();
    // This serving version was already asked for in an earlier run, since
    // updateMetadataWithSyncedScopes stores it. The method then answers Unspecified at once,
    // without looking at any later reason.
    if (serving == metadata->last_requested_serving_version()) {
      return YRXExperimentsAndConfigsRequest::Unspecified;
    }
    // Starts at the largest value, so when no snapshot can be read nothing counts as older.
    // Example: serving 7 with snapshots at versions 5 and 9 gives oldest 5, and 5 < 7 means a
    // push.
    int64_t oldest = std::numeric_limits<int64_t>::max();
    // The logged-out id "" is checked along with each configured account.
    std::vector<std::string> ids{""};
    for (const auto& account : accounts_) ids.push_back(account->obfuscatedHollinID());
    for (const auto& id : ids) {
      auto snapshot = ZQLSnapshot::uncommittedSnapshotForPackage(
          sync_after_configuration_->packageName(), id, nullptr);
      if (snapshot != nullptr) {
        oldest = std::min(oldest, snapshot->server_configuration_version());
      }
    }
    if (oldest < serving) return YRXExperimentsAndConfigsRequest::ApplicationPush;
  }

  // Only configured accounts are checked; the logged-out account is never listed among the synced
  // ids.
  const auto& synced_ids = metadata->synced_obfuscated_hollin_id();
  for (const auto& account : accounts_) {
    if (std::find(synced_ids.begin(), synced_ids.end(), account->obfuscatedHollinID()) ==
        synced_ids.end()) {
      return YRXExperimentsAndConfigsRequest::NewUser;
    }
  }

  // Registrations that are unreadable, empty or unparsable are skipped. A package missing from the
  // synced scopes gives NewApplication; a known package with a different version code gives
  // NewRegisterVersion.
  for (const auto& url : ZQLURL::registrationURLsWithError(nullptr)) {
    auto bytes = ZQLURL::readFile(*url, nullptr);
    XVNRegistrationData registration;
    if (!bytes.has_value() || bytes->empty() || !registration.ParseFromString(*bytes)) continue;
    bool package_known = false;
    bool version_known = false;
    for (const YRXScope& scope : metadata->synced_scope()) {
      if (scope.config_package() != registration.config_package()) continue;
      package_known = true;
      if (scope.version_code() == registration.version_code()) version_known = true;
    }
    if (!package_known) return YRXExperimentsAndConfigsRequest::NewApplication;
    if (!version_known) return YRXExperimentsAndConfigsRequest::NewRegisterVersion;
  }

  // With no accounts the logged-out sync time is compared, otherwise the full sync time. Example:
  // last 1000 gives due at 999 (clock moved back), at 15401, or when no time is stored, and not
  // due from 1000 to 15400.
  const int64_t now = NowSeconds(*clock_);
  const bool has_time = accounts_.empty() ? metadata->has_logged_out_sync_time_seconds()
                                          : metadata->has_full_sync_time_seconds();
  const int64_t last = accounts_.empty() ? metadata->logged_out_sync_time_seconds()
                                         : metadata->full_sync_time_seconds();
  // Another application may have stored any time: the sum saturates at the extremes.
  if (!has_time || now < last || now > base::SaturatingAdd(last, kPeriodicSyncSeconds)) {
    return YRXExperimentsAndConfigsRequest::Periodic;
  }
  return YRXExperimentsAndConfigsRequest::Unspecified;
}

// --- Running ----------------------------------------------------------------------------------

void ZQLDunsfellSyncer::syncWithCallback(SyncCallback callback) {
  // The run's fetches keep the syncer; taken before anything is read or locked, so that the
  // call refuses whether or not a sync is due.
  platform::objc::RequireArgument(callback, "ZQLDunsfellSyncer::syncWithCallback", "callback");
  // The owned self is captured by every continuation, so the syncer lives until the run's callback
  // has run.
  auto self = platform::objc::OwnedSelf(this, "ZQLDunsfellSyncer::syncWithCallback");
  std::shared_ptr<NSError> error;
  int64_t reason = fetchReason(&error);
  // Nothing is due: reports not attempted and not aborted, with no info, before any lock is taken.
  if (reason == 0) return callback(false, error, false, nullptr);

  // The lock file lies in the shared "global" directory, so all processes using these roots
  // contend for it.
  auto file = ZQLURL::sharedSubDirectoryWithName("global", "lock", &error);
  if (file == nullptr) return callback(false, error, false, nullptr);
  // A new lock object each run. It is kept in lock_ so StillLocked can test it during the run and
  // FinishRun can release it.
  lock_ = ZQLBreakableLock::initWithFile(file, clock_);
  if (!lock_->lockWithError(&error)) {
    // Cleared so no later unlock is tried on a lock never held.
    lock_ = nullptr;
    return callback(false, error, false, nullptr);
  }
  // Another process may have synced while this one waited for the lock.
  error = nullptr;
  // Same check as before. If it now finds nothing due, the lock is released at once and no request
  // is sent.
  reason = fetchReason(&error);
  if (reason == 0) {
    lock_->unlock();
    lock_ = nullptr;
    return callback(false, error, false, nullptr);
  }

  // The logged-out account always goes first, followed by the configured accounts in their order.
  std::vector<std::shared_ptr<ZQLMarovicAccount>> accounts{
      std::make_shared<ZQLMarovicLoggedOutAccount>()};
  accounts.insert(accounts.end(), accounts_.begin(), accounts_.end());
  // Collects one single-sync record per account and is handed to the caller at the end.
  auto info = std::make_shared<ZQLDunsfellSyncInfo>();
  info->set_client_type(YRXExperimentsAndConfigsRequest::IosFlatFileMarovic);
  info->set_fetch_reason(static_cast<YRXExperimentsAndConfigsRequest::FetchReason>(reason));
  info->set_host_application_name(NSBundle::mainBundle()->bundleIdentifier());
  // Shared by all account syncs. It gathers every scope that was requested and answered or
  // renewed, for the metadata update.
  auto scopes = std::make_shared<Scopes>();
  // Starts at the first account with no error yet.
  syncAllAccounts(
      self, std::move(accounts), 0, scopes, reason, info, nullptr,
      [self, scopes, info, callback](bool attempted, std::shared_ptr<NSError> error, bool aborted) {
        self->FinishRun(scopes, callback, attempted, std::move(error), aborted, info);
      });
}

// The metadata is updated only when the run was not aborted, that is, not stopped by a lost lock
// or a lost connection. The lock is released before the callback runs. A metadata error is
// reported in place of the run's error.
void ZQLDunsfellSyncer::FinishRun(std::shared_ptr<Scopes> scopes, SyncCallback callback,
                                  bool attempted, std::shared_ptr<NSError> error, bool aborted,
                                  std::shared_ptr<ZQLDunsfellSyncInfo> info) {
  std::shared_ptr<NSError> metadata_error;
  if (!aborted) metadata_error = updateMetadataWithSyncedScopes(*scopes);
  if (lock_ != nullptr) lock_->unlock();
  lock_ = nullptr;
  callback(attempted, metadata_error ? metadata_error : error, aborted, std::move(info));
}

std::shared_ptr<ZRBPseudonymousIDStore> ZQLDunsfellSyncer::IdStore() const {
  // A null store resolves to the shared store on each call.
  return experiment_flags_internal::IdStoreOrShared(pseudonymous_id_store_);
}

// True when no lock object is held, as when processing happens outside a run. Otherwise it asks
// the lock whether it is still held.
bool ZQLDunsfellSyncer::StillLocked() { return lock_ == nullptr || lock_->haveLock(); }

// Syncs accounts one at a time: the next index starts only from the previous account's callback.
// lastError keeps the latest non-null error, and a later success does not clear it. If account 0
// fails and account 1 succeeds, the run reports account 0's error.
void ZQLDunsfellSyncer::syncAllAccounts(const std::shared_ptr<ZQLDunsfellSyncer>& self,
                                        std::vector<std::shared_ptr<ZQLMarovicAccount>> accounts,
                                        size_t index, std::shared_ptr<Scopes> syncedScopes,
                                        int64_t reason,
                                        const std::shared_ptr<ZQLDunsfellSyncInfo>& info,
                                        std::shared_ptr<NSError> lastError,
                                        AllAccountsCallback callback) {
  // Past the last account: the run was attempted and not aborted.
  if (index >= accounts.size()) return callback(true, lastError, false);
  const int64_t started = clock_->uptimeMilliseconds();
  auto account = accounts[index];
  syncAccount(
      self, account, syncedScopes, reason,
      [self, accounts = std::move(accounts), index, syncedScopes, reason, info, lastError, callback,
       started](const std::shared_ptr<NSError>& error, bool stop,
                ZQLDunsfellSingleSync single) mutable {
        // The latency covers this account's whole sync: building the request, the fetch and
        // processing the answer.
        single.set_single_sync_latency_ms(Clamp32(self->clock_->uptimeMilliseconds() - started));
        // An error that no step classified is recorded as UnknownError.
        if (error != nullptr && !single.has_single_sync_error_type()) {
          single.set_single_sync_error_type(ZQLDunsfellSingleSync::UnknownError);
        }
        *info->add_single_sync() = single;
        // A stop ends the run as aborted, and the remaining accounts are not synced.
        if (stop) return callback(true, error, true);
        self->syncAllAccounts(self, std::move(accounts), index + 1, syncedScopes, reason, info,
                              error ? error : lastError, callback);
      });
}

// Builds one request covering every registered package for this account, sends it, and hands the
// answer to processResponse. Failures before sending end only this account's sync, without
// stopping the run.
void ZQLDunsfellSyncer::syncAccount(const std::shared_ptr<ZQLDunsfellSyncer>& self,
                                    const std::shared_ptr<ZQLMarovicAccount>& account,
                                    std::shared_ptr<Scopes> syncedScopes, int64_t reason,
                                    AccountCallback callback) {
  ZQLDunsfellSingleSync single;
  const std::string id = account->obfuscatedHollinID();
  // The empty id marks the logged-out account.
  single.set_request_type(id.empty() ? ZQLDunsfellSingleSync::LoggedOut
                                     : ZQLDunsfellSingleSync::LoggedIn);

  std::shared_ptr<NSError> error;
  auto registrations = ZQLURL::registrationURLsWithError(&error);
  // When registrations cannot be listed, this account is skipped with URLInvalid and the run goes
  // on to the next.
  if (error != nullptr) {
    single.set_single_sync_error_type(ZQLDunsfellSingleSync::URLInvalid);
    return callback(error, false, single);
  }
  std::shared_ptr<NSError> request_error;
  Packages packages;
  // Empty or unreadable registrations are skipped silently. An unparsable one is logged and its
  // error kept in request_error, while the other packages are still requested.
  for (const auto& url : registrations) {
    auto bytes = ZQLURL::readFile(*url, nullptr);
    if (!bytes.has_value() || bytes->empty()) continue;
    XVNRegistrationData registration;
    if (!registration.ParseFromString(*bytes)) {
      request_error = ZQLSnapshot::parseError(*url);
      platform::utility::LogError(kSyncAccountFunction, "Corrupt Marovic registration: %@",
                                  {request_error});
      continue;
    }
    std::shared_ptr<NSError> snapshot_error;
    auto snapshot = ZQLSnapshot::uncommittedSnapshotForPackage(registration.config_package(), id,
                                                               &snapshot_error);
    // A snapshot that cannot be read is replaced by an empty one for this account. The package is
    // then requested as if nothing were held, and the error is carried into the result.
    if (snapshot == nullptr) {
      platform::utility::LogError(kSyncAccountFunction, "Corrupt Marovic snapshot: %@",
                                  {snapshot_error});
      request_error = snapshot_error;
      snapshot = std::make_shared<XVNConfigurationSnapshot>();
      snapshot->set_obfuscated_hollin_id(id);
    }
    XVNPackageData data;
    data.mutable_scope()->set_config_package(registration.config_package());
    data.mutable_scope()->set_version_code(registration.version_code());
    *data.mutable_registration() = registration;
    *data.mutable_snapshot() = *snapshot;
    // Keyed by package and version code, so a second registration with the same pair replaces the
    // first.
    packages[ScopeOf(data.scope())] = std::move(data);
  }

  YRXExperimentsAndConfigsRequest request;
  *request.mutable_client_properties() = createClientProperties(*account);
  // Each package sends its scope, any application properties, the tags of the partitions its
  // snapshot holds, and its tokens tag. mergeResponse applies the answer's partition updates on
  // top of those held partitions.
  for (const auto& [scope, data] : packages) {
    YRXApplicationRequest* application = request.add_application_request();
    *application->mutable_scope() = data.scope();
    if (data.registration().has_application_properties()) {
      application->set_application_properties(data.registration().application_properties());
    }
    const YRXApplicationResponse& held = data.snapshot().dunsfell_response();
    for (const YRXParamPartition& partition : held.param_partition()) {
      *application->add_param_partition_tag() = partition.param_partition_tag();
    }
    if (held.has_tokens_tag()) application->set_tokens_tag(held.tokens_tag());
  }
  // The numeric client type constant goes in the body.
  request.set_client_type(kClientTypeFlatFileMarovic);
  request.set_fetch_reason(static_cast<YRXExperimentsAndConfigsRequest::FetchReason>(reason));

  // Always the https URL built in the constructor.
  auto http = NSMutableURLRequest::requestWithURL(server_url_->absoluteString());
  http->setValue("application/x-protobuf", "Content-Type");
  // The body is gzip-compressed below, and the header declares that.
  http->setValue("gzip", "Content-Encoding");
  // The trigger token comes from the committed snapshot of the store's own package under the
  // logged-out account. The header is sent only when the token is non-empty.
  if (auto own = ZQLSnapshot::committedSnapshotForPackage(ZQLMarovicUtil::marovicPackageName(),
                                                          "", nullptr)) {
    const std::string& token = own->dunsfell_response().server_trigger_token();
    if (!token.empty()) http->setValue(token, "X-SERVER-TOKEN");
  }
  http->setHTTPMethod("POST");

  std::shared_ptr<platform::fetcher::Authorizer> authorizer;
  // The logged-out account sends without an authorizer. A logged-in account without credentials
  // ends with AuthTokenInvalid and sends nothing, but the run goes on.
  if (!id.empty()) {
    std::shared_ptr<NSError> auth_error;
    authorizer = account->authorization(&auth_error);
    if (authorizer == nullptr) {
      platform::utility::LogError(kSyncAccountFunction, "Could not retrieve credentials for %@",
                                  {account->email()});
      single.set_single_sync_error_type(ZQLDunsfellSingleSync::AuthTokenInvalid);
      return callback(auth_error, false, single);
    }
  }

  auto fetcher = platform::fetcher::Fetcher::fetcherWithRequest(http);
  const std::string encoded = request.SerializeAsString();
  std::shared_ptr<NSError> gzip_error;
  auto body = platform::utility::GzipData(std::vector<uint8_t>(encoded.begin(), encoded.end()),
                                          &gzip_error);
  // A compression failure ends this account with no error type set; syncAllAccounts then records
  // UnknownError.
  if (!body.has_value()) return callback(gzip_error, false, single);
  fetcher->setBodyData(std::move(*body));
  fetcher->setAuthorizer(authorizer);
  // Network latency is measured from here to the completion on the callback queue.
  const int64_t sent = clock_->uptimeMilliseconds();
  fetcher->beginFetchWithCompletionHandler(
      [self, account, syncedScopes, packages = std::move(packages), request_error, callback,
       single, sent](std::optional<std::vector<uint8_t>> data,
                     std::shared_ptr<NSError> fetch_error) mutable {
        // The completion is moved onto callback_queue_, so response handling, file writes and the
        // account callback all run there.
        dispatch_async(self->callback_queue_, [self, account, syncedScopes,
                                               packages = std::move(packages), request_error,
                                               callback, single, sent, data = std::move(data),
                                               fetch_error]() mutable {
          single.set_network_latency_ms(Clamp32(self->clock_->uptimeMilliseconds() - sent));
          if (fetch_error != nullptr) {
            // Only these three URL error codes are classified; any other error is left for
            // syncAllAccounts to mark as UnknownError. An HTTP status error records its status
            // code.
            if (fetch_error->domain() == NSURLErrorDomain) {
              switch (fetch_error->code()) {
                case NSURLErrorBadServerResponse:
                  single.set_single_sync_error_type(ZQLDunsfellSingleSync::ServerError);
                  break;
                case NSURLErrorBadURL:
                  single.set_single_sync_error_type(ZQLDunsfellSingleSync::URLInvalid);
                  break;
                case NSURLErrorNotConnectedToInternet:
                  single.set_single_sync_error_type(ZQLDunsfellSingleSync::Network);
                  break;
              }
            } else if (fetch_error->domain() == platform::fetcher::kFetcherStatusDomain) {
              single.set_server_status_code(static_cast<int32_t>(fetch_error->code()));
            }
          }
          // A lost lock stops the run before the fetch result is looked at, so even a failed fetch
          // aborts with LockHeldElsewhere.
          if (!self->StillLocked()) {
            std::shared_ptr<NSError> broken;
            ZQLMarovicError::error(&broken, ZQLMarovicErrorCodeLockHeldElsewhere);
            return callback(broken, true, single);
          }
          if (fetch_error != nullptr) {
            // No internet connection stops the whole run as aborted. Any other fetch error moves
            // on to the next account.
            return callback(fetch_error, isNoInternetError(fetch_error), single);
          }
          YRXExperimentsAndConfigsResponse response;
          // A missing or unparsable body is reported as a parse error naming the server URL, and
          // the run does not stop.
          if (!data.has_value() ||
              !response.ParseFromArray(data->data(), static_cast<int>(data->size()))) {
            return callback(ZQLSnapshot::parseError(*self->server_url_), false, single);
          }
          // A cookie from the server is stored and sent in later requests by
          // createClientProperties.
          if (!response.pseudonymous_cookie().empty()) {
            self->IdStore()->setPseudonymousIDWithoutCheckingEnabledStatus(
                response.pseudonymous_cookie());
          }
          self->processResponse(response, *account, *syncedScopes, std::move(packages),
                                request_error,
                                [callback, single](std::shared_ptr<NSError> error, bool stop) {
                                  callback(error, stop, single);
                                });
        });
      });
}

// user_id only marks logged out (0) or logged in (1), and the id itself is not sent. The
// logged-out account is never treated as internal, because its email is taken as empty.
YRXClientProperties ZQLDunsfellSyncer::createClientProperties(const ZQLMarovicAccount& account) {
  YRXClientProperties properties;
  const std::string id = account.obfuscatedHollinID();
  properties.set_user_id(id.empty() ? 0 : 1);
  if (auto cookie = IdStore()->pseudonymousIDWithoutCheckingEnabledStatus()) {
    properties.set_pseudonymous_cookie(*cookie);
  }
  const std::string email = id.empty() ? "" : account.email();
  const std::string domain = kZQLInternalEmailDomain;
  // The email must end with the domain and be strictly longer. With a 6-character domain, an email
  // needs at least 7 characters, and the domain alone does not match.
  properties.set_is_maybe_internal_user(
      email.size() > domain.size() &&
      email.compare(email.size() - domain.size(), domain.size(), domain) == 0);
  *properties.mutable_client_info() = *JQXClientInfoMaker().makeClientInfo();
  // The dogfood token is read from the shared "global" data file, and any read or parse failure
  // just leaves it out.
  if (auto url = ZQLURL::sharedSubDirectoryWithName("global", "data", nullptr)) {
    if (auto bytes = ZQLURL::readFile(*url, nullptr)) {
      XVNGlobalData global;
      if (global.ParseFromString(*bytes) && global.has_dogfood_token()) {
        properties.set_dogfood_token(global.dogfood_token());
      }
    }
  }
  return properties;
}

// --- Applying an answer -----------------------------------------------------------------------

void ZQLDunsfellSyncer::processResponse(const YRXExperimentsAndConfigsResponse& response,
                                        const ZQLMarovicAccount& account, Scopes& syncedScopes,
                                        Packages requested, std::shared_ptr<NSError> requestError,
                                        ProcessCallback callback) {
  // The continuation is required.
  platform::objc::RequireArgument(callback, "ZQLDunsfellSyncer::processResponse", "callback");
  const std::string id = account.obfuscatedHollinID();
  // Errors from building the request carry into the result even when the answer is applied without
  // trouble.
  std::shared_ptr<NSError> last_error = std::move(requestError);

  // from package -> to package -> tokens handed over.
  std::map<std::string, std::map<std::string, XVNCrossExperimentTokens>> cross;
  // Each cross-app descriptor in the answer for package `to` names a source package. Tokens are
  // grouped by source, so the source's snapshot stores them keyed by the receiving package.
  // Example: the answer for B with a descriptor from A adds a token to cross["A"]["B"], and A's
  // snapshot gets cross_tokens["B"].
  for (const YRXApplicationResponse& application : response.application_response()) {
    const std::string& to = application.scope().config_package();
    for (const YRXCrossAppDescriptor& descriptor : application.cross_app_descriptor()) {
      const std::string& from = descriptor.from_scope().config_package();
      XVNCrossExperimentTokens& tokens = cross[from][to];
      tokens.set_from_config_package(from);
      tokens.set_from_obfuscated_hollin_id(id);
      tokens.set_to_config_package(to);
      XVNCrossExperimentToken* token = tokens.add_token();
      token->set_experiment_token(descriptor.experiment_token());
      token->set_provenance(descriptor.provenance());
    }
  }

  // Updates the package's snapshot and writes it; false when the run must stop.
  auto store = [&](XVNPackageData& data, const YRXApplicationResponse* answer) {
    XVNConfigurationSnapshot& snapshot = *data.mutable_snapshot();
    const std::string& package = data.scope().config_package();
    // With no answer, the held response stays as it is, but the tokens, snapshot token, version
    // and time are still renewed.
    if (answer != nullptr) {
      *snapshot.mutable_dunsfell_response() = mergeResponse(snapshot.dunsfell_response(), *answer);
    }
    // This answer's tokens replace the old ones, also for a package it leaves out.
    snapshot.clear_cross_tokens();
    if (auto it = cross.find(package); it != cross.end()) {
      for (const auto& [to, tokens] : it->second) (*snapshot.mutable_cross_tokens())[to] = tokens;
    }
    snapshot.set_obfuscated_hollin_id(id);
    // Each write gets a fresh snapshot token.
    snapshot.set_snapshot_token(ZQLMarovicUtil::uuid());
    // The response-wide version is stamped into every package's snapshot, which fetchReason
    // compares to the serving version.
    snapshot.set_server_configuration_version(response.server_configuration_version());
    snapshot.set_sync_time_seconds(NowSeconds(*clock_));
    std::shared_ptr<NSError> error;
    auto url = ZQLURL::uncommittedURLForPackage(package, id, &error);
    // Without a URL, this package is skipped and the error kept, and the run goes on.
    if (url == nullptr) {
      last_error = error;
      return true;
    }
    // Checked right before each write, so nothing is written once the lock is lost.
    if (!StillLocked()) return false;
    // A failed write is kept as the error, and the following packages are still written.
    if (!ZQLURL::writeData(snapshot.SerializeAsString(), *url, &error)) {
      last_error = error;
    }
    return true;
  };

  // Reports LockHeldElsewhere with stop set, and the packages not yet written stay unwritten.
  auto stop = [&callback] {
    std::shared_ptr<NSError> broken;
    ZQLMarovicError::error(&broken, ZQLMarovicErrorCodeLockHeldElsewhere);
    callback(broken, true);
  };
  // Answers are used only for requested package and version pairs. A second answer for the same
  // pair finds it erased and is ignored.
  for (const YRXApplicationResponse& application : response.application_response()) {
    auto it = requested.find(ScopeOf(application.scope()));
    if (it == requested.end()) continue;
    XVNPackageData data = std::move(it->second);
    requested.erase(it);
    // Counted as synced before the write. When the write stops the run, the run is aborted and the
    // metadata is not updated anyway.
    syncedScopes.insert(ScopeOf(data.scope()));
    if (!store(data, &application)) return stop();
  }
  // Asked for but not answered: the snapshot is renewed with its old response.
  for (auto& [scope, data] : requested) {
    syncedScopes.insert(scope);
    if (!store(data, nullptr)) return stop();
  }
  // Reports the last request, URL or write error, without stopping.
  callback(last_error, false);
}

// Partitions are keyed by tag id. The old ones are copied, then each update applies in order:
// Replace overwrites, Patch merges params into the held partition or into an empty one, Delete
// drops it. Output is sorted by id. Example: old {1,2} with Patch 2, Delete 1, Replace 3 gives {2
// patched, 3}.
YRXApplicationResponse ZQLDunsfellSyncer::mergeResponse(const YRXApplicationResponse& old,
                                                        const YRXApplicationResponse& update) {
  std::map<int64_t, YRXParamPartition> partitions;
  for (const YRXParamPartition& partition : old.param_partition()) {
    partitions[partition.param_partition_tag().id()] = partition;
  }
  for (const YRXParamPartition& partition : update.param_partition()) {
    const int64_t id = partition.param_partition_tag().id();
    switch (partition.update_type()) {
      case YRXParamPartition::Replace:
        partitions[id] = partition;
        break;
      case YRXParamPartition::Patch: {
        auto it = partitions.find(id);
        partitions[id] = mergePartition(it == partitions.end() ? nullptr : &it->second, partition);
        break;
      }
      case YRXParamPartition::Delete:
        partitions.erase(id);
        break;
    }
  }
  // The update is the base unless the old response has a tokens tag and the update has none. Then
  // the whole old message is the base, so its other fields are kept in place of the update's.
  YRXApplicationResponse merged = old.has_tokens_tag() && !update.has_tokens_tag() ? old : update;
  merged.clear_param_partition();
  for (auto& [id, partition] : partitions) *merged.add_param_partition() = std::move(partition);
  return merged;
}

YRXParamPartition ZQLDunsfellSyncer::mergePartition(const YRXParamPartition* old,
                                                    const YRXParamPartition& update) {
  // Params are keyed by name, so the merged partition lists them sorted by name, and a repeated
  // name keeps its last value.
  std::map<std::string, YRXParam> params;
  if (old != nullptr) {
    for (const YRXParam& param : old->param()) params[param.name()] = param;
  }
  for (const YRXParam& param : update.param()) {
    if (param.deleted()) {
      params.erase(param.name());
    } else {
      params[param.name()] = param;
    }
  }
  YRXParamPartition merged;
  *merged.mutable_param_partition_tag() = update.param_partition_tag();
  for (auto& [name, param] : params) *merged.add_param() = std::move(param);
  return merged;
}

// The logged-out time is always stamped, and the full time only when there are accounts. Ids and
// scopes are added only if absent and are never removed. The serving version is recorded so
// fetchReason skips it next time.
std::shared_ptr<NSError> ZQLDunsfellSyncer::updateMetadataWithSyncedScopes(const Scopes& scopes) {
  std::shared_ptr<NSError> error;
  auto metadata = syncMetadataWithError(&error);
  // Unreadable metadata returns its error and writes nothing.
  if (metadata == nullptr) return error;
  const int64_t now = NowSeconds(*clock_);
  metadata->set_logged_out_sync_time_seconds(now);
  if (!accounts_.empty()) metadata->set_full_sync_time_seconds(now);
  for (const auto& account : accounts_) {
    const std::string id = account->obfuscatedHollinID();
    const auto& ids = metadata->synced_obfuscated_hollin_id();
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) {
      metadata->add_synced_obfuscated_hollin_id(id);
    }
  }
  Scopes known;
  for (const YRXScope& scope : metadata->synced_scope()) known.insert(ScopeOf(scope));
  for (const Scope& scope : scopes) {
    if (known.insert(scope).second) {
      YRXScope* added = metadata->add_synced_scope();
      added->set_config_package(scope.first);
      added->set_version_code(scope.second);
    }
  }
  if (sync_after_configuration_ != nullptr && sync_after_configuration_->servingVersion() > 0) {
    metadata->set_last_requested_serving_version(sync_after_configuration_->servingVersion());
  }
  // The merged record replaces the file, including one that did not parse.
  if (!ZQLURL::writeDataToSharedDirectory(metadata->SerializeAsString(), "uncommitted",
                                          "sync_metadata", &error)) {
    return error;
  }
  return nullptr;
}

// Only NSURLErrorNotConnectedToInternet counts; syncAccount uses it to stop the whole run.
bool ZQLDunsfellSyncer::isNoInternetError(const std::shared_ptr<NSError>& error) {
  return error != nullptr && error->domain() == NSURLErrorDomain &&
         error->code() == NSURLErrorNotConnectedToInternet;
}
