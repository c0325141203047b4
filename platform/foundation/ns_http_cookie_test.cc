#include "platform/foundation/ns_http_cookie.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/foundation/ns_date.h"
#include "platform/foundation/test_wall_clock.h"

namespace {

using ::testing::ElementsAreArray;

// "name=value" of every cookie, in order.
std::vector<std::string> Pairs(const std::map<std::string, std::string>& fields,
                               const std::string& url = "https://www.example.com/log/upload") {
  std::vector<std::string> pairs;
  for (const auto& cookie :
       NSHTTPCookie::cookiesWithResponseHeaderFields(fields, *NSURL::URLWithString(url))) {
    pairs.push_back(cookie->name() + "=" + cookie->value());
  }
  return pairs;
}

TEST(NSHTTPCookieTest, SplitsJoinedFieldsAndKeepsValuesAsWritten) {
  struct Case {
    const char* field;
    std::vector<std::string> pairs;
  };
  const Case cases[] = {
      {"NID=abc", {"NID=abc"}},
      {" NID = abc ; Path=/", {"NID=abc"}},
      {"NID=\"quoted\"", {"NID=\"quoted\""}},
      {"NID=", {"NID="}},
      {"NID=a=b", {"NID=a=b"}},
      // Repeated fields joined by the response; the date's comma does not split.
      {"NID=first; Expires=Wed, 09 Jun 2027 10:18:14 GMT; Path=/, NID=second; Secure",
       {"NID=first", "NID=second"}},
      {"A=1,B=2", {"A=1", "B=2"}},
      {"A=1, not a cookie", {"A=1, not a cookie"}},
      // Left out: no "=", empty name, control characters.
      {"novalue; Path=/", {}},
      {"=abc", {}},
      {"NID=a\x01"
       "b",
       {}},
      {"NID=a\tb", {"NID=a\tb"}},
      {"", {}},
      {",,,", {}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Pairs({{"Set-Cookie", c.field}}), ElementsAreArray(c.pairs)) << c.field;
  }
}

TEST(NSHTTPCookieTest, ReadsOnlySetCookieFieldsInAnyCase) {
  EXPECT_THAT(Pairs({{"set-cookie", "A=1"}, {"Cookie", "B=2"}, {"X-Set-Cookie", "C=3"}}),
              ElementsAreArray({"A=1"}));
}

TEST(NSHTTPCookieTest, AttributesAndTheDomainRule) {
  auto url = NSURL::URLWithString("https://WWW.Example.com/log/upload");
  auto parse = [&](const std::string& field) {
    return NSHTTPCookie::cookiesWithResponseHeaderFields({{"Set-Cookie", field}}, *url);
  };

  auto plain = parse("NID=1");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0]->domain(), "www.example.com");
  EXPECT_EQ(plain[0]->path(), "/log");
  EXPECT_FALSE(plain[0]->isSecure());
  EXPECT_FALSE(plain[0]->isHTTPOnly());

  auto full = parse("NID=1; Domain=.EXAMPLE.com; Path=/x; secure; HttpOnly; Max-Age=60");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0]->domain(), ".example.com");
  EXPECT_EQ(full[0]->path(), "/x");
  EXPECT_TRUE(full[0]->isSecure());
  EXPECT_TRUE(full[0]->isHTTPOnly());

  EXPECT_EQ(parse("NID=1; Path=relative")[0]->path(), "/log");
  EXPECT_EQ(parse("NID=1; Domain=")[0]->domain(), "www.example.com");
  // A domain the host does not lie in drops the cookie.
  EXPECT_TRUE(parse("NID=1; Domain=other.com").empty());
  EXPECT_TRUE(parse("NID=1; Domain=ample.com").empty());
  EXPECT_TRUE(parse("NID=1; Domain=sub.www.example.com").empty());
  EXPECT_TRUE(
      NSHTTPCookie::cookiesWithResponseHeaderFields({{"Set-Cookie", "NID=1; Domain=0.0.1"}},
                                                    *NSURL::URLWithString("http://10.0.0.1/"))
          .empty());
}

