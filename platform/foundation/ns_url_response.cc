/*
 * Gives case-insensitive access to the header fields of URL requests and HTTP responses, and lets
 * a mutable request set, append to or replace its fields. `ReceivedHeader` builds a response's
 * fields from received lines, given one at a time to `AddLine(line)`. It finds the status line,
 * joins folded lines and repeated fields, and keeps each Set-Cookie value on its own. `EndHeader`
 * then decides whether a further response may follow or only a trailer. The status code and the
 * fields found so far are kept between calls, and a new status line clears the fields before the
 * next response's lines are added.
 */
#include "platform/foundation/ns_url_response.h"

#include <strings.h>

#include "absl/strings/ascii.h"
#include "platform/foundation/http_blanks.h"

std::shared_ptr<NSURLRequest> NSURLRequest::requestWithURL(std::string url) {
  return requestWithURL(std::move(url), NSURLRequestUseProtocolCachePolicy,
                        kDefaultTimeoutInterval);
}

std::shared_ptr<NSURLRequest> NSURLRequest::requestWithURL(std::string url,
                                                           NSURLRequestCachePolicy cachePolicy,
                                                           double timeoutInterval) {
  return std::make_shared<NSURLRequest>(std::move(url), cachePolicy, timeoutInterval);
}

namespace {

using HeaderFields = std::map<std::string, std::string>;

// `std::map` orders and finds its keys case-sensitively, so lookup scans every key with
// `strcasecmp` and answers the first match in key order.
HeaderFields::const_iterator FindField(const HeaderFields& fields, const std::string& field) {
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (strcasecmp(it->first.c_str(), field.c_str()) == 0) return it;
  }
  return fields.end();
}

