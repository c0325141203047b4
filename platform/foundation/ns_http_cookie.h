// NSHTTPCookie: cookies read from the "Set-Cookie" fields of an HTTP response.
//
//   for (const auto& cookie : NSHTTPCookie::cookiesWithResponse(*response)) {
//     if (cookie->name() == "NID") Remember(cookie->value());
//   }
//
// Parsing follows RFC 6265 section 5.2 and is written for text from outside the process:
//   - A Set-Cookie field is one cookie: commas inside it belong to the cookie, its value or its
//     attributes ("lang=en, sid=x" is the cookie "lang" with the value "en, sid=x").
//     `cookieFromSetCookieField` reads such a field, and `cookiesWithResponse` reads each of a
//     response's Set-Cookie fields so, as the response keeps them apart (ns_url_response.h).
//   - `cookiesWithResponseHeaderFields` is handed a response's fields as a dictionary, where
//     repeated fields are joined with ", " (ns_url_response.h). There, and only there, a comma
//     starts a new cookie when the text after it (spaces skipped) reads "name=" with a name
//     free of spaces, commas and semicolons; any other comma belongs to the current cookie, as
//     in "Expires=Wed, 09 Jun 2027 10:18:14 GMT". A joined field without "=" (or with a space
//     in its name) so becomes part of the cookie before it, attributes and all.
//   - The name and value are the text before and after the first "=" of the part before the
//     first ";", with spaces and tabs around them removed. Quotes stay part of the value.
//   - A cookie without "=", with an empty name, with a control character (other than a tab)
//     or with name and value longer than 4096 bytes together is left out.
//   - Attributes: Domain, Path (one that does not start with "/" gives the default path),
//     Secure, HttpOnly, Max-Age and Expires. Other attributes are read over and not kept. Where
//     an attribute comes twice, the last one counts.
//   - Domain: an empty one is passed over; a leading "." is dropped and the rest lower-cased.
//     The last Domain decides: a domain that the URL's host does not lie in leaves the whole
//     cookie out, so a server cannot set cookies for another site. A Domain that is a public
//     suffix ("com", "co.uk", "github.io", a single label such as "test"; the system's public
//     suffix list, else libpsl's own) leaves the cookie out, unless it is the URL's host
//     itself: the cookie is then that host's alone.
//   - Without a Domain attribute (or with a last one of only ".") the cookie's domain is the
//     URL's host; with one it is that domain with a leading ".". Without a usable Path the
//     path is the default path: the URL's path as written (still percent-encoded) up to, not
//     including, its last "/" ("/a/b" and "/a/b/" give "/a" and "/a/b"), or "/" when that
//     leaves nothing.
//   - Expiry: a Max-Age of whole seconds (a "-" sign allowed) counts from the wall clock's now
//     (platform::foundation::WallClockNow); 0 or less gives a date long past. An Expires date
//     is read as cookie dates are (cookie_date.h: tokens in any order, offsets and unknown
//     words passed over, years before 1601 refused). Max-Age wins over Expires wherever they
//     stand; a value that cannot be read is passed over. A cookie with neither lasts for the
//     session (no expiry date).
#ifndef PLATFORM_FOUNDATION_NS_HTTP_COOKIE_H_
#define PLATFORM_FOUNDATION_NS_HTTP_COOKIE_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/ns_date.h"
#include "platform/foundation/ns_url.h"
#include "platform/foundation/ns_url_response.h"

class NSHTTPCookie {
 public:
  // The cookies of every field named "Set-Cookie" (in any case) of `headerFields`, for a
  // response from `url`; a field may hold several cookies, joined by commas. Cookies come in
  // the order of the fields (sorted by field name) and, inside a field, in the order written.
  static std::vector<std::shared_ptr<NSHTTPCookie>> cookiesWithResponseHeaderFields(
      const std::map<std::string, std::string>& headerFields, const NSURL& url);
  // The one cookie of a single Set-Cookie field's value `field`, for a response from `url`;
  // null when the field sets none.
  static std::shared_ptr<NSHTTPCookie> cookieFromSetCookieField(const std::string& field,
                                                                const NSURL& url);
  // The cookies of `response`'s Set-Cookie fields (`allSetCookieFields`), one from each field
  // that sets one, in the order of the fields, for a response from its URL; none when that URL
  // cannot be read.
  static std::vector<std::shared_ptr<NSHTTPCookie>> cookiesWithResponse(
      const NSHTTPURLResponse& response);

  const std::string& name() const { return name_; }
  const std::string& value() const { return value_; }
  const std::string& domain() const { return domain_; }
  const std::string& path() const { return path_; }
  bool isSecure() const { return secure_; }
  bool isHTTPOnly() const { return http_only_; }
  // When the cookie stops being sent; null for a cookie that lasts for the session.
  const std::shared_ptr<NSDate>& expiresDate() const { return expires_date_; }
  bool isSessionOnly() const { return expires_date_ == nullptr; }

  // Use the factory above. A null `expiresDate` makes a cookie that lasts for the session.
  NSHTTPCookie(std::string name, std::string value, std::string domain, std::string path,
               bool secure, bool httpOnly, std::shared_ptr<NSDate> expiresDate = nullptr)
      : name_(std::move(name)),
        value_(std::move(value)),
        domain_(std::move(domain)),
        path_(std::move(path)),
        secure_(secure),
        http_only_(httpOnly),
        expires_date_(std::move(expiresDate)) {}

 private:
  std::string name_;
  std::string value_;
  std::string domain_;
  std::string path_;
  bool secure_;
  bool http_only_;
  std::shared_ptr<NSDate> expires_date_;
};

namespace platform::foundation {

// The site a cookie of `domain` (a host, or a domain with a leading ".") belongs to, in lower
// case: its registrable domain ("example.co.uk" for ".www.example.co.uk"), or the host itself
// for an address or a host that is a public suffix. The cookies that a request to one host
// carries all belong to that host's site, so a bound per site bounds them.
std::string CookieSite(const std::string& domain);

}  // namespace platform::foundation

#endif  // PLATFORM_FOUNDATION_NS_HTTP_COOKIE_H_
