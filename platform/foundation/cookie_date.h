// The date of a cookie's Expires attribute, read as RFC 6265 section 5.1.1 reads it. Servers
// write these dates in many forms ("Wed, 21 Oct 2015 07:28:00 GMT", "Sunday, 06-Nov-94
// 08:49:37 GMT", "Sun Nov  6 08:49:37 1994", "2017 April 15 21:01:22"), so the reading is
// forgiving in form and strict in values:
//   - The text is cut into tokens at delimiters (tab, space, the punctuation "!\"#$%&'()*+,-./",
//     ";<=>?@", "[\\]^_`" and "{|}~"; ":" and letters, digits, controls and bytes from 0x7F up
//     belong to tokens).
//   - Each token, in order, is tried as the first of these not found yet: a time (three fields
//     of one or two digits joined by ":"), a day of the month (one or two digits), a month (its
//     first three letters name one, in any case: "Apr", "april"), a year (two to four digits).
//     Digits may be followed by anything that is not a digit ("21st", "07:28:00Z"); a token that
//     is none of these, or the same kind again, is passed over: weekday names, "GMT", "DST",
//     offsets such as "-0400" (never applied), a five-digit number.
//   - A year from 70 to 99 is 19xx, one from 0 to 69 is 20xx.
//   - The date is refused when a part is missing, the day is outside 1..31, the year before
//     1601, the hour above 23, the minute or second above 59, or the day does not exist in its
//     month ("31 Apr").
// The time is UTC. `platform::foundation::ParseCookieDate("Wed, 21 Oct 2015 07:28:00 GMT")` is
// 1445412480.
#ifndef PLATFORM_FOUNDATION_COOKIE_DATE_H_
#define PLATFORM_FOUNDATION_COOKIE_DATE_H_

#include <cstdint>
#include <optional>
#include <string_view>

namespace platform::foundation {

// Seconds since 1970 (negative before it); none when `text` is not a cookie date.
std::optional<int64_t> ParseCookieDate(std::string_view text);

}  // namespace platform::foundation

#endif  // PLATFORM_FOUNDATION_COOKIE_DATE_H_
