/*
 * Turns a cookie Expires string into seconds since 1970 UTC. ParseCookieDate cuts the text into
 * tokens at delimiter bytes. It offers each token to the time, day, month and year readers in that
 * order, and the first reader not yet satisfied that accepts it takes it; the digit readers share
 * ReadDigits, which bounds the digit count. After the scan it widens two-digit years, range-checks
 * each field, checks the day against its month and converts with a days-from-civil count.
 */
#include "platform/foundation/cookie_date.h"

#include <array>
#include <cstddef>

namespace platform::foundation {
namespace {

bool IsDelimiter(unsigned char c) {
  // Leaves 0x3A ':' outside the ranges so a time stays one token; digits and letters fall in the
  // gaps between ranges.
  return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) ||
         (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads `min_digits` to `max_digits` digits at `*position` of `token` into `*value`, moving
// `*position` past them. Fails when fewer digits stand there, or more than `max_digits`.
bool ReadDigits(std::string_view token, size_t* position, size_t min_digits, size_t max_digits,
                int* value) {
  size_t end = *position;
  while (end < token.size() && IsDigit(token[end])) ++end;
  const size_t count = end - *position;
  // A longer run fails instead of being cut, so "31841" is no year and "121" no day.
  if (count < min_digits || count > max_digits) return false;
  *value = 0;
  // At most four digits are ever read, so the value cannot overflow an int.
  for (size_t i = *position; i < end; ++i) *value = *value * 10 + (token[i] - '0');
  *position = end;
  return true;
}

// `min_digits` to `max_digits` digits that are the whole token or are followed by a non-digit.
bool ReadNumberToken(std::string_view token, size_t min_digits, size_t max_digits, int* value) {
  size_t position = 0;
  // What follows the digits is not checked, so "21st" reads as 21.
  return ReadDigits(token, &position, min_digits, max_digits, value);
}

// hh:mm:ss, each field one or two digits, then the end or a non-digit.
bool ReadTime(std::string_view token, int* hour, int* minute, int* second) {
  size_t position = 0;
  int* fields[] = {hour, minute, second};
  for (size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      // "07:28" fails here because no ':' follows the second field.
      if (position >= token.size() || token[position] != ':') return false;
      ++position;
    }
    if (!ReadDigits(token, &position, 1, 2, fields[i])) return false;
  }
  return true;
}

// The month (1..12) that the token's first three letters name, in any case.
bool ReadMonth(std::string_view token, int* month) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  // Only three letters are compared, so "april" matches while "Ok" is too short.
  if (token.size() < 3) return false;
  char lower[3];
  for (size_t i = 0; i < 3; ++i) {
    const char c = token[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (std::string_view(lower, 3) == kMonths[i]) {
      *month = static_cast<int>(i) + 1;
      return true;
    }
  }
  return false;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month is 1..12 from ReadMonth; February of 2100 gives 28, since 2100 is not a leap year.
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
int64_t DaysSince1970(int64_t year, int month, int day) {
  // Starts the year in March, so February's leap day becomes the last day of the year.
  year -= month <= 2 ? 1 : 0;
  // Rounds toward negative infinity for years below zero.
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  // Numbers March as 0 and counts the days before the month: October gives (153*7+2)/5 = 214, the
  // days from March 1 to October 1.
  const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // Subtracting 719468 makes 1970-01-01 day zero: year becomes 1969, era 4, day_of_era 135080, and
  // 4*146097+135080 = 719468.
  return era * 146097 + day_of_era - 719468;
}

}  // namespace

std::optional<int64_t> ParseCookieDate(std::string_view text) {
  bool found_time = false, found_day = false, found_month = false, found_year = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  size_t position = 0;
  while (position < text.size()) {
    while (position < text.size() && IsDelimiter(static_cast<unsigned char>(text[position]))) {
      ++position;
    }
    const size_t start = position;
    while (position < text.size() && !IsDelimiter(static_cast<unsigned char>(text[position]))) {
      ++position;
    }
    const std::string_view token = text.substr(start, position - start);
    // A token can only be empty when trailing delimiters reach the end, so this ends the scan.
    if (token.empty()) break;
    // Time goes first, or "07:28:00" would read as day 7 because ReadDigits stops at ':'. In "2015
    // 21 Oct", 2015 fails the day reader on four digits and becomes the year.
    if (!found_time && ReadTime(token, &hour, &minute, &second)) {
      found_time = true;
    } else if (!found_day && ReadNumberToken(token, 1, 2, &day)) {
      found_day = true;
    } else if (!found_month && ReadMonth(token, &month)) {
      found_month = true;
    } else if (!found_year && ReadNumberToken(token, 2, 4, &year)) {
      found_year = true;
    }
  }
  if (!found_time || !found_day || !found_month || !found_year) return std::nullopt;
  // "06-Nov-94" gives 1994; 170 is left alone and refused below.
  if (year >= 70 && year <= 99) {
    year += 1900;
  } else if (year >= 0 && year <= 69) {
    year += 2000;
  }
  if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  // "31 Apr" is refused here after passing the 1..31 check.
  if (day > DaysInMonth(year, month)) return std::nullopt;
  // 2015-10-21 is day 16729; 16729*86400 + 7*3600 + 28*60 = 1445412480.
  return DaysSince1970(year, month, day) * 86400 + static_cast<int64_t>(hour) * 3600 +
         static_cast<int64_t>(minute) * 60 + second;
}

}  // namespace platform::foundation
