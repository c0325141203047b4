/*
 * Converts bytes to and from the "%XX" form. Encoding writes each byte that the caller's predicate
 * rejects as "%" and two upper-case hex digits. Decoding accepts hex digits of either case and
 * fails on the whole text when an escape is malformed.
 */
#include "platform/foundation/percent_encoding.h"

#include "platform/objc/null_argument.h"

namespace platform::foundation::internal {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentEncode(const std::string& text, bool (*keep)(unsigned char)) {
  platform::objc::RequireArgument(keep, "PercentEncode", "keep");
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : text) {
    if (keep(c)) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      // The high four bits pick the first digit and the low four the second, so byte 0x2F becomes
      // "%2F".
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return encoded;
}

std::optional<std::string> PercentDecode(const std::string& text) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // Both digits must lie inside the text, so "%4" at the end or "%G1" fails the whole decode
    // rather than passing the "%" through.
    if (i + 2 >= text.size() || HexDigitValue(text[i + 1]) < 0 || HexDigitValue(text[i + 2]) < 0) {
      return std::nullopt;
    }
    decoded += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
    // Skips the two digits just used; the loop's own increment then moves past the escape.
    i += 2;
  }
  return decoded;
}

}  // namespace platform::foundation::internal
