#include "platform/foundation/ns_http_cookie.h"

#include <libpsl.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "platform/foundation/cookie_date.h"
#include "platform/foundation/http_blanks.h"

namespace {

constexpr size_t kMaxNameAndValueBytes = 4096;
// The furthest a Max-Age reaches, in seconds (about 3000 years): longer ones are cut to it.
constexpr double kMaxAgeLimitSeconds = 1e11;
// The expiry of a cookie that is to go at once (a Max-Age of 0 or less).
constexpr double kEarliestExpiry = std::numeric_limits<double>::lowest();

using platform::foundation::internal::IsBlank;
using platform::foundation::internal::TrimBlanks;

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool EqualsIgnoringCase(std::string_view a, const char* b) {
  return a.size() == strlen(b) && strncasecmp(a.data(), b, a.size()) == 0;
}

// Whether the comma at `comma` starts a new cookie: the text after it reads "name=".
bool StartsNewCookie(std::string_view field, size_t comma) {
  size_t i = comma + 1;
  while (i < field.size() && IsBlank(field[i])) ++i;
  size_t name_start = i;
  for (; i < field.size(); ++i) {
    char c = field[i];
    if (c == '=') return i > name_start;
    if (c == ';' || c == ',' || IsBlank(c)) return false;
  }
  return false;
}

std::vector<std::string_view> SplitCookies(std::string_view field) {
  std::vector<std::string_view> cookies;
  size_t start = 0;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == ',' && StartsNewCookie(field, i)) {
      cookies.push_back(field.substr(start, i - start));
      start = i + 1;
    }
  }
  cookies.push_back(field.substr(start));
  return cookies;
}

bool HasControlCharacter(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

// An IPv4 or IPv6 literal: such hosts only match themselves.
bool IsAddress(const std::string& host) {
  if (host.find(':') != std::string::npos) return true;
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
}

bool DomainMatches(const std::string& host, const std::string& domain) {
  if (host == domain) return true;
  return !IsAddress(host) && host.size() > domain.size() &&
         host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

// The folder of the request's path as written: the path up to, not including, its last "/", so
// "/a/b" and "/a/b/" give "/a" and "/a/b"; "/" when that leaves nothing.
std::string DefaultPath(const NSURL& url) {
  const std::string& path = url.percentEncodedPath();
  if (path.empty() || path[0] != '/') return "/";
  size_t last_slash = path.rfind('/');
  return last_slash == 0 ? "/" : path.substr(0, last_slash);
}

// The public suffix list of the system's publicsuffix data when it is installed, else the one
// built into libpsl; null when there is neither.
const psl_ctx_t* PublicSuffixList() {
  static const psl_ctx_t* const list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest != nullptr ? latest : psl_builtin();
  }();
  return list;
}

// Whether `domain` (lower case) is a suffix under which anyone may register a name: "com",
// "co.uk", "github.io", and any single label of no known list ("test", "localhost").
bool IsPublicSuffix(const std::string& domain) {
  const psl_ctx_t* list = PublicSuffixList();
  if (list == nullptr) return domain.find('.') == std::string::npos;
  return psl_is_public_suffix(list, domain.c_str()) != 0;
}

// A Max-Age's expiry for a cookie read at `now`; none when the value is no number of seconds.
std::optional<double> MaxAgeExpiry(std::string_view value, double now) {
  if (value.empty() || !(value[0] == '-' || (value[0] >= '0' && value[0] <= '9'))) {
    return std::nullopt;
  }
  const bool negative = value[0] == '-';
  std::string_view digits = negative ? value.substr(1) : value;
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  double seconds = 0;
  for (char c : digits) seconds = std::min(seconds * 10 + (c - '0'), kMaxAgeLimitSeconds);
  if (negative || seconds == 0) return kEarliestExpiry;
  return now + seconds;
}

// An Expires date in seconds since 1970; none when it cannot be read as a date.
std::optional<double> ExpiresDate(std::string_view value) {
  if (auto date = platform::foundation::ParseCookieDate(value)) return static_cast<double>(*date);
  return std::nullopt;
}

std::shared_ptr<NSHTTPCookie> ParseCookie(std::string_view text, const NSURL& url, double now) {
  if (HasControlCharacter(text)) return nullptr;
  size_t semicolon = text.find(';');
  std::string_view pair = text.substr(0, semicolon);
  size_t equals = pair.find('=');
  if (equals == std::string_view::npos) return nullptr;
  std::string_view name = TrimBlanks(pair.substr(0, equals));
  std::string_view value = TrimBlanks(pair.substr(equals + 1));
  if (name.empty() || name.size() + value.size() > kMaxNameAndValueBytes) return nullptr;

  const std::string host = Lower(url.host());
  // The last Domain attribute's value without its leading "."; none without one.
  std::optional<std::string> domain_attribute;
  std::string path = DefaultPath(url);
  bool secure = false;
  bool http_only = false;
  std::optional<double> max_age_expiry;
  std::optional<double> expires_expiry;
  std::string_view rest =
      semicolon == std::string_view::npos ? std::string_view() : text.substr(semicolon + 1);
  while (!rest.empty()) {
    size_t end = rest.find(';');
    std::string_view attribute = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t attribute_equals = attribute.find('=');
    std::string_view key = TrimBlanks(attribute.substr(0, attribute_equals));
    std::string_view argument = attribute_equals == std::string_view::npos
                                    ? std::string_view()
                                    : TrimBlanks(attribute.substr(attribute_equals + 1));
    if (EqualsIgnoringCase(key, "domain")) {
      if (argument.empty()) continue;
      if (argument.front() == '.') argument.remove_prefix(1);
      domain_attribute = Lower(argument);
    } else if (EqualsIgnoringCase(key, "path")) {
      path =
          !argument.empty() && argument.front() == '/' ? std::string(argument) : DefaultPath(url);
    } else if (EqualsIgnoringCase(key, "secure")) {
      secure = true;
    } else if (EqualsIgnoringCase(key, "httponly")) {
      http_only = true;
    } else if (EqualsIgnoringCase(key, "max-age")) {
      if (auto expiry = MaxAgeExpiry(argument, now)) max_age_expiry = expiry;
    } else if (EqualsIgnoringCase(key, "expires")) {
      if (auto expiry = ExpiresDate(argument)) expires_expiry = expiry;
    }
  }
  std::string domain = host;
  if (domain_attribute.has_value() && !domain_attribute->empty()) {
    const std::string& wanted = *domain_attribute;
    // A site may not set cookies for everyone under a public suffix; the suffix's own host
    // may set one for itself alone.
    if (IsPublicSuffix(wanted)) {
      if (wanted != host) return nullptr;
    } else {
      if (!DomainMatches(host, wanted)) return nullptr;
      domain = "." + wanted;
    }
  }
  // Max-Age wins over Expires; a cookie with neither lasts for the session.
  std::optional<double> expiry = max_age_expiry.has_value() ? max_age_expiry : expires_expiry;
  return std::make_shared<NSHTTPCookie>(
      std::string(name), std::string(value), std::move(domain), std::move(path), secure, http_only,
      expiry.has_value() ? NSDate::dateWithTimeIntervalSince1970(*expiry) : nullptr);
}

}  // namespace

