// URL requests and responses of the URL-loading layer.
//
// `NSURLRequest` names what to load: the URL text, the time-out interval (the longest a
// transfer may stay idle, connecting or waiting for the next bytes, before it fails with
// NSURLErrorTimedOut), and for HTTP the method, the header fields and the body.
// `NSMutableURLRequest` is the same value with setters, for callers that build a request step
// by step:
//
//   auto request = NSMutableURLRequest::requestWithURL("https://example.com/log");
//   request->setHTTPMethod("POST");
//   request->setValue("gzip", "Content-Encoding");
//   request->setHTTPBody(compressed);
//
// Header field names are compared without regard to case: setting "content-encoding" replaces
// "Content-Encoding", and the field keeps the spelling of its latest setter.
//
// `NSURLResponse` describes what came back; over HTTP it is an `NSHTTPURLResponse` with the
// status code and the header fields of the final response (after redirects). A status code of
// 404 or 500 is a response like any other, not an error. The header dictionary joins repeated
// fields with ", ", which a cookie's value or Expires date may hold as well, so the response
// also keeps its Set-Cookie fields one by one (`allSetCookieFields`) for readers of cookies
// (NSHTTPCookie::cookiesWithResponse).
// Requests and responses are not changed after they are handed on and may then be shared
// between threads; a mutable request is owned by one thread while it is being built.
#ifndef PLATFORM_FOUNDATION_NS_URL_RESPONSE_H_
#define PLATFORM_FOUNDATION_NS_URL_RESPONSE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum NSURLRequestCachePolicy : unsigned long {
  NSURLRequestUseProtocolCachePolicy = 0,
};

class NSURLRequest {
 public:
  // Field names with the spelling they were set with.
  using HeaderFields = std::map<std::string, std::string>;

  static constexpr double kDefaultTimeoutInterval = 60.0;

  static std::shared_ptr<NSURLRequest> requestWithURL(std::string url);
  static std::shared_ptr<NSURLRequest> requestWithURL(std::string url,
                                                      NSURLRequestCachePolicy cachePolicy,
                                                      double timeoutInterval);

  const std::string& URL() const { return url_; }
  NSURLRequestCachePolicy cachePolicy() const { return cache_policy_; }
  double timeoutInterval() const { return timeout_interval_; }
  // "GET" unless set otherwise.
  const std::string& HTTPMethod() const { return http_method_; }
  const HeaderFields& allHTTPHeaderFields() const { return header_fields_; }
  // The value of a header field, its name compared without regard to case.
  std::optional<std::string> valueForHTTPHeaderField(const std::string& field) const;
  const std::vector<uint8_t>& HTTPBody() const { return http_body_; }

  NSURLRequest(std::string url, NSURLRequestCachePolicy cachePolicy, double timeoutInterval)
      : url_(std::move(url)), cache_policy_(cachePolicy), timeout_interval_(timeoutInterval) {}
  virtual ~NSURLRequest() = default;

 protected:
  std::string url_;
  NSURLRequestCachePolicy cache_policy_;
  double timeout_interval_;
  std::string http_method_ = "GET";
  HeaderFields header_fields_;
  std::vector<uint8_t> http_body_;
};

class NSMutableURLRequest : public NSURLRequest {
 public:
  static std::shared_ptr<NSMutableURLRequest> requestWithURL(std::string url);

  using NSURLRequest::NSURLRequest;

  void setURL(std::string url) { url_ = std::move(url); }
  void setTimeoutInterval(double timeoutInterval) { timeout_interval_ = timeoutInterval; }
  void setHTTPMethod(std::string method) { http_method_ = std::move(method); }
  // Sets the field, replacing a field of the same name in any case; an empty value removes it.
  void setValue(const std::string& value, const std::string& field);
  // Appends to the field, separated by ",", or sets it when there is none.
  void addValue(const std::string& value, const std::string& field);
  void setAllHTTPHeaderFields(const HeaderFields& fields);
  void setHTTPBody(std::vector<uint8_t> body) { http_body_ = std::move(body); }
};

class NSURLResponse {
 public:
  NSURLResponse(std::string url, long long expectedContentLength)
      : url_(std::move(url)), expected_content_length_(expectedContentLength) {}
  virtual ~NSURLResponse() = default;

  // The URL the response came from (the last one after redirects).
  const std::string& URL() const { return url_; }
  // The announced length of the body, or -1 when unknown.
  long long expectedContentLength() const { return expected_content_length_; }

 private:
  std::string url_;
  long long expected_content_length_;
};