// The one cookie `field` gives for a response from `url`, or null when it gives none.
std::shared_ptr<NSHTTPCookie> Parse(const std::string& field, const std::string& url) {
  auto cookies = NSHTTPCookie::cookiesWithResponseHeaderFields({{"Set-Cookie", field}},
                                                               *NSURL::URLWithString(url));
  EXPECT_LE(cookies.size(), 1u) << field;
  return cookies.empty() ? nullptr : cookies[0];
}

// Without a usable Path, a cookie's path is the folder of the request's path: everything before
// its last "/", so a request to a folder ("/dir/") sets cookies for that folder.
TEST(NSHTTPCookieTest, DefaultPathIsTheFolderOfTheRequestPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://h.test", "/"},
      {"https://h.test/", "/"},
      {"https://h.test/x", "/"},
      {"https://h.test/dir/", "/dir"},
      {"https://h.test/dir/?q=1/2", "/dir"},
      {"https://h.test/d1/d2/", "/d1/d2"},
      {"https://h.test/d1/d2/x", "/d1/d2"},
      {"https://h.test/d1/d2/x?q=/a/b", "/d1/d2"},
      // As written, never decoded: that is the path the request sends.
      {"https://h.test/%61dmin/x", "/%61dmin"},
      {"https://h.test/a%2Fb", "/"},
      {"https://h.test/a%20b/c", "/a%20b"},
  };
  for (const auto& [url, path] : cases) {
    for (const std::string field : {"N=1", "N=1; Path=relative"}) {
      auto cookie = Parse(field, url);
      ASSERT_NE(cookie, nullptr) << url;
      EXPECT_EQ(cookie->path(), path) << url << " " << field;
    }
  }
}

