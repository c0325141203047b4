#include "platform/foundation/cookie_date.h"

#include <cstdint>
#include <optional>
#include <string>

#include "gtest/gtest.h"

namespace platform::foundation {
namespace {

// The expected instants come from `date -u -d "<date>" +%s`.
TEST(CookieDateTest, ReadsTheFormsServersWrite) {
  struct Case {
    std::string text;
    int64_t seconds;
  } cases[] = {
      {"Wed, 21 Oct 2015 07:28:00 GMT", 1445412480},
      {"wed, 21 oct 2015 07:28:00 gmt", 1445412480},
      {"Wed,21-Oct-2015@07:28:00", 1445412480},
      {"2015 21 Oct 07:28:00", 1445412480},  // a year first, then the day
      {"07:28:00Z 21st October 2015", 1445412480},
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      // Unknown words and offsets are passed over, never applied.
      {"Sat, 15 Apr 2017 21:01:22 DST", 1492290082},
      {"2017 April 15 21:01:22", 1492290082},
      {"Thu, 10 Apr 2008 13:30:00 GMT -0400", 1207834200},
      {"Thu, 10 Apr 2008 13:30:00 GMT+0200", 1207834200},
      {"Thu, 10 Apr 2008 13:30:00 GMT 31841", 1207834200},
      {"21 Apr 2017 9:1:2", 1492765262},
      // Two-digit years.
      {"15 Apr 69 12:00:00", 3133252800},
      {"15 Apr 70 12:00:00", 9028800},
      {"15 Apr 00 12:00:00", 955800000},
      {"Fri, 31-Dec-99 23:59:59 GMT", 946684799},
      // A lone digit is no year: the year comes later.
      {"Wed, 21 Oct 7 2015 07:28:00 GMT", 1445412480},
      // The edges.
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"Mon, 01 Jan 1601 00:00:00 GMT", -11644473600},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseCookieDate(c.text), std::optional<int64_t>(c.seconds)) << c.text;
  }
}

TEST(CookieDateTest, RefusesDatesWithAMissingOrImpossiblePart) {
  const std::string refused[] = {
      "",
      "tomorrow",
      "Wed, 21 Oct 2015 GMT",            // no time
      "Wed, Oct 2015 07:28:00 GMT",      // no day
      "Wed, 21 2015 07:28:00 GMT",       // no month
      "Wed, 21 Oct 07:28:00 GMT",        // no year
      "Wed, 21 Oct 5 07:28:00 GMT",      // one digit is no year
      "Wed, 21 Oct 31841 07:28:00 GMT",  // five digits are no year
      "Wed, 21 Oct 170 07:28:00 GMT",    // the year 170
      "Sat, 01 Jan 1600 00:00:00 GMT",   // before 1601
      "Wed, 21 Oct 2015 07:28 GMT",      // a time of two fields
      "Wed, 21 Oct 2015 07:28:000 GMT",  // a field of three digits
      "Wed, 121 Oct 2015 07:28:00 GMT",  // a day of three digits: no day
      "Wed, 00 Oct 2015 07:28:00 GMT",
      "Wed, 32 Oct 2015 07:28:00 GMT",
      "Wed, 21 Oct 2015 24:00:00 GMT",
      "Wed, 21 Oct 2015 23:60:00 GMT",
      "Wed, 21 Oct 2015 23:59:60 GMT",
      "Mon, 31 Apr 2017 00:00:00 GMT",  // no such day
      "Mon, 29 Feb 2100 00:00:00 GMT",  // not a leap year
      "Wed, 21 Ok 2015 07:28:00 GMT",
  };
  for (const std::string& text : refused) {
    EXPECT_EQ(ParseCookieDate(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace platform::foundation
