#include "platform/fetcher/http_fetcher.h"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <string_view>
#include <thread>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/string_view.h"
#include "platform/foundation/curl_transfer.h"
#include "platform/foundation/ns_url.h"
#include "platform/objc/null_argument.h"
#include "platform/utility/base_logger.h"

namespace platform::fetcher {
namespace {

// Redirects followed in one fetch before it fails.
constexpr int kMaxRedirects = 16;

// Test seams, shared by every fetch of the process.
struct TestSeams {
  std::mutex mutex;
  std::map<std::string, std::string> hosts;
  std::deque<long> scripted_errors;
  double timeout_seconds = 0;
};

TestSeams& Seams() {
  static TestSeams* seams = new TestSeams;
  return *seams;
}

bool HoldsLineBreakOrNul(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

// A method goes on the request line as it is: only an HTTP token (letters, digits and
// "!#$%&'*+-.^_`|~") may, so no line break or space can add a header or a second request.
bool IsHTTPToken(const std::string& text) {
  static constexpr std::string_view kSymbols = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSymbols.find(c) != std::string_view::npos;
  });
}

// The URL with its scheme and authority replaced when the host is mapped.
std::string MappedURL(const std::string& url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  const size_t authority = scheme_end + 3;
  size_t path = url.find_first_of("/?#", authority);
  if (path == std::string::npos) path = url.size();
  std::string host = url.substr(authority, path - authority);
  if (size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  if (size_t colon = host.find(':'); colon != std::string::npos) host = host.substr(0, colon);
  std::lock_guard<std::mutex> lock(Seams().mutex);
  auto it = Seams().hosts.find(host);
  return it == Seams().hosts.end() ? url : it->second + url.substr(path);
}

std::optional<long> NextScriptedError() {
  std::lock_guard<std::mutex> lock(Seams().mutex);
  if (Seams().scripted_errors.empty()) return std::nullopt;
  long code = Seams().scripted_errors.front();
  Seams().scripted_errors.pop_front();
  return code;
}

long URLErrorCode(CURLcode code, long os_errno) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return NSURLErrorBadURL;
    // The scheme was checked before: libcurl reports a reply without a status line so.
    case CURLE_UNSUPPORTED_PROTOCOL:
      return NSURLErrorBadServerResponse;
    case CURLE_COULDNT_RESOLVE_HOST:
      return NSURLErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT:
      return os_errno == ENETUNREACH || os_errno == EHOSTUNREACH || os_errno == ENETDOWN
                 ? NSURLErrorNotConnectedToInternet
                 : NSURLErrorCannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT:
      return NSURLErrorTimedOut;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return NSURLErrorSecureConnectionFailed;
    // Nothing, a cut-off or a non-HTTP answer: no usable reply.
    default:
      return NSURLErrorBadServerResponse;
  }
}

std::shared_ptr<NSError> URLError(long code, const std::string& url, const std::string& detail) {
  NSErrorUserInfo info{{NSURLErrorFailingURLStringErrorKey, url}};
  if (!detail.empty()) info[NSDebugDescriptionErrorKey] = detail;
  return NSError::errorWithDomain(NSURLErrorDomain, code, std::move(info));
}

// Scheme, lower-cased host and port: the address a request's own credentials stay with.
std::string Origin(const NSURL& url) {
  const int port = url.port().value_or(url.scheme() == "https" ? 443 : 80);
  return url.scheme() + "://" + absl::AsciiStrToLower(url.host()) + ":" + std::to_string(port);
}

// `location` read relative to `base`, as libcurl reads a Location field; none when it is no URL.
std::optional<std::string> Resolve(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
  if (handle == nullptr ||
      curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_URL, location.c_str(),
                   CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  char* text = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string resolved(text);
  curl_free(text);
  return resolved;
}

}  // namespace

struct Fetcher::Outcome {
  std::optional<std::vector<uint8_t>> data;
  std::shared_ptr<NSError> error;
  std::shared_ptr<NSHTTPURLResponse> response;
};

// One request of a fetch's chain of redirects and what came back.
struct Fetcher::Hop {
  platform::foundation::CurlTransfer::Result result;
  std::vector<uint8_t> body;
};

Fetcher::Fetcher(std::shared_ptr<NSMutableURLRequest> request)
    : request_((platform::objc::RequireArgument(request, "Fetcher::Fetcher", "request"),
                std::move(request))) {}

std::shared_ptr<Fetcher> Fetcher::fetcherWithRequest(std::shared_ptr<NSMutableURLRequest> request) {
  if (request == nullptr) return nullptr;
  return std::make_shared<Fetcher>(std::move(request));
}

void Fetcher::setAuthorizer(std::shared_ptr<Authorizer> authorizer) {
  authorizer_ = std::move(authorizer);
}