// A Domain that is a public suffix would hand the cookie to every site under it. It is refused,
// unless the request went to that very host, whose cookie it then stays.
TEST(NSHTTPCookieTest, ADomainThatIsAPublicSuffixIsRefusedOrKeptForItsOwnHostAlone) {
  struct Case {
    std::string url;
    std::string domain_attribute;
    std::optional<std::string> domain;  // none: no cookie
  } cases[] = {
      {"http://site.com/", "com", std::nullopt},
      {"http://SITE.COM/", ".COM", std::nullopt},
      {"http://site.co.uk/", "co.uk", std::nullopt},
      {"http://www.site.co.uk/", "uk", std::nullopt},
      {"http://user.github.io/", "github.io", std::nullopt},  // a suffix run by a company
      {"http://site.test/", "test", std::nullopt},            // a label of no list
      {"http://co.uk/", "co.uk", "co.uk"},
      {"http://LocalHost/", "localhost", "localhost"},
      {"http://www.site.co.uk/", "site.co.uk", ".site.co.uk"},
      {"http://user.github.io/", "user.github.io", ".user.github.io"},
      {"http://a.site.test/", "Site.Test", ".site.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " Domain=" + c.domain_attribute);
    auto cookie = Parse("N=1; Domain=" + c.domain_attribute, c.url);
    ASSERT_EQ(cookie != nullptr, c.domain.has_value());
    if (cookie != nullptr) {
      EXPECT_EQ(cookie->domain(), *c.domain);
    }
  }
}

// Max-Age counts from the wall clock's now and wins over Expires; 0 or less means at once.
// Values that cannot be read are passed over, and a cookie without either lasts the session.
// Each reader counts so: the joined dictionary's, a single field's and a response's.
TEST(NSHTTPCookieTest, ExpiryComesFromMaxAgeOverExpires) {
  constexpr double kNow = 1800000000;  // 15 January 2027 08:00 UTC
  platform::foundation::TestWallClock clock(kNow);
  constexpr double kAtOnce = -1;  // any time up to 1970
  struct Case {
    std::string attributes;
    std::optional<double> expires;  // none: a session cookie
  } cases[] = {
      {"", std::nullopt},
      {"Max-Age=60", kNow + 60},
      {"max-age = 60 ", kNow + 60},
      {"Max-Age=0", kAtOnce},
      {"Max-Age=-5", kAtOnce},
      {"Max-Age=60; Max-Age=0", kAtOnce},
      {"Max-Age=0; Max-Age=x", kAtOnce},
      {"Max-Age=", std::nullopt},
      {"Max-Age=-", std::nullopt},
      {"Max-Age=6 0", std::nullopt},
      {"Max-Age=+60", std::nullopt},
      {"Max-Age=60s", std::nullopt},
      {"Expires=Wed, 09 Jun 2027 10:18:14 GMT", 1812536294},
      {"Expires=Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Expires=Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Expires=tomorrow", std::nullopt},
      // Cookie dates (cookie_date.h): an offset is not applied, a five-digit year is none.
      {"Expires=Sat, 15 Apr 2017 21:01:22 DST", 1492290082},
      {"Expires=2017 April 15 21:01:22", 1492290082},
      {"Expires=Thu, 10 Apr 2008 13:30:00 GMT -0400", 1207834200},
      {"Expires=Wed, 21 Oct 31841 07:28:00 GMT", std::nullopt},
      {"Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=60", kNow + 60},
      {"Max-Age=60; Expires=Thu, 01 Jan 1970 00:00:00 GMT", kNow + 60},
      {"Max-Age=0; Expires=Wed, 09 Jun 2027 10:18:14 GMT", kAtOnce},
  };
  const std::string url = "https://h.test/";
  for (const Case& c : cases) {
    const std::string field = "N=1; Path=/; " + c.attributes;
    auto from_response = NSHTTPCookie::cookiesWithResponse(
        *NSHTTPURLResponse::initWithURL(url, 200, {{"Set-Cookie", field}}));
    ASSERT_EQ(from_response.size(), 1u) << field;
    const std::pair<const char*, std::shared_ptr<NSHTTPCookie>> readers[] = {
        {"joined fields", Parse(field, url)},
        {"one field", NSHTTPCookie::cookieFromSetCookieField(field, *NSURL::URLWithString(url))},
        {"response", from_response[0]},
    };
    for (const auto& [reader, cookie] : readers) {
      SCOPED_TRACE(std::string(reader) + ": " + c.attributes);
      ASSERT_NE(cookie, nullptr);
      EXPECT_EQ(cookie->isSessionOnly(), !c.expires.has_value());
      if (cookie->isSessionOnly() || !c.expires.has_value()) continue;
      const double expires = cookie->expiresDate()->timeIntervalSince1970();
      if (*c.expires == kAtOnce) {
        EXPECT_LE(expires, 0);
      } else {
        EXPECT_EQ(expires, *c.expires);
      }
    }
  }
  // A Max-Age too long for any date still gives a date far ahead.
  auto lasting = Parse("N=1; Max-Age=99999999999999999999999999", "https://h.test/");
  ASSERT_NE(lasting, nullptr);
  ASSERT_NE(lasting->expiresDate(), nullptr);
  EXPECT_GT(lasting->expiresDate()->timeIntervalSince1970(), kNow + 1e9);
}

// A single Set-Cookie field is one cookie whatever commas it holds: a value a server reflects
// ("en, sid=evil") must not set a cookie of its own, nor widen one with its attributes.
TEST(NSHTTPCookieTest, ASetCookieFieldIsOneCookie) {
  struct Case {
    std::string field;
    std::optional<std::string> cookie;  // "name=value domain"; none: no cookie
  } cases[] = {
      {"lang=en, sid=evil; Path=/", "lang=en, sid=evil www.example.org"},
      {"lang=\"en, sid=evil\"; Path=/", "lang=\"en, sid=evil\" www.example.org"},
      {"lang=en, sid=evil; Domain=example.org; Path=/", "lang=en, sid=evil .example.org"},
      {"a=1, b=2", "a=1, b=2 www.example.org"},
      {"sid=1; Expires=Wed, 09 Jun 2027 10:18:14 GMT, b=2; Path=/", "sid=1 www.example.org"},
      // The Domain reads "example.org, b=2", which the host does not lie in.
      {"a=1; Domain=example.org, b=2", std::nullopt},
  };
  const auto url = NSURL::URLWithString("https://www.example.org/app/login");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    auto cookie = NSHTTPCookie::cookieFromSetCookieField(c.field, *url);
    ASSERT_EQ(cookie != nullptr, c.cookie.has_value());
    if (cookie != nullptr) {
      EXPECT_EQ(cookie->name() + "=" + cookie->value() + " " + cookie->domain(), *c.cookie);
    }
  }
  // A response's dictionary joins repeated fields with ", ", so there the comma rule stays.
  EXPECT_THAT(Pairs({{"Set-Cookie", "lang=en, sid=evil; Path=/"}}),
              ElementsAreArray({"lang=en", "sid=evil"}));
}

