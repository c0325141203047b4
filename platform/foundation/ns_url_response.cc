#include "platform/foundation/ns_url_response.h"

#include <strings.h>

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

void NSMutableURLRequest::setValue(const std::string& value, const std::string& field) {
  auto it = FindField(header_fields_, field);
  if (it != header_fields_.end()) header_fields_.erase(it);
  if (!value.empty()) header_fields_[field] = value;
}

void NSMutableURLRequest::addValue(const std::string& value, const std::string& field) {
  std::optional<std::string> current = FieldValue(header_fields_, field);
  setValue(current.has_value() && !current->empty() ? *current + "," + value : value, field);
}

void NSMutableURLRequest::setAllHTTPHeaderFields(const HeaderFields& fields) {
  header_fields_.clear();
  for (const auto& [name, value] : fields) setValue(value, name);
}

std::shared_ptr<NSHTTPURLResponse> NSHTTPURLResponse::initWithURL(std::string url,
                                                                  long statusCode,
                                                                  HeaderFields headerFields) {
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

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// `text` without the blanks at its end.
void TrimTrailingBlanks(std::string& text) {
  while (!text.empty() && IsBlank(text.back())) text.pop_back();
}

// Continues `value` with the text of a folded line, `continuation` (leading blanks removed):
// the fold and the blanks around it become one space.
void Unfold(std::string_view continuation, std::string& value) {
  TrimTrailingBlanks(value);
  if (continuation.empty()) return;
  if (!value.empty()) value += ' ';
  value.append(continuation);
}

}  // namespace

void NSHTTPURLResponse::ReceivedHeader::AddLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!line.empty() && IsBlank(line.front())) {
    if (!last_field_.has_value()) return;
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    Unfold(line, fields_[*last_field_]);
    if (last_field_is_set_cookie_) Unfold(line, set_cookie_fields_.back());
    return;
  }
  last_field_.reset();
  if (line.substr(0, 5) == "HTTP/") {
    fields_.clear();
    set_cookie_fields_.clear();
    in_header_ = true;
    return;
  }
  if (line.empty()) {
    in_header_ = false;
    return;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return;
  const size_t start = line.find_first_not_of(" \t", colon + 1);
  const std::string value(start == std::string_view::npos ? "" : line.substr(start));
  auto [it, inserted] = fields_.emplace(line.substr(0, colon), value);
  if (!inserted) it->second += ", " + value;
  last_field_ = it->first;
  last_field_is_set_cookie_ = in_header_ && strcasecmp(it->first.c_str(), "Set-Cookie") == 0;
  if (last_field_is_set_cookie_) set_cookie_fields_.push_back(value);
}
