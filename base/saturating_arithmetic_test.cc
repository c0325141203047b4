/*
 * Checks that base::SaturatingAdd clamps int64_t sums that overflow to the limit on the side of
 * the true sum, and returns sums that fit exactly, including kMax + kMin = -1.
 */
#include "base/saturating_arithmetic.h"

#include <cstdint>
#include <limits>

#include "gtest/gtest.h"

namespace {

TEST(SaturatingAddTest, HoldsAtTheLimitOnTheSideOfTheTrueSum) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    int64_t a, b, sum;
  } cases[] = {
      {kMin, -1, kMin},
      {-1, kMin, kMin},
      {kMin, kMin, kMin},
      {kMax, 1, kMax},
      {1, kMax, kMax},
      {kMax, kMax, kMax},
      // Sums that fit are exact, also at and next to the limits.
      {kMin, 1, kMin + 1},
      {kMax, -1, kMax - 1},
      {kMax, kMin, -1},
      {kMin, 0, kMin},
      {-5, 3, -2},
  };
  // The streamed operands name the failing case in the test output.
  for (const auto& c : cases) {
    EXPECT_EQ(base::SaturatingAdd(c.a, c.b), c.sum) << c.a << " + " << c.b;
  }
}

}  // namespace
