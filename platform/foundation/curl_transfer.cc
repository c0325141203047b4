#include "platform/foundation/curl_transfer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/objc/null_argument.h"

namespace platform::foundation {
namespace {

void InitializeCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // libcurl initialises OpenSSL, which would otherwise free its tables from an exit handler
    // while transfers still run on worker threads as the process ends. Only the first
    // initialisation decides, so it comes before libcurl's.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

constexpr unsigned int kEveryOrigin =
    CURLH_HEADER | CURLH_TRAILER | CURLH_CONNECT | CURLH_1XX | CURLH_PSEUDO;

bool IsInterim(long status_code) { return status_code >= 100 && status_code < 200; }

}  // namespace

CurlTransfer::CurlTransfer(const std::string& url, double idle_timeout_seconds) {
  InitializeCurlOnce();
  curl_ = curl_easy_init();
  curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl_, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl_, CURLOPT_MAXREDIRS, 16L);
  curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, message_);
  // libcurl has no idle time-out of its own: a connect time-out and a floor of one byte a second
  // over the interval come closest.
  curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(idle_timeout_seconds * 1000));
  curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME,
                   std::max(1L, static_cast<long>(std::ceil(idle_timeout_seconds))));
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &CurlTransfer::OnBody);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &CurlTransfer::OnHeader);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, &CurlTransfer::OnProgress);
  curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, this);
  curl_header* unused = nullptr;
  header_store_ = curl_easy_header(curl_, "", 0, kEveryOrigin, -1, &unused) != CURLHE_NOT_BUILT_IN;
}

CurlTransfer::~CurlTransfer() { curl_easy_cleanup(curl_); }

CurlTransfer::Result CurlTransfer::Perform(BodySink body, CancelCheck cancelled) {
  platform::objc::RequireArgument(body, "CurlTransfer::Perform", "body");
  platform::objc::RequireArgument(cancelled, "CurlTransfer::Perform", "cancelled");
  body_ = std::move(body);
  cancelled_ = std::move(cancelled);
  Result result;
  result.code = curl_easy_perform(curl_);
  curl_easy_getinfo(curl_, CURLINFO_OS_ERRNO, &result.os_errno);
  result.message = message_;
  // libcurl keeps the code of the last status line it read, across redirections.
  long last_code = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &last_code);
  result.ended_after_interim = IsInterim(last_code);
  if (result.ended_after_interim) {
    // libcurl reads whatever follows a 101 it did not ask for as a body: it ends the exchange
    // with success after bytes, as lost after a close, as timed out after silence. A server
    // must not switch to a protocol the request did not name, so whatever followed, no final
    // response came and the reply was at fault; only the caller's own cancel stays what it was.
    const bool unasked_switch = last_code == 101;
    if (result.code == CURLE_OK || (unasked_switch && result.code != CURLE_ABORTED_BY_CALLBACK)) {
      result.code = CURLE_WEIRD_SERVER_REPLY;
      result.message = "The server switched to a protocol the request did not ask for (" +
                       std::to_string(last_code) + ").";
    }
    result.status_code = last_final_.status_code;
    result.effective_url = std::move(last_final_.effective_url);
    result.content_length = last_final_.content_length;
    result.headers = std::move(last_final_.headers);
    result.set_cookie_fields = std::move(last_final_.set_cookie_fields);
    return result;
  }
  result.status_code = last_code;
  TakeResponseInfo(result);
  // A response whose header has ended is described as libcurl told it then: a redirection it
  // went on to follow has moved its effective URL on by now, also where that failed (a scheme it
  // does not speak, a refused connection).
  if (header_store_ && read_a_line_ && !in_header_ && !status_line_next_ &&
      last_final_.status_code == last_code) {
    result.effective_url = last_final_.effective_url;
    result.content_length = last_final_.content_length;
  }
  // From the lines as received: libcurl's own header API ends a value at a bare CR, and so
  // would hand on the first part of a Set-Cookie field that holds one.
  result.headers = std::move(header_.fields());
  result.set_cookie_fields = std::move(header_.setCookieFields());
  return result;
}

