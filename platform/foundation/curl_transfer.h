// One HTTP(S) exchange over a libcurl easy handle: the part that the URL session's downloads and
// the HTTP fetcher share. It sets libcurl up once per process, never uses a proxy, allows only
// http and https (for redirects too, at most 16 followed), raises no signal, bounds idle time
// (connecting, and any stretch without a byte), keeps the header fields of the last response
// (NSHTTPURLResponse::ReceivedHeader; its Set-Cookie fields also one by one), hands the body to
// a sink as it arrives and asks a cancel check between chunks. Which response a header line
// belongs to is libcurl's reading: a response begins where libcurl reads a status line (the
// first line, the line after an interim response's header, the first line of a request it
// makes to follow a redirection), and the lines it hands on after the last header of a request
// are that request's trailer. The values are read from the lines as received. Whatever else a
// caller wants (a method and body, header lines, content decoding, a total time-out) it sets on
// `handle()` before `Perform`; what it points libcurl at must outlive the transfer.
// An interim (1xx) response is never the one a result describes (see Result).
//
//   platform::foundation::CurlTransfer transfer(url, /*idle_timeout_seconds=*/60);
//   curl_easy_setopt(transfer.handle(), CURLOPT_ACCEPT_ENCODING, "");
//   std::string body;
//   platform::foundation::CurlTransfer::Result result = transfer.Perform(
//       [&body](const char* data, size_t size) { body.append(data, size); return true; },
//       [&stop] { return stop.load(); });
//   if (result.code != CURLE_OK) Fail(result.message);
//
// A transfer is performed once, on one thread.
#ifndef PLATFORM_FOUNDATION_CURL_TRANSFER_H_
#define PLATFORM_FOUNDATION_CURL_TRANSFER_H_

#include <curl/curl.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/ns_url_response.h"

namespace platform::foundation {

class CurlTransfer {
 public:
  // What the exchange gave. The response it describes is the last one read, except that an
  // interim (1xx) response never is: when the exchange ended after one (libcurl refused or
  // lost what followed), it describes the final response read before it (a redirection
  // libcurl followed), with that response's URL, or none. Such an exchange never succeeds:
  // where libcurl ends it with success, its code is CURLE_WEIRD_SERVER_REPLY; so it is after
  // a 101 the request did not ask for, whatever followed (libcurl takes the bytes after it for
  // a body, and a close or silence for a body lost), unless the cancel check stopped it.
  // A response's URL and declared length are those libcurl gave when its header ended: a
  // redirection libcurl then failed to follow keeps the URL that answered with it.
  struct Result {
    CURLcode code = CURLE_OK;
    // Whether the exchange ended after an interim response: the server had begun to answer the
    // request and libcurl refused or lost what followed, or it switched protocols unasked.
    bool ended_after_interim = false;
    long status_code = 0;           // of the response; 0 when none came
    long os_errno = 0;              // of the last failed system call (a refused connect, say)
    std::string effective_url;      // the URL last fetched, after redirects; empty when unknown
    long long content_length = -1;  // as the response declared it; -1 when it did not
    NSHTTPURLResponse::HeaderFields headers;  // of the response only
    // The response's Set-Cookie field values one by one, as received: `headers` joins
    // them, and a cookie's value or attributes may hold the ", " that joins them.
    std::vector<std::string> set_cookie_fields;
    std::string message;  // libcurl's description of a failure; empty on success
  };
  // Takes a piece of the body; false stops the transfer with CURLE_WRITE_ERROR.
  using BodySink = std::function<bool(const char* data, size_t size)>;
  // Asked while the transfer runs; true stops it with CURLE_ABORTED_BY_CALLBACK.
  using CancelCheck = std::function<bool()>;

  CurlTransfer(const std::string& url, double idle_timeout_seconds);
  ~CurlTransfer();
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // The easy handle, for the caller's own options.
  CURL* handle() const { return curl_; }

  // Both functions are needed: an empty one throws std::invalid_argument before anything is
  // sent, and the transfer can still be performed.
  Result Perform(BodySink body, CancelCheck cancelled);

 private:
  static size_t OnBody(char* data, size_t size, size_t count, void* self_ptr);
  static size_t OnHeader(char* data, size_t size, size_t count, void* self_ptr);
  static int OnProgress(void* self_ptr, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  // Where the header line just handed over stands among the transfer's responses.
  NSHTTPURLResponse::ReceivedHeader::Place PlaceOf(std::string_view line);
  // Whether libcurl has begun a request since the last header line.
  bool BeganRequest();
  // The URL and declared length of the response libcurl is reading, into `result`.
  void TakeResponseInfo(Result& result) const;

  CURL* curl_ = nullptr;
  char message_[CURL_ERROR_SIZE] = {};
  BodySink body_;
  CancelCheck cancelled_;
  NSHTTPURLResponse::ReceivedHeader header_;
  // libcurl's header store, when it has one, tells where requests begin; without it the lines
  // alone tell where responses begin.
  bool header_store_ = true;
  bool read_a_line_ = false;
  bool in_header_ = false;         // between a status line and the blank line after its header
  bool status_line_next_ = false;  // after an interim response's header
  bool request_known_ = false;     // whether `request_` has been read from the header store
  int request_ = 0;                // libcurl's number of the request being answered
  // The last final response whose header ended, for an exchange that ends after an interim
  // response: its code, URL and length as its header ends, its fields once a next response
  // begins. Known only with the header store.
  Result last_final_;
};

}  // namespace platform::foundation

#endif  // PLATFORM_FOUNDATION_CURL_TRANSFER_H_