void Fetcher::setBodyData(std::vector<uint8_t> body) {
  request_->setHTTPBody(std::move(body));
  if (request_->HTTPMethod() == "GET") request_->setHTTPMethod("POST");
}

void Fetcher::setComment(std::string comment) { comment_ = std::move(comment); }

void Fetcher::setCookieStorage(std::shared_ptr<CookieStorage> storage) {
  cookie_storage_ = std::move(storage);
}

void Fetcher::beginFetchWithCompletionHandler(Completion completion) {
  std::shared_ptr<Fetcher> self;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (begun_) return;
    // The fetch's thread keeps the fetcher.
    self = platform::objc::OwnedSelf(this, "Fetcher::beginFetchWithCompletionHandler");
    begun_ = true;
  }
  std::thread([self = std::move(self), completion = std::move(completion)]() mutable {
    pthread_setname_np(pthread_self(), "HTTPFetcher");
    self->Run(std::move(completion));
  }).detach();
}

void Fetcher::stopFetching() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
}

bool Fetcher::isFetching() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return begun_ && !stopped_ && !finished_;
}

std::shared_ptr<NSHTTPURLResponse> Fetcher::response() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return response_;
}

long Fetcher::statusCode() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return response_ == nullptr ? 0 : response_->statusCode();
}

void SetHostMap(std::map<std::string, std::string> hosts) {
  std::lock_guard<std::mutex> lock(Seams().mutex);
  Seams().hosts = std::move(hosts);
}

void ScriptErrors(std::vector<long> codes) {
  std::lock_guard<std::mutex> lock(Seams().mutex);
  Seams().scripted_errors.assign(codes.begin(), codes.end());
}

void SetTimeoutOverride(double seconds) {
  std::lock_guard<std::mutex> lock(Seams().mutex);
  Seams().timeout_seconds = seconds;
}

void Fetcher::Run(Completion completion) {
  const std::string& url = request_->URL();
  if (std::optional<long> scripted = NextScriptedError()) {
    Deliver(std::move(completion), {std::nullopt, URLError(*scripted, url, "scripted"), nullptr});
    return;
  }
  if (authorizer_ != nullptr) {
    std::shared_ptr<NSError> error;
    if (!authorizer_->authorizeRequest(*request_, &error)) {
      if (error == nullptr) error = URLError(NSURLErrorUnknown, url, "not authorized");
      Deliver(std::move(completion), {std::nullopt, std::move(error), nullptr});
      return;
    }
  }
  if (!IsHTTPToken(request_->HTTPMethod())) {
    Deliver(std::move(completion),
            {std::nullopt, URLError(NSURLErrorUnknown, url, "the HTTP method is not a token"),
             nullptr});
    return;
  }
  for (const std::string& address : {url, MappedURL(url)}) {
    auto parsed = NSURL::URLWithString(address);
    if (parsed == nullptr || (parsed->scheme() != "http" && parsed->scheme() != "https") ||
        parsed->host().empty()) {
      Deliver(std::move(completion), {std::nullopt, URLError(NSURLErrorBadURL, url, ""), nullptr});
      return;
    }
  }
  Deliver(std::move(completion), Transfer());
}

