#include "platform/fetcher/cookie_storage.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/foundation/ns_date.h"

namespace platform::fetcher {
namespace {

// Stores the cookie of one Set-Cookie field from a response of `url`.
void Set(CookieStorage& storage, const std::string& url, const std::string& field) {
  auto cookie = NSHTTPCookie::cookieFromSetCookieField(field, *NSURL::URLWithString(url));
  ASSERT_NE(cookie, nullptr) << field;
  storage.setCookies({cookie});
}

// The names of the cookies a request to `url` carries, in order, joined by " ".
std::string NamesFor(const CookieStorage& storage, const std::string& url) {
  std::string names;
  for (const auto& cookie : storage.cookiesForURL(*NSURL::URLWithString(url))) {
    names += (names.empty() ? "" : " ") + cookie->name();
  }
  return names;
}

// The names of every kept cookie of `domain`, in order, joined by " ".
std::string KeptNames(const CookieStorage& storage, const std::string& domain) {
  std::string names;
  for (const auto& cookie : storage.cookies()) {
    if (cookie->domain() == domain) names += (names.empty() ? "" : " ") + cookie->name();
  }
  return names;
}

// The Cookie field lists longer paths first, then the cookies stored earlier; a cookie set
// again keeps its place.
TEST(CookieStorageTest, TheFieldListsLongerPathsFirstThenEarlierCookies) {
  CookieStorage storage;
  Set(storage, "http://site.test/", "x=1; Path=/");
  Set(storage, "http://site.test/", "y=1; Path=/");
  Set(storage, "http://site.test/", "a=1; Path=/a");
  Set(storage, "http://site.test/", "ab=1; Path=/a/b");
  Set(storage, "http://site.test/", "x=2; Path=/");
  Set(storage, "http://site.test/", "w=1; Path=/");
  EXPECT_EQ(NamesFor(storage, "http://site.test/a/b/c"), "ab a x y w");
  EXPECT_EQ(NamesFor(storage, "http://site.test/a"), "a x y w");
  EXPECT_EQ(storage.cookiesForURL(*NSURL::URLWithString("http://site.test/"))[0]->value(), "2");
}

// A cookie's path is matched against the path as the request sends it, which is what the
// server reads: "/%61dmin" and "/admin" are two paths.
TEST(CookieStorageTest, PathsMatchAsSentNotDecoded) {
  CookieStorage storage;
  Set(storage, "http://site.test/", "admin=1; Path=/admin");
  Set(storage, "http://site.test/", "a=1; Path=/a");
  Set(storage, "http://site.test/", "spaced=1; Path=/a%20b");
  struct Case {
    std::string url;
    std::string names;
  } cases[] = {
      {"http://site.test/admin", "admin"}, {"http://site.test/%61dmin", ""},
      {"http://site.test/%2561dmin", ""},  {"http://site.test/a%2Fb", ""},
      {"http://site.test/a/b", "a"},       {"http://site.test/a%20b/c", "spaced"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NamesFor(storage, c.url), c.names) << c.url;
  }
}

// A cookie too large (name and value over 4096 bytes) or one a Cookie field could not carry is
// not stored, however it was made.
TEST(CookieStorageTest, RefusesCookiesTooLargeOrUnsendable) {
  CookieStorage storage;
  auto make = [](const std::string& name, const std::string& value) {
    return std::make_shared<NSHTTPCookie>(name, value, "site.test", "/", false, false);
  };
  storage.setCookies({
      make("fits", std::string(CookieStorage::kMaxCookieBytes - 4, 'v')),
      make("large", std::string(CookieStorage::kMaxCookieBytes - 4, 'v')),
      make("", "empty name"),
      make("crlf", "a\r\nX-Injected: 1"),
      make("nul", std::string("a\0b", 3)),
      make("del", "a\x7f"),
      make("del\x7f", "1"),
      make("tab", "a\tb"),
  });
  EXPECT_EQ(KeptNames(storage, "site.test"), "fits tab");
}

// Past kMaxCookiesPerSite cookies of one site (its hosts and domain together), the least
// recently used go: stored, set again, or sent. Other sites keep theirs.
TEST(CookieStorageTest, KeepsAtMostFiftyCookiesPerSiteDroppingTheLeastRecentlyUsed) {
  static_assert(CookieStorage::kMaxCookiesPerSite == 50);
  CookieStorage storage;
  Set(storage, "http://other.test/", "other=1; Path=/");
  Set(storage, "http://www.site.test/", "sent=1; Path=/sent");
  for (int i = 1; i < 50; ++i) {
    // Host cookies of two hosts and domain cookies: one site.
    const std::string host = i % 3 == 0 ? "www.site.test" : "api.site.test";
    const std::string domain = i % 3 == 1 ? "; Domain=site.test" : "";
    Set(storage, "http://" + host + "/", "c" + std::to_string(i) + "=1; Path=/" + domain);
  }
  ASSERT_EQ(storage.cookies().size(), 51u);
  EXPECT_EQ(NamesFor(storage, "http://www.site.test/sent"),
            "sent c1 c3 c4 c6 c7 c9 c10 c12 c13 "
            "c15 c16 c18 c19 c21 c22 c24 c25 c27 "
            "c28 c30 c31 c33 c34 c36 c37 c39 c40 "
            "c42 c43 c45 c46 c48 c49");
  // Only the api host's own cookies went unused: c2, c5, c8, ... Setting one again refreshes it.
  Set(storage, "http://api.site.test/", "c2=2; Path=/");
  Set(storage, "http://www.site.test/", "n1=1; Path=/");
  Set(storage, "http://www.site.test/", "n2=1; Path=/");
  EXPECT_EQ(storage.cookies().size(), 51u);
  std::string names = " ";
  for (const auto& cookie : storage.cookies()) names += cookie->name() + " ";
  EXPECT_EQ(names.find(" c5 "), std::string::npos);
  EXPECT_EQ(names.find(" c8 "), std::string::npos);
  for (const char* kept : {" c2 ", " c11 ", " sent ", " n1 ", " n2 "}) {
    EXPECT_NE(names.find(kept), std::string::npos) << kept;
  }
  EXPECT_EQ(KeptNames(storage, "other.test"), "other");
}

// Cookies past their expiry go before the bound of a site is applied: a site with 50 live
// cookies and expired ones stored after some of them keeps every live one, also when one answer
// brings the cookies that reach the bound.
TEST(CookieStorageTest, ExpiredCookiesGoBeforeLiveOnesCountAgainstTheBound) {
  double now = 1000;
  platform::foundation::SetWallClock([&now] { return now; });
  // The cookies named `prefix` + first .. last - 1, expiring at `expiry` (none: session).
  auto answer = [](const std::string& prefix, int first, int last,
                   const std::shared_ptr<NSDate>& expiry = nullptr) {
    std::vector<std::shared_ptr<NSHTTPCookie>> cookies;
    for (int i = first; i < last; ++i) {
      cookies.push_back(std::make_shared<NSHTTPCookie>(prefix + std::to_string(i), "1", "site.test",
                                                       "/", false, false, expiry));
    }
    return cookies;
  };
  CookieStorage storage;
  storage.setCookies(answer("live", 0, 25));
  storage.setCookies(answer("brief", 0, 10, NSDate::dateWithTimeIntervalSince1970(now + 10)));
  now += 60;
  storage.setCookies(answer("live", 25, 50));
  auto kept = storage.cookies();
  platform::foundation::SetWallClock(nullptr);
  ASSERT_EQ(kept.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(kept[i]->name(), "live" + std::to_string(i));
}

TEST(CookieStorageTest, KeepsAtMostThreeThousandCookiesInAll) {
  static_assert(CookieStorage::kMaxCookies == 3000);
  CookieStorage storage;
  std::vector<std::shared_ptr<NSHTTPCookie>> cookies;
  for (int site = 0; site < 61; ++site) {
    const std::string domain = "site" + std::to_string(site) + ".com";
    for (int i = 0; i < 50; ++i) {
      cookies.push_back(
          std::make_shared<NSHTTPCookie>("c" + std::to_string(i), "1", domain, "/", false, false));
    }
  }
  storage.setCookies(cookies);
  EXPECT_EQ(storage.cookies().size(), 3000u);
  EXPECT_EQ(NamesFor(storage, "http://site0.com/"), "");
  EXPECT_EQ(storage.cookiesForURL(*NSURL::URLWithString("http://site1.com/")).size(), 50u);
  EXPECT_EQ(storage.cookiesForURL(*NSURL::URLWithString("http://site60.com/")).size(), 50u);
}

// The Cookie field ("Cookie: " and "name=value" joined by "; ") stays within 8190 bytes: the
// cookies from the first that does not fit on are left out, the lowest in the order.
TEST(CookieStorageTest, TheCookieFieldStaysWithinTheSizeServersAccept) {
  static_assert(CookieStorage::kMaxCookieFieldBytes == 8190);
  auto field_for = [](const CookieStorage& storage, const std::string& url) {
    std::string field = "Cookie: ";
    bool first = true;
    for (const auto& cookie : storage.cookiesForURL(*NSURL::URLWithString(url))) {
      field += (first ? "" : "; ") + cookie->name() + "=" + cookie->value();
      first = false;
    }
    return field;
  };
  // 8 + "a=" 4000 + "; b=" 4000 + "; c=" 172 = 8190 bytes exactly.
  for (size_t c_size : {172, 173}) {
    SCOPED_TRACE(c_size);
    CookieStorage storage;
    Set(storage, "http://site.test/", "c=" + std::string(c_size, 'c') + "; Path=/");
    Set(storage, "http://site.test/", "small=1; Path=/");
    Set(storage, "http://site.test/", "b=" + std::string(4000, 'b') + "; Path=/x");
    Set(storage, "http://site.test/", "a=" + std::string(4000, 'a') + "; Path=/x/y");
    const std::string field = field_for(storage, "http://site.test/x/y");
    EXPECT_LE(field.size(), 8190u);
    // "small" would fit after "b", but the cookies ranked above it do not all fit.
    EXPECT_EQ(NamesFor(storage, "http://site.test/x/y"), c_size == 172 ? "a b c" : "a b");
  }
  // Many large cookies on hosts of one site: the field still fits.
  CookieStorage storage;
  for (int i = 0; i < 40; ++i) {
    Set(storage, "http://h" + std::to_string(i % 4) + ".site.test/",
        "n" + std::to_string(i) + "=" + std::string(1000, 'v') + "; Domain=site.test; Path=/");
  }
  const std::string field = field_for(storage, "http://h0.site.test/");
  EXPECT_LE(field.size(), 8190u);
  EXPECT_EQ(NamesFor(storage, "http://h0.site.test/"), "n0 n1 n2 n3 n4 n5 n6 n7");
}

}  // namespace
}  // namespace platform::fetcher
