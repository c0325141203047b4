/*
 * Tests the string view helpers on edge cases: all-whitespace input, a missing delimiter, leading
 * zeros, the 64-bit limit, empty patterns, and null or empty delimiter sets.
 */
#include "base/strings/string_view_utils.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace {

TEST(StringViewUtilsTest, WhitespaceRemoval) {
  const absl::string_view text = " \t\n\v\f\rab c\r\n ";
  absl::string_view v = text;
  // Six leading characters go here, then "\r\n " makes three trailing ones.
  EXPECT_EQ(strings::RemoveLeadingWhitespace(&v), 6u);
  EXPECT_EQ(v, "ab c\r\n ");
  EXPECT_EQ(strings::RemoveTrailingWhitespace(&v), 3u);
  EXPECT_EQ(v, "ab c");
  v = text;
  EXPECT_EQ(strings::RemoveWhitespaceContext(&v), 9u);
  EXPECT_EQ(v, "ab c");
  // The leading pass takes all three characters, leaving the trailing pass nothing.
  v = "   ";
  EXPECT_EQ(strings::RemoveWhitespaceContext(&v), 3u);
  EXPECT_TRUE(v.empty());
}

TEST(StringViewUtilsTest, RemoveUntil) {
  absl::string_view v = "key=value=x";
  EXPECT_EQ(strings::RemoveUntil(&v, '='), 4u);
  EXPECT_EQ(v, "value=x");
  // No '#' remains, so all seven characters go.
  EXPECT_EQ(strings::RemoveUntil(&v, '#'), 7u);
  EXPECT_TRUE(v.empty());
}

TEST(StringViewUtilsTest, ConsumeLeadingDigits) {
  absl::string_view v = "0123abc";
  uint64_t value = 7;
  // The leading zero is read as a digit, so "0123" gives 123.
  EXPECT_TRUE(strings::ConsumeLeadingDigits(&v, &value));
  EXPECT_EQ(value, 123u);
  EXPECT_EQ(v, "abc");
  EXPECT_FALSE(strings::ConsumeLeadingDigits(&v, &value));
  EXPECT_EQ(v, "abc");

  // UINT64_MAX still fits; adding one at the last digit overflows.
  v = "18446744073709551615x";
  EXPECT_TRUE(strings::ConsumeLeadingDigits(&v, &value));
  EXPECT_EQ(value, UINT64_MAX);
  EXPECT_EQ(v, "x");
  v = "18446744073709551616x";
  // The sentinel 7 shows that a failed call leaves the value unchanged.
  value = 7;
  EXPECT_FALSE(strings::ConsumeLeadingDigits(&v, &value));
  EXPECT_EQ(v, "18446744073709551616x");
  EXPECT_EQ(value, 7u);
}

TEST(StringViewUtilsTest, FindIgnoreCase) {
  EXPECT_EQ(strings::FindIgnoreCase("Hello HELLO", "hello"), 0u);
  // Starting at 1 skips the match at 0.
  EXPECT_EQ(strings::FindIgnoreCase("Hello HELLO", "hello", 1), 6u);
  EXPECT_EQ(strings::FindIgnoreCase("Hello", "hello", 1), absl::string_view::npos);
  // An empty pattern matches at the end itself, but not past it.
  EXPECT_EQ(strings::FindIgnoreCase("abc", "", 3), 3u);
  EXPECT_EQ(strings::FindIgnoreCase("abc", "", 4), absl::string_view::npos);
  // A pattern longer than the text matches nowhere.
  EXPECT_EQ(strings::FindIgnoreCase("ab", "abc"), absl::string_view::npos);
}

TEST(StringViewUtilsTest, FindLongestCommonPrefix) {
  const absl::string_view a = "prefix_a";
  const absl::string_view p = strings::FindLongestCommonPrefix(a, "prefix_b");
  EXPECT_EQ(p, "prefix_");
  // The prefix is a view into a, not a copy.
  EXPECT_EQ(p.data(), a.data());
  EXPECT_EQ(strings::FindLongestCommonPrefix("", "x"), "");
  EXPECT_EQ(strings::FindLongestCommonPrefix("abc", "ab"), "ab");
}

TEST(SplitStringUsingTest, SplitsAtEachDelimiterAndSkipsEmptyPieces) {
  struct Case {
    absl::string_view full;
    const char* delimiters;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"a,,b;c", ",;", {"a", "b", "c"}},
      {",;,", ",;", {}},
      {"", ",", {}},
      // No delimiter: the whole text is one piece, an empty text none.
      {"a,b;c", nullptr, {"a,b;c"}},
      {"a,b;c", "", {"a,b;c"}},
      {"", nullptr, {}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.full) + " with " + (c.delimiters ? c.delimiters : "null"));
    // The preset "kept" entry checks that pieces are appended rather than assigned.
    std::vector<std::string> pieces = {"kept"};
    SplitStringUsing(c.full, c.delimiters, &pieces);
    std::vector<std::string> expected = {"kept"};
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(pieces, expected);
  }
}

}  // namespace