void CurlTransfer::TakeResponseInfo(Result& result) const {
  char* effective_url = nullptr;
  curl_easy_getinfo(curl_, CURLINFO_EFFECTIVE_URL, &effective_url);
  if (effective_url != nullptr) result.effective_url = effective_url;
  curl_off_t length = -1;
  curl_easy_getinfo(curl_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  result.content_length = static_cast<long long>(length);
}

size_t CurlTransfer::OnBody(char* data, size_t size, size_t count, void* self_ptr) {
  auto* self = static_cast<CurlTransfer*>(self_ptr);
  const size_t total = size * count;
  return self->body_(data, total) ? total : 0;  // a short count stops libcurl
}

// Collects the header fields of the last response, without its trailer (see
// NSHTTPURLResponse::ReceivedHeader).
size_t CurlTransfer::OnHeader(char* data, size_t size, size_t count, void* self_ptr) {
  auto* self = static_cast<CurlTransfer*>(self_ptr);
  const std::string_view line(data, size * count);
  if (self->header_store_) {
    self->header_.AddLine(line, self->PlaceOf(line));
  } else {
    self->header_.AddLine(line);
  }
  return size * count;
}

NSHTTPURLResponse::ReceivedHeader::Place CurlTransfer::PlaceOf(std::string_view line) {
  using Place = NSHTTPURLResponse::ReceivedHeader::Place;
  const bool began_request = BeganRequest();
  if (!read_a_line_ || began_request || status_line_next_) {
    // A final response's header ended before this status line: its fields go to last_final_
    // (they are dropped from the header as this line is added), for an exchange that ends after
    // an interim response this line may begin.
    if (read_a_line_ && !in_header_ && !status_line_next_) {
      last_final_.headers = std::move(header_.fields());
      last_final_.set_cookie_fields = std::move(header_.setCookieFields());
    }
    read_a_line_ = true;
    in_header_ = true;
    status_line_next_ = false;
    return Place::kStatusLine;
  }
  if (!in_header_) return Place::kElsewhere;  // a trailer
  // libcurl ends a header at a line that starts with a CR or LF, whatever follows in it.
  const bool ends_header = !line.empty() && (line.front() == '\r' || line.front() == '\n');
  if (!ends_header) return Place::kHeader;
  in_header_ = false;
  // After an interim response libcurl reads the next response's status line.
  long code = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
  status_line_next_ = IsInterim(code);
  if (!status_line_next_) {
    // Its URL and length now, as a followed redirection changes them; its fields only if a
    // next response begins (above).
    last_final_.status_code = code;
    TakeResponseInfo(last_final_);
  }
  return Place::kElsewhere;
}

// libcurl keeps each field and trailer line, numbered by the request it answers, before handing
// it on; a status line it does not keep.
bool CurlTransfer::BeganRequest() {
  curl_header* unused = nullptr;
  auto request_exists = [this, &unused](int request) {
    const CURLHcode code = curl_easy_header(curl_, "", 0, kEveryOrigin, request, &unused);
    return code == CURLHE_OK || code == CURLHE_MISSING || code == CURLHE_BADINDEX;
  };
  const CURLHcode next = curl_easy_header(curl_, "", 0, kEveryOrigin, request_ + 1, &unused);
  if (next == CURLHE_NOHEADERS) {
    // Nothing kept yet, so a line after the last header was not kept as a trailer: it is the
    // status line of a new request.
    return read_a_line_ && !in_header_ && !status_line_next_;
  }
  if (request_known_ && next == CURLHE_NOREQUEST) return false;
  const bool began = request_known_;
  while (request_exists(request_ + 1)) ++request_;
  request_known_ = true;
  return began;
}

int CurlTransfer::OnProgress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* self = static_cast<CurlTransfer*>(self_ptr);
  return self->cancelled_() ? 1 : 0;  // non-zero aborts the transfer
}

}  // namespace platform::foundation
