// The blanks of HTTP field text (spaces and tabs), which field values, cookie names, values and
// attributes lose at their ends. A CR is no blank: it stays, so that a reader can refuse it.
// Internal to this folder.
#ifndef PLATFORM_FOUNDATION_HTTP_BLANKS_H_
#define PLATFORM_FOUNDATION_HTTP_BLANKS_H_

#include <string_view>

namespace platform::foundation::internal {

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// `text` without the spaces and tabs at its ends.
inline std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace platform::foundation::internal

#endif  // PLATFORM_FOUNDATION_HTTP_BLANKS_H_