class NSHTTPURLResponse : public NSURLResponse {
 public:
  // Field names as the server sent them; repeated fields, their names in any case, are joined
  // with ", " under the spelling first sent.
  using HeaderFields = std::map<std::string, std::string>;

  // A response made by the caller (tests, caches): the length is unknown (-1). A dictionary
  // holds each field name once, so each field named "Set-Cookie" (in any case) is one
  // Set-Cookie field.
  static std::shared_ptr<NSHTTPURLResponse> initWithURL(std::string url, long statusCode,
                                                        HeaderFields headerFields);

  // A response as a transfer received it: `headerFields` joined, `setCookieFields` the values
  // of its Set-Cookie fields one by one, in the order received.
  NSHTTPURLResponse(std::string url, long statusCode, HeaderFields headerFields,
                    std::vector<std::string> setCookieFields, long long expectedContentLength)
      : NSURLResponse(std::move(url), expectedContentLength),
        status_code_(statusCode),
        header_fields_(std::move(headerFields)),
        set_cookie_fields_(std::move(setCookieFields)) {}

  long statusCode() const { return status_code_; }
  const HeaderFields& allHeaderFields() const { return header_fields_; }
  // The values of the Set-Cookie fields, each on its own.
  const std::vector<std::string>& allSetCookieFields() const { return set_cookie_fields_; }
  // The value of a header field, its name compared without regard to case.
  std::optional<std::string> valueForHTTPHeaderField(const std::string& field) const;

  // The header fields of a response as a transfer receives them, one line at a time (line end
  // included). Values are read from the lines themselves:
  //   - "Name: value" adds a field; a repeated name, in any case, joins its value to the field's
  //     with ", " in the order received, under the spelling first received;
  //   - a line that starts with a space or tab (an obsolete line fold) continues the field of
  //     the line before it: the fold and the blanks around it become one space;
  //   - values lose the spaces and tabs at both ends;
  //   - a line without a colon, a line that starts with "HTTP/" (no field name holds a "/") and
  //     the blank line that ends the header add nothing.
  // Only the line end (LF, or CR LF) is taken off a line: a CR anywhere else stays in the
  // field's value, so that a cookie reader refuses such a Set-Cookie field whole rather than
  // take the part before the CR. The Set-Cookie fields are also kept one by one, folds joined.
  //
  // Which response a line belongs to, and so which fields stay, is told in one of two ways:
  //   - `AddLine(line, place)`: by the transfer that received it, which knows where each
  //     response begins (`kStatusLine`, which lets go of every field read before it), which
  //     lines are fields of the response being read (`kHeader`), and which add to no header
  //     (`kElsewhere`: the line that ends a header, a trailer after the body);
  //   - `AddLine(line)`: by the lines alone, for a caller that has only them. A status line
  //     ("HTTP/<version> <three digits>", as in "HTTP/1.1 200 OK") starts a response only as the
  //     first line, or after the blank line that ends the header of an interim (1xx) response
  //     or of a redirection (3xx with a Location field) that may be followed; only the last
  //     response's fields stay. A header handed over without a status line starts with its
  //     first field. Nothing after the last response's header is read (a trailer after the
  //     body), and after an interim or redirection header nothing is read but the status line
  //     of a next response.
  class ReceivedHeader {
   public:
    enum class Place {
      kStatusLine,  // begins a response
      kHeader,      // a field or a fold of the response being read
      kElsewhere,   // adds to no header
    };

    void AddLine(std::string_view line, Place place);
    void AddLine(std::string_view line);

    HeaderFields& fields() { return fields_; }
    std::vector<std::string>& setCookieFields() { return set_cookie_fields_; }

   private:
    // Where `AddLine(line)` stands among the responses.
    enum class Part {
      kFirstLine,  // nothing read yet: a status line may come, or the header's first field
      kHeader,
      kBetween,  // after an interim or redirection header: the next response may begin
      kTrailer,  // after the last response's header: nothing more is read
    };

    void AddField(std::string_view name, std::string value);
    void EndHeader();

    Part part_ = Part::kFirstLine;
    long status_code_ = 0;  // of the response being read; 0 when it had no status line
    HeaderFields fields_;
    // The spelling each field name was first received in, by its lower-case form.
    std::map<std::string, std::string> names_;
    std::vector<std::string> set_cookie_fields_;
    // The name of the field the last line added to or continued; none after any other line.
    std::optional<std::string> last_field_;
    bool last_field_is_set_cookie_ = false;
  };

 private:
  long status_code_;
  HeaderFields header_fields_;
  std::vector<std::string> set_cookie_fields_;
};

#endif  // PLATFORM_FOUNDATION_NS_URL_RESPONSE_H_