std::optional<std::string> FieldValue(const HeaderFields& fields, const std::string& field) {
  auto it = FindField(fields, field);
  if (it == fields.end()) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<std::string> NSURLRequest::valueForHTTPHeaderField(const std::string& field) const {
  return FieldValue(header_fields_, field);
}

std::shared_ptr<NSMutableURLRequest> NSMutableURLRequest::requestWithURL(std::string url) {
  return std::make_shared<NSMutableURLRequest>(std::move(url), NSURLRequestUseProtocolCachePolicy,
                                               kDefaultTimeoutInterval);
}

// Any field whose name matches in any case is removed first, so the stored spelling becomes
// `field`'s. An empty value only removes the field.
void NSMutableURLRequest::setValue(const std::string& value, const std::string& field) {
  auto it = FindField(header_fields_, field);
  if (it != header_fields_.end()) header_fields_.erase(it);
  if (!value.empty()) header_fields_[field] = value;
}

void NSMutableURLRequest::addValue(const std::string& value, const std::string& field) {
  std::optional<std::string> current = FieldValue(header_fields_, field);
  // Appends with a bare ",": "a" then "b" gives "a,b". When the field is missing or empty, the
  // value is simply set.
  setValue(current.has_value() && !current->empty() ? *current + "," + value : value, field);
}

void NSMutableURLRequest::setAllHTTPHeaderFields(const HeaderFields& fields) {
  header_fields_.clear();
  // Goes through `setValue`, so empty values are dropped. Of two names that differ only in case,
  // the one later in map order replaces the earlier.
  for (const auto& [name, value] : fields) setValue(value, name);
}

std::shared_ptr<NSHTTPURLResponse> NSHTTPURLResponse::initWithURL(std::string url, long statusCode,
                                                                  HeaderFields headerFields) {
  // Set-Cookie fields are found in any case and passed to the response alongside the full field
  // map.
  std::vector<std::string> set_cookie_fields;
  for (const auto& [name, value] : headerFields) {
    if (strcasecmp(name.c_str(), "Set-Cookie") == 0) set_cookie_fields.push_back(value);
  }
  return std::make_shared<NSHTTPURLResponse>(std::move(url), statusCode, std::move(headerFields),
                                             std::move(set_cookie_fields), -1);
}

std::optional<std::string> NSHTTPURLResponse::valueForHTTPHeaderField(
    const std::string& field) const {
  return FieldValue(header_fields_, field);
}

namespace {

using platform::foundation::internal::IsBlank;
using platform::foundation::internal::TrimBlanks;

// The status code of a status line, "HTTP/" 1*DIGIT ["." 1*DIGIT] SP 3DIGIT [SP reason]; none
// for any other line.
std::optional<long> StatusCode(std::string_view line) {
  // "HTTP/1.1 200 OK": the version digits end at 8, position 8 is a space, and the code is "200",
  // followed by a space, giving 200. "HTTP/2 404" ends right after its code and gives 404.
  constexpr std::string_view kPrefix = "HTTP/";
  if (line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  size_t i = kPrefix.size();
  auto digits = [&line, &i] {
    const size_t start = i;
    while (i < line.size() && absl::ascii_isdigit(line[i])) ++i;
    return i > start;
  };
  if (!digits()) return std::nullopt;
  if (i < line.size() && line[i] == '.') {
    ++i;
    // A "." must be followed by at least one digit: "HTTP/1. 200" is rejected.
    if (!digits()) return std::nullopt;
  }
  // A space and three more characters must follow the version.
  if (i + 4 > line.size() || line[i] != ' ') return std::nullopt;
  const std::string_view code = line.substr(i + 1, 3);
  for (const char digit : code) {
    if (!absl::ascii_isdigit(digit)) return std::nullopt;
  }
  // Anything other than a space right after the three digits, as in "HTTP/1.1 2000", is rejected.
  if (i + 4 < line.size() && line[i + 4] != ' ') return std::nullopt;
  return (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
}

// Continues `value` with the text of a folded line, `continuation` (blanks removed): the fold
// and the blanks around it become one space; a blank continuation adds nothing.
void Unfold(std::string_view continuation, std::string& value) {
  // A joined field may end in the ", " before an empty value.
  while (!value.empty() && IsBlank(value.back())) value.pop_back();
  // A blank continuation only strips the trailing blanks from the value.
  if (continuation.empty()) return;
  if (!value.empty()) value += ' ';
  value.append(continuation);
}

// `line` without its line end, LF or CR LF; any other CR stays.
std::string_view WithoutLineEnd(std::string_view line) {
  // LF is stripped first, then one CR, so "a\r\n" gives "a".
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

// A status line begins a new response and clears the fields of the previous one. Lines outside the
// header only end any folding in progress.
void NSHTTPURLResponse::ReceivedHeader::AddLine(std::string_view received, Place place) {
  const std::string_view line = WithoutLineEnd(received);
  if (place == Place::kStatusLine) {
    fields_.clear();
    names_.clear();
    set_cookie_fields_.clear();
  }
  if (place != Place::kHeader) {
    last_field_.reset();
    return;
  }
  // A line that starts with a blank continues the last field. With no field before it, the line is
  // dropped.
  if (!line.empty() && IsBlank(line.front())) {
    if (!last_field_.has_value()) return;
    const std::string_view continuation = TrimBlanks(line);
    Unfold(continuation, fields_[*last_field_]);
    // A folded Set-Cookie line also extends that field's own entry, so the two records stay alike.
    if (last_field_is_set_cookie_) Unfold(continuation, set_cookie_fields_.back());
    return;
  }
  // Any other line ends folding, even one that is then ignored.
  last_field_.reset();
  // A second status-like line inside a header is ignored.
  if (line.substr(0, 5) == "HTTP/") return;
  const size_t colon = line.find(':');
  // A line with no colon, or with an empty name, is not a field and is dropped.
  if (colon == std::string_view::npos || colon == 0) return;
  AddField(line.substr(0, colon), std::string(TrimBlanks(line.substr(colon + 1))));
}

// `part_` decides where each line goes. The first line, or the first line after an interim or
// redirection header, is tested as a status line. Header lines are parsed as fields until the
// blank line, and everything else goes to `kElsewhere`.
void NSHTTPURLResponse::ReceivedHeader::AddLine(std::string_view line) {
  const std::string_view text = WithoutLineEnd(line);
  if (part_ == Part::kFirstLine || part_ == Part::kBetween) {
    if (std::optional<long> code = StatusCode(text)) {
      status_code_ = *code;
      part_ = Part::kHeader;
      // The original line, line end included, is passed on; the inner `AddLine` strips the line
      // end again.
      AddLine(line, Place::kStatusLine);
      return;
    }
    // A header without a status line (as a caller hands one over) starts with its first field;
    // after an interim or redirection header, anything but a status line is that response's
    // trailer.
    if (part_ == Part::kFirstLine) part_ = Part::kHeader;
  }
  if (part_ != Part::kHeader) {
    AddLine(line, Place::kElsewhere);
    return;
  }
  AddLine(line, Place::kHeader);
  // The blank line has already ended folding in the call above, and now closes the header.
  if (text.empty()) EndHeader();
}

// `names_` keeps the first spelling seen for each lower-cased name, and `fields_` is keyed by that
// spelling. So "Accept: a" then "accept: b" becomes "Accept" = "a, b", while each Set-Cookie value
// is also kept as its own entry.
void NSHTTPURLResponse::ReceivedHeader::AddField(std::string_view name, std::string value) {
  const auto spelling =
      names_.emplace(absl::AsciiStrToLower(absl::string_view(name.data(), name.size())), name)
          .first;
  auto [field, inserted] = fields_.emplace(spelling->second, value);
  if (!inserted) field->second += ", " + value;
  last_field_ = field->first;
  last_field_is_set_cookie_ = spelling->first == "set-cookie";
  if (last_field_is_set_cookie_) set_cookie_fields_.push_back(std::move(value));
}

// The blank line after the fields: a next response may follow an interim response, or a
// redirection the transfer follows; after any other, only a trailer comes.
void NSHTTPURLResponse::ReceivedHeader::EndHeader() {
  // 100 Continue leads to `kBetween`, and so does a 302 with a Location field. A 302 without one,
  // or a 200, leads to `kTrailer`, where every later line is only passed to `kElsewhere`.
  const bool interim = status_code_ >= 100 && status_code_ < 200;
  const bool redirection =
      status_code_ >= 300 && status_code_ < 400 && names_.count("location") != 0;
  part_ = interim || redirection ? Part::kBetween : Part::kTrailer;
}
