// Reads arbitrary bytes as the "Set-Cookie" fields of a response (joined, and as one field), as
// the header lines a transfer receives, as a cookie date and as a pseudonymous identifier. Any
// crash or sanitizer report is a fault; so is a cookie that breaks the parser's promises (an
// empty name, a separator or control character inside name or value, an oversized cookie), a
// Set-Cookie field read from the lines that holds a line feed or blanks at its ends, a header
// field name read from the lines that starts like a status line or repeats another in any case,
// a date outside the years 1601 to 9999, or an identifier accepted as valid that could break out of
// a "Cookie" header.

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "platform/foundation/cookie_date.h"
#include "platform/foundation/ns_http_cookie.h"
#include "usage_base/pseudonymous_id_store.h"

namespace {

bool HasControlCharacter(const std::string& text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

void CheckCookie(const NSHTTPCookie& cookie) {
  const std::string& name = cookie.name();
  const std::string& value = cookie.value();
  if (name.empty() || name.find_first_of(";=") != std::string::npos ||
      value.find(';') != std::string::npos || HasControlCharacter(name) ||
      HasControlCharacter(value) || name.size() + value.size() > 4096 || cookie.path().empty() ||
      cookie.path()[0] != '/') {
    std::abort();
  }
}

void CheckCookies(const std::string& field, const NSURL& url) {
  for (const auto& cookie : NSHTTPCookie::cookiesWithResponseHeaderFields(
           {{"Set-Cookie", field}, {"set-cookie", field}}, url)) {
    CheckCookie(*cookie);
  }
  if (auto cookie = NSHTTPCookie::cookieFromSetCookieField(field, url)) CheckCookie(*cookie);
}

// `text` as header lines, each up to and including a line feed.
void CheckReceivedHeader(const std::string& text, const NSURL& url) {
  NSHTTPURLResponse::ReceivedHeader header;
  for (size_t start = 0; start < text.size();) {
    const size_t feed = text.find('\n', start);
    const size_t end = feed == std::string::npos ? text.size() : feed + 1;
    header.AddLine(std::string_view(text).substr(start, end - start));
    start = end;
  }
  // Values come without a line feed or blanks at their ends, names without a blank at the start
  // or the "HTTP/" of a status line, and each name once in any case.
  auto trimmed = [](const std::string& value) {
    return value.find('\n') == std::string::npos &&
           (value.empty() || (value.front() != ' ' && value.front() != '\t' &&
                              value.back() != ' ' && value.back() != '\t'));
  };
  for (const std::string& field : header.setCookieFields()) {
    if (!trimmed(field)) std::abort();
  }
  std::set<std::string> names;
  for (const auto& [name, value] : header.fields()) {
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.empty() || name[0] == ' ' || name[0] == '\t' || name.rfind("HTTP/", 0) == 0 ||
        !names.insert(lower).second) {
      std::abort();
    }
  }
  NSHTTPURLResponse response(url.absoluteString(), 200, header.fields(), header.setCookieFields(),
                             -1);
  for (const auto& cookie : NSHTTPCookie::cookiesWithResponse(response)) CheckCookie(*cookie);
}

// 1601-01-01 and 9999-12-31 23:59:59 in seconds since 1970.
void CheckDate(const std::string& text) {
  if (auto date = platform::foundation::ParseCookieDate(text)) {
    if (*date < -11644473600LL || *date > 253402300799LL) std::abort();
  }
}

void CheckIdentifier(const std::string& identifier) {
  if (!ZRBPseudonymousIDStore::isValidPseudonymousID(identifier)) return;
  std::string inner = identifier;
  if (inner.size() >= 2 && inner.front() == '"' && inner.back() == '"') {
    inner = inner.substr(1, inner.size() - 2);
  }
  for (unsigned char c : inner) {
    if (c <= ' ' || c >= 0x7F || c == '"' || c == ',' || c == ';' || c == '\\') std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto* hosts = new std::shared_ptr<NSURL>[3] {
    NSURL::URLWithString("https://www.example.com/log/upload"),
        NSURL::URLWithString("http://10.0.0.1/"), NSURL::URLWithString("file:///tmp/x"),
  };
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  CheckCookies(text, *hosts[data[0] % 3]);
  CheckReceivedHeader(text, *hosts[data[0] % 3]);
  CheckDate(text);
  CheckIdentifier(text);
  return 0;
}
