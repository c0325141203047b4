// CookieStorage: the cookies kept between the fetches that share a storage (RFC 6265 section
// 5.3's store, section 5.4's Cookie field).
//
//   auto storage = platform::fetcher::CookieStorage::make();
//   storage->setCookies({NSHTTPCookie::cookieFromSetCookieField("sid=1; Path=/", *url)});
//   for (const auto& cookie : storage->cookiesForURL(*url)) Send(cookie);
//
// Servers decide what is stored, so the storage bounds it as well-kept clients do (RFC 6265
// section 6.1 asks for at least these, and common servers refuse a header field over 8 KB):
//   - a cookie whose name and value together exceed kMaxCookieBytes, or that has an empty name
//     or a control character other than a tab, is not stored;
//   - at most kMaxCookiesPerSite cookies per site (platform::foundation::CookieSite: the
//     registrable domain, so "a.site.test" and ".site.test" count together) and kMaxCookies
//     in all. Past a bound, the cookie least recently used goes first: "used" is stored
//     (replacing one keeps the same age as setting it anew) or handed out by `cookiesForURL`.
//     Expired cookies go before any of these.
//   - the cookies of one request fit a Cookie field of kMaxCookieFieldBytes (see
//     `cookiesForURL`).
// A cookie past its expiry date, on the wall clock of platform::foundation::WallClockNow, is
// neither listed nor sent. Thread-safe.
#ifndef PLATFORM_FETCHER_COOKIE_STORAGE_H_
#define PLATFORM_FETCHER_COOKIE_STORAGE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/ns_http_cookie.h"
#include "platform/foundation/ns_url.h"

namespace platform::fetcher {

class CookieStorage {
 public:
  // Name and value together, in bytes.
  static constexpr size_t kMaxCookieBytes = 4096;
  static constexpr size_t kMaxCookiesPerSite = 50;
  static constexpr size_t kMaxCookies = 3000;
  // The whole Cookie field line a request carries: "Cookie: " and the value, without the line
  // end. Apache's default limit for a header line, and below nginx's 8 KB buffer.
  static constexpr size_t kMaxCookieFieldBytes = 8190;

  static std::shared_ptr<CookieStorage> make() { return std::make_shared<CookieStorage>(); }

  // The kept cookies that have not expired, in the order they were first stored.
  std::vector<std::shared_ptr<NSHTTPCookie>> cookies() const;
  // Adds the cookies, in order, replacing kept ones of the same name, domain and path. A cookie
  // that has expired already (a Max-Age of 0, an Expires in the past) is not kept: it only
  // removes the one it replaces, as a server that logs a session out means it to. A null entry
  // (NSHTTPCookie::cookieFromSetCookieField of a field that sets none) is passed over.
  void setCookies(const std::vector<std::shared_ptr<NSHTTPCookie>>& cookies);
  // The kept cookies that a request to `url` carries, in the order its Cookie field lists
  // them, Secure ones only when `url` is https:
  //   - host: a cookie without a Domain attribute goes to the host that set it alone, one with
  //     a Domain to that domain and the hosts inside it; case does not matter ("SITE.TEST" and
  //     "Site.Test" are one host);
  //   - path: the cookie's path is the request's path as written (percent-encoded, never
  //     decoded: "/%61dmin" is not "/admin") or a folder above it, so "/a" goes to "/a" and
  //     "/a/b" but not to "/ab", and "/a/" to "/a/b";
  //   - order: longer paths first, then the cookies stored earlier (a replaced cookie keeps
  //     its place);
  //   - size: the field "Cookie: " + the cookies' "name=value" joined by "; " stays within
  //     kMaxCookieFieldBytes. Past it, the cookies from the first that does not fit to the end
  //     of the order are left out: a server refuses a longer field, and the whole request with
  //     it, so the cookies it ranks lowest give way.
  std::vector<std::shared_ptr<NSHTTPCookie>> cookiesForURL(const NSURL& url) const;

 private:
  struct Entry {
    std::shared_ptr<NSHTTPCookie> cookie;
    std::string site;  // platform::foundation::CookieSite of its domain
    uint64_t last_used;
  };
  // Removes the least recently used cookie of `site`, or of all when none is given.
  void RemoveLeastRecentlyUsed(const std::optional<std::string>& site);

  mutable std::mutex mutex_;
  // In the order first stored: a replaced cookie keeps its entry.
  mutable std::vector<Entry> entries_;
  // The counter that `last_used` reads: ever increasing, so no two entries share a value.
  mutable uint64_t clock_ = 0;
};

}  // namespace platform::fetcher

#endif  // PLATFORM_FETCHER_COOKIE_STORAGE_H_