std::vector<std::shared_ptr<NSHTTPCookie>> NSHTTPCookie::cookiesWithResponseHeaderFields(
    const std::map<std::string, std::string>& headerFields, const NSURL& url) {
  std::vector<std::shared_ptr<NSHTTPCookie>> cookies;
  const double now = platform::foundation::WallClockNow();
  for (const auto& [field_name, field] : headerFields) {
    if (!EqualsIgnoringCase(field_name, "set-cookie")) continue;
    for (std::string_view text : SplitCookies(field)) {
      if (auto cookie = ParseCookie(text, url, now)) cookies.push_back(std::move(cookie));
    }
  }
  return cookies;
}

std::shared_ptr<NSHTTPCookie> NSHTTPCookie::cookieFromSetCookieField(const std::string& field,
                                                                     const NSURL& url) {
  return ParseCookie(field, url, platform::foundation::WallClockNow());
}

std::vector<std::shared_ptr<NSHTTPCookie>> NSHTTPCookie::cookiesWithResponse(
    const NSHTTPURLResponse& response) {
  std::vector<std::shared_ptr<NSHTTPCookie>> cookies;
  auto url = NSURL::URLWithString(response.URL());
  if (url == nullptr) return cookies;
  const double now = platform::foundation::WallClockNow();
  for (const std::string& field : response.allSetCookieFields()) {
    if (auto cookie = ParseCookie(field, *url, now)) cookies.push_back(std::move(cookie));
  }
  return cookies;
}

namespace platform::foundation {

std::string CookieSite(const std::string& domain) {
  std::string host = Lower(!domain.empty() && domain.front() == '.' ? domain.substr(1) : domain);
  if (IsAddress(host)) return host;
  const psl_ctx_t* list = PublicSuffixList();
  const char* registrable = list == nullptr ? nullptr : psl_registrable_domain(list, host.c_str());
  return registrable == nullptr ? host : std::string(registrable);
}

}  // namespace platform::foundation
