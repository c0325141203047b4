/*
 * Checks RequireArgument both ways. An unset shared_ptr, raw pointer or std::function makes
 * NullArgumentOutcome return the exception text, and only the std::function gets "empty". A set
 * value comes back by reference, so a caller can use the result in place.
 */
#include "platform/objc/null_argument.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "gtest/gtest.h"
#include "platform/objc/null_argument_testing.h"

namespace {

TEST(NullArgumentTest, ANullOrEmptyArgumentIsRefusedNamingTheCallAndTheParameter) {
  using platform::objc::RequireArgument;
  EXPECT_EQ(platform::objc::NullArgumentOutcome(
                [] { RequireArgument(std::shared_ptr<int>(), "A::init", "clock"); }),
            "A::init: clock must not be null");
  EXPECT_EQ(platform::objc::NullArgumentOutcome(
                [] { RequireArgument(static_cast<const char*>(nullptr), "A::f", "p"); }),
            "A::f: p must not be null");
  EXPECT_EQ(platform::objc::NullArgumentOutcome(
                [] { RequireArgument(std::function<void(int)>(), "A::sync", "callback"); }),
            "A::sync: callback must not be empty");
}

TEST(NullArgumentTest, ASetArgumentIsHandedBack) {
  const auto value = std::make_shared<int>(3);
  // Comparing addresses shows that the returned reference is the argument itself, not a copy.
  EXPECT_EQ(&platform::objc::RequireArgument(value, "A::init", "value"), &value);
  const std::function<int()> f = [] { return 4; };
  EXPECT_EQ(platform::objc::RequireArgument(f, "A::init", "f")(), 4);
}

}  // namespace
