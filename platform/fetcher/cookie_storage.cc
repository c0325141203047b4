#include "platform/fetcher/cookie_storage.h"

#include <algorithm>

#include "absl/strings/match.h"
#include "absl/strings/string_view.h"
#include "platform/foundation/ns_date.h"

namespace platform::fetcher {
namespace {

// Whether `cookie` is past its expiry at `now` (seconds since 1970); session cookies never are.
bool Expired(const NSHTTPCookie& cookie, double now) {
  return cookie.expiresDate() != nullptr && cookie.expiresDate()->timeIntervalSince1970() <= now;
}

bool HasControlCharacter(const std::string& text) {
  return std::any_of(text.begin(), text.end(),
                     [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; });
}

// Whether the storage takes `cookie` at all.
bool Storable(const NSHTTPCookie& cookie) {
  return !cookie.name().empty() &&
         cookie.name().size() + cookie.value().size() <= CookieStorage::kMaxCookieBytes &&
         !HasControlCharacter(cookie.name()) && !HasControlCharacter(cookie.value());
}

bool SameCookie(const NSHTTPCookie& a, const NSHTTPCookie& b) {
  return a.name() == b.name() && absl::EqualsIgnoreCase(a.domain(), b.domain()) &&
         a.path() == b.path();
}

// Whether a request to `host` takes a cookie of `domain`: a host cookie ("site.test") goes to its
// own host, a domain cookie (".site.test") to that domain and every host inside it. Host names
// are the same in any case.
bool DomainMatches(absl::string_view host, absl::string_view domain) {
  if (domain.empty()) return false;
  if (domain[0] != '.') return absl::EqualsIgnoreCase(host, domain);
  return absl::EqualsIgnoreCase(host, domain.substr(1)) ||
         (host.size() > domain.size() && absl::EndsWithIgnoreCase(host, domain));
}

// Whether a request to `path` takes a cookie of `cookie_path`: the same path or one below it,
// so "/a" takes "/a" and "/a/b" but not "/ab".
bool PathMatches(absl::string_view path, absl::string_view cookie_path) {
  if (!absl::StartsWith(path, cookie_path)) return false;
  return path.size() == cookie_path.size() || cookie_path.empty() || cookie_path.back() == '/' ||
         path[cookie_path.size()] == '/';
}

}  // namespace

std::vector<std::shared_ptr<NSHTTPCookie>> CookieStorage::cookies() const {
  const double now = platform::foundation::WallClockNow();
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<NSHTTPCookie>> live;
  for (const Entry& entry : entries_) {
    if (!Expired(*entry.cookie, now)) live.push_back(entry.cookie);
  }
  return live;
}

void CookieStorage::setCookies(const std::vector<std::shared_ptr<NSHTTPCookie>>& cookies) {
  const double now = platform::foundation::WallClockNow();
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(entries_, [now](const Entry& entry) { return Expired(*entry.cookie, now); });
  for (const auto& cookie : cookies) {
    if (cookie == nullptr || !Storable(*cookie)) continue;
    auto kept = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
      return SameCookie(*entry.cookie, *cookie);
    });
    // An expired cookie only removes the one it replaces.
    if (Expired(*cookie, now)) {
      if (kept != entries_.end()) entries_.erase(kept);
      continue;
    }
    if (kept != entries_.end()) {
      kept->cookie = cookie;
      kept->last_used = ++clock_;
      continue;
    }
    const std::string site = platform::foundation::CookieSite(cookie->domain());
    entries_.push_back({cookie, site, ++clock_});
    if (std::count_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
          return entry.site == site;
        }) > static_cast<std::ptrdiff_t>(kMaxCookiesPerSite)) {
      RemoveLeastRecentlyUsed(site);
    }
    if (entries_.size() > kMaxCookies) RemoveLeastRecentlyUsed(std::nullopt);
  }
}

std::vector<std::shared_ptr<NSHTTPCookie>> CookieStorage::cookiesForURL(const NSURL& url) const {
  // The path as the request sends it, which the server reads; path() would decode it.
  const std::string path = url.percentEncodedPath().empty() ? "/" : url.percentEncodedPath();
  const bool secure_channel = url.scheme() == "https";
  const double now = platform::foundation::WallClockNow();
  std::lock_guard<std::mutex> lock(mutex_);
  // Entries are in the order first stored, so a stable sort by path keeps the earlier first.
  std::vector<Entry*> matching;
  for (Entry& entry : entries_) {
    const NSHTTPCookie& cookie = *entry.cookie;
    if ((cookie.isSecure() && !secure_channel) || Expired(cookie, now)) continue;
    if (DomainMatches(url.host(), cookie.domain()) && PathMatches(path, cookie.path())) {
      matching.push_back(&entry);
    }
  }
  std::stable_sort(matching.begin(), matching.end(), [](const Entry* a, const Entry* b) {
    return a->cookie->path().size() > b->cookie->path().size();
  });
  std::vector<std::shared_ptr<NSHTTPCookie>> sent;
  size_t field_bytes = sizeof("Cookie: ") - 1;
  for (Entry* entry : matching) {
    const size_t bytes =
        (sent.empty() ? 0 : 2) + entry->cookie->name().size() + 1 + entry->cookie->value().size();
    if (field_bytes + bytes > kMaxCookieFieldBytes) break;
    field_bytes += bytes;
    entry->last_used = ++clock_;
    sent.push_back(entry->cookie);
  }
  return sent;
}

void CookieStorage::RemoveLeastRecentlyUsed(const std::optional<std::string>& site) {
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (site.has_value() && it->site != *site) continue;
    if (oldest == entries_.end() || it->last_used < oldest->last_used) oldest = it;
  }
  if (oldest != entries_.end()) entries_.erase(oldest);
}

}  // namespace platform::fetcher