// Follows redirects itself rather than leaving them to libcurl, so that every request of the
// chain is built for its own address: its cookies, and whether the caller's credentials go.
Fetcher::Outcome Fetcher::Transfer() {
  const NSMutableURLRequest& request = *request_;
  double timeout = timeout_.value_or(request.timeoutInterval());
  if (timeout <= 0) timeout = NSURLRequest::kDefaultTimeoutInterval;
  {
    std::lock_guard<std::mutex> lock(Seams().mutex);
    if (Seams().timeout_seconds > 0) timeout = Seams().timeout_seconds;
  }
  NSURLRequest::HeaderFields fields;
  for (const auto& [name, value] : request.allHTTPHeaderFields()) {
    if (HoldsLineBreakOrNul(name) || HoldsLineBreakOrNul(value) || name.empty()) {
      platform::utility::LogError(__func__, "Dropped a header with a line break or NUL: %@",
                                  {name.substr(0, name.find_first_of(std::string("\r\n\0", 3)))});
      continue;
    }
    fields.emplace(name, value);
  }

  // Run checked that the request's URL is an http or https URL with a host.
  const std::string first_origin = Origin(*NSURL::URLWithString(request.URL()));
  std::string url = request.URL();
  for (int redirects = 0;; ++redirects) {
    const bool first_origin_hop = Origin(*NSURL::URLWithString(url)) == first_origin;
    Hop hop = Send(url, fields, first_origin_hop, timeout);
    platform::foundation::CurlTransfer::Result& result = hop.result;
    Outcome outcome;
    if (result.code != CURLE_OK || result.status_code <= 0) {
      long code = result.code == CURLE_OK ? NSURLErrorBadServerResponse
                                          : URLErrorCode(result.code, result.os_errno);
      outcome.error = URLError(code, request.URL(), result.message);
      return outcome;
    }
    outcome.response = std::make_shared<NSHTTPURLResponse>(
        url, result.status_code, std::move(result.headers), std::move(result.set_cookie_fields),
        static_cast<long long>(hop.body.size()));
    // Every answer's cookies, a redirect's too, are kept for the address that answered, before
    // the next request of the chain is built. Each Set-Cookie field is one cookie: joined, a
    // field could end up inside the cookie of the one before it, and split at its commas, a
    // value the server reflects could set cookies of its own.
    if (cookie_storage_ != nullptr) {
      cookie_storage_->setCookies(NSHTTPCookie::cookiesWithResponse(*outcome.response));
    }
    std::optional<std::string> location;
    if (result.status_code >= 300 && result.status_code <= 399) {
      location = outcome.response->valueForHTTPHeaderField("Location");
    }
    if (!location.has_value() || location->empty()) {
      if (result.status_code < 200 || result.status_code > 299) {
        outcome.error = NSError::errorWithDomain(kFetcherStatusDomain, result.status_code,
                                                 {{kFetcherStatusDataKey, hop.body}});
      }
      outcome.data = std::move(hop.body);
      return outcome;
    }

    if (redirects == kMaxRedirects) {
      return {std::nullopt,
              URLError(NSURLErrorBadServerResponse, request.URL(),
                       "more than " + std::to_string(kMaxRedirects) + " redirects"),
              nullptr};
    }
    std::optional<std::string> next = Resolve(url, *location);
    auto next_address = next.has_value() ? NSURL::URLWithString(*next) : nullptr;
    if (next_address == nullptr ||
        (next_address->scheme() != "http" && next_address->scheme() != "https") ||
        next_address->host().empty()) {
      return {std::nullopt,
              URLError(NSURLErrorBadServerResponse, request.URL(),
                       "a redirect to an address that is not http or https: " + *location),
              nullptr};
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_) {
        return {std::nullopt, URLError(NSURLErrorCancelled, request.URL(), ""), nullptr};
      }
    }
    url = std::move(*next);
  }
}

Fetcher::Hop Fetcher::Send(const std::string& url, const NSURLRequest::HeaderFields& fields,
                           bool first_origin, double timeout) {
  const NSMutableURLRequest& request = *request_;
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : fields) {
    // The caller's credentials are meant for the address it asked for.
    if (!first_origin &&
        (absl::EqualsIgnoreCase(name, "Authorization") || absl::EqualsIgnoreCase(name, "Cookie") ||
         absl::EqualsIgnoreCase(name, "X-SERVER-TOKEN"))) {
      continue;
    }
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  // libcurl adds these on its own unless told not to; a request states its fields itself.
  headers = curl_slist_append(headers, "Expect:");
  if (!request.valueForHTTPHeaderField("Content-Type").has_value()) {
    headers = curl_slist_append(headers, "Content-Type:");
  }
  if (cookie_storage_ != nullptr && !request.valueForHTTPHeaderField("Cookie").has_value()) {
    std::string cookie_line;
    if (auto address = NSURL::URLWithString(url)) {
      for (const auto& cookie : cookie_storage_->cookiesForURL(*address)) {
        if (!cookie_line.empty()) cookie_line += "; ";
        cookie_line += cookie->name() + "=" + cookie->value();
      }
    }
    if (!cookie_line.empty() && !HoldsLineBreakOrNul(cookie_line)) {
      headers = curl_slist_append(headers, ("Cookie: " + cookie_line).c_str());
    }
  }

  // Freed after the transfer, which points libcurl at it.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                          &curl_slist_free_all);
  platform::foundation::CurlTransfer transfer(MappedURL(url), timeout);
  CURL* curl = transfer.handle();
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);  // Transfer follows them
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.HTTPMethod().c_str());
  const std::vector<uint8_t>& body = request.HTTPBody();
  if (!body.empty() || request.HTTPMethod() == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  Hop hop;
  hop.result = transfer.Perform(
      [&hop](const char* data, size_t size) {
        hop.body.insert(hop.body.end(), data, data + size);
        return true;
      },
      [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopped_;
      });
  return hop;
}

void Fetcher::Deliver(Completion completion, Outcome outcome) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    response_ = outcome.response;
    finished_ = true;
    if (stopped_) return;
  }
  if (completion) completion(std::move(outcome.data), std::move(outcome.error));
}

}  // namespace platform::fetcher