// A response's cookies come from its Set-Cookie fields one by one, not from its joined
// dictionary, for the domain of the response's own URL; a field that sets none is passed over.
TEST(NSHTTPCookieTest, AResponseGivesOneCookieForEachOfItsFields) {
  NSHTTPURLResponse response(
      "https://www.example.org/app/login", 200,
      {{"Set-Cookie", "sid=good; Path=/, novalue, lang=en, sid=evil, other=1; Domain=other.org"}},
      {"sid=good; Path=/", "novalue", "lang=en, sid=evil", "other=1; Domain=other.org"}, -1);
  std::vector<std::string> cookies;
  for (const auto& cookie : NSHTTPCookie::cookiesWithResponse(response)) {
    cookies.push_back(cookie->name() + "=" + cookie->value() + " " + cookie->domain() +
                      cookie->path());
  }
  EXPECT_THAT(cookies, ElementsAreArray(
                           {"sid=good www.example.org/", "lang=en, sid=evil www.example.org/app"}));
  EXPECT_TRUE(
      NSHTTPCookie::cookiesWithResponse(NSHTTPURLResponse("not a url", 200, {}, {"sid=good"}, -1))
          .empty());
}

// Of several Domain attributes the last decides, as of any attribute; an empty one is passed
// over, and a last one of only "." leaves the cookie its host's alone.
TEST(NSHTTPCookieTest, TheLastDomainAttributeDecides) {
  struct Case {
    std::string attributes;
    std::optional<std::string> domain;  // none: no cookie
  } cases[] = {
      {"Domain=other.com; Domain=example.com", ".example.com"},
      {"Domain=example.com; Domain=other.com", std::nullopt},
      {"Domain=com; Domain=example.com", ".example.com"},
      {"Domain=example.com; Domain=com", std::nullopt},
      {"Domain=example.com; Domain=WWW.example.com", ".www.example.com"},
      {"Domain=example.com; Domain=", ".example.com"},
      {"Domain=example.com; Domain=.", "www.example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    auto cookie = Parse("N=1; " + c.attributes, "https://www.example.com/");
    ASSERT_EQ(cookie != nullptr, c.domain.has_value());
    if (cookie != nullptr) {
      EXPECT_EQ(cookie->domain(), *c.domain);
    }
  }
}

TEST(NSHTTPCookieTest, RefusesOversizedCookies) {
  std::string value(4093, 'v');
  EXPECT_EQ(Pairs({{"Set-Cookie", "NID=" + value}}).size(), 1u);
  EXPECT_TRUE(Pairs({{"Set-Cookie", "NID=" + value + "v"}}).empty());
}

}  // namespace
